/*
 * Checks reading and writing of unencrypted RSA PrivateKeyInfo structures against OpenSSL and
 * against hand-built DER. OpenSSL keys are turned into eight byte strings in one fixed order,
 * which the wrappers unpack and pack map onto the long argument lists of the functions under test.
 * One direction unpacks what the openssl command wrote, the other packs a key and has both OpenSSL
 * and the unpacker read it back. The remaining tests pin down the size query, minimal INTEGER
 * encoding, sign bytes, absent components and refusal of malformed or truncated input.
 */
#include "asn1/pkcs8.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "asn1/asn1_fixture.h"

using asn1test::Bytes;
using asn1test::cat;
using asn1test::hex;
using asn1test::seq;
using asn1test::sh;
using asn1test::tlv;

namespace {

// The order is that of the RSAPrivateKey fields after the version, and unpack and pack rely on it:
// index 0 is the modulus, 1 the public exponent, 2 the private exponent, 3 to 7 the half-length
// CRT values. Reordering it would compare or pack the wrong numbers.
const char* const kParams[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// The eight components of an OpenSSL key, each right-aligned in width bytes
// (0: minimal).
struct Components {
  Bytes part[8];
};

// With padded set, the buffers get the fixed widths that the packer expects, since it receives
// pointers without lengths. For 1024 bits that is 128 bytes for n and d and 64 for the CRT values.
// The public exponent stays minimal because it is passed as an integer.
Components componentsOf(EVP_PKEY* pk, int bits, bool padded) {
  Components c;
  for (int i = 0; i < 8; ++i) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pk, kParams[i], &bn), 1) << kParams[i];
    size_t width = size_t(BN_num_bytes(bn));
    if (padded && i != 1) width = (i == 0 || i == 2) ? size_t(bits) / 8 : size_t(bits) / 16;
    c.part[i].resize(width);
    BN_bn2binpad(bn, c.part[i].data(), int(width));
    BN_free(bn);
  }
  return c;
}

EVP_PKEY* loadPem(const std::string& name) {
  FILE* f = std::fopen((asn1test::workDir() + "/" + name).c_str(), "r");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return nullptr;
  EVP_PKEY* pk = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return pk;
}

// Makes numbers comparable whatever their padding: 00 00 05 becomes 05. A value of all zeros
// becomes empty, which is also what componentsOf yields for zero without padding.
Bytes stripZeros(const uint8_t* p, unsigned long n) {
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  return Bytes(p, p + n);
}

// After a successful unpack the pointers refer into the DER buffer that was read, so that buffer
// must outlive them.
struct Unpacked {
  const uint8_t* ptr[8];
  unsigned long len[8];
};

// Returns the reader's status unchanged: 0 for success, ASN1_WRAPPED_KEY_INVALID for refused
// input.
unsigned long unpack(const Bytes& der, Unpacked* u) {
  return asn1_unpackPrivateKeyInfo(der.data(), der.size(), &u->ptr[0], &u->len[0], &u->ptr[1], &u->len[1],
                                   &u->ptr[2], &u->len[2], &u->ptr[3], &u->len[3], &u->ptr[4], &u->len[4],
                                   &u->ptr[5], &u->len[5], &u->ptr[6], &u->len[6], &u->ptr[7], &u->len[7]);
}

// Big-endian: 01 00 01 gives 65537 and no bytes give 0. More than four bytes would shift the
// leading ones out.
uint32_t exponentValue(const Bytes& e) {
  uint32_t v = 0;
  for (uint8_t b : e) v = v << 8 | b;
  return v;
}

