// Regular objects of the legacy layout: data objects and secret keys, and the
// attribute pairs of RSA keys and certificates.
//
// Each object is a static attribute file (id = handle) of a fixed layout per
// object kind, ending with a 16-bit little-endian redirector, and a dynamic
// attribute file (id = handle | 0x4000) holding one 16-bit little-endian
// length per dynamic attribute followed by the values. Both live in DF
// 6666/5000/0201; an object exists when both files do. Card files are outside
// input: sizes are checked against the kind's layout before anything is used.
#include <cstring>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "TOOL/trace.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "legacy/lg_internal.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "LegacyRegular";
constexpr uint16_t kDynamicBit = 0x4000;
// A copy of a dynamic file kept while the file is rewritten: the dynamic file
// id with 0x2000 added to the kind bits, which no object kind uses.
constexpr uint16_t kCopyBit = 0x2000;
constexpr CK_ATTRIBUTE_TYPE kEnd = 0xFFFFFFFFUL;
constexpr int kMaxObjects = 126;

struct KindLayout {
  const CK_ATTRIBUTE_TYPE* statics;
  int nStatic;
  const CK_ATTRIBUTE_TYPE* dynamics;
  int nDynamic;
};

// Static attributes (end mark 0xFFFFFFFF) then dynamic attributes (ended by 0).
const CK_ATTRIBUTE_TYPE pubKeyAttributes[] = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_ENCRYPT, CKA_WRAP, CKA_VERIFY, CKA_VERIFY_RECOVER,
    CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_MODULUS_BITS, CKA_LOCAL, CKA_MODIFIABLE, kEnd,
    CKA_LABEL, CKA_SUBJECT, CKA_ID, 0};
const CK_ATTRIBUTE_TYPE prvKeyAttributes[] = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_SENSITIVE, CKA_DECRYPT, CKA_UNWRAP, CKA_SIGN,
    CKA_SIGN_RECOVER, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_EXTRACTABLE, CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_MODIFIABLE, kEnd,
    CKA_LABEL, CKA_SUBJECT, CKA_ID, 0};
const CK_ATTRIBUTE_TYPE desAttributes[] = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP,
    CKA_UNWRAP, CKA_SIGN, CKA_VERIFY, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_EXTRACTABLE, CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_MODIFIABLE, kEnd,
    CKA_LABEL, CKA_VALUE, CKA_ID, 0};
const CK_ATTRIBUTE_TYPE secretAttributes[] = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE, CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP,
    CKA_UNWRAP, CKA_SIGN, CKA_VERIFY, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_VALUE_LEN,
    CKA_EXTRACTABLE, CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_MODIFIABLE, kEnd,
    CKA_LABEL, CKA_VALUE, CKA_ID, 0};
const CK_ATTRIBUTE_TYPE dataAttributes[] = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, kEnd,
                                            CKA_LABEL, CKA_APPLICATION, CKA_VALUE, 0};
const CK_ATTRIBUTE_TYPE certAttributes[] = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_CERTIFICATE_TYPE,
                                            CKA_MODIFIABLE, kEnd, CKA_LABEL, CKA_ID, 0};

KindLayout makeLayout(const CK_ATTRIBUTE_TYPE* list) {
  KindLayout l{list, 0, nullptr, 0};
  while (list[l.nStatic] != kEnd) ++l.nStatic;
  l.dynamics = list + l.nStatic + 1;
  while (l.dynamics[l.nDynamic] != 0) ++l.nDynamic;
  return l;
}

// The layout of a kind; false for kinds without an attribute list.
bool layoutOf(int kind, KindLayout* l) {
  const CK_ATTRIBUTE_TYPE* list = nullptr;
  switch (kind) {
    case LEGACY_KIND_PUBLIC: list = pubKeyAttributes; break;
    case LEGACY_KIND_PRIVATE: list = prvKeyAttributes; break;
    case LEGACY_KIND_DES:
    case LEGACY_KIND_DES3: list = desAttributes; break;
    case LEGACY_KIND_RC4:
    case LEGACY_KIND_GENERIC: list = secretAttributes; break;
    case LEGACY_KIND_DATA: list = dataAttributes; break;
    case LEGACY_KIND_CERT: list = certAttributes; break;
    default: return false;
  }
  *l = makeLayout(list);
  return true;
}

int getStaticAttributeLength(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_LEN: return 4;
    case CKA_START_DATE:
    case CKA_END_DATE: return 8;
    default: return 1;
  }
}

bool isDate(CK_ATTRIBUTE_TYPE type) { return type == CKA_START_DATE || type == CKA_END_DATE; }

// Offset of a static attribute in the static file; -1 when not in the list.
int getStaticAttributeOffset(const KindLayout& l, CK_ATTRIBUTE_TYPE type) {
  int off = 0;
  for (int i = 0; i < l.nStatic; ++i) {
    if (l.statics[i] == type) return off;
    off += getStaticAttributeLength(l.statics[i]);
  }
  return -1;
}

