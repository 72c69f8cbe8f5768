// Per-thread data, the global lock and the module-wide finalisation flag.
//
// Every calling thread owns one ThreadData block behind a thread-specific key;
// the block is created zeroed on the thread's first request and freed by the
// key's destructor when the thread ends. The whole module shares one recursive
// mutex, the global lock.
#pragma once

#include <cstdint>

// Seven words, created zeroed. Only the owning thread reads and writes them.
struct ThreadData {
  void* logState;             // 0: the thread's trace state, or null
  void* props;                // 1: the thread's property table, or null
  void* pkcsThread;           // 2: the thread's PkcsThread record, or null
  unsigned long errorInfo[4];  // 3..6: error information 0..3 (see below)
};
static_assert(sizeof(ThreadData) == 7 * sizeof(void*), "ThreadData is seven words");

// Indexes of the error information words.
enum : int {
  VX_ERRINFO_EXTENDED = 0,  // the vendor extended error
  VX_ERRINFO_SYSTEM = 1,    // raw errno or PC/SC result of the last failed call
  VX_ERRINFO_STATUS_WORD = 2,  // the last card status word
  VX_ERRINFO_PIN_QUALITY = 3,  // the PIN-quality flags
  VX_ERRINFO_COUNT = 4,
};

// Set to 1 by the module terminator before it finalises the front end; the
// front end may also set it (it is never cleared). Read and written under the
// front end's lock.
extern int dllFinalization;

// Creates the global lock and the thread-data key; called first by the module
// initializer (and by tests that run without it). Repeated calls do nothing.
// Returns false when the key could not be created: getTlsData then answers null.
bool tool_Init() noexcept;
// Deletes the key and destroys the global lock; called last by the terminator.
void tool_Final() noexcept;

// The calling thread's block, created on first use; null when it cannot be
// allocated (callers then carry on without per-thread data) or while the
// thread's block is being destroyed.
ThreadData* getTlsData() noexcept;

// Error information 0..3 of the calling thread. setErrorInfo ignores an index
// outside 0..3 and a thread without data; getErrorInfo answers 0 for those.
void setErrorInfo(int index, unsigned long value) noexcept;
unsigned long getErrorInfo(int index) noexcept;

// The global recursive mutex. Results are those of the mutex calls.
int globalLock() noexcept;
int globalUnlock() noexcept;

// In the child of a fork only (one thread): makes the global mutex new and
// unlocked, whatever state the parent's threads left it in.
void globalLockResetAfterFork() noexcept;

// RAII holder of the global lock.
class GlobalLockGuard {
 public:
  GlobalLockGuard() noexcept { globalLock(); }
  ~GlobalLockGuard() { globalUnlock(); }
  GlobalLockGuard(const GlobalLockGuard&) = delete;
  GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;
};
