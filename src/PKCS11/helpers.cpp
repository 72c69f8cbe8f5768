// Helper exports for applications and tools beside the module: RSA key lists,
// token clearing, free soft slots, token file wiping, the product text,
// plugging a software token file into a soft slot, key and certificate
// pairing, and the CryptoAPI special-key choices kept in the token's CAPI
// feature object. Each works like an application, through the module's own
// exported C_* and VXC_* calls, and holds no lock of its own (each nested call
// takes the module's locks itself). vxWipeFile alone goes to the soft slot
// engine's wipe routine, which locks the file the way the soft slots do.
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>

#include "PKCS11/pkcs.h"
#include "SOFTTOKEN/softslot.h"
#include "TOOL/trace.h"
#include "varnex/kral.h"
#include "varnex/vxasn1.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"
#include "varnex/vxtool.h"

namespace {

// Builds larger operations out of ordinary PKCS#11 calls on the caller's session or on slots. The
// internal functions fetch attributes and handle lists into heap blocks that Block frees on
// return. On top of them, keys and certificates are paired by comparing RSA moduli, and the newest
// matching certificate wins. The special-key calls use that pairing as a condition and translate
// between a key handle and the container value stored in the CAPI object. The plug-in call works
// on slots instead: it tries a token file in a free soft slot and undoes its steps if a later one
// fails.
constexpr const char* kComponent = "PKCS11.helper";
// The batch array lives on the stack of listObjects, 2 KB with 8-byte handles, so raising this
// raises the stack use there.
constexpr CK_ULONG kBatch = 256;
constexpr CK_ULONG kNameBuffer = 260;
constexpr CK_ULONG kContainerBuffer = 256;
constexpr const char* kEnrollAgentOid = "1.3.6.1.4.1.311.20.2.1";

// These constants exist because an attribute holds a pointer to its value, so each value in a
// search template needs an address that outlives the call.
const CK_BBOOL kTrue = CK_TRUE;
const CK_OBJECT_CLASS kClassCert = CKO_CERTIFICATE;
const CK_CERTIFICATE_TYPE kCertX509 = CKC_X_509;
const CK_ULONG kCategoryUnspecified = 0;
const CK_OBJECT_CLASS kClassShadowKey = vxcko_ShadowPrivateKey;
const CK_KEY_TYPE kKeyRsa = CKK_RSA;
const CK_OBJECT_CLASS kClassFeature = CKO_HW_FEATURE;
const CK_HW_FEATURE_TYPE kFeatureCapi = vxckh_Capi;
const CK_HW_FEATURE_TYPE kFeatureTokenObject = vxckh_TokenObject;

// The cast is needed because CK_ATTRIBUTE has a non-const pointer for both directions. Pass a
// constant only in search templates, which are just read; for C_GetAttributeValue the value must
// be writable.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) noexcept {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

// Frees a module heap block on scope exit.
struct Block {
  void* p = nullptr;
  ~Block() { vxFreeMemory(p); }
  template <class T>
  T* as() const noexcept {
    return static_cast<T*>(p);
  }
};

// Keeps callers of the special-key functions from reading or writing other attributes of the CAPI
// object.
bool isSpecialKeyType(CK_ATTRIBUTE_TYPE type) noexcept {
  return type == VXCKA_CAPI_DEFAULT_KC || type == VXCKA_CAPI_ENROLL_KC || type == VXCKA_CAPI_AUX_KC;
}

// One attribute into a new block: length query, then the read.
CK_RV readAttr(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, void** value,
               CK_ULONG* length) noexcept {
  *value = nullptr;
  *length = 0;
  CK_ATTRIBUTE a = A(type, nullptr, 0);
  CK_RV rv = C_GetAttributeValue(hSession, hObject, &a, 1);
  if (rv != CKR_OK) return rv;
  // The upper limit keeps the cast to long positive even where long has 32 bits.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > 0x7FFFFFFFUL) return CKR_ATTRIBUTE_TYPE_INVALID;
  void* block = vxAllocateMemory(long(a.ulValueLen));
  // An empty attribute is valid, so a null block counts as a lack of memory only when bytes were
  // asked for.
  if (block == nullptr && a.ulValueLen != 0) return CKR_HOST_MEMORY;
  a.pValue = block;
  // The second call is given the length from the first and writes back the one it used, which is
  // what the caller receives. On failure the block is freed here and the outputs stay null and 0.
  rv = C_GetAttributeValue(hSession, hObject, &a, 1);
  if (rv != CKR_OK) {
    vxFreeMemory(block);
    return rv;
  }
  *value = block;
  *length = a.ulValueLen;
  return CKR_OK;
}

// Every object matching the template, in batches of up to 256 handles.
CK_RV listObjects(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE** list,
                  CK_ULONG* n) noexcept {
  *list = nullptr;
  *n = 0;
  // The search has to be closed before another can start on the session, so once it has begun each
  // way out of the loop passes C_FindObjectsFinal.
  CK_RV rv = C_FindObjectsInit(hSession, tmpl, count);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE* all = nullptr;
  CK_ULONG total = 0;
  CK_OBJECT_HANDLE batch[kBatch];
  for (;;) {
    CK_ULONG got = 0;
    rv = C_FindObjects(hSession, batch, kBatch, &got);
    // Only an empty batch ends the loop, not a short one. With 300 objects the calls return 256,
    // 44 and 0, and the list grows to 256 and then to 300 handles.
    if (rv != CKR_OK || got == 0) break;
    // A larger count would make the copy below read past the end of batch.
    if (got > kBatch) {
      rv = CKR_GENERAL_ERROR;
      break;
    }
    // A new block is filled and the old one freed afterwards, so all stays valid, and can still be
    // freed below, when the allocation fails.
    auto* grown = static_cast<CK_OBJECT_HANDLE*>(vxAllocateMemory(long((total + got) * sizeof(CK_OBJECT_HANDLE))));
    if (grown == nullptr) {
      rv = CKR_HOST_MEMORY;
      break;
    }
    if (total != 0) std::memcpy(grown, all, total * sizeof(CK_OBJECT_HANDLE));
    std::memcpy(grown + total, batch, got * sizeof(CK_OBJECT_HANDLE));
    vxFreeMemory(all);
    all = grown;
    total += got;
  }
  (void)C_FindObjectsFinal(hSession);
  // A partial list is never returned: the caller gets either the complete list or null and 0.
  if (rv != CKR_OK) {
    vxFreeMemory(all);
    return rv;
  }
  *list = all;
  *n = total;
  return CKR_OK;
}

// The single match of the template; none (or more than one) gives handle 0.
CK_RV findOneObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* hObject) noexcept {
  *hObject = 0;
  CK_RV rv = C_FindObjectsInit(hSession, tmpl, count);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE found[2] = {0, 0};
  CK_ULONG got = 0;
  // At most one handle is asked for, so got is 0 or 1 and the first match found is the one
  // returned. No match is not an error: the caller gets CKR_OK and handle 0.
  rv = C_FindObjects(hSession, found, 1, &got);
  (void)C_FindObjectsFinal(hSession);
  if (rv != CKR_OK) return rv;
  if (got == 1) *hObject = found[0];
  return CKR_OK;
}

