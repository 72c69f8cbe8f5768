// Slot list, slot information, slot events and trackers on the scriptable
// fake slot engines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PKCS11/slotlist.h"
#include "support/doubles/fake_engines.h"
#include "varnex/vxc.h"

namespace {

using vxtest::fakeSlots;
using vxtest::since;

// Fixture for the slot tests. SetUp builds the fake engines from the two virtual counts and then
// starts the module, so a derived fixture changes the slot layout just by overriding those counts.
// Engine 0 supplies the first slot IDs, and engine 1 joins after it as the soft engine when
// softSlotsCount() is above zero.
class SlotList : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::fakeTokens().reset();
    fakeSlots(0).reset(hwSlots());
    fakeSlots(1).reset(softSlotsCount());
    // Saved even when there is no soft engine, because TearDown writes the name back
    // unconditionally and would otherwise store a null pointer.
    savedName = fakeSlots(1).engine()->name;
    std::vector<vxtest::FakeSlots*> engines = {&fakeSlots(0)};
    if (softSlotsCount() > 0) {
      fakeSlots(1).engine()->name = "soft";
      engines.push_back(&fakeSlots(1));
    }
    vxtest::installEngines(engines, softSlotsCount() > 0 ? &fakeSlots(1) : nullptr);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    // The module is finalized before the fakes are taken away from it. The result is ignored
    // because a test may already have finalized the module itself.
    C_Finalize(nullptr);
    vxtest::restoreEngines();
    fakeSlots(1).engine()->name = savedName;
  }
  virtual uint32_t hwSlots() { return 10; }
  virtual uint32_t softSlotsCount() { return 0; }

  // Changes a fake slot's state as a reader would, under the PKCS lock
  // (where the module reads it).
  static void setState(int engine, uint32_t index, int32_t state) {
    pkcsLock();
    fakeSlots(engine).slots[index].state = state;
    pkcsUnlock();
  }
  // Asks for the count with a null buffer, then fills a vector of that size. On the second call n
  // goes in as capacity and comes back as the number of IDs, so the resize drops entries if fewer
  // were returned.
  std::vector<CK_SLOT_ID> list(CK_BBOOL present) {
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetSlotList(present, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n);
    EXPECT_EQ(C_GetSlotList(present, ids.data(), &n), CKR_OK);
    ids.resize(n);
    return ids;
  }

  const char* savedName = nullptr;
};

TEST_F(SlotList, CountsAndShortBuffers) {
  CK_ULONG n = 0;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 10u);
  CK_SLOT_ID ids[12];
  // A known fill pattern, so that an entry the module did not write can be told from a real slot
  // ID.
  std::memset(ids, 0xEE, sizeof ids);
  n = 2;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
  // The capacity of 2 is replaced by the full count of 10, although just the first two IDs were
  // stored. A caller can therefore size its next buffer from the failed call.
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(ids[0], 0u);
  EXPECT_EQ(ids[1], 1u);
  EXPECT_EQ(ids[2], CK_SLOT_ID(0xEEEEEEEEEEEEEEEEULL));  // nothing past the capacity
  n = 10;
  ASSERT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
  for (CK_ULONG i = 0; i < n; ++i) EXPECT_EQ(ids[i], i);  // the virtual token is never listed

  // States 0 and -1 both count as no token present. Slots 1, 4 and 7 drop out of the present list,
  // which leaves 7 of the 10, while the full list keeps its size.
  setState(0, 1, 0);
  setState(0, 4, 0);
  setState(0, 7, -1);
  EXPECT_EQ(list(CK_TRUE), (std::vector<CK_SLOT_ID>{0, 2, 3, 5, 6, 8, 9}));
  EXPECT_EQ(list(CK_FALSE).size(), 10u);
  n = 3;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_BUFFER_TOO_SMALL);
  // The required size is that of the filtered list, 7, and not the 10 slots that exist.
  EXPECT_EQ(n, 7u);
}

