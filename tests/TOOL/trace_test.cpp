// The trace log and its file, read back with the trace reader (trcdump's
// decoder) and with a key pair made here.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "TOOL/log.h"
#include "TOOL/logfile.h"
#include "TOOL/trace.h"
#include "varnex/vxlog.h"

// The reader is the one the trcdump tool is built from.
#include "../../tools/trcdump/trcdecode.cpp"

namespace {

// A prefix followed by a number. Built by appending: g++ 12 at -O3 reports a
// false overlap (-Wrestrict) for operator+(const char*, std::string&&).
std::string numbered(const char* prefix, unsigned long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// VARNEX_ROOT must be set in the environment, since a std::string cannot be built from the null
// pointer getenv gives otherwise.
std::string root() { return std::getenv("VARNEX_ROOT"); }
std::string base() { return root() + "/tmp/Varnex.log"; }

// A key pair for the whole test process; the module wraps file keys with it.
EVP_PKEY* testKey() {
  // The static initialiser runs once, on the first call, so every file key in this process is
  // wrapped for the same pair. The key is kept until the process ends.
  static EVP_PKEY* key = [] {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
    unsigned char mod[256];
    // A 2048-bit modulus fills 256 bytes. The padded form writes it big-endian at that fixed
    // width, with zeros in front if the number were shorter.
    BN_bn2binpad(n, mod, 256);
    BN_free(n);
    vx::setTracePublicKey(mod);
    return k;
  }();
  return key;
}

// The boot folder of the last start (kept when tracing is switched off).
std::string lastFolder;

// Falls back to the last known folder when the module reports none, so files can still be found
// and removed after tracing went off. The names come in readdir order, which is unspecified, so
// callers that compare several files must sort.
std::vector<std::string> traceFiles() {
  std::vector<std::string> out;
  std::string dir = vx::logFolderForTest();
  if (dir.empty()) dir = lastFolder;
  if (dir.empty()) return out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".trc") out.push_back(dir + "/" + n);
    }
    ::closedir(d);
  }
  return out;
}

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Meant for tests in which a single thread has traced, since each thread writes its own file. With
// no file or several, the expectation fails and an empty result comes back, so callers check the
// record count before indexing. Without the key the secrets stay encrypted.
trc::File decodeOnly(bool withKey = true) {
  auto files = traceFiles();
  EXPECT_EQ(files.size(), 1u);
  trc::File f;
  if (files.size() == 1) {
    EXPECT_TRUE(trc::decodeFile(files[0], withKey ? testKey() : nullptr, &f)) << f.error;
  }
  return f;
}

// Gives -1 unless there is exactly one trace file, so a size comparison never mixes the files of
// two threads.
long fileSize() {
  auto files = traceFiles();
  struct stat st;
  return files.size() == 1 && ::stat(files[0].c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// Matches on the function name alone and returns the first hit. The pointer goes into f.records,
// so f must outlive it and must not be changed meanwhile.
const trc::Record* findEnter(const trc::File& f, const std::string& function) {
  for (const auto& r : f.records)
    if (r.type == LOG_REC_ENTER && r.function == function) return &r;
  return nullptr;
}

// Each test gets a module that was reset and calls start() with its own settings. The module, the
// configuration file and lastFolder are shared by the whole process, so these tests cannot run
// side by side in one process or under one root.
class TraceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key has to be in place before the first start, because key information is written into
    // the trace file. It is handed over only once per process, so later tests count on
    // logResetForTest leaving it alone.
    testKey();
    vx::logResetForTest();
  }
  void TearDown() override {
    // The files are listed before the reset, while the module can still name its folder. The
    // settings file goes last, so that the next test does not inherit it.
    for (const auto& f : traceFiles()) std::remove(f.c_str());
    vx::logResetForTest();
    std::remove((root() + "/etc/Varnex.conf").c_str());
  }
  // The order matters: the reset ends the previous run, the old files go so that decodeOnly finds
  // only new ones, and the settings are on disk before log_Init. The ofstream is a temporary, so
  // it is flushed and closed at the end of its statement, ahead of that call.
  static void start(const std::string& settings) {
    vx::logResetForTest();
    for (const auto& f : traceFiles()) std::remove(f.c_str());
    std::ofstream(root() + "/etc/Varnex.conf") << "[Log]\n" << settings;
    log_Init();
    // Kept only when a folder was really set, so a start that leaves tracing off does not wipe the
    // earlier name that traceFiles and the folder tests need.
    if (*vx::logFolderForTest() != '\0') lastFolder = vx::logFolderForTest();
  }
};

