// The CryptoAPI feature object of a legacy-layout CardOS card on the simulate
// slot engine, reached through the module front end: found by its feature
// type, its empty container names read with C_GetAttributeValue, and the
// enrollment container of a seeded store cleared with C_SetAttributeValue
// after C_Login.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "legacy/lgcapi_internal.h"
#include "legacy_card.h"
#include "support/p11test.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

namespace {

using p11test::Bytes;
using vxtest::LegacyCard;
using vxtest::LegacyFormat;

const std::string kEntry = "#695FB94B-AF63-463c-BA98-9DBA4CAC2694=";
const std::string kSpecial = "695FB94B-AF63-463c-BA98-9DBA4CAC2694=";

class LgCapiFrontend : public vxtest::LegacyCardFrontend {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(openCard("capi fe")); }
  CK_OBJECT_HANDLE capiObject() {
    CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
    CK_HW_FEATURE_TYPE hw = vxckh_Capi;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &hw, sizeof hw}};
    CK_OBJECT_HANDLE h[2] = {};
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjectsInit(session, search, 2), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, h, 2, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(found, 1u);
    return h[0];
  }
  std::string name(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    char buf[300] = {};
    CK_ATTRIBUTE a[] = {{type, buf, sizeof buf}};
    EXPECT_EQ(C_GetAttributeValue(session, h, a, 1), CKR_OK);
    return std::string(buf, a[0].ulValueLen);
  }
  CK_RV set(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, const std::string& v) {
    CK_ATTRIBUTE a[] = {{type, const_cast<char*>(v.data()), v.size()}};
    return C_SetAttributeValue(session, h, a, 1);
  }
  // A file of the container store, as other software would leave it.
  void seed(uint16_t fileId, const std::string& data) {
    CardContext* ctx = &findTokenBySlotID(slot)->context;
    CardPath p;
    initKcPath(&p, fileId);
    uint8_t ac[FS_AC_SIZE];
    legacyGetTokenAC(ctx, LEGACY_AC_PUBLIC_FILE, ac);
    ASSERT_EQ(cardfs_create(ctx, &p, ctx->fsEngine->fileType[FS_TYPE_EF], uint16_t(data.size()), ac, nullptr,
                            reinterpret_cast<const uint8_t*>(data.data())),
              0ul);
  }
  bool exists(uint16_t fileId) {
    CardContext* ctx = &findTokenBySlotID(slot)->context;
    CardPath p;
    initKcPath(&p, fileId);
    FsFileInfo info{};
    return cardfs_getFileInfo(ctx, &p, &info) == 0;
  }
  CK_RV deleteFile(uint16_t fileId) {
    CardPath p;
    initKcPath(&p, fileId);
    return cardfs_delete(&findTokenBySlotID(slot)->context, &p);
  }
  std::vector<CK_OBJECT_HANDLE> certificates() { return objects(CKO_CERTIFICATE); }
  std::vector<CK_OBJECT_HANDLE> objects(CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE h[8] = {};
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjectsInit(session, search, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, h, 8, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    return {h, h + found};
  }
  Bytes value(CK_OBJECT_HANDLE h) {
    CK_ATTRIBUTE a[] = {{CKA_VALUE, nullptr, 0}};
    EXPECT_EQ(C_GetAttributeValue(session, h, a, 1), CKR_OK);
    Bytes v(a[0].ulValueLen);
    a[0].pValue = v.data();
    EXPECT_EQ(C_GetAttributeValue(session, h, a, 1), CKR_OK);
    return v;
  }
  // An imported RSA key in the CryptoAPI container named container.
  // A signature key when signature is set, else an exchange key.
  void createKey(const p11test::RsaKey& k, const std::string& container, bool signature = false) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL sig = signature ? CK_TRUE : CK_FALSE;
    unsigned char id = 9;
    std::vector<CK_ATTRIBUTE> a = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_ID, &id, 1},
        {VXCKA_CAPI_KEY_CONTAINER, const_cast<char*>(container.data()), CK_ULONG(container.size())},
        {VXCKA_CAPI_KEYSIGNATURE, &sig, sizeof sig}};
    for (int i = 0; i < 8; ++i)
      a.push_back(
          {p11test::kRsaAttrs[i], const_cast<unsigned char*>(k.part[i].data()), CK_ULONG(k.part[i].size())});
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(session, a.data(), CK_ULONG(a.size()), &h), CKR_OK);
  }
  CK_RV createCert(const Bytes& der, CK_OBJECT_HANDLE* h) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    unsigned char id = 9;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    unsigned char* subject = nullptr;
    const int subjectLength = i2d_X509_NAME(X509_get_subject_name(x), &subject);
    X509_free(x);
    CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_ID, &id, 1},
                        {CKA_LABEL, const_cast<char*>("written"), 7},
                        {CKA_SUBJECT, subject, CK_ULONG(subjectLength)},
                        {CKA_VALUE, const_cast<unsigned char*>(der.data()), CK_ULONG(der.size())}};
    const CK_RV rv = C_CreateObject(session, a, 7, h);
    OPENSSL_free(subject);
    return rv;
  }
  // The key file of the only container entry.
  uint16_t onlyKeyFile() {
    KcList l;
    EXPECT_EQ(capiRead(&findTokenBySlotID(slot)->context, &l), 0ul);
    EXPECT_EQ(listSize(&l.entries), 1u);
    const uint16_t id = listSize(&l.entries) == 1 ? reinterpret_cast<KcEntry*>(l.entries.next)->keyFileId : 0;
    capiFree(&l);
    return id;
  }
  // The key files of the container entries, in list order.
  std::vector<uint16_t> keyFiles() {
    KcList l;
    EXPECT_EQ(capiRead(&findTokenBySlotID(slot)->context, &l), 0ul);
    std::vector<uint16_t> out;
    for (ListNode* n = l.entries.next; n != &l.entries; n = n->next)
      out.push_back(reinterpret_cast<KcEntry*>(n)->keyFileId);
    capiFree(&l);
    return out;
  }
  std::vector<CK_OBJECT_HANDLE> privateKeys() { return objects(CKO_PRIVATE_KEY); }
  bool signs(CK_OBJECT_HANDLE key) {
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    unsigned char data[20] = {1, 2, 3};
    unsigned char sig[512];
    CK_ULONG n = sizeof sig;
    return C_SignInit(session, &mech, key) == CKR_OK && C_Sign(session, data, sizeof data, sig, &n) == CKR_OK;
  }
  CK_BBOOL destroyable(CK_OBJECT_HANDLE h) {
    CK_BBOOL v = CK_FALSE;
    CK_ATTRIBUTE a[] = {{VXCKA_DESTROYABLE, &v, sizeof v}};
    EXPECT_EQ(C_GetAttributeValue(session, h, a, 1), CKR_OK);
    return v;
  }
  Bytes onCard(uint16_t fileId) {
    CardPath p;
    initKcPath(&p, fileId);
    uint8_t* data = nullptr;
    CK_ULONG n = 0;
    if (cardfs_readWholeFile(&findTokenBySlotID(slot)->context, &p, &data, &n) != 0) return {};
    Bytes out(data, data + n);
    vxFreeMemory(data);
    return out;
  }
  CK_RV login() {
    return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("1234")), 4);
  }
};

