// Login state machine and PIN entry points on the in-memory login engine:
// argument checks, user and SO logins with retry counters, re-login with the
// cached PIN, one-factor tokens, PIN changes with the PIN policy, PIN
// initialisation, second authentication, unblocking, the single-logon calls,
// and the fail-closed access checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/format.h"
#include "PKCS11/login.h"
#include "PKCS11/pinpolicy.h"
#include "PROPERTY/config_file.h"
#include "support/doubles/login_engine.h"
#include "varnex/vxc.h"

namespace {

using logindouble::calls;
using logindouble::state;

// Drives the C_ and VXC_ entry points against an in-memory engine and compares return codes with
// session state, engine call counts and the values the engine recorded. The Login fixture prepares
// the engine's objects first, then initialises the module and opens the read/write session rw;
// derived fixtures add policies or keys through extraSetUp. A test shapes its case by editing
// stored attributes, engine flags or injected failures, or by writing token and session fields
// under the PKCS lock. A call count of zero shows that the module refused before the engine saw
// the PIN. P only casts, so the caller passes the length separately and keeps the string alive for
// the call.
CK_UTF8CHAR_PTR P(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

// Gives each test a freshly reset engine with one token and one open read/write session. Helpers
// that take a handle treat 0 as "use rw".
class Login : public ::testing::Test {
 protected:
  // The order matters: the engine state is reset, objects are added, and only then is the engine
  // installed and the module initialised, so that the module starts with the objects in place. The
  // token object begins with an SO, a stored retry maximum of 0 and a PIN age of 0; tests change
  // these later with setStored.
  void SetUp() override {
    logindouble::reset();
    tokenObject = logindouble::addTokenObject({{VXCKA_HAS_SO, 1}, {VXCKA_RETRY_USER_MAX, 0}, {VXCKA_USER_PIN_AGE, 0}},
                                              "Login token");
    extraSetUp();
    logindouble::install(1);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // In: room for one slot. Out: the number found, which has to be 1, since the rest of the
    // fixture works with a single slot.
    CK_ULONG n = 1;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  }
  // The module is finalised while the test engine is still installed, so any engine call it makes
  // on the way down still reaches the double. The engines and the object store are put back after
  // that.
  void TearDown() override {
    C_Finalize(nullptr);
    vxtest::restoreEngines();
    objdouble::reset();
  }
  // Hook for derived fixtures. It runs after the token object exists and before the engine is
  // installed, so what it adds is there when the module starts.
  virtual void extraSetUp() {}

  CK_RV login(CK_USER_TYPE type, const std::string& pin, CK_SESSION_HANDLE h = 0) {
    return C_Login(h ? h : rw, type, P(pin), pin.size());
  }
  CK_RV setPin(const std::string& oldPin, const std::string& newPin, CK_SESSION_HANDLE h = 0) {
    return C_SetPIN(h ? h : rw, P(oldPin), oldPin.size(), P(newPin), newPin.size());
  }
  // Uses EXPECT because a gtest ASSERT cannot return from a function with a result. If the call
  // fails, info stays zeroed and the state reads as 0.
  CK_STATE sessionState(CK_SESSION_HANDLE h = 0) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(h ? h : rw, &info), CKR_OK);
    return info.state;
  }
  // Reads the PIN quality flags kept with the session. Unlike the error information, they survive
  // later calls, so tests read them second.
  CK_ULONG deviceError(CK_SESSION_HANDLE h = 0) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(h ? h : rw, &info), CKR_OK);
    return info.ulDeviceError;
  }
  // Reads the PIN quality word of the last call's error information. It has to be asked for
  // directly after the call under test, before another entry point such as C_GetSessionInfo clears
  // it.
  CK_ULONG errorInfo3() {
    CK_ULONG v = 0;
    EXPECT_EQ(VXC_GetErrorInfo(VXC_ERRINFO_PIN_QUALITY, &v), CKR_OK);
    return v;
  }
  // Runs f on the session record under the PKCS lock.
  template <class F>
  void withSession(CK_SESSION_HANDLE h, F f) {
    pkcsLock();
    PkcsToken* token = findTokenBySessionHandle(h);
    ASSERT_NE(token, nullptr);
    PkcsSession* s = findSession(token, h);
    ASSERT_NE(s, nullptr);
    f(token, s);
    pkcsUnlock();
  }
  // The lock covers just the lookup; the pointer is used after it is released. That works here
  // because the tests run the module from one thread and the token record outlasts its sessions,
  // as the check after the last close relies on.
  PkcsToken* token() {
    pkcsLock();
    PkcsToken* t = findTokenBySlotID(slot);
    pkcsUnlock();
    return t;
  }
  // Edits the engine's stored object behind the module's back, replacing the attribute or adding
  // it when absent. A test that sees the new value take effect thereby shows that the module reads
  // it from the engine again.
  void setStored(EngineHandle h, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Template* t = objdouble::stored(h);
    ASSERT_NE(t, nullptr);
    if (tFind(t, type) != nullptr) tSet(t, type, value);
    else ASSERT_EQ(tAddValue(t, type, value), CKR_OK);
  }

  EngineHandle tokenObject = 0;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE rw = 0;
};

