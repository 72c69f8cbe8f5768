// The module's load-time initializer and unload-time terminator.
//
// Loading the library runs dll_Init once, unloading runs dll_Final once (the
// loader serialises both; they take no lock). Everything else in the module
// relies on dll_Init having run before its first call.
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstring>

#include "FORMAT5/format5_init.h"
#include "TOOL/threaddata.h"
#include "cardfs/cachefile_init.h"
#include "engines/engine_init.h"

// Start and end work of the other layers. They are looked up weakly so the
// module links while layers are still missing; each is called only when
// present.
void crypto_Init() __attribute__((weak, visibility("hidden")));
void random_Init() __attribute__((weak, visibility("hidden")));
void log_Init() __attribute__((weak, visibility("hidden")));
void prop_Init() __attribute__((weak, visibility("hidden")));
void prop_Final() __attribute__((weak, visibility("hidden")));
extern "C" CK_RV C_Finalize(CK_VOID_PTR reserved) __attribute__((weak, visibility("default")));

namespace vx {

// Test seam: the names of the steps that the initializer and terminator ran,
// in order, separated by spaces (steps whose layer is absent are left out).
// Kept in plain storage so it works before any C++ object is constructed.
static char gModuleSteps[512];

const char* moduleSteps() noexcept { return gModuleSteps; }
void clearModuleSteps() noexcept { gModuleSteps[0] = '\0'; }

}  // namespace vx

namespace {

void step(const char* name) {
  size_t used = std::strlen(vx::gModuleSteps);
  size_t n = std::strlen(name);
  if (used + n + 2 > sizeof vx::gModuleSteps) return;
  if (used != 0) vx::gModuleSteps[used++] = ' ';
  std::memcpy(vx::gModuleSteps + used, name, n + 1);
}

template <class F>
void call(F* fn, const char* name) {
  if (fn != nullptr) {
    fn();
    step(name);
  }
}

}  // namespace

void dll_Init() noexcept {
  // The AES implementation (OpenSSL) builds no tables of its own here.
  // The global lock and the thread-data key come first; their failure leaves
  // getTlsData answering null, which every caller handles.
  tool_Init();
  step("lock+key");
  call(crypto_Init, "crypto_Init");
  call(random_Init, "random_Init");
  // The trace settings are read before the property table is defined, and
  // both before any card path constant is set.
  call(log_Init, "log_Init");
  call(prop_Init, "prop_Init");
  call(cardos_Init, "cardos_Init");
  call(vxj_Init, "vxj_Init");
  call(format5_Init, "format5_Init");
  call(cacheFile_Init, "cacheFile_Init");
}

void dll_Final() noexcept {
  // With the flag set, C_Finalize finalises the front end whatever the
  // nesting of C_Initialize calls; its result is of no use here.
  dllFinalization = 1;
  step("dllFinalization");
  if (C_Finalize != nullptr) {
    (void)C_Finalize(nullptr);
    step("C_Finalize");
  }
  call(cacheFile_Final, "cacheFile_Final");
  call(prop_Final, "prop_Final");
  // The trace log and protected memory stay until the process ends: other
  // threads may still have trace files open.
  tool_Final();
  step("key+lock");
}

namespace {

__attribute__((constructor)) void moduleLoad() { dll_Init(); }

__attribute__((destructor)) void moduleUnload() { dll_Final(); }

}  // namespace
