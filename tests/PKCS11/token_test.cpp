// Token records, registration, probing, token entry and release, delayed
// release, transactions, removal and finalisation, all through the exported
// calls with the fake engines.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "PKCS11/pkcs.h"
#include "PKCS11/pkcs_seams.h"
#include "support/doubles/fake_engines.h"
#include "varnex/vxc.h"
#include "varnex/vxprop.h"

namespace {

using vxtest::fakeSlots;
using vxtest::fakeTokens;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeTokens().reset();
    for (int i = 0; i < 3; ++i) fakeSlots(i).reset(1);
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) fakeSlots(i).hook = nullptr;
    fakeTokens().hook = nullptr;
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    vxtest::restoreEngines();
  }
  // Two card slots on engine 0 unless told otherwise.
  void start(uint32_t slots = 2) {
    fakeSlots(0).setCount(slots);
    vxtest::installEngines({&fakeSlots(0)});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  // Waits until the delayed release of the fake slot engine's slot ran.
  bool waitUnlock(int n, int64_t limitMs = 1500) {
    int64_t t0 = pkcsNowMs();
    while (fakeSlots(0).log.count("Unlock") < n) {
      if (vxtest::since(t0) > limitMs) return false;
      sleepMs(5);
    }
    return true;
  }
};

TEST_F(Tokens, SlotIdsFollowRegistrationOrderAndEndWithTheVirtualToken) {
  fakeSlots(0).setCount(8);
  fakeSlots(1).setCount(2);
  fakeSlots(2).setCount(0);
  vxtest::installEngines({&fakeSlots(0), &fakeSlots(1), &fakeSlots(2)});
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);

  CK_SLOT_ID ids[16];
  CK_ULONG n = 16;
  ASSERT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
  ASSERT_EQ(n, 10u);
  for (CK_ULONG i = 0; i < n; ++i) EXPECT_EQ(ids[i], i);
  EXPECT_EQ(getPkcsTokensCount(), 11u);
  EXPECT_TRUE(isVirtualToken(findTokenBySlotID(10)));
  EXPECT_EQ(fakeSlots(0).engine()->offset, 0u);
  EXPECT_EQ(fakeSlots(1).engine()->offset, 8u);
  EXPECT_EQ(fakeSlots(0).initSlotIndexes, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(fakeSlots(1).initSlotIndexes, (std::vector<uint32_t>{0, 1}));
  // The engine's Init runs after its slots were made.
  auto ops1 = fakeSlots(1).log.ops({"InitSlot", "Init"});
  EXPECT_EQ(ops1, (std::vector<std::string>{"InitSlot", "InitSlot", "Init"}));
  // An engine without slots is finalised at once and never initialised.
  EXPECT_EQ(fakeSlots(2).log.count("Final"), 1);
  EXPECT_EQ(fakeSlots(2).log.count("Init"), 0);

  // The capacity protocol of the slot list.
  n = 2;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 10u);
  fakeSlots(0).slots[3].state = 0;
  n = 16;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  EXPECT_EQ(n, 9u);

  // Finalisation ends every slot and engine; a new initialisation registers afresh.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(fakeSlots(0).log.count("FinalSlot"), 8);
  EXPECT_EQ(fakeSlots(0).log.count("Final"), 1);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(getPkcsTokensCount(), 11u);
}

TEST_F(Tokens, AFailingSlotEngineLeavesNoSlotsAndStillInitialises) {
  fakeSlots(0).slotCountResult = CKR_GENERAL_ERROR;
  vxtest::installEngines({&fakeSlots(0)});
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_ULONG n = 5;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(VXC_CreateVirtualSession(&h), CKR_SLOT_ID_INVALID);
}

TEST_F(Tokens, AnUnrecognisedCardIsProbedAgainAtTheNextEntryAndNeverLocked) {
  start();
  fakeTokens().acceptAtr = false;
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(fakeSlots(0).log.count("ATR"), 2);
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 0);
  fakeTokens().acceptAtr = true;
  h = open(0);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 1);
  EXPECT_EQ(fakeTokens().log.count("Init"), 1);
  // The serial the engine wrote is the token's.
  EXPECT_EQ(std::string(findTokenBySlotID(0)->context.serial, 16), "FAKE0001        ");
}

