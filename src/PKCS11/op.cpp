// Operation slots: the common init, the ending rules, and the encryption,
// decryption and digest entry points (see mech.h).
#include <openssl/crypto.h>

#include <cstring>

#include "PKCS11/login.h"
#include "PKCS11/mech.h"
#include "PKCS11/pinpolicy.h"
#include "TOOL/trace.h"

// Runs the cipher and digest operations of a session, which has two slots: A for encryption and
// decryption, B for digests, signing and verification. An init call checks the mechanism, key and
// slots, and marks the slot active only once its setup has succeeded. Update and final calls find
// the slot by its active flag, work on it and leave it alive for the next call or end it. Ending
// also drops the second PIN login of the token. Entry points wrap this in a PkcsCall, whose finish
// turns the result into the one returned.
CK_RV uiCheck2ndAuthLogin(PkcsToken* token, PkcsSession* session, PkcsObject* key) noexcept __attribute__((weak));

namespace {

constexpr const char* kComponent = "PKCS11.crypt";

struct KindInfo {
  CK_FLAGS bit;
  bool slotA;
  CK_ATTRIBUTE_TYPE usage;
};

// Maps a kind to its mechanism flag, its slot and the key attribute that permits it. The fallback
// has flag 0, which opInit's flag test cannot match, so such a kind ends as CKR_MECHANISM_INVALID.
KindInfo infoOf(OpKind k) noexcept {
  switch (k) {
    case OpKind::Encrypt: return {CKF_ENCRYPT, true, CKA_ENCRYPT};
    case OpKind::Decrypt: return {CKF_DECRYPT, true, CKA_DECRYPT};
    case OpKind::Sign: return {CKF_SIGN, false, CKA_SIGN};
    case OpKind::Verify: return {CKF_VERIFY, false, CKA_VERIFY};
    case OpKind::SignRecover: return {CKF_SIGN_RECOVER, false, CKA_SIGN_RECOVER};
    case OpKind::VerifyRecover: return {CKF_VERIFY_RECOVER, false, CKA_VERIFY_RECOVER};
  }
  return {0, false, 0};
}

// The slot is idle and the other slot's operation may run beside this one.
bool slotsCompatible(OpKind k, const PkcsSession* s) noexcept {
  // Encryption may run beside signing and decryption beside verification, each also beside a
  // digest. The crossed pairs Encrypt with Verify and Decrypt with Sign are refused in either
  // order: with an encryption active in A, Verify fails although B is idle. A recover init looks
  // at slot B alone.
  CK_FLAGS a = s->operationA.active, b = s->operationB.active;
  switch (k) {
    case OpKind::Encrypt: return a == 0 && b != CKF_VERIFY && b != CKF_VERIFY_RECOVER;
    case OpKind::Decrypt: return a == 0 && b != CKF_SIGN && b != CKF_SIGN_RECOVER;
    case OpKind::Sign: return b == 0 && a != CKF_DECRYPT;
    case OpKind::Verify: return b == 0 && a != CKF_ENCRYPT;
    default: return b == 0;
  }
}

// CKR_OK for an accepted key class; otherwise the init's refusal.
CK_RV checkClass(OpKind k, CK_OBJECT_CLASS c) noexcept {
  // otherAsym marks the wrong half of a key pair, such as a private key given to Encrypt, and gets
  // CKR_KEY_TYPE_INCONSISTENT; every other wrong class gets CKR_KEY_HANDLE_INVALID. The recover
  // kinds never set it, so there the wrong half counts as a bad handle too.
  bool ok = false, otherAsym = false;
  switch (k) {
    case OpKind::Encrypt:
      ok = c == CKO_PUBLIC_KEY || c == CKO_SECRET_KEY;
      otherAsym = c == CKO_PRIVATE_KEY;
      break;
    case OpKind::Decrypt:
      ok = c == CKO_PRIVATE_KEY || c == CKO_SECRET_KEY;
      otherAsym = c == CKO_PUBLIC_KEY;
      break;
    case OpKind::Sign:
      ok = c == CKO_PRIVATE_KEY || c == CKO_SECRET_KEY || c == CKO_OTP_KEY;
      otherAsym = c == CKO_PUBLIC_KEY;
      break;
    case OpKind::Verify:
      ok = c == CKO_PUBLIC_KEY || c == CKO_SECRET_KEY || c == CKO_OTP_KEY;
      otherAsym = c == CKO_PRIVATE_KEY;
      break;
    case OpKind::SignRecover: ok = c == CKO_PRIVATE_KEY; break;
    case OpKind::VerifyRecover: ok = c == CKO_PUBLIC_KEY; break;
  }
  if (ok) return CKR_OK;
  vx::Trace t(kComponent, "checkClass");
  t.hex("clazz", c).out("Invalid object class");
  return otherAsym ? CKR_KEY_TYPE_INCONSISTENT : CKR_KEY_HANDLE_INVALID;
}

// Does the key checks and prepares the slot, but leaves hKey and active to opInit. On failure the
// slot may be partly filled, and opInit clears it.
CK_RV initWork(OpKind kind, PkcsSession* s, PkcsObject* key, CK_MECHANISM_PTR pMechanism, const MechanismDef* row,
               OperationState* slot, vx::Trace& tr) noexcept {
  CK_RV rv = checkPrivateAccess(key);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_CLASS cls = obRead(key, CKA_CLASS);
  rv = checkClass(kind, cls);
  if (rv != CKR_OK) return rv;
  if (!mechanismForKeyType(row, obRead(key, CKA_KEY_TYPE))) return CKR_KEY_TYPE_INCONSISTENT;
  if (obRead(key, infoOf(kind).usage) == 0) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  CK_MECHANISM_TYPE mech = pMechanism->mechanism;
  // Encrypt, Verify and VerifyRecover skip this check; rv is then still CKR_OK from above.
  if (kind == OpKind::Decrypt) rv = checkStrictFips(key, mech, 1);
  else if (kind == OpKind::Sign || kind == OpKind::SignRecover) rv = checkStrictFips(key, mech, 0);
  if (rv != CKR_OK) return rv;
  // OTP keys have their own setup; this comes after the shared checks so that they hold for OTP
  // keys too.
  if (cls == CKO_OTP_KEY) return otpMechInit(s, key, slot, pMechanism);
  // For the recover kinds the mechanism is noted and no cipher state is set up here.
  if (kind == OpKind::SignRecover || kind == OpKind::VerifyRecover) {
    slot->mechanism = mech;
    return CKR_OK;
  }
  (void)tr;
  return softMechInit(slot, mech, kind == OpKind::Decrypt ? VX_DECRYPT : VX_ENCRYPT, key, pMechanism->pParameter,
                      pMechanism->ulParameterLen);
}

}  // namespace

