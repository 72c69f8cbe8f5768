// Binding a token file to the computer or to a USB drive (see bind.h).
#include "SOFTTOKEN/bind.h"

#include <atomic>
#include <cstring>

#include "SOFTTOKEN/identity.h"
#include "SOFTTOKEN/stinternal.h"
#include "SOFTTOKEN/unblock.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxtool.h"

#include "vx_unblock_text_gen.h"  // VX_UNBLOCK_TEXT: the build's 11-character text

using namespace st;

namespace {

constexpr const char* kLock = "SoftTokenLock";
constexpr const char* kStLock = "StLock";
// Length of the machine key, MK, k1 and k2 alike. A key set is two of these back to back, MK first
// and k2 after it.
constexpr uint32_t kKeyLen = ST_PBE_KEY_LEN;
// Part of the drive key's layout in vxv2AllocateFlashKey. Another value would give a different key
// for files that are already bound.
constexpr uint32_t kDescLen = 18;

// Replacement for the built-in unblock text. Null stands for no replacement, and stUnblockText
// then falls back to VX_UNBLOCK_TEXT.
std::atomic<const unsigned char*> gUnblockText{nullptr};

// Runs AES-128 in ECB mode without padding, so out needs room for len bytes and len must be a
// multiple of 16. The callers here pass 16 (one key) or 32 (a key set).
bool aesEcb(int direction, const unsigned char key[16], const unsigned char* in, uint32_t len,
            unsigned char* out) noexcept {
  CryptoContext c;
  // The context is freed below even when the init call fails, so it must hold defined bytes from
  // the start.
  std::memset(&c, 0, sizeof c);
  bool ok =
      vxCryptoEcbInit(&c, vxCryptoAlgAES, direction, key, 16) == 0 && vxCryptoEcb(&c, in, int(len), out) == 0;
  (void)vxCryptoFree(&c);
  return ok;
}

// Replaces the value of a leaf that already exists in the user section. A missing leaf is not
// added but gives false, which the caller turns into an error.
bool writeUserLeaf(TlvBuffer* pBuf, uint32_t type, const void* data, uint32_t len) noexcept {
  TlvNode n = child(section(pBuf, E_TLV_TYPE_USER), type);
  return valid(n) && TLVModify(&n, -long(len), data) != 0;
}

// A copy of the whole used image and the buffer flags, put back when a
// multi-step change fails, so that a half-made change is never written back.
class ImageSnapshot {
 public:
  // Copies the used part of the image. The copy stays null for an absent or empty image as well as
  // when memory runs out, so callers must test taken() before they change anything.
  explicit ImageSnapshot(TlvBuffer* pBuf) noexcept : pBuf_(pBuf) {
    used_ = tlvUsedSize(pBuf);
    if (pBuf == nullptr || pBuf->pFileBuffer == nullptr || used_ == 0) return;
    copy_ = static_cast<unsigned char*>(vxAllocateMemory(long(used_)));
    if (copy_ != nullptr) std::memcpy(copy_, pBuf->pFileBuffer, used_);
    dirty_ = pBuf->bDirty;
    privDirty_ = pBuf->bPrivDirty;
  }
  ~ImageSnapshot() {
    // The copy holds the token's key material, so it is wiped with its full length before it is
    // freed.
    if (copy_ != nullptr) freeWiped(copy_, used_);
  }
  bool taken() const noexcept { return copy_ != nullptr; }
  // Puts back the image bytes, the pad size and the two dirty flags. Other state of the TlvBuffer,
  // such as the key handle hMemUK1, is not part of the snapshot. It writes to the buffer's current
  // pFileBuffer, so a block reallocated since the copy is fine as long as it still holds used_
  // bytes.
  bool restore() noexcept {
    if (copy_ == nullptr || pBuf_->pFileBuffer == nullptr || used_ > pBuf_->bufSize) return false;
    std::memcpy(pBuf_->pFileBuffer, copy_, used_);
    // A failed change may have made the image longer, so what lies past the old end is cleared and
    // counted as padding again. With 3000 used bytes in a buffer of 4096, 1096 bytes are zeroed
    // and bufPadSize becomes 1096.
    std::memset(pBuf_->pFileBuffer + used_, 0, pBuf_->bufSize - used_);
    pBuf_->bufPadSize = pBuf_->bufSize - used_;
    pBuf_->bDirty = dirty_;
    pBuf_->bPrivDirty = privDirty_;
    return tlvCheckImage(pBuf_) != 0;
  }

