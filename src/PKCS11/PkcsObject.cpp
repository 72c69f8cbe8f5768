// Object records and the read path of every attribute read (see PkcsObject.h).
#include "PKCS11/PkcsObject.h"

#include "PKCS11/login.h"

#include <cstring>

#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "varnex/vxprop.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "PKCS11.object";

inline PkcsObject* objectOf(ListNode* n) noexcept { return reinterpret_cast<PkcsObject*>(n); }

}  // namespace

// Returns defaultValue itself on failure, whatever the failed call may have left in v.
int obPropInt(const char* name, int defaultValue) noexcept {
  int v = defaultValue;
  if (vxPropGetInt(name, &v) != 0) return defaultValue;
  return v;
}

bool obMechHardwareOnly() noexcept {
  // -1 means not read yet. Once 0 or 1 is stored, later changes of the property have no effect in
  // this process.
  static int cached = -1;
  if (cached < 0) cached = obPropInt("MechHardwareOnly", 0) != 0 ? 1 : 0;
  return cached != 0;
}

// The zeroed record starts as a plain token object: no session, no proxy type, class not resolved.
// A caller that wants a session object or a proxy sets those fields afterwards.
PkcsObject* allocatePkcsObject(PkcsToken* token, EngineHandle engineHandle) noexcept {
  auto* o = static_cast<PkcsObject*>(vxAllocateMemory(sizeof(PkcsObject)));
  if (o == nullptr) return nullptr;
  std::memset(o, 0, sizeof(*o));
  tInit(&o->tmpl);
  o->token = token;
  o->engineHandle = engineHandle;
  // The handle is made before the record joins the token's list, so a failure here leaves nothing
  // to unlink.
  o->handle = createPkcsHandle(HANDLE_OBJECT, o);
  if (o->handle == 0) {
    vxFreeMemory(o);
    return nullptr;
  }
  // Remembers which token the record was made for; dropForeignObjects compares it later.
  std::memcpy(o->serial, token->context.serial, sizeof(o->serial));
  listInsertAfter(&token->objects, &o->links);
  return o;
}

// Does not unlink the record from the token's list. Callers remove a listed record first,
// otherwise the list would keep a pointer to freed memory.
void freePkcsObject(PkcsObject* object) noexcept {
  if (object == nullptr) return;
  tFree(&object->tmpl);
  if (object->handle != 0) freePkcsHandle(object->handle);
  vxFreeMemory(object);
}

PkcsObject* findPkcsObject(PkcsToken* token, CK_OBJECT_HANDLE handle) noexcept {
  // The handle table entry of an object handle points at its record (set
  // when the record is made, gone with it), so a handle is found without a
  // walk over the token's records; the record must be this token's.
  PkcsObject* o = nullptr;
  {
    GlobalLockGuard g;
    HandleEntry* e = findPkcsHandle(HANDLE_OBJECT, handle);
    if (e != nullptr) o = static_cast<PkcsObject*>(e->pointer);
  }
  // A valid handle that belongs to another token gives null, the same as an unknown one.
  return o != nullptr && o->token == token && o->handle == handle ? o : nullptr;
}

PkcsObject* findPkcsProxyObject(PkcsToken* token, uint32_t featureType) noexcept {
  for (ListNode* n = token->objects.next; n != &token->objects; n = n->next) {
    if (objectOf(n)->proxyType == featureType) return objectOf(n);
  }
  return nullptr;
}

// ---- Hooks called by the session and token layers ---------------------------

PkcsObject* findTokenObject(PkcsToken* token, CK_OBJECT_HANDLE handle) noexcept {
  return findPkcsObject(token, handle);
}

void freeSessionObjects(PkcsSession* session) noexcept {
  PkcsToken* token = session->token;
  // A null next means the list head was never initialised, which differs from an empty list
  // pointing at itself.
  if (token == nullptr || token->objects.next == nullptr) return;
  ListNode* n = token->objects.next;
  while (n != &token->objects) {
    // The successor is read first because the record may be freed below.
    ListNode* next = n->next;
    if (objectOf(n)->session == session) {
      listRemove(n);
      freePkcsObject(objectOf(n));
    }
    n = next;
  }
}

