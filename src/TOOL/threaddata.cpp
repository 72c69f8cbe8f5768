// Per-thread data behind one thread-specific key, and the global recursive
// lock.
#include "TOOL/threaddata.h"

#include <pthread.h>

#include <atomic>

#include "varnex/vxtool.h"

// Thread-end work of the other layers. They are looked up weakly so that the
// foundation links and runs on its own; each is called only when present.
void markPkcsThreadToFree(void* threadData) __attribute__((weak, visibility("hidden")));
void prop_TlsFinalize(void* threadProps) __attribute__((weak, visibility("hidden")));
void log_TlsFinalize(void* logState) __attribute__((weak, visibility("hidden")));

int dllFinalization = 0;

namespace {

// Statically initialised, so the lock is usable even before the initializer
// runs; tool_Init makes it again after a tool_Final.
pthread_mutex_t globalLocker = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
bool lockDestroyed = false;

pthread_key_t tlsIndex;
std::atomic<bool> keyReady{false};
// Set by tool_Final: after the terminator no key may be made again on demand,
// because its destructor would point into a library that is being unloaded.
std::atomic<bool> toolFinalised{false};

// Set while the calling thread's block is being destroyed: a request for thread
// data from the thread-end work must not make a new block (it would never be
// freed, or would be destroyed again in a loop).
thread_local bool tlsDestroying = false;

void destroyBlock(ThreadData* td) {
  if (td == nullptr) return;
  if (markPkcsThreadToFree != nullptr) markPkcsThreadToFree(td);
  if (prop_TlsFinalize != nullptr) prop_TlsFinalize(td->props);
  td->props = nullptr;
  if (log_TlsFinalize != nullptr) log_TlsFinalize(td->logState);
  td->logState = nullptr;
  vxFreeMemory(td);
}

void tlsThreadDestroy(void* block) {
  if (block == nullptr) return;
  tlsDestroying = true;  // the thread is ending; it stays set
  destroyBlock(static_cast<ThreadData*>(block));
}

// unix_create_mutex: a POSIX mutex of the recursive type.
int createRecursiveMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  int rv = pthread_mutexattr_init(&attr);
  if (rv != 0) return rv;
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  rv = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return rv;
}

// Makes the thread-data key once.
bool createKey() {
  if (keyReady.load(std::memory_order_acquire)) return true;
  globalLock();
  bool ok = keyReady.load(std::memory_order_relaxed);
  if (!ok) {
    ok = pthread_key_create(&tlsIndex, tlsThreadDestroy) == 0;
    if (ok) keyReady.store(true, std::memory_order_release);
  }
  globalUnlock();
  return ok;
}

}  // namespace

void globalLockResetAfterFork() noexcept {
  // The child's only thread holds the lock since the fork handler's prepare
  // step, but as a thread of the parent: a recursive mutex knows its owner
  // by thread id, which differs here. A fresh mutex replaces it.
  if (!lockDestroyed) (void)createRecursiveMutex(&globalLocker);
}

bool tool_Init() noexcept {
  if (lockDestroyed) {
    createRecursiveMutex(&globalLocker);
    lockDestroyed = false;
  }
  toolFinalised.store(false, std::memory_order_release);
  return createKey();
}

void tool_Final() noexcept {
  toolFinalised.store(true, std::memory_order_release);
  if (keyReady.load(std::memory_order_acquire)) {
    // The unloading thread's block would outlive the key (and keep its trace
    // file open): end it here as its thread's end would.
    auto* td = static_cast<ThreadData*>(pthread_getspecific(tlsIndex));
    if (td != nullptr) {
      bool was = tlsDestroying;
      tlsDestroying = true;
      pthread_setspecific(tlsIndex, nullptr);
      destroyBlock(td);
      tlsDestroying = was;
    }
    keyReady.store(false, std::memory_order_release);
    pthread_key_delete(tlsIndex);
  }
  if (!lockDestroyed) {
    pthread_mutex_destroy(&globalLocker);
    lockDestroyed = true;
  }
}

ThreadData* getTlsData() noexcept {
  if (tlsDestroying) return nullptr;
  if (!keyReady.load(std::memory_order_acquire)) {
    // Without the initializer (foundation tests) the key is made on first use.
    if (toolFinalised.load(std::memory_order_acquire) || !createKey()) return nullptr;
  }
  auto* td = static_cast<ThreadData*>(pthread_getspecific(tlsIndex));
  if (td != nullptr) return td;
  td = static_cast<ThreadData*>(vxAllocateMemory(long(sizeof(ThreadData))));
  if (td == nullptr) return nullptr;
  vxZeroMemory(td, long(sizeof(ThreadData)));
  if (pthread_setspecific(tlsIndex, td) != 0) {
    vxFreeMemory(td);
    return nullptr;
  }
  return td;
}

void setErrorInfo(int index, unsigned long value) noexcept {
  if (index < 0 || index >= VX_ERRINFO_COUNT) return;
  if (ThreadData* td = getTlsData()) td->errorInfo[index] = value;
}

unsigned long getErrorInfo(int index) noexcept {
  if (index < 0 || index >= VX_ERRINFO_COUNT || tlsDestroying) return 0;
  // Reading makes no block: a thread without one has no error information.
  if (!keyReady.load(std::memory_order_acquire)) return 0;
  auto* td = static_cast<ThreadData*>(pthread_getspecific(tlsIndex));
  return td != nullptr ? td->errorInfo[index] : 0;
}

int globalLock() noexcept { return pthread_mutex_lock(&globalLocker); }

int globalUnlock() noexcept { return pthread_mutex_unlock(&globalLocker); }
