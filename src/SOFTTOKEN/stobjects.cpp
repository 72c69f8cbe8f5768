// Object store of a software token (see softtoken.h): each object is an
// OBJECT node under PUBLIC and, for private objects, a second OBJECT with the
// same id inside the decrypted private subtree holding its secret values.
#include <cstring>
#include <ctime>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/classdef.h"
#include "SOFTTOKEN/bind.h"
#include "SOFTTOKEN/stinternal.h"
#include "SOFTTOKEN/unblock.h"
#include "varnex/vxck.h"

using namespace st;

namespace {

// This set steers creation: a type listed here is left out of the public part when a secret part
// exists, its value is not traced there, and its presence seals the key classes of sealedClass().
// CKA_MODULUS is absent on purpose of the split: it is stored in both parts, which inSecretPart()
// expresses.
bool isSecretType(CK_ATTRIBUTE_TYPE t) noexcept {
  switch (t) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_OTP_COUNTER:
      return true;
    default:
      return false;
  }
}

// Kept in the secret part of a private object.
bool inSecretPart(CK_ATTRIBUTE_TYPE t) noexcept { return isSecretType(t) || t == CKA_MODULUS; }

// Key classes whose secret values are always sealed, whatever CKA_PRIVATE
// says: a key is never written to the file in the clear.
bool sealedClass(CK_ULONG cls) noexcept { return cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY || cls == CKO_OTP_KEY; }

// The id held by the OBJECTID node of an object, and the id of an OBJECT
// node: 1 and *id, or 0.
int idOfNode(const TlvNode& idNode, uint32_t* id) noexcept {
  if (!valid(idNode)) {
    check("0");
    return 0;
  }
  // A wrong length or a non-leaf node is reported here, but the result is decided by the numeric
  // test that follows.
  if (!(idNode.length == sizeof(vxSoftObjectID) && idNode.bLeaf)) check("tlvObjID.length == sizeof(vxSoftObjectID) && tlvObjID.bLeaf");
  if (!tlvIsNumericDigitValue(idNode, id)) {
    check("0");
    return 0;
  }
  return 1;
}
int objectId(const TlvNode& obj, uint32_t* id) noexcept {
  return idOfNode(child(obj, E_TLV_TYPE_OBJECTID), id);
}

// The key of a container's child for the index by object id: the id of an
// OBJECT node; other nodes have none.
int objectKey(const TlvNode& obj, uint32_t* key) noexcept {
  // Other node types are passed over quietly, while an OBJECT that is a leaf is reported, because
  // an object has to hold child nodes.
  if (obj.type != E_TLV_TYPE_OBJECT) return 0;
  if (obj.bLeaf != 0) {
    check("tlvObj.bLeaf==0");
    return 0;
  }
  return objectId(obj, key);
}

// The container of the public or secret parts (invalid when missing).
TlvNode container(TlvBuffer* pBuf, int bPublic) noexcept {
  // The public parts lie directly under one section. The secret parts lie one level deeper, in the
  // DECRYPTED child of the USER section, so callers that need them call getUserData() first and
  // still test the result for validity.
  if (bPublic) return section(pBuf, E_TLV_TYPE_PUBLIC);
  return child(section(pBuf, E_TLV_TYPE_USER), E_TLV_TYPE_DECRYPTED);
}

// Converts a template value into its stored form: integer attributes of 4 or
// 2 bytes big-endian. false for an integer of another width.
bool storedForm(const TemplateAttr* a, unsigned char tmp[4], const void** data, uint32_t* len) noexcept {
  *data = a->data;
  *len = a->size < 0 ? 0 : uint32_t(a->size);
  // Non-integer and empty values pass through unchanged, so *data then points into the caller's
  // template and not into tmp.
  if (tGetAttrFormat(a->type) != ATTR_FMT_INT || *len == 0) return true;
  if (*len == 4) {
    // The value goes through memcpy because the template data need not be aligned. For example,
    // the number 258 given in 4 bytes is stored as 00 00 01 02, and given in 2 bytes as 01 02.
    // Since *data then points to tmp, tmp must live as long as the result is used.
    uint32_t v;
    std::memcpy(&v, a->data, 4);
    wrBE(tmp, v, 4);
  } else if (*len == 2) {
    uint16_t v;
    std::memcpy(&v, a->data, 2);
    wrBE(tmp, v, 2);
  } else {
    return false;
  }
  *data = tmp;
  return true;
}

// Gives the "not found" node of this buffer. It is also the starting point of the search by class,
// where it stands for "no previous object".
TlvNode invalidOf(TlvBuffer* pBuf) noexcept {
  TlvNode n;
  (void)TLVInit(pBuf, &n);
  return n;
}

// Number of SO unblock items left (read through the file's binding).
CK_RV unblockItemsLeft(TlvBuffer* pBuf, uint32_t* count) noexcept {
  *count = 0;
  // A locked SO PIN is an answer here and not a failure: it counts as zero items left. Other
  // errors become CKR_DEVICE_ERROR.
  CK_RV rv = vxGetUnblockingItem(pBuf->token, nullptr, count);
  if (rv == CKR_PIN_LOCKED) *count = 0;
  return rv == CKR_OK || rv == CKR_PIN_LOCKED ? CKR_OK : CKR_DEVICE_ERROR;
}

}  // namespace

// Reads one numeric or boolean attribute of a public part: 0 and *value, or the error.
static CK_RV readNumAttr(TokenContext* ctx, vxSoftObjectID id, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) noexcept {
  TemplateAttr a;
  aInit(&a, type);
  *value = 0;
  // The steps are chained on rv so that aFree() is reached on every path, even when the allocation
  // fails; aInit() therefore has to come first. The read goes to the public part, so this helper
  // needs no login.
  CK_RV rv = aAlloc(&a, 4);
  if (rv == CKR_OK) rv = internalSoftReadObjectAttribute(ctx, id, 1, &a);
  if (rv == CKR_OK) *value = aGet(&a);
  aFree(&a);
  return rv;
}

