// The PC/SC slot engine over the fake PC/SC service: reader mapping, lock
// files, Lock with its retry, APDU, ATR, control requests, reset and the
// reader type.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "PKCS11/pkcs.h"
#include "TOOL/sysfile.h"
#include "TOOL/threaddata.h"
#include "slots/pcsc.h"
#include "slots/pcscint.h"
#include "support/doubles/pcsc_fake.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprop.h"

namespace {

using pcscfake::Bytes;
using pcscfake::kCardAtr;
using vx::pcsc::code;

std::string lockPath(const std::string& name) {
  return std::string(std::getenv("VARNEX_ROOT")) + "/tmp/varnex_lock_" + name;
}

// Whether another open file description can take the lock that the engine
// holds (open file description locks conflict with the process's record locks).
bool lockFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  const bool free = ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  ::close(fd);
  return free;
}

using PcscEngine = pcscfake::EngineTest;

TEST_F(PcscEngine, ReadersMapToSlotsOnceAndKeepThem) {
  fake().addReader("TVS VR 00 00");  // the maker's virtual reader is never a slot
  for (char c = 'A'; c <= 'I'; ++c)
    fake().addReader(std::string("Reader ") + c);  // nine readers, eight slots
  start();
  ASSERT_EQ(pcscSlots.count, 8u);
  EXPECT_EQ(allStates(), std::vector<int32_t>(8, 0));
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(description(i), std::string("Reader ") + char('A' + i));

  // A reader that leaves keeps its record; another reader does not take it.
  fake().removeReader("Reader C");
  fake().addReader("Reader J");
  std::vector<int32_t> s = allStates();
  EXPECT_EQ(s[2], -1);
  EXPECT_EQ(description(2), "Reader C");
  fake().addReader("Reader C");
  s = allStates();
  EXPECT_EQ(s[2], 0);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(description(i), std::string("Reader ") + char('A' + i));

  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(2, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 8), "Reader C");
  EXPECT_EQ(info.slotDescription[8], ' ');
}

TEST_F(PcscEngine, SlotCountFollowsTheProperty) {
  ASSERT_EQ(vxPropSetInt("PcscSlots", 3), 0u);
  fake().addReader("Reader A");
  start();
  EXPECT_EQ(pcscSlots.count, 3u);
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(allStates(), (std::vector<int32_t>{0, -1, -1}));
  EXPECT_EQ(description(1), "<none>");
}

