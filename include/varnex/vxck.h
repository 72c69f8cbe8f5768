/* Vendor PKCS#11 constants of the Varnex module: attribute types (VXCKA_*),
 * the search-only object class and the hardware-feature types of the vendor
 * feature objects. Mechanism (VXCKM_*) and flag (VXCKF_*) values join them
 * here. */
#ifndef VARNEX_VXCK_H
#define VARNEX_VXCK_H

/* ---- Object class used only in searches ----------------------------------
 * A search with this CKA_CLASS finds RSA private keys without login (only the
 * attributes that a private key reveals without login can be matched). */
#define vxcko_ShadowPrivateKey 0x80005001UL

/* ---- Hardware-feature types (CKA_HW_FEATURE_TYPE of CKO_HW_FEATURE) ------- */
#define vxckh_TokenObject    0x80005002UL
#define vxckh_PinPolicy      0x80005003UL
#define vxckh_SoUnlock       0x80005004UL
#define vxckh_PrivateCaching 0x80005005UL
#define vxckh_2ndAuth        0x80005006UL
#define vxckh_Battery        0x80005007UL
#define vxckh_Capi           0x80005008UL

/* ---- CAPI key containers ---------------------------------------------------- */
#define VXCKA_CAPI_KEY_CONTAINER 0x80001301UL
#define VXCKA_CAPI_KEYSIGNATURE  0x80001302UL
#define VXCKA_CAPI_DEFAULT_KC    0x80001901UL
#define VXCKA_CAPI_ENROLL_KC     0x80001902UL
#define VXCKA_CAPI_AUX_KC        0x80001903UL

/* ---- Token object ----------------------------------------------------------- */
#define VXCKA_PRODUCT_NAME          0x80001101UL
#define VXCKA_MODEL                 0x80001102UL
#define VXCKA_FW_REVISION           0x80001104UL
#define VXCKA_HW_INTERNAL           0x80001106UL
#define VXCKA_PRODUCTION_DATE       0x80001107UL
#define VXCKA_CASE_MODEL            0x80001108UL
#define VXCKA_TOKEN_ID              0x80001109UL
#define VXCKA_CARD_ID               0x8000110AUL
#define VXCKA_CARD_TYPE             0x8000110BUL
#define VXCKA_CARD_VERSION          0x8000110CUL
#define VXCKA_COLOR                 0x8000110EUL
#define VXCKA_RETRY_USER            0x80001110UL
#define VXCKA_RETRY_SO              0x80001111UL
#define VXCKA_RETRY_USER_MAX        0x80001112UL
#define VXCKA_RETRY_SO_MAX          0x80001113UL
#define VXCKA_HAS_LCD               0x8000111BUL
#define VXCKA_HAS_SO                0x8000111DUL
#define VXCKA_FIPS                  0x8000111EUL
#define VXCKA_FIPS_SUPPORTED        0x8000111FUL
#define VXCKA_INIT_PIN_REQ          0x80001120UL
#define VXCKA_RSA_2048              0x80001121UL
#define VXCKA_RSA_2048_SUPPORTED    0x80001122UL
#define VXCKA_HMAC_SHA1             0x80001123UL
#define VXCKA_HMAC_SHA1_SUPPORTED   0x80001124UL
#define VXCKA_REAL_COLOR            0x80001125UL
#define VXCKA_MAY_INIT              0x80001126UL
#define VXCKA_MASS_STORAGE_PRESENT  0x80001127UL
#define VXCKA_ONE_FACTOR            0x80001128UL
#define VXCKA_RSA_AREA_SIZE         0x80001129UL
#define VXCKA_FORMAT_VERSION        0x8000112AUL
#define VXCKA_USER_PIN_AGE          0x8000112BUL
#define VXCKA_CARDMODULE_AREA_SIZE  0x8000112CUL
#define VXCKA_HASHVAL               0x8000112DUL
#define VXCKA_OS_NAME               0x8000112EUL
#define VXCKA_MINIDRIVER_COMPATIBLE 0x8000112FUL
#define VXCKA_MASS_STORAGE_SECURED  0x80001130UL
#define VXCKA_INIT_PKI_VERSION      0x80001131UL
#define VXCKA_CRYPTO_LOCK_MODE      0x80001132UL
#define VXCKA_CRYPTO_LOCK_STATE     0x80001133UL
#define VXCKA_USER_PIN_ITER         0x80001134UL
#define VXCKA_OVERRIDE_RETRY_MAX    0x80001135UL
#define VXCKA_VXV_TEMPORARY         0x80001136UL
#define VXCKA_CLIENTLESS_VERSION    0x80001137UL
#define VXCKA_OS_RELEASE_VERSION    0x80001138UL
#define VXCKA_CARD_REVISION         0x80001139UL

