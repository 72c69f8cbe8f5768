// format5 PIN keys and login against the in-process CardOS card: key
// derivation against OpenSSL's PKCS#12 derivation, challenge-response login,
// the on-card retry copy, locked keys, saved keys and the silent re-login,
// and the completion of an interrupted PIN change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FORMAT5/format5.h"
#include "PKCS11/pkcs.h"
#include "cardfs/cardfs.h"
#include "legacy/legacyPinToKey.h"
#include "support/doubles/f5core_card.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"

using vxtest::Bytes;
using vxtest::F5Os4Card;

namespace {

const std::string kPin = "123456";
const std::string kSoPin = "87654321";
const std::vector<uint16_t> kUserKeyFile = {0x6666, 0x5000, 0x000F};
const std::vector<uint16_t> kSoKeyFile = {0x6666, 0x000F};

const unsigned char* pinBytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Bytes saved(VX_PROTECT_HANDLE h) {
  long n = 0;
  if (h == nullptr || vxProtectMemGet(h, nullptr, &n) != 0) return {};
  Bytes b(static_cast<size_t>(n));
  if (vxProtectMemGet(h, b.data(), &n) != 0) return {};
  return b;
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

struct F5Login : ::testing::Test {
  F5Os4Card card;
  CardContext* ctx = nullptr;
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(card.setUp(&why)) << why;
    ASSERT_TRUE(card.format());
    ctx = &card.ctx;
  }
  // A new card transaction: the engine's Lock clears the login flags.
  void newTransaction() {
    ctx->userLoggedIn = 0;
    ctx->soLoggedIn = 0;
  }
  uint8_t retryCopy(const std::vector<uint16_t>& keyFile) {
    Bytes b = card.readRaw(keyFile, 43);
    return b.size() == 43 ? b[41] : 0xEE;
  }
  CK_RV loginUser(const std::string& pin) { return format5LoginUser(ctx, pinBytes(pin), pin.size()); }
};

// ---- Derivation ---------------------------------------------------------------

TEST(F5Derive, KeysMatchAnIndependentPkcs12DerivationOnEveryCardKind) {
  // CardOS: key0 id 1, key1 id 3, key3 = key0; FIPS applet: ids 0, 1, 3, 2, 4
  // into key0..key4; other applet cards: key0 id 3.
  FileSystemEngine cardos{};
  cardos.kind = FS_KIND_CARDOS;
  FileSystemEngine applet = cardos;
  applet.kind = FS_KIND_APPLET;
  const Bytes salt = vxtest::hexBytes("00112233445566778899AABBCCDDEEFF01020304");
  struct Case {
    const FileSystemEngine* fs;
    int fips;
    int ids[5];  // PBE id per key, -1 none
  } cases[] = {
      {&cardos, 0, {1, 3, -1, 1, -1}},
      {&cardos, 1, {1, 3, -1, 1, -1}},
      {&applet, 1, {0, 1, 3, 2, 4}},
      {&applet, 0, {3, -1, -1, -1, -1}},
  };
  for (int iterations : {999, 1000, 1}) {
    for (const Case& c : cases) {
      CardContext ctx{};
      ctx.fsEngine = c.fs;
      PinContext pc;
      initPinContext_raw(&pc, 0, 0, nullptr, c.fips, &ctx);
      std::memcpy(pc.salt, salt.data(), 20);
      ASSERT_EQ(derive_raw(&pc, pinBytes(kPin), kPin.size(), uint32_t(iterations)), 0ul);
      EXPECT_EQ(pc.keysSet, 1u);
      for (int k = 0; k < 5; ++k) {
        if (c.ids[k] < 0) {
          EXPECT_EQ(Bytes(pc.keys[k], pc.keys[k] + 24), Bytes(24, 0)) << "key " << k;
          continue;
        }
        EXPECT_EQ(Bytes(pc.keys[k], pc.keys[k] + 24), vxtest::f5Pbe(kPin, salt, iterations, c.ids[k]))
            << "kind " << c.fs->kind << " fips " << c.fips << " key " << k << " iterations " << iterations;
      }
      wipePinContext(&pc);
    }
  }
}

TEST(F5Derive, SoKey0IsTheLegacyDerivationWithIterationsForcedTo999) {
  FileSystemEngine cardos{};
  cardos.kind = FS_KIND_CARDOS;
  CardContext ctx{};
  ctx.fsEngine = &cardos;
  PinContext pc;
  initPinContext_raw(&pc, 0, 1, nullptr, 0, &ctx);
  const Bytes salt(20, 0x5A);
  std::memcpy(pc.salt, salt.data(), 20);
  ASSERT_EQ(derive_raw(&pc, pinBytes(kSoPin), kSoPin.size(), 5), 0ul);
  uint8_t legacy[24];
  legacyPinToKeyNormal(kSoPin.data(), int(kSoPin.size()), legacy);
  EXPECT_EQ(Bytes(pc.keys[0], pc.keys[0] + 24), Bytes(legacy, legacy + 24));
  EXPECT_EQ(Bytes(pc.keys[1], pc.keys[1] + 24), vxtest::f5Pbe(kSoPin, salt, 999, 3));
  EXPECT_EQ(Bytes(pc.keys[3], pc.keys[3] + 24), Bytes(legacy, legacy + 24));
}

TEST(F5PinContext, KeyReferencesPathsAndSaltOffsets) {
  CardContext ctx{};
  struct Case {
    int second, so;
    uint8_t ids[5];
    const CardPath* df;
    const CardPath* file;
    uint16_t saltOffset;
  } cases[] = {
      {0, 0, {0x11, 0x12, 0x14, 0x13, 0x15}, &format5UserDir, &format5UserFile, 0},
      {1, 0, {0x1A, 0x1B, 0x1D, 0x1C, 0x1E}, &format5UserDir, &format5UserFile, 20},
      {0, 1, {0x21, 0x22, 0x24, 0x23, 0x25}, &format5AdminDir, &format5AdminFile, 0},
      {1, 1, {0x2A, 0x2B, 0x2D, 0x2C, 0x2E}, &format5AdminDir, &format5AdminFile, 20},
  };
  for (const Case& c : cases) {
    PinContext pc;
    initPinContext_raw(&pc, c.second, c.so, nullptr, 0, &ctx);
    EXPECT_EQ(Bytes(pc.keyIds, pc.keyIds + 5), Bytes(c.ids, c.ids + 5));
    EXPECT_EQ(pc.dfPath, c.df);
    EXPECT_EQ(pc.keyFilePath, c.file);
    EXPECT_EQ(pc.saltOffset, c.saltOffset);
    EXPECT_EQ(pc.keysSet, 0u);
  }
}

TEST(F5PinContext, SavedBlockLayoutPerCardKind) {
  // The block is laid into key0..key4 as the saved layout says: CardOS key0,
  // key1 (key3 = key0); FIPS applet key0, key1, key3, key2, key4.
  Bytes block(120);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i);
  FileSystemEngine cardos{};
  cardos.kind = FS_KIND_CARDOS;
  FileSystemEngine applet = cardos;
  applet.kind = FS_KIND_APPLET;
  auto part = [&](int off) { return Bytes(block.begin() + off, block.begin() + off + 24); };
  CardContext ctx{};
  PinContext pc;
  ctx.fsEngine = &cardos;
  initPinContext_raw(&pc, 0, 0, block.data(), 0, &ctx);
  EXPECT_EQ(Bytes(pc.keys[0], pc.keys[0] + 24), part(0));
  EXPECT_EQ(Bytes(pc.keys[1], pc.keys[1] + 24), part(24));
  EXPECT_EQ(Bytes(pc.keys[3], pc.keys[3] + 24), part(0));
  EXPECT_EQ(Bytes(pc.keys[2], pc.keys[2] + 24), Bytes(24, 0));
  ctx.fsEngine = &applet;
  initPinContext_raw(&pc, 0, 0, block.data(), 1, &ctx);
  EXPECT_EQ(Bytes(pc.keys[1], pc.keys[1] + 24), part(24));
  EXPECT_EQ(Bytes(pc.keys[3], pc.keys[3] + 24), part(48));
  EXPECT_EQ(Bytes(pc.keys[2], pc.keys[2] + 24), part(72));
  EXPECT_EQ(Bytes(pc.keys[4], pc.keys[4] + 24), part(96));
  initPinContext_raw(&pc, 0, 0, block.data(), 0, &ctx);
  EXPECT_EQ(Bytes(pc.keys[0], pc.keys[0] + 24), part(0));
  EXPECT_EQ(Bytes(pc.keys[1], pc.keys[1] + 24), Bytes(24, 0));
  wipePinContext(&pc);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&pc), reinterpret_cast<uint8_t*>(&pc) + sizeof pc),
            Bytes(sizeof pc, 0));
}

