// format5 PIN keys and login.
//
// The PIN never reaches the card: the host derives 24-byte 3DES keys from the
// PIN and a salt kept in the PIN's key file and answers a card challenge with
// them (GET CHALLENGE, EXTERNAL AUTHENTICATE). Keys that the card accepted are
// kept in protected memory so that later calls log in again without the PIN.
// Each PIN has two key sets; a PIN change goes through the second set, so an
// interrupted change is completed at the next login with the new PIN.
#include <climits>
#include <cstring>
#include <string.h>  // explicit_bzero

#include "FORMAT5/format5.h"
#include "PKCS11/pkcs.h"
#include "TOOL/trace.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "card/vxj.h"
#include "cardfs/cardfs.h"
#include "engines/vxjtoken.h"
#include "legacy/legacyPinToKey.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"

namespace {

constexpr const char* kComponent = "Format5PIN";
// Protected-memory flags of saved login keys: page-locked, encrypted while closed.
constexpr unsigned long kSavedKeyFlags = VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT;
// Longest PIN the derivation takes (the BMPString doubles it).
constexpr CK_ULONG kMaxPinLen = 0x4000;

__attribute__((noinline)) void wipe(void* p, size_t n) noexcept { ::explicit_bzero(p, n); }

VX_PROTECT_HANDLE* savedKeys(CardContext* ctx, int so) noexcept { return so ? &ctx->soKey : &ctx->userKey; }
uint32_t* loggedInFlag(CardContext* ctx, int so) noexcept {
  return so ? &ctx->soLoggedIn : &ctx->userLoggedIn;
}

// Length of the saved-key block of the card kind.
uint32_t savedLength(CardContext* ctx, int fips) noexcept {
  if (format5IsCardos(ctx)) return FORMAT5_SAVED_CARDOS;
  return fips ? FORMAT5_SAVED_APPLET_FIPS : FORMAT5_SAVED_APPLET;
}

// One PBE output of the PIN under this context's salt.
CK_RV pbe(PinContext* pc, const unsigned char* pin, CK_ULONG pinLen, uint32_t iterations, int id,
          uint8_t out[FORMAT5_KEY_SIZE]) noexcept {
  return vxCryptoPbePkcs12(vxCryptoAlgSHA1, pin, int(pinLen), pc->salt, FORMAT5_SALT_SIZE, int(iterations),
                           id, out, FORMAT5_KEY_SIZE);
}

// The authentication failed because of the PIN (wrong or blocked).
bool isPinStatus(CK_RV st) noexcept { return st == VX_E_PIN_INCORRECT || st == VX_E_PIN_LOCKED; }

// CardOS: keeps the key file's copy of the retry counter in step with the
// card after a first-set authentication.
void updateRetryCopy(PinContext* pc, CK_RV status) noexcept {
  CardContext* ctx = pc->cardContext;
  uint8_t counters[2] = {0, 0};  // retries left, maximum
  if (cardfs_read(ctx, pc->keyFilePath, FORMAT5_KF_RETRY, counters, 2) != 0) return;
  uint8_t left = counters[0];
  if (status == 0) {
    left = counters[1];
  } else if (status == VX_E_PIN_INCORRECT) {
    unsigned next = unsigned(counters[0]) - 1u;  // wraps for 0
    left = next > 15u ? 0 : uint8_t(next);
  } else if (status == VX_E_PIN_LOCKED) {
    left = 0;
  }
  // Any other failure (reader, transport, secure messaging) says nothing
  // about the PIN, so the copy stays as it is.
  if (left != counters[0]) cardfs_write(ctx, pc->keyFilePath, FORMAT5_KF_RETRY, &left, 1);
}

// Applet cards: the key object's information with its retry counter is read
// again after an authentication that changed or may have changed it.
void refreshAppletRetryInfo(PinContext* pc, bool wasCached, const FsObjectInfo& cached,
                            CK_RV status) noexcept {
  CardContext* ctx = pc->cardContext;
  if (wasCached && status == 0 && cached.retries == cached.retryMax) return;
  cardfs_clearCachedObjectInfo(ctx, pc->dfPath, pc->keyIds[0]);
  // A failed login changes the card's counter: a change of card content.
  cardfs_updateMarkerAndSelect(ctx, nullptr);
  FsObjectInfo info{};
  cardfs_getObjectInfo(ctx, pc->dfPath, pc->keyIds[0], &info);
  wipe(&info, sizeof info);
}

}  // namespace

