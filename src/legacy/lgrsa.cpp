// RSA keys of the legacy layout in DF 6666/1001: the key index (1001) and
// version (1002) files, the private key object 2k+3, the public key object
// 2k+2 (keys of up to 1024 bits), the export file EF 2k+2 that holds the
// public part as the card exports it, generation on the card, import from
// the host, deletion of one part or the whole key, the raw private-key
// operation with an optional second-authentication PIN, the key attributes
// and the second-authentication feature object.
//
// The PKCS#11 attributes of a key (label, id, usage) live in a regular
// object whose redirector is the key index k. Card files are outside input:
// the export file is parsed with every field checked against what was read.
#include <string.h>  // explicit_bzero

#include <cstring>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/memory.h"
#include "TOOL/strings.h"
#include "TOOL/trace.h"
#include "card/os4.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "legacy/lgcapi_internal.h"
#include "legacy/lg_internal.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "LegacyRSA";
constexpr int kMaxKeys = 64;
constexpr size_t kMaxExportFile = 525;

enum : uint8_t {
  F_DESTROYABLE = 0x02,
  F_PUBLIC = 0x04,
  F_PRIVATE = 0x08,
  F_WHOLE = 0x10,
  F_2ND_AUTH = 0x20,
  F_UNITS64 = 0x40,
};

enum : uint8_t { ALG_PLAIN = 0x0C, ALG_CRT = 0x0A };

struct HeapBlock {
  uint8_t* p = nullptr;
  ~HeapBlock() {
    if (p != nullptr) vxFreeMemory(p);
  }
};

// Key sizes the layout can hold: whole bytes up to 1024 bits, 64-bit units
// above, and an export file of at most 525 bytes (2048 bits).
bool sizeFits(uint32_t bits) {
  if (bits == 0 || bits > 2048) return false;
  return bits <= 1024 ? bits % 8 == 0 : bits % 64 == 0;
}

uint8_t prvObjId(uint8_t k) { return uint8_t(2 * k + 3); }
uint8_t pubObjId(uint8_t k) { return uint8_t(2 * k + 2); }
uint16_t exportFid(uint8_t k) { return uint16_t(2 * k + 2); }

// ---- Index and version files ------------------------------------------------------------

CK_RV setKeyInfo(CardContext* ctx, uint8_t k, uint32_t bits, uint8_t entity, uint8_t version, uint8_t flags) {
  uint8_t entry[2];
  if (bits > 1024) {
    entry[0] = uint8_t(bits / 64);
    entry[1] = uint8_t(flags | F_UNITS64);
  } else {
    entry[0] = uint8_t(bits / 8);
    entry[1] = flags;
  }
  if (bits == 0) entry[1] = 0;
  // The index entry says the slot is in use: it is written after the version
  // entry when a key is entered and before it when the slot is freed, so an
  // interrupted write never leaves a used entry without its version.
  const CardPath idx = lgRsaFilePath(0x1001);
  const uint8_t ver[2] = {entity, version};
  const CardPath vf = lgRsaFilePath(0x1002);
  // The index write is where the key comes or goes; a freed slot's version
  // entry is only tidied.
  CK_RV rv;
  if (bits != 0 && (rv = cardfs_write(ctx, &vf, uint16_t(2 * k), ver, 2)) != 0) return rv;
  if ((rv = lgCommit([&] { return cardfs_write(ctx, &idx, uint16_t(2 * k), entry, 2); })) != 0) return rv;
  if (bits == 0) (void)cardfs_write(ctx, &vf, uint16_t(2 * k), ver, 2);
  return 0;
}

CK_RV updateFlags(CardContext* ctx, uint8_t k, uint32_t bits, uint8_t flags) {
  uint8_t entry[2];
  if (bits > 1024) {
    entry[0] = uint8_t(bits / 64);
    entry[1] = uint8_t(flags | F_UNITS64);
  } else {
    entry[0] = uint8_t(bits / 8);
    entry[1] = flags;
  }
  const CardPath idx = lgRsaFilePath(0x1001);
  return lgCommit([&] { return cardfs_write(ctx, &idx, uint16_t(2 * k), entry, 2); });
}

CK_RV readIndexFile(CardContext* ctx, uint8_t out[128]) {
  const CardPath idx = lgRsaFilePath(0x1001);
  return cardfs_read(ctx, &idx, 0, out, 128);
}

CK_RV listKeys(CardContext* ctx, uint8_t list[kMaxKeys], int* count) {
  *count = 0;
  uint8_t index[128];
  const CK_RV rv = readIndexFile(ctx, index);
  if (rv == VX_E_NOT_FOUND) return 0;
  if (rv != 0) return rv;
  for (int k = 0; k < kMaxKeys; ++k)
    if (index[2 * k] != 0) list[(*count)++] = uint8_t(k);
  return 0;
}

// The first free slot. An entry whose version entry is still the free one
// (zero) is free as well: earlier builds wrote the index entry first, and a
// key whose version write failed left such an entry, which lists no key and
// cannot be deleted. A version entry of another entity stays untouched.
CK_RV findEmptyIndex(CardContext* ctx, uint8_t* k) {
  uint8_t index[128], versions[128];
  CK_RV rv = readIndexFile(ctx, index);
  if (rv != 0) return rv;
  const CardPath vf = lgRsaFilePath(0x1002);
  if ((rv = cardfs_read(ctx, &vf, 0, versions, 128)) != 0) return rv;
  for (int i = 0; i < kMaxKeys; ++i) {
    const bool unversioned = versions[2 * i] == 0 && versions[2 * i + 1] == 0;
    if (index[2 * i] == 0 || unversioned) {
      *k = uint8_t(i);
      return 0;
    }
  }
  return CKR_DEVICE_MEMORY;
}

// ---- Key objects -----------------------------------------------------------------------

// One part of a key object by PUT DATA OCI.
CK_RV storeKeyPart(CardContext* ctx, uint8_t id, uint8_t part, uint8_t algo, uint8_t option, const uint8_t* value,
                   size_t length, bool prefixAlways, const uint8_t ac[FS_AC_SIZE]) {
  uint8_t buf[2 + 512];
  size_t n = 0;
  if (length > 512) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (algo == ALG_PLAIN) {
    if (length > 0 || prefixAlways) {
      buf[0] = uint8_t(length + 1);
      buf[1] = 0x00;
      if (length > 0) std::memcpy(buf + 2, value, length);
      n = length + 2;
    }
  } else if (length > 0) {
    std::memcpy(buf, value, length);
    n = length;
  } else if (os4_getOsVersion(ctx) == 0x09C8) {
    buf[0] = 0x01;
    n = 1;
  }
  const CK_RV rv = os4_PUT_DATA_OCI(ctx, nullptr, id, part, 4, algo, option, 0, 0, 0, 0, buf, uint32_t(n), ac, nullptr);
  ::explicit_bzero(buf, sizeof buf);
  return rv;
}

