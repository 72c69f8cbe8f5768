/* The module's helper exports (key and certificate pairing, CryptoAPI special
 * keys, token clearing, software token plug-in, product text) and the
 * extended token interface KRAL_*: token information and search, battery,
 * OTP keys, PIN calls, unblocking and token initialisation, with the KRAL
 * results and attribute numbers. All of them are clients of the module's own
 * C_* and VXC_* calls. */
#ifndef VARNEX_KRAL_H
#define VARNEX_KRAL_H

#include <p11-kit/pkcs11.h>

#include "varnex/vxdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- KRAL results ------------------------------------------------------------ */
#define KRALR_OTP_NOT_FOUND  0x80000101UL /* the token holds no OTP key */
#define KRALR_OTP_EXISTS     0x80000102UL /* the token holds an OTP key already */
#define KRALR_PIN_POLICY     0x80000201UL /* the new PIN breaks the PIN policy */
#define KRALR_PIN_EXPIRED    0x80000203UL /* the user PIN has expired or must be changed (also a warning code) */
#define KRALR_PIN_TOO_YOUNG  0x80000204UL /* the user PIN is too young to be changed */
#define KRALR_CANCELLED      0x80000301UL /* the user cancelled the PIN dialog */

/* ---- KRAL slot attributes (KRAL_GetSlotInfo) ----------------------------------- */
#define KRALA_SLOT_KIND        0x80001001UL /* CK_ULONG: KRAL_SLOT_KIND_* */
#define KRALA_SLOT_DESCRIPTION 0x80001002UL /* text: reader name or token file name */
#define KRAL_SLOT_KIND_MAKER_READER 1UL     /* hardware slot of the maker's reader driver */
#define KRAL_SLOT_KIND_READER       2UL     /* any other hardware slot */
#define KRAL_SLOT_KIND_SOFTWARE     3UL     /* not a hardware slot */

/* ---- KRAL token attributes (KRAL_GetTokenInfo, KRAL_FindTokens, KRAL_InitToken).
 * Beside these, CKA_LABEL and the token object's VXCKA_* attributes. */
#define KRALA_FW_VERSION        0x80001103UL /* 2 bytes: major, minor */
#define KRALA_HW_VERSION        0x80001105UL /* 2 bytes: major, minor */
#define KRALA_SERIAL            0x8000110DUL /* 16 characters, blank padded */
#define KRALA_RSA_AREA          0x8000110FUL /* KRAL_InitToken, CK_ULONG: number of RSA keys */
#define KRALA_NEW_USER_PIN      0x80001114UL /* KRAL_InitToken: new user PIN */
#define KRALA_NEW_SO_PIN        0x80001115UL /* KRAL_InitToken: new SO PIN */
#define KRALA_LOGIN_PIN         0x80001116UL /* KRAL_InitToken: PIN to log in with before formatting */
#define KRALA_OLD_START_KEY     0x80001117UL /* KRAL_InitToken: old start-key password */
#define KRALA_NEW_START_KEY     0x80001118UL /* KRAL_InitToken: new start-key password */
#define KRALA_USER_PIN_KEEP     0x80001119UL /* KRAL_InitToken, CK_BBOOL: false, the user PIN must be changed */
#define KRALA_ALWAYS_FALSE      0x8000111AUL /* CK_BBOOL, always false */
#define KRALA_PIN_INITIALIZED   0x8000111CUL /* CK_BBOOL: the user PIN is initialised */

/* ---- KRAL OTP attributes ------------------------------------------------------- */
#define KRALA_OTP_MECHANISM     0x80001301UL /* CK_ULONG, KRAL_OTP_MECH_HOTP */
#define KRALA_OTP_COUNTER       0x80001302UL /* CK_ULONG: low 32 bits of the counter */
#define KRALA_OTP_DURATION      0x80001303UL /* CK_ULONG, default 25 */
#define KRALA_OTP_KEY           0x80001304UL /* key value, write-only */
#define KRALA_OTP_FLAG_5        0x80001305UL /* CK_BBOOL, always true */
#define KRALA_OTP_FLAG_6        0x80001306UL /* CK_BBOOL, always false */
#define KRALA_OTP_FLAG_7        0x80001307UL /* CK_BBOOL, always true */
#define KRALA_OTP_MAY_SET_DURATION 0x80001308UL /* CK_BBOOL, default true */
#define KRAL_OTP_MECH_HOTP      1UL

/* KRAL_OTP_Execute modes. */
#define KRAL_OTP_MODE_NEXT         1UL   /* next value, counter advances */
#define KRAL_OTP_MODE_NO_COUNTER   2UL   /* value of the counter excluded */
#define KRAL_OTP_MODE_NEXT_ALT     129UL /* same as KRAL_OTP_MODE_NEXT */

/* Length of an OTP output: six characters and a terminating zero. */
#define KRAL_OTP_LENGTH 7UL

/* KRAL_OTP_GetMechanismInfo fills six CK_ULONG: mechanism, minimum and maximum
 * key size, OTP length (6), default duration (25), and 109. */
#define KRAL_OTP_MECHANISM_INFO_WORDS 6

/* KRAL_Login fills four CK_ULONG: warning code (KRALR_PIN_EXPIRED or 0), PIN
 * age in days, age at which the warning period starts, maximum age. */
#define KRAL_PIN_INFO_WORDS 4

/* KRAL_InitToken progress steps. */
#define KRAL_PROGRESS_SESSION     5UL
#define KRAL_PROGRESS_LOGIN_TRIED 6UL
#define KRAL_PROGRESS_LOGGED_IN   7UL
#define KRAL_PROGRESS_BEFORE_TO   8UL
#define KRAL_PROGRESS_TO_CREATED  9UL
#define KRAL_PROGRESS_OLD_KEY     10UL
#define KRAL_PROGRESS_NEW_KEY     11UL
#define KRAL_PROGRESS_USER_PIN    12UL
#define KRAL_PROGRESS_PIN_POLICY  13UL
#define KRAL_PROGRESS_FORMATTED   100UL

