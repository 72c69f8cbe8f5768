// The host's applet command layer against the in-process simulated applet:
// both sides of the applet's secure messaging, the administrative MAC with
// the default and a changed applet key, test-object authentication, on-card
// RSA keys (checked with OpenSSL) and the file-system engine.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <vector>

#include "PKCS11/pkcs.h"
#include "card/fsengine.h"
#include "card/vxj.h"
#include "card/vxjfs.h"
#include "card/vxjkeys.h"
#include "simulators/vxjsim.h"
#include "support/doubles/applet_reference.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

using vxjref::Bytes;
using vxjref::range;

namespace {

VxjSimContext* g_sim = nullptr;
std::vector<Bytes> g_sent;

CK_RV simApdu(PkcsSlot*, const unsigned char* cmd, CK_ULONG len, unsigned char* resp, CK_ULONG* respLen) {
  g_sent.emplace_back(cmd, cmd + len);
  unsigned long n = *respLen;
  unsigned long rv = vxjSimulateApdu(g_sim, cmd, len, resp, &n);
  *respLen = n;
  return rv;
}

int countSent(const Bytes& prefix) {
  int n = 0;
  for (const Bytes& c : g_sent)
    if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) ++n;
  return n;
}

const uint8_t kDirAc[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
const uint8_t kObjAc[8] = {0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF};

struct AppletInterop : ::testing::Test {
  SlotEngine engine{};
  CardContext ctx{};
  Bytes cmdMac = range(24, 0x11), respMac = range(24, 0x31), cmdEnc = range(24, 0x51), respEnc = range(24, 0x71);
  uint8_t challenge[8] = {};

  void SetUp() override {
    ASSERT_EQ(vxjSimulateInit(32768, &g_sim), 0UL);
    g_sent.clear();
    engine.name = "applet-simulator";
    engine.APDU = simApdu;
    ctx.slotEngine = &engine;
  }
  void TearDown() override {
    vxjSimulateFree(g_sim);
    g_sim = nullptr;
  }
  unsigned long adminChallenge() { return vxj_GET_CHALLENGE(&ctx, 0, challenge, 8); }
  unsigned long format(const uint8_t* key = nullptr) {
    unsigned long rv = adminChallenge();
    return rv != 0 ? rv : vxj_FORMAT(&ctx, kDirAc, key, challenge, 8);
  }
  AppletSmKeys keys(bool encCmd, bool decResp, bool macCmd, bool macResp) const {
    AppletSmKeys k{};
    std::memcpy(k.cmdEncKey, cmdEnc.data(), 24);
    std::memcpy(k.respEncKey, respEnc.data(), 24);
    std::memcpy(k.cmdMacKey, cmdMac.data(), 24);
    std::memcpy(k.respMacKey, respMac.data(), 24);
    k.encryptCommand = encCmd;
    k.decryptResponse = decResp;
    k.macCommand = macCmd;
    k.macResponse = macResp;
    return k;
  }
  // Four secure-messaging key objects in the master file.
  void makeSmKeys() {
    ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 1, VXJ_SM_ALG_MAC, 1, kObjAc, nullptr, cmdMac.data()), 0UL);
    ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 2, VXJ_SM_ALG_MAC, 0, kObjAc, nullptr, respMac.data()), 0UL);
    ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 3, VXJ_SM_ALG_ENC, 1, kObjAc, nullptr, cmdEnc.data()), 0UL);
    ASSERT_EQ(vxj_CREATE_SM_OBJECT(&ctx, nullptr, 4, VXJ_SM_ALG_ENC, 0, kObjAc, nullptr, respEnc.data()), 0UL);
  }
};

TEST_F(AppletInterop, FreshCardAcceptsTheDefaultKeyAndSelectsOnce) {
  ASSERT_EQ(format(), 0UL);
  EXPECT_EQ(ctx.appletSelected, 1u);
  EXPECT_EQ(countSent({0x00, 0xA4, 0x04, 0x00}), 1);
  // A second FORMAT finds the tree (6701, an unlisted status word).
  ASSERT_EQ(adminChallenge(), 0UL);
  EXPECT_EQ(vxj_FORMAT(&ctx, kDirAc, nullptr, challenge, 8), VX_E_GENERIC);
}

