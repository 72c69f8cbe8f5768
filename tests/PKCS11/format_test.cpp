// Token formatting on the in-memory test token engine: C_InitToken and the
// formatting session build the format request; the engine's InitToken is
// replaced by a recorder that copies the request field by field.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/format.h"
#include "support/doubles/fake_engines.h"
#include "support/p11test.h"
#include "varnex/vxc.h"
#include "varnex/vxprop.h"

namespace {

using vxtest::fakeSlots;
using vxtest::fakeTokens;

// Drops const to suit the PKCS#11 prototypes. Null stays null, which the argument checks use.
CK_UTF8CHAR_PTR U(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

using Attrs = std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>>;

// Copies of what the engine received, so that tests can look at it after the library has released
// the request. All members are output except result, which a test sets beforehand.
struct Recorded {
  int calls = 0;
  Attrs tokenObject, battery, pinPolicy, secondAuth, prvCaching, oldKey, newKey;
  std::string userPin, soPin;
  CK_ULONG userPinLen = 0, soPinLen = 0, userRetryMax = 0, soRetryMax = 0;
  uint32_t toBeChanged = 0;
  bool hasProgress = false;
  CK_ULONG progressContext = 0;
  CK_RV result = CKR_OK;
};
// Global because the engine entry is a plain function pointer and cannot carry a test object.
// SetUp resets it.
Recorded rec;
std::vector<std::pair<CK_ULONG, CK_ULONG>> progressSeen;

// Copies the values out of a template. An attribute without data gets an empty entry, so it can
// still be told from one that is absent.
Attrs attrs(Template* t) {
  Attrs out;
  T_FOR_EACH(t, a) {
    const auto* p = static_cast<const unsigned char*>(a->data);
    out[a->type] = p != nullptr && a->size > 0 ? std::vector<unsigned char>(p, p + a->size)
                                               : std::vector<unsigned char>{};
  }
  return out;
}

// Stands in for the engine's InitToken. It formats nothing, and its return value becomes the
// outcome the library sees.
CK_RV recordInitToken(TokenContext*, TokenFormatParams* p) {
  rec.calls++;
  rec.tokenObject = attrs(&p->tokenObject);
  rec.battery = attrs(&p->battery);
  rec.pinPolicy = attrs(&p->pinPolicy);
  rec.secondAuth = attrs(&p->secondAuth);
  rec.prvCaching = attrs(&p->prvCaching);
  rec.oldKey = attrs(&p->oldKey);
  rec.newKey = attrs(&p->newKey);
  // The helper returns the PIN text from the request: true selects the user PIN, false the SO PIN.
  rec.userPin = p11test::formatPin(p, true);
  rec.soPin = p11test::formatPin(p, false);
  rec.userPinLen = p->userPinLen;
  rec.soPinLen = p->soPinLen;
  rec.userRetryMax = p->userRetryMax;
  rec.soRetryMax = p->soRetryMax;
  rec.toBeChanged = p->toBeChanged;
  rec.hasProgress = p->progress != nullptr;
  rec.progressContext = p->progressContext;
  // C_InitToken sets no callback, hence the check. The 50 lets tests tell the engine's report from
  // the 0 and 100 sent around it.
  if (p->progress != nullptr) p->progress(p->progressContext, 50);
  return rec.result;
}

unsigned long onProgress(unsigned long context, unsigned long percent) {
  progressSeen.emplace_back(context, percent);
  return 0;
}

std::string text(const Attrs& a, CK_ATTRIBUTE_TYPE type) {
  auto it = a.find(type);
  return it == a.end() ? std::string("<none>") : std::string(it->second.begin(), it->second.end());
}

// Reads a value stored as CK_ULONG, as 4 bytes or as one byte, and widens the short forms without
// sign. An absent attribute gives CK_ULONG(-7), and any other size gives 0.
CK_ULONG number(const Attrs& a, CK_ATTRIBUTE_TYPE type) {
  auto it = a.find(type);
  if (it == a.end()) return CK_ULONG(-7);
  CK_ULONG v = 0;
  if (it->second.size() == sizeof v) {
    std::memcpy(&v, it->second.data(), sizeof v);
  } else if (it->second.size() == 4) {
    uint32_t w = 0;
    std::memcpy(&w, it->second.data(), 4);
    v = w;
  } else if (it->second.size() == 1) {
    v = it->second[0];
  }
  return v;
}

// Starts the library on two fake slots with the recorder in place of the engine's InitToken. The
// fakes are shared by all tests, so whatever SetUp replaces in them is saved and put back.
class Format : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = Recorded{};
    progressSeen.clear();
    fakeTokens().reset();
    // The start key type the token reports. It decides which old and new keys
    // CreateObjectStoresTemplates can store: DES2 with 16 bytes.
    fakeTokens().caps.startKeyType = int32_t(CKK_DES2);
    savedInit = fakeTokens().engine().InitToken;
    fakeTokens().engine().InitToken = recordInitToken;
    fakeSlots(0).reset(1);
    fakeSlots(1).reset(1);
    savedName = fakeSlots(1).engine()->name;
    // Makes slot 1 the soft slot, which the retry counter test needs for its value of 16.
    fakeSlots(1).engine()->name = "soft";
    vxtest::installEngines({&fakeSlots(0), &fakeSlots(1)}, &fakeSlots(1));
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    // Comes first, because an initialized library may still call the engines that are taken away
    // next.
    C_Finalize(nullptr);
    vxtest::restoreEngines();
    fakeSlots(1).engine()->name = savedName;
    fakeTokens().engine().InitToken = savedInit;
    // Properties outlive a test. They are reset here and not in the tests, so a failed assertion
    // cannot leave them set for the next one.
    vxPropReset("IgnoreOpenSessions");
    vxPropReset("pqCheckInit");
  }
  // Finds the library's own record of a session, or null once the session is gone. The lock covers
  // only the lookup, so use the pointer only while nothing closes the session.
  static PkcsSession* record(CK_SESSION_HANDLE h) {
    pkcsLock();
    PkcsToken* token = findTokenBySessionHandle(h);
    PkcsSession* s = token != nullptr ? findSession(token, h) : nullptr;
    pkcsUnlock();
    return s;
  }
  // obCreate_Format on the session with a template built from the array.
  // Templates reach the request through the exported C_CreateObject.
  static CK_RV store(CK_SESSION_HANDLE h, CK_ATTRIBUTE* a, CK_ULONG n, CK_OBJECT_HANDLE* ph) {
    return C_CreateObject(h, a, n, ph);
  }
  // Opens a formatting session with fixed SO PIN and label, which later expectations repeat. A
  // failure is reported but does not stop the test, and the handle is then whatever the call left.
  CK_SESSION_HANDLE formatting(CK_SLOT_ID slot = kCard, CK_ULONG retry = 5) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(VXC_InitTokenInit(slot, U("sopin123"), 8, retry, U("My Token"), &h), CKR_OK);
    return h;
  }
  CK_RV (*savedInit)(TokenContext*, TokenFormatParams*) = nullptr;
  const char* savedName = nullptr;
  // The first two follow the order in which SetUp installs the slots. Formatting on slot 2 is
  // refused as an invalid slot.
  static constexpr CK_SLOT_ID kCard = 0, kSoft = 1, kVirtual = 2;
};

