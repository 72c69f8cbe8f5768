// Token formatting: the format request that C_InitToken and a formatting
// session (VXC_InitTokenInit ... VXC_InitTokenFinal) build and hand to the
// token engine's InitToken.
//
// The two PINs of a request live in protected memory (encrypted while
// closed); an engine copies a PIN out with formatGetPin for the moment it
// needs it and wipes its copy. formatFree wipes and frees everything.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/pkcs.h"
#include "varnex/vxck.h"
#include "varnex/vxprotect.h"

// Largest PIN a request holds, in bytes.
constexpr CK_ULONG FORMAT_PIN_MAX = 255;

struct TokenFormatParams {
  Template tokenObject;  // token object (vxckh_TokenObject): format options and CKA_LABEL
  Template battery;      // battery feature object; may stay empty
  Template pinPolicy;    // PIN policy feature object; may stay empty
  Template secondAuth;   // second-authentication feature object
  Template prvCaching;   // private caching feature object
  Template oldKey;       // start key labelled "OLDKEY"
  Template newKey;       // start key labelled "NEWKEY"
  uint32_t toBeChanged;  // the user must change the PIN at first use (also: no format-time policy check)
  VX_PROTECT_HANDLE userPin;  // user PIN to set, null none
  CK_ULONG userPinLen;        // 0 = no user PIN
  CK_ULONG userRetryMax;
  VX_PROTECT_HANDLE soPin;  // SO PIN, null none
  CK_ULONG soPinLen;        // 0 = no SO PIN given
  CK_ULONG soRetryMax;
  VXC_PROGRESS_CALLBACK progress;  // null = none
  CK_ULONG progressContext;        // the session handle passed back to progress
};

// Zeroes the record and makes the seven templates empty.
void formatInit(TokenFormatParams* params) noexcept;
// Frees the templates and the PINs (all wiped) and zeroes the record.
void formatFree(TokenFormatParams* params) noexcept;
// Copies the user PIN (user true) or the SO PIN into out (FORMAT_PIN_MAX + 1
// bytes, zero terminated) and its length into *len (0 when none). The caller
// wipes out. CKR_OK or the protected-memory failure.
CK_RV formatGetPin(const TokenFormatParams* params, bool user, unsigned char* out, CK_ULONG* len) noexcept;
// Stores a copy of pin as the request's SO PIN (replacing one held before).
CK_RV formatSetSoPin(TokenFormatParams* params, const unsigned char* pin, CK_ULONG len) noexcept;

// Completes a request: token-object, second-authentication and private-caching
// defaults where empty, and the label as the token object's CKA_LABEL.
CK_RV adjustFormatObjects(TokenFormatParams* params, const unsigned char* label, CK_ULONG labelLen) noexcept;
// Format-time check of the user PIN against the requested PIN policy.
CK_RV ensurePinPolicy(TokenFormatParams* params) noexcept;
// C_CreateObject in a formatting session: stores a feature-object or
// start-key template in the request; no object is made (*phObject = 0).
CK_RV obCreate_Format(PkcsSession* session, Template* t, CK_OBJECT_HANDLE* phObject) noexcept;

// Hooks of the PIN and control calls on a formatting session.
bool formatIsOneFactor(PkcsSession* session) noexcept;
CK_RV formatSetUserPin(PkcsSession* session, VX_PROTECT_HANDLE pin, CK_ULONG pinLen, CK_ULONG retryMax,
                       CK_ULONG toBeChanged) noexcept;
CK_RV formatSetProgressCallback(PkcsSession* session, VXC_PROGRESS_CALLBACK callback, CK_ULONG context) noexcept;
