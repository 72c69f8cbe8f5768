// The process's short name from the kernel's comm entry.
#include "platform/procname.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Plain storage: set by tests only; empty means the kernel's entry.
char gSource[512];
}  // namespace

namespace vx {

void setProcessShortNameSource(const char* path) {
  gSource[0] = '\0';
  if (path != nullptr && std::strlen(path) < sizeof gSource) std::strcpy(gSource, path);
}

bool readProcessShortName(char* buffer, size_t cap) {
  if (buffer == nullptr || cap == 0) return false;
  buffer[0] = '\0';
  int saved = errno;
  int fd = ::open(gSource[0] != '\0' ? gSource : "/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = saved;
    return false;
  }
  char tmp[64];
  ssize_t n;
  do n = ::read(fd, tmp, sizeof tmp - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  errno = saved;
  if (n <= 0) return false;
  size_t len = size_t(n);
  while (len > 0 && (tmp[len - 1] == '\n' || tmp[len - 1] == '\0')) --len;
  if (len == 0) return false;
  if (len > cap - 1) len = cap - 1;
  std::memcpy(buffer, tmp, len);
  buffer[len] = '\0';
  return true;
}

}  // namespace vx
