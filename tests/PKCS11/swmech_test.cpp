// Host mechanisms through the C_* calls: ciphers, MACs, HMACs and digests
// against published vectors and OpenSSL, the operation slots and their
// ending rules, the dual-function updates, and secret key generation.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/mech.h"
#include "legacy/legacyPinToKey.h"
#include "support/doubles/fake_engines.h"
#include "support/p11test.h"
#include "varnex/vxc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Converts two digits at a time. An odd last digit is ignored, so "ABC" gives the single byte AB,
// and an empty string gives no bytes, which the helpers below take as no IV.
Bytes hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}
// The bytes of the string without a terminator, so lengths match the published messages.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fixture with one open session, h, on which the helpers run whole operations. A helper that
// starts an operation needs the matching operation slot of h to be free, and leaves it free again
// when its calls succeed. The helpers that return values check with EXPECT, because the ASSERT
// macros work just in functions returning void.
class Soft : public ::testing::Test {
 protected:
  CK_SESSION_HANDLE h = 0;
  void SetUp() override {
    vxtest::fakeTokens().reset();
    vxtest::fakeSlots(0).reset(1);
    // Set before startModule, so the module starts with its one hardware slot marked as not
    // present.
    vxtest::fakeSlots(0).slots[0].present = false;
    p11test::startModule(&h);
  }
  void TearDown() override {
    p11test::stopModule();
  }
  // Creates a secret key object from raw bytes. Usage is allowed for decryption, signing and
  // verification, and for encryption unless the caller turns it off. The key is not sensitive, so
  // value() can read it back.
  CK_OBJECT_HANDLE secret(CK_KEY_TYPE type, const Bytes& value, bool encrypt = true) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE, enc = encrypt ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
                        {CKA_ENCRYPT, &enc, 1},
                        {CKA_DECRYPT, &yes, 1},
                        {CKA_SIGN, &yes, 1},
                        {CKA_VERIFY, &yes, 1},
                        {CKA_SENSITIVE, &no, 1}};
    CK_OBJECT_HANDLE o = 0;
    // The literal 8 must match the number of entries in t; an attribute added to the template
    // needs a new count.
    EXPECT_EQ(C_CreateObject(h, t, 8, &o), CKR_OK);
    return o;
  }
  // One-part encryption, or decryption when dec is true: a size query, then the real call. An
  // empty iv is passed as a null parameter of length 0.
  Bytes encrypt(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, const Bytes& in, const Bytes& iv = {}, bool dec = false) {
    CK_MECHANISM mech = {m, iv.empty() ? nullptr : const_cast<unsigned char*>(iv.data()), iv.size()};
    EXPECT_EQ(dec ? C_DecryptInit(h, &mech, k) : C_EncryptInit(h, &mech, k), CKR_OK);
    CK_ULONG n = 0;
    // Both calls share n, so the size found by the query becomes the buffer capacity of the real
    // call.
    auto call = [&](unsigned char* out) {
      return dec ? C_Decrypt(h, const_cast<unsigned char*>(in.data()), in.size(), out, &n)
                 : C_Encrypt(h, const_cast<unsigned char*>(in.data()), in.size(), out, &n);
    };
    EXPECT_EQ(call(nullptr), CKR_OK);
    // The extra byte keeps data() non-null when the result is empty. A null output pointer would
    // make the second call another size query, and the operation would stay open.
    Bytes out(n + 1);
    EXPECT_EQ(call(out.data()), CKR_OK);
    out.resize(n);
    return out;
  }
  // The same operation in chunks of `chunk` bytes through the updates.
  Bytes encryptParts(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, const Bytes& in, size_t chunk, const Bytes& iv = {},
                     bool dec = false) {
    // Output of the updates and of the final is joined in order, so the result can be compared
    // with encrypt(). Empty input makes no update at all, just the final.
    CK_MECHANISM mech = {m, iv.empty() ? nullptr : const_cast<unsigned char*>(iv.data()), iv.size()};
    EXPECT_EQ(dec ? C_DecryptInit(h, &mech, k) : C_EncryptInit(h, &mech, k), CKR_OK);
    Bytes out;
    for (size_t off = 0; off < in.size(); off += chunk) {
      size_t len = std::min(chunk, in.size() - off);
      // An update may also release bytes held over from earlier ones, so the buffer must exceed
      // the chunk size. The callers here use chunks of at most 16 bytes.
      unsigned char buf[256];
      CK_ULONG n = sizeof buf;
      CK_RV rv = dec ? C_DecryptUpdate(h, const_cast<unsigned char*>(in.data()) + off, len, buf, &n)
                     : C_EncryptUpdate(h, const_cast<unsigned char*>(in.data()) + off, len, buf, &n);
      EXPECT_EQ(rv, CKR_OK);
      out.insert(out.end(), buf, buf + n);
    }
    unsigned char buf[64];
    CK_ULONG n = sizeof buf;
    // The final hands out what the updates held back, such as the padded last block, and ends the
    // operation.
    EXPECT_EQ(dec ? C_DecryptFinal(h, buf, &n) : C_EncryptFinal(h, buf, &n), CKR_OK);
    out.insert(out.end(), buf, buf + n);
    return out;
  }
  // Signs in one part. The longest result asked for in these tests is the 20 bytes of a SHA-1
  // HMAC, well within the 64-byte buffer.
  Bytes sign(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, const Bytes& data, const Bytes& param = {}) {
    CK_MECHANISM mech = {m, param.empty() ? nullptr : const_cast<unsigned char*>(param.data()), param.size()};
    EXPECT_EQ(C_SignInit(h, &mech, k), CKR_OK);
    unsigned char out[64];
    CK_ULONG n = sizeof out;
    EXPECT_EQ(C_Sign(h, const_cast<unsigned char*>(data.data()), data.size(), out, &n), CKR_OK);
    return Bytes(out, out + n);
  }
  // The same signature through updates. The last chunk is cut to what is left: 28 bytes in chunks
  // of 5 are five full updates and one of 3.
  Bytes signParts(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, const Bytes& data, size_t chunk, const Bytes& param = {}) {
    CK_MECHANISM mech = {m, param.empty() ? nullptr : const_cast<unsigned char*>(param.data()), param.size()};
    EXPECT_EQ(C_SignInit(h, &mech, k), CKR_OK);
    for (size_t off = 0; off < data.size(); off += chunk)
      EXPECT_EQ(C_SignUpdate(h, const_cast<unsigned char*>(data.data()) + off, std::min(chunk, data.size() - off)),
                CKR_OK);
    unsigned char out[64];
    CK_ULONG n = sizeof out;
    EXPECT_EQ(C_SignFinal(h, out, &n), CKR_OK);
    return Bytes(out, out + n);
  }
  // Parameter of the _GENERAL mechanisms: the wanted MAC length as the raw bytes of a native
  // CK_ULONG.
  static Bytes general(CK_ULONG len) {
    Bytes b(sizeof(CK_ULONG));
    std::memcpy(b.data(), &len, sizeof len);
    return b;
  }
  Bytes digest(CK_MECHANISM_TYPE m, const Bytes& data) {
    CK_MECHANISM mech = {m, nullptr, 0};
    EXPECT_EQ(C_DigestInit(h, &mech), CKR_OK);
    unsigned char out[64];
    CK_ULONG n = sizeof out;
    EXPECT_EQ(C_Digest(h, const_cast<unsigned char*>(data.data()), data.size(), out, &n), CKR_OK);
    return Bytes(out, out + n);
  }
  // Reads the value of a key back. C_GetAttributeValue replaces ulValueLen, the capacity, by the
  // real length, which is then the size of the result.
  Bytes value(CK_OBJECT_HANDLE o) {
    unsigned char buf[300];
    CK_ATTRIBUTE a = {CKA_VALUE, buf, sizeof buf};
    EXPECT_EQ(C_GetAttributeValue(h, o, &a, 1), CKR_OK);
    return Bytes(buf, buf + a.ulValueLen);
  }
  // Reads a CK_ULONG or a one-byte boolean attribute into the same variable. v starts at zero and
  // a one-byte result is masked to its low byte, which relies on a little-endian host. A refused
  // read gives 0xDEAD, which matches none of the values expected here.
  CK_ULONG ulAttr(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ULONG v = 0;
    CK_ATTRIBUTE a = {type, &v, sizeof v};
    if (C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return 0xDEAD;
    return a.ulValueLen == 1 ? (v & 0xFF) : v;
  }
};

