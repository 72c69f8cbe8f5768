// Fuzz target of the CryptoAPI key-container list parser: any bytes as a
// list file walked entry by entry, and as a container name read for the key
// id it encodes. Every entry found must lie inside the data, be long enough
// for its header and key-file tail, and carry its "&" separators; the walk
// must always move forward; a key id taken from a name is a key of the
// 64-entry index or none.
#include <cstddef>
#include <cstdint>

#include "legacy/lgcapi_internal.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  const CK_ULONG n = size;
  // The walk starts after the 33-byte file header, as the reader does.
  CK_ULONG offset = 33;
  for (CK_ULONG end; (end = nextKc(data, n, offset)) != 0; offset = end) {
    check(end > offset);
    check(end <= n);
    check(end >= offset + 48);
    check(data[end - 10] == '&' && data[end - 5] == '&');
  }
  // Also from every starting point of a short input.
  for (CK_ULONG start = 1; start < n && start < 64; ++start) {
    const CK_ULONG end = nextKc(data, n, start);
    check(end == 0 || (end >= start + 48 && end <= n));
  }
  const uint8_t k = capiKeyIdOfPkcs11Name(reinterpret_cast<const char*>(data), uint32_t(size > 300 ? 300 : size));
  check(k == KC_NO_KEY || k <= 63);
  return 0;
}
