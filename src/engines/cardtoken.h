// Operations shared by the two card token engines (CardOS and the Java Card
// token applet): token hardware and firmware versions from the token
// firmware, random numbers from card challenges, the minidriver cache
// counters, and the attribute readers of the token object and of the HOTP
// key object that do not depend on the card kind. Trace component
// "CardToken" ("CACHE_FS" for cardReadOTPAttr).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"

struct TemplateAttr;

// Hardware version of the token firmware information; always 0 (a version
// the firmware cannot tell stays 0.0).
CK_RV cardGetTokenHW(CardContext* ctx, CK_VERSION* version) noexcept;
// Firmware version of the token firmware; always 0.
CK_RV cardGetTokenFW(CardContext* ctx, CK_VERSION* version) noexcept;
// Fills the buffer with card challenges of at most 32 bytes each from the
// file-system engine; 0 or the first failure.
CK_RV cardGenerateRandom(CardContext* ctx, unsigned char* out, CK_ULONG len) noexcept;
// Offset and size of the minidriver state area's two 16-bit counters.
constexpr int CARD_MD_STATE_COUNTER1 = 4;
constexpr int CARD_MD_STATE_COUNTER2 = 6;
constexpr int CARD_MD_STATE_SIZE = 8;
// Sets the two 16-bit counters (bytes 4-5 and 6-7, native order) of the
// minidriver state area from the card's minidriver cache file
// 6666/5000/B000/0002 (its little-endian values at bytes 12 and 14, each plus
// 1), or to 0 when the file cannot be read.
void cardReadMinidriverCache(CardContext* ctx, uint8_t* state) noexcept;
// Answers the token-object attributes common to all card tokens (class,
// product identity from the token firmware, ...); any other attribute is
// marked CKR_ATTRIBUTE_TYPE_INVALID. Always 0.
CK_RV cardReadTokenObjAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
// Answers the HOTP key object attributes common to both card engines; any
// other attribute is marked CKR_ATTRIBUTE_TYPE_INVALID. Always 0.
CK_RV cardReadOTPAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
