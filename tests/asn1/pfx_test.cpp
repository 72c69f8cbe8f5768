#include "asn1/pfx.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TOOL/memory.h"
#include "asn1/asn1_fixture.h"
#include "varnex/vxasn1.h"
#include "varnex/vxtool.h"

using asn1test::Bytes;
using asn1test::cat;
using asn1test::hex;
using asn1test::seq;
using asn1test::sh;
using asn1test::tlv;

namespace {

const char kPass[] = "secret";

// ---- Fixture files -----------------------------------------------------------

// A root, an intermediate and a leaf certificate with their own 1024-bit keys:
// leaf.key, leaf.pem, chain.pem (intermediate then root).
void makeChain() {
  static bool made = false;
  if (made) return;
  made = true;
  ASSERT_TRUE(
      sh("openssl genrsa -out root.key 1024 && openssl genrsa -out int.key 1024 && "
         "openssl genrsa -out leaf.key 1024"));
  ASSERT_TRUE(sh("openssl req -x509 -new -key root.key -subj /CN=Root -days 30 -out root.pem"));
  ASSERT_TRUE(
      sh("openssl req -new -key int.key -subj /CN=Intermediate -out int.csr && "
         "openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30 -out int.pem"));
  ASSERT_TRUE(
      sh("openssl req -new -key leaf.key -subj /CN=Leaf -out leaf.csr && "
         "openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -set_serial 3 -days 30 -out leaf.pem"));
  ASSERT_TRUE(sh("cat int.pem root.pem > chain.pem"));
}

// `openssl pkcs12 -export` of the chain with the given options (DER bytes).
Bytes exportPfx(const std::string& name, const std::string& options, const std::string& pass = kPass) {
  makeChain();
  EXPECT_TRUE(
      sh("openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile chain.pem -name 'Leaf Name' "
         "-caname 'Intermediate Name' -caname 'Root Name' -passout 'pass:" +
         pass + "' " + options + " -out " + name));
  return asn1test::readWork(name);
}

// The certificates of a PFX in file order, as OpenSSL reads them.
std::vector<Bytes> certsInFileOrder(const std::string& name, const std::string& options,
                                    const std::string& pass = kPass) {
  std::vector<Bytes> out;
  EXPECT_TRUE(sh("openssl pkcs12 -in " + name + " -nokeys -passin 'pass:" + pass + "' " + options + " -out " +
                 name + ".certs"));
  FILE* f = std::fopen((asn1test::workDir() + "/" + name + ".certs").c_str(), "r");
  if (f == nullptr) return out;
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    out.emplace_back(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
  }
  std::fclose(f);
  return out;
}

EVP_PKEY* loadKey(const std::string& name) {
  FILE* f = std::fopen((asn1test::workDir() + "/" + name).c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* pk = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return pk;
}

X509* loadCert(const std::string& name) {
  FILE* f = std::fopen((asn1test::workDir() + "/" + name).c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return x;
}

Bytes padded(EVP_PKEY* pk, const char* param, size_t width) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pk, param, &bn), 1);
  Bytes b(width);
  EXPECT_GT(BN_bn2binpad(bn, b.data(), int(width)), 0) << param;
  BN_free(bn);
  return b;
}

// The stored key equals the PEM key, right-aligned in its stored lengths.
void expectKey(const PfxData* r, const std::string& keyFile) {
  EVP_PKEY* pk = loadKey(keyFile);
  ASSERT_NE(pk, nullptr);
  size_t L = r->modulusLen, H = (L + 1) / 2;  // primes of a 1032-bit key: 65 bytes
  ASSERT_EQ(L, size_t(EVP_PKEY_get_size(pk)));
  EXPECT_EQ(r->privateExponentLen, L);
  EXPECT_EQ(r->prime1Len, H);
  EXPECT_EQ(r->coefficientLen, H);
  EXPECT_EQ(Bytes(r->modulus, r->modulus + L), padded(pk, OSSL_PKEY_PARAM_RSA_N, L));
  EXPECT_EQ(Bytes(r->privateExponent, r->privateExponent + L), padded(pk, OSSL_PKEY_PARAM_RSA_D, L));
  EXPECT_EQ(Bytes(r->publicExponent, r->publicExponent + r->publicExponentLen), hex("01 00 01"));
  EXPECT_EQ(Bytes(r->prime1, r->prime1 + H), padded(pk, OSSL_PKEY_PARAM_RSA_FACTOR1, H));
  EXPECT_EQ(Bytes(r->prime2, r->prime2 + H), padded(pk, OSSL_PKEY_PARAM_RSA_FACTOR2, H));
  EXPECT_EQ(Bytes(r->exponent1, r->exponent1 + H), padded(pk, OSSL_PKEY_PARAM_RSA_EXPONENT1, H));
  EXPECT_EQ(Bytes(r->exponent2, r->exponent2 + H), padded(pk, OSSL_PKEY_PARAM_RSA_EXPONENT2, H));
  EXPECT_EQ(Bytes(r->coefficient, r->coefficient + H), padded(pk, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, H));
  EVP_PKEY_free(pk);
}