typedef CK_RV (*KRAL_UNBLOCK_CALLBACK)(CK_VOID_PTR pContext, CK_BYTE_PTR pChallenge, CK_BYTE_PTR pResponse);
typedef CK_RV (*KRAL_UNBLOCK_CALLBACK_OLD)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pChallenge, CK_BYTE_PTR pResponse);
typedef CK_RV (*KRAL_PROGRESS_CALLBACK)(CK_VOID_PTR pContext, CK_ULONG step);

/* ---- Helper exports -------------------------------------------------------------- */
VX_EXPORT CK_RV vxListKeys(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phKeyList, CK_ULONG_PTR pulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV vxClearToken(CK_SESSION_HANDLE hSession) VX_NOEXCEPT;
VX_EXPORT CK_RV vxGetFreeSoftwareSlot(CK_SLOT_ID_PTR pSlotID) VX_NOEXCEPT;
VX_EXPORT CK_RV vxWipeFile(const char* pFileName) VX_NOEXCEPT;
VX_EXPORT CK_RV vxGetProductInfo(char* pBuffer, CK_ULONG_PTR pulLen) VX_NOEXCEPT;
VX_EXPORT CK_RV vxPluginSoftwarvIvizu(const char* pFileName, CK_BBOOL silent, CK_SESSION_HANDLE_PTR phSession) VX_NOEXCEPT;
VX_EXPORT CK_RV vxGetCertificateOfKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                                      CK_OBJECT_HANDLE_PTR phCertificate) VX_NOEXCEPT;
VX_EXPORT CK_RV vxGetKeyOfCertificate(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hCertificate,
                                      CK_OBJECT_HANDLE_PTR phKey) VX_NOEXCEPT;
VX_EXPORT CK_RV vxCheckSetSpecialKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE type) VX_NOEXCEPT;
VX_EXPORT CK_RV vxSetSpecialKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE type) VX_NOEXCEPT;
VX_EXPORT CK_RV vxGetSpecialKey(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_TYPE type, CK_OBJECT_HANDLE_PTR phKey) VX_NOEXCEPT;
VX_EXPORT CK_RV vxUpdatePathForTalvorShared(void) VX_NOEXCEPT;

/* ---- KRAL: library, slot and token information, search, naming ------------------- */
VX_EXPORT CK_RV KRAL_GetLibraryInfo(CK_VERSION_PTR pApiVersion, CK_VERSION_PTR pLibraryVersion) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_GetSlotInfo(CK_SLOT_ID slotID, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_GetTokenInfo(CK_SLOT_ID slotID, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_FindTokens(CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_LocatvIvizu(CK_BYTE_PTR pSerial, CK_ULONG ulSerialLen, CK_SLOT_ID_PTR pSlotID) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_SetTokenName(CK_SESSION_HANDLE hSession, const char* pLabel) VX_NOEXCEPT;

/* ---- KRAL: battery (the arguments of the unsupported calls are not read) ----------- */
VX_EXPORT CK_RV KRAL_BI_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_BI_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_BI_Check(CK_SESSION_HANDLE hSession) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_BI_Destroy(CK_SESSION_HANDLE hSession) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_BI_Create(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_BI_Save(CK_SESSION_HANDLE hSession) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_BI_Restore(CK_SESSION_HANDLE hSession) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_BI_Recalibrate(CK_SESSION_HANDLE hSession) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_BI_GetConfig(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_Server_BI_EstimateValue(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_ULONG_PTR pValue) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_Server_BI_EstimateRetainDays(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                                  CK_ULONG_PTR pDays) VX_NOEXCEPT;

/* ---- KRAL: OTP keys -------------------------------------------------------------- */
VX_EXPORT CK_RV KRAL_OTP_Create(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_OTP_Destroy(CK_SESSION_HANDLE hSession) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_OTP_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_OTP_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_OTP_Execute(CK_SESSION_HANDLE hSession, CK_ULONG mode, CK_BYTE_PTR pOtp, CK_ULONG_PTR pulOtpLen) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_OTP_GetMechanismList(CK_SLOT_ID slotID, CK_ULONG_PTR pMechanismList, CK_ULONG_PTR pulCount) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_OTP_GetMechanismInfo(CK_SLOT_ID slotID, CK_ULONG mechanism, CK_ULONG_PTR pInfo) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_Server_OTP_Calculate(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_BYTE_PTR pOtp,
                                          CK_ULONG_PTR pulOtpLen) VX_NOEXCEPT;

/* ---- KRAL: PINs, unblocking, initialisation ------------------------------------------ */
VX_EXPORT CK_RV KRAL_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                           CK_ULONG_PTR pPinInfo) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                            CK_ULONG ulNewLen) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_SetPINEx(void) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_UnblockPINEx(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen,
                                  KRAL_UNBLOCK_CALLBACK callback, CK_VOID_PTR pContext) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_UnblockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen,
                                KRAL_UNBLOCK_CALLBACK_OLD oldCallback) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_Server_Unblock(CK_UTF8CHAR_PTR pSoPin, CK_ULONG ulSoPinLen, CK_BYTE_PTR pChallenge,
                                    CK_BYTE_PTR pResponse) VX_NOEXCEPT;
VX_EXPORT CK_RV KRAL_InitToken(CK_SLOT_ID slotID, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_VOID_PTR pContext,
                               KRAL_PROGRESS_CALLBACK progress) VX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
