// SO unblocking by challenge and response: items made at initialisation,
// the challenge of the first item, responses computed by an independent
// oracle (MD5 packing of the SO PIN and 3DES with OpenSSL), items used up by
// fitting and wrong responses, the re-keyed user section, and the lists of
// files bound to the computer or a USB drive.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "bind_fixture.h"

namespace {

using namespace bindtest;

class UnblockBase : public BindFixture {};

// The SO key: the bits of MD5(00 || PIN) || MD5(01 || PIN), lowest bit of each
// byte first, seven to an output byte.
Bytes soKey(const std::string& pin) {
  Bytes bits;
  for (uint8_t prefix : {0, 1}) {
    Bytes in{prefix};
    in.insert(in.end(), pin.begin(), pin.end());
    unsigned char md[16];
    unsigned int mdLen = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_md5(), nullptr), 1);
    for (unsigned char b : md)
      for (int i = 0; i < 8; ++i) bits.push_back((b >> i) & 1);
  }
  Bytes key(24, 0);
  for (size_t i = 0; i < 24; ++i)
    for (int j = 0; j < 7; ++j) key[i] |= uint8_t(bits[i * 7 + size_t(j)] << j);
  return key;
}
Bytes response(const Bytes& challenge, const std::string& soPin = "so-pin-1") {
  Bytes out(16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  const Bytes key = soKey(soPin);
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, challenge.data(), 8), 1);
  EVP_CIPHER_CTX_free(c);
  out.resize(8);
  return out;
}

class Unblock : public UnblockBase {
 protected:
  Bytes challenge() {
    unsigned char c[8];
    CK_ULONG n = 8;
    last_ = vxSoftUnlockGetChallenge(&ctx_, c, &n);
    EXPECT_EQ(n, 8u);
    return Bytes(c, c + 8);
  }
  CK_RV complete(const Bytes& resp, const char* pin, CK_ULONG retry = 10, CK_ULONG change = 0) {
    return vxSoftUnlockComplete(&ctx_, resp.data(), resp.size(), reinterpret_cast<const unsigned char*>(pin),
                                std::strlen(pin), retry, change);
  }
  Bytes items() { return node(saved(), {E_TLV_TYPE_ADMIN, E_TLV_TYPE_SO_UNBLOCK_KEYS}); }
  // VXCKA_RETRY_SO of the token object: the items left (~0 when unreadable).
  uint64_t retrySo() {
    Template t;
    tInit(&t);
    TemplateAttr* a = nullptr;
    tAddAllocAttr(&t, VXCKA_RETRY_SO, 64, &a);
    CK_RV rv = vxSoftReadObject(&ctx_, TLV_TOKEN_FEATURE_OBJECT_ID, &t);
    uint64_t v = ~uint64_t(0);
    if (rv == CKR_OK && a->error == 0 && a->size > 0 && size_t(a->size) <= sizeof v) {
      v = 0;
      std::memcpy(&v, a->data, size_t(a->size));
    }
    tFree(&t);
    return v;
  }
  CK_RV last_ = 0;
};

