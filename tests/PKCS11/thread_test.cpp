// Calling threads and the PKCS lock under load. The test names carry
// "Thread" or "Concurrency" so the ThreadSanitizer build runs them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "PKCS11/pkcs.h"
#include "PKCS11/pkcs_seams.h"
#include "slots/pcsc.h"
#include "support/doubles/fake_engines.h"
#include "varnex/vxc.h"

namespace {

using vxtest::fakeSlots;
using vxtest::fakeTokens;

// Gives each test fresh fake engines with two card slots on engine 0. The engines must be in place
// before a test calls C_Initialize, since registration takes its slots from them.
class ThreadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeTokens().reset();
    fakeSlots(0).reset(2);
    vxtest::installEngines({&fakeSlots(0)});
  }
  void TearDown() override {
    // Finalises until the module refuses, so a test that stopped at a failed ASSERT leaves nothing
    // initialised when the engines are swapped back.
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    vxtest::restoreEngines();
  }
};

TEST_F(ThreadFixture, ThreadRecordsOfEndedThreadsAreFreedAtTheNextWalk) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE v = 0;
  ASSERT_EQ(VXC_CreateVirtualSession(&v), CKR_OK);
  // Each thread is joined before the next starts, so the threads never overlap. If their records
  // were kept, the count below would exceed 100 instead of staying within 3.
  for (int i = 0; i < 100; ++i) {
    std::thread([v] {
      CK_SESSION_INFO info;
      EXPECT_EQ(C_GetSessionInfo(v, &info), CKR_OK);
    }).join();
  }
  // Records of the ended threads go at the next walk of the thread list.
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(v, &info), CKR_OK);
  EXPECT_LE(pkcsThreadRecordCount(), 3u);  // this thread, the job worker, at most one more
  // A further new thread shows that the list still takes records after the ended ones were
  // removed.
  std::thread([v] {
    CK_SESSION_INFO i2;
    EXPECT_EQ(C_GetSessionInfo(v, &i2), CKR_OK);
  }).join();
}

TEST_F(ThreadFixture, AZeroTimeThreadWaitSleepsBrieflyAndHoldsTheLockAgain) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // The wait is called directly, not through an exported call, so the test takes the lock itself
  // and must still hold it afterwards.
  pkcsLock();
  ASSERT_NE(getCurrentPkcsThread(), nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(threadWait(0), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The cast cuts off fractions, so a sleep of 9.9 ms counts as 9. The lower bound proves that a
  // zero time does not return at once.
  EXPECT_GE(ms, 9);
  EXPECT_LT(ms, 200);
  EXPECT_TRUE(pkcsLockHeld());
  pkcsUnlock();
  EXPECT_FALSE(pkcsLockHeld());
}

TEST_F(ThreadFixture, SlotEventWaitWithoutReadersReleasesTheLockAndEndsAtFinalisation) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Stands in for an exported call: the tracker number sits in the thread's record only while the
  // wait runs and is cleared before finish settles the result.
  auto track = [](CK_ULONG tracker) {
    PkcsCall call;
    EXPECT_TRUE(call.ok());
    getCurrentPkcsThread()->hTracker = tracker;
    CK_RV rv = pcscBlockedTrack(tracker);
    getCurrentPkcsThread()->hTracker = 0;
    return call.finish(rv);
  };
  auto t0 = std::chrono::steady_clock::now();
  std::thread waiter([&] { EXPECT_EQ(track(777), CKR_NO_EVENT); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The PKCS lock is free meanwhile.
  EXPECT_EQ(C_GetFunctionStatus(0), CKR_FUNCTION_NOT_PARALLEL);
  waiter.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Measured from before the thread started, so the 50 ms pause is included. Nothing cuts this
  // first wait short.
  EXPECT_GE(ms, 450);
  // Finalisation ends the wait early.
  std::thread late([&] { EXPECT_EQ(track(778), CKR_CRYPTOKI_NOT_INITIALIZED); });
  // Lets the second waiter enter its call first; if finalisation came earlier, the call.ok() check
  // in track would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  late.join();
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The undisturbed wait took at least 450 ms. With about 50 ms already spent before the clock
  // restarts, some 400 ms would remain, so a shorter time shows that finalisation cut it off.
  EXPECT_LT(ms, 400);
}

TEST_F(ThreadFixture, ConcurrencyStressOverTwoTokensAndTheVirtualToken) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([w, &stop] {
      // Seeded with the worker's number, so each worker draws the same sequence in every run and
      // only the interleaving varies.
      std::mt19937 rng(w);
      // Handles stay with the worker that opened them, so no other worker can close one in use.
      std::vector<CK_SESSION_HANDLE> mine;
      while (!stop.load()) {
        CK_SESSION_HANDLE h = 0;
        CK_SESSION_INFO info;
        switch (rng() % 6) {
          case 0:
            if (C_OpenSession(rng() % 2, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK) mine.push_back(h);
            break;
          case 1:
            if (VXC_CreateVirtualSession(&h) == CKR_OK) mine.push_back(h);
            break;
          case 2:
            if (!mine.empty()) {
              (void)C_CloseSession(mine.back());
              mine.pop_back();
            }
            break;
          case 3:
            if (!mine.empty()) (void)C_GetSessionInfo(mine[rng() % mine.size()], &info);
            break;
          case 4:
            if (C_OpenSession(rng() % 2, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK) (void)C_CloseSession(h);
            break;
          case 5:
            // The transaction begins and ends on one thread with no call on another token in
            // between, so its end must succeed.
            if (!mine.empty() && VXC_BeginTransaction(mine.front()) == CKR_OK) {
              (void)C_GetSessionInfo(mine.front(), &info);
              EXPECT_EQ(VXC_EndTransaction(mine.front()), CKR_OK);
            }
            break;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(fakeTokens().overlaps.load(), 0);
  // Finalisation comes before the counts are compared because a delayed release may still be
  // pending. It also has to free the sessions the workers left open.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), fakeSlots(0).log.count("Unlock"));
  EXPECT_EQ(pkcsHandleCount(), 0u);
}

TEST_F(ThreadFixture, ConcurrencyOfInitialiseListAndFinaliseFromManyThreads) {
  // What a multi-threaded client does at start: every thread initialises,
  // lists and finalises on its own, all at once.
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([] {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        CK_RV rv = C_Initialize(&args);
        // Another thread's finalisation can overlap this call, so both results are valid here and
        // below, while C_GetInfo must succeed either way.
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED) << rv;
        CK_INFO info;
        EXPECT_EQ(C_GetInfo(&info), CKR_OK);
        CK_ULONG n = 0;
        rv = C_GetSlotList(CK_TRUE, nullptr, &n);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED) << rv;
        CK_TOKEN_INFO ti;
        (void)C_GetTokenInfo(0, &ti);
        rv = C_Finalize(nullptr);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED) << rv;
      });
    }
    for (auto& t : threads) t.join();
    // Ends any initialisation the threads left behind, so that each round starts from nothing and
    // the zero counts below hold.
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    EXPECT_EQ(pkcsHandleCount(), 0u);
    EXPECT_EQ(getPkcsTokensCount(), 0u);
  }
}

}  // namespace
