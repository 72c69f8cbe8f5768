// RSA key block and raw RSA operations on OpenSSL big numbers. The public
// operation is a Montgomery exponentiation; the private operation (CRT or the
// private exponent alone) is blinded and uses OpenSSL's constant-time
// exponentiation. Key completion (R_Canonize) and prime generation from the
// caller's random context are done here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include <pthread.h>
#include <unistd.h>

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

// ---- blinding ----
//
// The private operation is blinded: c' = c * A mod n, m' = c'^d, m = m' * Ai
// with A = r^e and Ai = r^-1 for a random r. Making a pair needs a modular
// inverse, which costs about as much as the CRT exponentiations themselves,
// so each thread keeps the pairs of its last few moduli and advances a pair by
// squaring after every use (A^2 = (r^2)^e, Ai^2 = (r^2)^-1), making a fresh
// one every 32 uses and after fork. Fresh pairs are made four at a time with
// one inversion (the inverse of the product of four random values gives the
// inverse of each with a few multiplications); the three spare pairs wait in
// the entry for the next renewals and are dropped after fork, so a child
// never uses a pair its parent also holds. The pair is kept in Montgomery form
// (A * R and Ai * R mod n), so blinding, unblinding and each squaring are one
// Montgomery multiplication each. Beside the pair the entry keeps the
// Montgomery contexts of n, p and q, so a CRT call does not rebuild them.
// An entry is found by comparing n and e in full (public values, an ordinary
// comparison), and its prime contexts are used only while p and q equal the
// primes they were built from (a block with the same n but other or faulty
// primes gets its own); the copies of p and q are wiped with the entry, as
// are the contexts. The caches are kept per thread (see BlindingRegistry):
// a freed key's entries are wiped in every thread, every entry at
// C_Finalize, a thread's cache at its end.

struct BlindingEntry {
  unsigned char n[sizeof(RsaKeyBlock::modulus)] = {};
  unsigned char e[sizeof(RsaKeyBlock::publicExponent)] = {};
  unsigned char p[sizeof(RsaKeyBlock::prime1)] = {};
  unsigned char q[sizeof(RsaKeyBlock::prime2)] = {};
  BIGNUM* A = nullptr;   // A * R mod n
  BIGNUM* Ai = nullptr;  // Ai * R mod n
  BIGNUM* spareA[3] = {};   // pairs for the next renewals, in Montgomery form
  BIGNUM* spareAi[3] = {};  // spareA[0 .. spares - 1] and spareAi[...] hold them
  int spares = 0;
  BN_MONT_CTX* montN = nullptr;
  BN_MONT_CTX* montP = nullptr;  // built from p and q above; both or neither
  BN_MONT_CTX* montQ = nullptr;
  // p and q take the same number of words, so c < n < p * R_p and
  // c < q * R_q: one Montgomery reduction brings c below each prime.
  bool sameWords = false;
  int uses = 0;
  pid_t pid = 0;
  unsigned long stamp = 0;
  void clearPrimes() {
    BN_MONT_CTX_free(montP);
    BN_MONT_CTX_free(montQ);
    montP = montQ = nullptr;
    sameWords = false;
    wipe(p, sizeof p);
    wipe(q, sizeof q);
  }
  void clearSpares() {
    for (int i = 0; i < 3; ++i) {
      BN_clear_free(spareA[i]);
      BN_clear_free(spareAi[i]);
      spareA[i] = spareAi[i] = nullptr;
    }
    spares = 0;
  }
  void clear() {
    clearPrimes();
    clearSpares();
    BN_clear_free(A);
    BN_clear_free(Ai);
    BN_MONT_CTX_free(montN);
    A = Ai = nullptr;
    montN = nullptr;
    wipe(n, sizeof n);
    wipe(e, sizeof e);
    uses = 0;
  }
};

// A thread's entries. The owner takes `lock` around each use; the wipes of
// other threads (vxRsaFree, rsaBlindingClear, unloading) take it to clear
// entries under the owner.
struct BlindingCache {
  BlindingEntry entries[4];
  unsigned long clock = 0;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  BlindingCache* next = nullptr;  // in the registry
  BlindingCache* prev = nullptr;
  void clear() {
    for (auto& e : entries) e.clear();
    clock = 0;
  }
};