// ---- Shared routines -----------------------------------------------------------------------

CK_RV keyedInit(OpKind kind, const char* name, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hKey) noexcept {
  vx::Trace t(kComponent, name);
  t.hex("hSession", hSession).hex("hKey", hKey);
  if (t.on() && pMechanism != nullptr) vxLogStruct(t.handle(), "pMechanism", logMech, pMechanism, nullptr);
  t.enter();
  PkcsCall call;
  // When the call could not start, its result is returned as it is, without finish; the entry
  // points below follow the same pattern.
  if (!call.ok()) return t.leave(call.result());
  PinPolicyScope policy;  // the access checks of the key read the PIN policy once
  CK_RV rv = opInit(call, kind, hSession, pMechanism, hKey);
  return t.leave(call.finish(rv));
}

// A null slot is allowed and skips only the freeing, so the second PIN login still ends.
void endOperation(PkcsToken* token, OperationState* slot) noexcept {
  if (slot != nullptr) freeOperationState(slot);
  logout2ndAuth(token);
}

bool opSinglePartOnly(const OperationState* op) noexcept {
  const MechanismDef* row = findMechanism(op->mechanism);
  return row != nullptr && row->singlePartOnly != 0;
}

CK_RV check2ndAuth(PkcsToken* token, PkcsSession* session, OperationState* slot) noexcept {
  PkcsObject* key = findPkcsObject(token, slot->hKey);
  if (key == nullptr) return CKR_OK;  // the operation itself reports the missing key
  // The function is a weak symbol: its address is null when no definition is linked, and the
  // fallback below then decides.
  if (uiCheck2ndAuthLogin != nullptr) return uiCheck2ndAuthLogin(token, session, key);
  // Without the dialog layer a key that asks for its second PIN cannot be used.
  CK_OBJECT_CLASS cls = obRead(key, CKA_CLASS);
  if (cls == CKO_PRIVATE_KEY && obRead(key, CKA_ALWAYS_AUTHENTICATE) != 0 && token->secondAuth == 0)
    return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV opInit(PkcsCall& call, OpKind kind, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
             CK_OBJECT_HANDLE hKey) noexcept {
  vx::Trace tr(kComponent, "opInit");
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  KindInfo info = infoOf(kind);
  const MechanismDef* row = findMechanism(pMechanism->mechanism);
  if (row == nullptr || (row->flags & info.bit) == 0) return CKR_MECHANISM_INVALID;
  PkcsSession* s = nullptr;
  PkcsObject* key = nullptr;
  CK_RV rv = call.enterObject(hSession, &s, hKey, &key);
  if (rv != CKR_OK) return rv;
  if (s->formatting != 0) {
    tr.out("Formatting sesison");
    return CKR_SESSION_HANDLE_INVALID;
  }
  // Checked before the slot is touched: past this point the slot is idle, so the cleanup after a
  // failed initWork cannot free a running operation.
  if (!slotsCompatible(kind, s)) return CKR_OPERATION_ACTIVE;
  OperationState* slot = info.slotA ? &s->operationA : &s->operationB;
  rv = initWork(kind, s, key, pMechanism, row, slot, tr);
  if (rv != CKR_OK) {
    endOperation(call.token(), slot);
    return rv;
  }
  // Set last, since a non-zero active is what makes the slot busy and lets update and final calls
  // find it.
  slot->hKey = hKey;
  slot->active = info.bit;
  return CKR_OK;
}

CK_RV enterOperation(PkcsCall& call, CK_SESSION_HANDLE hSession, bool slotA, CK_FLAGS bit, PkcsSession** session,
                     OperationState** op) noexcept {
  *op = nullptr;
  // If the session cannot be entered, *op stays null. Past that it is set even when the active
  // kind does not match, so callers test op and not only the result before they end an operation.
  CK_RV rv = call.enterSession(hSession, session);
  if (rv != CKR_OK) return rv;
  *op = slotA ? &(*session)->operationA : &(*session)->operationB;
  return (*op)->active == bit ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

// Runs one update on both slots. Slot A does the cipher work; slot B gets the caller's input, or
// A's output if feedOutput is set, so that B can be given the plaintext in either direction.
// checkB extends the single-part rule to slot B.
CK_RV dualUpdate(PkcsCall& call, CK_SESSION_HANDLE hSession, const unsigned char* pIn, CK_ULONG ulInLen,
                 unsigned char* pOut, CK_ULONG* pulOutLen, CK_FLAGS aBit, CK_FLAGS bBit, bool feedOutput,
                 bool checkB) noexcept {
  if (pulOutLen == nullptr || (pOut != nullptr && pIn == nullptr && ulInLen != 0)) return CKR_ARGUMENTS_BAD;
  CK_ULONG avail = availableLength(*pulOutLen);
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return rv;
  OperationState* a = &s->operationA;
  OperationState* b = &s->operationB;
  CK_ULONG n = 0;
  if (a->active != aBit || b->active != bBit) rv = CKR_OPERATION_NOT_INITIALIZED;
  else if (opSinglePartOnly(a) || (checkB && opSinglePartOnly(b))) rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
  else rv = softMechUpdate(a, pIn, ulInLen, pOut, avail, &n);
  // A length query leaves B unfed. Otherwise the repeat of the call with a buffer would put the
  // same data through B twice; CKR_BUFFER_TOO_SMALL skips B for the same reason.
  if (rv == CKR_OK && pOut != nullptr) {
    CK_ULONG ignored = 0;
    // The output is passed on with n, the bytes A produced, since a cipher may give fewer bytes
    // than it took.
    rv = feedOutput ? softMechUpdate(b, pOut, n, nullptr, 0, &ignored) : softMechUpdate(b, pIn, ulInLen, nullptr, 0, &ignored);
  }
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
    *pulOutLen = n;
  } else {
    // Both end together, because after a failure one may have taken data that the other has not.
    freeOperationState(a);
    freeOperationState(b);
    logout2ndAuth(call.token());
  }
  return rv;
}

// ---- Encryption and decryption ---------------------------------------------------------------

namespace {

void traceEnter(vx::Trace& t, CK_SESSION_HANDLE h, CK_ULONG inLen) noexcept { t.hex("hSession", h).num("ulInLen", inLen).enter(); }

CK_RV cipherUpdate(const char* name, CK_FLAGS bit, CK_SESSION_HANDLE hSession, const unsigned char* pIn,
                   CK_ULONG ulInLen, unsigned char* pOut, CK_ULONG* pulOutLen) noexcept {
  vx::Trace t(kComponent, name);
  traceEnter(t, hSession, ulInLen);
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  // A null input with a length is refused only when output is wanted, since a length query needs
  // no data.
  if (pulOutLen == nullptr || (pOut != nullptr && pIn == nullptr && ulInLen != 0))
    return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  CK_ULONG avail = availableLength(*pulOutLen);
  PkcsSession* s = nullptr;
  OperationState* op = nullptr;
  CK_RV rv = enterOperation(call, hSession, true, bit, &s, &op);
  CK_ULONG n = 0;
  if (rv == CKR_OK && opSinglePartOnly(op)) rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (rv == CKR_OK) rv = softMechUpdate(op, pIn, ulInLen, pOut, avail, &n);
  // Success and a too-small buffer report a length and keep the operation for the next call; any
  // other result ends it, unless no session was entered.
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
    *pulOutLen = n;
    t.leaving().num("*pulOutLen", n);
  } else if (op != nullptr) {
    endOperation(call.token(), op);
  }
  return t.leave(call.finish(rv));
}

// What a final or single-part call works on once its arguments are checked.
struct FinalStart {
  CK_RV rv = CKR_OK;
  CK_ULONG avail = 0;
  PkcsSession* s = nullptr;
  OperationState* op = nullptr;
};

// The start every final and single-part call shares: the library state, the
// output length pointer and, for a single-part call that writes, the input
// are checked, then the session's operation of kind `bit` is entered (slot A
// or B; f->rv its result). False when the call ends before that (f->rv the
// call's result).
bool startFinal(PkcsCall& call, CK_SESSION_HANDLE hSession, bool slotA, CK_FLAGS bit, bool single,
                const unsigned char* pIn, CK_ULONG ulInLen, const unsigned char* pOut, const CK_ULONG* pulOutLen,
                FinalStart* f) noexcept {
  if (!call.ok()) {
    f->rv = call.result();
    return false;
  }
  if (pulOutLen == nullptr || (single && pOut != nullptr && pIn == nullptr && ulInLen != 0)) {
    // finish has already run here, so the caller must return f->rv as it is.
    f->rv = call.finish(CKR_ARGUMENTS_BAD);
    return false;
  }
  f->avail = availableLength(*pulOutLen);
  // A failure here still returns true: the caller has to look at f->rv, finish the call itself and
  // may have an operation to end.
  f->rv = enterOperation(call, hSession, slotA, bit, &f->s, &f->op);
  return true;
}

// The final and single-part calls of slot A. single: the single-part call
// (with input).
CK_RV cipherFinal(const char* name, CK_FLAGS bit, bool single, CK_SESSION_HANDLE hSession, const unsigned char* pIn,
                  CK_ULONG ulInLen, unsigned char* pOut, CK_ULONG* pulOutLen) noexcept {
  vx::Trace t(kComponent, name);
  traceEnter(t, hSession, ulInLen);
  PkcsCall call;
  PinPolicyScope policy;
  FinalStart f;
  if (!startFinal(call, hSession, true, bit, single, pIn, ulInLen, pOut, pulOutLen, &f)) return t.leave(f.rv);
  const CK_ULONG avail = f.avail;
  PkcsSession* s = f.s;
  OperationState* op = f.op;
  CK_RV rv = f.rv;
  CK_ULONG n = 0;
  // Only the final call is barred here; the single-part call is the very use such mechanisms
  // allow.
  if (rv == CKR_OK && !single && opSinglePartOnly(op)) rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
  // The second PIN is checked only when a single-part decryption is to write output, so a length
  // query does not call for it.
  if (rv == CKR_OK && single && bit == CKF_DECRYPT && pOut != nullptr) rv = check2ndAuth(call.token(), s, op);
  if (rv == CKR_OK) {
    // Raw RSA has its own single-part routines and does not pass through softMechFinal.
    if (single && isRawRsaMech(op->mechanism)) {
      rv = bit == CKF_ENCRYPT ? rsaEncrypt(call.token(), op, pIn, ulInLen, pOut, avail, &n)
                              : rsaDecrypt(call.token(), op, pIn, ulInLen, pOut, avail, &n);
    } else {
      // A final call passes no input, so one routine covers both the last step and the whole
      // operation at once.
      rv = softMechFinal(op, single ? pIn : nullptr, single ? ulInLen : 0, pOut, avail, &n);
    }
  }
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
    *pulOutLen = n;
    t.leaving().num("*pulOutLen", n);
  }
  // keepsOperation decides from the result and the output pointer whether the operation survives,
  // so that a caller can ask for the length first and then call again. op is null if the session
  // could not be entered.
  if (op != nullptr && !keepsOperation(rv, pOut)) endOperation(call.token(), op);
  return t.leave(call.finish(rv));
}

}  // namespace

