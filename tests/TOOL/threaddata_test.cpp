// Per-thread data (creation, thread end, out of memory, re-entry during
// destruction), the recursive global lock and the platform semaphores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "TOOL/heap_seam.h"
#include "TOOL/threaddata.h"
#include "platform/semaphore.h"

// The front end's thread-end hook, supplied here so the destructor's call can
// be observed in the foundation alone: it asks for thread data again (which
// must not make a new block) and records the block it was given.
namespace tdtest {
std::atomic<bool> observe{false};
std::atomic<int> calls{0};
std::atomic<void*> lastBlock{nullptr};
std::atomic<void*> reentered{reinterpret_cast<void*>(1)};
}  // namespace tdtest

void markPkcsThreadToFree(void* threadData) {
  if (!tdtest::observe.load()) return;
  tdtest::calls.fetch_add(1);
  tdtest::lastBlock.store(threadData);
  tdtest::reentered.store(getTlsData());
}

namespace {

using namespace std::chrono_literals;

class ThreadDataTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tool_Init()); }
};

TEST_F(ThreadDataTest, OneZeroedBlockPerThread) {
  ThreadData* a = getTlsData();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(getTlsData(), a);
  ThreadData* other = nullptr;
  bool zeroed = false;
  std::thread t([&] {
    other = getTlsData();
    zeroed = other && other->logState == nullptr && other->props == nullptr && other->pkcsThread == nullptr &&
             other->errorInfo[0] == 0 && other->errorInfo[1] == 0 && other->errorInfo[2] == 0 &&
             other->errorInfo[3] == 0;
  });
  t.join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, a);
  EXPECT_TRUE(zeroed);
}

TEST_F(ThreadDataTest, ErrorInformationIsPerThread) {
  for (int i = 0; i < VX_ERRINFO_COUNT; ++i) setErrorInfo(i, 0x100u + unsigned(i));
  setErrorInfo(-1, 5);  // ignored
  setErrorInfo(4, 5);   // ignored
  for (int i = 0; i < VX_ERRINFO_COUNT; ++i) EXPECT_EQ(getErrorInfo(i), 0x100u + unsigned(i));
  EXPECT_EQ(getErrorInfo(-1), 0u);
  EXPECT_EQ(getErrorInfo(4), 0u);
  EXPECT_EQ(getTlsData()->errorInfo[VX_ERRINFO_SYSTEM], 0x101u);

  unsigned long seen = 1;
  std::thread t([&] {
    seen = getErrorInfo(VX_ERRINFO_SYSTEM);  // a thread without data reads 0
    setErrorInfo(VX_ERRINFO_SYSTEM, 9);
  });
  t.join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), 0x101u);
  for (int i = 0; i < VX_ERRINFO_COUNT; ++i) setErrorInfo(i, 0);
}

TEST_F(ThreadDataTest, ThreadEndFreesTheBlockWithoutMakingANewOne) {
  vxtest::ScopedTestHeap heap;
  tdtest::calls = 0;
  tdtest::observe = true;
  void* block = nullptr;
  std::thread t([&] {
    block = getTlsData();
    setErrorInfo(VX_ERRINFO_EXTENDED, 1);
  });
  t.join();
  tdtest::observe = false;
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(tdtest::calls.load(), 1);
  EXPECT_EQ(tdtest::lastBlock.load(), block);
  EXPECT_EQ(tdtest::reentered.load(), nullptr);  // no second block during destruction
  EXPECT_TRUE(heap->live.empty());                // the block went back, wiped
  EXPECT_EQ(heap->frees, 1u);
  EXPECT_EQ(heap->dirtyFrees, 0u);
}

TEST_F(ThreadDataTest, ThreadThatNeverAsksRunsNothing) {
  tdtest::calls = 0;
  tdtest::observe = true;
  std::thread t([] {});
  t.join();
  tdtest::observe = false;
  EXPECT_EQ(tdtest::calls.load(), 0);
}

TEST_F(ThreadDataTest, OutOfMemoryMeansNoDataUntilALaterCallSucceeds) {
  vxtest::ScopedTestHeap heap;
  ThreadData* first = reinterpret_cast<ThreadData*>(1);
  ThreadData* later = nullptr;
  unsigned long info = 1;
  std::thread t([&] {
    heap->failNext = 1;
    first = getTlsData();
    heap->failNext = 1;
    setErrorInfo(VX_ERRINFO_SYSTEM, 5);  // carries on without storing
    info = getErrorInfo(VX_ERRINFO_SYSTEM);
    later = getTlsData();
  });
  t.join();
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(info, 0u);
  EXPECT_NE(later, nullptr);
  EXPECT_TRUE(heap->live.empty());
}

