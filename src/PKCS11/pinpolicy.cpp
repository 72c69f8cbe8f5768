// PIN policy rules (see pinpolicy.h).
#include "PKCS11/pinpolicy.h"

#include <locale.h>
#include <openssl/crypto.h>
#include <wctype.h>

#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "TOOL/conv.h"
#include "TOOL/trace.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "PKCS11.pin";

// ---- Character classes above U+00FF ------------------------------------------------
//
// The classes come from a UTF-8 locale object of our own (never the locale the
// application set), so a PIN gets the same flags in every process. Without
// such a locale on the machine, a table of the cased scripts in common use
// answers.

struct CaseRange {
  // Both ends belong to the range. EvenUpper and OddUpper describe scripts that alternate pairs:
  // under EvenUpper U+0100 is upper and U+0101 lower, under OddUpper U+0139 is upper and U+013A
  // lower.
  uint32_t first, last;
  enum : uint8_t { Upper, Lower, EvenUpper, OddUpper } rule;
};

// The ranges ascend and do not overlap, so the first hit is the only one. A new range must start
// on a point whose parity fits its rule, or upper and lower case swap throughout it. Code points
// in the gaps count as neither.
constexpr CaseRange kCaseRanges[] = {
    {0x0100, 0x0137, CaseRange::EvenUpper}, {0x0138, 0x0138, CaseRange::Lower},
    {0x0139, 0x0148, CaseRange::OddUpper},  {0x0149, 0x0149, CaseRange::Lower},
    {0x014A, 0x0177, CaseRange::EvenUpper}, {0x0178, 0x0178, CaseRange::Upper},
    {0x0179, 0x017E, CaseRange::OddUpper},  {0x017F, 0x0180, CaseRange::Lower},
    {0x0386, 0x0386, CaseRange::Upper},     {0x0388, 0x038F, CaseRange::Upper},
    {0x0390, 0x0390, CaseRange::Lower},     {0x0391, 0x03A9, CaseRange::Upper},
    {0x03AA, 0x03AB, CaseRange::Upper},     {0x03AC, 0x03CE, CaseRange::Lower},
    {0x0400, 0x042F, CaseRange::Upper},     {0x0430, 0x045F, CaseRange::Lower},
    {0x0460, 0x0481, CaseRange::EvenUpper}, {0x048A, 0x04BF, CaseRange::EvenUpper},
    {0x04C0, 0x04C0, CaseRange::Upper},     {0x04C1, 0x04CE, CaseRange::OddUpper},
    {0x04CF, 0x04CF, CaseRange::Lower},     {0x04D0, 0x052F, CaseRange::EvenUpper},
    {0x0531, 0x0556, CaseRange::Upper},     {0x0561, 0x0587, CaseRange::Lower},
    {0x10A0, 0x10C5, CaseRange::Upper},     {0x1E00, 0x1E95, CaseRange::EvenUpper},
    {0x1E96, 0x1E9D, CaseRange::Lower},     {0x1EA0, 0x1EFF, CaseRange::EvenUpper},
    {0x2C00, 0x2C2F, CaseRange::Upper},     {0x2C30, 0x2C5F, CaseRange::Lower},
    {0xFF21, 0xFF3A, CaseRange::Upper},     {0xFF41, 0xFF5A, CaseRange::Lower},
    {0x10400, 0x10427, CaseRange::Upper},   {0x10428, 0x1044F, CaseRange::Lower},
};

// 1 upper, 2 lower, 0 neither (table answer).
int tableCase(uint32_t cp) noexcept {
  for (const CaseRange& r : kCaseRanges) {
    if (cp < r.first || cp > r.last) continue;
    switch (r.rule) {
      case CaseRange::Upper: return 1;
      case CaseRange::Lower: return 2;
      case CaseRange::EvenUpper: return (cp & 1) == 0 ? 1 : 2;
      case CaseRange::OddUpper: return (cp & 1) != 0 ? 1 : 2;
    }
  }
  return 0;
}

// Tries the names once per process and keeps the result, also when none exists, so the answer
// cannot change between two PINs. The object is shared by all threads and is never freed.
locale_t unicodeLocale() noexcept {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      // Only the character type category is loaded, as nothing but iswupper_l and iswlower_l uses
      // this locale.
      locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t(0));
      if (l != locale_t(0)) return l;
    }
    return locale_t(0);
  }();
  return loc;
}

