// HOTP key rows of the card fault harness and a check of the HOTP values
// (see hotp_rows.h).
#include "support/doubles/hotp_rows.h"

#include <cstring>
#include <string>
#include <vector>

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
                     std::function<CK_RV(Token&)> call, std::function<State(Token&)> state) {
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
    out.push_back(r);
  };
  auto hotpLookUp = [](Token& t) {
    loginUser(t);
    const auto found = hotpKeys(t);
    EXPECT_EQ(found.size(), 1u);
    t.object = found.empty() ? 0 : found[0];
  };
  // A listed key gives the value of counter 0. The key is made once its
  // counter is on the card; a card gone after that (closing the key's DF)
  // cannot take the roll-back either and leaves the key made, whole and
  // working: the failure then ends in the new state.
  hotpRow("CreateHotp", nullptr, loginUser, createHotp, [](Token& t) {
    loginUser(t);
    const auto found = hotpKeys(t);
    EXPECT_LE(found.size(), 1u) << "listed twice";
    if (found.empty()) return State::Old;
    EXPECT_EQ(hotpCounter(t, found[0]), 0);
    std::string v;
    EXPECT_EQ(hotpSign(t, found[0], &v), CKR_OK);
    EXPECT_EQ(v, kHotpValues[0]);
    return State::New;
  });
  out.back().newStateResults = {CKR_FUNCTION_FAILED, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT};
  // Two values given before the call: the counter is at 2, the call moves it
  // to 3. A sign whose answer is lost after the token moved the counter ends
  // in the new state: that value is spent and never given.
  hotpRow(
      "SignHotp",
      [](Token& t) {
        loginUser(t);
        ASSERT_EQ(createHotp(t), CKR_OK);
        const auto found = hotpKeys(t);
        ASSERT_EQ(found.size(), 1u);
        ASSERT_EQ(hotpSignRecorded(t, found[0]), CKR_OK);
        ASSERT_EQ(hotpSignRecorded(t, found[0]), CKR_OK);
      },
      hotpLookUp, [](Token& t) { return hotpSignRecorded(t, t.object); },
      [](Token& t) {
        loginUser(t);
        const auto found = hotpKeys(t);
        EXPECT_EQ(found.size(), 1u) << "the HOTP key is lost";
        if (found.empty()) return State::Old;
        const long long c = hotpCounter(t, found[0]);
        EXPECT_GE(c, 2) << "the counter went back";
        hotpWhole(t, found[0], c);
        return c > 2 ? State::New : State::Old;
      });
  out.back().newStateResults = {CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT,
                                CKR_FUNCTION_FAILED};
  hotpRow(
      "DestroyHotp",
      [](Token& t) {
        loginUser(t);
        ASSERT_EQ(createHotp(t), CKR_OK);
      },
      hotpLookUp, [](Token& t) { return C_DestroyObject(t.session, t.object); },
      [](Token& t) {
        loginUser(t);
        const auto found = hotpKeys(t);
        EXPECT_LE(found.size(), 1u) << "listed twice";
        if (found.empty()) {
          // Gone for good: a new key can be made.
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
      });
  return out;
}

}  // namespace vxtest::fault