CK_RV listCertificates(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE** list, CK_ULONG* n) noexcept {
  // The category is part of the search, so a certificate stored under another category, such as an
  // authority's, is passed over by all pairing below.
  CK_ATTRIBUTE t[] = {A(CKA_TOKEN, &kTrue, 1), A(CKA_CLASS, &kClassCert, sizeof kClassCert),
                      A(CKA_CERTIFICATE_TYPE, &kCertX509, sizeof kCertX509),
                      A(CKA_CERTIFICATE_CATEGORY, &kCategoryUnspecified, sizeof kCategoryUnspecified)};
  return listObjects(hSession, t, 4, list, n);
}

CK_RV listRsaKeys(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE** list, CK_ULONG* n) noexcept {
  // The searches for keys look for the shadow private key objects, so these are the handles that
  // vxListKeys and the pairing functions give out.
  CK_ATTRIBUTE t[] = {A(CKA_TOKEN, &kTrue, 1), A(CKA_CLASS, &kClassShadowKey, sizeof kClassShadowKey),
                      A(CKA_KEY_TYPE, &kKeyRsa, sizeof kKeyRsa)};
  return listObjects(hSession, t, 3, list, n);
}

CK_RV findCapiObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* h) noexcept {
  CK_ATTRIBUTE t[] = {A(CKA_CLASS, &kClassFeature, sizeof kClassFeature),
                      A(CKA_HW_FEATURE_TYPE, &kFeatureCapi, sizeof kFeatureCapi)};
  return findOneObject(hSession, t, 2, h);
}

