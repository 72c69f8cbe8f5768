// PIN calls of a card token: rows of the card fault harness shared by the
// suites of every layout.
//
// pinRows(card): C_SetPIN of the user ("SetPinUser") and of the SO
// ("SetPinSo"), C_InitPIN by the SO ("InitPin") and the unblock with the SO's
// response ("Unblock"). Each checks that the other role's PIN still works and
// that exactly one of the old and the new PIN logs in; after a run that ends
// in the new state the two PINs swap, so that a repeat changes it back.
//
// pinState: which of two PINs logs the role in (exactly one must).
#pragma once

#include <string>
#include <vector>

#include "support/doubles/card_fault.h"

namespace vxtest::fault {

std::vector<Row> pinRows(const CardKind* card);
State pinState(Token& t, CK_USER_TYPE who, const std::string& oldPin, const std::string& newPin);

}  // namespace vxtest::fault
