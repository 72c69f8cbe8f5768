// PIN keys, login and the private data of a software token (see softtoken.h).
//
// K1 and K2 come from the PIN by the PKCS#12 derivation (SHA-1, UTF-16
// low-byte-first password); K1 opens DATA_KEY (the file's data key MK), K2
// keys the HMAC over ENCRYPTED. The HMAC is always checked before anything is
// decrypted; it does not cover IV, so the decrypted data must also have the
// shape this engine writes before it is used (privateShapeOk).
#include <cstdint>
#include <ctime>
#include <cstring>

#include "SOFTTOKEN/bind.h"
#include "SOFTTOKEN/stinternal.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxprotect.h"
#include "varnex/vxtool.h"

using namespace st;

namespace {

constexpr uint32_t kMd5Len = 16;
constexpr uint32_t kIvLen = 16;

TlvNode roleSection(TlvBuffer* pBuf, int bUser) noexcept {
  return section(pBuf, bUser ? E_TLV_TYPE_USER : E_TLV_TYPE_ADMIN);
}

bool random(void* out, int len) noexcept { return vxCryptoRandomGenerate(nullptr, out, len) == 0; }

bool md5(const unsigned char* data, uint32_t len, unsigned char out[kMd5Len]) noexcept {
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  int outLen = int(kMd5Len);
  bool ok = vxCryptoHashInit(&c, vxCryptoAlgMD5) == 0 && (len == 0 || vxCryptoHashUpdate(&c, data, int(len)) == 0) &&
            vxCryptoHashResult(&c, out, &outLen) == 0 && outLen == int(kMd5Len);
  (void)vxCryptoFree(&c);
  if (!ok) check("outLen==sizeof(pinHash)");
  return ok;
}

bool aesEcb(int direction, const unsigned char key[16], const unsigned char* in, uint32_t len,
            unsigned char* out) noexcept {
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  bool ok = vxCryptoEcbInit(&c, vxCryptoAlgAES, direction, key, 16) == 0 && vxCryptoEcb(&c, in, int(len), out) == 0;
  (void)vxCryptoFree(&c);
  return ok;
}

// AES-128-CBC with PKCS#5 padding into a new heap block (*out, *outLen).
bool aesCbc(int direction, const unsigned char key[16], const unsigned char iv[16], const unsigned char* in,
            uint32_t len, unsigned char** out, uint32_t* outLen) noexcept {
  *out = nullptr;
  *outLen = 0;
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  int n = 0;
  bool ok = vxCryptoCbcInit(&c, vxCryptoAlgAES, direction, key, 16, iv, int(kIvLen)) == 0 &&
            vxCryptoCbcFinal(&c, in, int(len), VX_PAD_PKCS7, nullptr, &n) == 0 && n >= 0;
  unsigned char* block = nullptr;
  if (ok) {
    block = static_cast<unsigned char*>(vxAllocateMemory(long(n) + 16));
    ok = block != nullptr;
  }
  if (ok) {
    std::memset(block, 0, size_t(n) + 16);
    ok = vxCryptoCbcFinal(&c, in, int(len), VX_PAD_PKCS7, block, &n) == 0;
  }
  (void)vxCryptoFree(&c);
  if (!ok) {
    if (block != nullptr) freeWiped(block, size_t(n) + 16);
    return false;
  }
  *out = block;
  *outLen = uint32_t(n);
  return true;
}

// A copy of a section's value in protected memory, restored by value so the
// section keeps its place among its siblings.
class SectionCopy {
 public:
  ~SectionCopy() { (void)vxProtectMemFree(h_); }
  bool take(const TlvNode& node) noexcept {
    const unsigned char* d = TLVData(node);
    if (d == nullptr && node.length > 0) return false;
    len_ = node.length;
    if (vxProtectMemAllocate(long(len_) + 1, VX_PROTECT_LOCKED, &h_) != 0 || vxProtectMemLock(h_, &p_) != 0)
      return false;
    if (len_ > 0) std::memcpy(p_, d, len_);
    return true;
  }
  // Puts the saved value back into the section `type` of the root.
  bool restore(TlvBuffer* pBuf, uint32_t type) noexcept {
    TlvNode s = section(pBuf, type);
    if (!valid(s) || p_ == nullptr) return false;
    if (TLVModify(&s, long(len_), p_) == 0) return false;
    return tlvCheckImage(pBuf) != 0;
  }

