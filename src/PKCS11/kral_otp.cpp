// KRAL OTP calls: the one HOTP key a token may hold, described with the KRAL
// OTP attributes and stored as a PKCS#11 OTP key object, one-time passwords
// from it through CKM_HOTP signing, and the same computation on the host from
// a known key and counter for a server.
#include <p11-kit/pkcs11.h>

#include <cstring>

#include "PKCS11/kral.h"
#include "PKCS11/pkcs.h"
#include "TOOL/trace.h"
#include "varnex/kral.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"

namespace {

constexpr const char* kOtp = "PKCS11.KRAL.otp";
// Given to a key created without KRALA_OTP_DURATION and also reported by
// KRAL_OTP_GetMechanismInfo, so both change together.
constexpr CK_ULONG kDefaultDuration = 25;
// Key lengths in bytes that KRAL_Server_OTP_Calculate accepts, both ends included. They do not
// apply to KRAL_OTP_Create, which leaves the length to C_CreateObject.
constexpr CK_ULONG kHostHotpMinKey = 20;
constexpr CK_ULONG kHostHotpMaxKey = 32;

// Templates hold pointers to these values, so they are objects with static storage and not
// literals.
const CK_OBJECT_CLASS kClassOtp = CKO_OTP_KEY;
const CK_KEY_TYPE kKeyHotp = CKK_HOTP;
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

// Stores the pointer without copying the value, which must therefore outlive the call that uses
// the attribute. The cast is needed because CK_ATTRIBUTE has one non-const pointer for reading and
// writing.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) noexcept {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

// The counter as the 8-byte big-endian CKA_OTP_COUNTER whose upper bytes are 0.
void counterBytes(CK_ULONG counter, unsigned char out[8]) noexcept {
  std::memset(out, 0, 8);
  // Fills from the last byte backwards: 0x01020304 puts 04 into out[7] and 01 into out[4]. Bits
  // above the 32nd are dropped, so callers refuse larger counters first.
  for (int i = 0; i < 4; ++i) out[7 - i] = static_cast<unsigned char>(counter >> (8 * i));
}

// Finding no key is CKR_OK with handle 0, which KRAL_OTP_Create needs to see and the other calls
// turn into KRALR_OTP_NOT_FOUND. CKA_TOKEN in the template keeps HOTP keys that live only in a
// session out of the search.
CK_RV findObjectOTP(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* hObject) noexcept {
  *hObject = 0;
  CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kClassOtp, sizeof kClassOtp), A(CKA_KEY_TYPE, &kKeyHotp, sizeof kKeyHotp),
                      A(CKA_TOKEN, &kTrue, 1)};
  CK_RV rv = C_FindObjectsInit(hSession, t, 3);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG got = 0;
  rv = C_FindObjects(hSession, &h, 1, &got);
  (void)C_FindObjectsFinal(hSession);
  if (rv != CKR_OK) return rv;
  if (got == 1) *hObject = h;
  return CKR_OK;
}

// A CK_ULONG or CK_BBOOL attribute of the key into *value; the token's
// failure when it cannot be read, never a zero in place of the value.
CK_RV readNumber(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type,
                 CK_ULONG* value) noexcept {
  CK_ULONG v = 0;
  CK_ATTRIBUTE a = {type, &v, sizeof v};
  const CK_RV rv = C_GetAttributeValue(hSession, key, &a, 1);
  if (rv != CKR_OK) return rv;
  if (a.ulValueLen == 1) {
    *value = *reinterpret_cast<const unsigned char*>(&v);  // a CK_BBOOL
    return CKR_OK;
  }
  // A value of an unexpected size counts as a failure, because the bytes in v would not form the
  // number.
  if (a.ulValueLen != sizeof v) return CKR_FUNCTION_FAILED;
  *value = v;
  return CKR_OK;
}

// Starts CKM_HOTP signing with one OTP parameter.
CK_RV otpSignInit(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE key, CK_PARAM_TYPE type, void* value,
                  CK_ULONG len) noexcept {
  // The three nested structures live on this stack frame and are gone after the return, so only
  // C_SignInit itself may follow their pointers.
  CK_OTP_PARAM param = {type, value, len};
  CK_OTP_PARAMS params = {&param, 1};
  CK_MECHANISM m = {CKM_HOTP, &params, sizeof params};
  return C_SignInit(hSession, &m, key);
}

}  // namespace

