// PIN-quality rules as pure functions: character groups, pinCheck, age
// checks, scores, result mapping, unbiased random bytes and generated PINs.
#include <gtest/gtest.h>

#include <clocale>
#include <locale.h>
#include <wctype.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "PKCS11/pinpolicy.h"
#include "TOOL/memory.h"

namespace {

// The returned pointer borrows the string's own buffer, so it is valid only while that string
// lives and is not modified. The length has to be passed separately.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The modes go in as upper, lower, special, numbers. Some tables below list them in another order,
// and since all are int32_t the compiler won't notice a swap.
uint32_t check(const std::string& pin, int32_t upper, int32_t lower, int32_t special, int32_t numbers, int32_t maxRep,
               int32_t mix) {
  return pinCheck(U(pin), pin.size(), upper, lower, special, numbers, maxRep, mix);
}

TEST(PinGroups, AsciiLatin1AndCasedScriptsAboveLatin1) {
  // The answer must not depend on the application's locale.
  std::setlocale(LC_ALL, "C");
  struct Row {
    uint32_t cp;
    PinGroup g;
  } rows[] = {
      {'A', PIN_GROUP_UPPER},      {'Z', PIN_GROUP_UPPER},       {'a', PIN_GROUP_LOWER},
      {'z', PIN_GROUP_LOWER},      {'0', PIN_GROUP_NUMBER},      {'9', PIN_GROUP_NUMBER},
      {'!', PIN_GROUP_SPECIAL},    {' ', PIN_GROUP_SPECIAL},     {0xC9, PIN_GROUP_SPECIAL},  // É
      {0xE9, PIN_GROUP_SPECIAL},   {0xFF, PIN_GROUP_SPECIAL},    {0x0416, PIN_GROUP_UPPER},  // Ж
      {0x0436, PIN_GROUP_LOWER},   {0x03A9, PIN_GROUP_UPPER},    {0x03C9, PIN_GROUP_LOWER},  // Ω ω
      {0x0100, PIN_GROUP_UPPER},   {0x0101, PIN_GROUP_LOWER},    {0x4E2D, PIN_GROUP_SPECIAL},  // CJK
      {0x0661, PIN_GROUP_SPECIAL},  // Arabic-Indic digit one: not a PIN digit
  };
  for (const Row& r : rows) EXPECT_EQ(pinGroupOf(r.cp), r.g) << std::hex << r.cp;
}

TEST(PinGroups, BuiltInTableAgreesWithTheUnicodeLocale) {
  // A separate locale object feeds the _l functions, so the process-wide locale stays as it is. It
  // has to be released with freelocale, which the skip below avoids because nothing was created.
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (loc == locale_t(0)) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
  int cased = 0;
  // The scan starts just above Latin-1 and ends at 0x104FF, far enough to take in the cased pair
  // 0x10400/0x10428 sampled below.
  for (uint32_t cp = 0x100; cp < 0x10500; ++cp) {
    const PinGroup g = pinGroupFromTable(cp);
    // The comparison runs one way only: a cased letter that the table leaves as special is passed
    // over here and does not fail the test.
    if (g == PIN_GROUP_SPECIAL) continue;
    ++cased;
    const bool up = iswupper_l(wint_t(cp), loc) != 0, low = iswlower_l(wint_t(cp), loc) != 0;
    // Where the table names a case, Unicode agrees or has no case for it
    // (unassigned points inside a block).
    if (up || low) {
      EXPECT_EQ(g, up ? PIN_GROUP_UPPER : PIN_GROUP_LOWER) << std::hex << cp;
    }
  }
  // Without this floor, a table that answered special for everything would skip every iteration
  // and pass the loop unchecked.
  EXPECT_GT(cased, 500);
  for (uint32_t cp : {0x0416u, 0x0394u, 0x0531u, 0xFF21u, 0x10400u}) EXPECT_EQ(pinGroupFromTable(cp), PIN_GROUP_UPPER);
  for (uint32_t cp : {0x0436u, 0x03B4u, 0x0561u, 0xFF41u, 0x10428u}) EXPECT_EQ(pinGroupFromTable(cp), PIN_GROUP_LOWER);
  for (uint32_t cp : {0x4E2Du, 0x0661u, 0x20ACu}) EXPECT_EQ(pinGroupFromTable(cp), PIN_GROUP_SPECIAL);
  freelocale(loc);
}

TEST(PinCheck, FlagTable) {
  // Modes read 0 = no constraint, 1 = forbidden, 2 = enforced, 3 = allowed again. A maxRep of 0
  // switches the run check off; a limit of 3 accepts "aaa" and flags "aaaa". With mix on, two
  // groups ("abc123") are too few and three ("abc123X") are enough. The Latin-1 row splits its
  // literal because "\xA9" directly followed by 1 would be read as one longer hex escape.
  struct Row {
    const char* name;
    std::string pin;
    int32_t upper, lower, special, numbers, maxRep, mix;
    uint32_t flags;
  } rows[] = {
      {"four equal over limit 3", "aaaa", 0, 0, 0, 0, 3, 0, VXCKF_PIN_MAX_REPEATED},
      {"four equal without limit", "aaaa", 0, 0, 0, 0, 0, 0, 0},
      {"three equal then other", "aaab", 0, 0, 0, 0, 3, 0, 0},
      {"run in the middle", "ab1111c", 0, 0, 0, 0, 3, 0, VXCKF_PIN_MAX_REPEATED},
      {"two runs flag once", "aaaabbbb", 0, 0, 0, 0, 3, 0, VXCKF_PIN_MAX_REPEATED},
      {"lower and digits, mix on", "abc123", 0, 0, 0, 0, 0, 1, VXCKF_PIN_MIX_CHARS},
      {"plus one capital", "abc123X", 0, 0, 0, 0, 0, 1, 0},
      {"mix off", "abc123", 0, 0, 0, 0, 0, 0, 0},
      {"Latin-1 letter is special", "abc\xC3\xA9" "1", 0, 0, 0, 0, 0, 1, 0},
      {"Cyrillic capital counts as upper", "ab1\xD0\x96", 0, 0, 0, 0, 0, 1, 0},
      {"upper forbidden", "abcD12", 1, 0, 0, 0, 0, 0, VXCKF_PIN_FORBIDDEN_UPPER_CASE},
      {"upper enforced", "abcd12", 2, 0, 0, 0, 0, 0, VXCKF_PIN_ENFORCE_UPPER_CASE},
      {"lower forbidden", "ABCd12", 0, 1, 0, 0, 0, 0, VXCKF_PIN_FORBIDDEN_LOWER_CASE},
      {"lower enforced", "ABCD12", 0, 2, 0, 0, 0, 0, VXCKF_PIN_ENFORCE_LOWER_CASE},
      {"digits forbidden", "abcd1", 0, 0, 0, 1, 0, 0, VXCKF_PIN_FORBIDDEN_NUMBERS},
      {"digits enforced", "abcdE", 0, 0, 0, 2, 0, 0, VXCKF_PIN_ENFORCE_NUMBERS},
      {"special forbidden", "abc!", 0, 0, 1, 0, 0, 0, VXCKF_PIN_FORBIDDEN_SPECIAL},
      {"special enforced", "abcd", 0, 0, 2, 0, 0, 0, VXCKF_PIN_ENFORCE_SPECIAL},
      {"mode 3 means allowed", "abcd", 3, 3, 3, 3, 0, 0, 0},
      {"all enforced, none present except lower", "abcd", 2, 2, 2, 2, 0, 0,
       VXCKF_PIN_ENFORCE_UPPER_CASE | VXCKF_PIN_ENFORCE_NUMBERS | VXCKF_PIN_ENFORCE_SPECIAL},
      {"not UTF-8: no code points", "\xFF\xFE", 0, 0, 0, 2, 0, 1, VXCKF_PIN_MIX_CHARS | VXCKF_PIN_ENFORCE_NUMBERS},
  };
  for (const Row& r : rows) {
    // The whole flag word is compared, so a surplus flag fails a row just as a missing one does.
    EXPECT_EQ(check(r.pin, r.upper, r.lower, r.special, r.numbers, r.maxRep, r.mix), r.flags) << r.name;
  }
}

TEST(PinCheck, OutOfMemoryFailsTheCharacterChecks) {
  // Static storage lets the lambda use the counter without capturing it; a lambda with captures
  // would not convert to a plain function pointer.
  static int failNext = 0;
  vx::setSystemHeap(
      [](size_t n) -> void* {
        if (failNext > 0) {
          --failNext;
          return nullptr;
        }
        return std::malloc(n);
      },
      nullptr);
  // Refuses exactly one allocation, the next one made through the hook; later ones go to malloc
  // again.
  failNext = 1;
  // No mode, run limit or mix rule is set, so a nonzero result can only come from the refused
  // allocation.
  const uint32_t flags = check("Abc123!", 0, 0, 0, 0, 0, 0);
  // Cleared in case the refusal was not used up, so that it cannot hit an unrelated allocation.
  failNext = 0;
  vx::setSystemHeap(nullptr, nullptr);
  EXPECT_NE(flags, 0u);
  EXPECT_EQ(pinFlagsResult(flags), CKR_PIN_INVALID);
}

TEST(PinCheck, LengthCountsCodePointsNotBytes) {
  const std::string pin = "\xD0\x96\xD0\x96\xD0\x96";  // 3 characters in 6 bytes
  EXPECT_EQ(pinCodePoints(U(pin), pin.size()), 3);
  EXPECT_EQ(pinCodePoints(nullptr, 0), 0);
}

TEST(PinAge, MaxAgeWarningAndMinimum) {
  PinPolicy p;
  p.maxAge = 90;
  p.warnPeriod = 10;
  p.minAge = 5;
  const uint32_t ageMask = PQ_CHECK_MAX_AGE | PQ_CHECK_WARN;
  struct Row {
    // With maxAge 90 and warnPeriod 10, warnings begin at 90 - 10 = 80 and stop at 90, where the
    // expiry flag replaces the warning instead of joining it. An age of -1 must count as below the
    // minimum of 5; compared as unsigned it would look huge and pass.
    int32_t age;
    uint32_t mask, soFar, flags;
  } rows[] = {
      {79, ageMask, 0, 0},
      {80, ageMask, 0, VXCKF_PIN_WARN_PERIOD},
      {89, ageMask, 0, VXCKF_PIN_WARN_PERIOD},
      {90, ageMask, 0, VXCKF_PIN_MAX_AGE},
      {400, ageMask, 0, VXCKF_PIN_MAX_AGE},
      {80, PQ_CHECK_MAX_AGE, 0, 0},  // only the checks asked for
      {4, PQ_CHECK_MIN_AGE, 0, VXCKF_PIN_MIN_AGE},
      {5, PQ_CHECK_MIN_AGE, 0, 0},
      {4, PQ_CHECK_MIN_AGE, VXCKF_PIN_TO_BE_CHANGED, 0},  // must change: not also too young
      {-1, PQ_CHECK_MIN_AGE, 0, VXCKF_PIN_MIN_AGE},      // signed comparison
  };
  for (const Row& r : rows) EXPECT_EQ(pinAgeFlags(p, r.age, r.mask, r.soFar), r.flags) << r.age << " " << r.mask;

  PinPolicy warnAboveMax;
  warnAboveMax.maxAge = 10;
  warnAboveMax.warnPeriod = 20;
  // Here the warning would start at 10 - 20 = -10, so a plain subtraction would warn at every age.
  // The expected result is no warning at all.
  EXPECT_EQ(pinAgeFlags(warnAboveMax, 5, PQ_CHECK_WARN, 0), 0u);
  PinPolicy none;
  EXPECT_EQ(pinAgeFlags(none, 100000, 0x7F, 0), 0u);
}

TEST(PinScore, Table) {
  PinPolicy p;
  p.minLen = 6;
  p.mixChars = 1;
  p.maxRepeated = 3;  // b = 10
  struct Row {
    // The base b is 5 points for each rule in force, here mixChars and maxRepeated. Length adds
    // min(n, 6) * (100 - b) / 6, and each flagged group then takes off 5, however many of its
    // flags are set.
    long n;
    uint32_t flags;
    int score;
  } rows[] = {
      {3, 0, 55},                                                 // 10 + 3 * 90 / 6
      {3, VXCKF_PIN_MIN_LEN, 55},                                 // length is not a deducted group
      {6, 0, 100},                                                // 100 stays
      {12, 0, 100},                                               // min(n, m)
      {5, 0, 85},                                                 // 10 + 5 * 90 / 6
      {6, VXCKF_PIN_MIX_CHARS, 95},                               // 100 - 5, not raised to 100
      {6, VXCKF_PIN_MIX_CHARS | VXCKF_PIN_MAX_REPEATED, 90},      // two groups
      {6, VXCKF_PIN_FORBIDDEN_NUMBERS | VXCKF_PIN_ENFORCE_NUMBERS, 95},  // one group, one deduction
      {6, 0x1FF00 | VXCKF_PIN_MIX_CHARS, 70},                     // all six groups
  };
  for (const Row& r : rows) EXPECT_EQ(pinScore(p, r.n, r.flags), r.score) << r.n << " " << std::hex << r.flags;

  PinPolicy noMin;
  EXPECT_EQ(pinScore(noMin, 1, 0), 100);
  PinPolicy allSix = p;
  // Mode 3 permits a group in pinCheck, yet it still adds to the base here: 10 + 4 * 5 = 30. Three
  // of six characters then score 30 + 210 / 6 = 65.
  allSix.lowerCase = allSix.upperCase = allSix.special = allSix.numbers = 3;  // b = 30
  EXPECT_EQ(pinScore(allSix, 3, 0), 30 + (3 * 70) / 6);
}

TEST(PinResult, LengthOutranksInvalid) {
  EXPECT_EQ(pinFlagsResult(0), CKR_OK);
  EXPECT_EQ(pinFlagsResult(VXCKF_PIN_MIN_LEN | VXCKF_PIN_MIX_CHARS), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(pinFlagsResult(VXCKF_PIN_HISTORY), CKR_PIN_INVALID);
  // A warning on its own also maps to an invalid PIN, so a caller that wants to let warnings
  // through has to mask the flag out first.
  EXPECT_EQ(pinFlagsResult(VXCKF_PIN_WARN_PERIOD), CKR_PIN_INVALID);
}

// ---- Random bytes and generated PINs --------------------------------------------

// A scripted source: returns the bytes of `script` in turn, then 0s.
std::vector<unsigned char> script;
// Shared by every use of scripted, so a test must reset it whenever it installs a new script.
size_t scriptPos = 0;
unsigned long scripted(void* out, int len) {
  auto* p = static_cast<unsigned char*>(out);
  // Running out yields 0, a value that is never refused as out of range, so a generator that
  // redraws still comes to an end.
  for (int i = 0; i < len; ++i) p[i] = scriptPos < script.size() ? script[scriptPos++] : 0;
  return 0;
}
unsigned long failing(void*, int) { return 1; }

TEST(RandomByte, StaysInRangeAndIsUnbiased) {
  // Ten values drawn 100000 times: modulo folding of 256 values would give
  // 0..5 a 26/256 share against 25/256 for 6..9 (about 4% more).
  std::map<int, int> counts;
  for (int i = 0; i < 100000; ++i) {
    const unsigned char r = randomByte('0', '9');
    ASSERT_GE(r, '0');
    ASSERT_LE(r, '9');
    counts[r - '0']++;
  }
  int low = 0, high = 0;
  for (int d = 0; d < 6; ++d) low += counts[d];
  for (int d = 6; d < 10; ++d) high += counts[d];
  const double ratio = (double(low) / 6) / (double(high) / 4);
  // Folding would put the ratio near 26/25 = 1.04, outside this tolerance, while random noise over
  // 100000 draws is well under 0.01 in a typical run.
  EXPECT_NEAR(ratio, 1.0, 0.025);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(randomByte(7, 7), 7);
  // The full range has 256 values, a count that does not fit in a byte. Any result is valid, so
  // the loop only shows that the call returns.
  for (int i = 0; i < 1000; ++i) {
    const unsigned char r = randomByte(0, 255);
    (void)r;
  }
}

TEST(GeneratePin, RejectsDrawsAboveTheLastWholeRange) {
  // Range 10: 250..255 are refused, so the first digit comes from 3 (=> '3').
  PinPolicy p;
  p.lowerCase = p.upperCase = p.special = 1;  // digits only
  script = {250, 251, 252, 253, 254, 255, 3};
  scriptPos = 0;
  unsigned char buf[4];
  // Holds the buffer's capacity going in and the PIN's length coming out.
  CK_ULONG len = sizeof buf;
  ASSERT_EQ(generatePinText(p, buf, &len, scripted), CKR_OK);
  // The remaining draws are 0: digit '0' and swaps of position 0 with itself.
  EXPECT_EQ(buf[0], '3');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), 3), "000");
}

