// Fuzz target of the UTF-8 decoder: any bytes as UTF-8 text. A source is
// accepted only when it is well-formed UTF-8 (checked here against a separate
// reading of the encoding rules); accepted text encodes back to the same
// bytes, directly and through UTF-16, and the count queries equal the writes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "TOOL/conv.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Well-formedness by the table of RFC 3629 section 4, counting code points;
// -1 when the text is not UTF-8.
long referenceCount(const unsigned char* s, size_t n) {
  long count = 0;
  for (size_t i = 0; i < n; ++count) {
    unsigned c = s[i];
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c <= 0x7F) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else return -1;
    if (n - i < len) return -1;
    if (len > 1 && (s[i + 1] < lo || s[i + 1] > hi)) return -1;
    for (size_t k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return -1;
    i += len;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 16)) return 0;
  const char* src = reinterpret_cast<const char*>(data);
  // The text ends at its first zero byte.
  const void* z = std::memchr(data, 0, size);
  size_t textLen = z ? size_t(static_cast<const uint8_t*>(z) - data) : size;

  long ref = referenceCount(data, textLen);
  long n = conv_utf8_to_utf32(nullptr, 0, src, long(size));
  check(n == (ref < 0 ? 0 : ref));
  if (n == 0) return 0;

  std::vector<uint32_t> cps(size_t(n) + 1, 0xEEEEEEEE);
  check(conv_utf8_to_utf32(cps.data(), n + 1, src, long(size)) == n);
  check(cps[size_t(n)] == 0);
  for (long i = 0; i < n; ++i) check(cps[size_t(i)] <= 0x10FFFF && (cps[size_t(i)] < 0xD800 || cps[size_t(i)] > 0xDFFF));

  std::vector<char> back(textLen + 1);
  check(conv_utf32_to_utf8(nullptr, 0, cps.data(), n) == long(textLen));
  check(conv_utf32_to_utf8(back.data(), long(back.size()), cps.data(), n) == long(textLen));
  check(std::memcmp(back.data(), data, textLen) == 0 && back[textLen] == 0);

  long u = conv_utf8_to_utf16(nullptr, 0, src, long(size));
  check(u >= n && u <= 2 * n);
  std::vector<uint16_t> units(static_cast<size_t>(u));
  check(conv_utf8_to_utf16(units.data(), u, src, long(size)) == u);
  std::vector<char> back16(textLen + 1);
  check(conv_utf16_to_utf8(back16.data(), long(back16.size()), units.data(), u) == long(textLen));
  check(std::memcmp(back16.data(), data, textLen) == 0);
  return 0;
}