// Two big-endian integers are equal after their leading zero bytes.
bool equBigInt(const unsigned char* a, CK_ULONG na, const unsigned char* b, CK_ULONG nb) noexcept {
  while (na > 0 && *a == 0) ++a, --na;
  while (nb > 0 && *b == 0) ++b, --nb;
  // The bytes 00 C1 05 and C1 05 compare as equal. This matters because a certificate's DER
  // integer carries a leading zero when its top bit is set, while CKA_MODULUS may come without it.
  // Two zero values are equal without a call to memcmp.
  return na == nb && (na == 0 || std::memcmp(a, b, na) == 0);
}

// Whether the slot is a soft slot without a token file: flags & 5 = 0 and an
// empty (or unreadable) slot description.
bool isFreeSoftSlot(CK_SLOT_ID slot) noexcept {
  // Looks at the name alone; the callers have already tested the slot flags. The zeroed buffer and
  // the forced last byte make name[0] valid to read even if the call writes nothing.
  char name[kNameBuffer] = {};
  CK_ULONG len = sizeof name;
  CK_RV rv = VXC_DeviceIOCTL(slot, VXC_DEVICE_IOCTL_READER_NAME, nullptr, 0, reinterpret_cast<CK_BYTE_PTR>(name), &len);
  name[sizeof name - 1] = '\0';
  return rv != CKR_OK || name[0] == '\0';
}

// The slot list (tokenPresent false) in a new block.
CK_RV getAllSlots(Block* ids, CK_ULONG* count) noexcept {
  *count = 0;
  CK_ULONG n = 0;
  CK_RV rv = C_GetSlotList(CK_FALSE, nullptr, &n);
  if (rv != CKR_OK) return rv;
  // Without slots the block stays empty and the count 0, so a caller must test the count before it
  // uses the array.
  if (n == 0) return CKR_OK;
  ids->p = vxAllocateMemory(long(n * sizeof(CK_SLOT_ID)));
  if (ids->p == nullptr) return CKR_HOST_MEMORY;
  // n is passed again as the size of the array and comes back as the number of slots written,
  // which may be smaller than at the first call.
  rv = C_GetSlotList(CK_FALSE, ids->as<CK_SLOT_ID>(), &n);
  if (rv != CKR_OK) return rv;
  *count = n;
  return CKR_OK;
}

CK_RV getCertificateOfKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, CK_OBJECT_HANDLE* phCertificate) noexcept {
  *phCertificate = 0;
  // The modulus ties the two objects together. A key whose modulus cannot be read fails the whole
  // call, whereas an unreadable certificate in the loop below is just skipped.
  Block modulus;
  CK_ULONG modulusLen = 0;
  CK_RV rv = readAttr(hSession, hKey, CKA_MODULUS, &modulus.p, &modulusLen);
  if (rv != CKR_OK) return rv;
  Block certs;
  CK_ULONG n = 0;
  CK_OBJECT_HANDLE* list = nullptr;
  rv = listCertificates(hSession, &list, &n);
  certs.p = list;
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE winner = 0;
  int64_t winnerTime = 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    Block value;
    CK_ULONG valueLen = 0;
    if (readAttr(hSession, list[i], CKA_VALUE, &value.p, &valueLen) != CKR_OK) continue;
    const unsigned char* m = nullptr;
    unsigned long mLen = 0;
    // The vxX509 functions return 0 on failure, so a certificate without a readable RSA key, or
    // further down without a start date, drops out.
    if (vxX509GetRsaPubKey(value.p, valueLen, &m, &mLen, nullptr, nullptr) == 0) continue;
    if (!equBigInt(m, mLen, modulus.as<unsigned char>(), modulusLen)) continue;
    int64_t notBefore = 0;
    if (vxX509GetNotBefore(value.p, valueLen, &notBefore) == 0) continue;
    // The first match is taken whatever its date, and after it only a strictly later one.
    // Certificates starting in 2019, 2023 and 2021 give the one from 2023; with equal dates the
    // first one found stays.
    if (winner == 0 || notBefore > winnerTime) {
      winner = list[i];
      winnerTime = notBefore;
    }
  }
  *phCertificate = winner;
  return CKR_OK;
}