// ---- PinContext -------------------------------------------------------------

void initPinContext_raw(PinContext* pc, int secondSet, int isSO, const uint8_t* keyBlock, int fips,
                        CardContext* ctx) noexcept {
  std::memset(pc, 0, sizeof *pc);
  pc->cardContext = ctx;
  pc->secondSet = secondSet ? 1 : 0;
  pc->isSO = isSO ? 1 : 0;
  pc->fips = fips ? 1 : 0;
  uint8_t base = uint8_t(0x11 + (isSO ? 0x10 : 0) + (secondSet ? 9 : 0));
  pc->keyIds[0] = base;
  pc->keyIds[1] = uint8_t(base + 1);
  pc->keyIds[2] = uint8_t(base + 3);  // key2 takes the higher reference
  pc->keyIds[3] = uint8_t(base + 2);
  pc->keyIds[4] = uint8_t(base + 4);
  pc->dfPath = isSO ? &format5AdminDir : &format5UserDir;
  pc->keyFilePath = isSO ? &format5AdminFile : &format5UserFile;
  pc->saltOffset = secondSet ? FORMAT5_KF_SALT2 : FORMAT5_KF_SALT1;
  if (keyBlock == nullptr) return;
  std::memcpy(pc->keys[0], keyBlock + FORMAT5_SAVED_KEY0, FORMAT5_KEY_SIZE);
  if (format5IsCardos(ctx)) {
    std::memcpy(pc->keys[1], keyBlock + FORMAT5_SAVED_KEY1, FORMAT5_KEY_SIZE);
    std::memcpy(pc->keys[3], pc->keys[0], FORMAT5_KEY_SIZE);
  } else if (pc->fips) {
    std::memcpy(pc->keys[1], keyBlock + FORMAT5_SAVED_KEY1, FORMAT5_KEY_SIZE);
    std::memcpy(pc->keys[3], keyBlock + FORMAT5_SAVED_KEY3, FORMAT5_KEY_SIZE);
    std::memcpy(pc->keys[2], keyBlock + FORMAT5_SAVED_KEY2, FORMAT5_KEY_SIZE);
    std::memcpy(pc->keys[4], keyBlock + FORMAT5_SAVED_KEY4, FORMAT5_KEY_SIZE);
  }
  pc->keysSet = 1;
}

void initPinContext(PinContext* pc, int secondSet, int isSO, CardContext* ctx) noexcept {
  initPinContext_raw(pc, secondSet, isSO, nullptr, format5IsFips(ctx), ctx);
}

CK_RV initPinContext_saved(PinContext* pc, int secondSet, int isSO, CardContext* ctx) noexcept {
  int fips = format5IsFips(ctx);
  initPinContext_raw(pc, secondSet, isSO, nullptr, fips, ctx);
  VX_PROTECT_HANDLE h = *savedKeys(ctx, isSO);
  if (h == nullptr) return VX_E_BAD_ARGUMENT;
  long length = 0;
  CK_RV rv = vxProtectMemGet(h, nullptr, &length);
  if (rv != 0) return rv;
  // A block of another layout (the card was formatted again in between) is
  // not taken: it would lay foreign bytes into the keys.
  if (length != long(savedLength(ctx, fips))) return VX_E_BAD_LENGTH;
  void* data = nullptr;
  rv = vxProtectMemLock(h, &data);
  if (rv != 0) return rv;
  initPinContext_raw(pc, secondSet, isSO, static_cast<const uint8_t*>(data), fips, ctx);
  vxProtectMemUnlock(h);
  return 0;
}

void wipePinContext(PinContext* pc) noexcept { wipe(pc, sizeof *pc); }

// ---- Key derivation ----------------------------------------------------------

