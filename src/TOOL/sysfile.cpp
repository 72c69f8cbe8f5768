// File and system wrappers and the conversion of system and PC/SC failures
// into status codes.
#include "TOOL/sysfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TOOL/threaddata.h"
#include "platform/boottime.h"
#include "platform/procname.h"
#include "varnex/vxdefs.h"

int std_close(int fd) {
  // Lets cleanup code pass VX_NO_FILE without testing for it first.
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : -1;
}

long std_seek(int fd, long offset) {
  off_t r = ::lseek(fd, off_t(offset), SEEK_SET);
  return r < 0 ? -1 : long(r);
}

long std_read(int fd, void* buffer, size_t length) {
  ssize_t r;
  // Only a call interrupted before it moved any data is repeated. A short count goes back to the
  // caller as it is, and 0 means end of file.
  do r = ::read(fd, buffer, length);
  while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : long(r);
}

long std_write(int fd, const void* buffer, size_t length) {
  ssize_t r;
  // A partial write is not continued here; the caller has to compare the result with length.
  do r = ::write(fd, buffer, length);
  while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : long(r);
}

long std_getFileSize(int fd) {
  off_t cur = ::lseek(fd, 0, SEEK_CUR);
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (cur >= 0) {
    // The restoring seek may fail and change errno. Keeping the earlier value lets a caller still
    // convert the error of the seek to the end.
    int saved = errno;
    ::lseek(fd, cur, SEEK_SET);
    errno = saved;
  }
  return end < 0 ? -1 : long(end);
}

int std_setFileSize(int fd) {
  // The new size comes from the descriptor's position, so callers seek first: after std_seek(fd,
  // 100) the file becomes 100 bytes long. A position past the end extends the file instead.
  off_t cur = ::lseek(fd, 0, SEEK_CUR);
  if (cur < 0) return -1;
  return ::ftruncate(fd, cur) == 0 ? 0 : -1;
}

int std_delete(const char* path) {
  // The number is only returned here and errno is not set, so convertErrorLibC would not see this
  // case.
  if (path == nullptr) return EINVAL;
  return ::unlink(path) == 0 ? 0 : errno;
}

static struct flock byteZero(short type) {
  struct flock l;
  std::memset(&l, 0, sizeof l);
  l.l_type = type;
  // Counting from the file start makes the range independent of the current position, so lock and
  // unlock name the same byte.
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  // A length of 0 would mean everything up to the end of the file, however far it grows.
  l.l_len = 1;
  return l;
}

int std_lock(int fd) {
  struct flock l = byteZero(F_WRLCK);
  int r;
  // F_SETLKW sleeps until the lock is free, and a signal can end that sleep early. Other errors,
  // such as a detected deadlock, end the loop and give -1.
  do r = ::fcntl(fd, F_SETLKW, &l);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

int std_unlock(int fd) {
  struct flock l = byteZero(F_UNLCK);
  return ::fcntl(fd, F_SETLK, &l) == 0 ? 0 : -1;
}

int64_t std_timer_ms() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  // This is wall-clock time, so it can jump when the system clock is set.
  return int64_t(tv.tv_sec) * 1000 + int64_t(tv.tv_usec) / 1000;
}

int64_t std_local_time_ms() {
  int64_t now = std_timer_ms();
  time_t secs = time_t(now / 1000);
  struct tm local;
  // If the zone data cannot be applied, the result falls back to UTC.
  if (::localtime_r(&secs, &local) == nullptr) return now;
  // tm_gmtoff is in seconds east of UTC and includes daylight saving: 3600 adds 3600000 ms.
  return now + int64_t(local.tm_gmtoff) * 1000;
}

int64_t std_since_boot_ms() {
  int64_t boot = 0;
  // The boot time is in whole seconds and is scaled to milliseconds before the subtraction.
  if (vx::readBootTime(&boot)) return std_timer_ms() - boot * 1000;
  // Without the boot time of the kernel's statistics, the boot clock gives
  // the same span.
  struct timespec ts;
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void getCurrentProcessName(char* buffer) {
  if (buffer == nullptr) return;
  // An empty name counts as a failure too, so a non-null buffer always ends up with some text.
  if (!vx::readProcessShortName(buffer, VX_PROCESS_NAME_MIN) || buffer[0] == '\0')
    std::memcpy(buffer, "unknown", sizeof "unknown");
}

namespace {

// State of the module's own generator (splitmix64). Seeded once from the
// system source, or from the clock and process id when that fails; 0 means
// not seeded yet.
std::atomic<uint64_t> randState{0};

uint64_t seedRandState() noexcept {
  uint64_t seed = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting when the system source is not ready yet;
  // the clock and process id then supply the seed.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != ssize_t(sizeof seed)) {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    seed = (uint64_t(ts.tv_sec) << 32) ^ uint64_t(ts.tv_nsec) ^ (uint64_t(::getpid()) << 16);
  }
  // Setting the lowest bit keeps the seed from being 0, which would read as not seeded.
  return seed | 1;
}

}  // namespace

