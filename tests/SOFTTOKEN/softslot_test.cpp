// Soft slot engine: slot records in the common configuration file, plug-in and
// plug-out, slot states, the byte-0 lock of a token file against other
// processes, the file operations with injected failures, and the wipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "SOFTTOKEN/softslot.h"
#include "TOOL/sysfile.h"
#include "slots/pcsc.h"
#include "varnex/vxprop.h"

namespace {

using vx::seam::SoftFileStep;

constexpr uint32_t kSlots = 4;

std::string home() { return std::getenv("HOME"); }

std::string makeFile(const std::string& name, const std::string& content, mode_t mode = 0600) {
  std::string path = home() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0) << path;
  if (!content.empty()) {
    EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
  }
  ::close(fd);
  ::chmod(path.c_str(), mode);
  return path;
}

std::string readWhole(const std::string& path) {
  std::string s;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  ::close(fd);
  return s;
}

std::string recordStr(uint32_t index, const char* key) {
  char inst[16], value[VX_PROP_VALUE_SIZE] = "";
  std::snprintf(inst, sizeof inst, "slot%u", index);
  if (vxPropReadStr(key, VX_PROP_TARGET_COMMON, inst, value) != 0) return "<absent>";
  return value;
}
int recordInt(uint32_t index, const char* key) {
  char inst[16];
  std::snprintf(inst, sizeof inst, "slot%u", index);
  int v = -12345;
  (void)vxPropReadInt(key, VX_PROP_TARGET_COMMON, inst, &v);
  return v;
}

// Whether another process gets a classic write lock on byte 0 of the file.
bool otherProcessCanLock(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<unsigned> gPauses;
void recordPause(unsigned ms) { gPauses.push_back(ms); }

// Failure injection: the step that fails and how often it does.
SoftFileStep gFailStep;
int gFailErrno = 0;
int gFailCount = 0;
int gStepCalls = 0;
int injectFault(SoftFileStep step, int) {
  if (step != gFailStep) return 0;
  ++gStepCalls;
  if (gFailCount == 0) return 0;
  if (gFailCount > 0) --gFailCount;
  return gFailErrno;
}
void failStep(SoftFileStep step, int err, int count = -1) {
  gFailStep = step;
  gFailErrno = err;
  gFailCount = count;
  gStepCalls = 0;
  vx::seam::softFileFault = injectFault;
}

class SoftSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vxPropSetInt("SoftwareSlots", int(kSlots)), 0u);
    uint32_t n = 0;
    ASSERT_EQ(softSlots.GetSlotCount(&n), CKR_OK);
    ASSERT_EQ(n, kSlots);
    ASSERT_EQ(softSlots.Init(), CKR_OK);
    gPauses.clear();
    vx::seam::softSlotSleep = recordPause;
    for (uint32_t i = 0; i < kSlots; ++i) {
      char inst[16];
      std::snprintf(inst, sizeof inst, "slot%u", i);
      ASSERT_EQ(vxPropWriteStr("FileName", VX_PROP_TARGET_COMMON, inst, ""), 0u);
      ASSERT_EQ(vxPropWriteInt("Emulate", VX_PROP_TARGET_COMMON, inst, 0), 0u);
      slot_[i] = PkcsSlot{};
      slot_[i].index = i;
    }
  }
  void TearDown() override {
    for (PkcsSlot& s : slot_) (void)softSlots.FinalSlot(&s);
    vx::seam::softFileFault = nullptr;
    vx::seam::softSlotSleep = nullptr;
    (void)softSlots.Final();
    (void)vxPropReset("SoftwareSlots");
  }
  int32_t state(int32_t index) {
    int32_t s = -7;
    EXPECT_EQ(softSlots.GetSlotStates(&s, index, 0), CKR_OK);
    return s;
  }
  // Plugs path into slot i and prepares the token layer's slot record.
  void plug(uint32_t i, const std::string& path) {
    ASSERT_EQ(softSlotPlugIn(i, 0, path.c_str()), CKR_OK);
    ASSERT_EQ(softSlots.InitSlot(&slot_[i]), CKR_OK);
  }
  PkcsSlot slot_[kSlots];
};

