// Module start and stop: the initializer's and terminator's order, and clean
// load/unload cycles of the built library (threads, descriptors, memory).
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "TOOL/heap_seam.h"
#include "TOOL/threaddata.h"
#include "varnex/vxprop.h"

// The module unit's entry points and its step record (internal, not exports).
void dll_Init() noexcept;
void dll_Final() noexcept;
namespace vx {
const char* moduleSteps() noexcept;
void clearModuleSteps() noexcept;
}  // namespace vx

// The layers' start and end routines, looked up the way the module does, so
// the expected order names exactly the layers that are linked.
void crypto_Init() __attribute__((weak));
void random_Init() __attribute__((weak));
void log_Init() __attribute__((weak));
void prop_Init() __attribute__((weak));
void prop_Final() __attribute__((weak));
extern "C" CK_RV C_Finalize(CK_VOID_PTR) __attribute__((weak));

namespace {

// This program links the module's archives after the shared libraries; a
// reference from here keeps libcrypto among the needed libraries so that the
// archives' references to it resolve.
__attribute__((used)) void (*const keepCrypto)(void*, size_t) = &OPENSSL_cleanse;

void add(std::string& s, bool present, const char* name) {
  if (!present) return;
  if (!s.empty()) s += ' ';
  s += name;
}

std::string expectedInit() {
  std::string s;
  add(s, true, "lock+key");
  add(s, crypto_Init != nullptr, "crypto_Init");
  add(s, random_Init != nullptr, "random_Init");
  add(s, log_Init != nullptr, "log_Init");
  add(s, prop_Init != nullptr, "prop_Init");
  add(s, true, "cardos_Init");
  add(s, true, "vxj_Init");
  add(s, true, "format5_Init");
  add(s, true, "cacheFile_Init");
  return s;
}

std::string expectedFinal() {
  std::string s;
  add(s, true, "dllFinalization");
  add(s, C_Finalize != nullptr, "C_Finalize");
  add(s, true, "cacheFile_Final");
  add(s, prop_Final != nullptr, "prop_Final");
  add(s, true, "key+lock");
  return s;
}

int countEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

int threadCount() { return countEntries("/proc/self/task"); }
int descriptorCount() { return countEntries("/proc/self/fd"); }

TEST(ModuleStart, InitializerRanItsStepsInOrder) {
  // The module linked into this program started before main.
  EXPECT_EQ(std::string(vx::moduleSteps()), expectedInit());
  EXPECT_EQ(dllFinalization, 0);
  EXPECT_NE(getTlsData(), nullptr);
}

TEST(ModuleStart, TerminatorRunsItsStepsInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string want = expectedFinal();
  EXPECT_EXIT(
      {
        vx::clearModuleSteps();
        dll_Final();
        std::string got = vx::moduleSteps();
        bool ok = got == want && dllFinalization == 1;
        if (!ok) std::fprintf(stderr, "steps: [%s] flag %d\n", got.c_str(), dllFinalization);
        std::fflush(stderr);
        _exit(ok ? 0 : 1);  // no second terminator run at exit
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ModuleStart, StopAndStartAgainInOneProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string want = expectedInit();
  EXPECT_EXIT(
      {
        dll_Final();
        vx::clearModuleSteps();
        dll_Init();
        bool ok = std::string(vx::moduleSteps()) == want && getTlsData() != nullptr;
        globalLock();
        globalUnlock();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ModuleThreads, ThreadEndFreesItsDataAndPropertyTable) {
  vxtest::ScopedTestHeap heap;
  bool hadTable = false;
  std::thread t([&] {
    ASSERT_EQ(vxPropSetThreadInt("PcscSlots", 3), VX_OK);
    ThreadData* td = getTlsData();
    hadTable = td != nullptr && td->props != nullptr;
  });
  t.join();
  EXPECT_TRUE(hadTable);
  EXPECT_TRUE(heap->live.empty());  // block, table and its entries went back
  EXPECT_EQ(heap->dirtyFrees, 0u);
}

using InitializeFn = CK_RV (*)(CK_VOID_PTR);

// One load of the built library: optionally initialised twice without a
// C_Finalize, optionally used from a thread, then unloaded.
void loadUseUnload(bool initialize, bool useFromThread) {
  void* h = ::dlopen(VX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << ::dlerror();
  if (initialize) {
    if (auto init = reinterpret_cast<InitializeFn>(::dlsym(h, "C_Initialize"))) {
      init(nullptr);
      init(nullptr);  // nested: the unload must finalise all the same
    }
  }
  if (useFromThread) {
    using SetThreadIntFn = unsigned long (*)(const char*, int);
    using AllocFn = void* (*)(long);
    using FreeFn = void (*)(void*);
    auto setThreadInt = reinterpret_cast<SetThreadIntFn>(::dlsym(h, "vxPropSetThreadInt"));
    auto alloc = reinterpret_cast<AllocFn>(::dlsym(h, "vxAllocateMemory"));
    auto release = reinterpret_cast<FreeFn>(::dlsym(h, "vxFreeMemory"));
    ASSERT_NE(alloc, nullptr);
    ASSERT_NE(release, nullptr);
    std::thread t([&] {
      release(alloc(64));
      // A per-thread property value makes the thread's data and table.
      if (setThreadInt) setThreadInt("PcscSlots", 3);
    });
    t.join();
    if (setThreadInt) setThreadInt("PcscSlots", 4);  // the unloading thread's own
  }
  ASSERT_EQ(::dlclose(h), 0);
  // The library really went away (nothing pins it in the process).
  void* again = ::dlopen(VX_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(again, nullptr);
  if (again) ::dlclose(again);
}

TEST(ModuleLoad, RepeatedLoadUnloadReturnsToBaseline) {
  loadUseUnload(true, true);  // first load: let one-time costs of the loader settle
  const int threads = threadCount();
  const int fds = descriptorCount();
  ASSERT_GT(threads, 0);
  ASSERT_GT(fds, 0);
  for (int i = 0; i < 50; ++i) {
    loadUseUnload(i % 2 == 0, i % 3 == 0);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(descriptorCount(), fds);
}

TEST(ModuleLoad, UnloadWithNestedInitializeStopsTheFrontEnd) {
  void* h = ::dlopen(VX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << ::dlerror();
  auto init = reinterpret_cast<InitializeFn>(::dlsym(h, "C_Initialize"));
  if (init == nullptr) {
    ::dlclose(h);
    GTEST_SKIP() << "the library has no C_Initialize yet";
  }
  const int threads = threadCount();
  EXPECT_EQ(init(nullptr), CKR_OK);
  init(nullptr);
  init(nullptr);
  ASSERT_EQ(::dlclose(h), 0);
  EXPECT_EQ(threadCount(), threads);  // the front end's worker thread is gone
}

}  // namespace
