// Key wrapping and unwrapping through the C_* calls, each direction checked
// by OpenSSL: keys wrapped by the module are opened by OpenSSL, keys wrapped
// by OpenSSL are unwrapped by the module; RSA private keys travel as PKCS#8
// PrivateKeyInfo. Errors of handles, key classes and types, templates and
// buffers; the session's own operations stay untouched.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/doubles/fake_engines.h"
#include "support/doubles/objects_engine.h"
#include "support/p11test.h"
#include "varnex/vxc.h"

namespace {

using namespace p11test;

// Gives the same bytes for the same seed, so a key value can be rebuilt from its seed instead of
// being kept. Byte i is (seed * 37 + i * 101 + 7) mod 256: pattern(16, 1) starts 44, 145, 246, 91.
// A shorter pattern is a prefix of a longer one with the same seed, so unrelated values need
// different seeds.
Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 37 + i * 101 + 7);
  return b;
}

// Lets big-endian numbers be compared by value when one side carries leading zeros. Input made
// only of zeros becomes empty, which the raw RSA test uses to prove that a prefix is zero.
Bytes stripZeros(Bytes b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return Bytes(b.begin() + long(i), b.end());
}

// OpenSSL reference of a cipher (legacy provider for DES), in a library
// context of its own. ok: whether the whole operation succeeded.
Bytes evpCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad,
                bool* ok = nullptr) {
  // The private context keeps the legacy provider out of the default context used by the other
  // OpenSSL calls. The default provider has to be loaded by hand, because loading any provider
  // explicitly turns off its automatic loading, and AES would then be missing.
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(lib, "default");
  EVP_CIPHER* c = EVP_CIPHER_fetch(lib, name, nullptr);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns Bytes.
  EXPECT_NE(c, nullptr) << name;
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  int r = EVP_CipherInit_ex2(x, c, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0);
  // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough.
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  if (r == 1) r = EVP_CipherUpdate(x, out.data(), &n, in.data(), int(in.size()));
  if (r == 1) r = EVP_CipherFinal_ex(x, out.data() + n, &m);
  // A failed operation returns an empty vector. A caller that decrypts needs ok to tell this from
  // a plaintext that is really empty.
  out.resize(r == 1 ? size_t(n + m) : 0);
  if (ok) *ok = r == 1;
  EVP_CIPHER_CTX_free(x);
  EVP_CIPHER_free(c);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(deflt);
  OSSL_LIB_CTX_free(lib);
  return out;
}

// pkeyutl-style RSA encryption (op 0) and decryption (op 1).
Bytes pkeyOp(EVP_PKEY* k, int op, int padding, const Bytes& in) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
  int r = op == 0 ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, padding);
  // On input n is the capacity, on output the length written; 1024 bytes suffice for moduli up to
  // 8192 bits. A failed call gives an empty result, which then fails the caller's comparison.
  size_t n = 1024;
  Bytes out(n);
  if (r == 1) r = op == 0 ? EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size())
                          : EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size());
  EVP_PKEY_CTX_free(c);
  out.resize(r == 1 ? n : 0);
  return out;
}

// One cipher row: the module's mechanism, OpenSSL's name, key type and
// size of the wrapping key, IV size, padding.
struct CipherRow {
  CK_MECHANISM_TYPE mech;
  const char* name;
  CK_KEY_TYPE keyType;
  // Has to agree with the key size in the OpenSSL name, because the module's AES mechanisms do not
  // name a size: AES-192-CBC goes with 24.
  size_t keyLen;
  // 0 for ECB; the empty IV then becomes a null mechanism parameter.
  size_t ivLen;
  // Sets OpenSSL's padding and also the expected size of the wrapped key.
  bool pad;
};

// The DES-CBC and DES-EDE3-CBC names appear twice, with and without padding, so pad tells those
// rows apart. The three AES rows use 16, 32 and 24 byte keys and so cover each AES key size.
const CipherRow kCiphers[] = {
    {CKM_DES_ECB, "DES-ECB", CKK_DES, 8, 0, false},           {CKM_DES_CBC, "DES-CBC", CKK_DES, 8, 8, false},
    {CKM_DES_CBC_PAD, "DES-CBC", CKK_DES, 8, 8, true},        {CKM_DES3_ECB, "DES-EDE3-ECB", CKK_DES3, 24, 0, false},
    {CKM_DES3_CBC, "DES-EDE3-CBC", CKK_DES3, 24, 8, false},   {CKM_DES3_CBC_PAD, "DES-EDE3-CBC", CKK_DES3, 24, 8, true},
    {CKM_AES_ECB, "AES-128-ECB", CKK_AES, 16, 0, false},      {CKM_AES_CBC, "AES-256-CBC", CKK_AES, 32, 16, false},
    {CKM_AES_CBC_PAD, "AES-192-CBC", CKK_AES, 24, 16, true},
};

// The defaults describe a key that may wrap, unwrap and be wrapped itself, so an error test clears
// a single flag to provoke a single error. rsa() does not read sensitive: its private keys are
// created with CKA_SENSITIVE false.
struct KeyOpts {
  bool wrap = true, unwrap = true, extractable = true, token = false, sensitive = false;
};

// Fixture that runs the module on test doubles. The helpers work in session h unless they take a
// session argument and it is not 0; 0 is never a valid PKCS#11 handle, so it can stand for "use
// h". wrap() and aesEcb() have no such argument, so tests with their own session call C_WrapKey
// directly.
class Wrap : public ::testing::Test {
 protected:
  CK_SESSION_HANDLE h = 0;
  // The doubles are reset and configured before the module starts, so a test does not inherit
  // objects or settings from the one before it.
  void SetUp() override {
    objdouble::reset();
    objdouble::state().loginRequired = 0;
    vxtest::fakeTokens().reset();
    vxtest::fakeSlots(0).reset(1);
    takeObjectCalls(vxtest::fakeTokens().engine(), kRsaPrivate);
    startModule(&h);
  }
  void TearDown() override {
    stopModule();
    // Runs after stopModule(), so the module is not using the double while its state is cleared.
    objdouble::reset();
  }

