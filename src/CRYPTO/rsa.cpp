// RSA key block and raw RSA operations. The big-number work is OpenSSL's:
// the public operation is a Montgomery exponentiation; the private operation
// (with the CRT values or with the private exponent alone) runs through
// OpenSSL's RSA code with blinding and constant-time exponentiation. Key
// completion (R_Canonize) and prime generation from the caller's random
// context are done here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstring>
#include <utility>

#include "CRYPTO/crypto.h"
#include "CRYPTO/crypto_internal.h"

using namespace vxcrypto;

namespace {

static_assert(offsetof(RsaKeyBlock, modulus) == 2);
static_assert(offsetof(RsaKeyBlock, coefficient) + 256 == 2818);

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// Interface lengths of the components: n and d as ceil(bits/8) bytes, the
// prime-sized ones as ceil(bits/16) bytes (for bit lengths that are a
// multiple of 16 these are bits/8 and bits/16).
int modLen(int bits) { return (bits + 7) / 8; }
int primeLen(int bits) { return (bits + 15) / 16; }

template <size_t N>
bool present(const unsigned char (&f)[N]) {
  unsigned char acc = 0;
  for (size_t i = 0; i < N; ++i) acc |= f[i];
  return acc != 0;
}

// Owns a BIGNUM that may hold key material; wiped when freed.
struct Bn {
  BIGNUM* p = nullptr;
  Bn() : p(BN_new()) {}
  explicit Bn(BIGNUM* b) : p(b) {}
  ~Bn() { BN_clear_free(p); }
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  BIGNUM* release() {
    BIGNUM* r = p;
    p = nullptr;
    return r;
  }
  operator BIGNUM*() const { return p; }
};

struct Ctx {
  BN_CTX* p = BN_CTX_secure_new();
  ~Ctx() { BN_CTX_free(p); }
  operator BN_CTX*() const { return p; }
};

template <size_t N>
BIGNUM* field(const unsigned char (&f)[N]) {
  return BN_bin2bn(f, int(N), nullptr);
}

template <size_t N>
bool store(unsigned char (&f)[N], const BIGNUM* v) {
  return BN_bn2binpad(v, f, int(N)) == int(N);
}

template <size_t N>
void copyIn(unsigned char (&f)[N], const void* src, int len) {
  if (src != nullptr && len > 0) std::memcpy(f + N - size_t(len), src, size_t(len));
}

template <size_t N>
void copyOut(const unsigned char (&f)[N], void* dst, int len) {
  if (dst != nullptr && len > 0) std::memcpy(dst, f + N - size_t(len), size_t(len));
}

// Completion of an imported key (see vxRsaImport).
unsigned long R_Canonize(RsaKeyBlock* k) {
  Ctx ctx;
  Bn p(field(k->prime1)), q(field(k->prime2));
  if (!ctx.p || !p.p || !q.p) return kNoMemory;
  if (BN_is_zero(p) || BN_is_zero(q)) return kOk;
  if (!present(k->modulus)) {
    Bn n;
    if (!n.p || !BN_mul(n, p, q, ctx) || !store(k->modulus, n)) return kGeneric;
  }
  Bn dp(field(k->exponent1)), dq(field(k->exponent2)), qinv(field(k->coefficient));
  if (!dp.p || !dq.p || !qinv.p) return kNoMemory;
  bool haveDp = !BN_is_zero(dp), haveDq = !BN_is_zero(dq), haveQinv = !BN_is_zero(qinv);
  if (BN_cmp(p, q) < 0) {
    BN_swap(p, q);
    BN_swap(dp, dq);
    std::swap(haveDp, haveDq);
    haveQinv = false;
  }
  if (present(k->privateExponent) && (!haveDp || !haveDq)) {
    Bn d(field(k->privateExponent)), pm1, qm1;
    if (!d.p || !pm1.p || !qm1.p) return kNoMemory;
    BN_set_flags(d, BN_FLG_CONSTTIME);
    if (!BN_sub(pm1, p, BN_value_one()) || !BN_sub(qm1, q, BN_value_one()) || !BN_mod(dp, d, pm1, ctx) ||
        !BN_mod(dq, d, qm1, ctx))
      return kGeneric;
  }
  if (!haveQinv) {
    BN_set_flags(p, BN_FLG_CONSTTIME);
    if (BN_mod_inverse(qinv, q, p, ctx) == nullptr) BN_zero(qinv);  // no inverse: stays absent
  }
  if (!store(k->prime1, p) || !store(k->prime2, q) || !store(k->exponent1, dp) || !store(k->exponent2, dq) ||
      !store(k->coefficient, qinv))
    return kGeneric;
  return kOk;
}

// A prime of exactly `bits` bits (top two bits set) with gcd(e, prime - 1) = 1,
// searched upwards from a random odd start drawn from the random context.
unsigned long generatePrime(int bits, const BIGNUM* e, CryptoContext* rnd, BIGNUM* out, BN_CTX* ctx) {
  const int bytes = (bits + 7) / 8;
  unsigned char buf[256];
  Bn pm1, g;
  if (!pm1.p || !g.p) return kNoMemory;
  for (;;) {
    unsigned long rv = vxCryptoRandomGenerate(rnd, buf, bytes);
    if (rv != kOk) {
      wipe(buf, sizeof buf);
      return rv;
    }
    const int top = bits - 8 * (bytes - 1);  // bits used in the first byte, 1..8
    buf[0] &= uint8_t(0xFF >> (8 - top));
    buf[bytes - 1] |= 1;
    bool ok = BN_bin2bn(buf, bytes, out) != nullptr && BN_set_bit(out, bits - 1) && BN_set_bit(out, bits - 2);
    wipe(buf, sizeof buf);
    if (!ok) return kGeneric;
    for (int step = 0; step < 16 * bits; ++step) {
      if (BN_num_bits(out) != bits) break;
      int prime = BN_check_prime(out, ctx, nullptr);
      if (prime < 0) return kGeneric;
      if (prime == 1) {
        if (!BN_sub(pm1, out, BN_value_one()) || !BN_gcd(g, pm1, e, ctx)) return kGeneric;
        if (BN_is_one(g)) return kOk;
      }
      if (!BN_add_word(out, 2)) return kGeneric;
    }
  }
}

// Builds an OpenSSL RSA object for the private operation; n and e are
// present (checked by the caller), crt says whether the CRT values are used.
RSA* privateKey(const RsaKeyBlock* k, bool crt) {
  RSA* rsa = RSA_new();
  if (rsa == nullptr) return nullptr;
  Bn n(field(k->modulus)), e(field(k->publicExponent)), d(present(k->privateExponent) ? field(k->privateExponent) : nullptr);
  if (!n.p || !e.p || (present(k->privateExponent) && !d.p) || !RSA_set0_key(rsa, n.p, e.p, d.p)) {
    RSA_free(rsa);
    return nullptr;
  }
  n.release(), e.release(), d.release();
  if (crt) {
    Bn p(field(k->prime1)), q(field(k->prime2)), dp(field(k->exponent1)), dq(field(k->exponent2)),
        qi(field(k->coefficient));
    if (!p.p || !q.p || !dp.p || !dq.p || !qi.p || !RSA_set0_factors(rsa, p.p, q.p)) {
      RSA_free(rsa);
      return nullptr;
    }
    p.release(), q.release();
    if (!RSA_set0_crt_params(rsa, dp.p, dq.p, qi.p)) {
      RSA_free(rsa);
      return nullptr;
    }
    dp.release(), dq.release(), qi.release();
  }
  return rsa;
}

// The input block as a number, checked against n.
unsigned long checkInput(const RsaKeyBlock* k, const void* in, const BIGNUM* n, BN_CTX*) {
  Bn c(BN_bin2bn(static_cast<const unsigned char*>(in), modLen(k->bits), nullptr));
  if (!c.p) return kNoMemory;
  return BN_cmp(c, n) >= 0 ? kBadData : kOk;
}

}  // namespace

