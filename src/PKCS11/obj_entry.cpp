// Object entry points and the shared search, creation and write routines.
#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/format.h"
#include "PKCS11/login.h"
#include "TOOL/trace.h"
#include "varnex/vxtool.h"

// The second-authentication check at the creation of an object from a
// template (user-interface bridge); called when that layer is linked in.
CK_RV uiCheck2ndAuthCreate(PkcsToken* token, PkcsSession* session, Template* prvTemplate) noexcept
    __attribute__((weak));

namespace {

constexpr const char* kComponent = "PKCS11.object";

// The weak declaration gives uiCheck2ndAuthCreate a null address when nothing defines it. Testing
// the address first lets creation go on without the check instead of calling through null.
CK_RV check2ndAuthCreate(PkcsSession* s, Template* t) noexcept {
  if (uiCheck2ndAuthCreate == nullptr) return CKR_OK;
  return uiCheck2ndAuthCreate(s->token, s, t);
}

// The list links are reached by a plain cast, so the ListNode has to stay at the very start of
// PkcsObject.
inline PkcsObject* objectOf(ListNode* n) noexcept { return reinterpret_cast<PkcsObject*>(n); }


// An attribute counts only if the class defines it. A missing CKA_EXTRACTABLE is taken as 1 and a
// missing CKA_SENSITIVE as 0, so a template silent on both is unprotected.
bool isProtectedTemplate(Template* t, const ClassDefListEntry* row) noexcept {
  if (tFindClassDefItem(row, CKA_EXTRACTABLE) != nullptr && tGet(t, CKA_EXTRACTABLE, 1) == 0) return true;
  if (tFindClassDefItem(row, CKA_SENSITIVE) != nullptr && tGet(t, CKA_SENSITIVE, 0) != 0) return true;
  return false;
}

// Whether a search template names a sensitive attribute of the object's
// class; on a protected object such a template must match nothing, so that
// hidden values cannot be confirmed by guessing.
bool probesSensitive(Template* t, const ClassDefListEntry* row) noexcept {
  // The item's flag decides, not the value given: naming a sensitive attribute is enough to make
  // the search a probe.
  T_FOR_EACH(t, a) {
    const ClassDefItem* item = tFindClassDefItem(row, a->type);
    if (item != nullptr && (item->flags & CD_SENSITIVE)) return true;
  }
  return false;
}

// Looks up the class row of a session object on first use and keeps it in the object, together
// with isPrivate. The result may be null when no row fits; obFind tests for that, and the next
// call looks again.
const ClassDefListEntry* sessionObjectRow(PkcsObject* o) noexcept {
  if (o->classDef == nullptr) {
    CK_ULONG cls = tGet(&o->tmpl, CKA_CLASS, CK_ULONG(-1));
    CK_ATTRIBUTE_TYPE sub = tGetSubClassType(cls);
    // A class without a subtype attribute is looked up with subtype 0.
    o->classDef = tFindClassDef(cls, sub != 0 ? tGet(&o->tmpl, sub, 0) : 0);
    o->isPrivate = tGet(&o->tmpl, CKA_PRIVATE, 0) != 0;
  }
  return o->classDef;
}

// The token's records of engine objects by engine handle, made for one
// search so that matching the engine's answer to the records takes one pass
// over each instead of a pass over the records per object found. An open
// addressing table; a handle maps to the record a walk over the token's
// object list from its head would find first.
class RecordsByEngineHandle {
 public:
  RecordsByEngineHandle() = default;
  // The table owns slots_ through a raw pointer, so a copy would free the same block twice.
  RecordsByEngineHandle(const RecordsByEngineHandle&) = delete;
  RecordsByEngineHandle& operator=(const RecordsByEngineHandle&) = delete;
  ~RecordsByEngineHandle() {
    if (slots_ != nullptr) vxFreeMemory(slots_);
  }

  // Room for `expected` handles; false when out of memory (the caller then
  // walks the list instead).
  bool init(size_t expected) noexcept {
    // The capacity is a power of two, because mask_ = cap - 1 replaces a modulo, and at least
    // twice the expected count, so that free slots always remain to end a probe. For 20 expected
    // handles it goes 16, 32, 64 and stops, as 64 is not below 40; for 0 it stays at 16.
    size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    slots_ = static_cast<Slot*>(vxAllocateMemory(long(cap * sizeof(Slot))));
    if (slots_ == nullptr) return false;
    // Zeroed slots have a null record, which is what marks them free.
    std::memset(slots_, 0, cap * sizeof(Slot));
    mask_ = cap - 1;
    return true;
  }
  // Probes from the hash slot onward, wrapping at the end, until the handle or a free slot turns
  // up. Call it only after init has succeeded, since slots_ is null before that.
  PkcsObject* find(EngineHandle eh) const noexcept {
    for (size_t i = hash(eh);; i = (i + 1) & mask_) {
      if (slots_[i].record == nullptr) return nullptr;
      if (slots_[i].handle == eh) return slots_[i].record;
    }
  }
  // Maps eh to o; with `replace` false a handle already mapped keeps its record.
  void put(EngineHandle eh, PkcsObject* o, bool replace) noexcept {
    // The table does not grow, so the number of distinct handles put in must not exceed the count
    // given to init; with no free slot left this loop and the one in find would not end for an
    // unknown handle.
    for (size_t i = hash(eh);; i = (i + 1) & mask_) {
      if (slots_[i].record == nullptr) {
        slots_[i] = Slot{eh, o};
        return;
      }
      if (slots_[i].handle == eh) {
        if (replace) slots_[i].record = o;
        return;
      }
    }
  }

