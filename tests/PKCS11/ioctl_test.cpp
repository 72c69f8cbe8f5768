// Device and token control calls and token information: the VXC_DeviceIOCTL
// code table on fake slots and on real soft slots, VXC_TokenIOCTL's PIN
// evaluation, PIN generation, broken-key check and progress callback, and
// C_GetTokenInfo on the in-memory login engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PKCS11/format.h"
#include "PKCS11/pinpolicy.h"
#include "PKCS11/pkcs_seams.h"
#include "TOOL/paths.h"
#include "support/doubles/login_engine.h"
#include "varnex/vxc.h"

namespace {

using logindouble::calls;
using logindouble::state;
using vxtest::fakeSlots;

CK_BYTE_PTR B(const char* s) { return reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(s)); }

// ---- Device control on fake slots: two hardware slots, one soft-like slot ------------

class DeviceIoctl : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::fakeTokens().reset();
    fakeSlots(0).reset(2);
    fakeSlots(1).reset(1);
    savedName = fakeSlots(1).engine()->name;
    savedDescription = fakeSlots(0).engine()->Description;
    fakeSlots(1).engine()->name = "soft";
    vxtest::installEngines({&fakeSlots(0), &fakeSlots(1)}, &fakeSlots(1));
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    C_Finalize(nullptr);
    vxtest::restoreEngines();
    fakeSlots(1).engine()->name = savedName;
    fakeSlots(0).engine()->Description = savedDescription;
  }
  CK_RV io(CK_SLOT_ID slot, CK_ULONG code, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return VXC_DeviceIOCTL(slot, code, in, inLen, out, outLen);
  }
  const char* savedName = nullptr;
  CK_RV (*savedDescription)(uint32_t, char*, CK_ULONG) = nullptr;
  static constexpr CK_SLOT_ID kVirtual = 3;
};

