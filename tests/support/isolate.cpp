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
