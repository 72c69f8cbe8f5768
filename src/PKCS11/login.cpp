// Login state, access to private objects, C_Logout and C_Login (see login.h).
#include "PKCS11/login.h"

#include <openssl/crypto.h>

#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/pinpolicy.h"
#include "TOOL/trace.h"
#include "varnex/vxprop.h"
#include "varnex/vxprotect.h"

// Layers that may not be linked in; each is called only when present.
CK_RV uiCheckLogin(PkcsToken** token, PkcsSession** session) noexcept __attribute__((weak));
CK_RV uiCheckSetPin(PkcsToken** token, PkcsSession** session) noexcept __attribute__((weak));

namespace {

constexpr const char* kComponent = "PKCS11.pin";
// Has to be at least kMaxPinLen, since replaceCachedPin stores PINs up to that length and
// loginUser reads them back into a buffer of this size.
constexpr size_t kPinBuffer = 260;

// The cast holds only as long as the list node sits at the very start of PkcsSession.
inline PkcsSession* sessionOf(ListNode* n) noexcept { return reinterpret_cast<PkcsSession*>(n); }

// The length is compared first, so memcmp does not read past a shorter PIN; text must have at
// least 36 characters.
bool equalText(const unsigned char* pin, CK_ULONG len, const char* text) noexcept {
  return pin != nullptr && len == 36 && std::memcmp(pin, text, 36) == 0;
}

CK_RV tokenFlag(PkcsToken* token, CK_FLAGS flag, CK_ULONG* value) noexcept {
  *value = 0;
  // An engine that can't be asked is an error, not a cleared flag, so callers must check the
  // result before they use the value.
  const TokenEngine* e = token->tokenEngine;
  if (e == nullptr || e->GetTokenFlag == nullptr) return CKR_FUNCTION_FAILED;
  return e->GetTokenFlag(&token->context, flag, value);
}

}  // namespace

bool isSingleLogonMarker(const unsigned char* pin, CK_ULONG len) noexcept {
  int on = 0;
  // A property that can't be read counts as off, and the marker text is then treated like an
  // ordinary PIN.
  if (vxPropGetInt("SingleLogon", &on) != 0) on = 0;
  return on != 0 && equalText(pin, len, VX_SINGLE_LOGON_MARKER_TEXT);
}

bool isOneFactorText(const unsigned char* pin, CK_ULONG len) noexcept {
  return equalText(pin, len, VX_ONE_FACTOR_LOGON_TEXT);
}

// ---- Cached PINs ----------------------------------------------------------------

void clearCachedPin(VX_PROTECT_HANDLE* slot) noexcept {
  // The slot becomes null whatever the free returns, so clearing twice does no harm and no stale
  // handle remains.
  if (*slot != nullptr) (void)vxProtectMemFree(*slot);
  *slot = nullptr;
}

// The old PIN is dropped before the length check, so a PIN that is too long leaves the slot empty
// rather than holding the previous one.
CK_RV replaceCachedPin(VX_PROTECT_HANDLE* slot, const unsigned char* pin, CK_ULONG len) noexcept {
  clearCachedPin(slot);
  if (len > kMaxPinLen) return VX_E_BAD_LENGTH;
  // Gives vxProtectMemSet a valid address when the PIN is null; the length must then be 0, which
  // C_Login enforces.
  static const unsigned char empty = 0;
  return vxProtectMemSet(pin != nullptr ? pin : &empty, long(len), VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT, slot);
}

// ---- Logout ------------------------------------------------------------------------

void logout2ndAuth(PkcsToken* token) noexcept {
  // Does nothing unless a second authentication is active. Otherwise flag and cached PIN are
  // cleared even if the engine has no logout function or reports an error.
  if (token == nullptr || token->secondAuth == 0) return;
  const TokenEngine* e = token->tokenEngine;
  if (e != nullptr && e->Rsa2ndAuthLogout != nullptr) (void)e->Rsa2ndAuthLogout(&token->context);
  token->secondAuth = 0;
  clearCachedPin(&token->secondPin);
}