TEST_F(DeviceIoctl, SlotAndCodeChecks) {
  CK_ULONG len = 10;
  CK_BYTE out[8];
  EXPECT_EQ(io(kVirtual, VXC_DEVICE_IOCTL_GET_EMULATE, nullptr, 0, out, &len), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(io(77, VXC_DEVICE_IOCTL_READER_NAME, nullptr, 0, out, &len), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(io(0, 7, nullptr, 0, out, &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(io(0, 0, nullptr, 0, out, &len), CKR_ARGUMENTS_BAD);
  // Plug-in and plug-out are for soft slots only.
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_PLUG_IN, B("/x\0"), 3, nullptr, nullptr), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_PLUG_OUT, nullptr, 0, nullptr, nullptr), CKR_SLOT_ID_INVALID);
  // A bad plug-out input is refused before the token is entered.
  const int locks = fakeSlots(1).log.count("Lock");
  CK_BYTE two[2] = {1, 1};
  EXPECT_EQ(io(2, VXC_DEVICE_IOCTL_PLUG_OUT, two, 2, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(io(2, VXC_DEVICE_IOCTL_PLUG_OUT, nullptr, 1, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(fakeSlots(1).log.count("Lock"), locks);
  // A path must end inside the given length.
  EXPECT_EQ(io(2, VXC_DEVICE_IOCTL_PLUG_IN, B("/tmp/abc"), 4, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(io(2, VXC_DEVICE_IOCTL_PLUG_IN_PREVIEW, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(DeviceIoctl, ReaderName) {
  CK_ULONG len = 0;
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_READER_NAME, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(io(0, VXC_DEVICE_IOCTL_READER_NAME, nullptr, 0, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 12u);  // "Fake Reader" and its zero
  char out[64];
  len = 11;
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_READER_NAME, nullptr, 0, B(out), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 12u);
  len = sizeof out;
  ASSERT_EQ(io(0, VXC_DEVICE_IOCTL_READER_NAME, nullptr, 0, B(out), &len), CKR_OK);
  EXPECT_STREQ(out, "Fake Reader");
  // An engine that fills the whole buffer without a terminator: the name is
  // cut so that its zero stays inside.
  fakeSlots(0).engine()->Description = [](uint32_t, char* text, CK_ULONG capacity) -> CK_RV {
    std::memset(text, 'N', capacity);
    return CKR_OK;
  };
  len = 0;
  ASSERT_EQ(io(0, VXC_DEVICE_IOCTL_READER_NAME, nullptr, 0, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 260u);
  std::string big(400, '\x01');
  len = CK_ULONG(big.size());
  ASSERT_EQ(io(0, VXC_DEVICE_IOCTL_READER_NAME, nullptr, 0, B(big.data()), &len), CKR_OK);
  EXPECT_EQ(big.substr(0, 259), std::string(259, 'N'));
  EXPECT_EQ(big[259], '\0');
  EXPECT_EQ(big[260], '\x01');
  // A failing engine gives an empty name.
  fakeSlots(0).engine()->Description = [](uint32_t, char*, CK_ULONG) -> CK_RV { return VX_E_NOT_FOUND; };
  len = 0;
  ASSERT_EQ(io(0, VXC_DEVICE_IOCTL_READER_NAME, nullptr, 0, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 1u);
}

TEST_F(DeviceIoctl, EmulationModeAndNameCheck) {
  CK_BYTE v = 9;
  CK_ULONG len = 0;
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_GET_EMULATE, nullptr, 0, &v, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_GET_EMULATE, nullptr, 0, &v, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 1u);
  len = 0;
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_GET_EMULATE, nullptr, 0, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 1u);
  ASSERT_EQ(io(0, VXC_DEVICE_IOCTL_GET_EMULATE, nullptr, 0, &v, &len), CKR_OK);
  EXPECT_EQ(v, 0);

  CK_BYTE on = 1, off = 0;
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_SET_EMULATE, &on, 2, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_SET_EMULATE, nullptr, 1, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_SET_EMULATE, &off, 1, nullptr, nullptr), CKR_FUNCTION_FAILED);  // not on
  ASSERT_EQ(io(2, VXC_DEVICE_IOCTL_SET_EMULATE, &on, 1, nullptr, nullptr), CKR_OK);
  EXPECT_EQ(fakeSlots(1).slots[0].emulate, 1u);
  // Only one slot of the process emulates the reader.
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_SET_EMULATE, &on, 1, nullptr, nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(fakeSlots(0).slots[0].emulate, 0u);
  len = 1;
  ASSERT_EQ(io(2, VXC_DEVICE_IOCTL_GET_EMULATE, nullptr, 0, &v, &len), CKR_OK);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(io(2, VXC_DEVICE_IOCTL_SET_EMULATE, &off, 1, nullptr, nullptr), CKR_OK);
  ASSERT_EQ(io(0, VXC_DEVICE_IOCTL_SET_EMULATE, &on, 1, nullptr, nullptr), CKR_OK);

  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_CHECK_NAME, B("Fake Reader\0"), 12, nullptr, nullptr), CKR_OK);
  EXPECT_NE(io(0, VXC_DEVICE_IOCTL_CHECK_NAME, B("Other\0"), 6, nullptr, nullptr), CKR_OK);
  // Not terminated inside the given length: refused without reading past it.
  EXPECT_EQ(io(0, VXC_DEVICE_IOCTL_CHECK_NAME, B("Fake Reader"), 11, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

// ---- Real soft slots: plug a token file in and out ----------------------------------------

class SoftPlug : public ::testing::Test {
 protected:
  void SetUp() override {
    logindouble::reset();
    vx::seam::EngineSet set{};
    set.slotEngines[0] = &softSlots;
    set.softSlotEngine = &softSlots;
    set.softEngine = &logindouble::engine();
    vx::seam::setEngineSet(&set);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    path = std::string(std::getenv("VARNEX_ROOT")) + "/home/token-" + std::to_string(getpid()) + ".vxv";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("token file", f);
    std::fclose(f);
  }
  void TearDown() override {
    C_Finalize(nullptr);
    vxtest::restoreEngines();
    std::remove(path.c_str());
  }
  std::vector<CK_SLOT_ID> present() {
    CK_SLOT_ID ids[16];
    CK_ULONG n = 16;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    return std::vector<CK_SLOT_ID>(ids, ids + n);
  }
  std::string path;
};

// Waits up to ms for a byte on fd; -1 when none came.
int readByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  unsigned char b = 0;
  return read(fd, &b, 1) == 1 ? b : -1;
}

// A forked child gets a module that was never initialised: its first
// C_Initialize starts clean, it uses the software token with locks and a
// release of its own, and while it idles the parent's calls are not held up
// by a token file lock the child kept.
TEST_F(SoftPlug, AForkedChildStartsUninitialisedAndKeepsNoLockOfTheToken) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded fork";
#endif
  std::string in = path + '\0';
  ASSERT_EQ(VXC_DeviceIOCTL(0, VXC_DEVICE_IOCTL_PLUG_IN, B(in.data()), in.size(), nullptr, nullptr), CKR_OK);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the delayed release has run
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports one bit per failed step and idles until told to end.
    unsigned char failed = 0;
    CK_ULONG n = 0;
    if (C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) failed |= 1;
    if (C_Initialize(nullptr) != CKR_OK) failed |= 2;
    CK_SESSION_HANDLE c = 0;
    CK_SESSION_INFO si;
    if (C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &c) != CKR_OK) failed |= 4;
    if (C_GetSessionInfo(c, &si) != CKR_OK || si.slotID != 0) failed |= 8;
    if (write(toParent[1], &failed, 1) != 1) _exit(2);
    (void)readByte(toChild[0], 20000);
    _exit(0);
  }
  EXPECT_EQ(readByte(toParent[0], 10000), 0);
  CK_SESSION_INFO info;
  auto call = std::async(std::launch::async, [&] { return C_GetSessionInfo(h, &info); });
  // Bounded only so that a failing run ends; the child idles for 20 s.
  EXPECT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const unsigned char end = 1;
  EXPECT_EQ(write(toChild[1], &end, 1), 1);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(call.get(), CKR_OK);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
  EXPECT_EQ(VXC_DeviceIOCTL(0, VXC_DEVICE_IOCTL_PLUG_OUT, nullptr, 0, nullptr, nullptr), CKR_OK);
}

TEST_F(SoftPlug, PlugInListsTheTokenPlugOutEndsItsSessions) {
  EXPECT_TRUE(present().empty());
  std::string in = path + '\0';
  ASSERT_EQ(VXC_DeviceIOCTL(0, VXC_DEVICE_IOCTL_PLUG_IN, B(in.data()), in.size(), nullptr, nullptr), CKR_OK);
  EXPECT_EQ(present(), std::vector<CK_SLOT_ID>{0});
  // The same slot again: occupied.
  EXPECT_EQ(VXC_DeviceIOCTL(0, VXC_DEVICE_IOCTL_PLUG_IN, B(in.data()), in.size(), nullptr, nullptr),
            CKR_FUNCTION_FAILED);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  ASSERT_EQ(VXC_DeviceIOCTL(0, VXC_DEVICE_IOCTL_PLUG_OUT, nullptr, 0, nullptr, nullptr), CKR_OK);
  EXPECT_EQ(C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
  EXPECT_TRUE(present().empty());
  FILE* f = std::fopen(path.c_str(), "rb");  // kept: no delete flag
  EXPECT_NE(f, nullptr);
  if (f) std::fclose(f);
}

// ---- Token control and token information on the login engine ------------------------------

class TokenInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    logindouble::reset();
    tokenObject = logindouble::addTokenObject({{VXCKA_HAS_SO, 1}, {VXCKA_USER_PIN_AGE, 10}}, "Login token");
    policy = logindouble::addPinPolicy({{VXCKA_PIN_MIN_LEN, 8}, {VXCKA_PIN_MIX_CHARS, 1}, {VXCKA_PIN_MAX_REPEATED, 3}});
    key = logindouble::addPrivateKey(false, false);
    logindouble::install(1);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  }
  void TearDown() override {
    C_Finalize(nullptr);
    vxtest::restoreEngines();
    objdouble::reset();
  }
  void setStored(EngineHandle h, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Template* t = objdouble::stored(h);
    ASSERT_NE(t, nullptr);
    if (tFind(t, type) != nullptr) tSet(t, type, value);
    else ASSERT_EQ(tAddValue(t, type, value), CKR_OK);
  }
  CK_ULONG deviceError() {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(rw, &info), CKR_OK);
    return info.ulDeviceError;
  }
  CK_RV evaluate(const std::string& pin, CK_ULONG* score) {
    CK_ULONG len = sizeof *score;
    return VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_EVALUATE, B(pin.c_str()), pin.size(),
                          reinterpret_cast<CK_BYTE_PTR>(score), &len);
  }
  EngineHandle tokenObject = 0, policy = 0, key = 0;
  CK_SESSION_HANDLE rw = 0;
};

TEST_F(TokenInfo, PinEvaluationScoresAndFlags) {
  struct Row {
    std::string pin;
    CK_RV rv;
    CK_ULONG flags;
    CK_ULONG score;
  } rows[] = {
      {"Abcdef12", CKR_OK, 0, 100},
      {"Abcd12", CKR_PIN_LEN_RANGE, VXCKF_PIN_MIN_LEN, 10 + 6 * 90 / 8},
      {"abcdef12", CKR_PIN_INVALID, VXCKF_PIN_MIX_CHARS, 95},
      {"Abbbbb12", CKR_PIN_INVALID, VXCKF_PIN_MAX_REPEATED, 95},
      {"aaaa", CKR_PIN_LEN_RANGE, VXCKF_PIN_MIN_LEN | VXCKF_PIN_MIX_CHARS | VXCKF_PIN_MAX_REPEATED, 10 + 4 * 90 / 8 - 10},
  };
  for (const Row& r : rows) {
    CK_ULONG score = 12345;
    EXPECT_EQ(evaluate(r.pin, &score), r.rv) << r.pin;
    EXPECT_EQ(score, r.score) << r.pin;
    EXPECT_EQ(deviceError(), r.flags) << r.pin;
  }
  // A 32-bit score word is filled as such.
  uint32_t s32 = 0;
  CK_ULONG len = 4;
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_EVALUATE, B("Abcdef12"), 8, reinterpret_cast<CK_BYTE_PTR>(&s32),
                           &len),
            CKR_OK);
  EXPECT_EQ(s32, 100u);
  // The output buffer must have a stated size.
  CK_ULONG score = 0;
  len = 3;
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_EVALUATE, B("Abcdef12"), 8, B("xxxx"), &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_EVALUATE, nullptr, 0, reinterpret_cast<CK_BYTE_PTR>(&score),
                           nullptr),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_EVALUATE, B("Abcdef12"), 8, nullptr, nullptr),
            CKR_ARGUMENTS_BAD);
  // Without a PIN the must-change and age rules are asked.
  state().flags[CKF_USER_PIN_TO_BE_CHANGED] = 1;
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_EVALUATE, nullptr, 0, nullptr, nullptr), CKR_PIN_INVALID);
  EXPECT_EQ(deviceError(), VXCKF_PIN_TO_BE_CHANGED);
}

