// The module entry frame: initialisation and finalisation with their nesting
// count, the module information, the prolog and epilog of every exported
// call, status-code conversion, the per-thread error information and the
// property calls.
#include <pthread.h>
#include <sys/utsname.h>
#include <time.h>

#include <cstring>

#include "CRYPTO/crypto.h"
#include "PKCS11/pkcs.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "varnex/vxc.h"
#include "varnex/vxprop.h"

namespace {

constexpr const char* kComponent = "PKCS11.main";

void padCopy(CK_UTF8CHAR* dst, size_t size, const char* text) noexcept {
  std::memset(dst, ' ', size);
  size_t n = std::strlen(text);
  std::memcpy(dst, text, n < size ? n : size);
}

void traceVersions(vx::Trace& t) noexcept {
  if (!t.on()) return;
  t.text("VarnexVersion", "5.0.44.0").out("Varnex Version");
  struct utsname sys;
  if (uname(&sys) == 0) {
    t.text("sys.sysname", sys.sysname)
        .text("sys.nodename", sys.nodename)
        .text("sys.release", sys.release)
        .text("sys.machine", sys.machine)
        .num("process64", 0);
    t.out("OS Version");
  }
}

// Fork handlers. A PKCS#11 application that forks expects the child to start
// with an uninitialised module (its first C_Initialize starts clean). The
// global mutex is held across the fork, so no other thread is halfway through
// a change of the records the child inherits; the child gets a fresh mutex and
// leaves the parent's records behind: no lock, thread, session or handle of
// the parent survives in it.
//
// The job worker gives a token's device up outside the global mutex, inside
// the slot engine (the PC/SC client library has locks of its own): a fork in
// that moment would copy those locks held into the child, whose first
// C_Initialize would wait for them for ever. The fork
// waits for the release to end; the wait is bounded for a thread that forks
// while it holds the global mutex itself (the worker cannot come back then).
void forkPrepare() {
  (void)globalLock();
  for (int i = 0; i < 5000 && pkcsDeviceReleasesRunning() != 0; ++i) {
    (void)globalUnlock();
    timespec ms{0, 1000000L};
    (void)nanosleep(&ms, nullptr);
    (void)globalLock();
  }
}
void forkParent() { (void)globalUnlock(); }
void forkChild() {
  globalLockResetAfterFork();
  GlobalLockGuard g;
  if (pkcsRefCount != 0 || pkcsFuncCount != 0) {
    tokensForgetAfterFork();
    pkcsHandlesFinalize();
    threadsForgetAfterFork();
    pkcsRefCount = 0;
    pkcsFuncCount = 0;
  }
}
void registerForkHandlers() { (void)pthread_atfork(forkPrepare, forkParent, forkChild); }

}  // namespace

int32_t pkcsRefCount = 0;
uint32_t pkcsFuncCount = 0;

// ---- Prolog and epilog ------------------------------------------------------------

