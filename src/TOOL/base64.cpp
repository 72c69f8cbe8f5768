// Base64 (RFC 4648 alphabet, "=" padding).
//
// The decoder takes the text line by line so that PEM certificate text
// decodes directly: control bytes around the text and around each line are
// skipped, and the certificate header and footer lines are dropped.
#include "TOOL/base64.h"

#include <climits>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kPemHeader[] = "-----BEGIN CERTIFICATE-----";
const char kPemFooter[] = "-----END CERTIFICATE-----";
constexpr size_t kPemHeaderLength = sizeof(kPemHeader) - 1;  // 27
constexpr size_t kPemFooterLength = sizeof(kPemFooter) - 1;  // 25

// The 6-bit value of a base64 character, or -1.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isControl(unsigned char c) { return c < 0x20; }

// Decodes n data characters (n % 4 != 1) into out (when not null); returns
// the number of bytes, or -1 for a character outside the alphabet.
long decodeData(const unsigned char* s, size_t n, unsigned char* out) {
  if (n % 4 == 1) return -1;
  long produced = 0;
  for (size_t i = 0; i < n; i += 4) {
    size_t group = n - i < 4 ? n - i : 4;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < group) {
        v = sextet(s[i + k]);
        if (v < 0) return -1;
      }
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    size_t bytes = group - 1;  // 4 -> 3, 3 -> 2, 2 -> 1
    if (out != nullptr) {
      for (size_t k = 0; k < bytes; ++k) out[produced + long(k)] = static_cast<unsigned char>(acc >> (16 - 8 * k));
    }
    produced += long(bytes);
  }
  return produced;
}

}  // namespace

VX_API long vxBase64Encode(char* output, const void* input, long length) noexcept {
  if (length < 0 || length > (LONG_MAX / 4) * 3 - 2) return -1;
  long textLength = ((length + 2) / 3) * 4;
  if (output == nullptr) return textLength;
  if (input == nullptr && length > 0) return -1;
  const unsigned char* in = static_cast<const unsigned char*>(input);
  char* o = output;
  long i = 0;
  for (; length - i >= 3; i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 0x3F];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = kAlphabet[(v >> 6) & 0x3F];
    *o++ = kAlphabet[v & 0x3F];
  }
  if (length - i == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    *o++ = kAlphabet[(v >> 18) & 0x3F];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = '=';
    *o++ = '=';
  } else if (length - i == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    *o++ = kAlphabet[(v >> 18) & 0x3F];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = kAlphabet[(v >> 6) & 0x3F];
    *o++ = '=';
  }
  return textLength;
}

VX_API long vxBase64Decode(void* output, const char* text, long length) noexcept {
  if (length < 0 || (text == nullptr && length > 0)) return -1;
  if (length == 0) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t begin = 0, end = static_cast<size_t>(length);
  while (begin < end && isControl(s[begin])) ++begin;
  while (end > begin && isControl(s[end - 1])) --end;
  if (end - begin > kPemHeaderLength && std::memcmp(s + begin, kPemHeader, kPemHeaderLength) == 0) {
    begin += kPemHeaderLength;
    if (end - begin > kPemFooterLength &&
        std::memcmp(s + end - kPemFooterLength, kPemFooter, kPemFooterLength) == 0)
      end -= kPemFooterLength;
  }

  unsigned char* out = static_cast<unsigned char*>(output);
  long total = 0;
  bool partialSeen = false;  // a line ended inside a group of four
  size_t pos = begin;
  while (true) {
    while (pos < end && isControl(s[pos])) ++pos;
    if (pos >= end) break;
    size_t lineStart = pos;
    while (pos < end && s[pos] != '\r' && s[pos] != '\n') ++pos;
    size_t lineEnd = pos;
    while (lineEnd > lineStart && isControl(s[lineEnd - 1])) --lineEnd;
    size_t n = lineEnd - lineStart;
    // Padding counts only at the end of a line of whole groups.
    if (n % 4 == 0 && s[lineEnd - 1] == '=') {
      --n;
      if (s[lineStart + n - 1] == '=') --n;
    }
    // Data after a partial group is not text that an encoder writes; taking it
    // would shift every following byte, so it is refused.
    if (partialSeen) return -1;
    if (n % 4 != 0) partialSeen = true;
    long got = decodeData(s + lineStart, n, out ? out + total : nullptr);
    if (got < 0) return -1;
    total += got;
  }
  return total;
}