extern "C" {

VX_EXPORT unsigned long vxRsaInit(RsaKeyBlock* key) noexcept {
  if (key == nullptr) return kBadArg;
  wipe(key, sizeof *key);
  return kOk;
}

VX_EXPORT unsigned long vxRsaFree(RsaKeyBlock* key) noexcept {
  if (key == nullptr) return kBadArg;
  wipe(key, sizeof *key);
  return kOk;
}

VX_EXPORT unsigned long vxRsaGetBits(const RsaKeyBlock* key, int* bits) noexcept {
  if (key == nullptr || bits == nullptr) return kBadArg;
  *bits = key->bits;
  return kOk;
}

VX_EXPORT unsigned long vxRsaGenerate(RsaKeyBlock* key, int bits, uint32_t e, CryptoContext* rnd) noexcept {
  if (key == nullptr) return kBadArg;
  if (bits > VX_RSA_MAX_BITS) return kBadLength;
  wipe(key, sizeof *key);
  if (bits < 508) return kBadLength;
  if (e == 0) e = 65537;
  // An even exponent has no inverse modulo (p - 1)(q - 1); 1 is no exponent.
  if (e < 3 || (e & 1) == 0) return kBadArg;
  Ctx ctx;
  Bn E, p, q, n, d, dp, dq, qi, pm1, qm1, phi;
  if (!ctx.p || !E.p || !p.p || !q.p || !n.p || !d.p || !dp.p || !dq.p || !qi.p || !pm1.p || !qm1.p || !phi.p)
    return kNoMemory;
  if (!BN_set_word(E, e)) return kGeneric;
  const int pBits = (bits + 1) / 2, qBits = bits / 2;
  unsigned long rv = generatePrime(pBits, E, rnd, p, ctx);
  for (;;) {
    if (rv != kOk) {
      wipe(key, sizeof *key);
      return rv;
    }
    rv = generatePrime(qBits, E, rnd, q, ctx);
    if (rv != kOk) continue;
    int cmp = BN_cmp(p, q);
    if (cmp == 0) continue;
    if (cmp < 0) BN_swap(p, q);
    break;
  }
  BN_set_flags(phi, BN_FLG_CONSTTIME);
  bool ok = BN_mul(n, p, q, ctx) && BN_num_bits(n) == bits && BN_sub(pm1, p, BN_value_one()) &&
            BN_sub(qm1, q, BN_value_one()) && BN_mul(phi, pm1, qm1, ctx) &&
            BN_mod_inverse(d, E, phi, ctx) != nullptr && BN_mod(dp, d, pm1, ctx) && BN_mod(dq, d, qm1, ctx);
  if (ok) {
    BN_set_flags(p, BN_FLG_CONSTTIME);
    ok = BN_mod_inverse(qi, q, p, ctx) != nullptr;
  }
  if (ok) {
    key->bits = uint16_t(bits);
    ok = store(key->modulus, n) && store(key->publicExponent, E) && store(key->privateExponent, d) &&
         store(key->prime1, p) && store(key->prime2, q) && store(key->exponent1, dp) && store(key->exponent2, dq) &&
         store(key->coefficient, qi);
  }
  if (!ok) {
    wipe(key, sizeof *key);
    return kGeneric;
  }
  return kOk;
}

VX_EXPORT unsigned long vxRsaEncrypt(const RsaKeyBlock* key, const void* in, void* out) noexcept {
  if (key == nullptr || in == nullptr || out == nullptr) return kBadArg;
  // Without n or e there is no public operation (c^0 would give 1).
  if (key->bits == 0 || !present(key->modulus) || !present(key->publicExponent)) return kBadArg;
  Ctx ctx;
  Bn n(field(key->modulus)), e(field(key->publicExponent)), m;
  Bn c(BN_bin2bn(static_cast<const unsigned char*>(in), modLen(key->bits), nullptr));
  if (!ctx.p || !n.p || !e.p || !m.p || !c.p) return kNoMemory;
  if (BN_cmp(c, n) >= 0) return kBadData;
  if (!BN_is_odd(n)) return kBadData;
  if (!BN_mod_exp_mont(m, c, e, n, ctx, nullptr)) return kGeneric;
  if (BN_bn2binpad(m, static_cast<unsigned char*>(out), modLen(key->bits)) < 0) return kGeneric;
  return kOk;
}

VX_EXPORT unsigned long vxRsaDecrypt(const RsaKeyBlock* key, const void* in, void* out) noexcept {
  if (key == nullptr || in == nullptr || out == nullptr) return kBadArg;
  if (key->bits == 0 || !present(key->modulus)) return kBadArg;
  // The blinding needs the public exponent.
  if (!present(key->publicExponent)) return kBadArg;
  const bool crt = present(key->coefficient);
  if (crt) {
    if (!present(key->prime1) || !present(key->prime2) || !present(key->exponent1) || !present(key->exponent2))
      return kBadArg;
  } else if (!present(key->privateExponent)) {
    return kBadArg;  // rsaprivatefunc2 without an exponent
  }
  Ctx ctx;
  Bn n(field(key->modulus));
  if (!ctx.p || !n.p) return kNoMemory;
  unsigned long rv = checkInput(key, in, n, ctx);
  if (rv != kOk) return rv;
  if (!BN_is_odd(n)) return kBadData;
  RSA* rsa = privateKey(key, crt);
  if (rsa == nullptr) return kNoMemory;
  const int k = modLen(key->bits);
  const int size = RSA_size(rsa);
  unsigned char tmp[VX_RSA_MAX_BYTES];
  unsigned char inBuf[VX_RSA_MAX_BYTES] = {};
  // OpenSSL takes the input at the modulus' own byte length (leading bytes
  // beyond it are zero, as the input is below n).
  rv = kOk;
  if (size > k || size <= 0) rv = kBadData;
  if (rv == kOk) {
    std::memcpy(inBuf, static_cast<const unsigned char*>(in) + (k - size), size_t(size));
    int r = RSA_private_decrypt(size, inBuf, tmp, rsa, RSA_NO_PADDING);
    if (r != size) rv = kGeneric;
  }
  RSA_free(rsa);
  if (rv == kOk) {
    auto* o = static_cast<unsigned char*>(out);
    std::memset(o, 0, size_t(k - size));
    std::memcpy(o + (k - size), tmp, size_t(size));
  }
  wipe(tmp, sizeof tmp);
  wipe(inBuf, sizeof inBuf);
  return rv;
}

VX_EXPORT unsigned long vxRsaImport(RsaKeyBlock* key, int bits, const void* modulus, uint32_t publicExponent,
                                    const void* privateExponent, const void* prime1, const void* prime2,
                                    const void* exponent1, const void* exponent2,
                                    const void* coefficient) noexcept {
  if (key == nullptr || bits < 0) return kBadArg;
  if (bits > VX_RSA_MAX_BITS) return kBadLength;
  wipe(key, sizeof *key);
  key->bits = uint16_t(bits);
  const int nl = modLen(bits), pl = primeLen(bits);
  copyIn(key->modulus, modulus, nl);
  if (publicExponent != 0) {
    const unsigned char be[4] = {uint8_t(publicExponent >> 24), uint8_t(publicExponent >> 16),
                                 uint8_t(publicExponent >> 8), uint8_t(publicExponent)};
    copyIn(key->publicExponent, be, 4);
  }
  copyIn(key->privateExponent, privateExponent, nl);
  copyIn(key->prime1, prime1, pl);
  copyIn(key->prime2, prime2, pl);
  copyIn(key->exponent1, exponent1, pl);
  copyIn(key->exponent2, exponent2, pl);
  copyIn(key->coefficient, coefficient, pl);
  return R_Canonize(key);
}

VX_EXPORT unsigned long vxRsaExport(const RsaKeyBlock* key, void* modulus, uint32_t* publicExponent,
                                    void* privateExponent, void* prime1, void* prime2, void* exponent1,
                                    void* exponent2, void* coefficient) noexcept {
  if (key == nullptr) return kBadArg;
  const int nl = modLen(key->bits), pl = primeLen(key->bits);
  copyOut(key->modulus, modulus, nl);
  if (publicExponent != nullptr) {
    const unsigned char* e = key->publicExponent + sizeof key->publicExponent - 4;
    *publicExponent = (uint32_t(e[0]) << 24) | (uint32_t(e[1]) << 16) | (uint32_t(e[2]) << 8) | e[3];
  }
  copyOut(key->privateExponent, privateExponent, nl);
  copyOut(key->prime1, prime1, pl);
  copyOut(key->prime2, prime2, pl);
  copyOut(key->exponent1, exponent1, pl);
  copyOut(key->exponent2, exponent2, pl);
  copyOut(key->coefficient, coefficient, pl);
  return kOk;
}

}  // extern "C"
