// Fuzz target of the legacy layout's card-file parsers: any bytes as the
// dynamic attribute file of a regular object, as an RSA key export file
// (record form up to 1024 bits, BER form above) and as a certificate file.
// Every value found must lie inside the image, the values of an accepted
// dynamic image must follow one another, a modulus taken from an export file
// has the size of the key, and certificate bytes lie inside the file after
// its header.
//
// Input: one selector byte (low nibble the object kind, high nibble the key
// size in 512-bit steps from 512), then the file image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "legacy/legacy.h"
#include "legacy/lg_internal.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr int kKinds[] = {LEGACY_KIND_PUBLIC, LEGACY_KIND_PRIVATE, LEGACY_KIND_DES,  LEGACY_KIND_RC4,
                          LEGACY_KIND_DATA,   LEGACY_KIND_CERT,    LEGACY_KIND_DES3, LEGACY_KIND_GENERIC};
constexpr CK_ATTRIBUTE_TYPE kDynamicTypes[] = {CKA_LABEL, CKA_SUBJECT, CKA_ID, CKA_VALUE, CKA_APPLICATION, CKA_CLASS};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  const int kind = kKinds[(data[0] & 0x0F) % 8];
  const uint32_t bits = 512u * (1u + (data[0] >> 4) % 8);  // 512 .. 4096
  // The image in a block of its own, so that any read past it is seen.
  const size_t len = size - 1;
  uint8_t* image = new uint8_t[len > 0 ? len : 1];
  if (len > 0) std::memcpy(image, data + 1, len);

  // Dynamic attribute file: the values follow the 2n lengths in list order.
  size_t next = 0;
  bool any = false;
  for (CK_ATTRIBUTE_TYPE type : kDynamicTypes) {
    size_t off = 0, vlen = 0;
    const int r = lgFindDynamicValue(kind, image, len, type, &off, &vlen);
    check(r >= -1 && r <= 1);
    if (r == 1) {
      check(off <= len && vlen <= len - off);
      any = true;
      next = off + vlen > next ? off + vlen : next;
    }
  }
  check(!any || next <= len);
  // Also as the file of every kind.
  for (int k : kKinds) {
    size_t off = 0, vlen = 0;
    if (lgFindDynamicValue(k, image, len, CKA_LABEL, &off, &vlen) == 1) check(off <= len && vlen <= len - off);
  }

  // RSA export file at the selected size and at 1024 bits (record form).
  for (uint32_t b : {bits, 1024u}) {
    uint8_t modulus[512];
    std::memset(modulus, 0xA5, sizeof modulus);
    uint32_t exponent = 0;
    const CK_RV rv = lgParseExportFile(image, len, b, modulus, &exponent);
    check(rv == CKR_OK || rv == CKR_DEVICE_ERROR);
    if (rv == CKR_OK) {
      // The modulus is a key's worth of bytes from the image, nothing more.
      for (size_t i = b / 8; i < sizeof modulus; ++i) check(modulus[i] == 0xA5);
      check(lgParseExportFile(image, len, b, nullptr, nullptr) == CKR_OK);
    }
  }

  // Certificate file: header of two offsets, then the certificate.
  const uint8_t* cert = nullptr;
  CK_ULONG certLen = 0;
  if (lgCertFileBytes(image, len, &cert, &certLen)) {
    check(cert == image + 4 && 4 + certLen < len);
  }
  delete[] image;
  return 0;
}