void freeTokenObjects(PkcsToken* token) noexcept {
  if (token->objects.next == nullptr) return;
  while (token->objects.next != &token->objects) {
    ListNode* n = token->objects.next;
    listRemove(n);
    freePkcsObject(objectOf(n));
  }
}

// Removes token objects whose recorded serial differs from the token's current one. Session
// objects stay, whatever their serial.
void dropForeignObjects(PkcsToken* token) noexcept {
  if (token->objects.next == nullptr) return;
  ListNode* n = token->objects.next;
  while (n != &token->objects) {
    ListNode* next = n->next;
    PkcsObject* o = objectOf(n);
    if (o->session == nullptr && std::memcmp(o->serial, token->context.serial, sizeof(o->serial)) != 0) {
      listRemove(n);
      freePkcsObject(o);
    }
    n = next;
  }
}

// ---- Raw reads -----------------------------------------------------------------

CK_RV obReadTemplateRaw(PkcsObject* object, Template* t) noexcept {
  // Answered attributes are parked in a side list so that the readers below see only open ones.
  // Putting them back can change the order: with A and C done, the list A, B, C comes back as A,
  // C, B.
  Template side;
  tInit(&side);
  for (TemplateAttr* a = tFirst(t); a != nullptr;) {
    TemplateAttr* next = tNext(t, a);
    if (a->done) {
      tUnlink(a);
      // Keep their order: append at the end of the side list.
      listInsertBefore(&a->links, &side.head);
    }
    a = next;
  }
  CK_RV rv = CKR_OK;
  // The proxy type is tested first, then session ownership; only what remains goes to the token
  // engine.
  if (object->proxyType == vxckh_PinPolicy) {
    rv = obReadProxy_PinPolicy(object, t);
  } else if (object->proxyType == vxckh_Capi) {
    rv = obReadProxy_Capi(object, t);
  } else if (object->session != nullptr) {
    rv = sess_readObject(object, t);
  } else if (!tIsEmpty(t)) {
    const TokenEngine* e = object->token->tokenEngine;
    if (e == nullptr || e->ReadObject == nullptr) rv = CKR_FUNCTION_FAILED;
    else rv = e->ReadObject(&object->token->context, object->engineHandle, t);
  }
  // The answered nodes go back to the front of the template.
  while (!tIsEmpty(&side)) {
    // Taking from the tail and linking at the front keeps the parked nodes in their own order.
    auto* a = reinterpret_cast<TemplateAttr*>(side.head.prev);
    tUnlink(a);
    tLinkFirst(t, a);
  }
  return rv;
}

// Reads one boolean or integer with no class lookup and no login check. obCheckClassDef depends on
// that: obReadTemplate would call back into it before the class row is known.
CK_RV obReadRaw(PkcsObject* object, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) noexcept {
  Template t;
  tInit(&t);
  TemplateAttr* a = nullptr;
  CK_RV rv = tAdd(&t, type, &a);
  if (rv == CKR_OK) {
    if (a->data == nullptr) {
      // Only booleans and integers are read this way.
      a->data = a->inl;
      a->size = 4;
    }
    rv = obReadTemplateRaw(object, &t);
    if (rv == CKR_OK && a->error != 0) rv = a->error;
    if (rv == CKR_OK) *value = aGet(a);
  }
  tFree(&t);
  return rv;
}

// Resolves the class row from CKA_CLASS and, where the class has one, its subclass attribute. It
// also fills isPrivate, so that field means nothing before this has succeeded.
CK_RV obCheckClassDef(PkcsObject* object) noexcept {
  if (object->classDef != nullptr) return CKR_OK;
  CK_ULONG cls = 0;
  CK_RV rv = obReadRaw(object, CKA_CLASS, &cls);
  if (rv != CKR_OK) return rv;
  CK_ULONG sub = 0;
  CK_ATTRIBUTE_TYPE subType = tGetSubClassType(cls);
  if (subType != 0) {
    rv = obReadRaw(object, subType, &sub);
    if (rv != CKR_OK) return rv;
  }
  const ClassDefListEntry* row = tFindClassDef(cls, sub);
  if (row == nullptr) return CKR_FUNCTION_FAILED;
  // Hardware features are not asked for CKA_PRIVATE; their isPrivate stays 0 from the zeroed
  // record.
  if (cls != CKO_HW_FEATURE) {
    CK_ULONG priv = 0;
    rv = obReadRaw(object, CKA_PRIVATE, &priv);
    if (rv != CKR_OK) return rv;
    object->isPrivate = priv != 0;
  }
  // Set last, so after a failed read the next call starts over instead of using a half-resolved
  // record.
  object->classDef = row;
  return CKR_OK;
}