// Indexed by PinGroup, like the present and modes arrays in pinCheck. Changing the order of the
// enum means changing all three.
const char* const kGroupNames[4] = {"gUpper", "gLower", "gNumbers", "gSpecial"};

// Flags of the forbidden and enforced tests, in the order they are reported.
struct GroupFlags {
  PinGroup group;
  uint32_t forbidden;
  const char* forbiddenName;
  uint32_t enforced;
  const char* enforcedName;
};
constexpr GroupFlags kGroupFlags[] = {
    {PIN_GROUP_UPPER, VXCKF_PIN_FORBIDDEN_UPPER_CASE, "VXCKF_PIN_FORBIDDEN_UPPER_CASE", VXCKF_PIN_ENFORCE_UPPER_CASE,
     "VXCKF_PIN_ENFORCE_UPPER_CASE"},
    {PIN_GROUP_LOWER, VXCKF_PIN_FORBIDDEN_LOWER_CASE, "VXCKF_PIN_FORBIDDEN_LOWER_CASE", VXCKF_PIN_ENFORCE_LOWER_CASE,
     "VXCKF_PIN_ENFORCE_LOWER_CASE"},
    {PIN_GROUP_NUMBER, VXCKF_PIN_FORBIDDEN_NUMBERS, "VXCKF_PIN_FORBIDDEN_NUMBERS", VXCKF_PIN_ENFORCE_NUMBERS,
     "VXCKF_PIN_ENFORCE_NUMBERS"},
    {PIN_GROUP_SPECIAL, VXCKF_PIN_FORBIDDEN_SPECIAL, "VXCKF_PIN_FORBIDDEN_SPECIAL", VXCKF_PIN_ENFORCE_SPECIAL,
     "VXCKF_PIN_ENFORCE_SPECIAL"},
};

// Returns 0 on success, which is what drawByte expects of any PinRandomFn.
unsigned long systemRandom(void* out, int len) { return vxCryptoRandomGenerate(nullptr, out, len); }

// A byte in [low, high] by rejection: only draws below the largest multiple
// of the range count, so every value is equally likely.
bool drawByte(PinRandomFn random, unsigned char low, unsigned char high, unsigned char* out) noexcept {
  if (high < low) {
    unsigned char t = low;
    low = high;
    high = t;
  }
  const unsigned range = unsigned(high) - low + 1;  // 1..256
  // For '0' to '9' the range is 10 and the limit 250: a draw of 237 gives '7', while 250 to 255
  // are drawn again because they would favour '0' to '5'. A range of 256 accepts every draw.
  const unsigned limit = 256 - (256 % range);
  // The limit is always above 128, so a good source misses less than half the time; the bound only
  // stops a source that keeps returning rejected values.
  for (int tries = 0; tries < 1000; ++tries) {
    unsigned char r = 0;
    if (random(&r, 1) != 0) return false;
    if (r < limit) {
      *out = static_cast<unsigned char>(low + r % range);
      return true;
    }
  }
  return false;
}

}  // namespace

// ASCII is settled before any locale is asked. The rest up to U+00FF is special by rule, so a
// small e with acute (U+00E9) is not lower case here. Only ASCII digits count as numbers, and
// letters without case are special.
PinGroup pinGroupOf(uint32_t cp) noexcept {
  if (cp >= 'A' && cp <= 'Z') return PIN_GROUP_UPPER;
  if (cp >= 'a' && cp <= 'z') return PIN_GROUP_LOWER;
  if (cp >= '0' && cp <= '9') return PIN_GROUP_NUMBER;
  if (cp <= 0xFF || cp > 0x10FFFF) return PIN_GROUP_SPECIAL;
  if (locale_t loc = unicodeLocale(); loc != locale_t(0)) {
    if (iswupper_l(wint_t(cp), loc)) return PIN_GROUP_UPPER;
    if (iswlower_l(wint_t(cp), loc)) return PIN_GROUP_LOWER;
    return PIN_GROUP_SPECIAL;
  }
  return pinGroupFromTable(cp);
}

// Answers from the table even when a locale exists. The table starts at U+0100, so 'A' would come
// back as special; use pinGroupOf for text that may hold ASCII.
PinGroup pinGroupFromTable(uint32_t cp) noexcept {
  switch (tableCase(cp)) {
    case 1: return PIN_GROUP_UPPER;
    case 2: return PIN_GROUP_LOWER;
    default: return PIN_GROUP_SPECIAL;
  }
}

