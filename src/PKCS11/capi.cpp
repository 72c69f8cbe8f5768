// CAPI key-container feature object: the default, enrolment and auxiliary
// containers always name a private key that exists on the token.
#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "TOOL/trace.h"
#include "varnex/vxasn1.h"
#include "varnex/vxtool.h"

namespace {

// Reading a container attribute first tries the stored name and hands it out only if a private key
// on the token still carries it. Otherwise the RSA private keys are ranked by their matching
// certificates, and the container name of the best one is the answer. An object whose proxyType is
// vxckh_Capi has no stored names and goes straight to the ranking. Its first successful write
// creates the object through the token engine and clears proxyType, so later reads start from the
// stored names.
constexpr const char* kComponent = "PKCS11.capi";

bool isContainerType(CK_ATTRIBUTE_TYPE t) noexcept {
  return t == VXCKA_CAPI_DEFAULT_KC || t == VXCKA_CAPI_ENROLL_KC || t == VXCKA_CAPI_AUX_KC;
}

// Runs a search and hands out the records of the handles found, in order.
template <class F>
CK_RV forEachFound(PkcsToken* token, Template* q, F&& fn) noexcept {
  // The callback returns false to end the walk early. A handle that no longer resolves to a record
  // is skipped, and the handle list is freed on each path. The result tells only how the search
  // went, not what the callback did.
  ListNode found;
  listInit(&found);
  CK_RV rv = obFind(token, q, &found);
  if (rv == CKR_OK) {
    for (ListNode* n = found.next; n != &found; n = n->next) {
      PkcsObject* o = findPkcsObject(token, reinterpret_cast<PtrListNode*>(n)->value);
      if (o != nullptr && !fn(o)) break;
    }
  }
  listFreeAllByOffset(&found, 0);
  return rv;
}

// All zeros is the rank of a key with no matching certificate, or with one whose start date can't
// be read.
struct KeyRank {
  int logon = 0, agent = 0, noUsage = 0;
  int64_t notBefore = 0;
};

// Compares field by field, so a logon certificate from 2015 beats a certificate without usage
// limits from 2024. The date decides only when all three flags agree; on a full tie the key found
// later wins.
bool beats(const KeyRank& k, const KeyRank& best) noexcept {
  if (k.logon != best.logon) return k.logon > best.logon;
  if (k.agent != best.agent) return k.agent > best.agent;
  if (k.noUsage != best.noUsage) return k.noUsage > best.noUsage;
  return k.notBefore >= best.notBefore;
}

// Drops leading zero bytes so that two encodings of one modulus compare equal: 00 C5 12 and C5 12
// both end as the two bytes C5 12.
void strip(const unsigned char*& p, unsigned long& n) noexcept {
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
}

}  // namespace

// Appends to a list the caller has initialised and must release with freeCertValues. Certificates
// of another category are left out, so a key that has only such a certificate ranks like a key
// without one.
CK_RV listCertValues(PkcsToken* token, ListNode* list) noexcept {
  Template q;
  tInit(&q);
  CK_RV rv = CKR_OK;
  if (tAddValue(&q, CKA_TOKEN, 1) != CKR_OK || tAddValue(&q, CKA_CLASS, CKO_CERTIFICATE) != CKR_OK ||
      tAddValue(&q, CKA_CERTIFICATE_TYPE, CKC_X_509) != CKR_OK || tAddValue(&q, CKA_CERTIFICATE_CATEGORY, 0) != CKR_OK)
    rv = CKR_HOST_MEMORY;
  if (rv == CKR_OK) {
    rv = forEachFound(token, &q, [&](PkcsObject* o) {
      TemplateAttr v;
      aInit(&v, CKA_VALUE);
      if (obAllocAndReadAttr(o, &v, CKA_VALUE) == CKR_OK && v.size > 0 && v.owned) {
        auto* e = static_cast<CertValue*>(vxAllocateMemory(sizeof(CertValue)));
        if (e != nullptr) {
          e->length = v.size;
          e->data = static_cast<unsigned char*>(v.data);
          // The buffer now belongs to the list entry; without clearing these two fields aFree
          // would release it as well. If the entry could not be allocated, aFree still frees the
          // value and the certificate is skipped.
          v.owned = 0;
          v.data = nullptr;
          listInsertBefore(&e->links, list);
        }
      }
      aFree(&v);
      return true;
    });
  }
  tFree(&q);
  return rv;
}

void freeCertValues(ListNode* list) noexcept {
  while (list->next != list) {
    auto* e = reinterpret_cast<CertValue*>(list->next);
    listRemove(&e->links);
    vxFreeMemory(e->data);
    vxFreeMemory(e);
  }
}