// A key number right-aligned in a field of the given length; false when
// its significant bytes do not fit.
bool alignNumber(const uint8_t* v, size_t len, uint8_t* field, size_t fieldLen) {
  while (len > 0 && *v == 0) {
    ++v;
    --len;
  }
  if (len > fieldLen) return false;
  std::memset(field, 0, fieldLen);
  if (len > 0) std::memcpy(field + fieldLen - len, v, len);
  return true;
}

struct Num {
  const uint8_t* p = nullptr;
  size_t n = 0;
  bool given() const { return p != nullptr; }
};

struct PrivateParts {
  Num modulus, d, p, q, dp, dq, qinv;
};

CK_RV storePrivateObject(CardContext* ctx, uint8_t flags, uint8_t k, uint32_t bits, const PrivateParts& v) {
  vx::Trace t(kComponent, "storePrivateObject");
  t.num("k", k).num("bits", bits).hex("flags", flags).enter();
  uint8_t ac[FS_AC_SIZE];
  CK_RV rv = lgTokenAC(ctx, LEGACY_AC_RSA_PRIVATE, ac);
  if (rv != 0) return t.leave(rv);
  if (flags & F_2ND_AUTH) ac[0] = uint8_t(k + 0x82);
  const CardPath dir = lgRsaDirPath();
  rv = cardfs_select(ctx, &dir);
  if (rv != 0) return t.leave(rv);
  uint8_t field[512];
  if (bits > 1024) {
    const size_t len = (bits / 16) % 256;
    const Num parts[5] = {v.p, v.q, v.dp, v.dq, v.qinv};
    for (uint8_t i = 0; i < 5 && rv == 0; ++i) {
      const bool given = v.p.given();
      if (given && !alignNumber(parts[i].p, parts[i].n, field, len)) rv = CKR_ATTRIBUTE_VALUE_INVALID;
      if (rv == 0) rv = storeKeyPart(ctx, prvObjId(k), i, ALG_CRT, 2, field, given ? len : 0, false, ac);
    }
  } else {
    const size_t len = bits / 8;
    const bool given = v.modulus.given();
    if (given && !alignNumber(v.modulus.p, v.modulus.n, field, len)) rv = CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv == 0) rv = storeKeyPart(ctx, prvObjId(k), 0, ALG_PLAIN, 2, field, given ? len : 0, false, ac);
    if (rv == 0 && given && !alignNumber(v.d.p, v.d.n, field, len)) rv = CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv == 0) rv = storeKeyPart(ctx, prvObjId(k), 1, ALG_PLAIN, 2, field, given ? len : 0, false, ac);
  }
  ::explicit_bzero(field, sizeof field);
  return t.leave(rv);
}

CK_RV wipePrivateObject(CardContext* ctx, uint8_t flags, uint8_t k, uint32_t bits) {
  return storePrivateObject(ctx, flags, k, bits, PrivateParts{});
}

CK_RV storePublicObject(CardContext* ctx, uint8_t k, uint32_t bits, const uint8_t* modulus, uint32_t exponent) {
  if (bits > 1024) return 0;
  vx::Trace t(kComponent, "storePublicObject");
  t.num("k", k).num("bits", bits).enter();
  uint8_t e[4];
  const int elen = exponent != 0 ? ee_Size(exponent) : 0;
  if (elen > 0) ee_Save(e, size_t(elen), exponent);
  uint8_t ac[FS_AC_SIZE];
  CK_RV rv = lgTokenAC(ctx, LEGACY_AC_RSA_PUBLIC, ac);
  if (rv != 0) return t.leave(rv);
  const CardPath dir = lgRsaDirPath();
  rv = cardfs_select(ctx, &dir);
  if (rv == 0)
    rv = storeKeyPart(ctx, pubObjId(k), 0, ALG_PLAIN, 1, modulus, modulus != nullptr ? bits / 8 : 0, false, ac);
  if (rv == 0) rv = storeKeyPart(ctx, pubObjId(k), 1, ALG_PLAIN, 1, e, size_t(elen), true, ac);
  return t.leave(rv);
}

// ---- Export file --------------------------------------------------------------------------

CK_RV deleteExportFile(CardContext* ctx, uint8_t k) {
  const CardPath p = lgRsaFilePath(exportFid(k));
  const CK_RV rv = cardfs_delete(ctx, &p);
  return rv == VX_E_NOT_FOUND ? 0 : rv;
}

// The export file of a slot being entered. One already there belongs to no
// key (the slot is free): an interrupted deletion or creation left it, and
// it goes.
CK_RV createExportFile(CardContext* ctx, uint8_t k, uint32_t bits) {
  uint8_t ac[FS_AC_SIZE];
  const CK_RV acRv = lgTokenAC(ctx, LEGACY_AC_PUBLIC_FILE, ac);
  if (acRv != 0) return acRv;
  ac[2] = ac[1];
  const CardPath p = lgRsaFilePath(exportFid(k));
  const bool records = bits <= 1024;
  const uint16_t size = uint16_t(bits / 4 + (records ? 12 : 13));
  CK_RV rv = cardfs_create(ctx, &p, records ? 5 : 1, size, ac, nullptr, nullptr);
  if (rv == VX_E_ALREADY_EXISTS && (rv = deleteExportFile(ctx, k)) == 0)
    rv = cardfs_create(ctx, &p, records ? 5 : 1, size, ac, nullptr, nullptr);
  return rv;
}

}  // namespace

// BER tag and length at pos of buf (len bytes); the position after the
// length, or -1 when the header runs past the end.
long berTlvTag(const uint8_t* buf, size_t len, size_t pos, int tagSize, uint32_t* tag, size_t* length) noexcept {
  if (pos + size_t(tagSize) + 1 > len) return -1;
  *tag = tagSize == 2 ? uint32_t(buf[pos] << 8 | buf[pos + 1]) : buf[pos];
  pos += size_t(tagSize);
  const uint8_t b = buf[pos++];
  if (b == 0x81) {
    if (pos + 1 > len) return -1;
    *length = buf[pos++];
  } else if (b == 0x82) {
    if (pos + 2 > len) return -1;
    *length = size_t(buf[pos] << 8 | buf[pos + 1]);
    pos += 2;
  } else {
    *length = b;
  }
  return long(pos);
}

// Writes the BER length n at out (when given); the number of bytes.
int berTlvSize(size_t n, uint8_t* out) noexcept {
  if (n < 128) {
    if (out) out[0] = uint8_t(n);
    return 1;
  }
  if (n <= 255) {
    if (out) {
      out[0] = 0x81;
      out[1] = uint8_t(n);
    }
    return 2;
  }
  if (out) {
    out[0] = 0x82;
    out[1] = uint8_t(n >> 8);
    out[2] = uint8_t(n);
  }
  return 3;
}

