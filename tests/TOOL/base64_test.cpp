// Base64: RFC 4648 vectors, PEM certificate text checked against OpenSSL,
// invalid texts, and the size query.
#include "TOOL/base64.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string encode(const std::string& in) {
  long n = vxBase64Encode(nullptr, in.data(), long(in.size()));
  std::string out(size_t(n) + 2, '#');
  EXPECT_EQ(vxBase64Encode(out.data(), in.data(), long(in.size())), n);
  EXPECT_EQ(out.substr(size_t(n)), "##") << "nothing is written past the text";
  out.resize(size_t(n));
  return out;
}

// Decodes, checking that the size query agrees with the bytes written. Returns
// false for -1.
bool decode(const std::string& text, Bytes* out) {
  long n = vxBase64Decode(nullptr, text.data(), long(text.size()));
  Bytes buf(n > 0 ? size_t(n) + 1 : 1, 0xEE);
  long w = vxBase64Decode(buf.data(), text.data(), long(text.size()));
  EXPECT_EQ(w, n) << text;
  if (w < 0) return false;
  EXPECT_EQ(buf[size_t(w)], 0xEE) << "nothing is written past the bytes";
  buf.resize(size_t(w));
  *out = buf;
  return true;
}

std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* text;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
      {"ab", "YWI="},   {"a", "YQ=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.plain), c.text);
    Bytes b;
    ASSERT_TRUE(decode(c.text, &b)) << c.text;
    EXPECT_EQ(asString(b), c.plain);
  }
  EXPECT_EQ(vxBase64Encode(nullptr, nullptr, 0), 0);
  EXPECT_EQ(vxBase64Encode(nullptr, nullptr, 7), 12);
}

TEST(Base64, RandomBytesMatchOpenSsl) {
  std::mt19937 rng(4648);
  for (int len = 0; len < 200; ++len) {
    std::string in(size_t(len), '\0');
    for (char& ch : in) ch = char(rng());
    std::string ours = encode(in);
    std::string ref(size_t(4 * ((len + 2) / 3)) + 1, '\0');
    int r = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), len);
    ref.resize(size_t(r));
    ASSERT_EQ(ours, ref) << len;
    Bytes back;
    ASSERT_TRUE(decode(ours, &back));
    ASSERT_EQ(asString(back), in);
  }
}

TEST(Base64, LinesAndControlBytes) {
  struct Case {
    std::string text;
    std::string plain;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zm9v\nYmFy\n", "foobar"},
      {"\r\n\tZm9v\r\n\r\nYmE=\r\n\x01", "fooba"},
      {"Zm9v\rYg==", "foob"},
      {"Zm9v\t\r\nYmFy", "foobar"},  // control bytes after a line
      {"YWJ", "ab"},                 // three characters without padding
      {"YQ", "a"},
      {"\r\n", ""},
  };
  for (const Case& c : cases) {
    Bytes b;
    ASSERT_TRUE(decode(c.text, &b)) << testing::PrintToString(c.text);
    EXPECT_EQ(asString(b), c.plain);
  }
}

TEST(Base64, InvalidTextsGiveMinusOne) {
  const std::string cases[] = {
      "*",          // not in the alphabet
      "Zm9*",
      "Zm=v",       // "=" inside a line whose length is a multiple of four
      "Zm9=Yg",     // "=" inside a line of six characters
      "YQ=",        // padding on a line whose length is not a multiple of four
      "===",
      "====",
      "Z",          // a single character left over
      "Zm9vY",
      "Zm 9v",      // a space is not base64
      std::string("Zm\0v", 4),
      "YQ==\r\nYWJj",  // data after a partial group
      "YWJ\nYWJj",
      "-----BEGIN CERTIFICATE-----",  // exactly the header: not skipped
  };
  for (const std::string& c : cases) {
    EXPECT_EQ(vxBase64Decode(nullptr, c.data(), long(c.size())), -1) << testing::PrintToString(c);
    unsigned char out[16];
    EXPECT_EQ(vxBase64Decode(out, c.data(), long(c.size())), -1) << testing::PrintToString(c);
  }
  EXPECT_EQ(vxBase64Decode(nullptr, "YQ==", -1), -1);
  EXPECT_EQ(vxBase64Decode(nullptr, nullptr, 4), -1);
  EXPECT_EQ(vxBase64Decode(nullptr, nullptr, 0), 0);
  EXPECT_EQ(vxBase64Encode(nullptr, "a", -1), -1);
}

// A self-signed certificate made with OpenSSL: its PEM text (64-character
// lines, CR LF) decodes to the same bytes as OpenSSL's DER encoding.
TEST(Base64, PemCertificateDecodesToDer) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASSERT_NE(cert, nullptr);
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4648);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("base64 test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);

  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert, &der);
  ASSERT_GT(derLen, 0);
  Bytes expect(der, der + derLen);
  OPENSSL_free(der);

  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_X509(bio, cert), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pemLf(data, size_t(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);

  std::string pemCrLf;
  for (char ch : pemLf) {
    if (ch == '\n') pemCrLf += '\r';
    pemCrLf += ch;
  }
  ASSERT_EQ(pemCrLf.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  for (const std::string& text : {pemCrLf, pemLf}) {
    Bytes got;
    ASSERT_TRUE(decode(text, &got));
    EXPECT_EQ(got, expect);
  }
  // Without its header and footer the body decodes the same.
  size_t bodyStart = pemCrLf.find("\r\n") + 2;
  size_t bodyEnd = pemCrLf.find("-----END");
  Bytes body;
  ASSERT_TRUE(decode(pemCrLf.substr(bodyStart, bodyEnd - bodyStart), &body));
  EXPECT_EQ(body, expect);
  // Another PEM label is not a certificate: its header is not base64.
  std::string other = pemCrLf;
  other.replace(11, 11, "PUBLIC KEYZ");
  EXPECT_EQ(vxBase64Decode(nullptr, other.data(), long(other.size())), -1);
}

}  // namespace
