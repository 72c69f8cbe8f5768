// Gives every test process a private VARNEX_ROOT and HOME before anything of
// the module runs. The constructor priority puts it ahead of the module's own
// load-time initializer when the module is linked into the test executable.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <ftw.h>
#include <sys/stat.h>

namespace {

std::string gRoot;
pid_t gOwner = 0;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void cleanup() {
  if (!gRoot.empty() && ::getpid() == gOwner && std::getenv("VX_KEEP_TEST_ROOT") == nullptr) {
    ::nftw(gRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

__attribute__((constructor(101))) void isolateTestProcess() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnex-test-XXXXXX";
  std::string buf = tmpl;
  if (::mkdtemp(buf.data()) == nullptr) {
    return;
  }
  gRoot = buf;
  gOwner = ::getpid();
  std::string home = gRoot + "/home";
  ::mkdir(home.c_str(), 0700);
  for (const char* sub : {"/etc", "/tmp", "/var", "/var/cache"}) {
    ::mkdir((gRoot + sub).c_str(), 0755);
  }
  ::setenv("VARNEX_ROOT", gRoot.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  std::atexit(cleanup);
}

}  // namespace
