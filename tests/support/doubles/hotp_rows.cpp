// HOTP key rows of the card fault harness and a check of the HOTP values
// (see hotp_rows.h).
#include "support/doubles/hotp_rows.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "varnex/kral.h"
#include "varnex/vxck.h"

namespace vxtest::fault {
namespace {

void loginUser(Token& t) {
  if (!t.loggedIn()) {
    EXPECT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
  }
}

const std::string kHotpKey = "12345678901234567890";
// RFC 4226 values of that key for the counters 0 to 9.
const char* const kHotpValues[] = {"755224", "287082", "359152", "969429", "338314",
                                   "254676", "287922", "162583", "399871", "520489"};

CK_RV createHotp(Token& t) {
  CK_OBJECT_CLASS cls = CKO_OTP_KEY;
  CK_KEY_TYPE type = CKK_HOTP;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_VALUE, const_cast<char*>(kHotpKey.data()), CK_ULONG(kHotpKey.size())}};
  CK_OBJECT_HANDLE h = 0;
  return C_CreateObject(t.session, a, 4, &h);
}

std::vector<CK_OBJECT_HANDLE> hotpKeys(Token& t) {
  CK_OBJECT_CLASS cls = CKO_OTP_KEY;
  return t.find({{CKA_CLASS, &cls, sizeof cls}});
}

// The counter of the HOTP key (8 bytes, big-endian); -1 when unreadable.
long long hotpCounter(Token& t, CK_OBJECT_HANDLE h) {
  std::vector<unsigned char> v;
  if (!t.read(h, CKA_OTP_COUNTER, &v) || v.size() != 8) return -1;
  long long c = 0;
  for (unsigned char b : v) c = c << 8 | b;
  return c;
}

// One CKM_HOTP signature: the six digits into *value.
CK_RV hotpSign(Token& t, CK_OBJECT_HANDLE h, std::string* value) {
  CK_OTP_PARAMS params = {nullptr, 0};
  CK_MECHANISM m = {CKM_HOTP, &params, sizeof params};
  CK_RV rv = C_SignInit(t.session, &m, h);
  if (rv != CKR_OK) return rv;
  alignas(alignof(CK_OTP_SIGNATURE_INFO)) unsigned char buf[256] = {};
  CK_ULONG len = sizeof buf;
  rv = C_Sign(t.session, nullptr, 0, buf, &len);
  if (rv != CKR_OK) return rv;
  CK_OTP_SIGNATURE_INFO info;
  std::memcpy(&info, buf, sizeof info);
  if (info.ulCount != 1 || info.pParams == nullptr) return CKR_GENERAL_ERROR;
  const CK_OTP_PARAM p = info.pParams[0];
  if (p.type != CK_OTP_VALUE || p.ulValueLen != 6 || p.pValue == nullptr) return CKR_GENERAL_ERROR;
  value->assign(static_cast<const char*>(p.pValue), 6);
  return CKR_OK;
}

// The values the HOTP key gave in a run, in order.
std::vector<std::string> gHotpGiven;

CK_RV hotpSignRecorded(Token& t, CK_OBJECT_HANDLE h) {
  std::string v;
  const CK_RV rv = hotpSign(t, h, &v);
  if (rv == CKR_OK) gHotpGiven.push_back(v);
  return rv;
}

// The HOTP key is whole at counter c: every value given so far is the one
// of its own counter below c, none twice; the run that completed also signs
// with the value of c.
void hotpWhole(Token& t, CK_OBJECT_HANDLE h, long long c) {
  ASSERT_GE(c, 0) << "the counter is unreadable";
  ASSERT_LE(c, 9);
  long long at = -1;
  for (const std::string& v : gHotpGiven) {
    long long i = 0;
    while (i < c && v != kHotpValues[i]) ++i;
    EXPECT_LT(i, c) << "value " << v << " is not one of a counter below " << c;
    EXPECT_GT(i, at) << "value " << v << " given again or out of order";
    at = i;
  }
  if (t.lastRun && c < 9) {
    std::string v;
    EXPECT_EQ(hotpSign(t, h, &v), CKR_OK);
    EXPECT_EQ(v, kHotpValues[c]);
    EXPECT_EQ(hotpCounter(t, h), c + 1);
  }
}

