// The `softToken` engine table and the operations that belong to no other
// unit of the software token: token flags, memory figures, versions, the
// format check and the operations a software token does not offer.
#include <cstring>

#include "PKCS11/keycache.h"
#include "SOFTTOKEN/stinternal.h"

using namespace st;

// Defined by the token creation, signing and unblocking units when they are
// linked in.
extern CK_RV vxSoftInitToken(TokenContext* ctx, TokenFormatParams* params) noexcept __attribute__((weak));
extern CK_RV vxSoftUnlockGetChallenge(TokenContext* ctx, unsigned char* challenge, CK_ULONG* len) noexcept
    __attribute__((weak));
extern CK_RV vxSoftUnlockComplete(TokenContext* ctx, const unsigned char* response, CK_ULONG responseLen,
                                  const unsigned char* newPin, CK_ULONG pinLen, CK_ULONG retryMax,
                                  CK_ULONG toBeChanged) noexcept __attribute__((weak));
extern CK_RV vxGetUpdateOrCheckReadOnlyHash(PkcsSlot* slot, TlvBuffer* pBuf, int bUpdate) noexcept
    __attribute__((weak));

namespace {

// The version of the image: 0 and 1 or 2, else 5 (no buffer or VERSION) or 225.
CK_RV imageVersion(TlvBuffer* pBuf) noexcept {
  if (pBuf == nullptr || pBuf->bBufReady == 0) return CKR_GENERAL_ERROR;
  TlvNode version = child(section(pBuf, E_TLV_TYPE_HEADER), E_TLV_TYPE_VERSION);
  uint32_t v = 0;
  if (version.bLeaf == 0 || !tlvIsNumericDigitValue(version, &v)) return CKR_GENERAL_ERROR;
  return vxSoftGetFileVersion(v) == 0 ? CKR_TOKEN_NOT_RECOGNIZED : CKR_OK;
}

// ---- Kept keys ----
//
// The front end keeps parsed private keys of this token's objects between
// signatures (PKCS11/keycache.h). They are dropped whenever the image is
// loaded, released or changed (another process may change the file between
// two loads), and whenever a login begins or ends, so a kept key is never
// older than the image and the login it was read under.

CK_RV stInit(TokenContext* ctx, char serial[16]) noexcept {
  keyCacheDropToken(ctx);
  return vxSoftInit(ctx, serial);
}
CK_RV stFinal(TokenContext* ctx) noexcept {
  keyCacheDropToken(ctx);
  return vxSoftFinal(ctx);
}
CK_RV stLock(TokenContext* ctx) noexcept {
  keyCacheDropToken(ctx);
  return vxSoftLock(ctx);
}
CK_RV stUnlock(TokenContext* ctx) noexcept {
  keyCacheDropToken(ctx);
  return vxSoftUnlock(ctx);
}
// Every change of the image in this process marks it dirty and is flushed at
// the leave of the call that made it, before another call can use the token.
CK_RV stFlush(TokenContext* ctx) noexcept {
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf != nullptr && (pBuf->bDirty != 0 || pBuf->bPrivDirty != 0)) keyCacheDropToken(ctx);
  return vxSoftFlush(ctx);
}
CK_RV stLoginUser(TokenContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  keyCacheDropToken(ctx);
  return vxSoftLoginUser(ctx, pin, pinLen);
}
CK_RV stLogout(TokenContext* ctx) noexcept {
  keyCacheDropToken(ctx);
  return vxSoftLogout(ctx);
}
CK_RV stSetUserPin(TokenContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin,
                   CK_ULONG newLen, CK_ULONG historySize) noexcept {
  keyCacheDropToken(ctx);
  return vxSoftSetUserPin(ctx, oldPin, oldLen, newPin, newLen, historySize);
}
CK_RV stDestroyObject(TokenContext* ctx, EngineHandle object) noexcept {
  keyCacheDropToken(ctx);
  return vxSoftDestroyObject(ctx, object);
}
CK_RV stUpdateObject(TokenContext* ctx, EngineHandle object, Template* tmpl) noexcept {
  keyCacheDropToken(ctx);
  return vxSoftUpdateObject(ctx, object, tmpl);
}

