// The card fault harness's PIN rows (see pin_rows.h).
#include "support/doubles/pin_rows.h"

#include <functional>
#include <utility>

#include "varnex/kral.h"

namespace vxtest::fault {

namespace {

// PKCS#11 takes PINs as non-const pointers with a separate length. The pointer leads into the
// string's own buffer, so the string must stay unchanged during the call.
CK_UTF8CHAR_PTR utf8(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

// The context is the Token that the Unblock row passes as &t. The SO PIN is read at call time, so
// it is the current one.
CK_RV unblockResponse(CK_VOID_PTR context, CK_BYTE_PTR challenge, CK_BYTE_PTR response) {
  auto* t = static_cast<Token*>(context);
  return KRAL_Server_Unblock(utf8(t->soPin), CK_ULONG(t->soPin.size()), challenge, response);
}

// EXPECT records a failed login and lets the run go on.
void loginUser(Token& t) {
  if (!t.loggedIn()) {
    EXPECT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
  }
}
void loginSo(Token& t) { EXPECT_EQ(t.login(CKU_SO, t.soPin), CKR_OK); }

// The state check of a change of who's PIN: the other role's PIN still works
// and one of who's PINs does; the new one becomes the current one.
std::function<State(Token&)> changed(CK_USER_TYPE who) {
  // Only the role is captured; the PINs are read from the token at each check, so earlier swaps
  // count.
  return [who](Token& t) {
    const CK_USER_TYPE other = who == CKU_SO ? CKU_USER : CKU_SO;
    EXPECT_TRUE(t.pinWorks(other, other == CKU_SO ? t.soPin : t.userPin));
    std::string& pin = who == CKU_SO ? t.soPin : t.userPin;
    // References, so that the swap changes the token itself, from which the rows' calls take their
    // PINs. With PINs A and B, a change to B leaves B current and A as the next new one.
    std::string& next = who == CKU_SO ? t.newSoPin : t.newUserPin;
    const State s = pinState(t, who, pin, next);
    if (s == State::New) std::swap(pin, next);  // a repeat changes it back
    return s;
  };
}

}  // namespace

// The new PIN is tried only when the old one fails, which spares a wrong try on an unchanged card.
// If neither works, the failure is recorded and Old is returned.
State pinState(Token& t, CK_USER_TYPE who, const std::string& oldPin, const std::string& newPin) {
  const bool oldWorks = t.pinWorks(who, oldPin);
  const bool newWorks = !oldWorks && t.pinWorks(who, newPin);
  EXPECT_TRUE(oldWorks || newWorks) << "neither PIN works";
  return newWorks ? State::New : State::Old;
}

std::vector<Row> pinRows(const CardKind* card) {
  std::vector<Row> out;
  auto add = [&](const char* name, std::function<void(Token&)> prepare, std::function<CK_RV(Token&)> call,
                 CK_USER_TYPE who, bool keepsLogin) {
    Row r;
    r.card = card;
    r.name = name;
    r.prepare = std::move(prepare);
    r.call = std::move(call);
    r.state = changed(who);
    r.keepsLogin = keepsLogin;
    out.push_back(std::move(r));
  };
  add(
      "SetPinUser", loginUser,
      [](Token& t) {
        return C_SetPIN(t.session, utf8(t.userPin), CK_ULONG(t.userPin.size()), utf8(t.newUserPin),
                        CK_ULONG(t.newUserPin.size()));
      },
      CKU_USER, true);
  add(
      "SetPinSo", loginSo,
      [](Token& t) {
        return C_SetPIN(t.session, utf8(t.soPin), CK_ULONG(t.soPin.size()), utf8(t.newSoPin),
                        CK_ULONG(t.newSoPin.size()));
      },
      CKU_SO, true);
  // The SO logs in, but the state check is for the user, whose PIN is the one that changes.
  add(
      "InitPin", loginSo,
      [](Token& t) { return C_InitPIN(t.session, utf8(t.newUserPin), CK_ULONG(t.newUserPin.size())); }, CKU_USER,
      true);
  // Needs no login beforehand, hence the empty prepare step.
  add(
      "Unblock", nullptr,
      [](Token& t) {
        return KRAL_UnblockPINEx(t.session, utf8(t.newUserPin), CK_ULONG(t.newUserPin.size()), unblockResponse, &t);
      },
      CKU_USER, false);
  return out;
}

}  // namespace vxtest::fault