using Commands = std::vector<std::vector<unsigned char>>;
using NewStateAt = std::function<int(const Commands&)>;

bool contains(const std::vector<unsigned char>& c, const std::vector<unsigned char>& part) {
  return std::search(c.begin(), c.end(), part.begin(), part.end()) != c.end();
}

// CREATE FILE of the counter file (0F00) of the OTP DF.
bool createsCounter(const std::vector<unsigned char>& c) {
  return c.size() > 5 && c[1] == 0xE0 && contains(c, {0x83, 0x02, 0x0F, 0x00});
}

// PUT DATA of the access conditions of the selected file (FCI).
bool putsConditions(const std::vector<unsigned char>& c) {
  return c.size() > 5 && c[1] == 0xDA && c[2] == 0x01 && (c[3] == 0x62 || c[3] == 0x6F);
}

// The token firmware's HOTP request of the moving counter: function 1, a
// device-to-host request 0xA5 with index 1.
bool firmwareHotp(const std::vector<unsigned char>& c) {
  return c.size() >= 12 && c[0] == 1 && c[1] == 0 && c[2] == 0 && c[3] == 0 && c[4] == 0xC0 && c[5] == 0xA5 &&
         c[8] == 1 && c[9] == 0;
}

constexpr CK_ULONG kKralStart = 3;
constexpr CK_ULONG kKralDuration = 40;
constexpr CK_ULONG kNewDuration = 60;

// KRAL_OTP_Create of the key at counter kKralStart, duration kKralDuration.
CK_RV kralCreate(Token& t) {
  CK_ULONG mech = KRAL_OTP_MECH_HOTP, counter = kKralStart, duration = kKralDuration;
  CK_ATTRIBUTE a[] = {{KRALA_OTP_MECHANISM, &mech, sizeof mech},
                      {KRALA_OTP_KEY, const_cast<char*>(kHotpKey.data()), CK_ULONG(kHotpKey.size())},
                      {KRALA_OTP_COUNTER, &counter, sizeof counter},
                      {KRALA_OTP_DURATION, &duration, sizeof duration}};
  return KRAL_OTP_Create(t.session, a, 4);
}

// The next value through KRAL_OTP_Execute, recorded as given.
CK_RV kralNextRecorded(Token& t, CK_ULONG mode) {
  unsigned char otp[KRAL_OTP_LENGTH] = {};
  CK_ULONG len = sizeof otp;
  const CK_RV rv = KRAL_OTP_Execute(t.session, mode, otp, &len);
  if (rv != CKR_OK) return rv;
  if (len != KRAL_OTP_LENGTH || otp[6] != 0) return CKR_GENERAL_ERROR;
  gHotpGiven.emplace_back(reinterpret_cast<const char*>(otp), 6);
  return CKR_OK;
}

// The display duration through KRAL; 0 when unreadable.
CK_ULONG kralDuration(Token& t) {
  CK_ULONG d = 0;
  CK_ATTRIBUTE a = {KRALA_OTP_DURATION, &d, sizeof d};
  return KRAL_OTP_GetAttributeValue(t.session, &a, 1) == CKR_OK ? d : 0;
}

// The state after a creation of the key at counter start: none (Old) or one
// whole key (New) at that counter and with that duration, that gives the
// value of its counter.
std::function<State(Token&)> createdState(long long start, CK_ULONG duration) {
  return [start, duration](Token& t) {
    loginUser(t);
    const auto found = hotpKeys(t);
    EXPECT_LE(found.size(), 1u) << "listed twice";
    if (found.empty()) return State::Old;
    EXPECT_EQ(hotpCounter(t, found[0]), start);
    EXPECT_EQ(kralDuration(t), duration);
    std::string v;
    EXPECT_EQ(hotpSign(t, found[0], &v), CKR_OK);
    EXPECT_EQ(v, kHotpValues[start]);
    return State::New;
  };
}

