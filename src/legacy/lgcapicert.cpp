// Certificates of the CryptoAPI key-container store and the CryptoAPI
// feature object (handle 0x2700) of the legacy layout.
//
// A container key's certificate is linked by a 29-byte link file holding
// "KP_CERT_HASH:" and the MD5 of the certificate; a link file of 30 bytes or
// more holds a whole DER certificate stored by other software for the
// smart-card container, served as certificate 0x05FF. The feature object
// reads and sets the default, enrollment and auxiliary containers.
#include <cstring>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "TOOL/trace.h"
#include "cardfs/cardfs.h"
#include "legacy/lg_internal.h"
#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"
#include "legacy/lgcapi_internal.h"
#include "varnex/vxasn1.h"
#include "varnex/vxck.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "LegacyCapi";
constexpr uint16_t kScCertMinSize = 30;


// A key of the smart-card container.
bool isScKey(const KcEntry* e) {
  return e->smartCardAlias != 0 || capiNameEqual(e->name, e->nameLength, "SmartCardKC", 11);
}

// The link file of the smart-card container holding a certificate: the
// signature key's first, else the exchange key's.
const KcEntry* scCertEntry(KcList* list) {
  KcEntry* sig = nullptr;
  KcEntry* exc = nullptr;
  if (findScKc(list, &sig, &exc) == 0) return nullptr;
  if (sig != nullptr && sig->certLinkFileId != 0 && sig->certLinkSize >= kScCertMinSize) return sig;
  if (exc != nullptr && exc->certLinkFileId != 0 && exc->certLinkSize >= kScCertMinSize) return exc;
  return nullptr;
}

// The smart-card container's certificate in a new block.
CK_RV readScCert(CardContext* ctx, uint8_t** cert, CK_ULONG* length) {
  *cert = nullptr;
  *length = 0;
  KcList list;
  CK_RV rv = capiRead(ctx, &list);
  if (rv != 0) return rv;
  const KcEntry* e = scCertEntry(&list);
  CardPath p;
  if (e != nullptr) initKcPath(&p, e->certLinkFileId);
  capiFree(&list);
  if (e == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  rv = cardfs_readWholeFile(ctx, &p, cert, length);
  if (rv == VX_E_NOT_FOUND) rv = CKR_OBJECT_HANDLE_INVALID;
  return rv;
}

// Whether the card lets the smart-card container's certificate go: TRUE
// unless the delete position of its link file's conditions is 0xFF (and when
// the file information cannot be read, as for certificate files).
bool scCertDeletable(CardContext* ctx) {
  KcList list;
  if (capiRead(ctx, &list) != 0) return true;
  const KcEntry* e = scCertEntry(&list);
  CardPath p;
  if (e != nullptr) initKcPath(&p, e->certLinkFileId);
  capiFree(&list);
  FsFileInfo info{};
  return e == nullptr || cardfs_getFileInfo(ctx, &p, &info) != 0 || info.ac[5] != 0xFF;
}

// Whether the link file of e holds the whole certificate cert (as other
// software stores the smart-card container's certificate): 0 with the answer,
// or the failure of reading the file. Only a file of the certificate's size
// is read.
CK_RV linkHolds(CardContext* ctx, const KcEntry* e, const uint8_t* cert, CK_ULONG length, bool* same) {
  *same = false;
  if (e->certLinkFileId == 0 || e->certLinkSize < kScCertMinSize || e->certLinkSize != length) return 0;
  CardPath p;
  initKcPath(&p, e->certLinkFileId);
  uint8_t* data = nullptr;
  CK_ULONG n = 0;
  const CK_RV rv = cardfs_readWholeFile(ctx, &p, &data, &n);
  if (rv == VX_E_NOT_FOUND) return 0;
  if (rv != 0) return rv;
  *same = n == length && std::memcmp(data, cert, length) == 0;
  vxFreeMemory(data);
  return 0;
}

// Key id of the private key whose modulus equals the certificate's.
uint8_t keyOfCert(CardContext* ctx, const uint8_t* cert, CK_ULONG length) {
  const unsigned char* modulus = nullptr;
  unsigned long modulusLength = 0;
  if (vxX509GetRsaPubKey(cert, length, &modulus, &modulusLength, nullptr, nullptr) == 0) return KC_NO_KEY;
  uint8_t k = KC_NO_KEY;
  if (legacyFindPrvKeyByModulus(ctx, modulus, modulusLength, &k) != 0) return KC_NO_KEY;
  return k;
}

// Runs a change of the store: read, copy, change the copy, flush, free.
template <class Change>
CK_RV changeStore(CardContext* ctx, Change change) {
  KcList oldList, newList;
  CK_RV rv = capiRead(ctx, &oldList);
  if (rv != 0) return rv;
  rv = capiCopy(&newList, &oldList);
  if (rv != 0) {
    capiFree(&oldList);
    return rv;
  }
  bool flush = true;
  rv = change(&newList, &flush);
  if (rv == 0 && flush) rv = capiFlush(&oldList, &newList);
  capiFree(&oldList);
  capiFree(&newList);
  return rv;
}

}  // namespace

