// Calling threads, the PKCS lock and the job worker thread.
//
// Every thread that calls into the front end gets a PkcsThread record with a
// counting semaphore on which all its waits sleep. Records of ended threads
// are marked dead by the thread-data destructor and freed by the next walk of
// the thread list. The job worker thread releases tokens that were left locked
// after their last call.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "PKCS11/pkcs.h"
#include "PKCS11/pkcs_seams.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "slots/pcsc.h"

namespace {

constexpr const char* kComponent = "PKCS11.thread";

// The thread holding the PKCS lock (0 when free). Written under the global
// mutex; read without it only by a thread comparing it with itself.
std::atomic<unsigned long> pkcsLockThreadId{0};

ListNode threads = {&threads, &threads};

pthread_t job;
bool jobStarted = false;
unsigned long jobWorkerThreadId = 0;
unsigned long finalizatorThreadId = 0;

unsigned long self() noexcept { return static_cast<unsigned long>(pthread_self()); }

[[noreturn]] void lockAssert(const char* expression) noexcept {
  std::fprintf(stderr, "Assertion failed: %s (PKCS11/PkcsThread)\n", expression);
  std::abort();
}

void sleepMs(long ms) noexcept {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

inline PkcsThread* recordOf(ListNode* n) noexcept { return reinterpret_cast<PkcsThread*>(n); }

void freeRecord(PkcsThread* t) noexcept {
  listRemove(&t->links);
  vx_sem_delete(t->semaphore);
  vxFreeMemory(t->lastSlotStates);
  vxFreeMemory(t);
}

// A thread that ended while it still owned a token (a transaction left open
// by VXC_BeginTransaction) gives the token up: the entry depth is void, a
// locked device gets the delayed release of an ordinary leave, and the threads
// waiting for the token are woken. The device lock itself cannot be released
// here (this runs under the global mutex, possibly on the ending thread); the
// job worker releases it after the delay unless another call takes it over
// first. Runs under the global mutex.
void endOwnedTransaction(PkcsThread* dead) noexcept {
  PkcsToken* token = dead->ownedToken;
  if (token == nullptr) return;
  dead->ownedToken = nullptr;
  token->lock = 0;
  if (token->lockState == 2 && !isVirtualToken(token)) {
    token->pending = uint64_t(pkcsNowMs()) | 1;
    token->lockState = 0;
  } else if (isVirtualToken(token)) {
    token->lockState = 0;
  }
  for (ListNode* n = threads.next; n != &threads; n = n->next) {
    PkcsThread* t = recordOf(n);
    if (t->alive != 0 && t->awaitedToken == token) vx_sem_signal(t->semaphore);
  }
}

// Walks the live records, freeing the dead ones on the way. fn returns true
// to stop; the record it stopped at is returned. Runs under the global mutex.
template <class F>
PkcsThread* walkThreads(F fn) noexcept {
  GlobalLockGuard g;
  for (ListNode* n = threads.next; n != &threads;) {
    ListNode* next = n->next;
    PkcsThread* t = recordOf(n);
    if (t->alive == 0) {
      endOwnedTransaction(t);
      freeRecord(t);
    } else if (fn(t)) {
      return t;
    }
    n = next;
  }
  return nullptr;
}

void* jobWorkerThread(void*) {
  vx::Trace t(kComponent, "jobWorkerThread");
  t.enter();
  if (pkcsFuncProlog() != CKR_OK) return nullptr;
  jobWorkerThreadId = self();
  for (;;) {
    (void)getCurrentPkcsThread();
    if (pkcsRefCount == 0) break;
    pkcsUnlockPendentTokens();
    if (pkcsRefCount <= 0) break;
    (void)threadWait(200);
  }
  pkcsFuncEpilog();
  t.leave(0);
  return nullptr;
}

}  // namespace

// ---- Test seam ----------------------------------------------------------------

namespace vx::seam {
int (*jobThreadCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = nullptr;
}

// ---- PKCS lock ------------------------------------------------------------------

void pkcsLock() noexcept {
  globalLock();
  if (pkcsLockThreadId.load(std::memory_order_relaxed) != 0) lockAssert("pkcsLockThreadId==0");
  pkcsLockThreadId.store(self(), std::memory_order_relaxed);
}

void pkcsUnlock() noexcept {
  if (pkcsLockThreadId.load(std::memory_order_relaxed) != self()) lockAssert("pkcsLockThreadId==pthread_self()");
  pkcsLockThreadId.store(0, std::memory_order_relaxed);
  globalUnlock();
}

bool pkcsLockHeld() noexcept { return pkcsLockThreadId.load(std::memory_order_relaxed) == self(); }

// ---- Thread records ---------------------------------------------------------------

PkcsThread* getCurrentPkcsThread() noexcept {
  GlobalLockGuard g;
  const unsigned long me = self();
  PkcsThread* found = walkThreads([me](PkcsThread* t) { return t->threadId == me; });
  if (found != nullptr) return found;
  ThreadData* td = getTlsData();
  if (td == nullptr) return nullptr;
  auto* rec = static_cast<PkcsThread*>(vxAllocateMemory(long(sizeof(PkcsThread))));
  if (rec == nullptr) return nullptr;
  vxZeroMemory(rec, long(sizeof(PkcsThread)));
  if (vx_sem_create(0x7fffffff, 0, &rec->semaphore) != 0) {
    vxFreeMemory(rec);
    return nullptr;
  }
  rec->alive = 1;
  rec->threadId = me;
  listInsertAfter(&threads, &rec->links);
  td->pkcsThread = rec;
  return rec;
}

int threadWait(long ms) noexcept {
  PkcsThread* me = getCurrentPkcsThread();
  if (me == nullptr) return 0;
  vx_sem_t sem = me->semaphore;
  pkcsUnlock();
  int rv = vx_sem_wait(sem, ms < 0 ? VX_SEM_FOREVER : ms);
  if (rv != 0 && ms == 0) sleepMs(10);
  pkcsLock();
  return rv == 0 ? 1 : 0;
}

void signalPkcsToken(PkcsToken* token) noexcept {
  walkThreads([token](PkcsThread* t) {
    if (t->awaitedToken == token) vx_sem_signal(t->semaphore);
    return false;
  });
}

void signalPkcsFinalizator() noexcept {
  if (finalizatorThreadId == 0) return;
  const unsigned long id = finalizatorThreadId;
  walkThreads([id](PkcsThread* t) {
    if (t->threadId == id) {
      vx_sem_signal(t->semaphore);
      return true;
    }
    return false;
  });
}

void signalAllPkcsThreads() noexcept {
  walkThreads([](PkcsThread* t) {
    vx_sem_signal(t->semaphore);
    return false;
  });
}

PkcsThread* getPkcsTokenThread(PkcsToken* token) noexcept {
  return walkThreads([token](PkcsThread* t) { return t->ownedToken == token; });
}

PkcsThread* findPkcsTrackerThread(CK_ULONG hTracker) noexcept {
  if (hTracker == 0) return nullptr;
  return walkThreads([hTracker](PkcsThread* t) { return t->hTracker == hTracker; });
}

PkcsThread* getPkcsThreadForScardWait() noexcept {
  return walkThreads([](PkcsThread* t) { return t->inScardWait != 0; });
}

void signalTrackers(int cancel) noexcept {
  PkcsThread* waiter = getPkcsThreadForScardWait();
  if (waiter != nullptr && cancel != 0) {
    const uint32_t count = waiter->scardWaitCount;
    // The waiter's record stays while it is inside the wait (its thread is
    // alive), so it may be read again after each pass.
    while (getPkcsThreadForScardWait() == waiter && waiter->scardWaitCount == count) {
      (void)scardCancel(waiter->scardContext);
      pkcsUnlock();
      sleepMs(10);
      pkcsLock();
    }
    return;
  }
  walkThreads([](PkcsThread* t) {
    if (t->waitingForTracker != 0) vx_sem_signal(t->semaphore);
    return false;
  });
}

bool isJobWorkerThread() noexcept { return jobWorkerThreadId != 0 && jobWorkerThreadId == self(); }

// ---- Job worker thread ------------------------------------------------------------

bool createPkcsJob() noexcept {
  auto create = vx::seam::jobThreadCreate != nullptr ? vx::seam::jobThreadCreate : pthread_create;
  jobStarted = create(&job, nullptr, jobWorkerThread, nullptr) == 0;
  return jobStarted;
}

void joinPkcsJob() noexcept {
  if (!jobStarted) return;
  pkcsUnlock();
  pthread_join(job, nullptr);
  pkcsLock();
  jobStarted = false;
  jobWorkerThreadId = 0;
}

void ensureNoPkcsFunctions() noexcept {
  vx::Trace t(kComponent, "ensureNoPkcsFunctions");
  t.enter();
  finalizatorThreadId = self();
  // Every live thread is woken: the job worker leaves its loop, and a call
  // waiting for another thread's token sees the finalisation and fails.
  signalAllPkcsThreads();
  signalTrackers(1);
  while (pkcsFuncCount > 0) {
    if (getCurrentPkcsThread() == nullptr) {
      // Without a record there is nothing to sleep on: poll.
      pkcsUnlock();
      sleepMs(10);
      pkcsLock();
    } else {
      (void)threadWait(-1);
    }
  }
  finalizatorThreadId = 0;
  t.leave(0);
}

void freePkcsThreads() noexcept {
  GlobalLockGuard g;
  while (threads.next != &threads) freeRecord(recordOf(threads.next));
}

namespace {
// Thread records of the parent, left behind in a child: kept reachable,
// never used again (their threads do not exist here).
ListNode forsakenThreads = {&forsakenThreads, &forsakenThreads};
}  // namespace

void threadsForgetAfterFork() noexcept {
  listMoveAll(&forsakenThreads, &threads);
  jobStarted = false;
  jobWorkerThreadId = 0;
  finalizatorThreadId = 0;
  pkcsLockThreadId.store(0, std::memory_order_relaxed);
}

size_t pkcsThreadRecordCount() noexcept {
  GlobalLockGuard g;
  return listSize(&threads);
}

// Called by the thread-data destructor on the ending thread. The record in the
// thread's data may be a stale one from before a full finalisation, so it is
// marked only when it is still in the list and belongs to this thread.
void markPkcsThreadToFree(void* threadData) {
  auto* td = static_cast<ThreadData*>(threadData);
  if (td == nullptr || td->pkcsThread == nullptr) return;
  GlobalLockGuard g;
  const unsigned long me = self();
  for (ListNode* n = threads.next; n != &threads; n = n->next) {
    PkcsThread* t = recordOf(n);
    if (t == td->pkcsThread && t->threadId == me) {
      t->alive = 0;
      endOwnedTransaction(t);
      break;
    }
  }
  td->pkcsThread = nullptr;
}