int std_rand() {
  constexpr uint64_t kStep = 0x9E3779B97F4A7C15ULL;
  uint64_t s = randState.load(std::memory_order_relaxed);
  if (s == 0) {
    // The exchange succeeds only while the state is still 0. If several threads seed at once, the
    // first one's seed stays and the others are dropped.
    uint64_t expected = 0;
    (void)randState.compare_exchange_strong(expected, seedRandState(), std::memory_order_relaxed);
  }
  // The atomic add hands concurrent callers different states without a lock. fetch_add returns the
  // old value, so kStep is added again to get the new one. Relaxed order is enough because no
  // other data depends on this variable.
  uint64_t z = randState.fetch_add(kStep, std::memory_order_relaxed) + kStep;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return int(z >> 33);  // 31 bits, never negative
}

int isRDP() { return 0; }

int lsassServerRDP() { return 0; }

unsigned long convertErrorLibC() {
  // Copied first, because setErrorInfo may allocate the thread's block and change errno on the
  // way.
  int e = errno;
  // Success leaves error information 1 as it was. Call this right after the failing call, while
  // errno still belongs to it.
  if (e == 0) return VX_OK;
  setErrorInfo(VX_ERRINFO_SYSTEM, static_cast<unsigned long>(static_cast<unsigned int>(e)));
  switch (e) {
    case EPERM:
    case EACCES: return VX_E_ACCESS_DENIED;
    case ENOENT: return VX_E_NOT_FOUND;
    case ENOMEM: return VX_E_NO_MEMORY;
    case EEXIST: return VX_E_ALREADY_EXISTS;
    case EINVAL: return VX_E_BAD_ARGUMENT;
    // Where both names have the same value, a second label would be a duplicate case and not
    // compile, hence the condition.
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS: return VX_E_NOT_SUPPORTED;
    default: return VX_E_GENERAL;
  }
}

unsigned long convertErrorScard(long rv) {
  // PC/SC results are 32-bit codes carried in a long on this platform.
  const uint32_t v = static_cast<uint32_t>(rv);
  // The cast to 32 bits makes a sign-extended result such as 0xFFFFFFFF8010000C match its label
  // 0x8010000C.
  if (v == 0) return VX_OK;
  // Several results share one status below, so the raw value is the only way to tell them apart
  // later.
  setErrorInfo(VX_ERRINFO_SYSTEM, v);
  switch (v) {
    case 0x80100002u: return VX_E_CANCELLED;            // SCARD_E_CANCELLED
    case 0x80100003u:                                   // SCARD_E_INVALID_HANDLE
    case 0x80100004u:                                   // SCARD_E_INVALID_PARAMETER
    case 0x80100009u:                                   // SCARD_E_UNKNOWN_READER
    case 0x80100011u: return VX_E_BAD_ARGUMENT;         // SCARD_E_INVALID_VALUE
    case 0x80100006u: return VX_E_NO_MEMORY;            // SCARD_E_NO_MEMORY
    case 0x80100008u: return VX_E_BAD_LENGTH;           // SCARD_E_INSUFFICIENT_BUFFER
    case 0x8010000Au:                                   // SCARD_E_TIMEOUT
    case 0x8010000Bu:                                   // SCARD_E_SHARING_VIOLATION
    case 0x80100010u:                                   // SCARD_E_NOT_READY
    case 0x80100066u:                                   // SCARD_W_UNRESPONSIVE_CARD
    case 0x80100067u:                                   // SCARD_W_UNPOWERED_CARD
    // A reset card is grouped with timeouts and sharing conflicts, not with removal.
    case 0x80100068u: return VX_E_DEVICE_BUSY;          // SCARD_W_RESET_CARD
    case 0x8010000Cu:                                   // SCARD_E_NO_SMARTCARD
    case 0x80100012u: return VX_E_TOKEN_NOT_PRESENT;    // SCARD_E_SYSTEM_CANCELLED
    case 0x8010000Du:                                   // SCARD_E_UNKNOWN_CARD
    case 0x8010000Fu:                                   // SCARD_E_PROTO_MISMATCH
    case 0x80100065u: return VX_E_TOKEN_UNKNOWN;        // SCARD_W_UNSUPPORTED_CARD
    case 0x80100017u: return VX_E_READER_UNAVAILABLE;   // SCARD_E_READER_UNAVAILABLE
    case 0x80100069u:                                   // SCARD_W_REMOVED_CARD
    case 0x8010001Du:                                   // SCARD_E_NO_SERVICE
    // Losing the PC/SC service is reported in the same way as pulling the card.
    case 0x8010001Eu: return VX_E_DEVICE_REMOVED;       // SCARD_E_SERVICE_STOPPED
    default: return VX_E_GENERAL;
  }
}