  // Creates the key as a public object (CKA_PRIVATE false). A failed creation is recorded but does
  // not stop the test; the returned handle then normally stays 0.
  CK_OBJECT_HANDLE secret(CK_KEY_TYPE kt, const Bytes& value, KeyOpts o = {}, CK_SESSION_HANDLE s = 0) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // The template stores addresses of one-byte CK_BBOOL values, so the bool options are first
    // copied into variables of that type.
    CK_BBOOL w = o.wrap, u = o.unwrap, x = o.extractable, tok = o.token, sens = o.sensitive;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_TOKEN, &tok, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_ENCRYPT, &yes, 1},
                        {CKA_DECRYPT, &yes, 1},
                        {CKA_WRAP, &w, 1},
                        {CKA_UNWRAP, &u, 1},
                        {CKA_EXTRACTABLE, &x, 1},
                        {CKA_SENSITIVE, &sens, 1},
                        {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE k = 0;
    EXPECT_EQ(C_CreateObject(s ? s : h, t, sizeof t / sizeof t[0], &k), CKR_OK);
    return k;
  }
  // Either output pointer may be null to skip that half of the pair. An ASSERT in here leaves only
  // this helper, so after a failure the test itself goes on with an unset handle.
  void rsa(const RsaKey& k, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv, KeyOpts o = {}, CK_SESSION_HANDLE s = 0) {
    CK_OBJECT_CLASS pc = CKO_PUBLIC_KEY, sc = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BBOOL w = o.wrap, u = o.unwrap, x = o.extractable, tok = o.token;
    // The attribute points into the key's own bytes without copying them, so k has to outlive the
    // vectors. The const_cast is needed because pValue is a non-const pointer even for input.
    auto at = [](CK_ATTRIBUTE_TYPE t, const Bytes& b) {
      return CK_ATTRIBUTE{t, const_cast<unsigned char*>(b.data()), b.size()};
    };
    std::vector<CK_ATTRIBUTE> pt = {{CKA_CLASS, &pc, sizeof pc}, {CKA_KEY_TYPE, &kt, sizeof kt},
                                    {CKA_TOKEN, &tok, 1},        {CKA_ENCRYPT, &yes, 1},
                                    {CKA_VERIFY, &yes, 1},       {CKA_WRAP, &w, 1},
                                    at(CKA_MODULUS, k.part[0]),  at(CKA_PUBLIC_EXPONENT, k.part[1])};
    if (pub) {
      ASSERT_EQ(C_CreateObject(s ? s : h, pt.data(), pt.size(), pub), CKR_OK);
    }
    std::vector<CK_ATTRIBUTE> st = {{CKA_CLASS, &sc, sizeof sc}, {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_TOKEN, &tok, 1},
                                    {CKA_PRIVATE, &no, 1},       {CKA_DECRYPT, &yes, 1},         {CKA_SIGN, &yes, 1},
                                    {CKA_UNWRAP, &u, 1},         {CKA_EXTRACTABLE, &x, 1},       {CKA_SENSITIVE, &no, 1}};
    // Relies on kRsaAttrs and k.part having the same order; indexes 0 and 1 are the modulus and
    // public exponent used for the public key above.
    for (int i = 0; i < 8; ++i) st.push_back(at(kRsaAttrs[i], k.part[i]));
    if (prv) {
      ASSERT_EQ(C_CreateObject(s ? s : h, st.data(), st.size(), prv), CKR_OK);
    }
  }
  // Size query, then the real call with a buffer of the reported size.
  Bytes wrap(CK_MECHANISM_TYPE m, const Bytes& iv, CK_OBJECT_HANDLE wkey, CK_OBJECT_HANDLE key, CK_RV* rv = nullptr,
             CK_ULONG* queried = nullptr) {
    // An empty IV becomes a null parameter of length 0, which is how ECB and RSA mechanisms are
    // passed.
    CK_MECHANISM mech = {m, iv.empty() ? nullptr : const_cast<unsigned char*>(iv.data()), iv.size()};
    CK_ULONG n = 0;
    CK_RV r = C_WrapKey(h, &mech, wkey, key, nullptr, &n);
    if (queried) *queried = n;
    if (r == CKR_OK) {
      Bytes out(n);
      r = C_WrapKey(h, &mech, wkey, key, out.data(), &n);
      // The size query may report more than is finally written, as the PKCS#8 test allows, so the
      // buffer is cut to the length the second call returns.
      if (r == CKR_OK) out.resize(n);
      if (rv) {
        *rv = r;
      } else {
        EXPECT_EQ(r, CKR_OK);
      }
      return r == CKR_OK ? out : Bytes();
    }
    // The size query itself failed, so the second call is skipped. A caller that passes rv gets
    // the error to check; for others the error fails the test.
    if (rv) {
      *rv = r;
    } else {
      EXPECT_EQ(r, CKR_OK);
    }
    return Bytes();
  }
  // Returns the module's code unchecked, so the same helper serves successful and failing cases.
  // The template is taken by value because C_UnwrapKey wants a non-const pointer.
  CK_RV unwrap(CK_MECHANISM_TYPE m, const Bytes& iv, CK_OBJECT_HANDLE ukey, const Bytes& data,
               std::vector<CK_ATTRIBUTE> tmpl, CK_OBJECT_HANDLE* out, CK_SESSION_HANDLE s = 0) {
    CK_MECHANISM mech = {m, iv.empty() ? nullptr : const_cast<unsigned char*>(iv.data()), iv.size()};
    return C_UnwrapKey(s ? s : h, &mech, ukey, const_cast<unsigned char*>(data.data()), data.size(), tmpl.data(),
                       tmpl.size(), out);
  }
  Bytes attr(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_SESSION_HANDLE s = 0) {
    unsigned char buf[1024];
    CK_ATTRIBUTE a = {type, buf, sizeof buf};
    EXPECT_EQ(C_GetAttributeValue(s ? s : h, o, &a, 1), CKR_OK);
    // A length of CK_ULONG(-1) is how PKCS#11 marks a value that cannot be given; it is turned
    // into an empty result instead of a huge range.
    return Bytes(buf, buf + (a.ulValueLen == CK_ULONG(-1) ? 0 : a.ulValueLen));
  }
  // Counts what a search without a template finds. Tests compare the number before and after
  // failing calls to prove that no object was left behind. The search stops at 256 handles, so the
  // comparison holds only below that number.
  CK_ULONG count(CK_SESSION_HANDLE s = 0) {
    s = s ? s : h;
    EXPECT_EQ(C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE found[256];
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjects(s, found, 256, &n), CKR_OK);
    // Ends the search; while it stays active, a second C_FindObjectsInit in this session would be
    // refused.
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    return n;
  }
  // Needs input in whole 16-byte blocks and a session h with no encryption in progress. The
  // one-shot C_Encrypt finishes the operation, so h is free again afterwards.
  Bytes aesEcb(CK_OBJECT_HANDLE k, const Bytes& in) {
    CK_MECHANISM mech = {CKM_AES_ECB, nullptr, 0};
    EXPECT_EQ(C_EncryptInit(h, &mech, k), CKR_OK);
    Bytes out(in.size());
    CK_ULONG n = out.size();
    EXPECT_EQ(C_Encrypt(h, const_cast<unsigned char*>(in.data()), in.size(), out.data(), &n), CKR_OK);
    return out;
  }
};

