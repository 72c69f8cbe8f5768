// Legacy RSA keys on the simulated CardOS card: import of 1024- and 2048-bit
// keys from OpenSSL, on-card generation, index entries and export files, the
// raw private-key operation checked with OpenSSL, key attributes, search by
// modulus, public-only keys, deletion and a full key index.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "card/os4.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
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

// An OpenSSL RSA key and its numbers, big-endian.
struct RsaKey {
  EVP_PKEY* pkey = nullptr;
  Bytes n, e, d, p, q, dp, dq, qinv;
  // Fetches the numbers at fixed widths: for 1024 bits, n and d take 128 bytes and the primes and
  // CRT values 64 each. The public exponent has no fixed width and is taken at its natural length.
  explicit RsaKey(int bits) {
    pkey = EVP_RSA_gen(unsigned(bits));
    n = get(OSSL_PKEY_PARAM_RSA_N, bits / 8);
    e = get(OSSL_PKEY_PARAM_RSA_E, 0);
    d = get(OSSL_PKEY_PARAM_RSA_D, bits / 8);
    p = get(OSSL_PKEY_PARAM_RSA_FACTOR1, bits / 16);
    q = get(OSSL_PKEY_PARAM_RSA_FACTOR2, bits / 16);
    dp = get(OSSL_PKEY_PARAM_RSA_EXPONENT1, bits / 16);
    dq = get(OSSL_PKEY_PARAM_RSA_EXPONENT2, bits / 16);
    qinv = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bits / 16);
  }
  // The struct owns pkey and a plain copy would share it, so helpers take the key by const
  // reference.
  ~RsaKey() { EVP_PKEY_free(pkey); }
  // With pad above 0 the number is filled with leading zeros to that length. Without this, a value
  // that happens to start with a zero byte would come out shorter and fail the comparisons with
  // the card's fixed-width fields. With pad 0 the minimal length is used.
  Bytes get(const char* name, int pad) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    Bytes out(pad > 0 ? size_t(pad) : size_t(BN_num_bytes(bn)));
    BN_bn2binpad(bn, out.data(), int(out.size()));
    BN_free(bn);
    return out;
  }
};

// x^e mod n with OpenSSL's numbers.
Bytes publicOp(const Bytes& n, const Bytes& e, const Bytes& x) {
  BN_CTX* c = BN_CTX_new();
  BIGNUM *bn = BN_bin2bn(n.data(), int(n.size()), nullptr), *be = BN_bin2bn(e.data(), int(e.size()), nullptr),
         *bx = BN_bin2bn(x.data(), int(x.size()), nullptr), *r = BN_new();
  BN_mod_exp(r, bx, be, bn, c);
  // The result is padded to the modulus length, so it can be compared byte for byte with an input
  // block that starts with 00.
  Bytes out(n.size());
  BN_bn2binpad(r, out.data(), int(out.size()));
  BN_free(bn);
  BN_free(be);
  BN_free(bx);
  BN_free(r);
  BN_CTX_free(c);
  return out;
}

// Sets the attributes that do not depend on the key numbers; the caller adds the modulus, exponent
// or size. A private key may only sign and decrypt, a public key only verify.
void keyAttrs(Tmpl& t, CK_OBJECT_CLASS cls) {
  t.n(CKA_CLASS, uint32_t(cls)).b(CKA_TOKEN, true).b(CKA_PRIVATE, cls == CKO_PRIVATE_KEY).n(CKA_KEY_TYPE, CKK_RSA);
  if (cls == CKO_PRIVATE_KEY) {
    for (CK_ATTRIBUTE_TYPE a : {CKA_SENSITIVE, CKA_DECRYPT, CKA_UNWRAP, CKA_SIGN, CKA_SIGN_RECOVER, CKA_DERIVE,
                                CKA_EXTRACTABLE, CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE})
      t.b(a, a == CKA_SIGN || a == CKA_DECRYPT);
  } else {
    for (CK_ATTRIBUTE_TYPE a : {CKA_ENCRYPT, CKA_WRAP, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_DERIVE, CKA_LOCAL})
      t.b(a, a == CKA_VERIFY);
  }
  t.b(CKA_MODIFIABLE, true).s(CKA_START_DATE, "").s(CKA_END_DATE, "");
  t.s(CKA_LABEL, "rsa key").s(CKA_SUBJECT, "").s(CKA_ID, Bytes{0x42});
}