// ---- Finding -------------------------------------------------------------------------

int tlvFindObjectByUser(TlvBuffer* pBuf, vxSoftObjectID id, int bPublic, TlvNode* node) noexcept {
  // The output is reset before the first return, so a caller that ignores the result holds an
  // invalid node and not a stale one.
  if (node != nullptr) *node = invalidOf(pBuf);
  if (pBuf == nullptr || pBuf->bBufReady == 0) return 0;
  // The secret subtree is prepared on demand for a logged-in user. The result can be dropped
  // because a missing container is caught by the validity test below.
  if (!bPublic && pBuf->user == 1) (void)getUserData(pBuf);
  TlvNode c = container(pBuf, bPublic);
  if (!valid(c) || c.bLeaf != 0) return 0;
  // The first OBJECT child with that id, from the container's index by id.
  TlvNode obj = TLVFindChildByKey(c, id, objectKey);
  if (!valid(obj)) return 0;
  if (node != nullptr) *node = obj;
  return 1;
}

// The decision rests on the public part alone, so it works before login. CKA_PRIVATE is looked at
// first, then the class: a CKO_SECRET_KEY with CKA_PRIVATE 0 still gives 1, while a data object
// with CKA_PRIVATE 0 gives 0. An id without a public part also gives 0.
int tlvIsPrivateObjectID(TlvBuffer* pBuf, vxSoftObjectID id) noexcept {
  TlvNode obj;
  if (!tlvFindObjectByUser(pBuf, id, 1, &obj)) return 0;
  TlvNode p = child(obj, CKA_PRIVATE);
  if (valid(p)) {
    if (!(p.length == 1 && p.bLeaf)) check("tlv.length == 1 && tlv.bLeaf");
    const unsigned char* d = TLVData(p);
    // An empty or zero CKA_PRIVATE does not settle the question; the class below can still make
    // the object private.
    if (p.length > 0 && d != nullptr && d[0] != 0) return 1;
  }
  uint32_t cls = 0;
  if (!readNum(obj, CKA_CLASS, &cls)) return 0;
  // Private and secret keys keep their secret values sealed.
  return sealedClass(cls) ? 1 : 0;
}

// The flag is the raw first byte of CKA_MODIFIABLE, so callers test it against zero. A missing
// object, a missing attribute or an empty value is an error and leaves the preset 1 in *flag, so
// the return code has to be looked at first.
CK_RV vxIsPQModifiable(TlvBuffer* pBuf, uint32_t* flag) noexcept {
  if (flag == nullptr) return CKR_ARGUMENTS_BAD;
  *flag = 1;
  TlvNode obj;
  if (!tlvFindObjectByUser(pBuf, TLV_PIN_POLICY_OBJECT_ID, 1, &obj)) return CKR_DEVICE_ERROR;
  TlvNode m = child(obj, CKA_MODIFIABLE);
  const unsigned char* d = valid(m) ? TLVData(m) : nullptr;
  if (!valid(m) || m.length == 0 || d == nullptr) return CKR_DEVICE_ERROR;
  *flag = d[0];
  return CKR_OK;
}

uint32_t tlvGetTokenLabel(TlvBuffer* pBuf, unsigned char label[33]) noexcept {
  if (label == nullptr) return 0;
  // The buffer is cleared before the first test that can fail, so a result of 0 leaves an empty
  // label. A label of the full 33 bytes has no terminating zero, so the returned length is what
  // tells where it ends.
  std::memset(label, 0, 33);
  uint32_t v = 0;
  TlvNode version = child(section(pBuf, E_TLV_TYPE_HEADER), E_TLV_TYPE_VERSION);
  // No label is looked for unless the header holds a numeric version that vxSoftGetFileVersion()
  // recognises.
  if (version.bLeaf == 0 || !tlvIsNumericDigitValue(version, &v) || vxSoftGetFileVersion(v) == 0) return 0;
  TlvNode obj;
  if (!tlvFindObjectByUser(pBuf, TLV_TOKEN_FEATURE_OBJECT_ID, 1, &obj)) return 0;
  TlvNode l = child(obj, CKA_LABEL);
  if (!valid(l)) return 0;
  if (!(l.bLeaf && l.length <= 33)) check("tlv.bLeaf && ((DWORD32)tlv.length) <= 33");
  const unsigned char* d = TLVData(l);
  uint32_t n = l.length > 33 ? 33 : l.length;
  if (d == nullptr || n == 0) return 0;
  std::memcpy(label, d, n);
  return n;
}

// ---- Creating ------------------------------------------------------------------------------

