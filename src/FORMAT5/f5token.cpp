// format5 token level: format check, token flags, key types, the version
// file queries, the token object's attributes and label, and the dispatch of
// the object operations by handle to the object, private-key, feature and
// HOTP code.
//
// The layout keeps no state of its own: everything is read from the card
// through the cached card file system at each call.
#include <cstring>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/pkcs.h"
#include "TOOL/memory.h"
#include "TOOL/trace.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "cardfs/cardfs.h"
#include "engines/cardos.h"
#include "engines/vxjtoken.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "Format5Token";
constexpr CK_ULONG kClassOtpKey = 8;  // CKO_OTP_KEY

// One byte of the version file; false when the file cannot be read.
bool versionByte(CardContext* ctx, uint16_t offset, uint8_t* value) noexcept {
  return cardfs_read(ctx, &format5VersionFile, offset, value, 1) == 0;
}

// A question as a token flag: CKR_DEVICE_ERROR when the card did not answer.
CK_RV flagAnswer(int answer, CK_ULONG* value) noexcept {
  if (answer < 0) return CKR_DEVICE_ERROR;
  *value = answer != 0 ? 1 : 0;
  return 0;
}

CK_RV appendHandle(ListNode* found, CK_ULONG handle) noexcept {
  return ptrListInsertBefore(uintptr_t(handle), found);
}

// The HOTP handle as the card engine lists it; the listing's failure when
// the card did not tell whether it holds the key.
CK_RV listOtp(CardContext* ctx, ListNode* found) noexcept {
  if (format5IsCardos(ctx)) return cardosListOTP(ctx, found);
  return vxjListOTP(ctx, found);
}

// A listing's result: a directory the card reports missing lists nothing;
// any other failure is the listing's.
CK_RV listed(CK_RV rv) noexcept { return cardfs_answer(rv) < 0 ? rv : CK_RV(0); }

// The fixed handle of a feature type, when the feature object is listed. A
// question the card did not answer fails the listing (CKR_DEVICE_ERROR),
// never hides the object.
CK_RV listFeature(CardContext* ctx, CK_ULONG type, ListNode* found) noexcept {
  CK_ULONG handle = 0;
  int has = 1;
  switch (type) {
    case vxckh_TokenObject:
      handle = FORMAT5_H_TOKEN_OBJECT;
      break;
    case vxckh_PinPolicy:
      has = format5PQState(ctx);
      handle = FORMAT5_H_PIN_POLICY;
      break;
    case vxckh_SoUnlock:
      has = format5AdminState(ctx);
      handle = FORMAT5_H_SO_UNLOCK;
      break;
    case vxckh_PrivateCaching:
      has = format5LoginRequiredState(ctx);
      handle = FORMAT5_H_PRV_CACHING;
      break;
    case vxckh_2ndAuth:
      handle = FORMAT5_H_2ND_AUTH;
      break;
    case vxckh_Capi:
      handle = FORMAT5_H_CAPI;
      break;
    default:
      break;  // no battery object and nothing else in this layout
  }
  if (has < 0) return CKR_DEVICE_ERROR;
  if (has == 0 || handle == 0) return 0;
  return appendHandle(found, handle) != 0 ? CK_RV(CKR_HOST_MEMORY) : CK_RV(0);
}

// The token label: the label file's bytes, at most 32, cut at the first zero.
void readLabel(CardContext* ctx, TemplateAttr* attr) noexcept {
  uint8_t* data = nullptr;
  CK_ULONG length = 0;
  char label[FORMAT5_LABEL_SIZE];
  size_t n = 0;
  const CK_RV rv = cardfs_readWholeFile(ctx, &format5LabelFile, &data, &length);
  if (cardfs_answer(rv) < 0) {
    // A label the card did not give is no empty label.
    vxFreeMemory(data);
    aError(attr, CKR_DEVICE_ERROR);
    return;
  }
  if (rv == 0 && data != nullptr) {
    size_t limit = length < CK_ULONG(FORMAT5_LABEL_SIZE) ? size_t(length) : size_t(FORMAT5_LABEL_SIZE);
    while (n < limit && data[n] != 0) {
      label[n] = char(data[n]);
      ++n;
    }
  }
  vxFreeMemory(data);
  aStore(attr, label, int32_t(n));
}