// Templates of unwrapped keys: readable values so the test can compare them.
CK_OBJECT_CLASS gSecretClass = CKO_SECRET_KEY;
// These live at namespace scope because the templates below hold their addresses; locals of the
// template functions would be gone by the time the template is used.
CK_KEY_TYPE gAes = CKK_AES, gDes = CKK_DES, gDes3 = CKK_DES3, gRsa = CKK_RSA, gGeneric = CKK_GENERIC_SECRET;
CK_BBOOL gYes = CK_TRUE, gNo = CK_FALSE;

// Takes a pointer to the key type for the same lifetime reason. CKA_VALUE_LEN is left out, so
// tests that need a length append it.
std::vector<CK_ATTRIBUTE> secretTemplate(CK_KEY_TYPE* kt) {
  return {{CKA_CLASS, &gSecretClass, sizeof gSecretClass}, {CKA_KEY_TYPE, kt, sizeof *kt},
          {CKA_PRIVATE, &gNo, 1},                          {CKA_ENCRYPT, &gYes, 1},
          {CKA_EXTRACTABLE, &gYes, 1},                     {CKA_SENSITIVE, &gNo, 1}};
}

// Leaves out CKA_CLASS on purpose of use: the PKCS#8 test checks that the new object still becomes
// a private key, and the "wrong class" row can add a class without duplicating one.
std::vector<CK_ATTRIBUTE> rsaTemplate() {
  return {{CKA_KEY_TYPE, &gRsa, sizeof gRsa}, {CKA_PRIVATE, &gNo, 1},   {CKA_SIGN, &gYes, 1},
          {CKA_EXTRACTABLE, &gYes, 1},        {CKA_SENSITIVE, &gNo, 1}};
}

TEST_F(Wrap, SecretKeysUnderEveryCipherBothWaysAgainstOpenSsl) {
  for (const CipherRow& row : kCiphers) {
    SCOPED_TRACE(row.name);
    // Seeding with the mechanism number gives the rows different wrapping keys; only the low 8
    // bits of the seed matter.
    Bytes wv = pattern(row.keyLen, unsigned(row.mech));
    Bytes iv = pattern(row.ivLen, 99);
    CK_OBJECT_HANDLE wk = secret(row.keyType, wv);
    Bytes value = pattern(16, 5);
    CK_OBJECT_HANDLE key = secret(CKK_AES, value);
    CK_ULONG queried = 0;
    Bytes wrapped = wrap(row.mech, iv, wk, key, nullptr, &queried);
    EXPECT_EQ(wrapped, evpCipher(row.name, wv, iv, value, true, row.pad));
    // The size query answers exactly what the call writes.
    EXPECT_EQ(queried, wrapped.size());
    size_t block = row.keyType == CKK_AES ? 16 : 8;
    // The 16-byte value already fills whole blocks, so padding adds one full block: 16 + 8 = 24
    // bytes for DES and DES3, 16 + 16 = 32 for AES. Without padding the size stays 16.
    EXPECT_EQ(wrapped.size(), row.pad ? 16 + block : 16);

    // The reverse: OpenSSL wraps a 32-byte AES key, the module unwraps it.
    Bytes other = pattern(32, unsigned(row.mech) + 1);
    Bytes theirs = evpCipher(row.name, wv, iv, other, true, row.pad);
    CK_OBJECT_HANDLE nk = 0;
    ASSERT_EQ(unwrap(row.mech, iv, wk, theirs, secretTemplate(&gAes), &nk), CKR_OK);
    EXPECT_EQ(attr(nk, CKA_VALUE), other);
    // The new key works: one block under it equals OpenSSL's.
    Bytes block16 = pattern(16, 3);
    // The cipher is AES-256 in each row, whatever the wrapping cipher was, because the unwrapped
    // value has 32 bytes.
    EXPECT_EQ(aesEcb(nk, block16), evpCipher("AES-256-ECB", other, {}, block16, true, false));
  }
}

