// Token file creation and re-initialisation (see SOFTTOKEN/vxvCreate.h).
#include "SOFTTOKEN/vxvCreate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/format.h"
#include "SOFTTOKEN/softslot.h"
#include "SOFTTOKEN/stinternal.h"
#include "SOFTTOKEN/stsign.h"
#include "SOFTTOKEN/unblock.h"
#include "TOOL/sysfile.h"
#include "TOOL/trace.h"
#include "legacy/legacyPinToKey.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxprop.h"
#include "varnex/vxtool.h"

// The SO unblocking unit, when it is linked in.
int vxCreateUnblockingInfo(uint32_t count, const unsigned char* soPin, uint32_t soPinLen, const unsigned char mk[16],
                           unsigned char** out, uint32_t* outLen) noexcept __attribute__((weak));

namespace vx::seam {
// Fault hook for the build steps, off while null. When set, it gets a step number from
// vxSoftTokenCreate, and a non-zero answer makes that step fail, so the cleanup paths can be
// exercised.
int (*vxvBuildFault)(int step) = nullptr;
}

namespace {

using st::check;
using st::child;
using st::section;
using st::valid;

constexpr const char* kComponent = "vxvCreate";
constexpr const char* kStComponent = "SoftToken";
constexpr uint32_t kMkLen = 16;
constexpr uint32_t kIvLen = 16;
constexpr uint32_t kMd5Len = 16;
constexpr uint32_t kTokenIdLen = 8;
constexpr uint32_t kUnblockItemLen = 40;
// Used when a role's iteration count is still zero by the time tlvBuild runs. Both values fit the
// two bytes that the file reserves for a count.
constexpr uint32_t kDefaultIter1 = 2000, kDefaultIter2 = 2001;
// Retry limit for a re-initialised token when neither the caller nor the old image gives one.
constexpr uint32_t kDefaultRetry = 10;

bool faulted(int step) noexcept { return vx::seam::vxvBuildFault != nullptr && vx::seam::vxvBuildFault(step) != 0; }

bool random(void* out, uint32_t len) noexcept { return vxCryptoRandomGenerate(nullptr, out, int(len)) == 0; }

// ECB without padding, so len has to be a whole number of 16-byte blocks; the callers here pass
// exactly one block. The context is released whether or not the encryption worked.
bool aesEcbEncrypt(const unsigned char key[16], const unsigned char* in, uint32_t len, unsigned char* out) noexcept {
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  bool ok = vxCryptoEcbInit(&c, vxCryptoAlgAES, VX_ENCRYPT, key, 16) == 0 && vxCryptoEcb(&c, in, int(len), out) == 0;
  (void)vxCryptoFree(&c);
  return ok;
}

// AES-128-CBC with PKCS#5 padding into a heap block (wiped and freed by the caller).
bool aesCbcEncrypt(const unsigned char key[16], const unsigned char iv[16], const unsigned char* in, uint32_t len,
                   unsigned char** out, uint32_t* outLen) noexcept {
  *out = nullptr;
  *outLen = 0;
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  int n = 0;
  // The first Final call has no output buffer and just yields the size in n. Padding adds at least
  // one byte, so even empty input gives 16, and 16 bytes of input give 32.
  bool ok = vxCryptoCbcInit(&c, vxCryptoAlgAES, VX_ENCRYPT, key, 16, iv, int(kIvLen)) == 0 &&
            vxCryptoCbcFinal(&c, in, int(len), VX_PAD_PKCS7, nullptr, &n) == 0 && n >= 16;
  unsigned char* block = nullptr;
  if (ok) {
    block = static_cast<unsigned char*>(vxAllocateMemory(long(n) + 16));
    ok = block != nullptr;
  }
  if (ok) ok = vxCryptoCbcFinal(&c, in, int(len), VX_PAD_PKCS7, block, &n) == 0;
  (void)vxCryptoFree(&c);
  // On failure the block is freed here and *out stays null, so the caller has something to free
  // only after success.
  if (!ok) {
    if (block != nullptr) vxFreeMemory(block);
    return false;
  }
  *out = block;
  *outLen = uint32_t(n);
  return true;
}

bool md5(const unsigned char* data, uint32_t len, unsigned char out[kMd5Len]) noexcept {
  unsigned int n = 0;
  return EVP_Digest(data, len, out, &n, EVP_md5(), nullptr) == 1 && n == kMd5Len;
}

// Inserts a leaf (len 0: an empty node) as the first child of parent.
bool insert(TlvNode parent, uint32_t type, const void* data, uint32_t len) noexcept {
  if (!valid(parent)) return false;
  // The length is passed negated for a leaf that carries data and as 0 for a node that can take
  // children. The new node goes in front of its siblings, so the order in the image is the reverse
  // of the order of the calls.
  return TLVInsertChild(&parent, 0, type, len > 0 ? -long(len) : 0, len > 0 ? data : nullptr) != 0;
}
// Width is the number of bytes stored, at most 4 because of the local buffer. A later reader has
// to expect the same width for the same type.
bool insertNum(TlvNode parent, uint32_t type, uint32_t value, uint32_t width) noexcept {
  unsigned char b[4];
  st::wrBE(b, value, width);
  return insert(parent, type, b, width);
}
bool insertSection(TlvBuffer* nb, uint32_t type) noexcept {
  // The root is looked up again for each section, because a node obtained before an insertion
  // describes an image that has since changed.
  TlvNode root = st::root(nb);
  return valid(root) && TLVInsertChild(&root, 0, type, 0, nullptr) != 0;
}

// ---- Feature objects ----------------------------------------------------------

TlvNode firstObject(TlvBuffer* nb) noexcept { return TLVGetChildByNumber(section(nb, E_TLV_TYPE_PUBLIC), 0); }

}  // namespace

// Appends a number as a four-byte leaf and returns 1, or 0 for a null node or a failed insertion.
// The new attribute becomes the first child of the node.
int tlvObjectAddAttributeULONG(TlvNode* node, uint32_t tag, uint32_t value) noexcept {
  unsigned char b[4];
  st::wrBE(b, value, 4);
  if (node == nullptr || TLVInsertChild(node, 0, tag, -4, b) == 0) {
    check("0");
    return 0;
  }
  return 1;
}

namespace {

// Fills the newest public object. The first failed insertion clears ok and turns the later calls
// into no-ops, so the caller can write a long run of attributes and test ok once at the end.
struct ObjectWriter {
  TlvBuffer* nb;
  bool ok = true;
  void add(uint32_t tag, const void* data, uint32_t len) noexcept {
    // The object is found anew for each attribute, since the previous insertion changed the image.
    if (ok) ok = insert(firstObject(nb), tag, data, len);
  }
  void num(uint32_t tag, uint32_t v) noexcept {
    if (!ok) return;
    TlvNode o = firstObject(nb);
    ok = valid(o) && tlvObjectAddAttributeULONG(&o, tag, v) != 0;
  }
  void flag(uint32_t tag, bool v) noexcept {
    const unsigned char b = v ? 1 : 0;
    add(tag, &b, 1);
  }
  void text(uint32_t tag, const char* s) noexcept { add(tag, s, uint32_t(std::strlen(s))); }
  // Length 0 makes insert create an empty node instead of a leaf with data.
  void empty(uint32_t tag) noexcept { add(tag, nullptr, 0); }
};

}  // namespace

