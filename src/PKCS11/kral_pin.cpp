// KRAL PIN calls: login with PIN-age information, PIN change with KRAL
// results for policy refusals, the challenge-response unblock of the user PIN
// (client side) and the response computation on the SO's side, and token
// initialisation from one KRAL template with progress reports.
//
// The SO key of the unblock response and the start keys are PIN-derived keys
// of the card layouts (unsalted digests); the token formats need them as they
// are. They live only in the module's key objects and stack copies that are
// wiped after use, and are never traced.
#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>

#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/kral.h"
#include "PKCS11/pkcs.h"
#include "TOOL/trace.h"
#include "varnex/kral.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"
#include "varnex/vxcrypto.h"

namespace {

constexpr const char* kPin = "PKCS11.KRAL.pin";
constexpr const char* kFormat = "PKCS11.KRAL.format";
// Size in bytes of the challenge, the response and the MAC. It equals one DES block, so the
// general DES3 MAC gives its full final block as the response.
constexpr CK_ULONG kChallengeLen = 8;

// Template entries hold addresses, not values, so the boolean constants need storage that outlives
// each call.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

// Builds a template entry that only borrows the pointer: the value must stay alive and unchanged
// until the PKCS#11 call has returned. The const_cast is needed because CK_ATTRIBUTE has a
// non-const pValue, also for input templates.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) noexcept {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

// The callers test VXCKF_ bits in ulDeviceError. A failed query returns 0, which they can't tell
// from a session with no condition set.
CK_ULONG sessionFlags(CK_SESSION_HANDLE hSession) noexcept {
  CK_SESSION_INFO info{};
  return C_GetSessionInfo(hSession, &info) == CKR_OK ? info.ulDeviceError : 0;
}

// Applied only where a null PIN was passed on, so that a cancelled entry gets the KRAL code; other
// results pass through unchanged.
CK_RV cancelled(CK_RV rv) noexcept { return rv == CKR_FUNCTION_CANCELED ? CK_RV(KRALR_CANCELLED) : rv; }

// Carries what the old callback type needs and the new one lacks: the session handle as first
// argument. It lives on the stack of KRAL_UnblockPIN and is valid only during that call.
struct OldCallbackContext {
  CK_SESSION_HANDLE hSession;
  KRAL_UNBLOCK_CALLBACK_OLD callback;
};

// Not noexcept on purpose of the call chain: an exception from the old callback has to travel
// through here to the catch block in KRAL_UnblockPINEx.
CK_RV oldCallbackAdapter(CK_VOID_PTR pContext, CK_BYTE_PTR pChallenge, CK_BYTE_PTR pResponse) {
  auto* c = static_cast<OldCallbackContext*>(pContext);
  return c->callback(c->hSession, pChallenge, pResponse);
}

// A DES2 start key whose value is the MD5 digest of the password.
CK_RV createKeyObject(CK_SESSION_HANDLE hSession, const char* label, const void* password, CK_ULONG length) noexcept {
  vx::Trace t(kFormat, "createKeyObject");
  t.text("label", label);
  t.enter();
  // The hash update takes an int length, and 0x7FFFFFFF is the largest value that survives the
  // cast below.
  if (length > 0x7FFFFFFFUL) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  unsigned char digest[16];
  int n = 0;
  CryptoContext ctx;
  // Zeroed first so that vxCryptoFree gets defined contents even if the init call fails.
  std::memset(&ctx, 0, sizeof ctx);
  unsigned long crv = vxCryptoHashInit(&ctx, vxCryptoAlgMD5);
  // An empty password skips the update, so the pointer is not used and the digest is that of empty
  // input.
  if (crv == 0 && length != 0) crv = vxCryptoHashUpdate(&ctx, password, int(length));
  if (crv == 0) crv = vxCryptoHashResult(&ctx, digest, &n);
  (void)vxCryptoFree(&ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  // A DES2 key is two 8-byte halves, so only a digest of exactly 16 bytes can serve as its value.
  if (crv != 0 || n != 16) {
    OPENSSL_cleanse(digest, sizeof digest);
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  const CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  const CK_KEY_TYPE kt = CKK_DES2;
  CK_ATTRIBUTE tmpl[] = {A(CKA_CLASS, &cls, sizeof cls), A(CKA_KEY_TYPE, &kt, sizeof kt),
                         A(CKA_LABEL, label, CK_ULONG(std::strlen(label))), A(CKA_VALUE, digest, sizeof digest)};
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = C_CreateObject(hSession, tmpl, 4, &h);
  // The template points into digest, so the wipe has to wait until C_CreateObject has returned; it
  // then runs for success and failure alike.
  OPENSSL_cleanse(digest, sizeof digest);
  return t.leave(rv);
}

// The callback is optional, and its return value is dropped, so it can't stop the formatting.
void report(KRAL_PROGRESS_CALLBACK progress, CK_VOID_PTR pContext, CK_ULONG step) noexcept {
  if (progress != nullptr) (void)progress(pContext, step);
}

}  // namespace

// Logs in through C_Login and, for the user, turns the policy flags of the session into a KRAL
// result. A PIN that must be changed or has passed its maximum age ends in a logout and
// KRALR_PIN_EXPIRED, although C_Login itself succeeded. pPinInfo, if given, needs room for four
// values.
VX_API CK_RV KRAL_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                        CK_ULONG_PTR pPinInfo) noexcept {
  vx::Trace t(kPin, "KRAL_Login");
  t.hex("hSession", hSession).num("userType", userType);
  t.enter();
  CK_RV rv;
  // Without a PIN the length is passed as 0 whatever ulPinLen says, because C_Login rejects a null
  // PIN with a nonzero length. For the user type this leads to the login dialog.
  if (pPin == nullptr) {
    rv = cancelled(C_Login(hSession, userType, nullptr, 0));
  } else {
    if (pPinInfo != nullptr && userType != CKU_USER) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
    rv = C_Login(hSession, userType, pPin, ulPinLen);
  }
  // Failed logins and other user types return here and leave pPinInfo untouched.
  if (rv != CKR_OK || userType != CKU_USER) return t.leave(rv);
  const CK_ULONG flags = sessionFlags(hSession);
  if (pPinInfo != nullptr) {
    const CK_ULONG maxAge = pkcs11_readPQ(hSession, VXCKA_PIN_MAX_AGE);
    const CK_ULONG warn = pkcs11_readPQ(hSession, VXCKA_PIN_WARN_PERIOD);
    // Entry 0 reports only that the warning period has begun; the login stays valid in that case.
    pPinInfo[0] = (flags & VXCKF_PIN_WARN_PERIOD) != 0 ? KRALR_PIN_EXPIRED : 0;
    pPinInfo[1] = pkcs11_readTO(hSession, VXCKA_USER_PIN_AGE);
    // Entry 2 is the age at which the warning starts: with a maximum age of 90 and a warning
    // period of 14 it is 76, and entry 3 is 90.
    pPinInfo[2] = maxAge - warn;
    pPinInfo[3] = maxAge;
  }
  // This comes after pPinInfo is filled, so the caller still gets the age values along with the
  // error. The logout keeps the session from staying logged in with a PIN that has to be changed.
  if ((flags & (VXCKF_PIN_TO_BE_CHANGED | VXCKF_PIN_MAX_AGE)) != 0) {
    (void)C_Logout(hSession);
    rv = KRALR_PIN_EXPIRED;
  }
  return t.leave(rv);
}

// Changes the PIN through C_SetPIN and refines just one result, CKR_PIN_INVALID, with the help of
// the session flags. Other errors reach the caller as they are.
VX_API CK_RV KRAL_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                         CK_ULONG ulNewLen) noexcept {
  vx::Trace t(kPin, "KRAL_SetPIN");
  t.hex("hSession", hSession);
  t.enter();
  CK_RV rv;
  // A null new PIN is forwarded with length 0, whatever ulNewLen says; this is the one branch
  // where a cancel is translated.
  if (pNewPin == nullptr) {
    rv = cancelled(C_SetPIN(hSession, pOldPin, ulOldLen, nullptr, 0));
  } else {
    if (pOldPin == nullptr && ulOldLen != 0) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
    rv = C_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
  }
  // The minimum-age bit wins over the others: if it is set together with another bit, the result
  // is KRALR_PIN_TOO_YOUNG. With no bit set, CKR_PIN_INVALID stays.
  if (rv == CKR_PIN_INVALID) {
    const CK_ULONG flags = sessionFlags(hSession);
    if ((flags & VXCKF_PIN_MIN_AGE) != 0) rv = KRALR_PIN_TOO_YOUNG;
    else if (flags != 0) rv = KRALR_PIN_POLICY;
  }
  return t.leave(rv);
}

