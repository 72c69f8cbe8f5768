// RSA operations of the cryptographic entry points and C_GenerateKeyPair
// (see mech.h).
#include <openssl/crypto.h>

#include <cstring>

#include "PKCS11/classdef.h"
#include "PKCS11/keycache.h"
#include "PKCS11/login.h"
#include "PKCS11/mech.h"
#include "TOOL/trace.h"
#include "varnex/vxprop.h"
#include "varnex/vxrsa.h"

// Each operation finds its key object through the handle in the operation slot, loads the key into
// an RsaWork and pads or unpads blocks in host memory. Public key work runs in the host. For
// decryption and signing, privateKeyFor decides between the token engine and a host key block,
// which goes through the key cache. A token decryption also leaves its result in the slot for the
// following call. C_GenerateKeyPair checks and completes both templates before entering the
// session, then generatePair makes the private key first and the public key second, undoing the
// first if the second fails.
CK_RV uiCheck2ndAuthCreate(PkcsToken* token, PkcsSession* session, Template* prvTemplate) noexcept
    __attribute__((weak));

namespace {

constexpr const char* kComponent = "PKCS11.rsa";

// Wipes an RSA key block and a work block on scope exit.
struct RsaWork {
  RsaKeyBlock key;
  unsigned char block[VX_RSA_MAX_BYTES];
  RsaWork() noexcept {
    std::memset(&key, 0, sizeof key);
    std::memset(block, 0, sizeof block);
  }
  ~RsaWork() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to go out of scope.
    OPENSSL_cleanse(&key, sizeof key);
    OPENSSL_cleanse(block, sizeof block);
  }
  RsaWork(const RsaWork&) = delete;
  RsaWork& operator=(const RsaWork&) = delete;
};

// A mechanism not listed maps to VX_RSA_HASH_NONE, as plain CKM_RSA_PKCS does. A new hash
// mechanism therefore needs its own case here, or it is signed and verified as if it named no
// hash.
int hashIdOf(CK_MECHANISM_TYPE m) noexcept {
  switch (m) {
    case CKM_MD5_RSA_PKCS: return VX_RSA_HASH_MD5;
    case CKM_SHA1_RSA_PKCS: return VX_RSA_HASH_SHA1;
    case CKM_SHA256_RSA_PKCS: return VX_RSA_HASH_SHA256;
    default: return VX_RSA_HASH_NONE;
  }
}

// Reads one attribute into a heap copy owned by the node (wiped when freed).
struct Attr {
  TemplateAttr a;
  explicit Attr(CK_ATTRIBUTE_TYPE type) noexcept { aInit(&a, type); }
  ~Attr() { aFree(&a); }
  // The destructor frees the node's value, so a member-wise copy would free the same memory twice.
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
  CK_RV read(PkcsObject* o) noexcept {
    CK_RV rv = obAllocAndReadAttr(o, &a, a.type);
    // The read can succeed as a call while the attribute itself failed; that error sits in the
    // node and is merged here, so callers test one value.
    if (rv == CKR_OK && a.error != 0) rv = a.error;
    return rv;
  }
  // The value without leading zero bytes.
  void big(const unsigned char** p, int32_t* n) const noexcept { aBigInt(&a, p, n); }
};

// Copies a big-endian number right-aligned into len bytes; false when it
// does not fit.
bool rightAlign(const unsigned char* p, int32_t n, unsigned char* out, int32_t len) noexcept {
  // Clearing first supplies the leading zeros: 3 bytes put into a length of 4 give 00 followed by
  // the 3 bytes. An empty number gives all zeros and counts as a fit.
  std::memset(out, 0, size_t(len));
  if (n > len) return false;
  if (n > 0) std::memcpy(out + (len - n), p, size_t(n));
  return true;
}

// The key object of the slot, or null.
PkcsObject* slotKey(PkcsToken* token, OperationState* slot) noexcept { return findPkcsObject(token, slot->hKey); }

