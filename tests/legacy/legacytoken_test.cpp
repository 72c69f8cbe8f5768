// Legacy token level on the simulated CardOS card: token flags, key types,
// colour, feature-object listing, the token object's attributes and label,
// the private-caching object and the dispatch of fixed handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "engines/cardos.h"
#include "legacy/legacy.h"
#include "legacy_card.h"
#include "varnex/vxck.h"
#include "varnex/vxprotect.h"

namespace {

using vxtest::Bytes;
using vxtest::LegacyCard;
using vxtest::LegacyFormat;

// Checks what the legacy layer reports about a whole token and which changes it lets through. The
// tests format a simulated card, then search, read, write, create or destroy by handle and compare
// the return codes and values, dropping the card caches where a result must come from the card
// itself. The helpers wrap the template handling and turn errors into recognisable numbers. Many
// tests try a change first without and then with the user login, so the place of the login call
// decides which error is expected.
const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

class LegacyToken : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lc.setUp()); }
  void format(const LegacyFormat& f = LegacyFormat()) { ASSERT_EQ(lc.format(f), 0ul); }
  // Starts from 77, a value no flag query returns, so a call that succeeds without setting its
  // output can be told from one that answers 0 or 1.
  CK_ULONG flag(CK_FLAGS f) {
    CK_ULONG v = 77;
    EXPECT_EQ(legacyGetTokenFlag(&lc.ctx, f, &v), 0ul);
    return v;
  }
  // Handles found for a search template.
  std::vector<CK_ULONG> find(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>>& attrs) {
    Template s;
    tInit(&s);
    for (auto& a : attrs) tAddValue(&s, a.first, a.second);
    ListNode found;
    listInit(&found);
    EXPECT_EQ(legacyFindObjects(&lc.ctx, &s, &found), 0ul);
    std::vector<CK_ULONG> out;
    // The list is circular with found as its head, so the walk ends on coming back to the head; an
    // empty list points to itself and gives no handles.
    for (ListNode* n = found.next; n != &found; n = n->next)
      out.push_back(CK_ULONG(reinterpret_cast<PtrListNode*>(n)->value));
    // Offset 0 fits the cast above, which takes the list node as the start of its PtrListNode.
    listFreeAllByOffset(&found, 0);
    tFree(&s);
    return out;
  }
  // Keeps two kinds of failure apart: the call's own result goes to rv when the caller passes one,
  // while an error on the attribute becomes 0xEEEE0000 plus its code in the returned value.
  CK_ULONG readValue(EngineHandle h, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
    Template t;
    tInit(&t);
    TemplateAttr* a = nullptr;
    tAddAllocAttr(&t, type, 8, &a);
    CK_RV r = legacyReadObject(&lc.ctx, h, &t);
    if (rv) *rv = r;
    CK_ULONG v = a->error != 0 ? CK_ULONG(0xEEEE0000 | a->error) : aGet(a);
    tFree(&t);
    return v;
  }
  std::string readText(EngineHandle h, CK_ATTRIBUTE_TYPE type) {
    Template t;
    tInit(&t);
    TemplateAttr* a = nullptr;
    tAddAllocAttr(&t, type, 64, &a);
    EXPECT_EQ(legacyReadObject(&lc.ctx, h, &t), 0ul);
    // A negative size becomes an empty string, because converting it to size_t directly would ask
    // for a huge length.
    std::string s(static_cast<const char*>(a->data), size_t(a->size < 0 ? 0 : a->size));
    tFree(&t);
    return s;
  }
  LegacyCard lc;
};