// OpenSSL reference of a cipher (legacy provider for DES and RC4).
Bytes evpCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc, bool pad) {
  // A library context of its own, released afterwards.
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  // DES and RC4 live in the legacy provider, which must be loaded by name. Once a provider is
  // loaded explicitly, OpenSSL no longer loads the default one by itself, so AES needs the next
  // line.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(lib, "default");
  EVP_CIPHER* c = EVP_CIPHER_fetch(lib, name, nullptr);
  EXPECT_NE(c, nullptr) << name;
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  // The key length is not passed: OpenSSL reads as many bytes as the named cipher needs, so key
  // must have exactly that size.
  EVP_CipherInit_ex2(x, c, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0, nullptr);
  // Without padding the input must be whole blocks, or the final call fails and adds no output.
  EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0);
  // Room for the input plus a padding block, which is at most 16 bytes here.
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(x, out.data(), &n, in.data(), int(in.size()));
  // The final block goes directly behind the n bytes of the update, and the total is n + m.
  EVP_CipherFinal_ex(x, out.data() + n, &m);
  out.resize(size_t(n + m));
  // Released in reverse order of use: the cipher objects first, then the providers, and the
  // library context that holds them last.
  EVP_CIPHER_CTX_free(x);
  EVP_CIPHER_free(c);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(deflt);
  OSSL_LIB_CTX_free(lib);
  return out;
}

