// The mechanism table, the mechanism queries, random numbers and the HOTP
// mechanism (see mech.h).
#include "PKCS11/mech.h"

#include <openssl/crypto.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "TOOL/trace.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxprop.h"

namespace {

constexpr const char* kComponent = "PKCS11.mechanism";

constexpr CK_FLAGS kSV = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kRsa = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER |
                          CKF_WRAP | CKF_UNWRAP;

// "MechHardwareOnly": all bits set until the first use reads it.
std::atomic<uint32_t> g_hardwareOnly{0xFFFFFFFFu};

}  // namespace

// Rows are looked up and listed in this order. The array is sized by MECHANISM_ROWS, so a surplus
// row does not compile, while a missing one leaves a zero-filled row at the end that reads as an
// RSA mechanism with no flags. Adding or removing a row means changing the constant in mech.h as
// well.
const MechanismDef mechanisms[MECHANISM_ROWS] = {
    {CKM_DES_MAC, CKK_DES, kSV, 0},
    {CKM_DES_MAC_GENERAL, CKK_DES, kSV, 0},
    {CKM_DES3_MAC, CKK_DES3, kSV, 0},
    {CKM_DES3_MAC_GENERAL, CKK_DES3, kSV, 0},
    {CKM_AES_MAC, CKK_AES, kSV, 0},
    {CKM_AES_MAC_GENERAL, CKK_AES, kSV, 0},
    {CKM_HOTP, CKK_HOTP, kSV, 1},
    {CKM_RC4, CKK_RC4, CKF_ENCRYPT | CKF_DECRYPT, 0},
    {CKM_DES_ECB, CKK_DES, kCipher, 0},
    {CKM_DES_CBC, CKK_DES, kCipher, 0},
    {CKM_DES_CBC_PAD, CKK_DES, kCipher, 0},
    {CKM_DES3_ECB, CKK_DES3, kCipher, 0},
    {CKM_DES3_CBC, CKK_DES3, kCipher, 0},
    {CKM_DES3_CBC_PAD, CKK_DES3, kCipher, 0},
    {CKM_AES_ECB, CKK_AES, kCipher, 0},
    {CKM_AES_CBC, CKK_AES, kCipher, 0},
    {CKM_AES_CBC_PAD, CKK_AES, kCipher, 0},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, CKF_GENERATE_KEY_PAIR, 0},
    {CKM_RSA_PKCS, CKK_RSA, kRsa, 1},
    {CKM_RSA_X_509, CKK_RSA, kRsa, 1},
    {CKM_MD5_RSA_PKCS, CKK_RSA, kSV, 0},
    {CKM_SHA1_RSA_PKCS, CKK_RSA, kSV, 0},
    {CKM_SHA256_RSA_PKCS, CKK_RSA, kSV, 0},
    {CKM_RC4_KEY_GEN, CKK_RC4, CKF_GENERATE, 0},
    {CKM_DES_KEY_GEN, CKK_DES, CKF_GENERATE, 0},
    {CKM_DES2_KEY_GEN, CKK_DES2, CKF_GENERATE, 0},
    {CKM_DES3_KEY_GEN, CKK_DES3, CKF_GENERATE, 0},
    {CKM_AES_KEY_GEN, CKK_AES, CKF_GENERATE, 0},
    {CKM_PBE_SHA1_RC4_128, CKK_RC4, CKF_GENERATE, 0},
    {CKM_PBE_SHA1_RC4_40, CKK_RC4, CKF_GENERATE, 0},
    {CKM_PBE_SHA1_DES3_EDE_CBC, CKK_DES3, CKF_GENERATE, 0},
    {CKM_PBE_SHA1_DES2_EDE_CBC, CKK_DES2, CKF_GENERATE, 0},
    {CKM_PBA_SHA1_WITH_SHA1_HMAC, CKK_GENERIC_SECRET, CKF_GENERATE, 0},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, CKF_GENERATE, 0},
    {CKM_PBE_MD5_DES_CBC, CKK_DES, CKF_GENERATE, 0},
    {CKM_PKCS5_PBKD2, kAnyKeyType, CKF_GENERATE, 0},
    {CKM_MD5_HMAC_GENERAL, kAnyKeyType, kSV, 0},
    {CKM_MD5_HMAC, kAnyKeyType, kSV, 0},
    {CKM_SHA_1_HMAC_GENERAL, kAnyKeyType, kSV, 0},
    {CKM_SHA_1_HMAC, kAnyKeyType, kSV, 0},
    {CKM_MD5, kAnyKeyType, CKF_DIGEST, 0},
    {CKM_SHA_1, kAnyKeyType, CKF_DIGEST, 0},
    {CKM_SHA256, kAnyKeyType, CKF_DIGEST, 0},
    {VXCKM_PIN_DES3_KEY_GEN, CKK_DES3, CKF_GENERATE, 0},
};

