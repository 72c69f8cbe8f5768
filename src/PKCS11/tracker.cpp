// Trackers: handles that bind a thread's C_WaitForSlotEvent so that another
// thread can end that wait by destroying the handle.
#include <time.h>

#include "PKCS11/slotlist.h"
#include "TOOL/trace.h"
#include "slots/pcsc.h"
#include "varnex/vxc.h"

namespace {

// Creates and destroys tracker handles, and wakes the thread waiting on a tracker when it is
// destroyed. A waiter blocked on its semaphore is signalled; one inside a smart card wait has that
// wait cancelled.
constexpr const char* kComponent = "PKCS11.track";

void pause10ms() noexcept {
  timespec ts{0, 10 * 1000 * 1000};
  // nanosleep writes the remaining time back into ts, so an interrupted pause continues instead of
  // starting over.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

VX_API CK_RV VXC_CreateTracker(CK_ULONG_PTR pTracker, CK_ULONG reserved) noexcept {
  vx::Trace t(kComponent, "VXC_CreateTracker");
  t.ptr("pTracker", pTracker).hex("reserved", reserved).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pTracker == nullptr || reserved != 0) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  const CK_ULONG h = createPkcsHandle(HANDLE_TRACKER, nullptr);
  if (h == 0) return t.leave(call.finish(CKR_HOST_MEMORY));
  *pTracker = h;
  t.leaving().hex("*pTracker", h);
  return t.leave(call.finish(CKR_OK));
}

VX_API CK_RV VXC_DestroyTracker(CK_ULONG hTracker) noexcept {
  vx::Trace t(kComponent, "VXC_DestroyTracker");
  t.hex("hTracker", hTracker).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (hTracker == 0 || findPkcsHandle(HANDLE_TRACKER, hTracker) == nullptr)
    return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  freePkcsHandle(hTracker);
  PkcsThread* waiter = findPkcsTrackerThread(hTracker);
  CK_RV rv = CKR_OK;
  if (waiter != nullptr) {
    // Cleared before the wake-up, so the waiter no longer refers to the freed handle.
    waiter->hTracker = 0;
    if (waiter->inScardWait == 0) {
      vx_sem_signal(waiter->semaphore);
    } else {
      (void)scardCancel(waiter->scardContext);
      // The lock is released during the pause so the cancelled thread can take it; finalisation
      // may begin meanwhile, hence the check after relocking.
      pkcsUnlock();
      pause10ms();
      pkcsLock();
      if (pkcsFinalizing()) rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    }
  }
  return t.leave(call.finish(rv));
}
