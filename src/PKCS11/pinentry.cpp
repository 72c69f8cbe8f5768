// PIN entry points: changing, initialising and unblocking PINs, and the
// single-logon calls.
#include <openssl/crypto.h>

#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/login.h"
#include "PKCS11/pinpolicy.h"
#include "TOOL/trace.h"
#include "varnex/vxc.h"
#include "varnex/vxprop.h"
#include "varnex/vxprotect.h"

// Layers that may not be linked in; each is called only when present.
CK_RV uiCheckSetPin(PkcsToken** token, PkcsSession** session) noexcept __attribute__((weak));
bool formatIsOneFactor(PkcsSession* session) noexcept __attribute__((weak));
// Takes over the protected PIN handle when it returns CKR_OK; on any other result the handle stays
// with the caller, and initPin frees it.
CK_RV formatSetUserPin(PkcsSession* session, VX_PROTECT_HANDLE pin, CK_ULONG pinLen, CK_ULONG retryMax,
                       CK_ULONG toBeChanged) noexcept __attribute__((weak));

namespace {

constexpr const char* kComponent = "PKCS11.pin";

// A null PIN is traced as a bare pointer, so its length is never used to read memory. PIN bytes go
// to the trace marked as secret, and new code here should trace PINs through this helper.
void tracePin(vx::Trace& t, const char* name, const void* pin, CK_ULONG len) noexcept {
  if (pin != nullptr) t.buf(name, pin, len, VXLOG_TEXT | VXLOG_SECRET);
  else t.ptr(name, pin);
}

// Counts bytes, not characters. The minimum length of the policy is tested separately in
// getPqFlags and counts code points, so a PIN of four two-byte characters is 8 here and 4 there.
bool pinLenInRange(CK_ULONG len) noexcept { return len >= kMinPinLen && len <= kMaxPinLen; }

// The frame of a PIN call whose dialog path may leave the token itself.
struct PinFrame {
  // Runs as the frame is constructed. When it fails, setPin returns without calling finish, so the
  // epilog is run only for a prolog that succeeded.
  CK_RV prolog = pkcsFuncProlog();
  // Stays null until enter succeeds in setting it, and the dialog path may change it through the
  // address it is given. Code that runs after setPinEntered must therefore test it before use.
  PkcsToken* token = nullptr;
  PkcsSession* session = nullptr;
  CK_RV enter(CK_SESSION_HANDLE h) noexcept { return pkcsSessionEnter(&token, h, &session); }
  // Leaves the token first, then converts the result, then runs the epilog. Call it exactly once
  // for each frame whose prolog succeeded, also when enter was never reached.
  CK_RV finish(CK_RV rv) noexcept {
    // A change that could not be written back is not reported as done.
    const CK_RV flushed = pkcsTokenLeave(token);
    // A write-back error replaces only a success; an earlier error is the more useful one and is
    // kept.
    if (rv == CKR_OK && flushed != CKR_OK) rv = flushed;
    token = nullptr;
    rv = convertErrorToPkcs11(rv);
    pkcsFuncEpilog();
    return rv;
  }
};

// Asks the engine for CKF_LOGIN_REQUIRED. The value is set to 0 first, so it is defined even when
// the engine has no GetTokenFlag and the call fails.
CK_RV loginRequired(PkcsToken* token, CK_ULONG* v) noexcept {
  *v = 0;
  const TokenEngine* e = token->tokenEngine;
  if (e == nullptr || e->GetTokenFlag == nullptr) return CKR_FUNCTION_FAILED;
  return e->GetTokenFlag(&token->context, CKF_LOGIN_REQUIRED, v);
}

// The work of the PIN change once the token is entered.
CK_RV setPinEntered(PinFrame& f, CK_ULONG domainLen, const unsigned char* oldPin, CK_ULONG oldLen,
                    const unsigned char* newPin, CK_ULONG newLen) noexcept {
  PkcsToken* token = f.token;
  PkcsSession* s = f.session;
  if (s->formatting != 0) return CKR_FUNCTION_FAILED;
  const TokenEngine* e = token->tokenEngine;
  // The SO path ends here, so the policy, the history and the cached user PIN play no part in
  // changing the SO PIN.
  if (token->login == 0) {
    if (domainLen != 0) return CKR_ARGUMENTS_BAD;
    return e->SetSoPin(&token->context, oldPin, oldLen, newPin, newLen);
  }
  if (s->readOnly != 0) return CKR_SESSION_READ_ONLY;
  // With nobody logged in, the change goes on only for a real token that reports that it needs a
  // login; the old PIN is then proved by LoginUser below.
  if (token->login == -1) {
    if (isVirtualToken(token)) return CKR_FUNCTION_FAILED;
    CK_ULONG v = 0;
    CK_RV rv = loginRequired(token, &v);
    if (rv != CKR_OK) return rv;
    if (v == 0) return CKR_FUNCTION_FAILED;
  }
  // No PIN at all means that a dialog asks for both. It gets the addresses of the frame's token
  // and session because it may leave the token while the user types.
  if (oldPin == nullptr && newPin == nullptr) {
    if (uiCheckSetPin == nullptr) return CKR_FUNCTION_FAILED;
    return uiCheckSetPin(&f.token, &f.session);
  }
  // The marker stands in the place of an old PIN and cannot be used as one, so it is turned away
  // before the comparison and the login.
  if (isSingleLogonMarker(oldPin, oldLen)) return VX_E_NOT_SUPPORTED;

  // Both pointers are set by now, since setPin refuses a call with just one of them. The length
  // comparison comes first, so memcmp never reads past the shorter PIN.
  const bool same = oldLen == newLen && std::memcmp(oldPin, newPin, newLen) == 0;
  (void)evaluatePin(s, newPin, CK_LONG(newLen), nullptr);
  // The warning concerns the age of the PIN being replaced and must not stop the very change that
  // answers it. The minimum age flag is left in place and does stop a change that comes too soon.
  s->deviceError &= ~uint32_t(VXCKF_PIN_WARN_PERIOD);
  if (same) s->deviceError |= VXCKF_PIN_HISTORY;
  // Evaluating the PIN has already published its flags; they are published again because the
  // warning may have gone and the history flag may have been added.
  setPqExtInfo(s->deviceError);
  if (s->deviceError != 0) return pinFlagsResult(s->deviceError);

  // The old PIN is presented only after the new one has passed the policy, so a refused new PIN
  // never leads to a login attempt. The history check and the change below rely on this login.
  CK_RV rv = e->LoginUser(&token->context, oldPin, oldLen);
  if (rv != CKR_OK) return rv;
  // The cast through uint32_t keeps a negative policy value from being sign-extended into a huge
  // 64-bit history size.
  const CK_ULONG history = CK_ULONG(uint32_t(readPinPolicy(token).historySize));
  rv = e->CheckPinHistory(&token->context, newPin, newLen, history);
  if (rv != CKR_OK) return rv;
  rv = e->SetUserPin(&token->context, oldPin, oldLen, newPin, newLen, history);
  if (rv != CKR_OK) return rv;
  // The new PIN holds, and is kept for later logins, only once it is on the
  // token: a write-back that fails leaves the old PIN, on the token and here.
  if (e->Flush != nullptr) {
    rv = e->Flush(&token->context);
    if (rv != CKR_OK) return rv;
  }
  return replaceCachedPin(&token->userPin, newPin, newLen);
}

// Shared by both SetPIN entry points. Argument errors are found before the session is entered, but
// still go through finish because the prolog has already run.
CK_RV setPin(const char* name, CK_SESSION_HANDLE hSession, const unsigned char* domainPin, CK_ULONG domainLen,
             const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin, CK_ULONG newLen) noexcept {
  vx::Trace t(kComponent, name);
  t.hex("hSession", hSession);
  if (domainPin != nullptr || domainLen != 0) tracePin(t, "pOldDomainPin", domainPin, domainLen);
  tracePin(t, "pOldPin", oldPin, oldLen);
  tracePin(t, "pNewPin", newPin, newLen);
  t.enter();
  PinFrame f;
  if (f.prolog != CKR_OK) return t.leave(f.prolog);
  CK_RV rv = CKR_OK;
  // Either both PINs are given or neither is; neither selects the dialog path. A null pointer with
  // a nonzero length is refused further down.
  if ((oldPin == nullptr) != (newPin == nullptr)) rv = CKR_ARGUMENTS_BAD;
  else if (newPin != nullptr && !pinLenInRange(newLen)) rv = CKR_PIN_LEN_RANGE;
  else if ((domainPin == nullptr && domainLen != 0) || (oldPin == nullptr && oldLen != 0) ||
           (newPin == nullptr && newLen != 0))
    rv = CKR_ARGUMENTS_BAD;
  else rv = f.enter(hSession);
  if (rv == CKR_OK) {
    rv = setPinEntered(f, domainLen, oldPin, oldLen, newPin, newLen);
    // The engine may answer with its own codes, so the comparison needs the converted value. The
    // unconverted one still goes to finish, which converts it itself.
    const CK_RV converted = convertErrorToPkcs11(rv);
    // A wrong or locked old PIN ends the user's login. This has to happen before finish, which
    // leaves the token and clears the pointer.
    if (f.token != nullptr && f.token->login == 1 && (converted == CKR_PIN_INCORRECT || converted == CKR_PIN_LOCKED))
      logoutToken(f.token);
  }
  return t.leave(f.finish(rv));
}

// C_InitPIN and VXC_InitPIN once the arguments are checked.
CK_RV initPin(const char* name, CK_SESSION_HANDLE hSession, const unsigned char* pin, CK_ULONG len,
              CK_ULONG retryCounter, CK_ULONG toBeChanged, bool vendor) noexcept {
  vx::Trace t(kComponent, name);
  t.hex("hSession", hSession);
  tracePin(t, "pPin", pin, len);
  // The standard call has no such arguments, so they are traced only for the vendor call.
  if (vendor) t.num("ulRetryCounter", retryCounter).flag("toBeChanged", toBeChanged != 0);
  t.enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  CK_RV rv = CKR_OK;
  if (vendor) {
    // The two calls order their checks differently: for a null PIN with a nonzero length out of
    // range, the vendor call answers CKR_ARGUMENTS_BAD and the standard one CKR_PIN_LEN_RANGE.
    if ((pin == nullptr && len != 0) || retryCounter > 15) rv = CKR_ARGUMENTS_BAD;
    else if (!pinLenInRange(len)) rv = CKR_PIN_LEN_RANGE;
  } else {
    if (!pinLenInRange(len)) rv = CKR_PIN_LEN_RANGE;
    else if (pin == nullptr) rv = CKR_ARGUMENTS_BAD;
  }
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsSession* s = nullptr;
  rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  const CK_ULONG retryMax = userRetryMax(token, retryCounter);
  // While the session is formatting, the PIN is only handed to the format request; the engine's
  // InitPin is not called and no SO login is asked for.
  if (s->formatting != 0) {
    if (isVirtualToken(token) || formatSetUserPin == nullptr) return t.leave(call.finish(CKR_FUNCTION_FAILED));
    if (formatIsOneFactor != nullptr && formatIsOneFactor(s)) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
    // The format request keeps the PIN in protected memory until formatting ends.
    VX_PROTECT_HANDLE block = nullptr;
    rv = vxProtectMemSet(pin, long(len), VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT, &block);
    if (rv == CKR_OK) {
      rv = formatSetUserPin(s, block, len, retryMax, vendor ? toBeChanged : 0);
      // After a success the block belongs to the format request, so freeing it here would pull the
      // PIN away before formatting ends.
      if (rv != CKR_OK) (void)vxProtectMemFree(block);
    }
    return t.leave(call.finish(rv));
  }
  // Outside formatting only the SO, login state 0, may set the user PIN; a logged-in user gets the
  // same error as nobody.
  if (token->login != 0) return t.leave(call.finish(CKR_USER_NOT_LOGGED_IN));
  rv = token->tokenEngine->InitPin(&token->context, pin, len, retryMax, vendor ? toBeChanged : 0);
  return t.leave(call.finish(rv));
}

}  // namespace

