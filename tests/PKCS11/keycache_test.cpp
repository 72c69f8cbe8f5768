// Kept private keys of a software token: a signature made from a kept key is
// the one OpenSSL makes with the object's key (PKCS#1 v1.5 is deterministic),
// and the kept key is dropped when its object changes or goes, at logout, at
// the release of the token and at C_Finalize. Signing from eight threads on
// one token gives valid signatures.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CRYPTO/crypto.h"
#include "PKCS11/keycache.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kPin = "12345678";
// PKCS#11 prototypes take non-const pointers, so the const is cast away here. The result points
// into the string itself: it is good only while that string lives, and the length has to be passed
// separately.
CK_UTF8CHAR_PTR P(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

// Owns one OpenSSL RSA key and frees it in the destructor. A member-wise copy would share the same
// pkey, so the tests pass the object by reference.
struct OsslKey {
  EVP_PKEY* pkey = nullptr;
  OsslKey() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    // Any failing step leaves pkey null, which SetUp checks before a test runs. The 2048 bits fix
    // the modulus and the signature at 256 bytes; the sizes 255 and 256 in the tests depend on
    // that.
    if (c != nullptr && EVP_PKEY_keygen_init(c) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(c, 2048) == 1)
      (void)EVP_PKEY_keygen(c, &pkey);
    EVP_PKEY_CTX_free(c);
  }
  ~OsslKey() { EVP_PKEY_free(pkey); }
  // Reads one key number as unsigned big-endian bytes without leading zeros, the form PKCS#11 uses
  // for big integers. A parameter the key lacks gives an empty result.
  Bytes param(const char* name) const {
    BIGNUM* bn = nullptr;
    // With bn null on entry OpenSSL allocates the number, so it has to be freed below. It may be a
    // private exponent or a prime, hence the clearing free.
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return {};
    Bytes out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
  }
  // The reference signature (SHA-256, PKCS#1 v1.5).
  Bytes sign(const Bytes& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes sig(512);
    // On input len is the room in the buffer, on output the signature's real length: 512 goes in
    // and 256 comes out for these keys. A failure sets it to 0, so the caller gets an empty
    // signature that matches no real one.
    size_t len = sig.size();
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) != 1)
      len = 0;
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }
};

const OsslKey& keyA() {
  // Generated at the first call and then shared by the tests of this process, since making a
  // 2048-bit key is slow. keyB has a static of its own, so the two keys differ.
  static const OsslKey k;
  return k;
}
const OsslKey& keyB() {
  static const OsslKey k;
  return k;
}

Bytes message(int i) {
  std::string s = "message number " + std::to_string(i);
  return Bytes(s.begin(), s.end());
}

