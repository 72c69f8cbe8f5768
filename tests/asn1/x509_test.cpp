/*
 * Checks the X.509 reader in two ways. Certificates made by the openssl command line go through
 * x509_whole and the vxX509 accessors, and expectMatchesOpenSsl compares the results with what
 * libcrypto reads from the same bytes. Certificates put together by hand cover layouts and damaged
 * encodings the tool would not give, with literal expected values. Enumerators keep their place in
 * a pointer: null asks for the first item, the returned position goes into the next call, and null
 * marks the end. Results are checked as pointer and length pairs, so the DER buffer must stay
 * alive while they are read.
 */
#include "asn1/x509.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <string>

#include "asn1/asn1_fixture.h"
#include "varnex/vxasn1.h"

using asn1test::Bytes;
using asn1test::cat;
using asn1test::hex;
using asn1test::seq;
using asn1test::sh;
using asn1test::tlv;

namespace {

// Days from now to the first of July of the given year.
int daysUntilMidYear(int year) {
  // Zeroed hour, minute and second make this midnight, which timegm reads as UTC. Years count from
  // 1900 and months from 0, so 2049 becomes 149 and July is 6.
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = 6;
  t.tm_mday = 1;
  // The division drops the part day and the 1 rounds up again. With 10.4 days to go the result is
  // 11, so the certificate ends 0.6 days into 1 July; 10 would end it on 30 June and break the
  // month check in the validity test.
  return int((timegm(&t) - std::time(nullptr)) / 86400) + 1;
}

// A self-signed certificate made by `openssl req -x509`; extraArgs carry the
// extensions (or "-x509 -config" tweaks). DER bytes.
Bytes makeCert(const std::string& name, int bits, const std::string& extraArgs, int days = 30,
               const std::string& subj = "/CN=Varnex Test/O=Example Org/C=DE") {
  // subj is placed between single quotes for the shell, so it must not contain one itself, while
  // extraArgs bring their own quotes. EXPECT is used because ASSERT needs a void function; after a
  // failed command the code still goes on to readWork.
  std::string key = asn1test::rsaKey(bits);
  EXPECT_TRUE(sh("openssl req -x509 -new -key " + key + " -sha256 -days " + std::to_string(days) +
                 " -subj '" + subj + "' " + extraArgs + " -outform DER -out " + name));
  return asn1test::readWork(name);
}

// A version 1 certificate (no extensions): a request signed by `openssl x509`.
Bytes makeV1Cert(const std::string& name, int bits) {
  std::string key = asn1test::rsaKey(bits);
  EXPECT_TRUE(
      sh("openssl req -new -key " + key + " -subj '/CN=Version One/O=Example Org' -out " + name + ".csr"));
  // The serial C3A5 has its top bit set, so DER puts a zero byte in front to keep it positive: 02
  // 03 00 C3 A5. The version 1 branch of the parameterized test compares against exactly these
  // bytes, so change both together.
  EXPECT_TRUE(sh("openssl x509 -req -in " + name + ".csr -signkey " + key +
                 " -days 10 -set_serial 0x00C3A5 -outform DER -out " + name));
  return asn1test::readWork(name);
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parseRef(const Bytes& der) {
  // d2i_X509 moves the pointer it is given past the certificate, so it gets a local copy. It
  // returns null for input it can't parse, which callers have to check.
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

Bytes i2dName(const X509_NAME* n) {
  // A null output pointer makes OpenSSL allocate the buffer. It must go back through OPENSSL_free,
  // after its bytes were copied into the result.
  unsigned char* out = nullptr;
  int len = i2d_X509_NAME(const_cast<X509_NAME*>(n), &out);
  Bytes b(out, out + len);
  OPENSSL_free(out);
  return b;
}

// ASN1_TIME_to_tm accepts both UTCTime and GeneralizedTime and gives UTC fields. timegm keeps them
// in UTC, where mktime would shift the result by the machine's time zone.
int64_t refTime(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return int64_t(timegm(&tm));
}

// Gives an RSA number as its shortest big-endian bytes, without the zero sign byte DER may add.
// The exponent 65537 gives 01 00 01. Comparing with this form therefore requires the accessor to
// strip the sign byte. OpenSSL allocates bn because it starts as null, so it is freed here.
Bytes bnBytes(const EVP_PKEY* pk, const char* param) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pk, param, &bn), 1);
  Bytes b(size_t(BN_num_bytes(bn)));
  BN_bn2bin(bn, b.data());
  BN_free(bn);
  return b;
}