 private:
  // The record marks a slot as used, not the handle, so engine handle 0 is a valid key.
  struct Slot {
    EngineHandle handle;
    PkcsObject* record;  // null: free
  };
  size_t hash(EngineHandle eh) const noexcept {
    // The low bits of a product depend on the low bits of the handle alone. Shifting them out lets
    // the higher, better mixed bits pick the slot before the mask cuts the result to the table
    // size.
    return size_t((uint64_t(eh) * 0x9E3779B97F4A7C15ull) >> 17) & mask_;
  }
  Slot* slots_ = nullptr;
  size_t mask_ = 0;
};

// Whether every attribute type of the template is an item of the class.
bool classHasAll(Template* t, const ClassDefListEntry* row) noexcept {
  T_FOR_EACH(t, a) {
    if (tFindClassDefItem(row, a->type) == nullptr) return false;
  }
  return true;
}

// Session objects and proxies share the token's object list with engine records. Proxies are
// allocated with engine handle 0, so without this test one could be taken for the engine's own
// object 0.
bool isEngineRecord(const PkcsObject* c) noexcept { return c->session == nullptr && c->proxyType == 0; }

}  // namespace

// ---- Search -------------------------------------------------------------------

CK_RV obFind(PkcsToken* token, Template* t, ListNode* resultList) noexcept {
  // Collects the handles of matching objects in resultList, first from the engine, then from the
  // session objects. On an error the list may already hold some handles, and the caller has to
  // free them, as objFindObjectsInit and findPkcsFeatureObject do.
  vx::Trace tr(kComponent, "obFind");
  CK_ULONG cls = tGet(t, CKA_CLASS, CK_ULONG(-1));
  // A search for CKO_HW_FEATURE without a feature type leaves this at 0 and is not treated as a
  // feature search below.
  CK_ULONG featureType = cls == CKO_HW_FEATURE ? tGet(t, CKA_HW_FEATURE_TYPE, 0) : 0;
  tr.num("clazz", cls, VXLOG_HEX | VXLOG_TABLE_CLASS).out("Find");

  // Both sides are searched unless something rules one out. A virtual token has session objects
  // only, a feature search looks at the engine only, and otherwise a given CKA_TOKEN picks the
  // side: true drops the session objects, false drops the engine. The virtual token is tested
  // first, so it wins over the other two.
  bool searchToken = true, searchSession = true;
  if (isVirtualToken(token)) {
    searchToken = false;
  } else if (featureType != 0) {
    searchSession = false;
  } else if (TemplateAttr* tok = tFind(t, CKA_TOKEN); tok != nullptr) {
    if (aGet(tok)) searchSession = false;
    else searchToken = false;
  }
  bool shadow = false;
  // The class is rewritten in the template itself, before the engine and the comparisons below see
  // it, so they look for ordinary private keys. The shadow flag keeps the fact that this class was
  // asked for, which lifts the login condition.
  if (cls == vxcko_ShadowPrivateKey) {
    tSet(t, CKA_CLASS, CKO_PRIVATE_KEY);
    shadow = true;
  }
  bool featureSearch = featureType != 0;
  // A feature search or a shadow search passes as authenticated without asking for the login
  // state; otherwise private objects are passed over until the user is authenticated.
  bool authenticated = featureSearch || shadow || isUserAuthenticated(token);
  // A second-authentication PIN is never matched.
  if (tFind(t, VXCKA_2NDAUTH_PIN) != nullptr) return CKR_OK;

  CK_RV rv = CKR_OK;
  // An engine without FindObjects adds nothing and is no error; the session objects are still
  // searched.
  if (searchToken && token->tokenEngine != nullptr && token->tokenEngine->FindObjects != nullptr) {
    ListNode engineList;
    listInit(&engineList);
    Template copy;
    tInit(&copy);
    rv = token->tokenEngine->FindObjects(&token->context, t, &engineList);
    // Every record and every handle found at most once: the table holds both
    // (records made below go in as they are made, and come first as in the
    // list, where they are put at the head).
    RecordsByEngineHandle byHandle;
    bool mapped = false;
    if (rv == CKR_OK) {
      // An upper bound for the table: a found handle adds at most one new record, and the list may
      // also hold session objects and proxies that are never put in. With 30 handles found and 10
      // objects listed, 40 are expected and the table gets 128 slots.
      size_t expected = 0;
      for (ListNode* n = engineList.next; n != &engineList; n = n->next) ++expected;
      for (ListNode* m = token->objects.next; m != &token->objects; m = m->next) ++expected;
      mapped = byHandle.init(expected);
      // Walking from the head without replacing keeps the first record of a handle, the same one
      // the fallback walk below stops at.
      for (ListNode* m = token->objects.next; mapped && m != &token->objects; m = m->next)
        if (isEngineRecord(objectOf(m))) byHandle.put(objectOf(m)->engineHandle, objectOf(m), false);
    }
    for (ListNode* n = engineList.next; rv == CKR_OK && n != &engineList; n = n->next) {
      EngineHandle eh = reinterpret_cast<PtrListNode*>(n)->value;
      PkcsObject* o = nullptr;
      if (mapped) {
        o = byHandle.find(eh);
      } else {
        // Without memory for the table the search still gives the same answer, only with one walk
        // over the list per handle found.
        for (ListNode* m = token->objects.next; m != &token->objects; m = m->next) {
          PkcsObject* c = objectOf(m);
          if (isEngineRecord(c) && c->engineHandle == eh) {
            o = c;
            break;
          }
        }
      }
      // The engine knows an object that has no record yet. The record made here gives it the PKCS
      // #11 handle that goes into the result.
      if (o == nullptr) {
        o = allocatePkcsObject(token, eh);
        if (o == nullptr) {
          rv = CKR_HOST_MEMORY;
          break;
        }
        if (mapped) byHandle.put(eh, o, true);
      }
      // An object whose class cannot be determined is passed over and does not fail the search.
      // This has to come first, because the tests below use o->classDef without a null check.
      if (obCheckClassDef(o) != CKR_OK) continue;
      // These filters are for ordinary searches only. Hardware features show up just when a
      // feature type is asked for, so even an empty template does not list them.
      if (!featureSearch) {
        if (o->classDef->objectClass == CKO_HW_FEATURE) continue;
        if (o->isPrivate && !authenticated) continue;
        if (o->classDef->objectClass == CKO_SECRET_KEY && obMechHardwareOnly()) continue;
      }
      // An empty template matches whatever got past the filters, so nothing has to be read from
      // the object.
      if (!tIsEmpty(t)) {
        // Has to stand before the read and the comparison, as a match or a miss would already tell
        // something about the hidden value.
        if (probesSensitive(t, o->classDef) && obIsProtected(o)) continue;
        // An attribute that the object's class does not have fails the read
        // below (CKR_ATTRIBUTE_TYPE_INVALID), so such an object never
        // matches: it is passed over without reading it.
        if (!classHasAll(t, o->classDef)) continue;
        // The object's values are read into the copy, so t stays unchanged as the pattern for the
        // next object.
        if (tCopy(&copy, t) != CKR_OK) {
          rv = CKR_HOST_MEMORY;
          break;
        }
        // A failed read counts as no match and the search goes on; only running out of memory ends
        // it.
        if (obReadTemplate(o, &copy) != CKR_OK || !tEqu(t, &copy)) continue;
      }
      // A failure here needs no break, since the loop condition tests rv.
      if (ptrListInsertAfter(resultList, o->handle) != 0) rv = CKR_HOST_MEMORY;
    }
    // Template and ListNode are freed by hand here, so the loop leaves through break and the error
    // is returned only after both are released.
    tFree(&copy);
    listFreeAllByOffset(&engineList, 0);
    if (rv != CKR_OK) return rv;

    // When the engine finds no object for one of these two feature types, a proxy record stands in
    // for it. The test for an empty result relies on the caller passing in an empty list. A proxy
    // already made is used again, so repeated searches give the same handle.
    if ((featureType == vxckh_PinPolicy || featureType == vxckh_Capi) && resultList->next == resultList) {
      PkcsObject* p = findPkcsProxyObject(token, uint32_t(featureType));
      if (p == nullptr) {
        bool make = true;
        if (featureType == vxckh_PinPolicy) {
          CK_ULONG v = 0;
          const TokenEngine* e = token->tokenEngine;
          // A PIN-policy proxy is made only if the engine reports the user PIN as initialized; an
          // engine that cannot tell, or fails, gets none. The vxckh_Capi proxy has no such
          // condition.
          make = e->GetTokenFlag != nullptr && e->GetTokenFlag(&token->context, CKF_USER_PIN_INITIALIZED, &v) == CKR_OK &&
                 v != 0;
        }
        if (make) {
          p = allocatePkcsObject(token, 0);
          if (p == nullptr) return CKR_HOST_MEMORY;
          // Until proxyType is set, the record would pass isEngineRecord with handle 0.
          p->proxyType = uint32_t(featureType);
        }
      }
      if (p != nullptr && ptrListInsertAfter(resultList, p->handle) != 0) return CKR_HOST_MEMORY;
    }
  }

  if (searchSession) {
    for (ListNode* m = token->objects.next; m != &token->objects; m = m->next) {
      PkcsObject* o = objectOf(m);
      // Records without a session belong to the engine part above and were dealt with there.
      if (o->session == nullptr) continue;
      const ClassDefListEntry* row = sessionObjectRow(o);
      if (tGet(&o->tmpl, CKA_PRIVATE, 0) != 0 && !authenticated) continue;
      // The same rule as for engine objects, judged from the object's own template, and again
      // before any value is compared.
      if (row != nullptr && probesSensitive(t, row) && isProtectedTemplate(&o->tmpl, row)) continue;
      if (sess_fitToTemplate(o, t) && ptrListInsertAfter(resultList, o->handle) != 0) return CKR_HOST_MEMORY;
    }
  }
  return CKR_OK;
}

