// In-memory token engine for the object layer's tests: stores objects as
// templates, lists every object in FindObjects, answers token flags, hardware
// capabilities and key types as set, and refuses what the real engines
// refuse: writing or creating feature objects, and writing private objects,
// without a login on the token.
#pragma once

#include <map>
#include <vector>

#include "PKCS11/PkcsObject.h"

namespace objdouble {

struct Stored {
  Template t;
};

struct State {
  std::map<EngineHandle, Stored*> objects;
  std::vector<EngineHandle> order;  // creation order (FindObjects lists in it)
  EngineHandle next = 0x100;
  CK_ULONG loginRequired = 1;
  CK_ULONG pinInitialized = 1;
  HardwareCaps caps{};
  CK_RV keyTypeResult = CKR_OK;
  // Attributes that ReadObject answers with an error of their own (an
  // unreadable card file, say) instead of the stored value.
  std::map<CK_ATTRIBUTE_TYPE, CK_RV> readErrors;
  int readCalls = 0;
  int createCalls = 0;
  int writeCalls = 0;
  // Cryptographic operations (counted; results injectable).
  int rsaExecCalls = 0;
  int genKeyPairCalls = 0;
  int randomCalls = 0;
  int otpCalls = 0;
  CK_ULONG lastExcludeCounter = 0;
  CK_RV rsaExecResult = CKR_OK;
  CK_RV genKeyPairResult = CKR_OK;
  CK_RV randomResult = CKR_OK;
};

// The engine's single state (tests use one engine token at a time).
State& state();
// Frees every stored object and restores the defaults.
void reset();
extern const TokenEngine engine;

// RsaExecPrv: the raw private operation with the stored key's CKA_MODULUS
// and CKA_PRIVATE_EXPONENT. GenKeyPair: an OpenSSL key of the asked size and
// exponent, stored with the private template. GenerateRandom: bytes 0, 1, 2,
// ... CalculateOTP: "123456".

// Stores a complete template as an engine object (feature objects that
// formatting would make, objects of another process).
EngineHandle addObject(Template* t);
// The stored template of an engine object, or null.
Template* stored(EngineHandle h);

}  // namespace objdouble
