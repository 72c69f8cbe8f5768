// The HOTP generator of CardOS tokens: one CKO_OTP_KEY object whose HMAC key
// and moving counter live in DF 6666/5000/0071 of the card, whose HMAC the
// token firmware computes, and whose six decimal digits the host derives.
#include <cstring>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "TOOL/trace.h"
#include "card/firmware.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "cardfs/cardfs.h"
#include "engines/cardos.h"
#include "engines/cardtoken.h"
#include "varnex/vxck.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxtool.h"

CardPath cardosOTPDir;
CardPath cardosOTPDuration;
CardPath cardosOTPProtect;
CardPath cardosOTPConfig;
CardPath cardosOTPCounter;

namespace {

constexpr const char* kComponent = "CardosOTP";

constexpr uint16_t kOtpDirSize = 90;
constexpr uint8_t kDfType = 0x38;
constexpr uint8_t kOtpKeyId = 0x11;
constexpr uint8_t kOtpSecEnv = 0x12;
constexpr uint32_t kDefaultDuration = 25;
constexpr uint16_t kCounterSize = 8;
constexpr uint16_t kSmallFileSize = 4;
// Byte 2 of the configuration file: the duration may be changed later.
constexpr uint8_t kConfigMaySetDuration = 0x02;

// Access-condition positions (CardOS order).
constexpr int kAcRead = 0, kAcUpdate = 1, kAcDelete = 5;

void acFill(uint8_t ac[FS_AC_SIZE], uint8_t value) noexcept { std::memset(ac, value, FS_AC_SIZE); }

// The login condition of the generator's files: the user key when the card
// requires a login, else free.
uint8_t loginCondition(CardContext* ctx) noexcept {
  if (cardos_LOGIN_REQUIRED(ctx) == 0) return 0x00;
  return ctx->layoutKind == CARDOS_LAYOUT_FORMAT5 ? 0x11 : 0x01;
}

CK_ULONG otpHandle(const CardContext* ctx) noexcept {
  return ctx->layoutKind == CARDOS_LAYOUT_FORMAT5 ? CARDOS_OTP_HANDLE_FORMAT5 : CARDOS_OTP_HANDLE_LEGACY;
}

uint8_t efType(const CardContext* ctx) noexcept {
  return ctx->fsEngine != nullptr ? ctx->fsEngine->fileType[FS_TYPE_EF] : uint8_t(0x01);
}

// Whether the card has the generator's package (*yes); a card that cannot be
// asked gives its failure, never "no".
CK_RV otpSupported(CardContext* ctx, bool* yes) noexcept {
  const CK_RV rv = cardosOTPKeyTypeSupported(ctx);
  *yes = rv == 0;
  return rv == CKR_MECHANISM_INVALID ? CK_RV(0) : rv;
}

// Whether the duration may be changed, from the configuration file: no
// generator or no configuration file is "no"; a card that cannot be asked
// gives its failure (never taken for "no").
CK_RV getMaySetDuration(CardContext* ctx, int* maySet) noexcept {
  *maySet = 0;
  bool supported = false;
  CK_RV rv = otpSupported(ctx, &supported);
  if (rv != 0 || !supported) return rv;
  uint8_t b[2] = {};
  rv = cardfs_read(ctx, &cardosOTPConfig, 2, b, sizeof b);
  if (rv == VX_E_NOT_FOUND) return 0;
  if (rv != 0) return rv;
  *maySet = (b[0] & kConfigMaySetDuration) != 0 ? 1 : 0;
  return 0;
}

// The duration of a template: its VXCKA_OTP_DURATION unless absent or left at
// the default the object layer added.
uint32_t templateDuration(Template* tmpl) noexcept {
  if (tFind(tmpl, VXCKA_OTP_DURATION) == nullptr || tAdjusted(tmpl, VXCKA_OTP_DURATION))
    return kDefaultDuration;
  return uint32_t(tGet(tmpl, VXCKA_OTP_DURATION, kDefaultDuration));
}

}  // namespace

int cardosIsOTPSupported(CardContext* ctx) noexcept {
  return ctx->productId >= 0x700 && cardosHasHmacSha1(ctx) != 0 ? 1 : 0;
}

