// SO unblocking by challenge and response (see unblock.h).
#include "SOFTTOKEN/unblock.h"

#include <ctime>
#include <cstring>

#include "SOFTTOKEN/bind.h"
#include "SOFTTOKEN/stinternal.h"
#include "SOFTTOKEN/vxvCreate.h"
#include "legacy/legacyPinToKey.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxtool.h"

using namespace st;

namespace {

constexpr const char* kLock = "SoftTokenLock";
constexpr uint32_t kKeyLen = 16;
// Internal marker for a wrong response. vxExtractFromUnblockMK returns it only when the check
// block does not decrypt to zeros, and vxSoftUnlockComplete turns it into CKR_PIN_INCORRECT.
constexpr CK_RV kResponseWrong = VX_E_BAD_DATA;  // the response does not fit

bool aesEcb(int direction, const unsigned char key[16], const unsigned char* in, uint32_t len,
            unsigned char* out) noexcept {
  CryptoContext c;
  // Zeroed first because vxCryptoFree below also runs when the init call fails.
  std::memset(&c, 0, sizeof c);
  bool ok =
      vxCryptoEcbInit(&c, vxCryptoAlgAES, direction, key, 16) == 0 && vxCryptoEcb(&c, in, int(len), out) == 0;
  (void)vxCryptoFree(&c);
  return ok;
}

// Looks the node up from the root on each call and keeps nothing, so it can be called again after
// an edit has moved the image. The result is an invalid node when the section or the child is
// missing.
TlvNode unblockNode(TlvBuffer* pBuf) noexcept {
  return child(section(pBuf, E_TLV_TYPE_ADMIN), E_TLV_TYPE_SO_UNBLOCK_KEYS);
}

// A copy of the used image, put back when a change of several steps fails.
class Snapshot {
 public:
  // The used length is fixed here, before any edit. When the buffer is empty or memory runs out no
  // copy exists, so callers test taken() before they change anything.
  explicit Snapshot(TlvBuffer* pBuf) noexcept : pBuf_(pBuf), used_(tlvUsedSize(pBuf)) {
    if (pBuf == nullptr || pBuf->pFileBuffer == nullptr || used_ == 0) return;
    copy_ = static_cast<unsigned char*>(vxAllocateMemory(long(used_)));
    if (copy_ != nullptr) std::memcpy(copy_, pBuf->pFileBuffer, used_);
    dirty_ = pBuf->bDirty;
  }
  ~Snapshot() {
    if (copy_ != nullptr) freeWiped(copy_, used_);
  }
  bool taken() const noexcept { return copy_ != nullptr; }
  // Undoes edits in the current image block, which may have grown since the copy was made. The
  // record passed to the constructor must still exist.
  void restore() noexcept {
    if (copy_ == nullptr || pBuf_->pFileBuffer == nullptr || used_ > pBuf_->bufSize) return;
    std::memcpy(pBuf_->pFileBuffer, copy_, used_);
    // Everything behind the old content is cleared and counted as spare again. With 300 used bytes
    // copied and a capacity that has grown to 512, bytes 300 to 511 become zero and bufPadSize
    // becomes 212.
    std::memset(pBuf_->pFileBuffer + used_, 0, pBuf_->bufSize - used_);
    pBuf_->bufPadSize = pBuf_->bufSize - used_;
    pBuf_->bDirty = dirty_;
    // Besides checking the structure, tlvCheckImage drops the cursor positions and child indexes
    // kept for the buffer, which would otherwise describe the image from before the copy was put
    // back.
    if (tlvCheckImage(pBuf_) == 0) check("image restored");
  }

 private:
  TlvBuffer* pBuf_;
  uint32_t used_;
  unsigned char* copy_ = nullptr;
  uint32_t dirty_ = 0;
};

}  // namespace

// ---- Primitives ---------------------------------------------------------------------

CK_RV vxGetKeyFromData(const unsigned char* data, uint32_t len, unsigned char key[16]) noexcept {
  vx::Trace t(kComponent, "vxGetKeyFromData");
  t.enter();
  unsigned char d[SIGN_LEN_SHA1];
  if (key == nullptr || (data == nullptr && len > 0) || !stWrappedDigest(data, len, d))
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  std::memcpy(key, d, kKeyLen);
  wipe(d, sizeof d);
  t.secret("pKey", key, kKeyLen).out("build key");
  return t.leave(CK_RV(CKR_OK));
}

// Must derive the key exactly as vxCreateUnblockingInfo does when it builds an item, or no
// response would open its block.
CK_RV vxGetUnblockKey(const unsigned char response[8], unsigned char key[16]) noexcept {
  return vxGetKeyFromData(response, 8, key);
}

