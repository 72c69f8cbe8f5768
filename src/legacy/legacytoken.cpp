// Legacy layout token level: token facts (initialised, SO, FIPS), token
// flags, key types, colour, the token object and the private-caching feature
// object, and the dispatch of the object operations by handle to the stores
// of the layout (certificates, key containers, PIN policy, regular objects,
// RSA keys, HOTP).
//
// Nothing is kept between calls: every fact is read from the card through
// the cached card file system.
#include <cstring>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/pkcs.h"
#include "TOOL/conv.h"
#include "TOOL/memory.h"
#include "TOOL/trace.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "cardfs/cardfs.h"
#include "engines/cardos.h"
#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"
#include "legacy/lg_internal.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "LegacyPKCS11";
constexpr CK_ULONG kClassOtpKey = 8;  // CKO_OTP_KEY
constexpr int kLabelSize = 32;

CK_RV appendHandle(ListNode* found, CK_ULONG handle) noexcept {
  return ptrListInsertBefore(uintptr_t(handle), found);
}

bool isFixedHandle(EngineHandle h) noexcept {
  return h == LEGACY_H_TOKEN_OBJECT || h == LEGACY_H_PIN_POLICY || h == LEGACY_H_SO_UNLOCK ||
         h == LEGACY_H_PRV_CACHING || h == LEGACY_H_2ND_AUTH || h == LEGACY_H_CAPI;
}

// The feature object of a type, when the token has it. A question the card
// did not answer fails the listing (CKR_DEVICE_ERROR), never hides the
// object.
CK_RV listFeature(CardContext* ctx, CK_ULONG type, ListNode* found) noexcept {
  CK_ULONG handle = 0;
  int has = 1;
  switch (type) {
    case vxckh_TokenObject:
      handle = LEGACY_H_TOKEN_OBJECT;
      break;
    case vxckh_PinPolicy:
      has = legacyPQState(ctx);
      handle = LEGACY_H_PIN_POLICY;
      break;
    case vxckh_SoUnlock: {
      has = legacyAdminState(ctx);
      const int fips = has > 0 ? legacyFipsState(ctx) : 0;
      if (fips != 0) has = fips < 0 ? -1 : 0;
      handle = LEGACY_H_SO_UNLOCK;
      break;
    }
    case vxckh_PrivateCaching:
      has = legacyLoginRequiredState(ctx);
      handle = LEGACY_H_PRV_CACHING;
      break;
    case vxckh_2ndAuth:
      handle = LEGACY_H_2ND_AUTH;
      break;
    case vxckh_Capi:
      handle = LEGACY_H_CAPI;
      break;
    default:
      break;  // no battery object in this layout
  }
  if (has < 0) return CKR_DEVICE_ERROR;
  if (has == 0 || handle == 0) return 0;
  return appendHandle(found, handle) != 0 ? CK_RV(CKR_HOST_MEMORY) : CK_RV(0);
}

// The secret-key kinds the key type of a search admits, in listing order.
CK_RV listSecretKinds(CardContext* ctx, CK_ULONG keyType, ListNode* found) noexcept {
  const bool any = keyType == CK_ULONG(-1);
  CK_RV rv = 0;
  if (any || keyType == CKK_DES) rv = legacyListRegularObj(ctx, LEGACY_KIND_DES, found);
  if (rv == 0 && (any || keyType == CKK_DES2 || keyType == CKK_DES3))
    rv = legacyListRegularObj(ctx, LEGACY_KIND_DES3, found);
  if (rv == 0 && (any || keyType == CKK_RC4)) rv = legacyListRegularObj(ctx, LEGACY_KIND_RC4, found);
  if (rv == 0 && (any || keyType == CKK_GENERIC_SECRET))
    rv = legacyListRegularObj(ctx, LEGACY_KIND_GENERIC, found);
  return rv;
}

// A part of a listing's result for the search: the card's failure to answer
// as CKR_DEVICE_ERROR, the token gone and no memory in the host as they are;
// the card's answer about a file (missing, not readable) lists nothing of
// that part, as before.
CK_RV listed(CK_RV rv) noexcept {
  if (rv == 0 || rv == CKR_HOST_MEMORY || rv == VX_E_DEVICE_REMOVED || rv == VX_E_TOKEN_NOT_PRESENT)
    return rv;
  if (rv == VX_E_NO_MEMORY) return CKR_HOST_MEMORY;
  return cardfs_isCardFailure(rv) ? CK_RV(CKR_DEVICE_ERROR) : CK_RV(0);
}