// Returns the token to the state without a login. The state in login belongs to the token, not to
// a session: -1 is nobody, 0 the SO, 1 the user. Hence the operations of all its sessions are
// dropped, not just those of the calling one.
void logoutToken(PkcsToken* token) noexcept {
  if (token == nullptr) return;
  for (ListNode* n = token->sessions.next; n != &token->sessions; n = n->next) {
    freeOperationState(&sessionOf(n)->operationA);
    freeOperationState(&sessionOf(n)->operationB);
  }
  logout2ndAuth(token);
  const TokenEngine* e = token->tokenEngine;
  // The engine is called only if somebody was logged in; the cached PIN is cleared in either case.
  if (token->login != -1 && e != nullptr && e->Logout != nullptr) (void)e->Logout(&token->context);
  token->login = -1;
  clearCachedPin(&token->userPin);
}

VX_API CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  vx::Trace t(kComponent, "C_Logout");
  t.hex("hSession", hSession).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  // A session that is formatting the token may not log out, as this would take away the login in
  // the middle of the work.
  if (rv == CKR_OK) {
    PkcsToken* token = call.token();
    if (token->login == -1) rv = CKR_USER_NOT_LOGGED_IN;
    else if (s->formatting != 0) rv = CKR_FUNCTION_FAILED;
    else logoutToken(token);
  }
  return t.leave(call.finish(rv));
}

// ---- Access to private objects ------------------------------------------------------

int isUserAuthenticated(PkcsToken* token) noexcept {
  // An SO login (0) does not count here. Apart from the user, virtual tokens and tokens that
  // require no login pass; if the flag can't be read, the answer is no.
  if (token->login == 1) return 1;
  if (isVirtualToken(token)) return 1;
  CK_ULONG v = 0;
  if (tokenFlag(token, CKF_LOGIN_REQUIRED, &v) != CKR_OK) return 0;
  return v == 0 ? 1 : 0;
}

CK_RV checkUserPinExpired(PkcsToken* token) noexcept {
  vx::Trace t(kComponent, "checkUserPinExpired");
  t.enter();
  if (isVirtualToken(token)) return t.leave(CK_RV(CKR_OK));
  CK_ULONG v = 0;
  // A token that cannot say whether it needs a login does not pass.
  CK_RV rv = tokenFlag(token, CKF_LOGIN_REQUIRED, &v);
  if (rv != CKR_OK) return t.leave(rv);
  // Only a due change or the maximum age blocks access. The warning period is left out of the
  // mask, so it has no effect here.
  if (v != 0 && getPqFlags(token, nullptr, 0, PQ_CHECK_MUST_CHANGE | PQ_CHECK_MAX_AGE) != 0)
    return t.leave(CK_RV(CKR_PIN_EXPIRED));
  return t.leave(CK_RV(CKR_OK));
}

// Public objects pass without a login and whatever the PIN's age. For private ones the login is
// checked before the expiry, so a caller who isn't logged in gets CKR_USER_NOT_LOGGED_IN and not a
// PIN error.
CK_RV checkPrivateAccess(PkcsObject* object) noexcept {
  vx::Trace t(kComponent, "checkPrivateAccess");
  t.hex("hObject", object->handle).enter();
  CK_RV rv = obCheckClassDef(object);
  if (rv != CKR_OK) return t.leave(rv);
  if (object->isPrivate == 0) return t.leave(CK_RV(CKR_OK));
  if (!isUserAuthenticated(object->token)) return t.leave(CK_RV(CKR_USER_NOT_LOGGED_IN));
  return t.leave(checkUserPinExpired(object->token));
}

