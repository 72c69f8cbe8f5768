// format5 formatting: the format-request check of CardOS cards and the
// format5 file system laid onto a card the card engine has just erased and
// prepared (DFs, policy files, PIN keys, final access conditions).
//
// The routine works below the cached card file system, straight through the
// card's file-system engine (and on CardOS a few CardOS commands), so it
// runs the same in the counting pass and in the real pass of a format: the
// command layers count instead of sending during a dry run.
#include <cstring>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/format.h"
#include "TOOL/cardPath.h"
#include "TOOL/memory.h"
#include "TOOL/timeconv.h"
#include "TOOL/trace.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "cardfs/cardfs.h"
#include "engines/cardos.h"
#include "engines/cardosformat.h"
#include "engines/cardtoken.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"

namespace {

constexpr const char* kComponent = "Format5Token";

constexpr unsigned long kExtOsTooOld = 0xFF00000CUL;
constexpr unsigned long kExtNoFips = 0xFF00000DUL;
constexpr unsigned long kExtFipsRsa2048 = 0xFF00000EUL;

// Conditions.
constexpr uint8_t kAlways = 0x00;
constexpr uint8_t kUser = 0x11;
constexpr uint8_t kSo = 0x21;
constexpr uint8_t kUserOrSo = 0x63;
constexpr uint8_t kNever = 0xFF;

// File ids laid out here.
enum : uint16_t {
  kFidMarker = 0x0001,
  kFidLabel = 0x0002,
  kFidPinPolicy = 0x0003,
  kFidPinHistory = 0x0004,
  kFidPinAge = 0x0005,
  kFidPinChange = 0x0006,
  kFidPrvCache = 0x0007,
  kFidCapi = 0x0008,
  kFid2ndAuth = 0x0009,
  kFidVersion = 0x000A,
  kFidIterations = 0x000D,
  kFidCardosAdmin = 0x1000,
  kFidCardosAdminFile = 0x0001,
  kFidAppletAdmin = 0x5001,
  kFidMinidriverDir = 0xB000,
  kFidMinidriverCache = 0x0002,
  kFidCardosPrivate = 0x0201,
};

constexpr int kMarkerSize = 16;
constexpr int kCardosAdminFileSize = 11;
constexpr int kCapiSize = 6;
constexpr int kCardcfSize = 16;
constexpr uint32_t kDefaultIterations = 999;

// Data of the FIPS configuration of CardOS (PUT DATA CD).
constexpr uint8_t kFipsConfig[5] = {0x03, 0x82, 0x0C, 0xCF, 0xF0};

bool isCardos(CardContext* ctx) noexcept { return ctx->fsEngine->kind == FS_KIND_CARDOS; }
uint8_t dfType(CardContext* ctx) noexcept { return ctx->fsEngine->fileType[FS_TYPE_DF]; }
uint8_t efType(CardContext* ctx) noexcept { return ctx->fsEngine->fileType[FS_TYPE_EF]; }

void setAccess(CardContext* ctx, uint8_t ac[FS_AC_SIZE], std::initializer_list<int> kinds, uint8_t value) noexcept {
  for (int k : kinds) (void)cardfs_set_access(ctx, ac, k, value);
}

// Access conditions of every kind `value`.
void fill(uint8_t ac[FS_AC_SIZE], uint8_t value) noexcept { std::memset(ac, value, FS_AC_SIZE); }

// The access condition of a feature file from its template.
uint8_t policyCondition(Template* t) noexcept {
  if (tGet(t, CKA_MODIFIABLE, CK_FALSE) == CK_FALSE) return kNever;
  return tGet(t, VXCKA_OWNER, CKU_SO) != 0 ? kUser : kSo;
}

bool anyNonZero(const uint8_t* data, uint16_t size) noexcept {
  if (data == nullptr) return false;
  for (uint16_t i = 0; i < size; ++i)
    if (data[i] != 0) return true;
  return false;
}

// Tracks the DF the card has selected, so that the PIN creation (which
// makes its key file in the current DF) finds the right path.
struct Place {
  CardPath df{};
};

CK_RV selectDf(CardContext* ctx, Place* place, std::initializer_list<uint16_t> ids) noexcept {
  uint16_t path[CARD_PATH_MAX] = {};
  int n = 0;
  for (uint16_t id : ids) path[n++] = id;
  CK_RV rv = ctx->fsEngine->select(ctx, path, n, nullptr);
  ctx->currentPath.length = -1;
  if (rv != 0) return rv;
  place->df = CardPath{};
  for (int i = 0; i < n; ++i) sc_pushPath(&place->df, path[i]);
  return 0;
}

// Creates a DF in the current DF; the new DF becomes the current DF.
CK_RV createDf(CardContext* ctx, Place* place, uint16_t fid, uint16_t size, const uint8_t ac[FS_AC_SIZE]) noexcept {
  CK_RV rv = ctx->fsEngine->create(ctx, dfType(ctx), fid, size, ac, nullptr, nullptr);
  ctx->currentPath.length = -1;
  if (rv != 0) return rv;
  sc_pushPath(&place->df, fid);
  return 0;
}

// One PIN's key file and keys in the current DF.
CK_RV createPin(CardContext* ctx, const Place& place, TokenFormatParams* params, bool so, int fips,
                uint32_t iterations) noexcept {
  unsigned char pin[FORMAT_PIN_MAX + 1];
  CK_ULONG len = 0;
  CK_RV rv = formatGetPin(params, !so, pin, &len);
  if (rv == 0) {
    ctx->currentPath = place.df;
    rv = format5CreatePin(ctx, fips, so ? 1 : 0, so ? params->soRetryMax : params->userRetryMax, pin, len,
                          so ? 0 : iterations);
    ctx->currentPath.length = -1;
  }
  vxZeroMemory(pin, long(sizeof pin));
  return rv;
}

}  // namespace