TEST_F(PcscEngine, ReaderTypeAndName) {
  const char* names[] = {"TVS ifdh", "tvs IFDH 0", "TVS ifdh ", "Other Reader 00"};
  for (const char* n : names) fake().addReader(n);
  start();
  (void)allStates();
  struct Row {
    uint32_t index;
    uint32_t type;
  } rows[] = {{0, 0}, {1, 1}, {2, 0}, {3, 0}, {7, 1}};  // 7: no reader, an empty name
  for (const Row& r : rows) {
    uint32_t type = 99;
    ASSERT_EQ(pcscSlots.ReaderType(r.index, &type), CKR_OK);
    EXPECT_EQ(type, r.type) << r.index;
  }
  EXPECT_EQ(pcscSlots.CheckName(3, "OTHER reader 00"), CKR_OK);
  EXPECT_EQ(pcscSlots.CheckName(3, "Other Reader 0"), CKR_FUNCTION_FAILED);
  EXPECT_EQ(pcscSlots.CheckName(3, nullptr), CKR_FUNCTION_FAILED);
  uint32_t on = 7;
  EXPECT_EQ(pcscSlots.GetEmulate(0, &on), CKR_OK);
  EXPECT_EQ(on, 0u);
  EXPECT_EQ(pcscSlots.SetEmulate(0, 1), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(pcscSlots.SetEmulate(0, 0), CKR_OK);
}

TEST_F(PcscEngine, LockHoldsTheReadersLockFile) {
  fake().addReader("Reader/1");
  fake().insert("Reader/1", kCardAtr);
  const mode_t mask = ::umask(027);
  start();
  ASSERT_EQ(allStates()[0], 1);
  EXPECT_EQ(::umask(mask), mode_t(027));  // the umask is never changed
  const std::string path = lockPath("Reader_1");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  ASSERT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
  EXPECT_FALSE(lockFree(path));
  ASSERT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);
  EXPECT_TRUE(lockFree(path));
  EXPECT_NE(slot(0)->data[vx::pcsc::kSlotCard], 0u);  // the card stays connected

  // Another holder of the lock makes Lock wait until it lets go.
  int fd = ::open(path.c_str(), O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  std::atomic<bool> done{false};
  CK_RV rv = 1;
  std::thread other([&] {
    rv = pcscSlots.Lock(slot(0));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  ::close(fd);  // releases the other lock
  other.join();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);
}

TEST_F(PcscEngine, LockFileIsNeverReachedThroughALink) {
  const std::string victim = std::string(std::getenv("VARNEX_ROOT")) + "/home/victim";
  int v = ::open(victim.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(v, 0);
  ::close(v);
  ASSERT_EQ(::symlink(victim.c_str(), lockPath("Reader L").c_str()), 0);
  fake().addReader("Reader L");
  fake().insert("Reader L", kCardAtr);
  start();
  ASSERT_EQ(allStates()[0], 1);
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // The engine works on without the guard between processes.
  EXPECT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
  EXPECT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);
}

TEST_F(PcscEngine, LockOutcomes) {
  fake().addReader("Reader A");
  fake().addReader("Reader B");  // stays empty
  fake().insert("Reader A", kCardAtr);
  start();
  (void)allStates();

  // An empty reader and a slot without a reader: no token, nothing left behind.
  EXPECT_EQ(pcscSlots.Lock(slot(1)), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(slot(1)->data[vx::pcsc::kSlotCard], 0u);
  EXPECT_EQ(slot(1)->data[vx::pcsc::kSlotContext], 0u);
  EXPECT_TRUE(lockFree(lockPath("Reader B")));
  EXPECT_EQ(pcscSlots.Lock(slot(5)), CKR_TOKEN_NOT_PRESENT);

  // Another application reset the card: the kept connection takes the reset
  // up and the slot says that the card's login is gone.
  ASSERT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
  ASSERT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);
  EXPECT_EQ(slot(0)->cardReset, 0u);
  fake().resetByOther("Reader A");
  const int connects = fake().count("Connect");
  const int reconnects = fake().count("Reconnect");
  EXPECT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
  EXPECT_EQ(fake().count("Connect"), connects);
  EXPECT_EQ(fake().count("Reconnect"), reconnects + 1);
  EXPECT_EQ(slot(0)->cardReset, 1u);
  slot(0)->cardReset = 0;
  EXPECT_FALSE(lockFree(lockPath("Reader A")));
  ASSERT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);

  // The card was pulled: removed, no retry, connection and context dropped.
  fake().remove("Reader A");
  EXPECT_EQ(pcscSlots.Lock(slot(0)), CKR_DEVICE_REMOVED);
  EXPECT_EQ(fake().count("Connect"), connects);
  EXPECT_EQ(slot(0)->data[vx::pcsc::kSlotCard], 0u);
  EXPECT_EQ(slot(0)->data[vx::pcsc::kSlotContext], 0u);
  EXPECT_TRUE(lockFree(lockPath("Reader A")));
  EXPECT_EQ(fake().liveCards(), 0);

  fake().insert("Reader A", kCardAtr);
  EXPECT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
  EXPECT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);

  // A card whose transaction keeps failing is retried once only.
  fake().setSticky("BeginTransaction", LONG(SCARD_W_RESET_CARD));
  const int before = fake().count("Connect");
  EXPECT_EQ(pcscSlots.Lock(slot(0)), CKR_DEVICE_REMOVED);
  EXPECT_EQ(fake().count("Connect"), before + 1);  // the kept connection, then one reconnect
  EXPECT_TRUE(lockFree(lockPath("Reader A")));
  fake().setSticky("BeginTransaction", SCARD_S_SUCCESS);
  slot(0)->cardReset = 0;

  EXPECT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
  EXPECT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);
  EXPECT_EQ(pcscSlots.FinalSlot(slot(0)), CKR_OK);
  EXPECT_EQ(fake().liveCards(), 0);
}

