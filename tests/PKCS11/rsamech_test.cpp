// RSA mechanisms, sign and verify, recovery and key-pair generation through
// the C_* calls, checked by OpenSSL in the same test; token-side private
// operations and generation on the in-memory token engine.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PKCS11/mech.h"
#include "support/doubles/fake_engines.h"
#include "support/doubles/objects_engine.h"
#include "support/p11test.h"
#include "varnex/vxc.h"

namespace {

using namespace p11test;

// A public key from a modulus and exponent.
EVP_PKEY* publicKey(const Bytes& n, const Bytes& e) {
  // Both byte strings are read as big-endian numbers. The builder keeps pointers to the BIGNUMs
  // until OSSL_PARAM_BLD_to_param copies their values, so they are freed at the end and not right
  // after the pushes. The caller owns the returned key and releases it with EVP_PKEY_free.
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), int(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_fromdata_init(c);
  EVP_PKEY_fromdata(c, &k, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(c);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(bn);
  BN_free(be);
  return k;
}

// Signs in one step with OpenSSL's default RSA padding, PKCS #1 v1.5. That padding has no random
// part, so tests can compare the result byte for byte with the module's signature. The first
// EVP_DigestSign only reports the room needed; the second writes the signature and sets n to its
// real length.
Bytes osslSign(EVP_PKEY* k, const EVP_MD* md, const Bytes& data) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestSignInit(c, nullptr, md, nullptr, k);
  size_t n = 0;
  EVP_DigestSign(c, nullptr, &n, data.data(), data.size());
  Bytes out(n);
  EVP_DigestSign(c, out.data(), &n, data.data(), data.size());
  EVP_MD_CTX_free(c);
  out.resize(n);
  return out;
}

// pkeyutl-style operations with a padding mode.
Bytes pkeyOp(EVP_PKEY* k, int op, int padding, const Bytes& in, bool* ok = nullptr) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
  // op chooses the operation: 0 encrypts, 1 decrypts, 2 signs and 3 recovers the data from a
  // signature. No digest is set, so signing pads the input as it stands, as CKM_RSA_PKCS does.
  int r = op == 0 ? EVP_PKEY_encrypt_init(c) : op == 1 ? EVP_PKEY_decrypt_init(c) : op == 2 ? EVP_PKEY_sign_init(c)
                                                                                              : EVP_PKEY_verify_recover_init(c);
  // The padding belongs to the started operation, so it can be set only after one of the init
  // calls above.
  EVP_PKEY_CTX_set_rsa_padding(c, padding);
  size_t n = 1024;
  Bytes out(n);
  if (op == 0) r = EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size());
  else if (op == 1) r = EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size());
  else if (op == 2) r = EVP_PKEY_sign(c, out.data(), &n, in.data(), in.size());
  else r = EVP_PKEY_verify_recover(c, out.data(), &n, in.data(), in.size());
  if (ok) *ok = r == 1;
  EVP_PKEY_CTX_free(c);
  // A failed operation gives an empty result. Since an empty plaintext would look the same,
  // callers that must tell the two apart pass ok.
  out.resize(r == 1 ? n : 0);
  return out;
}