// CKA_SENSITIVE bars reading the value in the clear, while CKA_EXTRACTABLE decides about wrapping,
// so this key has to wrap.
TEST_F(Wrap, SensitiveButExtractableKeysWrap) {
  Bytes wv = pattern(16, 1), value = pattern(24, 2);
  CK_OBJECT_HANDLE wk = secret(CKK_AES, wv);
  KeyOpts o;
  o.sensitive = true;
  CK_OBJECT_HANDLE key = secret(CKK_DES3, value, o);
  CK_RV rv = CKR_OK;  // 24 bytes are no whole AES blocks
  wrap(CKM_AES_ECB, {}, wk, key, &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
  // With padding the same 24 bytes fit: 8 pad bytes fill them up to 32, two AES blocks.
  Bytes w = wrap(CKM_AES_CBC_PAD, pattern(16, 4), wk, key);
  EXPECT_EQ(w, evpCipher("AES-128-CBC", wv, pattern(16, 4), value, true, true));
}

TEST_F(Wrap, RsaPkcsAndX509WithOpenSsl) {
  RsaKey k(2048);
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  rsa(k, &pub, &prv);
  Bytes value = pattern(16, 8);
  CK_OBJECT_HANDLE key = secret(CKK_AES, value);

  // Module wraps, OpenSSL opens.
  Bytes w = wrap(CKM_RSA_PKCS, {}, pub, key);
  // An RSA ciphertext is as long as the modulus: 2048 / 8 = 256 bytes.
  ASSERT_EQ(w.size(), 256u);
  EXPECT_EQ(pkeyOp(k.pkey, 1, RSA_PKCS1_PADDING, w), value);
  Bytes raw = wrap(CKM_RSA_X_509, {}, pub, key);
  // Decrypting without padding shows the whole block the module built, not just the key.
  Bytes block = pkeyOp(k.pkey, 1, RSA_NO_PADDING, raw);
  ASSERT_EQ(block.size(), 256u);
  // The key has to sit right-aligned: bytes 240 to 255 hold the value, and the 240 bytes before it
  // are zero.
  EXPECT_EQ(Bytes(block.end() - 16, block.end()), value);
  EXPECT_EQ(stripZeros(Bytes(block.begin(), block.end() - 16)), Bytes());

  // OpenSSL wraps, the module unwraps; the new key passes an AES check.
  Bytes other = pattern(32, 9);
  Bytes theirs = pkeyOp(k.pkey, 0, RSA_PKCS1_PADDING, other);
  CK_OBJECT_HANDLE nk = 0;
  ASSERT_EQ(unwrap(CKM_RSA_PKCS, {}, prv, theirs, secretTemplate(&gAes), &nk), CKR_OK);
  EXPECT_EQ(attr(nk, CKA_VALUE), other);
  Bytes in = pattern(32, 10);
  EXPECT_EQ(aesEcb(nk, in), evpCipher("AES-256-ECB", other, {}, in, true, false));

  // Raw RSA: the key is the last CKA_VALUE_LEN bytes of a zero-prefixed block.
  Bytes padded(256, 0);
  // 256 - 16 = 240 is the offset that right-aligns the key. The leading zeros also keep the number
  // below the modulus, which raw RSA requires.
  std::memcpy(padded.data() + 240, value.data(), 16);
  Bytes rawTheirs = pkeyOp(k.pkey, 0, RSA_NO_PADDING, padded);
  CK_ULONG len16 = 16, len300 = 300;
  // The attribute keeps the pointer it is given, so the length variables have to live until the
  // unwrap call is done.
  auto withLen = [](CK_ULONG* len) {
    auto t = secretTemplate(&gAes);
    t.push_back({CKA_VALUE_LEN, len, sizeof *len});
    return t;
  };
  ASSERT_EQ(unwrap(CKM_RSA_X_509, {}, prv, rawTheirs, withLen(&len16), &nk), CKR_OK);
  EXPECT_EQ(attr(nk, CKA_VALUE), value);
  CK_ULONG before = count();
  // A raw block does not tell where the zeros end and the key starts, so without CKA_VALUE_LEN the
  // template is incomplete.
  EXPECT_EQ(unwrap(CKM_RSA_X_509, {}, prv, rawTheirs, secretTemplate(&gAes), &nk), CKR_TEMPLATE_INCOMPLETE);
  // 300 bytes cannot come out of a 256-byte block.
  EXPECT_EQ(unwrap(CKM_RSA_X_509, {}, prv, rawTheirs, withLen(&len300), &nk), CKR_ATTRIBUTE_VALUE_INVALID);
  // With a 16-byte key, byte 100 belongs to the prefix before offset 240. A nonzero byte there has
  // to be refused rather than silently cut off.
  padded[100] = 1;
  EXPECT_EQ(unwrap(CKM_RSA_X_509, {}, prv, pkeyOp(k.pkey, 0, RSA_NO_PADDING, padded), withLen(&len16), &nk),
            CKR_DATA_INVALID);
  EXPECT_EQ(count(), before);
}

TEST_F(Wrap, RsaPrivateKeyAsPkcs8BothWays) {
  RsaKey k(1024);
  // The patterns with seeds 20 and 21 are repeated in the rows below, where OpenSSL needs the same
  // key bytes; both places have to change together.
  CK_OBJECT_HANDLE wk3 = secret(CKK_DES3, pattern(24, 20));
  CK_OBJECT_HANDLE wkA = secret(CKK_AES, pattern(16, 21));
  // Overwritten in each round of the loop. After it, prv is the 2040-bit key, which the raw RSA
  // check further down uses.
  CK_OBJECT_HANDLE prv = 0;
  // Sizes that are multiples of 16 bits and sizes with primes of an odd
  // number of bytes (1032 bits: p and q of 65 bytes).
  for (int bits : {1024, 1032, 1048, 2040}) {
    SCOPED_TRACE(bits);
    RsaKey target(bits);
    rsa(target, nullptr, &prv);
    struct {
      CK_MECHANISM_TYPE mech;
      CK_OBJECT_HANDLE wk;
      const char* name;
      Bytes key, iv;
    } rows[] = {{CKM_DES3_CBC_PAD, wk3, "DES-EDE3-CBC", pattern(24, 20), pattern(8, 30)},
                {CKM_AES_CBC_PAD, wkA, "AES-128-CBC", pattern(16, 21), pattern(16, 31)}};
    for (auto& row : rows) {
      SCOPED_TRACE(row.name);
      CK_ULONG queried = 0;
      Bytes w = wrap(row.mech, row.iv, row.wk, prv, nullptr, &queried);
      ASSERT_FALSE(w.empty());
      // For private keys the size query only has to be large enough, unlike the exact answer
      // demanded for secret keys.
      EXPECT_GE(queried, w.size());
      // OpenSSL opens it and reads a valid PKCS#8 PrivateKeyInfo of the same key.
      bool ok = false;
      Bytes der = evpCipher(row.name, row.key, row.iv, w, false, true, &ok);
      ASSERT_TRUE(ok);
      const unsigned char* p = der.data();
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
      ASSERT_NE(info, nullptr);
      // The parser moves p past what it has read, so reaching the end proves that no stray bytes
      // follow the structure.
      EXPECT_EQ(p, der.data() + der.size());
      EVP_PKEY* back = EVP_PKCS82PKEY(info);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(EVP_PKEY_eq(back, target.pkey), 1);
      // EVP_PKEY_eq compares only the public parts of RSA keys, so the private components are
      // checked one by one.
      for (int i = 0; i < 8; ++i) EXPECT_EQ(bnBytes(back, kRsaParams[i]), target.part[i]) << i;
      EVP_PKEY_free(back);
      PKCS8_PRIV_KEY_INFO_free(info);

      // The module unwraps its own blob into a key with the same components.
      CK_OBJECT_HANDLE nk = 0;
      ASSERT_EQ(unwrap(row.mech, row.iv, row.wk, w, rsaTemplate(), &nk), CKR_OK);
      // Leading zeros are tolerated in the components here; the modulus is compared exactly below.
      for (int i = 0; i < 8; ++i) EXPECT_EQ(stripZeros(attr(nk, kRsaAttrs[i])), target.part[i]) << i;
      // The modulus carries no sign byte (so the key keeps its size), and
      // the unwrapped key wraps again into the same PrivateKeyInfo.
      EXPECT_EQ(attr(nk, CKA_MODULUS), target.part[0]);
      CK_ULONG again = 0;
      // CBC with the same key and IV and fixed padding is deterministic, so equal blobs mean equal
      // encodings.
      EXPECT_EQ(wrap(row.mech, row.iv, row.wk, nk, nullptr, &again), w);
      // rsaTemplate() names no class, so the class read here was supplied by the module.
      CK_OBJECT_CLASS cls = 0;
      CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
      EXPECT_EQ(C_GetAttributeValue(h, nk, &a, 1), CKR_OK);
      EXPECT_EQ(cls, CKO_PRIVATE_KEY);
    }
  }

  // OpenSSL's PKCS#8 of another key, encrypted by OpenSSL, unwrapped here:
  // the new key signs what OpenSSL verifies with the original.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k.pkey);
  // A null pointer makes i2d allocate the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int derLen = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  Bytes plain(der, der + derLen);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  Bytes theirs = evpCipher("AES-128-CBC", pattern(16, 21), pattern(16, 32), plain, true, true);
  CK_OBJECT_HANDLE nk = 0;
  ASSERT_EQ(unwrap(CKM_AES_CBC_PAD, pattern(16, 32), wkA, theirs, rsaTemplate(), &nk), CKR_OK);
  // CKM_RSA_PKCS pads and signs the given bytes without hashing them, so a plain pattern will do.
  // PKCS#1 v1.5 padding needs 11 bytes, which leaves 128 - 11 = 117 for data; 35 fit.
  Bytes digestInfo = pattern(35, 40);
  CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(h, &mech, nk), CKR_OK);
  unsigned char sig[256];
  CK_ULONG sigLen = sizeof sig;
  ASSERT_EQ(C_Sign(h, digestInfo.data(), digestInfo.size(), sig, &sigLen), CKR_OK);
  // No digest is set on this context, so OpenSSL compares the recovered bytes directly with
  // digestInfo.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k.pkey, nullptr);
  EVP_PKEY_verify_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  EXPECT_EQ(EVP_PKEY_verify(c, sig, sigLen, digestInfo.data(), digestInfo.size()), 1);
  EVP_PKEY_CTX_free(c);

  // Raw RSA cannot carry a private key; damaged PKCS#8 makes no object.
  CK_OBJECT_HANDLE pub = 0;
  rsa(k, &pub, nullptr);
  CK_RV rv = CKR_OK;
  wrap(CKM_RSA_X_509, {}, pub, prv, &rv);
  EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
  CK_ULONG before = count();
  // The junk is encrypted with correct padding, so decryption succeeds and the error has to come
  // from reading the PKCS#8 structure.
  Bytes junk = pattern(40, 50);
  EXPECT_EQ(unwrap(CKM_AES_CBC_PAD, pattern(16, 32), wkA, evpCipher("AES-128-CBC", pattern(16, 21), pattern(16, 32),
                                                                    junk, true, true),
                   rsaTemplate(), &nk),
            CKR_WRAPPED_KEY_INVALID);
  EXPECT_EQ(count(), before);
}

