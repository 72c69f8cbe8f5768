// A legacy-layout CardOS card on the simulate slot engine, opened as a token
// through the module front end: token flags and label from the layout,
// C_Login with a wrong and the right PIN and the retry copy on the token
// object, C_SetPIN, and the saved key dropped at C_Logout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PKCS11/pkcs.h"
#include "legacy_card.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

namespace {

using vxtest::LegacyCard;
using vxtest::LegacyFormat;

class LegacyFrontend : public vxtest::LegacyCardFrontend {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openCard("legacy fe", false));
  }
  CK_RV login(const std::string& pin) {
    return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
  }
  CK_ULONG retriesLeft() {
    CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
    CK_HW_FEATURE_TYPE hw = vxckh_TokenObject;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &hw, sizeof hw}};
    CK_OBJECT_HANDLE h[2] = {};
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjectsInit(session, search, 2), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, h, 2, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(found, 1u);
    CK_ULONG left = 99;
    CK_ATTRIBUTE a[] = {{VXCKA_RETRY_USER, &left, sizeof left}};
    EXPECT_EQ(C_GetAttributeValue(session, h[0], a, 1), CKR_OK);
    return left;
  }
};

TEST_F(LegacyFrontend, TokenInformationComesFromTheLayout) {
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 9), "legacy fe");
  EXPECT_NE(info.flags & CKF_LOGIN_REQUIRED, 0u);
  EXPECT_NE(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_NE(info.flags & CKF_RNG, 0u);
  EXPECT_EQ(info.flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
}

TEST_F(LegacyFrontend, LoginSetPinAndLogout) {
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  EXPECT_EQ(retriesLeft(), 5u);
  EXPECT_EQ(login("0000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(retriesLeft(), 4u);
  ASSERT_EQ(login("1234"), CKR_OK);
  EXPECT_EQ(retriesLeft(), 5u);
  PkcsToken* token = findTokenBySlotID(slot);
  ASSERT_NE(token, nullptr);
  EXPECT_NE(token->context.userKey, nullptr);
  CK_UTF8CHAR oldPin[] = "1234", newPin[] = "Qw3rty!9";
  ASSERT_EQ(C_SetPIN(session, oldPin, 4, newPin, 8), CKR_OK);
  ASSERT_EQ(C_Logout(session), CKR_OK);
  EXPECT_EQ(token->context.userKey, nullptr);
  EXPECT_EQ(login("1234"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login("Qw3rty!9"), CKR_OK);
  EXPECT_EQ(C_CloseSession(session), CKR_OK);
}

}  // namespace
