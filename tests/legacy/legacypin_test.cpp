// Legacy PINs on the simulated CardOS card: login, retry copy, silent
// re-login, PIN change, SO initialisation and unblock, token flags; the
// first-challenge life-cycle check and the FIPS login against the scripted
// slot.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "legacy/legacy.h"
#include "legacy/legacyPinToKey.h"
#include "legacy/legacy_internal.h"
#include "legacy_card.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"

namespace {

using vxtest::Bytes;
using vxtest::hexBytes;
using vxtest::LegacyCard;
using vxtest::LegacyFormat;
using vxtest::toHex;

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

class LegacyPin : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lc.setUp()); }
  void format(const LegacyFormat& f = LegacyFormat()) { ASSERT_EQ(lc.format(f), 0ul); }
  CK_RV login(const std::string& pin) { return legacyLoginUser(&lc.ctx, u(pin), pin.size()); }
  CK_RV loginSo(const std::string& pin) { return legacyLoginSo(&lc.ctx, u(pin), pin.size()); }
  int retry(int i) { return legacyGetRetryCounter(&lc.ctx, i); }
  // A new card transaction: flags cleared, card logged out, saved keys kept.
  void newTransaction() {
    (void)legacyLogout(&lc.ctx);
    lc.ctx.userLoggedIn = lc.ctx.soLoggedIn = 0;
    lc.card.forgetCaches();
  }
  LegacyCard lc;
};

TEST_F(LegacyPin, FlagsOfAFormattedToken) {
  format();
  EXPECT_EQ(legacy_TOKEN_INITIALIZED(&lc.ctx), 1);
  EXPECT_EQ(legacy_LOGIN_REQUIRED(&lc.ctx), 1);
  EXPECT_EQ(legacy_USER_PIN_INITIALIZED(&lc.ctx), 1);
  EXPECT_EQ(legacy_USER_PIN_COUNT_LOW(&lc.ctx), 0);
  EXPECT_EQ(legacy_USER_PIN_TO_BE_CHANGED(&lc.ctx), 0);
  EXPECT_EQ(legacyHasAdmin(&lc.ctx), 1);
}

TEST_F(LegacyPin, CorrectPinLogsInAndSavesTheThreeDesKey) {
  format();
  ASSERT_EQ(login("1234"), 0ul);
  EXPECT_EQ(lc.ctx.userLoggedIn, 1u);
  ASSERT_NE(lc.ctx.userKey, nullptr);
  uint8_t saved[32];
  long n = sizeof saved;
  ASSERT_EQ(vxProtectMemGet(lc.ctx.userKey, saved, &n), 0ul);
  ASSERT_EQ(n, 32);
  uint8_t expect[32] = {};
  legacyPinToKeyNormal("1234", 4, expect);
  EXPECT_EQ(toHex(saved, 32), toHex(expect, 32));
}

