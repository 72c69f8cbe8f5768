// KRAL template helpers, library, slot and token information, token search,
// location and naming, and the battery calls. Everything goes through the
// module's exported calls except the token-object reads of
// KRAL_GetTokenInfo, which run one attribute at a time in a call frame of
// their own on the slot's token.
#include "PKCS11/kral.h"

#include <strings.h>

#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/pkcs.h"
#include "TOOL/trace.h"
#include "varnex/kral.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kToken = "PKCS11.KRAL.token";
constexpr const char* kBattery = "PKCS11.KRAL.battery";
// Size of the stack buffer KRAL_GetSlotInfo hands out for the reader name; a longer length
// reported for the name is cut back to it.
constexpr CK_ULONG kDescriptionBuffer = 256;

// These four types are answered from one CK_TOKEN_INFO. The chain in KRAL_GetTokenInfo ends in a
// plain else that takes the type left over for KRALA_PIN_INITIALIZED, so a type added here needs
// its own branch there.
bool isRvInfoType(CK_ATTRIBUTE_TYPE type) noexcept {
  return type == KRALA_FW_VERSION || type == KRALA_HW_VERSION || type == KRALA_SERIAL || type == KRALA_PIN_INITIALIZED;
}

// Types that KRAL_GetTokenInfo passes on unchanged to the token object through readKralAttr. A
// type missing here is answered with CKR_ATTRIBUTE_TYPE_INVALID unless another branch there takes
// it.
bool isTokenObjectType(CK_ATTRIBUTE_TYPE type) noexcept {
  switch (type) {
    case CKA_LABEL:
    case VXCKA_PRODUCT_NAME:
    case VXCKA_MODEL:
    case VXCKA_FW_REVISION:
    case VXCKA_HW_INTERNAL:
    case VXCKA_PRODUCTION_DATE:
    case VXCKA_CASE_MODEL:
    case VXCKA_TOKEN_ID:
    case VXCKA_CARD_ID:
    case VXCKA_CARD_TYPE:
    case VXCKA_CARD_VERSION:
    case VXCKA_COLOR:
    case VXCKA_RETRY_USER:
    case VXCKA_RETRY_SO:
    case VXCKA_RETRY_USER_MAX:
    case VXCKA_RETRY_SO_MAX:
    case VXCKA_HAS_LCD:
    case VXCKA_MASS_STORAGE_SECURED:
      return true;
    default:
      // A numeric range with both ends included, so it depends on the order of the constant
      // values: a new constant placed between the two is accepted without a change here.
      return type >= VXCKA_HAS_SO && type <= VXCKA_MASS_STORAGE_PRESENT;
  }
}

// One token-object attribute of the slot's token, read inside the module.
CK_RV readKralAttr(CK_SLOT_ID slotID, CK_ATTRIBUTE* attr) noexcept {
  vx::Trace t(kToken, "readKralAttr");
  t.num("slotID", slotID).hex("attr", attr->type);
  t.enter();
  PkcsCall call;
  // Once the frame is accepted, every return below passes its code through call.finish.
  if (!call.ok()) return t.leave(call.result());
  TemplateHolder th;
  // Imported before the slot is entered, so a template that cannot be imported fails without the
  // token being involved.
  CK_RV rv = tImport(th.get(), attr, 1);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  rv = call.enterSlot(slotID);
  if (rv == CKR_OK) {
    PkcsToken* token = call.token();
    // A virtual token is answered like a wrong slot. KRAL_GetTokenInfo folds that code as an
    // ordinary error, and the caller's attribute stays as given because nothing is exported.
    if (isVirtualToken(token)) {
      rv = CKR_SLOT_ID_INVALID;
    } else {
      PkcsObject* to = to_Object(token);
      rv = to == nullptr ? CKR_FUNCTION_FAILED : obReadTemplate(to, th.get());
    }
    // The three errors listed concern the attribute itself, so its state goes back to the caller
    // together with the code. After other failures the holder has no answer worth copying and the
    // attribute is not touched.
    if (rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL)
      tExport(th.get(), attr, 1);
  }
  return t.leave(call.finish(rv));
}

}  // namespace