PkcsObject* findKeyByKc(PkcsToken* token, const void* name, int32_t length) noexcept {
  // An empty stored name counts as naming no key, which sends obRead_Capi on to its fallback.
  if (name == nullptr || length <= 0) return nullptr;
  Template q;
  tInit(&q);
  PkcsObject* result = nullptr;
  if (tAddValue(&q, CKA_CLASS, vxcko_ShadowPrivateKey) == CKR_OK &&
      tAddAttr(&q, VXCKA_CAPI_KEY_CONTAINER, name, length, nullptr) == CKR_OK) {
    (void)forEachFound(token, &q, [&](PkcsObject* o) {
      result = o;
      return false;
    });
  }
  tFree(&q);
  return result;
}

CK_RV obReadProxy_CapiAttr(PkcsObject* object, TemplateAttr* node) noexcept {
  vx::Trace tr(kComponent, "obReadProxy_CapiAttr");
  if (tr.on()) vxLogStruct(tr.handle(), "a", logInAttr, node, nullptr);
  tr.enter();
  PkcsToken* token = object->token;
  Template q;
  tInit(&q);
  ListNode certs;
  listInit(&certs);
  PkcsObject* best = nullptr;
  if (tAddValue(&q, CKA_TOKEN, 1) == CKR_OK && tAddValue(&q, CKA_CLASS, vxcko_ShadowPrivateKey) == CKR_OK &&
      tAddValue(&q, CKA_KEY_TYPE, CKK_RSA) == CKR_OK) {
    bool certsListed = false;
    KeyRank bestRank;
    (void)forEachFound(token, &q, [&](PkcsObject* key) {
      // Listed at the first key only and reused for the rest; a token without RSA private keys
      // never pays for the certificate search.
      if (!certsListed) {
        (void)listCertValues(token, &certs);
        certsListed = true;
      }
      KeyRank rank;
      TemplateAttr m;
      aInit(&m, CKA_MODULUS);
      if (obAllocAndReadAttr(key, &m, CKA_MODULUS) == CKR_OK && m.data != nullptr) {
        const unsigned char* kp = static_cast<const unsigned char*>(m.data);
        unsigned long kn = static_cast<unsigned long>(m.size);
        strip(kp, kn);
        for (ListNode* n = certs.next; n != &certs; n = n->next) {
          auto* c = reinterpret_cast<CertValue*>(n);
          const unsigned char* cm = nullptr;
          unsigned long cn = 0;
          unsigned long clen = static_cast<unsigned long>(c->length);
          if (vxX509GetRsaPubKey(c->data, clen, &cm, &cn, nullptr, nullptr) != 1) continue;
          strip(cm, cn);
          // The lengths are compared first, so memcmp never reads past the shorter modulus.
          if (cn != kn || std::memcmp(cm, kp, kn) != 0) continue;
          int64_t nb = 0;
          if (vxX509GetNotBefore(c->data, clen, &nb) == 1) {
            rank.notBefore = nb;
            if (vxX509FindExtension(c->data, clen, "2.5.29.37", nullptr, nullptr, nullptr) == 1) {
              rank.logon = vxX509FindExtKeyUsage(c->data, clen, "1.3.6.1.4.1.311.20.2.2") == 1;
              rank.agent = vxX509FindExtKeyUsage(c->data, clen, "1.3.6.1.4.1.311.20.2.1") == 1;
            } else {
              // No extended key usage extension means no restriction. A certificate that has the
              // extension but lists neither smart card logon nor enrolment agent keeps all three
              // flags at 0 and ranks below this one.
              rank.noUsage = 1;
            }
          }
          // The first certificate with this modulus settles the rank; later ones for the same key
          // are not looked at.
          break;
        }
      }
      aFree(&m);
      if (best == nullptr || beats(rank, bestRank)) {
        best = key;
        bestRank = rank;
      }
      return true;
    });
  }
  freeCertValues(&certs);
  tFree(&q);
  bool answered = false;
  if (best != nullptr) {
    TemplateAttr kc;
    aInit(&kc, VXCKA_CAPI_KEY_CONTAINER);
    if (obAllocAndReadAttr(best, &kc, VXCKA_CAPI_KEY_CONTAINER) == CKR_OK) {
      aStore(node, kc.data, kc.size < 0 ? 0 : kc.size);
      answered = true;
    }
    aFree(&kc);
  }
  // With no usable key the attribute becomes empty, and the call still returns CKR_OK.
  if (!answered) aStore(node, nullptr, 0);
  if (tr.on()) {
    tr.leaving();
    vxLogStruct(tr.handle(), "a", logOutAttr, node, nullptr);
  }
  return tr.leave(CKR_OK);
}