// The response is the random challenge encrypted as a single 8-byte DES block under the 24-byte SO
// key, so whoever can derive that key from the SO PIN can work out the response from the challenge
// alone.
CK_RV vxCreateChallengeResponcePair(const unsigned char soKey[24], unsigned char challenge[8],
                                    unsigned char response[8]) noexcept {
  CK_RV rv = vxCryptoRandomGenerate(nullptr, challenge, 8);
  if (rv != 0) return rv;
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  rv = vxCryptoEcbInit(&c, vxCryptoAlgDES3, VX_ENCRYPT, soKey, 24);
  if (rv == 0) rv = vxCryptoEcb(&c, challenge, 8, response);
  (void)vxCryptoFree(&c);
  return rv;
}

// Builds the 32 bytes that follow the challenge in an item: mk encrypted under k, then a block of
// zeros encrypted under k. The second half lets vxExtractFromUnblockMK recognise the right key
// without knowing mk.
CK_RV vxCreateUnblockBlock(const unsigned char mk[16], const unsigned char k[16],
                           unsigned char out[32]) noexcept {
  static const unsigned char zero[16] = {0};
  // Built in a local buffer so that out is written only when both encryptions have succeeded.
  unsigned char tmp[32];
  bool ok = aesEcb(VX_ENCRYPT, k, mk, 16, tmp) && aesEcb(VX_ENCRYPT, k, zero, 16, tmp + 16);
  if (ok) std::memcpy(out, tmp, 32);
  wipe(tmp, sizeof tmp);
  return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Decrypts the zero block first and touches the encrypted master key only if that block comes out
// as zeros. mk is written on success only; a failing cipher call gives CKR_FUNCTION_FAILED, which
// callers can tell from a wrong response.
CK_RV vxExtractFromUnblockMK(const stUnblockingItem* item, const unsigned char k[16],
                             unsigned char mk[16]) noexcept {
  vx::Trace t(kComponent, "vxExtractFromUnblockBlockMK");
  t.ptr("pUnblockItem", item);
  if (item != nullptr) t.buf("pUnblockItem->challenge", item->challenge, 8);
  t.enter();
  if (item == nullptr || k == nullptr || mk == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  unsigned char z[16], m[16];
  static const unsigned char zero[16] = {0};
  if (!aesEcb(VX_DECRYPT, k, item->encZero, 16, z)) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  CK_RV rv = kResponseWrong;
  if (sameBytes(z, zero, 16)) {
    rv = aesEcb(VX_DECRYPT, k, item->encMK, 16, m) ? CKR_OK : CKR_FUNCTION_FAILED;
    if (rv == CKR_OK) std::memcpy(mk, m, 16);
  }
  wipe(z, sizeof z);
  wipe(m, sizeof m);
  return t.leave(rv);
}

// Makes a plain list of count one-time items that all carry the same mk, each under a key of its
// own. Returns 1 or 0, not a CK_RV. On success the caller owns *out and should release it with
// freeWiped, since it was allocated here.
int vxCreateUnblockingInfo(uint32_t count, const unsigned char* soPin, uint32_t soPinLen,
                           const unsigned char mk[16], unsigned char** out, uint32_t* outLen) noexcept {
  vx::Trace t(kComponent, "vxCreateUnblockingInfo");
  t.num("challengesCounter", count).secret("pAdminPin", soPin, soPinLen).enter();
  if (out == nullptr || outLen == nullptr || mk == nullptr) return t.leave(0);
  *out = nullptr;
  *outLen = 0;
  // The division keeps count * ST_UNBLOCK_ITEM_LEN within 32 bits; a larger count would wrap and
  // give a block too small for the loop.
  if (count == 0 || soPinLen == 0 || soPin == nullptr || count > 0xFFFFFFFFu / ST_UNBLOCK_ITEM_LEN)
    return t.leave(0);
  const uint32_t size = count * ST_UNBLOCK_ITEM_LEN;
  unsigned char soKey[24];
  (void)legacyPinToKeyNormal(soPin, int(soPinLen), soKey);
  auto* list = static_cast<unsigned char*>(vxAllocateMemory(long(size)));
  bool ok = list != nullptr;
  if (ok) std::memset(list, 0, size);
  unsigned char k[kKeyLen];
  for (uint32_t i = 0; ok && i < count; ++i) {
    unsigned char* item = list + i * ST_UNBLOCK_ITEM_LEN;
    // The order matters: the response is first written at item + 8, the key k is derived from it
    // there, and the encrypted block then overwrites it. A finished item therefore holds the
    // challenge and 32 encrypted bytes, but not the response.
    ok = vxCreateChallengeResponcePair(soKey, item, item + 8) == 0 &&
         vxGetKeyFromData(item + 8, 8, k) == CKR_OK && vxCreateUnblockBlock(mk, k, item + 8) == CKR_OK;
  }
  wipe(soKey, sizeof soKey);
  wipe(k, sizeof k);
  if (!ok) {
    if (list != nullptr) freeWiped(list, size);
    return t.leave(0);
  }
  *out = list;
  *outLen = size;
  return t.leave(1);
}

// ---- Storage ------------------------------------------------------------------------

CK_RV vxv2EncFlashUnblockSection(TokenContext* ctx, int bEncrypt, const unsigned char* data, uint32_t len,
                                 unsigned char** out, uint32_t* outLen) noexcept {
  vx::Trace t(kLock, "vxv2EncFlashUnblockSection");
  t.num("bEnc", uint64_t(bEncrypt)).enter();
  if (out == nullptr || outLen == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  *out = nullptr;
  *outLen = 0;
  unsigned char* fk = nullptr;
  uint32_t fkLen = 0;
  CK_RV rv = vxv2AllocateFlashKey(ctx, nullptr, 0, &fk, &fkLen, bEncrypt);
  if (rv != CKR_OK) return t.leave(rv);
  if (fk == nullptr || fkLen == 0) {
    check("pFlashKey!=NULL && flashKeySize");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  unsigned char key[kKeyLen];
  rv = vxGetKeyFromData(fk, fkLen, key);
  // The raw flash key is needed only to derive the AES key, so it is wiped and freed before the
  // result of the derivation is looked at.
  freeWiped(fk, fkLen);
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  static const unsigned char zeroIv[16] = {0};
  int n = 0;
  if (rv == CKR_OK)
    rv = vxCryptoCbcInit(&c, vxCryptoAlgAES, bEncrypt ? VX_ENCRYPT : VX_DECRYPT, key, 16, zeroIv, 16);
  // With a null output this call only reports the size needed; the same call below does the work.
  // PKCS#7 always adds padding when encrypting, so 40 bytes of input become 48.
  if (rv == CKR_OK) rv = vxCryptoCbcFinal(&c, data, int(len), VX_PAD_PKCS7, nullptr, &n);
  unsigned char* block = nullptr;
  if (rv == CKR_OK) {
    block = static_cast<unsigned char*>(vxAllocateMemory(long(n) + 16));
    if (block == nullptr) rv = CKR_HOST_MEMORY;
  }
  if (rv == CKR_OK) {
    std::memset(block, 0, size_t(n) + 16);
    // Updates n to the real output length. When decrypting, this is the length without the
    // padding.
    rv = vxCryptoCbcFinal(&c, data, int(len), VX_PAD_PKCS7, block, &n);
  }
  (void)vxCryptoFree(&c);
  wipe(key, sizeof key);
  if (rv != CKR_OK) {
    if (block != nullptr) freeWiped(block, size_t(n) + 16);
    return t.leave(rv);
  }
  *out = block;
  *outLen = uint32_t(n);
  return t.leave(CK_RV(CKR_OK));
}

// Reads the stored list, decrypting it if the token is locked to a drive or computer, and returns
// the first item and the number of items. The list handed out is plain; lockType tells the caller
// how vxUpdateUnblockingItems must encrypt it again. Nothing in the image changes, so the same
// item comes back until it is removed.
CK_RV vxInternalGetUnblockingItem(TokenContext* ctx, stUnblockingItem* item, uint32_t* count,
                                  uint32_t* lockType, unsigned char** list, uint32_t* listLen,
                                  int* listOwned) noexcept {
  vx::Trace t(kComponent, "vxInternalGetUnblockingItem");
  t.enter();
  // All outputs get their empty values before the first check, so a caller sees defined values on
  // every error return.
  if (lockType) *lockType = ST_UNBLOCK_PLAIN;
  if (item) std::memset(item, 0, sizeof *item);
  if (count) *count = 0;
  if (list) *list = nullptr;
  if (listLen) *listLen = 0;
  if (listOwned) *listOwned = 0;
  if (item == nullptr && count == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  TlvBuffer* pBuf = buf(ctx);
  TlvNode n = unblockNode(pBuf);
  if (!valid(root(pBuf)) || !valid(n)) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  // An empty list is stored with length 0 and so reads back as a constructed node; only a
  // non-empty constructed node is out of order here.
  if (!n.bLeaf && n.length != 0) check("tlv.bLeaf || !tlv.bLeaf && tlv.length == 0");
  const unsigned char* value = TLVData(n);
  if (n.length > 0 && value == nullptr) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  // Without a lock the list is used in place, inside the image. Such a pointer must not be freed
  // and is valid only until the next edit.
  unsigned char* data = const_cast<unsigned char*>(value);
  uint32_t len = n.length;
  bool owned = false;
  uint32_t kind = ST_UNBLOCK_PLAIN;
  if (len > 0) {
    if (vxv2IsLock2FlashDone(pBuf)) {
      kind = ST_UNBLOCK_DRIVE;
      unsigned char* out = nullptr;
      uint32_t outLen = 0;
      CK_RV rv = vxv2EncFlashUnblockSection(ctx, 0, value, len, &out, &outLen);
      // A list that does not decrypt (another drive) is reported like one
      // of another computer; a drive that cannot be read keeps its result.
      if (rv == VX_E_BAD_DATA) rv = CKR_DEVICE_ERROR;
      if (rv != CKR_OK) return t.leave(rv);
      // Only reported here. A short result is not a multiple of the item length, or is empty, so
      // the length test further down refuses it and frees the copy.
      if (outLen < ST_UNBLOCK_ITEM_LEN)
        check("len != 0 && pUnblockData != NULL && len >= sizeof(stUnblockingItem)");
      data = out;
      len = outLen;
      owned = true;
    } else if (vxv2IsLock2PCDone(pBuf)) {
      kind = ST_UNBLOCK_COMPUTER;
      StBlob out{0, nullptr};
      CK_RV rv = vxv2UnblockLock2PC(0, value, len, &out);
      if (rv != CKR_OK) return t.leave(rv);
      if (out.length < ST_UNBLOCK_ITEM_LEN)
        check("dataOut.cbData >= sizeof(stUnblockingItem) && dataOut.pbData != NULL");
      data = out.bytes;
      len = out.length;
      owned = true;
    } else if (len % ST_UNBLOCK_ITEM_LEN != 0) {
      check("( tlv.length % sizeof(stUnblockingItem) ) == 0");
    }
  }
  if (lockType) *lockType = kind;
  // An empty list means that all items are used up, and it gives the same CKR_PIN_LOCKED as a list
  // whose length is not a whole number of items.
  if (len == 0 || len % ST_UNBLOCK_ITEM_LEN != 0 || data == nullptr) {
    t.num("tlv.length", len)
        .out(
            "file C/R (E_TLV_TYPE_ADMIN->E_TLV_TYPE_SO_UNBLOCK_KEYS) size failure (maximum unblocks limit "
            "reached)");
    if (owned && data != nullptr) freeWiped(data, len);
    return t.leave(CK_RV(CKR_PIN_LOCKED));
  }
  if (count) *count = len / ST_UNBLOCK_ITEM_LEN;
  if (item) std::memcpy(item, data, ST_UNBLOCK_ITEM_LEN);
  // A caller that asks for the list takes over the decrypted copy and must free it when *listOwned
  // is 1. Otherwise the copy is wiped and freed here.
  if (list != nullptr) {
    *list = data;
    if (listLen) *listLen = len;
    if (listOwned) *listOwned = owned ? 1 : 0;
  } else if (owned) {
    freeWiped(data, len);
  }
  t.leaving().num("*pItemCount", len / ST_UNBLOCK_ITEM_LEN);
  return t.leave(CK_RV(CKR_OK));
}

// Passes no list pointer, so a decrypted copy is released inside the call and only the first item
// and the count come out.
CK_RV vxGetUnblockingItem(TokenContext* ctx, stUnblockingItem* item, uint32_t* count) noexcept {
  return vxInternalGetUnblockingItem(ctx, item, count, nullptr, nullptr, nullptr, nullptr);
}

// Replaces the stored list by a plain one, encrypted as lockType says. Once encryption has been
// tried, the caller's list is wiped but not freed. The old node is removed before the new one goes
// in, so a failure in between leaves the image without the node: callers hold a Snapshot and
// restore it on error.
CK_RV vxUpdateUnblockingItems(TlvBuffer* pBuf, uint32_t lockType, unsigned char* list,
                              uint32_t size) noexcept {
  vx::Trace t(kComponent, "vxUpdateUnblockingItems");
  t.ptr("pBuf", pBuf).num("lockType", lockType).ptr("pUnblockItem", list).num("size", size).enter();
  if (size % ST_UNBLOCK_ITEM_LEN != 0 || (size > 0 && list == nullptr))
    return t.leave(CK_RV(CKR_GENERAL_ERROR));
  TlvNode n = unblockNode(pBuf);
  if (!valid(root(pBuf)) || !valid(n)) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (!(n.length && n.bLeaf)) check("tlv.length && tlv.bLeaf");
  const unsigned char* value = list;
  uint32_t valueLen = size;
  unsigned char* enc = nullptr;
  uint32_t encLen = 0;
  CK_RV rv = CKR_OK;
  // An empty list is stored as it is, without encryption, so that a reader sees length 0 and
  // reports the token as used up.
  if (size > 0 && lockType == ST_UNBLOCK_DRIVE) {
    rv = vxv2EncFlashUnblockSection(pBuf->token, 1, list, size, &enc, &encLen);
  } else if (size > 0 && lockType == ST_UNBLOCK_COMPUTER) {
    StBlob out{0, nullptr};
    rv = vxv2UnblockLock2PC(1, list, size, &out);
    if (rv == CKR_OK && (out.length == 0 || out.bytes == nullptr)) {
      check("dataOut.cbData != 0 && dataOut.pbData != NULL");
      stBlobFree(&out);
      rv = CKR_DEVICE_ERROR;
    }
    // Taken over even when the call failed, so that the single release at the end covers every
    // path.
    enc = out.bytes;
    encLen = out.length;
  }
  if (rv == CKR_OK && enc != nullptr) {
    value = enc;
    valueLen = encLen;
  }
  if (rv == CKR_OK) {
    // Looked up again, because the handle holds an offset read before the encryption calls.
    n = unblockNode(pBuf);
    if (TLVRemove(n) == 0) {
      check("0");
      t.out("TLVRemove failed on admin E_TLV_TYPE_SO_UNBLOCK_KEYS");
      rv = CKR_DEVICE_ERROR;
    }
  }
  if (rv == CKR_OK) {
    // Fetched only after the removal: the edit shortened the section, and an older handle would
    // still carry the former length.
    TlvNode admin = section(pBuf, E_TLV_TYPE_ADMIN);
    // An empty list is a node of length 0.
    if (!valid(admin) || TLVInsertChild(&admin, 0, E_TLV_TYPE_SO_UNBLOCK_KEYS, valueLen ? -long(valueLen) : 0,
                                        valueLen ? value : nullptr) == 0)
      rv = CKR_DEVICE_ERROR;
  }
  // The plain items are wiped on failure too, so the caller cannot use the list again after this
  // call.
  if (list != nullptr && size > 0) wipe(list, size);
  if (enc != nullptr) freeWiped(enc, encLen);
  if (rv == CKR_OK) pBuf->bDirty = 1;
  return t.leave(rv);
}

// Encrypts the list in place when the token is being locked to a drive (bFlash set) or a computer.
// The node's bytes are taken as stored, so this must run before the image is marked as locked;
// afterwards an already encrypted list would be encrypted a second time.
CK_RV vxv2EncUnblockSection(TokenContext* ctx, int bFlash) noexcept {
  vx::Trace t(kLock, "vxv2EncUnblockSection");
  t.num("bFlash", uint64_t(bFlash)).enter();
  stUnblockingItem item;
  uint32_t count = 0;
  // Serves as a test only: it refuses an empty or malformed list before anything is encrypted. The
  // item itself is wiped at once.
  CK_RV rv = vxGetUnblockingItem(ctx, &item, &count);
  wipe(&item, sizeof item);
  if (rv != CKR_OK) return t.leave(rv);
  TlvBuffer* pBuf = buf(ctx);
  TlvNode n = unblockNode(pBuf);
  const unsigned char* value = valid(n) ? TLVData(n) : nullptr;
  if (value == nullptr) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  unsigned char* enc = nullptr;
  uint32_t encLen = 0;
  if (bFlash) {
    rv = vxv2EncFlashUnblockSection(ctx, 1, value, n.length, &enc, &encLen);
  } else {
    StBlob out{0, nullptr};
    rv = vxv2UnblockLock2PC(1, value, n.length, &out);
    enc = out.bytes;
    encLen = out.length;
    if (rv == CKR_OK && (encLen == 0 || enc == nullptr)) {
      check("dataOut.cbData != 0 && dataOut.pbData != NULL");
      rv = CKR_DEVICE_ERROR;
    }
  }
  if (rv == CKR_OK) {
    n = unblockNode(pBuf);
    // The negative length asks for a leaf. The value usually grows through the encryption, and
    // TLVModify makes the room, which may move the image; value must not be used after this point.
    if (!valid(n) || TLVModify(&n, -long(encLen), enc) == 0) rv = CKR_DEVICE_ERROR;
  }
  if (rv == CKR_OK) pBuf->bDirty = 1;
  if (enc != nullptr) freeWiped(enc, encLen);
  return t.leave(rv);
}

// ---- Re-keying after an unblock -------------------------------------------------------

int vxUnblockRebuildUserKeyAndRehash(TokenContext* ctx, const unsigned char* pin, uint32_t pinLen,
                                     const unsigned char mk[16], uint32_t retryCounter, uint32_t toBeChange,
                                     int bHoldKeys) noexcept {
  vx::Trace t(kLock, "vxUnblockRebuildUserKeyAndRehash");
  t.enter();
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf == nullptr || mk == nullptr || pin == nullptr || pinLen == 0) return t.leave(0);
  uint32_t ver = 0, req = 0, status = 0;
  if (vxGetStVersion(pBuf, &ver, &req, &status) != CKR_OK) return t.leave(0);
  // Both bindings need version 2 and status 2; req then selects computer (1) or drive (2). Any
  // other combination is handled as unbound, with the keys derived from the PIN alone.
  const bool pcBound = ver == 2 && req == 1 && status == 2;
  const bool driveBound = ver == 2 && req == 2 && status == 2;
  // The HMAC below is made over the encrypted private data as it is stored, so the decrypted
  // subtree must no longer be marked for sealing, which would replace that ciphertext.
  pBuf->bPrivDirty = 0;
  unsigned char* flashKey = nullptr;
  uint32_t flashLen = 0;
  const unsigned char* pass = pin;
  uint32_t passLen = pinLen;
  bool ok = true;
  if (driveBound) {
    ok = vxv2AllocateFlashKey(ctx, pin, pinLen, &flashKey, &flashLen, 0) == CKR_OK;
    // The drive key must be longer than the PIN. For an 8-byte PIN, a result of 8 bytes or less is
    // refused, because it could not hold the PIN and drive data together.
    if (!ok || flashKey == nullptr || flashLen <= pinLen) {
      check("pFlashKey!=NULL && newLen<flashKeySize");
      ok = false;
    }
    pass = flashKey;
    passLen = flashLen;
  }
  TlvNode user = section(pBuf, E_TLV_TYPE_USER);
  if (ok && (user.bLeaf || user.length <= 52)) {
    check("!tlv.bLeaf&&(int)tlv.length>52");
    ok = false;
  }
  TlvNode enc = child(user, E_TLV_TYPE_ENCRYPTED);
  if (ok && (!valid(enc) || enc.length < kKeyLen)) {
    check("TLVIsValid(&tlvEnc) && TLV_LENGTH(&tlvEnc)>=ST_PBE_KEY_LEN");
    ok = false;
  }
  unsigned char k1[kKeyLen], k2[kKeyLen], dk[kKeyLen], salt1[16], salt2[16], mac[SIGN_LEN_SHA1];
  StBlob set{0, nullptr};
  // With a computer binding, mk goes into the key set returned in set, which also yields K2, while
  // K1 comes from a separate call. No salts are made, which is why the salt nodes are left alone
  // later.
  if (ok && pcBound) {
    uint32_t len = kKeyLen;
    ok = vxv2KeySetLock2PC(1, pin, pinLen, mk, kKeyLen, k2, &set) == CKR_OK &&
         vxv2GetUserEntropyData(pin, pinLen, k1, &len) == CKR_OK;
    if (ok && len != kKeyLen) {
      check("len == ST_PBE_KEY_LEN");
      ok = false;
    }
  } else if (ok) {
    // Fresh salts for each re-keying. The numbers 1 and 3 passed after the iteration counts keep
    // K1 and K2 apart as different outputs of the PKCS#12 derivation.
    uint16_t it1 = 0, it2 = 0;
    ok = GetPBEIterators(pBuf, 1, &it1, &it2) != 0 && vxCryptoRandomGenerate(nullptr, salt1, 16) == 0 &&
         vxCryptoRandomGenerate(nullptr, salt2, 16) == 0 &&
         vxvGetPbePkcs12Key(pBuf, vxCryptoAlgSHA1, pass, passLen, salt1, 16, it1, 1, k1, kKeyLen) == CKR_OK &&
         vxvGetPbePkcs12Key(pBuf, vxCryptoAlgSHA1, pass, passLen, salt2, 16, it2, 3, k2, kKeyLen) == CKR_OK &&
         aesEcb(VX_ENCRYPT, k1, mk, kKeyLen, dk);
    if (ok) t.secret("pbeK1", k1, kKeyLen).secret("pbeK2", k2, kKeyLen).out("vxyMzwIaaEhnf12Lrw");
  }
  if (ok) {
    enc = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_ENCRYPTED);
    const unsigned char* e = TLVData(enc);
    // Computed while nothing has been edited, since e points into the image and any edit may move
    // it. The edits below leave this node's value alone, so the HMAC stays right.
    ok = e != nullptr && hmacSha1(k2, kKeyLen, e, enc.length, mac) != 0;
  }
  // Taken after the key work and before the first edit, so a restore brings back exactly the state
  // the edits started from.
  Snapshot snap(pBuf);
  ok = ok && snap.taken();
  bool changed = false;
  // Walks down from the section for every node, because each edit can shift or move what follows.
  // A parentType of 0 means that the node lies directly in the section.
  auto leafOf = [&](uint32_t sectionType, uint32_t parentType, uint32_t type) {
    TlvNode s = section(pBuf, sectionType);
    if (parentType != 0) s = child(s, parentType);
    return child(s, type);
  };
  auto put = [&](TlvNode n, const void* d, uint32_t len) {
    // Set before the attempt, so that an edit that fails is rolled back as well.
    changed = true;
    return valid(n) && TLVModify(&n, -long(len), d) != 0;
  };
  if (ok && !pcBound) {
    ok = put(leafOf(E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT1), salt1, 16) &&
         put(leafOf(E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT2), salt2, 16);
  }
  if (ok) {
    unsigned char rc[2];
    // Two bytes, high byte first: a counter of 10 is stored as 00 0A. The same value goes into the
    // maximum and the current counter, so the new PIN starts with all its tries.
    wrBE(rc, retryCounter, 2);
    ok = put(leafOf(E_TLV_TYPE_USER, 0, E_TLV_TYPE_RETRY_MAX), rc, 2) &&
         put(leafOf(E_TLV_TYPE_USER, 0, E_TLV_TYPE_RETRY_CURRENT), rc, 2);
  }
  if (ok) {
    ok = pcBound ? put(leafOf(E_TLV_TYPE_USER, 0, E_TLV_TYPE_DATA_KEY), set.bytes, set.length)
                 : put(leafOf(E_TLV_TYPE_USER, 0, E_TLV_TYPE_DATA_KEY), dk, kKeyLen);
  }
  if (ok) ok = put(leafOf(E_TLV_TYPE_USER, 0, E_TLV_TYPE_HMAC), mac, SIGN_LEN_SHA1);
  if (ok) {
    TlvNode f = leafOf(E_TLV_TYPE_USER, 0, E_TLV_TYPE_PIN_BE_CHANGED);
    const unsigned char* fv = valid(f) ? TLVData(f) : nullptr;
    const unsigned char want = toBeChange ? 1 : 0;
    // Rewritten only when the flag changes; a missing or empty node is passed over without error.
    // Only the first byte is compared: on a little-endian machine the 4-byte value 1 is stored as
    // 01 00 00 00.
    if (fv != nullptr && f.length > 0 && fv[0] != want) {
      const uint32_t v = want;  // host order
      ok = put(f, &v, 4);
      t.num("toBeChange", toBeChange).out("E_TLV_TYPE_PIN_BE_CHANGED modified");
    }
  }
  if (ok) {
    TlvNode d = leafOf(E_TLV_TYPE_USER, 0, E_TLV_TYPE_DATE_PIN_CHANGED);
    if (valid(d)) {
      unsigned char day[4];
      // Whole days since 1970 in UTC. A time of 1728000000 seconds gives 20000, stored as 00 00 4E
      // 20.
      const uint32_t today = uint32_t(uint64_t(std::time(nullptr)) / 86400u);
      wrBE(day, today, 4);
      ok = put(d, day, 4);
      t.num("datePin", today).out("E_TLV_TYPE_DATE_PIN_CHANGED modified");
    }
  }
  // Keys kept from an earlier login belong to the old PIN and are dropped. If holding the new ones
  // fails, the image is rolled back below, but the old keys are gone.
  if (ok) {
    (void)tlvBufferAuthFree(pBuf);
    if (bHoldKeys) ok = tlvBufferAuthAllocate(pBuf, 1, k1, kKeyLen, k2, kKeyLen) != 0;
  }
  if (!ok && changed) snap.restore();
  if (ok) pBuf->bDirty = 1;
  stBlobFree(&set);
  if (flashKey != nullptr) freeWiped(flashKey, flashLen);
  wipe(k1, sizeof k1);
  wipe(k2, sizeof k2);
  wipe(dk, sizeof dk);
  wipe(mac, sizeof mac);
  if (!ok) check("0");
  return t.leave(ok ? 1 : 0);
}

// Passes bHoldKeys 0, so no login keys remain in the buffer after an unblock and the user has to
// log in with the new PIN.
CK_RV vxFinalUnblock(TokenContext* ctx, const unsigned char mk[16], const unsigned char* pin, uint32_t pinLen,
                     uint32_t retryCounter, uint32_t toBeChange) noexcept {
  vx::Trace t(kLock, "vxFinalUnblock");
  t.ptr("token->softToken.pBuf", buf(ctx)).secret("pMK", mk, 16).secret("pin", pin, pinLen);
  t.num("retryCounter", retryCounter).num("toBeChange", toBeChange).enter();
  int r = vxUnblockRebuildUserKeyAndRehash(ctx, pin, pinLen, mk, retryCounter, toBeChange, 0);
  return t.leave(r == 1 ? CK_RV(CKR_OK) : CK_RV(CKR_DEVICE_ERROR));
}

// ---- Engine operations ----------------------------------------------------------------

CK_RV vxSoftUnlockGetChallenge(TokenContext* ctx, unsigned char* challenge,
                               CK_ULONG* challengeSize) noexcept {
  vx::Trace t(kComponent, "vxSoftUnlockGetChallenge");
  t.ptr("token", ctx).num("*challengeSize", challengeSize ? *challengeSize : 0).enter();
  if (challengeSize == nullptr || *challengeSize < 8) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  *challengeSize = 8;
  uint32_t ver = 0;
  if (vxGetStVersion(buf(ctx), &ver, nullptr, nullptr) != CKR_OK) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (ver != 2) return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
  stUnblockingItem item;
  uint32_t count = 0;
  CK_RV rv = vxGetUnblockingItem(ctx, &item, &count);
  if (challenge != nullptr) {
    // When no item can be read, the buffer gets random bytes and the error is still returned, so
    // callers must go by the return value and not by the buffer.
    if (rv == CKR_OK && count != 0) {
      std::memcpy(challenge, item.challenge, 8);
    } else {
      (void)vxCryptoRandomGenerate(nullptr, challenge, 8);
    }
  }
  wipe(&item, sizeof item);
  return t.leave(rv);
}

// Works in two stages: first the item is removed and the file written, then the response is
// checked and the PIN replaced. The second stage only marks the image dirty; this function does
// not write the new PIN to the file, so its caller has to flush.
CK_RV vxSoftUnlockComplete(TokenContext* ctx, const unsigned char* response, CK_ULONG responseLen,
                           const unsigned char* pin, CK_ULONG pinLen, CK_ULONG retryCounter,
                           CK_ULONG toBeChange) noexcept {
  vx::Trace t(kComponent, "vxSoftUnlockComplete");
  t.ptr("token", ctx)
      .secret("response", response, responseLen == 8 ? 8 : 0)
      .secret("pin", pin, pinLen > 255 ? 0 : pinLen);
  t.num("retryCounter", retryCounter).num("toBeChange", toBeChange).enter();
  if (responseLen != 8 || response == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  // The retry counter is stored in two bytes and must fit them. These limits also make the
  // narrowing casts of pinLen and retryCounter further down lossless.
  if (pin == nullptr || pinLen == 0 || pinLen > 0xFFFF || retryCounter > 0xFFFF)
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  TlvBuffer* pBuf = buf(ctx);
  uint32_t ver = 0;
  if (vxGetStVersion(pBuf, &ver, nullptr, nullptr) != CKR_OK) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (ver != 2) return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
  stUnblockingItem item;
  uint32_t count = 0, lockType = 0, listLen = 0;
  unsigned char* list = nullptr;
  int owned = 0;
  CK_RV rv = vxInternalGetUnblockingItem(ctx, &item, &count, &lockType, &list, &listLen, &owned);
  if (rv != CKR_OK) return t.leave(rv);
  if (list == nullptr) {
    check("pUnblockData!=NULL");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  // The rest of the list, copied before the image changes.
  unsigned char* rest = nullptr;
  // With three items left, the last two are kept. With one left, restLen is 0 and rest stays null,
  // which stores an empty list; the next attempt then gets CKR_PIN_LOCKED.
  const uint32_t restLen = count > 1 ? (count - 1) * ST_UNBLOCK_ITEM_LEN : 0;
  bool restOk = true;
  if (restLen > 0) {
    rest = static_cast<unsigned char*>(vxAllocateMemory(long(restLen)));
    if (rest != nullptr) {
      std::memcpy(rest, list + ST_UNBLOCK_ITEM_LEN, restLen);
    } else {
      // Only noted here, so that the decrypted list is still released before the operation is
      // refused.
      restOk = false;
    }
  }
  if (owned) freeWiped(list, listLen);
  list = nullptr;
  unsigned char k[kKeyLen], mk[kKeyLen];
  // The item is used up, whether the response fits or not, and that is on
  // the file before the response is looked at: a completion whose removal
  // cannot be written is refused unchecked, so no response is ever tried
  // for free (nor the same item twice).
  t.num("itemCount", count).out("remove C/R pair");
  {
    // Limited to this block because it keeps the record pointer, and the flush that follows may
    // leave the context with another record.
    Snapshot snap(pBuf);
    if (!snap.taken()) rv = CKR_HOST_MEMORY;
    if (rv == CKR_OK)
      rv = restOk ? vxUpdateUnblockingItems(pBuf, lockType, rest, restLen) : CK_RV(CKR_HOST_MEMORY);
    if (rv != CKR_OK) {
      if (!restOk) t.out("memory failure on remove C/R pair");
      snap.restore();
    }
  }
  if (rv == CKR_OK) {
    // A failed write does not put the item back in memory: it stays removed there, and the
    // response goes unchecked.
    rv = vxSoftFlush(ctx);
    if (rv != CKR_OK) {
      t.rv("rv", rv).out("the C/R pair could not be removed on the file: the response is not checked");
      if (rv != CKR_DEVICE_MEMORY) rv = CKR_DEVICE_ERROR;
    }
    pBuf = buf(ctx);
    if (pBuf == nullptr) rv = CKR_DEVICE_ERROR;
  }
  if (rv == CKR_OK) {
    // A second copy, made after the removal. Restoring it undoes a failed PIN change but does not
    // bring back the used item.
    Snapshot snap(pBuf);
    if (!snap.taken()) rv = CKR_HOST_MEMORY;
    if (rv == CKR_OK) rv = vxGetUnblockKey(response, k);
    if (rv == CKR_OK) rv = vxExtractFromUnblockMK(&item, k, mk);
    if (rv == CKR_OK) {
      // The zero block has only shown that the response fits the item. This further check compares
      // the recovered key with the image before it is used; a failure here counts as a device
      // error, not as a wrong response.
      CK_RV c = vxCheckUnblockMK(pBuf, item.challenge, k, mk);
      if (c == CKR_OK) {
        rv = vxFinalUnblock(ctx, mk, pin, uint32_t(pinLen), uint32_t(retryCounter), uint32_t(toBeChange));
        if (rv != CKR_OK) snap.restore();
      } else {
        if (c != CKR_DEVICE_ERROR)
          t.rv("rv", c).out("Unlock failure: user's Responce doesn't match to file's C/R failure");
        rv = CKR_DEVICE_ERROR;
      }
    } else if (rv == kResponseWrong) {
      t.out("Unlock failure: user's Responce doesn't match to file's C/R failure");
      rv = CKR_PIN_INCORRECT;
    }
  }
  if (rest != nullptr) freeWiped(rest, restLen);
  wipe(&item, sizeof item);
  wipe(k, sizeof k);
  wipe(mk, sizeof mk);
  return t.leave(rv);
}
