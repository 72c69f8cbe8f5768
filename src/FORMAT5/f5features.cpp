// format5 token features: the PIN-quality policy (6666/5000/0003), the
// private-data caching policy (0007), the second-authentication policy
// (0009) and the CryptoAPI key containers (0008), each shown as a
// hardware-feature object with a fixed handle.
//
// The owner of a policy file is its update access condition: 0x11 the user
// may change it, 0x21 the SO, anything else (also a missing file) nobody.
// The 16-bit fields of the PIN-quality file are little-endian on CardOS
// cards and big-endian on applet cards; key-container handles are always
// big-endian.
#include <cstring>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "TOOL/strings.h"
#include "TOOL/trace.h"
#include "cardfs/cardfs.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "Format5Features";

constexpr uint8_t AC_USER = 0x11;
constexpr uint8_t AC_SO = 0x21;
constexpr uint8_t AC_NEVER = 0xFF;

// Longest key-container name answered.
constexpr int KC_NAME_MAX = 256;

// ---- PIN-quality record -----------------------------------------------------------

constexpr int PQ_SHORT = 9;  // the older form
constexpr int PQ_LONG = 14;  // the used part of the 30-byte form

enum PqField : int {
  PQ_MIN_AGE = 0,  // 16-bit fields at offsets 0, 2, 4
  PQ_MAX_AGE,
  PQ_WARN_PERIOD,
  PQ_MIN_LEN,  // byte fields from offset 6 on
  PQ_HISTORY_SIZE,
  PQ_FLAGS,
  PQ_MAX_REPEATED,
  PQ_NUMBERS,
  PQ_SPECIAL,
  PQ_UPPER_CASE,
  PQ_LOWER_CASE,
  PQ_FIELDS
};

struct PqDef {
  CK_ATTRIBUTE_TYPE type;
  int field;
  CK_ULONG creationDefault;
};
// The policy attributes; VXCKA_PIN_MIX_CHARS is bit 0 of the flags byte.
const PqDef kPq[] = {
    {VXCKA_PIN_MIN_AGE, PQ_MIN_AGE, 0},         {VXCKA_PIN_MAX_AGE, PQ_MAX_AGE, 0},
    {VXCKA_PIN_WARN_PERIOD, PQ_WARN_PERIOD, 0}, {VXCKA_PIN_MIN_LEN, PQ_MIN_LEN, 4},
    {VXCKA_PIN_HISTORY_SIZE, PQ_HISTORY_SIZE, 0}, {VXCKA_PIN_MIX_CHARS, PQ_FLAGS, 0},
    {VXCKA_PIN_MAX_REPEATED, PQ_MAX_REPEATED, 0}, {VXCKA_PIN_NUMBERS, PQ_NUMBERS, 0},
    {VXCKA_PIN_SPECIAL, PQ_SPECIAL, 0},         {VXCKA_PIN_UPPER_CASE, PQ_UPPER_CASE, 0},
    {VXCKA_PIN_LOWER_CASE, PQ_LOWER_CASE, 0},
};

const PqDef* pqDefOf(CK_ATTRIBUTE_TYPE type) {
  for (const PqDef& d : kPq)
    if (d.type == type) return &d;
  return nullptr;
}

// The record in host order and the number of bytes it was read from.
struct PqRecord {
  uint16_t value[PQ_FIELDS];
  int length;  // 9 or 14 bytes read, 0 when unread
};

bool cardos(CardContext* ctx) { return format5IsCardos(ctx) != 0; }

// Whether a policy value fits its field (the ages are 16 bits, the other
// fields one byte, the mix flag any truth value): one that does not is
// refused, never cut.
bool pqFits(const PqDef& d, CK_ULONG v) {
  if (d.type == VXCKA_PIN_MIX_CHARS) return true;
  return v <= (d.field < PQ_MIN_LEN ? CK_ULONG(0xFFFF) : CK_ULONG(0xFF));
}

void pqDecode(CardContext* ctx, const uint8_t* b, int n, PqRecord* r) {
  std::memset(r, 0, sizeof *r);
  const bool le = cardos(ctx);
  for (int i = 0; i < 3; ++i)
    r->value[i] = le ? uint16_t(b[2 * i] | (b[2 * i + 1] << 8)) : uint16_t((b[2 * i] << 8) | b[2 * i + 1]);
  for (int i = PQ_MIN_LEN; i < PQ_FIELDS; ++i) {
    const int off = 6 + (i - PQ_MIN_LEN);
    r->value[i] = off < n ? b[off] : 0;
  }
  r->length = n;
}

