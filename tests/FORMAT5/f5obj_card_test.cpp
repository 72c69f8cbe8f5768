// format5 objects on simulated cards of both kinds: file ids, create, read,
// write and destroy of data objects, public and secret keys and
// certificates, the access conditions the card enforces, and records that
// the card hands back damaged.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "FORMAT5/f5record.h"
#include "support/doubles/card_slot.h"
#include "support/doubles/f5obj_card.h"

using f5test::Answer;
using f5test::ask;
using f5test::Bytes;
using f5test::CardFixture;
using f5test::Kind;
using f5test::Tmpl;
using vxtest::hexBytes;
using vxtest::toHex;

namespace {

// ---- File ids (from a cached listing of the object DF) ------------------------------------

struct FreeIds : ::testing::Test {
  CardContext ctx{};
  void SetUp() override {
    ASSERT_EQ(vxCacheInit(&ctx.pubCache, 1, "freeids         "), 0ul);
    const uint8_t marker[16] = {1};
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.pubCache, marker), 0ul);
    ctx.fsEngine = &os4_FileSystemEngine;
    FsFileInfo dir{};
    fsInfoSetFid(&dir, FORMAT5_FID_OBJECT_DIR);
    dir.type = os4_FileSystemEngine.fileType[FS_TYPE_DF];
    ASSERT_EQ(cardfs_setCachedFileInfo(&ctx, &format5Pkcs11Dir, &dir), 0ul);
  }
  void TearDown() override { vxCacheFree(&ctx.pubCache); }
  uint16_t next(const std::vector<uint16_t>& listing, int cls) {
    EXPECT_EQ(cardfs_setCachedDir(&ctx, &format5Pkcs11Dir, listing.data(), listing.size()), 0ul);
    uint16_t id = 0;
    EXPECT_EQ(format5GetFreeFileId(&ctx, cls, &id), 0ul);
    return id;
  }
};

TEST_F(FreeIds, NextNumberOfTheClassAndRefusedIds) {
  EXPECT_EQ(next({}, 0), 0x0001);
  EXPECT_EQ(next({}, 1), 0x1001);
  EXPECT_EQ(next({0x2001, 0x2007, 0x4009}, 2), 0x2008);
  EXPECT_EQ(next({0x2001, 0x2007, 0x4009}, 4), 0x400A);
  for (int round = 0; round < 20; ++round) {
    // 3F00 and 3FFF are never given out; a number that wraps to 0 or meets a
    // taken id makes way for a random id of the class.
    const uint16_t a = next({0x3EFF}, 3);
    EXPECT_EQ(a >> 12, 3);
    EXPECT_NE(a, 0x3F00);
    EXPECT_NE(a, 0x3EFF);
    const uint16_t b = next({0x3FFE}, 3);
    EXPECT_NE(b, 0x3FFF);
    EXPECT_NE(b, 0x3FFE);
    EXPECT_EQ(b >> 12, 3);
    const uint16_t c = next({0x0FFF}, 0);
    EXPECT_NE(c, 0x0000);
    EXPECT_NE(c, 0x0FFF);
    EXPECT_EQ(c >> 12, 0);
  }
}

TEST_F(FreeIds, FullObjectDirectory) {
  std::vector<uint16_t> ids;
  for (int i = 0; i < 256; ++i) ids.push_back(uint16_t(0x4000 + i + 1));
  ASSERT_EQ(cardfs_setCachedDir(&ctx, &format5Pkcs11Dir, ids.data(), ids.size()), 0ul);
  uint16_t id = 0;
  EXPECT_EQ(format5GetFreeFileId(&ctx, 0, &id), CKR_DEVICE_MEMORY);
  ids.pop_back();
  EXPECT_EQ(next(ids, 0), 0x0001);
}

