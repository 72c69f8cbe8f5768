// Template helpers shared by the KRAL calls: argument checks of caller
// templates, copies and comparison, typed value access, the answer folding of
// per-attribute results, and small searches and reads through the module's
// own exported calls.
//
// Folding: the running result starts at CKR_OK. kralSet answers one attribute
// (a too short buffer makes the result CKR_BUFFER_TOO_SMALL unless it already
// is CKR_ATTRIBUTE_SENSITIVE or CKR_ATTRIBUTE_TYPE_INVALID); kralAttrError
// folds an attribute's error (CKR_ATTRIBUTE_SENSITIVE over
// CKR_ATTRIBUTE_TYPE_INVALID over the latest other error).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

// CKR_ARGUMENTS_BAD for a null template with a count, or an attribute with a
// length and a null pValue.
CK_RV pkcs11_CheckBadReadTemplate(const CK_ATTRIBUTE* t, CK_ULONG count) noexcept;
// CKR_TEMPLATE_INCONSISTENT when a type occurs twice.
CK_RV pkcs11_CheckDupTemplate(const CK_ATTRIBUTE* t, CK_ULONG count) noexcept;
// One module heap block: the entries followed by the values; null when out
// of memory (or for counts and lengths that cannot be sized). vxFreeMemory frees it.
CK_ATTRIBUTE* pkcs11_dupTemplate(const CK_ATTRIBUTE* t, CK_ULONG count) noexcept;
bool pkcs11_equTemplate(const CK_ATTRIBUTE* a, CK_ULONG na, const CK_ATTRIBUTE* b, CK_ULONG nb) noexcept;
// Exactly 1 byte, respectively one CK_ULONG; else CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV pkcs11_getB(const CK_ATTRIBUTE* a, CK_BBOOL* value) noexcept;
CK_RV pkcs11_getL(const CK_ATTRIBUTE* a, CK_ULONG* value) noexcept;

void pkcs11_set(CK_RV* result, CK_ATTRIBUTE* a, const void* data, CK_ULONG length) noexcept;
void pkcs11_setL(CK_RV* result, CK_ATTRIBUTE* a, CK_ULONG value) noexcept;
void pkcs11_setB(CK_RV* result, CK_ATTRIBUTE* a, bool value) noexcept;
void pkcs11_setV(CK_RV* result, CK_ATTRIBUTE* a, CK_VERSION value) noexcept;
void pkcs11_attrError(CK_RV* result, CK_ATTRIBUTE* a, CK_RV error) noexcept;
// Folds an error into the result without touching an attribute.
void pkcs11_foldError(CK_RV* result, CK_RV error) noexcept;

// The hardware feature object of the type (handle 0 when none). The search is
// always finalised.
CK_RV pkcs11_findFeature(CK_SESSION_HANDLE hSession, CK_HW_FEATURE_TYPE type, CK_OBJECT_HANDLE* hObject) noexcept;
// A CK_ULONG attribute, 0 on any error.
CK_ULONG pkcs11_read(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) noexcept;
// Of the token object, respectively the PIN-policy object; 0 when missing.
CK_ULONG pkcs11_readTO(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_TYPE type) noexcept;
CK_ULONG pkcs11_readPQ(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_TYPE type) noexcept;

// Runs the sign operation initialised on the session with CKM_HOTP and takes
// the six OTP characters and a zero byte into out (7 bytes).
CK_RV kralOtpSign(CK_SESSION_HANDLE hSession, unsigned char out[7]) noexcept;