TEST_F(AppletInterop, ProtectedWritesAndReadsRoundTrip) {
  ASSERT_EQ(format(), 0UL);
  makeSmKeys();
  uint8_t fileSm[16] = {};
  fileSm[4] = 1, fileSm[5] = 2, fileSm[6] = 3, fileSm[7] = 4;  // READ BINARY
  fileSm[8] = 1, fileSm[9] = 2, fileSm[10] = 3;                 // UPDATE BINARY
  ASSERT_EQ(vxj_CREATE_FILE(&ctx, nullptr, 2, 0x5001, 300, kDirAc, fileSm, nullptr, 0), 0UL);

  const Bytes data = range(300, 7);
  // The file demands secure messaging: a plain write is refused.
  EXPECT_EQ(vxj_WRITE(&ctx, nullptr, 0, data.data(), 10), VX_E_PIN_INCORRECT);
  const AppletSmKeys wk = keys(true, false, true, true);
  ASSERT_EQ(vxj_WRITE(&ctx, &wk, 0, data.data(), 300), 0UL);

  const AppletSmKeys rk = keys(true, true, true, true);
  Bytes out(300);
  ASSERT_EQ(vxj_READ(&ctx, &rk, 0, out.data(), 300), 0UL);
  EXPECT_EQ(out, data);
  // One secure-messaging challenge served every protected command.
  EXPECT_EQ(countSent({0x80, 0x17, 0x01, 0x00}), 1);
  // The 240-byte protected read needed the extended form.
  int extendedReads = 0;
  for (const Bytes& c : g_sent)
    if (c[0] == 0x84 && c[1] == 0x18 && c[4] == 0x00) ++extendedReads;
  EXPECT_EQ(extendedReads, 1);

  // Keys the card does not hold: wrong MAC (6300), wrong response MAC.
  AppletSmKeys bad = rk;
  bad.cmdMacKey[0] ^= 0x80;  // bit 0 is the unused DES parity bit
  EXPECT_EQ(vxj_READ(&ctx, &bad, 0, out.data(), 16), VX_E_PIN_INCORRECT);
  bad = rk;
  bad.respMacKey[5] ^= 0x80;
  EXPECT_EQ(vxj_READ(&ctx, &bad, 0, out.data(), 16), VX_E_GENERIC);
  // A read past the end of the file is refused by the card.
  EXPECT_EQ(vxj_READ(&ctx, &rk, 290, out.data(), 20), VX_E_BAD_LENGTH);
}

TEST_F(AppletInterop, AppletKeyChangeTakesEffect) {
  ASSERT_EQ(format(), 0UL);
  const Bytes newKey = range(48, 0x21);
  const Bytes iv = range(8, 0x99);
  ASSERT_EQ(adminChallenge(), 0UL);
  ASSERT_EQ(vxj_CHANGE_APPLET_KEY(&ctx, vxj_defaultAppletKey, newKey.data(), iv.data(), challenge, 8), 0UL);
  // The default key is refused now, the new key's first half accepted.
  ASSERT_EQ(adminChallenge(), 0UL);
  EXPECT_EQ(vxj_ERASE_FILES(&ctx, nullptr, challenge, 8), VX_E_PIN_INCORRECT);
  ASSERT_EQ(adminChallenge(), 0UL);
  EXPECT_EQ(vxj_ERASE_FILES(&ctx, newKey.data(), challenge, 8), 0UL);
  EXPECT_EQ(format(newKey.data()), 0UL);
  // A second change decrypts under the second half of the new key.
  ASSERT_EQ(adminChallenge(), 0UL);
  EXPECT_EQ(vxj_CHANGE_APPLET_KEY(&ctx, newKey.data(), vxj_defaultAppletKey, iv.data(), challenge, 8), 0UL);
  ASSERT_EQ(adminChallenge(), 0UL);
  EXPECT_EQ(vxj_ERASE_FILES(&ctx, nullptr, challenge, 8), 0UL);
}