TEST_F(Unblock, ItemsServeOnceInOrder) {
  makeToken(1, 3);
  const Bytes before = saved();
  const Bytes list = items();
  ASSERT_EQ(list.size(), 120u);
  const Bytes c1(list.begin(), list.begin() + 8), c2(list.begin() + 40, list.begin() + 48),
      c3(list.begin() + 80, list.begin() + 88);
  EXPECT_EQ(challenge(), c1);
  EXPECT_EQ(last_, CKR_OK);
  // The fitting response with a new PIN: re-keyed, nobody logged in.
  ASSERT_EQ(complete(response(c1), "654321", 5, 1), CKR_OK);
  EXPECT_EQ(ctx_.softToken.pBuf->user, 0u);
  const Bytes f = saved();
  EXPECT_EQ(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_MAX}), (Bytes{0, 5}));
  EXPECT_EQ(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_CURRENT}), (Bytes{0, 5}));
  EXPECT_EQ(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PIN_BE_CHANGED}), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED}),
            node(before, {E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED}));
  EXPECT_NE(node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT1}),
            node(before, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT1}));
  EXPECT_EQ(node(f, {E_TLV_TYPE_ADMIN, E_TLV_TYPE_SO_UNBLOCK_KEYS}), Bytes(list.begin() + 40, list.end()));
  // The independent derivation opens the new DATA_KEY with the new PIN: same MK.
  const Bytes salt1 = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT1});
  const Bytes mk = aes(EVP_aes_128_ecb(), false, pkcs12Key("654321", salt1, 2000, 1), {},
                       node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY}), false);
  const Bytes oldSalt = node(before, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT1});
  EXPECT_EQ(mk, aes(EVP_aes_128_ecb(), false, pkcs12Key(kPin, oldSalt, 2000, 1), {},
                    node(before, {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY}), false));
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(login(kPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(login("654321"), CKR_OK);
  EXPECT_EQ(getUserData(ctx_.softToken.pBuf), 1);
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  // The next challenge is the former second item's; a response with one bit
  // changed is wrong and uses that item up.
  EXPECT_EQ(challenge(), c2);
  Bytes wrong = response(c2);
  wrong[3] ^= 0x10;
  EXPECT_EQ(complete(wrong, "777777"), CKR_PIN_INCORRECT);
  EXPECT_EQ(challenge(), c3);
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(login("654321"), CKR_OK);  // the wrong response changed no PIN
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  ASSERT_EQ(complete(response(c3), "888888"), CKR_OK);
  // None left: random challenges and 164.
  EXPECT_EQ(items().size(), 0u);
  EXPECT_EQ(retrySo(), 0u);
  const Bytes r1 = challenge();
  EXPECT_EQ(last_, CKR_PIN_LOCKED);
  const Bytes r2 = challenge();
  EXPECT_NE(r1, r2);
  EXPECT_EQ(complete(response(r1), "999999"), CKR_PIN_LOCKED);
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(login("888888"), CKR_OK);
}

// The item is gone from the file before its response is looked at: a
// completion whose removal cannot be written is refused unchecked, and one
// that dies right after the removal has used the item up.
TEST_F(Unblock, AResponseIsCheckedOnlyOnceItsItemIsGoneFromTheFile) {
  makeToken(1, 3);
  const Bytes list = items();
  ASSERT_EQ(list.size(), 120u);
  const Bytes c1(list.begin(), list.begin() + 8), c2(list.begin() + 40, list.begin() + 48);
  EXPECT_EQ(challenge(), c1);
  vx::seam::stWriteFault = [](vx::seam::StWriteStep step) {
    return step == vx::seam::StWriteStep::JournalWrite ? EIO : 0;
  };
  Bytes wrong = response(c1);
  wrong[0] ^= 1;
  EXPECT_EQ(complete(wrong, "777777"), CKR_DEVICE_ERROR);
  EXPECT_EQ(complete(response(c1), "777777"), CKR_DEVICE_ERROR);
  vx::seam::stWriteFault = nullptr;
  EXPECT_EQ(items(), list);
  EXPECT_EQ(retrySo(), 3u);
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(login(kPin), CKR_OK);  // no PIN was set
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  // A crash once the shortened list is on the file: the item is used up,
  // nothing else changed.
  pid_t pid = ::fork();
  if (pid == 0) {
    vx::seam::stWriteFault = [](vx::seam::StWriteStep step) {
      if (step == vx::seam::StWriteStep::JournalRemove) ::_exit(0);
      return 0;
    };
    (void)complete(response(c1), "888888");
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(relock(), CKR_OK);
  EXPECT_EQ(items(), Bytes(list.begin() + 40, list.end()));
  EXPECT_EQ(challenge(), c2);
  EXPECT_EQ(login(kPin), CKR_OK);
}

TEST_F(Unblock, ArgumentsVersionsAndListShapes) {
  makeToken(1, 2);
  unsigned char c[8];
  CK_ULONG n = 7;
  EXPECT_EQ(vxSoftUnlockGetChallenge(&ctx_, c, &n), CKR_ARGUMENTS_BAD);
  n = 8;
  EXPECT_EQ(vxSoftUnlockGetChallenge(&ctx_, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(complete(Bytes(7, 0), "654321"), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(complete(Bytes(9, 0), "654321"), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(items().size(), 80u);  // nothing used up
  // Sizes that are no multiple of an item are refused; size 0 empties the list.
  Bytes list = items();
  EXPECT_EQ(vxUpdateUnblockingItems(ctx_.softToken.pBuf, 0, list.data(), 41), CKR_GENERAL_ERROR);
  ASSERT_EQ(vxUpdateUnblockingItems(ctx_.softToken.pBuf, 0, nullptr, 0), CKR_OK);
  Bytes v;
  bool isLeaf = true;
  ASSERT_TRUE(findNode(saved(), {E_TLV_TYPE_ADMIN, E_TLV_TYPE_SO_UNBLOCK_KEYS}, &v, &isLeaf));
  EXPECT_TRUE(v.empty());
  n = 8;
  EXPECT_EQ(vxSoftUnlockGetChallenge(&ctx_, c, &n), CKR_PIN_LOCKED);
  // A stored list of a size no item fits reads as none left.
  closeToken();
  for (size_t size : {size_t(39), size_t(41), size_t(60)}) {
    SCOPED_TRACE(size);
    makeToken(1, 2);
    TlvNode keys = st::child(st::section(ctx_.softToken.pBuf, E_TLV_TYPE_ADMIN), E_TLV_TYPE_SO_UNBLOCK_KEYS);
    const Bytes junk(size, 0x41);
    ASSERT_EQ(TLVModify(&keys, -long(size), junk.data()), 1);
    n = 8;
    EXPECT_EQ(vxSoftUnlockGetChallenge(&ctx_, c, &n), CKR_PIN_LOCKED);
    EXPECT_EQ(complete(Bytes(8, 0), "654321"), CKR_PIN_LOCKED);
    closeToken();
  }
  // VXV1 files have no unblocking.
  TokenSpec s;
  (void)softSlotPlugOut(0, 0);
  plug(buildTokenFile(s));
  ASSERT_EQ(open(), CKR_OK);
  n = 8;
  EXPECT_EQ(vxSoftUnlockGetChallenge(&ctx_, c, &n), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(complete(Bytes(8, 0), "654321"), CKR_FUNCTION_NOT_SUPPORTED);
  // No items are made for nothing.
  unsigned char* out = nullptr;
  uint32_t outLen = 0;
  const unsigned char mk[16] = {0};
  EXPECT_EQ(vxCreateUnblockingInfo(0, reinterpret_cast<const unsigned char*>("so"), 2, mk, &out, &outLen), 0);
  EXPECT_EQ(vxCreateUnblockingInfo(2, reinterpret_cast<const unsigned char*>("so"), 0, mk, &out, &outLen), 0);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Unblock, ComputerBoundListIsEncryptedAndSurvivesAPinChange) {
  makeToken(1, 4);
  const Bytes plain = items();
  ASSERT_EQ(vxv2LockActivate(&ctx_), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  EXPECT_EQ(items().size(), 4u * 40 + 16);
  ASSERT_EQ(vxSoftSetUserPin(&ctx_, reinterpret_cast<const unsigned char*>(kPin), 8,
                             reinterpret_cast<const unsigned char*>("second-pin"), 10, 0),
            CKR_OK);
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  const Bytes c1(plain.begin(), plain.begin() + 8);
  EXPECT_EQ(challenge(), c1);
  ASSERT_EQ(complete(response(c1), "654321"), CKR_OK);
  EXPECT_EQ(items().size(), 3u * 40 + 8);
  EXPECT_EQ(retrySo(), 3u);
  EXPECT_EQ(node(saved(), {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY}).size(), 32u);
  ASSERT_EQ(relock(), CKR_OK);
  ASSERT_EQ(login("654321"), CKR_OK);
  EXPECT_EQ(getUserData(ctx_.softToken.pBuf), 1);
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  // On another computer the list cannot be read.
  gMac[0] ^= 0x02;
  unsigned char c[8];
  CK_ULONG n = 8;
  EXPECT_EQ(vxSoftUnlockGetChallenge(&ctx_, c, &n), CKR_DEVICE_ERROR);
  const Bytes c2(plain.begin() + 40, plain.begin() + 48);
  EXPECT_EQ(complete(response(c2), "111111"), CKR_DEVICE_ERROR);
  gMac[0] ^= 0x02;
  EXPECT_EQ(challenge(), c2);
}

TEST_F(Unblock, DriveBoundListAndRekeying) {
  makeToken(2, 3);
  const Bytes plain = items();
  ASSERT_EQ(vxv2LockActivate(&ctx_), CKR_OK);
  ASSERT_EQ(login(kPin), CKR_OK);
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  const Bytes c1(plain.begin(), plain.begin() + 8);
  EXPECT_EQ(challenge(), c1);
  ASSERT_EQ(complete(response(c1), "654321"), CKR_OK);
  const Bytes f = saved();
  const Bytes salt1 = node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_PBE, E_TLV_TYPE_SALT1});
  const Bytes mk = aes(EVP_aes_128_ecb(), false, pkcs12Raw(flashKey("654321"), salt1, 2000, 1), {},
                       node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_DATA_KEY}), false);
  EXPECT_EQ(aes(EVP_aes_128_cbc(), false, mk, node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_IV}),
                node(f, {E_TLV_TYPE_USER, E_TLV_TYPE_ENCRYPTED}), true)
                .size(),
            0u);
  ASSERT_EQ(relock(), CKR_OK);
  ASSERT_EQ(login("654321"), CKR_OK);
  ASSERT_EQ(vxSoftLogout(&ctx_), CKR_OK);
  // Another drive: the list cannot be read.
  gDrive.serial[2] ^= 1;
  unsigned char c[8];
  CK_ULONG n = 8;
  EXPECT_EQ(vxSoftUnlockGetChallenge(&ctx_, c, &n), CKR_DEVICE_ERROR);
}

TEST_F(Unblock, ThroughTheModuleEntryPoints) {
  makeToken(1, 2);
  const Bytes list = items();
  const Bytes file = readBytes(path_);
  closeToken();
  (void)softSlotPlugOut(0, 0);
  std::string sysPath;
  systemSetUp(file, &sysPath);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(softSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_BYTE c[8];
  CK_ULONG n = sizeof c;
  ASSERT_EQ(VXC_UnlockGetChallenge(h, c, &n), CKR_OK);
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(Bytes(c, c + 8), Bytes(list.begin(), list.begin() + 8));
  Bytes r = response(Bytes(c, c + 8));
  // A new PIN of 3 bytes is refused before the token is asked: nothing used up.
  EXPECT_EQ(VXC_UnlockComplete(h, r.data(), 8, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("123")), 3,
                               0, CK_FALSE),
            CKR_PIN_LEN_RANGE);
  ASSERT_EQ(
      VXC_UnlockComplete(h, r.data(), 8, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("Unbl0ck-New")),
                         11, 0, CK_FALSE),
      CKR_OK);
  EXPECT_EQ(C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("Unbl0ck-New")), 11),
            CKR_OK);
  // Only while nobody is logged in.
  n = sizeof c;
  EXPECT_EQ(VXC_UnlockGetChallenge(h, c, &n), CKR_USER_ALREADY_LOGGED_IN);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  n = sizeof c;
  ASSERT_EQ(VXC_UnlockGetChallenge(h, c, &n), CKR_OK);
  EXPECT_EQ(Bytes(c, c + 8), Bytes(list.begin() + 40, list.begin() + 48));
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  systemTearDown();
}

}  // namespace
