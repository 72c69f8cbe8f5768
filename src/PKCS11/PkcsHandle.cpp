// The handle table: every handle given to applications (sessions, objects,
// trackers) comes from here, unique across kinds.
//
// 256 buckets by the low byte. A handle is 28 bits: a random high part above
// a 16-bit counter that never resets, redrawn while below 255 or present.
#include "PKCS11/pkcs.h"
#include "TOOL/sysfile.h"
#include "TOOL/threaddata.h"

namespace {

// Bucket heads of circular lists. An empty bucket points at itself, so the heads must pass through
// listInit before a walk.
ListNode handles[256];
bool handlesReady = false;
// Guarded by the global lock. It wraps from 65535 to 0, which the presence check in
// createPkcsHandle allows for.
uint16_t counter = 0;

inline HandleEntry* entryOf(ListNode* n) noexcept { return reinterpret_cast<HandleEntry*>(n); }

// Takes no lock itself, so the caller must hold the global lock while it uses the result. Handle 0
// is the failure value of createPkcsHandle and is not searched for.
HandleEntry* lookup(CK_ULONG handle) noexcept {
  if (!handlesReady || handle == 0) return nullptr;
  ListNode* head = &handles[handle & 0xFF];
  for (ListNode* n = head->next; n != head; n = n->next) {
    if (entryOf(n)->handle == handle) return entryOf(n);
  }
  return nullptr;
}

}  // namespace

void pkcsHandlesInitialize() noexcept {
  GlobalLockGuard g;
  for (ListNode& h : handles) listInit(&h);
  handlesReady = true;
}

// Frees the table entries only; the records their pointers refer to belong to other code.
void pkcsHandlesFinalize() noexcept {
  GlobalLockGuard g;
  if (!handlesReady) return;
  for (ListNode& h : handles) {
    while (h.next != &h) {
      ListNode* n = h.next;
      listRemove(n);
      vxFreeMemory(n);
    }
  }
  handlesReady = false;
}

CK_ULONG createPkcsHandle(uint32_t kind, void* pointer) noexcept {
  GlobalLockGuard g;
  if (!handlesReady) return 0;
  ++counter;
  CK_ULONG handle;
  do {
    // With std_rand giving 0x7ABC1234 and counter 0x0012, the handle is 0x02340012 and goes to
    // bucket 0x12. Consecutive counters thus land in neighbouring buckets.
    handle = ((CK_ULONG(unsigned(std_rand())) << 16) | counter) & 0x0FFFFFFFUL;
  } while (handle < 255 || lookup(handle) != nullptr);
  auto* e = static_cast<HandleEntry*>(vxAllocateMemory(long(sizeof(HandleEntry))));
  if (e == nullptr) return 0;
  e->kind = kind;
  e->handle = handle;
  e->pointer = pointer;
  listInsertAfter(&handles[handle & 0xFF], &e->links);
  return handle;
}

void freePkcsHandle(CK_ULONG handle) noexcept {
  GlobalLockGuard g;
  HandleEntry* e = lookup(handle);
  if (e == nullptr) return;
  listRemove(&e->links);
  vxFreeMemory(e);
}

// The entry may be freed once the global lock is released, so callers hold it across the call and
// the use. A handle of another kind yields null.
HandleEntry* findPkcsHandle(uint32_t kind, CK_ULONG handle) noexcept {
  HandleEntry* e = lookup(handle);
  return e != nullptr && e->kind == kind ? e : nullptr;
}

// The pointer stored for a session handle is its token, not the session record.
PkcsToken* findTokenBySessionHandle(CK_ULONG handle) noexcept {
  GlobalLockGuard g;
  HandleEntry* e = findPkcsHandle(HANDLE_SESSION, handle);
  return e != nullptr ? static_cast<PkcsToken*>(e->pointer) : nullptr;
}

size_t pkcsHandleCount() noexcept {
  GlobalLockGuard g;
  if (!handlesReady) return 0;
  size_t n = 0;
  for (ListNode& h : handles) n += listSize(&h);
  return n;
}
