// The HOTP generator of applet tokens: the token firmware beside the card
// holds the HMAC key and the moving counter and computes the HMAC; the host
// shows it to the object model as one CKO_OTP_KEY object (fixed handle
// 0x250000) and turns the HMAC into six digits.
//
// The firmware's information, descriptor and attribute answers are kept in
// the public token data cache under "otp_info", "otp_desc" and "otp_attr".
// Only answers the firmware gave are cached: a failed read answers zeros for
// the call but stores nothing, so that one transient failure does not hide
// the generator until the card changes.
#include <cstring>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "TOOL/trace.h"
#include "card/cfgblock.h"
#include "card/firmware.h"
#include "cardfs/cardfs.h"
#include "engines/cardtoken.h"
#include "engines/vxjtoken.h"
#include "varnex/vxck.h"
#include "varnex/vxcrypto.h"

namespace {

constexpr const char* kComponent = "JavaAppletOTP";

constexpr int kInfoSize = 6;
constexpr int kDescSize = 9;
constexpr int kAttrSize = 12;
constexpr int kCounterSize = 8;

// A cached firmware answer of exactly size bytes, else the firmware's own
// (cached when it succeeded, zeros when it failed).
template <class Read>
CK_RV cachedAnswer(CardContext* ctx, const char* name, uint8_t* out, int size, Read read) noexcept {
  CK_ULONG len = CK_ULONG(size);
  if (cardfs_getCachedOTPInfo(ctx, name, out, &len) == 0 && len == CK_ULONG(size)) return 0;
  const CK_RV rv = read(ctx, out);
  if (rv != 0) {
    std::memset(out, 0, size_t(size));
    return rv;
  }
  (void)cardfs_setCachedOTPInfo(ctx, name, out, CK_ULONG(size));
  return 0;
}

// The information as the firmware gave it (byte 0 zero included).
CK_RV getRawInfo(CardContext* ctx, uint8_t info[kInfoSize]) noexcept {
  return cachedAnswer(ctx, "info", info, kInfoSize,
                      [](CardContext* c, uint8_t* o) noexcept { return fwJcGetOTPInfo(c, o); });
}

CK_RV getInfo(CardContext* ctx, uint8_t info[kInfoSize]) noexcept {
  const CK_RV rv = getRawInfo(ctx, info);
  if (rv != 0) return rv;
  return info[0] != 0 ? CK_RV(0) : CK_RV(CKR_DEVICE_ERROR);
}

// The descriptor; zeros and the firmware's failure when it was not given.
CK_RV getDesc(CardContext* ctx, uint8_t desc[kDescSize]) noexcept {
  return cachedAnswer(ctx, "desc", desc, kDescSize,
                      [](CardContext* c, uint8_t* o) noexcept { return fwJcGetOTPDecsriptor(c, o); });
}

CK_RV getAttr(CardContext* ctx, uint8_t attr[kAttrSize]) noexcept {
  return cachedAnswer(ctx, "attr", attr, kAttrSize,
                      [](CardContext* c, uint8_t* o) noexcept { return fwJcGetOTPAttr(c, o); });
}

void dropKeyEntries(CardContext* ctx) noexcept {
  (void)cardfs_clearCachedOTPInfo(ctx, "info");
  (void)cardfs_clearCachedOTPInfo(ctx, "attr");
}

bool keyPresent(const uint8_t info[kInfoSize]) noexcept { return (info[5] & 0x01) != 0; }

}  // namespace

CK_RV vxjGetOTPCaps(CardContext* ctx, uint32_t* minKeySize, uint32_t* maxKeySize) noexcept {
  uint8_t desc[kDescSize] = {};
  (void)getDesc(ctx, desc);
  if (desc[4] != 3) return CKR_DEVICE_ERROR;
  uint8_t info[kInfoSize] = {};
  const CK_RV rv = getInfo(ctx, info);
  if (rv != 0) return rv;
  if ((info[5] & 0x80) == 0) return CKR_DEVICE_ERROR;
  *minKeySize = info[3];
  *maxKeySize = info[4];
  return 0;
}

int vxjOtpSupport(CardContext* ctx) noexcept {
  const int display = fwDisplayState(ctx);
  if (display <= 0) return display;
  uint8_t desc[kDescSize] = {};
  if (getDesc(ctx, desc) != 0) return -1;
  if (desc[4] != 3) return 0;
  uint8_t info[kInfoSize] = {};
  if (getRawInfo(ctx, info) != 0) return -1;
  return info[0] != 0 && (info[5] & 0x80) != 0 ? 1 : 0;
}