// Runs without the fixture, so C_Initialize has not been called. The pointers passed are valid,
// which leaves the uninitialised module as the one reason for refusal.
TEST(SlotListFrame, NeedsInitialisation) {
  CK_ULONG n = 0;
  CK_SLOT_INFO info;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_GetSlotInfo(0, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_SLOT_ID slot;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_ULONG tr;
  EXPECT_EQ(VXC_CreateTracker(&tr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Slot IDs run on across the engines: 0 to 2 are the three hardware slots, and 3 and 4 are the two
// soft slots.
class SlotInfo : public SlotList {
 protected:
  uint32_t hwSlots() override { return 3; }
  uint32_t softSlotsCount() override { return 2; }
};

TEST_F(SlotInfo, FlagsVersionsAndTexts) {
  auto& hw = fakeSlots(0).slots;
  hw[0].readerType = 1;  // the maker's own reader, token present
  hw[1].readerType = 1;  // own reader, empty
  hw[1].state = 0;
  hw[2].readerType = 0;  // another reader
  hw[2].description = std::string(80, 'R');
  // Index 1 of the soft engine is slot ID 4, after three hardware slots and one soft slot.
  fakeSlots(1).slots[1].state = -1;  // soft slot, state unknown
  // One expected result for each slot. The major hardware version is 0 without a token; with a
  // token it is 1 in a slot of reader type 1 and 2 in the others. Soft slots lack CKF_HW_SLOT but
  // still report a removable device.
  struct Row {
    CK_SLOT_ID id;
    CK_FLAGS flags;
    CK_BYTE hwMajor;
  } rows[] = {
      {0, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT, 1},
      {1, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, 0},
      {2, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT, 2},
      {3, CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT, 2},
      {4, CKF_REMOVABLE_DEVICE, 0},
  };
  for (const Row& r : rows) {
    CK_SLOT_INFO info;
    // Filled with a nonzero pattern so that a field the module leaves unwritten fails the
    // comparisons below.
    std::memset(&info, 0x55, sizeof info);
    ASSERT_EQ(C_GetSlotInfo(r.id, &info), CKR_OK) << r.id;
    EXPECT_EQ(info.flags, r.flags) << r.id;
    EXPECT_EQ(info.hardwareVersion.major, r.hwMajor) << r.id;
    EXPECT_EQ(info.hardwareVersion.minor, 0) << r.id;
    EXPECT_EQ(info.firmwareVersion.major, 0) << r.id;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
              "Talvor Ltd." + std::string(21, ' '));
    // Built with an explicit length, so a zero byte inside the field would be kept and found
    // instead of ending the string.
    const std::string desc(reinterpret_cast<char*>(info.slotDescription), 64);
    EXPECT_EQ(desc.find('\0'), std::string::npos) << r.id;  // blank padded, never terminated
    // The engine writes at most 64 bytes with its terminator: 63 characters, then a blank.
    if (r.id == 2) EXPECT_EQ(desc, std::string(63, 'R') + ' ');
    else EXPECT_EQ(desc, "Fake Reader" + std::string(53, ' ')) << r.id;
  }
  CK_SLOT_INFO info;
  // A reader name whose 64th byte would split a character: the field ends
  // before that character.
  hw[2].description = std::string(62, 'R') + "\xC3\xA9" + std::string(10, 'R');
  // The two-byte character sits at bytes 63 and 64, and the 63-character limit would keep just its
  // first half. It is dropped whole, so 62 characters and two blanks fill the field.
  ASSERT_EQ(C_GetSlotInfo(2, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64), std::string(62, 'R') + "  ");
  EXPECT_EQ(C_GetSlotInfo(0, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetSlotInfo(5, &info), CKR_SLOT_ID_INVALID);  // the virtual token
  EXPECT_EQ(C_GetSlotInfo(99, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(SlotList, FirstWaitSetsTheBaselineThenReportsEachChangeOnce) {
  CK_SLOT_ID slot = 99;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // The first wait has nothing to compare with, so it records the current states and reports no
  // event. Later calls from this thread are measured against that record.
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  setState(0, 3, 0);  // removal
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 3u);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  setState(0, 3, 2);  // a new insertion
  setState(0, 8, 0);
  // Two changes are pending now. One call reports one slot, here the lower ID first, and the other
  // change stays for the next call.
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 3u);
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 8u);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  // Changes already seen through the slot list or the slot information are not reported again.
  setState(0, 5, 0);
  (void)list(CK_TRUE);
  // Changed after the list call, so just the C_GetSlotInfo call below can have consumed it. Slot 5
  // was consumed by the list.
  setState(0, 6, 0);
  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(6, &info), CKR_OK);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(SlotList, EachThreadHasItsOwnView) {
  CK_SLOT_ID slot = 99;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  std::thread other([] {
    CK_SLOT_ID s = 99;
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr), CKR_NO_EVENT);  // its own baseline
  });
  // Joined before slot 2 changes, so this thread's baseline still had the old state.
  other.join();
  setState(0, 2, 0);
  std::thread other2([] {
    CK_SLOT_ID s = 99;
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr), CKR_NO_EVENT);  // a new thread: baseline again
  });
  other2.join();
  // The waits of the other threads did not use up the change: this thread compares with its own
  // earlier baseline and still gets slot 2.
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 2u);
}

TEST_F(SlotList, BlockingWaitSeesAChangeFromAnotherThread) {
  CK_SLOT_ID slot = 99;
  // The baseline is taken before the reader thread starts, so it holds slot 4 as it was before the
  // removal.
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  std::thread reader([] {
    // The delay gives the main thread time to enter its blocking wait, so the change arrives
    // during the wait instead of before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setState(0, 4, 0);
  });
  const int64_t t0 = pkcsNowMs();
  EXPECT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 4u);
  // The change comes after about 100 ms, which leaves roughly 1.4 seconds for the wait to notice
  // it.
  EXPECT_LT(since(t0), 1500);
  reader.join();
}

