/* Vendor extension interface of the Varnex module: the VXC_* entry points,
 * their function table (reached through VXC_GetFunctionListEx), and the vendor
 * result and error-information codes. */
#ifndef VARNEX_VXC_H
#define VARNEX_VXC_H

#include <p11-kit/pkcs11.h>

#include "varnex/vxdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Vendor results ------------------------------------------------------- */
#define VXCKR_NOT_FOUND      0x81000001UL /* an item that was looked for does not exist */
/* Both results have the top bit set, which puts them in the range Cryptoki reserves for vendors
   (CKR_VENDOR_DEFINED, 0x80000000), so they cannot collide with a standard CKR_ value. */
#define VXCKR_ALREADY_EXISTS 0x81000002UL /* an item to be added exists already */

/* ---- Error information (VXC_GetErrorInfo codes) ----------------------------- */
#define VXC_ERRINFO_EXTENDED    0 /* vendor extended error, VXC_EXT_* below, 0 none */
/* Two numberings share this entry: errno values are small positive numbers, while PC/SC errors
   start at 0x80100001. */
#define VXC_ERRINFO_SYSTEM      1 /* raw errno or PC/SC result behind the last converted failure */
/* A 9000 response does not replace the value, so what is read here may stem from a command before
   the last one. */
#define VXC_ERRINFO_STATUS_WORD 2 /* status word of the last card response other than 9000 */
/* The value is a set of flags and several rules can be broken at once, so test single bits instead
   of comparing the whole value. */
#define VXC_ERRINFO_PIN_QUALITY 3 /* VXCKF_PIN_* flags of the PIN rules the last checked PIN broke */

/* Extended error codes (error information 0). */
#define VXC_EXT_LEGACY_NO_FIPS              0xFF000001UL
/* These codes start at 0xFF000001 and the VXCKR_ results at 0x81000001, so the two sets do not
   overlap. They still fit in 32 bits, but a signed 32-bit variable would turn them negative. */
#define VXC_EXT_LEGACY_FIPS_VERSION         0xFF000002UL
#define VXC_EXT_FORMAT_TYPE_UNSUPPORTED     0xFF000003UL
#define VXC_EXT_FIPS_ONE_FACTOR             0xFF000004UL
#define VXC_EXT_ONE_FACTOR_UNSUPPORTED      0xFF000005UL
#define VXC_EXT_LEGACY_NEEDS_USER_PIN       0xFF000006UL
#define VXC_EXT_HMAC_SHA1_UNSUPPORTED       0xFF000007UL
#define VXC_EXT_RSA2048_UNSUPPORTED         0xFF000008UL
#define VXC_EXT_ONE_FACTOR_2NDAUTH          0xFF000009UL
#define VXC_EXT_RSA2048_AND_OTP             0xFF00000AUL
#define VXC_EXT_APPLET_NO_LOCK_MODE         0xFF00000BUL
#define VXC_EXT_F5_FORMAT_TYPE_OS           0xFF00000CUL
#define VXC_EXT_F5_NO_FIPS                  0xFF00000DUL
#define VXC_EXT_F5_FIPS_RSA2048             0xFF00000EUL
#define VXC_EXT_APPLET_NO_OTP               0xFF00000FUL
#define VXC_EXT_APPLET_NO_FIPS              0xFF000010UL
#define VXC_EXT_POLICY_WARN_ABOVE_MAX_USAGE 0xFF000011UL
#define VXC_EXT_POLICY_WARN_BELOW_MIN_USAGE 0xFF000012UL
#define VXC_EXT_POLICY_NO_COMPLEXITY        0xFF000013UL
#define VXC_EXT_POLICY_FORBIDDEN_CONFLICT   0xFF000014UL
/* The numbering jumps here from 0x14 to 0x18, and further down from 0x1A to 0x1D, so the low byte
   cannot serve as an index into a dense table of messages. */
