// The boot time from the "btime" line of the kernel's statistics.
#include "platform/boottime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// Plain storage: set by tests only; empty means the kernel's file.
char gSource[512];
}  // namespace

namespace vx {

void setBootTimeSource(const char* path) {
  gSource[0] = '\0';
  if (path != nullptr && std::strlen(path) < sizeof gSource) std::strcpy(gSource, path);
}

bool readBootTime(int64_t* seconds) {
  if (seconds == nullptr) return false;
  int saved = errno;
  int fd = ::open(gSource[0] != '\0' ? gSource : "/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = saved;
    return false;
  }
  // The file is generated text of a few kilobytes; btime comes after the
  // per-CPU lines, so read it whole (bounded).
  static constexpr size_t kMax = 1 << 20;
  char* text = static_cast<char*>(std::malloc(kMax + 1));
  size_t len = 0;
  if (text != nullptr) {
    while (len < kMax) {
      ssize_t n = ::read(fd, text + len, kMax - len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      len += size_t(n);
    }
    text[len] = '\0';
  }
  ::close(fd);
  errno = saved;
  if (text == nullptr) return false;

  bool found = false;
  for (const char* line = text; line != nullptr && *line != '\0';) {
    if (std::strncmp(line, "btime ", 6) == 0) {
      const char* p = line + 6;
      while (*p == ' ') ++p;
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(p, &end, 10);
      if (end != p && errno == 0 && v >= 0 && (*end == '\n' || *end == '\0' || *end == ' ')) {
        *seconds = int64_t(v);
        found = true;
      }
      break;
    }
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  errno = saved;
  std::free(text);
  return found;
}

}  // namespace vx