TEST_F(PcscEngine, TokenEntryThroughTheFrontEnd) {
  fake().addReader("Reader A");
  fake().insert("Reader A", kCardAtr);
  start();
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  // Reset by another application between calls: the next call still works.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the token is released
  fake().resetByOther("Reader A");
  CK_SESSION_HANDLE h2 = 0;
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h2), CKR_OK);
  // Pulled: the sessions are gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  fake().remove("Reader A");
  CK_SESSION_HANDLE h3 = 0;
  const CK_RV gone = C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h3);
  EXPECT_TRUE(gone == CKR_DEVICE_REMOVED || gone == CKR_TOKEN_NOT_PRESENT) << gone;
  CK_SESSION_INFO si;
  EXPECT_NE(C_GetSessionInfo(h, &si), CKR_OK);
  EXPECT_NE(C_GetSessionInfo(h2, &si), CKR_OK);
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h3), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h3), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(PcscEngine, ApduTransmitAndErrors) {
  fake().addReader("Reader A");
  fake().insert("Reader A", kCardAtr);
  fake().transmit = [](const Bytes& c) {
    Bytes r(c.rbegin(), c.rend());
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
  };
  start();
  (void)allStates();
  ASSERT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
  const unsigned char cmd[] = {0x00, 0xA4, 0x00, 0x0C};
  unsigned char resp[300];
  CK_ULONG len = sizeof resp;
  ASSERT_EQ(pcscSlots.APDU(slot(0), cmd, sizeof cmd, resp, &len), CKR_OK);
  EXPECT_EQ(Bytes(resp, resp + len), (Bytes{0x0C, 0x00, 0xA4, 0x00, 0x90, 0x00}));
  EXPECT_EQ(fake().transmitPcis().back(), SCARD_PCI_T1);

  struct Row {
    LONG scard;
    CK_RV expected;
  } rows[] = {
      {LONG(SCARD_W_REMOVED_CARD), VX_E_DEVICE_REMOVED},
      {LONG(SCARD_E_NO_SMARTCARD), VX_E_TOKEN_NOT_PRESENT},
      {LONG(SCARD_E_TIMEOUT), VX_E_DEVICE_BUSY},
  };
  for (const Row& r : rows) {
    fake().pushResult("Transmit", r.scard);
    len = sizeof resp;
    EXPECT_EQ(pcscSlots.APDU(slot(0), cmd, sizeof cmd, resp, &len), r.expected);
    EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), uint32_t(r.scard));
  }
  // A response longer than the caller's room is refused.
  len = 3;
  EXPECT_NE(pcscSlots.APDU(slot(0), cmd, sizeof cmd, resp, &len), CKR_OK);
  ASSERT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);

  // A T=0 connection sends with the T=0 protocol information.
  ASSERT_EQ(pcscSlots.FinalSlot(slot(0)), CKR_OK);
  fake().protocol = SCARD_PROTOCOL_T0;
  ASSERT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
  len = sizeof resp;
  ASSERT_EQ(pcscSlots.APDU(slot(0), cmd, sizeof cmd, resp, &len), CKR_OK);
  EXPECT_EQ(fake().transmitPcis().back(), SCARD_PCI_T0);
  ASSERT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);
}

TEST_F(PcscEngine, AtrOfPresentResponsiveCardsOnly) {
  fake().addReader("Reader A");
  fake().addReader("Reader B");
  fake().addReader("Reader C");
  Bytes longAtr(33, 0x3B);
  fake().insert("Reader A", longAtr);
  fake().insert("Reader C", kCardAtr, /*mute=*/true);
  start();
  (void)allStates();
  unsigned char atr[36];
  std::memset(atr, 0xEE, sizeof atr);
  CK_ULONG len = 0;
  ASSERT_EQ(pcscSlots.ATR(0, atr, &len), CKR_OK);
  EXPECT_EQ(Bytes(atr, atr + len), longAtr);
  EXPECT_EQ(atr[33], 0xEE);
  EXPECT_EQ(pcscSlots.ATR(1, atr, &len), CKR_TOKEN_NOT_PRESENT);  // empty
  EXPECT_EQ(pcscSlots.ATR(2, atr, &len), CKR_TOKEN_NOT_PRESENT);  // mute
  EXPECT_EQ(pcscSlots.ATR(6, atr, &len), CKR_TOKEN_NOT_PRESENT);  // no reader
}

