// Conversions between locale text, UTF-8, UTF-16 and UTF-32.
//
// Every conv_* routine takes (destination, capacity, source, source length)
// and returns a count:
// - lengths and capacities count units of the text's kind: bytes for locale
//   text and UTF-8, 16-bit units for UTF-16, code points for UTF-32;
// - a negative source length means the source ends at its first zero unit (a
//   null source then counts as empty);
// - a null destination asks for the number of units the conversion yields;
//   otherwise at most capacity units are written and their number returned;
// - results in locale text, UTF-8, or UTF-32 from locale text or UTF-8 get a
//   terminating zero when the destination has room for it (not counted);
//   results in UTF-16, and UTF-16 to UTF-32, get none;
// - a source that is not valid in its encoding gives 0.
//
// Locale text goes through the C library in the calling thread's current
// locale. UTF-8 is decoded and encoded here, strictly (no overlong forms, no
// surrogate code points, nothing above U+10FFFF, no truncated sequences), and
// never depends on or changes any locale. A UTF-8 or locale source ends at its
// first zero byte even when a length is given.
//
// UTF-16 to UTF-32 pairs surrogates and takes any other unit as it is; it
// stops (returning what it produced) at a high surrogate not followed by a low
// one. UTF-32 to UTF-16 copies code points up to 0xFFFF as they are, writes
// pairs above, and stops at a code point above 0x10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>

long conv_char_to_utf32(uint32_t* dst, long capacity, const char* src, long srcLength);
long conv_utf32_to_char(char* dst, long capacity, const uint32_t* src, long srcLength);
long conv_utf8_to_utf32(uint32_t* dst, long capacity, const char* src, long srcLength);
long conv_utf32_to_utf8(char* dst, long capacity, const uint32_t* src, long srcLength);
long conv_utf16_to_utf32(uint32_t* dst, long capacity, const uint16_t* src, long srcLength);
long conv_utf32_to_utf16(uint16_t* dst, long capacity, const uint32_t* src, long srcLength);
long conv_char_to_utf16(uint16_t* dst, long capacity, const char* src, long srcLength);
long conv_utf16_to_char(char* dst, long capacity, const uint16_t* src, long srcLength);
long conv_char_to_utf8(char* dst, long capacity, const char* src, long srcLength);
long conv_utf8_to_char(char* dst, long capacity, const char* src, long srcLength);
long conv_utf8_to_utf16(uint16_t* dst, long capacity, const char* src, long srcLength);
long conv_utf16_to_utf8(char* dst, long capacity, const uint16_t* src, long srcLength);
// As conv_utf8_to_utf16, with every unit stored as two bytes, low byte first
// (le) or high byte first (be); capacity and result count 16-bit units.
long conv_utf8_to_utf16le(uint16_t* dst, long capacity, const char* src, long srcLength);
long conv_utf8_to_utf16be(uint16_t* dst, long capacity, const char* src, long srcLength);

// Marks "the text's own length" for cut_utf8.
constexpr size_t CUT_UTF8_TERMINATED = 0xFFFFFFFFu;

// The length (the text's own length for CUT_UTF8_TERMINATED) when it does not
// exceed limit; otherwise the longest prefix within limit that ends on a
// character boundary.
size_t cut_utf8(const char* text, size_t length, size_t limit);

// n without the bytes of a last character that the end of the n bytes cuts
// short (a lead byte missing some of its continuation bytes); n when the
// text ends on a character boundary. For fixed-size text fields that were
// filled up to their size.
size_t utf8_whole_length(const void* text, size_t n);

// A heap block (vxAllocateMemory; free with vxFreeMemory) of n + 1 bytes
// holding the n bytes of text and a zero; null when out of memory.
char* strdup_text(const char* text, size_t n);
// A heap block of n + 1 code points holding the n code points and a 0.
uint32_t* strdup_utf32(const uint32_t* text, size_t n);
