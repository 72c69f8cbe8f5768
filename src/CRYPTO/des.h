// DES (FIPS 46-3) and RC2 (RFC 2268) block ciphers: one 8-byte block in
// place with a precomputed key schedule. No argument checks, no failures.
#pragma once

#include <cstdint>

// 16 round subkeys of two 32-bit words each, in round order.
struct DesKeySchedule {
  uint32_t k[16][2];
};
static_assert(sizeof(DesKeySchedule) == 128);

// RC2 expanded key L[0..127].
struct Rc2Key {
  uint8_t L[128];
};
static_assert(sizeof(Rc2Key) == 128);

void des_initialize(const uint8_t key[8], DesKeySchedule* ks) noexcept;
void des(const DesKeySchedule* ks, uint8_t block[8], int direction) noexcept;
void des_encrypt(uint8_t block[8], const DesKeySchedule* ks) noexcept;
void des_decrypt(uint8_t block[8], const DesKeySchedule* ks) noexcept;
void des_finalize(DesKeySchedule* ks) noexcept;

// T key bytes (1..128), T1 effective key bits (1..1024).
void rc2_init(Rc2Key* L, const uint8_t* key, int T, int T1) noexcept;
void rc2_encrypt(uint8_t block[8], const Rc2Key* L) noexcept;
void rc2_decrypt(uint8_t block[8], const Rc2Key* L) noexcept;