CK_RV pkcsFuncProlog() noexcept {
  pkcsLock();
  if (pkcsRefCount <= 0) {
    pkcsUnlock();
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  ++pkcsFuncCount;
  if (ThreadData* td = getTlsData()) {
    for (unsigned long& w : td->errorInfo) w = 0;
  }
  return CKR_OK;
}

void pkcsFuncEpilog() noexcept {
  if (--pkcsFuncCount == 0) signalPkcsFinalizator();
  pkcsUnlock();
}

// ---- PkcsCall ------------------------------------------------------------------------

CK_RV PkcsCall::enterSlot(CK_SLOT_ID slotID) noexcept { return pkcsSlotEnter(&token_, slotID); }

CK_RV PkcsCall::enterSession(CK_SESSION_HANDLE hSession, PkcsSession** session) noexcept {
  return pkcsSessionEnter(&token_, hSession, session);
}

CK_RV PkcsCall::enterObject(CK_SESSION_HANDLE hSession, PkcsSession** session, CK_OBJECT_HANDLE hObject,
                            PkcsObject** object) noexcept {
  return pkcsObjectEnter(&token_, hSession, session, hObject, object);
}

CK_RV PkcsCall::enterForClose(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, PkcsSession** session) noexcept {
  return pkcsTokenEnterForClose(&token_, slotID, hSession, session);
}

void PkcsCall::leave() noexcept {
  if (token_ != nullptr) {
    flush_ = pkcsTokenLeave(token_);
    token_ = nullptr;
  }
}

void PkcsCall::keepEntered() noexcept { keep_ = true; }

CK_RV PkcsCall::finish(CK_RV rv) noexcept {
  if (!open_) return rv_ != CKR_OK ? rv_ : convertErrorToPkcs11(rv);
  open_ = false;
  if (token_ != nullptr) {
    if (keep_) pkcsLock();  // the token stays entered and owned
    else flush_ = pkcsTokenLeave(token_);
    token_ = nullptr;
  }
  // A change that could not be written back is not reported as done.
  if (rv == CKR_OK && flush_ != CKR_OK) rv = flush_;
  rv = convertErrorToPkcs11(rv);
  pkcsFuncEpilog();
  return rv;
}

// ---- Status codes and error information --------------------------------------------

CK_RV convertErrorToPkcs11(CK_RV value) noexcept {
  if (value < 0xFFFF0000UL || value > 0xFFFFFFFFUL) return value;
  switch (value) {
    case VX_E_GENERIC:
    case VX_E_GENERAL:
    case VX_E_NOT_SUPPORTED:
    case VX_E_TYPE_MISMATCH:
    case VX_E_NO_SUCH_PROPERTY:
    case VX_E_WRONG_STATE:
      return CKR_FUNCTION_FAILED;
    case VX_E_BAD_ARGUMENT: return CKR_ARGUMENTS_BAD;
    case VX_E_BAD_DATA: return CKR_DATA_INVALID;
    case VX_E_BAD_LENGTH: return CKR_DATA_LEN_RANGE;
    case VX_E_NO_MEMORY: return CKR_HOST_MEMORY;
    case VX_E_ACCESS_DENIED: return CKR_USER_NOT_LOGGED_IN;
    case VX_E_NOT_FOUND: return VXCKR_NOT_FOUND;
    case VX_E_ALREADY_EXISTS: return VXCKR_ALREADY_EXISTS;
    case VX_E_CARD_MEMORY_FULL: return CKR_DEVICE_MEMORY;
    case VX_E_PIN_INCORRECT: return CKR_PIN_INCORRECT;
    case VX_E_PIN_LOCKED: return CKR_PIN_LOCKED;
    case VX_E_DEVICE_REMOVED: return CKR_DEVICE_REMOVED;
    case VX_E_TOKEN_NOT_PRESENT: return CKR_TOKEN_NOT_PRESENT;
    case VX_E_CANCELLED: return CKR_FUNCTION_CANCELED;
    case VX_E_TOKEN_UNKNOWN: return CKR_TOKEN_NOT_RECOGNIZED;
    case VX_E_CANNOT_LOCK: return CKR_CANT_LOCK;
    default: return CKR_DEVICE_ERROR;  // no more items, busy, reader unavailable, unlisted
  }
}

void setExtError(unsigned long value) noexcept { setErrorInfo(VX_ERRINFO_EXTENDED, value); }
unsigned long getExtError() noexcept { return getErrorInfo(VX_ERRINFO_EXTENDED); }
void setPqExtInfo(unsigned long flags) noexcept { setErrorInfo(VX_ERRINFO_PIN_QUALITY, flags); }
unsigned long getPqExtInfo() noexcept { return getErrorInfo(VX_ERRINFO_PIN_QUALITY); }

// ---- Initialisation and finalisation ----------------------------------------------

VX_API CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  vx::Trace t(kComponent, "C_Initialize");
  t.ptr("pInitArgs", pInitArgs).enter();
  traceVersions(t);
  static pthread_once_t forkHandlers = PTHREAD_ONCE_INIT;
  (void)pthread_once(&forkHandlers, registerForkHandlers);
  pkcsLock();
  ++pkcsFuncCount;
  CK_RV rv = CKR_OK;
  if (pkcsRefCount < 0) {
    rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  } else if (++pkcsRefCount == 1) {
    pkcsHandlesInitialize();
    // A slot engine that fails leaves a module without slots; that is not
    // reported (the module still offers its host-side work).
    (void)tokensInitialize();
    if (!createPkcsJob()) {
      // Without the job worker no delayed release would ever run and the
      // finalisation would have nothing to join: undo and fail.
      t.out("job worker thread not started");
      tokensFinalize();
      pkcsHandlesFinalize();
      freePkcsThreads();
      pkcsRefCount = 0;
      rv = CKR_FUNCTION_FAILED;
    }
  }
  if (--pkcsFuncCount == 0) signalPkcsFinalizator();
  pkcsUnlock();
  if (rv == CKR_OK) pkcsRegisterExitHandler();
  return t.leave(rv);
}