CK_RV legacyCapiCreateCert(CardContext* ctx, uint8_t keyId, const uint8_t* cert, CK_ULONG length,
                           bool* onlyCopy) noexcept {
  vx::Trace t(kComponent, "legacyCapiCreateCert");
  *onlyCopy = false;
  KcList oldList, newList;
  CK_RV rv = capiRead(ctx, &oldList);
  if (rv != 0) return t.leave(rv);
  rv = capiCopy(&newList, &oldList);
  if (rv != 0) {
    capiFree(&oldList);
    return t.leave(rv);
  }
  KcEntry* e = capiFindEntry(&newList, keyId);
  if (e == nullptr) rv = CKR_DEVICE_ERROR;
  CryptoContext md5{};
  int n = 16;
  if (rv == 0 &&
      (vxCryptoHashInit(&md5, vxCryptoAlgMD5) != 0 || vxCryptoHashUpdate(&md5, cert, int(length)) != 0 ||
       vxCryptoHashResult(&md5, e->certHash, &n) != 0)) {
    rv = CKR_FUNCTION_FAILED;
  }
  if (rv == 0) {
    // A link file holding this very certificate would list it a second
    // time (as the smart-card container's certificate): it becomes the hash
    // link of the certificate file. A link to another certificate stays.
    bool same = false;
    rv = linkHolds(ctx, e, cert, length, &same);
    if (same) e->relinkCert = 1;
    e->certLinkFileId = uint16_t(e->keyFileId + 0x2000);
  }
  if (rv == 0) rv = capiFlush(&oldList, &newList);
  if (e != nullptr && e->relinkCert == 2) *onlyCopy = true;
  capiFree(&oldList);
  capiFree(&newList);
  return t.leave(rv);
}

CK_RV legacyCapiDelCert(CardContext* ctx, const uint8_t* cert, CK_ULONG length) noexcept {
  vx::Trace t(kComponent, "legacyCapiDelCert");
  uint8_t k = KC_NO_KEY;
  const unsigned char* modulus = nullptr;
  unsigned long modulusLength = 0;
  if (vxX509GetRsaPubKey(cert, length, &modulus, &modulusLength, nullptr, nullptr) != 0) {
    // The key names the hash link: a key that cannot be looked up fails the
    // unlinking (and the destroy), so that no link stays behind.
    const CK_RV rv = legacyFindPrvKeyByModulus(ctx, modulus, modulusLength, &k);
    if (rv == CKR_FUNCTION_FAILED)
      k = KC_NO_KEY;
    else if (rv != 0)
      return t.leave(rv);
  }
  // The hash link of the certificate's key goes with it, and so does every
  // link file holding this very certificate (an earlier build left such a
  // link beside the certificate file it wrote for the key): no second copy
  // stays behind. A whole other certificate in a link file (the smart-card
  // container's, stored by other software) is not this certificate and stays.
  return t.leave(changeStore(ctx, [&](KcList* list, bool* flush) -> CK_RV {
    bool any = false;
    for (ListNode* n = list->entries.next; n != &list->entries; n = n->next) {
      KcEntry* e = reinterpret_cast<KcEntry*>(n);
      if (e->certLinkFileId == 0) continue;
      bool same = false;
      if (e->certLinkSize >= kScCertMinSize) {
        const CK_RV rv = linkHolds(ctx, e, cert, length, &same);
        if (rv != 0) return rv;
      } else {
        same = k != KC_NO_KEY && e->keyId == k;
      }
      if (same) {
        e->certLinkFileId = 0;
        any = true;
      }
    }
    *flush = any;
    return 0;
  }));
}