CK_RV getKeyOfCertificate(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hCertificate, CK_OBJECT_HANDLE* phKey) noexcept {
  *phKey = 0;
  Block value;
  CK_ULONG valueLen = 0;
  CK_RV rv = readAttr(hSession, hCertificate, CKA_VALUE, &value.p, &valueLen);
  if (rv != CKR_OK) return rv;
  const unsigned char* m = nullptr;
  unsigned long mLen = 0;
  // A certificate without a readable RSA key has no partner here, which is reported as CKR_OK with
  // handle 0 and not as an error.
  if (vxX509GetRsaPubKey(value.p, valueLen, &m, &mLen, nullptr, nullptr) == 0) return CKR_OK;
  Block keys;
  CK_ULONG n = 0;
  CK_OBJECT_HANDLE* list = nullptr;
  rv = listRsaKeys(hSession, &list, &n);
  keys.p = list;
  if (rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < n; ++i) {
    Block km;
    CK_ULONG kmLen = 0;
    if (readAttr(hSession, list[i], CKA_MODULUS, &km.p, &kmLen) != CKR_OK) continue;
    // The first key with the same modulus ends the search.
    if (equBigInt(km.as<unsigned char>(), kmLen, m, mLen)) {
      *phKey = list[i];
      break;
    }
  }
  return CKR_OK;
}

// A key may become a special key only if a certificate on the token belongs to it.
// getCertificateOfKey reports a missing one as handle 0, which becomes CKR_FUNCTION_FAILED here.
CK_RV checkSetSpecialKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) noexcept {
  if (hKey == 0) return CKR_KEY_HANDLE_INVALID;
  CK_OBJECT_HANDLE cert = 0;
  CK_RV rv = getCertificateOfKey(hSession, hKey, &cert);
  if (rv != CKR_OK) return rv;
  return cert == 0 ? CKR_FUNCTION_FAILED : CKR_OK;
}

// The enrolment key: the newest certificate usable by a certificate request
// agent (no extended key usage, or one that lists the agent purpose).
CK_RV findEnrollKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* phKey) noexcept {
  vx::Trace t(kComponent, "findEnrollKey");
  t.enter();
  *phKey = 0;
  Block certs;
  CK_ULONG n = 0;
  CK_OBJECT_HANDLE* list = nullptr;
  CK_RV rv = listCertificates(hSession, &list, &n);
  certs.p = list;
  if (rv != CKR_OK) return t.leave(rv);
  CK_OBJECT_HANDLE winner = 0;
  int64_t winnerTime = 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    Block value;
    CK_ULONG valueLen = 0;
    if (readAttr(hSession, list[i], CKA_VALUE, &value.p, &valueLen) != CKR_OK) continue;
    int64_t notBefore = 0;
    if (vxX509GetNotBefore(value.p, valueLen, &notBefore) == 0) continue;
    if (vxX509FindExtension(value.p, valueLen, "2.5.29.37", nullptr, nullptr, nullptr) != 0 &&
        vxX509FindExtKeyUsage(value.p, valueLen, kEnrollAgentOid) == 0)
      continue;
    if (winner == 0 || notBefore > winnerTime) {
      winner = list[i];
      winnerTime = notBefore;
    }
  }
  if (winner == 0) return t.leave(CK_RV(CKR_OK));
  // Only the newest suitable certificate is followed to its key. If that key is not on the token,
  // the result is handle 0 and older certificates are not tried.
  return t.leave(getKeyOfCertificate(hSession, winner, phKey));
}

}  // namespace