// Creates one object in the PUBLIC section, which must already exist, and fills it according to
// featureType. Returns 1 when the object and all its attributes went in, else 0; a partly filled
// object is then left in nb, so the caller has to give up the whole image.
int tlvAddFeatureObject(TlvBuffer* nb, uint32_t featureType, const SoftTokenCreateParams* p) noexcept {
  vx::Trace t(kComponent, "tlvAddFeatureObject");
  t.hex("featureType", featureType).enter();
  if (featureType != vxckh_TokenObject && featureType != vxckh_PinPolicy && featureType != vxckh_SoUnlock) {
    check("0");
    return t.leave(0);
  }
  TlvNode pub = section(nb, E_TLV_TYPE_PUBLIC);
  if (!valid(pub) || TLVInsertChild(&pub, 0, E_TLV_TYPE_OBJECT, 0, nullptr) == 0) return t.leave(0);
  TlvNode first = firstObject(nb);
  // Confirms that child 0 really is the object just inserted, still empty, before the writer
  // starts adding attributes to whatever stands first.
  if (!valid(first) || first.type != E_TLV_TYPE_OBJECT || first.length != 0) {
    check("cntrObj>0");
    return t.leave(0);
  }
  ObjectWriter w{nb};
  bool modifiable = true;
  uint32_t id = TLV_TOKEN_FEATURE_OBJECT_ID;
  if (featureType == vxckh_TokenObject) {
    // The format version is the upper half of the version id: an id of 0x00020000 gives 2. A
    // request for a temporary token counts from version 2 on and is dropped below that.
    const uint32_t version = p->versionID >> 16;
    const bool temporary = version >= 2 && p->temporary != 0;
    w.flag(VXCKA_MASS_STORAGE_PRESENT, false);
    w.flag(VXCKA_HAS_LCD, false);
    w.flag(VXCKA_HAS_SO, false);
    w.flag(VXCKA_FIPS, false);
    w.flag(VXCKA_INIT_PIN_REQ, false);
    w.flag(VXCKA_HMAC_SHA1, p->hmacSha1 != 0);
    w.flag(VXCKA_HMAC_SHA1_SUPPORTED, true);
    w.flag(VXCKA_REAL_COLOR, false);
    w.flag(VXCKA_ONE_FACTOR, false);
    w.flag(VXCKA_FIPS_SUPPORTED, false);
    w.flag(VXCKA_RSA_2048, true);
    w.flag(VXCKA_RSA_2048_SUPPORTED, true);
    w.flag(VXCKA_MAY_INIT, true);
    w.num(VXCKA_RETRY_SO, 0xFFFFFFFFu);
    w.num(VXCKA_RETRY_SO_MAX, 0xFFFFFFFFu);
    w.num(VXCKA_CARDMODULE_AREA_SIZE, 0xFFFFFFFFu);
    w.num(VXCKA_CARD_TYPE, 0);
    w.num(VXCKA_CASE_MODEL, 0);
    w.num(VXCKA_RSA_AREA_SIZE, p->rsaAreaSize);
    w.num(VXCKA_FW_REVISION, 0);
    w.num(VXCKA_TOKEN_ID, 0);
    w.num(VXCKA_COLOR, 255);
    w.num(VXCKA_FORMAT_VERSION, version);
    w.flag(VXCKA_VXV_TEMPORARY, temporary);
    w.empty(VXCKA_HW_INTERNAL);
    w.empty(VXCKA_CARD_ID);
    w.empty(VXCKA_CARD_VERSION);
    // The product name tells three cases apart: VXV2 temporary, VXV2 permanent and the rest. The
    // model below depends on the version alone.
    w.text(VXCKA_PRODUCT_NAME, p->versionID == ST_VERSION_VXV2 ? (temporary ? "Varnex Cloud Temp" : "Varnex Cloud")
                                                                : "Varnex Spare");
    w.text(VXCKA_MODEL, p->versionID == ST_VERSION_VXV2 ? "ST02" : "ST01");
    const unsigned char pki[2] = {5, 0};
    w.add(VXCKA_INIT_PKI_VERSION, pki, 2);
    CK_DATE today;
    // Pre-filled with the character '0' because the result of timeToCkDate is ignored; the date
    // then holds digits even if the conversion writes nothing.
    std::memset(&today, '0', sizeof today);
    (void)timeToCkDate(&today, std::time(nullptr));
    w.add(VXCKA_PRODUCTION_DATE, &today, sizeof today);
    // The length is bounded by the array, so a label that fills it needs no terminator. An empty
    // label is stored as an empty node.
    const size_t labelLen = strnlen(p->label, sizeof p->label);
    if (labelLen > 33) check("len<=33");
    w.add(CKA_LABEL, p->label, uint32_t(labelLen));
    // These three attributes go into a newly created file but not into a re-initialised one, where
    // the USER section carries the counters given by the caller or taken from the old image.
    if ((p->flags & ST_BUILD_MODIFY) == 0) {
      w.num(VXCKA_RETRY_USER, 0xFFFFFFFFu);
      w.num(VXCKA_RETRY_USER_MAX, 0xFFFFFFFFu);
      w.num(VXCKA_USER_PIN_AGE, 0xFFFFFFFFu);
    }
  } else if (featureType == vxckh_PinPolicy) {
    const SoftTokenPwdPolicy& q = p->pwdPolicy;
    id = TLV_PIN_POLICY_OBJECT_ID;
    // The individual rules are written just for a policy that was really given; without one the
    // object says no more than that through the proxy flag below.
    if (q.present) {
      w.num(VXCKA_PIN_POLICY_TYPE, 1);
      w.num(VXCKA_PIN_MIN_LEN, q.minLen);
      w.num(VXCKA_PIN_MAX_AGE, q.maxAge);
      w.num(VXCKA_PIN_MIN_AGE, q.minAge);
      w.num(VXCKA_PIN_WARN_PERIOD, q.warnPeriod);
      w.num(VXCKA_PIN_HISTORY_SIZE, q.pinHistorySize);
      w.num(VXCKA_PIN_MAX_REPEATED, q.maxRepeated);
      w.num(VXCKA_PIN_NUMBERS, q.numbers);
      w.num(VXCKA_PIN_UPPER_CASE, q.upperCase);
      w.num(VXCKA_PIN_LOWER_CASE, q.lowerCase);
      w.num(VXCKA_PIN_SPECIAL, q.special);
      w.num(VXCKA_OWNER, q.owner);
      // Only the low byte decides, so 0x100 counts as off and 0x101 as on.
      w.flag(VXCKA_PIN_MIX_CHARS, (q.mixChars & 0xFF) != 0);
    }
    w.flag(VXCKA_PIN_PROXY, q.present == 0);
    // Without a policy the object is not modifiable, whatever the caller's modifiable field says.
    modifiable = q.present != 0 && (q.modifiable & 0xFF) != 0;
  } else {
    // The unlock object starts with an empty salt and a zero iteration count, and it cannot be
    // modified.
    id = TLV_SO_UNLOCK_OBJECT_ID;
    w.empty(VXCKA_PBA_SALT);
    w.num(VXCKA_PBA_ITERATION, 0);
    w.num(VXCKA_PBA_MECHANISM, VXCKM_PIN_DES3_KEY_GEN);
    modifiable = false;
  }
  // Attributes common to all three kinds. Being written last they end up first, so each object
  // begins with its id, followed by its class and feature type.
  w.flag(CKA_MODIFIABLE, modifiable);
  w.flag(CKA_PRIVATE, false);
  w.flag(CKA_TOKEN, true);
  w.num(CKA_HW_FEATURE_TYPE, uint32_t(featureType));
  w.num(CKA_CLASS, CKO_HW_FEATURE);
  w.num(E_TLV_TYPE_OBJECTID, id);
  return t.leave(w.ok ? 1 : 0);
}