// ---- Creating one feature file -------------------------------------------------------------

// Creates one EF in the current DF: readable by anyone, updatable under c,
// every other condition never.
CK_RV createFeatureFile(CardContext* ctx, uint16_t fid, const uint8_t* data, uint16_t size, uint8_t c) noexcept {
  vx::Trace t(kComponent, "createFeatureFile");
  t.hex("fid", fid).num("size", size).hex("c", c).enter();
  const bool cardos = isCardos(ctx);
  if (cardos && c == kUserOrSo) c = kUser;
  uint8_t ac[FS_AC_SIZE];
  cardfs_acInit(ac);
  setAccess(ctx, ac, {FS_AC_READ}, kAlways);
  setAccess(ctx, ac, {FS_AC_UPDATE}, c);
  CK_RV rv;
  if (cardos) {
    if (anyNonZero(data, size)) {
      // Created open for the write, then closed to its final conditions.
      setAccess(ctx, ac, {FS_AC_UPDATE}, kAlways);
      if (c != kAlways) setAccess(ctx, ac, {FS_AC_CHANGE_AC}, kAlways);
      rv = os4_CREATE_FILE(ctx, nullptr, efType(ctx), fid, size, ac, nullptr);
      if (rv == 0) rv = os4_WRITE(ctx, nullptr, 0, data, size);
      if (rv == 0 && c != kAlways) {
        setAccess(ctx, ac, {FS_AC_UPDATE}, c);
        setAccess(ctx, ac, {FS_AC_CHANGE_AC}, kNever);
        rv = os4_PUT_DATA_FCI(ctx, nullptr, nullptr, 0, ac, nullptr);
      }
    } else {
      rv = os4_CREATE_FILE(ctx, nullptr, efType(ctx), fid, size, ac, nullptr);
    }
  } else {
    setAccess(ctx, ac, {FS_AC_RESIZE}, c);
    rv = ctx->fsEngine->create(ctx, efType(ctx), fid, size, ac, nullptr, data);
  }
  ctx->currentPath.length = -1;
  return t.leave(rv);
}

// ---- Format-request check of CardOS cards ------------------------------------------------------

