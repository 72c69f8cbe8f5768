// format5 private keys and PIN changes through the module front end: a
// format5 CardOS card with a user PIN on the simulate slot engine, opened as
// a token; a key pair generated on the card signs (checked with OpenSSL
// against the public key read back), and the user PIN is changed with
// C_SetPIN.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "FORMAT5/format5.h"
#include "PKCS11/pkcs.h"
#include "support/doubles/card_fault.h"
#include "support/doubles/f5core_card.h"
#include "support/p11test.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

using vxtest::Bytes;

namespace {

// SetUp puts this PIN on the card, and the tests pass it both to log in and as the old PIN of
// C_SetPIN, so these uses must stay the same string.
const std::string kPin = "246810";

// PKCS#11 takes non-const pointers even for input, hence the const_cast. The result points into s
// and owns nothing, so s must live until the call returns; a temporary as in utf8("wrong") lasts
// to the end of the full expression, which is enough.
CK_UTF8CHAR* utf8(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s.data())); }

// The PKCS#1 v1.5 block of a SHA-256 signature over data.
Bytes pkcs1Sha256(const Bytes& data, size_t len) {
  static const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                   0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  uint8_t digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  // Filling with 0xFF first means the padding needs no write of its own; the steps below overwrite
  // only the head and the tail.
  Bytes b(len, 0xFF);
  b[0] = 0;
  b[1] = 1;
  // The tail is 19 prefix bytes plus 32 digest bytes, so t is 51. For len 128 the zero separator
  // lands at index 76, the prefix at 77 and the digest at 96, which leaves 74 bytes of 0xFF at 2
  // to 75. The subtractions are unsigned, so len must be larger than t with room for the head; the
  // smallest key used here gives 96.
  const size_t t = sizeof prefix + 32;
  b[len - t - 1] = 0;
  std::memcpy(b.data() + len - t, prefix, sizeof prefix);
  std::memcpy(b.data() + len - 32, digest, 32);
  return b;
}

// sig^e mod n.
Bytes publicOp(const Bytes& sig, const Bytes& e, const Bytes& n) {
  BN_CTX* c = BN_CTX_new();
  BIGNUM* bs = BN_bin2bn(sig.data(), int(sig.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), int(e.size()), nullptr);
  BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
  BIGNUM* r = BN_new();
  BN_mod_exp(r, bs, be, bn, c);
  // The output is as wide as the modulus and BN_bn2binpad fills it with zeros from the left. A
  // padded block begins with a zero byte, which a plain BN_bn2bin would drop, and the comparison
  // with pkcs1Sha256 would then fail on length.
  Bytes out(n.size());
  BN_bn2binpad(r, out.data(), int(out.size()));
  BN_free(bs);
  BN_free(be);
  BN_free(bn);
  BN_free(r);
  BN_CTX_free(c);
  return out;
}

