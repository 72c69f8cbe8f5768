// Token information and the OTP key listing of card tokens when a card read
// fails: the k-th card command of the call fails, for every k, in the four
// modes of the card fault harness, on a format5 CardOS card, a legacy CardOS
// card and the Java Card applet.
//
// An initialised token never reads as blank: C_GetTokenInfo gives the flags
// and label of the undisturbed token, or fails as a device failure (then a
// repeat with the card restored gives them). A listing of the OTP keys on a
// token that holds one lists it, or fails.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simulators/os4sim_internal.h"
#include "slots/simseam.h"
#include "support/doubles/card_fault.h"
#include "varnex/vxck.h"

namespace {

using vxtest::fault::CardKind;
using vxtest::fault::Case;
using vxtest::fault::Mode;
using vxtest::fault::Row;
using vxtest::fault::State;
using vxtest::fault::Token;

using vxtest::fault::kCardosLegacy;
using vxtest::fault::kCardosLegacyOtp;

const CardKind* const kInfoCards[] = {&vxtest::fault::kCardosF5, &vxtest::fault::kCardosF5Fips,
                                      &kCardosLegacy, &vxtest::fault::kApplet, &vxtest::fault::kAppletFips};
const CardKind* const kOtpCards[] = {&vxtest::fault::kCardosF5Otp, &kCardosLegacyOtp};

std::string label(const CK_TOKEN_INFO& info) {
  std::string l(reinterpret_cast<const char*>(info.label), sizeof info.label);
  return l.substr(0, l.find_last_not_of(' ') + 1);
}

// The token information of the undisturbed token of a card kind.
struct Reference {
  CK_FLAGS flags = 0;
  std::string label;
};

// Taken once per card kind, before the card kind's first run.
std::map<const CardKind*, Reference> gReferences;

Reference reference(const CardKind& card) {
  Reference r;
  Token t;
  EXPECT_TRUE(vxtest::fault::startToken(card, &t));
  CK_TOKEN_INFO info{};
  EXPECT_EQ(C_GetTokenInfo(t.slot, &info), CKR_OK);
  r.flags = info.flags;
  r.label = label(info);
  vxtest::fault::stopToken();
  EXPECT_NE(r.flags & CKF_TOKEN_INITIALIZED, 0u) << card.name;
  EXPECT_NE(r.flags & CKF_USER_PIN_INITIALIZED, 0u) << card.name;
  EXPECT_EQ(r.label, "fault") << card.name;
  return r;
}

// What the last call of a row gave.
struct Outcome {
  CK_RV rv = CKR_OK;
  CK_TOKEN_INFO info{};
  std::vector<CK_OBJECT_HANDLE> found;
};

// Before the call: a call that fails on the card, which drops what the token
// had read from the card (the call under test then reads it all again).
void dropWhatWasRead(Token& t) {
  vxtest::fault::arm(Mode::NotSent, 1);
  CK_TOKEN_INFO info{};
  EXPECT_NE(C_GetTokenInfo(t.slot, &info), CKR_OK);
  (void)vxtest::fault::disarm();
}

// C_GetTokenInfo; cold: after dropWhatWasRead.
Row tokenInfoRow(const CardKind* card, bool cold) {
  auto out = std::make_shared<Outcome>();
  Row r;
  r.name = cold ? "TokenInfoCold" : "TokenInfo";
  r.card = card;
  if (cold) r.prepare = dropWhatWasRead;
  r.call = [out](Token& t) {
    out->info = CK_TOKEN_INFO{};
    out->rv = C_GetTokenInfo(t.slot, &out->info);
    return out->rv;
  };
  r.state = [out, card](Token&) {
    if (out->rv != CKR_OK) return State::Old;
    const Reference& ref = gReferences[card];
    EXPECT_EQ(out->info.flags, ref.flags) << "flags of the token information";
    EXPECT_EQ(label(out->info), ref.label);
    return State::New;
  };
  return r;
}

// The OTP keys of a token that holds one and a data object: C_FindObjectsInit
// and C_FindObjects of class CKO_OTP_KEY, or of every class (both listed);
// cold: after dropWhatWasRead.
Row otpListingRow(const CardKind* card, bool byClass, bool cold) {
  auto out = std::make_shared<Outcome>();
  Row r;
  r.name = std::string(byClass ? "ListOtpKeys" : "ListEverything") + (cold ? "Cold" : "");
  if (cold) r.prepare = dropWhatWasRead;
  r.card = card;
  r.setup = [](Token& t) {
    ASSERT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_OTP_KEY;
    CK_KEY_TYPE type = CKK_HOTP;
    CK_BBOOL yes = CK_TRUE;
    char value[] = "12345678901234567890";
    CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_VALUE, value, 20}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(t.session, a, 4, &h), CKR_OK);
    // A data object beside it, for the listing of every class.
    CK_OBJECT_CLASS data = CKO_DATA;
    char label[] = "listed";
    CK_ATTRIBUTE d[] = {
        {CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, sizeof yes}, {CKA_LABEL, label, 6}};
    ASSERT_EQ(C_CreateObject(t.session, d, 3, &h), CKR_OK);
  };
  r.call = [out, byClass](Token& t) {
    out->found.clear();
    CK_OBJECT_CLASS cls = CKO_OTP_KEY;
    CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls}};
    out->rv = C_FindObjectsInit(t.session, a, byClass ? 1 : 0);
    if (out->rv != CKR_OK) return out->rv;
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    while ((out->rv = C_FindObjects(t.session, h, 16, &n)) == CKR_OK && n != 0)
      out->found.insert(out->found.end(), h, h + n);
    const CK_RV final = C_FindObjectsFinal(t.session);
    if (out->rv == CKR_OK) out->rv = final;
    return out->rv;
  };
  r.state = [out, byClass](Token& t) {
    if (out->rv != CKR_OK) return State::Old;
    int otp = 0, data = 0;
    for (CK_OBJECT_HANDLE h : out->found) {
      CK_OBJECT_CLASS cls = 0;
      CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
      if (C_GetAttributeValue(t.session, h, &a, 1) != CKR_OK) continue;
      otp += cls == CKO_OTP_KEY;
      data += cls == CKO_DATA;
    }
    EXPECT_EQ(otp, 1) << "OTP keys listed";
    if (!byClass) {
      EXPECT_EQ(data, 1) << "data objects listed";
    }
    return State::New;
  };
  return r;
}