void pqEncode(CardContext* ctx, const PqRecord* r, uint8_t* b) {
  const bool le = cardos(ctx);
  for (int i = 0; i < 3; ++i) {
    b[2 * i] = le ? uint8_t(r->value[i]) : uint8_t(r->value[i] >> 8);
    b[2 * i + 1] = le ? uint8_t(r->value[i] >> 8) : uint8_t(r->value[i]);
  }
  for (int i = PQ_MIN_LEN; i < PQ_FIELDS; ++i) b[6 + (i - PQ_MIN_LEN)] = uint8_t(r->value[i]);
}

// Reads the PIN-quality file; on failure the record reads as zero.
CK_RV pqRead(CardContext* ctx, PqRecord* r) {
  vx::Trace t(kComponent, "pqRead");
  t.enter();
  std::memset(r, 0, sizeof *r);
  FsFileInfo info{};
  CK_RV rv = cardfs_getFileInfo(ctx, &format5PinPolicyFile, &info);
  if (rv != 0) return t.leave(rv);
  const uint16_t size = fsInfoSize(&info);
  if (size < PQ_SHORT) return t.leave(CKR_DEVICE_ERROR);
  const int n = size >= PQ_LONG ? PQ_LONG : PQ_SHORT;
  uint8_t b[PQ_LONG] = {};
  rv = cardfs_read(ctx, &format5PinPolicyFile, 0, b, uint16_t(n));
  if (rv != 0) return t.leave(rv);
  pqDecode(ctx, b, n, r);
  t.num("length", uint64_t(n));
  return t.leave(CKR_OK);
}

// ---- Owners and logins --------------------------------------------------------------

uint8_t ownerOf(CardContext* ctx, const CardPath* path) {
  FsFileInfo info{};
  if (cardfs_getFileInfo(ctx, path, &info) != 0) return AC_NEVER;
  return cardfs_get_access(ctx, info.ac, FS_AC_UPDATE);
}

CK_RV loginAsOwner(CardContext* ctx, uint8_t owner) {
  if (owner == AC_USER) return format5EnsureLoginUser(ctx);
  if (owner == AC_SO) return format5EnsureLoginSO(ctx);
  return CKR_DEVICE_ERROR;
}

// The attributes every feature object answers the same way; true when the
// attribute was one of them.
bool commonAttr(TemplateAttr* a, CK_ULONG featureType) {
  switch (a->type) {
    case CKA_CLASS:
      aStore_value(a, CKO_HW_FEATURE);
      return true;
    case CKA_PRIVATE:
      aStore_value(a, CK_FALSE);
      return true;
    case CKA_HW_FEATURE_TYPE:
      aStore_value(a, featureType);
      return true;
    default:
      return false;
  }
}

// CKA_MODIFIABLE and VXCKA_OWNER of a policy file; true when answered.
bool ownerAttr(CardContext* ctx, TemplateAttr* a, const CardPath* path) {
  if (a->type == CKA_MODIFIABLE) {
    aStore_value(a, ownerOf(ctx, path) != AC_NEVER ? 1 : 0);
    return true;
  }
  if (a->type == VXCKA_OWNER) {
    aStore_value(a, ownerOf(ctx, path) == AC_USER ? CKU_USER : CKU_SO);
    return true;
  }
  return false;
}

void invalid(vx::Trace& t, TemplateAttr* a) {
  t.hex("a->type", a->type).out("Invalid attribute type");
  aError(a, CKR_ATTRIBUTE_TYPE_INVALID);
}

// One byte of a policy file; nonzero when it cannot be read.
CK_RV readByte(CardContext* ctx, const CardPath* path, uint8_t* v) {
  return cardfs_read(ctx, path, 0, v, 1);
}

CK_RV writeByte(CardContext* ctx, const CardPath* path, Template* tmpl, CK_ATTRIBUTE_TYPE type) {
  const uint8_t owner = ownerOf(ctx, path);
  const uint8_t v = uint8_t(tGet(tmpl, type, 0));
  CK_RV rv = loginAsOwner(ctx, owner);
  if (rv != 0) return rv;
  return cardfs_write(ctx, path, 0, &v, 1);
}

// ---- Key containers ---------------------------------------------------------------

int kcOffset(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case VXCKA_CAPI_DEFAULT_KC:
      return 0;
    case VXCKA_CAPI_ENROLL_KC:
      return 2;
    case VXCKA_CAPI_AUX_KC:
      return 4;
    default:
      return -1;
  }
}

// The container name of a private key into a 256-byte area; false when the
// key or its name cannot be read (a longer name counts as unreadable).
bool getKeyContainer(CardContext* ctx, EngineHandle key, uint8_t name[KC_NAME_MAX], int32_t* length) {
  if (format5HandleClass(key) != FORMAT5_CLASS_PRIVATE) return false;
  TemplateAttr a{};
  aInit(&a, VXCKA_CAPI_KEY_CONTAINER);
  a.data = name;
  a.size = KC_NAME_MAX;
  const CK_RV rv = format5ReadRegularAttr(ctx, key, &a);
  const bool ok = rv == 0 && a.error == 0 && a.done != 0 && a.size >= 0 && a.size <= KC_NAME_MAX;
  *length = ok ? a.size : 0;
  return ok;
}

