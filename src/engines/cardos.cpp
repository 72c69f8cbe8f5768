// The CardOS V4 token engine: recognition by ATR, serial, card marker,
// layout kind, memory figures, hardware capabilities and package probes;
// the other operations go to the card's layout by layout kind.
#include "engines/cardos.h"

#include <cstdio>
#include <cstring>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "TOOL/trace.h"
#include "card/cfgblock.h"
#include "card/firmware.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "cardfs/cardfs.h"
#include "engines/cardosformat.h"
#include "engines/cardtoken.h"
#include "legacy/legacy.h"
#include "varnex/vxck.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "CardOSEngine";

// ---- Accepted ATRs ------------------------------------------------------------------

struct KnownAtr {
  const char* name;
  uint8_t length;
  uint8_t bytes[13];
};

constexpr KnownAtr kAtr16K = {
    "ATR_OS4_16K", 12, {0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C}};
// The 13-byte ATRs in the order they are tried. ATR_OS4_30b (OS version
// 0x08C8, 4.3B) is accepted too: the package probes, the HOTP support check
// and formatting all handle that version.
constexpr KnownAtr kAtrs13[] = {
    {"ATR_OS4_32K", 13, {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x03, 0x15}},
    {"ATR_OS4_10", 13, {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x05, 0x13}},
    {"ATR_OS4_20", 13, {0x3B, 0xF2, 0x18, 0x00, 0xFF, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0xC8, 0x06, 0x8A}},
    {"ATR_OS4_20_", 13, {0x3B, 0xF2, 0x18, 0x00, 0x00, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0xC8, 0x06, 0x75}},
    {"ATR_OS4_30", 13, {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0xC8, 0x07, 0x76}},
    {"ATR_OS4_20b", 13, {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x09, 0x75}},
    {"ATR_OS4_30b", 13, {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x08, 0x74}},
};

// ---- Package descriptors ----------------------------------------------------------------

constexpr uint8_t kPkgRsa2048_06[CARDOS_PACKAGE_DESC_SIZE] = {0xE1, 0x09, 0x01, 0x04, 0x1C, 0x01,
                                                              0xC8, 0x06, 0x8F, 0x01, 0x01};
constexpr uint8_t kPkgHmac_06[CARDOS_PACKAGE_DESC_SIZE] = {0xE1, 0x09, 0x70, 0x04, 0x64, 0x01,
                                                           0xC8, 0x06, 0x8F, 0x01, 0x01};
constexpr uint8_t kPkgHmac_08[CARDOS_PACKAGE_DESC_SIZE] = {0xE1, 0x09, 0x40, 0x04, 0x64, 0x03,
                                                           0xC8, 0x08, 0x8F, 0x01, 0x01};
constexpr uint8_t kPkgHmac_09[CARDOS_PACKAGE_DESC_SIZE] = {0xE1, 0x09, 0x40, 0x04, 0x64, 0x03,
                                                           0xC8, 0x09, 0x8F, 0x01, 0x01};

// Key ids listed by GET DATA 0x84 for the logged-in roles.
constexpr uint8_t kFormat5UserKey = 0x11, kFormat5SoKey = 0x21;
constexpr uint8_t kLegacyUserKey = 0x01, kLegacySoKey = 0x05;

// Marker files of the two layouts.
constexpr uint16_t kFormat5MarkerIds[] = {0x6666, 0x5000, 0x0001};
constexpr uint16_t kLegacyMarkerIds[] = {0x6666, 0x0001};

CardPath format5MarkerPath() noexcept {
  CardPath p;
  sc_initPath(&p, kFormat5MarkerIds[0], kFormat5MarkerIds[1], kFormat5MarkerIds[2]);
  return p;
}
CardPath legacyMarkerPath() noexcept {
  CardPath p;
  sc_initPath(&p, kLegacyMarkerIds[0], kLegacyMarkerIds[1]);
  return p;
}

bool isFormat5(const CardContext* ctx) noexcept { return ctx->layoutKind == CARDOS_LAYOUT_FORMAT5; }

// ---- Helpers ------------------------------------------------------------------------

// The layout's logout, then both login flags cleared.
void layoutLogout(CardContext* ctx) noexcept {
  if (isFormat5(ctx))
    (void)format5Logout(ctx);
  else
    (void)legacyLogout(ctx);
  ctx->userLoggedIn = 0;
  ctx->soLoggedIn = 0;
}

void freeKey(VX_PROTECT_HANDLE* h) noexcept {
  if (*h != nullptr) vxProtectMemFree(*h);
  *h = nullptr;
}