// The static file size: the attributes plus the 2-byte redirector.
int getStaticDataSize(const KindLayout& l) {
  int n = 2;
  for (int i = 0; i < l.nStatic; ++i) n += getStaticAttributeLength(l.statics[i]);
  return n;
}

int getDynamicAttributes(const KindLayout& l) { return l.nDynamic; }
CK_ATTRIBUTE_TYPE getDynamicAttribute(const KindLayout& l, int i) { return l.dynamics[i]; }

struct DynField {
  int lengthOffset = -1;
  int valueOffset = -1;
  int length = 0;
};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void putLe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The place of a dynamic attribute in a checked dynamic image.
DynField findDynamicAttribute(const KindLayout& l, const uint8_t* image, CK_ATTRIBUTE_TYPE type) {
  DynField f;
  int valueOff = 2 * l.nDynamic;
  for (int i = 0; i < l.nDynamic; ++i) {
    const int len = le16(image + 2 * i);
    if (l.dynamics[i] == type) {
      f.lengthOffset = 2 * i;
      f.valueOffset = valueOff;
      f.length = len;
      return f;
    }
    valueOff += len;
  }
  return f;
}

struct HeapBlock {
  uint8_t* p = nullptr;
  ~HeapBlock() {
    if (p != nullptr) vxFreeMemory(p);
  }
};

CardPath staticPath(EngineHandle h) { return lgPkcs11FilePath(uint16_t(h)); }
CardPath dynamicPath(EngineHandle h) { return lgPkcs11FilePath(uint16_t(h | kDynamicBit)); }

// Value bytes of a template node (none for a node without data).
void nodeBytes(const TemplateAttr* a, const uint8_t** p, size_t* n) {
  if (a == nullptr || a->data == nullptr || a->size <= 0) {
    *p = nullptr;
    *n = 0;
    return;
  }
  *p = static_cast<const uint8_t*>(a->data);
  *n = size_t(a->size);
}

// Creates one file of DF 0201 with its contents; the delete condition is
// "never" for objects that may not be destroyed.
CK_RV createFile(CardContext* ctx, uint16_t fileId, const uint8_t* image, size_t size, bool destroyable) {
  if (size > 0xFFFF) return CKR_ATTRIBUTE_VALUE_INVALID;
  uint8_t ac[FS_AC_SIZE];
  const CK_RV acRv = lgTokenAC(ctx, (fileId & 0x8000) != 0 ? LEGACY_AC_PRIVATE_FILE : LEGACY_AC_PUBLIC_FILE, ac);
  if (acRv != 0) return acRv;
  if (!destroyable) ac[5] = 0xFF;
  // Made under its final conditions and then written (the user is logged in
  // for every change of these files): the write of the contents is the last
  // command, so a file cut short holds no image that fits.
  const CardPath p = lgPkcs11FilePath(fileId);
  CK_RV rv = cardfs_create(ctx, &p, 1, uint16_t(size), ac, nullptr, nullptr);
  if (rv == 0 && size > 0 && (rv = cardfs_write(ctx, &p, 0, image, uint16_t(size))) != 0) (void)cardfs_delete(ctx, &p);
  return rv;
}

CK_RV deleteFile(CardContext* ctx, uint16_t fileId) {
  const CardPath p = lgPkcs11FilePath(fileId);
  return cardfs_delete(ctx, &p);
}

bool isDestroyable(CardContext* ctx, EngineHandle h) {
  FsFileInfo info;
  const CardPath p = staticPath(h);
  if (cardfs_getFileInfo(ctx, &p, &info) != 0) return true;
  return info.ac[5] < 0xFF;
}

CK_RV getDynamicFileSize(CardContext* ctx, EngineHandle h, uint16_t* size) {
  FsFileInfo info;
  const CardPath p = dynamicPath(h);
  const CK_RV rv = cardfs_getFileInfo(ctx, &p, &info);
  if (rv != 0) return rv;
  *size = fsInfoSize(&info);
  return 0;
}

// The whole static file into buf (of the kind's static size).
CK_RV readStaticData(CardContext* ctx, EngineHandle h, const KindLayout& l, uint8_t* buf) {
  CK_RV rv;
  if (legacyIsPrivateHandle(h) && (rv = lgEnsureLoginUser(ctx)) != 0) return rv;
  FsFileInfo info;
  const CardPath p = staticPath(h);
  if ((rv = cardfs_getFileInfo(ctx, &p, &info)) != 0) return rv;
  const int size = getStaticDataSize(l);
  if (fsInfoSize(&info) != size) return CKR_DEVICE_ERROR;
  return cardfs_read(ctx, &p, 0, buf, uint16_t(size));
}

// A dynamic image holds 2n lengths whose values fill it exactly.
bool dynamicImageFits(const KindLayout& l, const uint8_t* image, size_t size) {
  const int n = getDynamicAttributes(l);
  if (size < size_t(2 * n)) return false;
  size_t total = size_t(2 * n);
  for (int i = 0; i < n; ++i) total += le16(image + 2 * i);
  return total == size;
}

