// The Java Card applet token engine against the in-process applet simulator
// behind the scripted card slot (and, where a card answer must be shaped,
// against scripted answers): ATR recognition, serial from the configuration
// block, card transactions and marker, capabilities, the applet card format
// with its start keys and refusals, the PIN key objects, retry counters and
// unblocking, the RSA private-key object against OpenSSL, and the HOTP
// generator behind a fake token firmware.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "FORMAT5/format5.h"
#include "FORMAT5/format5_init.h"
#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/format.h"
#include "TOOL/memory.h"
#include "TOOL/threaddata.h"
#include "card/fsengine.h"
#include "card/vxj.h"
#include "card/vxjfs.h"
#include "card/vxjkeys.h"
#include "cardfs/cache.h"
#include "cardfs/cardfs.h"
#include "engines/vxjtoken.h"
#include "simulators/vxjsim.h"
#include "support/doubles/card_slot.h"
#include "support/doubles/fw_firmware.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprop.h"

namespace {

using vxtest::Bytes;
using vxtest::CardSlot;
using vxtest::hexBytes;
using vxtest::toHex;

const unsigned char kMarker[16] = {0x51, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes withSw(Bytes b, const char* sw = "9000") {
  const Bytes s = hexBytes(sw);
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// A GET DATA answer: the tag, its length and the value.
Bytes dataAnswer(uint8_t tag, const Bytes& v) {
  Bytes b = {tag, uint8_t(v.size())};
  b.insert(b.end(), v.begin(), v.end());
  return withSw(b);
}
bool isGetData(const Bytes& c, uint8_t tag) { return c.size() >= 4 && c[1] == 0xCA && c[2] == 0x01 && c[3] == tag; }

// ---- Probe ----------------------------------------------------------------------------

TEST(VxjProbe, AcceptsTheTwoAppletAtrsOverExactly14Bytes) {
  struct Case {
    const char* atr;
    CK_RV expected;
  } const cases[] = {
      {"3B D5 18 00 81 31 FE 7D 80 73 C8 21 10 F4", CKR_OK},
      {"3B D5 18 00 81 31 3A 7D 80 73 C8 21 10 30", CKR_OK},
      {"3B D5 18 00 81 31 FE 7D 80 73 C8 21 10", CKR_TOKEN_NOT_RECOGNIZED},        // first 13 bytes
      {"3B D5 18 00 81 31 FE 7D 80 73 C8 21 10 F4 00", CKR_TOKEN_NOT_RECOGNIZED},  // 15 bytes
      {"3B D5 18 00 81 31 FE 7D 80 73 C8 21 10 F5", CKR_TOKEN_NOT_RECOGNIZED},     // one byte off
      {"3B D5 18 00 81 31 3A 7D 80 73 C8 21 10 F4", CKR_TOKEN_NOT_RECOGNIZED},     // the two mixed
      {"3B F2 18 00 02 C1 0A 31 FE 58 C8 09 75", CKR_TOKEN_NOT_RECOGNIZED},        // a CardOS card
  };
  for (const Case& c : cases) {
    const Bytes a = hexBytes(c.atr);
    EXPECT_EQ(vxjToken.Probe(a.data(), a.size()), c.expected) << c.atr;
  }
  EXPECT_EQ(vxjProbe(nullptr, 14), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(vxjToken.cardToken, 1u);
  EXPECT_EQ(vxjToken.fsEngine, &vxj_FileSystemEngine);
  EXPECT_EQ(vxjToken.SetMarker, &vxjSetMarker);
  EXPECT_EQ(vxjToken.Flush, nullptr);
  EXPECT_EQ(vxjToken.CalculateOTP, &vxjCalculateOTP);
}

TEST(VxjStartKey, IsTheAesEncryptionOfThreeConstantBlocks) {
  const Bytes start = hexBytes("000102030405060708090A0B0C0D0E0F");
  uint8_t key[48];
  ASSERT_EQ(genStartKey(start.data(), key), 0u);
  // OpenSSL as the reference.
  uint8_t blocks[48], expected[48];
  for (int i = 0; i < 3; ++i) std::memset(blocks + 16 * i, i, 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, start.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  ASSERT_EQ(EVP_EncryptUpdate(c, expected, &n, blocks, 48), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(c, expected + n, &m), 1);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(toHex(key, 48), toHex(expected, 48));
}

// ---- A token context on a scripted or simulated applet --------------------------------------

class VxjEngine : public ::testing::Test {
 protected:
  CardSlot slot;
  CardContext ctx{};
  VxjSimContext* sim = nullptr;
  bool display = false;         // the configuration block claims a display
  int appletMinor = -1;         // replaces the applet version's minor number
  int rsa2048 = -1;             // replaces the answer of GET DATA 23
  // Commands it picks are answered 6581 (a card failure) without reaching
  // the simulated applet.
  std::function<bool(const Bytes&)> fails;

  void SetUp() override {
    format5_Init();
    slot.attach(&ctx);
    slot.atr = Bytes(ATR_JC_BASE, ATR_JC_BASE + VXJ_ATR_SIZE);
    ctx.fsEngine = &vxj_FileSystemEngine;
    ctx.currentPath.length = -1;
    ctx.markerRenewed = 1;
    std::memcpy(ctx.marker, kMarker, 16);
    static int n = 0;
    char serial[32];
    std::snprintf(serial, sizeof serial, "vxjeng%06d    ", ++n);
    ASSERT_EQ(vxCacheInit(&ctx.pubCache, 1, serial), 0ul);
    ASSERT_EQ(vxCacheInit(&ctx.prvCache, 0, serial), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.pubCache, kMarker), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.prvCache, kMarker), 0ul);
  }
  void TearDown() override {
    vxCacheFree(&ctx.pubCache);
    vxCacheFree(&ctx.prvCache);
    vxProtectMemFree(ctx.userKey);
    vxProtectMemFree(ctx.soKey);
    vxjSimulateFree(sim);
  }
  // The simulated applet answers everything the script does not.
  void useSimulator() {
    ASSERT_EQ(vxjSimulateInit(32768, &sim), 0ul);
    slot.fallback = [this](const Bytes& c) { return simAnswer(c); };
  }
  Bytes simAnswer(const Bytes& c) {
    if (fails && fails(c)) return hexBytes("6581");
    unsigned char r[1024];
    unsigned long n = sizeof r;
    if (vxjSimulateApdu(sim, c.data(), c.size(), r, &n) != 0) return hexBytes("6F00");
    Bytes b(r, r + n);
    if (isGetData(c, 0x07) && display) {
      // Walk the block's items and switch the display item on.
      for (size_t i = 2; i + 1 < b.size() - 2; i += 2 + b[i + 1])
        if (b[i] == 0x08 && b[i + 1] == 1) b[i + 2] = 1;
    }
    if (isGetData(c, 0x11) && appletMinor >= 0 && b.size() >= 4) b[3] = uint8_t(appletMinor);
    if (isGetData(c, 0x17) && rsa2048 >= 0 && b.size() >= 3) b[2] = uint8_t(rsa2048);
    return b;
  }
  int countIns(uint8_t ins) const {
    int k = 0;
    for (const Bytes& c : slot.sent) k += c.size() > 1 && c[1] == ins;
    return k;
  }
  std::string serialAfterInit(CK_RV* rv) {
    char serial[16];
    std::memset(serial, ' ', sizeof serial);
    *rv = vxjInit(&ctx, serial);
    return std::string(serial, 16);
  }
  // Blank format: a fresh root, nothing below it.
  void formatBlank() {
    TokenFormatParams p;
    formatInit(&p);
    ASSERT_EQ(vxjInitToken(&ctx, &p), 0u);
    formatFree(&p);
  }
  void makeDf(const CardPath* path) {
    uint8_t ac[FS_AC_SIZE] = {};
    ASSERT_EQ(cardfs_create(&ctx, path, vxj_FileSystemEngine.fileType[FS_TYPE_DF], 0, ac, nullptr, nullptr), 0u);
  }
  void makeLayoutDirs() {
    makeDf(&format5AdminDir);
    makeDf(&format5UserDir);
  }
  void makeVersionFile(const Bytes& v) {
    uint8_t ac[FS_AC_SIZE] = {};
    ASSERT_EQ(cardfs_create(&ctx, &format5VersionFile, vxj_FileSystemEngine.fileType[FS_TYPE_EF],
                            uint16_t(v.size()), ac, nullptr, v.data()),
              0u);
  }
};

// ---- Init and serial -----------------------------------------------------------------------

TEST_F(VxjEngine, SerialFromConfigurationBlockTags) {
  struct Case {
    const char* block;
    CK_RV rv;
    const char* serial;
    uint32_t number;
  } const cases[] = {
      {"02 02 00 12 01 04 00 01 E2 40", CKR_OK, "00120001e240    ", 0x1E240},
      {"01 04 00 01 E2 40", CKR_OK, "0001e240        ", 0x1E240},                 // no tag 2
      {"02 02 00 00 01 04 00 01 E2 40 0C 01 00", CKR_OK, "0001e240        ", 0x1E240},  // tag 2 zero
      {"01 04 DE AD BE EF 02 02 AB CD", CKR_OK, "abcddeadbeef    ", 0xDEADBEEF},  // item order does not matter
      {"02 02 00 12", CKR_DEVICE_ERROR, nullptr, 0},                                // no tag 1
      {"01 03 00 01 E2", CKR_DEVICE_ERROR, nullptr, 0},                             // tag 1 not 4 bytes
  };
  for (const Case& c : cases) {
    slot.clear();
    const Bytes block = hexBytes(c.block);
    slot.fallback = [&](const Bytes& cmd) { return isGetData(cmd, 7) ? dataAnswer(7, block) : hexBytes("6D00"); };
    CK_RV rv = 0;
    const std::string serial = serialAfterInit(&rv);
    EXPECT_EQ(rv, c.rv) << c.block;
    if (c.serial != nullptr) {
      EXPECT_EQ(serial, c.serial) << c.block;
      EXPECT_EQ(ctx.tokenSerial, c.number) << c.block;
    }
    // The applet is taken as selected: only GET DATA went out.
    EXPECT_EQ(countIns(0xA4), 0) << c.block;
  }
}

TEST_F(VxjEngine, SerialReadIsRetriedOnceAfterSelectingTheApplet) {
  const Bytes block = hexBytes("01 04 00 00 00 2A");
  slot.expect("00 CA 01 07 00", "6A88");
  slot.expectWith([](const Bytes& c) { return c.size() > 1 && c[1] == 0xA4 ? hexBytes("9000") : hexBytes("6D00"); });
  slot.expectWith([&](const Bytes& c) { return isGetData(c, 7) ? dataAnswer(7, block) : hexBytes("6D00"); });
  CK_RV rv = 1;
  EXPECT_EQ(serialAfterInit(&rv), "0000002a        ");
  EXPECT_EQ(rv, 0u);
  EXPECT_TRUE(slot.ok()) << slot.report();
  ASSERT_EQ(slot.sent.size(), 3u);
  EXPECT_EQ(slot.sent[1][1], 0xA4);

  // A second failure ends Init with it.
  slot.clear();
  slot.expect("00 CA 01 07 00", "6A88");
  slot.expect("00 A4 04 00 07 A0 00 00 0B 7C 02 02", "6A82");
  EXPECT_NE(serialAfterInit(&rv), "");
  EXPECT_NE(rv, 0u);
}

TEST_F(VxjEngine, MakersReaderReadsBasicInfoAndTag0CKeepsTheFirmwareVersion) {
  vxtest::FakeFirmware fw(slot);
  fw.productId = 0x0700;
  fw.firmwareWord = 0x0203;
  fw.serial = 77;
  slot.readerType = 1;
  for (bool mark : {false, true}) {
    ctx.productId = 0;
    const Bytes block = hexBytes(mark ? "01 04 00 00 00 07 0C 01 00" : "01 04 00 00 00 07");
    slot.fallback = [&](const Bytes& c) { return isGetData(c, 7) ? dataAnswer(7, block) : hexBytes("6D00"); };
    CK_RV rv = 1;
    serialAfterInit(&rv);
    ASSERT_EQ(rv, 0u);
    EXPECT_EQ(ctx.readerType, 1u);
    EXPECT_EQ(ctx.productId, 0x0700);
    EXPECT_EQ(ctx.firmwareVersion, mark ? 0x0203 : 0) << mark;
    EXPECT_EQ(ctx.tokenSerial, 7u);  // the applet's number wins
  }
}

// ---- Card transaction, marker, login state ---------------------------------------------------

TEST_F(VxjEngine, LockForgetsLoginsChallengeAndSelection) {
  ctx.smChallengeUses = 3;
  ctx.userLoggedIn = ctx.soLoggedIn = 1;
  ctx.currentPath.length = 2;
  EXPECT_EQ(vxjToken.Lock(&ctx), 0u);
  EXPECT_EQ(ctx.smChallengeUses, 0u);
  EXPECT_EQ(ctx.userLoggedIn, 0u);
  EXPECT_EQ(ctx.soLoggedIn, 0u);
  EXPECT_EQ(ctx.currentPath.length, -1);
  EXPECT_TRUE(slot.sent.empty());
}

TEST_F(VxjEngine, MarkerRoundTripsThroughVolatileData) {
  useSimulator();
  const unsigned char m[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(vxjToken.SetMarker(&ctx, m), 0u);
  unsigned char got[16] = {};
  EXPECT_EQ(vxjToken.GetMarker(&ctx, got), 0u);
  EXPECT_EQ(toHex(got, 16), toHex(m, 16));
}

TEST_F(VxjEngine, MarkerOfAnotherLengthIsADeviceError) {
  slot.expect("80 1C 00 00 00", dataAnswer(0x10, Bytes(15, 0x33)));
  unsigned char got[16] = {};
  ctx.appletSelected = 1;
  const CK_RV rv = vxjGetMarker(&ctx, got);
  // Either the transport already refuses the answer, or the engine does.
  EXPECT_NE(rv, 0u);
  EXPECT_EQ(toHex(got, 16), toHex(Bytes(16, 0)));
}

TEST_F(VxjEngine, LoginStateFromTheAuthenticatedKeyList) {
  struct Case {
    const char* ids;
    uint32_t user, so;
  } const cases[] = {{"", 0, 0}, {"11", 1, 0}, {"21", 0, 1}, {"63 21 11", 1, 1}, {"12 22", 0, 0}};
  for (const Case& c : cases) {
    ctx.userLoggedIn = ctx.soLoggedIn = 1;
    const Bytes ids = hexBytes(c.ids);
    slot.fallback = [&](const Bytes& cmd) { return isGetData(cmd, 32) ? dataAnswer(32, ids) : hexBytes("6D00"); };
    ctx.appletSelected = 1;
    EXPECT_EQ(vxjToken.CheckLoginState(&ctx), 0u);
    EXPECT_EQ(ctx.userLoggedIn, c.user) << c.ids;
    EXPECT_EQ(ctx.soLoggedIn, c.so) << c.ids;
  }
  // A failure leaves the flags alone.
  ctx.userLoggedIn = 1;
  slot.fallback = [](const Bytes&) { return hexBytes("6A88"); };
  EXPECT_NE(vxjToken.CheckLoginState(&ctx), 0u);
  EXPECT_EQ(ctx.userLoggedIn, 1u);
}

// ---- Capabilities and memory ------------------------------------------------------------------

TEST_F(VxjEngine, MemoryAndCapabilitiesOfTheSimulatedApplet) {
  useSimulator();
  CK_ULONG total = 0, freeMem = 0;
  EXPECT_EQ(vxjToken.GetTokenTotalMem(&ctx, &total), 0u);
  EXPECT_EQ(vxjToken.GetTokenFreeMem(&ctx, &freeMem), 0u);
  EXPECT_EQ(total, 32768u);
  EXPECT_LE(freeMem, total);
  HardwareCaps caps;
  std::memset(&caps, 0xEE, sizeof caps);
  EXPECT_EQ(vxjToken.GetHardwareCaps(&ctx, &caps), 0u);
  EXPECT_EQ(caps.rndGenerate, 1u);
  EXPECT_EQ(caps.rsaPrivate, 1u);
  EXPECT_EQ(caps.rsaGenerate, 1u);
  EXPECT_EQ(caps.fips, 0u);
  EXPECT_EQ(caps.rsaMinKeyBitSize, 1024u);
  EXPECT_EQ(caps.rsaMaxKeyBitSize, 2048u);
  EXPECT_EQ(caps.engineSpecific, 1024u);
  EXPECT_EQ(caps.hotp, 0u);  // no display
  EXPECT_EQ(caps.startKeyType, int32_t(CKK_DES2));
  EXPECT_EQ(caps.strictFips, 0u);
  EXPECT_EQ(vxjIsFipsSupported(&ctx), 1);  // applet 1.1
}

TEST_F(VxjEngine, Rsa2048OnlyWhenGetData23SaysSo) {
  for (const char* answer : {"6A88", "17 01 00 9000", "17 01 01 9000"}) {
    cardfs_invalidateCache(&ctx);
    const Bytes a = hexBytes(answer);
    slot.fallback = [&](const Bytes& c) { return isGetData(c, 23) ? a : hexBytes("6A88"); };
    ctx.appletSelected = 1;
    HardwareCaps caps{};
    EXPECT_EQ(vxjGetHardwareCaps(&ctx, &caps), 0u);
    EXPECT_EQ(caps.rsaMaxKeyBitSize, std::string(answer) == "17 01 01 9000" ? 2048u : 1024u) << answer;
  }
}

TEST_F(VxjEngine, FipsSupportFollowsTheAppletVersion) {
  useSimulator();
  appletMinor = 0;
  EXPECT_EQ(vxjIsFipsSupported(&ctx), 0);
  cardfs_invalidateCache(&ctx);
  appletMinor = 1;
  EXPECT_EQ(vxjIsFipsSupported(&ctx), 1);
}

// A capability question the card does not answer is no answer: the
// token-object attribute is marked CKR_DEVICE_ERROR, the hardware caps fail
// and a format that needs the answer fails before anything is sent that
// changes the card. A card that reports the data item missing answers no.
TEST_F(VxjEngine, UnansweredCapabilityQuestionsAreDeviceErrors) {
  useSimulator();
  struct Case {
    const char* name;
    uint8_t tag;               // GET DATA tag of the question
    CK_ATTRIBUTE_TYPE attr;    // the token-object attribute it answers
    CK_ATTRIBUTE_TYPE option;  // the format option it decides
    bool inCaps;               // GetHardwareCaps asks it
  } const cases[] = {
      {"rsa2048", VXJ_DATA_RSA2048, VXCKA_RSA_2048_SUPPORTED, VXCKA_RSA_2048, true},
      {"fips", VXJ_DATA_VERSION, VXCKA_FIPS_SUPPORTED, VXCKA_FIPS, false},
  };
  for (const Case& c : cases) {
    for (const char* answer : {"6581", "6A88"}) {
      SCOPED_TRACE(std::string(c.name) + " " + answer);
      const bool missing = std::string(answer) == "6A88";
      const uint8_t tag = c.tag;
      const Bytes a = hexBytes(answer);
      slot.fallback = [this, tag, a](const Bytes& cmd) { return isGetData(cmd, tag) ? a : simAnswer(cmd); };
      cardfs_invalidateCache(&ctx);
      TemplateAttr at;
      aInit(&at, c.attr);
      EXPECT_EQ(vxjReadTokenObjAttr(&ctx, &at), 0u);
      EXPECT_EQ(at.error, missing ? 0u : CK_RV(CKR_DEVICE_ERROR));
      if (missing) {
        EXPECT_EQ(aGet(&at), 0u);
      }
      aFree(&at);
      if (c.attr == VXCKA_RSA_2048_SUPPORTED) {
        // The layout's RSA 2048 mode of an applet token is the same question.
        TemplateAttr mode;
        aInit(&mode, VXCKA_RSA_2048);
        EXPECT_EQ(format5ReadTokenObjAttr(&ctx, &mode), 0u);
        EXPECT_EQ(mode.error, missing ? 0u : CK_RV(CKR_DEVICE_ERROR));
        aFree(&mode);
      }
      HardwareCaps caps{};
      EXPECT_EQ(vxjGetHardwareCaps(&ctx, &caps), c.inCaps && !missing ? CK_RV(CKR_DEVICE_ERROR) : 0u);
      if (c.inCaps && missing) {
        EXPECT_EQ(caps.rsaMaxKeyBitSize, 1024u);
      }
      slot.sent.clear();
      TokenFormatParams p;
      formatInit(&p);
      TemplateAttr* o = nullptr;
      ASSERT_EQ(tAddValue(&p.tokenObject, c.option, 1, &o), 0u);
      o->adjusted = 0;
      EXPECT_EQ(vxjInitToken(&ctx, &p), missing ? CK_RV(CKR_TEMPLATE_INCONSISTENT) : CK_RV(CKR_DEVICE_ERROR));
      formatFree(&p);
      for (const Bytes& cmd : slot.sent) EXPECT_TRUE(cmd[1] == 0xCA || cmd[1] == 0xA4) << toHex(cmd);
    }
  }
}

// ---- Formatting ------------------------------------------------------------------------------

struct Params {
  TokenFormatParams p;
  Params() { formatInit(&p); }
  ~Params() { formatFree(&p); }
  // An option as the caller gives it (not a class default).
  static void give(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    TemplateAttr* a = nullptr;
    ASSERT_EQ(tAddValue(t, type, value, &a), 0u);
    a->adjusted = 0;
  }
  // A start key as the caller gives it (not a value the system added).
  void startKey(Template* t, const Bytes& v) {
    TemplateAttr* a = nullptr;
    ASSERT_EQ(tAddAttr(t, CKA_VALUE, v.data(), int32_t(v.size()), &a), 0u);
    a->adjusted = 0;
  }
};

std::vector<unsigned long> gPercents;
unsigned long recordProgress(unsigned long, unsigned long percent) {
  gPercents.push_back(percent);
  return 0;
}

TEST_F(VxjEngine, BlankFormatLeavesAnEmptyValidCard) {
  useSimulator();
  Params p;
  gPercents.clear();
  p.p.progress = recordProgress;
  EXPECT_EQ(vxjToken.InitToken(&ctx, &p.p), 0u);
  // Default key on both sides: no key change; FORMAT under the default key.
  EXPECT_EQ(countIns(0x10), 0);
  EXPECT_EQ(countIns(0x02), 1);
  EXPECT_GT(ctx.bytesTotal, 0u);
  EXPECT_EQ(ctx.progressCallback, nullptr);
  EXPECT_EQ(ctx.dryRun, 0u);
  EXPECT_EQ(ctx.markerRenewed, 1u);
  ASSERT_FALSE(gPercents.empty());
  for (size_t i = 1; i < gPercents.size(); ++i) EXPECT_GE(gPercents[i], gPercents[i - 1]);
  EXPECT_LE(gPercents.back(), 100u);
  // The HMAC choice was written into the request.
  EXPECT_NE(tFind(&p.p.tokenObject, VXCKA_HMAC_SHA1), nullptr);
  EXPECT_EQ(tGet(&p.p.tokenObject, VXCKA_HMAC_SHA1, 9), 0u);
  EXPECT_EQ(tGet(&p.p.prvCaching, VXCKA_CACHE_PRIVATE, 9), 2u);
  EXPECT_EQ(vxj_TOKEN_INITIALIZED(&ctx), 0);
  EXPECT_EQ(vxjToken.CheckValidFormat(&ctx), 0u);
  // A second format of the now formatted card erases its files first.
  slot.sent.clear();
  Params again;
  EXPECT_EQ(vxjToken.InitToken(&ctx, &again.p), 0u);
  EXPECT_EQ(countIns(0x05), 1);
}

TEST_F(VxjEngine, NewStartKeyIsNeededForTheNextFormat) {
  useSimulator();
  const Bytes start = hexBytes("00112233445566778899AABBCCDDEEFF");
  {
    Params p;
    p.startKey(&p.p.newKey, start);
    EXPECT_EQ(vxjInitToken(&ctx, &p.p), 0u);
    EXPECT_EQ(countIns(0x10), 1);
  }
  {
    // Without OLDKEY the card refuses the default key.
    Params p;
    setErrorInfo(VX_ERRINFO_EXTENDED, 0);
    const CK_RV rv = vxjInitToken(&ctx, &p.p);
    EXPECT_TRUE(rv == VX_E_PIN_INCORRECT || rv == VX_E_PIN_LOCKED) << std::hex << rv;
    EXPECT_EQ(getErrorInfo(VX_ERRINFO_EXTENDED), 0xFF00001DUL);
  }
  {
    // With OLDKEY the card is formatted and set back to the default key.
    Params p;
    p.startKey(&p.p.oldKey, start);
    EXPECT_EQ(vxjInitToken(&ctx, &p.p), 0u);
    Params plain;
    EXPECT_EQ(vxjInitToken(&ctx, &plain.p), 0u);
  }
}

TEST_F(VxjEngine, StartKeyOfWrongLengthSendsOnlyGetData22) {
  useSimulator();
  ASSERT_EQ(vxj_SELECT_APPLET(&ctx), 0u);
  slot.sent.clear();
  Params p;
  p.startKey(&p.p.newKey, Bytes(15, 0x42));
  EXPECT_EQ(vxjInitToken(&ctx, &p.p), CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  // Reads of the card's identity aside, GET DATA 22 is the only command.
  int md = 0;
  for (const Bytes& c : slot.sent) {
    md += isGetData(c, 22);
    EXPECT_TRUE(c[1] == 0xCA || c[1] == 0xA4 || c[1] == 0xB0) << toHex(c);
  }
  EXPECT_EQ(md, 1);
  EXPECT_EQ(countIns(0x10) + countIns(0x02) + countIns(0x05), 0);
}

TEST_F(VxjEngine, FormatRefusalsChangeNothing) {
  useSimulator();
  struct Case {
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;
    Template* (*where)(TokenFormatParams*);
    CK_RV rv;
    unsigned long ext;
  } const cases[] = {
      {"format 4", VXCKA_FORMAT_VERSION, 4, [](TokenFormatParams* p) { return &p->tokenObject; },
       CKR_TEMPLATE_INCONSISTENT, 0xFF000003UL},
      {"otp", VXCKA_HMAC_SHA1, 1, [](TokenFormatParams* p) { return &p->tokenObject; }, CKR_TEMPLATE_INCONSISTENT,
       0xFF00000FUL},
      {"rsa2048", VXCKA_RSA_2048, 1, [](TokenFormatParams* p) { return &p->tokenObject; },
       CKR_TEMPLATE_INCONSISTENT, 0xFF000008UL},
      {"fips", VXCKA_FIPS, 1, [](TokenFormatParams* p) { return &p->tokenObject; }, CKR_TEMPLATE_INCONSISTENT,
       0xFF000010UL},
      {"lock", VXCKA_CRYPTO_LOCK_MODE, 1, [](TokenFormatParams* p) { return &p->tokenObject; }, CKR_DEVICE_ERROR,
       0xFF00000BUL},
      {"one factor", VXCKA_2NDAUTH_CREATE, 1, [](TokenFormatParams* p) { return &p->secondAuth; },
       CKR_TEMPLATE_INCONSISTENT, 0xFF000009UL},
  };
  appletMinor = 0;  // applet 1.0: no FIPS
  rsa2048 = 0;
  for (const Case& c : cases) {
    slot.sent.clear();
    Params p;
    Params::give(c.where(&p.p), c.type, c.value);
    if (c.type == VXCKA_2NDAUTH_CREATE) Params::give(&p.p.tokenObject, VXCKA_ONE_FACTOR, 1);
    setErrorInfo(VX_ERRINFO_EXTENDED, 0);
    EXPECT_EQ(vxjInitToken(&ctx, &p.p), c.rv) << c.name;
    EXPECT_EQ(getErrorInfo(VX_ERRINFO_EXTENDED), c.ext) << c.name;
    for (const Bytes& cmd : slot.sent) EXPECT_TRUE(cmd[1] == 0xCA || cmd[1] == 0xA4) << c.name << " " << toHex(cmd);
  }
  // FIPS is accepted on applet 1.1 (the card stays blank without PINs).
  appletMinor = 1;
  cardfs_invalidateCache(&ctx);
  Params p;
  Params::give(&p.p.tokenObject, VXCKA_FIPS, 1);
  EXPECT_EQ(vxjInitToken(&ctx, &p.p), 0u);
  // A class default (added by the object layer) is not the caller's choice.
  Params d;
  ASSERT_EQ(tAddValue(&d.p.tokenObject, VXCKA_FORMAT_VERSION, 0), 0u);
  EXPECT_EQ(vxjInitToken(&ctx, &d.p), 0u);
  EXPECT_EQ(tGet(&d.p.tokenObject, VXCKA_FORMAT_VERSION, 0), 5u);
}

// The format's questions (the token's display for HMAC-SHA1, its colour)
// tell "could not ask" from "no": a card that fails the configuration block
// (memory failure, no memory) fails the format as a device error with only
// reads sent; one that answers it keeps none formats (HMAC-SHA1 off, no
// colour of its own).
TEST_F(VxjEngine, FormatQuestionTheCardFailsFailsTheFormat) {
  useSimulator();
  display = true;
  for (const char* sw : {"6581", "6A84", "6A88"}) {
    const bool fails = std::string(sw) != "6A88";
    slot.fallback = [this, sw](const Bytes& c) { return isGetData(c, 0x07) ? hexBytes(sw) : simAnswer(c); };
    cardfs_invalidateCache(&ctx);
    slot.sent.clear();
    Params p;
    EXPECT_EQ(vxjInitToken(&ctx, &p.p), fails ? CK_RV(CKR_DEVICE_ERROR) : CK_RV(0)) << sw;
    if (fails) {
      for (const Bytes& cmd : slot.sent)
        EXPECT_TRUE(cmd[1] == 0xCA || cmd[1] == 0xA4 || cmd[1] == 0xB0) << toHex(cmd);
    } else {
      EXPECT_EQ(tGet(&p.p.tokenObject, VXCKA_HMAC_SHA1, 9), 0u);
    }
  }
}

TEST_F(VxjEngine, HmacChoiceFromThePropertyWhenNotGiven) {
  useSimulator();
  for (int value : {1, 0}) {
    ASSERT_EQ(vxPropSetInt("HMAC-SHA1", value), 0u);
    Params p;
    setErrorInfo(VX_ERRINFO_EXTENDED, 0);
    // The simulated token has no display, so it cannot do OTP.
    EXPECT_EQ(vxjInitToken(&ctx, &p.p), value ? CK_RV(CKR_TEMPLATE_INCONSISTENT) : CK_RV(0)) << value;
    EXPECT_EQ(getErrorInfo(VX_ERRINFO_EXTENDED), value ? 0xFF00000FUL : 0UL);
    EXPECT_EQ(tGet(&p.p.tokenObject, VXCKA_HMAC_SHA1, 9), CK_ULONG(value));
  }
  (void)vxPropReset("HMAC-SHA1");
}

TEST_F(VxjEngine, TokenObjectAttributesOfTheApplet) {
  useSimulator();
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;
  } const numbers[] = {{VXCKA_CARD_TYPE, 2},         {VXCKA_FORMAT_VERSION, 5},     {VXCKA_FIPS_SUPPORTED, 1},
                       {VXCKA_RSA_2048_SUPPORTED, 1}, {VXCKA_HMAC_SHA1, 0},          {VXCKA_HMAC_SHA1_SUPPORTED, 0},
                       {VXCKA_CARD_REVISION, 0},      {VXCKA_CRYPTO_LOCK_MODE, 0},   {VXCKA_OVERRIDE_RETRY_MAX, 0},
                       {VXCKA_MINIDRIVER_COMPATIBLE, 0}};
  for (const Case& c : numbers) {
    TemplateAttr a;
    aInit(&a, c.type);
    EXPECT_EQ(vxjReadTokenObjAttr(&ctx, &a), 0u);
    EXPECT_EQ(a.error, 0u) << std::hex << c.type;
    EXPECT_EQ(aGet(&a), c.value) << std::hex << c.type;
  }
  // The OS name, cut to 29 characters; too small a buffer is marked.
  char name[40] = {};
  TemplateAttr os;
  aInit(&os, VXCKA_OS_NAME);
  os.data = name;
  os.size = sizeof name;
  EXPECT_EQ(vxjReadTokenObjAttr(&ctx, &os), 0u);
  EXPECT_EQ(std::string(name, size_t(os.size)), "Varnex Applet 1.1.0");
  TemplateAttr small;
  aInit(&small, VXCKA_OS_NAME);
  small.data = name;
  small.size = 4;
  EXPECT_EQ(vxjReadTokenObjAttr(&ctx, &small), 0u);
  EXPECT_EQ(small.error, CK_RV(CKR_BUFFER_TOO_SMALL));
  // No OS release item in the simulated block: 0.0.
  CK_VERSION v{9, 9};
  TemplateAttr rel;
  aInit(&rel, VXCKA_OS_RELEASE_VERSION);
  rel.data = &v;
  rel.size = sizeof v;
  EXPECT_EQ(vxjReadTokenObjAttr(&ctx, &rel), 0u);
  EXPECT_EQ(v.major, 0);
  EXPECT_EQ(v.minor, 0);
  TemplateAttr other;
  aInit(&other, CKA_VALUE);
  EXPECT_EQ(vxjReadTokenObjAttr(&ctx, &other), 0u);
  EXPECT_EQ(other.error, CK_RV(CKR_ATTRIBUTE_TYPE_INVALID));
}

TEST_F(VxjEngine, MinidriverStateAboveOneIsADeviceError) {
  slot.fallback = [](const Bytes& c) { return isGetData(c, 22) ? dataAnswer(22, {2}) : hexBytes("6A88"); };
  ctx.appletSelected = 1;
  Params p;
  EXPECT_EQ(vxjInitToken(&ctx, &p.p), CK_RV(CKR_DEVICE_ERROR));
  EXPECT_EQ(countIns(0x02), 0);
}

// ---- PIN key objects ---------------------------------------------------------------------------

class VxjKeys : public VxjEngine {
 protected:
  void SetUp() override {
    VxjEngine::SetUp();
    useSimulator();
    formatBlank();
    makeLayoutDirs();
  }
  PinContext pin(int so, int fips) {
    PinContext pc;
    std::memset(&pc, 0, sizeof pc);
    pc.cardContext = &ctx;
    pc.isSO = uint32_t(so);
    pc.fips = uint32_t(fips);
    for (int k = 0; k < FORMAT5_PIN_KEYS; ++k) std::memset(pc.keys[k], 0x30 + k, FORMAT5_KEY_SIZE);
    return pc;
  }
};

TEST_F(VxjKeys, ObjectCountsOfPinCreation) {
  struct Case {
    int so, fips, objects;
  } const cases[] = {{1, 0, 1}, {0, 0, 2}, {1, 1, 10}, {0, 1, 11}};
  for (const Case& c : cases) {
    // Each case on a fresh pair of DFs.
    formatBlank();
    makeLayoutDirs();
    ASSERT_EQ(cardfs_select(&ctx, c.so ? &format5AdminDir : &format5UserDir), 0u);
    slot.sent.clear();
    PinContext pc = pin(c.so, c.fips);
    EXPECT_EQ(vxjCreateKey(&pc, 5), 0u) << c.so << c.fips;
    EXPECT_EQ(countIns(0x06), c.objects) << "so " << c.so << " fips " << c.fips;
  }
}

TEST_F(VxjKeys, RetryCountersAndUnblockRefusal) {
  ASSERT_EQ(cardfs_select(&ctx, &format5UserDir), 0u);
  PinContext pc = pin(0, 0);
  ASSERT_EQ(vxjCreateKey(&pc, 5), 0u);
  uint8_t left = 0, max = 0;
  EXPECT_EQ(ctx.appletRetryInfo[0], 0u);
  // The first read after Init goes to the card even with a cached copy.
  FsObjectInfo cached;
  ASSERT_EQ(cardfs_getObjectInfo(&ctx, &format5UserDir, 0x11, &cached), 0u);
  slot.sent.clear();
  EXPECT_EQ(vxjGetRetry(&ctx, 0, &left), 0u);
  EXPECT_EQ(countIns(0x07), 1);
  EXPECT_EQ(ctx.appletRetryInfo[0], 1u);
  EXPECT_EQ(vxjGetMaxRetry(&ctx, 0, &max), 0u);
  EXPECT_EQ(left, 5);
  EXPECT_EQ(max, 5);
  // After the first read the counter comes from the cache.
  slot.sent.clear();
  EXPECT_EQ(vxjGetRetry(&ctx, 0, &left), 0u);
  EXPECT_EQ(countIns(0x07), 0);
  // The applet cannot change the maximum by unblocking.
  setErrorInfo(VX_ERRINFO_EXTENDED, 0);
  ASSERT_EQ(cardfs_select(&ctx, &format5UserDir), 0u);
  slot.sent.clear();
  EXPECT_EQ(vxjUnblock(&pc, 10), CK_RV(CKR_DEVICE_ERROR));
  EXPECT_EQ(getErrorInfo(VX_ERRINFO_EXTENDED), 0xFF00001EUL);
  EXPECT_EQ(countIns(0x13), 0);
  // An SO without a test object: the failure passes through, output untouched.
  uint8_t so = 0x77;
  EXPECT_NE(vxjGetRetry(&ctx, 1, &so), 0u);
  EXPECT_EQ(so, 0x77);
}

TEST_F(VxjKeys, FipsKeySetFromSavedKeys) {
  uint8_t saved[FORMAT5_SAVED_APPLET_FIPS];
  for (int i = 0; i < int(sizeof saved); ++i) saved[i] = uint8_t(i);
  AppletSmKeys k;
  EXPECT_NE(vxjInitFipsSM(&ctx, 0, 1, 1, &k), 0u);  // nothing saved
  ASSERT_EQ(vxProtectMemSet(saved, sizeof saved, 3, &ctx.userKey), 0u);
  ASSERT_EQ(vxjInitFipsSM(&ctx, 0, 1, 0, &k), 0u);
  EXPECT_EQ(toHex(k.cmdEncKey, 24), toHex(saved + 24, 24));
  EXPECT_EQ(toHex(k.cmdMacKey, 24), toHex(saved + 48, 24));
  EXPECT_EQ(toHex(k.respMacKey, 24), toHex(saved + 96, 24));
  EXPECT_EQ(toHex(k.respEncKey, 24), toHex(Bytes(24, 0)));
  EXPECT_EQ(k.encryptCommand, 1u);
  EXPECT_EQ(k.decryptResponse, 0u);
  EXPECT_EQ(k.macCommand, 1u);
  EXPECT_EQ(k.macResponse, 1u);
  ASSERT_EQ(vxjInitFipsSM(&ctx, 0, 0, 1, &k), 0u);
  EXPECT_EQ(toHex(k.respEncKey, 24), toHex(saved + 72, 24));
  EXPECT_EQ(k.encryptCommand, 0u);
  EXPECT_EQ(toHex(k.cmdEncKey, 24), toHex(Bytes(24, 0)));
}

// The FIPS byte chooses the key scheme of the second-authentication key and
// of the retry counter read: a card that fails its read gets no command of
// either scheme, and the counter is no value.
TEST_F(VxjKeys, UnreadableFipsByteSendsNoKeyCommand) {
  makeVersionFile(hexBytes("05 01 00 00 00 00"));  // a FIPS-formatted card
  ASSERT_EQ(cardfs_select(&ctx, &format5UserDir), 0u);
  PinContext pc = pin(0, 1);
  ASSERT_EQ(vxjCreateKey(&pc, 5), 0u);
  cardfs_invalidateCache(&ctx);
  fails = [](const Bytes& cmd) { return cmd.size() > 1 && cmd[1] == 0x18; };  // READ BINARY
  slot.sent.clear();
  const uint8_t key[24] = {1};
  EXPECT_EQ(vxjCreate2ndAuthKey(&ctx, key), CK_RV(CKR_DEVICE_ERROR));
  EXPECT_EQ(countIns(0x06), 0);  // no key object made
  uint8_t left = 0x77;
  EXPECT_EQ(vxjGetRetry(&ctx, 0, &left), CK_RV(CKR_DEVICE_ERROR));
  EXPECT_EQ(left, 0x77);
  EXPECT_EQ(countIns(0x07), 0);
  fails = nullptr;
  EXPECT_EQ(vxjGetRetry(&ctx, 0, &left), 0u);
  EXPECT_EQ(left, 5);
}

TEST_F(VxjKeys, FipsKeyCommandsNeedSavedKeysAndNameTheKeySets) {
  makeVersionFile(hexBytes("05 01 00 00 00 00"));  // a FIPS-formatted card
  ASSERT_EQ(format5IsFips(&ctx), 1);
  slot.sent.clear();
  // Without saved login keys nothing is sent.
  const uint8_t key[24] = {1};
  EXPECT_NE(vxjGenKeyPair(&ctx, 0x11, 0, 1024, 65537), 0u);
  EXPECT_NE(vxjCreate2ndAuthKey(&ctx, key), 0u);
  EXPECT_NE(vxjRsaExecPrv(&ctx, 128, Bytes(128, 0).data(), Bytes(128).data()), 0u);
  EXPECT_TRUE(slot.sent.empty());
  // The key DF names the user's key sets in its secure-messaging conditions,
  // the SO's in the last two under the SO.
  for (int so : {0, 1}) {
    CardPath dir;
    sc_initPath(&dir, 0x6666, 0x5000, uint16_t(0x3101 + so));
    uint8_t ac[FS_AC_SIZE] = {};
    slot.sent.clear();
    ASSERT_EQ(vxjCreatePrvKeyDir(&ctx, so, &dir, ac), 0u);
    bool named = false;
    const std::string want = so ? "00 13 15 12 23 25" : "00 13 15 12 13 15";
    for (const Bytes& c : slot.sent) named |= c[1] == 0x16 && toHex(c).find(want) != std::string::npos;
    EXPECT_TRUE(named) << so;
  }
}

// ---- RSA private key object -------------------------------------------------------------------

Bytes bnParam(EVP_PKEY* k, const char* name, size_t len) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1);
  Bytes b(len);
  BN_bn2binpad(bn, b.data(), int(len));
  BN_free(bn);
  return b;
}

TEST_F(VxjKeys, ImportedKeyIsCanonicalAndSignsLikeOpenSsl) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  const Bytes n = bnParam(key, OSSL_PKEY_PARAM_RSA_N, 128), d = bnParam(key, OSSL_PKEY_PARAM_RSA_D, 128);
  Bytes p = bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1, 64), q = bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2, 64);
  Bytes dp = bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, 64), dq = bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, 64);
  const Bytes larger = p > q ? p : q;
  // Hand the smaller prime in as p (and no coefficient): the card must get
  // the larger one as p and a computed coefficient.
  if (p > q) {
    std::swap(p, q);
    std::swap(dp, dq);
  }
  CardPath objDir, keyDir;
  sc_initPath(&objDir, 0x6666, 0x5000, 0x0220);
  format5GetRegularDir(&keyDir, 0x3001);
  makeDf(&objDir);
  uint8_t ac[FS_AC_SIZE] = {};
  ASSERT_EQ(vxjCreatePrvKeyDir(&ctx, 0, &keyDir, ac), 0u);
  ASSERT_EQ(cardfs_select(&ctx, &keyDir), 0u);
  slot.sent.clear();
  ASSERT_EQ(vxjCreatePrvKey(&ctx, 0x00, 1024, 65537, n.data(), d.data(), p.data(), q.data(), dp.data(), dq.data(),
                            nullptr),
            0u);
  // Six SET OBJECT DATA: the modulus, then five halves; the first half is
  // the larger prime.
  std::vector<Bytes> parts;
  for (const Bytes& c : slot.sent)
    if (c[1] == 0x0F) parts.push_back(c);
  ASSERT_EQ(parts.size(), 6u);
  const std::string larger64 = toHex(larger);
  EXPECT_NE(toHex(parts[1]).find(larger64), std::string::npos);
  EXPECT_NE(toHex(parts[0]).find(toHex(n)), std::string::npos);

  // Public-key reads.
  uint8_t mod[256] = {};
  TemplateAttr a;
  aInit(&a, CKA_MODULUS);
  a.data = mod;
  a.size = sizeof mod;
  EXPECT_EQ(vxjReadPrvKeyAttr(&ctx, 0x3001, &a), 0u);
  EXPECT_EQ(a.error, 0u);
  ASSERT_EQ(a.size, 128);
  EXPECT_EQ(toHex(mod, 128), toHex(n));
  TemplateAttr other;
  aInit(&other, CKA_PRIME_1);
  EXPECT_EQ(vxjReadPrvKeyAttr(&ctx, 0x3001, &other), 0u);
  EXPECT_EQ(other.error, CK_RV(CKR_ATTRIBUTE_TYPE_INVALID));

  // The raw private operation against OpenSSL's.
  Bytes in(128, 0x01);
  in[0] = 0x00;
  Bytes out(128), expected(128);
  ASSERT_EQ(cardfs_select(&ctx, &keyDir), 0u);
  EXPECT_EQ(vxjRsaExecPrv(&ctx, 128, in.data(), out.data()), 0u);
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(pc), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(pc, RSA_NO_PADDING), 1);
  size_t outLen = expected.size();
  ASSERT_EQ(EVP_PKEY_decrypt(pc, expected.data(), &outLen, in.data(), in.size()), 1);
  EVP_PKEY_CTX_free(pc);
  EVP_PKEY_free(key);
  EXPECT_EQ(toHex(out), toHex(expected));
}

