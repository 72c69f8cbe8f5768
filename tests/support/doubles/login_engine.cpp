// In-memory token engine for the login tests (see login_engine.h).
#include "support/doubles/login_engine.h"

#include <cstring>

#include "PKCS11/pkcs_seams.h"

namespace logindouble {

namespace {

// Plays a token for login tests by answering engine operations from one in-memory state, g.
// Operations that pass through op() are counted there and can be given a failure code, which is
// returned before PINs, counters or history are touched. PIN logins then go through checkPin(),
// and PIN changes update the history and flags that later calls read. Object operations are taken
// over from objdouble's table, so both states matter to a test and reset() restores both. Tests
// set up and inspect g through state(), and install() puts the table from engine() where the
// module finds it.
State g;

// Counts before looking up the failure, so a call made to fail still shows in calls(). An entry in
// g.failures stays in force for each later call until the test removes it or calls reset().
CK_RV op(const char* name) {
  g.calls[name]++;
  auto it = g.failures.find(name);
  return it == g.failures.end() ? CKR_OK : it->second;
}

// A null pointer becomes an empty PIN whatever the length says. Otherwise exactly n bytes are
// taken, so no terminator is needed and zero bytes count in comparisons.
std::string text(const unsigned char* p, CK_ULONG n) {
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

CK_RV probe(const unsigned char*, CK_ULONG) { return op("Probe"); }
// Copies at most 16 bytes and adds no terminator or padding. The default serial has 9 characters,
// so the last 7 bytes keep what the caller put there.
CK_RV init(TokenContext*, char serial[16]) {
  CK_RV rv = op("Init");
  if (rv == CKR_OK) std::memcpy(serial, g.serial.data(), std::min<size_t>(g.serial.size(), 16));
  return rv;
}
// Serves Final, Lock, Unlock and CheckLoginState. It bypasses op(), so these calls are not counted
// and an entry in g.failures has no effect on them.
CK_RV plain(TokenContext*) { return CKR_OK; }
CK_RV checkValidFormat(TokenContext*) { return op("CheckValidFormat"); }
CK_RV getTokenFlag(TokenContext*, CK_FLAGS flag, CK_ULONG* value) {
  CK_RV rv = op("GetTokenFlag");
  if (rv != CKR_OK) return rv;
  // A single flag can fail while the others still answer: the key holds the flag in decimal, so
  // CKF_LOGIN_REQUIRED (0x4) is "GetTokenFlag:4". This key is looked up only and is not counted
  // separately.
  std::string perFlag = "GetTokenFlag:" + std::to_string(flag);
  if (auto it = g.failures.find(perFlag); it != g.failures.end()) return it->second;
  if (auto it = g.flags.find(flag); it != g.flags.end()) *value = it->second;
  return CKR_OK;
}
// The value is written before op() decides the result, so a call made to fail still fills it. The
// free memory and version calls below work the same way.
CK_RV totalMem(TokenContext*, CK_ULONG* v) {
  *v = g.totalMem;
  return op("GetTokenTotalMem");
}
CK_RV freeMem(TokenContext*, CK_ULONG* v) {
  *v = g.freeMem;
  return op("GetTokenFreeMem");
}
CK_RV tokenHW(TokenContext*, CK_VERSION* v) {
  *v = g.hw;
  return op("GetTokenHW");
}
CK_RV tokenFW(TokenContext*, CK_VERSION* v) {
  *v = g.fw;
  return op("GetTokenFW");
}

// A PIN check against a retry counter.
CK_RV checkPin(const std::string& given, const std::string& pin, int& tries, int max) {
  // A used-up counter refuses even the right PIN. With 3 tries, two wrong PINs give
  // CKR_PIN_INCORRECT (3 to 2 to 1), the third gives CKR_PIN_LOCKED, and so does every later
  // attempt until the counter is refilled.
  if (tries <= 0) return CKR_PIN_LOCKED;
  if (given == pin) {
    tries = max;
    return CKR_OK;
  }
  --tries;
  return tries <= 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
}

// A failure set for LoginUser returns before checkPin(), so it costs no try. userIn only records
// the success for the test; the object store decides on access by the login field of the module's
// token instead.
CK_RV loginUser(TokenContext*, const unsigned char* pin, CK_ULONG len) {
  CK_RV rv = op("LoginUser");
  if (rv != CKR_OK) return rv;
  rv = checkPin(text(pin, len), g.userPin, g.userTries, g.userMax);
  if (rv == CKR_OK) g.userIn = true;
  return rv;
}
CK_RV loginSo(TokenContext*, const unsigned char* pin, CK_ULONG len) {
  CK_RV rv = op("LoginSo");
  if (rv != CKR_OK) return rv;
  rv = checkPin(text(pin, len), g.soPin, g.soTries, g.soMax);
  if (rv == CKR_OK) g.soIn = true;
  return rv;
}
CK_RV logout(TokenContext*) {
  // Both logins are dropped first, so they end even when Logout is set to return an error.
  g.userIn = g.soIn = false;
  return op("Logout");
}
CK_RV checkPinHistory(TokenContext*, const unsigned char* pin, CK_ULONG len, CK_ULONG historySize) {
  CK_RV rv = op("CheckPinHistory");
  if (rv != CKR_OK) return rv;
  g.lastHistorySize = historySize;
  const std::string p = text(pin, len);
  size_t n = 0;
  // Walks from the newest entry back, at most historySize steps. With history A, B, C and a size
  // of 2, C and B are refused but A passes; a size of 0 accepts any PIN.
  for (auto it = g.history.rbegin(); it != g.history.rend() && n < historySize; ++it, ++n) {
    if (*it == p) return CKR_PIN_INVALID;
  }
  return CKR_OK;
}
// The old PIN is compared directly, so a wrong one uses up no try and changes nothing.
CK_RV setUserPin(TokenContext*, const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin,
                 CK_ULONG newLen, CK_ULONG historySize) {
  CK_RV rv = op("SetUserPin");
  if (rv != CKR_OK) return rv;
  if (text(oldPin, oldLen) != g.userPin) return CKR_PIN_INCORRECT;
  g.lastHistorySize = historySize;
  // The outgoing PIN must be saved before the next line overwrites it; checkPinHistory() then
  // finds it as the newest entry.
  g.history.push_back(g.userPin);
  g.userPin = text(newPin, newLen);
  g.flags[CKF_USER_PIN_TO_BE_CHANGED] = 0;
  return CKR_OK;
}
CK_RV setSoPin(TokenContext*, const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin,
               CK_ULONG newLen) {
  CK_RV rv = op("SetSoPin");
  if (rv != CKR_OK) return rv;
  if (text(oldPin, oldLen) != g.soPin) return CKR_PIN_INCORRECT;
  g.soPin = text(newPin, newLen);
  return CKR_OK;
}
// Sets the PIN without asking for the old one and without adding to the history. The last* fields
// keep the arguments as received for the test to check.
CK_RV initPin(TokenContext*, const unsigned char* pin, CK_ULONG len, CK_ULONG retryMax, CK_ULONG toBeChanged) {
  CK_RV rv = op("InitPin");
  if (rv != CKR_OK) return rv;
  g.userPin = g.lastPin = text(pin, len);
  g.lastRetryMax = retryMax;
  g.lastToBeChanged = toBeChanged;
  // Refilling the counter also unlocks a locked PIN. A retryMax of 0 leaves no tries, so the next
  // login reports CKR_PIN_LOCKED.
  g.userMax = g.userTries = int(retryMax);
  g.flags[CKF_USER_PIN_INITIALIZED] = 1;
  g.flags[CKF_USER_PIN_TO_BE_CHANGED] = toBeChanged;
  return CKR_OK;
}
// Compares with the second PIN alone and keeps no retry counter. The key handle is recorded even
// when the PIN is wrong, but not when a failure is set.
CK_RV rsa2ndAuthLogin(TokenContext*, EngineHandle key, const unsigned char* pin, CK_ULONG len) {
  CK_RV rv = op("Rsa2ndAuthLogin");
  if (rv != CKR_OK) return rv;
  g.lastKey = key;
  return text(pin, len) == g.secondPin ? CKR_OK : CKR_PIN_INCORRECT;
}
CK_RV rsa2ndAuthLogout(TokenContext*) { return op("Rsa2ndAuthLogout"); }
CK_RV checkBrokenPrvKey(TokenContext*, EngineHandle key) {
  g.lastKey = key;
  return op("CheckBrokenPrvKey");
}
CK_RV unlockGetChallenge(TokenContext*, unsigned char* challenge, CK_ULONG* len) {
  CK_RV rv = op("UnlockGetChallenge");
  if (rv != CKR_OK) return rv;
  const CK_ULONG need = g.challenge.size();
  // A null buffer is answered like a short one: the needed length is stored and
  // CKR_BUFFER_TOO_SMALL returned. With the default challenge, a buffer of 4 bytes gets 8 back in
  // len.
  if (challenge == nullptr || *len < need) {
    *len = need;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(challenge, g.challenge.data(), need);
  *len = need;
  return CKR_OK;
}
CK_RV unlockComplete(TokenContext*, const unsigned char* response, CK_ULONG responseLen, const unsigned char* pin,
                     CK_ULONG pinLen, CK_ULONG retryMax, CK_ULONG toBeChanged) {
  CK_RV rv = op("UnlockComplete");
  if (rv != CKR_OK) return rv;
  // The response is checked before anything is changed, so a wrong one leaves the PIN and its
  // counter as they were.
  if (text(response, responseLen) != g.response) return CKR_FUNCTION_FAILED;
  g.userPin = g.lastPin = text(pin, pinLen);
  g.lastRetryMax = retryMax;
  g.lastToBeChanged = toBeChanged;
  g.userMax = g.userTries = int(retryMax);
  return CKR_OK;
}

TokenEngine makeTable() {
  // Starts from the object store's table and replaces the entries for login and token information,
  // so object and crypto calls still reach objdouble.
  TokenEngine e = objdouble::engine;
  e.Probe = probe;
  e.Init = init;
  e.Final = plain;
  e.Lock = plain;
  e.Unlock = plain;
  e.Flush = nullptr;
  e.CheckValidFormat = checkValidFormat;
  e.CheckLoginState = plain;
  e.GetTokenFlag = getTokenFlag;
  e.GetTokenTotalMem = totalMem;
  e.GetTokenFreeMem = freeMem;
  e.GetTokenHW = tokenHW;
  e.GetTokenFW = tokenFW;
  e.InitPin = initPin;
  e.SetSoPin = setSoPin;
  e.SetUserPin = setUserPin;
  e.LoginSo = loginSo;
  e.LoginUser = loginUser;
  e.Logout = logout;
  e.CheckPinHistory = checkPinHistory;
  e.Rsa2ndAuthLogin = rsa2ndAuthLogin;
  e.Rsa2ndAuthLogout = rsa2ndAuthLogout;
  e.CheckBrokenPrvKey = checkBrokenPrvKey;
  e.UnlockGetChallenge = unlockGetChallenge;
  e.UnlockComplete = unlockComplete;
  return e;
}

// Overwrites an attribute that exists instead of adding a second one of the same type.
void put(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  if (tFind(t, type) != nullptr) tSet(t, type, value);
  else (void)tAddValue(t, type, value);
}

EngineHandle addWith(Template* t, const std::map<CK_ATTRIBUTE_TYPE, CK_ULONG>& values) {
  // Applied after the caller's defaults, so a value given by the test wins, for example
  // CKA_PRIVATE 1 over the preset 0.
  for (const auto& [type, value] : values) put(t, type, value);
  return objdouble::addObject(t);
}

}  // namespace

State& state() { return g; }

const TokenEngine& engine() {
  // Built on the first call because objdouble::engine is filled at run time in another source
  // file, and the order of such initialisations across files is not fixed.
  static const TokenEngine table = makeTable();
  return table;
}

void reset() {
  objdouble::reset();
  g = State{};
  g.flags[CKF_LOGIN_REQUIRED] = 1;
  g.flags[CKF_USER_PIN_INITIALIZED] = 1;
  g.flags[CKF_TOKEN_INITIALIZED] = 1;
  g.flags[CKF_USER_PIN_TO_BE_CHANGED] = 0;
}

void install(uint32_t count) {
  vxtest::FakeSlots& slots = vxtest::fakeSlots(0);
  slots.reset(count);
  vx::seam::EngineSet set{};
  set.slotEngines[0] = slots.engine();
  set.probeEngines[0] = &engine();
  vx::seam::setEngineSet(&set);
}

int calls(const std::string& name) {
  // Uses find() so that asking about an operation that never ran does not add an entry to the map.
  auto it = g.calls.find(name);
  return it == g.calls.end() ? 0 : it->second;
}

EngineHandle addTokenObject(const std::map<CK_ATTRIBUTE_TYPE, CK_ULONG>& values, const std::string& label) {
  TemplateHolder t;
  put(t.get(), CKA_CLASS, CKO_HW_FEATURE);
  put(t.get(), CKA_HW_FEATURE_TYPE, vxckh_TokenObject);
  put(t.get(), CKA_TOKEN, 1);
  put(t.get(), CKA_PRIVATE, 0);
  put(t.get(), CKA_MODIFIABLE, 1);
  TemplateAttr* a = nullptr;
  if (tAddAttr(t.get(), CKA_LABEL, label.data(), int32_t(label.size()), &a) != CKR_OK) return 0;
  return addWith(t.get(), values);
}

EngineHandle addPinPolicy(const std::map<CK_ATTRIBUTE_TYPE, CK_ULONG>& values) {
  TemplateHolder t;
  put(t.get(), CKA_CLASS, CKO_HW_FEATURE);
  put(t.get(), CKA_HW_FEATURE_TYPE, vxckh_PinPolicy);
  put(t.get(), CKA_TOKEN, 1);
  put(t.get(), CKA_PRIVATE, 0);
  put(t.get(), CKA_MODIFIABLE, 1);
  put(t.get(), VXCKA_PIN_POLICY_TYPE, 0);
  // Each policy value starts at 0 so that the attribute exists; readObject() reports
  // CKR_ATTRIBUTE_TYPE_INVALID for one that is absent.
  for (CK_ATTRIBUTE_TYPE type :
       {VXCKA_PIN_MIN_LEN, VXCKA_PIN_MIX_CHARS, VXCKA_PIN_MAX_AGE, VXCKA_PIN_MIN_AGE, VXCKA_PIN_WARN_PERIOD,
        VXCKA_PIN_HISTORY_SIZE, VXCKA_PIN_MAX_REPEATED, VXCKA_PIN_NUMBERS, VXCKA_PIN_UPPER_CASE,
        VXCKA_PIN_LOWER_CASE, VXCKA_PIN_SPECIAL})
    put(t.get(), type, 0);
  return addWith(t.get(), values);
}

// The key has a short modulus and no private exponent, so it serves attribute and login checks:
// rsaExecPrv() of the object store answers CKR_DEVICE_ERROR for it.
EngineHandle addPrivateKey(bool alwaysAuthenticate, bool isPrivate) {
  TemplateHolder t;
  put(t.get(), CKA_CLASS, CKO_PRIVATE_KEY);
  put(t.get(), CKA_KEY_TYPE, CKK_RSA);
  put(t.get(), CKA_TOKEN, 1);
  put(t.get(), CKA_PRIVATE, isPrivate ? 1 : 0);
  put(t.get(), CKA_SENSITIVE, 1);
  put(t.get(), CKA_EXTRACTABLE, 0);
  put(t.get(), CKA_SIGN, 1);
  put(t.get(), CKA_DECRYPT, 1);
  put(t.get(), CKA_ALWAYS_AUTHENTICATE, alwaysAuthenticate ? 1 : 0);
  static const unsigned char modulus[8] = {0xC1, 2, 3, 4, 5, 6, 7, 9};
  TemplateAttr* a = nullptr;
  if (tAddAttr(t.get(), CKA_MODULUS, modulus, sizeof modulus, &a) != CKR_OK) return 0;
  return objdouble::addObject(t.get());
}

}  // namespace logindouble