// Writes text (without its terminator) into the serial at pos; never past 16.
void putSerial(char serial[16], size_t* pos, const char* text) noexcept {
  for (const char* p = text; *p != '\0' && *pos < 16; ++p) serial[(*pos)++] = *p;
}

// A card data object through the cached card file system.
CK_RV getData(CardContext* ctx, uint8_t tag, uint8_t* buffer, CK_ULONG* length) noexcept {
  return cardfs_getData(ctx, tag, buffer, length);
}

}  // namespace

// ---- Probe, Init, Final ------------------------------------------------------------------

CK_RV cardosProbe(const unsigned char* atr, CK_ULONG atrLen) noexcept {
  vx::Trace t(kComponent, "cardosProbe");
  t.buf("ATR", atr, atr != nullptr ? atrLen : 0).enter();
  if (atr == nullptr) return t.leave(CK_RV(CKR_TOKEN_NOT_RECOGNIZED));
  if (atrLen == 12) {
    if (std::memcmp(atr, kAtr16K.bytes, 12) == 0) return t.leave(CK_RV(0));
  } else if (atrLen == 13) {
    for (const KnownAtr& a : kAtrs13)
      if (std::memcmp(atr, a.bytes, 13) == 0) {
        t.text("match", a.name);
        return t.leave(CK_RV(0));
      }
  }
  return t.leave(CK_RV(CKR_TOKEN_NOT_RECOGNIZED));
}

CK_RV cardosInit(CardContext* ctx, char serial[16]) noexcept {
  vx::Trace t(kComponent, "cardosInit");
  t.enter();
  ctx->readerType = 0;
  ctx->tokenSerial = 0;
  ctx->productId = 0;
  ctx->firmwareVersion = 0;
  if (ctx->slotEngine != nullptr && ctx->slotEngine->ReaderType != nullptr) {
    uint32_t type = 0;
    const CK_RV rv = ctx->slotEngine->ReaderType(ctx->slot.index, &type);
    if (rv != 0) return t.leave(rv);
    ctx->readerType = type;
  }
  return t.leave(cardosReadSerialNumber(ctx, serial));
}

CK_RV cardosReadSerialNumber(CardContext* ctx, char serial[16]) noexcept {
  vx::Trace t(kComponent, "cardosReadSerialNumber");
  t.num("readerType", ctx->readerType).enter();
  size_t pos = 0;
  char text[24];
  if (ctx->readerType != 1) {
    uint8_t id[256] = {};
    CK_ULONG len = sizeof id;
    const CK_RV rv = getData(ctx, CARDOS_DATA_CARD_ID, id, &len);
    if (rv != 0) return t.leave(rv);
    // The unique number lies at bytes 10 to 15; a shorter answer has none.
    if (len < 16) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x ", id[10], id[11], id[12], id[13], id[14],
                  id[15]);
    putSerial(serial, &pos, text);
  } else {
    CK_RV rv = fwGetBasicInfo(ctx);
    if (rv != 0) return t.leave(rv);
    uint8_t block[CFG_BLOCK_MAX] = {};
    CK_ULONG len = sizeof block;
    if (fwReadCfgBlock(ctx, block, &len) == 0 && len <= sizeof block) {
      CK_ULONG vl = 0;
      const uint8_t* v = cardfs_cfgBlockTag(block, len, CFG_TAG_SERIAL_PREFIX, &vl);
      if (v != nullptr && vl >= 2) {
        const unsigned prefix = unsigned(v[0]) << 8 | v[1];
        if (prefix != 0) {
          std::snprintf(text, sizeof text, "%04x", prefix);
          putSerial(serial, &pos, text);
        }
      }
    }
    std::snprintf(text, sizeof text, "%08lx ", static_cast<unsigned long>(ctx->tokenSerial));
    putSerial(serial, &pos, text);
  }
  t.buf("serial", serial, 16, VXLOG_TEXT);
  return t.leave(CK_RV(0));
}

static CK_RV cardosFinal(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "cardosFinal");
  t.enter();
  ctx->osVersion = 0;
  ctx->layoutKind = 0;
  ctx->legacyFirstLogin = 0;
  return t.leave(CK_RV(0));
}

// ---- Card transaction -----------------------------------------------------------------