bool passesGroups(const PinPolicy& p, const std::string& pin) {
  // Run limit and mix rule are passed as 0, leaving only the four group modes to decide.
  return check(pin, p.upperCase, p.lowerCase, p.special, p.numbers, 0, 0) == 0;
}

TEST(GeneratePin, OutputObeysItsPolicy) {
  struct Row {
    const char* name;
    int32_t minLen, numbers, lower, upper, special;
    CK_ULONG expectLen;
  } rows[] = {
      {"defaults", 6, 0, 0, 0, 0, 6},
      {"short minimum gives 4", 2, 0, 0, 0, 0, 4},
      {"minimum 0 gives 4", 0, 0, 0, 0, 0, 4},
      {"digits only", 8, 0, 1, 1, 1, 8},
      {"all enforced", 4, 2, 2, 2, 2, 4},
      {"no digits, no special", 10, 1, 2, 2, 1, 10},
      {"long", 64, 2, 0, 0, 2, 64},
  };
  for (const Row& r : rows) {
    PinPolicy p;
    p.minLen = r.minLen;
    p.numbers = r.numbers;
    p.lowerCase = r.lower;
    p.upperCase = r.upper;
    p.special = r.special;
    p.mixChars = 0;
    // The output is random, so one run could satisfy the policy by luck; repetition makes a
    // missing group likely to show up.
    for (int run = 0; run < 200; ++run) {
      unsigned char buf[80];
      // Set again on each run because the previous call replaced the capacity with the PIN's
      // length.
      CK_ULONG len = sizeof buf;
      ASSERT_EQ(generatePinText(p, buf, &len), CKR_OK) << r.name;
      ASSERT_EQ(len, r.expectLen) << r.name;
      const std::string pin(reinterpret_cast<char*>(buf), len);
      // Printable ASCII without the space, which is 32.
      for (unsigned char c : pin) ASSERT_TRUE(c >= 33 && c <= 126) << r.name;
      ASSERT_TRUE(passesGroups(p, pin)) << r.name << ": " << pin;
      // Every allowed group occurs (enforce every allowed group and check).
      PinPolicy enforceAllowed = p;
      for (int32_t* m : {&enforceAllowed.numbers, &enforceAllowed.lowerCase, &enforceAllowed.upperCase,
                         &enforceAllowed.special}) {
        // Forbidden groups keep mode 1 and are still checked as absent. For the "defaults" row all
        // four modes turn from 0 to 2, so each six-character PIN must contain all four groups.
        if (*m != 1) *m = 2;
      }
      ASSERT_TRUE(passesGroups(enforceAllowed, pin)) << r.name << ": " << pin;
    }
  }
}

TEST(GeneratePin, LengthQueriesAndErrors) {
  PinPolicy p;
  p.minLen = 7;
  CK_ULONG len = 0;
  // A null buffer asks for the length only, so a capacity of 0 is no error.
  EXPECT_EQ(generatePinText(p, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 7u);
  unsigned char buf[16];
  // One byte short of the 7 needed: the call fails but still reports the required length, so the
  // caller can retry.
  len = 6;
  EXPECT_EQ(generatePinText(p, buf, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 7u);
  PinPolicy none = p;
  // With every group forbidden there is no character left to draw from, so the call must fail and
  // not return an empty PIN.
  none.numbers = none.lowerCase = none.upperCase = none.special = 1;
  len = sizeof buf;
  EXPECT_EQ(generatePinText(none, buf, &len), CKR_FUNCTION_FAILED);
  len = sizeof buf;
  // The error from the random source has to reach the caller, or a PIN could be built from bytes
  // that were never filled in.
  EXPECT_EQ(generatePinText(p, buf, &len, failing), CKR_FUNCTION_FAILED);
  EXPECT_EQ(generatePinText(p, buf, nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