// The label: 0005 (UTF-8) up to its first zero; else 0002 converted from the
// locale's character set; else empty.
void readLabel(CardContext* ctx, TemplateAttr* attr) noexcept {
  uint8_t buf[kLabelSize + 1] = {};
  // A label file the card did not give is no missing label.
  int read = cardfs_answer(cardfs_read(ctx, &legacyLabelUtf8File, 0, buf, kLabelSize));
  if (read > 0) {
    size_t n = 0;
    while (n < size_t(kLabelSize) && buf[n] != 0) ++n;
    aStore(attr, buf, int32_t(n));
    return;
  }
  if (read == 0) read = cardfs_answer(cardfs_read(ctx, &legacyLabelFile, 0, buf, kLabelSize));
  if (read < 0) {
    aError(attr, CKR_DEVICE_ERROR);
    return;
  }
  if (read > 0) {
    buf[kLabelSize] = 0;
    aStore_ascii(attr, reinterpret_cast<const char*>(buf), CK_ULONG(std::strlen(reinterpret_cast<char*>(buf))));
    return;
  }
  aStore(attr, buf, 0);
}

// Position 1 of the access conditions of the private-cache policy file;
// false when the file information cannot be read.
bool prvCacheOwner(CardContext* ctx, uint8_t* owner) noexcept {
  FsFileInfo info{};
  if (cardfs_getFileInfo(ctx, &legacyPrvCacheFile, &info) != 0) return false;
  *owner = info.ac[1];
  return true;
}

}  // namespace

// ---- Token facts ------------------------------------------------------------------------

int legacyMfState(CardContext* ctx) noexcept {
  // The master file of an erased card has every condition the card keeps
  // open (0); every format closes some of them in its last write.
  const CardPath mf{};
  FsFileInfo info{};
  const int found = cardfs_answer(cardfs_getFileInfo(ctx, &mf, &info));
  if (found <= 0) return found;
  for (int kind = FS_AC_DELETE; kind <= FS_AC_ADMIN; ++kind) {
    uint8_t scratch[FS_AC_SIZE] = {};
    const int at = cardfs_set_access(ctx, scratch, kind, 0);
    if (at >= 0 && at < FS_AC_SIZE && info.ac[at] != 0) return 1;
  }
  return 0;
}

int legacyMfClosed(CardContext* ctx) noexcept { return legacyMfState(ctx) > 0 ? 1 : 0; }

int legacyDirState(CardContext* ctx) noexcept {
  FsFileInfo info{};
  return cardfs_answer(cardfs_getFileInfo(ctx, &legacyDir, &info));
}

int legacy_TOKEN_INITIALIZED(CardContext* ctx) noexcept { return legacyDirState(ctx) > 0 ? 1 : 0; }

int legacyHasAdmin(CardContext* ctx) noexcept { return legacyAdminState(ctx) > 0 ? 1 : 0; }

int legacyAdminState(CardContext* ctx) noexcept {
  FsFileInfo info{};
  const int found = cardfs_answer(cardfs_getFileInfo(ctx, &legacyDir, &info));
  if (found <= 0) return found;
  return info.ac[1] == 0x05 || info.ac[2] == 0x05 ? 1 : 0;
}

int legacyIsFipsSupported(CardContext* ctx) noexcept {
  return ctx->firmwareVersion == 0x850C || ctx->firmwareVersion == 0x8514 ? 1 : 0;
}

int legacyFipsState(CardContext* ctx) noexcept {
  if (!legacyIsFipsSupported(ctx)) return 0;
  uint8_t* data = nullptr;
  CK_ULONG length = 0;
  const CK_RV rv = cardfs_readWholeFile(ctx, &legacyConfigFile, &data, &length);
  int fips = cardfs_answer(rv);
  if (fips > 0) fips = data != nullptr && length > 7 && data[7] != 0 ? 1 : 0;
  vxFreeMemory(data);
  return fips;
}