// C_Login of the user after dropWhatWasRead: the login asks the card which
// key scheme it uses (FIPS or not); a question not answered fails the login,
// it never logs in with another scheme (a refused attempt, a PIN result).
Row coldLoginRow(const CardKind* card) {
  Row r;
  r.name = "LoginCold";
  r.card = card;
  r.prepare = [](Token& t) {
    (void)t.logout();
    dropWhatWasRead(t);
  };
  r.call = [](Token& t) { return t.login(CKU_USER, t.userPin); };
  r.state = [](Token& t) {
    if (!t.loggedIn()) return State::Old;
    EXPECT_TRUE(t.pinWorks(CKU_USER, t.userPin));
    EXPECT_TRUE(t.pinWorks(CKU_SO, t.soPin));
    return State::New;
  };
  return r;
}

// The private files of the legacy layout's object DF 0201 (file ids with
// bit 15 set) on the simulated CardOS card whose read condition is "always": a file
// anybody may read. None on the applet.
int openPrivateFiles(const Os4SimNode* node) {
  int n = 0;
  for (const Os4SimNode* c = node != nullptr ? node->child : nullptr; c != nullptr; c = c->next) {
    if (c->child != nullptr) n += openPrivateFiles(c);
    else if (c->parent->fid == 0x0201 && (c->fid & 0x8000) != 0 && c->ac[0] == 0x00) ++n;
  }
  return n;
}