TEST_F(AppletInterop, TestObjectIsGrantedByExternalAuthenticate) {
  ASSERT_EQ(format(), 0UL);
  const Bytes pinKey = range(24, 0xA0);
  ASSERT_EQ(vxj_CREATE_MAC3_TEST(&ctx, nullptr, 0x11, kObjAc, nullptr, 3, 0, pinKey.data()), 0UL);
  VxjObjectInfo info{};
  ASSERT_EQ(vxj_GET_TEST_OBJECT_INFO(&ctx, 0x11, &info), 0UL);
  EXPECT_EQ(info.granted, 0);
  EXPECT_EQ(info.retry, 3);
  EXPECT_EQ(info.retryMax, 3);

  // A wrong answer costs a retry.
  ASSERT_EQ(adminChallenge(), 0UL);
  Bytes wrong(8, 0);
  EXPECT_EQ(vxj_EXTERNAL_AUTHENTICATE(&ctx, nullptr, 0x11, wrong.data(), 8), VX_E_PIN_INCORRECT);
  FsObjectInfo fi{};
  ASSERT_EQ(vxj_FileSystemEngine.getObjectInfo(&ctx, 0x11, &fi), 0UL);
  EXPECT_EQ(fi.retries, 2);
  EXPECT_EQ(fi.retryMax, 3);

  // The answer is the 3DES encryption of the challenge under the object's key.
  uint8_t ch[8];
  ASSERT_EQ(vxj_FileSystemEngine.getChallenge(&ctx, ch, 8), 0UL);
  const Bytes answer = vxjref::mac1(pinKey.data(), Bytes(ch, ch + 8));
  ASSERT_EQ(vxj_FileSystemEngine.extAuthenticate(&ctx, 0x11, answer.data(), 8), 0UL);
  ASSERT_EQ(vxj_GET_TEST_OBJECT_INFO(&ctx, 0x11, &info), 0UL);
  EXPECT_EQ(info.granted, 1);
  EXPECT_EQ(info.retry, 3);
  uint8_t granted[8];
  int len = sizeof granted;
  ASSERT_EQ(vxj_GET_DATA(&ctx, 0x20, granted, &len), 0UL);
  // The answer 20 01 11: one granted object.
  EXPECT_EQ(Bytes(granted, granted + len), (Bytes{0x11}));
}

TEST_F(AppletInterop, OnCardKeyPairSignsWhatOpenSslVerifies) {
  ASSERT_EQ(format(), 0UL);
  makeSmKeys();
  // The private operation demands all four keys (positions 7 to 10).
  uint8_t keySm[16] = {};
  keySm[7] = 1, keySm[8] = 2, keySm[9] = 3, keySm[10] = 4;
  ASSERT_EQ(vxj_GEN_KEY_PAIR(&ctx, nullptr, 0x41, kObjAc, keySm, 1024, 0), 0UL);
  uint32_t bits = 0, e = 0;
  uint8_t* n = nullptr;
  ASSERT_EQ(vxj_FileSystemEngine.getPubKey(&ctx, 0x41, 0, &bits, &e, &n), 0UL);
  EXPECT_EQ(bits, 1024u);
  EXPECT_EQ(e, 65537u);
  ASSERT_NE(n, nullptr);

  Bytes block = range(128, 3);
  block[0] = 0x00;  // below the modulus
  uint8_t sig[128];
  const AppletSmKeys k = keys(true, true, true, true);
  ASSERT_EQ(vxj_RSA_DECRYPT(&ctx, &k, 0x41, block.data(), sig, 128), 0UL);

  BN_CTX* bc = BN_CTX_new();
  BIGNUM* bn = BN_bin2bn(n, 128, nullptr);
  BIGNUM* be = BN_new();
  BN_set_word(be, e);
  BIGNUM* bs = BN_bin2bn(sig, 128, nullptr);
  BIGNUM* r = BN_new();
  ASSERT_EQ(BN_mod_exp(r, bs, be, bn, bc), 1);
  Bytes back(128);
  ASSERT_EQ(BN_bn2binpad(r, back.data(), 128), 128);
  EXPECT_EQ(back, block);
  BN_free(r);
  BN_free(bs);
  BN_free(be);
  BN_free(bn);
  BN_CTX_free(bc);
  vxFreeMemory(n);
}