TEST(Format5Paths, RecordDirAndValuePaths) {
  CardPath p;
  format5GetRegularPath(&p, 0x0003);
  EXPECT_STREQ(sc_getPathStr(&p), "6666_5000_0220_0003");
  format5GetRegularPath(&p, 0x1003);
  EXPECT_STREQ(sc_getPathStr(&p), "6666_5000_0220_1003_0001");
  format5GetRegularPath(&p, 0x3003);
  EXPECT_STREQ(sc_getPathStr(&p), "6666_5000_0220_3003_0001");
  format5GetRegularDir(&p, 0x1003);
  EXPECT_STREQ(sc_getPathStr(&p), "6666_5000_0220_1003");
  getCertValuePath(&p, 0x1003);
  EXPECT_STREQ(sc_getPathStr(&p), "6666_5000_0220_1003_0002");
}

// ---- Objects on the card -----------------------------------------------------------------------------

class Objects : public CardFixture {
 protected:
  EngineHandle create(Tmpl& t) {
    EngineHandle h = 0;
    const CK_RV rv = format5CreateRegular(&ctx, t.t(), &h);
    EXPECT_EQ(rv, 0ul);
    return h;
  }
  Answer read(EngineHandle h, CK_ATTRIBUTE_TYPE type) {
    return ask(type, [&](TemplateAttr* a) { return format5ReadRegularAttr(&ctx, h, a); });
  }
  Answer readCert(EngineHandle h, CK_ATTRIBUTE_TYPE type) {
    return ask(type, [&](TemplateAttr* a) { return format5ReadCertAttr(&ctx, h, a); });
  }
  CardPath record(EngineHandle h) {
    CardPath p;
    format5GetRegularPath(&p, uint16_t(h));
    return p;
  }
  static Tmpl& data(Tmpl& t, bool priv = false) {
    return t.val(CKA_CLASS, CKO_DATA).val(CKA_TOKEN, 1).val(CKA_PRIVATE, priv).val(CKA_MODIFIABLE, 1)
        .val(VXCKA_DESTROYABLE, 1).text(CKA_LABEL, "ab").text(CKA_APPLICATION, "").bytes(CKA_VALUE, {1, 2});
  }
  static Tmpl& secret(Tmpl& t, size_t len, CK_ULONG type) {
    return t.val(CKA_CLASS, CKO_SECRET_KEY).val(CKA_TOKEN, 1).val(CKA_PRIVATE, 0).val(CKA_KEY_TYPE, type)
        .val(CKA_ENCRYPT, 1).val(CKA_DECRYPT, 1).val(CKA_SENSITIVE, 1).text(CKA_START_DATE, "19700102")
        .text(CKA_END_DATE, "").bytes(CKA_VALUE, Bytes(len, 0x5A)).text(CKA_LABEL, "sk").bytes(CKA_ID, {7});
  }
};

TEST_P(Objects, DataObjectRecordRoundTripAndSize) {
  Tmpl t;
  const EngineHandle h = create(data(t));
  EXPECT_EQ(h, 0x0001u);
  const Bytes expected = cardos() ? hexBytes("00 02 61 62 00 00 00 02 01 02") : hexBytes("02 61 62 00 02 01 02");
  EXPECT_EQ(toHex(onCard(record(h))), toHex(expected));
  const Answer label = read(h, CKA_LABEL);
  EXPECT_EQ(std::string(label.value.begin(), label.value.end()), "ab");
  EXPECT_EQ(read(h, CKA_VALUE).value, Bytes({1, 2}));
  const Answer app = read(h, CKA_APPLICATION);
  EXPECT_TRUE(app.done);
  EXPECT_EQ(app.size, 0);
  EXPECT_EQ(read(h, CKA_CLASS).number(), CKO_DATA);
  EXPECT_EQ(read(h, CKA_PRIVATE).number(), 0u);
  EXPECT_EQ(read(h, CKA_MODIFIABLE).number(), 1u);
  EXPECT_EQ(read(h, VXCKA_DESTROYABLE).number(), 1u);
  const Answer bad = read(h, CKA_MODULUS);
  EXPECT_EQ(bad.rv, 0ul);
  EXPECT_EQ(bad.error, CKR_ATTRIBUTE_TYPE_INVALID);
  CK_ULONG size = 0;
  ASSERT_EQ(format5GetSize_Regular(&ctx, h, &size), 0ul);
  EXPECT_EQ(size, expected.size());
  // A second data object gets the next number.
  Tmpl t2;
  EXPECT_EQ(create(data(t2)), 0x0002u);
}

