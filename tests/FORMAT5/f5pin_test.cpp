// format5 PIN management on the in-process CardOS card: PIN creation, user
// and SO PIN changes through both key sets, the history and age files, the
// must-change flag, the SO setting a user PIN (also by challenge and
// response), an interrupted change, and the applet-only SO key calls.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <ctime>
#include <string>

#include "FORMAT5/format5.h"
#include "legacy/legacyPinToKey.h"
#include "support/doubles/f5pin_card.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"

extern int64_t (*format5PinClock)() noexcept;

using f5pintest::commandsWithIns;
using f5pintest::PinCard;
using f5pintest::pinBytes;
using vxtest::Bytes;

namespace {

const std::vector<uint16_t> kHistory = {0x6666, 0x5000, 0x0004};
const std::vector<uint16_t> kAge = {0x6666, 0x5000, 0x0005};
const std::vector<uint16_t> kChange = {0x6666, 0x5000, 0x0006};

int64_t gNow = 0;
int64_t testClock() noexcept { return gNow; }

Bytes saved(VX_PROTECT_HANDLE h) {
  long n = 0;
  if (h == nullptr || vxProtectMemGet(h, nullptr, &n) != 0) return {};
  Bytes b(static_cast<size_t>(n));
  if (vxProtectMemGet(h, b.data(), &n) != 0) return {};
  return b;
}

// 3DES-EDE ECB of one block with OpenSSL (the SO's answer to a challenge).
Bytes tdesEcb(const Bytes& key24, const uint8_t* block) {
  Bytes out(16);
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, key24.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, block, 8);
  EVP_CIPHER_CTX_free(c);
  out.resize(8);
  return out;
}

struct F5Pin : ::testing::TestWithParam<bool> {
  PinCard pc;
  CardContext* ctx = nullptr;
  void SetUp() override {
    pc.setUp(GetParam());
    ctx = pc.ctx;
    gNow = 20000LL * 86400 + 3600;
    format5PinClock = testClock;
    // The user's keys are saved, as after the application's first login.
    ASSERT_EQ(pc.loginUser(pc.userPin), 0ul);
    pc.newTransaction();
  }
  void TearDown() override { format5PinClock = nullptr; }
  CK_RV setUserPin(const std::string& o, const std::string& n, CK_ULONG h) {
    return format5SetUserPin(ctx, pinBytes(o), o.size(), pinBytes(n), n.size(), h);
  }
  // The check as C_SetPIN runs it: in a new card transaction, after the
  // user's login (the history is readable by the user only).
  CK_RV history(const std::string& pin, CK_ULONG h) {
    pc.card.forgetCaches();
    pc.newTransaction();
    EXPECT_EQ(format5EnsureLoginUser(ctx), 0ul);
    return format5CheckPinHistory(ctx, pinBytes(pin), pin.size(), h);
  }
  // The history file's bytes, read by the logged-in user past the caches.
  Bytes readHistory(uint16_t n) {
    pc.newTransaction();
    EXPECT_EQ(format5EnsureLoginUser(ctx), 0ul);
    return pc.card.readRaw(kHistory, n);
  }
};

// ---- Creation ---------------------------------------------------------------------