 private:
  VX_PROTECT_HANDLE h_ = nullptr;
  void* p_ = nullptr;
  uint32_t len_ = 0;
};

// Checks HMAC-SHA1 under K2 of the section's ENCRYPTED against its HMAC.
bool macMatches(TlvBuffer* pBuf, const TlvNode& s, const unsigned char k2[16]) noexcept {
  TlvNode version = child(section(pBuf, E_TLV_TYPE_HEADER), E_TLV_TYPE_VERSION);
  TlvNode enc = child(s, E_TLV_TYPE_ENCRYPTED);
  TlvNode mac = child(s, E_TLV_TYPE_HMAC);
  int family = 0;
  if (!valid(version) || !valid(enc) || !valid(mac)) return false;
  uint32_t v = 0;
  if (version.bLeaf == 0 || version.length != 4) check("pVersion->bLeaf && pVersion->length==TLV_VERSION_SIZE");
  if (!tlvIsNumericDigitValue(version, &v) || vxSoftGetFileVersion(v) == 0 || mac.length != SIGN_LEN_SHA1)
    return false;
  family = ST_FAMILY_HMAC;
  if (!CheckKeyLenByKeyFamily(family, ST_PBE_KEY_LEN)) return false;
  const unsigned char* e = TLVData(enc);
  const unsigned char* m = TLVData(mac);
  if ((e == nullptr && enc.length > 0) || m == nullptr) return false;
  unsigned char calc[SIGN_LEN_SHA1];
  bool ok = hmacSha1(k2, ST_PBE_KEY_LEN, e, enc.length, calc) != 0 && sameBytes(calc, m, SIGN_LEN_SHA1);
  wipe(calc, sizeof calc);
  return ok;
}

bool writeLeaf(TlvBuffer* pBuf, uint32_t sectionType, uint32_t type, const void* data, uint32_t len) noexcept {
  TlvNode n = child(section(pBuf, sectionType), type);
  return valid(n) && TLVModify(&n, -long(len), data) != 0;
}

bool writeNumLeaf(TlvBuffer* pBuf, uint32_t sectionType, uint32_t type, uint32_t value, uint32_t width) noexcept {
  TlvNode n = child(section(pBuf, sectionType), type);
  return valid(n) && writeNum(&n, value, width) != 0;
}

uint32_t today() noexcept { return uint32_t(uint64_t(std::time(nullptr)) / 86400u); }

// Whether decrypted private data has the shape this engine writes: a node
// sequence spanning it exactly, of objects that begin with their 4-byte
// OBJECTID and of a PIN history of whole digests. The HMAC covers ENCRYPTED
// but not IV, and in CBC a changed IV changes only the first plaintext block
// (bit for bit); that block holds the first node's header and, for an
// object, the header of its OBJECTID, so a damaged IV shows here instead of
// changing a value unseen. (The 8 value bytes of the block after a leading
// PIN history are the one part it cannot vouch for.)
bool privateShapeOk(const unsigned char* p, uint32_t len) noexcept {
  uint32_t off = 0;
  while (off < len) {
    if (len - off < TLV_HEADER_SIZE) return false;
    const uint32_t type = rdBE(p + off, 4);
    const int32_t raw = int32_t(rdBE(p + off + 4, 4));
    const uint32_t n = raw < 0 ? uint32_t(-int64_t(raw)) : uint32_t(raw);
    if (raw == INT32_MIN || n > len - off - TLV_HEADER_SIZE) return false;
    const unsigned char* v = p + off + TLV_HEADER_SIZE;
    if (type == E_TLV_TYPE_OBJECT) {
      if (raw < 0 || n < TLV_OBJECT_INTERNAL_INFO_LEN || rdBE(v, 4) != E_TLV_TYPE_OBJECTID ||
          int32_t(rdBE(v + 4, 4)) != -4)
        return false;
    } else if (type == E_TLV_TYPE_PIN_HISTORY) {
      if (raw > 0 || n % kMd5Len != 0) return false;
    } else {
      return false;
    }
    off += TLV_HEADER_SIZE + n;
  }
  return true;
}

}  // namespace

// ---- Readers -------------------------------------------------------------------------

int CheckKeyLenByKeyFamily(int family, uint32_t keyLen) noexcept {
  switch (family) {
    case ST_FAMILY_AES:
      return (keyLen == 16 || keyLen == 24 || keyLen == 32) ? 1 : 0;
    case ST_FAMILY_DES:
      return keyLen == 8 ? 1 : 0;
    case ST_FAMILY_DES3:
      return (keyLen == 16 || keyLen == 24) ? 1 : 0;
    case ST_FAMILY_HMAC:
      return 1;
    default:
      check("0");
      return 0;
  }
}

void GetRetryCounters(TlvBuffer* pBuf, int bUser, uint16_t* current, uint16_t* max) noexcept {
  TlvNode s = roleSection(pBuf, bUser);
  uint32_t c = 0, m = 10;
  if (!readNum(s, E_TLV_TYPE_RETRY_CURRENT, &c)) c = 0;
  if (!readNum(s, E_TLV_TYPE_RETRY_MAX, &m)) m = 10;
  if (current) *current = uint16_t(c);
  if (max) *max = uint16_t(m);
}

int GetPBEIterators(TlvBuffer* pBuf, int bUser, uint16_t* iter1, uint16_t* iter2) noexcept {
  if (iter1) *iter1 = 0;
  if (iter2) *iter2 = 0;
  TlvNode pbe = child(roleSection(pBuf, bUser), E_TLV_TYPE_PBE);
  if (!valid(pbe) || pbe.bLeaf != 0) {
    check("TLVIsValid(&tlvPBE) && !tlvPBE.bLeaf");
    return 0;
  }
  TlvNode n1 = child(pbe, E_TLV_TYPE_ITER1), n2 = child(pbe, E_TLV_TYPE_ITER2);
  uint32_t a = 0, b = 0;
  if (n1.bLeaf == 0 || n1.length != 2 || n2.bLeaf == 0 || n2.length != 2) check("tlv.bLeaf && tlv.length==sizeof(WORD)");
  if (!tlvIsNumericDigitValue(n1, &a) || !tlvIsNumericDigitValue(n2, &b)) return 0;
  if (iter1) *iter1 = uint16_t(a);
  if (iter2) *iter2 = uint16_t(b);
  return 1;
}