CK_RV writeLabel(CardContext* ctx, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "writeLabel");
  t.enter();
  TemplateAttr* a = tFind(tmpl, CKA_LABEL);
  // Only the label of the token object can be written; a template without
  // one changes nothing.
  if (a == nullptr) return t.leave(CK_RV(0));
  if (a->size < 0 || a->size > FORMAT5_LABEL_SIZE || (a->size > 0 && a->data == nullptr))
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_RV rv = format5EnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  uint8_t buffer[FORMAT5_LABEL_SIZE] = {};
  uint16_t length = uint16_t(a->size);
  if (length > 0) std::memcpy(buffer, a->data, length);
  t.buf("label", buffer, length, VXLOG_TEXT);
  if (format5IsCardos(ctx))
    return t.leave(cardfs_write(ctx, &format5LabelFile, 0, buffer, FORMAT5_LABEL_SIZE));
  uint16_t size = length == 0 ? 1 : length;
  FsFileInfo info{};
  rv = cardfs_getFileInfo(ctx, &format5LabelFile, &info);
  if (rv != 0) return t.leave(rv);
  return t.leave(cardfs_replace(ctx, &format5LabelFile, buffer, size));
}

// A retry counter of the token object: a counter the card did not give is
// no value (CKR_DEVICE_ERROR), never 0, which reads as a locked PIN.
void storeRetry(CardContext* ctx, TemplateAttr* attr, int so, int max) noexcept {
  int value = 0;
  if (format5QueryRetry(ctx, so, max, &value) != 0)
    aError(attr, CKR_DEVICE_ERROR);
  else
    aStore_value(attr, CK_ULONG(int64_t(value)));
}

bool isRegularClass(int cls) noexcept {
  return cls == FORMAT5_CLASS_DATA || cls == FORMAT5_CLASS_PUBLIC || cls == FORMAT5_CLASS_SECRET;
}

}  // namespace

// ---- Version file and card kind ---------------------------------------------

int format5IsCardos(CardContext* ctx) noexcept {
  return ctx != nullptr && ctx->fsEngine != nullptr && ctx->fsEngine->kind == FS_KIND_CARDOS ? 1 : 0;
}

int format5FipsState(CardContext* ctx) noexcept {
  uint8_t b = 0;
  const int read = cardfs_answer(cardfs_read(ctx, &format5VersionFile, 1, &b, 1));
  if (read <= 0) return read;
  return b != 0 ? 1 : 0;
}

int format5IsFips(CardContext* ctx) noexcept { return format5FipsState(ctx) > 0 ? 1 : 0; }

CK_RV format5AskFips(CardContext* ctx) noexcept {
  return format5FipsState(ctx) < 0 ? CK_RV(CKR_DEVICE_ERROR) : CK_RV(0);
}

int format5IsFipsSupported(CardContext* ctx) noexcept {
  if (!format5IsCardos(ctx)) return vxjIsFipsSupported(ctx);
  return os4_getOsVersion(ctx) == OS4_V43B ? 1 : 0;
}

int format5GetColor(CardContext* ctx) noexcept {
  uint8_t b = 0;
  if (!versionByte(ctx, 2, &b) || b > 8) return -1;
  return b;
}

CK_RV format5QueryVersionByte(CardContext* ctx, uint16_t offset, int* value) noexcept {
  uint8_t b = 0;
  const CK_RV rv = cardfs_read(ctx, &format5VersionFile, offset, &b, 1);
  if (rv != 0 && !cardfs_isCardFailure(rv)) {
    *value = -1;
    return 0;
  }
  if (rv != 0) return rv;
  *value = b;
  return 0;
}

CK_RV format5QueryPkiInitVersion(CardContext* ctx, uint16_t* version) noexcept {
  uint8_t b[2];
  const CK_RV rv = cardfs_read(ctx, &format5VersionFile, 4, b, 2);
  if (rv != 0 && cardfs_isCardFailure(rv)) return rv;
  *version = rv == 0 ? uint16_t(b[0] | b[1] << 8) : uint16_t(FORMAT5_DEFAULT_PKI_VERSION);
  return 0;
}

uint16_t format5GetPkiInitVersion(CardContext* ctx) noexcept {
  uint8_t b[2];
  if (cardfs_read(ctx, &format5VersionFile, 4, b, 2) != 0) return FORMAT5_DEFAULT_PKI_VERSION;
  return uint16_t(b[0] | b[1] << 8);
}

