// PIN-to-key derivation of the legacy card layouts (kept for the card and
// token formats that store keys made this way; not a general-purpose KDF).
#include "legacy/legacyPinToKey.h"

#include <cstring>

#include "varnex/vxcrypto.h"
#include "varnex/vxtool.h"

namespace {

void md5Of(unsigned char prefix, const void* pin, int pinLen, unsigned char out[16]) {
  CryptoContext c{};
  int n = 0;
  vxCryptoHashInit(&c, &vxCryptoAlgMD5);
  vxCryptoHashUpdate(&c, &prefix, 1);
  vxCryptoHashUpdate(&c, pin, pinLen);
  vxCryptoHashResult(&c, out, &n);
  vxCryptoFree(&c);
}

}  // namespace

int legacyPinToKeyNormal(const void* pin, int pinLen, unsigned char out[24]) noexcept {
  std::memset(out, 0, 24);
  if (pin == nullptr || pinLen < 0) pinLen = 0;
  unsigned char h[32];
  md5Of(0x00, pin, pinLen, h);
  md5Of(0x01, pin, pinLen, h + 16);
  // Bits of h1 || h2 from bit 0 of byte 0 upwards, seven per output byte.
  for (int j = 0; j < 24; ++j) {
    unsigned v = 0;
    for (int b = 0; b < 7; ++b) {
      int bit = 7 * j + b;
      v |= unsigned((h[bit / 8] >> (bit % 8)) & 1) << b;
    }
    out[j] = static_cast<unsigned char>(v);
  }
  vxZeroMemory(h, sizeof h);
  return 0;
}