 private:
  // Not owned; the buffer must outlive the snapshot.
  TlvBuffer* pBuf_;
  unsigned char* copy_ = nullptr;
  uint32_t used_ = 0;
  uint32_t dirty_ = 0, privDirty_ = 0;
};

// AES-128-CBC, zero IV, PKCS#5 padding into a new zeroed heap block.
CK_RV protectUnblockSection(int bEncrypt, const unsigned char key[16], const unsigned char* data,
                            uint32_t len, unsigned char** out, uint32_t* outLen) noexcept {
  // bEncrypt picks the direction. On success the caller owns *out and must release it with
  // freeWiped; on failure *out stays null and *outLen 0.
  vx::Trace t(kLock, "vxv2linuxProtectUnblockSection");
  t.num("bEnc", uint64_t(bEncrypt)).enter();
  *out = nullptr;
  *outLen = 0;
  // A fixed IV means that none has to be stored beside the data: the key alone is enough to
  // decrypt the section again.
  static const unsigned char zeroIv[16] = {0};
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  int n = 0;
  CK_RV rv = vxCryptoCbcInit(&c, vxCryptoAlgAES, bEncrypt ? VX_ENCRYPT : VX_DECRYPT, key, 16, zeroIv, 16);
  // The first pass has no output buffer and only fetches the size; the second pass below fills the
  // block. Padding adds 1 to 16 bytes on encryption, so 32 bytes of data become 48.
  if (rv == 0) rv = vxCryptoCbcFinal(&c, data, int(len), VX_PAD_PKCS7, nullptr, &n);
  unsigned char* block = nullptr;
  if (rv == 0) {
    block = static_cast<unsigned char*>(vxAllocateMemory(long(n) + 16));
    if (block == nullptr) rv = CKR_HOST_MEMORY;
  }
  if (rv == 0) {
    std::memset(block, 0, size_t(n) + 16);
    rv = vxCryptoCbcFinal(&c, data, int(len), VX_PAD_PKCS7, block, &n);
  }
  (void)vxCryptoFree(&c);
  if (rv != 0) {
    if (block != nullptr) freeWiped(block, size_t(n) + 16);
    return t.leave(rv);
  }
  *out = block;
  *outLen = uint32_t(n);
  return t.leave(CK_RV(CKR_OK));
}

}  // namespace

namespace vx::seam {
// Keeps the pointer, not a copy, so the text must stay alive while it is set. It must have at
// least ST_UNBLOCK_TEXT_LEN bytes, because vxv2UnblockLock2PC reads exactly that many without
// looking for an end. Null brings the built-in text back.
void setUnblockText(const unsigned char* text) noexcept { gUnblockText.store(text); }
}  // namespace vx::seam

const unsigned char* stUnblockText() noexcept {
  const unsigned char* t = gUnblockText.load();
  if (t != nullptr) return t;
  // sizeof counts the terminating zero, hence 11 + 1 = 12. The zero is not part of the text that
  // gets hashed.
  static_assert(sizeof(VX_UNBLOCK_TEXT) == ST_UNBLOCK_TEXT_LEN + 1, "the unblock text has 11 characters");
  return reinterpret_cast<const unsigned char*>(VX_UNBLOCK_TEXT);
}

// Wipes before freeing and leaves the blob empty, so a second call on the same blob does nothing.
void stBlobFree(StBlob* blob) noexcept {
  if (blob == nullptr) return;
  if (blob->bytes != nullptr) freeWiped(blob->bytes, blob->length);
  blob->bytes = nullptr;
  blob->length = 0;
}

// ---- States ---------------------------------------------------------------------------

int vxv2IsLock2PCDone(TlvBuffer* pBuf) noexcept {
  // Version 2 files carry a request (1 computer, 2 USB drive) and a status. The status goes from 0
  // to 1 in vxv2LockActivate and from 1 to 2 in vxv2NeedLock2FlashOrPc. An unreadable version
  // counts as not bound.
  uint32_t ver = 0, req = 0, status = 0;
  if (vxGetStVersion(pBuf, &ver, &req, &status) != CKR_OK) return 0;
  return ver == 2 && req == 1 && status == 2 ? 1 : 0;
}

int vxv2IsLock2FlashDone(TlvBuffer* pBuf) noexcept {
  uint32_t ver = 0, req = 0, status = 0;
  if (vxGetStVersion(pBuf, &ver, &req, &status) != CKR_OK) return 0;
  return ver == 2 && req == 2 && status == 2 ? 1 : 0;
}

// Keeps the first code recorded: a later, more general failure does not hide the one that caused
// it.
void vxv2SetExtError(unsigned long code) noexcept {
  if (getExtError() == 0) setExtError(code);
}

