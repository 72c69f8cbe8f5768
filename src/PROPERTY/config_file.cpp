// The configuration files: four ini files (user, machine, policy, common)
// read whole into memory, edited one key line at a time and written back.
//
// A write never edits a file in place: the new image goes into a fresh file
// beside the old one, is flushed to disk and then renamed over it, so a full
// disk or a crash leaves the old file or the new one, whole, and a failure is
// reported. Writers in different processes take turns: each holds an
// exclusive lock from loading the file to renaming the new image over it (see
// EditLock). The common file names token files, so it is created without world
// write and is not trusted when others could have changed it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "PROPERTY/config_file.h"
#include "PROPERTY/ini.h"
#include "PROPERTY/property.h"
#include "TOOL/paths.h"
#include "TOOL/sysfile.h"
#include "TOOL/trace.h"

namespace {

constexpr const char* kComponent = "Property_raw";
constexpr size_t kPathSize = 260;
constexpr size_t kMaxFileSize = 16u << 20;  // configuration files are small; refuse runaway sizes

char gProcessName[VX_PROP_NAME_SIZE] = "unknown";
std::atomic<unsigned> gTempCounter{0};
std::atomic<unsigned long> gFileLoads{0};
std::atomic<unsigned long> gFileChecks{0};

const char* traceInstance(const char* instance) {
  if (instance == VX_PROP_INSTANCE_PROCESS) return gProcessName;
  return instance;
}

// Builds the key name: name, name(process name) or name(instance).
bool buildKey(const char* name, const char* instance, char* out, size_t cap) {
  int n;
  if (instance == nullptr) {
    n = std::snprintf(out, cap, "%s", name);
  } else {
    n = std::snprintf(out, cap, "%s(%s)", name, traceInstance(instance));
  }
  return n >= 0 && static_cast<size_t>(n) < cap;
}

// Text that a configuration line cannot carry: line ends (they would split
// the line) and, in names, the characters that structure a line.
bool fitsLine(std::string_view s, std::string_view forbidden) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
    if (forbidden.find(c) != std::string_view::npos) return false;
  }
  return true;
}

// The common file names token files that this process opens and writes: it
// is trusted only when no other user than root or the caller could have
// written it.
bool commonFileTrusted(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

int openFile(vx::Trace& t, const char* path, int flags, mode_t mode = 0) {
  int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    t.text("file", path).num("errno", static_cast<uint64_t>(e)).hex("flags", static_cast<uint64_t>(flags));
    t.out("open");
    errno = e;
  }
  return fd;
}

// Reads the whole file behind fd. 0, or an errno value.
int readAll(int fd, std::string& image) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<unsigned long long>(st.st_size) > kMaxFileSize) return EFBIG;
  image.clear();
  image.reserve(static_cast<size_t>(st.st_size));
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (image.size() + static_cast<size_t>(n) > kMaxFileSize) return EFBIG;
    image.append(chunk, static_cast<size_t>(n));
  }
  return 0;
}

// Loads the file of `target` for reading or editing. 0 with the image (an
// absent file gives an empty image when missingIsEmpty), or an errno value.
// When `read` is given it receives the status of the file as it was opened.
int loadFile(vx::Trace& t, int target, const char* path, bool missingIsEmpty, std::string& image,
             struct stat* read = nullptr) {
  image.clear();
  int fd = openFile(t, path, O_RDONLY);
  if (fd < 0) {
    int e = errno;
    return (e == ENOENT && missingIsEmpty) ? 0 : e;
  }
  gFileLoads.fetch_add(1, std::memory_order_relaxed);
  int e = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    e = errno;
  } else if (target == VX_PROP_TARGET_COMMON && !commonFileTrusted(st)) {
    t.text("file", path).hex("mode", st.st_mode).num("uid", st.st_uid);
    t.out("file writable by others, ignored");
    e = EACCES;
  }
  if (e == 0) e = readAll(fd, image);
  ::close(fd);
  if (e == 0 && read != nullptr) *read = st;
  return e;
}

// The content of each configuration file is kept after it was read and used
// again while the file is the same: one stat per lookup compares device,
// inode, size and the change and modification times (nanoseconds) with those
// of the file that was read. A file replaced by rename gets a new inode; one
// edited in place gets new times. File times advance in clock ticks, so two
// edits within one tick can carry the same times: a copy is kept only once
// its file is older than kRacyNs when it is read, until then every lookup
// reads the file. Writes through this process drop the copy of their file.
constexpr long long kRacyNs = 50'000'000;  // well above the coarse clock tick

