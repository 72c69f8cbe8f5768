// format5 PIN management: creating a PIN's key objects and key file,
// changing the user and SO PIN through the two key sets, the SO setting a new
// user PIN (also by challenge and response), the PIN history, age stamp and
// must-change flag, the raw SO key of applet cards and the second
// authentication of private keys that demand it.
//
// Every routine runs on the thread that owns the token. PinContexts, key
// copies and secure-messaging key sets live on the stack and are wiped on
// every path.
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <ctime>
#include <initializer_list>

#include "FORMAT5/format5.h"
#include "PKCS11/pkcs.h"
#include "TOOL/cardPath.h"
#include "TOOL/trace.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "cardfs/cardfs.h"
#include "engines/vxjtoken.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"
#include "varnex/vxtool.h"

// Clock of the PIN age stamp (seconds since 1970-01-01 UTC); tests replace it.
int64_t (*format5PinClock)() noexcept = nullptr;

namespace {

const char* const kComponent = "Format5PIN";

constexpr int HISTORY_ENTRY = 40;  // salt, then SHA-1 of the history key
constexpr int SHA1_SIZE = 20;
constexpr uint8_t OBJ_2NDAUTH = 0x32;
constexpr uint32_t SECOND_AUTH_ITER = 999;
constexpr unsigned long PROTECT_FLAGS = VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT;

// ---- Small helpers -----------------------------------------------------------------

int64_t nowSeconds() noexcept {
  if (format5PinClock != nullptr) return format5PinClock();
  return int64_t(std::time(nullptr));
}

uint16_t today() noexcept { return uint16_t(nowSeconds() / 86400); }

bool fileExists(CardContext* ctx, const CardPath* path) noexcept {
  FsFileInfo info{};
  return cardfs_getFileInfo(ctx, path, &info) == CKR_OK;
}

uint8_t freeMemTag(CardContext* ctx) noexcept { return ctx->fsEngine->fileType[FS_TYPE_FREE_MEM]; }
uint8_t efType(CardContext* ctx) noexcept { return ctx->fsEngine->fileType[FS_TYPE_EF]; }

bool isPlainApplet(CardContext* ctx) noexcept { return !format5IsCardos(ctx) && !format5IsFips(ctx); }

// Access conditions: the given kinds set to value, every other one never.
void makeAc(CardContext* ctx, uint8_t ac[FS_AC_SIZE], std::initializer_list<int> kinds, uint8_t value) noexcept {
  cardfs_acInit(ac);
  for (int k : kinds) cardfs_set_access(ctx, ac, k, value);
}

CK_RV sha1(const uint8_t* data, int len, uint8_t out[SHA1_SIZE]) noexcept {
  CryptoContext c{};
  int n = SHA1_SIZE;
  CK_RV rv = vxCryptoHashInit(&c, vxCryptoAlgSHA1);
  if (rv == CKR_OK) rv = vxCryptoHashUpdate(&c, data, len);
  if (rv == CKR_OK) rv = vxCryptoHashResult(&c, out, &n);
  vxCryptoFree(&c);
  return rv;
}

// The history key of a PIN with an entry's salt.
CK_RV deriveForHistory(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen, const uint8_t* salt,
                       uint8_t key[FORMAT5_KEY_SIZE]) noexcept {
  const bool cardos = format5IsCardos(ctx) != 0;
  return vxCryptoPbePkcs12(vxCryptoAlgSHA1, pin, int(pinLen), salt, FORMAT5_SALT_SIZE, cardos ? 999 : 1024,
                           cardos ? 1 : 3, key, FORMAT5_KEY_SIZE);
}

CK_RV deriveFor2ndAuth(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen, const uint8_t* salt,
                       uint8_t key[FORMAT5_KEY_SIZE]) noexcept {
  return vxCryptoPbePkcs12(vxCryptoAlgSHA1, pin, int(pinLen), salt, FORMAT5_SALT_SIZE, SECOND_AUTH_ITER,
                           format5IsCardos(ctx) ? 1 : 3, key, FORMAT5_KEY_SIZE);
}

void freeSecondAuthKey(CardContext* ctx) noexcept {
  if (ctx->secondAuthKey != nullptr) vxProtectMemFree(ctx->secondAuthKey);
  ctx->secondAuthKey = nullptr;
}

// ---- CardOS PIN key objects ------------------------------------------------------------

struct PinObject {
  uint8_t offset;  // id = R + offset
  uint8_t objClass, algo, options;
  bool authKey;  // counter N and minimum length 8, else counter 1 and 0
  int value;     // 0 key0, 1 key1, 2 the shared random second-set value
  uint8_t ac0, ac1, sm2, sm3;  // offsets from R; 0xFF stands for 0x00
};

// Six objects per PIN: the first set's authentication, encryption and MAC
// keys, then the second set's, each naming the other set's keys.
const PinObject kPinObjects[6] = {
    {0, 0, 0x82, 2, true, 0, 0xFF, 9, 10, 11},  {1, 2, 0x03, 3, false, 1, 0, 9, 10, 11},
    {2, 2, 0x82, 3, false, 0, 0, 9, 10, 11},    {9, 0, 0x82, 2, true, 2, 0xFF, 0, 1, 2},
    {10, 2, 0x03, 3, false, 2, 9, 0, 1, 2},     {11, 2, 0x82, 3, false, 2, 9, 0, 1, 2},
};

CK_RV cardos_createKeys(PinContext* pc, CK_ULONG retryCount) noexcept {
  vx::Trace t(kComponent, "cardos_createKeys");
  t.num("isSO", pc->isSO).num("retryCount", retryCount).enter();
  CardContext* ctx = pc->cardContext;
  const uint8_t r = pc->isSO ? 0x21 : 0x11;
  uint8_t x[FORMAT5_KEY_SIZE];
  CK_RV rv = vxCryptoRandomGenerate(nullptr, x, FORMAT5_KEY_SIZE);
  // The first set's authentication key goes last: until it is written the
  // old PIN logs in, and once it is, the new PIN with all its keys.
  static constexpr int kOrder[6] = {1, 2, 3, 4, 5, 0};
  for (int i : kOrder) {
    if (rv != CKR_OK) break;
    const PinObject& o = kPinObjects[i];
    uint8_t ac[FS_AC_SIZE];
    uint8_t sm[24];
    std::memset(ac, 0xFF, sizeof ac);
    std::memset(sm, 0xFF, sizeof sm);
    ac[0] = o.ac0 == 0xFF ? 0x00 : uint8_t(r + o.ac0);
    ac[1] = uint8_t(r + o.ac1);
    sm[2] = uint8_t(r + o.sm2);
    sm[3] = uint8_t(r + o.sm3);
    const uint8_t* value = o.value == 0 ? pc->keys[0] : o.value == 1 ? pc->keys[1] : x;
    rv = os4_PUT_DATA_OCI(ctx, nullptr, uint8_t(r + o.offset), 0, o.objClass, o.algo, o.options,
                          o.authKey ? uint8_t(retryCount) : 1, 0, 0, o.authKey ? 8 : 0, value, FORMAT5_KEY_SIZE,
                          ac, sm);
  }
  vxZeroMemory(x, sizeof x);
  return t.leave(rv);
}

// ---- History -----------------------------------------------------------------------------

bool isPinResult(CK_RV rv) noexcept { return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED; }

// Writes the changing flag of a key file. When the write fails, the flag is
// read back from the card: a write whose answer was lost may have been made.
CK_RV writeChanging(CardContext* ctx, const CardPath* keyFile, uint8_t value) noexcept {
  CK_RV rv = cardfs_write(ctx, keyFile, FORMAT5_KF_CHANGING, &value, 1);
  if (rv == CKR_OK) return rv;
  cardfs_clearCachedFileData(ctx, keyFile, 0);
  cardfs_clearCachedFileData(ctx, keyFile, 1);
  uint8_t now = uint8_t(value ^ 1);
  if (cardfs_read(ctx, keyFile, FORMAT5_KF_CHANGING, &now, 1) == CKR_OK && now == value) return CKR_OK;
  return rv;
}

CK_RV writeAge(CardContext* ctx) noexcept {
  const uint16_t day = today();
  const uint8_t stamp[2] = {uint8_t(day >> 8), uint8_t(day)};
  return cardfs_write(ctx, &format5PinAgeFile, 0, stamp, 2);
}

// ---- Setting the user PIN by the SO ---------------------------------------------------

CK_RV initUserPin(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen, CK_ULONG retryCount,
                  CK_ULONG toBeChanged) noexcept {
  vx::Trace t(kComponent, "initUserPin");
  t.secret("pin", pin, pinLen).num("retryCount", retryCount).num("toBeChanged", toBeChanged).enter();
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &format5UserFile, &info);
  if (rv != CKR_OK && rv != VX_E_NOT_FOUND) return t.leave(rv);
  const bool exists = rv == CKR_OK;
  const bool cardos = format5IsCardos(ctx) != 0;
  rv = format5AskFips(ctx);
  if (rv != CKR_OK) return t.leave(rv);
  const bool fips = format5IsFips(ctx) != 0;