std::vector<const PfxCertNode*> certList(const PfxData* r) {
  std::vector<const PfxCertNode*> v;
  for (const PfxCertNode* n = r->certList; n != nullptr; n = n->next) v.push_back(n);
  return v;
}

// Parses and releases the result; returns the parse result and, on success,
// what it held (for comparisons).
struct Parsed {
  int ok = 0;
  PfxData data{};
  std::vector<Bytes> certs;  // list order
  std::vector<uint32_t> extra;
};

Parsed parse(const Bytes& pfx, const char* pass, unsigned long passLen) {
  Parsed p;
  PfxData* r = reinterpret_cast<PfxData*>(uintptr_t(1));
  p.ok = vxPFXParse(pfx.data(), pfx.size(), pass, passLen, &r);
  if (!p.ok) {
    EXPECT_EQ(r, nullptr);
    return p;
  }
  EXPECT_NE(r, nullptr);
  if (r == nullptr) return p;
  p.data = *r;
  for (const PfxCertNode* n : certList(r)) {
    EXPECT_EQ(n->data, reinterpret_cast<const unsigned char*>(n) + VX_PFX_CERT_NODE_HEADER_SIZE);
    p.certs.emplace_back(n->data, n->data + n->length);
    p.extra.push_back(n->extra);
  }
  vxPFXFree(r);
  EXPECT_EQ(r->certList, nullptr);
  vxFreeMemory(r);
  p.data.certList = nullptr;
  return p;
}

Parsed parse(const Bytes& pfx, const char* pass = kPass) { return parse(pfx, pass, std::strlen(pass)); }

Bytes leafDer() {
  X509* x = loadCert("leaf.pem");
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  Bytes b(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return b;
}

// The whole chain parsed: the leaf key, three certificates in reverse file
// order, extra 0 on the leaf only.
void expectChain(const Parsed& p, const std::vector<Bytes>& fileOrder) {
  ASSERT_EQ(p.ok, 1);
  expectKey(&p.data, "leaf.key");
  ASSERT_EQ(p.certs.size(), 3u);
  ASSERT_EQ(fileOrder.size(), 3u);
  Bytes leaf = leafDer();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.certs[i], fileOrder[2 - i]) << i;
    EXPECT_EQ(p.extra[i], p.certs[i] == leaf ? 0u : 1u) << i;
  }
}

// ---- DER to BER ----------------------------------------------------------------

struct Tlv {
  uint8_t tag;
  size_t header;
  size_t length;
};

Tlv readTlv(const uint8_t* p) {
  Tlv t{p[0], 2, p[1]};
  if (p[1] & 0x80) {
    size_t n = p[1] & 0x7F;
    t.length = 0;
    for (size_t i = 0; i < n; ++i) t.length = t.length << 8 | p[2 + i];
    t.header = 2 + n;
  }
  return t;
}

bool isOneSequence(const uint8_t* p, size_t n) {
  if (n < 2 || p[0] != 0x30) return false;
  Tlv t = readTlv(p);
  return t.header + t.length == n;
}