VX_API CK_RV KRAL_SetPINEx(void) noexcept {
  vx::Trace t(kPin, "KRAL_SetPINEx");
  t.enter();
  return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
}

// Runs the unblock in one call: fetch the challenge, let the callback compute the response, then
// complete the unlock with the new PIN. The callback gets two 8-byte buffers and must fill the
// response before it returns CKR_OK; another result skips the completion and is returned.
VX_API CK_RV KRAL_UnblockPINEx(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen,
                               KRAL_UNBLOCK_CALLBACK callback, CK_VOID_PTR pContext) noexcept {
  vx::Trace t(kPin, "KRAL_UnblockPINEx");
  t.hex("hSession", hSession);
  t.enter();
  // Checked before the challenge is requested, so no unlock is begun that nobody could answer.
  if (callback == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  unsigned char challenge[kChallengeLen] = {};
  unsigned char response[kChallengeLen] = {};
  CK_ULONG len = kChallengeLen;
  CK_RV rv = VXC_UnlockGetChallenge(hSession, challenge, &len);
  if (rv == CKR_OK) {
    // The function is noexcept, so an exception leaving the callback would end the process; it
    // becomes an ordinary error instead.
    try {
      rv = callback(pContext, challenge, response);
    } catch (...) {
      rv = CKR_FUNCTION_FAILED;
    }
  }
  if (rv == CKR_OK) rv = VXC_UnlockComplete(hSession, response, len, pNewPin, ulNewPinLen, 0, CK_FALSE);
  // Errors since the challenge request are carried in rv rather than returned early, so this wipe
  // is reached on success and failure.
  OPENSSL_cleanse(response, sizeof response);
  return t.leave(rv);
}

VX_API CK_RV KRAL_UnblockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen,
                             KRAL_UNBLOCK_CALLBACK_OLD oldCallback) noexcept {
  vx::Trace t(kPin, "KRAL_UnblockPIN");
  t.hex("hSession", hSession);
  t.enter();
  if (oldCallback == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  OldCallbackContext ctx{hSession, oldCallback};
  return t.leave(KRAL_UnblockPINEx(hSession, pNewPin, ulNewPinLen, oldCallbackAdapter, &ctx));
}

// Computes the response on the SO's side without the user's token: a virtual session derives a
// DES3 key from the SO PIN and MACs the challenge with it. Both buffers must hold 8 bytes, as no
// lengths are passed.
VX_API CK_RV KRAL_Server_Unblock(CK_UTF8CHAR_PTR pSoPin, CK_ULONG ulSoPinLen, CK_BYTE_PTR pChallenge,
                                 CK_BYTE_PTR pResponse) noexcept {
  vx::Trace t(kPin, "KRAL_Server_Unblock");
  t.enter();
  if ((pSoPin == nullptr && ulSoPinLen != 0) || pChallenge == nullptr || pResponse == nullptr)
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_SESSION_HANDLE hSession = 0;
  CK_RV rv = VXC_CreateVirtualSession(&hSession);
  if (rv != CKR_OK) return t.leave(rv);
  const CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  const CK_KEY_TYPE kt = CKK_DES3;
  // CKA_TOKEN false makes this a session object, and CKA_SIGN is needed for the C_SignInit below.
  CK_ATTRIBUTE tmpl[] = {A(CKA_CLASS, &cls, sizeof cls), A(CKA_KEY_TYPE, &kt, sizeof kt), A(CKA_TOKEN, &kFalse, 1),
                         A(CKA_PRIVATE, &kFalse, 1), A(CKA_SIGN, &kTrue, 1)};
  CK_MECHANISM gen = {VXCKM_PIN_DES3_KEY_GEN, pSoPin, ulSoPinLen};
  CK_OBJECT_HANDLE hKey = 0;
  rv = C_GenerateKey(hSession, &gen, tmpl, 5, &hKey);
  if (rv == CKR_OK) {
    CK_ULONG macLen = kChallengeLen;  // the MAC length parameter
    CK_MECHANISM mac = {CKM_DES3_MAC_GENERAL, &macLen, sizeof macLen};
    rv = C_SignInit(hSession, &mac, hKey);
  }
  if (rv == CKR_OK) {
    CK_ULONG outLen = kChallengeLen;
    rv = C_Sign(hSession, pChallenge, kChallengeLen, pResponse, &outLen);
    // The caller gets no length back and would take a shorter MAC for a full response, so that
    // case is turned into an error.
    if (rv == CKR_OK && outLen != kChallengeLen) rv = CKR_FUNCTION_FAILED;
  }
  // The handle stays 0 if no key was generated. Results of the cleanup are dropped so that rv
  // keeps the outcome of the computation.
  if (hKey != 0) (void)C_DestroyObject(hSession, hKey);
  (void)C_CloseSession(hSession);
  return t.leave(rv);
}

// Reads and checks the whole template before the token is touched, then formats in a fixed order:
// open the formatting session, optional login, token object, start keys, user PIN with its policy,
// final step. A failure after the session was opened closes it and returns the error of the
// failing step.
VX_API CK_RV KRAL_InitToken(CK_SLOT_ID slotID, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_VOID_PTR pContext,
                            KRAL_PROGRESS_CALLBACK progress) noexcept {
  vx::Trace t(kFormat, "KRAL_InitToken");
  t.num("slotId", slotID);
  t.enter();
  CK_RV rv = pkcs11_CheckBadReadTemplate(pTemplate, ulCount);
  if (rv == CKR_OK) rv = pkcs11_CheckDupTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return t.leave(rv);

  // Room for the 32 bytes of a PKCS#11 token label and a terminating zero. Without CKA_LABEL it
  // stays an empty string.
  unsigned char label[33] = {};
  const CK_ATTRIBUTE* userPin = nullptr;
  const CK_ATTRIBUTE* soPin = nullptr;
  const CK_ATTRIBUTE* loginPin = nullptr;
  const CK_ATTRIBUTE* oldKey = nullptr;
  const CK_ATTRIBUTE* newKey = nullptr;
  // These tell an attribute that was given from a default: an area of 0 is still written, and only
  // an explicit keep needs a user PIN.
  bool haveArea = false, haveKeep = false;
  CK_ULONG area = 0, userRetry = 0, soRetry = 0;
  CK_BBOOL keep = CK_TRUE, fips = CK_FALSE, rsa2048 = CK_FALSE, hmac = CK_FALSE;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE* a = &pTemplate[i];
    CK_ULONG l = 0;
    switch (a->type) {
      case CKA_LABEL: {
        CK_ULONG n = 0;
        if (copyInputLabel(label, &n, static_cast<const unsigned char*>(a->pValue), a->ulValueLen) != CKR_OK)
          return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
        label[n] = 0;
        break;
      }
      // Accepted without effect, so a template carrying it does not end in the default branch.
      case VXCKA_COLOR:
        break;
      case KRALA_RSA_AREA:
        if ((rv = pkcs11_getL(a, &l)) != CKR_OK) return t.leave(rv);
        // The area is stored as a 32-bit size.
        if (l > (0xFFFFFFFFUL - 100) / 500) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
        // A count of 2 gives 1100, while 0 stays 0 instead of becoming 100. The largest count the
        // check lets through, 8589934, gives 4294967100 and still fits 32 bits.
        area = l == 0 ? 0 : l * 500 + 100;
        haveArea = true;
        break;
      case VXCKA_RETRY_USER_MAX:
        if ((rv = pkcs11_getL(a, &userRetry)) != CKR_OK) return t.leave(rv);
        break;
      case VXCKA_RETRY_SO_MAX:
        if ((rv = pkcs11_getL(a, &soRetry)) != CKR_OK) return t.leave(rv);
        break;
      case KRALA_NEW_USER_PIN:
      case KRALA_NEW_SO_PIN:
        // New PINs must not be empty. The start keys have no such check, because an empty value
        // has a meaning for them further down.
        if (a->ulValueLen == 0) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
        (a->type == KRALA_NEW_USER_PIN ? userPin : soPin) = a;
        break;
      case KRALA_LOGIN_PIN:
        loginPin = a;
        break;
      case KRALA_OLD_START_KEY:
        oldKey = a;
        break;
      case KRALA_NEW_START_KEY:
        newKey = a;
        break;
      case KRALA_USER_PIN_KEEP:
        if ((rv = pkcs11_getB(a, &keep)) != CKR_OK) return t.leave(rv);
        haveKeep = true;
        break;
      case VXCKA_FIPS:
        if ((rv = pkcs11_getB(a, &fips)) != CKR_OK) return t.leave(rv);
        break;
      case VXCKA_RSA_2048:
        if ((rv = pkcs11_getB(a, &rsa2048)) != CKR_OK) return t.leave(rv);
        break;
      case VXCKA_HMAC_SHA1:
        if ((rv = pkcs11_getB(a, &hmac)) != CKR_OK) return t.leave(rv);
        break;
      default:
        return t.leave(CK_RV(CKR_ATTRIBUTE_TYPE_INVALID));
    }
  }
  // The keep setting is used only in the VXC_InitPIN call, which needs a new user PIN; asking for
  // it without one is refused before the token is changed.
  if (haveKeep && keep != 0 && userPin == nullptr) return t.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));

  CK_SESSION_HANDLE hSession = 0;
  rv = VXC_InitTokenInit(slotID, soPin != nullptr ? static_cast<CK_UTF8CHAR_PTR>(soPin->pValue) : nullptr,
                         soPin != nullptr ? soPin->ulValueLen : 0, soRetry, label, &hSession);
  if (rv != CKR_OK) return t.leave(rv);
  report(progress, pContext, KRAL_PROGRESS_SESSION);
  // The loop body runs once; it exists so that each break leads to the C_CloseSession behind it
  // with rv still set.
  do {
    if (loginPin != nullptr) {
      auto* pin = static_cast<CK_UTF8CHAR_PTR>(loginPin->pValue);
      // The template does not say whose PIN this is, so it is tried as the user's first and then,
      // if that fails, as the SO's.
      rv = C_Login(hSession, CKU_USER, pin, loginPin->ulValueLen);
      report(progress, pContext, KRAL_PROGRESS_LOGIN_TRIED);
      if (rv != CKR_OK) rv = C_Login(hSession, CKU_SO, pin, loginPin->ulValueLen);
      report(progress, pContext, KRAL_PROGRESS_LOGGED_IN);
      if (rv != CKR_OK) break;
    }
    report(progress, pContext, KRAL_PROGRESS_BEFORE_TO);
    const CK_OBJECT_CLASS feature = CKO_HW_FEATURE;
    const CK_HW_FEATURE_TYPE toType = vxckh_TokenObject;
    CK_ATTRIBUTE to[] = {A(CKA_CLASS, &feature, sizeof feature), A(CKA_HW_FEATURE_TYPE, &toType, sizeof toType),
                         A(VXCKA_FIPS, &fips, 1), A(VXCKA_RSA_2048, &rsa2048, 1), A(VXCKA_HMAC_SHA1, &hmac, 1),
                         A(VXCKA_RSA_AREA_SIZE, &area, sizeof area)};
    CK_OBJECT_HANDLE h = 0;
    // The area has to remain the last entry: a count of 5 cuts it off when the template had no
    // KRALA_RSA_AREA.
    rv = C_CreateObject(hSession, to, haveArea ? 6 : 5, &h);
    if (rv != CKR_OK) break;
    report(progress, pContext, KRAL_PROGRESS_TO_CREATED);
    if (oldKey != nullptr && oldKey->ulValueLen != 0) {
      rv = createKeyObject(hSession, "OLDKEY", oldKey->pValue, oldKey->ulValueLen);
      if (rv != CKR_OK) break;
    }
    report(progress, pContext, KRAL_PROGRESS_OLD_KEY);
    if (newKey != nullptr) {
      // An empty new key stands for the old one: with old "abc" and new empty, NEWKEY is made from
      // "abc". If no old key was given either, no NEWKEY is created.
      const CK_ATTRIBUTE* source = newKey->ulValueLen != 0 ? newKey : oldKey;
      if (source != nullptr) {
        rv = createKeyObject(hSession, "NEWKEY", source->pValue, source->ulValueLen);
        if (rv != CKR_OK) break;
      }
    }
    report(progress, pContext, KRAL_PROGRESS_NEW_KEY);
    if (userPin != nullptr) {
      // The last argument is the inverse of keep. As keep starts as CK_TRUE, a template without
      // KRALA_USER_PIN_KEEP passes CK_FALSE.
      rv = VXC_InitPIN(hSession, static_cast<CK_UTF8CHAR_PTR>(userPin->pValue), userPin->ulValueLen, userRetry,
                       keep != 0 ? CK_FALSE : CK_TRUE);
      if (rv != CKR_OK) break;
      report(progress, pContext, KRAL_PROGRESS_USER_PIN);
      // The policy object is created only along with a user PIN, after the PIN has been set.
      const CK_HW_FEATURE_TYPE pqType = vxckh_PinPolicy;
      const CK_ULONG policyType = 1;
      CK_ATTRIBUTE pq[] = {A(CKA_CLASS, &feature, sizeof feature), A(CKA_HW_FEATURE_TYPE, &pqType, sizeof pqType),
                           A(VXCKA_PIN_POLICY_TYPE, &policyType, sizeof policyType)};
      rv = C_CreateObject(hSession, pq, 3, &h);
      if (rv != CKR_OK) break;
      report(progress, pContext, KRAL_PROGRESS_PIN_POLICY);
    }
    rv = VXC_InitTokenFinal(hSession);
    report(progress, pContext, KRAL_PROGRESS_FORMATTED);
    // Success leaves without C_CloseSession; a failed final step falls through to it.
    if (rv == CKR_OK) return t.leave(rv);
  } while (false);
  (void)C_CloseSession(hSession);
  return t.leave(rv);
}