TEST_F(TokenInfo, GeneratedPinsPassTheirPolicy) {
  CK_ULONG len = 0;
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_GENERATE, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_GENERATE, nullptr, 0, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 8u);
  char buf[32];
  len = 7;
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_GENERATE, nullptr, 0, B(buf), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 8u);
  setStored(policy, VXCKA_PIN_MAX_REPEATED, 0);  // generation ignores the repetition limit
  for (int i = 0; i < 100; ++i) {
    len = sizeof buf | 0x80000000UL;  // the top bit is not part of the size
    ASSERT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_GENERATE, nullptr, 0, B(buf), &len), CKR_OK);
    ASSERT_EQ(len, 8u);
    CK_ULONG score = 0;
    ASSERT_EQ(evaluate(std::string(buf, len), &score), CKR_OK) << std::string(buf, len);
    ASSERT_EQ(score, 100u);
  }
}

TEST_F(TokenInfo, BrokenKeyCheckAndProgressCallback) {
  CK_OBJECT_HANDLE h = 0;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
  ASSERT_EQ(C_FindObjectsInit(rw, &a, 1), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(C_FindObjects(rw, &h, 1, &n), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(rw), CKR_OK);
  ASSERT_EQ(n, 1u);
  ASSERT_EQ(VXC_TokenIOCTL(rw, h, VXC_TOKEN_IOCTL_CHECK_BROKEN_KEY, nullptr, 0, nullptr, nullptr), CKR_OK);
  EXPECT_EQ(state().lastKey, key);
  state().failures["CheckBrokenPrvKey"] = CKR_KEY_FUNCTION_NOT_PERMITTED;
  EXPECT_EQ(VXC_TokenIOCTL(rw, h, VXC_TOKEN_IOCTL_CHECK_BROKEN_KEY, nullptr, 0, nullptr, nullptr),
            CKR_KEY_FUNCTION_NOT_PERMITTED);
  // A data object is not a private key.
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &no, 1}};
  CK_OBJECT_HANDLE d = 0;
  ASSERT_EQ(C_CreateObject(rw, t, 2, &d), CKR_OK);
  EXPECT_EQ(VXC_TokenIOCTL(rw, d, VXC_TOKEN_IOCTL_CHECK_BROKEN_KEY, nullptr, 0, nullptr, nullptr),
            CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0x0ABCDE, VXC_TOKEN_IOCTL_CHECK_BROKEN_KEY, nullptr, 0, nullptr, nullptr),
            CKR_OBJECT_HANDLE_INVALID);

  VXC_PROGRESS_CALLBACK cb = [](unsigned long, unsigned long) -> unsigned long { return 0; };
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_SET_PROGRESS, reinterpret_cast<CK_BYTE_PTR>(&cb), 4, nullptr,
                           nullptr),
            CKR_ARGUMENTS_BAD);  // a function pointer does not fit 4 bytes
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_SET_PROGRESS, reinterpret_cast<CK_BYTE_PTR>(&cb), sizeof cb,
                           nullptr, nullptr),
            CKR_SESSION_HANDLE_INVALID);  // not a formatting session
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, 9, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(TokenInfo, FormattingSessionsAreRefused) {
  pkcsLock();
  PkcsToken* token = findTokenBySessionHandle(rw);
  PkcsSession* s = findSession(token, rw);
  s->formatting = 1;
  pkcsUnlock();
  CK_ULONG len = 32;
  char buf[32];
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_EVALUATE, nullptr, 0, nullptr, nullptr),
            CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(VXC_TokenIOCTL(rw, 0, VXC_TOKEN_IOCTL_PIN_GENERATE, nullptr, 0, B(buf), &len),
            CKR_SESSION_HANDLE_INVALID);
  pkcsLock();
  s->formatting = 0;
  pkcsUnlock();
}

