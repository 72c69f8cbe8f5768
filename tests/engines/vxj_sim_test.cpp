// The Java Card applet engine through the module front end on the simulated
// applet card of the simulate slot engine: the card is recognised by its
// ATR and opened as a token whose serial, memory figures, token object and
// random numbers come from the applet; a format request the card cannot
// take is refused before anything changes.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "PKCS11/pkcs.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

namespace {

// Runs the PKCS#11 module against one simulated applet card and checks what callers get back from
// it. SetUp switches the other slot sources off and the simulated card on, then initialises the
// module, so the properties must be set before C_Initialize. The slot found there is the shared
// state that the tests open sessions on. The tests go from reading the token and its token object,
// through formatting and PIN set-up, to RSA keys made on the card and checked against OpenSSL.
// TearDown finalises the module and puts the properties back.
class VxjSimulated : public ::testing::Test {
 protected:
  void SetUp() override {
    // With reader and software slots off, the simulated card is the one slot left, which the count
    // of 1 below relies on.
    ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SoftwareSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SimVXJ", 1), 0u);
    ASSERT_EQ(vxPropSetInt("SimVersion", 1), 0u);  // a slot is offered only with a version
    ASSERT_EQ(vxPropSetInt("SimEPROM", 32768), 0u);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    // A null list asks for the count alone. The count must be 1 before the second call, because
    // slot has room for a single id and n is passed on as the capacity.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
  }
  void TearDown() override {
    // Repeats until the module reports that it is no longer initialised, so the loop also ends at
    // once when SetUp stopped before C_Initialize.
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    // Properties outlive the module, so they are reset for whatever test runs next in the process.
    // SimFile is reset too, although SetUp does not set it.
    for (const char* p : {"SimVersion", "SimEPROM", "SimVXJ", "SimFile", "PcscSlots", "SoftwareSlots"})
      (void)vxPropReset(p);
  }
  // Finds the token object by class and hardware feature type. The buffer holds four handles so
  // that a second match shows up as a wrong count instead of being cut off. Any count but one
  // returns 0, which is no valid handle, so callers test for it. The search must be finalised, or
  // the session could not start another.
  CK_OBJECT_HANDLE tokenObject(CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
    CK_HW_FEATURE_TYPE hw = vxckh_TokenObject;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &hw, sizeof hw}};
    EXPECT_EQ(C_FindObjectsInit(s, search, 2), CKR_OK);
    CK_OBJECT_HANDLE h[4];
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjects(s, h, 4, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(found, 1u);
    return found == 1 ? h[0] : 0;
  }
  CK_SLOT_ID slot = 0;
};

TEST_F(VxjSimulated, TokenInformationComesFromTheApplet) {
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  // The field is 16 characters padded with blanks and has no terminating null, so the length is
  // given.
  const std::string serial(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  // Tag 2 as four hex digits (when nonzero), tag 1 as eight, then blanks.
  const size_t digits = serial.find(' ');
  // A serial without a blank makes find return npos, which fails here, before digits is used as a
  // loop bound and in 16 - digits.
  ASSERT_TRUE(digits == 8 || digits == 12) << serial;
  for (size_t i = 0; i < digits; ++i)
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(serial[i])) && !std::isupper(serial[i])) << serial;
  EXPECT_EQ(serial.substr(digits), std::string(16 - digits, ' '));
  // The total is the SimEPROM value from SetUp.
  EXPECT_EQ(info.ulTotalPublicMemory, 32768u);
  EXPECT_GT(info.ulFreePublicMemory, 0u);
  EXPECT_LE(info.ulFreePublicMemory, 32768u);
  CK_TOKEN_INFO again;
  ASSERT_EQ(C_GetTokenInfo(slot, &again), CKR_OK);
  EXPECT_EQ(std::memcmp(again.serialNumber, info.serialNumber, 16), 0);
}

