// Reading, writing and removing keys of the configuration files.
#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "prop_files.h"

namespace {

using proptest::contents;
using proptest::pathOf;
using proptest::put;

// Checks the raw property calls against real configuration files: a test puts a text on disk,
// reads, writes or removes a key, then compares the return code with the file's bytes, mode or
// owner. The fixture's small helpers hide the buffer and size arguments, so that each test states
// a target, a section and a key. Several tests change state of the whole process (HOME, umask,
// file size limit, descriptor 0) and put it back before they go on, since later tests run in the
// same process. Tests that need another process fork, and the child reports through its exit code.
constexpr int kUser = VX_PROP_TARGET_USER;
constexpr int kMachine = VX_PROP_TARGET_MACHINE;
constexpr int kPolicy = VX_PROP_TARGET_POLICY;
constexpr int kCommon = VX_PROP_TARGET_COMMON;

class ConfigFile : public proptest::ConfigTest {
 protected:
  // Sets out only on VX_OK; after a failed read it still holds the value of the read before, so
  // check the return code first.
  unsigned long readStr(int target, const char* group, const char* name, std::string& out,
                        const char* instance = nullptr) {
    char buf[VX_PROP_VALUE_SIZE];
    // The buffer starts without any zero byte, so a value returned without its terminator would
    // show up as trailing z characters.
    std::memset(buf, 'z', sizeof buf);
    unsigned long rv = propRead_Raw(group, name, VX_PROP_TYPE_STR, target, instance, buf, sizeof buf);
    if (rv == VX_OK) out = buf;
    return rv;
  }
  // Hands the caller's variable straight to the library, which lets a test see whether a failed
  // read has touched it.
  unsigned long readInt(int target, const char* group, const char* name, int& out) {
    return propRead_Raw(group, name, VX_PROP_TYPE_INT, target, nullptr, &out, sizeof out);
  }
  unsigned long writeStr(int target, const char* group, const char* name, const char* value,
                         const char* instance = nullptr) {
    // The size counts the terminating zero: "30" is passed as 3 bytes.
    return propWrite_Raw(group, name, VX_PROP_TYPE_STR, target, instance, value, std::strlen(value) + 1);
  }
};

TEST_F(ConfigFile, PathsOfTheTargets) {
  const char* root = std::getenv("VARNEX_ROOT");
  const char* home = std::getenv("HOME");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(pathOf(kUser), std::string(home) + "/.Varnex.conf");
  EXPECT_EQ(pathOf(kMachine), std::string(root) + "/etc/Varnex.conf");
  EXPECT_EQ(pathOf(kPolicy), std::string(root) + "/etc/Varnex.policy.conf");
  EXPECT_EQ(pathOf(kCommon), std::string(root) + "/etc/Varnex.common.conf");
  char path[260];
  // Numbers that name no target give a plain errno value here, not one of the VX codes.
  for (int target : {-1, 2, 5, 100}) EXPECT_EQ(propFilePath_Raw(target, path, sizeof path), ENOENT) << target;
}

TEST_F(ConfigFile, ReadsStringAndIntegerValues) {
  // CR LF and LF line ends are mixed in one file on purpose, and both kinds must read alike.
  put(kMachine,
      "[GENERAL]\r\nVxvExtensions = vxv,abc ; the list\r\nPcscSlots = 12 readers\r\n"
      "Neg=-5\nPlus=+7\nText=abc\nHuge=99999999999\nMin=-2147483648\nEmpty=\n");
  std::string s;
  EXPECT_EQ(readStr(kMachine, "general", "VXVEXTENSIONS", s), VX_OK);
  EXPECT_EQ(s, "vxv,abc");
  // A number may be followed by other text ("12 readers" gives 12), but must start with digits or
  // a sign and fit an int: 99999999999 counts as not found, while -2147483648 is the lowest value
  // that still fits.
  struct {
    const char* key;
    unsigned long rv;
    int value;
  } ints[] = {{"PcscSlots", VX_OK, 12},     {"Neg", VX_OK, -5},
              {"Plus", VX_OK, 7},           {"Text", VX_E_NOT_FOUND, 0},
              {"Huge", VX_E_NOT_FOUND, 0},  {"Min", VX_OK, INT32_MIN},
              {"Empty", VX_E_NOT_FOUND, 0}, {"Missing", VX_E_NOT_FOUND, 0}};
  for (const auto& c : ints) {
    int v = 4242;
    EXPECT_EQ(readInt(kMachine, "GENERAL", c.key, v), c.rv) << c.key;
    EXPECT_EQ(v, c.rv == VX_OK ? c.value : 4242) << c.key << ": a failed read leaves the output alone";
  }
  EXPECT_EQ(readStr(kMachine, "Other", "PcscSlots", s), VX_E_NOT_FOUND);
}

TEST_F(ConfigFile, StringValueLengthLimit) {
  // The two lengths sit on either side of the limit: 255 characters come back whole, and 256 are
  // reported as not found instead of being cut short.
  std::string v255(255, 'a');
  std::string v256(256, 'b');
  put(kMachine, "[S]\nA = " + v255 + "\nB = " + v256 + "\n");
  std::string s;
  EXPECT_EQ(readStr(kMachine, "S", "A", s), VX_OK);
  EXPECT_EQ(s, v255);
  EXPECT_EQ(readStr(kMachine, "S", "B", s), VX_E_NOT_FOUND);
}

TEST_F(ConfigFile, InstanceAndProcessNameKeys) {
  std::string proc = propProcessName_Raw();
  ASSERT_FALSE(proc.empty());
  put(kCommon,
      "[SoftwarvIvizus]\nFileName(slot1) = /a/b.vxv\nFileName(" + proc + ") = mine\nFileName = plain\n");
  std::string s;
  EXPECT_EQ(readStr(kCommon, "SoftwarvIvizus", "FILENAME", s, "slot1"), VX_OK);
  EXPECT_EQ(s, "/a/b.vxv");
  EXPECT_EQ(readStr(kCommon, "SoftwarvIvizus", "FILENAME", s, VX_PROP_INSTANCE_PROCESS), VX_OK);
  EXPECT_EQ(s, "mine");
  EXPECT_EQ(readStr(kCommon, "SoftwarvIvizus", "FILENAME", s), VX_OK);
  EXPECT_EQ(s, "plain");
  // An instance without a key of its own does not fall back to the plain FileName key, although
  // that one is present.
  EXPECT_EQ(readStr(kCommon, "SoftwarvIvizus", "FILENAME", s, "slot2"), VX_E_NOT_FOUND);
}

TEST_F(ConfigFile, MissingFilesAndTargets) {
  std::string s;
  EXPECT_EQ(readStr(kMachine, "S", "A", s), VX_E_NOT_FOUND);
  EXPECT_EQ(readStr(2, "S", "A", s), VX_E_NOT_FOUND);
  EXPECT_EQ(readStr(7, "S", "A", s), VX_E_NOT_FOUND);
  EXPECT_EQ(writeStr(2, "S", "A", "1"), VX_E_NOT_FOUND);
  // Besides the VX code, a failed write leaves the system error for getErrorInfo; for an unknown
  // target it is ENOENT.
  EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), static_cast<unsigned long>(ENOENT));

  // Without HOME the user file counts as missing.
  std::string home = std::getenv("HOME");
  put(kUser, "[S]\nA=1\n");
  ::unsetenv("HOME");
  EXPECT_EQ(readStr(kUser, "S", "A", s), VX_E_NOT_FOUND);
  EXPECT_EQ(writeStr(kUser, "S", "A", "2"), VX_E_NOT_FOUND);
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(readStr(kUser, "S", "A", s), VX_OK);
  // Still "1", so the write refused while HOME was unset did not reach the file.
  EXPECT_EQ(s, "1");
}

