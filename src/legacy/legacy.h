// The legacy on-card layout of CardOS V4 tokens (layout kinds 4 and 0 of the
// CardOS token engine): one application DF 6666 in the master file with
// sub-DFs for configuration (1000), RSA keys (1001), certificates (1002),
// policies (1004), regular objects (5000/0201) and CryptoAPI key containers
// (6000).
//
// The CardOS engine passes every layout operation of a legacy card here; the
// routines reach the card through the cached card file system
// (cardfs/cardfs.h) except the format, which talks to the CardOS command
// layer directly. Results mix CKR_* values and status codes (VX_E_*).
//
// Object handles (16 of the 32 bits used): bits 8 to 13 the object kind,
// bit 15 set for private objects, bits 0 to 7 the number within the kind.
// Fixed handles serve the hardware-feature objects (LEGACY_H_*).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"
#include "TOOL/cardPath.h"
#include "card/fsengine.h"

struct Template;
struct TemplateAttr;
struct ListNode;
struct TokenFormatParams;

// ---- Path constants (filled once by legacy_Init) -------------------------------

extern CardPath legacyDir;               // 6666
extern CardPath legacyMarker;            // 6666/0001
extern CardPath legacyConfigDir;         // 6666/1000
extern CardPath legacyConfigFile;        // 6666/1000/0001
extern CardPath legacyLabelFile;         // 6666/1000/0002 (label, locale's character set)
extern CardPath legacyPinInitForceFile;  // 6666/1000/0003
extern CardPath legacyRetryFile;         // 6666/1000/0004
extern CardPath legacyLabelUtf8File;     // 6666/1000/0005
extern CardPath legacyNewConfigFile;     // 6666/1000/0006
extern CardPath legacyPinAge;            // 6666/1000/AAA0
extern CardPath legacyPinHistory;        // 6666/1000/AAA1
extern CardPath legacyPinPolicies;       // 6666/1000/AAA2
extern CardPath legacyRsaDir;            // 6666/1001
extern CardPath legacyRsaIndexFile;      // 6666/1001/1001
extern CardPath legacyRsaVersionFile;    // 6666/1001/1002
extern CardPath legacyCertDir;           // 6666/1002
extern CardPath legacyCertIndexFile;     // 6666/1002/1002
extern CardPath legacyPolicyDir;         // 6666/1004
extern CardPath legacyPrvCacheFile;      // 6666/1004/0004
extern CardPath legacy2ndPolicyFile;     // 6666/1004/0005
extern CardPath legacyPkcs11Dir;         // 6666/5000/0201
extern CardPath legacyCapi;              // 6666/6000
extern CardPath legacyCapiKcList;        // 6666/6000/ECEC
extern CardPath legacyCapiEnroll;        // 6666/6000/EDED
extern CardPath legacyCapiDefault;       // 6666/6000/EEEE
extern CardPath legacyCapiAux;           // 6666/6000/EFEF
extern CardPath legacyCardModuleKeys;    // 6666/7777/8888 (used by nothing)

// Builds the path constants. Called once at module start by cardos_Init.
void legacy_Init() noexcept;

// ---- Object handles ---------------------------------------------------------------

enum : CK_ULONG {
  LEGACY_H_TOKEN_OBJECT = 0x2000,  // vxckh_TokenObject, always listed
  LEGACY_H_PIN_POLICY = 0x2100,    // vxckh_PinPolicy, when 6666/1000/AAA2 exists
  LEGACY_H_SO_UNLOCK = 0x2200,     // vxckh_SoUnlock, SO present and not FIPS
  LEGACY_H_PRV_CACHING = 0x2300,   // vxckh_PrivateCaching, when login is required
  LEGACY_H_2ND_AUTH = 0x2400,      // vxckh_2ndAuth, always listed
  LEGACY_H_OTP = 0x2500,           // the HOTP key
  LEGACY_H_CAPI = 0x2700,          // vxckh_Capi, always listed
};

