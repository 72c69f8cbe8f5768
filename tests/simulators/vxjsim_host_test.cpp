// The host's applet command layer (transport, secure messaging,
// administrative MAC, commands) against the simulated applet: the two sides
// of the same protocol must agree byte for byte.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <vector>

#include "PKCS11/pkcs.h"
#include "card/vxj.h"
#include "card/vxjkeys.h"
#include "simulators/vxjsim.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The APDU hook is a plain function pointer with no user data, so the simulator instance has to be
// reachable as a global. SetUp creates it and TearDown frees it, which means one test uses it at a
// time.
VxjSimContext* gSim = nullptr;
int gCommands = 0;
int gSmChallenges = 0;

// Stands in for the card reader: hands the command straight to the simulator and counts it on the
// way. respLen goes in as the capacity of resp and comes out as the answer's length; the local
// copy gives the simulator the unsigned long it expects.
CK_RV simApdu(PkcsSlot*, const unsigned char* cmd, CK_ULONG len, unsigned char* resp, CK_ULONG* respLen) {
  ++gCommands;
  // Counts the challenges requested with P1 = 1, which SecureMessagingAgreesForEveryCombination
  // compares with 1. The length test comes first so that a command shorter than its header is not
  // read past its end.
  if (len >= 4 && cmd[0] == 0x80 && cmd[1] == 0x17 && cmd[2] == 0x01) ++gSmChallenges;
  unsigned long l = *respLen;
  const unsigned long rv = vxjSimulateApdu(gSim, cmd, len, resp, &l);
  *respLen = l;
  return rv;
}

// Gives each test a new simulated card and a zeroed host context, so a tree, key or object left by
// one test cannot influence the next.
class VxjHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vxjSimulateInit(32768, &gSim), 0UL);
    engine.name = "vxjsim";
    engine.APDU = simApdu;
    ctx.slotEngine = &engine;
    gCommands = gSmChallenges = 0;
  }
  void TearDown() override {
    vxjSimulateFree(gSim);
    gSim = nullptr;
  }
  // Fetches the challenge that the administrative MAC is computed over, then formats. A null key
  // stands for the applet's default key. The status is returned rather than asserted because
  // several callers expect a failure.
  unsigned long format(const uint8_t* key = nullptr) {
    uint8_t ch[8];
    unsigned long rv = vxj_GET_CHALLENGE(&ctx, 0, ch, 8);
    if (rv != 0) return rv;
    return vxj_FORMAT(&ctx, kOpenAc, key, ch, 8);
  }

  static constexpr uint8_t kOpenAc[8] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
  // ctx keeps a pointer to engine, so both live in the fixture and share its lifetime.
  SlotEngine engine{};
  CardContext ctx{};
};

