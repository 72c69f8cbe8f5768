// Legacy layout PINs: PIN key objects, user and SO login, silent re-login
// from the saved keys, PIN change, initialisation and unblocking, logout, the
// host's copy of the retry counters, the PIN-state token flags and the
// second-authentication PINs of single RSA keys.
//
// A normal token keeps 24-byte 3DES PIN keys in DF 6666 and logs in by
// challenge and response. A FIPS token keeps MD5 PIN keys in DF 6666 and in
// the MF and logs in by VERIFY under single-DES secure messaging whose keys
// are the MD5 digests of fixed texts.
#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/memory.h"
#include "TOOL/trace.h"
#include "card/os4.h"
#include "cardfs/cardfs.h"
#include "engines/cardos.h"
#include "legacy/legacy.h"
#include "legacy/legacyPinToKey.h"
#include "legacy/legacy_internal.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"
#include "varnex/vxtool.h"

// The five secure-messaging texts of FIPS tokens are a build setting:
// cmake/LegacySmTexts.cmake takes them from the file it is given, or makes
// random ones in the build tree, and writes them into this header.
#include "vx_legacy_sm_texts_gen.h"

namespace {

constexpr const char* kComponent = "LegacyPIN";
constexpr unsigned long kSavedKeyFlags = VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT;  // 3
constexpr uint8_t kLifeCycleInit = 0x10, kLifeCycleFipsLogout = 0x20;

CardPath mfPath() noexcept {
  CardPath p;
  sc_initPath(&p);
  return p;
}
CK_RV selectMF(CardContext* ctx) noexcept {
  const CardPath mf = mfPath();
  return cardfs_select(ctx, &mf);
}
CK_RV selectApp(CardContext* ctx) noexcept { return cardfs_select(ctx, &legacyDir); }

CK_RV lifeCycle(CardContext* ctx, uint8_t* b) noexcept {
  uint32_t len = 1;
  *b = 0;
  return os4_GET_DATA(ctx, 0x83, b, &len);
}

void freeKey(VX_PROTECT_HANDLE* h) noexcept {
  if (*h != nullptr) vxProtectMemFree(*h);
  *h = nullptr;
}

// MD5 once (DF key) or twice (MF key).
void pinToKeyFips(int iterations, const unsigned char* pin, CK_ULONG pinLen, uint8_t out[16]) noexcept {
  legacyMd5(pin, pinLen, out);
  if (iterations == 2) {
    uint8_t first[16];
    std::memcpy(first, out, 16);
    legacyMd5(first, 16, out);
    vxZeroMemory(first, 16);
  }
}

void loginKeyFromPin(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen,
                     uint8_t key[LEGACY_LOGIN_KEY_SIZE]) noexcept {
  std::memset(key, 0, LEGACY_LOGIN_KEY_SIZE);
  if (legacyIsFips(ctx)) {
    pinToKeyFips(1, pin, pinLen, key);
    pinToKeyFips(2, pin, pinLen, key + 16);
  } else {
    (void)legacyPinToKeyNormal(pin, int(pinLen), key);
  }
}

// 32-byte second-authentication key.
void pinToKey2ndAuth(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen, uint8_t key[32]) noexcept {
  std::memset(key, 0, 32);
  if (legacyIsFips(ctx))
    legacyMd5(pin, pinLen, key);
  else
    (void)legacyPinToKeyNormal(pin, int(pinLen), key);
}

CK_RV calculateNormal(const uint8_t* key, const uint8_t challenge[8], uint8_t out[8]) noexcept {
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  CK_RV rv = vxCryptoEcbInit(&c, vxCryptoAlgDES3, VX_ENCRYPT, key, 24);
  if (rv == 0) rv = vxCryptoEcb(&c, challenge, 8, out);
  vxCryptoFree(&c);
  return rv;
}

// The single-DES command-encryption definition of key number n.
void fipsSmDef(int n, SmDef* sm) noexcept {
  vxZeroMemory(sm, long(sizeof *sm));
  getSmKeyFips(n, sm->cmdEnc.key);
  sm->cmdEnc.keyLen = 16;
  sm->cmdEnc.algo = OS4_SM_DES_CBC;
}

// The 24-byte secure-messaging condition naming key m.
void smCondition(uint8_t m, uint8_t sm[24]) noexcept {
  std::memset(sm, 0xFF, 24);
  sm[0] = m;
}

void updateRetryCounter(CardContext* ctx, int so, CK_RV result) noexcept {
  vx::Trace t(kComponent, "updateRetryCounter");
  t.num("so", uint64_t(so)).rv("result", result).enter();
  const uint16_t offset = so ? 2 : 0;
  uint8_t b[2];
  if (cardfs_read(ctx, &legacyRetryFile, offset, b, 2) != 0) return;
  uint8_t left = b[0];
  if (result == 0) {
    left = b[1];
  } else if (result == VX_E_PIN_INCORRECT) {
    left = uint8_t(b[0] - 1);
    if (left > 15) left = 0;
  } else if (result == VX_E_PIN_LOCKED) {
    left = 0;
  }
  // Any other failure (a select, the reader, secure messaging) says nothing
  // about the PIN: the copy stays, so the token does not look blocked after
  // a communication error.
  if (left != b[0]) (void)cardfs_write(ctx, &legacyRetryFile, offset, &left, 1);
}

// First part of a normal login: the first-challenge life-cycle check of the
// context, then the card's challenge.
CK_RV loginNormal_begin(CardContext* ctx, uint8_t challenge[8]) noexcept {
  if (ctx->legacyFirstLogin == 0) {
    CK_RV rv = selectApp(ctx);
    if (rv != 0) return rv;
    ctx->legacyFirstLogin = 1;
    uint8_t b = 0;
    rv = lifeCycle(ctx, &b);
    if (rv != 0) return rv;
    if (b == kLifeCycleInit) {
      rv = selectMF(ctx);
      if (rv == 0) rv = os4_PHASE_CONTROL(ctx);
      ctx->currentPath.length = -1;
      if (rv == 0) rv = selectApp(ctx);
      if (rv != 0) return rv;
    }
  }
  return os4_GET_CHALLENGE(ctx, challenge, 8);
}

CK_RV loginNormal_end(CardContext* ctx, int so, const uint8_t response[8]) noexcept {
  CK_RV rv = selectApp(ctx);
  if (rv != 0) return rv;
  return os4_EXTERNAL_AUTHENTICATE(ctx, nullptr, so ? 0x85 : 0x81, response, 8);
}

// ---- A FIPS PIN change cut between its two keys ----------------------------------------
//
// A FIPS PIN change changes the DF key, then the MF key. Cut between them
// (the card gone before the second CHANGE KEY), the DF key holds the new PIN
// and the MF key the old one: the next login from the operational phase would
// fail at the MF key with either PIN. The change keeps the keys that finish
// it (pending); the next login of that role, whatever PIN it is given, first
// proves the new DF key and the old MF key and then changes the MF key.

constexpr long kPendingSize = 48;  // new DF key, old MF key, new MF key

void dropFipsChange(CardContext* ctx) noexcept {
  freeKey(&ctx->legacyFipsChange);
  ctx->legacyFipsChangeSo = 0;
}

void keepFipsChange(CardContext* ctx, int so, const unsigned char* oldPin, CK_ULONG oldLen,
                    const unsigned char* newPin, CK_ULONG newLen) noexcept {
  vx::Trace t(kComponent, "keepFipsChange");
  t.num("so", uint64_t(so)).enter();
  uint8_t keys[kPendingSize];
  pinToKeyFips(1, newPin, newLen, keys);
  pinToKeyFips(2, oldPin, oldLen, keys + 16);
  pinToKeyFips(2, newPin, newLen, keys + 32);
  dropFipsChange(ctx);
  if (vxProtectMemSet(keys, kPendingSize, kSavedKeyFlags, &ctx->legacyFipsChange) != 0)
    dropFipsChange(ctx);
  else
    ctx->legacyFipsChangeSo = so ? 1 : 0;
  vxZeroMemory(keys, sizeof keys);
  t.leave(0);
}

// Finishes a pending change of the role. A DF key that refuses the new PIN
// means the change never reached the card, an MF key that refuses the old
// PIN that its change went through: nothing is left to do. A failure that is
// not about the PIN keeps the change for the next login.
void finishFipsChange(CardContext* ctx, int so) noexcept {
  if (ctx->legacyFipsChange == nullptr || ctx->legacyFipsChangeSo != uint32_t(so ? 1 : 0)) return;
  vx::Trace t(kComponent, "finishFipsChange");
  t.num("so", uint64_t(so)).enter();
  void* data = nullptr;
  if (vxProtectMemLock(ctx->legacyFipsChange, &data) != 0 || data == nullptr) {
    dropFipsChange(ctx);
    t.leave(0);
    return;
  }
  const uint8_t* keys = static_cast<const uint8_t*>(data);
  CK_RV rv = selectApp(ctx);
  if (rv == 0) {
    rv = legacyVerifyKeyFips(ctx, 0, so, keys);
    // The host's copy of the DF key's retry counter follows its answer.
    updateRetryCounter(ctx, so, rv);
  }
  if (rv == 0) rv = selectMF(ctx);
  if (rv == 0) rv = legacyVerifyKeyFips(ctx, 1, so, keys + 16);
  if (rv == 0) rv = os4_CHANGE_KEY(ctx, nullptr, so ? 0x87 : 0x83, 0, 0x87, keys + 32, 16);
  (void)vxProtectMemUnlock(ctx->legacyFipsChange);
  ctx->currentPath.length = -1;
  if (rv == 0 || rv == VX_E_PIN_INCORRECT || rv == VX_E_PIN_LOCKED) {
    t.rv("result", rv).out(rv == 0 ? "the MF key follows the DF key" : "nothing left to change");
    dropFipsChange(ctx);
  }
  t.leave(rv);
}

CK_RV loginKey(CardContext* ctx, int so, const uint8_t key[LEGACY_LOGIN_KEY_SIZE]) noexcept {
  CK_RV rv;
  if (!legacyIsFips(ctx)) {
    vx::Trace t(kComponent, "loginKeyNormal");
    t.num("so", uint64_t(so)).enter();
    uint8_t challenge[8], response[8];
    rv = loginNormal_begin(ctx, challenge);
    if (rv == 0) rv = calculateNormal(key, challenge, response);
    if (rv == 0) rv = loginNormal_end(ctx, so, response);
    vxZeroMemory(response, 8);
    updateRetryCounter(ctx, so, rv);
    return t.leave(rv);
  }
  vx::Trace t(kComponent, "loginKeyFips");
  t.num("so", uint64_t(so)).enter();
  finishFipsChange(ctx, so);
  rv = selectMF(ctx);
  uint8_t b = 0;
  if (rv == 0) rv = lifeCycle(ctx, &b);
  if (rv == 0) {
    bool go = true;
    if (b == kLifeCycleInit) {
      rv = legacyVerifyKeyFips(ctx, 1, so, key + 16);
      if (rv == 0) {
        rv = os4_PHASE_CONTROL(ctx);
        ctx->currentPath.length = -1;
      }
      go = rv == 0;
    }
    if (go) {
      rv = selectApp(ctx);
      if (rv == 0) rv = legacyVerifyKeyFips(ctx, 0, so, key);
    }
  }
  updateRetryCounter(ctx, so, rv);
  return t.leave(rv);
}

// A failure that is about the PIN: the card refused it or has blocked it.
bool isPinFailure(CK_RV rv) noexcept { return rv == VX_E_PIN_INCORRECT || rv == VX_E_PIN_LOCKED; }

// The result of a failed authentication or PIN change. A wrong or blocked
// PIN is the PIN's failure; anything else (the reader, a lost answer, a
// status word that is not about the PIN) says nothing about the PIN and is
// a device failure.
CK_RV mapLoginFailure(CK_RV rv) noexcept {
  switch (rv) {
    case VX_E_PIN_INCORRECT: return CKR_PIN_INCORRECT;
    case VX_E_PIN_LOCKED: return CKR_PIN_LOCKED;
    case VX_E_NO_MEMORY: return CKR_HOST_MEMORY;
    case VX_E_DEVICE_REMOVED: return CKR_DEVICE_REMOVED;
    case VX_E_TOKEN_NOT_PRESENT: return CKR_TOKEN_NOT_PRESENT;
    default: break;
  }
  if (rv >= 0xFFFF0000UL) return CKR_DEVICE_ERROR;
  return rv;
}

// Login with a PIN for a role; saves the key on success, forgets it on failure.
CK_RV loginPin(CardContext* ctx, int so, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  uint8_t key[LEGACY_LOGIN_KEY_SIZE];
  loginKeyFromPin(ctx, pin, pinLen, key);
  VX_PROTECT_HANDLE* saved = so ? &ctx->soKey : &ctx->userKey;
  uint32_t* flag = so ? &ctx->soLoggedIn : &ctx->userLoggedIn;
  CK_RV rv = loginKey(ctx, so, key);
  if (rv != 0) {
    // The card's authentication state is unknown after the failure; a key
    // saved by an earlier login stays unless the card refused the PIN, so a
    // reader or card error does not end the login (the next operation logs
    // in again from it).
    *flag = 0;
    if (isPinFailure(rv)) freeKey(saved);
    vxZeroMemory(key, sizeof key);
    return mapLoginFailure(rv);
  }
  freeKey(saved);
  rv = vxProtectMemSet(key, LEGACY_LOGIN_KEY_SIZE, kSavedKeyFlags, saved);
  vxZeroMemory(key, sizeof key);
  if (rv != 0) {
    *flag = 0;
    freeKey(saved);
    return rv;
  }
  *flag = 1;
  return 0;
}

// Silent re-login of a role from its saved key.
CK_RV ensureLogin(CardContext* ctx, int so) noexcept {
  VX_PROTECT_HANDLE* saved = so ? &ctx->soKey : &ctx->userKey;
  void* data = nullptr;
  if (*saved == nullptr || vxProtectMemLock(*saved, &data) != 0 || data == nullptr)
    return CKR_USER_NOT_LOGGED_IN;
  CK_RV rv = loginKey(ctx, so, static_cast<const uint8_t*>(data));
  vxProtectMemUnlock(*saved);
  if (rv != 0) {
    // A key the card refuses is forgotten; after any other failure it stays
    // for the next attempt.
    if (!isPinFailure(rv)) return mapLoginFailure(rv);
    freeKey(saved);
    return rv == VX_E_PIN_LOCKED ? CK_RV(CKR_PIN_LOCKED) : CK_RV(CKR_USER_NOT_LOGGED_IN);
  }
  ctx->userLoggedIn = so ? 0 : 1;
  ctx->soLoggedIn = so ? 1 : 0;
  return 0;
}

CK_RV changeKeyFips(CardContext* ctx, int so, const uint8_t df[16], const uint8_t mf[16]) noexcept {
  CK_RV rv = os4_CHANGE_KEY(ctx, nullptr, so ? 0x85 : 0x81, 0, 0x87, df, 16);
  if (rv == 0) rv = selectMF(ctx);
  if (rv == 0) rv = os4_CHANGE_KEY(ctx, nullptr, so ? 0x87 : 0x83, 0, 0x87, mf, 16);
  return rv;
}

CK_RV changePin(CardContext* ctx, int so, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  if (legacyIsFips(ctx)) {
    vx::Trace t(kComponent, "changePinFips");
    t.num("so", uint64_t(so)).enter();
    uint8_t df[16], mf[16];
    pinToKeyFips(1, pin, pinLen, df);
    pinToKeyFips(2, pin, pinLen, mf);
    CK_RV rv = selectApp(ctx);
    if (rv == 0) rv = changeKeyFips(ctx, so, df, mf);
    vxZeroMemory(df, 16);
    vxZeroMemory(mf, 16);
    return t.leave(rv);
  }
  vx::Trace t(kComponent, "changePinNormal");
  t.num("so", uint64_t(so)).enter();
  uint8_t key[24];
  (void)legacyPinToKeyNormal(pin, int(pinLen), key);
  CK_RV rv = selectApp(ctx);
  if (rv == 0) rv = os4_CHANGE_KEY(ctx, nullptr, so ? 0x85 : 0x81, 0, 0x82, key, 24);
  vxZeroMemory(key, 24);
  return t.leave(rv);
}

// Saves the key of a PIN the card now holds for the role's next silent
// login (the card's authentication itself is not known).
CK_RV saveKey(CardContext* ctx, int so, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  uint8_t key[LEGACY_LOGIN_KEY_SIZE];
  loginKeyFromPin(ctx, pin, pinLen, key);
  VX_PROTECT_HANDLE* saved = so ? &ctx->soKey : &ctx->userKey;
  freeKey(saved);
  const CK_RV rv = vxProtectMemSet(key, LEGACY_LOGIN_KEY_SIZE, kSavedKeyFlags, saved);
  vxZeroMemory(key, sizeof key);
  if (rv != 0) freeKey(saved);
  (so ? ctx->soLoggedIn : ctx->userLoggedIn) = 0;
  return rv;
}

// A PIN change whose CHANGE KEY failed for a reason that is not the PIN may
// still have reached the card (an answer lost on the way back). The key in
// force is found by authenticating: with the old PIN first (the usual case,
// no retry spent), then with the new one; a refused attempt costs one retry,
// which the successful one gives back. 0 when the new PIN is in force (the
// new key is saved as after a login), else the change's failure: the old
// PIN is in force, or the card cannot tell (the reader or the card is gone).
CK_RV settleChange(CardContext* ctx, int so, const unsigned char* oldPin, CK_ULONG oldLen,
                   const unsigned char* newPin, CK_ULONG newLen, CK_RV failure, bool* oldInForce) noexcept {
  vx::Trace t(kComponent, "settleChange");
  t.num("so", uint64_t(so)).rv("failure", failure).enter();
  *oldInForce = false;
  if (isPinFailure(failure)) {
    *oldInForce = true;
    return t.leave(mapLoginFailure(failure));
  }
  uint8_t key[LEGACY_LOGIN_KEY_SIZE];
  loginKeyFromPin(ctx, oldPin, oldLen, key);
  CK_RV rv = loginKey(ctx, so, key);
  vxZeroMemory(key, sizeof key);
  uint32_t* flag = so ? &ctx->soLoggedIn : &ctx->userLoggedIn;
  if (rv == 0) {
    *flag = 1;
    *oldInForce = true;
    t.out("the old PIN is in force");
    return t.leave(mapLoginFailure(failure));
  }
  if (rv != VX_E_PIN_INCORRECT) return t.leave(mapLoginFailure(failure));
  rv = loginPin(ctx, so, newPin, newLen);
  if (rv != 0) return t.leave(mapLoginFailure(failure));
  t.out("the new PIN is in force");
  return t.leave(CK_RV(0));
}

// A PIN change whose CHANGE KEY failed: settled on the card (settleChange).
// FIPS tokens change two keys: with the new PIN in force the change is
// repeated under it, so that the MF key follows the DF key. When the card
// could not tell that the old PIN is in force, or the repeat failed, the
// change is kept for the role's next login to finish (finishFipsChange).
CK_RV settlePinChange(CardContext* ctx, bool fips, int so, const unsigned char* oldPin, CK_ULONG oldLen,
                      const unsigned char* newPin, CK_ULONG newLen, CK_RV failure) noexcept {
  bool oldInForce = false;
  CK_RV rv = settleChange(ctx, so, oldPin, oldLen, newPin, newLen, failure, &oldInForce);
  if (!fips) return rv;
  if (rv == 0) rv = mapLoginFailure(changePin(ctx, so, newPin, newLen));
  if (rv != 0 && !oldInForce)
    keepFipsChange(ctx, so, oldPin, oldLen, newPin, newLen);
  else if (rv == 0 && ctx->legacyFipsChangeSo == uint32_t(so))
    dropFipsChange(ctx);
  return rv;
}

CK_RV forceUserPinChange(CardContext* ctx, bool toBeChanged) noexcept {
  uint8_t ac[FS_AC_SIZE];
  const CK_RV rv = legacyGetTokenAC(ctx, LEGACY_AC_PUBLIC_FILE, ac);
  if (rv != 0) return rv;
  (void)cardfs_create(ctx, &legacyPinInitForceFile, ctx->fsEngine->fileType[FS_TYPE_EF], 1, ac, nullptr, nullptr);
  const uint8_t b = toBeChanged ? 0 : 1;
  return cardfs_write(ctx, &legacyPinInitForceFile, 0, &b, 1);
}

CK_RV initUserPin(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen, CK_ULONG retryMax,
                  CK_ULONG toBeChanged) noexcept {
  vx::Trace t(kComponent, "createUserPin");
  t.num("retryMax", retryMax).enter();
  const uint8_t max = uint8_t(retryMax);
  // Whether the token had a user PIN is known before the card is changed.
  const bool hadUserPin = legacy_USER_PIN_INITIALIZED(ctx) != 0;
  CK_RV rv = selectApp(ctx);
  if (legacyIsFips(ctx)) {
    // Two user keys, the DF's and the MF's. A login under the new PIN proves
    // the DF key only, so a failure is not settled by one: the keys are made
    // once more (PUT DATA replaces a key object) under a fresh SO login (the
    // card forgets the SO's DF authentication once the MF is selected), so
    // that the MF key never stays behind the DF key while the card answers.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 1) {
        if (isPinFailure(rv)) break;
        // Without a saved SO key (an unblock) the first failure stands.
        const CK_RV first = rv;
        ctx->currentPath.length = -1;
        ctx->soLoggedIn = 0;
        rv = legacyEnsureLoginSO(ctx);
        if (rv != 0) {
          rv = first;
          break;
        }
        rv = selectApp(ctx);
      }
      if (rv == 0) rv = legacyCreatePinFips(ctx, 0, 0, max, pin, pinLen);
      if (rv == 0) rv = selectMF(ctx);
      if (rv == 0) rv = legacyCreatePinFips(ctx, 1, 0, max, pin, pinLen);
      if (rv == 0) break;
    }
    if (rv != 0) return t.leave(mapLoginFailure(rv));
  } else if (rv == 0) {
    rv = legacyCreatePinNormal(ctx, 0, max, pin, pinLen);
  }
  if (rv != 0) {
    // The key object may be on the card although its answer was lost: a
    // login under the new PIN tells (a refused attempt costs a retry of the
    // key being replaced).
    if (isPinFailure(rv) || loginPin(ctx, 0, pin, pinLen) != 0) return t.leave(mapLoginFailure(rv));
    t.out("the new PIN is in force");
  }
  // New user keys replace what a cut PIN change of the user left.
  if (ctx->legacyFipsChangeSo == 0) dropFipsChange(ctx);
  {
    vx::Trace r(kComponent, "createRetryCounter");
    r.enter();
    uint8_t ac[FS_AC_SIZE];
    // Made only under conditions the card's answers gave; like a failed
    // create, a counter file not made leaves the PIN in force.
    if (legacyGetTokenAC(ctx, LEGACY_AC_MARKER, ac) == 0) {
      (void)cardfs_create(ctx, &legacyRetryFile, ctx->fsEngine->fileType[FS_TYPE_EF], 4, ac, nullptr, nullptr);
      const uint8_t counters[2] = {max, max};
      (void)cardfs_write(ctx, &legacyRetryFile, 0, counters, 2);
    }
  }
  if (!hadUserPin) {
    uint8_t ac[FS_AC_SIZE];
    legacyGetAC(LEGACY_ROLE_USER | LEGACY_ROLE_SO | LEGACY_ROLE_VERSION1, LEGACY_AC_APP_DF, ac);
    rv = cardfs_setAC(ctx, &legacyDir, ac);
    if (rv != 0) return t.leave(rv);
  }
  // The card holds the new PIN from here on: a login under it that fails for
  // a reason other than the PIN keeps its key for the next operation's
  // silent login, and the call is done.
  rv = legacyLoginUser(ctx, pin, pinLen);
  if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (rv != 0 && (rv = saveKey(ctx, 0, pin, pinLen)) != 0) return t.leave(rv);
  (void)forceUserPinChange(ctx, toBeChanged != 0);
  (void)legacyUpdateUserPinHistory(ctx, nullptr, 0, 0);
  return t.leave(CK_RV(0));
}

}  // namespace