// The whole dynamic file, checked: 2n lengths whose values fill the file.
CK_RV allocateAndReadDynamicData(CardContext* ctx, EngineHandle h, const KindLayout& l, HeapBlock* out,
                                 uint16_t* size) {
  CK_RV rv;
  if (legacyIsPrivateHandle(h) && (rv = lgEnsureLoginUser(ctx)) != 0) return rv;
  uint16_t sz = 0;
  if ((rv = getDynamicFileSize(ctx, h, &sz)) != 0) return rv;
  const int n = getDynamicAttributes(l);
  if (sz < 2 * n) return CKR_DEVICE_ERROR;
  uint8_t* buf = static_cast<uint8_t*>(vxAllocateMemory(sz > 0 ? sz : 1));
  if (buf == nullptr) return CKR_HOST_MEMORY;
  out->p = buf;
  const CardPath p = dynamicPath(h);
  if (sz > 0 && (rv = cardfs_read(ctx, &p, 0, buf, sz)) != 0) return rv;
  if (!dynamicImageFits(l, buf, sz)) return CKR_DEVICE_ERROR;
  *size = sz;
  return 0;
}

CK_ULONG classOfKind(int kind) {
  switch (kind) {
    case LEGACY_KIND_PUBLIC: return CKO_PUBLIC_KEY;
    case LEGACY_KIND_PRIVATE: return CKO_PRIVATE_KEY;
    case LEGACY_KIND_DES:
    case LEGACY_KIND_RC4:
    case LEGACY_KIND_DES3:
    case LEGACY_KIND_GENERIC: return CKO_SECRET_KEY;
    case LEGACY_KIND_DATA: return CKO_DATA;
    case LEGACY_KIND_CERT: return CKO_CERTIFICATE;
    default: return 0xFFFFFFFFUL;
  }
}

int kindOfTemplate(Template* tmpl) {
  switch (tGet(tmpl, CKA_CLASS, CK_ULONG(-1))) {
    case CKO_DATA: return LEGACY_KIND_DATA;
    case CKO_CERTIFICATE: return LEGACY_KIND_CERT;
    case CKO_PUBLIC_KEY: return LEGACY_KIND_PUBLIC;
    case CKO_PRIVATE_KEY: return LEGACY_KIND_PRIVATE;
    case CKO_SECRET_KEY:
      switch (tGet(tmpl, CKA_KEY_TYPE, CK_ULONG(-1))) {
        case CKK_DES: return LEGACY_KIND_DES;
        case CKK_DES2:
        case CKK_DES3: return LEGACY_KIND_DES3;
        case CKK_RC4: return LEGACY_KIND_RC4;
        default: return LEGACY_KIND_GENERIC;
      }
    default: return -1;
  }
}

// Static attributes the card keeps fixed for private keys.
bool fixedPrivateKeyAttr(CK_ATTRIBUTE_TYPE t) {
  return t == CKA_SENSITIVE || t == CKA_EXTRACTABLE || t == CKA_ALWAYS_SENSITIVE || t == CKA_NEVER_EXTRACTABLE;
}

// Builds the static image of a creation template.
CK_RV createStaticFileFromTemplate(Template* tmpl, const KindLayout& l, int kind, uint16_t redirector,
                                   uint8_t* image, int size) {
  vx::Trace t(kComponent, "createStaticFileFromTemplate");
  t.num("kind", uint64_t(kind)).hex("redirector", redirector).enter();
  std::memset(image, 0, size_t(size));
  putLe16(image + size - 2, redirector);
  int off = 0;
  for (int i = 0; i < l.nStatic; ++i) {
    const CK_ATTRIBUTE_TYPE type = l.statics[i];
    const int len = getStaticAttributeLength(type);
    TemplateAttr* a = tFind(tmpl, type);
    if (a == nullptr) return t.leave(CKR_TEMPLATE_INCOMPLETE);
    if (len == 4) {
      if (a->size != 4 || a->data == nullptr) return t.leave(CKR_ATTRIBUTE_VALUE_INVALID);
      putLe32(image + off, uint32_t(aGet(a)));
    } else if (isDate(type) && a->size == 0) {
      // an empty date stays eight zero bytes
    } else {
      if (a->size != len || a->data == nullptr) return t.leave(CKR_ATTRIBUTE_VALUE_INVALID);
      std::memcpy(image + off, a->data, size_t(len));
    }
    if (kind == LEGACY_KIND_PRIVATE) {
      if (type == CKA_SENSITIVE || type == CKA_ALWAYS_SENSITIVE) image[off] = CK_TRUE;
      if (type == CKA_EXTRACTABLE) image[off] = CK_FALSE;
    }
    off += len;
  }
  return t.leave(0);
}