// C_CreateObject of a private data object after dropWhatWasRead: its
// conditions follow the card's answer whether a user PIN protects the token;
// a question not answered makes no object, never one that anybody may read.
Row coldPrivateDataRow(const CardKind* card) {
  Row r;
  r.name = "CreatePrivateDataCold";
  r.card = card;
  r.prepare = [](Token& t) {
    if (!t.loggedIn()) {
      EXPECT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
    }
    dropWhatWasRead(t);
  };
  r.call = [](Token& t) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "secret";
    char value[] = "payload";
    CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_PRIVATE, &yes, sizeof yes},
                        {CKA_LABEL, label, 6},
                        {CKA_VALUE, value, 7}};
    CK_OBJECT_HANDLE h = 0;
    return C_CreateObject(t.session, a, 5, &h);
  };
  r.state = [](Token& t) {
    if (!t.loggedIn()) {
      EXPECT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
    }
    const auto found = t.findLabel(CKO_DATA, "secret");
    if (found.empty()) return State::Old;
    EXPECT_EQ(found.size(), 1u);
    std::vector<unsigned char> v;
    EXPECT_TRUE(t.read(found[0], CKA_PRIVATE, &v));
    EXPECT_TRUE(v.size() == 1 && v[0] == CK_TRUE) << "the private object is open";
    // The card itself guards the file: a user PIN read as absent would have
    // made it readable without a login.
    const Os4SimContext* card = vx::seam::simCardOs4();
    if (card != nullptr && t.card->formatVersion != 5) {
      EXPECT_EQ(openPrivateFiles(card->root), 0) << "a private file anybody may read";
    }
    return State::New;
  };
  return r;
}

// C_SetAttributeValue of a data object's label after dropWhatWasRead: the
// front end asks the card whether the object may be changed; a question not
// answered fails as a device failure, never as a read-only object.
Row coldSetLabelRow(const CardKind* card) {
  Row r;
  r.name = "SetLabelCold";
  r.card = card;
  r.setup = [](Token& t) {
    ASSERT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "before";
    char value[] = "payload";
    CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, label, 6},
                        {CKA_VALUE, value, 7}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(t.session, a, 4, &h), CKR_OK);
  };
  r.prepare = [](Token& t) {
    if (!t.loggedIn()) {
      EXPECT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
    }
    const auto found = t.findLabel(CKO_DATA, "before");
    t.object = found.empty() ? 0 : found[0];
    dropWhatWasRead(t);
  };
  r.call = [](Token& t) {
    char label[] = "after";
    CK_ATTRIBUTE a = {CKA_LABEL, label, 5};
    return C_SetAttributeValue(t.session, t.object, &a, 1);
  };
  r.state = [](Token& t) {
    if (!t.loggedIn()) {
      EXPECT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
    }
    const size_t before = t.findLabel(CKO_DATA, "before").size(),
                 after = t.findLabel(CKO_DATA, "after").size();
    EXPECT_EQ(before + after, 1u) << "data objects";
    return after == 1 ? State::New : State::Old;
  };
  return r;
}

// The token object's attributes read from the card (retry counters, colour,
// PKI format version, RSA-2048 keys, which a FIPS card has not), read with C_GetAttributeValue after
// dropWhatWasRead: every attribute has the value of the undisturbed token, or the call fails as a device
// failure; a counter the card did not give is never 0 (a locked PIN), a colour never "none", a version never
// the default one, a FIPS card never one with RSA-2048 keys.
constexpr CK_ATTRIBUTE_TYPE kCardAttrs[] = {VXCKA_RETRY_USER,   VXCKA_RETRY_SO, VXCKA_RETRY_USER_MAX,
                                            VXCKA_RETRY_SO_MAX, VXCKA_COLOR,    VXCKA_INIT_PKI_VERSION,
                                            VXCKA_RSA_2048};