TEST_F(TokenInfo, ProgressCallbackOfAFormattingSession) {
  ASSERT_EQ(C_CloseSession(rw), CKR_OK);
  rw = 0;
  CK_SESSION_HANDLE fh = 0;
  CK_UTF8CHAR label[] = "Formatted";
  ASSERT_EQ(VXC_InitTokenInit(0, B("so123456"), 8, 0, label, &fh), CKR_OK);
  VXC_PROGRESS_CALLBACK cb = [](unsigned long, unsigned long) -> unsigned long { return 0; };
  ASSERT_EQ(VXC_TokenIOCTL(fh, 0, VXC_TOKEN_IOCTL_SET_PROGRESS, reinterpret_cast<CK_BYTE_PTR>(&cb), sizeof cb, nullptr,
                           nullptr),
            CKR_OK);
  pkcsLock();
  PkcsSession* s = findSession(findTokenBySessionHandle(fh), fh);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->formatParams->progress, cb);
  EXPECT_EQ(s->formatParams->progressContext, fh);
  pkcsUnlock();
  // The PIN calls of the control call refuse a formatting session.
  CK_ULONG len = 0;
  EXPECT_EQ(VXC_TokenIOCTL(fh, 0, VXC_TOKEN_IOCTL_PIN_GENERATE, nullptr, 0, nullptr, &len), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_CloseSession(fh), CKR_OK);
}