TEST_F(Tokens, CallsWithin200msReuseTheLockAndTheDeviceIsReleasedAfterTheLastLeave) {
  start();
  CK_SESSION_HANDLE h = open(0);
  CK_SESSION_INFO info;
  sleepMs(100);
  ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  sleepMs(100);
  ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  const int64_t lastLeave = pkcsNowMs();
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 1);
  EXPECT_EQ(fakeTokens().log.count("Lock"), 1);
  // Every leave flushes.
  EXPECT_EQ(fakeTokens().log.count("Flush"), 3);
  EXPECT_EQ(fakeTokens().log.count("Unlock"), 0);
  ASSERT_TRUE(waitUnlock(1));
  const int64_t unlockAt = fakeSlots(0).log.lastMs("Unlock");
  EXPECT_GE(unlockAt - lastLeave, 190);
  EXPECT_LE(unlockAt - lastLeave, 650);
  // The token engine is unlocked before the slot, by the job worker thread.
  auto ops = fakeTokens().log.calls();
  int64_t tokenUnlock = fakeTokens().log.lastMs("Unlock");
  EXPECT_LE(tokenUnlock, unlockAt);
  // The next call locks again.
  ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 2);
  EXPECT_EQ(fakeTokens().log.count("Lock"), 2);
}

TEST_F(Tokens, ATokenEngineWithoutFlushIsLeftCleanly) {
  fakeTokens().engine().Flush = nullptr;
  start();
  CK_SESSION_HANDLE h = open(0);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(C_CloseSession(h), CKR_OK);
  EXPECT_EQ(fakeTokens().log.count("Flush"), 0);
}

TEST_F(Tokens, AFailedWriteBackAtTheLeaveIsReportedByTheCall) {
  start();
  CK_SESSION_HANDLE h = open(0);
  CK_SESSION_INFO info;
  fakeTokens().setFailure("Flush", VX_E_CARD_MEMORY_FULL);
  // The call's own work succeeded, but what it changed did not reach the
  // device: the caller must not take it as done.
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_DEVICE_MEMORY);
  fakeTokens().clearFailures();
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  // An error of the call itself is not replaced by the write-back's.
  fakeTokens().setFailure("Flush", CKR_DEVICE_ERROR);
  EXPECT_EQ(C_GetSessionInfo(h, nullptr), CKR_ARGUMENTS_BAD);
  fakeTokens().clearFailures();
}

TEST_F(Tokens, AThreadWaitsForAnotherThreadsTokenButNotForOtherTokens) {
  start();
  vxtest::Latch latch;
  std::atomic<bool> latchSlot0{true};
  fakeTokens().hook = [&](const char* op, TokenContext* ctx) {
    if (std::strcmp(op, "CheckValidFormat") == 0 && ctx->slot.index == 0 && latchSlot0.exchange(false))
      latch.wait();
  };
  CK_SESSION_HANDLE a = 0, b = 0, c = 0;
  auto first = std::async(std::launch::async, [&] { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &a); });
  ASSERT_TRUE(latch.reached());
  // Another thread on the same token does not reach the engine meanwhile.
  auto second = std::async(std::launch::async, [&] { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &b); });
  // A third thread on another token runs in parallel.
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &c), CKR_OK);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  EXPECT_EQ(fakeTokens().log.count("CheckValidFormat", 0), 1);
  latch.open();
  EXPECT_EQ(first.get(), CKR_OK);
  EXPECT_EQ(second.get(), CKR_OK);
  EXPECT_EQ(fakeTokens().log.count("CheckValidFormat", 0), 2);
  EXPECT_EQ(fakeTokens().overlaps.load(), 0);
}

