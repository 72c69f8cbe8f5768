// Entry points whose work is not built yet. Each runs the entry frame (so the
// initialisation check and the count of calls in flight stay right) and
// answers CKR_FUNCTION_NOT_SUPPORTED. An entry point leaves this file when
// its real implementation is written: delete its line here.
#include <p11-kit/pkcs11.h>

#include "PKCS11/pkcs.h"
#include "varnex/vxc.h"

#define VX_PENDING(name, args)                                \
  VX_API CK_RV name args {                                    \
    PkcsCall call;                                            \
    if (!call.ok()) return call.result();                     \
    return call.finish(CKR_FUNCTION_NOT_SUPPORTED);           \
  }
#define VX_PENDING_VXC(name, args)                            \
  VX_API CK_RV name args noexcept {                           \
    PkcsCall call;                                            \
    if (!call.ok()) return call.result();                     \
    return call.finish(CKR_FUNCTION_NOT_SUPPORTED);           \
  }

// ---- Standard entry points ----

// ---- Vendor entry points ----
