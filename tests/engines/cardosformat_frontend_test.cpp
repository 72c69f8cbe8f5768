// CardOS formatting through the module front end on the simulated CardOS
// card of the simulate slot engine: a formatting session with a token
// object asking for the format5 layout, a user PIN and a progress callback,
// then logins with the new PINs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

namespace {

// Drives one card format from session start to login through the module's C interface. The fixture
// brings the module up with a single slot, and the test opens a formatting session, adds the token
// object, the user PIN and the callback to it, and lets VXC_InitTokenFinal do the work.
// Percentages reach the test through this global, because the callback receives no pointer of the
// test's own. The token flags and the logins then show what the format left on the card.
std::vector<unsigned long> g_percents;

unsigned long onProgress(unsigned long, unsigned long percent) {
  g_percents.push_back(percent);
  return 0;
}

CK_UTF8CHAR_PTR utf8(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

class CardosFormatFrontEnd : public ::testing::Test {
 protected:
  // The properties are set before C_Initialize so that the slot list is built from them; the count
  // of 1 below confirms that no other slot got in.
  void SetUp() override {
    ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SoftwareSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SimVersion", 0x07C8), 0u);
    ASSERT_EQ(vxPropSetInt("SimEPROM", 32768), 0u);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    // The count from the first call goes back in as the capacity, so the single slot variable is
    // large enough.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
  }
  void TearDown() override {
    // Repeats until finalizing stops succeeding, so no initialization carries over into another
    // test.
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    for (const char* p : {"SimVersion", "SimEPROM", "PcscSlots", "SoftwareSlots"}) (void)vxPropReset(p);
  }
  CK_SLOT_ID slot = 0;
};

TEST_F(CardosFormatFrontEnd, FormattingSessionWithProgressThenLogins) {
  const std::string so = "SoSecret99", user = "1234abcd";
  CK_UTF8CHAR label[32];
  // PKCS#11 labels are 32 bytes, padded with blanks and without a terminator.
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "Session format", 14);
  CK_SESSION_HANDLE fs = 0;
  ASSERT_EQ(VXC_InitTokenInit(slot, utf8(so), so.size(), 5, label, &fs), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE type = vxckh_TokenObject;
  CK_ULONG version = 5;
  CK_ATTRIBUTE tok[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_HW_FEATURE_TYPE, &type, sizeof type},
                        {VXCKA_FORMAT_VERSION, &version, sizeof version}};
  CK_OBJECT_HANDLE h = 1;
  ASSERT_EQ(C_CreateObject(fs, tok, 3, &h), CKR_OK);
  ASSERT_EQ(VXC_InitPIN(fs, utf8(user), user.size(), 5, CK_FALSE), CKR_OK);
  VXC_PROGRESS_CALLBACK cb = onProgress;
  // The data is the address of the pointer variable, with the size of a pointer, not the function
  // address itself.
  ASSERT_EQ(VXC_TokenIOCTL(fs, 0, VXC_TOKEN_IOCTL_SET_PROGRESS, reinterpret_cast<CK_BYTE_PTR>(&cb), sizeof cb,
                           nullptr, nullptr),
            CKR_OK);
  g_percents.clear();
  ASSERT_EQ(VXC_InitTokenFinal(fs), CKR_OK);
  // The front end's 0 and 100 around the format's own reports in between.
  ASSERT_GT(g_percents.size(), 10u);
  EXPECT_EQ(g_percents.back(), 100u);
  for (size_t i = 1; i < g_percents.size(); ++i) EXPECT_GE(g_percents[i], g_percents[i - 1]) << i;
  // The last report but one stays below 100, so completion is reported once.
  EXPECT_LT(g_percents[g_percents.size() - 2], 100u);

  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 14), "Session format");
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_NE(info.flags & CKF_USER_PIN_INITIALIZED, 0u);

  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  // Has the length of the real PIN, so only the content is wrong.
  EXPECT_EQ(C_Login(s, CKU_USER, utf8("wrongpin"), 8), CKR_PIN_INCORRECT);
  ASSERT_EQ(C_Login(s, CKU_USER, utf8(user), user.size()), CKR_OK);
  // PKCS#11 does not let user and SO be logged in together, hence the logout between the roles.
  ASSERT_EQ(C_Logout(s), CKR_OK);
  ASSERT_EQ(C_Login(s, CKU_SO, utf8(so), so.size()), CKR_OK);
  ASSERT_EQ(C_Logout(s), CKR_OK);
  EXPECT_EQ(C_CloseSession(s), CKR_OK);
}

}  // namespace
