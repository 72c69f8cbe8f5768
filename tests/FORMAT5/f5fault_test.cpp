// format5 tokens (CardOS and the Java Card applet, with and without FIPS)
// under card faults: every state-changing call with its k-th card command
// failed, for every k, in every fault mode (support/doubles/card_fault.h).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/doubles/card_fault.h"
#include "varnex/vxck.h"

namespace {

using vxtest::fault::CardKind;
using vxtest::fault::Case;
using vxtest::fault::Mode;
using vxtest::fault::Row;
using vxtest::fault::State;
using vxtest::fault::Token;

CK_UTF8CHAR_PTR utf8(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

const CardKind* const kCardos = &vxtest::fault::kCardosF5;
const CardKind* const kApplet = &vxtest::fault::kApplet;

// The state of a PIN change: the old or the new PIN logs in (exactly one).
State pinState(Token& t, CK_USER_TYPE who, const std::string& oldPin, const std::string& newPin) {
  const bool oldWorks = t.pinWorks(who, oldPin);
  const bool newWorks = !oldWorks && t.pinWorks(who, newPin);
  EXPECT_TRUE(oldWorks || newWorks) << "neither PIN works";
  return newWorks ? State::New : State::Old;
}

// A token data object with a label and a value.
[[maybe_unused]] CK_OBJECT_HANDLE createData(Token& t, const std::string& label, const std::string& value, bool priv = false) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, p = priv ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_PRIVATE, &p, sizeof p},
                      {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                      {CKA_VALUE, const_cast<char*>(value.data()), CK_ULONG(value.size())}};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(C_CreateObject(t.session, a, 5, &h), CKR_OK);
  return h;
}

// Data objects labelled label: none (Old) or one whole with the value (New).
State dataState(Token& t, const std::string& label, const std::string& value) {
  const auto found = t.findLabel(CKO_DATA, label);
  EXPECT_LE(found.size(), 1u) << "listed twice";
  if (found.empty()) return State::Old;
  EXPECT_EQ(t.readString(found[0], CKA_VALUE), value);
  return State::New;
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const CardKind* card : {kCardos, kApplet}) {
    Row r;
    r.card = card;
    r.name = "SetPinUser";
    r.prepare = [](Token& t) { EXPECT_EQ(t.login(CKU_USER, t.userPin), CKR_OK); };
    r.call = [](Token& t) {
      return C_SetPIN(t.session, utf8(t.userPin), CK_ULONG(t.userPin.size()), utf8(t.newUserPin),
                      CK_ULONG(t.newUserPin.size()));
    };
    r.state = [](Token& t) {
      EXPECT_TRUE(t.pinWorks(CKU_SO, t.soPin));
      const State s = pinState(t, CKU_USER, t.userPin, t.newUserPin);
      if (s == State::New) std::swap(t.userPin, t.newUserPin);  // a repeat would change it back
      return s;
    };
    r.keepsLogin = true;
    out.push_back(r);
  }
  for (const CardKind* card : {kCardos}) {
    Row r;
    r.card = card;
    r.name = "CreateData";
    r.prepare = [](Token& t) { EXPECT_EQ(t.login(CKU_USER, t.userPin), CKR_OK); };
    r.call = [](Token& t) {
      CK_OBJECT_CLASS cls = CKO_DATA;
      CK_BBOOL yes = CK_TRUE;
      const std::string label = "fresh", value(100, 'v');
      CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_TOKEN, &yes, sizeof yes},
                          {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                          {CKA_VALUE, const_cast<char*>(value.data()), CK_ULONG(value.size())}};
      CK_OBJECT_HANDLE h = 0;
      return C_CreateObject(t.session, a, 4, &h);
    };
    r.state = [](Token& t) { return dataState(t, "fresh", std::string(100, 'v')); };
    r.keepsLogin = true;
    out.push_back(r);
  }
  return out;
}

class F5Fault : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { vxtest::fault::stopToken(); }
};

TEST_P(F5Fault, EveryCommandFailed) { vxtest::fault::run(std::get<0>(GetParam()), std::get<1>(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Calls, F5Fault, ::testing::Combine(::testing::ValuesIn(rows()), vxtest::fault::allModes()),
                         vxtest::fault::caseName);

}  // namespace
