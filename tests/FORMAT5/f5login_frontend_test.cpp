// A format5 CardOS card on the simulate slot engine, opened as a token through
// the module front end: token flags and label from the layout, C_Login with a
// wrong and the right PIN (retry counter on the token object), silent
// re-login in later card transactions, and the saved keys dropped at
// C_Logout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FORMAT5/format5.h"
#include "PKCS11/pkcs.h"
#include "support/doubles/f5core_card.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

using vxtest::Bytes;

namespace {

const std::string kPin = "135790";

class F5Frontend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SoftwareSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SimVersion", 0x05C8), 0u);
    ASSERT_EQ(vxPropSetInt("SimEPROM", 32768), 0u);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Lay the format5 tree onto the simulated card before the front end first
    // enters the token.
    std::string why;
    ASSERT_TRUE(card.setUpOn(&simSlots, 0, &why)) << why;
    Bytes label(32, 0);
    std::memcpy(label.data(), "f5 token", 8);
    ASSERT_TRUE(card.format({5, 0, 2, 0, 5, 0}, &label));
    ASSERT_TRUE(card.addMarkerFile());
    ASSERT_TRUE(card.addPin(false, kPin, 5));
    CK_ULONG n = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
  }
  void TearDown() override {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    for (const char* p : {"SimVersion", "SimEPROM", "SimVXJ", "SimFile", "PcscSlots", "SoftwareSlots"})
      (void)vxPropReset(p);
  }
  CK_RV login(const std::string& pin) {
    return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                   pin.size());
  }
  CK_OBJECT_HANDLE tokenObject() {
    CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
    CK_HW_FEATURE_TYPE hw = vxckh_TokenObject;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &hw, sizeof hw}};
    CK_OBJECT_HANDLE h[2] = {};
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjectsInit(session, search, 2), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, h, 2, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(found, 1u);
    return h[0];
  }
  CK_ULONG retriesLeft() {
    CK_ULONG left = 99;
    CK_ATTRIBUTE a[] = {{VXCKA_RETRY_USER, &left, sizeof left}};
    EXPECT_EQ(C_GetAttributeValue(session, tokenObject(), a, 1), CKR_OK);
    return left;
  }
  PkcsToken* token() { return findTokenBySlotID(slot); }

  vxtest::F5Os4Card card;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
};

TEST_F(F5Frontend, TokenInformationComesFromTheLayout) {
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 8), "f5 token");
  EXPECT_NE(info.flags & CKF_LOGIN_REQUIRED, 0u);
  EXPECT_NE(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_NE(info.flags & CKF_RNG, 0u);
  EXPECT_EQ(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);
}

TEST_F(F5Frontend, LoginWithWrongAndRightPinThenLogout) {
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  EXPECT_EQ(retriesLeft(), 5u);
  EXPECT_EQ(login("000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(retriesLeft(), 4u);
  ASSERT_EQ(login(kPin), CKR_OK);
  EXPECT_EQ(retriesLeft(), 5u);
  ASSERT_NE(token(), nullptr);
  EXPECT_NE(token()->context.userKey, nullptr);
  // Later calls run in new card transactions and log in silently: the
  // private object store is reachable without the PIN.
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_PRIVATE, &yes, sizeof yes}};
  CK_OBJECT_HANDLE h[4];
  CK_ULONG found = 0;
  ASSERT_EQ(C_FindObjectsInit(session, tmpl, 2), CKR_OK);
  EXPECT_EQ(C_FindObjects(session, h, 4, &found), CKR_OK);
  EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  EXPECT_NE(token()->context.userKey, nullptr);
  ASSERT_EQ(C_Logout(session), CKR_OK);
  EXPECT_EQ(token()->context.userKey, nullptr);
  EXPECT_EQ(token()->context.userLoggedIn, 0u);
  EXPECT_EQ(C_CloseSession(session), CKR_OK);
}

}  // namespace