// Every thread's cache is in one registry, so that a freed key's entries,
// all entries at C_Finalize and everything at unloading can be wiped.
//
// The thread's cache is reached through a plain thread_local pointer: a
// thread_local with a destructor would make the C library keep the module
// mapped after dlclose for good. Thread end wipes and frees the cache
// through a pthread key destructor instead; the key is deleted when the
// module is unloaded (after every cache is wiped and freed), so no thread
// that ends later calls into an unmapped module. After fork the child takes
// the caches of the threads that did not follow it out of the registry and
// frees them (wiped); its own thread's cache stays.
struct BlindingRegistry {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  BlindingCache* head = nullptr;
  pthread_key_t key{};
  bool keyMade = false;
  // Unloading (or exit): no cache is used or made any more; a thread still
  // running would find its freed cache through its pointer otherwise.
  std::atomic<bool> closed{false};
  ~BlindingRegistry();
};

BlindingRegistry g_blinding;
thread_local BlindingCache* t_blinding = nullptr;

void unlinkCache(BlindingCache* c) {
  if (c->prev != nullptr)
    c->prev->next = c->next;
  else
    g_blinding.head = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  c->next = c->prev = nullptr;
}

void freeCache(BlindingCache* c) {
  c->clear();
  pthread_mutex_destroy(&c->lock);
  wipe(c, sizeof *c);
  delete c;
}

// pthread key destructor: the ending thread's cache.
void threadEnded(void* p) {
  auto* c = static_cast<BlindingCache*>(p);
  pthread_mutex_lock(&g_blinding.lock);
  const bool freed = g_blinding.closed.load(std::memory_order_relaxed);  // by the unloading
  if (!freed) unlinkCache(c);
  pthread_mutex_unlock(&g_blinding.lock);
  if (freed) return;
  if (t_blinding == c) t_blinding = nullptr;
  freeCache(c);
}

void forkPrepare() { pthread_mutex_lock(&g_blinding.lock); }
void forkParent() { pthread_mutex_unlock(&g_blinding.lock); }
void forkChild() {
  pthread_mutex_init(&g_blinding.lock, nullptr);
  for (BlindingCache* c = g_blinding.head; c != nullptr;) {
    BlindingCache* next = c->next;
    if (c != t_blinding) {
      unlinkCache(c);
      freeCache(c);  // its thread is gone; its lock may have been held
    }
    c = next;
  }
}

BlindingRegistry::~BlindingRegistry() {
  pthread_mutex_lock(&lock);
  closed.store(true, std::memory_order_release);
  while (head != nullptr) {
    BlindingCache* c = head;
    unlinkCache(c);
    pthread_mutex_lock(&c->lock);  // an operation still running ends first
    pthread_mutex_unlock(&c->lock);
    freeCache(c);
  }
  if (keyMade) pthread_key_delete(key);
  keyMade = false;
  pthread_mutex_unlock(&lock);
  t_blinding = nullptr;
}

// The calling thread's cache, locked; null when none can be had (no memory,
// unloading), and the operation then runs without a kept entry.
BlindingCache* lockCache() {
  if (g_blinding.closed.load(std::memory_order_acquire)) return nullptr;
  BlindingCache* c = t_blinding;
  if (c == nullptr) {
    pthread_mutex_lock(&g_blinding.lock);
    if (!g_blinding.closed && !g_blinding.keyMade) {
      g_blinding.keyMade = pthread_key_create(&g_blinding.key, threadEnded) == 0;
      if (g_blinding.keyMade) (void)pthread_atfork(forkPrepare, forkParent, forkChild);
    }
    if (!g_blinding.closed && g_blinding.keyMade) c = new (std::nothrow) BlindingCache;
    if (c != nullptr && pthread_setspecific(g_blinding.key, c) != 0) {
      delete c;
      c = nullptr;
    }
    if (c != nullptr) {
      c->next = g_blinding.head;
      if (c->next != nullptr) c->next->prev = c;
      g_blinding.head = c;
      t_blinding = c;
    }
    pthread_mutex_unlock(&g_blinding.lock);
    if (c == nullptr) return nullptr;
  }
  pthread_mutex_lock(&c->lock);
  return c;
}