void GetPinAge(TlvBuffer* pBuf, int bUser, uint32_t* days) noexcept {
  uint32_t d = 0;
  if (!readNum(roleSection(pBuf, bUser), E_TLV_TYPE_DATE_PIN_CHANGED, &d)) {
    check("0");
    d = 0;
  }
  if (days) *days = d;
}

// ---- Keys ------------------------------------------------------------------------------

int tlvPBEGeneration(TlvBuffer* pBuf, const TlvNode& pbeNode, int family, int id, const unsigned char* pin,
                     uint32_t pinLen, unsigned char* key, uint32_t* keyLen) noexcept {
  if (id != 1 && id != 3) {
    check("0");
    return 0;
  }
  TlvNode salt = child(pbeNode, id == 1 ? E_TLV_TYPE_SALT1 : E_TLV_TYPE_SALT2);
  TlvNode iter = child(pbeNode, id == 1 ? E_TLV_TYPE_ITER1 : E_TLV_TYPE_ITER2);
  if (!valid(salt)) return 0;
  if (salt.bLeaf == 0) check("tlv.bLeaf");
  uint32_t n = 0;
  if (iter.bLeaf == 0 || iter.length != 2) check("tlv.bLeaf && tlv.length==sizeof(WORD)");
  if (!tlvIsNumericDigitValue(iter, &n) || iter.length != 2 || n == 0) return 0;
  if (!CheckKeyLenByKeyFamily(family, ST_PBE_KEY_LEN) || key == nullptr || keyLen == nullptr ||
      *keyLen < ST_PBE_KEY_LEN)
    return 0;
  const unsigned char* s = TLVData(salt);
  if (s == nullptr && salt.length > 0) return 0;
  // The password form follows the file's binding (a drive-bound file's
  // password is its flash key, taken byte for byte).
  if (vxvGetPbePkcs12Key(pBuf, vxCryptoAlgSHA1, pin, pinLen, s, salt.length, n, id, key, ST_PBE_KEY_LEN) != 0)
    return 0;
  *keyLen = ST_PBE_KEY_LEN;
  return 1;
}

int checkSoftLogin(TokenContext* ctx, uint32_t userType, const unsigned char* pin, uint32_t pinLen,
                   int* bindingFailed) noexcept {
  vx::Trace t(kComponent, "checkSoftLogin");
  t.num("userType", userType).enter();
  if (bindingFailed) *bindingFailed = 0;
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf == nullptr) return t.leave(0);
  // Nobody stays authenticated through a verification, and no plaintext of
  // the former login stays in the image (its changes are sealed first).
  (void)internalSoftLogout(pBuf, 0);
  const int bUser = userType == 1;
  TlvNode s = roleSection(pBuf, bUser);
  if (!valid(child(s, E_TLV_TYPE_ENCRYPTED)) || !valid(child(s, E_TLV_TYPE_HMAC))) return t.leave(0);
  uint32_t ver = 0, lockReq = 0, lockStatus = 0;
  if (vxGetStVersion(pBuf, &ver, &lockReq, &lockStatus) != CKR_OK) return t.leave(0);
  const bool pcBound = bUser && ver == 2 && lockReq == 1 && lockStatus == 2;
  const bool driveBound = bUser && ver == 2 && lockReq == 2 && lockStatus == 2;
  const unsigned char* rawPin = pin;
  const uint32_t rawLen = pinLen;
  unsigned char* flashKey = nullptr;
  uint32_t flashLen = 0;
  if (driveBound) {
    // The PIN of a drive-bound file is its flash key: PIN and drive identity.
    if (vxv2AllocateFlashKey(ctx, pin, pinLen, &flashKey, &flashLen, 0) != CKR_OK) return t.leave(0);
    if (flashKey == nullptr || flashLen <= pinLen) {
      check("pFlashKey!=NULL && (int)pinLen<flashKeySize");
      if (flashKey != nullptr) freeWiped(flashKey, flashLen);
      return t.leave(0);
    }
    pin = flashKey;
    pinLen = flashLen;
  }
  unsigned char k1[ST_PBE_KEY_LEN], k2[ST_PBE_KEY_LEN];
  uint32_t len = ST_PBE_KEY_LEN;
  int ok = 0;
  TlvNode pbe = child(s, E_TLV_TYPE_PBE);
  if (pcBound) {
    // K2 comes from the key set in DATA_KEY, opened with the machine key of
    // the PIN; a DATA_KEY that is no key set is a damaged file, not a wrong PIN.
    TlvNode dk = child(s, E_TLV_TYPE_DATA_KEY);
    const unsigned char* d = valid(dk) ? TLVData(dk) : nullptr;
    if (d == nullptr || dk.length != ST_PBE_KEY_SET_LEN) {
      t.out("computer-bound file without its key set");
      if (bindingFailed) *bindingFailed = 1;
      vxv2SetExtError(0xFF000018UL);
      return t.leave(0);
    }
    StBlob set{0, nullptr};
    ok = vxv2KeySetLock2PC(0, pin, pinLen, d, dk.length, k2, &set) == CKR_OK ? 1 : 0;
    stBlobFree(&set);
    if (!ok)
      t.secret("pin", pin, pinLen)
          .out("Locked to PC (DPAPI) failure: User uses an illegal PIN or an illegal copy (file is not on the "
               "original PC)");
  } else if (valid(pbe)) {
    ok = tlvPBEGeneration(pBuf, pbe, ST_FAMILY_AES, 3, pin, pinLen, k2, &len);
  } else if (pin != nullptr && pinLen >= 2 * ST_PBE_KEY_LEN) {
    std::memcpy(k1, pin, ST_PBE_KEY_LEN);
    std::memcpy(k2, pin + ST_PBE_KEY_LEN, ST_PBE_KEY_LEN);
    ok = 1;
  } else {
    check("0");
  }
  if (ok) ok = macMatches(pBuf, s, k2) ? 1 : 0;
  if (!ok && driveBound)
    t.out("Locked to flash failure: User uses an illegal PIN or an illegal copy (file is not on the original "
          "flash or the flash was reformatted)");
  if (ok && pcBound) {
    len = ST_PBE_KEY_LEN;
    ok = vxv2GetUserEntropyData(pin, pinLen, k1, &len) == CKR_OK && len == ST_PBE_KEY_LEN ? 1 : 0;
    if (!ok) check("lenK1==ST_PBE_KEY_LEN");
  } else if (ok && valid(pbe)) {
    len = ST_PBE_KEY_LEN;
    ok = tlvPBEGeneration(pBuf, pbe, ST_FAMILY_AES, 1, pin, pinLen, k1, &len);
  }
  if (ok) ok = tlvBufferAuthAllocate(pBuf, userType, k1, ST_PBE_KEY_LEN, k2, ST_PBE_KEY_LEN);
  if (ok && bUser && ver == 2 && lockReq != 0 && lockStatus == 1) {
    // The binding due at this login. When it cannot be made the image is
    // as before, no keys are kept and the try is not counted as a wrong PIN.
    CK_RV b = vxv2NeedLock2FlashOrPc(ctx, rawPin, rawLen);
    if (b != CKR_OK) {
      t.rv("rv", b).out("binding at login failed");
      if (bindingFailed) *bindingFailed = 1;
      vxv2SetExtError(0xFF000018UL);
      (void)internalSoftLogout(pBuf, 0);
      ok = 0;
    }
  }
  wipe(k1, sizeof k1);
  wipe(k2, sizeof k2);
  if (flashKey != nullptr) freeWiped(flashKey, flashLen);
  return t.leave(ok);
}