namespace {

// The modulus (bits / 8 bytes, when wanted) and public exponent of key k.
CK_RV readExportFile(CardContext* ctx, uint8_t k, uint32_t bits, uint8_t* modulus, uint32_t* exponent) {
  vx::Trace t(kComponent, "readExportFile");
  t.num("k", k).num("bits", bits).enter();
  const CardPath p = lgRsaFilePath(exportFid(k));
  FsFileInfo info;
  CK_RV rv = cardfs_getFileInfo(ctx, &p, &info);
  if (rv != 0) return t.leave(rv);
  if (fsInfoSize(&info) > kMaxExportFile) return t.leave(CKR_DEVICE_ERROR);
  HeapBlock buf;
  CK_ULONG len = 0;
  if ((rv = cardfs_readWholeFile(ctx, &p, &buf.p, &len)) != 0) return t.leave(rv);
  if (len > kMaxExportFile) return t.leave(CKR_DEVICE_ERROR);
  return t.leave(lgParseExportFile(buf.p, len, bits, modulus, exponent));
}

// The export file image an import writes.
CK_RV updateExportFile(CardContext* ctx, uint8_t k, uint32_t bits, const uint8_t* modulus, uint32_t exponent) {
  vx::Trace t(kComponent, "updateExportFile");
  t.num("k", k).num("bits", bits).enter();
  const size_t m = bits / 8;
  uint8_t img[kMaxExportFile + 16];
  size_t n = 0;
  if (bits <= 1024) {
    img[0] = 0x10;
    img[1] = uint8_t(m + 2);
    img[2] = uint8_t(m + 1);
    img[3] = 0x00;
    std::memcpy(img + 4, modulus, m);
    img[4 + m] = 0x11;
    img[5 + m] = uint8_t(m + 2);
    img[6 + m] = uint8_t(m + 1);
    img[7 + m] = 0x00;
    ee_Save(img + 8 + m, m, exponent);
    n = 2 * m + 8;
  } else {
    const int ls = berTlvSize(m, nullptr);
    const size_t inner = 2 * (1 + size_t(ls) + m);
    img[0] = 0x7F;
    img[1] = 0x49;
    n = 2 + size_t(berTlvSize(inner, img + 2));
    if (n + inner > sizeof img) return t.leave(CKR_ATTRIBUTE_VALUE_INVALID);
    img[n++] = 0x81;
    n += size_t(berTlvSize(m, img + n));
    std::memcpy(img + n, modulus, m);
    n += m;
    img[n++] = 0x82;
    n += size_t(berTlvSize(m, img + n));
    ee_Save(img + n, m, exponent);
    n += m;
  }
  const CardPath p = lgRsaFilePath(exportFid(k));
  return t.leave(cardfs_write(ctx, &p, 0, img, uint16_t(n)));
}

// ---- Removal -------------------------------------------------------------------------------

// Removes every part of key k and frees its entries. A wipe that fails
// keeps the entry, so that the key object still on the card stays known
// and the failure reaches the caller.
CK_RV deleteKey(CardContext* ctx, uint8_t k) {
  vx::Trace t(kComponent, "deleteKey");
  t.num("k", k).enter();
  uint32_t bits = 0;
  uint8_t flags = 0;
  CK_RV rv = legacyGetKeyInfo(ctx, k, &bits, nullptr, nullptr, &flags);
  if (rv != 0) return t.leave(rv);
  // The key goes with its index entry: interrupted before, it is whole;
  // after, the parts still on the card belong to a free slot, and the next
  // key made there replaces them.
  if ((rv = setKeyInfo(ctx, k, 0, 0, 0, 0)) != 0) return t.leave(rv);
  if (flags & F_PRIVATE) (void)wipePrivateObject(ctx, flags, k, bits);
  if (flags & F_PUBLIC) (void)storePublicObject(ctx, k, bits, nullptr, 0);
  (void)deleteExportFile(ctx, k);
  return t.leave(CK_RV(0));
}

CK_RV deletePublicPart(CardContext* ctx, uint8_t k) {
  uint32_t bits = 0;
  uint8_t flags = 0;
  CK_RV rv = legacyGetKeyInfo(ctx, k, &bits, nullptr, nullptr, &flags);
  if (rv != 0) return rv;
  if ((flags & F_PUBLIC) == 0) return 0;
  if (flags & F_PRIVATE) {
    // The flag goes first: the public part is gone from then on.
    if ((rv = updateFlags(ctx, k, bits, uint8_t(flags & ~F_PUBLIC))) != 0) return rv;
    (void)storePublicObject(ctx, k, bits, nullptr, 0);
    return 0;
  }
  return deleteKey(ctx, k);
}

// Undo of a key that was being made: the entries go; the parts written so far
// are wiped (failures ignored: the entry is already gone either way).
void undoKey(CardContext* ctx, uint8_t k, uint32_t bits, uint8_t flags, bool exportFile, bool prv, bool pub) {
  if (exportFile) (void)deleteExportFile(ctx, k);
  if (pub) (void)storePublicObject(ctx, k, bits, nullptr, 0);
  if (prv) (void)wipePrivateObject(ctx, flags, k, bits);
  (void)setKeyInfo(ctx, k, 0, 0, 0, 0);
}

bool prvRegularObject(CardContext* ctx, uint8_t k, EngineHandle* h);

// Attribute pairs naming a free slot k: an interrupted deletion left them.
// They go before a new key takes the slot, or it would show their
// attributes.
CK_RV dropStalePairs(CardContext* ctx, uint8_t k) {
  // Container entries naming the slot as well.
  if (const CK_RV rv = legacyCapiDelKey(ctx, k); rv != 0) return rv;
  for (int kind : {LEGACY_KIND_PRIVATE, LEGACY_KIND_PUBLIC}) {
    EngineHandle stale = 0;
    for (int i = 0; i < 4 && legacyFindRegularObj(ctx, kind, k, &stale) == 0; ++i) {
      const CK_RV rv = legacyDelRegularObj(ctx, stale);
      if (rv != 0) return rv;
    }
  }
  return 0;
}

// The attributes of a new private key in slot k (its container entry or its
// attribute pair), then its index entry. On failure the parts and
// attributes go again.
CK_RV commitPrivateKey(CardContext* ctx, Template* tmpl, uint8_t entity, uint8_t k, uint32_t bits, uint8_t flags) {
  EngineHandle regular = 0;
  CK_RV rv = entity == 1 ? legacyCapiCreatePrvKey(ctx, k, tmpl) : legacyCreateRegularObj(ctx, tmpl, k, &regular);
  if (rv == 0) rv = setKeyInfo(ctx, k, bits, entity, 1, flags);
  if (rv != 0) {
    if (entity == 1)
      (void)legacyCapiDelKey(ctx, k);
    else if (regular != 0)
      (void)legacyDelRegularObj(ctx, regular);
    undoKey(ctx, k, bits, flags, true, (flags & F_PRIVATE) != 0, true);
  }
  return rv;
}

// The value of a template attribute.
Num attrNum(Template* tmpl, CK_ATTRIBUTE_TYPE type) {
  Num n;
  TemplateAttr* a = tFind(tmpl, type);
  if (a != nullptr && a->data != nullptr && a->size > 0) {
    n.p = static_cast<const uint8_t*>(a->data);
    n.n = size_t(a->size);
  }
  return n;
}

// Entity 1 (a CryptoAPI key container key) when the caller named a
// container, else 2 (a PKCS#11 key).
uint8_t entityOf(Template* tmpl) {
  return tFind(tmpl, VXCKA_CAPI_KEY_CONTAINER) != nullptr && !tAdjusted(tmpl, VXCKA_CAPI_KEY_CONTAINER) ? 1 : 2;
}

// The second-authentication PIN of a template: 0, or CKR_TEMPLATE_INCONSISTENT
// when CKA_ALWAYS_AUTHENTICATE is true without one.
CK_RV secondAuthPin(Template* tmpl, const unsigned char** pin, CK_ULONG* len) {
  *pin = nullptr;
  *len = 0;
  if (tGet(tmpl, CKA_ALWAYS_AUTHENTICATE, CK_FALSE) == CK_FALSE) return 0;
  TemplateAttr* a = tFind(tmpl, VXCKA_2NDAUTH_PIN);
  if (a == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  *pin = static_cast<const unsigned char*>(a->data);
  *len = a->size > 0 ? CK_ULONG(a->size) : 0;
  return 0;
}

// Makes the parts of a key in a free slot; the index entry (where the key
// comes into being) is written here when writeEntry, else by the caller with
// the flags given back, once the key's attributes are on the card.
CK_RV createKey(CardContext* ctx, uint32_t bits, uint8_t entity, const uint8_t* modulus, uint32_t exponent,
                const PrivateParts* prv, const unsigned char* pin, CK_ULONG pinLen, bool destroyable, uint8_t* kOut,
                bool writeEntry = true, uint8_t* flagsOut = nullptr) {
  vx::Trace t(kComponent, "createKey");
  t.num("bits", bits).num("entity", entity).enter();
  const bool withPrivate = prv != nullptr && (prv->d.given() || prv->p.given());
  uint8_t flags = 0x14;
  if (withPrivate) flags |= F_PRIVATE;
  if (destroyable) flags |= F_DESTROYABLE;
  if (pin != nullptr) flags |= F_2ND_AUTH;
  // The key's parts are written first and its index entry last: until the
  // entry is written the slot is free, and what an interrupted creation left
  // there is replaced by the next key made in it.
  uint8_t k = 0;
  CK_RV rv = findEmptyIndex(ctx, &k);
  if (rv == 0) rv = dropStalePairs(ctx, k);
  if (rv != 0) return t.leave(rv);
  if (withPrivate && (rv = storePrivateObject(ctx, flags, k, bits, *prv)) != 0) {
    (void)setKeyInfo(ctx, k, 0, 0, 0, 0);
    return t.leave(rv);
  }
  int step = 4;
  rv = storePublicObject(ctx, k, bits, modulus, exponent);
  if (rv == 0) {
    step = 5;
    rv = createExportFile(ctx, k, bits);
  }
  if (rv == 0) {
    step = 6;
    rv = updateExportFile(ctx, k, bits, modulus, exponent);
  }
  if (rv == 0 && pin != nullptr) rv = legacyCreatePin2ndAuth(ctx, k, pin, pinLen);
  if (rv == 0 && writeEntry) rv = setKeyInfo(ctx, k, bits, entity, 1, flags);
  if (rv != 0) {
    undoKey(ctx, k, bits, flags, step >= 6, withPrivate, step >= 5);
    return t.leave(rv);
  }
  if (flagsOut != nullptr) *flagsOut = flags;
  *kOut = k;
  return t.leave(0);
}

// The regular object of kind 1 that carries the attributes of key k.
bool prvRegularObject(CardContext* ctx, uint8_t k, EngineHandle* h) {
  return legacyFindRegularObj(ctx, LEGACY_KIND_PRIVATE, k, h) == 0;
}

CK_RV readModulus(CardContext* ctx, uint8_t k, TemplateAttr* attr) {
  uint32_t bits = 0;
  CK_RV rv = legacyGetKeyInfo(ctx, k, &bits, nullptr, nullptr, nullptr);
  if (rv != 0) return rv;
  const int32_t len = int32_t(bits / 8);
  if (attr->data == nullptr) {
    aStore(attr, nullptr, len);
    return 0;
  }
  if (attr->size < len) {
    aStore(attr, nullptr, len);  // records CKR_BUFFER_TOO_SMALL with the needed length
    return 0;
  }
  uint8_t modulus[512];
  if ((rv = readExportFile(ctx, k, bits, modulus, nullptr)) != 0) return rv;
  aStore(attr, modulus, len);
  return 0;
}

CK_RV readPubExp(CardContext* ctx, uint8_t k, TemplateAttr* attr) {
  uint32_t bits = 0;
  CK_RV rv = legacyGetKeyInfo(ctx, k, &bits, nullptr, nullptr, nullptr);
  if (rv != 0) return rv;
  uint32_t e = 0;
  if ((rv = readExportFile(ctx, k, bits, nullptr, &e)) != 0) return rv;
  aStore_pubExp(attr, e);
  return 0;
}

uint8_t policyOwner(CardContext* ctx) {
  FsFileInfo info;
  const CardPath p = [] {
    CardPath q{};
    sc_initPath(&q, 0x6666, 0x1004, 0x0005);
    return q;
  }();
  if (cardfs_getFileInfo(ctx, &p, &info) != 0) return 0x01;
  return info.ac[1];
}

CardPath policyFilePath() {
  CardPath q{};
  sc_initPath(&q, 0x6666, 0x1004, 0x0005);
  return q;
}

}  // namespace

// ---- Paths ----------------------------------------------------------------------------------

CardPath lgRsaDirPath() noexcept {
  CardPath p{};
  sc_initPath(&p, 0x6666, 0x1001);
  return p;
}

CardPath lgRsaFilePath(uint16_t fileId) noexcept {
  CardPath p = lgRsaDirPath();
  sc_pushPath(&p, fileId);
  return p;
}

// ---- Key information ---------------------------------------------------------------------

CK_RV legacyGetKeyInfo(CardContext* ctx, uint8_t k, uint32_t* bits, uint8_t* entity, uint8_t* version,
                       uint8_t* flags) noexcept {
  vx::Trace t(kComponent, "legacyGetKeyInfo");
  t.num("k", k).enter();
  if (k >= kMaxKeys) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  uint8_t entry[2];
  const CardPath idx = lgRsaFilePath(0x1001);
  CK_RV rv = cardfs_read(ctx, &idx, uint16_t(2 * k), entry, 2);
  if (rv == VX_E_NOT_FOUND || (rv == 0 && entry[0] == 0)) return t.leave(CKR_OBJECT_HANDLE_INVALID);
  if (rv != 0) return t.leave(rv);
  const uint32_t b = (entry[1] & F_UNITS64) ? uint32_t(entry[0]) * 64 : uint32_t(entry[0]) * 8;
  uint8_t ver[2];
  const CardPath vf = lgRsaFilePath(0x1002);
  if ((rv = cardfs_read(ctx, &vf, uint16_t(2 * k), ver, 2)) != 0) return t.leave(rv);
  if ((ver[0] != 1 && ver[0] != 2) || ver[1] != 1) return t.leave(CKR_DEVICE_ERROR);
  if (bits) *bits = b;
  if (flags) *flags = uint8_t(entry[1] & 0x3F);
  if (entity) *entity = ver[0];
  if (version) *version = 1;
  t.num("bits", b).hex("flags", entry[1] & 0x3F);
  return t.leave(0);
}

CK_RV legacyCheckBrokenPrvKey(CardContext* ctx, EngineHandle key) noexcept {
  uint8_t flags = 0;
  const CK_RV rv = legacyGetKeyInfo(ctx, uint8_t(key), nullptr, nullptr, nullptr, &flags);
  if (rv != 0) return rv;
  return (flags & F_WHOLE) ? 0 : CKR_DEVICE_ERROR;
}

CK_RV legacyListPrvKeys(CardContext* ctx, ListNode* list) noexcept {
  vx::Trace t(kComponent, "legacyListPrvKeys");
  t.enter();
  uint8_t keys[kMaxKeys];
  int count = 0;
  const CK_RV rv = listKeys(ctx, keys, &count);
  if (rv != 0) return t.leave(rv);
  for (int i = 0; i < count; ++i) {
    uint8_t flags = 0;
    const CK_RV info = legacyGetKeyInfo(ctx, keys[i], nullptr, nullptr, nullptr, &flags);
    // A slot that holds no whole key (no entry, a version entry of no key)
    // is passed over; a key whose information the card did not give fails
    // the listing rather than be left out of it.
    if (info != 0) {
      if (info == CKR_OBJECT_HANDLE_INVALID || info == CKR_DEVICE_ERROR || !cardfs_isCardFailure(info))
        continue;
      return t.leave(info);
    }
    if ((flags & F_PRIVATE) && ptrListInsertBefore(uintptr_t(0x8100 | keys[i]), list) != 0)
      return t.leave(CKR_HOST_MEMORY);
  }
  return t.leave(0);
}

CK_RV legacyFindPrvKeyByModulus(CardContext* ctx, const uint8_t* modulus, CK_ULONG length, uint8_t* kOut) noexcept {
  vx::Trace t(kComponent, "legacyFindPrvKeyByModulus");
  t.num("length", length).enter();
  while (length > 0 && *modulus == 0) {
    ++modulus;
    --length;
  }
  uint8_t keys[kMaxKeys];
  int count = 0;
  CK_RV rv = listKeys(ctx, keys, &count);
  if (rv != 0) return t.leave(rv);
  // A slot that holds no whole key is passed over; a card that cannot be
  // read is the search's failure, never "no such key" (a certificate would
  // be written for the wrong owner, or unlinked from nothing).
  auto noKey = [](CK_RV r) {
    return r == CKR_OBJECT_HANDLE_INVALID || r == CKR_DEVICE_ERROR || r == VX_E_NOT_FOUND;
  };
  for (int i = 0; i < count; ++i) {
    uint32_t bits = 0;
    uint8_t flags = 0;
    if ((rv = legacyGetKeyInfo(ctx, keys[i], &bits, nullptr, nullptr, &flags)) != 0) {
      if (noKey(rv)) continue;
      return t.leave(rv);
    }
    if ((flags & F_PRIVATE) == 0 || bits / 8 < length || bits / 8 > 512) continue;
    uint8_t m[512];
    if ((rv = readExportFile(ctx, keys[i], bits, m, nullptr)) != 0) {
      if (noKey(rv)) continue;
      return t.leave(rv);
    }
    const uint8_t* p = m;
    size_t n = bits / 8;
    while (n > 0 && *p == 0) {
      ++p;
      --n;
    }
    if (n == length && std::memcmp(p, modulus, n) == 0) {
      *kOut = keys[i];
      return t.leave(0);
    }
  }
  return t.leave(CKR_FUNCTION_FAILED);
}

// ---- Private-key operation -------------------------------------------------------------------

CK_RV legacyRsaExecPrv(CardContext* ctx, EngineHandle key, const unsigned char* in, CK_ULONG len,
                       unsigned char* out) noexcept {
  vx::Trace t(kComponent, "legacyRsaExecPrv");
  const uint8_t k = uint8_t(key);
  t.num("k", k).num("len", len).enter();
  CK_RV rv = lgEnsureLoginUser(ctx);
  uint32_t bits = 0;
  uint8_t flags = 0;
  if (rv == 0) rv = legacyGetKeyInfo(ctx, k, &bits, nullptr, nullptr, &flags);
  const uint32_t length = bits / 8;
  // The caller's block is the modulus length; anything else would read or
  // write past the buffers.
  if (rv == 0 && len != length) rv = CKR_DATA_LEN_RANGE;
  if (rv == 0 && (flags & F_2ND_AUTH)) {
    if (ctx->secondAuthKey == nullptr) {
      rv = CKR_USER_NOT_LOGGED_IN;
    } else {
      void* keyData = nullptr;
      rv = vxProtectMemLock(ctx->secondAuthKey, &keyData);
      if (rv == 0) {
        rv = legacyLogin2ndAuthKey(ctx, k, static_cast<const uint8_t*>(keyData));
        (void)vxProtectMemUnlock(ctx->secondAuthKey);
      }
    }
  }
  if (rv == 0) {
    const CardPath dir = lgRsaDirPath();
    rv = cardfs_select(ctx, &dir);
  }
  if (rv == 0) rv = os4_MSE_RESTORE(ctx, 0xFE);
  if (rv == 0) rv = os4_MSE_SET(ctx, 0xB8, prvObjId(k));
  if (rv == 0) {
    uint32_t outLen = length;
    rv = os4_PSO_DECRYPT(ctx, nullptr, in, length, out, &outLen);
    if (rv == 0 && outLen != length) rv = CKR_DEVICE_ERROR;
  }
  if (ctx->secondAuthKey != nullptr) {
    vxProtectMemFree(ctx->secondAuthKey);
    ctx->secondAuthKey = nullptr;
  }
  return t.leave(rv);
}

// ---- Generation and import ---------------------------------------------------------------------

CK_RV legacyGenKeyPair(CardContext* ctx, CK_ULONG modulusBits, Template* prvTemplate, CK_ULONG publicExponent,
                       EngineHandle* prvKey) noexcept {
  vx::Trace t(kComponent, "legacyGenKeyPair");
  t.num("bits", modulusBits).hex("e", publicExponent).enter();
  if (modulusBits > 2048 || !sizeFits(uint32_t(modulusBits))) return t.leave(CKR_KEY_SIZE_RANGE);
  const uint32_t bits = uint32_t(modulusBits);
  const uint8_t entity = entityOf(prvTemplate);
  const unsigned char* pin = nullptr;
  CK_ULONG pinLen = 0;
  CK_RV rv = secondAuthPin(prvTemplate, &pin, &pinLen);
  if (rv != 0) return t.leave(rv);
  const bool destroyable = tGet(prvTemplate, VXCKA_DESTROYABLE, CK_TRUE) != CK_FALSE;
  if ((rv = lgEnsureLoginUser(ctx)) != 0) return t.leave(rv);

  uint8_t k = 0;
  uint8_t flags = 0x1C;
  {
    vx::Trace g(kComponent, "generateKey");
    g.enter();
    if (destroyable) flags |= F_DESTROYABLE;
    if (pin != nullptr) flags |= F_2ND_AUTH;
    // As for an import: the parts first, the index entry last.
    if ((rv = findEmptyIndex(ctx, &k)) != 0 || (rv = dropStalePairs(ctx, k)) != 0) return t.leave(g.leave(rv));
    if ((rv = createExportFile(ctx, k, bits)) != 0) {
      (void)setKeyInfo(ctx, k, 0, 0, 0, 0);
      return t.leave(g.leave(rv));
    }
    // Parts at their full lengths, so that the card reserves the room.
    uint8_t ff[512];
    std::memset(ff, 0xFF, sizeof ff);
    PrivateParts reserve;
    reserve.modulus = reserve.d = Num{ff, bits / 8};
    reserve.p = reserve.q = reserve.dp = reserve.dq = reserve.qinv = Num{ff, bits / 16};
    if ((rv = storePrivateObject(ctx, flags, k, bits, reserve)) != 0) {
      undoKey(ctx, k, bits, flags, true, false, false);
      return t.leave(g.leave(rv));
    }
    rv = os4_GENERATE_KEY_PAIR(ctx, nullptr, prvObjId(k), exportFid(k), uint32_t(publicExponent), bits);
    // The card wrote the export file behind the cache.
    (void)cardfs_select(ctx, nullptr);
    const CardPath ef = lgRsaFilePath(exportFid(k));
    (void)cardfs_clearCachedFileData(ctx, &ef, 1);
    (void)cardfs_clearCachedFileData(ctx, &ef, 0);
    uint8_t modulus[512];
    uint32_t e = 0;
    if (rv == 0) rv = readExportFile(ctx, k, bits, modulus, &e);
    if (rv == 0) rv = storePublicObject(ctx, k, bits, modulus, e);
    if (rv != 0) {
      undoKey(ctx, k, bits, flags, true, true, false);
      return t.leave(g.leave(rv));
    }
    if (pin != nullptr) rv = legacyCreatePin2ndAuth(ctx, k, pin, pinLen);
    if (rv != 0) {
      undoKey(ctx, k, bits, flags, true, true, true);
      return t.leave(g.leave(rv));
    }
    g.num("k", k).leave(0);
  }
  // As for an import: the attributes, then the index entry.
  if ((rv = commitPrivateKey(ctx, prvTemplate, entity, k, bits, flags)) != 0) return t.leave(rv);
  *prvKey = 0x8100 | k;
  return t.leave(0);
}

CK_RV legacyCreatePrvKey(CardContext* ctx, Template* tmpl, EngineHandle* handle) noexcept {
  vx::Trace t(kComponent, "legacyCreatePrvKey");
  t.enter();
  const uint8_t entity = entityOf(tmpl);
  PrivateParts prv;
  prv.modulus = attrNum(tmpl, CKA_MODULUS);
  prv.d = attrNum(tmpl, CKA_PRIVATE_EXPONENT);
  prv.p = attrNum(tmpl, CKA_PRIME_1);
  prv.q = attrNum(tmpl, CKA_PRIME_2);
  prv.dp = attrNum(tmpl, CKA_EXPONENT_1);
  prv.dq = attrNum(tmpl, CKA_EXPONENT_2);
  prv.qinv = attrNum(tmpl, CKA_COEFFICIENT);
  const uint32_t bits = uint32_t(prv.modulus.n * 8);
  // The parts the key object of the size needs must all be there.
  if (!prv.modulus.given()) return t.leave(CKR_TEMPLATE_INCOMPLETE);
  if (!sizeFits(bits)) return t.leave(CKR_KEY_SIZE_RANGE);
  if (bits > 1024 ? !(prv.p.given() && prv.q.given() && prv.dp.given() && prv.dq.given() && prv.qinv.given())
                  : !prv.d.given())
    return t.leave(CKR_TEMPLATE_INCOMPLETE);
  const unsigned char* pin = nullptr;
  CK_ULONG pinLen = 0;
  CK_RV rv = secondAuthPin(tmpl, &pin, &pinLen);
  if (rv != 0) return t.leave(rv);
  const bool destroyable = tGet(tmpl, VXCKA_DESTROYABLE, CK_TRUE) != CK_FALSE;
  if ((rv = lgEnsureLoginUser(ctx)) != 0) return t.leave(rv);
  // The key's parts, then its attributes (container entry or attribute
  // pair), then its index entry: until that write the key is not there, and
  // what an interrupted import left goes when the slot is taken again.
  uint8_t k = 0, flags = 0;
  if ((rv = createKey(ctx, bits, entity, prv.modulus.p, tGetPubExp(tmpl), &prv, pin, pinLen, destroyable, &k, false,
                      &flags)) != 0)
    return t.leave(rv);
  if ((rv = commitPrivateKey(ctx, tmpl, entity, k, bits, flags)) != 0) return t.leave(rv);
  *handle = 0x8100 | k;
  return t.leave(0);
}

CK_RV legacyCreatePubKey(CardContext* ctx, Template* tmpl, EngineHandle* handle) noexcept {
  vx::Trace t(kComponent, "legacyCreatePubKey");
  t.enter();
  const Num modulus = attrNum(tmpl, CKA_MODULUS);
  const uint32_t bits = uint32_t(modulus.n * 8);
  if (!modulus.given()) return t.leave(CKR_TEMPLATE_INCOMPLETE);
  if (!sizeFits(bits)) return t.leave(CKR_KEY_SIZE_RANGE);
  const bool destroyable = tGet(tmpl, VXCKA_DESTROYABLE, CK_TRUE) != CK_FALSE;
  CK_RV rv = lgEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  uint8_t k = 0;
  if ((rv = createKey(ctx, bits, 2, modulus.p, tGetPubExp(tmpl), nullptr, nullptr, 0, destroyable, &k)) != 0)
    return t.leave(rv);
  if ((rv = legacyCreateRegularObj(ctx, tmpl, k, handle)) != 0) {
    (void)deleteKey(ctx, k);
    return t.leave(rv);
  }
  return t.leave(0);
}

// ---- Deletion -------------------------------------------------------------------------------------

CK_RV legacyDelPubKey(CardContext* ctx, EngineHandle handle) noexcept {
  vx::Trace t(kComponent, "legacyDelPubKey");
  t.hex("handle", handle).enter();
  uint16_t k = 0;
  CK_RV rv = legacyReadRegularRedirecor(ctx, handle, &k);
  if (rv != 0) return t.leave(rv);
  // The key's public part goes first: the object (found by its attribute
  // pair) stays until then, so a repeated deletion finds what is left; a
  // part already gone counts as deleted.
  if (k < kMaxKeys) {
    rv = deletePublicPart(ctx, uint8_t(k));
    if (rv != 0 && rv != CKR_OBJECT_HANDLE_INVALID) return t.leave(rv);
  }
  return t.leave(legacyDelRegularObj(ctx, handle));
}

CK_RV legacyDelPrvKey(CardContext* ctx, EngineHandle handle) noexcept {
  vx::Trace t(kComponent, "legacyDelPrvKey");
  const uint8_t k = uint8_t(handle);
  t.num("k", k).enter();
  // Order: the key's container entries, then the key itself (its index
  // entry is where it goes), then its attribute pair. Interrupted before the
  // index write, the key is whole and the deletion can be repeated; a pair
  // left after it belongs to no key and goes when the next key takes the
  // slot.
  CK_RV result = legacyCapiDelKey(ctx, k);
  if (result != 0) return t.leave(result);
  {
    vx::Trace d(kComponent, "deletePrivatePart");
    d.enter();
    uint32_t bits = 0;
    uint8_t flags = 0;
    // A key already gone (a repeated deletion) is deleted; an index that
    // cannot be read is the call's failure.
    const CK_RV info = legacyGetKeyInfo(ctx, k, &bits, nullptr, nullptr, &flags);
    if (info != 0 && info != CKR_OBJECT_HANDLE_INVALID) result = info;
    if (info == 0 && (flags & F_PRIVATE)) {
      // The public part stays when a public key object still names the key
      // (its entry and export file are that object's).
      EngineHandle pub = 0;
      if ((flags & F_PUBLIC) != 0 && legacyFindRegularObj(ctx, LEGACY_KIND_PUBLIC, k, &pub) == 0) {
        // The flag goes first: the private part is gone from then on.
        result = updateFlags(ctx, k, bits, uint8_t(flags & 0xD7));
        if (result == 0) (void)wipePrivateObject(ctx, flags, k, bits);
      } else {
        result = deleteKey(ctx, k);
      }
    }
    d.leave(result);
  }
  if (result != 0) return t.leave(result);
  EngineHandle regular = 0;
  if (prvRegularObject(ctx, k, &regular)) (void)legacyDelRegularObj(ctx, regular);
  return t.leave(CK_RV(0));
}

// ---- Sizes, writes, attributes -----------------------------------------------------------------------

CK_RV legacyGetSize_PrvKey(CardContext* ctx, EngineHandle handle, CK_ULONG* size) noexcept {
  const uint8_t k = uint8_t(handle);
  uint32_t bits = 0;
  CK_RV rv = legacyGetKeyInfo(ctx, k, &bits, nullptr, nullptr, nullptr);
  if (rv != 0) return rv;
  CK_ULONG s = bits > 1024 ? CK_ULONG(bits / 16) * 5 : bits / 2;
  EngineHandle regular = 0;
  if (prvRegularObject(ctx, k, &regular)) {
    CK_ULONG r = 0;
    if ((rv = legacyGetSize_Regular(ctx, regular, &r)) != 0) return rv;
    s += r;
  }
  *size = s;
  return 0;
}

CK_RV legacyGetSize_PubKey(CardContext* ctx, EngineHandle handle, CK_ULONG* size) noexcept {
  uint16_t k = 0;
  CK_RV rv = legacyReadRegularRedirecor(ctx, handle, &k);
  if (rv != 0) return rv;
  uint32_t bits = 0;
  if ((rv = legacyGetKeyInfo(ctx, uint8_t(k < 256 ? k : 255), &bits, nullptr, nullptr, nullptr)) != 0) return rv;
  CK_ULONG r = 0;
  if ((rv = legacyGetSize_Regular(ctx, handle, &r)) != 0) return rv;
  *size = r + bits / 4 + (bits <= 1024 ? bits / 4 : 0);
  return 0;
}

CK_RV legacyWritePubKey(CardContext* ctx, EngineHandle handle, Template* tmpl) noexcept {
  return legacyWriteRegularObj(ctx, handle, tmpl);
}

CK_RV legacyWritePrvKey(CardContext* ctx, EngineHandle handle, Template* tmpl) noexcept {
  EngineHandle regular = 0;
  const CK_RV rv = legacyFindRegularObj(ctx, LEGACY_KIND_PRIVATE, uint8_t(handle), &regular);
  if (rv != 0) return rv;
  return legacyWriteRegularObj(ctx, regular, tmpl);
}

CK_RV legacyReadPrvKeyAttr(CardContext* ctx, EngineHandle handle, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "legacyReadPrvKeyAttr");
  const uint8_t k = uint8_t(handle);
  t.num("k", k).hex("type", attr->type).enter();
  uint8_t flags = 0;
  const bool info = legacyGetKeyInfo(ctx, k, nullptr, nullptr, nullptr, &flags) == 0;
  switch (attr->type) {
    case CKA_CLASS: aStore_value(attr, CKO_PRIVATE_KEY); return t.leave(0);
    case CKA_PRIVATE:
    case CKA_SENSITIVE:
    case CKA_ALWAYS_SENSITIVE: aStore_value(attr, CK_TRUE); return t.leave(0);
    case CKA_KEY_TYPE: aStore_value(attr, CKK_RSA); return t.leave(0);
    case CKA_EXTRACTABLE: aStore_value(attr, CK_FALSE); return t.leave(0);
    case CKA_ALWAYS_AUTHENTICATE:
      aStore_value(attr, info && (flags & F_2ND_AUTH) ? CK_TRUE : CK_FALSE);
      return t.leave(0);
    case VXCKA_DESTROYABLE:
      aStore_value(attr, info && (flags & F_DESTROYABLE) == 0 ? CK_FALSE : CK_TRUE);
      return t.leave(0);
    case CKA_MODULUS: return t.leave(readModulus(ctx, k, attr));
    case CKA_PUBLIC_EXPONENT: return t.leave(readPubExp(ctx, k, attr));
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT: aError(attr, CKR_ATTRIBUTE_SENSITIVE); return t.leave(0);
    case VXCKA_CAPI_KEY_CONTAINER:
    case VXCKA_CAPI_KEYSIGNATURE: return t.leave(legacyCapiReadPrvKeyAttr(ctx, k, attr));
    default: break;
  }
  EngineHandle regular = 0;
  if (prvRegularObject(ctx, k, &regular)) return t.leave(legacyReadRegularAttr(ctx, regular, attr));
  return t.leave(legacyCapiReadPrvKeyAttr(ctx, k, attr));
}