CK_RV cardosLock(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "cardosLock");
  t.enter();
  ctx->userLoggedIn = 0;
  ctx->soLoggedIn = 0;
  ctx->currentPath.length = -1;
  // The layout by its marker file. A marker the card answers it does not
  // hold (not found, or a command a blank card does not take) is no layout;
  // a card or reader that fails the question gives no layout either, but
  // fails the transaction: the card would otherwise read as unformatted for
  // the whole call (a format would then drop what the layout keeps, such as
  // its colour).
  FsFileInfo info;
  const CardPath f5 = format5MarkerPath();
  const CardPath legacy = legacyMarkerPath();
  auto absent = [](CK_RV rv) { return !cardfs_isCardFailure(rv); };
  std::memset(&info, 0, sizeof info);
  ctx->layoutKind = CARDOS_LAYOUT_NONE;
  CK_RV rv = cardfs_getFileInfo(ctx, &f5, &info);
  if (rv == 0) {
    ctx->layoutKind = CARDOS_LAYOUT_FORMAT5;
  } else if (absent(rv)) {
    std::memset(&info, 0, sizeof info);
    rv = cardfs_getFileInfo(ctx, &legacy, &info);
    if (rv == 0) ctx->layoutKind = CARDOS_LAYOUT_LEGACY;
  }
  t.num("layoutKind", ctx->layoutKind);
  if (rv != 0 && !absent(rv)) return t.leave(rv);
  return t.leave(CK_RV(0));
}

static CK_RV cardosUnlock(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "cardosUnlock");
  t.enter();
  if (ctx->userLoggedIn != 0 || ctx->soLoggedIn != 0) layoutLogout(ctx);
  return t.leave(CK_RV(0));
}

static CK_RV cardosCheckValidFormat(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "cardosCheckValidFormat");
  t.enter();
  if (isFormat5(ctx)) return t.leave(format5CheckValidFormat(ctx));
  return t.leave(CK_RV(0));
}

CK_RV cardosCheckLoginState(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "cardosCheckLoginState");
  t.enter();
  uint8_t ids[255] = {};
  uint32_t len = sizeof ids;
  const unsigned long rv = os4_GET_DATA(ctx, CARDOS_DATA_AUTH_KEYS, ids, &len);
  if (rv != 0) return t.leave(CK_RV(rv));
  if (len > sizeof ids) len = sizeof ids;
  const uint8_t userId = isFormat5(ctx) ? kFormat5UserKey : kLegacyUserKey;
  const uint8_t soId = isFormat5(ctx) ? kFormat5SoKey : kLegacySoKey;
  uint32_t user = 0, so = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (ids[i] == userId) user = 1;
    if (ids[i] == soId) so = 1;
  }
  ctx->userLoggedIn = user;
  ctx->soLoggedIn = so;
  t.flag("user", user != 0).flag("so", so != 0);
  return t.leave(CK_RV(0));
}

// ---- Card marker -------------------------------------------------------------------------

CK_RV cardosGetMarker(CardContext* ctx, unsigned char marker[16]) noexcept {
  vx::Trace t(kComponent, "cardosGetMarker");
  t.enter();
  // Plain selections, so the cached file system's idea of the selected file
  // is dropped.
  ctx->currentPath.length = -1;
  unsigned long rv = os4_SELECT_FILE(ctx, kFormat5MarkerIds, 3, nullptr);
  if (rv != 0) rv = os4_SELECT_FILE(ctx, kLegacyMarkerIds, 2, nullptr);
  if (rv != 0) return t.leave(CK_RV(rv));
  uint8_t buf[16] = {};
  rv = os4_READ(ctx, nullptr, 0, buf, sizeof buf);
  if (rv == 0) std::memcpy(marker, buf, sizeof buf);
  t.buf("marker", buf, sizeof buf);
  return t.leave(CK_RV(rv));
}

CK_RV cardosSetMarker(CardContext* ctx, const unsigned char marker[16]) noexcept {
  vx::Trace t(kComponent, "cardosSetMarker");
  t.num("layoutKind", ctx->layoutKind).buf("marker", marker, 16).enter();
  CardPath path;
  if (ctx->layoutKind == CARDOS_LAYOUT_FORMAT5)
    path = format5MarkerPath();
  else if (ctx->layoutKind == CARDOS_LAYOUT_LEGACY)
    path = legacyMarkerPath();
  else
    return t.leave(CK_RV(0));
  CK_RV rv = cardfs_select(ctx, &path);
  if (rv == 0) rv = os4_WRITE(ctx, nullptr, 0, marker, 16);
  return t.leave(rv);
}

// ---- Token information -----------------------------------------------------------------