int getSecret(TlvBuffer* pBuf, unsigned char** secret, uint32_t* secretLen) noexcept {
  if (secret == nullptr || secretLen == nullptr) return 0;
  *secret = nullptr;
  *secretLen = 0;
  if (pBuf == nullptr || pBuf->user == 0) return 0;
  TlvNode dk = child(roleSection(pBuf, pBuf->user == 1), E_TLV_TYPE_DATA_KEY);
  if (!valid(dk)) {
    check("TLVIsValid(&tlvEnc)");
    return 0;
  }
  if (pBuf->user == 1 && vxv2IsLock2PCDone(pBuf)) {
    // MK is the first half of the key set under the machine key.
    auto* mk = static_cast<unsigned char*>(vxAllocateMemory(long(ST_PBE_KEY_LEN)));
    uint32_t len = ST_PBE_KEY_LEN;
    if (mk == nullptr) return 0;
    if (vxv2GetMKLocked2PC(pBuf, mk, &len) != CKR_OK || len != ST_PBE_KEY_LEN) {
      freeWiped(mk, ST_PBE_KEY_LEN);
      return 0;
    }
    *secret = mk;
    *secretLen = ST_PBE_KEY_LEN;
    return 1;
  }
  if (dk.length != ST_PBE_KEY_LEN) return 0;
  unsigned char k1[ST_PBE_KEY_LEN];
  if (!getKey(pBuf->hMemUK1, k1)) {
    check("keyLen==ST_K1_LEN");
    return 0;
  }
  auto* mk = static_cast<unsigned char*>(vxAllocateMemory(long(dk.length)));
  const unsigned char* d = TLVData(dk);
  bool ok = mk != nullptr && d != nullptr;
  if (ok) {
    std::memset(mk, 0, dk.length);
    ok = aesEcb(VX_DECRYPT, k1, d, dk.length, mk);
  }
  wipe(k1, sizeof k1);
  if (!ok) {
    freeWiped(mk, dk.length);
    return 0;
  }
  *secret = mk;
  *secretLen = ST_PBE_KEY_LEN;
  return 1;
}