// A traced function as the module's functions are written.
unsigned long tracedWork(int n, const char* label) {
  vx::Trace t("TOOL.test", "tracedWork");
  t.num("n", uint64_t(n)).text("label", label).enter();
  // Odd numbers leave with 0xA0 and even ones with 0, so callers pick by n whether the leave
  // record carries a result entry.
  return t.leave(n % 2 ? 0xA0ul : 0ul);
}

// Tracing needs an explicit Enabled=1: no settings, Enabled=0 and Days alone must all leave the
// disk untouched. The base folder must not exist beforehand, or the stat check fails for reasons
// outside the module.
TEST_F(TraceLog, OffTouchesNothing) {
  for (const char* settings : {"", "Enabled=0\n", "Days=5\n"}) {
    start(settings);
    struct stat st;
    EXPECT_NE(::stat(base().c_str(), &st), 0) << settings;
    EXPECT_EQ(vxLogEnterFunction_Prepare("C", "f", 0), 0u);
    EXPECT_EQ(vxLogEnterFunction_PrepareEx(0, "C", "f", 0), 0u);
    EXPECT_EQ(vxLogEnable("C", 1), 0);
    // With tracing off the level is the largest 32-bit int, so no lower caller level reaches it.
    EXPECT_EQ(vxLogLevel(), 0x7FFFFFFF);
    vx::Trace t("C", "f");
    EXPECT_FALSE(t.on());
    // leave() hands its argument back even when nothing is traced, which is what allows a function
    // to end with return t.leave(result).
    EXPECT_EQ(t.leave(7), 7);
  }
}