// The smart-card container's certificate in a new block (freed by the caller
// with vxFreeMemory); CKR_OBJECT_HANDLE_INVALID when there is none.
CK_RV legacyCapiReadScKcCert(CardContext* ctx, uint8_t** cert, CK_ULONG* length) noexcept {
  return readScCert(ctx, cert, length);
}

CK_RV legacyCapiFindScKcCert(CardContext* ctx, EngineHandle* handle) noexcept {
  vx::Trace t(kComponent, "legacyCapiFindScKcCert");
  KcList list;
  CK_RV rv = capiRead(ctx, &list);
  // A store the card did not give is told apart from no such certificate.
  if (rv != 0) return t.leave(cardfs_isCardFailure(rv) ? rv : CK_RV(CKR_FUNCTION_FAILED));
  const bool found = scCertEntry(&list) != nullptr;
  capiFree(&list);
  if (!found) return t.leave(CKR_FUNCTION_FAILED);
  *handle = LEGACY_H_SC_KC_CERT;
  return t.leave(0);
}

CK_RV legacyCapiGetSize_ScKcCert(CardContext* ctx, CK_ULONG* size) noexcept {
  vx::Trace t(kComponent, "legacyCapiGetSize_ScKcCert");
  KcList list;
  CK_RV rv = capiRead(ctx, &list);
  if (rv != 0) return t.leave(rv);
  const KcEntry* e = scCertEntry(&list);
  if (e != nullptr) *size = e->certLinkSize;
  capiFree(&list);
  return t.leave(e != nullptr ? 0 : CKR_OBJECT_HANDLE_INVALID);
}

CK_RV legacyCapiDelScKcCert(CardContext* ctx) noexcept {
  vx::Trace t(kComponent, "legacyCapiDelScKcCert");
  // The certificate served goes from every link file of the smart-card
  // container holding it; a link file holding another certificate (the
  // other key's) is another certificate and stays, to be served next.
  uint8_t* cert = nullptr;
  CK_ULONG length = 0;
  CK_RV rv = readScCert(ctx, &cert, &length);
  if (rv != 0) return t.leave(rv);
  rv = changeStore(ctx, [&](KcList* list, bool* flush) -> CK_RV {
    bool any = false;
    for (ListNode* n = list->entries.next; n != &list->entries; n = n->next) {
      KcEntry* e = reinterpret_cast<KcEntry*>(n);
      if (!isScKey(e)) continue;
      bool same = false;
      const CK_RV r = linkHolds(ctx, e, cert, length, &same);
      if (r != 0) return r;
      if (same) {
        e->certLinkFileId = 0;
        any = true;
      }
    }
    *flush = any;
    return 0;
  });
  vxFreeMemory(cert);
  return t.leave(rv);
}

CK_RV legacyCapiReadScKcCertAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "legacyCapiReadScKcCertAttr");
  switch (attr->type) {
    case CKA_CLASS:
      aStore_value(attr, CKO_CERTIFICATE);
      return t.leave(0);
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
      aStore_value(attr, CK_FALSE);
      return t.leave(0);
    case CKA_CERTIFICATE_TYPE:
      aStore_value(attr, CKC_X_509);
      return t.leave(0);
    case CKA_CERTIFICATE_CATEGORY:
      aStore_value(attr, 0);
      return t.leave(0);
    case VXCKA_DESTROYABLE:
      // The front end destroys only what reads destroyable: the certificate
      // is its link file, destroyable unless the card never lets it go.
      aStore_value(attr, scCertDeletable(ctx) ? CK_TRUE : CK_FALSE);
      return t.leave(0);
    case CKA_LABEL:
    case CKA_VALUE:
    case CKA_ISSUER:
    case CKA_SUBJECT:
    case CKA_SERIAL_NUMBER:
    case CKA_ID:
      break;
    default:
      aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
      return t.leave(0);
  }
  uint8_t* cert = nullptr;
  CK_ULONG length = 0;
  CK_RV rv = readScCert(ctx, &cert, &length);
  if (rv != 0) {
    t.hex("rv", rv).out("certificate not readable");
    return t.leave(0);
  }
  const unsigned char* p = nullptr;
  unsigned long n = 0;
  switch (attr->type) {
    case CKA_LABEL:
      (void)legacyCertLabel("(vXCAPI Smart Card Certificate) ", cert, length, attr);
      break;
    case CKA_VALUE:
      aStore(attr, cert, int32_t(length));
      break;
    case CKA_ISSUER:
      if (vxX509GetIssuer(cert, length, &p, &n) != 0) aStore(attr, p, int32_t(n));
      break;
    case CKA_SUBJECT:
      if (vxX509GetSubject(cert, length, &p, &n) != 0) aStore(attr, p, int32_t(n));
      break;
    case CKA_SERIAL_NUMBER:
      if (vxX509GetSerialNumber(cert, length, &p, &n) != 0) aStore(attr, p, int32_t(n));
      break;
    case CKA_ID:
      (void)getCapiID(keyOfCert(ctx, cert, length), attr);
      break;
    default:
      break;
  }
  vxFreeMemory(cert);
  return t.leave(0);
}

