// The softToken engine table: token flags, memory figures and versions, the
// operations a software token does not offer, and the whole module serving a
// token file through the exported calls (RSA signing and decryption with a
// token key, checked with OpenSSL, from another process than the one that
// stored the key).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "SOFTTOKEN/softslot.h"
#include "softtoken_fixture.h"
#include "varnex/vxprop.h"

namespace sttest {

// Prepares a module with no card reader slots and one software slot, then plugs the given token
// file into it. The properties come before the first slot query and the file is written before it
// is plugged in. Being a void helper, a failed ASSERT ends only this function and not the test.
void systemSetUp(const Bytes& file, std::string* path) {
  ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
  ASSERT_EQ(vxPropSetInt("SoftwareSlots", 1), 0u);
  *path = std::string(std::getenv("HOME")) + "/system.vxv";
  writeBytes(*path, file);
  uint32_t n = 0;
  ASSERT_EQ(softSlots.GetSlotCount(&n), CKR_OK);
  ASSERT_EQ(softSlotPlugIn(0, 0, path->c_str()), CKR_OK);
}

// Undoes systemSetUp in reverse order. Results are dropped so that the remaining steps still run
// when the setup stopped halfway or a slot is already empty.
void systemTearDown() {
  (void)softSlotPlugOut(0, 0);
  (void)softSlots.Final();
  (void)vxPropReset("SoftwareSlots");
  (void)vxPropReset("PcscSlots");
}

// Finds the slot by its flags: removable, but not a hardware slot. If none matches, the first
// listed slot is returned, and with an empty list the all-ones value, which later calls can then
// reject. The module must be initialised first.
CK_SLOT_ID softSlotId() {
  CK_SLOT_ID slots[8];
  // On input n is the capacity of the array; C_GetSlotList replaces it with the number of slots
  // present.
  CK_ULONG n = 8;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_SLOT_INFO info{};
    if (C_GetSlotInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_REMOVABLE_DEVICE) != 0 &&
        (info.flags & CKF_HW_SLOT) == 0)
      return slots[i];
  }
  return n > 0 ? slots[0] : CK_SLOT_ID(~0UL);
}

}  // namespace sttest