CK_RV cardosOTPKeyTypeSupported(CardContext* ctx) noexcept {
  if (cardosIsOTPSupported(ctx) != 0) return 0;
  if (ctx->productId < 0x700) return CKR_MECHANISM_INVALID;
  // The CardOS versions with an HMAC-SHA1 package (those cardosHasHmacSha1
  // looks the package up for); others never have the generator.
  const uint16_t version = os4_getOsVersion(ctx);
  if (version == 0) return CKR_DEVICE_ERROR;  // no ATR: the version is not known
  if (version != 0x06C8 && version != 0x08C8 && version != 0x09C8) return CKR_MECHANISM_INVALID;
  // The package probe answers "no" when the list cannot be read: ask once
  // more for the list itself, so that a card failure is reported as one, and
  // when it reads now, probe again (the first read may have been the one
  // that failed).
  uint8_t list[255] = {};
  CK_ULONG len = sizeof list;
  const CK_RV rv = cardfs_getData(ctx, CARDOS_DATA_PACKAGES, list, &len);
  if (rv == VX_E_NOT_FOUND) return CKR_MECHANISM_INVALID;  // no package list: no package
  if (rv != 0) return rv;
  return cardosIsOTPSupported(ctx) != 0 ? CK_RV(0) : CK_RV(CKR_MECHANISM_INVALID);
}

namespace {

// Whether a file is on the card, asked of the card itself (not of the
// cache): 0 present (its information into *info when given), VX_E_NOT_FOUND
// gone, else the card's failure.
CK_RV fileOnCard(CardContext* ctx, const CardPath* path, FsFileInfo* info = nullptr) noexcept {
  (void)cardfs_clearCachedFileInfo(ctx, path);
  FsFileInfo local;
  if (info == nullptr) info = &local;
  std::memset(info, 0, sizeof *info);
  return cardfs_getFileInfo(ctx, path, info);
}

// Whether the counter file of that information is made whole: its update
// condition closed. A counter with a starting value is created open, written
// and then closed; one still open is what a creation cut short left (its
// value may not be written, and anybody may change it), not a key.
bool counterClosed(CardContext* ctx, const FsFileInfo& info) noexcept {
  return cardfs_get_access(ctx, info.ac, FS_AC_UPDATE) != 0x00;
}

// Deletes the files of the generator but the counter, and its DF. Files
// already gone are no error; the first other failure is returned.
CK_RV deleteRest(CardContext* ctx) noexcept {
  CK_RV rv = 0;
  for (const CardPath* p : {&cardosOTPConfig, &cardosOTPProtect, &cardosOTPDuration, &cardosOTPDir}) {
    CK_RV r = cardfs_delete(ctx, p);
    if (r == VX_E_NOT_FOUND) r = 0;
    if (r != 0 && rv == 0) rv = r;
  }
  return rv;
}

}  // namespace

CK_RV cardosDelOTP(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "cardosDelOTP");
  t.enter();
  CK_RV rv = cardosEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  // The counter makes the OTP key (it is listed by it): it goes first, and a
  // failure there leaves the key whole, unless the card shows the counter
  // gone (the delete went through, its answer was lost). Once the counter is
  // gone the key is destroyed: the rest of the generator is removed as far as
  // the card lets it, and what stays behind is removed by the next creation.
  rv = cardfs_delete(ctx, &cardosOTPCounter);
  if (rv != 0 && rv != VX_E_NOT_FOUND && fileOnCard(ctx, &cardosOTPCounter) != VX_E_NOT_FOUND)
    return t.leave(rv);
  const CK_RV rest = deleteRest(ctx);
  if (rest != 0) t.rv("left behind", rest);
  return t.leave(CK_RV(0));
}

CK_RV cardosListOTP(CardContext* ctx, ListNode* found) noexcept {
  vx::Trace t(kComponent, "cardosListOTP");
  t.enter();
  // A card that cannot be asked is not taken for one without a key: its
  // failure is the answer (a caller looking for the key would else be told
  // there is none).
  CK_RV rv = cardosOTPKeyTypeSupported(ctx);
  if (rv == CKR_MECHANISM_INVALID) return t.leave(CK_RV(0));
  if (rv != 0) return t.leave(rv);
  FsFileInfo info;
  std::memset(&info, 0, sizeof info);
  rv = cardfs_getFileInfo(ctx, &cardosOTPCounter, &info);
  if (rv == VX_E_NOT_FOUND) return t.leave(CK_RV(0));
  if (rv != 0) return t.leave(rv);
  if (counterClosed(ctx, info)) {
    (void)ptrListInsertAfter(found, uintptr_t(otpHandle(ctx)));
    t.hex("handle", otpHandle(ctx));
  }
  return t.leave(CK_RV(0));
}