// The next free number of the kind: one above the highest in use, or the
// lowest free one once 255 has been reached.
CK_RV findFreeNum(CardContext* ctx, int kind, int* number) {
  vx::Trace t(kComponent, "findFreeNum");
  t.num("kind", uint64_t(kind)).enter();
  uint16_t* handles = nullptr;
  CK_ULONG count = 0;
  CK_RV rv = listHandles(ctx, &handles, &count);
  if (rv != 0) return t.leave(rv);
  bool used[256] = {};
  int highest = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (legacyHandleKind(handles[i]) != kind) continue;
    const int num = handles[i] & 0xFF;
    used[num] = true;
    if (num > highest) highest = num;
  }
  if (handles != nullptr) vxFreeMemory(handles);
  if (count > CK_ULONG(kMaxObjects)) return t.leave(CKR_DEVICE_MEMORY);
  if (highest < 255) {
    *number = highest + 1;
    return t.leave(0);
  }
  for (int n = 1; n <= 254; ++n) {
    if (!used[n]) {
      *number = n;
      return t.leave(0);
    }
  }
  return t.leave(CKR_DEVICE_MEMORY);
}

bool isCopyId(uint16_t id) { return (id & (kDynamicBit | kCopyBit)) == (kDynamicBit | kCopyBit); }
uint16_t copyId(EngineHandle h) { return uint16_t(h | kDynamicBit | kCopyBit); }

CK_RV deleteCopy(CardContext* ctx, EngineHandle h) {
  const CK_RV rv = deleteFile(ctx, copyId(h));
  return rv == VX_E_NOT_FOUND ? 0 : rv;
}

// The dynamic file of object h is all zeros and no image of its kind: a
// creation stopped before its contents were written.
bool madeHalf(CardContext* ctx, EngineHandle h) {
  KindLayout l;
  if (!layoutOf(legacyHandleKind(h), &l)) return false;
  HeapBlock image;
  CK_ULONG size = 0;
  const CardPath p = dynamicPath(h);
  if (cardfs_readWholeFile(ctx, &p, &image.p, &size) != 0 || size > 0xFFFF) return false;
  if (dynamicImageFits(l, image.p, size)) return false;
  for (CK_ULONG i = 0; i < size; ++i)
    if (image.p[i] != 0) return false;
  return true;
}