struct CachedFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  std::shared_ptr<const std::string> image;
};

// Guards the cached copies; the property calls already hold the global lock,
// but other parts of the module read the files directly.
std::recursive_mutex gCacheMutex;
CachedFile* gCache = nullptr;  // VX_PROP_TARGET_MAX + 1 entries, made on first use

// Counts the writes and removals of this process (and prop_Final): a lookup
// batch reuses what it found only while the count is the one it saw.
std::atomic<unsigned long> gWriteCount{0};

// A lookup batch of one thread (see PropFileBatch): the outcome of the first
// look at each file, reused by the later lookups of the same batch.
struct BatchFile {
  bool known = false;
  std::string path;
  int error = 0;
  std::shared_ptr<const std::string> image;
  unsigned long writeCount = 0;
};
struct Batch {
  int depth = 0;
  BatchFile files[VX_PROP_TARGET_MAX + 1];
};
// Owned by its thread; freed when its outermost batch ends.
thread_local Batch* tBatch = nullptr;

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFile(const CachedFile& c, const struct stat& st) {
  return c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size && sameTime(c.mtime, st.st_mtim) &&
         sameTime(c.ctime, st.st_ctim);
}

long long nsOf(const struct timespec& ts) {
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// True when the file was changed so recently that another change within the
// same clock tick would leave its times as they are.
bool recentlyChanged(const struct stat& st) {
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  long long changed = nsOf(st.st_mtim) > nsOf(st.st_ctim) ? nsOf(st.st_mtim) : nsOf(st.st_ctim);
  return nsOf(now) - changed < kRacyNs;
}

CachedFile* cacheEntry(int target) {
  if (target < 0 || target > VX_PROP_TARGET_MAX) return nullptr;
  if (gCache == nullptr) gCache = new CachedFile[VX_PROP_TARGET_MAX + 1];
  return &gCache[target];
}

void dropCached(int target) {
  std::lock_guard<std::recursive_mutex> lock(gCacheMutex);
  gWriteCount.fetch_add(1, std::memory_order_acq_rel);
  if (gCache == nullptr || target < 0 || target > VX_PROP_TARGET_MAX) return;
  gCache[target].image.reset();
  gCache[target].path.clear();
}

// The content of the file of `target` for a lookup: the kept copy while the
// file is unchanged, otherwise the file read anew. 0, or an errno value as
// loadFile gives it (an absent file is ENOENT).
int checkFile(vx::Trace& t, int target, const char* path, std::shared_ptr<const std::string>& image) {
  image.reset();
  std::lock_guard<std::recursive_mutex> lock(gCacheMutex);
  gFileChecks.fetch_add(1, std::memory_order_relaxed);
  CachedFile* c = cacheEntry(target);
  struct stat st;
  if (c != nullptr && ::stat(path, &st) != 0) {
    if (errno == ENOENT) {
      // No file: the next layer answers; reported as opening it would.
      c->image.reset();
      c->path.clear();
      t.text("file", path).num("errno", static_cast<uint64_t>(ENOENT)).hex("flags", O_RDONLY);
      t.out("open");
      return ENOENT;
    }
  } else if (c != nullptr && S_ISREG(st.st_mode)) {
    if (c->image && c->path == path && sameFile(*c, st)) {
      // The trust check runs on every use of the common file's content.
      if (target == VX_PROP_TARGET_COMMON && !commonFileTrusted(st)) {
        t.text("file", path).hex("mode", st.st_mode).num("uid", st.st_uid);
        t.out("file writable by others, ignored");
        return EACCES;
      }
      image = c->image;
      return 0;
    }
  }
  // Not make_shared: its unique symbol would keep the module from unloading.
  std::shared_ptr<std::string> fresh(new std::string);
  struct stat read;
  int e = loadFile(t, target, path, false, *fresh, &read);
  if (c != nullptr) {
    c->image.reset();
    c->path.clear();
  }
  if (e != 0) return e;
  if (c != nullptr && !recentlyChanged(read)) {
    c->path = path;
    c->dev = read.st_dev;
    c->ino = read.st_ino;
    c->size = read.st_size;
    c->mtime = read.st_mtim;
    c->ctime = read.st_ctim;
    c->image = fresh;
  }
  image = std::move(fresh);
  return 0;
}

// checkFile, once per file within a lookup batch of the calling thread: the
// later lookups of the batch get what the first one found, unless this
// process wrote or removed a configuration file meanwhile or the path
// changed (a new HOME).
int lookupFile(vx::Trace& t, int target, const char* path, std::shared_ptr<const std::string>& image) {
  Batch* b = tBatch;
  if (b == nullptr || target < 0 || target > VX_PROP_TARGET_MAX) return checkFile(t, target, path, image);
  BatchFile& f = b->files[target];
  const unsigned long writes = gWriteCount.load(std::memory_order_acquire);
  if (f.known && f.writeCount == writes && f.path == path) {
    image = f.image;
    return f.error;
  }
  f.known = false;
  f.image.reset();
  int e = checkFile(t, target, path, image);
  f.path = path;
  f.error = e;
  f.image = image;
  f.writeCount = writes;
  f.known = true;
  return e;
}

bool writeAll(int fd, const std::string& image) {
  size_t done = 0;
  while (done < image.size()) {
    ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the file at `path` by `image`: a new file beside it (same mode and,
// where allowed, owner; the table's mode for a new file), flushed, renamed
// over the old one. 0, or an errno value; on failure the old file is intact.
int replaceFile(vx::Trace& t, int target, const char* path, const std::string& image) {
  // Write beside the file a link points to, so that the link stays.
  char real[PATH_MAX];
  struct stat old;
  bool exists = false;
  if (::realpath(path, real) != nullptr) {
    exists = ::stat(real, &old) == 0;
  } else {
    if (errno != ENOENT) return errno;
    if (std::strlen(path) >= sizeof real) return ENAMETOOLONG;
    std::strcpy(real, path);
  }
  if (exists && !S_ISREG(old.st_mode)) return EINVAL;

  char temp[PATH_MAX + 32];
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    unsigned n = gTempCounter.fetch_add(1);
    int len = std::snprintf(temp, sizeof temp, "%s.%ld.%u.new", real, static_cast<long>(::getpid()), n);
    if (len < 0 || static_cast<size_t>(len) >= sizeof temp) return ENAMETOOLONG;
    fd = openFile(t, temp, O_WRONLY | O_CREAT | O_EXCL, propFileMode_Raw(target));
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;

  int e = 0;
  if (exists) {
    // Keep the old file's mode, and its owner and group as far as allowed.
    if (::fchown(fd, ::geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Not permitted to give the file away: it stays the writer's.
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) e = errno;
  }
  if (e == 0 && !writeAll(fd, image)) e = errno;
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(temp, real) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp);
    t.text("file", real).num("errno", static_cast<uint64_t>(e));
    t.out("write");
    return e;
  }
  // Make the rename itself durable.
  std::string dir(real);
  size_t slash = dir.rfind('/');
  dir =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : dir.substr(0, slash));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// The lock that serialises the edits of one configuration file between
// processes (and threads): an exclusive flock on "<file>.lock" beside the
// file a link points to, held from loading the file to renaming the new image
// over it. The file itself cannot carry the lock because the rename replaces
// its inode. The lock file stays (removing it would let a writer lock a file
// no longer in the folder); it is always empty and open to its owner only,
// so no other user can hold it and stall the owner's writes (flock needs only
// a descriptor open for reading). A lock file that is not a regular file is
// refused. Readers take no lock: they see
// the old file or the new one whole.
constexpr int kLockWaitMs = 10'000;

class EditLock {
 public:
  // 0 when the lock is held; else an errno value (EWOULDBLOCK: another
  // writer held it longer than kLockWaitMs).
  int acquire(vx::Trace& t, const char* path) {
    char real[PATH_MAX];
    if (::realpath(path, real) == nullptr) {
      if (errno != ENOENT) return errno;
      if (std::strlen(path) >= sizeof real) return ENAMETOOLONG;
      std::strcpy(real, path);
    }
    std::string lockPath = std::string(real) + ".lock";
    fd_ = openFile(t, lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd_ < 0) return errno;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) {
      t.text("file", lockPath.c_str()).hex("mode", st.st_mode);
      t.out("lock file is not a regular file");
      return EINVAL;
    }
    for (int waited = 0;; ++waited) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return errno;
      if (waited >= kLockWaitMs) {
        t.text("file", lockPath.c_str());
        t.out("lock held by another writer");
        return EWOULDBLOCK;
      }
      struct timespec ms = {0, 1'000'000};
      ::nanosleep(&ms, nullptr);
    }
  }
  ~EditLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor ends the lock
  }

 private:
  int fd_ = -1;
};