TEST_F(TraceLog, FoldersAndFileNamesWithTwoThreads) {
  start("Enabled=1\n");
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(base().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 01777u);  // shared, sticky
  ASSERT_EQ(::lstat((base() + "/timestamp.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // nobody else may change the deadline

  // The boot folder is named after the local boot time.
  long btime = 0;
  std::ifstream stat("/proc/stat");
  // Reads /proc/stat word by word; the number after the word btime is the boot time in seconds
  // since 1970.
  for (std::string w; stat >> w;)
    if (w == "btime") stat >> btime;
  // Boot time in seconds shifted by the zone's offset now (as the module does).
  time_t now = ::time(nullptr);
  struct tm nowTm {};
  ::localtime_r(&now, &nowTm);
  // Adding the offset and then splitting with gmtime_r gives local clock time under today's
  // offset. With an offset of 7200, a boot at 12:00 UTC reads 14:00, even if daylight saving
  // changed since the boot; localtime_r on the boot time could differ by an hour there.
  time_t bt = time_t(btime + nowTm.tm_gmtoff);
  struct tm tm {};
  ::gmtime_r(&bt, &tm);
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char expect[64];
  std::snprintf(expect, sizeof expect, "%s %02d [%02d-%02d]", months[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  EXPECT_EQ(std::string(vx::logFolderForTest()), base() + "/" + expect);
  ASSERT_EQ(::lstat(vx::logFolderForTest(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  tracedWork(1, "main");
  long otherTid = 0;
  std::thread th([&] {
    // File names carry the kernel's thread id, so the test asks for it with gettid;
    // std::thread::id is not that number.
    otherTid = ::syscall(SYS_gettid);
    tracedWork(2, "other");
  });
  th.join();
  auto files = traceFiles();
  ASSERT_EQ(files.size(), 2u);
  std::string comm;
  // The process name is read from the kernel, which cuts it to 15 characters, so a long test
  // program name still matches.
  std::getline(std::ifstream("/proc/self/comm"), comm);
  // "<process name> D<8 hex digits> P<pid> T<tid>.trc"
  auto parseTid = [&](const std::string& name) -> long {
    std::string head = comm + " D";
    std::string mid = " P" + std::to_string(::getpid()) + " T";
    // After the head come 8 hex digits, the middle part and at least 5 more characters: one digit
    // of the thread id and the four of ".trc". This check keeps the indexing below inside the
    // name.
    if (name.rfind(head, 0) != 0 || name.size() < head.size() + 8 + mid.size() + 5) return -1;
    for (size_t i = 0; i < 8; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(name[head.size() + i])) ||
          std::islower(name[head.size() + i]))
        return -1;
    size_t at = head.size() + 8;
    if (name.compare(at, mid.size(), mid) != 0) return -1;
    at += mid.size();
    size_t end = name.size() - 4;
    if (name.compare(end, 4, ".trc") != 0 || end <= at) return -1;
    for (size_t i = at; i < end; ++i)
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
    return std::stol(name.substr(at, end - at));
  };
  std::vector<long> tids;
  for (const auto& f : files) {
    std::string name = f.substr(f.rfind('/') + 1);
    long tid = parseTid(name);
    ASSERT_GT(tid, 0) << name;
    tids.push_back(tid);
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;  // owner only
  }
  // Both lists are sorted because the directory order says nothing about which thread opened its
  // file first.
  std::sort(tids.begin(), tids.end());
  std::vector<long> want = {long(::syscall(SYS_gettid)), otherTid};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tids, want);
}

TEST_F(TraceLog, RecordsAndEntriesHaveTheirCompactForm) {
  start("Enabled=1\n");
  std::vector<uint8_t> big(300, 0x5A);
  {
    vx::Trace t("TOOL.test", "bytes", 5);
    t.num("five", 5).buf("big", big.data(), big.size()).rv("rv", 0x150);
    t.num("twentyCharacterName_", 1);  // a 20-character definition
    t.enter();
    t.leave(0);
  }
  tracedWork(1, "odd");  // leaves with 0xA0
  // Raw bytes and decoded records are taken with no trace call in between, so a record's offset
  // can be used as an index into data.
  auto data = readAll(traceFiles().at(0));
  trc::File f = decodeOnly();
  ASSERT_GE(f.records.size(), 4u);
  // Label (p2 24 in one byte), then key information (p2 272 in two bytes).
  EXPECT_EQ(f.records[0].kind, 0x01u);
  EXPECT_EQ(f.records[0].id, LOG_CTL_LABEL);
  EXPECT_EQ(f.records[0].p2, 24u);
  EXPECT_EQ(data[f.records[0].offset + 3 + 1 + 20], 0x06);  // 0x72387106, little-endian
  EXPECT_EQ(f.records[1].kind, 0x02u);
  EXPECT_EQ(f.records[1].id, LOG_CTL_KEYINFO);
  // The 272 bytes are the 256-byte wrapped key block followed by the 16-byte counter start, which
  // the secrets test takes apart.
  EXPECT_EQ(f.records[1].p2, 272u);

  bool sawDef20 = false;
  for (const auto& r : f.records) {
    if (r.type == LOG_REC_STRING && r.text == "twentyCharacterName_") {
      EXPECT_EQ(r.kind, 0x11u);
      sawDef20 = true;
    }
  }
  EXPECT_TRUE(sawDef20);

  const trc::Record* e = findEnter(f, "bytes");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->component, "TOOL.test");
  EXPECT_EQ(e->flags, 5u);
  ASSERT_EQ(e->params.size(), 4u);
  // The number 5: kind (1 << 4 | 4), 2-byte name id, 4 value bytes.
  const uint8_t* p = e->payload.data();
  EXPECT_EQ(p[0], 0x14);
  EXPECT_EQ(p[1] | p[2] << 8, e->params[0].nameId);
  EXPECT_EQ(std::vector<uint8_t>(p + 3, p + 7), (std::vector<uint8_t>{5, 0, 0, 0}));
  // The 300-byte buffer: length code 15 and the length in two bytes.
  EXPECT_EQ(p[7], 0x9F);
  EXPECT_EQ(p[10], 0x2C);
  EXPECT_EQ(p[11], 0x01);
  EXPECT_EQ(e->params[1].value, big);
  // A value-table name is defined as "$tt" + name.
  EXPECT_EQ(e->params[2].name, "rv");
  EXPECT_EQ(e->params[2].table, 1u);
  EXPECT_EQ(e->params[2].number(), 0x150u);

  // Leave records: result 0 adds nothing; 0xA0 ends with a type-3 entry of
  // name id 0.
  std::vector<const trc::Record*> leaves;
  for (const auto& r : f.records)
    if (r.type == LOG_REC_LEAVE) leaves.push_back(&r);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_TRUE(leaves[0]->params.empty());
  ASSERT_EQ(leaves[1]->params.size(), 1u);
  EXPECT_EQ(leaves[1]->params[0].display, 3u);
  EXPECT_EQ(leaves[1]->params[0].nameId, 0u);
  EXPECT_EQ(leaves[1]->params[0].value, (std::vector<uint8_t>{0xA0, 0, 0, 0}));
  // Texts are defined once per section: the second function reuses "TOOL.test".
  int componentDefs = 0;
  for (const auto& r : f.records) componentDefs += r.type == LOG_REC_STRING && r.text == "TOOL.test";
  // Two functions were traced under one component name, yet its text may be defined only once in
  // this file.
  EXPECT_EQ(componentDefs, 1);
}

TEST_F(TraceLog, StructuresNumbersAndPointers) {
  start("Enabled=1\n");
  struct Pair {
    uint32_t a, b;
  } pair{7, 9};
  VXLOG_HANDLE h = vxLogEnterFunction_Prepare("TOOL.test", "shapes", 0);
  ASSERT_NE(h, 0u);
  // The structure is bracketed by two entries, display 6 before its members and 7 after them. The
  // callback adds the members through the handle it is given, so they land between the two.
  vxLogStruct(
      h, "pair",
      [](VXLOG_HANDLE hh, const void* s, void*) {
        vxLogNumber(hh, "a", VXLOG_DEC, static_cast<const Pair*>(s)->a);
        vxLogNumber(hh, "b", VXLOG_BOOL, static_cast<const Pair*>(s)->b);
      },
      &pair, nullptr);
  // A null structure becomes a single entry of display 0 and its callback must not be called; here
  // that is null as well.
  vxLogStruct(h, "none", nullptr, nullptr, nullptr);
  vxLogNumber64(h, "wide", VXLOG_DEC, 1, 2);
  vxLogNumber(h, "p", VXLOG_PTR, 0x1234);
  vxLogNumber(h, "np", VXLOG_PTR, 0);
  // A null buffer is recorded as display 0 and the length of 5 must not lead to a read.
  vxLogBuffer(h, "nb", VXLOG_BYTES, nullptr, 5);
  uint16_t a16[2] = {1, 0xBEEF};
  // The length counts elements, not bytes: two 16-bit values give four value bytes, low byte
  // first, so 0xBEEF is stored as EF BE.
  vxLogBuffer(h, "a16", VXLOG_ARRAY16, a16, 2);
  vxLogEnterFunction_Execute(h);
  vxLogOutput_Execute(h, "a message");
  vxLogLeaveFunction_Execute(h, 0);
  trc::File f = decodeOnly();
  const trc::Record* e = findEnter(f, "shapes");
  ASSERT_NE(e, nullptr);
  std::vector<std::pair<unsigned, std::string>> got;
  for (const auto& p : e->params) got.emplace_back(p.display, p.name);
  std::vector<std::pair<unsigned, std::string>> want = {{6, "pair"}, {1, "a"},    {2, "b"}, {7, "pair"},
                                                        {0, "none"}, {1, "wide"}, {3, "p"}, {0, "np"},
                                                        {0, "nb"},   {10, "a16"}};
  // Comparing the whole list also fixes the order: entries appear in the enter record as they were
  // added, with the members inside their structure.
  EXPECT_EQ(got, want);
  // The 64-bit number is passed as low half 1 and high half 2, which gives 2 * 2^32 + 1 =
  // 0x200000001.
  EXPECT_EQ(e->params[5].number(), 0x200000001ull);
  EXPECT_EQ(e->params[5].value.size(), 8u);
  EXPECT_EQ(e->params[9].value, (std::vector<uint8_t>{1, 0, 0xEF, 0xBE}));
  bool sawMessage = false;
  for (const auto& r : f.records) sawMessage |= r.type == LOG_REC_OUTPUT && r.text == "a message";
  EXPECT_TRUE(sawMessage);
}

TEST_F(TraceLog, SecretsAreEncryptedUnderTheWrappedFileKey) {
  start("Enabled=1\n");
  const std::string s20 = "PIN:1234567890abcdef";  // 20 bytes: two counter blocks
  const std::string s5 = "12345";
  uint32_t words[3] = {0x11111111, 0x22222222, 0x33333333};
  {
    vx::Trace t("TOOL.test", "login");
    t.secret("pin", s20.data(), s20.size());
    vxLogBuffer(t.handle(), "text", VXLOG_TEXT | VXLOG_SECRET, s5.data(), uint32_t(s5.size()));
    vxLogBuffer(t.handle(), "words", VXLOG_ARRAY32 | VXLOG_SECRET, words, 3);
    t.enter();
  }
  auto data = readAll(traceFiles().at(0));
  std::string raw(data.begin(), data.end());
  EXPECT_EQ(raw.find(s20), std::string::npos);
  // The shorter search catches a secret that was left readable in part, which a search for the
  // whole text would miss.
  EXPECT_EQ(raw.find("1234567890"), std::string::npos);

  trc::File locked = decodeOnly(false);
  const trc::Record* e = findEnter(locked, "login");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->params.size(), 3u);
  EXPECT_EQ(e->params[0].display, 14u);
  EXPECT_EQ(e->params[1].display, 13u);
  EXPECT_EQ(e->params[2].display, 14u);  // secret arrays are never written in the clear
  // Counters number 16-byte blocks across all secrets of the file. The 20-byte pin uses blocks 0
  // and 1, the 5-byte text uses block 2, and the array starts at 3. No block number is shared, so
  // no stretch of key stream is used twice.
  EXPECT_EQ(e->params[0].counter, 0u);
  EXPECT_EQ(e->params[1].counter, 2u);
  EXPECT_EQ(e->params[2].counter, 3u);
  EXPECT_FALSE(e->params[0].decrypted);

  trc::File f = decodeOnly(true);
  ASSERT_TRUE(f.haveKey);
  e = findEnter(f, "login");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->params[0].plain.begin(), e->params[0].plain.end()), s20);
  EXPECT_EQ(std::string(e->params[1].plain.begin(), e->params[1].plain.end()), s5);
  EXPECT_EQ(e->params[2].plain.size(), 12u);
  EXPECT_EQ(std::memcmp(e->params[2].plain.data(), words, 12), 0);

  // The wrapped block is 00 02 | 230 random bytes | the 24-byte key.
  const trc::Record& info = f.records[1];
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(testKey(), nullptr);
  unsigned char block[256];
  size_t len = sizeof block;
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  // Decrypting without padding returns the raw 256-byte block, so its layout can be checked and
  // the file key cut out by hand.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, block, &len, info.payload.data(), 256), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 2);
  // Independent counter-mode check of the first secret with OpenSSL's ECB.
  const uint8_t* iv = info.payload.data() + 256;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The key starts at 232, after 2 marker bytes and 230 random ones; the remaining 24 bytes are
  // exactly an AES-192 key.
  EVP_EncryptInit_ex(c, EVP_aes_192_ecb(), nullptr, block + 232, nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  std::vector<uint8_t> enc(e->params[0].value.begin() + 4, e->params[0].value.end());
  for (uint32_t blk = 0; blk < 2; ++blk) {
    unsigned char ctr[16], ks[16];
    std::memcpy(ctr, iv, 16);
    // The block number is mixed into the last counter byte. One byte is enough here because this
    // secret starts at block 0 and needs only blocks 0 and 1.
    ctr[15] ^= uint8_t(blk);
    int outl = 0;
    EVP_EncryptUpdate(c, ks, &outl, ctr, 16);
    // The second block is cut short: of its 16 key stream bytes only 4 are used, since 20 - 16 =
    // 4.
    for (size_t i = 0; i < 16 && blk * 16 + i < enc.size(); ++i) enc[blk * 16 + i] ^= ks[i];
  }
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(std::string(enc.begin(), enc.end()), s20);
}

// Follows one file through both size marks. The first call that finds more than half the limit
// (500 bytes) writes a cycle point and new key information; the first that finds more than 1000
// shrinks the file to the part kept from that point. One function stays open throughout, to show
// how its enter and leave are recorded once its texts are gone.
TEST_F(TraceLog, CyclePointThenWrapAtTheSizeLimit) {
  start("Enabled=1\nMaxFileSize=1000\n");
  vx::Trace outer("TOOL.test", "outer");
  outer.enter();
  bool cycled = false, wrapped = false;
  long maxSize = 0;
  for (int i = 0; i < 10000; ++i) {
    long before = fileSize();
    tracedWork(i, "some label text");
    long after = fileSize();
    maxSize = std::max(maxSize, after);
    if (!cycled && before > 500) {
      trc::File f = decodeOnly();
      size_t k = 0;
      while (k < f.records.size() && f.records[k].offset != size_t(before)) ++k;
      ASSERT_LT(k + 1, f.records.size());
      EXPECT_EQ(f.records[k].kind, 0x00u);
      EXPECT_EQ(f.records[k].id, LOG_CTL_CYCLE);
      EXPECT_EQ(f.records[k + 1].id, LOG_CTL_KEYINFO);
      EXPECT_EQ(f.records[k + 1].type, LOG_REC_CONTROL);
      cycled = true;
    }
    if (cycled && !wrapped && before > 1000) {
      EXPECT_LT(after, before);
      trc::File f = decodeOnly();
      ASSERT_GE(f.records.size(), 3u);
      EXPECT_EQ(f.records[0].id, LOG_CTL_LABEL);
      // The open outer function is marked so the kept part nests right.
      EXPECT_EQ(f.records[1].type, LOG_REC_ENTER);
      EXPECT_EQ(f.records[1].id, LOG_ID_STALE);
      EXPECT_EQ(f.records[2].id, LOG_CTL_KEYINFO);
      wrapped = true;
    }
  }
  EXPECT_TRUE(cycled);
  EXPECT_TRUE(wrapped);
  // The size is checked before a call writes, so the file may pass 1000 by the records of one
  // call; 1200 leaves room for that.
  EXPECT_LT(maxSize, 1200);
  outer.leave(0);
  trc::File f = decodeOnly();
  EXPECT_TRUE(f.complete);
  // Every record after the last cycle point names its function.
  size_t last = 0;
  for (size_t i = 0; i < f.records.size(); ++i)
    if (f.records[i].type == LOG_REC_CONTROL && f.records[i].id == LOG_CTL_CYCLE) last = i;
  // Record 0 is the label, so a result of 0 would mean that no cycle point was found.
  ASSERT_GT(last, 0u);
  int named = 0;
  for (size_t i = last; i < f.records.size(); ++i) {
    const auto& r = f.records[i];
    if (r.type == LOG_REC_ENTER) {
      EXPECT_EQ(r.function, "tracedWork");
      ++named;
    }
  }
  EXPECT_GT(named, 0);
  // The outer function's handle is from before the cycle points.
  EXPECT_EQ(f.records.back().type, LOG_REC_LEAVE);
  EXPECT_EQ(f.records.back().id, LOG_ID_STALE);
}

TEST_F(TraceLog, WrapBeforeAnyCyclePointKeepsTheFileWholeAndBounded) {
  start("Enabled=1\nMaxFileSize=700\n");
  std::vector<uint8_t> big(1000, 0xEE);
  {
    vx::Trace t("TOOL.test", "huge");
    t.buf("big", big.data(), big.size()).enter();
  }
  // A single record of over 1000 bytes takes the file from below half the limit to beyond the
  // whole limit, so there is no cycle point to keep from. The next call then has to start the
  // contents afresh.
  ASSERT_GT(fileSize(), 700);
  tracedWork(3, "after");
  long size = fileSize();
  // Staying under 700 proves that the 1000-byte buffer is gone, not merely followed by newer
  // records.
  EXPECT_LT(size, 700);
  trc::File f = decodeOnly();
  EXPECT_TRUE(f.complete) << f.error;
  EXPECT_EQ(f.records[0].id, LOG_CTL_LABEL);
  const trc::Record* e = findEnter(f, "tracedWork");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->params.at(0).number(), 3u);
  // Growing on keeps it bounded too.
  for (int i = 0; i < 2000; ++i) tracedWork(i, "more");
  EXPECT_LT(fileSize(), 900);
  EXPECT_TRUE(decodeOnly().complete);
}

// The size limit is set high so that no new section begins and restarts the text numbering midway.
TEST_F(TraceLog, TextsPastTheLimitGetIdZeroAndNoDefinition) {
  start("Enabled=1\nMaxFileSize=100000000\n");
  VXLOG_HANDLE h = vxLogEnterFunction_Prepare("TOOL.test", "many", 0);  // two texts
  // The low 16 bits of a handle are the id of the function's text: the component took 1 and the
  // function 2.
  ASSERT_EQ(h & 0xFFFF, 2u);
  // These messages take ids 3 to 65534, the last one free to give, since 2 + 65532 = 65534.
  for (int i = 0; i < 65532; ++i) vxLogOutput_Execute(h, numbered("m", i).c_str());
  vxLogOutput_Execute(h, "one too many");
  vxLogOutput_Execute(h, "m7");  // a known text keeps its id
  trc::File f = decodeOnly();
  ASSERT_GE(f.records.size(), 2u);
  // A new text is written as a definition and then its output record, a known or refused one as
  // output alone. So the last three records are the outputs of m65531, the refused text and m7.
  const trc::Record& over = f.records[f.records.size() - 2];
  EXPECT_EQ(over.type, LOG_REC_OUTPUT);
  EXPECT_EQ(over.id, 0u);
  EXPECT_EQ(f.records.back().text, "m7");
  int defs = 0;
  for (const auto& r : f.records) defs += r.type == LOG_REC_STRING || r.type == LOG_REC_FUNCTION;
  EXPECT_EQ(defs, 65534);
  EXPECT_EQ(f.records[f.records.size() - 3].id, 65534u);
}

TEST_F(TraceLog, EveryCallKeepsErrno) {
  start("Enabled=1\n");
  VXLOG_HANDLE h = vxLogEnterFunction_Prepare("TOOL.test", "errno", 0);
  ASSERT_NE(h, 0u);
  const char text[] = "t";
  std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"PrepareEx", [] { vxLogEnterFunction_PrepareEx(0, "TOOL.test", "errno2", 1); }},
      {"Prepare", [] { vxLogEnterFunction_Prepare("TOOL.test", "errno3", 0); }},
      {"Number", [h] { vxLogNumber(h, "n", VXLOG_DEC, 1); }},
      {"Number64", [h] { vxLogNumber64(h, "n", VXLOG_DEC, 1, 1); }},
      {"Buffer", [h, &text] { vxLogBuffer(h, "b", VXLOG_BYTES | VXLOG_SECRET, text, 1); }},
      {"Struct",
       [h] {
         // The callback changes errno itself, so vxLogStruct has to restore the value after
         // running it, not just around its own work.
         vxLogStruct(
             h, "s", [](VXLOG_HANDLE, const void*, void*) { errno = 5; }, "x", nullptr);
       }},
      {"Enter", [h] { vxLogEnterFunction_Execute(h); }},
      {"OutputPrepare", [] { vxLogOutput_Prepare(); }},
      {"Output", [h] { vxLogOutput_Execute(h, "m"); }},
      {"LeavePrepare", [] { vxLogLeaveFunction_Prepare(); }},
      {"Leave", [h] { vxLogLeaveFunction_Execute(h, 3); }},
      {"Level", [] { vxLogLevel(); }},
      {"Enable", [] { vxLogEnable("c", 1); }},
  };
  // The first round runs with tracing on and ends with the reset. The second repeats the calls
  // with tracing off, where h is a handle from before the reset.
  for (int round = 0; round < 2; ++round) {
    for (auto& [name, call] : calls) {
      errno = 1234;
      call();
      EXPECT_EQ(errno, 1234) << name << " round " << round;
    }
    vx::logResetForTest();  // the same with tracing off
  }
}