TEST_F(PcscEngine, IoctlBlockAndSmallOutputs) {
  fake().addReader("Reader A");
  fake().insert("Reader A", kCardAtr);
  fake().control = [](const pcscfake::ControlCall& c) {
    return c.recvLen >= 4 ? Bytes{0x01, 0x02, 0x03, 0x04} : Bytes{};
  };
  start();
  (void)allStates();
  ASSERT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
  const unsigned char in[] = {0x02, 0x00, 0x00, 0x00};
  unsigned char out[16] = {};
  CK_ULONG outLen = sizeof out;
  ASSERT_EQ(pcscSlots.Ioctl(slot(0), 0x9C41264C, in, sizeof in, out, &outLen), CKR_OK);
  EXPECT_EQ(outLen, 4u);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
  ASSERT_EQ(fake().controls().size(), 1u);
  const pcscfake::ControlCall c = fake().controls()[0];
  EXPECT_EQ(c.code, 0x9C41264Cu);
  uint32_t word[2];
  ASSERT_EQ(c.send.size(), 12u);
  std::memcpy(word, c.send.data(), 8);
  EXPECT_EQ(word[0], 0x9C41264Cu);
  EXPECT_EQ(word[1], 16u);
  EXPECT_EQ(Bytes(c.send.begin() + 8, c.send.end()), Bytes(in, in + 4));

  // A capacity of 2 receives into 4 bytes and gives back at most 2.
  unsigned char small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  outLen = 2;
  ASSERT_EQ(pcscSlots.Ioctl(slot(0), 0x9C41264C, in, sizeof in, small, &outLen), CKR_OK);
  EXPECT_EQ(outLen, 2u);
  EXPECT_EQ(Bytes(small, small + 4), (Bytes{1, 2, 0xEE, 0xEE}));
  EXPECT_EQ(fake().controls().back().recvLen, 4u);
  std::memcpy(word, fake().controls().back().send.data(), 8);
  EXPECT_EQ(word[1], 2u);

  fake().pushResult("Control", LONG(SCARD_E_NOT_TRANSACTED));
  outLen = sizeof out;
  EXPECT_EQ(pcscSlots.Ioctl(slot(0), 0x9C41264C, in, sizeof in, out, &outLen), VX_E_GENERAL);
  EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), uint32_t(SCARD_E_NOT_TRANSACTED));

  // Reset reconnects with a card reset; the connection is usable afterwards.
  ASSERT_EQ(pcscSlots.Reset(slot(0)), CKR_OK);
  EXPECT_EQ(fake().count("Reconnect"), 1);
  unsigned char resp[8];
  CK_ULONG len = sizeof resp;
  const unsigned char cmd[] = {0x00, 0xCA, 0x01, 0x82, 0x00};
  EXPECT_EQ(pcscSlots.APDU(slot(0), cmd, sizeof cmd, resp, &len), CKR_OK);

  // A control request meets what a transmit meets: a reset by another
  // program is taken up, a service gone is the device removed.
  outLen = sizeof out;
  fake().pushResult("Control", LONG(SCARD_W_RESET_CARD));
  EXPECT_EQ(pcscSlots.Ioctl(slot(0), 0x42000D48, nullptr, 0, out, &outLen), CK_RV(VX_E_DEVICE_BUSY));
  EXPECT_EQ(slot(0)->cardReset, 1u);
  EXPECT_EQ(fake().count("Reconnect"), 2);
  slot(0)->cardReset = 0;
  fake().pushResult("Control", LONG(SCARD_E_NO_SERVICE));
  outLen = sizeof out;
  EXPECT_EQ(pcscSlots.Ioctl(slot(0), 0x42000D48, nullptr, 0, out, &outLen), CK_RV(VX_E_DEVICE_REMOVED));
  len = sizeof resp;
  EXPECT_EQ(pcscSlots.APDU(slot(0), cmd, sizeof cmd, resp, &len), CK_RV(VX_E_DEVICE_REMOVED));
  EXPECT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);
  EXPECT_EQ(pcscSlots.Lock(slot(0)), CKR_DEVICE_REMOVED);
}

TEST_F(PcscEngine, LockHoldsATransactionUntilUnlock) {
  for (bool leopard : {false, true}) {
    SCOPED_TRACE(leopard ? "Mac OS X 10.5" : "other platforms");
    fake().reset();
    if (leopard) vx::pcsc::isLeopard = [] { return true; };
    fake().addReader("Reader A");
    fake().insert("Reader A", kCardAtr);
    start();
    (void)allStates();
    ASSERT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
    EXPECT_EQ(fake().count("BeginTransaction"), 1);
    EXPECT_EQ(fake().count("EndTransaction"), 0);
    ASSERT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);
    EXPECT_EQ(fake().count("EndTransaction"), 1);
    // A failed Lock keeps the slot's context on 10.5 only.
    fake().remove("Reader A");
    EXPECT_EQ(pcscSlots.Lock(slot(0)), CKR_DEVICE_REMOVED);
    EXPECT_EQ(slot(0)->data[vx::pcsc::kSlotContext] != 0, leopard);
    EXPECT_EQ(fake().count("EndTransaction"), 1);  // none was begun
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  }
}

