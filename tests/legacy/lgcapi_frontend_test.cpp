// The CryptoAPI feature object of a legacy-layout CardOS card on the simulate
// slot engine, reached through the module front end: found by its feature
// type, its empty container names read with C_GetAttributeValue, and the
// enrollment container of a seeded store cleared with C_SetAttributeValue
// after C_Login.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PKCS11/pkcs.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "legacy/lgcapi_internal.h"
#include "legacy_card.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

namespace {

using vxtest::LegacyCard;
using vxtest::LegacyFormat;

const std::string kEntry = "#695FB94B-AF63-463c-BA98-9DBA4CAC2694=";
const std::string kSpecial = "695FB94B-AF63-463c-BA98-9DBA4CAC2694=";

class LgCapiFrontend : public vxtest::LegacyCardFrontend {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openCard("capi fe"));
  }
  CK_OBJECT_HANDLE capiObject() {
    CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
    CK_HW_FEATURE_TYPE hw = vxckh_Capi;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &hw, sizeof hw}};
    CK_OBJECT_HANDLE h[2] = {};
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjectsInit(session, search, 2), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, h, 2, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(found, 1u);
    return h[0];
  }
  std::string name(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    char buf[300] = {};
    CK_ATTRIBUTE a[] = {{type, buf, sizeof buf}};
    EXPECT_EQ(C_GetAttributeValue(session, h, a, 1), CKR_OK);
    return std::string(buf, a[0].ulValueLen);
  }
  CK_RV set(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, const std::string& v) {
    CK_ATTRIBUTE a[] = {{type, const_cast<char*>(v.data()), v.size()}};
    return C_SetAttributeValue(session, h, a, 1);
  }
  // A file of the container store, as other software would leave it.
  void seed(uint16_t fileId, const std::string& data) {
    CardContext* ctx = &findTokenBySlotID(slot)->context;
    CardPath p;
    initKcPath(&p, fileId);
    uint8_t ac[FS_AC_SIZE];
    legacyGetTokenAC(ctx, LEGACY_AC_PUBLIC_FILE, ac);
    ASSERT_EQ(cardfs_create(ctx, &p, ctx->fsEngine->fileType[FS_TYPE_EF], uint16_t(data.size()), ac, nullptr,
                            reinterpret_cast<const uint8_t*>(data.data())),
              0ul);
  }
  bool exists(uint16_t fileId) {
    CardContext* ctx = &findTokenBySlotID(slot)->context;
    CardPath p;
    initKcPath(&p, fileId);
    FsFileInfo info{};
    return cardfs_getFileInfo(ctx, &p, &info) == 0;
  }

};

TEST_F(LgCapiFrontend, FeatureObjectReadAndChanged) {
  const CK_OBJECT_HANDLE h = capiObject();
  // No containers: every name is empty.
  EXPECT_EQ(name(h, VXCKA_CAPI_DEFAULT_KC), "");
  EXPECT_EQ(name(h, VXCKA_CAPI_ENROLL_KC), "");

  ASSERT_EQ(C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>("1234")), 4), CKR_OK);
  seed(0x1001, std::string(1, '\x01'));
  seed(0xECEC, "vXCAPI Key Containers Header File" + kEntry + "Shared&1001&0000");
  seed(0xEDED, kSpecial + "Shared");
  ASSERT_TRUE(exists(0xEDED));

  // A name no key has clears the enrollment container.
  ASSERT_EQ(set(h, VXCKA_CAPI_ENROLL_KC, "nobody"), CKR_OK);
  EXPECT_FALSE(exists(0xEDED));
  EXPECT_TRUE(exists(0xECEC));
  KcList l;
  ASSERT_EQ(capiRead(&findTokenBySlotID(slot)->context, &l), 0ul);
  EXPECT_EQ(l.enrollKeyId, KC_NO_KEY);
  EXPECT_EQ(listSize(&l.entries), 1u);
  capiFree(&l);
}

}  // namespace
