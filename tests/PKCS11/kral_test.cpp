// The KRAL interface: the answer folding of the template helpers, token
// information, search and naming on the in-memory login engine, battery
// calls, OTP keys with RFC 4226 values, the host-side OTP and unblock
// computations (checked against OpenSSL), PIN calls with their KRAL results,
// unblocking through a callback, and token initialisation steps.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/format.h"
#include "PKCS11/kral.h"
#include "SOFTTOKEN/unblock.h"
#include "legacy/legacyPinToKey.h"
#include "support/doubles/fake_engines.h"
#include "support/doubles/login_engine.h"
#include "support/p11test.h"
#include "varnex/kral.h"
#include "varnex/vxc.h"

namespace {

using logindouble::calls;
using logindouble::state;

// Casts away the const that the PKCS#11 prototypes do not have. With a literal, as in
// P("user1234"), the temporary string lives until the end of the call, so the pointer must not be
// kept longer.
CK_UTF8CHAR_PTR P(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

const CK_RV kSens = CKR_ATTRIBUTE_SENSITIVE, kType = CKR_ATTRIBUTE_TYPE_INVALID, kSmall = CKR_BUFFER_TOO_SMALL;

// Each row feeds its errors one after another into the same result. Sensitive outranks invalid
// type, which outranks a short buffer, and the order of arrival does not change that; a plain
// CKR_FUNCTION_FAILED gives way to the more exact error that follows it.
TEST(KralFolding, ErrorsFoldByRank) {
  struct Row {
    std::vector<CK_RV> errors;
    CK_RV folded;
  } rows[] = {
      {{}, CKR_OK},
      {{kSmall}, kSmall},
      {{kSmall, kType}, kType},
      {{kType, kSmall}, kType},
      {{kType, kSens, kType}, kSens},
      {{kSens, CKR_FUNCTION_FAILED}, kSens},
      {{CKR_FUNCTION_FAILED, CKR_SLOT_ID_INVALID}, CKR_SLOT_ID_INVALID},
      {{CKR_FUNCTION_FAILED, kSmall}, kSmall},
  };
  for (const Row& r : rows) {
    CK_RV result = CKR_OK;
    for (CK_RV e : r.errors) {
      // The length 5 is a marker: a sensitive or unknown attribute must turn it into
      // CK_UNAVAILABLE_INFORMATION, while other errors must leave it alone.
      CK_ATTRIBUTE a{1, nullptr, 5};
      pkcs11_attrError(&result, &a, e);
      EXPECT_EQ(a.ulValueLen, (e == kSens || e == kType) ? CK_UNAVAILABLE_INFORMATION : 5u);
    }
    EXPECT_EQ(result, r.folded) << r.errors.size();
  }
}

TEST(KralFolding, SetCopiesOnlyWhatFits) {
  unsigned char buf[4] = {9, 9, 9, 9};
  // States room for 2 bytes although the array has 4, so a copy of 3 bytes would show in buf
  // without running over the array.
  CK_ATTRIBUTE a{1, buf, 2};
  CK_RV r = CKR_OK;
  pkcs11_set(&r, &a, "abc", 3);
  EXPECT_EQ(r, kSmall);
  EXPECT_EQ(a.ulValueLen, 3u);
  EXPECT_EQ(buf[0], 9);  // nothing written
  r = kType;             // a short buffer does not hide a type error
  // The call before has raised the length to 3, which would now be enough, so it is set back to
  // force the short buffer again.
  a.ulValueLen = 1;
  pkcs11_set(&r, &a, "abc", 3);
  EXPECT_EQ(r, kType);
  CK_ATTRIBUTE q{1, nullptr, 0};  // a length query is no error
  r = CKR_OK;
  pkcs11_setL(&r, &q, 7);
  EXPECT_EQ(r, CKR_OK);
  EXPECT_EQ(q.ulValueLen, sizeof(CK_ULONG));
}

TEST(KralFolding, TemplateChecksAndCopies) {
  unsigned char v[3] = {1, 2, 3};
  // The middle entry has a null pointer with length 0, which is allowed; the bad template below
  // has a null pointer with length 4, which is not.
  CK_ATTRIBUTE t[] = {{1, v, 3}, {2, nullptr, 0}, {3, v, 1}};
  EXPECT_EQ(pkcs11_CheckBadReadTemplate(t, 3), CKR_OK);
  EXPECT_EQ(pkcs11_CheckBadReadTemplate(nullptr, 1), CKR_ARGUMENTS_BAD);
  CK_ATTRIBUTE bad[] = {{1, nullptr, 4}};
  EXPECT_EQ(pkcs11_CheckBadReadTemplate(bad, 1), CKR_ARGUMENTS_BAD);
  // The repeated type 1 stands apart from its twin, so comparing neighbours alone would miss it.
  CK_ATTRIBUTE dup[] = {{1, v, 1}, {2, v, 1}, {1, v, 1}};
  EXPECT_EQ(pkcs11_CheckDupTemplate(dup, 3), CKR_TEMPLATE_INCONSISTENT);
  CK_ATTRIBUTE* copy = pkcs11_dupTemplate(t, 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(pkcs11_equTemplate(copy, 3, t, 3));
  EXPECT_NE(copy[0].pValue, t[0].pValue);
  // Changes the copy through its own buffer. If the copy still pointed at v, both templates would
  // change together and the comparison would go on saying equal.
  static_cast<unsigned char*>(copy[2].pValue)[0] = 7;
  EXPECT_FALSE(pkcs11_equTemplate(copy, 3, t, 3));
  EXPECT_FALSE(pkcs11_equTemplate(copy, 2, t, 3));
  vxFreeMemory(copy);
  CK_ULONG l = 0;
  CK_BBOOL b = 0;
  CK_ULONG four = 4;
  // shortL states 4 bytes for a number and longB states 2 for a boolean; both getters insist on
  // the exact size. The test therefore needs a CK_ULONG of 8 bytes, as with 4 bytes shortL would
  // be correct.
  CK_ATTRIBUTE la{1, &four, sizeof four}, shortL{1, &four, 4}, ba{1, v, 1}, longB{1, v, 2};
  EXPECT_EQ(pkcs11_getL(&la, &l), CKR_OK);
  EXPECT_EQ(l, 4u);
  EXPECT_EQ(pkcs11_getL(&shortL, &l), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(pkcs11_getB(&ba, &b), CKR_OK);
  EXPECT_EQ(pkcs11_getB(&longB, &b), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(KralLibrary, Versions) {
  CK_VERSION api{}, lib{};
  // Both version pointers are required; leaving out one is refused.
  EXPECT_EQ(KRAL_GetLibraryInfo(&api, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(KRAL_GetLibraryInfo(&api, &lib), CKR_OK);
  EXPECT_EQ(api.major, 1);
  EXPECT_EQ(api.minor, 2);
  EXPECT_EQ(lib.major, 5);
  EXPECT_EQ(lib.minor, 0);
}

// The login engine's token with a token object, behind fakeSlots(0).
class Kral : public ::testing::Test {
 protected:
  // The engine state is prepared first, then installed, then the library is started on it. A
  // read/write session is left open in rw for the tests.
  void SetUp() override {
    logindouble::reset();
    // The stored attributes are what token information reads later, for instance the colour 3.
    // VXCKA_CARD_ID is left out here, and a test below counts on that.
    tokenObject = logindouble::addTokenObject(
        {{VXCKA_HAS_SO, 1}, {VXCKA_RETRY_USER_MAX, 0}, {VXCKA_USER_PIN_AGE, 0}, {VXCKA_COLOR, 3}}, "Kral token");
    // Runs before the engine is installed and C_Initialize is called, so a derived fixture can
    // change capabilities before the library sees them.
    extraSetUp();
    logindouble::install(1);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 1;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  }
  void TearDown() override {
    // The library is finalised while the engine doubles are still installed; the engines and the
    // object store are put back after that.
    C_Finalize(nullptr);
    vxtest::restoreEngines();
    objdouble::reset();
  }
  virtual void extraSetUp() {}
  // Writes straight into the engine's stored object, past the library, to bring the token into a
  // state such as a PIN age of 95. An attribute that is not there yet is added.
  void setStored(EngineHandle h, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Template* t = objdouble::stored(h);
    ASSERT_NE(t, nullptr);
    if (tFind(t, type) != nullptr) tSet(t, type, value);
    else ASSERT_EQ(tAddValue(t, type, value), CKR_OK);
  }
  // Taken before and after a call to show that it left no session open on the token.
  CK_ULONG sessionCount() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
    return info.ulSessionCount;
  }
  // Opens a virtual session just to learn its slot number and closes it again; the number is used
  // after the session is gone.
  CK_SLOT_ID virtualSlot() {
    CK_SESSION_HANDLE v = 0;
    EXPECT_EQ(VXC_CreateVirtualSession(&v), CKR_OK);
    CK_SESSION_INFO si{};
    EXPECT_EQ(C_GetSessionInfo(v, &si), CKR_OK);
    C_CloseSession(v);
    return si.slotID;
  }
  EngineHandle tokenObject = 0;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE rw = 0;
};

// KRAL serial numbers are 16 bytes, filled with blanks. The argument may have at most 16
// characters, as the subtraction is unsigned.
std::string padded(const std::string& s) { return s + std::string(16 - s.size(), ' '); }

TEST_F(Kral, TokenInfoSerialAndBufferSizes) {
  char serial[16];
  CK_ATTRIBUTE a{KRALA_SERIAL, serial, 16};
  ASSERT_EQ(KRAL_GetTokenInfo(slot, &a, 1), CKR_OK);
  EXPECT_EQ(std::string(serial, 16), padded(state().serial));
  a.ulValueLen = 10;
  // The short buffer is refused and the length needed, 16, comes back in its place.
  EXPECT_EQ(KRAL_GetTokenInfo(slot, &a, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(a.ulValueLen, 16u);
  unsigned char fw[2], hw[2];
  // 9 is neither CK_TRUE nor CK_FALSE, so the checks below show that both values were really
  // written.
  CK_BBOOL init = 9, never = 9;
  CK_ATTRIBUTE t[] = {{KRALA_FW_VERSION, fw, 2}, {KRALA_HW_VERSION, hw, 2}, {KRALA_PIN_INITIALIZED, &init, 1},
                      {KRALA_ALWAYS_FALSE, &never, 1}};
  ASSERT_EQ(KRAL_GetTokenInfo(slot, t, 4), CKR_OK);
  EXPECT_EQ(fw[0], state().fw.major);
  EXPECT_EQ(fw[1], state().fw.minor);
  EXPECT_EQ(hw[0], state().hw.major);
  EXPECT_EQ(init, CK_TRUE);
  EXPECT_EQ(never, CK_FALSE);
}

TEST_F(Kral, TokenInfoAnswersTheRestAroundErrors) {
  CK_ULONG color = 0;
  CK_ULONG untouched = 0x55;
  CK_ULONG missing = 0;
  char label[32];
  // Two good attributes stand among an unlisted type and one that the token object lacks. The call
  // reports the error but still fills in the good ones.
  CK_ATTRIBUTE t[] = {{0x80001FFF, &untouched, sizeof untouched},
                      {VXCKA_COLOR, &color, sizeof color},
                      {VXCKA_CARD_ID, &missing, sizeof missing},
                      {CKA_LABEL, label, sizeof label}};
  EXPECT_EQ(KRAL_GetTokenInfo(slot, t, 4), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(t[0].ulValueLen, sizeof untouched);  // unlisted: left as given
  EXPECT_EQ(untouched, 0x55u);
  EXPECT_EQ(color, 3u);
  EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);  // the token object lacks it
  // Compares only the 10 letters of the name, so a label padded with blanks passes too.
  EXPECT_EQ(std::string(label, t[3].ulValueLen).substr(0, 10), "Kral token");

  CK_ATTRIBUTE dup[] = {{VXCKA_COLOR, &color, sizeof color}, {VXCKA_COLOR, &color, sizeof color}};
  EXPECT_EQ(KRAL_GetTokenInfo(slot, dup, 2), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(KRAL_GetTokenInfo(slot, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(KRAL_GetTokenInfo(slot, t, 0), CKR_ARGUMENTS_BAD);

  // The virtual token has no token object to read.
  CK_ATTRIBUTE vl{CKA_LABEL, label, sizeof label};
  EXPECT_EQ(KRAL_GetTokenInfo(virtualSlot(), &vl, 1), CKR_SLOT_ID_INVALID);
}

TEST_F(Kral, SlotInfoKindAndDescription) {
  CK_ULONG kind = 0;
  char text[256];
  CK_ULONG other = 0;
  // The last type is not a slot attribute: it makes the call report an error, but kind and
  // description are still given and its own length stays as it was.
  CK_ATTRIBUTE t[] = {{KRALA_SLOT_KIND, &kind, sizeof kind}, {KRALA_SLOT_DESCRIPTION, text, sizeof text},
                      {0x80001003, &other, sizeof other}};
  EXPECT_EQ(KRAL_GetSlotInfo(slot, t, 3), CKR_ATTRIBUTE_TYPE_INVALID);
  CK_SLOT_INFO info{};
  ASSERT_EQ(C_GetSlotInfo(slot, &info), CKR_OK);
  // The expected kind follows the hardware flag that C_GetSlotInfo reports for the same slot, so
  // the two calls have to agree.
  EXPECT_EQ(kind, (info.flags & CKF_HW_SLOT) != 0 ? KRAL_SLOT_KIND_READER : KRAL_SLOT_KIND_SOFTWARE);
  EXPECT_GE(t[1].ulValueLen, 1u);
  EXPECT_EQ(t[2].ulValueLen, sizeof other);
  EXPECT_EQ(KRAL_GetSlotInfo(slot, t, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(Kral, FindAndLocateBySerial) {
  CK_ULONG n = 0;
  // Without a template nothing is filtered out, so the count has to equal the list of slots with a
  // token present.
  ASSERT_EQ(KRAL_FindTokens(nullptr, &n, nullptr, 0), CKR_OK);
  CK_ULONG all = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &all), CKR_OK);
  EXPECT_EQ(n, all);
  std::string serial = padded(state().serial);
  CK_ATTRIBUTE s{KRALA_SERIAL, serial.data(), 16};
  n = 0;
  ASSERT_EQ(KRAL_FindTokens(nullptr, &n, &s, 1), CKR_OK);
  EXPECT_EQ(n, 1u);
  CK_SLOT_ID found = 99;
  ASSERT_EQ(KRAL_LocatvIvizu(reinterpret_cast<CK_BYTE_PTR>(serial.data()), 16, &found), CKR_OK);
  EXPECT_EQ(found, slot);
  // The serial is matched in its padded form of 16 bytes; the bare serial, without the blanks,
  // finds nothing.
  EXPECT_EQ(KRAL_LocatvIvizu(P(state().serial), state().serial.size(), &found), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(KRAL_LocatvIvizu(nullptr, 3, &found), CKR_ARGUMENTS_BAD);
  CK_SLOT_ID list[1];
  n = 0;
  // A list pointer with room for 0 entries is a short buffer, not a count query, and n comes back
  // as the room needed.
  EXPECT_EQ(KRAL_FindTokens(list, &n, &s, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 1u);
}

TEST_F(Kral, SetTokenNameCutsTo32Bytes) {
  ASSERT_EQ(C_Login(rw, CKU_USER, P("user1234"), 8), CKR_OK);
  struct Row {
    // In the first row the words up to "characters" take 26 bytes; two blanks and "with" make 32,
    // where the cut falls. In the second row bytes 27 to 32 are blanks. In the third the text has
    // 31 bytes, and the two-byte letter would take bytes 32 and 33.
    const char* name;
    const char* stored;
  } rows[] = {{"A name of forty characters  with blanks!", "A name of forty characters  with"},
              {"A name of forty characters      and more", "A name of forty characters"},
              // The cut at 32 bytes would split the e-acute: it goes whole.
              {"A name of thirty-one characters\xC3\xA9 and more", "A name of thirty-one characters"}};
  for (const Row& r : rows) {
    ASSERT_EQ(KRAL_SetTokenName(rw, r.name), CKR_OK);
    char label[64];
    CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
    ASSERT_EQ(KRAL_GetTokenInfo(slot, &a, 1), CKR_OK);
    std::string got(label, a.ulValueLen);
    // For a label of nothing but blanks the search returns npos, and adding 1 gives 0, so the
    // whole string is erased.
    got.erase(got.find_last_not_of(' ') + 1);  // the token may pad its label
    EXPECT_EQ(got, r.stored);
  }
  EXPECT_EQ(KRAL_SetTokenName(rw, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Kral, BatteryCalls) {
  CK_ULONG v = 0;
  CK_ATTRIBUTE a{VXCKA_BATTERY_VALUE, &v, sizeof v};
  // The fixture stores no battery object: reading and writing values fail, while the check and the
  // destroy below still answer CKR_OK.
  EXPECT_EQ(KRAL_BI_GetAttributeValue(rw, &a, 1), CKR_FUNCTION_FAILED);
  EXPECT_EQ(KRAL_BI_SetAttributeValue(rw, &a, 1), CKR_FUNCTION_FAILED);
  EXPECT_EQ(KRAL_BI_Check(rw), CKR_OK);
  EXPECT_EQ(KRAL_BI_Destroy(rw), CKR_OK);
  EXPECT_EQ(KRAL_BI_Create(rw, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(KRAL_Server_BI_EstimateRetainDays(nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  // The search is finalised: the session is free for another one.
  const CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE s{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls};
  // A search left open by one of the battery calls would make this fail with CKR_OPERATION_ACTIVE.
  EXPECT_EQ(C_FindObjectsInit(rw, &s, 1), CKR_OK);
  EXPECT_EQ(C_FindObjectsFinal(rw), CKR_OK);
}

// ---- OTP ------------------------------------------------------------------------------

const char kRfcKey[] = "12345678901234567890";
// The index is the counter: counter 0 gives "755224", counter 9 gives "520489". The tests below
// use this table as the reference.
const char* const kRfcValues[] = {"755224", "287082", "359152", "969429", "338314",
                                  "254676", "287922", "162583", "399871", "520489"};

// Computes one value with the RFC key. The key length is given as 20 because the array also holds
// a terminator. The output is 6 digits and a zero byte, hence 7.
CK_RV serverOtp(CK_ULONG counter, unsigned char out[7], CK_ULONG* len) {
  CK_ULONG mech = KRAL_OTP_MECH_HOTP;
  CK_ATTRIBUTE t[] = {{KRALA_OTP_COUNTER, &counter, sizeof counter},
                      {KRALA_OTP_KEY, const_cast<char*>(kRfcKey), 20},
                      {KRALA_OTP_MECHANISM, &mech, sizeof mech}};
  return KRAL_Server_OTP_Calculate(t, 3, out, len);
}

TEST_F(Kral, ServerOtpGivesTheRfc4226Values) {
  const CK_ULONG before = sessionCount();
  for (CK_ULONG c = 0; c < 10; ++c) {
    // Filled with ones so that the string comparison below works only if the call writes the
    // terminator itself.
    unsigned char out[7] = {1, 1, 1, 1, 1, 1, 1};
    CK_ULONG len = sizeof out;
    ASSERT_EQ(serverOtp(c, out, &len), CKR_OK) << c;
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), kRfcValues[c]);
  }
  EXPECT_EQ(sessionCount(), before);
  CK_ULONG len = 0;
  EXPECT_EQ(serverOtp(0, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 7u);
  unsigned char out[7];
  // 6 bytes would hold the digits but not the terminator, so this is already too short.
  len = 6;
  EXPECT_EQ(serverOtp(0, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(serverOtp(0, out, nullptr), CKR_ARGUMENTS_BAD);

  CK_ULONG mech = 2, counter = 0;
  len = 7;
  CK_ATTRIBUTE wrongMech[] = {{KRALA_OTP_COUNTER, &counter, sizeof counter},
                              {KRALA_OTP_KEY, const_cast<char*>(kRfcKey), 20},
                              {KRALA_OTP_MECHANISM, &mech, sizeof mech}};
  EXPECT_EQ(KRAL_Server_OTP_Calculate(wrongMech, 3, out, &len), CKR_MECHANISM_INVALID);
  // A count of 2 drops the mechanism from the end of the template, so the call now misses it and
  // does not get as far as its wrong value.
  EXPECT_EQ(KRAL_Server_OTP_Calculate(wrongMech, 2, out, &len), CKR_TEMPLATE_INCOMPLETE);
  CK_ATTRIBUTE nullValue[] = {{KRALA_OTP_COUNTER, nullptr, sizeof(CK_ULONG)}};
  EXPECT_EQ(KRAL_Server_OTP_Calculate(nullValue, 1, out, &len), CKR_ARGUMENTS_BAD);
  CK_ATTRIBUTE other[] = {{KRALA_OTP_DURATION, &counter, sizeof counter}};
  // The duration is a KRAL attribute, but not one this calculation takes, so the template is
  // called inconsistent.
  EXPECT_EQ(KRAL_Server_OTP_Calculate(other, 1, out, &len), CKR_TEMPLATE_INCONSISTENT);
}

// The server value needs no key object: calls in parallel, and an OTP key
// that another session holds on the virtual token, change nothing.
TEST_F(Kral, ServerOtpRunsInParallelAndBesideAnotherSessionsOtpKey) {
  CK_SESSION_HANDLE v = 0;
  ASSERT_EQ(VXC_CreateVirtualSession(&v), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_OTP_KEY;
  CK_KEY_TYPE kt = CKK_HOTP;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_ATTRIBUTE key[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_TOKEN, &no, 1},
                        {CKA_SIGN, &yes, 1},
                        {CKA_VALUE, const_cast<char*>(kRfcKey), 20}};
  CK_OBJECT_HANDLE held = 0;
  ASSERT_EQ(C_CreateObject(v, key, 5, &held), CKR_OK);
  // The threads only count mismatches, and the main thread checks the sum once after joining them.
  std::atomic<int> wrong{0};
  auto worker = [&](CK_ULONG first) {
    for (int i = 0; i < 200; ++i) {
      // The starts 0 and 5 set the two threads five counters apart; in 200 rounds each goes
      // through the ten counters 20 times.
      const CK_ULONG c = (first + CK_ULONG(i)) % 10;
      unsigned char out[7] = {};
      CK_ULONG len = sizeof out;
      if (serverOtp(c, out, &len) != CKR_OK || std::string(reinterpret_cast<char*>(out)) != kRfcValues[c]) ++wrong;
    }
  };
  std::thread a(worker, 0), b(worker, 5);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  // The other session's key is still there and can be destroyed: the calculations neither used it
  // up nor removed it.
  EXPECT_EQ(C_DestroyObject(v, held), CKR_OK);
  EXPECT_EQ(C_CloseSession(v), CKR_OK);

  // Key sizes outside 20..32 bytes are refused as before.
  unsigned char out[7];
  CK_ULONG len = sizeof out, mech = KRAL_OTP_MECH_HOTP, counter = 0;
  // Large enough for the bigger of the two sizes. 19 and 33 lie just outside the limits on both
  // sides.
  const unsigned char longKey[33] = {};
  for (CK_ULONG size : {CK_ULONG(19), CK_ULONG(33)}) {
    CK_ATTRIBUTE t[] = {{KRALA_OTP_COUNTER, &counter, sizeof counter},
                        {KRALA_OTP_KEY, const_cast<unsigned char*>(longKey), size},
                        {KRALA_OTP_MECHANISM, &mech, sizeof mech}};
    EXPECT_EQ(KRAL_Server_OTP_Calculate(t, 3, out, &len), CKR_ATTRIBUTE_VALUE_INVALID) << size;
  }
}

class KralOtp : public Kral {
 protected:
  // The limits 20 and 32 let the 20-byte RFC key in and come back in the mechanism information
  // test.
  void extraSetUp() override {
    objdouble::state().caps.hotpMinKeySize = 20;
    objdouble::state().caps.hotpMaxKeySize = 32;
  }
  // Puts the mechanism and the RFC key first and adds the extras behind them. The array has 12
  // places, so at most 10 extras fit.
  CK_RV create(std::vector<CK_ATTRIBUTE> extra = {}) {
    CK_ATTRIBUTE t[12] = {{KRALA_OTP_MECHANISM, &mech, sizeof mech}, {KRALA_OTP_KEY, const_cast<char*>(kRfcKey), 20}};
    CK_ULONG n = 2;
    for (const CK_ATTRIBUTE& a : extra) t[n++] = a;
    return KRAL_OTP_Create(rw, t, n);
  }
  CK_ULONG mech = KRAL_OTP_MECH_HOTP;
};

TEST_F(KralOtp, CreateDefaultsAndRefusals) {
  ASSERT_EQ(C_Login(rw, CKU_USER, P("user1234"), 8), CKR_OK);
  CK_BBOOL t6 = CK_TRUE;
  EXPECT_EQ(create({{KRALA_OTP_FLAG_6, &t6, 1}}), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_ATTRIBUTE onlyMech[] = {{KRALA_OTP_MECHANISM, &mech, sizeof mech}};
  EXPECT_EQ(KRAL_OTP_Create(rw, onlyMech, 1), CKR_TEMPLATE_INCOMPLETE);
  CK_ULONG x = 0;
  EXPECT_EQ(create({{0x80001309, &x, sizeof x}}), CKR_ATTRIBUTE_TYPE_INVALID);
  // Also shows that none of the refused calls above left a key behind.
  EXPECT_EQ(KRAL_OTP_Destroy(rw), CK_RV(KRALR_OTP_NOT_FOUND));

  ASSERT_EQ(create(), CKR_OK);
  // The token holds one OTP key at a time; a second one is refused until the first is destroyed.
  EXPECT_EQ(create(), CK_RV(KRALR_OTP_EXISTS));
  CK_ULONG duration = 0, counter = 9, m = 0;
  CK_BBOOL maySet = 0;
  unsigned char key[32];
  // Reads back what a template with just mechanism and key leads to: duration 25, duration
  // changeable, counter 0. The key in the middle makes the call report an error, yet the
  // attributes after it are still answered.
  CK_ATTRIBUTE r[] = {{KRALA_OTP_DURATION, &duration, sizeof duration},
                      {KRALA_OTP_MAY_SET_DURATION, &maySet, 1},
                      {KRALA_OTP_KEY, key, sizeof key},
                      {KRALA_OTP_COUNTER, &counter, sizeof counter},
                      {KRALA_OTP_MECHANISM, &m, sizeof m}};
  EXPECT_EQ(KRAL_OTP_GetAttributeValue(rw, r, 5), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(duration, 25u);
  EXPECT_EQ(maySet, CK_TRUE);
  EXPECT_EQ(r[2].ulValueLen, sizeof key);  // the key is never given out
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(m, KRAL_OTP_MECH_HOTP);
  // A short buffer before the counter stays the result.
  CK_ATTRIBUTE s[] = {{KRALA_OTP_DURATION, &duration, 1}, {KRALA_OTP_COUNTER, &counter, sizeof counter}};
  EXPECT_EQ(KRAL_OTP_GetAttributeValue(rw, s, 2), CKR_BUFFER_TOO_SMALL);

  CK_ULONG d = 40;
  CK_ATTRIBUTE set{KRALA_OTP_DURATION, &d, sizeof d};
  ASSERT_EQ(KRAL_OTP_SetAttributeValue(rw, &set, 1), CKR_OK);
  // With a count of 1 only the duration at the head of the template is read, so the key attribute
  // cannot spoil the result.
  ASSERT_EQ(KRAL_OTP_GetAttributeValue(rw, r, 1), CKR_OK);
  EXPECT_EQ(duration, 40u);
  CK_ATTRIBUTE setOther{KRALA_OTP_COUNTER, &d, sizeof d};
  // The counter may be chosen at creation, but it cannot be set afterwards.
  EXPECT_EQ(KRAL_OTP_SetAttributeValue(rw, &setOther, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  ASSERT_EQ(KRAL_OTP_Destroy(rw), CKR_OK);
  EXPECT_EQ(KRAL_OTP_Destroy(rw), CK_RV(KRALR_OTP_NOT_FOUND));
}

TEST_F(KralOtp, ExecuteLengthsModesAndCounter) {
  ASSERT_EQ(C_Login(rw, CKU_USER, P("user1234"), 8), CKR_OK);
  unsigned char out[8] = {};
  CK_ULONG len = sizeof out;
  EXPECT_EQ(KRAL_OTP_Execute(rw, 1, out, &len), CK_RV(KRALR_OTP_NOT_FOUND));
  CK_ULONG start = 3;
  ASSERT_EQ(create({{KRALA_OTP_COUNTER, &start, sizeof start}}), CKR_OK);
  len = 0;
  // The length query, the short buffer and the wrong mode must not step the counter: the loop
  // below still finds the first value at 4, one above the start.
  EXPECT_EQ(KRAL_OTP_Execute(rw, 1, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 7u);
  len = 6;
  EXPECT_EQ(KRAL_OTP_Execute(rw, 1, out, &len), CKR_BUFFER_TOO_SMALL);
  len = 7;
  EXPECT_EQ(KRAL_OTP_Execute(rw, 3, out, &len), CKR_ARGUMENTS_BAD);
  // Modes 1 and 129 step the stored counter and give the value at the new
  // one, so no value comes twice; mode 2 gives the value with the counter
  // excluded (zero) and leaves the counter alone.
  auto storedCounter = [&] {
    CK_ULONG c = 0;
    CK_ATTRIBUTE a = {KRALA_OTP_COUNTER, &c, sizeof c};
    EXPECT_EQ(KRAL_OTP_GetAttributeValue(rw, &a, 1), CKR_OK);
    return c;
  };
  CK_ULONG expected = start;
  // Starting from 3, the four calls give the values at 4, 5, 6 and 7, from "338314" to "162583".
  // Modes 1 and 129 take turns to show that they step the same counter.
  for (CK_ULONG mode : {CK_ULONG(1), CK_ULONG(129), CK_ULONG(1), CK_ULONG(129)}) {
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(KRAL_OTP_Execute(rw, mode, out, &len), CKR_OK);
    ++expected;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), kRfcValues[expected]);
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(storedCounter(), expected);
  }
  ASSERT_EQ(KRAL_OTP_Execute(rw, 2, out, &len), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), kRfcValues[0]);
  EXPECT_EQ(storedCounter(), expected);

  // A token that computes HOTP itself is asked for its next value (its own
  // counter) in modes 1 and 129, and with the counter excluded in mode 2.
  objdouble::state().caps.hotp = 1;
  for (CK_ULONG mode : {CK_ULONG(1), CK_ULONG(129), CK_ULONG(2)}) {
    // Counted anew in each round, so the check below proves exactly one engine call per execution.
    const int calls = objdouble::state().otpCalls;
    ASSERT_EQ(KRAL_OTP_Execute(rw, mode, out, &len), CKR_OK) << mode;
    // This is the engine double's fixed answer and not an RFC value, which shows that the host did
    // not compute it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "123456");
    EXPECT_EQ(objdouble::state().otpCalls, calls + 1);
    EXPECT_EQ(objdouble::state().lastExcludeCounter, mode == 2 ? CK_ULONG(CKF_EXCLUDE_COUNTER) : 0u);
  }
}

TEST_F(KralOtp, MechanismListAndInfo) {
  CK_ULONG n = 0;
  ASSERT_EQ(KRAL_OTP_GetMechanismList(slot, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  CK_ULONG list[1] = {0};
  n = 0;
  // With a list pointer and room for 0 entries the call is refused; the same count with a null
  // pointer above was a plain query.
  EXPECT_EQ(KRAL_OTP_GetMechanismList(slot, list, &n), CKR_BUFFER_TOO_SMALL);
  n = 1;
  ASSERT_EQ(KRAL_OTP_GetMechanismList(slot, list, &n), CKR_OK);
  EXPECT_EQ(list[0], KRAL_OTP_MECH_HOTP);
  CK_ULONG info[KRAL_OTP_MECHANISM_INFO_WORDS] = {};
  EXPECT_EQ(KRAL_OTP_GetMechanismInfo(slot, 2, info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(KRAL_OTP_GetMechanismInfo(slot, 1, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(KRAL_OTP_GetMechanismInfo(slot, 1, info), CKR_OK);
  EXPECT_EQ(info[0], 1u);
  // These two words are the key size limits that extraSetUp put into the capabilities.
  EXPECT_EQ(info[1], 20u);
  EXPECT_EQ(info[2], 32u);
  EXPECT_EQ(info[3], 6u);
  EXPECT_EQ(info[4], 25u);
  EXPECT_EQ(info[5], 109u);
}

TEST_F(KralOtp, NoHotpKeysMeansAnEmptyMechanismList) {
  objdouble::state().keyTypeResult = CKR_FUNCTION_NOT_SUPPORTED;
  // Starts at 5 so that the 0 has to come from the call. A token that refuses HOTP keys gives an
  // empty list, not an error.
  CK_ULONG n = 5;
  ASSERT_EQ(KRAL_OTP_GetMechanismList(slot, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
}

// ---- PINs and unblocking ------------------------------------------------------------------

TEST_F(Kral, LoginPastMaximumAgeLogsOutAgain) {
  // The warning begins at the maximum age less the warning period, 90 - 10 = 80, which comes back
  // in info[2]. Age 95 is past the limit; age 85, used further down, lies between the two.
  logindouble::addPinPolicy({{VXCKA_PIN_MIN_LEN, 4}, {VXCKA_PIN_MAX_AGE, 90}, {VXCKA_PIN_WARN_PERIOD, 10}});
  setStored(tokenObject, VXCKA_USER_PIN_AGE, 95);
  CK_ULONG info[KRAL_PIN_INFO_WORDS] = {9, 9, 9, 9};
  EXPECT_EQ(KRAL_Login(rw, CKU_USER, P("user1234"), 8, info), CK_RV(KRALR_PIN_EXPIRED));
  CK_SESSION_INFO si{};
  ASSERT_EQ(C_GetSessionInfo(rw, &si), CKR_OK);
  // The PIN itself was right, but the session is public again: an expired PIN must not leave the
  // user logged in.
  EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(info[1], 95u);
  EXPECT_EQ(info[2], 80u);
  EXPECT_EQ(info[3], 90u);

  setStored(tokenObject, VXCKA_USER_PIN_AGE, 85);  // warning period: the login stays
  ASSERT_EQ(KRAL_Login(rw, CKU_USER, P("user1234"), 8, info), CKR_OK);
  // The call succeeds, so the warning travels in the first information word and a caller has to
  // look there.
  EXPECT_EQ(info[0], KRALR_PIN_EXPIRED);
  EXPECT_EQ(info[1], 85u);
  ASSERT_EQ(C_GetSessionInfo(rw, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);
  // KRAL_Login refuses the security officer as an argument error, even with a well-formed PIN.
  EXPECT_EQ(KRAL_Login(rw, CKU_SO, P("so123456"), 8, info), CKR_ARGUMENTS_BAD);
}

TEST_F(Kral, SetPinRefinesPolicyRefusals) {
  logindouble::addPinPolicy({{VXCKA_PIN_MIN_LEN, 6}, {VXCKA_PIN_MIX_CHARS, 1}, {VXCKA_PIN_MIN_AGE, 5}});
  setStored(tokenObject, VXCKA_USER_PIN_AGE, 2);
  // The new PIN has 8 characters of mixed kinds and meets the policy, so the refusal can come only
  // from the age: 2 is below the minimum of 5.
  EXPECT_EQ(KRAL_SetPIN(rw, P("user1234"), 8, P("Better12"), 8), CK_RV(KRALR_PIN_TOO_YOUNG));
  setStored(tokenObject, VXCKA_USER_PIN_AGE, 10);
  // Age 10 is enough now and 8 letters are long enough; what fails is the rule for mixed
  // characters.
  EXPECT_EQ(KRAL_SetPIN(rw, P("user1234"), 8, P("abcdefgh"), 8), CK_RV(KRALR_PIN_POLICY));
  EXPECT_EQ(KRAL_SetPIN(rw, nullptr, 3, P("Better12"), 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(KRAL_SetPIN(rw, P("user1234"), 8, P("Better12"), 8), CKR_OK);
  // Looks into the engine itself, so the result code alone is not trusted. The refusals before it
  // had left the old PIN valid.
  EXPECT_EQ(state().userPin, "Better12");
  EXPECT_EQ(KRAL_SetPINEx(), CKR_FUNCTION_NOT_SUPPORTED);
}

struct Responder {
  CK_RV result = CKR_OK;
  std::string seen;
  int calls = 0;
};

// Takes its Responder through the context pointer. The challenge is 8 bytes without a terminator,
// so its length is given; the response is written even when an error is returned.
CK_RV respond(CK_VOID_PTR ctx, CK_BYTE_PTR challenge, CK_BYTE_PTR response) {
  auto* r = static_cast<Responder*>(ctx);
  ++r->calls;
  r->seen.assign(reinterpret_cast<char*>(challenge), 8);
  std::memcpy(response, "RESPONSE", 8);
  return r->result;
}

// The older callback type has no context pointer, so what it saw is kept in a global.
CK_SESSION_HANDLE oldSeen = 0;
CK_RV respondOld(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_BYTE_PTR response) {
  oldSeen = h;
  std::memcpy(response, "RESPONSE", 8);
  return CKR_OK;
}

TEST_F(Kral, UnblockThroughTheCallback) {
  Responder r;
  r.result = CKR_DEVICE_ERROR;
  EXPECT_EQ(KRAL_UnblockPINEx(rw, P("Fresh123"), 8, respond, &r), CKR_DEVICE_ERROR);
  // When the callback fails, its error is returned and the unblocking is not completed on the
  // token, although a response had been written.
  EXPECT_EQ(calls("UnlockComplete"), 0);
  EXPECT_EQ(r.seen, state().challenge);
  EXPECT_EQ(KRAL_UnblockPINEx(rw, P("Fresh123"), 8, nullptr, &r), CKR_ARGUMENTS_BAD);
  r.result = CKR_OK;
  ASSERT_EQ(KRAL_UnblockPINEx(rw, P("Fresh123"), 8, respond, &r), CKR_OK);
  EXPECT_EQ(state().userPin, "Fresh123");
  EXPECT_EQ(state().lastToBeChanged, 0u);
  ASSERT_EQ(KRAL_UnblockPIN(rw, P("Fresh456"), 8, respondOld), CKR_OK);
  EXPECT_EQ(oldSeen, rw);
  EXPECT_EQ(state().userPin, "Fresh456");
  EXPECT_EQ(KRAL_UnblockPIN(rw, P("Fresh456"), 8, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Kral, ServerUnblockIsTripleDesOfTheChallengeUnderTheSoKey) {
  const std::string so = "so-secret";
  const unsigned char challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  unsigned char response[8] = {};
  const CK_ULONG before = sessionCount();
  ASSERT_EQ(KRAL_Server_Unblock(P(so), so.size(), const_cast<CK_BYTE_PTR>(challenge), response), CKR_OK);
  EXPECT_EQ(sessionCount(), before);
  unsigned char key[24];
  // Builds the 24-byte key from the SO PIN, so that the expected value can be computed with
  // OpenSSL alone.
  ASSERT_EQ(legacyPinToKeyNormal(so.data(), int(so.size()), key), 0);
  unsigned char expected[16];
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, key, nullptr), 1);
  // The challenge is exactly one block, so padding is off and 8 bytes go in and come out without a
  // final call.
  EVP_CIPHER_CTX_set_padding(c, 0);
  ASSERT_EQ(EVP_EncryptUpdate(c, expected, &n, challenge, 8), 1);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(std::memcmp(response, expected, 8), 0);
  EXPECT_EQ(KRAL_Server_Unblock(nullptr, 4, const_cast<CK_BYTE_PTR>(challenge), response), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(KRAL_Server_Unblock(P(so), so.size(), nullptr, response), CKR_ARGUMENTS_BAD);
}

TEST_F(Kral, ServerUnblockAnswersTheSoftTokensChallenges) {
  // PINs of 8, 14 and 1 characters, as the key derivation has to cope with any of these lengths.
  // Both sides derive the key from the same PIN, and the response expected by the token side must
  // equal the server's.
  for (const std::string so : {"so123456", "another SO PIN", "x"}) {
    unsigned char soKey[24];
    ASSERT_EQ(legacyPinToKeyNormal(so.data(), int(so.size()), soKey), 0);
    unsigned char challenge[8], expected[8], response[8] = {};
    ASSERT_EQ(vxCreateChallengeResponcePair(soKey, challenge, expected), CKR_OK);
    ASSERT_EQ(KRAL_Server_Unblock(P(so), so.size(), challenge, response), CKR_OK);
    EXPECT_EQ(std::memcmp(response, expected, 8), 0) << so;
  }
}

// ---- Initialisation ----------------------------------------------------------------------

struct Progress {
  std::vector<CK_ULONG> steps;
};
// Notes the step numbers in the order they arrive, so the tests can compare the whole sequence.
CK_RV onProgress(CK_VOID_PTR ctx, CK_ULONG step) {
  static_cast<Progress*>(ctx)->steps.push_back(step);
  return CKR_OK;
}

TEST_F(Kral, InitTokenRefusesBadTemplatesBeforeAnySession) {
  const CK_ULONG before = sessionCount();
  CK_ULONG four = 4;
  CK_BBOOL t = CK_TRUE;
  // Each row has one fault: an unlisted type, an empty user or SO PIN, a number of 4 bytes, a
  // boolean as wide as a CK_ULONG, the keep flag on its own, a type given twice, and a null
  // pointer with a length.
  struct Row {
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_RV rv;
  } rows[] = {
      {{{0x80001FFF, &four, sizeof four}}, CKR_ATTRIBUTE_TYPE_INVALID},
      {{{KRALA_NEW_USER_PIN, &four, 0}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {{{KRALA_NEW_SO_PIN, &four, 0}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {{{KRALA_RSA_AREA, &four, 4}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {{{VXCKA_FIPS, &four, sizeof four}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {{{KRALA_USER_PIN_KEEP, &t, 1}}, CKR_TEMPLATE_INCONSISTENT},
      {{{VXCKA_COLOR, &four, sizeof four}, {VXCKA_COLOR, &four, sizeof four}}, CKR_TEMPLATE_INCONSISTENT},
      {{{KRALA_LOGIN_PIN, nullptr, 4}}, CKR_ARGUMENTS_BAD},
  };
  for (Row& r : rows) {
    Progress p;
    EXPECT_EQ(KRAL_InitToken(slot, r.tmpl.data(), r.tmpl.size(), &p, onProgress), r.rv);
    // The template is refused before the first progress step, so the callback must not have been
    // called.
    EXPECT_TRUE(p.steps.empty());
  }
  EXPECT_EQ(sessionCount(), before);
}

// The format request that KRAL_InitToken's formatting session hands to the
// token engine.
struct Request {
  int calls = 0;
  std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>> tokenObject, oldKey, newKey, pinPolicy;
  std::string userPin, soPin;
  CK_ULONG userRetryMax = 0, soRetryMax = 0;
  uint32_t toBeChanged = 0;
  CK_RV result = CKR_OK;
};
// The engine's InitToken entry is a plain function pointer without a context, so the record is a
// global; the fixture clears it before each test.
Request request;

// Copies the values out, so that they can be checked after the format call is over. An attribute
// without data is kept as an empty vector and still counts as present.
std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>> attrs(Template* t) {
  std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>> out;
  T_FOR_EACH(t, a) {
    const auto* p = static_cast<const unsigned char*>(a->data);
    out[a->type] = p != nullptr && a->size > 0 ? std::vector<unsigned char>(p, p + a->size) : std::vector<unsigned char>{};
  }
  return out;
}

// Stands in for the token engine: it records the request first and then returns request.result, so
// a simulated failure is recorded too.
CK_RV recordInitToken(TokenContext*, TokenFormatParams* p) {
  request.calls++;
  request.tokenObject = attrs(&p->tokenObject);
  request.oldKey = attrs(&p->oldKey);
  request.newKey = attrs(&p->newKey);
  request.pinPolicy = attrs(&p->pinPolicy);
  request.userPin = p11test::formatPin(p, true);
  request.soPin = p11test::formatPin(p, false);
  request.userRetryMax = p->userRetryMax;
  request.soRetryMax = p->soRetryMax;
  request.toBeChanged = p->toBeChanged;
  return request.result;
}

std::vector<unsigned char> md5(const std::string& s) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return std::vector<unsigned char>(d, d + n);
}

// Takes numbers stored in 4 bytes, in the size of a CK_ULONG or in 1 byte. Any other size gives 0,
// and so does a missing attribute, which the map returns as an empty vector; where presence
// matters it needs a check of its own.
CK_ULONG number(const std::vector<unsigned char>& v) {
  CK_ULONG out = 0;
  if (v.size() == 4) {
    uint32_t w = 0;
    std::memcpy(&w, v.data(), 4);
    out = w;
  } else if (v.size() == sizeof out) {
    std::memcpy(&out, v.data(), sizeof out);
  } else if (v.size() == 1) {
    out = v[0];
  }
  return out;
}

class KralFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    request = Request{};
    vxtest::fakeTokens().reset();
    // A double-length DES key has 16 bytes, which is also the size of the MD5 digest that the
    // start key is compared with below.
    vxtest::fakeTokens().caps.startKeyType = int32_t(CKK_DES2);
    // The fake engine is shared with other tests, so the original function is saved here and put
    // back in TearDown.
    savedInit = vxtest::fakeTokens().engine().InitToken;
    vxtest::fakeTokens().engine().InitToken = recordInitToken;
    vxtest::fakeSlots(0).reset(3);
    // The two names differ in letter case and in the blank before "Reader"; the test below expects
    // the maker's kind for this one and the plain reader kind for the next.
    vxtest::fakeSlots(0).slots[1].description = "tvs IFDH Reader 1";
    vxtest::fakeSlots(0).slots[2].description = "TVS ifdhReader";
    vxtest::installEngines({&vxtest::fakeSlots(0)});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    C_Finalize(nullptr);
    vxtest::restoreEngines();
    vxtest::fakeTokens().engine().InitToken = savedInit;
  }
  // A new formatting session opens only when no session of the token is left.
  CK_ULONG sessions() {
    CK_SESSION_HANDLE h = 0;
    std::string so = "Sopin123";
    const CK_RV rv = VXC_InitTokenInit(0, P(so), so.size(), 0, P(so), &h);
    if (rv == CKR_OK) C_CloseSession(h);
    return rv == CKR_OK ? 0 : 1;
  }
  CK_RV (*savedInit)(TokenContext*, TokenFormatParams*) = nullptr;
};

TEST_F(KralFormat, SlotKindsOfHardwareSlots) {
  const CK_ULONG expected[] = {KRAL_SLOT_KIND_READER, KRAL_SLOT_KIND_MAKER_READER, KRAL_SLOT_KIND_READER};
  for (CK_SLOT_ID s = 0; s < 3; ++s) {
    CK_SLOT_INFO info{};
    ASSERT_EQ(C_GetSlotInfo(s, &info), CKR_OK);
    ASSERT_NE(info.flags & CKF_HW_SLOT, 0u);
    CK_ULONG kind = 0;
    // Zeroed first, so the comparison as a C string does not depend on the call writing a
    // terminator.
    char text[256] = {};
    CK_ATTRIBUTE t[] = {{KRALA_SLOT_KIND, &kind, sizeof kind}, {KRALA_SLOT_DESCRIPTION, text, sizeof text}};
    ASSERT_EQ(KRAL_GetSlotInfo(s, t, 2), CKR_OK);
    EXPECT_EQ(kind, expected[s]) << s;
    EXPECT_STREQ(text, vxtest::fakeSlots(0).slots[s].description.c_str());
  }
}

TEST_F(KralFormat, TemplateBecomesTheFormatRequest) {
  std::string label = "KRAL label", user = "User1234", so = "Sopin123", oldPw = "old-start", empty;
  // The area value 4 is not passed on as it is: it reaches the engine as a size of 2100. The two
  // retry limits arrive unchanged.
  CK_ULONG area = 4, userMax = 7, soMax = 5;
  CK_BBOOL keep = CK_FALSE, fips = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_LABEL, label.data(), label.size()},
                      {KRALA_RSA_AREA, &area, sizeof area},
                      {VXCKA_RETRY_USER_MAX, &userMax, sizeof userMax},
                      {VXCKA_RETRY_SO_MAX, &soMax, sizeof soMax},
                      {KRALA_NEW_USER_PIN, user.data(), user.size()},
                      {KRALA_NEW_SO_PIN, so.data(), so.size()},
                      {KRALA_OLD_START_KEY, oldPw.data(), oldPw.size()},
                      {KRALA_NEW_START_KEY, empty.data(), 0},
                      {KRALA_USER_PIN_KEEP, &keep, 1},
                      {VXCKA_FIPS, &fips, 1}};
  Progress p;
  ASSERT_EQ(KRAL_InitToken(0, t, 10, &p, onProgress), CKR_OK);
  ASSERT_EQ(request.calls, 1);
  EXPECT_EQ(number(request.tokenObject[VXCKA_RSA_AREA_SIZE]), 2100u);
  EXPECT_EQ(number(request.tokenObject[VXCKA_FIPS]), 1u);
  EXPECT_EQ(number(request.tokenObject[VXCKA_RSA_2048]), 0u);
  EXPECT_EQ(request.userPin, user);
  EXPECT_EQ(request.soPin, so);
  EXPECT_EQ(request.userRetryMax, 7u);
  EXPECT_EQ(request.soRetryMax, 5u);
  EXPECT_NE(request.toBeChanged, 0u);
  // An empty new start-key password: both keys come from the old one.
  EXPECT_EQ(request.oldKey[CKA_VALUE], md5(oldPw));
  EXPECT_EQ(request.newKey[CKA_VALUE], md5(oldPw));
  EXPECT_EQ(number(request.pinPolicy[VXCKA_PIN_POLICY_TYPE]), 1u);
  // The full run of a successful format. A failure in the engine leaves out 12 and 13, as the next
  // test shows, but 100 is still reported.
  const std::vector<CK_ULONG> steps = {5, 8, 9, 10, 11, 12, 13, 100};
  EXPECT_EQ(p.steps, steps);
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(KralFormat, AreaZeroStaysZeroAndFailuresReport100) {
  std::string so = "Sopin123";
  CK_ULONG area = 0;
  CK_ATTRIBUTE t[] = {{KRALA_RSA_AREA, &area, sizeof area}, {KRALA_NEW_SO_PIN, so.data(), so.size()}};
  // The engine double still records the request but answers with this error, which has to come
  // back from KRAL_InitToken unchanged.
  request.result = CKR_DEVICE_ERROR;
  Progress p;
  EXPECT_EQ(KRAL_InitToken(0, t, 2, &p, onProgress), CKR_DEVICE_ERROR);
  EXPECT_EQ(number(request.tokenObject[VXCKA_RSA_AREA_SIZE]), 0u);
  // number() also gives 0 for a missing attribute, so this line proves that the zero was really
  // sent.
  EXPECT_TRUE(request.tokenObject.count(VXCKA_RSA_AREA_SIZE));
  // The template names no start key, so the request must not carry a value for the old one.
  EXPECT_TRUE(request.oldKey.empty() || !request.oldKey.count(CKA_VALUE));
  const std::vector<CK_ULONG> steps = {5, 8, 9, 10, 11, 100};
  EXPECT_EQ(p.steps, steps);
  EXPECT_EQ(sessions(), 0u);
  // Without callback the same steps run silently.
  request.result = CKR_OK;
  EXPECT_EQ(KRAL_InitToken(0, t, 2, nullptr, nullptr), CKR_OK);
  // Counts both calls of this test: the one that failed and the silent one.
  EXPECT_EQ(request.calls, 2);
}

}  // namespace
