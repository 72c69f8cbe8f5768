// Sign and verify entry points, with recovery and the dual-function updates
// (see mech.h). They all work in operation slot B.
#include <openssl/crypto.h>

#include <cstring>

#include "PKCS11/keycache.h"
#include "PKCS11/mech.h"
#include "PKCS11/pinpolicy.h"
#include "TOOL/trace.h"

namespace {

// Gives the signing and verifying calls a few shared bodies: bUpdate feeds data, signCall produces
// a signature and verifyCall checks one, while most exported functions only choose the operation
// bit and the trace name. Each body opens a PkcsCall, has enterOperation look up the session's
// operation for that bit, picks a route by mechanism and returns through call.finish. The matching
// Init call comes first, then either updates and a final call or one single-part call. Signing may
// be asked for a size only, so keepsOperation decides whether the operation survives; verifying
// has no such query.
constexpr const char* kComponent = "PKCS11.crypt";

// Wipes the local digest or MAC buffer on scope exit.
struct Local {
  // Must stay at least 64 bytes, the size of a SHA-512 digest, because verifyCall passes the
  // literal 64 as the room in this buffer. It grows with kOtpOutputLen when a one-time password
  // needs more.
  alignas(8) unsigned char b[kOtpOutputLen > 64 ? kOtpOutputLen : 64];
  Local() noexcept { std::memset(b, 0, sizeof b); }
  // A plain memset on an object about to die may be removed by the compiler; OPENSSL_cleanse is
  // not.
  ~Local() { OPENSSL_cleanse(b, sizeof b); }
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;
};

// Shared body of C_SignUpdate and C_VerifyUpdate. Signing and verifying absorb data in the same
// way, so only the bit that selects the operation differs.
CK_RV bUpdate(const char* name, CK_FLAGS bit, CK_SESSION_HANDLE hSession, const unsigned char* pPart,
              CK_ULONG ulPartLen) noexcept {
  vx::Trace t(kComponent, name);
  t.hex("hSession", hSession).num("ulPartLen", ulPartLen).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  // A null part with length 0 is a valid empty update. A bad pointer is refused before the
  // operation is looked up, so the operation stays active.
  if (pPart == nullptr && ulPartLen != 0) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  PkcsSession* s = nullptr;
  OperationState* op = nullptr;
  CK_RV rv = enterOperation(call, hSession, false, bit, &s, &op);
  CK_ULONG n = 0;
  if (rv == CKR_OK && opSinglePartOnly(op)) rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (rv == CKR_OK) rv = softMechUpdate(op, pPart, ulPartLen, nullptr, 0, &n);
  // From here a failed update is final: the caller has to start again with an Init call. The null
  // test covers a lookup that found no operation.
  if (rv != CKR_OK && op != nullptr) endOperation(call.token(), op);
  return t.leave(call.finish(rv));
}

// Hash-then-sign: the size queries first, then (with room) the digest of the
// remaining data and the signature of the digest.
CK_RV hashThenSign(PkcsToken* token, OperationState* op, const unsigned char* pData, CK_ULONG ulDataLen,
                   unsigned char* pSig, CK_ULONG avail, CK_ULONG* outLen, RsaDeferredOp* deferred) noexcept {
  Local digest;
  CK_ULONG dlen = 0, k = 0;
  // Both queries pass a null output. With SHA-256 and a 2048-bit RSA key, dlen becomes 32 and k
  // becomes 256.
  CK_RV rv = softMechFinal(op, nullptr, 0, nullptr, 0, &dlen);
  if (rv == CKR_OK) rv = rsaSign(token, op, digest.b, dlen, nullptr, 0, &k);
  if (rv != CKR_OK) return rv;
  *outLen = k;
  if (pSig == nullptr) return CKR_OK;
  // This must come before the digest is finished, since the caller may retry with a larger buffer
  // and the hash state has to be intact. With k = 256 and avail = 100 the caller gets 256 in
  // outLen and no signature.
  if (avail < k) return CKR_BUFFER_TOO_SMALL;
  rv = softMechFinal(op, pData, ulDataLen, digest.b, sizeof digest.b, &dlen);
  if (rv == CKR_OK) rv = rsaSignDeferred(token, op, digest.b, dlen, pSig, avail, outLen, deferred);
  return rv;
}

// Compares a computed MAC with the caller's. The length is checked first because n bytes are read
// from both buffers: a 20-byte signature against a 32-byte MAC fails here without being read.
CK_RV compareMac(const unsigned char* computed, CK_ULONG n, const unsigned char* pSig, CK_ULONG ulSigLen) noexcept {
  if (ulSigLen != n) return CKR_SIGNATURE_INVALID;
  if (n == 0) return CKR_OK;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how many leading bytes matched.
  return CRYPTO_memcmp(computed, pSig, n) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// The signing finals and single-part calls (slot B, bit CKF_SIGN or
// CKF_SIGN_RECOVER).
CK_RV signCall(const char* name, CK_FLAGS bit, bool single, CK_SESSION_HANDLE hSession, const unsigned char* pData,
               CK_ULONG ulDataLen, unsigned char* pSig, CK_ULONG* pulSigLen) noexcept {
  vx::Trace t(kComponent, name);
  t.hex("hSession", hSession).num("ulDataLen", ulDataLen).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  PinPolicyScope policy;  // the key's attribute reads check the PIN age against one read of the policy
  // Missing data is accepted when pSig is null, because a size query does not need it. This return
  // precedes enterOperation, so a bad argument leaves the operation active.
  if (pulSigLen == nullptr || (single && pSig != nullptr && pData == nullptr && ulDataLen != 0))
    return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  CK_ULONG avail = availableLength(*pulSigLen);
  PkcsSession* s = nullptr;
  OperationState* op = nullptr;
  CK_RV rv = enterOperation(call, hSession, false, bit, &s, &op);
  PkcsToken* token = call.token();
  CK_ULONG n = 0;
  // A private RSA operation in the host is prepared here and computed after
  // the token is left, so other sessions can use the token meanwhile.
  RsaDeferredOp deferred;
  if (rv == CKR_OK && !single && opSinglePartOnly(op)) rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
  // A size query yields no signature, so the second authentication is asked for only when there is
  // a buffer to fill.
  if (rv == CKR_OK && pSig != nullptr) rv = check2ndAuth(token, s, op);
  if (rv == CKR_OK) {
    CK_MECHANISM_TYPE m = op->mechanism;
    // The order of the tests matters: recovery goes straight to RSA whatever the mechanism, and
    // the last branch takes what no earlier one claimed.
    if (bit == CKF_SIGN_RECOVER || (single && isRawRsaMech(m))) {
      rv = rsaSignDeferred(token, op, pData, ulDataLen, pSig, avail, &n, &deferred);
    } else if (single && m == CKM_HOTP) {
      // n goes in as the room in pSig and comes back as the length. The caller's data is not
      // passed on for this mechanism.
      n = avail;
      rv = otpMechFinal(token, op, pSig, &n);
    } else if (isHashRsaMech(m)) {
      rv = hashThenSign(token, op, single ? pData : nullptr, single ? ulDataLen : 0, pSig, avail, &n, &deferred);
    } else {
      // A final call passes no data because the updates have already absorbed it; a single-part
      // call hands over its whole input here.
      rv = softMechFinal(op, single ? pData : nullptr, single ? ulDataLen : 0, pSig, avail, &n);
    }
  }
  // A real call ends its operation whatever the computation gives.
  if (op != nullptr && !keepsOperation(rv, pSig)) endOperation(token, op);
  // The operation may already have been ended above, so deferred has to carry all it needs for
  // run() by itself. Neither token nor op may be used from here on, as other sessions can change
  // the token once the lock is dropped.
  if (deferred.pending) {
    call.leave();  // returns with the PKCS lock held; the call stays in flight
    pkcsUnlock();
    rv = deferred.run();
    // The lock is taken again so that call.finish runs in the same lock state as on the paths
    // without a deferred step.
    pkcsLock();
  }
  // A buffer that is too small also reports n, which tells the caller what to allocate. On other
  // errors *pulSigLen keeps its old value.
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
    *pulSigLen = n;
    t.leaving().num("*pulSignatureLen", n);
  }
  return t.leave(call.finish(rv));
}

// The verifying finals and single-part calls; they end the operation
// whatever their result.
CK_RV verifyCall(const char* name, bool single, CK_SESSION_HANDLE hSession, const unsigned char* pData,
                 CK_ULONG ulDataLen, const unsigned char* pSig, CK_ULONG ulSigLen) noexcept {
  vx::Trace t(kComponent, name);
  t.hex("hSession", hSession).num("ulDataLen", ulDataLen).num("ulSignatureLen", ulSigLen).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  PinPolicyScope policy;
  // A null signature is allowed only with length 0. As in signCall, a bad argument returns before
  // the operation is touched.
  if ((pSig == nullptr && ulSigLen != 0) || (single && pData == nullptr && ulDataLen != 0))
    return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  PkcsSession* s = nullptr;
  OperationState* op = nullptr;
  CK_RV rv = enterOperation(call, hSession, false, CKF_VERIFY, &s, &op);
  PkcsToken* token = call.token();
  if (rv == CKR_OK && !single && opSinglePartOnly(op)) rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (rv == CKR_OK) {
    CK_MECHANISM_TYPE m = op->mechanism;
    Local local;
    CK_ULONG n = 0;
    if (single && isRawRsaMech(m)) {
      rv = rsaVerify(token, op, pData, ulDataLen, pSig, ulSigLen);
    } else if (single && m == CKM_HOTP) {
      // The whole buffer is offered here, not 64 bytes, as a one-time password may be longer than
      // a digest.
      n = sizeof local.b;
      rv = otpMechFinal(token, op, local.b, &n);
      if (rv == CKR_OK) rv = otpMechVerify(local.b, pSig, ulSigLen);
    } else {
      // local.b receives a digest for the hash-and-RSA mechanisms and a MAC for the others, so the
      // next step either checks an RSA signature over it or compares it directly.
      rv = softMechFinal(op, single ? pData : nullptr, single ? ulDataLen : 0, local.b, 64, &n);
      if (rv == CKR_OK) {
        rv = isHashRsaMech(m) ? rsaVerify(token, op, local.b, n, pSig, ulSigLen) : compareMac(local.b, n, pSig, ulSigLen);
      }
    }
  }
  if (op != nullptr) endOperation(token, op);
  return t.leave(call.finish(rv));
}

}  // namespace