// ---- Predicates ---------------------------------------------------------------------

int hardwareMechOnly() noexcept {
  // Relaxed order is enough because no other data is published through this word; threads that
  // race on the first use each read the property and store what they got.
  uint32_t v = g_hardwareOnly.load(std::memory_order_relaxed);
  if (v == 0xFFFFFFFFu) {
    int value = 0;
    // An unreadable property counts as 0, which leaves all key types open.
    if (vxPropGetInt("MechHardwareOnly", &value) != 0) value = 0;
    // A configured -1 has the same bits as the "not read yet" mark, so it is stored as 1. It still
    // means "on", and the property is not read again at each call.
    v = uint32_t(value) == 0xFFFFFFFFu ? 1u : uint32_t(value);
    g_hardwareOnly.store(v, std::memory_order_relaxed);
  }
  return int(v);
}

void mechForgetHardwareOnly() noexcept { g_hardwareOnly.store(0xFFFFFFFFu, std::memory_order_relaxed); }

// kAnyKeyType is neither RSA nor HOTP, so a nonzero "MechHardwareOnly" also hides the digest, HMAC
// and PBKDF2 rows. Of the 44 rows, 7 then remain: HOTP and the six RSA ones.
bool validKeyType(CK_KEY_TYPE keyType) noexcept {
  if (keyType == CKK_RSA || keyType == CKK_HOTP) return true;
  return hardwareMechOnly() == 0;
}

const MechanismDef* findMechanism(CK_MECHANISM_TYPE type) noexcept {
  for (const MechanismDef& row : mechanisms) {
    // A row hidden by validKeyType looks the same to the caller as a mechanism that is not in the
    // table.
    if (row.mechanism == type && validKeyType(row.keyType)) return &row;
  }
  return nullptr;
}

bool mechanismForKeyType(const MechanismDef* row, CK_KEY_TYPE keyType) noexcept {
  if (row->keyType == kAnyKeyType || row->keyType == keyType) return true;
  // The fit goes one way only: a DES2 key passes a DES3 row, but a DES3 key does not pass the row
  // of CKM_DES2_KEY_GEN.
  if (row->keyType == CKK_DES3 && keyType == CKK_DES2) return true;
  vx::Trace t(kComponent, "mechanismForKeyType");
  t.hex("mechKeyType", row->keyType).hex("keyType", keyType).out("Mechanism doesn't fit key type");
  return false;
}

CK_RV mechGetCaps(PkcsToken* token, HardwareCaps* caps) noexcept {
  // Cleared before anything else, so the early CKR_OK returns hand out zeros. Callers read a zero
  // field as "the token does not do this" and take the host path or the default sizes.
  std::memset(caps, 0, sizeof *caps);
  if (isVirtualToken(token)) return CKR_OK;
  const TokenEngine* e = token->tokenEngine;
  if (e == nullptr || e->GetHardwareCaps == nullptr) return CKR_OK;
  return e->GetHardwareCaps(&token->context, caps);
}