TEST_P(Objects, AccessConditionsOfPublicAndPrivateObjectsOnAOneFactorToken) {
  Tmpl pub, prv;
  const EngineHandle a = create(data(pub));
  const EngineHandle b = create(data(prv, true));
  const int mark = cardos() ? FS_AC_OS4_POS4 : FS_AC_CHANGE_AC;
  // Without key files the token needs no login: everything is open, and the
  // privacy mark tells private from public.
  for (EngineHandle h : {a, b}) {
    EXPECT_EQ(access(record(h), FS_AC_READ), 0x00);
    EXPECT_EQ(access(record(h), FS_AC_UPDATE), 0x00);
    EXPECT_EQ(access(record(h), FS_AC_DELETE), 0x00);
  }
  EXPECT_EQ(access(record(a), mark), 0x00);
  EXPECT_EQ(access(record(b), mark), 0xFF);
  EXPECT_EQ(read(a, CKA_PRIVATE).number(), 0u);
  EXPECT_EQ(read(b, CKA_PRIVATE).number(), 1u);
}

TEST_P(Objects, PrivateObjectsOfATokenWithAPinAreGuardedByTheCard) {
  // A user key file: the token requires login.
  ASSERT_EQ(makeEf(format5UserFile, Bytes(43, 0)), 0ul);
  Tmpl prv, undeletable;
  const EngineHandle h = create(data(prv, true));
  EXPECT_EQ(access(record(h), FS_AC_READ), 0x11);
  EXPECT_EQ(access(record(h), FS_AC_UPDATE), 0x11);
  EXPECT_EQ(access(record(h), FS_AC_DELETE), 0x11);
  EXPECT_EQ(access(record(h), FS_AC_RESIZE), cardos() ? 0xFF : 0x11);  // CardOS has no resize condition
  EXPECT_EQ(read(h, CKA_PRIVATE).number(), 1u);
  // No saved login: the silent re-login is impossible, nothing is read.
  EXPECT_EQ(read(h, CKA_LABEL).rv, CKR_USER_NOT_LOGGED_IN);
  Tmpl w;
  w.text(CKA_LABEL, "cd");
  EXPECT_EQ(format5WriteRegular(&ctx, h, w.t()), CKR_USER_NOT_LOGGED_IN);
  // Claiming a login the card never saw: the card itself refuses the read.
  ctx.userLoggedIn = 1;
  (void)cardfs_invalidateCache(&ctx);
  EXPECT_NE(read(h, CKA_LABEL).rv, 0ul);
  ctx.userLoggedIn = 0;
  // Not destroyable: the delete condition is never.
  undeletable.val(CKA_CLASS, CKO_DATA).val(CKA_PRIVATE, 0).val(VXCKA_DESTROYABLE, 0).text(CKA_LABEL, "")
      .text(CKA_APPLICATION, "").text(CKA_VALUE, "");
  const EngineHandle u = create(undeletable);
  EXPECT_EQ(access(record(u), FS_AC_DELETE), 0xFF);
  EXPECT_EQ(read(u, VXCKA_DESTROYABLE).number(), 0u);
  EXPECT_NE(format5DelRegular(&ctx, u), 0ul);
  EXPECT_EQ(read(u, CKA_CLASS).number(), CKO_DATA);
}