CK_RV vxSoftCreateObject(TokenContext* ctx, Template* tmpl, EngineHandle* object) noexcept {
  vx::Trace t(kComponent, "vxSoftCreateObject");
  t.enter();
  // The handle is set to an impossible value at once, so that an early error return cannot leave
  // an old handle in the caller's variable.
  if (object != nullptr) *object = 0xFFFFFFFFu;
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf == nullptr || pBuf->bBufReady == 0 || tmpl == nullptr || object == nullptr)
    return t.leave(CK_RV(CKR_GENERAL_ERROR));
  // A template without a class counts as vendor defined, which is not a sealed class; such an
  // object gets a secret part only through CKA_PRIVATE.
  const CK_ULONG cls = tGet(tmpl, CKA_CLASS, CKO_VENDOR_DEFINED);
  const bool bOTP = cls == CKO_OTP_KEY;
  bool hasSecret = false;
  T_FOR_EACH(tmpl, a) hasSecret = hasSecret || isSecretType(a->type);
  // Keys with secret values are sealed even when not private.
  const bool bPriv = tGet(tmpl, CKA_PRIVATE, 0) != 0 || (sealedClass(cls) && hasSecret);
  // Integer values of a width the file cannot hold are refused before
  // anything is changed.
  T_FOR_EACH(tmpl, a) {
    // This dry run converts into scratch variables and keeps nothing. The insert loop further down
    // ignores the result of storedForm() and relies on this check having passed for the whole
    // template.
    unsigned char tmp[4];
    const void* d;
    uint32_t len;
    if (!storedForm(a, tmp, &d, &len)) {
      t.hex("ta->type", a->type).out("error - wrong size of numeric attribute");
      return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
    }
  }
  TlvNode next = child(section(pBuf, E_TLV_TYPE_HEADER), E_TLV_TYPE_NEXT_OBJECTID);
  uint32_t v = 0;
  if (!tlvIsNumericDigitValue(next, &v)) return t.leave(CK_RV(CKR_GENERAL_ERROR));
  // A counter below the user range is lifted to its first id, which keeps new objects out of the
  // lower ids.
  const uint32_t id = v < TLV_FIRST_USER_OBJECT_ID ? TLV_FIRST_USER_OBJECT_ID : v;
  t.num("pTlv", id).out("tlvGetNextObjId");
  // The counter is rewritten in its existing length. Id 0xFFFFFFFF is still handed out, after
  // which the counter wraps to the first user id instead of to 0; the duplicate test below then
  // catches an id that is still in use. This write has to stay ahead of the guard, or a rollback
  // would give the same id out again.
  if (!writeNum(&next, id == 0xFFFFFFFFu ? TLV_FIRST_USER_OBJECT_ID : id + 1, next.length))
    return t.leave(CK_RV(CKR_GENERAL_ERROR));
  // The id stays consumed whatever follows (ids only grow). From here a
  // failure puts the rest of the image back as it was: no half object is
  // left for a later write-back.
  ImageGuard guard(pBuf);
  if (!guard.taken()) return t.leave(CK_RV(CKR_HOST_MEMORY));
  if (!valid(section(pBuf, E_TLV_TYPE_PUBLIC))) {
    t.out("error - E_TLV_TYPE_PUBLIC not found");
    return t.leave(CK_RV(CKR_GENERAL_ERROR));
  }
  // An OTP key takes this path even when its template holds no secret value. Login and container
  // are tested before anything is inserted, because the second pass needs both.
  if (bOTP || bPriv) {
    if (pBuf->user != 1) return t.leave(CK_RV(CKR_USER_NOT_LOGGED_IN));
    if (!getUserData(pBuf) || !valid(container(pBuf, 0))) {
      t.out("error - !getUserData() or !tlvGetSubrootLevel2(E_TLV_TYPE_USER,E_TLV_TYPE_DECRYPTED..)");
      return t.leave(CK_RV(CKR_USER_NOT_LOGGED_IN));
    }
  }
  // A duplicate id would hide one of the two objects, since a lookup returns the first match.
  if (tlvFindObjectByUser(pBuf, id, 1, nullptr)) {
    t.num("id", id).out("error - tlvFindObjectByUser() found the same objId");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  t.num("id", id).flag("bOTP", bOTP).flag("bPriv", bPriv).out("create object");
  const bool secretPart = bOTP || bPriv;
  // Pass 0 builds the public part and pass 1, when needed, the secret one. A private RSA key thus
  // gets its modulus in both parts, its private exponent in the secret part alone and its label in
  // the public part alone.
  for (int pass = 0; pass < (secretPart ? 2 : 1); ++pass) {
    const int bPublic = pass == 0;
    TlvNode c = container(pBuf, bPublic);
    if (!valid(c)) {
      t.out("error - TLV E_TLV_TYPE_USER/E_TLV_TYPE_DECRYPTED not found");
      return t.leave(CK_RV(CKR_GENERAL_ERROR));
    }
    // Room for the whole part at once, so that the image is moved to a larger
    // block at most once per part rather than every few attributes.
    long partBytes = long(2 * TLV_HEADER_SIZE + 4);
    // The sum starts with the headers of the OBJECT and OBJECTID nodes plus 4 id bytes, then adds
    // a header and the value size per attribute. With a single 4-byte attribute that is three
    // headers and 8 bytes. The two filters must match those of the insert loop below, or the
    // reserved room would not fit the part.
    T_FOR_EACH(tmpl, a) {
      if (secretPart && bPublic && isSecretType(a->type)) continue;
      if (!bPublic && !inSecretPart(a->type)) continue;
      partBytes += long(TLV_HEADER_SIZE) + (a->size < 0 ? 0 : long(a->size));
    }
    // Reserving is an optimisation, so its result is dropped: an insert that finds no room reports
    // that itself.
    if (partBytes <= TLV_MAX_VALUE) (void)TLVBufferArranged(c, partBytes);
    if (!TLVInsertChild(&c, 0, E_TLV_TYPE_OBJECT, 0, nullptr)) {
      t.out("error - !TLVInsertChild(..E_TLV_TYPE_OBJECT..)");
      return t.leave(CK_RV(CKR_DEVICE_ERROR));
    }
    // The container is looked up again because the insert may have moved the image. The new object
    // went in at position 0, so it must be the first child now, and the test below confirms this
    // before attributes are put into it.
    TlvNode obj = TLVGetChildByNumber(container(pBuf, bPublic), 0);
    if (!valid(obj) || obj.bLeaf != 0 || obj.type != E_TLV_TYPE_OBJECT) {
      t.out("error - must find empty TLV inserted by TLVInsertChild(..E_TLV_TYPE_OBJECT..)");
      return t.leave(CK_RV(CKR_DEVICE_ERROR));
    }
    // Attributes go in at the front one after another, so they are stored in reverse template
    // order. A template of class then label ends up as OBJECTID, label, class, since the id is
    // inserted last.
    T_FOR_EACH(tmpl, a) {
      if (secretPart && bPublic && isSecretType(a->type)) continue;
      if (!bPublic && !inSecretPart(a->type)) continue;
      unsigned char tmp[4];
      const void* d;
      uint32_t len;
      (void)storedForm(a, tmp, &d, &len);
      t.hex("ta->type", a->type).num("ta->size", len);
      // Secret values are kept out of the trace; their type and length are still written.
      if (!isSecretType(a->type)) t.buf("ta->data", d, len);
      t.out("add attribute:");
      if (!TLVInsertChild(&obj, 0, uint32_t(a->type), -long(len), len ? d : nullptr)) {
        t.out("error - !TLVInsertChild(..ta->type..)");
        return t.leave(CK_RV(CKR_DEVICE_ERROR));
      }
    }
    // The same id is stored in both parts. It is the only link between them, and lookups in either
    // container go by it.
    unsigned char idb[4];
    wrBE(idb, id, 4);
    if (!TLVInsertChild(&obj, 0, E_TLV_TYPE_OBJECTID, -4, idb)) {
      t.num("id", id).out("error - !TLVInsertChild(..E_TLV_TYPE_OBJECTID..)");
      return t.leave(CK_RV(CKR_DEVICE_ERROR));
    }
  }
  // The change flags are set after both passes have succeeded, and the guard is released last, so
  // that the parts are kept together. The private flag is left alone for an object that has only a
  // public part.
  if (secretPart) pBuf->bPrivDirty = 1;
  pBuf->bDirty = 1;
  guard.keep();
  *object = id;
  return t.leave(CK_RV(CKR_OK));
}