TEST_F(Tokens, ATransactionKeepsTheTokenAcrossCallsAndRefusesOtherTokens) {
  start();
  CK_SESSION_HANDLE h = open(0);
  ASSERT_EQ(VXC_BeginTransaction(h), CKR_OK);
  // Calls of this thread on another token fail; the transaction holds.
  CK_SESSION_HANDLE h1 = 0;
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h1), CKR_FUNCTION_FAILED);
  sleepMs(300);  // longer than the release delay: nothing is released
  CK_SESSION_INFO si;
  EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
  EXPECT_EQ(fakeSlots(0).log.count("Unlock"), 0);
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 1);

  // Another thread blocks until the transaction ends; it cannot end it.
  std::atomic<bool> done{false};
  std::thread other([&] {
    EXPECT_EQ(VXC_EndTransaction(h), CKR_FUNCTION_FAILED);
    CK_SESSION_INFO s2;
    EXPECT_EQ(C_GetSessionInfo(h, &s2), CKR_OK);
    done = true;
  });
  sleepMs(150);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
  ASSERT_EQ(VXC_EndTransaction(h), CKR_OK);
  other.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(VXC_EndTransaction(h), CKR_FUNCTION_FAILED);  // no transaction any more
  EXPECT_EQ(VXC_EndTransaction(0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h1), CKR_OK);
}

TEST_F(Tokens, ARemovedDeviceInvalidatesItsSessionsOnce) {
  start();
  CK_SESSION_HANDLE h[3] = {open(0), open(0), open(0)};
  ASSERT_TRUE(waitUnlock(1));
  // A removal seen once: the slot entry retries and the second result counts.
  fakeSlots(0).pushLockResult(CKR_DEVICE_REMOVED);
  CK_SESSION_HANDLE after = 0;
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &after), CKR_OK);
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 3);
  ASSERT_TRUE(waitUnlock(2));
  // The sessions opened before the removal are invalid now.
  for (CK_SESSION_HANDLE s : h) {
    CK_SESSION_INFO si;
    EXPECT_EQ(C_GetSessionInfo(s, &si), CKR_DEVICE_REMOVED);
    EXPECT_EQ(C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);
  }
  // The token was cleaned: its engine is probed and initialised again.
  EXPECT_EQ(fakeTokens().log.count("Init"), 2);
  EXPECT_GE(fakeTokens().log.count("Final"), 1);
  // Removal on both tries: the call fails with it.
  fakeSlots(0).pushLockResult(CKR_TOKEN_NOT_PRESENT);
  fakeSlots(0).pushLockResult(CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &after), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(Tokens, AFailingTokenLockUnlocksTheSlotAndIsRetriedByTheNextCall) {
  start();
  fakeTokens().setFailure("Lock", VX_E_DEVICE_BUSY);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_DEVICE_ERROR);
  EXPECT_EQ(fakeSlots(0).log.ops({"Lock", "Unlock"}), (std::vector<std::string>{"Lock", "Unlock"}));
  fakeTokens().clearFailures();
  h = open(0);
  EXPECT_EQ(fakeTokens().log.count("Lock"), 2);
}

TEST_F(Tokens, ClosingTheLastSessionAfterARelockReleasesAtOnce) {
  start();
  // Opened and closed within one lock generation: the release stays delayed.
  CK_SESSION_HANDLE h = open(0);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  EXPECT_EQ(fakeSlots(0).log.count("Unlock"), 0);
  ASSERT_TRUE(waitUnlock(1));
  // Opened, released, locked again, then closed: released before the close returns.
  h = open(0);
  ASSERT_TRUE(waitUnlock(2));
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);  // locks again (new generation)
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  EXPECT_EQ(fakeSlots(0).log.count("Unlock"), 3);
}

TEST_F(Tokens, FinalizeReleasesPendingTokensAtOnce) {
  start();
  CK_SESSION_HANDLE h = open(0);
  (void)h;
  const int64_t t0 = pkcsNowMs();
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_LT(vxtest::since(t0), 150);
  auto ops = fakeTokens().log.ops({"Unlock", "Final"});
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[0], "Unlock");
  EXPECT_EQ(fakeSlots(0).log.ops({"Unlock", "FinalSlot"}).front(), "Unlock");
}