TEST_F(VxjSimulated, TokenObjectAndRandomOfTheBlankApplet) {
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  const CK_OBJECT_HANDLE h = tokenObject(s);
  ASSERT_NE(h, 0u);
  // These four start at values other than the expected ones, so an attribute the module leaves
  // unwritten fails its check.
  CK_ULONG cardType = 0, format = 0, fips = 9, rsa2048 = 9, tokenId = 0;
  CK_VERSION version{};
  char osName[64] = {};
  unsigned char cardId[4] = {};
  // The order matters: the checks below use read[5] for the length of the name and read[7] for
  // that of the card id.
  CK_ATTRIBUTE read[] = {{VXCKA_CARD_TYPE, &cardType, sizeof cardType},
                         {VXCKA_FORMAT_VERSION, &format, sizeof format},
                         {VXCKA_CARD_VERSION, &version, sizeof version},
                         {VXCKA_FIPS_SUPPORTED, &fips, sizeof fips},
                         {VXCKA_RSA_2048_SUPPORTED, &rsa2048, sizeof rsa2048},
                         {VXCKA_OS_NAME, osName, sizeof osName},
                         {VXCKA_TOKEN_ID, &tokenId, sizeof tokenId},
                         {VXCKA_CARD_ID, cardId, sizeof cardId}};
  ASSERT_EQ(C_GetAttributeValue(s, h, read, 8), CKR_OK);
  EXPECT_EQ(cardType, 2u);
  EXPECT_EQ(format, 5u);
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(version.minor, 1);
  EXPECT_EQ(fips, 1u);
  EXPECT_EQ(rsa2048, 1u);
  // The length comes from the call, so a counted trailing null would fail the comparison.
  EXPECT_EQ(std::string(osName, read[5].ulValueLen), "Varnex Applet 1.1.0");
  EXPECT_EQ(read[7].ulValueLen, 4u);
  // The id is the four bytes read with the highest first: 00 01 E2 40 gives 0x1E240. The casts
  // widen each byte before the shift, so a first byte of 0x80 or more does not overflow an int.
  EXPECT_EQ(tokenId, CK_ULONG(cardId[0]) << 24 | CK_ULONG(cardId[1]) << 16 | CK_ULONG(cardId[2]) << 8 | cardId[3]);
  // The token serial ends with the card id's eight hex digits.
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  char hex[9];
  // Leading zeros are kept, so an id of 0x2A is looked for as 0000002a. The ninth byte of hex is
  // for the null.
  std::snprintf(hex, sizeof hex, "%08lx", tokenId);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(info.serialNumber), 16).find(hex), std::string::npos);
  unsigned char r1[40] = {}, r2[40] = {};
  EXPECT_EQ(C_GenerateRandom(s, r1, sizeof r1), CKR_OK);
  EXPECT_EQ(C_GenerateRandom(s, r2, sizeof r2), CKR_OK);
  EXPECT_NE(std::memcmp(r1, r2, sizeof r1), 0);
  EXPECT_EQ(C_CloseSession(s), CKR_OK);
}