  uint8_t image[FORMAT5_KEY_FILE_SIZE];
  PinContext pc;
  initPinContext(&pc, 0, 0, ctx);
  rv = vxCryptoRandomGenerate(nullptr, image, 2 * FORMAT5_SALT_SIZE);
  if (rv == CKR_OK && exists) {
    // The key objects are replaced before the key file is written: they are
    // derived with the salts already on the card, so that each key object
    // written holds the new PIN (or still the old one) and at every point of
    // an interrupted call one of the two user PINs logs in.
    rv = cardfs_read(ctx, &format5UserFile, 0, image,
                     cardos || fips ? uint16_t(2 * FORMAT5_SALT_SIZE) : uint16_t(FORMAT5_SALT_SIZE));
  }
  image[FORMAT5_KF_CHANGING] = 0;
  image[FORMAT5_KF_RETRY] = uint8_t(retryCount);
  image[FORMAT5_KF_RETRY_MAX] = uint8_t(retryCount);
  if (rv == CKR_OK) {
    std::memcpy(pc.salt, image, FORMAT5_SALT_SIZE);
    rv = derive(&pc, pin, pinLen);
  }
  // An existing key file keeps its salts (see above): it is written first,
  // with the retry counters and no pending change, and the key objects after
  // it. The applet's one-set key file holds only the salt, which stays.
  if (rv == CKR_OK && exists && (cardos || fips))
    rv = cardfs_write(ctx, &format5UserFile, 0, image, FORMAT5_KEY_FILE_SIZE);
  if (rv == CKR_OK) rv = cardfs_select(ctx, &format5UserDir);
  if (rv == CKR_OK) {
    if (cardos)
      rv = cardos_createKeys(&pc, retryCount);
    else if (exists)
      rv = vxjUnblock(&pc, retryCount);
    else
      rv = vxjCreateKey(&pc, retryCount);
  }
  if (rv != CKR_OK && exists && rv != CKR_HOST_MEMORY && !isPinResult(rv)) {
    // The answer to the last key write may be lost although the card took
    // it: the card tells whether the new PIN is in force.
    const CK_RV failure = rv;
    cardfs_clearCachedObjectInfo(ctx, &format5UserDir, 0x11);
    rv = loginKey(&pc) == CKR_OK ? CK_RV(CKR_OK) : failure;
  }
  if (rv == CKR_OK) {
    cardfs_clearCachedObjectInfo(ctx, &format5UserDir, 0x11);
    cardfs_clearCachedData(ctx, freeMemTag(ctx));
    if (!exists) {
      // A new key file makes the user PIN: it goes after the key objects.
      uint8_t ac[FS_AC_SIZE];
      makeAc(ctx, ac, {FS_AC_READ, FS_AC_UPDATE}, 0x00);
      rv = cardfs_create(ctx, &format5UserFile, efType(ctx), FORMAT5_KEY_FILE_SIZE, ac, nullptr, image);
    }
  }
  if (rv == CKR_OK) {
    // The new PIN is in force. The must-change flag and the age stamp are
    // written under the user's login with it; only a must-change flag that
    // was asked for and could not be written fails the call (a repeat by
    // the SO writes it).
    const uint8_t flag = toBeChanged ? 1 : 0;
    CK_RV done = format5LoginUser(ctx, pin, pinLen);
    if (done == CKR_OK) done = cardfs_write(ctx, &format5PinChangeFile, 0, &flag, 1);
    if (done == CKR_OK) format5UpdateUserPinHistory(ctx, nullptr, nullptr, 0);
    if (toBeChanged) rv = done;
  }
  wipePinContext(&pc);
  vxZeroMemory(image, sizeof image);
  return t.leave(rv);
}

