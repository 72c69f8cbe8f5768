// Login state of a token record and the PIN entry points' shared routines.
//
// A token record's login state is -1 (nobody), 0 (SO) or 1 (user); a
// context-specific login of one key sets its second-authentication flag. The
// last good user PIN and second-authentication PIN are kept in protected
// memory (locked and encrypted) for the re-check of C_Login and the
// second-authentication dialog.
//
// Everything here runs inside an exported call that owns the token.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"

// The two fixed logon texts shared with the companion programs that send
// them, 36 characters in GUID form: a build setting (VARNEX_LOGON_TEXTS_FILE,
// else texts made in the build tree), reaching the code through a generated
// header.
#include "vx_logon_texts_gen.h"
static_assert(sizeof(VX_ONE_FACTOR_LOGON_TEXT) == 37, "the one-factor logon text has 36 characters");
static_assert(sizeof(VX_SINGLE_LOGON_MARKER_TEXT) == 37, "the single-logon marker text has 36 characters");

// Ends a second authentication in force: engine Rsa2ndAuthLogout, flag
// cleared, cached second-authentication PIN freed. Null is ignored.
void logout2ndAuth(PkcsToken* token) noexcept;
// Logs the token out: every session's operations end, the second
// authentication ends, engine Logout when somebody was logged in, login state
// -1, cached user PIN freed. Null is ignored.
void logoutToken(PkcsToken* token) noexcept;

// Whether private objects of the token may be used: the user is logged in,
// or the token needs no login (the virtual token never does).
int isUserAuthenticated(PkcsToken* token) noexcept;
// CKR_PIN_EXPIRED when the token needs a login and its user PIN must be
// changed or is past its maximum age; an engine that cannot answer fails the
// check with its error.
CK_RV checkUserPinExpired(PkcsToken* token) noexcept;
// The gate of every object operation: class resolved; a private object needs
// an authenticated user whose PIN has not expired.
CK_RV checkPrivateAccess(PkcsObject* object) noexcept;

// Replaces a cached PIN (user or second authentication) by a new protected
// copy; the old block is freed first. 0 or a status code.
CK_RV replaceCachedPin(VX_PROTECT_HANDLE* slot, const unsigned char* pin, CK_ULONG len) noexcept;
// Frees a cached PIN and sets the handle to none.
void clearCachedPin(VX_PROTECT_HANDLE* slot) noexcept;

// The retry maximum of a new user PIN: requested 1..15 as given; 0 (and
// 0xFFFFFFFF) the token object's VXCKA_RETRY_USER_MAX when that is neither 0
// nor 0xFFFFFFFF, else 15.
CK_ULONG userRetryMax(PkcsToken* token, CK_ULONG requested) noexcept;

// Whether the PIN is the single-logon marker text while "SingleLogon" is on.
bool isSingleLogonMarker(const unsigned char* pin, CK_ULONG len) noexcept;
// Whether the PIN is the one-factor logon text.
bool isOneFactorText(const unsigned char* pin, CK_ULONG len) noexcept;

// Upper bound of every PIN the entry points accept, in bytes of UTF-8.
constexpr CK_ULONG kMaxPinLen = 255;
constexpr CK_ULONG kMinPinLen = 4;

// ---- Hooks of the layers around the PIN entry points -----------------------
// Each is called when that layer is linked in (weak references); without it
// the path answers CKR_FUNCTION_FAILED.

// The PIN dialogs. Both return with the token left and set *token to null
// when they left it.
CK_RV uiCheckLogin(PkcsToken** token, PkcsSession** session) noexcept;
CK_RV uiCheckSetPin(PkcsToken** token, PkcsSession** session) noexcept;

// The formatting layer's format request: whether it asks for a one-factor
// token, and storing the user PIN of the format. The PIN arrives as a
// protected-memory block whose ownership passes to the request (it is wiped
// and freed with the request at the end of the formatting session); on
// failure the caller keeps it.
bool formatIsOneFactor(PkcsSession* session) noexcept;
CK_RV formatSetUserPin(PkcsSession* session, VX_PROTECT_HANDLE pin, CK_ULONG pinLen, CK_ULONG retryMax,
                       CK_ULONG toBeChanged) noexcept;
