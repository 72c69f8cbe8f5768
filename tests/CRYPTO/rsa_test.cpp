// RSA key block, raw operations and paddings against OpenSSL.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "CRYPTO/crypto.h"
#include "CRYPTO/hexutil.h"

namespace {

constexpr unsigned long kOk = VX_OK, kBadArg = VX_E_BAD_ARGUMENT, kBadData = VX_E_BAD_DATA,
                        kBadLen = VX_E_BAD_LENGTH;

// Owns a key block for the length of a scope. The block starts zeroed and the destructor always
// frees it, so a test that leaves early through a failed ASSERT still clears its key, and freeing
// a block that was never filled has to work.
struct Key {
  RsaKeyBlock k{};
  ~Key() { vxRsaFree(&k); }
};

// BN_bn2binpad writes big-endian and pads with zeros on the left, so the number 3 with len 4 gives
// 00 00 00 03. The number must fit in len bytes; the return value is not looked at. The fixed
// width matters because vxRsaImport gets bare pointers and no lengths.
Bytes bn(const BIGNUM* b, int len) {
  Bytes out(static_cast<size_t>(len));
  BN_bn2binpad(b, out.data(), len);
  return out;
}

// An OpenSSL key and the same key imported into a key block (CRT form).
struct Pair {
  // Both members belong to the Pair and are freed with it, so pass it by reference: a copy would
  // free pkey twice. EVP_PKEY_free accepts null, which covers a key generation that failed half
  // way.
  EVP_PKEY* pkey = nullptr;
  RsaKeyBlock k{};
  int bits = 0;
  ~Pair() {
    EVP_PKEY_free(pkey);
    vxRsaFree(&k);
  }
};

// Generates with OpenSSL, takes the numbers apart and imports them, with all CRT values or, when
// crt is false, with n, e and d alone. The result goes through a parameter because ASSERT needs a
// void function. A failed ASSERT in here returns from this helper only, so each caller checks
// HasFatalFailure() before it uses the pair.
void makePair(Pair& p, int bits, bool crt = true, unsigned e = 65537) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_CTX_set_rsa_keygen_bits(c, bits);
  BIGNUM* E = BN_new();
  BN_set_word(E, e);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(c, E);
  BN_free(E);
  ASSERT_EQ(EVP_PKEY_keygen(c, &p.pkey), 1);
  EVP_PKEY_CTX_free(c);
  const RSA* r = EVP_PKEY_get0_RSA(p.pkey);
  const BIGNUM *n, *ee, *d, *P, *Q, *dp, *dq, *qi;
  RSA_get0_key(r, &n, &ee, &d);
  RSA_get0_factors(r, &P, &Q);
  RSA_get0_crt_params(r, &dp, &dq, &qi);
  p.bits = bits;
  // The modulus length is rounded up to whole bytes, and a prime gets half the bits rounded up.
  // For 1024 bits that is 128 and 64; for 1025 it is 129 and 65.
  const int nl = (bits + 7) / 8, pl = (bits + 15) / 16;
  Bytes N = bn(n, nl), D = bn(d, nl), PP = bn(P, pl), QQ = bn(Q, pl), DP = bn(dp, pl), DQ = bn(dq, pl),
        QI = bn(qi, pl);
  if (crt)
    ASSERT_EQ(vxRsaImport(&p.k, bits, N.data(), uint32_t(BN_get_word(ee)), D.data(), PP.data(), QQ.data(),
                          DP.data(), DQ.data(), QI.data()),
              kOk);
  else
    ASSERT_EQ(vxRsaImport(&p.k, bits, N.data(), uint32_t(BN_get_word(ee)), D.data(), nullptr, nullptr, nullptr,
                          nullptr, nullptr),
              kOk);
}

// The reference result: with RSA_NO_PADDING OpenSSL does the bare modular exponentiation. The
// input must be exactly as long as the modulus and below n. On failure OpenSSL returns -1, which
// the length check reports; EXPECT is used since ASSERT cannot stand in a function that returns a
// value.
Bytes opensslRaw(EVP_PKEY* key, const Bytes& in, bool priv) {
  RSA* r = const_cast<RSA*>(EVP_PKEY_get0_RSA(key));
  Bytes out(static_cast<size_t>(RSA_size(r)));
  int n = priv ? RSA_private_decrypt(int(in.size()), in.data(), out.data(), r, RSA_NO_PADDING)
               : RSA_public_encrypt(int(in.size()), in.data(), out.data(), r, RSA_NO_PADDING);
  EXPECT_EQ(n, int(out.size()));
  return out;
}

Bytes randomBelowN(const RsaKeyBlock& k) {
  const int len = (k.bits + 7) / 8;
  // Clearing the top byte is enough for every key size, because a modulus of exactly k.bits bits
  // has a nonzero top byte. With 1025 bits, n is at least 2^1024 and the 129-byte value stays
  // below 2^1024.
  Bytes b(static_cast<size_t>(len));
  RAND_bytes(b.data(), len);
  b[0] = 0;  // below n
  return b;
}

// Each message goes through the same key in two forms, CRT and d alone, and both must undo the
// encryption. The ciphertext and the private result are also compared with OpenSSL, so an error
// that cancels out between vxRsaEncrypt and vxRsaDecrypt would still show.
TEST(Rsa, RawOperationsMatchOpenSslInCrtAndExponentOnlyForm) {
  for (int bits : {1024, 2048}) {
    Pair crt, donly;
    makePair(crt, bits);
    ASSERT_FALSE(HasFatalFailure());
    // The same key with d alone.
    Bytes N(static_cast<size_t>(bits / 8)), D(static_cast<size_t>(bits / 8));
    uint32_t e = 0;
    // Null outputs are skipped by the export, so the primes and CRT values stay behind and the
    // block imported below has to work from d.
    ASSERT_EQ(vxRsaExport(&crt.k, N.data(), &e, D.data(), nullptr, nullptr, nullptr, nullptr, nullptr), kOk);
    RsaKeyBlock d{};
    ASSERT_EQ(vxRsaImport(&d, bits, N.data(), e, D.data(), nullptr, nullptr, nullptr, nullptr, nullptr), kOk);
    for (int i = 0; i < 5; ++i) {
      Bytes m = randomBelowN(crt.k), c(m.size()), back(m.size()), back2(m.size());
      ASSERT_EQ(vxRsaEncrypt(&crt.k, m.data(), c.data()), kOk);
      EXPECT_EQ(Hex(c), Hex(opensslRaw(crt.pkey, m, false)));
      ASSERT_EQ(vxRsaDecrypt(&crt.k, c.data(), back.data()), kOk);
      ASSERT_EQ(vxRsaDecrypt(&d, c.data(), back2.data()), kOk);
      EXPECT_EQ(back, m);
      EXPECT_EQ(back2, m);
      EXPECT_EQ(Hex(opensslRaw(crt.pkey, c, true)), Hex(m));
    }
    vxRsaFree(&d);
  }
}