// Fixture for the RSA tests. Each test starts with one fake slot, a token that asks for no login
// and no RSA capability switched on, plus the session h from startModule. Tests import or generate
// keys, run them through the helpers below and compare with OpenSSL. The shared objdouble state
// serves both ways: tests set capabilities and results in it, and read its call counters to see
// whether the token or the host did the work.
class Rsa : public ::testing::Test {
 protected:
  CK_SESSION_HANDLE h = 0;
  void SetUp() override {
    objdouble::reset();
    objdouble::state().loginRequired = 0;
    vxtest::fakeTokens().reset();
    vxtest::fakeSlots(0).reset(1);
    // Private RSA operations, key-pair generation and random numbers of the fake token engine are
    // routed to the object double. This is done before the module starts.
    takeObjectCalls(vxtest::fakeTokens().engine(), kRsaPrivate | kKeyPairs | kRandomOtp);
    startModule(&h);
  }
  void TearDown() override {
    // The module stops first, so its shutdown still meets the double in the state the test left
    // it.
    stopModule();
    objdouble::reset();
  }
  // Opens a session on slot 0, the fake token, in contrast to h. PKCS #11 demands
  // CKF_SERIAL_SESSION in every case; rw only decides about the read-write flag.
  CK_SESSION_HANDLE tokenSession(bool rw = true) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &s), CKR_OK);
    return s;
  }
  // Imports the key pair; onToken: as token objects on the session's token.
  void import(CK_SESSION_HANDLE s, const RsaKey& k, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* prv, bool onToken = false,
              bool crt = true) {
    CK_OBJECT_CLASS pc = CKO_PUBLIC_KEY, sc = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, tok = onToken ? CK_TRUE : CK_FALSE, no = CK_FALSE;
    // The attribute points into the key's own bytes and copies nothing, so k has to live until
    // C_CreateObject returns.
    auto at = [](CK_ATTRIBUTE_TYPE t, const Bytes& b) { return CK_ATTRIBUTE{t, const_cast<unsigned char*>(b.data()), b.size()}; };
    std::vector<CK_ATTRIBUTE> pt = {{CKA_CLASS, &pc, sizeof pc}, {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_TOKEN, &tok, 1},
                                    {CKA_ENCRYPT, &yes, 1},      {CKA_VERIFY, &yes, 1},          {CKA_VERIFY_RECOVER, &yes, 1},
                                    at(CKA_MODULUS, k.n),        at(CKA_PUBLIC_EXPONENT, k.e)};
    ASSERT_EQ(C_CreateObject(s, pt.data(), pt.size(), pub), CKR_OK);
    // CKA_PRIVATE is false, so the key can be used without a login, also when it lies on the
    // token.
    std::vector<CK_ATTRIBUTE> st = {{CKA_CLASS, &sc, sizeof sc}, {CKA_KEY_TYPE, &kt, sizeof kt}, {CKA_TOKEN, &tok, 1},
                                    {CKA_PRIVATE, &no, 1},       {CKA_DECRYPT, &yes, 1},         {CKA_SIGN, &yes, 1},
                                    {CKA_SIGN_RECOVER, &yes, 1}, at(CKA_MODULUS, k.n),           at(CKA_PUBLIC_EXPONENT, k.e),
                                    at(CKA_PRIVATE_EXPONENT, k.d)};
    // Without these five values the private key consists of n, e and d alone.
    if (crt) {
      for (auto& x : {at(CKA_PRIME_1, k.p), at(CKA_PRIME_2, k.q), at(CKA_EXPONENT_1, k.dp), at(CKA_EXPONENT_2, k.dq),
                      at(CKA_COEFFICIENT, k.qi)})
        st.push_back(x);
    }
    ASSERT_EQ(C_CreateObject(s, st.data(), st.size(), prv), CKR_OK);
  }
  // Runs a whole signature or signature with recovery: init, a size query, then the real call.
  // Because of the size query, tests that count token operations also show that asking for the
  // length costs no extra one.
  Bytes sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, const Bytes& data, bool recover = false) {
    CK_MECHANISM mech = {m, nullptr, 0};
    EXPECT_EQ(recover ? C_SignRecoverInit(s, &mech, k) : C_SignInit(s, &mech, k), CKR_OK);
    CK_ULONG n = 0;
    auto call = [&](unsigned char* out) {
      return recover ? C_SignRecover(s, const_cast<unsigned char*>(data.data()), data.size(), out, &n)
                     : C_Sign(s, const_cast<unsigned char*>(data.data()), data.size(), out, &n);
    };
    // A null output pointer asks for the length and leaves the operation active, so the second
    // call needs no new init.
    EXPECT_EQ(call(nullptr), CKR_OK);
    Bytes out(n);
    EXPECT_EQ(call(out.data()), CKR_OK);
    out.resize(n);
    return out;
  }
  // Only the init is checked here. The result of C_Verify goes back to the caller, since many
  // tests expect a certain refusal. C_Verify ends the operation, so each call starts with its own
  // init.
  CK_RV verify(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, const Bytes& data, const Bytes& sig) {
    CK_MECHANISM mech = {m, nullptr, 0};
    EXPECT_EQ(C_VerifyInit(s, &mech, k), CKR_OK);
    return C_Verify(s, const_cast<unsigned char*>(data.data()), data.size(), const_cast<unsigned char*>(sig.data()),
                    sig.size());
  }
  // Makes one call without a size query; 600 bytes are ample for the largest modulus used here,
  // 256 bytes. With rv null the call must succeed. With rv given the caller judges the code, and a
  // failure returns an empty result.
  Bytes crypt(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, const Bytes& in, bool dec, CK_RV* rv = nullptr) {
    CK_MECHANISM mech = {m, nullptr, 0};
    EXPECT_EQ(dec ? C_DecryptInit(s, &mech, k) : C_EncryptInit(s, &mech, k), CKR_OK);
    Bytes out(600);
    CK_ULONG n = out.size();
    CK_RV r = dec ? C_Decrypt(s, const_cast<unsigned char*>(in.data()), in.size(), out.data(), &n)
                  : C_Encrypt(s, const_cast<unsigned char*>(in.data()), in.size(), out.data(), &n);
    if (rv) *rv = r;
    else EXPECT_EQ(r, CKR_OK);
    out.resize(r == CKR_OK ? n : 0);
    return out;
  }
};

