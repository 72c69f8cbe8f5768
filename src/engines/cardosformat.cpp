// Formatting of CardOS tokens: option completion and checks, the dry run
// and the real pass of the format sequence, card OS package scripts and the
// start keys of a format request.
#include "engines/cardosformat.h"

#include <cstring>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/format.h"
#include "TOOL/memory.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "card/apdu.h"
#include "card/cfgblock.h"
#include "card/firmware.h"
#include "card/os4.h"
#include "card/os4keys.h"
#include "cardfs/cache.h"
#include "engines/cardos.h"
#include "legacy/legacy.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprop.h"

namespace {

constexpr const char* kComponent = "CardOSEngine";

// Extended errors of refused format requests.
constexpr unsigned long kExtFormatVersion = 0xFF000003UL;
constexpr unsigned long kExtFipsOneFactor = 0xFF000004UL;
constexpr unsigned long kExtOneFactorLegacy = 0xFF000005UL;
constexpr unsigned long kExtLegacyNoUserPin = 0xFF000006UL;
constexpr unsigned long kExtNoHmac = 0xFF000007UL;
constexpr unsigned long kExtNoRsa2048 = 0xFF000008UL;
constexpr unsigned long kExtOneFactor2ndAuth = 0xFF000009UL;
constexpr unsigned long kExtRsaAndHmac = 0xFF00000AUL;
constexpr unsigned long kExtLockMode = 0xFF00000BUL;
constexpr unsigned long kExtEraseRefused = 0xFF00001DUL;

// Size value of FORMAT.
constexpr uint16_t kFormatSize = 1024;


}  // namespace

// A card reset inside a format pass. The reset itself sends nothing during
// a dry run, but its selection of the master file is counted there as well,
// so that both passes count the same bytes.
CK_RV cardosFormatReset(CardContext* ctx) noexcept {
  if (ctx->dryRun != 0) return CK_RV(os4_SELECT_BY_ID(ctx, 0, nullptr));
  return cardosResetCard(ctx);
}