TEST_F(Soft, CipherVectorsSingleAndMultiPart) {
  // Keys, IVs and texts are written in hex. The key length selects the AES variant: 16, 24 or 32
  // bytes.
  struct Case {
    CK_MECHANISM_TYPE m;
    CK_KEY_TYPE kt;
    std::string key, iv, in, out;
  } cases[] = {
      {CKM_AES_ECB, CKK_AES, "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {CKM_AES_ECB, CKK_AES, "000102030405060708090a0b0c0d0e0f1011121314151617", "",
       "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {CKM_AES_ECB, CKK_AES, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      {CKM_AES_CBC, CKK_AES, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
      {CKM_DES_ECB, CKK_DES, "133457799BBCDFF1", "", "0123456789ABCDEF", "85E813540F0AB405"},
      {CKM_DES3_ECB, CKK_DES3, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "",
       "54686520717566636B2062726F776E20666F78206A756D70",
       "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900"},
      {CKM_RC4, CKK_RC4, "4B6579", "", "506C61696E74657874", "BBF316E8D940AF0AD3"},
      {CKM_RC4, CKK_RC4, "0102030405", "", "00000000000000000000000000000000", "b2396305f03dc027ccc3524a0a1118a8"},
  };
  for (const Case& c : cases) {
    // The expected output identifies the failing row in the test log.
    SCOPED_TRACE(c.out);
    CK_OBJECT_HANDLE k = secret(c.kt, hex(c.key));
    Bytes want = hex(c.out);
    EXPECT_EQ(encrypt(c.m, k, hex(c.in), hex(c.iv)), want);
    // RC4 is a stream cipher and takes pieces of any length, here 3 bytes. The unpadded block
    // modes need whole blocks in each update: 16 bytes for AES and 8 for DES and DES3.
    size_t chunk = c.m == CKM_RC4 ? 3 : 16;
    if (c.m == CKM_DES_ECB || c.m == CKM_DES3_ECB) chunk = 8;
    EXPECT_EQ(encryptParts(c.m, k, hex(c.in), chunk, hex(c.iv)), want);
    // The way back: decrypting the published ciphertext must give the published plaintext.
    EXPECT_EQ(encrypt(c.m, k, want, hex(c.iv), true), hex(c.in));
  }
}

TEST_F(Soft, PaddedCbcAgainstOpenSsl) {
  struct Alg {
    CK_MECHANISM_TYPE pad, plain;
    CK_KEY_TYPE kt;
    const char* evp;
    size_t keyLen, block;
  } algs[] = {{CKM_AES_CBC_PAD, CKM_AES_CBC, CKK_AES, "AES-128-CBC", 16, 16},
              {CKM_DES3_CBC_PAD, CKM_DES3_CBC, CKK_DES3, "DES-EDE3-CBC", 24, 8},
              {CKM_DES_CBC_PAD, CKM_DES_CBC, CKK_DES, "DES-CBC", 8, 8}};
  for (const Alg& a : algs) {
    Bytes key(a.keyLen), iv(a.block);
    // Key parity is left as it falls: byte 1 is 0x14, with an even number of bits set. Creating
    // the DES and DES3 keys below therefore also shows that the module does not insist on odd
    // parity.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x11 * i + 3);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(0xA0 + i);
    CK_OBJECT_HANDLE k = secret(a.kt, key);
    // Lengths on both sides of the block edges. Padding adds at least one byte, so 0 bytes become
    // one full block, 15 bytes become 16 with either block size, and 16 bytes become 32 with AES
    // but 24 with DES.
    for (size_t len : {0, 1, 15, 16, 17, 33}) {
      SCOPED_TRACE(std::string(a.evp) + " " + std::to_string(len));
      Bytes in(len);
      for (size_t i = 0; i < len; ++i) in[i] = static_cast<unsigned char>(i * 7);
      Bytes want = evpCipher(a.evp, key, iv, in, true, true);
      EXPECT_EQ(encrypt(a.pad, k, in, iv), want);
      // Neither 5 here nor 3 below divides a block, so the module has to carry partial blocks from
      // one update to the next.
      EXPECT_EQ(encryptParts(a.pad, k, in, 5, iv), want);
      EXPECT_EQ(encrypt(a.pad, k, want, iv, true), in);
      // In a padded decryption the last whole block may hold padding, so its content can be
      // settled just in the final.
      EXPECT_EQ(encryptParts(a.pad, k, want, 3, iv, true), in);
    }
  }
  // A DES2 key works with the DES3 mechanisms.
  Bytes k2 = hex("0123456789ABCDEFFEDCBA9876543210"), iv = hex("0001020304050607"), in(24, 0x5A);
  // A 16-byte DES2 key stands for three DES keys, the first being used again as the third. OpenSSL
  // calls this form DES-EDE-CBC. The 24 input bytes are three whole blocks, so no padding is
  // involved.
  CK_OBJECT_HANDLE k = secret(CKK_DES2, k2);
  EXPECT_EQ(encrypt(CKM_DES3_CBC, k, in, iv), evpCipher("DES-EDE-CBC", k2, iv, in, true, false));
}

// Input and output in the same buffer, as PKCS#11 allows: every cipher and
// mode the module offers gives what it gives from separate buffers, in one
// part and in updates of uneven sizes (each update and the final in place).
TEST_F(Soft, CiphersInPlaceMatchSeparateBuffers) {
  struct Alg {
    CK_MECHANISM_TYPE m;
    CK_KEY_TYPE kt;
    size_t keyLen, ivLen, block;  // block 1: any length
  } algs[] = {{CKM_AES_ECB, CKK_AES, 16, 0, 16},     {CKM_AES_ECB, CKK_AES, 32, 0, 16},
              {CKM_AES_CBC, CKK_AES, 16, 16, 16},    {CKM_AES_CBC, CKK_AES, 24, 16, 16},
              {CKM_AES_CBC_PAD, CKK_AES, 16, 16, 1}, {CKM_AES_CBC_PAD, CKK_AES, 32, 16, 1},
              {CKM_DES_ECB, CKK_DES, 8, 0, 8},       {CKM_DES_CBC, CKK_DES, 8, 8, 8},
              {CKM_DES_CBC_PAD, CKK_DES, 8, 8, 1},   {CKM_DES3_ECB, CKK_DES3, 24, 0, 8},
              {CKM_DES3_CBC, CKK_DES3, 24, 8, 8},    {CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, 1},
              {CKM_RC4, CKK_RC4, 16, 0, 1}};
  // Update sizes: any for the padded modes and RC4, whole blocks for the
  // others (which refuse a partial block in an update).
  const size_t chunks[] = {5, 17, 3, 32, 1, 16, 9, 40, 2, 11}, blocks[] = {1, 3, 2, 1, 4};
  // Picks the next update size from a repeating pattern, cut to what is left. A padded input of 31
  // bytes is split into 5, 17, 3 and 6, while AES without padding takes 16, 48, 32, 16 and 64
  // bytes as long as the data lasts.
  auto partLen = [&](const Alg& a, size_t c, size_t left) {
    return std::min(a.block == 1 ? chunks[c % 10] : blocks[c % 5] * a.block, left);
  };
  for (const Alg& a : algs) {
    Bytes key(a.keyLen), iv(a.ivLen);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x35 * i + 1);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(0xC0 ^ i);
    CK_OBJECT_HANDLE k = secret(a.kt, key);
    CK_MECHANISM mech = {a.m, iv.empty() ? nullptr : iv.data(), iv.size()};
    for (size_t len : {0ul, 8ul, 16ul, 31ul, 48ul, 64ul, 136ul, 200ul}) {
      // Unpadded modes accept whole blocks alone. AES keeps the lengths 0, 16, 48 and 64 here, and
      // DES drops just 31. With block 1 nothing is skipped.
      if (len % a.block != 0) continue;
      SCOPED_TRACE(testing::Message() << "mechanism " << a.m << " key " << a.keyLen << " length " << len);
      Bytes in(len);
      for (size_t i = 0; i < len; ++i) in[i] = static_cast<unsigned char>(i * 13 + 7);
      for (bool dec : {false, true}) {
        SCOPED_TRACE(dec ? "decrypt" : "encrypt");
        const Bytes plain = in;
        // Reference data comes from encrypt(), which uses separate buffers. Encryption is compared
        // with its output; decryption starts from that ciphertext and must return to the
        // plaintext.
        const Bytes source = dec ? encrypt(a.m, k, plain, iv) : plain;
        // Without padding, an empty message has an empty ciphertext, so there is nothing to
        // decrypt. In the padded modes an empty message still gives one block, and that case does
        // run.
        if (len == 0 && a.block != 1 && dec) continue;
        const Bytes want = dec ? plain : encrypt(a.m, k, plain, iv);
        // One part.
        Bytes buf(source.size() + 32);
        // The input lies at the start of a buffer with 32 spare bytes, since a padded encryption
        // grows in place: 48 bytes become 64 with AES.
        std::copy(source.begin(), source.end(), buf.begin());
        ASSERT_EQ(dec ? C_DecryptInit(h, &mech, k) : C_EncryptInit(h, &mech, k), CKR_OK);
        CK_ULONG n = buf.size();
        ASSERT_EQ(dec ? C_Decrypt(h, buf.data(), source.size(), buf.data(), &n)
                      : C_Encrypt(h, buf.data(), source.size(), buf.data(), &n),
                  CKR_OK);
        // Just the first n bytes count. After a padded decryption the result is shorter than the
        // input, and old bytes remain behind it.
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(n)), want);
        // Updates of uneven sizes, each in place in a buffer of its own.
        ASSERT_EQ(dec ? C_DecryptInit(h, &mech, k) : C_EncryptInit(h, &mech, k), CKR_OK);
        Bytes got;
        size_t off = 0;
        for (size_t c = 0; off < source.size(); ++c) {
          const size_t part = partLen(a, c, source.size() - off);
          // An update can return more than it was given, because held-over bytes may complete a
          // block: with 10 bytes pending, a 9-byte AES update can give 16. The buffer therefore
          // needs spare room beyond part.
          Bytes work(part + 32);
          std::copy(source.begin() + long(off), source.begin() + long(off + part), work.begin());
          CK_ULONG m = work.size();
          ASSERT_EQ(dec ? C_DecryptUpdate(h, work.data(), part, work.data(), &m)
                        : C_EncryptUpdate(h, work.data(), part, work.data(), &m),
                    CKR_OK);
          got.insert(got.end(), work.begin(), work.begin() + long(m));
          off += part;
        }
        // The final has no input of its own, so it just needs room for what is still held back.
        unsigned char last[32];
        CK_ULONG m = sizeof last;
        ASSERT_EQ(dec ? C_DecryptFinal(h, last, &m) : C_EncryptFinal(h, last, &m), CKR_OK);
        got.insert(got.end(), last, last + m);
        EXPECT_EQ(got, want);
        // One buffer for the whole multi-part operation: each update reads
        // its input where the previous one stopped reading and writes where
        // the previous one stopped writing (the output may run ahead of the
        // input by up to a block, or behind it).
        Bytes whole(source.size() + 64);
        // The data starts at offset 32, with 32 more spare bytes behind it. Reading and writing
        // both begin at that offset.
        std::copy(source.begin(), source.end(), whole.begin() + 32);
        ASSERT_EQ(dec ? C_DecryptInit(h, &mech, k) : C_EncryptInit(h, &mech, k), CKR_OK);
        size_t rd = 32, wr = 32;
        for (size_t c = 0; rd < 32 + source.size(); ++c) {
          const size_t part = partLen(a, c, 32 + source.size() - rd);
          // q goes in as the room left behind wr and comes back as the number of bytes written,
          // which then moves wr on.
          CK_ULONG q = whole.size() - wr;
          ASSERT_EQ(dec ? C_DecryptUpdate(h, whole.data() + rd, part, whole.data() + wr, &q)
                        : C_EncryptUpdate(h, whole.data() + rd, part, whole.data() + wr, &q),
                    CKR_OK);
          rd += part;
          wr += q;
          if (wr > rd) break;  // this layout needs the output behind the input
        }
        // The final writes where the last update stopped, which may reach past the end of the
        // input. For 31 bytes of padded AES the updates write up to offset 48 and the final up to
        // 64, inside a buffer of 95.
        if (wr <= rd) {
          CK_ULONG q = whole.size() - wr;
          ASSERT_EQ(dec ? C_DecryptFinal(h, whole.data() + wr, &q) : C_EncryptFinal(h, whole.data() + wr, &q),
                    CKR_OK);
          wr += q;
          EXPECT_EQ(Bytes(whole.begin() + 32, whole.begin() + long(wr)), want);
        } else {
          // The comparison is given up, but the final must still run: it ends the operation, and
          // an open one would make the next init fail.
          unsigned char rest[32];
          CK_ULONG q = sizeof rest;
          (void)(dec ? C_DecryptFinal(h, rest, &q) : C_EncryptFinal(h, rest, &q));
        }
      }
    }
  }
}