// Returns the value big-endian in its shortest form, without leading zeros, so a private value can
// come out shorter than its usual width. OpenSSL allocates the BIGNUM because b starts as null,
// and it is freed here once the bytes are copied. The key must hold the named parameter.
Bytes bnParam(const EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  Bytes out(size_t(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

// Each test gets a freshly formatted card, an initialized module and an open read/write session.
// The members are destroyed after TearDown, so the module is finalized while the card object still
// exists.
class F5RsaFrontend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The properties are set before C_Initialize so that they are in place when the module starts.
    // The check further down that exactly one slot has a token relies on this setup.
    ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SoftwareSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SimVersion", 0x05C8), 0u);
    ASSERT_EQ(vxPropSetInt("SimEPROM", 32768), 0u);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    std::string why;
    ASSERT_TRUE(card.setUpOn(&simSlots, 0, &why)) << why;
    // The label is a fixed 32 bytes, with the text at the front and zeros behind it.
    Bytes label(32, 0);
    std::memcpy(label.data(), "keys", 4);
    ASSERT_TRUE(card.format({5, 0, 2, 0, 5, 0}, &label));
    ASSERT_TRUE(card.addMarkerFile());
    ASSERT_TRUE(card.addPin(false, kPin, 5));
    ASSERT_TRUE(card.createDir({0x6666, 0x5000, 0x0220}, 0x3000));
    // PIN age stamp 1970-01-01 and no forced change.
    ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0005}, Bytes{0, 0}));
    ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0006}, Bytes{0}));
    CK_ULONG n = 0;
    // The first call only asks for the count. It must be 1 before the second call, because slot is
    // a single variable and n tells the module how many entries it may write there.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
    // The session is read/write because the tests create and destroy token objects and change the
    // PIN, which PKCS#11 refuses in a read-only session.
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  }
  void TearDown() override {
    // Repeats until the module reports something other than success, so no initialization is left
    // for the next test. GoogleTest runs TearDown even when an assertion in SetUp failed, so this
    // must also cope with a module that was never initialized.
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    // Properties outlive the fixture, so they are put back for later tests. The list also covers
    // simulator properties that SetUp does not set itself.
    for (const char* p : {"SimVersion", "SimEPROM", "SimVXJ", "SimFile", "PcscSlots", "SoftwareSlots"})
      (void)vxPropReset(p);
  }
  CK_RV login(const std::string& pin) { return C_Login(session, CKU_USER, utf8(pin), pin.size()); }
  // Asks for the length, then for the value. An empty result stands for a refused read, an
  // unavailable attribute or a value of length zero alike; the test of the private exponent relies
  // on the refusal showing up this way.
  Bytes get(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (C_GetAttributeValue(session, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    Bytes b(a.ulValueLen);
    a.pValue = b.data();
    if (C_GetAttributeValue(session, h, &a, 1) != CKR_OK) return {};
    return b;
  }
  // A C_Sign call with a null buffer only reports the length and leaves the operation active, so
  // one C_SignInit serves both calls. If C_SignInit or the length query fails, *sig keeps its
  // earlier contents, so callers must check the return value before using it.
  CK_RV sign(CK_OBJECT_HANDLE key, const Bytes& data, Bytes* sig) {
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(session, &m, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG n = 0;
    rv = C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &n);
    if (rv != CKR_OK) return rv;
    sig->assign(n, 0);
    rv = C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), sig->data(), &n);
    sig->resize(n);
    return rv;
  }

  vxtest::F5Os4Card card;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
};

