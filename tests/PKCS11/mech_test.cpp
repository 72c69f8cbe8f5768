// The mechanism table through C_GetMechanismList and C_GetMechanismInfo,
// random numbers, and the HOTP mechanism (RFC 4226 values) in the host and on
// a token that computes it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PKCS11/mech.h"
#include "support/doubles/fake_engines.h"
#include "support/doubles/objects_engine.h"
#include "support/p11test.h"
#include "varnex/vxc.h"
#include "varnex/vxprop.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Fixture for all the tests here. Slot 0 is served by the slot, token and object doubles, and h is
// the session that startModule opens; the host-side tests work on it, while the token tests open
// their own session on slot 0.
class Mech : public ::testing::Test {
 protected:
  CK_SESSION_HANDLE h = 0;
  void SetUp() override {
    // An earlier test may have left a cached setting behind; it has to go before the module starts
    // and reads the mechanism table.
    mechForgetHardwareOnly();
    objdouble::reset();
    // Set after the reset, which would otherwise put the field back.
    objdouble::state().loginRequired = 0;
    vxtest::fakeTokens().reset();
    vxtest::fakeSlots(0).reset(1);
    p11test::takeObjectCalls(vxtest::fakeTokens().engine(), p11test::kRandomOtp);
    p11test::startModule(&h);
  }
  void TearDown() override {
    // The property goes first and the cached value second, so that the next read finds the
    // default. The module stops before the object double is reset, so calls made while stopping
    // still meet the state of the test.
    vxPropReset("MechHardwareOnly");
    mechForgetHardwareOnly();
    p11test::stopModule();
    objdouble::reset();
  }
  // The virtual token takes the last slot, so its number is the token count less one.
  static CK_SLOT_ID virtualSlot() { return getPkcsTokensCount() - 1; }
  // Asks for the count with a null buffer, then fills a vector of that size and trims it to the
  // count of the second call. Being static, it can be called from the lambda of the child process
  // test, which captures nothing.
  static std::vector<CK_MECHANISM_TYPE> list(CK_SLOT_ID slot) {
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetMechanismList(slot, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> v(n);
    EXPECT_EQ(C_GetMechanismList(slot, v.data(), &n), CKR_OK);
    v.resize(n);
    return v;
  }
  // An HOTP key (RFC 4226 secret) with the stored counter.
  CK_OBJECT_HANDLE hotpKey(CK_SESSION_HANDLE s, uint64_t counter, bool token = false) {
    CK_OBJECT_CLASS cls = CKO_OTP_KEY;
    CK_KEY_TYPE kt = CKK_HOTP;
    // The key is public because a private object would need a logged-in user under PKCS#11.
    CK_BBOOL yes = CK_TRUE, tok = token ? CK_TRUE : CK_FALSE, no = CK_FALSE;
    std::string secret = "12345678901234567890";
    unsigned char c[8];
    // The counter is stored with its highest byte first: 0x100 becomes six zero bytes, then 01 and
    // 00.
    for (int i = 0; i < 8; ++i) c[i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    // The attributes point at the locals above, so the template can be used only until this method
    // returns.
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &kt, sizeof kt},
                                   {CKA_TOKEN, &tok, 1},
                                   {CKA_PRIVATE, &no, 1},
                                   {CKA_VALUE, secret.data(), secret.size()},
                                   {CKA_SIGN, &yes, 1},
                                   {CKA_VERIFY, &yes, 1},
                                   {CKA_OTP_COUNTER, c, 8}};
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(C_CreateObject(s, t.data(), t.size(), &o), CKR_OK);
    return o;
  }
  // Reads the counter back from the object, the reverse of the byte order in hotpKey, so a test
  // can tell whether an operation moved it.
  uint64_t storedCounter(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
    unsigned char c[8];
    CK_ATTRIBUTE a = {CKA_OTP_COUNTER, c, 8};
    EXPECT_EQ(C_GetAttributeValue(s, o, &a, 1), CKR_OK);
    uint64_t v = 0;
    // Each byte shifts the earlier ones up: the final bytes 01 00 give 1, then (1 << 8) | 0 = 256.
    for (unsigned char b : c) v = (v << 8) | b;
    return v;
  }
  // Builds an HOTP mechanism and owns the values its parameters point to. A copy would still point
  // into the original, and the object must outlive the calls that use the mechanism. Each
  // with-method is meant for one call: a second would add an entry that shares the same member.
  struct Params {
    std::vector<CK_OTP_PARAM> p;
    CK_FLAGS flags = 0;
    unsigned char counter[8] = {};
    CK_ULONG outLen = 6;
    CK_OTP_PARAMS op{};
    CK_MECHANISM mech{CKM_HOTP, nullptr, 0};
    Params& withFlags(CK_FLAGS f) {
      flags = f;
      // The entry takes the address of the member, not of the argument f, which is gone after the
      // return.
      p.push_back({CK_OTP_FLAGS, &flags, sizeof flags});
      return *this;
    }
    Params& withCounter(uint64_t c) {
      for (int i = 0; i < 8; ++i) counter[i] = static_cast<unsigned char>(c >> (56 - 8 * i));
      p.push_back({CK_OTP_COUNTER, counter, 8});
      return *this;
    }
    CK_MECHANISM* get() {
      // The list address is taken here and not earlier, because p may move its storage as entries
      // are added. Without entries the mechanism carries a null list with count 0.
      op = {p.empty() ? nullptr : p.data(), p.size()};
      mech = {CKM_HOTP, &op, sizeof op};
      return &mech;
    }
  };
  // The six digits of a C_Sign with the parameters.
  std::string otp(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k, Params& p, CK_RV* rv = nullptr) {
    // A failure of either call gives an empty string, and rv then holds the result of the call
    // that failed.
    CK_RV r = C_SignInit(s, p.get(), k);
    if (rv) *rv = r;
    if (r != CKR_OK) return "";
    // The output starts with structures that hold pointers, hence the alignment. With 8-byte
    // CK_ULONG and pointers, the info takes bytes 0 to 15, the parameter 16 to 39, and the digits
    // start at 40.
    alignas(8) unsigned char out[kOtpOutputLen];
    CK_ULONG n = sizeof out;
    r = C_Sign(s, nullptr, 0, out, &n);
    if (rv) *rv = r;
    if (r != CKR_OK) return "";
    CK_OTP_SIGNATURE_INFO info;
    std::memcpy(&info, out, sizeof info);
    EXPECT_EQ(info.ulCount, 1u);
    // The pointers inside the output must lead back into the caller's own buffer, here to the
    // parameter right behind the info and below to the digits behind that.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(info.pParams), out + sizeof info);
    CK_OTP_PARAM param;
    std::memcpy(&param, out + sizeof info, sizeof param);
    EXPECT_EQ(param.type, CK_OTP_VALUE);
    EXPECT_EQ(param.ulValueLen, 6u);
    EXPECT_EQ(static_cast<unsigned char*>(param.pValue), out + sizeof info + sizeof param);
    return std::string(reinterpret_cast<char*>(out + sizeof info + sizeof param), 6);
  }
};