CK_RV derive_raw(PinContext* pc, const unsigned char* pin, CK_ULONG pinLen, uint32_t iterations) noexcept {
  vx::Trace t(kComponent, "derive_raw");
  t.secret("pin", pin, pinLen).num("iterations", iterations).num("isSO", pc->isSO).enter();
  if (pinLen > kMaxPinLen || (pin == nullptr && pinLen != 0)) return t.leave(CK_RV(CKR_PIN_LEN_RANGE));
  if (iterations == 0 || iterations > uint32_t(INT_MAX)) return t.leave(CK_RV(VX_E_BAD_DATA));
  CardContext* ctx = pc->cardContext;
  CK_RV rv = 0;
  if (pc->isSO) {
    legacyPinToKeyNormal(pin, int(pinLen), pc->keys[0]);
    iterations = FORMAT5_DEFAULT_ITER;
  }
  if (format5IsCardos(ctx)) {
    if (!pc->isSO) rv = pbe(pc, pin, pinLen, iterations, 1, pc->keys[0]);
    if (rv == 0) rv = pbe(pc, pin, pinLen, iterations, 3, pc->keys[1]);
    std::memcpy(pc->keys[3], pc->keys[0], FORMAT5_KEY_SIZE);
  } else if (pc->fips) {
    if (!pc->isSO) rv = pbe(pc, pin, pinLen, iterations, 0, pc->keys[0]);
    if (rv == 0) rv = pbe(pc, pin, pinLen, iterations, 1, pc->keys[1]);
    if (rv == 0) rv = pbe(pc, pin, pinLen, iterations, 3, pc->keys[2]);
    if (rv == 0) rv = pbe(pc, pin, pinLen, iterations, 2, pc->keys[3]);
    if (rv == 0) rv = pbe(pc, pin, pinLen, iterations, 4, pc->keys[4]);
  } else if (!pc->isSO) {
    rv = pbe(pc, pin, pinLen, iterations, 3, pc->keys[0]);
  }
  if (rv != 0) {
    wipe(pc->keys, sizeof pc->keys);
    pc->keysSet = 0;
    return t.leave(rv);
  }
  pc->keysSet = 1;
  return t.leave(CK_RV(0));
}

