// C_InitToken on the simulated applet token when the card does not answer
// the question whether the token does OTP (HMAC-SHA1): the reading of the
// configuration block that holds the display item fails. The format fails
// with CKR_DEVICE_ERROR before anything on the card changes: the token keeps
// its label and both PINs, and a repeat formats it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/doubles/card_fault.h"

namespace {

using vxtest::fault::Mode;

// GET DATA of the applet's configuration block (tag 7).
bool isCfgBlockRead(const std::vector<unsigned char>& c) {
  return c.size() >= 4 && c[1] == 0xCA && c[2] == 0x01 && c[3] == 0x07;
}

std::string label(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  if (C_GetTokenInfo(slot, &info) != CKR_OK) return "<no token information>";
  std::string l(reinterpret_cast<const char*>(info.label), sizeof info.label);
  return l.substr(0, l.find_last_not_of(' ') + 1);
}

CK_RV initToken(vxtest::fault::Token& t) {
  (void)C_CloseAllSessions(t.slot);
  t.session = 0;
  CK_UTF8CHAR l[32];
  std::memset(l, ' ', sizeof l);
  std::memcpy(l, "again", 5);
  return C_InitToken(t.slot, reinterpret_cast<CK_UTF8CHAR_PTR>(t.soPin.data()), CK_ULONG(t.soPin.size()), l);
}

class F5AppletFormat : public ::testing::TestWithParam<Mode> {
 protected:
  void TearDown() override { vxtest::fault::stopToken(); }
};

TEST_P(F5AppletFormat, UnansweredOtpQuestionFormatsNothing) {
  vxtest::fault::Token t;
  ASSERT_TRUE(vxtest::fault::startToken(vxtest::fault::kApplet, &t));
  // Where the format asks: the last reading of the configuration block
  // before the minidriver state (GET DATA 22) of an undisturbed format on a
  // like token (the token's entry reads the block for its serial before).
  vxtest::fault::arm(Mode::AnswerLost, 1 << 30);
  ASSERT_EQ(initToken(t), CKR_OK);
  (void)vxtest::fault::disarm();
  int at = 0;
  const auto& sent = vxtest::fault::sentCommands();
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto& c = sent[i];
    if (c.size() >= 4 && c[1] == 0xCA && c[2] == 0x01 && c[3] == 0x16) break;
    if (isCfgBlockRead(c)) at = int(i) + 1;
  }
  ASSERT_GT(at, 0) << "the format does not read the configuration block";

  ASSERT_TRUE(vxtest::fault::startToken(vxtest::fault::kApplet, &t));
  vxtest::fault::arm(GetParam(), at);
  EXPECT_EQ(initToken(t), CKR_DEVICE_ERROR);
  (void)vxtest::fault::disarm();
  ASSERT_TRUE(isCfgBlockRead(vxtest::fault::sentCommands()[size_t(at) - 1]));
  // Nothing after the question changed the card.
  for (size_t i = size_t(at); i < vxtest::fault::sentCommands().size(); ++i) {
    const auto& c = vxtest::fault::sentCommands()[i];
    EXPECT_TRUE(c.size() > 1 && (c[1] == 0xCA || c[1] == 0xA4 || c[1] == 0x18)) << "command " << i + 1;
  }
  ASSERT_EQ(C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.session), CKR_OK);
  EXPECT_EQ(label(t.slot), "fault");
  EXPECT_TRUE(t.pinWorks(CKU_SO, t.soPin));
  EXPECT_TRUE(t.pinWorks(CKU_USER, t.userPin));
  // The card answers again: the repeat formats.
  EXPECT_EQ(initToken(t), CKR_OK);
  EXPECT_EQ(label(t.slot), "again");
}

INSTANTIATE_TEST_SUITE_P(Modes, F5AppletFormat, vxtest::fault::allModes(),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return std::string(vxtest::fault::modeName(i.param));
                         });

}  // namespace
