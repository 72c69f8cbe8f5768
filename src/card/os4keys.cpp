// Fixed values of CardOS card preparation, built at run time from their
// fill patterns (card/os4keys.h).
#include "card/os4keys.h"

#include <cstring>

namespace {

bool hasTransportCode(uint16_t v) noexcept {
  switch (v) {
    case 0x02C8:
    case 0x03C8:
    case 0x05C8:
    case 0x06C8:
    case 0x07C8:
    case 0x08C8:
    case 0x09C8: return true;
    default: return false;
  }
}

}  // namespace

void os4DefaultSystemKey(uint8_t key[OS4_SYSTEM_KEY_SIZE]) noexcept {
  for (int i = 0; i < OS4_SYSTEM_KEY_SIZE; ++i)
    key[i] = uint8_t(VARNEX_OS4_START_KEY_BASE + i * VARNEX_OS4_START_KEY_STEP);
}

bool os4TransportCode(uint16_t osVersion, uint8_t out[OS4_KEY_BLOCK_SIZE]) noexcept {
  if (!hasTransportCode(osVersion)) {
    std::memset(out, 0, OS4_KEY_BLOCK_SIZE);
    return false;
  }
  for (int i = 0; i < OS4_KEY_BLOCK_SIZE; ++i)
    out[i] = uint8_t(VARNEX_OS4_TCODE_BASE ^ (i * VARNEX_OS4_TCODE_STEP) ^ (osVersion >> 8) ^ (osVersion & 0xFF));
  return true;
}

bool os4LoadKeyChange(uint16_t osVersion, uint8_t out[OS4_KEY_BLOCK_SIZE]) noexcept {
  if (osVersion != 0x08C8 && osVersion != 0x09C8) {
    std::memset(out, 0, OS4_KEY_BLOCK_SIZE);
    return false;
  }
  for (int i = 0; i < OS4_KEY_BLOCK_SIZE; ++i)
    out[i] = uint8_t(VARNEX_OS4_LOADKEY_BASE ^ (i * VARNEX_OS4_LOADKEY_STEP + VARNEX_OS4_LOADKEY_OFFSET) ^
                     (osVersion >> 8));
  return true;
}