VX_API CK_RV vxListKeys(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phKeyList, CK_ULONG_PTR pulCount) noexcept {
  vx::Trace t(kComponent, "vxListKeys");
  t.hex("hSession", hSession).ptr("phKeyList", phKeyList);
  t.enter();
  if (pulCount == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  Block keys;
  CK_ULONG n = 0;
  CK_OBJECT_HANDLE* list = nullptr;
  CK_RV rv = listRsaKeys(hSession, &list, &n);
  keys.p = list;
  if (rv != CKR_OK) return t.leave(rv);
  // The caller's capacity has to be saved before *pulCount is overwritten with the real count.
  // With room for 2 handles and 5 keys the call returns 5 and CKR_BUFFER_TOO_SMALL and copies
  // nothing. With a null list it serves as a plain count query.
  const CK_ULONG given = *pulCount;
  *pulCount = n;
  if (phKeyList != nullptr) {
    if (given < n) return t.leave(CK_RV(CKR_BUFFER_TOO_SMALL));
    if (n != 0) std::memcpy(phKeyList, list, n * sizeof(CK_OBJECT_HANDLE));
  }
  t.leaving().num("*pulCount", n);
  return t.leave(CK_RV(CKR_OK));
}

VX_API CK_RV vxClearToken(CK_SESSION_HANDLE hSession) noexcept {
  vx::Trace t(kComponent, "vxClearToken");
  t.hex("hSession", hSession);
  t.enter();
  // Objects not marked destroyable are left out by the search itself, so they cannot make the loop
  // below fail.
  CK_ATTRIBUTE tmpl[] = {A(CKA_TOKEN, &kTrue, 1), A(VXCKA_DESTROYABLE, &kTrue, 1)};
  Block objects;
  CK_ULONG n = 0;
  CK_OBJECT_HANDLE* list = nullptr;
  CK_RV rv = listObjects(hSession, tmpl, 2, &list, &n);
  objects.p = list;
  // Works from a finished list, because the search must be closed before objects disappear. The
  // first failure stops the loop, and what was destroyed up to then stays destroyed.
  for (CK_ULONG i = 0; rv == CKR_OK && i < n; ++i) rv = C_DestroyObject(hSession, list[i]);
  return t.leave(rv);
}

VX_API CK_RV vxGetFreeSoftwareSlot(CK_SLOT_ID_PTR pSlotID) noexcept {
  vx::Trace t(kComponent, "vxGetFreeSoftwareSlot");
  t.enter();
  if (pSlotID == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  Block ids;
  CK_ULONG n = 0;
  CK_RV rv = getAllSlots(&ids, &n);
  if (rv != CKR_OK) return t.leave(rv);
  for (CK_ULONG i = 0; i < n; ++i) {
    const CK_SLOT_ID slot = ids.as<CK_SLOT_ID>()[i];
    CK_SLOT_INFO info{};
    // A slot that cannot be queried is skipped, so one failing slot does not end the search.
    if (C_GetSlotInfo(slot, &info) != CKR_OK) continue;
    if ((info.flags & (CKF_TOKEN_PRESENT | CKF_HW_SLOT)) != 0) continue;
    if (!isFreeSoftSlot(slot)) continue;
    *pSlotID = slot;
    t.leaving().num("slot", slot);
    return t.leave(CK_RV(CKR_OK));
  }
  // Reached when no slot qualified; *pSlotID is left unchanged.
  setExtError(VXC_EXT_NO_FREE_SOFT_SLOT);
  return t.leave(CK_RV(CKR_FUNCTION_FAILED));
}

VX_API CK_RV vxWipeFile(const char* pFileName) noexcept {
  vx::Trace t(kComponent, "vxWipeFile");
  t.text("pFileName", pFileName);
  t.enter();
  if (pFileName == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  return t.leave(softTokenCleanFile(pFileName));
}

VX_API CK_RV vxGetProductInfo(char* pBuffer, CK_ULONG_PTR pulLen) noexcept {
  vx::Trace t(kComponent, "vxGetProductInfo");
  t.enter();
  if (pulLen == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  char buff[100];
  const int len = std::snprintf(buff, sizeof buff, "Varnex Suite %d.%02d.%d-%d", 5, 0, 44, 0);
  t.text("buff", buff).out("product info");
  // snprintf does not count the terminating zero, so one is added. %02d writes the second number
  // as 00, which makes 22 characters and a need of 23. That size is reported in each case,
  // including a buffer that is too small.
  const CK_ULONG need = CK_ULONG(len) + 1;
  const CK_ULONG given = *pulLen;
  *pulLen = need;
  if (pBuffer == nullptr) return t.leave(CK_RV(CKR_OK));
  if (given < need) return t.leave(CK_RV(CKR_BUFFER_TOO_SMALL));
  std::memcpy(pBuffer, buff, need);
  return t.leave(CK_RV(CKR_OK));
}

VX_API CK_RV vxPluginSoftwarvIvizu(const char* pFileName, CK_BBOOL silent, CK_SESSION_HANDLE_PTR phSession) noexcept {
  vx::Trace t(kComponent, "vxPluginSoftwarvIvizu");
  t.text("pFileName", pFileName).flag("silent", silent != 0);
  t.enter();
  if (pFileName == nullptr || phSession == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  // Tested before any slot is touched, so a refusal here needs no undoing.
  if (!hasWriteAccessToFile(pFileName)) {
    t.out("User hasn't write access to the file");
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  // The length handed to the slot calls includes the terminating zero.
  const CK_ULONG pathLen = CK_ULONG(std::strlen(pFileName)) + 1;
  CK_BYTE_PTR path = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(pFileName));

  Block ids;
  CK_ULONG n = 0;
  CK_RV rv = getAllSlots(&ids, &n);
  if (rv != CKR_OK) return t.leave(rv);
  if (n == 0) return t.leave(CK_RV(CKR_SLOT_ID_INVALID));
  const CK_SLOT_ID* slots = ids.as<CK_SLOT_ID>();

  // Serials of the tokens already present in soft slots; the first free soft slot.
  Block serials;
  // 16 bytes is the size of serialNumber in CK_TOKEN_INFO. At most one serial is kept per slot, so
  // n entries suffice.
  serials.p = vxAllocateMemory(long(n * 16));
  if (serials.p == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  CK_ULONG kept = 0;
  bool chosen = false;
  CK_SLOT_ID slot = 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_SLOT_INFO info{};
    // Hardware slots take no part: their serials are not compared and they cannot receive the
    // file.
    if (C_GetSlotInfo(slots[i], &info) != CKR_OK || (info.flags & CKF_HW_SLOT) != 0) continue;
    if ((info.flags & CKF_TOKEN_PRESENT) != 0) {
      CK_TOKEN_INFO ti{};
      if (C_GetTokenInfo(slots[i], &ti) == CKR_OK) std::memcpy(serials.as<unsigned char>() + 16 * kept++, ti.serialNumber, 16);
    } else if (!chosen && isFreeSoftSlot(slots[i])) {
      chosen = true;
      slot = slots[i];
    }
  }
  if (!chosen) {
    setExtError(VXC_EXT_NO_FREE_SOFT_SLOT);
    return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  }
  // The preview makes the file's token visible in the slot so that it can be examined before the
  // real plug-in. The serials had to be collected before this, or the file would be found as a
  // duplicate of itself.
  rv = VXC_DeviceIOCTL(slot, VXC_DEVICE_IOCTL_PLUG_IN_PREVIEW, path, pathLen, nullptr, nullptr);
  if (rv != CKR_OK) return t.leave(rv);

  CK_SESSION_HANDLE hSession = 0;
  bool duplicate = false;
  CK_SLOT_ID emulationOff = 0;
  bool emulationTurnedOff = false;
  // Runs once; each break leads to the shared clean-up below. A failure after the preview must not
  // return directly, or the file would stay in the slot.
  do {
    CK_TOKEN_INFO ti{};
    rv = C_GetTokenInfo(slot, &ti);
    if (rv != CKR_OK) break;
    for (CK_ULONG k = 0; k < kept; ++k) {
      if (std::memcmp(serials.as<unsigned char>() + 16 * k, ti.serialNumber, 16) == 0) duplicate = true;
    }
    if (duplicate) {
      t.buf("tokenInfo.serialNumber", ti.serialNumber, 16, VXLOG_TEXT).out("Already connected");
      rv = CKR_FUNCTION_FAILED;
      break;
    }
    rv = C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession);
    if (rv != CKR_OK) break;
    CK_ATTRIBUTE to[] = {A(CKA_CLASS, &kClassFeature, sizeof kClassFeature),
                         A(CKA_HW_FEATURE_TYPE, &kFeatureTokenObject, sizeof kFeatureTokenObject)};
    rv = C_FindObjectsInit(hSession, to, 2);
    if (rv != CKR_OK) break;
    CK_OBJECT_HANDLE hTo = 0;
    CK_ULONG got = 0;
    rv = C_FindObjects(hSession, &hTo, 1, &got);
    const CK_RV frv = C_FindObjectsFinal(hSession);
    // A failed search keeps its own error; the result of closing it counts only if the search
    // succeeded.
    if (rv == CKR_OK) rv = frv;
    if (rv != CKR_OK) break;
    if (got == 1) {
      CK_ULONG lockState = 0;
      CK_ATTRIBUTE ls = A(VXCKA_CRYPTO_LOCK_STATE, &lockState, sizeof lockState);
      rv = C_GetAttributeValue(hSession, hTo, &ls, 1);
      if (rv != CKR_OK) break;
      // In this state the user has to log in before the plug-in goes on. No PIN is passed to
      // C_Login, and a silent caller gets CKR_USER_NOT_LOGGED_IN instead of a login attempt.
      if (lockState == 1) {
        if (silent != 0) {
          rv = CKR_USER_NOT_LOGGED_IN;
          break;
        }
        rv = C_Login(hSession, CKU_USER, nullptr, 0);
        if (rv != CKR_OK) break;
      }
    } else {
      rv = CKR_FUNCTION_FAILED;  // a software token always has its token object
      break;
    }
    // The new slot becomes the emulated reader: the slot that is now takes it off.
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_BYTE on = 0;
      CK_ULONG len = 1;
      // Only the first slot found emulating is switched off. A slot that does not answer the query
      // counts as not emulating.
      if (VXC_DeviceIOCTL(slots[i], VXC_DEVICE_IOCTL_GET_EMULATE, nullptr, 0, &on, &len) != CKR_OK || on == 0) continue;
      CK_BYTE off = CK_FALSE;
      rv = VXC_DeviceIOCTL(slots[i], VXC_DEVICE_IOCTL_SET_EMULATE, &off, 1, nullptr, nullptr);
      if (rv == CKR_OK) {
        // Remembered only if the switch worked, so the clean-up turns on just what was turned off
        // here. A flag is needed beside the number because 0 can be a valid slot.
        emulationOff = slots[i];
        emulationTurnedOff = true;
      }
      break;
    }
    if (rv != CKR_OK) break;
    // Comes after the duplicate test, the login and the release of the other slot, so a failure in
    // one of those leaves only a preview to undo.
    rv = VXC_DeviceIOCTL(slot, VXC_DEVICE_IOCTL_PLUG_IN, path, pathLen, nullptr, nullptr);
    if (rv != CKR_OK) break;
    CK_BYTE on = CK_TRUE;
    rv = VXC_DeviceIOCTL(slot, VXC_DEVICE_IOCTL_SET_EMULATE, &on, 1, nullptr, nullptr);
  } while (false);

  // The session opened during the preview stays open and passes to the caller, who has to close
  // it.
  if (rv == CKR_OK) {
    *phSession = hSession;
    t.leaving().hex("*phSession", hSession);
    return t.leave(rv);
  }
  // Undoes the steps in reverse: the session is closed before the token under it is unplugged, and
  // then the former reader gets its emulation back. Results are ignored so that rv keeps the first
  // failure.
  if (hSession != 0) (void)C_CloseSession(hSession);
  (void)VXC_DeviceIOCTL(slot, VXC_DEVICE_IOCTL_PLUG_OUT, nullptr, 0, nullptr, nullptr);
  // The reader that gave up its emulation gets it back.
  if (emulationTurnedOff) {
    CK_BYTE on = CK_TRUE;
    (void)VXC_DeviceIOCTL(emulationOff, VXC_DEVICE_IOCTL_SET_EMULATE, &on, 1, nullptr, nullptr);
  }
  // Set last, so none of the clean-up calls can replace it.
  if (duplicate) setExtError(VXC_EXT_SOFT_SERIAL_PRESENT);
  return t.leave(rv);
}

VX_API CK_RV vxGetCertificateOfKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                                   CK_OBJECT_HANDLE_PTR phCertificate) noexcept {
  vx::Trace t(kComponent, "vxGetCertificateOfKey");
  t.hex("hSession", hSession).hex("hKey", hKey);
  t.enter();
  if (phCertificate == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  // The helper sets the output to 0 before anything can fail, so the trace below may read it
  // whatever rv is.
  CK_RV rv = getCertificateOfKey(hSession, hKey, phCertificate);
  t.leaving().hex("*phCertificate", *phCertificate);
  return t.leave(rv);
}

VX_API CK_RV vxGetKeyOfCertificate(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hCertificate,
                                   CK_OBJECT_HANDLE_PTR phKey) noexcept {
  vx::Trace t(kComponent, "vxGetKeyOfCertificate");
  t.hex("hSession", hSession).hex("hCertificate", hCertificate);
  t.enter();
  if (phKey == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_RV rv = getKeyOfCertificate(hSession, hCertificate, phKey);
  t.leaving().hex("*phKey", *phKey);
  return t.leave(rv);
}

VX_API CK_RV vxCheckSetSpecialKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE type) noexcept {
  vx::Trace t(kComponent, "vxCheckSetSpecialKey");
  t.hex("hSession", hSession).hex("hKey", hKey).hex("type", type);
  t.enter();
  // The answer is the same for each type: a key qualifies when a certificate on the token matches
  // it. vxSetSpecialKey applies the same test before it writes.
  return t.leave(checkSetSpecialKey(hSession, hKey));
}

VX_API CK_RV vxSetSpecialKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE type) noexcept {
  vx::Trace t(kComponent, "vxSetSpecialKey");
  t.hex("hSession", hSession).hex("hKey", hKey).hex("type", type);
  t.enter();
  // Only the three special-key attributes of the CAPI object are written here.
  if (!isSpecialKeyType(type)) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  unsigned char container[kContainerBuffer];
  // Starts with length 0, so a key handle of 0 writes an empty value and clears the choice.
  CK_ATTRIBUTE value = A(type, container, 0);
  if (hKey != 0) {
    CK_RV rv = checkSetSpecialKey(hSession, hKey);
    if (rv != CKR_OK) return t.leave(rv);
    // Reads the key's container value into the same buffer that value points to, so afterwards
    // only the length has to be carried over.
    CK_ATTRIBUTE kc = A(VXCKA_CAPI_KEY_CONTAINER, container, sizeof container);
    rv = C_GetAttributeValue(hSession, hKey, &kc, 1);
    if (rv != CKR_OK) return t.leave(rv);
    value.ulValueLen = kc.ulValueLen;
  }
  CK_OBJECT_HANDLE capi = 0;
  CK_RV rv = findCapiObject(hSession, &capi);
  if (rv != CKR_OK) return t.leave(rv);
  return t.leave(C_SetAttributeValue(hSession, capi, &value, 1));
}

VX_API CK_RV vxGetSpecialKey(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_TYPE type, CK_OBJECT_HANDLE_PTR phKey) noexcept {
  vx::Trace t(kComponent, "vxGetSpecialKey");
  t.hex("hSession", hSession).hex("type", type);
  t.enter();
  if (phKey == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  *phKey = 0;
  if (!isSpecialKeyType(type)) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  CK_RV rv = CKR_OK;
  // The enrolment key is worked out from the certificates on the token; the attribute of that type
  // is not read here.
  if (type == VXCKA_CAPI_ENROLL_KC) {
    rv = findEnrollKey(hSession, phKey);
  } else {
    CK_OBJECT_HANDLE capi = 0;
    rv = findCapiObject(hSession, &capi);
    unsigned char container[kContainerBuffer];
    CK_ATTRIBUTE value = A(type, container, sizeof container);
    if (rv == CKR_OK) rv = C_GetAttributeValue(hSession, capi, &value, 1);
    // An empty value means that no key was chosen, and the call succeeds with handle 0. The length
    // must also fit the buffer before it is used in the search.
    if (rv == CKR_OK && value.ulValueLen != 0 && value.ulValueLen <= sizeof container) {
      // The stored choice is a container value and not a handle, so the key is looked up by it
      // anew each time. If the key is gone, the result is CKR_OK with handle 0.
      CK_ATTRIBUTE tmpl[] = {A(CKA_TOKEN, &kTrue, 1), A(CKA_CLASS, &kClassShadowKey, sizeof kClassShadowKey),
                             A(CKA_KEY_TYPE, &kKeyRsa, sizeof kKeyRsa),
                             A(VXCKA_CAPI_KEY_CONTAINER, container, value.ulValueLen)};
      rv = findOneObject(hSession, tmpl, 4, phKey);
    }
  }
  t.leaving().hex("*phKey", *phKey);
  return t.leave(rv);
}

VX_API CK_RV vxUpdatePathForTalvorShared(void) noexcept {
  vx::Trace t(kComponent, "vxUpdatePathForTalvorShared");
  t.enter();
  return t.leave(CK_RV(CKR_OK));
}
