// Parsed RSA private keys of token objects, kept between signatures, and the
// host-side private RSA operation computed after the token is left.
//
// Reading a private key through the object layer costs a dozen attribute
// reads (each with its access and PIN-expiry checks) and a key import; the
// cache keeps the imported key block of a token object in protected memory
// instead, for as long as the object and the login stay as they are. Only
// keys of engines that report every change of their store are kept (the
// software token: its engine drops a token's keys whenever the image is
// loaded, released or changed, at login and logout and at the end of the
// engine), so a kept key never outlives its object, the login, the loaded
// image or C_Finalize. Every copy handed out is the caller's to wipe.
//
// All calls are made by the thread that owns the token of the object (or
// holds the PKCS lock); the cache itself is guarded by the global lock.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

#include "PKCS11/pkcs.h"
#include "varnex/vxrsa.h"

// Whether keys of this object may be kept (a token object of an engine that
// reports its changes).
bool keyCacheUsable(const PkcsObject* key) noexcept;
// Copies the kept key of the object into *block: true when one was kept.
bool keyCacheGet(const PkcsObject* key, RsaKeyBlock* block) noexcept;
// Keeps a copy of the key just read from the object (when usable).
void keyCachePut(const PkcsObject* key, const RsaKeyBlock* block) noexcept;
// Drops (wipes) every key kept for the token of this engine context.
void keyCacheDropToken(const TokenContext* ctx) noexcept;
// Drops every kept key.
void keyCacheClear() noexcept;
// Number of kept keys (tests).
size_t keyCacheCount() noexcept;

// A private RSA operation in the host whose key and padded block were taken
// while the calling thread owned the token; run() computes it afterwards, so
// the computation does not hold the token. Wiped when destroyed.
struct RsaDeferredOp {
  RsaKeyBlock key;
  unsigned char block[VX_RSA_MAX_BYTES];
  unsigned char* out = nullptr;
  bool pending = false;

  RsaDeferredOp() noexcept;
  ~RsaDeferredOp();
  RsaDeferredOp(const RsaDeferredOp&) = delete;
  RsaDeferredOp& operator=(const RsaDeferredOp&) = delete;
  // The private operation into out: CKR_OK or CKR_DATA_INVALID. Clears pending.
  CK_RV run() noexcept;
};

// rsaSign (see PKCS11/mech.h) that leaves a host-side private operation in
// *deferred (pending set, result CKR_OK) instead of computing it; an
// operation on the token runs at once. Without deferred it is rsaSign.
CK_RV rsaSignDeferred(PkcsToken* token, OperationState* slot, const unsigned char* pIn, CK_ULONG ulInLen,
                      unsigned char* pOut, CK_ULONG avail, CK_ULONG* outLen, RsaDeferredOp* deferred) noexcept;
