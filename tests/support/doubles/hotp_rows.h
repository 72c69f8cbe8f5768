// HOTP key calls of a card token in the OTP token (a CardKind with
// tokenFirmware): rows of the card fault harness and a direct check.
//
// hotpRows(card): C_CreateObject of a CKK_HOTP key ("CreateHotp"), C_Sign
// with CKM_HOTP, which moves the counter ("SignHotp"), and C_DestroyObject
// ("DestroyHotp"), each checking that the key is whole (its counter readable,
// every value given is the RFC 4226 value of its own counter, none twice, the
// counter never back) and, in the run that completed, that it signs on.
//
// checkHotpValues(card): the RFC 4226 values of the key "12345678901234567890"
// for the counters 0 to 9 through C_*, the counter moving with each, one key
// per token, and a destroy after which a new key starts at counter 0.
#pragma once

#include <vector>

#include "support/doubles/card_fault.h"

namespace vxtest::fault {

std::vector<Row> hotpRows(const CardKind* card);
void checkHotpValues(const CardKind& card);

}  // namespace vxtest::fault