// ---- Token level -----------------------------------------------------------------

int format5FormatState(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "format5FormatState");
  t.enter();
  // A card that answers it holds no such file is not formatted; one that
  // fails the question cannot tell.
  uint8_t b[2];
  const int read = cardfs_answer(cardfs_read(ctx, &format5VersionFile, 0, b, 2));
  if (read <= 0) return t.leave(read);
  if (b[0] != FORMAT5_LAYOUT_VERSION || b[1] > 1) return t.leave(0);
  if (!format5IsCardos(ctx)) return t.leave(1);
  // CardOS writes the file open and closes it afterwards: the closed update
  // condition is the format's last write.
  FsFileInfo info;
  std::memset(&info, 0, sizeof info);
  const int found = cardfs_answer(cardfs_getFileInfo(ctx, &format5VersionFile, &info));
  if (found <= 0) return t.leave(found);
  return t.leave(cardfs_get_access(ctx, info.ac, FS_AC_UPDATE) == 0xFF ? 1 : 0);
}

int format5IsFormatted(CardContext* ctx) noexcept { return format5FormatState(ctx) > 0 ? 1 : 0; }

CK_RV format5CheckValidFormat(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "format5CheckValidFormat");
  t.enter();
  if (ctx->userLoggedIn) return t.leave(CK_RV(0));
  const int formatted = format5FormatState(ctx);
  // A card that did not answer is not a card of another format.
  if (formatted < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (formatted != 0) return t.leave(CK_RV(0));
  return t.leave(CK_RV(CKR_TOKEN_NOT_RECOGNIZED));
}

CK_RV format5GetTokenFlag(CardContext* ctx, CK_FLAGS flag, CK_ULONG* value) noexcept {
  vx::Trace t(kComponent, "format5GetTokenFlag");
  t.hex("flag", flag).enter();
  // Each flag is a question to the card: one it did not answer fails the
  // flag (CKR_DEVICE_ERROR), never reads as 0.
  CK_RV rv = 0;
  switch (flag) {
    case CKF_RNG:
      *value = 1;
      break;
    case CKF_LOGIN_REQUIRED:
      rv = flagAnswer(format5LoginRequiredState(ctx), value);
      break;
    case CKF_USER_PIN_INITIALIZED:
      rv = flagAnswer(format5UserPinState(ctx), value);
      break;
    case CKF_TOKEN_INITIALIZED:
      // A CardOS card holds the format5 marker from early in its format on:
      // it is initialised once the format's last write is there.
      rv = flagAnswer(format5IsCardos(ctx) ? format5FormatState(ctx) : vxjAdminDirState(ctx), value);
      break;
    case CKF_USER_PIN_COUNT_LOW:
      rv = flagAnswer(format5CountLowState(ctx), value);
      break;
    case CKF_USER_PIN_TO_BE_CHANGED:
      rv = flagAnswer(format5ToBeChangedState(ctx), value);
      break;
    default:
      break;
  }
  if (rv != 0) return t.leave(rv);
  t.leaving().num("value", *value);
  return t.leave(CK_RV(0));
}

CK_RV format5GetKeyTypeSupported(CardContext* ctx, CK_KEY_TYPE keyType) noexcept {
  switch (keyType) {
    case CKK_RSA:
    case CKK_GENERIC_SECRET:
    case CKK_RC4:
    case CKK_DES:
    case CKK_DES2:
    case CKK_DES3:
    case CKK_AES:
      return 0;
    case CKK_HOTP: {
      if (format5IsCardos(ctx)) return cardosOTPKeyTypeSupported(ctx);
      // A card that cannot be asked for its HMAC flag fails, not the type.
      const int hmac = vxjHmacSha1Flag(ctx);
      if (hmac < 0) return CKR_DEVICE_ERROR;
      return hmac != 0 ? CK_RV(0) : CK_RV(CKR_MECHANISM_INVALID);
    }
    default:
      return CKR_MECHANISM_INVALID;
  }
}