namespace {

// ---- Card OS package scripts -----------------------------------------------------------
// The maker's package payloads are not part of this source. Each package is
// a stand-in script: packages the token engine looks for in the package
// list (GET DATA 0x88) create an executable EF under the master file that
// holds the package's 6-byte id and load it (LOAD EXECUTABLE); the others
// select the master file.

#define VX_SELECT_MF 0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00
// CREATE FILE: executable EF 7F0n of 6 bytes, every condition 0x00; UPDATE
// BINARY of the id; LOAD EXECUTABLE (Lc 0: sent as the 4-byte header).
#define VX_LOAD_PACKAGE(n, a, b, c, d, e, f)                                                                    \
  0x00, 0xE0, 0x00, 0x00, 0x1C, 0x62, 0x1A, 0x80, 0x02, 0x00, 0x06, 0x82, 0x01, 0x21, 0x83, 0x02, 0x7F, (n), \
      0x85, 0x01, 0x00, 0x86, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xD6, 0x00, 0x00, 0x06, (a), (b), (c),  \
      (d), (e), (f), 0x80, 0x20, 0x00, 0x00, 0x00

const uint8_t kSelectOnly[] = {VX_SELECT_MF};
const uint8_t kRsa2048_06[] = {VX_LOAD_PACKAGE(0x01, 0x01, 0x04, 0x1C, 0x01, 0xC8, 0x06)};
const uint8_t kHmac_06[] = {VX_LOAD_PACKAGE(0x02, 0x70, 0x04, 0x64, 0x01, 0xC8, 0x06)};
const uint8_t kHmac_08[] = {VX_LOAD_PACKAGE(0x03, 0x40, 0x04, 0x64, 0x03, 0xC8, 0x08)};
const uint8_t kHmac_09[] = {VX_LOAD_PACKAGE(0x04, 0x40, 0x04, 0x64, 0x03, 0xC8, 0x09)};

#undef VX_LOAD_PACKAGE
#undef VX_SELECT_MF

struct PackageScript {
  const uint8_t* data;
  uint32_t size;
};

const PackageScript kPackages[CARDOS_PKG_COUNT] = {
    {kSelectOnly, sizeof kSelectOnly},  // V400_ServicePack
    {kSelectOnly, sizeof kSelectOnly},  // V400_GenerateKeyPair
    {kSelectOnly, sizeof kSelectOnly},  // V400_LeadingZeroes
    {kSelectOnly, sizeof kSelectOnly},  // V400_PCSC_Package
    {kSelectOnly, sizeof kSelectOnly},  // V400_Manage_Channel
    {kSelectOnly, sizeof kSelectOnly},  // V400_DeleteFile
    {kSelectOnly, sizeof kSelectOnly},  // V400_UseCounter
    {kSelectOnly, sizeof kSelectOnly},  // V42_ServicePack
    {kRsa2048_06, sizeof kRsa2048_06},  // V42_RSA2048
    {kSelectOnly, sizeof kSelectOnly},  // V43_ServicePack
    {kSelectOnly, sizeof kSelectOnly},  // V43B_ServicePack
    {kHmac_06, sizeof kHmac_06},        // V42_HMAC
    {kHmac_08, sizeof kHmac_08},        // V43B_HMAC
    {kHmac_09, sizeof kHmac_09},        // V42B_HMAC
    {kSelectOnly, sizeof kSelectOnly},  // V42B_PLKA_CAT_Package
    {kSelectOnly, sizeof kSelectOnly},  // V42B_PLKA_DRNG_Package
};

CK_RV runPackage(CardContext* ctx, int package) noexcept {
  const uint8_t* script = nullptr;
  uint32_t length = 0;
  if (!cardosPackageScript(package, &script, &length)) return CKR_GENERAL_ERROR;
  return cardosProcessCSF(ctx, script, length);
}

// ---- Options -----------------------------------------------------------------------------

// An option the caller left at its default (absent or filled in by the front end).
bool isAdjusted(Template* t, CK_ATTRIBUTE_TYPE type) noexcept {
  TemplateAttr* a = tFind(t, type);
  return a == nullptr || a->adjusted != 0;
}

bool isSet(Template* t, CK_ATTRIBUTE_TYPE type) noexcept { return tGet(t, type, 0) != 0; }

// Stores the value of an option, keeping it marked as adjusted.
CK_RV setOption(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG value) noexcept {
  TemplateAttr* a = tFind(t, type);
  if (a != nullptr) {
    aSet(a, value);
    return CKR_OK;
  }
  return tAddValue(t, type, value);
}

CK_RV setDefault(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG value) noexcept {
  if (!isAdjusted(t, type)) return CKR_OK;
  return setOption(t, type, value);
}

bool isRsa2048Version(uint16_t v) noexcept { return v == 0x06C8 || v == 0x07C8 || v == 0x08C8 || v == 0x09C8; }

CK_RV refuse(vx::Trace& t, const char* message, unsigned long ext, CK_RV rv = CKR_TEMPLATE_INCONSISTENT) noexcept {
  t.out(message);
  if (ext != 0) setExtError(ext);
  return rv;
}

// The format request's progress callback, called by the command layers and
// the package scripts with the request as context.
CK_RV formatProgress(void* context, uint32_t percent) noexcept {
  const auto* params = static_cast<const TokenFormatParams*>(context);
  if (params == nullptr || params->progress == nullptr) return 0;
  return CK_RV(params->progress(params->progressContext, percent));
}

bool hasFileSystem(TokenFormatParams* params) noexcept {
  return params->soPinLen != 0 || params->userPinLen != 0 || isSet(&params->tokenObject, VXCKA_ONE_FACTOR);
}

// Legacy FIPS key check with a saved key (from its 17th byte on); result ignored.
void verifySavedKey(CardContext* ctx) noexcept {
  const bool so = ctx->soKey != nullptr;
  VX_PROTECT_HANDLE h = so ? ctx->soKey : ctx->userKey;
  if (h == nullptr) return;
  uint8_t block[160];
  long got = long(sizeof block);
  if (vxProtectMemGet(h, block, &got) == 0 && got > 16)
    (void)legacyVerifyKeyFips(ctx, 1, so ? 1 : 0, block + 16);
  vxZeroMemory(block, long(sizeof block));
}

}  // namespace