// Clears, in every thread's cache, the entries that match (all entries for
// a null modulus).
void wipeEntries(const unsigned char* modulus, const unsigned char* exponent) {
  pthread_mutex_lock(&g_blinding.lock);
  for (BlindingCache* c = g_blinding.head; c != nullptr; c = c->next) {
    pthread_mutex_lock(&c->lock);
    for (auto& e : c->entries) {
      if (modulus == nullptr ||
          (std::memcmp(e.n, modulus, sizeof e.n) == 0 && std::memcmp(e.e, exponent, sizeof e.e) == 0))
        e.clear();
    }
    pthread_mutex_unlock(&c->lock);
  }
  pthread_mutex_unlock(&g_blinding.lock);
}

// Four fresh pairs for n and e: the first into A and Ai, the others into the
// spares; all in Montgomery form. With r1..r4 random, t = (r1 r2 r3 r4)^-1
// gives each inverse from the running products.
unsigned long makeFourPairs(BlindingEntry& b, const BIGNUM* n, const BIGNUM* e, BN_CTX* ctx) {
  Bn r[4], prod[4], inv, rinv;
  for (int i = 0; i < 4; ++i)
    if (!r[i].p || !prod[i].p) return kNoMemory;
  if (!inv.p || !rinv.p) return kNoMemory;
  for (int i = 0; i < 3; ++i) {
    if (b.spareA[i] == nullptr) b.spareA[i] = BN_new();
    if (b.spareAi[i] == nullptr) b.spareAi[i] = BN_new();
    if (!b.spareA[i] || !b.spareAi[i]) return kNoMemory;
  }
  BIGNUM* outA[4] = {b.A, b.spareA[0], b.spareA[1], b.spareA[2]};
  BIGNUM* outAi[4] = {b.Ai, b.spareAi[0], b.spareAi[1], b.spareAi[2]};
  for (int tries = 0; tries < 32; ++tries) {
    bool drawn = true;
    for (int i = 0; i < 4 && drawn; ++i) {
      if (!BN_priv_rand_range(r[i], n)) return kGeneric;
      drawn = !BN_is_zero(r[i]) && !BN_is_one(r[i]);
    }
    if (!drawn) continue;
    if (!BN_copy(prod[0], r[0])) return kGeneric;
    for (int i = 1; i < 4; ++i)
      if (!BN_mod_mul(prod[i], prod[i - 1], r[i], n, ctx)) return kGeneric;
    // The product is secret: invert it without branches on its value.
    BN_set_flags(prod[3], BN_FLG_CONSTTIME);
    if (BN_mod_inverse(inv, prod[3], n, ctx) == nullptr) continue;  // a value shares a factor with n
    // inv = (r1 .. ri)^-1 at step i: ri^-1 = inv * (r1 .. ri-1), then
    // inv * ri = (r1 .. ri-1)^-1.
    for (int i = 3; i >= 0; --i) {
      if (i > 0) {
        if (!BN_mod_mul(rinv, inv, prod[i - 1], n, ctx) || !BN_mod_mul(inv, inv, r[i], n, ctx)) return kGeneric;
      } else if (!BN_copy(rinv, inv)) {
        return kGeneric;
      }
      if (!BN_to_montgomery(outAi[i], rinv, b.montN, ctx) || !BN_mod_exp_mont(outA[i], r[i], e, n, ctx, b.montN) ||
          !BN_to_montgomery(outA[i], outA[i], b.montN, ctx))
        return kGeneric;
    }
    b.spares = 3;
    b.uses = 0;
    b.pid = getpid();
    return kOk;
  }
  return kGeneric;
}