// ---- Trackers ------------------------------------------------------------------------

TEST_F(SlotList, TrackerHandles) {
  CK_ULONG tr = 0;
  EXPECT_EQ(VXC_CreateTracker(nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_CreateTracker(&tr, 1), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(VXC_CreateTracker(&tr, 0), CKR_OK);
  // Handles start no lower than 255 and fit in 28 bits.
  EXPECT_GE(tr, 255u);
  EXPECT_LE(tr, 0x0FFFFFFFu);
  EXPECT_EQ(VXC_DestroyTracker(tr), CKR_OK);
  // A destroyed handle is dead: destroying it again is refused just like the handle 0.
  EXPECT_EQ(VXC_DestroyTracker(tr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_DestroyTracker(0), CKR_ARGUMENTS_BAD);
  // A session handle is not a tracker.
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ(VXC_DestroyTracker(h), CKR_ARGUMENTS_BAD);
  // The refused destroy left the session open, so it can still be closed normally.
  EXPECT_EQ(C_CloseSession(h), CKR_OK);
}

TEST_F(SlotList, TrackerThreadsDestroyEndsAnotherThreadsWait) {
  CK_ULONG tr = 0;
  ASSERT_EQ(VXC_CreateTracker(&tr, 0), CKR_OK);
  std::atomic<int> phase{0};
  // Starts with a value that differs from the expected result, so a wait that stored nothing fails
  // the check.
  std::atomic<CK_RV> waitRv{0xFFFF};
  std::atomic<int64_t> waited{0};
  std::thread waiter([&] {
    CK_SLOT_ID s = 0;
    // The tracker handle travels as a number in the reserved pointer argument. This first wait
    // binds the tracker to the waiter thread and sets its baseline, before phase lets the main
    // thread go on.
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, reinterpret_cast<CK_VOID_PTR>(uintptr_t(tr))), CKR_NO_EVENT);
    phase = 1;
    const int64_t t0 = pkcsNowMs();
    waitRv = C_WaitForSlotEvent(0, &s, reinterpret_cast<CK_VOID_PTR>(uintptr_t(tr)));
    waited = since(t0);
  });
  while (phase.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // phase shows just that the waiter is about to block, so this pause gives it time to get inside
  // the call.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Another thread cannot wait with the bound tracker.
  CK_SLOT_ID s = 0;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, reinterpret_cast<CK_VOID_PTR>(uintptr_t(tr))),
            CKR_FUNCTION_FAILED);
  const int64_t t0 = pkcsNowMs();
  EXPECT_EQ(VXC_DestroyTracker(tr), CKR_OK);
  // The join comes before waitRv is read and before the locals captured by reference go out of
  // scope.
  waiter.join();
  EXPECT_EQ(waitRv.load(), CKR_FUNCTION_FAILED);
  EXPECT_LT(since(t0), 700);
  (void)waited.load();
}

TEST_F(SlotList, TrackerThreadsBoundTrackerRules) {
  CK_ULONG a = 0, b = 0;
  ASSERT_EQ(VXC_CreateTracker(&a, 0), CKR_OK);
  ASSERT_EQ(VXC_CreateTracker(&b, 0), CKR_OK);
  CK_SLOT_ID s = 0;
  auto asPtr = [](CK_ULONG h) { return reinterpret_cast<CK_VOID_PTR>(uintptr_t(h)); };
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, asPtr(a)), CKR_NO_EVENT);  // binds a
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, asPtr(a)), CKR_NO_EVENT);
  // While tracker a lives and is bound to this thread, the thread cannot wait with b. Destroying a
  // frees the thread, and the same call with b then sets a fresh baseline.
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, asPtr(b)), CKR_FUNCTION_FAILED);  // another tracker
  EXPECT_EQ(VXC_DestroyTracker(a), CKR_OK);  // the binding goes with it
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, asPtr(b)), CKR_NO_EVENT);
  EXPECT_EQ(VXC_DestroyTracker(b), CKR_OK);
}

TEST_F(SlotList, FinalizeThreadsEndABlockingWait) {
  std::atomic<int> phase{0};
  std::atomic<CK_RV> waitRv{0xFFFF};
  std::thread waiter([&] {
    CK_SLOT_ID s = 0;
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr), CKR_NO_EVENT);
    phase = 1;
    waitRv = C_WaitForSlotEvent(0, &s, nullptr);
  });
  while (phase.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int64_t t0 = pkcsNowMs();
  // Finalizing from this thread must wake the blocked waiter. The waiter then gets
  // CKR_CRYPTOKI_NOT_INITIALIZED, unlike the CKR_FUNCTION_FAILED that a destroyed tracker gives.
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(waitRv.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_LT(since(t0), 1500);
}

}  // namespace