bool cardosPackageScript(int package, const uint8_t** script, uint32_t* length) noexcept {
  if (package < 0 || package >= CARDOS_PKG_COUNT) return false;
  *script = kPackages[package].data;
  *length = kPackages[package].size;
  return true;
}

CK_RV getStartKeyFromTemplate(Template* tmpl, uint8_t key[16]) noexcept {
  TemplateAttr* a = tmpl != nullptr ? tFind(tmpl, CKA_VALUE) : nullptr;
  if (a == nullptr || a->data == nullptr) {
    os4DefaultSystemKey(key);
    return CKR_OK;
  }
  if (a->size < OS4_SYSTEM_KEY_SIZE) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::memcpy(key, a->data, OS4_SYSTEM_KEY_SIZE);
  return CKR_OK;
}

CK_RV cardosProcessCSF(CardContext* ctx, const uint8_t* script, uint32_t length) noexcept {
  vx::Trace t(kComponent, "cardosProcessCSF");
  t.num("length", length).flag("dryRun", ctx->dryRun != 0).enter();
  // Every command needs its 5-byte header and the Lc bytes it announces;
  // a script that does not hold together is not started.
  for (uint32_t at = 0; at < length;) {
    if (length - at < 5 || length - at < 5u + script[at + 4]) {
      t.num("at", at).out("script command runs past the script");
      return t.leave(CK_RV(CKR_GENERAL_ERROR));
    }
    at += 5u + script[at + 4];
  }
  uint32_t at = 0;
  while (at < length) {
    const uint32_t lc = script[at + 4];
    const uint32_t before = ctx->bytesSent;
    ctx->bytesSent = before + lc + 5;
    if (ctx->dryRun == 0) {
      if (ctx->progressCallback != nullptr && ctx->bytesTotal != 0) {
        const CK_RV rv = ctx->progressCallback(ctx->progressContext, uint32_t(uint64_t(before) * 100 / ctx->bytesTotal));
        if (rv != 0) return t.leave(rv);
      }
      if (ctx->slotEngine == nullptr || ctx->slotEngine->APDU == nullptr) return t.leave(VX_E_NOT_SUPPORTED);
      unsigned char answer[2] = {0, 0};
      CK_ULONG answerLen = sizeof answer;
      const CK_RV rv =
          ctx->slotEngine->APDU(&ctx->slot, script + at, lc != 0 ? lc + 5 : 4, answer, &answerLen);
      if (rv != 0) return t.leave(rv);
      // Every script command answers a bare status word; anything else
      // means the card did not run the script as written.
      if (answerLen != 2) {
        t.num("answerLen", answerLen).out("unexpected answer to a script command");
        return t.leave(CK_RV(CKR_DEVICE_ERROR));
      }
      const uint16_t sw = uint16_t((answer[0] << 8) | answer[1]);
      if (sw != 0x9000) {
        t.hex("SW", sw).num("at", at);
        return t.leave(CK_RV(CKR_DEVICE_ERROR));
      }
    }
    at += lc + 5;
  }
  ctx->currentPath.length = -1;
  return t.leave(CK_RV(os4_SELECT_BY_ID(ctx, 0, nullptr)));
}