VX_API CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  vx::Trace t(kComponent, "C_Finalize");
  t.ptr("pReserved", pReserved).enter();
  pkcsLock();
  if (pReserved != nullptr) {
    pkcsUnlock();
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  }
  if (pkcsRefCount <= 0) {
    pkcsUnlock();
    return t.leave(CK_RV(CKR_CRYPTOKI_NOT_INITIALIZED));
  }
  if (dllFinalization == 0) {
    if (--pkcsRefCount > 0) {
      pkcsUnlock();
      return t.leave(CK_RV(CKR_OK));
    }
    int tolerant = 0;
    if (vxPropGetInt("TolerantFinalize", &tolerant) == 0 && tolerant != 0) dllFinalization = 1;
  }
  pkcsRefCount = -1;
  ensureNoPkcsFunctions();
  joinPkcsJob();
  pkcsRefCount = 0;
  tokensFinalize();
  pkcsHandlesFinalize();
  freePkcsThreads();
  // The blinding values and prime copies every thread kept of the keys.
  rsaBlindingClear();
  pkcsUnlock();
  return t.leave(CK_RV(CKR_OK));
}

// ---- Lock-free calls ---------------------------------------------------------------

VX_API CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  vx::Trace t(kComponent, "C_GetInfo");
  t.ptr("pInfo", pInfo).enter();
  if (pInfo == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  pInfo->cryptokiVersion = {2, 1};
  padCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Talvor Ltd.");
  pInfo->flags = 0;
  padCopy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Varnex PKCS#11");
  pInfo->libraryVersion = {5, 0};
  if (t.on()) {
    t.leaving()
        .hex("s->flags", pInfo->flags)
        .hex("pkVer", (2u << 8) | 1u)
        .buf("s->manufacturerID", pInfo->manufacturerID, sizeof pInfo->manufacturerID, VXLOG_TEXT)
        .buf("s->libraryDescription", pInfo->libraryDescription, sizeof pInfo->libraryDescription, VXLOG_TEXT)
        .hex("libVer", (5u << 8) | 0u);
  }
  return t.leave(CK_RV(CKR_OK));
}

VX_API CK_RV VXC_CheckFeature(CK_ULONG ulFeatureCode) noexcept {
  vx::Trace t(kComponent, "VXC_CheckFeature");
  t.hex("ulFeatureCode", ulFeatureCode).enter();
  return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
}

VX_API CK_RV VXC_GetErrorInfo(CK_ULONG code, CK_ULONG_PTR pParameter) noexcept {
  vx::Trace t(kComponent, "VXC_GetErrorInfo");
  t.num("code", code).ptr("pParameter", pParameter).enter();
  if (code >= VX_ERRINFO_COUNT) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  ThreadData* td = getTlsData();
  if (td == nullptr) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  if (pParameter != nullptr) {
    *pParameter = td->errorInfo[code];
    t.leaving().hex("*pParameter", *pParameter);
  }
  return t.leave(CK_RV(CKR_OK));
}

// ---- Function status --------------------------------------------------------------

VX_API CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  vx::Trace t(kComponent, "C_GetFunctionStatus");
  t.hex("hSession", hSession).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  return t.leave(call.finish(CKR_FUNCTION_NOT_PARALLEL));
}