CK_RV legacyReadPubKeyAttr(CardContext* ctx, EngineHandle handle, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "legacyReadPubKeyAttr");
  t.hex("handle", handle).hex("type", attr->type).enter();
  if (attr->type == CKA_KEY_TYPE) {
    aStore_value(attr, CKK_RSA);
    return t.leave(0);
  }
  if (attr->type == CKA_MODULUS || attr->type == CKA_PUBLIC_EXPONENT) {
    uint16_t k = 0;
    const CK_RV rv = legacyReadRegularRedirecor(ctx, handle, &k);
    if (rv != 0) return t.leave(rv);
    if (k >= kMaxKeys) return t.leave(CKR_OBJECT_HANDLE_INVALID);
    return t.leave(attr->type == CKA_MODULUS ? readModulus(ctx, uint8_t(k), attr) : readPubExp(ctx, uint8_t(k), attr));
  }
  return t.leave(legacyReadRegularAttr(ctx, handle, attr));
}

// ---- Second-authentication feature object --------------------------------------------------------

CK_RV legacyRead2ndAuthAttr(CardContext* ctx, TemplateAttr* attr) noexcept {
  const uint8_t owner = policyOwner(ctx);
  switch (attr->type) {
    case CKA_CLASS: aStore_value(attr, CKO_HW_FEATURE); break;
    case CKA_PRIVATE: aStore_value(attr, CK_FALSE); break;
    case CKA_MODIFIABLE: aStore_value(attr, owner == 0x01 || owner == 0x05 ? CK_TRUE : CK_FALSE); break;
    case CKA_HW_FEATURE_TYPE: aStore_value(attr, vxckh_2ndAuth); break;
    case VXCKA_OWNER: aStore_value(attr, owner != 0x05 ? CK_TRUE : CK_FALSE); break;
    case VXCKA_2NDAUTH_CREATE: {
      uint8_t b = 0;
      const CardPath p = policyFilePath();
      if (cardfs_read(ctx, &p, 0, &b, 1) != 0 || b < 1 || b > 3) b = 0;
      aStore_value(attr, b);
      break;
    }
    default: aError(attr, CKR_ATTRIBUTE_TYPE_INVALID); break;
  }
  return 0;
}