CK_RV checkStrictFips(PkcsObject* key, CK_MECHANISM_TYPE mechanism, int anyMechanism) noexcept {
  // With anyMechanism 0, everything except raw RSA passes here, before the engine is asked for its
  // capabilities.
  if (anyMechanism == 0 && mechanism != CKM_RSA_X_509) return CKR_OK;
  PkcsToken* token = key->token;
  if (isVirtualToken(token)) return CKR_OK;
  HardwareCaps caps;
  if (mechGetCaps(token, &caps) != CKR_OK) return CKR_OK;
  if (key->session != nullptr) return CKR_OK;  // a session object
  // Both capabilities must be set for a refusal: a strict-FIPS token without RSA private-key
  // support does not restrict the key here.
  if (caps.rsaPrivate == 0 || caps.strictFips == 0) return CKR_OK;
  return CKR_MECHANISM_INVALID;
}

namespace {

CK_RV keyTypeSupported(PkcsToken* token, CK_KEY_TYPE keyType) noexcept {
  // An engine without this entry point counts as supporting each key type. Both callers leave out
  // the virtual token and the kAnyKeyType rows before asking.
  const TokenEngine* e = token->tokenEngine;
  if (e == nullptr || e->GetKeyTypeSupported == nullptr) return CKR_OK;
  return e->GetKeyTypeSupported(&token->context, keyType);
}

void logMechInfo(vx::Trace& t, const CK_MECHANISM_INFO* i) noexcept {
  t.leaving().hex("s->flags", i->flags).num("s->ulMinKeySize", i->ulMinKeySize).num("s->ulMaxKeySize",
                                                                                     i->ulMaxKeySize);
}

}  // namespace

// ---- Mechanism queries ------------------------------------------------------------------

VX_API CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                CK_ULONG_PTR pulCount) {
  vx::Trace t(kComponent, "C_GetMechanismList");
  t.num("slotID", slotID).ptr("pMechanismList", pMechanismList).enter();
  PkcsCall call;
  // A call that could not start returns its own result and is not finished. After this point each
  // return goes through call.finish, and a new early return must do the same.
  if (!call.ok()) return t.leave(call.result());
  if (pulCount == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  CK_RV rv = call.enterSlot(slotID);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  bool virt = isVirtualToken(token);
  bool strictFips = false;
  if (!virt) {
    HardwareCaps caps;
    if (mechGetCaps(token, &caps) == CKR_OK) strictFips = caps.strictFips != 0;
  }
  // The capacity is taken from *pulCount before the total overwrites it. For a size query (null
  // list) the value is read but has no effect.
  CK_ULONG capacity = *pulCount, count = 0;
  for (const MechanismDef& row : mechanisms) {
    if (!validKeyType(row.keyType)) continue;
    if (!virt) {
      // Rows for any key type skip the engine question, since kAnyKeyType is a marker of this
      // table and not a key type an engine could know.
      if (row.keyType != kAnyKeyType && keyTypeSupported(token, row.keyType) != CKR_OK) continue;
      if (row.mechanism == CKM_RSA_X_509 && strictFips) continue;
    }
    // Counting goes on when the list is full, so the caller learns the size it needs. With room
    // for 10 and 44 usable rows, 10 entries are written, *pulCount becomes 44 and the result is
    // CKR_BUFFER_TOO_SMALL.
    if (pMechanismList != nullptr && count < capacity) pMechanismList[count] = row.mechanism;
    ++count;
  }
  rv = CKR_OK;
  if (pMechanismList != nullptr && capacity < count) rv = CKR_BUFFER_TOO_SMALL;
  *pulCount = count;
  t.leaving().num("*pulCount", count);
  return t.leave(call.finish(rv));
}

VX_API CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  vx::Trace t(kComponent, "C_GetMechanismInfo");
  t.num("slotID", slotID).hex("type", type).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pInfo == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  CK_RV rv = call.enterSlot(slotID);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  const MechanismDef* row = findMechanism(type);
  if (row == nullptr) return t.leave(call.finish(CKR_MECHANISM_INVALID));
  CK_FLAGS flags = row->flags;
  HardwareCaps caps;
  // The switch below reads caps for RSA and HOTP even when the token was not asked, as with the
  // virtual token; the zeros then select the default sizes.
  std::memset(&caps, 0, sizeof caps);
  if (row->keyType != kAnyKeyType && !isVirtualToken(token)) {
    // A key type the token does not support hides the mechanism, as the
    // mechanism list does.
    if (keyTypeSupported(token, row->keyType) != CKR_OK) return t.leave(call.finish(CKR_MECHANISM_INVALID));
    // Only the RSA and HOTP cases below use the capabilities, so other key types spare the engine
    // call and cannot fail because of it.
    if (row->keyType == CKK_RSA || row->keyType == CKK_HOTP) {
      rv = mechGetCaps(token, &caps);
      if (rv != CKR_OK) return t.leave(call.finish(rv));
      if (type == CKM_RSA_X_509 && caps.strictFips != 0) return t.leave(call.finish(CKR_MECHANISM_INVALID));
    }
  }
  // The unit depends on the key type: RSA, RC4 and generic secrets are given in bits, DES and AES
  // in bytes. Rows for any key type keep 0 and 0.
  CK_ULONG minSize = 0, maxSize = 0;
  switch (row->keyType) {
    case CKK_RSA:
      // Each limit falls back on its own: an engine that reports a maximum of 4096 and no minimum
      // gives 512 to 4096.
      minSize = caps.rsaMinKeyBitSize != 0 ? caps.rsaMinKeyBitSize : 512;
      maxSize = caps.rsaMaxKeyBitSize != 0 ? caps.rsaMaxKeyBitSize : 2048;
      if (caps.rsaPrivate != 0) flags |= CKF_HW;
      break;
    case CKK_GENERIC_SECRET:
    case CKK_RC4:
      // The password-based mechanisms have one fixed key length, so minimum and maximum are equal;
      // the other RC4 and generic-secret mechanisms take the wide range.
      if (type == CKM_PBE_SHA1_RC4_40) minSize = maxSize = 40;
      else if (type == CKM_PBA_SHA1_WITH_SHA1_HMAC) minSize = maxSize = 160;
      else if (type == CKM_PBE_SHA1_RC4_128) minSize = maxSize = 128;
      else minSize = 8, maxSize = 2048;
      break;
    case CKK_DES: minSize = maxSize = 8; break;
    case CKK_DES2: minSize = maxSize = 16; break;
    case CKK_DES3: minSize = maxSize = 24; break;
    case CKK_AES: minSize = 16, maxSize = 32; break;
    case CKK_HOTP:
      // Unlike RSA, both sizes come from the engine as soon as it reports HOTP, even if one of
      // them is 0. The range 20 to 32 belongs to the host computation.
      minSize = caps.hotp != 0 ? caps.hotpMinKeySize : 20;
      maxSize = caps.hotp != 0 ? caps.hotpMaxKeySize : 32;
      if (caps.hotp != 0) flags |= CKF_HW;
      break;
    default: break;
  }
  pInfo->ulMinKeySize = minSize;
  pInfo->ulMaxKeySize = maxSize;
  pInfo->flags = flags;
  logMechInfo(t, pInfo);
  return t.leave(call.finish(CKR_OK));
}