// ---- Changing a PIN ------------------------------------------------------------------------

CK_RV setPin(CardContext* ctx, int isSO, const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin,
             CK_ULONG newLen, CK_ULONG historySize) noexcept {
  if (format5AskFips(ctx) != 0) return CKR_DEVICE_ERROR;
  PinContext first, second, auth;
  initPinContext(&first, 0, isSO, ctx);
  initPinContext(&second, 1, isSO, ctx);
  std::memset(&auth, 0, sizeof auth);
  uint8_t histSalt[FORMAT5_SALT_SIZE];
  uint8_t histKey[FORMAT5_KEY_SIZE];
  bool haveHistory = false;

  CK_RV rv = checkChangingKeys(&first, oldPin, oldLen);
  if (rv == CKR_OK) rv = pinToKey(&first, oldPin, oldLen);
  if (rv == CKR_OK) rv = loginKey(&first);
  // The history entry of the replaced PIN is computed now, with the salt
  // still in use, and stored only once the change has gone through.
  if (rv == CKR_OK && !isSO) {
    std::memcpy(histSalt, first.salt, FORMAT5_SALT_SIZE);
    haveHistory = deriveForHistory(ctx, oldPin, oldLen, histSalt, histKey) == CKR_OK;
  }
  bool firstChanged = false;
  if (rv == CKR_OK) {
    if (isPlainApplet(ctx)) {
      // One key set: the key object is the only write that matters, so the
      // change is whole or not made. The salt stays as it is (a new salt
      // would be a second write, and between the two neither PIN would log
      // in); it is written again unchanged.
      auth = first;
      rv = derive(&auth, newPin, newLen);
      if (rv == CKR_OK) rv = changeKey(&auth, &first, 0);
      if (rv != CKR_OK && rv != CKR_HOST_MEMORY && !isPinResult(rv)) {
        // The answer to the key write may be lost although the card took
        // it: the card says which key is in force. A refused new key costs
        // one retry, which the old key's login gives back.
        const CK_RV failure = rv;
        rv = loginKey(&auth);
        if (rv == CKR_PIN_INCORRECT) (void)loginKey(&first);
        if (rv != CKR_OK) rv = failure;
      }
      if (rv == CKR_OK) {
        first = auth;
        firstChanged = true;
      }
    } else {
      rv = changePin(&second, &first, newPin, newLen);
      if (rv == CKR_OK) rv = writeChanging(ctx, first.keyFilePath, 1);
      if (rv == CKR_OK) {
        // From here the new PIN is in force: with the changing flag set, a
        // login takes the second set, and the next login with the new PIN
        // completes what follows if it fails now. The old first-set keys
        // still renew the login until then.
        CK_RV done = loginKey(&second);
        if (done == CKR_OK) done = changePin(&first, &second, newPin, newLen);
        firstChanged = done == CKR_OK;
        if (done == CKR_OK) done = writeChanging(ctx, first.keyFilePath, 0);
        if (done == CKR_OK) done = loginKey(&first);
        if (done == CKR_OK) done = changeKey(&second, &first, 1);
      }
    }
  }
  if (rv == CKR_OK) {
    if (!isSO) {
      // The must-change flag and the history follow a completed change only,
      // so a change that fails leaves a forced change still pending.
      const uint8_t zero = 0;
      cardfs_write(ctx, &format5PinChangeFile, 0, &zero, 1);
      if (haveHistory) format5UpdateUserPinHistory(ctx, histSalt, histKey, historySize);
    }
    format5Logout(ctx);
    if (firstChanged) {
      forgetKey(&first);
      saveKey(&first);
    }
  }
  vxZeroMemory(histKey, sizeof histKey);
  vxZeroMemory(histSalt, sizeof histSalt);
  wipePinContext(&first);
  wipePinContext(&second);
  wipePinContext(&auth);
  return rv;
}