TEST(F5Response, IsTripleDesEcbOfTheChallenge) {
  // A published 3DES vector (NIST SP 800-67 example, keys K1 K2 K3).
  const Bytes key = vxtest::hexBytes("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");
  const Bytes plain = vxtest::hexBytes("5468652071756663");
  uint8_t out[8];
  ASSERT_EQ(calculateResponse(key.data(), plain.data(), out), 0ul);
  EXPECT_EQ(Bytes(out, out + 8), vxtest::hexBytes("A826FD8CE53B855F"));
}

// ---- Login against the card --------------------------------------------------------

TEST_F(F5Login, CorrectPinLogsInSavesKey0Key1AndRestoresTheRetryCopy) {
  ASSERT_TRUE(card.addPin(false, kPin, 5));
  ASSERT_TRUE(card.writeRaw(kUserKeyFile, 41, {3}));
  card.slot.sent.clear();
  ASSERT_EQ(loginUser(kPin), 0ul);
  EXPECT_EQ(ctx->userLoggedIn, 1u);
  Bytes key0, key1;
  vxtest::f5CardosKeys(false, kPin, card.salt1[0], 999, &key0, &key1);
  EXPECT_EQ(saved(ctx->userKey), cat(key0, key1));  // 48 bytes on CardOS
  EXPECT_EQ(retryCopy(kUserKeyFile), 5);
  // EXTERNAL AUTHENTICATE went to key 0x11 and no key was changed.
  EXPECT_EQ(card.countIns(0x82), 1);
  EXPECT_EQ(card.countIns(0x24), 0);
}

