// format5 RSA private keys on the in-process CardOS card: import of two-part
// and CRT keys, on-card generation, the raw private operation checked against
// OpenSSL, the second-authentication gate, FIPS secure messaging and its
// 1024-bit limit, attributes, size, check, deletion and the undo of a failed
// creation.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "card/os4.h"
#include "support/doubles/f5pin_card.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"

using f5pintest::cardPath;
using f5pintest::commandsWithIns;
using f5pintest::PinCard;
using f5pintest::pinBytes;
using vxtest::Bytes;

namespace {

struct RsaKey {
  Bytes n, e, d, p, q, dp, dq, qinv;
};

Bytes bnBytes(const EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  Bytes b(size_t(BN_num_bytes(bn)));
  BN_bn2bin(bn, b.data());
  BN_free(bn);
  return b;
}

// One OpenSSL key per size, shared by the tests.
const RsaKey& opensslKey(int bits) {
  static RsaKey keys[2];
  RsaKey& k = keys[bits == 2048 ? 1 : 0];
  if (k.n.empty()) {
    EVP_PKEY* pkey = EVP_RSA_gen(unsigned(bits));
    k.n = bnBytes(pkey, OSSL_PKEY_PARAM_RSA_N);
    k.e = bnBytes(pkey, OSSL_PKEY_PARAM_RSA_E);
    k.d = bnBytes(pkey, OSSL_PKEY_PARAM_RSA_D);
    k.p = bnBytes(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    k.q = bnBytes(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    k.dp = bnBytes(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    k.dq = bnBytes(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    k.qinv = bnBytes(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    EVP_PKEY_free(pkey);
  }
  return k;
}

// x^y mod n with OpenSSL's big numbers, as long as n.
Bytes modExp(const Bytes& x, const Bytes& y, const Bytes& n) {
  BN_CTX* c = BN_CTX_new();
  BIGNUM* bx = BN_bin2bn(x.data(), int(x.size()), nullptr);
  BIGNUM* by = BN_bin2bn(y.data(), int(y.size()), nullptr);
  BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
  BIGNUM* r = BN_new();
  BN_mod_exp(r, bx, by, bn, c);
  Bytes out(n.size());
  BN_bn2binpad(r, out.data(), int(out.size()));
  BN_free(bx);
  BN_free(by);
  BN_free(bn);
  BN_free(r);
  BN_CTX_free(c);
  return out;
}

// A PKCS#1 v1.5 signature block of a SHA-256 digest.
Bytes signatureBlock(size_t len) {
  static const uint8_t prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                   0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes digest(32);
  unsigned int dl = 0;
  EVP_Digest("format5", 7, digest.data(), &dl, EVP_sha256(), nullptr);
  Bytes b(len, 0xFF);
  b[0] = 0x00;
  b[1] = 0x01;
  const size_t t = sizeof prefix + 32;
  b[len - t - 1] = 0x00;
  std::memcpy(b.data() + len - t, prefix, sizeof prefix);
  std::memcpy(b.data() + len - 32, digest.data(), 32);
  return b;
}

struct Tmpl {
  Template t;
  Tmpl() { tInit(&t); }
  ~Tmpl() { tFree(&t); }
  // A copy owned by the template (tAddAttr would only point at the bytes).
  void add(CK_ATTRIBUTE_TYPE type, const Bytes& v) {
    TemplateAttr* a = nullptr;
    ASSERT_EQ(tAddAllocAttr(&t, type, int32_t(v.size()), &a), 0ul);
    if (!v.empty()) std::memcpy(a->data, v.data(), v.size());
  }
  void add(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { tAddValue(&t, type, v); }
  Bytes get(CK_ATTRIBUTE_TYPE type) {
    TemplateAttr* a = tFind(&t, type);
    if (a == nullptr || a->data == nullptr || a->size <= 0) return {};
    const uint8_t* p = static_cast<const uint8_t*>(a->data);
    return Bytes(p, p + a->size);
  }
};

void basics(Tmpl& t, bool priv) {
  t.add(CKA_CLASS, CKO_PRIVATE_KEY);
  t.add(CKA_KEY_TYPE, CKK_RSA);
  t.add(CKA_TOKEN, 1);
  t.add(CKA_PRIVATE, priv ? 1 : 0);
  t.add(CKA_SIGN, 1);
  t.add(CKA_DECRYPT, 1);
  t.add(CKA_ID, Bytes{0x01, 0x02});
  // The record's other fields, as the front end always gives them.
  t.add(CKA_START_DATE, Bytes{'2', '0', '2', '5', '0', '1', '0', '1'});
  t.add(CKA_END_DATE, Bytes{'2', '0', '3', '5', '0', '1', '0', '1'});
  t.add(CKA_LABEL, Bytes{'k', 'e', 'y'});
  t.add(CKA_SUBJECT, Bytes{0x30, 0x00});
  t.add(VXCKA_CAPI_KEY_CONTAINER, Bytes{'c'});
}

void importTemplate(Tmpl& t, const RsaKey& k, bool priv = true) {
  basics(t, priv);
  t.add(CKA_MODULUS, k.n);
  t.add(CKA_PUBLIC_EXPONENT, k.e);
  t.add(CKA_PRIVATE_EXPONENT, k.d);
  t.add(CKA_PRIME_1, k.p);
  t.add(CKA_PRIME_2, k.q);
  t.add(CKA_EXPONENT_1, k.dp);
  t.add(CKA_EXPONENT_2, k.dq);
  t.add(CKA_COEFFICIENT, k.qinv);
}

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

struct F5Rsa : ::testing::TestWithParam<bool> {
  PinCard pc;
  CardContext* ctx = nullptr;
  bool fips = false;
  void SetUp() override {
    fips = GetParam();
    pc.setUp(fips);
    ctx = pc.ctx;
    ASSERT_EQ(pc.loginUser(pc.userPin), 0ul);
  }
  CK_RV exec(EngineHandle h, const Bytes& in, Bytes* out) {
    out->assign(in.size(), 0);
    return format5RsaExecPrv(ctx, h, in.data(), in.size(), out->data());
  }
  // File ids of the object directory as the card lists them.
  size_t objects() {
    pc.card.forgetCaches();
    uint16_t* ids = nullptr;
    CK_ULONG n = 0;
    if (cardfs_directory(ctx, &format5Pkcs11Dir, &ids, &n) != 0) return size_t(-1);
    vxFreeMemory(ids);
    return n;
  }
  Os4SelectInfo selectInfo(const std::vector<uint16_t>& p) {
    Os4SelectInfo info{};
    EXPECT_EQ(os4_SELECT_FILE(ctx, p.data(), uint32_t(p.size()), &info), 0ul);
    ctx->currentPath.length = -1;
    return info;
  }
};

// ---- Import and the private operation -------------------------------------------------

TEST_P(F5Rsa, Imported1024BitKeyIsTwoPartsAndComputesLikeOpenSSL) {
  const RsaKey& k = opensslKey(1024);
  Tmpl t;
  importTemplate(t, k);
  EngineHandle h = 0;
  pc.card.slot.sent.clear();
  ASSERT_EQ(format5CreatePrvKey(ctx, &t.t, &h), 0ul);
  EXPECT_EQ(format5HandleClass(h), FORMAT5_CLASS_PRIVATE);
  const std::vector<Bytes> oci = commandsWithIns(pc.card.slot, 0xDA);
  if (!fips) {
    // Security environment, then the modulus and the private exponent, each
    // with its length byte and a zero.
    Bytes n = {0x81, 0x00};
    n.insert(n.end(), k.n.begin(), k.n.begin() + 16);
    Bytes d = {0x81, 0x00};
    d.insert(d.end(), k.d.begin(), k.d.begin() + 16);
    int parts = 0;
    for (const Bytes& c : oci) parts += contains(c, n) || contains(c, d);
    EXPECT_EQ(parts, 2);
  } else {
    // Key parts (PUT DATA OCI) and environment (SECI) go under secure messaging.
    int protectedParts = 0;
    for (const Bytes& c : oci) {
      if (c[3] != 0x6E && c[3] != 0x6D) continue;
      EXPECT_EQ(c[0] & 0x0C, 0x0C) << vxtest::toHex(c);
      ++protectedParts;
    }
    EXPECT_EQ(protectedParts, 3);
  }

  const Bytes block = signatureBlock(128);
  Bytes out;
  pc.card.slot.sent.clear();
  ASSERT_EQ(exec(h, block, &out), 0ul);
  EXPECT_EQ(out, modExp(block, k.d, k.n));
  EXPECT_EQ(modExp(out, k.e, k.n), block);
  const std::vector<Bytes> pso = commandsWithIns(pc.card.slot, 0x2A);
  ASSERT_EQ(pso.size(), 1u);
  EXPECT_EQ(pso[0][0] & 0x0C, fips ? 0x0C : 0x00);
  EXPECT_EQ(ctx->secondAuthKey, nullptr);

  // Also in a later card transaction, by the silent re-login.
  pc.newTransaction();
  pc.card.forgetCaches();
  ASSERT_EQ(exec(h, block, &out), 0ul);
  EXPECT_EQ(out, modExp(block, k.d, k.n));
  // A block that is not the modulus length is refused.
  Bytes shortBlock(127, 1);
  EXPECT_EQ(exec(h, shortBlock, &out), CKR_DATA_LEN_RANGE);
}

TEST_P(F5Rsa, Imported2048BitKeyIsFiveCrtPartsExceptUnderFipsSecureMessaging) {
  const RsaKey& k = opensslKey(2048);
  Tmpl t;
  importTemplate(t, k);
  EngineHandle h = 0;
  const size_t before = objects();
  pc.card.slot.sent.clear();
  if (fips) {
    // A protected PSO DECRYPT cannot carry a 2048-bit block: nothing is made.
    EXPECT_EQ(format5CreatePrvKey(ctx, &t.t, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(objects(), before);
    return;
  }
  ASSERT_EQ(format5CreatePrvKey(ctx, &t.t, &h), 0ul);
  // Five parts of 128 bytes (PUT DATA OCI).
  int parts = 0;
  for (const Bytes& c : commandsWithIns(pc.card.slot, 0xDA)) parts += c[3] == 0x6E;
  EXPECT_EQ(parts, 5);
  int crt = 0;
  for (const Bytes& c : commandsWithIns(pc.card.slot, 0xDA))
    crt += contains(c, Bytes(k.p.begin(), k.p.begin() + 16)) || contains(c, Bytes(k.qinv.end() - 16, k.qinv.end()));
  EXPECT_EQ(crt, 2);
  const Bytes block = signatureBlock(256);
  Bytes out;
  ASSERT_EQ(exec(h, block, &out), 0ul);
  EXPECT_EQ(out, modExp(block, k.d, k.n));
}

TEST_P(F5Rsa, KeyPartsAreLaidOutAtFullLength) {
  const RsaKey& k = opensslKey(1024);
  // A CRT part with an extra leading zero byte is the same number.
  {
    Tmpl t;
    RsaKey padded = k;
    padded.qinv.insert(padded.qinv.begin(), 0x00);
    padded.d.insert(padded.d.begin(), 0x00);
    importTemplate(t, padded);
    EngineHandle h = 0;
    ASSERT_EQ(format5CreatePrvKey(ctx, &t.t, &h), 0ul);
    const Bytes block = signatureBlock(128);
    Bytes out;
    ASSERT_EQ(exec(h, block, &out), 0ul);
    EXPECT_EQ(out, modExp(block, k.d, k.n));
  }
  // A private exponent longer than the modulus is refused before anything is made.
  {
    Tmpl t;
    RsaKey longer = k;
    longer.d.insert(longer.d.begin(), 0x01);
    importTemplate(t, longer);
    const size_t before = objects();
    EngineHandle h = 0;
    EXPECT_EQ(format5CreatePrvKey(ctx, &t.t, &h), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(objects(), before);
  }
}

TEST_P(F5Rsa, NonPrivateKeyIsRefusedOnFipsCards) {
  Tmpl t;
  importTemplate(t, opensslKey(1024), false);
  EngineHandle h = 0;
  const CK_RV rv = format5CreatePrvKey(ctx, &t.t, &h);
  if (fips) {
    EXPECT_EQ(rv, CKR_TEMPLATE_INCONSISTENT);
    return;
  }
  ASSERT_EQ(rv, 0ul);
  // Key reference none: the key DF and object need no PIN.
  Os4SelectInfo info = selectInfo({0x6666, 0x5000, 0x0220, uint16_t(h)});
  EXPECT_EQ(cardfs_get_access(ctx, info.ac, FS_AC_CHANGE_AC), 0x00);
}

// ---- Generation ------------------------------------------------------------------------

TEST_P(F5Rsa, GeneratedKeysSignWithTheModulusAndExponentTheyReturn) {
  for (uint32_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    Tmpl t;
    basics(t, true);
    EngineHandle h = 0;
    const size_t before = objects();
    pc.card.slot.sent.clear();
    if (fips && bits == 2048) {
      EXPECT_EQ(format5GenKeyPair(ctx, bits, &t.t, 65537, &h), CKR_KEY_SIZE_RANGE);
      EXPECT_EQ(objects(), before);
      continue;
    }
    ASSERT_EQ(format5GenKeyPair(ctx, bits, &t.t, 65537, &h), 0ul);
    const Bytes n = t.get(CKA_MODULUS);
    ASSERT_EQ(n.size(), bits / 8);
    EXPECT_EQ(t.get(CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
    // The public-key output file: type 5 and bits/4 + 12 bytes up to 1024
    // bits, type 1 and bits/4 + 13 above (525 for 2048); gone afterwards.
    bool sawOutput = false;
    const uint16_t size = uint16_t(bits > 1024 ? bits / 4 + 13 : bits / 4 + 12);
    for (const Bytes& c : commandsWithIns(pc.card.slot, 0xE0))
      sawOutput |= contains(c, Bytes{0x83, 0x02, 0x00, 0x02}) && contains(c, Bytes{uint8_t(size >> 8), uint8_t(size)});
    EXPECT_TRUE(sawOutput || fips);
    EXPECT_EQ(pc.fileSize({0x6666, 0x5000, 0x0220, uint16_t(h), 0x0002}), -1);
    EXPECT_EQ(objects(), before + 1);

    const Bytes block = signatureBlock(bits / 8);
    Bytes sig;
    ASSERT_EQ(exec(h, block, &sig), 0ul);
    EXPECT_EQ(modExp(sig, Bytes{0x01, 0x00, 0x01}, n), block);
    // The record answers the modulus.
    TemplateAttr a;
    aInit(&a, CKA_MODULUS);
    ASSERT_EQ(format5ReadPrvKeyAttr(ctx, h, &a), 0ul);
    EXPECT_EQ(a.size, int32_t(bits / 8));
    aFree(&a);
  }
}

TEST(F5RsaFips, GenerationUnderTheSoOnlyNamesTheSoKeys) {
  PinCard pc;
  pc.setUp(true);
  CardContext* ctx = pc.ctx;
  ASSERT_EQ(pc.loginSo(pc.soPin), 0ul);
  ASSERT_EQ(ctx->userKey, nullptr);
  Tmpl t;
  basics(t, true);
  EngineHandle h = 0;
  ASSERT_EQ(format5GenKeyPair(ctx, 1024, &t.t, 65537, &h), 0ul);
  Os4SelectInfo info{};
  const uint16_t dir[4] = {0x6666, 0x5000, 0x0220, uint16_t(h)};
  ASSERT_EQ(os4_SELECT_FILE(ctx, dir, 4, &info), 0ul);
  ctx->currentPath.length = -1;
  EXPECT_EQ(cardfs_get_access(ctx, info.ac, FS_AC_CHANGE_AC), 0x21);
  EXPECT_EQ(cardfs_get_access(ctx, info.ac, FS_AC_ADD_OBJECT), 0xFF);  // locked
  EXPECT_EQ(cardfs_get_access(ctx, info.ac, FS_AC_GENERATE), 0xFF);
  EXPECT_EQ(info.sm[2], 0x22);
  EXPECT_EQ(info.sm[3], 0x23);
  EXPECT_EQ(info.sm[18], 0x22);
  EXPECT_EQ(info.sm[19], 0x23);
  EXPECT_EQ(t.get(CKA_MODULUS).size(), 128u);
}

// ---- Second authentication ---------------------------------------------------------------

TEST_P(F5Rsa, AlwaysAuthenticateKeyWorksOncePerSecondLogin) {
  const RsaKey& k = opensslKey(1024);
  Tmpl t;
  importTemplate(t, k);
  t.add(CKA_ALWAYS_AUTHENTICATE, 1);
  t.add(VXCKA_2NDAUTH_PIN, Bytes{'s', 'e', 'c', 'o', 'n', 'd'});
  EngineHandle h = 0;
  ASSERT_EQ(format5CreatePrvKey(ctx, &t.t, &h), 0ul);
  EXPECT_EQ(pc.fileSize({0x6666, 0x5000, 0x0220, uint16_t(h), 0x000F}), 20);

  const Bytes block = signatureBlock(128);
  Bytes out;
  EXPECT_EQ(exec(h, block, &out), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(format5Login2ndAuthPin(ctx, h, pinBytes("wrong"), 5), CKR_PIN_INCORRECT);
  EXPECT_EQ(ctx->secondAuthKey, nullptr);
  ASSERT_EQ(format5Login2ndAuthPin(ctx, h, pinBytes("second"), 6), 0ul);
  EXPECT_NE(ctx->secondAuthKey, nullptr);
  ASSERT_EQ(exec(h, block, &out), 0ul);
  EXPECT_EQ(out, modExp(block, k.d, k.n));
  EXPECT_EQ(ctx->secondAuthKey, nullptr);
  EXPECT_EQ(exec(h, block, &out), CKR_USER_NOT_LOGGED_IN);
  // A second login covers the next operation again, also in a new transaction.
  ASSERT_EQ(format5Login2ndAuthPin(ctx, h, pinBytes("second"), 6), 0ul);
  pc.newTransaction();
  ASSERT_EQ(exec(h, block, &out), 0ul);

  // Without the second PIN the key cannot be made.
  Tmpl t2;
  importTemplate(t2, k);
  t2.add(CKA_ALWAYS_AUTHENTICATE, 1);
  EXPECT_EQ(format5CreatePrvKey(ctx, &t2.t, &h), CKR_TEMPLATE_INCOMPLETE);
}

// ---- Attributes, size, check, deletion, undo ------------------------------------------------

TEST_P(F5Rsa, FixedAttributesSizeCheckAndDeletion) {
  Tmpl t;
  importTemplate(t, opensslKey(1024));
  EngineHandle h = 0;
  ASSERT_EQ(format5CreatePrvKey(ctx, &t.t, &h), 0ul);

  struct Case {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;  // ~0: marked sensitive
  } cases[] = {{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_RSA},        {CKA_PRIVATE, 1},
               {CKA_SENSITIVE, 1},          {CKA_EXTRACTABLE, 0},           {CKA_ALWAYS_SENSITIVE, 1},
               {CKA_PRIVATE_EXPONENT, ~0ul}, {CKA_PRIME_1, ~0ul},            {CKA_COEFFICIENT, ~0ul}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TemplateAttr a;
    aInit(&a, c.type);
    ASSERT_EQ(format5ReadPrvKeyAttr(ctx, h, &a), 0ul);
    if (c.value == ~0ul) {
      EXPECT_EQ(a.error, CKR_ATTRIBUTE_SENSITIVE);
    } else {
      EXPECT_EQ(a.error, 0u);
      EXPECT_EQ(aGet(&a), c.value);
    }
    aFree(&a);
  }
  CK_ULONG size = 0;
  ASSERT_EQ(format5GetSize_PrvKey(ctx, h, &size), 0ul);
  EXPECT_GT(size, 400u);
  EXPECT_EQ(format5CheckBrokenPrvKey(ctx, h), 0ul);

  ASSERT_EQ(format5DelPrvKey(ctx, h), 0ul);
  EXPECT_EQ(pc.fileSize({0x6666, 0x5000, 0x0220, uint16_t(h)}), -1);
  EXPECT_NE(format5CheckBrokenPrvKey(ctx, h), 0ul);
  EXPECT_EQ(objects(), 0u);
}

TEST_P(F5Rsa, FailedRecordRemovesTheKeyDirectory) {
  Tmpl t;
  importTemplate(t, opensslKey(1024));
  // The card refuses the creation of the record file 0001 in the key DF.
  auto sim = pc.card.slot.fallback;
  pc.card.slot.fallback = [&](const Bytes& cmd) {
    if (cmd.size() > 1 && cmd[1] == 0xE0 && !contains(cmd, Bytes{0x82, 0x01, 0x38}) &&
        contains(cmd, Bytes{0x83, 0x02, 0x00, 0x01}))
      return Bytes{0x6A, 0x84};
    return sim(cmd);
  };
  EngineHandle h = 0;
  EXPECT_NE(format5CreatePrvKey(ctx, &t.t, &h), 0ul);
  pc.card.slot.fallback = sim;
  EXPECT_EQ(objects(), 0u);
}

TEST(F5RsaNoPin, CardWithoutPinSignsWithoutLogin) {
  PinCard pc;
  pc.setUp(false, false);
  CardContext* ctx = pc.ctx;
  const RsaKey& k = opensslKey(1024);
  Tmpl t;
  importTemplate(t, k, false);
  t.add(CKA_ALWAYS_AUTHENTICATE, 1);
  t.add(VXCKA_2NDAUTH_PIN, Bytes{'x'});
  EngineHandle h = 0;
  // The second-authentication key needs saved user keys only on FIPS cards.
  ASSERT_EQ(format5CreatePrvKey(ctx, &t.t, &h), 0ul);
  pc.card.forgetCaches();
  pc.card.slot.sent.clear();
  const Bytes block = signatureBlock(128);
  Bytes out(128);
  ASSERT_EQ(format5RsaExecPrv(ctx, h, block.data(), 128, out.data()), 0ul);
  EXPECT_EQ(out, modExp(block, k.d, k.n));
  EXPECT_EQ(commandsWithIns(pc.card.slot, 0x82).size(), 0u);  // no EXTERNAL AUTHENTICATE
}

INSTANTIATE_TEST_SUITE_P(Card, F5Rsa, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Fips" : "Plain"; });

}  // namespace