CK_RV derive(PinContext* pc, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  uint32_t iterations = FORMAT5_DEFAULT_ITER;
  if (!pc->isSO) {
    uint8_t b[4];
    if (cardfs_read(pc->cardContext, &format5UserPinIter, 0, b, 4) == 0)
      iterations = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
  return derive_raw(pc, pin, pinLen, iterations);
}

CK_RV pinToKey(PinContext* pc, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  CK_RV rv = cardfs_read(pc->cardContext, pc->keyFilePath, pc->saltOffset, pc->salt, FORMAT5_SALT_SIZE);
  if (rv != 0) return rv;
  return derive(pc, pin, pinLen);
}

CK_RV calculateResponse(const uint8_t key[FORMAT5_KEY_SIZE], const uint8_t challenge[8],
                        uint8_t out[8]) noexcept {
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  CK_RV rv = vxCryptoEcbInit(&c, vxCryptoAlgDES3, VX_ENCRYPT, key, FORMAT5_KEY_SIZE);
  if (rv == 0) rv = vxCryptoEcb(&c, challenge, 8, out);
  vxCryptoFree(&c);
  return rv;
}

// ---- Challenge-response login -------------------------------------------------

CK_RV loginBegin(CardContext* ctx, const CardPath* dfPath, uint8_t challenge[8]) noexcept {
  CK_RV rv = cardfs_select_below(ctx, dfPath);
  if (rv != 0) return rv;
  const FileSystemEngine* fs = ctx->fsEngine;
  if (fs == nullptr || fs->getChallenge == nullptr) return VX_E_NOT_SUPPORTED;
  return fs->getChallenge(ctx, challenge, 8);
}

CK_RV loginEnd(PinContext* pc, const uint8_t response[8]) noexcept {
  vx::Trace t(kComponent, "loginEnd");
  CardContext* ctx = pc->cardContext;
  t.num("isSO", pc->isSO).num("secondSet", pc->secondSet).hex("key", pc->keyIds[0]).enter();
  const bool cardos = format5IsCardos(ctx) != 0;
  const uint8_t key0 = pc->keyIds[0];
  if (!cardos && !pc->fips && ctx->appletRetryInfo[pc->isSO] == 0) {
    cardfs_clearCachedObjectInfo(ctx, pc->dfPath, key0);
    FsObjectInfo fresh{};
    if (cardfs_getObjectInfo(ctx, pc->dfPath, key0, &fresh) == 0) ctx->appletRetryInfo[pc->isSO] = 1;
  }
  FsObjectInfo cached{};
  const bool wasCached = cardfs_getCachedObjectInfo(ctx, pc->dfPath, key0, &cached) == 0;
  // The keys of both roles are found from the user DF.
  CK_RV rv = cardfs_select_below(ctx, &format5UserDir);
  if (rv != 0) return t.leave(rv);
  const FileSystemEngine* fs = ctx->fsEngine;
  CK_RV status = fs != nullptr && fs->extAuthenticate != nullptr ? fs->extAuthenticate(ctx, key0, response, 8)
                                                                 : CK_RV(VX_E_NOT_SUPPORTED);
  t.rv("status", status);
  if (!cardos) refreshAppletRetryInfo(pc, wasCached, cached, status);
  if (cardos && !pc->secondSet) updateRetryCopy(pc, status);
  CK_RV result = status == 0                    ? CK_RV(0)
                 : status == VX_E_PIN_LOCKED    ? CK_RV(CKR_PIN_LOCKED)
                 : status == VX_E_PIN_INCORRECT ? CK_RV(CKR_PIN_INCORRECT)
                                                : status;
  if (status != 0 && !isPinStatus(status)) {
    // A card or reader failure says nothing about the PIN: it is reported
    // as it is and what the login saved stays.
    t.out("Authentication failed for another reason than the PIN");
    return t.leave(result);
  }
  if (pc->secondSet) return t.leave(result);
  forgetKey(pc);
  if (result != 0) return t.leave(result);
  if (pc->keysSet) {
    rv = saveKey(pc);
    // Without saved keys the login could not be renewed in a later card
    // transaction; report that instead of a login that silently expires.
    if (rv != 0) return t.leave(rv);
  }
  *loggedInFlag(ctx, pc->isSO) = 1;
  return t.leave(CK_RV(0));
}

CK_RV loginKey(PinContext* pc) noexcept {
  vx::Trace t(kComponent, "loginKey");
  t.num("isSO", pc->isSO).num("secondSet", pc->secondSet).enter();
  CardContext* ctx = pc->cardContext;
  uint8_t challenge[8];
  uint8_t response[8];
  CK_RV rv = loginBegin(ctx, pc->dfPath, challenge);
  if (rv == 0) rv = calculateResponse(pc->keys[0], challenge, response);
  if (rv == 0) rv = loginEnd(pc, response);
  wipe(challenge, sizeof challenge);
  wipe(response, sizeof response);
  // Only a refused PIN drops the saved keys; a failed transmission keeps them.
  if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) forgetKey(pc);
  return t.leave(rv);
}

CK_RV saveKey(PinContext* pc) noexcept {
  CardContext* ctx = pc->cardContext;
  uint8_t block[FORMAT5_SAVED_APPLET_FIPS];
  uint32_t length = savedLength(ctx, pc->fips);
  std::memcpy(block + FORMAT5_SAVED_KEY0, pc->keys[0], FORMAT5_KEY_SIZE);
  if (length >= FORMAT5_SAVED_CARDOS) std::memcpy(block + FORMAT5_SAVED_KEY1, pc->keys[1], FORMAT5_KEY_SIZE);
  if (length == FORMAT5_SAVED_APPLET_FIPS) {
    std::memcpy(block + FORMAT5_SAVED_KEY3, pc->keys[3], FORMAT5_KEY_SIZE);
    std::memcpy(block + FORMAT5_SAVED_KEY2, pc->keys[2], FORMAT5_KEY_SIZE);
    std::memcpy(block + FORMAT5_SAVED_KEY4, pc->keys[4], FORMAT5_KEY_SIZE);
  }
  VX_PROTECT_HANDLE* h = savedKeys(ctx, pc->isSO);
  vxProtectMemFree(*h);
  *h = nullptr;
  CK_RV rv = vxProtectMemSet(block, long(length), kSavedKeyFlags, h);
  if (rv != 0) *h = nullptr;
  wipe(block, sizeof block);
  return rv;
}

void forgetKey(PinContext* pc) noexcept {
  CardContext* ctx = pc->cardContext;
  VX_PROTECT_HANDLE* h = savedKeys(ctx, pc->isSO);
  vxProtectMemFree(*h);
  *h = nullptr;
  *loggedInFlag(ctx, pc->isSO) = 0;
}