// An RSA key is spread over several places: a two-byte entry in the key index file, an entry in
// the version file, an export file with the public numbers, and a regular object with the
// attributes. The helpers import keys through the legacy layer and then inspect the index and
// export file directly, to see that these parts stay in step.
struct LegacyRsa : ::testing::Test {
  vxtest::F5Os4Card card;
  CardContext* ctx = nullptr;
  void SetUp() override {
    legacy_Init();
    std::string why;
    ASSERT_TRUE(card.setUp(&why)) << why;
    ASSERT_TRUE(card.format()) << "format";
    ASSERT_TRUE(card.createDir({0x6666, 0x1001}, 4096));
    // 128 bytes hold 64 keys at two bytes each. An entry of 00 00 is free, so both files start out
    // empty.
    ASSERT_TRUE(card.createFile({0x6666, 0x1001, 0x1001}, Bytes(128, 0)));
    ASSERT_TRUE(card.createFile({0x6666, 0x1001, 0x1002}, Bytes(128, 0)));
    ctx = &card.ctx;
    // The security environment FE that the private-key operation restores.
    const CardPath dir = lgRsaDirPath();
    // The security environment command below takes no path, so the key directory has to be the
    // selected one when it is sent.
    ASSERT_EQ(cardfs_select(ctx, &dir), 0ul);
    const uint8_t refs[6] = {};
    ASSERT_EQ(os4_PUT_DATA_SECI(ctx, nullptr, 0xFE, 0x00, refs), 0ul);
    (void)cardfs_select(ctx, nullptr);
    ctx->userLoggedIn = 1;
  }
  // Key k has its entry at offset 2 * k. A file of the wrong size gives an empty result, which
  // fails the caller's comparison. The login flag is set again after the raw read for the calls
  // that follow.
  Bytes indexEntry(uint8_t k) {
    Bytes b = card.readRaw({0x6666, 0x1001, 0x1001}, 128);
    ctx->userLoggedIn = 1;
    return b.size() == 128 ? Bytes{b[2 * k], b[2 * k + 1]} : Bytes{};
  }
  // Key k has the file number 2 * k + 2, so key 0 uses 2 and key 1 uses 4. The caches are dropped
  // first so that the data comes from the card. An empty result means the file could not be read,
  // which the tests take as proof of deletion.
  Bytes exportFile(uint8_t k) {
    card.forgetCaches();
    ctx->userLoggedIn = 1;
    const CardPath p = lgRsaFilePath(uint16_t(2 * k + 2));
    uint8_t* data = nullptr;
    CK_ULONG len = 0;
    Bytes out;
    if (cardfs_readWholeFile(ctx, &p, &data, &len) == 0) out.assign(data, data + len);
    // The buffer is allocated by the read and belongs to the caller.
    if (data != nullptr) vxFreeMemory(data);
    return out;
  }
  // The private exponent is passed in both forms; crt adds the two primes and the three values
  // derived from them. The destroyable attribute is given only to switch it off, since its default
  // is on.
  EngineHandle importPrivate(const RsaKey& key, bool crt, bool destroyable = true) {
    Tmpl t;
    keyAttrs(t, CKO_PRIVATE_KEY);
    t.s(CKA_MODULUS, key.n).s(CKA_PUBLIC_EXPONENT, key.e);
    if (crt) {
      t.s(CKA_PRIME_1, key.p).s(CKA_PRIME_2, key.q).s(CKA_EXPONENT_1, key.dp).s(CKA_EXPONENT_2, key.dq);
      t.s(CKA_COEFFICIENT, key.qinv);
    }
    t.s(CKA_PRIVATE_EXPONENT, key.d);
    if (!destroyable) t.b(VXCKA_DESTROYABLE, false);
    EngineHandle h = 0;
    EXPECT_EQ(legacyCreatePrvKey(ctx, t.t(), &h), 0ul);
    return h;
  }
  EngineHandle importPublic(const RsaKey& key) {
    Tmpl t;
    keyAttrs(t, CKO_PUBLIC_KEY);
    t.n(CKA_MODULUS_BITS, uint32_t(key.n.size() * 8)).s(CKA_MODULUS, key.n).s(CKA_PUBLIC_EXPONENT, key.e);
    EngineHandle h = 0;
    EXPECT_EQ(legacyCreatePubKey(ctx, t.t(), &h), 0ul);
    return h;
  }
  // The private operation on the card checked with OpenSSL's public operation.
  void checkPrivateOp(EngineHandle h, const Bytes& n, const Bytes& e) {
    Bytes in(n.size());
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7 + 1);
    // The raw operation needs an input smaller than the modulus. A leading zero byte guarantees
    // that, because the modulus fills its whole length.
    in[0] = 0x00;
    Bytes out(n.size());
    const size_t first = card.slot.sent.size();
    const CK_RV rv = legacyRsaExecPrv(ctx, h, in.data(), in.size(), out.data());
    std::string cmds;
    // Collects the start of every command sent during the operation, so that a failure message
    // shows where the card exchange stopped.
    for (size_t i = first; i < card.slot.sent.size(); ++i) cmds += toHex(card.slot.sent[i]).substr(0, 40) + "\n";
    ASSERT_EQ(rv, 0ul) << cmds;
    // Raising the card's output to the public exponent must give back the input block, which
    // proves that the private key on the card belongs to n and e.
    EXPECT_EQ(toHex(publicOp(n, e, out)), toHex(in));
  }
  // The call must return 0 even when the attribute is refused; the refusal itself arrives through
  // err. cap sets the buffer size offered to the card layer, so a small value tests the length
  // check.
  Bytes readAttr(EngineHandle h, CK_ATTRIBUTE_TYPE type, bool prv, CK_RV* err = nullptr, int cap = 600) {
    TemplateAttr a;
    aInit(&a, type);
    std::vector<uint8_t> buf(size_t(cap > 0 ? cap : 1));
    a.data = buf.data();
    a.size = cap;
    EXPECT_EQ(prv ? legacyReadPrvKeyAttr(ctx, h, &a) : legacyReadPubKeyAttr(ctx, h, &a), 0ul);
    if (err != nullptr) *err = a.error;
    if (a.error != 0 || a.size <= 0) return {};
    return Bytes(buf.begin(), buf.begin() + a.size);
  }
};