VX_API CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                      CK_ULONG ulNewLen) {
  return setPin("C_SetPIN", hSession, nullptr, 0, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

VX_API CK_RV VXC_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldDomainPin, CK_ULONG ulOldDomainPinLen,
                        CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                        CK_ULONG ulNewLen) noexcept {
  // A domain PIN is refused, but still inside a call frame, so an uninitialised library reports
  // that error first.
  if (ulOldDomainPinLen != 0) {
    vx::Trace t(kComponent, "VXC_SetPIN");
    t.hex("hSession", hSession).num("ulOldDomainPinLen", ulOldDomainPinLen).enter();
    PkcsCall call;
    if (!call.ok()) return t.leave(call.result());
    return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  }
  return setPin("VXC_SetPIN", hSession, pOldDomainPin, 0, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

VX_API CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  // The retry count of 0 goes to userRetryMax like any caller's value, and the false at the end
  // also forces the change-later flag to 0.
  return initPin("C_InitPIN", hSession, pPin, ulPinLen, 0, 0, false);
}

VX_API CK_RV VXC_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_ULONG ulRetryCounter,
                         CK_BBOOL toBeChanged) noexcept {
  return initPin("VXC_InitPIN", hSession, pPin, ulPinLen, ulRetryCounter, toBeChanged != 0 ? 1 : 0, true);
}

VX_API CK_RV VXC_UnlockGetChallenge(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pChallenge,
                                    CK_ULONG_PTR pulChallengeLen) noexcept {
  vx::Trace t(kComponent, "VXC_UnlockGetChallenge");
  t.hex("hSession", hSession).ptr("pChallenge", pChallenge).ptr("pulChallengeLen", pulChallengeLen).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pulChallengeLen == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  // The top bit of the caller's length is a flag word, not part of the size;
  // without a buffer the engine is told there is no room.
  CK_ULONG length = pChallenge != nullptr ? (*pulChallengeLen & 0x7FFFFFFFUL) : 0;
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  if (s->formatting != 0) {
    t.out("Formatting session");
    rv = CKR_FUNCTION_FAILED;
  } else if (token->login != -1) {
    rv = CKR_USER_ALREADY_LOGGED_IN;
  } else if (isVirtualToken(token) || token->tokenEngine->UnlockGetChallenge == nullptr) {
    rv = CKR_FUNCTION_FAILED;
  } else {
    // The length goes in as the room available and comes back as the size of the challenge. The
    // caller's own length is written only after CKR_OK, so a failed call leaves it as it was.
    rv = token->tokenEngine->UnlockGetChallenge(&token->context, pChallenge, &length);
    if (rv == CKR_OK) {
      *pulChallengeLen = length;
      t.leaving().num("*pulChallengeLen", length);
    }
  }
  return t.leave(call.finish(rv));
}

VX_API CK_RV VXC_UnlockComplete(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pResponse, CK_ULONG ulResponseLen,
                                CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_ULONG ulRetryCounter,
                                CK_BBOOL toBeChanged) noexcept {
  vx::Trace t(kComponent, "VXC_UnlockComplete");
  t.hex("hSession", hSession).ptr("pResponse", pResponse);
  tracePin(t, "pPin", pPin, ulPinLen);
  t.num("ulRetryCounter", ulRetryCounter).flag("toBeChanged", toBeChanged != 0).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if ((pPin == nullptr && ulPinLen != 0) || (pResponse == nullptr && ulResponseLen != 0) || ulRetryCounter > 15)
    return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  // A null PIN with length 0 passes the test above and is judged here by its length alone.
  if (!pinLenInRange(ulPinLen)) return t.leave(call.finish(CKR_PIN_LEN_RANGE));
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  if (s->formatting != 0) {
    t.out("Formatting session");
    return t.leave(call.finish(CKR_FUNCTION_FAILED));
  }
  if (token->login != -1) return t.leave(call.finish(CKR_USER_ALREADY_LOGGED_IN));
  if (isVirtualToken(token) || token->tokenEngine->UnlockComplete == nullptr)
    return t.leave(call.finish(CKR_FUNCTION_FAILED));
  // A PIN that must be changed at once may break the policy, as the user will replace it. A
  // lasting one is checked for length and characters before the engine sees the response, and its
  // flags stay in deviceError.
  if (toBeChanged == 0) {
    const uint32_t flags = getPqFlags(token, pPin, ulPinLen, PQ_CHECK_LENGTH | PQ_CHECK_CHARS);
    s->deviceError = flags;
    if (flags != 0) return t.leave(call.finish(pinFlagsResult(flags)));
  }
  const CK_ULONG retryMax = userRetryMax(token, ulRetryCounter);
  rv = token->tokenEngine->UnlockComplete(&token->context, pResponse, ulResponseLen, pPin, ulPinLen, retryMax,
                                          toBeChanged != 0 ? 1 : 0);
  return t.leave(call.finish(rv));
}

VX_API CK_RV VXC_SingleLogonGetPin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG_PTR pulPinLen) noexcept {
  vx::Trace t(kComponent, "VXC_SingleLogonGetPin");
  t.hex("hSession", hSession).ptr("pPin", pPin).ptr("pulPinLen", pulPinLen).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pulPinLen == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  int on = 0;
  // A property that cannot be read counts as switched off.
  if (vxPropGetInt("SingleLogon", &on) != 0) on = 0;
  if (on == 0) return t.leave(call.finish(CKR_FUNCTION_NOT_SUPPORTED));
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  // Single logon keeps no PIN in this system: nothing is handed out.
  return t.leave(call.finish(CKR_FUNCTION_FAILED));
}

VX_API CK_RV VXC_SingleLogonClearPin(CK_SESSION_HANDLE hSession) noexcept {
  vx::Trace t(kComponent, "VXC_SingleLogonClearPin");
  t.hex("hSession", hSession).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  PkcsSession* s = nullptr;
  // The session is entered although nothing is cleared, so a bad handle gets its own error and not
  // the unsupported one.
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  return t.leave(call.finish(VX_E_NOT_SUPPORTED));
}