TEST_P(Objects, WritesMergeSendOnlyTheChangeAndResizeWhenNeeded) {
  Tmpl t;
  const EngineHandle h = create(data(t));
  (void)updates();
  // Equal values: nothing is sent.
  Tmpl same;
  same.text(CKA_LABEL, "ab").bytes(CKA_VALUE, {1, 2});
  ASSERT_EQ(format5WriteRegular(&ctx, h, same.t()), 0ul);
  EXPECT_EQ(updates(), 0);
  // One byte changed: one update of the differing span.
  Tmpl one;
  one.bytes(CKA_VALUE, {1, 3});
  ASSERT_EQ(format5WriteRegular(&ctx, h, one.t()), 0ul);
  EXPECT_EQ(updates(), 1);
  EXPECT_EQ(read(h, CKA_VALUE).value, Bytes({1, 3}));
  // A longer label resizes the file; the other fields survive.
  Tmpl longer;
  longer.text(CKA_LABEL, "a much longer label");
  ASSERT_EQ(format5WriteRegular(&ctx, h, longer.t()), 0ul);
  const Answer label = read(h, CKA_LABEL);
  EXPECT_EQ(std::string(label.value.begin(), label.value.end()), "a much longer label");
  EXPECT_EQ(read(h, CKA_VALUE).value, Bytes({1, 3}));
  EXPECT_EQ(toHex(onCard(record(h))),
            toHex(cardos() ? hexBytes("0013 61206d756368206c6f6e676572206c6162656c 0000 0002 0103")
                           : hexBytes("13 61206d756368206c6f6e676572206c6162656c 00 02 0103")));
  // Made unmodifiable: one-way; a change is refused, an equal write passes.
  Tmpl lock;
  lock.val(CKA_MODIFIABLE, 0);
  ASSERT_EQ(format5WriteRegular(&ctx, h, lock.t()), 0ul);
  EXPECT_EQ(access(record(h), FS_AC_UPDATE), 0xFF);
  EXPECT_EQ(read(h, CKA_MODIFIABLE).number(), 0u);
  Tmpl change;
  change.bytes(CKA_VALUE, {9, 9});
  EXPECT_NE(format5WriteRegular(&ctx, h, change.t()), 0ul);
  Tmpl grow;
  grow.bytes(CKA_VALUE, {9, 9, 9, 9});
  EXPECT_NE(format5WriteRegular(&ctx, h, grow.t()), 0ul);
  EXPECT_EQ(read(h, CKA_VALUE).value, Bytes({1, 3}));  // not lost
  Tmpl equal;
  equal.bytes(CKA_VALUE, {1, 3});
  EXPECT_EQ(format5WriteRegular(&ctx, h, equal.t()), 0ul);
}

TEST_P(Objects, SecretKeysTypesDatesAndNoCopyInThePublicCache) {
  struct Row {
    size_t len;
    CK_ULONG type;
    CK_ULONG back;
  } rows[] = {{24, CKK_DES3, CKK_DES3}, {16, CKK_DES2, CKK_DES2}, {8, CKK_DES, CKK_DES},
              {16, CKK_AES, CKK_AES},   {5, CKK_RC4, CKK_RC4},    {20, CKK_GENERIC_SECRET, CKK_GENERIC_SECRET}};
  for (const Row& r : rows) {
    Tmpl t;
    const EngineHandle h = create(secret(t, r.len, r.type));
    EXPECT_EQ(h >> 12, 4u);
    EXPECT_EQ(read(h, CKA_KEY_TYPE).number(), r.back) << r.len;
    EXPECT_EQ(read(h, CKA_VALUE).value, Bytes(r.len, 0x5A));
    EXPECT_EQ(read(h, CKA_ENCRYPT).number(), 1u);
    EXPECT_EQ(read(h, CKA_SENSITIVE).number(), 1u);
    EXPECT_EQ(read(h, CKA_SIGN).number(), 0u);
    const Answer start = read(h, CKA_START_DATE);
    EXPECT_EQ(std::string(start.value.begin(), start.value.end()), "19700102");
    const Answer end = read(h, CKA_END_DATE);
    EXPECT_TRUE(end.done);
    EXPECT_EQ(end.size, 0);
    EXPECT_EQ(read(h, CKA_APPLICATION).error, CKR_ATTRIBUTE_TYPE_INVALID);
    // The key value was read several times; the public cache holds no copy.
    const CardPath p = record(h);
    uint8_t* data = nullptr;
    CK_ULONG n = 0;
    EXPECT_NE(cardfs_getCachedFileData(&ctx, &p, 1, &data, &n), 0ul);
    if (data != nullptr) vxFreeMemory(data);
  }
}