CK_RV legacyReadCapiAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "legacyReadCapiAttr");
  switch (attr->type) {
    case CKA_CLASS:
      aStore_value(attr, CKO_HW_FEATURE);
      return t.leave(0);
    case CKA_PRIVATE:
      aStore_value(attr, CK_FALSE);
      return t.leave(0);
    case CKA_MODIFIABLE:
      aStore_value(attr, CK_TRUE);
      return t.leave(0);
    case CKA_HW_FEATURE_TYPE:
      aStore_value(attr, vxckh_Capi);
      return t.leave(0);
    case VXCKA_CAPI_DEFAULT_KC:
    case VXCKA_CAPI_ENROLL_KC:
    case VXCKA_CAPI_AUX_KC:
      break;
    default:
      aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
      return t.leave(0);
  }
  uint8_t k = KC_NO_KEY;
  KcList list;
  if (capiRead(ctx, &list) == 0) {
    if (attr->type == VXCKA_CAPI_ENROLL_KC) {
      k = list.enrollKeyId;
    } else if (attr->type == VXCKA_CAPI_AUX_KC) {
      k = list.auxKeyId;
    } else {
      k = list.defaultKeyId;
      if (k == KC_NO_KEY) {
        KcEntry* sig = nullptr;
        KcEntry* exc = nullptr;
        if (findScKc(&list, &sig, &exc) != 0) k = sig != nullptr ? sig->keyId : exc->keyId;
      }
    }
    capiFree(&list);
  }
  (void)getKc(ctx, k, attr);
  return t.leave(0);
}

CK_RV legacyWriteCapi(CardContext* ctx, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "legacyWriteCapi");
  CK_RV rv = legacyEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  T_FOR_EACH(tmpl, a) {
    const char* name = static_cast<const char*>(a->data);
    const uint32_t length = a->data != nullptr && a->size > 0 ? uint32_t(a->size) : 0;
    switch (a->type) {
      case VXCKA_CAPI_ENROLL_KC:
      case VXCKA_CAPI_AUX_KC: {
        // A container whose key the card did not tell about is not set to
        // no key: the store stays as it is.
        uint8_t k = KC_NO_KEY;
        rv = findKeyByKc(ctx, name, length, &k);
        if (rv != 0) break;
        const bool enroll = a->type == VXCKA_CAPI_ENROLL_KC;
        rv = changeStore(ctx, [&](KcList* list, bool*) -> CK_RV {
          if (enroll) list->enrollKeyId = k;
          else list->auxKeyId = k;
          return 0;
        });
        break;
      }
      case VXCKA_CAPI_DEFAULT_KC: {
        uint8_t k = KC_NO_KEY;
        rv = findKeyByKc(ctx, name, length, &k);
        if (rv != 0) break;
        rv = changeStore(ctx, [&](KcList* list, bool*) -> CK_RV {
          for (ListNode* n = list->entries.next; n != &list->entries; n = n->next) {
            KcEntry* e = reinterpret_cast<KcEntry*>(n);
            if (isScKey(e)) removeAlias(e);
          }
          list->defaultKeyId = KC_NO_KEY;
          if (k != KC_NO_KEY) {
            if (KcEntry* chosen = capiFindEntry(list, k); chosen != nullptr) {
              // Every key of the chosen container joins the smart-card container.
              for (ListNode* n = list->entries.next; n != &list->entries; n = n->next) {
                KcEntry* e = reinterpret_cast<KcEntry*>(n);
                if (capiNameEqual(e->name, e->nameLength, chosen->name, chosen->nameLength)) e->smartCardAlias = 1;
              }
            } else {
              list->defaultKeyId = k;
            }
          }
          return 0;
        });
        break;
      }
      default:
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
        break;
    }
    if (rv != 0) return t.leave(rv);
  }
  return t.leave(0);
}