TEST_F(Format, InitTokenArgumentChecks) {
  struct Case {
    const char* pin;
    CK_ULONG len;
    CK_SLOT_ID slot;
    CK_RV expected;
  };
  // One byte over the longest PIN length tried here; the 3 bytes of "abc" are the case below the
  // range.
  const std::string longPin(256, 'x');
  const Case cases[] = {
      {"abc", 3, kCard, CKR_PIN_LEN_RANGE},
      {longPin.c_str(), 256, kCard, CKR_PIN_LEN_RANGE},
      {nullptr, 5, kCard, CKR_ARGUMENTS_BAD},
      {"abcd", 4, kVirtual, CKR_SLOT_ID_INVALID},
      {"abcd", 4, 77, CKR_SLOT_ID_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(C_InitToken(c.slot, U(c.pin), c.len, U("label")), c.expected) << c.len << " on " << c.slot;
  }
  // Each refusal must happen before the engine is called, since a real format cannot be undone.
  EXPECT_EQ(rec.calls, 0);
}

TEST_F(Format, InitTokenBuildsTheRequest) {
  CK_UTF8CHAR label[32];
  // PKCS#11 labels are 32 bytes, padded with blanks and not terminated. Here 22 blanks follow the
  // ten characters.
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "Work token", 10);
  ASSERT_EQ(C_InitToken(kCard, U("so-secret"), 9, label), CKR_OK);
  ASSERT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.soPin, "so-secret");
  EXPECT_EQ(rec.soPinLen, 9u);
  EXPECT_EQ(rec.soRetryMax, 15u);  // the token reports no SO retry maximum
  EXPECT_EQ(rec.userPinLen, 0u);
  EXPECT_EQ(rec.userPin, "");
  EXPECT_EQ(rec.userRetryMax, 0u);
  EXPECT_EQ(rec.toBeChanged, 0u);
  EXPECT_FALSE(rec.hasProgress);
  EXPECT_EQ(text(rec.tokenObject, CKA_LABEL), "Work token");  // blanks trimmed
  EXPECT_EQ(number(rec.tokenObject, CKA_HW_FEATURE_TYPE), vxckh_TokenObject);
  // The library adds these two templates by itself. The other optional ones stay empty unless the
  // caller stores them.
  EXPECT_FALSE(rec.secondAuth.empty());
  EXPECT_FALSE(rec.prvCaching.empty());
  EXPECT_TRUE(rec.battery.empty());
  EXPECT_TRUE(rec.pinPolicy.empty());
  EXPECT_TRUE(rec.oldKey.empty());
  EXPECT_TRUE(rec.newKey.empty());

  // Without a PIN the request has no SO PIN; the engine's failure is the result.
  rec.result = CKR_DEVICE_ERROR;
  EXPECT_EQ(C_InitToken(kCard, nullptr, 0, nullptr), CKR_DEVICE_ERROR);
  EXPECT_EQ(rec.soPinLen, 0u);
  EXPECT_EQ(rec.soPin, "");
  EXPECT_EQ(text(rec.tokenObject, CKA_LABEL), "");
}