TEST_F(AppletInterop, FileSystemEngineOnTheSimulatedCard) {
  const FileSystemEngine& fs = vxj_FileSystemEngine;
  ASSERT_EQ(format(), 0UL);
  uint8_t ac[FS_AC_SIZE];
  std::memset(ac, 0, sizeof ac);
  const Bytes small = range(150, 1);
  ASSERT_EQ(fs.create(&ctx, 1, 0x6666, 0, ac, nullptr, nullptr), 0UL);
  ASSERT_EQ(fs.create(&ctx, 2, 0x0001, 150, ac, nullptr, small.data()), 0UL);
  uint8_t back[150];
  ASSERT_EQ(fs.read(&ctx, 0, back, 150, 2), 0UL);
  EXPECT_EQ(Bytes(back, back + 150), small);

  const uint16_t dir[1] = {0x6666};
  FsFileInfo info{};
  ASSERT_EQ(fs.select(&ctx, dir, 1, &info), 0UL);
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(fsInfoFid(&info), 0x6666);
  EXPECT_EQ(Bytes(info.ac, info.ac + 8), Bytes({0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}));
  uint16_t* list = nullptr;
  CK_ULONG count = 0;
  ASSERT_EQ(fs.directory(&ctx, &list, &count), 0UL);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list[0], 0x0001);
  vxFreeMemory(list);

  // The card marker lives in the applet's volatile data.
  const Bytes marker = range(16, 0xB0);
  ASSERT_EQ(fs.SetMarker(&ctx, marker.data()), 0UL);
  uint8_t m[16];
  int len = sizeof m;
  ASSERT_EQ(vxj_GET_VOLATILE_DATA(&ctx, m, &len), 0UL);
  EXPECT_EQ(Bytes(m, m + len), marker);

  // The configuration block and the free memory.
  uint8_t cfg[256];
  CK_ULONG cfgLen = sizeof cfg;
  ASSERT_EQ(fs.getCfgBlock(&ctx, cfg, &cfgLen), 0UL);
  EXPECT_EQ(cfgLen, 0x4Bu);
  uint8_t mem[2];
  CK_ULONG memLen = sizeof mem;
  ASSERT_EQ(fs.getData(&ctx, fs.fileType[FS_TYPE_FREE_MEM], mem, &memLen), 0UL);
  EXPECT_EQ(memLen, 2u);

  // Resizing keeps the contents; deleting a file, then its directory.
  const uint16_t file[2] = {0x6666, 0x0001};
  ASSERT_EQ(fs.select(&ctx, file, 2, nullptr), 0UL);
  ASSERT_EQ(fs.resize(&ctx, 100), 0UL);
  ASSERT_EQ(fs.read(&ctx, 0, back, 100, 2), 0UL);
  EXPECT_EQ(Bytes(back, back + 100), Bytes(small.begin(), small.begin() + 100));
  ASSERT_EQ(fs.select(&ctx, dir, 1, nullptr), 0UL);
  ASSERT_EQ(fs.deleteFile(&ctx, 0x0001), 0UL);
  ASSERT_EQ(fs.select(&ctx, nullptr, 0, nullptr), 0UL);
  ASSERT_EQ(fs.deleteFile(&ctx, 0x6666), 0UL);
  EXPECT_EQ(fs.select(&ctx, dir, 1, nullptr), VX_E_NOT_FOUND);
}

}  // namespace