// Object kinds (bits 8 to 13 of a handle).
enum : int {
  LEGACY_KIND_PUBLIC = 0,
  LEGACY_KIND_PRIVATE = 1,
  LEGACY_KIND_DES = 2,
  LEGACY_KIND_RC4 = 3,
  LEGACY_KIND_DATA = 4,
  LEGACY_KIND_CERT = 5,
  LEGACY_KIND_DES3 = 7,
  LEGACY_KIND_GENERIC = 8,
  LEGACY_KIND_OTP = 37,
};

inline int legacyHandleKind(CK_ULONG handle) noexcept { return int((handle >> 8) & 0x3F); }
inline bool legacyIsPrivateHandle(CK_ULONG handle) noexcept { return (handle & 0x8000) != 0; }

// ---- Access conditions -------------------------------------------------------------

// Role flags of a token or of a format request.
enum : uint32_t {
  LEGACY_ROLE_USER = 1,       // a user PIN exists
  LEGACY_ROLE_SO = 2,         // an SO PIN exists
  LEGACY_ROLE_FIPS = 4,       // FIPS token
  LEGACY_ROLE_ONE_FACTOR = 8, // no login
  LEGACY_ROLE_VERSION1 = 16,  // format version 1 or higher
};

// Access-condition kinds (what an array is for).
enum : uint32_t {
  LEGACY_AC_USER_PIN = 1,
  LEGACY_AC_SO_PIN = 2,
  LEGACY_AC_MF_USER_KEY = 3,
  LEGACY_AC_MF_SO_KEY = 4,
  LEGACY_AC_MF_OBJECT9 = 5,
  LEGACY_AC_SM_KEY = 6,
  LEGACY_AC_RSA_PUBLIC = 7,
  LEGACY_AC_RSA_PRIVATE = 8,
  LEGACY_AC_2ND_AUTH = 9,
  LEGACY_AC_MF = 10,
  LEGACY_AC_APP_DF = 11,
  LEGACY_AC_OTHER_DF = 12,
  LEGACY_AC_RSA_DF = 13,
  LEGACY_AC_PUBLIC_FILE = 15,
  LEGACY_AC_PRIVATE_FILE = 16,
  LEGACY_AC_CONFIG_FILE = 17,
  LEGACY_AC_USER_FILE = 18,
  LEGACY_AC_MARKER = 19,
  LEGACY_AC_NEW_CONFIG = 21,
};

// Role flags of a format request.
uint32_t roleFlags(TokenFormatParams* params) noexcept;
// Fills the 10-byte CardOS array for the role flags and the AC kind.
void legacyGetAC(uint32_t roles, uint32_t acKind, uint8_t ac[FS_AC_SIZE]) noexcept;
// The same with the role flags of the formatted token.
// 0, or CKR_DEVICE_ERROR when the card does not answer a question the
// conditions depend on (ac is then all "never"): a file is never made under
// conditions weaker than the token asks because one answer was lost.
CK_RV legacyGetTokenAC(CardContext* ctx, uint32_t acKind, uint8_t ac[FS_AC_SIZE]) noexcept;

// ---- Formatting ---------------------------------------------------------------------

// The layout's check of the token-object template of a format request: may
// fill in VXCKA_RSA_AREA_SIZE; 0, or CKR_TEMPLATE_INCONSISTENT (extended
// error 0xFF000001 / 0xFF000002).
CK_RV legacyCheckFormatParameters(CardContext* ctx, Template* tokenTemplate) noexcept;
// Lays the legacy layout onto a card that was just formatted.
CK_RV legacyFormatFS(CardContext* ctx, TokenFormatParams* params) noexcept;

// ---- Token level ----------------------------------------------------------------------