TEST_F(Format, SessionsInTheWay) {
  CK_SESSION_HANDLE other = 0;
  // Any open session on the token, even a read-only one without login, blocks both ways of
  // formatting.
  ASSERT_EQ(C_OpenSession(kCard, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  EXPECT_EQ(C_InitToken(kCard, U("sopin"), 5, U("x")), CKR_SESSION_EXISTS);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(VXC_InitTokenInit(kCard, U("sopin"), 5, 0, U("x"), &h), CKR_SESSION_EXISTS);
  EXPECT_EQ(rec.calls, 0);
  ASSERT_EQ(vxPropSetInt("IgnoreOpenSessions", 1), 0u);
  EXPECT_EQ(C_InitToken(kCard, U("sopin"), 5, U("x")), CKR_OK);
  EXPECT_EQ(rec.calls, 1);
  // The old session is not removed when the property lets the format go ahead. Its record can
  // still be found but is marked invalid.
  PkcsSession* s = record(other);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->invalid, 0u);
}

TEST_F(Format, RetryCounterOfTheFormattingSession) {
  CK_SESSION_HANDLE h = 0;
  // A card slot takes counters up to 15, so 16 and the wrapped -1 are refused. Zero is allowed and
  // means the default, as shown below.
  EXPECT_EQ(VXC_InitTokenInit(kCard, U("sopin"), 5, 16, U("x"), &h), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_InitTokenInit(kCard, U("sopin"), 5, CK_ULONG(-1), U("x"), &h), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_InitTokenInit(kCard, U("sop"), 3, 1, U("x"), &h), CKR_PIN_LEN_RANGE);
  // The length 2 is too short as well, so this also shows that the null pointer is reported before
  // the length.
  EXPECT_EQ(VXC_InitTokenInit(kCard, nullptr, 2, 1, U("x"), &h), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_InitTokenInit(kCard, U("sopin"), 5, 1, U("x"), nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_InitTokenInit(kVirtual, U("sopin"), 5, 1, U("x"), &h), CKR_SLOT_ID_INVALID);

  h = formatting(kCard, 0);
  ASSERT_NE(record(h), nullptr);
  // Read from the pending request, as nothing has been sent to the engine yet. The 0 passed in has
  // become 15.
  EXPECT_EQ(record(h)->formatParams->soRetryMax, 15u);
  EXPECT_STREQ(record(h)->formatLabel, "My Token");
  // A second formatting session and C_InitToken are in the way of the first.
  CK_SESSION_HANDLE h2 = 0;
  EXPECT_EQ(VXC_InitTokenInit(kCard, U("sopin"), 5, 1, U("x"), &h2), CKR_SESSION_EXISTS);
  EXPECT_EQ(C_InitToken(kCard, U("sopin"), 5, U("x")), CKR_SESSION_EXISTS);
  EXPECT_EQ(C_CloseSession(h), CKR_OK);

  // A soft slot takes the counter as it is.
  h = formatting(kSoft, 16);
  EXPECT_EQ(record(h)->formatParams->soRetryMax, 16u);
  EXPECT_EQ(C_CloseSession(h), CKR_OK);
}

TEST_F(Format, CreateObjectStoresTemplates) {
  CK_SESSION_HANDLE h = formatting();
  // A value the library would have to overwrite. Storing a template creates no real object, so
  // success must set the handle to 0.
  CK_OBJECT_HANDLE obj = 99;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, hw = CKO_HW_FEATURE, secret = CKO_SECRET_KEY;
  CK_ULONG certType = CKC_X_509;
  CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_CERTIFICATE_TYPE, &certType, sizeof certType}};
  EXPECT_EQ(store(h, cert, 2, &obj), CKR_TEMPLATE_INCONSISTENT);
  CK_ULONG soUnlock = vxckh_SoUnlock;
  // The class definitions do know this feature, but a format request has no place for it.
  CK_ATTRIBUTE unlock[] = {{CKA_CLASS, &hw, sizeof hw}, {CKA_HW_FEATURE_TYPE, &soUnlock, sizeof soUnlock}};
  EXPECT_EQ(store(h, unlock, 2, &obj), CKR_TEMPLATE_INCONSISTENT);

  // Start keys: type, size and label decide.
  CK_KEY_TYPE des2 = CKK_DES2, des3 = CKK_DES3;
  unsigned char key16[16], key24[24];
  std::memset(key16, 0x11, sizeof key16);
  std::memset(key24, 0x22, sizeof key24);
  // The lower-case label is accepted for the old key and, as checked at the end, kept as written.
  CK_ATTRIBUTE oldKey[] = {{CKA_CLASS, &secret, sizeof secret},
                           {CKA_KEY_TYPE, &des2, sizeof des2},
                           {CKA_VALUE, key16, 16},
                           {CKA_LABEL, U("oldkey"), 6}};
  obj = 99;
  EXPECT_EQ(store(h, oldKey, 4, &obj), CKR_OK);
  EXPECT_EQ(obj, 0u);
  // Valid except for the value, which is one byte short of a DES2 key.
  CK_ATTRIBUTE shortKey[] = {{CKA_CLASS, &secret, sizeof secret},
                             {CKA_KEY_TYPE, &des2, sizeof des2},
                             {CKA_VALUE, key16, 15},
                             {CKA_LABEL, U("NEWKEY"), 6}};
  EXPECT_EQ(store(h, shortKey, 4, &obj), CKR_ATTRIBUTE_VALUE_INVALID);
  // Here 24 bytes is the right size for DES3, so only the key type disagrees with the token's
  // start key type.
  CK_ATTRIBUTE wrongType[] = {{CKA_CLASS, &secret, sizeof secret},
                              {CKA_KEY_TYPE, &des3, sizeof des3},
                              {CKA_VALUE, key24, 24},
                              {CKA_LABEL, U("NEWKEY"), 6}};
  EXPECT_EQ(store(h, wrongType, 4, &obj), CKR_ATTRIBUTE_VALUE_INVALID);
  // Type and size are right, but the label names neither the old nor the new key, which gives a
  // different error.
  CK_ATTRIBUTE otherLabel[] = {{CKA_CLASS, &secret, sizeof secret},
                               {CKA_KEY_TYPE, &des2, sizeof des2},
                               {CKA_VALUE, key16, 16},
                               {CKA_LABEL, U("MIDKEY"), 6}};
  EXPECT_EQ(store(h, otherLabel, 4, &obj), CKR_TEMPLATE_INCONSISTENT);

  // Two token-object templates: the second is used.
  CK_ULONG tokenType = vxckh_TokenObject, first = 3, second = 7;
  // Both templates are accepted. The second replaces the value of the first, so the engine must
  // see 7 and not 3.
  CK_ATTRIBUTE to1[] = {{CKA_CLASS, &hw, sizeof hw},
                        {CKA_HW_FEATURE_TYPE, &tokenType, sizeof tokenType},
                        {VXCKA_RETRY_USER_MAX, &first, sizeof first}};
  CK_ATTRIBUTE to2[] = {{CKA_CLASS, &hw, sizeof hw},
                        {CKA_HW_FEATURE_TYPE, &tokenType, sizeof tokenType},
                        {VXCKA_RETRY_USER_MAX, &second, sizeof second}};
  EXPECT_EQ(store(h, to1, 3, &obj), CKR_OK);
  EXPECT_EQ(store(h, to2, 3, &obj), CKR_OK);

  // The user PIN through the PIN call, the progress callback through the control call.
  EXPECT_EQ(VXC_InitPIN(h, U("user1234"), 8, 4, CK_TRUE), CKR_OK);
  // The control call takes the callback as data, so it gets the address and size of this variable,
  // not the function pointer itself.
  VXC_PROGRESS_CALLBACK cb = onProgress;
  EXPECT_EQ(VXC_TokenIOCTL(h, 0, VXC_TOKEN_IOCTL_SET_PROGRESS, reinterpret_cast<CK_BYTE_PTR>(&cb), sizeof cb,
                           nullptr, nullptr),
            CKR_OK);

  ASSERT_EQ(VXC_InitTokenFinal(h), CKR_OK);
  ASSERT_EQ(rec.calls, 1);
  EXPECT_EQ(number(rec.tokenObject, VXCKA_RETRY_USER_MAX), 7u);
  // No stored template had a label, so this one comes from the call that opened the session.
  EXPECT_EQ(text(rec.tokenObject, CKA_LABEL), "My Token");
  EXPECT_EQ(text(rec.oldKey, CKA_VALUE), std::string(16, '\x11'));
  EXPECT_EQ(text(rec.oldKey, CKA_LABEL), "oldkey");
  // The refused new keys must leave nothing behind in the request.
  EXPECT_TRUE(rec.newKey.empty());
  EXPECT_EQ(rec.soPin, "sopin123");
  EXPECT_EQ(rec.soRetryMax, 5u);
  EXPECT_EQ(rec.userPin, "user1234");
  EXPECT_EQ(rec.userPinLen, 8u);
  EXPECT_EQ(rec.userRetryMax, 4u);
  EXPECT_EQ(rec.toBeChanged, 1u);
  EXPECT_TRUE(rec.hasProgress);
  // The callback context is the session handle, so a caller can tell which format is reporting.
  EXPECT_EQ(rec.progressContext, h);
  // The library reports 0 before and 100 after the engine, and the recorder adds the 50.
  const std::vector<std::pair<CK_ULONG, CK_ULONG>> expected = {{h, 0}, {h, 50}, {h, 100}};
  EXPECT_EQ(progressSeen, expected);
  // The session is gone.
  EXPECT_EQ(record(h), nullptr);
  EXPECT_EQ(VXC_InitTokenFinal(h), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Format, FinalOnOrdinarySessionAndAfterEngineFailure) {
  CK_SESSION_HANDLE plain = 0;
  ASSERT_EQ(C_OpenSession(kCard, CKF_SERIAL_SESSION, nullptr, nullptr, &plain), CKR_OK);
  // An ordinary session holds no format request. The call reports its handle as invalid but must
  // not close it.
  EXPECT_EQ(VXC_InitTokenFinal(plain), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(plain, &info), CKR_OK);  // survives
  EXPECT_EQ(C_CloseSession(plain), CKR_OK);

  CK_SESSION_HANDLE h = formatting();
  VXC_PROGRESS_CALLBACK cb = onProgress;
  ASSERT_EQ(VXC_TokenIOCTL(h, 0, VXC_TOKEN_IOCTL_SET_PROGRESS, reinterpret_cast<CK_BYTE_PTR>(&cb), sizeof cb,
                           nullptr, nullptr),
            CKR_OK);
  rec.result = CKR_DEVICE_ERROR;
  EXPECT_EQ(VXC_InitTokenFinal(h), CKR_DEVICE_ERROR);
  ASSERT_GE(progressSeen.size(), 2u);
  EXPECT_EQ(progressSeen.front().second, 0u);
  // Progress ends at 100 even when the engine fails, so a caller must take the outcome from the
  // return value.
  EXPECT_EQ(progressSeen.back().second, 100u);
  EXPECT_EQ(record(h), nullptr);
  // The token is free for ordinary sessions again.
  EXPECT_EQ(C_OpenSession(kCard, CKF_SERIAL_SESSION, nullptr, nullptr, &plain), CKR_OK);
}

TEST_F(Format, PinPolicyCheckAtFormatTime) {
  ASSERT_EQ(vxPropSetInt("pqCheckInit", 1), 0u);
  // CK_FALSE has to come first: rec is not reset between the rounds, so the call count must be 0
  // after the refusal and 1 after the second round.
  for (CK_BBOOL mustChange : {CK_FALSE, CK_TRUE}) {
    CK_SESSION_HANDLE h = formatting();
    CK_OBJECT_CLASS hw = CKO_HW_FEATURE;
    CK_ULONG policyType = vxckh_PinPolicy, minLen = 8, one = 1;
    // Turns off the rule on mixed characters, so that the digits of the PIN do not matter and its
    // length does: 6 where the policy asks for 8.
    CK_BBOOL noMix = CK_FALSE;
    CK_ATTRIBUTE policy[] = {{CKA_CLASS, &hw, sizeof hw},
                             {CKA_HW_FEATURE_TYPE, &policyType, sizeof policyType},
                             {VXCKA_PIN_POLICY_TYPE, &one, sizeof one},
                             {VXCKA_PIN_MIN_LEN, &minLen, sizeof minLen},
                             {VXCKA_PIN_MIX_CHARS, &noMix, sizeof noMix}};
    CK_OBJECT_HANDLE obj = 0;
    ASSERT_EQ(store(h, policy, 5, &obj), CKR_OK);
    ASSERT_EQ(VXC_InitPIN(h, U("123456"), 6, 3, mustChange), CKR_OK);
    const CK_RV rv = VXC_InitTokenFinal(h);
    // A PIN that the user must change at first use is not held to the policy, so the format goes
    // through.
    if (mustChange) {
      EXPECT_EQ(rv, CKR_OK);
      EXPECT_EQ(rec.calls, 1);
      if (rv != CKR_OK) {
        CK_ULONG flags = 0;
        VXC_GetErrorInfo(VXC_ERRINFO_PIN_QUALITY, &flags);
        ADD_FAILURE() << std::hex << flags;
      }
    } else {
      EXPECT_EQ(rv, CKR_PIN_LEN_RANGE);
      EXPECT_EQ(rec.calls, 0);
      CK_ULONG flags = 0;
      EXPECT_EQ(VXC_GetErrorInfo(VXC_ERRINFO_PIN_QUALITY, &flags), CKR_OK);
      // Besides the return code, the error details must name the broken rule.
      EXPECT_NE(flags & VXCKF_PIN_MIN_LEN, 0u);
    }
    EXPECT_EQ(record(h), nullptr);  // ended either way
  }
}

TEST_F(Format, RequestIsWipedAfterwards) {
  // formatFree wipes the PIN blocks and the templates and zeroes the record.
  TokenFormatParams p;
  formatInit(&p);
  ASSERT_EQ(formatSetSoPin(&p, U("secret-so"), 9), CKR_OK);
  ASSERT_EQ(tAddAttr(&p.oldKey, CKA_VALUE, "0123456789abcdef", 16, nullptr), CKR_OK);
  unsigned char out[FORMAT_PIN_MAX + 1];
  CK_ULONG len = 0;
  // Shows that the PIN really was in the request, as otherwise the comparison with zero would
  // prove little.
  ASSERT_EQ(formatGetPin(&p, false, out, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "secret-so");
  formatFree(&p);
  const TokenFormatParams zero{};
  // Compares the whole record byte by byte, so a leftover pointer, length or PIN byte would show.
  EXPECT_EQ(std::memcmp(&p, &zero, sizeof p), 0);
}

}  // namespace