TEST_F(VxjHost, FormatFilesAndVolatileData) {
  ASSERT_EQ(format(), 0UL);
  EXPECT_EQ(ctx.appletSelected, 1u);
  EXPECT_EQ(format(), 0xFFFF0001UL);  // 6701: a tree exists
  Bytes data(500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
  ASSERT_EQ(vxj_CREATE_FILE(&ctx, nullptr, 1, 0x5000, 0, kOpenAc, nullptr, nullptr, 0), 0UL);
  ASSERT_EQ(vxj_CREATE_FILE(&ctx, nullptr, 2, 0x5001, 600, kOpenAc, nullptr, data.data(), 10), 0UL);
  // 500 bytes at offset 100 end exactly at the file's size of 600. That is more than the 255 data
  // bytes of a short APDU, so the transfer has to work beyond one short command.
  ASSERT_EQ(vxj_WRITE(&ctx, nullptr, 100, data.data(), int(data.size())), 0UL);
  Bytes back(500);
  ASSERT_EQ(vxj_READ(&ctx, nullptr, 100, back.data(), 500), 0UL);
  EXPECT_EQ(back, data);
  // The first 10 bytes came from the initial content given at creation; the write at offset 100
  // must have left them alone.
  ASSERT_EQ(vxj_READ(&ctx, nullptr, 0, back.data(), 10), 0UL);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 10, data.begin()));
  // Only bytes 590 to 599 exist, so 10 of the 20 requested can come back, and the host reports
  // that as an error.
  EXPECT_EQ(vxj_READ_BINARY(&ctx, nullptr, 590, back.data(), 20), 0xFFFF0006UL);  // a shorter answer
  EXPECT_EQ(vxj_RESIZE_BINARY(&ctx, nullptr, 50), 0UL);
  // 130 files in one directory: the listing pages on tag 0x0B.
  for (uint16_t id = 1; id <= 130; ++id)
    ASSERT_EQ(vxj_CREATE_FILE(&ctx, nullptr, 2, id, 4, kOpenAc, nullptr, nullptr, 0), 0UL);
  // Paths start at the master file: this one selects the directory itself, filePath below goes one
  // level deeper.
  const uint16_t path[1] = {0x5000};
  VxjFileInfo info{};
  ASSERT_EQ(vxj_SELECT_FILE(&ctx, path, 1, &info), 0UL);
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(info.id, 0x5000);
  uint16_t* list = nullptr;
  int count = 0;
  ASSERT_EQ(vxj_DIRECTORY(&ctx, 0, &list, &count), 0UL);
  // 0x5001 plus the 130 small files. The listing keeps creation order, so 0x5001 is at index 0 and
  // file id i is at index i.
  ASSERT_EQ(count, 131);
  EXPECT_EQ(list[0], 0x5001);
  for (int i = 1; i <= 130; ++i) EXPECT_EQ(list[i], i);
  // vxj_DIRECTORY allocates the list and the caller has to release it with vxFreeMemory.
  vxFreeMemory(list);
  const uint16_t filePath[2] = {0x5000, 0x5001};
  ASSERT_EQ(vxj_SELECT_FILE(&ctx, filePath, 2, &info), 0UL);
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(info.size, 50);
  EXPECT_EQ(vxj_DELETE_FILE(&ctx, nullptr, 0x5001), 0UL);
  // The second delete of the same id must report that nothing is there, which also proves that the
  // first one took effect.
  EXPECT_EQ(vxj_DELETE_FILE(&ctx, nullptr, 0x5001), 0xFFFF000BUL);
  const uint8_t marker[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(vxj_PUT_VOLATILE_DATA(&ctx, marker, 16), 0UL);
  uint8_t got[16];
  // The length is in and out: buffer capacity before the call, bytes received after it. That is
  // why vLen is set again before each vxj_GET_DATA below.
  int gotLen = sizeof got;
  ASSERT_EQ(vxj_GET_VOLATILE_DATA(&ctx, got, &gotLen), 0UL);
  EXPECT_EQ(gotLen, 16);
  EXPECT_EQ(0, std::memcmp(got, marker, 16));
  uint8_t v[80];
  int vLen = sizeof v;
  ASSERT_EQ(vxj_GET_DATA(&ctx, 0x17, v, &vLen), 0UL);
  EXPECT_EQ(vLen, 1);
  EXPECT_EQ(v[0], 1);
  vLen = sizeof v;
  ASSERT_EQ(vxj_GET_DATA(&ctx, 7, v, &vLen), 0UL);
  EXPECT_EQ(vLen, 0x4B);
  // A reset: the host selects the applet again by itself.
  ASSERT_EQ(vxjSimulateReset(gSim), 0UL);
  // The reset happens inside the simulator, behind the host's back. Without clearing this flag the
  // host would still take the applet as selected and skip the selection.
  ctx.appletSelected = 0;
  vLen = sizeof v;
  EXPECT_EQ(vxj_GET_DATA(&ctx, 0x16, v, &vLen), 0UL);
  // ERASE FILES needs the master file.
  ASSERT_EQ(vxj_SELECT_FILE(&ctx, nullptr, 0, nullptr), 0UL);
  uint8_t ch[8];
  ASSERT_EQ(vxj_GET_CHALLENGE(&ctx, 0, ch, 8), 0UL);
  EXPECT_EQ(vxj_ERASE_FILES(&ctx, nullptr, ch, 8), 0UL);
  // Formatting succeeds again, where the second format at the top got 6701, because the erase
  // removed the tree.
  EXPECT_EQ(format(), 0UL);
}