TEST_F(F5RsaFrontend, GeneratedKeySignsAndTheUserPinChanges) {
  ASSERT_EQ(login(kPin), CKR_OK);
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 1024;
  // Big-endian, 1 * 65536 + 0 * 256 + 1 = 65537. The same three bytes are expected when the
  // attribute is read back.
  CK_BYTE exponent[] = {1, 0, 1};
  char label[] = "signing key";
  // The attribute count is passed as a literal in the C_GenerateKeyPair call below, 5 here and 4
  // for prv, so it must be changed together with these arrays. The label length leaves out the
  // terminating NUL.
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                        {CKA_VERIFY, &yes, sizeof yes},
                        {CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                        {CKA_LABEL, label, sizeof label - 1}};
  CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, sizeof yes},
                        {CKA_PRIVATE, &yes, sizeof yes},
                        {CKA_SIGN, &yes, sizeof yes},
                        {CKA_LABEL, label, sizeof label - 1}};
  CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
  ASSERT_EQ(C_GenerateKeyPair(session, &gen, pub, 5, prv, 4, &hPub, &hPrv), CKR_OK);
  const Bytes n = get(hPub, CKA_MODULUS);
  const Bytes e = get(hPub, CKA_PUBLIC_EXPONENT);
  ASSERT_EQ(n.size(), 128u);
  EXPECT_EQ(e, (Bytes{1, 0, 1}));
  // Both halves must report the same modulus, which ties the private object to the public key used
  // for checking.
  EXPECT_EQ(get(hPrv, CKA_MODULUS), n);
  EXPECT_TRUE(get(hPrv, CKA_PRIVATE_EXPONENT).empty());  // sensitive

  const Bytes data = {'f', 'o', 'r', 'm', 'a', 't', '5'};
  Bytes sig;
  ASSERT_EQ(sign(hPrv, data, &sig), CKR_OK);
  EXPECT_EQ(publicOp(sig, e, n), pkcs1Sha256(data, 128));

  // The user PIN changes; the old one no longer logs in, the new one does and
  // the key still signs.
  const std::string newPin = "Qx7-pLm2a9Rt";
  ASSERT_EQ(C_SetPIN(session, utf8(kPin), kPin.size(), utf8(newPin), newPin.size()), CKR_OK);
  ASSERT_EQ(C_Logout(session), CKR_OK);
  EXPECT_EQ(login(kPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(login(newPin), CKR_OK);
  // hPrv is the handle from before the logout, so this step also needs the module to keep it
  // usable across C_Logout and a new login.
  ASSERT_EQ(sign(hPrv, data, &sig), CKR_OK);
  EXPECT_EQ(publicOp(sig, e, n), pkcs1Sha256(data, 128));
  ASSERT_EQ(C_DestroyObject(session, hPrv), CKR_OK);
}

// The card makes keys of the sizes it takes (multiples of 16 bits, up to
// 1024 on this card) and
// refuses the others before anything is made; each key it makes signs what
// OpenSSL verifies and opens what OpenSSL encrypts under its public key.
TEST_F(F5RsaFrontend, KeyPairSizesTheCardTakes) {
  ASSERT_EQ(login(kPin), CKR_OK);
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  // 768 is 48 * 16 and 1008 is 63 * 16, so both pass. 1016 is a multiple of 8 but not of 16, so it
  // fails on the step alone; 1032 fails on the step and also exceeds the upper limit.
  struct {
    CK_ULONG bits;
    CK_RV rv;
  } rows[] = {
      {768, CKR_OK}, {1008, CKR_OK}, {1016, CKR_KEY_SIZE_RANGE}, {1024, CKR_OK}, {1032, CKR_KEY_SIZE_RANGE}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.bits);
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_MODULUS_BITS, &row.bits, sizeof row.bits}};
    CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, sizeof yes},
                          {CKA_PRIVATE, &yes, sizeof yes},
                          {CKA_SIGN, &yes, sizeof yes},
                          {CKA_DECRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
    ASSERT_EQ(C_GenerateKeyPair(session, &gen, pub, 2, prv, 4, &hPub, &hPrv), row.rv);
    if (row.rv != CKR_OK) {
      // The handles start at 0 in each row, so a refused request must have left the private one
      // unwritten.
      EXPECT_EQ(hPrv, 0u);
      continue;
    }
    const Bytes n = get(hPub, CKA_MODULUS), e = get(hPub, CKA_PUBLIC_EXPONENT);
    ASSERT_EQ(n.size(), row.bits / 8);
    // Only the low byte of the size is kept: 1008 gives 240, while 768 and 1024 both give 0. The
    // cast is needed because brace initialization does not allow narrowing.
    const Bytes data = {'s', 'i', 'z', 'e', uint8_t(row.bits)};
    Bytes sig;
    ASSERT_EQ(sign(hPrv, data, &sig), CKR_OK);
    EXPECT_EQ(publicOp(sig, e, n), pkcs1Sha256(data, n.size()));
    // OpenSSL's PKCS#1 v1.5 encryption block under the public key.
    Bytes block(n.size(), 0x33);
    // For a 128-byte modulus the block is 00 02, then 109 filler bytes at 2 to 110, a zero at 111
    // and the 16 secret bytes from 112. The filler must not contain a zero, since the first zero
    // after the 02 marks where the message begins.
    block[0] = 0;
    block[1] = 2;
    const Bytes secret(16, 0xA5);
    block[n.size() - secret.size() - 1] = 0;
    std::memcpy(block.data() + n.size() - secret.size(), secret.data(), secret.size());
    const Bytes ct = publicOp(block, e, n);
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_DecryptInit(session, &rsa, hPrv), CKR_OK);
    // The plaintext length is not known beforehand, so the buffer takes a whole modulus; C_Decrypt
    // then sets ptLen to the true length, 16 here.
    Bytes pt(n.size());
    CK_ULONG ptLen = pt.size();
    ASSERT_EQ(C_Decrypt(session, const_cast<uint8_t*>(ct.data()), ct.size(), pt.data(), &ptLen), CKR_OK);
    pt.resize(ptLen);
    EXPECT_EQ(pt, secret);
    EXPECT_EQ(C_DestroyObject(session, hPrv), CKR_OK);
    EXPECT_EQ(C_DestroyObject(session, hPub), CKR_OK);
  }
}