static CK_RV cardosGetTokenFlag(CardContext* ctx, CK_FLAGS flag, CK_ULONG* value) noexcept {
  if (isFormat5(ctx)) return format5GetTokenFlag(ctx, flag, value);
  return legacyGetTokenFlag(ctx, flag, value);
}

CK_RV cardosGetTokenTotalMem(CardContext* ctx, CK_ULONG* bytes) noexcept {
  vx::Trace t(kComponent, "cardosGetTokenTotalMem");
  t.enter();
  uint8_t v[255] = {};
  CK_ULONG len = sizeof v;
  const CK_RV rv = getData(ctx, CARDOS_DATA_TOTAL_MEM, v, &len);
  if (rv != 0) return t.leave(rv);
  if (len <= 3) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  CK_ULONG n = CK_ULONG(v[2]) << 8 | v[3];
  if (n < 1024) n *= 1024;
  *bytes = n;
  t.num("bytes", n);
  return t.leave(CK_RV(0));
}

CK_RV cardosGetTokenFreeMem(CardContext* ctx, CK_ULONG* bytes) noexcept {
  vx::Trace t(kComponent, "cardosGetTokenFreeMem");
  t.enter();
  uint8_t v[255] = {};
  CK_ULONG len = sizeof v;
  const CK_RV rv = getData(ctx, CARDOS_DATA_FREE_MEM, v, &len);
  if (rv != 0) return t.leave(rv);
  if (len < 2) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  *bytes = CK_ULONG(v[0]) << 8 | v[1];
  t.num("bytes", *bytes);
  return t.leave(CK_RV(0));
}