TEST_F(VxjSimulated, InitTokenFormatsTheApplet) {
  const char* so = "so-secret";
  // C_InitToken takes no label length: it reads 32 bytes, padded with blanks and not
  // null-terminated.
  char label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "applet", 6);
  const CK_RV rv = C_InitToken(slot, (CK_UTF8CHAR_PTR)so, CK_ULONG(std::strlen(so)), (CK_UTF8CHAR_PTR)label);
  ASSERT_EQ(rv, CKR_OK);
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  EXPECT_EQ(info.ulTotalPublicMemory, 32768u);
  EXPECT_LT(info.ulFreePublicMemory, 32768u);  // the format5 tree takes room
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  CK_SESSION_HANDLE s = 0;
  // The session is opened after the format, since a token with an open session cannot be
  // initialised. It must be read-write, because the SO cannot log in while a read-only session
  // exists.
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR)so, CK_ULONG(std::strlen(so))), CKR_OK);
  // The SO sets the user PIN; the user logs in and signs with a key made
  // on the card, which OpenSSL verifies with the card's public key.
  const char* user = "user-1234";
  // C_InitPIN works only while the SO is logged in, and the SO must log out before the user can
  // log in.
  ASSERT_EQ(C_InitPIN(s, (CK_UTF8CHAR_PTR)user, CK_ULONG(std::strlen(user))), CKR_OK);
  ASSERT_EQ(C_Logout(s), CKR_OK);
  // The wrong PIN goes first: it must be refused, and one refusal must not keep the right PIN from
  // working next.
  EXPECT_EQ(C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "wrong", 5), CKR_PIN_INCORRECT);
  ASSERT_EQ(C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)user, CK_ULONG(std::strlen(user))), CKR_OK);
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, sizeof yes}};
  CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes}};
  CK_OBJECT_HANDLE pub = 0, prv = 0;
  ASSERT_EQ(C_GenerateKeyPair(s, &gen, pubT, 2, prvT, 3, &pub, &prv), CKR_OK);
  unsigned char n[256] = {}, e[8] = {};
  // Modulus and exponent are read through the private key's handle, so the check uses the key that
  // signs. The exponent was not requested, so it is read back, not assumed.
  CK_ATTRIBUTE pubRead[] = {{CKA_MODULUS, n, sizeof n}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
  ASSERT_EQ(C_GetAttributeValue(s, prv, pubRead, 2), CKR_OK);
  ASSERT_EQ(pubRead[0].ulValueLen, 128u);
  CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
  unsigned char data[20];
  // CKM_RSA_PKCS pads its input but neither hashes it nor adds a digest header, so recovering the
  // signature must give back exactly these 20 bytes.
  std::memset(data, 0x5A, sizeof data);
  unsigned char sig[256];
  CK_ULONG sigLen = sizeof sig;
  ASSERT_EQ(C_SignInit(s, &mech, prv), CKR_OK);
  ASSERT_EQ(C_Sign(s, data, sizeof data, sig, &sigLen), CKR_OK);
  ASSERT_EQ(sigLen, 128u);
  // OpenSSL recovers the signed data with the card's public key.
  BIGNUM* bn = BN_bin2bn(n, 128, nullptr);
  BIGNUM* be = BN_bin2bn(e, int(pubRead[1].ulValueLen), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps only a pointer to the number until OSSL_PARAM_BLD_to_param copies it, so bn
  // and be must live at least until then.
  ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn), 1);
  ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be), 1);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(fc), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(fc, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX* vc = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(vc), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(vc, RSA_PKCS1_PADDING), 1);
  unsigned char plain[128];
  // On input this is the room in plain, a full 128-byte modulus; on output it is the length of the
  // recovered data.
  size_t got = sizeof plain;
  EXPECT_EQ(EVP_PKEY_verify_recover(vc, plain, &got, sig, sigLen), 1);
  EVP_PKEY_CTX_free(vc);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(fc);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  ASSERT_EQ(got, sizeof data);
  EXPECT_EQ(std::memcmp(plain, data, sizeof data), 0);
  EXPECT_EQ(C_CloseSession(s), CKR_OK);
}