namespace {

using namespace sttest;

class SoftEngine : public SoftEngineFixture {};

TEST_F(SoftEngine, TokenFlags) {
  // Expected low-PIN-count flag for a current and maximum try counter. With a maximum of 10 the
  // limit lies between 3 (low) and 4 (not low). A counter above its maximum, 12 of 10, counts as
  // low, while 0 of 0 does not.
  struct Case {
    uint16_t cur, max;
    CK_ULONG low;
  } cases[] = {{3, 10, 1}, {4, 10, 0}, {12, 10, 1}, {0, 0, 0}, {10, 10, 0}};
  for (const Case& c : cases) {
    TokenSpec s;
    s.retryCur = c.cur;
    s.retryMax = c.max;
    plug(buildTokenFile(s));
    ASSERT_EQ(open(), CKR_OK);
    // 9 is neither of the valid answers, so a call that returns CKR_OK without writing its output
    // is noticed.
    CK_ULONG v = 9;
    ASSERT_EQ(vxSoftGetTokenFlag(&ctx_, CKF_USER_PIN_COUNT_LOW, &v), CKR_OK);
    EXPECT_EQ(v, c.low) << c.cur << "/" << c.max;
    // The token is closed and unplugged in each round so that the next file can take the same
    // slot.
    closeToken();
    (void)softSlotPlugOut(0, 0);
  }
  // A file prepared without user and SO needs a login but is not initialised.
  TokenSpec prepared;
  prepared.withUser = false;
  prepared.withAdmin = false;
  plug(buildTokenFile(prepared));
  ASSERT_EQ(open(), CKR_OK);
  // Expected flag values for the prepared file. The login and dual-crypto flags are set even
  // though neither user nor SO exists, while the two initialised flags depend on their presence.
  struct Flag {
    CK_FLAGS flag;
    CK_ULONG prepared;
  } flags[] = {{CKF_LOGIN_REQUIRED, 1}, {CKF_DUAL_CRYPTO_OPERATIONS, 1}, {CKF_USER_PIN_INITIALIZED, 0},
               {CKF_TOKEN_INITIALIZED, 0}, {CKF_WRITE_PROTECTED, 0}};
  for (const Flag& f : flags) {
    CK_ULONG v = 9;
    ASSERT_EQ(vxSoftGetTokenFlag(&ctx_, f.flag, &v), CKR_OK);
    EXPECT_EQ(v, f.prepared) << std::hex << f.flag;
  }
  // A nonzero start value shows that the zero is really written by the call and not left over; the
  // version below starts at 9.9 for the same reason.
  CK_ULONG mem = 5;
  EXPECT_EQ(vxSoftGetTokenTotalMem(&ctx_, &mem), CKR_OK);
  EXPECT_EQ(mem, 0u);
  CK_VERSION ver{9, 9};
  EXPECT_EQ(vxSoftGetTokenFW(&ctx_, &ver), CKR_OK);
  EXPECT_EQ(ver.major, 0);
  EXPECT_EQ(vxSoftCheckValidFormat(&ctx_), CKR_OK);  // VXV1
  closeToken();
  CK_ULONG v = 0;
  // After closeToken there is no image to read flags from, so even a flag that was 1 above now
  // gives an error.
  EXPECT_EQ(vxSoftGetTokenFlag(&ctx_, CKF_LOGIN_REQUIRED, &v), CKR_GENERAL_ERROR);  // no image
}

// Calls the entries of the engine table directly, then checks that neither the image in memory nor
// the file on disk was altered by the refusals.
TEST_F(SoftEngine, UnofferedOperationsChangeNothing) {
  const Bytes file = buildTokenFile(TokenSpec{});
  plug(file);
  ASSERT_EQ(open(), CKR_OK);
  const unsigned char pin[] = "1234";
  unsigned char out[64];
  EXPECT_EQ(softToken.LoginSo(&ctx_, pin, 4), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(softToken.InitPin(&ctx_, pin, 4, 5, 1), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(softToken.SetSoPin(&ctx_, pin, 4, pin, 4), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(softToken.GenerateRandom(&ctx_, out, 16), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(softToken.RsaExecPrv(&ctx_, 257, out, 64, out), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(softToken.CalculateOTP(&ctx_, 0, out), CKR_FUNCTION_NOT_SUPPORTED);
  // Unlike the refused operations, this check answers CKR_OK, so a caller that runs it before
  // using a key is not stopped.
  EXPECT_EQ(softToken.CheckBrokenPrvKey(&ctx_, 257), CKR_OK);
  EXPECT_EQ(softToken.Probe, nullptr);
  EXPECT_EQ(softToken.cardToken, 0u);
  // None of the refused calls may mark the image as changed. A set flag here could make the flush
  // below rewrite the file.
  EXPECT_EQ(ctx_.softToken.pBuf->bDirty, 0u);
  ASSERT_EQ(vxSoftFlush(&ctx_), CKR_OK);
  closeToken();
  // A byte-for-byte comparison with the file that was plugged in, made after flush and close so
  // that a late write would show.
  EXPECT_EQ(readBytes(path_), file);
}

// ---- Through the exported calls ----------------------------------------------------------

CK_UTF8CHAR_PTR P(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

// Reads one number of an OpenSSL key as big-endian bytes. The length is the minimum for the value,
// so a number with a leading zero byte comes out shorter than its nominal size.
Bytes bn(const EVP_PKEY* key, const char* name) {
  // Passing a null BIGNUM makes OpenSSL allocate one, which this function owns and frees.
  BIGNUM* b = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &b), 1);
  Bytes v(size_t(BN_num_bytes(b)));
  BN_bn2bin(b, v.data());
  BN_free(b);
  return v;
}

class SoftSystem : public ::testing::Test {
 protected:
  void SetUp() override { systemSetUp(buildTokenFile(TokenSpec{}), &path_); }
  void TearDown() override { systemTearDown(); }
  std::string path_;
};

TEST_F(SoftSystem, RsaKeyStoredInOneProcessSignsAndDecryptsInAnother) {
  // The key is made before the fork, so the child can store its parts while the parent keeps the
  // same key to check the token's results.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  const Bytes n = bn(key, OSSL_PKEY_PARAM_RSA_N), e = bn(key, OSSL_PKEY_PARAM_RSA_E),
              d = bn(key, OSSL_PKEY_PARAM_RSA_D), p = bn(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
              q = bn(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
              dq = bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = bn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // Process 1 stores the key.
  pid_t pid = ::fork();
  // The child leaves through _exit, so it neither runs the fixture's teardown nor goes on with the
  // rest of the test in a second process.
  if (pid == 0) {
    // Counts the steps that succeeded: 2 after initialising, 3 after opening the session, 4 after
    // login, 5 after storing the key. The exit status is 0 for 5 and otherwise the count, so a
    // refused login exits with 3.
    int step = 1;
    CK_SESSION_HANDLE s = 0;
    if (C_Initialize(nullptr) == CKR_OK && ++step &&
        C_OpenSession(softSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK && ++step &&
        C_Login(s, CKU_USER, P("1234"), 4) == CKR_OK && ++step) {
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      CK_KEY_TYPE kt = CKK_RSA;
      CK_BBOOL yes = CK_TRUE;
      char label[] = "e2e key";
      // The complete CRT form of the key is given. The label length leaves out the terminating
      // zero, and the casts are needed because pValue is a non-const pointer.
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_KEY_TYPE, &kt, sizeof kt},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &yes, 1},
                          {CKA_SENSITIVE, &yes, 1},
                          {CKA_SIGN, &yes, 1},
                          {CKA_DECRYPT, &yes, 1},
                          {CKA_LABEL, label, sizeof label - 1},
                          {CKA_MODULUS, const_cast<uint8_t*>(n.data()), n.size()},
                          {CKA_PUBLIC_EXPONENT, const_cast<uint8_t*>(e.data()), e.size()},
                          {CKA_PRIVATE_EXPONENT, const_cast<uint8_t*>(d.data()), d.size()},
                          {CKA_PRIME_1, const_cast<uint8_t*>(p.data()), p.size()},
                          {CKA_PRIME_2, const_cast<uint8_t*>(q.data()), q.size()},
                          {CKA_EXPONENT_1, const_cast<uint8_t*>(dp.data()), dp.size()},
                          {CKA_EXPONENT_2, const_cast<uint8_t*>(dq.data()), dq.size()},
                          {CKA_COEFFICIENT, const_cast<uint8_t*>(qi.data()), qi.size()}};
      CK_OBJECT_HANDLE h = 0;
      if (C_CreateObject(s, t, sizeof t / sizeof t[0], &h) == CKR_OK) ++step;
    }
    // Runs after a failed step as well, so the child closes the module before it exits.
    C_Finalize(nullptr);
    ::_exit(step == 5 ? 0 : step);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "step that failed";
  // The file holds none of the private key in the clear.
  Bytes f = readBytes(path_);
  // Looks for the first 16 bytes of the private exponent, and below of the first prime. A run that
  // long does not turn up by chance, so a match would mean the value was stored unencrypted.
  EXPECT_EQ(std::search(f.begin(), f.end(), d.begin(), d.begin() + 16), f.end());
  EXPECT_EQ(std::search(f.begin(), f.end(), p.begin(), p.begin() + 16), f.end());

  // This process finds and uses it.
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  // Opened without CKF_RW_SESSION, as finding and using the stored key changes no token object.
  ASSERT_EQ(C_OpenSession(softSlotId(), CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE q1[] = {{CKA_CLASS, &cls, sizeof cls}};
  ASSERT_EQ(C_FindObjectsInit(s, q1, 1), CKR_OK);
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG count = 0;
  // The search can yield the key only after the login above, because it was stored with
  // CKA_PRIVATE set.
  ASSERT_EQ(C_FindObjects(s, &h, 1, &count), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
  ASSERT_EQ(count, 1u);

  const char msg[] = "signed by a software token";
  // This mechanism hashes the message itself, so the raw text is passed to C_Sign and the check
  // below uses SHA-256 on the same text.
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(s, &mech, h), CKR_OK);
  // A 2048-bit key gives signatures of 256 bytes. C_Sign stores the actual length in sigLen, and
  // the buffer is cut to it before verification.
  Bytes sig(256);
  CK_ULONG sigLen = sig.size();
  ASSERT_EQ(C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(msg)), sizeof msg - 1, sig.data(), &sigLen),
            CKR_OK);
  sig.resize(sigLen);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
  // Verified with the key that never left this process, which shows that the parts stored by the
  // child still belong to that key.
  EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(msg), sizeof msg - 1), 1);
  EVP_MD_CTX_free(md);

  // OpenSSL encrypts, the token decrypts.
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(pc), 1);
  // The padding has to be PKCS #1 v1.5 to match CKM_RSA_PKCS on the token side.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING), 1);
  const char secret[] = "a session key";
  Bytes ct(256);
  size_t ctLen = ct.size();
  ASSERT_EQ(EVP_PKEY_encrypt(pc, ct.data(), &ctLen, reinterpret_cast<const uint8_t*>(secret), sizeof secret - 1), 1);
  EVP_PKEY_CTX_free(pc);
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_DecryptInit(s, &rsa, h), CKR_OK);
  Bytes pt(256);
  CK_ULONG ptLen = pt.size();
  ASSERT_EQ(C_Decrypt(s, ct.data(), ctLen, pt.data(), &ptLen), CKR_OK);
  // C_Decrypt returns the text without padding, so ptLen drops from the buffer size of 256 to the
  // 13 characters of the secret.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pt.data()), ptLen), secret);
  C_Finalize(nullptr);
  EVP_PKEY_free(key);
}

// Key pairs the software token makes at sizes whose primes take an odd
// number of bytes (n = 8 mod 16) and at their neighbours: read back from the
// token file by a new initialisation, the private key is one OpenSSL accepts
// (p * q = n and the CRT values), it signs what OpenSSL verifies and opens
// what OpenSSL encrypts.
TEST_F(SoftSystem, GeneratedKeyPairsOfOddPrimeLengthsAreStoredWhole) {
  // 1024 bits give a modulus of 128 bytes, which halves evenly. 1032, 1048 and 2040 bits give 129,
  // 131 and 255 bytes, where half the modulus length is no whole number of bytes and a size
  // rounded down would cut off part of a prime.
  for (CK_ULONG bits : {1024ul, 1032ul, 1048ul, 2040ul}) {
    SCOPED_TRACE(bits);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(C_OpenSession(softSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // The public key is a session object and vanishes with the session, so only the private key
    // reaches the token file.
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &no, 1}};
    // Not sensitive and extractable, because the test reads the private values back through
    // C_GetAttributeValue, which refuses them otherwise.
    CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, 1},   {CKA_PRIVATE, &yes, 1},  {CKA_SIGN, &yes, 1},
                           {CKA_DECRYPT, &yes, 1}, {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(C_GenerateKeyPair(s, &gen, pubT, 2, prvT, 6, &pub, &prv), CKR_OK);
    // Closing the module here makes the second half of the round work on what was stored and not
    // on objects still held in memory.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);

    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(softSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE q1[] = {{CKA_CLASS, &cls, sizeof cls}};
    ASSERT_EQ(C_FindObjectsInit(s, q1, 1), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(C_FindObjects(s, &prv, 1, &count), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
    // One private key is expected in each round, which relies on the destroy at the end of the
    // round before.
    ASSERT_EQ(count, 1u);
    // types and names run in parallel: entry i of both denotes the same RSA value. The product
    // check below relies on index 0 being the modulus and 3 and 4 the primes.
    const CK_ATTRIBUTE_TYPE types[8] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                        CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                        CKA_EXPONENT_2, CKA_COEFFICIENT};
    const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                            OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* parts[8] = {};
    for (int i = 0; i < 8; ++i) {
      // 600 bytes exceed the largest value here, the 255 bytes of a 2040-bit modulus. The call
      // then sets ulValueLen to the real length, and that alone is converted.
      Bytes v(600);
      CK_ATTRIBUTE a = {types[i], v.data(), v.size()};
      ASSERT_EQ(C_GetAttributeValue(s, prv, &a, 1), CKR_OK) << i;
      parts[i] = BN_bin2bn(v.data(), int(a.ulValueLen), nullptr);
      // The builder keeps a reference to the BIGNUM and copies its value only in
      // OSSL_PARAM_BLD_to_param, so the parts must not be freed before that call.
      OSSL_PARAM_BLD_push_BN(bld, names[i], parts[i]);
    }
    BN_CTX* bc = BN_CTX_new();
    BIGNUM* pq = BN_new();
    ASSERT_EQ(BN_mul(pq, parts[3], parts[4], bc), 1);
    // A prime that lost a byte in storage would make the product differ from the modulus.
    EXPECT_EQ(BN_cmp(pq, parts[0]), 0);
    BN_free(pq);
    BN_CTX_free(bc);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(fc), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(fc, &key, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX_free(fc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // The parts can go now that the parameters are built and the key has been made from them.
    for (BIGNUM* b : parts) BN_free(b);
    // The modulus must have exactly the requested number of bits, so a product one bit short fails
    // here.
    EXPECT_EQ(EVP_PKEY_get_bits(key), int(bits));
    EVP_PKEY_CTX* cc = EVP_PKEY_CTX_new(key, nullptr);
    // Has OpenSSL test the whole key for consistency, including the exponents and the coefficient,
    // which the product check does not cover.
    EXPECT_EQ(EVP_PKEY_check(cc), 1);
    EVP_PKEY_CTX_free(cc);

    const char msg[] = "odd prime lengths";
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(s, &mech, prv), CKR_OK);
    // 512 bytes leave room for the signature at each tested size; sigLen holds the real length
    // afterwards.
    Bytes sig(512);
    CK_ULONG sigLen = sig.size();
    ASSERT_EQ(
        C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(msg)), sizeof msg - 1, sig.data(), &sigLen),
        CKR_OK);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(md, sig.data(), sigLen, reinterpret_cast<const uint8_t*>(msg), sizeof msg - 1),
              1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(pc), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING), 1);
    Bytes ct(512);
    size_t ctLen = ct.size();
    // The message has 17 bytes, well within the 117 that this padding allows at the smallest size,
    // 1024 bits (128 less 11).
    ASSERT_EQ(EVP_PKEY_encrypt(pc, ct.data(), &ctLen, reinterpret_cast<const uint8_t*>(msg), sizeof msg - 1),
              1);
    EVP_PKEY_CTX_free(pc);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_DecryptInit(s, &rsa, prv), CKR_OK);
    Bytes pt(512);
    CK_ULONG ptLen = pt.size();
    ASSERT_EQ(C_Decrypt(s, ct.data(), ctLen, pt.data(), &ptLen), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pt.data()), ptLen), msg);
    // Removes the key from the token file so that the next size again finds a single private key.
    EXPECT_EQ(C_DestroyObject(s, prv), CKR_OK);
    EVP_PKEY_free(key);
    // The next round starts with C_Initialize, which would not return CKR_OK on a module that is
    // still initialised.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  }
}