int getUserData(TlvBuffer* pBuf) noexcept {
  vx::Trace t(kComponent, "getUserData");
  t.enter();
  if (pBuf == nullptr || pBuf->bBufReady == 0) return t.leave(0);
  TlvNode user = section(pBuf, E_TLV_TYPE_USER);
  if (valid(child(user, E_TLV_TYPE_DECRYPTED))) return t.leave(1);
  TlvNode enc = child(user, E_TLV_TYPE_ENCRYPTED);
  TlvNode iv = child(user, E_TLV_TYPE_IV);
  if (!valid(user) || !valid(enc) || !valid(iv)) return t.leave(0);
  if (iv.bLeaf == 0) check("pTlv->bLeaf");
  int ok = iv.length == kIvLen && pBuf->user == 1;
  unsigned char k2[ST_PBE_KEY_LEN];
  // The MAC over ENCRYPTED is checked first; IV is not covered by it, so the
  // plaintext's shape is checked after decryption.
  if (ok) ok = getKey(pBuf->hMemUK2, k2) && macMatches(pBuf, user, k2);
  wipe(k2, sizeof k2);
  unsigned char* mk = nullptr;
  uint32_t mkLen = 0;
  if (ok) ok = getSecret(pBuf, &mk, &mkLen);
  if (ok && mkLen == 0) check("pSecret&&secretLen");
  unsigned char* plain = nullptr;
  uint32_t plainLen = 0;
  if (ok) {
    unsigned char ivb[kIvLen];
    const unsigned char* e = TLVData(enc);
    const unsigned char* i = TLVData(iv);
    ok = e != nullptr && i != nullptr && enc.length > 0 && enc.length % 16 == 0;
    if (ok) {
      std::memcpy(ivb, i, kIvLen);
      // The ciphertext is copied out: the image may move during the insertion.
      ok = aesCbc(VX_DECRYPT, mk, ivb, e, enc.length, &plain, &plainLen);
    }
  }
  freeWiped(mk, mkLen);
  if (ok && !privateShapeOk(plain, plainLen)) {
    t.out("private data damaged: the decrypted node sequence is not one this engine writes");
    ok = 0;
  }
  if (ok) {
    user = section(pBuf, E_TLV_TYPE_USER);
    ok = TLVInsertChild(&user, 0, E_TLV_TYPE_DECRYPTED, long(plainLen), plainLen ? plain : nullptr);
    if (!ok) check("rv==0");
    // The private subtree must be a well-formed node sequence like the rest.
    if (ok && tlvCheckImage(pBuf) == 0) {
      TlvNode d = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_DECRYPTED);
      if (valid(d)) (void)TLVRemove(d);
      ok = 0;
    }
  }
  if (plain != nullptr) freeWiped(plain, plainLen);
  if (!ok) (void)tlvBufferAuthFree(pBuf);
  return t.leave(ok);
}

int internalSoftLogout(TlvBuffer* pBuf, int keepKeys) noexcept {
  vx::Trace t(kComponent, "internalSoftLogout");
  t.num("keepKeys", uint64_t(keepKeys)).enter();
  int result = 1;
  if (pBuf != nullptr && pBuf->bBufReady != 0 && valid(child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_DECRYPTED))) {
    if (pBuf->bPrivDirty != 0 && pBuf->user == 1) {
      pBuf->bPrivDirty = 0;
      SectionCopy copy;
      unsigned char iv[kIvLen];
      unsigned char* mk = nullptr;
      uint32_t mkLen = 0;
      unsigned char* enc = nullptr;
      uint32_t encLen = 0;
      unsigned char k2[ST_PBE_KEY_LEN];
      unsigned char mac[SIGN_LEN_SHA1];
      bool ok = random(iv, int(kIvLen)) && copy.take(section(pBuf, E_TLV_TYPE_USER));
      if (ok) ok = getSecret(pBuf, &mk, &mkLen) != 0;
      if (ok && mkLen != ST_PBE_KEY_LEN) {
        check("ST_PBE_KEY_LEN==dataLen");
        ok = false;
      }
      if (ok) {
        TlvNode d = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_DECRYPTED);
        const unsigned char* p = TLVData(d);
        ok = valid(d) && (p != nullptr || d.length == 0) &&
             aesCbc(VX_ENCRYPT, mk, iv, p != nullptr ? p : iv, d.length, &enc, &encLen);
      }
      if (ok) ok = getKey(pBuf->hMemUK2, k2) && hmacSha1(k2, ST_PBE_KEY_LEN, enc, encLen, mac);
      if (ok)
        ok = writeLeaf(pBuf, E_TLV_TYPE_USER, E_TLV_TYPE_IV, iv, kIvLen) &&
             writeLeaf(pBuf, E_TLV_TYPE_USER, E_TLV_TYPE_HMAC, mac, SIGN_LEN_SHA1) &&
             writeLeaf(pBuf, E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED, enc, encLen);
      if (!ok) {
        // The USER section goes back as it was, in its place, so the file
        // stays consistent under the old keys.
        check("0");
        (void)copy.restore(pBuf, E_TLV_TYPE_USER);
        result = 0;
      }
      freeWiped(mk, mkLen);
      if (enc != nullptr) freeWiped(enc, encLen);
      wipe(k2, sizeof k2);
    } else if (pBuf->bPrivDirty != 0) {
      check("0");
      pBuf->bPrivDirty = 0;
      result = 0;
    }
    TlvNode d = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_DECRYPTED);
    if (valid(d) && TLVRemove(d) == 0) check("!rv");
  }
  if (!keepKeys) (void)tlvBufferAuthFree(pBuf);
  return t.leave(result);
}