// Converts an errno value into a status code (keeping it as error information).
unsigned long fail(int e) {
  if (e == EWOULDBLOCK) return VX_E_CANNOT_LOCK;
  errno = e;
  return convertErrorLibC();
}

// Parses a signed decimal number at the start of s ("%d": text after the
// number is ignored). False when s does not begin with a number or the number
// does not fit in 32 bits.
bool parseInt(std::string_view s, int& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

void traceArgs(vx::Trace& t, const char* group, const char* name, int target, const char* instance) {
  t.text("group", group).text("name", name).num("target", static_cast<uint64_t>(target));
  if (instance != nullptr) t.text("instance", traceInstance(instance));
}

}  // namespace

int propFilePath_Raw(int target, char* out, size_t cap) {
  if (out == nullptr || cap == 0) return EINVAL;
  out[0] = '\0';
  const char* fixed = nullptr;
  switch (target) {
    case VX_PROP_TARGET_USER: {
      const char* home = std::getenv("HOME");
      if (home == nullptr || *home == '\0') return ENOENT;
      int n = std::snprintf(out, cap, "%s/.Varnex.conf", home);
      if (n < 0 || static_cast<size_t>(n) >= cap) {
        out[0] = '\0';
        return ENAMETOOLONG;
      }
      return 0;
    }
    case VX_PROP_TARGET_MACHINE:
      fixed = "/etc/Varnex.conf";
      break;
    case VX_PROP_TARGET_POLICY:
      fixed = "/etc/Varnex.policy.conf";
      break;
    case VX_PROP_TARGET_COMMON:
      fixed = "/etc/Varnex.common.conf";
      break;
    default:
      return ENOENT;
  }
  return vx::fixedPath(out, cap, fixed) ? 0 : ENAMETOOLONG;
}