// ---- Changing --------------------------------------------------------------------------

CK_RV vxSoftUpdateObject(TokenContext* ctx, EngineHandle object, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "vxSoftUpdateObject");
  t.hex("objectID", object).enter();
  TlvBuffer* pBuf = buf(ctx);
  if (tmpl == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  // An EngineHandle can be wider than the stored id. Larger values are refused here, because
  // cutting them to 32 bits could hit another object.
  if (pBuf == nullptr || object > 0xFFFFFFFFu) return t.leave(CK_RV(CKR_OBJECT_HANDLE_INVALID));
  const uint32_t id = uint32_t(object);
  uint32_t ver = 0, lockReq = 0, lockStatus = 0;
  if (vxGetStVersion(pBuf, &ver, &lockReq, &lockStatus) != CKR_OK) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  // Widths are checked for the whole template first, so the update loop can ignore the result of
  // storedForm().
  T_FOR_EACH(tmpl, a) {
    unsigned char tmp[4];
    const void* d;
    uint32_t len;
    if (!storedForm(a, tmp, &d, &len)) {
      t.hex("t->type", a->type).out("error - wrong size of numeric attribute");
      return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
    }
  }
  bool pqModifiable = true;
  if (id == TLV_PIN_POLICY_OBJECT_ID && ver == 2) {
    uint32_t flag = 1;
    if (vxIsPQModifiable(pBuf, &flag) != CKR_OK) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    pqModifiable = flag != 0;
    if (!pqModifiable) {
      t.out("error - try modify of unmodifiable PQ object");
      check("0");
    }
  }
  const bool bPriv = tlvIsPrivateObjectID(pBuf, id) != 0;
  // The secret subtree must be available before the parts are looked up, otherwise the object
  // would seem to have no secret part and its attributes would be reported as unknown.
  if (bPriv && !getUserData(pBuf)) {
    t.out("error - !getUserData()");
    return t.leave(CK_RV(CKR_USER_NOT_LOGGED_IN));
  }
  TlvNode pub, prv;
  bool hasPub = tlvFindObjectByUser(pBuf, id, 1, &pub) != 0;
  bool hasPrv = tlvFindObjectByUser(pBuf, id, 0, &prv) != 0;
  // One part is enough to go on; a missing public part is traced, and the update fails just when
  // both are missing.
  if (!hasPub) t.hex("objectID", id).out("error - no public part exists for object");
  if (hasPrv) t.out("private object part found");
  if (!hasPub && !hasPrv) {
    t.out("error - object not found");
    return t.leave(CK_RV(CKR_OBJECT_HANDLE_INVALID));
  }
  // A template is applied whole or not at all: a failing attribute puts back
  // the ones changed before it.
  ImageGuard guard(pBuf);
  if (!guard.taken()) return t.leave(CK_RV(CKR_HOST_MEMORY));
  bool privChanged = false;
  T_FOR_EACH(tmpl, a) {
    t.hex("t->type", a->type).num("t->size", uint64_t(a->size < 0 ? 0 : a->size));
    if (a->data != nullptr && a->size > 0) t.secret("t->data", a->data, a->size > 32 ? 32 : uint64_t(a->size));
    t.out("try update attribute to:");
    // The modulus of a private object is held twice, and the code below changes a single node, so
    // a change would leave the two parts different.
    if (a->type == CKA_MODULUS) {
      t.out("error - cannot change attribute CKA_MODULUS");
      return t.leave(CK_RV(CKR_ATTRIBUTE_READ_ONLY));
    }
    if (id == TLV_PIN_POLICY_OBJECT_ID && ver == 2 && pqModifiable && a->type == CKA_MODIFIABLE) {
      t.out("error - cannot change attribute CKA_MODIFIABLE for PQ version VXV2");
      return t.leave(CK_RV(CKR_ATTRIBUTE_READ_ONLY));
    }
    // For the token feature object just two attributes get past this block: the lock state under
    // the conditions below, and the label for a logged-in user.
    if (id == TLV_TOKEN_FEATURE_OBJECT_ID) {
      if (a->type == VXCKA_CRYPTO_LOCK_STATE) {
        // Value 1 requests the binding of a VXV2 file that asks for one and
        // has none yet; it is made at the next good user login.
        if (aGet(a) == 1 && ver == 2 && lockReq != 0 && lockStatus == 0 && vxv2LockActivate(ctx) == CKR_OK) {
          (void)vxGetStVersion(pBuf, &ver, &lockReq, &lockStatus);
          continue;
        }
        t.hex("t->type", a->type).num("dwTemp", aGet(a)).num("lockReq", lockReq).num("lockStatus", lockStatus);
        t.out("error - cannot change attribute VXCKA_CRYPTO_LOCK_STATE");
        return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
      }
      if (a->type != CKA_LABEL) {
        t.out("error - cannot change attribute TLV_TOKEN_FEATURE_OBJECT_ID");
        return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
      }
      if (pBuf->user != 1 || !getUserData(pBuf)) {
        t.out("error - login required to change label of TLV_TOKEN_FEATURE_OBJECT_ID");
        return t.leave(CK_RV(CKR_USER_NOT_LOGGED_IN));
      }
      // Both parts are looked up again after getUserData(), so that no node from before that call
      // is used.
      hasPub = tlvFindObjectByUser(pBuf, id, 1, &pub) != 0;
      hasPrv = tlvFindObjectByUser(pBuf, id, 0, &prv) != 0;
    }
    TlvNode node = invalidOf(pBuf);
    bool inSecret = false;
    // The public part takes precedence, and the secret part is asked when the attribute is not
    // there. An attribute found in neither is an error: an update changes existing nodes and does
    // not add new ones.
    if (hasPub) node = child(pub, uint32_t(a->type));
    if (!valid(node) && hasPrv) {
      node = child(prv, uint32_t(a->type));
      inSecret = valid(node);
    }
    if (!valid(node)) {
      t.out(hasPub && hasPrv ? "error - not found attribute" : "error - not found (in public) attribute");
      return t.leave(CK_RV(CKR_ATTRIBUTE_TYPE_INVALID));
    }
    unsigned char tmp[4];
    const void* d;
    uint32_t len;
    (void)storedForm(a, tmp, &d, &len);
    // The old length is saved before the node is changed, as the failure trace needs it.
    const uint32_t oldAttrLen = node.length;
    if (!TLVModify(&node, -long(len), len ? d : nullptr)) {
      t.num("oldAttrLen", oldAttrLen).out("error - cannot modify attribute");
      return t.leave(CK_RV(CKR_DEVICE_ERROR));
    }
    privChanged = privChanged || inSecret;
    t.flag("bPubPriv", inSecret).out("re-find object public/private after modification attribute");
    // A value of another length shifts what follows it and may move the image, so nodes found
    // earlier must not be used for the next attribute.
    hasPub = tlvFindObjectByUser(pBuf, id, 1, &pub) != 0;
    hasPrv = tlvFindObjectByUser(pBuf, id, 0, &prv) != 0;
  }
  pBuf->bDirty = 1;
  // Resealing is asked for just when a node of the secret part was changed. A new label on a
  // private key, for example, sets bDirty alone.
  if (privChanged) pBuf->bPrivDirty = 1;
  guard.keep();
  return t.leave(CK_RV(CKR_OK));
}