int legacyIsFips(CardContext* ctx) noexcept { return legacyFipsState(ctx) > 0 ? 1 : 0; }

int legacy_RNG(CardContext* ctx) noexcept { return legacyIsFips(ctx) ? 0 : 1; }

// ---- Token level --------------------------------------------------------------------------

CK_RV legacyGetTokenFlag(CardContext* ctx, CK_FLAGS flag, CK_ULONG* value) noexcept {
  vx::Trace t(kComponent, "legacyGetTokenFlag");
  t.hex("flag", flag).enter();
  // Each flag is a question to the card: one it did not answer fails the
  // flag (CKR_DEVICE_ERROR), never reads as 0.
  int answer = 1;
  bool known = true;
  switch (flag) {
    case CKF_RNG: {
      const int fips = legacyFipsState(ctx);
      answer = fips < 0 ? -1 : fips == 0 ? 1 : 0;
      break;
    }
    case CKF_LOGIN_REQUIRED:
      answer = legacyLoginRequiredState(ctx);
      break;
    case CKF_USER_PIN_INITIALIZED:
      answer = legacyUserPinState(ctx);
      break;
    case CKF_TOKEN_INITIALIZED:
      // DF 6666 is made first by the legacy and the format5 formats alike:
      // the token is initialised once the master file's conditions, the last
      // write of a format, are set too.
      answer = legacyDirState(ctx);
      if (answer > 0) answer = legacyMfState(ctx);
      break;
    case CKF_USER_PIN_COUNT_LOW:
      answer = legacyCountLowState(ctx);
      break;
    case CKF_USER_PIN_TO_BE_CHANGED:
      answer = legacyToBeChangedState(ctx);
      break;
    default:
      known = false;
      break;
  }
  if (answer < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (known) *value = answer != 0 ? 1 : 0;
  t.leaving().num("value", *value);
  return t.leave(CK_RV(0));
}

CK_RV legacyGetKeyTypeSupported(CardContext* ctx, CK_KEY_TYPE keyType) noexcept {
  switch (keyType) {
    case CKK_RSA:
    case CKK_GENERIC_SECRET:
    case CKK_RC4:
    case CKK_DES:
    case CKK_DES2:
    case CKK_DES3:
      return 0;
    case CKK_HOTP:
      return cardosOTPKeyTypeSupported(ctx);
    default:
      return CKR_MECHANISM_INVALID;
  }
}

int legacyGetColor(CardContext* ctx) noexcept {
  uint8_t b = 0;
  if (cardfs_read(ctx, &legacyNewConfigFile, 0, &b, 1) != 0 && cardfs_read(ctx, &legacyConfigFile, 0, &b, 1) != 0)
    return -1;
  return b < 9 ? int(b) : -1;
}

CK_RV legacyQueryColor(CardContext* ctx, int* color) noexcept {
  uint8_t b = 0;
  CK_RV rv = cardfs_read(ctx, &legacyNewConfigFile, 0, &b, 1);
  if (rv != 0 && !cardfs_isCardFailure(rv)) rv = cardfs_read(ctx, &legacyConfigFile, 0, &b, 1);
  if (rv != 0 && !cardfs_isCardFailure(rv)) {
    *color = -1;
    return 0;
  }
  if (rv != 0) return rv;
  *color = b < 9 ? int(b) : -1;
  return 0;
}

void aStore_ascii(TemplateAttr* attr, const char* text, CK_ULONG length) noexcept {
  const long need = conv_char_to_utf8(nullptr, 0, text, long(length));
  const long n = need > 0 ? need : 0;
  if (attr->data != nullptr && attr->size >= 0 && attr->size < n) {
    attr->size = int32_t(n);
    aError(attr, CKR_BUFFER_TOO_SMALL);
    return;
  }
  char* out = static_cast<char*>(vxAllocateMemory(size_t(n) + 1));
  if (out == nullptr) {
    aError(attr, CKR_HOST_MEMORY);
    return;
  }
  long got = n > 0 ? conv_char_to_utf8(out, n + 1, text, long(length)) : 0;
  if (got < 0) got = 0;
  aStore(attr, out, int32_t(got));
  vxFreeMemory(out);
}

CK_RV legacyFindObjects(CardContext* ctx, Template* search, ListNode* found) noexcept {
  vx::Trace t(kComponent, "legacyFindObjects");
  t.enter();
  const CK_ULONG none = CK_ULONG(-1);
  TemplateAttr* a = search != nullptr ? tFind(search, CKA_CLASS) : nullptr;
  const CK_ULONG cls = a != nullptr ? aGet(a) : none;
  a = search != nullptr ? tFind(search, CKA_HW_FEATURE_TYPE) : nullptr;
  const CK_ULONG featureType = a != nullptr ? aGet(a) : none;
  a = search != nullptr ? tFind(search, CKA_KEY_TYPE) : nullptr;
  const CK_ULONG keyType = a != nullptr ? aGet(a) : none;
  t.hex("class", cls).hex("featureType", featureType).hex("keyType", keyType);
  // A listing the card did not answer fails the search: an object the card
  // did not tell about is never left out of it.
  CK_RV rv = 0;
  switch (cls) {
    case CK_ULONG(-1):
      rv = listed(legacyListRegularObj(ctx, LEGACY_KIND_PUBLIC, found));
      if (rv == 0) rv = listed(legacyListRegularObj(ctx, LEGACY_KIND_DATA, found));
      if (rv == 0) rv = listed(listSecretKinds(ctx, keyType, found));
      if (rv == 0) rv = listed(legacyListPrvKeys(ctx, found));
      if (rv == 0) rv = listed(legacyListCerts(ctx, found));
      if (rv == 0) return t.leave(cardosListOTP(ctx, found));
      break;
    case CKO_DATA:
      rv = listed(legacyListRegularObj(ctx, LEGACY_KIND_DATA, found));
      break;
    case CKO_CERTIFICATE:
      rv = listed(legacyListCerts(ctx, found));
      break;
    case CKO_PUBLIC_KEY:
      rv = listed(legacyListRegularObj(ctx, LEGACY_KIND_PUBLIC, found));
      break;
    case CKO_PRIVATE_KEY:
      rv = listed(legacyListPrvKeys(ctx, found));
      break;
    case CKO_SECRET_KEY:
      rv = listed(listSecretKinds(ctx, keyType, found));
      break;
    case CKO_HW_FEATURE:
      if (featureType != none) rv = listed(listFeature(ctx, featureType, found));
      break;
    case kClassOtpKey:
      // A search for the HOTP key is told when the card could not be asked.
      return t.leave(cardosListOTP(ctx, found));
    default:
      break;
  }
  return t.leave(rv);
}

CK_RV legacyCreateObject(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept {
  vx::Trace t(kComponent, "legacyCreateObject");
  const CK_ULONG cls = tGet(tmpl, CKA_CLASS, 0);
  t.hex("class", cls).enter();
  CK_RV rv = legacyEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  EngineHandle handle = 0;
  switch (cls) {
    case CKO_CERTIFICATE:
      rv = legacyCreateCert(ctx, tmpl, &handle);
      break;
    case CKO_PUBLIC_KEY:
      rv = legacyCreatePubKey(ctx, tmpl, &handle);
      break;
    case CKO_PRIVATE_KEY:
      rv = legacyCreatePrvKey(ctx, tmpl, &handle);
      break;
    case CKO_HW_FEATURE:
      rv = CKR_TEMPLATE_INCONSISTENT;
      break;
    case kClassOtpKey:
      rv = cardosCreateOTP(ctx, tmpl, &handle);
      break;
    default:
      rv = legacyCreateRegularObj(ctx, tmpl, -1, &handle);
      break;
  }
  if (rv == 0) *object = handle;
  t.leaving().hex("*handle", handle);
  return t.leave(rv);
}

CK_RV legacyDestroyObject(CardContext* ctx, EngineHandle object) noexcept {
  vx::Trace t(kComponent, "legacyDestroyObject");
  t.hex("handle", object).enter();
  if (isFixedHandle(object)) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  CK_RV rv = legacyEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  switch (legacyHandleKind(object)) {
    case LEGACY_KIND_PRIVATE:
      return t.leave(legacyDelPrvKey(ctx, object));
    case LEGACY_KIND_PUBLIC:
      return t.leave(legacyDelPubKey(ctx, object));
    case LEGACY_KIND_CERT:
      return t.leave(legacyDelCert(ctx, object));
    case LEGACY_KIND_OTP:
      return t.leave(cardosDelOTP(ctx));
    default:
      return t.leave(legacyDelRegularObj(ctx, object));
  }
}

CK_RV legacyReadObject(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "legacyReadObject");
  t.hex("handle", object).enter();
  T_FOR_EACH(tmpl, a) {
    if (a->type == CKA_TOKEN) {
      aStore_value(a, CK_TRUE);
      continue;
    }
    CK_RV rv;
    switch (object) {
      case LEGACY_H_TOKEN_OBJECT:
        rv = legacyReadTokenObjAttr(ctx, a);
        break;
      case LEGACY_H_PIN_POLICY:
        rv = legacyReadPQAttr(ctx, a);
        break;
      case LEGACY_H_SO_UNLOCK:
        rv = cardReadSoUnlockAttr(ctx, a);
        break;
      case LEGACY_H_PRV_CACHING:
        rv = legacyReadPrvCacheAttr(ctx, a);
        break;
      case LEGACY_H_2ND_AUTH:
        rv = legacyRead2ndAuthAttr(ctx, a);
        break;
      case LEGACY_H_OTP:
        rv = cardosReadOTPAttr(ctx, a);
        break;
      case LEGACY_H_CAPI:
        rv = legacyReadCapiAttr(ctx, a);
        break;
      default:
        switch (legacyHandleKind(object)) {
          case LEGACY_KIND_PRIVATE:
            rv = legacyReadPrvKeyAttr(ctx, object, a);
            break;
          case LEGACY_KIND_PUBLIC:
            rv = legacyReadPubKeyAttr(ctx, object, a);
            break;
          case LEGACY_KIND_CERT:
            rv = legacyReadCertAttr(ctx, object, a);
            break;
          default:
            rv = legacyReadRegularAttr(ctx, object, a);
            break;
        }
        break;
    }
    if (rv != 0) return t.leave(rv);
  }
  return t.leave(CK_RV(0));
}

CK_RV legacyGetObjectSize(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept {
  vx::Trace t(kComponent, "legacyGetObjectSize");
  t.hex("handle", object).enter();
  if (isFixedHandle(object) || object == LEGACY_H_OTP) {
    *size = 0;
    return t.leave(CK_RV(0));
  }
  switch (legacyHandleKind(object)) {
    case LEGACY_KIND_PRIVATE:
      return t.leave(legacyGetSize_PrvKey(ctx, object, size));
    case LEGACY_KIND_PUBLIC:
      return t.leave(legacyGetSize_PubKey(ctx, object, size));
    case LEGACY_KIND_CERT:
      return t.leave(legacyGetSize_Cert(ctx, object, size));
    default:
      return t.leave(legacyGetSize_Regular(ctx, object, size));
  }
}

CK_RV legacyWriteObject(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "legacyWriteObject");
  t.hex("handle", object).enter();
  switch (object) {
    case LEGACY_H_TOKEN_OBJECT:
      return t.leave(legacyWritvIvizuObject(ctx, tmpl));
    case LEGACY_H_CAPI:
      return t.leave(legacyWriteCapi(ctx, tmpl));
    case LEGACY_H_PIN_POLICY:
      return t.leave(legacyWritePQ(ctx, tmpl));
    case LEGACY_H_PRV_CACHING:
      return t.leave(legacyWritePrvCacheObject(ctx, tmpl));
    case LEGACY_H_2ND_AUTH:
      return t.leave(legacyWrite2ndAuthObject(ctx, tmpl));
    default:
      break;
  }
  CK_RV rv = legacyEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  switch (legacyHandleKind(object)) {
    case LEGACY_KIND_PRIVATE:
      return t.leave(legacyWritePrvKey(ctx, object, tmpl));
    case LEGACY_KIND_PUBLIC:
      return t.leave(legacyWritePubKey(ctx, object, tmpl));
    case LEGACY_KIND_CERT:
      return t.leave(legacyWriteCert(ctx, object, tmpl));
    case LEGACY_KIND_OTP:
      return t.leave(cardosWriteOTP(ctx, tmpl));
    default:
      return t.leave(legacyWriteRegularObj(ctx, object, tmpl));
  }
}

// ---- Token object ----------------------------------------------------------------------------

CK_RV legacyReadTokenObjAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "legacyReadTokenObjAttr");
  t.hex("type", attr->type).enter();
  switch (attr->type) {
    case CKA_LABEL:
      readLabel(ctx, attr);
      break;
    case VXCKA_RETRY_USER:
    case VXCKA_RETRY_USER_MAX:
      aStore_value(attr, legacy_USER_PIN_INITIALIZED(ctx)
                             ? CK_ULONG(legacyGetRetryCounter(ctx, attr->type == VXCKA_RETRY_USER ? 0 : 1))
                             : CK_ULONG(-1));
      break;
    case VXCKA_RETRY_SO:
    case VXCKA_RETRY_SO_MAX:
    case VXCKA_HAS_SO: {
      // A card that does not tell whether an SO PIN protects it fails the
      // attribute, never reads as a token without SO.
      const int admin = legacyAdminState(ctx);
      if (admin < 0)
        aError(attr, CKR_DEVICE_ERROR);
      else if (attr->type == VXCKA_HAS_SO)
        aStore_value(attr, CK_ULONG(admin));
      else
        aStore_value(attr, admin > 0
                               ? CK_ULONG(legacyGetRetryCounter(ctx, attr->type == VXCKA_RETRY_SO ? 2 : 3))
                               : CK_ULONG(-1));
      break;
    }
    case VXCKA_FIPS:
    case VXCKA_INIT_PIN_REQ:
      aStore_value(attr, CK_ULONG(legacyIsFips(ctx)));
      break;
    case VXCKA_RSA_2048:
      aStore_value(attr, CK_ULONG(cardosHasRsa2048(ctx)));
      break;
    case VXCKA_ONE_FACTOR:
      aStore_value(attr, legacy_LOGIN_REQUIRED(ctx) ? CK_FALSE : CK_TRUE);
      break;
    case VXCKA_RSA_AREA_SIZE: {
      FsFileInfo info{};
      aStore_value(attr, cardfs_getFileInfo(ctx, &legacyRsaDir, &info) == 0 ? CK_ULONG(fsInfoSize(&info)) : 0);
      break;
    }
    case VXCKA_USER_PIN_AGE:
      aStore_value(attr, CK_ULONG(CK_LONG(legacyGetUserPinAge(ctx))));
      break;
    case VXCKA_CARDMODULE_AREA_SIZE:
    case VXCKA_USER_PIN_ITER:
      aStore_value(attr, 0);
      break;
    case VXCKA_INIT_PKI_VERSION: {
      uint8_t b[3];
      CK_VERSION v{4, 0x37};
      if (cardfs_read(ctx, &legacyNewConfigFile, 0, b, 3) == 0) v = CK_VERSION{b[1], b[2]};
      aStore_ver(attr, v);
      break;
    }
    default:
      return t.leave(cardosReadTokenObjAttr(ctx, attr));
  }
  return t.leave(CK_RV(0));
}