// ---- Second authentication ------------------------------------------------------------------

CK_RV login2ndAuthKey(CardContext* ctx, EngineHandle key, const uint8_t secondKey[FORMAT5_KEY_SIZE]) noexcept {
  vx::Trace t(kComponent, "login2ndAuthKey");
  t.hex("key", key).enter();
  CardPath dir;
  format5GetRegularDir(&dir, uint16_t(key));
  uint8_t challenge[8], response[8];
  CK_RV rv = format5EnsureLoginUser(ctx);
  if (rv == CKR_OK) rv = loginBegin(ctx, &dir, challenge);
  if (rv == CKR_OK) rv = calculateResponse(secondKey, challenge, response);
  if (rv == CKR_OK) {
    rv = ctx->fsEngine->extAuthenticate(ctx, OBJ_2NDAUTH, response, 8);
    if (rv == VX_E_PIN_LOCKED)
      rv = CKR_PIN_LOCKED;
    else if (rv != CKR_OK)
      rv = CKR_PIN_INCORRECT;
  }
  VX_PROTECT_HANDLE saved = nullptr;
  if (rv == CKR_OK) rv = vxProtectMemSet(secondKey, FORMAT5_KEY_SIZE, PROTECT_FLAGS, &saved);
  freeSecondAuthKey(ctx);
  if (rv == CKR_OK) ctx->secondAuthKey = saved;
  vxZeroMemory(response, sizeof response);
  vxZeroMemory(challenge, sizeof challenge);
  return t.leave(rv);
}

}  // namespace

// ---- Creating a PIN during formatting ---------------------------------------------------------