CK_RV obMergeErrors(Template* t) noexcept {
  CK_RV merged = CKR_OK;
  T_FOR_EACH(t, a) {
    if (a->error == 0) continue;
    if (a->error == CKR_ATTRIBUTE_SENSITIVE) return CKR_ATTRIBUTE_SENSITIVE;
    // An invalid type replaces an earlier error of another kind, but not the reverse:
    // CKR_DEVICE_ERROR and CKR_ATTRIBUTE_TYPE_INVALID merge to the latter in either order.
    if (a->error == CKR_ATTRIBUTE_TYPE_INVALID) merged = CKR_ATTRIBUTE_TYPE_INVALID;
    else if (merged == CKR_OK) merged = a->error;
  }
  return merged;
}

namespace {

// Needs a resolved classDef. Classes without a reader of their own fall through to the raw read.
CK_RV runClassReader(PkcsObject* o, Template* t) noexcept {
  const ClassDefListEntry* row = o->classDef;
  if (row->objectClass == CKO_HW_FEATURE) {
    switch (row->subValue) {
      case vxckh_TokenObject: return obRead_TokenObject(o, t);
      case vxckh_PinPolicy: return obRead_PinPolicy(o, t);
      case vxckh_SoUnlock: return obRead_SoUnlock(o, t);
      case vxckh_PrivateCaching: return obRead_PrvCaching(o, t);
      case vxckh_2ndAuth: return obRead_2ndAuth(o, t);
      case vxckh_Battery: return obRead_Battery(o, t);
      case vxckh_Capi: return obRead_Capi(o, t);
      default: return obReadTemplateRaw(o, t);
    }
  }
  switch (row->objectClass) {
    case CKO_DATA: return obRead_Data(o, t);
    case CKO_CERTIFICATE: return obRead_Cert(o, t);
    case CKO_PUBLIC_KEY: return obRead_PubKey(o, t);
    case CKO_PRIVATE_KEY: return obRead_PrvKey(o, t);
    case CKO_SECRET_KEY: return obRead_SecretKey(o, t);
    case CKO_OTP_KEY: return obRead_HOTP(o, t);
    default: return obReadTemplateRaw(o, t);
  }
}

}  // namespace

// The checked read: resolves the class, answers what the record already knows, enforces login,
// then lets the class reader fill the rest. Per-attribute errors are merged only if the reader
// itself succeeds.
CK_RV obReadTemplate(PkcsObject* object, Template* t) noexcept {
  CK_RV rv = obCheckClassDef(object);
  if (rv != CKR_OK) return rv;
  const ClassDefListEntry* row = object->classDef;
  bool needsLogin = false;
  T_FOR_EACH(t, a) {
    if (a->done) continue;
    const ClassDefItem* item = tFindClassDefItem(row, a->type);
    if (item == nullptr) {
      vx::Trace tr(kComponent, "obReadTemplate");
      tr.hex("type", a->type).out("Invalid attribute type");
      // An unknown type does not end the loop; the other attributes are still processed.
      aError(a, CKR_ATTRIBUTE_TYPE_INVALID);
      continue;
    }
    // These four are answered from the record and never ask for login, so the class of a private
    // object can be read before the user logs in.
    if (a->type == CKA_TOKEN) aStore_value(a, object->session == nullptr ? 1 : 0);
    else if (a->type == CKA_PRIVATE) aStore_value(a, object->isPrivate);
    else if (a->type == CKA_CLASS) aStore_value(a, row->objectClass);
    else if (row->subType != 0 && a->type == row->subType) aStore_value(a, row->subValue);
    else if (!(item->flags & CD_PUBLIC)) needsLogin = true;
  }
  // One open attribute without CD_PUBLIC is enough to require login for the whole template. The
  // check comes before the class reader, so a refused call does not reach it.
  if (row->objectClass != CKO_HW_FEATURE && object->isPrivate && needsLogin) {
    if (!isUserAuthenticated(object->token)) return CKR_USER_NOT_LOGGED_IN;
    rv = checkUserPinExpired(object->token);
    if (rv != CKR_OK) return rv;
  }
  rv = runClassReader(object, t);
  if (rv != CKR_OK) return rv;
  return obMergeErrors(t);
}