unsigned propFileMode_Raw(int /*target*/) {
  // The common file holds soft slot records naming token files: no one but
  // its owner and group may change it, like every other configuration file.
  return 0664;
}

void propInit_Raw() {
  char name[VX_PROP_NAME_SIZE];
  getCurrentProcessName(name);
  std::snprintf(gProcessName, sizeof gProcessName, "%s", name);
}

void propFree_Raw() {
  std::lock_guard<std::recursive_mutex> lock(gCacheMutex);
  gWriteCount.fetch_add(1, std::memory_order_acq_rel);
  delete[] gCache;
  gCache = nullptr;
}

unsigned long propFileLoads_Raw() { return gFileLoads.load(std::memory_order_relaxed); }

unsigned long propFileChecks_Raw() { return gFileChecks.load(std::memory_order_relaxed); }

PropFileBatch::PropFileBatch() noexcept {
  if (tBatch == nullptr) tBatch = new (std::nothrow) Batch;
  // Without memory there is no batch: every lookup checks its file.
  if (tBatch != nullptr) ++tBatch->depth;
  open_ = tBatch != nullptr;
}

PropFileBatch::~PropFileBatch() {
  if (!open_ || tBatch == nullptr) return;
  if (--tBatch->depth == 0) {
    delete tBatch;
    tBatch = nullptr;
  }
}

const char* propProcessName_Raw() { return gProcessName; }