// ---- HOTP -----------------------------------------------------------------------------------------

class VxjOtp : public VxjEngine {
 protected:
  std::unique_ptr<vxtest::FakeFirmware> fw;
  void SetUp() override {
    VxjEngine::SetUp();
    useSimulator();
    formatBlank();
    makeLayoutDirs();
    makeVersionFile(hexBytes("05 00 01 01 00 00"));  // HMAC byte set
    fw = std::make_unique<vxtest::FakeFirmware>(slot);
    fw->answer(0xA9, 1, 1, hexBytes("00 00 00 00 03 00 00 1E 00"));  // descriptor: OTP use, duration 30
    ctx.userLoggedIn = 1;
    cardfs_invalidateCache(&ctx);
  }
  void info(bool present) { fw->answer(0x8A, 0, 0, {1, 0, 0, 20, 56, uint8_t(present ? 0x81 : 0x80)}); }
  // Firmware request payloads as hex without blanks.
  std::vector<std::string> payloads() const {
    std::vector<std::string> v;
    for (std::string r : fw->requestsHex()) {
      r.erase(std::remove(r.begin(), r.end(), ' '), r.end());
      v.push_back(r);
    }
    return v;
  }
  int requests(const std::string& prefix) const {
    int k = 0;
    for (const std::string& r : payloads()) k += r.rfind(prefix, 0) == 0;
    return k;
  }
  std::vector<CK_ULONG> list() {
    ListNode head;
    listInit(&head);
    EXPECT_EQ(vxjListOTP(&ctx, &head), 0u);
    std::vector<CK_ULONG> v;
    for (ListNode* n = head.next; n != &head; n = n->next) v.push_back(CK_ULONG(reinterpret_cast<PtrListNode*>(n)->value));
    listFreeAllByOffset(&head, 0);
    return v;
  }
};