TEST_F(ConfigFile, FolderInPlaceOfFileFails) {
  // A directory in place of the file cannot be read as one.
  ::mkdir(pathOf(kPolicy).c_str(), 0755);
  std::string s;
  // Just failure is demanded here; the exact code is left open.
  EXPECT_NE(readStr(kPolicy, "S", "A", s), VX_OK);
  EXPECT_NE(writeStr(kPolicy, "S", "A", "1"), VX_OK);
  ::rmdir(pathOf(kPolicy).c_str());
}

TEST_F(ConfigFile, WriteEditsOneLine) {
  put(kMachine, "; machine settings\r\n[GENERAL]\r\nPcscSlots = 4\r\nSilent=1\r\n[PQ]\r\npqMinLen=6");
  // The replaced line takes the caller's spelling of the key, the " = " form and a bare LF, while
  // the lines around it keep their CR LF.
  EXPECT_EQ(writeStr(kMachine, "GENERAL", "pcscslots", "5"), VX_OK);
  EXPECT_EQ(writeStr(kMachine, "PQ", "pqMaxAge", "30"), VX_OK);
  // No [Init] section exists yet, so it is added at the end. The next write finds it and puts its
  // key first, which is why RSA-2048 ends up above HMAC-SHA1.
  EXPECT_EQ(writeStr(kMachine, "Init", "HMAC-SHA1", "1"), VX_OK);
  int v = 0;
  // The assignment inside the argument yields v itself, so its address can be passed; an integer
  // goes in as binary and is stored as the text -12.
  EXPECT_EQ(propWrite_Raw("Init", "RSA-2048", VX_PROP_TYPE_INT, kMachine, nullptr, &(v = -12), sizeof v),
            VX_OK);
  EXPECT_EQ(
      contents(kMachine),
      "; machine settings\r\n[GENERAL]\r\npcscslots = 5\nSilent=1\r\n[PQ]\r\npqMaxAge = 30\npqMinLen=6\n"
      "[Init]\nRSA-2048 = -12\nHMAC-SHA1 = 1\n");
  EXPECT_EQ(readInt(kMachine, "init", "rsa-2048", v), VX_OK);
  EXPECT_EQ(v, -12);
}

