/*
 * Turns date fields into seconds since 1970, compares big-endian unsigned numbers and brings text
 * to UTF-8. Both text conversions decode one character at a time and pass it to a common encoder,
 * which refuses a character that would leave no room for the terminating zero. The text is then
 * cut there, and the length written is returned. Input that is refused outright gives -1. The
 * locale conversion depends on the C locale in force.
 */
#include "asn1/asn1_tool.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace vxasn1 {

int64_t dateToTime(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || year < 0)
    return -1;
  int64_t m = month - 2;
  int64_t y = year;
  if (m < 1) {
    m += 12;
    y -= 1;
  }
  // For 1970-01-01 m is 11 and y is 1969: 492 - 19 + 4 + 336 + 1 + 718685 - 719499 gives day 0.
  int64_t days = y / 4 - y / 100 + y / 400 + (367 * m) / 12 + day + 365 * y - 719499;
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

// Leading zeros don't count, so 00 80 equals 80, and an empty number equals one of zeros only.
int equalBigInt(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen) {
  while (aLen > 0 && *a == 0) {
    ++a;
    --aLen;
  }
  while (bLen > 0 && *b == 0) {
    ++b;
    --bLen;
  }
  if (aLen != bLen) return 0;
  return aLen == 0 || std::memcmp(a, b, aLen) == 0 ? 1 : 0;
}

namespace {

// Appends the UTF-8 form of one code point; false when it does not fit.
bool putUtf8(uint32_t cp, char* out, size_t capacity, size_t* pos) {
  char tmp[4];
  size_t n;
  if (cp < 0x80) {
    tmp[0] = char(cp);
    n = 1;
  } else if (cp < 0x800) {
    tmp[0] = char(0xC0 | (cp >> 6));
    tmp[1] = char(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    tmp[0] = char(0xE0 | (cp >> 12));
    tmp[1] = char(0x80 | ((cp >> 6) & 0x3F));
    tmp[2] = char(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    tmp[0] = char(0xF0 | (cp >> 18));
    tmp[1] = char(0x80 | ((cp >> 12) & 0x3F));
    tmp[2] = char(0x80 | ((cp >> 6) & 0x3F));
    tmp[3] = char(0x80 | (cp & 0x3F));
    n = 4;
  }
  // Callers start at 0 with a capacity of at least 1, and each append keeps a byte free, so the
  // subtraction can't wrap.
  if (capacity - *pos < n + 1) return false;  // keep room for the terminator
  std::memcpy(out + *pos, tmp, n);
  *pos += n;
  return true;
}

}  // namespace

long utf16beToUtf8(const uint8_t* in, size_t inLen, char* out, size_t capacity) {
  if (capacity == 0 || (inLen & 1) != 0) return -1;
  size_t pos = 0;
  out[0] = 0;
  for (size_t i = 0; i < inLen; i += 2) {
    uint32_t u = uint32_t(in[i]) << 8 | in[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= inLen) break;  // a lone high surrogate ends the text
      uint32_t lo = uint32_t(in[i + 2]) << 8 | in[i + 3];
      if (lo < 0xDC00 || lo > 0xDFFF) break;
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      break;  // no UTF-8 form
    }
    if (u == 0) return -1;  // an embedded zero would cut the text short
    if (!putUtf8(u, out, capacity, &pos)) break;  // full: the text is cut here
  }
  out[pos] = 0;
  return long(pos);
}

long localeToUtf8(const uint8_t* in, size_t inLen, char* out, size_t capacity) {
  if (capacity == 0) return -1;
  out[0] = 0;
  char copy[512];
  // Leaves one byte for the terminator, so at most 511 bytes are accepted.
  if (inLen >= sizeof copy) return -1;
  if (inLen != 0) std::memcpy(copy, in, inLen);
  copy[inLen] = 0;
  if (std::strlen(copy) != inLen) return -1;  // an embedded zero
  std::mbstate_t st{};
  const char* p = copy;
  const char* e = p + inLen;
  size_t pos = 0;
  while (p < e) {
    wchar_t wc;
    size_t r = std::mbrtowc(&wc, p, size_t(e - p), &st);
    if (r == size_t(-1) || r == size_t(-2) || r == 0) return -1;
    uint32_t cp = uint32_t(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    if (!putUtf8(cp, out, capacity, &pos)) break;  // full: the text is cut here
    p += r;
  }
  out[pos] = 0;
  return long(pos);
}

}  // namespace vxasn1