// The applet makes keys of 1024 and 2048 bits and refuses every other size
// (among them 1032, whose primes take an odd number of bytes) before
// anything is made; each key it makes signs what OpenSSL recovers with its
// public key, and opens what OpenSSL encrypts.
TEST_F(VxjSimulated, KeyPairSizesTheAppletTakes) {
  // One format, one user PIN and one login serve all four sizes; the loop below works in this
  // single session.
  const char* so = "so-secret";
  const char* user = "user-1234";
  char label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "sizes", 5);
  ASSERT_EQ(C_InitToken(slot, (CK_UTF8CHAR_PTR)so, CK_ULONG(std::strlen(so)), (CK_UTF8CHAR_PTR)label),
            CKR_OK);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR)so, CK_ULONG(std::strlen(so))), CKR_OK);
  ASSERT_EQ(C_InitPIN(s, (CK_UTF8CHAR_PTR)user, CK_ULONG(std::strlen(user))), CKR_OK);
  ASSERT_EQ(C_Logout(s), CKR_OK);
  ASSERT_EQ(C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)user, CK_ULONG(std::strlen(user))), CKR_OK);
  struct {
    CK_ULONG bits;
    CK_RV rv;
  } rows[] = {{1024, CKR_OK}, {1032, CKR_KEY_SIZE_RANGE}, {1536, CKR_KEY_SIZE_RANGE}, {2048, CKR_OK}};
  for (auto& row : rows) {
    // Adds the key size to any failure message of this round.
    SCOPED_TRACE(row.bits);
    CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &row.bits, sizeof row.bits}, {CKA_TOKEN, &yes, sizeof yes}};
    CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &yes, sizeof yes},
                           {CKA_SIGN, &yes, sizeof yes},
                           {CKA_DECRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    // The expected result is part of the row, so a refused size must fail with exactly that code.
    ASSERT_EQ(C_GenerateKeyPair(s, &gen, pubT, 2, prvT, 4, &pub, &prv), row.rv);
    if (row.rv != CKR_OK) {
      // The handle started at 0 and must still be 0. There is nothing to check or destroy, so the
      // round ends here.
      EXPECT_EQ(prv, 0u);
      continue;
    }
    unsigned char n[256] = {}, e[8] = {};
    CK_ATTRIBUTE pubRead[] = {{CKA_MODULUS, n, sizeof n}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
    ASSERT_EQ(C_GetAttributeValue(s, prv, pubRead, 2), CKR_OK);
    // The modulus length in bytes: 1024 bits give 128, 2048 give 256, which just fills n, sig and
    // ct.
    const size_t k = row.bits / 8;
    ASSERT_EQ(pubRead[0].ulValueLen, k);
    BIGNUM* bn = BN_bin2bn(n, int(k), nullptr);
    BIGNUM* be = BN_bin2bn(e, int(pubRead[1].ulValueLen), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(fc);
    ASSERT_EQ(EVP_PKEY_fromdata(fc, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    // The card signs, OpenSSL recovers the data.
    unsigned char data[20];
    std::memset(data, int(row.bits & 0xFF), sizeof data);
    unsigned char sig[256], plain[256];
    CK_ULONG sigLen = sizeof sig;
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(s, &mech, prv), CKR_OK);
    ASSERT_EQ(C_Sign(s, data, sizeof data, sig, &sigLen), CKR_OK);
    EVP_PKEY_CTX* vc = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_verify_recover_init(vc);
    EVP_PKEY_CTX_set_rsa_padding(vc, RSA_PKCS1_PADDING);
    size_t got = sizeof plain;
    EXPECT_EQ(EVP_PKEY_verify_recover(vc, plain, &got, sig, sigLen), 1);
    EXPECT_EQ(got, sizeof data);
    EXPECT_EQ(std::memcmp(plain, data, sizeof data), 0);
    EVP_PKEY_CTX_free(vc);
    // OpenSSL encrypts, the card decrypts.
    EVP_PKEY_CTX* ec = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ec);
    EVP_PKEY_CTX_set_rsa_padding(ec, RSA_PKCS1_PADDING);
    unsigned char ct[256];
    size_t ctLen = sizeof ct;
    // ctLen goes in as the buffer size and comes out as the modulus length. The 20 bytes fit, as
    // this padding takes at least 11 bytes: up to 117 for a 1024-bit key.
    ASSERT_EQ(EVP_PKEY_encrypt(ec, ct, &ctLen, data, sizeof data), 1);
    EVP_PKEY_CTX_free(ec);
    ASSERT_EQ(C_DecryptInit(s, &mech, prv), CKR_OK);
    // Set to the whole buffer again, since C_Decrypt reads it as the capacity before writing the
    // length.
    CK_ULONG plainLen = sizeof plain;
    ASSERT_EQ(C_Decrypt(s, ct, CK_ULONG(ctLen), plain, &plainLen), CKR_OK);
    EXPECT_EQ(plainLen, sizeof data);
    EXPECT_EQ(std::memcmp(plain, data, sizeof data), 0);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(fc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    // Both keys are token objects, which closing the session would not remove, so each round
    // deletes its own pair before the next size.
    EXPECT_EQ(C_DestroyObject(s, prv), CKR_OK);
    EXPECT_EQ(C_DestroyObject(s, pub), CKR_OK);
  }
  EXPECT_EQ(C_CloseSession(s), CKR_OK);
}

}  // namespace