TEST_F(Soft, BlockRulesAndParameters) {
  CK_OBJECT_HANDLE aes = secret(CKK_AES, Bytes(16, 1));
  CK_OBJECT_HANDLE des = secret(CKK_DES, Bytes(8, 2));
  // Twenty bytes are one AES block and 4 more, so the unpadded mode must refuse them.
  Bytes iv16(16, 0), data(20, 0);
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  unsigned char out[64];
  CK_ULONG n = sizeof out;
  ASSERT_EQ(C_EncryptInit(h, &ecb, aes), CKR_OK);
  EXPECT_EQ(C_Encrypt(h, data.data(), 20, out, &n), CKR_DATA_LEN_RANGE);
  // This init succeeds on the same session because the failed C_Encrypt already ended its
  // operation. The same wrong length gets its own error code for decryption.
  ASSERT_EQ(C_DecryptInit(h, &ecb, aes), CKR_OK);
  n = sizeof out;
  EXPECT_EQ(C_Decrypt(h, data.data(), 20, out, &n), CKR_ENCRYPTED_DATA_LEN_RANGE);
  // A DES IV must have the DES block size; none means a zero IV.
  CK_MECHANISM cbc16 = {CKM_DES_CBC, iv16.data(), 16};
  EXPECT_EQ(C_EncryptInit(h, &cbc16, des), CKR_MECHANISM_PARAM_INVALID);
  Bytes zero8(8, 0);
  // Equal ciphertexts show that a missing parameter and an IV of eight zero bytes lead to the same
  // result.
  EXPECT_EQ(encrypt(CKM_DES_CBC, des, Bytes(8, 9)), encrypt(CKM_DES_CBC, des, Bytes(8, 9), zero8));
  // DES CBC_PAD: 8 bytes make 16; an update of 5 makes 0 and the final 8.
  EXPECT_EQ(encrypt(CKM_DES_CBC_PAD, des, Bytes(8, 1)).size(), 16u);
  CK_MECHANISM pad = {CKM_DES_CBC_PAD, nullptr, 0};
  ASSERT_EQ(C_EncryptInit(h, &pad, des), CKR_OK);
  n = sizeof out;
  EXPECT_EQ(C_EncryptUpdate(h, data.data(), 5, out, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  n = sizeof out;
  EXPECT_EQ(C_EncryptFinal(h, out, &n), CKR_OK);
  EXPECT_EQ(n, 8u);
  // Bad padding is found by the size query already, and ends the operation.
  Bytes ct = encrypt(CKM_DES_CBC_PAD, des, Bytes(3, 1));
  // The 3 bytes and 5 bytes of padding share one block. Changing a single ciphertext byte
  // scrambles that whole block when it is decrypted, the padding included.
  ct[7] ^= 0x55;
  ASSERT_EQ(C_DecryptInit(h, &pad, des), CKR_OK);
  n = 0;
  EXPECT_EQ(C_Decrypt(h, ct.data(), ct.size(), nullptr, &n), CKR_ENCRYPTED_DATA_INVALID);
  EXPECT_EQ(C_Decrypt(h, ct.data(), ct.size(), nullptr, &n), CKR_OPERATION_NOT_INITIALIZED);
  // A secret key whose CKA_ENCRYPT is false; a private key; an unknown handle.
  CK_OBJECT_HANDLE noEnc = secret(CKK_AES, Bytes(16, 3), false);
  EXPECT_EQ(C_EncryptInit(h, &ecb, noEnc), CKR_KEY_FUNCTION_NOT_PERMITTED);
  CK_MECHANISM rc4 = {CKM_RC4, nullptr, 0};
  // RC4 takes keys of many lengths, so this 16-byte key is refused for its type and not for its
  // size.
  EXPECT_EQ(C_EncryptInit(h, &rc4, aes), CKR_KEY_TYPE_INCONSISTENT);
  CK_MECHANISM bogus = {0x80000000UL, nullptr, 0};
  EXPECT_EQ(C_EncryptInit(h, &bogus, aes), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_EncryptInit(h, nullptr, aes), CKR_ARGUMENTS_BAD);
}

TEST_F(Soft, SizeQueriesAndShortBuffersKeepTheOperation) {
  CK_OBJECT_HANDLE k = secret(CKK_AES, Bytes(16, 7));
  CK_MECHANISM m = {CKM_AES_CBC_PAD, nullptr, 0};
  Bytes in(20, 4);
  ASSERT_EQ(C_EncryptInit(h, &m, k), CKR_OK);
  CK_ULONG n = 0;
  EXPECT_EQ(C_Encrypt(h, in.data(), in.size(), nullptr, &n), CKR_OK);
  // Twenty bytes are padded to the next multiple of 16, which is 32.
  EXPECT_EQ(n, 32u);
  unsigned char out[64];
  // One byte too few: the call fails, reports the needed 32 and leaves the operation open for
  // another try.
  n = 31;
  EXPECT_EQ(C_Encrypt(h, in.data(), in.size(), out, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 32u);
  // A length word with its top (31st) bit set counts without that bit.
  n = 0x80000000UL | 31;
  // With the top bit dropped the capacity is 31, again one too few. Read as a plain number it
  // would be huge, and the call would succeed and end the operation.
  EXPECT_EQ(C_Encrypt(h, in.data(), in.size(), out, &n), CKR_BUFFER_TOO_SMALL);
  n = 32;
  EXPECT_EQ(C_Encrypt(h, in.data(), in.size(), out, &n), CKR_OK);
  // The successful call with exactly 32 bytes ended the operation.
  EXPECT_EQ(C_Encrypt(h, in.data(), in.size(), out, &n), CKR_OPERATION_NOT_INITIALIZED);
  // A final with a buffer ends the operation even without output.
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  ASSERT_EQ(C_EncryptInit(h, &ecb, k), CKR_OK);
  n = 0;
  // With a null buffer the final is a size query, so the operation remains for the next call.
  EXPECT_EQ(C_EncryptFinal(h, nullptr, &n), CKR_OK);
  n = sizeof out;
  EXPECT_EQ(C_EncryptFinal(h, out, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(C_EncryptFinal(h, out, &n), CKR_OPERATION_NOT_INITIALIZED);
  // Digest: a short buffer keeps, a null buffer keeps, the real call ends.
  CK_MECHANISM sha = {CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
  n = 1;
  // The capacity of 1 cannot hold the 20 bytes of a SHA-1 digest. The call is refused, but n now
  // holds the needed size.
  EXPECT_EQ(C_Digest(h, in.data(), 3, out, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(C_Digest(h, in.data(), 3, nullptr, &n), CKR_OK);
  n = sizeof out;
  EXPECT_EQ(C_Digest(h, in.data(), 3, out, &n), CKR_OK);
  EXPECT_EQ(C_DigestUpdate(h, in.data(), 3), CKR_OPERATION_NOT_INITIALIZED);
}

// Covers which operations may be open together on one session. Signing can run beside an
// encryption, and so can a digest, while a verification excludes the encryption. A call that does
// not fit the open operation ends it, but leaves an operation in the other slot untouched.
TEST_F(Soft, SlotRulesAndWrongCallsEndOnlyTheirSlot) {
  CK_OBJECT_HANDLE k = secret(CKK_AES, Bytes(16, 1));
  CK_OBJECT_HANDLE mk = secret(CKK_GENERIC_SECRET, Bytes(20, 2));
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0}, hmac = {CKM_SHA_1_HMAC, nullptr, 0};
  ASSERT_EQ(C_VerifyInit(h, &hmac, mk), CKR_OK);
  EXPECT_EQ(C_EncryptInit(h, &ecb, k), CKR_OPERATION_ACTIVE);
  // The verification is still there.
  EXPECT_EQ(C_VerifyUpdate(h, (unsigned char*)"x", 1), CKR_OK);
  unsigned char sig[20];
  EXPECT_EQ(C_VerifyFinal(h, sig, sizeof sig), CKR_SIGNATURE_INVALID);
  // The failed C_VerifyFinal ended the verification, which leaves the session free for a signature
  // and an encryption side by side.
  ASSERT_EQ(C_SignInit(h, &hmac, mk), CKR_OK);
  ASSERT_EQ(C_EncryptInit(h, &ecb, k), CKR_OK);
  Bytes block(16, 0x33);
  unsigned char out[32];
  CK_ULONG n = sizeof out;
  // One call feeds both operations: the plaintext block goes into the HMAC and is also encrypted
  // into out.
  EXPECT_EQ(C_SignEncryptUpdate(h, block.data(), 16, out, &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  // A decryption update during the encryption ends slot A only.
  n = sizeof out;
  EXPECT_EQ(C_DecryptUpdate(h, block.data(), 16, out, &n), CKR_OPERATION_NOT_INITIALIZED);
  n = sizeof out;
  // Shows that the wrong-direction call removed the encryption itself, besides reporting its own
  // error.
  EXPECT_EQ(C_EncryptUpdate(h, block.data(), 16, out, &n), CKR_OPERATION_NOT_INITIALIZED);
  n = sizeof out;
  ASSERT_EQ(C_SignFinal(h, out, &n), CKR_OK);
  unsigned int len = 0;
  unsigned char ref[20];
  Bytes key(20, 2);
  // Reference HMAC over a single block. It matches just if the signature survived and took in the
  // data of C_SignEncryptUpdate alone, with nothing from the two refused calls.
  HMAC(EVP_sha1(), key.data(), 20, block.data(), 16, ref, &len);
  EXPECT_EQ(Bytes(out, out + n), Bytes(ref, ref + 20));
  // A verifying final while slot B digests ends the digest.
  CK_MECHANISM md5 = {CKM_MD5, nullptr, 0};
  ASSERT_EQ(C_DigestInit(h, &md5), CKR_OK);
  EXPECT_EQ(C_VerifyFinal(h, sig, 20), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_DigestUpdate(h, block.data(), 1), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Soft, DigestsAndDigestKey) {
  struct {
    CK_MECHANISM_TYPE m;
    const char* want;
  } cases[] = {{CKM_MD5, "900150983cd24fb0d6963f7d28e17f72"},
               {CKM_SHA_1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
               {CKM_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}};
  for (auto& c : cases) {
    EXPECT_EQ(digest(c.m, text("abc")), hex(c.want));
    // The mechanism parameter is ignored; updates give the same digest.
    unsigned char junk[3] = {1, 2, 3};
    CK_MECHANISM mech = {c.m, junk, 3};
    ASSERT_EQ(C_DigestInit(h, &mech), CKR_OK);
    EXPECT_EQ(C_DigestUpdate(h, (unsigned char*)"a", 1), CKR_OK);
    EXPECT_EQ(C_DigestUpdate(h, (unsigned char*)"bc", 2), CKR_OK);
    unsigned char out[32];
    CK_ULONG n = sizeof out;
    EXPECT_EQ(C_DigestFinal(h, out, &n), CKR_OK);
    EXPECT_EQ(Bytes(out, out + n), hex(c.want));
  }
  Bytes kv = hex("00112233445566778899aabbccddeeff");
  CK_OBJECT_HANDLE k = secret(CKK_AES, kv);
  CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
  // The digest takes in the raw value of the key, so the result equals a digest over the same 16
  // bytes.
  EXPECT_EQ(C_DigestKey(h, k), CKR_OK);
  unsigned char out[32];
  CK_ULONG n = sizeof out;
  EXPECT_EQ(C_DigestFinal(h, out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), digest(CKM_SHA256, kv));
  ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
  // An unknown key handle does not merely fail: it ends the digest, as the refused update after it
  // shows.
  EXPECT_EQ(C_DigestKey(h, 0x0FFFFFFF), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(C_DigestUpdate(h, kv.data(), 1), CKR_OPERATION_NOT_INITIALIZED);
  // Decrypt-and-digest digests the plaintext.
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  Bytes plain(32, 0x42);
  // Computed before C_DecryptInit, because encrypt() opens an operation of its own on the same
  // session.
  Bytes ct = encrypt(CKM_AES_ECB, k, plain);
  ASSERT_EQ(C_DecryptInit(h, &ecb, k), CKR_OK);
  ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
  unsigned char pt[32];
  n = 0;
  EXPECT_EQ(C_DecryptDigestUpdate(h, ct.data(), 32, nullptr, &n), CKR_OK);  // size query: slot B not fed
  EXPECT_EQ(n, 32u);
  n = sizeof pt;
  EXPECT_EQ(C_DecryptDigestUpdate(h, ct.data(), 32, pt, &n), CKR_OK);
  EXPECT_EQ(Bytes(pt, pt + 32), plain);
  n = sizeof out;
  EXPECT_EQ(C_DigestFinal(h, out, &n), CKR_OK);
  // The digest covers the 32 bytes once, so the size query added nothing. digest() can run here
  // although the decryption is still open, since C_DigestFinal has freed the digest's slot.
  EXPECT_EQ(Bytes(out, out + n), digest(CKM_SHA256, plain));
  n = sizeof out;
  // Closes the decryption; without this the C_EncryptInit below would find an active operation.
  EXPECT_EQ(C_DecryptFinal(h, out, &n), CKR_OK);
  // Digest-and-encrypt digests the input.
  ASSERT_EQ(C_EncryptInit(h, &ecb, k), CKR_OK);
  ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
  n = sizeof pt;
  EXPECT_EQ(C_DigestEncryptUpdate(h, plain.data(), 32, pt, &n), CKR_OK);
  // AES-ECB has no IV, so the same key and plaintext must reproduce the ciphertext made earlier.
  EXPECT_EQ(Bytes(pt, pt + 32), ct);
  n = sizeof out;
  EXPECT_EQ(C_DigestFinal(h, out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), digest(CKM_SHA256, plain));
}

TEST_F(Soft, MacsAndHmacs) {
  // ANSI X9.9 DES MAC.
  CK_OBJECT_HANDLE des = secret(CKK_DES, hex("0123456789ABCDEF"));
  Bytes x99 = text("7654321 Now is the time for ");
  // The message has 28 bytes and is filled with zeros to 32. CKM_DES_MAC returns the first 4 bytes
  // of the last CBC block, and the general form below can return the whole 8.
  EXPECT_EQ(sign(CKM_DES_MAC, des, x99), hex("F1D30F68"));
  EXPECT_EQ(sign(CKM_DES_MAC_GENERAL, des, x99, general(8)), hex("F1D30F6849312CA4"));
  EXPECT_EQ(signParts(CKM_DES_MAC_GENERAL, des, x99, 5, general(8)), hex("F1D30F6849312CA4"));
  // DES3 MAC over 9 bytes: the last block of CBC over the zero-padded data;
  // over 8 bytes no padding block.
  Bytes k3(24);
  for (size_t i = 0; i < 24; ++i) k3[i] = static_cast<unsigned char>(i * 13 + 1);
  CK_OBJECT_HANDLE des3 = secret(CKK_DES3, k3);
  Bytes nine(9, 0x61), padded = nine;
  padded.resize(16, 0);
  Bytes cbc = evpCipher("DES-EDE3-CBC", k3, Bytes(8, 0), padded, true, false);
  // Nine bytes become two blocks of 8. The MAC comes from the second one, so bytes 8 to 11 of the
  // CBC output are expected.
  EXPECT_EQ(sign(CKM_DES3_MAC, des3, nine), Bytes(cbc.begin() + 8, cbc.begin() + 12));
  Bytes eight(8, 0x61);
  Bytes cbc8 = evpCipher("DES-EDE3-CBC", k3, Bytes(8, 0), eight, true, false);
  // Eight bytes already fill a block, so the CBC output is that one block and it is the full MAC.
  EXPECT_EQ(sign(CKM_DES3_MAC_GENERAL, des3, eight, general(8)), cbc8);
  CK_OBJECT_HANDLE aes = secret(CKK_AES, Bytes(16, 0x2B));
  Bytes d20(20, 0x77), p32 = d20;
  p32.resize(32, 0);
  Bytes acbc = evpCipher("AES-128-CBC", Bytes(16, 0x2B), Bytes(16, 0), p32, true, false);
  // Twenty bytes are filled to 32, so the last block starts at offset 16. CKM_AES_MAC returns half
  // of a block, 8 bytes, and the general form with length 16 returns the whole block.
  EXPECT_EQ(sign(CKM_AES_MAC, aes, d20), Bytes(acbc.begin() + 16, acbc.begin() + 24));
  EXPECT_EQ(signParts(CKM_AES_MAC_GENERAL, aes, d20, 7, general(16)), Bytes(acbc.begin() + 16, acbc.end()));
  // RFC 2202.
  struct H {
    CK_MECHANISM_TYPE m;
    Bytes key, data;
    CK_ULONG len;
    const char* want;
  } hs[] = {
      {CKM_MD5_HMAC, Bytes(16, 0x0b), text("Hi There"), 0, "9294727a3638bb1c13f48ef8158bfc9d"},
      {CKM_SHA_1_HMAC, Bytes(20, 0x0b), text("Hi There"), 0, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {CKM_MD5_HMAC, text("Jefe"), text("what do ya want for nothing?"), 0, "750c783e6ab0b503eaa86e310a5db738"},
      {CKM_SHA_1_HMAC, text("Jefe"), text("what do ya want for nothing?"), 0,
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {CKM_MD5_HMAC_GENERAL, Bytes(16, 0x0c), text("Test With Truncation"), 12, "56461ef2342edc00f9bab995"},
      {CKM_SHA_1_HMAC_GENERAL, Bytes(20, 0x0c), text("Test With Truncation"), 12, "4c1a03424b55e07fe7f27be1"},
      {CKM_SHA_1_HMAC, Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"), 0,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (auto& c : hs) {
    SCOPED_TRACE(c.want);
    CK_OBJECT_HANDLE k = secret(CKK_GENERIC_SECRET, c.key);
    Bytes param = c.len ? general(c.len) : Bytes{};
    EXPECT_EQ(sign(c.m, k, c.data, param), hex(c.want));
    // Pieces of 4 bytes must give the same HMAC as the single call.
    EXPECT_EQ(signParts(c.m, k, c.data, 4, param), hex(c.want));
    CK_MECHANISM mech = {c.m, param.empty() ? nullptr : param.data(), param.size()};
    Bytes good = hex(c.want), bad = good;
    // Flipping one bit is enough to make the signature wrong while its length stays right.
    bad[0] ^= 1;
    ASSERT_EQ(C_VerifyInit(h, &mech, k), CKR_OK);
    EXPECT_EQ(C_Verify(h, c.data.data(), c.data.size(), good.data(), good.size()), CKR_OK);
    // Each verification ends its operation, whether it succeeds or fails, so every further attempt
    // needs a new init.
    ASSERT_EQ(C_VerifyInit(h, &mech, k), CKR_OK);
    EXPECT_EQ(C_Verify(h, c.data.data(), c.data.size(), bad.data(), bad.size()), CKR_SIGNATURE_INVALID);
    ASSERT_EQ(C_VerifyInit(h, &mech, k), CKR_OK);
    // A correct signature cut by one byte is reported as an invalid signature, not as a length
    // error.
    EXPECT_EQ(C_Verify(h, c.data.data(), c.data.size(), good.data(), good.size() - 1), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(C_Verify(h, c.data.data(), c.data.size(), good.data(), good.size()), CKR_OPERATION_NOT_INITIALIZED);
  }
  CK_OBJECT_HANDLE g = secret(CKK_GENERIC_SECRET, Bytes(20, 1));
  // One more than the 20 bytes SHA-1 produces, so the init refuses the length.
  Bytes p21 = general(21);
  CK_MECHANISM m21 = {CKM_SHA_1_HMAC_GENERAL, p21.data(), p21.size()};
  EXPECT_EQ(C_SignInit(h, &m21, g), CKR_MECHANISM_PARAM_INVALID);
  // Read as a number this is 10, a length the mechanism would accept. It is refused for the size
  // of the parameter, 4 bytes where a native CK_ULONG is expected.
  unsigned char four[4] = {10, 0, 0, 0};
  CK_MECHANISM m4 = {CKM_SHA_1_HMAC_GENERAL, four, 4};  // a 32-bit length word is not the native structure
  EXPECT_EQ(C_SignInit(h, &m4, g), CKR_MECHANISM_PARAM_INVALID);
  // A MAC length of 0 verifies an empty signature.
  Bytes p0 = general(0);
  CK_MECHANISM m0 = {CKM_DES_MAC_GENERAL, p0.data(), p0.size()};
  ASSERT_EQ(C_VerifyInit(h, &m0, des), CKR_OK);
  // No signature bytes are asked for, so a null pointer with length 0 is accepted.
  EXPECT_EQ(C_Verify(h, x99.data(), x99.size(), nullptr, 0), CKR_OK);
}

TEST_F(Soft, HmacRefusesKeysThatAreNotSecret) {
  // An RSA key pair made in the host: neither key may key an HMAC.
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 512;
  CK_BBOOL yes = CK_TRUE;
  // The public key may verify and the private key below may sign, so the refusals come from the
  // kind of key and not from its usage flags.
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_VERIFY, &yes, 1}};
  CK_ATTRIBUTE prv[] = {{CKA_SIGN, &yes, 1}};
  CK_OBJECT_HANDLE hp = 0, hs = 0;
  ASSERT_EQ(C_GenerateKeyPair(h, &gen, pub, 2, prv, 1, &hp, &hs), CKR_OK);
  for (CK_MECHANISM_TYPE m : {CKM_SHA_1_HMAC, CKM_MD5_HMAC, CKM_SHA_1_HMAC_GENERAL}) {
    // The same length parameter goes to the plain HMAC mechanisms as well; the error expected from
    // each of them is about the key.
    Bytes p = general(10);
    CK_MECHANISM mech = {m, p.data(), p.size()};
    EXPECT_EQ(C_SignInit(h, &mech, hs), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(C_VerifyInit(h, &mech, hp), CKR_KEY_TYPE_INCONSISTENT);
  }
}

TEST_F(Soft, GenerateKeySizesAndAttributes) {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  // Rows without a length use mechanisms whose key size is fixed. DES3 also has a fixed size, but
  // accepts a given length that agrees with it.
  struct {
    CK_MECHANISM_TYPE m;
    CK_ULONG valueLen;  // 0: not given
    CK_KEY_TYPE type;
    size_t size;
  } cases[] = {{CKM_DES_KEY_GEN, 0, CKK_DES, 8},      {CKM_DES2_KEY_GEN, 0, CKK_DES2, 16},
               {CKM_DES3_KEY_GEN, 24, CKK_DES3, 24},  {CKM_AES_KEY_GEN, 32, CKK_AES, 32},
               {CKM_RC4_KEY_GEN, 7, CKK_RC4, 7},      {CKM_GENERIC_SECRET_KEY_GEN, 48, CKK_GENERIC_SECRET, 48}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.m);
    CK_MECHANISM mech = {c.m, nullptr, 0};
    // Not sensitive and extractable, so value() can read the new key and check its real size.
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls}, {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
    CK_ULONG vl = c.valueLen;
    if (vl) t.push_back({CKA_VALUE_LEN, &vl, sizeof vl});
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(C_GenerateKey(h, &mech, t.data(), t.size(), &k), CKR_OK);
    EXPECT_EQ(value(k).size(), c.size);
    EXPECT_EQ(ulAttr(k, CKA_KEY_TYPE), c.type);
    // The key was generated by the module, so it is local. It was created extractable, so it
    // cannot count as never extractable.
    EXPECT_EQ(ulAttr(k, CKA_LOCAL), 1u);
    EXPECT_EQ(ulAttr(k, CKA_NEVER_EXTRACTABLE), 0u);
  }
  // Not extractable: never extractable.
  CK_MECHANISM aesGen = {CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG l16 = 16, l20 = 20, huge = 0xFFFFFFFFUL;
  CK_ATTRIBUTE ne[] = {{CKA_VALUE_LEN, &l16, sizeof l16}, {CKA_EXTRACTABLE, &no, 1}};
  CK_OBJECT_HANDLE k = 0;
  ASSERT_EQ(C_GenerateKey(h, &aesGen, ne, 2, &k), CKR_OK);
  EXPECT_EQ(ulAttr(k, CKA_NEVER_EXTRACTABLE), 1u);
  // Refusals.
  CK_KEY_TYPE des3 = CKK_DES3;
  unsigned char v[8] = {};
  CK_MECHANISM desGen = {CKM_DES_KEY_GEN, nullptr, 0}, des3Gen = {CKM_DES3_KEY_GEN, nullptr, 0};
  CK_MECHANISM rc4Gen = {CKM_RC4_KEY_GEN, nullptr, 0}, genGen = {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
  CK_ATTRIBUTE len16[] = {{CKA_VALUE_LEN, &l16, sizeof l16}};
  CK_ATTRIBUTE len20[] = {{CKA_VALUE_LEN, &l20, sizeof l20}};
  CK_ATTRIBUTE lenHuge[] = {{CKA_VALUE_LEN, &huge, sizeof huge}};
  CK_ATTRIBUTE type3[] = {{CKA_KEY_TYPE, &des3, sizeof des3}};
  CK_ATTRIBUTE withValue[] = {{CKA_VALUE, v, 8}};
  // A DES3 key has 24 bytes, so a requested length of 16 contradicts the mechanism.
  EXPECT_EQ(C_GenerateKey(h, &des3Gen, len16, 1, &k), CKR_TEMPLATE_INCONSISTENT);
  // Twenty is none of the AES key sizes 16, 24 and 32.
  EXPECT_EQ(C_GenerateKey(h, &aesGen, len20, 1, &k), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(C_GenerateKey(h, &desGen, type3, 1, &k), CKR_KEY_TYPE_INCONSISTENT);
  // A generated key gets its value from the module, so a template that brings one is
  // contradictory.
  EXPECT_EQ(C_GenerateKey(h, &desGen, withValue, 1, &k), CKR_TEMPLATE_INCONSISTENT);
  // A length of about 4 GB must come back as a template error for RC4 and generic secrets, which
  // have no single fixed size.
  EXPECT_EQ(C_GenerateKey(h, &rc4Gen, lenHuge, 1, &k), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(C_GenerateKey(h, &genGen, lenHuge, 1, &k), CKR_TEMPLATE_INCONSISTENT);
  // A generic secret has no size of its own, so the length attribute is required.
  EXPECT_EQ(C_GenerateKey(h, &genGen, nullptr, 0, &k), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(C_GenerateKey(h, &desGen, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
  CK_MECHANISM rsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // A key pair mechanism is not valid for the call that generates a single secret key.
  EXPECT_EQ(C_GenerateKey(h, &rsaGen, nullptr, 0, &k), CKR_MECHANISM_INVALID);
}

TEST_F(Soft, DerivedKeysMatchPublishedVectors) {
  CK_BBOOL no = CK_FALSE;
  // Derives one key and returns its value, or no bytes if the module refuses, with the return code
  // in rv. The override replaces the length pointer, so a test can claim a password length that
  // differs from the real one.
  auto pbkdf2 = [&](const std::string& pw, const std::string& salt, CK_ULONG iter, CK_ULONG len, CK_RV* rv,
                    CK_ULONG* pwLenOverride = nullptr) {
    CK_ULONG pwLen = pw.size();
    CK_PKCS5_PBKD2_PARAMS p = {CKZ_SALT_SPECIFIED, const_cast<char*>(salt.data()), salt.size(), iter,
                               CKP_PKCS5_PBKD2_HMAC_SHA1, nullptr, 0,
                               reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pw.data())),
                               pwLenOverride ? pwLenOverride : &pwLen};
    CK_MECHANISM m = {CKM_PKCS5_PBKD2, &p, sizeof p};
    CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &len, sizeof len}, {CKA_SENSITIVE, &no, 1}};
    CK_OBJECT_HANDLE k = 0;
    *rv = C_GenerateKey(h, &m, t, 2, &k);
    return *rv == CKR_OK ? value(k) : Bytes{};
  };
  CK_RV rv;
  // Known PBKDF2 results for HMAC-SHA-1, where just the iteration count changes between the calls.
  EXPECT_EQ(pbkdf2("password", "salt", 1, 20, &rv), hex("0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"));
  EXPECT_EQ(pbkdf2("password", "salt", 2, 20, &rv), hex("ea600e44311f192490414fa62d3027f05da0c066"));
  EXPECT_EQ(pbkdf2("password", "salt", 4096, 20, &rv), hex("4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"));
  // The password length is read through its pointer; implausible lengths and
  // a missing pointer are refused.
  CK_ULONG implausible = 1UL << 40;
  pbkdf2("password", "salt", 1, 20, &rv, &implausible);
  EXPECT_EQ(rv, CKR_MECHANISM_PARAM_INVALID);
  // An iteration count of 0 is a parameter the mechanism refuses.
  pbkdf2("password", "salt", 0, 20, &rv);
  EXPECT_EQ(rv, CKR_MECHANISM_PARAM_INVALID);
  {
    CK_ULONG len = 20;
    CK_PKCS5_PBKD2_PARAMS p = {CKZ_SALT_SPECIFIED, nullptr, 0, 1, CKP_PKCS5_PBKD2_HMAC_SHA1, nullptr, 0, nullptr,
                               nullptr};
    CK_MECHANISM m = {CKM_PKCS5_PBKD2, &p, sizeof p};
    CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &len, sizeof len}};
    CK_OBJECT_HANDLE k = 0;
    // The password length is a pointer in this structure, and here it is null.
    EXPECT_EQ(C_GenerateKey(h, &m, t, 1, &k), CKR_MECHANISM_PARAM_INVALID);
    CK_ULONG zero = 0;
    // A valid length of 0 removes the first cause of refusal. After that one field at a time is
    // made wrong and put back, so each refusal points to its own field.
    p.ulPasswordLen = &zero;
    p.saltSource = 2;
    EXPECT_EQ(C_GenerateKey(h, &m, t, 1, &k), CKR_MECHANISM_PARAM_INVALID);
    p.saltSource = CKZ_SALT_SPECIFIED;
    p.prf = 2;
    EXPECT_EQ(C_GenerateKey(h, &m, t, 1, &k), CKR_MECHANISM_PARAM_INVALID);
    p.prf = CKP_PKCS5_PBKD2_HMAC_SHA1;
    // The structure has nine fields: 36 bytes with 4-byte fields, but 72 with the native 8-byte
    // ones. A parameter of the short size is refused.
    m.ulParameterLen = 36;
    EXPECT_EQ(C_GenerateKey(h, &m, t, 1, &k), CKR_MECHANISM_PARAM_INVALID);
  }
  // PKCS#12 derivation over the password bytes as given ("smeg" as BMP).
  struct Pbe {
    // An output: the module writes the derived 8-byte IV here.
    CK_BYTE_PTR pInitVector;
    CK_UTF8CHAR_PTR pPassword;
    CK_ULONG ulPasswordLen;
    CK_BYTE_PTR pSalt;
    CK_ULONG ulSaltLen;
    CK_ULONG ulIteration;
  };
  // Four characters as big-endian 16-bit units and a two-byte zero terminator, which makes 10
  // bytes. The terminator is counted in the password length.
  Bytes pw = hex("0073006D006500670000"), salt = hex("0A58CF64530D823F");
  unsigned char iv[8] = {};
  Pbe p = {iv, pw.data(), pw.size(), salt.data(), salt.size(), 1};
  CK_MECHANISM m = {CKM_PBE_SHA1_DES3_EDE_CBC, &p, sizeof p};
  CK_ATTRIBUTE t[] = {{CKA_SENSITIVE, &no, 1}};
  CK_OBJECT_HANDLE k = 0;
  ASSERT_EQ(C_GenerateKey(h, &m, t, 1, &k), CKR_OK);
  // The mechanism fixes the key size, so the template needs no length to get 24 bytes.
  EXPECT_EQ(value(k), hex("8AAAE6297B6CB04642AB5B077851284EB7128F1A2A7FBCA3"));
  EXPECT_EQ(Bytes(iv, iv + 8), hex("79993DFE048D3B76"));
  // The IV is part of what this mechanism delivers, so without a place to write it the call is
  // refused.
  p.pInitVector = nullptr;
  EXPECT_EQ(C_GenerateKey(h, &m, t, 1, &k), CKR_MECHANISM_PARAM_INVALID);
  // The PIN-to-3DES key is the legacy derivation: stable, bit 7 clear.
  const char pin[] = "123456";
  // The PIN itself is the mechanism parameter: 6 bytes, without the terminator.
  CK_MECHANISM pm = {VXCKM_PIN_DES3_KEY_GEN, const_cast<char*>(pin), 6};
  CK_OBJECT_HANDLE k1 = 0, k2 = 0;
  ASSERT_EQ(C_GenerateKey(h, &pm, t, 1, &k1), CKR_OK);
  // A second key from the same PIN must have the same value, because it is derived and not random.
  ASSERT_EQ(C_GenerateKey(h, &pm, t, 1, &k2), CKR_OK);
  Bytes v1 = value(k1);
  ASSERT_EQ(v1.size(), 24u);
  EXPECT_EQ(v1, value(k2));
  unsigned char ref[24];
  legacyPinToKeyNormal(pin, 6, ref);
  EXPECT_EQ(v1, Bytes(ref, ref + 24));
  for (unsigned char c : v1) EXPECT_EQ(c & 0x80, 0);
}

TEST_F(Soft, KeysThatAreNotCipherKeys) {
  // A data object as a key; a private key for DigestKey, which ends the digest.
  CK_OBJECT_CLASS dc = CKO_DATA;
  CK_ATTRIBUTE dt[] = {{CKA_CLASS, &dc, sizeof dc}};
  CK_OBJECT_HANDLE data = 0;
  ASSERT_EQ(C_CreateObject(h, dt, 1, &data), CKR_OK);
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  // The handle belongs to a real object, but one that is not a key. It is reported like an unknown
  // handle and not as a key of the wrong type.
  EXPECT_EQ(C_EncryptInit(h, &ecb, data), CKR_KEY_HANDLE_INVALID);
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 512;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE prv[] = {{CKA_SIGN, &yes, 1}};
  CK_OBJECT_HANDLE hp = 0, hs = 0;
  ASSERT_EQ(C_GenerateKeyPair(h, &gen, pub, 1, prv, 1, &hp, &hs), CKR_OK);
  CK_MECHANISM sha = {CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
  // The handle is valid and names a key, but DigestKey takes secret keys, so the private key
  // counts as an invalid handle.
  EXPECT_EQ(C_DigestKey(h, hs), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(C_DigestUpdate(h, (unsigned char*)"a", 1), CKR_OPERATION_NOT_INITIALIZED);
  // The digest is gone by now, and that is reported before anything about the unsuitable key.
  EXPECT_EQ(C_DigestKey(h, hs), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Soft, MacOfNothingDependsOnTheKey) {
  // DES ignores the lowest bit of each key byte. These two keys also differ in other bits, so they
  // really are different DES keys.
  Bytes k1(8, 0x13), k2(8, 0x31);
  CK_OBJECT_HANDLE a = secret(CKK_DES, k1), b = secret(CKK_DES, k2);
  Bytes ma = sign(CKM_DES_MAC_GENERAL, a, {}, general(8)), mb = sign(CKM_DES_MAC_GENERAL, b, {}, general(8));
  EXPECT_NE(ma, mb);
  // Empty data counts as one block of zeros. With a zero IV, CBC over a single block is the same
  // as ECB, so encrypting eight zero bytes gives the reference.
  EXPECT_EQ(ma, evpCipher("DES-ECB", k1, {}, Bytes(8, 0), true, false));
}

TEST_F(Soft, SavedDigestStateContinuesInAnotherSession) {
  CK_SESSION_HANDLE b = 0;
  ASSERT_EQ(VXC_CreateVirtualSession(&b), CKR_OK);
  CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_DigestInit(h, &sha), CKR_OK);
  // The length leaves out the terminator. The 20 bytes here and the 23 in the other session make
  // up the 43-byte message whose digest is checked.
  ASSERT_EQ(C_DigestUpdate(h, (unsigned char*)"The quick brown fox ", 20), CKR_OK);
  CK_ULONG n = 0;
  // The size query fixes the length of the blob, which the second call then fills.
  ASSERT_EQ(C_GetOperationState(h, nullptr, &n), CKR_OK);
  Bytes blob(n);
  ASSERT_EQ(C_GetOperationState(h, blob.data(), &n), CKR_OK);
  // Session b has no digest open at this point; the state brings the mechanism and the data so far
  // with it. A digest uses no keys, so both key handles are 0.
  ASSERT_EQ(C_SetOperationState(b, blob.data(), n, 0, 0), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(b, (unsigned char*)"jumps over the lazy dog", 23), CKR_OK);
  unsigned char out[32];
  n = sizeof out;
  ASSERT_EQ(C_DigestFinal(b, out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + n), hex("d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"));
  // Keyed operations cannot be saved.
  CK_OBJECT_HANDLE k = secret(CKK_AES, Bytes(16, 1));
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  // The key was made through session h, yet b can use it, since session objects are visible to the
  // other sessions of the application.
  ASSERT_EQ(C_EncryptInit(b, &ecb, k), CKR_OK);
  n = 0;
  // The refusal comes at the size query already, so no state of a keyed operation is handed out.
  EXPECT_EQ(C_GetOperationState(b, nullptr, &n), CKR_STATE_UNSAVEABLE);
}

// OpenSSL's PKCS#12 derivation, which also takes the password bytes as given.
Bytes pkcs12Kdf(const char* md, const Bytes& pw, const Bytes& salt, int iter, int id, size_t len) {
  // The id selects what PKCS#12 derives from the same password and salt: 1 is key material, 2 an
  // IV and 3 a MAC key.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PKCS12KDF", nullptr);
  EVP_KDF_CTX* c = EVP_KDF_CTX_new(kdf);
  // The list points at the arguments, it does not copy them, so iter and id must live until the
  // derivation is done. OpenSSL finds the end of the list by its last entry.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<unsigned char*>(pw.data()), pw.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS12_ID, &id),
      OSSL_PARAM_construct_end()};
  Bytes out(len);
  EXPECT_EQ(EVP_KDF_derive(c, out.data(), len, params), 1);
  EVP_KDF_CTX_free(c);
  EVP_KDF_free(kdf);
  return out;
}

TEST_F(Soft, EveryPbeMechanismAgainstOpenSsl) {
  struct Pbe {
    CK_BYTE_PTR pInitVector;
    CK_UTF8CHAR_PTR pPassword;
    CK_ULONG ulPasswordLen;
    CK_BYTE_PTR pSalt;
    CK_ULONG ulSaltLen;
    CK_ULONG ulIteration;
  };
  // Each row pairs a mechanism with the OpenSSL digest, id and length that should give the same
  // key. iv tells whether the mechanism also writes an IV, and a nonzero valueLen is sent as
  // CKA_VALUE_LEN.
  struct {
    CK_MECHANISM_TYPE m;
    const char* md;
    int id;
    size_t len;
    bool iv;
    CK_ULONG valueLen;
  } rows[] = {{CKM_PBE_SHA1_RC4_128, "SHA1", 1, 16, false, 0}, {CKM_PBE_SHA1_RC4_40, "SHA1", 1, 5, false, 0},
              {CKM_PBE_SHA1_DES3_EDE_CBC, "SHA1", 1, 24, true, 0}, {CKM_PBE_SHA1_DES2_EDE_CBC, "SHA1", 1, 16, true, 0},
              {CKM_PBE_MD5_DES_CBC, "MD5", 1, 8, true, 0},         {CKM_PBA_SHA1_WITH_SHA1_HMAC, "SHA1", 3, 20, false, 20}};
  // Plain ASCII bytes, not widened to 16-bit characters. Both sides use them as given, so the
  // results still agree.
  Bytes pw = text("secret words"), salt = hex("0102030405060708");
  CK_BBOOL no = CK_FALSE;
  for (auto& r : rows) {
    SCOPED_TRACE(r.m);
    unsigned char iv[8] = {};
    // Rows without an IV pass a null pointer there, which those mechanisms accept.
    Pbe p = {r.iv ? iv : nullptr, pw.data(), pw.size(), salt.data(), salt.size(), 3};
    CK_MECHANISM m = {r.m, &p, sizeof p};
    CK_ULONG vl = r.valueLen;
    CK_ATTRIBUTE t[] = {{CKA_SENSITIVE, &no, 1}, {CKA_VALUE_LEN, &vl, sizeof vl}};
    CK_OBJECT_HANDLE k = 0;
    // The length attribute stands last in t, so a count of 1 leaves it out for the mechanisms with
    // a fixed key size.
    ASSERT_EQ(C_GenerateKey(h, &m, t, r.valueLen ? 2 : 1, &k), CKR_OK);
    EXPECT_EQ(value(k), pkcs12Kdf(r.md, pw, salt, 3, r.id, r.len));
    if (r.iv) {
      // The IV comes from the same password, salt and iteration count as the key, but with id 2
      // and a length of 8.
      EXPECT_EQ(Bytes(iv, iv + 8), pkcs12Kdf(r.md, pw, salt, 3, 2, 8));
    }
    p.ulIteration = 0;  // no derivation at all
    EXPECT_EQ(C_GenerateKey(h, &m, t, r.valueLen ? 2 : 1, &k), CKR_MECHANISM_PARAM_INVALID);
    // The count is put back, so the next refusal can come just from the parameter length. Six
    // fields of 4 bytes make 24, where the native structure has 48.
    p.ulIteration = 3;
    m.ulParameterLen = 24;  // the 32-bit layout is not the native structure
    EXPECT_EQ(C_GenerateKey(h, &m, t, r.valueLen ? 2 : 1, &k), CKR_MECHANISM_PARAM_INVALID);
  }
}

}  // namespace