// Every accessor agrees with OpenSSL's reading of the same certificate.
void expectMatchesOpenSsl(const Bytes& der) {
  // An ASSERT that fails in this helper leaves only the helper. The calling test carries on with
  // its next line.
  X509Ptr ref = parseRef(der);
  ASSERT_TRUE(ref);
  const unsigned char* p = nullptr;
  unsigned long len = 0;

  ASSERT_EQ(vxX509GetSerialNumber(der.data(), der.size(), &p, &len), 1);
  unsigned char* serial = nullptr;
  // The reference is the complete INTEGER with tag and length, so the accessor has to return the
  // whole element and not just the number.
  int serialLen = i2d_ASN1_INTEGER(X509_get_serialNumber(ref.get()), &serial);
  EXPECT_EQ(Bytes(p, p + len), Bytes(serial, serial + serialLen));
  OPENSSL_free(serial);

  ASSERT_EQ(vxX509GetIssuer(der.data(), der.size(), &p, &len), 1);
  // The issuer comes back as a whole SEQUENCE, tag 30 included, and must be a view into the
  // caller's buffer, not a copy. The two bounds check its start and its end.
  EXPECT_EQ(*p, 0x30);
  EXPECT_GE(p, der.data());
  EXPECT_LE(p + len, der.data() + der.size());
  EXPECT_EQ(Bytes(p, p + len), i2dName(X509_get_issuer_name(ref.get())));
  ASSERT_EQ(vxX509GetSubject(der.data(), der.size(), &p, &len), 1);
  EXPECT_EQ(Bytes(p, p + len), i2dName(X509_get_subject_name(ref.get())));

  int64_t t = 0;
  ASSERT_EQ(vxX509GetNotBefore(der.data(), der.size(), &t), 1);
  EXPECT_EQ(t, refTime(X509_get0_notBefore(ref.get())));
  ASSERT_EQ(vxX509GetNotAfter(der.data(), der.size(), &t), 1);
  EXPECT_EQ(t, refTime(X509_get0_notAfter(ref.get())));

  const unsigned char *n = nullptr, *e = nullptr;
  unsigned long nLen = 0, eLen = 0;
  ASSERT_EQ(vxX509GetRsaPubKey(der.data(), der.size(), &n, &nLen, &e, &eLen), 1);
  EVP_PKEY* pk = X509_get0_pubkey(ref.get());
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(Bytes(n, n + nLen), bnBytes(pk, OSSL_PKEY_PARAM_RSA_N));
  EXPECT_EQ(Bytes(e, e + eLen), bnBytes(pk, OSSL_PKEY_PARAM_RSA_E));
  // This holds for key sizes that are a multiple of eight: 128 bytes give 1024 bits. A sign byte
  // left in the modulus would make it 129 bytes and 1032 bits.
  EXPECT_EQ(int(nLen) * 8, EVP_PKEY_get_bits(pk));

  // Extensions in order, with their criticality and value encoding.
  int count = X509_get_ext_count(ref.get());
  // Null starts the walk. After that pos must be the value the previous call returned, so the loop
  // has to stop as soon as a call gives null.
  const unsigned char* pos = nullptr;
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(ref.get(), i);
    char want[256];
    // The last argument 1 asks for the dotted number even when OpenSSL knows a name, since the
    // accessors write OIDs as numbers, such as 2.5.29.37.
    OBJ_obj2txt(want, sizeof want, X509_EXTENSION_get_object(ext), 1);
    char oid[256];
    int critical = -1;
    const unsigned char* v = nullptr;
    unsigned long vLen = 0;
    pos = vxX509EnumExtensions(der.data(), der.size(), pos, oid, &critical, &v, &vLen);
    ASSERT_NE(pos, nullptr) << i;
    EXPECT_STREQ(oid, want);
    EXPECT_EQ(critical, X509_EXTENSION_get_critical(ext));
    unsigned char* os = nullptr;
    // The reference keeps the OCTET STRING header, so the value returned by the enumerator must
    // start at tag 04 and not at the extension's inner encoding.
    int osLen = i2d_ASN1_OCTET_STRING(X509_EXTENSION_get_data(ext), &os);
    EXPECT_EQ(Bytes(v, v + vLen), Bytes(os, os + osLen));
    OPENSSL_free(os);
    int fc = -1;
    const unsigned char* fv = nullptr;
    // The lookup sees only the OID, so a certificate holding one OID twice with different
    // criticality could not pass here. The null value length also shows that single outputs may be
    // left out.
    EXPECT_EQ(vxX509FindExtension(der.data(), der.size(), want, &fc, &fv, nullptr), 1);
    EXPECT_EQ(fc, critical);
  }
  // One more step after the last extension must give null. With no extensions pos is still null,
  // so the same line checks that the first step already finds nothing.
  EXPECT_EQ(vxX509EnumExtensions(der.data(), der.size(), pos, nullptr, nullptr, nullptr, nullptr), nullptr);

  // Extended key usage purposes.
  EXTENDED_KEY_USAGE* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(ref.get(), NID_ext_key_usage, nullptr, nullptr));
  pos = nullptr;
  // OpenSSL returns null when the extension is missing. The loop then does not run, and the checks
  // after it still require an empty enumeration and a failed lookup.
  int ekuCount = eku ? sk_ASN1_OBJECT_num(eku) : 0;
  for (int i = 0; i < ekuCount; ++i) {
    char want[256], got[256];
    OBJ_obj2txt(want, sizeof want, sk_ASN1_OBJECT_value(eku, i), 1);
    pos = vxX509EnumExtKeyUsage(der.data(), der.size(), pos, got);
    ASSERT_NE(pos, nullptr);
    EXPECT_STREQ(got, want);
    EXPECT_EQ(vxX509FindExtKeyUsage(der.data(), der.size(), want), 1);
  }
  EXPECT_EQ(vxX509EnumExtKeyUsage(der.data(), der.size(), pos, nullptr), nullptr);
  EXPECT_EQ(vxX509FindExtKeyUsage(der.data(), der.size(), "1.3.6.1.5.5.7.3.99"), 0);
  if (eku) EXTENDED_KEY_USAGE_free(eku);

  // Subject RDNs: type and value of each entry.
  ASSERT_EQ(vxX509GetSubject(der.data(), der.size(), &p, &len), 1);
  const X509_NAME* subj = X509_get_subject_name(ref.get());
  pos = nullptr;
  // OpenSSL counts single attributes while vxX509EnumRDN moves one RDN at a time. The two agree
  // only while each RDN has one attribute, so the multi-valued test below does not use this
  // helper.
  for (int i = 0; i < X509_NAME_entry_count(subj); ++i) {
    const X509_NAME_ENTRY* ent = X509_NAME_get_entry(subj, i);
    char want[256], got[256], value[256];
    OBJ_obj2txt(want, sizeof want, X509_NAME_ENTRY_get_object(ent), 1);
    // This enumerator takes the bytes of a Name and not the certificate, so p and len must hold
    // the subject at this point.
    pos = vxX509EnumRDN(p, len, pos, got, value);
    ASSERT_NE(pos, nullptr);
    EXPECT_STREQ(got, want);
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(ent);
    // The raw string bytes are compared with the accessor's UTF-8 text. That works for ASCII
    // subjects, but a BMPString would differ although both sides were right.
    EXPECT_EQ(std::string(value), std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                              size_t(ASN1_STRING_length(s))));
  }
  EXPECT_EQ(vxX509EnumRDN(p, len, pos, nullptr, nullptr), nullptr);
}

