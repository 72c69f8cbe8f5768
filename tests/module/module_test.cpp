// Module start and stop: the initializer's and terminator's order, and clean
// load/unload cycles of the built library (threads, descriptors, memory).
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Whether the process maps a file whose name contains `name`.
bool mapped(const char* name) {
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (f == nullptr) return true;
  char line[1024];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) found = std::strstr(line, name) != nullptr;
  std::fclose(f);
  return found;
}

// A program that loads the module, signs with an RSA key of a software
// token (a private operation in the host, which keeps per-thread blinding
// values), finalises and unloads it: afterwards nothing of the module is
// mapped, so the next load is a fresh one. Run in a child process with a
// root of its own (configuration, token file), so nothing of it stays for
// the other tests. The exit code names the step that failed.
int signAndUnload() {
  const std::string root = std::string(std::getenv("VARNEX_ROOT")) + "/unload";
  for (const char* sub : {"", "/etc", "/home", "/tmp", "/var", "/var/cache"})
    if (::mkdir((root + sub).c_str(), 0700) != 0) return 2;
  ::setenv("VARNEX_ROOT", root.c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  FILE* conf = std::fopen((root + "/etc/Varnex.conf").c_str(), "w");
  if (conf == nullptr) return 3;
  std::fputs("[GENERAL]\nPcscSlots = 0\nSoftwareSlots = 1\n", conf);
  std::fclose(conf);
  const std::string prepare =
      std::string(VX_TEST_BUILD_DIR) + "/tools/vxprepare/vxprepare --module " + VX_MODULE_PATH + " --file " +
      root + "/home/unload.vxv --slot 0 --user-pin 12345678" + " --label unload >/dev/null 2>&1";
  if (std::system(prepare.c_str()) != 0) return 4;
  if (mapped("libVarnex.so")) return 5;  // the preparing program is another process
  void* h = ::dlopen(VX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return 6;
  auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(h, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (getList == nullptr || getList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return 7;
  CK_SLOT_ID slots[4];
  CK_ULONG n = 4;
  CK_SESSION_HANDLE s = 0;
  if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) return 8;
  if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
    return 9;
  if (f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("12345678")), 8) != CKR_OK)
    return 10;
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &no, 1}};
  CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  if (f->C_GenerateKeyPair(s, &gen, pubT, 2, prvT, 2, &pub, &prv) != CKR_OK) return 11;
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char data[] = "unloaded afterwards", sig[256];
  CK_ULONG sigLen = sizeof sig;
  // From this thread and from one that ends before the unload.
  if (f->C_SignInit(s, &mech, prv) != CKR_OK || f->C_Sign(s, data, sizeof data, sig, &sigLen) != CKR_OK)
    return 12;
  CK_RV threadRv = CKR_GENERAL_ERROR;
  std::thread t([&] {
    CK_ULONG len = sizeof sig;
    threadRv = f->C_SignInit(s, &mech, prv);
    if (threadRv == CKR_OK) threadRv = f->C_Sign(s, data, sizeof data, sig, &len);
  });
  t.join();
  if (threadRv != CKR_OK) return 13;
  if (f->C_Finalize(nullptr) != CKR_OK) return 14;
  if (::dlclose(h) != 0) return 15;
  if (mapped("libVarnex.so")) return 16;
  return 0;
}

TEST(ModuleLoad, UnloadAfterRsaPrivateOperationsLeavesNothingMapped) {
  ASSERT_FALSE(mapped("libVarnex.so"));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(signAndUnload());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed (16: the module stayed mapped)";
}

}  // namespace
