// Legacy regular objects and RSA keys through the module front end on a
// legacy-layout card of the simulate slot engine: a private data object
// created, found, relabelled and destroyed, hidden without login; an RSA key
// pair generated on the card whose PKCS#1 signature OpenSSL verifies.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "legacy_card.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

namespace {

using vxtest::LegacyCard;
using vxtest::LegacyFormat;

// Each test gets a fresh card and an open session from SetUp(), then drives it through the C_
// functions alone. login() has to come before private objects are created or found. find() opens,
// drains and closes one search, and text() reads one attribute of a handle that find() or a create
// call returned.
class LegacyObjectsFrontend : public vxtest::LegacyCardFrontend {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openCard("legacy ob"));
  }
  // The length 4 leaves out the terminating zero of the array. The result is returned rather than
  // checked here, so a test can stop at a failed login with ASSERT_EQ.
  CK_RV login() {
    CK_UTF8CHAR pin[] = "1234";
    return C_Login(session, CKU_USER, pin, 4);
  }
  // Returns at most 16 handles. The search is closed before returning because a PKCS#11 session
  // holds one active search at a time, and the next find() would otherwise be refused. If the
  // search fails, found stays 0 and the result is empty.
  std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE h[16] = {};
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjectsInit(session, search, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, h, 16, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    return std::vector<CK_OBJECT_HANDLE>(h, h + found);
  }
  std::string text(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    char buf[300] = {};
    CK_ATTRIBUTE a = {type, buf, sizeof buf};
    EXPECT_EQ(C_GetAttributeValue(session, h, &a, 1), CKR_OK);
    // PKCS#11 reports an unreadable attribute by setting its length to CK_UNAVAILABLE_INFORMATION,
    // the largest CK_ULONG. Building a string of that length would run far past buf, so it becomes
    // an empty string.
    return a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? std::string() : std::string(buf, a.ulValueLen);
  }
};

TEST_F(LegacyObjectsFrontend, PrivateDataObjectLifecycle) {
  ASSERT_EQ(login(), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "notes";
  char value[] = "twelve bytes";
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_PRIVATE, &yes, 1},
                         {CKA_LABEL, label, 5},
                         {CKA_VALUE, value, 12}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObject(session, tmpl, 5, &h), CKR_OK);
  auto objs = find(CKO_DATA);
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(text(objs[0], CKA_LABEL), "notes");
  EXPECT_EQ(text(objs[0], CKA_VALUE), "twelve bytes");

  // The label grows from 5 to 12 bytes while the template leaves the value out, so the second
  // check below shows that the value survives a change of the label's length.
  char longer[] = "longer label";
  CK_ATTRIBUTE change[] = {{CKA_LABEL, longer, 12}};
  ASSERT_EQ(C_SetAttributeValue(session, objs[0], change, 1), CKR_OK);
  EXPECT_EQ(text(objs[0], CKA_LABEL), "longer label");
  EXPECT_EQ(text(objs[0], CKA_VALUE), "twelve bytes");

  ASSERT_EQ(C_Logout(session), CKR_OK);
  EXPECT_TRUE(find(CKO_DATA).empty());
  ASSERT_EQ(login(), CKR_OK);
  // PKCS#11 ends the handles of private objects at logout, so the object is searched for again
  // instead of reusing the old handle.
  objs = find(CKO_DATA);
  ASSERT_EQ(objs.size(), 1u);
  ASSERT_EQ(C_DestroyObject(session, objs[0]), CKR_OK);
  EXPECT_TRUE(find(CKO_DATA).empty());
}

TEST_F(LegacyObjectsFrontend, GeneratedKeySignsAndOpenSslVerifies) {
  ASSERT_EQ(login(), CKR_OK);
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  // Big-endian 65537: 1 * 65536 + 0 * 256 + 1. The same three bytes build the OpenSSL key below.
  CK_BYTE e[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  char label[] = "signer";
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_PUBLIC_EXPONENT, e, 3}, {CKA_VERIFY, &yes, 1}, {CKA_LABEL, label, 6}};
  CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_LABEL, label, 6}};
  CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
  ASSERT_EQ(C_GenerateKeyPair(session, &gen, pub, 5, prv, 4, &hPub, &hPrv), CKR_OK);
  EXPECT_EQ(text(hPrv, CKA_LABEL), "signer");

  // 1024 bits are 128 bytes. The modulus is read through the private key handle, and its exact
  // length is asserted because BN_bin2bn() below takes a fixed 128.
  std::vector<CK_BYTE> modulus(128);
  CK_ATTRIBUTE m = {CKA_MODULUS, modulus.data(), modulus.size()};
  ASSERT_EQ(C_GetAttributeValue(session, hPrv, &m, 1), CKR_OK);
  ASSERT_EQ(m.ulValueLen, 128u);

  // This mechanism hashes as well as signs, so C_Sign() gets the plain message and not a digest.
  CK_MECHANISM sign = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  const char msg[] = "legacy token message";
  ASSERT_EQ(C_SignInit(session, &sign, hPrv), CKR_OK);
  CK_BYTE sig[256];
  // Carries the buffer size of 256 in and the signature length out, which equals the modulus
  // length of 128.
  CK_ULONG sigLen = sizeof sig;
  ASSERT_EQ(C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(msg)), sizeof msg - 1, sig, &sigLen),
            CKR_OK);
  ASSERT_EQ(sigLen, 128u);

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* n = BN_bin2bn(modulus.data(), 128, nullptr);
  BIGNUM* be = BN_bin2bn(e, 3, nullptr);
  // The builder keeps a reference to the number until OSSL_PARAM_BLD_to_param() runs, so n and be
  // must not be freed before that.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(pctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // With no padding set, OpenSSL verifies RSA signatures with PKCS#1 v1.5, which matches the
  // signing mechanism.
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(md, sig, sigLen, reinterpret_cast<const unsigned char*>(msg), sizeof msg - 1), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(be);

  ASSERT_EQ(C_DestroyObject(session, hPrv), CKR_OK);
  EXPECT_TRUE(find(CKO_PRIVATE_KEY).empty());
}

}  // namespace
