// Internal declarations of the crypto unit for the rest of the module.
#pragma once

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