std::string field(const CK_UTF8CHAR* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST_F(TokenInfo, FixedFieldsCountsAndFlags) {
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  CK_TOKEN_INFO info;
  std::memset(&info, 0x55, sizeof info);
  ASSERT_EQ(C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(field(info.label, 32), "Login token" + std::string(21, ' '));
  EXPECT_EQ(field(info.manufacturerID, 32), "Talvor Ltd." + std::string(21, ' '));
  EXPECT_EQ(field(info.model, 16), "Varnex" + std::string(10, ' '));
  EXPECT_EQ(field(info.serialNumber, 16), "LOGIN0001" + std::string(7, ' '));
  EXPECT_EQ(field(info.utcTime, 16), std::string(16, '\0'));
  EXPECT_EQ(info.ulMaxSessionCount, 0u);
  EXPECT_EQ(info.ulMaxRwSessionCount, 0u);
  EXPECT_EQ(info.ulSessionCount, 2u);
  EXPECT_EQ(info.ulRwSessionCount, 1u);
  EXPECT_EQ(info.ulMaxPinLen, 255u);
  EXPECT_EQ(info.ulMinPinLen, 8u);
  EXPECT_EQ(info.ulTotalPublicMemory, 65536u);
  EXPECT_EQ(info.ulTotalPrivateMemory, 65536u);
  EXPECT_EQ(info.ulFreePublicMemory, 32768u);
  EXPECT_EQ(info.ulFreePrivateMemory, 32768u);
  EXPECT_EQ(info.hardwareVersion.major, 3);
  EXPECT_EQ(info.hardwareVersion.minor, 1);
  EXPECT_EQ(info.firmwareVersion.major, 4);
  EXPECT_EQ(info.firmwareVersion.minor, 2);
  // The engine answers login, PIN and initialised; it leaves the dual-crypto
  // answer alone, so its preset stands.
  EXPECT_EQ(info.flags,
            CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | CKF_DUAL_CRYPTO_OPERATIONS);
  EXPECT_EQ(C_GetTokenInfo(0, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_SLOT_ID_INVALID);  // the virtual token
  EXPECT_EQ(C_GetTokenInfo(9, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(TokenInfo, LabelsUninitialisedTokensAndPolicyAge) {
  CK_TOKEN_INFO info;
  Template* to = objdouble::stored(tokenObject);
  TemplateAttr* label = tFind(to, CKA_LABEL);
  ASSERT_NE(label, nullptr);
  const std::string longLabel(40, 'L');
  ASSERT_EQ(aAlloc(label, 40), CKR_OK);
  std::memcpy(label->data, longLabel.data(), 40);
  ASSERT_EQ(C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(field(info.label, 32), std::string(32, 'L'));
  // A stored label whose 32nd byte starts a character: the field ends before it.
  const std::string utf8Label = std::string(31, 'L') + "\xC3\xA9" + "LLLLLLL";
  ASSERT_EQ(aAlloc(label, 40), CKR_OK);
  std::memcpy(label->data, utf8Label.data(), 40);
  ASSERT_EQ(C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(field(info.label, 32), std::string(31, 'L') + ' ');

  // An expired PIN shows as to be changed.
  setStored(policy, VXCKA_PIN_MAX_AGE, 5);
  ASSERT_EQ(C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
  setStored(policy, VXCKA_PIN_MAX_AGE, 0);

  state().flags[CKF_TOKEN_INITIALIZED] = 0;
  ASSERT_EQ(C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(field(info.label, 32), std::string(32, ' '));
  state().flags[CKF_TOKEN_INITIALIZED] = 1;

  // A failing flag query fails the call: the flags gathered before it would
  // describe another token (without CKF_TOKEN_INITIALIZED: a blank one).
  state().failures["GetTokenFlag:" + std::to_string(CKF_USER_PIN_INITIALIZED)] = CKR_DEVICE_ERROR;
  EXPECT_EQ(C_GetTokenInfo(0, &info), CKR_DEVICE_ERROR);
  state().failures.clear();

  for (const char* op : {"CheckValidFormat", "GetTokenTotalMem", "GetTokenFreeMem", "GetTokenHW", "GetTokenFW"}) {
    state().failures[op] = CKR_DEVICE_ERROR;
    EXPECT_EQ(C_GetTokenInfo(0, &info), CKR_DEVICE_ERROR) << op;
    state().failures.clear();
  }
}

TEST_F(TokenInfo, NoTokenObjectFails) {
  // The token object becomes another feature object; a fresh start forgets
  // the object records made so far.
  setStored(tokenObject, CKA_HW_FEATURE_TYPE, vxckh_Battery);
  CK_TOKEN_INFO info;
  C_Finalize(nullptr);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_GetTokenInfo(0, &info), CKR_FUNCTION_FAILED);
}

}  // namespace