// The four Init functions differ only in the OpKind they hand to keyedInit, which does the common
// work of starting a keyed operation.
VX_API CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return keyedInit(OpKind::Sign, "C_SignInit", hSession, pMechanism, hKey);
}

VX_API CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return keyedInit(OpKind::Verify, "C_VerifyInit", hSession, pMechanism, hKey);
}

VX_API CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  return keyedInit(OpKind::SignRecover, "C_SignRecoverInit", hSession, pMechanism, hKey);
}

VX_API CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hKey) {
  return keyedInit(OpKind::VerifyRecover, "C_VerifyRecoverInit", hSession, pMechanism, hKey);
}

VX_API CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return bUpdate("C_SignUpdate", CKF_SIGN, hSession, pPart, ulPartLen);
}

VX_API CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return bUpdate("C_VerifyUpdate", CKF_VERIFY, hSession, pPart, ulPartLen);
}

VX_API CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return signCall("C_SignFinal", CKF_SIGN, false, hSession, nullptr, 0, pSignature, pulSignatureLen);
}

VX_API CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen) {
  return signCall("C_Sign", CKF_SIGN, true, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

VX_API CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                           CK_ULONG_PTR pulSignatureLen) {
  return signCall("C_SignRecover", CKF_SIGN_RECOVER, true, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
}

VX_API CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return verifyCall("C_VerifyFinal", false, hSession, nullptr, 0, pSignature, ulSignatureLen);
}

VX_API CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG ulSignatureLen) {
  return verifyCall("C_Verify", true, hSession, pData, ulDataLen, pSignature, ulSignatureLen);
}