CK_RV legacySetTokenLabel(CardContext* ctx, const unsigned char* label, CK_ULONG length) noexcept {
  vx::Trace t(kComponent, "legacySetTokenLabel");
  t.buf("label", label, length, VXLOG_TEXT).enter();
  if (length > CK_ULONG(kLabelSize)) length = kLabelSize;
  char utf8z[kLabelSize + 1] = {};
  if (length != 0) std::memcpy(utf8z, label, length);
  char local[kLabelSize] = {};
  if (length != 0) {
    long got = conv_utf8_to_char(local, kLabelSize - 1, utf8z, long(length));
    if (got < 0 || got > kLabelSize - 1) got = 0;
    std::memset(local + got, 0, sizeof local - size_t(got));
  }
  // The UTF-8 file, which the label is read from, is written last: until it
  // is, the token shows the old label, and a failure of either write is the
  // call's result. A card without the UTF-8 file keeps its label in 0002 only.
  CK_RV rv = cardfs_write(ctx, &legacyLabelFile, 0, reinterpret_cast<uint8_t*>(local), kLabelSize);
  if (rv == 0) {
    uint8_t utf8[kLabelSize] = {};
    std::memcpy(utf8, utf8z, length);
    rv = lgCommit([&] { return cardfs_write(ctx, &legacyLabelUtf8File, 0, utf8, kLabelSize); });
    if (rv == VX_E_NOT_FOUND) rv = 0;
  }
  return t.leave(rv);
}

