// Fixed values of CardOS card preparation (card/os4keys.h), taken from the
// build setting (cmake/CardKeys.cmake).
#include "card/os4keys.h"

#include <cstring>

#include "vx_card_keys_gen.h"

namespace {

// Hands out fixed card keys by copying them into the caller's buffer, either directly or by
// searching a small table for the exact OS version.
constexpr uint8_t kSystemKey[OS4_SYSTEM_KEY_SIZE] = {VX_CARD_KEY_SYSTEM};

// One table row. An initialiser with fewer than 32 bytes compiles and is filled up with zeros, so
// the build setting must supply full blocks.
struct VersionKey {
  uint16_t version;
  uint8_t value[OS4_KEY_BLOCK_SIZE];
};

constexpr VersionKey kTransportCodes[] = {
    {0x02C8, {VX_CARD_KEY_TRANSPORT_02C8}}, {0x03C8, {VX_CARD_KEY_TRANSPORT_03C8}},
    {0x05C8, {VX_CARD_KEY_TRANSPORT_05C8}}, {0x06C8, {VX_CARD_KEY_TRANSPORT_06C8}},
    {0x07C8, {VX_CARD_KEY_TRANSPORT_07C8}}, {0x08C8, {VX_CARD_KEY_TRANSPORT_08C8}},
    {0x09C8, {VX_CARD_KEY_TRANSPORT_09C8}},
};

constexpr VersionKey kLoadKeyChanges[] = {
    {0x08C8, {VX_CARD_KEY_LOADKEY_08C8}},
    {0x09C8, {VX_CARD_KEY_LOADKEY_09C8}},
};

// The array size is deduced, so a new row is searched without adjusting a count. Versions are
// compared for equality, with no fallback to a neighbouring release.
template <size_t N>
bool lookup(const VersionKey (&table)[N], uint16_t version, uint8_t out[OS4_KEY_BLOCK_SIZE]) noexcept {
  for (const VersionKey& k : table) {
    if (k.version == version) {
      std::memcpy(out, k.value, OS4_KEY_BLOCK_SIZE);
      return true;
    }
  }
  std::memset(out, 0, OS4_KEY_BLOCK_SIZE);
  return false;
}

}  // namespace

void os4DefaultSystemKey(uint8_t key[OS4_SYSTEM_KEY_SIZE]) noexcept {
  std::memcpy(key, kSystemKey, OS4_SYSTEM_KEY_SIZE);
}

bool os4TransportCode(uint16_t osVersion, uint8_t out[OS4_KEY_BLOCK_SIZE]) noexcept {
  return lookup(kTransportCodes, osVersion, out);
}

bool os4LoadKeyChange(uint16_t osVersion, uint8_t out[OS4_KEY_BLOCK_SIZE]) noexcept {
  return lookup(kLoadKeyChanges, osVersion, out);
}
