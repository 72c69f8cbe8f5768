// Operations shared by the CardOS and the applet token engines.
#include "engines/cardtoken.h"

#include <cstring>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/trace.h"
#include "card/cfgblock.h"
#include "card/firmware.h"
#include "card/fsengine.h"
#include "cardfs/cardfs.h"
#include "varnex/vxck.h"

namespace {

constexpr const char* kComponent = "CardToken";
constexpr const char* kCacheComponent = "CACHE_FS";
// Largest piece of one card challenge.
constexpr CK_ULONG kChallengePiece = 32;

// The low byte is the major number and the high byte the minor, so the word 0x0203 becomes version
// 3.2 and a zero word becomes 0.0.
CK_VERSION versionOf(uint16_t word) noexcept {
  CK_VERSION v;
  v.major = CK_BYTE(word & 0xFF);
  v.minor = CK_BYTE(word >> 8);
  return v;
}

// Stores a text or byte value whose length the reader answers first; the
// caller's buffer must hold it (aStore marks a short one).
template <class Reader>
void storeSized(TemplateAttr* attr, Reader reader) noexcept {
  // The reader runs twice: with null it only answers the length, then it fills the buffer. The
  // extra byte keeps the buffer non-empty when that length is 0, so aStore still gets a valid
  // pointer.
  const CK_ULONG n = reader(nullptr);
  std::vector<unsigned char> tmp(n + 1, 0);
  CK_ULONG got = n > 0 ? reader(tmp.data()) : 0;
  // The second call may answer a larger length than the first; the clamp keeps aStore within the n
  // bytes first announced.
  if (got > n) got = n;
  aStore(attr, tmp.data(), int32_t(got));
  std::memset(tmp.data(), 0, tmp.size());
}

}  // namespace

CK_RV cardGetTokenHW(CardContext* ctx, CK_VERSION* version) noexcept {
  vx::Trace t(kComponent, "cardGetTokenHW");
  t.enter();
  // A null version pointer skips the firmware query and still counts as success.
  if (version != nullptr) *version = versionOf(fwGetHardwareVersion(ctx));
  return t.leave(CK_RV(0));
}

CK_RV cardGetTokenFW(CardContext* ctx, CK_VERSION* version) noexcept {
  vx::Trace t(kComponent, "cardGetTokenFW");
  t.enter();
  if (version != nullptr) *version = versionOf(fwGetVersion(ctx));
  return t.leave(CK_RV(0));
}

CK_RV cardGenerateRandom(CardContext* ctx, unsigned char* out, CK_ULONG len) noexcept {
  vx::Trace t(kComponent, "cardGenerateRandom");
  t.num("len", len).enter();
  // An empty request succeeds before the pointer checks, so a null buffer or a missing engine
  // matters only when bytes are wanted.
  if (len == 0) return t.leave(CK_RV(0));
  if (out == nullptr || ctx->fsEngine == nullptr || ctx->fsEngine->getChallenge == nullptr)
    return t.leave(CK_RV(VX_E_BAD_ARGUMENT));
  // A request for 70 bytes is filled by pieces of 32, 32 and 6. A failure stops the loop at once
  // and leaves the earlier pieces in the buffer, so the caller must discard its contents on any
  // nonzero result.
  for (CK_ULONG done = 0; done < len;) {
    const CK_ULONG piece = len - done < kChallengePiece ? len - done : kChallengePiece;
    const CK_RV rv = ctx->fsEngine->getChallenge(ctx, out + done, piece);
    if (rv != 0) return t.leave(rv);
    done += piece;
  }
  return t.leave(CK_RV(0));
}

void cardReadMinidriverCache(CardContext* ctx, uint8_t* state) noexcept {
  vx::Trace t(kComponent, "cardReadMinidriverCache");
  t.enter();
  if (state == nullptr) return;
  CardPath path;
  sc_initPath(&path, 0x6666, 0x5000, 0xB000, 0x0002);
  uint8_t rec[16] = {};
  uint16_t c1 = 0, c2 = 0;
  const CK_RV rv = cardfs_read(ctx, &path, 0, rec, sizeof rec);
  if (rv == 0) {
    // Bytes 34 12 read as 0x1234 and give 0x1235. The cast keeps 16 bits, so a stored 0xFFFF wraps
    // to 0, the same value a failed read leaves.
    c1 = uint16_t((rec[12] | (rec[13] << 8)) + 1);
    c2 = uint16_t((rec[14] | (rec[15] << 8)) + 1);
  }
  // Both counters are written even after a failed read, which replaces old values with 0; the
  // other state bytes stay untouched. Copying bytes avoids any alignment demand on the caller's
  // buffer.
  std::memcpy(state + CARD_MD_STATE_COUNTER1, &c1, 2);
  std::memcpy(state + CARD_MD_STATE_COUNTER2, &c2, 2);
  t.rv("rv", rv).num("counter1", c1).num("counter2", c2);
}