// A null, empty or oversized PIN has 0 code points. The conversion runs without an output buffer,
// so it only counts; pinCheck uses that count to size its own buffer.
long pinCodePoints(const unsigned char* pin, CK_ULONG len) noexcept {
  if (pin == nullptr || len == 0 || len > 0x7FFFFFFFUL) return 0;
  return conv_utf8_to_utf32(nullptr, 0, reinterpret_cast<const char*>(pin), long(len));
}

// A mode of 1 forbids a group, 2 requires it, and other values set no rule. Note the parameter
// order: special comes before numbers, unlike in PinGroup. A PIN with no code points breaks no ban
// but misses every required group.
uint32_t pinCheck(const unsigned char* pin, CK_ULONG len, int32_t upperMode, int32_t lowerMode, int32_t specialMode,
                  int32_t numbersMode, int32_t maxRepeated, int32_t mixChars) noexcept {
  vx::Trace t(kComponent, "pinCheck");
  t.enter();
  uint32_t flags = 0;
  const long n = pinCodePoints(pin, len);
  uint32_t* cps = nullptr;
  if (n > 0) {
    cps = static_cast<uint32_t*>(vxAllocateMemory(n * 4));
    if (cps == nullptr) {
      // Without the decoded text the checks cannot be made: the PIN fails them.
      t.out("Out of memory: the PIN does not pass the character checks");
      return t.leave(uint32_t(VXCKF_PIN_MIX_CHARS));
    }
    (void)conv_utf8_to_utf32(cps, n, reinterpret_cast<const char*>(pin), long(len));
  }
  bool present[4] = {false, false, false, false};
  uint32_t prev = 0;
  int64_t rep = 0;
  for (long i = 0; i < n; ++i) {
    const uint32_t cp = cps[i];
    // Length of the current run of equal code points. With maxRepeated 2, "aaab" counts 1, 2, 3, 1
    // and raises the flag at the third a; the same letter further on starts again at 1.
    rep = (i > 0 && cp == prev) ? rep + 1 : 1;
    prev = cp;
    if (maxRepeated != 0 && rep > maxRepeated && (flags & VXCKF_PIN_MAX_REPEATED) == 0) {
      flags |= VXCKF_PIN_MAX_REPEATED;
      t.num("maxRepeated", uint32_t(maxRepeated)).num("rep", uint64_t(rep)).out("VXCKF_PIN_MAX_REPEATED");
    }
    present[pinGroupOf(cp)] = true;
  }
  if (cps != nullptr) vxFreeMemory(cps);  // handed back wiped

  const int groups = int(present[0]) + int(present[1]) + int(present[2]) + int(present[3]);
  // Mixing asks for at least three of the four groups: "abc123" has two and fails, "Abc123" has
  // three and passes.
  if (mixChars != 0 && groups < 3) {
    flags |= VXCKF_PIN_MIX_CHARS;
    for (int g = 0; g < 4; ++g) t.flag(kGroupNames[g], present[g]);
    t.out("VXCKF_PIN_MIX_CHARS");
  }
  // Puts the modes into PinGroup order, which differs from the parameter order above.
  const int32_t modes[4] = {upperMode, lowerMode, numbersMode, specialMode};
  // Bans are reported in a pass of their own before the requirements, which gives the trace a
  // fixed order; the resulting flags do not depend on it.
  for (const GroupFlags& gf : kGroupFlags) {
    if (modes[gf.group] == 1 && present[gf.group]) {
      flags |= gf.forbidden;
      t.out(gf.forbiddenName);
    }
  }
  for (const GroupFlags& gf : kGroupFlags) {
    if (modes[gf.group] == 2 && !present[gf.group]) {
      flags |= gf.enforced;
      t.out(gf.enforcedName);
    }
  }
  return t.leave(flags);
}

