// Legacy layout: the card paths, the access-condition table, the format
// parameter check and the layout laid onto the simulated CardOS card.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PKCS11/PkcsTemplate.h"
#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"
#include "legacy_card.h"
#include "varnex/vxprop.h"

namespace {

using vxtest::Bytes;
using vxtest::cardPath;
using vxtest::hexBytes;
using vxtest::LegacyCard;
using vxtest::LegacyFormat;
using vxtest::toHex;

// Expected values go through the same toHex as the actual ones, so a comparison depends on the
// bytes and not on how the literal is written.
std::string h(const std::string& hex) { return toHex(hexBytes(hex)); }
// The first eight positions of an array (positions 8 and 9 of a DF are the
// card's own).
std::string first8(const Bytes& ac) { return ac.size() < 8 ? std::string() : toHex(ac.data(), 8); }

// No card is involved here: the result depends on the two arguments and, for some kinds, on the
// thread property CompatSysDir. All ten bytes are printed from an uninitialised buffer, so
// legacyGetAC has to fill every position, unused ones included.
std::string acHex(uint32_t roles, uint32_t kind) {
  uint8_t ac[10];
  legacyGetAC(roles, kind, ac);
  return toHex(ac, 10);
}

TEST(LegacyPaths, InitBuildsTheLayoutPaths) {
  legacy_Init();
  struct Row {
    const CardPath* path;
    std::vector<uint16_t> ids;
  } rows[] = {
      {&legacyDir, {0x6666}},
      {&legacyMarker, {0x6666, 0x0001}},
      {&legacyConfigFile, {0x6666, 0x1000, 0x0001}},
      {&legacyRetryFile, {0x6666, 0x1000, 0x0004}},
      {&legacyNewConfigFile, {0x6666, 0x1000, 0x0006}},
      {&legacyPinPolicies, {0x6666, 0x1000, 0xAAA2}},
      {&legacyRsaVersionFile, {0x6666, 0x1001, 0x1002}},
      {&legacyCertIndexFile, {0x6666, 0x1002, 0x1002}},
      {&legacyPrvCacheFile, {0x6666, 0x1004, 0x0004}},
      {&legacyPkcs11Dir, {0x6666, 0x5000, 0x0201}},
      {&legacyCapiAux, {0x6666, 0x6000, 0xEFEF}},
      {&legacyCardModuleKeys, {0x6666, 0x7777, 0x8888}},
  };
  for (const Row& r : rows) {
    // The length is asserted before the loop, so a path that is too short ends the test instead of
    // comparing entries it does not have.
    ASSERT_EQ(r.path->length, int32_t(r.ids.size()));
    for (size_t i = 0; i < r.ids.size(); ++i) EXPECT_EQ(r.path->id[i], r.ids[i]);
  }
}

// Two hex digits stand for one position, counted from 0. In these rows 01 marks the user, 05 the
// SO and 00 stands in the user's place on a one-factor token. Kind 15 shows how the version
// matters: for the user alone, positions 1, 2 and 5 to 8 are 01, but with the version flag only 1
// and 5 are.
TEST(LegacyAccess, TableOfKindsAndRoles) {
  const uint32_t user = LEGACY_ROLE_USER, so = LEGACY_ROLE_SO, fips = LEGACY_ROLE_FIPS,
                 one = LEGACY_ROLE_ONE_FACTOR, v1 = LEGACY_ROLE_VERSION1;
  struct Row {
    uint32_t roles, kind;
    const char* ac;
  } rows[] = {
      {0, 0, "FFFFFFFFFFFFFFFFFFFF"},
      {user | v1, 1, "0001FFFFFFFFFFFFFFFF"},
      {0, 2, "0005FFFFFFFFFFFFFFFF"},
      {0, 3, "0003FFFFFFFFFFFFFFFF"},
      {0, 4, "0007FFFFFFFFFFFFFFFF"},
      {0, 6, "00FFFFFFFFFFFFFFFFFF"},
      {user, 7, "0001FFFFFFFF01FFFFFF"},
      {one, 7, "0000FFFFFFFF00FFFFFF"},
      {user, 8, "0101FFFFFFFF01FFFFFF"},
      {0, 9, "0101FFFFFFFFFFFFFFFF"},
      {user | so, 10, "000000000000FF00FF00"},
      {user | so | fips, 10, "090900000000FF00FF00"},
      {user | fips, 10, "030300000000FF00FF00"},
      {user | so | v1, 11, "FF05FFFFFFFFFF01FFFF"},
      {so | v1, 11, "FF0505FFFFFF0501FFFF"},  // SO only: 1, 2 and 6
      {one | v1, 11, "FFFFFFFFFFFFFF00FFFF"},
      {user | v1, 12, "FFFFFFFFFFFFFF01FFFF"},
      {user | v1, 13, "FF0101FFFFFFFF01FFFF"},
      {user, 15, "000101FFFF010101 01FF"},
      {user | v1, 15, "0001FFFFFF01FFFFFFFF"},
      {one, 15, "0000FFFFFF00FFFFFFFF"},
      {user | v1, 16, "0101FFFFFF01FFFFFFFF"},
      {user | v1, 17, "FFFFFFFFFFFFFFFFFFFF"},  // version 1+: readable by nobody
      {user, 17, "00FFFFFFFFFFFFFFFFFF"},
      {user | v1, 18, "0001FFFFFFFFFFFFFFFF"},
      {one | v1, 18, "0000FFFFFFFFFFFFFFFF"},
      {0, 19, "0000FFFFFFFFFFFFFFFF"},
      {0, 21, "00FFFFFFFFFFFFFFFFFF"},
      {user | so, 99, "FFFFFFFFFFFFFFFFFFFF"},
  };
  for (const Row& r : rows) {
    std::string want = toHex(hexBytes(r.ac));
    // The roles and kind are printed as decimal numbers, which is what identifies the failing row,
    // since all rows share this one line.
    EXPECT_EQ(acHex(r.roles, r.kind), want) << "roles " << r.roles << " kind " << r.kind;
  }
}

// The property changes position 2 of kind 11, and positions 1 and 2 of kind 12, to 01. It takes a
// user role and no version flag: with the flag, or with the SO alone, kind 12 keeps its FF bytes.
TEST(LegacyAccess, CompatSysDirOpensSubDirsToTheUserOnlyForVersionZeroWithAUserPin) {
  ASSERT_EQ(vxPropSetThreadInt("CompatSysDir", 1), 0ul);
  EXPECT_EQ(acHex(LEGACY_ROLE_USER, 12), toHex(hexBytes("FF0101FFFFFFFF01FFFF")));
  EXPECT_EQ(acHex(LEGACY_ROLE_USER | LEGACY_ROLE_SO, 11), toHex(hexBytes("FF0501FFFFFFFF01FFFF")));
  EXPECT_EQ(acHex(LEGACY_ROLE_USER | LEGACY_ROLE_VERSION1, 12), toHex(hexBytes("FFFFFFFFFFFFFF01FFFF")));
  EXPECT_EQ(acHex(LEGACY_ROLE_SO, 12), toHex(hexBytes("FFFFFFFFFFFFFF01FFFF")));
  // The property belongs to the thread, which later tests share, so it has to go back to 0. The
  // checks above use EXPECT so that a mismatch does not skip this reset. The last check also shows
  // that the property is read again on each call.
  ASSERT_EQ(vxPropSetThreadInt("CompatSysDir", 0), 0ul);
  EXPECT_EQ(acHex(LEGACY_ROLE_USER, 12), toHex(hexBytes("FFFFFFFFFFFFFF01FFFF")));
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own card and
// formats it as it needs.
class LegacyLayout : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running on a card that was not set up.
  void SetUp() override { ASSERT_TRUE(lc.setUp()); }
  LegacyCard lc;
};

TEST_F(LegacyLayout, VersionFourFormatLaysOutTheTree) {
  LegacyFormat f;
  ASSERT_EQ(lc.format(f), 0ul);
  EXPECT_TRUE(lc.exists(legacyMarker));
  EXPECT_FALSE(lc.exists(cardPath(0x6666, 0x1003)));
  EXPECT_TRUE(lc.exists(legacyRsaDir));
  EXPECT_TRUE(lc.exists(legacyPolicyDir));
  EXPECT_TRUE(lc.exists(legacyPkcs11Dir));
  EXPECT_TRUE(lc.exists(legacyCapi));
  // DF 6666 of a token with user and SO PIN: SO replaces keys, the user creates.
  EXPECT_EQ(first8(lc.ac(legacyDir)), h("FF05FFFFFFFFFF01"));
  // These are the first eight bytes of the kind 12 row for the user with the version flag; the RSA
  // DF below matches kind 13 in the same way.
  EXPECT_EQ(first8(lc.ac(legacyCertDir)), h("FFFFFFFFFFFFFF01"));
  EXPECT_EQ(first8(lc.ac(legacyRsaDir)), h("FF0101FFFFFFFF01"));
  // The configuration file is readable by nobody; colour and init version in 0006.
  EXPECT_TRUE(lc.read(legacyConfigFile, 11).empty());
  // The first byte is the colour, the same 3 that legacyGetColor returns in the next check.
  EXPECT_EQ(toHex(lc.read(legacyNewConfigFile, 3)), h("030500"));
  EXPECT_EQ(legacyGetColor(&lc.ctx), 3);
  // Two pairs of remaining tries and maximum: 5 of 5 for the user, then 3 of 3 for the SO.
  EXPECT_EQ(toHex(lc.read(legacyRetryFile, 4)), h("05050303"));
  EXPECT_EQ(toHex(lc.read(legacyPinInitForceFile, 1)), h("01"));
  Bytes label = lc.read(legacyLabelUtf8File, 32);
  // The size is asserted first because the checks below index up to byte 12, the one right after
  // the 12 characters of the label.
  ASSERT_EQ(label.size(), 32u);
  EXPECT_EQ(std::string(label.begin(), label.begin() + 12), "Legacy token");
  EXPECT_EQ(label[12], 0);
  EXPECT_EQ(toHex(lc.read(legacyPrvCacheFile, 1)), h("01"));
  Bytes cacheAc = lc.ac(legacyPrvCacheFile);
  ASSERT_EQ(cacheAc.size(), 10u);
  EXPECT_EQ(cacheAc[0], 0x00);
  EXPECT_EQ(cacheAc[1], 0x01);  // owner: the user
  EXPECT_EQ(cacheAc[6], 0x01);
}

TEST_F(LegacyLayout, VersionZeroHasNoMarkerButDf1003AndAReadableConfiguration) {
  LegacyFormat f;
  f.version = 0;
  ASSERT_EQ(lc.format(f), 0ul);
  EXPECT_FALSE(lc.exists(legacyMarker));
  EXPECT_TRUE(lc.exists(cardPath(0x6666, 0x1003)));
  EXPECT_TRUE(lc.exists(cardPath(0x6666, 0x1003, 0x1003)));
  // Kind 17 in the access table explains the difference: without the version flag position 0 is 00
  // and the file can be read, with it every position is FF and the read comes back empty.
  Bytes config = lc.read(legacyConfigFile, 11);
  ASSERT_EQ(config.size(), 11u);
  EXPECT_EQ(config[0], 3);
  EXPECT_EQ(config[7], 0);
  EXPECT_EQ(legacyIsFips(&lc.ctx), 0);
}

// Both PINs are cleared along with the flag. The application DF then shows eight zero bytes, not
// the FFFFFFFFFFFFFF00 that the table gives for kind 11 with one factor.
TEST_F(LegacyLayout, OneFactorFormatLeavesOutPinFilesAndPolicyDf) {
  LegacyFormat f;
  f.oneFactor = true;
  f.userPin.clear();
  f.soPin.clear();
  ASSERT_EQ(lc.format(f), 0ul);
  EXPECT_FALSE(lc.exists(legacyPinInitForceFile));
  EXPECT_FALSE(lc.exists(legacyRetryFile));
  EXPECT_FALSE(lc.exists(legacyPinAge));
  EXPECT_FALSE(lc.exists(legacyPolicyDir));
  // DFs keep the conditions they were created with.
  EXPECT_EQ(first8(lc.ac(legacyDir)), toHex(Bytes(8, 0)));
  EXPECT_EQ(legacy_LOGIN_REQUIRED(&lc.ctx), 0);
}

TEST_F(LegacyLayout, SoOnlyFormatGivesTheSoTheAppDirKeyPositions) {
  LegacyFormat f;
  f.userPin.clear();
  ASSERT_EQ(lc.format(f), 0ul);
  // Same bytes as the SO-only row of kind 11: with no user PIN, the SO also takes positions 2 and
  // 6, which are FF when both PINs exist.
  EXPECT_EQ(first8(lc.ac(legacyDir)), h("FF0505FFFFFF0501"));
  EXPECT_EQ(legacyHasAdmin(&lc.ctx), 1);
  // The SO PIN alone is enough for a login to be required, although no user PIN has been set yet.
  EXPECT_EQ(legacy_LOGIN_REQUIRED(&lc.ctx), 1);
  EXPECT_EQ(legacy_USER_PIN_INITIALIZED(&lc.ctx), 0);
}

TEST_F(LegacyLayout, NoRsaAreaMeansNoRsaDf) {
  LegacyFormat f;
  f.rsaArea = 0;
  ASSERT_EQ(lc.format(f), 0ul);
  EXPECT_FALSE(lc.exists(legacyRsaDir));
}

// ---- Format parameter check ----------------------------------------------------------

class LegacyCheck : public LegacyLayout {
 protected:
  // Some tests have already freed the template when this runs, so tFree has to accept one that was
  // freed before.
  void TearDown() override { tFree(&tok); }
  Template tok{};
  // Tests free the old template before calling this again. The area size 777 is a recognisable
  // value: if it is still there after the check, nothing replaced it. The adjusted mark decides
  // that: 0 means the caller chose the size and it is kept, 1 lets the check put in its own.
  void build(bool fips, CK_LONG version, bool rsaAdjusted) {
    tInit(&tok);
    tAddValue(&tok, VXCKA_FIPS, fips ? 1 : 0);
    tAddValue(&tok, VXCKA_FORMAT_VERSION, CK_ULONG(version));
    TemplateAttr* a = nullptr;
    tAddValue(&tok, VXCKA_RSA_AREA_SIZE, 777, &a);
    a->adjusted = rsaAdjusted ? 1 : 0;
  }
};

TEST_F(LegacyCheck, FipsRefusalsCarryTheirExtendedErrors) {
  build(true, 0, false);
  lc.ctx.firmwareVersion = 0;
  EXPECT_EQ(legacyCheckFormatParameters(&lc.ctx, &tok), CK_RV(CKR_TEMPLATE_INCONSISTENT));
  // Only the firmware version changes, so the different result for the same template comes from it
  // alone. Format version 4 is refused below even with this firmware.
  lc.ctx.firmwareVersion = 0x850C;
  EXPECT_EQ(legacyCheckFormatParameters(&lc.ctx, &tok), 0ul);
  tFree(&tok);
  build(true, 4, false);
  EXPECT_EQ(legacyCheckFormatParameters(&lc.ctx, &tok), CK_RV(CKR_TEMPLATE_INCONSISTENT));
  tFree(&tok);
  build(false, 4, false);
  EXPECT_EQ(legacyCheckFormatParameters(&lc.ctx, &tok), 0ul);
  EXPECT_EQ(tGet(&tok, VXCKA_RSA_AREA_SIZE, 0), 777ul);  // given by the caller: kept
}

TEST_F(LegacyCheck, ValuesTheCardFieldsCannotHoldAreRefused) {
  // The RSA DF size is a 16-bit field: 65536 and above are refused, not cut
  // (70000 would make a 4464-byte DF, 65536 none at all).
  for (CK_ULONG size : {CK_ULONG(65535), CK_ULONG(65536), CK_ULONG(70000)}) {
    SCOPED_TRACE(size);
    build(false, 4, false);
    tSet(&tok, VXCKA_RSA_AREA_SIZE, size);
    // 65535 is 0xFFFF, the largest size that fits, and passes; the other two are refused.
    EXPECT_EQ(legacyCheckFormatParameters(&lc.ctx, &tok), size > 0xFFFF ? CK_RV(CKR_ATTRIBUTE_VALUE_INVALID) : 0ul);
    tFree(&tok);
  }
  // The same limit has to hold when a whole format is run, not just when the check is called
  // directly.
  LegacyFormat f;
  f.rsaArea = 65536;
  EXPECT_EQ(lc.format(f), CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  // The policy's ages are 16-bit fields, the other values 8-bit ones.
  const struct {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;
    bool fits;
  } rows[] = {{VXCKA_PIN_MAX_AGE, 65535, true},    {VXCKA_PIN_MAX_AGE, 70000, false},
              {VXCKA_PIN_MIN_AGE, 65536, false},   {VXCKA_PIN_WARN_PERIOD, 100000, false},
              {VXCKA_PIN_MIN_LEN, 255, true},      {VXCKA_PIN_MIN_LEN, 256, false},
              {VXCKA_PIN_HISTORY_SIZE, 300, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    // Each row gets a template with a single attribute, so a refusal can only come from that
    // value.
    Template policy;
    tInit(&policy);
    tAddValue(&policy, r.type, r.value);
    const CK_RV want = r.fits ? 0ul : CK_RV(CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(legacyCheckPQ(&policy), want);
    uint8_t image[30];
    CK_ULONG size = sizeof image;
    // The function that builds the image must refuse the same values as the check, so that calling
    // it directly cannot store a cut value.
    EXPECT_EQ(legacyConstructPQ(&lc.ctx, &policy, image, &size), want);
    tFree(&policy);
  }
}

TEST_F(LegacyCheck, RsaAreaFromPropertyOrTheCardsMemory) {
  build(false, 4, true);
  ASSERT_EQ(vxPropSetThreadInt("RSA-AREA-SIZE", 40000), 0ul);  // too large: ignored
  EXPECT_EQ(legacyCheckFormatParameters(&lc.ctx, &tok), 0ul);
  EXPECT_EQ(tGet(&tok, VXCKA_RSA_AREA_SIZE, 0), 2600ul);  // the simulated card has 32 KB
  tFree(&tok);
  // The previous check wrote 2600 into the template, so it is built anew to get back 777 and the
  // adjusted mark.
  build(false, 4, true);
  ASSERT_EQ(vxPropSetThreadInt("RSA-AREA-SIZE", 1234), 0ul);
  EXPECT_EQ(legacyCheckFormatParameters(&lc.ctx, &tok), 0ul);
  EXPECT_EQ(tGet(&tok, VXCKA_RSA_AREA_SIZE, 0), 1234ul);
}

}  // namespace

// The conditions of a new file follow the token's roles, each read from the
// card: a question the card does not answer (6581 at the k-th command, for
// every k) gives no conditions, never those of a token without that role
// (a private file readable without a login).
TEST_F(LegacyLayout, TokenConditionsNeedEveryAnswer) {
  LegacyFormat f;
  ASSERT_EQ(lc.format(f), 0ul);
  for (uint32_t kind : {LEGACY_AC_PRIVATE_FILE, LEGACY_AC_RSA_PRIVATE, LEGACY_AC_PUBLIC_FILE}) {
    uint8_t want[FS_AC_SIZE];
    // With the caches emptied, the answers have to come from the card. The result of this
    // undisturbed call is the reference for all the rounds below.
    lc.card.forgetCaches();
    ASSERT_EQ(legacyGetTokenAC(&lc.ctx, kind, want), 0ul);
    auto real = lc.card.slot.fallback;
    ASSERT_TRUE(real);
    // Round k fails only the k-th command. If the call sends three commands, rounds 1 to 3 fail
    // one each, and round 4 counts n = 3, below k, and ends the loop.
    for (int k = 1;; ++k) {
      lc.card.forgetCaches();
      int n = 0;
      lc.card.slot.fallback = [&](const Bytes& c) { return ++n == k ? Bytes{0x65, 0x81} : real(c); };
      uint8_t ac[FS_AC_SIZE];
      const CK_RV rv = legacyGetTokenAC(&lc.ctx, kind, ac);
      // The real handler goes back before the round ends, because the lambda refers to n, which
      // lives only for this round.
      lc.card.slot.fallback = real;
      // Success is allowed despite a failed command, but only with exactly the reference
      // conditions; otherwise the call must report a device error.
      if (rv == 0)
        EXPECT_EQ(toHex(ac, FS_AC_SIZE), toHex(want, FS_AC_SIZE)) << "kind " << kind << " k=" << k;
      else
        EXPECT_EQ(rv, CKR_DEVICE_ERROR) << "kind " << kind << " k=" << k;
      if (n < k) break;
    }
  }
}