// Reads the numbers straight out of the generated block and lets RSA_check_key judge them:
// primality, n = p * q, d against e, and the CRT values. The size 1025 covers a modulus whose bit
// count is not a multiple of eight.
TEST(Rsa, GenerateMakesAValidKeyOfExactSize) {
  for (int bits : {512, 1025, 2048}) {
    Key k;
    // A public exponent of 0 asks for the default, which the check below expects to be 65537.
    ASSERT_EQ(vxRsaGenerate(&k.k, bits, 0, nullptr), kOk);
    int got = 0;
    ASSERT_EQ(vxRsaGetBits(&k.k, &got), kOk);
    EXPECT_EQ(got, bits);
    // The fields have a fixed size and hold their numbers right-aligned. Converting the whole
    // field works for every key size, as leading zero bytes do not change the value.
    BIGNUM* n = BN_bin2bn(k.k.modulus, 512, nullptr);
    BIGNUM* p = BN_bin2bn(k.k.prime1, 256, nullptr);
    BIGNUM* q = BN_bin2bn(k.k.prime2, 256, nullptr);
    BIGNUM* e = BN_bin2bn(k.k.publicExponent, 512, nullptr);
    BIGNUM* d = BN_bin2bn(k.k.privateExponent, 512, nullptr);
    BIGNUM* dp = BN_bin2bn(k.k.exponent1, 256, nullptr);
    BIGNUM* dq = BN_bin2bn(k.k.exponent2, 256, nullptr);
    BIGNUM* qi = BN_bin2bn(k.k.coefficient, 256, nullptr);
    EXPECT_EQ(BN_num_bits(n), bits);
    // The block keeps the larger prime first; the coefficient is the inverse of the second prime
    // modulo the first, so this order must match it.
    EXPECT_GT(BN_cmp(p, q), 0);
    EXPECT_EQ(BN_get_word(e), 65537u);
    RSA* r = RSA_new();
    // The RSA_set0 calls take ownership of the numbers, so the single RSA_free below releases all
    // eight and they must not be freed one by one.
    RSA_set0_key(r, n, e, d);
    RSA_set0_factors(r, p, q);
    RSA_set0_crt_params(r, dp, dq, qi);
    EXPECT_EQ(RSA_check_key(r), 1) << bits;
    RSA_free(r);
    Bytes m = randomBelowN(k.k), c(m.size()), back(m.size());
    ASSERT_EQ(vxRsaEncrypt(&k.k, m.data(), c.data()), kOk);
    ASSERT_EQ(vxRsaDecrypt(&k.k, c.data(), back.data()), kOk);
    EXPECT_EQ(back, m);
  }
}

// A deterministic random context: SHA-256 of a counter.
unsigned long countingRandom(CryptoContext* c, const void* seed, int, void* out, int* outLen) {
  // A call with a seed is accepted and changes nothing; the output depends on the counter alone.
  if (seed != nullptr) return VX_OK;
  auto* o = static_cast<uint8_t*>(out);
  // Each round hashes the next counter value and hands out up to 32 bytes. What is left of the
  // last hash is dropped: a request for 48 bytes uses two counter values and 16 bytes of the
  // second hash. The same sequence of requests therefore always gives the same bytes.
  for (int i = 0; i < *outLen;) {
    uint8_t h[32];
    uint64_t ctr = uint64_t(c->pendingCount++);
    SHA256(reinterpret_cast<uint8_t*>(&ctr), 8, h);
    for (int j = 0; j < 32 && i < *outLen; ++j) o[i++] = h[j];
  }
  return VX_OK;
}

// Both contexts start at counter zero and give the same stream, so the two generated blocks must
// be equal byte for byte. A single random byte taken from elsewhere during generation would make
// them differ.
TEST(Rsa, GenerateDrawsFromTheRandomContext) {
  CryptoContext r1{}, r2{};
  r1.perform = r2.perform = &countingRandom;
  Key a, b;
  ASSERT_EQ(vxRsaGenerate(&a.k, 768, 3, &r1), kOk);
  ASSERT_EQ(vxRsaGenerate(&b.k, 768, 3, &r2), kOk);
  EXPECT_EQ(memcmp(&a.k, &b.k, sizeof a.k), 0);
  // The exponent is right-aligned in its 512-byte field, so a small value sits in the last byte.
  EXPECT_EQ(a.k.publicExponent[511], 3);
}

// The order of the checks shows in the state of the block: a size above the limit is refused
// before the block is touched, while a size that is too small is refused after it was wiped. The
// 0x11 fill makes both visible.
TEST(Rsa, GenerateArgumentChecks) {
  Key k;
  memset(&k.k, 0x11, sizeof k.k);
  EXPECT_EQ(vxRsaGenerate(&k.k, 4097, 0, nullptr), kBadLen);
  EXPECT_EQ(k.k.modulus[0], 0x11);  // untouched
  EXPECT_EQ(vxRsaGenerate(&k.k, 256, 0, nullptr), kBadLen);
  RsaKeyBlock zero{};
  EXPECT_EQ(memcmp(&k.k, &zero, sizeof zero), 0);  // wiped
  // An even exponent has no inverse modulo (p - 1)(q - 1), which is even, and with exponent 1
  // encryption would return the message itself.
  EXPECT_EQ(vxRsaGenerate(&k.k, 1024, 4, nullptr), kBadArg);
  EXPECT_EQ(vxRsaGenerate(&k.k, 1024, 1, nullptr), kBadArg);
  EXPECT_EQ(vxRsaGenerate(nullptr, 1024, 0, nullptr), kBadArg);
}