#define VXC_EXT_SOFT_BINDING_FAILED         0xFF000018UL
#define VXC_EXT_SOFT_SERIAL_PRESENT         0xFF000019UL
#define VXC_EXT_NO_FREE_SOFT_SLOT           0xFF00001AUL
#define VXC_EXT_FORMAT_START_KEY_REFUSED    0xFF00001DUL
#define VXC_EXT_APPLET_UNBLOCK_MISMATCH     0xFF00001EUL

/* VXC_SetProperty flags: bit 0 sets the value for the calling thread only. */
#define VXC_PROP_THREAD 1UL

/* ---- Entry points ------------------------------------------------------------ */
typedef struct VXC_FUNCTION_LIST VXC_FUNCTION_LIST;
/* The pointer types come before the struct body because the first entry point takes a pointer to a
   table pointer; an incomplete type is enough for that. */
typedef VXC_FUNCTION_LIST* VXC_FUNCTION_LIST_PTR;
typedef VXC_FUNCTION_LIST_PTR* VXC_FUNCTION_LIST_PTR_PTR;

/* Each entry hands X a name and a parenthesised parameter list. The parentheses keep the commas
   between parameters inside one macro argument. The list yields only prototypes and pointer types:
   a new entry also needs a member written by hand in the table below and a new slot count. */
#define VXC_FUNCTIONS(X)                                                                                         \
  X(VXC_GetFunctionListEx, (VXC_FUNCTION_LIST_PTR_PTR ppFunctionListEx))                                         \
  X(VXC_DeviceIOCTL, (CK_SLOT_ID slotID, CK_ULONG code, CK_BYTE_PTR pInput, CK_ULONG ulInputLen,                 \
                      CK_BYTE_PTR pOutput, CK_ULONG_PTR pulOutputLen))                                           \
  X(VXC_TokenIOCTL, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG code, CK_BYTE_PTR pInput,    \
                     CK_ULONG ulInputLen, CK_BYTE_PTR pOutput, CK_ULONG_PTR pulOutputLen))                       \
  X(VXC_CreateTracker, (CK_ULONG_PTR pTracker, CK_ULONG reserved))                                               \
  X(VXC_DestroyTracker, (CK_ULONG hTracker))                                                                     \
  X(VXC_BeginTransaction, (CK_SESSION_HANDLE hSession))                                                          \
  X(VXC_EndTransaction, (CK_SESSION_HANDLE hSession))                                                            \
  X(VXC_GetProperty, (const char* name, CK_VOID_PTR pBuffer, CK_ULONG_PTR pulBufferLen, CK_VOID_PTR pReserved))  \
  X(VXC_SetProperty, (const char* name, CK_VOID_PTR pBuffer, CK_ULONG ulBufferLen, CK_FLAGS flags,               \
                      CK_VOID_PTR pReserved))                                                                    \
  X(VXC_CreateVirtualSession, (CK_SESSION_HANDLE_PTR phSession))                                                 \
  X(VXC_PrepareSoftwarvIvizu, (const char* pFileName, CK_ULONG reserved))                                        \
  X(VXC_SingleLogonGetPin, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG_PTR pulPinLen))           \
  X(VXC_InitTokenInit, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_ULONG ulRetryCounter,     \
                        CK_UTF8CHAR_PTR pLabel, CK_SESSION_HANDLE_PTR phSession))                                \
  X(VXC_InitTokenFinal, (CK_SESSION_HANDLE hSession))                                                            \
  X(VXC_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_ULONG ulRetryCounter,  \
                  CK_BBOOL toBeChanged))                                                                         \
  X(VXC_UnlockGetChallenge, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pChallenge, CK_ULONG_PTR pulChallengeLen))  \
  X(VXC_UnlockComplete, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pResponse, CK_ULONG ulResponseLen,              \
                         CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_ULONG ulRetryCounter, CK_BBOOL toBeChanged)) \
  X(VXC_SingleLogonClearPin, (CK_SESSION_HANDLE hSession))                                                       \
  X(VXC_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldDomainPin, CK_ULONG ulOldDomainPinLen,          \
                 CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen))          \
  X(VXC_CheckFeature, (CK_ULONG ulFeatureCode))                                                                  \
  X(VXC_GetErrorInfo, (CK_ULONG code, CK_ULONG_PTR pParameter))

