// Legacy certificates on the simulated CardOS card: file and index images,
// PKCS#11 certificates with their attribute pair, authority certificates
// with generated labels, the owner key byte, damaged files, refused
// categories, a full index and deletion.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"
#include "legacy/lg_internal.h"
#include "support/doubles/card_slot.h"
#include "support/doubles/tmpl_builder.h"
#include "support/doubles/f5core_card.h"
#include "varnex/vxck.h"
#include "varnex/vxtool.h"

using vxtest::Bytes;
using vxtest::toHex;

namespace {

using vxtest::Tmpl;

// A self-made certificate of a new RSA key: subject and issuer as
// (field, value) pairs.
Bytes makeCert(const std::vector<std::pair<std::string, std::string>>& subject,
               const std::vector<std::pair<std::string, std::string>>& issuer, Bytes* modulus = nullptr,
               int textType = MBSTRING_ASC) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 makes a version 3 certificate.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
  // The validity runs from now for an hour and the key is new each time, so the bytes differ
  // between calls; tests compare with the vector returned here, not with a fixed image.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // Each pair is appended as a name part of its own, in the order given. The text type tells
  // OpenSSL how to read the value's bytes, which matters for names beyond ASCII.
  auto fill = [textType](X509_NAME* n, const std::vector<std::pair<std::string, std::string>>& rdns) {
    for (const auto& [f, v] : rdns)
      X509_NAME_add_entry_by_txt(n, f.c_str(), textType, reinterpret_cast<const unsigned char*>(v.c_str()), -1,
                                 -1, 0);
  };
  fill(X509_get_subject_name(x), subject);
  fill(X509_get_issuer_name(x), issuer);
  // Signing comes last because the signature covers the fields set above. The certificate's own
  // key signs it even where issuer and subject differ, so the chain would not verify.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  if (modulus != nullptr) {
    // A null BIGNUM makes OpenSSL allocate one, which is freed below. The modulus comes out
    // big-endian without leading zeros: 128 bytes for a 1024-bit key.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, "n", &bn);
    modulus->resize(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, modulus->data());
    BN_free(bn);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Fixture with a freshly formatted card, an empty certificate directory and its index. The helpers
// turn engine handles, attributes and file contents into plain values that the tests can compare.
struct LegacyCert : ::testing::Test {
  vxtest::F5Os4Card card;
  // Points into the card member and is set only at the end of SetUp, after the card has been
  // formatted and the directory made.
  CardContext* ctx = nullptr;
  void SetUp() override {
    legacy_Init();
    std::string why;
    ASSERT_TRUE(card.setUp(&why)) << why;
    ASSERT_TRUE(card.format()) << "format";
    ASSERT_TRUE(card.createDir({0x6666, 0x1002}, 8192));
    // The index takes two bytes per certificate, so 128 bytes hold 64 entries. A zero entry is
    // free: the first certificate created fills entry 0 and gets handle 0x0500.
    ASSERT_TRUE(card.createFile({0x6666, 0x1002, 0x1002}, Bytes(128, 0)));
    ctx = &card.ctx;
    ctx->userLoggedIn = 1;
  }
  // Category 0 leaves the attribute out of the template altogether, so the default category is
  // tested and not an explicit zero.
  void pkcs11Template(Tmpl& t, const Bytes& cert, CK_ULONG category = 0) {
    t.n(CKA_CLASS, CKO_CERTIFICATE).b(CKA_TOKEN, true).b(CKA_PRIVATE, false).n(CKA_CERTIFICATE_TYPE, CKC_X_509);
    t.b(CKA_MODIFIABLE, true).s(CKA_LABEL, "my cert").s(CKA_ID, Bytes{0x0A}).s(CKA_VALUE, cert);
    if (category != 0) t.n(CKA_CERTIFICATE_CATEGORY, uint32_t(category));
  }
  // Reads one attribute through a 2048-byte buffer. A failed call and a refused attribute are
  // separate results: the first is the return value, the second the error inside the attribute.
  // Without rvOut a failed call fails the test, so a caller that expects a failure must pass it.
  Bytes read(EngineHandle h, CK_ATTRIBUTE_TYPE type, CK_RV* rvOut = nullptr, CK_RV* err = nullptr) {
    TemplateAttr a;
    aInit(&a, type);
    std::vector<uint8_t> buf(2048);
    a.data = buf.data();
    a.size = int32_t(buf.size());
    const CK_RV rv = legacyReadCertAttr(ctx, h, &a);
    if (rvOut != nullptr)
      *rvOut = rv;
    else
      EXPECT_EQ(rv, 0ul);
    if (err != nullptr) *err = a.error;
    // An empty result stands for a failed call, a refused attribute or an empty value alike; rvOut
    // and err tell them apart.
    if (rv != 0 || a.error != 0 || a.size <= 0) return {};
    return Bytes(buf.begin(), buf.begin() + a.size);
  }
  CK_ULONG num(EngineHandle h, CK_ATTRIBUTE_TYPE type) {
    TemplateAttr a;
    aInit(&a, type);
    EXPECT_EQ(legacyReadCertAttr(ctx, h, &a), 0ul);
    return aGet(&a);
  }
  // Collects the handles in list order. The values are copied out before the nodes are freed, and
  // the head lives on the stack, so nothing of the list outlives the call.
  std::vector<uintptr_t> list() {
    ListNode head;
    listInit(&head);
    EXPECT_EQ(legacyListCerts(ctx, &head), 0ul);
    std::vector<uintptr_t> out;
    for (ListNode* n = head.next; n != &head; n = n->next) out.push_back(reinterpret_cast<PtrListNode*>(n)->value);
    listFreeAllByOffset(&head, 0);
    return out;
  }
  // Drops the caches first so that the bytes come from the card, then sets the login flag again
  // for the read. A file that cannot be read gives an empty vector.
  Bytes fileBytes(uint16_t fid) {
    card.forgetCaches();
    ctx->userLoggedIn = 1;
    CardPath p{};
    sc_initPath(&p, 0x6666, 0x1002, fid);
    uint8_t* data = nullptr;
    CK_ULONG len = 0;
    Bytes out;
    if (cardfs_readWholeFile(ctx, &p, &data, &len) == 0) out.assign(data, data + len);
    if (data != nullptr) vxFreeMemory(data);
    return out;
  }
  static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
};

TEST_F(LegacyCert, Pkcs11CertificateFileIndexAndAttributePair) {
  const Bytes cert = makeCert({{"CN", "Ann"}}, {{"O", "Acme"}});
  Tmpl t;
  pkcs11Template(t, cert);
  EngineHandle h = 0;
  ASSERT_EQ(legacyCreateCert(ctx, t.t(), &h), 0ul);
  EXPECT_EQ(h, 0x0500u);
  const Bytes index = card.readRaw({0x6666, 0x1002, 0x1002}, 2);
  // A PKCS#11 certificate is entered as 02; the authority certificate in the next test gets 03.
  EXPECT_EQ(toHex(index), "02 01");
  ctx->userLoggedIn = 1;
  // Header 04 00, 4 + n; the certificate; the key byte FF (no key yet).
  const Bytes file = fileBytes(0x0001);
  ASSERT_EQ(file.size(), cert.size() + 5);
  EXPECT_EQ(file[0], 4);
  EXPECT_EQ(file[1], 0);
  // The end offset of the certificate, low byte first and counted from the start of the file: a
  // 600-byte certificate gives 604, stored as 5C 02.
  EXPECT_EQ(file[2] | (file[3] << 8), int(cert.size() + 4));
  EXPECT_EQ(Bytes(file.begin() + 4, file.end() - 1), cert);
  EXPECT_EQ(file.back(), 0xFF);

  EXPECT_EQ(read(h, CKA_VALUE), cert);
  EXPECT_EQ(text(read(h, CKA_LABEL)), "my cert");
  EXPECT_EQ(read(h, CKA_ID), Bytes{0x0A});
  EXPECT_EQ(num(h, CKA_CERTIFICATE_CATEGORY), 0u);
  EXPECT_EQ(num(h, VXCKA_DESTROYABLE), CK_TRUE);
  EXPECT_FALSE(read(h, CKA_SUBJECT).empty());
  EXPECT_FALSE(read(h, CKA_SERIAL_NUMBER).empty());
  EXPECT_EQ(list(), std::vector<uintptr_t>{0x0500});
  CK_ULONG size = 0;
  ASSERT_EQ(legacyGetSize_Cert(ctx, h, &size), 0ul);
  // The reported size has to exceed the certificate file alone, which is the certificate plus five
  // bytes.
  EXPECT_GT(size, cert.size() + 5);

  Tmpl w;
  w.s(CKA_LABEL, "renamed");
  ASSERT_EQ(legacyWriteCert(ctx, h, w.t()), 0ul);
  EXPECT_EQ(text(read(h, CKA_LABEL)), "renamed");

  ASSERT_EQ(legacyDelCert(ctx, h), 0ul);
  EXPECT_TRUE(list().empty());
  EngineHandle pair = 0;
  // Deleting the certificate must also remove the attribute object stored for index 0; one left
  // behind would lend its label and ID to the next certificate in that entry.
  EXPECT_EQ(legacyFindRegularObj(ctx, LEGACY_KIND_CERT, 0, &pair), CKR_DEVICE_ERROR);
  CK_RV rv = 0;
  read(h, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
}

// With category 2 the label given in the template is not what is read back: the label is built
// from the subject's CN and the issuer's O, or is a fixed word when the names offer neither.
TEST_F(LegacyCert, AuthorityCertificatesAndGeneratedLabels) {
  const Bytes ca = makeCert({{"CN", "Ann"}}, {{"O", "Acme"}});
  Tmpl t;
  pkcs11Template(t, ca, 2);
  t.b(VXCKA_DESTROYABLE, false);
  EngineHandle h = 0;
  ASSERT_EQ(legacyCreateCert(ctx, t.t(), &h), 0ul);
  EXPECT_EQ(toHex(card.readRaw({0x6666, 0x1002, 0x1002}, 2)), "03 01");
  ctx->userLoggedIn = 1;
  EXPECT_EQ(num(h, CKA_CERTIFICATE_CATEGORY), 2u);
  EXPECT_EQ(num(h, VXCKA_DESTROYABLE), CK_FALSE);
  EXPECT_EQ(text(read(h, CKA_LABEL)), "(vXCAPI) Ann's Acme ID");
  EXPECT_EQ(num(h, CKA_PRIVATE), CK_FALSE);
  EXPECT_EQ(read(h, CKA_START_DATE), Bytes(8, 0));
  CK_RV err = 0;
  CK_RV rv = 0;
  // The call itself succeeds and only the attribute is marked, so one unsupported type need not
  // fail a read.
  read(h, CKA_APPLICATION, &rv, &err);
  EXPECT_EQ(rv, 0ul);
  EXPECT_EQ(err, CKR_ATTRIBUTE_TYPE_INVALID);
  // The CA file ends with the friendly-name text and its zero byte.
  const Bytes file = fileBytes(0x0001);
  // Four header bytes, the certificate, then 22 characters of text and a zero byte: 4 + 23 = 27
  // bytes more than the certificate.
  ASSERT_EQ(file.size(), ca.size() + 27);
  EXPECT_EQ(std::string(file.end() - 23, file.end() - 1), "CA cert friendly name=");

  const Bytes anon = makeCert({{"C", "DE"}}, {{"C", "DE"}});
  Tmpl u;
  pkcs11Template(u, anon, 2);
  ASSERT_EQ(legacyCreateCert(ctx, u.t(), &h), 0ul);
  EXPECT_EQ(h, 0x0501u);
  EXPECT_EQ(text(read(h, CKA_LABEL)), "Unlabeled");
  // A short label buffer is marked and the length given.
  TemplateAttr a;
  aInit(&a, CKA_LABEL);
  uint8_t small[4];
  a.data = small;
  a.size = 4;
  ASSERT_EQ(legacyReadCertAttr(ctx, 0x0500, &a), 0ul);
  EXPECT_EQ(a.error, CKR_BUFFER_TOO_SMALL);
}

TEST_F(LegacyCert, LongLabelsAreCutToTheBufferAtAWholeCharacter) {
  // Subject CN and issuer O of 254 bytes each (the longest a name value
  // keeps) under the smart-card prefix give 546 bytes for a 527-byte label;
  // the cut falls before, inside and after characters of 2 and 3 bytes.
  const std::string prefix = "(vXCAPI Smart Card Certificate) ";
  const struct {
    std::string name, org;
  } rows[] = {
      {std::string(254, 'n'), std::string(254, 'o')},
      {"a" + [] { std::string s; for (int i = 0; i < 126; ++i) s += "\xC3\xA9"; return s; }() + "b",
       [] { std::string s; for (int i = 0; i < 127; ++i) s += "\xC3\xA9"; return s; }()},
      {std::string(254, 'n'), "o" + [] { std::string s; for (int i = 0; i < 84; ++i) s += "\xE2\x82\xAC"; return s; }() + "o"},
      {std::string(253, 'n'), [] { std::string s; for (int i = 0; i < 84; ++i) s += "\xE2\x82\xAC"; return s; }()},
  };
  for (const auto& r : rows) {
    // The names are passed as ready UTF-8. With the default text type OpenSSL would take each byte
    // as a Latin-1 character and encode it again, changing the lengths this test relies on.
    const Bytes cert = makeCert({{"CN", r.name}}, {{"O", r.org}}, nullptr, V_ASN1_UTF8STRING);
    const std::string full = prefix + r.name + "'s " + r.org + " ID";
    SCOPED_TRACE(full.size());
    TemplateAttr a;
    aInit(&a, CKA_LABEL);
    uint8_t buf[1024];
    // The buffer is larger than the longest label, so any cut comes from the label's own limit and
    // not from the caller's size.
    a.data = buf;
    a.size = sizeof buf;
    ASSERT_EQ(legacyCertLabel(prefix.c_str(), cert.data(), cert.size(), &a), 0ul);
    ASSERT_EQ(a.error, 0ul);
    const std::string label(reinterpret_cast<char*>(buf), size_t(a.size));
    ASSERT_LE(label.size(), 527u);
    // At most two bytes are given up for a whole character. In the last row the issuer text starts
    // at 32 + 253 + 3 = 288, leaving 239 bytes: 79 three-byte characters take 237, so the label
    // ends at 525.
    EXPECT_GE(label.size(), 525u);
    EXPECT_EQ(full.compare(0, label.size(), label), 0);
    // The next byte of the full text starts a character.
    EXPECT_NE(uint8_t(full[label.size()]) & 0xC0, 0x80);
  }
}

TEST_F(LegacyCert, OwnerKeyByteRefusalsAndFullIndex) {
  ASSERT_TRUE(card.createDir({0x6666, 0x1001}, 4096));
  ASSERT_TRUE(card.createFile({0x6666, 0x1001, 0x1001}, Bytes(128, 0)));
  ASSERT_TRUE(card.createFile({0x6666, 0x1001, 0x1002}, Bytes(128, 0)));
  ctx->userLoggedIn = 1;
  Bytes modulus;
  const Bytes cert = makeCert({{"CN", "Bob"}}, {{"O", "Acme"}}, &modulus);
  // A key record with this modulus at index 3 (PKCS#11 key with a private part).
  Bytes entry = {0x80, 0x1E};
  // Entries are two bytes, so index 3 lies at offset 6 in both files. 0x80 is the modulus length
  // of 128 bytes.
  ASSERT_TRUE(card.writeRaw({0x6666, 0x1001, 0x1001}, 6, entry));
  ASSERT_TRUE(card.writeRaw({0x6666, 0x1001, 0x1002}, 6, Bytes{2, 1}));
  Bytes ef = {0x10, 0x82, 0x81, 0x00};
  ef.insert(ef.end(), modulus.begin(), modulus.end());
  ef.insert(ef.end(), {0x11, 0x82, 0x81, 0x00});
  Bytes e(128, 0);
  // The exponent is right-aligned and big-endian: the last three bytes 01 00 01 give 65537.
  e[125] = 1, e[127] = 1;
  ef.insert(ef.end(), e.begin(), e.end());
  uint8_t ac[10] = {};
  const CardPath efPath = lgRsaFilePath(8);
  ASSERT_EQ(cardfs_create(ctx, &efPath, 5, 268, ac, nullptr, nullptr), 0ul);
  ASSERT_EQ(cardfs_write(ctx, &efPath, 0, ef.data(), uint16_t(ef.size())), 0ul);
  card.forgetCaches();
  ctx->userLoggedIn = 1;

  Tmpl t;
  pkcs11Template(t, cert);
  EngineHandle h = 0;
  ASSERT_EQ(legacyCreateCert(ctx, t.t(), &h), 0ul);
  const Bytes file = fileBytes(0x0001);
  ASSERT_EQ(file.size(), cert.size() + 5);
  // The key is found by comparing moduli, so the last byte holds its index 3 where a certificate
  // without a key has FF.
  EXPECT_EQ(file.back(), 3);

  Tmpl bad;
  pkcs11Template(bad, cert, 1);
  EXPECT_EQ(legacyCreateCert(ctx, bad.t(), &h), CKR_ATTRIBUTE_VALUE_INVALID);
  TemplateAttr a;
  aInit(&a, CKA_CERTIFICATE_CATEGORY);
  // 0x0540 is index 64, one past the last entry of the 64-entry index.
  EXPECT_EQ(legacyReadCertAttr(ctx, 0x0540, &a), CKR_OBJECT_HANDLE_INVALID);

  Bytes full(128, 0);
  // Marks all 64 entries as used, so the next creation finds no free one although the card may
  // still have room.
  for (int i = 0; i < 64; ++i) full[2 * i] = 3, full[2 * i + 1] = 1;
  ASSERT_TRUE(card.writeRaw({0x6666, 0x1002, 0x1002}, 0, full));
  card.forgetCaches();
  ctx->userLoggedIn = 1;
  Tmpl more;
  pkcs11Template(more, cert, 2);
  EXPECT_EQ(legacyCreateCert(ctx, more.t(), &h), CKR_DEVICE_MEMORY);
}

TEST_F(LegacyCert, DamagedCertificateFiles) {
  // Header offsets that do not fit the file, and a certificate that does not parse.
  const std::vector<Bytes> files = {
      Bytes{0x05, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5},
      Bytes{0x04, 0x00, 0x03, 0x00, 1, 2, 3, 4, 5},
      Bytes{0x04, 0x00, 0x40, 0x00, 1, 2, 3, 4, 5},
      Bytes{0x04, 0x00},
  };
  // File i + 1 belongs to index i. In turn the rows have a start offset of 5 instead of 4, an end
  // before the start, an end at 64 in a nine-byte file, and a header cut after two bytes.
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(card.createFile({0x6666, 0x1002, uint16_t(i + 1)}, files[i]));
  }
  // Here the offsets fit, 4 to 8 with the key byte after them, but the content is only a two-byte
  // DER sequence. The failure therefore shows in attributes that need the certificate parsed.
  ASSERT_TRUE(card.createFile({0x6666, 0x1002, 0x0005}, Bytes{0x04, 0x00, 0x08, 0x00, 0x30, 0x02, 0x01, 0x00, 0xFF}));
  // The five entries must be marked as used, or the handles would be refused as invalid before any
  // file is looked at.
  ASSERT_TRUE(card.writeRaw({0x6666, 0x1002, 0x1002}, 0, Bytes{3, 1, 3, 1, 3, 1, 3, 1, 3, 1}));
  card.forgetCaches();
  ctx->userLoggedIn = 1;
  for (EngineHandle h = 0x0500; h < 0x0504; ++h) {
    CK_RV rv = 0;
    read(h, CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_DEVICE_ERROR) << std::hex << h;
  }
  CK_RV rv = 0;
  read(0x0504, CKA_SUBJECT, &rv);
  EXPECT_EQ(rv, CKR_DEVICE_ERROR);
  read(0x0504, CKA_LABEL, &rv);
  EXPECT_EQ(rv, CKR_DEVICE_ERROR);
}

}  // namespace