TEST(Rsa, ImportCompletesAndExportsFixedLengths) {
  Pair p;
  makePair(p, 2048);
  ASSERT_FALSE(HasFatalFailure());
  Bytes N(256), D(256), P(128), Q(128), DP(128), DQ(128), QI(128);
  uint32_t e = 0;
  ASSERT_EQ(vxRsaExport(&p.k, N.data(), &e, D.data(), P.data(), Q.data(), DP.data(), DQ.data(), QI.data()), kOk);
  EXPECT_EQ(e, 65537u);
  // p and q given ascending, no n, no CRT values: swapped back, n and the CRT values computed.
  Key k;
  ASSERT_EQ(vxRsaImport(&k.k, 2048, nullptr, e, D.data(), Q.data(), P.data(), nullptr, nullptr, nullptr), kOk);
  Bytes N2(256), P2(128), Q2(128), DP2(128), DQ2(128), QI2(128);
  // Only the values that the import had to compute or reorder are asked for; e and d were handed
  // in and are skipped with null.
  ASSERT_EQ(vxRsaExport(&k.k, N2.data(), nullptr, nullptr, P2.data(), Q2.data(), DP2.data(), DQ2.data(), QI2.data()),
            kOk);
  EXPECT_EQ(N2, N);
  EXPECT_EQ(P2, P);
  EXPECT_EQ(Q2, Q);
  EXPECT_EQ(DP2, DP);
  EXPECT_EQ(DQ2, DQ);
  EXPECT_EQ(QI2, QI);
  // A public key stays public.
  Key pub;
  ASSERT_EQ(vxRsaImport(&pub.k, 2048, N.data(), e, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), kOk);
  // The 0xEE fill tells a written zero from an untouched buffer: private parts that the block does
  // not have are exported as zeros of full length.
  Bytes N3(256), D3(256, 0xEE), P3(128, 0xEE);
  uint32_t e3 = 0;
  ASSERT_EQ(vxRsaExport(&pub.k, N3.data(), &e3, D3.data(), P3.data(), nullptr, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(N3, N);
  EXPECT_EQ(e3, e);
  EXPECT_EQ(D3, Bytes(256, 0));
  EXPECT_EQ(P3, Bytes(128, 0));
  Bytes m = randomBelowN(pub.k), c(256);
  ASSERT_EQ(vxRsaEncrypt(&pub.k, m.data(), c.data()), kOk);
  EXPECT_EQ(Hex(c), Hex(opensslRaw(p.pkey, m, false)));
  EXPECT_EQ(vxRsaDecrypt(&pub.k, c.data(), m.data()), kBadArg);  // no private exponent
}

// Failures of the raw operations and of the import. The buffer filled with 0x77 shows whether a
// failing call wrote to its output.
TEST(Rsa, OperationFailures) {
  Pair p;
  makePair(p, 1024);
  ASSERT_FALSE(HasFatalFailure());
  Bytes N(128), D(128), P(64), QI(64), out(128, 0x77);
  uint32_t e = 0;
  vxRsaExport(&p.k, N.data(), &e, D.data(), P.data(), nullptr, nullptr, nullptr, QI.data());
  // The modulus itself is the smallest input out of range, so this tests the exact limit for both
  // directions.
  EXPECT_EQ(vxRsaEncrypt(&p.k, N.data(), out.data()), kBadData);
  EXPECT_EQ(vxRsaDecrypt(&p.k, N.data(), out.data()), kBadData);
  EXPECT_EQ(out, Bytes(128, 0x77));  // nothing written
  Bytes m = randomBelowN(p.k);
  // Each case leaves out part of the key. The import accepts all of them; the error comes from the
  // operation that needs the missing part. Without e even the private operation is refused, and a
  // coefficient without primes is an error although d is there, not a reason to fall back to d.
  struct Case {
    const char* name;
    uint32_t e;
    const uint8_t *d, *p, *qi;
    unsigned long enc, dec;
  } cases[] = {
      {"no public exponent", 0, D.data(), nullptr, nullptr, kBadArg, kBadArg},
      {"no private exponent, no CRT", e, nullptr, nullptr, nullptr, kOk, kBadArg},
      {"coefficient without primes", e, D.data(), nullptr, QI.data(), kOk, kBadArg},
  };
  for (const auto& t : cases) {
    Key k;
    ASSERT_EQ(vxRsaImport(&k.k, 1024, N.data(), t.e, t.d, t.p, nullptr, nullptr, nullptr, t.qi), kOk);
    EXPECT_EQ(vxRsaEncrypt(&k.k, m.data(), out.data()), t.enc) << t.name;
    EXPECT_EQ(vxRsaDecrypt(&k.k, m.data(), out.data()), t.dec) << t.name;
  }
  EXPECT_EQ(vxRsaImport(nullptr, 1024, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), kBadArg);
  // A negative size is a bad argument and a size above 4096 a bad length; callers can tell the two
  // apart.
  Key k;
  EXPECT_EQ(vxRsaImport(&k.k, -1, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), kBadArg);
  EXPECT_EQ(vxRsaImport(&k.k, 4097, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), kBadLen);
}

// A wrong CRT value gives a result that would expose a factor of n: it is
// never returned. With the private exponent the result is computed from it
// instead; without it the call fails and writes nothing.
TEST(Rsa, WrongCrtValuesNeverGiveTheirResult) {
  Pair p;
  makePair(p, 1024);
  ASSERT_FALSE(HasFatalFailure());
  Bytes N(128), D(128), P(64), Q(64), DP(64), DQ(64), QI(64);
  uint32_t e = 0;
  vxRsaExport(&p.k, N.data(), &e, D.data(), P.data(), Q.data(), DP.data(), DQ.data(), QI.data());
  // The ciphertext is made before any value is changed, so m is the known right answer for every
  // case below.
  Bytes m = randomBelowN(p.k), c(128);
  ASSERT_EQ(vxRsaEncrypt(&p.k, m.data(), c.data()), kOk);
  // Each case names one CRT value, a byte in it and the bits to flip there. Byte 63 is the lowest
  // one: flipping 2 in d mod (p - 1) changes the exponent by two and keeps it odd.
  struct Case {
    const char* name;
    Bytes* value;
    size_t at;
    uint8_t flip;
  } cases[] = {
      {"d mod (p - 1)", &DP, 63, 2},
      {"d mod (q - 1)", &DQ, 40, 0x80},
      {"q^-1 mod p", &QI, 63, 1},
  };
  for (const auto& t : cases) {
    (*t.value)[t.at] ^= t.flip;
    // Two blocks with the same wrong value: one can fall back to d, the other has nothing but the
    // CRT. The flip is undone after both imports, so each case runs with exactly one wrong value.
    Key withD, withoutD;
    ASSERT_EQ(
        vxRsaImport(&withD.k, 1024, N.data(), e, D.data(), P.data(), Q.data(), DP.data(), DQ.data(), QI.data()), kOk);
    ASSERT_EQ(
        vxRsaImport(&withoutD.k, 1024, N.data(), e, nullptr, P.data(), Q.data(), DP.data(), DQ.data(), QI.data()),
        kOk);
    (*t.value)[t.at] ^= t.flip;
    // Twice each: the second call runs on the thread's kept state.
    for (int round = 0; round < 2; ++round) {
      Bytes out(128, 0x77);
      ASSERT_EQ(vxRsaDecrypt(&withD.k, c.data(), out.data()), kOk) << t.name;
      EXPECT_EQ(out, m) << t.name;
      out.assign(128, 0x77);
      EXPECT_EQ(vxRsaDecrypt(&withoutD.k, c.data(), out.data()), kBadData) << t.name;
      EXPECT_EQ(out, Bytes(128, 0x77)) << t.name;
    }
  }
  // The right values again: the CRT result is given.
  Key good;
  // Imported without d, so success here can only come from the CRT and not from the fallback.
  ASSERT_EQ(vxRsaImport(&good.k, 1024, N.data(), e, nullptr, P.data(), Q.data(), DP.data(), DQ.data(), QI.data()),
            kOk);
  Bytes out(128);
  ASSERT_EQ(vxRsaDecrypt(&good.k, c.data(), out.data()), kOk);
  EXPECT_EQ(out, m);
}

// A CRT key (without d) of two primes of the given lengths inside a 1024-bit
// block; the reference result is c^d mod n by OpenSSL.
struct OddKey {
  // The OpenSSL numbers stay next to the block because the test needs n, p and d later: d is not
  // imported, it only serves to compute the reference. All of them are released with the struct.
  RsaKeyBlock k{};
  BIGNUM *n = BN_new(), *d = BN_new(), *p = BN_new(), *q = BN_new(), *dp = BN_new(), *dq = BN_new(),
         *qi = BN_new();
  ~OddKey() {
    vxRsaFree(&k);
    for (BIGNUM* b : {n, d, p, q, dp, dq, qi}) BN_clear_free(b);
  }
};

// The two lengths may add up to less than 1024 bits; the numbers are then padded with leading
// zeros to the block's widths. Leaving d out of the import means a wrong CRT result cannot be
// hidden by a fallback.
void makeOddKey(OddKey& o, int pBits, int qBits, bool coefficientPlusP) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *e = BN_new(), *pm1 = BN_new(), *qm1 = BN_new(), *phi = BN_new();
  BN_set_word(e, 65537);
  // Draws new primes until they differ and e is invertible modulo (p - 1)(q - 1); BN_mod_inverse
  // returns null when e shares a factor with it.
  for (;;) {
    ASSERT_EQ(BN_generate_prime_ex(o.p, pBits, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(BN_generate_prime_ex(o.q, qBits, 0, nullptr, nullptr, nullptr), 1);
    // Puts the larger prime first. This matters for equal lengths, where either draw may be the
    // larger one, and must come before p - 1, q - 1 and the coefficient are computed.
    if (BN_cmp(o.p, o.q) < 0) BN_swap(o.p, o.q);
    BN_sub(pm1, o.p, BN_value_one());
    BN_sub(qm1, o.q, BN_value_one());
    BN_mul(phi, pm1, qm1, ctx);
    if (BN_cmp(o.p, o.q) != 0 && BN_mod_inverse(o.d, e, phi, ctx) != nullptr) break;
  }
  BN_mul(o.n, o.p, o.q, ctx);
  BN_mod(o.dp, o.d, pm1, ctx);
  BN_mod(o.dq, o.d, qm1, ctx);
  ASSERT_NE(BN_mod_inverse(o.qi, o.q, o.p, ctx), nullptr);
  // The sum stays below 2p, so it may need one bit more than p and still has to fit the 64 bytes
  // it is written to. Use this with primes shorter than 512 bits: 500 bits give at most 501.
  if (coefficientPlusP) BN_add(o.qi, o.qi, o.p);  // the same value mod p, not below p
  Bytes N = bn(o.n, 128), P = bn(o.p, 64), Q = bn(o.q, 64), DP = bn(o.dp, 64), DQ = bn(o.dq, 64),
        QI = bn(o.qi, 64);
  ASSERT_EQ(vxRsaImport(&o.k, 1024, N.data(), 65537, nullptr, P.data(), Q.data(), DP.data(), DQ.data(), QI.data()),
            kOk);
  for (BIGNUM* b : {e, pm1, qm1, phi}) BN_free(b);
  BN_CTX_free(ctx);
}

// The reduction of the input below each prime and the recombination hold
// for primes of unequal lengths (also of unequal word counts, which take a
// division) and for a coefficient not below p; inputs up to n - 1.
TEST(Rsa, CrtWithUnequalPrimesAndLargeCoefficient) {
  // Counted in 64-bit words, 512 and 500 bits both take 8, while 440 bits take 7. In the last two
  // cases 500 and 480 bits take 8 words each, and 480 and 420 take 8 and 7, both with a
  // coefficient above p.
  struct Case {
    int pBits, qBits;
    bool coefficientPlusP;
  } cases[] = {{512, 512, false}, {512, 500, false}, {512, 440, false}, {500, 480, true}, {480, 420, true}};
  BN_CTX* ctx = BN_CTX_new();
  for (const auto& t : cases) {
    OddKey o;
    makeOddKey(o, t.pBits, t.qBits, t.coefficientPlusP);
    ASSERT_FALSE(HasFatalFailure());
    BIGNUM *c = BN_new(), *ref = BN_new();
    for (int i = 0; i < 6; ++i) {
      // The first input is n - 1, the largest valid one. Since d is odd, its result is n - 1
      // again.
      if (i == 0) {
        BN_sub(c, o.n, BN_value_one());
      } else if (i == 1) {
        // This input is 0 modulo p, so one half of the CRT is zero and the input has no inverse
        // modulo n.
        BN_copy(c, o.p);  // a multiple of p
      } else {
        BN_rand_range(c, o.n);
      }
      Bytes in = bn(c, 128), out(128);
      ASSERT_EQ(vxRsaDecrypt(&o.k, in.data(), out.data()), kOk) << t.pBits << "/" << t.qBits << " #" << i;
      BN_mod_exp(ref, c, o.d, o.n, ctx);
      EXPECT_EQ(Hex(out), Hex(bn(ref, 128))) << t.pBits << "/" << t.qBits << " #" << i;
    }
    BN_free(c);
    BN_free(ref);
  }
  BN_CTX_free(ctx);
}

// The blinding pair is advanced after every use and made afresh every 32
// uses: results stay right across several renewals, with two keys taking
// turns in one thread.
TEST(Rsa, ResultsHoldAcrossBlindingRenewals) {
  Pair a, b;
  makePair(a, 2048);
  makePair(b, 1024);
  ASSERT_FALSE(HasFatalFailure());
  // Two of every three rounds use a and the third uses b: 67 operations with a and 33 with b, so
  // both keys pass 32 uses, a more than twice over. ASSERT stops at the first wrong result and
  // names its round.
  for (int i = 0; i < 100; ++i) {
    Pair& p = i % 3 == 2 ? b : a;
    Bytes in = randomBelowN(p.k), out(in.size());
    ASSERT_EQ(vxRsaDecrypt(&p.k, in.data(), out.data()), kOk) << i;
    ASSERT_EQ(Hex(out), Hex(opensslRaw(p.pkey, in, true))) << i;
  }
}

// The thread keeps per-key state (blinding pair, Montgomery contexts of n, p
// and q); alternating keys in one thread must never let one key's state serve
// another.
TEST(Rsa, AlternatingKeysInOneThreadMatchOpenSsl) {
  Pair a, b, c;
  makePair(a, 1024);
  makePair(b, 1024);
  // This key has no CRT values and another size, so the switch also goes between the two ways of
  // computing and between buffer lengths.
  makePair(c, 2048, false);
  ASSERT_FALSE(HasFatalFailure());
  // The order has quick changes between two keys of equal size, a key used twice in a row, and
  // returns to a and b right after the larger key. Three rounds make 36 operations.
  Pair* order[] = {&a, &b, &a, &b, &c, &a, &b, &b, &a, &c, &a, &b};
  for (int round = 0; round < 3; ++round)
    for (Pair* p : order) {
      Bytes in = randomBelowN(p->k), out(in.size());
      ASSERT_EQ(vxRsaDecrypt(&p->k, in.data(), out.data()), kOk);
      EXPECT_EQ(Hex(out), Hex(opensslRaw(p->pkey, in, true))) << p->bits;
    }
}

// Two blocks with the same n and e but different primes: the CRT of each uses
// its own primes. The block with a wrong p falls back to d; the right block,
// without d, only succeeds when its CRT is computed with the right primes.
TEST(Rsa, SameModulusWithOtherPrimesInOneThread) {
  Pair p;
  makePair(p, 1024);
  ASSERT_FALSE(HasFatalFailure());
  Bytes N(128), D(128), P(64), Q(64), DP(64), DQ(64), QI(64);
  uint32_t e = 0;
  vxRsaExport(&p.k, N.data(), &e, D.data(), P.data(), Q.data(), DP.data(), DQ.data(), QI.data());
  Bytes wrongP = P;
  // Byte 60 of 64 has three bytes below it, so flipping 0x10 moves p by 2^28 and leaves its lowest
  // bit alone.
  wrongP[60] ^= 0x10;  // still odd, no factor of n
  Key bad, good;
  ASSERT_EQ(vxRsaImport(&bad.k, 1024, N.data(), e, D.data(), wrongP.data(), Q.data(), DP.data(), DQ.data(),
                        QI.data()),
            kOk);
  ASSERT_EQ(vxRsaImport(&good.k, 1024, N.data(), e, nullptr, P.data(), Q.data(), DP.data(), DQ.data(), QI.data()),
            kOk);
  // The wrong block goes first, so its state is already there when the right block with the same n
  // and e takes its turn. One input range and one OpenSSL key serve as reference for both.
  for (int i = 0; i < 3; ++i)
    for (RsaKeyBlock* k : {&bad.k, &good.k}) {
      Bytes in = randomBelowN(p.k), out(128);
      ASSERT_EQ(vxRsaDecrypt(k, in.data(), out.data()), kOk) << (k == &good.k ? "right primes" : "wrong p");
      EXPECT_EQ(Hex(out), Hex(opensslRaw(p.pkey, in, true)));
    }
}

// What a thread keeps of a key for its private operations (blinding values,
// copies of p and q, their Montgomery contexts) goes when the key block is
// freed, from every thread's cache; a thread's cache goes when the thread
// ends; rsaBlindingClear (C_Finalize) takes every entry of every thread.
TEST(Rsa, KeptBlindingValuesGoWithTheKeyTheThreadAndClear) {
  Pair a, b;
  makePair(a, 1024);
  makePair(b, 1024);
  ASSERT_FALSE(HasFatalFailure());
  // One private operation checked against OpenSSL. It returns a bool instead of asserting, so the
  // second thread can collect the result and the main thread can report it after the join.
  auto use = [](Pair& p) {
    Bytes in = randomBelowN(p.k), out(in.size());
    return vxRsaDecrypt(&p.k, in.data(), out.data()) == kOk && out == opensslRaw(p.pkey, in, true);
  };
  // Earlier tests in this thread may have left entries, so the counts start from a cleared state.
  // A null key counts the entries of all keys.
  rsaBlindingClear();
  EXPECT_EQ(rsaBlindingEntries(nullptr), 0u);
  ASSERT_TRUE(use(a));
  ASSERT_TRUE(use(b));
  // Taken after this thread has used its keys, so its own cache is already counted and the new
  // thread must add exactly one.
  const size_t threads = rsaBlindingThreads();
  EXPECT_EQ(rsaBlindingEntries(&a.k), 1u);
  // The two threads take turns through this counter. At 1 the worker has used a and waits, so the
  // main thread can count and free while both caches exist; at 2 the worker goes on. The worker
  // has to be alive during the counts, because its cache goes when it ends.
  std::atomic<int> step{0};
  bool threadOk = false;
  std::thread t([&] {
    threadOk = use(a);
    step = 1;
    while (step != 2) std::this_thread::yield();
    threadOk = threadOk && use(a) && use(b);
  });
  while (step != 1) std::this_thread::yield();
  EXPECT_EQ(rsaBlindingThreads(), threads + 1);
  EXPECT_EQ(rsaBlindingEntries(&a.k), 2u);
  // Freeing any block of the key takes its entries from both threads.
  RsaKeyBlock copy = a.k;
  // The copy lies at another address but holds the same key, so entries must be found by the key
  // and not by the block's address. The entry of b stays, and a.k itself remains usable, as the
  // later calls with a show.
  ASSERT_EQ(vxRsaFree(&copy), kOk);
  EXPECT_EQ(rsaBlindingEntries(&a.k), 0u);
  EXPECT_EQ(rsaBlindingEntries(&b.k), 1u);
  step = 2;
  t.join();
  EXPECT_TRUE(threadOk);
  // The ended thread's cache (a and b again) is gone with it.
  EXPECT_EQ(rsaBlindingThreads(), threads);
  EXPECT_EQ(rsaBlindingEntries(&a.k), 0u);
  EXPECT_EQ(rsaBlindingEntries(&b.k), 1u);
  rsaBlindingClear();
  EXPECT_EQ(rsaBlindingEntries(nullptr), 0u);
  EXPECT_TRUE(use(a));
  EXPECT_TRUE(use(b));
}

// After fork the child makes its own blinding pairs (the parent's current
// and spare pairs are not used) and its results stay right.
TEST(Rsa, ResultsHoldInAForkedChild) {
  Pair a;
  makePair(a, 1024);
  ASSERT_FALSE(HasFatalFailure());
  // The expected results are computed by OpenSSL before the fork, so the child has to run nothing
  // but the module. Forty inputs are more than the 32 uses of one blinding pair, so the child also
  // goes through a renewal.
  std::vector<std::pair<Bytes, Bytes>> cases;
  for (int i = 0; i < 40; ++i) {
    Bytes in = randomBelowN(a.k);
    cases.emplace_back(in, opensslRaw(a.pkey, in, true));
  }
  for (int i = 0; i < 5; ++i) {  // the parent's pairs are made and in use
    Bytes out(128);
    ASSERT_EQ(vxRsaDecrypt(&a.k, cases[size_t(i)].first.data(), out.data()), kOk);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child counts errors and reports through its exit status, since a gtest failure recorded
    // here would stay in the child's copy of the memory. _exit skips the exit handlers and does
    // not flush output buffers copied from the parent.
    int bad = 0;
    for (auto& [in, want] : cases) {
      Bytes out(128);
      if (vxRsaDecrypt(&a.k, in.data(), out.data()) != kOk || out != want) ++bad;
    }
    _exit(bad == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent runs all inputs again after the child has ended: its own pairs must still give
  // right results.
  for (auto& [in, want] : cases) {
    Bytes out(128);
    ASSERT_EQ(vxRsaDecrypt(&a.k, in.data(), out.data()), kOk);
    EXPECT_EQ(out, want);
  }
}

// Four threads do 40 round trips each on two shared key blocks, one with CRT values and one with d
// alone. Neighbouring threads use opposite keys in the same round, so each thread switches its key
// every time. Errors are counted in an atomic and checked once after all threads have joined.
TEST(Rsa, PrivateOperationsFromManyThreads) {
  Pair a, b;
  makePair(a, 1024);
  makePair(b, 1024, false);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        Pair& p = (i + t) % 2 ? a : b;
        Bytes m = randomBelowN(p.k), c(128), back(128);
        if (vxRsaEncrypt(&p.k, m.data(), c.data()) != kOk || vxRsaDecrypt(&p.k, c.data(), back.data()) != kOk ||
            back != m)
          ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- paddings ----

int k(const Pair& p) { return (p.bits + 7) / 8; }

// A signature is the private operation on a block that is already padded, so vxRsaDecrypt is used.
// The block must be as long as the modulus and, read as a number, below n.
Bytes sign(Pair& p, const Bytes& block) {
  Bytes s(block.size());
  EXPECT_EQ(vxRsaDecrypt(&p.k, block.data(), s.data()), kOk);
  return s;
}

TEST(RsaPadding, Pkcs1Type1BothWaysWithOpenSsl) {
  Pair p;
  makePair(p, 2048);
  ASSERT_FALSE(HasFatalFailure());
  // Pairs the module's hash id with the OpenSSL function for the same hash, so both sides put the
  // same digest prefix into the block.
  struct H {
    int id;
    const EVP_MD* (*md)();
  } hs[] = {{1, EVP_md5}, {2, EVP_sha1}, {5, EVP_sha256}, {6, EVP_sha384}, {7, EVP_sha512}};
  for (const auto& h : hs) {
    Bytes digest(static_cast<size_t>(EVP_MD_get_size(h.md())));
    RAND_bytes(digest.data(), int(digest.size()));
    Bytes block(static_cast<size_t>(k(p)));
    ASSERT_EQ(vxRsaPadForSign(digest.data(), int(digest.size()), block.data(), k(p), h.id), kOk);
    Bytes sig = sign(p, block);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.pkey, nullptr);
    EVP_PKEY_verify_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(c, h.md());
    EXPECT_EQ(EVP_PKEY_verify(c, sig.data(), sig.size(), digest.data(), digest.size()), 1) << h.id;
    // OpenSSL signs, the module verifies.
    EVP_PKEY_sign_init(c);
    // Padding and digest belong to the operation that was started last, so they are set again
    // after each init.
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(c, h.md());
    size_t sl = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(c, sig.data(), &sl, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(c);
    Bytes opened(sig.size());
    ASSERT_EQ(vxRsaEncrypt(&p.k, sig.data(), opened.data()), kOk);
    EXPECT_EQ(vxRsaUnpadAndVerify(opened.data(), k(p), digest.data(), int(digest.size()), h.id), kOk);
    // With one bit of the digest flipped the same opened block must be refused, which shows that
    // the digest is really compared.
    digest[0] ^= 1;
    EXPECT_EQ(vxRsaUnpadAndVerify(opened.data(), k(p), digest.data(), int(digest.size()), h.id), kBadData);
  }
  // Hash id 0 (CKM_RSA_PKCS): OpenSSL's raw PKCS#1 signature recovers with the module.
  Bytes data = S("payload for recovery"), sig(256), opened(256), rec(256);
  RSA* r = const_cast<RSA*>(EVP_PKEY_get0_RSA(p.pkey));
  ASSERT_EQ(RSA_private_encrypt(int(data.size()), data.data(), sig.data(), r, RSA_PKCS1_PADDING), 256);
  ASSERT_EQ(vxRsaEncrypt(&p.k, sig.data(), opened.data()), kOk);
  int n = 0;
  // Nothing but the type 1 frame is removed, so n must come out as the 20 bytes of the text.
  ASSERT_EQ(vxRsaUnpadForRecover(opened.data(), 256, 0, rec.data(), &n), kOk);
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + n), data);
}

TEST(RsaPadding, X509RawBothWaysWithOpenSsl) {
  Pair p;
  makePair(p, 1024);
  ASSERT_FALSE(HasFatalFailure());
  Bytes data = S("raw X.509 data"), block(128), sig(128), opened(128);
  // The padding is zeros on the left: the 14 bytes of data end the 128-byte block and 114 zero
  // bytes come first. OpenSSL's raw operation must give back this whole block, zeros included.
  ASSERT_EQ(vxRsaPadX509(data.data(), int(data.size()), block.data(), 128), kOk);
  ASSERT_EQ(vxRsaDecrypt(&p.k, block.data(), sig.data()), kOk);
  RSA* r = const_cast<RSA*>(EVP_PKEY_get0_RSA(p.pkey));
  ASSERT_EQ(RSA_public_decrypt(128, sig.data(), opened.data(), r, RSA_NO_PADDING), 128);
  EXPECT_EQ(opened, block);
  ASSERT_EQ(RSA_private_encrypt(128, block.data(), sig.data(), r, RSA_NO_PADDING), 128);
  ASSERT_EQ(vxRsaEncrypt(&p.k, sig.data(), opened.data()), kOk);
  EXPECT_EQ(Hex(opened.data() + 128 - data.size(), data.size()), Hex(data));
  EXPECT_EQ(Hex(opened.data(), 128 - data.size()), std::string(2 * (128 - data.size()), '0'));
}

TEST(RsaPadding, Pkcs1Type2BothWaysWithOpenSsl) {
  Pair p;
  makePair(p, 1024);
  ASSERT_FALSE(HasFatalFailure());
  // Type 2 padding costs at least 11 bytes: 00, 02, eight nonzero bytes and a 00 separator. A
  // 128-byte block therefore takes up to 117 bytes, and 118 is refused below. The buffer has one
  // byte more than the message so that its pointer is valid for length 0.
  for (int len : {0, 1, 50, 117}) {
    Bytes buf(static_cast<size_t>(len) + 1), block(128), cipher(128);
    RAND_bytes(buf.data(), len + 1);
    ASSERT_EQ(vxRsaPadForEncrypt(buf.data(), len, block.data(), 128, 0, nullptr), kOk);
    Bytes msg(buf.begin(), buf.begin() + len);
    ASSERT_EQ(vxRsaEncrypt(&p.k, block.data(), cipher.data()), kOk);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.pkey, nullptr);
    EVP_PKEY_decrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    Bytes plain(128);
    size_t pl = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(c, plain.data(), &pl, cipher.data(), cipher.size()), 1);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + long(pl)), msg);
    EVP_PKEY_encrypt_init(c);
    EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
    size_t cl = cipher.size();
    ASSERT_EQ(EVP_PKEY_encrypt(c, cipher.data(), &cl, msg.data(), msg.size()), 1);
    EVP_PKEY_CTX_free(c);
    ASSERT_EQ(vxRsaDecrypt(&p.k, cipher.data(), block.data()), kOk);
    int n = -1, q = -1;
    // With a null output the call gives just the length, which must equal the length that the real
    // call reports.
    ASSERT_EQ(vxRsaUnpadDecrypted(block.data(), 128, nullptr, &q), kOk);
    ASSERT_EQ(vxRsaUnpadDecrypted(block.data(), 128, plain.data(), &n), kOk);
    EXPECT_EQ(q, len);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), msg);
  }
  Bytes block(128);
  // The length claims more than the literal holds, so it has to be refused before the data is
  // read.
  EXPECT_EQ(vxRsaPadForEncrypt("x", 118, block.data(), 128, 0, nullptr), kBadLen);
  EXPECT_EQ(vxRsaPadForEncrypt("x", 1, block.data(), 128, 1, nullptr), kBadArg);
}