// ---- Random numbers ---------------------------------------------------------------------

VX_API CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  vx::Trace t(kComponent, "C_SeedRandom");
  t.hex("hSession", hSession).num("ulSeedLen", ulSeedLen).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  // A null pointer is accepted together with length 0. Beyond this check the seed is not read:
  // CKR_OK says that the session was usable.
  if (pSeed == nullptr && ulSeedLen != 0) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  // A session that is formatting its token is reported as if its handle did not exist.
  if (rv == CKR_OK && s->formatting != 0) rv = CKR_SESSION_HANDLE_INVALID;
  return t.leave(call.finish(rv));
}

VX_API CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  vx::Trace t(kComponent, "C_GenerateRandom");
  t.hex("hSession", hSession).num("ulRandomLen", ulRandomLen).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pRandomData == nullptr && ulRandomLen != 0) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  if (s->formatting != 0) return t.leave(call.finish(CKR_SESSION_HANDLE_INVALID));
  PkcsToken* token = call.token();
  HardwareCaps caps;
  rv = mechGetCaps(token, &caps);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  const TokenEngine* e = token->tokenEngine;
  // The engine is used only when it both reports the capability and has the entry point. The
  // virtual token reports zero capabilities and so gets the host generator.
  if (caps.rndGenerate != 0 && e != nullptr && e->GenerateRandom != nullptr) {
    rv = e->GenerateRandom(&token->context, pRandomData, ulRandomLen);
  } else {
    // The host generator, in pieces that fit its int length.
    CK_ULONG done = 0;
    while (rv == CKR_OK && done < ulRandomLen) {
      CK_ULONG n = ulRandomLen - done;
      // One piece is at most 1 GiB, below the largest int. A request of 0x90000000 bytes runs as
      // 0x40000000, 0x40000000 and 0x10000000; a request of 0 bytes skips the loop and succeeds.
      if (n > 0x40000000UL) n = 0x40000000UL;
      if (vxCryptoRandomGenerate(nullptr, pRandomData + done, int(n)) != 0) rv = CKR_FUNCTION_FAILED;
      done += n;
    }
  }
  return t.leave(call.finish(rv));
}