TEST_F(LgCapiFrontend, FeatureObjectReadAndChanged) {
  const CK_OBJECT_HANDLE h = capiObject();
  // No containers: every name is empty.
  EXPECT_EQ(name(h, VXCKA_CAPI_DEFAULT_KC), "");
  EXPECT_EQ(name(h, VXCKA_CAPI_ENROLL_KC), "");

  ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("1234")), 4), CKR_OK);
  seed(0x1001, std::string(1, '\x01'));
  seed(0xECEC, "vXCAPI Key Containers Header File" + kEntry + "Shared&1001&0000");
  seed(0xEDED, kSpecial + "Shared");
  ASSERT_TRUE(exists(0xEDED));

  // A name no key has clears the enrollment container.
  ASSERT_EQ(set(h, VXCKA_CAPI_ENROLL_KC, "nobody"), CKR_OK);
  EXPECT_FALSE(exists(0xEDED));
  EXPECT_TRUE(exists(0xECEC));
  KcList l;
  ASSERT_EQ(capiRead(&findTokenBySlotID(slot)->context, &l), 0ul);
  EXPECT_EQ(l.enrollKeyId, KC_NO_KEY);
  EXPECT_EQ(listSize(&l.entries), 1u);
  capiFree(&l);
}

// A self-signed certificate of key.
Bytes selfSigned(EVP_PKEY* key, const char* cn) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 3);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// A certificate written for a key of the smart-card container whose link
// file holds a whole certificate (stored by other software) is one
// certificate object when the link file holds the same certificate, and the
// linked certificate stays beside it when it is another one; the listing is
// the same after the token is entered anew, and destroying the written
// certificate leaves only another linked certificate.
TEST_F(LgCapiFrontend, CertificateOfAContainerKeyIsListedOnce) {
  ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("1234")), 4), CKR_OK);
  const p11test::RsaKey k(1024);
  ASSERT_NO_FATAL_FAILURE(createKey(k, "SmartCardKC"));
  const uint16_t keyFile = onlyKeyFile();
  ASSERT_NE(keyFile, 0);
  const Bytes older = selfSigned(k.pkey, "Older");
  const Bytes cert = selfSigned(k.pkey, "Written");
  auto values = [&] {
    std::vector<Bytes> out;
    for (CK_OBJECT_HANDLE h : certificates()) out.push_back(value(h));
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* name;
    const Bytes& linked;
    std::vector<Bytes> after;  // the certificates once the written one is destroyed
  };
  const Case cases[] = {{"same certificate linked", cert, {}},
                        {"another certificate linked", older, {older}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (exists(uint16_t(keyFile + 0x2000))) {
      ASSERT_EQ(deleteFile(uint16_t(keyFile + 0x2000)), 0ul);
    }
    ASSERT_NO_FATAL_FAILURE(seed(uint16_t(keyFile + 0x2000), std::string(c.linked.begin(), c.linked.end())));
    ASSERT_EQ(values(), std::vector<Bytes>{c.linked});

    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(createCert(cert, &h), CKR_OK);
    std::vector<Bytes> expected = c.after;
    expected.push_back(cert);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(values(), expected);
    EXPECT_EQ(objects(CKO_PRIVATE_KEY).size(), 1u);

    ASSERT_EQ(C_CloseAllSessions(slot), CKR_OK);
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(values(), expected);

    ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("1234")), 4),
              CKR_OK);
    ASSERT_EQ(C_DestroyObject(session, h), CKR_OK);
    EXPECT_EQ(values(), c.after);
    EXPECT_EQ(exists(uint16_t(keyFile + 0x2000)), !c.after.empty());
  }
}