struct OaepHash {
  vxCryptoSelector sel;
  const EVP_MD* (*md)();
};

TEST(RsaPadding, OaepBothWaysWithOpenSslAndLabel) {
  Pair p;
  makePair(p, 2048);
  ASSERT_FALSE(HasFatalFailure());
  OaepHash hs[] = {{vxCryptoAlgSHA1, EVP_sha1}, {vxCryptoAlgSHA256, EVP_sha256}};
  for (const auto& h : hs) {
    for (bool withLabel : {false, true}) {
      const int hLen = EVP_MD_get_size(h.md());
      // The module takes the hash of the label and OpenSSL the label itself, so the hash is made
      // here with the same digest. A null hash stands for the empty label, which is what OpenSSL
      // uses when none is set.
      Bytes label = S("the label"), lHash(static_cast<size_t>(hLen));
      unsigned ln = 0;
      EVP_Digest(label.data(), label.size(), lHash.data(), &ln, h.md(), nullptr);
      Bytes msg = S("oaep message"), block(256), cipher(256), plain(256);
      ASSERT_EQ(vxRsaPadForEncryptOAEP(msg.data(), int(msg.size()), withLabel ? lHash.data() : nullptr, hLen, h.sel,
                                       block.data(), 256, nullptr),
                kOk);
      ASSERT_EQ(vxRsaEncrypt(&p.k, block.data(), cipher.data()), kOk);
      EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.pkey, nullptr);
      auto setup = [&] {
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(c, h.md());
        EVP_PKEY_CTX_set_rsa_mgf1_md(c, h.md());
        if (withLabel) {
          // OpenSSL takes ownership of the label and frees it, so every setup hands over a fresh
          // copy from its own allocator.
          auto* l = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
          EVP_PKEY_CTX_set0_rsa_oaep_label(c, l, int(label.size()));
        }
      };
      EVP_PKEY_decrypt_init(c);
      setup();
      size_t pl = plain.size();
      ASSERT_EQ(EVP_PKEY_decrypt(c, plain.data(), &pl, cipher.data(), cipher.size()), 1);
      EXPECT_EQ(Bytes(plain.begin(), plain.begin() + long(pl)), msg);
      EVP_PKEY_encrypt_init(c);
      setup();
      size_t cl = cipher.size();
      ASSERT_EQ(EVP_PKEY_encrypt(c, cipher.data(), &cl, msg.data(), msg.size()), 1);
      EVP_PKEY_CTX_free(c);
      ASSERT_EQ(vxRsaDecrypt(&p.k, cipher.data(), block.data()), kOk);
      int n = 0;
      ASSERT_EQ(vxRsaUnpadDecryptedOAEP(block.data(), 256, withLabel ? lHash.data() : nullptr, hLen, h.sel,
                                        plain.data(), &n),
                kOk);
      EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), msg);
      // The wrong label is refused.
      EXPECT_EQ(vxRsaUnpadDecryptedOAEP(block.data(), 256, withLabel ? nullptr : lHash.data(), hLen, h.sel,
                                        plain.data(), &n),
                kBadData);
    }
  }
}