// ---- Template helpers -------------------------------------------------------------

CK_RV pkcs11_CheckBadReadTemplate(const CK_ATTRIBUTE* t, CK_ULONG count) noexcept {
  // A null template with count 0 passes, so a call that needs at least one attribute has to test
  // the count itself, as KRAL_OTP_Create does.
  if (t == nullptr) return count != 0 ? CKR_ARGUMENTS_BAD : CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (t[i].ulValueLen != 0 && t[i].pValue == nullptr) return CKR_ARGUMENTS_BAD;
  }
  return CKR_OK;
}

// Compares every pair once: three attributes give the pairs 0-1, 0-2 and 1-2. The trace is built
// only when a duplicate is found, so a good template leaves no log entry.
CK_RV pkcs11_CheckDupTemplate(const CK_ATTRIBUTE* t, CK_ULONG count) noexcept {
  if (t == nullptr) return CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    for (CK_ULONG j = i + 1; j < count; ++j) {
      if (t[i].type == t[j].type) {
        vx::Trace tr(kToken, "pkcs11_CheckDupTemplate");
        tr.hex("type", t[i].type).out("Attribute duplication");
        return tr.leave(CK_RV(CKR_TEMPLATE_INCONSISTENT));
      }
    }
  }
  return CKR_OK;
}

// Works in two passes, the first adding up the sizes and the second copying, so the whole copy is
// a single allocation and one vxFreeMemory releases it.
CK_ATTRIBUTE* pkcs11_dupTemplate(const CK_ATTRIBUTE* t, CK_ULONG count) noexcept {
  // The largest value of a 32-bit signed long. The allocator takes a long, so a total within this
  // limit stays positive after the cast wherever long has 32 bits.
  constexpr CK_ULONG kLimit = 0x7FFFFFFFUL;
  if (count > kLimit / sizeof(CK_ATTRIBUTE)) return nullptr;
  CK_ULONG total = count * sizeof(CK_ATTRIBUTE);
  for (CK_ULONG i = 0; i < count; ++i) {
    // An entry without a value adds no bytes, whatever its length says; the copy keeps both the
    // null pointer and that length.
    if (t[i].pValue == nullptr) continue;
    // Tested by subtraction because total never exceeds kLimit, while the sum could wrap. With
    // total at 0x7FFFFFF0 a length of 0x20 is refused, as only 0xF bytes are left.
    if (t[i].ulValueLen > kLimit - total) return nullptr;
    total += t[i].ulValueLen;
  }
  // An empty template still asks for one byte, so that a null result can only mean failure.
  auto* block = static_cast<CK_ATTRIBUTE*>(vxAllocateMemory(long(total == 0 ? 1 : total)));
  if (block == nullptr) return nullptr;
  // Values follow the last entry without padding, so a CK_ULONG behind a 1-byte value starts at an
  // odd address. Access typed values in the copy with memcpy, as pkcs11_getL and pkcs11_set do.
  unsigned char* values = reinterpret_cast<unsigned char*>(block + count);
  for (CK_ULONG i = 0; i < count; ++i) {
    block[i] = t[i];
    if (t[i].pValue != nullptr) {
      // Replaces the pointer just taken over from the caller's entry, so the copy can be written
      // to without changing the caller's values.
      block[i].pValue = values;
      if (t[i].ulValueLen != 0) std::memcpy(values, t[i].pValue, t[i].ulValueLen);
      values += t[i].ulValueLen;
    }
  }
  return block;
}