VX_API CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return keyedInit(OpKind::Encrypt, "C_EncryptInit", hSession, pMechanism, hKey);
}

VX_API CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                             CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return cipherUpdate("C_EncryptUpdate", CKF_ENCRYPT, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

VX_API CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                            CK_ULONG_PTR pulLastEncryptedPartLen) {
  return cipherFinal("C_EncryptFinal", CKF_ENCRYPT, false, hSession, nullptr, 0, pLastEncryptedPart,
                     pulLastEncryptedPartLen);
}

VX_API CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                       CK_ULONG_PTR pulEncryptedDataLen) {
  return cipherFinal("C_Encrypt", CKF_ENCRYPT, true, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

VX_API CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return keyedInit(OpKind::Decrypt, "C_DecryptInit", hSession, pMechanism, hKey);
}

VX_API CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                             CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return cipherUpdate("C_DecryptUpdate", CKF_DECRYPT, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

VX_API CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return cipherFinal("C_DecryptFinal", CKF_DECRYPT, false, hSession, nullptr, 0, pLastPart, pulLastPartLen);
}

VX_API CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                       CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return cipherFinal("C_Decrypt", CKF_DECRYPT, true, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

// ---- Digests -----------------------------------------------------------------------------------

VX_API CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  vx::Trace t(kComponent, "C_DigestInit");
  t.hex("hSession", hSession);
  if (t.on() && pMechanism != nullptr) vxLogStruct(t.handle(), "pMechanism", logMech, pMechanism, nullptr);
  t.enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pMechanism == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  const MechanismDef* row = findMechanism(pMechanism->mechanism);
  if (row == nullptr || (row->flags & CKF_DIGEST) == 0) return t.leave(call.finish(CKR_MECHANISM_INVALID));
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  if (s->formatting != 0) {
    t.out("Formatting sesison");
    return t.leave(call.finish(CKR_SESSION_HANDLE_INVALID));
  }
  OperationState* op = &s->operationB;
  // Slot A is not looked at, so a digest can start beside a running encryption or decryption.
  // Signing and verification share slot B and block it.
  if (op->active != 0) return t.leave(call.finish(CKR_OPERATION_ACTIVE));
  // The mechanism parameter is not used.
  rv = softMechInit(op, pMechanism->mechanism, VX_ENCRYPT, nullptr, nullptr, 0);
  if (rv != CKR_OK) {
    endOperation(call.token(), op);
  } else {
    op->hKey = 0;
    op->active = CKF_DIGEST;
  }
  return t.leave(call.finish(rv));
}

VX_API CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  vx::Trace t(kComponent, "C_DigestUpdate");
  traceEnter(t, hSession, ulPartLen);
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pPart == nullptr && ulPartLen != 0) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  PkcsSession* s = nullptr;
  OperationState* op = nullptr;
  CK_RV rv = enterOperation(call, hSession, false, CKF_DIGEST, &s, &op);
  CK_ULONG n = 0;
  if (rv == CKR_OK) rv = softMechUpdate(op, pPart, ulPartLen, nullptr, 0, &n);
  if (rv != CKR_OK && op != nullptr) endOperation(call.token(), op);
  return t.leave(call.finish(rv));
}