class KeyCacheBase : public ::testing::Test {
 protected:
  // Builds a fresh software token for each test: slot settings, library start, token file,
  // plug-in, initialisation with the user PIN, then a logged-in session. Each step needs the one
  // before, so the first failure stops the setup.
  void SetUp() override {
    ASSERT_NE(keyA().pkey, nullptr);
    ASSERT_NE(keyB().pkey, nullptr);
    // No PC/SC slot and one software slot, so that the fixed slot number 0 in the calls below
    // means the software token.
    ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SoftwareSlots", 1), 0u);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Set straight after C_Initialize, not at the end: googletest runs TearDown even when a later
    // assertion stops SetUp, and the library then still has to be finalised.
    initialized_ = true;
    const std::string path = std::string(std::getenv("HOME")) + "/keycache.vxv";
    ASSERT_EQ(VXC_PrepareSoftwarvIvizu(path.c_str(), 0), CKR_OK);
    // The appended zero byte is part of the string, so in.size() passes the path together with its
    // terminator.
    std::string in = path + '\0';
    ASSERT_EQ(VXC_DeviceIOCTL(0, VXC_DEVICE_IOCTL_PLUG_IN, reinterpret_cast<CK_BYTE_PTR>(in.data()), in.size(),
                              nullptr, nullptr),
              CKR_OK);
    CK_UTF8CHAR label[32];
    // A PKCS#11 token label is 32 bytes, filled with blanks and without a terminator; the 8
    // letters go over the blanks.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "keycache", 8);
    CK_SESSION_HANDLE f = 0;
    ASSERT_EQ(VXC_InitTokenInit(0, nullptr, 0, 0, label, &f), CKR_OK);
    ASSERT_EQ(VXC_InitPIN(f, P(kPin), kPin.size(), 5, CK_FALSE), CKR_OK);
    ASSERT_EQ(VXC_InitTokenFinal(f), CKR_OK);
    // Creating token objects needs a read/write session, and private ones need the user logged in;
    // importKey relies on both.
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), CKR_OK);
    ASSERT_EQ(C_Login(s_, CKU_USER, P(kPin), kPin.size()), CKR_OK);
  }
  void TearDown() override {
    if (initialized_) {
      (void)VXC_DeviceIOCTL(0, VXC_DEVICE_IOCTL_PLUG_OUT, nullptr, 0, nullptr, nullptr);
      C_Finalize(nullptr);
    }
    // Checked after each test of this fixture, whatever it did: no kept key may outlive
    // C_Finalize.
    EXPECT_EQ(keyCacheCount(), 0u);
    (void)vxPropReset("SoftwareSlots");
    (void)vxPropReset("PcscSlots");
  }

  // A private token key object holding the OpenSSL key.
  CK_OBJECT_HANDLE importKey(const OsslKey& k) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    Bytes n = k.param(OSSL_PKEY_PARAM_RSA_N), e = k.param(OSSL_PKEY_PARAM_RSA_E),
          d = k.param(OSSL_PKEY_PARAM_RSA_D), p = k.param(OSSL_PKEY_PARAM_RSA_FACTOR1),
          q = k.param(OSSL_PKEY_PARAM_RSA_FACTOR2), dp = k.param(OSSL_PKEY_PARAM_RSA_EXPONENT1),
          dq = k.param(OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = k.param(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // The template holds pointers into the local vectors, so these have to live until
    // C_CreateObject returns.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_PRIVATE, &yes, sizeof yes},
                        {CKA_SIGN, &yes, sizeof yes},
                        {CKA_MODULUS, n.data(), n.size()},
                        {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                        {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                        {CKA_PRIME_1, p.data(), p.size()},
                        {CKA_PRIME_2, q.data(), q.size()},
                        {CKA_EXPONENT_1, dp.data(), dp.size()},
                        {CKA_EXPONENT_2, dq.data(), dq.size()},
                        {CKA_COEFFICIENT, qi.data(), qi.size()}};
    CK_OBJECT_HANDLE h = 0;
    // A function that returns a value cannot use ASSERT, so a failure is recorded and the handle
    // is returned all the same, normally still 0.
    EXPECT_EQ(C_CreateObject(s_, t, sizeof t / sizeof t[0], &h), CKR_OK);
    return h;
  }

  // Signs in one call and returns the first error. If C_SignInit refuses, sig keeps its old
  // content; if C_Sign fails, sig is emptied. It holds no assertions, so worker threads can call
  // it and hand the result back.
  static CK_RV sign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const Bytes& data, Bytes* sig) {
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(s, &mech, key);
    if (rv != CKR_OK) return rv;
    sig->assign(512, 0);
    CK_ULONG len = sig->size();
    rv = C_Sign(s, const_cast<CK_BYTE_PTR>(data.data()), data.size(), sig->data(), &len);
    sig->resize(rv == CKR_OK ? len : 0);
    return rv;
  }

  CK_SESSION_HANDLE s_ = 0;
  bool initialized_ = false;
};

using KeyCache = KeyCacheBase;