// ---- Shared helpers -----------------------------------------------------------------------

void legacyMd5(const void* data, CK_ULONG length, uint8_t out[16]) noexcept {
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  int n = 16;
  if (vxCryptoHashInit(&c, vxCryptoAlgMD5) != 0 || vxCryptoHashUpdate(&c, data, int(length)) != 0 ||
      vxCryptoHashResult(&c, out, &n) != 0)
    std::memset(out, 0, 16);
  vxCryptoFree(&c);
}

void getSmKeyFips(int n, uint8_t digest[16]) noexcept {
  const char* text;
  switch (n) {
    case 1:
      text = VX_LEGACY_SM_TEXT_1;
      break;
    case 3:
      text = VX_LEGACY_SM_TEXT_3;
      break;
    case 5:
      text = VX_LEGACY_SM_TEXT_5;
      break;
    case 7:
      text = VX_LEGACY_SM_TEXT_7;
      break;
    default:
      text = VX_LEGACY_SM_TEXT_OTHER;
      break;
  }
  legacyMd5(text, CK_ULONG(std::strlen(text)), digest);
}

uint8_t legacyGet2ndAuthObjID(uint8_t keyIndex) noexcept { return uint8_t(keyIndex + 0x82); }

// ---- Token flags ---------------------------------------------------------------------------