void appendSegments(Bytes& out, uint8_t constructedTag, const Bytes& content) {
  out.insert(out.end(), {constructedTag, 0x80});
  size_t pos = 0;
  bool first = true;
  while (pos < content.size()) {
    size_t n = std::min<size_t>(100, content.size() - pos);
    Bytes seg = tlv(0x04, Bytes(content.begin() + long(pos), content.begin() + long(pos + n)));
    if (first) {
      // The first segment is itself constructed, one level down.
      out.insert(out.end(), {0x24, 0x80});
      out.insert(out.end(), seg.begin(), seg.end());
      out.insert(out.end(), {0x00, 0x00});
      first = false;
    } else {
      out.insert(out.end(), seg.begin(), seg.end());
    }
    pos += n;
  }
  out.insert(out.end(), {0x00, 0x00});
}

// Rewrites DER as BER as other exporters write it: constructed items with
// indefinite lengths, long OCTET STRINGs and the encrypted [0] contents in
// constructed segments. Bag values (keys, certificates) stay DER. With
// intoOctetStrings, DER held inside OCTET STRINGs is rewritten too (this
// changes the bytes a MAC covers).
Bytes toBer(const uint8_t* p, size_t n, bool intoOctetStrings) {
  Bytes out;
  size_t i = 0;
  while (i < n) {
    Tlv t = readTlv(p + i);
    const uint8_t* c = p + i + t.header;
    if (t.tag & 0x20) {
      out.insert(out.end(), {t.tag, 0x80});
      // A SafeBag: OID 1.2.840.113549.1.12.10.1.x first; its value stays DER.
      static const uint8_t bagPrefix[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86,
                                          0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01};
      if (t.length > sizeof bagPrefix && std::memcmp(c, bagPrefix, sizeof bagPrefix) == 0) {
        Tlv oid = readTlv(c);
        size_t oidLen = oid.header + oid.length;
        out.insert(out.end(), c, c + oidLen);
        Tlv value = readTlv(c + oidLen);
        size_t valueLen = value.header + value.length;
        out.insert(out.end(), {0xA0, 0x80});
        out.insert(out.end(), c + oidLen + value.header, c + oidLen + valueLen);
        out.insert(out.end(), {0x00, 0x00});
        Bytes rest = toBer(c + oidLen + valueLen, t.length - oidLen - valueLen, intoOctetStrings);
        out.insert(out.end(), rest.begin(), rest.end());
      } else {
        Bytes inner = toBer(c, t.length, intoOctetStrings);
        out.insert(out.end(), inner.begin(), inner.end());
      }
      out.insert(out.end(), {0x00, 0x00});
    } else if ((t.tag == 0x04 && t.length >= 64) || t.tag == 0x80) {
      Bytes content(c, c + t.length);
      if (t.tag == 0x04 && intoOctetStrings && isOneSequence(c, t.length)) content = toBer(c, t.length, true);
      appendSegments(out, t.tag == 0x04 ? 0x24 : 0xA0, content);
    } else {
      out.insert(out.end(), p + i, c + t.length);
    }
    i += t.header + t.length;
  }
  return out;
}

Bytes toBer(const Bytes& der, bool intoOctetStrings) {
  return toBer(der.data(), der.size(), intoOctetStrings);
}

// ---- PFX built with libcrypto ----------------------------------------------------

Bytes i2dPkcs12(PKCS12* p12) {
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  Bytes b(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return b;
}

// One unencrypted SafeContents with the given bags, a SHA-1 MAC under pass.
Bytes pfxWithBags(STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass) {
  STACK_OF(PKCS7)* safes = nullptr;
  EXPECT_NE(PKCS12_add_safe(&safes, bags, -1, 0, pass), 0);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  EXPECT_NE(p12, nullptr);
  EXPECT_EQ(PKCS12_set_mac(p12, pass, -1, nullptr, 0, 1000, EVP_sha1()), 1);
  Bytes b = i2dPkcs12(p12);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return b;
}

struct PbeCase {
  const char* name;
  const char* options;
};

class PfxPbe : public ::testing::TestWithParam<PbeCase> {};

}  // namespace