TEST(F5PinCreate, KeyFileAndSixKeyObjectsThatLogIn) {
  gNow = 0;
  PinCard pc;
  pc.setUp(false, false);
  CardContext* ctx = pc.ctx;
  ASSERT_EQ(cardfs_select(ctx, &format5UserDir), 0ul);
  pc.card.slot.sent.clear();
  ASSERT_EQ(format5CreatePin(ctx, 0, 0, 7, pinBytes(pc.userPin), pc.userPin.size(), 999), 0ul);
  EXPECT_EQ(commandsWithIns(pc.card.slot, 0xDA).size(), 6u);  // PUT DATA OCI, without secure messaging
  for (const Bytes& c : commandsWithIns(pc.card.slot, 0xDA)) EXPECT_EQ(c[0] & 0x0C, 0) << vxtest::toHex(c);

  Bytes file = pc.userKeyFile();
  ASSERT_EQ(file.size(), 43u);
  EXPECT_EQ(file[40], 0);
  EXPECT_EQ(file[41], 7);
  EXPECT_EQ(file[42], 7);
  EXPECT_NE(Bytes(file.begin(), file.begin() + 20), Bytes(file.begin() + 20, file.begin() + 40));
  EXPECT_EQ(format5_USER_PIN_INITIALIZED(ctx), 1);

  pc.card.forgetCaches();
  EXPECT_EQ(pc.loginUser("000000"), CKR_PIN_INCORRECT);
  ASSERT_EQ(pc.loginUser(pc.userPin), 0ul);
  Bytes key0, key1;
  vxtest::f5CardosKeys(false, pc.userPin, Bytes(file.begin(), file.begin() + 20), 999, &key0, &key1);
  key0.insert(key0.end(), key1.begin(), key1.end());
  EXPECT_EQ(saved(ctx->userKey), key0);
}

// ---- Changing a PIN ----------------------------------------------------------------