// ---- Reading ----------------------------------------------------------------------------

CK_RV internalSoftReadObjectAttribute(TokenContext* ctx, vxSoftObjectID id, int bPublic, TemplateAttr* a) noexcept {
  TlvBuffer* pBuf = buf(ctx);
  uint32_t ver = 0, lockReq = 0, lockStatus = 0;
  if (a == nullptr || vxGetStVersion(pBuf, &ver, &lockReq, &lockStatus) != CKR_OK) return CKR_DEVICE_ERROR;
  TlvNode obj;
  if (!tlvFindObjectByUser(pBuf, id, bPublic, &obj)) return CKR_OBJECT_HANDLE_INVALID;
  // In a version 2 file a stored SO retry count is ignored, and the value is worked out below from
  // the unblock items left.
  const bool computedOnly = ver == 2 && a->type == VXCKA_RETRY_SO;
  TlvNode n = computedOnly ? invalidOf(pBuf) : child(obj, uint32_t(a->type));
  if (valid(n)) {
    uint32_t value = 0;
    const unsigned char* d = TLVData(n);
    // An empty value may come without a data pointer; a length without data is an error.
    if (d == nullptr && n.length > 0) return CKR_DEVICE_ERROR;
    if (tlvIsNumericDigitValue(n, &value)) {
      aStore_value(a, value);
    } else if (a->type == VXCKA_INIT_PKI_VERSION) {
      // The exact length has to be checked before d[0] and d[1] are read as major and minor
      // version.
      if (n.length != sizeof(CK_VERSION)) {
        check("attr.length==sizeof(CK_VERSION)");
        return CKR_DEVICE_ERROR;
      }
      CK_VERSION cv{d[0], d[1]};
      aStore_ver(a, cv);
    } else if (ver == 1 && a->type == VXCKA_PRODUCT_NAME) {
      // Version 1 files report this fixed 12-character name in place of the stored one, unless the
      // stored value is numeric and was taken by the branch above.
      aStore(a, "Varnex Spare", 12);
    } else {
      // The buffer size is saved first because aStore() may change a->size. A buffer that is too
      // small is traced while the function still returns CKR_OK; a null data pointer is not traced
      // as a failure.
      const int32_t capacity = a->size;
      aStore(a, d, int32_t(n.length));
      if (a->data != nullptr && capacity < int32_t(n.length)) {
        vx::Trace t(kComponent, "internalSoftReadObjectAttribute");
        t.hex("t->type", a->type).num("attr.length", n.length).num("t->size", uint64_t(capacity < 0 ? 0 : capacity));
        t.out("aStore failure");
      }
    }
    return CKR_OK;
  }
  // From here on values are calculated and not stored. They exist for the public part of the token
  // feature object; for any other object a missing node means that the attribute is unknown.
  if (!bPublic || id != TLV_TOKEN_FEATURE_OBJECT_ID) return CKR_ATTRIBUTE_TYPE_INVALID;
  uint16_t cur = 0, max = 10;
  switch (a->type) {
    case VXCKA_RETRY_USER:
      GetRetryCounters(pBuf, 1, &cur, &max);
      aStore_value(a, cur);
      return CKR_OK;
    case VXCKA_RETRY_USER_MAX:
      GetRetryCounters(pBuf, 1, &cur, &max);
      aStore_value(a, max);
      return CKR_OK;
    case VXCKA_USER_PIN_AGE: {
      uint32_t changed = 0;
      GetPinAge(pBuf, 1, &changed);
      // Both figures are day numbers counted from 1970. With today at 20000 and a change on day
      // 19990 the age is 10; a change day in the future, as after a clock set back, gives 0
      // instead of wrapping to a huge number.
      const uint32_t now = uint32_t(uint64_t(std::time(nullptr)) / 86400u);
      aStore_value(a, now >= changed ? now - changed : 0);
      return CKR_OK;
    }
    case VXCKA_RETRY_SO: {
      if (ver == 1) return CKR_ATTRIBUTE_TYPE_INVALID;
      uint32_t left = 0;
      if (unblockItemsLeft(pBuf, &left) != CKR_OK) return CKR_DEVICE_ERROR;
      aStore_value(a, left);
      return CKR_OK;
    }
    case VXCKA_CRYPTO_LOCK_MODE:
      aStore_value(a, lockReq);
      return CKR_OK;
    case VXCKA_CRYPTO_LOCK_STATE:
      aStore_value(a, lockStatus);
      return CKR_OK;
    case VXCKA_INIT_PKI_VERSION:
      // A stored version was returned further up. This fixed value fills in for version 1 files
      // that hold none.
      if (ver != 1) return CKR_ATTRIBUTE_TYPE_INVALID;
      aStore_ver(a, CK_VERSION{4, 55});
      return CKR_OK;
    default:
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

CK_RV vxGetDefaultsForOldTokens(TokenContext* ctx, vxSoftObjectID id, TemplateAttr* a) noexcept {
  vx::Trace t(kComponent, "vxGetDefaultsForOldTokens");
  t.hex("a->type", a->type).enter();
  CK_ULONG objectClass = 0;
  // The class, and the subtype where the class has one, select the definition row. Without a
  // subtype attribute the subtype stays 0. Both are read from the public part, so no login is
  // needed.
  CK_RV rv = readNumAttr(ctx, id, CKA_CLASS, &objectClass);
  if (rv != CKR_OK) return t.leave(rv);
  CK_ULONG subValue = 0;
  const CK_ATTRIBUTE_TYPE subType = tGetSubClassType(objectClass);
  if (subType != 0) {
    rv = readNumAttr(ctx, id, subType, &subValue);
    if (rv != CKR_OK) return t.leave(rv);
  }
  const ClassDefListEntry* row = tFindClassDef(objectClass, subValue);
  const ClassDefItem* item = row != nullptr ? tFindClassDefItem(row, a->type) : nullptr;
  // A default is given just for attributes that the definition of this class lists. A boolean then
  // reads as 1 or 0 by its flag, an integer as 0, and other formats as an empty value.
  if (item == nullptr) return t.leave(CK_RV(CKR_ATTRIBUTE_TYPE_INVALID));
  switch (tGetAttrFormat(a->type)) {
    case ATTR_FMT_BOOL:
      aStore_value(a, (item->flags & CD_DEFAULT_TRUE) ? 1 : 0);
      break;
    case ATTR_FMT_INT:
      aStore_value(a, 0);
      break;
    default:
      aStore(a, nullptr, 0);
      break;
  }
  return t.leave(CK_RV(CKR_OK));
}

CK_RV vxSoftReadObject(TokenContext* ctx, EngineHandle object, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "vxSoftReadObject");
  TlvBuffer* pBuf = buf(ctx);
  if (tmpl == nullptr) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  // A handle beyond 32 bits is looked up as id 0 and not cut down to the id of some other object.
  const uint32_t id = object > 0xFFFFFFFFu ? 0 : uint32_t(object);
  const bool bPriv = tlvIsPrivateObjectID(pBuf, id) != 0;
  t.hex("objectID", id).flag("bPriv", bPriv).enter();
  const bool authed = pBuf != nullptr && pBuf->user == 1;
  T_FOR_EACH(tmpl, a) {
    t.hex("a->type", a->type).out("try get attribute:");
    // A logged-in user gets the modulus of a private object from the secret part. Without login it
    // comes from the public copy, so it stays readable.
    const bool fromSecret = bPriv && a->type == CKA_MODULUS && authed;
    CK_RV rv = internalSoftReadObjectAttribute(ctx, id, fromSecret ? 0 : 1, a);
    if (rv == CKR_OK) continue;
    if (rv != CKR_OBJECT_HANDLE_INVALID && rv != CKR_ATTRIBUTE_TYPE_INVALID) {
      t.rv("rv", rv).out("internalSoftReadObjectAttribute error");
      continue;
    }
    // The public part does not hold the attribute, but the secret one may. Without login the
    // attribute gets its own error and the loop goes on, so the others in the template are still
    // answered. An object that is not private keeps the first error.
    if (inSecretPart(a->type)) {
      if (bPriv && !getUserData(pBuf)) {
        aError(a, CKR_USER_NOT_LOGGED_IN);
        continue;
      }
      rv = bPriv ? internalSoftReadObjectAttribute(ctx, id, 0, a) : rv;
      if (rv != CKR_OK) {
        t.rv("rv", rv).out("internalSoftReadObjectAttribute error");
        // The object holds no such value.
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID) aError(a, CKR_ATTRIBUTE_TYPE_INVALID);
      }
      continue;
    }
    if (id == TLV_TOKEN_FEATURE_OBJECT_ID &&
        (a->type == VXCKA_RETRY_USER || a->type == VXCKA_USER_PIN_AGE || a->type == VXCKA_RETRY_USER_MAX))
      continue;
    if (a->type == CKA_HW_FEATURE_TYPE && id >= TLV_FIRST_USER_OBJECT_ID) continue;
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
      t.out("unknown attribute request");
      // Before the attribute is called unknown, the class definition is asked for a default,
      // provided the file version can be read.
      if (vxGetStVersion(pBuf, nullptr, nullptr, nullptr) != CKR_OK || vxGetDefaultsForOldTokens(ctx, id, a) != CKR_OK)
        aError(a, CKR_ATTRIBUTE_TYPE_INVALID);
    } else {
      t.rv("rv", rv).out("internalSoftReadObjectAttribute error");
    }
  }
  // The call itself succeeds even when attributes failed; those outcomes are recorded in the
  // template.
  return t.leave(CK_RV(CKR_OK));
}