TEST_P(Objects, PublicKeyBitsAndRsaType) {
  Tmpl t;
  t.val(CKA_CLASS, CKO_PUBLIC_KEY).val(CKA_PRIVATE, 0).val(CKA_VERIFY, 1).text(CKA_START_DATE, "")
      .text(CKA_END_DATE, "20301231").bytes(CKA_MODULUS, Bytes(256, 0xB1)).bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1})
      .text(CKA_LABEL, "pub").bytes(CKA_SUBJECT, {0x30, 0}).bytes(CKA_ID, {1, 2, 3});
  const EngineHandle h = create(t);
  EXPECT_EQ(h, 0x2001u);
  EXPECT_EQ(read(h, CKA_MODULUS_BITS).number(), 2048u);
  EXPECT_EQ(read(h, CKA_KEY_TYPE).number(), CKK_RSA);
  EXPECT_EQ(read(h, CKA_PUBLIC_EXPONENT).value, Bytes({1, 0, 1}));
  EXPECT_EQ(read(h, CKA_ID).value, Bytes({1, 2, 3}));
  EXPECT_EQ(read(h, CKA_VERIFY).number(), 1u);
  EXPECT_EQ(read(h, CKA_ENCRYPT).number(), 0u);
  const Answer end = read(h, CKA_END_DATE);
  EXPECT_EQ(std::string(end.value.begin(), end.value.end()), "20301231");
  EXPECT_EQ(format5DelRegular(&ctx, h), 0ul);
  EXPECT_NE(read(h, CKA_LABEL).rv, 0ul);
}

TEST_P(Objects, DamagedRecordsReadAsDeviceErrors) {
  // A record cut inside a length prefix, as another program might leave it.
  const CardPath p = [] {
    CardPath x;
    format5GetRegularPath(&x, 0x0005);
    return x;
  }();
  const Bytes cut = cardos() ? hexBytes("00 02 61 62 00") : hexBytes("FF 01");
  ASSERT_EQ(makeEf(p, cut), 0ul);
  EXPECT_EQ(read(0x0005, CKA_LABEL).rv, CKR_DEVICE_ERROR);
  EXPECT_EQ(read(0x0005, CKA_VALUE).rv, CKR_DEVICE_ERROR);
  Tmpl w;
  w.text(CKA_LABEL, "x");
  EXPECT_EQ(format5WriteRegular(&ctx, 0x0005, w.t()), CKR_DEVICE_ERROR);
  // What the file information alone answers still works.
  EXPECT_EQ(read(0x0005, CKA_CLASS).number(), CKO_DATA);
  EXPECT_EQ(read(0x0005, CKA_MODIFIABLE).number(), 1u);
}

// A self-signed certificate from OpenSSL with the given validity.
Bytes makeCert(long notBeforeDays, long notAfterDays) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_time_adj_ex(X509_getm_notBefore(x.get()), int(notBeforeDays), 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), int(notAfterDays), 0, nullptr);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("f5"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  Bytes b(der, der + n);
  OPENSSL_free(der);
  return b;
}