// ---- HOTP ---------------------------------------------------------------------------------

namespace {

// The image of the result in the caller's buffer. Its size must be taken from kOtpOutputLen and
// offsetof, not from sizeof: with 8-byte pointers and CK_ULONG the value starts at 40 and ends at
// 46, but tail padding makes the struct 48 bytes.
struct OtpLayout {
  CK_OTP_SIGNATURE_INFO info;
  CK_OTP_PARAM param;
  unsigned char value[6];
};

unsigned char* otpValueArea(unsigned char* out) noexcept { return out + offsetof(OtpLayout, value); }

}  // namespace

CK_RV otpMechInit(PkcsSession* session, PkcsObject* key, OperationState* slot, CK_MECHANISM_PTR pMechanism) noexcept {
  vx::Trace t(kComponent, "otpMechInit");
  t.enter();
  if (pMechanism->mechanism != CKM_HOTP) return t.leave(CK_RV(CKR_KEY_TYPE_INCONSISTENT));
  // The length must match exactly; a longer block is refused too.
  if (pMechanism->ulParameterLen != sizeof(CK_OTP_PARAMS) || pMechanism->pParameter == nullptr)
    return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
  CK_OTP_PARAMS params;
  std::memcpy(&params, pMechanism->pParameter, sizeof params);
  if (params.ulCount != 0 && params.pParams == nullptr) return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
  // Bounds the loop over the caller's array; entries that are later ignored count as well.
  if (params.ulCount > 64) return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
  // These point into the caller's array and are valid only during this call, so what is needed
  // later is copied into the slot.
  const CK_OTP_PARAM* counter = nullptr;
  const CK_OTP_PARAM* flagsParam = nullptr;
  const CK_OTP_PARAM* outLen = nullptr;
  for (CK_ULONG i = 0; i < params.ulCount; ++i) {
    const CK_OTP_PARAM& p = params.pParams[i];
    // CK_OTP_VALUE is what the mechanism produces, so it is not accepted as input.
    if (p.type > CK_OTP_OUTPUT_LENGTH || p.type == CK_OTP_VALUE) return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
    // Selects the pointer that remembers this type. If it is already set, the type came twice and
    // the list is refused instead of one entry silently winning.
    const CK_OTP_PARAM** seen = nullptr;
    if (p.type == CK_OTP_COUNTER) seen = &counter;
    else if (p.type == CK_OTP_FLAGS) seen = &flagsParam;
    else if (p.type == CK_OTP_OUTPUT_LENGTH) seen = &outLen;
    if (seen == nullptr) continue;  // PIN, challenge and time are not used
    if (*seen != nullptr) return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
    if (p.pValue == nullptr && p.ulValueLen != 0) return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
    *seen = &p;
  }
  if (outLen != nullptr) {
    CK_ULONG v = 0;
    if (outLen->ulValueLen != sizeof(CK_ULONG) || outLen->pValue == nullptr)
      return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
    std::memcpy(&v, outLen->pValue, sizeof v);
    // The result layout has room for exactly six value bytes, so a request for another length is
    // refused.
    if (v != 6) return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
  }
  // Clears what an earlier operation left in the slot; otpMechFinal steers by these fields alone.
  slot->otpOnToken = slot->otpExcludeCounter = slot->otpNextOtp = slot->otpCounterGiven = 0;
  std::memset(slot->otpCounter, 0, sizeof slot->otpCounter);
  if (flagsParam != nullptr) {
    CK_FLAGS f = 0;
    if (flagsParam->ulValueLen != sizeof(CK_FLAGS) || flagsParam->pValue == nullptr)
      return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
    std::memcpy(&f, flagsParam->pValue, sizeof f);
    slot->otpExcludeCounter = uint32_t(f & CKF_EXCLUDE_COUNTER);
    slot->otpNextOtp = uint32_t(f & CKF_NEXT_OTP);
  }
  // A counter passed for a key whose counter requirement reads 0 is ignored, not refused, and its
  // length is not checked.
  if (counter != nullptr && obRead(key, CKA_OTP_COUNTER_REQUIREMENT) != 0) {
    if (slot->otpNextOtp != 0 || counter->ulValueLen != 8 || counter->pValue == nullptr)
      return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
    std::memcpy(slot->otpCounter, counter->pValue, 8);
    slot->otpCounterGiven = 1;
  }
  // Together with the test above, at most one of the three counter choices survives: no counter,
  // the next counter or a given counter. With none of them the counter stored in the key is used.
  if (slot->otpExcludeCounter != 0 && (slot->otpNextOtp != 0 || slot->otpCounterGiven != 0))
    return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
  // Only a token object can be computed by the token; the key of a session object is always
  // handled on the host.
  if (key->session == nullptr) {
    HardwareCaps caps;
    CK_RV rv = mechGetCaps(key->token, &caps);
    if (rv != CKR_OK) return t.leave(rv);
    if (caps.hotp != 0) slot->otpOnToken = 1;
  }
  if (slot->otpOnToken == 0) {
    // Applies to each HOTP computed on the host, although otpMechFinal writes to the key only for
    // the next-OTP choice.
    if (session->readOnly != 0) return t.leave(CK_RV(CKR_SESSION_READ_ONLY));
    TemplateAttr value;
    aInit(&value, CKA_VALUE);
    CK_RV rv = obAllocAndReadAttr(key, &value, CKA_VALUE);
    if (rv == CKR_OK && (value.size < 0 || value.error != 0)) rv = CKR_KEY_HANDLE_INVALID;
    // The key value is needed only here: the slot keeps the keyed HMAC-SHA1 context, from which
    // otpMechFinal computes.
    if (rv == CKR_OK && vxCryptoHmacInit(&slot->ctx, vxCryptoAlgSHA1, value.data, value.size) != 0)
      rv = CKR_KEY_HANDLE_INVALID;
    aFree(&value);  // wipes the copy of the key value
    if (rv != CKR_OK) return t.leave(rv);
  } else if (slot->otpNextOtp != 0 || slot->otpCounterGiven != 0) {
    // CalculateOTP receives only the exclude-counter flag, so a next or given counter could not be
    // passed on to the token.
    return t.leave(CK_RV(CKR_MECHANISM_PARAM_INVALID));
  }
  // Set last, so a failed init leaves the slot's mechanism unchanged.
  slot->mechanism = CKM_HOTP;
  return t.leave(CK_RV(CKR_OK));
}