TEST_F(Rsa, SignaturesAreOpenSslsBytes) {
  RsaKey k(2048);
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  import(h, k, &pub, &prv);
  Bytes data(1000);
  // The pattern wraps at 256, so neighbouring bytes differ and a wrongly split or repeated part
  // changes the digest. Byte 9, for example, is 279 - 256 = 23.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31);
  struct {
    CK_MECHANISM_TYPE m;
    const EVP_MD* md;
  } rows[] = {{CKM_MD5_RSA_PKCS, EVP_md5()}, {CKM_SHA1_RSA_PKCS, EVP_sha1()}, {CKM_SHA256_RSA_PKCS, EVP_sha256()}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.m);
    Bytes want = osslSign(k.pkey, r.md, data);
    Bytes got = sign(h, r.m, prv, data);
    EXPECT_EQ(got, want);
    // Updates and final give the same signature.
    CK_MECHANISM mech = {r.m, nullptr, 0};
    ASSERT_EQ(C_SignInit(h, &mech, prv), CKR_OK);
    EXPECT_EQ(C_SignUpdate(h, data.data(), 300), CKR_OK);
    EXPECT_EQ(C_SignUpdate(h, data.data() + 300, 700), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(C_SignFinal(h, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 256u);
    Bytes parts(n);
    // One byte too few for the 256-byte signature. The refusal must keep the operation alive and
    // put the needed size into n, which the next call then uses unchanged as its buffer size.
    n = 255;
    EXPECT_EQ(C_SignFinal(h, parts.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(C_SignFinal(h, parts.data(), &n), CKR_OK);
    EXPECT_EQ(parts, want);
    EXPECT_EQ(verify(h, r.m, pub, data, want), CKR_OK);
    Bytes bad = want;
    // A single changed bit keeps the length right, so this reaches the signature comparison.
    // Dropping a byte afterwards leaves 255 bytes, which the module answers with a length error
    // instead.
    bad[100] ^= 0x01;
    EXPECT_EQ(verify(h, r.m, pub, data, bad), CKR_SIGNATURE_INVALID);
    bad.pop_back();
    EXPECT_EQ(verify(h, r.m, pub, data, bad), CKR_DATA_LEN_RANGE);
    // Multi-part verification.
    ASSERT_EQ(C_VerifyInit(h, &mech, pub), CKR_OK);
    EXPECT_EQ(C_VerifyUpdate(h, data.data(), 10), CKR_OK);
    EXPECT_EQ(C_VerifyUpdate(h, data.data() + 10, 990), CKR_OK);
    EXPECT_EQ(C_VerifyFinal(h, want.data(), want.size()), CKR_OK);
  }
  // CKM_RSA_PKCS over a DigestInfo and CKM_RSA_X_509 over k bytes.
  Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  // The 15 bytes grow to 35 with 20 filler bytes in the digest's place. CKM_RSA_PKCS does not
  // hash, so the filler need not be a real digest.
  info.resize(info.size() + 20, 0x5C);
  EXPECT_EQ(sign(h, CKM_RSA_PKCS, prv, info), pkeyOp(k.pkey, 2, RSA_PKCS1_PADDING, info));
  Bytes block(256, 0x11);
  // Raw RSA takes the block as a number that must be below the modulus. A 2048-bit modulus has its
  // top bit set, so a zero first byte guarantees this.
  block[0] = 0x00;
  EXPECT_EQ(sign(h, CKM_RSA_X_509, prv, block), pkeyOp(k.pkey, 2, RSA_NO_PADDING, block));
  EXPECT_EQ(verify(h, CKM_RSA_PKCS, pub, info, pkeyOp(k.pkey, 2, RSA_PKCS1_PADDING, info)), CKR_OK);
  // X.509 verification of short data needs zeros before it.
  Bytes shortData = {1, 2, 3};
  Bytes padded(256, 0);
  // The three bytes go to the right end, 253 + 3 = 256, which leaves the number's value unchanged.
  std::memcpy(padded.data() + 253, shortData.data(), 3);
  Bytes raw = pkeyOp(k.pkey, 2, RSA_NO_PADDING, padded);
  EXPECT_EQ(verify(h, CKM_RSA_X_509, pub, shortData, raw), CKR_OK);
  // The last three bytes still match the short data, but byte 10 is no longer zero. A verification
  // that compared only the tail would accept this signature.
  padded[10] = 1;
  EXPECT_EQ(verify(h, CKM_RSA_X_509, pub, shortData, pkeyOp(k.pkey, 2, RSA_NO_PADDING, padded)), CKR_SIGNATURE_INVALID);
  // Single-part mechanisms refuse the updates and end.
  CK_MECHANISM pk = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(h, &pk, prv), CKR_OK);
  EXPECT_EQ(C_SignUpdate(h, info.data(), 4), CKR_KEY_FUNCTION_NOT_PERMITTED);
  CK_ULONG n = 0;
  // The refused update has ended the operation, so even a call that was valid before it now finds
  // none.
  EXPECT_EQ(C_Sign(h, info.data(), info.size(), nullptr, &n), CKR_OPERATION_NOT_INITIALIZED);
  // Key classes.
  EXPECT_EQ(C_SignInit(h, &pk, pub), CKR_KEY_TYPE_INCONSISTENT);
  // The recovery init answers a public key with a different code from C_SignInit, so both codes
  // are pinned.
  EXPECT_EQ(C_SignRecoverInit(h, &pk, pub), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(C_EncryptInit(h, &pk, prv), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(C_DecryptInit(h, &pk, pub), CKR_KEY_TYPE_INCONSISTENT);
}

TEST_F(Rsa, EncryptionBothWaysAndRecovery) {
  RsaKey k(1024);
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  import(h, k, &pub, &prv);
  // The longest message for this key: PKCS #1 v1.5 padding takes at least 11 bytes, and 128 - 11 =
  // 117. The 118 bytes tried below are one too many.
  Bytes msg(117, 0x42);
  Bytes ct = crypt(h, CKM_RSA_PKCS, pub, msg, false);
  ASSERT_EQ(ct.size(), 128u);
  EXPECT_EQ(pkeyOp(k.pkey, 1, RSA_PKCS1_PADDING, ct), msg);
  CK_RV rv;
  crypt(h, CKM_RSA_PKCS, pub, Bytes(118, 1), false, &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
  Bytes theirs = pkeyOp(k.pkey, 0, RSA_PKCS1_PADDING, Bytes(20, 7));
  EXPECT_EQ(crypt(h, CKM_RSA_PKCS, prv, theirs, true), Bytes(20, 7));
  Bytes corrupt = theirs;
  corrupt[5] ^= 0x80;
  crypt(h, CKM_RSA_PKCS, prv, corrupt, true, &rv);
  // Any failure will do here; the test does not fix which code damaged ciphertext gives.
  EXPECT_NE(rv, CKR_OK);
  // One byte short of the 128-byte modulus, so the length alone is reason enough to refuse it.
  crypt(h, CKM_RSA_PKCS, prv, Bytes(127, 1), true, &rv);
  EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
  // X.509 both ways.
  Bytes blk(128, 0x33);
  blk[0] = 0;
  Bytes xct = crypt(h, CKM_RSA_X_509, pub, blk, false);
  EXPECT_EQ(pkeyOp(k.pkey, 1, RSA_NO_PADDING, xct), blk);
  // Raw decryption returns the full 128 bytes, with the leading zero kept. Nothing is stripped as
  // padding.
  EXPECT_EQ(crypt(h, CKM_RSA_X_509, prv, xct, true), blk);
  // Sign with recovery and verify with recovery.
  Bytes data = {9, 8, 7, 6, 5};
  Bytes sig = sign(h, CKM_RSA_PKCS, prv, data, true);
  // Recovery removes the padding and gives back the five signed bytes, which shows that the module
  // added no DigestInfo of its own.
  EXPECT_EQ(pkeyOp(k.pkey, 3, RSA_PKCS1_PADDING, sig), data);
  CK_MECHANISM pk = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_VerifyRecoverInit(h, &pk, pub), CKR_OK);
  CK_ULONG n = 0;
  EXPECT_EQ(C_VerifyRecover(h, sig.data(), sig.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 5u);
  unsigned char out[128];
  // One byte less than the five recovered ones. As with signing, a buffer that is too small leaves
  // the operation active for the next call.
  n = 4;
  EXPECT_EQ(C_VerifyRecover(h, sig.data(), sig.size(), out, &n), CKR_BUFFER_TOO_SMALL);
  n = sizeof out;
  EXPECT_EQ(C_VerifyRecover(h, sig.data(), sig.size(), out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), data);
  // The recover inits look at slot B only; the signing init refuses a decryption beside it.
  ASSERT_EQ(C_DecryptInit(h, &pk, prv), CKR_OK);
  EXPECT_EQ(C_SignInit(h, &pk, prv), CKR_OPERATION_ACTIVE);
  // The decryption occupies slot A and the refused C_SignInit left slot B empty, so the recovery
  // init finds its slot free.
  EXPECT_EQ(C_SignRecoverInit(h, &pk, prv), CKR_OK);
}

TEST_F(Rsa, TokenPrivateOperationsRunOnTheToken) {
  // With this capability set, private operations of token keys go to the token engine, where
  // rsaExecCalls counts them. The expected counts below run on from step to step, so a new
  // operation in between shifts those after it.
  objdouble::state().caps.rsaPrivate = 1;
  CK_SESSION_HANDLE s = tokenSession();
  RsaKey k(1024);
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  import(s, k, &pub, &prv, true);
  Bytes c1 = pkeyOp(k.pkey, 0, RSA_PKCS1_PADDING, Bytes(16, 1));
  Bytes c2 = pkeyOp(k.pkey, 0, RSA_PKCS1_PADDING, Bytes(24, 2));
  CK_MECHANISM pk = {CKM_RSA_PKCS, nullptr, 0}, x509 = {CKM_RSA_X_509, nullptr, 0};
  // A size query and the real call share one token operation.
  ASSERT_EQ(C_DecryptInit(s, &pk, prv), CKR_OK);
  CK_ULONG n = 0;
  EXPECT_EQ(C_Decrypt(s, c1.data(), c1.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  unsigned char out[128];
  n = sizeof out;
  EXPECT_EQ(C_Decrypt(s, c1.data(), c1.size(), out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), Bytes(16, 1));
  // The plaintext length is known only once the padding has been removed, so the size query has to
  // decrypt. Its result is kept and the real call with the same input reuses it: one operation,
  // not two.
  EXPECT_EQ(objdouble::state().rsaExecCalls, 1);
  // A real call with another input after the size query is computed afresh.
  ASSERT_EQ(C_DecryptInit(s, &pk, prv), CKR_OK);
  n = 0;
  EXPECT_EQ(C_Decrypt(s, c1.data(), c1.size(), nullptr, &n), CKR_OK);
  n = sizeof out;
  EXPECT_EQ(C_Decrypt(s, c2.data(), c2.size(), out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), Bytes(24, 2));
  // The count goes from 1 to 3: the size query decrypted c1, and the real call had to decrypt c2.
  // Handing out the kept result here would return the wrong plaintext.
  EXPECT_EQ(objdouble::state().rsaExecCalls, 3);
  // The X.509 size query needs no private operation.
  ASSERT_EQ(C_DecryptInit(s, &x509, prv), CKR_OK);
  n = 0;
  EXPECT_EQ(C_Decrypt(s, c1.data(), c1.size(), nullptr, &n), CKR_OK);
  // A raw result is as long as the modulus, 1024 / 8 = 128 bytes, so the length is known without
  // decrypting.
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(objdouble::state().rsaExecCalls, 3);
  n = sizeof out;
  EXPECT_EQ(C_Decrypt(s, c1.data(), c1.size(), out, &n), CKR_OK);
  EXPECT_EQ(objdouble::state().rsaExecCalls, 4);
  // Signatures: the token gets the padded block; OpenSSL's bytes come out.
  Bytes data(50, 0x61);
  EXPECT_EQ(sign(s, CKM_SHA256_RSA_PKCS, prv, data), osslSign(k.pkey, EVP_sha256(), data));
  // The helper's size query and real call together add one operation, as a signature's length
  // follows from the modulus.
  EXPECT_EQ(objdouble::state().rsaExecCalls, 5);
  // A token failure passes through and ends the operation.
  objdouble::state().rsaExecResult = CKR_DEVICE_ERROR;
  ASSERT_EQ(C_SignInit(s, &pk, prv), CKR_OK);
  n = sizeof out;
  EXPECT_EQ(C_Sign(s, data.data(), 20, out, &n), CKR_DEVICE_ERROR);
  // The same call now reports that no operation is active. A caller has to start again with an
  // init after a token failure.
  EXPECT_EQ(C_Sign(s, data.data(), 20, out, &n), CKR_OPERATION_NOT_INITIALIZED);
  objdouble::state().rsaExecResult = CKR_OK;
  // Strict FIPS: X.509 signing and every decryption refused for the token key.
  objdouble::state().caps.strictFips = 1;
  EXPECT_EQ(C_SignInit(s, &x509, prv), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_DecryptInit(s, &pk, prv), CKR_MECHANISM_INVALID);
  // Padded signing stays allowed in this mode, so the refusals above depend on the mechanism and
  // the operation, not on the key.
  EXPECT_EQ(C_SignInit(s, &pk, prv), CKR_OK);
}

TEST_F(Rsa, KeyPairsInTheHost) {
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // No public exponent is given, so the module has to supply its default. The checks below expect
  // the bytes 1, 0, 1, which is 65536 + 1 = 65537, in both halves of the pair.
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_VERIFY, &yes, 1}, {CKA_ENCRYPT, &yes, 1}};
  CK_ATTRIBUTE prvT[] = {{CKA_SIGN, &yes, 1}, {CKA_SENSITIVE, &no, 1}, {CKA_DECRYPT, &yes, 1}};
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  ASSERT_EQ(C_GenerateKeyPair(h, &gen, pubT, 3, prvT, 3, &pub, &prv), CKR_OK);
  unsigned char n[256], e[8], e2[8];
  CK_ATTRIBUTE r[] = {{CKA_MODULUS, n, sizeof n}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
  ASSERT_EQ(C_GetAttributeValue(h, pub, r, 2), CKR_OK);
  EXPECT_EQ(r[0].ulValueLen, 128u);
  EXPECT_EQ(Bytes(e, e + r[1].ulValueLen), (Bytes{1, 0, 1}));
  CK_ATTRIBUTE r2[] = {{CKA_PUBLIC_EXPONENT, e2, sizeof e2}};
  ASSERT_EQ(C_GetAttributeValue(h, prv, r2, 1), CKR_OK);
  EXPECT_EQ(Bytes(e2, e2 + r2[0].ulValueLen), (Bytes{1, 0, 1}));
  CK_ULONG local = 0;
  CK_ATTRIBUTE lr[] = {{CKA_LOCAL, &local, 1}};
  ASSERT_EQ(C_GetAttributeValue(h, prv, lr, 1), CKR_OK);
  // CKA_LOCAL is one byte, read into a zeroed CK_ULONG. The mask picks that byte on a
  // little-endian host.
  EXPECT_EQ(local & 0xFF, 1u);
  // OpenSSL verifies the new key's signature.
  EVP_PKEY* pk = publicKey(Bytes(n, n + 128), Bytes{1, 0, 1});
  Bytes data(33, 0x44);
  Bytes sig = sign(h, CKM_SHA1_RSA_PKCS, prv, data);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(c, nullptr, EVP_sha1(), nullptr, pk);
  // EVP_DigestVerify returns 1 only for a matching signature; 0 and negative values are failures,
  // so the test compares with 1 exactly.
  EXPECT_EQ(EVP_DigestVerify(c, sig.data(), sig.size(), data.data(), data.size()), 1);
  EVP_MD_CTX_free(c);
  // And opens what the module encrypts under it... and the other way round.
  Bytes ct = pkeyOp(pk, 0, RSA_PKCS1_PADDING, Bytes(10, 3));
  EXPECT_EQ(crypt(h, CKM_RSA_PKCS, prv, ct, true), Bytes(10, 3));
  EVP_PKEY_free(pk);
  // Sizes, and a null public handle.
  CK_ULONG odd = 1028, small = 504, big = 4096;
  // Each size breaks a different rule: 1028 is no multiple of 8, 504 lies below the smallest size
  // of 512, and 4096 lies above the largest of 2048.
  for (CK_ULONG* b : {&odd, &small, &big}) {
    CK_ATTRIBUTE t[] = {{CKA_MODULUS_BITS, b, sizeof *b}};
    CK_OBJECT_HANDLE x = 0, y = 0;
    EXPECT_EQ(C_GenerateKeyPair(h, &gen, t, 1, prvT, 1, &x, &y), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(y, 0u);
  }
  CK_OBJECT_HANDLE only = 0;
  CK_ULONG b512 = 512;
  CK_ATTRIBUTE t512[] = {{CKA_MODULUS_BITS, &b512, sizeof b512}};
  // The public handle may be null when the caller wants just the private key. The private handle
  // is required, as the next call shows.
  EXPECT_EQ(C_GenerateKeyPair(h, &gen, t512, 1, prvT, 1, nullptr, &only), CKR_OK);
  EXPECT_NE(only, 0u);
  EXPECT_EQ(C_GenerateKeyPair(h, &gen, t512, 1, prvT, 1, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // With a count of 0 the template is empty, so the modulus size is missing and there is nothing
  // to choose it from.
  EXPECT_EQ(C_GenerateKeyPair(h, &gen, t512, 0, prvT, 1, nullptr, &only), CKR_ARGUMENTS_BAD);
  CK_MECHANISM bad = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_GenerateKeyPair(h, &bad, t512, 1, prvT, 1, nullptr, &only), CKR_MECHANISM_INVALID);
}

TEST_F(Rsa, KeyPairsOnATokenThatGeneratesThem) {
  objdouble::state().caps.rsaGenerate = 1;
  objdouble::state().caps.rsaPrivate = 1;
  // The token's own lower limit, above the 512 bits that the host can make.
  objdouble::state().caps.rsaMinKeyBitSize = 1024;
  CK_SESSION_HANDLE s = tokenSession();
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_VERIFY, &yes, 1}, {CKA_TOKEN, &yes, 1}};
  CK_ATTRIBUTE prvT[] = {{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1}};
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  ASSERT_EQ(C_GenerateKeyPair(s, &gen, pubT, 3, prvT, 3, &pub, &prv), CKR_OK);
  EXPECT_EQ(objdouble::state().genKeyPairCalls, 1);
  Bytes data(10, 1);
  Bytes sig = sign(s, CKM_SHA256_RSA_PKCS, prv, data);
  // The private key stayed on the token, so signing with it is a token operation, again one for
  // size query and real call together.
  EXPECT_EQ(objdouble::state().rsaExecCalls, 1);
  EXPECT_EQ(verify(s, CKM_SHA256_RSA_PKCS, pub, data, sig), CKR_OK);
  // Below the token's smallest size; on a read-only session.
  CK_ULONG b512 = 512;
  CK_ATTRIBUTE t512[] = {{CKA_MODULUS_BITS, &b512, sizeof b512}, {CKA_TOKEN, &yes, 1}};
  // The host could make 512 bits, but the token's limit of 1024 decides. The request is refused
  // and not passed on to the host.
  EXPECT_EQ(C_GenerateKeyPair(s, &gen, t512, 2, prvT, 3, &pub, &prv), CKR_KEY_SIZE_RANGE);
  CK_SESSION_HANDLE ro = tokenSession(false);
  EXPECT_EQ(C_GenerateKeyPair(ro, &gen, pubT, 3, prvT, 3, &pub, &prv), CKR_SESSION_READ_ONLY);
  // A failing token generation leaves nothing behind.
  size_t before = objdouble::state().objects.size();
  // The object count is taken just before the failure is set up, so the objects of the first,
  // successful pair are already in it.
  objdouble::state().genKeyPairResult = CKR_DEVICE_MEMORY;
  EXPECT_EQ(C_GenerateKeyPair(s, &gen, pubT, 3, prvT, 3, &pub, &prv), CKR_DEVICE_MEMORY);
  // prv held a real handle after the first generation, so 0 shows that an unsuccessful call clears
  // it.
  EXPECT_EQ(prv, 0u);
  EXPECT_EQ(objdouble::state().objects.size(), before);
}

TEST_F(Rsa, TokensWithoutCapabilitiesAreNotAsked) {
  // rsaPrivate and rsaGenerate 0 (as the software token reports): token keys
  // are used and made in the host.
  CK_SESSION_HANDLE s = tokenSession();
  RsaKey k(1024);
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  import(s, k, &pub, &prv, true);
  Bytes data(20, 5);
  // The key lies on the token, yet the signature has to equal OpenSSL's just as it does when the
  // token computes it.
  EXPECT_EQ(sign(s, CKM_SHA1_RSA_PKCS, prv, data), osslSign(k.pkey, EVP_sha1(), data));
  Bytes ct = pkeyOp(k.pkey, 0, RSA_PKCS1_PADDING, Bytes(9, 9));
  EXPECT_EQ(crypt(s, CKM_RSA_PKCS, prv, ct, true), Bytes(9, 9));
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 512;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, 1}};
  CK_ATTRIBUTE prvT[] = {{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1}};
  CK_OBJECT_HANDLE gp = 0, gs = 0;
  ASSERT_EQ(C_GenerateKeyPair(s, &gen, pubT, 2, prvT, 3, &gp, &gs), CKR_OK);
  // A 512-bit key gives 64 bytes. SHA-256 just fits: a DigestInfo of 19 + 32 = 51 bytes plus at
  // least 11 bytes of padding makes 62.
  EXPECT_EQ(sign(s, CKM_SHA256_RSA_PKCS, gs, data).size(), 64u);
  // Both counters still stand at 0 after signing, decrypting and generating with token keys, which
  // proves that the engine was never asked.
  EXPECT_EQ(objdouble::state().rsaExecCalls, 0);
  EXPECT_EQ(objdouble::state().genKeyPairCalls, 0);
  // A private key needs a logged-in user when the token asks for logins.
  objdouble::state().loginRequired = 1;
  CK_BBOOL t = CK_TRUE;
  CK_ATTRIBUTE privT[] = {{CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &t, 1}};
  // The count of 1 leaves CKA_TOKEN out of the public template, and the private one has none
  // either. The refusal therefore comes from CKA_PRIVATE and applies to session keys too.
  EXPECT_EQ(C_GenerateKeyPair(s, &gen, pubT, 1, privT, 2, &gp, &gs), CKR_USER_NOT_LOGGED_IN);
}

// A private key from the eight parts read back from the module.
EVP_PKEY* privateKey(const Bytes (&part)[8]) {
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  BIGNUM* bn[8] = {};
  for (int i = 0; i < 8; ++i) {
    bn[i] = BN_bin2bn(part[i].data(), int(part[i].size()), nullptr);
    // kRsaParams and the kRsaAttrs used to read the parts share one order, so part[i] gets its
    // matching name. Changing one table without the other would swap key values.
    OSSL_PARAM_BLD_push_BN(b, kRsaParams[i], bn[i]);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_fromdata_init(c);
  EVP_PKEY_fromdata(c, &k, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(c);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  // Freed only after the parameters are built, as the builder points to these numbers until then.
  for (BIGNUM* x : bn) BN_free(x);
  return k;
}

// Key pairs made in the host, on the virtual session and on a token that
// makes no keys itself, at sizes from 512 bits, among them sizes
// whose primes take an odd number of bytes (n = 8 mod 16), up to the
// largest the front end makes (2048): every part has
// the size of its number, OpenSSL accepts the key (p * q = n, d, the CRT
// values), and the module's private operations agree with OpenSSL's public
// ones and the other way round.
TEST_F(Rsa, HostKeyPairsOfEverySizeAreWholeKeys) {
  CK_SESSION_HANDLE tok = tokenSession();
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  for (CK_SESSION_HANDLE s : {h, tok}) {
    for (CK_ULONG bits : {512ul, 520ul, 1016ul, 1024ul, 1032ul, 1048ul, 1544ul, 2040ul, 2048ul}) {
      if (s == tok && bits != 1032 && bits != 2040) continue;  // the same host code; two sizes suffice
      SCOPED_TRACE(testing::Message() << "bits " << bits << (s == tok ? " on the token" : ""));
      CK_BBOOL onToken = s == tok ? CK_TRUE : CK_FALSE;
      CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                             {CKA_VERIFY, &yes, 1},
                             {CKA_ENCRYPT, &yes, 1},
                             {CKA_TOKEN, &onToken, 1}};
      // The private parts can be read back only from a key that is extractable and not sensitive,
      // and CKA_PRIVATE false avoids the need for a login.
      CK_ATTRIBUTE prvT[] = {{CKA_SIGN, &yes, 1},        {CKA_DECRYPT, &yes, 1}, {CKA_SENSITIVE, &no, 1},
                             {CKA_EXTRACTABLE, &yes, 1}, {CKA_PRIVATE, &no, 1},  {CKA_TOKEN, &onToken, 1}};
      CK_OBJECT_HANDLE pub = 0, prv = 0;
      ASSERT_EQ(C_GenerateKeyPair(s, &gen, pubT, 4, prvT, 6, &pub, &prv), CKR_OK);
      Bytes part[8];
      // Sizes in bytes, rounded up. For 1032 bits, full is 1039 / 8 = 129 and half is 1047 / 16 =
      // 65, since each prime has 516 bits and needs a 65th byte.
      const size_t full = (bits + 7) / 8, half = (bits + 15) / 16;
      for (int i = 0; i < 8; ++i) {
        // The first read has a null value pointer and so returns just the length; the second fills
        // the buffer made to that size.
        CK_ATTRIBUTE a = {kRsaAttrs[i], nullptr, 0};
        ASSERT_EQ(C_GetAttributeValue(s, prv, &a, 1), CKR_OK) << i;
        part[i].resize(a.ulValueLen);
        a.pValue = part[i].data();
        ASSERT_EQ(C_GetAttributeValue(s, prv, &a, 1), CKR_OK) << i;
        // Part 1, the public exponent, is skipped because its length does not follow from the
        // modulus size. Parts 0 and 2 are as long as the modulus, the primes and CRT values half
        // as long.
        if (i != 1) {
          EXPECT_EQ(part[i].size(), i == 0 || i == 2 ? full : half) << i;
        }
      }
      EVP_PKEY* k = privateKey(part);
      ASSERT_NE(k, nullptr);
      // The modulus must have its top bit set; a product of primes that came out one bit short
      // would show here.
      EXPECT_EQ(EVP_PKEY_get_bits(k), int(bits));
      EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(k, nullptr);
      EXPECT_EQ(EVP_PKEY_check(check), 1);
      EVP_PKEY_CTX_free(check);
      BN_CTX* bc = BN_CTX_new();
      BIGNUM *p = BN_bin2bn(part[3].data(), int(half), nullptr),
             *q = BN_bin2bn(part[4].data(), int(half), nullptr),
             *n = BN_bin2bn(part[0].data(), int(full), nullptr), *pq = BN_new();
      ASSERT_EQ(BN_mul(pq, p, q, bc), 1);
      EXPECT_EQ(BN_cmp(pq, n), 0);
      for (BIGNUM* x : {p, q, n, pq}) BN_free(x);
      BN_CTX_free(bc);

      // The low byte of the size is the fill value, so 1032 gives 8 and 512 gives 0.
      Bytes data(50, uint8_t(bits));
      // The module signs, OpenSSL verifies; OpenSSL signs with the CRT
      // values read back, the module verifies.
      Bytes sig = sign(s, CKM_SHA256_RSA_PKCS, prv, data);
      EVP_MD_CTX* c = EVP_MD_CTX_new();
      EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, k);
      EXPECT_EQ(EVP_DigestVerify(c, sig.data(), sig.size(), data.data(), data.size()), 1);
      EVP_MD_CTX_free(c);
      // OpenSSL signs with the parts read back. Equal bytes show that they describe the very key
      // the module uses.
      EXPECT_EQ(osslSign(k, EVP_sha256(), data), sig);
      EXPECT_EQ(verify(s, CKM_SHA256_RSA_PKCS, pub, data, osslSign(k, EVP_sha256(), data)), CKR_OK);
      // OpenSSL encrypts, the module decrypts; the module encrypts, OpenSSL
      // decrypts with the CRT values.
      Bytes secret(11, 0x5C);
      EXPECT_EQ(crypt(s, CKM_RSA_PKCS, prv, pkeyOp(k, 0, RSA_PKCS1_PADDING, secret), true), secret);
      bool ok = false;
      EXPECT_EQ(pkeyOp(k, 1, RSA_PKCS1_PADDING, crypt(s, CKM_RSA_PKCS, pub, secret, false), &ok), secret);
      // Checked apart from the plaintext, so a failed decryption is reported as such.
      EXPECT_TRUE(ok);
      EVP_PKEY_free(k);
      // Both objects are removed in each round; otherwise the keys would pile up, those on the
      // token among them.
      EXPECT_EQ(C_DestroyObject(s, prv), CKR_OK);
      EXPECT_EQ(C_DestroyObject(s, pub), CKR_OK);
    }
  }
}

TEST_F(Rsa, SignaturesFromSeveralThreads) {
  RsaKey k(1024);
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  import(h, k, &pub, &prv);
  Bytes data(40, 0x2A);
  Bytes want = osslSign(k.pkey, EVP_sha256(), data);
  // Each thread counts in its own element and the vector never grows, so no lock is needed. The
  // counts are read only after the joins.
  std::vector<int> good(4, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      CK_SESSION_HANDLE s = 0;
      // An active operation belongs to a session, so each thread opens its own, while the private
      // key imported through h is shared. A thread that gets no session leaves its count at 0,
      // which fails the final check.
      if (VXC_CreateVirtualSession(&s) != CKR_OK) return;
      for (int j = 0; j < 10; ++j) {
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        unsigned char sig[128];
        CK_ULONG n = sizeof sig;
        if (C_SignInit(s, &m, prv) == CKR_OK && C_Sign(s, data.data(), data.size(), sig, &n) == CKR_OK &&
            Bytes(sig, sig + n) == want)
          ++good[size_t(i)];
      }
      C_CloseSession(s);
    });
  }
  for (auto& t : threads) t.join();
  for (int g : good) EXPECT_EQ(g, 10);
}

}  // namespace