// The outcome for an attribute is left in attr itself, so a caller has to look there for an
// unknown type or a short buffer; the return value does not show either.
CK_RV cardReadTokenObjAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "cardReadTokenObjAttr");
  t.hex("type", attr->type).enter();
  switch (attr->type) {
    case CKA_CLASS:
      aStore_value(attr, CKO_HW_FEATURE);
      break;
    case CKA_PRIVATE:
      aStore_value(attr, CK_FALSE);
      break;
    case CKA_MODIFIABLE:
      aStore_value(attr, CK_TRUE);
      break;
    case CKA_HW_FEATURE_TYPE:
      aStore_value(attr, vxckh_TokenObject);
      break;
    case VXCKA_PRODUCT_NAME:
      storeSized(attr, [ctx](unsigned char* b) { return fwGetProductName(ctx, reinterpret_cast<char*>(b)); });
      break;
    case VXCKA_MODEL:
      storeSized(attr, [ctx](unsigned char* b) { return fwGetModel(ctx, reinterpret_cast<char*>(b)); });
      break;
    case VXCKA_HW_INTERNAL:
      storeSized(attr, [ctx](unsigned char* b) { return fwGetHardwareInternal(ctx, b); });
      break;
    case VXCKA_PRODUCTION_DATE: {
      CK_DATE d;
      // Nothing here checks whether the firmware supplied a date, so clearing it first makes an
      // unfilled one read as zero bytes instead of stack contents.
      std::memset(&d, 0, sizeof d);
      fwGetProductionDate(ctx, &d);
      aStore_date(attr, d);
      break;
    }
    case VXCKA_CASE_MODEL:
      aStore_value(attr, fwGetCaseModel(ctx));
      break;
    case VXCKA_HAS_LCD:
      aStore_value(attr, CK_ULONG(fwHasLCD(ctx)));
      break;
    case VXCKA_REAL_COLOR:
      // Only -1 counts as having no real color; color value 0 still answers true.
      aStore_value(attr, fwGetRealColor(ctx) != -1 ? CK_TRUE : CK_FALSE);
      break;
    case VXCKA_MAY_INIT:
      aStore_value(attr, CK_TRUE);
      break;
    case VXCKA_MASS_STORAGE_PRESENT:
      aStore_value(attr, CK_ULONG(fwHasMassStorage(ctx)));
      break;
    case VXCKA_VXV_TEMPORARY:
      aStore_value(attr, CK_FALSE);
      break;
    default:
      aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
      break;
  }
  return t.leave(CK_RV(0));
}

// Each answer is a constant, so the context goes unused and no card access happens. vxjReadOTPAttr
// handles the counter and the duration itself and passes the types it does not know to this
// function.
CK_RV cardReadOTPAttr(CardContext*, TemplateAttr* attr) noexcept {
  vx::Trace t(kCacheComponent, "cardReadOTPAttr");
  t.hex("type", attr->type).enter();
  static const unsigned char kEmptyDate[8] = {};
  static const unsigned char kNothing[1] = {};
  switch (attr->type) {
    case CKA_CLASS:
      aStore_value(attr, CKO_OTP_KEY);
      break;
    case CKA_KEY_TYPE:
      aStore_value(attr, CKK_HOTP);
      break;
    case CKA_LABEL:
    case CKA_ID:
    case CKA_OTP_USER_IDENTIFIER:
    case CKA_OTP_SERVICE_IDENTIFIER:
    case CKA_OTP_SERVICE_LOGO:
    case CKA_OTP_SERVICE_LOGO_TYPE:
    case CKA_OTP_TIME:
      // These attributes exist but are empty: a zero-length value is stored, unlike the default
      // case, which marks the type as invalid.
      aStore(attr, kNothing, 0);
      break;
    case CKA_VALUE:
      // The HMAC key is never handed out, in keeping with the true CKA_SENSITIVE and false
      // CKA_EXTRACTABLE answers below.
      aError(attr, CKR_ATTRIBUTE_SENSITIVE);
      break;
    case CKA_SENSITIVE:
    case CKA_SIGN:
    case CKA_VERIFY:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_MODIFIABLE:
    case CKA_OTP_USER_FRIENDLY_MODE:
      aStore_value(attr, CK_TRUE);
      break;
    case CKA_PRIVATE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
      aStore_value(attr, CK_FALSE);
      break;
    case CKA_START_DATE:
    case CKA_END_DATE:
      // Eight zero bytes have the size of a CK_DATE: four for the year, two for the month and two
      // for the day.
      aStore(attr, kEmptyDate, sizeof kEmptyDate);
      break;
    case CKA_VALUE_LEN:
      aStore_value(attr, 0xFFFFFFFFul);
      break;
    case CKA_OTP_FORMAT:
      aStore_value(attr, CK_OTP_FORMAT_DECIMAL);
      break;
    case CKA_OTP_LENGTH:
      // Must agree with the six digits that vxjCalculateOTP writes to its output.
      aStore_value(attr, 6);
      break;
    case CKA_OTP_CHALLENGE_REQUIREMENT:
    case CKA_OTP_TIME_REQUIREMENT:
    case CKA_OTP_COUNTER_REQUIREMENT:
    case CKA_OTP_PIN_REQUIREMENT:
      aStore_value(attr, CK_OTP_PARAM_IGNORED);
      break;
    case CKA_ALLOWED_MECHANISMS: {
      // The attribute is an array of mechanism types; this one has a single element, so its byte
      // length is the size of one CK_MECHANISM_TYPE.
      const CK_MECHANISM_TYPE m = CKM_HOTP;
      aStore(attr, &m, int32_t(sizeof m));
      break;
    }
    default:
      aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
      break;
  }
  return t.leave(CK_RV(0));
}