TEST_F(TraceLog, StampFileSetsTheDeadline) {
  start("Enabled=1\nDays=0\n");  // the period ended when the stamp file was made
  EXPECT_EQ(vxLogEnterFunction_Prepare("TOOL.test", "late", 0), 0u);
  EXPECT_TRUE(traceFiles().empty());
  // A stamp file that stays keeps deciding, whatever Days says now.
  start("Enabled=1\nDays=0\n");
  EXPECT_EQ(vxLogEnterFunction_Prepare("TOOL.test", "late", 0), 0u);
  // Only without the old stamp file can the new Days value count, because a start that finds one
  // keeps to its deadline.
  ASSERT_EQ(std::remove((base() + "/timestamp.log").c_str()), 0);
  start("Enabled=1\nDays=1\n");
  EXPECT_NE(vxLogEnterFunction_Prepare("TOOL.test", "early", 0), 0u);
}

// What others may have planted in the shared folders is not used: a FIFO in
// place of the stamp file (opening it for reading would wait for a writer),
// a stamp file of another user or writable by others, base and boot folders
// writable by others without the sticky bit or owned by another user.
TEST_F(TraceLog, PlantedStampFilesAndFoldersAreNotUsed) {
  const std::string stamp = base() + "/timestamp.log";
  start("Enabled=1\n");
  // Copied while tracing is on, because the folder cases below need the path after starts that
  // yield no folder.
  const std::string boot = lastFolder;
  ASSERT_FALSE(boot.empty());
  vx::logResetForTest();

  // Days=0: a stamp file that is used ends tracing at once; one that is not
  // used sets no deadline, so tracing goes on.
  ASSERT_EQ(std::remove(stamp.c_str()), 0);
  ASSERT_EQ(::mkfifo(stamp.c_str(), 0644), 0);
  // The start runs in a child, so a blocked open stops only that process. Exit code 0 means
  // tracing went on, 3 that it was off; death by the alarm shows as not having exited. _exit keeps
  // the child from running the parent's test clean-up.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(5);  // a blocking open ends the child by SIGALRM
    start("Enabled=1\nDays=0\n");
    _exit(vxLogEnterFunction_Prepare("TOOL.test", "fifo", 0) != 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "starting the trace log hung on a FIFO";
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "a FIFO serves as stamp file";
  ASSERT_EQ(std::remove(stamp.c_str()), 0);

  std::ofstream(stamp) << "";
  // Set with chmod because the umask would take bits away from the mode at creation.
  ASSERT_EQ(::chmod(stamp.c_str(), 0666), 0);
  start("Enabled=1\nDays=0\n");
  EXPECT_NE(vxLogEnterFunction_Prepare("TOOL.test", "writable", 0), 0u) << "a stamp file others may change";
  vx::logResetForTest();
  // The mode is put right again so that the owner is the only thing wrong in the next check.
  ASSERT_EQ(::chmod(stamp.c_str(), 0644), 0);
  // Giving a file to another user takes root rights, so other runs report the case as skipped.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(stamp.c_str(), 54321, 54321), 0);
    start("Enabled=1\nDays=0\n");
    EXPECT_NE(vxLogEnterFunction_Prepare("TOOL.test", "foreign", 0), 0u) << "another user's stamp file";
    vx::logResetForTest();
  } else {
    std::printf("[  SKIPPED ] another user's stamp file: not running as root\n");
  }
  ASSERT_EQ(std::remove(stamp.c_str()), 0);

  // Folders: each of these switches tracing off and makes no trace file.
  struct FolderCase {
    const char* what;
    // Some rows bind this reference to the temporary from base(). Brace initialisation of the
    // aggregate extends that temporary's life to the array's; a constructor taking the path would
    // not, and the reference would dangle.
    const std::string& path;
    mode_t mode;
    uid_t owner;
  };
  const uid_t me = ::geteuid();
  const FolderCase folders[] = {
      {"base folder writable by all, not sticky", base(), 0777, me},
      {"base folder writable by its group, not sticky", base(), 0775, me},
      {"boot folder writable by all, not sticky", boot, 0777, me},
      {"base folder of another user", base(), 01777, 54321},
      {"boot folder of another user", boot, 01777, 54321},
  };
  for (const FolderCase& c : folders) {
    if (c.owner != me && me != 0) {
      std::printf("[  SKIPPED ] %s: not running as root\n", c.what);
      continue;
    }
    // Each row spoils one folder by mode or by owner and restores both at the end, so a refusal
    // can only come from that row. The group argument of -1 leaves the group unchanged.
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0) << c.what;
    ASSERT_EQ(::chown(c.path.c_str(), c.owner, gid_t(-1)), 0) << c.what;
    start("Enabled=1\n");
    EXPECT_EQ(vxLogEnterFunction_Prepare("TOOL.test", "folder", 0), 0u) << c.what;
    EXPECT_EQ(*vx::logFolderForTest(), '\0') << c.what;
    vx::logResetForTest();
    ASSERT_EQ(::chown(c.path.c_str(), me, gid_t(-1)), 0) << c.what;
    ASSERT_EQ(::chmod(c.path.c_str(), 01777), 0) << c.what;
  }
  // Root's folders, shared and sticky, are used.
  if (me == 0) {
    // The same folders work again once restored, which shows that the refusals above came from the
    // changes.
    start("Enabled=1\n");
    EXPECT_NE(vxLogEnterFunction_Prepare("TOOL.test", "root", 0), 0u);
  }
}