VX_API CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  vx::Trace t(kComponent, "C_DigestKey");
  t.hex("hSession", hSession).hex("hKey", hKey).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  OperationState* op = &s->operationB;
  // The key is looked up before the digest state is tested, so with both wrong the caller gets
  // CKR_KEY_HANDLE_INVALID.
  PkcsObject* key = findPkcsObject(call.token(), hKey);
  if (key == nullptr) rv = CKR_KEY_HANDLE_INVALID;
  else if (op->active != CKF_DIGEST) rv = CKR_OPERATION_NOT_INITIALIZED;
  if (rv == CKR_OK) rv = checkPrivateAccess(key);
  if (rv == CKR_OK && obRead(key, CKA_CLASS) != CKO_SECRET_KEY) rv = CKR_KEY_HANDLE_INVALID;
  if (rv == CKR_OK) {
    TemplateAttr value;
    aInit(&value, CKA_VALUE);
    rv = obAllocAndReadAttr(key, &value, CKA_VALUE);
    // The attribute can carry an error of its own although the call returned CKR_OK.
    if (rv == CKR_OK && value.error != 0) rv = value.error;
    CK_ULONG n = 0;
    if (rv == CKR_OK && value.size > 0)
      rv = softMechUpdate(op, static_cast<const unsigned char*>(value.data), CK_ULONG(value.size), nullptr, 0, &n);
    aFree(&value);  // wipes the copy of the key value
  }
  // Even a wrong key handle ends the digest, so the caller has to start again with C_DigestInit.
  if (rv != CKR_OK) endOperation(call.token(), op);
  return t.leave(call.finish(rv));
}

