// Counting semaphores with a timed wait: a count guarded by a mutex and a
// condition variable on the monotonic clock.
#include "platform/semaphore.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

// Signal and wait hold the mutex while they test and change count, and waiters sleep on the
// condition variable as long as count is 0. The public vx_sem_ functions reach this code through a
// replaceable table of operations, which each call loads anew; kBuiltin is the default. A
// semaphore must be created first and deleted after its last wait has returned.
struct VxSemaphore {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  long count;
  long maximum;
};

namespace {

int semCreate(long maximum, long initial, vx_sem_t* out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (maximum < 1 || initial < 0 || initial > maximum) return -1;
  auto* s = new (std::nothrow) VxSemaphore;
  if (s == nullptr) return -1;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  bool ok = pthread_mutex_init(&s->mutex, nullptr) == 0;
  // A mutex that was already set up is destroyed here, so that the delete below has only memory to
  // give back.
  if (ok && pthread_cond_init(&s->cond, &attr) != 0) {
    pthread_mutex_destroy(&s->mutex);
    ok = false;
  }
  pthread_condattr_destroy(&attr);
  if (!ok) {
    delete s;
    return -1;
  }
  s->count = initial;
  s->maximum = maximum;
  *out = s;
  return 0;
}

int semSignal(vx_sem_t s) {
  if (s == nullptr) return -1;
  pthread_mutex_lock(&s->mutex);
  int rv = -1;
  // A full count is refused, which keeps count within maximum: with a maximum of 1, a second
  // signal before any wait returns -1.
  if (s->count < s->maximum) {
    ++s->count;
    pthread_cond_signal(&s->cond);
    rv = 0;
  }
  pthread_mutex_unlock(&s->mutex);
  return rv;
}

int semWait(vx_sem_t s, long timeoutMs) {
  if (s == nullptr) return -1;
  const bool forever = timeoutMs < 0 || timeoutMs >= VX_SEM_FOREVER;
  struct timespec deadline{};
  if (!forever) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    // With the clock at 5.8 s and 1500 ms to wait, this gives 6 s and 1300000000 ns, carried below
    // to 7 s and 300000000 ns.
    deadline.tv_nsec += (timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&s->mutex);
  int rv = 0;
  // A wake-up may be spurious, or another thread may take the count first, so it is tested again;
  // the absolute deadline keeps repeats from lengthening the wait.
  while (s->count == 0) {
    int w = forever ? pthread_cond_wait(&s->cond, &s->mutex)
                    : pthread_cond_timedwait(&s->cond, &s->mutex, &deadline);
    // A count that arrives together with the time-out is still taken.
    if (w == ETIMEDOUT && s->count == 0) {
      rv = VX_SEM_TIMEOUT;
      break;
    }
  }
  if (rv == 0) --s->count;
  pthread_mutex_unlock(&s->mutex);
  return rv;
}

int semDelete(vx_sem_t s) {
  if (s == nullptr) return 0;
  pthread_cond_destroy(&s->cond);
  pthread_mutex_destroy(&s->mutex);
  delete s;
  return 0;
}

const vx::SemaphoreOps kBuiltin{semCreate, semSignal, semWait, semDelete};
std::atomic<const vx::SemaphoreOps*> gOps{&kBuiltin};

}  // namespace

namespace vx {
void setSemaphoreOps(const SemaphoreOps* ops) { gOps.store(ops != nullptr ? ops : &kBuiltin); }
const SemaphoreOps& builtinSemaphoreOps() { return kBuiltin; }
}  // namespace vx

int vx_sem_create(long maximum, long initial, vx_sem_t* out) {
  return gOps.load(std::memory_order_acquire)->create(maximum, initial, out);
}
int vx_sem_signal(vx_sem_t sem) { return gOps.load(std::memory_order_acquire)->signal(sem); }
int vx_sem_wait(vx_sem_t sem, long timeoutMs) { return gOps.load(std::memory_order_acquire)->wait(sem, timeoutMs); }
int vx_sem_delete(vx_sem_t sem) { return gOps.load(std::memory_order_acquire)->destroy(sem); }