CK_RV legacyWritvIvizuObject(CardContext* ctx, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "legacyWritvIvizuObject");
  t.enter();
  TemplateAttr* a = tFind(tmpl, CKA_LABEL);
  // Only the label of the token object can be written; a template without one
  // changes nothing, and a label longer than the label files is refused.
  if (a == nullptr) return t.leave(CK_RV(0));
  if (a->size < 0 || a->size > kLabelSize || (a->size > 0 && a->data == nullptr))
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_RV rv = legacyEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  return t.leave(legacySetTokenLabel(ctx, static_cast<const unsigned char*>(a->data), CK_ULONG(a->size)));
}

// ---- Private-caching feature object --------------------------------------------------------

CK_RV legacyReadPrvCacheAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "legacyReadPrvCacheAttr");
  t.hex("type", attr->type).enter();
  switch (attr->type) {
    case CKA_CLASS:
      aStore_value(attr, CKO_HW_FEATURE);
      break;
    case CKA_PRIVATE:
      aStore_value(attr, CK_FALSE);
      break;
    case CKA_HW_FEATURE_TYPE:
      aStore_value(attr, vxckh_PrivateCaching);
      break;
    case CKA_MODIFIABLE: {
      uint8_t owner = 0;
      aStore_value(attr, !prvCacheOwner(ctx, &owner) || owner == 1 || owner == 5 ? CK_TRUE : CK_FALSE);
      break;
    }
    case VXCKA_OWNER: {
      uint8_t owner = 0;
      aStore_value(attr, !prvCacheOwner(ctx, &owner) || owner != 5 ? CK_TRUE : CK_FALSE);
      break;
    }
    case VXCKA_CACHE_PRIVATE: {
      uint8_t b = 0;
      CK_ULONG v = 2;
      if (cardfs_read(ctx, &legacyPrvCacheFile, 0, &b, 1) == 0) v = b == 1 ? 1 : (b == 2 ? 2 : 0);
      aStore_value(attr, v);
      break;
    }
    default:
      aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
      break;
  }
  return t.leave(CK_RV(0));
}