CK_RV cardos_format5CheckFormatParameters(CardContext* ctx, Template* tokenTemplate) noexcept {
  vx::Trace t(kComponent, "cardos_format5CheckFormatParameters");
  t.enter();
  const uint16_t os = os4_getOsVersion(ctx);
  const bool fips = tGet(tokenTemplate, VXCKA_FIPS, 0) != 0;
  if (os <= OS4_V42) {
    t.hex("os", os).out("The requested format type is not supported by this token");
    setExtError(kExtOsTooOld);
    return t.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
  }
  if (fips && format5IsFipsSupported(ctx) == 0) {
    t.out("FIPS is not supported by this token");
    setExtError(kExtNoFips);
    return t.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
  }
  if (fips && tGet(tokenTemplate, VXCKA_RSA_2048, 0) != 0) {
    t.out("Token cannot support both FIPS mode and RSA 2048 mode");
    setExtError(kExtFipsRsa2048);
    return t.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
  }
  return t.leave(CK_RV(0));
}

// ---- The file system ---------------------------------------------------------------------------

CK_RV format5FormatFS(CardContext* ctx, uint8_t* state, TokenFormatParams* params) noexcept {
  vx::Trace t(kComponent, "format5FormatFS");
  t.flag("dryRun", ctx->dryRun != 0).enter();
  if (ctx->fsEngine == nullptr || params == nullptr) return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  Template* tok = &params->tokenObject;
  const bool cardos = isCardos(ctx);
  const bool oneFactor = tGet(tok, VXCKA_ONE_FACTOR, 0) != 0;
  const int fips = tGet(tok, VXCKA_FIPS, 0) != 0 ? 1 : 0;
  uint32_t iterations = uint32_t(tGet(tok, VXCKA_USER_PIN_ITER, 0));
  if (iterations == 0) iterations = kDefaultIterations;
  t.flag("cardos", cardos).flag("oneFactor", oneFactor).num("fips", fips).num("iterations", iterations);
  Place place;
  uint8_t ac[FS_AC_SIZE];
  CK_RV rv = 0;

  // 1. FIPS on CardOS: the FIPS packages and configuration.
  if (fips && cardos) {
    const uint8_t* script = nullptr;
    uint32_t length = 0;
    for (int pkg : {CARDOS_PKG_V42B_PLKA_CAT, CARDOS_PKG_V42B_PLKA_DRNG}) {
      if (!cardosPackageScript(pkg, &script, &length)) return t.leave(CK_RV(CKR_GENERAL_ERROR));
      rv = cardosProcessCSF(ctx, script, length);
      if (rv != 0) return t.leave(rv);
    }
    rv = os4_PUT_DATA_CD(ctx, kFipsConfig, sizeof kFipsConfig);
    if (rv == 0) rv = cardosFormatReset(ctx);
    ctx->currentPath.length = -1;
    if (rv != 0) return t.leave(rv);
  }

  // 2. The administration DF.
  fill(ac, kAlways);
  rv = createDf(ctx, &place, FORMAT5_FID_ADMIN_DIR, 256, ac);
  if (rv != 0) return t.leave(rv);

  // 3. The SO PIN.
  if (params->soPinLen != 0) {
    rv = createPin(ctx, place, params, true, fips, 0);
    if (rv != 0) return t.leave(rv);
  }

  // 4. The card kind's administration DF.
  if (cardos) {
    fill(ac, kAlways);
    rv = createDf(ctx, &place, kFidCardosAdmin, 0, ac);
    if (rv == 0) {
      fill(ac, kNever);
      rv = ctx->fsEngine->create(ctx, efType(ctx), kFidCardosAdminFile, kCardosAdminFileSize, ac, nullptr, nullptr);
      ctx->currentPath.length = -1;
    }
  } else {
    fill(ac, kNever);
    rv = createDf(ctx, &place, kFidAppletAdmin, 0, ac);
  }
  if (rv == 0) rv = selectDf(ctx, &place, {FORMAT5_FID_ADMIN_DIR});
  if (rv != 0) return t.leave(rv);

  // 5. The user DF.
  fill(ac, kAlways);
  rv = createDf(ctx, &place, FORMAT5_FID_USER_DIR, 300, ac);
  if (rv != 0) return t.leave(rv);

  // 6. The user PIN.
  if (params->userPinLen != 0) {
    rv = createPin(ctx, place, params, false, fips, iterations);
    if (rv != 0) return t.leave(rv);
  }

  // 7. The marker file.
  if (cardos) {
    rv = createFeatureFile(ctx, kFidMarker, nullptr, kMarkerSize, kAlways);
    if (rv != 0) return t.leave(rv);
  }

  // 8. The label.
  {
    uint8_t label[FORMAT5_LABEL_SIZE] = {};
    uint16_t labelLen = 0;
    TemplateAttr* a = tFind(tok, CKA_LABEL);
    if (a != nullptr && a->data != nullptr && a->size > 0) {
      labelLen = uint16_t(a->size > FORMAT5_LABEL_SIZE ? FORMAT5_LABEL_SIZE : a->size);
      std::memcpy(label, a->data, labelLen);
    }
    const uint16_t size = cardos ? uint16_t(FORMAT5_LABEL_SIZE) : (labelLen != 0 ? labelLen : uint16_t(1));
    rv = createFeatureFile(ctx, kFidLabel, label, size, oneFactor ? kAlways : kUser);
    if (rv != 0) return t.leave(rv);
  }

  // 9. The policy files of two-factor tokens.
  if (!oneFactor) {
    if (!tIsEmpty(&params->pinPolicy)) {
      uint8_t pq[FORMAT5_PQ_IMAGE_SIZE] = {};
      CK_ULONG pqSize = sizeof pq;
      rv = format5ConstructPQ(ctx, &params->pinPolicy, pq, &pqSize);
      if (rv == 0)
        rv = createFeatureFile(ctx, kFidPinPolicy, pq, FORMAT5_PQ_IMAGE_SIZE, policyCondition(&params->pinPolicy));
      if (rv != 0) return t.leave(rv);
    }
    if (!cardos) {
      cardfs_acInit(ac);
      setAccess(ctx, ac, {FS_AC_READ, FS_AC_UPDATE, FS_AC_RESIZE, FS_AC_DELETE}, kUser);
      rv = ctx->fsEngine->create(ctx, efType(ctx), kFidPinHistory, 0, ac, nullptr, nullptr);
      ctx->currentPath.length = -1;
      if (rv != 0) return t.leave(rv);
    }
    const int64_t day = std_time() / 86400;
    const uint8_t age[2] = {uint8_t(day >> 8), uint8_t(day)};
    rv = createFeatureFile(ctx, kFidPinAge, age, sizeof age, kUser);
    if (rv != 0) return t.leave(rv);
    const uint8_t change = params->toBeChanged != 0 ? 1 : 0;
    rv = createFeatureFile(ctx, kFidPinChange, &change, 1, kUser);
    if (rv != 0) return t.leave(rv);
    const uint8_t caching = uint8_t(tGet(&params->prvCaching, VXCKA_CACHE_PRIVATE, 0));
    rv = createFeatureFile(ctx, kFidPrvCache, &caching, 1, policyCondition(&params->prvCaching));
    if (rv != 0) return t.leave(rv);
  }

  // 10. Key containers.
  rv = createFeatureFile(ctx, kFidCapi, nullptr, kCapiSize, oneFactor ? kAlways : kUserOrSo);
  if (rv != 0) return t.leave(rv);

  // 11. Second authentication.
  {
    const uint8_t create = uint8_t(tGet(&params->secondAuth, VXCKA_2NDAUTH_CREATE, 0));
    rv = createFeatureFile(ctx, kFid2ndAuth, &create, 1, policyCondition(&params->secondAuth));
    if (rv != 0) return t.leave(rv);
  }

  // 12. The minidriver cache record of applet tokens.
  if (!cardos) {
    cardfs_acInit(ac);
    setAccess(ctx, ac, {FS_AC_OS4_DF_POS0, FS_AC_CREATE}, kAlways);
    rv = createDf(ctx, &place, kFidMinidriverDir, 0, ac);
    if (rv == 0) {
      uint16_t c1 = 0, c2 = 0;
      if (state != nullptr) {
        std::memcpy(&c1, state + CARD_MD_STATE_COUNTER1, 2);
        std::memcpy(&c2, state + CARD_MD_STATE_COUNTER2, 2);
      }
      const uint8_t cardcf[kCardcfSize] = {0x00, 0x06, 'c', 'a', 'r', 'd', 'c', 'f', 0, 0, 0, 0,
                                           uint8_t(c1), uint8_t(c1 >> 8), uint8_t(c2), uint8_t(c2 >> 8)};
      rv = createFeatureFile(ctx, kFidMinidriverCache, cardcf, kCardcfSize, kAlways);
    }
    if (rv == 0) rv = selectDf(ctx, &place, {FORMAT5_FID_ADMIN_DIR, FORMAT5_FID_USER_DIR});
    if (rv != 0) return t.leave(rv);
  }

  // 13. The user PIN's iteration count.
  if (iterations != kDefaultIterations) {
    const uint8_t it[4] = {uint8_t(iterations >> 24), uint8_t(iterations >> 16), uint8_t(iterations >> 8),
                           uint8_t(iterations)};
    rv = createFeatureFile(ctx, kFidIterations, it, sizeof it, kNever);
    if (rv != 0) return t.leave(rv);
  }

  // 14. The CardOS private DF.
  if (cardos) {
    fill(ac, kNever);
    ac[0] = kAlways;
    rv = createDf(ctx, &place, kFidCardosPrivate, 0, ac);
    if (rv == 0) rv = selectDf(ctx, &place, {FORMAT5_FID_ADMIN_DIR, FORMAT5_FID_USER_DIR});
    if (rv != 0) return t.leave(rv);
  }

  // 15. The object DF.
  cardfs_acInit(ac);
  setAccess(ctx, ac, {FS_AC_OS4_DF_POS0, FS_AC_CREATE}, kAlways);
  rv = createDf(ctx, &place, FORMAT5_FID_OBJECT_DIR, 0, ac);
  if (rv != 0) return t.leave(rv);

  // 16. Final conditions of the user DF.
  cardfs_acInit(ac);
  setAccess(ctx, ac, {FS_AC_OS4_DF_POS0, FS_AC_CREATE}, kAlways);
  if (params->soPinLen != 0) setAccess(ctx, ac, {FS_AC_UPDATE, FS_AC_ADD_OBJECT}, kSo);
  rv = selectDf(ctx, &place, {FORMAT5_FID_ADMIN_DIR, FORMAT5_FID_USER_DIR});
  if (rv == 0) rv = ctx->fsEngine->setAC(ctx, dfType(ctx), ac);
  if (rv != 0) return t.leave(rv);

  // 17. Final conditions of the administration DF.
  cardfs_acInit(ac);
  setAccess(ctx, ac, {FS_AC_OS4_DF_POS0, FS_AC_CREATE}, kAlways);
  rv = selectDf(ctx, &place, {FORMAT5_FID_ADMIN_DIR});
  if (rv == 0) rv = ctx->fsEngine->setAC(ctx, dfType(ctx), ac);
  if (rv != 0) return t.leave(rv);

  // 18. Final conditions of the master file.
  cardfs_acInit(ac);
  setAccess(ctx, ac, {FS_AC_DELETE, FS_AC_OS4_DF_POS0, FS_AC_CREATE}, kAlways);
  rv = selectDf(ctx, &place, {});
  if (rv == 0) rv = ctx->fsEngine->setAC(ctx, dfType(ctx), ac);
  ctx->currentPath.length = -1;
  if (rv != 0) return t.leave(rv);

  // 19. The version file, the last write: the card reads as formatted once
  // it holds this file whole (format5IsFormatted), so a format broken off
  // before reads as not recognised and a new format does it again. When the
  // card's answer to the last command is lost, the file read back tells
  // whether the format went through.
  const uint8_t version[FORMAT5_VERSION_FILE_SIZE] = {FORMAT5_LAYOUT_VERSION,
                                                      uint8_t(fips),
                                                      uint8_t(tGet(tok, VXCKA_COLOR, 0)),
                                                      uint8_t(tGet(tok, VXCKA_HMAC_SHA1, 0) != 0 ? 1 : 0),
                                                      5,
                                                      0};
  rv = selectDf(ctx, &place, {FORMAT5_FID_ADMIN_DIR, FORMAT5_FID_USER_DIR});
  if (rv == 0) rv = createFeatureFile(ctx, kFidVersion, version, FORMAT5_VERSION_FILE_SIZE, kNever);
  ctx->currentPath.length = -1;
  if (rv != 0 && ctx->dryRun == 0 && format5IsFormatted(ctx) != 0) {
    t.out("the version file is whole: formatted");
    rv = 0;
  }
  return t.leave(rv);
}