// Replaces the applet key on an unformatted card, shows that the MAC follows the new key, then
// restores the default and proves it with an erase.
TEST_F(VxjHost, AppletKeyChangeAndWrongMac) {
  uint8_t newKey[48];
  // 48 bytes are two 24-byte triple DES keys. The halves differ (they start with 0x90 and 0x88),
  // so using the wrong one cannot go unnoticed.
  for (int i = 0; i < 48; ++i) newKey[i] = uint8_t(0x90 ^ i);
  const uint8_t iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  uint8_t ch[8];
  ASSERT_EQ(vxj_GET_CHALLENGE(&ctx, 0, ch, 8), 0UL);
  ASSERT_EQ(vxj_CHANGE_APPLET_KEY(&ctx, vxj_defaultAppletKey, newKey, iv, ch, 8), 0UL);
  EXPECT_EQ(format(), 0xFFFF0012UL);  // 6705 with the default key
  // Success here also shows that the refused attempt above created no tree; otherwise the answer
  // would be 6701.
  EXPECT_EQ(format(newKey), 0UL);
  // The key change back is protected by the second half of the new key.
  ASSERT_EQ(vxj_GET_CHALLENGE(&ctx, 0, ch, 8), 0UL);
  ASSERT_EQ(vxj_CHANGE_APPLET_KEY(&ctx, newKey, vxj_defaultAppletKey, iv, ch, 8), 0UL);
  ASSERT_EQ(vxj_SELECT_FILE(&ctx, nullptr, 0, nullptr), 0UL);
  ASSERT_EQ(vxj_GET_CHALLENGE(&ctx, 0, ch, 8), 0UL);
  // The null key means the default key again, so this passes only if the change back really took
  // effect.
  EXPECT_EQ(vxj_ERASE_FILES(&ctx, nullptr, ch, 8), 0UL);
}

