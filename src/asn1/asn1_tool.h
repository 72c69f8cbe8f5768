// Small helpers of the ASN.1 units: calendar conversion, big-number
// comparison and the text conversions used by the directory strings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxasn1 {

// Seconds since 1970-01-01 UTC of the given date, or -1 when a field is out
// of range (month 1..12, day 1..31, hour 0..23, minute 0..59, second 0..59,
// year >= 0).
int64_t dateToTime(int year, int month, int day, int hour, int minute, int second);

// 1 when the two big-endian numbers are equal after their leading zero bytes.
int equalBigInt(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen);

// Big-endian UTF-16 bytes (an even count) to UTF-8 in out (capacity bytes,
// including the terminating zero). Returns the UTF-8 length, or -1 for an odd
// count or a zero unit. The text stops at a surrogate that has no pair and
// where the next whole character would not fit.
long utf16beToUtf8(const uint8_t* in, size_t inLen, char* out, size_t capacity);

// Locale text (at most 511 bytes) to UTF-8 in out (capacity bytes including the terminating zero).
// Returns the UTF-8 length, or -1 when the text cannot be converted; the text
// stops where the next whole character would not fit.
long localeToUtf8(const uint8_t* in, size_t inLen, char* out, size_t capacity);

}  // namespace vxasn1