unsigned long propReadFirst_Raw(const char* group, const char* name, int type, int target,
                                const char* const* instances, size_t count, void* value, size_t size) {
  vx::Trace t(kComponent, "propRead_Raw");
  traceArgs(t, group, name, target, count == 1 ? instances[0] : nullptr);
  t.num("type", static_cast<uint64_t>(type)).num("size", size).enter();
  if (group == nullptr || name == nullptr || value == nullptr || instances == nullptr || count == 0 || count > 2)
    return t.leave(VX_E_BAD_ARGUMENT);
  if (type == VX_PROP_TYPE_INT ? size < sizeof(int) : (type != VX_PROP_TYPE_STR || size == 0)) {
    return t.leave(VX_E_BAD_ARGUMENT);
  }
  char keys[2][VX_PROP_NAME_SIZE];
  bool usable[2] = {false, false};
  for (size_t i = 0; i < count; ++i) usable[i] = buildKey(name, instances[i], keys[i], sizeof keys[i]);
  if (!usable[0] && !usable[1]) return t.leave(VX_E_NOT_FOUND);
  char path[kPathSize];
  if (int e = propFilePath_Raw(target, path, sizeof path); e != 0) return t.leave(fail(e));
  try {
    std::shared_ptr<const std::string> image;
    if (int e = lookupFile(t, target, path, image); e != 0) return t.leave(fail(e));
    // Every key is looked for in the same content of the file.
    for (size_t i = 0; i < count; ++i) {
      if (!usable[i]) continue;
      const char* key = keys[i];
      std::string_view keyView(key);
      vx::ini::Line line;
      if (!vx::ini::find(*image, group, &keyView, line)) continue;
      if (type == VX_PROP_TYPE_STR) {
        size_t cap = size < VX_PROP_VALUE_SIZE ? size : VX_PROP_VALUE_SIZE;
        if (line.value.size() >= cap) continue;
        std::memcpy(value, line.value.data(), line.value.size());
        static_cast<char*>(value)[line.value.size()] = '\0';
        t.leaving().text("key", key).text("value", static_cast<const char*>(value));
      } else {
        int v = 0;
        if (line.value.size() > VX_PROP_VALUE_SIZE || !parseInt(line.value, v)) continue;
        std::memcpy(value, &v, sizeof v);
        t.leaving().text("key", key).num("value", static_cast<uint64_t>(static_cast<int64_t>(v)));
      }
      return t.leave(VX_OK);
    }
    return t.leave(VX_E_NOT_FOUND);
  } catch (const std::bad_alloc&) {
    return t.leave(VX_E_NO_MEMORY);
  }
}

unsigned long propRead_Raw(const char* group, const char* name, int type, int target, const char* instance,
                           void* value, size_t size) {
  const char* const instances[1] = {instance};
  return propReadFirst_Raw(group, name, type, target, instances, 1, value, size);
}