CK_RV kralOtpSign(CK_SESSION_HANDLE hSession, unsigned char out[7]) noexcept {
  // The module's OTP signature is a few dozen bytes and goes to a stack
  // buffer: no allocation can fail between the length query and the call
  // that ends the operation.
  alignas(alignof(CK_OTP_SIGNATURE_INFO)) unsigned char buf[256];
  CK_ULONG len = 0;
  // With a null buffer C_Sign only reports the length and the operation stays active for the
  // second call. HOTP signs no data, hence the null input.
  CK_RV rv = C_Sign(hSession, nullptr, 0, nullptr, &len);
  if (rv != CKR_OK) return rv;
  if (len > sizeof buf) len = sizeof buf;  // the call ends the operation with CKR_BUFFER_TOO_SMALL kept
  rv = C_Sign(hSession, nullptr, 0, buf, &len);
  if (rv != CKR_OK) return rv;
  // The lower bound makes sure the whole header is there before it is copied out; the upper one
  // keeps the end pointer below inside buf.
  if (len < sizeof(CK_OTP_SIGNATURE_INFO) || len > sizeof buf) return CKR_FUNCTION_FAILED;
  CK_OTP_SIGNATURE_INFO info;
  std::memcpy(&info, buf, sizeof info);
  const unsigned char* begin = buf;
  const unsigned char* end = buf + len;
  const auto* params = reinterpret_cast<const unsigned char*>(info.pParams);
  // The parameter array must lie completely inside the bytes returned. Dividing first keeps the
  // later product from overflowing: with 24-byte entries and len 96, at most 4 entries pass, and 2
  // entries must start no later than offset 48.
  if (info.ulCount == 0 || info.ulCount > len / sizeof(CK_OTP_PARAM) || params < begin ||
      params > end - info.ulCount * sizeof(CK_OTP_PARAM))
    return CKR_FUNCTION_FAILED;
  for (CK_ULONG i = 0; i < info.ulCount; ++i) {
    CK_OTP_PARAM p;
    std::memcpy(&p, params + i * sizeof p, sizeof p);
    // Other parameters that come with the signature are skipped; the first CK_OTP_VALUE decides
    // the outcome.
    if (p.type != CK_OTP_VALUE) continue;
    const auto* v = static_cast<const unsigned char*>(p.pValue);
    // The value has to be exactly six bytes that also lie inside buf, so it may start at most six
    // bytes before the end. A failure leaves out unwritten.
    if (p.ulValueLen != 6 || v < begin || v > end - 6) return CKR_FUNCTION_FAILED;
    std::memcpy(out, v, 6);
    out[6] = 0;
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

VX_API CK_RV KRAL_OTP_Create(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  vx::Trace t(kOtp, "KRAL_OTP_Create");
  t.hex("hSession", hSession);
  t.enter();
  // Tested apart because pkcs11_CheckBadReadTemplate accepts a null template with count 0.
  if (ulCount == 0) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_RV rv = pkcs11_CheckBadReadTemplate(pTemplate, ulCount);
  if (rv == CKR_OK) rv = pkcs11_CheckDupTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return t.leave(rv);
  bool haveMech = false;
  // What a template leaves out keeps these starting values: counter 0, the default duration, and a
  // duration that may be changed.
  CK_ULONG counter = 0, duration = kDefaultDuration;
  CK_BBOOL maySet = CK_TRUE;
  const CK_ATTRIBUTE* key = nullptr;
  // The loop only checks and collects. The token is first asked once the whole template has been
  // accepted, so a bad attribute cannot leave a half-finished key.
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE* a = &pTemplate[i];
    CK_ULONG l = 0;
    CK_BBOOL b = 0;
    switch (a->type) {
      case KRALA_OTP_MECHANISM:
        if ((rv = pkcs11_getL(a, &l)) != CKR_OK) return t.leave(rv);
        if (l != KRAL_OTP_MECH_HOTP) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
        haveMech = true;
        break;
      case KRALA_OTP_COUNTER:
        if ((rv = pkcs11_getL(a, &counter)) != CKR_OK) return t.leave(rv);
        // CK_ULONG has 64 bits on many platforms, while counterBytes stores only the low 32.
        // Without this test 0x100000000 would silently become counter 0.
        if (counter > 0xFFFFFFFFUL) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
        break;
      case KRALA_OTP_DURATION:
        if ((rv = pkcs11_getL(a, &duration)) != CKR_OK) return t.leave(rv);
        break;
      case KRALA_OTP_KEY:
        // Only the pointer is kept, so the value is read straight from the caller's template when
        // the object is created.
        key = a;
        break;
      case KRALA_OTP_FLAG_5:
      case KRALA_OTP_FLAG_6:
      case KRALA_OTP_FLAG_7:
        if ((rv = pkcs11_getB(a, &b)) != CKR_OK) return t.leave(rv);
        // Flag 6 must be false and flags 5 and 7 true. For flag 6 a value of 1 makes both sides
        // true and is refused; for flag 5 a value of 0 makes both sides false and is refused as
        // well.
        if ((a->type == KRALA_OTP_FLAG_6) == (b != 0)) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
        break;
      case KRALA_OTP_MAY_SET_DURATION:
        if ((rv = pkcs11_getB(a, &maySet)) != CKR_OK) return t.leave(rv);
        // Any nonzero byte becomes CK_TRUE, as this byte is stored in the key object.
        maySet = maySet != 0 ? CK_TRUE : CK_FALSE;
        break;
      default:
        return t.leave(CK_RV(CKR_ATTRIBUTE_TYPE_INVALID));
    }
  }
  // Can only be decided after the loop, because the attributes may come in any order.
  if (!haveMech || key == nullptr) return t.leave(CK_RV(CKR_TEMPLATE_INCOMPLETE));
  CK_OBJECT_HANDLE existing = 0;
  rv = findObjectOTP(hSession, &existing);
  if (rv != CKR_OK) return t.leave(rv);
  // Keeps the rule of one HOTP key per token: an existing key is not replaced and has to be
  // destroyed first.
  if (existing != 0) return t.leave(CK_RV(KRALR_OTP_EXISTS));
  unsigned char counter8[8];
  counterBytes(counter, counter8);
  CK_ATTRIBUTE obj[] = {A(CKA_VALUE, key->pValue, key->ulValueLen),
                        A(CKA_CLASS, &kClassOtp, sizeof kClassOtp),
                        A(CKA_KEY_TYPE, &kKeyHotp, sizeof kKeyHotp),
                        A(CKA_TOKEN, &kTrue, 1),
                        A(VXCKA_OTP_DURATION, &duration, sizeof duration),
                        A(VXCKA_OTP_MAY_SET_DURATION, &maySet, 1),
                        A(CKA_SIGN, &kTrue, 1),
                        A(CKA_OTP_COUNTER, counter8, 8)};
  CK_OBJECT_HANDLE h = 0;
  // The count 8 has to follow the entries of obj. The new handle is not kept, because the other
  // calls find the key again by searching.
  return t.leave(C_CreateObject(hSession, obj, 8, &h));
}

VX_API CK_RV KRAL_OTP_Destroy(CK_SESSION_HANDLE hSession) noexcept {
  vx::Trace t(kOtp, "KRAL_OTP_Destroy");
  t.hex("hSession", hSession);
  t.enter();
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = findObjectOTP(hSession, &h);
  if (rv != CKR_OK) return t.leave(rv);
  if (h == 0) return t.leave(CK_RV(KRALR_OTP_NOT_FOUND));
  return t.leave(C_DestroyObject(hSession, h));
}

VX_API CK_RV KRAL_OTP_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  vx::Trace t(kOtp, "KRAL_OTP_SetAttributeValue");
  t.hex("hSession", hSession);
  t.enter();
  // The duration is the only attribute that can be changed here. A count of exactly 1 also makes
  // the next check refuse a null template, so pTemplate[0] can be read after it.
  if (ulCount != 1) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_RV rv = pkcs11_CheckBadReadTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return t.leave(rv);
  if (pTemplate[0].type != KRALA_OTP_DURATION) return t.leave(CK_RV(CKR_ATTRIBUTE_TYPE_INVALID));
  CK_ULONG duration = 0;
  // Checked before the search, so a value of the wrong length is reported as such even when the
  // token has no key.
  if ((rv = pkcs11_getL(&pTemplate[0], &duration)) != CKR_OK) return t.leave(rv);
  CK_OBJECT_HANDLE h = 0;
  rv = findObjectOTP(hSession, &h);
  if (rv != CKR_OK) return t.leave(rv);
  if (h == 0) return t.leave(CK_RV(KRALR_OTP_NOT_FOUND));
  CK_ATTRIBUTE a = A(VXCKA_OTP_DURATION, &duration, sizeof duration);
  // Whether the duration may be changed is not asked here; the caller gets the answer of
  // C_SetAttributeValue.
  return t.leave(C_SetAttributeValue(hSession, h, &a, 1));
}

