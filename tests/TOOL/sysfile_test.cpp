// File and system wrappers, record locks between processes, clocks, the
// process name, and the error conversion tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "TOOL/sysfile.h"
#include "TOOL/threaddata.h"
#include "platform/boottime.h"
#include "platform/procname.h"
#include "varnex/vxdefs.h"

namespace {

std::string tempPath(const char* name) {
  const char* root = std::getenv("VARNEX_ROOT");
  // The process id keeps test programs that run at the same time from sharing a file.
  return std::string(root ? root : "/tmp") + "/tmp/" + name + "." + std::to_string(::getpid());
}

void writeFile(const std::string& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of the statement and a
  // reader that opens the file next sees all of the text.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives each test an empty file named after it, already open for reading and writing, and removes
// it afterwards.
class SysFile : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_Init();
    path = tempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    std_close(fd);
    ::unlink(path.c_str());
  }
  std::string path;
  // Starts as no file, which std_close ignores.
  int fd = VX_NO_FILE;
};

TEST_F(SysFile, ReadWriteSeekAndSizes) {
  ASSERT_EQ(std_write(fd, "0123456789abcdef", 16), 16);
  EXPECT_EQ(std_seek(fd, 4), 4);
  // Must leave the position alone; the read below shows that it does.
  EXPECT_EQ(std_getFileSize(fd), 16);
  char c[3] = {};
  EXPECT_EQ(std_read(fd, c, 2), 2);  // the position stayed at 4
  EXPECT_STREQ(c, "45");

  EXPECT_EQ(std_seek(fd, 10), 10);
  // Takes no length: the file ends at the current position, so the seek to 10 decides the new
  // size.
  EXPECT_EQ(std_setFileSize(fd), 0);
  struct stat st;
  // Asks the system directly, so the new size is not judged by std_getFileSize alone.
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(std_getFileSize(fd), 10);
  EXPECT_EQ(std_read(fd, c, 2), 0);  // at the new end

  EXPECT_EQ(std_seek(fd, -1), -1);
  EXPECT_EQ(std_read(-1, c, 1), -1);
  EXPECT_EQ(std_write(-1, c, 1), -1);
  EXPECT_EQ(std_getFileSize(-1), -1);
  EXPECT_EQ(std_setFileSize(-1), -1);
}

TEST_F(SysFile, DeleteReportsTheSystemError) {
  EXPECT_EQ(std_delete(path.c_str()), 0);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // The error number itself comes back, not -1. The fixture's own unlink may fail after this
  // without harm.
  EXPECT_EQ(std_delete(path.c_str()), ENOENT);
}

TEST_F(SysFile, NoFileIsMinusOneAndDescriptorZeroIsAFile) {
  EXPECT_EQ(std_close(VX_NO_FILE), 0);  // ignored
  // Keeps the real standard input so that it can be put back at the end.
  int savedStdin = ::dup(0);
  ASSERT_GE(savedStdin, 0);
  ::close(0);
  // open returns the lowest free descriptor, which is 0 now that standard input is closed.
  int zero = ::open(path.c_str(), O_RDWR);
  ASSERT_EQ(zero, 0);  // a daemon without stdin gets descriptor 0 for a file
  EXPECT_EQ(std_write(zero, "xy", 2), 2);
  EXPECT_EQ(std_getFileSize(zero), 2);
  EXPECT_EQ(std_close(zero), 0);
  EXPECT_EQ(::fcntl(0, F_GETFD), -1);  // it really was closed
  ASSERT_EQ(::dup2(savedStdin, 0), 0);
  ::close(savedStdin);
}