unsigned long propWrite_Raw(const char* group, const char* name, int type, int target, const char* instance,
                            const void* value, size_t size) {
  vx::Trace t(kComponent, "propWrite_Raw");
  traceArgs(t, group, name, target, instance);
  t.num("type", static_cast<uint64_t>(type)).num("size", size).enter();
  if (group == nullptr || name == nullptr || value == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  char text[32];
  std::string_view valueView;
  if (type == VX_PROP_TYPE_INT) {
    if (size < sizeof(int)) return t.leave(VX_E_BAD_ARGUMENT);
    int v;
    std::memcpy(&v, value, sizeof v);
    std::snprintf(text, sizeof text, "%d", v);
    valueView = text;
  } else if (type == VX_PROP_TYPE_STR) {
    valueView =
        std::string_view(static_cast<const char*>(value), ::strnlen(static_cast<const char*>(value), size));
  } else {
    return t.leave(VX_E_BAD_ARGUMENT);
  }
  char key[VX_PROP_NAME_SIZE];
  if (!buildKey(name, instance, key, sizeof key)) return t.leave(VX_E_BAD_ARGUMENT);
  // Refuse what would break the line apart or read back as another key.
  if (!fitsLine(group, "[];") || !fitsLine(key, "=;[") || !fitsLine(valueView, "")) {
    return t.leave(VX_E_BAD_ARGUMENT);
  }
  char path[kPathSize];
  if (int e = propFilePath_Raw(target, path, sizeof path); e != 0) return t.leave(fail(e));
  try {
    std::string stored(valueView);
    // The text from the last ";" of a line on is a comment: a value holding
    // ";" gets one more at its end so that it reads back whole.
    if (stored.find(';') != std::string::npos) stored.push_back(';');
    dropCached(target);
    int e;
    {
      EditLock lock;
      e = lock.acquire(t, path);
      std::string image;
      // An existing file that cannot be read is not replaced by one key.
      if (e == 0) e = loadFile(t, target, path, true, image);
      if (e == 0) e = replaceFile(t, target, path, vx::ini::setKey(image, group, key, stored));
    }
    dropCached(target);  // a batch that looked meanwhile looks again
    if (e != 0) return t.leave(fail(e));
    return t.leave(VX_OK);
  } catch (const std::bad_alloc&) {
    return t.leave(VX_E_NO_MEMORY);
  }
}

unsigned long propDelete_Raw(const char* group, const char* name, int target, const char* instance) {
  vx::Trace t(kComponent, "propDelete_Raw");
  traceArgs(t, group, name, target, instance);
  t.enter();
  if (group == nullptr || name == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  char key[VX_PROP_NAME_SIZE];
  if (!buildKey(name, instance, key, sizeof key)) return t.leave(VX_OK);
  char path[kPathSize];
  if (propFilePath_Raw(target, path, sizeof path) != 0) return t.leave(VX_OK);
  try {
    // A file that is absent or unreadable, or lacks the key, is left alone
    // without taking the lock (nor making a lock file).
    std::string image;
    if (loadFile(t, target, path, false, image) != 0) return t.leave(VX_OK);
    std::string_view keyView(key);
    vx::ini::Line line;
    if (!vx::ini::find(image, group, &keyView, line)) return t.leave(VX_OK);
    dropCached(target);
    int e;
    {
      // The key is removed from the file as it is under the lock.
      EditLock lock;
      e = lock.acquire(t, path);
      if (e == 0 && loadFile(t, target, path, false, image) != 0) e = -1;
      bool removed = false;
      std::string edited;
      if (e == 0) edited = vx::ini::removeKey(image, group, key, removed);
      if (e == 0 && removed) e = replaceFile(t, target, path, edited);
    }
    if (e == -1) e = 0;  // gone meanwhile: nothing to remove
    dropCached(target);  // a batch that looked meanwhile looks again
    if (e != 0) return t.leave(fail(e));
    return t.leave(VX_OK);
  } catch (const std::bad_alloc&) {
    return t.leave(VX_E_NO_MEMORY);
  }
}

unsigned long propFind_Raw(const char* group, const char* name, int target, const char* instance) {
  vx::Trace t(kComponent, "propFind_Raw");
  traceArgs(t, group, name, target, instance);
  t.enter();
  if (group == nullptr || name == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  char key[VX_PROP_NAME_SIZE];
  if (!buildKey(name, instance, key, sizeof key)) return t.leave(VX_E_NOT_FOUND);
  char path[kPathSize];
  if (int e = propFilePath_Raw(target, path, sizeof path); e != 0) return t.leave(fail(e));
  try {
    std::shared_ptr<const std::string> image;
    if (int e = lookupFile(t, target, path, image); e != 0) return t.leave(fail(e));
    std::string_view keyView(key);
    vx::ini::Line line;
    return t.leave(vx::ini::find(*image, group, &keyView, line) ? VX_OK : VX_E_NOT_FOUND);
  } catch (const std::bad_alloc&) {
    return t.leave(VX_E_NO_MEMORY);
  }
}

unsigned long propCheckWrite_Raw(const char* group, const char* name, int target, const char* instance) {
  vx::Trace t(kComponent, "propCheckWrite_Raw");
  traceArgs(t, group, name, target, instance);
  t.enter();
  char path[kPathSize];
  if (int e = propFilePath_Raw(target, path, sizeof path); e != 0) return t.leave(fail(e));
  int fd = openFile(t, path, O_RDWR);
  if (fd < 0) return t.leave(fail(errno));
  ::close(fd);
  // A write puts a new file beside the old one: the folder must take it.
  char real[PATH_MAX];
  if (::realpath(path, real) == nullptr) return t.leave(fail(errno));
  char* slash = std::strrchr(real, '/');
  if (slash == real) {
    slash[1] = '\0';
  } else if (slash != nullptr) {
    *slash = '\0';
  }
  if (::faccessat(AT_FDCWD, real, W_OK | X_OK, AT_EACCESS) != 0) return t.leave(fail(errno));
  return t.leave(VX_OK);
}

unsigned long propEnumInstance_Raw(const char* group, int target, int index, char* /*instance*/) {
  vx::Trace t(kComponent, "propEnumInstance_Raw");
  t.text("group", group)
      .num("target", static_cast<uint64_t>(target))
      .num("index", static_cast<uint64_t>(index));
  t.enter();
  return t.leave(VX_E_GENERIC);
}

unsigned long propDeleteInstance_Raw(const char* group, int target, const char* instance) {
  vx::Trace t(kComponent, "propDeleteInstance_Raw");
  traceArgs(t, group, "", target, instance);
  t.enter();
  return t.leave(VX_E_GENERIC);
}
