// Bounded text routines and minimal big-endian integers.
#include "TOOL/strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// ASCII case mapping: the same in every locale, bytes from 0x80 up unchanged.
inline unsigned char asciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
inline unsigned char asciiUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

}  // namespace

size_t std_strnlen(const char* s, size_t n) {
  // The search never looks past n bytes, so s may lack a terminator as long as n bytes are
  // readable.
  const void* z = std::memchr(s, 0, n);
  return z ? static_cast<size_t>(static_cast<const char*>(z) - s) : n;
}

char* std_strchr(const char* s, int c) { return const_cast<char*>(std::strchr(s, c)); }

char* std_strrchr(const char* s, int c) { return const_cast<char*>(std::strrchr(s, c)); }

char* std_strcpyn(char* dst, const char* src, size_t size) {
  if (size == 0) return dst;
  // One byte is held back for the terminator. With size 4 and src "abcdef", n is 3 and dst becomes
  // "abc".
  size_t n = std_strnlen(src, size - 1);
  // memmove rather than memcpy, so src and dst may overlap.
  std::memmove(dst, src, n);
  dst[n] = 0;
  return dst;
}

char* std_strcatn(char* dst, const char* src, size_t size) {
  size_t used = std_strnlen(dst, size);
  if (used + 1 >= size) return dst;  // no terminator within size, or no room left
  // With size 8 and dst "abc", at most 8 - 3 - 1 = 4 bytes are taken, so the terminator lands at
  // index 7 at the latest.
  size_t n = std_strnlen(src, size - used - 1);
  std::memmove(dst + used, src, n);
  dst[used + n] = 0;
  return dst;
}

char* std_strlwr(char* s) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(s); *p; ++p) *p = asciiLower(*p);
  return s;
}

char* std_strupr(char* s) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(s); *p; ++p) *p = asciiUpper(*p);
  return s;
}

int std_stricmp(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (;; ++p, ++q) {
    // Folding to lower case puts '_' (95) before the letters (97 and up), while std_memicmp folds
    // to upper case and puts it after them (65 to 90). The two can therefore order the same pair
    // differently, though they agree on equality.
    int d = int(asciiLower(*p)) - int(asciiLower(*q));
    // A zero byte with d equal to 0 means both texts end here. If one is shorter, its terminator
    // gives the difference: "ab" against "abc" returns 0 - 99.
    if (d != 0 || *p == 0) return d;
  }
}

int std_memicmp(const void* a, const void* b, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(a);
  const unsigned char* q = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    int d = int(asciiUpper(p[i])) - int(asciiUpper(q[i]));
    if (d != 0) return d;
  }
  return 0;
}

int std_sprintfn(char* dst, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = std::vsnprintf(dst, size, format, ap);
  va_end(ap);
  // vsnprintf terminates on success and truncation; make sure an encoding
  // failure does not leave the buffer unterminated either.
  if (r < 0 && size > 0) dst[0] = 0;
  return r;
}

int ee_Size(uint32_t v) {
  int n = 0;
  while (v != 0) {
    ++n;
    v >>= 8;
  }
  return n;
}

void ee_Save(unsigned char* field, size_t fieldLength, uint32_t v) {
  if (fieldLength == 0) return;
  std::memset(field, 0, fieldLength);
  size_t n = static_cast<size_t>(ee_Size(v));
  // Keeps the index below from running under the start of the field. For v = 0x123456 and a
  // two-byte field, the bytes written are 34 56.
  if (n > fieldLength) n = fieldLength;
  for (size_t i = 0; i < n; ++i) field[fieldLength - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t ee_Read(const unsigned char* field, size_t fieldLength) {
  size_t i = 0;
  while (i < fieldLength && field[i] == 0) ++i;
  // Leading zeros are already skipped, so a long field is fine while its value fits in 32 bits. A
  // wider number gives the same 0 as an all-zero field.
  if (fieldLength - i > 4) return 0;
  uint32_t v = 0;
  for (; i < fieldLength; ++i) v = (v << 8) | field[i];
  return v;
}

size_t ee_BufSize(const unsigned char* buf, size_t length) {
  size_t i = 0;
  while (i < length && buf[i] == 0) ++i;
  return length - i;
}

int equBigInt(const unsigned char* a, size_t aLength, const unsigned char* b, size_t bLength) {
  size_t na = ee_BufSize(a, aLength);
  size_t nb = ee_BufSize(b, bLength);
  // Without leading zeros, numbers of different length cannot be equal.
  if (na != nb) return 0;
  // Each pointer is moved past its own leading zeros, so 00 01 02 equals 01 02. Two zero values
  // match without calling memcmp.
  return (na == 0 || std::memcmp(a + (aLength - na), b + (bLength - nb), na) == 0) ? 1 : 0;
}
