// DES and RC2 against published vectors and OpenSSL's own implementations.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/rand.h>
#include <openssl/rc2.h>

#include "CRYPTO/des.h"
#include "CRYPTO/hexutil.h"

namespace {

// Runs one block through the cipher in place; dir 0 encrypts and 1 decrypts. The result is
// lower-case hex, so expected strings must be lower case too.
std::string desEcb(const std::string& key, const std::string& block, int dir) {
  DesKeySchedule ks;
  Bytes k = H(key), b = H(block);
  des_initialize(k.data(), &ks);
  des(&ks, b.data(), dir);
  return Hex(b);
}

TEST(Des, PublishedVectors) {
  struct V {
    const char *key, *plain, *cipher;
  } v[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85e813540f0ab405"},
      // FIPS 81 "Now is the time for all "
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
      {"0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
      // SP 800-17 variable plaintext / variable key
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
      {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
      {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
  };
  for (const auto& t : v) {
    EXPECT_EQ(desEcb(t.key, t.plain, 0), t.cipher) << t.key << " " << t.plain;
    // The round trip through H and Hex brings the plaintext to lower case, as some table entries
    // are written in upper case.
    EXPECT_EQ(desEcb(t.key, t.cipher, 1), Hex(H(t.plain))) << t.key;
  }
}

TEST(Des, ParityBitsAreIgnored) {
  // The two keys differ in the lowest bit of every byte (13 and 12, 34 and 35, and so on to F1 and
  // F0). DES does not use those bits, so the ciphertexts must agree.
  EXPECT_EQ(desEcb("133457799BBCDFF1", "0123456789ABCDEF", 0), desEcb("123556789ABDDEF0", "0123456789ABCDEF", 0));
}

TEST(Des, MatchesOpenSslOnRandomKeysAndBlocks) {
  for (int i = 0; i < 500; ++i) {
    uint8_t key[8], block[8], mine[8];
    RAND_bytes(key, 8);
    RAND_bytes(block, 8);
    DES_cblock k, in, out;
    memcpy(k, key, 8);
    memcpy(in, block, 8);
    DES_key_schedule ref;
    // The unchecked call is needed because random keys seldom have the odd parity that the
    // checking variant demands.
    DES_set_key_unchecked(&k, &ref);
    DES_ecb_encrypt(&in, &out, &ref, DES_ENCRYPT);
    DesKeySchedule ks;
    des_initialize(key, &ks);
    // The cipher overwrites its buffer, so it works on a copy and block stays intact for the
    // comparison after decryption.
    memcpy(mine, block, 8);
    des_encrypt(mine, &ks);
    ASSERT_EQ(Hex(mine, 8), Hex(out, 8));
    des_decrypt(mine, &ks);
    ASSERT_EQ(Hex(mine, 8), Hex(block, 8));
  }
}

TEST(Rc2, Rfc2268Vectors) {
  struct V {
    const char* key;
    // Effective key bits, independent of the number of key bytes. The same 16-byte key appears
    // below with 64 and with 128 bits and gives different ciphertexts, and a one-byte key is used
    // with 64.
    int bits;
    const char *plain, *cipher;
  } v[] = {
      {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
      {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
      {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
      {"88", 64, "0000000000000000", "61a8a244adacccf0"},
      {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
      {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
      {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
      {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
       "5b78d3a43dfff1f1"},
  };
  for (const auto& t : v) {
    Bytes k = H(t.key), b = H(t.plain);
    Rc2Key L;
    rc2_init(&L, k.data(), int(k.size()), t.bits);
    rc2_encrypt(b.data(), &L);
    EXPECT_EQ(Hex(b), t.cipher) << t.key << "/" << t.bits;
    rc2_decrypt(b.data(), &L);
    EXPECT_EQ(Hex(b), Hex(H(t.plain)));
  }
}

TEST(Rc2, MatchesOpenSslForEveryKeyLength) {
  // 128 bytes is the longest key RC2 accepts.
  for (int len = 1; len <= 128; ++len) {
    uint8_t key[128], block[8], mine[8], ref[8];
    RAND_bytes(key, len);
    RAND_bytes(block, 8);
    RC2_KEY rk;
    // OpenSSL takes the length before the key, rc2_init after it. Both get 8 * len effective bits,
    // so the key's full strength is kept, up to 1024 bits.
    RC2_set_key(&rk, len, key, 8 * len);
    RC2_ecb_encrypt(block, ref, &rk, RC2_ENCRYPT);
    Rc2Key L;
    rc2_init(&L, key, len, 8 * len);
    memcpy(mine, block, 8);
    rc2_encrypt(mine, &L);
    ASSERT_EQ(Hex(mine, 8), Hex(ref, 8)) << len;
    rc2_decrypt(mine, &L);
    ASSERT_EQ(Hex(mine, 8), Hex(block, 8));
  }
}

}  // namespace