VX_API CK_RV KRAL_OTP_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  vx::Trace t(kOtp, "KRAL_OTP_GetAttributeValue");
  t.hex("hSession", hSession);
  t.enter();
  if (ulCount == 0 || pTemplate == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_RV rv = pkcs11_CheckDupTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return t.leave(rv);
  CK_OBJECT_HANDLE h = 0;
  rv = findObjectOTP(hSession, &h);
  if (rv != CKR_OK) return t.leave(rv);
  if (h == 0) return t.leave(CK_RV(KRALR_OTP_NOT_FOUND));
  // Failures of single attributes are folded in here and the loop goes on, so one unreadable value
  // does not keep the others from being answered.
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE* a = &pTemplate[i];
    switch (a->type) {
      case KRALA_OTP_MECHANISM:
        // Needs no read: findObjectOTP matches only keys of type CKK_HOTP.
        pkcs11_setL(&result, a, KRAL_OTP_MECH_HOTP);
        break;
      case KRALA_OTP_COUNTER: {
        unsigned char c[8] = {};
        CK_ATTRIBUTE ca = A(CKA_OTP_COUNTER, c, sizeof c);
        rv = C_GetAttributeValue(hSession, h, &ca, 1);
        if (rv == CKR_OK && ca.ulValueLen != 8) rv = CKR_FUNCTION_FAILED;
        if (rv != CKR_OK) {
          // Folds the code without marking the attribute, so its length stays as the caller gave
          // it; pkcs11_attrError would overwrite it for some codes.
          pkcs11_foldError(&result, rv);
          break;
        }
        // Reverses counterBytes: a stored counter ending in 00 00 01 02 gives 258. The upper four
        // bytes are not looked at, since counterBytes writes zeros there.
        CK_ULONG v = (CK_ULONG(c[4]) << 24) | (CK_ULONG(c[5]) << 16) | (CK_ULONG(c[6]) << 8) | CK_ULONG(c[7]);
        pkcs11_setL(&result, a, v);
        break;
      }
      case KRALA_OTP_DURATION:
      case KRALA_OTP_MAY_SET_DURATION: {
        const bool duration = a->type == KRALA_OTP_DURATION;
        CK_ULONG v = 0;
        rv = readNumber(hSession, h, duration ? VXCKA_OTP_DURATION : VXCKA_OTP_MAY_SET_DURATION, &v);
        if (rv != CKR_OK) {
          pkcs11_foldError(&result, rv);
        } else if (duration) {
          pkcs11_setL(&result, a, v);
        } else {
          pkcs11_setB(&result, a, v != 0);
        }
        break;
      }
      case KRALA_OTP_FLAG_5:
      case KRALA_OTP_FLAG_7:
        // The same fixed values that KRAL_OTP_Create insists on, so attributes read here are
        // accepted there.
        pkcs11_setB(&result, a, true);
        break;
      case KRALA_OTP_FLAG_6:
        pkcs11_setB(&result, a, false);
        break;
      default:  // the key value is never given out; the attribute is left as given
        pkcs11_foldError(&result, CKR_ATTRIBUTE_TYPE_INVALID);
        break;
    }
  }
  return t.leave(result);
}