TEST_F(VxjHost, TestObjectLogin) {
  ASSERT_EQ(format(), 0UL);
  uint8_t pin[24];
  for (int i = 0; i < 24; ++i) pin[i] = uint8_t(i + 100);
  const uint8_t ac[8] = {0x00, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF};
  ASSERT_EQ(vxj_CREATE_MAC3_TEST(&ctx, nullptr, 0x11, ac, nullptr, 5, 0, pin), 0UL);
  VxjObjectInfo info{};
  ASSERT_EQ(vxj_GET_TEST_OBJECT_INFO(&ctx, 0x11, &info), 0UL);
  EXPECT_EQ(info.retry, 5);
  EXPECT_EQ(info.retryMax, 5);
  EXPECT_EQ(info.granted, 0);
  // The host's answer: the challenge encrypted under the PIN key.
  auto answer = [&](const uint8_t* key, uint8_t out[8]) {
    // ASSERT_EQ needs a function returning void, so the result leaves through out. A new challenge
    // is fetched on each call, so an answer belongs to one login attempt.
    uint8_t ch[8];
    ASSERT_EQ(vxj_GET_CHALLENGE(&ctx, 0, ch, 8), 0UL);
    CryptoContext c;
    int ml = 8;
    vxCryptoMacInit(&c, vxCryptoAlgDES3, key, 24);
    vxCryptoMacUpdate(&c, ch, 8);
    // The challenge is exactly one 8-byte DES block, so zero padding adds nothing and the MAC is
    // that single encrypted block.
    vxCryptoMacResult(&c, VX_PAD_ZERO, out, &ml);
    vxCryptoFree(&c);
  };
  uint8_t a[8];
  uint8_t wrong[24];
  std::memset(wrong, 0x33, sizeof wrong);
  answer(wrong, a);
  EXPECT_EQ(vxj_EXTERNAL_AUTHENTICATE(&ctx, nullptr, 0x11, a, 8), 0xFFFF0012UL);
  ASSERT_EQ(vxj_GET_TEST_OBJECT_INFO(&ctx, 0x11, &info), 0UL);
  // The wrong answer costs one try, 5 to 4; the correct one below puts the counter back to 5 and
  // sets granted.
  EXPECT_EQ(info.retry, 4);
  answer(pin, a);
  EXPECT_EQ(vxj_EXTERNAL_AUTHENTICATE(&ctx, nullptr, 0x11, a, 8), 0UL);
  ASSERT_EQ(vxj_GET_TEST_OBJECT_INFO(&ctx, 0x11, &info), 0UL);
  EXPECT_EQ(info.granted, 1);
  EXPECT_EQ(info.retry, 5);
  uint8_t granted[8];
  int gLen = sizeof granted;
  ASSERT_EQ(vxj_GET_DATA(&ctx, 0x20, granted, &gLen), 0UL);
  ASSERT_EQ(gLen, 1);
  EXPECT_EQ(granted[0], 0x11);
  // A file readable only after the login.
  const uint8_t fileAc[8] = {0x11, 0x00, 0x11, 0x11, 0x11, 0xFF, 0xFF, 0xFF};
  const uint8_t secret[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  // The new file becomes the current one, so the reads below need no SELECT.
  ASSERT_EQ(vxj_CREATE_FILE(&ctx, nullptr, 2, 0x6001, 4, fileAc, nullptr, secret, 4), 0UL);
  uint8_t back[4];
  EXPECT_EQ(vxj_READ_BINARY(&ctx, nullptr, 0, back, 4), 0UL);
  const uint8_t replacement[24] = {};
  EXPECT_EQ(vxj_UNBLOCK_OBJECT(&ctx, nullptr, 0x11, replacement), 0UL);
  // Unblocking withdraws the login as well as replacing the key, so the read that worked two calls
  // earlier is now refused.
  EXPECT_EQ(vxj_READ_BINARY(&ctx, nullptr, 0, back, 4), 0xFFFF000AUL);
}

// Every combination of the four protections, for commands of many lengths,
// through the host's wrapping and unwrapping and the card's.
TEST_F(VxjHost, SecureMessagingAgreesForEveryCombination) {
  ASSERT_EQ(format(), 0UL);
  AppletSmKeys keys{};
  for (int i = 0; i < 24; ++i) {
    // Four different byte patterns, so that swapping two of the keys on either side breaks the
    // exchange.
    keys.cmdMacKey[i] = uint8_t(0x11 * i + 1);
    keys.respMacKey[i] = uint8_t(0x07 * i + 2);
    keys.cmdEncKey[i] = uint8_t(0x05 * i + 3);
    keys.respEncKey[i] = uint8_t(0x03 * i + 4);
  }
  const uint8_t keyAc[8] = {0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF};
  // Objects 0x13 to 0x16 hold the card's copies of the host keys. The argument after the algorithm
  // is 1 for the two command keys and 0 for the two response keys.
  ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 0x13, VXJ_SM_ALG_MAC, 1, keyAc, nullptr, keys.cmdMacKey), 0UL);
  ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 0x14, VXJ_SM_ALG_MAC, 0, keyAc, nullptr, keys.respMacKey), 0UL);
  ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 0x15, VXJ_SM_ALG_ENC, 1, keyAc, nullptr, keys.cmdEncKey), 0UL);
  ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 0x16, VXJ_SM_ALG_ENC, 0, keyAc, nullptr, keys.respEncKey), 0UL);
  // The short lengths sit around the 8-byte block boundaries, where padding changes. The longest
  // ends at 10 + 240 = 250, inside the 300-byte file.
  const int lengths[] = {1, 7, 8, 9, 15, 16, 100, 200, 240};
  for (int combo = 0; combo < 16; ++combo) {
    AppletSmKeys k = keys;
    // Each bit of combo switches one protection. For combo 5 (binary 0101) commands carry a MAC
    // and are encrypted, so sm[4] and sm[8] are 0x13, sm[6] and sm[10] are 0x15, and the rest stay
    // 0.
    k.macCommand = combo & 1;
    k.macResponse = (combo >> 1) & 1;
    k.encryptCommand = (combo >> 2) & 1;
    k.decryptResponse = (combo >> 3) & 1;
    uint8_t sm[16] = {};
    // READ BINARY 4..7, UPDATE BINARY 8..10 (no response encryption).
    sm[4] = sm[8] = k.macCommand ? 0x13 : 0;
    sm[5] = sm[9] = k.macResponse ? 0x14 : 0;
    sm[6] = sm[10] = k.encryptCommand ? 0x15 : 0;
    sm[7] = k.decryptResponse ? 0x16 : 0;
    // Host flags must mirror the file's sm bytes. UPDATE BINARY has no response encryption entry,
    // so its key set needs that flag off even when reads use it.
    AppletSmKeys w = k;
    w.decryptResponse = 0;
    ASSERT_EQ(vxj_SELECT_FILE(&ctx, nullptr, 0, nullptr), 0UL);
    ASSERT_EQ(vxj_CREATE_FILE(&ctx, nullptr, 2, uint16_t(0x0200 + combo), 300, kOpenAc, sm, nullptr, 0), 0UL);
    for (int len : lengths) {
      // The static_cast matters: Bytes data(size_t(len)) would be parsed as a function
      // declaration.
      Bytes data(static_cast<size_t>(len));
      // Including len shifts the pattern between rounds, so data left from the previous length
      // cannot pass as the new data.
      for (int i = 0; i < len; ++i) data[size_t(i)] = uint8_t(combo * 31 + len + i);
      ASSERT_EQ(vxj_UPDATE_BINARY(&ctx, &w, 10, data.data(), len), 0UL) << combo << " " << len;
      Bytes back(static_cast<size_t>(len));
      ASSERT_EQ(vxj_READ_BINARY(&ctx, &k, 10, back.data(), len), 0UL) << combo << " " << len;
      EXPECT_EQ(back, data) << combo << " " << len;
    }
    // Unprotected access to the protected file is refused (6300) when it
    // demands any protection.
    uint8_t b[4];
    const unsigned long plain = vxj_READ_BINARY(&ctx, nullptr, 0, b, 4);
    EXPECT_EQ(plain, combo == 0 ? 0UL : 0xFFFF0012UL) << combo;
  }
  // One challenge for up to 255 MAC-protected commands.
  EXPECT_EQ(gSmChallenges, 1);
}