TEST_F(KeyCache, KeptKeySignsUntilItsObjectChangesOrGoes) {
  const CK_OBJECT_HANDLE a = importKey(keyA());
  const Bytes m = message(1);
  Bytes sig;
  // The first signature loads the key and leaves one kept copy; the second one below must not add
  // another.
  ASSERT_EQ(sign(s_, a, m, &sig), CKR_OK);
  EXPECT_EQ(sig, keyA().sign(m));
  EXPECT_EQ(keyCacheCount(), 1u);
  ASSERT_EQ(sign(s_, a, message(2), &sig), CKR_OK);  // from the kept key
  EXPECT_EQ(sig, keyA().sign(message(2)));
  EXPECT_EQ(keyCacheCount(), 1u);

  // A size query and a short buffer keep the operation; the kept key answers both.
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(s_, &mech, a), CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(C_Sign(s_, const_cast<CK_BYTE_PTR>(m.data()), m.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 256u);
  // One byte less than the 256 needed. The refusal must not end the operation, as the next C_Sign
  // runs without a new C_SignInit.
  Bytes small(255);
  len = small.size();
  EXPECT_EQ(C_Sign(s_, const_cast<CK_BYTE_PTR>(m.data()), m.size(), small.data(), &len), CKR_BUFFER_TOO_SMALL);
  Bytes full(256);
  len = full.size();
  ASSERT_EQ(C_Sign(s_, const_cast<CK_BYTE_PTR>(m.data()), m.size(), full.data(), &len), CKR_OK);
  EXPECT_EQ(full, keyA().sign(m));

  // Any change of the object drops the kept key.
  char label[] = "renamed";
  // sizeof label is 8 with the terminator, so 7 bytes become the new label. The change does not
  // touch the key material, yet the kept copy has to go.
  CK_ATTRIBUTE set[] = {{CKA_LABEL, label, sizeof label - 1}};
  ASSERT_EQ(C_SetAttributeValue(s_, a, set, 1), CKR_OK);
  EXPECT_EQ(keyCacheCount(), 0u);
  ASSERT_EQ(sign(s_, a, m, &sig), CKR_OK);
  EXPECT_EQ(sig, keyA().sign(m));

  // A destroyed key is gone with its kept copy and with what the private
  // operations kept of it (blinding values, prime copies); the next key
  // signs as itself.
  EXPECT_EQ(rsaBlindingEntries(nullptr), 1u);
  ASSERT_EQ(C_DestroyObject(s_, a), CKR_OK);
  EXPECT_EQ(keyCacheCount(), 0u);
  // The entry counted just before came from signing with this key; it has to go with the object,
  // not at some later time.
  EXPECT_EQ(rsaBlindingEntries(nullptr), 0u);
  EXPECT_NE(sign(s_, a, m, &sig), CKR_OK);
  const CK_OBJECT_HANDLE b = importKey(keyB());
  ASSERT_EQ(sign(s_, b, m, &sig), CKR_OK);
  EXPECT_EQ(sig, keyB().sign(m));
  // Comparing with both references shows that nothing left over from the destroyed key took part
  // in this signature.
  EXPECT_NE(sig, keyA().sign(m));
}

TEST_F(KeyCache, KeptKeyEndsWithTheLoginTheReleaseAndFinalize) {
  const CK_OBJECT_HANDLE a = importKey(keyA());
  const Bytes m = message(3);
  Bytes sig;
  ASSERT_EQ(sign(s_, a, m, &sig), CKR_OK);
  ASSERT_EQ(keyCacheCount(), 1u);

  ASSERT_EQ(C_Logout(s_), CKR_OK);
  EXPECT_EQ(keyCacheCount(), 0u);
  // The handle stays the same across the logout. Had the kept key been used without asking for the
  // login, this call would succeed.
  EXPECT_EQ(sign(s_, a, m, &sig), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(C_Login(s_, CKU_USER, P(kPin), kPin.size()), CKR_OK);
  ASSERT_EQ(sign(s_, a, m, &sig), CKR_OK);
  EXPECT_EQ(sig, keyA().sign(m));
  ASSERT_EQ(keyCacheCount(), 1u);

  // Once the token file is released (200 ms after the last call) another
  // process may change it: the kept key goes with the loaded image.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 50 ms and makes no signing or session call meanwhile. The 5 second limit keeps a
  // failure from hanging the test, and the steady clock is not moved by changes of the system
  // time.
  while (keyCacheCount() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(keyCacheCount(), 0u);
  ASSERT_EQ(sign(s_, a, m, &sig), CKR_OK);
  EXPECT_EQ(sig, keyA().sign(m));
  ASSERT_EQ(keyCacheCount(), 1u);

  (void)VXC_DeviceIOCTL(0, VXC_DEVICE_IOCTL_PLUG_OUT, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  // The test has finalised the library itself, so TearDown must not do it a second time.
  initialized_ = false;
  EXPECT_EQ(keyCacheCount(), 0u);
}

// Every signing call that computes after leaving the token gives OpenSSL's
// signature: the raw PKCS#1 mechanism over the DigestInfo equals
// hash-then-sign, and so does sign-recover, the multi-part form and a call
// inside a transaction (where the thread keeps the token while computing).
TEST_F(KeyCache, EverySigningCallGivesTheReferenceSignature) {
  const CK_OBJECT_HANDLE a = importKey(keyA());
  const Bytes m = message(7);
  const Bytes want = keyA().sign(m);
  static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes info(kPrefix, kPrefix + sizeof kPrefix);
  unsigned char md[32];
  unsigned int mdLen = 0;
  ASSERT_EQ(EVP_Digest(m.data(), m.size(), md, &mdLen, EVP_sha256(), nullptr), 1);
  // The 19 prefix bytes and the 32 digest bytes make 51 bytes. CKM_RSA_PKCS pads this input but
  // does not hash it, so the hash has to be in place already.
  info.insert(info.end(), md, md + mdLen);

  enum Way { Raw, Recover, MultiPart, InTransaction };
  for (Way way : {Raw, Recover, MultiPart, InTransaction}) {
    // Names the way in failure messages, as the checks after the switch are shared by the four of
    // them.
    SCOPED_TRACE(int(way));
    Bytes sig(256);
    CK_ULONG len = sig.size();
    CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0}, hashed = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    switch (way) {
      case Raw:
        ASSERT_EQ(C_SignInit(s_, &raw, a), CKR_OK);
        ASSERT_EQ(C_Sign(s_, info.data(), info.size(), sig.data(), &len), CKR_OK);
        break;
      case Recover:
        ASSERT_EQ(C_SignRecoverInit(s_, &raw, a), CKR_OK);
        ASSERT_EQ(C_SignRecover(s_, info.data(), info.size(), sig.data(), &len), CKR_OK);
        break;
      case MultiPart:
        ASSERT_EQ(C_SignInit(s_, &hashed, a), CKR_OK);
        ASSERT_EQ(C_SignUpdate(s_, const_cast<CK_BYTE_PTR>(m.data()), 5), CKR_OK);
        // The 16-byte message goes in as 5 and 11 bytes, to show that the split does not matter.
        ASSERT_EQ(C_SignUpdate(s_, const_cast<CK_BYTE_PTR>(m.data()) + 5, m.size() - 5), CKR_OK);
        ASSERT_EQ(C_SignFinal(s_, sig.data(), &len), CKR_OK);
        break;
      case InTransaction:
        ASSERT_EQ(VXC_BeginTransaction(s_), CKR_OK);
        // EXPECT and not ASSERT, so that a failure here still reaches VXC_EndTransaction and does
        // not leave the transaction open.
        EXPECT_EQ(C_SignInit(s_, &hashed, a), CKR_OK);
        EXPECT_EQ(C_Sign(s_, const_cast<CK_BYTE_PTR>(m.data()), m.size(), sig.data(), &len), CKR_OK);
        ASSERT_EQ(VXC_EndTransaction(s_), CKR_OK);
        break;
    }
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(sig, want);
    // The operation ended with the call.
    EXPECT_EQ(C_SignFinal(s_, sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  }
}

using KeyCacheThread = KeyCacheBase;

TEST_F(KeyCacheThread, EightSessionsOfOneTokenSignInParallel) {
  const CK_OBJECT_HANDLE a = importKey(keyA());
  constexpr int kThreads = 8, kEach = 6;
  std::vector<CK_SESSION_HANDLE> sessions(kThreads);
  // A session has one signing operation at a time, so each thread gets its own. Read-only sessions
  // will do: the key is a token object, and the login made on s_ counts for the other sessions of
  // the token too.
  for (auto& s : sessions) ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  // Sized before the threads start. Each worker writes only its own row and its own result, so no
  // lock is needed.
  std::vector<std::vector<Bytes>> sigs(kThreads, std::vector<Bytes>(kEach));
  std::vector<CK_RV> results(kThreads, CKR_OK);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the workers, which are joined below.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach && results[t] == CKR_OK; ++i)
        results[t] = sign(sessions[t], a, message(t * 100 + i), &sigs[t][i]);
    });
  }
  // The comparisons wait until the workers are done, so that the assertions run in the main thread
  // and read finished data. Message numbers differ per thread: thread 3 at i = 2 signs message
  // 302.
  for (auto& w : workers) w.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t], CKR_OK) << "thread " << t;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(sigs[t][i], keyA().sign(message(t * 100 + i))) << t << "/" << i;
  }
  for (auto s : sessions) EXPECT_EQ(C_CloseSession(s), CKR_OK);
}

}  // namespace
