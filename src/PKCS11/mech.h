// The mechanism table of the module and the shared routines of the
// cryptographic entry points: table lookups and key-type fits, the HOTP
// mechanism, the host-side mechanisms on an operation slot, the RSA
// operations, and the ending rules of the operation slots.
//
// Everything here runs inside an exported call that owns the token.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/pkcs.h"
#include "varnex/vxck.h"
#include "varnex/vxrsa.h"

// ---- Mechanism table ------------------------------------------------------------

constexpr CK_KEY_TYPE kAnyKeyType = CK_KEY_TYPE(-1);

struct MechanismDef {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;  // kAnyKeyType: any key or none
  CK_FLAGS flags;       // CKF_* operation bits
  uint32_t singlePartOnly;
};

constexpr int MECHANISM_ROWS = 44;
extern const MechanismDef mechanisms[MECHANISM_ROWS];

// The first row of the type whose key type passes validKeyType, or null.
const MechanismDef* findMechanism(CK_MECHANISM_TYPE type) noexcept;
// CKK_RSA and CKK_HOTP always; other key types while "MechHardwareOnly" is 0.
bool validKeyType(CK_KEY_TYPE keyType) noexcept;
// The value of "MechHardwareOnly", read once for the life of the process.
int hardwareMechOnly() noexcept;
// Test seam: forgets the cached "MechHardwareOnly" so the next use reads it.
void mechForgetHardwareOnly() noexcept;
// The row takes keys of keyType (DES3 rows also take DES2 keys).
bool mechanismForKeyType(const MechanismDef* row, CK_KEY_TYPE keyType) noexcept;
// CKR_MECHANISM_INVALID when a token key may not be used with the mechanism
// on a strict-FIPS token (anyMechanism: every mechanism, else CKM_RSA_X_509).
CK_RV checkStrictFips(PkcsObject* key, CK_MECHANISM_TYPE mechanism, int anyMechanism) noexcept;
inline bool rsaIsLimited() noexcept { return false; }

// The token's capabilities; the virtual token (and a token whose engine has
// no GetHardwareCaps) reports all zero.
CK_RV mechGetCaps(PkcsToken* token, HardwareCaps* caps) noexcept;

// ---- HOTP -----------------------------------------------------------------------------

// Size of the HOTP result laid out in the caller's buffer: one
// CK_OTP_SIGNATURE_INFO, one CK_OTP_PARAM and the six value bytes.
constexpr CK_ULONG kOtpOutputLen = sizeof(CK_OTP_SIGNATURE_INFO) + sizeof(CK_OTP_PARAM) + 6;

CK_RV otpMechInit(PkcsSession* session, PkcsObject* key, OperationState* slot, CK_MECHANISM_PTR pMechanism) noexcept;
CK_RV otpMechFinal(PkcsToken* token, OperationState* slot, unsigned char* pOut, CK_ULONG* pulOutLen) noexcept;
CK_RV otpMechVerify(const unsigned char* computed, const unsigned char* pSignature, CK_ULONG ulSignatureLen) noexcept;

// ---- Host-side mechanisms --------------------------------------------------------------

// Direction 0 encrypt, 1 decrypt; key: the key object or null.
CK_RV softMechInit(OperationState* slot, CK_MECHANISM_TYPE mechanism, int direction, PkcsObject* key,
                   const void* pParameter, CK_ULONG ulParameterLen) noexcept;
// avail: the caller's available output length (already reduced to 31 bits).
CK_RV softMechUpdate(OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen, unsigned char* pOut,
                     CK_ULONG avail, CK_ULONG* produced) noexcept;
CK_RV softMechFinal(OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen, unsigned char* pOut,
                    CK_ULONG avail, CK_ULONG* produced) noexcept;
// Whether the mechanism is one of the three hash-then-sign RSA mechanisms.
bool isHashRsaMech(CK_MECHANISM_TYPE m) noexcept;
// Whether the mechanism is CKM_RSA_PKCS or CKM_RSA_X_509.
inline bool isRawRsaMech(CK_MECHANISM_TYPE m) noexcept { return m == CKM_RSA_PKCS || m == CKM_RSA_X_509; }

// ---- RSA -------------------------------------------------------------------------------

CK_ULONG obGetRsaBits(PkcsObject* key) noexcept;
CK_RV obReadRsaKey(PkcsObject* key, bool withPrivate, RsaKeyBlock* block) noexcept;
CK_RV rsaEncrypt(PkcsToken* token, OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen,
                 unsigned char* pOut, CK_ULONG avail, CK_ULONG* outLen) noexcept;