// What KRAL_OTP_GetAttributeValue gave in the run.
struct KralRead {
  bool given = false;
  CK_ULONG counter = 0, duration = 0;
  CK_BBOOL maySet = CK_FALSE;
} gKralRead;

// Makes the module drop what it knows of the card, as a new process starts
// without it: a read of the key's counter (which always reaches the card)
// answered 6581. The login stays.
void forgetCard(Token& t) {
  const auto found = hotpKeys(t);
  ASSERT_EQ(found.size(), 1u);
  arm(Mode::Sw6581, 1);
  const long long c = hotpCounter(t, found[0]);
  const int seen = disarm();
  EXPECT_EQ(c, -1);
  EXPECT_GE(seen, 1);
  EXPECT_TRUE(t.loggedIn());
}

// A key at counter 2: two values given.
void signSetup(Token& t) {
  loginUser(t);
  ASSERT_EQ(createHotp(t), CKR_OK);
  const auto found = hotpKeys(t);
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(hotpSignRecorded(t, found[0]), CKR_OK);
  ASSERT_EQ(hotpSignRecorded(t, found[0]), CKR_OK);
}

// After a value from the key at counter 2: the key is whole, Old at 2, New
// past it.
State signedState(Token& t) {
  loginUser(t);
  const auto found = hotpKeys(t);
  EXPECT_EQ(found.size(), 1u) << "the HOTP key is lost";
  if (found.empty()) return State::Old;
  const long long c = hotpCounter(t, found[0]);
  EXPECT_GE(c, 2) << "the counter went back";
  hotpWhole(t, found[0], c);
  return c > 2 ? State::New : State::Old;
}

// After a destroy: the key gone for good (New: a new key can be made and
// starts at counter 0), or whole (Old).
State destroyedState(Token& t) {
  loginUser(t);
  const auto found = hotpKeys(t);
  EXPECT_LE(found.size(), 1u) << "listed twice";
  if (found.empty()) {
    if (t.lastRun) {
      EXPECT_EQ(createHotp(t), CKR_OK);
      const auto again = hotpKeys(t);
      EXPECT_EQ(again.size(), 1u);
      if (!again.empty()) {
        EXPECT_EQ(hotpCounter(t, again[0]), 0);
      }
    }
    return State::New;
  }
  hotpWhole(t, found[0], hotpCounter(t, found[0]));
  return State::Old;
}

}  // namespace

// The OTP token's HOTP key through C_*: the RFC 4226 values of its key for
// the counters 0 to 9, the counter on the card moving with each, and a
// destroy after which a new key starts at counter 0.
void checkHotpValues(const CardKind& card) {
  Token t;
  ASSERT_TRUE(startToken(card, &t));
  loginUser(t);
  ASSERT_EQ(createHotp(t), CKR_OK);
  auto found = hotpKeys(t);
  ASSERT_EQ(found.size(), 1u);
  const CK_OBJECT_HANDLE h = found[0];
  EXPECT_EQ(hotpCounter(t, h), 0);
  for (int i = 0; i < 10; ++i) {
    std::string v;
    ASSERT_EQ(hotpSign(t, h, &v), CKR_OK) << i;
    EXPECT_EQ(v, kHotpValues[i]) << "counter " << i;
    EXPECT_EQ(hotpCounter(t, h), i + 1);
  }
  // The token holds one generator: a second is refused, the first stays.
  EXPECT_EQ(createHotp(t), CKR_DEVICE_MEMORY);
  EXPECT_EQ(hotpKeys(t).size(), 1u);
  EXPECT_EQ(hotpCounter(t, h), 10);
  ASSERT_EQ(C_DestroyObject(t.session, h), CKR_OK);
  EXPECT_TRUE(hotpKeys(t).empty());
  ASSERT_EQ(createHotp(t), CKR_OK);
  found = hotpKeys(t);
  ASSERT_EQ(found.size(), 1u);
  std::string v;
  ASSERT_EQ(hotpSign(t, found[0], &v), CKR_OK);
  EXPECT_EQ(v, kHotpValues[0]);
  stopToken();
}