int BuildPrivateData(TlvBuffer* pBuf, int bUser, const unsigned char* newPin, uint32_t newLen) noexcept {
  vx::Trace t(kComponent, "BuildPrivateData");
  t.enter();
  if (pBuf == nullptr || !bUser) return t.leave(0);
  if (pBuf->user == 1) pBuf->bPrivDirty = 0;
  TlvNode user = section(pBuf, E_TLV_TYPE_USER);
  if (!valid(user) || !valid(child(user, E_TLV_TYPE_DECRYPTED))) return t.leave(0);
  if (user.bLeaf != 0 || user.length <= 52) check("!tlv.bLeaf&&(int)tlv.length>52");
  // A computer-bound section gets a new key set instead of PIN-derived keys.
  const bool pcBound = vxv2IsLock2PCDone(pBuf) != 0;
  uint16_t it1 = 0, it2 = 0, cur = 0, max = 10;
  if (!pcBound && !GetPBEIterators(pBuf, 1, &it1, &it2)) return t.leave(0);
  unsigned char salt1[16], salt2[16], iv[kIvLen];
  GetRetryCounters(pBuf, 1, &cur, &max);
  if (!random(salt1, 16) || !random(salt2, 16) || !random(iv, int(kIvLen))) return t.leave(0);
  unsigned char* mk = nullptr;
  uint32_t mkLen = 0;
  if (!getSecret(pBuf, &mk, &mkLen)) return t.leave(0);
  unsigned char k1[ST_PBE_KEY_LEN], k2[ST_PBE_KEY_LEN], dk[ST_PBE_KEY_LEN], mac[SIGN_LEN_SHA1];
  unsigned char* enc = nullptr;
  uint32_t encLen = 0;
  SectionCopy copy;
  StBlob keySet{0, nullptr};
  bool ok = mkLen == ST_PBE_KEY_LEN;
  if (ok && pcBound) {
    uint32_t k1Len = ST_PBE_KEY_LEN;
    ok = vxv2KeySetLock2PC(1, newPin, newLen, mk, ST_PBE_KEY_LEN, k2, &keySet) == CKR_OK &&
         vxv2GetUserEntropyData(newPin, newLen, k1, &k1Len) == CKR_OK && k1Len == ST_PBE_KEY_LEN;
    if (!ok) check("dataLen == ST_PBE_KEY_LEN");
  } else if (ok) {
    ok = vxvGetPbePkcs12Key(pBuf, vxCryptoAlgSHA1, newPin, newLen, salt1, 16, it1, 1, k1, 16) == 0 &&
         vxvGetPbePkcs12Key(pBuf, vxCryptoAlgSHA1, newPin, newLen, salt2, 16, it2, 3, k2, 16) == 0;
    t.secret("pbeK1", k1, ok ? 16 : 0).secret("pbeK2", k2, ok ? 16 : 0);
  }
  bool copied = ok && copy.take(section(pBuf, E_TLV_TYPE_USER));
  ok = copied && (pcBound || aesEcb(VX_ENCRYPT, k1, mk, ST_PBE_KEY_LEN, dk));
  if (ok) {
    TlvNode d = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_DECRYPTED);
    const unsigned char* p = TLVData(d);
    ok = valid(d) && (p != nullptr || d.length == 0) &&
         aesCbc(VX_ENCRYPT, mk, iv, p != nullptr ? p : iv, d.length, &enc, &encLen);
  }
  if (ok) ok = hmacSha1(k2, ST_PBE_KEY_LEN, enc, encLen, mac) != 0;
  if (ok && !pcBound) {
    TlvNode pbe = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_PBE);
    TlvNode n = child(pbe, E_TLV_TYPE_SALT1);
    ok = valid(n) && TLVModify(&n, -16, salt1);
    pbe = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_PBE);
    n = child(pbe, E_TLV_TYPE_SALT2);
    ok = ok && valid(n) && TLVModify(&n, -16, salt2);
    pbe = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_PBE);
    n = child(pbe, E_TLV_TYPE_ITER1);
    ok = ok && valid(n) && writeNum(&n, it1, 2);
    pbe = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_PBE);
    n = child(pbe, E_TLV_TYPE_ITER2);
    ok = ok && valid(n) && writeNum(&n, it2, 2);
  }
  if (ok) {
    ok = writeLeaf(pBuf, E_TLV_TYPE_USER, E_TLV_TYPE_IV, iv, kIvLen) &&
         writeNumLeaf(pBuf, E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_MAX, max, 2) &&
         writeNumLeaf(pBuf, E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_CURRENT, max, 2) &&
         (pcBound ? writeLeaf(pBuf, E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY, keySet.bytes, keySet.length)
                  : writeLeaf(pBuf, E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY, dk, ST_PBE_KEY_LEN)) &&
         writeLeaf(pBuf, E_TLV_TYPE_USER, E_TLV_TYPE_HMAC, mac, SIGN_LEN_SHA1) &&
         writeLeaf(pBuf, E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED, enc, encLen);
  }
  if (ok) ok = tlvBufferAuthAllocate(pBuf, 1, k1, ST_PBE_KEY_LEN, k2, ST_PBE_KEY_LEN) != 0;
  if (ok) {
    pBuf->bDirty = 1;
  } else if (copied) {
    check("0");
    (void)copy.restore(pBuf, E_TLV_TYPE_USER);
  }
  freeWiped(mk, mkLen);
  if (enc != nullptr) freeWiped(enc, encLen);
  stBlobFree(&keySet);
  wipe(k1, sizeof k1);
  wipe(k2, sizeof k2);
  wipe(dk, sizeof dk);
  return t.leave(ok ? 1 : 0);
}