// Writes the status as four big-endian bytes, so 2 is stored as 00 00 00 02. With bSign 0 the
// read-only hash is not brought up to date, so a caller that passes 0 must end its sequence with a
// signed update, as bindToDrive does.
CK_RV vxv2UpdateFlashStatus(TokenContext* ctx, uint32_t lockStatus, int bSign) noexcept {
  vx::Trace t(kLock, "vxv2BuildFlashLockingCheck");
  t.num("lockStatus", lockStatus).num("bSign", uint64_t(bSign)).enter();
  TlvBuffer* pBuf = buf(ctx);
  TlvNode n = child(section(pBuf, E_TLV_TYPE_HEADER), E_TLV_TYPE_LOCK_STATUS);
  unsigned char v[4];
  wrBE(v, lockStatus, 4);
  if (!valid(n) || TLVModify(&n, -4, v) == 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  pBuf->bDirty = 1;
  if (bSign) return t.leave(vxGetUpdateOrCheckReadOnlyHash(&ctx->slot, pBuf, 1));
  return t.leave(CK_RV(CKR_OK));
}

// Moves a version 2 file with a binding request from status 0 to 1. Nothing is bound yet; that
// needs the PIN and happens in vxv2NeedLock2FlashOrPc. A file already at status 1 or 2 gives
// CKR_CANT_LOCK.
CK_RV vxv2LockActivate(TokenContext* ctx) noexcept {
  vx::Trace t(kLock, "vxv2LockActivate");
  t.enter();
  uint32_t ver = 0, req = 0, status = 0;
  if (vxGetStVersion(buf(ctx), &ver, &req, &status) != CKR_OK) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (ver != 2 || req == 0 || status != 0) return t.leave(CK_RV(CKR_CANT_LOCK));
  ImageSnapshot snap(buf(ctx));
  if (!snap.taken()) return t.leave(CK_RV(CKR_HOST_MEMORY));
  CK_RV rv = vxv2UpdateFlashStatus(ctx, 1, 1);
  // The status may already be written when the hash step fails, so the old image is put back.
  if (rv != CKR_OK) (void)snap.restore();
  return t.leave(rv);
}

// ---- Keys -----------------------------------------------------------------------------

CK_RV vxv2GetUserEntropyData(const unsigned char* pin, uint32_t pinLen, unsigned char* out,
                             uint32_t* outLen) noexcept {
  // *outLen is the capacity on entry and the number of bytes written on return. The digest has 20
  // bytes: a capacity of 16 gets its first 16, a capacity of 64 gets all 20.
  if (out == nullptr || outLen == nullptr || *outLen < 16) {
    check("0");
    return CKR_ARGUMENTS_BAD;
  }
  if (pin == nullptr && pinLen > 0) return CKR_ARGUMENTS_BAD;
  unsigned char d[SIGN_LEN_SHA1];
  if (!stWrappedDigest(pin, pinLen, d)) return CKR_FUNCTION_FAILED;
  const uint32_t n = *outLen < SIGN_LEN_SHA1 ? *outLen : SIGN_LEN_SHA1;
  std::memcpy(out, d, n);
  *outLen = n;
  wipe(d, sizeof d);
  return CKR_OK;
}

// Digests the entropy followed by the computer's nodeID, so the same PIN gives another key on
// another computer. The result is not stored but derived again at each use; a changed nodeID
// therefore makes the bound data unreadable. *outLen works as in vxv2GetUserEntropyData.
CK_RV vxv2MachineUniqueKey(const unsigned char* entropy, uint32_t entropyLen, unsigned char* out,
                           uint32_t* outLen) noexcept {
  vx::Trace t(kStLock, "vxv2MachineUniqueKey");
  t.secret("pin", entropy, entropyLen).enter();
  if (out == nullptr || outLen == nullptr || *outLen < 16 || (entropy == nullptr && entropyLen > 0)) {
    check("0");
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  }
  MachineId id;
  uint32_t r = linuxGetMachineID(&id);
  // The identity lookup's own code is passed on unchanged, so callers can see results other than
  // the CKR values used here.
  if (r != 0) return t.leave(CK_RV(r));
  StDigestPiece pieces[2] = {{entropy, entropyLen}, {id.nodeID, sizeof id.nodeID}};
  unsigned char d[SIGN_LEN_SHA1];
  int ok = stWrappedDigest(pieces, 2, d);
  wipe(&id, sizeof id);
  if (!ok) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  const uint32_t n = *outLen < SIGN_LEN_SHA1 ? *outLen : SIGN_LEN_SHA1;
  std::memcpy(out, d, n);
  *outLen = n;
  wipe(d, sizeof d);
  return t.leave(CK_RV(CKR_OK));
}

// Handles a key set as two AES blocks with no padding or checksum. CKR_OK therefore says that the
// cipher ran, not that the key was the right one; a wrong key yields 32 other bytes.
CK_RV vxlinuxProtectData(int bEncrypt, const unsigned char in[32], const unsigned char key[16],
                         unsigned char out[32]) noexcept {
  return aesEcb(bEncrypt ? VX_ENCRYPT : VX_DECRYPT, key, in, ST_PBE_KEY_SET_LEN, out) ? CKR_OK
                                                                                      : CKR_FUNCTION_FAILED;
}

// With bCreateNew, dataIn is the 16-byte MK, and the blob receives MK and a new k2 encrypted under
// the machine key. Without it, dataIn is that 32-byte encrypted set and the blob receives it in
// clear. k2Out gets k2 both ways. The blob's old content is overwritten without being freed, so
// pass an empty one and release it with stBlobFree.
CK_RV vxv2KeySetLock2PC(int bCreateNew, const unsigned char* pin, uint32_t pinLen,
                        const unsigned char* dataIn, uint32_t lenDataIn, unsigned char k2Out[16],
                        StBlob* blobOut) noexcept {
  vx::Trace t(kStLock, "vxv2linuxKeySetLock2PC");
  t.num("bCreateNew", uint64_t(bCreateNew)).secret("pin", pin, pinLen).enter();
  if (blobOut == nullptr || k2Out == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  blobOut->bytes = static_cast<unsigned char*>(vxAllocateMemory(ST_PBE_KEY_SET_LEN));
  blobOut->length = 0;
  if (blobOut->bytes == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  std::memset(blobOut->bytes, 0, ST_PBE_KEY_SET_LEN);
  blobOut->length = ST_PBE_KEY_SET_LEN;
  unsigned char entropy[kKeyLen], mkey[kKeyLen], set[ST_PBE_KEY_SET_LEN];
  uint32_t len = kKeyLen, klen = kKeyLen;
  CK_RV rv = vxv2GetUserEntropyData(pin, pinLen, entropy, &len);
  if (rv == CKR_OK) rv = vxv2MachineUniqueKey(entropy, len, mkey, &klen);
  if (rv == CKR_OK && bCreateNew) {
    if (dataIn == nullptr || lenDataIn != kKeyLen) {
      check("pDataIn != NULL && lenDataIn == ST_PBE_KEY_LEN");
      rv = CKR_ARGUMENTS_BAD;
    } else {
      std::memcpy(set, dataIn, kKeyLen);
      // k2 is drawn anew for each binding and fills the second half of the set. bindToComputer
      // uses it as the HMAC key.
      rv = vxCryptoRandomGenerate(nullptr, set + kKeyLen, int(kKeyLen));
      if (rv == CKR_OK && vxlinuxProtectData(1, set, mkey, blobOut->bytes) != CKR_OK) {
        t.secret("pin", pin, pinLen).out("lock to PC failure: user tries illegal Pin or illegal copy");
        rv = CKR_DEVICE_ERROR;
      }
      if (rv == CKR_OK) std::memcpy(k2Out, set + kKeyLen, kKeyLen);
    }
  } else if (rv == CKR_OK) {
    if (dataIn == nullptr || lenDataIn != ST_PBE_KEY_SET_LEN) {
      check("pDataIn != NULL && lenDataIn == sizeof(keySet)");
      rv = CKR_ARGUMENTS_BAD;
    } else if (vxlinuxProtectData(0, dataIn, mkey, set) != CKR_OK) {
      t.num("pDataOut->cbData", 0).out("lock to PC failure: DPAPI is ok but decrypted data size is WRONG");
      rv = CKR_DEVICE_ERROR;
    } else {
      std::memcpy(blobOut->bytes, set, ST_PBE_KEY_SET_LEN);
      std::memcpy(k2Out, set + kKeyLen, kKeyLen);
    }
  }
  wipe(set, sizeof set);
  wipe(entropy, sizeof entropy);
  wipe(mkey, sizeof mkey);
  // After a failure the blob is empty again, so the caller has nothing left to release.
  if (rv != CKR_OK) stBlobFree(blobOut);
  return t.leave(rv);
}

// Reads the MK of a computer-bound file once the user is logged in (user is 1). *len must be at
// least 16 on entry and is 16 on success.
CK_RV vxv2GetMKLocked2PC(TlvBuffer* pBuf, unsigned char* mkOut, uint32_t* len) noexcept {
  vx::Trace t(kStLock, "vxv2linuxGetMKLocked2PC");
  t.ptr("pBuf", pBuf).num("pBuf->user", pBuf ? pBuf->user : 0).enter();
  if (pBuf == nullptr || mkOut == nullptr || len == nullptr || *len < kKeyLen)
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  if (pBuf->user != 1) {
    if (pBuf->user == 2) check("0");
    return t.leave(CK_RV(CKR_USER_NOT_LOGGED_IN));
  }
  TlvNode dk = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_DATA_KEY);
  if (!valid(dk)) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  unsigned char k1[kKeyLen], mkey[kKeyLen], set[ST_PBE_KEY_SET_LEN];
  if (!getKey(pBuf->hMemUK1, k1)) {
    check("len==ST_K1_LEN");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  uint32_t klen = kKeyLen;
  // k1 stands where vxv2KeySetLock2PC uses the PIN's entropy. It must be the same 16 bytes that
  // vxv2GetUserEntropyData gives for the PIN, or the machine key comes out different.
  CK_RV rv = vxv2MachineUniqueKey(k1, kKeyLen, mkey, &klen);
  if (rv == CKR_OK && klen != kKeyLen) {
    check("lenKeyPC==ST_K1_LEN");
    rv = CKR_DEVICE_ERROR;
  }
  const unsigned char* d = TLVData(dk);
  // The length tells the two forms of this leaf apart: 16 bytes before the binding (see vxGetMK),
  // 32 bytes after it.
  if (rv == CKR_OK && (d == nullptr || dk.length != ST_PBE_KEY_SET_LEN)) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK && vxlinuxProtectData(0, d, mkey, set) != CKR_OK) {
    t.out("lock to PC (DPAPI) failure: user tries illegal Pin or illegal copy");
    rv = CKR_DEVICE_ERROR;
  }
  if (rv == CKR_OK) {
    // The first half of the set is the MK; the k2 in the second half is not needed here and is
    // wiped with the rest.
    std::memcpy(mkOut, set, kKeyLen);
    *len = kKeyLen;
  }
  wipe(k1, sizeof k1);
  wipe(mkey, sizeof mkey);
  wipe(set, sizeof set);
  return t.leave(rv);
}

// Encrypts (bCreateNew) or decrypts the list of unblocking items under a key made from the unblock
// text and the machine identity. No PIN goes into it, so the section can be opened on this
// computer without one. On success the caller frees the blob with stBlobFree.
CK_RV vxv2UnblockLock2PC(int bCreateNew, const unsigned char* dataIn, uint32_t lenDataIn,
                         StBlob* blobOut) noexcept {
  vx::Trace t(kStLock, "vxv2linuxUnblockLock2PC");
  t.num("bCreateNew", uint64_t(bCreateNew)).num("lenDataIn", lenDataIn).ptr("pDataIn", dataIn).enter();
  if (blobOut == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  blobOut->bytes = nullptr;
  blobOut->length = 0;
  const unsigned char* text = stUnblockText();
  if (text == nullptr) {
    t.out("no unblock text in this build");
    return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
  }
  unsigned char entropy[kKeyLen], key[kKeyLen];
  uint32_t len = kKeyLen, klen = kKeyLen;
  CK_RV rv = vxv2GetUserEntropyData(text, ST_UNBLOCK_TEXT_LEN, entropy, &len);
  if (rv == CKR_OK) rv = vxv2MachineUniqueKey(entropy, len, key, &klen);
  wipe(entropy, sizeof entropy);
  if (rv != CKR_OK) {
    wipe(key, sizeof key);
    return t.leave(rv);
  }
  if (bCreateNew) {
    // The clear section is a whole number of items, at least one; an empty list is refused.
    if (dataIn == nullptr || lenDataIn == 0 || lenDataIn % ST_UNBLOCK_ITEM_LEN != 0) {
      check("pDataIn != NULL && (lenDataIn%sizeof(stUnblockingItem)) == 0");
      rv = CKR_ARGUMENTS_BAD;
    }
  } else if (dataIn == nullptr || lenDataIn <= ST_UNBLOCK_ITEM_LEN) {
    // Padding makes the encrypted form longer than the items in it, so a section no longer than
    // one item cannot hold a complete one. Here the bad data comes from the file, hence a device
    // error and not an argument error.
    check("pDataIn != NULL && lenDataIn >sizeof(stUnblockingItem)");
    rv = CKR_DEVICE_ERROR;
  }
  if (rv == CKR_OK) {
    unsigned char* out = nullptr;
    uint32_t outLen = 0;
    if (protectUnblockSection(bCreateNew, key, dataIn, lenDataIn, &out, &outLen) != CKR_OK) {
      t.num("bCreateNew", uint64_t(bCreateNew)).out("lock unblock section to PC failure: illegal copy");
      rv = CKR_DEVICE_ERROR;
    } else if (!bCreateNew && outLen % ST_UNBLOCK_ITEM_LEN != 0) {
      // Decryption succeeded, but the result does not divide into whole items, so it is wiped and
      // rejected.
      t.num("pDataOut->cbData", outLen)
          .out("lock unblock section to PC failure: decrypted unblock section data size is WRONG");
      freeWiped(out, outLen);
      rv = CKR_DEVICE_ERROR;
    } else {
      blobOut->bytes = out;
      blobOut->length = outLen;
    }
  }
  wipe(key, sizeof key);
  return t.leave(rv);
}

// Tries mk on the encrypted part of the user section, with the IV stored beside it. The verdict is
// the status of the final CBC call, made without an output buffer, so no plaintext is kept. item
// and respKey are only traced and may be null.
CK_RV vxCheckUnblockMK(TlvBuffer* pBuf, const unsigned char* item, const unsigned char* respKey,
                       const unsigned char mk[16]) noexcept {
  vx::Trace t(kLock, "vxCheckUnblockMK");
  t.ptr("pBuf", pBuf).ptr("item", item);
  if (respKey != nullptr) t.secret("respKey", respKey, 16);
  t.enter();
  TlvNode user = section(pBuf, E_TLV_TYPE_USER);
  TlvNode enc = child(user, E_TLV_TYPE_ENCRYPTED), iv = child(user, E_TLV_TYPE_IV);
  if (!valid(user) || !valid(enc) || !valid(iv)) {
    check("TLVIsValid(&tlvUser) && TLVIsValid(&tlvEnc) && TLVIsValid(&tlvIV)");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  const unsigned char* e = TLVData(enc);
  const unsigned char* i = TLVData(iv);
  if (mk == nullptr || i == nullptr || iv.length != 16 || e == nullptr || enc.length == 0 ||
      enc.length % 16 != 0)
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  int n = 0;
  CK_RV rv = vxCryptoCbcInit(&c, vxCryptoAlgAES, VX_DECRYPT, mk, 16, i, 16);
  if (rv == 0) rv = vxCryptoCbcFinal(&c, e, int(enc.length), VX_PAD_PKCS7, nullptr, &n);
  (void)vxCryptoFree(&c);
  return t.leave(rv == 0 ? CK_RV(CKR_OK) : CK_RV(CKR_DEVICE_ERROR));
}

// Gets the MK of a file that is not bound to a computer: the data key is then one AES block
// encrypted under k1. *ok becomes 1 only together with CKR_OK, and mkOut is untouched otherwise.
CK_RV vxGetMK(TlvBuffer* pBuf, unsigned char mkOut[16], int* ok) noexcept {
  vx::Trace t(kLock, "vxGetMK");
  t.enter();
  if (ok == nullptr || mkOut == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  *ok = 0;
  if (pBuf == nullptr) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  unsigned char k1[kKeyLen], mk[kKeyLen];
  if (!getKey(pBuf->hMemUK1, k1)) {
    check("keyLen==ST_PBE_KEY_LEN");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  TlvNode dk = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_DATA_KEY);
  const unsigned char* d = valid(dk) ? TLVData(dk) : nullptr;
  CK_RV rv = CKR_DEVICE_ERROR;
  // A 16-byte block decrypts under whatever key is given, so the result counts only after
  // vxCheckUnblockMK has tried it on the encrypted section.
  if (d != nullptr && dk.length == kKeyLen && aesEcb(VX_DECRYPT, k1, d, kKeyLen, mk))
    rv = vxCheckUnblockMK(pBuf, nullptr, nullptr, mk);
  if (rv == CKR_OK) {
    std::memcpy(mkOut, mk, kKeyLen);
    *ok = 1;
  } else if (valid(dk)) {
    t.rv("rv", rv).out("lock to PC failure: cannon decrypt MK using k1=vxProtectMemGet(pBuf->hMemUK1)");
    rv = CKR_DEVICE_ERROR;
  }
  wipe(k1, sizeof k1);
  wipe(mk, sizeof mk);
  return t.leave(rv);
}

// The version, request and status in the image choose the derivation: the _LE variant for version
// 1 and for version 2 before the binding is done, the _Raw variant once the file is bound to a
// drive. A changed lock status thus changes the keys derived from the same password.
CK_RV vxvGetPbePkcs12Key(TlvBuffer* pBuf, vxCryptoSelector hash, const unsigned char* pass, uint32_t passLen,
                         const unsigned char* salt, uint32_t saltLen, uint32_t iterations, int purpose,
                         unsigned char* out, uint32_t outLen) noexcept {
  vx::Trace t(kLock, "vxvGetPbePkcs12Key");
  t.ptr("pBuf", pBuf)
      .num("passLen", passLen)
      .num("outLen", outLen)
      .num("iter", iterations)
      .num("purpose", uint64_t(purpose));
  t.secret("pass", pass, passLen).secret("salt", salt, saltLen).enter();
  uint32_t ver = 0, req = 0, status = 0;
  CK_RV rv = vxGetStVersion(pBuf, &ver, &req, &status);
  if (rv != CKR_OK) return t.leave(rv);
  // These values are passed on as int; a larger one, such as 0x80000000, would turn negative.
  if (iterations == 0 || iterations > 0x7FFFFFFF || passLen > 0x7FFFFFFF || saltLen > 0x7FFFFFFF ||
      outLen > 0x7FFFFFFF)
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  if (ver == 1 || (ver == 2 && status != 2)) {
    rv = vxCryptoPbePkcs12_LE(hash, pass, int(passLen), salt, int(saltLen), int(iterations), purpose, out,
                              int(outLen));
  } else if (ver == 2 && req == 2) {
    rv = vxCryptoPbePkcs12_Raw(hash, pass, int(passLen), salt, int(saltLen), int(iterations), purpose, out,
                               int(outLen));
  } else if (ver == 2) {
    return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));  // a computer-bound file has no PIN-derived keys
  } else {
    return t.leave(CK_RV(CKR_GENERAL_ERROR));
  }
  if (rv == 0) t.secret("out", out, outLen);
  return t.leave(rv);
}

// Joins the PIN with the drive's identity into one secret, which the caller must release with
// freeWiped and the returned length. Outputs stay null and 0 on failure. With bCreate the call may
// also change the image, so it belongs under a snapshot.
CK_RV vxv2AllocateFlashKey(TokenContext* ctx, const unsigned char* pin, uint32_t pinLen,
                           unsigned char** keyOut, uint32_t* keyLenOut, int bCreate) noexcept {
  vx::Trace t(kLock, "vxv2AllocateFlashKey");
  t.num("bCreate", uint64_t(bCreate)).secret("pin", pin, pinLen).enter();
  if (keyOut == nullptr || keyLenOut == nullptr || (pin == nullptr && pinLen > 0) || pinLen > 0xFFFF)
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  *keyOut = nullptr;
  *keyLenOut = 0;
  auto* id = static_cast<FlashId*>(vxAllocateMemory(sizeof(FlashId)));
  if (id == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  CK_RV rv = vxv2BuildFlashUniqueNumber(ctx, id, bCreate);
  // The order is PIN, volume serial (4), serial, vendor, product, USB descriptor (18). A PIN of 8
  // with texts of 12, 8 and 16 bytes gives 8 + 4 + 12 + 8 + 16 + 18 = 66. Order and lengths must
  // stay as they are, or bound files no longer open.
  const uint32_t size = pinLen + 4 + id->serialLen + id->vendorLen + id->productLen + kDescLen;
  unsigned char* key = nullptr;
  if (rv == CKR_OK) {
    key = static_cast<unsigned char*>(vxAllocateMemory(long(size)));
    if (key == nullptr) rv = CKR_HOST_MEMORY;
  }
  if (rv == CKR_OK) {
    std::memset(key, 0, size);
    unsigned char* p = key;
    if (pinLen > 0) std::memcpy(p, pin, pinLen);
    p += pinLen;
    std::memcpy(p, id->volumeSerialNumber, 4);
    p += 4;
    std::memcpy(p, id->serial, id->serialLen);
    p += id->serialLen;
    std::memcpy(p, id->vendor, id->vendorLen);
    p += id->vendorLen;
    std::memcpy(p, id->product, id->productLen);
    p += id->productLen;
    std::memcpy(p, id->usbDesc, kDescLen);
    TlvBuffer* pBuf = buf(ctx);
    TlvNode header = section(pBuf, E_TLV_TYPE_HEADER);
    const bool zeroSerial = rdBE(id->volumeSerialNumber, 4) == 0;
    // The volume serial is recorded in the header just once, while the binding is being made: a
    // serial already there is kept, and a zero serial is not recorded although its four bytes
    // still go into the key.
    if (bCreate && !zeroSerial && valid(header) && !valid(child(header, E_TLV_TYPE_FLASH_SERIAL)) &&
        !vxv2IsLock2FlashDone(pBuf)) {
      if (TLVInsertChild(&header, 0, E_TLV_TYPE_FLASH_SERIAL, -4, id->volumeSerialNumber) == 0) {
        freeWiped(key, size);
        key = nullptr;
        rv = CKR_DEVICE_ERROR;
      }
    }
  }
  freeWiped(id, sizeof(FlashId));
  if (rv != CKR_OK) return t.leave(rv);
  *keyOut = key;
  *keyLenOut = size;
  return t.leave(CK_RV(CKR_OK));
}

// ---- Making a requested binding -------------------------------------------------------

namespace {

// Re-wraps the existing MK under a machine key. The MK itself does not change, so the encrypted
// section stays as it is. The caller holds the snapshot that undoes a partial result.
CK_RV bindToComputer(TokenContext* ctx, const unsigned char* pin, uint32_t pinLen) noexcept {
  TlvBuffer* pBuf = buf(ctx);
  unsigned char mk[kKeyLen], k2[kKeyLen], k1[kKeyLen], mac[SIGN_LEN_SHA1];
  int ok = 0;
  // Starts empty, so the cleanup at the end also works when a step before the key set fails.
  StBlob set{0, nullptr};
  // Must come first: it needs the 16-byte data key, which the 32-byte set replaces further down.
  CK_RV rv = vxGetMK(pBuf, mk, &ok);
  if (rv == CKR_OK && !ok) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) rv = vxv2KeySetLock2PC(1, pin, pinLen, mk, kKeyLen, k2, &set);
  if (rv == CKR_OK) {
    TlvNode enc = child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_ENCRYPTED);
    const unsigned char* e = valid(enc) ? TLVData(enc) : nullptr;
    // The HMAC covers the encrypted bytes, not the clear data, and is keyed with the new k2.
    if (e == nullptr || !hmacSha1(k2, kKeyLen, e, enc.length, mac)) rv = CKR_DEVICE_ERROR;
  }
  if (rv == CKR_OK && (!writeUserLeaf(pBuf, E_TLV_TYPE_HMAC, mac, SIGN_LEN_SHA1) ||
                       !writeUserLeaf(pBuf, E_TLV_TYPE_DATA_KEY, set.bytes, set.length)))
    rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) rv = vxv2EncUnblockSection(ctx, 0);
  // Comes after the edits above, so the hash is taken over the changed image and status 2 is not
  // set before the new keys are in place.
  if (rv == CKR_OK) rv = vxv2UpdateFlashStatus(ctx, 2, 1);
  uint32_t len = kKeyLen;
  if (rv == CKR_OK) rv = vxv2GetUserEntropyData(pin, pinLen, k1, &len);
  // Hands over the new k1 and k2 in place of the old keys. It is the last step that can fail,
  // because the snapshot covers the image but not the keys held in memory.
  if (rv == CKR_OK && tlvBufferAuthAllocate(pBuf, 1, k1, kKeyLen, k2, kKeyLen) == 0) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) {
    pBuf->bDirty = 1;
    vx::Trace(kLock, "vxv2NeedLock2FlashOrPc").out("lock to PC done");
  }
  stBlobFree(&set);
  wipe(mk, sizeof mk);
  wipe(k1, sizeof k1);
  wipe(k2, sizeof k2);
  wipe(mac, sizeof mac);
  return rv;
}

// Has the private data built again under the PIN joined with the drive's identity. The order of
// the status changes matters, since the status selects the key derivation in vxvGetPbePkcs12Key.
CK_RV bindToDrive(TokenContext* ctx, const unsigned char* pin, uint32_t pinLen) noexcept {
  TlvBuffer* pBuf = buf(ctx);
  // Must succeed before the status changes, while the image still describes the unbound file.
  if (!getUserData(pBuf)) return CKR_DEVICE_ERROR;
  unsigned char* key = nullptr;
  uint32_t keyLen = 0;
  CK_RV rv = vxv2AllocateFlashKey(ctx, pin, pinLen, &key, &keyLen, 1);
  // With status 2, vxvGetPbePkcs12Key takes the _Raw branch, the one used later to open a
  // drive-bound file. Not signed yet, because the image is still changing.
  if (rv == CKR_OK) rv = vxv2UpdateFlashStatus(ctx, 2, 0);
  if (rv == CKR_OK && !BuildPrivateData(pBuf, 1, key, keyLen)) rv = CKR_DEVICE_ERROR;
  // Back to 1 for the unblock section: vxv2IsLock2FlashDone returns 0 again while that step runs.
  // The signed update to 2 afterwards completes the binding.
  if (rv == CKR_OK) rv = vxv2UpdateFlashStatus(ctx, 1, 0);
  if (rv == CKR_OK) rv = vxv2EncUnblockSection(ctx, 1);
  if (rv == CKR_OK) rv = vxv2UpdateFlashStatus(ctx, 2, 1);
  if (rv == CKR_OK) vx::Trace(kLock, "vxv2NeedLock2FlashOrPc").out("lock to flash device done");
  if (key != nullptr) freeWiped(key, keyLen);
  return rv;
}

}  // namespace