// A key stored by another writer with minimal-length components (a CRT
// value one byte short) still wraps into the same key.
TEST_F(Wrap, ShortComponentsOfAStoredKeyArePadded) {
  // Searches for a 512-bit key in which one of the parts 3 to 7 is shorter than 32 bytes, half the
  // modulus length. A value spread evenly below 2^256 loses its top byte about once in 256 times,
  // so 3000 attempts are ample.
  std::unique_ptr<RsaKey> k;
  for (int i = 0; i < 3000 && !k; ++i) {
    auto c = std::make_unique<RsaKey>(512);
    bool shortPart = false;
    for (int j = 3; j < 8; ++j) shortPart = shortPart || c->part[j].size() < 32;
    if (shortPart) k = std::move(c);
  }
  ASSERT_TRUE(k) << "no key with a short CRT value";
  Template t;
  tInit(&t);
  tAddValue(&t, CKA_CLASS, CKO_PRIVATE_KEY);
  tAddValue(&t, CKA_KEY_TYPE, CKK_RSA);
  tAddValue(&t, CKA_PRIVATE, 0);
  tAddValue(&t, CKA_EXTRACTABLE, 1);
  tAddValue(&t, CKA_SENSITIVE, 0);
  // Each part goes in at its own length, with no zeros added, so the stored key really contains
  // the short value.
  for (int i = 0; i < 8; ++i) tAddAttr(&t, kRsaAttrs[i], k->part[i].data(), int32_t(k->part[i].size()), nullptr);
  ASSERT_EQ(tAdjust_Regular(&t, CKO_PRIVATE_KEY, CKK_RSA, 0, 0), CKR_OK);
  ASSERT_NE(objdouble::addObject(&t), 0u);
  tFree(&t);

  CK_SESSION_HANDLE s = 0;
  // The key was placed directly into the double, so its handle has to be found by a search, here
  // in a session opened after the object was added.
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_OBJECT_CLASS pc = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE q = {CKA_CLASS, &pc, sizeof pc};
  ASSERT_EQ(C_FindObjectsInit(s, &q, 1), CKR_OK);
  CK_OBJECT_HANDLE prv = 0;
  CK_ULONG found = 0;
  // Asks for at most one handle; found == 1 shows that a private key is visible, not that it is
  // the only one.
  ASSERT_EQ(C_FindObjects(s, &prv, 1, &found), CKR_OK);
  ASSERT_EQ(found, 1u);
  ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
  Bytes wv = pattern(16, 60), iv = pattern(16, 61);
  // The wrapping key is created in s as well, and the C_WrapKey calls are written out because
  // wrap() works in h.
  CK_OBJECT_HANDLE wk = secret(CKK_AES, wv, {}, s);
  CK_MECHANISM mech = {CKM_AES_CBC_PAD, iv.data(), iv.size()};
  CK_ULONG n = 0;
  ASSERT_EQ(C_WrapKey(s, &mech, wk, prv, nullptr, &n), CKR_OK);
  Bytes w(n);
  ASSERT_EQ(C_WrapKey(s, &mech, wk, prv, w.data(), &n), CKR_OK);
  w.resize(n);
  bool ok = false;
  Bytes der = evpCipher("AES-128-CBC", wv, iv, w, false, true, &ok);
  ASSERT_TRUE(ok);
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
  ASSERT_NE(info, nullptr);
  EVP_PKEY* back = EVP_PKCS82PKEY(info);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, k->pkey), 1);
  // The short part has to come back with its original value, so padding inside the encoding must
  // not alter the number.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bnBytes(back, kRsaParams[i]), k->part[i]) << i;
  EVP_PKEY_free(back);
  PKCS8_PRIV_KEY_INFO_free(info);
  EXPECT_EQ(C_CloseSession(s), CKR_OK);
}