constexpr size_t kCardAttrCount = sizeof kCardAttrs / sizeof kCardAttrs[0];
using CardAttrValues = std::vector<std::vector<unsigned char>>;
std::map<const CardKind*, CardAttrValues> gAttrReferences;

CK_OBJECT_HANDLE tokenObject(Token& t) {
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE ft = vxckh_TokenObject;
  const auto found = t.find({{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &ft, sizeof ft}});
  EXPECT_EQ(found.size(), 1u) << "token objects";
  return found.empty() ? 0 : found[0];
}

CK_RV readCardAttrs(Token& t, CardAttrValues* values) {
  values->assign(kCardAttrCount, std::vector<unsigned char>(sizeof(CK_ULONG), 0xEE));
  CK_ATTRIBUTE a[kCardAttrCount];
  for (size_t i = 0; i < kCardAttrCount; ++i)
    a[i] = {kCardAttrs[i], (*values)[i].data(), CK_ULONG((*values)[i].size())};
  const CK_RV rv = C_GetAttributeValue(t.session, t.object, a, CK_ULONG(kCardAttrCount));
  for (size_t i = 0; i < kCardAttrCount; ++i)
    if (a[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) (*values)[i].resize(a[i].ulValueLen);
  return rv;
}

CardAttrValues attrReference(const CardKind& card) {
  Token t;
  EXPECT_TRUE(vxtest::fault::startToken(card, &t));
  t.object = tokenObject(t);
  CardAttrValues v;
  EXPECT_EQ(readCardAttrs(t, &v), CKR_OK) << card.name;
  vxtest::fault::stopToken();
  return v;
}

Row cardAttrsRow(const CardKind* card) {
  auto out = std::make_shared<Outcome>();
  auto values = std::make_shared<CardAttrValues>();
  Row r;
  r.name = "TokenObjectCardAttrsCold";
  r.card = card;
  r.prepare = [](Token& t) {
    t.object = tokenObject(t);
    dropWhatWasRead(t);
  };
  r.call = [out, values](Token& t) {
    out->rv = readCardAttrs(t, values.get());
    return out->rv;
  };
  r.state = [out, values, card](Token&) {
    if (out->rv != CKR_OK) return State::Old;
    const CardAttrValues& ref = gAttrReferences[card];
    for (size_t i = 0; i < kCardAttrCount; ++i)
      EXPECT_EQ((*values)[i], ref[i]) << "attribute 0x" << std::hex << kCardAttrs[i];
    return State::New;
  };
  return r;
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const CardKind* card : kInfoCards) {
    out.push_back(tokenInfoRow(card, false));
    out.push_back(tokenInfoRow(card, true));
    out.push_back(coldLoginRow(card));
    out.push_back(coldPrivateDataRow(card));
    if (card->formatVersion == 5) out.push_back(cardAttrsRow(card));
    out.push_back(coldSetLabelRow(card));
  }
  for (const CardKind* card : kOtpCards) {
    for (bool cold : {false, true}) {
      out.push_back(otpListingRow(card, true, cold));
      out.push_back(otpListingRow(card, false, cold));
    }
  }
  return out;
}

class TokenFlagsFault : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { vxtest::fault::stopToken(); }
};

TEST_P(TokenFlagsFault, ReadFailureIsNoAnswer) {
  const CardKind* card = std::get<0>(GetParam()).card;
  if (gReferences.find(card) == gReferences.end()) gReferences[card] = reference(*card);
  if (gAttrReferences.find(card) == gAttrReferences.end()) gAttrReferences[card] = attrReference(*card);
  ASSERT_FALSE(HasFailure());
  vxtest::fault::run(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cards, TokenFlagsFault,
                         ::testing::Combine(::testing::ValuesIn(rows()), vxtest::fault::allModes()),
                         vxtest::fault::caseName);

}  // namespace