CK_RV formatToken(CardContext* ctx, const uint8_t state[CARDOS_STATE_SIZE], TokenFormatParams* params,
                  int dryRun) noexcept {
  vx::Trace t(kComponent, "formatToken");
  t.flag("dryRun", dryRun != 0).buf("state", state, CARDOS_STATE_SIZE).enter();
  ctx->dryRun = dryRun != 0 ? 1u : 0u;
  ctx->bytesSent = 0;
  Template* tok = &params->tokenObject;
  const uint16_t os = os4_getOsVersion(ctx);
  const CK_ULONG version = tGet(tok, VXCKA_FORMAT_VERSION, 0);

  // 1. Keys.
  uint8_t current[OS4_SYSTEM_KEY_SIZE];
  uint8_t wanted[OS4_SYSTEM_KEY_SIZE];
  CK_RV rv = getStartKeyFromTemplate(&params->oldKey, current);
  if (rv == 0) rv = getStartKeyFromTemplate(&params->newKey, wanted);
  const int fips5 = isSet(tok, VXCKA_FIPS) && version == CARDOS_LAYOUT_FORMAT5 ? 1 : 0;
  struct Wipe {
    uint8_t* a;
    uint8_t* b;
    ~Wipe() {
      vxZeroMemory(a, OS4_SYSTEM_KEY_SIZE);
      vxZeroMemory(b, OS4_SYSTEM_KEY_SIZE);
    }
  } wipe{current, wanted};
  if (rv != 0) return t.leave(rv);
  const uint8_t lifeCycle = state[CARDOS_STATE_LIFE_CYCLE];

  // 2. Transport code.
  if (lifeCycle == 0x34 && (os == OS4_V40 || state[CARDOS_STATE_TRANSPORT] == 0)) {
    uint8_t code[OS4_KEY_BLOCK_SIZE];
    if (!os4TransportCode(os, code)) {
      t.hex("os", os).out("no transport code for this OS version");
      return t.leave(CK_RV(CKR_DEVICE_ERROR));
    }
    rv = os4_CHANGE_SYSTEM_KEY_Fabric(ctx, 0, code, sizeof code);
    vxZeroMemory(code, sizeof code);
    if (rv != 0 && os != OS4_V40) return t.leave(rv);
  }

  // 3. Legacy FIPS key check with a saved key (result ignored).
  verifySavedKey(ctx);

  // 4. Life cycle.
  switch (lifeCycle) {
    case 0x10:
      rv = os4_PHASE_CONTROL(ctx);
      if (rv != 0) return t.leave(rv);
      [[fallthrough]];
    case 0x20:
      (void)os4_PUT_DATA_FCI(ctx, nullptr, nullptr, 0, OS4_AC_EMPTY, nullptr);
      break;
    case 0x29:
    case 0x34: break;
    default:
      t.hex("lifeCycle", lifeCycle).out("unknown life cycle");
      return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }

  // 5. ERASE FILES under the current key.
  rv = os4_ERASE_FILES(ctx, current);
  if (rv != 0) {
    if (rv == 0xFFFF0012UL || rv == 0xFFFF0013UL) setErrorInfo(0, kExtEraseRefused);
    return t.leave(rv);
  }
  ctx->currentPath.length = -1;

  // 6. Reset. The erased card has no master file to select yet, so the
  // reset's own result does not count.
  (void)cardosFormatReset(ctx);

  // 7. System key.
  if (std::memcmp(current, wanted, OS4_SYSTEM_KEY_SIZE) != 0) {
    rv = os4_CHANGE_SYSTEM_KEY(ctx, 0, current, wanted);
    if (rv != 0) return t.leave(rv);
    std::memcpy(current, wanted, OS4_SYSTEM_KEY_SIZE);
  }

  // 8. Load key.
  if ((os == OS4_V43 || os == OS4_V43B) && state[CARDOS_STATE_LOAD_KEY] == 0) {
    uint8_t block[OS4_KEY_BLOCK_SIZE];
    (void)os4LoadKeyChange(os, block);
    rv = os4_CHANGE_SYSTEM_KEY_Fabric(ctx, 1, block, sizeof block);
    vxZeroMemory(block, sizeof block);
    if (rv != 0) return t.leave(rv);
  }

  // 9. FORMAT.
  rv = os4_FORMAT(ctx, current, kFormatSize, fips5, OS4_AC_EMPTY, nullptr);
  if (rv != 0) return t.leave(rv);
  ctx->currentPath.length = -1;

  // 10. ATR of plain 4.2 cards.
  if (os == OS4_V42B && ctx->productId == 0) {
    rv = os4_PUT_DATA_ATR(ctx, nullptr, OS4_NEW_ATR, sizeof OS4_NEW_ATR);
    if (rv != 0) return t.leave(rv);
  }

  // 11. Token configuration.
  if (legacyIsFipsSupported(ctx) != 0 && ctx->productId != 0) (void)fwGetConfig(ctx);

  // 12. Reset (its result does not count; the package scripts and the
  // layout select what they need).
  (void)cardosFormatReset(ctx);
  ctx->currentPath.length = -1;

  // 13. Card OS packages.
  const bool hmac = isSet(tok, VXCKA_HMAC_SHA1);
  int list[8];
  int n = 0;
  switch (os) {
    case OS4_V42B:
      list[n++] = CARDOS_PKG_V42_SERVICE_PACK;
      if (isSet(tok, VXCKA_RSA_2048)) list[n++] = CARDOS_PKG_V42_RSA2048;
      break;
    case OS4_V42C: list[n++] = CARDOS_PKG_V43_SERVICE_PACK; break;
    case OS4_V43: list[n++] = CARDOS_PKG_V43B_SERVICE_PACK; break;
    case OS4_V40:
      list[n++] = CARDOS_PKG_V400_SERVICE_PACK;
      if (!isSet(tok, VXCKA_FIPS)) list[n++] = CARDOS_PKG_V400_GENERATE_KEY_PAIR;
      list[n++] = CARDOS_PKG_V400_LEADING_ZEROES;
      list[n++] = CARDOS_PKG_V400_PCSC;
      list[n++] = CARDOS_PKG_V400_MANAGE_CHANNEL;
      list[n++] = CARDOS_PKG_V400_DELETE_FILE;
      list[n++] = CARDOS_PKG_V400_USE_COUNTER;
      break;
    default: break;
  }
  if (hmac) {
    if (os == OS4_V43) list[n++] = CARDOS_PKG_V43B_HMAC;
    if (os == OS4_V43B) list[n++] = CARDOS_PKG_V42B_HMAC;
    if (os == OS4_V42B) list[n++] = CARDOS_PKG_V42_HMAC;
  }
  for (int i = 0; i < n; ++i) {
    rv = runPackage(ctx, list[i]);
    if (rv != 0) return t.leave(rv);
  }

  // 14. No PIN and no one-factor option: no file system.
  if (!hasFileSystem(params)) return t.leave(CK_RV(0));

  // 15. The layout's file system.
  if (version == CARDOS_LAYOUT_FORMAT5) return t.leave(format5FormatFS(ctx, nullptr, params));
  return t.leave(legacyFormatFS(ctx, params));
}

