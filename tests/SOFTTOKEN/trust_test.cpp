// What a software token trusts: a PIN try is counted on the file before the
// PIN is looked at (a write-back that fails, or a crash right after the
// count, included); a change whose write-back failed is taken back instead of
// being written by a later one; a journal beside the token file is replayed
// only when its owner could have written it; a file far larger than its
// header declares is refused before it is read; a damaged IV of the private
// data is reported, not decrypted into wrong values.
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "SOFTTOKEN/softslot.h"
#include "SOFTTOKEN/softtoken.h"
#include "SOFTTOKEN/stinternal.h"
#include "softtoken_fixture.h"

namespace {

using namespace sttest;
using vx::seam::StWriteStep;

CK_UTF8CHAR_PTR P(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

uint16_t triesIn(const std::string& path) {
  Bytes v;
  if (!findNode(readBytes(path), {E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_CURRENT}, &v, nullptr) || v.size() != 2)
    return 0xFFFF;
  return uint16_t((v[0] << 8) | v[1]);
}

// Exit status of a child running body (-1 when it did not exit).
template <class F>
int inChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

StWriteStep gStep = StWriteStep::JournalOpen;
int failStep(StWriteStep step) { return step == gStep ? EIO : 0; }
int crashAtStep(StWriteStep step) {
  if (step == gStep) ::_exit(0);
  return 0;
}

// ---- Through the module -------------------------------------------------------------

class TrustSystem : public ::testing::Test {
 protected:
  void SetUp() override { systemSetUp(buildTokenFile(TokenSpec{}), &path_); }
  void TearDown() override {
    vx::seam::stWriteFault = nullptr;
    (void)C_Finalize(nullptr);
    systemTearDown();
  }
  bool session(CK_SESSION_HANDLE* s) {
    return C_Initialize(nullptr) == CKR_OK &&
           C_OpenSession(softSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s) == CKR_OK;
  }
  std::string path_;
};

TEST_F(TrustSystem, APinTryThatCannotBeCountedIsNotChecked) {
  // A file-size limit below the journal's size: no write-back can succeed.
  const int rc = inChild([this] {
    ::signal(SIGXFSZ, SIG_IGN);
    CK_SESSION_HANDLE s = 0;
    if (!session(&s)) return 10;
    rlimit r{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) return 11;
    for (int i = 0; i < 20; ++i)
      if (C_Login(s, CKU_USER, P("9999"), 4) != CKR_DEVICE_ERROR) return 12;
    // The right PIN is not even looked at: no login.
    if (C_Login(s, CKU_USER, P("1234"), 4) != CKR_DEVICE_ERROR) return 13;
    CK_SESSION_INFO info{};
    if (C_GetSessionInfo(s, &info) != CKR_OK || info.state != CKS_RW_PUBLIC_SESSION) return 14;
    // Changing the PIN checks the old one the same way.
    if (C_SetPIN(s, P("9999"), 4, P("new-pin-1"), 9) != CKR_DEVICE_ERROR) return 15;
    if (C_SetPIN(s, P("1234"), 4, P("new-pin-1"), 9) != CKR_DEVICE_ERROR) return 16;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "10 no session, 11 no limit, 12 wrong PIN, 13 right PIN, 14 logged in, 15/16 set PIN";
  EXPECT_EQ(triesIn(path_), 10);
  // Without the limit every try is on the file when the call returns.
  CK_SESSION_HANDLE s = 0;
  ASSERT_TRUE(session(&s));
  EXPECT_EQ(C_Login(s, CKU_USER, P("9999"), 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(triesIn(path_), 9);
  EXPECT_EQ(C_SetPIN(s, P("9999"), 4, P("new-pin-1"), 9), CKR_PIN_INCORRECT);
  EXPECT_EQ(triesIn(path_), 8);
  EXPECT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
  EXPECT_EQ(triesIn(path_), 10);
}

// A PIN change whose write-back fails is reported and leaves the old PIN (the
// try of the old PIN was counted and given back on the file before).
int gOpens = 0;
TEST_F(TrustSystem, APinChangeThatCannotBeWrittenKeepsTheOldPin) {
  CK_SESSION_HANDLE s = 0;
  ASSERT_TRUE(session(&s));
  ASSERT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
  gOpens = 0;
  // The check of the old PIN writes twice (the try, then its return); the
  // third write-back is the new PIN's.
  vx::seam::stWriteFault = [](StWriteStep step) {
    return step == StWriteStep::JournalOpen && ++gOpens == 3 ? EIO : 0;
  };
  EXPECT_EQ(C_SetPIN(s, P("1234"), 4, P("new-pin-1"), 9), CKR_DEVICE_ERROR);
  vx::seam::stWriteFault = nullptr;
  EXPECT_EQ(gOpens, 3);
  EXPECT_EQ(triesIn(path_), 10);
  ASSERT_EQ(C_Logout(s), CKR_OK);
  EXPECT_EQ(C_Login(s, CKU_USER, P("new-pin-1"), 9), CKR_PIN_INCORRECT);
  EXPECT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_TRUE(session(&s));
  EXPECT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
}

TEST_F(TrustSystem, ATryIsSpentOnTheFileBeforeThePinIsChecked) {
  // The process dies once the decrement is on the file (its journal is being
  // removed), before the PIN is checked: the try is spent, right PIN or not.
  for (const char* pin : {"1234", "9999"}) {
    SCOPED_TRACE(pin);
    const uint16_t before = triesIn(path_);
    const int rc = inChild([this, pin] {
      CK_SESSION_HANDLE s = 0;
      if (!session(&s)) return 10;
      gStep = StWriteStep::JournalRemove;
      vx::seam::stWriteFault = crashAtStep;
      (void)C_Login(s, CKU_USER, P(pin), 4);
      return 11;  // never reached
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(triesIn(path_), before - 1);
  }
  CK_SESSION_HANDLE s = 0;
  ASSERT_TRUE(session(&s));
  EXPECT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
  EXPECT_EQ(triesIn(path_), 10);
}

// Objects of the token with the label.
CK_ULONG countLabel(CK_SESSION_HANDLE s, const std::string& label, CK_OBJECT_HANDLE* h = nullptr) {
  CK_ATTRIBUTE q[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE hs[8];
  CK_ULONG n = 0;
  if (C_FindObjectsInit(s, q, 1) != CKR_OK) return 99;
  (void)C_FindObjects(s, hs, 8, &n);
  (void)C_FindObjectsFinal(s);
  if (h != nullptr && n > 0) *h = hs[0];
  return n;
}

CK_RV createData(CK_SESSION_HANDLE s, const std::string& label, bool priv, CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, p = priv ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &p, 1},
                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                      {CKA_VALUE, const_cast<char*>(label.data()), label.size()}};
  return C_CreateObject(s, t, 5, h);
}

TEST_F(TrustSystem, AChangeWhoseWriteBackFailedIsNotWrittenLater) {
  CK_SESSION_HANDLE s = 0;
  ASSERT_TRUE(session(&s));
  ASSERT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
  int n = 0;
  for (StWriteStep step : {StWriteStep::JournalOpen, StWriteStep::JournalWrite, StWriteStep::JournalSync}) {
    for (bool priv : {false, true}) {
      SCOPED_TRACE(int(step) * 2 + priv);
      const std::string label = "retry-" + std::to_string(n++);
      CK_OBJECT_HANDLE h = 0;
      gStep = step;
      vx::seam::stWriteFault = failStep;
      EXPECT_EQ(createData(s, label, priv, &h), CKR_DEVICE_ERROR);
      vx::seam::stWriteFault = nullptr;
      // The application tries again: one object, not two.
      ASSERT_EQ(createData(s, label, priv, &h), CKR_OK);
      EXPECT_EQ(countLabel(s, label), 1u);
      // A change and a destruction that fail are taken back as well.
      const std::string other = label + "-renamed";
      CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(other.data()), other.size()};
      vx::seam::stWriteFault = failStep;
      EXPECT_EQ(C_SetAttributeValue(s, h, &a, 1), CKR_DEVICE_ERROR);
      EXPECT_EQ(C_DestroyObject(s, h), CKR_DEVICE_ERROR);
      vx::seam::stWriteFault = nullptr;
      CK_OBJECT_HANDLE spare = 0;
      ASSERT_EQ(createData(s, label + "-spare", priv, &spare), CKR_OK);  // a later write-back
      EXPECT_EQ(countLabel(s, other), 0u);
      EXPECT_EQ(countLabel(s, label), 1u);
    }
  }
  // The user stayed logged in through the failures.
  CK_SESSION_INFO info{};
  ASSERT_EQ(C_GetSessionInfo(s, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  // The file agrees.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_TRUE(session(&s));
  ASSERT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
  for (int i = 0; i < n; ++i) {
    const std::string label = "retry-" + std::to_string(i);
    EXPECT_EQ(countLabel(s, label), 1u) << label;
    EXPECT_EQ(countLabel(s, label + "-renamed"), 0u) << label;
  }
}

// ---- The engine on its file -----------------------------------------------------------

class Trust : public SoftEngineFixture {
 protected:
  // A journal that replaces the token file at path_ with `file`.
  Bytes journalFor(const Bytes& file) {
    struct stat st;
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    Bytes j = {'V', 'X', 'S', 'T', 'J', 'N', 'L', '1'};
    for (uint64_t v : {uint64_t(st.st_dev), uint64_t(st.st_ino)})
      for (int i = 0; i < 8; ++i) j.push_back(uint8_t(v >> (8 * i)));
    for (int i = 0; i < 4; ++i) j.push_back(uint8_t(file.size() >> (8 * i)));
    j.insert(j.end(), file.begin(), file.end());
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(j.data(), j.size(), d);
    j.insert(j.end(), d, d + sizeof d);
    return j;
  }
  std::string journal() const { return path_ + ".journal"; }
  void plant(const Bytes& b, mode_t mode, uid_t uid = uid_t(-1)) {
    ::unlink(journal().c_str());
    writeBytes(journal(), b);
    ASSERT_EQ(::chmod(journal().c_str(), mode), 0);
    if (uid != uid_t(-1)) {
      ASSERT_EQ(::chown(journal().c_str(), uid, gid_t(-1)), 0);
    }
  }
};

Bytes tokenWithLabel(const std::string& label) {
  TokenSpec s;
  s.label = label;
  return buildTokenFile(s);
}

TEST_F(Trust, AJournalOpenToOthersIsIgnoredAndTheLoadGoesOn) {
  const Bytes mine = tokenWithLabel("mine"), theirs = tokenWithLabel("theirs");
  plug(mine);
  struct Case {
    const char* what;
    mode_t mode;
    bool replayed;
  } cases[] = {
      {"the owner's private journal", 0600, true},
      {"group may write it", 0620, false},
      {"others may write it", 0602, false},
      {"anybody may write it", 0666, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(path_, mine);
    plant(journalFor(theirs), c.mode);
    ASSERT_EQ(open(), CKR_OK);
    EXPECT_EQ(readBytes(path_), c.replayed ? theirs : mine);
    EXPECT_FALSE(fileExists(journal()));
    closeToken();
  }
  // What cannot be a journal never fails the load, even where it cannot be
  // removed, nor stalls it.
  writeBytes(path_, mine);
  ASSERT_EQ(::mkdir(journal().c_str(), 0700), 0);
  writeBytes(journal() + "/x", Bytes{1});
  ASSERT_EQ(open(), CKR_OK);
  EXPECT_EQ(readBytes(path_), mine);
  // A write-back cannot make its journal then, and says so; nothing changes.
  ctx_.softToken.pBuf->bDirty = 1;
  EXPECT_EQ(vxSoftFlush(&ctx_), CKR_DEVICE_ERROR);
  closeToken();
  ::unlink((journal() + "/x").c_str());
  ASSERT_EQ(::rmdir(journal().c_str()), 0);
  ASSERT_EQ(::mkfifo(journal().c_str(), 0600), 0);
  ASSERT_EQ(open(), CKR_OK);
  EXPECT_EQ(readBytes(path_), mine);
  closeToken();
  ::unlink(journal().c_str());
}

TEST_F(Trust, AJournalOfAnotherUserIsNeverReplayed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to two other users";
  constexpr uid_t kVictim = 54321, kOther = 54322;
  const Bytes mine = tokenWithLabel("mine"), theirs = tokenWithLabel("theirs");
  plug(mine);
  ASSERT_EQ(::chown(path_.c_str(), kVictim, gid_t(-1)), 0);
  struct Case {
    const char* what;
    Bytes journal;
    uid_t owner;
    bool replayed;
  } cases[] = {
      {"another user's journal of a whole token", journalFor(theirs), kOther, false},
      {"another user's empty journal", Bytes{}, kOther, false},
      {"the token owner's journal", journalFor(theirs), kVictim, true},
      {"a journal root wrote", journalFor(theirs), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(path_, mine);
    plant(c.journal, 0600, c.owner);
    ASSERT_EQ(open(), CKR_OK);
    EXPECT_EQ(readBytes(path_), c.replayed ? theirs : mine);
    closeToken();
    ::unlink(journal().c_str());
  }
  // A write-back replaces a foreign journal by its own, never writes into it.
  plant(journalFor(theirs), 0600, kOther);
  const Bytes planted = readBytes(journal());
  ::unlink(journal().c_str());
  ASSERT_EQ(open(), CKR_OK);
  plant(planted, 0644, kOther);
  ASSERT_EQ(::link(journal().c_str(), (journal() + ".keep").c_str()), 0);
  ctx_.softToken.pBuf->bDirty = 1;
  EXPECT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  EXPECT_EQ(readBytes(journal() + ".keep"), planted);
  EXPECT_FALSE(fileExists(journal()));
  ::unlink((journal() + ".keep").c_str());
  closeToken();
}

// Once the journal is whole the change is the file's: a rewrite of the token
// file that fails once is tried again at once, and the write-back succeeds.
int gFailures = 0;
TEST_F(Trust, ARewriteThatFailsOnceIsCompletedFromItsJournal) {
  plug(tokenWithLabel("mine"));
  for (StWriteStep step :
       {StWriteStep::Clean, StWriteStep::Write, StWriteStep::Truncate, StWriteStep::Sync}) {
    SCOPED_TRACE(int(step));
    ASSERT_EQ(open(), CKR_OK);
    TlvNode header = st::section(ctx_.softToken.pBuf, E_TLV_TYPE_HEADER);
    ASSERT_EQ(TLVInsertChild(&header, 0, E_TLV_TYPE_FLASH_SERIAL, -4, "\7\7\7\7"), 1);
    ctx_.softToken.pBuf->bDirty = 1;
    gStep = step;
    gFailures = 1;
    vx::seam::stWriteFault = [](StWriteStep s) { return s == gStep && gFailures-- > 0 ? EIO : 0; };
    EXPECT_EQ(vxSoftFlush(&ctx_), CKR_OK);
    vx::seam::stWriteFault = nullptr;
    EXPECT_EQ(ctx_.softToken.pBuf->bDirty, 0u);
    EXPECT_TRUE(findNode(readBytes(path_), {E_TLV_TYPE_HEADER, E_TLV_TYPE_FLASH_SERIAL}, nullptr, nullptr));
    EXPECT_FALSE(fileExists(journal()));
    closeToken();
    writeBytes(path_, tokenWithLabel("mine"));
  }
}

TEST_F(Trust, AFileLargerThanItsHeaderSaysIsRefusedBeforeItIsRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit does not fit a sanitizer's shadow memory";
#else
  plug(buildTokenFile(TokenSpec{}));
  // 1.5 GB, sparse: the header's root still spans the first few hundred bytes.
  ASSERT_EQ(::truncate(path_.c_str(), off_t(1536) << 20), 0);
  // Under an address-space limit that a buffer of the file's size exceeds:
  // the load must refuse the file, not run out of memory reading it.
  const int rc = inChild([this] {
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) return 10;
    std::fclose(f);
    const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
    rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_AS, &r) != 0) return 11;
    const CK_RV rv = open();
    return rv == CKR_DATA_INVALID ? 0 : rv == CKR_HOST_MEMORY ? 12 : 13;
  });
  EXPECT_EQ(rc, 0) << "12: the file was read into memory first";
  ::unlink(path_.c_str());
#endif
}

TEST_F(Trust, ADamagedIvOfThePrivateDataIsReportedNotDecryptedIntoWrongValues) {
  TokenSpec s;
  const Bytes value = {'s', 'e', 'c', 'r', 'e', 't', '-', 'v', 'a', 'l', 'u', 'e'};
  s.privatePlain =
      encode(node(E_TLV_TYPE_OBJECT, {leaf(E_TLV_TYPE_OBJECTID, be(300, 4)), leaf(CKA_CLASS, be(CKO_DATA, 4)),
                                      leaf(CKA_VALUE, value)}));
  plug(buildTokenFile(s));
  ASSERT_EQ(open(), CKR_OK);
  auto login = [this] { return vxSoftLoginUser(&ctx_, reinterpret_cast<const unsigned char*>("1234"), 4); };
  ASSERT_EQ(login(), CKR_OK);
  TlvBuffer* b = ctx_.softToken.pBuf;
  ASSERT_EQ(getUserData(b), 1);
  TlvNode iv = st::child(st::section(b, E_TLV_TYPE_USER), E_TLV_TYPE_IV);
  ASSERT_TRUE(st::valid(iv));
  const Bytes good(TLVData(iv), TLVData(iv) + iv.length);
  ASSERT_EQ(good.size(), 16u);
  // One bit of every IV byte, and every bit of two of them: the HMAC does not
  // see the change, so the login passes; the private data must not open.
  std::vector<int> bits;
  for (int i = 0; i < 16; ++i) bits.push_back(i * 8 + i % 8);
  for (int i = 0; i < 8; ++i) bits.push_back(5 * 8 + i), bits.push_back(11 * 8 + i);
  for (int bit : bits) {
    SCOPED_TRACE(bit);
    Bytes bad = good;
    bad[size_t(bit / 8)] ^= uint8_t(1u << (bit % 8));
    (void)vxSoftLogout(&ctx_);
    iv = st::child(st::section(b, E_TLV_TYPE_USER), E_TLV_TYPE_IV);
    ASSERT_EQ(TLVModify(&iv, -16, bad.data()), 1);
    ASSERT_EQ(login(), CKR_OK);
    EXPECT_EQ(getUserData(b), 0);
  }
  (void)vxSoftLogout(&ctx_);
  iv = st::child(st::section(b, E_TLV_TYPE_USER), E_TLV_TYPE_IV);
  ASSERT_EQ(TLVModify(&iv, -16, good.data()), 1);
  ASSERT_EQ(login(), CKR_OK);
  EXPECT_EQ(getUserData(b), 1);
}

}  // namespace