CK_RV vxSoftGetObjectSize(TokenContext* ctx, EngineHandle object, CK_ULONG* size) noexcept {
  TlvBuffer* pBuf = buf(ctx);
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  *size = 0;
  const uint32_t id = object > 0xFFFFFFFFu ? 0 : uint32_t(object);
  // Without the secret part the sum would be too small, so a private object is refused before
  // login instead of being given a partial size.
  if (tlvIsPrivateObjectID(pBuf, id) && !getUserData(pBuf)) return CKR_USER_NOT_LOGGED_IN;
  bool any = false;
  CK_ULONG total = 0;
  for (int bPublic = 1; bPublic >= 0; --bPublic) {
    TlvNode obj;
    if (!tlvFindObjectByUser(pBuf, id, bPublic, &obj)) continue;
    // The length test also protects the unsigned subtraction below from wrapping. A public part of
    // 200 bytes and a secret part of 80 give 280 less twice the internal length.
    if (!(valid(obj) && obj.length >= TLV_OBJECT_INTERNAL_INFO_LEN)) {
      check("TLVIsValid(&objTlv) && objTlv.length >= TLV_OBJECT_INTERNAL_INFO_LEN");
      continue;
    }
    any = true;
    total += obj.length - TLV_OBJECT_INTERNAL_INFO_LEN;
  }
  if (!any) return CKR_OBJECT_HANDLE_INVALID;
  *size = total;
  return CKR_OK;
}