// Builds keys that each lack one property and expects the matching error code, then checks the
// rules for buffer lengths.
TEST_F(Wrap, WrapErrors) {
  CK_OBJECT_HANDLE aes = secret(CKK_AES, pattern(16, 1));
  KeyOpts noWrap;
  noWrap.wrap = false;
  CK_OBJECT_HANDLE aesNoWrap = secret(CKK_AES, pattern(16, 2), noWrap);
  KeyOpts locked;
  locked.extractable = false;
  CK_OBJECT_HANDLE fixed = secret(CKK_AES, pattern(16, 3), locked);
  // Serves two rows: as the key of a stream cipher that must not wrap, and as a 5-byte value that
  // does not fill a DES block.
  CK_OBJECT_HANDLE rc4 = secret(CKK_RC4, pattern(5, 4));
  CK_OBJECT_HANDLE des = secret(CKK_DES, pattern(8, 5));
  CK_OBJECT_HANDLE value = secret(CKK_AES, pattern(16, 6));
  RsaKey k(1024);
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  rsa(k, &pub, &prv);

  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  CK_ULONG n = 64;
  unsigned char out[64];
  EXPECT_EQ(C_WrapKey(h, &ecb, aes, value, out, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_WrapKey(h, nullptr, aes, value, out, &n), CKR_ARGUMENTS_BAD);

  // The handle 0x7FFFFFF stands for an object that does not exist. It is tried as the wrapping key
  // and as the key to be wrapped, and both give the same error.
  struct {
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE wk, key;
    CK_RV expected;
  } cases[] = {
      {CKM_SHA_1, aes, value, CKR_MECHANISM_INVALID},
      {CKM_RC4, rc4, value, CKR_MECHANISM_INVALID},
      {CKM_AES_MAC, aes, value, CKR_MECHANISM_INVALID},
      {CKM_AES_ECB, 0x7FFFFFF, value, CKR_OBJECT_HANDLE_INVALID},
      {CKM_AES_ECB, aes, 0x7FFFFFF, CKR_OBJECT_HANDLE_INVALID},
      {CKM_RSA_PKCS, prv, value, CKR_KEY_HANDLE_INVALID},       // private keys do not wrap
      {CKM_DES_ECB, aes, value, CKR_KEY_TYPE_INCONSISTENT},     // an AES key for DES
      {CKM_AES_ECB, pub, value, CKR_KEY_TYPE_INCONSISTENT},     // an RSA key for AES
      {CKM_AES_ECB, aesNoWrap, value, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {CKM_RSA_PKCS, pub, pub, CKR_KEY_HANDLE_INVALID},         // public keys are not wrapped
      {CKM_AES_ECB, aes, fixed, CKR_KEY_NOT_WRAPPABLE},
      {CKM_DES_ECB, des, rc4, CKR_DATA_LEN_RANGE},              // 5 bytes are no DES block
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mech << " " << c.wk << " " << c.key);
    CK_MECHANISM m = {c.mech, nullptr, 0};
    // The size query and the real call have to fail with the same code, so a caller learns of the
    // error before allocating a buffer.
    for (unsigned char* buf : {static_cast<unsigned char*>(nullptr), out}) {
      // Set again for each call, so that the check below sees a change made by this call alone.
      n = 64;
      EXPECT_EQ(C_WrapKey(h, &m, c.wk, c.key, buf, &n), c.expected);
      EXPECT_EQ(n, 64u);  // a failure leaves the length alone
    }
  }

  // A short buffer reports the needed length; the top bit of the length is
  // not part of the available size.
  CK_MECHANISM pad = {CKM_AES_CBC_PAD, nullptr, 0};
  // The padded 16-byte key needs 32 bytes, so 31 is one too few.
  n = 31;
  EXPECT_EQ(C_WrapKey(h, &pad, aes, value, out, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 32u);
  // Without the top bit 16 bytes remain, which is too small. Taken as a plain number, the length
  // would look like more than 2 GB and the call would go on to write 32 bytes.
  n = 0x80000000UL | 16;
  EXPECT_EQ(C_WrapKey(h, &pad, aes, value, out, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 32u);
  n = 32;
  // A buffer of exactly the needed size is accepted. The mechanism has no IV here, and the call is
  // still expected to succeed.
  EXPECT_EQ(C_WrapKey(h, &pad, aes, value, out, &n), CKR_OK);
  EXPECT_EQ(n, 32u);
  CK_MECHANISM rsaPkcs = {CKM_RSA_PKCS, nullptr, 0};
  n = 100;
  EXPECT_EQ(C_WrapKey(h, &rsaPkcs, pub, value, out, &n), CKR_BUFFER_TOO_SMALL);
  // 1024 / 8 = 128, the modulus length, whatever the size of the wrapped key.
  EXPECT_EQ(n, 128u);

  EXPECT_EQ(C_WrapKey(0x7FFFFFF, &pad, aes, value, out, &n), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Wrap, UnwrapTemplateAndKeyErrors) {
  Bytes wv = pattern(24, 1);
  CK_OBJECT_HANDLE wk = secret(CKK_DES3, wv);
  KeyOpts noUnwrap;
  noUnwrap.unwrap = false;
  CK_OBJECT_HANDLE wkNo = secret(CKK_DES3, wv, noUnwrap);
  RsaKey k(1024);
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  rsa(k, &pub, &prv);
  // OpenSSL prepares proper ciphertexts, so the template rows below fail because of the template
  // and not because of the data.
  Bytes key16 = evpCipher("DES-EDE3-ECB", wv, {}, pattern(16, 2), true, false);
  Bytes key24 = evpCipher("DES-EDE3-ECB", wv, {}, pattern(24, 2), true, false);
  CK_OBJECT_HANDLE nk = 0;
  // Taken after the fixed keys exist, so any later difference comes from unwrapping.
  CK_ULONG before = count();

  // Both helpers work on copies of the template, but the attributes inside still point to the
  // shared values.
  auto without = [](std::vector<CK_ATTRIBUTE> t, CK_ATTRIBUTE_TYPE type) {
    std::vector<CK_ATTRIBUTE> r;
    for (auto& a : t)
      if (a.type != type) r.push_back(a);
    return r;
  };
  auto with = [](std::vector<CK_ATTRIBUTE> t, CK_ATTRIBUTE a) {
    t.push_back(a);
    return t;
  };
  CK_ULONG len16 = 16, len24 = 24;
  // The rows test the mere presence of CKA_VALUE and CKA_MODULUS: the wrapped data supplies these,
  // so a template may not.
  unsigned char someValue[24] = {};
  unsigned char modulus[128] = {};
  struct {
    const char* what;
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE uk;
    // The last row passes wv itself, 24 bytes that were never encrypted. ECB without padding
    // decrypts any whole number of blocks, and a generic secret takes any length, so this row
    // succeeds.
    const Bytes* data;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_RV expected;
  } cases[] = {
      {"no key type", CKM_DES3_ECB, wk, &key16, without(secretTemplate(&gAes), CKA_KEY_TYPE), CKR_TEMPLATE_INCOMPLETE},
      {"value given", CKM_DES3_ECB, wk, &key16, with(secretTemplate(&gAes), {CKA_VALUE, someValue, 16}),
       CKR_TEMPLATE_INCONSISTENT},
      {"DES3 of 16", CKM_DES3_ECB, wk, &key24, with(secretTemplate(&gDes3), {CKA_VALUE_LEN, &len16, sizeof len16}),
       CKR_TEMPLATE_INCONSISTENT},
      {"DES from 16 bytes", CKM_DES3_ECB, wk, &key16, secretTemplate(&gDes), CKR_TEMPLATE_INCONSISTENT},
      {"AES of 24 from 16", CKM_DES3_ECB, wk, &key16, with(secretTemplate(&gAes), {CKA_VALUE_LEN, &len24, sizeof len24}),
       CKR_TEMPLATE_INCONSISTENT},
      {"RSA with length", CKM_DES3_ECB, wk, &key16, with(rsaTemplate(), {CKA_VALUE_LEN, &len16, sizeof len16}),
       CKR_TEMPLATE_INCONSISTENT},
      {"RSA with modulus", CKM_DES3_ECB, wk, &key16, with(rsaTemplate(), {CKA_MODULUS, modulus, sizeof modulus}),
       CKR_TEMPLATE_INCONSISTENT},
      {"wrong class", CKM_DES3_ECB, wk, &key16, with(rsaTemplate(), {CKA_CLASS, &gSecretClass, sizeof gSecretClass}),
       CKR_TEMPLATE_INCONSISTENT},
      {"digest mechanism", CKM_SHA_1, wk, &key16, secretTemplate(&gAes), CKR_MECHANISM_INVALID},
      {"missing key", CKM_DES3_ECB, 0x7FFFFFF, &key16, secretTemplate(&gAes), CKR_UNWRAPPING_KEY_HANDLE_INVALID},
      {"public key", CKM_RSA_PKCS, pub, &key16, secretTemplate(&gAes), CKR_KEY_HANDLE_INVALID},
      {"AES mechanism, DES3 key", CKM_AES_ECB, wk, &key16, secretTemplate(&gAes), CKR_KEY_TYPE_INCONSISTENT},
      {"no CKA_UNWRAP", CKM_DES3_ECB, wkNo, &key16, secretTemplate(&gAes), CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"generic secret of any size", CKM_DES3_ECB, wk, &wv, secretTemplate(&gGeneric), CKR_OK},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The ECB and RSA mechanisms used here take no IV, so each row passes an empty one.
    EXPECT_EQ(unwrap(c.mech, {}, c.uk, *c.data, c.tmpl, &nk), c.expected);
  }
  // The generic secret of the last row is the only object made.
  EXPECT_EQ(count(), before + 1);

  // Broken padding and arguments.
  Bytes iv = pattern(8, 3);
  // Encrypted without padding, the last plaintext byte is read as the pad length. It is (4 * 37 +
  // 15 * 101 + 7) mod 256 = 134, far above the block size of 8, so the padding is invalid.
  Bytes bad = evpCipher("DES-EDE3-CBC", wv, iv, pattern(16, 4), true, false);  // no valid pad block
  EXPECT_EQ(unwrap(CKM_DES3_CBC_PAD, iv, wk, bad, secretTemplate(&gGeneric), &nk), CKR_ENCRYPTED_DATA_INVALID);
  // 12 bytes are one and a half DES blocks, so the length alone is enough to refuse the data.
  EXPECT_EQ(unwrap(CKM_DES3_ECB, {}, wk, pattern(12, 5), secretTemplate(&gGeneric), &nk),
            CKR_ENCRYPTED_DATA_LEN_RANGE);
  CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0};
  auto t = secretTemplate(&gAes);
  EXPECT_EQ(C_UnwrapKey(h, nullptr, wk, key16.data(), key16.size(), t.data(), t.size(), &nk), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_UnwrapKey(h, &ecb, wk, nullptr, 16, t.data(), t.size(), &nk), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_UnwrapKey(h, &ecb, wk, key16.data(), key16.size(), t.data(), t.size(), nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_UnwrapKey(0x7FFFFFF, &ecb, wk, key16.data(), key16.size(), t.data(), t.size(), &nk),
            CKR_SESSION_HANDLE_INVALID);
  // Still only the generic secret from the table: neither the bad data nor the bad arguments
  // created an object.
  EXPECT_EQ(count(), before + 1);
}

TEST_F(Wrap, SessionOperationsAreUntouched) {
  Bytes ev = pattern(16, 1);
  CK_OBJECT_HANDLE ek = secret(CKK_AES, ev);
  CK_OBJECT_HANDLE wk = secret(CKK_AES, pattern(16, 2));
  CK_OBJECT_HANDLE key = secret(CKK_AES, pattern(16, 3));
  Bytes in = pattern(32, 4);
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  // The encryption stays open in h from here to C_EncryptFinal, while wrapping and unwrapping run
  // in the same session under a different key.
  ASSERT_EQ(C_EncryptInit(h, &ecb, ek), CKR_OK);
  unsigned char out[32];
  CK_ULONG n = 16;
  ASSERT_EQ(C_EncryptUpdate(h, in.data(), 16, out, &n), CKR_OK);
  Bytes w = wrap(CKM_AES_CBC_PAD, pattern(16, 5), wk, key);
  CK_OBJECT_HANDLE nk = 0;
  ASSERT_EQ(unwrap(CKM_AES_CBC_PAD, pattern(16, 5), wk, w, secretTemplate(&gAes), &nk), CKR_OK);
  // A failing wrap does not end the session's encryption either.
  CK_MECHANISM sha = {CKM_SHA_1, nullptr, 0};
  CK_ULONG m = 0;
  EXPECT_EQ(C_WrapKey(h, &sha, wk, key, nullptr, &m), CKR_MECHANISM_INVALID);
  n = 16;
  // Needs the operation started above: had a wrap or unwrap ended it, this call would fail, and
  // had one replaced its key, the comparison below would.
  ASSERT_EQ(C_EncryptUpdate(h, in.data() + 16, 16, out + 16, &n), CKR_OK);
  n = 0;
  // With a null buffer this only asks for the remaining length and leaves the operation active, so
  // the second call can finish it. Both blocks are already out, so nothing remains to be written.
  ASSERT_EQ(C_EncryptFinal(h, nullptr, &n), CKR_OK);
  ASSERT_EQ(C_EncryptFinal(h, out, &n), CKR_OK);
  // The two separately encrypted halves have to equal one encryption of the 32 bytes under ek.
  EXPECT_EQ(Bytes(out, out + 32), evpCipher("AES-128-ECB", ev, {}, in, true, false));
  EXPECT_EQ(attr(nk, CKA_VALUE), pattern(16, 3));
}

TEST_F(Wrap, TokenRsaKeyUnwrapsWithOneCardOperation) {
  // Set before the session is opened and the token key is created.
  objdouble::state().caps.rsaPrivate = 1;
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  RsaKey k(1024);
  CK_OBJECT_HANDLE prv = 0;
  KeyOpts o;
  o.token = true;
  rsa(k, nullptr, &prv, o, s);
  Bytes value = pattern(16, 7);
  Bytes theirs = pkeyOp(k.pkey, 0, RSA_PKCS1_PADDING, value);
  // Read right before the unwrap, so operations during setup do not count towards the one
  // expected.
  int calls = objdouble::state().rsaExecCalls;
  CK_OBJECT_HANDLE nk = 0;
  ASSERT_EQ(unwrap(CKM_RSA_PKCS, {}, prv, theirs, secretTemplate(&gAes), &nk, s), CKR_OK);
  EXPECT_EQ(objdouble::state().rsaExecCalls, calls + 1);
  EXPECT_EQ(attr(nk, CKA_VALUE, s), value);
  // A card failure is passed on and makes no object.
  CK_ULONG before = count(s);
  // Makes the double fail the next operations. It is set back to CKR_OK straight after the call,
  // so the checks and the close that follow are not affected.
  objdouble::state().rsaExecResult = CKR_DEVICE_ERROR;
  EXPECT_EQ(unwrap(CKM_RSA_PKCS, {}, prv, theirs, secretTemplate(&gAes), &nk, s), CKR_DEVICE_ERROR);
  objdouble::state().rsaExecResult = CKR_OK;
  EXPECT_EQ(count(s), before);
  EXPECT_EQ(C_CloseSession(s), CKR_OK);
}

TEST_F(Wrap, DeriveKeyIsNotSupported) {
  CK_MECHANISM m = {CKM_SHA_1, nullptr, 0};
  CK_OBJECT_HANDLE nk = 0;
  // Session and key handle are both invalid, yet the answer is "not supported": the arguments are
  // not examined. The null mechanism and null output in the next call confirm this.
  EXPECT_EQ(C_DeriveKey(0x7FFFFFF, &m, 0x7FFFFFF, nullptr, 0, &nk), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_DeriveKey(h, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  // Repeats until C_Finalize stops answering CKR_OK, so the module is down even if it was
  // initialized more than once.
  while (C_Finalize(nullptr) == CKR_OK) {
  }
  // The check for initialization comes before the "not supported" answer, so the same function now
  // reports a different error.
  EXPECT_EQ(C_DeriveKey(h, &m, 0, nullptr, 0, &nk), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_ULONG n = 0;
  // C_WrapKey also reports this before it looks at its zero handles or the unsuitable mechanism.
  EXPECT_EQ(C_WrapKey(h, &m, 0, 0, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