TEST_F(Tokens, FinalizeWaitsForCallsInFlightAndFlushesWhatTheyLeave) {
  start();
  vxtest::Latch latch;
  fakeTokens().hook = [&](const char* op, TokenContext*) {
    if (std::strcmp(op, "CheckValidFormat") == 0) latch.wait();
  };
  CK_SESSION_HANDLE h = 0;
  auto inFlight = std::async(std::launch::async, [&] { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h); });
  ASSERT_TRUE(latch.reached());
  auto fin = std::async(std::launch::async, [] { return C_Finalize(nullptr); });
  EXPECT_EQ(fin.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  latch.open();
  EXPECT_EQ(inFlight.get(), CKR_OK);
  EXPECT_EQ(fin.get(), CKR_OK);
  // The call's leave flushed and released the device before the token was freed.
  auto ops = fakeTokens().log.ops({"Flush", "Unlock", "Final"});
  EXPECT_EQ(ops, (std::vector<std::string>{"Flush", "Unlock", "Final"}));
  EXPECT_EQ(fakeSlots(0).log.ops({"Unlock", "FinalSlot"}).front(), "Unlock");
}

TEST_F(Tokens, FinalizeWakesACallWaitingForAnotherThreadsToken) {
  start();
  vxtest::Latch latch;
  std::atomic<bool> once{true};
  fakeTokens().hook = [&](const char* op, TokenContext*) {
    if (std::strcmp(op, "CheckValidFormat") == 0 && once.exchange(false)) latch.wait();
  };
  CK_SESSION_HANDLE a = 0, b = 0;
  auto owner = std::async(std::launch::async, [&] { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &a); });
  ASSERT_TRUE(latch.reached());
  auto waiter = std::async(std::launch::async, [&] { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &b); });
  sleepMs(50);
  auto fin = std::async(std::launch::async, [] { return C_Finalize(nullptr); });
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
  latch.open();
  EXPECT_EQ(owner.get(), CKR_OK);
  EXPECT_EQ(fin.get(), CKR_OK);
}

TEST_F(Tokens, ATransactionLeftOpenByAnEndedThreadDoesNotWedgeTheToken) {
  start();
  CK_SESSION_HANDLE h = open(0);
  std::thread([h] { EXPECT_EQ(VXC_BeginTransaction(h), CKR_OK); }).join();
  // The next thread takes the token over and leaves it as usual.
  CK_SESSION_INFO info;
  auto call = std::async(std::launch::async, [&] { return C_GetSessionInfo(h, &info); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(call.get(), CKR_OK);
  CK_SESSION_HANDLE other = 0;
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  ASSERT_TRUE(waitUnlock(1));
  EXPECT_EQ(fakeSlots(0).log.count("Lock", 0), 1);  // the device was not locked twice
}

// The dead owner's transaction ends with its thread: the device gets the
// ordinary delayed release, and the next call after that release locks the
// device again instead of running on the released one.
TEST_F(Tokens, ATransactionLeftOpenByAnEndedThreadIsReleasedAndTheNextCallLocksAgain) {
  start();
  CK_SESSION_HANDLE h = open(0);  // leaves the device with a delayed release
  std::thread([h] { EXPECT_EQ(VXC_BeginTransaction(h), CKR_OK); }).join();
  ASSERT_TRUE(waitUnlock(1));
  EXPECT_EQ(fakeTokens().log.count("Unlock"), 1);
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 2);
  EXPECT_EQ(fakeTokens().log.count("Lock"), 2);
  ASSERT_TRUE(waitUnlock(2));
  EXPECT_EQ(fakeTokens().log.count("Unlock"), 2);
  // Same with a device that was already released when the transaction began.
  std::thread([h] { EXPECT_EQ(VXC_BeginTransaction(h), CKR_OK); }).join();
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 3);
  ASSERT_TRUE(waitUnlock(3));
  ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 4);
  EXPECT_EQ(fakeTokens().log.count("Lock"), 4);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), fakeSlots(0).log.count("Unlock"));
  EXPECT_EQ(fakeTokens().log.count("Lock"), fakeTokens().log.count("Unlock"));
}