// Whether the private operation runs on the token; the key block is read in
// the host otherwise.
CK_RV privateKeyFor(PkcsObject* key, RsaWork& w, bool* onToken, CK_ULONG* k) noexcept {
  *onToken = false;
  PkcsToken* token = key->token;
  // Session objects and keys of virtual tokens skip the token path and use the host key block.
  if (key->session == nullptr && !isVirtualToken(token)) {
    HardwareCaps caps;
    CK_RV rv = mechGetCaps(token, &caps);
    if (rv != CKR_OK) return rv;
    if (caps.rsaPrivate != 0) {
      // Only the modulus is read here, to learn the block length. w.key stays zeroed on this path,
      // so a caller that sees onToken set must not compute with it.
      CK_ULONG bits = obGetRsaBits(key);
      if (bits < 1) return CKR_DEVICE_ERROR;
      if (bits > VX_RSA_MAX_BITS) return CKR_KEY_SIZE_RANGE;
      *onToken = true;
      *k = bits / 8;
      return CKR_OK;
    }
  }
  // A token object's key, once read, is kept until the object, the login or
  // the loaded image changes (see keycache.h).
  if (!keyCacheGet(key, &w.key)) {
    // A failed read returns before keyCachePut, so only complete key blocks enter the cache.
    CK_RV rv = obReadRsaKey(key, true, &w.key);
    if (rv != CKR_OK) return rv;
    keyCachePut(key, &w.key);
  }
  *k = w.key.bits / 8u;
  return CKR_OK;
}

// Runs the bare private operation on one block of k bytes. Padding is the caller's work: signing
// pads before this call, decryption unpads after it.
CK_RV execOnToken(PkcsObject* key, const unsigned char* in, CK_ULONG k, unsigned char* out) noexcept {
  PkcsToken* token = key->token;
  const TokenEngine* e = token->tokenEngine;
  if (e == nullptr || e->RsaExecPrv == nullptr) return CKR_FUNCTION_FAILED;
  return e->RsaExecPrv(&token->context, key->engineHandle, in, k, out);
}

}  // namespace

// ---- Key reading -----------------------------------------------------------------------

CK_ULONG obGetRsaBits(PkcsObject* key) noexcept {
  Attr m(CKA_MODULUS);
  // Zero stands for any failure, which callers must test before using the size. The bit count
  // comes from the stored byte length, so 256 bytes give 2048.
  if (m.read(key) != CKR_OK || m.a.size <= 0) return 0;
  return CK_ULONG(m.a.size) * 8;
}