CK_RV format5CreatePin(CardContext* ctx, int fips, int isSO, CK_ULONG retryCount, const unsigned char* pin,
                       CK_ULONG pinLen, uint32_t iterations) noexcept {
  vx::Trace t(kComponent, "format5CreatePin");
  t.num("fips", fips).num("isSO", isSO).num("retryCount", retryCount).secret("pin", pin, pinLen);
  t.num("iterations", iterations).enter();
  const bool cardos = format5IsCardos(ctx) != 0;
  const uint16_t size = (!cardos && !fips) ? FORMAT5_SALT_SIZE : FORMAT5_KEY_FILE_SIZE;
  uint8_t image[FORMAT5_KEY_FILE_SIZE];
  CK_RV rv = vxCryptoRandomGenerate(nullptr, image, 2 * FORMAT5_SALT_SIZE);
  image[FORMAT5_KF_CHANGING] = 0;
  image[FORMAT5_KF_RETRY] = uint8_t(retryCount);
  image[FORMAT5_KF_RETRY_MAX] = uint8_t(retryCount);

  // The key file goes into the current DF straight through the card's file
  // system engine; what the cache knew of the selection is then stale.
  if (rv == CKR_OK) {
    uint8_t ac[FS_AC_SIZE];
    makeAc(ctx, ac, {FS_AC_READ, FS_AC_UPDATE}, 0x00);
    CardPath keyFile = ctx->currentPath;
    rv = ctx->fsEngine->create(ctx, efType(ctx), FORMAT5_FID_KEY_FILE, size, ac, nullptr, nullptr);
    if (rv == CKR_OK) rv = ctx->fsEngine->write(ctx, 0, image, size, efType(ctx));
    if (keyFile.length >= 0 && keyFile.length < CARD_PATH_MAX) {
      sc_pushPath(&keyFile, FORMAT5_FID_KEY_FILE);
      cardfs_clearCachedFileInfo(ctx, &keyFile);
      cardfs_clearCachedFileData(ctx, &keyFile, 1);
      cardfs_clearCachedFileData(ctx, &keyFile, 0);
    }
    // The card still has the DF as its current DF; only the selected file changed.
    cardfs_select(ctx, nullptr);
  }
  PinContext pc;
  initPinContext_raw(&pc, 0, isSO, nullptr, fips, ctx);
  if (rv == CKR_OK) {
    std::memcpy(pc.salt, image, FORMAT5_SALT_SIZE);
    rv = derive_raw(&pc, pin, pinLen, isSO ? FORMAT5_DEFAULT_ITER : iterations);
  }
  if (rv == CKR_OK) rv = cardos ? cardos_createKeys(&pc, retryCount) : vxjCreateKey(&pc, retryCount);
  wipePinContext(&pc);
  vxZeroMemory(image, sizeof image);
  return t.leave(rv);
}

// ---- PIN changes -------------------------------------------------------------------------------

CK_RV format5SetUserPin(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin,
                        CK_ULONG newLen, CK_ULONG historySize) noexcept {
  vx::Trace t(kComponent, "format5SetUserPin");
  t.secret("oldPin", oldPin, oldLen).secret("newPin", newPin, newLen).num("historySize", historySize).enter();
  return t.leave(setPin(ctx, 0, oldPin, oldLen, newPin, newLen, historySize));
}

CK_RV format5SetSoPin(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin,
                      CK_ULONG newLen) noexcept {
  vx::Trace t(kComponent, "format5SetSoPin");
  t.secret("oldPin", oldPin, oldLen).secret("newPin", newPin, newLen).enter();
  return t.leave(setPin(ctx, 1, oldPin, oldLen, newPin, newLen, 0));
}

CK_RV format5InitPin(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen, CK_ULONG retryCount,
                     CK_ULONG toBeChanged) noexcept {
  vx::Trace t(kComponent, "format5InitPin");
  t.secret("pin", pin, pinLen).num("retryCount", retryCount).num("toBeChanged", toBeChanged).enter();
  CK_RV rv = format5EnsureLoginSO(ctx);
  if (rv == CKR_OK) rv = initUserPin(ctx, pin, pinLen, retryCount, toBeChanged);
  return t.leave(rv);
}

// ---- Unlock by challenge and response -------------------------------------------------------------