// Writes the key material of one role into its section. For the user, two keys come from the PIN:
// k1 encrypts MK and k2 keys the HMAC, while the private data is encrypted under MK itself. A PIN
// change therefore has to wrap MK and compute the HMAC again but can leave the ciphertext alone.
// Returns 1 also when there is nothing to do.
int tlvBuild(const SoftTokenCreateParams* p, TlvBuffer* nb, int bUser, const unsigned char* MK, uint32_t keyLen,
             const unsigned char* data, uint32_t dataLen) noexcept {
  vx::Trace t(kComponent, "tlvBuild");
  const SoftTokenRole& role = bUser ? p->user : p->admin;
  t.num("bUser", uint32_t(bUser)).hex("params->flags", p->flags).secret("pin", role.pUserPIN, role.lenPIN).enter();
  // MK is used directly as an AES-128 key, so no other length can be taken.
  if (keyLen != kMkLen) return t.leave(0);
  const uint32_t sectionFlag = bUser ? ST_BUILD_USER : ST_BUILD_ADMIN;
  const uint32_t rawFlag = bUser ? ST_BUILD_USER_RAW : ST_BUILD_ADMIN_RAW;
  const uint32_t dataFlag = bUser ? ST_BUILD_USER_DATA : ST_BUILD_ADMIN_DATA;
  const uint32_t type = bUser ? E_TLV_TYPE_USER : E_TLV_TYPE_ADMIN;
  // A section that was not asked for is a success. A file created with no flags passes both calls
  // this way and gets neither USER nor ADMIN.
  if ((p->flags & sectionFlag) == 0) return t.leave(1);
  if ((p->flags & rawFlag) != 0) return t.leave(0);  // raw keys are not taken
  const bool hasPin = role.pUserPIN != nullptr && role.lenPIN != 0;
  if (!hasPin) {
    // Without a PIN nothing is keyed; re-keying under the current keys is not offered.
    if (bUser && (p->flags & ST_BUILD_MODIFY) != 0 && (p->flags & dataFlag) != 0) {
      t.hex("params->flags", p->flags).out("tlvBuild failure");
      return t.leave(0);
    }
    return t.leave(1);
  }
  // The section is expected to be there already; vxSoftTokenCreate inserts it together with the
  // retry counters.
  if (!valid(section(nb, type))) return t.leave(0);
  if (!bUser) return t.leave(1);  // the SO gets no key material from its PIN
  unsigned char salt1[ST_SALT_LEN], salt2[ST_SALT_LEN], k1[16], k2[16], dk[16], iv[kIvLen], mac[SIGN_LEN_SHA1];
  unsigned char* enc = nullptr;
  uint32_t encLen = 0;
  const uint32_t iter1 = role.iter1 != 0 ? role.iter1 : kDefaultIter1;
  const uint32_t iter2 = role.iter2 != 0 ? role.iter2 : kDefaultIter2;
  // Each key has its own salt and iteration count, and the derivation number differs too, 3 for k2
  // and 1 for k1, so the same PIN gives two unrelated keys. The chain stops at the first failure,
  // leaving ok false.
  bool ok = insert(section(nb, type), E_TLV_TYPE_PBE, nullptr, 0) && random(salt2, ST_SALT_LEN) &&
            random(salt1, ST_SALT_LEN) &&
            vxCryptoPbePkcs12_LE(vxCryptoAlgSHA1, role.pUserPIN, int(role.lenPIN), salt2, int(ST_SALT_LEN),
                                 int(iter2), 3, k2, 16) == 0 &&
            vxCryptoPbePkcs12_LE(vxCryptoAlgSHA1, role.pUserPIN, int(role.lenPIN), salt1, int(ST_SALT_LEN),
                                 int(iter1), 1, k1, 16) == 0;
  if (ok) {
    t.secret("pbeK2", k2, 16).secret("pbeK1", k1, 16);
    // A function and not a stored node, since each insertion below changes the image and the PBE
    // node has to be found again.
    auto pbe = [&]() noexcept { return child(section(nb, type), E_TLV_TYPE_PBE); };
    // Salts and counts are stored beside the wrapped key because the next login must repeat both
    // derivations. The counts take two bytes, so a usable count is at most 65535.
    ok = insert(pbe(), E_TLV_TYPE_SALT2, salt2, ST_SALT_LEN) && insertNum(pbe(), E_TLV_TYPE_ITER2, iter2, 2) &&
         insert(pbe(), E_TLV_TYPE_SALT1, salt1, ST_SALT_LEN) && insertNum(pbe(), E_TLV_TYPE_ITER1, iter1, 2);
  }
  // MK is exactly one block, so ECB wraps it without padding or IV. This copy is what lets the
  // user PIN reach MK.
  ok = ok && aesEcbEncrypt(k1, MK, kMkLen, dk) && insert(section(nb, type), E_TLV_TYPE_DATA_KEY, dk, 16);
  if (ok && (p->flags & dataFlag) != 0) {
    // With no data, iv merely serves as a non-null pointer for a length of 0, and the result is
    // one block of padding. A history with one entry is 24 bytes, 8 of header and 16 of digest,
    // and becomes 32.
    ok = random(iv, kIvLen) && aesCbcEncrypt(MK, iv, data != nullptr ? data : iv, data != nullptr ? dataLen : 0,
                                             &enc, &encLen);
    if (ok && encLen < 16) check("dataLen>=ST_EMPTY_DATA_LEN");
    // The HMAC is taken over the ciphertext, so a reader holding the PIN can check the data before
    // decrypting it.
    ok = ok && st::hmacSha1(k2, 16, enc, encLen, mac) != 0 && insert(section(nb, type), E_TLV_TYPE_IV, iv, kIvLen) &&
         insert(section(nb, type), E_TLV_TYPE_ENCRYPTED, enc, encLen) &&
         insert(section(nb, type), E_TLV_TYPE_HMAC, mac, SIGN_LEN_SHA1);
  }
  if (ok) {
    // The date is kept as whole days since the Unix epoch: 1728000000 seconds give 20000. The time
    // of day is dropped.
    const int64_t days = int64_t(std::time(nullptr)) / 86400;
    ok = insertNum(section(nb, type), E_TLV_TYPE_DATE_PIN_CHANGED, uint32_t(days), 4);
  }
  // The block holds ciphertext and is simply freed, while the derived keys are wiped. This point
  // is reached after failures as well, so steps added above must not return early.
  if (enc != nullptr) vxFreeMemory(enc);
  st::wipe(k1, sizeof k1);
  st::wipe(k2, sizeof k2);
  st::wipe(dk, sizeof dk);
  return t.leave(ok ? 1 : 0);
}