// The flag picks the generator as well as the expectations: true uses makeCert and expects version
// 3, false uses makeV1Cert and expects no extensions.
struct CertCase {
  int bits;
  bool extensions;
};

class X509OpenSslCert : public ::testing::TestWithParam<CertCase> {};

}  // namespace

TEST_P(X509OpenSslCert, AccessorsAgreeWithOpenSsl) {
  CertCase c = GetParam();
  // The name holds size and kind, as in cert1024x.der and cert1024v1.der, so the cases don't
  // overwrite each other's files.
  std::string name = "cert" + std::to_string(c.bits) + (c.extensions ? "x" : "v1") + ".der";
  Bytes der;
  if (c.extensions) {
    der =
        makeCert(name, c.bits,
                 "-addext 'extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2' "
                 "-addext 'basicConstraints=critical,CA:FALSE' -addext 'keyUsage=critical,digitalSignature'");
  } else {
    der = makeV1Cert(name, c.bits);
  }
  ASSERT_FALSE(der.empty());
  X509View view;
  ASSERT_EQ(x509_whole(der.data(), der.size(), &view), 1);
  // The view holds the encoded number, which is one less than the version: 2 means version 3.
  // Version 1 leaves the field out of the DER and must read as 0.
  EXPECT_EQ(view.version, c.extensions ? 2u : 0u);
  EXPECT_EQ(derPresent(view.extensions), c.extensions);
  expectMatchesOpenSsl(der);
  asn1test::exportSeed("x509_fuzz", name, der);
  if (c.extensions) {
    EXPECT_EQ(vxX509FindExtKeyUsage(der.data(), der.size(), "1.3.6.1.5.5.7.3.2"), 1);
    EXPECT_EQ(vxX509FindExtKeyUsage(der.data(), der.size(), "1.3.6.1.4.1.311.20.2.2"), 1);
    // Starting from 0 makes the check fail if the lookup reports success but never writes the
    // flag.
    int critical = 0;
    EXPECT_EQ(vxX509FindExtension(der.data(), der.size(), "2.5.29.19", &critical, nullptr, nullptr), 1);
    EXPECT_EQ(critical, 1);
  } else {
    EXPECT_EQ(vxX509EnumExtensions(der.data(), der.size(), nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(vxX509FindExtKeyUsage(der.data(), der.size(), "1.3.6.1.5.5.7.3.2"), 0);
    const unsigned char* s = nullptr;
    unsigned long sLen = 0;
    ASSERT_EQ(vxX509GetSerialNumber(der.data(), der.size(), &s, &sLen), 1);
    EXPECT_EQ(Bytes(s, s + sLen), hex("02 03 00 C3 A5"));
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, X509OpenSslCert,
                         ::testing::Values(CertCase{1024, false}, CertCase{1024, true}, CertCase{2048, false},
                                           CertCase{2048, true}, CertCase{4096, true}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores and must
                           // differ within the suite. This gives names such as
                           // Rsa1024WithExtensions.
                           return "Rsa" + std::to_string(info.param.bits) +
                                  (info.param.extensions ? "WithExtensions" : "Version1");
                         });

TEST(X509Validity, UtcTimeUntil2049AndGeneralizedTimeFrom2050) {
  // UTCTime has a two-digit year that X.509 reads as 1950 to 2049, so 2050 is the first year that
  // needs GeneralizedTime. The tags are 23 and 24. The start date is the current time and so still
  // a UTCTime.
  for (int year : {2049, 2050}) {
    std::string name = "valid" + std::to_string(year) + ".der";
    Bytes der = makeCert(name, 1024, "", daysUntilMidYear(year));
    X509View view;
    ASSERT_EQ(x509_whole(der.data(), der.size(), &view), 1);
    EXPECT_EQ(view.notAfter.tag, year < 2050 ? 23u : 24u);
    EXPECT_EQ(view.notBefore.tag, 23u);
    int64_t t = 0;
    ASSERT_EQ(vxX509GetNotAfter(der.data(), der.size(), &t), 1);
    struct tm tm {};
    time_t tt = time_t(t);
    gmtime_r(&tt, &tm);
    EXPECT_EQ(tm.tm_year + 1900, year);
    // July counts as 6 here. The check depends on daysUntilMidYear rounding up, never down into
    // June.
    EXPECT_EQ(tm.tm_mon, 6);
    expectMatchesOpenSsl(der);
    asn1test::exportSeed("x509_fuzz", name, der);
  }
}

TEST(X509Key, NonRsaKeyHasNoRsaPublicKey) {
  ASSERT_TRUE(
      sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.pem "
         "-subj /CN=ec -days 5 -outform DER -out ec.der"));
  Bytes der = asn1test::readWork("ec.der");
  X509View view;
  // A certificate with an elliptic curve key is still well formed, so parsing succeeds. Only the
  // RSA getter refuses it, leaving n at null, and the subject stays readable.
  EXPECT_EQ(x509_whole(der.data(), der.size(), &view), 1);
  const unsigned char* n = nullptr;
  EXPECT_EQ(vxX509GetRsaPubKey(der.data(), der.size(), &n, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(n, nullptr);
  const unsigned char* s = nullptr;
  EXPECT_EQ(vxX509GetSubject(der.data(), der.size(), &s, nullptr), 1);
}

TEST(X509Names, MultiValuedRdnGivesItsFirstValueOnly) {
  Bytes der = makeCert("multi.der", 1024, "-multivalue-rdn", 5, "/CN=alpha+OU=beta/O=gamma");
  const unsigned char* p = nullptr;
  unsigned long len = 0;
  ASSERT_EQ(vxX509GetSubject(der.data(), der.size(), &p, &len), 1);
  char oid[256], value[256];
  const unsigned char* pos = vxX509EnumRDN(p, len, nullptr, oid, value);
  ASSERT_NE(pos, nullptr);
  std::string first = std::string(oid) + "=" + value;
  // DER sorts the members of a SET by their encodings. The OU entry is one byte shorter, 30 0B
  // against 30 0C, so it can come before CN despite the order on the command line. The test
  // accepts either one.
  EXPECT_TRUE(first == "2.5.4.3=alpha" || first == "2.5.4.11=beta") << first;
  // The second step must land on O=gamma. Returning the other half of the first SET would mean the
  // walk goes by attribute and not by RDN.
  pos = vxX509EnumRDN(p, len, pos, oid, value);
  ASSERT_NE(pos, nullptr);
  EXPECT_STREQ(oid, "2.5.4.10");
  EXPECT_STREQ(value, "gamma");
  EXPECT_EQ(vxX509EnumRDN(p, len, pos, oid, value), nullptr);
  EXPECT_EQ(vxX509FindRDN(p, len, "2.5.4.10", value), 1);
  EXPECT_STREQ(value, "gamma");
  EXPECT_EQ(vxX509FindRDN(p, len, "2.5.4.6", value), 0);
  // A position outside the Name.
  EXPECT_EQ(vxX509EnumRDN(p, len, p + len, oid, value), nullptr);
  // This address lies in the same certificate but before the Name, so the position needs a lower
  // bound as well as the upper one tested above.
  EXPECT_EQ(vxX509EnumRDN(p, len, der.data(), oid, value), nullptr);
}

TEST(X509Names, DirectoryStringsToUtf8) {
  // text counts only when ok is 1. The surrogate pair D83D DE00 shows the arithmetic: 10000 + (3D
  // shifted left by 10) + 200 gives 1F600 in hex, which is F0 9F 98 80 in UTF-8. An embedded zero
  // is refused because the result is a C string and would seem to end there.
  struct Case {
    const char* der;
    int ok;
    const char* text;
  } cases[] = {
      {"13 00", 1, ""},                // empty PrintableString
      {"1E 00", 0, ""},                // empty BMPString
      {"0C 03 61 62 63", 1, "abc"},    // UTF8String
      {"0C 02 C3 A9", 1, "\xC3\xA9"},  // UTF8String é
      {"16 03 61 40 62", 1, "a@b"},    // IA5String
      {"12 02 31 32", 1, "12"},        // NumericString
      {"17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A", 1, "491231235959Z"},
      {"14 03 61 62 63", 1, "abc"},                          // TeletexString, ASCII
      {"1E 04 4E 2D 65 87", 1, "\xE4\xB8\xAD\xE6\x96\x87"},  // BMPString 中文
      {"1E 04 D8 3D DE 00", 1, "\xF0\x9F\x98\x80"},          // surrogate pair
      {"1E 03 00 41 00", 0, ""},                             // odd length
      {"1A 03 61 62 63", 0, ""},                             // VisibleString
      {"1C 04 00 00 00 41", 0, ""},                          // UniversalString
      {"0C 04 61 00 62 63", 0, ""},                          // embedded zero
      {"0C 05 61 62", 0, ""},                                // truncated
  };
  for (const Case& c : cases) {
    Bytes in = hex(c.der);
    // The filler catches a call that returns 1 without writing. For the empty PrintableString the
    // terminator alone has to replace it.
    char text[256] = "unchanged";
    int r = vxX509GetString(in.data(), in.size(), text);
    EXPECT_EQ(r, c.ok) << c.der;
    if (c.ok) {
      EXPECT_STREQ(text, c.text) << c.der;
    }
  }
  // Length limits: 255 bytes copied, 256 refused; a BMPString of 510 bytes
  // is cut at 255 bytes of UTF-8 on a character boundary.
  Bytes s255(255, 'x'), s256(256, 'x');
  // Tags are decimal here: 12 is UTF8String and 30, used below, is BMPString. 255 bytes and the
  // terminator exactly fill the 256-byte buffer.
  Bytes a = tlv(12, s255), b = tlv(12, s256);
  char text[256];
  EXPECT_EQ(vxX509GetString(a.data(), a.size(), text), 1);
  EXPECT_EQ(std::strlen(text), 255u);
  EXPECT_EQ(vxX509GetString(b.data(), b.size(), text), 0);
  Bytes bmp;
  // Each character takes two bytes here and three in UTF-8, so 255 of them are 510 bytes in and
  // would be 765 out. The cut keeps 85 characters, 85 * 3 = 255.
  for (int i = 0; i < 255; ++i) bmp.insert(bmp.end(), {0x4E, 0x2D});
  Bytes c = tlv(30, bmp);
  ASSERT_EQ(vxX509GetString(c.data(), c.size(), text), 1);
  EXPECT_EQ(std::strlen(text), 255u);  // 85 three-byte characters
  // One more character makes 512 bytes. That is refused outright and not cut, so the limit applies
  // to the input length as well.
  bmp.insert(bmp.end(), {0x4E, 0x2D});
  Bytes d = tlv(30, bmp);
  EXPECT_EQ(vxX509GetString(d.data(), d.size(), text), 0);
}

namespace {

// A hand-made certificate around a real public key, with the parts the tests
// vary given as ready encodings.
Bytes handCert(const Bytes& version, const Bytes& afterSpki, const Bytes& extensions) {
  // Being static, the key is made once and shared by later calls. The view points into the local
  // der, so the element is copied out before der goes away.
  static const Bytes spki = [] {
    Bytes der = makeCert("spki.der", 1024, "");
    X509View v;
    EXPECT_EQ(x509_whole(der.data(), der.size(), &v), 1);
    return Bytes(v.subjectPublicKeyInfo.start, v.subjectPublicKeyInfo.after);
  }();
  Bytes alg = seq({hex("06 09 2A 86 48 86 F7 0D 01 01 0B 05 00")});
  Bytes name = seq({tlv(0x31, seq({hex("06 03 55 04 03"), hex("0C 04 74 65 73 74")}))});
  Bytes validity = seq({hex("17 0D 32 36 30 31 30 31 30 30 30 30 30 30 5A"),
                        hex("18 0F 32 30 35 30 30 31 30 31 30 30 30 30 30 30 5A")});
  // The order of these fields is fixed by X.509. An empty Bytes leaves its part out, and afterSpki
  // can carry the unique IDs or a stray element. One name serves as issuer and subject.
  Bytes tbs = seq({version, hex("02 01 07"), alg, name, validity, name, spki, afterSpki, extensions});
  // The signature is a dummy BIT STRING with no unused bits and two bytes of content. It is enough
  // for parsing, but such a certificate would not verify.
  return seq({tbs, alg, hex("03 03 00 AA BB")});
}

// Builds one extension. An empty critical leaves the BOOLEAN out, and inner is wrapped in the
// OCTET STRING the format requires.
Bytes ext(const char* oid, const Bytes& critical, const Bytes& inner) {
  return seq({tlv(6,
                  [&] {
                    uint8_t buf[64];
                    size_t n = 0;
                    EXPECT_EQ(oidEncode(oid, buf, &n), 1);
                    return Bytes(buf, buf + n);
                  }()),
              critical, tlv(4, inner)});
}

}  // namespace

TEST(X509Structure, HandMadeCertificates) {
  Bytes v3 = tlv(0xA0, hex("02 01 02"));
  Bytes threeExts =
      tlv(0xA3, seq({ext("2.5.29.19", hex("01 01 00"), seq({})),     // explicit FALSE
                     ext("2.5.29.15", Bytes{}, hex("03 02 07 80")),  // not critical
                     ext("2.5.29.37", hex("01 01 FF"), seq({hex("06 08 2B 06 01 05 05 07 03 04")}))}));
  // The tags 81 and 82 are the issuer and subject unique IDs. Each holds a zero count of unused
  // bits and one data byte.
  Bytes uids = cat({hex("81 02 00 11"), hex("82 02 00 22")});

  Bytes good = handCert(v3, uids, threeExts);
  X509View view;
  ASSERT_EQ(x509_whole(good.data(), good.size(), &view), 1);
  EXPECT_EQ(view.version, 2u);
  EXPECT_TRUE(derPresent(view.issuerUniqueID));
  EXPECT_TRUE(derPresent(view.subjectUniqueID));
  asn1test::exportSeed("x509_fuzz", "handmade.der", good);

  // Three extensions, then the end; an explicit FALSE counts as critical.
  const unsigned char* pos = nullptr;
  const char* oids[] = {"2.5.29.19", "2.5.29.15", "2.5.29.37"};
  const int crit[] = {1, 0, 1};
  const unsigned char* positions[3];
  for (int i = 0; i < 3; ++i) {
    char oid[256];
    int c = -1;
    pos = vxX509EnumExtensions(good.data(), good.size(), pos, oid, &c, nullptr, nullptr);
    ASSERT_NE(pos, nullptr) << i;
    positions[i] = pos;
    EXPECT_STREQ(oid, oids[i]);
    EXPECT_EQ(c, crit[i]);
  }
  EXPECT_EQ(vxX509EnumExtensions(good.data(), good.size(), pos, nullptr, nullptr, nullptr, nullptr), nullptr);
  // Positions outside the extension list.
  EXPECT_EQ(vxX509EnumExtensions(good.data(), good.size(), good.data(), nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(vxX509EnumExtensions(good.data(), good.size(), good.data() + good.size() + 10, nullptr, nullptr,
                                 nullptr, nullptr),
            nullptr);
  // A position from earlier in the walk still works after the end was reached: going on from the
  // first extension finds the second again.
  EXPECT_NE(vxX509EnumExtensions(good.data(), good.size(), positions[0], nullptr, nullptr, nullptr, nullptr),
            nullptr);
  char eku[256];
  ASSERT_NE(vxX509EnumExtKeyUsage(good.data(), good.size(), nullptr, eku), nullptr);
  EXPECT_STREQ(eku, "1.3.6.1.5.5.7.3.4");
  int64_t t = 0;
  ASSERT_EQ(vxX509GetNotAfter(good.data(), good.size(), &t), 1);
  // Midnight UTC on 1 January 2050, the GeneralizedTime set in handCert. It is above 2147483647,
  // so a 32-bit time would not hold it.
  EXPECT_EQ(t, 2524608000);

  // Trailing bytes after the certificate are ignored.
  Bytes trailing = cat({good, hex("DE AD BE EF")});
  // The length in the outer SEQUENCE sets the end of the certificate, not the size of the buffer.
  EXPECT_EQ(x509_whole(trailing.data(), trailing.size(), &view), 1);
  EXPECT_EQ(vxX509FindExtKeyUsage(trailing.data(), trailing.size(), "1.3.6.1.5.5.7.3.4"), 1);

  // Each entry changes one part of the good certificate above, so a refusal can be traced to that
  // part.
  struct Bad {
    const char* name;
    Bytes cert;
  } bad[] = {
      {"version 3 value", handCert(tlv(0xA0, hex("02 01 03")), uids, threeExts)},
      {"version [0] not closed", handCert(tlv(0xA0, hex("02 01 02 05 00")), uids, threeExts)},
      {"element of an unexpected type", handCert(v3, hex("04 00"), threeExts)},
      {"unique IDs out of order", handCert(v3, cat({hex("82 02 00 22"), hex("81 02 00 11")}), threeExts)},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(x509_whole(b.cert.data(), b.cert.size(), &view), 0) << b.name;
    // The view still held the last good parse before this loop. Finding the serial number absent
    // shows that a failed parse clears the view and leaves no pointers from an earlier
    // certificate.
    EXPECT_FALSE(derPresent(view.serialNumber)) << b.name;
    EXPECT_EQ(vxX509GetSubject(b.cert.data(), b.cert.size(), nullptr, nullptr), 0) << b.name;
  }

  // An indefinite length anywhere in a certificate is refused.
  Bytes ber = hex("30 80 30 03 02 01 01 00 00");
  EXPECT_EQ(x509_whole(ber.data(), ber.size(), &view), 0);
}

TEST(X509Structure, SpoofedExtensionOidsDoNotMatch) {
  Bytes v3 = tlv(0xA0, hex("02 01 02"));
  Bytes eku = seq({hex("06 08 2B 06 01 05 05 07 03 02")});
  for (const char* spoof : {"06 04 55 1D 80 25", "06 07 55 1D 90 80 80 80 25"}) {
    Bytes e = seq({hex(spoof), tlv(4, eku)});
    Bytes cert = handCert(v3, Bytes{}, tlv(0xA3, seq({e})));
    X509View view;
    // The certificate as a whole still parses, so the odd OID has to be turned away at lookup.
    ASSERT_EQ(x509_whole(cert.data(), cert.size(), &view), 1);
    EXPECT_EQ(vxX509FindExtension(cert.data(), cert.size(), "2.5.29.37", nullptr, nullptr, nullptr), 0)
        << spoof;
    EXPECT_EQ(vxX509FindExtKeyUsage(cert.data(), cert.size(), "1.3.6.1.5.5.7.3.2"), 0) << spoof;
  }
}

TEST(X509Structure, RsaKeyWithSignByteAndBrokenKeys) {
  // A modulus INTEGER 00 C3 ... gives the modulus from C3.
  Bytes mod = cat({hex("00 C3"), Bytes(127, 0x11)});
  // Builds a version 1 certificate with empty names in which only the BIT STRING content varies.
  // Its first byte is the count of unused bits, so a usable key starts with 00.
  auto spkiCert = [&](const Bytes& bitContent) {
    Bytes spki = seq({seq({hex("06 09 2A 86 48 86 F7 0D 01 01 01 05 00")}), tlv(3, bitContent)});
    Bytes alg = seq({hex("06 09 2A 86 48 86 F7 0D 01 01 0B 05 00")});
    Bytes name = seq({});
    Bytes validity = seq({hex("17 0D 32 36 30 31 30 31 30 30 30 30 30 30 5A"),
                          hex("17 0D 32 37 30 31 30 31 30 30 30 30 30 30 5A")});
    return seq({seq({hex("02 01 01"), alg, name, validity, name, spki}), alg, hex("03 01 00")});
  };
  Bytes rsa = seq({tlv(2, mod), hex("02 03 01 00 01")});
  Bytes good = spkiCert(cat({hex("00"), rsa}));
  const unsigned char *n = nullptr, *e = nullptr;
  unsigned long nLen = 0, eLen = 0;
  ASSERT_EQ(vxX509GetRsaPubKey(good.data(), good.size(), &n, &nLen, &e, &eLen), 1);
  EXPECT_EQ(nLen, 128u);
  EXPECT_EQ(n[0], 0xC3);
  EXPECT_EQ(Bytes(e, e + eLen), hex("01 00 01"));
  // Passing null for the outputs is allowed and turns the call into a plain test for a readable
  // RSA key.
  EXPECT_EQ(vxX509GetRsaPubKey(good.data(), good.size(), nullptr, nullptr, nullptr, nullptr), 1);

  const Bytes broken[] = {
      Bytes{},                                                         // empty BIT STRING
      hex("00"),                                                       // only the unused-bits byte
      cat({hex("00"), rsa, hex("00")}),                                // bytes after the key SEQUENCE
      cat({hex("00"), seq({tlv(2, mod)})}),                            // no exponent
      cat({hex("00"), seq({tlv(2, mod), hex("02 01 03 02 01 03")})}),  // three INTEGERs
      cat({hex("00"), hex("04 02 AA BB")}),                            // no SEQUENCE
  };
  // The rest of the certificate equals the good one, so a result of 0 comes from the key content
  // alone.
  for (const Bytes& b : broken) {
    Bytes cert = spkiCert(b);
    EXPECT_EQ(vxX509GetRsaPubKey(cert.data(), cert.size(), &n, &nLen, &e, &eLen), 0) << b.size();
  }
}

TEST(X509Structure, EveryPrefixOfACertificateIsRefused) {
  Bytes der = makeCert("prefix.der", 1024, "-addext 'extendedKeyUsage=serverAuth'");
  // The loop runs from the empty input to one byte short of the full size. The complete
  // certificate is checked after it, which shows that the refusals come from the missing bytes.
  for (size_t n = 0; n < der.size(); ++n) {
    Bytes prefix(der.begin(), der.begin() + long(n));
    X509View view;
    ASSERT_EQ(x509_whole(prefix.data(), prefix.size(), &view), 0) << n;
    ASSERT_EQ(vxX509GetSerialNumber(prefix.data(), prefix.size(), nullptr, nullptr), 0) << n;
    ASSERT_EQ(vxX509FindExtKeyUsage(prefix.data(), prefix.size(), "1.3.6.1.5.5.7.3.1"), 0) << n;
  }
  EXPECT_EQ(vxX509FindExtKeyUsage(der.data(), der.size(), "1.3.6.1.5.5.7.3.1"), 1);
  // A null pointer must be refused even when the length claims there is data.
  EXPECT_EQ(vxX509GetSerialNumber(nullptr, 100, nullptr, nullptr), 0);
}