// Padding and unpadding without a key. OAEP needs two hashes and two bytes: 128 - 2 * 20 - 2 = 86
// bytes is the longest message with SHA-1, so 0 and 86 pass and 87 fails.
TEST(RsaPadding, OaepLengths) {
  Bytes msg(87, 0x42), block(128), out(128);
  for (int len : {0, 86}) {
    int n = -1;
    ASSERT_EQ(vxRsaPadForEncryptOAEP(msg.data(), len, nullptr, 20, vxCryptoAlgSHA1, block.data(), 128, nullptr), kOk);
    ASSERT_EQ(vxRsaUnpadDecryptedOAEP(block.data(), 128, nullptr, 20, vxCryptoAlgSHA1, out.data(), &n), kOk);
    EXPECT_EQ(n, len);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(msg.begin(), msg.begin() + len));
  }
  EXPECT_EQ(vxRsaPadForEncryptOAEP(msg.data(), 87, nullptr, 20, vxCryptoAlgSHA1, block.data(), 128, nullptr), kBadLen);
  // An OAEP block must start with a zero byte; any other value is refused.
  block[0] = 1;
  int n = 0;
  EXPECT_EQ(vxRsaUnpadDecryptedOAEP(block.data(), 128, nullptr, 20, vxCryptoAlgSHA1, out.data(), &n), kBadData);
}