// A call is recorded when its level is at least the configured one: 0 is below 1 and refused, 1
// passes. vx::Trace is refused too.
TEST_F(TraceLog, LevelAboveTheCallersStopsFunctionRecords) {
  start("Enabled=1\nLevel=1\n");
  EXPECT_EQ(vxLogLevel(), 1);
  EXPECT_EQ(vxLogEnterFunction_PrepareEx(0, "TOOL.test", "f", 0), 0u);
  vx::Trace t("TOOL.test", "scoped");
  EXPECT_FALSE(t.on());
  EXPECT_NE(vxLogEnterFunction_PrepareEx(1, "TOOL.test", "f", 0), 0u);
}

TEST_F(TraceLog, ThreadSwitchStopsAndResumesRecords) {
  start("Enabled=1\n");
  // vxLogEnable returns the previous state of the switch: 1 on turning it off, then 0 on turning
  // it on again.
  EXPECT_EQ(vxLogEnable("any", 0), 1);
  EXPECT_EQ(vxLogEnterFunction_Prepare("TOOL.test", "hidden", 0), 0u);
  tracedWork(1, "hidden");
  EXPECT_EQ(vxLogEnable("any", 1), 0);
  tracedWork(2, "shown");
  trc::File f = decodeOnly();
  int enters = 0;
  for (const auto& r : f.records) enters += r.type == LOG_REC_ENTER;
  EXPECT_EQ(enters, 1);
  // Handle 0 is what a refused prepare returns; leaving with it must still pass the result
  // through.
  EXPECT_EQ(vxLogLeaveFunction_Execute(0, 0x1234), 0x1234ul);
}