CK_RV format5ListRegularObj(CardContext* ctx, int cls, ListNode* found) noexcept {
  vx::Trace t(kComponent, "format5ListRegularObj");
  t.num("class", uint64_t(int64_t(cls))).enter();
  uint16_t* ids = nullptr;
  CK_ULONG count = 0;
  CK_RV rv = cardfs_directory(ctx, &format5Pkcs11Dir, &ids, &count);
  if (rv == 0 && ids != nullptr) {
    for (CK_ULONG i = 0; i < count; ++i) {
      const uint16_t own = uint16_t(ids[i] & 0x7FFF);
      if (ids[i] == cardfs_stagingFid(own) && (own >> 12) < FORMAT5_CLASS_COUNT) {
        // The staging copy of a record whose replacement was interrupted:
        // settled now; the record is listed when it was missing.
        bool listed = false;
        for (CK_ULONG j = 0; j < count; ++j) listed = listed || ids[j] == own;
        CardPath record;
        format5GetRegularPath(&record, own);
        if (cardfs_recover(ctx, &record) == 0 && !listed && (cls == -1 || (own >> 12) == cls) &&
            appendHandle(found, own) != 0) {
          rv = VX_E_NO_MEMORY;
          break;
        }
        continue;
      }
      int c = ids[i] >> 12;
      if (c >= FORMAT5_CLASS_COUNT || (cls != -1 && c != cls)) continue;
      if ((c == FORMAT5_CLASS_CERT || c == FORMAT5_CLASS_PRIVATE) && !format5HasRecord(ctx, ids[i])) {
        // What an interrupted creation or destroy left: no object; removed
        // when the card lets it.
        t.hex("file", ids[i]).out("DF without a record");
        (void)format5RemoveObjectDir(ctx, ids[i]);
        continue;
      }
      t.hex("file", ids[i]).out("Regular object");
      if (appendHandle(found, ids[i]) != 0) {
        rv = VX_E_NO_MEMORY;
        break;
      }
    }
  }
  vxFreeMemory(ids);
  return t.leave(rv);
}

CK_RV format5FindObjects(CardContext* ctx, Template* search, ListNode* found) noexcept {
  vx::Trace t(kComponent, "format5FindObjects");
  t.enter();
  TemplateAttr* classAttr = search != nullptr ? tFind(search, CKA_CLASS) : nullptr;
  if (classAttr == nullptr) {
    // Without a class: the objects and the HOTP key, never a feature object.
    // A listing the card did not answer fails rather than leave objects out.
    CK_RV rv = listed(format5ListRegularObj(ctx, -1, found));
    if (rv == 0) rv = listOtp(ctx, found);
    return t.leave(rv);
  }
  CK_ULONG cls = aGet(classAttr);
  t.hex("class", cls);
  CK_RV rv = 0;
  if (cls < CK_ULONG(FORMAT5_CLASS_COUNT)) {
    rv = listed(format5ListRegularObj(ctx, int(cls), found));
  } else if (cls == CKO_HW_FEATURE) {
    TemplateAttr* typeAttr = tFind(search, CKA_HW_FEATURE_TYPE);
    if (typeAttr != nullptr) rv = listFeature(ctx, aGet(typeAttr), found);
  } else if (cls == kClassOtpKey) {
    rv = listOtp(ctx, found);
  }
  return t.leave(rv);
}

