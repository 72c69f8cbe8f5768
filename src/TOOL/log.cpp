// The trace calls. Tracing is switched on at module start from section "Log"
// of the machine file; each thread then writes its own file under this boot's
// folder. With tracing off every call returns after one test. Every call keeps
// the caller's errno and none reports a failure.
#include "TOOL/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "PROPERTY/property.h"
#include "TOOL/logfile.h"
#include "TOOL/paths.h"
#include "TOOL/sysfile.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "varnex/vxlog.h"

namespace vx {
std::atomic<int> traceEnabled{0};
}

namespace {

constexpr size_t kPathSize = 260;
constexpr size_t kKeyCut = 79;  // formatted string keys are cut at this length

std::atomic<int> logLevel{0};
std::atomic<uint32_t> logMaxFileSize{2000000};
std::atomic<int64_t> logDeadLine{-1};
char logFolder[kPathSize];
char logProcessName[kPathSize];

// Set while the thread is inside a trace call, so that anything the trace
// code itself calls cannot trace into a half-made state.
thread_local bool inTrace = false;

// Acquire pairs with the release in log_Init: a thread that sees tracing on
// also sees the folder and process name written before it.
bool on() { return vx::traceEnabled.load(std::memory_order_acquire) != 0; }
void switchOff() { vx::traceEnabled.store(0, std::memory_order_relaxed); }

// Saves errno and marks the thread busy for the length of a trace call.
class CallScope {
 public:
  CallScope() : errno_(errno), entered_(!inTrace) { inTrace = true; }
  ~CallScope() {
    if (entered_) inTrace = false;
    errno = errno_;
  }
  bool ok() const { return entered_; }