// A request from 1 to 15 wins; otherwise the token's own value counts, and 15 if that is 0 or
// 0xFFFFFFFF. So 3 gives 3, while 0 or 16 with a token value of 5 gives 5.
CK_ULONG userRetryMax(PkcsToken* token, CK_ULONG requested) noexcept {
  if (requested >= 1 && requested <= 15) return requested;
  const CK_ULONG v = to_Read(token, VXCKA_RETRY_USER_MAX);
  return v != 0 && v != 0xFFFFFFFFUL ? v : 15;
}

// ---- C_Login -------------------------------------------------------------------

namespace {

CK_RV loginContextSpecific(PkcsToken* token, PkcsSession* s, const unsigned char* pin, CK_ULONG len) noexcept {
  if (token->secondAuth != 0) return CKR_USER_ALREADY_LOGGED_IN;
  CK_OBJECT_HANDLE key = 0;
  // The PIN applies to the key of the operation in progress: signing comes first, then decryption,
  // then a key noted for unwrapping. With none of them there is nothing to authenticate.
  if (s->operationB.active == CKF_SIGN || s->operationB.active == CKF_SIGN_RECOVER) key = s->operationB.hKey;
  else if (s->operationA.active == CKF_DECRYPT) key = s->operationA.hKey;
  else key = s->unwrapKey;
  if (key == 0) return CKR_OPERATION_NOT_INITIALIZED;
  PkcsObject* o = findPkcsObject(token, key);
  // Only keys marked CKA_ALWAYS_AUTHENTICATE take this extra login.
  if (o == nullptr || obRead(o, CKA_ALWAYS_AUTHENTICATE) == 0) return CKR_KEY_HANDLE_INVALID;
  const TokenEngine* e = token->tokenEngine;
  if (e->Rsa2ndAuthLogin == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  CK_RV rv = e->Rsa2ndAuthLogin(&token->context, o->engineHandle, pin, len);
  token->secondAuth = rv == CKR_OK ? 1 : 0;
  if (rv == CKR_OK) rv = replaceCachedPin(&token->secondPin, pin, len);
  return rv;
}

CK_RV loginSo(PkcsToken* token, const unsigned char* pin, CK_ULONG len) noexcept {
  if (token->login == 0) return CKR_USER_ALREADY_LOGGED_IN;
  if (token->login == 1) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  // PKCS#11 doesn't allow an SO login while read-only sessions are open.
  if (countSessions(token, true) != 0) return CKR_SESSION_READ_ONLY_EXISTS;
  if (to_Read(token, VXCKA_HAS_SO) == 0) return CKR_USER_TYPE_INVALID;
  CK_RV rv = token->tokenEngine->LoginSo(&token->context, pin, len);
  // Unlike the user's PIN, the SO PIN is not put into the cache.
  if (rv == CKR_OK) token->login = 0;
  return rv;
}

// The user login; *left is set when a dialog left the token.
CK_RV loginUser(PkcsToken** pToken, PkcsSession** pSession, const unsigned char* pin, CK_ULONG len,
                unsigned char (&cached)[kPinBuffer]) noexcept {
  // Copies of the caller's pointers. The dialog call may change the originals, so the function
  // returns straight after it and doesn't use these again.
  PkcsToken* token = *pToken;
  PkcsSession* s = *pSession;
  const TokenEngine* e = token->tokenEngine;
  if (token->login == 0) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  // With a PIN, a second login is simply refused. Without one, the cached PIN is tried on the
  // token again: if it still works the user is already logged in, if not the state is cleared and
  // the login starts afresh, ending in the dialog.
  if (token->login == 1) {
    if (pin != nullptr) return CKR_USER_ALREADY_LOGGED_IN;
    // Goes in as the buffer size and comes back as the length of the PIN.
    long n = long(sizeof cached);
    unsigned long st = vxProtectMemGet(token->userPin, cached, &n);
    if (st != 0) return st;
    if (e->LoginUser(&token->context, cached, CK_ULONG(n)) == CKR_OK) return CKR_USER_ALREADY_LOGGED_IN;
    logoutToken(token);
  }
  CK_ULONG v = 0;
  CK_RV rv = tokenFlag(token, CKF_USER_PIN_INITIALIZED, &v);
  if (rv != CKR_OK) return rv;
  if (v == 0) return CKR_USER_PIN_NOT_INITIALIZED;
  rv = tokenFlag(token, CKF_LOGIN_REQUIRED, &v);
  if (rv != CKR_OK) return rv;
  // On a token without a login requirement only the one-factor text succeeds, and login stays
  // unchanged; isUserAuthenticated lets such a token pass anyway.
  if (v == 0) return isOneFactorText(pin, len) ? CKR_OK : CKR_FUNCTION_FAILED;
  if (pin == nullptr) {
    if (uiCheckLogin == nullptr) return CKR_FUNCTION_FAILED;
    return uiCheckLogin(pToken, pSession);
  }
  // Must come before the engine call, which would otherwise present the marker to the token as a
  // PIN.
  if (isSingleLogonMarker(pin, len)) return VX_E_NOT_SUPPORTED;
  rv = e->LoginUser(&token->context, pin, len);
  if (rv != CKR_OK) return rv;
  rv = replaceCachedPin(&token->userPin, pin, len);
  if (rv != CKR_OK) return rv;
  // An expired PIN does not fail the login: the flags are only kept in the session, and
  // checkUserPinExpired later bars private objects.
  s->deviceError = getPqFlags(token, nullptr, 0, PQ_CHECK_MUST_CHANGE | PQ_CHECK_WARN | PQ_CHECK_MAX_AGE);
  // Set last, because the branch for a repeated login relies on a cached PIN whenever login is 1.
  token->login = 1;
  return CKR_OK;
}

}  // namespace

VX_API CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  vx::Trace t(kComponent, "C_Login");
  t.hex("hSession", hSession).num("userType", userType, VXLOG_DEC | VXLOG_TABLE_USER);
  if (pPin != nullptr) t.buf("pPin", pPin, ulPinLen, VXLOG_TEXT | VXLOG_SECRET);
  else t.ptr("pPin", pPin);
  t.enter();
  CK_RV rv = pkcsFuncProlog();
  if (rv != CKR_OK) return t.leave(rv);
  PkcsToken* token = nullptr;
  PkcsSession* s = nullptr;
  // Kept here and not in loginUser, so that the single wipe below covers each of its return paths.
  unsigned char cached[kPinBuffer];
  // The checks set rv instead of returning, because after pkcsFuncProlog has succeeded
  // pkcsFuncEpilog has to run.
  if (pPin == nullptr && ulPinLen != 0) rv = CKR_ARGUMENTS_BAD;
  else if (userType > CKU_CONTEXT_SPECIFIC) rv = CKR_USER_TYPE_INVALID;
  else if (ulPinLen > kMaxPinLen) rv = CKR_PIN_LEN_RANGE;  // no longer PIN reaches a fixed buffer
  else rv = pkcsSessionEnter(&token, hSession, &s);
  if (rv == CKR_OK) {
    if (isVirtualToken(token)) rv = CKR_FUNCTION_FAILED;
    else if (userType == CKU_CONTEXT_SPECIFIC) rv = loginContextSpecific(token, s, pPin, ulPinLen);
    else if (userType == CKU_SO) rv = loginSo(token, pPin, ulPinLen);
    else rv = loginUser(&token, &s, pPin, ulPinLen, cached);
  }
  OPENSSL_cleanse(cached, sizeof cached);
  pkcsTokenLeave(token);
  // The PIN cache functions return codes of their own, such as VX_E_BAD_LENGTH, which have to
  // become PKCS#11 values before they reach the application.
  rv = convertErrorToPkcs11(rv);
  pkcsFuncEpilog();
  return t.leave(rv);
}