TEST_F(LegacyToken, FlagsOfANormalToken) {
  format();
  EXPECT_EQ(flag(CKF_RNG), 1ul);
  EXPECT_EQ(flag(CKF_LOGIN_REQUIRED), 1ul);
  EXPECT_EQ(flag(CKF_USER_PIN_INITIALIZED), 1ul);
  EXPECT_EQ(flag(CKF_TOKEN_INITIALIZED), 1ul);
  EXPECT_EQ(flag(CKF_USER_PIN_COUNT_LOW), 0ul);
  EXPECT_EQ(flag(CKF_USER_PIN_TO_BE_CHANGED), 0ul);
  EXPECT_EQ(flag(CKF_WRITE_PROTECTED), 77ul);  // not the layout's: untouched
}

TEST_F(LegacyToken, UnformattedCardIsNotInitialised) {
  // Formats at the card system level with the default system key, so the card has a file system
  // but none of the layout that lc.format writes.
  uint8_t ac[10] = {}, key[16];
  os4SimDefaultSystemKey(key);
  ASSERT_EQ(os4_FORMAT(&lc.ctx, key, 16384, 0, ac, nullptr), 0ul);
  lc.card.forgetCaches();
  EXPECT_EQ(flag(CKF_TOKEN_INITIALIZED), 0ul);
  EXPECT_EQ(flag(CKF_LOGIN_REQUIRED), 0ul);
  EXPECT_EQ(legacyGetColor(&lc.ctx), -1);
  // The -1 is seen as 32 bits in an unsigned value. It is an answer and not an attribute error,
  // which would start with 0xEEEE.
  EXPECT_EQ(readValue(LEGACY_H_TOKEN_OBJECT, VXCKA_RETRY_USER), 0xFFFFFFFFul);  // -1
  EXPECT_EQ(readText(LEGACY_H_TOKEN_OBJECT, CKA_LABEL), "");
  Template t;
  tInit(&t);
  TemplateAttr* a = nullptr;
  // The version is two raw bytes, so it is checked byte by byte and not through readValue, which
  // would make one number of them.
  tAddAllocAttr(&t, VXCKA_INIT_PKI_VERSION, 2, &a);
  ASSERT_EQ(legacyReadObject(&lc.ctx, LEGACY_H_TOKEN_OBJECT, &t), 0ul);
  ASSERT_EQ(a->size, 2);
  EXPECT_EQ(static_cast<uint8_t*>(a->data)[0], 4);
  EXPECT_EQ(static_cast<uint8_t*>(a->data)[1], 0x37);
  tFree(&t);
}

TEST_F(LegacyToken, KeyTypes) {
  format();
  for (CK_KEY_TYPE k : {CKK_RSA, CKK_GENERIC_SECRET, CKK_RC4, CKK_DES, CKK_DES2, CKK_DES3})
    EXPECT_EQ(legacyGetKeyTypeSupported(&lc.ctx, k), 0ul) << k;
  for (CK_KEY_TYPE k : {CKK_AES, CK_KEY_TYPE(0x24), CK_KEY_TYPE(0x1000)})
    EXPECT_EQ(legacyGetKeyTypeSupported(&lc.ctx, k), CK_RV(CKR_MECHANISM_INVALID)) << k;
  // The simulated 4.2 card has no HOTP package.
  EXPECT_EQ(legacyGetKeyTypeSupported(&lc.ctx, CKK_HOTP),
            cardosIsOTPSupported(&lc.ctx) ? 0ul : CK_RV(CKR_MECHANISM_INVALID));
}

