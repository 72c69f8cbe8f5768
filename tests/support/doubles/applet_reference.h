// Independent reference computations for the applet tests, made with
// OpenSSL's EVP interface (not the module's crypto wrappers): three-key 3DES
// in CBC mode and the ISO/IEC 9797-1 MAC algorithm 1 over it, with padding
// methods 1 and 2.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vxjref {

using Bytes = std::vector<uint8_t>;

// Padding method 1: zeros up to a multiple of 8 (nothing for whole blocks).
inline Bytes pad1(Bytes d) {
  while (d.size() % 8 != 0) d.push_back(0);
  return d;
}

// Padding method 2: 0x80, then zeros up to a multiple of 8.
inline Bytes pad2(Bytes d) {
  d.push_back(0x80);
  while (d.size() % 8 != 0) d.push_back(0);
  return d;
}

// 3DES-CBC of whole blocks, no padding.
inline Bytes des3Cbc(bool encrypt, const uint8_t key[24], const uint8_t iv[8], const Bytes& in) {
  if (in.size() % 8 != 0) throw std::runtime_error("not whole blocks");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 8);
  int n1 = 0, n2 = 0;
  if (EVP_CipherInit_ex(c, EVP_des_ede3_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(c, 0) != 1 ||
      EVP_CipherUpdate(c, out.data(), &n1, in.data(), int(in.size())) != 1 ||
      EVP_CipherFinal_ex(c, out.data() + n1, &n2) != 1) {
    EVP_CIPHER_CTX_free(c);
    throw std::runtime_error("EVP 3DES failed");
  }
  EVP_CIPHER_CTX_free(c);
  out.resize(size_t(n1 + n2));
  return out;
}

// MAC algorithm 1 (CBC from a zero IV, last block) over already padded data.
inline Bytes mac1(const uint8_t key[24], const Bytes& padded) {
  static const uint8_t zero[8] = {};
  Bytes c = des3Cbc(true, key, zero, padded);
  return Bytes(c.end() - 8, c.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes range(int n, int start = 0) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[size_t(i)] = uint8_t(start + i);
  return b;
}

}  // namespace vxjref