CK_RV otpMechFinal(PkcsToken* token, OperationState* slot, unsigned char* pOut, CK_ULONG* pulOutLen) noexcept {
  vx::Trace t(kComponent, "otpMechFinal");
  t.enter();
  // The key is looked up again by its handle, as the object may be gone since the init.
  PkcsObject* key = findPkcsObject(token, slot->hKey);
  if (key == nullptr) return t.leave(CK_RV(CKR_OBJECT_HANDLE_INVALID));
  CK_ULONG avail = *pulOutLen;
  *pulOutLen = kOtpOutputLen;
  // A size query ends before any computation, as does a buffer that is too small, so neither
  // advances the counter.
  if (pOut == nullptr) return t.leave(CK_RV(CKR_OK));
  if (avail < kOtpOutputLen) return t.leave(CK_RV(CKR_BUFFER_TOO_SMALL));
  OtpLayout lay;
  std::memset(&lay, 0, sizeof lay);
  // The pointers of the structure point into the caller's own buffer.
  lay.info.pParams = reinterpret_cast<CK_OTP_PARAM*>(pOut + offsetof(OtpLayout, param));
  lay.info.ulCount = 1;
  lay.param.type = CK_OTP_VALUE;
  lay.param.pValue = otpValueArea(pOut);
  lay.param.ulValueLen = 6;
  // Copied as bytes because the caller's buffer need not be aligned for the structures. The
  // embedded pointers refer to this buffer, so a copy of the result made elsewhere still points
  // back here.
  std::memcpy(pOut, &lay, offsetof(OtpLayout, value));
  unsigned char* value = otpValueArea(pOut);
  if (slot->otpOnToken != 0) {
    const TokenEngine* e = token->tokenEngine;
    if (e == nullptr || e->CalculateOTP == nullptr) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
    return t.leave(e->CalculateOTP(&token->context, slot->otpExcludeCounter, value));
  }
  unsigned char counter[8] = {};
  if (slot->otpExcludeCounter != 0) {
    // zero counter
  } else if (slot->otpCounterGiven != 0) {
    std::memcpy(counter, slot->otpCounter, 8);
  } else {
    TemplateAttr c;
    aInit(&c, CKA_OTP_COUNTER);
    CK_RV rv = obAllocAndReadAttr(key, &c, CKA_OTP_COUNTER);
    // The counter must be exactly 8 bytes, the length the HMAC input and the increment below rely
    // on.
    if (rv == CKR_OK && (c.error != 0 || c.size != 8)) rv = CKR_FUNCTION_FAILED;
    if (rv == CKR_OK) std::memcpy(counter, c.data, 8);
    aFree(&c);
    if (rv != CKR_OK) return t.leave(rv);
  }
  if (slot->otpNextOtp != 0) {
    // Adds one to a big-endian number, carrying while a byte wraps to 0: an ending of 00 FF
    // becomes 01 00. Eight FF bytes wrap to all zero.
    for (int i = 7; i >= 0; --i) {
      if (++counter[i] != 0) break;
    }
  }
  unsigned char mac[20];
  int n = 0;
  CryptoContext h = slot->ctx;  // the keyed context stays for another call
  unsigned long crv = vxCryptoHmacUpdate(&h, counter, 8);
  if (crv == 0) crv = vxCryptoHmacResult(&h, mac, &n);
  // Writes the six value bytes straight into the caller's buffer, behind the structures copied
  // above.
  if (crv == 0) crv = vxCryptoDigitalHOTP(mac, value);
  vxCryptoFree(&h);
  OPENSSL_cleanse(mac, sizeof mac);
  if (crv != 0) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  // Without the next-OTP choice the stored counter stays as it is, so a repeated call gives the
  // same value.
  if (slot->otpNextOtp == 0) return t.leave(CK_RV(CKR_OK));
  Template w;
  tInit(&w);
  // Stores the counter that was just used: a stored 7 gives the value for 8, and 8 is saved.
  // Writing after the computation means that a failed computation does not use up a counter.
  CK_RV rv = tAddAttr(&w, CKA_OTP_COUNTER, counter, 8, nullptr);
  if (rv == CKR_OK) rv = obWriteRaw(key, &w);
  tFree(&w);
  return t.leave(rv);
}

CK_RV otpMechVerify(const unsigned char* computed, const unsigned char* pSignature, CK_ULONG ulSignatureLen) noexcept {
  // The signature to check is a single CK_OTP_PARAM, not the CK_OTP_SIGNATURE_INFO layout that
  // otpMechFinal produces.
  if (pSignature == nullptr || ulSignatureLen != sizeof(CK_OTP_PARAM)) return CKR_SIGNATURE_INVALID;
  CK_OTP_PARAM p;
  std::memcpy(&p, pSignature, sizeof p);
  if (p.ulValueLen != 6 || p.pValue == nullptr) return CKR_SIGNATURE_INVALID;
  // computed must be a buffer filled by otpMechFinal, as the value is taken from its place in that
  // layout. CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell
  // how many digits were right.
  return CRYPTO_memcmp(p.pValue, computed + offsetof(OtpLayout, value), 6) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}
