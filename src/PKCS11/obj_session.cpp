// Session objects: the attributes live in the record's own template.
#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "varnex/vxtool.h"

// Keeps session objects in memory, as records whose template holds their attributes. Creation
// copies the caller's template into a new record; reads, writes, matching and the size all work on
// that copy. An attribute missing from the record is an error for a read, is added by a write and
// makes a match fail. The new record is handed back even when copying its template fails.
CK_RV sess_createObject(PkcsSession* session, Template* t, PkcsObject** object) noexcept {
  *object = nullptr;
  PkcsObject* o = allocatePkcsObject(session->token, 0);
  if (o == nullptr) return CKR_HOST_MEMORY;
  o->session = session;
  std::memset(o->serial, 0, sizeof(o->serial));
  *object = o;
  return tCopy(&o->tmpl, t);
}

CK_RV sess_destroyObject(PkcsObject* object) noexcept {
  // Unlinked first, because the links are part of the record being freed.
  listRemove(&object->links);
  freePkcsObject(object);
  return CKR_OK;
}

CK_RV sess_readObject(PkcsObject* object, Template* t) noexcept {
  T_FOR_EACH(t, a) {
    TemplateAttr* s = tFind(&object->tmpl, a->type);
    if (s != nullptr && s->size >= 0) aStore(a, s->data, s->size);
    else aError(a, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  return CKR_OK;
}

CK_RV sess_writeObject(PkcsObject* object, Template* t) noexcept {
  T_FOR_EACH(t, a) {
    TemplateAttr* s = tFind(&object->tmpl, a->type);
    if (s == nullptr) {
      // Every attribute of the class is stored; a missing one joins the record.
      CK_RV rv = tAdd(&object->tmpl, a->type, &s);
      if (rv != CKR_OK) return rv;
    }
    int32_t len = a->size < 0 ? 0 : a->size;
    CK_RV rv = aAlloc(s, len);
    if (rv != CKR_OK) return rv;
    if (len > 0 && a->data != nullptr) std::memcpy(s->data, a->data, size_t(len));
  }
  return CKR_OK;
}

int sess_fitToTemplate(PkcsObject* object, Template* t) noexcept {
  // An empty template matches every object.
  T_FOR_EACH(t, a) {
    TemplateAttr* s = tFind(&object->tmpl, a->type);
    if (s == nullptr || !aEqu(a, s)) return 0;
  }
  return 1;
}

CK_RV sess_getObjectSize(PkcsObject* object, CK_ULONG* size) noexcept {
  CK_ULONG n = 0;
  T_FOR_EACH(&object->tmpl, a) {
    if (a->size > 0) n += CK_ULONG(a->size);
  }
  *size = n;
  return CKR_OK;
}
