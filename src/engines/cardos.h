// The CardOS V4 token engine (cardosToken): ATR recognition, token serial,
// the layout kind of each card transaction, card marker, memory figures,
// hardware capabilities and optional CardOS packages; the other operations
// are passed on to the format5 layout (layout kind 5) or the legacy layout.
// Also the HOTP generator of CardOS tokens (one CKO_OTP_KEY object).
// Trace components "CardOSEngine" and "CardosOTP".
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"
#include "TOOL/cardPath.h"

struct Template;
struct TemplateAttr;
struct ListNode;

// Layout kinds (CardContext::layoutKind).
enum : uint32_t {
  CARDOS_LAYOUT_NONE = 0,    // legacy layout of format version 0, no layout, or formatting
  CARDOS_LAYOUT_LEGACY = 4,  // legacy layout with its marker file 6666/0001
  CARDOS_LAYOUT_FORMAT5 = 5  // format5 layout (marker file 6666/5000/0001)
};

// Card data objects (GET DATA tags).
enum : uint8_t {
  CARDOS_DATA_OS_NAME = 0x80,
  CARDOS_DATA_CARD_ID = 0x81,    // bytes 10 to 15: the card's unique number
  CARDOS_DATA_AUTH_KEYS = 0x84,  // ids of the authenticated keys (never cached)
  CARDOS_DATA_PACKAGES = 0x88,   // loaded packages
  CARDOS_DATA_TOTAL_MEM = 0x89,
  CARDOS_DATA_FREE_MEM = 0x8A,
};

// Length of a package descriptor.
constexpr int CARDOS_PACKAGE_DESC_SIZE = 11;

// Paths of the HOTP generator (filled by cardos_Init).
extern CardPath cardosOTPDir;       // 6666/5000/0071
extern CardPath cardosOTPDuration;  // 6666/5000/0071/0C00
extern CardPath cardosOTPProtect;   // 6666/5000/0071/0D00
extern CardPath cardosOTPConfig;    // 6666/5000/0071/0E00
extern CardPath cardosOTPCounter;   // 6666/5000/0071/0F00

// Handles of the HOTP object by layout.
constexpr CK_ULONG CARDOS_OTP_HANDLE_FORMAT5 = 0x250000;
constexpr CK_ULONG CARDOS_OTP_HANDLE_LEGACY = 0x2500;

// ---- Engine operations (also reached through cardosToken) ---------------------

CK_RV cardosProbe(const unsigned char* atr, CK_ULONG atrLen) noexcept;
CK_RV cardosInit(CardContext* ctx, char serial[16]) noexcept;
CK_RV cardosReadSerialNumber(CardContext* ctx, char serial[16]) noexcept;
CK_RV cardosLock(CardContext* ctx) noexcept;
CK_RV cardosGetMarker(CardContext* ctx, unsigned char marker[16]) noexcept;
CK_RV cardosGetTokenTotalMem(CardContext* ctx, CK_ULONG* bytes) noexcept;
CK_RV cardosGetTokenFreeMem(CardContext* ctx, CK_ULONG* bytes) noexcept;
CK_RV cardosGetHardwareCaps(CardContext* ctx, HardwareCaps* caps) noexcept;
CK_RV cardosCheckLoginState(CardContext* ctx) noexcept;
// (cardosSetMarker is declared in card/fsengine.h.)

// ---- Dispatch entries of the HOTP code and the layouts -------------------------

// Silent user login of the card's layout.
CK_RV cardosEnsureLoginUser(CardContext* ctx) noexcept;
// The layout's logout, then both login flags cleared.
CK_RV cardosTransactionLogout(CardContext* ctx) noexcept;
// Whether the card's layout requires a login.
int cardos_LOGIN_REQUIRED(CardContext* ctx) noexcept;

// ---- Feature probes --------------------------------------------------------------

// 1 when the package list (GET DATA 0x88) holds an entry starting with the
// 11-byte descriptor, else 0 (also when the list cannot be read).
int cardosHasPackage(CardContext* ctx, const uint8_t descriptor[CARDOS_PACKAGE_DESC_SIZE]) noexcept;
int cardosHasRsa2048(CardContext* ctx) noexcept;
int cardosHasHmacSha1(CardContext* ctx) noexcept;
int cardosIsSha1Supported(CardContext* ctx) noexcept;
int cardosIsRsa2048Supported(CardContext* ctx) noexcept;
// Token colour from the token firmware, else from the layout.
int getColor(CardContext* ctx) noexcept;
// The questions above for callers that must not take "the card could not be
// asked" for "no" (the format's option completion, the capabilities): 0 with
// the answer, or the error of the card or firmware request (the answer is
// then not to be used). The colour is -1 when the token keeps none.
CK_RV cardosQueryPackage(CardContext* ctx, const uint8_t descriptor[CARDOS_PACKAGE_DESC_SIZE],
                         int* has) noexcept;
CK_RV cardosQueryRsa2048(CardContext* ctx, int* has) noexcept;
CK_RV cardosQueryHmacSha1(CardContext* ctx, int* has) noexcept;
CK_RV cardosQuerySha1Supported(CardContext* ctx, int* supported) noexcept;
CK_RV cardosQueryColor(CardContext* ctx, int* color) noexcept;
// Resets the card (token firmware or slot engine) and selects the master
// file; nothing during a dry run.
CK_RV cardosResetCard(CardContext* ctx) noexcept;

// The token-object attributes of CardOS tokens that do not depend on the
// layout (the layouts answer the rest). 0, or CKR_DEVICE_ERROR when the card
// or token firmware fails the question behind the colour or HMAC-SHA1.
CK_RV cardosReadTokenObjAttr(CardContext* ctx, TemplateAttr* attr) noexcept;

// ---- HOTP ----------------------------------------------------------------------------

int cardosIsOTPSupported(CardContext* ctx) noexcept;
// The HOTP key type check of the layouts: 0 when the token can do OTP,
// CKR_MECHANISM_INVALID when it cannot, or the card's failure when its package
// list cannot be read (a card that cannot be asked is no missing mechanism).
CK_RV cardosOTPKeyTypeSupported(CardContext* ctx) noexcept;
CK_RV cardosCreateOTP(CardContext* ctx, Template* tmpl, EngineHandle* handle) noexcept;
CK_RV cardosDelOTP(CardContext* ctx) noexcept;
// Appends the HOTP handle (a pointer-list value) when the generator exists. Always 0.
CK_RV cardosListOTP(CardContext* ctx, ListNode* found) noexcept;
CK_RV cardosReadOTPAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV cardosWriteOTP(CardContext* ctx, Template* tmpl) noexcept;
// Six ASCII digits of the next HOTP value (no terminator).
CK_RV cardosCalculateOTP(CardContext* ctx, CK_ULONG flag, unsigned char out[6]) noexcept;