CK_RV format5UnlockGetChallenge(CardContext* ctx, unsigned char* challenge, CK_ULONG* len) noexcept {
  vx::Trace t(kComponent, "format5UnlockGetChallenge");
  t.ptr("challenge", challenge).num("len", len ? *len : 0).enter();
  if (len == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  const CK_ULONG capacity = *len;
  *len = 8;
  if (challenge == nullptr) return t.leave(CK_RV(CKR_OK));
  if (capacity < 8) return t.leave(CK_RV(CKR_BUFFER_TOO_SMALL));
  return t.leave(loginBegin(ctx, &format5AdminDir, challenge));
}

CK_RV format5UnlockComplete(CardContext* ctx, const unsigned char* response, CK_ULONG responseLen,
                            const unsigned char* newPin, CK_ULONG pinLen, CK_ULONG retryCount,
                            CK_ULONG toBeChanged) noexcept {
  vx::Trace t(kComponent, "format5UnlockComplete");
  t.buf("response", response, responseLen).secret("newPin", newPin, pinLen).num("retryCount", retryCount);
  t.num("toBeChanged", toBeChanged).enter();
  CK_RV rv = CKR_ARGUMENTS_BAD;
  if (response != nullptr && responseLen == 8 && format5AskFips(ctx) != 0)
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (response != nullptr && responseLen == 8) {
    // The response was computed outside: the context carries no keys, so the
    // login saves none and forgets the SO keys saved before.
    PinContext so;
    initPinContext(&so, 0, 1, ctx);
    rv = loginEnd(&so, response);
    wipePinContext(&so);
    if (rv == CKR_OK) rv = initUserPin(ctx, newPin, pinLen, retryCount, toBeChanged);
  }
  format5Logout(ctx);
  ctx->soLoggedIn = 0;
  ctx->userLoggedIn = 0;
  return t.leave(rv);
}

// ---- History and age ---------------------------------------------------------------------------------

CK_RV format5CheckPinHistory(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen,
                             CK_ULONG historySize) noexcept {
  vx::Trace t(kComponent, "format5CheckPinHistory");
  t.secret("pin", pin, pinLen).num("historySize", historySize).enter();
  if (historySize == 0) return t.leave(CK_RV(CKR_OK));
  (void)cardfs_recover(ctx, &format5PinHistoryFile);
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &format5PinHistoryFile, &info);
  if (rv == VX_E_NOT_FOUND) return t.leave(CK_RV(CKR_OK));
  // A history whose state cannot be learnt is no pass: the check fails.
  if (rv != CKR_OK) return t.leave(rv);
  CK_ULONG n = fsInfoSize(&info) / HISTORY_ENTRY;
  if (n > historySize) n = historySize;
  if (n == 0) return t.leave(CK_RV(CKR_OK));
  auto* list = static_cast<uint8_t*>(vxAllocateMemory(long(n * HISTORY_ENTRY)));
  if (list == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  rv = cardfs_read(ctx, &format5PinHistoryFile, 0, list, uint16_t(n * HISTORY_ENTRY));
  if (rv == VX_E_ACCESS_DENIED) {
    // Only the user may read the history: a check before the user's login
    // (a quality evaluation) cannot know, the check after it decides.
    t.out("History not readable before the login");
    rv = CKR_OK;
    n = 0;
  }
  for (CK_ULONG i = 0; rv == CKR_OK && i < n; ++i) {
    const uint8_t* entry = list + i * HISTORY_ENTRY;
    uint8_t key[FORMAT5_KEY_SIZE], digest[SHA1_SIZE];
    rv = deriveForHistory(ctx, pin, pinLen, entry, key);
    if (rv == CKR_OK) rv = sha1(key, FORMAT5_KEY_SIZE, digest);
    if (rv == CKR_OK && std::memcmp(digest, entry + FORMAT5_SALT_SIZE, SHA1_SIZE) == 0) {
      t.num("entry", i).out("PIN found in the history");
      rv = CKR_PIN_INVALID;
    }
    vxZeroMemory(key, sizeof key);
    vxZeroMemory(digest, sizeof digest);
  }
  vxFreeMemory(list);
  return t.leave(rv);
}

CK_RV format5UpdateUserPinHistory(CardContext* ctx, const uint8_t* salt, const uint8_t* key,
                                  CK_ULONG historySize) noexcept {
  vx::Trace t(kComponent, "format5UpdateUserPinHistory");
  t.ptr("salt", salt).ptr("key", key).num("historySize", historySize).enter();
  if (historySize == 0 || salt == nullptr || key == nullptr) return t.leave(writeAge(ctx));

  (void)cardfs_recover(ctx, &format5PinHistoryFile);
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &format5PinHistoryFile, &info);
  if (rv != CKR_OK && rv != VX_E_NOT_FOUND) return t.leave(rv);
  const bool exists = rv == CKR_OK;
  const CK_ULONG m = exists ? fsInfoSize(&info) / HISTORY_ENTRY : 0;
  const CK_ULONG count = m >= historySize ? m : m + 1;
  const CK_ULONG kept = count - 1;
  // The file size is addressed in 16 bits.
  if (count * HISTORY_ENTRY > 0xFFFF) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  auto* list = static_cast<uint8_t*>(vxAllocateMemory(long(count * HISTORY_ENTRY)));
  if (list == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  std::memcpy(list, salt, FORMAT5_SALT_SIZE);
  rv = sha1(key, FORMAT5_KEY_SIZE, list + FORMAT5_SALT_SIZE);
  if (rv == CKR_OK && kept > 0)
    rv = cardfs_read(ctx, &format5PinHistoryFile, 0, list + HISTORY_ENTRY, uint16_t(kept * HISTORY_ENTRY));
  if (rv == CKR_OK) {
    if (!exists) {
      uint8_t ac[FS_AC_SIZE];
      makeAc(ctx, ac, {FS_AC_DELETE, FS_AC_READ, FS_AC_UPDATE, FS_AC_RESIZE}, 0x11);
      rv = cardfs_create(ctx, &format5PinHistoryFile, 1, uint16_t(count * HISTORY_ENTRY), ac, nullptr, list);
    } else {
      // A longer history goes whole into a staging copy before the old one
      // is deleted (cardfs_replace); the same size is written in place.
      rv = cardfs_replace(ctx, &format5PinHistoryFile, list, uint16_t(count * HISTORY_ENTRY));
    }
  }
  vxFreeMemory(list);
  if (rv == CKR_OK) rv = writeAge(ctx);
  return t.leave(rv);
}

int32_t format5GetUserPinAge(CardContext* ctx) noexcept {
  uint8_t stamp[2];
  if (cardfs_read(ctx, &format5PinAgeFile, 0, stamp, 2) != CKR_OK) return 0;
  return int32_t(today()) - int32_t((stamp[0] << 8) | stamp[1]);
}

uint32_t format5GetUserPinIter() noexcept { return FORMAT5_DEFAULT_ITER; }

int format5UserPinState(CardContext* ctx) noexcept {
  FsFileInfo info{};
  return cardfs_answer(cardfs_getFileInfo(ctx, &format5UserFile, &info));
}

int format5_USER_PIN_INITIALIZED(CardContext* ctx) noexcept { return format5UserPinState(ctx) > 0 ? 1 : 0; }

int format5ToBeChangedState(CardContext* ctx) noexcept {
  uint8_t flag = 0;
  const int read = cardfs_answer(cardfs_read(ctx, &format5PinChangeFile, 0, &flag, 1));
  if (read <= 0) return read;
  return flag != 0 ? 1 : 0;
}

int format5_USER_PIN_TO_BE_CHANGED(CardContext* ctx) noexcept {
  return format5ToBeChangedState(ctx) > 0 ? 1 : 0;
}

int format5HasPQ(CardContext* ctx) noexcept { return fileExists(ctx, &format5PinPolicyFile) ? 1 : 0; }

int format5PQState(CardContext* ctx) noexcept {
  FsFileInfo info{};
  return cardfs_answer(cardfs_getFileInfo(ctx, &format5PinPolicyFile, &info));
}

// ---- Raw SO key (applet cards without FIPS) ---------------------------------------------------------

CK_RV format5SetSoKey(CardContext* ctx, const unsigned char* key, CK_ULONG keyLen) noexcept {
  vx::Trace t(kComponent, "format5SetSoKey");
  t.secret("key", key, keyLen).enter();
  if (format5AskFips(ctx) != 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (!isPlainApplet(ctx)) return t.leave(CK_RV(CKR_PIN_LOCKED));
  if (key == nullptr || keyLen != FORMAT5_KEY_SIZE) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_RV rv = cardfs_select_below(ctx, &format5UserDir);
  PinContext so;
  initPinContext_raw(&so, 0, 1, key, 0, ctx);
  // The SO key of these cards is never derived from the salt field; it gets
  // fresh random bytes.
  if (rv == CKR_OK) rv = vxCryptoRandomGenerate(nullptr, so.salt, FORMAT5_SALT_SIZE);
  if (rv == CKR_OK) rv = changeKey(&so, &so, 0);
  wipePinContext(&so);
  return t.leave(rv);
}

CK_RV format5LoginSoKey(CardContext* ctx, const unsigned char* response, CK_ULONG responseLen) noexcept {
  vx::Trace t(kComponent, "format5LoginSoKey");
  t.buf("response", response, responseLen).enter();
  if (format5AskFips(ctx) != 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (!isPlainApplet(ctx)) return t.leave(CK_RV(CKR_PIN_LOCKED));
  if (response == nullptr || responseLen != 8) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  PinContext so;
  initPinContext(&so, 0, 1, ctx);
  CK_RV rv = loginEnd(&so, response);
  wipePinContext(&so);
  return t.leave(rv);
}

// ---- Second authentication -------------------------------------------------------------------------------

CK_RV format5Create2ndAuthKey(CardContext* ctx, EngineHandle key, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  vx::Trace t(kComponent, "format5Create2ndAuthKey");
  t.hex("key", key).secret("pin", pin, pinLen).enter();
  CardPath dir, saltFile;
  format5GetRegularDir(&dir, uint16_t(key));
  saltFile = dir;
  sc_pushPath(&saltFile, FORMAT5_FID_KEY_FILE);
  // Asked before the key DF is selected: reading the version file selects elsewhere.
  const bool cardos = format5IsCardos(ctx) != 0;
  if (format5AskFips(ctx) != 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  const bool fips = format5IsFips(ctx) != 0;
  uint8_t salt[FORMAT5_SALT_SIZE], secondKey[FORMAT5_KEY_SIZE];
  CK_RV rv = vxCryptoRandomGenerate(nullptr, salt, FORMAT5_SALT_SIZE);
  if (rv == CKR_OK) rv = deriveFor2ndAuth(ctx, pin, pinLen, salt, secondKey);
  if (rv == CKR_OK) {
    uint8_t ac[FS_AC_SIZE];
    makeAc(ctx, ac, {FS_AC_DELETE, FS_AC_READ, FS_AC_UPDATE}, 0x00);
    rv = cardfs_create(ctx, &saltFile, efType(ctx), FORMAT5_SALT_SIZE, ac, nullptr, salt);
  }
  if (rv == CKR_OK) rv = cardfs_select(ctx, &dir);
  if (rv == CKR_OK) {
    if (cardos) {
      uint8_t ac[FS_AC_SIZE];
      uint8_t sm[24];
      std::memset(ac, 0xFF, sizeof ac);
      std::memset(sm, 0xFF, sizeof sm);
      ac[0] = ac[1] = 0x11;
      sm[2] = 0x12;
      sm[3] = 0x13;
      SmDef def;
      if (fips) rv = cardos_InitFipsSM(ctx, 0, 1, 0, &def);
      if (rv == CKR_OK)
        rv = os4_PUT_DATA_OCI(ctx, fips ? &def : nullptr, OBJ_2NDAUTH, 0, 0, 0x82, 2, 15, 1, 0, 8, secondKey,
                              FORMAT5_KEY_SIZE, ac, sm);
    } else {
      rv = vxjCreate2ndAuthKey(ctx, secondKey);
    }
  }
  cardfs_clearCachedData(ctx, freeMemTag(ctx));
  vxZeroMemory(secondKey, sizeof secondKey);
  return t.leave(rv);
}

CK_RV format5Login2ndAuthPin(CardContext* ctx, EngineHandle key, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  vx::Trace t(kComponent, "format5Login2ndAuthPin");
  t.hex("key", key).secret("pin", pin, pinLen).enter();
  CardPath saltFile;
  format5GetRegularDir(&saltFile, uint16_t(key));
  sc_pushPath(&saltFile, FORMAT5_FID_KEY_FILE);
  uint8_t salt[FORMAT5_SALT_SIZE], secondKey[FORMAT5_KEY_SIZE];
  CK_RV rv = cardfs_read(ctx, &saltFile, 0, salt, FORMAT5_SALT_SIZE);
  if (rv == CKR_OK) rv = deriveFor2ndAuth(ctx, pin, pinLen, salt, secondKey);
  if (rv == CKR_OK)
    rv = login2ndAuthKey(ctx, key, secondKey);
  else
    freeSecondAuthKey(ctx);
  vxZeroMemory(secondKey, sizeof secondKey);
  return t.leave(rv);
}

CK_RV format5EnsureLogin2ndAuth(CardContext* ctx, EngineHandle key) noexcept {
  vx::Trace t(kComponent, "format5EnsureLogin2ndAuth");
  t.hex("key", key).enter();
  if (ctx->secondAuthKey == nullptr) return t.leave(CK_RV(CKR_USER_NOT_LOGGED_IN));
  uint8_t secondKey[FORMAT5_KEY_SIZE];
  long n = sizeof secondKey;
  CK_RV rv = vxProtectMemGet(ctx->secondAuthKey, secondKey, &n);
  if (rv != CKR_OK || n != FORMAT5_KEY_SIZE) {
    freeSecondAuthKey(ctx);
    rv = CKR_USER_NOT_LOGGED_IN;
  } else {
    rv = login2ndAuthKey(ctx, key, secondKey);
  }
  vxZeroMemory(secondKey, sizeof secondKey);
  return t.leave(rv);
}