// ---- Changing keys --------------------------------------------------------------

namespace {

CK_RV cardosChangeKey(PinContext* target, PinContext* auth, int random) noexcept {
  CardContext* ctx = target->cardContext;
  SmDef sm{};
  std::memcpy(sm.cmdEnc.key, auth->keys[1], FORMAT5_KEY_SIZE);
  sm.cmdEnc.keyLen = FORMAT5_KEY_SIZE;
  sm.cmdEnc.algo = OS4_SM_3DES_CBC;
  std::memcpy(sm.cmdMac.key, auth->keys[0], FORMAT5_KEY_SIZE);
  sm.cmdMac.keyLen = FORMAT5_KEY_SIZE;
  sm.cmdMac.algo = OS4_SM_MAC_RETAIL_ZERO;
  CK_RV rv = os4_CHANGE_KEY(ctx, &sm, uint8_t(target->keyIds[0] | 0x80), 0, OS4_SM_MAC_RETAIL_ZERO,
                            target->keys[0], FORMAT5_KEY_SIZE);
  if (rv == 0 && !random)
    rv = os4_CHANGE_KEY(ctx, &sm, uint8_t(target->keyIds[1] | 0x80), 2, OS4_SM_3DES_CBC, target->keys[1],
                        FORMAT5_KEY_SIZE);
  if (rv == 0 && !random)
    rv = os4_CHANGE_KEY(ctx, &sm, uint8_t(target->keyIds[3] | 0x80), 2, OS4_SM_MAC_RETAIL_ZERO,
                        target->keys[0], FORMAT5_KEY_SIZE);
  return rv;  // sm wipes itself
}

CK_RV vxjChangeKey(PinContext* target, PinContext* auth, int random) noexcept {
  CardContext* ctx = target->cardContext;
  AppletSmKeys keys;
  std::memset(&keys, 0, sizeof keys);
  const AppletSmKeys* sm = nullptr;
  if (auth->fips) {
    std::memcpy(keys.cmdEncKey, auth->keys[1], FORMAT5_KEY_SIZE);
    std::memcpy(keys.cmdMacKey, auth->keys[3], FORMAT5_KEY_SIZE);
    std::memcpy(keys.respMacKey, auth->keys[4], FORMAT5_KEY_SIZE);
    keys.encryptCommand = 1;
    keys.macCommand = 1;
    keys.macResponse = 1;
    keys.decryptResponse = 0;
    sm = &keys;
  }
  CK_RV rv = vxj_SET_OBJECT_DATA(ctx, sm, target->keyIds[0], 0x10, target->keys[0], FORMAT5_KEY_SIZE);
  if (rv == 0 && target->fips && !random) {
    static constexpr int order[4] = {1, 3, 2, 4};
    for (int k : order) {
      rv = vxj_SET_OBJECT_DATA(ctx, sm, target->keyIds[k], 0x10, target->keys[k], FORMAT5_KEY_SIZE);
      if (rv != 0) break;
    }
  }
  wipe(&keys, sizeof keys);
  return rv;
}

}  // namespace

CK_RV changeKey(PinContext* target, PinContext* auth, int random) noexcept {
  vx::Trace t(kComponent, "changeKey");
  t.num("isSO", target->isSO).num("secondSet", target->secondSet).flag("random", random != 0).enter();
  CardContext* ctx = target->cardContext;
  CK_RV rv = 0;
  if (random) {
    rv = vxCryptoRandomGenerate(nullptr, target->keys[0], FORMAT5_KEY_SIZE);
    if (rv != 0) return t.leave(rv);
  } else {
    rv = cardfs_write(ctx, target->keyFilePath, target->saltOffset, target->salt, FORMAT5_SALT_SIZE);
    if (rv != 0) return t.leave(rv);
  }
  // Changing a key changes the card: the interim marker goes first.
  rv = cardfs_updateMarkerAndSelect(ctx, target->dfPath);
  if (rv != 0) return t.leave(rv);
  rv = format5IsCardos(ctx) ? cardosChangeKey(target, auth, random) : vxjChangeKey(target, auth, random);
  return t.leave(rv);
}