// Builds a key block from the object's attributes. The modulus length k fixes the width of the
// other numbers: the private exponent is brought to k bytes and each CRT value to k / 2.
CK_RV obReadRsaKey(PkcsObject* key, bool withPrivate, RsaKeyBlock* block) noexcept {
  Attr mod(CKA_MODULUS), pub(CKA_PUBLIC_EXPONENT);
  CK_RV rv = mod.read(key);
  if (rv == CKR_OK) rv = pub.read(key);
  if (rv != CKR_OK) return rv;
  int32_t k = mod.a.size;
  if (k <= 0 || k > VX_RSA_MAX_BYTES) return CKR_KEY_SIZE_RANGE;
  const unsigned char* p;
  int32_t n;
  pub.big(&p, &n);
  // A longer exponent is refused, never cut to its low bytes.
  if (n > 4) return CKR_KEY_SIZE_RANGE;
  uint32_t e = 0;
  // Big-endian bytes are folded in from the left: 01 00 01 gives 1, then 256, then 65537. The
  // limit of 4 bytes above keeps the shift from losing high bits.
  for (int32_t i = 0; i < n; ++i) e = (e << 8) | p[i];
  int bits = int(k) * 8;
  unsigned char d[VX_RSA_MAX_BYTES];
  unsigned char crt[5][VX_RSA_MAX_BYTES / 2];
  bool haveD = false, haveCrt = false;
  if (withPrivate) {
    Attr pd(CKA_PRIVATE_EXPONENT);
    rv = pd.read(key);
    if (rv != CKR_OK) return rv;
    pd.big(&p, &n);
    if (!rightAlign(p, n, d, k)) return CKR_KEY_SIZE_RANGE;
    haveD = true;
    // The CRT values, when the object holds all of them, make the private
    // operation four times faster; the result is the same.
    static const CK_ATTRIBUTE_TYPE crtTypes[5] = {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                                  CKA_COEFFICIENT};
    // Assumed true until one value is missing, empty or too wide. The CRT set is used whole or not
    // at all, and its absence is no error because the private exponent has already been read.
    haveCrt = true;
    for (int i = 0; i < 5 && haveCrt; ++i) {
      Attr c(crtTypes[i]);
      if (c.read(key) != CKR_OK || c.a.size <= 0) {
        haveCrt = false;
        break;
      }
      c.big(&p, &n);
      // With k = 256 each value must fit in 128 bytes. An odd k has no equal halves and falls back
      // to the private exponent alone.
      haveCrt = n > 0 && rightAlign(p, n, crt[i], k / 2) && (k % 2) == 0;
    }
  }
  unsigned long crv = vxRsaImport(block, bits, mod.a.data, e, haveD ? d : nullptr, haveCrt ? crt[0] : nullptr,
                                  haveCrt ? crt[1] : nullptr, haveCrt ? crt[2] : nullptr, haveCrt ? crt[3] : nullptr,
                                  haveCrt ? crt[4] : nullptr);
  if (crv != 0 && haveCrt) {
    // Inconsistent CRT values: the private exponent alone.
    crv = vxRsaImport(block, bits, mod.a.data, e, d, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  OPENSSL_cleanse(d, sizeof d);
  OPENSSL_cleanse(crt, sizeof crt);
  // A nonzero import code is passed on unchanged as the return value, not mapped to one CKR code.
  return crv == 0 ? CKR_OK : CK_RV(crv);
}

// ---- Operations ------------------------------------------------------------------------

CK_RV rsaEncrypt(PkcsToken* token, OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen,
                 unsigned char* pOut, CK_ULONG avail, CK_ULONG* outLen) noexcept {
  PkcsObject* key = slotKey(token, slot);
  if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  RsaWork w;
  // Only the public half is needed, so this runs in the host even when the private key stays on
  // the token.
  CK_RV rv = obReadRsaKey(key, false, &w.key);
  if (rv != CKR_OK) return rv;
  CK_ULONG k = w.key.bits / 8u;
  *outLen = k;
  // The output length is already set at this point, so both a size query and CKR_BUFFER_TOO_SMALL
  // report k. Input longer than k is refused even in a size query.
  if (ulInLen > k) return CKR_DATA_LEN_RANGE;
  if (pOut == nullptr) return CKR_OK;
  if (avail < k) return CKR_BUFFER_TOO_SMALL;
  static const unsigned char empty = 0;
  // Gives the padding functions a valid pointer when there is no input, since pIn may then be
  // null.
  const unsigned char* in = ulInLen ? pIn : &empty;
  unsigned long crv = slot->mechanism == CKM_RSA_X_509
                          ? vxRsaPadX509(in, int(ulInLen), w.block, int(k))
                          : vxRsaPadForEncrypt(in, int(ulInLen), w.block, int(k), 0, nullptr);
  // Input within k bytes can still be too long once padding is added, so a refusal by the padding
  // step is reported as a length error.
  if (crv != 0) return CKR_DATA_LEN_RANGE;
  if (vxRsaEncrypt(&w.key, w.block, pOut) != 0) return CKR_DATA_INVALID;
  return CKR_OK;
}

CK_RV rsaVerify(PkcsToken* token, OperationState* slot, const unsigned char* pData, CK_ULONG ulDataLen,
                const unsigned char* pSignature, CK_ULONG ulSignatureLen) noexcept {
  PkcsObject* key = slotKey(token, slot);
  if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  RsaWork w;
  CK_RV rv = obReadRsaKey(key, false, &w.key);
  if (rv != CKR_OK) return rv;
  CK_ULONG k = w.key.bits / 8u;
  if (ulSignatureLen != k || pSignature == nullptr) return CKR_DATA_LEN_RANGE;
  // The public operation turns the signature back into the padded block, which the code below
  // compares with the data.
  if (vxRsaEncrypt(&w.key, pSignature, w.block) != 0) return CKR_SIGNATURE_INVALID;
  // Must come before the subtraction below: the lengths are unsigned, and longer data would wrap
  // lead to a huge count.
  if (ulDataLen > k) return CKR_DATA_LEN_RANGE;
  if (slot->mechanism == CKM_RSA_X_509) {
    unsigned char diff = 0;
    CK_ULONG lead = k - ulDataLen;
    // Raw RSA expects the data right-aligned behind zeros. With k = 256 and 20 data bytes, lead is
    // 236: the first 236 bytes must be zero and the last 20 must match. Differences are collected
    // in diff rather than returned at the first mismatch. With no data the whole block must be
    // zero.
    for (CK_ULONG i = 0; i < lead; ++i) diff |= w.block[i];
    if (ulDataLen > 0) diff |= static_cast<unsigned char>(CRYPTO_memcmp(w.block + lead, pData, ulDataLen) != 0);
    return diff == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
  }
  static const unsigned char empty = 0;
  if (vxRsaUnpadAndVerify(w.block, int(k), ulDataLen ? pData : &empty, int(ulDataLen), hashIdOf(slot->mechanism)) != 0)
    return CKR_SIGNATURE_INVALID;
  return CKR_OK;
}

CK_RV rsaVerifyRecover(PkcsToken* token, OperationState* slot, const unsigned char* pSignature,
                       CK_ULONG ulSignatureLen, unsigned char* pOut, CK_ULONG avail, CK_ULONG* outLen) noexcept {
  PkcsObject* key = slotKey(token, slot);
  if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  RsaWork w;
  CK_RV rv = obReadRsaKey(key, false, &w.key);
  if (rv != CKR_OK) return rv;
  CK_ULONG k = w.key.bits / 8u;
  if (ulSignatureLen != k || pSignature == nullptr) return CKR_DATA_LEN_RANGE;
  if (slot->mechanism == CKM_RSA_X_509) {
    *outLen = k;
    // A raw result is k bytes long, so a size query is answered without running the RSA operation.
    if (pOut == nullptr) return CKR_OK;
    if (avail < k) return CKR_BUFFER_TOO_SMALL;
    return vxRsaEncrypt(&w.key, pSignature, pOut) == 0 ? CKR_OK : CKR_DATA_INVALID;
  }
  // With padding, the data length is known only after the block is opened, so a size query also
  // does the full computation. The data goes to a local buffer first, which leaves pOut untouched
  // when it is too small.
  if (vxRsaEncrypt(&w.key, pSignature, w.block) != 0) return CKR_DATA_INVALID;
  unsigned char data[VX_RSA_MAX_BYTES];
  int n = 0;
  if (vxRsaUnpadForRecover(w.block, int(k), VX_RSA_HASH_NONE, data, &n) != 0) return CKR_SIGNATURE_INVALID;
  *outLen = CK_ULONG(n);
  if (pOut == nullptr) return CKR_OK;
  if (avail < CK_ULONG(n)) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(pOut, data, size_t(n));
  return CKR_OK;
}

CK_RV rsaDecrypt(PkcsToken* token, OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen,
                 unsigned char* pOut, CK_ULONG avail, CK_ULONG* outLen) noexcept {
  PkcsObject* key = slotKey(token, slot);
  if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  RsaWork w;
  bool onToken = false;
  CK_ULONG k = 0;
  CK_RV rv = privateKeyFor(key, w, &onToken, &k);
  if (rv != CKR_OK) return rv;
  // The length must match exactly; a shorter ciphertext is not extended with zeros.
  if (ulInLen != k || pIn == nullptr) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  bool raw = slot->mechanism == CKM_RSA_X_509;
  if (raw) {
    *outLen = k;
    // A raw result has a known length, so size queries and short buffers return here, before any
    // private operation. A padded decryption has to run it even for a size query.
    if (pOut == nullptr) return CKR_OK;
    if (avail < k) return CKR_BUFFER_TOO_SMALL;
  }
  if (onToken) {
    // The result kept from a size query serves the real call only for the
    // same input; any other input is computed afresh.
    bool kept = slot->rsaResult != nullptr && slot->rsaResultLen == k &&
                std::memcmp(slot->rsaResult + k, pIn, k) == 0;
    // The kept buffer is 2 * k bytes: the result first, then the input that produced it. With k =
    // 256 the result is in bytes 0 to 255 and the input in bytes 256 to 511.
    if (kept) {
      std::memcpy(w.block, slot->rsaResult, k);
    } else {
      // The old result is released and both fields are cleared before the token is called, so a
      // failure below cannot leave the slot pointing at freed memory.
      if (slot->rsaResult != nullptr) vxFreeMemory(slot->rsaResult);
      slot->rsaResult = nullptr;
      slot->rsaResultLen = 0;
      rv = execOnToken(key, pIn, k, w.block);
      if (rv != CKR_OK) return rv;
      auto* keep = static_cast<unsigned char*>(vxAllocateMemory(long(2 * k)));
      if (keep == nullptr) return CKR_HOST_MEMORY;
      std::memcpy(keep, w.block, k);
      // The input is stored beside the result so that a later call can check it is asking for the
      // same decryption.
      std::memcpy(keep + k, pIn, k);
      slot->rsaResult = keep;
      slot->rsaResultLen = k;
    }
  } else if (vxRsaDecrypt(&w.key, pIn, w.block) != 0) {
    return CKR_DATA_INVALID;
  }
  if (raw) {
    // pOut and avail were already checked in the raw branch above.
    std::memcpy(pOut, w.block, k);
    return CKR_OK;
  }
  unsigned char msg[VX_RSA_MAX_BYTES];
  int n = 0;
  // The message goes to a local buffer because its length is unknown until the padding is removed.
  // The length is then reported even when the caller's buffer turns out to be too small.
  rv = vxRsaUnpadDecrypted(w.block, int(k), msg, &n) == 0 ? CKR_OK : CKR_ENCRYPTED_DATA_INVALID;
  if (rv == CKR_OK) {
    *outLen = CK_ULONG(n);
    if (pOut != nullptr) {
      if (avail < CK_ULONG(n)) rv = CKR_BUFFER_TOO_SMALL;
      else std::memcpy(pOut, msg, size_t(n));
    }
  }
  OPENSSL_cleanse(msg, sizeof msg);
  return rv;
}

CK_RV rsaSign(PkcsToken* token, OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen,
              unsigned char* pOut, CK_ULONG avail, CK_ULONG* outLen) noexcept {
  // A null deferred argument makes the signature be computed before returning.
  return rsaSignDeferred(token, slot, pIn, ulInLen, pOut, avail, outLen, nullptr);
}

CK_RV rsaSignDeferred(PkcsToken* token, OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen,
                      unsigned char* pOut, CK_ULONG avail, CK_ULONG* outLen, RsaDeferredOp* deferred) noexcept {
  PkcsObject* key = slotKey(token, slot);
  if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  RsaWork w;
  bool onToken = false;
  CK_ULONG k = 0;
  CK_RV rv = privateKeyFor(key, w, &onToken, &k);
  if (rv != CKR_OK) return rv;
  *outLen = k;
  if (ulInLen > k) return CKR_DATA_LEN_RANGE;
  static const unsigned char empty = 0;
  const unsigned char* in = ulInLen ? pIn : &empty;
  unsigned long crv = slot->mechanism == CKM_RSA_X_509
                          ? vxRsaPadX509(in, int(ulInLen), w.block, int(k))
                          : vxRsaPadForSign(in, int(ulInLen), w.block, int(k), hashIdOf(slot->mechanism));
  // Padding comes before the size query returns, so data that is too long is refused on the first
  // call and not only on the real one.
  if (crv != 0) return CKR_DATA_LEN_RANGE;
  if (pOut == nullptr) return CKR_OK;
  if (avail < k) return CKR_BUFFER_TOO_SMALL;
  // Token signing happens at once even when the caller offers a deferred operation; pending is
  // then left as it was, so the caller must check it before computing anything.
  if (onToken) return execOnToken(key, w.block, k, pOut);
  if (deferred != nullptr) {
    // The caller computes it after leaving the token.
    std::memcpy(&deferred->key, &w.key, sizeof w.key);
    // Key and block are copied because w is wiped on return. Only the pointer to the output is
    // kept, so pOut must stay valid until the caller has finished the operation.
    std::memcpy(deferred->block, w.block, sizeof w.block);
    deferred->out = pOut;
    deferred->pending = true;
    return CKR_OK;
  }
  // Signing is the private operation on the padded block, hence the decrypt call.
  return vxRsaDecrypt(&w.key, w.block, pOut) == 0 ? CKR_OK : CKR_DATA_INVALID;
}

// ---- C_GenerateKeyPair --------------------------------------------------------------------

namespace {

// Gives the template a value buffer of len bytes for this type. A node that already exists is
// reused, so the template does not gain a second entry of the same type.
CK_RV attach(Template* t, CK_ATTRIBUTE_TYPE type, int32_t len, TemplateAttr** node) noexcept {
  TemplateAttr* a = tFind(t, type);
  if (a == nullptr) return tAddAllocAttr(t, type, len, node);
  *node = a;
  return aAlloc(a, len);
}

// Destroys a private key made before a later step failed.
void dropKey(PkcsToken* token, CK_OBJECT_HANDLE h) noexcept {
  PkcsObject* o = findPkcsObject(token, h);
  if (o == nullptr) return;
  const TokenEngine* e = token->tokenEngine;
  // A null session marks a token object, whose key must also be deleted on the token. That comes
  // first because it needs the engine handle from the record that the next call destroys.
  if (o->session == nullptr && e != nullptr && e->DestroyObject != nullptr)
    (void)e->DestroyObject(&token->context, o->engineHandle);
  (void)sess_destroyObject(o);
}

CK_RV generatePair(PkcsSession* s, Template* pub, Template* prv, CK_OBJECT_HANDLE* phPublicKey,
                   CK_OBJECT_HANDLE* phPrivateKey, vx::Trace& tr) noexcept {
  PkcsToken* token = s->token;
  if (s->formatting != 0) {
    tr.out("Formatting sesison");
    return CKR_SESSION_HANDLE_INVALID;
  }
  bool pubTok = tGet(pub, CKA_TOKEN, 0) != 0, prvTok = tGet(prv, CKA_TOKEN, 0) != 0;
  bool pubPriv = tGet(pub, CKA_PRIVATE, 0) != 0, prvPriv = tGet(prv, CKA_PRIVATE, 0) != 0;
  // A read-only session can still generate a pair when both keys are session objects.
  if (s->readOnly != 0 && (pubTok || prvTok)) return CKR_SESSION_READ_ONLY;
  HardwareCaps caps;
  std::memset(&caps, 0, sizeof caps);
  // These limits hold for virtual tokens and for engines that report no capabilities.
  caps.rsaMinKeyBitSize = 512;
  caps.rsaMaxKeyBitSize = 2048;
  bool virt = isVirtualToken(token);
  const TokenEngine* e = token->tokenEngine;
  if (!virt && e != nullptr) {
    if (e->GetKeyTypeSupported != nullptr) {
      CK_RV rv = e->GetKeyTypeSupported(&token->context, CKK_RSA);
      if (rv != CKR_OK) return rv;
    }
    if (e->GetHardwareCaps != nullptr) {
      CK_RV rv = e->GetHardwareCaps(&token->context, &caps);
      if (rv != CKR_OK) return rv;
    }
    // 0 means not reported.
    if (caps.rsaMinKeyBitSize == 0) caps.rsaMinKeyBitSize = 512;
    if (caps.rsaMaxKeyBitSize == 0) caps.rsaMaxKeyBitSize = 2048;
  }
  bool needLogin = prvPriv || pubPriv;
  // On a FIPS token without a login value of 1, a private token key does not by itself demand a
  // user login here; only a private public-key object does. The check below then decides whether
  // generation may go on.
  if (caps.fips != 0 && token->login != 1 && prvTok) needLogin = pubPriv;
  if (needLogin) {
    if (isUserAuthenticated(token) == 0) return CKR_USER_NOT_LOGGED_IN;
    CK_RV rv = checkUserPinExpired(token);
    if (rv != CKR_OK) return rv;
  }
  if (caps.fips != 0 && prvPriv && isUserAuthenticated(token) == 0) {
    int admin = 0;
    // A property that cannot be read counts as 0, which refuses generation. Without an
    // authenticated user it goes on only when AdminGenKey is nonzero and the token's login value
    // is 0.
    if (vxPropGetInt("AdminGenKey", &admin) != 0) admin = 0;
    if (admin == 0 || token->login != 0) return CKR_USER_NOT_LOGGED_IN;
  }
  TemplateAttr* pe = tFind(pub, CKA_PUBLIC_EXPONENT);
  if (pe != nullptr) {
    const unsigned char* p;
    int32_t n;
    aBigInt(pe, &p, &n);
    // The exponent is handled as a 32-bit number from here on, so a longer one is refused before
    // tGetPubExp reads it.
    if (n > 4) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  uint32_t e32 = tGetPubExp(pub);
  CK_ULONG bits = tGet(pub, CKA_MODULUS_BITS, 0);
  tRemove(pub, CKA_MODULUS_BITS);
  // A missing CKA_MODULUS_BITS reads as 0 and fails the minimum. Requiring whole bytes, so that
  // 2048 passes and 2047 does not, makes the later bits / 8 exact.
  if (bits % 8 != 0 || bits < caps.rsaMinKeyBitSize || bits > caps.rsaMaxKeyBitSize) {
    tr.num("bits", bits).num("hard.rsaMaxKeyBitSize", caps.rsaMaxKeyBitSize).out("Key size invalid");
    return CKR_KEY_SIZE_RANGE;
  }
  // The function is declared weak, so its address is null when no definition is linked in, and the
  // step is then skipped.
  if (prvTok && uiCheck2ndAuthCreate != nullptr) {
    CK_RV rv = uiCheck2ndAuthCreate(token, s, prv);
    if (rv != CKR_OK) return rv;
  }
  RsaWork w;
  uint32_t pubExp = 0;
  CK_OBJECT_HANDLE hPrv = 0;
  // The token generates the pair itself only for a private token object on a real token that
  // reports the ability. In the other cases the pair is made in the host and stored through
  // obCreate.
  if (!virt && prvTok && caps.rsaGenerate != 0 && e != nullptr && e->GenKeyPair != nullptr) {
    CK_RV rv = tAdjust_PrvKey(prv);
    if (rv != CKR_OK) return rv;
    EngineHandle eh = 0;
    rv = e->GenKeyPair(&token->context, bits, prv, e32, &eh);
    if (rv != CKR_OK) return rv;
    PkcsObject* o = allocatePkcsObject(token, eh);
    if (o == nullptr) {
      // No object record refers to the new key yet, so dropKey could not find it; it has to be
      // destroyed through its engine handle.
      if (e->DestroyObject != nullptr) (void)e->DestroyObject(&token->context, eh);
      return CKR_HOST_MEMORY;
    }
    hPrv = o->handle;
    *phPrivateKey = hPrv;
    if (phPublicKey == nullptr) return CKR_OK;
    // The public object is built from the modulus and exponent read back from the new key. If they
    // cannot be read, the private key is removed again.
    rv = obReadRsaKey(o, false, &w.key);
    if (rv != CKR_OK) {
      dropKey(token, hPrv);
      *phPrivateKey = 0;
      return rv;
    }
    (void)vxRsaExport(&w.key, nullptr, &pubExp, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  } else {
    // The sizes vxRsaExport writes: n and d ceil(bits/8) bytes, the primes
    // and the CRT values ceil(bits/16) bytes (p has (bits + 1) / 2 bits).
    int32_t modLen = int32_t((bits + 7) / 8), half = int32_t((bits + 15) / 16);
    TemplateAttr *mod, *exp, *d, *p, *q, *dp, *dq, *qi;
    // The buffers are attached before generation because vxRsaExport writes straight into them.
    // For 2048 bits modLen is 256 and half is 128. An allocation failure returns here, before any
    // key exists.
    CK_RV rv = attach(prv, CKA_MODULUS, modLen, &mod);
    if (rv == CKR_OK) rv = attach(prv, CKA_PUBLIC_EXPONENT, 4, &exp);
    if (rv == CKR_OK) rv = attach(prv, CKA_PRIVATE_EXPONENT, modLen, &d);
    if (rv == CKR_OK) rv = attach(prv, CKA_PRIME_1, half, &p);
    if (rv == CKR_OK) rv = attach(prv, CKA_PRIME_2, half, &q);
    if (rv == CKR_OK) rv = attach(prv, CKA_EXPONENT_1, half, &dp);
    if (rv == CKR_OK) rv = attach(prv, CKA_EXPONENT_2, half, &dq);
    if (rv == CKR_OK) rv = attach(prv, CKA_COEFFICIENT, half, &qi);
    if (rv != CKR_OK) return rv;
    unsigned long crv = vxRsaGenerate(&w.key, int(bits), e32, nullptr);
    if (crv != 0) return crv;
    crv = vxRsaExport(&w.key, mod->data, &pubExp, d->data, p->data, q->data, dp->data, dq->data, qi->data);
    if (crv != 0) return crv;
    // The exponent is stored last because its value is known only after the export fills pubExp.
    aStore_pubExp(exp, pubExp);
    rv = obCreate(s, prv, &hPrv);
    if (rv != CKR_OK) return rv;
    *phPrivateKey = hPrv;
    if (phPublicKey == nullptr) return CKR_OK;
  }
  TemplateAttr *mod, *exp;
  CK_RV rv = attach(pub, CKA_MODULUS, int32_t(bits / 8), &mod);
  if (rv == CKR_OK) rv = attach(pub, CKA_PUBLIC_EXPONENT, 4, &exp);
  if (rv == CKR_OK) {
    // The key block holds the modulus right-aligned in a field of VX_RSA_MAX_BYTES, so the value
    // is its last bits / 8 bytes: the last 128 for a 1024-bit key.
    std::memcpy(mod->data, w.key.modulus + (VX_RSA_MAX_BYTES - bits / 8), bits / 8);
    aStore_pubExp(exp, pubExp);
    CK_OBJECT_HANDLE hPub = 0;
    rv = obCreate(s, pub, &hPub);
    if (rv == CKR_OK) *phPublicKey = hPub;
  }
  if (rv != CKR_OK) {
    // The caller gets both keys or neither: a failure with the public object removes the private
    // key and clears its handle.
    dropKey(token, hPrv);
    *phPrivateKey = 0;
  }
  return rv;
}

}  // namespace

VX_API CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                               CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                               CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  vx::Trace tr(kComponent, "C_GenerateKeyPair");
  tr.hex("hSession", hSession);
  if (tr.on() && pMechanism != nullptr) vxLogStruct(tr.handle(), "pMechanism", logMech, pMechanism, nullptr);
  tr.enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  // Once the call object is ok, each exit passes its result through call.finish. The handle is
  // cleared right after this check, so later failures leave 0 in it.
  if (phPrivateKey == nullptr) return tr.leave(call.finish(CKR_ARGUMENTS_BAD));
  *phPrivateKey = 0;
  if (pMechanism == nullptr || ulPublicKeyAttributeCount == 0 || ulPrivateKeyAttributeCount == 0)
    return tr.leave(call.finish(CKR_ARGUMENTS_BAD));
  TemplateHolder pub, prv;
  CK_RV rv = templCheckInput(pPublicKeyTemplate, ulPublicKeyAttributeCount);
  // Each template is checked before it is imported, and the later steps change only the imported
  // copies, not the caller's arrays.
  if (rv == CKR_OK) rv = tImport(pub.get(), pPublicKeyTemplate, ulPublicKeyAttributeCount);
  if (rv == CKR_OK) rv = templCheckInput(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
  if (rv == CKR_OK) rv = tImport(prv.get(), pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  const MechanismDef* row = findMechanism(pMechanism->mechanism);
  if (row == nullptr || (row->flags & CKF_GENERATE_KEY_PAIR) == 0)
    return tr.leave(call.finish(CKR_MECHANISM_INVALID));
  rv = tAdjust_Regular(pub.get(), CKO_PUBLIC_KEY, CKK_RSA, CD_REQUIRED_GENERATE, CD_FORBIDDEN_GENERATE);
  if (rv == CKR_OK) rv = tAdjust_Regular(prv.get(), CKO_PRIVATE_KEY, CKK_RSA, CD_REQUIRED_GENERATE, CD_FORBIDDEN_GENERATE);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  tSet(pub.get(), CKA_LOCAL, 1);
  tSet(prv.get(), CKA_LOCAL, 1);
  // A missing CKA_EXTRACTABLE counts as false, so the key is then marked as never extractable.
  tSet(prv.get(), CKA_NEVER_EXTRACTABLE, tGet(prv.get(), CKA_EXTRACTABLE, 0) != 0 ? 0 : 1);
  PkcsSession* s = nullptr;
  // The session is entered only after the templates and the mechanism have passed, so bad
  // arguments are reported before a bad session handle.
  rv = call.enterSession(hSession, &s);
  if (rv == CKR_OK) rv = generatePair(s, pub.get(), prv.get(), phPublicKey, phPrivateKey, tr);
  rv = call.finish(rv);
  if (rv == CKR_OK) {
    tr.leaving().hex("*phPrivateKey", *phPrivateKey);
    if (phPublicKey != nullptr) tr.hex("*phPublicKey", *phPublicKey);
  }
  return tr.leave(rv);
}