std::vector<Row> hotpRows(const CardKind* card) {
  std::vector<Row> out;
  auto hotpRow = [&](const char* name, std::function<void(Token&)> setup, std::function<void(Token&)> prepare,
                     std::function<CK_RV(Token&)> call, std::function<State(Token&)> state,
                     std::vector<CK_RV> newStateResults = {}, NewStateAt newStateAt = {}) {
    Row r;
    r.name = name;
    r.card = card;
    r.setup = [setup](Token& t) {
      gHotpGiven.clear();
      if (setup) setup(t);
    };
    r.prepare = prepare;
    r.call = call;
    r.state = state;
    r.keepsLogin = true;
    r.newStateResults = std::move(newStateResults);
    r.newStateAt = std::move(newStateAt);
    out.push_back(r);
  };
  auto hotpLookUp = [](Token& t) {
    loginUser(t);
    const auto found = hotpKeys(t);
    EXPECT_EQ(found.size(), 1u);
    t.object = found.empty() ? 0 : found[0];
  };
  // A listed key gives the value of counter 0. The key is made once its
  // counter is on the card (its CREATE FILE); a card gone after that
  // (closing the key's DF) cannot take the roll-back either and leaves the
  // key made, whole and working: the failure then ends in the new state.
  const std::vector<CK_RV> gone = {CKR_FUNCTION_FAILED, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT};
  hotpRow("CreateHotp", nullptr, loginUser, createHotp, createdState(0, 25), gone,
          [](const Commands& c) { return firstCommand(c, createsCounter); });
  // The same through KRAL_OTP_Create, which gives a counter to start at (its
  // low 32 bits written into the counter file while it is open) and a
  // display duration: the key is made once the counter's conditions are
  // closed after that write.
  hotpRow("KralCreateOtp", nullptr, loginUser, kralCreate, createdState(kKralStart, kKralDuration), gone,
          [](const Commands& c) {
            const int created = firstCommand(c, createsCounter);
            return created == 0 ? 0 : firstCommand(c, putsConditions, created);
          });
  // Two values given before the call: the counter is at 2, the call moves it
  // to 3. Only a sign whose firmware HOTP request ran and whose answer was
  // lost ends in the new state: the token moved the counter before it gave
  // the value, which is spent and never given. KRAL_OTP_Execute in both of
  // its next-value modes (which ask for CKF_NEXT_OTP, then sign on the token
  // without it) looks the key up itself.
  const std::vector<CK_RV> spent = {CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT,
                                    CKR_FUNCTION_FAILED};
  const NewStateAt hotpRequested = [](const Commands& c) { return firstCommand(c, firmwareHotp); };
  hotpRow(
      "SignHotp", signSetup, hotpLookUp, [](Token& t) { return hotpSignRecorded(t, t.object); }, signedState,
      spent, hotpRequested);
  for (const auto& [name, mode] :
       {std::pair{"KralNextOtp", KRAL_OTP_MODE_NEXT}, std::pair{"KralNextOtpAlt", KRAL_OTP_MODE_NEXT_ALT}}) {
    const CK_ULONG m = mode;
    hotpRow(
        name, signSetup, loginUser, [m](Token& t) { return kralNextRecorded(t, m); }, signedState, spent,
        hotpRequested);
  }
  // The display duration of the key (one file write), through KRAL and
  // through C_SetAttributeValue of VXCKA_OTP_DURATION.
  for (const bool kral : {true, false}) {
    hotpRow(
        kral ? "KralSetOtpDuration" : "SetHotpDuration",
        [](Token& t) {
          loginUser(t);
          ASSERT_EQ(kralCreate(t), CKR_OK);
        },
        kral ? std::function<void(Token&)>(loginUser) : hotpLookUp,
        [kral](Token& t) {
          CK_ULONG d = kNewDuration;
          CK_ATTRIBUTE a = {kral ? KRALA_OTP_DURATION : VXCKA_OTP_DURATION, &d, sizeof d};
          return kral ? KRAL_OTP_SetAttributeValue(t.session, &a, 1)
                      : C_SetAttributeValue(t.session, t.object, &a, 1);
        },
        [](Token& t) {
          loginUser(t);
          const auto found = hotpKeys(t);
          EXPECT_EQ(found.size(), 1u) << "the HOTP key is lost";
          if (found.empty()) return State::Old;
          hotpWhole(t, found[0], hotpCounter(t, found[0]));
          const CK_ULONG d = kralDuration(t);
          EXPECT_TRUE(d == kKralDuration || d == kNewDuration) << "duration " << d;
          return d == kNewDuration ? State::New : State::Old;
        });
  }
  hotpRow(
      "DestroyHotp",
      [](Token& t) {
        loginUser(t);
        ASSERT_EQ(createHotp(t), CKR_OK);
      },
      hotpLookUp, [](Token& t) { return C_DestroyObject(t.session, t.object); }, destroyedState);
  hotpRow(
      "KralDestroyOtp",
      [](Token& t) {
        loginUser(t);
        ASSERT_EQ(kralCreate(t), CKR_OK);
      },
      loginUser, [](Token& t) { return KRAL_OTP_Destroy(t.session); }, destroyedState);
  // KRAL_OTP_GetAttributeValue of a key the module knows nothing of (as in
  // a new process): the call changes nothing; its "new state" is the
  // values it gave, which must be the key's own (never a zero or a default
  // in place of one the card could not give), "old" that it failed.
  hotpRow(
      "KralReadOtpCold",
      [](Token& t) {
        loginUser(t);
        ASSERT_EQ(kralCreate(t), CKR_OK);
      },
      [](Token& t) {
        loginUser(t);
        forgetCard(t);
      },
      [](Token& t) {
        gKralRead = {};
        CK_ULONG counter = 0, duration = 0;
        CK_BBOOL maySet = CK_FALSE;
        CK_ATTRIBUTE a[] = {{KRALA_OTP_COUNTER, &counter, sizeof counter},
                            {KRALA_OTP_DURATION, &duration, sizeof duration},
                            {KRALA_OTP_MAY_SET_DURATION, &maySet, sizeof maySet}};
        const CK_RV rv = KRAL_OTP_GetAttributeValue(t.session, a, 3);
        if (rv == CKR_OK) gKralRead = {true, counter, duration, maySet};
        return rv;
      },
      [](Token& t) {
        loginUser(t);
        EXPECT_EQ(hotpKeys(t).size(), 1u) << "the HOTP key is lost";
        if (!gKralRead.given) return State::Old;
        EXPECT_EQ(gKralRead.counter, kKralStart);
        EXPECT_EQ(gKralRead.duration, kKralDuration);
        EXPECT_EQ(gKralRead.maySet, CK_TRUE);
        return State::New;
      });
  // The KRAL calls on an existing key look it up themselves, and a duration
  // change asks first whether the duration may change: once more each with
  // the module knowing nothing of the card (as in a new process), so that
  // these reads reach the card and meet the faults.
  for (const char* name : {"SignHotp", "KralNextOtp", "KralSetOtpDuration", "SetHotpDuration", "DestroyHotp",
                           "KralDestroyOtp"}) {
    Row r = *std::find_if(out.begin(), out.end(), [&](const Row& x) { return x.name == name; });
    r.name += "Cold";
    r.prepare = [prepare = r.prepare](Token& t) {
      if (prepare) prepare(t);
      forgetCard(t);
    };
    out.push_back(r);
  }
  return out;
}

}  // namespace vxtest::fault