CK_RV obReadProxy_Capi(PkcsObject* object, Template* t) noexcept {
  T_FOR_EACH(t, a) {
    if (a->done) continue;
    if (a->type == CKA_CLASS) aStore_value(a, CKO_HW_FEATURE);
    else if (a->type == CKA_HW_FEATURE_TYPE) aStore_value(a, vxckh_Capi);
    else if (isContainerType(a->type)) obReadProxy_CapiAttr(object, a);
    else aError(a, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  return CKR_OK;
}

namespace {

// Reads a stored container name raw into buf (256 bytes); *len its length.
CK_RV readStoredName(PkcsObject* o, CK_ATTRIBUTE_TYPE type, unsigned char* buf, int32_t* len) noexcept {
  Template t;
  tInit(&t);
  TemplateAttr* a = nullptr;
  CK_RV rv = tAddAttr(&t, type, buf, 256, &a);
  if (rv == CKR_OK) rv = obReadTemplateRaw(o, &t);
  if (rv == CKR_OK && a->error != 0) rv = a->error;
  // A negative size becomes 0, which findKeyByKc treats as no key.
  if (rv == CKR_OK) *len = a->size < 0 ? 0 : a->size;
  tFree(&t);
  return rv;
}

}  // namespace

CK_RV obRead_Capi(PkcsObject* o, Template* t) noexcept {
  T_FOR_EACH(t, a) {
    if (a->done) continue;
    if (!isContainerType(a->type)) {
      aError(a, CKR_ATTRIBUTE_TYPE_INVALID);
      continue;
    }
    vx::Trace tr(kComponent, "obRead_CapiAttr");
    if (o->proxyType == vxckh_Capi) {
      obReadProxy_CapiAttr(o, a);
      continue;
    }
    unsigned char name[256];
    int32_t len = 0;
    CK_RV rv = readStoredName(o, a->type, name, &len);
    if (rv != CKR_OK) return tr.leave(rv);
    // Checked at each read, because the key may have been deleted or renamed since the name was
    // stored.
    if (findKeyByKc(o->token, name, len) != nullptr) {
      aStore(a, name, len);
    } else if (a->type != VXCKA_CAPI_AUX_KC) {
      obReadProxy_CapiAttr(o, a);
    } else {
      // The auxiliary container falls back to the stored default name before the ranking. The same
      // buffer is reused, as the auxiliary name has already failed the check.
      rv = readStoredName(o, VXCKA_CAPI_DEFAULT_KC, name, &len);
      if (rv != CKR_OK) return tr.leave(rv);
      if (findKeyByKc(o->token, name, len) != nullptr) aStore(a, name, len);
      else obReadProxy_CapiAttr(o, a);
    }
  }
  return CKR_OK;
}

CK_RV obWrite_Capi(PkcsObject* o, Template* t) noexcept {
  vx::Trace tr(kComponent, "obWrite_Capi");
  TemplateAttr* def = tFind(t, VXCKA_CAPI_DEFAULT_KC);
  // A default written alone also becomes the enrolment container; a caller that wants them to
  // differ must pass both. This precedes the branch below, so it applies to creation and to later
  // writes.
  if (def != nullptr && tFind(t, VXCKA_CAPI_ENROLL_KC) == nullptr) {
    CK_RV rv = tAddAttr(t, VXCKA_CAPI_ENROLL_KC, def->data, def->size, nullptr);
    if (rv != CKR_OK) return tr.leave(rv);
  }
  if (o->proxyType == vxckh_Capi) {
    CK_RV rv = tAdjust_Regular(t, CKO_HW_FEATURE, vxckh_Capi, CD_REQUIRED_CREATE, CD_FORBIDDEN_CREATE);
    if (rv != CKR_OK) return tr.leave(rv);
    const TokenEngine* e = o->token->tokenEngine;
    if (e == nullptr || e->CreateObject == nullptr) return tr.leave(CKR_FUNCTION_NOT_SUPPORTED);
    EngineHandle eh = 0;
    rv = e->CreateObject(&o->token->context, t, &eh);
    if (rv == CKR_OK) {
      // Only a successful creation turns the proxy into a stored object; after a failure it stays
      // a proxy and the next write tries again.
      o->engineHandle = eh;
      o->proxyType = 0;
    }
    return tr.leave(rv);
  }
  return tr.leave(obWriteRaw(o, t));
}