TEST_P(F5Pin, UserPinChangeRunsBothKeySetsAndSavesTheNewKeys) {
  ASSERT_EQ(pc.loginUser(pc.userPin), 0ul);
  pc.newTransaction();
  const Bytes before = pc.userKeyFile();
  pc.card.slot.sent.clear();
  ASSERT_EQ(setUserPin(pc.userPin, "135790", 0), 0ul);
  // Three CHANGE KEY for the second set, three for the first, one that makes
  // the second set's authentication key random.
  EXPECT_EQ(commandsWithIns(pc.card.slot, 0x24).size(), 7u);
  // The changing flag goes to 1 and back to 0 (UPDATE BINARY at offset 40).
  std::vector<uint8_t> flags;
  for (const Bytes& c : commandsWithIns(pc.card.slot, 0xD6))
    if (c[2] == 0 && c[3] == 40 && c.size() == 6) flags.push_back(c[5]);
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 0}));

  const Bytes after = pc.userKeyFile();
  ASSERT_EQ(after.size(), 43u);
  EXPECT_NE(Bytes(after.begin(), after.begin() + 40), Bytes(before.begin(), before.begin() + 40));
  EXPECT_EQ(after[40], 0);
  // The new keys are saved, the role counts as logged out.
  Bytes key0, key1;
  vxtest::f5CardosKeys(false, "135790", Bytes(after.begin(), after.begin() + 20), 999, &key0, &key1);
  key0.insert(key0.end(), key1.begin(), key1.end());
  EXPECT_EQ(saved(ctx->userKey), key0);
  EXPECT_EQ(ctx->userLoggedIn, 0u);
  // The silent re-login works with the saved keys; the old PIN no longer does.
  EXPECT_EQ(format5EnsureLoginUser(ctx), 0ul);
  pc.newTransaction();
  EXPECT_EQ(pc.loginUser(pc.userPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(pc.loginUser("135790"), 0ul);
}

TEST_P(F5Pin, WrongOldPinChangesNothing) {
  const Bytes before = pc.userKeyFile();
  pc.card.slot.sent.clear();
  EXPECT_EQ(setUserPin("999999", "135790", 3), CKR_PIN_INCORRECT);
  EXPECT_EQ(commandsWithIns(pc.card.slot, 0x24).size(), 0u);
  Bytes after = pc.userKeyFile();
  after[41] = before[41];  // the retry copy counts the failure
  EXPECT_EQ(after, before);
  EXPECT_EQ(pc.fileSize(kHistory), -1);
  EXPECT_EQ(pc.loginUser(pc.userPin), 0ul);
}

TEST_P(F5Pin, SoPinChangeKeepsNoHistory) {
  ASSERT_EQ(format5SetSoPin(ctx, pinBytes(pc.soPin), pc.soPin.size(), pinBytes("SO-2"), 4), 0ul);
  EXPECT_EQ(ctx->soLoggedIn, 0u);
  EXPECT_NE(ctx->soKey, nullptr);
  EXPECT_EQ(pc.fileSize(kHistory), -1);
  pc.newTransaction();
  EXPECT_EQ(pc.loginSo(pc.soPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(pc.loginSo("SO-2"), 0ul);
  // The user PIN is untouched.
  EXPECT_EQ(pc.loginUser(pc.userPin), 0ul);
}

TEST_P(F5Pin, ChangeStoppedAfterTheSecondSetIsCompletedByTheNewPin) {
  // The first CHANGE KEY of the first set (the fourth of the change) fails.
  auto sim = pc.card.slot.fallback;
  int changes = 0;
  pc.card.slot.fallback = [&](const Bytes& cmd) {
    if (cmd.size() > 1 && cmd[1] == 0x24 && ++changes == 4) return Bytes{0x69, 0x82};
    return sim(cmd);
  };
  // Once the changing flag is set the new PIN is in force: the change
  // succeeds and the next login with the new PIN completes the first set.
  EXPECT_EQ(setUserPin(pc.userPin, "24680", 0), 0ul);
  pc.card.slot.fallback = sim;
  EXPECT_EQ(pc.userKeyFile()[40], 1);
  pc.card.forgetCaches();
  pc.newTransaction();
  EXPECT_EQ(pc.loginUser(pc.userPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(pc.loginUser("24680"), 0ul);
  EXPECT_EQ(pc.userKeyFile()[40], 0);
  pc.newTransaction();
  EXPECT_EQ(pc.loginUser("24680"), 0ul);
}

// ---- History, age and the must-change flag -----------------------------------------

TEST_P(F5Pin, HistoryOfTwoGrowsToTwoEntriesAndRefusesTheReplacedPins) {
  EXPECT_EQ(history(pc.userPin, 2), 0ul);  // no history file yet
  ASSERT_EQ(setUserPin(pc.userPin, "111111", 2), 0ul);
  EXPECT_EQ(pc.fileSize(kHistory), 40);
  EXPECT_EQ(history(pc.userPin, 2), CKR_PIN_INVALID);
  EXPECT_EQ(history(pc.userPin, 0), 0ul);
  EXPECT_EQ(history("111111", 2), 0ul);
  ASSERT_EQ(setUserPin("111111", "222222", 2), 0ul);
  EXPECT_EQ(pc.fileSize(kHistory), 80);
  ASSERT_EQ(setUserPin("222222", "333333", 2), 0ul);
  EXPECT_EQ(pc.fileSize(kHistory), 80);
  EXPECT_EQ(history("222222", 2), CKR_PIN_INVALID);
  EXPECT_EQ(history("111111", 2), CKR_PIN_INVALID);
  EXPECT_EQ(history(pc.userPin, 2), 0ul);  // dropped

  // Each entry is the salt in use, then SHA-1 of the PBE key (999, id 1) of the replaced PIN.
  Bytes entry = readHistory(40);
  ASSERT_EQ(entry.size(), 40u);
  Bytes key = vxtest::f5Pbe("222222", Bytes(entry.begin(), entry.begin() + 20), 999, 1);
  uint8_t digest[20];
  SHA1(key.data(), key.size(), digest);
  EXPECT_EQ(Bytes(entry.begin() + 20, entry.end()), Bytes(digest, digest + 20));
}

TEST_P(F5Pin, HistoryOfThreeChecksTheNewestThreeOfFiveAndKeepsFive) {
  const char* pins[] = {"123456", "200000", "300000", "400000", "500000", "600000"};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(setUserPin(pins[i], pins[i + 1], 5), 0ul) << i;
  EXPECT_EQ(pc.fileSize(kHistory), 200);
  // Newest first: 500000, 400000, 300000, 200000, 123456.
  EXPECT_EQ(history("300000", 3), CKR_PIN_INVALID);
  EXPECT_EQ(history("200000", 3), 0ul);
  EXPECT_EQ(history("200000", 5), CKR_PIN_INVALID);
  const Bytes old = readHistory(200);
  ASSERT_EQ(setUserPin("600000", "700000", 3), 0ul);
  EXPECT_EQ(pc.fileSize(kHistory), 200);
  const Bytes now = readHistory(200);
  ASSERT_EQ(now.size(), 200u);
  EXPECT_EQ(Bytes(now.begin() + 40, now.end()), Bytes(old.begin(), old.begin() + 160));
  EXPECT_EQ(history("600000", 1), CKR_PIN_INVALID);
}

TEST_P(F5Pin, HistoryReadFailureFailsTheCheckButALoginGateDoesNot) {
  ASSERT_EQ(setUserPin(pc.userPin, "111111", 2), 0ul);
  // Before the user's login the card refuses the read: the check cannot
  // know and passes; the check after the login decides.
  pc.card.forgetCaches();
  pc.newTransaction();
  format5Logout(ctx);
  EXPECT_EQ(format5CheckPinHistory(ctx, pinBytes(pc.userPin), pc.userPin.size(), 2), 0ul);
  EXPECT_EQ(history(pc.userPin, 2), CKR_PIN_INVALID);
  // A card error while reading is no pass.
  pc.card.forgetCaches();
  auto sim = pc.card.slot.fallback;
  pc.card.slot.fallback = [&](const Bytes& cmd) {
    if (cmd.size() > 1 && cmd[1] == 0xB0) return Bytes{0x6F, 0x00};
    return sim(cmd);
  };
  EXPECT_NE(format5CheckPinHistory(ctx, pinBytes("777777"), 6, 2), 0ul);
  pc.card.slot.fallback = sim;
}

TEST_P(F5Pin, InitPinSetsTheMustChangeFlagAndStampsTheAge) {
  ASSERT_EQ(pc.loginSo(pc.soPin), 0ul);
  gNow = 86400 + 5;  // 1970-01-02
  ASSERT_EQ(format5InitPin(ctx, pinBytes("654321"), 6, 4, 1), 0ul);
  EXPECT_EQ(pc.card.readRaw(kAge, 2), (Bytes{0x00, 0x01}));
  EXPECT_EQ(pc.card.readRaw(kChange, 1), (Bytes{1}));
  pc.card.forgetCaches();
  EXPECT_EQ(format5_USER_PIN_TO_BE_CHANGED(ctx), 1);
  gNow += 3 * 86400;
  EXPECT_EQ(format5GetUserPinAge(ctx), 3);
  // The new PIN and retry count are in place; the history is untouched.
  const Bytes file = pc.userKeyFile();
  EXPECT_EQ(file[41], 4);
  EXPECT_EQ(file[42], 4);
  EXPECT_EQ(pc.fileSize(kHistory), -1);
  pc.newTransaction();
  EXPECT_EQ(pc.loginUser(pc.userPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(pc.loginUser("654321"), 0ul);

  ASSERT_EQ(setUserPin("654321", "112233", 1), 0ul);
  pc.card.forgetCaches();
  EXPECT_EQ(format5_USER_PIN_TO_BE_CHANGED(ctx), 0);
  EXPECT_EQ(format5GetUserPinAge(ctx), 0);
  EXPECT_EQ(pc.card.readRaw(kAge, 2), (Bytes{0x00, 0x04}));
}

TEST_P(F5Pin, InitPinNeedsTheSo) {
  EXPECT_EQ(format5InitPin(ctx, pinBytes("654321"), 6, 4, 0), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(pc.loginUser(pc.userPin), 0ul);
}

// ---- Unlock by challenge and response -------------------------------------------------

TEST_P(F5Pin, UnlockByChallengeAndResponse) {
  // Block the user PIN.
  for (int i = 0; i < 5; ++i) pc.loginUser("000000");
  EXPECT_EQ(pc.loginUser(pc.userPin), CKR_PIN_LOCKED);

  CK_ULONG len = 0;
  EXPECT_EQ(format5UnlockGetChallenge(ctx, nullptr, &len), 0ul);
  EXPECT_EQ(len, 8u);
  unsigned char challenge[8];
  len = 7;
  EXPECT_EQ(format5UnlockGetChallenge(ctx, challenge, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 8u);

  // A response that is not 8 bytes tries no authentication.
  ASSERT_EQ(pc.loginSo(pc.soPin), 0ul);
  pc.card.slot.sent.clear();
  EXPECT_EQ(format5UnlockComplete(ctx, challenge, 7, pinBytes("777777"), 6, 5, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(commandsWithIns(pc.card.slot, 0x82).size(), 0u);
  EXPECT_EQ(ctx->soLoggedIn, 0u);
  EXPECT_EQ(ctx->userLoggedIn, 0u);

  len = 8;
  ASSERT_EQ(format5UnlockGetChallenge(ctx, challenge, &len), 0ul);
  Bytes soKey0(24);
  legacyPinToKeyNormal(pc.soPin.data(), int(pc.soPin.size()), soKey0.data());
  const Bytes response = tdesEcb(soKey0, challenge);
  ASSERT_EQ(format5UnlockComplete(ctx, response.data(), 8, pinBytes("777777"), 6, 5, 1), 0ul);
  EXPECT_EQ(ctx->soLoggedIn, 0u);
  EXPECT_EQ(ctx->userLoggedIn, 0u);
  // No SO key is kept from a response computed outside: a silent SO login
  // then fails without an authentication attempt.
  EXPECT_EQ(ctx->soKey, nullptr);
  pc.card.slot.sent.clear();
  EXPECT_EQ(format5EnsureLoginSO(ctx), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(commandsWithIns(pc.card.slot, 0x82).size(), 0u);

  pc.card.forgetCaches();
  EXPECT_EQ(format5_USER_PIN_TO_BE_CHANGED(ctx), 1);
  pc.newTransaction();
  EXPECT_EQ(pc.loginUser("777777"), 0ul);
  EXPECT_EQ(pc.userKeyFile()[41], 5);
}

TEST_P(F5Pin, WrongUnlockResponseChangesNothing) {
  unsigned char challenge[8];
  CK_ULONG len = 8;
  ASSERT_EQ(format5UnlockGetChallenge(ctx, challenge, &len), 0ul);
  const Bytes wrong(8, 0x5A);
  EXPECT_EQ(format5UnlockComplete(ctx, wrong.data(), 8, pinBytes("777777"), 6, 5, 0), CKR_PIN_INCORRECT);
  pc.newTransaction();
  EXPECT_EQ(pc.loginUser("777777"), CKR_PIN_INCORRECT);
  EXPECT_EQ(pc.loginUser(pc.userPin), 0ul);
}

// ---- SO key calls of applet cards -------------------------------------------------------

TEST_P(F5Pin, RawSoKeyCallsAreRefusedOnCardosWithoutACommand) {
  const Bytes key(24, 0x11);
  pc.card.slot.sent.clear();
  EXPECT_EQ(format5SetSoKey(ctx, key.data(), 24), CKR_PIN_LOCKED);
  EXPECT_EQ(format5LoginSoKey(ctx, key.data(), 8), CKR_PIN_LOCKED);
  EXPECT_TRUE(pc.card.slot.sent.empty());
}

TEST(F5PinQueries, PolicyFileAndIterationDefault) {
  PinCard pc;
  pc.setUp(false, false);
  EXPECT_EQ(format5HasPQ(pc.ctx), 0);
  EXPECT_EQ(format5_USER_PIN_INITIALIZED(pc.ctx), 0);
  EXPECT_EQ(format5GetUserPinAge(pc.ctx), int32_t(std::time(nullptr) / 86400));  // stamp 00 00
  ASSERT_TRUE(pc.card.createFile({0x6666, 0x5000, 0x0003}, Bytes(30, 0)));
  pc.card.forgetCaches();
  EXPECT_EQ(format5HasPQ(pc.ctx), 1);
  EXPECT_EQ(format5GetUserPinIter(), 999u);
}

INSTANTIATE_TEST_SUITE_P(Card, F5Pin, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Fips" : "Plain"; });

}  // namespace