TEST_F(ConfigFile, WriteRefusesTextThatBreaksTheLine) {
  put(kMachine, "[S]\nA=1\n");
  // Written as it stands, this value would become three lines and set PcscSlots in another
  // section.
  EXPECT_EQ(writeStr(kMachine, "S", "A", "x\n[GENERAL]\nPcscSlots=1"), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(writeStr(kMachine, "S", "A", "x\ry"), VX_E_BAD_ARGUMENT);
  // The first = of a line splits key from value, so a = inside the instance would end the key too
  // early.
  EXPECT_EQ(writeStr(kMachine, "S", "A", "1", "slot=1"), VX_E_BAD_ARGUMENT);
  // A ] in the section name would close the header before its end.
  EXPECT_EQ(writeStr(kMachine, "S]", "A", "1"), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(contents(kMachine), "[S]\nA=1\n");
}

TEST_F(ConfigFile, ValueWithSemicolonReadsBackWhole) {
  // The last ; of a line starts a comment, so this value stored bare as the end of its line would
  // read back as "/tokens/a". The test fixes the result of the round trip and leaves the stored
  // form open.
  EXPECT_EQ(writeStr(kUser, "S", "A", "/tokens/a;b.vxv"), VX_OK);
  std::string s;
  EXPECT_EQ(readStr(kUser, "S", "A", s), VX_OK);
  EXPECT_EQ(s, "/tokens/a;b.vxv");
}

TEST_F(ConfigFile, CreatedModes) {
  // With an empty umask the modes below are those the library asks for, whatever the umask of the
  // shell that started the test.
  mode_t old = ::umask(0);
  EXPECT_EQ(writeStr(kMachine, "S", "A", "1"), VX_OK);
  EXPECT_EQ(writeStr(kCommon, "S", "A", "1"), VX_OK);
  EXPECT_EQ(writeStr(kUser, "S", "A", "1"), VX_OK);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(pathOf(kMachine).c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_EQ(::stat(pathOf(kUser).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  // The common file names token files: never world-writable.
  ASSERT_EQ(::stat(pathOf(kCommon).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST_F(ConfigFile, RewriteKeepsModeAndLink) {
  put(kUser, "[S]\nA=1\n");
  ::chmod(pathOf(kUser).c_str(), 0600);
  EXPECT_EQ(writeStr(kUser, "S", "A", "2"), VX_OK);
  struct stat st;
  ASSERT_EQ(::stat(pathOf(kUser).c_str(), &st), 0);
  // A newly created user file gets 0664, so 0600 here shows that a rewrite carries over the mode
  // of the existing file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A user file that is a link stays a link; its target gets the new text.
  std::string target = std::string(std::getenv("VARNEX_ROOT")) + "/tmp/dotfile.conf";
  proptest::writeFile(target, "[S]\nA=1\n");
  ::unlink(pathOf(kUser).c_str());
  ASSERT_EQ(::symlink(target.c_str(), pathOf(kUser).c_str()), 0);
  EXPECT_EQ(writeStr(kUser, "S", "A", "3"), VX_OK);
  // lstat describes the link itself; stat would follow it and report a regular file even if the
  // link were still there.
  ASSERT_EQ(::lstat(pathOf(kUser).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(proptest::slurp(target), "[S]\nA = 3\n");
}

// Names of the files in the folder of the machine file.
std::vector<std::string> etcEntries() {
  std::vector<std::string> names;
  std::string dir = std::string(std::getenv("VARNEX_ROOT")) + "/etc";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Leaves out "." and ".." along with other names that begin with a dot.
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // readdir promises no order, and the caller compares the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ConfigFile, FailedWriteLeavesOldFileWhole) {
  // This text has 42 bytes and fits under the limit of 64. The new line needs 117 more (16 for the
  // key and " = ", 100 for the value, 1 for the line end), so the new file of 159 bytes fails
  // partway through.
  const std::string before = "[GENERAL]\nPcscSlots = 4\nSoftwareSlots = 2\n";
  put(kMachine, before);
  // Writes beyond 64 bytes fail (EFBIG), like a full disk would.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ ends the process; when it is ignored, the write call returns EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit small = saved;
  // Lowers just the soft limit, because a process without privileges may raise that one again up
  // to the hard limit.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  unsigned long rv = writeStr(kMachine, "GENERAL", "VxvExtensions", std::string(100, 'x').c_str());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  // The checks wait until limit and signal action are restored, as the limit would also apply to
  // test output that goes to a file.
  EXPECT_EQ(rv, VX_E_GENERAL);
  EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), static_cast<unsigned long>(EFBIG));
  EXPECT_EQ(contents(kMachine), before);
  // The lock file stays in the folder after a write, so it belongs to the expected list.
  EXPECT_EQ(etcEntries(), (std::vector<std::string>{"Varnex.conf", "Varnex.conf.lock"}))
      << "no half-written file is left behind";
}

TEST_F(ConfigFile, DescriptorZeroIsAFile) {
  put(kMachine, "[S]\nA = zero\n");
  // Keeps standard input under another number. open takes the lowest free descriptor, so after the
  // close the library gets 0, which code that tests for "fd > 0" would take for a failure.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  std::string s;
  // Both results are stored and checked after descriptor 0 is back in place.
  unsigned long readRv = readStr(kMachine, "S", "A", s);
  // With descriptor 0 free, the new image is opened as descriptor 0 too.
  unsigned long writeRv = writeStr(kMachine, "S", "B", "1");
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(readRv, VX_OK);
  EXPECT_EQ(s, "zero");
  EXPECT_EQ(writeRv, VX_OK);
  EXPECT_EQ(contents(kMachine), "[S]\nB = 1\nA = zero\n");
}

// One combination of mode and owner of the common file; trusted says whether reads and writes are
// expected to be accepted or to end in VX_E_ACCESS_DENIED.
struct TrustCase {
  const char* what;
  mode_t mode;
  uid_t owner;
  bool trusted;
};

TEST_F(ConfigFile, CommonFileWritableByOthersIsRefused) {
  const TrustCase cases[] = {
      {"root-owned, group-writable", 0664, 0, true},
      {"the caller's own", 0644, ::geteuid(), true},
      {"world-writable", 0666, 0, false},
      {"another user's", 0644, 54321, false},
  };
  const std::string text = "[SoftwarvIvizus]\nFileName(slot0) = /home/x/t.vxv\n";
  for (const TrustCase& c : cases) {
    put(kCommon, text);
    ::chmod(pathOf(kCommon).c_str(), c.mode);
    // A group of -1 leaves the group as it is. Giving a file to another owner takes privileges, so
    // an ordinary user skips at the first case; a failed chown to the caller's own id does not
    // matter.
    if (::chown(pathOf(kCommon).c_str(), c.owner, static_cast<gid_t>(-1)) != 0 && c.owner != ::geteuid()) {
      GTEST_SKIP() << "cannot give a file away here";
    }
    std::string s;
    EXPECT_EQ(readStr(kCommon, "SoftwarvIvizus", "FileName", s, "slot0"),
              c.trusted ? VX_OK : VX_E_ACCESS_DENIED)
        << c.what;
    EXPECT_EQ(writeStr(kCommon, "SoftwarvIvizus", "FileName", "/evil", "slot1"),
              c.trusted ? VX_OK : VX_E_ACCESS_DENIED)
        << c.what;
    // A refused write must leave the text byte for byte as it was.
    if (!c.trusted) {
      EXPECT_EQ(contents(kCommon), text) << c.what;
    }
    // The same modes are fine for the other files.
    put(kMachine, text);
    ::chmod(pathOf(kMachine).c_str(), c.mode);
    EXPECT_EQ(readStr(kMachine, "SoftwarvIvizus", "FileName", s, "slot0"), VX_OK) << c.what;
  }
}

// Writers in several processes, each setting (and removing some of) its own
// keys of the user file and soft slot records of the common file at the same
// time: every edit survives, none is lost to another writer's rename.
TEST_F(ConfigFile, WritersInSeveralProcessesKeepEveryEdit) {
  // Slot numbers are w * kKeys + k, so writers never share one: writer 1 with key 5 uses slot65,
  // and the last of the 240 is slot239.
  constexpr int kWriters = 4, kKeys = 60;
  put(kUser, "[GENERAL]\nKept = 1\n");
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither goes on with the remaining tests nor runs the
    // parent's exit handlers.
    if (pid == 0) {
      bool ok = true;
      for (int k = 0; k < kKeys; ++k) {
        const std::string name = "W" + std::to_string(w) + "K" + std::to_string(k);
        const std::string slot = "slot" + std::to_string(w * kKeys + k);
        // The call stands before "&& ok", so it is made even after an earlier failure; the other
        // way round, one failure would stop all later edits of this writer.
        ok = writeStr(kUser, "GENERAL", name.c_str(), "1") == VX_OK && ok;
        ok = writeStr(kCommon, "SoftwarvIvizus", "FileName", name.c_str(), slot.c_str()) == VX_OK && ok;
        // Removes keys 0, 3, 6 and so on up to 57, which is 20 of the 60 keys of each writer.
        if (k % 3 == 0) ok = propDelete_Raw("GENERAL", name.c_str(), kUser, nullptr) == VX_OK && ok;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // The files are read after all writers have ended, so the counts below describe the final state.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write reported a failure";
  }
  std::string s;
  EXPECT_EQ(readStr(kUser, "GENERAL", "Kept", s), VX_OK);
  int missing = 0, wrong = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string name = "W" + std::to_string(w) + "K" + std::to_string(k);
      const std::string slot = "slot" + std::to_string(w * kKeys + k);
      const bool deleted = k % 3 == 0;
      // Counts both mistakes: a removed key that is still there and a kept key that is gone.
      if ((readStr(kUser, "GENERAL", name.c_str(), s) == VX_OK) == deleted) ++wrong;
      // The name is compared too, so a record that holds another writer's value counts as lost.
      if (readStr(kCommon, "SoftwarvIvizus", "FileName", s, slot.c_str()) != VX_OK || s != name) ++missing;
    }
  }
  EXPECT_EQ(wrong, 0) << "user file keys lost or not removed";
  EXPECT_EQ(missing, 0) << "soft slot records lost";
}

TEST_F(ConfigFile, LockFileThatIsNoRegularFileIsRefused) {
  put(kMachine, "[S]\nA=1\n");
  const std::string lock = pathOf(kMachine) + ".lock";
  // Opening a FIFO can wait for a partner at the other end, so a writer that took it for a lock
  // file could hang here.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
  EXPECT_EQ(writeStr(kMachine, "S", "A", "2"), VX_E_BAD_ARGUMENT) << "a FIFO neither blocks nor serves";
  EXPECT_EQ(propDelete_Raw("S", "A", kMachine, nullptr), VX_E_BAD_ARGUMENT);
  ::unlink(lock.c_str());
  // The link points to the machine file itself, so following it would lock or change the data
  // file.
  ASSERT_EQ(::symlink(pathOf(kMachine).c_str(), lock.c_str()), 0);
  EXPECT_NE(writeStr(kMachine, "S", "A", "2"), VX_OK) << "a link is not followed";
  EXPECT_EQ(contents(kMachine), "[S]\nA=1\n");
  ::unlink(lock.c_str());
}

// The shared setup the documentation gives: the common file belongs to root,
// root writes the soft slot records, every user reads them. A user cannot
// write them, also not through a group that may write the file (the folder
// takes no new file from the user).
TEST_F(ConfigFile, SharedCommonFileIsWrittenByRootAndReadByUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUserId = 54321;
  const char* root = std::getenv("VARNEX_ROOT");
  struct stat rootStat;
  ASSERT_EQ(::stat(root, &rootStat), 0);
  ASSERT_EQ(::chmod(root, 0755), 0);  // let the other user reach etc/
  ASSERT_EQ(writeStr(kCommon, "SoftwarvIvizus", "FileName", "/tokens/a.vxv", "slot0"), VX_OK);
  const std::string written = contents(kCommon);
  // The file's group becomes the user's own group below: 0644 lets the user read, and 0664 would
  // even let the user write the file, yet both must end in a refusal.
  for (mode_t mode : {mode_t(0644), mode_t(0664)}) {
    ASSERT_EQ(::chmod(pathOf(kCommon).c_str(), mode), 0);
    ASSERT_EQ(::chown(pathOf(kCommon).c_str(), 0, kUserId), 0);
    ::unlink((pathOf(kCommon) + ".lock").c_str());  // the user could not make one
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The order matters: setgroups and setgid need root's rights, which setuid gives up. Each
      // check has its own exit code, 10 to 14, so the parent's message tells which step failed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUserId) != 0 || ::setuid(kUserId) != 0) _exit(10);
      std::string s;
      if (readStr(kCommon, "SoftwarvIvizus", "FileName", s, "slot0") != VX_OK || s != "/tokens/a.vxv") _exit(11);
      if (writeStr(kCommon, "SoftwarvIvizus", "FileName", "/tokens/b.vxv", "slot1") != VX_E_ACCESS_DENIED)
        _exit(12);
      if (propDelete_Raw("SoftwarvIvizus", "FileName", kCommon, "slot0") != VX_E_ACCESS_DENIED) _exit(13);
      // Removing a key that is not there asks for no lock and succeeds.
      if (propDelete_Raw("SoftwarvIvizus", "FileName", kCommon, "slot9") != VX_OK) _exit(14);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << std::oct << mode;
    EXPECT_EQ(WEXITSTATUS(status), 0) << std::oct << mode;
    // Compared in the parent for each mode, so a change is noticed even if the child's calls
    // reported a refusal.
    EXPECT_EQ(contents(kCommon), written) << std::oct << mode;
  }
  ::chmod(root, rootStat.st_mode & 07777);
}

TEST_F(ConfigFile, DeleteRemovesOneKey) {
  put(kUser, "[S]\r\nA=1\r\nB=2\r\n");
  EXPECT_EQ(propDelete_Raw("s", "a", kUser, nullptr), VX_OK);
  EXPECT_EQ(contents(kUser), "[S]\r\nB=2\r\n");
  EXPECT_EQ(propDelete_Raw("S", "A", kUser, nullptr), VX_OK) << "an absent key is not an error";
  EXPECT_EQ(propDelete_Raw("S", "A", kMachine, nullptr), VX_OK) << "an absent file is not an error";
  // Deleting from an unknown target succeeds, unlike a write to it, because a key that cannot
  // exist is already gone.
  EXPECT_EQ(propDelete_Raw("S", "A", 2, nullptr), VX_OK);
  EXPECT_EQ(::access(pathOf(kMachine).c_str(), F_OK), -1) << "nothing is created";
}

TEST_F(ConfigFile, CheckWriteAndInstanceCalls) {
  EXPECT_EQ(propCheckWrite_Raw("S", "A", kMachine, nullptr), VX_E_NOT_FOUND) << "no file is created";
  EXPECT_EQ(::access(pathOf(kMachine).c_str(), F_OK), -1);
  // An empty file is enough: the check asks whether the file can be written, and neither section
  // nor key has to be there.
  put(kMachine, "");
  EXPECT_EQ(propCheckWrite_Raw("S", "A", kMachine, nullptr), VX_OK);
  EXPECT_EQ(propCheckWrite_Raw("S", "A", 2, nullptr), VX_E_NOT_FOUND);
  char inst[VX_PROP_NAME_SIZE];
  // Neither instance call is served for this target; both answer VX_E_GENERIC, not VX_E_NOT_FOUND.
  EXPECT_EQ(propEnumInstance_Raw("S", kCommon, 0, inst), VX_E_GENERIC);
  EXPECT_EQ(propDeleteInstance_Raw("S", kCommon, "slot0"), VX_E_GENERIC);
}

TEST_F(ConfigFile, FindTellsPresence) {
  // Presence does not depend on the value: this text would fail an integer read, but the key is
  // still found.
  put(kPolicy, "[PQ]\npqMinLen = not a number\n");
  EXPECT_EQ(propFind_Raw("PQ", "PQMINLEN", kPolicy, nullptr), VX_OK);
  EXPECT_EQ(propFind_Raw("PQ", "PQMAXAGE", kPolicy, nullptr), VX_E_NOT_FOUND);
  EXPECT_EQ(propFind_Raw("PQ", "PQMINLEN", kUser, nullptr), VX_E_NOT_FOUND);
}

}  // namespace