TEST_F(VxjOtp, WithoutDisplayNothingIsListedOrCreated) {
  display = false;
  info(true);
  EXPECT_TRUE(list().empty());
  TemplateHolder t;
  const Bytes key(20, 1), counter(8, 0);
  ASSERT_EQ(tAddAttr(t.get(), CKA_VALUE, key.data(), 20, nullptr), 0u);
  ASSERT_EQ(tAddAttr(t.get(), CKA_OTP_COUNTER, counter.data(), 8, nullptr), 0u);
  EngineHandle h = 0;
  EXPECT_EQ(vxjCreateOTP(&ctx, t.get(), &h), CK_RV(CKR_DEVICE_ERROR));
  EXPECT_EQ(requests("400A"), 0);  // no set-up request
}

TEST_F(VxjOtp, ListCreateCalculateDelete) {
  display = true;
  info(false);
  EXPECT_TRUE(list().empty());
  uint32_t mn = 0, mx = 0;
  EXPECT_EQ(vxjGetOTPCaps(&ctx, &mn, &mx), 0u);
  EXPECT_EQ(mn, 20u);
  EXPECT_EQ(mx, 56u);
  HardwareCaps caps{};
  EXPECT_EQ(vxjGetHardwareCaps(&ctx, &caps), 0u);
  EXPECT_EQ(caps.hotp, 1u);
  EXPECT_EQ(caps.hotpMaxKeySize, 56u);

  // Create with the descriptor's duration.
  fw->answer(0xA7, 0, 0, {0});
  TemplateHolder t;
  const Bytes key(20, 0xAB), counter = hexBytes("0000000000000007");
  ASSERT_EQ(tAddAttr(t.get(), CKA_VALUE, key.data(), 20, nullptr), 0u);
  ASSERT_EQ(tAddAttr(t.get(), CKA_OTP_COUNTER, counter.data(), 8, nullptr), 0u);
  EngineHandle h = 0;
  EXPECT_EQ(vxjCreateOTP(&ctx, t.get(), &h), 0u);
  EXPECT_EQ(h, CK_ULONG(FORMAT5_H_HOTP));
  bool sawInit = false;
  std::string keyHex = toHex(key);
  keyHex.erase(std::remove(keyHex.begin(), keyHex.end(), ' '), keyHex.end());
  for (const std::string& r : payloads())
    if (r.rfind("400A", 0) == 0) {
      sawInit = true;
      EXPECT_NE(r.find("1E0000000000000007" + keyHex), std::string::npos) << r;
    }
  EXPECT_TRUE(sawInit);

  // Now a key is present; the cached information was dropped and is read again.
  info(true);
  const int before = requests("C08A00000000");
  ASSERT_EQ(list(), std::vector<CK_ULONG>{FORMAT5_H_HOTP});
  EXPECT_EQ(requests("C08A00000000"), before + 1);
  EXPECT_EQ(vxjCreateOTP(&ctx, t.get(), &h), CK_RV(CKR_DEVICE_ERROR));  // only one key

  // A value: HMAC whose last byte is 0x0A truncates at offset 10.
  Bytes hmac(20, 0xFF);
  hmac[19] = 0x0A;
  const uint32_t v = 1234567;
  hmac[10] = uint8_t(v >> 24);
  hmac[11] = uint8_t(v >> 16);
  hmac[12] = uint8_t(v >> 8);
  hmac[13] = uint8_t(v);
  fw->answer(0x8A, 3, 0, hmac);
  unsigned char digits[6] = {};
  EXPECT_EQ(vxjToken.CalculateOTP(&ctx, 0, digits), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digits), 6), "234567");

  // Attributes.
  fw->answer(0x8A, 0, 1, hexBytes("00 00 2D 00 00 00 00 00 00 00 09 00"));
  uint8_t c[8] = {};
  TemplateAttr a;
  aInit(&a, CKA_OTP_COUNTER);
  a.data = c;
  a.size = 8;
  EXPECT_EQ(vxjReadOTPAttr(&ctx, &a), 0u);
  EXPECT_EQ(toHex(c, 8), toHex(hexBytes("0000000000000009")));
  TemplateAttr dur;
  aInit(&dur, VXCKA_OTP_DURATION);
  EXPECT_EQ(vxjReadOTPAttr(&ctx, &dur), 0u);
  EXPECT_EQ(aGet(&dur), 45u);
  TemplateHolder empty, write;
  EXPECT_EQ(vxjWriteOTP(&ctx, empty.get()), 0u);
  ASSERT_EQ(tAddValue(write.get(), VXCKA_OTP_DURATION, 5), 0u);
  EXPECT_EQ(vxjWriteOTP(&ctx, write.get()), CK_RV(CKR_ATTRIBUTE_READ_ONLY));

  // Delete, then the list asks the firmware again.
  fw->answer(0x8A, 2, 0, {});
  EXPECT_EQ(vxjDelOTP(&ctx), 0u);
  info(false);
  const int beforeList = requests("C08A00000000");
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(requests("C08A00000000"), beforeList + 1);
}

