// Slot states and the slot-event wait of the PC/SC engine over the fake
// PC/SC service. Tests that run several threads have "Thread" in their names.
#include <atomic>
#include <chrono>
#include <thread>

#include "TOOL/threaddata.h"
#include "slots/pcsc.h"
#include "slots/pcscint.h"
#include "support/doubles/pcsc_fake.h"
#include "varnex/vxc.h"
#include "varnex/vxdefs.h"

namespace {

using pcscfake::kCardAtr;
using pcscfake::kUnknownAtr;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

using PcscStates = pcscfake::EngineTest;

TEST_F(PcscStates, CountersFollowCardChanges) {
  fake().addReader("Reader A");
  fake().addReader("Reader B");
  fake().insert("Reader A", kCardAtr);
  start();
  std::vector<int32_t> expect = {1, 0, -1, -1, -1, -1, -1, -1};
  EXPECT_EQ(allStates(), expect);
  EXPECT_EQ(allStates(), expect);  // nothing changed, nothing counted

  // A card that no token engine takes is reported as no token and not counted.
  fake().insert("Reader B", kUnknownAtr);
  EXPECT_EQ(allStates()[1], 0);
  EXPECT_EQ(oneState(1, 1), 16);
  fake().remove("Reader B");
  fake().insert("Reader B", kCardAtr);
  EXPECT_EQ(allStates()[1], 1);

  fake().remove("Reader A");
  EXPECT_EQ(allStates()[0], 0);
  fake().insert("Reader A", kCardAtr);
  EXPECT_EQ(allStates()[0], 3);
  // The service's event counter moves while the card stays in (a reset).
  fake().resetByOther("Reader A");
  EXPECT_EQ(allStates()[0], 4);
}

TEST_F(PcscStates, OneSlotForms) {
  fake().addReader("Reader A");
  fake().addReader("Reader B");
  fake().insert("Reader A", kCardAtr);
  start();
  (void)allStates();
  CK_RV rv = 1;
  const int32_t persistent = oneState(0, 1, &rv);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(uint32_t(persistent) & 0xFFFFu, uint32_t(SCARD_STATE_PRESENT));
  EXPECT_EQ(uint32_t(persistent) >> 16, 1u);  // the service's event counter
  EXPECT_EQ(oneState(0, 0), 1);
  EXPECT_EQ(oneState(1, 1), 16);
  EXPECT_EQ(oneState(1, 0), 0);
  EXPECT_EQ(oneState(5, 1), 8);
  EXPECT_EQ(oneState(5, 0), -1);

  // The change since the last look is taken up by a one-slot query too.
  fake().insert("Reader B", kCardAtr);
  EXPECT_EQ(oneState(1, 0), 1);

  // A PC/SC failure is a status code, the raw value error information 1.
  fake().pushResult("GetStatusChange", LONG(SCARD_E_NO_SERVICE));
  oneState(0, 0, &rv);
  EXPECT_EQ(rv, VX_E_DEVICE_REMOVED);
  EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), uint32_t(SCARD_E_NO_SERVICE));
}

TEST_F(PcscStates, TrackingFailureDropsReadersUntilTheListIsRebuilt) {
  fake().addReader("Reader A");
  fake().insert("Reader A", kCardAtr);
  start();
  ASSERT_EQ(allStates()[0], 1);
  fake().pushResult("GetStatusChange", LONG(SCARD_E_NO_SERVICE));
  std::vector<int32_t> s(8);
  ASSERT_EQ(pcscSlots.GetSlotStates(s.data(), -1, 0), CKR_OK);
  EXPECT_EQ(s[0], -1);
  // The next poll finds the reader again; seen anew, its card counts again.
  EXPECT_EQ(allStates()[0], 2);

  // A reader that becomes unavailable loses its presence.
  fake().removeReader("Reader A");
  EXPECT_EQ(allStates()[0], -1);
}

TEST_F(PcscStates, BlockedTrackWithoutReadersPausesAndReportsNoEvent) {
  start();
  PkcsThread* me = getCurrentPkcsThread();
  ASSERT_NE(me, nullptr);
  pkcsLock();
  const auto t0 = Clock::now();
  const CK_RV rv = pcscBlockedTrack(me->hTracker);
  const int64_t ms = msSince(t0);
  pkcsUnlock();
  EXPECT_EQ(rv, CKR_NO_EVENT);
  EXPECT_GE(ms, 450);
  EXPECT_LT(ms, 1500);
  for (DWORD t : fake().waitTimeouts()) EXPECT_EQ(t, 0u);  // never waited in the service
}