 private:
  int errno_;
  bool entered_;
};

// Tracing stays on only before the deadline (when there is one).
bool beforeDeadline(int64_t utcMs) {
  int64_t deadline = logDeadLine.load(std::memory_order_relaxed);
  if (deadline == -1) return true;
  if (utcMs / 1000 < deadline) return true;
  switchOff();
  return false;
}

// getTimer: takes the time and checks the deadline.
bool timeCheck(LogThreadState* s) {
  int64_t utc = std_timer_ms();
  s->now = uint32_t(utc);
  return beforeDeadline(utc);
}

// getLogThread: the calling thread's state, made with its file on first use.
LogThreadState* getLogThread() {
  ThreadData* td = getTlsData();
  if (td == nullptr) return nullptr;
  if (td->logState != nullptr) return static_cast<LogThreadState*>(td->logState);
  if (!beforeDeadline(std_timer_ms())) return nullptr;
  char path[kPathSize + 64];
  int n = std::snprintf(path, sizeof path, "%s/%s D%08X P%d T%d.trc", logFolder, logProcessName,
                        unsigned(::time(nullptr)), int(::getpid()), int(::syscall(SYS_gettid)));
  if (n < 0 || size_t(n) >= sizeof path) return nullptr;
  // A new file of our own: never an existing one, never through a link, and
  // readable by its owner only.
  int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  auto* s = static_cast<LogThreadState*>(vxAllocateMemory(long(sizeof(LogThreadState))));
  if (s == nullptr) {
    ::close(fd);
    ::unlink(path);
    return nullptr;
  }
  std::memset(s, 0, sizeof *s);
  s->fd = fd;
  s->enabled = 1;
  htInit(&s->strings);
  s->startLocalTime = std_local_time_ms();
  s->startTimer = std_timer_ms();
  s->lastTime = s->now = uint32_t(s->startTimer);
  logWriteLabel(s, s->startLocalTime, s->lastTime);
  if (!logMakeKey(s)) {
    logFreeState(s);
    ::unlink(path);
    return nullptr;
  }
  td->logState = s;
  return s;
}

// The state for a call that adds to or writes a record, or null.
LogThreadState* activeState() {
  LogThreadState* s = getLogThread();
  return s != nullptr && s->enabled ? s : nullptr;
}

uint16_t registerName(LogThreadState* s, const char* name, uint32_t type) {
  if (name == nullptr) name = "";
  uint32_t table = (type >> 16) & 0xFF;
  if (table == 0) return logRegister(s, name, -1);
  char key[kKeyCut + 1];
  std::snprintf(key, sizeof key, "$%02x%s", table, name);
  return logRegister(s, key, -1);
}

uint16_t recordId(const LogThreadState* s, VXLOG_HANDLE h) {
  if (h == VXLOG_HANDLE(-1)) return LOG_ID_STALE;
  return (h >> 16) == (s->cycleGeneration & 0xFFFF) ? uint16_t(h) : LOG_ID_STALE;
}

void addNumber(LogThreadState* s, const char* name, uint32_t type, uint32_t low, uint32_t high, bool wide) {
  uint16_t id = registerName(s, name, type);
  unsigned char v[8];
  for (int i = 0; i < 4; ++i) {
    v[i] = uint8_t(low >> (8 * i));
    v[4 + i] = uint8_t(high >> (8 * i));
  }
  uint8_t display = uint8_t(type & 0x0F);
  if ((type & 0xFF) == VXLOG_PTR) display = (low | high) != 0 ? LOG_DT_HEX : LOG_DT_NULL;
  logAddEntry(s, display, id, v, wide ? 8 : 4);
}

// The trace folders are shared by every user: a file or folder found there is
// used only when root or the caller owns it, so that nobody else decides
// where traces go or when tracing ends.
bool ownedByRootOrCaller(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Makes the folder with exactly the given mode, or accepts an existing real
// folder (never a symbolic link) of root or the caller that is sticky when
// others than its owner may write it (else they could remove or replace the
// caller's files in it).
bool makeFolder(const char* path, mode_t mode) {
  bool made = ::mkdir(path, mode) == 0;
  if (!made && errno != EEXIST) return false;
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = (!made || ::fchmod(fd, mode) == 0) && ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok || !S_ISDIR(st.st_mode) || !ownedByRootOrCaller(st)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Opens the stamp file without waiting (a FIFO would wait for a writer) and
// keeps it only when it is a regular file of root or the caller that nobody
// else may change. -1 when there is none to use.
int openStamp(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return -1;
    fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) ::fchmod(fd, 0644);
    if (fd < 0) return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ownedByRootOrCaller(st) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int readSetting(const char* key, int def) {
  int v = def;
  if (propRead_Raw("Log", key, VX_PROP_TYPE_INT, VX_PROP_TARGET_MACHINE, nullptr, &v, sizeof v) != 0)
    return def;
  return v;
}

}  // namespace

void log_Init() {
  int saved = errno;
  switchOff();
  int enabled, days, level, maxSize;
  {
    GlobalLockGuard g;
    enabled = readSetting("Enabled", 0);
    days = readSetting("Days", 1);
    level = readSetting("Level", 0);
    maxSize = readSetting("MaxFileSize", 2000000);
  }
  logLevel.store(level, std::memory_order_relaxed);
  // A negative size would never wrap (the file would grow without bound).
  if (maxSize < 0) maxSize = 2000000;
  logMaxFileSize.store(uint32_t(maxSize), std::memory_order_relaxed);
  logFolder[0] = '\0';
  if (enabled == 0) {
    errno = saved;
    return;
  }
  // The base folder is shared by every user: sticky, so that nobody can remove
  // or replace another user's files in it.
  char base[kPathSize];
  if (!vx::fixedPath(base, sizeof base, "/tmp/Varnex.log") || !makeFolder(base, 01777)) {
    errno = saved;
    return;
  }
  char stamp[kPathSize + 16];
  std::snprintf(stamp, sizeof stamp, "%s/timestamp.log", base);
  int64_t deadline = -1;
  // A stamp file that cannot be used (another's, a FIFO) sets no deadline.
  int fd = openStamp(stamp);
  if (fd >= 0) {
    struct stat st;
    int64_t ctime = ::fstat(fd, &st) == 0 ? int64_t(st.st_ctime) : 0;
    deadline = ctime + int64_t(days) * 86400;
    ::close(fd);
  }
  logDeadLine.store(deadline, std::memory_order_relaxed);
  if (deadline != -1 && int64_t(::time(nullptr)) >= deadline) {
    errno = saved;
    return;
  }
  // One folder per boot: the local boot time as "Mon dd [hh-mm]".
  int64_t bootLocal = std_local_time_ms() - std_since_boot_ms();
  time_t secs = time_t(bootLocal / 1000);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  int n = std::snprintf(logFolder, sizeof logFolder, "%s/%s %02d [%02d-%02d]", base, kMonths[tm.tm_mon % 12],
                        tm.tm_mday, tm.tm_hour, tm.tm_min);
  if (n < 0 || size_t(n) >= sizeof logFolder || !makeFolder(logFolder, 01777)) {
    logFolder[0] = '\0';
    errno = saved;
    return;
  }
  char name[VX_PROCESS_NAME_MIN + 8];
  getCurrentProcessName(name);
  std::snprintf(logProcessName, sizeof logProcessName, "%s", name);
  vx::traceEnabled.store(1, std::memory_order_release);
  errno = saved;
}

void log_TlsFinalize(void* logState) {
  int saved = errno;
  logFreeState(static_cast<LogThreadState*>(logState));
  errno = saved;
}

namespace vx {
void logResetForTest() noexcept {
  switchOff();
  if (ThreadData* td = getTlsData()) {
    log_TlsFinalize(td->logState);
    td->logState = nullptr;
  }
  logFolder[0] = '\0';
  logDeadLine.store(-1);
}
const char* logFolderForTest() noexcept { return logFolder; }
}  // namespace vx

extern "C" {

VX_EXPORT VXLOG_HANDLE vxLogEnterFunction_Prepare(const char* component, const char* function,
                                                  unsigned char flags) noexcept {
  if (!on()) return 0;
  CallScope call;
  if (!call.ok()) return 0;
  LogThreadState* s = activeState();
  if (s == nullptr || !timeCheck(s)) return 0;
  logCycleTest(s, logMaxFileSize.load(std::memory_order_relaxed));
  uint16_t comp = logRegister(s, component, -1);
  s->pendingLength = 0;
  char key[kKeyCut + 1];
  if (function == nullptr) function = "";
  if (flags != 0)
    std::snprintf(key, sizeof key, "$%04x$%02x%s", unsigned(comp), unsigned(flags), function);
  else
    std::snprintf(key, sizeof key, "$%04x%s", unsigned(comp), function);
  uint16_t fid = logRegister(s, key, comp);
  return (s->cycleGeneration & 0xFFFF) << 16 | fid;
}

VX_EXPORT VXLOG_HANDLE vxLogEnterFunction_PrepareEx(int level, const char* component, const char* function,
                                                    unsigned char flags) noexcept {
  if (!on() || level < logLevel.load(std::memory_order_relaxed)) return 0;
  return vxLogEnterFunction_Prepare(component, function, flags);
}

VX_EXPORT void vxLogNumber(VXLOG_HANDLE h, const char* name, uint32_t type, uint32_t value) noexcept {
  if (h == 0 || !on()) return;
  CallScope call;
  if (!call.ok()) return;
  if (LogThreadState* s = activeState()) addNumber(s, name, type, value, 0, false);
}

VX_EXPORT void vxLogNumber64(VXLOG_HANDLE h, const char* name, uint32_t type, uint32_t low,
                             uint32_t high) noexcept {
  if (h == 0 || !on()) return;
  CallScope call;
  if (!call.ok()) return;
  if (LogThreadState* s = activeState()) addNumber(s, name, type, low, high, true);
}

VX_EXPORT void vxLogBuffer(VXLOG_HANDLE h, const char* name, uint32_t type, const void* buffer,
                           uint32_t length) noexcept {
  if (h == 0 || !on()) return;
  CallScope call;
  if (!call.ok()) return;
  LogThreadState* s = activeState();
  if (s == nullptr) return;
  if (buffer == nullptr) {
    addNumber(s, name, VXLOG_PTR, 0, 0, false);
    return;
  }
  uint32_t kind = type & 0xFF;
  uint64_t bytes = length;
  if (kind == VXLOG_ARRAY16) bytes = uint64_t(length) * 2;
  if (kind == VXLOG_ARRAY32) bytes = uint64_t(length) * 4;
  uint32_t unit = kind == VXLOG_ARRAY16 ? 2 : kind == VXLOG_ARRAY32 ? 4 : 1;
  uint32_t room = (type & VXLOG_SECRET) ? LOG_MAX_VALUE - 4 : LOG_MAX_VALUE;
  if (bytes > room) bytes = room / unit * unit;  // whole elements only
  uint16_t id = registerName(s, name, type);
  if (type & VXLOG_SECRET) {
    // Any buffer marked secret is encrypted, whatever its element type.
    logAddSecret(s, kind == VXLOG_TEXT ? LOG_DT_SECRET_TEXT : LOG_DT_SECRET_BYTES, id, buffer,
                 uint32_t(bytes));
  } else {
    logAddEntry(s, uint8_t(kind & 0x0F), id, buffer, uint32_t(bytes));
  }
}

VX_EXPORT void vxLogStruct(VXLOG_HANDLE h, const char* name, vxLogStructCallback callback,
                           const void* structure, void* arg) noexcept {
  if (h == 0 || !on()) return;
  {
    CallScope call;
    if (!call.ok()) return;
    LogThreadState* s = activeState();
    if (s == nullptr) return;
    if (structure == nullptr || callback == nullptr) {
      addNumber(s, name, VXLOG_PTR, structure != nullptr ? 1 : 0, 0, false);
      return;
    }
    logAddEntry(s, LOG_DT_STRUCT_BEGIN, registerName(s, name, 0), nullptr, 0);
  }
  int saved = errno;
  callback(h, structure, arg);  // the members trace through the ordinary calls
  errno = saved;
  CallScope call;
  if (!call.ok()) return;
  if (LogThreadState* s = activeState())
    logAddEntry(s, LOG_DT_STRUCT_END, registerName(s, name, 0), nullptr, 0);
}

VX_EXPORT void vxLogEnterFunction_Execute(VXLOG_HANDLE h) noexcept {
  if (h == 0 || !on()) return;
  CallScope call;
  if (!call.ok()) return;
  LogThreadState* s = activeState();
  if (s == nullptr) return;
  s->depth++;
  logWritePending(s, LOG_REC_ENTER, recordId(s, h));
}

VX_EXPORT void vxLogOutput_Prepare(void) noexcept {}

VX_EXPORT void vxLogOutput_Execute(VXLOG_HANDLE h, const char* message) noexcept {
  if (h == 0 || !on()) return;
  CallScope call;
  if (!call.ok()) return;
  LogThreadState* s = activeState();
  if (s == nullptr || !timeCheck(s)) return;
  uint16_t id = logRegister(s, message, -1);
  logWritePending(s, LOG_REC_OUTPUT, id);
}

VX_EXPORT int vxLogLeaveFunction_Prepare(void) noexcept { return 0; }

VX_EXPORT unsigned long vxLogLeaveFunction_Execute(VXLOG_HANDLE h, unsigned long result) noexcept {
  if (h == 0 || !on()) return result;
  CallScope call;
  if (!call.ok()) return result;
  LogThreadState* s = activeState();
  if (s == nullptr || !timeCheck(s)) return result;
  if (result != 0) {
    unsigned char v[4] = {uint8_t(result), uint8_t(result >> 8), uint8_t(result >> 16),
                          uint8_t(result >> 24)};
    logAddEntry(s, LOG_DT_HEX, 0, v, 4);
  }
  logWritePending(s, LOG_REC_LEAVE, recordId(s, h));
  if (s->depth > 0) s->depth--;
  return result;
}

VX_EXPORT int vxLogLevel(void) noexcept {
  return on() ? logLevel.load(std::memory_order_relaxed) : 0x7FFFFFFF;
}

VX_EXPORT int vxLogEnable(const char* /*component*/, int enable) noexcept {
  if (!on()) return 0;
  CallScope call;
  if (!call.ok()) return 0;
  LogThreadState* s = getLogThread();
  if (s == nullptr) return 0;
  int previous = int(s->enabled);
  s->enabled = enable != 0 ? 1 : 0;
  return previous;
}

}  // extern "C"