TEST_F(LegacyToken, FeatureObjectsListedByCondition) {
  format();
  using V = std::vector<CK_ULONG>;
  // The class alone is not enough: a feature object is listed when the search also names its type.
  EXPECT_EQ(find({{CKA_CLASS, CKO_HW_FEATURE}}), V{});
  EXPECT_EQ(find({{CKA_CLASS, CKO_HW_FEATURE}, {CKA_HW_FEATURE_TYPE, vxckh_TokenObject}}), V{0x2000});
  EXPECT_EQ(find({{CKA_CLASS, CKO_HW_FEATURE}, {CKA_HW_FEATURE_TYPE, vxckh_SoUnlock}}), V{0x2200});
  EXPECT_EQ(find({{CKA_CLASS, CKO_HW_FEATURE}, {CKA_HW_FEATURE_TYPE, vxckh_PrivateCaching}}), V{0x2300});
  EXPECT_EQ(find({{CKA_CLASS, CKO_HW_FEATURE}, {CKA_HW_FEATURE_TYPE, vxckh_2ndAuth}}), V{0x2400});
  EXPECT_EQ(find({{CKA_CLASS, CKO_HW_FEATURE}, {CKA_HW_FEATURE_TYPE, vxckh_Capi}}), V{0x2700});
  EXPECT_EQ(find({{CKA_CLASS, CKO_HW_FEATURE}, {CKA_HW_FEATURE_TYPE, vxckh_Battery}}), V{});
  // A search without a class finds no feature object.
  for (CK_ULONG h : find({})) EXPECT_TRUE(h < 0x2000 || h > 0x27FF || h == 0x2500) << h;
}

TEST_F(LegacyToken, OneFactorTokenHasNoPrivateCachingObject) {
  LegacyFormat f;
  f.oneFactor = true;
  // Both PINs are emptied along with the one-factor setting, so there is no SO for an unlock
  // object to serve.
  f.userPin.clear();
  f.soPin.clear();
  format(f);
  EXPECT_TRUE(find({{CKA_CLASS, CKO_HW_FEATURE}, {CKA_HW_FEATURE_TYPE, vxckh_PrivateCaching}}).empty());
  EXPECT_TRUE(find({{CKA_CLASS, CKO_HW_FEATURE}, {CKA_HW_FEATURE_TYPE, vxckh_SoUnlock}}).empty());
  EXPECT_EQ(readValue(LEGACY_H_TOKEN_OBJECT, VXCKA_ONE_FACTOR), 1ul);
  EXPECT_EQ(readValue(LEGACY_H_TOKEN_OBJECT, VXCKA_HAS_SO), 0ul);
}

TEST_F(LegacyToken, TokenObjectAttributes) {
  format();
  const EngineHandle h = LEGACY_H_TOKEN_OBJECT;
  EXPECT_EQ(readValue(h, VXCKA_RETRY_USER), 5ul);
  EXPECT_EQ(readValue(h, VXCKA_RETRY_USER_MAX), 5ul);
  EXPECT_EQ(readValue(h, VXCKA_RETRY_SO), 3ul);
  EXPECT_EQ(readValue(h, VXCKA_RETRY_SO_MAX), 3ul);
  EXPECT_EQ(readValue(h, VXCKA_HAS_SO), 1ul);
  EXPECT_EQ(readValue(h, VXCKA_FIPS), 0ul);
  EXPECT_EQ(readValue(h, VXCKA_INIT_PIN_REQ), 0ul);
  EXPECT_EQ(readValue(h, VXCKA_ONE_FACTOR), 0ul);
  EXPECT_EQ(readValue(h, VXCKA_RSA_AREA_SIZE), 1600ul);
  EXPECT_EQ(readValue(h, VXCKA_CARDMODULE_AREA_SIZE), 0ul);
  EXPECT_EQ(readValue(h, VXCKA_FORMAT_VERSION), 4ul);  // the engine's layout kind
  EXPECT_EQ(readValue(h, CKA_TOKEN), 1ul);
  EXPECT_EQ(readText(h, CKA_LABEL), "Legacy token");
  EXPECT_EQ(legacyGetColor(&lc.ctx), 3);
  // CKA_TOKEN of any handle, even one that does not exist.
  EXPECT_EQ(readValue(0x0417, CKA_TOKEN), 1ul);
}