CK_RV legacyWritePrvCacheObject(CardContext* ctx, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "legacyWritePrvCacheObject");
  t.enter();
  const uint8_t value = uint8_t(tGet(tmpl, VXCKA_CACHE_PRIVATE, 0));
  uint8_t owner = 0;
  CK_RV rv = prvCacheOwner(ctx, &owner) && owner == 5 ? legacyEnsureLoginSO(ctx) : legacyEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  uint8_t ac[FS_AC_SIZE];
  if ((rv = legacyGetTokenAC(ctx, LEGACY_AC_OTHER_DF, ac)) != 0) return t.leave(rv);
  if (cardfs_create(ctx, &legacyPolicyDir, ctx->fsEngine->fileType[FS_TYPE_DF], 0, ac, nullptr, nullptr) == 0 &&
      legacyIsFips(ctx))
    (void)legacyCreate2ndAuthFipsSM(ctx, 0);
  // The user owns the file; on a token without login (no user key exists)
  // the kind's own "always" stays, or the file could never be written.
  if ((rv = legacyGetTokenAC(ctx, LEGACY_AC_USER_FILE, ac)) != 0) return t.leave(rv);
  if (legacy_LOGIN_REQUIRED(ctx)) ac[1] = ac[6] = 0x01;
  (void)cardfs_create(ctx, &legacyPrvCacheFile, ctx->fsEngine->fileType[FS_TYPE_EF], 1, ac, nullptr, nullptr);
  return t.leave(cardfs_write(ctx, &legacyPrvCacheFile, 0, &value, 1));
}