CK_RV cardosInitToken(CardContext* ctx, TokenFormatParams* params) noexcept {
  vx::Trace t(kComponent, "cardosInitToken");
  t.enter();
  if (ctx == nullptr || params == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  Template* tok = &params->tokenObject;

  // 1. OS version and FIPS. A card whose ATR cannot be read has no OS
  // version to choose the options and packages by.
  const uint16_t os = os4_getOsVersion(ctx);
  const bool fips = isSet(tok, VXCKA_FIPS);
  t.hex("os", os).flag("fips", fips);
  if (os == 0) return t.leave(refuse(t, "the card's OS version cannot be read", 0, CKR_DEVICE_ERROR));

  // 2. Options the caller left open. The card questions behind them (the
  // token's display, its colour) tell "could not ask" from "no": a question
  // the card or the token firmware leaves unanswered fails the format as a
  // device error before anything is written, instead of formatting with the
  // options of a token without a display or colour.
  CK_RV rv = CKR_OK;
  int prop = 0;
  int sha1 = -1;  // the token's HMAC-SHA1 support, once asked
  auto askSha1 = [&]() noexcept {
    if (sha1 < 0 && cardosQuerySha1Supported(ctx, &sha1) != 0) sha1 = -2;
    return sha1;
  };
  if (isAdjusted(tok, VXCKA_HMAC_SHA1)) {
    int v = 0;
    if (vxPropGetInt("HMAC-SHA1", &prop) == 0)
      v = prop != 0 ? 1 : 0;
    else if ((v = askSha1()) < 0)
      return t.leave(refuse(t, "the token cannot be asked for HMAC-SHA1", 0, CKR_DEVICE_ERROR));
    rv = setOption(tok, VXCKA_HMAC_SHA1, CK_ULONG(v != 0 ? 1 : 0));
  }
  if (rv == 0 && isAdjusted(tok, VXCKA_RSA_2048)) {
    int v = 0;
    if (vxPropGetInt("RSA-2048", &prop) == 0) {
      v = prop != 0 ? 1 : 0;
    } else if (!fips && isRsa2048Version(os)) {
      int lcd = 0;
      if (fwQueryLCD(ctx, &lcd) != 0)
        return t.leave(refuse(t, "the token cannot be asked for its display", 0, CKR_DEVICE_ERROR));
      v = lcd == 0 ? 1 : 0;
    }
    rv = setOption(tok, VXCKA_RSA_2048, CK_ULONG(v));
  }
  if (rv == 0 && isAdjusted(tok, VXCKA_FORMAT_VERSION)) {
    int v = 0;
    if (!fips)
      v = vxPropGetInt("LEGACY-FORMAT-VERSION", &prop) == 0 ? prop : 4;
    else
      v = format5IsFipsSupported(ctx) != 0 ? 5 : 0;
    if (v != 0 && v != 4 && v != 5) v = 4;
    rv = setOption(tok, VXCKA_FORMAT_VERSION, CK_ULONG(v));
  }
  if (rv == 0) rv = setDefault(&params->secondAuth, VXCKA_OWNER, 1);
  if (rv == 0) rv = setDefault(&params->secondAuth, CKA_MODIFIABLE, CK_TRUE);
  if (rv == 0) rv = setDefault(&params->prvCaching, VXCKA_CACHE_PRIVATE, 2);
  if (rv == 0) rv = setDefault(&params->prvCaching, VXCKA_OWNER, 1);
  if (rv == 0) rv = setDefault(&params->prvCaching, CKA_MODIFIABLE, CK_TRUE);
  if (rv != 0) return t.leave(rv);

  // 3. Option conflicts.
  const CK_ULONG version = tGet(tok, VXCKA_FORMAT_VERSION, 0);
  const bool oneFactor = isSet(tok, VXCKA_ONE_FACTOR);
  const bool hmac = isSet(tok, VXCKA_HMAC_SHA1);
  const bool rsa2048 = isSet(tok, VXCKA_RSA_2048);
  if (isSet(tok, VXCKA_MINIDRIVER_COMPATIBLE) || isSet(tok, VXCKA_CARDMODULE_AREA_SIZE))
    return t.leave(refuse(t, "Minidriver isn't supported for CARD OS", 0));
  if (version != 0 && version != 4 && version != 5) {
    t.num("TOKEN_FMTPAR(VXCKA_FORMAT_VERSION)", version);
    return t.leave(refuse(t, "The requested format type is not supported by this token", kExtFormatVersion));
  }
  if (fips && oneFactor)
    return t.leave(refuse(t, "Token cannot support both FIPS mode and one factor logon", kExtFipsOneFactor));
  if (oneFactor && version == 0)
    return t.leave(refuse(t, "One factor logon is not supported by this token", kExtOneFactorLegacy));
  if (version == 0 && params->soPinLen != 0 && params->userPinLen == 0)
    return t.leave(
        refuse(t, "Legacy compatible token cannot be initalized without user password", kExtLegacyNoUserPin));
  if (hmac && askSha1() < 0)
    return t.leave(refuse(t, "the token cannot be asked for HMAC-SHA1", 0, CKR_DEVICE_ERROR));
  if (hmac && sha1 == 0) return t.leave(refuse(t, "HMAC-SHA1 is not supported by this token", kExtNoHmac));
  if (rsa2048 && !isRsa2048Version(os))
    return t.leave(refuse(t, "RSA 2048 is not supported by this token", kExtNoRsa2048));
  if (isSet(&params->secondAuth, VXCKA_2NDAUTH_CREATE) && oneFactor)
    return t.leave(refuse(
        t, "Incompatible modes - one factor token cannot support RSA key secondary authentication mode",
        kExtOneFactor2ndAuth));
  if (os == OS4_V42B && hmac && rsa2048)
    return t.leave(refuse(t, "Token operation system cannot support both RSA 2048 and OTP(HMAC-SHA1) modes",
                          kExtRsaAndHmac, CKR_DEVICE_ERROR));
  if (isSet(tok, VXCKA_CRYPTO_LOCK_MODE))
    return t.leave(refuse(t, "Token cannot support formating in lock mode", kExtLockMode, CKR_DEVICE_ERROR));

  // 4. The layout's own check.
  rv = version == CARDOS_LAYOUT_FORMAT5 ? cardos_format5CheckFormatParameters(ctx, tok)
                                        : legacyCheckFormatParameters(ctx, tok);
  if (rv == 0 && version != CARDOS_LAYOUT_FORMAT5) rv = legacyCheckPQ(&params->pinPolicy);
  if (rv != 0) return t.leave(rv);

  // 5. Colour: the one the token keeps goes on to the new format.
  if (isAdjusted(tok, VXCKA_COLOR)) {
    int color = -1;
    if (cardosQueryColor(ctx, &color) != 0)
      return t.leave(refuse(t, "the token cannot be asked for its colour", 0, CKR_DEVICE_ERROR));
    rv = setOption(tok, VXCKA_COLOR, CK_ULONG(CK_LONG(color)));
    if (rv != 0) return t.leave(rv);
  }

  // 6. Forget the card.
  ctx->currentPath.length = -1;
  (void)vxCacheFree(&ctx->pubCache);
  (void)vxCacheFree(&ctx->prvCache);
  (void)vxCacheUpdate(&ctx->pubCache);
  ctx->markerRenewed = 1;
  if (ctx->slotEngine != nullptr && ctx->slotEngine->SetMarker != nullptr)
    (void)ctx->slotEngine->SetMarker(&ctx->slot, nullptr);
  (void)cardosResetCard(ctx);

  // 7. Card state.
  uint8_t state[CARDOS_STATE_SIZE] = {};
  {
    uint8_t buf[255];
    uint32_t len = sizeof buf;
    rv = os4_GET_DATA(ctx, 0x83, buf, &len);
    if (rv != 0 || len < 1) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    state[CARDOS_STATE_LIFE_CYCLE] = buf[0];
    len = sizeof buf;
    rv = os4_GET_DATA(ctx, 0x96, buf, &len);
    if (rv != 0 || len < 4) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    state[CARDOS_STATE_LOAD_KEY] = buf[0];
    state[CARDOS_STATE_TRANSPORT] = buf[2];
  }
  t.buf("state", state, sizeof state);

  // 8. Dry run, then the real pass with progress.
  ctx->layoutKind = CARDOS_LAYOUT_NONE;
  ctx->progressCallback = nullptr;
  ctx->progressContext = nullptr;
  ctx->bytesTotal = 0;
  (void)formatToken(ctx, state, params, 1);
  ctx->bytesTotal = ctx->bytesSent;
  t.num("bytesTotal", ctx->bytesTotal);
  ctx->progressContext = params->progress != nullptr ? params : nullptr;
  ctx->progressCallback = params->progress != nullptr ? formatProgress : nullptr;
  rv = formatToken(ctx, state, params, 0);
  ctx->progressCallback = nullptr;
  ctx->progressContext = nullptr;
  ctx->dryRun = 0;
  ctx->currentPath.length = -1;

  // 9. Result and layout kind.
  if (rv != 0) return t.leave(rv);
  ctx->layoutKind = hasFileSystem(params) ? uint32_t(version) : CARDOS_LAYOUT_NONE;
  return t.leave(CK_RV(0));
}