CK_RV format5CreateObject(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept {
  vx::Trace t(kComponent, "format5CreateObject");
  CK_ULONG cls = tGet(tmpl, CKA_CLASS, 0);
  t.hex("class", cls).enter();
  if (tGet(tmpl, CKA_PRIVATE, 0) != 0 || cls == kClassOtpKey) {
    CK_RV rv = format5EnsureLoginUser(ctx);
    if (rv != 0) return t.leave(rv);
  }
  EngineHandle handle = 0;
  CK_RV rv;
  switch (cls) {
    case CKO_DATA:
    case CKO_PUBLIC_KEY:
    case CKO_SECRET_KEY:
      rv = format5CreateRegular(ctx, tmpl, &handle);
      break;
    case CKO_CERTIFICATE:
      rv = format5CreateCert(ctx, tmpl, &handle);
      break;
    case CKO_PRIVATE_KEY:
      rv = format5CreatePrvKey(ctx, tmpl, &handle);
      break;
    case kClassOtpKey:
      rv = format5IsCardos(ctx) ? cardosCreateOTP(ctx, tmpl, &handle) : vxjCreateOTP(ctx, tmpl, &handle);
      break;
    default:
      rv = CKR_TEMPLATE_INCONSISTENT;
      break;
  }
  if (rv == 0) *object = handle;
  t.leaving().hex("handle", handle);
  return t.leave(rv);
}

CK_RV format5DestroyObject(CardContext* ctx, EngineHandle object) noexcept {
  vx::Trace t(kComponent, "format5DestroyObject");
  t.hex("handle", object).enter();
  if (object == FORMAT5_H_HOTP) return t.leave(format5IsCardos(ctx) ? cardosDelOTP(ctx) : vxjDelOTP(ctx));
  if (format5IsFixedHandle(object)) return t.leave(CK_RV(CKR_DEVICE_ERROR));  // features stay
  int cls = format5HandleClass(object);
  if (isRegularClass(cls)) return t.leave(format5DelRegular(ctx, object));
  if (cls == FORMAT5_CLASS_CERT) return t.leave(format5DelCert(ctx, object));
  if (cls == FORMAT5_CLASS_PRIVATE) return t.leave(format5DelPrvKey(ctx, object));
  return t.leave(CK_RV(CKR_OBJECT_HANDLE_INVALID));
}

CK_RV format5GetObjectSize(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept {
  vx::Trace t(kComponent, "format5GetObjectSize");
  t.hex("handle", object).enter();
  if (format5IsFixedHandle(object)) {
    *size = 0;
    return t.leave(CK_RV(0));
  }
  int cls = format5HandleClass(object);
  CK_RV rv;
  if (isRegularClass(cls))
    rv = format5GetSize_Regular(ctx, object, size);
  else if (cls == FORMAT5_CLASS_CERT)
    rv = format5GetSize_Cert(ctx, object, size);
  else if (cls == FORMAT5_CLASS_PRIVATE)
    rv = format5GetSize_PrvKey(ctx, object, size);
  else
    rv = CKR_OBJECT_HANDLE_INVALID;
  return t.leave(rv);
}

CK_RV format5ReadObject(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "format5ReadObject");
  t.hex("handle", object).enter();
  const int cls = format5HandleClass(object);
  const bool cardos = format5IsCardos(ctx) != 0;
  T_FOR_EACH(tmpl, a) {
    if (a->type == CKA_TOKEN) {
      aStore_value(a, CK_TRUE);
      continue;
    }
    CK_RV rv;
    switch (object) {
      case FORMAT5_H_TOKEN_OBJECT:
        rv = format5ReadTokenObjAttr(ctx, a);
        break;
      case FORMAT5_H_PIN_POLICY:
        rv = format5ReadPQAttr(ctx, a);
        break;
      case FORMAT5_H_SO_UNLOCK:
        rv = cardReadSoUnlockAttr(ctx, a);
        break;
      case FORMAT5_H_PRV_CACHING:
        rv = format5ReadPrvCacheAttr(ctx, a);
        break;
      case FORMAT5_H_2ND_AUTH:
        rv = format5Read2ndAuthAttr(ctx, a);
        break;
      case FORMAT5_H_HOTP:
        rv = cardos ? cardosReadOTPAttr(ctx, a) : vxjReadOTPAttr(ctx, a);
        break;
      case FORMAT5_H_CAPI:
        rv = format5ReadCapiAttr(ctx, a);
        break;
      default:
        if (isRegularClass(cls))
          rv = format5ReadRegularAttr(ctx, object, a);
        else if (cls == FORMAT5_CLASS_CERT)
          rv = format5ReadCertAttr(ctx, object, a);
        else if (cls == FORMAT5_CLASS_PRIVATE)
          rv = format5ReadPrvKeyAttr(ctx, object, a);
        else
          rv = CKR_OBJECT_HANDLE_INVALID;
        break;
    }
    if (rv != 0) return t.leave(rv);
  }
  return t.leave(CK_RV(0));
}

CK_RV format5WriteObject(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "format5WriteObject");
  t.hex("handle", object).enter();
  CK_RV rv;
  switch (object) {
    case FORMAT5_H_TOKEN_OBJECT:
      rv = writeLabel(ctx, tmpl);
      break;
    case FORMAT5_H_PIN_POLICY:
      rv = format5WritePQ(ctx, tmpl);
      break;
    case FORMAT5_H_PRV_CACHING:
      rv = format5WritePrvCache(ctx, tmpl);
      break;
    case FORMAT5_H_2ND_AUTH:
      rv = format5Write2ndAuth(ctx, tmpl);
      break;
    case FORMAT5_H_CAPI:
      rv = format5WriteCapi(ctx, tmpl);
      break;
    case FORMAT5_H_HOTP:
      rv = format5IsCardos(ctx) ? cardosWriteOTP(ctx, tmpl) : vxjWriteOTP(ctx, tmpl);
      break;
    default: {
      int cls = format5HandleClass(object);
      rv = cls >= 0 && cls < FORMAT5_CLASS_COUNT ? format5WriteRegular(ctx, object, tmpl)
                                                 : CK_RV(CKR_OBJECT_HANDLE_INVALID);
      break;
    }
  }
  return t.leave(rv);
}

