// Crypto contexts: selectors, ECB/CBC/buffered CBC with padding, CBC-MAC and
// retail MAC, hashes, RC4 and the random source, against published vectors
// and OpenSSL computing the same thing.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>
#include <vector>

#include "CRYPTO/crypto.h"
#include "CRYPTO/crypto_internal.h"
#include "CRYPTO/hexutil.h"

namespace {

constexpr unsigned long kOk = VX_OK, kBadArg = VX_E_BAD_ARGUMENT, kBadData = VX_E_BAD_DATA,
                        kBadLen = VX_E_BAD_LENGTH;

// Owns one context for the length of a scope. The destructor frees it even when a failed ASSERT
// returns early, and a Ctx declared inside a loop gives each pass a zeroed context of its own.
struct Ctx {
  CryptoContext c{};
  ~Ctx() { vxCryptoFree(&c); }
};

// Runs every AES test with the processor's AES instructions and with OpenSSL's AES.
class AesPaths : public ::testing::TestWithParam<bool> {
 protected:
  // The hardware switch is global, not part of a context, so it is set before the test body makes
  // its first context and put back to true afterwards for tests outside this suite.
  void SetUp() override { vxcrypto::setAesHardware(GetParam()); }
  void TearDown() override { vxcrypto::setAesHardware(true); }
};

TEST_P(AesPaths, Fips197AppendixC) {
  const Bytes plain = H("00112233445566778899aabbccddeeff");
  struct V {
    const char *key, *cipher;
  } v[] = {{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
           {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
           {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"}};
  // The key length alone picks the AES variant: 16, 24 or 32 bytes under the same selector.
  // Encryption and decryption each need their own context, because the direction (0 or 1) is fixed
  // at init.
  for (const auto& t : v) {
    Bytes key = H(t.key), out(16), back(16);
    Ctx e, d;
    ASSERT_EQ(vxCryptoEcbInit(&e.c, vxCryptoAlgAES, 0, key.data(), int(key.size())), kOk);
    ASSERT_EQ(vxCryptoEcb(&e.c, plain.data(), 16, out.data()), kOk);
    EXPECT_EQ(Hex(out), t.cipher);
    ASSERT_EQ(vxCryptoEcbInit(&d.c, vxCryptoAlgAES, 1, key.data(), int(key.size())), kOk);
    ASSERT_EQ(vxCryptoEcb(&d.c, out.data(), 16, back.data()), kOk);
    EXPECT_EQ(back, plain);
  }
}

TEST_P(AesPaths, Sp800_38aCbcRawAndBufferedInPlace) {
  const Bytes key = H("2b7e151628aed2a6abf7158809cf4f3c"), iv = H("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = H(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
  // Input and output are the same buffer from here on. Decrypting in place is the harder case:
  // each ciphertext block is needed to unmask the block after it, so it must be kept before the
  // plaintext overwrites it.
  Bytes buf = plain;
  Ctx e, d, f;
  ASSERT_EQ(vxCryptoCbcInit(&e.c, vxCryptoAlgAES, 0, key.data(), 16, iv.data(), 16), kOk);
  ASSERT_EQ(vxCryptoCbcRaw(&e.c, buf.data(), 32, buf.data()), kOk);  // chain carries over
  ASSERT_EQ(vxCryptoCbcRaw(&e.c, buf.data() + 32, 32, buf.data() + 32), kOk);
  EXPECT_EQ(Hex(buf), cipher);
  ASSERT_EQ(vxCryptoCbcInit(&d.c, vxCryptoAlgAES, 1, key.data(), 16, iv.data(), 16), kOk);
  ASSERT_EQ(vxCryptoCbcRaw(&d.c, buf.data(), 64, buf.data()), kOk);
  EXPECT_EQ(buf, plain);
  Bytes out(64);
  int n = -1;
  ASSERT_EQ(vxCryptoCbcInit(&f.c, vxCryptoAlgAES, 0, key.data(), 16, iv.data(), 16), kOk);
  // A final may take all the data with no update before it. Mode 0 adds no padding, so 64 bytes in
  // give exactly 64 out, and the result must equal the raw path. Starting n at -1 shows that the
  // call really set it.
  ASSERT_EQ(vxCryptoCbcFinal(&f.c, plain.data(), 64, 0, out.data(), &n), kOk);
  EXPECT_EQ(n, 64);
  EXPECT_EQ(Hex(out), cipher);
}

INSTANTIATE_TEST_SUITE_P(Crypto, AesPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Hardware" : "OpenSsl"; });

TEST(Des3, Sp800_67ExampleAndTwoKeyForm) {
  const Bytes key = H("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  // Three 8-byte blocks. The odd spelling belongs to the published example; correcting it would
  // change the ciphertext expected below.
  const Bytes plain = S("The qufck brown fox jump");
  Bytes out(24);
  Ctx e;
  ASSERT_EQ(vxCryptoEcbInit(&e.c, vxCryptoAlgDES3, 0, key.data(), 24), kOk);
  ASSERT_EQ(vxCryptoEcb(&e.c, plain.data(), 24, out.data()), kOk);
  EXPECT_EQ(Hex(out), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
  // K1||K2 equals K1||K2||K1.
  const Bytes k2 = H("0123456789ABCDEF23456789ABCDEF01"), k3 = H("0123456789ABCDEF23456789ABCDEF010123456789ABCDEF");
  Bytes a(24), b(24);
  Ctx x, y;
  ASSERT_EQ(vxCryptoEcbInit(&x.c, vxCryptoAlgDES3, 0, k2.data(), 16), kOk);
  ASSERT_EQ(vxCryptoEcbInit(&y.c, vxCryptoAlgDES3, 0, k3.data(), 24), kOk);
  ASSERT_EQ(vxCryptoEcb(&x.c, plain.data(), 24, a.data()), kOk);
  ASSERT_EQ(vxCryptoEcb(&y.c, plain.data(), 24, b.data()), kOk);
  EXPECT_EQ(a, b);
}

TEST(Rc2Context, SelectorUsesEightBitsPerKeyByte) {
  const Bytes key = H("88bca90e90875a7f0f79c384627bafb2"), zero(8, 0);
  Bytes out(8);
  Ctx e;
  // RC2 output depends on the effective key bits as well as on the key bytes. The expected value
  // holds for 16 * 8 = 128 effective bits; the same key with another setting gives a different
  // block.
  ASSERT_EQ(vxCryptoEcbInit(&e.c, vxCryptoAlgRC2, 0, key.data(), 16), kOk);
  ASSERT_EQ(vxCryptoEcb(&e.c, zero.data(), 8, out.data()), kOk);
  EXPECT_EQ(Hex(out), "2269552ab0f85ca6");
}

// ---- differential buffered CBC against OpenSSL EVP ----

struct Alg {
  const char* name;
  vxCryptoSelector sel;
  // Kept as a function to call, so the table can be built statically and the cipher is looked up
  // only when evpCbcNoPad runs, after the test has loaded the providers.
  const EVP_CIPHER* (*evp)();
  // Both in bytes. The length is needed beside the selector because one selector serves several
  // rows: AES has three key lengths here and triple DES has two.
  int keyLen, block;
};

const Alg kAlgs[] = {
    {"aes128", vxCryptoAlgAES, EVP_aes_128_cbc, 16, 16}, {"aes192", vxCryptoAlgAES, EVP_aes_192_cbc, 24, 16},
    {"aes256", vxCryptoAlgAES, EVP_aes_256_cbc, 32, 16}, {"des3", vxCryptoAlgDES3, EVP_des_ede3_cbc, 24, 8},
    {"des3-2key", vxCryptoAlgDES3, EVP_des_ede_cbc, 16, 8},
    // Single DES and RC2 (128-bit effective key) come from OpenSSL's legacy provider.
    {"des", vxCryptoAlgDES, EVP_des_cbc, 8, 8},      {"rc2", vxCryptoAlgRC2, EVP_rc2_cbc, 16, 8},
};

// Keeps OpenSSL's legacy and default providers loaded for one test.
struct LegacyProviders {
  // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself.
  // Loading only the legacy provider would therefore take away AES and triple DES, so both are
  // loaded.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  ~LegacyProviders() {
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);
  }
};

// Reference CBC with OpenSSL's own padding switched off, so the input must already be whole
// blocks; callers run it through pad() first. That lets one function check padding modes that EVP
// does not offer.
Bytes evpCbcNoPad(const Alg& a, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex(c, a.evp(), nullptr, key.data(), iv.data(), enc ? 1 : 0), 1) << a.name;
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(c, out.data(), &n, in.data(), int(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(size_t(n + m));
  return out;
}

// Reference padding. Mode 1 adds 1 to B bytes that each hold the count, mode 2 adds 0x80 and then
// zeros, mode 3 adds zeros only to a partial block, and mode 0 adds nothing. With B = 8, an 8-byte
// input grows to 16 in modes 1 and 2 but stays 8 in mode 3, and an empty input stays empty in mode
// 3.
Bytes pad(const Bytes& in, int mode, int B) {
  Bytes p = in;
  int r = int(in.size() % B);
  if (mode == 1) p.insert(p.end(), size_t(B - r), uint8_t(B - r));
  if (mode == 2) {
    p.push_back(0x80);
    while (p.size() % B) p.push_back(0);
  }
  if (mode == 3)
    while (p.size() % B) p.push_back(0);
  return p;
}

// Feeds data through updates of random sizes and a final; checks after every
// call that the length query answered exactly what the call wrote.
Bytes runBuffered(CryptoContext* c, const Bytes& data, int mode, std::mt19937& rng, size_t finalPart) {
  Bytes out;
  // Everything except the last finalPart bytes goes through updates. finalPart must not exceed
  // data.size(), or the unsigned subtraction wraps around.
  size_t pos = 0, updEnd = data.size() - finalPart;
  while (pos < updEnd) {
    // Pieces are 0 to 39 bytes long, so they fall below, on and across block borders. A draw of 0
    // makes an empty update and the loop simply goes round again.
    size_t n = std::min<size_t>(updEnd - pos, rng() % 40);
    int q = -1, w = -1;
    // A null output asks only for the length and must leave the context unchanged, since the same
    // bytes are passed again just below. EXPECT is used because ASSERT cannot appear in a function
    // that returns a value.
    EXPECT_EQ(vxCryptoCbc(c, data.data() + pos, int(n), nullptr, &q), kOk);
    // The extra byte keeps the pointer non-null when the answer is 0. An empty vector may return
    // null from data(), and the real call would then be taken for another length query.
    Bytes buf(size_t(q) + 1);
    EXPECT_EQ(vxCryptoCbc(c, data.data() + pos, int(n), buf.data(), &w), kOk);
    EXPECT_EQ(q, w);
    out.insert(out.end(), buf.begin(), buf.begin() + w);
    pos += n;
  }
  int q = -1, w = -1;
  EXPECT_EQ(vxCryptoCbcFinal(c, data.data() + pos, int(finalPart), mode, nullptr, &q), kOk);
  Bytes buf(size_t(q) + 1);
  EXPECT_EQ(vxCryptoCbcFinal(c, data.data() + pos, int(finalPart), mode, buf.data(), &w), kOk);
  EXPECT_EQ(q, w) << "mode " << mode;
  out.insert(out.end(), buf.begin(), buf.begin() + w);
  return out;
}

TEST(BufferedCbc, MatchesOpenSslForEveryAlgorithmModeAndSplit) {
  LegacyProviders providers;
  ASSERT_NE(providers.legacy, nullptr);
  // The fixed seed makes lengths and split points repeat from run to run. Keys, IVs and data come
  // from RAND_bytes and differ each time.
  std::mt19937 rng(12345);
  for (bool hw : {true, false}) {
    vxcrypto::setAesHardware(hw);
    for (const Alg& a : kAlgs) {
      for (int mode = 0; mode <= 3; ++mode) {
        for (int round = 0; round < 25; ++round) {
          const int B = a.block;
          size_t len = rng() % 200;
          // Mode 0 cannot complete a partial block, so the total is cut to whole blocks: 45 bytes
          // with B = 16 become 32. The final part is rounded down in the same way below, which
          // leaves the updates a whole number of blocks too.
          if (mode == 0) len -= len % B;
          Bytes key(static_cast<size_t>(a.keyLen)), iv(static_cast<size_t>(B)), data(len);
          RAND_bytes(key.data(), a.keyLen);
          RAND_bytes(iv.data(), B);
          if (len) RAND_bytes(data.data(), int(len));
          size_t finalPart = len ? rng() % (len + 1) : 0;
          if (mode == 0) finalPart -= finalPart % B;
          Ctx e;
          ASSERT_EQ(vxCryptoCbcInit(&e.c, a.sel, 0, key.data(), a.keyLen, iv.data(), B), kOk);
          Bytes cipher = runBuffered(&e.c, data, mode, rng, finalPart);
          ASSERT_EQ(Hex(cipher), Hex(evpCbcNoPad(a, key, iv, pad(data, mode, B), true)))
              << a.name << " mode " << mode << " len " << len;
          if (mode == 3) continue;  // zero padding cannot be removed
          Ctx d;
          ASSERT_EQ(vxCryptoCbcInit(&d.c, a.sel, 1, key.data(), a.keyLen, iv.data(), B), kOk);
          // Unlike the encryption side, this split is not rounded in mode 0, so the final may have
          // to join bytes held from earlier updates with its own. An empty ciphertext, from mode 0
          // with no data, leaves the round before the minimum of 1 is used.
          size_t fp = cipher.size() ? rng() % (cipher.size() + 1) : 0;
          fp = std::max<size_t>(fp, 1);  // the final must see the held block
          if (cipher.empty()) continue;
          Bytes plain = runBuffered(&d.c, cipher, mode, rng, std::min(fp, cipher.size()));
          ASSERT_EQ(Hex(plain), Hex(data)) << a.name << " mode " << mode << " len " << len;
        }
      }
    }
  }
  vxcrypto::setAesHardware(true);
}

// ---- edge cases of the buffered modes ----

struct DesFixture : ::testing::Test {
  Bytes key = H("0123456789abcdef");
  Ctx c;
  // Not done in SetUp because each test picks its own direction. The null IV of length 0 stands
  // for an all-zero IV, the same start that encryptRaw uses, so its output can be fed to this
  // context.
  void init(int dir) { ASSERT_EQ(vxCryptoCbcInit(&c.c, vxCryptoAlgDES, dir, key.data(), 8, nullptr, 0), kOk); }
  // Encrypts one block raw under the same key and zero IV (to build inputs).
  Bytes encryptRaw(const Bytes& plain) {
    // A separate context keeps the chain and pending bytes of c untouched. The plaintext must be
    // whole 8-byte blocks, because the raw call adds no padding.
    Ctx e;
    vxCryptoCbcInit(&e.c, vxCryptoAlgDES, 0, key.data(), 8, nullptr, 0);
    Bytes out(plain.size());
    vxCryptoCbcRaw(&e.c, plain.data(), int(plain.size()), out.data());
    return out;
  }
};

TEST_F(DesFixture, EcbAndRawLengths) {
  init(0);
  uint8_t buf[16] = {};
  EXPECT_EQ(vxCryptoEcb(&c.c, buf, 0, buf), kOk);
  EXPECT_EQ(vxCryptoCbcRaw(&c.c, buf, 0, buf), kOk);
  // 12 bytes are one and a half DES blocks. The raw and ECB calls hold nothing back for later, so
  // they refuse a partial block, while a length of 0 is accepted as nothing to do.
  EXPECT_EQ(vxCryptoEcb(&c.c, buf, 12, buf), kBadLen);
  EXPECT_EQ(vxCryptoCbcRaw(&c.c, buf, 12, buf), kBadLen);
  EXPECT_EQ(vxCryptoCbcRaw(&c.c, nullptr, 8, buf), kBadArg);
  // Lengths whose output would not fit an int are refused before any work.
  int n = 0;
  // Three bytes are now pending and count towards the next output. INT_MAX + 3 bytes contain
  // 2147483648 bytes of whole blocks, one more than an int holds. For the final, INT_MAX - 8 + 3 =
  // 2147483642, which mode 1 pads to the same 2147483648.
  ASSERT_EQ(vxCryptoCbc(&c.c, buf, 3, buf, &n), kOk);
  EXPECT_EQ(vxCryptoCbc(&c.c, buf, INT_MAX, nullptr, &n), kBadLen);
  EXPECT_EQ(vxCryptoCbcFinal(&c.c, buf, INT_MAX - 8, 1, nullptr, &n), kBadLen);
}

TEST_F(DesFixture, Pkcs5FinalOfTwoBlocksWritesThree) {
  init(0);
  Bytes data(16, 0x11), out(32);
  int q = 0, n = 0;
  // Mode 1 always adds padding, so data that already ends on a block border gains a full block of
  // 0x08 bytes: 16 + 8 = 24. A caller that sizes its buffer by the input length alone would be one
  // block short.
  ASSERT_EQ(vxCryptoCbcFinal(&c.c, data.data(), 16, 1, nullptr, &q), kOk);
  EXPECT_EQ(q, 24);
  ASSERT_EQ(vxCryptoCbcFinal(&c.c, data.data(), 16, 1, out.data(), &n), kOk);
  EXPECT_EQ(n, 24);
  Bytes padded = data;
  padded.insert(padded.end(), 8, 0x08);
  EXPECT_EQ(Hex(out.data(), 24), Hex(encryptRaw(padded)));
}

TEST_F(DesFixture, Mode3FinalWithNothingPendingWritesAndAnswersNothing) {
  init(0);
  Bytes data(8, 0x22), out(16);
  int q = -1, n = -1;
  // The data is exactly one block, so zero padding has nothing to fill. Both the query and the
  // write must say 8, not 16.
  ASSERT_EQ(vxCryptoCbcFinal(&c.c, data.data(), 8, 3, nullptr, &q), kOk);
  ASSERT_EQ(vxCryptoCbcFinal(&c.c, data.data(), 8, 3, out.data(), &n), kOk);
  EXPECT_EQ(q, 8);
  EXPECT_EQ(n, 8);
}

TEST_F(DesFixture, DecryptionHoldsTheLastBlock) {
  Bytes plain = S("ABCDEFGH"), second = S("12345678");
  Bytes all = plain;
  all.insert(all.end(), second.begin(), second.end());
  Bytes cipher = encryptRaw(all);
  init(1);
  Bytes out(16);
  int q = -1, n = -1;
  // An update cannot know whether a whole block is the last one, whose padding the final must
  // remove. Of 12 bytes it releases the first 8, because more data follows them. The next 4
  // complete the second block, which is held back (n is 0) until the final releases it without any
  // new input.
  ASSERT_EQ(vxCryptoCbc(&c.c, cipher.data(), 12, nullptr, &q), kOk);
  ASSERT_EQ(vxCryptoCbc(&c.c, cipher.data(), 12, out.data(), &n), kOk);
  EXPECT_EQ(q, 8);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), plain);
  ASSERT_EQ(vxCryptoCbc(&c.c, cipher.data() + 12, 4, out.data(), &n), kOk);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(vxCryptoCbcFinal(&c.c, nullptr, 0, 0, out.data(), &n), kOk);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), second);
}

TEST_F(DesFixture, DecryptionFinalErrors) {
  struct Case {
    const char* name;
    // The whole block as it looks after decryption, padding included. keep is the number of bytes
    // left once the padding is removed, and 0 for the rejected rows. In 4142434445030303 the last
    // byte says 3 and the last three bytes agree, so 8 - 3 = 5 remain; in the ISO row, 41 80 and
    // zeros leave 1.
    Bytes lastPlain;
    int mode;
    unsigned long rv;
    int keep;
  } cases[] = {
      {"pkcs7 pad 0 is bad", H("4142434445464700"), 1, kBadData, 0},
      {"pkcs7 pad 9 > block", H("4142434445464709"), 1, kBadData, 0},
      {"pkcs7 pads differ", H("4142434445030203"), 1, kBadData, 0},
      {"pkcs7 ok", H("4142434445030303"), 1, kOk, 5},
      {"iso single byte", H("4180000000000000"), 2, kOk, 1},
      {"iso all zero", H("0000000000000000"), 2, kBadData, 0},
      {"iso no 80", H("4142000000000000"), 2, kBadData, 0},
      {"mode 3 decrypt", H("4142000000000000"), 3, kBadArg, 0},
      {"mode 0 whole", H("4142434445464700"), 0, kOk, 8},
  };
  for (const auto& t : cases) {
    // Raw encryption adds no padding of its own, so malformed endings reach the decrypting final
    // exactly as written in the table.
    Bytes cipher = encryptRaw(t.lastPlain);
    Ctx d;
    ASSERT_EQ(vxCryptoCbcInit(&d.c, vxCryptoAlgDES, 1, key.data(), 8, nullptr, 0), kOk);
    Bytes out(8);
    int q = -1, n = -1;
    // Here the length depends on the decrypted padding, so even a query has to look at the last
    // block and report the same error as the real call. It must not use the block up, because the
    // next call passes the same input and expects the same answer.
    EXPECT_EQ(vxCryptoCbcFinal(&d.c, cipher.data(), 8, t.mode, nullptr, &q), t.rv) << t.name;
    EXPECT_EQ(vxCryptoCbcFinal(&d.c, cipher.data(), 8, t.mode, out.data(), &n), t.rv) << t.name;
    if (t.rv == kOk) {
      EXPECT_EQ(q, t.keep) << t.name;
      EXPECT_EQ(n, t.keep) << t.name;
      EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(t.lastPlain.begin(), t.lastPlain.begin() + t.keep));
    }
  }
  Ctx fresh;
  ASSERT_EQ(vxCryptoCbcInit(&fresh.c, vxCryptoAlgDES, 1, key.data(), 8, nullptr, 0), kOk);
  uint8_t out[8];
  int n = 0;
  // With nothing fed at all there is no block to take padding from. That is a length error,
  // distinct from the data error given for a block with wrong padding.
  EXPECT_EQ(vxCryptoCbcFinal(&fresh.c, nullptr, 0, 1, out, &n), kBadLen);
}

TEST(Selectors, ArgumentChecks) {
  uint8_t key[32] = {1};
  // One context serves all the refused calls: a selector of the wrong kind for the init, an IV
  // shorter than the block, a wrong key length, and a direction other than 0 or 1. Selectors are
  // also called directly here, so they have to check their arguments without help from an init
  // function.
  Ctx c;
  EXPECT_EQ(vxCryptoStreamInit(&c.c, vxCryptoAlgAES, key, 16), kBadArg);
  EXPECT_EQ(vxCryptoEcbInit(&c.c, vxCryptoAlgSHA1, 0, key, 0), kBadArg);
  EXPECT_EQ(vxCryptoCbcInit(&c.c, vxCryptoAlgAES, 0, key, 16, key, 8), kBadArg);
  EXPECT_EQ(vxCryptoAlgAES(&c.c, 0, key, 20), kBadArg);
  EXPECT_EQ(vxCryptoAlgAES(&c.c, 2, key, 16), kBadArg);
  EXPECT_EQ(vxCryptoAlgDES(&c.c, 0, key, 16), kBadArg);
  EXPECT_EQ(vxCryptoAlgDES3(&c.c, 0, key, 8), kBadArg);
  EXPECT_EQ(vxCryptoAlgRC2(&c.c, 0, key, 0), kBadArg);
  EXPECT_EQ(vxCryptoAlgRC4(&c.c, 0, key, 0), kBadArg);
  EXPECT_EQ(vxCryptoAlgAES(nullptr, 0, key, 16), kBadArg);
  EXPECT_EQ(vxCryptoFree(nullptr), kBadArg);
  EXPECT_EQ(vxCryptoHashUpdate(&c.c, nullptr, 0), kOk);
  // A context never filled is refused, not called through null pointers.
  CryptoContext zero{};
  int n = 0;
  EXPECT_EQ(vxCryptoCbc(&zero, key, 8, key, &n), kBadArg);
  EXPECT_EQ(vxCryptoEcb(&zero, key, 8, key), kBadArg);
  EXPECT_EQ(vxCryptoMacUpdate(&zero, key, 8), kBadArg);
}

// ---- CBC-MAC and retail MAC ----

Bytes desCbcMacOracle(const Bytes& key24, const Bytes& padded, bool retail) {
  // Computes the MAC as the last block of a zero-IV CBC encryption. The retail form runs single
  // DES with K1 over all the data, then decrypts the last block with K2 and encrypts it with K3;
  // the other form uses triple DES throughout. The input must hold at least one block, or the
  // offset of the last one wraps below zero.
  DES_key_schedule k1, k2, k3;
  DES_cblock b1, b2, b3, iv = {0};
  memcpy(b1, key24.data(), 8);
  memcpy(b2, key24.data() + 8, 8);
  memcpy(b3, key24.data() + 16, 8);
  // The unchecked form skips the parity and weak-key tests, which random key bytes would usually
  // fail.
  DES_set_key_unchecked(&b1, &k1);
  DES_set_key_unchecked(&b2, &k2);
  DES_set_key_unchecked(&b3, &k3);
  Bytes out(padded.size());
  if (retail) DES_ncbc_encrypt(padded.data(), out.data(), long(padded.size()), &k1, &iv, DES_ENCRYPT);
  else DES_ede3_cbc_encrypt(padded.data(), out.data(), long(padded.size()), &k1, &k2, &k3, &iv, DES_ENCRYPT);
  DES_cblock last;
  memcpy(last, out.data() + out.size() - 8, 8);
  if (retail) {
    DES_cblock t;
    DES_ecb_encrypt(&last, &t, &k2, DES_DECRYPT);
    DES_ecb_encrypt(&t, &last, &k3, DES_ENCRYPT);
  }
  return Bytes(last, last + 8);
}

TEST(Mac, Des3AndRetailMacMatchOracleForKeyFormsAndModes) {
  std::mt19937 rng(7);
  for (bool retail : {false, true}) {
    for (int keyLen : {16, 24}) {
      for (int mode : {1, 2, 3}) {
        for (int len : {0, 1, 7, 8, 9, 16, 23, 40}) {
          // Zero padding leaves an empty message empty, so the oracle would have no last block to
          // return.
          if (mode == 3 && len == 0) continue;
          Bytes key(static_cast<size_t>(keyLen)), data(static_cast<size_t>(len));
          RAND_bytes(key.data(), keyLen);
          if (len) RAND_bytes(data.data(), len);
          Bytes key24 = key;
          // The oracle wants three keys, so a 16-byte key is extended to K1, K2, K1.
          if (keyLen == 16) key24.insert(key24.end(), key.begin(), key.begin() + 8);
          Ctx m;
          ASSERT_EQ(vxCryptoMacInit(&m.c, retail ? vxCryptoAlgDES3_Lite : vxCryptoAlgDES3, key.data(), keyLen), kOk);
          // The split runs from 0 to len inclusive, so either update can be empty and a block can
          // be divided between the two.
          size_t split = len ? rng() % size_t(len + 1) : 0;
          ASSERT_EQ(vxCryptoMacUpdate(&m.c, data.data(), int(split)), kOk);
          ASSERT_EQ(vxCryptoMacUpdate(&m.c, data.data() + split, int(len - split)), kOk);
          uint8_t mac[8];
          int q = 0, n = 0;
          // A length query first must not change the MAC.
          ASSERT_EQ(vxCryptoMacResult(&m.c, mode, nullptr, &q), kOk);
          ASSERT_EQ(vxCryptoMacResult(&m.c, mode, mac, &n), kOk);
          EXPECT_EQ(q, 8);
          EXPECT_EQ(n, 8);
          EXPECT_EQ(Hex(mac, 8), Hex(desCbcMacOracle(key24, pad(data, mode, 8), retail)))
              << "retail " << retail << " key " << keyLen << " mode " << mode << " len " << len;
        }
      }
    }
  }
}

TEST(Mac, ResultArgumentsAndPaddedUpdates) {
  Bytes key = H("000102030405060708090a0b0c0d0e0f"), block(16, 0x5a);
  Ctx m;
  ASSERT_EQ(vxCryptoMacInit(&m.c, vxCryptoAlgAES, key.data(), 16), kOk);
  uint8_t mac[16], ref[16];
  int n = 0;
  // A MAC result takes only modes 1 to 3. The refused calls must leave the context usable, since
  // the same one goes on to produce the MAC compared below.
  EXPECT_EQ(vxCryptoMacResult(&m.c, 0, mac, &n), kBadArg);
  EXPECT_EQ(vxCryptoMacResult(&m.c, 4, mac, &n), kBadArg);
  ASSERT_EQ(vxCryptoMacUpdate(&m.c, block.data(), 16), kOk);
  ASSERT_EQ(vxCryptoMacResult(&m.c, 3, mac, &n), kOk);  // one whole block: nothing added
  // CBC over a single block with a zero IV is plain ECB encryption of that block, which gives an
  // independent reference.
  Ctx e;
  ASSERT_EQ(vxCryptoEcbInit(&e.c, vxCryptoAlgAES, 0, key.data(), 16), kOk);
  ASSERT_EQ(vxCryptoEcb(&e.c, block.data(), 16, ref), kOk);
  EXPECT_EQ(Hex(mac, 16), Hex(ref, 16));
  // Two separately padded parts chain on.
  Ctx p;
  ASSERT_EQ(vxCryptoMacInit(&p.c, vxCryptoAlgAES, key.data(), 16), kOk);
  // The 5 bytes are padded to 16 at once and enter the chain as a full block. The 3 bytes after
  // them are padded only by the result call, so the MAC covers 32 bytes and equals the second
  // block of the zero-IV CBC output below.
  ASSERT_EQ(vxCryptoMacUpdatePadded(&p.c, block.data(), 5, 2), kOk);
  ASSERT_EQ(vxCryptoMacUpdate(&p.c, block.data(), 3), kOk);
  ASSERT_EQ(vxCryptoMacResult(&p.c, 2, mac, &n), kOk);
  Bytes whole = pad(Bytes(block.begin(), block.begin() + 5), 2, 16), tail = pad(Bytes(block.begin(), block.begin() + 3), 2, 16);
  whole.insert(whole.end(), tail.begin(), tail.end());
  Ctx r;
  Bytes out(32);
  ASSERT_EQ(vxCryptoCbcInit(&r.c, vxCryptoAlgAES, 0, key.data(), 16, nullptr, 0), kOk);
  ASSERT_EQ(vxCryptoCbcRaw(&r.c, whole.data(), 32, out.data()), kOk);
  EXPECT_EQ(Hex(mac, 16), Hex(out.data() + 16, 16));
}

// ---- hashes ----

TEST(Hash, MatchesPublishedAndOpenSsl) {
  struct V {
    vxCryptoSelector sel;
    const EVP_MD* (*md)();
    int size;
  } v[] = {{vxCryptoAlgMD5, EVP_md5, 16},       {vxCryptoAlgSHA1, EVP_sha1, 20},
           {vxCryptoAlgSHA224, EVP_sha224, 28}, {vxCryptoAlgSHA256, EVP_sha256, 32},
           {vxCryptoAlgSHA384, EVP_sha384, 48}, {vxCryptoAlgSHA512, EVP_sha512, 64}};
  // The length is 3 more than a multiple of 64 and no multiple of 128 either, so every hash here
  // must finish from a partly filled block.
  Bytes data(1000003);
  RAND_bytes(data.data(), int(data.size()));
  std::mt19937 rng(3);
  for (const auto& t : v) {
    Ctx c;
    ASSERT_EQ(vxCryptoHashInit(&c.c, t.sel), kOk);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t n = std::min<size_t>(data.size() - pos, rng() % 5000);
      ASSERT_EQ(vxCryptoHashUpdate(&c.c, data.data() + pos, int(n)), kOk);
      pos += n;
    }
    uint8_t out[64], ref[64];
    int q = 0, n = 0;
    unsigned m = 0;
    // The query must not finish the hash, because the digest is taken from the same context right
    // after it.
    ASSERT_EQ(vxCryptoHashResult(&c.c, nullptr, &q), kOk);
    ASSERT_EQ(vxCryptoHashResult(&c.c, out, &n), kOk);
    EVP_Digest(data.data(), data.size(), ref, &m, t.md(), nullptr);
    EXPECT_EQ(q, t.size);
    EXPECT_EQ(n, t.size);
    EXPECT_EQ(Hex(out, size_t(n)), Hex(ref, m));
  }
  Ctx c;
  uint8_t out[32];
  int n = 0;
  ASSERT_EQ(vxCryptoHashInit(&c.c, vxCryptoAlgSHA256), kOk);
  ASSERT_EQ(vxCryptoHashUpdate(&c.c, "abc", 3), kOk);
  ASSERT_EQ(vxCryptoHashResult(&c.c, out, &n), kOk);
  EXPECT_EQ(Hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Ctx m;
  ASSERT_EQ(vxCryptoHashInit(&m.c, vxCryptoAlgMD5), kOk);
  ASSERT_EQ(vxCryptoHashUpdate(&m.c, "abc", 3), kOk);
  ASSERT_EQ(vxCryptoHashResult(&m.c, out, &n), kOk);
  EXPECT_EQ(Hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
}

// ---- RC4 ----

TEST(Rc4, Rfc6229AndOpenSslStream) {
  const Bytes key = H("0102030405");
  // RC4 XORs its key stream onto the input, so zero input exposes the key stream itself, which is
  // what the published vector lists.
  Bytes zero(16, 0), out(16);
  Ctx c;
  ASSERT_EQ(vxCryptoStreamInit(&c.c, vxCryptoAlgRC4, key.data(), 5), kOk);
  ASSERT_EQ(vxCryptoStream(&c.c, zero.data(), 16, out.data()), kOk);
  EXPECT_EQ(Hex(out), "b2396305f03dc027ccc3524a0a1118a8");
  // Consecutive calls continue one stream.
  Bytes k(13), data(3000), mine(3000), ref(3000);
  RAND_bytes(k.data(), 13);
  RAND_bytes(data.data(), 3000);
  RC4_KEY rk;
  RC4_set_key(&rk, 13, k.data());
  RC4(&rk, data.size(), data.data(), ref.data());
  Ctx s;
  ASSERT_EQ(vxCryptoStreamInit(&s.c, vxCryptoAlgRC4, k.data(), 13), kOk);
  ASSERT_EQ(vxCryptoStream(&s.c, data.data(), 1000, mine.data()), kOk);
  // An empty call between the two parts must not advance the key stream; otherwise the last 2000
  // bytes would differ from the reference, which was made in one call.
  ASSERT_EQ(vxCryptoStream(&s.c, data.data() + 1000, 0, mine.data() + 1000), kOk);
  ASSERT_EQ(vxCryptoStream(&s.c, data.data() + 1000, 2000, mine.data() + 1000), kOk);
  EXPECT_EQ(mine, ref);
}

// ---- random ----

unsigned long countingPerform(CryptoContext* c, const void* seed, int, void* out, int* outLen) {
  // pendingCount serves here as a plain call counter. A null seed marks a request for output, with
  // the wanted length passed in through outLen; a seeding call writes nothing to out.
  c->pendingCount++;
  if (seed == nullptr) memset(out, 0xA5, size_t(*outLen));
  return VX_OK;
}

TEST(Random, SystemSourceAndCallerContexts) {
  random_Init();
  uint8_t a[37] = {}, b[37] = {};
  ASSERT_EQ(vxCryptoRandomGenerate(nullptr, a, 37), kOk);
  ASSERT_EQ(vxCryptoRandomGenerate(nullptr, b, 37), kOk);
  EXPECT_NE(Hex(a, 37), Hex(b, 37));
  EXPECT_EQ(vxCryptoRandomGenerate(nullptr, a, 0), kBadArg);
  EXPECT_EQ(vxCryptoRandomGenerate(nullptr, nullptr, 4), kBadArg);
  EXPECT_EQ(vxCryptoRandomSeed(nullptr, a, 4), kOk);
  EXPECT_EQ(vxCryptoRandomSeed(nullptr, a, 0), kBadArg);
  CryptoContext mine{};
  // A context supplied by the caller sends both generating and seeding to its own perform function
  // instead of the system source, so the fixed 0xA5 bytes come back and the counter reaches 2.
  mine.perform = &countingPerform;
  ASSERT_EQ(vxCryptoRandomGenerate(&mine, a, 3), kOk);
  EXPECT_EQ(Hex(a, 3), "a5a5a5");
  ASSERT_EQ(vxCryptoRandomSeed(&mine, b, 5), kOk);
  EXPECT_EQ(mine.pendingCount, 2);
}

// A scripted system call behind the system source: each step answers one
// call (bytes given, or -1 with an errno); past the script, the real call.
struct RandomStep {
  // A step's count must not exceed the length being asked for at that point, since that many bytes
  // are written to the caller's buffer. error is read only when bytes is negative.
  ssize_t bytes;
  int error;
};
// Global because the hook is a plain function pointer and can carry no state. The number of
// recorded requests doubles as the position in the script.
std::vector<RandomStep> g_randomScript;
std::vector<size_t> g_randomAsked;

ssize_t scriptedGetRandom(void* out, size_t len, unsigned int flags) {
  // Recorded before the lookup, so the first call sees size 1 and takes step 0. With an empty
  // script every call is only logged and passed on to the system.
  g_randomAsked.push_back(len);
  if (g_randomAsked.size() > g_randomScript.size()) return ::getrandom(out, len, flags);
  const RandomStep& s = g_randomScript[g_randomAsked.size() - 1];
  if (s.bytes < 0) {
    errno = s.error;
    return -1;
  }
  memset(out, 0x5C, size_t(s.bytes));
  return s.bytes;
}

struct ScriptedRandom : ::testing::Test {
  void SetUp() override {
    // Runs before the lists are cleared and the hook is installed, so nothing it does can count as
    // a step.
    random_Init();
    g_randomScript.clear();
    g_randomAsked.clear();
    vxcrypto::g_getRandom = &scriptedGetRandom;
  }
  void TearDown() override { vxcrypto::g_getRandom = &::getrandom; }
};

TEST_F(ScriptedRandom, OneCallPerRequestWhateverItsLength) {
  std::vector<uint8_t> big(1 << 20, 0), small(3, 0);
  ASSERT_EQ(vxCryptoRandomGenerate(nullptr, big.data(), int(big.size())), kOk);
  ASSERT_EQ(vxCryptoRandomGenerate(nullptr, small.data(), 3), kOk);
  // No script is set, so the hook only logs. One entry per request shows that a MiB is not cut
  // into pieces and that the 3-byte request is not served from bytes fetched earlier.
  EXPECT_EQ(g_randomAsked, (std::vector<size_t>{big.size(), 3}));
  // Random bytes: about 4,096 of a MiB are zero, never most of them.
  EXPECT_LT(std::count(big.begin(), big.end(), 0), 8192);
}

TEST_F(ScriptedRandom, InterruptedAndShortAnswersAreCompleted) {
  // An interrupted call is repeated with the same length and a short one shrinks the rest: 64
  // fails, 64 gives 5, 59 fails, 59 gives 20, and the last 39 come from the real call once the
  // script has ended.
  g_randomScript = {{-1, EINTR}, {5, 0}, {-1, EINTR}, {20, 0}};
  std::vector<uint8_t> out(64, 0);
  ASSERT_EQ(vxCryptoRandomGenerate(nullptr, out.data(), 64), kOk);
  // Each call asks for what is still missing, after the bytes already given.
  EXPECT_EQ(g_randomAsked, (std::vector<size_t>{64, 64, 59, 59, 39}));
  EXPECT_EQ(std::count(out.begin(), out.begin() + 25, 0x5C), 25);
  EXPECT_LT(std::count(out.begin() + 25, out.end(), 0x5C), 8);  // the real source filled the rest
}

TEST_F(ScriptedRandom, AFailingCallLeavesTheRestToTheLibrary) {
  // ENOSYS, unlike EINTR, is not retried: the log ends after the second request. The first 8 bytes
  // stay in place and the other 4088 are filled without the hook. About 16 of those are zero by
  // chance, while an unfilled buffer would show all 4088.
  g_randomScript = {{8, 0}, {-1, ENOSYS}};
  std::vector<uint8_t> out(4096, 0);
  ASSERT_EQ(vxCryptoRandomGenerate(nullptr, out.data(), int(out.size())), kOk);
  EXPECT_EQ(g_randomAsked, (std::vector<size_t>{4096, 4088}));
  EXPECT_EQ(std::count(out.begin(), out.begin() + 8, 0x5C), 8);
  EXPECT_LT(std::count(out.begin() + 8, out.end(), 0), 64);
}

}  // namespace