VX_API CK_RV KRAL_OTP_Execute(CK_SESSION_HANDLE hSession, CK_ULONG mode, CK_BYTE_PTR pOtp, CK_ULONG_PTR pulOtpLen) noexcept {
  vx::Trace t(kOtp, "KRAL_OTP_Execute");
  t.hex("hSession", hSession).num("mode", mode);
  t.enter();
  if (pulOtpLen == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = findObjectOTP(hSession, &h);
  if (rv != CKR_OK) return t.leave(rv);
  // Comes before the length query, so a query also reports a missing key.
  if (h == 0) return t.leave(CK_RV(KRALR_OTP_NOT_FOUND));
  // Saved first, because the next step replaces the caller's buffer size with the needed length,
  // which is then set for a query and for a short buffer alike.
  const CK_ULONG given = *pulOtpLen;
  *pulOtpLen = KRAL_OTP_LENGTH;
  if (pOtp == nullptr) return t.leave(CK_RV(CKR_OK));
  if (given < KRAL_OTP_LENGTH) return t.leave(CK_RV(CKR_BUFFER_TOO_SMALL));
  CK_FLAGS flags = 0;
  // The mode is examined only after the buffer checks, so a length query succeeds with any mode,
  // and a short buffer is refused before the counter can advance.
  const bool next = mode == KRAL_OTP_MODE_NEXT || mode == KRAL_OTP_MODE_NEXT_ALT;
  if (next) flags = CKF_NEXT_OTP;
  else if (mode == KRAL_OTP_MODE_NO_COUNTER) flags = CKF_EXCLUDE_COUNTER;
  else return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  // The next value advances the counter: on the host the mechanism steps the
  // stored counter and writes it back (CKF_NEXT_OTP). A token that computes
  // HOTP itself steps its own counter at every value and refuses the flag;
  // it is asked with no flags.
  rv = otpSignInit(hSession, h, CK_OTP_FLAGS, &flags, sizeof flags);
  // Only a refused parameter for a next value is tried again. In the mode without counter the
  // refusal is returned, since dropping CKF_EXCLUDE_COUNTER would ask for something else.
  if (rv == CKR_MECHANISM_PARAM_INVALID && next) {
    flags = 0;
    rv = otpSignInit(hSession, h, CK_OTP_FLAGS, &flags, sizeof flags);
  }
  if (rv != CKR_OK) return t.leave(rv);
  unsigned char out[7];
  rv = kralOtpSign(hSession, out);
  // The caller's buffer is written only after success; a failed signature leaves it as it was.
  if (rv == CKR_OK) std::memcpy(pOtp, out, sizeof out);
  return t.leave(rv);
}

VX_API CK_RV KRAL_OTP_GetMechanismList(CK_SLOT_ID slotID, CK_ULONG_PTR pMechanismList, CK_ULONG_PTR pulCount) noexcept {
  vx::Trace t(kOtp, "KRAL_OTP_GetMechanismList");
  t.num("slotID", slotID);
  t.enter();
  if (pulCount == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_MECHANISM_INFO info{};
  CK_RV rv = C_GetMechanismInfo(slotID, CKM_HOTP, &info);
  // A token without HOTP is not an error here but an empty list. Other failures, such as a wrong
  // slot, are passed on.
  if (rv == CKR_MECHANISM_INVALID) {
    *pulCount = 0;
    return t.leave(CK_RV(CKR_OK));
  }
  if (rv != CKR_OK) return t.leave(rv);
  // The capacity is saved before the count is set to 1, so a caller with no room still learns how
  // many entries are needed.
  const CK_ULONG given = *pulCount;
  *pulCount = 1;
  if (pMechanismList != nullptr) {
    if (given == 0) return t.leave(CK_RV(CKR_BUFFER_TOO_SMALL));
    pMechanismList[0] = KRAL_OTP_MECH_HOTP;
  }
  return t.leave(CK_RV(CKR_OK));
}

VX_API CK_RV KRAL_OTP_GetMechanismInfo(CK_SLOT_ID slotID, CK_ULONG mechanism, CK_ULONG_PTR pInfo) noexcept {
  vx::Trace t(kOtp, "KRAL_OTP_GetMechanismInfo");
  t.num("slotID", slotID).num("mechanism", mechanism);
  t.enter();
  // Tested before pInfo, so an unknown mechanism is reported even with a null pointer.
  if (mechanism != KRAL_OTP_MECH_HOTP) return t.leave(CK_RV(CKR_MECHANISM_INVALID));
  if (pInfo == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_MECHANISM_INFO info{};
  CK_RV rv = C_GetMechanismInfo(slotID, CKM_HOTP, &info);
  if (rv != CKR_OK) return t.leave(rv);
  // No length is passed in, so pInfo must have room for KRAL_OTP_MECHANISM_INFO_WORDS numbers.
  // Only the two key sizes come from the token; the other words are fixed, the 6 being the length
  // kralOtpSign demands of a value.
  const CK_ULONG words[KRAL_OTP_MECHANISM_INFO_WORDS] = {KRAL_OTP_MECH_HOTP, info.ulMinKeySize, info.ulMaxKeySize, 6,
                                                         kDefaultDuration, 109};
  std::memcpy(pInfo, words, sizeof words);
  return t.leave(CK_RV(CKR_OK));
}

VX_API CK_RV KRAL_Server_OTP_Calculate(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_BYTE_PTR pOtp,
                                       CK_ULONG_PTR pulOtpLen) noexcept {
  vx::Trace t(kOtp, "KRAL_Server_OTP_Calculate");
  t.enter();
  if (pulOtpLen == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  // Every value is read below, so a length without a value is refused here.
  CK_RV rv = pkcs11_CheckBadReadTemplate(pTemplate, ulCount);
  if (rv == CKR_OK) rv = pkcs11_CheckDupTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return t.leave(rv);
  const CK_ULONG given = *pulOtpLen;
  *pulOtpLen = KRAL_OTP_LENGTH;
  // A length query ends before the attributes are interpreted, so CKR_OK here does not mean that
  // the template is complete.
  if (pOtp == nullptr) return t.leave(CK_RV(CKR_OK));
  if (given < KRAL_OTP_LENGTH) return t.leave(CK_RV(CKR_BUFFER_TOO_SMALL));
  bool haveCounter = false, haveMech = false;
  CK_ULONG counter = 0;
  const CK_ATTRIBUTE* key = nullptr;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE* a = &pTemplate[i];
    CK_ULONG l = 0;
    if (a->type == KRALA_OTP_COUNTER) {
      if ((rv = pkcs11_getL(a, &counter)) != CKR_OK) return t.leave(rv);
      // The same 32-bit limit as in KRAL_OTP_Create, so that counterBytes loses nothing.
      if (counter > 0xFFFFFFFFUL) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
      haveCounter = true;
    } else if (a->type == KRALA_OTP_KEY) {
      key = a;
    } else if (a->type == KRALA_OTP_MECHANISM) {
      if ((rv = pkcs11_getL(a, &l)) != CKR_OK) return t.leave(rv);
      // The codes differ from KRAL_OTP_Create: another mechanism is CKR_MECHANISM_INVALID here,
      // and an unknown attribute type below is CKR_TEMPLATE_INCONSISTENT.
      if (l != KRAL_OTP_MECH_HOTP) return t.leave(CK_RV(CKR_MECHANISM_INVALID));
      haveMech = true;
    } else {
      return t.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
    }
  }
  // No default counter is assumed here, unlike at creation. The test also guarantees that key is
  // set before its length is read.
  if (!haveCounter || !haveMech || key == nullptr) return t.leave(CK_RV(CKR_TEMPLATE_INCOMPLETE));
  // The key sizes a host HOTP key may have (those of the virtual token).
  if (key->ulValueLen < kHostHotpMinKey || key->ulValueLen > kHostHotpMaxKey)
    return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  {
    // Only the initialisation is checked; nothing of the module's state is
    // used. The value is computed on the host without a key object, so
    // parallel calls and OTP keys of other sessions do not meet.
    PkcsCall call;
    if (!call.ok()) return t.leave(call.result());
    (void)call.finish(CKR_OK);
  }
  unsigned char counter8[8];
  counterBytes(counter, counter8);
  CryptoContext h;
  // Cleared first because vxCryptoFree runs below even when the initialisation fails, and it must
  // then find defined contents.
  vxZeroMemory(&h, long(sizeof h));
  unsigned char mac[20];
  int n = 0;
  unsigned char out[6];
  // HMAC-SHA-1 of the 8-byte counter under the key, then shortened to the six-byte value. Each
  // step runs only if the ones before it succeeded, so every outcome reaches the same cleanup.
  unsigned long crv = vxCryptoHmacInit(&h, vxCryptoAlgSHA1, key->pValue, int(key->ulValueLen));
  if (crv == 0) crv = vxCryptoHmacUpdate(&h, counter8, 8);
  if (crv == 0) crv = vxCryptoHmacResult(&h, mac, &n);
  // vxCryptoDigitalHOTP receives no length, so a MAC of another size than 20 bytes has to be
  // stopped here.
  if (crv == 0 && n != int(sizeof mac)) crv = 1;
  if (crv == 0) crv = vxCryptoDigitalHOTP(mac, out);
  vxCryptoFree(&h);
  // The MAC determines the password, so it is wiped before the result is examined and on failure
  // too.
  vxZeroMemory(mac, long(sizeof mac));
  if (crv != 0) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  std::memcpy(pOtp, out, sizeof out);
  // Six bytes and a zero byte, the same layout kralOtpSign produces, so a server can compare the
  // two results directly.
  pOtp[6] = 0;
  return t.leave(CK_RV(CKR_OK));
}
