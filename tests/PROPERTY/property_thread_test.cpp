// Per-thread property values and property calls from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "prop_files.h"

namespace {

// Sets values from several threads and checks who can see them: a thread value answers only in its
// own thread, a process value in all of them. Workers leave their findings in captured locals or
// an atomic counter, and the test thread compares these after join, which orders the accesses.
class PropertyThread : public proptest::ConfigTest {};

// Turns a failure into -1, a value that no test here stores.
int readInt(const char* name) {
  int v = -1;
  return vxPropGetInt(name, &v) == VX_OK ? v : -1;
}

TEST_F(PropertyThread, ThreadValueIsSeenByItsThreadOnly) {
  ASSERT_EQ(vxPropSetInt("PcscSlots", 5), VX_OK);
  int seenInside = 0, afterReset = 0, otherSees = 0;
  std::string strInside;
  std::thread a([&] {
    EXPECT_EQ(vxPropSetThreadInt("PcscSlots", 3), VX_OK);
    EXPECT_EQ(vxPropSetThreadStr("VxvExtensions", "abc"), VX_OK);
    seenInside = readInt("PcscSlots");
    // Runs while the outer thread still holds 3, so reading 5 proves the separation.
    std::thread b([&] { otherSees = readInt("PcscSlots"); });
    b.join();
    char buf[VX_PROP_VALUE_SIZE];
    if (vxPropGetStr("VxvExtensions", buf) == VX_OK) strInside = buf;
    // Also drops the process value 5 that the main thread set, which is why the main thread reads
    // 8 later.
    EXPECT_EQ(vxPropReset("PcscSlots"), VX_OK);
    afterReset = readInt("PcscSlots");
    // The thread ends with a value still set: its table is freed with it.
  });
  a.join();
  EXPECT_EQ(seenInside, 3);
  EXPECT_EQ(strInside, "abc");
  EXPECT_EQ(otherSees, 5) << "another thread sees the process value";
  EXPECT_EQ(afterReset, 8) << "reset removes the thread value and the process value";
  EXPECT_EQ(readInt("PcscSlots"), 8);
  char buf[VX_PROP_VALUE_SIZE];
  ASSERT_EQ(vxPropGetStr("VxvExtensions", buf), VX_OK);
  EXPECT_STREQ(buf, "vxv,vxvp");
}

TEST_F(PropertyThread, ThreadTableFreedWithThread) {
  // Many short threads, each leaving values behind; the leak checker of the
  // sanitizer build reports any table that is not freed.
  for (int i = 0; i < 20; ++i) {
    std::thread t([i] {
      EXPECT_EQ(vxPropSetThreadInt("SoftwareSlots", i), VX_OK);
      EXPECT_EQ(vxPropSetThreadStr("RemotePlugin", "x"), VX_OK);
      EXPECT_EQ(readInt("SoftwareSlots"), i);
    });
    t.join();
  }
  // The default is back, so no thread value leaked into the process value.
  EXPECT_EQ(readInt("SoftwareSlots"), 2);
}

TEST_F(PropertyThread, ConcurrentReadsAndSets) {
  proptest::put(VX_PROP_TARGET_MACHINE, "[GENERAL]\nPcscSlots = 4\n");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 50; ++i) {
        // The number is unique to thread and step, for example 207 for t = 2 and i = 7, so a value
        // from another thread would show.
        if (vxPropSetThreadInt("SoftwareSlots", t * 100 + i) != VX_OK) ++wrong;
        if (readInt("SoftwareSlots") != t * 100 + i) ++wrong;
        // Thread 0 changes the process value from the file's 4 to 6 at an unknown moment, so both
        // are right.
        if (readInt("PcscSlots") != 4 && readInt("PcscSlots") != 6) ++wrong;
        if (t == 0 && vxPropSetInt("PcscSlots", 6) != VX_OK) ++wrong;
        if (t == 1) {
          char buf[VX_PROP_VALUE_SIZE];
          if (vxPropGetStr("VxvExtensions", buf) != VX_OK) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