// The invalid handle is what proves the order: an argument error can only come back if the
// arguments were judged before the handle was looked up. Once the arguments are good, the same
// handle yields CKR_SESSION_HANDLE_INVALID.
TEST_F(Login, ArgumentChecksComeBeforeTheSession) {
  const CK_SESSION_HANDLE bad = 0x0ABCDEF;
  const std::string longPin(300, 'x');
  EXPECT_EQ(C_Login(bad, 3, P("user1234"), 8), CKR_USER_TYPE_INVALID);
  // A null PIN is an error here because its length is 5. Null with length 0 is a different
  // request, a login with the cached PIN or a dialog.
  EXPECT_EQ(C_Login(bad, CKU_USER, nullptr, 5), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_Login(rw, CKU_USER, P(longPin), longPin.size()), CKR_PIN_LEN_RANGE);
  // 256 bytes is already too long, so the limit lies below that; the 300-byte case above is well
  // past it.
  EXPECT_EQ(C_Login(rw, CKU_USER, P(longPin), 256), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(calls("LoginUser"), 0);
  EXPECT_EQ(C_Login(bad, CKU_USER, P("user1234"), 8), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_SetPIN(bad, P("user1234"), 8, P("abc"), 3), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(C_SetPIN(bad, P("user1234"), 8, nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetPIN(bad, nullptr, 0, P("abcdef"), 6), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetPIN(bad, P("user1234"), 8, P(longPin), 256), CKR_PIN_LEN_RANGE);
  // The domain PIN has to be empty: 3 bytes of it are refused, while a length of 0 is accepted by
  // the vendor call in a later test.
  EXPECT_EQ(VXC_SetPIN(bad, P("dom"), 3, P("user1234"), 8, P("abcdef"), 6), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_InitPIN(bad, P("abc"), 3), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(C_InitPIN(bad, nullptr, 6), CKR_ARGUMENTS_BAD);
  // A retry maximum of 16 is out of range. The largest value accepted in these tests is 15, which
  // is also the default.
  EXPECT_EQ(VXC_InitPIN(bad, P("abcdef"), 6, 16, CK_FALSE), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_InitPIN(bad, nullptr, 6, 0, CK_FALSE), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_InitPIN(bad, P("abc"), 3, 0, CK_FALSE), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(VXC_UnlockGetChallenge(bad, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_UnlockComplete(bad, nullptr, 4, P("abcdef"), 6, 0, CK_FALSE), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_UnlockComplete(bad, P("RESPONSE"), 8, P("abcdef"), 6, 16, CK_FALSE), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_UnlockComplete(bad, P("RESPONSE"), 8, P("abc"), 3, 0, CK_FALSE), CKR_PIN_LEN_RANGE);
}

// Walks the token from public to user and back. A second login is refused with a code that depends
// on who is logged in: the same user type gives "already", the other type gives "another already".
TEST_F(Login, UserLoginLogoutAndStateRules) {
  EXPECT_EQ(sessionState(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(login(CKU_USER, "wrong123"), CKR_PIN_INCORRECT);
  EXPECT_EQ(sessionState(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(login(CKU_USER, "user1234"), CKR_OK);
  EXPECT_EQ(sessionState(), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(state().userTries, 3);  // a good PIN restores the counter
  EXPECT_EQ(login(CKU_USER, "user1234"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login(CKU_SO, "so123456"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(calls("Logout"), 1);
  EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
  // Still 1: the second logout was refused in the module and did not reach the engine.
  EXPECT_EQ(calls("Logout"), 1);
  EXPECT_EQ(sessionState(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(token()->userPin, nullptr);  // the cached PIN went with the logout
}

// The counter starts at 3, so the third wrong PIN already reports the lock instead of
// CKR_PIN_INCORRECT. After that the right PIN is refused too, and the session stays public.
TEST_F(Login, RetryCounterRunsOutIntoLocked) {
  EXPECT_EQ(login(CKU_USER, "wrong-1"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(CKU_USER, "wrong-2"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(CKU_USER, "wrong-3"), CKR_PIN_LOCKED);
  EXPECT_EQ(login(CKU_USER, "user1234"), CKR_PIN_LOCKED);
  EXPECT_EQ(sessionState(), CKS_RW_PUBLIC_SESSION);
}

// Two conditions stop an SO login before the engine is asked: an open read-only session, since no
// read-only SO state exists in PKCS#11, and a token object whose VXCKA_HAS_SO is 0. Both are
// undone before the real attempts, and the LoginSo count of 0 confirms that neither used up a try.
TEST_F(Login, SoLoginRules) {
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  EXPECT_EQ(login(CKU_SO, "so123456"), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(C_CloseSession(ro), CKR_OK);
  setStored(tokenObject, VXCKA_HAS_SO, 0);
  EXPECT_EQ(login(CKU_SO, "so123456"), CKR_USER_TYPE_INVALID);
  setStored(tokenObject, VXCKA_HAS_SO, 1);
  EXPECT_EQ(calls("LoginSo"), 0);
  EXPECT_EQ(login(CKU_SO, "wrong123"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(CKU_SO, "so123456"), CKR_OK);
  EXPECT_EQ(sessionState(), CKS_RW_SO_FUNCTIONS);
  EXPECT_EQ(login(CKU_SO, "so123456"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login(CKU_USER, "user1234"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  // The SO changes the SO PIN directly, without the user PIN policy.
  EXPECT_EQ(setPin("so123456", "so-new-pin"), CKR_OK);
  EXPECT_EQ(state().soPin, "so-new-pin");
  EXPECT_EQ(C_Logout(rw), CKR_OK);
}

// A null PIN while logged in presents the cached PIN to the engine again. Success still returns
// CKR_USER_ALREADY_LOGGED_IN, so the extra LoginUser call is the evidence that the PIN was really
// verified.
TEST_F(Login, NullPinReloginUsesTheCachedPinWithoutDialog) {
  ASSERT_EQ(login(CKU_USER, "user1234"), CKR_OK);
  const int before = calls("LoginUser");
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(calls("LoginUser"), before + 1);
  EXPECT_EQ(sessionState(), CKS_RW_USER_FUNCTIONS);
  // The card's PIN changed elsewhere: the cached PIN fails, the token is
  // logged out, and with no dialog available the login fails.
  state().userPin = "changed1";
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_FUNCTION_FAILED);
  EXPECT_EQ(sessionState(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(calls("Logout"), 1);
}

// Login queries token flags before it presents the PIN. A cleared CKF_USER_PIN_INITIALIZED maps to
// its own error and a failing flag query is passed on unchanged; in both cases LoginUser is not
// called, so no retry is spent.
TEST_F(Login, UninitialisedPinAndEngineFlagErrors) {
  state().flags[CKF_USER_PIN_INITIALIZED] = 0;
  EXPECT_EQ(login(CKU_USER, "user1234"), CKR_USER_PIN_NOT_INITIALIZED);
  state().flags[CKF_USER_PIN_INITIALIZED] = 1;
  // Injected failures are keyed by the engine function name, a colon and the decimal flag value,
  // which makes just this one query fail.
  state().failures["GetTokenFlag:" + std::to_string(CKF_LOGIN_REQUIRED)] = CKR_DEVICE_ERROR;
  EXPECT_EQ(login(CKU_USER, "user1234"), CKR_DEVICE_ERROR);
  EXPECT_EQ(calls("LoginUser"), 0);
}

// With CKF_LOGIN_REQUIRED off, the PIN text is compared in the module and only the fixed
// one-factor text succeeds. Success leaves the token's login field at -1, meaning nobody is logged
// in, and the engine gets no PIN.
TEST_F(Login, OneFactorTokenTakesOnlyTheLogonText) {
  state().flags[CKF_LOGIN_REQUIRED] = 0;
  EXPECT_EQ(login(CKU_USER, "user1234"), CKR_FUNCTION_FAILED);
  EXPECT_EQ(login(CKU_USER, VX_ONE_FACTOR_LOGON_TEXT), CKR_OK);
  EXPECT_EQ(token()->login, -1);
  EXPECT_EQ(calls("LoginUser"), 0);
  EXPECT_EQ(login(CKU_USER, std::string(VX_SINGLE_LOGON_MARKER_TEXT)), CKR_FUNCTION_FAILED);
}

TEST_F(Login, LoginReportsAgeFlagsInSessionAndErrorInfo) {
  // With a maximum age of 90 and a warning period of 10, warnings start at 80. Age 85 is past that
  // but below 90, so the login succeeds and reports the warning flag alone.
  logindouble::addPinPolicy({{VXCKA_PIN_MIN_LEN, 6}, {VXCKA_PIN_MAX_AGE, 90}, {VXCKA_PIN_WARN_PERIOD, 10}});
  setStored(tokenObject, VXCKA_USER_PIN_AGE, 85);
  ASSERT_EQ(login(CKU_USER, "user1234"), CKR_OK);
  EXPECT_EQ(errorInfo3(), VXCKF_PIN_WARN_PERIOD);
  EXPECT_EQ(deviceError(), VXCKF_PIN_WARN_PERIOD);
}

TEST_F(Login, ReadOnlySessionCannotChangeThePin) {
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  EXPECT_EQ(setPin("user1234", "newpin99", ro), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(calls("SetUserPin"), 0);
}

// Adds a policy object that the tests can retune through its handle. The fixture's default PIN age
// of 0 lies below the minimum age of 5, so a test that expects a PIN change to get through has to
// raise the age first.
class LoginPolicy : public Login {
 protected:
  void extraSetUp() override {
    policy = logindouble::addPinPolicy({{VXCKA_PIN_MIN_LEN, 6},
                                        {VXCKA_PIN_MIX_CHARS, 1},
                                        {VXCKA_PIN_MIN_AGE, 5},
                                        {VXCKA_PIN_HISTORY_SIZE, 4},
                                        {VXCKA_PIN_MAX_REPEATED, 3}});
  }
  EngineHandle policy = 0;
};

TEST_F(LoginPolicy, SetPinAppliesThePolicyAndSetsTheSessionFlags) {
  // Age 10 is over the minimum of 5, which keeps the age rule out of the results below.
  setStored(tokenObject, VXCKA_USER_PIN_AGE, 10);
  // One refused PIN per rule. "Ab1" has 3 bytes and fails the plain length range, so no policy
  // flag is expected. "Ab1" plus a two-byte UTF-8 letter has 5 bytes and passes that range, but
  // counts as 4 characters against a minimum of 6. "abcdef12" mixes just lower case and digits,
  // and "Abcccc12" has a run of four where three are allowed.
  struct Row {
    const char* name;
    std::string newPin;
    CK_RV rv;
    // Flags that must be set, tested as a mask so that other flags may be present as well; 0 skips
    // the check.
    CK_ULONG flags;
  } rows[] = {
      {"same as old", "user1234", CKR_PIN_INVALID, VXCKF_PIN_HISTORY},
      {"too short", "Ab1", CKR_PIN_LEN_RANGE, 0},  // caught by the length range first
      {"short in characters", "Ab1\xD0\x96", CKR_PIN_LEN_RANGE, VXCKF_PIN_MIN_LEN},
      {"two groups", "abcdef12", CKR_PIN_INVALID, VXCKF_PIN_MIX_CHARS},
      {"repeats", "Abcccc12", CKR_PIN_INVALID, VXCKF_PIN_MAX_REPEATED},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(setPin("user1234", r.newPin), r.rv) << r.name;
    if (r.flags != 0) {
      // Error information first: every call's prolog clears it.
      EXPECT_EQ(errorInfo3() & r.flags, r.flags) << r.name;
      EXPECT_EQ(deviceError() & r.flags, r.flags) << r.name;
    }
  }
  // None of the refused PINs got as far as the engine, so the old PIN still holds.
  EXPECT_EQ(calls("SetUserPin"), 0);
  EXPECT_EQ(state().userPin, "user1234");

  ASSERT_EQ(setPin("user1234", "Better12"), CKR_OK);
  EXPECT_EQ(state().userPin, "Better12");
  // The policy's history size is handed to the engine, which keeps the earlier PINs; the module
  // itself compares the new PIN just with the old one it was given.
  EXPECT_EQ(state().lastHistorySize, 4u);
  EXPECT_EQ(deviceError(), 0u);
  // The engine's history refuses an earlier PIN.
  state().history.push_back("Earlier9");
  EXPECT_EQ(setPin("Better12", "Earlier9"), CKR_PIN_INVALID);
  EXPECT_EQ(state().userPin, "Better12");
}

// Age 2 is under the minimum of 5, so the change is refused with the minimum-age flag. The policy
// is then retuned so that 85 falls between 80 and 90, where the warning must not block the change.
TEST_F(LoginPolicy, SetPinTooYoungAndWarningCleared) {
  setStored(tokenObject, VXCKA_USER_PIN_AGE, 2);
  EXPECT_EQ(setPin("user1234", "Better12"), CKR_PIN_INVALID);
  EXPECT_EQ(deviceError(), VXCKF_PIN_MIN_AGE);
  setStored(policy, VXCKA_PIN_MIN_AGE, 0);
  setStored(policy, VXCKA_PIN_MAX_AGE, 90);
  setStored(policy, VXCKA_PIN_WARN_PERIOD, 10);
  setStored(tokenObject, VXCKA_USER_PIN_AGE, 85);  // in the warning period: a change is welcome
  EXPECT_EQ(setPin("user1234", "Better12"), CKR_OK);
}

// A wrong old PIN is treated as loss of the login: the token goes back to public and the cached
// PIN is dropped, so later calls cannot go on with it.
TEST_F(LoginPolicy, WrongOldPinWhileLoggedInLogsOut) {
  setStored(tokenObject, VXCKA_USER_PIN_AGE, 10);
  ASSERT_EQ(login(CKU_USER, "user1234"), CKR_OK);
  EXPECT_EQ(setPin("wrong123", "Better12"), CKR_PIN_INCORRECT);
  EXPECT_EQ(sessionState(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(token()->userPin, nullptr);
}

// The null-PIN login at the end is the real check. The engine now expects "Better12", so a stale
// cached "user1234" would fail there and log the token out.
TEST_F(LoginPolicy, SetPinReplacesTheCachedPin) {
  setStored(tokenObject, VXCKA_USER_PIN_AGE, 10);
  ASSERT_EQ(login(CKU_USER, "user1234"), CKR_OK);
  ASSERT_EQ(setPin("user1234", "Better12"), CKR_OK);
  EXPECT_EQ(sessionState(), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(sessionState(), CKS_RW_USER_FUNCTIONS);
}

TEST_F(LoginPolicy, VendorSetPinTakesAnEmptyDomainPin) {
  setStored(tokenObject, VXCKA_USER_PIN_AGE, 10);
  // The pointer is not null but the length is 0, and the length decides: the domain PIN counts as
  // empty.
  EXPECT_EQ(VXC_SetPIN(rw, P("domain"), 0, P("user1234"), 8, P("Better12"), 8), CKR_OK);
  EXPECT_EQ(state().userPin, "Better12");
}

// The login belongs to the token, not to the session that made it. Closing rw leaves the read-only
// session in the user state; closing the last one calls the engine's Logout once and clears the
// cached PIN, so a new session starts public.
TEST_F(Login, ClosingTheLastSessionLogsOut) {
  ASSERT_EQ(login(CKU_USER, "user1234"), CKR_OK);
  CK_SESSION_HANDLE second = 0;
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &second), CKR_OK);
  ASSERT_EQ(C_CloseSession(rw), CKR_OK);
  EXPECT_EQ(sessionState(second), CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(C_CloseSession(second), CKR_OK);
  EXPECT_EQ(calls("Logout"), 1);
  EXPECT_EQ(token()->login, -1);
  EXPECT_EQ(token()->userPin, nullptr);
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  EXPECT_EQ(sessionState(), CKS_RW_PUBLIC_SESSION);
}

TEST_F(Login, InitPinNeedsTheSoAndTakesTheRetryDefault) {
  EXPECT_EQ(C_InitPIN(rw, P("fresh-pin"), 9), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(CKU_SO, "so123456"), CKR_OK);
  // A requested retry maximum other than 0 wins (5 over the stored 7), otherwise the stored value
  // applies (9), and a stored 0 or 0xFFFFFFFF falls back to 15. C_InitPIN has no such argument, so
  // it takes the stored value or the default and never asks for the PIN to be changed.
  struct Row {
    CK_ULONG retryUserMax;
    bool vendor;
    CK_ULONG requested;
    CK_BBOOL toBeChanged;
    CK_ULONG expectMax, expectChange;
  } rows[] = {
      {0, false, 0, CK_FALSE, 15, 0},       {7, false, 0, CK_FALSE, 7, 0},
      {0xFFFFFFFF, false, 0, CK_FALSE, 15, 0}, {7, true, 5, CK_TRUE, 5, 1},
      {9, true, 0, CK_FALSE, 9, 0},         {0, true, 15, CK_TRUE, 15, 1},
  };
  for (const Row& r : rows) {
    setStored(tokenObject, VXCKA_RETRY_USER_MAX, r.retryUserMax);
    CK_RV rv = r.vendor ? VXC_InitPIN(rw, P("fresh-pin"), 9, r.requested, r.toBeChanged)
                        : C_InitPIN(rw, P("fresh-pin"), 9);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(state().lastRetryMax, r.expectMax) << r.retryUserMax << " " << r.requested;
    EXPECT_EQ(state().lastToBeChanged, r.expectChange);
    EXPECT_EQ(state().lastPin, "fresh-pin");
  }
}

// Sets the formatting mark by hand, without a format request behind it. The PIN and unblocking
// calls then have to fail instead of acting on the token as usual.
TEST_F(Login, FormattingSessionRules) {
  withSession(rw, [](PkcsToken*, PkcsSession* s) { s->formatting = 1; });
  // No formatting layer holds a format request here: nothing is stored.
  EXPECT_EQ(C_InitPIN(rw, P("fresh-pin"), 9), CKR_FUNCTION_FAILED);
  EXPECT_EQ(calls("InitPin"), 0);
  EXPECT_EQ(setPin("user1234", "Better12"), CKR_FUNCTION_FAILED);
  CK_ULONG len = 16;
  unsigned char ch[16];
  EXPECT_EQ(VXC_UnlockGetChallenge(rw, ch, &len), CKR_FUNCTION_FAILED);
  EXPECT_EQ(VXC_UnlockComplete(rw, P("RESPONSE"), 8, P("Better12"), 8, 0, CK_FALSE), CKR_FUNCTION_FAILED);
  // The token has to look logged in, or C_Logout would stop at CKR_USER_NOT_LOGGED_IN and the
  // formatting rule would not be reached.
  withSession(rw, [](PkcsToken* t, PkcsSession*) { t->login = 1; });
  EXPECT_EQ(C_Logout(rw), CKR_FUNCTION_FAILED);
  // Puts both hand-written fields back before TearDown finalises the module.
  withSession(rw, [](PkcsToken* t, PkcsSession* s) {
    t->login = -1;
    s->formatting = 0;
  });
}

// In a session opened by VXC_InitTokenInit the user PIN is collected in the format parameters and
// not sent to the engine. A later call replaces the earlier settings: 6 retries become 4 and
// toBeChanged goes from 0 to 1.
TEST_F(Login, InitPinInAFormattingSessionGoesToTheFormatRequest) {
  ASSERT_EQ(C_CloseSession(rw), CKR_OK);
  CK_SESSION_HANDLE fh = 0;
  CK_UTF8CHAR label[] = "New token";
  ASSERT_EQ(VXC_InitTokenInit(slot, P("so123456"), 8, 0, label, &fh), CKR_OK);
  // Stored after the format session was opened, yet the request ends up with 6, so the value is
  // read when C_InitPIN runs.
  setStored(tokenObject, VXCKA_RETRY_USER_MAX, 6);
  ASSERT_EQ(C_InitPIN(fh, P("fresh-pin"), 9), CKR_OK);
  EXPECT_EQ(calls("InitPin"), 0);  // written at format time
  withSession(fh, [](PkcsToken*, PkcsSession* s) {
    TokenFormatParams* p = s->formatParams;
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->userPin, nullptr);  // a protected-memory block, not plain bytes
    EXPECT_EQ(p->userPinLen, 9u);
    EXPECT_EQ(p->userRetryMax, 6u);
    EXPECT_EQ(p->toBeChanged, 0u);
    unsigned char out[FORMAT_PIN_MAX + 1];
    CK_ULONG n = 0;
    // The PIN can be read back just through formatGetPin, which copies it into the caller's
    // buffer; comparing p->userPin directly would not show the text.
    ASSERT_EQ(formatGetPin(p, true, out, &n), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "fresh-pin");
  });
  ASSERT_EQ(VXC_InitPIN(fh, P("other-pin"), 9, 4, CK_TRUE), CKR_OK);
  withSession(fh, [](PkcsToken*, PkcsSession* s) {
    EXPECT_EQ(s->formatParams->userRetryMax, 4u);
    EXPECT_EQ(s->formatParams->toBeChanged, 1u);
    // A one-factor format takes no user PIN.
    ASSERT_EQ(tAddValue(&s->formatParams->tokenObject, VXCKA_ONE_FACTOR, 1), CKR_OK);
  });
  EXPECT_EQ(C_InitPIN(fh, P("fresh-pin"), 9), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_InitPIN(fh, P("fresh-pin"), 9, 0, CK_FALSE), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_CloseSession(fh), CKR_OK);
  // The original session was closed at the start, so the stale handle is cleared.
  rw = 0;
}

// Provides two private keys, one of which demands a second authentication before use, so that the
// context-specific login can be tried on both.
class LoginSecondAuth : public Login {
 protected:
  void extraSetUp() override {
    keyPlain = logindouble::addPrivateKey(false);
    keyAlways = logindouble::addPrivateKey(true);
  }
  // The object handles of the two keys (found after a user login).
  void findKeys() {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(C_FindObjectsInit(rw, &a, 1), CKR_OK);
    // Room for four handles although two are expected, so that a surplus key would show up in the
    // count.
    CK_OBJECT_HANDLE h[4];
    CK_ULONG n = 0;
    ASSERT_EQ(C_FindObjects(rw, h, 4, &n), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(rw), CKR_OK);
    ASSERT_EQ(n, 2u);
    // Tells the keys apart by CKA_ALWAYS_AUTHENTICATE instead of relying on the order of the
    // search results.
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_BBOOL always = CK_FALSE;
      CK_ATTRIBUTE q = {CKA_ALWAYS_AUTHENTICATE, &always, 1};
      ASSERT_EQ(C_GetAttributeValue(rw, h[i], &q, 1), CKR_OK);
      (always ? hAlways : hPlain) = h[i];
    }
  }
  // Writes the operation fields directly instead of calling C_SignInit, because the
  // context-specific login looks at the active operation and its key.
  void startSign(CK_OBJECT_HANDLE key) {
    withSession(rw, [key](PkcsToken*, PkcsSession* s) {
      s->operationB.active = CKF_SIGN;
      s->operationB.hKey = key;
    });
  }
  EngineHandle keyPlain = 0, keyAlways = 0;
  CK_OBJECT_HANDLE hPlain = 0, hAlways = 0;
};

// The login needs an active operation first, then a key that demands second authentication; each
// missing part has its own error. A wrong PIN leaves secondAuth at 0, so the key stays unusable
// until the right one is given.
TEST_F(LoginSecondAuth, ContextSpecificLogin) {
  ASSERT_EQ(login(CKU_USER, "user1234"), CKR_OK);
  findKeys();
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC, "second12"), CKR_OPERATION_NOT_INITIALIZED);
  startSign(hPlain);
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC, "second12"), CKR_KEY_HANDLE_INVALID);
  startSign(hAlways);
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC, "wrong-12"), CKR_PIN_INCORRECT);
  EXPECT_EQ(token()->secondAuth, 0u);
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC, "second12"), CKR_OK);
  // The engine must be given its own handle of the key, not the PKCS object handle held in the
  // operation.
  EXPECT_EQ(state().lastKey, keyAlways);
  EXPECT_EQ(token()->secondAuth, 1u);
  EXPECT_NE(token()->secondPin, nullptr);
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC, "second12"), CKR_USER_ALREADY_LOGGED_IN);
  // Logging out ends the operation and the second authentication.
  EXPECT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(calls("Rsa2ndAuthLogout"), 1);
  EXPECT_EQ(token()->secondAuth, 0u);
  EXPECT_EQ(token()->secondPin, nullptr);
  withSession(rw, [](PkcsToken*, PkcsSession* s) { EXPECT_EQ(s->operationB.active, 0u); });
}

// Besides signing, the key may come from a decryption in operationA or from unwrapKey. An
// encryption with the same key does not count, since it makes no use of the private key.
TEST_F(LoginSecondAuth, DecryptAndUnwrapKeysAreTheOtherSources) {
  ASSERT_EQ(login(CKU_USER, "user1234"), CKR_OK);
  findKeys();
  withSession(rw, [this](PkcsToken*, PkcsSession* s) {
    s->operationA.active = CKF_ENCRYPT;  // not a decryption: no key
    s->operationA.hKey = hAlways;
  });
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC, "second12"), CKR_OPERATION_NOT_INITIALIZED);
  withSession(rw, [](PkcsToken*, PkcsSession* s) { s->operationA.active = CKF_DECRYPT; });
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC, "second12"), CKR_OK);
  // Ends the second authentication and clears the decryption, so that the last login can succeed
  // through unwrapKey alone; otherwise it would report that the user is already logged in.
  withSession(rw, [this](PkcsToken* t, PkcsSession* s) {
    logout2ndAuth(t);
    freeOperationState(&s->operationA);
    s->unwrapKey = hAlways;
  });
  EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC, "second12"), CKR_OK);
}

// Unblocking is for a token nobody is logged in to, so both calls are refused until the logout.
// After that the challenge comes first, then the response together with the new PIN.
TEST_F(Login, UnblockByChallengeAndResponse) {
  logindouble::addPinPolicy({{VXCKA_PIN_MIN_LEN, 6}, {VXCKA_PIN_MIX_CHARS, 1}});
  unsigned char ch[32];
  CK_ULONG len = sizeof ch;
  ASSERT_EQ(login(CKU_USER, "user1234"), CKR_OK);
  EXPECT_EQ(VXC_UnlockGetChallenge(rw, ch, &len), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(VXC_UnlockComplete(rw, P("RESPONSE"), 8, P("Better12"), 8, 0, CK_FALSE), CKR_USER_ALREADY_LOGGED_IN);
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  // The top bit of the length word is not part of the size.
  len = sizeof ch | 0x80000000UL;
  ASSERT_EQ(VXC_UnlockGetChallenge(rw, ch, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ch), len), "CHALLNGE");
  len = 100;
  // A null buffer is no size query here: it gives CKR_BUFFER_TOO_SMALL even though len claims 100
  // bytes.
  EXPECT_EQ(VXC_UnlockGetChallenge(rw, nullptr, &len), CKR_BUFFER_TOO_SMALL);
  // The new PIN must pass the length and character rules unless it is to be changed.
  EXPECT_EQ(VXC_UnlockComplete(rw, P("RESPONSE"), 8, P("abcdefgh"), 8, 0, CK_FALSE), CKR_PIN_INVALID);
  EXPECT_EQ(errorInfo3(), VXCKF_PIN_MIX_CHARS);
  EXPECT_EQ(deviceError(), VXCKF_PIN_MIX_CHARS);
  EXPECT_EQ(calls("UnlockComplete"), 0);
  // "abcdefgh" was refused above for its lack of character groups. With the last argument CK_TRUE
  // the same PIN passes, since the user has to replace it anyway. The requested 4 retries are used
  // as given.
  EXPECT_EQ(VXC_UnlockComplete(rw, P("RESPONSE"), 8, P("abcdefgh"), 8, 4, CK_TRUE), CKR_OK);
  EXPECT_EQ(state().lastRetryMax, 4u);
  EXPECT_EQ(state().lastToBeChanged, 1u);
  EXPECT_EQ(VXC_UnlockComplete(rw, P("RESPONSE"), 8, P("Better12"), 8, 0, CK_FALSE), CKR_OK);
  // Requested 0 and stored 0, so the default of 15 applies, as for PIN initialisation.
  EXPECT_EQ(state().lastRetryMax, 15u);
  EXPECT_EQ(state().userPin, "Better12");
  EXPECT_EQ(token()->userPin, nullptr);  // the cached PIN is not touched
  EXPECT_EQ(VXC_UnlockComplete(rw, P("WRONGRSP"), 8, P("Better12"), 8, 0, CK_FALSE), CKR_FUNCTION_FAILED);
}

// The length pointer is checked before the call reports that it is not supported. Clearing looks
// up the session first, so a bad handle gets a different error from a valid one.
TEST_F(Login, SingleLogonIsNotAvailable) {
  CK_ULONG len = 0;
  EXPECT_EQ(VXC_SingleLogonGetPin(rw, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_SingleLogonGetPin(rw, nullptr, &len), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(VXC_SingleLogonClearPin(rw), CKR_FUNCTION_FAILED);
  EXPECT_EQ(VXC_SingleLogonClearPin(0x0ABCDEF), CKR_SESSION_HANDLE_INVALID);
}

// ---- Access to private objects ---------------------------------------------------

TEST_F(Login, AccessChecksFailClosed) {
  logindouble::addPinPolicy({{VXCKA_PIN_MAX_AGE, 90}});
  PkcsToken* t = token();
  // Failure keys for the two flag queries, picked by the failing column of the table below.
  const std::string loginFlag = "GetTokenFlag:" + std::to_string(CKF_LOGIN_REQUIRED);
  const std::string changeFlag = "GetTokenFlag:" + std::to_string(CKF_USER_PIN_TO_BE_CHANGED);
  // Each row sets the login field, the engine's answers and the PIN age, then gives the result of
  // both checks. Age 90 equals the maximum and counts as expired. Without a required login neither
  // the must-change flag nor age 100 matters. A failed login query does not open access when
  // nobody is logged in, and a failed must-change query is read as "must change".
  struct Row {
    const char* name;
    // 1 for a logged-in user, -1 for nobody.
    int32_t login;
    CK_ULONG loginRequired;
    CK_ULONG mustChange;
    CK_ULONG age;
    const char* failing;  // engine query that fails
    int authenticated;
    CK_RV expired;
  } rows[] = {
      {"user, fresh PIN", 1, 1, 0, 10, nullptr, 1, CKR_OK},
      {"user, must change", 1, 1, 1, 10, nullptr, 1, CKR_PIN_EXPIRED},
      {"user, too old", 1, 1, 0, 90, nullptr, 1, CKR_PIN_EXPIRED},
      {"nobody, login required", -1, 1, 0, 10, nullptr, 0, CKR_OK},
      {"nobody, no login needed", -1, 0, 1, 100, nullptr, 1, CKR_OK},
      {"user, login query fails", 1, 1, 0, 10, "login", 1, CKR_DEVICE_ERROR},
      {"nobody, login query fails", -1, 1, 0, 10, "login", 0, CKR_DEVICE_ERROR},
      {"user, must-change query fails", 1, 1, 0, 10, "change", 1, CKR_PIN_EXPIRED},
  };
  for (const Row& r : rows) {
    // Failures from the previous row would otherwise carry over and decide this one.
    state().failures.clear();
    state().flags[CKF_LOGIN_REQUIRED] = r.loginRequired;
    state().flags[CKF_USER_PIN_TO_BE_CHANGED] = r.mustChange;
    setStored(tokenObject, VXCKA_USER_PIN_AGE, r.age);
    if (r.failing != nullptr)
      state().failures[std::string(r.failing) == "login" ? loginFlag : changeFlag] = CKR_DEVICE_ERROR;
    pkcsLock();
    // Written directly, so no PIN is presented and the injected failures affect the two checks
    // alone. The field goes back to -1 before the lock is released.
    t->login = r.login;
    EXPECT_EQ(isUserAuthenticated(t), r.authenticated) << r.name;
    EXPECT_EQ(checkUserPinExpired(t), r.expired) << r.name;
    t->login = -1;
    pkcsUnlock();
  }
  state().failures.clear();
}

// The PIN policy is read once per call, never kept across calls: a policy
// value changed in a configuration file between two calls (here as another
// process would change it, behind the module's back) decides the next call.
class LoginExpiry : public Login {
 protected:
  // Adds a key but no policy object, so the maximum age comes from the configuration file written
  // by the tests.
  void extraSetUp() override { key = logindouble::addPrivateKey(false); }
  void TearDown() override {
    ::unlink(machineFile().c_str());
    Login::TearDown();
  }
  // Asks the property layer for the path, so the test writes the very file the module reads.
  static std::string machineFile() {
    char path[260];
    EXPECT_EQ(propFilePath_Raw(VX_PROP_TARGET_MACHINE, path, sizeof path), 0);
    return path;
  }
  // Replaces the machine file; waits until a stat shows a settled file, so
  // that the module keeps its content and must notice the next change.
  static void putMaxAge(int days) {
    const std::string path = machineFile();
    const std::string tmp = path + ".tmp";
    // The stream is a temporary that is flushed and closed at the end of this statement. The
    // rename that follows therefore swaps in a complete file, and a reader sees either the old
    // content or the new, not a part of it.
    std::ofstream(tmp, std::ios::binary) << "[PQ]\npqMaxAge = " << days << "\n";
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  // Frees the signing operation after every attempt; a leftover one would make the next C_SignInit
  // fail with CKR_OPERATION_ACTIVE instead of reporting the PIN state. hKey must have been found
  // beforehand.
  CK_RV signInit(CK_SESSION_HANDLE h) {
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(h, &m, hKey);
    withSession(h, [](PkcsToken*, PkcsSession* s) { freeOperationState(&s->operationB); });
    return rv;
  }
  EngineHandle key = 0;
  CK_OBJECT_HANDLE hKey = 0;
};

// The PIN age stays at 40 throughout, so the file alone moves the result: maximum 30 expires it,
// 50 allows it and 40 expires it again, because reaching the maximum is enough. The user stays
// logged in all the while, which shows that expiry is judged at each use and not just at login.
TEST_F(LoginExpiry, APolicyChangeBetweenCallsIsSeenByTheNextCall) {
  setStored(tokenObject, VXCKA_USER_PIN_AGE, 40);
  // No maximum age yet, so the login and the key search below run with a PIN that is not expired.
  putMaxAge(0);
  ASSERT_EQ(login(CKU_USER, "user1234"), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
  CK_ULONG n = 0;
  ASSERT_EQ(C_FindObjectsInit(rw, &a, 1), CKR_OK);
  ASSERT_EQ(C_FindObjects(rw, &hKey, 1, &n), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(rw), CKR_OK);
  ASSERT_EQ(n, 1u);
  struct Step {
    int maxAge;  // -1: the file as it is
    CK_RV rv;
  } steps[] = {
      {-1, CKR_OK},              // no maximum age
      {30, CKR_PIN_EXPIRED},     // the same file size: only a stat tells the files apart
      {-1, CKR_PIN_EXPIRED},     // the kept copy of the settled file
      {50, CKR_OK},              // a longer maximum
      {40, CKR_PIN_EXPIRED},     // the age reaches the maximum
  };
  for (const Step& st : steps) {
    if (st.maxAge >= 0) putMaxAge(st.maxAge);
    EXPECT_EQ(signInit(rw), st.rv) << "pqMaxAge " << st.maxAge;
    CK_BBOOL sign = CK_FALSE;
    CK_ATTRIBUTE q = {CKA_SIGN, &sign, 1};
    // Reading an attribute of the private key is held to the same expiry rule as signing with it.
    EXPECT_EQ(C_GetAttributeValue(rw, hKey, &q, 1), st.rv) << "pqMaxAge " << st.maxAge;
  }
  // A PIN that must be changed is refused whatever the policy says.
  putMaxAge(0);
  state().flags[CKF_USER_PIN_TO_BE_CHANGED] = 1;
  EXPECT_EQ(signInit(rw), CKR_PIN_EXPIRED);
  state().flags[CKF_USER_PIN_TO_BE_CHANGED] = 0;
  EXPECT_EQ(signInit(rw), CKR_OK);
}

// The fixture's age of 0 would pass a maximum of 90. With the attribute removed the age cannot be
// read, and both the flag computation and the expiry check then have to take the PIN as too old.
TEST_F(Login, UnreadablePinAgeCountsAsExpired) {
  logindouble::addPinPolicy({{VXCKA_PIN_MAX_AGE, 90}});
  Template* to = objdouble::stored(tokenObject);
  tRemove(to, VXCKA_USER_PIN_AGE);
  PkcsToken* t = token();
  pkcsLock();
  // No new PIN is passed and just the maximum-age check is requested, so no character or length
  // rule takes part.
  EXPECT_EQ(getPqFlags(t, nullptr, 0, PQ_CHECK_MAX_AGE) & VXCKF_PIN_MAX_AGE, VXCKF_PIN_MAX_AGE);
  EXPECT_EQ(checkUserPinExpired(t), CKR_PIN_EXPIRED);
  pkcsUnlock();
}

}  // namespace