TEST_F(LegacyPin, WrongPinCountsTheRetryCopyDownAndForgetsTheSavedKey) {
  format();
  ASSERT_EQ(login("1234"), 0ul);
  EXPECT_EQ(login("9999"), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(lc.ctx.userLoggedIn, 0u);
  EXPECT_EQ(lc.ctx.userKey, nullptr);
  EXPECT_EQ(retry(0), 4);
  EXPECT_EQ(login("9999"), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(login("9999"), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(retry(0), 2);
  EXPECT_EQ(legacy_USER_PIN_COUNT_LOW(&lc.ctx), 1);
  ASSERT_EQ(login("1234"), 0ul);
  EXPECT_EQ(retry(0), 5);  // the maximum again
  EXPECT_EQ(legacy_USER_PIN_COUNT_LOW(&lc.ctx), 0);
}

TEST_F(LegacyPin, BlockedKeyIsPinLockedAndTheCopyStaysZero) {
  LegacyFormat f;
  f.userMax = 2;
  format(f);
  EXPECT_EQ(login("0000"), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(login("0000"), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(retry(0), 0);
  EXPECT_EQ(login("1234"), CK_RV(CKR_PIN_LOCKED));
  EXPECT_EQ(retry(0), 0);
}

TEST_F(LegacyPin, RetryCopyArithmeticOnHostCopies) {
  // The copy follows the attempt: 1 -> 0, 0 stays 0, 20 -> 0 (above 15).
  struct Row {
    uint8_t left, want;
  } rows[] = {{1, 0}, {0, 0}, {20, 0}, {16, 15}};
  format();
  for (const Row& r : rows) {
    const uint8_t b[2] = {r.left, 30};
    ASSERT_EQ(cardfs_write(&lc.ctx, &legacyRetryFile, 0, b, 2), 0ul);
    (void)login("0001");
    EXPECT_EQ(retry(0), r.want) << int(r.left);
  }
}

TEST_F(LegacyPin, ACardErrorDuringLoginLeavesTheRetryCopyAndTheLoginAlone) {
  format();
  ASSERT_EQ(login("1234"), 0ul);
  // The card refuses the authentication with a status that is not about the
  // PIN (conditions of use not satisfied).
  auto card = lc.card.slot.fallback;
  lc.card.slot.fallback = [&](const Bytes& cmd) -> Bytes {
    if (cmd.size() >= 2 && cmd[1] == 0x82) return {0x69, 0x85};
    return card(cmd);
  };
  EXPECT_EQ(login("1234"), CK_RV(CKR_DEVICE_ERROR));
  // The silent re-login meets the same error: a device failure, and the
  // saved key stays for the next attempt.
  newTransaction();
  EXPECT_EQ(legacyEnsureLoginUser(&lc.ctx), CK_RV(CKR_DEVICE_ERROR));
  EXPECT_NE(lc.ctx.userKey, nullptr);
  lc.card.slot.fallback = card;
  EXPECT_EQ(retry(0), 5);
  EXPECT_EQ(legacyEnsureLoginUser(&lc.ctx), 0ul);
  EXPECT_EQ(lc.ctx.userLoggedIn, 1u);
}

TEST_F(LegacyPin, SilentReloginUsesTheSavedKeyAndForgetsOneTheCardRefuses) {
  format();
  EXPECT_EQ(legacyEnsureLoginUser(&lc.ctx), CK_RV(CKR_USER_NOT_LOGGED_IN));
  ASSERT_EQ(login("1234"), 0ul);
  newTransaction();
  ASSERT_EQ(legacyEnsureLoginUser(&lc.ctx), 0ul);
  EXPECT_EQ(lc.ctx.userLoggedIn, 1u);
  // The PIN is changed elsewhere: the saved key is refused once and dropped.
  ASSERT_EQ(legacySetUserPin(&lc.ctx, u("1234"), 4, u("5678"), 4, 0), 0ul);
  vxProtectMemFree(lc.ctx.userKey);
  uint8_t old[32] = {};
  legacyPinToKeyNormal("1234", 4, old);
  ASSERT_EQ(vxProtectMemSet(old, 32, 3, &lc.ctx.userKey), 0ul);
  newTransaction();
  EXPECT_EQ(legacyEnsureLoginUser(&lc.ctx), CK_RV(CKR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(lc.ctx.userKey, nullptr);
}

TEST_F(LegacyPin, OneFactorTokenNeedsNoLogin) {
  LegacyFormat f;
  f.oneFactor = true;
  f.userPin.clear();
  f.soPin.clear();
  format(f);
  const int before = lc.card.commands();
  EXPECT_EQ(legacyEnsureLoginUser(&lc.ctx), 0ul);
  // No PIN check or authentication reaches the card (VERIFY, GET CHALLENGE,
  // EXTERNAL or INTERNAL AUTHENTICATE); selecting the folder may.
  for (size_t i = size_t(before); i < lc.card.slot.sent.size(); ++i) {
    const Bytes& c = lc.card.slot.sent[i];
    ASSERT_GT(c.size(), 1u);
    EXPECT_TRUE(c[1] != 0x20 && c[1] != 0x84 && c[1] != 0x82 && c[1] != 0x88) << toHex(c.data(), c.size());
  }
  EXPECT_EQ(legacy_USER_PIN_INITIALIZED(&lc.ctx), 0);
}

TEST_F(LegacyPin, UserPinChangeReplacesTheKeyAndClearsTheMustChangeFlag) {
  LegacyFormat f;
  f.toBeChanged = true;
  format(f);
  EXPECT_EQ(legacy_USER_PIN_TO_BE_CHANGED(&lc.ctx), 1);
  EXPECT_EQ(legacySetUserPin(&lc.ctx, u("0000"), 4, u("5678"), 4, 0), CK_RV(CKR_PIN_INCORRECT));
  ASSERT_EQ(legacySetUserPin(&lc.ctx, u("1234"), 4, u("5678"), 4, 0), 0ul);
  EXPECT_EQ(legacy_USER_PIN_TO_BE_CHANGED(&lc.ctx), 0);
  newTransaction();
  EXPECT_EQ(login("1234"), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(login("5678"), 0ul);
}

TEST_F(LegacyPin, SoPinChangeSavesTheNewKeySoTheNextSilentSoLoginWorks) {
  format();
  ASSERT_EQ(legacySetSoPin(&lc.ctx, u("87654321"), 8, u("11112222"), 8), 0ul);
  newTransaction();
  ASSERT_EQ(legacyEnsureLoginSO(&lc.ctx), 0ul);
  EXPECT_EQ(retry(2), 3);  // no SO retry spent
  newTransaction();
  EXPECT_EQ(loginSo("87654321"), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(loginSo("11112222"), 0ul);
}

TEST_F(LegacyPin, SoSetsTheFirstUserPin) {
  LegacyFormat f;
  f.userPin.clear();
  format(f);
  EXPECT_EQ(legacy_USER_PIN_INITIALIZED(&lc.ctx), 0);
  EXPECT_EQ(legacyInitPin(&lc.ctx, u("2468"), 4, 6, 1), CK_RV(CKR_USER_NOT_LOGGED_IN));  // no SO key saved
  ASSERT_EQ(loginSo("87654321"), 0ul);
  ASSERT_EQ(legacyInitPin(&lc.ctx, u("2468"), 4, 6, 1), 0ul);
  EXPECT_EQ(legacy_USER_PIN_INITIALIZED(&lc.ctx), 1);
  EXPECT_EQ(legacy_USER_PIN_TO_BE_CHANGED(&lc.ctx), 1);
  EXPECT_EQ(retry(0), 6);
  EXPECT_EQ(retry(1), 6);
  newTransaction();
  EXPECT_EQ(login("2468"), 0ul);
}

TEST_F(LegacyPin, UnblockWithTheSoResponseSetsANewUserPin) {
  LegacyFormat f;
  f.userMax = 1;
  format(f);
  EXPECT_EQ(login("0000"), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(login("1234"), CK_RV(CKR_PIN_LOCKED));
  CK_ULONG len = 0;
  EXPECT_EQ(legacyUnlockGetChallenge(&lc.ctx, nullptr, &len), 0ul);
  EXPECT_EQ(len, 8ul);
  unsigned char challenge[8];
  len = 4;
  EXPECT_EQ(legacyUnlockGetChallenge(&lc.ctx, challenge, &len), CK_RV(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(legacyUnlockComplete(&lc.ctx, challenge, 7, u("1111"), 4, 3, 0), CK_RV(CKR_ARGUMENTS_BAD));

  // A wrong response counts the SO copy down.
  len = 8;
  ASSERT_EQ(legacyUnlockGetChallenge(&lc.ctx, challenge, &len), 0ul);
  unsigned char bad[8] = {};
  EXPECT_EQ(legacyUnlockComplete(&lc.ctx, bad, 8, u("1111"), 4, 3, 0), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(retry(2), 2);

  // The SO computes the response outside under the SO PIN's key.
  ASSERT_EQ(legacyUnlockGetChallenge(&lc.ctx, challenge, &len), 0ul);
  unsigned char soKey[24], response[8];
  legacyPinToKeyNormal("87654321", 8, soKey);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int outl = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, soKey, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  ASSERT_EQ(EVP_EncryptUpdate(c, response, &outl, challenge, 8), 1);
  EVP_CIPHER_CTX_free(c);
  ASSERT_EQ(legacyUnlockComplete(&lc.ctx, response, 8, u("1111"), 4, 3, 0), 0ul);
  EXPECT_EQ(retry(2), 3);
  EXPECT_EQ(lc.ctx.userLoggedIn, 0u);  // logged out after the unblock
  EXPECT_EQ(login("1111"), 0ul);
  EXPECT_EQ(retry(0), 3);
}

TEST(LegacyIds, SecondAuthenticationKeyIds) {
  EXPECT_EQ(legacyGet2ndAuthObjID(0), 0x82);
  EXPECT_EQ(legacyGet2ndAuthObjID(63), 0xC1);
}

// ---- Scripted card: command sequences ---------------------------------------------------

class LegacyPinScript : public ::testing::Test {
 protected:
  void SetUp() override {
    legacy_Init();
    slot.attach(&ctx);
    ctx.fsEngine = &os4_FileSystemEngine;
    ctx.currentPath.length = -1;
    ctx.markerRenewed = 1;
    // Answers of the cache-filling selects are canned; every command below
    // is what the card sees after them.
    slot.fallback = nullptr;
  }
  void TearDown() override {
    vxProtectMemFree(ctx.userKey);
    ctx.userKey = nullptr;
  }
  vxtest::CardSlot slot;
  CardContext ctx{};
};

// A select of a DF answered with an FCP carrying the given DF 6666 conditions.
Bytes dfFcp(const Bytes& ac) {
  Bytes r;
  r.reserve(32);
  for (uint8_t b : {0x62, 0x00, 0x83, 0x02, 0x66, 0x66, 0x82, 0x01, 0x38, 0x86}) r.push_back(b);
  r.push_back(uint8_t(ac.size()));
  for (uint8_t b : ac) r.push_back(b);
  r[1] = uint8_t(r.size() - 2);
  r.push_back(0x90);
  r.push_back(0x00);
  return r;
}

TEST_F(LegacyPinScript, FirstNormalLoginChecksTheLifeCycleOnce) {
  // Nothing cached: each file the login reads is selected and read on the
  // card; the script accepts those and checks the authentication commands.
  std::vector<std::string> ins;
  slot.fallback = [&](const Bytes& cmd) -> Bytes {
    const uint8_t i = cmd[1];
    char b[8];
    std::snprintf(b, sizeof b, "%02X", i);
    ins.push_back(b);
    if (i == 0xA4) {  // SELECT: every DF and file exists
      if (cmd.size() >= 7 && cmd[cmd.size() - 2] == 0x00 && cmd[cmd.size() - 1] == 0x04)
        return {0x62, 0x0A, 0x83, 0x02, 0x00, 0x04, 0x80, 0x02, 0x00, 0x04, 0x82, 0x01, 0x01, 0x90, 0x00};
      return dfFcp(hexBytes("FF05FFFFFFFFFF01"));
    }
    if (i == 0xCA) return {0x10, 0x90, 0x00};  // life cycle 0x10
    if (i == 0x84) return {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
    if (i == 0xB0) return {0x05, 0x05, 0x90, 0x00};
    return {0x90, 0x00};
  };
  ASSERT_EQ(legacyLoginUser(&ctx, u("1234"), 4), 0ul);
  std::string seq;
  for (auto& s : ins) seq += s + " ";
  // GET DATA 83, then SELECT MF, PHASE CONTROL, SELECT 6666 before GET CHALLENGE.
  EXPECT_NE(seq.find("CA A4 10 A4"), std::string::npos) << seq;
  EXPECT_NE(seq.find("84"), std::string::npos) << seq;
  EXPECT_EQ(ctx.legacyFirstLogin, 1u);
  ins.clear();
  ASSERT_EQ(legacyLoginUser(&ctx, u("1234"), 4), 0ul);
  seq.clear();
  for (auto& s : ins) seq += s + " ";
  EXPECT_EQ(seq.find("CA"), std::string::npos) << seq;  // no second life-cycle read
  EXPECT_NE(seq.find("84"), std::string::npos) << seq;
}

TEST_F(LegacyPinScript, UnlockChallengeWithoutBufferSendsNothing) {
  CK_ULONG len = 0;
  EXPECT_EQ(legacyUnlockGetChallenge(&ctx, nullptr, &len), 0ul);
  EXPECT_EQ(len, 8ul);
  EXPECT_EQ(slot.apduCalls, 0);
}

}  // namespace

namespace {

// A FIPS token (format version 0, token firmware of a FIPS product) on the
// simulated card: MD5 keys in the MF and DF 6666 under secure messaging.
class LegacyFipsPin : public LegacyPin {
 protected:
  void SetUp() override {
    LegacyPin::SetUp();
    lc.ctx.firmwareVersion = 0x850C;
    LegacyFormat f;
    f.fips = true;
    f.version = 0;
    ASSERT_EQ(lc.format(f), 0ul);
  }
};

TEST_F(LegacyFipsPin, TokenIsFipsAndLogsInWithMd5Keys) {
  EXPECT_EQ(legacyIsFips(&lc.ctx), 1);
  EXPECT_EQ(legacy_RNG(&lc.ctx), 0);
  EXPECT_EQ(login("0000"), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(retry(0), 4);
  ASSERT_EQ(login("1234"), 0ul);
  EXPECT_EQ(retry(0), 5);
  uint8_t saved[32];
  long n = sizeof saved;
  ASSERT_EQ(vxProtectMemGet(lc.ctx.userKey, saved, &n), 0ul);
  unsigned char md[16], md2[16];
  unsigned len = 0;
  EVP_Digest("1234", 4, md, &len, EVP_md5(), nullptr);
  EVP_Digest(md, 16, md2, &len, EVP_md5(), nullptr);
  EXPECT_EQ(toHex(saved, 16), toHex(md, 16));
  EXPECT_EQ(toHex(saved + 16, 16), toHex(md2, 16));
  newTransaction();
  EXPECT_EQ(legacyEnsureLoginUser(&lc.ctx), 0ul);
}

TEST_F(LegacyFipsPin, PinChangeRekeysBothKeys) {
  ASSERT_EQ(legacySetUserPin(&lc.ctx, u("1234"), 4, u("4321"), 4, 0), 0ul);
  newTransaction();
  EXPECT_EQ(login("1234"), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(login("4321"), 0ul);
}

}  // namespace

namespace {

TEST_F(LegacyFipsPin, LifeCycleInitVerifiesTheMfKeyAndSwitchesPhaseFirst) {
  // The card answers life cycle 0x10 and accepts PHASE CONTROL; the rest is
  // the simulated card.
  auto card = lc.card.slot.fallback;
  std::vector<Bytes> seen;
  lc.card.slot.fallback = [&](const Bytes& cmd) -> Bytes {
    seen.push_back(cmd);
    if (cmd.size() >= 4 && cmd[1] == 0xCA && cmd[3] == 0x83) return {0x10, 0x90, 0x00};
    if (cmd.size() >= 2 && cmd[1] == 0x10) return {0x90, 0x00};
    return card(cmd);
  };
  ASSERT_EQ(login("1234"), 0ul);
  std::vector<std::pair<uint8_t, uint8_t>> verifies;  // (INS position, key reference)
  int phase = -1, i = 0;
  for (const Bytes& c : seen) {
    if (c[1] == 0x20) verifies.push_back({uint8_t(i), c[3]});
    if (c[1] == 0x10) phase = i;
    ++i;
  }
  ASSERT_EQ(verifies.size(), 2u);
  EXPECT_EQ(verifies[0].second, 0x83);  // MF user key, MD5(MD5(PIN))
  EXPECT_EQ(verifies[1].second, 0x81);  // DF user key, MD5(PIN)
  EXPECT_GT(phase, int(verifies[0].first));
  EXPECT_LT(phase, int(verifies[1].first));
  // Both were sent under secure messaging (CLA with the SM bits).
  for (const Bytes& c : seen) {
    if (c[1] == 0x20) {
      EXPECT_NE(c[0] & 0x0C, 0) << toHex(c);
    }
  }
}

}  // namespace

namespace {

TEST_F(LegacyPin, SecondAuthenticationPinOfAnRsaKey) {
  format();
  EXPECT_EQ(legacyCreatePin2ndAuth(&lc.ctx, 0, u("2468"), 4), CK_RV(CKR_USER_NOT_LOGGED_IN));
  ASSERT_EQ(login("1234"), 0ul);
  ASSERT_EQ(legacyCreatePin2ndAuth(&lc.ctx, 0, u("2468"), 4), 0ul);
  EXPECT_EQ(legacyLogin2ndAuthPin(&lc.ctx, 0x8100, u("1357"), 4), CK_RV(CKR_PIN_INCORRECT));
  EXPECT_EQ(lc.ctx.secondAuthKey, nullptr);
  ASSERT_EQ(legacyLogin2ndAuthPin(&lc.ctx, 0x8100, u("2468"), 4), 0ul);
  ASSERT_NE(lc.ctx.secondAuthKey, nullptr);
  uint8_t saved[32];
  long n = sizeof saved;
  ASSERT_EQ(vxProtectMemGet(lc.ctx.secondAuthKey, saved, &n), 0ul);
  uint8_t expect[32] = {};
  legacyPinToKeyNormal("2468", 4, expect);
  EXPECT_EQ(toHex(saved, 32), toHex(expect, 32));
}

}  // namespace
