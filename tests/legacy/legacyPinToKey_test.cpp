// Legacy PIN-to-key derivation: the recorded vectors, and an independent
// computation of the same bit layout with OpenSSL's MD5.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "legacy/legacyPinToKey.h"

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

// The 168 low bits of MD5(00||pin) || MD5(01||pin) as one little-endian bit
// string, cut into 7-bit groups by shifting a wide accumulator.
std::string reference(const std::string& pin) {
  unsigned char h[32];
  for (int k = 0; k < 2; ++k) {
    std::string m = std::string(1, char(k)) + pin;
    unsigned len = 0;
    EVP_Digest(m.data(), m.size(), h + 16 * k, &len, EVP_md5(), nullptr);
  }
  unsigned char out[24];
  unsigned __int128 acc = 0;
  int have = 0, in = 0;
  for (int j = 0; j < 24; ++j) {
    while (have < 7) {
      acc |= static_cast<unsigned __int128>(h[in++]) << have;
      have += 8;
    }
    out[j] = static_cast<unsigned char>(acc & 0x7F);
    acc >>= 7;
    have -= 7;
  }
  return hex(out, 24);
}

std::string derive(const std::string& pin, unsigned char fill) {
  unsigned char out[24];
  memset(out, fill, sizeof out);
  EXPECT_EQ(legacyPinToKeyNormal(pin.data(), int(pin.size()), out), 0);
  for (unsigned char b : out) EXPECT_LT(b, 0x80);
  return hex(out, 24);
}

TEST(LegacyPinToKey, RecordedVectorsAndIndependentComputation) {
  EXPECT_EQ(derive("1234", 0xFF), "2c7848263a2978051613367e23555d0b230b356d1852443b");
  EXPECT_EQ(derive("", 0x00), "1371166c6a3f0350091b5b270372536a1f63552a0a084256");
  // The longest PIN a card keeps: the bytes 00 to FE.
  std::string longest;
  for (int i = 0; i < 255; ++i) longest += char(i);
  EXPECT_EQ(derive(longest, 0x55), "14145a7f5f344b63516726466054496a5e5d1f4b694d0a3d");
  const std::string pins[] = {"1234", "", "correct horse battery staple", std::string("\x00\xff\x80", 3)};
  for (const std::string& pin : pins) {
    EXPECT_EQ(derive(pin, 0xAA), reference(pin)) << pin.size();
    EXPECT_EQ(derive(pin, 0x00), derive(pin, 0xFF));
  }
}

}  // namespace