CK_RV vxSoftDestroyObject(TokenContext* ctx, EngineHandle object) noexcept {
  vx::Trace t(kComponent, "vxSoftDestroyObject");
  t.hex("objectID", object).enter();
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf == nullptr) return t.leave(CK_RV(CKR_GENERAL_ERROR));
  const uint32_t id = object > 0xFFFFFFFFu ? 0 : uint32_t(object);
  // Login is required up front because the secret part could not be found otherwise, and removing
  // the public part alone would leave it behind.
  if (tlvIsPrivateObjectID(pBuf, id) && !getUserData(pBuf)) return t.leave(CK_RV(CKR_USER_NOT_LOGGED_IN));
  bool any = false;
  TlvNode obj;
  // Both parts go, or neither.
  ImageGuard guard(pBuf);
  if (!guard.taken()) return t.leave(CK_RV(CKR_HOST_MEMORY));
  if (tlvFindObjectByUser(pBuf, id, 1, &obj)) {
    any = true;
    if (!TLVRemove(obj)) {
      check("0");
      t.hex("objectID", id).out("TLVRemove failed on public part of the objectid");
      return t.leave(CK_RV(CKR_DEVICE_ERROR));
    }
  }
  // The secret part is looked up after the first removal and not before, since removing a node can
  // shift the rest of the image. It is tried even when no public part was found.
  if (tlvFindObjectByUser(pBuf, id, 0, &obj)) {
    any = true;
    if (!TLVRemove(obj)) {
      check("0");
      t.hex("objectID", id).out("TLVRemove failed on private part of the objectid");
      return t.leave(CK_RV(CKR_DEVICE_ERROR));
    }
    pBuf->bPrivDirty = 1;
  }
  if (!any) return t.leave(CK_RV(CKR_OBJECT_HANDLE_INVALID));
  pBuf->bDirty = 1;
  guard.keep();
  return t.leave(CK_RV(CKR_OK));
}

namespace {

// The key of the public objects' index by class: the stored class of an
// object that the listing below takes as it is (an OBJECT node with a numeric
// id and a numeric class); other children have none.
int classKey(const TlvNode& obj, uint32_t* key) noexcept {
  // These tests must agree with what the walk in vxSoftFindObjects() accepts. A child that gets no
  // key makes that function give up the index and walk instead, so an object without a class is
  // still listed.
  if (obj.type != E_TLV_TYPE_OBJECT || obj.bLeaf != 0) return 0;
  TlvNode idNode = child(obj, E_TLV_TYPE_OBJECTID);
  if (!valid(idNode) || !tlvIsNumericDigitValue(idNode, nullptr)) return 0;
  return readNum(obj, CKA_CLASS, key);
}

// Puts the object on the list unless it is the PIN-policy proxy: 1 listed or
// passed over, 0 with *rv set on failure.
int listObject(TokenContext* ctx, vx::Trace& t, uint32_t id, ListNode* found, CK_RV* rv) noexcept {
  if (id == TLV_PIN_POLICY_OBJECT_ID) {
    CK_ULONG isProxy = 0;
    CK_RV r = readNumAttr(ctx, id, VXCKA_PIN_PROXY, &isProxy);
    // A device error ends the search. Other failures, such as a missing proxy attribute, mean that
    // the object is not a proxy, and it is listed.
    if (r == CKR_DEVICE_ERROR) {
      *rv = r;
      return 0;
    }
    if (r == CKR_OK && isProxy != 0) {
      t.out("PQ proxy object will not be found");
      return 1;
    }
  }
  if (ptrListInsertAfter(found, id) != 0) {
    *rv = CKR_HOST_MEMORY;
    return 0;
  }
  return 1;
}

}  // namespace