CK_RV legacyWrite2ndAuthObject(CardContext* ctx, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "legacyWrite2ndAuthObject");
  t.enter();
  const uint8_t value = uint8_t(tGet(tmpl, VXCKA_2NDAUTH_CREATE, 0));
  const uint8_t owner = policyOwner(ctx);
  if (!legacy_LOGIN_REQUIRED(ctx)) return t.leave(CKR_DEVICE_ERROR);
  CK_RV rv = owner == 0x05 ? legacyEnsureLoginSO(ctx) : lgEnsureLoginUser(ctx);
  if (rv != 0) return t.leave(rv);
  CardPath dir{};
  sc_initPath(&dir, 0x6666, 0x1004);
  uint8_t ac[FS_AC_SIZE];
  if ((rv = lgTokenAC(ctx, LEGACY_AC_OTHER_DF, ac)) != 0) return t.leave(rv);
  if (cardfs_create(ctx, &dir, 0x38, 0, ac, nullptr, nullptr) == 0 && legacyIsFips(ctx))
    (void)legacyCreate2ndAuthFipsSM(ctx, 1);
  if ((rv = lgTokenAC(ctx, LEGACY_AC_USER_FILE, ac)) != 0) return t.leave(rv);
  ac[1] = 0x01;
  ac[6] = 0x01;
  const CardPath p = policyFilePath();
  (void)cardfs_create(ctx, &p, 1, 1, ac, nullptr, nullptr);
  return t.leave(cardfs_write(ctx, &p, 0, &value, 1));
}

