// In-memory token engine for the login and token-information tests: the
// object store of the object layer's double (objdouble) plus user and SO PINs
// with retry counters, a PIN history, token flags, a second-authentication
// PIN, a challenge with its expected response, memory sizes and versions.
// Every operation is counted; any operation can be made to fail.
//
// install() registers it behind the first fake slot engine (fakeSlots(0))
// for the next first C_Initialize; vxtest::restoreEngines() undoes that.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "PKCS11/PkcsObject.h"
#include "support/doubles/fake_engines.h"
#include "support/doubles/objects_engine.h"

namespace logindouble {

struct State {
  std::string userPin = "user1234";
  std::string soPin = "so123456";
  int userTries = 3, userMax = 3;
  int soTries = 3, soMax = 3;
  std::string secondPin = "second12";
  std::vector<std::string> history;  // earlier user PINs, newest last
  std::map<CK_FLAGS, CK_ULONG> flags;  // GetTokenFlag answers; absent bits leave the preset
  std::map<std::string, CK_RV> failures;
  std::map<std::string, int> calls;
  bool userIn = false, soIn = false;
  std::string challenge = "CHALLNGE";
  std::string response = "RESPONSE";
  std::string lastPin;  // last PIN given to InitPin or UnlockComplete
  CK_ULONG lastRetryMax = 0, lastToBeChanged = 0, lastHistorySize = 0;
  EngineHandle lastKey = 0;
  CK_ULONG totalMem = 65536, freeMem = 32768;
  CK_VERSION hw{3, 1}, fw{4, 2};
  std::string serial = "LOGIN0001";
};

State& state();
// Restores the defaults (and resets the object store of objdouble).
void reset();
const TokenEngine& engine();
// Registers fakeSlots(0) with `count` slots (all holding a token) and this
// engine for the next first C_Initialize.
void install(uint32_t count = 1);
int calls(const std::string& op);

// Adds the token object with these integer/boolean attributes (booleans are
// the CKA_/VXCKA_ types of boolean format) and a label.
EngineHandle addTokenObject(const std::map<CK_ATTRIBUTE_TYPE, CK_ULONG>& values, const std::string& label = "");
// Adds a PIN-policy object with these values.
EngineHandle addPinPolicy(const std::map<CK_ATTRIBUTE_TYPE, CK_ULONG>& values);
// Adds an RSA private key token object; alwaysAuthenticate sets CKA_ALWAYS_AUTHENTICATE.
EngineHandle addPrivateKey(bool alwaysAuthenticate, bool isPrivate = true);

}  // namespace logindouble