CK_RV vxSoftFindObjects(TokenContext* ctx, Template* tmpl, ListNode* found) noexcept {
  vx::Trace t(kComponent, "vxSoftFindObjects");
  t.enter();
  TlvBuffer* pBuf = buf(ctx);
  TlvNode pub = section(pBuf, E_TLV_TYPE_PUBLIC);
  if (!valid(pub) || pub.bLeaf != 0 || found == nullptr) return t.leave(CK_RV(CKR_GENERAL_ERROR));
  CK_RV rv = CKR_OK;
  // A search for one class: an object whose stored class is another cannot
  // match (the front end compares the class it reads from here), so it is
  // left out. Every other object is listed and matched by the front end.
  const TemplateAttr* wantClass = tmpl != nullptr ? tFind(tmpl, CKA_CLASS) : nullptr;
  // A class without a 4-byte value, or one already marked with an error, cannot serve as a filter,
  // so it is dropped and the search lists objects of any class.
  if (wantClass != nullptr && (wantClass->data == nullptr || wantClass->size != 4 || wantClass->error != 0))
    wantClass = nullptr;
  // When every child is an object with an id and a class, the objects of the
  // class come from the index by class, in stored order, without a walk over
  // the others (the walk below would list the same objects).
  if (wantClass != nullptr && TLVChildrenWithoutKey(pub, classKey) == 0) {
    const uint32_t cls = uint32_t(aGet(wantClass));
    TlvNode none = invalidOf(pBuf);
    uint32_t listed = 0;
    // The search starts from the invalid node and continues from the object found last, so it ends
    // when no further object has this class.
    for (TlvNode obj = TLVFindNextChildByKey(pub, cls, classKey, none); valid(obj);
         obj = TLVFindNextChildByKey(pub, cls, classKey, obj), ++listed) {
      uint32_t id = 0;
      if (!idOfNode(child(obj, E_TLV_TYPE_OBJECTID), &id)) continue;
      if (!listObject(ctx, t, id, found, &rv)) return t.leave(rv);
    }
    t.num("cls", cls).num("listed", listed).out("objects of the class:");
    return t.leave(CK_RV(CKR_OK));
  }
  const uint32_t cntrObj = TLVGetChildCounter(pub);
  t.num("cntrObj", cntrObj).out("objects counter:");
  // One pass over the objects, each found from the one before it.
  TlvNode obj = TLVGetFirstChild(pub);
  for (uint32_t i = 0; i < cntrObj; ++i, obj = TLVGetNextChild(pub, obj)) {
    // The counter promises this many children, so running out early is treated as a damaged
    // structure and not as the end of the list.
    if (!valid(obj)) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    if (obj.type != E_TLV_TYPE_OBJECT) {
      check("objTlv.type==E_TLV_TYPE_OBJECT");
      continue;
    }
    TlvNode idNode = child(obj, E_TLV_TYPE_OBJECTID);
    // An object without an id node stops the search with an error, while an id that cannot be read
    // as a number just skips the object.
    if (!valid(idNode)) {
      check("0");
      return t.leave(CK_RV(CKR_DEVICE_ERROR));
    }
    uint32_t id = 0;
    if (!idOfNode(idNode, &id)) continue;
    uint32_t cls = 0;
    // The object is skipped when its class could be read and differs. One without a readable class
    // stays on the list for the front end to judge.
    if (wantClass != nullptr && readNum(obj, CKA_CLASS, &cls) && cls != aGet(wantClass)) continue;
    if (!listObject(ctx, t, id, found, &rv)) return t.leave(rv);
  }
  return t.leave(CK_RV(CKR_OK));
}

CK_RV vxSoftGetKeyTypeSupported(TokenContext* ctx, CK_KEY_TYPE keyType) noexcept {
  switch (keyType) {
    case CKK_RSA: {
      // RSA support follows from the area size of the token feature object: a failed read or the
      // value 0xFFFFFFFF means none, and other values, including 0, count as support.
      CK_ULONG v = 0;
      CK_RV rv = readNumAttr(ctx, TLV_TOKEN_FEATURE_OBJECT_ID, VXCKA_RSA_AREA_SIZE, &v);
      return (rv != CKR_OK || v == 0xFFFFFFFFu) ? CKR_KEY_TYPE_INCONSISTENT : CKR_OK;
    }
    case CKK_GENERIC_SECRET:
    case CKK_RC4:
    case CKK_DES:
    case CKK_DES2:
    case CKK_DES3:
    case CKK_AES:
      return CKR_OK;
    case CKK_HOTP: {
      // HOTP needs the HMAC attribute to be present and nonzero, so here a missing attribute and a
      // zero give the same answer.
      CK_ULONG v = 0;
      CK_RV rv = readNumAttr(ctx, TLV_TOKEN_FEATURE_OBJECT_ID, VXCKA_HMAC_SHA1, &v);
      return (rv == CKR_OK && v != 0) ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
    }
    default:
      return CKR_KEY_TYPE_INCONSISTENT;
  }
}