TEST_F(LegacyRsa, Import1024IndexExportFileAndPrivateOperation) {
  RsaKey key(1024);
  const EngineHandle h = importPrivate(key, false);
  // The low byte of a private key handle is the key index, counted from 0. Regular objects of
  // other kinds are numbered from 1 instead.
  EXPECT_EQ(h, 0x8100u);
  EXPECT_EQ(toHex(indexEntry(0)), "80 1E");  // 1024/8, whole + private + public + destroyable
  const Bytes ef = exportFile(0);
  ASSERT_GE(ef.size(), 264u);  // 268-byte file, 264 bytes used
  // The second byte is the record length: 0x82 = 130 covers the two bytes after it and 128 bytes
  // of data. One record thus takes 132 bytes, the exponent record starts at offset 132, and both
  // end at 264.
  EXPECT_EQ(toHex(Bytes(ef.begin(), ef.begin() + 4)), "10 82 81 00");
  EXPECT_EQ(toHex(Bytes(ef.begin() + 4, ef.begin() + 132)), toHex(key.n));
  EXPECT_EQ(toHex(Bytes(ef.begin() + 132, ef.begin() + 136)), "11 82 81 00");
  checkPrivateOp(h, key.n, key.e);

  EXPECT_EQ(readAttr(h, CKA_MODULUS, true), key.n);
  EXPECT_EQ(readAttr(h, CKA_PUBLIC_EXPONENT, true), key.e);
  EXPECT_EQ(readAttr(h, CKA_LABEL, true), (Bytes{'r', 's', 'a', ' ', 'k', 'e', 'y'}));
  EXPECT_EQ(readAttr(h, CKA_ALWAYS_AUTHENTICATE, true), Bytes{0});
  EXPECT_EQ(readAttr(h, VXCKA_DESTROYABLE, true), Bytes{1});
  CK_RV err = 0;
  readAttr(h, CKA_PRIVATE_EXPONENT, true, &err);
  EXPECT_EQ(err, CKR_ATTRIBUTE_SENSITIVE);
  // A buffer of 100 bytes cannot take the 128-byte modulus.
  readAttr(h, CKA_MODULUS, true, &err, 100);
  EXPECT_EQ(err, CKR_BUFFER_TOO_SMALL);
  TemplateAttr a;
  // Without a buffer the read only reports the length needed.
  aInit(&a, CKA_MODULUS);
  ASSERT_EQ(legacyReadPrvKeyAttr(ctx, h, &a), 0ul);
  EXPECT_EQ(a.size, 128);
  EXPECT_EQ(legacyCheckBrokenPrvKey(ctx, h), 0ul);

  ListNode head;
  listInit(&head);
  ASSERT_EQ(legacyListPrvKeys(ctx, &head), 0ul);
  ASSERT_NE(head.next, &head);
  EXPECT_EQ(reinterpret_cast<PtrListNode*>(head.next)->value, 0x8100u);
  listFreeAllByOffset(&head, 0);

  Bytes padded = key.n;
  // Two leading zeros make the modulus 130 bytes long. The search must still match it, so it
  // compares the number and not the raw length.
  padded.insert(padded.begin(), {0, 0});
  // Starts at a value that is not the expected index 0, so the check shows that the search wrote
  // it.
  uint8_t k = 0xFF;
  EXPECT_EQ(legacyFindPrvKeyByModulus(ctx, padded.data(), padded.size(), &k), 0ul);
  EXPECT_EQ(k, 0);
  CK_ULONG size = 0;
  ASSERT_EQ(legacyGetSize_PrvKey(ctx, h, &size), 0ul);
  EXPECT_GT(size, 512u);

  ASSERT_EQ(legacyDelPrvKey(ctx, h), 0ul);
  EXPECT_EQ(toHex(indexEntry(0)), "00 00");
  // The output pointers are null because just the status matters. An all-zero entry counts as no
  // key.
  EXPECT_EQ(legacyGetKeyInfo(ctx, 0, nullptr, nullptr, nullptr, nullptr), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(legacyFindPrvKeyByModulus(ctx, key.n.data(), key.n.size(), &k), CKR_FUNCTION_FAILED);
}

TEST_F(LegacyRsa, Import2048WithCrtValues) {
  RsaKey key(2048);
  const EngineHandle h = importPrivate(key, true, false);
  // The flags 5C differ from the 1E of a plain 1024-bit key in two bits: 40 is added for the
  // larger unit, since 2048/8 = 256 does not fit in one byte, and 02 for destroyable is gone.
  EXPECT_EQ(toHex(indexEntry(0)), "20 5C");  // 2048/64 with the 64-bit unit flag; not destroyable
  const Bytes ef = exportFile(0);
  // The 2048-bit file has an outer header of 5 bytes whose length 02 08 is 520. Inside are two
  // records of 4 + 256 = 260 bytes, for modulus and exponent, so 5 + 520 = 525 and the modulus
  // starts at offset 9.
  ASSERT_EQ(ef.size(), 525u);
  EXPECT_EQ(toHex(Bytes(ef.begin(), ef.begin() + 9)), "7F 49 82 02 08 81 82 01 00");
  EXPECT_EQ(toHex(Bytes(ef.begin() + 9, ef.begin() + 265)), toHex(key.n));
  checkPrivateOp(h, key.n, key.e);
  EXPECT_EQ(readAttr(h, VXCKA_DESTROYABLE, true), Bytes{0});
  EXPECT_EQ(readAttr(h, CKA_MODULUS, true), key.n);
}

TEST_F(LegacyRsa, GenerateOnCardAndUseIt) {
  Tmpl t;
  keyAttrs(t, CKO_PRIVATE_KEY);
  EngineHandle h = 0;
  // The size and the exponent are passed as arguments, and the template carries only the
  // attributes. The modulus is created on the card and has to be read back before the operation
  // can be checked.
  ASSERT_EQ(legacyGenKeyPair(ctx, 1024, t.t(), 0x10001, &h), 0ul);
  EXPECT_EQ(h, 0x8100u);
  EXPECT_EQ(toHex(indexEntry(0)), "80 1E");
  const Bytes n = readAttr(h, CKA_MODULUS, true);
  ASSERT_EQ(n.size(), 128u);
  EXPECT_EQ(readAttr(h, CKA_PUBLIC_EXPONENT, true), (Bytes{1, 0, 1}));
  checkPrivateOp(h, n, Bytes{1, 0, 1});
  EngineHandle regular = 0;
  // Generation also made the regular object, found here by its redirector, the key index 0.
  EXPECT_EQ(legacyFindRegularObj(ctx, LEGACY_KIND_PRIVATE, 0, &regular), 0ul);

  Tmpl bad;
  keyAttrs(bad, CKO_PRIVATE_KEY);
  // The refused template must not use up an index entry, which the check of entry 1 confirms.
  bad.b(CKA_ALWAYS_AUTHENTICATE, true);
  EXPECT_EQ(legacyGenKeyPair(ctx, 1024, bad.t(), 0x10001, &h), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(toHex(indexEntry(1)), "00 00");
  // Sizes the index and the export file cannot hold, and an input block that
  // is not the modulus length.
  EXPECT_EQ(legacyGenKeyPair(ctx, 4096, t.t(), 0x10001, &h), CKR_KEY_SIZE_RANGE);
  // 1100 bits are 137.5 bytes, so the size cannot be written as a whole number of bytes.
  EXPECT_EQ(legacyGenKeyPair(ctx, 1100, t.t(), 0x10001, &h), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(toHex(indexEntry(1)), "00 00");
  // 64 bytes are offered to a 128-byte key.
  uint8_t in[64] = {}, out[128];
  EXPECT_EQ(legacyRsaExecPrv(ctx, 0x8100, in, sizeof in, out), CKR_DATA_LEN_RANGE);
}

TEST_F(LegacyRsa, DeletingThePrivateKeyOfAPairKeepsItsPublicKey) {
  // A generated pair: the public key object names the private key's index.
  Tmpl t;
  keyAttrs(t, CKO_PRIVATE_KEY);
  EngineHandle prv = 0;
  ASSERT_EQ(legacyGenKeyPair(ctx, 1024, t.t(), 0x10001, &prv), 0ul);
  const Bytes n = readAttr(prv, CKA_MODULUS, true);
  Tmpl p;
  keyAttrs(p, CKO_PUBLIC_KEY);
  p.n(CKA_MODULUS_BITS, 1024);
  EngineHandle pub = 0;
  // The public object gets the private key's index as its redirector. Its template has no modulus,
  // so the value read below can come only from the shared export file.
  ASSERT_EQ(legacyCreateRegularObj(ctx, p.t(), int(prv & 0xFF), &pub), 0ul);
  ASSERT_EQ(readAttr(pub, CKA_MODULUS, false), n);

  // Removing the private half clears one flag: 1E without 08 gives 16. The export file has to stay
  // as long as the public object still reads its modulus from it.
  ASSERT_EQ(legacyDelPrvKey(ctx, prv), 0ul);
  // The public key stays whole: its entry (public flag only) and export file.
  EXPECT_EQ(toHex(indexEntry(0)), "80 16");
  EXPECT_EQ(readAttr(pub, CKA_MODULUS, false), n);
  EXPECT_EQ(readAttr(pub, CKA_PUBLIC_EXPONENT, false), (Bytes{1, 0, 1}));
  EXPECT_FALSE(exportFile(0).empty());
  ListNode keys;
  listInit(&keys);
  ASSERT_EQ(legacyListPrvKeys(ctx, &keys), 0ul);
  // The index entry is still in use, but without the private flag it is not listed as a private
  // key.
  EXPECT_EQ(keys.next, &keys);
  listFreeAllByOffset(&keys, 0);
  // With the public half gone nothing uses the key any more, so now the entry is cleared and the
  // export file removed.
  ASSERT_EQ(legacyDelPubKey(ctx, pub), 0ul);
  EXPECT_EQ(toHex(indexEntry(0)), "00 00");
  EXPECT_TRUE(exportFile(0).empty());
}

TEST_F(LegacyRsa, PublicKeyAloneAndKeyIndexLimits) {
  RsaKey key(1024);
  const EngineHandle pub = importPublic(key);
  // A public key handle carries the number of its regular object, counted from 1, and not the key
  // index, which is 0 here.
  EXPECT_EQ(pub, 0x0001u);
  EXPECT_EQ(toHex(indexEntry(0)), "80 16");
  EXPECT_EQ(readAttr(pub, CKA_MODULUS, false), key.n);
  EXPECT_EQ(readAttr(pub, CKA_PUBLIC_EXPONENT, false), key.e);
  uint8_t k = 0;
  // The modulus is stored on the card, but the search considers private keys only.
  EXPECT_EQ(legacyFindPrvKeyByModulus(ctx, key.n.data(), key.n.size(), &k), CKR_FUNCTION_FAILED);
  CK_ULONG size = 0;
  ASSERT_EQ(legacyGetSize_PubKey(ctx, pub, &size), 0ul);
  EXPECT_GT(size, 64u);
  ASSERT_EQ(legacyDelPubKey(ctx, pub), 0ul);
  EXPECT_EQ(toHex(indexEntry(0)), "00 00");
  EXPECT_TRUE(exportFile(0).empty());

  // Valid indexes run from 0 to 63, so 64 is the first one outside the file.
  EXPECT_EQ(legacyGetKeyInfo(ctx, 64, nullptr, nullptr, nullptr, nullptr), CKR_OBJECT_HANDLE_INVALID);
  Bytes full(128);
  // Marks all 64 entries as 1024-bit keys with flags 14, the public-only 16 without the
  // destroyable bit, so no free entry is left.
  for (int i = 0; i < 64; ++i) {
    full[2 * i] = 0x80;
    full[2 * i + 1] = 0x14;
  }
  ASSERT_TRUE(card.writeRaw({0x6666, 0x1001, 0x1001}, 0, full));
  // Every entry with its version entry (a PKCS#11 key), key 3 of another entity.
  Bytes versions(128);
  for (int i = 0; i < 64; ++i) {
    versions[2 * i] = i == 3 ? 7 : 2;
    versions[2 * i + 1] = 1;
  }
  ASSERT_TRUE(card.writeRaw({0x6666, 0x1001, 0x1002}, 0, versions));
  // The files were changed behind the legacy layer, so cached contents must go before the next
  // call looks for a free entry.
  card.forgetCaches();
  ctx->userLoggedIn = 1;
  Tmpl t;
  keyAttrs(t, CKO_PUBLIC_KEY);
  t.n(CKA_MODULUS_BITS, 1024).s(CKA_MODULUS, key.n).s(CKA_PUBLIC_EXPONENT, key.e);
  EngineHandle h = 0;
  // A full index is reported as lack of memory on the card.
  EXPECT_EQ(legacyCreatePubKey(ctx, t.t(), &h), CKR_DEVICE_MEMORY);
  // A version entry of another entity is a damaged key.
  EXPECT_EQ(legacyGetKeyInfo(ctx, 3, nullptr, nullptr, nullptr, nullptr), CKR_DEVICE_ERROR);
}

TEST_F(LegacyRsa, SecondAuthenticationFeatureObjectWithoutPolicyFile) {
  // Reads one numeric attribute of the feature object. It takes no handle, because the object is
  // addressed by the function alone.
  auto num = [&](CK_ATTRIBUTE_TYPE type) {
    TemplateAttr a;
    aInit(&a, type);
    EXPECT_EQ(legacyRead2ndAuthAttr(ctx, &a), 0ul);
    return aGet(&a);
  };
  EXPECT_EQ(num(CKA_CLASS), CKO_HW_FEATURE);
  EXPECT_EQ(num(CKA_HW_FEATURE_TYPE), vxckh_2ndAuth);
  EXPECT_EQ(num(VXCKA_OWNER), CK_TRUE);
  EXPECT_EQ(num(CKA_MODIFIABLE), CK_TRUE);
  EXPECT_EQ(num(VXCKA_2NDAUTH_CREATE), 0u);
  TemplateAttr a;
  aInit(&a, CKA_LABEL);
  // An attribute the feature object does not have is refused through a.error, while the call
  // itself succeeds.
  EXPECT_EQ(legacyRead2ndAuthAttr(ctx, &a), 0ul);
  EXPECT_EQ(a.error, CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_F(LegacyRsa, DamagedExportFileIsRefused) {
  RsaKey key(1024);
  const EngineHandle h = importPrivate(key, false);
  Bytes ef = exportFile(0);
  ASSERT_GE(ef.size(), 264u);
  const CardPath p = lgRsaFilePath(2);
  // Images the parser must refuse: a modulus record of another length than
  // the key size, an exponent record running past the end of the file.
  Bytes wrongModulus = ef;
  // Byte 1 is the length of the modulus record. 0x42 = 66 leaves 64 bytes of data after the
  // two-byte prefix, half of what the index entry says.
  wrongModulus[1] = 0x42;
  Bytes longExponent = ef;
  // The exponent record starts at offset 132, so its length is at 133. With 0xF0 = 240 the record
  // would end at 134 + 240 = 374, past the end of the file.
  longExponent[5 + 128] = 0xF0;
  for (const Bytes& image : {wrongModulus, longExponent}) {
    card.forgetCaches();
    ctx->userLoggedIn = 1;
    FsFileInfo info{};
    ASSERT_EQ(cardfs_getFileInfo(ctx, &p, &info), 0ul);
    // The damaged image is placed in the cache and the card keeps the good file, so each round
    // starts by dropping the caches and with them the previous image.
    ASSERT_EQ(cardfs_setCachedFileData(ctx, &p, 1, image.data(), image.size()), 0ul);
    TemplateAttr a;
    aInit(&a, CKA_MODULUS);
    uint8_t buf[128];
    a.data = buf;
    a.size = 128;
    EXPECT_EQ(legacyReadPrvKeyAttr(ctx, h, &a), CKR_DEVICE_ERROR) << image.size() << " " << toHex(image).substr(0, 30);
    aInit(&a, CKA_PUBLIC_EXPONENT);
    uint8_t e[8];
    a.data = e;
    a.size = 8;
    // Both attributes must fail for both images: the file is refused as a whole, even when the
    // damage lies in the record that was not asked for.
    EXPECT_EQ(legacyReadPrvKeyAttr(ctx, h, &a), CKR_DEVICE_ERROR);
  }
}

}  // namespace
