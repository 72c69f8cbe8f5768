// The soft slot engine: slots that name software token files through records
// in the common configuration file; see softslot.h.
#include "SOFTTOKEN/softslot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include "PKCS11/pkcs.h"
#include "SOFTTOKEN/softtoken.h"
#include "TOOL/sysfile.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "slots/pcsc.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxprop.h"
#include "varnex/vxtool.h"

namespace vx::seam {
SoftFileFaultFn softFileFault = nullptr;
void (*softSlotSleep)(unsigned ms) = nullptr;
}  // namespace vx::seam

namespace {

using vx::seam::SoftFileStep;

constexpr const char* kComponent = "SoftSlot";
constexpr const char* kKeyFileName = "FileName";
constexpr const char* kKeySerial = "Serial";
constexpr const char* kKeyEmulate = "Emulate";

// Engine state, under the global lock: the in-memory (preview) records.
SoftSlotData* slots = nullptr;
uint32_t slotCount = 0;

// An injected failure of a step: sets errno and answers true.
bool injected(SoftFileStep step, int fd) noexcept {
  if (vx::seam::softFileFault == nullptr) return false;
  int e = vx::seam::softFileFault(step, fd);
  if (e == 0) return false;
  errno = e;
  return true;
}

void pause(unsigned ms) noexcept {
  if (vx::seam::softSlotSleep != nullptr) vx::seam::softSlotSleep(ms);
  else ::usleep(useconds_t(ms) * 1000u);
}

void instanceName(uint32_t index, char out[32]) noexcept { std::snprintf(out, 32, "slot%u", index); }

// ---- Slot record words ----------------------------------------------------

int slotFd(const PkcsSlot* slot) noexcept { return slot->data[0] == 0 ? VX_NO_FILE : int(slot->data[0] - 1); }
void setSlotFd(PkcsSlot* slot, int fd) noexcept { slot->data[0] = fd < 0 ? 0 : uintptr_t(fd) + 1; }
int32_t seenSerial(const PkcsSlot* slot) noexcept { return int32_t(uint32_t(slot->data[1])); }
void setSeenSerial(PkcsSlot* slot, int32_t s) noexcept { slot->data[1] = uintptr_t(uint32_t(s)); }

void setOpenName(PkcsSlot* slot, const char* path) noexcept {
  if (slot->data[2] != 0) vxFreeMemory(reinterpret_cast<void*>(slot->data[2]));
  slot->data[2] = 0;
  if (path == nullptr) return;
  size_t n = std::strlen(path) + 1;
  auto* copy = static_cast<char*>(vxAllocateMemory(long(n)));
  if (copy == nullptr) return;
  std::memcpy(copy, path, n);
  slot->data[2] = reinterpret_cast<uintptr_t>(copy);
}

// Closes the slot's file (its lock goes with the open file).
void closeSlotFile(PkcsSlot* slot) noexcept {
  int fd = slotFd(slot);
  if (fd != VX_NO_FILE) (void)std_close(fd);
  setSlotFd(slot, VX_NO_FILE);
  setOpenName(slot, nullptr);
}

// ---- File steps --------------------------------------------------------------

bool seekTo(int fd, CK_ULONG offset) noexcept {
  if (offset > CK_ULONG(INT64_MAX)) {
    errno = EINVAL;
    return false;
  }
  if (injected(SoftFileStep::Seek, fd)) return false;
  return std_seek(fd, long(offset)) == long(offset);
}

bool readAll(int fd, void* buffer, CK_ULONG length) noexcept {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    if (injected(SoftFileStep::Read, fd)) return false;
    long n = std_read(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file ends early
      return false;
    }
    p += n;
    length -= CK_ULONG(n);
  }
  return true;
}

bool writeAll(int fd, const void* buffer, CK_ULONG length) noexcept {
  auto* p = static_cast<const unsigned char*>(buffer);
  while (length > 0) {
    if (injected(SoftFileStep::Write, fd)) return false;
    long n = std_write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    length -= CK_ULONG(n);
  }
  return true;
}

long fileSize(int fd) noexcept {
  if (injected(SoftFileStep::Size, fd)) return -1;
  return std_getFileSize(fd);
}

