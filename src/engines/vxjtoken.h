// The Java Card applet token engine (vxjToken): tokens whose card runs the
// token applet. It recognises the card by its ATR, reads the serial from the
// applet's configuration block, brackets each card transaction, answers the
// capability, memory and token-object queries, formats the applet card and
// hands PIN, object and key work to the format5 layout, which serves both card
// kinds. Beside the engine it holds the applet side of the format5 key
// routines (PIN key objects, retry counters, unblocking, the RSA private-key
// object) and the HOTP generator of applet tokens, which the token firmware
// computes.
//
// Trace components "JavaAppletToken" (engine) and "JavaAppletOTP" (HOTP); the
// key-object routines trace through the applet command layer.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"

struct Template;
struct TemplateAttr;
struct ListNode;
struct PinContext;
struct AppletSmKeys;

// ---- Engine -------------------------------------------------------------------

// The two ATRs of applet cards, compared over exactly 14 bytes.
inline constexpr int VXJ_ATR_SIZE = 14;
extern const uint8_t ATR_JC_BASE[VXJ_ATR_SIZE];
extern const uint8_t ATR_JC_FW_PATCH[VXJ_ATR_SIZE];

// Applet GET DATA tags read by the engine.
enum : uint8_t {
  VXJ_DATA_CFG_BLOCK = 7,
  VXJ_DATA_VERSION = 17,
  VXJ_DATA_TOTAL_MEM = 19,
  VXJ_DATA_FREE_MEM = 20,
  VXJ_DATA_MD_STATE = 22,
  VXJ_DATA_RSA2048 = 23,
  VXJ_DATA_AUTH_KEYS = 32,
};

CK_RV vxjProbe(const unsigned char* atr, CK_ULONG atrLen) noexcept;
CK_RV vxjInit(CardContext* ctx, char serial[16]) noexcept;
CK_RV vxjFinal(CardContext* ctx) noexcept;
CK_RV vxjLock(CardContext* ctx) noexcept;
CK_RV vxjUnlock(CardContext* ctx) noexcept;
CK_RV vxjLogout(CardContext* ctx) noexcept;
CK_RV vxjRsa2ndAuthLogout(CardContext* ctx) noexcept;
// Sets ctx->userLoggedIn / soLoggedIn from the authenticated key references.
CK_RV vxjCheckLoginState(CardContext* ctx) noexcept;
CK_RV vxjGetMarker(CardContext* ctx, unsigned char marker[16]) noexcept;
CK_RV vxjCheckValidFormat(CardContext* ctx) noexcept;
CK_RV vxjGetTokenTotalMem(CardContext* ctx, CK_ULONG* bytes) noexcept;
CK_RV vxjGetTokenFreeMem(CardContext* ctx, CK_ULONG* bytes) noexcept;
CK_RV vxjGetHardwareCaps(CardContext* ctx, HardwareCaps* caps) noexcept;
CK_RV vxjInitToken(CardContext* ctx, TokenFormatParams* params) noexcept;
// One pass of the applet format (dryRun: only count the command bytes).
// otp: whether the token does OTP (asked before the first pass, as a
// question to the card in the middle of a format would leave it half made).
CK_RV vxjFormatToken(CardContext* ctx, uint8_t* state, TokenFormatParams* params, int dryRun,
                     int otp) noexcept;
// 16-byte start key to the 48-byte applet key: AES-128 ECB under the start
// key of the blocks 00..00, 01..01 and 02..02.
CK_RV genStartKey(const uint8_t startKey[16], uint8_t appletKey[48]) noexcept;