// Rolls an interrupted rewrite of object h back: the dynamic file (whatever
// the rewrite left of it) is made again from the copy, and the copy goes. A
// copy that does not hold a whole image was cut short while it was made,
// before the dynamic file was touched: it only goes.
CK_RV restoreFromCopy(CardContext* ctx, EngineHandle h) {
  vx::Trace t(kComponent, "restoreFromCopy");
  t.hex("handle", h).enter();
  HeapBlock copy;
  CK_ULONG size = 0;
  const CardPath cp = lgPkcs11FilePath(copyId(h));
  CK_RV rv = cardfs_readWholeFile(ctx, &cp, &copy.p, &size);
  if (rv != 0) return t.leave(rv);
  KindLayout l;
  if (!layoutOf(legacyHandleKind(h), &l) || size > 0xFFFF || !dynamicImageFits(l, copy.p, size)) {
    (void)deleteCopy(ctx, h);
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  rv = deleteFile(ctx, uint16_t(h | kDynamicBit));
  if (rv != 0 && rv != VX_E_NOT_FOUND) return t.leave(rv);
  if ((rv = createFile(ctx, uint16_t(h | kDynamicBit), copy.p, size, isDestroyable(ctx, h))) != 0) return t.leave(rv);
  return t.leave(deleteCopy(ctx, h));
}

// Replaces the dynamic file of object h (CardOS files keep their size) in an
// order that never loses the object: a copy of the old file is made first,
// then the file is deleted and made again with the new image, and the copy
// goes last; its deletion is the point where the new image is in force.
// Interrupted before, the copy stays with the object's static file, and the
// next listing under the user's login rolls the object back to the old
// file; a failure that leaves the card reachable rolls it back at once.
CK_RV rewriteDynamicFile(CardContext* ctx, EngineHandle h, const uint8_t* oldImage, uint16_t oldSize,
                         const uint8_t* image, uint16_t size, bool destroyable) {
  vx::Trace t(kComponent, "rewriteDynamicFile");
  t.hex("handle", h).num("size", size).enter();
  const uint16_t dynamicId = uint16_t(h | kDynamicBit);
  // A copy left by an earlier rewrite whose end was not seen is stale: the
  // dynamic file this call read is whole.
  CK_RV rv = createFile(ctx, copyId(h), oldImage, oldSize, true);
  if (rv == VX_E_ALREADY_EXISTS && (rv = deleteCopy(ctx, h)) == 0) rv = createFile(ctx, copyId(h), oldImage, oldSize, true);
  if (rv != 0) {
    (void)deleteCopy(ctx, h);
    return t.leave(rv);
  }
  rv = deleteFile(ctx, dynamicId);
  if (rv == 0) rv = createFile(ctx, dynamicId, image, size, destroyable);
  if (rv != 0) {
    t.out("restoring the previous dynamic file");
    (void)restoreFromCopy(ctx, h);
    return t.leave(rv == VX_E_NOT_FOUND ? CK_RV(CKR_DEVICE_ERROR) : rv);
  }
  // A lost answer to the deletion shows as a file no longer there.
  if ((rv = deleteCopy(ctx, h)) != 0) rv = deleteCopy(ctx, h);
  return t.leave(rv);
}

CK_RV legacyCreateDynamicFileFromTemplate(CardContext* ctx, Template* tmpl, const KindLayout& l, EngineHandle h,
                                          bool destroyable) {
  const int n = getDynamicAttributes(l);
  size_t size = size_t(2 * n);
  for (int i = 0; i < n; ++i) {
    TemplateAttr* a = tFind(tmpl, getDynamicAttribute(l, i));
    if (a == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const uint8_t* p;
    size_t len;
    nodeBytes(a, &p, &len);
    // A value whose length does not fit the 16-bit length entry would give a
    // file whose lengths no longer describe it.
    if (len > 0xFFFF) return CKR_ATTRIBUTE_VALUE_INVALID;
    size += len;
  }
  if (size > 0xFFFF) return CKR_ATTRIBUTE_VALUE_INVALID;
  HeapBlock image;
  image.p = static_cast<uint8_t*>(vxAllocateMemory(size));
  if (image.p == nullptr) return CKR_HOST_MEMORY;
  size_t off = size_t(2 * n);
  for (int i = 0; i < n; ++i) {
    const uint8_t* p;
    size_t len;
    nodeBytes(tFind(tmpl, getDynamicAttribute(l, i)), &p, &len);
    putLe16(image.p + 2 * i, uint32_t(len));
    if (len > 0) std::memcpy(image.p + off, p, len);
    off += len;
  }
  return createFile(ctx, uint16_t(h | kDynamicBit), image.p, size, destroyable);
}

}  // namespace

// ---- Paths ------------------------------------------------------------------------------

CardPath lgPkcs11DirPath() noexcept {
  CardPath p{};
  sc_initPath(&p, 0x6666, 0x5000, 0x0201);
  return p;
}

CardPath lgPkcs11FilePath(uint16_t fileId) noexcept {
  CardPath p = lgPkcs11DirPath();
  sc_pushPath(&p, fileId);
  return p;
}

// ---- Listing --------------------------------------------------------------------------------

CK_RV listHandles(CardContext* ctx, uint16_t** handles, CK_ULONG* count) noexcept {
  vx::Trace t(kComponent, "listHandles");
  t.enter();
  *handles = nullptr;
  *count = 0;
  const CardPath dir = lgPkcs11DirPath();
  uint16_t* ids = nullptr;
  CK_ULONG n = 0;
  // A directory the card reports missing holds no object; one the card did
  // not list fails the listing (objects are never left out of it).
  if (const CK_RV rv = cardfs_directory(ctx, &dir, &ids, &n); rv != 0) {
    if (ids != nullptr) vxFreeMemory(ids);
    return t.leave(cardfs_isCardFailure(rv) ? rv : CK_RV(0));
  }
  auto present = [&](uint16_t id) {
    for (CK_ULONG j = 0; j < n; ++j)
      if (ids[j] == id) return true;
    return false;
  };
  uint16_t* out = static_cast<uint16_t*>(vxAllocateMemory(sizeof(uint16_t) * (n > 0 ? n : 1)));
  if (out == nullptr) {
    if (ids != nullptr) vxFreeMemory(ids);
    return t.leave(CKR_HOST_MEMORY);
  }
  CK_ULONG found = 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    if ((ids[i] & kDynamicBit) == 0 && present(uint16_t(ids[i] | kDynamicBit))) out[found++] = ids[i];
  }
  if (ctx->userLoggedIn != 0) {
    // A copy beside an object's static file is what an interrupted rewrite
    // left: the object is rolled back to the copy and listed whole. An
    // object whose roll-back fails keeps its files for the next listing.
    uint16_t* pending = static_cast<uint16_t*>(vxAllocateMemory(sizeof(uint16_t) * (n > 0 ? n : 1)));
    CK_ULONG nPending = 0;
    for (CK_ULONG i = 0; i < n; ++i) {
      if (!isCopyId(ids[i])) continue;
      const uint16_t base = uint16_t(ids[i] & ~(kDynamicBit | kCopyBit));
      if (!present(base)) continue;
      if (restoreFromCopy(ctx, base) != 0) {
        if (pending != nullptr) pending[nPending++] = base;
        continue;
      }
      t.hex("restored", base);
      bool listed = false;
      for (CK_ULONG j = 0; j < found; ++j)
        if (out[j] == base) listed = true;
      if (!listed) out[found++] = base;
    }
    for (CK_ULONG i = 0; i < n && pending != nullptr; ++i) {
      const uint16_t base = uint16_t(ids[i] & ~(kDynamicBit | kCopyBit));
      if (isCopyId(ids[i]) && present(base)) continue;
      bool keep = false;
      for (CK_ULONG j = 0; j < found; ++j)
        if (out[j] == base) keep = true;
      for (CK_ULONG j = 0; j < nPending; ++j)
        if (pending[j] == base) keep = true;
      if (!keep || isCopyId(ids[i])) {
        t.hex("stray", ids[i]).out("removing a file without its pair");
        (void)deleteFile(ctx, ids[i]);
      }
    }
    if (pending != nullptr) vxFreeMemory(pending);
    // An object whose dynamic file holds nothing but zeros where its image
    // should be was cut short while it was made (the contents are the last
    // command): it goes. A damaged file of other contents stays.
    for (CK_ULONG j = 0; j < found;) {
      if (madeHalf(ctx, out[j])) {
        t.hex("half-made", out[j]);
        (void)deleteFile(ctx, out[j]);
        (void)deleteFile(ctx, uint16_t(out[j] | kDynamicBit));
        out[j] = out[--found];
      } else {
        ++j;
      }
    }
  }
  if (ids != nullptr) vxFreeMemory(ids);
  *handles = out;
  *count = found;
  t.num("count", found);
  return t.leave(0);
}