CK_RV cardosGetHardwareCaps(CardContext* ctx, HardwareCaps* caps) noexcept {
  vx::Trace t(kComponent, "cardosGetHardwareCaps");
  t.num("layoutKind", ctx->layoutKind).enter();
  // The FIPS mode and the RSA-2048 package are read from the card: a card
  // that cannot be asked gives no capabilities rather than those of a card
  // without either (a FIPS card would show 2048-bit keys and, in the legacy
  // layout, key generation on the card).
  const bool f5 = isFormat5(ctx);
  const int fips = f5 ? format5FipsState(ctx) : legacyFipsState(ctx);
  CK_RV rv = fips < 0 ? CK_RV(CKR_DEVICE_ERROR) : CK_RV(0);
  int rsa2048 = 0;
  if (rv == 0 && !(f5 && fips != 0)) rv = cardosQueryRsa2048(ctx, &rsa2048);
  if (rv != 0) {
    t.hex("rv", rv).out("the card cannot be asked for its capabilities");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  const uint32_t rnd = f5 || fips == 0 ? 1u : 0u;
  caps->rndGenerate = rnd;
  caps->rsaPrivate = 1;
  caps->rsaGenerate = rnd;
  caps->fips = f5 && fips != 0 ? 1u : 0u;
  caps->rsaMinKeyBitSize = 512;
  caps->rsaMaxKeyBitSize = rsa2048 != 0 ? 2048u : 1024u;
  caps->engineSpecific = 16;
  caps->hotp = 1;
  caps->hotpMinKeySize = 20;
  caps->hotpMaxKeySize = 32;
  caps->startKeyType = int32_t(CKK_DES2);
  caps->strictFips = 0;
  return t.leave(CK_RV(0));
}

static CK_RV cardosGetKeyTypeSupported(CardContext* ctx, CK_KEY_TYPE keyType) noexcept {
  if (isFormat5(ctx)) return format5GetKeyTypeSupported(ctx, keyType);
  return legacyGetKeyTypeSupported(ctx, keyType);
}

// ---- PINs and logins ----------------------------------------------------------------------

static CK_RV cardosInitPin(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen, CK_ULONG retryMax,
                           CK_ULONG toBeChanged) noexcept {
  if (isFormat5(ctx)) return format5InitPin(ctx, pin, pinLen, retryMax, toBeChanged);
  return legacyInitPin(ctx, pin, pinLen, retryMax, toBeChanged);
}

static CK_RV cardosSetSoPin(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen,
                            const unsigned char* newPin, CK_ULONG newLen) noexcept {
  if (isFormat5(ctx)) return format5SetSoPin(ctx, oldPin, oldLen, newPin, newLen);
  return legacySetSoPin(ctx, oldPin, oldLen, newPin, newLen);
}

static CK_RV cardosSetUserPin(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen,
                              const unsigned char* newPin, CK_ULONG newLen, CK_ULONG historySize) noexcept {
  if (isFormat5(ctx)) return format5SetUserPin(ctx, oldPin, oldLen, newPin, newLen, historySize);
  return legacySetUserPin(ctx, oldPin, oldLen, newPin, newLen, historySize);
}

static CK_RV cardosLoginSo(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  if (isFormat5(ctx)) return format5LoginSo(ctx, pin, pinLen);
  return legacyLoginSo(ctx, pin, pinLen);
}

static CK_RV cardosLoginUser(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept {
  if (isFormat5(ctx)) return format5LoginUser(ctx, pin, pinLen);
  return legacyLoginUser(ctx, pin, pinLen);
}

static CK_RV cardosLogout(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "cardosLogout");
  t.enter();
  layoutLogout(ctx);
  freeKey(&ctx->userKey);
  freeKey(&ctx->soKey);
  freeKey(&ctx->secondAuthKey);
  return t.leave(CK_RV(0));
}

static CK_RV cardosCheckPinHistory(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen,
                                   CK_ULONG historySize) noexcept {
  vx::Trace t(kComponent, "cardosCheckPinHistory");
  t.secret("newPin", pin, pin != nullptr ? pinLen : 0).num("maxHistory", historySize).enter();
  if (isFormat5(ctx)) return t.leave(format5CheckPinHistory(ctx, pin, pinLen, historySize));
  return t.leave(legacyCheckPinHistory(ctx, pin, pinLen, historySize));
}

CK_RV cardosEnsureLoginUser(CardContext* ctx) noexcept {
  if (isFormat5(ctx)) return format5EnsureLoginUser(ctx);
  return legacyEnsureLoginUser(ctx);
}

CK_RV cardosTransactionLogout(CardContext* ctx) noexcept {
  layoutLogout(ctx);
  return 0;
}

int cardos_LOGIN_REQUIRED(CardContext* ctx) noexcept {
  if (isFormat5(ctx)) return format5_LOGIN_REQUIRED(ctx);
  return legacy_LOGIN_REQUIRED(ctx);
}

// ---- Objects -------------------------------------------------------------------------------

static CK_RV cardosDestroyObject(CardContext* ctx, EngineHandle object) noexcept {
  if (isFormat5(ctx)) return format5DestroyObject(ctx, object);
  return legacyDestroyObject(ctx, object);
}

static CK_RV cardosReadObject(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept {
  if (isFormat5(ctx)) return format5ReadObject(ctx, object, tmpl);
  return legacyReadObject(ctx, object, tmpl);
}

static CK_RV cardosGetObjectSize(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept {
  if (isFormat5(ctx)) return format5GetObjectSize(ctx, object, size);
  return legacyGetObjectSize(ctx, object, size);
}

static CK_RV cardosFindObjects(CardContext* ctx, Template* search, ListNode* found) noexcept {
  if (isFormat5(ctx)) return format5FindObjects(ctx, search, found);
  return legacyFindObjects(ctx, search, found);
}

static CK_RV cardosCreateObject(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept {
  if (isFormat5(ctx)) return format5CreateObject(ctx, tmpl, object);
  return legacyCreateObject(ctx, tmpl, object);
}

static CK_RV cardosWriteObject(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept {
  if (isFormat5(ctx)) return format5WriteObject(ctx, object, tmpl);
  return legacyWriteObject(ctx, object, tmpl);
}

static CK_RV cardosGenKeyPair(CardContext* ctx, CK_ULONG bits, Template* prv, CK_ULONG exponent,
                              EngineHandle* key) noexcept {
  if (isFormat5(ctx)) return format5GenKeyPair(ctx, bits, prv, exponent, key);
  return legacyGenKeyPair(ctx, bits, prv, exponent, key);
}

static CK_RV cardosRsaExecPrv(CardContext* ctx, EngineHandle key, const unsigned char* in, CK_ULONG len,
                              unsigned char* out) noexcept {
  if (isFormat5(ctx)) return format5RsaExecPrv(ctx, key, in, len, out);
  return legacyRsaExecPrv(ctx, key, in, len, out);
}

static CK_RV cardosRsa2ndAuthLogin(CardContext* ctx, EngineHandle key, const unsigned char* pin,
                                   CK_ULONG pinLen) noexcept {
  if (isFormat5(ctx)) return format5Login2ndAuthPin(ctx, key, pin, pinLen);
  return legacyLogin2ndAuthPin(ctx, key, pin, pinLen);
}

static CK_RV cardosRsa2ndAuthLogout(CardContext* ctx) noexcept {
  freeKey(&ctx->secondAuthKey);
  return 0;
}

static CK_RV cardosCheckBrokenPrvKey(CardContext* ctx, EngineHandle key) noexcept {
  if (isFormat5(ctx)) return format5CheckBrokenPrvKey(ctx, key);
  return legacyCheckBrokenPrvKey(ctx, key);
}

static CK_RV cardosUnlockGetChallenge(CardContext* ctx, unsigned char* challenge, CK_ULONG* len) noexcept {
  if (isFormat5(ctx)) return format5UnlockGetChallenge(ctx, challenge, len);
  return legacyUnlockGetChallenge(ctx, challenge, len);
}

static CK_RV cardosUnlockComplete(CardContext* ctx, const unsigned char* response, CK_ULONG responseLen,
                                  const unsigned char* newPin, CK_ULONG pinLen, CK_ULONG retryMax,
                                  CK_ULONG toBeChanged) noexcept {
  if (isFormat5(ctx))
    return format5UnlockComplete(ctx, response, responseLen, newPin, pinLen, retryMax, toBeChanged);
  return legacyUnlockComplete(ctx, response, responseLen, newPin, pinLen, retryMax, toBeChanged);
}

// ---- Feature probes -------------------------------------------------------------------------

CK_RV cardosQueryPackage(CardContext* ctx, const uint8_t descriptor[CARDOS_PACKAGE_DESC_SIZE],
                         int* has) noexcept {
  vx::Trace t(kComponent, "cardosQueryPackage");
  t.buf("descriptor", descriptor, CARDOS_PACKAGE_DESC_SIZE).enter();
  uint8_t list[255] = {};
  CK_ULONG len = sizeof list;
  *has = 0;
  const CK_RV rv = getData(ctx, CARDOS_DATA_PACKAGES, list, &len);
  // A card that refuses the list has no packages; one that fails it cannot tell.
  if (rv != 0) return t.leave(cardfs_isCardFailure(rv) ? rv : CK_RV(0));
  if (len > sizeof list) len = sizeof list;
  CK_ULONG pos = 0;
  while (len - pos > 10 && list[pos] == 0xE1) {
    if (std::memcmp(list + pos, descriptor, CARDOS_PACKAGE_DESC_SIZE) == 0) {
      *has = 1;
      break;
    }
    pos += CK_ULONG(list[pos + 1]) + 2;
    if (pos >= len) break;
  }
  t.flag("has", *has != 0);
  return t.leave(CK_RV(0));
}

int cardosHasPackage(CardContext* ctx, const uint8_t descriptor[CARDOS_PACKAGE_DESC_SIZE]) noexcept {
  int has = 0;
  return cardosQueryPackage(ctx, descriptor, &has) == 0 ? has : 0;
}

namespace {

// The CardOS version of the ATR, for the questions that depend on it: a
// reader that cannot give the ATR leaves them unanswered.
CK_RV osVersion(CardContext* ctx, uint16_t* version) noexcept {
  *version = os4_getOsVersion(ctx);
  return *version != 0 ? CK_RV(0) : CK_RV(CKR_DEVICE_ERROR);
}

}  // namespace

CK_RV cardosQueryRsa2048(CardContext* ctx, int* has) noexcept {
  vx::Trace t(kComponent, "RSA-2048");
  t.enter();
  CK_RV rv = 0;
  *has = 0;
  uint16_t os = 0;
  if (osVersion(ctx, &os) != 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  switch (os) {
    case 0x07C8:
    case 0x08C8:
    case 0x09C8:
      *has = 1;
      break;
    case 0x06C8:
      rv = cardosQueryPackage(ctx, kPkgRsa2048_06, has);
      break;
    default:
      break;
  }
  t.flag("rsa2048", *has != 0);
  return t.leave(rv);
}

int cardosHasRsa2048(CardContext* ctx) noexcept {
  int has = 0;
  return cardosQueryRsa2048(ctx, &has) == 0 ? has : 0;
}

CK_RV cardosQueryHmacSha1(CardContext* ctx, int* has) noexcept {
  vx::Trace t(kComponent, "HMAC-SHA1");
  t.enter();
  CK_RV rv = 0;
  *has = 0;
  uint16_t os = 0;
  if (osVersion(ctx, &os) != 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  switch (os) {
    case 0x06C8:
      rv = cardosQueryPackage(ctx, kPkgHmac_06, has);
      break;
    case 0x08C8:
      rv = cardosQueryPackage(ctx, kPkgHmac_08, has);
      break;
    case 0x09C8:
      rv = cardosQueryPackage(ctx, kPkgHmac_09, has);
      break;
    default:
      break;
  }
  t.flag("bHmacSha1", *has != 0);
  return t.leave(rv);
}

int cardosHasHmacSha1(CardContext* ctx) noexcept {
  int has = 0;
  return cardosQueryHmacSha1(ctx, &has) == 0 ? has : 0;
}

CK_RV cardosQuerySha1Supported(CardContext* ctx, int* supported) noexcept {
  *supported = 0;
  uint16_t os = 0;
  if (osVersion(ctx, &os) != 0) return CKR_DEVICE_ERROR;
  switch (os) {
    case 0x06C8:
    case 0x08C8:
    case 0x09C8:
      return fwQueryLCD(ctx, supported);
    default:
      return 0;
  }
}

int cardosIsSha1Supported(CardContext* ctx) noexcept {
  int supported = 0;
  return cardosQuerySha1Supported(ctx, &supported) == 0 ? supported : 0;
}

int cardosIsRsa2048Supported(CardContext* ctx) noexcept {
  switch (os4_getOsVersion(ctx)) {
    case 0x06C8:
    case 0x07C8:
    case 0x08C8:
    case 0x09C8:
      return 1;
    default:
      return 0;
  }
}

int getColor(CardContext* ctx) noexcept {
  const int c = fwGetRealColor(ctx);
  if (c != -1) return c;
  if (isFormat5(ctx)) return format5GetColor(ctx);
  return legacyGetColor(ctx);
}

CK_RV cardosQueryColor(CardContext* ctx, int* color) noexcept {
  CK_RV rv = fwQueryRealColor(ctx, color);
  if (rv != 0 || *color != -1) return rv;
  // A card without a layout keeps no colour (a blank card need not even
  // take the reads).
  if (ctx->layoutKind == CARDOS_LAYOUT_NONE) return 0;
  if (!isFormat5(ctx)) return legacyQueryColor(ctx, color);
  rv = format5QueryVersionByte(ctx, 2, color);
  if (rv == 0 && *color > 8) *color = -1;
  return rv;
}

CK_RV cardosResetCard(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "cardosResetCard");
  t.enter();
  if (ctx->dryRun != 0) return t.leave(CK_RV(0));
  CK_RV rv;
  if (ctx->productId != 0)
    rv = fwResetCard(ctx);
  else if (ctx->slotEngine != nullptr && ctx->slotEngine->Reset != nullptr)
    rv = ctx->slotEngine->Reset(&ctx->slot);
  else
    rv = VX_E_NOT_SUPPORTED;
  if (rv != 0) return t.leave(rv);
  return t.leave(CK_RV(os4_SELECT_BY_ID(ctx, 0, nullptr)));
}

// ---- Token object ---------------------------------------------------------------------------

CK_RV cardosReadTokenObjAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "cardosReadTokenObjAttr");
  t.hex("type", attr->type).enter();
  switch (attr->type) {
    case VXCKA_CARD_TYPE:
      aStore_value(attr, 1);
      break;
    case VXCKA_FW_REVISION:
      aStore_value(attr, fwGetBuildNumber(ctx));
      break;
    case VXCKA_TOKEN_ID:
      aStore_value(attr, ctx->tokenSerial);
      break;
    case VXCKA_CARD_ID: {
      uint8_t id[256] = {};
      CK_ULONG len = sizeof id;
      if (getData(ctx, CARDOS_DATA_CARD_ID, id, &len) != 0 || len < 16) {
        aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
        break;
      }
      if (attr->data != nullptr && attr->size < 6) {
        aError(attr, CKR_BUFFER_TOO_SMALL);
        break;
      }
      aStore(attr, id + 10, 6);
      break;
    }
    case VXCKA_CARD_VERSION: {
      uint8_t minor = 0;
      switch (os4_getOsVersion(ctx)) {
        case 0x03C8:
          minor = 1;
          break;
        case 0x05C8:
          minor = 10;
          break;
        case 0x06C8:
          minor = 20;
          break;
        case 0x07C8:
          minor = 30;
          break;
        case 0x08C8:
          minor = 31;
          break;
        case 0x09C8:
          minor = 21;
          break;
        default:
          minor = 0;
          break;
      }
      CK_VERSION v;
      v.major = 4;
      v.minor = minor;
      aStore_ver(attr, v);
      break;
    }
    // The attributes read from the card: a card that fails the question
    // gives no value (a colourless token, one without HMAC-SHA1) but fails
    // the read.
    case VXCKA_COLOR: {
      int color = -1;
      if (cardosQueryColor(ctx, &color) != 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
      aStore_value(attr, CK_ULONG(CK_LONG(color)));
      break;
    }
    case VXCKA_FIPS_SUPPORTED:
      aStore_value(attr, CK_ULONG(isFormat5(ctx) ? format5IsFipsSupported(ctx) : legacyIsFipsSupported(ctx)));
      break;
    case VXCKA_RSA_2048_SUPPORTED:
      aStore_value(attr, CK_ULONG(cardosIsRsa2048Supported(ctx)));
      break;
    case VXCKA_HMAC_SHA1:
    case VXCKA_HMAC_SHA1_SUPPORTED: {
      int v = 0;
      const CK_RV rv =
          attr->type == VXCKA_HMAC_SHA1 ? cardosQueryHmacSha1(ctx, &v) : cardosQuerySha1Supported(ctx, &v);
      if (rv != 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
      aStore_value(attr, CK_ULONG(v));
      break;
    }
    case VXCKA_FORMAT_VERSION:
      aStore_value(attr, ctx->layoutKind);
      break;
    case VXCKA_OS_NAME: {
      uint8_t name[256] = {};
      CK_ULONG len = sizeof name;
      if (getData(ctx, CARDOS_DATA_OS_NAME, name, &len) != 0) len = 0;
      if (len > sizeof name) len = sizeof name;
      if (attr->data != nullptr && attr->size < int32_t(len)) {
        aError(attr, CKR_BUFFER_TOO_SMALL);
        break;
      }
      aStore(attr, name, int32_t(len));
      break;
    }
    case VXCKA_MINIDRIVER_COMPATIBLE:
    case VXCKA_CRYPTO_LOCK_MODE:
    case VXCKA_CRYPTO_LOCK_STATE:
    case VXCKA_CARD_REVISION:
      aStore_value(attr, 0);
      break;
    case VXCKA_OVERRIDE_RETRY_MAX:
      aStore_value(attr, 1);
      break;
    case VXCKA_CLIENTLESS_VERSION:
    case VXCKA_OS_RELEASE_VERSION: {
      CK_VERSION v;
      v.major = 0;
      v.minor = 0;
      aStore_ver(attr, v);
      break;
    }
    default:
      return t.leave(cardReadTokenObjAttr(ctx, attr));
  }
  return t.leave(CK_RV(0));
}

// ---- Engine table -------------------------------------------------------------------------

static CK_RV cardosLockEntry(CardContext* ctx) noexcept { return cardosLock(ctx); }

const TokenEngine cardosToken = {
    1,
    &os4_FileSystemEngine,
    cardosProbe,
    cardosInit,
    cardosFinal,
    cardosLockEntry,
    cardosUnlock,
    nullptr,  // Flush
    cardosCheckValidFormat,
    cardosCheckLoginState,
    cardosGetMarker,
    cardosSetMarker,
    cardosGetTokenFlag,
    cardosGetTokenTotalMem,
    cardosGetTokenFreeMem,
    cardGetTokenHW,
    cardGetTokenFW,
    cardosGetHardwareCaps,
    cardosGetKeyTypeSupported,
    cardosInitToken,
    cardosInitPin,
    cardosSetSoPin,
    nullptr,  // SetSoKey
    cardosSetUserPin,
    cardosLoginSo,
    nullptr,  // LoginSoKey
    cardosLoginUser,
    cardosLogout,
    cardosCheckPinHistory,
    cardosDestroyObject,
    cardosReadObject,
    cardosGetObjectSize,
    cardosFindObjects,
    cardosCreateObject,
    cardosWriteObject,
    cardosGenKeyPair,
    cardosRsaExecPrv,
    cardosRsa2ndAuthLogin,
    cardosRsa2ndAuthLogout,
    cardosCalculateOTP,
    cardGenerateRandom,
    cardosCheckBrokenPrvKey,
    cardosUnlockGetChallenge,
    cardosUnlockComplete,
};

// ---- Exported entry points ------------------------------------------------------------------

extern "C" VX_EXPORT CK_RV VXC_HandleClientPacket(void*, CK_ULONG, void**, CK_ULONG*) noexcept {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

extern "C" VX_EXPORT CK_RV VXC_FreeClientMemory(void* block) noexcept {
  vxFreeMemory(block);
  return 0;
}
