// Signed read-only data of VXV2 token files (see SOFTTOKEN/stsign.h).
#include "SOFTTOKEN/stsign.h"

#include <cstring>

#include "SOFTTOKEN/softslot.h"
#include "SOFTTOKEN/stinternal.h"
#include "TOOL/trace.h"
#include "stsignkey_gen.h"
#include "varnex/vxrsa.h"

namespace {

// Binds a token file to its extension, its two lock values, its drive serial if present and its
// PIN policy if that may not be changed, through an RSA signature kept in the header node. The
// slot-level entry finds the file's path and hands over to the path-level one, which collects the
// values from the image, hashes them and then either replaces the stored signature or checks it.
// Version 1 images leave early with success and are not hashed. The hashed values are pointers
// into the image, so hashing has to be finished before the image is edited.
constexpr const char* kComponent = "SoftTokenLock";
// Counts the terminating zero: a path of 259 characters is accepted, one of 260 is refused.
constexpr uint32_t kPathSize = 260;

// The built-in key pair in a key block the caller frees (wiped) with vxRsaFree.
CK_RV loadKey(RsaKeyBlock* key) noexcept {
  vx::Trace t(kComponent, "vxSoftGetV2RsaKey");
  t.enter();
  vxRsaInit(key);
  unsigned long st = vxRsaImport(key, 2048, kStSignModulus, 65537, kStSignPrivateExponent, kStSignPrime1,
                                 kStSignPrime2, kStSignExponent1, kStSignExponent2, kStSignCoefficient);
  // A failed import is cleaned up here, so the caller owes a vxRsaFree only after CKR_OK.
  if (st != 0) {
    vxRsaFree(key);
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  return t.leave(CK_RV(CKR_OK));
}

// Frees the key on every return path of stReadOnlyHashForPath. The flag stays false until loadKey
// has succeeded, because loadKey frees the block itself when it fails.
struct KeyGuard {
  RsaKeyBlock key;
  bool loaded = false;
  ~KeyGuard() {
    if (loaded) vxRsaFree(&key);
  }
};

// Failure exit of stReadOnlyHashForPath. The code is handed on as given, so a CKR_ARGUMENTS_BAD
// from vxGetDataHash reaches the caller unchanged.
CK_RV fail(vx::Trace& t, CK_RV rv) noexcept {
  t.out("Secured (R/O) data hash failure");
  return t.leave(rv);
}

}  // namespace

// Points at the built-in array itself; the caller must not free it.
const unsigned char* stSignPublicModulus() noexcept { return kStSignModulus; }

CK_RV vxGetDataHash(uint32_t ver, int eExtCase, const char* ext, uint32_t extLen, const unsigned char* pq,
                    uint32_t pqLen, const unsigned char* flashSerial, uint32_t flashLen, const unsigned char* lockReq,
                    uint32_t lockReqLen, const unsigned char* lockStatus, uint32_t lockStatusLen,
                    unsigned char* digest, uint32_t digestSize) noexcept {
  vx::Trace t(kComponent, "vxGetDataHash");
  t.num("(int)eExtCase", uint32_t(eExtCase)).num("(int)ver", ver).buf("pExt", ext, ext ? extLen : 0, VXLOG_TEXT);
  t.num("lenFileName", extLen).ptr("pPQ", pq).num("lenPQ", pqLen).ptr("pFsSerial", flashSerial);
  t.num("lenFsSerial", flashLen).ptr("pLockReq", lockReq).num("lenLockReq", lockReqLen);
  t.ptr("pLockStat", lockStatus).num("lenLockStat", lockStatusLen).ptr("hash", digest).num("hashSize", digestSize);
  t.enter();
  CK_RV rv = CKR_OK;
  // The lock values must be present and equally long. An extension may have at most 25 characters,
  // which leaves a terminating zero in the 26-byte copy. A null policy or serial is accepted with
  // length 0, which means it is left out of the hash. A refusal here leaves digest untouched.
  if (ver != 2 || digestSize < SIGN_LEN_SHA1 || digest == nullptr || ext == nullptr || extLen >= ST_EXT_BUF ||
      (pq == nullptr && pqLen > 0) || (flashSerial == nullptr && flashLen > 0) || lockReq == nullptr ||
      lockReqLen == 0 || lockStatus == nullptr || lockStatusLen == 0 || lockReqLen != lockStatusLen) {
    rv = CKR_ARGUMENTS_BAD;
  } else {
    char e[ST_EXT_BUF];
    std::memset(e, 0, sizeof e);
    std::memcpy(e, ext, extLen);
    // Only ASCII letters change, independent of the locale: "Vxv" becomes "vxv" or "VXV".
    // ST_EXT_AS_IS matches neither test and keeps the bytes as they are.
    for (uint32_t i = 0; i < extLen; ++i) {
      if (eExtCase == ST_EXT_LOWER && e[i] >= 'A' && e[i] <= 'Z') e[i] = char(e[i] - 'A' + 'a');
      if (eExtCase == ST_EXT_UPPER && e[i] >= 'a' && e[i] <= 'z') e[i] = char(e[i] - 'a' + 'A');
    }
    std::memset(digest, 0, digestSize);
    t.secret("ext", e, extLen).secret("lockReq", lockReq, lockReqLen).secret("lockStatus", lockStatus, lockReqLen);
    t.out("start hashing");
    // The order is part of the signed format: extension, required lock, lock status, policy,
    // serial. Changing it, or adding an empty piece's marker, would invalidate signatures already
    // stored in files.
    StDigestPiece pieces[5];
    uint32_t n = 0;
    pieces[n++] = {e, extLen};
    pieces[n++] = {lockReq, lockReqLen};
    // lockReqLen serves for both lock values, as the argument check has proved the lengths equal.
    pieces[n++] = {lockStatus, lockReqLen};
    if (pqLen > 0) {
      t.out("add PQ hashing");
      pieces[n++] = {pq, pqLen};
    }
    if (flashLen > 0) {
      t.out("add FlashSerial hashing");
      pieces[n++] = {flashSerial, flashLen};
    }
    if (!stWrappedDigest(pieces, n, digest)) rv = CKR_DEVICE_ERROR;
    else t.buf("digest", digest, SIGN_LEN_SHA1);
  }
  if (rv != CKR_OK) t.rv("rv", rv).out("data hash failure");
  return t.leave(rv);
}

// Collects the signed values, hashes them with the extension as spelled in path, then signs or
// checks. Checking does not alter the image. Updating swaps the SECURE_DATA_SIGN node and marks
// the buffer dirty; writing the file is left to the caller.
CK_RV stReadOnlyHashForPath(const char* path, TlvBuffer* pBuf, int bUpdate) noexcept {
  vx::Trace t(kComponent, "vxGetUpdateOrCheckReadOnlyHash");
  t.ptr("pBuf", pBuf).num("bUpdate", uint32_t(bUpdate)).enter();
  uint32_t ver = 0, lockReqValue = 0, lockStatusValue = 0;
  if (vxGetStVersion(pBuf, &ver, &lockReqValue, &lockStatusValue) != CKR_OK) return fail(t, CKR_DEVICE_ERROR);
  if (ver == 1) return t.leave(CK_RV(CKR_OK));
  // Starts as modifiable, so the policy enters the hash only if the query sets this to 0. From
  // then on the policy object must exist.
  uint32_t pqModifiable = 1;
  (void)vxIsPQModifiable(pBuf, &pqModifiable);
  TlvNode root = st::root(pBuf);
  if (!st::valid(root)) return fail(t, CKR_DEVICE_ERROR);
  TlvNode header = st::child(root, E_TLV_TYPE_HEADER);
  TlvNode lockReq = st::child(header, E_TLV_TYPE_LOCK_REQUIRED);
  TlvNode lockStatus = st::child(header, E_TLV_TYPE_LOCK_STATUS);
  if (!st::valid(header) || !st::valid(lockReq) || !st::valid(lockStatus)) return fail(t, CKR_DEVICE_ERROR);
  TlvNode flash = st::child(header, E_TLV_TYPE_FLASH_SERIAL);
  const bool hasFlash = st::valid(flash);
  TlvNode pq;
  TLVInit(pBuf, &pq);
  if (pqModifiable == 0 && !tlvFindObjectByUser(pBuf, TLV_PIN_POLICY_OBJECT_ID, 1, &pq))
    return fail(t, CKR_DEVICE_ERROR);
  // The extension of the file's last path component.
  if (path == nullptr) return fail(t, CKR_DEVICE_ERROR);
  const size_t pathLen = strnlen(path, kPathSize);
  if (pathLen == 0 || pathLen >= kPathSize) return fail(t, CKR_DEVICE_ERROR);
  size_t dot = pathLen;
  // Scans backwards so that the last dot wins and a dot in a directory name does not count. For
  // "a/tok.vxv" the length is 9 and the dot is at 5, giving the 3 characters from 6 on.
  // "dir.d/tok" meets the slash first and is refused.
  for (size_t i = pathLen; i-- > 0;) {
    if (path[i] == '.') {
      dot = i;
      break;
    }
    if (path[i] == '/' || path[i] == '\\') return fail(t, CKR_DEVICE_ERROR);
  }
  // Refuses a name with no dot at all and one that ends in a dot.
  if (dot == pathLen || dot + 1 == pathLen) return fail(t, CKR_DEVICE_ERROR);
  const char* ext = path + dot + 1;
  const uint32_t extLen = uint32_t(pathLen - dot - 1);
  t.flag("bPQModifiable", pqModifiable != 0).flag("bFlashSerial", hasFlash).text("vxvFile", path);
  t.text("pExt", ext).num("lenFileName", extLen).num("lockReq", lockReqValue).num("lockStatus", lockStatusValue);
  t.out("start hashing");
  const unsigned char* pqData = pqModifiable == 0 ? TLVData(pq) : nullptr;
  const uint32_t pqLen = pqModifiable == 0 ? pq.length : 0;
  const unsigned char* flashData = hasFlash ? TLVData(flash) : nullptr;
  const uint32_t flashLen = hasFlash ? flash.length : 0;
  if ((pqLen > 0 && pqData == nullptr) || (flashLen > 0 && flashData == nullptr)) return fail(t, CKR_DEVICE_ERROR);
  KeyGuard g;
  CK_RV rv = loadKey(&g.key);
  if (rv != CKR_OK) return fail(t, rv);
  g.loaded = true;
  // Signing and all checking attempts share this call, so they differ in the spelling of the
  // extension alone.
  auto digestOf = [&](int spelling, unsigned char out[SIGN_LEN_SHA1]) noexcept {
    return vxGetDataHash(2, spelling, ext, extLen, pqData, pqLen, flashData, flashLen, TLVData(lockReq),
                         lockReq.length, TLVData(lockStatus), lockStatus.length, out, SIGN_LEN_SHA1);
  };
  unsigned char d0[SIGN_LEN_SHA1];
  rv = digestOf(ST_EXT_AS_IS, d0);
  if (rv != CKR_OK) return fail(t, rv);
  TlvNode sign = st::child(header, E_TLV_TYPE_SECURE_DATA_SIGN);
  if (st::valid(sign)) {
    // Applies to updates as well: a stored signature of the wrong length is reported, not
    // replaced.
    if (sign.length != ST_SIGN_LEN) {
      t.num("tlv.length", sign.length).out("secured data hash len failure");
      return fail(t, CKR_DEVICE_ERROR);
    }
    t.buf("match hash", TLVData(sign), ST_SIGN_LEN);
  } else {
    t.out("secured data hash no found (E_TLV_TYPE_HEADER->E_TLV_TYPE_SECURE_DATA_SIGN)");
  }
  unsigned char block[ST_SIGN_LEN];
  if (bUpdate) {
    unsigned char signature[ST_SIGN_LEN];
    // The signature is made before the old node is removed, so a padding or RSA failure leaves the
    // image as it was.
    if (vxRsaPadForSign(d0, int(SIGN_LEN_SHA1), block, int(ST_SIGN_LEN), VX_RSA_HASH_SHA1) != 0 ||
        vxRsaDecrypt(&g.key, block, signature) != 0)
      return fail(t, CKR_DEVICE_ERROR);
    if (st::valid(sign) && !TLVRemove(sign)) return fail(t, CKR_DEVICE_ERROR);
    // The removal shortened the header node, so the earlier handle carries an outdated length and
    // the node has to be looked up again.
    TlvNode h = st::child(st::root(pBuf), E_TLV_TYPE_HEADER);
    if (!st::valid(h)) {
      t.out("cannot find E_TLV_TYPE_HEADER failure");
      return fail(t, CKR_DEVICE_ERROR);
    }
    // The negative length makes the new node a leaf of 256 bytes; index 0 puts it before the
    // header's other children.
    if (!TLVInsertChild(&h, 0, E_TLV_TYPE_SECURE_DATA_SIGN, -long(ST_SIGN_LEN), signature))
      return fail(t, CKR_DEVICE_ERROR);
    t.buf("signReadOnlyData", signature, ST_SIGN_LEN).out("private RSA key decrypted hash inserted");
    // The TLV editing functions do not set this flag themselves.
    pBuf->bDirty = 1;
    return t.leave(CK_RV(CKR_OK));
  }
  if (!st::valid(sign)) return fail(t, CKR_DEVICE_ERROR);
  const unsigned char* stored = TLVData(sign);
  // The public key operation turns the signature back into its padded block. It is done once; the
  // spellings tried below are compared with this same block.
  if (stored == nullptr || vxRsaEncrypt(&g.key, stored, block) != 0) return fail(t, CKR_DEVICE_ERROR);
  t.buf("signReadOnlyData", block, ST_SIGN_LEN).out("after vxRsaEncrypt");
  if (vxRsaUnpadAndVerify(block, int(ST_SIGN_LEN), d0, int(SIGN_LEN_SHA1), VX_RSA_HASH_SHA1) == 0) {
    t.num("(int)eExtCase", 0).out("hash ok");
    return t.leave(CK_RV(CKR_OK));
  }
  // Lets a file be recognised after its extension changed case. Signed as "vxv" and opened as
  // "VXV", it fails as stored and passes in lower case. Signed as "Vxv" and opened as "vxv", it
  // matches none of the three spellings and is refused.
  const int spellings[] = {ST_EXT_LOWER, ST_EXT_UPPER};
  for (int spelling : spellings) {
    t.text("case", spelling == ST_EXT_LOWER ? "EXT_LOWER" : "EXT_UPPER").out("recheck on case");
    unsigned char d[SIGN_LEN_SHA1];
    rv = digestOf(spelling, d);
    if (rv != CKR_OK) return fail(t, rv);
    if (vxRsaUnpadAndVerify(block, int(ST_SIGN_LEN), d, int(SIGN_LEN_SHA1), VX_RSA_HASH_SHA1) == 0) {
      t.num("(int)eExtCase", uint32_t(spelling)).out("hash ok");
      return t.leave(CK_RV(CKR_OK));
    }
  }
  return fail(t, CKR_DEVICE_ERROR);
}

// Finds the path for a slot and passes it on. A null slot is good enough for a version 1 image,
// but fails for other versions because no path can be found.
CK_RV vxGetUpdateOrCheckReadOnlyHash(PkcsSlot* slot, TlvBuffer* pBuf, int bUpdate) noexcept {
  vx::Trace t(kComponent, "vxGetUpdateOrCheckReadOnlyHash");
  t.ptr("pBuf", pBuf).num("bUpdate", uint32_t(bUpdate));
  if (slot != nullptr) t.num("slot->index", slot->index);
  t.enter();
  // A VXV1 image needs no path.
  uint32_t ver = 0, req = 0, status = 0;
  if (vxGetStVersion(pBuf, &ver, &req, &status) != CKR_OK) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (ver == 1) return t.leave(CK_RV(CKR_OK));
  char path[kPathSize];
  std::memset(path, 0, sizeof path);
  // The name of the open file has priority; the slot's description is asked only when there is
  // none.
  const char* open = slot != nullptr ? softSlotOpenFileName(slot) : nullptr;
  if (open != nullptr) {
    std::strncpy(path, open, sizeof path - 1);
  } else if (slot == nullptr || softSlots.Description == nullptr ||
             softSlots.Description(slot->index, path, sizeof path) != CKR_OK) {
    t.out("Secured (R/O) data hash failure");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  // Guarantees termination whichever source filled the buffer.
  path[sizeof path - 1] = 0;
  return t.leave(stReadOnlyHashForPath(path, pBuf, bUpdate));
}