CK_RV legacyListRegularObj(CardContext* ctx, int kind, ListNode* list) noexcept {
  vx::Trace t(kComponent, "legacyListRegularObj");
  t.num("kind", uint64_t(kind)).enter();
  uint16_t* handles = nullptr;
  CK_ULONG count = 0;
  CK_RV rv = listHandles(ctx, &handles, &count);
  for (CK_ULONG i = 0; rv == 0 && i < count; ++i)
    if ((kind < 0 || legacyHandleKind(handles[i]) == kind) &&
        ptrListInsertBefore(uintptr_t(handles[i]), list) != 0)
      rv = CKR_HOST_MEMORY;
  if (handles != nullptr) vxFreeMemory(handles);
  return t.leave(rv);
}

CK_RV legacyFindRegularObj(CardContext* ctx, int kind, uint16_t redirector, EngineHandle* handle) noexcept {
  vx::Trace t(kComponent, "legacyFindRegularObj");
  t.num("kind", uint64_t(kind)).hex("redirector", redirector).enter();
  uint16_t* handles = nullptr;
  CK_ULONG count = 0;
  CK_RV rv = listHandles(ctx, &handles, &count);
  if (rv != 0) return t.leave(rv);
  rv = CKR_DEVICE_ERROR;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (legacyHandleKind(handles[i]) != kind) continue;
    uint16_t r = 0;
    if (legacyReadRegularRedirecor(ctx, handles[i], &r) == 0 && r == redirector) {
      *handle = handles[i];
      rv = 0;
      break;
    }
  }
  if (handles != nullptr) vxFreeMemory(handles);
  return t.leave(rv);
}