int legacyLoginRequiredState(CardContext* ctx) noexcept {
  FsFileInfo info{};
  const int found = cardfs_answer(cardfs_getFileInfo(ctx, &legacyDir, &info));
  if (found <= 0) return found;
  return info.ac[7] == 0x01 ? 1 : 0;
}

int legacyUserPinState(CardContext* ctx) noexcept {
  const int login = legacyLoginRequiredState(ctx);
  if (login <= 0) return login;
  FsFileInfo info{};
  const int found = cardfs_answer(cardfs_getFileInfo(ctx, &legacyDir, &info));
  if (found <= 0) return found;
  return info.ac[2] != 0x05 ? 1 : 0;
}

int legacyCountLowState(CardContext* ctx) noexcept {
  const int pin = legacyUserPinState(ctx);
  if (pin <= 0) return pin;
  uint8_t b[2];
  const int read = cardfs_answer(cardfs_read(ctx, &legacyRetryFile, 0, b, 2));
  if (read <= 0) return read;
  return b[1] != 0 && b[0] <= 2 ? 1 : 0;
}

int legacyToBeChangedState(CardContext* ctx) noexcept {
  const int pin = legacyUserPinState(ctx);
  if (pin <= 0) return pin;
  uint8_t b = 0;
  const int read = cardfs_answer(cardfs_read(ctx, &legacyPinInitForceFile, 0, &b, 1));
  if (read < 0) return -1;
  // Without the file, or with it zero, the PIN is still the initial one.
  return read == 0 || b == 0 ? 1 : 0;
}