/* For VXC_EndTransaction this yields the exported prototype taking a CK_SESSION_HANDLE, and the
   pointer type VXC_EndTransaction_t with the same parameters. Both come from one parameter list,
   so they cannot drift apart. The pointer type does not carry VX_NOEXCEPT. */
#define VXC_DECLARE_(name, args) \
  VX_EXPORT CK_RV name args VX_NOEXCEPT; \
  typedef CK_RV(*name##_t) args;
/* This expansion has to precede the table, whose members are declared with the _t types it
   creates. */
VXC_FUNCTIONS(VXC_DECLARE_)
#undef VXC_DECLARE_

/* The vendor function table: version {1, 2}, then 23 slots. Slots 20 and 21
 * are empty. */
struct VXC_FUNCTION_LIST {
  /* The version precedes the slots and is not counted among them. With 8-byte pointers and natural
     alignment, padding puts slot 0 at offset 8 and slot n at 8 + 8 * n, so slot 22 lies at 184. */
  CK_VERSION version;
  /* The order of the members is the binary interface: a caller compiled against this header
     reaches a function by its offset. Inserting, removing or swapping a member would make such a
     caller jump to the wrong function. */
  VXC_GetFunctionListEx_t VXC_GetFunctionListEx;       /* 0 */
  VXC_DeviceIOCTL_t VXC_DeviceIOCTL;                   /* 1 */
  VXC_TokenIOCTL_t VXC_TokenIOCTL;                     /* 2 */
  VXC_CreateTracker_t VXC_CreateTracker;               /* 3 */
  VXC_DestroyTracker_t VXC_DestroyTracker;             /* 4 */
  VXC_BeginTransaction_t VXC_BeginTransaction;         /* 5 */
  VXC_EndTransaction_t VXC_EndTransaction;             /* 6 */
  VXC_GetProperty_t VXC_GetProperty;                   /* 7 */
  VXC_SetProperty_t VXC_SetProperty;                   /* 8 */
  VXC_CreateVirtualSession_t VXC_CreateVirtualSession; /* 9 */
  VXC_PrepareSoftwarvIvizu_t VXC_PrepareSoftwarvIvizu; /* 10 */
  VXC_SingleLogonGetPin_t VXC_SingleLogonGetPin;       /* 11 */
  VXC_InitTokenInit_t VXC_InitTokenInit;               /* 12 */
  VXC_InitTokenFinal_t VXC_InitTokenFinal;             /* 13 */
  VXC_InitPIN_t VXC_InitPIN;                           /* 14 */
  VXC_UnlockGetChallenge_t VXC_UnlockGetChallenge;     /* 15 */
  VXC_UnlockComplete_t VXC_UnlockComplete;             /* 16 */
  VXC_SingleLogonClearPin_t VXC_SingleLogonClearPin;   /* 17 */
  VXC_SetPIN_t VXC_SetPIN;                             /* 18 */
  VXC_CheckFeature_t VXC_CheckFeature;                 /* 19 */
  /* The two placeholders keep VXC_GetErrorInfo at slot 22; without them it would move up to slot
     20. A caller that walks the table by index has to skip them. */
  void* reserved20;                                    /* 20: empty */
  void* reserved21;                                    /* 21: empty */
  VXC_GetErrorInfo_t VXC_GetErrorInfo;                 /* 22 */
};

/* The count is the 21 functions of VXC_FUNCTIONS plus the two empty slots. Nothing ties it to the
   struct at compile time, so change both together. */
#define VXC_FUNCTION_LIST_SLOTS 23

#ifdef __cplusplus
}
#endif

#endif