TEST(RsaPadding, PssBothWaysWithOpenSslForEveryTopBitCase) {
  // 1025 bits: the encoded message is one byte shorter than the modulus;
  // 1028 and 1031: only some top bits are masked.
  for (int bits : {1024, 1025, 1028, 1031, 2048}) {
    Pair p;
    makePair(p, bits);
    ASSERT_FALSE(HasFatalFailure());
    const int kk = k(p);
    Bytes digest(32), block(static_cast<size_t>(kk));
    RAND_bytes(digest.data(), 32);
    // The PSS block is as long as emBits = bits - 1 needs. For 1028 bits that is 1027 bits in 129
    // bytes with 5 top bits cleared; for 1031 it is 2 bits and for 1024 one bit. The four rounds
    // draw new salts, so the check does not hang on one lucky block.
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(vxRsaPadForSignPSS(digest.data(), 32, 32, vxCryptoAlgSHA256, vxCryptoAlgSHA256, block.data(), kk, bits,
                                   nullptr),
                kOk);
      Bytes sig = sign(p, block);
      EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(p.pkey, nullptr);
      EVP_PKEY_verify_init(c);
      EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
      EVP_PKEY_CTX_set_rsa_pss_saltlen(c, 32);
      EXPECT_EQ(EVP_PKEY_verify(c, sig.data(), sig.size(), digest.data(), 32), 1) << bits;
      EVP_PKEY_sign_init(c);
      EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
      EVP_PKEY_CTX_set_rsa_pss_saltlen(c, 32);
      size_t sl = sig.size();
      ASSERT_EQ(EVP_PKEY_sign(c, sig.data(), &sl, digest.data(), 32), 1);
      EVP_PKEY_CTX_free(c);
      Bytes opened(sig.size());
      ASSERT_EQ(vxRsaEncrypt(&p.k, sig.data(), opened.data()), kOk);
      EXPECT_EQ(vxRsaUnpadAndVerifyPSS(opened.data(), kk, bits, 32, vxCryptoAlgSHA256, vxCryptoAlgSHA256,
                                       digest.data(), 32),
                kOk)
          << bits;
      // The flipped bit is not put back, so the next round signs the changed digest.
      digest[5] ^= 1;
      EXPECT_EQ(vxRsaUnpadAndVerifyPSS(opened.data(), kk, bits, 32, vxCryptoAlgSHA256, vxCryptoAlgSHA256,
                                       digest.data(), 32),
                kBadData);
    }
  }
}