CK_RV setDefaultKeyContainer(CardContext* ctx, int offset, const uint8_t* name, int32_t nameLen) {
  vx::Trace t(kComponent, "setDefaultKeyContainer");
  t.num("offset", uint64_t(offset)).buf("name", name, nameLen > 0 ? uint64_t(nameLen) : 0).enter();
  uint16_t handle = 0;
  if (nameLen > 0 && name != nullptr) {
    ListNode keys;
    listInit(&keys);
    CK_RV rv = format5ListRegularObj(ctx, FORMAT5_CLASS_PRIVATE, &keys);
    if (rv != 0) {
      listFreeAllByOffset(&keys, 0);
      return t.leave(rv);
    }
    for (ListNode* n = keys.next; n != &keys; n = n->next) {
      const EngineHandle key = reinterpret_cast<PtrListNode*>(n)->value;
      uint8_t other[KC_NAME_MAX];
      int32_t otherLen = 0;
      if (!getKeyContainer(ctx, key, other, &otherLen)) continue;
      if (otherLen == nameLen && std_memicmp(other, name, size_t(nameLen)) == 0) {
        handle = uint16_t(key);
        break;
      }
    }
    listFreeAllByOffset(&keys, 0);
  }
  const uint8_t b[2] = {uint8_t(handle >> 8), uint8_t(handle)};
  t.hex("handle", handle);
  return t.leave(cardfs_write(ctx, &format5CapiFile, uint16_t(offset), b, 2));
}

}  // namespace

// ---- PIN quality -------------------------------------------------------------------------

CK_RV format5ReadPQAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "format5ReadPQAttr");
  t.hex("type", attr->type).enter();
  if (commonAttr(attr, vxckh_PinPolicy) || ownerAttr(ctx, attr, &format5PinPolicyFile)) return t.leave(CKR_OK);
  if (attr->type == VXCKA_PIN_POLICY_TYPE) {
    aStore_value(attr, 1);
  } else if (attr->type == VXCKA_PIN_PROXY) {
    aStore_value(attr, CK_FALSE);
  } else if (const PqDef* d = pqDefOf(attr->type)) {
    PqRecord r;
    (void)pqRead(ctx, &r);  // an unreadable file answers zeros
    CK_ULONG v = r.value[d->field];
    if (attr->type == VXCKA_PIN_MIX_CHARS) v &= 1;
    aStore_value(attr, v);
  } else {
    invalid(t, attr);
  }
  return t.leave(CKR_OK);
}

CK_RV format5WritePQ(CardContext* ctx, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "format5WritePQ");
  t.enter();
  const uint8_t owner = ownerOf(ctx, &format5PinPolicyFile);
  PqRecord r;
  CK_RV rv = pqRead(ctx, &r);
  if (rv != 0) return t.leave(rv);
  for (const PqDef& d : kPq) {
    const TemplateAttr* a = tFind(tmpl, d.type);
    if (a != nullptr && !pqFits(d, aGet(a))) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
  }
  for (const PqDef& d : kPq) {
    TemplateAttr* a = tFind(tmpl, d.type);
    if (a == nullptr) continue;
    const CK_ULONG v = aGet(a);
    if (d.type == VXCKA_PIN_MIX_CHARS)
      r.value[PQ_FLAGS] = uint16_t(v != 0 ? (r.value[PQ_FLAGS] | 1) : (r.value[PQ_FLAGS] & ~1u));
    else if (d.field < PQ_MIN_LEN)
      r.value[d.field] = uint16_t(v);
    else
      r.value[d.field] = uint8_t(v);
  }
  t.hex("owner", owner);
  rv = loginAsOwner(ctx, owner);
  if (rv != 0) return t.leave(rv);
  uint8_t b[PQ_LONG] = {};
  pqEncode(ctx, &r, b);
  return t.leave(cardfs_write(ctx, &format5PinPolicyFile, 0, b, uint16_t(r.length)));
}