CK_RV deviceError(vx::Trace& t, const char* step) noexcept {
  int e = errno;
  t.text("step", step).num("std_errno()", uint64_t(e)).out(step);
  errno = e;
  return CKR_DEVICE_ERROR;
}

// ---- Records ------------------------------------------------------------------

unsigned long writeStr(uint32_t index, const char* key, const char* value) noexcept {
  char inst[32];
  instanceName(index, inst);
  return vxPropWriteStr(key, VX_PROP_TARGET_COMMON, inst, value);
}

unsigned long writeInt(uint32_t index, const char* key, int value) noexcept {
  char inst[32];
  instanceName(index, inst);
  return vxPropWriteInt(key, VX_PROP_TARGET_COMMON, inst, value);
}

CK_RV setEmulate(uint32_t index, uint32_t on) noexcept {
  vx::Trace t(kComponent, "setEmulate");
  t.num("index", index).num("on", on).enter();
  return t.leave(CK_RV(writeInt(index, kKeyEmulate, on != 0 ? 1 : 0)));
}

bool validIndex(uint32_t index) noexcept { return slots != nullptr && index < slotCount; }

// ---- Engine operations ----------------------------------------------------------

CK_RV softSlotGetSlotCount(uint32_t* count) noexcept {
  vx::Trace t(kComponent, "softSlotGetSlotCount");
  t.enter();
  if (count == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  int n = 0;
  if (vxPropGetInt("SoftwareSlots", &n) != 0) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  GlobalLockGuard lock;
  vxFreeMemory(slots);
  slots = nullptr;
  slotCount = 0;
  *count = 0;
  if (n > 0) {
    size_t bytes = size_t(n) * sizeof(SoftSlotData);
    slots = static_cast<SoftSlotData*>(vxAllocateMemory(long(bytes)));
    if (slots == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
    std::memset(slots, 0, bytes);
    slotCount = uint32_t(n);
  }
  *count = slotCount;
  t.leaving().num("n", slotCount);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV softSlotInit() noexcept { return CKR_OK; }

CK_RV softSlotFinal() noexcept {
  GlobalLockGuard lock;
  vxFreeMemory(slots);
  slots = nullptr;
  slotCount = 0;
  return CKR_OK;
}

CK_RV softSlotInitSlot(PkcsSlot* slot) noexcept {
  SoftSlotData d;
  getSlotData_raw(slot->index, &d, 0);
  setSeenSerial(slot, d.serial);
  slot->data[0] = 0;
  slot->data[2] = 0;
  return CKR_OK;
}

CK_RV softSlotFinalSlot(PkcsSlot* slot) noexcept {
  closeSlotFile(slot);
  return CKR_OK;
}

CK_RV softSlotLock(PkcsSlot* slot) noexcept {
  vx::Trace t(kComponent, "softSlotLock");
  t.num("index", slot->index).enter();
  if (slotFd(slot) != VX_NO_FILE) closeSlotFile(slot);  // a lock that was never released
  SoftSlotData d;
  getSlotData_raw(slot->index, &d, 0);
  CK_RV rv = CKR_OK;
  int fd = VX_NO_FILE;
  if (d.serial != seenSerial(slot)) {
    if (seenSerial(slot) != 0) rv = CKR_DEVICE_REMOVED;  // the file was exchanged
    else setSeenSerial(slot, d.serial);
  }
  if (rv == CKR_OK && d.serial == 0) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv == CKR_OK) rv = openFile(d.fileName, &fd, 0);
  if (rv == CKR_OK && softFileLock(fd) != 0) rv = deviceError(t, "std_lock");
  if (rv == CKR_OK) {
    SoftSlotData again;
    getSlotData_raw(slot->index, &again, 0);
    if (again.serial == seenSerial(slot)) {
      setSlotFd(slot, fd);
      setOpenName(slot, d.fileName);
      return t.leave(rv);
    }
    (void)softFileUnlock(fd);
    rv = CKR_DEVICE_REMOVED;
  }
  if (fd != VX_NO_FILE) (void)std_close(fd);
  setSeenSerial(slot, 0);
  return t.leave(rv);
}

CK_RV softSlotUnlock(PkcsSlot* slot) noexcept {
  int fd = slotFd(slot);
  if (fd != VX_NO_FILE) (void)softFileUnlock(fd);
  closeSlotFile(slot);
  return CKR_OK;
}

CK_RV softSlotDescription(uint32_t index, char* text, CK_ULONG capacity) noexcept {
  if (text == nullptr || capacity == 0) return CKR_ARGUMENTS_BAD;
  SoftSlotData d;
  getSlotData_raw(index, &d, 0);
  if (d.serial == 0) return CKR_TOKEN_NOT_PRESENT;
  size_t n = std::strlen(d.fileName);
  if (n >= capacity) n = size_t(capacity - 1);
  std::memcpy(text, d.fileName, n);
  text[n] = '\0';
  return CKR_OK;
}

CK_RV softSlotGetFileSize(PkcsSlot* slot, CK_ULONG* size) noexcept {
  vx::Trace t(kComponent, "softSlotGetFileSize");
  t.num("index", slot->index).enter();
  if (seenSerial(slot) == 0) return t.leave(CK_RV(VX_E_TOKEN_NOT_PRESENT));
  if (size == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  long s = fileSize(slotFd(slot));
  if (s < 0) return t.leave(deviceError(t, "std_getFileSize"));
  *size = CK_ULONG(s);
  t.leaving().num("*size", *size);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV softSlotSetFileSize(PkcsSlot* slot, CK_ULONG size) noexcept {
  vx::Trace t(kComponent, "softSlotSetFileSize");
  t.num("index", slot->index).num("size", size).enter();
  if (seenSerial(slot) == 0) return t.leave(CK_RV(VX_E_TOKEN_NOT_PRESENT));
  int fd = slotFd(slot);
  if (!seekTo(fd, size)) return t.leave(deviceError(t, "std_seek"));
  // A file left longer than its image would not verify at the next load.
  if (injected(SoftFileStep::Truncate, fd) || std_setFileSize(fd) != 0)
    return t.leave(deviceError(t, "std_setFileSize"));
  return t.leave(CK_RV(CKR_OK));
}

CK_RV softSlotReadFile(PkcsSlot* slot, CK_ULONG offset, void* buffer, CK_ULONG length) noexcept {
  vx::Trace t(kComponent, "softSlotReadFile");
  t.num("index", slot->index).num("offset", offset).num("length", length).enter();
  if (seenSerial(slot) == 0) return t.leave(CK_RV(VX_E_TOKEN_NOT_PRESENT));
  if (buffer == nullptr && length > 0) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  int fd = slotFd(slot);
  if (!seekTo(fd, offset)) return t.leave(deviceError(t, "std_seek"));
  if (!readAll(fd, buffer, length)) return t.leave(deviceError(t, "std_read"));
  return t.leave(CK_RV(CKR_OK));
}

CK_RV softSlotWriteFile(PkcsSlot* slot, CK_ULONG offset, const void* buffer, CK_ULONG length) noexcept {
  if (seenSerial(slot) == 0) return VX_E_TOKEN_NOT_PRESENT;
  return vxWriteFile(slotFd(slot), offset, buffer, length);
}

CK_RV softSlotGetSlotStates(int32_t* states, int32_t index, int) noexcept {
  if (states == nullptr) return CKR_ARGUMENTS_BAD;
  char extensions[VX_PROP_VALUE_SIZE];
  if (vxPropGetStr("VxvExtensions", extensions) != 0) extensions[0] = '\0';
  uint32_t count;
  {
    GlobalLockGuard lock;
    count = slotCount;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (index != -1 && int64_t(i) != int64_t(index)) continue;
    SoftSlotData d;
    getSlotData_raw(i, &d, 0);
    int32_t state = 0;
    if (d.serial != 0 && hasSoftwarvIvizuExtension(d.fileName, extensions) && hasWriteAccessToFile(d.fileName))
      state = d.serial;
    states[index == -1 ? i : 0] = state;
  }
  if (index != -1 && (index < 0 || uint32_t(index) >= count)) states[0] = 0;
  return CKR_OK;
}

CK_RV softSlotCheckName(uint32_t index, const char* name) noexcept {
  vx::Trace t(kComponent, "softSlotCheckName");
  t.num("slotIndex", index).text("name", name).enter();
  if (name == nullptr) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  SoftSlotData d;
  getSlotData_raw(index, &d, 0);
  if (d.fileName[0] != '\0' && ::strcasecmp(name, d.fileName) == 0) return t.leave(CK_RV(CKR_OK));
  if (d.emulate != 0 && ::strcasecmp(name, fakeReaderName) == 0) return t.leave(CK_RV(CKR_OK));
  return t.leave(CK_RV(CKR_FUNCTION_FAILED));
}

CK_RV softSlotGetEmulate(uint32_t index, uint32_t* on) noexcept {
  vx::Trace t(kComponent, "softSlotGetEmulate");
  t.num("index", index).enter();
  if (on == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  SoftSlotData d;
  getSlotData_raw(index, &d, 0);
  *on = d.emulate;
  t.leaving().num("*emulate", *on);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV softSlotSetEmulate(uint32_t index, uint32_t on) noexcept {
  SoftSlotData d;
  getSlotData_raw(index, &d, 0);
  if (d.serial == 0) return VX_E_TOKEN_NOT_PRESENT;
  return setEmulate(index, on);
}

}  // namespace

SlotEngine softSlots = {
    nullptr, 0, 0, nullptr, "soft",
    softSlotGetSlotCount, softSlotInit, softSlotFinal, softSlotInitSlot, softSlotFinalSlot, softSlotLock,
    softSlotUnlock, softSlotDescription,
    nullptr,  // ATR
    nullptr,  // APDU
    nullptr,  // Reset
    nullptr,  // Ioctl
    nullptr,  // GetMarker
    nullptr,  // SetMarker
    softSlotGetFileSize, softSlotSetFileSize, softSlotReadFile, softSlotWriteFile,
    nullptr,  // ReaderType
    softSlotGetSlotStates, softSlotCheckName, softSlotGetEmulate, softSlotSetEmulate,
};

// ---- Records ------------------------------------------------------------------

void getSlotData_raw(uint32_t index, SoftSlotData* data, int readSerialAlways) noexcept {
  std::memset(data, 0, sizeof *data);
  GlobalLockGuard lock;
  if (validIndex(index) && slots[index].preview != 0) {
    *data = slots[index];
    return;
  }
  char inst[32];
  instanceName(index, inst);
  int emulate = 0;
  if (vxPropReadInt(kKeyEmulate, VX_PROP_TARGET_COMMON, inst, &emulate) != 0) emulate = 0;
  data->emulate = emulate != 0 ? 1 : 0;
  char name[VX_PROP_VALUE_SIZE];
  if (vxPropReadStr(kKeyFileName, VX_PROP_TARGET_COMMON, inst, name) != 0) name[0] = '\0';
  name[VX_PROP_VALUE_SIZE - 1] = '\0';
  std::memcpy(data->fileName, name, std::strlen(name) + 1);
  if (readSerialAlways != 0 || data->fileName[0] != '\0') {
    int serial = 0;
    if (vxPropReadInt(kKeySerial, VX_PROP_TARGET_COMMON, inst, &serial) != 0 || serial == 0) serial = 1;
    data->serial = serial;
  }
  data->preview = 0;
}

// ---- Plug-in and plug-out ----------------------------------------------------

namespace {
// The serial after s: s + 1, or 2 when that is not a positive 32-bit number.
int32_t nextSerial(int32_t s) noexcept {
  int64_t n = int64_t(s) + 1;
  return (n <= 0 || n > INT32_MAX) ? 2 : int32_t(n);
}
}  // namespace

CK_RV softSlotPlugIn(uint32_t index, uint32_t preview, const char* path) noexcept {
  vx::Trace t(kComponent, "softSlotPlugIn");
  t.num("slotIndex", index).num("preview", preview).text("path", path).enter();
  const size_t pathLen = path != nullptr ? std::strlen(path) : 0;
  if (pathLen == 0 || pathLen >= PATH_MAX) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  char resolved[PATH_MAX];
  if (::realpath(path, resolved) == nullptr) std::memcpy(resolved, path, pathLen + 1);
  // The record holds at most SOFT_SLOT_PATH_MAX characters (a preview the path
  // as given, else the resolved one): a longer path cannot be stored, and a
  // cut one would name another file.
  if ((preview != 0 ? pathLen : std::strlen(resolved)) > SOFT_SLOT_PATH_MAX)
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  GlobalLockGuard lock;
  if (!validIndex(index)) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  SoftSlotData d;
  getSlotData_raw(index, &d, 1);
  if (d.preview == 0 && d.fileName[0] != '\0') {
    t.out("The slot is already occupied");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  SoftSlotData& mem = slots[index];
  if (preview != 0) {
    std::memset(&mem, 0, sizeof mem);
    mem.preview = 1;
    mem.serial = nextSerial(d.serial);
    std::memcpy(mem.fileName, path, std::strlen(path) + 1);
    return t.leave(CK_RV(CKR_OK));
  }
  int32_t serial;
  if (mem.preview != 0) {
    serial = mem.serial;
  } else {
    // d came from the file: a missing or zero serial reads as 1, giving 2.
    serial = nextSerial(d.serial);
  }
  mem.preview = 0;
  unsigned long rv = writeInt(index, kKeySerial, serial);
  if (rv == 0) rv = writeStr(index, kKeyFileName, resolved);
  return t.leave(CK_RV(rv));
}

CK_RV softSlotPlugOut(uint32_t index, uint32_t doDelete) noexcept {
  vx::Trace t(kComponent, "softSlotPlugOut");
  t.num("slotIndex", index).num("doDelete", doDelete).enter();
  SoftSlotData d;
  {
    GlobalLockGuard lock;
    getSlotData_raw(index, &d, 0);
    if (d.emulate != 0) (void)writeInt(index, kKeyEmulate, 0);
    if (validIndex(index)) slots[index].preview = 0;
    if (writeStr(index, kKeyFileName, "") != 0) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  // Other processes see the slot empty before the file goes.
  pause(200);
  if (doDelete == 0 || d.fileName[0] == '\0') return t.leave(CK_RV(CKR_OK));
  int rv = EBUSY;
  for (int attempt = 0; attempt < 5 && rv == EBUSY; ++attempt) {
    if (attempt > 0) pause(100);
    rv = injected(SoftFileStep::Delete, -1) ? errno : std_delete(d.fileName);
    t.num("rv", uint64_t(rv)).out("std_delete");
  }
  // A journal beside a deleted token file (a write-back that stopped part-way)
  // holds a copy of its image and names its inode, which a later file may
  // get again: it goes with the file. While the file stays, so does its
  // journal, for the next load to complete.
  char jpath[SOFT_SLOT_NAME_SIZE + 16];
  if (rv == 0 && stJournalPath(d.fileName, jpath, sizeof jpath) != 0 && ::unlink(jpath) != 0 &&
      errno != ENOENT)
    t.num("errno", uint64_t(errno)).out("the journal of a deleted token file cannot be removed");
  return t.leave(CK_RV(rv == 0 ? CKR_OK : CKR_FUNCTION_FAILED));
}

// ---- File access checks ------------------------------------------------------

bool softFolderOf(const char* path, char* dir, size_t size) noexcept {
  const size_t n = std::strlen(path);
  if (n >= size || size < 2) return false;
  std::memcpy(dir, path, n + 1);
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) {
    dir[0] = '.';
    dir[1] = '\0';
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  return true;
}

bool softSyncFolder(const char* path) noexcept {
  char dir[SOFT_SLOT_NAME_SIZE + 16];
  if (path == nullptr || !softFolderOf(path, dir, sizeof dir)) return false;
  int d = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return false;
  int r = ::fsync(d);
  int e = errno;
  ::close(d);
  errno = e;
  // Some file systems cannot sync a folder; their names are durable anyway.
  return r == 0 || e == EINVAL || e == EROFS;
}

bool hasWriteAccessToFile(const char* path) noexcept {
  if (path == nullptr) return true;
  // Every change of a token is written through a journal made beside its
  // file, so the folder must take new files too; a token in a folder the
  // caller cannot write (or on a read-only mount) could be read but never
  // changed, and is treated like a file without write access.
  char dir[SOFT_SLOT_NAME_SIZE + 16];
  if (softFolderOf(path, dir, sizeof dir) &&
      ::faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS))
    return false;
  if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0 && errno == EROFS) return false;
  uid_t uid = ::geteuid();
  if (uid == 0) return true;
  struct stat st;
  if (::stat(path, &st) != 0) return true;
  if (st.st_uid == uid) return (st.st_mode & S_IWUSR) != 0;
  if (st.st_gid == ::getegid()) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

bool hasSoftwarvIvizuExtension(const char* path, const char* list) noexcept {
  if (path == nullptr || list == nullptr) return false;
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr) return false;
  const char* ext = dot + 1;
  const size_t extLen = std::strlen(ext);
  const char* p = list;
  for (;;) {
    const char* comma = std::strchr(p, ',');
    size_t len = comma != nullptr ? size_t(comma - p) : std::strlen(p);
    if (len == extLen && std::memcmp(p, ext, len) == 0) return true;
    if (comma == nullptr) return false;
    p = comma + 1;
  }
}

// ---- Files ------------------------------------------------------------------

CK_RV openFile(const char* path, int* fd, int create) noexcept {
  if (fd == nullptr) return CKR_ARGUMENTS_BAD;
  *fd = VX_NO_FILE;
  int flags = O_RDWR | O_CLOEXEC | (create != 0 ? O_CREAT : 0);
  int f = -1;
  if (path == nullptr) errno = EFAULT;
  else if (!injected(SoftFileStep::Open, -1)) f = ::open(path, flags, 0600);
  if (f < 0) {
    vx::Trace t(kComponent, "openFile");
    t.text("pFileName", path).num("errno", uint64_t(errno)).out("openFile");
    return convertErrorLibC();
  }
  *fd = f;
  return CKR_OK;
}

CK_RV vxWriteFile(int fd, CK_ULONG offset, const void* buffer, CK_ULONG length) noexcept {
  vx::Trace t(kComponent, "vxWriteFile");
  t.num("offset", offset).num("length", length).enter();
  if (buffer == nullptr && length > 0) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  if (!seekTo(fd, offset)) return t.leave(deviceError(t, "std_seek"));
  if (!writeAll(fd, buffer, length)) return t.leave(deviceError(t, "std_write"));
  // The data is only written once it reached the device.
  if (injected(SoftFileStep::Sync, fd) || ::fsync(fd) != 0) return t.leave(deviceError(t, "std_sync"));
  return t.leave(CK_RV(CKR_OK));
}

namespace {

// Fills block with size bytes of an AES-256-CTR keystream whose key and
// counter block are 48 fresh bytes of the module's random source: as
// unpredictable as the source's own bytes, at memory speed (the kernel's
// generator, asked for the whole file, gave about 400 MB/s). The key is
// wiped before the call returns.
CK_RV randomFill(unsigned char* block, long size) noexcept {
  unsigned char seed[48];
  CK_RV rv = CK_RV(vxCryptoRandomGenerate(nullptr, seed, int(sizeof seed)));
  EVP_CIPHER_CTX* c = rv == CKR_OK ? EVP_CIPHER_CTX_new() : nullptr;
  if (rv == CKR_OK && c == nullptr) rv = CKR_HOST_MEMORY;
  if (rv == CKR_OK && EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, seed, seed + 32) != 1)
    rv = CKR_FUNCTION_FAILED;
  std::memset(block, 0, size_t(size));
  for (long done = 0; done < size && rv == CKR_OK;) {
    int chunk = int(size - done > 0x40000000 ? 0x40000000 : size - done);
    int outLen = 0;
    if (EVP_EncryptUpdate(c, block + done, &outLen, block + done, chunk) != 1 || outLen != chunk)
      rv = CKR_FUNCTION_FAILED;
    done += chunk;
  }
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(seed, sizeof seed);
  return rv;
}

// One pass of the wipe: the whole block written at offset 0 and its data
// synced. The size stays, so fdatasync makes the bytes durable without the
// inode's times.
CK_RV writePassSynced(vx::Trace& t, int fd, const unsigned char* block, long size) noexcept {
  for (long done = 0; done < size;) {
    if (injected(SoftFileStep::Write, fd)) return deviceError(t, "std_write");
    ssize_t n = ::pwrite(fd, block + done, size_t(size - done), off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return deviceError(t, "std_write");
    }
    done += n;
  }
  if (injected(SoftFileStep::Sync, fd) || ::fdatasync(fd) != 0) return deviceError(t, "std_sync");
  return CKR_OK;
}

}  // namespace

CK_RV softCleanFile(int fd) noexcept {
  vx::Trace t(kComponent, "softCleanFile");
  t.enter();
  long size = fileSize(fd);
  if (size <= 0) {
    if (size == 0) errno = 0;
    return t.leave(deviceError(t, "std_getFileSize"));
  }
  t.num("size", uint64_t(size)).out("file set random data");
  auto* block = static_cast<unsigned char*>(vxAllocateMemory(size));
  if (block == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  // Two passes, each of new random bytes, each synced before the next.
  CK_RV rv = CKR_OK;
  for (int pass = 0; pass < 2 && rv == CKR_OK; ++pass) {
    rv = randomFill(block, size);
    if (rv == CKR_OK) rv = writePassSynced(t, fd, block, size);
  }
  vxFreeMemory(block);
  return t.leave(rv);
}

namespace {

// After a token file is wiped: a journal beside it (a write-back that
// stopped before its end) holds a whole image the next load would write back
// into the wiped file, so it is wiped too and removed; a link in its place is
// removed, never followed. The folder is synced in every case: the last
// write-back removes its journal without a folder sync, and that removal
// must be durable before the wipe is answered, or a crash could bring the
// journal back over the wiped file.
void cleanJournal(vx::Trace& t, const char* path) noexcept {
  char jpath[SOFT_SLOT_NAME_SIZE + 16];
  if (stJournalPath(path, jpath, sizeof jpath) == 0) return;
  int j = ::open(jpath, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (j >= 0) {
    struct stat st;
    if (::fstat(j, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) (void)softCleanFile(j);
    (void)std_close(j);
  }
  if (::unlink(jpath) != 0 && errno != ENOENT)
    t.num("errno", uint64_t(errno)).out("the journal of a wiped token file cannot be removed");
  if (!softSyncFolder(path)) t.num("errno", uint64_t(errno)).out("folder sync after a wipe failed");
}

}  // namespace

CK_RV softTokenCleanFile(const char* path) noexcept {
  vx::Trace t(kComponent, "softTokenCleanFile");
  t.text("pFileName", path).enter();
  // Only a regular file named by the path itself is wiped: a link in its
  // place (another user's, in a shared folder) is not followed to overwrite
  // the file it points to, and a FIFO or device is not opened for writing.
  int fd = VX_NO_FILE;
  if (path == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  fd = injected(SoftFileStep::Open, -1)
           ? -1
           : ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    t.num("errno", uint64_t(errno)).out("openFile");
    return t.leave(convertErrorLibC());
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)std_close(fd);
    t.out("not a regular file");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  CK_RV rv = CKR_OK;
  if (softFileLock(fd) != 0) {
    rv = deviceError(t, "std_lock");
  } else {
    rv = softCleanFile(fd);
    cleanJournal(t, path);
    (void)softFileUnlock(fd);
  }
  (void)std_close(fd);
  return t.leave(rv);
}

// ---- Locks ------------------------------------------------------------------

namespace {
struct flock byteZero(short type) noexcept {
  struct flock l;
  std::memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  l.l_pid = 0;  // required for open-file-description locks
  return l;
}
}  // namespace

int softFileLock(int fd) noexcept {
  if (injected(SoftFileStep::Lock, fd)) return -1;
  struct flock l = byteZero(F_WRLCK);
  int r;
  do r = ::fcntl(fd, F_OFD_SETLKW, &l);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

int softFileUnlock(int fd) noexcept {
  struct flock l = byteZero(F_UNLCK);
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0 ? 0 : -1;
}

int softSlotDescriptor(const PkcsSlot* slot) noexcept { return slot == nullptr ? VX_NO_FILE : slotFd(slot); }

const char* softSlotOpenFileName(const PkcsSlot* slot) noexcept {
  return slot == nullptr ? nullptr : reinterpret_cast<const char*>(slot->data[2]);
}