// Carries out a binding that vxv2LockActivate has prepared. The PIN is needed because both kinds
// of binding derive their keys from it.
CK_RV vxv2NeedLock2FlashOrPc(TokenContext* ctx, const unsigned char* pin, uint32_t pinLen) noexcept {
  vx::Trace t(kComponent, "vxv2NeedLock2FlashOrPc");
  t.secret("pin", pin, pinLen).enter();
  TlvBuffer* pBuf = buf(ctx);
  uint32_t ver = 0, req = 0, status = 0;
  if (vxGetStVersion(pBuf, &ver, &req, &status) != CKR_OK) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (ver != 2) return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
  // Status 0 means not activated and 2 means already bound. Neither leaves work to do, so calling
  // again after a successful binding returns CKR_OK and changes nothing.
  if (status != 1) return t.leave(CK_RV(CKR_OK));
  if (req != 1 && req != 2) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  // Every step changes the image; a failure at any step puts it back whole.
  ImageSnapshot snap(pBuf);
  if (!snap.taken()) return t.leave(CK_RV(CKR_HOST_MEMORY));
  CK_RV rv = req == 1 ? bindToComputer(ctx, pin, pinLen) : bindToDrive(ctx, pin, pinLen);
  if (rv != CKR_OK) {
    // A failed restore is only logged; the caller still gets the code of the step that failed.
    if (!snap.restore()) check("image restored after a failed binding");
    return t.leave(rv);
  }
  t.leaving().num("lockReq", req).num("lockStatus", 2);
  return t.leave(rv);
}
