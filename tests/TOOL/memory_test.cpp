// The heap helpers: size in front, alignment, wipe on free, argument checks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TOOL/heap_seam.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

// The size is a signed long. A negative one would become a huge number if it were turned into
// size_t, so it has to be refused as such.
TEST(Memory, RefusesSizesBelowOne) {
  for (long n : {0L, -1L, -4096L, long(INT32_MIN), -0x7fffffffffffffffL}) {
    EXPECT_EQ(vxAllocateMemory(n), nullptr) << n;
  }
  vxFreeMemory(nullptr);  // ignored
}

TEST(Memory, BlocksAreAlignedAndCarryTheirSizeInFront) {
  for (long n : {1L, 2L, 7L, 16L, 17L, 100L, 4096L, 100001L}) {
    void* p = vxAllocateMemory(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << n;
    // The size lies in the sizeof(long) bytes directly before the payload and holds the requested
    // length, not a rounded one.
    long front;
    std::memcpy(&front, static_cast<unsigned char*>(p) - sizeof(long), sizeof front);
    EXPECT_EQ(front, n);
    std::memset(p, 0x5C, size_t(n));  // the whole payload is usable
    vxFreeMemory(p);
  }
}

// The test heap scans the whole block it gets back, header included, so one leftover 0xFF or size
// byte would count in dirtyFrees.
TEST(Memory, FreeWipesPayloadAndHeader) {
  vxtest::ScopedTestHeap heap;
  for (long n : {1L, 31L, 256L}) {
    auto* p = static_cast<unsigned char*>(vxAllocateMemory(n));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xFF, size_t(n));
    vxFreeMemory(p);
  }
  EXPECT_EQ(heap->frees, 3u);
  EXPECT_EQ(heap->dirtyFrees, 0u);
  EXPECT_TRUE(heap->live.empty());
}

TEST(Memory, ExhaustedHeapGivesNull) {
  vxtest::ScopedTestHeap heap;
  // The counter drops to 0 with the first refusal, so the next request succeeds.
  heap->failNext = 1;
  EXPECT_EQ(vxAllocateMemory(8), nullptr);
  void* p = vxAllocateMemory(8);
  EXPECT_NE(p, nullptr);
  vxFreeMemory(p);
  // A size too large for any heap is refused without overflow.
  EXPECT_EQ(vxAllocateMemory(PTRDIFF_MAX), nullptr);
}

TEST(Memory, ZeroMemoryArguments) {
  unsigned char buf[8];
  struct Case {
    void* p;
    long n;
    unsigned long rv;
  } cases[] = {
      {nullptr, 0, VX_OK},
      {nullptr, 1, VX_E_BAD_ARGUMENT},
      {buf, -1, VX_E_BAD_ARGUMENT},
      {nullptr, -1, VX_E_BAD_ARGUMENT},
      {buf, 0, VX_OK},
      {buf, 5, VX_OK},
  };
  for (const Case& c : cases) {
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(vxZeroMemory(c.p, c.n), c.rv) << c.n;
    for (long i = 0; i < long(sizeof buf); ++i) {
      // With n = 5, bytes 0 to 4 become 0 and bytes 5 to 7 keep 0xEE. A refused call must leave
      // all eight alone.
      unsigned char want = (c.rv == VX_OK && c.p != nullptr && i < c.n) ? 0 : 0xEE;
      EXPECT_EQ(buf[i], want) << "n=" << c.n << " i=" << i;
    }
  }
}

}  // namespace
