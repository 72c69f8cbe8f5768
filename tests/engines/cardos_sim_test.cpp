// The CardOS engine through the module front end on the simulated CardOS
// card of the simulate slot engine: the card is recognised by its ATR and
// opened as a token, whose slot and token information, memory figures and
// random numbers come from the card.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

namespace {

class CardosSimulated : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SoftwareSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SimVersion", GetParam()), 0u);
    ASSERT_EQ(vxPropSetInt("SimEPROM", 32768), 0u);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
  }
  void TearDown() override {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    for (const char* p : {"SimVersion", "SimEPROM", "SimVXJ", "SimFile", "PcscSlots", "SoftwareSlots",
                          "LEGACY-FORMAT-VERSION"})
      (void)vxPropReset(p);
  }
  CK_SLOT_ID slot = 0;
};

TEST_P(CardosSimulated, TokenInformationComesFromTheCard) {
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  const std::string serial(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  // Twelve lowercase hex digits of the card's unique number, then blanks.
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(serial[i])) && !std::isupper(serial[i])) << serial;
  EXPECT_EQ(serial.substr(12), "    ");
  // The simulated card reports its EEPROM in kilobytes.
  EXPECT_EQ(info.ulTotalPublicMemory, 32768u);
  EXPECT_GT(info.ulFreePublicMemory, 0u);
  EXPECT_LE(info.ulFreePublicMemory, 32768u);
  // A second look gives the same serial (token kept, caches in use).
  CK_TOKEN_INFO again;
  ASSERT_EQ(C_GetTokenInfo(slot, &again), CKR_OK);
  EXPECT_EQ(std::memcmp(again.serialNumber, info.serialNumber, 16), 0);
}

TEST_P(CardosSimulated, SessionsOnTheBlankCard) {
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_SESSION_INFO si;
  ASSERT_EQ(C_GetSessionInfo(s, &si), CKR_OK);
  EXPECT_EQ(si.slotID, slot);
  // The token object of the card, found through the front end.
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE hw = vxckh_TokenObject;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &hw, sizeof hw}};
  ASSERT_EQ(C_FindObjectsInit(s, search, 2), CKR_OK);
  CK_OBJECT_HANDLE h[4];
  CK_ULONG found = 0;
  ASSERT_EQ(C_FindObjects(s, h, 4, &found), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
  ASSERT_EQ(found, 1u);
  CK_VERSION version{};
  unsigned char cardId[6] = {};
  CK_ULONG format = 99;
  CK_ATTRIBUTE read[] = {{VXCKA_CARD_VERSION, &version, sizeof version},
                         {VXCKA_CARD_ID, cardId, sizeof cardId},
                         {VXCKA_FORMAT_VERSION, &format, sizeof format}};
  ASSERT_EQ(C_GetAttributeValue(s, h[0], read, 3), CKR_OK);
  EXPECT_EQ(version.major, 4);
  EXPECT_EQ(format, 0u);  // no layout on the card
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  char hex[13];
  for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", cardId[i]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.serialNumber), 12), std::string(hex, 12));
  EXPECT_EQ(C_CloseSession(s), CKR_OK);
}

// C_InitToken lays the format5 layout onto the simulated card; the token is
// then a format5 token with an SO and, after C_InitPIN, a user.
TEST_P(CardosSimulated, FormattedThroughTheModuleIsAFormat5TokenWithLogins) {
  ASSERT_EQ(vxPropSetInt("LEGACY-FORMAT-VERSION", 5), 0u);
  const std::string so = "SoSecret99", user = "1234abcd";
  unsigned char label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "Simulated CardOS", 16);
  CK_RV rv = C_InitToken(slot, (CK_UTF8CHAR_PTR)so.data(), so.size(), label);
  (void)vxPropReset("LEGACY-FORMAT-VERSION");
  if (GetParam() < 0x06C8) {  // the format5 layout needs CardOS 4.2 or later
    EXPECT_EQ(rv, CKR_TEMPLATE_INCONSISTENT);
    return;
  }
  ASSERT_EQ(rv, CKR_OK);

  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 16), "Simulated CardOS");

  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR)so.data(), so.size()), CKR_OK);
  ASSERT_EQ(C_InitPIN(s, (CK_UTF8CHAR_PTR)user.data(), user.size()), CKR_OK);
  ASSERT_EQ(C_Logout(s), CKR_OK);
  EXPECT_EQ(C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)so.data(), so.size()), CKR_PIN_INCORRECT);
  ASSERT_EQ(C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)user.data(), user.size()), CKR_OK);

  // The layout kind the engine chose at Lock.
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE hw = vxckh_TokenObject;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &hw, sizeof hw}};
  ASSERT_EQ(C_FindObjectsInit(s, search, 2), CKR_OK);
  CK_OBJECT_HANDLE h[4];
  CK_ULONG found = 0;
  ASSERT_EQ(C_FindObjects(s, h, 4, &found), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
  ASSERT_EQ(found, 1u);
  CK_ULONG format = 0;
  CK_ATTRIBUTE read[] = {{VXCKA_FORMAT_VERSION, &format, sizeof format}};
  ASSERT_EQ(C_GetAttributeValue(s, h[0], read, 1), CKR_OK);
  EXPECT_EQ(format, 5u);

  // The formatted card answers challenges: random numbers come from the card.
  std::vector<unsigned char> a(70, 0), b(70, 0);
  ASSERT_EQ(C_GenerateRandom(s, a.data(), a.size()), CKR_OK);
  ASSERT_EQ(C_GenerateRandom(s, b.data(), b.size()), CKR_OK);
  EXPECT_NE(a, b);

  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_NE(info.flags & CKF_LOGIN_REQUIRED, 0u);
  EXPECT_EQ(C_Logout(s), CKR_OK);
  EXPECT_EQ(C_CloseSession(s), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(OsVersions, CardosSimulated,
                         ::testing::Values(0x03C8, 0x05C8, 0x07C8, 0x08C8, 0x09C8),
                         [](const ::testing::TestParamInfo<int>& i) {
                           char name[16];
                           std::snprintf(name, sizeof name, "V%04X", unsigned(i.param));
                           return std::string(name);
                         });

}  // namespace