// Imports a key made by OpenSSL together with a second PIN, then checks that one context login
// covers one signature: login and sign, sign without login, login and sign again.
TEST_F(F5RsaFrontend, AlwaysAuthenticateKeySignsOncePerContextLogin) {
  ASSERT_EQ(login(kPin), CKR_OK);
  EVP_PKEY* k = EVP_RSA_gen(1024);
  Bytes n = bnParam(k, OSSL_PKEY_PARAM_RSA_N), e = bnParam(k, OSSL_PKEY_PARAM_RSA_E),
        d = bnParam(k, OSSL_PKEY_PARAM_RSA_D), p = bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR1),
        q = bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = bnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT1),
        dq = bnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = bnParam(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // bnParam has copied every component, so the key can go before the template is used.
  EVP_PKEY_free(k);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "qualified";
  std::string second = "second-pin";
  // The entries point at the locals above, which must stay unchanged until C_CreateObject returns.
  // The call passes the count 16 as a literal.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_PRIVATE, &yes, sizeof yes},
                      {CKA_SIGN, &yes, sizeof yes},
                      {CKA_LABEL, label, sizeof label - 1},
                      {CKA_MODULUS, n.data(), n.size()},
                      {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                      {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                      {CKA_PRIME_1, p.data(), p.size()},
                      {CKA_PRIME_2, q.data(), q.size()},
                      {CKA_EXPONENT_1, dp.data(), dp.size()},
                      {CKA_EXPONENT_2, dq.data(), dq.size()},
                      {CKA_COEFFICIENT, qi.data(), qi.size()},
                      {CKA_ALWAYS_AUTHENTICATE, &yes, sizeof yes},
                      {VXCKA_2NDAUTH_PIN, second.data(), second.size()}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObject(session, t, 16, &h), CKR_OK);

  const Bytes data = {'q', 'e', 's'};
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  Bytes sig(128);
  CK_ULONG len = sig.size();
  ASSERT_EQ(C_SignInit(session, &m, h), CKR_OK);
  // A context-specific login belongs to an active operation, so it comes after C_SignInit. The
  // wrong PIN must not end that operation, because the right PIN follows without a new C_SignInit.
  EXPECT_EQ(C_Login(session, CKU_CONTEXT_SPECIFIC, utf8("wrong"), 5), CKR_PIN_INCORRECT);
  ASSERT_EQ(C_Login(session, CKU_CONTEXT_SPECIFIC, utf8(second), second.size()), CKR_OK);
  ASSERT_EQ(C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &len), CKR_OK);
  EXPECT_EQ(publicOp(sig, e, n), pkcs1Sha256(data, 128));
  // The next signature needs the next context login (without one the front
  // end turns to its PIN dialog, which this process does not have).
  len = sig.size();
  ASSERT_EQ(C_SignInit(session, &m, h), CKR_OK);
  EXPECT_NE(C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &len), CKR_OK);
  // len is both input and output, and the failed call may have changed it, so the buffer size is
  // restored before the next signature.
  len = sig.size();
  ASSERT_EQ(C_SignInit(session, &m, h), CKR_OK);
  ASSERT_EQ(C_Login(session, CKU_CONTEXT_SPECIFIC, utf8(second), second.size()), CKR_OK);
  ASSERT_EQ(C_Sign(session, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &len), CKR_OK);
  EXPECT_EQ(publicOp(sig, e, n), pkcs1Sha256(data, 128));
}

