// The Java Card applet token engine as it stands before its own files: no
// ATR is recognised, so no other operation is ever reached.
#include "PKCS11/pkcs.h"

namespace {

CK_RV refuse(const unsigned char*, CK_ULONG) noexcept { return CKR_TOKEN_NOT_RECOGNIZED; }

constexpr TokenEngine refusingEngine() noexcept {
  TokenEngine e{};
  e.cardToken = 1;
  e.Probe = refuse;
  return e;
}

}  // namespace

const TokenEngine vxjToken = refusingEngine();