/* ---- Ownership, second authentication, destroying --------------------------- */
#define VXCKA_OWNER       0x80001401UL
#define VXCKA_2NDAUTH_PIN 0x80001402UL
#define VXCKA_DESTROYABLE 0x80001403UL

/* ---- PIN policy --------------------------------------------------------------- */
#define VXCKA_PIN_POLICY_TYPE  0x80001201UL
#define VXCKA_PIN_MIN_LEN      0x80001202UL
#define VXCKA_PIN_MIX_CHARS    0x80001203UL
#define VXCKA_PIN_MAX_AGE      0x80001204UL
#define VXCKA_PIN_MIN_AGE      0x80001205UL
#define VXCKA_PIN_WARN_PERIOD  0x80001206UL
#define VXCKA_PIN_HISTORY_SIZE 0x80001207UL
#define VXCKA_PIN_PROXY        0x80001208UL
#define VXCKA_PIN_MAX_REPEATED 0x80001209UL
#define VXCKA_PIN_NUMBERS      0x8000120AUL
#define VXCKA_PIN_UPPER_CASE   0x8000120BUL
#define VXCKA_PIN_LOWER_CASE   0x8000120CUL
#define VXCKA_PIN_SPECIAL      0x8000120DUL

/* ---- Battery (the last four share their values with PIN-policy types) -------- */
#define VXCKA_BATTERY_REPLACEABLE 0x8000120EUL
#define VXCKA_BATTERY_VALUE       0x8000120AUL
#define VXCKA_BATTERY_HW_WARN1    0x8000120BUL
#define VXCKA_BATTERY_HW_WARN2    0x8000120CUL
#define VXCKA_BATTERY_HW_WARN3    0x8000120DUL

/* ---- SO unlock, private caching, second-authentication mode, OTP ------------- */
#define VXCKA_PBA_MECHANISM        0x80001501UL
#define VXCKA_PBA_ITERATION        0x80001502UL
#define VXCKA_PBA_SALT             0x80001503UL
#define VXCKA_CACHE_PRIVATE        0x80001601UL
#define VXCKA_2NDAUTH_CREATE       0x80001701UL
#define VXCKA_OTP_DURATION         0x80001801UL
#define VXCKA_OTP_MAY_SET_DURATION 0x80001802UL

/* ---- PIN-quality flags --------------------------------------------------------
 * One 32-bit word of the PIN rules a PIN broke: the session's ulDeviceError
 * after a PIN check, and error information 3 of VXC_GetErrorInfo. */