// Works on values alone, with 0 switching a limit off. With maxAge 90 and warnPeriod 10, ages 80
// to 89 raise the warning and 90 raises the maximum age flag instead, so the two never appear
// together.
uint32_t pinAgeFlags(const PinPolicy& p, int32_t age, uint32_t mask, uint32_t flagsSoFar) noexcept {
  uint32_t flags = 0;
  if ((mask & PQ_CHECK_MAX_AGE) != 0 && p.maxAge != 0 && age >= p.maxAge) flags |= VXCKF_PIN_MAX_AGE;
  // A PIN that has to be changed is exempt from the minimum age, otherwise the user could be told
  // to change it and be refused for doing so.
  if ((mask & PQ_CHECK_MIN_AGE) != 0 && ((flagsSoFar | flags) & VXCKF_PIN_TO_BE_CHANGED) == 0 && p.minAge != 0 &&
      age < p.minAge)
    flags |= VXCKF_PIN_MIN_AGE;
  // The subtraction is done in 64 bits so that extreme policy values cannot overflow.
  if ((mask & PQ_CHECK_WARN) != 0 && p.warnPeriod != 0 && p.maxAge != 0 && age < p.maxAge &&
      p.warnPeriod <= p.maxAge && int64_t(age) >= int64_t(p.maxAge) - p.warnPeriod)
    flags |= VXCKF_PIN_WARN_PERIOD;
  return flags;
}

// The active rules give 5 points each and length earns the rest in proportion. With minLen 8, two
// rules and 6 characters the score is 10 + 6 * 90 / 8 = 77. The result can fall below 0, and
// evaluatePin clamps it.
int pinScore(const PinPolicy& p, long n, uint32_t flags) noexcept {
  const int64_t m = p.minLen;
  int64_t score;
  if (m == 0) {
    score = 100;
  } else {
    int64_t b = 0;
    for (int32_t v : {p.mixChars, p.maxRepeated, p.lowerCase, p.upperCase, p.special, p.numbers}) {
      if (v != 0) b += 5;
    }
    // Length beyond the minimum earns nothing more.
    const int64_t len = n < m ? n : m;
    score = b + (len * (100 - b)) / m;
  }
  // Each entry costs 5 points once, even when several of its bits are set.
  for (uint32_t group : {uint32_t(VXCKF_PIN_MAX_REPEATED), uint32_t(VXCKF_PIN_MIX_CHARS), 0x2200u, 0x11000u,
                         0x4400u, 0x8800u}) {
    if ((flags & group) != 0) score -= 5;
  }
  // Whatever is left above 95 is rounded up to full marks, while exactly 95 stays 95.
  if (score > 95) score = 100;
  return int(score);
}

// A short PIN is reported as a length error even when other rules are broken too; the full set of
// flags is found in the session's deviceError.
CK_RV pinFlagsResult(uint32_t flags) noexcept {
  if ((flags & VXCKF_PIN_MIN_LEN) != 0) return CKR_PIN_LEN_RANGE;
  if (flags != 0) return CKR_PIN_INVALID;
  return CKR_OK;
}

unsigned char randomByte(unsigned char low, unsigned char high) noexcept {
  unsigned char r = low;
  (void)drawByte(systemRandom, low, high, &r);
  return r;
}