TEST_F(SoftSlot, NoSlotsConfigured) {
  ASSERT_EQ(vxPropSetInt("SoftwareSlots", 0), 0u);
  uint32_t n = 99;
  ASSERT_EQ(softSlots.GetSlotCount(&n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(softSlotPlugIn(0, 0, makeFile("a.vxv", "x").c_str()), CKR_FUNCTION_FAILED);
  ASSERT_EQ(vxPropReset("SoftwareSlots"), 0u);
  ASSERT_EQ(softSlots.GetSlotCount(&n), CKR_OK);
  EXPECT_EQ(n, 2u);  // the default
}

TEST_F(SoftSlot, PlugInWritesTheRecordAndRaisesTheSerial) {
  std::string a = makeFile("a.vxv", "token");
  EXPECT_EQ(state(0), 0);
  ASSERT_EQ(softSlotPlugIn(0, 0, a.c_str()), CKR_OK);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(a.c_str(), real), nullptr);
  EXPECT_EQ(recordStr(0, "FileName"), real);
  const int first = recordInt(0, "Serial");
  EXPECT_GE(first, 2);
  EXPECT_EQ(state(0), first);
  // Plugging an occupied slot fails and changes nothing.
  EXPECT_EQ(softSlotPlugIn(0, 0, makeFile("b.vxv", "other").c_str()), CKR_FUNCTION_FAILED);
  EXPECT_EQ(recordStr(0, "FileName"), real);
  char text[300];
  ASSERT_EQ(softSlots.Description(0, text, sizeof text), CKR_OK);
  EXPECT_STREQ(text, real);
  ASSERT_EQ(softSlots.Description(0, text, 5), CKR_OK);
  EXPECT_EQ(std::string(text), std::string(real).substr(0, 4));
  EXPECT_EQ(softSlots.Description(1, text, sizeof text), CKR_TOKEN_NOT_PRESENT);
  // Plug-out keeps the serial, so the next plug-in gets a new one.
  ASSERT_EQ(softSlotPlugOut(0, 0), CKR_OK);
  EXPECT_EQ(recordStr(0, "FileName"), "");
  EXPECT_EQ(recordInt(0, "Serial"), first);
  EXPECT_EQ(state(0), 0);
  EXPECT_EQ(gPauses, (std::vector<unsigned>{200}));
  EXPECT_EQ(readWhole(a), "token");  // not deleted
  ASSERT_EQ(softSlotPlugIn(0, 0, a.c_str()), CKR_OK);
  EXPECT_EQ(recordInt(0, "Serial"), first + 1);
  // A bad index, a missing path and one the record cannot hold are refused.
  EXPECT_EQ(softSlotPlugIn(kSlots, 0, a.c_str()), CKR_FUNCTION_FAILED);
  EXPECT_EQ(softSlotPlugIn(1, 0, nullptr), CKR_ARGUMENTS_BAD);
  std::string longPath = home() + "/" + std::string(250, 'n') + ".vxv";
  EXPECT_EQ(softSlotPlugIn(1, 0, longPath.c_str()), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(softSlotPlugIn(1, 1, longPath.c_str()), CKR_ARGUMENTS_BAD);
  std::string huge(PATH_MAX + 10, 'h');
  EXPECT_EQ(softSlotPlugIn(1, 0, huge.c_str()), CKR_ARGUMENTS_BAD);
  // A long way to a short path is fine: the resolved path is stored.
  std::string detour = home();
  for (int i = 0; i < 150; ++i) detour += "/.";
  detour += "/a.vxv";
  ASSERT_GT(detour.size(), size_t(SOFT_SLOT_PATH_MAX));
  EXPECT_EQ(softSlotPlugIn(1, 0, detour.c_str()), CKR_OK);
  EXPECT_EQ(recordStr(1, "FileName"), real);
  ASSERT_EQ(softSlotPlugOut(1, 0), CKR_OK);
}

TEST_F(SoftSlot, PreviewStaysInThisProcessUntilMadePersistent) {
  std::string a = makeFile("p.vxv", "t");
  ASSERT_EQ(softSlotPlugIn(1, 1, a.c_str()), CKR_OK);
  SoftSlotData d;
  getSlotData_raw(1, &d, 0);
  EXPECT_EQ(d.preview, 1u);
  const int32_t s1 = d.serial;
  EXPECT_GE(s1, 2);
  EXPECT_EQ(recordStr(1, "FileName"), "");  // nothing written
  EXPECT_EQ(state(1), s1);
  // A preview over a preview replaces it with the next serial.
  ASSERT_EQ(softSlotPlugIn(1, 1, a.c_str()), CKR_OK);
  getSlotData_raw(1, &d, 0);
  EXPECT_EQ(d.serial, s1 + 1);
  // Made persistent it keeps the preview's serial.
  ASSERT_EQ(softSlotPlugIn(1, 0, a.c_str()), CKR_OK);
  getSlotData_raw(1, &d, 0);
  EXPECT_EQ(d.preview, 0u);
  EXPECT_EQ(d.serial, s1 + 1);
  EXPECT_EQ(recordInt(1, "Serial"), s1 + 1);
  // Another process sees the persistent record.
  pid_t pid = ::fork();
  if (pid == 0) {
    SoftSlotData c;
    getSlotData_raw(1, &c, 0);
    ::_exit(c.serial == s1 + 1 && c.preview == 0 && std::strstr(c.fileName, "p.vxv") != nullptr ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SoftSlot, SlotStatesNeedAKnownExtensionAndWriteAccess) {
  struct Case {
    const char* name;
    mode_t mode;
    bool shown;
  } cases[] = {{"one.vxv", 0600, true}, {"two.VXV", 0600, false}, {"three.vxvp", 0600, true}, {"four", 0600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = makeFile(c.name, "x", c.mode);
    plug(0, p);
    int32_t s = state(0);
    if (c.shown) {
      EXPECT_GT(s, 0);
    } else {
      EXPECT_EQ(s, 0);
    }
    ASSERT_EQ(softSlotPlugOut(0, 0), CKR_OK);
  }
  // A read-only file stays plugged but is not shown (root may write anything).
  std::string ro = makeFile("ro.vxv", "x", 0400);
  plug(2, ro);
  if (::geteuid() != 0) {
    EXPECT_EQ(state(2), 0);
  }
  EXPECT_NE(recordStr(2, "FileName"), "");
  // All slots at once.
  std::string w = makeFile("w.vxv", "x");
  plug(3, w);
  int32_t all[kSlots] = {-1, -1, -1, -1};
  ASSERT_EQ(softSlots.GetSlotStates(all, -1, 0), CKR_OK);
  EXPECT_EQ(all[0], 0);
  EXPECT_EQ(all[1], 0);
  EXPECT_GT(all[3], 0);
  // The configured extension list applies.
  ASSERT_EQ(vxPropSetStr("VxvExtensions", "tok"), 0u);
  EXPECT_EQ(state(3), 0);
  ASSERT_EQ(vxPropReset("VxvExtensions"), 0u);
}

TEST(SoftSlotNames, ExtensionMatching) {
  struct {
    const char* path;
    const char* list;
    bool match;
  } cases[] = {{"/a/b.vxv", "vxv,vxvp", true}, {"/a/b.vxvp", "vxv,vxvp", true}, {"/a/b.vx", "vxv,vxvp", false},
               {"/a/b.VXV", "vxv,vxvp", false}, {"/a/b", "vxv", false},          {"/a.d/b", "d/b", true},
               {"/a/b.vxv", "", false},          {"/a/b.", "vxv,", true},         {"/a/b.tar.vxv", "tar", false}};
  for (auto& c : cases) EXPECT_EQ(hasSoftwarvIvizuExtension(c.path, c.list), c.match) << c.path << " " << c.list;
}

TEST_F(SoftSlot, CheckNameAndEmulation) {
  std::string a = makeFile("Name.vxv", "x");
  plug(0, a);
  plug(1, makeFile("other.vxv", "x"));
  char real[PATH_MAX];
  ASSERT_NE(::realpath(a.c_str(), real), nullptr);
  std::string upper = real;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(softSlots.CheckName(0, real), CKR_OK);
  EXPECT_EQ(softSlots.CheckName(0, upper.c_str()), CKR_OK);
  EXPECT_EQ(softSlots.CheckName(1, real), CKR_FUNCTION_FAILED);
  EXPECT_EQ(softSlots.CheckName(0, fakeReaderName), CKR_FUNCTION_FAILED);
  ASSERT_EQ(softSlots.SetEmulate(0, 1), CKR_OK);
  uint32_t on = 0;
  ASSERT_EQ(softSlots.GetEmulate(0, &on), CKR_OK);
  EXPECT_EQ(on, 1u);
  EXPECT_EQ(recordInt(0, "Emulate"), 1);
  EXPECT_EQ(softSlots.CheckName(0, fakeReaderName), CKR_OK);
  EXPECT_EQ(softSlots.CheckName(1, fakeReaderName), CKR_FUNCTION_FAILED);
  // An empty slot cannot emulate; plug-out ends the emulation.
  EXPECT_EQ(softSlots.SetEmulate(2, 1), CK_RV(VX_E_TOKEN_NOT_PRESENT));
  ASSERT_EQ(softSlotPlugOut(0, 0), CKR_OK);
  EXPECT_EQ(recordInt(0, "Emulate"), 0);
  EXPECT_EQ(softSlots.CheckName(0, fakeReaderName), CKR_FUNCTION_FAILED);
}

TEST_F(SoftSlot, PlugOutDeletesTheFileAndRetriesWhileBusy) {
  std::string a = makeFile("del.vxv", "x");
  std::string aj = makeFile("del.vxv.journal", "j");
  plug(0, a);
  ASSERT_EQ(softSlotPlugOut(0, 1), CKR_OK);
  EXPECT_EQ(readWhole(a), "<missing>");
  EXPECT_EQ(readWhole(aj), "<missing>");  // the journal goes with its file
  // A file kept busy: five attempts 100 ms apart, then failure, slot empty.
  std::string b = makeFile("busy.vxv", "x");
  std::string bj = makeFile("busy.vxv.journal", "j");
  plug(1, b);
  gPauses.clear();
  failStep(SoftFileStep::Delete, EBUSY);
  EXPECT_EQ(softSlotPlugOut(1, 1), CKR_FUNCTION_FAILED);
  EXPECT_EQ(gStepCalls, 5);
  EXPECT_EQ(gPauses, (std::vector<unsigned>{200, 100, 100, 100, 100}));
  EXPECT_EQ(recordStr(1, "FileName"), "");
  EXPECT_EQ(readWhole(b), "x");
  EXPECT_EQ(readWhole(bj), "j");  // kept while its file stays
  // Busy twice, then deleted.
  plug(1, b);
  failStep(SoftFileStep::Delete, EBUSY, 2);
  EXPECT_EQ(softSlotPlugOut(1, 1), CKR_OK);
  EXPECT_EQ(gStepCalls, 3);
  EXPECT_EQ(readWhole(b), "<missing>");
  // Any other error is not retried.
  std::string c = makeFile("perm.vxv", "x");
  plug(2, c);
  failStep(SoftFileStep::Delete, EACCES);
  EXPECT_EQ(softSlotPlugOut(2, 1), CKR_FUNCTION_FAILED);
  EXPECT_EQ(gStepCalls, 1);
}

TEST_F(SoftSlot, LockHoldsByteZeroAgainstOtherProcesses) {
  std::string a = makeFile("lock.vxv", "0123456789");
  EXPECT_EQ(softSlots.Lock(&slot_[0]), CKR_TOKEN_NOT_PRESENT);
  plug(0, a);
  ASSERT_EQ(softSlots.Lock(&slot_[0]), CKR_OK);
  EXPECT_NE(softSlotDescriptor(&slot_[0]), VX_NO_FILE);
  ASSERT_NE(softSlotOpenFileName(&slot_[0]), nullptr);
  EXPECT_NE(std::strstr(softSlotOpenFileName(&slot_[0]), "lock.vxv"), nullptr);
  EXPECT_FALSE(otherProcessCanLock(a));
  // Opening and closing another descriptor of the file in this process (a
  // wipe, a creation) does not release the slot's lock.
  int other = ::open(a.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ::close(other);
  EXPECT_FALSE(otherProcessCanLock(a));
  ASSERT_EQ(softSlots.Unlock(&slot_[0]), CKR_OK);
  EXPECT_EQ(softSlotDescriptor(&slot_[0]), VX_NO_FILE);
  EXPECT_EQ(softSlotOpenFileName(&slot_[0]), nullptr);
  EXPECT_TRUE(otherProcessCanLock(a));
}

TEST_F(SoftSlot, LockWaitsForAnotherProcessHoldingTheFile) {
  std::string a = makeFile("wait.vxv", "x");
  plug(0, a);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(a.c_str(), O_RDWR);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_len = 1;
    if (::fcntl(fd, F_SETLK, &l) != 0) ::_exit(1);
    char c = 'r';
    (void)::write(ready[1], &c, 1);
    ::usleep(300 * 1000);
    ::_exit(0);  // the lock goes with the process
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  int64_t start = std_timer_ms();
  ASSERT_EQ(softSlots.Lock(&slot_[0]), CKR_OK);
  EXPECT_GE(std_timer_ms() - start, 200);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(softSlots.Unlock(&slot_[0]), CKR_OK);
}

TEST_F(SoftSlot, AnExchangedFileIsReportedOnceThenAdopted) {
  std::string a = makeFile("first.vxv", "AAAA");
  std::string b = makeFile("second.vxv", "BBBB");
  plug(0, a);
  const int32_t seenBefore = state(0);
  ASSERT_EQ(softSlots.Lock(&slot_[0]), CKR_OK);
  ASSERT_EQ(softSlots.Unlock(&slot_[0]), CKR_OK);
  // Another process exchanges the file in the slot.
  pid_t pid = ::fork();
  if (pid == 0) {
    vx::seam::softSlotSleep = [](unsigned) {};
    uint32_t n;
    (void)softSlots.GetSlotCount(&n);
    bool ok = softSlotPlugOut(0, 0) == CKR_OK && softSlotPlugIn(0, 0, b.c_str()) == CKR_OK;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // This process sees the new file's serial in the slot state.
  EXPECT_EQ(state(0), recordInt(0, "Serial"));
  EXPECT_GT(state(0), seenBefore);
  EXPECT_EQ(softSlots.Lock(&slot_[0]), CKR_DEVICE_REMOVED);
  EXPECT_EQ(softSlotDescriptor(&slot_[0]), VX_NO_FILE);
  ASSERT_EQ(softSlots.Lock(&slot_[0]), CKR_OK);
  char buf[4];
  ASSERT_EQ(softSlots.ReadFile(&slot_[0], 0, buf, 4), CKR_OK);
  EXPECT_EQ(std::string(buf, 4), "BBBB");
  ASSERT_EQ(softSlots.Unlock(&slot_[0]), CKR_OK);
}

TEST_F(SoftSlot, FileOperationsOnTheLockedFile) {
  std::string a = makeFile("ops.vxv", "0123456789");
  char buf[16];
  CK_ULONG size = 0;
  // No serial seen: the operations answer "token not present".
  EXPECT_EQ(softSlots.GetFileSize(&slot_[0], &size), CK_RV(VX_E_TOKEN_NOT_PRESENT));
  EXPECT_EQ(softSlots.ReadFile(&slot_[0], 0, buf, 1), CK_RV(VX_E_TOKEN_NOT_PRESENT));
  EXPECT_EQ(softSlots.WriteFile(&slot_[0], 0, buf, 1), CK_RV(VX_E_TOKEN_NOT_PRESENT));
  EXPECT_EQ(softSlots.SetFileSize(&slot_[0], 0), CK_RV(VX_E_TOKEN_NOT_PRESENT));
  plug(0, a);
  ASSERT_EQ(softSlots.Lock(&slot_[0]), CKR_OK);
  ASSERT_EQ(softSlots.GetFileSize(&slot_[0], &size), CKR_OK);
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(softSlots.ReadFile(&slot_[0], 3, buf, 4), CKR_OK);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(softSlots.ReadFile(&slot_[0], 8, buf, 4), CKR_DEVICE_ERROR);  // past the end
  ASSERT_EQ(softSlots.WriteFile(&slot_[0], 8, "abcd", 4), CKR_OK);
  EXPECT_EQ(readWhole(a), "01234567abcd");
  ASSERT_EQ(softSlots.SetFileSize(&slot_[0], 5), CKR_OK);
  EXPECT_EQ(readWhole(a), "01234");
  // Every failing step is reported, none as success.
  struct {
    SoftFileStep step;
    int which;  // 0 read, 1 write, 2 set size, 3 get size
  } faults[] = {{SoftFileStep::Seek, 0},     {SoftFileStep::Read, 0},  {SoftFileStep::Seek, 1},
                {SoftFileStep::Write, 1},    {SoftFileStep::Sync, 1},  {SoftFileStep::Seek, 2},
                {SoftFileStep::Truncate, 2}, {SoftFileStep::Size, 3}};
  for (auto& f : faults) {
    SCOPED_TRACE(int(f.step));
    failStep(f.step, EIO);
    CK_RV rv = f.which == 0   ? softSlots.ReadFile(&slot_[0], 0, buf, 2)
               : f.which == 1 ? softSlots.WriteFile(&slot_[0], 0, "zz", 2)
               : f.which == 2 ? softSlots.SetFileSize(&slot_[0], 2)
                              : softSlots.GetFileSize(&slot_[0], &size);
    EXPECT_EQ(rv, CKR_DEVICE_ERROR);
    EXPECT_EQ(gStepCalls, 1);
  }
  vx::seam::softFileFault = nullptr;
  EXPECT_EQ(readWhole(a).substr(2), "234");  // a failed truncate left the size alone
  ASSERT_EQ(softSlots.Unlock(&slot_[0]), CKR_OK);
}

TEST_F(SoftSlot, DescriptorZeroIsAValidFile) {
  std::string a = makeFile("zero.vxv", "zero");
  plug(0, a);
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  CK_RV rv = softSlots.Lock(&slot_[0]);
  int fd = softSlotDescriptor(&slot_[0]);
  char buf[4] = {};
  CK_RV rd = softSlots.ReadFile(&slot_[0], 0, buf, 4);
  bool locked = !otherProcessCanLock(a);
  CK_RV un = softSlots.Unlock(&slot_[0]);
  bool closed = ::fcntl(0, F_GETFD) == -1;
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(rd, CKR_OK);
  EXPECT_EQ(std::string(buf, 4), "zero");
  EXPECT_TRUE(locked);
  EXPECT_EQ(un, CKR_OK);
  EXPECT_TRUE(closed);
}

TEST_F(SoftSlot, OpenFileCreatesPrivateFilesAndReportsErrors) {
  std::string p = home() + "/new.vxv";
  int fd = 123;
  EXPECT_NE(openFile(p.c_str(), &fd, 0), CKR_OK);
  EXPECT_EQ(fd, VX_NO_FILE);
  ASSERT_EQ(openFile(p.c_str(), &fd, 1), CKR_OK);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(vxWriteFile(fd, 0, "abc", 3), CKR_OK);
  ::close(fd);
  EXPECT_EQ(readWhole(p), "abc");
}

TEST_F(SoftSlot, CleaningOverwritesTheWholeFileWithRandomData) {
  std::string content(3000, 'k');
  std::string a = makeFile("clean.vxv", content);
  ASSERT_EQ(softTokenCleanFile(a.c_str()), CKR_OK);
  std::string after = readWhole(a);
  ASSERT_EQ(after.size(), content.size());
  size_t same = 0;
  for (size_t i = 0; i < after.size(); ++i) same += after[i] == 'k';
  EXPECT_LT(same, 60u);  // about 12 expected by chance
  // Two passes, each synced.
  int fd = ::open(a.c_str(), O_RDWR);
  failStep(SoftFileStep::Sync, 0);
  EXPECT_EQ(softCleanFile(fd), CKR_OK);
  EXPECT_EQ(gStepCalls, 2);
  // An empty file: an error and nothing written.
  std::string e = makeFile("empty.vxv", "");
  int efd = ::open(e.c_str(), O_RDWR);
  failStep(SoftFileStep::Write, 0);
  EXPECT_EQ(softCleanFile(efd), CKR_DEVICE_ERROR);
  EXPECT_EQ(gStepCalls, 0);
  EXPECT_EQ(readWhole(e), "");
  // The first write error is returned.
  failStep(SoftFileStep::Write, ENOSPC);
  EXPECT_EQ(softCleanFile(fd), CKR_DEVICE_ERROR);
  ::close(fd);
  ::close(efd);
  EXPECT_NE(softTokenCleanFile((home() + "/missing.vxv").c_str()), CKR_OK);
  // A link in the token's place is not followed: its target keeps its bytes.
  std::string target = makeFile("wipe-target", "keep");
  std::string link = home() + "/wipe-link.vxv";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_NE(softTokenCleanFile(link.c_str()), CKR_OK);
  EXPECT_EQ(readWhole(target), "keep");
  ::unlink(link.c_str());
  // Nor is a FIFO opened for writing (the call returns at once).
  std::string fifo = home() + "/wipe-fifo.vxv";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(softTokenCleanFile(fifo.c_str()), CKR_OK);
  ::unlink(fifo.c_str());
}

TEST(SoftSlotAccess, WriteAccessFollowsTheEffectiveIds) {
  std::string p = makeFile("acc.vxv", "x", 0600);
  EXPECT_TRUE(hasWriteAccessToFile(p.c_str()));
  ::chmod(p.c_str(), 0400);
  EXPECT_EQ(hasWriteAccessToFile(p.c_str()), ::geteuid() == 0);
  // A file that cannot be examined counts as writable.
  EXPECT_TRUE(hasWriteAccessToFile((home() + "/none.vxv").c_str()));
}

// The owner, group and other bits as seen by an unprivileged effective user
// (run in a child that gives up root; skipped when not running as root).
TEST(SoftSlotAccess, OwnerGroupOrOtherBitDecidesForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's ids";
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx-access-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ::chmod(dir.c_str(), 0755);
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool writable;
  } cases[] = {
      {"own_w", kUser, 0, 0200, true},        {"own_r", kUser, 0, 0466, false},  // owner bits decide
      {"grp_w", 0, kGroup, 0620, true},       {"grp_r", 0, kGroup, 0606, false},  // then the group's
      {"oth_w", 0, 0, 0602, true},            {"oth_r", 0, 0, 0664, false},       // then the others'
  };
  for (const Case& c : cases) {
    std::string p = dir + "/" + c.name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chown(p.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
  }
  // The folder takes the journal: the user's own folder for the cases above;
  // in a folder the user cannot write, even the user's own 0600 file is not
  // writable as a token.
  ASSERT_EQ(::chown(dir.c_str(), kUser, kGroup), 0);
  const std::string ro = dir + "/ro", inRo = ro + "/own.vxv";
  ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
  int fd = ::open(inRo.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chown(inRo.c_str(), kUser, kGroup), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setegid(kGroup) != 0 || ::seteuid(kUser) != 0) ::_exit(100);
    int wrong = 0;
    for (const Case& c : cases) wrong += hasWriteAccessToFile((dir + "/" + c.name).c_str()) != c.writable;
    wrong += hasWriteAccessToFile(inRo.c_str()) ? 1 : 0;
    ::_exit(wrong);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (const Case& c : cases) ::unlink((dir + "/" + c.name).c_str());
  ::unlink(inRo.c_str());
  ::rmdir(ro.c_str());
  ::rmdir(dir.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "cases answered wrongly (100: ids not taken)";
}

}  // namespace