CK_RV format5ConstructPQ(CardContext* ctx, Template* policy, uint8_t out[FORMAT5_PQ_IMAGE_SIZE],
                         CK_ULONG* size) noexcept {
  vx::Trace t(kComponent, "format5ConstructPQ");
  t.enter();
  std::memset(out, 0, FORMAT5_PQ_IMAGE_SIZE);
  *size = FORMAT5_PQ_IMAGE_SIZE;
  PqRecord r{};
  for (const PqDef& d : kPq) {
    const CK_ULONG v = policy != nullptr ? tGet(policy, d.type, d.creationDefault) : d.creationDefault;
    if (!pqFits(d, v)) return t.leave(CK_RV(CKR_ATTRIBUTE_VALUE_INVALID));
    if (d.type == VXCKA_PIN_MIX_CHARS)
      r.value[PQ_FLAGS] = v != 0 ? 1 : 0;
    else if (d.field < PQ_MIN_LEN)
      r.value[d.field] = uint16_t(v);
    else
      r.value[d.field] = uint8_t(v);
  }
  pqEncode(ctx, &r, out);
  return t.leave(CKR_OK);
}

// ---- Private caching and second authentication ----------------------------------------------

CK_RV format5ReadPrvCacheAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "format5ReadPrvCacheAttr");
  t.hex("type", attr->type).enter();
  if (commonAttr(attr, vxckh_PrivateCaching) || ownerAttr(ctx, attr, &format5PrvCachePolicyFile))
    return t.leave(CKR_OK);
  if (attr->type == VXCKA_CACHE_PRIVATE) {
    uint8_t v = 0;
    CK_ULONG answer = 2;  // no readable file: keep private data cached
    if (readByte(ctx, &format5PrvCachePolicyFile, &v) == 0) answer = v == 1 || v == 2 ? v : 0;
    aStore_value(attr, answer);
  } else {
    invalid(t, attr);
  }
  return t.leave(CKR_OK);
}

CK_RV format5WritePrvCache(CardContext* ctx, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "format5WritePrvCache");
  t.enter();
  return t.leave(writeByte(ctx, &format5PrvCachePolicyFile, tmpl, VXCKA_CACHE_PRIVATE));
}

CK_RV format5Read2ndAuthAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "format5Read2ndAuthAttr");
  t.hex("type", attr->type).enter();
  if (commonAttr(attr, vxckh_2ndAuth) || ownerAttr(ctx, attr, &format52ndAuthPolicyFile)) return t.leave(CKR_OK);
  if (attr->type == VXCKA_2NDAUTH_CREATE) {
    uint8_t v = 0;
    CK_ULONG answer = 0;
    if (readByte(ctx, &format52ndAuthPolicyFile, &v) == 0 && v >= 1 && v <= 3) answer = v;
    aStore_value(attr, answer);
  } else {
    invalid(t, attr);
  }
  return t.leave(CKR_OK);
}

CK_RV format5Write2ndAuth(CardContext* ctx, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "format5Write2ndAuth");
  t.enter();
  return t.leave(writeByte(ctx, &format52ndAuthPolicyFile, tmpl, VXCKA_2NDAUTH_CREATE));
}

// ---- Key containers --------------------------------------------------------------------------

CK_RV format5ReadCapiAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "format5ReadCapiAttr");
  t.hex("type", attr->type).enter();
  if (commonAttr(attr, vxckh_Capi)) return t.leave(CKR_OK);
  if (attr->type == CKA_MODIFIABLE) {
    aStore_value(attr, CK_TRUE);
    return t.leave(CKR_OK);
  }
  const int offset = kcOffset(attr->type);
  if (offset < 0) {
    invalid(t, attr);
    return t.leave(CKR_OK);
  }
  // storeDefaultKeyContainer: the handle at the offset, then its key's name.
  uint8_t b[2];
  if (cardfs_read(ctx, &format5CapiFile, uint16_t(offset), b, 2) != 0) {
    t.out("key-container file not readable");
    return t.leave(CKR_OK);
  }
  const uint16_t handle = uint16_t((b[0] << 8) | b[1]);
  t.hex("handle", handle);
  if (handle == 0) {
    aStore(attr, nullptr, 0);
    return t.leave(CKR_OK);
  }
  uint8_t name[KC_NAME_MAX];
  int32_t len = 0;
  if (getKeyContainer(ctx, handle, name, &len))
    aStore(attr, name, len);
  else
    t.out("key container not readable");
  return t.leave(CKR_OK);
}

CK_RV format5WriteCapi(CardContext* ctx, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "format5WriteCapi");
  t.enter();
  CK_RV rv = format5EnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  T_FOR_EACH(tmpl, a) {
    const int offset = kcOffset(a->type);
    if (offset < 0) {
      t.hex("a->type", a->type).out("Invalid attribute type");
      return t.leave(CKR_ATTRIBUTE_TYPE_INVALID);
    }
    const bool hasValue = a->error == 0 && a->data != nullptr && a->size > 0;
    rv = setDefaultKeyContainer(ctx, offset, hasValue ? static_cast<const uint8_t*>(a->data) : nullptr,
                                hasValue ? a->size : 0);
    if (rv != 0) return t.leave(rv);
  }
  format5SynchMinidriver(ctx);
  return t.leave(CKR_OK);
}
