// Fuzz target of the base64 decoder: any bytes as text. The size query equals
// what decoding writes, nothing is written past it, and decoded bytes encode
// to a text that decodes back to them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "varnex/vxbase64.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  long n = vxBase64Decode(nullptr, text, long(size));
  check(n >= -1 && n <= long(size));
  if (n < 0) return 0;

  std::vector<unsigned char> out(size_t(n) + 8, 0xA5);
  check(vxBase64Decode(out.data(), text, long(size)) == n);
  for (size_t i = size_t(n); i < out.size(); ++i) check(out[i] == 0xA5);

  long t = vxBase64Encode(nullptr, out.data(), n);
  check(t == ((n + 2) / 3) * 4);
  std::vector<char> enc(static_cast<size_t>(t));
  check(vxBase64Encode(enc.data(), out.data(), n) == t);
  std::vector<unsigned char> again(size_t(n) + 1);
  check(vxBase64Decode(again.data(), enc.data(), t) == n);
  check(n == 0 || std::memcmp(again.data(), out.data(), size_t(n)) == 0);
  return 0;
}