CK_RV legacyReadRegularRedirecor(CardContext* ctx, EngineHandle handle, uint16_t* redirector) noexcept {
  vx::Trace t(kComponent, "legacyReadRegularRedirecor");
  t.hex("handle", handle).enter();
  KindLayout l;
  if (!layoutOf(legacyHandleKind(handle), &l)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  uint8_t buf[64];
  const CK_RV rv = readStaticData(ctx, handle, l, buf);
  if (rv != 0) return t.leave(rv);
  *redirector = le16(buf + getStaticDataSize(l) - 2);
  return t.leave(0);
}

// ---- Reading ----------------------------------------------------------------------------------

CK_RV legacyReadRegularAttr(CardContext* ctx, EngineHandle handle, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "legacyReadRegularAttr");
  t.hex("handle", handle).hex("type", attr->type).enter();
  const int kind = legacyHandleKind(handle);
  if (attr->type == CKA_CLASS) {
    aStore_value(attr, classOfKind(kind));
    return t.leave(0);
  }
  if (attr->type == CKA_PRIVATE) {
    aStore_value(attr, legacyIsPrivateHandle(handle) ? CK_TRUE : CK_FALSE);
    return t.leave(0);
  }
  if (attr->type == VXCKA_DESTROYABLE) {
    aStore_value(attr, isDestroyable(ctx, handle) ? CK_TRUE : CK_FALSE);
    return t.leave(0);
  }
  KindLayout l;
  if (!layoutOf(kind, &l)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  const int off = getStaticAttributeOffset(l, attr->type);
  if (off >= 0) {
    uint8_t buf[64];
    const CK_RV rv = readStaticData(ctx, handle, l, buf);
    if (rv != 0) return t.leave(rv);
    const int len = getStaticAttributeLength(attr->type);
    if (len == 4) {
      const uint32_t v = uint32_t(buf[off]) | uint32_t(buf[off + 1]) << 8 | uint32_t(buf[off + 2]) << 16 |
                         uint32_t(buf[off + 3]) << 24;
      aStore_value(attr, v);
    } else if (len == 8) {
      static const uint8_t zero[8] = {};
      aStore(attr, buf + off, std::memcmp(buf + off, zero, 8) == 0 ? 0 : 8);
    } else {
      aStore(attr, buf + off, len);
    }
    return t.leave(0);
  }
  HeapBlock dyn;
  uint16_t size = 0;
  const CK_RV rv = allocateAndReadDynamicData(ctx, handle, l, &dyn, &size);
  if (rv != 0) return t.leave(rv);
  const DynField f = findDynamicAttribute(l, dyn.p, attr->type);
  if (f.valueOffset < 0)
    aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
  else
    aStore(attr, dyn.p + f.valueOffset, f.length);
  return t.leave(0);
}

CK_RV legacyGetSize_Regular(CardContext* ctx, EngineHandle handle, CK_ULONG* size) noexcept {
  vx::Trace t(kComponent, "legacyGetSize_Regular");
  t.hex("handle", handle).enter();
  KindLayout l;
  if (!layoutOf(legacyHandleKind(handle), &l)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  uint16_t dsize = 0;
  const CK_RV rv = getDynamicFileSize(ctx, handle, &dsize);
  if (rv != 0) return t.leave(rv);
  *size = CK_ULONG(getStaticDataSize(l)) + dsize;
  return t.leave(0);
}

// ---- Creating ---------------------------------------------------------------------------------

CK_RV legacyCreateRegularObj(CardContext* ctx, Template* tmpl, int redirectorArg, EngineHandle* handle) noexcept {
  vx::Trace t(kComponent, "legacyCreateRegularObj");
  // -1 (no key or certificate behind the object) is stored as 0xFFFF.
  const uint16_t redirector = uint16_t(redirectorArg);
  t.hex("redirector", redirector).enter();
  CK_RV rv = lgEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  const CardPath dir = lgPkcs11DirPath();
  FsFileInfo info;
  if (cardfs_getFileInfo(ctx, &dir, &info) == VX_E_NOT_FOUND) {
    uint8_t ac[FS_AC_SIZE];
    if ((rv = lgTokenAC(ctx, LEGACY_AC_OTHER_DF, ac)) != 0) return t.leave(rv);
    if ((rv = cardfs_create(ctx, &dir, 0x38, 0, ac, nullptr, nullptr)) != 0) return t.leave(rv);
  }
  const int kind = kindOfTemplate(tmpl);
  KindLayout l;
  if (kind < 0 || !layoutOf(kind, &l)) return t.leave(CKR_TEMPLATE_INCONSISTENT);
  const int ssize = getStaticDataSize(l);
  uint8_t image[64];
  if ((rv = createStaticFileFromTemplate(tmpl, l, kind, redirector, image, ssize)) != 0) return t.leave(rv);
  const bool destroyable = tGet(tmpl, VXCKA_DESTROYABLE, CK_TRUE) != CK_FALSE;
  if ((rv = lgEnsureLoginUser(ctx)) != 0) return t.leave(rv);
  int number = 0;
  if ((rv = findFreeNum(ctx, kind, &number)) != 0) return t.leave(rv);
  EngineHandle h = EngineHandle(kind) * 256 + EngineHandle(number);
  if (tGet(tmpl, CKA_PRIVATE, CK_FALSE) != CK_FALSE) h |= 0x8000;
  t.hex("handle", h);
  if ((rv = createFile(ctx, uint16_t(h), image, size_t(ssize), destroyable)) != 0) return t.leave(rv);
  if ((rv = legacyCreateDynamicFileFromTemplate(ctx, tmpl, l, h, destroyable)) != 0) {
    (void)deleteFile(ctx, uint16_t(h));
    return t.leave(rv);
  }
  *handle = h;
  return t.leave(0);
}

// ---- Writing ---------------------------------------------------------------------------------

CK_RV legacyWriteRegularObj(CardContext* ctx, EngineHandle handle, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "legacyWriteRegularObj");
  t.hex("handle", handle).enter();
  const int kind = legacyHandleKind(handle);
  KindLayout l;
  if (!layoutOf(kind, &l)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  const bool destroyable = isDestroyable(ctx, handle);
  CK_RV rv = lgEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);

  const int ssize = getStaticDataSize(l);
  uint8_t sImage[64], sOld[64];
  bool haveStatic = false;
  int sLo = 0x8000, sHi = -1;
  HeapBlock dyn, old, rebuilt;
  uint16_t dsize = 0, oldSize = 0;
  bool haveDynamic = false;
  int dLo = 0x8000, dHi = -1;

  T_FOR_EACH(tmpl, a) {
    const int soff = getStaticAttributeOffset(l, a->type);
    if (soff >= 0) {
      if (kind == LEGACY_KIND_PRIVATE && fixedPrivateKeyAttr(a->type)) continue;
      if (!haveStatic) {
        if ((rv = readStaticData(ctx, handle, l, sImage)) != 0) return t.leave(rv);
        std::memcpy(sOld, sImage, sizeof sOld);
        haveStatic = true;
      }
      const int slen = getStaticAttributeLength(a->type);
      uint8_t value[8] = {};
      int vlen;
      if (slen == 4) {
        putLe32(value, uint32_t(aGet(a)));
        vlen = 4;
      } else {
        const uint8_t* p;
        size_t n;
        nodeBytes(a, &p, &n);
        // Never more bytes than the attribute's place in the file.
        if (n > size_t(slen)) return t.leave(CKR_ATTRIBUTE_VALUE_INVALID);
        if (n > 0) std::memcpy(value, p, n);
        vlen = int(n);
      }
      if (vlen > 0 && std::memcmp(sImage + soff, value, size_t(vlen)) != 0) {
        std::memcpy(sImage + soff, value, size_t(vlen));
        if (soff < sLo) sLo = soff;
        if (soff + slen > sHi) sHi = soff + slen;
      }
      continue;
    }
    bool inDynamic = false;
    for (int i = 0; i < l.nDynamic; ++i)
      if (l.dynamics[i] == a->type) inDynamic = true;
    if (!inDynamic) return t.leave(CKR_ATTRIBUTE_TYPE_INVALID);
    if (!haveDynamic) {
      if ((rv = allocateAndReadDynamicData(ctx, handle, l, &dyn, &dsize)) != 0) return t.leave(rv);
      old.p = static_cast<uint8_t*>(vxAllocateMemory(dsize > 0 ? dsize : 1));
      if (old.p == nullptr) return t.leave(CKR_HOST_MEMORY);
      std::memcpy(old.p, dyn.p, dsize);
      oldSize = dsize;
      haveDynamic = true;
    }
    const DynField f = findDynamicAttribute(l, dyn.p, a->type);
    const uint8_t* p;
    size_t n;
    nodeBytes(a, &p, &n);
    if (n == size_t(f.length)) {
      if (n > 0 && std::memcmp(dyn.p + f.valueOffset, p, n) != 0) {
        std::memcpy(dyn.p + f.valueOffset, p, n);
        if (dLo != 0) {
          if (f.valueOffset < dLo) dLo = f.valueOffset;
          if (f.valueOffset + int(n) > dHi) dHi = f.valueOffset + int(n);
        }
      }
      continue;
    }
    const size_t newSize = size_t(dsize) - size_t(f.length) + n;
    if (n > 0xFFFF || newSize > 0xFFFF) return t.leave(CKR_ATTRIBUTE_VALUE_INVALID);
    uint8_t* img = static_cast<uint8_t*>(vxAllocateMemory(newSize > 0 ? newSize : 1));
    if (img == nullptr) return t.leave(CKR_HOST_MEMORY);
    std::memcpy(img, dyn.p, size_t(f.valueOffset));
    if (n > 0) std::memcpy(img + f.valueOffset, p, n);
    std::memcpy(img + f.valueOffset + n, dyn.p + f.valueOffset + f.length,
                size_t(dsize) - size_t(f.valueOffset) - size_t(f.length));
    putLe16(img + f.lengthOffset, uint32_t(n));
    vxFreeMemory(dyn.p);
    dyn.p = img;
    dsize = uint16_t(newSize);
    dLo = 0;
    dHi = 0x8000;
  }

  const CardPath sp = staticPath(handle);
  if (sHi > sLo) {
    if ((rv = cardfs_write(ctx, &sp, uint16_t(sLo), sImage + sLo, uint16_t(sHi - sLo))) != 0) return t.leave(rv);
  }
  (void)ssize;
  if (dHi > dLo) {
    const CardPath dp = dynamicPath(handle);
    if (dLo > 0)
      rv = cardfs_write(ctx, &dp, uint16_t(dLo), dyn.p + dLo, uint16_t(dHi - dLo));
    else
      rv = rewriteDynamicFile(ctx, handle, old.p, oldSize, dyn.p, dsize, destroyable);
    if (rv != 0) {
      // The object stays as it was: the static bytes written above go back.
      if (sHi > sLo) (void)cardfs_write(ctx, &sp, uint16_t(sLo), sOld + sLo, uint16_t(sHi - sLo));
      return t.leave(rv);
    }
  }
  return t.leave(0);
}

// ---- Deleting --------------------------------------------------------------------------------

CK_RV legacyDelRegularObj(CardContext* ctx, EngineHandle handle) noexcept {
  vx::Trace t(kComponent, "legacyDelRegularObj");
  t.hex("handle", handle).enter();
  CK_RV rv = lgEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  // The object is gone once its static file is; a static file that stays
  // keeps the object (and its dynamic file) and the failure is reported.
  rv = lgCommitDelete([&] { return deleteFile(ctx, uint16_t(handle)); });
  if (rv != 0) return t.leave(rv);
  (void)deleteFile(ctx, uint16_t(handle | kDynamicBit));
  return t.leave(0);
}

// ---- Login and access conditions of the token ---------------------------------------------------

CK_RV lgEnsureLoginUser(CardContext* ctx) noexcept { return legacyEnsureLoginUser(ctx); }

CK_RV lgTokenAC(CardContext* ctx, uint32_t acKind, uint8_t ac[FS_AC_SIZE]) noexcept {
  return legacyGetTokenAC(ctx, acKind, ac);
}

int lgFindDynamicValue(int kind, const uint8_t* image, size_t size, CK_ATTRIBUTE_TYPE type, size_t* offset,
                       size_t* length) noexcept {
  KindLayout l;
  if (!layoutOf(kind, &l) || !dynamicImageFits(l, image, size)) return -1;
  const DynField f = findDynamicAttribute(l, image, type);
  if (f.valueOffset < 0) return 0;
  *offset = size_t(f.valueOffset);
  *length = size_t(f.length);
  return 1;
}
