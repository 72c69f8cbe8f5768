// Independent reference of the CardOS secure messaging for the tests: DES,
// 3DES, CBC, the ISO/IEC 9797-1 MACs and the wrapping rules, computed with
// OpenSSL's DES primitives (not with the module's own cipher code).
#pragma once

#include <openssl/des.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "card/os4.h"
#include "support/doubles/card_slot.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace os4ref {

using vxtest::Bytes;

inline void desBlock(const uint8_t* key8, uint8_t* block, bool encrypt) {
  DES_cblock k;
  std::memcpy(k, key8, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  DES_cblock in, out;
  std::memcpy(in, block, 8);
  DES_ecb_encrypt(&in, &out, &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  std::memcpy(block, out, 8);
}

// One block of 3DES EDE (16-byte key: K3 = K1) or single DES (8-byte key).
inline void blockCipher(const Bytes& key, uint8_t* b, bool encrypt) {
  if (key.size() == 8) {
    desBlock(key.data(), b, encrypt);
    return;
  }
  const uint8_t* k1 = key.data();
  const uint8_t* k2 = key.data() + 8;
  const uint8_t* k3 = key.size() == 24 ? key.data() + 16 : key.data();
  if (encrypt) {
    desBlock(k1, b, true);
    desBlock(k2, b, false);
    desBlock(k3, b, true);
  } else {
    desBlock(k3, b, false);
    desBlock(k2, b, true);
    desBlock(k1, b, false);
  }
}

inline Bytes padM2(Bytes d) {
  d.push_back(0x80);
  while (d.size() % 8) d.push_back(0);
  return d;
}
inline Bytes padZero(Bytes d) {
  while (d.size() % 8) d.push_back(0);
  return d;
}

inline Bytes cbc(const Bytes& key, Bytes iv, const Bytes& data, bool encrypt) {
  Bytes out(data.size());
  for (size_t i = 0; i < data.size(); i += 8) {
    uint8_t b[8];
    std::memcpy(b, data.data() + i, 8);
    if (encrypt) {
      for (int j = 0; j < 8; ++j) b[j] ^= iv[size_t(j)];
      blockCipher(key, b, true);
      std::memcpy(out.data() + i, b, 8);
      iv.assign(b, b + 8);
    } else {
      uint8_t c[8];
      std::memcpy(c, b, 8);
      blockCipher(key, b, false);
      for (int j = 0; j < 8; ++j) b[j] ^= iv[size_t(j)];
      std::memcpy(out.data() + i, b, 8);
      iv.assign(c, c + 8);
    }
  }
  return out;
}

// CBC-MAC over already padded data: algorithm 1 (DES, first 8 key bytes) or
// algorithm 3 (retail: DES chain under K1, last block D(K2) E(K3 or K1)).
inline Bytes mac(const Bytes& key, bool retail, const Bytes& padded) {
  Bytes k1(key.begin(), key.begin() + 8);
  Bytes chain = cbc(k1, Bytes(8, 0), padded, true);
  Bytes last(chain.end() - 8, chain.end());
  if (retail) {
    desBlock(key.data() + 8, last.data(), false);
    desBlock(key.size() == 24 ? key.data() + 16 : key.data(), last.data(), true);
  }
  return last;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

struct MacKey {
  Bytes key;
  uint8_t algo;
  bool retail() const { return algo == 0x82 || algo == 0x83; }
  bool m2() const { return algo == 0x81 || algo == 0x83; }
  Bytes pad(const Bytes& d) const { return m2() ? padM2(d) : padZero(d); }
};

struct EncKey {
  Bytes key;  // 8, 16 or 24 bytes
  Bytes iv = Bytes(8, 0);
};

inline void setEntry(SmKeyEntry& e, const Bytes& key, uint8_t algo, const Bytes& iv = {}) {
  std::memset(&e, 0, sizeof e);
  std::memcpy(e.key, key.data(), key.size());
  if (!iv.empty()) std::memcpy(e.key + key.size(), iv.data(), iv.size());
  e.keyLen = uint32_t(key.size() + iv.size());
  e.algo = algo;
}

// The card side of a protected answer: 80/81 or 86/87 object, MAC over
// [counter] header padded, object, final padding.
inline Bytes wrapAnswer(const uint8_t header[4], const Bytes& plain, const EncKey* enc, const MacKey* mk,
                        const Bytes& counter = {}) {
  Bytes obj;
  if (enc) {
    Bytes c = cbc(enc->key, enc->iv, padM2(plain), true);
    obj = cat({{uint8_t(mk ? 0x87 : 0x86), uint8_t(c.size() + 1), 0x01}, c});
  } else {
    obj = cat({{uint8_t(mk ? 0x81 : 0x80), uint8_t(plain.size())}, plain});
  }
  if (mk) {
    Bytes in;
    if (!counter.empty()) in = mk->pad(counter);
    in = cat({in, mk->pad(Bytes(header, header + 4)), mk->pad(obj)});
    // One padding over the object (the padded form above is the same bytes
    // as object + final padding).
    Bytes m = mac(mk->key, mk->retail(), in);
    obj = cat({obj, {0x8E, 0x08}, m});
  }
  return obj;
}

}  // namespace os4ref

#pragma GCC diagnostic pop