VX_API CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  vx::Trace t(kComponent, "C_CancelFunction");
  t.hex("hSession", hSession).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  return t.leave(call.finish(CKR_FUNCTION_NOT_PARALLEL));
}

// ---- Properties ----------------------------------------------------------------------

// Integer property values cross the interface as 32-bit ints (4 bytes).
VX_API CK_RV VXC_SetProperty(const char* name, CK_VOID_PTR pBuffer, CK_ULONG ulBufferLen, CK_FLAGS flags,
                             CK_VOID_PTR pReserved) noexcept {
  vx::Trace t(kComponent, "VXC_SetProperty");
  t.text("name", name).ptr("pBuffer", pBuffer).num("ulBufferLen", ulBufferLen).hex("flags", flags).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  CK_RV rv = CKR_OK;
  int type = 0;
  if (pReserved != nullptr || name == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (vxPropGetType(name, &type) != 0) {
    rv = CKR_FUNCTION_FAILED;
  } else if (pBuffer == nullptr) {
    (void)vxPropReset(name);
  } else if (type == VX_PROP_TYPE_INT) {
    // The value is read only within the length the caller gave.
    int32_t value;
    if (ulBufferLen < sizeof value) {
      rv = CKR_ARGUMENTS_BAD;
    } else {
      std::memcpy(&value, pBuffer, sizeof value);
      unsigned long r = (flags & VXC_PROP_THREAD) ? vxPropSetThreadInt(name, value) : vxPropSetInt(name, value);
      if (r != 0) rv = CKR_FUNCTION_FAILED;
    }
  } else {
    // The text must end within the length the caller gave.
    const char* text = static_cast<const char*>(pBuffer);
    if (std::memchr(text, '\0', ulBufferLen) == nullptr) {
      rv = CKR_ARGUMENTS_BAD;
    } else {
      unsigned long r = (flags & VXC_PROP_THREAD) ? vxPropSetThreadStr(name, text) : vxPropSetStr(name, text);
      if (r != 0) rv = CKR_FUNCTION_FAILED;
    }
  }
  return t.leave(call.finish(rv));
}

VX_API CK_RV VXC_GetProperty(const char* name, CK_VOID_PTR pBuffer, CK_ULONG_PTR pulBufferLen,
                             CK_VOID_PTR pReserved) noexcept {
  vx::Trace t(kComponent, "VXC_GetProperty");
  t.text("name", name).ptr("pBuffer", pBuffer).ptr("pulBufferLen", pulBufferLen).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pReserved != nullptr || pulBufferLen == nullptr || name == nullptr)
    return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  const CK_ULONG capacity = *pulBufferLen & ~CK_ULONG(0x80000000UL);
  int type = 0;
  if (vxPropGetType(name, &type) != 0) return t.leave(call.finish(CKR_FUNCTION_FAILED));
  CK_RV rv = CKR_OK;
  if (type == VX_PROP_TYPE_STR) {
    char text[VX_PROP_VALUE_SIZE] = {};
    if (vxPropGetStr(name, text) != 0) return t.leave(call.finish(CKR_FUNCTION_FAILED));
    text[sizeof text - 1] = '\0';
    const CK_ULONG len = std::strlen(text) + 1;
    *pulBufferLen = len;
    if (pBuffer != nullptr) {
      if (capacity >= len) {
        std::memcpy(pBuffer, text, len);
        t.leaving().buf("pBuffer", text, len - 1, VXLOG_TEXT);
      } else {
        rv = CKR_BUFFER_TOO_SMALL;
      }
    }
  } else {
    *pulBufferLen = sizeof(int32_t);
    int value = 0;
    if (vxPropGetInt(name, &value) != 0) return t.leave(call.finish(CKR_FUNCTION_FAILED));
    if (pBuffer != nullptr) {
      if (capacity >= sizeof(int32_t)) {
        int32_t v = value;
        std::memcpy(pBuffer, &v, sizeof v);
        t.leaving().num("pBuffer", uint32_t(v));
      } else {
        rv = CKR_BUFFER_TOO_SMALL;
      }
    }
  }
  return t.leave(call.finish(rv));
}