TEST(RsaPadding, PssSaltZeroIsDeterministicAndBuffersAreBounded) {
  // Without a salt nothing random goes into the block, so two calls must agree. The checks after
  // that cover the fixed last byte 0xBC and the top bit: 1024 modulus bits leave 1023 for the
  // block, so the first bit must be 0.
  Bytes digest(20, 0x3c), a(128), b(128), big(600);
  ASSERT_EQ(vxRsaPadForSignPSS(digest.data(), 20, 0, vxCryptoAlgSHA1, vxCryptoAlgSHA1, a.data(), 128, 1024, nullptr), kOk);
  ASSERT_EQ(vxRsaPadForSignPSS(digest.data(), 20, 0, vxCryptoAlgSHA1, vxCryptoAlgSHA1, b.data(), 128, 1024, nullptr), kOk);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[127], 0xBC);
  EXPECT_EQ(a[0] & 0x80, 0);
  EXPECT_EQ(vxRsaUnpadAndVerifyPSS(a.data(), 128, 1024, 0, vxCryptoAlgSHA1, vxCryptoAlgSHA1, digest.data(), 20), kOk);
  // A 600-byte block is refused although the buffer is large enough: it is above the largest size
  // the module handles. In the next call the salt is the problem, as 20 + 200 + 2 bytes do not fit
  // into 128.
  EXPECT_EQ(vxRsaPadForSignPSS(digest.data(), 20, 0, vxCryptoAlgSHA1, vxCryptoAlgSHA1, big.data(), 600, 4800, nullptr),
            kBadLen);
  EXPECT_EQ(vxRsaPadForSignPSS(digest.data(), 20, 200, vxCryptoAlgSHA1, vxCryptoAlgSHA1, a.data(), 128, 1024, nullptr),
            kBadLen);
  a[0] |= 0x80;  // a bit above emBits
  EXPECT_EQ(vxRsaUnpadAndVerifyPSS(a.data(), 128, 1024, 0, vxCryptoAlgSHA1, vxCryptoAlgSHA1, digest.data(), 20),
            kBadData);
}