// The objects a search admits. A listing the card did not answer fails
// (CKR_DEVICE_ERROR or the card's failure) rather than leave objects out; a
// file the card reports missing lists nothing.
CK_RV legacyFindObjects(CardContext* ctx, Template* search, ListNode* found) noexcept;
CK_RV legacyCreateObject(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept;
CK_RV legacyDestroyObject(CardContext* ctx, EngineHandle object) noexcept;
CK_RV legacyReadObject(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept;
CK_RV legacyGetObjectSize(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept;
CK_RV legacyWriteObject(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept;
// Always 0; *value answered for the flags the layout knows, else unchanged.
CK_RV legacyGetTokenFlag(CardContext* ctx, CK_FLAGS flag, CK_ULONG* value) noexcept;
// 0, or CKR_MECHANISM_INVALID.
CK_RV legacyGetKeyTypeSupported(CardContext* ctx, CK_KEY_TYPE keyType) noexcept;
// Colour 0 to 8, or -1.
int legacyGetColor(CardContext* ctx) noexcept;
// The same where "the card could not be asked" must not read as "none": -1
// when the card answers that it holds neither configuration file; a card
// that fails the read gives its error (nothing set).
CK_RV legacyQueryColor(CardContext* ctx, int* color) noexcept;
CK_RV legacyReadTokenObjAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
// Writes the token label of the template (needs the user login).
CK_RV legacyWritvIvizuObject(CardContext* ctx, Template* tmpl) noexcept;
CK_RV legacySetTokenLabel(CardContext* ctx, const unsigned char* label, CK_ULONG length) noexcept;
CK_RV legacyReadPrvCacheAttr(CardContext* ctx, TemplateAttr* attr) noexcept;  // always 0
CK_RV legacyWritePrvCacheObject(CardContext* ctx, Template* tmpl) noexcept;
int legacyIsFips(CardContext* ctx) noexcept;
int legacyIsFipsSupported(CardContext* ctx) noexcept;
int legacyHasAdmin(CardContext* ctx) noexcept;
// legacyHasAdmin with a third answer: -1 when the card did not answer.
int legacyAdminState(CardContext* ctx) noexcept;
int legacy_TOKEN_INITIALIZED(CardContext* ctx) noexcept;
// The same questions with a third answer, as token flags ask them: 1 or 0,
// -1 when the card or reader failed to answer (the functions without it read
// that as 0): DF 6666 there, the master file closed, the FIPS byte.
int legacyDirState(CardContext* ctx) noexcept;
int legacyMfState(CardContext* ctx) noexcept;
int legacyFipsState(CardContext* ctx) noexcept;
// 1 when the master file's conditions are set (a format's last write), 0 when
// they are the erased card's or cannot be read.
int legacyMfClosed(CardContext* ctx) noexcept;
int legacy_RNG(CardContext* ctx) noexcept;
// Stores a text of the locale's character set as UTF-8 in the attribute.
void aStore_ascii(TemplateAttr* attr, const char* text, CK_ULONG length) noexcept;

// ---- PINs and login ----------------------------------------------------------------------

// Saved login key: normal token the 24-byte 3DES key and 8 zero bytes; FIPS
// token MD5(PIN) and MD5(MD5(PIN)).
constexpr uint32_t LEGACY_LOGIN_KEY_SIZE = 32;

CK_RV legacyLoginUser(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept;
CK_RV legacyLoginSo(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept;
// Silent re-login from the saved keys: 0, CKR_PIN_LOCKED or CKR_USER_NOT_LOGGED_IN.
CK_RV legacyEnsureLoginUser(CardContext* ctx) noexcept;
CK_RV legacyEnsureLoginSO(CardContext* ctx) noexcept;
// Card-side logout; the engine clears the flags. Saved keys stay.
CK_RV legacyLogout(CardContext* ctx) noexcept;
CK_RV legacySetUserPin(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen,
                       const unsigned char* newPin, CK_ULONG newLen, CK_ULONG historySize) noexcept;
CK_RV legacySetSoPin(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen,
                     const unsigned char* newPin, CK_ULONG newLen) noexcept;
CK_RV legacyInitPin(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen, CK_ULONG retryMax,
                    CK_ULONG toBeChanged) noexcept;
CK_RV legacyUnlockGetChallenge(CardContext* ctx, unsigned char* challenge, CK_ULONG* len) noexcept;
CK_RV legacyUnlockComplete(CardContext* ctx, const unsigned char* response, CK_ULONG responseLen,
                           const unsigned char* newPin, CK_ULONG pinLen, CK_ULONG retryMax,
                           CK_ULONG toBeChanged) noexcept;
// Second-authentication login for the RSA key of the handle.
CK_RV legacyLogin2ndAuthPin(CardContext* ctx, EngineHandle key, const unsigned char* pin,
                            CK_ULONG pinLen) noexcept;
CK_RV legacyLogin2ndAuthKey(CardContext* ctx, uint8_t keyIndex, const uint8_t key[32]) noexcept;
CK_RV legacyCreatePin2ndAuth(CardContext* ctx, uint8_t keyIndex, const unsigned char* pin,
                             CK_ULONG pinLen) noexcept;
CK_RV legacyCreate2ndAuthFipsSM(CardContext* ctx, int selectAppDir) noexcept;
// PIN key objects in the currently selected DF.
CK_RV legacyCreatePinNormal(CardContext* ctx, int so, uint8_t retryMax, const unsigned char* pin,
                            CK_ULONG pinLen) noexcept;
CK_RV legacyCreatePinFips(CardContext* ctx, int mf, int so, uint8_t retryMax, const unsigned char* pin,
                          CK_ULONG pinLen) noexcept;
// VERIFY of a FIPS PIN key under secure messaging.
CK_RV legacyVerifyKeyFips(CardContext* ctx, int mf, int so, const uint8_t key[16]) noexcept;
int legacy_LOGIN_REQUIRED(CardContext* ctx) noexcept;
int legacy_USER_PIN_INITIALIZED(CardContext* ctx) noexcept;
int legacy_USER_PIN_COUNT_LOW(CardContext* ctx) noexcept;
int legacy_USER_PIN_TO_BE_CHANGED(CardContext* ctx) noexcept;
// The four flags above with a third answer: -1 when the card or reader
// failed to answer.
int legacyLoginRequiredState(CardContext* ctx) noexcept;
int legacyUserPinState(CardContext* ctx) noexcept;
int legacyCountLowState(CardContext* ctx) noexcept;
int legacyToBeChangedState(CardContext* ctx) noexcept;
// Byte index (0 user left, 1 user maximum, 2 SO left, 3 SO maximum) of the
// retry-counter file; 0 when it cannot be read.
int legacyGetRetryCounter(CardContext* ctx, int index) noexcept;
uint8_t legacyGet2ndAuthObjID(uint8_t keyIndex) noexcept;

// ---- PIN quality ---------------------------------------------------------------------------

// 0, or CKR_PIN_INVALID when the PIN is one of the last historySize PINs.
CK_RV legacyCheckPinHistory(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen,
                            CK_ULONG historySize) noexcept;
// Records the old PIN (none: only stamps the PIN age).
CK_RV legacyUpdateUserPinHistory(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen,
                                 CK_ULONG historySize) noexcept;
int legacyHasPQ(CardContext* ctx) noexcept;
// legacyHasPQ with a third answer: -1 when the card did not answer.
int legacyPQState(CardContext* ctx) noexcept;
// Days since the last user PIN change.
int32_t legacyGetUserPinAge(CardContext* ctx) noexcept;
CK_RV legacyReadPQAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV legacyWritePQ(CardContext* ctx, Template* tmpl) noexcept;
// CKR_ATTRIBUTE_VALUE_INVALID when a value of the policy template does not fit
// its field of the policy file (ages 16 bits, the rest 8 bits).
CK_RV legacyCheckPQ(Template* policy) noexcept;
// The PIN-policy file image of a policy template; *size in: capacity, out: length.
CK_RV legacyConstructPQ(CardContext* ctx, Template* policy, uint8_t* out, CK_ULONG* size) noexcept;

// ---- RSA keys ----------------------------------------------------------------------------

CK_RV legacyGenKeyPair(CardContext* ctx, CK_ULONG modulusBits, Template* prvTemplate, CK_ULONG publicExponent,
                       EngineHandle* prvKey) noexcept;
CK_RV legacyRsaExecPrv(CardContext* ctx, EngineHandle key, const unsigned char* in, CK_ULONG len,
                       unsigned char* out) noexcept;
CK_RV legacyCheckBrokenPrvKey(CardContext* ctx, EngineHandle key) noexcept;