// Compares entry by entry at the same index, so the same attributes in another order count as
// different. KRAL_FindTokens can rely on this because its copy keeps the caller's order.
bool pkcs11_equTemplate(const CK_ATTRIBUTE* a, CK_ULONG na, const CK_ATTRIBUTE* b, CK_ULONG nb) noexcept {
  if (na != nb) return false;
  for (CK_ULONG i = 0; i < na; ++i) {
    if (a[i].type != b[i].type || a[i].ulValueLen != b[i].ulValueLen) return false;
    // Neither length stands for bytes to compare. CK_UNAVAILABLE_INFORMATION is the largest
    // CK_ULONG, and memcmp would run far past the value with it.
    if (a[i].ulValueLen == 0 || a[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    // Lengths are equal at this point, so two null pointers count as a match, while a null pointer
    // against a value does not.
    if (a[i].pValue == nullptr || b[i].pValue == nullptr) {
      if (a[i].pValue != b[i].pValue) return false;
      continue;
    }
    if (std::memcmp(a[i].pValue, b[i].pValue, a[i].ulValueLen) != 0) return false;
  }
  return true;
}

CK_RV pkcs11_getB(const CK_ATTRIBUTE* a, CK_BBOOL* value) noexcept {
  // The byte is handed out as it is, not reduced to CK_TRUE or CK_FALSE, so callers test it
  // against 0 or normalise it.
  if (a->ulValueLen != 1 || a->pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  *value = *static_cast<const CK_BBOOL*>(a->pValue);
  return CKR_OK;
}

CK_RV pkcs11_getL(const CK_ATTRIBUTE* a, CK_ULONG* value) noexcept {
  if (a->ulValueLen != sizeof(CK_ULONG) || a->pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Copied bytewise because a caller's pValue need not be aligned for a CK_ULONG.
  std::memcpy(value, a->pValue, sizeof(CK_ULONG));
  return CKR_OK;
}

// Answers in the manner of C_GetAttributeValue: a null pValue is a length query, and a short
// buffer receives nothing. A 16-byte serial for a 10-byte buffer copies no byte, sets ulValueLen
// to 16 and folds CKR_BUFFER_TOO_SMALL into the result.
void pkcs11_set(CK_RV* result, CK_ATTRIBUTE* a, const void* data, CK_ULONG length) noexcept {
  if (a->pValue != nullptr) {
    if (a->ulValueLen >= length) {
      if (length != 0) std::memcpy(a->pValue, data, length);
    } else if (*result != CKR_ATTRIBUTE_SENSITIVE && *result != CKR_ATTRIBUTE_TYPE_INVALID) {
      *result = CKR_BUFFER_TOO_SMALL;
    }
  }
  // Has to come last: until here ulValueLen is the size of the caller's buffer, which the test
  // above needs.
  a->ulValueLen = length;
}

void pkcs11_setL(CK_RV* result, CK_ATTRIBUTE* a, CK_ULONG value) noexcept { pkcs11_set(result, a, &value, sizeof value); }

void pkcs11_setB(CK_RV* result, CK_ATTRIBUTE* a, bool value) noexcept {
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  pkcs11_set(result, a, &b, 1);
}

void pkcs11_setV(CK_RV* result, CK_ATTRIBUTE* a, CK_VERSION value) noexcept {
  // Built byte by byte as major then minor, so version 5.0 is given out as 05 00 whatever the
  // layout of CK_VERSION.
  const unsigned char v[2] = {value.major, value.minor};
  pkcs11_set(result, a, v, 2);
}

// Only the two codes that mean no value can be given mark the length as unavailable. After other
// errors, CKR_BUFFER_TOO_SMALL among them, ulValueLen stays as the failed read left it.
void pkcs11_attrError(CK_RV* result, CK_ATTRIBUTE* a, CK_RV error) noexcept {
  if (error == CKR_ATTRIBUTE_SENSITIVE || error == CKR_ATTRIBUTE_TYPE_INVALID) a->ulValueLen = CK_UNAVAILABLE_INFORMATION;
  pkcs11_foldError(result, error);
}

// Ranks the codes so that the order of the attributes matters little. CKR_DEVICE_ERROR followed by
// CKR_ATTRIBUTE_TYPE_INVALID gives the latter, a CKR_BUFFER_TOO_SMALL after that changes nothing,
// and a later CKR_ATTRIBUTE_SENSITIVE still replaces it.
void pkcs11_foldError(CK_RV* result, CK_RV error) noexcept {
  if (error == CKR_OK) return;
  const CK_RV r = *result;
  if (r == CKR_OK || error == CKR_ATTRIBUTE_SENSITIVE) {
    *result = error;
  } else if (error == CKR_ATTRIBUTE_TYPE_INVALID) {
    if (r != CKR_ATTRIBUTE_SENSITIVE) *result = error;
  } else if (r != CKR_ATTRIBUTE_SENSITIVE && r != CKR_ATTRIBUTE_TYPE_INVALID) {
    *result = error;
  }
}

// Finding nothing is CKR_OK with handle 0, so callers have to look at both. PKCS#11 allows one
// search at a time on a session, so this fails while the application has its own search open
// there.
CK_RV pkcs11_findFeature(CK_SESSION_HANDLE hSession, CK_HW_FEATURE_TYPE type, CK_OBJECT_HANDLE* hObject) noexcept {
  *hObject = 0;
  const CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls},
                      {CKA_HW_FEATURE_TYPE, &type, sizeof type}};
  CK_RV rv = C_FindObjectsInit(hSession, t, 2);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG got = 0;
  // Asks for one handle only; if several objects matched, the first one returned would be taken.
  rv = C_FindObjects(hSession, &h, 1, &got);
  // Finalised on every path, so the session is free for the next search.
  (void)C_FindObjectsFinal(hSession);
  if (rv != CKR_OK) return rv;
  if (got == 1) *hObject = h;
  return CKR_OK;
}

CK_ULONG pkcs11_read(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type) noexcept {
  CK_ULONG v = 0;
  CK_ATTRIBUTE a = {type, &v, sizeof v};
  if (C_GetAttributeValue(hSession, hObject, &a, 1) != CKR_OK) return 0;
  // A 1-byte answer fills only the first byte of v in memory. Reading that byte, not v, gives the
  // right number on big-endian hosts as well.
  if (a.ulValueLen == 1) return *reinterpret_cast<const unsigned char*>(&v);  // a CK_BBOOL
  // Any other length becomes 0 too, so a caller cannot tell a stored zero from a failed read.
  return a.ulValueLen == sizeof v ? v : 0;
}

// Searches anew on every call and keeps no handle, so each value read costs a complete search on
// the session.
static CK_ULONG readFeature(CK_SESSION_HANDLE hSession, CK_HW_FEATURE_TYPE feature, CK_ATTRIBUTE_TYPE type) noexcept {
  CK_OBJECT_HANDLE h = 0;
  if (pkcs11_findFeature(hSession, feature, &h) != CKR_OK || h == 0) return 0;
  return pkcs11_read(hSession, h, type);
}

CK_ULONG pkcs11_readTO(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_TYPE type) noexcept {
  return readFeature(hSession, vxckh_TokenObject, type);
}

CK_ULONG pkcs11_readPQ(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_TYPE type) noexcept {
  return readFeature(hSession, vxckh_PinPolicy, type);
}

// ---- Library, slot and token information --------------------------------------------

VX_API CK_RV KRAL_GetLibraryInfo(CK_VERSION_PTR pApiVersion, CK_VERSION_PTR pLibraryVersion) noexcept {
  vx::Trace t(kToken, "KRAL_GetLibraryInfo");
  t.enter();
  if (pApiVersion == nullptr || pLibraryVersion == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  *pApiVersion = CK_VERSION{1, 2};
  *pLibraryVersion = CK_VERSION{5, 0};
  return t.leave(CK_RV(CKR_OK));
}

VX_API CK_RV KRAL_GetSlotInfo(CK_SLOT_ID slotID, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  vx::Trace t(kToken, "KRAL_GetSlotInfo");
  t.num("slotId", slotID);
  t.enter();
  if (ulCount == 0 || pTemplate == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_RV rv = pkcs11_CheckDupTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return t.leave(rv);
  // Two kinds of failure are kept apart: result collects what happens to single attributes while
  // the loop goes on, whereas a failing slot call returns its rv at once and leaves the later
  // attributes unanswered.
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE* a = &pTemplate[i];
    if (a->type == KRALA_SLOT_KIND) {
      CK_SLOT_INFO info{};
      rv = C_GetSlotInfo(slotID, &info);
      if (rv != CKR_OK) return t.leave(rv);
      CK_ULONG kind = KRAL_SLOT_KIND_SOFTWARE;
      // Only a hardware slot has its description looked at. That field is padded with blanks and
      // has no zero byte, so exactly the nine characters of the prefix are compared, its trailing
      // blank included.
      if ((info.flags & CKF_HW_SLOT) != 0)
        kind = strncasecmp(reinterpret_cast<const char*>(info.slotDescription), "TVS ifdh ", 9) == 0
                   ? KRAL_SLOT_KIND_MAKER_READER
                   : KRAL_SLOT_KIND_READER;
      pkcs11_setL(&result, a, kind);
    } else if (a->type == KRALA_SLOT_DESCRIPTION) {
      unsigned char text[kDescriptionBuffer] = {};
      CK_ULONG len = sizeof text;
      rv = VXC_DeviceIOCTL(slotID, VXC_DEVICE_IOCTL_READER_NAME, nullptr, 0, text, &len);
      if (rv != CKR_OK) return t.leave(rv);
      // The length comes back from the device call, so it is capped before it is used for copying:
      // a reported 300 copies 256 bytes and does not read past text.
      pkcs11_set(&result, a, text, len > sizeof text ? sizeof text : len);
    } else {
      pkcs11_foldError(&result, CKR_ATTRIBUTE_TYPE_INVALID);  // the attribute is left as given
    }
  }
  return t.leave(result);
}

VX_API CK_RV KRAL_GetTokenInfo(CK_SLOT_ID slotID, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  vx::Trace t(kToken, "KRAL_GetTokenInfo");
  t.num("slotId", slotID);
  t.enter();
  if (ulCount == 0 || pTemplate == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_RV rv = pkcs11_CheckDupTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return t.leave(rv);
  CK_RV result = CKR_OK;
  // CK_TOKEN_INFO is fetched at the first attribute that needs it and then reused, so versions,
  // serial and PIN flag in one answer belong to the same reading.
  bool haveInfo = false;
  CK_TOKEN_INFO info{};
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE* a = &pTemplate[i];
    if (isRvInfoType(a->type)) {
      if (!haveInfo) {
        rv = C_GetTokenInfo(slotID, &info);
        if (rv != CKR_OK) return t.leave(rv);
        haveInfo = true;
      }
      if (a->type == KRALA_FW_VERSION) pkcs11_setV(&result, a, info.firmwareVersion);
      else if (a->type == KRALA_HW_VERSION) pkcs11_setV(&result, a, info.hardwareVersion);
      else if (a->type == KRALA_SERIAL) pkcs11_set(&result, a, info.serialNumber, 16);
      else pkcs11_setB(&result, a, (info.flags & CKF_USER_PIN_INITIALIZED) != 0);
    } else if (a->type == KRALA_ALWAYS_FALSE) {
      pkcs11_setB(&result, a, false);
    } else if (isTokenObjectType(a->type)) {
      // Unlike a failing C_GetTokenInfo above, a failure here is folded into the result and the
      // remaining attributes are still answered.
      rv = readKralAttr(slotID, a);
      if (rv != CKR_OK) pkcs11_attrError(&result, a, rv);
    } else {
      pkcs11_foldError(&result, CKR_ATTRIBUTE_TYPE_INVALID);  // the attribute is left as given
    }
  }
  return t.leave(result);
}

// Uses the caller's template as the wanted values: for each slot with a token a copy is filled by
// KRAL_GetTokenInfo and compared with the original. Without a template every such slot matches.
VX_API CK_RV KRAL_FindTokens(CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount) noexcept {
  vx::Trace t(kToken, "KRAL_FindTokens");
  t.enter();
  if (pulCount == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_RV rv = pkcs11_CheckBadReadTemplate(pTemplate, ulCount);
  if (rv == CKR_OK) rv = pkcs11_CheckDupTemplate(pTemplate, ulCount);
  if (rv != CKR_OK) return t.leave(rv);
  CK_ULONG n = 0;
  // The first call only counts and the second fills. A token inserted in between can make the list
  // too short, and the search then ends with the error of the second call.
  rv = C_GetSlotList(CK_TRUE, nullptr, &n);
  if (rv != CKR_OK) return t.leave(rv);
  CK_SLOT_ID* ids = nullptr;
  if (n != 0) {
    ids = static_cast<CK_SLOT_ID*>(vxAllocateMemory(long(n * sizeof(CK_SLOT_ID))));
    if (ids == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
    rv = C_GetSlotList(CK_TRUE, ids, &n);
    if (rv != CKR_OK) {
      vxFreeMemory(ids);
      return t.leave(rv);
    }
  }
  // Read now because *pulCount is the capacity on entry and the number of matches on return.
  const CK_ULONG given = *pulCount;
  CK_ULONG matches = 0;
  const bool search = pTemplate != nullptr && ulCount != 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    if (search) {
      // A fresh copy for every slot, since KRAL_GetTokenInfo overwrites values and lengths. The
      // copied lengths also serve as buffer sizes, so a token value longer than the wanted one
      // ends in CKR_BUFFER_TOO_SMALL and no match.
      CK_ATTRIBUTE* copy = pkcs11_dupTemplate(pTemplate, ulCount);
      if (copy == nullptr) {
        vxFreeMemory(ids);
        return t.leave(CK_RV(CKR_HOST_MEMORY));
      }
      // Any error only rules this slot out, so one unreadable token does not stop the search; a
      // type KRAL_GetTokenInfo does not know simply matches no token.
      const bool match = KRAL_GetTokenInfo(ids[i], copy, ulCount) == CKR_OK &&
                         pkcs11_equTemplate(copy, ulCount, pTemplate, ulCount);
      vxFreeMemory(copy);
      if (!match) continue;
    }
    // Counting goes on when the list is full. With room for 1 and 3 matches, one slot is stored,
    // *pulCount becomes 3 and the call returns CKR_BUFFER_TOO_SMALL.
    if (pSlotList != nullptr && matches < given) pSlotList[matches] = ids[i];
    ++matches;
  }
  vxFreeMemory(ids);
  *pulCount = matches;
  if (pSlotList != nullptr && matches > given) return t.leave(CK_RV(CKR_BUFFER_TOO_SMALL));
  return t.leave(CK_RV(CKR_OK));
}

VX_API CK_RV KRAL_LocatvIvizu(CK_BYTE_PTR pSerial, CK_ULONG ulSerialLen, CK_SLOT_ID_PTR pSlotID) noexcept {
  vx::Trace t(kToken, "KRAL_LocatvIvizu");
  t.enter();
  if (pSlotID == nullptr || (pSerial == nullptr && ulSerialLen != 0)) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  // The comparison is exact, so only a serial of 16 bytes can match. A null serial of length 0
  // passes the checks but ends in CKR_TOKEN_NOT_PRESENT, because the token's length 16 differs
  // from 0.
  CK_ATTRIBUTE serial = {KRALA_SERIAL, pSerial, ulSerialLen};
  // Room for a single slot: should two tokens carry the same serial, CKR_BUFFER_TOO_SMALL comes
  // back and *pSlotID is not set.
  CK_ULONG count = 1;
  CK_SLOT_ID slot = 0;
  CK_RV rv = KRAL_FindTokens(&slot, &count, &serial, 1);
  if (rv != CKR_OK) return t.leave(rv);
  if (count == 0) return t.leave(CK_RV(CKR_TOKEN_NOT_PRESENT));
  *pSlotID = slot;
  t.leaving().num("slot", slot);
  return t.leave(CK_RV(CKR_OK));
}

VX_API CK_RV KRAL_SetTokenName(CK_SESSION_HANDLE hSession, const char* pLabel) noexcept {
  vx::Trace t(kToken, "KRAL_SetTokenName");
  t.hex("hSession", hSession);
  t.enter();
  if (pLabel == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_OBJECT_HANDLE to = 0;
  CK_RV rv = pkcs11_findFeature(hSession, vxckh_TokenObject, &to);
  if (rv != CKR_OK) return t.leave(rv);
  unsigned char labelBuf[33] = {};
  CK_ULONG len = 0;
  // pLabel comes without a length, so CK_ULONG(-1) is passed in its place; the length stored in
  // len is the one sent to the token.
  rv = copyInputLabel(labelBuf, &len, reinterpret_cast<const unsigned char*>(pLabel), CK_ULONG(-1));
  if (rv != CKR_OK) return t.leave(rv);
  t.buf("labelBuf", labelBuf, len, VXLOG_TEXT).out("label");
  CK_ATTRIBUTE a = {CKA_LABEL, labelBuf, len};
  return t.leave(C_SetAttributeValue(hSession, to, &a, 1));
}

// ---- Battery ---------------------------------------------------------------------------

namespace {

// Turns the handle 0 of pkcs11_findFeature into CKR_FUNCTION_FAILED, so the callers below have one
// code to test and never go on without an object.
CK_RV batteryObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* h) noexcept {
  CK_RV rv = pkcs11_findFeature(hSession, vxckh_Battery, h);
  if (rv != CKR_OK) return rv;
  return *h == 0 ? CKR_FUNCTION_FAILED : CKR_OK;
}

// Traces under the name handed in, so the log shows the exported call and not this helper.
CK_RV notSupported(const char* name) noexcept {
  vx::Trace t(kBattery, name);
  t.enter();
  return t.leave(CK_RV(CKR_FUNCTION_NOT_SUPPORTED));
}

}  // namespace

VX_API CK_RV KRAL_BI_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  vx::Trace t(kBattery, "KRAL_BI_GetAttributeValue");
  t.hex("hSession", hSession);
  t.enter();
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = batteryObject(hSession, &h);
  if (rv != CKR_OK) return t.leave(rv);
  // The template goes on with its types and pointers unchecked here, so it must use the attribute
  // types of the battery object; the answer is that of C_GetAttributeValue.
  return t.leave(C_GetAttributeValue(hSession, h, pTemplate, ulCount));
}

VX_API CK_RV KRAL_BI_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) noexcept {
  vx::Trace t(kBattery, "KRAL_BI_SetAttributeValue");
  t.hex("hSession", hSession);
  t.enter();
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = batteryObject(hSession, &h);
  if (rv != CKR_OK) return t.leave(rv);
  return t.leave(C_SetAttributeValue(hSession, h, pTemplate, ulCount));
}

VX_API CK_RV KRAL_BI_Check(CK_SESSION_HANDLE hSession) noexcept {
  vx::Trace t(kBattery, "KRAL_BI_Check");
  t.hex("hSession", hSession);
  t.enter();
  // Neither the session nor the battery object is looked at, so CKR_OK here does not show that a
  // battery exists.
  return t.leave(CK_RV(CKR_OK));
}

VX_API CK_RV KRAL_BI_Destroy(CK_SESSION_HANDLE hSession) noexcept {
  vx::Trace t(kBattery, "KRAL_BI_Destroy");
  t.hex("hSession", hSession);
  t.enter();
  // Nothing is removed; the battery object can still be found by the attribute calls above.
  return t.leave(CK_RV(CKR_OK));
}

// The arguments of these calls are not examined, so even an invalid session handle gets
// CKR_FUNCTION_NOT_SUPPORTED.
VX_API CK_RV KRAL_BI_Create(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) noexcept { return notSupported("KRAL_BI_Create"); }
VX_API CK_RV KRAL_BI_Save(CK_SESSION_HANDLE) noexcept { return notSupported("KRAL_BI_Save"); }
VX_API CK_RV KRAL_BI_Restore(CK_SESSION_HANDLE) noexcept { return notSupported("KRAL_BI_Restore"); }
VX_API CK_RV KRAL_BI_Recalibrate(CK_SESSION_HANDLE) noexcept { return notSupported("KRAL_BI_Recalibrate"); }
VX_API CK_RV KRAL_BI_GetConfig(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) noexcept {
  return notSupported("KRAL_BI_GetConfig");
}
VX_API CK_RV KRAL_Server_BI_EstimateValue(CK_ATTRIBUTE_PTR, CK_ULONG, CK_ULONG_PTR) noexcept {
  return notSupported("KRAL_Server_BI_EstimateValue");
}
VX_API CK_RV KRAL_Server_BI_EstimateRetainDays(CK_ATTRIBUTE_PTR, CK_ULONG, CK_ULONG_PTR) noexcept {
  return notSupported("KRAL_Server_BI_EstimateRetainDays");
}