// A fresh pair into A and Ai: a spare one, else four new ones. After fork
// the spares (made by the parent) are dropped first.
unsigned long makeBlinding(BlindingEntry& b, const BIGNUM* n, const BIGNUM* e, BN_CTX* ctx) {
  if (b.pid != getpid()) b.clearSpares();
  if (b.spares == 0) return makeFourPairs(b, n, e, ctx);
  --b.spares;
  BN_swap(b.A, b.spareA[b.spares]);
  BN_swap(b.Ai, b.spareAi[b.spares]);
  BN_clear(b.spareA[b.spares]);
  BN_clear(b.spareAi[b.spares]);
  b.uses = 0;
  return kOk;
}

// The thread's blinding entry for the key, made when missing or stale.
unsigned long blindingFor(BlindingCache& cache, const RsaKeyBlock* k, const BIGNUM* n, const BIGNUM* e,
                          BN_CTX* ctx, BlindingEntry** out) {
  unsigned long rv = kOk;
  BlindingEntry* hit = nullptr;
  BlindingEntry* oldest = &cache.entries[0];
  for (auto& b : cache.entries) {
    if (b.montN != nullptr && std::memcmp(b.n, k->modulus, sizeof b.n) == 0 &&
        std::memcmp(b.e, k->publicExponent, sizeof b.e) == 0)
      hit = &b;
    if (b.stamp < oldest->stamp) oldest = &b;
  }
  if (hit == nullptr) {
    hit = oldest;
    hit->clear();
    hit->A = BN_new();
    hit->Ai = BN_new();
    hit->montN = BN_MONT_CTX_new();
    if (!hit->A || !hit->Ai || !hit->montN || !BN_MONT_CTX_set(hit->montN, n, ctx)) {
      hit->clear();
      return kNoMemory;
    }
    std::memcpy(hit->n, k->modulus, sizeof hit->n);
    std::memcpy(hit->e, k->publicExponent, sizeof hit->e);
    rv = makeBlinding(*hit, n, e, ctx);
  } else if (hit->uses >= 32 || hit->pid != getpid()) {
    rv = makeBlinding(*hit, n, e, ctx);
  }
  if (rv != kOk) {
    hit->clear();
    return rv;
  }
  hit->stamp = ++cache.clock;
  *out = hit;
  return kOk;
}

// Advances the pair after a use: (A * R)^2 * R^-1 = A^2 * R.
bool advanceBlinding(BlindingEntry& b, BN_CTX* ctx) {
  ++b.uses;
  return BN_mod_mul_montgomery(b.A, b.A, b.A, b.montN, ctx) != 0 &&
         BN_mod_mul_montgomery(b.Ai, b.Ai, b.Ai, b.montN, ctx) != 0;
}

// m = c^d mod n with the private exponent alone (blinded, constant-time).
bool rsaprivatefunc2(const RsaKeyBlock* k, const BIGNUM* c, const BIGNUM* n, BN_MONT_CTX* montN, BIGNUM* m,
                     BN_CTX* ctx) {
  Bn d(field(k->privateExponent));
  if (!d.p) return false;
  BN_set_flags(d, BN_FLG_CONSTTIME);
  return BN_mod_exp_mont_consttime(m, c, d, n, ctx, montN) != 0;
}

int words(const BIGNUM* v) { return (BN_num_bits(v) + BN_BITS2 - 1) / BN_BITS2; }

// The entry's Montgomery contexts of p and q (flagged constant-time), built
// when missing or made from other primes than the key's.
bool primeContexts(BlindingEntry& b, const RsaKeyBlock* k, const BIGNUM* p, const BIGNUM* q, BN_CTX* ctx) {
  if (b.montP != nullptr && CRYPTO_memcmp(b.p, k->prime1, sizeof b.p) == 0 &&
      CRYPTO_memcmp(b.q, k->prime2, sizeof b.q) == 0)
    return true;
  b.clearPrimes();
  b.montP = BN_MONT_CTX_new();
  b.montQ = BN_MONT_CTX_new();
  if (!b.montP || !b.montQ || !BN_MONT_CTX_set(b.montP, p, ctx) || !BN_MONT_CTX_set(b.montQ, q, ctx)) {
    b.clearPrimes();
    return false;
  }
  b.sameWords = words(p) == words(q);
  std::memcpy(b.p, k->prime1, sizeof b.p);
  std::memcpy(b.q, k->prime2, sizeof b.q);
  return true;
}