CK_RV addPinHistory(TlvBuffer* pBuf, const unsigned char* newPin, uint32_t newLen, const unsigned char* oldPin,
                    uint32_t oldLen, uint32_t historySize) noexcept {
  if (historySize == 0) return CKR_FUNCTION_NOT_SUPPORTED;
  unsigned char dOld[kMd5Len], dNew[kMd5Len];
  if (!md5(oldPin, oldLen, dOld) || !md5(newPin, newLen, dNew)) return CKR_GENERAL_ERROR;
  if (std::memcmp(dOld, dNew, kMd5Len) == 0) return CKR_PIN_INVALID;
  if (!getUserData(pBuf)) return CKR_GENERAL_ERROR;
  TlvNode decr = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_DECRYPTED);
  if (!valid(decr)) return CKR_GENERAL_ERROR;
  TlvNode hist = child(decr, E_TLV_TYPE_PIN_HISTORY);
  if (!valid(hist)) {
    if (TLVInsertChild(&decr, 0, E_TLV_TYPE_PIN_HISTORY, -long(kMd5Len), dOld) == 0) return CKR_GENERAL_ERROR;
    pBuf->bPrivDirty = 1;
    return CKR_OK;
  }
  if (hist.length % kMd5Len != 0) {
    check("(((DWORD32)tlvHistory.length)% outLen) == 0");
    return CKR_GENERAL_ERROR;
  }
  const uint32_t n = hist.length / kMd5Len;
  const unsigned char* h = TLVData(hist);
  if (h == nullptr && n > 0) return CKR_GENERAL_ERROR;
  for (uint32_t i = 0; i < n; ++i)
    if (std::memcmp(h + i * kMd5Len, dNew, kMd5Len) == 0) return CKR_PIN_INVALID;
  const uint32_t keep = n >= historySize ? n : n + 1;  // entries after the change
  const uint32_t len = keep * kMd5Len;
  auto* block = static_cast<unsigned char*>(vxAllocateMemory(long(len)));
  if (block == nullptr) return CKR_HOST_MEMORY;
  std::memset(block, 0, len);
  std::memcpy(block, dOld, kMd5Len);
  if (keep > 1) std::memcpy(block + kMd5Len, h, (keep - 1) * kMd5Len);
  CK_RV rv = TLVModify(&hist, -long(len), block) ? CKR_OK : CKR_GENERAL_ERROR;
  if (rv == CKR_OK) pBuf->bPrivDirty = 1;
  freeWiped(block, len);
  return rv;
}

// ---- Engine operations -------------------------------------------------------------------

namespace {

// Writes the user's RETRY_CURRENT and makes it durable at once: 0, or the
// write-back's error (the image is then as the file has it).
CK_RV storeUserTries(TokenContext* ctx, uint16_t value) noexcept {
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf == nullptr || pBuf->bBufReady == 0) return CKR_DEVICE_ERROR;
  TlvNode n = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_RETRY_CURRENT);
  if (!valid(n) || !writeNum(&n, value, 2)) return CKR_DEVICE_ERROR;
  pBuf->bDirty = 1;
  return vxSoftFlush(ctx);
}

}  // namespace

CK_RV vxSoftLoginUser(TokenContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  vx::Trace t(kComponent, "vxSoftLoginUser");
  t.enter();
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf == nullptr || pBuf->bBufReady == 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (pinLen > 0xFFFF) return t.leave(CK_RV(CKR_PIN_INCORRECT));
  uint16_t cur = 0, max = 10;
  GetRetryCounters(pBuf, 1, &cur, &max);
  if (cur > max) check("retry_current<=retry_max");
  if (cur == 0) return t.leave(CK_RV(CKR_PIN_LOCKED));
  // The try is spent on the file before the PIN is looked at: a try whose
  // decrement cannot be written is refused unchecked, so no PIN is ever
  // tried without being counted (a crash or a full disk included).
  (void)internalSoftLogout(pBuf, 0);
  const uint16_t spent = uint16_t(cur - 1);
  CK_RV rv = storeUserTries(ctx, spent);
  if (rv != CKR_OK) {
    t.rv("rv", rv).out("the try could not be counted: the PIN is not checked");
    return t.leave(rv == CKR_DEVICE_MEMORY ? rv : CK_RV(CKR_DEVICE_ERROR));
  }
  pBuf = buf(ctx);
  int bindingFailed = 0;
  if (checkSoftLogin(ctx, 1, pin, uint32_t(pinLen), &bindingFailed)) {
    // A right PIN gives every try back; the login holds once that is written
    // (with a binding made at this login).
    rv = spent != max ? storeUserTries(ctx, max) : vxSoftFlush(ctx);
    if (rv != CKR_OK) {
      t.rv("rv", rv).out("the tries could not be given back: no login");
      if (TlvBuffer* b = buf(ctx)) (void)internalSoftLogout(b, 0);
      return t.leave(rv == CKR_DEVICE_MEMORY ? rv : CK_RV(CKR_DEVICE_ERROR));
    }
    return t.leave(CK_RV(CKR_OK));
  }
  if (bindingFailed) {
    // The PIN was right; the try is given back (a failure to write that
    // leaves it spent, never more).
    (void)storeUserTries(ctx, cur);
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  return t.leave(CK_RV(spent == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT));
}

CK_RV vxSoftLogout(TokenContext* ctx) noexcept {
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf != nullptr) (void)internalSoftLogout(pBuf, 0);
  return CKR_OK;
}

