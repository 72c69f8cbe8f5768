// Legacy PIN quality on the simulated CardOS card: the policy record made by
// the format, its feature-object attributes and writes, the PIN history and
// the PIN age.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "PKCS11/PkcsTemplate.h"
#include "legacy/legacy.h"
#include "legacy_card.h"
#include "varnex/vxck.h"
#include "varnex/vxprotect.h"

namespace {

using vxtest::Bytes;
using vxtest::LegacyCard;
using vxtest::LegacyFormat;
using vxtest::toHex;

// Checks that PIN rules reach the card's files and come back unchanged: each test formats a card
// of its own, then compares attribute values, raw file bytes or PIN checks with what was set. The
// fixture owns the card, so nothing passes from test to test. Inside a test the order matters,
// because a login stays in force for later writes and each PIN change must name the PIN set by the
// one before.
const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

class LegacyPQ : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lc.setUp()); }
  // Folds a failure into the result: an attribute error comes back as 0xEEEE0000 with the error
  // code in the low bits, so it stands apart from the values expected here. The call itself must
  // return 0 even then.
  CK_ULONG attr(CK_ATTRIBUTE_TYPE type) {
    Template t;
    tInit(&t);
    TemplateAttr* a = nullptr;
    tAddAllocAttr(&t, type, 8, &a);
    EXPECT_EQ(legacyReadPQAttr(&lc.ctx, a), 0ul);
    CK_ULONG v = a->error != 0 ? CK_ULONG(0xEEEE0000 | a->error) : aGet(a);
    tFree(&t);
    return v;
  }
  CK_RV changeUserPin(const std::string& from, const std::string& to, CK_ULONG history) {
    return legacySetUserPin(&lc.ctx, u(from), from.size(), u(to), to.size(), history);
  }
  LegacyCard lc;
};