#define VXCKF_PIN_MIN_LEN              0x00000001UL
#define VXCKF_PIN_MIX_CHARS            0x00000002UL
#define VXCKF_PIN_MAX_AGE              0x00000004UL
#define VXCKF_PIN_MIN_AGE              0x00000008UL
#define VXCKF_PIN_WARN_PERIOD          0x00000010UL
#define VXCKF_PIN_HISTORY              0x00000020UL
#define VXCKF_PIN_TO_BE_CHANGED        0x00000040UL
#define VXCKF_PIN_MAX_REPEATED         0x00000100UL
#define VXCKF_PIN_FORBIDDEN_NUMBERS    0x00000200UL
#define VXCKF_PIN_FORBIDDEN_UPPER_CASE 0x00000400UL
#define VXCKF_PIN_FORBIDDEN_LOWER_CASE 0x00000800UL
#define VXCKF_PIN_FORBIDDEN_SPECIAL    0x00001000UL
#define VXCKF_PIN_ENFORCE_NUMBERS      0x00002000UL
#define VXCKF_PIN_ENFORCE_UPPER_CASE   0x00004000UL
#define VXCKF_PIN_ENFORCE_LOWER_CASE   0x00008000UL
#define VXCKF_PIN_ENFORCE_SPECIAL      0x00010000UL

/* ---- VXC_DeviceIOCTL and VXC_TokenIOCTL codes ---------------------------------- */
#define VXC_DEVICE_IOCTL_PLUG_IN         1UL  /* pInput: zero-terminated token file path */
#define VXC_DEVICE_IOCTL_PLUG_OUT        2UL  /* pInput: optional delete-file byte */
#define VXC_DEVICE_IOCTL_READER_NAME     3UL
#define VXC_DEVICE_IOCTL_GET_EMULATE     4UL
#define VXC_DEVICE_IOCTL_SET_EMULATE     5UL
#define VXC_DEVICE_IOCTL_CHECK_NAME      6UL  /* pInput: zero-terminated name */
#define VXC_DEVICE_IOCTL_PLUG_IN_PREVIEW 10UL
#define VXC_TOKEN_IOCTL_PIN_EVALUATE     1UL  /* pOutput: CK_ULONG quality score 0..100 */
#define VXC_TOKEN_IOCTL_CHECK_BROKEN_KEY 2UL
#define VXC_TOKEN_IOCTL_PIN_GENERATE     3UL
#define VXC_TOKEN_IOCTL_SET_PROGRESS     4UL  /* pInput: a VXC_PROGRESS_CALLBACK, pointer wide */

/* The formatting progress callback set by VXC_TOKEN_IOCTL_SET_PROGRESS: the
 * context is the formatting session's handle, percent runs 0..100. */
typedef unsigned long (*VXC_PROGRESS_CALLBACK)(unsigned long context, unsigned long percent);

/* ---- Vendor mechanisms ----------------------------------------------------------
 * VXCKM_PIN_DES3_KEY_GEN: C_GenerateKey of a 24-byte DES3 key derived from a
 * PIN text given as the mechanism parameter (the PIN-to-key form of the legacy
 * card layouts). */
#define VXCKM_PIN_DES3_KEY_GEN 0x80006001UL

/* ---- PBKDF2 parameter (PKCS #11 v2.20 layout, native widths) --------------------
 * ulPasswordLen points at the password length, as the standard declares it. */
#include <p11-kit/pkcs11.h>
#ifndef CKZ_SALT_SPECIFIED
#define CKZ_SALT_SPECIFIED 0x00000001UL
#endif
#ifndef CKP_PKCS5_PBKD2_HMAC_SHA1
#define CKP_PKCS5_PBKD2_HMAC_SHA1 0x00000001UL
#endif
typedef struct CK_PKCS5_PBKD2_PARAMS {
  CK_ULONG saltSource;
  CK_VOID_PTR pSaltSourceData;
  CK_ULONG ulSaltSourceDataLen;
  CK_ULONG iterations;
  CK_ULONG prf;
  CK_VOID_PTR pPrfData;
  CK_ULONG ulPrfDataLen;
  CK_UTF8CHAR_PTR pPassword;
  CK_ULONG_PTR ulPasswordLen;
} CK_PKCS5_PBKD2_PARAMS;
typedef CK_PKCS5_PBKD2_PARAMS* CK_PKCS5_PBKD2_PARAMS_PTR;

#endif