TEST_F(ThreadDataTest, GlobalLockIsRecursiveAndExcludesOtherThreads) {
  EXPECT_EQ(globalLock(), 0);
  EXPECT_EQ(globalLock(), 0);  // the same thread may take it again
  std::atomic<bool> got{false};
  std::thread t([&] {
    GlobalLockGuard g;
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  EXPECT_EQ(globalUnlock(), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());  // still held once
  EXPECT_EQ(globalUnlock(), 0);
  t.join();
  EXPECT_TRUE(got.load());
}

TEST_F(ThreadDataTest, FinalAndInitAgain) {
  // The terminator's half frees the calling thread's block along with the
  // key; a new start gives the thread a fresh one.
  vxtest::ScopedTestHeap heap;
  std::thread t([&] {
    // Run in a thread of its own so other tests' blocks are not involved.
    ASSERT_NE(getTlsData(), nullptr);
  });
  t.join();
  size_t before = heap->live.size();
  ThreadData* mine = getTlsData();
  ASSERT_NE(mine, nullptr);
  tool_Final();
  EXPECT_EQ(heap->live.size(), before);  // the calling thread's block was freed
  // After the terminator nothing makes the key again on demand.
  EXPECT_EQ(getTlsData(), nullptr);
  setErrorInfo(VX_ERRINFO_SYSTEM, 1);
  EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), 0u);
  ASSERT_TRUE(tool_Init());
  EXPECT_NE(getTlsData(), nullptr);
  GlobalLockGuard g;  // the lock works again
}

TEST_F(ThreadDataTest, ManyThreadsEachGetTheirOwn) {
  constexpr int kThreads = 16;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      ThreadData* td = getTlsData();
      for (int k = 0; k < 1000; ++k) {
        setErrorInfo(VX_ERRINFO_STATUS_WORD, unsigned(i * 1000 + k));
        if (getTlsData() != td || getErrorInfo(VX_ERRINFO_STATUS_WORD) != unsigned(i * 1000 + k)) return;
        GlobalLockGuard g;
      }
      ok.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kThreads);
}

// ---- Semaphores -------------------------------------------------------------

TEST(Semaphore, CreateArguments) {
  vx_sem_t s = reinterpret_cast<vx_sem_t>(1);
  EXPECT_EQ(vx_sem_create(0, 0, &s), -1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(vx_sem_create(1, 2, &s), -1);
  EXPECT_EQ(vx_sem_create(5, -1, &s), -1);
  EXPECT_EQ(vx_sem_create(1, 0, nullptr), -1);
  EXPECT_EQ(vx_sem_signal(nullptr), -1);
  EXPECT_EQ(vx_sem_wait(nullptr, 0), -1);
  EXPECT_EQ(vx_sem_delete(nullptr), 0);
}

TEST(Semaphore, CountsSignalsUpToTheMaximum) {
  vx_sem_t s;
  ASSERT_EQ(vx_sem_create(2, 1, &s), 0);
  EXPECT_EQ(vx_sem_signal(s), 0);
  EXPECT_EQ(vx_sem_signal(s), -1);  // already at 2
  EXPECT_EQ(vx_sem_wait(s, 0), 0);
  EXPECT_EQ(vx_sem_wait(s, 0), 0);
  EXPECT_EQ(vx_sem_wait(s, 0), VX_SEM_TIMEOUT);
  vx_sem_delete(s);
}

TEST(Semaphore, TimedWaitReturnsAfterTheLimit) {
  vx_sem_t s;
  ASSERT_EQ(vx_sem_create(0x7fffffff, 0, &s), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(vx_sem_wait(s, 120), VX_SEM_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 115ms);
  EXPECT_LT(waited, 2s);
  vx_sem_delete(s);
}

TEST(SemaphoreThread, SignalFromAnotherThreadWakesTheWaiter) {
  vx_sem_t s;
  ASSERT_EQ(vx_sem_create(0x7fffffff, 0, &s), 0);
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    vx_sem_signal(s);
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(vx_sem_wait(s, VX_SEM_FOREVER), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  t.join();

  // A signal given before the wait begins is not lost.
  std::thread t2([&] { vx_sem_signal(s); });
  t2.join();
  EXPECT_EQ(vx_sem_wait(s, 1000), 0);
  vx_sem_delete(s);
}

TEST(SemaphoreThread, EverySignalWakesExactlyOneWait) {
  vx_sem_t s;
  ASSERT_EQ(vx_sem_create(0x7fffffff, 0, &s), 0);
  constexpr int kWaiters = 8, kRounds = 200;
  std::atomic<int> woken{0};
  std::vector<std::thread> ws;
  for (int i = 0; i < kWaiters; ++i)
    ws.emplace_back([&] {
      for (int k = 0; k < kRounds; ++k)
        if (vx_sem_wait(s, 10000) == 0) woken.fetch_add(1);
    });
  for (int k = 0; k < kWaiters * kRounds; ++k) ASSERT_EQ(vx_sem_signal(s), 0);
  for (auto& w : ws) w.join();
  EXPECT_EQ(woken.load(), kWaiters * kRounds);
  EXPECT_EQ(vx_sem_wait(s, 0), VX_SEM_TIMEOUT);
  vx_sem_delete(s);
}

TEST(Semaphore, OperationsCanBeReplaced) {
  static std::atomic<int> creates{0};
  static vx::SemaphoreOps failing = vx::builtinSemaphoreOps();
  failing.create = [](long, long, vx_sem_t* out) {
    creates.fetch_add(1);
    *out = nullptr;
    return -1;
  };
  vx::setSemaphoreOps(&failing);
  vx_sem_t s = reinterpret_cast<vx_sem_t>(1);
  EXPECT_EQ(vx_sem_create(1, 0, &s), -1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(creates.load(), 1);
  vx::setSemaphoreOps(nullptr);
  ASSERT_EQ(vx_sem_create(1, 0, &s), 0);
  EXPECT_EQ(vx_sem_signal(s), 0);
  EXPECT_EQ(vx_sem_wait(s, 0), 0);
  vx_sem_delete(s);
}

}  // namespace