// A card written by earlier builds: a certificate file written for a key of
// the smart-card container beside the key's link file holding the same whole
// certificate. The certificate is listed once, as its file, by every session
// and without a change of the card; destroying it leaves no copy behind (the
// link file goes too) and the key whole.
TEST_F(LgCapiFrontend, CertificateFileBesideAWholeLinkIsListedOnce) {
  ASSERT_EQ(login(), CKR_OK);
  const p11test::RsaKey k(1024);
  ASSERT_NO_FATAL_FAILURE(createKey(k, "SmartCardKC", true));
  const uint16_t link = uint16_t(onlyKeyFile() + 0x2000);
  const Bytes cert = selfSigned(k.pkey, "Earlier");
  // The certificate file as this build writes it, then the link file as
  // earlier builds kept it: the whole certificate.
  CK_OBJECT_HANDLE written = 0;
  ASSERT_EQ(createCert(cert, &written), CKR_OK);
  ASSERT_EQ(deleteFile(link), 0ul);
  ASSERT_NO_FATAL_FAILURE(seed(link, std::string(cert.begin(), cert.end())));

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first session" : "a new session");
    const std::vector<CK_OBJECT_HANDLE> listed = certificates();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(value(listed[0]), cert);
    EXPECT_EQ(name(listed[0], CKA_LABEL).rfind("(vXCAPI) ", 0), 0u);
    EXPECT_EQ(onCard(link), cert);  // listing changes nothing
    ASSERT_EQ(C_CloseAllSessions(slot), CKR_OK);
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  }
  ASSERT_EQ(login(), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> listed = certificates();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(C_DestroyObject(session, listed[0]), CKR_OK);
  EXPECT_TRUE(certificates().empty());
  EXPECT_FALSE(exists(link));
  ASSERT_EQ(C_CloseAllSessions(slot), CKR_OK);
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  EXPECT_TRUE(certificates().empty());
  ASSERT_EQ(login(), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> keys = privateKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(name(keys[0], VXCKA_CAPI_KEY_CONTAINER), "SmartCardKC");
  EXPECT_TRUE(signs(keys[0]));
}

// The smart-card container's certificate that other software stored in a
// key's link file is destroyed through C_DestroyObject: its link file goes,
// the container's keys stay whole (key files, list, signing), and the hash
// link of a certificate written for the container's other key stays with that
// certificate. Either key's link file may hold it.
TEST_F(LgCapiFrontend, ContainerCertificateIsDestroyed) {
  ASSERT_EQ(login(), CKR_OK);
  const p11test::RsaKey exchange(1024), signature(1024);
  ASSERT_NO_FATAL_FAILURE(createKey(exchange, "SmartCardKC"));
  ASSERT_NO_FATAL_FAILURE(createKey(signature, "SmartCardKC", true));
  const std::vector<uint16_t> files = keyFiles();
  ASSERT_EQ(files.size(), 2u);
  const uint16_t exchangeFile = files[0] < 0x2000 ? files[0] : files[1];
  const uint16_t signatureFile = files[0] < 0x2000 ? files[1] : files[0];
  ASSERT_LT(exchangeFile, 0x2000);
  ASSERT_GE(signatureFile, 0x2000);
  struct Case {
    const char* name;
    uint16_t holder;  // the key file whose link file holds the certificate destroyed
    uint16_t other;   // the key file with another certificate
    bool otherWhole;  // that certificate stored whole in its link file too, else written with a hash link
  };
  const Case cases[] = {{"signature key's link", signatureFile, exchangeFile, false},
                        {"exchange key's link", exchangeFile, signatureFile, false},
                        {"both links hold certificates", signatureFile, exchangeFile, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (CK_OBJECT_HANDLE h : certificates()) {
      ASSERT_EQ(C_DestroyObject(session, h), CKR_OK);
    }
    for (uint16_t f : {exchangeFile, signatureFile}) {
      if (exists(uint16_t(f + 0x2000))) {
        ASSERT_EQ(deleteFile(uint16_t(f + 0x2000)), 0ul);
      }
    }
    const p11test::RsaKey& otherKey = c.other == exchangeFile ? exchange : signature;
    const Bytes otherCert = selfSigned(otherKey.pkey, "Written");
    const Bytes storedCert = selfSigned((c.holder == exchangeFile ? exchange : signature).pkey, "Stored");
    if (c.otherWhole) {
      ASSERT_NO_FATAL_FAILURE(
          seed(uint16_t(c.other + 0x2000), std::string(otherCert.begin(), otherCert.end())));
    } else {
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(createCert(otherCert, &h), CKR_OK);
    }
    ASSERT_TRUE(exists(uint16_t(c.other + 0x2000)));
    ASSERT_NO_FATAL_FAILURE(
        seed(uint16_t(c.holder + 0x2000), std::string(storedCert.begin(), storedCert.end())));

    // The smart-card container's certificate is the signature key's link
    // file when it holds one.
    std::vector<CK_OBJECT_HANDLE> listed = certificates();
    ASSERT_EQ(listed.size(), c.otherWhole ? 1u : 2u);
    CK_OBJECT_HANDLE sc = 0;
    for (CK_OBJECT_HANDLE x : listed)
      if (value(x) == storedCert) sc = x;
    ASSERT_NE(sc, 0u);
    EXPECT_EQ(destroyable(sc), CK_TRUE);
    ASSERT_EQ(C_DestroyObject(session, sc), CKR_OK);

    EXPECT_EQ(certificates().size(), 1u);
    EXPECT_FALSE(exists(uint16_t(c.holder + 0x2000)));
    EXPECT_TRUE(exists(uint16_t(c.other + 0x2000)));
    EXPECT_EQ(keyFiles().size(), 2u);
    EXPECT_TRUE(exists(exchangeFile));
    EXPECT_TRUE(exists(signatureFile));
    ASSERT_EQ(C_CloseAllSessions(slot), CKR_OK);
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(login(), CKR_OK);
    std::vector<Bytes> left;
    for (CK_OBJECT_HANDLE x : certificates()) left.push_back(value(x));
    EXPECT_EQ(left, std::vector<Bytes>{otherCert});
    const std::vector<CK_OBJECT_HANDLE> keys = privateKeys();
    ASSERT_EQ(keys.size(), 2u);
    for (CK_OBJECT_HANDLE k : keys) {
      EXPECT_EQ(name(k, VXCKA_CAPI_KEY_CONTAINER), "SmartCardKC");
      EXPECT_TRUE(signs(k));
    }
  }
}

}  // namespace