CK_RV initToken(TokenContext* ctx, TokenFormatParams* params) noexcept {
  keyCacheDropToken(ctx);
  if (vxSoftInitToken == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return vxSoftInitToken(ctx, params);
}

CK_RV unlockGetChallenge(TokenContext* ctx, unsigned char* challenge, CK_ULONG* len) noexcept {
  if (vxSoftUnlockGetChallenge == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return vxSoftUnlockGetChallenge(ctx, challenge, len);
}

CK_RV unlockComplete(TokenContext* ctx, const unsigned char* response, CK_ULONG responseLen,
                     const unsigned char* newPin, CK_ULONG pinLen, CK_ULONG retryMax, CK_ULONG toBeChanged) noexcept {
  keyCacheDropToken(ctx);
  if (vxSoftUnlockComplete == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return vxSoftUnlockComplete(ctx, response, responseLen, newPin, pinLen, retryMax, toBeChanged);
}

// ---- Operations a software token does not offer ----

CK_RV vxSoftInitPin(TokenContext*, const unsigned char*, CK_ULONG, CK_ULONG retryCounter, CK_ULONG toBeChange) noexcept {
  vx::Trace t(kComponent, "vxSoftInitPin");
  t.num("retryCounter", retryCounter).num("toBeChange", toBeChange).enter();
  return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
}
CK_RV vxSoftSetSoPin(TokenContext*, const unsigned char*, CK_ULONG, const unsigned char*, CK_ULONG) noexcept {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV vxSoftSetSoKey(TokenContext*, const unsigned char*, CK_ULONG) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV vxSoftLoginSo(TokenContext*, const unsigned char*, CK_ULONG) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV vxSoftLoginSoKey(TokenContext*, const unsigned char*, CK_ULONG) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV vxSoftGenerateKeyPair(TokenContext*, CK_ULONG, Template*, CK_ULONG, EngineHandle*) noexcept {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV vxSoftRsaExecutePrivate(TokenContext*, EngineHandle, const unsigned char*, CK_ULONG, unsigned char*) noexcept {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV vxSoftRsa2ndAuthLogin(TokenContext*, EngineHandle, const unsigned char*, CK_ULONG) noexcept {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV vxSoftRsa2ndAuthLogout(TokenContext*) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV vxSoftHotpCalculate(TokenContext*, CK_ULONG, unsigned char*) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV vxSoftGenerateRandom(TokenContext*, unsigned char*, CK_ULONG) noexcept { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV vxSoftCheckBrokenPrvKey(TokenContext*, EngineHandle) noexcept { return CKR_OK; }

}  // namespace

CK_RV vxSoftGetTokenFlag(TokenContext* ctx, CK_FLAGS flag, CK_ULONG* value) noexcept {
  vx::Trace t(kComponent, "vxSoftGetTokenFlag");
  t.ptr("token", ctx).hex("flag", flag).enter();
  if (value == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  *value = 0;
  TlvBuffer* pBuf = buf(ctx);
  CK_RV rv = imageVersion(pBuf);
  if (rv != CKR_OK) return t.leave(rv);
  TlvNode user = section(pBuf, E_TLV_TYPE_USER);
  switch (flag) {
    case CKF_LOGIN_REQUIRED:
    case CKF_DUAL_CRYPTO_OPERATIONS:
      *value = 1;
      break;
    case CKF_USER_PIN_INITIALIZED:
      *value = valid(child(user, E_TLV_TYPE_DATA_KEY)) ? 1 : 0;
      break;
    case CKF_TOKEN_INITIALIZED:
      *value = (valid(child(user, E_TLV_TYPE_DATA_KEY)) ||
                valid(child(section(pBuf, E_TLV_TYPE_ADMIN), E_TLV_TYPE_DATA_KEY)))
                   ? 1
                   : 0;
      break;
    case CKF_USER_PIN_COUNT_LOW: {
      uint16_t cur = 0, max = 10;
      GetRetryCounters(pBuf, 1, &cur, &max);
      *value = (max != 0 && uint32_t(uint32_t(max) - uint32_t(cur)) > 6) ? 1 : 0;
      break;
    }
    case CKF_USER_PIN_TO_BE_CHANGED: {
      TlvNode n = child(user, E_TLV_TYPE_PIN_BE_CHANGED);
      const unsigned char* d = valid(n) && n.length > 0 ? TLVData(n) : nullptr;
      *value = d != nullptr ? d[0] : 0;
      break;
    }
    default:
      break;
  }
  return t.leave(CK_RV(CKR_OK));
}

CK_RV vxSoftGetTokenTotalMem(TokenContext* ctx, CK_ULONG* size) noexcept {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  *size = 0;
  return imageVersion(buf(ctx));
}

CK_RV vxSoftGetTokenFreelMem(TokenContext* ctx, CK_ULONG* size) noexcept { return vxSoftGetTokenTotalMem(ctx, size); }

CK_RV vxSoftGetTokenHW(TokenContext*, CK_VERSION* version) noexcept {
  if (version != nullptr) *version = CK_VERSION{0, 0};
  return CKR_OK;
}

CK_RV vxSoftGetTokenFW(TokenContext*, CK_VERSION* version) noexcept {
  if (version != nullptr) *version = CK_VERSION{0, 0};
  return CKR_OK;
}

CK_RV vxSoftCheckValidFormat(TokenContext* ctx) noexcept {
  TlvBuffer* pBuf = buf(ctx);
  if (ctx == nullptr) return CKR_DEVICE_ERROR;
  if (vxGetUpdateOrCheckReadOnlyHash != nullptr) return vxGetUpdateOrCheckReadOnlyHash(&ctx->slot, pBuf, 0);
  // Without the signing unit only files without signed data pass.
  uint32_t ver = 0;
  if (vxGetStVersion(pBuf, &ver, nullptr, nullptr) != CKR_OK) return CKR_DEVICE_ERROR;
  return ver == 1 ? CKR_OK : CKR_DEVICE_ERROR;
}

extern const TokenEngine softToken = {
    0,        // no token data cache and no card marker
    nullptr,  // no file-system engine
    nullptr,  // Probe
    stInit,
    stFinal,
    stLock,
    stUnlock,
    stFlush,
    vxSoftCheckValidFormat,
    nullptr,  // CheckLoginState
    nullptr,  // GetMarker
    nullptr,  // SetMarker
    vxSoftGetTokenFlag,
    vxSoftGetTokenTotalMem,
    vxSoftGetTokenFreelMem,
    vxSoftGetTokenHW,
    vxSoftGetTokenFW,
    vxSoftGetHardwareCaps,
    vxSoftGetKeyTypeSupported,
    initToken,
    vxSoftInitPin,
    vxSoftSetSoPin,
    vxSoftSetSoKey,
    stSetUserPin,
    vxSoftLoginSo,
    vxSoftLoginSoKey,
    stLoginUser,
    stLogout,
    vxSoftCheckPinHistory,
    stDestroyObject,
    vxSoftReadObject,
    vxSoftGetObjectSize,
    vxSoftFindObjects,
    vxSoftCreateObject,
    stUpdateObject,
    vxSoftGenerateKeyPair,
    vxSoftRsaExecutePrivate,
    vxSoftRsa2ndAuthLogin,
    vxSoftRsa2ndAuthLogout,
    vxSoftHotpCalculate,
    vxSoftGenerateRandom,
    vxSoftCheckBrokenPrvKey,
    unlockGetChallenge,
    unlockComplete,
};