// Follows the usual two-call pattern: a null buffer asks for the length. The text gets one
// character from each allowed group first, then random ones, and is shuffled at the end.
CK_RV generatePinText(const PinPolicy& p, unsigned char* buffer, CK_ULONG* pulLen, PinRandomFn random) noexcept {
  vx::Trace t(kComponent, "generatePin");
  t.enter();
  if (pulLen == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  if (random == nullptr) random = systemRandom;
  // Groups in generation order: 0 digits, 1 lower case, 2 upper case, 3 special.
  const bool forbidden[4] = {p.numbers == 1, p.lowerCase == 1, p.upperCase == 1, p.special == 1};
  // Must come before the generation loop, where a group is redrawn until an allowed one turns up;
  // with all four forbidden that would never end.
  if (forbidden[0] && forbidden[1] && forbidden[2] && forbidden[3]) {
    t.out("None of groups is allowed");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  // At least 4, so that each group can have a place: a minLen of 0 or 3 gives 4, and 8 gives 8.
  // The length is stored before the capacity test, so a caller with too small a buffer learns what
  // it needs.
  const CK_ULONG L = p.minLen > 3 ? CK_ULONG(p.minLen) : 4;
  const CK_ULONG capacity = *pulLen;
  *pulLen = L;
  if (buffer == nullptr) return t.leave(CK_RV(CKR_OK));
  if (capacity < L) return t.leave(CK_RV(CKR_BUFFER_TOO_SMALL));

  bool ok = true;
  for (CK_ULONG i = 0; i < L && ok; ++i) {
    // Positions 0 to 3 take groups 0 to 3, which puts every allowed group in the PIN at least
    // once. A forbidden group's place goes to a randomly drawn allowed one.
    unsigned char g = static_cast<unsigned char>(i);
    if (i >= 4) ok = drawByte(random, 0, 3, &g);
    while (ok && forbidden[g]) ok = drawByte(random, 0, 3, &g);
    if (!ok) break;
    unsigned char c = 0;
    switch (g) {
      case 0: ok = drawByte(random, '0', '9', &c); break;
      case 1: ok = drawByte(random, 'a', 'z', &c); break;
      case 2: ok = drawByte(random, 'A', 'Z', &c); break;
      default:
        // Draws printable ASCII without the space and repeats until it is no letter or digit,
        // which leaves 32 of the 94 characters.
        do {
          ok = drawByte(random, 33, 126, &c);
        } while (ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')));
        break;
    }
    buffer[i] = c;
  }
  // Without these swaps the first four characters would show their groups by position, for example
  // a digit always in front.
  for (int k = 0; k < 100 && ok && L > 1; ++k) {
    unsigned char a = 0, b = 0;
    ok = drawByte(random, 0, static_cast<unsigned char>(L - 1 > 255 ? 255 : L - 1), &a) &&
         drawByte(random, 0, static_cast<unsigned char>(L - 1 > 255 ? 255 : L - 1), &b);
    if (ok) {
      unsigned char c = buffer[a];
      buffer[a] = buffer[b];
      buffer[b] = c;
    }
  }
  if (!ok) {
    // A failed draw may leave part of a PIN in the caller's buffer, so the whole length is wiped
    // before the error is returned.
    OPENSSL_cleanse(buffer, L);
    t.out("No random bytes");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  return t.leave(CK_RV(CKR_OK));
}

// ---- Token side ------------------------------------------------------------------

namespace {

// The policy values read in the open PinPolicyScope of this thread (see
// pinpolicy.h).
struct PolicyMemo {
  // Number of scopes open on this thread. At 0 the memo is not used, and each read goes to the
  // token.
  int depth;
  const PkcsToken* token;  // the token whose values are known
  // Tells a value that was read as 0 from one that was not read yet.
  uint32_t known;          // PP_* values read
  PinPolicy policy;
};
// One memo per thread, so it needs no lock and one thread's scope never affects reads on another.
thread_local PolicyMemo tPolicyMemo{};

struct PolicyValue {
  uint32_t bit;
  CK_ATTRIBUTE_TYPE type;
  // The member pointer lets one loop fill all fields; a new policy value needs a row in the table
  // and its bit in PP_ALL.
  int32_t PinPolicy::*field;
};
constexpr PolicyValue kPolicyValues[] = {
    {PP_MIN_LEN, VXCKA_PIN_MIN_LEN, &PinPolicy::minLen},
    {PP_MIX_CHARS, VXCKA_PIN_MIX_CHARS, &PinPolicy::mixChars},
    {PP_MAX_AGE, VXCKA_PIN_MAX_AGE, &PinPolicy::maxAge},
    {PP_MIN_AGE, VXCKA_PIN_MIN_AGE, &PinPolicy::minAge},
    {PP_WARN_PERIOD, VXCKA_PIN_WARN_PERIOD, &PinPolicy::warnPeriod},
    {PP_HISTORY_SIZE, VXCKA_PIN_HISTORY_SIZE, &PinPolicy::historySize},
    {PP_MAX_REPEATED, VXCKA_PIN_MAX_REPEATED, &PinPolicy::maxRepeated},
    {PP_NUMBERS, VXCKA_PIN_NUMBERS, &PinPolicy::numbers},
    {PP_UPPER_CASE, VXCKA_PIN_UPPER_CASE, &PinPolicy::upperCase},
    {PP_LOWER_CASE, VXCKA_PIN_LOWER_CASE, &PinPolicy::lowerCase},
    {PP_SPECIAL, VXCKA_PIN_SPECIAL, &PinPolicy::special},
};

// Reads the asked values into p (a token without a policy object: all 0).
void readPolicyNow(PkcsToken* token, uint32_t values, PinPolicy& p) noexcept {
  if (values == 0) return;
  PkcsObject* o = pq_Object(token);
  // The values behind the proxy object are property lookups: one look at
  // each configuration file serves them all.
  PropFileBatch files;
  for (const PolicyValue& v : kPolicyValues) {
    if ((values & v.bit) == 0) continue;
    // Only the low 32 bits are kept, so an attribute holding 0xFFFFFFFF becomes -1.
    p.*v.field = o == nullptr ? 0 : int32_t(uint32_t(obRead(o, v.type)));
  }
}

}  // namespace

PinPolicyScope::PinPolicyScope() noexcept { ++tPolicyMemo.depth; }

PinPolicyScope::~PinPolicyScope() {
  // Only the outermost scope clears the memo, so nested ones share its values and nothing read
  // here outlives the operation.
  if (--tPolicyMemo.depth == 0) tPolicyMemo = PolicyMemo{};
}

// Fields that were not asked for must not be relied on. Inside a scope the result may also hold
// values from earlier reads.
PinPolicy readPinPolicy(PkcsToken* token, uint32_t values) noexcept {
  values &= PP_ALL;
  PolicyMemo& m = tPolicyMemo;
  if (m.depth == 0) {
    PinPolicy p;
    readPolicyNow(token, values, p);
    return p;
  }
  // The memo holds one token at a time; asking for another drops what was known, so values of two
  // tokens are never mixed.
  if (m.token != token) {
    m.token = token;
    m.known = 0;
    m.policy = PinPolicy{};
  }
  // Reads only what is missing. In evaluatePin the flags fetch their values first, and the score
  // then adds just the rest.
  if ((values & ~m.known) != 0) {
    readPolicyNow(token, values & ~m.known, m.policy);
    m.known |= values;
  }
  return m.policy;
}

// Must name every field that getPqFlags and pinAgeFlags use for a check, as one left out would be
// compared without having been read.
uint32_t pinPolicyValuesOf(uint32_t mask) noexcept {
  uint32_t v = 0;
  if ((mask & PQ_CHECK_LENGTH) != 0) v |= PP_MIN_LEN;
  if ((mask & PQ_CHECK_CHARS) != 0)
    v |= PP_UPPER_CASE | PP_LOWER_CASE | PP_SPECIAL | PP_NUMBERS | PP_MAX_REPEATED | PP_MIX_CHARS;
  if ((mask & PQ_CHECK_MAX_AGE) != 0) v |= PP_MAX_AGE;
  if ((mask & PQ_CHECK_MIN_AGE) != 0) v |= PP_MIN_AGE;
  // The warning counts back from the maximum age, so it needs both values.
  if ((mask & PQ_CHECK_WARN) != 0) v |= PP_WARN_PERIOD | PP_MAX_AGE;
  if ((mask & PQ_CHECK_HISTORY) != 0) v |= PP_HISTORY_SIZE;
  return v;
}

// Runs the checks named in mask and returns all their flags together instead of stopping at the
// first. The must-change and history checks need a real token with an engine; the policy checks
// also work for virtual tokens.
uint32_t getPqFlags(PkcsToken* token, const unsigned char* pin, CK_ULONG len, uint32_t mask) noexcept {
  vx::Trace t(kComponent, "getPqFlags");
  t.hex("mask", mask).enter();
  uint32_t flags = 0;
  const TokenEngine* e = token->tokenEngine;
  const bool engine = !isVirtualToken(token) && e != nullptr;
  if ((mask & PQ_CHECK_MUST_CHANGE) != 0 && engine && e->GetTokenFlag != nullptr) {
    CK_ULONG v = 0;
    // A token that cannot say whether its PIN must be changed is taken to say
    // it must: the answer gates access to private objects.
    if (e->GetTokenFlag(&token->context, CKF_USER_PIN_TO_BE_CHANGED, &v) != CKR_OK || v != 0)
      flags |= VXCKF_PIN_TO_BE_CHANGED;
  }
  const PinPolicy p = readPinPolicy(token, pinPolicyValuesOf(mask));
  if ((mask & PQ_CHECK_LENGTH) != 0 && p.minLen > int32_t(pinCodePoints(pin, len))) flags |= VXCKF_PIN_MIN_LEN;
  if ((mask & PQ_CHECK_CHARS) != 0)
    flags |= pinCheck(pin, len, p.upperCase, p.lowerCase, p.special, p.numbers, p.maxRepeated, p.mixChars);
  // The age is read only when an age check has a limit to compare it with;
  // without one the checks raise nothing whatever the age.
  const bool ageMatters = ((mask & PQ_CHECK_MAX_AGE) != 0 && p.maxAge != 0) ||
                          ((mask & PQ_CHECK_MIN_AGE) != 0 && p.minAge != 0) ||
                          ((mask & PQ_CHECK_WARN) != 0 && p.warnPeriod != 0 && p.maxAge != 0);
  if (ageMatters) {
    // Without a token object the age stays 0 and counts as known, as for a PIN that has just been
    // set.
    int32_t age = 0;
    bool ageKnown = true;
    if (PkcsObject* to = to_Object(token); to != nullptr) {
      CK_ULONG v = 0;
      if (obReadRaw(to, VXCKA_USER_PIN_AGE, &v) == CKR_OK) age = int32_t(uint32_t(v));
      else ageKnown = false;
    }
    // Only the maximum age check treats an unreadable age as a finding; the minimum age and the
    // warning then raise nothing.
    if (!ageKnown && (mask & PQ_CHECK_MAX_AGE) != 0 && p.maxAge != 0) {
      // The age cannot be read: the PIN counts as expired.
      flags |= VXCKF_PIN_MAX_AGE;
      t.out("PIN age unreadable");
    } else if (ageKnown) {
      // The flags so far are passed in because a must-change finding switches the minimum age
      // check off.
      flags |= pinAgeFlags(p, age, mask, flags);
    }
  }
  // Only a PIN found in the history raises the flag: a history the card
  // cannot be read from is no finding about the PIN. The check that guards
  // the change itself (after the login) fails on such an error.
  if ((mask & PQ_CHECK_HISTORY) != 0 && engine && e->CheckPinHistory != nullptr &&
      e->CheckPinHistory(&token->context, pin, len, CK_ULONG(uint32_t(p.historySize))) == CKR_PIN_INVALID)
    flags |= VXCKF_PIN_HISTORY;
  setPqExtInfo(flags);
  t.leaving().hex("flags", flags);
  return t.leave(flags);
}

// With a length of 1 or more it judges a proposed PIN; otherwise it judges the state of the
// current one by must-change and age. The flags stay in deviceError, where setPinEntered picks
// them up.
CK_RV evaluatePin(PkcsSession* session, const unsigned char* pin, CK_LONG len, CK_ULONG* pScore) noexcept {
  vx::Trace t(kComponent, "evaluatePin");
  t.enter();
  PkcsToken* token = session->token;
  if (isVirtualToken(token) && findPkcsFeatureObject(token, vxckh_PinPolicy) == nullptr) {
    // Clears flags of an earlier evaluation, which would otherwise look like findings of this
    // failed call.
    session->deviceError = 0;
    t.out("PIN policy object didn't created yet");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  PinPolicyScope scope;  // the flags and the score read the policy once
  uint32_t mask;
  if (len >= 1) {
    mask = PQ_CHECK_LENGTH | PQ_CHECK_CHARS | PQ_CHECK_MIN_AGE | PQ_CHECK_WARN;
    // The history is consulted only with the user logged in; setPinEntered makes its own history
    // check after its login.
    if (token->login == 1) mask |= PQ_CHECK_HISTORY;
  } else {
    mask = PQ_CHECK_MUST_CHANGE | PQ_CHECK_MAX_AGE | PQ_CHECK_MIN_AGE | PQ_CHECK_WARN;
  }
  const CK_ULONG n = len >= 1 ? CK_ULONG(len) : 0;
  const uint32_t flags = getPqFlags(token, len >= 1 ? pin : nullptr, n, mask);
  session->deviceError = flags;
  // Without a proposed PIN there is nothing to score, and the caller's value is left as it was.
  if (pScore != nullptr && len >= 1) {
    const int score = pinScore(readPinPolicy(token), pinCodePoints(pin, n), flags);
    *pScore = CK_ULONG(score < 0 ? 0 : score);
  }
  return t.leave(pinFlagsResult(flags));
}

CK_RV generatePin(PkcsSession* session, unsigned char* buffer, CK_ULONG* pulLen) noexcept {
  PkcsToken* token = session->token;
  if (isVirtualToken(token) && findPkcsFeatureObject(token, vxckh_PinPolicy) == nullptr) {
    vx::Trace t(kComponent, "generatePin");
    session->deviceError = 0;
    t.out("PIN policy object didn't created yet");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  // Passes no random source, so the signature in the header decides which one is used;
  // generatePinText turns a null one into the system generator.
  return generatePinText(readPinPolicy(token), buffer, pulLen);
}