CK_RV changePin(PinContext* target, PinContext* auth, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  CK_RV rv = vxCryptoRandomGenerate(nullptr, target->salt, FORMAT5_SALT_SIZE);
  if (rv == 0) rv = derive(target, pin, pinLen);
  if (rv == 0) rv = changeKey(target, auth, 0);
  return rv;
}

CK_RV checkChangingKeys(PinContext* pc, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  vx::Trace t(kComponent, "checkChangingKeys");
  t.num("isSO", pc->isSO).enter();
  CardContext* ctx = pc->cardContext;
  if (!format5IsCardos(ctx) && !pc->fips) return t.leave(CK_RV(0));  // one key set
  uint8_t changing = 0;
  CK_RV rv = cardfs_read(ctx, pc->keyFilePath, FORMAT5_KF_CHANGING, &changing, 1);
  if (rv != 0) return t.leave(rv);
  if (changing == 0) return t.leave(CK_RV(0));
  t.out("Key changing detected");
  PinContext second;
  initPinContext(&second, 1, int(pc->isSO), ctx);
  rv = pinToKey(&second, pin, pinLen);
  if (rv == 0) rv = loginKey(&second);
  if (rv == 0) rv = changePin(pc, &second, pin, pinLen);
  if (rv == 0) {
    const uint8_t zero = 0;
    rv = cardfs_write(ctx, pc->keyFilePath, FORMAT5_KF_CHANGING, &zero, 1);
  }
  if (rv == 0) rv = loginKey(pc);
  if (rv == 0) rv = changeKey(&second, pc, 1);
  if (rv == 0) format5Logout(ctx);
  wipePinContext(&second);
  return t.leave(rv);
}

// ---- Login operations ------------------------------------------------------------

namespace {

CK_RV loginPin(CardContext* ctx, int so, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  vx::Trace t(kComponent, so ? "format5LoginSo" : "format5LoginUser");
  t.secret("pin", pin, pinLen).enter();
  CK_RV rv = format5AskFips(ctx);
  if (rv != 0) return t.leave(rv);
  PinContext pc;
  initPinContext(&pc, 0, so, ctx);
  rv = checkChangingKeys(&pc, pin, pinLen);
  if (rv == 0) rv = pinToKey(&pc, pin, pinLen);
  if (rv == 0) rv = loginKey(&pc);
  // A refused PIN ends the login; a card or reader failure keeps what an
  // earlier login saved.
  if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) forgetKey(&pc);
  wipePinContext(&pc);
  return t.leave(rv);
}

CK_RV ensureLogin(CardContext* ctx, int so) noexcept {
  vx::Trace t(kComponent, so ? "format5EnsureLoginSO" : "format5EnsureLoginUser");
  t.enter();
  if (*loggedInFlag(ctx, so)) return t.leave(CK_RV(0));
  if (!so && !format5_LOGIN_REQUIRED(ctx)) return t.leave(CK_RV(0));
  if (*savedKeys(ctx, so) == nullptr) return t.leave(CK_RV(CKR_USER_NOT_LOGGED_IN));
  // A card that did not tell its key scheme keeps the login for the next call.
  if (format5AskFips(ctx) != 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  PinContext pc;
  CK_RV rv = initPinContext_saved(&pc, 0, so, ctx);
  const bool usable = rv == 0;
  if (rv == 0) rv = loginKey(&pc);
  const bool refused = rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED;
  if (rv != 0 && (refused || !usable)) forgetKey(&pc);
  wipePinContext(&pc);
  if (rv == 0 || rv == CKR_PIN_LOCKED) return t.leave(rv);
  // The card refused the saved keys or none are usable: the login is gone.
  // A card or reader failure keeps the login for the next call.
  if (refused || !usable) return t.leave(CK_RV(CKR_USER_NOT_LOGGED_IN));
  return t.leave(rv);
}

int keyFileExists(CardContext* ctx, const CardPath* path, CK_RV* status = nullptr) noexcept {
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, path, &info);
  if (status != nullptr) *status = rv;
  return rv == 0 ? 1 : 0;
}

}  // namespace

CK_RV format5LoginUser(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  return loginPin(ctx, 0, pin, pinLen);
}

CK_RV format5LoginSo(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  return loginPin(ctx, 1, pin, pinLen);
}

CK_RV format5Logout(CardContext* ctx) noexcept {
  CardPath mf;
  sc_initPath(&mf);
  cardfs_select(ctx, &mf);
  return 0;
}