// A call waiting for the token of a thread that ends inside its transaction
// is woken by that thread's end, not by some later call of a third thread.
TEST_F(Tokens, AWaiterForAnEndedThreadsTransactionIsWokenByItsEnd) {
  start();
  CK_SESSION_HANDLE h = open(0);
  ASSERT_TRUE(waitUnlock(1));  // no delayed release is left to wake anyone
  vxtest::Latch began, end;
  std::thread owner([&] {
    EXPECT_EQ(VXC_BeginTransaction(h), CKR_OK);
    began.open();
    end.wait();
  });
  began.wait();
  std::atomic<bool> waiting{false};
  auto waiter = std::async(std::launch::async, [&] {
    waiting = true;
    CK_SESSION_INFO info;
    return C_GetSessionInfo(h, &info);
  });
  while (!waiting.load()) sleepMs(1);
  sleepMs(50);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  end.open();
  owner.join();
  // Woken by the owner's end; the bound only keeps a failing run from hanging.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), CKR_OK);
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 2);  // the transaction's lock, reused by the waiter
  ASSERT_TRUE(waitUnlock(2));
  EXPECT_EQ(fakeTokens().log.count("Lock"), fakeTokens().log.count("Unlock"));
}

TEST_F(Tokens, TheModulesOwnEnginesOnAMachineWithoutReaders) {
  vxtest::restoreEngines();
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // 8 reader slots, 2 soft slots, no simulated slot, then the virtual token.
  EXPECT_EQ(getPkcsTokensCount(), 11u);
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 10u);
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(VXC_CreateVirtualSession(&h), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  // A configured simulated card adds its slot after the soft slots.
  ASSERT_EQ(vxPropSetInt("SimVersion", 1), 0u);
  ASSERT_EQ(vxPropSetInt("SimEPROM", 1), 0u);
  ASSERT_EQ(vxPropSetInt("PcscSlots", 3), 0u);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(getPkcsTokensCount(), 7u);
  EXPECT_EQ(std::string(findTokenBySlotID(5)->context.slotEngine->name), "simulate");
  EXPECT_TRUE(isVirtualToken(findTokenBySlotID(6)));
}

size_t taskCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(Tokens, HundredInitialiseFinaliseCyclesLeakNoThreadsOrHandles) {
  fakeSlots(0).setCount(2);
  vxtest::installEngines({&fakeSlots(0)});
  size_t tasks = 0;
  for (int i = 0; i < 100; ++i) {
    // Counted after the first cycle: a sanitizer runtime may start a thread
    // of its own when the process makes its first one.
    if (i == 1) tasks = taskCount();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE h = open(i % 2);
    CK_SESSION_HANDLE v = 0;
    ASSERT_EQ(VXC_CreateVirtualSession(&v), CKR_OK);
    std::thread([&] {
      CK_SESSION_INFO si;
      EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
    }).join();
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(pkcsHandleCount(), 0u);
    ASSERT_EQ(pkcsThreadRecordCount(), 0u);
    ASSERT_EQ(getPkcsTokensCount(), 0u);
  }
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts its background thread whenever it likes.
  EXPECT_EQ(taskCount(), tasks);
#else
  (void)tasks;
#endif
  // Every lock of a device was matched by its unlock.
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), fakeSlots(0).log.count("Unlock"));
  EXPECT_EQ(fakeTokens().log.count("Lock"), fakeTokens().log.count("Unlock"));
}

TEST_F(Tokens, TheMarkerOfACardTransactionIsWrittenOnceAndReplacedAtRelease) {
  fakeTokens().engine().cardToken = 1;
  start();
  CK_SESSION_HANDLE h = open(0);
  (void)h;
  PkcsToken* token = findTokenBySlotID(0);
  unsigned char interim[16];
  // Called by the card file system before the first change of the transaction.
  pkcsLock();
  EXPECT_EQ(needUpdateTokenMarker(&token->context, interim), 1);
  EXPECT_EQ(interim[0] & 1, 0);
  EXPECT_EQ(needUpdateTokenMarker(&token->context, interim), 0);
  pkcsUnlock();
  EXPECT_EQ(fakeSlots(0).log.count("SlotSetMarker"), 1);  // the kept marker is forgotten
  ASSERT_TRUE(waitUnlock(1));
  // The final marker reached the card and the slot.
  EXPECT_EQ(fakeTokens().log.count("SetMarker"), 1);
  EXPECT_EQ(fakeSlots(0).log.count("SlotSetMarker"), 2);
  EXPECT_EQ(token->context.marker[0] & 1, 1);
  EXPECT_EQ(token->context.markerRenewed, 0u);
}

}  // namespace