// Keys imported on applet tokens, with and without FIPS, sign with the
// caller's key (checked with OpenSSL): a plain key, one in a CryptoAPI key
// container and one that demands a second authentication.
class F5AppletImport : public ::testing::TestWithParam<const vxtest::fault::CardKind*> {
 protected:
  void TearDown() override { vxtest::fault::stopToken(); }
};

TEST_P(F5AppletImport, ImportedKeysSign) {
  // Static, so the key is generated once and shared by all three cases and both card kinds.
  static p11test::RsaKey k(1024);
  // A null container leaves that attribute out of the template; always adds the two attributes for
  // the second authentication.
  struct Case {
    const char* label;
    const char* container;
    bool always;
  };
  for (const Case& c :
       {Case{"plain", nullptr, false}, Case{"contained", "imp-box", false}, Case{"second", nullptr, true}}) {
    SCOPED_TRACE(c.label);
    vxtest::fault::Token t;
    ASSERT_TRUE(vxtest::fault::startToken(*GetParam(), &t));
    ASSERT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    std::string label = c.label, second = "second-pin";
    std::vector<CK_ATTRIBUTE> a = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &kt, sizeof kt},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_PRIVATE, &yes, sizeof yes},
                                   {CKA_SIGN, &yes, sizeof yes},
                                   {CKA_LABEL, label.data(), label.size()}};
    // kRsaAttrs and k.part are parallel, so index i must mean the same component in both. Growing
    // the vector is harmless, since its entries point to data held outside it.
    for (int i = 0; i < 8; ++i)
      a.push_back({p11test::kRsaAttrs[i], const_cast<unsigned char*>(k.part[i].data()), k.part[i].size()});
    if (c.container != nullptr)
      a.push_back({VXCKA_CAPI_KEY_CONTAINER, const_cast<char*>(c.container), std::strlen(c.container)});
    if (c.always) {
      a.push_back({CKA_ALWAYS_AUTHENTICATE, &yes, sizeof yes});
      a.push_back({VXCKA_2NDAUTH_PIN, second.data(), second.size()});
    }
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(t.session, a.data(), CK_ULONG(a.size()), &h), CKR_OK);
    // The object is looked up by label instead of through h, so the import must have left exactly
    // one private key that a search can find.
    const auto found = t.findLabel(CKO_PRIVATE_KEY, label);
    ASSERT_EQ(found.size(), 1u);
    if (c.container != nullptr) {
      EXPECT_EQ(t.readString(found[0], VXCKA_CAPI_KEY_CONTAINER), c.container);
    }
    std::vector<unsigned char> n;
    ASSERT_TRUE(t.read(found[0], CKA_MODULUS, &n));
    EXPECT_EQ(Bytes(n.begin(), n.end()), k.n);
    // A key without second authentication can use the token's own signing helper. The other one is
    // signed step by step, because its context login has to fall between C_SignInit and C_Sign.
    if (!c.always) {
      EXPECT_TRUE(t.signs(found[0]));
      continue;
    }
    const Bytes data = {'i', 'm', 'p'};
    CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes sig(128);
    CK_ULONG len = sig.size();
    ASSERT_EQ(C_SignInit(t.session, &m, found[0]), CKR_OK);
    ASSERT_EQ(C_Login(t.session, CKU_CONTEXT_SPECIFIC, utf8(second), second.size()), CKR_OK);
    ASSERT_EQ(C_Sign(t.session, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &len), CKR_OK);
    EXPECT_EQ(publicOp(sig, k.e, k.n), pkcs1Sha256(data, 128));
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, F5AppletImport,
                         ::testing::Values(&vxtest::fault::kApplet, &vxtest::fault::kAppletFips),
                         [](const ::testing::TestParamInfo<const vxtest::fault::CardKind*>& i) {
                           // The name becomes part of the test name, so it must be unique among
                           // the card kinds and hold only letters, digits and underscores.
                           return std::string(i.param->name);
                         });

}  // namespace