// r = c mod the prime of mont: c * R^-1 by one Montgomery reduction, then
// times R (for c < prime * R), else a division.
bool reduce(BIGNUM* r, const BIGNUM* c, const BIGNUM* prime, BN_MONT_CTX* mont, bool montgomery, BN_CTX* ctx) {
  if (!montgomery) return BN_nnmod(r, c, prime, ctx) != 0;
  return BN_from_montgomery(r, c, mont, ctx) != 0 && BN_to_montgomery(r, r, mont, ctx) != 0;
}

// m = c^d mod n through the CRT values (constant-time exponentiations).
bool rsaCrt(const RsaKeyBlock* k, BlindingEntry& b, const BIGNUM* c, BIGNUM* m, BN_CTX* ctx) {
  Bn p(field(k->prime1)), q(field(k->prime2)), dp(field(k->exponent1)), dq(field(k->exponent2)),
      qi(field(k->coefficient)), cp, cq, m1, m2, h;
  if (!p.p || !q.p || !dp.p || !dq.p || !qi.p || !cp.p || !cq.p || !m1.p || !m2.p || !h.p) return false;
  for (BIGNUM* x : {p.p, q.p, dp.p, dq.p, qi.p}) BN_set_flags(x, BN_FLG_CONSTTIME);
  if (!BN_is_odd(p) || !BN_is_odd(q)) return false;
  if (!primeContexts(b, k, p, q, ctx)) return false;
  BN_set_flags(const_cast<BIGNUM*>(c), BN_FLG_CONSTTIME);
  if (!reduce(cp, c, p, b.montP, b.sameWords, ctx) || !reduce(cq, c, q, b.montQ, b.sameWords, ctx)) return false;
  if (!BN_mod_exp_mont_consttime_x2(m1, cp, dp, p, b.montP, m2, cq, dq, q, b.montQ, ctx)) return false;
  // h = qInv * (m1 - m2) mod p; m = m2 + h * q. With qInv below p the product
  // is (h * qInv * R^-1) * R, two Montgomery multiplications instead of a
  // division; a coefficient at or above p (never made here) takes the
  // division.
  if (!BN_mod_sub(h, m1, m2, p, ctx)) return false;
  if (BN_ucmp(qi, p) < 0) {
    if (!BN_mod_mul_montgomery(h, h, qi, b.montP, ctx) || !BN_to_montgomery(h, h, b.montP, ctx)) return false;
  } else if (!BN_mod_mul(h, h, qi, p, ctx)) {
    return false;
  }
  return BN_mul(m, h, q, ctx) && BN_add(m, m, m2);
}

unsigned long rsaPrivate(BlindingCache& cache, const RsaKeyBlock* key, const void* in, void* out) {
  const bool crt = present(key->coefficient);
  Ctx ctx;
  Bn n(field(key->modulus)), e(field(key->publicExponent)), c(BN_bin2bn(static_cast<const unsigned char*>(in),
                                                                          modLen(key->bits), nullptr));
  Bn cb, mb, m, check;
  if (!ctx.p || !n.p || !e.p || !c.p || !cb.p || !mb.p || !m.p || !check.p) return kNoMemory;
  if (BN_cmp(c, n) >= 0) return kBadData;
  if (!BN_is_odd(n)) return kBadData;
  BlindingEntry* b = nullptr;
  unsigned long rv = blindingFor(cache, key, n, e, ctx, &b);
  if (rv != kOk) return rv;
  // Blind, exponentiate, unblind. A CRT result is checked against the public
  // exponent first: a wrong one (faulty CRT values or a computing fault)
  // would reveal a factor of n, so it is never returned; the private
  // exponent gives the result instead when the key has it.
  if (!BN_mod_mul_montgomery(cb, c, b->A, b->montN, ctx)) return kGeneric;  // c * (A * R) * R^-1
  if (crt) {
    if (!rsaCrt(key, *b, cb, mb, ctx) || !BN_mod_exp_mont(check, mb, e, n, ctx, b->montN)) return kGeneric;
    if (BN_cmp(check, cb) != 0) {
      if (!present(key->privateExponent)) return kBadData;
      if (!rsaprivatefunc2(key, cb, n, b->montN, mb, ctx)) return kGeneric;
    }
  } else if (!rsaprivatefunc2(key, cb, n, b->montN, mb, ctx)) {
    return kGeneric;
  }
  if (!BN_mod_mul_montgomery(m, mb, b->Ai, b->montN, ctx)) return kGeneric;  // m' * (Ai * R) * R^-1
  if (!advanceBlinding(*b, ctx)) {
    b->clear();
    return kGeneric;
  }
  if (BN_bn2binpad(m, static_cast<unsigned char*>(out), modLen(key->bits)) < 0) return kGeneric;
  return kOk;
}