// Runs an ordinary feature search and returns the first hit, which may be a proxy made by that
// search. Null means either that there is none or that the search failed; the caller cannot tell
// which.
PkcsObject* findPkcsFeatureObject(PkcsToken* token, uint32_t featureType) noexcept {
  Template t;
  tInit(&t);
  ListNode found;
  listInit(&found);
  PkcsObject* result = nullptr;
  // The chain stops at the first failure, so obFind never runs with a half-built template, which
  // would match more than the wanted feature.
  if (tAddValue(&t, CKA_CLASS, CKO_HW_FEATURE) == CKR_OK && tAddValue(&t, CKA_HW_FEATURE_TYPE, featureType) == CKR_OK &&
      obFind(token, &t, &found) == CKR_OK && found.next != &found)
    result = findPkcsObject(token, reinterpret_cast<PtrListNode*>(found.next)->value);
  listFreeAllByOffset(&found, 0);
  tFree(&t);
  return result;
}

// ---- Creation --------------------------------------------------------------

CK_RV obCreate_Regular(PkcsSession* session, Template* t, CK_OBJECT_HANDLE* handle) noexcept {
  // Creates the object where CKA_TOKEN says: through the engine, with a new record for the handle
  // it returns, or as an object of the session. A missing CKA_TOKEN means a session object, and
  // the caller's handle is set only on success.
  vx::Trace tr(kComponent, "obCreate_Regular");
  PkcsToken* token = session->token;
  PkcsObject* o = nullptr;
  if (tGet(t, CKA_TOKEN, 0) != 0) {
    if (isVirtualToken(token)) {
      tr.out("Can't create token object on virtual session");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const TokenEngine* e = token->tokenEngine;
    if (e == nullptr || e->CreateObject == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    EngineHandle eh = 0;
    CK_RV rv = e->CreateObject(&token->context, t, &eh);
    if (rv != CKR_OK) return rv;
    o = allocatePkcsObject(token, eh);
    if (o == nullptr) return CKR_HOST_MEMORY;
  } else {
    CK_RV rv = sess_createObject(session, t, &o);
    if (rv != CKR_OK) {
      // A failed creation may still hand back a partly built object, which has to be destroyed
      // here because the caller gets no handle to it.
      if (o != nullptr) sess_destroyObject(o);
      return rv;
    }
  }
  *handle = o->handle;
  return CKR_OK;
}

// Checks the session and the template, fills in defaults, then hands over to the creator for the
// class. Hardware features take a separate path at the end.
CK_RV obCreate(PkcsSession* session, Template* t, CK_OBJECT_HANDLE* handle) noexcept {
  vx::Trace tr(kComponent, "obCreate");
  PkcsToken* token = session->token;
  CK_ULONG cls = tGet(t, CKA_CLASS, CK_ULONG(-1));
  CK_ATTRIBUTE_TYPE subType = tGetSubClassType(cls);
  CK_ULONG sub = subType != 0 ? tGet(t, subType, 0) : 0;
  // objCreateObject sends formatting sessions elsewhere before it gets here; this stops any other
  // way in.
  if (session->formatting) {
    tr.out("Formatting sesison");
    return CKR_SESSION_HANDLE_INVALID;
  }
  if (session->readOnly && tGet(t, CKA_TOKEN, 0) != 0) return CKR_SESSION_READ_ONLY;
  if (cls != CKO_HW_FEATURE) {
    // Judged on what the caller gave, before defaults are filled in, with a missing attribute
    // counted as 1. A template with VXCKA_DESTROYABLE 0 and no CKA_MODIFIABLE is therefore
    // refused; it has to state CKA_MODIFIABLE 0 as well.
    if (tGet(t, VXCKA_DESTROYABLE, 1) == 0 && tGet(t, CKA_MODIFIABLE, 1) != 0) {
      tr.out("Non-destroyable object can't be modifiable");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    CK_RV rv = tAdjust_Regular(t, cls, sub, CD_REQUIRED_CREATE, CD_FORBIDDEN_CREATE);
    if (rv != CKR_OK) return rv;
    // Read after the adjustment, so that a default filled in for CKA_PRIVATE requires the login
    // just like a given one.
    if (tGet(t, CKA_PRIVATE, 0) != 0) {
      if (!isUserAuthenticated(token)) return CKR_USER_NOT_LOGGED_IN;
      rv = checkUserPinExpired(token);
      if (rv != CKR_OK) return rv;
    }
    // The DestroyableObjects setting applies only where the caller left VXCKA_DESTROYABLE open and
    // did not ask for a modifiable object. With the setting at 0 and neither attribute given, both
    // become 0; with CKA_MODIFIABLE 1 given, both stay as they are. They are cleared together
    // because a non-destroyable object may not be modifiable.
    bool modifiableGivenTrue = !tAdjusted(t, CKA_MODIFIABLE) && tGet(t, CKA_MODIFIABLE, 0) != 0;
    if (!modifiableGivenTrue && tAdjusted(t, VXCKA_DESTROYABLE) && obPropInt("DestroyableObjects", 1) == 0) {
      tSet(t, VXCKA_DESTROYABLE, 0);
      tSet(t, CKA_MODIFIABLE, 0);
    }
    switch (cls) {
      case CKO_DATA: return obCreate_Data(session, t, handle);
      case CKO_CERTIFICATE: return obCreate_Cert(session, t, handle);
      case CKO_PUBLIC_KEY: return obCreate_PubKey(session, t, handle);
      case CKO_PRIVATE_KEY: return obCreate_PrvKey(session, t, handle);
      case CKO_SECRET_KEY: return obCreate_SecretKey(session, t, handle);
      case CKO_OTP_KEY: return obCreate_HOTP(session, t, handle);
      default: return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  // What can be created here is a session object on a virtual token, one per feature type, and of
  // the types only the PIN policy.
  if (!isVirtualToken(token)) {
    tr.out("Can't create hardware feature object");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // On a virtual token this search covers the session objects only.
  if (findPkcsFeatureObject(token, uint32_t(sub)) != nullptr) {
    tr.out("Can't create hardware feature object twice");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (sub != vxckh_PinPolicy) {
    tr.hex("subClass", sub).out("Can't create this type of feature object");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  CK_RV rv = tAdjust_PinPolicy(t, nullptr, 0);
  if (rv != CKR_OK) return rv;
  PkcsObject* o = nullptr;
  rv = sess_createObject(session, t, &o);
  if (rv != CKR_OK) {
    if (o != nullptr) sess_destroyObject(o);
    return rv;
  }
  *handle = o->handle;
  return CKR_OK;
}

// ---- Writing -------------------------------------------------------------------

CK_RV obWriteRaw(PkcsObject* object, Template* t) noexcept {
  // Session objects are written in memory by the session layer, the others through the engine
  // under their engine handle.
  if (object->session != nullptr) return sess_writeObject(object, t);
  const TokenEngine* e = object->token->tokenEngine;
  if (e == nullptr || e->WriteObject == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return e->WriteObject(&object->token->context, object->engineHandle, t);
}

namespace {

// A result that tells the token did not answer (a card or reader failure, the
// token gone, memory) rather than what it holds.
bool isTokenFailure(CK_RV rv) noexcept {
  // The code is converted first, so that an engine's own error codes are compared as PKCS #11
  // ones. Anything not listed, such as CKR_ATTRIBUTE_TYPE_INVALID, counts as an answer from the
  // token.
  switch (convertErrorToPkcs11(rv)) {
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_FUNCTION_FAILED:
    case CKR_GENERAL_ERROR:
    case CKR_HOST_MEMORY:
      return true;
    default:
      return false;
  }
}

}  // namespace

CK_RV obCheckModifiable(PkcsObject* object) noexcept {
  // Asked of the token: a token that cannot tell fails the write with its
  // failure; an object without the flag or with it false is read-only.
  TemplateAttr node;
  aInit(&node, CKA_MODIFIABLE);
  // The read needs a buffer to fill. If aInit set none, the node's inline storage is used, with 4
  // bytes for the flag.
  if (node.data == nullptr) {
    node.data = node.inl;
    node.size = 4;
  }
  CK_RV rv = obReadAttr(object, &node, CKA_MODIFIABLE);
  // The read as a whole can succeed while the attribute carries an error of its own; folding it
  // into rv lets both be judged alike.
  if (rv == CKR_OK && node.error != 0) rv = node.error;
  // Must come before the next test, which would turn a removed token into a read-only object.
  if (rv != CKR_OK && isTokenFailure(rv)) return rv;
  if (rv != CKR_OK || aGet(&node) == 0) {
    vx::Trace tr(kComponent, "obCheckModifiable");
    tr.out("Object isn't modifiable");
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

CK_RV obCheckFeatureWrite(PkcsObject* object) noexcept {
  PkcsToken* token = object->token;
  // Session objects and objects of a virtual token are not held by a real token, so its login
  // state does not matter.
  if (object->session != nullptr || isVirtualToken(token)) return CKR_OK;
  // A PIN policy that the SO owns (VXCKA_OWNER 0) is changed by the SO alone;
  // every other feature object by the user (or the SO) of a token that needs
  // a login for its objects.
  if (object->proxyType == 0 && object->classDef != nullptr && object->classDef->subValue == vxckh_PinPolicy) {
    // Starts as 1, and the owner counts only if the read succeeds, so a policy that does not
    // report an owner falls through to the general rule below.
    CK_ULONG owner = 1;
    if (obReadRaw(object, VXCKA_OWNER, &owner) == CKR_OK && owner == 0)
      return token->login == 0 ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
  }
  if (token->login == 0 || isUserAuthenticated(token)) return CKR_OK;
  return CKR_USER_NOT_LOGGED_IN;
}

// ---- The work of the exported calls (token entered) ---------------------------

namespace {

// Carries the attribute count through the void* argument of the log callbacks; the result is a
// number and must not be dereferenced.
void* countArg(CK_ULONG n) noexcept { return reinterpret_cast<void*>(uintptr_t(n)); }

// Picks the writer by class, and for hardware features by subtype. It uses o->classDef directly,
// so obCheckClassDef must have succeeded before.
CK_RV dispatchWriter(PkcsObject* o, Template* t) noexcept {
  const ClassDefListEntry* row = o->classDef;
  if (row->objectClass == CKO_HW_FEATURE) {
    switch (row->subValue) {
      case vxckh_TokenObject: return obWrite_TokenObject(o, t);
      case vxckh_PinPolicy: return obWrite_PinPolicy(o, t);
      case vxckh_SoUnlock: return obWrite_SoUnlock(o, t);
      case vxckh_PrivateCaching: return obWrite_PrvCaching(o, t);
      case vxckh_2ndAuth: return obWrite_2ndAuth(o, t);
      case vxckh_Battery: return obWrite_Battery(o, t);
      case vxckh_Capi: return obWrite_Capi(o, t);
      default: return CKR_OK;
    }
  }
  // Feature objects have returned by now, so CKA_MODIFIABLE is asked of the other classes only.
  CK_RV rv = obCheckModifiable(o);
  if (rv != CKR_OK) return rv;
  switch (row->objectClass) {
    case CKO_DATA: return obWrite_Data(o, t);
    case CKO_CERTIFICATE: return obWrite_Cert(o, t);
    case CKO_PUBLIC_KEY: return obWrite_PubKey(o, t);
    case CKO_PRIVATE_KEY: return obWrite_PrvKey(o, t);
    case CKO_SECRET_KEY: return obWrite_SecretKey(o, t);
    case CKO_OTP_KEY: return obWrite_HOTP(o, t);
    default: return CKR_OK;
  }
}

// A template imported from the caller, freed on scope exit.
struct Imported {
  Template t;
  // The template is initialized at once, so the destructor can free it even when the import fails
  // or never runs.
  Imported() noexcept { tInit(&t); }
  ~Imported() { tFree(&t); }
};

}  // namespace

// Also prepares a session for its first search: a null next means the list head was never
// initialized, and there is nothing to walk and free. A null findActive means that no search is
// active.
void objEndSearch(PkcsSession* s) noexcept {
  if (s->found.next != nullptr) listFreeAllByOffset(&s->found, 0);
  else listInit(&s->found);
  s->findActive = nullptr;
}

CK_RV objCreateObject(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept {
  // In a formatting session the template joins the format request instead.
  if (s->formatting) return obCreate_Format(s, t, h);
  // Runs before obCreate, so a refusal leaves no object behind.
  CK_RV rv = check2ndAuthCreate(s, t);
  if (rv != CKR_OK) return rv;
  return obCreate(s, t, h);
}

// Builds a full creation template from the caller's changes and the source's values, then creates
// a new object from it. If the caller gives only CKA_TOKEN, that stays in T, while the attributes
// filled in by tAdjust_Regular move to S, are read from the source and go back into T.
CK_RV objCopyObject(PkcsSession* s, PkcsObject* src, Template* T, CK_OBJECT_HANDLE* h) noexcept {
  vx::Trace tr(kComponent, "objCopyObject");
  if (s->formatting) {
    tr.out("Formatting session");
    return CKR_SESSION_HANDLE_INVALID;
  }
  CK_RV rv = checkPrivateAccess(src);
  if (rv != CKR_OK) return rv;
  // The mask of required attributes is 0, because what the caller leaves out comes from the
  // source; attributes forbidden at creation are still checked.
  rv = tAdjust_Regular(T, src->classDef->objectClass, src->classDef->subValue, 0, CD_FORBIDDEN_CREATE);
  if (rv != CKR_OK) return rv;
  Imported S;
  for (TemplateAttr* a = tFirst(T); a != nullptr;) {
    // Fetched first, because the node may be moved to S or freed below.
    TemplateAttr* next = tNext(T, a);
    const ClassDefItem* item = tFindClassDefItem(src->classDef, a->type);
    if (a->adjusted) {
      // A filled-in attribute does not keep its default. One forbidden at creation is dropped, or
      // obCreate would be handed it; any other loses its value and moves to S as an empty node for
      // the read.
      tUnlink(a);
      if (item != nullptr && (item->flags & CD_FORBIDDEN_CREATE)) {
        tFreeNode(a);
      } else {
        aFree(a);
        tLinkFirst(&S.t, a);
      }
    } else if (!(item->flags & CD_MODIFIABLE) && a->type != CKA_TOKEN && a->type != CKA_PRIVATE &&
               a->type != CKA_MODIFIABLE) {
      tr.hex("type", a->type).out("Can't modify attribute");
      return CKR_ATTRIBUTE_READ_ONLY;
    }
    a = next;
  }
  rv = obAllocAndReadTemplate(src, &S.t);
  if (rv != CKR_OK) return rv;
  // The filled-in attributes are in S at this point, so whatever is found in T came from the
  // caller. Protection may only grow in a copy: CKA_SENSITIVE may go from 0 to 1 and
  // CKA_EXTRACTABLE from 1 to 0, but neither may go back.
  TemplateAttr* sens = tFind(T, CKA_SENSITIVE);
  TemplateAttr* extr = tFind(T, CKA_EXTRACTABLE);
  if (sens != nullptr && aGet(sens) == 0 && obRead(src, CKA_SENSITIVE) != 0) {
    tr.out("Can't modify sensitive to be not sensitive");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (extr != nullptr && aGet(extr) != 0 && obRead(src, CKA_EXTRACTABLE) == 0) {
    tr.out("Can't modify not extractable to be extractable");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // The source's values count as given.
  while (!tIsEmpty(&S.t)) {
    TemplateAttr* a = tFirst(&S.t);
    tUnlink(a);
    // Clearing this matters in obCreate, which tests tAdjusted: a source with CKA_MODIFIABLE 1
    // keeps it in the copy, and the DestroyableObjects setting does not override the source's
    // value. The marks left by the read are cleared as well.
    a->adjusted = 0;
    a->done = 0;
    a->error = 0;
    tLinkFirst(T, a);
  }
  // Asked only now, so that the check sees the complete template and not just the caller's
  // changes.
  rv = check2ndAuthCreate(s, T);
  if (rv != CKR_OK) return rv;
  return obCreate(s, T, h);
}

CK_RV objDestroyObject(PkcsSession* s, PkcsObject* o) noexcept {
  vx::Trace tr(kComponent, "objDestroyObject");
  if (s->formatting) {
    tr.out("Formatting session");
    return CKR_SESSION_HANDLE_INVALID;
  }
  CK_RV rv = checkPrivateAccess(o);
  if (rv != CKR_OK) return rv;
  // Session objects are destroyed before the read-only test, as a read-only session may still
  // remove them.
  if (o->session != nullptr) return sess_destroyObject(o);
  if (s->readOnly) return CKR_SESSION_READ_ONLY;
  if (o->proxyType != 0 || o->classDef->objectClass == CKO_HW_FEATURE) {
    tr.out("Can't destroy hardware feature object");
    return CKR_FUNCTION_FAILED;
  }
  if (obRead(o, VXCKA_DESTROYABLE) == 0) {
    tr.out("This object isn't destroyable");
    return CKR_FUNCTION_FAILED;
  }
  rv = checkPrivateAccess(o);
  if (rv != CKR_OK) return rv;
  const TokenEngine* e = o->token->tokenEngine;
  if (e == nullptr || e->DestroyObject == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  // The token goes first. The record is dropped only after the engine has succeeded, so after a
  // failure the object can still be reached by its handle. The record must not be used after
  // sess_destroyObject.
  rv = e->DestroyObject(&o->token->context, o->engineHandle);
  if (rv == CKR_OK) sess_destroyObject(o);
  return rv;
}

CK_RV objGetAttributeValue(PkcsSession* s, PkcsObject* o, Template* in, CK_ATTRIBUTE* p, CK_ULONG n) noexcept {
  if (s->formatting) return CKR_SESSION_HANDLE_INVALID;
  CK_RV rv = obCheckClassDef(o);
  if (rv != CKR_OK) return rv;
  // Determined once for the object and then applied to each sensitive attribute asked for.
  bool prot = obIsProtected(o);
  T_FOR_EACH(in, a) {
    const ClassDefItem* item = tFindClassDefItem(o->classDef, a->type);
    // A type the class lacks is left to obReadTemplate, which reports it as
    // CKR_ATTRIBUTE_TYPE_INVALID.
    if (item == nullptr) continue;
    // The second-authentication PIN is never revealed.
    if ((prot && (item->flags & CD_SENSITIVE)) || a->type == VXCKA_2NDAUTH_PIN) aError(a, CKR_ATTRIBUTE_SENSITIVE);
  }
  rv = obReadTemplate(o, in);
  // The three errors concern single attributes, and PKCS #11 still wants the others answered, so
  // the template is exported for them too. After any other error the caller's array is left
  // untouched.
  if (rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL)
    tExport(in, p, n);
  return rv;
}

CK_RV objSetAttributeValue(PkcsSession* s, PkcsObject* o, Template* in, CK_ATTRIBUTE* p, CK_ULONG n) noexcept {
  vx::Trace tr(kComponent, "objSetAttributeValue");
  if (s->formatting) {
    tr.out("Formatting session");
    return CKR_SESSION_HANDLE_INVALID;
  }
  CK_RV rv = obCheckClassDef(o);
  // The loop below uses item without a null test and so depends on this check to turn away types
  // the class does not have.
  if (rv == CKR_OK) rv = templCheckClassDef(o->classDef, p, n);
  if (rv != CKR_OK) return rv;
  // All attributes are checked before the writer is called, so one that is not modifiable stops
  // the call before anything is written.
  T_FOR_EACH(in, a) {
    const ClassDefItem* item = tFindClassDefItem(o->classDef, a->type);
    if (!(item->flags & CD_MODIFIABLE)) {
      tr.hex("type", a->type).out("Attribute isn't modifiable");
      return CKR_ATTRIBUTE_READ_ONLY;
    }
  }
  // Only token objects need a read-write session; a session object can be changed in either kind.
  if (o->session == nullptr && s->readOnly) return CKR_SESSION_READ_ONLY;
  rv = checkPrivateAccess(o);
  // The PIN-policy proxy and the SO unlock object refuse every write anyway.
  if (rv == CKR_OK && o->classDef->objectClass == CKO_HW_FEATURE && o->proxyType != vxckh_PinPolicy &&
      o->classDef->subValue != vxckh_SoUnlock)
    rv = obCheckFeatureWrite(o);
  if (rv == CKR_OK) rv = dispatchWriter(o, in);
  return rv;
}

CK_RV objGetObjectSize(PkcsSession* s, PkcsObject* o, CK_ULONG* size) noexcept {
  if (s->formatting) return CKR_SESSION_HANDLE_INVALID;
  CK_RV rv = checkPrivateAccess(o);
  if (rv != CKR_OK) return rv;
  if (o->session != nullptr) return sess_getObjectSize(o, size);
  // Proxies and feature objects report size 0 without asking the engine.
  if (o->proxyType != 0 || o->classDef->objectClass == CKO_HW_FEATURE) {
    *size = 0;
    return CKR_OK;
  }
  const TokenEngine* e = o->token->tokenEngine;
  if (e == nullptr || e->GetObjectSize == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return e->GetObjectSize(&o->token->context, o->engineHandle, size);
}

CK_RV objFindObjectsInit(PkcsSession* s, Template* t, bool findNothing) noexcept {
  vx::Trace tr(kComponent, "objFindObjectsInit");
  if (s->formatting) {
    tr.out("Formatting session");
    return CKR_SESSION_HANDLE_INVALID;
  }
  // A session holds one search at a time; the old one has to be ended with C_FindObjectsFinal
  // first.
  if (s->findActive != nullptr) return CKR_OPERATION_ACTIVE;
  // Makes s->found a valid empty list, which obFind needs for its proxy test.
  objEndSearch(s);
  // With findNothing the list stays empty but the search still becomes active, so the caller gets
  // zero handles instead of an error.
  CK_RV rv = findNothing ? CKR_OK : obFind(s->token, t, &s->found);
  if (rv != CKR_OK) {
    // Drops the handles collected before the failure, so that none turn up in a later search.
    objEndSearch(s);
    return rv;
  }
  // The cursor starts at the first result. In an empty list next is the list head itself, which is
  // not null, so a search without hits still counts as active.
  s->findActive = s->found.next;
  return CKR_OK;
}

// Hands out the next results and moves the cursor on. With 5 results and max 2, successive calls
// give 2, 2, 1 and then 0 handles. At the end the cursor rests on the list head, not on null, so
// the search stays active until it is finalized.
CK_RV objFindObjects(PkcsSession* s, CK_OBJECT_HANDLE* ph, CK_ULONG max, CK_ULONG* count) noexcept {
  if (s->findActive == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  CK_ULONG n = 0;
  while (n < max && s->findActive != &s->found) {
    ph[n++] = reinterpret_cast<PtrListNode*>(s->findActive)->value;
    s->findActive = s->findActive->next;
  }
  *count = n;
  return CKR_OK;
}

CK_RV objFindObjectsFinal(PkcsSession* s) noexcept {
  if (s->findActive == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  objEndSearch(s);
  return CKR_OK;
}

// ---- Exported calls ---------------------------------------------------------

VX_API CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                            CK_OBJECT_HANDLE_PTR phObject) {
  vx::Trace tr(kComponent, "C_CreateObject");
  tr.hex("hSession", hSession);
  if (tr.on()) vxLogStruct(tr.handle(), "pTemplate", logOutTemplate, pTemplate, countArg(ulCount));
  tr.enter();
  // The exported calls share this pattern: if the call could not start, its own result is
  // returned, and every later exit goes through call.finish. The value finish returns replaces rv
  // and is what the caller gets.
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  if (ulCount == 0 || phObject == nullptr) return tr.leave(call.finish(CKR_ARGUMENTS_BAD));
  // The template is checked and imported before the session is entered, so a malformed one never
  // gets as far as the token.
  CK_RV rv = templCheckInput(pTemplate, ulCount);
  Imported in;
  if (rv == CKR_OK) rv = tImport(&in.t, pTemplate, ulCount);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  PkcsSession* s = nullptr;
  // The handle is kept in a local until finish has succeeded, so *phObject is not touched on
  // failure.
  CK_OBJECT_HANDLE h = 0;
  rv = call.enterSession(hSession, &s);
  if (rv == CKR_OK) rv = objCreateObject(s, &in.t, &h);
  rv = call.finish(rv);
  if (rv == CKR_OK) {
    *phObject = h;
    tr.leaving().hex("*phObject", h);
  }
  return tr.leave(rv);
}

VX_API CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  vx::Trace tr(kComponent, "C_CopyObject");
  tr.hex("hSession", hSession).hex("hObject", hObject);
  if (tr.on()) vxLogStruct(tr.handle(), "pTemplate", logOutTemplate, pTemplate, countArg(ulCount));
  tr.enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  // Unlike C_CreateObject, a count of 0 is not refused at this point, since a copy without changes
  // is a meaningful request; templCheckInput has the say.
  if (phNewObject == nullptr) return tr.leave(call.finish(CKR_ARGUMENTS_BAD));
  CK_RV rv = templCheckInput(pTemplate, ulCount);
  Imported in;
  if (rv == CKR_OK) rv = tImport(&in.t, pTemplate, ulCount);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  PkcsSession* s = nullptr;
  PkcsObject* src = nullptr;
  CK_OBJECT_HANDLE h = 0;
  rv = call.enterObject(hSession, &s, hObject, &src);
  if (rv == CKR_OK) rv = objCopyObject(s, src, &in.t, &h);
  rv = call.finish(rv);
  if (rv == CKR_OK) {
    *phNewObject = h;
    tr.leaving().hex("*phNewObject", h);
  }
  return tr.leave(rv);
}

VX_API CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  vx::Trace tr(kComponent, "C_DestroyObject");
  tr.hex("hSession", hSession).hex("hObject", hObject).enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  PkcsSession* s = nullptr;
  PkcsObject* o = nullptr;
  // Resolves both handles, so the routine below gets the session and the object together.
  CK_RV rv = call.enterObject(hSession, &s, hObject, &o);
  if (rv == CKR_OK) rv = objDestroyObject(s, o);
  return tr.leave(call.finish(rv));
}

VX_API CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount) {
  vx::Trace tr(kComponent, "C_GetAttributeValue");
  tr.hex("hSession", hSession).hex("hObject", hObject);
  if (tr.on()) vxLogStruct(tr.handle(), "pTemplate", logInTemplate, pTemplate, countArg(ulCount));
  tr.enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  if (pTemplate == nullptr || ulCount == 0) return tr.leave(call.finish(CKR_ARGUMENTS_BAD));
  // Only duplicates are checked, not the values as in C_SetAttributeValue: here they are output
  // buffers, and PKCS #11 allows a null one to ask for the length.
  CK_RV rv = templCheckDuplicates(pTemplate, ulCount);
  Imported in;
  if (rv == CKR_OK) rv = tImport(&in.t, pTemplate, ulCount);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  PkcsSession* s = nullptr;
  PkcsObject* o = nullptr;
  rv = call.enterObject(hSession, &s, hObject, &o);
  // pTemplate goes along with its import because the results are exported back into the caller's
  // array.
  if (rv == CKR_OK) rv = objGetAttributeValue(s, o, &in.t, pTemplate, ulCount);
  rv = call.finish(rv);
  // The filled template is logged on full success only, although some errors also export a part of
  // it.
  if (rv == CKR_OK && tr.on()) {
    tr.leaving();
    vxLogStruct(tr.handle(), "pTemplate", logOutTemplate, pTemplate, countArg(ulCount));
  }
  return tr.leave(rv);
}

VX_API CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount) {
  vx::Trace tr(kComponent, "C_SetAttributeValue");
  tr.hex("hSession", hSession).hex("hObject", hObject);
  if (tr.on()) vxLogStruct(tr.handle(), "pTemplate", logOutTemplate, pTemplate, countArg(ulCount));
  tr.enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  if (pTemplate == nullptr || ulCount == 0) return tr.leave(call.finish(CKR_ARGUMENTS_BAD));
  CK_RV rv = templCheckInput(pTemplate, ulCount);
  Imported in;
  if (rv == CKR_OK) rv = tImport(&in.t, pTemplate, ulCount);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  PkcsSession* s = nullptr;
  PkcsObject* o = nullptr;
  rv = call.enterObject(hSession, &s, hObject, &o);
  // The caller's array is passed next to the import because the class check works on the array and
  // the writer on the import.
  if (rv == CKR_OK) rv = objSetAttributeValue(s, o, &in.t, pTemplate, ulCount);
  return tr.leave(call.finish(rv));
}

VX_API CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  vx::Trace tr(kComponent, "C_GetObjectSize");
  tr.hex("hSession", hSession).hex("hObject", hObject).enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  if (pulSize == nullptr) return tr.leave(call.finish(CKR_ARGUMENTS_BAD));
  PkcsSession* s = nullptr;
  PkcsObject* o = nullptr;
  // Starts at 0 and is copied to the caller only after finish has succeeded.
  CK_ULONG size = 0;
  CK_RV rv = call.enterObject(hSession, &s, hObject, &o);
  if (rv == CKR_OK) rv = objGetObjectSize(s, o, &size);
  rv = call.finish(rv);
  if (rv == CKR_OK) {
    *pulSize = size;
    tr.leaving().num("*pulSize", size);
  }
  return tr.leave(rv);
}

VX_API CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  vx::Trace tr(kComponent, "C_FindObjectsInit");
  tr.hex("hSession", hSession);
  if (tr.on()) vxLogStruct(tr.handle(), "pTemplate", logOutTemplate, pTemplate, countArg(ulCount));
  tr.enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  Imported in;
  bool findNothing = false;
  CK_RV rv = templCheckInput(pTemplate, ulCount);
  if (rv == CKR_OK) rv = tImport(&in.t, pTemplate, ulCount);
  if (rv != CKR_OK) {
    // With TolerantFindObjects set, a template that fails the check or the import starts a search
    // without results. The session is still entered, so a bad handle or an active search is
    // reported as usual.
    if (obPropInt("TolerantFindObjects", 0) == 0) return tr.leave(call.finish(rv));
    findNothing = true;
  }
  PkcsSession* s = nullptr;
  rv = call.enterSession(hSession, &s);
  if (rv == CKR_OK) rv = objFindObjectsInit(s, &in.t, findNothing);
  return tr.leave(call.finish(rv));
}

VX_API CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                           CK_ULONG_PTR pulObjectCount) {
  vx::Trace tr(kComponent, "C_FindObjects");
  tr.hex("hSession", hSession).num("ulMaxObjectCount", ulMaxObjectCount).enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  // A null array is accepted when no handles are asked for; the call then returns a count of 0 and
  // leaves the cursor where it is.
  if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount > 0))
    return tr.leave(call.finish(CKR_ARGUMENTS_BAD));
  PkcsSession* s = nullptr;
  CK_ULONG n = 0;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv == CKR_OK) rv = objFindObjects(s, phObject, ulMaxObjectCount, &n);
  rv = call.finish(rv);
  if (rv == CKR_OK) {
    *pulObjectCount = n;
    // The length is taken from the n handles written, not from the size of the caller's array.
    if (tr.on()) tr.leaving().buf("phObject", phObject, n * sizeof(CK_OBJECT_HANDLE), VXLOG_BYTES | VXLOG_HANDLES);
  }
  return tr.leave(rv);
}

VX_API CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  vx::Trace tr(kComponent, "C_FindObjectsFinal");
  tr.hex("hSession", hSession).enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  // Without an active search this gives CKR_OPERATION_NOT_INITIALIZED, so a second call in a row
  // fails.
  if (rv == CKR_OK) rv = objFindObjectsFinal(s);
  return tr.leave(call.finish(rv));
}