int legacy_LOGIN_REQUIRED(CardContext* ctx) noexcept { return legacyLoginRequiredState(ctx) > 0 ? 1 : 0; }
int legacy_USER_PIN_INITIALIZED(CardContext* ctx) noexcept { return legacyUserPinState(ctx) > 0 ? 1 : 0; }
int legacy_USER_PIN_COUNT_LOW(CardContext* ctx) noexcept { return legacyCountLowState(ctx) > 0 ? 1 : 0; }
int legacy_USER_PIN_TO_BE_CHANGED(CardContext* ctx) noexcept {
  return legacyToBeChangedState(ctx) > 0 ? 1 : 0;
}

int legacyGetRetryCounter(CardContext* ctx, int index) noexcept {
  uint8_t b[4];
  if (index < 0 || index > 3 || cardfs_read(ctx, &legacyRetryFile, 0, b, 4) != 0) return 0;
  return b[index];
}

// ---- PIN key objects ------------------------------------------------------------------------

CK_RV legacyCreatePinNormal(CardContext* ctx, int so, uint8_t retryMax, const unsigned char* pin,
                            CK_ULONG pinLen) noexcept {
  vx::Trace t(kComponent, "legacyCreatePinNormal");
  t.num("so", uint64_t(so)).num("retryMax", retryMax).enter();
  uint8_t key[24];
  (void)legacyPinToKeyNormal(pin, int(pinLen), key);
  uint8_t ac[FS_AC_SIZE];
  legacyGetAC(0, so ? LEGACY_AC_SO_PIN : LEGACY_AC_USER_PIN, ac);
  CK_RV rv = os4_PUT_DATA_OCI(ctx, nullptr, so ? 5 : 1, 0, 0, 0x82, 2, retryMax, 0, 0, 0, key, 24, ac, nullptr);
  vxZeroMemory(key, 24);
  return t.leave(rv);
}

