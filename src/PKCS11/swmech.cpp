// Host-side mechanisms on an operation slot (ciphers, MACs, HMACs, digests)
// and C_GenerateKey (see mech.h).
#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "PKCS11/classdef.h"
#include "PKCS11/mech.h"
#include "TOOL/trace.h"
#include "legacy/legacyPinToKey.h"
#include "varnex/vxcrypto.h"

namespace {

// Runs the ciphers, CBC-MACs, HMACs and digests of an operation slot in software, and generates or
// derives secret keys. An operation passes through softMechInit, optional softMechUpdate calls and
// softMechFinal, which share the slot's crypto context, recorded mechanism and macLen; each step
// looks the mechanism up again in mapOf. A null output buffer asks for the length, and a buffer
// that is too short is refused before data is processed. C_GenerateKey checks the template,
// settles type and size through genRule, lets fillValue write the bytes and then creates the
// object in the session.
constexpr const char* kComponent = "PKCS11.soft";

// CK_PBE_PARAMS of PKCS #11 (native widths).
struct PbeParams {
  // An output, unlike the other pointers: softGenPbePKCS12 writes eight derived bytes here when
  // the mechanism wants an IV, so the caller must provide that much room.
  CK_BYTE_PTR pInitVector;
  CK_UTF8CHAR_PTR pPassword;
  CK_ULONG ulPasswordLen;
  CK_BYTE_PTR pSalt;
  CK_ULONG ulSaltLen;
  CK_ULONG ulIteration;
};

// Longest PBKDF2 password accepted; a longer one is no plausible length.
constexpr CK_ULONG kMaxPbkdf2Password = 4096;
// Largest secret key the object layer stores, in bytes.
constexpr CK_ULONG kMaxSecretKeyLen = 256;

// Selects the path through init, update and final. Ecb and Cbc return as many bytes as they take,
// while CbcPad is separate because its output length has to be asked of the crypto layer.
enum class Kind { None, Ecb, Cbc, CbcPad, Stream, Mac, Hmac, Hash };

struct MechMap {
  Kind kind;
  vxCryptoSelector sel;
  CK_ULONG macLen;      // fixed MAC length, or the maximum of a *_GENERAL
  bool general;         // the MAC length is the CK_MAC_GENERAL_PARAMS value
};

// An unlisted mechanism gives Kind::None rather than an error: softMechInit then only records its
// number, and update and final do no work for it. The fixed MAC lengths are half a block (4 of 8
// bytes for DES, 8 of 16 for AES); the general forms allow up to the whole block or digest.
MechMap mapOf(CK_MECHANISM_TYPE m) noexcept {
  switch (m) {
    case CKM_DES_ECB: return {Kind::Ecb, vxCryptoAlgDES, 0, false};
    case CKM_DES_CBC: return {Kind::Cbc, vxCryptoAlgDES, 0, false};
    case CKM_DES_CBC_PAD: return {Kind::CbcPad, vxCryptoAlgDES, 0, false};
    case CKM_DES3_ECB: return {Kind::Ecb, vxCryptoAlgDES3, 0, false};
    case CKM_DES3_CBC: return {Kind::Cbc, vxCryptoAlgDES3, 0, false};
    case CKM_DES3_CBC_PAD: return {Kind::CbcPad, vxCryptoAlgDES3, 0, false};
    case CKM_AES_ECB: return {Kind::Ecb, vxCryptoAlgAES, 0, false};
    case CKM_AES_CBC: return {Kind::Cbc, vxCryptoAlgAES, 0, false};
    case CKM_AES_CBC_PAD: return {Kind::CbcPad, vxCryptoAlgAES, 0, false};
    case CKM_RC4: return {Kind::Stream, vxCryptoAlgRC4, 0, false};
    case CKM_DES_MAC: return {Kind::Mac, vxCryptoAlgDES, 4, false};
    case CKM_DES_MAC_GENERAL: return {Kind::Mac, vxCryptoAlgDES, 8, true};
    case CKM_DES3_MAC: return {Kind::Mac, vxCryptoAlgDES3, 4, false};
    case CKM_DES3_MAC_GENERAL: return {Kind::Mac, vxCryptoAlgDES3, 8, true};
    case CKM_AES_MAC: return {Kind::Mac, vxCryptoAlgAES, 8, false};
    case CKM_AES_MAC_GENERAL: return {Kind::Mac, vxCryptoAlgAES, 16, true};
    case CKM_MD5_HMAC: return {Kind::Hmac, vxCryptoAlgMD5, 16, false};
    case CKM_MD5_HMAC_GENERAL: return {Kind::Hmac, vxCryptoAlgMD5, 16, true};
    case CKM_SHA_1_HMAC: return {Kind::Hmac, vxCryptoAlgSHA1, 20, false};
    case CKM_SHA_1_HMAC_GENERAL: return {Kind::Hmac, vxCryptoAlgSHA1, 20, true};
    case CKM_MD5:
    // The hash-with-RSA mechanisms share the plain digest's entry, so only their hash is computed
    // here; no RSA step takes place in these functions.
    case CKM_MD5_RSA_PKCS: return {Kind::Hash, vxCryptoAlgMD5, 0, false};
    case CKM_SHA_1:
    case CKM_SHA1_RSA_PKCS: return {Kind::Hash, vxCryptoAlgSHA1, 0, false};
    case CKM_SHA256:
    case CKM_SHA256_RSA_PKCS: return {Kind::Hash, vxCryptoAlgSHA256, 0, false};
    default: return {Kind::None, nullptr, 0, false};
  }
}

// PKCS #11 has separate length errors for ciphertext and plaintext, so the direction kept in the
// context selects the code.
CK_RV lenRange(const OperationState* s) noexcept {
  return s->ctx.direction == VX_DECRYPT ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
}

CK_RV dataInvalid(const OperationState* s) noexcept {
  return s->ctx.direction == VX_DECRYPT ? CKR_ENCRYPTED_DATA_INVALID : CKR_DATA_INVALID;
}

// Feeds a digest, HMAC or CBC-MAC in pieces that fit the int lengths.
CK_RV feed(OperationState* s, Kind k, const unsigned char* in, CK_ULONG len) noexcept {
  while (len > 0) {
    // One call gets at most 1 GiB: 0x90000000 bytes go in as 0x40000000, 0x40000000 and
    // 0x10000000. A zero length skips the loop, so the input pointer may then be null.
    int n = len > 0x40000000UL ? 0x40000000 : int(len);
    unsigned long rv = k == Kind::Hash ? vxCryptoHashUpdate(&s->ctx, in, n)
                       : k == Kind::Hmac ? vxCryptoHmacUpdate(&s->ctx, in, n)
                                         : vxCryptoMacUpdate(&s->ctx, in, n);
    if (rv != 0) return CKR_FUNCTION_FAILED;
    in += n;
    len -= CK_ULONG(n);
  }
  return CKR_OK;
}

// The blocks of an unpadded ECB or CBC pass.
CK_RV blocks(OperationState* s, Kind k, const unsigned char* in, CK_ULONG len, unsigned char* out) noexcept {
  if (len == 0) return CKR_OK;
  // Both callers have already refused lengths above INT_MAX, so the casts keep the value.
  unsigned long rv = k == Kind::Ecb ? vxCryptoEcb(&s->ctx, in, int(len), out) : vxCryptoCbcRaw(&s->ctx, in, int(len), out);
  if (rv == VX_E_BAD_LENGTH) return lenRange(s);
  return rv == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

}  // namespace

bool isHashRsaMech(CK_MECHANISM_TYPE m) noexcept {
  return m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS || m == CKM_SHA256_RSA_PKCS;
}

// Fetches the key value, settles the MAC length and sets up the context for the mapped kind. The
// mechanism is recorded only after everything succeeded; on failure the context is freed instead.
// A digest needs no key, so key may be null for it, while the keyed kinds insist on a secret key
// object.
CK_RV softMechInit(OperationState* slot, CK_MECHANISM_TYPE mechanism, int direction, PkcsObject* key,
                   const void* pParameter, CK_ULONG ulParameterLen) noexcept {
  MechMap m = mapOf(mechanism);
  if (m.kind == Kind::None) {
    slot->mechanism = mechanism;
    return CKR_OK;
  }
  TemplateAttr value;
  aInit(&value, CKA_VALUE);
  bool haveKey = false;
  CK_RV rv = CKR_OK;
  if (key != nullptr && obRead(key, CKA_CLASS) == CKO_SECRET_KEY) {
    rv = obAllocAndReadAttr(key, &value, CKA_VALUE);
    // Reading can fail in two ways, through the call's result or through an error stored in the
    // attribute, and both must be clear before the value counts as a key.
    if (rv == CKR_OK && value.error != 0) rv = value.error;
    haveKey = rv == CKR_OK && value.size >= 0;
  }
  if (rv == CKR_OK && m.kind != Kind::Hash && !haveKey) {
    // Every keyed mechanism needs a secret key: an HMAC or MAC under an
    // empty key would be one that anybody can compute.
    rv = CKR_KEY_TYPE_INCONSISTENT;
  }
  if (rv == CKR_OK) {
    CK_ULONG macLen = m.macLen;
    if (m.general) {
      if (pParameter == nullptr || ulParameterLen != sizeof(CK_ULONG)) {
        rv = CKR_MECHANISM_PARAM_INVALID;
      } else {
        // Copied bytewise because the caller's parameter need not be aligned. With
        // CKM_DES3_MAC_GENERAL a value of 6 is kept, while 9 exceeds the maximum of 8 and is
        // refused.
        std::memcpy(&macLen, pParameter, sizeof macLen);
        if (macLen > m.macLen) rv = CKR_MECHANISM_PARAM_INVALID;
      }
    }
    slot->macLen = macLen;
  }
  if (rv == CKR_OK) {
    const void* k = value.data;
    // A negative size gets this far only for a digest, which takes no key; the keyed kinds were
    // refused above.
    int klen = value.size < 0 ? 0 : value.size;
    unsigned long crv = 0;
    switch (m.kind) {
      case Kind::Ecb: crv = vxCryptoEcbInit(&slot->ctx, m.sel, direction, k, klen); break;
      case Kind::Cbc:
      case Kind::CbcPad: {
        bool noIv = pParameter == nullptr || ulParameterLen == 0;
        // The bound is checked on the CK_ULONG, before the cast to int below could cut off a huge
        // length. A missing or empty parameter goes on as a null IV of length 0.
        if (!noIv && ulParameterLen > VX_CRYPTO_BLOCK_AREA) crv = VX_E_BAD_ARGUMENT;
        else
          crv = vxCryptoCbcInit(&slot->ctx, m.sel, direction, k, klen, noIv ? nullptr : pParameter,
                                noIv ? 0 : int(ulParameterLen));
        break;
      }
      case Kind::Stream: crv = vxCryptoStreamInit(&slot->ctx, m.sel, k, klen); break;
      case Kind::Mac: crv = vxCryptoMacInit(&slot->ctx, m.sel, k, klen); break;
      case Kind::Hmac: crv = vxCryptoHmacInit(&slot->ctx, m.sel, k, klen); break;
      case Kind::Hash: crv = vxCryptoHashInit(&slot->ctx, m.sel); break;
      case Kind::None: break;
    }
    // A failed set-up of any kind is reported under this one code, so it does not tell a bad IV
    // from a key the cipher would not take.
    if (crv != 0) rv = CKR_MECHANISM_PARAM_INVALID;
  }
  aFree(&value);  // wipes the copy of the key value
  if (rv == CKR_OK) slot->mechanism = mechanism;
  else vxCryptoFree(&slot->ctx);
  return rv;
}

// Digests and MACs only absorb input and produce 0 bytes. The ciphers store the needed size in
// *produced before they check the buffer, so a caller that gets CKR_BUFFER_TOO_SMALL also learns
// how much room to provide and can repeat the call with the same input.
CK_RV softMechUpdate(OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen, unsigned char* pOut,
                     CK_ULONG avail, CK_ULONG* produced) noexcept {
  MechMap m = mapOf(slot->mechanism);
  *produced = 0;
  switch (m.kind) {
    case Kind::Hash:
    case Kind::Hmac:
    case Kind::Mac: return feed(slot, m.kind, pIn, ulInLen);
    case Kind::Ecb:
    case Kind::Cbc:
      *produced = ulInLen;
      if (pOut == nullptr) return CKR_OK;
      // Comes after the size query, so asking for the length succeeds even for a partial block.
      // With AES, 20 bytes fail here and 32 pass.
      if (ulInLen > CK_ULONG(INT_MAX) || ulInLen % CK_ULONG(slot->ctx.blockSize) != 0) return lenRange(slot);
      if (avail < ulInLen) return CKR_BUFFER_TOO_SMALL;
      return blocks(slot, m.kind, pIn, ulInLen, pOut);
    case Kind::CbcPad: {
      if (ulInLen > CK_ULONG(INT_MAX)) return lenRange(slot);
      int n = 0;
      // A first pass without buffers only asks how many bytes would come out. The real pass below
      // relies on this one leaving the context unchanged; otherwise the input would count twice.
      unsigned long rv = vxCryptoCbc(&slot->ctx, nullptr, int(ulInLen), nullptr, &n);
      if (rv != 0) return rv == VX_E_BAD_LENGTH ? lenRange(slot) : CKR_FUNCTION_FAILED;
      *produced = CK_ULONG(n);
      if (pOut == nullptr) return CKR_OK;
      if (avail < CK_ULONG(n)) return CKR_BUFFER_TOO_SMALL;
      rv = vxCryptoCbc(&slot->ctx, pIn, int(ulInLen), pOut, &n);
      if (rv != 0) return rv == VX_E_BAD_LENGTH ? lenRange(slot) : CKR_FUNCTION_FAILED;
      *produced = CK_ULONG(n);
      return CKR_OK;
    }
    case Kind::Stream:
      *produced = ulInLen;
      if (pOut == nullptr) return CKR_OK;  // the key stream does not move
      // The stream set-up is given no direction, so the plain data code is returned here instead
      // of asking lenRange.
      if (ulInLen > CK_ULONG(INT_MAX)) return CKR_DATA_LEN_RANGE;
      if (avail < ulInLen) return CKR_BUFFER_TOO_SMALL;
      if (ulInLen > 0 && vxCryptoStream(&slot->ctx, pIn, int(ulInLen), pOut) != 0) return CKR_FUNCTION_FAILED;
      return CKR_OK;
    case Kind::None: return CKR_OK;
  }
  return CKR_OK;
}

// Takes the last piece of input together with the end of the operation, so a single-part operation
// can go straight from softMechInit to here. As in softMechUpdate, a size query or a short buffer
// returns before input is consumed, and the caller can call again.
CK_RV softMechFinal(OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen, unsigned char* pOut,
                    CK_ULONG avail, CK_ULONG* produced) noexcept {
  MechMap m = mapOf(slot->mechanism);
  switch (m.kind) {
    case Kind::Hmac:
    case Kind::Mac:
    case Kind::Hash: {
      // A digest is returned whole, a MAC or HMAC at the length settled in softMechInit:
      // CKM_AES_MAC gives 8 bytes of the 16-byte block, and CKM_AES_MAC_GENERAL with a parameter
      // of 12 gives 12.
      CK_ULONG need = m.kind == Kind::Hash ? CK_ULONG(slot->ctx.digestSize) : slot->macLen;
      *produced = need;
      if (pOut == nullptr) return CKR_OK;
      if (avail < need) return CKR_BUFFER_TOO_SMALL;
      // Must stay below the two buffer checks: if the input were absorbed earlier, a repeated call
      // after a size query would hash it a second time.
      CK_RV rv = feed(slot, m.kind, pIn, ulInLen);
      if (rv != CKR_OK) return rv;
      // The crypto layer writes its full result, which may be longer than the caller's buffer, so
      // it lands here first and only the leading bytes are copied out. The longest result among
      // the mapped mechanisms is the 32 bytes of SHA-256.
      unsigned char full[64];
      int n = 0;
      unsigned long crv;
      if (m.kind == Kind::Hash) {
        crv = vxCryptoHashResult(&slot->ctx, full, &n);
      } else if (m.kind == Kind::Hmac) {
        crv = vxCryptoHmacResult(&slot->ctx, full, &n);
      } else {
        // Empty data is MACed as one zero block: the MAC of nothing would
        // otherwise be the zero IV itself, the same under every key.
        static const unsigned char zeros[VX_CRYPTO_BLOCK_AREA] = {};
        crv = 0;
        if (slot->ctx.pendingCount == 0 && CRYPTO_memcmp(slot->ctx.chain, zeros, size_t(slot->ctx.blockSize)) == 0)
          crv = vxCryptoMacUpdate(&slot->ctx, zeros, slot->ctx.blockSize);
        if (crv == 0) crv = vxCryptoMacResult(&slot->ctx, VX_PAD_ZERO, full, &n);
      }
      if (crv == 0 && CK_ULONG(n) >= need) std::memcpy(pOut, full, need);
      // For a truncated MAC this buffer still holds the bytes that the caller was not given, so it
      // is wiped on success and failure alike.
      OPENSSL_cleanse(full, sizeof full);
      return crv == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    case Kind::CbcPad: {
      if (ulInLen > CK_ULONG(INT_MAX)) return lenRange(slot);
      int n = 0;
      // Same two passes as in softMechUpdate: this one has no output buffer and yields the size,
      // the second one writes. A failure in either is reported as invalid data for the direction
      // in use.
      if (vxCryptoCbcFinal(&slot->ctx, pIn, int(ulInLen), VX_PAD_PKCS7, nullptr, &n) != 0) return dataInvalid(slot);
      *produced = CK_ULONG(n);
      if (pOut == nullptr) return CKR_OK;
      if (avail < CK_ULONG(n)) return CKR_BUFFER_TOO_SMALL;
      if (vxCryptoCbcFinal(&slot->ctx, pIn, int(ulInLen), VX_PAD_PKCS7, pOut, &n) != 0) return dataInvalid(slot);
      *produced = CK_ULONG(n);
      return CKR_OK;
    }
    case Kind::Stream:
      *produced = ulInLen;
      if (pOut == nullptr) return CKR_OK;
      if (ulInLen > CK_ULONG(INT_MAX)) return CKR_DATA_LEN_RANGE;
      if (avail < ulInLen) return CKR_BUFFER_TOO_SMALL;
      if (pIn != nullptr && ulInLen > 0 && vxCryptoStream(&slot->ctx, pIn, int(ulInLen), pOut) != 0)
        return CKR_FUNCTION_FAILED;
      return CKR_OK;
    case Kind::Ecb:
    case Kind::Cbc:
      // A null input means there is no last piece, whatever length came with it; the call then
      // succeeds with 0 bytes produced.
      if (pIn == nullptr) ulInLen = 0;
      *produced = ulInLen;
      if (pOut == nullptr) return CKR_OK;
      if (avail < ulInLen) return CKR_BUFFER_TOO_SMALL;
      if (ulInLen > CK_ULONG(INT_MAX) || ulInLen % CK_ULONG(slot->ctx.blockSize) != 0) return lenRange(slot);
      return blocks(slot, m.kind, pIn, ulInLen, pOut);
    case Kind::None: return CKR_OK;
  }
  return CKR_OK;
}

// ---- Key derivations ---------------------------------------------------------------------

CK_RV softGenPbePKCS5(const CK_MECHANISM* pMechanism, unsigned char* key, CK_ULONG keyLen) noexcept {
  // The size must match exactly before the structure is copied. The copy also means that the
  // checked fields are the ones used later, and that the caller's parameter need not be aligned.
  if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != sizeof(CK_PKCS5_PBKD2_PARAMS))
    return CKR_MECHANISM_PARAM_INVALID;
  CK_PKCS5_PBKD2_PARAMS p;
  std::memcpy(&p, pMechanism->pParameter, sizeof p);
  if (p.saltSource != CKZ_SALT_SPECIFIED) return CKR_MECHANISM_PARAM_INVALID;
  if (p.ulSaltSourceDataLen != 0 && p.pSaltSourceData == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  // HMAC-SHA1 is the one PRF supported, and it takes no parameters, so PRF data is refused rather
  // than ignored.
  if (p.prf != CKP_PKCS5_PBKD2_HMAC_SHA1 || p.pPrfData != nullptr || p.ulPrfDataLen != 0)
    return CKR_MECHANISM_PARAM_INVALID;
  // The password length is read through its pointer, as the standard
  // structure declares it.
  if (p.ulPasswordLen == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  // Read once into a local, so the length that passes the check below is the length used.
  CK_ULONG pwLen = *p.ulPasswordLen;
  if (pwLen > kMaxPbkdf2Password || (pwLen != 0 && p.pPassword == nullptr)) return CKR_MECHANISM_PARAM_INVALID;
  // At least one iteration: 0 derives nothing.
  if (p.ulSaltSourceDataLen > CK_ULONG(INT_MAX) || p.iterations == 0 || p.iterations > CK_ULONG(INT_MAX))
    return CKR_MECHANISM_PARAM_INVALID;
  // Gives the derivation a valid pointer when the password or salt has length 0, since the caller
  // may then pass null.
  static const unsigned char empty = 0;
  unsigned long rv = vxCryptoPbkdf2(vxCryptoAlgSHA1, pwLen ? p.pPassword : &empty, int(pwLen),
                                    p.ulSaltSourceDataLen ? p.pSaltSourceData : &empty, int(p.ulSaltSourceDataLen),
                                    int(p.iterations), key, int(keyLen));
  return rv == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The id tells the PKCS #12 derivation what the bytes are for: fillValue passes 1 for cipher keys
// and 3 for the MAC key. With wantsIv a second run with id 2 derives the IV from the same
// password, salt and iteration count.
CK_RV softGenPbePKCS12(const CK_MECHANISM* pMechanism, vxCryptoSelector hash, unsigned char* key, CK_ULONG keyLen,
                       int id, bool wantsIv) noexcept {
  if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != sizeof(PbeParams))
    return CKR_MECHANISM_PARAM_INVALID;
  PbeParams p;
  std::memcpy(&p, pMechanism->pParameter, sizeof p);
  if (wantsIv && p.pInitVector == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  if ((p.ulPasswordLen != 0 && p.pPassword == nullptr) || (p.ulSaltLen != 0 && p.pSalt == nullptr))
    return CKR_MECHANISM_PARAM_INVALID;
  // The lengths and the count are passed on as int, so larger values are refused here instead of
  // being truncated; zero iterations are refused too.
  if (p.ulPasswordLen > CK_ULONG(INT_MAX) || p.ulSaltLen > CK_ULONG(INT_MAX) || p.ulIteration == 0 ||
      p.ulIteration > CK_ULONG(INT_MAX))
    return CKR_MECHANISM_PARAM_INVALID;
  static const unsigned char empty = 0;
  const void* pw = p.ulPasswordLen ? static_cast<const void*>(p.pPassword) : &empty;
  const void* salt = p.ulSaltLen ? static_cast<const void*>(p.pSalt) : &empty;
  unsigned long rv = vxCryptoPbePkcs12_Raw(hash, pw, int(p.ulPasswordLen), salt, int(p.ulSaltLen),
                                           int(p.ulIteration), id, key, int(keyLen));
  // Runs only after the key was derived, so a failed key derivation leaves the caller's IV buffer
  // untouched. Eight bytes are one DES block.
  if (rv == 0 && wantsIv)
    rv = vxCryptoPbePkcs12_Raw(hash, pw, int(p.ulPasswordLen), salt, int(p.ulSaltLen), int(p.ulIteration), 2,
                               p.pInitVector, 8);
  return rv == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---- C_GenerateKey -----------------------------------------------------------------------

namespace {

struct GenRule {
  CK_KEY_TYPE keyType;
  CK_ULONG size;  // 0: CKA_VALUE_LEN
};

// Gives the key type and size a generation mechanism dictates. A size of 0 hands the choice to the
// caller's CKA_VALUE_LEN, which C_GenerateKey then has to validate.
GenRule genRule(CK_MECHANISM_TYPE m, Template* t) noexcept {
  switch (m) {
    case CKM_DES_KEY_GEN:
    case CKM_PBE_MD5_DES_CBC: return {CKK_DES, 8};
    case CKM_DES2_KEY_GEN:
    case CKM_PBE_SHA1_DES2_EDE_CBC: return {CKK_DES2, 16};
    case CKM_DES3_KEY_GEN:
    case CKM_PBE_SHA1_DES3_EDE_CBC:
    case VXCKM_PIN_DES3_KEY_GEN: return {CKK_DES3, 24};
    case CKM_AES_KEY_GEN: return {CKK_AES, 0};
    case CKM_PBE_SHA1_RC4_128: return {CKK_RC4, 16};
    case CKM_PBE_SHA1_RC4_40: return {CKK_RC4, 5};
    case CKM_RC4_KEY_GEN: return {CKK_RC4, 0};
    case CKM_GENERIC_SECRET_KEY_GEN:
    case CKM_PBA_SHA1_WITH_SHA1_HMAC: return {CKK_GENERIC_SECRET, 0};
    // PBKDF2 output can serve as any type of key, so the type is taken from the template, with a
    // generic secret as the default.
    case CKM_PKCS5_PBKD2: return {tGet(t, CKA_KEY_TYPE, CKK_GENERIC_SECRET), 0};
    default: return {CKK_GENERIC_SECRET, 0};
  }
}

// Writes the key bytes into a buffer of len bytes that the caller has allocated. Password-based
// mechanisms derive them from the mechanism parameter; the others fall through to the random
// generator.
CK_RV fillValue(const CK_MECHANISM* mech, unsigned char* key, CK_ULONG len) noexcept {
  switch (mech->mechanism) {
    case CKM_PKCS5_PBKD2: return softGenPbePKCS5(mech, key, len);
    case CKM_PBE_SHA1_RC4_128:
    case CKM_PBE_SHA1_RC4_40: return softGenPbePKCS12(mech, vxCryptoAlgSHA1, key, len, 1, false);
    case CKM_PBE_SHA1_DES3_EDE_CBC:
    case CKM_PBE_SHA1_DES2_EDE_CBC: return softGenPbePKCS12(mech, vxCryptoAlgSHA1, key, len, 1, true);
    case CKM_PBE_MD5_DES_CBC: return softGenPbePKCS12(mech, vxCryptoAlgMD5, key, len, 1, true);
    case CKM_PBA_SHA1_WITH_SHA1_HMAC: return softGenPbePKCS12(mech, vxCryptoAlgSHA1, key, len, 3, false);
    case VXCKM_PIN_DES3_KEY_GEN:
      // A null PIN is accepted only with length 0, and the upper bound keeps the cast to int below
      // exact.
      if ((mech->pParameter == nullptr && mech->ulParameterLen != 0) || mech->ulParameterLen > CK_ULONG(INT_MAX))
        return CKR_MECHANISM_PARAM_INVALID;
      // Gets no length argument, so it depends on genRule having fixed 24 bytes for this
      // mechanism; keep the two in step.
      legacyPinToKeyNormal(mech->pParameter, int(mech->ulParameterLen), key);
      return CKR_OK;
    default:
      return vxCryptoRandomGenerate(nullptr, key, int(len)) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
  }
}

}  // namespace

// Works on a private copy of the template and enters the session only once the key value exists.
// Each early return after the call has started goes through call.finish, which has to see the
// result before the trace is closed.
VX_API CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  vx::Trace tr(kComponent, "C_GenerateKey");
  tr.hex("hSession", hSession);
  if (tr.on() && pMechanism != nullptr) vxLogStruct(tr.handle(), "pMechanism", logMech, pMechanism, nullptr);
  // The logger takes one untyped extra argument, so the attribute count travels in the pointer
  // value itself and is not an address to follow.
  if (tr.on()) vxLogStruct(tr.handle(), "pTemplate", logOutTemplate, pTemplate, reinterpret_cast<void*>(uintptr_t(ulCount)));
  tr.enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  if (pMechanism == nullptr || phKey == nullptr) return tr.leave(call.finish(CKR_ARGUMENTS_BAD));
  TemplateHolder holder;
  Template* t = holder.get();
  // With a count of 0 the template is neither checked nor imported, so pTemplate may then be null.
  CK_RV rv = ulCount == 0 ? CKR_OK : templCheckInput(pTemplate, ulCount);
  if (rv == CKR_OK && ulCount != 0) rv = tImport(t, pTemplate, ulCount);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  // The value is produced here, so a caller who supplies one has asked for something
  // contradictory.
  if (tFind(t, CKA_VALUE) != nullptr) {
    tr.out("CKA_VALUE is present");
    return tr.leave(call.finish(CKR_TEMPLATE_INCONSISTENT));
  }
  TemplateAttr* kt = tFind(t, CKA_KEY_TYPE);
  TemplateAttr* vl = tFind(t, CKA_VALUE_LEN);
  bool haveType = kt != nullptr, haveLen = vl != nullptr;
  // Both values are read out before the tRemove below, after which vl must no longer be used. The
  // length is only an instruction for generation and does not stay in the template.
  CK_ULONG inputType = haveType ? aGet(kt) : 0, inputSize = haveLen ? aGet(vl) : 0;
  tRemove(t, CKA_VALUE_LEN);
  const MechanismDef* row = findMechanism(pMechanism->mechanism);
  // A known mechanism is not enough: its table entry must also carry the generate flag, otherwise
  // genRule's default would quietly make a generic secret for it.
  if (row == nullptr || (row->flags & CKF_GENERATE) == 0) return tr.leave(call.finish(CKR_MECHANISM_INVALID));
  GenRule g = genRule(pMechanism->mechanism, t);
  if (haveType && inputType != g.keyType) {
    tr.hex("inputKeyType", inputType).out("Invalid CKA_KEY_TYPE");
    return tr.leave(call.finish(CKR_KEY_TYPE_INCONSISTENT));
  }
  CK_ULONG size = g.size;
  if (size == 0) {
    size = haveLen ? inputSize : 0;
    // Setting size to 0 marks the length as unusable for the check below: an AES request with
    // CKA_VALUE_LEN 20 ends up there, as does one with no length at all.
    if (pMechanism->mechanism == CKM_AES_KEY_GEN && size != 16 && size != 24 && size != 32) size = 0;
    // The caller's length is bounded by the largest secret key there is.
    if (size > kMaxSecretKeyLen) size = 0;
  }
  // A mechanism with a fixed size tolerates CKA_VALUE_LEN only when it agrees: 24 is fine for a
  // DES3 key, 16 is refused.
  if (size == 0 || (haveLen && inputSize != size)) {
    tr.num("inputKeySize", inputSize).out("Invalid key size");
    return tr.leave(call.finish(CKR_TEMPLATE_INCONSISTENT));
  }
  TemplateAttr* value = nullptr;
  // The size is at most 256 here, so the cast is exact. The value pointer is used again for
  // fillValue, so it has to survive the template changes in between.
  rv = tAddAllocAttr(t, CKA_VALUE, int32_t(size), &value);
  // The template is completed and checked before key material is produced, so a bad attribute ends
  // the call with the value still unfilled.
  if (rv == CKR_OK) rv = tAdjust_Regular(t, CKO_SECRET_KEY, g.keyType, CD_REQUIRED_CREATE, CD_FORBIDDEN_CREATE);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  tSet(t, CKA_LOCAL, 1);
  // Derived from the adjusted template: CKA_EXTRACTABLE set gives 0, while clear or absent gives
  // 1.
  tSet(t, CKA_NEVER_EXTRACTABLE, tGet(t, CKA_EXTRACTABLE, 0) != 0 ? 0 : 1);
  rv = fillValue(pMechanism, static_cast<unsigned char*>(value->data), size);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  PkcsSession* s = nullptr;
  CK_OBJECT_HANDLE h = 0;
  rv = call.enterSession(hSession, &s);
  if (rv == CKR_OK) rv = obCreate(s, t, &h);
  // The call is finished before the handle is handed out, so *phKey is written only when the final
  // result is CKR_OK.
  rv = call.finish(rv);
  if (rv == CKR_OK) {
    *phKey = h;
    tr.leaving().hex("*phKey", h);
  }
  return tr.leave(rv);
}