TEST_P(PfxPbe, ReadsKeyAndChainInReverseFileOrder) {
  const PbeCase& c = GetParam();
  std::string file = std::string("pbe_") + c.name + ".p12";
  Bytes pfx = exportPfx(file, c.options);
  ASSERT_FALSE(pfx.empty());
  std::string readOpts = std::strstr(c.options, "-legacy") ? "-legacy" : "";
  expectChain(parse(pfx), certsInFileOrder(file, readOpts));
  asn1test::exportSeed("pfx_fuzz", file, pfx);

  // A wrong password fails cleanly; so does a wrong length of the right one.
  EXPECT_EQ(parse(pfx, "Secret").ok, 0);
  EXPECT_EQ(parse(pfx, kPass, 5).ok, 0);
  EXPECT_EQ(parse(pfx, "").ok, 0);
  // Without a result only the outer structure is checked: any password.
  EXPECT_EQ(vxPFXParse(pfx.data(), pfx.size(), nullptr, 0, nullptr), 1);
  EXPECT_EQ(vxPFXParse(pfx.data(), pfx.size(), "wrong", 5, nullptr), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, PfxPbe,
    ::testing::Values(
        PbeCase{"Legacy3desKeyRc2_40Certs", "-legacy"},
        PbeCase{"Des3", "-keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1"},
        PbeCase{"Des2Rc2_40", "-legacy -keypbe PBE-SHA1-2DES -certpbe PBE-SHA1-RC2-40 -macalg sha1"},
        PbeCase{"Rc4_128Rc2_128", "-legacy -keypbe PBE-SHA1-RC4-128 -certpbe PBE-SHA1-RC2-128 -macalg sha1"},
        PbeCase{"Rc4_40", "-legacy -keypbe PBE-SHA1-RC4-40 -certpbe PBE-SHA1-RC4-40 -macalg sha1"},
        PbeCase{"Unencrypted", "-keypbe NONE -certpbe NONE -macalg sha1"},
        PbeCase{"SingleIteration", "-legacy -iter 1 -maciter"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys whose primes take an odd number of bytes (n = 8 mod 16 bits) and
// their neighbours: the key comes out whole, every part at its length.
TEST(PfxParse, KeysOfEverySizeUpTo2048Bits) {
  for (int bits : {1024, 1032, 1048, 2040, 2048}) {
    SCOPED_TRACE(bits);
    const std::string b = std::to_string(bits), key = "size" + b + ".key", file = "size" + b + ".p12";
    ASSERT_TRUE(sh("openssl genrsa -out " + key + " " + b + " && openssl req -x509 -new -key " + key +
                   " -subj /CN=Size -days 30 -out size" + b + ".pem"));
    ASSERT_TRUE(sh("openssl pkcs12 -export -legacy -in size" + b + ".pem -inkey " + key +
                   " -passout pass:" + kPass + " -out " + file));
    Parsed p = parse(asn1test::readWork(file));
    ASSERT_EQ(p.ok, 1);
    EXPECT_EQ(p.data.modulusLen, size_t(bits + 7) / 8);
    expectKey(&p.data, key);
  }
}

TEST(PfxParse, WithoutMacDataThereIsNoMacCheck) {
  Bytes pfx = exportPfx("nomac.p12", "-legacy -nomac");
  expectChain(parse(pfx), certsInFileOrder("nomac.p12", "-legacy -nomac"));
  // A wrong password then shows in the decryption.
  EXPECT_EQ(parse(pfx, "wrong").ok, 0);
  asn1test::exportSeed("pfx_fuzz", "nomac.p12", pfx);
}

TEST(PfxParse, EmptyPasswordInBothForms) {
  // OpenSSL's command line writes the empty password as the two zero bytes
  // of an empty BMPString.
  Bytes pfx = exportPfx("empty.p12", "-legacy", "");
  expectChain(parse(pfx, "", 0), certsInFileOrder("empty.p12", "-legacy", ""));
  EXPECT_EQ(parse(pfx, nullptr, 0).ok, 1);
  EXPECT_EQ(parse(pfx, kPass).ok, 0);

  // PKCS12_create with a null password uses no password bytes at all, for
  // the MAC and for the encryption.
  makeChain();
  EVP_PKEY* pk = loadKey("leaf.key");
  X509* leaf = loadCert("leaf.pem");
  PKCS12* p12 = PKCS12_create(nullptr, "Leaf", pk, leaf, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                              NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 1000, -1, 0);
  ASSERT_NE(p12, nullptr);
  ASSERT_EQ(PKCS12_set_mac(p12, nullptr, -1, nullptr, 0, 1000, EVP_sha1()), 1);
  EXPECT_EQ(PKCS12_verify_mac(p12, nullptr, 0), 1);
  EXPECT_EQ(PKCS12_verify_mac(p12, "", 0), 0) << "the MAC is not over the two-zero-byte form";
  Bytes raw = i2dPkcs12(p12);
  PKCS12_free(p12);
  asn1test::writeFile(asn1test::workDir() + "/nopassword.p12", raw);
  Parsed p = parse(raw, "", 0);
  ASSERT_EQ(p.ok, 1);
  expectKey(&p.data, "leaf.key");
  ASSERT_EQ(p.certs.size(), 1u);
  EXPECT_EQ(p.certs[0], leafDer());
  EXPECT_EQ(p.extra[0], 0u);
  EXPECT_EQ(parse(raw, "x", 1).ok, 0);
  EVP_PKEY_free(pk);
  X509_free(leaf);
  asn1test::exportSeed("pfx_fuzz", "nopassword.p12", raw);
}

TEST(PfxParse, OneKeyOnlyAndOnlyKnownBags) {
  makeChain();
  EVP_PKEY* pk = loadKey("leaf.key");
  EVP_PKEY* other = loadKey("int.key");
  X509* leaf = loadCert("leaf.pem");
  auto bagsWith = [&](int keys, bool secret, bool shrouded) {
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    EXPECT_NE(PKCS12_add_cert(&bags, leaf), nullptr);
    int nid = shrouded ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : -1;
    if (keys >= 1) {
      EXPECT_NE(PKCS12_add_key(&bags, pk, 0, 1000, nid, kPass), nullptr);
    }
    if (keys >= 2) {
      EXPECT_NE(PKCS12_add_key(&bags, other, 0, 1000, nid, kPass), nullptr);
    }
    if (secret) {
      const unsigned char value[] = {1, 2, 3};
      EXPECT_NE(PKCS12_add_secret(&bags, NID_pkcs7_data, value, sizeof value), nullptr);
    }
    Bytes b = pfxWithBags(bags, kPass);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    return b;
  };
  for (bool shrouded : {false, true}) {
    Parsed one = parse(bagsWith(1, false, shrouded));
    ASSERT_EQ(one.ok, 1) << shrouded;
    expectKey(&one.data, "leaf.key");
    EXPECT_EQ(one.extra, std::vector<uint32_t>{0});
    EXPECT_EQ(parse(bagsWith(2, false, shrouded)).ok, 0) << "two keys " << shrouded;
  }
  EXPECT_EQ(parse(bagsWith(1, true, true)).ok, 0) << "secret bag";
  Parsed certOnly = parse(bagsWith(0, false, false));
  ASSERT_EQ(certOnly.ok, 1);
  EXPECT_EQ(certOnly.data.modulusLen, 0u);
  EXPECT_EQ(certOnly.extra, std::vector<uint32_t>{1});
  EVP_PKEY_free(pk);
  EVP_PKEY_free(other);
  X509_free(leaf);
}

TEST(PfxParse, RefusesWhatItDoesNotUnderstand) {
  makeChain();
  // The OpenSSL 3 default: PBES2 with AES-256-CBC and an HMAC-SHA-256 MAC.
  Bytes modern = exportPfx("modern.p12", "");
  EXPECT_EQ(parse(modern).ok, 0);
  Bytes modernSha1Mac = exportPfx("modern_sha1mac.p12", "-macalg sha1");
  EXPECT_EQ(parse(modernSha1Mac).ok, 0);
  // A 4096-bit key does not fit the result.
  std::string big = asn1test::rsaKey(4096);
  ASSERT_TRUE(sh("openssl req -x509 -new -key " + big + " -subj /CN=big -days 5 -out big.pem"));
  ASSERT_TRUE(
      sh("openssl pkcs12 -export -in big.pem -inkey " + big +
         " -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 -passout pass:secret -out big.p12"));
  Bytes bigPfx = asn1test::readWork("big.p12");
  EXPECT_EQ(parse(bigPfx).ok, 0);
  EXPECT_EQ(vxPFXParse(bigPfx.data(), bigPfx.size(), nullptr, 0, nullptr), 1);
}

TEST(PfxParse, NothingMayFollowThePfx) {
  Bytes pfx = exportPfx("trailing.p12", "-legacy");
  ASSERT_EQ(parse(pfx).ok, 1);
  Bytes extra = cat({pfx, hex("00")});
  EXPECT_EQ(parse(extra).ok, 0);
  EXPECT_EQ(vxPFXParse(extra.data(), extra.size(), nullptr, 0, nullptr), 0);
}

TEST(PfxParse, BerFormParsesLikeDer) {
  // MAC-protected file: outer structure indefinite, authSafe in segments.
  Bytes der = exportPfx("ber_mac.p12", "-legacy");
  Bytes ber = toBer(der, false);
  ASSERT_NE(ber, der);
  std::vector<Bytes> order = certsInFileOrder("ber_mac.p12", "-legacy");
  expectChain(parse(ber), order);
  asn1test::writeFile(asn1test::workDir() + "/ber_mac_ber.p12", ber);
  EXPECT_TRUE(sh("openssl pkcs12 -in ber_mac_ber.p12 -legacy -passin pass:secret -noout"))
      << "still a valid file";
  asn1test::exportSeed("pfx_fuzz", "ber_mac.p12", ber);

  // Without a MAC, everything down to the bags in BER, for each content type.
  for (const char* opts : {"-legacy -nomac", "-keypbe NONE -certpbe NONE -nomac"}) {
    Bytes d = exportPfx("ber_nomac.p12", opts);
    Bytes b = toBer(d, true);
    expectChain(parse(b), certsInFileOrder("ber_nomac.p12", std::strstr(opts, "legacy") ? "-legacy" : ""));
    asn1test::exportSeed("pfx_fuzz",
                         std::string("ber_nomac") + (std::strstr(opts, "NONE") ? "_plain" : "") + ".p12", b);
  }
}

TEST(PfxParse, HandMadeStructures) {
  auto pfxOf = [](const Bytes& authSafe) {
    return seq(
        {hex("02 01 03"), seq({hex("06 09 2A 86 48 86 F7 0D 01 07 01"), tlv(0xA0, tlv(4, authSafe))})});
  };
  // authSafe bytes that hold no SEQUENCE: no key, no certificates, success.
  Parsed p = parse(pfxOf(hex("05 00")));
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(p.data.modulusLen, 0u);
  EXPECT_TRUE(p.certs.empty());
  // A data ContentInfo whose SafeContents is not a SEQUENCE adds nothing.
  Bytes ci = seq({hex("06 09 2A 86 48 86 F7 0D 01 07 01"), tlv(0xA0, tlv(4, hex("05 00")))});
  p = parse(pfxOf(seq({ci})));
  ASSERT_EQ(p.ok, 1);
  EXPECT_TRUE(p.certs.empty());
  // An unknown content type (enveloped data) is refused.
  Bytes env = seq({hex("06 09 2A 86 48 86 F7 0D 01 07 03"), tlv(0xA0, seq({}))});
  EXPECT_EQ(parse(pfxOf(seq({env}))).ok, 0);
  // Versions other than 3.
  Bytes v2 =
      seq({hex("02 01 02"), seq({hex("06 09 2A 86 48 86 F7 0D 01 07 01"), tlv(0xA0, tlv(4, hex("05 00")))})});
  EXPECT_EQ(parse(v2).ok, 0);
  EXPECT_EQ(vxPFXParse(v2.data(), v2.size(), nullptr, 0, nullptr), 0);
  // A null password with a length.
  Bytes ok = pfxOf(hex("05 00"));
  PfxData* r = nullptr;
  EXPECT_EQ(vxPFXParse(ok.data(), ok.size(), nullptr, 3, &r), 0);
  EXPECT_EQ(vxPFXParse(nullptr, 10, "", 0, &r), 0);
  EXPECT_EQ(r, nullptr);
  vxPFXFree(nullptr);
}

TEST(PfxParse, IterationCountsMustBePositive) {
  // MacData with an iteration count of 0 (or a negative one, or one above
  // the cap) is refused.
  Bytes der = exportPfx("iter.p12", "-legacy");
  DerItem pfx, version, ci, mac, di, salt, count;
  ASSERT_EQ(derBlock(0x30, &pfx, der.data(), der.data() + der.size()), 1);
  ASSERT_EQ(derChild(2, &version, &pfx), 1);
  ASSERT_EQ(derChild(0x30, &ci, &pfx), 1);
  ASSERT_EQ(derChild(0x30, &mac, &pfx), 1);
  ASSERT_EQ(derChild(0x30, &di, &mac), 1);
  ASSERT_EQ(derChild(4, &salt, &mac), 1);
  ASSERT_EQ(derChild(2, &count, &mac), 1);
  auto rebuild = [&](const Bytes& countEnc) {
    Bytes macData = seq({Bytes(di.start, di.after), Bytes(salt.start, salt.after), countEnc});
    return seq({Bytes(version.start, version.after), Bytes(ci.start, ci.after), macData});
  };
  EXPECT_EQ(parse(rebuild(Bytes(count.start, count.after))).ok, 1);
  EXPECT_EQ(parse(rebuild(Bytes{})).ok, 0) << "absent: 1 iteration, so the MAC does not match";
  EXPECT_EQ(parse(rebuild(hex("02 01 00"))).ok, 0);
  EXPECT_EQ(parse(rebuild(hex("02 01 FF"))).ok, 0);
  EXPECT_EQ(parse(rebuild(hex("02 05 00 80 00 00 00"))).ok, 0);
  EXPECT_EQ(parse(rebuild(hex("02 04 7F FF FF FF"))).ok, 0);  // refused before any derivation

  // PBE parameters: the iteration count must be present and at least 1.
  struct Case {
    const char* name;
    Bytes params;
    int ok;
    int iterations;
  } cases[] = {
      {"count 2048", seq({hex("04 08 01 02 03 04 05 06 07 08"), hex("02 02 08 00")}), 1, 2048},
      {"count 1", seq({hex("04 01 AA"), hex("02 01 01")}), 1, 1},
      {"count 0", seq({hex("04 01 AA"), hex("02 01 00")}), 0, 0},
      {"negative", seq({hex("04 01 AA"), hex("02 01 80")}), 0, 0},
      {"too large", seq({hex("04 01 AA"), hex("02 04 80 00 00 00")}), 0, 0},
      // Counts are taken up to 4,000,000, far above what writers use.
      {"count 4000000", seq({hex("04 01 AA"), hex("02 03 3D 09 00")}), 1, 4000000},
      {"count 4000001", seq({hex("04 01 AA"), hex("02 03 3D 09 01")}), 0, 0},
      {"count 2^24", seq({hex("04 01 AA"), hex("02 04 01 00 00 00")}), 0, 0},
      {"count INT_MAX", seq({hex("04 01 AA"), hex("02 04 7F FF FF FF")}), 0, 0},
      {"no count", seq({hex("04 01 AA")}), 0, 0},
      {"no salt", seq({hex("02 01 05")}), 0, 0},
      {"no parameters", Bytes{}, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes wrapper = seq({seq({hex("06 0A 2A 86 48 86 F7 0D 01 0C 01 03"), c.params})});
    DerItem parent, oid, s;
    ASSERT_EQ(derBlock(0x30, &parent, wrapper.data(), wrapper.data() + wrapper.size()), 1);
    int iterations = -1;
    EXPECT_EQ(pfxGetPbeParams(&oid, &s, &iterations, &parent), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(iterations, c.iterations) << c.name;
      EXPECT_EQ(derLength(oid), 10u);
    }
  }
}

TEST(PfxParse, ConstructedOctetStringsAreAssembledWithADepthLimit) {
  // SEQUENCE { OCTET STRING in segments: "ab", { "cd", { "e" } } }
  Bytes in = hex("30 80 24 80 04 02 61 62 24 80 04 02 63 64 24 80 04 01 65 00 00 00 00 00 00 05 00 00 00");
  DerItem parent, os, next;
  ASSERT_EQ(derBlock(0x30, &parent, in.data(), in.data() + in.size()), 1);
  ASSERT_EQ(derOctetString(4, &os, &parent), 1);
  EXPECT_EQ(os.owned, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(os.content), derLength(os)), "abcde");
  EXPECT_EQ(derChild(5, &next, &parent), 1) << "the parent moved past the whole string";
  derRelease(&os);
  EXPECT_FALSE(derPresent(os));

  // A primitive one is used in place.
  Bytes prim = hex("30 04 04 02 61 62");
  ASSERT_EQ(derBlock(0x30, &parent, prim.data(), prim.data() + prim.size()), 1);
  ASSERT_EQ(derOctetString(0, &os, &parent), 1);
  EXPECT_EQ(os.owned, 0u);
  EXPECT_EQ(os.content, prim.data() + 4);

  // A segment of another type is refused; the parent does not move.
  Bytes bad = hex("30 80 24 80 04 01 61 05 00 00 00 00 00");
  ASSERT_EQ(derBlock(0x30, &parent, bad.data(), bad.data() + bad.size()), 1);
  EXPECT_EQ(derOctetString(4, &os, &parent), 0);
  EXPECT_EQ(parent.cursor, parent.content);

  // Deep nesting: within the limit it is assembled, beyond it refused.
  auto nest = [](int levels) {
    Bytes b{0x30, 0x80};
    for (int i = 0; i < levels; ++i) b.insert(b.end(), {0x24, 0x80});
    b.insert(b.end(), {0x04, 0x01, 0x7A});
    for (int i = 0; i < levels + 1; ++i) b.insert(b.end(), {0x00, 0x00});
    return b;
  };
  Bytes ok = nest(DER_MAX_DEPTH - 2);
  ASSERT_EQ(derBlock(0x30, &parent, ok.data(), ok.data() + ok.size()), 1);
  ASSERT_EQ(derOctetString(4, &os, &parent), 1);
  EXPECT_EQ(derLength(os), 1u);
  derRelease(&os);
  Bytes deep = nest(5000);
  EXPECT_EQ(derBlock(0x30, &parent, deep.data(), deep.data() + deep.size()), 0);
}

TEST(PfxParse, EveryPrefixAndByteFlipIsHandled) {
  Bytes pfx = exportPfx("sweep.p12", "-legacy -iter 1 -maciter");
  for (size_t n = 0; n < pfx.size(); ++n) {
    Bytes prefix(pfx.begin(), pfx.begin() + long(n));
    ASSERT_EQ(parse(prefix).ok, 0) << n;
  }
  // Flipped bytes in an unprotected, unencrypted file reach every parser step.
  Bytes plain = exportPfx("flip.p12", "-keypbe NONE -certpbe NONE -nomac");
  ASSERT_EQ(parse(plain).ok, 1);
  for (size_t i = 0; i < plain.size(); ++i) {
    Bytes m = plain;
    m[i] ^= 0xFF;
    parse(m);  // any answer, but no fault and no leak
  }
}

namespace {

// A system heap for vxAllocateMemory that fails its n-th allocation and counts
// the blocks still held.
int gAllocations = 0;
int gFailAt = 0;
int gLive = 0;

void* countingAlloc(size_t n) {
  if (++gAllocations == gFailAt) return nullptr;
  ++gLive;
  return std::malloc(n);
}

void countingFree(void* p) {
  --gLive;
  std::free(p);
}

}  // namespace

TEST(PfxParse, EveryAllocationFailureIsCleanedUp) {
  // BER segments (assembled copies), encrypted contents (plaintext buffers),
  // a key and three certificate nodes: every heap path of the parser.
  Bytes ber = toBer(exportPfx("alloc.p12", "-legacy -iter 1 -maciter"), false);
  ASSERT_EQ(parse(ber).ok, 1);
  bool completed = false;
  int k = 1;
  for (; k < 500 && !completed; ++k) {
    gAllocations = 0;
    gFailAt = k;
    gLive = 0;
    vx::setSystemHeap(countingAlloc, countingFree);
    PfxData* r = nullptr;
    int ok = vxPFXParse(ber.data(), ber.size(), kPass, std::strlen(kPass), &r);
    if (ok) {
      vxPFXFree(r);
      vxFreeMemory(r);
    }
    vx::setSystemHeap(nullptr, nullptr);
    EXPECT_EQ(gLive, 0) << "blocks left after failing allocation " << k;
    if (gAllocations < k) {
      completed = true;  // no allocation failed: the parse must have worked
      EXPECT_EQ(ok, 1);
    } else {
      EXPECT_EQ(r == nullptr, ok == 0) << k;
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(k, 8) << "the parse makes assembled copies, plaintexts and certificate nodes";
}