CK_RV format5ReadTokenObjAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "format5ReadTokenObjAttr");
  t.hex("type", attr->type).enter();
  const bool cardos = format5IsCardos(ctx) != 0;
  switch (attr->type) {
    case CKA_LABEL:
      readLabel(ctx, attr);
      break;
    case VXCKA_RETRY_USER:
      storeRetry(ctx, attr, 0, 0);
      break;
    case VXCKA_RETRY_SO:
      storeRetry(ctx, attr, 1, 0);
      break;
    case VXCKA_RETRY_USER_MAX:
      storeRetry(ctx, attr, 0, 1);
      break;
    case VXCKA_RETRY_SO_MAX:
      storeRetry(ctx, attr, 1, 1);
      break;
    case VXCKA_HAS_SO:
      aStore_value(attr, CK_ULONG(format5HasAdmin(ctx)));
      break;
    case VXCKA_FIPS: {
      // A FIPS byte the card did not give is no value, not "no FIPS".
      const int fips = format5FipsState(ctx);
      if (fips < 0)
        aError(attr, CKR_DEVICE_ERROR);
      else
        aStore_value(attr, CK_ULONG(fips));
      break;
    }
    case VXCKA_INIT_PIN_REQ:
      aStore_value(attr, CK_FALSE);
      break;
    case VXCKA_RSA_2048: {
      CK_ULONG value;
      if (!cardos) {
        // A card that does not answer gives no value.
        const int rsa2048 = vxjRsa2048Support(ctx);
        if (rsa2048 < 0) {
          aError(attr, CKR_DEVICE_ERROR);
          break;
        }
        value = CK_ULONG(rsa2048);
      } else {
        // CardOS: the package, and no FIPS mode (which has no 2048-bit keys);
        // either question unanswered gives no value.
        int rsa2048 = 0;
        int fips = 0;
        if (cardosQueryRsa2048(ctx, &rsa2048) != 0)
          fips = -1;
        else if (rsa2048 != 0)
          fips = format5FipsState(ctx);
        if (fips < 0) {
          aError(attr, CKR_DEVICE_ERROR);
          break;
        }
        value = rsa2048 != 0 && fips == 0 ? 1 : 0;
      }
      aStore_value(attr, value);
      break;
    }
    case VXCKA_ONE_FACTOR:
      aStore_value(attr, format5_LOGIN_REQUIRED(ctx) ? CK_FALSE : CK_TRUE);
      break;
    case VXCKA_RSA_AREA_SIZE:
    case VXCKA_CARDMODULE_AREA_SIZE:
      aStore_value(attr, 0);
      break;
    case VXCKA_USER_PIN_AGE:
      aStore_value(attr, CK_ULONG(int64_t(format5GetUserPinAge(ctx))));
      break;
    case VXCKA_INIT_PKI_VERSION: {
      // A version the card did not give is no value, not the default one.
      uint16_t v = 0;
      if (format5QueryPkiInitVersion(ctx, &v) != 0) {
        aError(attr, CKR_DEVICE_ERROR);
        break;
      }
      CK_VERSION version{uint8_t(v & 0xFF), uint8_t(v >> 8)};
      aStore_ver(attr, version);
      break;
    }
    case VXCKA_USER_PIN_ITER:
      aStore_value(attr, format5GetUserPinIter());
      break;
    default:
      return t.leave(cardos ? cardosReadTokenObjAttr(ctx, attr) : vxjReadTokenObjAttr(ctx, attr));
  }
  return t.leave(CK_RV(0));
}