std::string ckDate(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

TEST_P(Objects, CertificateFilesAttributesAndDeletion) {
  const Bytes der = makeCert(-3, 400);
  Tmpl t;
  t.val(CKA_CLASS, CKO_CERTIFICATE).val(CKA_CERTIFICATE_TYPE, CKC_X_509).val(CKA_PRIVATE, 0)
      .val(CKA_CERTIFICATE_CATEGORY, 1).text(CKA_LABEL, "cert").bytes(CKA_ID, {0xAB}).bytes(CKA_VALUE, der);
  EngineHandle h = 0;
  ASSERT_EQ(format5CreateCert(&ctx, t.t(), &h), 0ul);
  EXPECT_EQ(h, 0x1001u);
  CardPath value;
  getCertValuePath(&value, uint16_t(h));
  EXPECT_EQ(onCard(value), der);
  EXPECT_EQ(readCert(h, CKA_VALUE).value, der);
  EXPECT_EQ(readCert(h, CKA_CERTIFICATE_TYPE).number(), CKC_X_509);
  EXPECT_EQ(readCert(h, CKA_CERTIFICATE_CATEGORY).number(), 0u);  // 1 is not kept
  EXPECT_EQ(readCert(h, CKA_ID).value, Bytes({0xAB}));
  EXPECT_EQ(readCert(h, CKA_CLASS).number(), CKO_CERTIFICATE);
  // Dates come from the certificate itself.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  const Answer start = readCert(h, CKA_START_DATE);
  const Answer end = readCert(h, CKA_END_DATE);
  EXPECT_EQ(std::string(start.value.begin(), start.value.end()), ckDate(X509_get0_notBefore(x.get())));
  EXPECT_EQ(std::string(end.value.begin(), end.value.end()), ckDate(X509_get0_notAfter(x.get())));
  CK_ULONG size = 0;
  ASSERT_EQ(format5GetSize_Cert(&ctx, h, &size), 0ul);
  EXPECT_EQ(size, der.size() + (cardos() ? 1 + 2 + 4 + 2 + 1 : 1 + 1 + 4 + 1 + 1));
  ASSERT_EQ(format5DelCert(&ctx, h), 0ul);
  CardPath dir;
  format5GetRegularDir(&dir, uint16_t(h));
  FsFileInfo i{};
  (void)cardfs_invalidateCache(&ctx);
  EXPECT_EQ(cardfs_getFileInfo(&ctx, &dir, &i), CK_RV(VX_E_NOT_FOUND));
}

TEST_P(Objects, DeleteConditionsOfUserObjects) {
  ASSERT_EQ(makeEf(format5UserFile, Bytes(43, 0)), 0ul);
  // Certificates and private keys of the user may also be removed by the SO
  // on applet cards; other classes and conditions stay as they are.
  const uint8_t both = cardos() ? 0x11 : 0x63;
  EXPECT_EQ(format5GetDelOwner(&ctx, 1, 0x11), both);
  EXPECT_EQ(format5GetDelOwner(&ctx, 3, 0x11), both);
  EXPECT_EQ(format5GetDelOwner(&ctx, 0, 0x11), 0x11);
  EXPECT_EQ(format5GetDelOwner(&ctx, 4, 0x11), 0x11);
  EXPECT_EQ(format5GetDelOwner(&ctx, 1, 0x00), 0x00);
  EXPECT_EQ(format5GetDelOwner(&ctx, 3, 0xFF), 0xFF);
  ctx.userLoggedIn = 1;  // the host believes it; the card decides below
  Tmpl t;
  t.val(CKA_CLASS, CKO_CERTIFICATE).val(CKA_PRIVATE, 1).val(CKA_CERTIFICATE_CATEGORY, 0).text(CKA_LABEL, "")
      .text(CKA_ID, "").bytes(CKA_VALUE, makeCert(0, 1));
  EngineHandle h = 0;
  ASSERT_EQ(format5CreateCert(&ctx, t.t(), &h), 0ul);
  CardPath dir, value;
  format5GetRegularDir(&dir, uint16_t(h));
  getCertValuePath(&value, uint16_t(h));
  EXPECT_EQ(access(dir, FS_AC_DELETE), both);
  EXPECT_EQ(access(record(h), FS_AC_DELETE), both);
  EXPECT_EQ(access(value, FS_AC_DELETE), both);
  EXPECT_EQ(access(value, FS_AC_READ), 0x11);
  EXPECT_EQ(access(record(h), FS_AC_READ), 0x11);
  // With no saved login key the delete is still sent: the card refuses it
  // because nobody proved the user's PIN.
  ctx.userLoggedIn = 0;
  card.sent.clear();
  EXPECT_NE(format5DelRegular(&ctx, h), 0ul);
  EXPECT_FALSE(card.sent.empty());
}

TEST_P(Objects, UndeletableCertificate) {
  const Bytes der = makeCert(0, 30);
  Tmpl t;
  t.val(CKA_CLASS, CKO_CERTIFICATE).val(CKA_PRIVATE, 0).val(VXCKA_DESTROYABLE, 0).val(CKA_CERTIFICATE_CATEGORY, 2)
      .text(CKA_LABEL, "").text(CKA_ID, "").bytes(CKA_VALUE, der);
  EngineHandle h = 0;
  ASSERT_EQ(format5CreateCert(&ctx, t.t(), &h), 0ul);
  CardPath dir, value;
  format5GetRegularDir(&dir, uint16_t(h));
  getCertValuePath(&value, uint16_t(h));
  // The DF and the value refuse deletion on both kinds; the record only on
  // CardOS and FIPS applets, an applet outside FIPS mode keeps the refusal
  // on the DF and answers from there.
  EXPECT_EQ(access(dir, FS_AC_DELETE), 0xFF);
  EXPECT_EQ(access(value, FS_AC_DELETE), 0xFF);
  EXPECT_EQ(access(record(h), FS_AC_DELETE), cardos() ? 0xFF : 0x00);
  EXPECT_EQ(readCert(h, VXCKA_DESTROYABLE).number(), 0u);
  EXPECT_EQ(readCert(h, CKA_CERTIFICATE_CATEGORY).number(), 2u);
  EXPECT_EQ(format5DelCert(&ctx, h), CK_RV(VX_E_ACCESS_DENIED));
  // Nothing of it went.
  EXPECT_EQ(readCert(h, CKA_VALUE).value, der);
  EXPECT_EQ(readCert(h, CKA_LABEL).rv, 0ul);
  EXPECT_EQ(readCert(h, CKA_LABEL).done, true);
}

TEST_P(Objects, CertificateWhoseValueCannotBeStoredLeavesNothing) {
  // The card has no room for the value file: the record and the DF go again.
  Tmpl t;
  t.val(CKA_CLASS, CKO_CERTIFICATE).val(CKA_PRIVATE, 0).val(CKA_CERTIFICATE_CATEGORY, 0).text(CKA_LABEL, "big")
      .text(CKA_ID, "").bytes(CKA_VALUE, Bytes(600, 0x30));
  EngineHandle h = 0;
  card.failCreateAt = card.creates + 3;  // the DF, the record, then the value
  EXPECT_EQ(format5CreateCert(&ctx, t.t(), &h), CK_RV(VX_E_CARD_MEMORY_FULL));
  card.failCreateAt = 0;
  (void)cardfs_invalidateCache(&ctx);
  uint16_t* ids = nullptr;
  CK_ULONG n = 0;
  ASSERT_EQ(cardfs_directory(&ctx, &format5Pkcs11Dir, &ids, &n), 0ul);
  EXPECT_EQ(n, 0u);
  if (ids != nullptr) vxFreeMemory(ids);
  // Over 65535 value bytes is refused before anything is made.
  Tmpl huge;
  huge.val(CKA_CLASS, CKO_CERTIFICATE).val(CKA_PRIVATE, 0).text(CKA_LABEL, "").text(CKA_ID, "")
      .bytes(CKA_VALUE, Bytes(70000, 0x30));
  card.sent.clear();
  EXPECT_EQ(format5CreateCert(&ctx, huge.t(), &h), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_TRUE(card.sent.empty());
}

INSTANTIATE_TEST_SUITE_P(Cards, Objects, ::testing::Values(Kind::CardOS, Kind::Applet), f5test::kindName);

}  // namespace
