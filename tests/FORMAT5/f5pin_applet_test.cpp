// format5 PIN management and private keys on the in-process token applet
// (not FIPS): one key set per PIN, the 20-byte key file, the key lengths the
// applet accepts, and an imported key's private operation against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "FORMAT5/format5.h"
#include "FORMAT5/format5_init.h"
#include "support/doubles/f5obj_card.h"

using f5test::Bytes;
using f5test::Kind;

namespace {

// Only a view into the string: s must outlive the call that uses the pointer, and the length is
// passed separately.
const unsigned char* pinBytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Returns the number in big-endian form without leading zeros, so a component can be shorter than
// its nominal size. b starts as null, which makes OpenSSL allocate it; it is freed here.
Bytes bn(const EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  Bytes out(size_t(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

// Each test starts on a card with a user PIN and an SO PIN but without a login. ctx carries the
// login flags and the saved keys between calls.
struct F5PinApplet : f5test::CardFixture {
  const std::string userPin = "123456";
  const std::string soPin = "87654321";
  void SetUp() override {
    format5_Init();
    f5test::CardFixture::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this check the setup
    // would go on with an unusable card.
    if (HasFatalFailure()) return;
    ASSERT_EQ(makeEf(format5VersionFile, Bytes{5, 0, 0, 0, 5, 0}), 0ul);
    // format5CreatePin takes no directory, so the right one has to be selected before each of the
    // two calls.
    ASSERT_EQ(cardfs_select(&ctx, &format5UserDir), 0ul);
    ASSERT_EQ(format5CreatePin(&ctx, 0, 0, 5, pinBytes(userPin), userPin.size(), 999), 0ul);
    ASSERT_EQ(cardfs_select(&ctx, &format5AdminDir), 0ul);
    ASSERT_EQ(format5CreatePin(&ctx, 0, 1, 5, pinBytes(soPin), soPin.size(), 999), 0ul);
    // Drops what the context remembers from the setup, so that the tests start from the card's own
    // state.
    cardfs_invalidateCache(&ctx);
  }
  void TearDown() override {
    // The saved keys hang on ctx and are released before the base class takes the fixture down.
    vxProtectMemFree(ctx.userKey);
    vxProtectMemFree(ctx.soKey);
    vxProtectMemFree(ctx.secondAuthKey);
    f5test::CardFixture::TearDown();
  }
  CK_RV loginUser(const std::string& pin) { return format5LoginUser(&ctx, pinBytes(pin), pin.size()); }
  // Clears the login flags alone and leaves the saved keys, so that the next login cannot rely on
  // the earlier one.
  void newTransaction() {
    ctx.userLoggedIn = 0;
    ctx.soLoggedIn = 0;
  }
};

// One key set: the key object is the change's only write, so the salt stays
// (a new salt and the key object would be two writes, with neither PIN
// working between them).
TEST_P(F5PinApplet, OneKeySetChangeKeepsTheSaltAndWritesOneKeyObject) {
  EXPECT_EQ(onCard(format5UserFile).size(), 20u);
  ASSERT_EQ(loginUser(userPin), 0ul);
  newTransaction();
  const Bytes before = onCard(format5UserFile);
  card.sent.clear();
  ASSERT_EQ(format5SetUserPin(&ctx, pinBytes(userPin), userPin.size(), pinBytes("246810"), 6, 0), 0ul);
  const Bytes after = onCard(format5UserFile);
  ASSERT_EQ(after.size(), 20u);
  // Equal bytes before and after show that the salt was not replaced, although the PIN was.
  EXPECT_EQ(after, before);
  newTransaction();
  // The old PIN must fail as well; the new one working would not show that the old one had been
  // replaced.
  EXPECT_EQ(loginUser(userPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(loginUser("246810"), 0ul);
}

TEST_P(F5PinApplet, KeyLengthsOtherThan1024And2048AreRefusedLeavingNothing) {
  // Logged in first, so that a missing login cannot be the reason for the refusals below.
  ASSERT_EQ(loginUser(userPin), 0ul);
  EVP_PKEY* k = EVP_RSA_gen(1536);
  f5test::Tmpl t;
  t.val(CKA_CLASS, CKO_PRIVATE_KEY).val(CKA_KEY_TYPE, CKK_RSA).val(CKA_PRIVATE, 1);
  t.bytes(CKA_MODULUS, bn(k, OSSL_PKEY_PARAM_RSA_N)).bytes(CKA_PUBLIC_EXPONENT, bn(k, OSSL_PKEY_PARAM_RSA_E));
  t.bytes(CKA_PRIVATE_EXPONENT, bn(k, OSSL_PKEY_PARAM_RSA_D));
  EVP_PKEY_free(k);
  // Emptied so that the scan at the end sees just the commands of the two refused calls. It looks
  // at the second byte of each, the instruction byte of a card command.
  card.sent.clear();
  EngineHandle h = 0;
  EXPECT_EQ(format5CreatePrvKey(&ctx, t.t(), &h), CKR_ATTRIBUTE_VALUE_INVALID);
  f5test::Tmpl g;
  g.val(CKA_CLASS, CKO_PRIVATE_KEY).val(CKA_KEY_TYPE, CKK_RSA).val(CKA_PRIVATE, 1);
  // Same length, other code: here the size is a direct argument, while the import has to derive it
  // from the modulus.
  EXPECT_EQ(format5GenKeyPair(&ctx, 1536, g.t(), 65537, &h), CKR_KEY_SIZE_RANGE);
  // Nothing was created.
  for (const Bytes& c : card.sent) EXPECT_FALSE(c.size() > 1 && (c[1] == 0xE0 || c[1] == 0x0E));
}

TEST_P(F5PinApplet, SoKeyCallsNeedAnEightByteResponseAndATwentyFourByteKey) {
  // One buffer serves all three calls: 23 bytes are one short of a key, its first 7 one short of a
  // response, and its first 8 have the right length but answer no challenge.
  const Bytes key(23, 1);
  EXPECT_EQ(format5SetSoKey(&ctx, key.data(), 23), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(format5LoginSoKey(&ctx, key.data(), 7), CKR_ARGUMENTS_BAD);
  // A response without a challenge fails (the card refuses it, no PIN
  // result) and saves no SO key.
  EXPECT_NE(format5LoginSoKey(&ctx, key.data(), 8), 0ul);
  EXPECT_EQ(ctx.soKey, nullptr);
}

TEST_P(F5PinApplet, Imported1024BitKeyComputesLikeOpenSSL) {
  ASSERT_EQ(loginUser(userPin), 0ul);
  EVP_PKEY* k = EVP_RSA_gen(1024);
  // Kept as copies, because n and d are needed for the comparison after the key has been freed.
  const Bytes n = bn(k, OSSL_PKEY_PARAM_RSA_N), d = bn(k, OSSL_PKEY_PARAM_RSA_D);
  f5test::Tmpl t;
  t.val(CKA_CLASS, CKO_PRIVATE_KEY).val(CKA_KEY_TYPE, CKK_RSA).val(CKA_PRIVATE, 1).val(CKA_TOKEN, 1);
  t.bytes(CKA_MODULUS, n).bytes(CKA_PUBLIC_EXPONENT, bn(k, OSSL_PKEY_PARAM_RSA_E)).bytes(CKA_PRIVATE_EXPONENT, d);
  t.bytes(CKA_PRIME_1, bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1)).bytes(CKA_PRIME_2, bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2));
  t.bytes(CKA_EXPONENT_1, bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1));
  t.bytes(CKA_EXPONENT_2, bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2));
  t.bytes(CKA_COEFFICIENT, bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  t.text(CKA_START_DATE, "20250101").text(CKA_END_DATE, "20350101").text(CKA_LABEL, "k").bytes(CKA_SUBJECT, {0x30, 0});
  t.bytes(CKA_ID, {1}).text(VXCKA_CAPI_KEY_CONTAINER, "c");
  EVP_PKEY_free(k);
  EngineHandle h = 0;
  ASSERT_EQ(format5CreatePrvKey(&ctx, t.t(), &h), 0ul);
  Bytes block(128, 0x33);
  // A zero first byte keeps the block below the 1024-bit modulus, as the raw RSA operation
  // requires.
  block[0] = 0;
  Bytes out(128);
  ASSERT_EQ(format5RsaExecPrv(&ctx, h, block.data(), 128, out.data()), 0ul);
  BN_CTX* c = BN_CTX_new();
  BIGNUM *bx = BN_bin2bn(block.data(), 128, nullptr), *bd = BN_bin2bn(d.data(), int(d.size()), nullptr),
         *bm = BN_bin2bn(n.data(), int(n.size()), nullptr), *r = BN_new();
  // Calculates block^d mod n directly from the exponent, independent of the primes and CRT values
  // imported with the key.
  BN_mod_exp(r, bx, bd, bm, c);
  Bytes expect(128);
  // Pads on the left to 128 bytes: the result can have leading zeros, while the card's answer has
  // the full length.
  BN_bn2binpad(r, expect.data(), 128);
  BN_free(bx);
  BN_free(bd);
  BN_free(bm);
  BN_free(r);
  BN_CTX_free(c);
  EXPECT_EQ(out, expect);
  // The modulus comes from the card's public key.
  f5test::Answer a = f5test::ask(CKA_MODULUS, [&](TemplateAttr* at) { return format5ReadPrvKeyAttr(&ctx, h, at); });
  EXPECT_EQ(a.value, n);
  EXPECT_EQ(format5DelPrvKey(&ctx, h), 0ul);
}

// The parameterised tests run only for the kinds listed here, at present the applet.
INSTANTIATE_TEST_SUITE_P(Card, F5PinApplet, ::testing::Values(Kind::Applet), f5test::kindName);

}  // namespace