// An export file image: record form (tag, length, modulus, tag, length,
// exponent) up to 1024 bits, BER form above; every length is checked
// against the image before it is used.
CK_RV lgParseExportFile(const uint8_t* b, size_t len, uint32_t bits, uint8_t* modulus, uint32_t* exponent) noexcept {
  size_t m, modOff, expOff, expLen;
  if (bits <= 1024) {
    if (len < 4 || b[1] < 2) return CKR_DEVICE_ERROR;
    m = size_t(b[1]) - 2;
    modOff = 4;
    if (m != bits / 8 || modOff + m > len) return CKR_DEVICE_ERROR;
    if (6 + m > len || b[5 + m] < 2) return CKR_DEVICE_ERROR;
    expLen = size_t(b[5 + m]) - 2;
    expOff = 8 + m;
  } else {
    uint32_t tag;
    size_t outer, tlen;
    long pos = berTlvTag(b, len, 0, 2, &tag, &outer);
    if (pos < 0) return CKR_DEVICE_ERROR;
    pos = berTlvTag(b, len, size_t(pos), 1, &tag, &tlen);
    if (pos < 0) return CKR_DEVICE_ERROR;
    m = tlen;
    modOff = size_t(pos);
    if (m != bits / 8 || modOff + m > len) return CKR_DEVICE_ERROR;
    pos = berTlvTag(b, len, modOff + m, 1, &tag, &expLen);
    if (pos < 0) return CKR_DEVICE_ERROR;
    expOff = size_t(pos);
  }
  if (expOff > len || expLen > len - expOff) return CKR_DEVICE_ERROR;
  if (modulus != nullptr) std::memcpy(modulus, b + modOff, m);
  if (exponent != nullptr) *exponent = ee_Read(b + expOff, expLen);
  return 0;
}
