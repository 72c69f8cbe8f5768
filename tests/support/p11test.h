// Helpers shared by the module-level tests: byte strings, RSA keys made by
// OpenSSL as an independent reference, and a fake token served from the
// object store double behind the front end.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "PKCS11/format.h"
#include "PKCS11/pkcs.h"
#include "support/doubles/fake_engines.h"
#include "support/doubles/objects_engine.h"
#include "varnex/vxc.h"

namespace p11test {

using Bytes = std::vector<unsigned char>;

// An RSA key parameter as big-endian bytes without leading zeros.
inline Bytes bnBytes(EVP_PKEY* k, const char* name) {
  BIGNUM* x = nullptr;
  EVP_PKEY_get_bn_param(k, name, &x);
  Bytes b(size_t(BN_num_bytes(x)));
  BN_bn2bin(x, b.data());
  BN_free(x);
  return b;
}

// OpenSSL's names of the RSA key parts, in the order of kRsaAttrs.
inline const char* const kRsaParams[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                          OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                          OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
inline const CK_ATTRIBUTE_TYPE kRsaAttrs[8] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                               CKA_PRIME_1, CKA_PRIME_2,         CKA_EXPONENT_1,
                                               CKA_EXPONENT_2, CKA_COEFFICIENT};

// A new RSA key pair made by OpenSSL, with its eight parts.
struct RsaKey {
  EVP_PKEY* pkey;
  Bytes part[8];
  Bytes &n = part[0], &e = part[1], &d = part[2], &p = part[3], &q = part[4], &dp = part[5], &dq = part[6],
        &qi = part[7];
  explicit RsaKey(int bits) : pkey(EVP_RSA_gen(unsigned(bits))) {
    for (int i = 0; i < 8; ++i) part[i] = bnBytes(pkey, kRsaParams[i]);
  }
  ~RsaKey() { EVP_PKEY_free(pkey); }
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;
};

// Calls of the object store double a test's fake token takes over besides
// the token flags, capabilities, key types and object calls.
enum ObjectExtras : unsigned {
  kRsaPrivate = 1,  // RsaExecPrv
  kKeyPairs = 2,    // GenKeyPair
  kRandomOtp = 4,   // GenerateRandom and CalculateOTP
};

// Serves the fake token engine from the object store double.
inline void takeObjectCalls(TokenEngine& e, unsigned extras) {
  const TokenEngine& o = objdouble::engine;
  e.GetTokenFlag = o.GetTokenFlag;
  e.GetHardwareCaps = o.GetHardwareCaps;
  e.GetKeyTypeSupported = o.GetKeyTypeSupported;
  e.DestroyObject = o.DestroyObject;
  e.ReadObject = o.ReadObject;
  e.GetObjectSize = o.GetObjectSize;
  e.FindObjects = o.FindObjects;
  e.CreateObject = o.CreateObject;
  e.WriteObject = o.WriteObject;
  if (extras & kRsaPrivate) e.RsaExecPrv = o.RsaExecPrv;
  if (extras & kKeyPairs) e.GenKeyPair = o.GenKeyPair;
  if (extras & kRandomOtp) {
    e.GenerateRandom = o.GenerateRandom;
    e.CalculateOTP = o.CalculateOTP;
  }
}

// Installs fake slot engine 0, initialises the module and opens a virtual
// session (*h).
inline void startModule(CK_SESSION_HANDLE* h) {
  vxtest::installEngines({&vxtest::fakeSlots(0)});
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(VXC_CreateVirtualSession(h), CKR_OK);
}

// Ends every initialisation of the module and puts its engines back.
inline void stopModule() {
  while (C_Finalize(nullptr) == CKR_OK) {
  }
  vxtest::restoreEngines();
}

// The user PIN (user true) or the SO PIN of a format request.
inline std::string formatPin(const TokenFormatParams* p, bool user) {
  unsigned char pin[FORMAT_PIN_MAX + 1];
  CK_ULONG len = 0;
  EXPECT_EQ(formatGetPin(p, user, pin, &len), CKR_OK);
  return std::string(reinterpret_cast<char*>(pin), len);
}

}  // namespace p11test