CK_RV obReadAttr(PkcsObject* object, TemplateAttr* node, CK_ATTRIBUTE_TYPE type) noexcept {
  Template t;
  tInit(&t);
  node->type = type;
  // Overwrites the node's links, so the node must not be in another template when it is passed in.
  node->links.next = node->links.prev = &node->links;
  tLinkFirst(&t, node);
  CK_RV rv = obReadTemplate(object, &t);
  // Needed on failure too: the node belongs to the caller, while the list head it hangs on
  // disappears at return.
  tUnlink(node);
  return rv;
}

// Reads twice: the first pass, without a buffer, learns the size, and the second fills a buffer of
// that size. For a 128-byte value, 128 bytes are allocated between the passes. The caller releases
// the node with aFree.
CK_RV obAllocAndReadAttr(PkcsObject* object, TemplateAttr* node, CK_ATTRIBUTE_TYPE type) noexcept {
  aFree(node);
  CK_RV rv = obReadAttr(object, node, type);
  if (rv != CKR_OK) return rv;
  // An empty value is a success with null data, so callers must check the size before using the
  // pointer.
  if (node->size <= 0) {
    node->data = nullptr;
    return CKR_OK;
  }
  int32_t len = node->size;
  node->data = vxAllocateMemory(len);
  if (node->data == nullptr) {
    node->size = 0;
    return CKR_HOST_MEMORY;
  }
  // Ownership is recorded before the second read, so the buffer stays with the node even if that
  // read fails.
  node->owned = 1;
  // Without this reset the second pass would skip the node as already answered.
  node->done = 0;
  node->error = 0;
  return obReadAttr(object, node, type);
}

// Template form of the same two passes. On failure, buffers allocated so far stay with the
// template for the caller to free.
CK_RV obAllocAndReadTemplate(PkcsObject* object, Template* t) noexcept {
  CK_RV rv = obReadTemplate(object, t);
  if (rv != CKR_OK) return rv;
  bool any = false;
  T_FOR_EACH(t, a) {
    if (a->error != 0) continue;
    rv = aAlloc(a, a->size);
    if (rv != CKR_OK) return rv;
    any = true;
  }
  if (!any) return CKR_OK;
  // The raw read is enough here, because the first pass has already checked types and login.
  return obReadTemplateRaw(object, t);
}

// Returns 0 both for a failed read and for a value of 0, so it suits attributes where the two may
// be treated alike.
CK_ULONG obRead(PkcsObject* object, CK_ATTRIBUTE_TYPE type) noexcept {
  TemplateAttr node;
  aInit(&node, type);
  if (node.data == nullptr) {
    node.data = node.inl;
    node.size = 4;
  }
  if (obReadAttr(object, &node, type) != CKR_OK) return 0;
  return aGet(&node);
}

bool obIsProtected(PkcsObject* object) noexcept {
  // An object whose class cannot be resolved counts as protected.
  if (obCheckClassDef(object) != CKR_OK) return true;
  const ClassDefListEntry* row = object->classDef;
  // The row is asked first because obRead gives 0 for an attribute the class lacks, which would
  // look like not extractable. A listed CKA_EXTRACTABLE that cannot be read does count as
  // protected.
  if (tFindClassDefItem(row, CKA_EXTRACTABLE) != nullptr && obRead(object, CKA_EXTRACTABLE) == 0) return true;
  if (tFindClassDefItem(row, CKA_SENSITIVE) != nullptr && obRead(object, CKA_SENSITIVE) != 0) return true;
  return false;
}