CK_RV vxjListOTP(CardContext* ctx, ListNode* found) noexcept {
  vx::Trace t(kComponent, "vxjListOTP");
  t.enter();
  // A question the card or firmware did not answer fails the listing: the
  // key is not left out.
  const int hmac = vxjHmacSha1Flag(ctx);
  if (hmac < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (hmac == 0) return t.leave(CK_RV(0));
  const int otp = vxjOtpSupport(ctx);
  if (otp < 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  if (otp == 0) return t.leave(CK_RV(0));
  uint8_t info[kInfoSize] = {};
  const CK_RV rv = getInfo(ctx, info);
  if (rv != 0) return t.leave(rv);
  if (keyPresent(info)) {
    if (ptrListInsertBefore(uintptr_t(FORMAT5_H_HOTP), found) != 0) return t.leave(CK_RV(CKR_HOST_MEMORY));
    t.hex("handle", FORMAT5_H_HOTP);
  }
  return t.leave(CK_RV(0));
}

CK_RV vxjCreateOTP(CardContext* ctx, Template* tmpl, EngineHandle* handle) noexcept {
  vx::Trace t(kComponent, "vxjCreateOTP");
  t.enter();
  if (vxjHasHmacSha1(ctx) == 0 || vxjIsOTPSupported(ctx) == 0) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  uint8_t info[kInfoSize] = {};
  if (getInfo(ctx, info) == 0 && keyPresent(info)) {
    t.out("Only one OTP key can exist");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  TemplateAttr* value = tFind(tmpl, CKA_VALUE);
  TemplateAttr* counter = tFind(tmpl, CKA_OTP_COUNTER);
  // The firmware takes exactly eight counter bytes.
  if (value == nullptr || value->data == nullptr || value->size < 0) return t.leave(CK_RV(CKR_TEMPLATE_INCOMPLETE));
  if (counter == nullptr || counter->data == nullptr || counter->size < kCounterSize)
    return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  uint8_t duration = 0;
  TemplateAttr* d = tFind(tmpl, VXCKA_OTP_DURATION);
  if (d == nullptr || d->adjusted != 0) {
    uint8_t desc[kDescSize] = {};
    (void)getDesc(ctx, desc);
    duration = desc[7];
  } else {
    duration = uint8_t(aGet(d));
  }
  CK_RV rv = format5EnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  dropKeyEntries(ctx);
  rv = cardfs_updateMarkerAndSelect(ctx, nullptr);
  if (rv != 0) return t.leave(rv);
  rv = fwJcOTPInit(ctx, duration, 0, static_cast<const unsigned char*>(value->data), CK_ULONG(value->size),
                   static_cast<const unsigned char*>(counter->data));
  if (rv != 0) return t.leave(rv);
  *handle = FORMAT5_H_HOTP;
  return t.leave(CK_RV(0));
}

CK_RV vxjReadOTPAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "vxjReadOTPAttr");
  t.hex("type", attr->type).enter();
  switch (attr->type) {
    case CKA_OTP_COUNTER: {
      uint8_t a[kAttrSize] = {};
      const CK_RV rv = fwJcGetOTPAttr(ctx, a);
      if (rv != 0) {
        // A counter the firmware did not give is not answered.
        aError(attr, CKR_DEVICE_ERROR);
        break;
      }
      if (attr->data != nullptr && attr->size < kCounterSize) {
        aError(attr, CKR_BUFFER_TOO_SMALL);
        break;
      }
      aStore(attr, a + 3, kCounterSize);
      break;
    }
    case VXCKA_DESTROYABLE:
      aStore_value(attr, CK_TRUE);
      break;
    case VXCKA_OTP_DURATION: {
      uint8_t a[kAttrSize] = {};
      (void)getAttr(ctx, a);
      aStore_value(attr, a[2]);
      break;
    }
    case VXCKA_OTP_MAY_SET_DURATION:
      aStore_value(attr, CK_FALSE);
      break;
    default:
      return t.leave(cardReadOTPAttr(ctx, attr));
  }
  return t.leave(CK_RV(0));
}

CK_RV vxjWriteOTP(CardContext*, Template* tmpl) noexcept {
  return tIsEmpty(tmpl) ? CK_RV(0) : CK_RV(CKR_ATTRIBUTE_READ_ONLY);
}

CK_RV vxjDelOTP(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "vxjDelOTP");
  t.enter();
  CK_RV rv = format5EnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  dropKeyEntries(ctx);
  rv = cardfs_updateMarkerAndSelect(ctx, nullptr);
  if (rv != 0) return t.leave(rv);
  return t.leave(fwJcOTPDestroy(ctx));
}

CK_RV vxjCalculateOTP(CardContext* ctx, CK_ULONG zero, unsigned char out[6]) noexcept {
  vx::Trace t(kComponent, "vxjCalculateOTP");
  t.num("zero", zero).enter();
  CK_RV rv = format5EnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  unsigned char hmac[20] = {};
  rv = fwJcOTPCalculate(ctx, zero, hmac);
  if (rv == 0) rv = vxCryptoDigitalHOTP(hmac, out);
  std::memset(hmac, 0, sizeof hmac);
  return t.leave(rv);
}
