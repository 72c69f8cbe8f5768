// vxOpenDialog MODULE EXPORT REQUEST-FD ANSWER-FD
//
// Loads the module and runs one of its dialog exports (vxSecLoginUI_linux or
// vxSecInitPinUI_linux) with the two pipe descriptors. The export reads the
// request, runs the dialog of the user-interface library and writes the
// answer. Exit status 0 when the export succeeded, 1 when it failed, 2 for a
// bad command line or a module that cannot be loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PKCS11/ui_protocol.h"

namespace {

bool parseFd(const char* text, int* fd) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > 1023) return false;
  if (fcntl(int(v), F_GETFD) < 0) return false;
  *fd = int(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: vxOpenDialog MODULE EXPORT REQUEST-FD ANSWER-FD\n");
    return 2;
  }
  const char* exportName = argv[2];
  if (std::strcmp(exportName, VX_SECLOGIN_EXPORT) != 0 &&
      std::strcmp(exportName, VX_SECINITPIN_EXPORT) != 0) {
    std::fprintf(stderr, "vxOpenDialog: unknown export %s\n", exportName);
    return 2;
  }
  int requestFd = -1, answerFd = -1;
  if (!parseFd(argv[3], &requestFd) || !parseFd(argv[4], &answerFd) || requestFd == answerFd) {
    std::fprintf(stderr, "vxOpenDialog: bad descriptors\n");
    return 2;
  }
  // A module that went away while we answer must not end this process
  // before it has finalised the module.
  signal(SIGPIPE, SIG_IGN);
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  if (module == nullptr) {
    std::fprintf(stderr, "vxOpenDialog: %s\n", dlerror());
    return 2;
  }
  auto run = reinterpret_cast<vxDialogExport_t>(dlsym(module, exportName));
  if (run == nullptr) {
    std::fprintf(stderr, "vxOpenDialog: %s has no %s\n", argv[1], exportName);
    return 2;
  }
  const CK_RV rv = run(requestFd, answerFd);
  return rv == CKR_OK ? 0 : 1;
}