// Whether another process can take the write lock on byte 0 right now.
bool otherProcessCanLock(const std::string& path) {
  // Record locks belong to a process, so a try from this one would succeed even while it holds the
  // lock. The child's lock ends with the child, and the probe leaves nothing behind.
  pid_t pid = ::fork();
  if (pid == 0) {
    int f = ::open(path.c_str(), O_RDWR);
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    // _exit keeps the child from running the exit handlers and flushing the buffers it copied from
    // the test program.
    _exit(::fcntl(f, F_SETLK, &l) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SysFile, RecordLockExcludesOtherProcesses) {
  EXPECT_TRUE(otherProcessCanLock(path));
  ASSERT_EQ(std_lock(fd), 0);
  EXPECT_FALSE(otherProcessCanLock(path));

  // A child that waits in std_lock gets the lock only after the parent lets go.
  int ready[2];
  // The child sends one byte through the pipe once std_lock has returned in it.
  ASSERT_EQ(::pipe(ready), 0);
  auto start = std::chrono::steady_clock::now();
  // The lock is already held at this point and is not inherited, so the child has to wait for it
  // like any other process.
  pid_t pid = ::fork();
  if (pid == 0) {
    int f = ::open(path.c_str(), O_RDWR);
    int rc = std_lock(f);
    char b = rc == 0 ? 'L' : 'E';
    (void)!::write(ready[1], &b, 1);
    _exit(0);
  }
  ::close(ready[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(std_unlock(fd), 0);
  char b = 0;
  // Blocks until the child reports. As the parent has closed its writing end, a child that died
  // early would end the read with 0 bytes.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(b, 'L');
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  ::close(ready[0]);
  int status;
  ::waitpid(pid, &status, 0);
  // Both holders are done by now: the parent has unlocked, and the child has exited and been
  // waited for.
  EXPECT_TRUE(otherProcessCanLock(path));
}

TEST_F(SysFile, RecordLockDoesNotExcludeThreadsOfThisProcess) {
  ASSERT_EQ(std_lock(fd), 0);
  // A value other than 0, so that success can only come from the call in the thread.
  int result = -2;
  std::thread t([&] {
    int f2 = ::open(path.c_str(), O_RDWR);
    result = std_lock(f2);
    // Closing any descriptor of the file drops this process's lock.
    ::close(f2);
  });
  t.join();
  EXPECT_EQ(result, 0);
  // fd was never unlocked, yet the lock is gone, because the thread closed its own descriptor of
  // the same file. Code that opens a locked file a second time must reckon with this.
  EXPECT_TRUE(otherProcessCanLock(path));
}

TEST(SysClock, TimeOfDayLocalAndSinceBoot) {
  int64_t ms = std_timer_ms();
  int64_t sys = int64_t(std::time(nullptr)) * 1000;
  // time() drops the fraction of a second, which alone can make up to 999 ms of difference.
  EXPECT_LE(std::llabs(ms - sys), 1500);

  const char* oldTz = std::getenv("TZ");
  // Copied, because the setenv below may make the pointer from getenv invalid.
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no daylight saving
  ::tzset();
  // In a TZ text the sign counts westward, so -3 means 3 hours ahead: 10800000 ms. The tolerance
  // covers the time between the two clock calls.
  int64_t diff = std_local_time_ms() - std_timer_ms();
  EXPECT_NEAR(double(diff), 3 * 3600 * 1000.0, 50.0);
  if (oldTz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();

  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  // Boot time is kept in whole seconds.
  EXPECT_NEAR(double(std_since_boot_ms()), uptime * 1000.0, 2500.0);
}

TEST(SysClock, BootTimeSeam) {
  std::string f = tempPath("stat");
  writeFile(f, "cpu  1 2 3\ncpu0 1 2 3\nintr 5\nbtime 1000\nprocesses 9\n");
  vx::setBootTimeSource(f.c_str());
  int64_t b = 0;
  EXPECT_TRUE(vx::readBootTime(&b));
  EXPECT_EQ(b, 1000);
  // The boot time is in seconds and the timer in milliseconds, so 1000 becomes 1000000 here.
  EXPECT_NEAR(double(std_since_boot_ms()), double(std_timer_ms() - 1000000), 50.0);

  // A btime line without a number and a file without the line are both refused.
  writeFile(f, "cpu 1\nbtime x\n");
  EXPECT_FALSE(vx::readBootTime(&b));
  writeFile(f, "cpu 1\n");
  EXPECT_FALSE(vx::readBootTime(&b));
  // Without a boot time the boot clock answers.
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  EXPECT_NEAR(double(std_since_boot_ms()), uptime * 1000.0, 1500.0);
  // Puts the usual source back before the file is removed, since the setting would otherwise stay
  // for later tests.
  vx::setBootTimeSource(nullptr);
  ::unlink(f.c_str());
  EXPECT_TRUE(vx::readBootTime(&b));
  EXPECT_GT(b, 0);
}

TEST(SysProcess, ShortName) {
  std::string comm;
  // getline drops the line end of the file, so the name must come back without it too.
  std::getline(std::ifstream("/proc/self/comm"), comm);
  char name[260];
  getCurrentProcessName(name);
  EXPECT_EQ(comm, name);

  std::string f = tempPath("comm");
  writeFile(f, "abcdefghijklmnopqrstuvwxyz\n");
  vx::setProcessShortNameSource(f.c_str());
  // The 26 letters are cut after the 16th, p.
  getCurrentProcessName(name);
  EXPECT_STREQ(name, "abcdefghijklmnop");  // at most 16 characters
  writeFile(f, "");
  // An empty file and a missing one both give the fixed text, so the caller has a name to use
  // either way.
  getCurrentProcessName(name);
  EXPECT_STREQ(name, "unknown");
  ::unlink(f.c_str());
  getCurrentProcessName(name);
  EXPECT_STREQ(name, "unknown");
  vx::setProcessShortNameSource(nullptr);
  getCurrentProcessName(name);
  EXPECT_EQ(comm, name);
}

TEST(SysProcess, ConstantQueries) {
  EXPECT_EQ(isRDP(), 0);
  EXPECT_EQ(lsassServerRDP(), 0);
  // The module's generator spreads over its 31 bits and leaves the C
  // library's sequence alone.
  std::srand(7);
  const int first = std::rand();
  std::srand(7);
  int orBits = 0;
  for (int i = 0; i < 64; ++i) {
    int v = std_rand();
    EXPECT_GE(v, 0);
    // Collects the bits seen in 64 draws. A bit that is 0 or 1 with equal chance stays 0 in all of
    // them with a probability of 2 to the power of -64, so a missing bit means that the generator
    // never sets it.
    orBits |= v;
  }
  EXPECT_EQ(orBits, 0x7FFFFFFF);
  // The same seed gives the same first number, so the draws above took nothing from the library's
  // sequence.
  EXPECT_EQ(std::rand(), first);
}

TEST(ErrorConversion, LibC) {
  tool_Init();
  struct {
    int err;
    unsigned long status;
  } cases[] = {
      {EPERM, VX_E_ACCESS_DENIED},   {EACCES, VX_E_ACCESS_DENIED},  {ENOENT, VX_E_NOT_FOUND},
      {ENOMEM, VX_E_NO_MEMORY},      {EEXIST, VX_E_ALREADY_EXISTS}, {EINVAL, VX_E_BAD_ARGUMENT},
      {ENOTSUP, VX_E_NOT_SUPPORTED}, {EOPNOTSUPP, VX_E_NOT_SUPPORTED}, {ENOSYS, VX_E_NOT_SUPPORTED},
      {EIO, VX_E_GENERAL},           {ENOSPC, VX_E_GENERAL},        {EBADF, VX_E_GENERAL},
  };
  for (const auto& c : cases) {
    // Cleared in each round so that the number left by the row before cannot pass for this one.
    // errno is set last, directly before the call that reads it.
    setErrorInfo(VX_ERRINFO_SYSTEM, 0);
    errno = c.err;
    EXPECT_EQ(convertErrorLibC(), c.status) << c.err;
    EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), unsigned(c.err));
  }
  // A number that no row uses, to show that it survives a successful call.
  setErrorInfo(VX_ERRINFO_SYSTEM, 77);
  errno = 0;
  EXPECT_EQ(convertErrorLibC(), VX_OK);
  EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), 77u);  // a success leaves it alone
}

// Several results share one status, and those without a status of their own, such as 0x00000001,
// become the general error. The original code stays readable as the system error info.
TEST(ErrorConversion, PcscResults) {
  tool_Init();
  struct {
    uint32_t rv;
    unsigned long status;
  } cases[] = {
      {0x80100002, VX_E_CANCELLED},
      {0x80100003, VX_E_BAD_ARGUMENT},       {0x80100004, VX_E_BAD_ARGUMENT},
      {0x80100009, VX_E_BAD_ARGUMENT},       {0x80100011, VX_E_BAD_ARGUMENT},
      {0x80100006, VX_E_NO_MEMORY},          {0x80100008, VX_E_BAD_LENGTH},
      {0x8010000A, VX_E_DEVICE_BUSY},        {0x8010000B, VX_E_DEVICE_BUSY},
      {0x80100010, VX_E_DEVICE_BUSY},        {0x80100066, VX_E_DEVICE_BUSY},
      {0x80100067, VX_E_DEVICE_BUSY},        {0x80100068, VX_E_DEVICE_BUSY},
      {0x8010000C, VX_E_TOKEN_NOT_PRESENT},  {0x80100012, VX_E_TOKEN_NOT_PRESENT},
      {0x8010000D, VX_E_TOKEN_UNKNOWN},      {0x8010000F, VX_E_TOKEN_UNKNOWN},
      {0x80100065, VX_E_TOKEN_UNKNOWN},      {0x80100017, VX_E_READER_UNAVAILABLE},
      {0x80100069, VX_E_DEVICE_REMOVED},     {0x8010001D, VX_E_DEVICE_REMOVED},
      {0x8010001E, VX_E_DEVICE_REMOVED},
      {0x80100001, VX_E_GENERAL},            {0x8010002E, VX_E_GENERAL},
      {0x00000001, VX_E_GENERAL},
  };
  for (const auto& c : cases) {
    setErrorInfo(VX_ERRINFO_SYSTEM, 0);
    // The PC/SC library hands results as a long; both the zero-extended and
    // the sign-extended form of a 32-bit code are the same code.
    EXPECT_EQ(convertErrorScard(long(c.rv)), c.status) << std::hex << c.rv;
    EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), c.rv);
    // With a 64-bit long, 0x80100002 is 2148532226 in the first form and -2146435070 in this one.
    // Both must give the same status and store the same 32-bit code.
    EXPECT_EQ(convertErrorScard(long(int32_t(c.rv))), c.status) << std::hex << c.rv;
    EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), c.rv);
  }
  // Stored beforehand, because a result of 0 must not wipe the code of an earlier failure.
  setErrorInfo(VX_ERRINFO_SYSTEM, 0x80100069);
  EXPECT_EQ(convertErrorScard(0), VX_OK);
  EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), 0x80100069u);
}

}  // namespace