CK_RV vxSoftSetUserPin(TokenContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin,
                       CK_ULONG newLen, CK_ULONG historySize) noexcept {
  vx::Trace t(kComponent, "vxSoftSetUserPin");
  t.num("historySize", historySize).enter();
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf == nullptr || pBuf->bBufReady == 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (oldLen > 0xFFFF || newLen > 0xFFFF || historySize > 0xFFFF) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  const bool wasAuth = pBuf->user == 1;
  int bindingFailed = 0;
  if (!checkSoftLogin(ctx, 1, oldPin, uint32_t(oldLen), &bindingFailed))
    return t.leave(CK_RV(bindingFailed ? CKR_DEVICE_ERROR : CKR_PIN_INCORRECT));
  if (!getUserData(pBuf)) return t.leave(CK_RV(CKR_GENERAL_ERROR));
  CK_RV rv = addPinHistory(pBuf, newPin, uint32_t(newLen), oldPin, uint32_t(oldLen), uint32_t(historySize));
  if (rv != CKR_OK && rv != CKR_FUNCTION_NOT_SUPPORTED) {
    (void)internalSoftLogout(pBuf, wasAuth);
    return t.leave(rv);
  }
  // The new PIN of a drive-bound file is bound the same way: its flash key.
  unsigned char* flashKey = nullptr;
  uint32_t flashLen = 0;
  if (vxv2IsLock2FlashDone(pBuf)) {
    rv = vxv2AllocateFlashKey(ctx, newPin, uint32_t(newLen), &flashKey, &flashLen, 0);
    if (rv != CKR_OK || flashKey == nullptr || flashLen <= newLen) {
      check("pFlashKey!=NULL && newLen<flashKeySize");
      if (flashKey != nullptr) freeWiped(flashKey, flashLen);
      (void)internalSoftLogout(pBuf, wasAuth);
      return t.leave(rv != CKR_OK ? rv : CK_RV(CKR_GENERAL_ERROR));
    }
  }
  const int built = flashKey != nullptr ? BuildPrivateData(pBuf, 1, flashKey, flashLen)
                                        : BuildPrivateData(pBuf, 1, newPin, uint32_t(newLen));
  if (flashKey != nullptr) freeWiped(flashKey, flashLen);
  if (!built) {
    (void)internalSoftLogout(pBuf, wasAuth);
    return t.leave(CK_RV(CKR_GENERAL_ERROR));
  }
  pBuf->bPrivDirty = 1;
  (void)internalSoftLogout(pBuf, wasAuth);
  TlvNode flag = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_PIN_BE_CHANGED);
  const unsigned char* f = valid(flag) ? TLVData(flag) : nullptr;
  if (!valid(flag)) {
    t.out("error - cannot read E_TLV_TYPE_PIN_BE_CHANGED flag");
  } else if (flag.length > 0 && f != nullptr && f[0] != 0) {
    static const unsigned char zero[4] = {0, 0, 0, 0};
    if (TLVModify(&flag, -4, zero) == 0) {
      t.out("error - cannot E_TLV_TYPE_PIN_BE_CHANGED flag");
      return t.leave(CK_RV(CKR_DEVICE_ERROR));
    }
  }
  TlvNode date = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_DATE_PIN_CHANGED);
  if (!valid(date)) {
    t.out("error - cannot read E_TLV_TYPE_DATE_PIN_CHANGED flag");
  } else if (!writeNum(&date, today(), 4)) {
    t.out("error - cannot Modify E_TLV_TYPE_DATE_PIN_CHANGED flag");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  } else {
    t.out("E_TLV_TYPE_DATE_PIN_CHANGED modified");
  }
  pBuf->bDirty = 1;
  return t.leave(CK_RV(CKR_OK));
}

CK_RV vxSoftCheckPinHistory(TokenContext* ctx, const unsigned char* pin, CK_ULONG pinLen,
                            CK_ULONG maxHistory) noexcept {
  if (maxHistory == 0) return CKR_OK;
  TlvBuffer* pBuf = buf(ctx);
  unsigned char d[kMd5Len];
  if (pBuf == nullptr || pinLen > 0xFFFF || !md5(pin, uint32_t(pinLen), d)) return CKR_OK;
  if (!getUserData(pBuf)) return CKR_OK;
  TlvNode hist = child(child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_DECRYPTED), E_TLV_TYPE_PIN_HISTORY);
  if (!valid(hist)) return CKR_OK;
  if (hist.length % kMd5Len != 0) {
    check("(((DWORD32)tlvHistory.length)% outLen) == 0");
    return CKR_OK;
  }
  const unsigned char* h = TLVData(hist);
  for (uint32_t i = 0; h != nullptr && i < hist.length / kMd5Len; ++i)
    if (std::memcmp(h + i * kMd5Len, d, kMd5Len) == 0) return CKR_PIN_INVALID;
  return CKR_OK;
}