// The index is the counter: kRfc4226[3] is the code for counter 3 with the secret used in hotpKey.
const char* kRfc4226[] = {"755224", "287082", "359152", "969429", "338314",
                          "254676", "287922", "162583", "399871", "520489"};

TEST_F(Mech, ListFollowsTheTableOnTheVirtualToken) {
  std::vector<CK_MECHANISM_TYPE> v = list(virtualSlot());
  // Stops the test on a wrong size, since the loop below indexes v by table row.
  ASSERT_EQ(v.size(), size_t(MECHANISM_ROWS));
  for (int i = 0; i < MECHANISM_ROWS; ++i) EXPECT_EQ(v[size_t(i)], mechanisms[i].mechanism);
  // One entry too few: the call must fail and still report the full count needed.
  CK_ULONG n = MECHANISM_ROWS - 1;
  EXPECT_EQ(C_GetMechanismList(virtualSlot(), v.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, CK_ULONG(MECHANISM_ROWS));
  EXPECT_EQ(C_GetMechanismList(virtualSlot(), v.data(), nullptr), CKR_ARGUMENTS_BAD);
  // The size units depend on the mechanism: AES and DES rows count bytes (24 for a triple DES
  // key), RSA rows count bits. The flags are compared whole, so a CKF_HW on the virtual token
  // would fail the test.
  struct {
    CK_MECHANISM_TYPE m;
    CK_ULONG min, max;
    CK_FLAGS flags;
  } rows[] = {{CKM_DES3_CBC, 24, 24, CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP},
              {CKM_SHA256, 0, 0, CKF_DIGEST},
              {CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE},
              {CKM_DES2_KEY_GEN, 16, 16, CKF_GENERATE},
              {CKM_PBE_SHA1_RC4_40, 40, 40, CKF_GENERATE},
              {CKM_PBA_SHA1_WITH_SHA1_HMAC, 160, 160, CKF_GENERATE},
              {CKM_RC4, 8, 2048, CKF_ENCRYPT | CKF_DECRYPT},
              {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, CKF_GENERATE_KEY_PAIR},
              {CKM_HOTP, 20, 32, CKF_SIGN | CKF_VERIFY}};
  for (auto& r : rows) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(C_GetMechanismInfo(virtualSlot(), r.m, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, r.min) << r.m;
    EXPECT_EQ(info.ulMaxKeySize, r.max) << r.m;
    EXPECT_EQ(info.flags, r.flags) << r.m;
  }
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(C_GetMechanismInfo(virtualSlot(), 0x80000000UL, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_GetMechanismInfo(virtualSlot(), CKM_SHA256, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(Mech, TokenCapabilitiesAndKeyTypes) {
  // A reference into the double, so each change below reaches the next query without restarting
  // the module.
  HardwareCaps& caps = objdouble::state().caps;
  caps.rsaPrivate = 1;
  caps.rsaMinKeyBitSize = 1024;
  caps.rsaMaxKeyBitSize = 4096;
  caps.strictFips = 1;
  std::vector<CK_MECHANISM_TYPE> v = list(0);
  // With strictFips set exactly one row drops out, raw RSA, and C_GetMechanismInfo must refuse it
  // as well.
  EXPECT_EQ(v.size(), size_t(MECHANISM_ROWS - 1));
  EXPECT_EQ(std::count(v.begin(), v.end(), CKM_RSA_X_509), 0);
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(C_GetMechanismInfo(0, CKM_RSA_X_509, &info), CKR_MECHANISM_INVALID);
  ASSERT_EQ(C_GetMechanismInfo(0, CKM_RSA_PKCS, &info), CKR_OK);
  // The limits are those the token reports, not the 512 to 2048 bits seen on the virtual token's
  // RSA key pair row.
  EXPECT_EQ(info.ulMinKeySize, 1024u);
  EXPECT_EQ(info.ulMaxKeySize, 4096u);
  EXPECT_NE(info.flags & CKF_HW, 0u);
  caps.hotp = 1;
  caps.hotpMinKeySize = 16;
  ASSERT_EQ(C_GetMechanismInfo(0, CKM_HOTP, &info), CKR_OK);
  // Here too the token's value counts: 16, where the virtual token answers 20.
  EXPECT_EQ(info.ulMinKeySize, 16u);
  EXPECT_NE(info.flags & CKF_HW, 0u);
  // A token that supports no key type lists the key-less rows only, and
  // answers the others as mechanisms it does not have.
  objdouble::state().keyTypeResult = CKR_KEY_TYPE_INCONSISTENT;
  v = list(0);
  EXPECT_EQ(v.size(), 8u);
  EXPECT_EQ(C_GetMechanismInfo(0, CKM_DES3_CBC, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_GetMechanismInfo(0, CKM_SHA_1, &info), CKR_OK);
}

// The value is cached for the life of the process (here and in the object
// layer), so the check runs in a child process. A forked child starts with an
// uninitialised module and opens its own virtual session.
TEST_F(Mech, HardwareOnlyLeavesTheRsaRowsAndHotp) {
  // The fast style forks without running the test binary again, so the body starts from the state
  // of this process.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto body = []() {
    CK_SESSION_HANDLE h = 0;
    // Each failed step returns its own number, so the exit code tells which one broke.
    if (C_Initialize(nullptr) != CKR_OK || VXC_CreateVirtualSession(&h) != CKR_OK) return 5;
    vxPropSetInt("MechHardwareOnly", 1);
    // The value may already have been read during C_Initialize; without this call the new property
    // could go unseen.
    mechForgetHardwareOnly();
    std::vector<CK_MECHANISM_TYPE> v = list(virtualSlot());
    std::vector<CK_MECHANISM_TYPE> want = {CKM_HOTP,         CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS,       CKM_RSA_X_509,
                                           CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS,         CKM_SHA256_RSA_PKCS};
    // Compares the order as well as the content.
    if (v != want) return 1;
    CK_MECHANISM m = {CKM_DES_CBC, nullptr, 0};
    // The key handle is made up, so the mechanism must be refused before the key is looked up, or
    // another error would come back.
    if (C_EncryptInit(h, &m, 0x0FFFFFFF) != CKR_MECHANISM_INVALID) return 2;
    CK_MECHANISM_INFO info;
    if (C_GetMechanismInfo(virtualSlot(), CKM_SHA_1, &info) != CKR_MECHANISM_INVALID) return 3;
    // Read once: a later change has no effect.
    vxPropReset("MechHardwareOnly");
    if (list(virtualSlot()).size() != want.size()) return 4;
    return 0;
  };
  // _Exit skips the exit handlers and static destructors that the child inherited from the test
  // process.
  EXPECT_EXIT(std::_Exit(body()), ::testing::ExitedWithCode(0), "");
}

// A fork while the job worker gives a token's device up (outside the module
// lock, inside the slot engine) waits for the release to end: the engine's
// own lock (here the hook's, like a PC/SC client library's) is never copied
// held into the child, whose C_Initialize and slot list use the engine.
TEST_F(Mech, AForkWaitsForTheDelayedReleaseOfATokenDevice) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded fork";
#endif
  // These are static so that the hook can use them without a capture.
  static std::mutex engineLock;
  static std::atomic<bool> releasing{false};
  static pthread_t mainThread;
  mainThread = pthread_self();
  releasing = false;
  vxtest::fakeSlots(0).hook = [](const char* op, uint32_t) {
    // Held during the sleep below, so once releasing is true the lock stays taken for about 300
    // ms, and the fork falls into that window.
    std::lock_guard<std::mutex> g(engineLock);
    // Only an Unlock from a thread other than the test's own counts as the delayed release; those
    // made by the test thread pass without the wait.
    if (std::strcmp(op, "Unlock") == 0 && !pthread_equal(pthread_self(), mainThread)) {
      releasing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  };
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  // Waits at most 300 times 10 ms, about 3 seconds, for the worker to begin the release.
  for (int i = 0; i < 300 && !releasing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(releasing);
  // Were the fork not held back, the child would get engineLock locked by a thread that does not
  // exist there, and its first slot call through the hook would hang.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);  // a deadlocked child ends by the signal
    CK_ULONG n = 0;
    _exit(C_Initialize(nullptr) == CKR_OK && C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK ? 0 : 1);
  }
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by the alarm fails the WIFEXITED half, a failed module call the exit code half.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Removed so that the slot calls of TearDown and of later tests no longer go through this hook.
  vxtest::fakeSlots(0).hook = nullptr;
}

TEST_F(Mech, RandomNumbers) {
  unsigned char a[100] = {}, b[100] = {};
  EXPECT_EQ(C_GenerateRandom(h, a, sizeof a), CKR_OK);
  EXPECT_EQ(C_GenerateRandom(h, b, sizeof b), CKR_OK);
  // Two equal runs of 100 random bytes are too unlikely to matter, so equality means the generator
  // repeats or writes nothing.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // A null buffer is accepted when the length is 0, and refused below when it is not.
  EXPECT_EQ(C_GenerateRandom(h, nullptr, 0), CKR_OK);
  EXPECT_EQ(C_GenerateRandom(h, nullptr, 5), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SeedRandom(h, a, 7), CKR_OK);
  EXPECT_EQ(C_SeedRandom(h, nullptr, 7), CKR_ARGUMENTS_BAD);
  // A token that makes random numbers is asked, and its failure passes.
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(C_GenerateRandom(s, a, 10), CKR_OK);
  // Without the capability the host makes the numbers, even on a token session.
  EXPECT_EQ(objdouble::state().randomCalls, 0);
  objdouble::state().caps.rndGenerate = 1;
  EXPECT_EQ(C_GenerateRandom(s, a, 10), CKR_OK);
  EXPECT_EQ(objdouble::state().randomCalls, 1);
  // The double fills the buffer with 0, 1, 2 and so on, which shows that the token's bytes reach
  // the caller unchanged.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a[i], i);
  objdouble::state().randomResult = CKR_DEVICE_ERROR;
  EXPECT_EQ(C_GenerateRandom(s, a, 10), CKR_DEVICE_ERROR);
}

TEST_F(Mech, HotpInTheHostFollowsRfc4226) {
  for (uint64_t c = 0; c < 10; ++c) {
    CK_OBJECT_HANDLE k = hotpKey(h, c);
    Params p;
    // Without parameters the code belongs to the stored counter, which stays where it is.
    EXPECT_EQ(otp(h, k, p), kRfc4226[c]) << c;
    EXPECT_EQ(storedCounter(h, k), c);
    // The table ends at counter 9, so the step to the next code is left out there. For c = 3 the
    // first code is 969429, and CKF_NEXT_OTP then stores 4 and gives 338314.
    if (c < 9) {
      Params next;
      next.withFlags(CKF_NEXT_OTP);
      EXPECT_EQ(otp(h, k, next), kRfc4226[c + 1]);
      EXPECT_EQ(storedCounter(h, k), c + 1);
    }
    ASSERT_EQ(C_DestroyObject(h, k), CKR_OK);
  }
  CK_OBJECT_HANDLE k = hotpKey(h, 5);
  Params ex;
  ex.withFlags(CKF_EXCLUDE_COUNTER);
  // With the counter excluded the code is that of counter 0, although 5 is stored.
  EXPECT_EQ(otp(h, k, ex), kRfc4226[0]);
  Params given;
  given.withCounter(9);
  EXPECT_EQ(otp(h, k, given), kRfc4226[9]);
  // A counter passed as a parameter serves that one calculation and leaves the stored 5 alone.
  EXPECT_EQ(storedCounter(h, k), 5u);
  ASSERT_EQ(C_DestroyObject(h, k), CKR_OK);
  // The carry runs into the next byte.
  k = hotpKey(h, 0xFF);
  Params next;
  next.withFlags(CKF_NEXT_OTP);
  std::string v;
  EXPECT_NE(otp(h, k, next), "");
  // 0xFF plus one must clear the last byte and raise the one before it. The table has no code for
  // this counter, so only the presence of a code is checked above.
  EXPECT_EQ(storedCounter(h, k), 0x100u);
  // Size query, a short buffer, then verification.
  Params p;
  // One C_SignInit serves the three C_Sign calls below: neither the size query nor a short buffer
  // ends the operation.
  ASSERT_EQ(C_SignInit(h, p.get(), k), CKR_OK);
  CK_ULONG n = 0;
  EXPECT_EQ(C_Sign(h, nullptr, 0, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, kOtpOutputLen);
  alignas(8) unsigned char out[kOtpOutputLen];
  n = kOtpOutputLen - 1;
  EXPECT_EQ(C_Sign(h, nullptr, 0, out, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, kOtpOutputLen);
  n = sizeof out;
  EXPECT_EQ(C_Sign(h, nullptr, 0, out, &n), CKR_OK);
  CK_OTP_PARAM mine;
  std::memcpy(&mine, out + sizeof(CK_OTP_SIGNATURE_INFO), sizeof mine);
  std::string digits(static_cast<char*>(mine.pValue), 6);
  char buf[6];
  std::memcpy(buf, digits.data(), 6);
  // The signature handed to C_Verify is a CK_OTP_PARAM pointing at the digits, not the bare
  // digits.
  CK_OTP_PARAM sig = {CK_OTP_VALUE, buf, 6};
  // p has no flags, so verification uses the same stored counter as the signature, and that
  // counter has not moved since.
  ASSERT_EQ(C_VerifyInit(h, p.get(), k), CKR_OK);
  EXPECT_EQ(C_Verify(h, nullptr, 0, reinterpret_cast<unsigned char*>(&sig), sizeof sig), CKR_OK);
  // Picks a digit that is sure to differ: 0 turns into 1, anything else into 0.
  buf[5] = buf[5] == '0' ? '1' : '0';
  ASSERT_EQ(C_VerifyInit(h, p.get(), k), CKR_OK);
  EXPECT_EQ(C_Verify(h, nullptr, 0, reinterpret_cast<unsigned char*>(&sig), sizeof sig), CKR_SIGNATURE_INVALID);
  // The failed check ended the operation, so each further attempt needs a new C_VerifyInit.
  EXPECT_EQ(C_Verify(h, nullptr, 0, reinterpret_cast<unsigned char*>(&sig), sizeof sig), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(C_VerifyInit(h, p.get(), k), CKR_OK);
  EXPECT_EQ(C_Verify(h, nullptr, 0, reinterpret_cast<unsigned char*>(&sig), sizeof sig - 1), CKR_SIGNATURE_INVALID);
  CK_OTP_PARAM nullValue = {CK_OTP_VALUE, nullptr, 6};
  ASSERT_EQ(C_VerifyInit(h, p.get(), k), CKR_OK);
  EXPECT_EQ(C_Verify(h, nullptr, 0, reinterpret_cast<unsigned char*>(&nullValue), sizeof nullValue),
            CKR_SIGNATURE_INVALID);
  // HOTP is single-part only.
  ASSERT_EQ(C_SignInit(h, p.get(), k), CKR_OK);
  EXPECT_EQ(C_SignUpdate(h, out, 1), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(Mech, HotpParameterRefusals) {
  CK_OBJECT_HANDLE k = hotpKey(h, 0);
  CK_ULONG eight = 8, six = 6;
  CK_FLAGS f1 = CKF_NEXT_OTP, f2 = CKF_NEXT_OTP | CKF_EXCLUDE_COUNTER, f4 = CKF_EXCLUDE_COUNTER;
  unsigned char c8[8] = {}, c7[7] = {};
  // In order: a length other than 6, flags given twice, a value as input, type 7, a counter
  // together with CKF_NEXT_OTP, a counter of 7 bytes, two flags that exclude each other, and two
  // values whose size is 4 instead of that of their type.
  std::vector<std::vector<CK_OTP_PARAM>> bad = {
      {{CK_OTP_OUTPUT_LENGTH, &eight, sizeof eight}},
      {{CK_OTP_FLAGS, &f4, sizeof f4}, {CK_OTP_FLAGS, &f4, sizeof f4}},
      {{CK_OTP_VALUE, c8, 6}},
      {{7, c8, 1}},
      {{CK_OTP_COUNTER, c8, 8}, {CK_OTP_FLAGS, &f1, sizeof f1}},
      {{CK_OTP_COUNTER, c7, 7}},
      {{CK_OTP_FLAGS, &f2, sizeof f2}},
      {{CK_OTP_FLAGS, &f4, 4}},
      {{CK_OTP_OUTPUT_LENGTH, &six, 4}},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    CK_OTP_PARAMS op = {bad[i].data(), bad[i].size()};
    CK_MECHANISM m = {CKM_HOTP, &op, sizeof op};
    // A refused init must leave no operation behind, or the next round would report an active
    // operation instead.
    EXPECT_EQ(C_SignInit(h, &m, k), CKR_MECHANISM_PARAM_INVALID) << i;
  }
  CK_OTP_PARAMS op = {nullptr, 0};
  // The empty list itself is valid; the refusal comes from the parameter length, which is not that
  // of CK_OTP_PARAMS.
  CK_MECHANISM m = {CKM_HOTP, &op, 8};
  EXPECT_EQ(C_SignInit(h, &m, k), CKR_MECHANISM_PARAM_INVALID);
  // A count of 2 without a list must be caught before the entries are read.
  CK_OTP_PARAMS nullList = {nullptr, 2};
  CK_MECHANISM mn = {CKM_HOTP, &nullList, sizeof nullList};
  EXPECT_EQ(C_SignInit(h, &mn, k), CKR_MECHANISM_PARAM_INVALID);
  // Asking for 6 digits is allowed, as that is the length produced anyway.
  CK_OTP_PARAM ok = {CK_OTP_OUTPUT_LENGTH, &six, sizeof six};
  CK_OTP_PARAMS good = {&ok, 1};
  CK_MECHANISM mg = {CKM_HOTP, &good, sizeof good};
  EXPECT_EQ(C_SignInit(h, &mg, k), CKR_OK);
  // HOTP in the host writes the counter back: a read-only session is refused.
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  CK_SESSION_HANDLE rw = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  // The key has to be a token object, made through the read-write session, because a read-only
  // session may still change session objects.
  CK_OBJECT_HANDLE tk = hotpKey(rw, 0, true);
  CK_OTP_PARAMS none = {nullptr, 0};
  CK_MECHANISM mnone = {CKM_HOTP, &none, sizeof none};
  // Refused already at the init, even though no flag asks for the counter to move.
  EXPECT_EQ(C_SignInit(ro, &mnone, tk), CKR_SESSION_READ_ONLY);
}

TEST_F(Mech, HotpOnATokenThatComputesIt) {
  objdouble::state().caps.hotp = 1;
  objdouble::state().caps.hotpMinKeySize = 20;
  objdouble::state().caps.hotpMaxKeySize = 32;
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_OBJECT_HANDLE k = hotpKey(s, 3, true);
  Params ex;
  ex.withFlags(CKF_EXCLUDE_COUNTER);
  // The double's fixed answer, not a code from the table, proves that the token did the
  // calculation.
  EXPECT_EQ(otp(s, k, ex), "123456");
  EXPECT_EQ(objdouble::state().otpCalls, 1);
  // The flag must reach the token, since the host does not apply it here.
  EXPECT_EQ(objdouble::state().lastExcludeCounter, CKF_EXCLUDE_COUNTER);
  Params next;
  next.withFlags(CKF_NEXT_OTP);
  CK_RV rv = CKR_OK;
  otp(s, k, next, &rv);
  // CKF_NEXT_OTP, which works in the host, is refused when the token computes the code.
  EXPECT_EQ(rv, CKR_MECHANISM_PARAM_INVALID);
}

}  // namespace
