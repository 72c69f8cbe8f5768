// HOTP key calls of a card token in the OTP token (a CardKind with
// tokenFirmware): rows of the card fault harness and a direct check.
//
// hotpRows(card): C_CreateObject of a CKK_HOTP key ("CreateHotp"), C_Sign
// with CKM_HOTP, which moves the counter ("SignHotp"), the change of its
// display duration ("SetHotpDuration") and C_DestroyObject ("DestroyHotp"),
// and the same through the KRAL OTP exports: KRAL_OTP_Create with a starting
// counter and a duration ("KralCreateOtp"), KRAL_OTP_Execute in both
// next-value modes ("KralNextOtp", "KralNextOtpAlt"),
// KRAL_OTP_SetAttributeValue ("KralSetOtpDuration") and KRAL_OTP_Destroy
// ("KralDestroyOtp"); the calls on an existing key once more each with the
// module knowing nothing of the card, as in a new process (name + "Cold"),
// and so KRAL_OTP_GetAttributeValue ("KralReadOtpCold", whose new state is
// the key's own values given).
// Each checks that the key is whole (its counter and
// duration readable, every value given is the RFC 4226 value of its own
// counter, none twice, the counter never back) and, in the run that
// completed, that it signs on.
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