// Calls the packer twice: a null output buffer asks for the size, then the real call writes the
// key. The query is an upper bound, so the result is cut to the length actually written.
Bytes pack(int bits, const Components& c) {
  unsigned long query = 0;
  EXPECT_GT(asn1_packPrivateKeyInfo(bits, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, &query),
            0u);
  // The 16 bytes beyond the queried size keep their 0xEE filler unless the packer overruns.
  Bytes out(query + 16, 0xEE);
  unsigned long len = 0;
  unsigned long r = asn1_packPrivateKeyInfo(
      bits, c.part[0].data(), exponentValue(c.part[1]), c.part[2].data(), c.part[3].data(), c.part[4].data(),
      c.part[5].data(), c.part[6].data(), c.part[7].data(), out.data(), &len);
  EXPECT_EQ(r, len);
  EXPECT_LE(len, query);
  // Starts at the written length rather than the queried one, so scratch writes inside the queried
  // range are caught as well.
  for (size_t i = len; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "written past the length";
  out.resize(len);
  return out;
}

class Pkcs8Key : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(Pkcs8Key, ReadsWhatOpensslWrites) {
  int bits = GetParam();
  std::string key = asn1test::rsaKey(bits);
  std::string der = "p8_" + std::to_string(bits) + ".der";
  ASSERT_TRUE(sh("openssl pkcs8 -topk8 -nocrypt -in " + key + " -outform DER -out " + der));
  Bytes enc = asn1test::readWork(der);
  EVP_PKEY* pk = loadPem(key);
  ASSERT_NE(pk, nullptr);
  Components want = componentsOf(pk, bits, false);
  Unpacked u;
  ASSERT_EQ(unpack(enc, &u), 0u);
  for (int i = 0; i < 8; ++i) {
    ASSERT_NE(u.ptr[i], nullptr) << i;
    // These two bounds show that the component lies inside the input and is not a copy.
    EXPECT_GE(u.ptr[i], enc.data());
    EXPECT_LE(u.ptr[i] + u.len[i], enc.data() + enc.size());
    EXPECT_EQ(stripZeros(u.ptr[i], u.len[i]), want.part[i]) << i;
  }
  // Full-length numbers come without their sign byte.
  EXPECT_EQ(u.len[0], unsigned(bits / 8));
  EVP_PKEY_free(pk);
  asn1test::exportSeed("der_fuzz", der, enc);
}

TEST_P(Pkcs8Key, OpensslReadsWhatIsWrittenHere) {
  int bits = GetParam();
  std::string key = asn1test::rsaKey(bits);
  EVP_PKEY* pk = loadPem(key);
  ASSERT_NE(pk, nullptr);
  // Padding matters here: a prime or CRT value with a leading zero byte would otherwise leave the
  // packer reading past its buffer.
  Components c = componentsOf(pk, bits, true);
  Bytes enc = pack(bits, c);
  std::string name = "packed_" + std::to_string(bits) + ".der";
  asn1test::writeFile(asn1test::workDir() + "/" + name, enc);
  // The command line reads it and finds a consistent key.
  EXPECT_TRUE(sh("openssl pkey -inform DER -in " + name + " -check -noout"));
  EXPECT_TRUE(sh("openssl pkey -inform DER -in " + name + " -out " + name + ".pem"));
  // The library reads back the same numbers.
  const unsigned char* p = enc.data();
  EVP_PKEY* back = d2i_AutoPrivateKey(nullptr, &p, long(enc.size()));
  ASSERT_NE(back, nullptr);
  // d2i advances p past what it consumed, so equality proves there are no surplus bytes after the
  // key.
  EXPECT_EQ(p, enc.data() + enc.size());
  EXPECT_EQ(EVP_PKEY_eq(pk, back), 1);
  Components got = componentsOf(back, bits, false);
  Components want = componentsOf(pk, bits, false);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got.part[i], want.part[i]) << i;
  // And this reader returns the components as given.
  Unpacked u;
  ASSERT_EQ(unpack(enc, &u), 0u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(stripZeros(u.ptr[i], u.len[i]), stripZeros(c.part[i].data(), c.part[i].size()));
  EVP_PKEY_free(back);
  EVP_PKEY_free(pk);
}

INSTANTIATE_TEST_SUITE_P(Bits, Pkcs8Key, ::testing::Values(1024, 2048, 4096));

TEST(Pkcs8Pack, SizeQueryDependsOnBitsAloneAndBoundsEveryKey) {
  for (int bits : {512, 1024, 2048, 4096}) {
    unsigned long q1 = 0, q2 = 0;
    unsigned long r = asn1_packPrivateKeyInfo(bits, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, &q1);
    EXPECT_EQ(r, q1);
    Bytes dummy(size_t(bits / 8), 0x11);
    // Components are supplied this time but the output is still null, so this remains a size
    // query.
    asn1_packPrivateKeyInfo(bits, dummy.data(), 3, dummy.data(), dummy.data(), dummy.data(), dummy.data(),
                            dummy.data(), dummy.data(), nullptr, &q2);
    EXPECT_EQ(q1, q2) << "the query reads no component";
    // The largest key of that size (every number full-length, top bit set,
    // a 32-bit exponent with bit 31) needs exactly the queried length.
    Components big;
    // A set top bit forces a 00 sign byte: at 1024 bits the modulus takes 129 content bytes and
    // each CRT value 65.
    for (int i = 0; i < 8; ++i)
      big.part[i] = Bytes((i == 0 || i == 2) ? size_t(bits / 8) : size_t(bits / 16), 0xFF);
    // As an INTEGER this becomes 00 FF FF FF FF, five content bytes.
    big.part[1] = hex("FF FF FF FF");
    Bytes enc = pack(bits, big);
    EXPECT_EQ(enc.size(), q1) << bits;
    Unpacked u;
    ASSERT_EQ(unpack(enc, &u), 0u);
    EXPECT_EQ(Bytes(u.ptr[1], u.ptr[1] + u.len[1]), hex("FF FF FF FF"));  // odd length: sign byte dropped
  }
  // Starts nonzero so that the 0 expected below must have been stored by the call.
  unsigned long len = 99;
  EXPECT_EQ(asn1_packPrivateKeyInfo(0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, &len),
            0u);
  EXPECT_EQ(len, 0u);
}

TEST(Pkcs8Pack, WritesMinimalIntegers) {
  // A 16-bit "key" whose numbers have leading zeros and top bits set.
  Components c;
  c.part[0] = hex("80 01");
  c.part[2] = hex("00 05");
  c.part[3] = hex("FF");
  c.part[4] = hex("00");
  c.part[5] = hex("7F");
  c.part[6] = hex("01");
  c.part[7] = hex("80");
  Bytes enc = pack(16, c);
  // 80 01 gains a sign byte, 00 05 loses its redundant zero, and the zero prime keeps one content
  // byte, since an INTEGER may not be empty.
  Bytes rsa =
      seq({hex("02 01 00"), hex("02 03 00 80 01"), hex("02 03 01 00 01"), hex("02 01 05"), hex("02 02 00 FF"),
           hex("02 01 00"), hex("02 01 7F"), hex("02 01 01"), hex("02 02 00 80")});
  Bytes want =
      seq({hex("02 01 00"), seq({hex("06 09 2A 86 48 86 F7 0D 01 01 01"), hex("05 00")}), tlv(4, rsa)});
  c.part[1] = hex("01 00 01");
  EXPECT_EQ(pack(16, c), want);
}

// The lambda takes only the fields inside RSAPrivateKey and adds the inner SEQUENCE, the OCTET
// STRING and the outer structure around them.
TEST(Pkcs8Unpack, SignBytesAndMissingComponents) {
  auto pki = [](const Bytes& rsaBody) {
    return seq({hex("02 01 00"), seq({hex("06 09 2A 86 48 86 F7 0D 01 01 01"), hex("05 00")}),
                tlv(4, tlv(0x30, rsaBody))});
  };
  // A modulus of 257 content bytes 00 C3 ...: 256 bytes from C3. A 2-byte
  // INTEGER 00 80 keeps both bytes. Only three components present.
  Bytes mod = cat({hex("00 C3"), Bytes(255, 0x42)});
  Bytes enc = pki(cat({hex("02 01 00"), tlv(2, mod), hex("02 03 01 00 01"), hex("02 02 00 80")}));
  Unpacked u;
  ASSERT_EQ(unpack(enc, &u), 0u);
  EXPECT_EQ(u.len[0], 256u);
  EXPECT_EQ(u.ptr[0][0], 0xC3);
  EXPECT_EQ(Bytes(u.ptr[1], u.ptr[1] + u.len[1]), hex("01 00 01"));
  EXPECT_EQ(Bytes(u.ptr[2], u.ptr[2] + u.len[2]), hex("00 80"));
  // Fields missing from the end of the key are not an error; their outputs are set to null and 0.
  for (int i = 3; i < 8; ++i) {
    EXPECT_EQ(u.ptr[i], nullptr);
    EXPECT_EQ(u.len[i], 0u);
  }
  // The sign byte of an even-length INTEGER goes too: n of a 1032-bit key
  // (130 content bytes 00 C3 ...) is its 129 bytes from C3.
  Bytes mod1032 = cat({hex("00 C3"), Bytes(128, 0x42)});
  Unpacked u1032;
  Bytes enc1032 = pki(cat({hex("02 01 00"), tlv(2, mod1032), hex("02 03 01 00 01")}));
  ASSERT_EQ(unpack(enc1032, &u1032), 0u);
  EXPECT_EQ(u1032.len[0], 129u);
  EXPECT_EQ(u1032.ptr[0][0], 0xC3);
  // Null outputs are skipped.
  EXPECT_EQ(asn1_unpackPrivateKeyInfo(enc.data(), enc.size(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
            0u);

  // The entries differ in where the structure breaks: inner key, algorithm, outer form or no data
  // at all. "Algorithm not closed" leaves a second NULL behind the parameters, and the indefinite
  // case is refused although its contents are complete.
  struct Bad {
    const char* name;
    Bytes enc;
  } bad[] = {
      {"multi-prime version", pki(cat({hex("02 01 01"), tlv(2, mod)}))},
      {"bytes after the RSAPrivateKey",
       seq({hex("02 01 00"), seq({hex("06 03 2A 03 04")}),
            tlv(4, cat({tlv(0x30, hex("02 01 00 02 01 07")), hex("05 00")}))})},
      {"a non-INTEGER in the key", pki(cat({hex("02 01 00 02 01 07 04 01 00")}))},
      {"algorithm not closed",
       seq({hex("02 01 00"), seq({hex("06 03 2A 03 04 05 00 05 00")}), tlv(4, tlv(0x30, hex("02 01 00")))})},
      {"no OCTET STRING", seq({hex("02 01 00"), seq({hex("06 03 2A 03 04")})})},
      {"indefinite PrivateKeyInfo",
       cat({hex("30 80 02 01 00 30 05 06 03 2A 03 04 04 05 30 03 02 01 00 00 00")})},
      {"not a SEQUENCE", hex("31 03 02 01 00")},
      {"empty", Bytes{}},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(unpack(b.enc, &u), ASN1_WRAPPED_KEY_INVALID) << b.name;
  }
  // The PrivateKeyInfo with a definite length and an attribute set is read.
  Bytes withAttrs = seq({hex("02 01 00"), seq({hex("06 03 2A 03 04")}),
                         tlv(4, tlv(0x30, hex("02 01 00 02 01 07"))), hex("A0 02 05 00")});
  // Success also shows that neither the rsaEncryption OID nor algorithm parameters are required,
  // so the entries above that use the same short OID fail for other reasons.
  EXPECT_EQ(unpack(withAttrs, &u), 0u);
}

TEST(Pkcs8Unpack, EveryPrefixIsRefused) {
  std::string key = asn1test::rsaKey(1024);
  ASSERT_TRUE(sh("openssl pkcs8 -topk8 -nocrypt -in " + key + " -outform DER -out sweep.der"));
  Bytes enc = asn1test::readWork("sweep.der");
  Unpacked u;
  // The whole encoding must pass first, so that the refusals below can only come from the
  // truncation. The loop starts at an empty input and ends one byte short.
  ASSERT_EQ(unpack(enc, &u), 0u);
  for (size_t n = 0; n < enc.size(); ++n) {
    Bytes prefix(enc.begin(), enc.begin() + long(n));
    ASSERT_EQ(unpack(prefix, &u), ASN1_WRAPPED_KEY_INVALID) << n;
  }
}