CK_RV legacyCreatePinFips(CardContext* ctx, int mf, int so, uint8_t retryMax, const unsigned char* pin,
                          CK_ULONG pinLen) noexcept {
  vx::Trace t(kComponent, "legacyCreatePinFips");
  t.num("mf", uint64_t(mf)).num("so", uint64_t(so)).num("retryMax", retryMax).enter();
  uint8_t key[16], digest[16];
  pinToKeyFips(mf ? 2 : 1, pin, pinLen, key);
  const uint8_t n = mf ? (so ? 7 : 3) : (so ? 5 : 1);
  const uint8_t m = uint8_t(n + 1);
  const uint32_t kind = mf ? (so ? LEGACY_AC_MF_SO_KEY : LEGACY_AC_MF_USER_KEY)
                           : (so ? LEGACY_AC_SO_PIN : LEGACY_AC_USER_PIN);
  getSmKeyFips(n, digest);
  uint8_t ac[FS_AC_SIZE];
  legacyGetAC(0, LEGACY_AC_SM_KEY, ac);
  CK_RV rv = os4_PUT_DATA_OCI(ctx, nullptr, m, 0, 2, 1, 3, 15, 0, 0, 0, digest, 16, ac, nullptr);
  if (rv == 0) {
    uint8_t sm[24];
    smCondition(m, sm);
    legacyGetAC(0, kind, ac);
    rv = os4_PUT_DATA_OCI(ctx, nullptr, n, 0, 0, 0x87, 2, retryMax, 0, 0, 0, key, 16, ac, sm);
  }
  if (rv == 0 && mf && so) {
    const uint8_t value[3] = {0x07, 0x03, 0xFF};
    legacyGetAC(0, LEGACY_AC_MF_OBJECT9, ac);
    rv = os4_PUT_DATA_OCI(ctx, nullptr, 9, 0, 0, 0x7F, 0, 0, 0, 0, 0, value, 3, ac, nullptr);
  }
  vxZeroMemory(key, 16);
  vxZeroMemory(digest, 16);
  return t.leave(rv);
}

