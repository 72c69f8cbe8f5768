// HMAC, PBKDF2, the PKCS#12 derivation and HOTP against published vectors
// and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include "CRYPTO/crypto.h"
#include "CRYPTO/hexutil.h"

namespace {

constexpr unsigned long kOk = VX_OK, kBadArg = VX_E_BAD_ARGUMENT;

// Computes one HMAC through init, two updates, result and free, and returns it as lower-case hex.
// With queryFirst it also asks for the length before fetching the result, which shows that the
// query does not finish or disturb the computation.
std::string hmac(vxCryptoSelector sel, const Bytes& key, const Bytes& data, bool queryFirst = false) {
  CryptoContext c{};
  EXPECT_EQ(vxCryptoHmacInit(&c, sel, key.data(), int(key.size())), kOk);
  // Split the data to cover several updates.
  size_t half = data.size() / 2;
  EXPECT_EQ(vxCryptoHmacUpdate(&c, data.data(), int(half)), kOk);
  EXPECT_EQ(vxCryptoHmacUpdate(&c, data.data() + half, int(data.size() - half)), kOk);
  // 64 bytes hold the largest digest used here, that of SHA-512.
  uint8_t out[64];
  int n = 0, q = 0;
  if (queryFirst) {
    // A null output asks for the length only.
    EXPECT_EQ(vxCryptoHmacResult(&c, nullptr, &q), kOk);
  }
  EXPECT_EQ(vxCryptoHmacResult(&c, out, &n), kOk);
  if (queryFirst) {
    EXPECT_EQ(q, n);
  }
  vxCryptoFree(&c);
  return Hex(out, size_t(n));
}

TEST(Hmac, Rfc2202) {
  const Bytes data6 = S("Test Using Larger Than Block-Size Key - Hash Key First");
  const Bytes data7 = S("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
  EXPECT_EQ(hmac(vxCryptoAlgMD5, Bytes(16, 0x0b), S("Hi There")), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(hmac(vxCryptoAlgMD5, S("Jefe"), S("what do ya want for nothing?")), "750c783e6ab0b503eaa86e310a5db738");
  // The 80-byte key exceeds the 64-byte block of MD5 and SHA-1, so HMAC must replace it by its
  // digest. The shorter keys above are padded with zeros instead.
  EXPECT_EQ(hmac(vxCryptoAlgMD5, Bytes(80, 0xaa), data6), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  EXPECT_EQ(hmac(vxCryptoAlgMD5, Bytes(80, 0xaa), data7), "6f630fad67cda0ee1fb1f562db3aa53e");
  EXPECT_EQ(hmac(vxCryptoAlgSHA1, Bytes(20, 0x0b), S("Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hmac(vxCryptoAlgSHA1, S("Jefe"), S("what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hmac(vxCryptoAlgSHA1, Bytes(80, 0xaa), data6), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(hmac(vxCryptoAlgSHA1, Bytes(80, 0xaa), data7), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91");
}

TEST(Hmac, Rfc4231) {
  const Bytes d6 = S("Test Using Larger Than Block-Size Key - Hash Key First");
  const Bytes d7 = S(
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.");
  // At 131 bytes, k6 is longer than both block sizes in play, 64 for SHA-256 and 128 for SHA-384
  // and SHA-512, so each of them has to hash the key first.
  const Bytes k1(20, 0x0b), k2 = S("Jefe"), k6(131, 0xaa);
  const Bytes d1 = S("Hi There"), d2 = S("what do ya want for nothing?");
  EXPECT_EQ(hmac(vxCryptoAlgSHA224, k1, d1), "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22");
  EXPECT_EQ(hmac(vxCryptoAlgSHA256, k1, d1), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac(vxCryptoAlgSHA384, k1, d1),
            "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6");
  EXPECT_EQ(hmac(vxCryptoAlgSHA512, k1, d1),
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb"
            "61f1702e696c203a126854");
  EXPECT_EQ(hmac(vxCryptoAlgSHA256, k2, d2), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac(vxCryptoAlgSHA384, k2, d2),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(hmac(vxCryptoAlgSHA512, k2, d2),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d"
            "4a6b4b636e070a38bce737");
  EXPECT_EQ(hmac(vxCryptoAlgSHA256, k6, d6), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hmac(vxCryptoAlgSHA384, k6, d6),
            "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952");
  EXPECT_EQ(hmac(vxCryptoAlgSHA512, k6, d6),
            "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f6"
            "3f0aec8b915a985d786598");
  EXPECT_EQ(hmac(vxCryptoAlgSHA256, k6, d7), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
  EXPECT_EQ(hmac(vxCryptoAlgSHA512, k6, d7),
            "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6d"
            "e0446065c97440fa8c6a58");
}

TEST(Hmac, LengthQueryKeepsTheContextAndMatchesOpenSsl) {
  struct V {
    vxCryptoSelector sel;
    const EVP_MD* (*md)();
  } v[] = {{vxCryptoAlgMD5, EVP_md5}, {vxCryptoAlgSHA1, EVP_sha1}, {vxCryptoAlgSHA256, EVP_sha256},
           {vxCryptoAlgSHA384, EVP_sha384}, {vxCryptoAlgSHA512, EVP_sha512}};
  for (const auto& t : v)
    for (int keyLen : {0, 1, 64, 65, 128, 129, 300}) {
      // The key lengths sit on both sides of the block sizes: 64 and 128 bytes just fill a block
      // and are used as they are, while 65 and 129 are the first to be hashed. The 777 data bytes
      // are split by the helper into 388 and 389.
      Bytes key(static_cast<size_t>(keyLen)), data(777);
      if (keyLen) RAND_bytes(key.data(), keyLen);
      RAND_bytes(data.data(), int(data.size()));
      uint8_t ref[64];
      unsigned n = 0;
      HMAC(t.md(), key.data(), keyLen, data.data(), data.size(), ref, &n);
      // The final true makes the helper query the length first, so a query that altered the
      // context would show up as a mismatch with OpenSSL.
      EXPECT_EQ(hmac(t.sel, key, data, true), Hex(ref, n)) << keyLen;
    }
}

TEST(Hmac, ResultOfAPlainHashContextIsTheWrappedDigest) {
  CryptoContext c{};
  uint8_t out[20];
  int n = 0;
  ASSERT_EQ(vxCryptoHashInit(&c, vxCryptoAlgSHA1), kOk);
  ASSERT_EQ(vxCryptoHashUpdate(&c, "abc", 3), kOk);
  ASSERT_EQ(vxCryptoHmacResult(&c, out, &n), kOk);
  // This is not the SHA-1 digest of "abc", which begins with a9993e36. The test pins what the HMAC
  // result call returns for a context that was started as a plain hash.
  EXPECT_EQ(Hex(out, 20), "2c67a39fd1dfe8ba731451fad8f538c9aee01b8a");
  vxCryptoFree(&c);
}

std::string pbkdf2(const Bytes& pw, const Bytes& salt, int iter, int len, unsigned long* rv = nullptr) {
  // The extra byte gives the call a real output pointer even when len is 0; it is left out of the
  // returned hex.
  Bytes out(size_t(len) + 1);
  unsigned long r = vxCryptoPbkdf2(vxCryptoAlgSHA1, pw.data(), int(pw.size()), salt.data(), int(salt.size()), iter,
                                   out.data(), len);
  // A caller that passes rv judges the result itself, which the error cases need; otherwise
  // success is checked here.
  if (rv) {
    *rv = r;
  } else {
    EXPECT_EQ(r, kOk);
  }
  return Hex(out.data(), size_t(len));
}

TEST(Pbkdf2, Rfc6070AndLimits) {
  EXPECT_EQ(pbkdf2(S("password"), S("salt"), 1, 20), "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6");
  EXPECT_EQ(pbkdf2(S("password"), S("salt"), 2, 20), "ea600e44311f192490414fa62d3027f05da0c066");
  EXPECT_EQ(pbkdf2(S("password"), S("salt"), 4096, 20), "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633");
  // 25 bytes need two SHA-1 blocks of 20, of which the second is cut to 5, so this covers the
  // block counter and the partial copy.
  EXPECT_EQ(pbkdf2(S("passwordPASSWORDpassword"), S("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096, 25),
            "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
  // The zero bytes inside password and salt prove that the given lengths count, not a terminator.
  // The bytes are listed singly because S on a plain literal would stop at the first zero.
  EXPECT_EQ(pbkdf2(Bytes{'p', 'a', 's', 's', 0, 'w', 'o', 'r', 'd'}, Bytes{'s', 'a', 0, 'l', 't'}, 4096, 16),
            "56fa6aa75548099dcc37d7f03425e0c3");
  unsigned long rv = 0;
  pbkdf2(S("password"), S("salt"), 0, 20, &rv);
  EXPECT_EQ(rv, kBadArg);  // no iterations is no derivation
  // A request for no output is valid and succeeds, in contrast to zero iterations.
  pbkdf2(S("password"), S("salt"), 1, 0, &rv);
  EXPECT_EQ(rv, kOk);
  uint8_t out[32];
  // The two refusals differ: SHA-256 is a hash but gets the generic error here, while AES is no
  // hash at all and counts as a bad argument.
  EXPECT_EQ(vxCryptoPbkdf2(vxCryptoAlgSHA256, "p", 1, "s", 1, 1, out, 32), VX_E_GENERIC);
  EXPECT_EQ(vxCryptoPbkdf2(vxCryptoAlgAES, "p", 1, "s", 1, 1, out, 32), kBadArg);
}

// The three password forms share one signature, so f selects the form under test. Only successful
// derivations can go through this helper, as it expects kOk.
std::string p12(unsigned long (*f)(vxCryptoSelector, const void*, int, const void*, int, int, int, void*, int),
                vxCryptoSelector sel, const Bytes& pw, const Bytes& salt, int iter, int id, int len) {
  Bytes out(size_t(len) + 1);
  EXPECT_EQ(f(sel, pw.data(), int(pw.size()), salt.data(), int(salt.size()), iter, id, out.data(), len), kOk);
  return Hex(out.data(), size_t(len));
}

std::string opensslP12(const EVP_MD* md, const Bytes& P, const Bytes& salt, int iter, int id, int len) {
  Bytes out(static_cast<size_t>(len));
  // An empty vector may have a null data pointer, so the dummy byte gives OpenSSL a valid address
  // to go with length 0.
  unsigned char dummy = 0;
  // OpenSSL takes id before iter, the reverse of the order used by the functions under test.
  EXPECT_EQ(PKCS12_key_gen_uni(P.empty() ? &dummy : const_cast<uint8_t*>(P.data()), int(P.size()),
                               salt.empty() ? &dummy : const_cast<uint8_t*>(salt.data()), int(salt.size()), id, iter,
                               len, out.data(), md),
            1);
  return Hex(out);
}

TEST(Pkcs12Kdf, KnownVectorAndPasswordForms) {
  // With this salt, id 1 derives the 24-byte key and id 2 the 8-byte IV; PKCS#12 keeps id 3 for
  // MAC keys.
  const Bytes salt = H("0A58CF64530D823F");
  EXPECT_EQ(p12(vxCryptoPbePkcs12, vxCryptoAlgSHA1, S("smeg"), salt, 1, 1, 24),
            "8aaae6297b6cb04642ab5b077851284eb7128f1a2a7fbca3");
  EXPECT_EQ(p12(vxCryptoPbePkcs12, vxCryptoAlgSHA1, S("smeg"), salt, 1, 2, 8), "79993dfe048d3b76");
  // The 8-bit form is the raw form over 00 b ... 00 00; the LE form over b 00 ... 00 00.
  EXPECT_EQ(p12(vxCryptoPbePkcs12, vxCryptoAlgSHA1, S("abcd"), salt, 3, 1, 40),
            p12(vxCryptoPbePkcs12_Raw, vxCryptoAlgSHA1, H("0061006200630064 0000"), salt, 3, 1, 40));
  EXPECT_EQ(p12(vxCryptoPbePkcs12_LE, vxCryptoAlgSHA1, S("ab"), salt, 3, 1, 40),
            p12(vxCryptoPbePkcs12_Raw, vxCryptoAlgSHA1, H("610062000000"), salt, 3, 1, 40));
  // "é€" in UTF-8 becomes e9 00 ac 20 00 00.
  EXPECT_EQ(p12(vxCryptoPbePkcs12_LE, vxCryptoAlgSHA1, H("c3a9e282ac"), salt, 2, 3, 20),
            p12(vxCryptoPbePkcs12_Raw, vxCryptoAlgSHA1, H("e900ac200000"), salt, 2, 3, 20));
  // The empty 8-bit password hashes P = 00 00; the empty raw password no P at all.
  EXPECT_EQ(p12(vxCryptoPbePkcs12, vxCryptoAlgSHA1, Bytes{}, salt, 1, 1, 20),
            opensslP12(EVP_sha1(), H("0000"), salt, 1, 1, 20));
  EXPECT_EQ(p12(vxCryptoPbePkcs12_Raw, vxCryptoAlgSHA1, Bytes{}, salt, 1, 1, 20),
            opensslP12(EVP_sha1(), Bytes{}, salt, 1, 1, 20));
  uint8_t out[20];
  // These calls bypass p12 because they must fail. Here the iteration count is 0.
  EXPECT_EQ(vxCryptoPbePkcs12_Raw(vxCryptoAlgSHA1, "x", 1, "s", 1, 0, 1, out, 20), kBadArg);
  // The byte c3 opens a two-byte UTF-8 sequence, and the password ends before its second byte.
  EXPECT_EQ(vxCryptoPbePkcs12_LE(vxCryptoAlgSHA1, "\xc3", 1, "s", 1, 1, 1, out, 20), kBadArg);
}

TEST(Pkcs12Kdf, EightBitFormMatchesOpenSslAsciiForm) {
  // Each character becomes two bytes and two zero bytes follow, so 31 characters give 64 bytes,
  // exactly one SHA-1 block, and 32 give 66, just over it. 70 characters give 142 bytes and reach
  // into a third block.
  for (int len : {1, 5, 31, 32, 33, 70}) {
    std::string pw;
    // The values run from 33 to 122, which keeps every character printable ASCII.
    for (int i = 0; i < len; ++i) pw += char('!' + (i * 7) % 90);
    Bytes salt = H("0102030405060708");
    Bytes mine(48), ref(48);
    ASSERT_EQ(vxCryptoPbePkcs12(vxCryptoAlgSHA1, pw.data(), len, salt.data(), 8, 3, 1, mine.data(), 48), kOk);
    // Here 1 is the id and 3 the iteration count; the call above passes the same two numbers the
    // other way round.
    ASSERT_EQ(PKCS12_key_gen_asc(pw.data(), len, salt.data(), 8, 1, 3, 48, ref.data(), EVP_sha1()), 1);
    EXPECT_EQ(Hex(mine), Hex(ref)) << len;
  }
}

TEST(Pkcs12Kdf, MatchesOpenSslOverHashesAndLengths) {
  struct V {
    vxCryptoSelector sel;
    const EVP_MD* (*md)();
    // Block size of the hash in bytes. PKCS#12 repeats salt and password to fill multiples of it.
    int v;
  } hs[] = {{vxCryptoAlgSHA1, EVP_sha1, 64}, {vxCryptoAlgSHA256, EVP_sha256, 64}, {vxCryptoAlgSHA512, EVP_sha512, 128}};
  // Password and salt lengths are taken around the block size: with v = 64, 63 and 64 bytes fill
  // one block and 65 are repeated to fill two. The 150 output bytes need 8 rounds of SHA-1, 5 of
  // SHA-256 or 3 of SHA-512, so the update of the input between rounds is tested for each hash.
  for (const auto& h : hs)
    for (int pl : {0, 1, h.v - 1, h.v, h.v + 1})
      for (int sl : {0, 1, h.v - 1, h.v, h.v + 1}) {
        if (pl == 0 && sl == 0) continue;  // OpenSSL refuses an empty I
        Bytes pw(static_cast<size_t>(pl)), salt(static_cast<size_t>(sl));
        if (pl) RAND_bytes(pw.data(), pl);
        if (sl) RAND_bytes(salt.data(), sl);
        for (int id : {1, 2, 3})
          EXPECT_EQ(p12(vxCryptoPbePkcs12_Raw, h.sel, pw, salt, 2, id, 150), opensslP12(h.md(), pw, salt, 2, id, 150))
              << pl << "/" << sl;
      }
}

TEST(Hotp, Rfc4226AppendixD) {
  const char* expect[] = {"755224", "287082", "359152", "969429", "338314",
                          "254676", "287922", "162583", "399871", "520489"};
  const Bytes key = S("12345678901234567890");
  for (uint64_t counter = 0; counter < 10; ++counter) {
    uint8_t msg[8], mac[20], out[6];
    // HOTP hashes the counter as eight big-endian bytes, so counter 1 becomes seven zero bytes and
    // 01. The shift runs from 56 for the first byte down to 0 for the last.
    for (int i = 0; i < 8; ++i) msg[i] = uint8_t(counter >> (56 - 8 * i));
    CryptoContext c{};
    int n = 0;
    ASSERT_EQ(vxCryptoHmacInit(&c, vxCryptoAlgSHA1, key.data(), 20), kOk);
    ASSERT_EQ(vxCryptoHmacUpdate(&c, msg, 8), kOk);
    ASSERT_EQ(vxCryptoHmacResult(&c, mac, &n), kOk);
    // Takes the 20-byte SHA-1 MAC and leaves six ASCII digits. For counter 0 the truncated MAC is
    // 1284755224, whose last six digits are the expected 755224.
    ASSERT_EQ(vxCryptoDigitalHOTP(mac, out), kOk);
    // The digits carry no terminating zero, so the length 6 must be given.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), expect[counter]);
  }
  EXPECT_EQ(vxCryptoDigitalHOTP(nullptr, nullptr), kBadArg);
}

}  // namespace
