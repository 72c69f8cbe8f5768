// Counting semaphores with a timed wait, used for the calling threads' waits.
#pragma once

// No time limit for vx_sem_wait.
constexpr long VX_SEM_FOREVER = 0x7fffffff;
// vx_sem_wait result when the time limit passed without a signal.
constexpr int VX_SEM_TIMEOUT = 1;

struct VxSemaphore;
using vx_sem_t = VxSemaphore*;

// Creates a semaphore with the given maximum count and initial count
// (initial <= maximum, maximum >= 1). 0 and *out set, or -1 (*out null).
int vx_sem_create(long maximum, long initial, vx_sem_t* out);
// Adds one to the count and wakes one waiter; -1 for null or a count already
// at its maximum.
int vx_sem_signal(vx_sem_t sem);
// Waits until the count is above 0 and takes one, or until timeoutMs
// milliseconds have passed (VX_SEM_FOREVER or a negative value: no limit).
// 0 when signalled, VX_SEM_TIMEOUT on time-out, -1 for null.
int vx_sem_wait(vx_sem_t sem, long timeoutMs);
// Frees the semaphore; null is ignored. No thread may still wait on it.
int vx_sem_delete(vx_sem_t sem);

namespace vx {

// Test seam: replaces the four semaphore operations (to count signals and
// waits, or to make creation fail). null restores the built-in ones.
struct SemaphoreOps {
  int (*create)(long maximum, long initial, vx_sem_t* out);
  int (*signal)(vx_sem_t sem);
  int (*wait)(vx_sem_t sem, long timeoutMs);
  int (*destroy)(vx_sem_t sem);
};
void setSemaphoreOps(const SemaphoreOps* ops);
// The built-in operations, for a replacement that forwards to them.
const SemaphoreOps& builtinSemaphoreOps();

}  // namespace vx