TEST_F(VxjHost, RsaKeys) {
  ASSERT_EQ(format(), 0UL);
  AppletSmKeys keys{};
  for (int i = 0; i < 24; ++i) {
    keys.cmdMacKey[i] = uint8_t(0x21 * i + 5);
    keys.respMacKey[i] = uint8_t(0x0B * i + 6);
    keys.cmdEncKey[i] = uint8_t(0x0D * i + 7);
    keys.respEncKey[i] = uint8_t(0x17 * i + 8);
  }
  const uint8_t keyAc[8] = {0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 0x13, VXJ_SM_ALG_MAC, 1, keyAc, nullptr, keys.cmdMacKey), 0UL);
  ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 0x14, VXJ_SM_ALG_MAC, 0, keyAc, nullptr, keys.respMacKey), 0UL);
  ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 0x15, VXJ_SM_ALG_ENC, 1, keyAc, nullptr, keys.cmdEncKey), 0UL);
  ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 0x16, VXJ_SM_ALG_ENC, 0, keyAc, nullptr, keys.respEncKey), 0UL);
  for (int bits : {1024, 2048}) {
    const uint8_t id = bits == 1024 ? 0x31 : 0x32;
    const int n = bits / 8;
    // 1024 bits: every protection on SECURITY OPERATION; 2048 bits: MACs
    // only (the encrypted 256-byte block does not fit one command).
    uint8_t sm[16] = {};
    // For key objects the SECURITY OPERATION entries are 7 to 10: command MAC, response MAC,
    // command encryption, response encryption.
    sm[7] = 0x13;
    sm[8] = 0x14;
    if (bits == 1024) {
      sm[9] = 0x15;
      sm[10] = 0x16;
    }
    AppletSmKeys k = keys;
    k.macCommand = k.macResponse = 1;
    k.encryptCommand = k.decryptResponse = bits == 1024;
    ASSERT_EQ(vxj_GEN_KEY_PAIR(&ctx, nullptr, id, keyAc, sm, bits, 0), 0UL);
    // Starts at -1 so that an output left unwritten matches neither 0 nor 1.
    int is2048 = -1;
    ASSERT_EQ(vxj_GET_PUB_KEY_SIZE(&ctx, id, &is2048), 0UL);
    EXPECT_EQ(is2048, bits == 2048 ? 1 : 0);
    uint32_t e = 0;
    Bytes mod(static_cast<size_t>(n));
    ASSERT_EQ(vxj_EXPORT_PUB_KEY(&ctx, nullptr, id, is2048, &e, mod.data()), 0UL);
    EXPECT_EQ(e, 65537u);
    Bytes x(size_t(n), 0x5A);
    // Raw RSA needs an input below the modulus. A modulus of exactly n bytes has its top bit set,
    // so a first byte of 0x01 guarantees it; a larger x would come back reduced and fail the
    // comparison.
    x[0] = 0x01;
    Bytes y(static_cast<size_t>(n));
    EXPECT_EQ(vxj_RSA_DECRYPT(&ctx, nullptr, id, x.data(), y.data(), n), 0xFFFF0012UL);  // SM demanded
    ASSERT_EQ(vxj_RSA_DECRYPT(&ctx, &k, id, x.data(), y.data(), n), 0UL) << bits;
    // y^e mod n must give x back (OpenSSL).
    BN_CTX* bc = BN_CTX_new();
    BIGNUM *by = BN_bin2bn(y.data(), n, nullptr), *bm = BN_bin2bn(mod.data(), n, nullptr), *be = BN_new(), *r = BN_new();
    BN_set_word(be, e);
    BN_mod_exp(r, by, be, bm, bc);
    Bytes back(static_cast<size_t>(n));
    // Pads on the left to n bytes, so the comparison with x is made at full width even if the
    // number is shorter.
    BN_bn2binpad(r, back.data(), n);
    BN_free(by);
    BN_free(bm);
    BN_free(be);
    BN_free(r);
    BN_CTX_free(bc);
    EXPECT_EQ(back, x) << bits;
  }
  EXPECT_EQ(vxj_DELETE_OBJECT(&ctx, nullptr, 0x31), 0UL);
  EXPECT_EQ(vxj_DELETE_OBJECT(&ctx, nullptr, 0x31), 0xFFFF000BUL);
}

}  // namespace
