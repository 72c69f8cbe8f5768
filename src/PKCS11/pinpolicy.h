// PIN policy rules: the PIN-quality checks that every PIN path applies, the
// quality score of a proposed PIN and the generation of a PIN that obeys the
// policy.
//
// The first half is pure (a policy record and a PIN text in, flags or a score
// out) so it can be checked from tables; the second half reads the policy of
// a token (its PIN-policy feature object and the token object's PIN age) and
// runs inside an exported call that owns the token.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"
#include "PROPERTY/property.h"
#include "varnex/vxck.h"

// The PIN-policy values of a token, as signed 32-bit numbers (0 each when the
// token has no PIN-policy object).
struct PinPolicy {
  int32_t minLen = 0;
  int32_t mixChars = 0;
  int32_t maxAge = 0;
  int32_t minAge = 0;
  int32_t warnPeriod = 0;
  int32_t historySize = 0;
  int32_t maxRepeated = 0;
  int32_t numbers = 0;    // group modes: 1 forbidden, 2 enforced, other allowed
  int32_t upperCase = 0;
  int32_t lowerCase = 0;
  int32_t special = 0;
};

// The checks of a PIN-quality check mask.
enum : uint32_t {
  PQ_CHECK_LENGTH = 0x01,
  PQ_CHECK_CHARS = 0x02,
  PQ_CHECK_MAX_AGE = 0x04,
  PQ_CHECK_MIN_AGE = 0x08,
  PQ_CHECK_WARN = 0x10,
  PQ_CHECK_HISTORY = 0x20,
  PQ_CHECK_MUST_CHANGE = 0x40,
};

// Character groups of a PIN's code points.
enum PinGroup : int { PIN_GROUP_UPPER = 0, PIN_GROUP_LOWER = 1, PIN_GROUP_NUMBER = 2, PIN_GROUP_SPECIAL = 3 };

// The group of one code point: 'A'-'Z', 'a'-'z', '0'-'9'; above U+00FF the
// Unicode upper- and lower-case letters (the same answer in every process,
// whatever locale the application set); everything else is special.
PinGroup pinGroupOf(uint32_t codePoint) noexcept;

// The built-in answer for code points above U+00FF, used when the machine
// has no UTF-8 locale: upper or lower case for the cased scripts in common
// use, special otherwise.
PinGroup pinGroupFromTable(uint32_t codePoint) noexcept;

// Number of code points of a UTF-8 PIN of len bytes (0 for text that is not
// UTF-8).
long pinCodePoints(const unsigned char* pin, CK_ULONG len) noexcept;

// The character checks (flags 0x2 and 0x100 to 0x10000) of a UTF-8 PIN. When
// the PIN cannot be decoded for lack of memory it fails: VXCKF_PIN_MIX_CHARS.
uint32_t pinCheck(const unsigned char* pin, CK_ULONG len, int32_t upperMode, int32_t lowerMode,
                  int32_t specialMode, int32_t numbersMode, int32_t maxRepeated, int32_t mixChars) noexcept;

// The age checks (0x04, 0x08, 0x10) for the checks in mask. flagsSoFar: the
// flags already found (a PIN that must be changed is not also too young).
uint32_t pinAgeFlags(const PinPolicy& policy, int32_t age, uint32_t mask, uint32_t flagsSoFar) noexcept;

// The quality score 0..100 of a PIN of codePoints characters with the flags
// it raised.
int pinScore(const PinPolicy& policy, long codePoints, uint32_t flags) noexcept;

// CKR_PIN_LEN_RANGE for a short PIN, CKR_PIN_INVALID for any other flag,
// else CKR_OK.
CK_RV pinFlagsResult(uint32_t flags) noexcept;

// A random byte in [low, high] (taken as unsigned bytes), drawn without
// modulo bias from the default random source.
unsigned char randomByte(unsigned char low, unsigned char high) noexcept;

// Source of random bytes for PIN generation: 0 on success.
using PinRandomFn = unsigned long (*)(void* out, int len);

// Generates a PIN that obeys the policy's length and group modes into
// buffer: *pulLen in: the buffer size; out: the PIN length. A null buffer
// only reports the length. CKR_FUNCTION_FAILED when every group is forbidden
// or the random source fails. random null: the default source.
CK_RV generatePinText(const PinPolicy& policy, unsigned char* buffer, CK_ULONG* pulLen,
                      PinRandomFn random = nullptr) noexcept;

// ---- Token side (inside a call that owns the token) -----------------------------

// The values of a PinPolicy, as a mask of the values to read.
enum : uint32_t {
  PP_MIN_LEN = 0x001,
  PP_MIX_CHARS = 0x002,
  PP_MAX_AGE = 0x004,
  PP_MIN_AGE = 0x008,
  PP_WARN_PERIOD = 0x010,
  PP_HISTORY_SIZE = 0x020,
  PP_MAX_REPEATED = 0x040,
  PP_NUMBERS = 0x080,
  PP_UPPER_CASE = 0x100,
  PP_LOWER_CASE = 0x200,
  PP_SPECIAL = 0x400,
  PP_ALL = 0x7FF,
};

// The PIN policy of the token (its PIN-policy object or the proxy of the
// configured values; all 0 without one). Only the values named in `values`
// are read (the others are 0 or, inside a scope, what the scope read before).
// Inside a PinPolicyScope each value of a token's policy is read once and the
// later reads of the scope get that copy.
PinPolicy readPinPolicy(PkcsToken* token, uint32_t values = PP_ALL) noexcept;
// The policy values that the checks of a PIN-quality check mask look at.
uint32_t pinPolicyValuesOf(uint32_t checkMask) noexcept;

// The span of one exported call in which the PIN policy is read at most once
// per token: every attribute read of a private object checks the PIN age
// against the policy, and a call makes several. The scope also checks each
// configuration file at most once (PropFileBatch), so a change of a file by
// another process is seen by the next call. Open it (on the stack of the
// calling thread) only around work that does not change a PIN policy
// (signing, ciphers, key use); scopes nest.
class PinPolicyScope {
 public:
  PinPolicyScope() noexcept;
  ~PinPolicyScope();
  PinPolicyScope(const PinPolicyScope&) = delete;
  PinPolicyScope& operator=(const PinPolicyScope&) = delete;

 private:
  PropFileBatch files_;
};

// The PIN-quality flags of the checks in mask for the PIN (null and 0: no
// PIN); also stored as the thread's error information 3.
uint32_t getPqFlags(PkcsToken* token, const unsigned char* pin, CK_ULONG len, uint32_t mask) noexcept;

// Grades a PIN against the session token's policy; the flags go to the
// session's ulDeviceError; pScore may be null.
CK_RV evaluatePin(PkcsSession* session, const unsigned char* pin, CK_LONG len, CK_ULONG* pScore) noexcept;

// A random PIN that obeys the session token's policy (see generatePinText).
CK_RV generatePin(PkcsSession* session, unsigned char* buffer, CK_ULONG* pulLen) noexcept;