namespace {

// Whether the SO PIN opens the first unblock item of the image (its
// encrypted zero block): 1 yes, 0 no or not checkable.
int soPinMatches(TlvBuffer* pBuf, const unsigned char* pin, uint32_t len) noexcept {
  // A missing or empty PIN can never match, which turns a re-initialisation without the SO PIN
  // into a refusal for a token that has an SO.
  if (pBuf == nullptr || pin == nullptr || len == 0) return 0;
  // The first item is read through the unblock list reader, which decrypts
  // the list of a computer- or drive-bound file.
  TokenContext* ctx = pBuf->token;
  // The list reader works on a context, not on a buffer. The buffer has to be the one the context
  // uses now, or the PIN would be checked against the list of another image.
  if (ctx == nullptr || st::buf(ctx) != pBuf) return 0;
  stUnblockingItem item;
  uint32_t count = 0;
  if (vxGetUnblockingItem(ctx, &item, &count) != CKR_OK || count == 0) {
    st::wipe(&item, sizeof item);
    return 0;
  }
  // The digest is longer than an AES-128 key, so k has room for all of it and the encryption below
  // takes the first 16 bytes.
  unsigned char soKey[24], response[8], k[SIGN_LEN_SHA1], zero[16] = {0}, encZero[16];
  (void)legacyPinToKeyNormal(pin, int(len), soKey);
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  // Computes the response that the SO would give to the stored challenge: the PIN gives a 3DES
  // key, and that key encrypts the 8-byte challenge as one block.
  bool ok = vxCryptoEcbInit(&c, vxCryptoAlgDES3, VX_ENCRYPT, soKey, 24) == 0 &&
            vxCryptoEcb(&c, item.challenge, 8, response) == 0;
  (void)vxCryptoFree(&c);
  // The response is hashed into the item key, which then encrypts a zero block. Equality with the
  // stored block shows that the PIN is right without decrypting the MK held in the item.
  ok = ok && stWrappedDigest(response, 8, k) && aesEcbEncrypt(k, zero, 16, encZero);
  const bool match = ok && st::sameBytes(encZero, item.encZero, 16);
  st::wipe(soKey, sizeof soKey);
  st::wipe(k, sizeof k);
  st::wipe(response, sizeof response);
  st::wipe(&item, sizeof item);
  return match ? 1 : 0;
}

// The private data carried into a re-initialised token: its PIN history (the
// old entries, when the image holds them decrypted, after the new PIN), as
// the serialised PIN_HISTORY node. Heap block or null for none; false on failure.
bool historyData(TlvBuffer* old, const SoftTokenCreateParams* p, unsigned char** out, uint32_t* outLen) noexcept {
  *out = nullptr;
  *outLen = 0;
  // No history is wanted when its size is 0, and none can be started without a new PIN. That is a
  // success with a null block, for which tlvBuild encrypts empty data.
  const uint32_t size = p->pwdPolicy.pinHistorySize;
  if (size == 0 || p->user.pUserPIN == nullptr || p->user.lenPIN == 0) return true;
  const unsigned char* oldEntries = nullptr;
  uint32_t oldCount = 0;
  // The old history can be read just while the user is logged in. The result is ignored: if no
  // decrypted history turns up below, the new one starts with the new PIN alone.
  if (old->user == 1) (void)getUserData(old);
  TlvNode hist = child(child(section(old, E_TLV_TYPE_USER), E_TLV_TYPE_DECRYPTED), E_TLV_TYPE_PIN_HISTORY);
  // A history is a plain run of 16-byte digests; one whose length is not a multiple of 16 is left
  // behind.
  if (valid(hist) && hist.length % kMd5Len == 0) {
    oldEntries = TLVData(hist);
    oldCount = oldEntries != nullptr ? hist.length / kMd5Len : 0;
  }
  // One place goes to the new PIN and the rest to old entries. With size 5, 3 old entries give 4
  // and 9 old entries give 5. Size is at least 1 here, so size - 1 does not wrap.
  const uint32_t count = 1 + (oldCount < size - 1 ? oldCount : size - 1);
  const uint32_t valueLen = count * kMd5Len;
  auto* block = static_cast<unsigned char*>(vxAllocateMemory(long(valueLen + TLV_HEADER_SIZE)));
  if (block == nullptr) return false;
  // The node is serialised by hand: four bytes of type, then four of length, negative because it
  // is a leaf. Four entries make 64 bytes of value and are written as -64.
  st::wrBE(block, E_TLV_TYPE_PIN_HISTORY, 4);
  st::wrBE(block + 4, uint32_t(-int32_t(valueLen)), 4);
  if (!md5(p->user.pUserPIN, p->user.lenPIN, block + TLV_HEADER_SIZE)) {
    vxFreeMemory(block);
    return false;
  }
  // The new digest stands first and the old ones follow in their order, so a full history loses
  // entries from its tail. oldEntries points into the old image, which must not change before this
  // copy.
  if (count > 1) std::memcpy(block + TLV_HEADER_SIZE + kMd5Len, oldEntries, (count - 1) * kMd5Len);
  *out = block;
  *outLen = valueLen + TLV_HEADER_SIZE;
  return true;
}

// Exchanges the images of two records (the login keys stay where they are).
void swapImages(TlvBuffer* a, TlvBuffer* b) noexcept {
  // Only the fields that describe the image change places. The caller's record keeps its address,
  // so pointers to it held elsewhere now see the new image.
  std::swap(a->bufSize, b->bufSize);
  std::swap(a->bufPadSize, b->bufPadSize);
  std::swap(a->pFileBuffer, b->pFileBuffer);
  std::swap(a->bBufReady, b->bBufReady);
  std::swap(a->curTlvPos, b->curTlvPos);
  std::swap(a->hMemFile, b->hMemFile);
  // Positions and indexes kept for either image no longer apply.
  tlvImageChanged(a);
  // Needed for both records, because each now holds bytes that its cached positions were not made
  // for.
  tlvImageChanged(b);
}

// Owns the descriptor and the lock of the file being created. vxSoftTokenCreate keeps it until it
// returns, so the lock covers building, writing and, after a failure, removing the file.
struct CreateFile {
  int fd = -1;
  bool created = false;
  bool locked = false;
  const char* path = nullptr;
  ~CreateFile() {
    // The lock is given up before the descriptor it belongs to is closed.
    if (locked) (void)softFileUnlock(fd);
    if (fd >= 0) ::close(fd);
  }
};

// Opens the file to create: a new file, or an existing empty one of the
// caller's own; a file with content is never replaced. The name is never
// followed as a symbolic link, and an existing file must be a regular file
// with one name, owned by the caller; it is made private (0600) before
// anything is written. A file another user planted (open to others, or a
// link to somebody's file) is refused, so a token is never written where
// another user can read or change it.
CK_RV openNew(vx::Trace& t, const char* path, CreateFile* f) noexcept {
  f->path = path;
  // O_EXCL makes success mean that this call created the file; created records it, since just such
  // a file may be removed after a failure.
  f->fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f->fd >= 0) {
    f->created = true;
  } else if (errno == EEXIST) {
    // The kind of file is not known until fstat below. O_NONBLOCK keeps the open from hanging on a
    // FIFO, and O_NOCTTY keeps a terminal from becoming the controlling one.
    f->fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (f->fd < 0) {
      t.num("errno", uint64_t(errno)).out("openFile");
      // O_NOFOLLOW reports a symbolic link as ELOOP. To the caller this is the same case as an
      // existing file, so it gets the same error.
      if (errno == ELOOP) errno = EEXIST;  // a link in the token's place
      return convertErrorLibC();
    }
  } else {
    t.num("errno", uint64_t(errno)).out("openFile");
    return convertErrorLibC();
  }
  struct stat s;
  // Asks the open descriptor and not the path, so the file examined is the one that will be
  // written even if the name is changed meanwhile.
  if (::fstat(f->fd, &s) != 0) return convertErrorLibC();
  if (!f->created && (!S_ISREG(s.st_mode) || s.st_uid != ::geteuid() || s.st_nlink != 1)) {
    t.num("uid", uint64_t(s.st_uid))
        .hex("mode", uint64_t(s.st_mode))
        .num("links", uint64_t(s.st_nlink))
        .out("existing file is not the caller's own regular file");
    // convertErrorLibC takes no argument and works from errno, which the successful calls above
    // have not set.
    errno = EEXIST;
    return convertErrorLibC();
  }
  if (softFileLock(f->fd) != 0) return CKR_DEVICE_ERROR;
  f->locked = true;
  // The size is read again under the lock, because another process may have filled the file
  // between the first fstat and the lock.
  if (::fstat(f->fd, &s) != 0) return convertErrorLibC();
  if (s.st_size != 0) {
    t.out("token file exists");
    errno = EEXIST;
    return convertErrorLibC();
  }
  // The mask includes the set-id and sticky bits. A new file can need this too, as the umask may
  // have taken bits away from 0600.
  if ((s.st_mode & 07777) != 0600 && ::fchmod(f->fd, 0600) != 0) return convertErrorLibC();
  return CKR_OK;
}

}  // namespace