TEST_F(LegacyToken, LabelWriteNeedsTheUserAndWritesBothFiles) {
  format();
  Template t;
  tInit(&t);
  const std::string label = "Renamed";
  tAddAttr(&t, CKA_LABEL, label.data(), int32_t(label.size()), nullptr);
  // The same template is refused here and accepted after the login, so the login is the sole
  // difference.
  EXPECT_EQ(legacyWriteObject(&lc.ctx, LEGACY_H_TOKEN_OBJECT, &t), CK_RV(CKR_USER_NOT_LOGGED_IN));
  ASSERT_EQ(legacyLoginUser(&lc.ctx, u("1234"), 4), 0ul);
  ASSERT_EQ(legacyWriteObject(&lc.ctx, LEGACY_H_TOKEN_OBJECT, &t), 0ul);
  tFree(&t);
  // Without this the label could be answered from memory, and the write to the card would go
  // unproved.
  lc.card.forgetCaches();
  EXPECT_EQ(readText(LEGACY_H_TOKEN_OBJECT, CKA_LABEL), "Renamed");
  Bytes local = lc.read(legacyLabelFile, 32);
  ASSERT_EQ(local.size(), 32u);
  EXPECT_EQ(std::string(local.begin(), local.begin() + 7), "Renamed");
  EXPECT_EQ(local[7], 0);
  // A label longer than the files is refused.
  tInit(&t);
  // One byte more than the 32-byte label file. The user is still logged in, so the length is what
  // gets refused.
  const std::string longLabel(33, 'x');
  tAddAttr(&t, CKA_LABEL, longLabel.data(), 33, nullptr);
  EXPECT_EQ(legacyWriteObject(&lc.ctx, LEGACY_H_TOKEN_OBJECT, &t), CK_RV(CKR_ARGUMENTS_BAD));
  tFree(&t);
}

TEST_F(LegacyToken, FixedHandlesCannotBeDestroyedNorFeaturesCreated) {
  format();
  // No login comes before this loop, yet the error is not the login one: fixed handles are turned
  // away first.
  for (EngineHandle h : {0x2000ul, 0x2100ul, 0x2200ul, 0x2300ul, 0x2400ul, 0x2700ul})
    EXPECT_EQ(legacyDestroyObject(&lc.ctx, h), CK_RV(CKR_DEVICE_ERROR)) << h;
  // Needed to get past the login check, which would otherwise answer before the template is
  // judged.
  ASSERT_EQ(legacyLoginUser(&lc.ctx, u("1234"), 4), 0ul);
  Template t;
  tInit(&t);
  tAddValue(&t, CKA_CLASS, CKO_HW_FEATURE);
  EngineHandle h = 0;
  EXPECT_EQ(legacyCreateObject(&lc.ctx, &t, &h), CK_RV(CKR_TEMPLATE_INCONSISTENT));
  tFree(&t);
  // Starts at 9 to prove that the call writes the 0.
  CK_ULONG size = 9;
  EXPECT_EQ(legacyGetObjectSize(&lc.ctx, 0x2300, &size), 0ul);
  EXPECT_EQ(size, 0ul);
}