namespace {

// Works like cipherFinal but on slot B, without the single-part and second PIN checks. A
// single-part call hands its input to softMechFinal together with the request for the result, so
// no update call is needed before it.
CK_RV digestFinal(const char* name, bool single, CK_SESSION_HANDLE hSession, const unsigned char* pIn,
                  CK_ULONG ulInLen, unsigned char* pOut, CK_ULONG* pulOutLen) noexcept {
  vx::Trace t(kComponent, name);
  traceEnter(t, hSession, ulInLen);
  PkcsCall call;
  FinalStart f;
  if (!startFinal(call, hSession, false, CKF_DIGEST, single, pIn, ulInLen, pOut, pulOutLen, &f))
    return t.leave(f.rv);
  const CK_ULONG avail = f.avail;
  OperationState* op = f.op;
  CK_RV rv = f.rv;
  CK_ULONG n = 0;
  if (rv == CKR_OK) rv = softMechFinal(op, single ? pIn : nullptr, single ? ulInLen : 0, pOut, avail, &n);
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
    *pulOutLen = n;
    t.leaving().num("*pulDigestLen", n);
  }
  if (op != nullptr && !keepsOperation(rv, pOut)) endOperation(call.token(), op);
  return t.leave(call.finish(rv));
}

}  // namespace

VX_API CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return digestFinal("C_DigestFinal", false, hSession, nullptr, 0, pDigest, pulDigestLen);
}

VX_API CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                      CK_ULONG_PTR pulDigestLen) {
  return digestFinal("C_Digest", true, hSession, pData, ulDataLen, pDigest, pulDigestLen);
}

VX_API CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                   CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  vx::Trace t(kComponent, "C_DigestEncryptUpdate");
  traceEnter(t, hSession, ulPartLen);
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  // The first false makes the digest take pPart, the plaintext before encryption; the second skips
  // the single-part test of the digest mechanism.
  CK_RV rv = dualUpdate(call, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen, CKF_ENCRYPT, CKF_DIGEST,
                        false, false);
  return t.leave(call.finish(rv));
}

VX_API CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                   CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  vx::Trace t(kComponent, "C_DecryptDigestUpdate");
  traceEnter(t, hSession, ulEncryptedPartLen);
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  // Here true feeds the digest with the decrypted bytes in pPart, so both dual calls digest
  // plaintext. Without an output buffer nothing is digested.
  CK_RV rv = dualUpdate(call, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen, CKF_DECRYPT, CKF_DIGEST,
                        true, false);
  return t.leave(call.finish(rv));
}