CK_RV legacyCreate2ndAuthFipsSM(CardContext* ctx, int selectAppDir) noexcept {
  vx::Trace t(kComponent, "legacyCreate2ndAuthFipsSM");
  t.num("select", uint64_t(selectAppDir)).enter();
  if (selectAppDir) {
    CK_RV rv = selectApp(ctx);
    if (rv != 0) return t.leave(rv);
  }
  uint8_t digest[16], ac[FS_AC_SIZE];
  getSmKeyFips(10, digest);
  legacyGetAC(0, LEGACY_AC_SM_KEY, ac);
  CK_RV rv = os4_PUT_DATA_OCI(ctx, nullptr, 10, 0, 2, 1, 3, 15, 0, 0, 0, digest, 16, ac, nullptr);
  vxZeroMemory(digest, 16);
  return t.leave(rv);
}

CK_RV legacyVerifyKeyFips(CardContext* ctx, int mf, int so, const uint8_t key[16]) noexcept {
  vx::Trace t(kComponent, "legacyVerifyKeyFips");
  t.num("mf", uint64_t(mf)).num("so", uint64_t(so)).enter();
  const int n = mf ? (so ? 7 : 3) : (so ? 5 : 1);
  SmDef sm;
  fipsSmDef(n, &sm);
  CK_RV rv = os4_VERIFY(ctx, &sm, uint8_t(0x80 + n), key, 16);
  vxZeroMemory(&sm, long(sizeof sm));
  return t.leave(rv);
}

// ---- Login ---------------------------------------------------------------------------------

CK_RV legacyLoginUser(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  vx::Trace t(kComponent, "legacyLoginUser");
  t.secret("pin", pin, pin != nullptr ? pinLen : 0).enter();
  return t.leave(loginPin(ctx, 0, pin, pinLen));
}

CK_RV legacyLoginSo(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  vx::Trace t(kComponent, "legacyLoginSo");
  t.secret("pin", pin, pin != nullptr ? pinLen : 0).enter();
  return t.leave(loginPin(ctx, 1, pin, pinLen));
}

CK_RV legacyEnsureLoginUser(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "legacyEnsureLoginUser");
  t.enter();
  if (ctx->userLoggedIn || !legacy_LOGIN_REQUIRED(ctx)) return t.leave(CK_RV(0));
  return t.leave(ensureLogin(ctx, 0));
}