// Through the front end: each call runs inside a transaction, and the card is
// handed back to other programs once the module is idle for its delayed-release
// window, even with a session open.
TEST_F(PcscEngine, TransactionsEndOnceTheModuleIsIdle) {
  for (CK_FLAGS f : {CKF_TOKEN_INITIALIZED, CKF_USER_PIN_INITIALIZED, CKF_LOGIN_REQUIRED})
    vxtest::fakeTokens().tokenFlags[f] = 1;
  fake().addReader("Reader A");
  fake().insert("Reader A", kCardAtr);
  start();
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_SESSION_INFO si;
  ASSERT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
  EXPECT_EQ(fake().count("BeginTransaction"), 1);  // the calls shortly after reuse it
  EXPECT_EQ(fake().count("EndTransaction"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(fake().count("EndTransaction"), 1);
  ASSERT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
  EXPECT_EQ(fake().count("BeginTransaction"), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(fake().count("EndTransaction"), 2);
}

// A reset by another program between the module's transactions, or met by a
// transmit inside one, ends the login: the session falls back to a public
// session and the card keeps working.
TEST_F(PcscEngine, CardResetByAnotherProgramEndsTheLogin) {
  for (CK_FLAGS f : {CKF_TOKEN_INITIALIZED, CKF_USER_PIN_INITIALIZED, CKF_LOGIN_REQUIRED})
    vxtest::fakeTokens().tokenFlags[f] = 1;
  fake().addReader("Reader A");
  fake().insert("Reader A", kCardAtr);
  start();
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_UTF8CHAR pin[] = {'1', '2', '3', '4', '5', '6'};
  auto state = [&] {
    CK_SESSION_INFO si{};
    EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
    return si.state;
  };

  ASSERT_EQ(C_Login(h, CKU_USER, pin, sizeof pin), CKR_OK);
  EXPECT_EQ(state(), CKS_RW_USER_FUNCTIONS);
  std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the card is handed back
  fake().resetByOther("Reader A");
  const int reconnects = fake().count("Reconnect");
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(fake().count("Reconnect"), reconnects + 1);
  EXPECT_EQ(C_Logout(h), CKR_USER_NOT_LOGGED_IN);

  // Inside a call: the token engine's next command meets the reset.
  ASSERT_EQ(C_Login(h, CKU_USER, pin, sizeof pin), CKR_OK);
  EXPECT_EQ(state(), CKS_RW_USER_FUNCTIONS);
  static std::atomic<int> armed;
  static std::atomic<CK_RV> sent;
  armed = 1;
  sent = 0xFFFFFFFF;
  vxtest::fakeTokens().hook = [](const char*, TokenContext* ctx) {
    if (armed.exchange(0) == 0) return;
    const unsigned char cmd[] = {0x00, 0xA4, 0x00, 0x0C};
    unsigned char resp[16];
    CK_ULONG len = sizeof resp;
    sent = ctx->slotEngine->APDU(&ctx->slot, cmd, sizeof cmd, resp, &len);
  };
  fake().pushResult("Transmit", LONG(SCARD_W_RESET_CARD));
  CK_TOKEN_INFO ti;
  (void)C_GetTokenInfo(0, &ti);
  vxtest::fakeTokens().hook = nullptr;
  EXPECT_EQ(sent.load(), CK_RV(VX_E_DEVICE_BUSY));
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(fake().count("Reconnect"), reconnects + 2);
  ASSERT_EQ(C_Login(h, CKU_USER, pin, sizeof pin), CKR_OK);
  EXPECT_EQ(state(), CKS_RW_USER_FUNCTIONS);
}

// The service or the reader gone under a transmit: this and every later
// command of the transaction answer "device removed" without reaching the
// service, the next Lock says so too, and the one after it starts again from
// a fresh context.
TEST_F(PcscEngine, ServiceGoneUnderATransmitIsTheDeviceRemoved) {
  for (LONG gone : {LONG(SCARD_E_NO_SERVICE), LONG(SCARD_E_READER_UNAVAILABLE)}) {
    SCOPED_TRACE(std::to_string(code(gone)));
    fake().reset();
    fake().addReader("Reader A");
    fake().insert("Reader A", kCardAtr);
    start();
    (void)allStates();
    ASSERT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
    const uintptr_t context = slot(0)->data[vx::pcsc::kSlotContext];
    const unsigned char cmd[] = {0x00, 0xA4, 0x00, 0x0C};
    unsigned char resp[16];
    CK_ULONG len = sizeof resp;
    fake().pushResult("Transmit", gone);
    EXPECT_EQ(pcscSlots.APDU(slot(0), cmd, sizeof cmd, resp, &len), CK_RV(VX_E_DEVICE_REMOVED));
    EXPECT_EQ(getErrorInfo(VX_ERRINFO_SYSTEM), code(gone));
    const int transmits = int(fake().transmitPcis().size());
    len = sizeof resp;
    EXPECT_EQ(pcscSlots.APDU(slot(0), cmd, sizeof cmd, resp, &len), CK_RV(VX_E_DEVICE_REMOVED));
    EXPECT_EQ(int(fake().transmitPcis().size()), transmits);
    EXPECT_EQ(convertErrorToPkcs11(VX_E_DEVICE_REMOVED), CKR_DEVICE_REMOVED);
    ASSERT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);
    EXPECT_EQ(pcscSlots.Lock(slot(0)), CKR_DEVICE_REMOVED);
    EXPECT_EQ(slot(0)->data[vx::pcsc::kSlotCard], 0u);
    EXPECT_EQ(slot(0)->data[vx::pcsc::kSlotContext], 0u);
    EXPECT_TRUE(lockFree(lockPath("Reader A")));
    ASSERT_EQ(pcscSlots.Lock(slot(0)), CKR_OK);
    EXPECT_NE(slot(0)->data[vx::pcsc::kSlotContext], context);
    len = sizeof resp;
    EXPECT_EQ(pcscSlots.APDU(slot(0), cmd, sizeof cmd, resp, &len), CKR_OK);
    ASSERT_EQ(pcscSlots.Unlock(slot(0)), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  }
}

// Through the front end with pcscd stopped: the open session answers "device
// removed", then the token is not present; once the service is back the
// reader's card is usable again.
TEST_F(PcscEngine, ServiceStoppedAndStartedAgain) {
  fake().addReader("Reader A");
  fake().insert("Reader A", kCardAtr);
  start();
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  for (const char* op : {"EstablishContext", "ListReaders", "GetStatusChange", "Connect", "Status",
                         "Transmit", "BeginTransaction", "Reconnect"})
    fake().setSticky(op, LONG(SCARD_E_NO_SERVICE));
  CK_SESSION_INFO si;
  EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_DEVICE_REMOVED);
  const CK_RV again = C_GetSessionInfo(h, &si);
  EXPECT_TRUE(again == CKR_DEVICE_REMOVED || again == CKR_SESSION_HANDLE_INVALID) << again;
  EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE h2 = 0;
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h2), CKR_TOKEN_NOT_PRESENT);
  for (const char* op : {"EstablishContext", "ListReaders", "GetStatusChange", "Connect", "Status",
                         "Transmit", "BeginTransaction", "Reconnect"})
    fake().setSticky(op, SCARD_S_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the shared context is probed again
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h2), CKR_OK);
}

// A reader that arrives between the size query and the list does not fail
// the refresh: the list is asked again and the new reader gets its slot.
TEST_F(PcscEngine, ReaderArrivingDuringTheListIsPickedUp) {
  fake().addReader("Reader A");
  start();
  EXPECT_EQ(description(0), "Reader A");
  fake().afterSizeQuery = [] {
    fake().afterSizeQuery = nullptr;
    fake().addReader("Reader B");
  };
  ASSERT_EQ(vx::pcsc::updateReaderList(), SCARD_S_SUCCESS);
  EXPECT_EQ(description(0), "Reader A");
  EXPECT_EQ(description(1), "Reader B");
}

TEST_F(PcscEngine, NoServiceMeansNoCardsAndNoWait) {
  fake().setSticky("EstablishContext", LONG(SCARD_E_NO_SERVICE));
  start();
  const auto t0 = std::chrono::steady_clock::now();
  CK_ULONG n = 99;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 8u);
  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
  CK_SLOT_ID s;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr), CKR_NO_EVENT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