TEST_F(LegacyToken, PrivateCachingObject) {
  format();
  const EngineHandle h = LEGACY_H_PRV_CACHING;
  EXPECT_EQ(readValue(h, CKA_CLASS), CKO_HW_FEATURE);
  EXPECT_EQ(readValue(h, CKA_HW_FEATURE_TYPE), vxckh_PrivateCaching);
  EXPECT_EQ(readValue(h, VXCKA_CACHE_PRIVATE), 1ul);
  EXPECT_EQ(readValue(h, VXCKA_OWNER), 1ul);
  EXPECT_EQ(readValue(h, CKA_MODIFIABLE), 1ul);
  // Starts at 1 so that the 0 checked below must come from the call: an unknown attribute is
  // marked in the template while the read as a whole succeeds.
  CK_RV rv = 1;
  EXPECT_EQ(readValue(h, CKA_LABEL, &rv), 0xEEEE0000ul | CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(rv, 0ul);

  Template t;
  tInit(&t);
  tAddValue(&t, VXCKA_CACHE_PRIVATE, 2);
  EXPECT_EQ(legacyWriteObject(&lc.ctx, h, &t), CK_RV(CKR_USER_NOT_LOGGED_IN));
  ASSERT_EQ(legacyLoginUser(&lc.ctx, u("1234"), 4), 0ul);
  ASSERT_EQ(legacyWriteObject(&lc.ctx, h, &t), 0ul);
  EXPECT_EQ(readValue(h, VXCKA_CACHE_PRIVATE), 2ul);

  tFree(&t);
}

TEST_F(LegacyToken, PrivateCachePolicyWriteMakesAMissingPolicyDf) {
  LegacyFormat f;  // a one-factor format has no DF 1004
  f.oneFactor = true;
  f.userPin.clear();
  f.soPin.clear();
  format(f);
  ASSERT_FALSE(lc.exists(legacyPolicyDir));
  EXPECT_EQ(readValue(LEGACY_H_PRV_CACHING, VXCKA_CACHE_PRIVATE), 2ul);  // default when unreadable
  Template t;
  tInit(&t);
  tAddValue(&t, VXCKA_CACHE_PRIVATE, 1);
  // Goes through without a login, unlike on the normal token above, since this token was formatted
  // with no PINs.
  ASSERT_EQ(legacyWriteObject(&lc.ctx, LEGACY_H_PRV_CACHING, &t), 0ul);
  tFree(&t);
  // Makes the following checks look at the card, where the directory and the value must now exist.
  lc.card.forgetCaches();
  EXPECT_TRUE(lc.exists(legacyPolicyDir));
  EXPECT_EQ(readValue(LEGACY_H_PRV_CACHING, VXCKA_CACHE_PRIVATE), 1ul);
  EXPECT_EQ(readValue(LEGACY_H_PRV_CACHING, VXCKA_OWNER), 1ul);
}

}  // namespace

namespace {

TEST_F(LegacyToken, ObjectChangesOfEveryKindNeedTheUserLoginFirst) {
  format();
  // Handles of every kind: public key, private key, DES, data, certificate, HOTP, SO unlock.
  for (EngineHandle h : {0x0001ul, 0x8101ul, 0x0201ul, 0x0401ul, 0x0500ul, 0x2500ul}) {
    // The test creates none of these objects, so the login check has to answer before the handle
    // is looked up.
    EXPECT_EQ(legacyDestroyObject(&lc.ctx, h), CK_RV(CKR_USER_NOT_LOGGED_IN)) << h;
    Template t;
    tInit(&t);
    // Even an empty template, with nothing to write, is refused.
    EXPECT_EQ(legacyWriteObject(&lc.ctx, h, &t), CK_RV(CKR_USER_NOT_LOGGED_IN)) << h;
    tFree(&t);
  }
  Template t;
  tInit(&t);
  EXPECT_EQ(legacyWriteObject(&lc.ctx, LEGACY_H_SO_UNLOCK, &t), CK_RV(CKR_USER_NOT_LOGGED_IN));
  for (CK_ULONG cls : {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY, CKO_HW_FEATURE}) {
    // The template is reused for every class: the first pass adds CKA_CLASS and later passes
    // replace its value, which keeps a single entry.
    if (tFind(&t, CKA_CLASS) == nullptr)
      tAddValue(&t, CKA_CLASS, cls);
    else
      tSet(&t, CKA_CLASS, cls);
    EngineHandle h = 0;
    // CKO_HW_FEATURE gets the login error here too; after a login it is refused as an inconsistent
    // template.
    EXPECT_EQ(legacyCreateObject(&lc.ctx, &t, &h), CK_RV(CKR_USER_NOT_LOGGED_IN)) << cls;
  }
  tFree(&t);
  // None of the refused calls may leave the user marked as logged in.
  EXPECT_EQ(lc.ctx.userLoggedIn, 0u);
}

}  // namespace