CK_RV cardosCreateOTP(CardContext* ctx, Template* tmpl, EngineHandle* handle) noexcept {
  vx::Trace t(kComponent, "cardosCreateOTP");
  t.enter();
  // 1. The options.
  const bool maySet = tGet(tmpl, VXCKA_OTP_MAY_SET_DURATION, 0) != 0;
  const uint32_t duration = templateDuration(tmpl);
  const TemplateAttr* key = tFind(tmpl, CKA_VALUE);
  const TemplateAttr* counter = tFind(tmpl, CKA_OTP_COUNTER);
  if (counter != nullptr && (counter->size <= 0 || counter->data == nullptr)) counter = nullptr;
  const uint8_t L = loginCondition(ctx);
  t.flag("maySet", maySet).num("duration", duration).hex("L", L);

  // 2. and 3. Support and template checks; nothing is on the card yet.
  // A card that does not tell whether it has the HMAC-SHA1 package is no
  // card without OTP.
  int hmac = 0;
  if (ctx->productId >= 0x700 && cardosQueryHmacSha1(ctx, &hmac) != 0)
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (ctx->productId < 0x700 || hmac == 0) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  if (tGet(tmpl, CKA_OTP_COUNTER_REQUIREMENT, 0) != 0) {
    t.out("CKA_OTP_COUNTER_REQUIREMENT should be CK_OTP_PARAM_IGNORED");
    return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  if (tGet(tmpl, CKA_PRIVATE, 0) != 0) {
    t.out("Can't create private HOTP");
    return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  const uint8_t* cv = counter != nullptr ? static_cast<const uint8_t*>(counter->data) : nullptr;
  if (cv != nullptr && counter->size != kCounterSize) {
    t.out("Counter must be 8 bytes");
    return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  if (cv != nullptr && (cv[0] | cv[1] | cv[2] | cv[3]) != 0) {
    t.out("Counter must be BIG-endian");
    return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  if (key == nullptr || key->data == nullptr || key->size <= 0)
    return t.leave(CK_RV(CKR_TEMPLATE_INCOMPLETE));

  // 4. The user login.
  CK_RV rv = cardosEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);

  // A generator that is already there (its counter, closed) is left alone;
  // the files of an interrupted creation or destroy (a counter still open
  // among them) are removed first, so that a repeated creation starts on a
  // clean DF.
  FsFileInfo counterInfo;
  rv = fileOnCard(ctx, &cardosOTPCounter, &counterInfo);
  if (rv == 0 && counterClosed(ctx, counterInfo)) {
    t.out("The token holds an OTP key already");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  if (rv == 0) rv = cardfs_delete(ctx, &cardosOTPCounter);
  if (rv != 0 && rv != VX_E_NOT_FOUND) return t.leave(rv);
  rv = fileOnCard(ctx, &cardosOTPDir);
  if (rv != 0 && rv != VX_E_NOT_FOUND) return t.leave(rv);
  if (rv == 0) {
    rv = deleteRest(ctx);
    if (rv != 0) return t.leave(rv);
  }

  uint8_t open[FS_AC_SIZE], ac[FS_AC_SIZE];
  acFill(open, 0x00);
  // 5. The DF.
  rv = cardfs_create(ctx, &cardosOTPDir, kDfType, kOtpDirSize, open, nullptr, nullptr);
  if (rv != 0) {
    // Its answer lost, the DF may be there: an empty one goes again.
    (void)cardfs_delete(ctx, &cardosOTPDir);
    return t.leave(rv);
  }

  const uint8_t ef = efType(ctx);
  do {
    // 6. and 7. Security environment and the HMAC key object.
    const uint8_t noKeys[6] = {};
    rv = os4_PUT_DATA_SECI(ctx, nullptr, kOtpSecEnv, 0, noKeys);
    if (rv != 0) break;
    uint8_t keyAc[FS_AC_SIZE];
    acFill(keyAc, 0xFF);
    keyAc[kAcRead] = 0x00;
    rv = os4_PUT_DATA_OCI(ctx, nullptr, kOtpKeyId, 0, 4, 0x84, 3, 0, 0, 0, 0,
                          static_cast<const uint8_t*>(key->data), uint32_t(key->size), keyAc, nullptr);
    if (rv != 0) break;

    // 9. The display duration (native byte order).
    uint8_t dur[4];
    std::memcpy(dur, &duration, sizeof dur);
    acFill(ac, 0xFF);
    ac[kAcRead] = 0x00;
    ac[kAcUpdate] = maySet ? L : uint8_t(0xFF);
    ac[kAcDelete] = L;
    if (maySet) {
      rv = cardfs_create(ctx, &cardosOTPDuration, ef, kSmallFileSize, ac, nullptr, nullptr);
      if (rv == 0) rv = cardfs_write(ctx, &cardosOTPDuration, 0, dur, sizeof dur);
    } else {
      rv = cardfs_create(ctx, &cardosOTPDuration, ef, kSmallFileSize, open, nullptr, nullptr);
      if (rv == 0) rv = cardfs_write(ctx, &cardosOTPDuration, 0, dur, sizeof dur);
      if (rv == 0) rv = cardfs_setAC(ctx, &cardosOTPDuration, ac);
    }
    if (rv != 0) break;

    // 10. The configuration.
    const uint8_t config[4] = {0x02, 0x01, uint8_t(maySet ? kConfigMaySetDuration : 0), 0x00};
    acFill(ac, 0xFF);
    ac[kAcRead] = 0x00;
    ac[kAcDelete] = L;
    rv = cardfs_create(ctx, &cardosOTPConfig, ef, kSmallFileSize, open, nullptr, nullptr);
    if (rv == 0) rv = cardfs_write(ctx, &cardosOTPConfig, 0, config, sizeof config);
    if (rv == 0) rv = cardfs_setAC(ctx, &cardosOTPConfig, ac);
    if (rv != 0) break;

    // 11. The protect file, empty.
    acFill(ac, 0xFF);
    ac[kAcRead] = L;
    ac[kAcDelete] = L;
    rv = cardfs_create(ctx, &cardosOTPProtect, ef, kSmallFileSize, ac, nullptr, nullptr);
    if (rv != 0) break;

    // 12. The firmware arms the generator.
    rv = fwInitOTP(ctx);
    if (rv != 0) break;

    // 8. The counter, which makes the key listed once its update condition
    // is closed: it comes after the other files and the arming, so that a
    // creation cut short before it leaves no half-made key (its leftovers
    // are removed by the next creation), and a listed key gives values. A
    // starting value is written while the counter is still open, so that a
    // creation cut short there leaves no listed key at a wrong counter that
    // anybody may change.
    acFill(ac, 0xFF);
    ac[kAcRead] = 0x00;
    ac[kAcUpdate] = 0x14;
    ac[kAcDelete] = L;
    if (cv != nullptr) {
      rv = cardfs_create(ctx, &cardosOTPCounter, ef, kCounterSize, open, nullptr, nullptr);
      if (rv != 0) break;
      const uint8_t low[4] = {cv[7], cv[6], cv[5], cv[4]};
      rv = cardfs_write(ctx, &cardosOTPCounter, 0, low, sizeof low);
      if (rv != 0) break;
      rv = cardfs_setAC(ctx, &cardosOTPCounter, ac);
    } else {
      rv = cardfs_create(ctx, &cardosOTPCounter, ef, kCounterSize, ac, nullptr, nullptr);
    }
    if (rv != 0) break;

    // 13. The DF is closed.
    acFill(ac, 0xFF);
    ac[kAcDelete] = 0x00;
    rv = cardfs_setAC(ctx, &cardosOTPDir, ac);
  } while (false);

  if (rv != 0) {
    t.rv("failed", rv);
    (void)cardosDelOTP(ctx);
    return t.leave(rv);
  }
  *handle = otpHandle(ctx);
  t.hex("*handle", *handle);
  return t.leave(CK_RV(0));
}

CK_RV cardosReadOTPAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "cardosReadOTPAttr");
  t.hex("type", attr->type).enter();
  switch (attr->type) {
    case CKA_OTP_COUNTER: {
      FsFileInfo info;
      std::memset(&info, 0, sizeof info);
      CK_RV rv = cardfs_getFileInfo(ctx, &cardosOTPCounter, &info);
      if (rv != 0) return t.leave(rv);
      uint8_t value[kCounterSize] = {};
      if (attr->data == nullptr) {
        aStore(attr, value, kCounterSize);  // size only
        break;
      }
      if (attr->size < kCounterSize) {
        aError(attr, CKR_BUFFER_TOO_SMALL);
        break;
      }
      // Another process or the firmware moves the counter: read it afresh.
      (void)cardfs_clearCachedFileData(ctx, &cardosOTPCounter, 1);
      uint8_t low[kCounterSize] = {};
      rv = cardfs_read(ctx, &cardosOTPCounter, 0, low, 4);
      if (rv != 0) return t.leave(rv);
      for (int i = 0; i < kCounterSize; ++i) value[i] = low[kCounterSize - 1 - i];
      aStore(attr, value, kCounterSize);
      break;
    }
    case VXCKA_DESTROYABLE:
      aStore_value(attr, CK_TRUE);
      break;
    case VXCKA_OTP_DURATION: {
      // No duration file: the default. A card that cannot be asked gives
      // its failure, never the default in place of the value.
      uint32_t duration = kDefaultDuration;
      uint8_t b[4];
      bool supported = false;
      CK_RV rv = otpSupported(ctx, &supported);
      if (rv != 0) return t.leave(rv);
      if (supported) {
        rv = cardfs_read(ctx, &cardosOTPDuration, 0, b, sizeof b);
        if (rv != 0 && rv != VX_E_NOT_FOUND) return t.leave(rv);
        if (rv == 0) std::memcpy(&duration, b, sizeof duration);
      }
      aStore_value(attr, duration);
      break;
    }
    case VXCKA_OTP_MAY_SET_DURATION: {
      int maySet = 0;
      const CK_RV rv = getMaySetDuration(ctx, &maySet);
      if (rv != 0) return t.leave(rv);
      aStore_value(attr, CK_ULONG(maySet));
      break;
    }
    default:
      return t.leave(cardReadOTPAttr(ctx, attr));
  }
  return t.leave(CK_RV(0));
}

CK_RV cardosWriteOTP(CardContext* ctx, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "cardosWriteOTP");
  t.enter();
  const uint32_t duration = tFind(tmpl, VXCKA_OTP_DURATION) != nullptr
                                ? uint32_t(tGet(tmpl, VXCKA_OTP_DURATION, kDefaultDuration))
                                : kDefaultDuration;
  t.num("duration", duration);
  int maySet = 0;
  CK_RV rv = getMaySetDuration(ctx, &maySet);
  if (rv != 0) return t.leave(rv);
  if (maySet == 0) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  rv = cardosEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  uint8_t b[4];
  std::memcpy(b, &duration, sizeof b);
  rv = cardfs_write(ctx, &cardosOTPDuration, 0, b, sizeof b);
  if (rv == 0) return t.leave(rv);
  // The write is the whole change: when it failed, the file is read back
  // from the card, since a write whose answer was lost may have been made.
  (void)cardfs_clearCachedFileData(ctx, &cardosOTPDuration, 0);
  (void)cardfs_clearCachedFileData(ctx, &cardosOTPDuration, 1);
  uint8_t now[4] = {};
  if (cardfs_read(ctx, &cardosOTPDuration, 0, now, sizeof now) == 0 && std::memcmp(now, b, sizeof b) == 0) {
    t.out("the duration is on the card");
    return t.leave(CK_RV(0));
  }
  return t.leave(rv);
}

CK_RV cardosCalculateOTP(CardContext* ctx, CK_ULONG flag, unsigned char out[6]) noexcept {
  vx::Trace t(kComponent, "cardosCalculateOTP");
  t.num("zero", flag).enter();
  CK_RV rv = cardosEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  unsigned char hmac[20] = {};
  rv = fwCalcOTP(ctx, flag, hmac);
  if (rv == 0) {
    rv = vxCryptoDigitalHOTP(hmac, out);
    t.leaving().secret("out", out, 6);
  }
  vxZeroMemory(hmac, sizeof hmac);
  return t.leave(rv);
}
