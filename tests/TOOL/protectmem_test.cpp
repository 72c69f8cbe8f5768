/*
 * Takes protected memory blocks through their life: allocate or set, lock to open, unlock to
 * close, get a copy, free. Flag 1 asks for page-locked pool memory, flag 2 for encryption while
 * closed, and 3 for both. Encrypted blocks share one key that is renewed with time and goes away
 * with the last of them; page-locked blocks share pools that go away when empty. Since several
 * tests start from or end with no key and no pool, a test has to free its handles. Some tests read
 * the block records directly to see the stored bytes.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TOOL/vXProtectMem.h"
#include "varnex/vxprotect.h"

namespace {

// Time in seconds as the fixture's tests see it. It moves only when a test changes it, so the age
// of the key is exact.
int64_t fakeNow = 1000000;
int64_t fakeClock() { return fakeNow; }

// Locked memory of this process in kB (VmLck of /proc/self/status).
long lockedKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of "VmLck:"; stol passes over the blanks and stops before the unit,
    // so a line ending in "4 kB" gives 4.
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The sanitizers turn mlock into a no-op, so locked memory cannot be seen.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLockVisible = false;
#else
constexpr bool kLockVisible = true;
#endif

// A handle is the address of its block record, which lets the tests look at header fields and
// stored bytes without opening the block.
ProtectMemBlock* rec(VX_PROTECT_HANDLE h) { return static_cast<ProtectMemBlock*>(h); }

// Asks for the length with a null buffer first, then fetches the value into a text of that size.
// The block must be closed, since an open one refuses the second call.
std::string get(VX_PROTECT_HANDLE h) {
  long len = 0;
  EXPECT_EQ(vxProtectMemGet(h, nullptr, &len), 0u);
  std::string s(size_t(len), '\0');
  EXPECT_EQ(vxProtectMemGet(h, s.data(), &len), 0u);
  return s;
}

// Runs its tests on the fake clock and takes it away afterwards, so the thread test at the end
// does not depend on it.
class ProtectMem : public ::testing::Test {
 protected:
  void SetUp() override { vx::setProtectMemClock(fakeClock); }
  void TearDown() override { vx::setProtectMemClock(nullptr); }
};

TEST_F(ProtectMem, RefusesBadArguments) {
  VX_PROTECT_HANDLE h = nullptr;
  struct Case {
    long length;
    unsigned long flags;
    bool nullOut;
  };
  // The rows are no flag at all, an unknown flag, a length of zero, a negative length and a
  // missing place for the handle.
  for (const Case& c :
       {Case{16, 0, false}, Case{16, 4, false}, Case{0, 3, false}, Case{-1, 3, false}, Case{16, 3, true}}) {
    EXPECT_EQ(vxProtectMemAllocate(c.length, c.flags, c.nullOut ? nullptr : &h), VX_E_BAD_ARGUMENT)
        << c.length << " " << c.flags;
  }
  const char v[] = "x";
  EXPECT_EQ(vxProtectMemSet(nullptr, 1, 3, &h), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxProtectMemSet(v, 1, 3, nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxProtectMemSet(v, 1, 0, &h), VX_E_BAD_ARGUMENT);
  void* p = nullptr;
  EXPECT_EQ(vxProtectMemLock(nullptr, &p), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxProtectMemUnlock(nullptr), VX_E_BAD_ARGUMENT);
  long len = 0;
  EXPECT_EQ(vxProtectMemGet(nullptr, nullptr, &len), VX_E_BAD_ARGUMENT);
  // Freeing a null handle succeeds, unlike the other calls with one.
  EXPECT_EQ(vxProtectMemFree(nullptr), 0u);

  // A record without the magic is refused everywhere.
  alignas(16) unsigned char fake[sizeof(ProtectMemBlock) + 64] = {};
  // The zeroed buffer is larger than a record, so looking for the magic reads valid memory and
  // finds 0.
  EXPECT_EQ(vxProtectMemLock(fake, &p), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxProtectMemUnlock(fake), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxProtectMemGet(fake, nullptr, &len), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxProtectMemFree(fake), VX_E_BAD_ARGUMENT);
}

TEST_F(ProtectMem, SetThenGetForEveryFlagCombination) {
  const std::string value = "correct horse battery staple";
  for (unsigned long flags : {1ul, 2ul, 3ul}) {
    VX_PROTECT_HANDLE h = nullptr;
    ASSERT_EQ(vxProtectMemSet(value.data(), long(value.size()), flags, &h), 0u);
    long len = 0;
    EXPECT_EQ(vxProtectMemGet(h, nullptr, &len), 0u);
    EXPECT_EQ(len, long(value.size()));
    std::string out(value.size(), '\0');
    // One byte too few: 27 goes in, the call fails, and len comes back as the 28 that are needed.
    len = long(value.size()) - 1;
    EXPECT_EQ(vxProtectMemGet(h, out.data(), &len), VX_E_BAD_LENGTH);
    EXPECT_EQ(len, long(value.size()));
    EXPECT_EQ(get(h), value) << flags;
    EXPECT_EQ(vxProtectMemFree(h), 0u);
  }
}

TEST_F(ProtectMem, OpenAndCloseStateErrors) {
  VX_PROTECT_HANDLE h = nullptr;
  ASSERT_EQ(vxProtectMemAllocate(8, 3, &h), 0u);
  // A newly allocated block is closed, so there is nothing to unlock yet.
  EXPECT_EQ(vxProtectMemUnlock(h), VX_E_WRONG_STATE);
  void* p = nullptr;
  ASSERT_EQ(vxProtectMemLock(h, &p), 0u);
  void* q = nullptr;
  EXPECT_EQ(vxProtectMemLock(h, &q), VX_E_WRONG_STATE);
  long len = 8;
  char buf[8];
  // While the block is open, its content is reached through the pointer from the lock call only; a
  // get is refused.
  EXPECT_EQ(vxProtectMemGet(h, buf, &len), VX_E_WRONG_STATE);
  // Writing through the pointer is how the content of an allocated block is set. The following
  // unlock keeps it.
  std::memcpy(p, "12345678", 8);
  EXPECT_EQ(vxProtectMemUnlock(h), 0u);
  EXPECT_EQ(vxProtectMemUnlock(h), VX_E_WRONG_STATE);
  EXPECT_EQ(get(h), "12345678");
  EXPECT_EQ(vxProtectMemFree(h), 0u);
}

TEST_F(ProtectMem, ClosedBlockHoldsCiphertextAndVector) {
  const char value[] = "fifteen bytes!!";  // 15 characters
  VX_PROTECT_HANDLE h = nullptr;
  ASSERT_EQ(vxProtectMemSet(value, 15, 3, &h), 0u);
  // The 15 bytes take 32 when encrypted and the block reserves 51 for them. The unencrypted block
  // below needs exactly 15 and has an encryptedSize of 0.
  EXPECT_EQ(rec(h)->size, 51u);
  EXPECT_EQ(rec(h)->encryptedSize, 32u);
  EXPECT_EQ(rec(h)->dataSize, 15u);
  EXPECT_EQ(rec(h)->flags & kProtectOpen, 0u);
  // The stored bytes must differ from the value while the block is closed.
  EXPECT_NE(std::memcmp(rec(h)->data(), value, 15), 0);
  // A block that is only page-locked stays in the clear.
  VX_PROTECT_HANDLE plain = nullptr;
  ASSERT_EQ(vxProtectMemSet(value, 15, 1, &plain), 0u);
  EXPECT_EQ(rec(plain)->size, 15u);
  EXPECT_EQ(rec(plain)->encryptedSize, 0u);
  EXPECT_EQ(get(h), value);
  EXPECT_EQ(vxProtectMemFree(plain), 0u);
  EXPECT_EQ(vxProtectMemFree(h), 0u);
}

TEST_F(ProtectMem, KeyRenewalKeepsEveryValue) {
  // Set again here because the clock value is shared by the tests and the steps below count from
  // it.
  fakeNow = 1000000;
  std::vector<VX_PROTECT_HANDLE> hs;
  std::vector<std::string> values;
  for (int i = 0; i < 5; ++i) {
    // Adds 0, 7, 14, 21 and 28 letters, so the values are 21 to 49 bytes long and a renewal has to
    // cope with different sizes.
    values.push_back("secret value number " + std::to_string(i) + std::string(size_t(i * 7), 'k'));
    VX_PROTECT_HANDLE h = nullptr;
    // Odd blocks use flag 2 and even ones 3, so the renewal has to reach encrypted blocks both
    // inside and outside the pools.
    ASSERT_EQ(vxProtectMemSet(values.back().data(), long(values.back().size()), i % 2 ? 2 : 3, &h), 0u);
    hs.push_back(h);
  }
  // The second close renewed the key (the first close made it) at 1000000.
  // One block stays open across the next renewal.
  void* open = nullptr;
  ASSERT_EQ(vxProtectMemLock(hs[4], &open), 0u);
  // Copies of the stored bytes and of the key, taken now because a renewal changes both in place.
  std::vector<unsigned char> before(rec(hs[0])->data(), rec(hs[0])->data() + rec(hs[0])->encryptedSize);
  unsigned char keyBefore[16];
  std::memcpy(keyBefore, rec(vx::protectMemKeyHandle())->data(), 16);

  fakeNow += 60;  // not yet past 60 seconds
  // A get is enough to have the age of the key checked. 1000060 - 1000000 is exactly 60, and the
  // key stays.
  EXPECT_EQ(get(hs[1]), values[1]);
  EXPECT_EQ(std::memcmp(keyBefore, rec(vx::protectMemKeyHandle())->data(), 16), 0);

  fakeNow += 1;  // 61 seconds after the last renewal
  // 1000061 - 1000000 is 61, so this get renews the key. It names hs[2], yet the other closed
  // blocks have to follow.
  EXPECT_EQ(get(hs[2]), values[2]);
  EXPECT_NE(std::memcmp(keyBefore, rec(vx::protectMemKeyHandle())->data(), 16), 0);
  // The untouched closed block was encrypted again under the new key.
  std::vector<unsigned char> after(rec(hs[0])->data(), rec(hs[0])->data() + rec(hs[0])->encryptedSize);
  EXPECT_NE(before, after);
  // This block was in the clear when the key changed, so its content must still be right once it
  // is closed under the new key.
  EXPECT_EQ(vxProtectMemUnlock(hs[4]), 0u);
  for (size_t i = 0; i < hs.size(); ++i) EXPECT_EQ(get(hs[i]), values[i]) << i;
  for (VX_PROTECT_HANDLE h : hs) EXPECT_EQ(vxProtectMemFree(h), 0u);
}

// The key lives as long as any encrypted block does, pooled or not: freeing a leaves it for b, and
// freeing b removes it. The next encrypted block gets a key again.
TEST_F(ProtectMem, LastEncryptedBlockTakesTheKeyWithIt) {
  ASSERT_EQ(vx::protectMemKeyHandle(), nullptr);
  VX_PROTECT_HANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(vxProtectMemSet("aaaa", 4, 2, &a), 0u);
  ASSERT_NE(vx::protectMemKeyHandle(), nullptr);
  ASSERT_EQ(vxProtectMemSet("bbbb", 4, 3, &b), 0u);
  EXPECT_EQ(vxProtectMemFree(a), 0u);
  EXPECT_NE(vx::protectMemKeyHandle(), nullptr);
  EXPECT_EQ(vxProtectMemFree(b), 0u);
  EXPECT_EQ(vx::protectMemKeyHandle(), nullptr);
  ASSERT_EQ(vxProtectMemSet("cccc", 4, 3, &a), 0u);
  EXPECT_NE(vx::protectMemKeyHandle(), nullptr);
  EXPECT_EQ(get(a), "cccc");
  EXPECT_EQ(vxProtectMemFree(a), 0u);
  EXPECT_EQ(vx::protectMemKeyHandle(), nullptr);
}

TEST_F(ProtectMem, PoolsAreLockedWholePagesAndReleasedWhenEmpty) {
  ASSERT_EQ(vx::protectMemPoolCount(), 0u);
  // The process may hold other locked memory, so the checks use the difference from this value.
  long base = lockedKb();
  VX_PROTECT_HANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(vxProtectMemSet("first", 5, 1, &a), 0u);
  // Stops the test if the block did not get into a pool, as the page counts below would then mean
  // nothing.
  ASSERT_EQ(rec(a)->flags & kProtectPooled, kProtectPooled);
  ASSERT_EQ(vxProtectMemSet("second", 6, 1, &b), 0u);
  EXPECT_EQ(vx::protectMemPoolCount(), 1u);  // both fit one pool
  // In kB, the unit of VmLck: a page of 4096 bytes gives 4.
  long page = ::sysconf(_SC_PAGESIZE) / 1024;
  if (kLockVisible) {
    EXPECT_EQ(lockedKb() - base, page);
  }
  // The record of a can still be read after this only because b keeps the shared pool alive.
  EXPECT_EQ(vxProtectMemFree(a), 0u);
  // Its space was wiped: the handle no longer carries the magic.
  EXPECT_NE(rec(a)->magic, kProtectMagic);
  // The second free is refused because the magic is gone.
  EXPECT_EQ(vxProtectMemFree(a), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(get(b), "second");
  // A request bigger than a page gets a pool of several pages.
  std::string big(3 * size_t(page) * 1024, 'z');
  VX_PROTECT_HANDLE c = nullptr;
  // With 4 kB pages this is 12288 bytes, which cannot fit beside b in the first pool, so a second
  // one appears.
  ASSERT_EQ(vxProtectMemSet(big.data(), long(big.size()), 1, &c), 0u);
  EXPECT_EQ(vx::protectMemPoolCount(), 2u);
  EXPECT_EQ(get(c), big);
  EXPECT_EQ(vxProtectMemFree(c), 0u);
  EXPECT_EQ(vxProtectMemFree(b), 0u);
  EXPECT_EQ(vx::protectMemPoolCount(), 0u);
  // Back at the starting value, so the pools were also unlocked when they went away.
  EXPECT_EQ(lockedKb(), base);
}

TEST_F(ProtectMem, FallsBackToTheHeapWhenMemoryCannotBeLocked) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &old), 0);
  rlimit none = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // special rights.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_MEMLOCK, &none), 0);
  VX_PROTECT_HANDLE h = nullptr;
  unsigned long rv = vxProtectMemSet("heap secret", 11, 3, &h);
  ::setrlimit(RLIMIT_MEMLOCK, &old);
  // Checked after the limit is restored, because a failed ASSERT leaves the test at once and would
  // pass the zero limit on to later tests.
  ASSERT_EQ(rv, 0u);
  if (::geteuid() != 0) {
    EXPECT_EQ(rec(h)->flags & kProtectPooled, 0u);  // root may lock regardless
  }
  EXPECT_EQ(get(h), "heap secret");
  EXPECT_EQ(vxProtectMemFree(h), 0u);
}

TEST_F(ProtectMem, OutOfMemoryKeepsNothing) {
  // Every request to the heap now fails. Flag 2 alone is used below because pooled blocks do not
  // depend on this heap.
  vx::setSystemHeap([](size_t) -> void* { return nullptr; }, nullptr);
  VX_PROTECT_HANDLE h = nullptr;
  EXPECT_EQ(vxProtectMemAllocate(32, 2, &h), VX_E_NO_MEMORY);  // unpooled blocks come from the heap
  EXPECT_EQ(vxProtectMemSet("abc", 3, 2, &h), VX_E_NO_MEMORY);
  vx::setSystemHeap(nullptr, nullptr);
  // Neither failed call may write a handle, and the key must not outlive the block it was meant
  // for.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(vx::protectMemKeyHandle(), nullptr);
  // The heap works again here, but a pooled block of this length is still refused.
  EXPECT_EQ(vxProtectMemAllocate(long(INT32_MAX), 3, &h), VX_E_NO_MEMORY);
}

// The allocator keeps its bookkeeping inside the area it is given, so the area and its size go
// with each call. Freed neighbours are joined, which the test shows by asking for sizes that fit
// only the joined space.
TEST(ProtectPoolAllocator, FirstFitSplitAndMerge) {
  alignas(16) unsigned char area[16 * 20 + 8];  // 328 bytes: 320 used
  const size_t n = sizeof area;
  heapMemInit(area, n);
  EXPECT_TRUE(heapMemIsEmpty(area, n));
  EXPECT_EQ(heapMemAlloc(area, n, 0), nullptr);
  // Each request takes its bytes plus the 16-byte header, rounded up to 16.
  auto* a = static_cast<unsigned char*>(heapMemAlloc(area, n, 1));    // 32
  auto* b = static_cast<unsigned char*>(heapMemAlloc(area, n, 16));   // 32
  auto* c = static_cast<unsigned char*>(heapMemAlloc(area, n, 17));   // 48
  // 100 + 16 is 116, rounded up to 128. The four blocks take 32 + 32 + 48 + 128 = 240 of the 320
  // bytes.
  auto* d = static_cast<unsigned char*>(heapMemAlloc(area, n, 100));  // 128
  ASSERT_TRUE(a && b && c && d);
  // The returned pointer lies behind the 16-byte header, so the first one is area + 16.
  EXPECT_EQ(a, area + 16);
  EXPECT_EQ(b, a + 32);
  EXPECT_EQ(c, b + 32);
  EXPECT_EQ(d, c + 48);
  EXPECT_EQ(heapMemAlloc(area, n, 80), nullptr);                     // 80 left, 96 needed
  auto* e = static_cast<unsigned char*>(heapMemAlloc(area, n, 64));  // exactly the rest
  ASSERT_EQ(e, d + 128);
  EXPECT_EQ(heapMemAlloc(area, n, 1), nullptr);
  EXPECT_FALSE(heapMemIsEmpty(area, n));

  // Refused frees change nothing.
  EXPECT_TRUE(heapMemFree(area, n, nullptr));
  unsigned char outside[32];
  EXPECT_FALSE(heapMemFree(area, n, outside + 16));
  EXPECT_FALSE(heapMemFree(area, n, a + 1));
  EXPECT_FALSE(heapMemFree(area, n, area));

  EXPECT_TRUE(heapMemFree(area, n, b));
  EXPECT_FALSE(heapMemFree(area, n, b));  // already free
  // First fit reuses b's hole.
  EXPECT_EQ(heapMemAlloc(area, n, 10), b);
  EXPECT_TRUE(heapMemFree(area, n, b));
  EXPECT_TRUE(heapMemFree(area, n, c));  // merges left with b: 80 bytes
  // 64 + 16 needs 80 bytes, more than the hole of b (32) or c (48) alone.
  EXPECT_EQ(heapMemAlloc(area, n, 64), b);
  EXPECT_TRUE(heapMemFree(area, n, b));
  EXPECT_TRUE(heapMemFree(area, n, a));  // merges right with b+c
  // 96 + 16 is 112, the sum of a's 32 and the joined 80.
  EXPECT_EQ(heapMemAlloc(area, n, 96), a);
  EXPECT_TRUE(heapMemFree(area, n, a));
  EXPECT_TRUE(heapMemFree(area, n, e));
  // 112 bytes on the left, 128 of d and 80 on the right make the full 320.
  EXPECT_TRUE(heapMemFree(area, n, d));  // merges both ways: the area is empty again
  EXPECT_TRUE(heapMemIsEmpty(area, n));
  // 304 + 16 is 320, so this succeeds only if the area is one single free block again.
  EXPECT_EQ(heapMemAlloc(area, n, 304), area + 16);
}

TEST(ProtectMemThreads, ParallelSetGetFree) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::string v = "thread " + std::to_string(t) + " value " + std::to_string(i);
        VX_PROTECT_HANDLE h = nullptr;
        // The flags run through 1, 2 and 3, so the threads keep creating and dropping both the
        // shared key and the shared pools.
        if (vxProtectMemSet(v.data(), long(v.size()), 1 + unsigned(i % 3), &h) != 0) {
          ADD_FAILURE();
          return;
        }
        char out[64];
        long len = sizeof out;
        EXPECT_EQ(vxProtectMemGet(h, out, &len), 0u);
        EXPECT_EQ(std::string(out, size_t(len)), v);
        EXPECT_EQ(vxProtectMemFree(h), 0u);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Checked after all threads are joined. A block lost or miscounted in a race would leave a pool
  // or the key behind.
  EXPECT_EQ(vx::protectMemPoolCount(), 0u);
  EXPECT_EQ(vx::protectMemKeyHandle(), nullptr);
}

}  // namespace