// The private operation with the thread's cache, or with a cache of its
// own (wiped afterwards) when the thread has none.
unsigned long rsaPrivateCached(const RsaKeyBlock* key, const void* in, void* out) {
  if (BlindingCache* c = lockCache()) {
    unsigned long rv = rsaPrivate(*c, key, in, out);
    pthread_mutex_unlock(&c->lock);
    return rv;
  }
  auto* own = new (std::nothrow) BlindingCache;
  if (own == nullptr) return kNoMemory;
  unsigned long rv = rsaPrivate(*own, key, in, out);
  freeCache(own);
  return rv;
}

}  // namespace

void rsaBlindingClear() noexcept { wipeEntries(nullptr, nullptr); }

size_t rsaBlindingEntries(const RsaKeyBlock* key) noexcept {
  size_t n = 0;
  pthread_mutex_lock(&g_blinding.lock);
  for (BlindingCache* c = g_blinding.head; c != nullptr; c = c->next) {
    pthread_mutex_lock(&c->lock);
    for (auto& e : c->entries) {
      if (e.montN == nullptr) continue;
      if (key == nullptr || std::memcmp(e.n, key->modulus, sizeof e.n) == 0) ++n;
    }
    pthread_mutex_unlock(&c->lock);
  }
  pthread_mutex_unlock(&g_blinding.lock);
  return n;
}

size_t rsaBlindingThreads() noexcept {
  size_t n = 0;
  pthread_mutex_lock(&g_blinding.lock);
  for (BlindingCache* c = g_blinding.head; c != nullptr; c = c->next) ++n;
  pthread_mutex_unlock(&g_blinding.lock);
  return n;
}

extern "C" {

VX_EXPORT unsigned long vxRsaInit(RsaKeyBlock* key) noexcept {
  if (key == nullptr) return kBadArg;
  wipe(key, sizeof *key);
  return kOk;
}

VX_EXPORT unsigned long vxRsaFree(RsaKeyBlock* key) noexcept {
  if (key == nullptr) return kBadArg;
  // What the private operations of any thread keep of the key goes with it.
  if (present(key->modulus)) wipeEntries(key->modulus, key->publicExponent);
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
  // Secret values: divisions and the inversion run without branches on them.
  for (BIGNUM* x : {p.p, q.p, d.p, pm1.p, qm1.p, phi.p}) BN_set_flags(x, BN_FLG_CONSTTIME);
  bool ok = BN_mul(n, p, q, ctx) && BN_num_bits(n) == bits && BN_sub(pm1, p, BN_value_one()) &&
            BN_sub(qm1, q, BN_value_one()) && BN_mul(phi, pm1, qm1, ctx) &&
            BN_mod_inverse(d, E, phi, ctx) != nullptr;
  if (ok) {
    BN_set_flags(d, BN_FLG_CONSTTIME);
    ok = BN_mod(dp, d, pm1, ctx) && BN_mod(dq, d, qm1, ctx);
  }
  if (ok) ok = BN_mod_inverse(qi, q, p, ctx) != nullptr;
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
  return rsaPrivateCached(key, in, out);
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
