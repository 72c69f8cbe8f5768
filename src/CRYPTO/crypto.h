// Internal declarations of the crypto unit for the rest of the module.
#pragma once

#include <cstddef>

#include "varnex/vxcrypto.h"
#include "varnex/vxrsa.h"

// Module start (called by the module initializer, in this order).
void crypto_Init();
void random_Init();

// The system random source; every function that takes a random context
// accepts null for it.
extern CryptoContext sysRandomContext;

// MGF1 (RFC 8017 B.2.1) over a hash selector; outLen at most 512.
unsigned long mgf(vxCryptoSelector hashAlg, const void* seed, int seedLen, void* out, int outLen) noexcept;

// The RSA blinding caches of every thread (values of the keys the thread
// used for private operations, among them copies of the primes): wiped.
// C_Finalize calls it; a freed key block (vxRsaFree) takes its own entries
// away, thread end and unloading the rest.
void rsaBlindingClear() noexcept;
// Tests: kept entries of the key's modulus (of all keys for null) over all
// threads, and the number of threads holding a cache.
size_t rsaBlindingEntries(const RsaKeyBlock* key) noexcept;
size_t rsaBlindingThreads() noexcept;