CK_RV format5EnsureLoginUser(CardContext* ctx) noexcept { return ensureLogin(ctx, 0); }
CK_RV format5EnsureLoginSO(CardContext* ctx) noexcept { return ensureLogin(ctx, 1); }

int format5GetRetry(CardContext* ctx, int so, int max) noexcept {
  vx::Trace t(kComponent, "format5GetRetry");
  t.num("so", so ? 1 : 0).num("max", max ? 1 : 0).enter();
  CK_RV status = 0;
  if (!keyFileExists(ctx, so ? &format5AdminFile : &format5UserFile, &status)) {
    if (status == VX_E_NOT_FOUND) return t.leave(-1);
    return t.leave(0);
  }
  uint8_t value = 0;
  CK_RV rv;
  if (format5IsCardos(ctx))
    rv = cardfs_read(ctx, so ? &format5AdminFile : &format5UserFile,
                     max ? FORMAT5_KF_RETRY_MAX : FORMAT5_KF_RETRY, &value, 1);
  else
    rv = max ? vxjGetMaxRetry(ctx, so, &value) : vxjGetRetry(ctx, so, &value);
  return t.leave(rv == 0 ? int(value) : 0);
}

namespace {

// A retry counter as a question to the card: 1 with *value, 0 when the role's
// key file does not exist, -1 when the card or reader failed.
int retryAnswer(CardContext* ctx, int so, int max, int* value) noexcept {
  const CardPath* file = so ? &format5AdminFile : &format5UserFile;
  FsFileInfo info{};
  const int found = cardfs_answer(cardfs_getFileInfo(ctx, file, &info));
  if (found <= 0) return found;
  uint8_t b = 0;
  CK_RV rv;
  if (format5IsCardos(ctx))
    rv = cardfs_read(ctx, file, max ? FORMAT5_KF_RETRY_MAX : FORMAT5_KF_RETRY, &b, 1);
  else
    rv = max ? vxjGetMaxRetry(ctx, so, &b) : vxjGetRetry(ctx, so, &b);
  if (rv != 0) return -1;
  *value = b;
  return 1;
}

}  // namespace

CK_RV format5QueryRetry(CardContext* ctx, int so, int max, int* value) noexcept {
  vx::Trace t(kComponent, "format5QueryRetry");
  t.num("so", so ? 1 : 0).num("max", max ? 1 : 0).enter();
  int v = 0;
  const int answer = retryAnswer(ctx, so, max, &v);
  if (answer < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  *value = answer == 0 ? -1 : v;
  return t.leave(CK_RV(0));
}

int format5CountLowState(CardContext* ctx) noexcept {
  int max = 0, left = 0;
  int answer = retryAnswer(ctx, 0, 1, &max);
  if (answer <= 0 || max <= 0) return answer < 0 ? -1 : 0;
  answer = retryAnswer(ctx, 0, 0, &left);
  if (answer <= 0) return answer;
  return left <= 2 ? 1 : 0;
}

int format5LoginRequiredState(CardContext* ctx) noexcept {
  FsFileInfo info{};
  const int user = cardfs_answer(cardfs_getFileInfo(ctx, &format5UserFile, &info));
  if (user > 0) return 1;
  const int so = cardfs_answer(cardfs_getFileInfo(ctx, &format5AdminFile, &info));
  if (so > 0) return 1;
  return user < 0 || so < 0 ? -1 : 0;
}

int format5_USER_PIN_COUNT_LOW(CardContext* ctx) noexcept {
  int max = format5GetRetry(ctx, 0, 1);
  if (max <= 0) return 0;
  return format5GetRetry(ctx, 0, 0) <= 2 ? 1 : 0;
}

int format5_LOGIN_REQUIRED(CardContext* ctx) noexcept {
  return keyFileExists(ctx, &format5UserFile) || keyFileExists(ctx, &format5AdminFile) ? 1 : 0;
}

int format5HasAdmin(CardContext* ctx) noexcept { return keyFileExists(ctx, &format5AdminFile); }

int format5AdminState(CardContext* ctx) noexcept {
  FsFileInfo info{};
  return cardfs_answer(cardfs_getFileInfo(ctx, &format5AdminFile, &info));
}