// Applet version (GET DATA 17, at least 4 bytes): 1 and the parts, else 0.
int getAppletVersion(CardContext* ctx, int* major, int* minor, int* build) noexcept;
// Answers one token-object attribute for the format5 token level. Always 0.
CK_RV vxjReadTokenObjAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
int vxjHasHmacSha1(CardContext* ctx) noexcept;
int vxjIsOTPSupported(CardContext* ctx) noexcept;
// The same two questions with a third answer: 1 or 0, or -1 when the card,
// reader or token firmware did not answer them (no refusal of the option).
// The HMAC flag of a card without a version file (or one too short to hold
// it) is 0.
int vxjHmacSha1Flag(CardContext* ctx) noexcept;
int vxjOtpSupport(CardContext* ctx) noexcept;
// RSA 2048 (GET DATA 23) with the same three answers.
int vxjRsa2048Support(CardContext* ctx) noexcept;
int vxjIsSha1Supported(CardContext* ctx) noexcept;
int vxjIsRsa2048Supported(CardContext* ctx) noexcept;
int vxj_TOKEN_INITIALIZED(CardContext* ctx) noexcept;
// The same question with a third answer: 1 when the administration DF is
// there, 0 when the card reports it missing, -1 when the card or reader
// failed to answer.
int vxjAdminDirState(CardContext* ctx) noexcept;
int vxjIsFipsSupported(CardContext* ctx) noexcept;

// ---- Applet key objects ----------------------------------------------------------

// The PIN's test and secure-messaging objects (and for the user the
// login-state test 0x63) from a first-set PinContext with derived keys.
CK_RV vxjCreateKey(PinContext* pc, CK_ULONG retryCount) noexcept;
// The second-authentication key 0x32 in the selected key DF.
CK_RV vxjCreate2ndAuthKey(CardContext* ctx, const uint8_t key[24]) noexcept;
CK_RV vxjGetRetry(CardContext* ctx, int so, uint8_t* value) noexcept;
CK_RV vxjGetMaxRetry(CardContext* ctx, int so, uint8_t* value) noexcept;
// Unblocks the user PIN with the new keys; CKR_DEVICE_ERROR (vendor error
// 0xFF00001E) when the retry count differs from the card's maximum.
CK_RV vxjUnblock(PinContext* pc, CK_ULONG retryCount) noexcept;
// Fills keys from the role's saved FIPS login keys; the open's status code
// when none are saved.
CK_RV vxjInitFipsSM(CardContext* ctx, int so, int command, int response, AppletSmKeys* keys) noexcept;
CK_RV vxjCreatePrvKeyDir(CardContext* ctx, int so, const CardPath* path, const uint8_t* ac) noexcept;
CK_RV vxjCreatePrvKey(CardContext* ctx, uint8_t keyRef, uint32_t bits, uint32_t publicExponent,
                      const uint8_t* modulus, const uint8_t* privateExponent, const uint8_t* p, const uint8_t* q,
                      const uint8_t* dp, const uint8_t* dq, const uint8_t* qinv) noexcept;
CK_RV vxjGenKeyPair(CardContext* ctx, uint8_t keyRef, int so, uint32_t bits, uint32_t publicExponent) noexcept;
// CKA_MODULUS and CKA_PUBLIC_EXPONENT of the key's object 0x31.
CK_RV vxjReadPrvKeyAttr(CardContext* ctx, EngineHandle key, TemplateAttr* attr) noexcept;
CK_RV vxjRsaExecPrv(CardContext* ctx, uint32_t length, const uint8_t* in, uint8_t* out) noexcept;

// ---- HOTP ------------------------------------------------------------------------

CK_RV vxjGetOTPCaps(CardContext* ctx, uint32_t* minKeySize, uint32_t* maxKeySize) noexcept;
CK_RV vxjListOTP(CardContext* ctx, ListNode* found) noexcept;
CK_RV vxjCreateOTP(CardContext* ctx, Template* tmpl, EngineHandle* handle) noexcept;
CK_RV vxjReadOTPAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV vxjWriteOTP(CardContext* ctx, Template* tmpl) noexcept;
CK_RV vxjDelOTP(CardContext* ctx) noexcept;
CK_RV vxjCalculateOTP(CardContext* ctx, CK_ULONG zero, unsigned char out[6]) noexcept;
