// The kept copies of the configuration files: an unchanged file is not read
// again, a file changed by another process (even within the same second and
// at the same size) or removed is seen at the next lookup; a lookup looks at
// each file once, and so does a batch of lookups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "prop_files.h"
#include "varnex/vxprop.h"

namespace {

using proptest::pathOf;
using proptest::put;

constexpr int kUser = VX_PROP_TARGET_USER;
constexpr int kMachine = VX_PROP_TARGET_MACHINE;

class ConfigCache : public proptest::ConfigTest {
 protected:
  std::string read(int target, const char* name = "Key") {
    char buf[VX_PROP_VALUE_SIZE];
    unsigned long rv = propRead_Raw("GENERAL", name, VX_PROP_TYPE_STR, target, nullptr, buf, sizeof buf);
    return rv == VX_OK ? std::string(buf) : failure(rv);
  }
  static std::string failure(unsigned long rv) { return std::string("<").append(std::to_string(rv)).append(">"); }
  // A copy is kept only of a file not changed in the last few clock ticks.
  static void letSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }
  // Runs `change` in a child process and waits for it.
  template <class F>
  static void inChild(F change) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(change() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST_F(ConfigCache, UnchangedFileIsReadOnce) {
  put(kMachine, "[GENERAL]\nKey = one\nOther = two\n");
  letSettle();
  unsigned long before = propFileLoads_Raw();
  EXPECT_EQ(read(kMachine), "one");
  EXPECT_EQ(propFileLoads_Raw(), before + 1);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(read(kMachine), "one");
    EXPECT_EQ(read(kMachine, "Other"), "two");
    EXPECT_EQ(propFind_Raw("GENERAL", "Other", kMachine, nullptr), VX_OK);
  }
  EXPECT_EQ(propFileLoads_Raw(), before + 1);
  // After prop_Final the copy is gone and the file is read again.
  prop_Final();
  prop_Init();
  EXPECT_EQ(read(kMachine), "one");
  EXPECT_EQ(propFileLoads_Raw(), before + 2);
}

TEST_F(ConfigCache, RecentlyWrittenFileIsReadEveryTime) {
  put(kMachine, "[GENERAL]\nKey = one\n");
  unsigned long before = propFileLoads_Raw();
  EXPECT_EQ(read(kMachine), "one");
  EXPECT_EQ(read(kMachine), "one");
  EXPECT_EQ(propFileLoads_Raw(), before + 2);
}

// Another process changes the file to a text of the same size and puts the
// old modification time back, so only the change time (nanoseconds) or the
// inode tell the files apart.
TEST_F(ConfigCache, ChangeByAnotherProcessIsSeen) {
  const std::string path = pathOf(kMachine);
  struct Case {
    const char* what;
    bool inPlace;
  } cases[] = {{"edited in place", true}, {"replaced by rename", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(kMachine, "[GENERAL]\nKey = aaaa\n");
    letSettle();
    ASSERT_EQ(read(kMachine), "aaaa");
    ASSERT_EQ(read(kMachine), "aaaa");
    struct stat old;
    ASSERT_EQ(::stat(path.c_str(), &old), 0);
    inChild([&] {
      const std::string text = "[GENERAL]\nKey = bbbb\n";
      std::string target = c.inPlace ? path : path + ".child";
      int fd = ::open(target.c_str(), c.inPlace ? O_WRONLY : (O_WRONLY | O_CREAT | O_TRUNC), 0644);
      if (fd < 0) return false;
      bool ok = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
      struct timespec times[2] = {old.st_atim, old.st_mtim};
      ok = ok && ::futimens(fd, times) == 0;
      ::close(fd);
      return ok && (c.inPlace || ::rename(target.c_str(), path.c_str()) == 0);
    });
    struct stat now;
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    ASSERT_EQ(now.st_size, old.st_size);
    ASSERT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
    ASSERT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
    EXPECT_EQ(read(kMachine), "bbbb");
  }
}

TEST_F(ConfigCache, WriteOfThisProcessIsSeen) {
  put(kMachine, "[GENERAL]\nKey = aaaa\n");
  letSettle();
  ASSERT_EQ(read(kMachine), "aaaa");
  const char v[] = "bbbb";
  ASSERT_EQ(propWrite_Raw("GENERAL", "Key", VX_PROP_TYPE_STR, kMachine, nullptr, v, sizeof v), VX_OK);
  EXPECT_EQ(read(kMachine), "bbbb");
  letSettle();
  EXPECT_EQ(read(kMachine), "bbbb");
  ASSERT_EQ(propDelete_Raw("GENERAL", "Key", kMachine, nullptr), VX_OK);
  EXPECT_EQ(read(kMachine), failure(VX_E_NOT_FOUND));
}

// A removed user file falls back to the machine file at the next lookup.
TEST_F(ConfigCache, RemovedFileFallsBackToNextLayer) {
  put(kMachine, "[GENERAL]\nPcscSlots = 3\n");
  put(kUser, "[GENERAL]\nPcscSlots = 5\n");
  letSettle();
  int v = -1;
  ASSERT_EQ(vxPropGetInt("PcscSlots", &v), VX_OK);
  EXPECT_EQ(v, 5);
  ASSERT_EQ(vxPropGetInt("PcscSlots", &v), VX_OK);
  EXPECT_EQ(v, 5);
  inChild([&] { return ::unlink(pathOf(kUser).c_str()) == 0; });
  ASSERT_EQ(vxPropGetInt("PcscSlots", &v), VX_OK);
  EXPECT_EQ(v, 3);
  inChild([&] { return ::unlink(pathOf(kMachine).c_str()) == 0; });
  ASSERT_EQ(vxPropGetInt("PcscSlots", &v), VX_OK);
  EXPECT_EQ(v, 8);
}

// The user file follows HOME: a changed HOME reads the other file.
TEST_F(ConfigCache, UserFileFollowsHome) {
  put(kUser, "[GENERAL]\nKey = first\n");
  letSettle();
  ASSERT_EQ(read(kUser), "first");
  const std::string home = std::getenv("HOME");
  const std::string other = home + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  proptest::writeFile(other + "/.Varnex.conf", "[GENERAL]\nKey = second\n");
  letSettle();
  ::setenv("HOME", other.c_str(), 1);
  EXPECT_EQ(read(kUser), "second");
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(read(kUser), "first");
  ::unlink((other + "/.Varnex.conf").c_str());
  ::rmdir(other.c_str());
}

// A property lookup looks at each file of its layers once, whatever keys it
// tries there (Name(process name) and Name); an absent file counts too.
TEST_F(ConfigCache, LookupChecksEachLayerFileOnce) {
  const std::string proc = propProcessName_Raw();
  put(VX_PROP_TARGET_POLICY, "[GENERAL]\nOther = 1\n");
  put(kMachine, "[GENERAL]\nPcscSlots = 3\nPcscSlots(" + proc + ") = 4\n");
  letSettle();
  int v = -1;
  unsigned long before = propFileChecks_Raw();
  ASSERT_EQ(vxPropGetInt("PcscSlots", &v), VX_OK);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(propFileChecks_Raw(), before + 3);  // policy, user (absent), machine
  put(kMachine, "[GENERAL]\nPcscSlots = 3\n");
  before = propFileChecks_Raw();
  ASSERT_EQ(vxPropGetInt("PcscSlots", &v), VX_OK);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(propFileChecks_Raw(), before + 3);
}

// Inside a batch every file is looked at once for all lookups; a write of
// this process is seen at once, a change by another process after the batch.
// A batch belongs to its thread: another thread's lookups look as before.
TEST_F(ConfigCache, BatchLooksAtEachFileOnce) {
  put(kMachine, "[PQ]\npqMinLen = 8\npqMaxAge = 30\n");
  letSettle();
  int v = -1;
  {
    PropFileBatch batch;
    const unsigned long before = propFileChecks_Raw();
    for (const char* name : {"pqMinLen", "pqMixChars", "pqMaxAge", "pqMinAge", "pqWarnPeriod", "pqHistorySize",
                             "pqNumbers", "pqLowerCase", "pqUpperCase", "pqSpecial", "pqMaxRepeated"})
      ASSERT_EQ(vxPropGetInt(name, &v), VX_OK) << name;
    EXPECT_EQ(propFileChecks_Raw(), before + 3);
    ASSERT_EQ(vxPropGetInt("pqMinLen", &v), VX_OK);
    EXPECT_EQ(v, 8);

    inChild([] { return vxPropWriteInt("pqMaxAge", kMachine, nullptr, 60) == VX_OK; });
    ASSERT_EQ(vxPropGetInt("pqMaxAge", &v), VX_OK);
    EXPECT_EQ(v, 30);  // the batch keeps what it found
    int other = -1;
    std::thread([&] { EXPECT_EQ(vxPropGetInt("pqMaxAge", &other), VX_OK); }).join();
    EXPECT_EQ(other, 60);

    ASSERT_EQ(vxPropWriteInt("pqMinLen", kMachine, nullptr, 9), VX_OK);
    ASSERT_EQ(vxPropGetInt("pqMinLen", &v), VX_OK);
    EXPECT_EQ(v, 9);
    ASSERT_EQ(vxPropGetInt("pqMaxAge", &v), VX_OK);
    EXPECT_EQ(v, 60);  // the write made the batch look again
  }
  inChild([] { return vxPropWriteInt("pqMaxAge", kMachine, nullptr, 90) == VX_OK; });
  ASSERT_EQ(vxPropGetInt("pqMaxAge", &v), VX_OK);
  EXPECT_EQ(v, 90);
}

}  // namespace