CK_RV legacyEnsureLoginSO(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "legacyEnsureLoginSO");
  t.enter();
  if (ctx->soLoggedIn) return t.leave(CK_RV(0));
  return t.leave(ensureLogin(ctx, 1));
}

CK_RV legacyLogout(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "legacyLogout");
  t.enter();
  CK_RV rv = selectMF(ctx);
  if (rv != 0 || !legacyIsFips(ctx)) return t.leave(rv);
  uint8_t b = 0;
  rv = lifeCycle(ctx, &b);
  if (rv == 0 && b == kLifeCycleFipsLogout) {
    rv = os4_PHASE_CONTROL(ctx);
    ctx->currentPath.length = -1;
  }
  return t.leave(rv);
}

// ---- PIN change, initialisation, unblock ------------------------------------------------------

CK_RV legacySetUserPin(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen,
                       const unsigned char* newPin, CK_ULONG newLen, CK_ULONG historySize) noexcept {
  vx::Trace t(kComponent, "legacySetUserPin");
  t.secret("oldPin", oldPin, oldPin != nullptr ? oldLen : 0)
      .secret("newPin", newPin, newPin != nullptr ? newLen : 0)
      .num("historySize", historySize)
      .enter();
  CK_RV rv = legacyLoginUser(ctx, oldPin, oldLen);
  if (rv != 0) return t.leave(rv);
  // Known before the change: the card may be gone when it is settled.
  const bool fips = legacyIsFips(ctx) != 0;
  rv = changePin(ctx, 0, newPin, newLen);
  if (rv != 0) {
    rv = settlePinChange(ctx, fips, 0, oldPin, oldLen, newPin, newLen, rv);
    if (rv != 0) return t.leave(rv);
  } else if ((rv = legacyLoginUser(ctx, newPin, newLen)) != 0) {
    // The card holds the new PIN; only the login under it failed. A reader
    // or card error keeps the new key for the next operation's silent login,
    // and the change is done; a refused new PIN is a device failure.
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    if ((rv = saveKey(ctx, 0, newPin, newLen)) != 0) return t.leave(rv);
  }
  if (ctx->legacyFipsChangeSo == 0) dropFipsChange(ctx);
  (void)forceUserPinChange(ctx, false);
  (void)legacyUpdateUserPinHistory(ctx, oldPin, oldLen, historySize);
  return t.leave(CK_RV(0));
}

CK_RV legacySetSoPin(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen,
                     const unsigned char* newPin, CK_ULONG newLen) noexcept {
  vx::Trace t(kComponent, "legacySetSoPin");
  t.secret("oldPin", oldPin, oldPin != nullptr ? oldLen : 0)
      .secret("newPin", newPin, newPin != nullptr ? newLen : 0)
      .enter();
  CK_RV rv = legacyLoginSo(ctx, oldPin, oldLen);
  if (rv != 0) return t.leave(rv);
  const bool fips = legacyIsFips(ctx) != 0;
  rv = changePin(ctx, 1, newPin, newLen);
  if (rv != 0) return t.leave(settlePinChange(ctx, fips, 1, oldPin, oldLen, newPin, newLen, rv));
  if (ctx->legacyFipsChangeSo == 1) dropFipsChange(ctx);
  // The saved SO key follows the new PIN, so a later silent re-login proves
  // the key the card now holds instead of spending an SO retry on the old one.
  uint8_t key[LEGACY_LOGIN_KEY_SIZE];
  loginKeyFromPin(ctx, newPin, newLen, key);
  freeKey(&ctx->soKey);
  rv = vxProtectMemSet(key, LEGACY_LOGIN_KEY_SIZE, kSavedKeyFlags, &ctx->soKey);
  vxZeroMemory(key, sizeof key);
  if (rv != 0) {
    freeKey(&ctx->soKey);
    ctx->soLoggedIn = 0;
  }
  return t.leave(CK_RV(0));
}

CK_RV legacyInitPin(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen, CK_ULONG retryMax,
                    CK_ULONG toBeChanged) noexcept {
  vx::Trace t(kComponent, "legacyInitPin");
  t.secret("pin", pin, pin != nullptr ? pinLen : 0).num("retryMax", retryMax).num("toBeChanged", toBeChanged).enter();
  CK_RV rv = legacyEnsureLoginSO(ctx);
  if (rv != 0) return t.leave(rv);
  return t.leave(initUserPin(ctx, pin, pinLen, retryMax, toBeChanged));
}

CK_RV legacyUnlockGetChallenge(CardContext* ctx, unsigned char* challenge, CK_ULONG* len) noexcept {
  vx::Trace t(kComponent, "legacyUnlockGetChallenge");
  t.ptr("challenge", challenge).enter();
  const CK_ULONG given = *len;
  *len = 8;
  if (challenge == nullptr) return t.leave(CK_RV(0));
  if (given < 8) return t.leave(CK_RV(CKR_BUFFER_TOO_SMALL));
  CK_RV rv = loginNormal_begin(ctx, challenge);
  if (rv == 0) t.leaving().buf("challenge", challenge, 8);
  return t.leave(rv);
}