TEST(RsaPadding, Pkcs1AndX509Edges) {
  Bytes data(20, 0xab), block(128), out(128);
  ASSERT_EQ(vxRsaPadForSign(data.data(), 20, block.data(), 128, 2), kOk);
  int ff = 0;
  while (block[size_t(2 + ff)] == 0xFF) ++ff;
  // The block is 00 01, the FF run, 00, the 15-byte SHA-1 prefix and the digest: 128 - 3 - 15 - 20
  // = 90. The run must have at least eight bytes, so 46 is the shortest block for this digest and
  // 45 fails.
  EXPECT_EQ(ff, 90);
  EXPECT_EQ(vxRsaPadForSign(data.data(), 20, block.data(), 45, 2), kBadLen);
  EXPECT_EQ(vxRsaPadForSign(data.data(), 20, block.data(), 128, 8), kBadArg);
  // A block whose FF run is one short of its position fails even with a 00 after it.
  Bytes bad = block;
  // The FF run covers positions 2 to 91 and the separator is at 92. This turns the last FF into
  // 00, so the run ends one byte early.
  bad[2 + 89] = 0x00;
  EXPECT_EQ(vxRsaUnpadAndVerify(bad.data(), 128, data.data(), 20, 2), kBadData);
  EXPECT_EQ(vxRsaUnpadAndVerify(block.data(), 128, data.data(), 20, 2), kOk);
  // Recover with id 0 returns everything after the 00.
  int n = 0;
  ASSERT_EQ(vxRsaPadForSign(data.data(), 20, block.data(), 128, 0), kOk);
  ASSERT_EQ(vxRsaUnpadForRecover(block.data(), 128, 0, out.data(), &n), kOk);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), data);
  // The padding takes 20 bytes under id 5 without comparing them with that hash's length, so the
  // block is well formed and the recovery fails on the prefix alone.
  ASSERT_EQ(vxRsaPadForSign(data.data(), 20, block.data(), 128, 5), kOk);
  EXPECT_EQ(vxRsaUnpadForRecover(block.data(), 128, 2, out.data(), &n), kBadData);  // prefix mismatch
  // Type 2: 7 nonzero bytes fail, 8 pass, no separator fails.
  Bytes t2(32, 0x55);
  t2[0] = 0;
  t2[1] = 2;
  t2[9] = 0;
  EXPECT_EQ(vxRsaUnpadDecrypted(t2.data(), 32, out.data(), &n), kBadData);
  t2[9] = 0x55;
  t2[10] = 0;
  ASSERT_EQ(vxRsaUnpadDecrypted(t2.data(), 32, out.data(), &n), kOk);
  EXPECT_EQ(n, 21);
  t2[10] = 0x55;
  EXPECT_EQ(vxRsaUnpadDecrypted(t2.data(), 32, out.data(), &n), kBadData);
  EXPECT_EQ(vxRsaUnpadDecrypted(t2.data(), 10, out.data(), &n), kBadData);
  // X.509: too long beats a null output.
  EXPECT_EQ(vxRsaPadX509(data.data(), 20, nullptr, 10), kBadLen);
  ASSERT_EQ(vxRsaPadX509(data.data(), 20, block.data(), 32), kOk);
  // The 20 data bytes are right-aligned in 32, so 12 zero bytes, or 24 hex digits, come first.
  EXPECT_EQ(Hex(block.data(), 32), std::string(24, '0') + Hex(data));
}

// Checks a module signature with the openssl program in a separate process, fed through files, so
// nothing set up in this process can influence the verdict.
TEST(RsaPadding, OpenSslCommandLineVerifiesAModulePssSignature) {
  Pair p;
  makePair(p, 2048);
  ASSERT_FALSE(HasFatalFailure());
  // The directory tmp below this path must already exist, since opening the files does not create
  // it.
  const char* tmp = std::getenv("VARNEX_ROOT");
  ASSERT_NE(tmp, nullptr);
  std::string dir = std::string(tmp) + "/tmp";
  std::string keyFile = dir + "/pub.pem", sigFile = dir + "/sig.bin", dgFile = dir + "/dg.bin";
  FILE* f = fopen(keyFile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PUBKEY(f, p.pkey);
  fclose(f);
  Bytes digest(32), block(256);
  RAND_bytes(digest.data(), 32);
  ASSERT_EQ(vxRsaPadForSignPSS(digest.data(), 32, 32, vxCryptoAlgSHA256, vxCryptoAlgSHA256, block.data(), 256, 2048,
                               nullptr),
            kOk);
  Bytes sig = sign(p, block);
  // Each stream is a temporary that is closed at the end of its statement, so both files are
  // complete before the command reads them.
  std::ofstream(sigFile, std::ios::binary).write(reinterpret_cast<char*>(sig.data()), long(sig.size()));
  std::ofstream(dgFile, std::ios::binary).write(reinterpret_cast<char*>(digest.data()), 32);
  // The input file is the digest itself, not a message to be hashed, and the salt length must be
  // the 32 used for signing. The program's output is discarded; exit status 0 means that the
  // signature was accepted.
  std::string cmd = "openssl pkeyutl -verify -pubin -inkey '" + keyFile + "' -in '" + dgFile + "' -sigfile '" +
                    sigFile + "' -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