TEST_F(VxjOtp, AFailedFirmwareReadIsNotKept) {
  display = true;
  // No information answer: the capability check fails, and a later answer is used.
  EXPECT_EQ(vxjIsOTPSupported(&ctx), 0);
  info(true);
  EXPECT_EQ(vxjIsOTPSupported(&ctx), 1);
}

// Whether the token does OTP is asked once before the format changes
// anything. An unanswered question (configuration block, descriptor or
// information not given) formats nothing and is a device error; a token
// that answers no formats without OTP (and refuses a request for it), one
// that answers yes formats with it and has its old OTP key destroyed.
TEST_F(VxjOtp, FormatAsksForOtpBeforeAnythingChanges) {
  struct Case {
    const char* name;
    bool display;
    bool cfgFails;       // GET DATA 7 answers 6581
    uint8_t descStatus;  // status byte of the descriptor answer
    uint8_t descUse;     // descriptor byte 4 (3: OTP)
    bool infoGiven;
    bool hmacAsked;  // VXCKA_HMAC_SHA1 true given by the caller
    CK_RV rv;
    CK_ULONG hmac;  // the format's HMAC choice (when not asked)
  } const cases[] = {
      {"block unread", true, true, 0, 3, true, false, CKR_DEVICE_ERROR, 0},
      {"descriptor refused", true, false, 1, 3, true, false, CKR_DEVICE_ERROR, 0},
      {"information not given", true, false, 0, 3, false, false, CKR_DEVICE_ERROR, 0},
      {"information not given, OTP asked", true, false, 0, 3, false, true, CKR_DEVICE_ERROR, 0},
      {"no display", false, false, 0, 3, true, false, 0, 0},
      {"descriptor says no", true, false, 0, 0, true, false, 0, 0},
      {"descriptor says no, OTP asked", true, false, 0, 0, true, true, CKR_TEMPLATE_INCONSISTENT, 0},
      {"OTP", true, false, 0, 3, true, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cardfs_invalidateCache(&ctx);
    fw.reset();
    fw = std::make_unique<vxtest::FakeFirmware>(slot);
    display = c.display;
    fails = [&c](const Bytes& cmd) { return c.cfgFails && isGetData(cmd, 0x07); };
    Bytes desc = hexBytes("00 00 00 00 03 00 00 1E 00");
    desc[4] = c.descUse;
    fw->answer(0xA9, 1, 1, desc, c.descStatus);
    if (c.infoGiven) info(true);
    fw->answer(0x8A, 2, 0, {});
    slot.sent.clear();
    Params p;
    if (c.hmacAsked) Params::give(&p.p.tokenObject, VXCKA_HMAC_SHA1, 1);
    EXPECT_EQ(vxjInitToken(&ctx, &p.p), c.rv);
    EXPECT_EQ(countIns(0x02), c.rv == 0 ? 1 : 0);  // FORMAT, or nothing that changes the card
    if (c.rv != 0) {
      EXPECT_EQ(countIns(0x10) + countIns(0x05), 0);
    }
    EXPECT_EQ(requests("C08A02000000"), c.rv == 0 && c.hmac != 0 ? 1 : 0);  // the old OTP key destroyed
    if (c.rv == 0) {
      EXPECT_EQ(tGet(&p.p.tokenObject, VXCKA_HMAC_SHA1, 9), c.hmac);
    }
  }
  fails = nullptr;
}

// The OTP key listing of a token that holds the key: every question it asks
// (HMAC flag, display, descriptor, key information) either answers and the
// key is listed, or fails the listing; it never leaves the key out. A token
// that answers no lists nothing.
TEST_F(VxjOtp, ListingFailsInsteadOfHidingTheKey) {
  struct Case {
    const char* name;
    std::function<bool(const Bytes&)> fails;  // card commands answered 6581
    uint8_t descStatus;                       // status byte of the descriptor answer
    bool infoGiven;
    bool display;
    CK_RV rv;
    bool listed;
  } const cases[] = {
      {"answered", nullptr, 0, true, true, 0, true},
      {"HMAC flag unread", [](const Bytes& c) { return c.size() > 1 && c[1] == 0x18; }, 0, true, true,
       CKR_DEVICE_ERROR, false},
      {"configuration block unread", [](const Bytes& c) { return isGetData(c, 0x07); }, 0, true, true,
       CKR_DEVICE_ERROR, false},
      {"descriptor refused", nullptr, 1, true, true, CKR_DEVICE_ERROR, false},
      {"information not given", nullptr, 0, false, true, CKR_DEVICE_ERROR, false},
      {"no display", nullptr, 0, true, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cardfs_invalidateCache(&ctx);
    fw.reset();
    fw = std::make_unique<vxtest::FakeFirmware>(slot);
    display = c.display;
    fails = c.fails;
    fw->answer(0xA9, 1, 1, hexBytes("00 00 00 00 03 00 00 1E 00"), c.descStatus);
    if (c.infoGiven) info(true);
    ListNode head;
    listInit(&head);
    EXPECT_EQ(vxjListOTP(&ctx, &head), c.rv);
    const bool listed =
        head.next != &head && CK_ULONG(reinterpret_cast<PtrListNode*>(head.next)->value) == FORMAT5_H_HOTP;
    EXPECT_EQ(listed, c.listed);
    listFreeAllByOffset(&head, 0);
  }
  fails = nullptr;
}

// The FIPS byte of the version file as a question: unreadable, the token
// object's VXCKA_FIPS is marked CKR_DEVICE_ERROR, not answered "no FIPS"; a
// card without the file answers 0.
TEST_F(VxjOtp, UnreadableFipsByteIsADeviceError) {
  cardfs_invalidateCache(&ctx);
  fails = [](const Bytes& cmd) { return cmd.size() > 1 && cmd[1] == 0x18; };
  TemplateAttr a;
  aInit(&a, VXCKA_FIPS);
  EXPECT_EQ(format5ReadTokenObjAttr(&ctx, &a), 0u);
  EXPECT_EQ(a.error, CK_RV(CKR_DEVICE_ERROR));
  aFree(&a);
  fails = nullptr;
  formatBlank();
  aInit(&a, VXCKA_FIPS);
  EXPECT_EQ(format5ReadTokenObjAttr(&ctx, &a), 0u);
  EXPECT_EQ(a.error, 0u);
  EXPECT_EQ(aGet(&a), 0u);
  aFree(&a);
}

// The HMAC flag of the version file as a question: unreadable, the HOTP key
// type, the caps and the attribute are device errors; a card without the file
// has no HMAC-SHA1.
TEST_F(VxjOtp, UnreadableHmacFlagIsADeviceError) {
  display = true;
  info(false);
  EXPECT_EQ(format5GetKeyTypeSupported(&ctx, CKK_HOTP), 0u);
  cardfs_invalidateCache(&ctx);
  fails = [](const Bytes& cmd) { return cmd.size() > 1 && cmd[1] == 0x18; };  // READ BINARY
  EXPECT_EQ(format5GetKeyTypeSupported(&ctx, CKK_HOTP), CK_RV(CKR_DEVICE_ERROR));
  HardwareCaps caps{};
  EXPECT_EQ(vxjGetHardwareCaps(&ctx, &caps), CK_RV(CKR_DEVICE_ERROR));
  TemplateAttr a;
  aInit(&a, VXCKA_HMAC_SHA1);
  EXPECT_EQ(vxjReadTokenObjAttr(&ctx, &a), 0u);
  EXPECT_EQ(a.error, CK_RV(CKR_DEVICE_ERROR));
  aFree(&a);
  fails = nullptr;
  formatBlank();
  EXPECT_EQ(format5GetKeyTypeSupported(&ctx, CKK_HOTP), CK_RV(CKR_MECHANISM_INVALID));
  EXPECT_EQ(vxjGetHardwareCaps(&ctx, &caps), 0u);
  EXPECT_EQ(caps.hotp, 0u);
}

TEST_F(VxjOtp, ShortCounterIsRefused) {
  display = true;
  info(false);
  TemplateHolder t;
  const Bytes key(20, 1), counter(4, 0);
  ASSERT_EQ(tAddAttr(t.get(), CKA_VALUE, key.data(), 20, nullptr), 0u);
  ASSERT_EQ(tAddAttr(t.get(), CKA_OTP_COUNTER, counter.data(), 4, nullptr), 0u);
  EngineHandle h = 0;
  EXPECT_EQ(vxjCreateOTP(&ctx, t.get(), &h), CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  EXPECT_EQ(requests("400A"), 0);
}

}  // namespace