// Builds a complete image in a separate record and puts it in place only at the end. Without
// ST_BUILD_MODIFY it is written to a new file; with it, it replaces the image in p->pBuf, which
// stays untouched if a step fails. In the second mode p is also changed: version, retry limits,
// iteration counts and label are filled in from the old image.
CK_RV vxSoftTokenCreate(SoftTokenCreateParams* p) noexcept {
  vx::Trace t(kComponent, "vxSoftTokenCreate");
  t.text("params->pFileName", p != nullptr ? p->pFileName : nullptr).enter();
  if (p == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  t.secret("params->user.pUserPIN", p->user.pUserPIN, p->user.lenPIN)
      .secret("params->admin.pUserPIN", p->admin.pUserPIN, p->admin.lenPIN)
      .num("lockRequired", p->lockRequired)
      .out("Params");
  if ((p->flags & (ST_BUILD_USER_RAW | ST_BUILD_ADMIN_RAW)) != 0) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  const bool modify = (p->flags & ST_BUILD_MODIFY) != 0;
  // Values for a new file; re-initialisation replaces them with what the old image holds.
  uint32_t nextId = TLV_FIRST_USER_OBJECT_ID, unblockCount = 0, lockStatus = 0;
  unsigned char tokenId[kTokenIdLen] = {0};
  bool bAdminRequired = p->admin.pUserPIN != nullptr && p->admin.lenPIN != 0;
  unsigned char* privData = nullptr;
  uint32_t privLen = 0;
  // Refers to privData itself, not to its value now, so the block that historyData allocates later
  // is freed on each return path.
  struct Owned {
    unsigned char*& data;
    ~Owned() {
      if (data != nullptr) vxFreeMemory(data);
    }
  } ownPriv{privData};
  CreateFile file;
  TlvBuffer* old = nullptr;
  if (modify) {
    t.out("Modify file");
    old = p->pBuf;
    if (old == nullptr || old->bBufReady == 0) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
    if (!valid(st::root(old))) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    TlvNode admin = section(old, E_TLV_TYPE_ADMIN);
    TlvNode oldItems = child(admin, E_TLV_TYPE_SO_UNBLOCK_KEYS);
    // A token that already has unblock items stays one with an SO, even if the caller gave no SO
    // PIN; the PIN check further down then refuses the request.
    if ((p->flags & ST_BUILD_ADMIN) != 0 && valid(oldItems)) bAdminRequired = true;
    // The caller's version is overwritten here: a lock or an SO calls for VXV2, and with neither
    // the result is VXV1.
    p->versionID = (p->lockRequired != 0 || bAdminRequired) ? ST_VERSION_VXV2 : ST_VERSION_VXV1;
    // Has to be read before maxRetry gets its default below. A caller's 0 thus leads to the
    // VxvMaxUnlocks property or to 20, and not to the old retry limit.
    unblockCount = p->admin.maxRetry;
    if (bAdminRequired && unblockCount == 0) {
      int v = 0;
      unblockCount = vxPropGetInt("VxvMaxUnlocks", &v) == 0 && v > 0 ? uint32_t(v) : 20;
    }
    TlvNode header = section(old, E_TLV_TYPE_HEADER);
    uint32_t oldVersion = 0;
    if (!st::readNum(header, E_TLV_TYPE_VERSION, &oldVersion)) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    const bool hasLockReq = valid(child(header, E_TLV_TYPE_LOCK_REQUIRED));
    const bool hasLockStatus = valid(child(header, E_TLV_TYPE_LOCK_STATUS));
    if (oldVersion == ST_VERSION_VXV1) {
      // Lock fields and unblock items belong to VXV2. An old image that mixes them with VXV1 is
      // refused and not converted.
      if (hasLockReq || hasLockStatus || valid(oldItems)) {
        t.out("VXV1 must not have lock or admin TLVs in the file");
        return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
      }
    } else {
      // Reached when a VXV2 token is to be re-initialised with neither lock nor SO, which would
      // have given VXV1 above.
      if (oldVersion > p->versionID) {
        t.hex("id", oldVersion).out("version cannot be changed from VXV2 to VXV1 fail");
        return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
      }
      uint32_t curReq = 0, curStatus = 0;
      if (!st::readNum(header, E_TLV_TYPE_LOCK_REQUIRED, &curReq) ||
          !st::readNum(header, E_TLV_TYPE_LOCK_STATUS, &curStatus))
        return t.leave(CK_RV(CKR_DEVICE_ERROR));
      // The lock mode is fixed once a token is VXV2; re-initialisation has to ask for the same
      // one.
      if (p->lockRequired != curReq) {
        t.num("lockRequired", p->lockRequired).num("cur_lock_req", curReq).out("VXV2 must have unchangeable lock");
        return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
      }
      // Status 2 goes into the new image as 1; other values are carried over unchanged.
      lockStatus = curStatus == 2 ? 1 : curStatus;
      t.num("cur_lock_req", curReq).num("lockStatus", lockStatus).out("VXV2 lock sets");
    }
    // A token with an SO (every VXV2 token) is re-initialised only by its SO:
    // the SO PIN must open the first unblock item; without one that can be
    // checked the request is refused.
    if ((valid(oldItems) || oldVersion != ST_VERSION_VXV1) && !soPinMatches(old, p->admin.pUserPIN, p->admin.lenPIN)) {
      t.out("SO PIN does not match");
      return t.leave(CK_RV(CKR_PIN_INCORRECT));
    }
    TlvNode id = child(header, E_TLV_TYPE_TOKENID);
    const unsigned char* idData = TLVData(id);
    if (!valid(id) || (idData == nullptr && id.length > 0)) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    // The token id survives re-initialisation. A stored id shorter than 8 bytes is filled up with
    // zeros: 5 bytes leave 3 zero bytes at the end.
    std::memcpy(tokenId, idData, id.length < kTokenIdLen ? id.length : kTokenIdLen);
    uint16_t cur = 0, max = 0;
    // 0 asks for the limit of the old image, and kDefaultRetry is used when that is 0 too.
    if (p->user.maxRetry == 0) {
      GetRetryCounters(old, 1, &cur, &max);
      p->user.maxRetry = max != 0 ? max : kDefaultRetry;
    }
    if (p->admin.maxRetry == 0) {
      GetRetryCounters(old, 0, &cur, &max);
      p->admin.maxRetry = max != 0 ? max : kDefaultRetry;
    }
    uint16_t i1 = 0, i2 = 0;
    // Just the counts left at 0 are taken from the old PBE node. If one is still 0 afterwards,
    // tlvBuild uses its default.
    if ((p->user.iter1 == 0 || p->user.iter2 == 0) && valid(child(section(old, E_TLV_TYPE_USER), E_TLV_TYPE_PBE)) &&
        GetPBEIterators(old, 1, &i1, &i2)) {
      if (p->user.iter1 == 0) p->user.iter1 = i1;
      if (p->user.iter2 == 0) p->user.iter2 = i2;
    }
    // An empty label keeps the old one, cut to 32 bytes.
    if (p->label[0] == 0) {
      unsigned char label[33];
      const uint32_t n = tlvGetTokenLabel(old, label);
      if (n > 32) check("0");
      std::memcpy(p->label, label, n > 32 ? 32 : n);
    }
    uint32_t oldNext = 0;
    // Object numbering goes on from the old counter, so an id given out before is not used again
    // for a new object.
    if (st::readNum(header, E_TLV_TYPE_NEXT_OBJECTID, &oldNext)) nextId = oldNext;
    // The history has to be collected while the old image and its login are still in place; both
    // are gone after the swap.
    if ((p->flags & ST_BUILD_USER_DATA) != 0 && !historyData(old, p, &privData, &privLen))
      return t.leave(CK_RV(CKR_HOST_MEMORY));
  } else {
    t.out("create new file");
    if (p->pFileName == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
    CK_RV rv = openNew(t, p->pFileName, &file);
    if (rv != CKR_OK) return t.leave(rv);
  }

  // Build the new image apart.
  const int fileVersion = vxSoftGetFileVersion(p->versionID);
  t.hex("params->versionID", p->versionID).out("file version");
  CK_RV rv = CKR_OK;
  unsigned char mk[kMkLen];
  unsigned char* items = nullptr;
  uint32_t itemsLen = 0;
  TlvBuffer* nb = nullptr;
  // A new file keeps the caller's version id, so an unknown one is caught here before anything is
  // built.
  if (fileVersion != 1 && fileVersion != 2) rv = CKR_ARGUMENTS_BAD;
  if (rv == CKR_OK && (faulted(2) || (nb = tlvBufferAllocateEmptyRoot(nullptr)) == nullptr)) rv = CKR_HOST_MEMORY;
  const bool v2 = p->versionID == ST_VERSION_VXV2;
  if (rv == CKR_OK) {
    bool ok = true;
    // Sections are inserted at the front, so building ADMIN, USER, PUBLIC and HEADER in this order
    // leaves HEADER first in the image. The current retry counter starts at the maximum.
    if ((p->flags & ST_BUILD_ADMIN) != 0) {
      ok = !faulted(3) && insertSection(nb, E_TLV_TYPE_ADMIN) &&
           insertNum(section(nb, E_TLV_TYPE_ADMIN), E_TLV_TYPE_RETRY_MAX, p->admin.maxRetry, 2) &&
           insertNum(section(nb, E_TLV_TYPE_ADMIN), E_TLV_TYPE_RETRY_CURRENT, p->admin.maxRetry, 2);
    }
    if (ok && (p->flags & ST_BUILD_USER) != 0) {
      // The must-change flag as explicit bytes: 01 00 00 00 or 00 00 00 00.
      const unsigned char change[4] = {uint8_t(p->userPinToBeChanged != 0 ? 1 : 0), 0, 0, 0};
      ok = !faulted(4) && insertSection(nb, E_TLV_TYPE_USER) &&
           insert(section(nb, E_TLV_TYPE_USER), E_TLV_TYPE_PIN_BE_CHANGED, change, 4) &&
           insertNum(section(nb, E_TLV_TYPE_USER), E_TLV_TYPE_RETRY_MAX, p->user.maxRetry, 2) &&
           insertNum(section(nb, E_TLV_TYPE_USER), E_TLV_TYPE_RETRY_CURRENT, p->user.maxRetry, 2);
    }
    if (ok) {
      unsigned char newId[kTokenIdLen];
      // Re-initialisation keeps the identity of the token; a new file gets 8 random bytes.
      if (modify) std::memcpy(newId, tokenId, kTokenIdLen);
      else ok = random(newId, kTokenIdLen);
      auto header = [&]() noexcept { return section(nb, E_TLV_TYPE_HEADER); };
      ok = ok && !faulted(5) && insertSection(nb, E_TLV_TYPE_PUBLIC) && insertSection(nb, E_TLV_TYPE_HEADER) &&
           insertNum(header(), E_TLV_TYPE_NEXT_OBJECTID, nextId, 4) &&
           insert(header(), E_TLV_TYPE_TOKENID, newId, kTokenIdLen);
      // VXV1 gets no lock fields at all, not even zero ones: the check of the old image above
      // refuses a VXV1 file that has them.
      if (ok && v2)
        ok = insertNum(header(), E_TLV_TYPE_LOCK_STATUS, lockStatus, 4) &&
             insertNum(header(), E_TLV_TYPE_LOCK_REQUIRED, p->lockRequired, 4);
      // Inserted last, so the version is the first entry of the header.
      ok = ok && insertNum(header(), E_TLV_TYPE_VERSION, p->versionID, 4);
      if (v2 && !(bAdminRequired || p->lockRequired)) check("bAdminRequired || lockRequired");
      if (!v2 && !(!bAdminRequired && p->lockRequired == 0))
        check("!bAdminRequired && lockRequired == VXCK_CRYPTO_LOCK_NONE");
    }
    if (ok && (p->flags & ST_BUILD_FEATURES) != 0) {
      // The policy object is added just when a policy was given, and the unlock object just for
      // VXV2.
      if (p->pwdPolicy.present) {
        ok = tlvAddFeatureObject(nb, vxckh_PinPolicy, p) != 0;
        t.out("feature object VXCKH_PIN_POLICY added");
      }
      if (ok && v2) {
        ok = tlvAddFeatureObject(nb, vxckh_SoUnlock, p) != 0;
        t.out("feature object VXCKH_SO_UNLOCK added");
      }
    }
    if (ok) {
      // Added regardless of ST_BUILD_FEATURES, so each image gets a token object. Coming last, it
      // is the first object in the PUBLIC section.
      ok = !faulted(6) && tlvAddFeatureObject(nb, vxckh_TokenObject, p) != 0;
      t.out("feature object VXCKH_TOKEN_OBJECT added");
    }
    // Each build makes a new MK. Data encrypted under the old one would be unreadable, which is
    // why the PIN history is carried over in plain form and encrypted again.
    ok = ok && random(mk, kMkLen);
    ok = ok && !faulted(8) && tlvBuild(p, nb, 1, mk, kMkLen, privData, privLen) != 0 &&
         tlvBuild(p, nb, 0, mk, kMkLen, nullptr, 0) != 0;
    if (ok && v2) {
      // A re-initialised token is identified by its slot, while a new file has no slot yet and is
      // identified by its path. The step follows tlvBuild, so the key material is already in the
      // image.
      CK_RV s = modify ? vxGetUpdateOrCheckReadOnlyHash(p->slot, nb, 1) : stReadOnlyHashForPath(p->pFileName, nb, 1);
      ok = !faulted(9) && s == CKR_OK;
      if (ok) t.out("ReadOnlyHash updated");
      if (ok && bAdminRequired) {
        if (p->admin.pUserPIN == nullptr || p->admin.lenPIN == 0) {
          // The unblock items are computed from the SO PIN, so none can be made without it.
          check("0");
        } else if (vxCreateUnblockingInfo != nullptr) {
          // The weak symbol is null when the unit is not linked in, hence the test before the
          // call. The length has to match the count exactly: 20 items make 800 bytes. MK goes into
          // each item, which lets the SO reach it without the user PIN.
          ok = vxCreateUnblockingInfo(unblockCount, p->admin.pUserPIN, p->admin.lenPIN, mk, &items, &itemsLen) != 0 &&
               items != nullptr && itemsLen == unblockCount * kUnblockItemLen;
          t.num("vxvMaxUnblocks", unblockCount).num("lenUnblockInfo", itemsLen).out("Unblocking data pairs created");
          ok = ok && insert(section(nb, E_TLV_TYPE_ADMIN), E_TLV_TYPE_SO_UNBLOCK_KEYS, items, itemsLen);
        } else {
          check("pUnblockInfo!=NULL");
        }
      }
    }
    // A failed build step of whatever kind is reported as this one error.
    if (!ok) rv = CKR_DEVICE_ERROR;
  }
  // From here on MK exists just in wrapped form inside the image. The wipe is reached after a
  // failed build too.
  st::wipe(mk, sizeof mk);
  if (items != nullptr) vxFreeMemory(items);

  if (rv == CKR_OK && !modify) {
    const uint32_t used = tlvUsedSize(nb);
    // The checksum has to be the last change to the image, since an edit after it would no longer
    // match.
    if (nb->bBufReady == 0 || !valid(st::root(nb)) || !STFChksumUpdate(nb)) {
      rv = CKR_DEVICE_ERROR;
    } else {
      t.out("checksum created");
      // The file header lies directly before pFileBuffer in the same memory, so header and image
      // go out in one write that starts TLV_FILE_HEADER_SIZE earlier.
      rv = faulted(10) ? CKR_DEVICE_ERROR
                       : stDurableWrite(file.fd, p->pFileName, nb->pFileBuffer - TLV_FILE_HEADER_SIZE,
                                        used + TLV_FILE_HEADER_SIZE);
    }
  }
  if (rv == CKR_OK && modify) {
    // Swap the finished image in; the old one leaves with the spare record.
    swapImages(old, nb);
    // Nothing is written to disk in this mode. The dirty mark says that the record differs from
    // its file, and no private change is pending because the data is already encrypted in the
    // image.
    old->bDirty = 1;
    old->bPrivDirty = 0;
    // Nobody is logged in to the new image: the old login keys go.
    (void)tlvBufferAuthFree(old);
    // The user has to log in again with the new PIN, because the old keys do not open the new
    // image.
    old->user = 0;
  }
  // After a swap this record holds the old image; otherwise it holds the one that was written or
  // left unfinished.
  tlvBufferRelease(nb);
  // An empty file that existed before the call is left in place; just one made by this call is
  // removed, while its lock is still held.
  if (rv != CKR_OK && file.created) {
    ::unlink(p->pFileName);
  }
  return t.leave(rv);
}

// ---- InitToken of the software token ------------------------------------------------

CK_RV vxSoftInitToken(TokenContext* ctx, TokenFormatParams* format) noexcept {
  vx::Trace t(kStComponent, "vxSoftInitToken");
  t.ptr("token", ctx).ptr("format", format).enter();
  if (ctx == nullptr || format == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  Template* to = &format->tokenObject;
  const bool bAdminRequired = format->soPinLen != 0;
  const CK_ULONG lockRequired = tGet(to, VXCKA_CRYPTO_LOCK_MODE, 0);
  if (lockRequired > 2) {
    t.num("lockRequired", lockRequired).out("inconsist lock feature support fail");
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  }
  // An SO PIN and a crypto lock come together or not at all: a PIN with mode 0 fails, and so does
  // mode 1 without a PIN.
  if (bAdminRequired != (lockRequired != 0)) {
    t.num("lockRequired", lockRequired).flag("bAdminRequired", bAdminRequired);
    t.out("lock and admin features should be supported together only - so fail");
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  }
  CK_ULONG ver = tGet(to, VXCKA_FORMAT_VERSION, 0);
  // A version that is missing or was adjusted is derived from the features: 2 with SO and lock,
  // else 1. One set by the caller is kept and has to pass the checks below.
  if (tFind(to, VXCKA_FORMAT_VERSION) == nullptr || tAdjusted(to, VXCKA_FORMAT_VERSION))
    ver = (!bAdminRequired && lockRequired == 0) ? 1 : 2;
  if (ver == 2 && !(bAdminRequired && lockRequired != 0)) {
    t.num("ver", ver).out("inconsist version requested fail (VXV2 without new features request)");
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  }
  if (ver == 1 && (bAdminRequired || lockRequired != 0)) {
    t.num("ver", ver).out("inconsist version requested fail (VXV1 with new features request)");
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  }
  // Catches the numbers that the two checks above let through, such as 0 or 3.
  if (ver != 1 && ver != 2) {
    t.num("ver", ver).out("inconsist version requested fail");
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  }
  if (tGet(to, VXCKA_MINIDRIVER_COMPATIBLE, 0) != 0) {
    t.out("Minidriver isn't supported for software token");
    return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
  }
  if (tGet(to, VXCKA_FIPS, 0) != 0 || tGet(to, VXCKA_ONE_FACTOR, 0) != 0) {
    t.num("tGet(pTokenObject,VXCKA_FIPS,0)", tGet(to, VXCKA_FIPS, 0))
        .num("tGet(pTokenObject,VXCKA_ONE_FACTOR,0)", tGet(to, VXCKA_ONE_FACTOR, 0));
    t.out("inconsist with FIPS or oneFactor feature requested fail");
    return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
  }
  // The user section cannot be keyed without a PIN, so this is refused before anything is built.
  if (format->userPin == nullptr || format->userPinLen == 0) {
    t.num("ulPinLen", format->userPinLen).out("empty user pin fail");
    return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
  }
  // Both PINs live in these stack buffers, and p points into them later. Each exit from here on
  // has to wipe them, the failing ones included.
  unsigned char userPin[FORMAT_PIN_MAX + 1], soPin[FORMAT_PIN_MAX + 1];
  CK_ULONG userLen = 0, soLen = 0;
  CK_RV rv = formatGetPin(format, true, userPin, &userLen);
  if (rv == CKR_OK) rv = formatGetPin(format, false, soPin, &soLen);
  if (rv != CKR_OK) {
    st::wipe(userPin, sizeof userPin);
    st::wipe(soPin, sizeof soPin);
    return t.leave(rv);
  }
  SoftTokenCreateParams p;
  std::memset(&p, 0, sizeof p);
  // A starting value: in modify mode vxSoftTokenCreate works out the version from the lock mode
  // and the SO, with the same result as the checks above.
  p.versionID = ST_VERSION_VXV1;
  p.slot = &ctx->slot;
  p.pBuf = ctx->softToken.pBuf;
  TemplateAttr* label = tFind(to, CKA_LABEL);
  // At most 32 bytes are copied into the zeroed array. Without a label in the template it stays
  // empty, and the old label is kept.
  if (label != nullptr && label->data != nullptr && label->size > 0)
    std::memcpy(p.label, label->data, size_t(label->size > 32 ? 32 : label->size));
  p.flags = ST_BUILD_USER | ST_BUILD_ADMIN | ST_BUILD_MODIFY | ST_BUILD_FEATURES | ST_BUILD_USER_DATA |
            ST_BUILD_ADMIN_DATA;
  // Being non-zero, these take precedence over the counts in the old image, so a re-initialised
  // token gets the defaults.
  p.user.iter1 = kDefaultIter1;
  p.user.iter2 = kDefaultIter2;
  p.user.maxRetry = uint32_t(format->userRetryMax);
  p.user.pUserPIN = userPin;
  p.user.lenPIN = uint32_t(userLen);
  // This number also sets how many unblock items are made; 0 leaves the choice to
  // vxSoftTokenCreate.
  p.admin.maxRetry = uint32_t(format->soRetryMax);
  p.admin.pUserPIN = soLen != 0 ? soPin : nullptr;
  p.admin.lenPIN = uint32_t(soLen);
  Template* q = &format->pinPolicy;
  // Positional initialiser, so the values must follow the field order of SoftTokenPwdPolicy, which
  // differs from the order in which tlvAddFeatureObject writes them. The last one is present: an
  // empty template gives 0, and then no policy object is made.
  p.pwdPolicy = {uint32_t(tGet(q, VXCKA_PIN_MIN_LEN, 0)),     uint32_t(tGet(q, VXCKA_PIN_MIN_AGE, 0)),
                 uint32_t(tGet(q, VXCKA_PIN_MAX_AGE, 0)),     uint32_t(tGet(q, VXCKA_PIN_WARN_PERIOD, 0)),
                 uint32_t(tGet(q, VXCKA_PIN_HISTORY_SIZE, 0)), uint32_t(tGet(q, VXCKA_OWNER, 0)),
                 uint32_t(tGet(q, VXCKA_PIN_MAX_REPEATED, 0)), uint32_t(tGet(q, VXCKA_PIN_NUMBERS, 0)),
                 uint32_t(tGet(q, VXCKA_PIN_SPECIAL, 0)),     uint32_t(tGet(q, VXCKA_PIN_UPPER_CASE, 0)),
                 uint32_t(tGet(q, VXCKA_PIN_LOWER_CASE, 0)),  uint32_t(tGet(q, CKA_MODIFIABLE, 0)),
                 uint32_t(tGet(q, VXCKA_PIN_MIX_CHARS, 0)),   tIsEmpty(q) ? 0u : 1u};
  p.userPinToBeChanged = format->toBeChanged;
  p.hmacSha1 = uint32_t(tGet(to, VXCKA_HMAC_SHA1, 0));
  TemplateAttr* area = tFind(to, VXCKA_RSA_AREA_SIZE);
  p.rsaAreaSize = uint32_t(tGet(to, VXCKA_RSA_AREA_SIZE, 0));
  // An explicit 0 from the caller becomes 0xFFFFFFFF, while a missing or adjusted attribute leaves
  // the 0 as it is.
  if (area != nullptr && !area->adjusted && p.rsaAreaSize == 0) p.rsaAreaSize = 0xFFFFFFFFu;
  p.lockRequired = uint32_t(lockRequired);
  p.temporary = uint32_t(tGet(to, VXCKA_VXV_TEMPORARY, 0));
  rv = vxSoftTokenCreate(&p);
  // Done before the result is looked at, so the PINs are wiped after a failure too.
  st::wipe(userPin, sizeof userPin);
  st::wipe(soPin, sizeof soPin);
  if (rv != CKR_OK) check("!rv");
  return t.leave(rv);
}

// ---- VXC_PrepareSoftwarvIvizu ----------------------------------------------------------

VX_API CK_RV VXC_PrepareSoftwarvIvizu(const char* pFileName, CK_ULONG reserved) noexcept {
  vx::Trace t(kStComponent, "VXC_PrepareSoftwarvIvizu");
  t.text("pFileName", pFileName).num("reserved", reserved).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pFileName == nullptr || reserved != 0) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  SoftTokenCreateParams p;
  std::memset(&p, 0, sizeof p);
  // Has to be set here because a new file keeps the caller's version. With lock and SO left at
  // zero, VXV1 is the version that fits.
  p.versionID = ST_VERSION_VXV1;
  p.pFileName = pFileName;
  return t.leave(call.finish(vxSoftTokenCreate(&p)));
}