class PcscWaitThread : public pcscfake::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    fake().addReader("Reader A");
    start();
    CK_SLOT_ID s;
    ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr), CKR_NO_EVENT);
  }
  // Runs a blocking C_WaitForSlotEvent in a new thread.
  struct Waiter {
    std::atomic<CK_RV> rv{0xFFFFFFFF};
    std::atomic<CK_SLOT_ID> slot{999};
    std::thread th;
    void start(CK_ULONG tracker = 0) {
      th = std::thread([this, tracker] {
        CK_SLOT_ID s = 999;
        rv = C_WaitForSlotEvent(0, &s, reinterpret_cast<CK_VOID_PTR>(uintptr_t(tracker)));
        slot = s;
      });
    }
    void join() { th.join(); }
  };
};

TEST_F(PcscWaitThread, WakesOnInsertionAndRemoval) {
  Waiter w;
  w.start();
  ASSERT_TRUE(fake().waitReached());
  auto t0 = Clock::now();
  fake().insert("Reader A", kCardAtr);
  w.join();
  EXPECT_EQ(w.rv.load(), CKR_OK);
  EXPECT_EQ(w.slot.load(), 0u);
  EXPECT_LT(msSince(t0), 1000);
  for (DWORD t : fake().waitTimeouts()) EXPECT_TRUE(t == 0 || t == 2000) << t;

  Waiter w2;
  w2.start();
  ASSERT_TRUE(fake().waitReached());
  t0 = Clock::now();
  fake().remove("Reader A");
  w2.join();
  EXPECT_EQ(w2.rv.load(), CKR_OK);
  EXPECT_EQ(w2.slot.load(), 0u);
  EXPECT_LT(msSince(t0), 1000);
}

TEST_F(PcscWaitThread, TwoWaitersOneTracker) {
  Waiter a, b;
  a.start();
  b.start();
  ASSERT_TRUE(fake().waitReached());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fake().insert("Reader A", kCardAtr);
  a.join();
  b.join();
  EXPECT_EQ(a.rv.load(), CKR_OK);
  EXPECT_EQ(b.rv.load(), CKR_OK);
  EXPECT_EQ(a.slot.load(), 0u);
  EXPECT_EQ(b.slot.load(), 0u);
}

TEST_F(PcscWaitThread, DestroyedTrackerCancelsTheWait) {
  CK_ULONG tracker = 0;
  ASSERT_EQ(VXC_CreateTracker(&tracker, 0), CKR_OK);
  Waiter w;
  w.start(tracker);
  ASSERT_TRUE(fake().waitReached());
  const auto t0 = Clock::now();
  ASSERT_EQ(VXC_DestroyTracker(tracker), CKR_OK);
  w.join();
  EXPECT_EQ(w.rv.load(), CKR_FUNCTION_FAILED);
  EXPECT_LT(msSince(t0), 1000);
  EXPECT_FALSE(fake().cancelled().empty());
}

TEST_F(PcscWaitThread, FinalizeEndsTheWait) {
  Waiter w;
  w.start();
  ASSERT_TRUE(fake().waitReached());
  const auto t0 = Clock::now();
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  w.join();
  EXPECT_EQ(w.rv.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_LT(msSince(t0), 1500);
  EXPECT_EQ(fake().liveContexts(), 0);  // every context released at the end
}

// The wait blocks on a context of its own: the other threads' calls on the
// shared context do not queue behind it (the service serialises the calls
// of one context).
TEST_F(PcscWaitThread, OtherCallsGoOnDuringTheWait) {
  fake().insert("Reader A", kCardAtr);
  CK_SLOT_ID s;
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr), CKR_OK);
  Waiter w;
  w.start();
  ASSERT_TRUE(fake().waitReached());
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past the context check interval
  const auto t0 = Clock::now();
  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(0, &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0u);
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  unsigned char atr[36];
  CK_ULONG len = 0;
  EXPECT_EQ(pcscSlots.ATR(0, atr, &len), CKR_OK);
  EXPECT_LT(msSince(t0), 300);
  fake().remove("Reader A");
  w.join();
  EXPECT_EQ(w.rv.load(), CKR_OK);
}

}  // namespace
