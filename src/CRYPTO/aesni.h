// AES on the processor's AES instructions (x86-64 AES-NI), used by the AES
// selector when the processor has them; OpenSSL's AES is used otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// Round keys of one direction: (rounds + 1) 16-byte keys.
struct AesNiKey {
  uint8_t rk[15 * 16];
  int32_t rounds;
};

bool aesni_available() noexcept;
// Expands a 16-, 24- or 32-byte key into the encryption or decryption keys.
void aesni_set_key(const uint8_t* key, int keyLen, int decrypt, AesNiKey* out) noexcept;
void aesni_encrypt_block(const AesNiKey* k, const uint8_t* in, uint8_t* out) noexcept;
void aesni_decrypt_block(const AesNiKey* k, const uint8_t* in, uint8_t* out) noexcept;
// CBC over n whole blocks with the chaining value iv (updated); in may equal out.
void aesni_cbc_encrypt(const AesNiKey* k, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t n) noexcept;
void aesni_cbc_decrypt(const AesNiKey* k, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t n) noexcept;