VX_API CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                             CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  vx::Trace t(kComponent, "C_VerifyRecover");
  t.hex("hSession", hSession).num("ulSignatureLen", ulSignatureLen).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  // With pData null this is a size query, so the signature pointer is not checked.
  if (pulDataLen == nullptr || (pData != nullptr && pSignature == nullptr && ulSignatureLen != 0))
    return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  CK_ULONG avail = availableLength(*pulDataLen);
  PkcsSession* s = nullptr;
  OperationState* op = nullptr;
  CK_RV rv = enterOperation(call, hSession, false, CKF_VERIFY_RECOVER, &s, &op);
  CK_ULONG n = 0;
  if (rv == CKR_OK) rv = rsaVerifyRecover(call.token(), op, pSignature, ulSignatureLen, pData, avail, &n);
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
    *pulDataLen = n;
    t.leaving().num("*pulDataLen", n);
  }
  if (op != nullptr && !keepsOperation(rv, pData)) endOperation(call.token(), op);
  return t.leave(call.finish(rv));
}

VX_API CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  vx::Trace t(kComponent, "C_SignEncryptUpdate");
  t.hex("hSession", hSession).num("ulPartLen", ulPartLen).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  // The signature covers the plaintext, which is the input part here and the output part in
  // C_DecryptVerifyUpdate. The caller's pointers go to dualUpdate unchecked.
  CK_RV rv = dualUpdate(call, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen, CKF_ENCRYPT, CKF_SIGN,
                        false, true);
  return t.leave(call.finish(rv));
}

VX_API CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                   CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  vx::Trace t(kComponent, "C_DecryptVerifyUpdate");
  t.hex("hSession", hSession).num("ulEncryptedPartLen", ulEncryptedPartLen).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  CK_RV rv = dualUpdate(call, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen, CKF_DECRYPT, CKF_VERIFY,
                        true, true);
  return t.leave(call.finish(rv));
}