// Reads the user's current try counter straight from the token file, bypassing the module. It is
// stored as two big-endian bytes, so 00 08 gives 8. A missing node or another length gives 0xFFFF,
// which no expected count equals.
uint16_t retryInFile(const std::string& path) {
  Bytes v;
  if (!findNode(readBytes(path), {E_TLV_TYPE_USER, E_TLV_TYPE_RETRY_CURRENT}, &v, nullptr) || v.size() != 2) return 0xFFFF;
  return uint16_t((v[0] << 8) | v[1]);
}

TEST_F(SoftSystem, LoginAndPinChangeThroughTheExportedCalls) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(softSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  // The first of two failed tries. Together with the wrong old PIN below it brings the counter
  // from 10 down to 8.
  EXPECT_EQ(C_Login(s, CKU_USER, P("0000"), 4), CKR_PIN_INCORRECT);
  // A wrong old PIN costs a try too.
  EXPECT_EQ(C_SetPIN(s, P("0000"), 4, P("Qw7!pLm2zR"), 10), CKR_PIN_INCORRECT);
  C_Finalize(nullptr);
  // Read from the file after the module has been closed, so the lost tries are known to have been
  // stored and not just counted in memory.
  EXPECT_EQ(retryInFile(path_), 8);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_OpenSession(softSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
  ASSERT_EQ(C_SetPIN(s, P("1234"), 4, P("Qw7!pLm2zR"), 10), CKR_OK);
  C_Finalize(nullptr);
  // The successful login and PIN change have restored the counter to its full value.
  EXPECT_EQ(retryInFile(path_), 10);
  // Another process sees the new PIN.
  pid_t pid = ::fork();
  if (pid == 0) {
    CK_SESSION_HANDLE t = 0;
    int rc = 1;
    // The order matters: the old PIN must be refused first, which costs a try, and the new PIN
    // must then succeed. The condition stops at the first unexpected result and leaves rc at 1.
    if (C_Initialize(nullptr) == CKR_OK &&
        C_OpenSession(softSlotId(), CKF_SERIAL_SESSION, nullptr, nullptr, &t) == CKR_OK &&
        C_Login(t, CKU_USER, P("1234"), 4) == CKR_PIN_INCORRECT && C_Login(t, CKU_USER, P("Qw7!pLm2zR"), 10) == CKR_OK)
      rc = 0;
    C_Finalize(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Still 10, because the child's successful login made up for its one failed try.
  EXPECT_EQ(retryInFile(path_), 10);
}

// The handles a search gives, in any order.
std::set<CK_OBJECT_HANDLE> search(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> t) {
  // Collects handles in batches of up to 16 until a call returns none. For 60 matches the batches
  // are 16, 16, 16, 12 and 0; the empty one ends the loop. Only one search can be active in a
  // session, so it is closed before returning.
  std::set<CK_OBJECT_HANDLE> found;
  EXPECT_EQ(C_FindObjectsInit(s, t.data(), CK_ULONG(t.size())), CKR_OK);
  CK_OBJECT_HANDLE h[16];
  CK_ULONG n = 0;
  do {
    EXPECT_EQ(C_FindObjects(s, h, 16, &n), CKR_OK);
    found.insert(h, h + n);
  } while (n > 0);
  EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
  return found;
}

// Searches over a token of many objects of several classes give exactly the
// objects that match, keep giving the same handles, follow destroys, and
// give the same objects again after the file is loaded anew.
TEST_F(SoftSystem, SearchesAmongManyTokenObjects) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(softSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
  CK_OBJECT_CLASS dataClass = CKO_DATA, keyClass = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // These strings own the bytes that the search templates point to, so the vectors are filled
  // completely before the first pointer is taken and stay unchanged afterwards.
  std::vector<std::string> labels, ids, apps = {"app-even", "app-odd"};
  for (int i = 0; i < 60; ++i) labels.push_back("data-" + std::to_string(i));
  for (int i = 0; i < 12; ++i) ids.push_back("key-" + std::to_string(i));
  auto str = [](std::string& v) { return static_cast<void*>(v.data()); };
  std::vector<CK_OBJECT_HANDLE> data, keys;
  // All the AES keys share this 16-byte value, so a search can tell them apart only by their
  // CKA_ID.
  unsigned char value[16] = {1, 2, 3};
  for (int i = 0; i < 60; ++i) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, str(labels[size_t(i)]), labels[size_t(i)].size()},
                        {CKA_APPLICATION, str(apps[size_t(i % 2)]), apps[size_t(i % 2)].size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(s, t, 5, &h), CKR_OK);
    data.push_back(h);
    // Every fifth round also adds a key, at i = 0, 5, up to 55, which makes 12. The key of round i
    // gets the ID at i / 5, so round 35 stores "key-7".
    if (i % 5 == 0) {
      CK_ATTRIBUTE k[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                          {CKA_KEY_TYPE, &aes, sizeof aes},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &yes, 1},
                          {CKA_ID, str(ids[size_t(i / 5)]), ids[size_t(i / 5)].size()},
                          {CKA_VALUE, value, sizeof value}};
      ASSERT_EQ(C_CreateObject(s, k, 6, &h), CKR_OK);
      keys.push_back(h);
    }
  }
  const std::set<CK_OBJECT_HANDLE> allData(data.begin(), data.end()), allKeys(keys.begin(), keys.end());
  // Expects the full set of 60 data objects and 12 keys, so it can run only before the destroys
  // below. It captures the handle vectors by reference.
  auto expectSearches = [&](const char* when) {
    SCOPED_TRACE(when);
    // The first, a middle and the last key.
    for (size_t i : {size_t(0), size_t(7), size_t(11)})
      EXPECT_EQ(search(s, {{CKA_ID, str(ids[i]), ids[i].size()}}), std::set<CK_OBJECT_HANDLE>{keys[i]});
    // Both attributes have to match, so the label picks one object out of the whole data class.
    EXPECT_EQ(search(s, {{CKA_CLASS, &dataClass, sizeof dataClass},
                         {CKA_LABEL, str(labels[33]), labels[33].size()}}),
              std::set<CK_OBJECT_HANDLE>{data[33]});
    std::set<CK_OBJECT_HANDLE> odd;
    for (size_t i = 1; i < data.size(); i += 2) odd.insert(data[i]);
    EXPECT_EQ(search(s, {{CKA_APPLICATION, str(apps[1]), apps[1].size()}}), odd);
    EXPECT_EQ(search(s, {{CKA_CLASS, &keyClass, sizeof keyClass}}), allKeys);
    EXPECT_EQ(search(s, {{CKA_CLASS, &dataClass, sizeof dataClass}}), allData);
    // An empty template matches every object visible to the session. Only the presence of the
    // created ones is checked, so other objects on the token do not disturb the test.
    std::set<CK_OBJECT_HANDLE> every = search(s, {});
    for (CK_OBJECT_HANDLE h : data) EXPECT_EQ(every.count(h), 1u);
    for (CK_OBJECT_HANDLE h : keys) EXPECT_EQ(every.count(h), 1u);
    EXPECT_EQ(search(s, {}), every);  // the same records, none made twice
  };
  expectSearches("created");
  // Destroyed objects drop out of every search.
  ASSERT_EQ(C_DestroyObject(s, keys[7]), CKR_OK);
  // The vectors keep the stale handles at positions 7 and 33; the searches below go by the ID and
  // label strings instead.
  ASSERT_EQ(C_DestroyObject(s, data[33]), CKR_OK);
  EXPECT_EQ(search(s, {{CKA_ID, str(ids[7]), ids[7].size()}}), std::set<CK_OBJECT_HANDLE>{});
  EXPECT_EQ(
      search(s, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, str(labels[33]), labels[33].size()}}),
      std::set<CK_OBJECT_HANDLE>{});
  // Reloaded from the file in a new module session: the same objects.
  C_Finalize(nullptr);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(C_OpenSession(softSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(C_Login(s, CKU_USER, P("1234"), 4), CKR_OK);
  // Looks up the present handle of a data object by its label. Returns 0, which is no valid
  // handle, both when nothing matches and when several objects do.
  auto byLabel = [&](size_t i) {
    std::set<CK_OBJECT_HANDLE> f =
        search(s, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, str(labels[i]), labels[i].size()}});
    return f.size() == 1 ? *f.begin() : CK_OBJECT_HANDLE(0);
  };
  // Handles from before C_Finalize mean nothing in the new module session, so each is looked up
  // again by label. Position 33 becomes 0 because that object was destroyed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = i == 33 ? 0 : byLabel(i);
  EXPECT_EQ(byLabel(33), 0u);
  // Any label that was not found has left a 0 and is dropped here, so a lost object shows up as a
  // count below 59.
  data.erase(std::remove(data.begin(), data.end(), CK_OBJECT_HANDLE(0)), data.end());
  ASSERT_EQ(data.size(), 59u);
  EXPECT_EQ(search(s, {{CKA_CLASS, &dataClass, sizeof dataClass}}),
            std::set<CK_OBJECT_HANDLE>(data.begin(), data.end()));
  // Twelve keys were stored and one was destroyed.
  EXPECT_EQ(search(s, {{CKA_CLASS, &keyClass, sizeof keyClass}}).size(), 11u);
  // Private keys are not found without a login, the data objects are.
  ASSERT_EQ(C_Logout(s), CKR_OK);
  EXPECT_EQ(search(s, {{CKA_ID, str(ids[3]), ids[3].size()}}), std::set<CK_OBJECT_HANDLE>{});
  EXPECT_EQ(search(s, {{CKA_CLASS, &keyClass, sizeof keyClass}}), std::set<CK_OBJECT_HANDLE>{});
  // The data objects were created with CKA_PRIVATE false, so the same 59 remain visible after the
  // logout.
  EXPECT_EQ(search(s, {{CKA_CLASS, &dataClass, sizeof dataClass}}).size(), 59u);
  C_Finalize(nullptr);
}

}  // namespace