TEST_F(LegacyPQ, FormatWritesThePolicyRecordWithItsDefaults) {
  LegacyFormat f;
  f.policy = {{VXCKA_PIN_MIX_CHARS, 1}, {VXCKA_PIN_MAX_AGE, 300}, {VXCKA_PIN_HISTORY_SIZE, 3}, {CKA_MODIFIABLE, 1},
              {VXCKA_OWNER, 0}};
  ASSERT_EQ(lc.format(f), 0ul);
  EXPECT_EQ(legacyHasPQ(&lc.ctx), 1);
  Bytes image = lc.read(legacyPinPolicies, 30);
  ASSERT_EQ(image.size(), 30u);
  // Numbers are stored low byte first: 2C 01 is 0x012C, the maximum age of 300.
  EXPECT_EQ(toHex(image.data(), 15), toHex(vxtest::hexBytes("01 00 0000 2C01 0000 04 03 00 00 00 00 00")));
  EXPECT_EQ(attr(VXCKA_PIN_MIN_LEN), 4ul);
  EXPECT_EQ(attr(VXCKA_PIN_MAX_AGE), 300ul);
  EXPECT_EQ(attr(VXCKA_PIN_MIX_CHARS), 1ul);
  EXPECT_EQ(attr(VXCKA_PIN_POLICY_TYPE), 1ul);
  EXPECT_EQ(attr(VXCKA_OWNER), 0ul);  // the SO owns it
  EXPECT_EQ(attr(CKA_MODIFIABLE), 1ul);
  EXPECT_EQ(attr(CKA_TOKEN), 0xEEEE0000ul | CKR_ATTRIBUTE_TYPE_INVALID);

  // Writing needs the owner's login.
  Template t;
  tInit(&t);
  tAddValue(&t, VXCKA_PIN_MIN_LEN, 6);
  tAddValue(&t, VXCKA_PIN_MIX_CHARS, 0);
  EXPECT_EQ(legacyWritePQ(&lc.ctx, &t), CK_RV(CKR_USER_NOT_LOGGED_IN));
  ASSERT_EQ(legacyLoginSo(&lc.ctx, u("87654321"), 8), 0ul);
  ASSERT_EQ(legacyWritePQ(&lc.ctx, &t), 0ul);
  tFree(&t);
  EXPECT_EQ(attr(VXCKA_PIN_MIN_LEN), 6ul);
  EXPECT_EQ(attr(VXCKA_PIN_MIX_CHARS), 0ul);
  EXPECT_EQ(attr(VXCKA_PIN_MAX_AGE), 300ul);  // kept

  // A value its field cannot hold is refused and nothing is written.
  tInit(&t);
  // 70000 is more than two bytes can hold (65535). The SO is still logged in, so the refusal is
  // about the value, and the valid length of 8 must be dropped along with it.
  tAddValue(&t, VXCKA_PIN_MAX_AGE, 70000);
  tAddValue(&t, VXCKA_PIN_MIN_LEN, 8);
  EXPECT_EQ(legacyWritePQ(&lc.ctx, &t), CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  tFree(&t);
  EXPECT_EQ(attr(VXCKA_PIN_MAX_AGE), 300ul);
  EXPECT_EQ(attr(VXCKA_PIN_MIN_LEN), 6ul);
}

TEST_F(LegacyPQ, TokenWithoutPolicyFile) {
  ASSERT_EQ(lc.format(LegacyFormat()), 0ul);
  EXPECT_EQ(legacyHasPQ(&lc.ctx), 0);
  // A missing file gives this value without an attribute error, which would show as 0xEEEE in the
  // high half.
  EXPECT_EQ(attr(VXCKA_OWNER), 0xFFFFFFFFul);
  Template t;
  tInit(&t);
  tAddValue(&t, VXCKA_PIN_MIN_LEN, 6);
  EXPECT_NE(legacyWritePQ(&lc.ctx, &t), 0ul);
  tFree(&t);
}

TEST_F(LegacyPQ, HistoryKeepsTheNewestFormerPinsUpToItsSize) {
  ASSERT_EQ(lc.format(LegacyFormat()), 0ul);
  EXPECT_EQ(legacyGetUserPinAge(&lc.ctx), 0);
  ASSERT_EQ(changeUserPin("1234", "2222", 3), 0ul);
  ASSERT_EQ(changeUserPin("2222", "3333", 3), 0ul);
  ASSERT_EQ(changeUserPin("3333", "4444", 3), 0ul);
  ASSERT_EQ(changeUserPin("4444", "5555", 3), 0ul);
  FsFileInfo info{};
  ASSERT_EQ(cardfs_getFileInfo(&lc.ctx, &legacyPinHistory, &info), 0ul);
  // Three MD5 digests of 16 bytes each: the fourth change pushed out 1234, which the first had
  // stored.
  EXPECT_EQ(fsInfoSize(&info), 48);
  // Newest first: 4444, 3333, 2222 (1234 dropped).
  for (const char* pin : {"4444", "3333", "2222"})
    EXPECT_EQ(legacyCheckPinHistory(&lc.ctx, u(pin), 4, 3), CK_RV(CKR_PIN_INVALID)) << pin;
  EXPECT_EQ(legacyCheckPinHistory(&lc.ctx, u("1234"), 4, 3), 0ul);
  // A smaller history size checks only the newest entries.
  EXPECT_EQ(legacyCheckPinHistory(&lc.ctx, u("2222"), 4, 2), 0ul);
  unsigned char md[16];
  unsigned len = 0;
  // The stored entry is the plain digest of the four PIN characters, with no terminator or
  // padding.
  EVP_Digest("4444", 4, md, &len, EVP_md5(), nullptr);
  Bytes first = lc.read(legacyPinHistory, 16);
  EXPECT_EQ(toHex(first), toHex(md, 16));
  EXPECT_EQ(legacyGetUserPinAge(&lc.ctx), 0);
}

}  // namespace