TEST_F(TraceLog, TrcdumpPrintsTheTraceWithItsSecrets) {
  std::string tool = std::string(VX_TEST_BUILD_DIR) + "/tools/trcdump/trcdump";
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "trcdump not built";
  start("Enabled=1\n");
  {
    vx::Trace t("TOOL.test", "dumpMe");
    t.text("who", "visible text").secret("pin", "hidden-pin", 10).enter();
    t.leave(0x101);
  }
  std::string keyPath = root() + "/tmp/trace-private.pem";
  FILE* kf = std::fopen(keyPath.c_str(), "w");
  ASSERT_NE(kf, nullptr);
  // The null cipher writes the key without a passphrase, so trcdump can read it without asking for
  // one.
  PEM_write_PrivateKey(kf, testKey(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(kf);
  auto run = [&](const std::string& args) {
    std::string out;
    // The trace path is put in quotes because folder and file names contain spaces and brackets
    // that the shell would interpret.
    FILE* p = ::popen((tool + " " + args + " '" + traceFiles().at(0) + "'").c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose returns the tool's exit status, so this also demands that trcdump ends with 0, with
    // and without the key.
    EXPECT_EQ(p ? ::pclose(p) : -1, 0);
    return out;
  };
  std::string plain = run("");
  EXPECT_NE(plain.find("> TOOL.test dumpMe"), std::string::npos) << plain;
  EXPECT_NE(plain.find("who=\"visible text\""), std::string::npos) << plain;
  EXPECT_NE(plain.find("result=0x00000101"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("hidden-pin"), std::string::npos);
  std::string full = run("-k '" + keyPath + "'");
  EXPECT_NE(full.find("68696464656E2D70696E (secret)"), std::string::npos) << full;  // "hidden-pin"
}

}  // namespace