CK_RV legacyUnlockComplete(CardContext* ctx, const unsigned char* response, CK_ULONG responseLen,
                           const unsigned char* newPin, CK_ULONG pinLen, CK_ULONG retryMax,
                           CK_ULONG toBeChanged) noexcept {
  vx::Trace t(kComponent, "legacyUnlockComplete");
  t.buf("response", response, response != nullptr ? responseLen : 0)
      .secret("newPin", newPin, newPin != nullptr ? pinLen : 0)
      .enter();
  CK_RV rv;
  if (responseLen != 8 || response == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else {
    rv = loginNormal_end(ctx, 1, response);
    updateRetryCounter(ctx, 1, rv);
    if (rv != 0)
      rv = mapLoginFailure(rv);
    else
      rv = initUserPin(ctx, newPin, pinLen, retryMax, toBeChanged);
  }
  (void)cardosTransactionLogout(ctx);
  return t.leave(rv);
}

// ---- Second authentication ----------------------------------------------------------------------

CK_RV legacyLogin2ndAuthKey(CardContext* ctx, uint8_t keyIndex, const uint8_t key[32]) noexcept {
  const uint8_t id = legacyGet2ndAuthObjID(keyIndex);
  CK_RV rv = cardfs_select(ctx, &legacyRsaDir);
  if (rv != 0) return rv;
  if (!legacyIsFips(ctx)) {
    vx::Trace t(kComponent, "login2ndAuthNormalKey");
    t.hex("id", id).enter();
    rv = os4_MSE_RESTORE(ctx, 0xFE);
    if (rv == 0) rv = os4_MSE_SET(ctx, 0xA4, id);
    uint8_t challenge[8], response[8];
    if (rv == 0) rv = os4_GET_CHALLENGE(ctx, challenge, 8);
    if (rv == 0) rv = calculateNormal(key, challenge, response);
    if (rv != 0) return t.leave(rv);
    rv = os4_EXTERNAL_AUTHENTICATE(ctx, nullptr, 0, response, 8);
    vxZeroMemory(response, 8);
    if (rv == 0) return t.leave(CK_RV(0));
    return t.leave(rv == VX_E_PIN_LOCKED ? CK_RV(CKR_PIN_LOCKED) : CK_RV(CKR_USER_NOT_LOGGED_IN));
  }
  vx::Trace t(kComponent, "login2ndAuthFipsKey");
  t.hex("id", id).enter();
  SmDef sm;
  fipsSmDef(10, &sm);
  rv = os4_MSE_RESTORE(ctx, 0xFE);
  if (rv == 0) rv = os4_MSE_SET(ctx, 0xA4, id);
  if (rv == 0) {
    rv = os4_VERIFY(ctx, &sm, 0, key, 16);
    if (rv != 0) rv = rv == VX_E_PIN_LOCKED ? CK_RV(CKR_PIN_LOCKED) : CK_RV(CKR_USER_NOT_LOGGED_IN);
  }
  vxZeroMemory(&sm, long(sizeof sm));
  return t.leave(rv);
}

CK_RV legacyLogin2ndAuthPin(CardContext* ctx, EngineHandle keyHandle, const unsigned char* pin,
                            CK_ULONG pinLen) noexcept {
  vx::Trace t(kComponent, "legacyLogin2ndAuthPin");
  t.hex("key", keyHandle).secret("pin", pin, pin != nullptr ? pinLen : 0).enter();
  CK_RV rv = legacyEnsureLoginUser(ctx);
  if (rv != 0) {
    freeKey(&ctx->secondAuthKey);
    return t.leave(rv);
  }
  uint8_t key[32];
  pinToKey2ndAuth(ctx, pin, pinLen, key);
  rv = legacyLogin2ndAuthKey(ctx, uint8_t(keyHandle & 0xFF), key);
  if (rv != 0) {
    freeKey(&ctx->secondAuthKey);
    vxZeroMemory(key, sizeof key);
    return t.leave(rv == CKR_PIN_LOCKED ? CK_RV(CKR_PIN_LOCKED) : CK_RV(CKR_PIN_INCORRECT));
  }
  freeKey(&ctx->secondAuthKey);
  rv = vxProtectMemSet(key, 32, kSavedKeyFlags, &ctx->secondAuthKey);
  vxZeroMemory(key, sizeof key);
  if (rv != 0) freeKey(&ctx->secondAuthKey);
  return t.leave(rv);
}

CK_RV legacyCreatePin2ndAuth(CardContext* ctx, uint8_t keyIndex, const unsigned char* pin,
                             CK_ULONG pinLen) noexcept {
  uint8_t key[32];
  pinToKey2ndAuth(ctx, pin, pinLen, key);
  CK_RV rv = legacyEnsureLoginUser(ctx);
  if (rv == 0) rv = cardfs_select(ctx, &legacyRsaDir);
  if (rv != 0) {
    vxZeroMemory(key, sizeof key);
    return rv;
  }
  const uint8_t id = legacyGet2ndAuthObjID(keyIndex);
  uint8_t ac[FS_AC_SIZE];
  if (!legacyIsFips(ctx)) {
    vx::Trace t(kComponent, "create2ndAuthNormalKey");
    t.hex("id", id).enter();
    legacyGetAC(0, LEGACY_AC_2ND_AUTH, ac);
    rv = os4_PUT_DATA_OCI(ctx, nullptr, id, 0, 0, 0x82, 2, 15, 0, 0, 0, key, 24, ac, nullptr);
    vxZeroMemory(key, sizeof key);
    return t.leave(rv);
  }
  vx::Trace t(kComponent, "create2ndAuthFipsKey");
  t.hex("id", id).enter();
  uint8_t sm[24];
  smCondition(10, sm);
  legacyGetAC(LEGACY_ROLE_FIPS, LEGACY_AC_2ND_AUTH, ac);
  rv = os4_PUT_DATA_OCI(ctx, nullptr, id, 0, 0, 0x87, 2, 15, 0, 0, 0, key, 16, ac, sm);
  vxZeroMemory(key, sizeof key);
  return t.leave(rv);
}