TEST_F(F5Login, IterationFileChangesTheDerivation) {
  ASSERT_TRUE(card.addPin(false, kPin, 5, 1000));
  EXPECT_EQ(card.readRaw({0x6666, 0x5000, 0x000D}, 4), vxtest::hexBytes("000003E8"));
  ASSERT_EQ(loginUser(kPin), 0ul);
  Bytes key0, key1;
  vxtest::f5CardosKeys(false, kPin, card.salt1[0], 1000, &key0, &key1);
  EXPECT_EQ(saved(ctx->userKey), cat(key0, key1));
}

TEST_F(F5Login, WrongPinCountsDownTheRetryCopyAndForgetsSavedKeys) {
  ASSERT_TRUE(card.addPin(false, kPin, 5));
  ASSERT_EQ(loginUser(kPin), 0ul);
  ASSERT_NE(ctx->userKey, nullptr);
  newTransaction();
  EXPECT_EQ(loginUser("000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(ctx->userKey, nullptr);
  EXPECT_EQ(ctx->userLoggedIn, 0u);
  EXPECT_EQ(retryCopy(kUserKeyFile), 4);
  EXPECT_EQ(format5GetRetry(ctx, 0, 0), 4);
  EXPECT_EQ(format5GetRetry(ctx, 0, 1), 5);
  EXPECT_EQ(format5_USER_PIN_COUNT_LOW(ctx), 0);
  EXPECT_EQ(loginUser("000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(loginUser("000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(format5GetRetry(ctx, 0, 0), 2);
  EXPECT_EQ(format5_USER_PIN_COUNT_LOW(ctx), 1);
  // The right PIN restores the maximum.
  ASSERT_EQ(loginUser(kPin), 0ul);
  EXPECT_EQ(retryCopy(kUserKeyFile), 5);
  EXPECT_EQ(format5_USER_PIN_COUNT_LOW(ctx), 0);
}

TEST_F(F5Login, ACopyOfZeroStaysZeroNotTwoHundredFiftyFive) {
  ASSERT_TRUE(card.addPin(false, kPin, 5));
  ASSERT_TRUE(card.writeRaw(kUserKeyFile, 41, {0}));
  EXPECT_EQ(loginUser("999999"), CKR_PIN_INCORRECT);
  EXPECT_EQ(retryCopy(kUserKeyFile), 0);
}

TEST_F(F5Login, BlockedKeyGivesPinLockedAlsoForTheRightPin) {
  ASSERT_TRUE(card.addPin(false, kPin, 2));
  EXPECT_EQ(loginUser("1"), CKR_PIN_INCORRECT);
  CK_RV rv = loginUser("1");
  EXPECT_TRUE(rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) << std::hex << rv;
  EXPECT_EQ(loginUser(kPin), CKR_PIN_LOCKED);
  EXPECT_EQ(ctx->userKey, nullptr);
  EXPECT_EQ(retryCopy(kUserKeyFile), 0);
}

TEST_F(F5Login, ReaderFailureDuringAuthenticationKeepsTheRetryCopy) {
  ASSERT_TRUE(card.addPin(false, kPin, 5));
  ASSERT_TRUE(card.writeRaw(kUserKeyFile, 41, {4}));
  // Everything up to the challenge from the card; EXTERNAL AUTHENTICATE
  // fails in the reader.
  int n = 0;
  auto sim = card.slot.fallback;
  card.slot.fallback = [&, sim](const Bytes& cmd) {
    if (cmd.size() > 1 && cmd[1] == 0x82 && n++ == 0) return Bytes{0x6F, 0x00};
    return sim(cmd);
  };
  // A reader failure is no wrong PIN: it is reported as a failure of the card.
  const CK_RV rv = loginUser(kPin);
  EXPECT_NE(rv, 0ul);
  EXPECT_NE(rv, CKR_PIN_INCORRECT);
  EXPECT_EQ(ctx->userKey, nullptr);
  EXPECT_EQ(retryCopy(kUserKeyFile), 4);
}

TEST_F(F5Login, SilentReloginFromSavedKeysAcrossTransactions) {
  ASSERT_TRUE(card.addPin(false, kPin, 5));
  // Not logged in and nothing saved.
  EXPECT_EQ(format5EnsureLoginUser(ctx), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(loginUser(kPin), 0ul);
  int before = card.commands();
  // Logged in within the transaction: nothing is sent.
  EXPECT_EQ(format5EnsureLoginUser(ctx), 0ul);
  EXPECT_EQ(card.commands(), before);
  // The next transaction authenticates again from the saved keys alone.
  format5Logout(ctx);
  newTransaction();
  card.slot.sent.clear();
  EXPECT_EQ(format5EnsureLoginUser(ctx), 0ul);
  EXPECT_EQ(ctx->userLoggedIn, 1u);
  EXPECT_EQ(card.countIns(0x84), 1);  // GET CHALLENGE
  EXPECT_EQ(card.countIns(0x82), 1);  // EXTERNAL AUTHENTICATE
  EXPECT_NE(ctx->userKey, nullptr);
}

TEST_F(F5Login, SavedKeysThatNoLongerMatchAreForgottenAndNotRetried) {
  ASSERT_TRUE(card.addPin(false, kPin, 5));
  ASSERT_EQ(loginUser(kPin), 0ul);
  // The PIN was changed elsewhere.
  ASSERT_TRUE(card.rekey(false, false, "654321", card.salt1[0], false));
  newTransaction();
  EXPECT_EQ(format5EnsureLoginUser(ctx), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(ctx->userKey, nullptr);
  int before = card.commands();
  EXPECT_EQ(format5EnsureLoginUser(ctx), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(card.commands(), before);
  EXPECT_EQ(loginUser("654321"), 0ul);
}

TEST_F(F5Login, OneFactorCardNeedsNoLogin) {
  EXPECT_EQ(format5_LOGIN_REQUIRED(ctx), 0);
  EXPECT_EQ(format5HasAdmin(ctx), 0);
  EXPECT_EQ(format5GetRetry(ctx, 0, 0), -1);
  EXPECT_EQ(format5GetRetry(ctx, 1, 1), -1);
  EXPECT_EQ(format5EnsureLoginUser(ctx), 0ul);
  EXPECT_EQ(ctx->userLoggedIn, 0u);
  // The SO re-login has no such shortcut.
  EXPECT_EQ(format5EnsureLoginSO(ctx), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(F5Login, SoLoginUsesTheAdminKeysAndItsOwnRetryCopy) {
  ASSERT_TRUE(card.addPin(true, kSoPin, 3));
  ASSERT_TRUE(card.addPin(false, kPin, 5));
  EXPECT_EQ(format5HasAdmin(ctx), 1);
  EXPECT_EQ(format5_LOGIN_REQUIRED(ctx), 1);
  EXPECT_EQ(format5LoginSo(ctx, pinBytes(kPin), kPin.size()), CKR_PIN_INCORRECT);
  EXPECT_EQ(retryCopy(kSoKeyFile), 2);
  EXPECT_EQ(retryCopy(kUserKeyFile), 5);
  ASSERT_EQ(format5LoginSo(ctx, pinBytes(kSoPin), kSoPin.size()), 0ul);
  EXPECT_EQ(ctx->soLoggedIn, 1u);
  EXPECT_EQ(ctx->userLoggedIn, 0u);
  EXPECT_EQ(ctx->userKey, nullptr);
  Bytes key0, key1;
  vxtest::f5CardosKeys(true, kSoPin, card.salt1[1], 999, &key0, &key1);
  EXPECT_EQ(saved(ctx->soKey), cat(key0, key1));
  EXPECT_EQ(retryCopy(kSoKeyFile), 3);
  newTransaction();
  EXPECT_EQ(format5EnsureLoginSO(ctx), 0ul);
  EXPECT_EQ(ctx->soLoggedIn, 1u);
}

TEST_F(F5Login, ResponseComputedOutsideSavesNoKeys) {
  // A context without keys (an SO response computed outside) logs in but
  // leaves no saved keys behind, and forgets those saved before.
  ASSERT_TRUE(card.addPin(true, kSoPin, 3));
  ASSERT_EQ(format5LoginSo(ctx, pinBytes(kSoPin), kSoPin.size()), 0ul);
  ASSERT_NE(ctx->soKey, nullptr);
  newTransaction();
  uint8_t challenge[8];
  ASSERT_EQ(loginBegin(ctx, &format5AdminDir, challenge), 0ul);
  uint8_t key0[24];
  legacyPinToKeyNormal(kSoPin.data(), int(kSoPin.size()), key0);
  uint8_t response[8];
  ASSERT_EQ(calculateResponse(key0, challenge, response), 0ul);
  PinContext pc;
  initPinContext(&pc, 0, 1, ctx);
  ASSERT_EQ(loginEnd(&pc, response), 0ul);
  EXPECT_EQ(ctx->soLoggedIn, 1u);
  EXPECT_EQ(ctx->soKey, nullptr);
}

TEST_F(F5Login, LogoutSelectsTheMasterFileAndKeepsFlagsAndKeys) {
  ASSERT_TRUE(card.addPin(false, kPin, 5));
  ASSERT_EQ(loginUser(kPin), 0ul);
  EXPECT_EQ(format5Logout(ctx), 0ul);
  EXPECT_EQ(ctx->currentPath.length, 0);
  EXPECT_EQ(ctx->userLoggedIn, 1u);
  EXPECT_NE(ctx->userKey, nullptr);
}

// ---- Interrupted PIN change ------------------------------------------------------------

TEST_F(F5Login, InterruptedChangeIsCompletedByTheNewPin) {
  const std::string newPin = "24680";
  ASSERT_TRUE(card.addPin(false, kPin, 5));
  // The first half of a change: the second set holds the new PIN's keys
  // under a new salt, and the changing flag is set.
  const Bytes newSalt2 = vxtest::hexBytes("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4");
  ASSERT_TRUE(card.rekey(false, true, newPin, newSalt2, true));
  ASSERT_TRUE(card.writeRaw(kUserKeyFile, 40, {1}));

  // The old PIN no longer logs in: the change is completed only by the new one.
  EXPECT_EQ(loginUser(kPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(card.readRaw(kUserKeyFile, 43)[40], 1);

  card.slot.sent.clear();
  ASSERT_EQ(loginUser(newPin), 0ul);
  Bytes file = card.readRaw(kUserKeyFile, 43);
  ASSERT_EQ(file.size(), 43u);
  EXPECT_EQ(file[40], 0);
  // The first set got a fresh salt and the new PIN's keys (three CHANGE KEY
  // commands), the second set a random key0 (one more).
  EXPECT_NE(Bytes(file.begin(), file.begin() + 20), card.salt1[0]);
  EXPECT_EQ(card.countIns(0x24), 4);
  Bytes key0, key1;
  vxtest::f5CardosKeys(false, newPin, Bytes(file.begin(), file.begin() + 20), 999, &key0, &key1);
  EXPECT_EQ(saved(ctx->userKey), cat(key0, key1));

  // Afterwards the new PIN logs in plainly, the old one and the second set do not.
  newTransaction();
  card.slot.sent.clear();
  ASSERT_EQ(loginUser(newPin), 0ul);
  EXPECT_EQ(card.countIns(0x24), 0);
  EXPECT_EQ(loginUser(kPin), CKR_PIN_INCORRECT);
  PinContext second;
  initPinContext(&second, 1, 0, ctx);
  ASSERT_EQ(pinToKey(&second, pinBytes(newPin), newPin.size()), 0ul);
  EXPECT_EQ(loginKey(&second), CKR_PIN_INCORRECT);
  wipePinContext(&second);
}

TEST_F(F5Login, ChangeKeyRefusedByTheCardLeavesTheFlagForTheNextTry) {
  const std::string newPin = "24680";
  ASSERT_TRUE(card.addPin(false, kPin, 5));
  const Bytes newSalt2(20, 0x77);
  ASSERT_TRUE(card.rekey(false, true, newPin, newSalt2, true));
  ASSERT_TRUE(card.writeRaw(kUserKeyFile, 40, {1}));
  auto sim = card.slot.fallback;
  card.slot.fallback = [sim](const Bytes& cmd) {
    if (cmd.size() > 1 && (cmd[1] == 0x24)) return Bytes{0x69, 0x82};
    return sim(cmd);
  };
  EXPECT_NE(loginUser(newPin), 0ul);
  EXPECT_EQ(ctx->userKey, nullptr);
  card.slot.fallback = sim;
  EXPECT_EQ(card.readRaw(kUserKeyFile, 43)[40], 1);
  // The second set still holds the new PIN: the next login completes.
  ASSERT_EQ(loginUser(newPin), 0ul);
  EXPECT_EQ(card.readRaw(kUserKeyFile, 43)[40], 0);
}

}  // namespace
