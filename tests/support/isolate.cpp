// Gives every test process a private VARNEX_ROOT and HOME before anything of
// the module runs. The constructor priority puts it ahead of the module's own
// load-time initializer when the module is linked into the test executable.
// Only plain storage is used here: C++ objects with constructors would be
// initialised after this runs.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char gRoot[512];
pid_t gOwner = 0;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void cleanup() {
  // Forked children exit too; only the process that made the folder removes it.
  if (gRoot[0] != '\0' && ::getpid() == gOwner && std::getenv("VX_KEEP_TEST_ROOT") == nullptr) {
    ::nftw(gRoot, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

__attribute__((constructor(101))) void isolateTestProcess() {
  const char* tmp = std::getenv("TMPDIR");
  std::snprintf(gRoot, sizeof gRoot, "%s/varnex-test-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (::mkdtemp(gRoot) == nullptr) {
    gRoot[0] = '\0';
    return;
  }
  gOwner = ::getpid();
  char path[600];
  static const char* const kSubfolders[] = {"/home", "/etc", "/tmp", "/var", "/var/cache"};
  for (const char* sub : kSubfolders) {
    std::snprintf(path, sizeof path, "%s%s", gRoot, sub);
    ::mkdir(path, 0755);
  }
  std::snprintf(path, sizeof path, "%s/home", gRoot);
  ::setenv("VARNEX_ROOT", gRoot, 1);
  ::setenv("HOME", path, 1);
  std::atexit(cleanup);
}

}  // namespace

// Every test of a test program starts as if it ran in a process of its own
// (as it does under ctest): a fresh HOME below the process root, no
// configuration files under VARNEX_ROOT/etc, the module not initialised, its
// process flags cleared and the property table as the module defines it at
// start. Tests that ran before cannot leave files, plug-ins, set properties
// or a tolerant finalisation behind.
#include <gtest/gtest.h>

#include <string>

// Parts of the module, present when the test program links them.
extern "C" unsigned long C_Finalize(void*) __attribute__((weak));
void prop_Init() __attribute__((weak));
extern int dllFinalization __attribute__((weak));

namespace {

class FreshStart : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    if (gRoot[0] == '\0' || ::getpid() != gOwner) return;
    if (C_Finalize != nullptr) {
      while (C_Finalize(nullptr) == 0) {
      }
    }
    // Set for good by a tolerant C_Finalize (or the module's unloading).
    if (&dllFinalization != nullptr) dllFinalization = 0;
    const std::string root(gRoot);
    for (const char* name : {"Varnex.conf", "Varnex.policy.conf", "Varnex.common.conf"}) {
      const std::string path = root + "/etc/" + name;
      ::unlink(path.c_str());
      ::unlink((path + ".lock").c_str());
    }
    const std::string home = root + "/home/test" + std::to_string(++count_);
    ::mkdir(home.c_str(), 0755);
    ::setenv("HOME", home.c_str(), 1);
    if (prop_Init != nullptr) prop_Init();
  }
  unsigned count_ = 0;
};

const bool gFreshStartListening = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshStart);
  return true;
}();

}  // namespace