CK_RV rsaVerify(PkcsToken* token, OperationState* slot, const unsigned char* pData, CK_ULONG ulDataLen,
                const unsigned char* pSignature, CK_ULONG ulSignatureLen) noexcept;
CK_RV rsaVerifyRecover(PkcsToken* token, OperationState* slot, const unsigned char* pSignature,
                       CK_ULONG ulSignatureLen, unsigned char* pOut, CK_ULONG avail, CK_ULONG* outLen) noexcept;
CK_RV rsaDecrypt(PkcsToken* token, OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen,
                 unsigned char* pOut, CK_ULONG avail, CK_ULONG* outLen) noexcept;
CK_RV rsaSign(PkcsToken* token, OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen,
              unsigned char* pOut, CK_ULONG avail, CK_ULONG* outLen) noexcept;

// ---- Operation slots -------------------------------------------------------------------

// The available output length of a caller: the 31 low bits of the word.
inline CK_ULONG availableLength(CK_ULONG v) noexcept { return v & 0x7FFFFFFFUL; }
// Ends the operation of the slot: the slot is freed and the token's second
// authentication ends.
void endOperation(PkcsToken* token, OperationState* slot) noexcept;

// The kinds of keyed operation set up by opInit.
enum class OpKind { Encrypt, Decrypt, Sign, Verify, SignRecover, VerifyRecover };

// The whole init entry point of a keyed operation (C_EncryptInit ...
// C_VerifyRecoverInit): the call frame around opInit, traced as `name`.
CK_RV keyedInit(OpKind kind, const char* name, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hKey) noexcept;

// The common init of the keyed operations (encrypt, decrypt, sign, verify and
// the recover operations), from the argument checks to the slot set-up.
CK_RV opInit(PkcsCall& call, OpKind kind, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
             CK_OBJECT_HANDLE hKey) noexcept;

// The second-authentication check before a real private-key operation with
// the slot's key object.
CK_RV check2ndAuth(PkcsToken* token, PkcsSession* session, OperationState* slot) noexcept;

// Layers that may not be linked in (weak references). The second-
// authentication dialog check of one key object, and its check at the
// creation of a private key from a template.
CK_RV uiCheck2ndAuthLogin(PkcsToken* token, PkcsSession* session, PkcsObject* key) noexcept;
CK_RV uiCheck2ndAuthCreate(PkcsToken* token, PkcsSession* session, Template* prvTemplate) noexcept;

// The two derivations behind C_GenerateKey: PBKDF2 with HMAC-SHA1 from a
// CK_PKCS5_PBKD2_PARAMS, and the PKCS#12 derivation (id 1 key, 3 MAC key;
// wantsIv: an 8-byte IV of id 2 to the parameter's pInitVector) from a
// CK_PBE_PARAMS.
CK_RV softGenPbePKCS5(const CK_MECHANISM* pMechanism, unsigned char* key, CK_ULONG keyLen) noexcept;
CK_RV softGenPbePKCS12(const CK_MECHANISM* pMechanism, vxCryptoSelector hash, unsigned char* key, CK_ULONG keyLen,
                       int id, bool wantsIv) noexcept;

// Enters the session and checks that the addressed slot (A or B) runs the
// operation bit: CKR_OPERATION_NOT_INITIALIZED otherwise (*op is then set
// when the session was found, so the caller can end that slot).
CK_RV enterOperation(PkcsCall& call, CK_SESSION_HANDLE hSession, bool slotA, CK_FLAGS bit, PkcsSession** session,
                     OperationState** op) noexcept;
// Whether the slot's mechanism may be used by single-part calls only.
bool opSinglePartOnly(const OperationState* op) noexcept;
// The dual-function updates: the cipher update in slot A (aBit), then slot
// B (bBit) fed with the input, or with the produced output when
// feedOutput. checkB: slot B's row is tested for single-part use too.
CK_RV dualUpdate(PkcsCall& call, CK_SESSION_HANDLE hSession, const unsigned char* pIn, CK_ULONG ulInLen,
                 unsigned char* pOut, CK_ULONG* pulOutLen, CK_FLAGS aBit, CK_FLAGS bBit, bool feedOutput,
                 bool checkB) noexcept;
// Whether a result keeps the operation of a final or single-part call.
inline bool keepsOperation(CK_RV rv, const void* out) noexcept {
  return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && out == nullptr);
}
