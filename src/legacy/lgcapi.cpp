// The CryptoAPI key-container store of the legacy layout: on-card formats,
// reading, the least-writes flush, container names and the container keys.
//
// List file ECEC: the 33-byte header "vXCAPI Key Containers Header File",
// then entries "#<guid>=" name "&" xxxx "&" yyyy (exchange and signature key
// file ids in hexadecimal, "0000" for none), back to back; a "SmartCardKC"
// entry names the keys of the smart-card container. Special files EEEE, EDED
// and EFEF: "<guid>=" and a container name. Names on the card are in the
// locale's character set, in memory in UTF-8.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "PKCS11/PkcsTemplate.h"
#include "TOOL/conv.h"
#include "TOOL/memory.h"
#include "TOOL/trace.h"
#include "cardfs/cardfs.h"
#include "legacy/lg_internal.h"
#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"
#include "legacy/lgcapi_internal.h"
#include "varnex/vxck.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "LegacyCapi";

constexpr char kcFileHeader[] = "vXCAPI Key Containers Header File";
constexpr uint32_t kFileHeaderLength = 33;
constexpr char kcHeader[] = "#695FB94B-AF63-463c-BA98-9DBA4CAC2694=";
constexpr uint32_t kEntryHeaderLength = 38;
constexpr uint32_t kEntryTailLength = 10;  // "&xxxx&yyyy"
constexpr char kcScKc[] = "SmartCardKC";
constexpr uint32_t kScKcLength = 11;
constexpr char kcPkcs11Prefix[] = "vXPKCS11VKC:";
constexpr uint32_t kPkcs11PrefixLength = 12;
// The special files' prefix is the entry header without its "#".
constexpr const char* kSpecialPrefix = kcHeader + 1;
constexpr uint32_t kSpecialPrefixLength = 37;
constexpr char kCapiIdGuid[] = "9E9E7351-35ED-401a-8F70-28F6690660B0";
constexpr char kCertHashText[] = "KP_CERT_HASH:";
constexpr uint32_t kCertHashTextLength = 13;
constexpr uint32_t kCertLinkLength = 29;
constexpr char hex[] = "0123456789abcdef";
constexpr uint16_t kCertLinkOffset = 0x2000;
constexpr uint16_t kExchangeBase = 0x1001;
constexpr uint16_t kSignatureBase = 0x2001;
constexpr uint16_t kKeyFileSpan = 0x40;
constexpr uint8_t kMaxKeyId = 63;

bool caseEqual(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(x[i]) != std::tolower(y[i])) return false;
  }
  return true;
}

KcEntry* entryOf(ListNode* n) { return reinterpret_cast<KcEntry*>(n); }

// The value of 4 hexadecimal digits (either case); 0 when one is none.
uint16_t parseHex4(const uint8_t* p) {
  uint16_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = p[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    v = uint16_t(v << 4 | d);
  }
  return v;
}

void putHex4(char* out, uint16_t v) {
  for (int i = 0; i < 4; ++i) out[i] = hex[(v >> (12 - 4 * i)) & 0xF];
}

// Locale text (at most limit bytes) to UTF-8 within the name buffer.
uint32_t localeToUtf8(const uint8_t* text, CK_ULONG length, CK_ULONG limit, char out[KC_NAME_MAX]) {
  if (length > limit) length = limit;
  char src[KC_NAME_MAX + 1];
  std::memcpy(src, text, length);
  src[length] = 0;
  char dst[KC_NAME_MAX + 1];
  long n = conv_char_to_utf8(dst, KC_NAME_MAX, src, long(length));
  if (n <= 0) return 0;
  const size_t cut = cut_utf8(dst, size_t(n), KC_NAME_MAX);
  std::memcpy(out, dst, cut);
  return uint32_t(cut);
}

// UTF-8 to locale text of at most limit bytes; the number of bytes.
uint32_t utf8ToLocale(const char* name, uint32_t length, uint32_t limit, char* out) {
  char src[KC_NAME_MAX + 1];
  if (length > KC_NAME_MAX) length = KC_NAME_MAX;
  std::memcpy(src, name, length);
  src[length] = 0;
  char dst[4 * KC_NAME_MAX + 1];
  long n = conv_utf8_to_char(dst, long(sizeof dst - 1), src, long(length));
  if (n <= 0) return 0;
  if (uint32_t(n) > limit) n = long(limit);
  std::memcpy(out, dst, size_t(n));
  return uint32_t(n);
}

// The name of an entry as the card holds it: in the locale's character set,
// or its own bytes when it came from the card unconverted or the locale
// cannot hold it (the C locale holds no character beyond ASCII). Written
// as UTF-8 bytes, such a name reads back unchanged as the card's own bytes.
uint32_t entryLocaleName(const KcEntry* e, uint32_t limit, char* out) {
  if (e->rawName == 0) {
    const uint32_t n = utf8ToLocale(e->name, e->nameLength, limit, out);
    if (n != 0 || e->nameLength == 0) return n;
  }
  const uint32_t n = uint32_t(cut_utf8(e->name, e->nameLength, limit));
  std::memcpy(out, e->name, n);
  return n;
}

// Creates a file of the store with its content, under the conditions of the
// token's public files.
CK_RV createCapiFile(CardContext* ctx, const CardPath* path, const uint8_t* data, uint16_t size) {
  vx::Trace t(kComponent, "createCapiFile");
  uint8_t ac[FS_AC_SIZE];
  const CK_RV rv = legacyGetTokenAC(ctx, LEGACY_AC_PUBLIC_FILE, ac);
  if (rv != 0) return t.leave(rv);
  return t.leave(cardfs_create(ctx, path, ctx->fsEngine->fileType[FS_TYPE_EF], size, ac, nullptr, data));
}

// A file already gone counts as deleted.
CK_RV deleteCapiFile(CardContext* ctx, uint16_t fileId) {
  CardPath p;
  initKcPath(&p, fileId);
  const CK_RV rv = cardfs_delete(ctx, &p);
  return rv == VX_E_NOT_FOUND ? 0 : rv;
}

// The copy of the list file kept while the list file is replaced (CardOS
// files keep their size): made before the old list goes, deleted once the
// new one is whole. A copy on the card means the replacement did not finish,
// and the old list in it is the store.
CardPath listCopyPath() {
  CardPath p;
  initKcPath(&p, 0xECE0);
  return p;
}

// Rolls an unfinished replacement of the list file back to the copy.
CK_RV restoreList(CardContext* ctx, const uint8_t* copy, CK_ULONG length) {
  const CardPath cp = listCopyPath();
  CK_RV rv = cardfs_delete(ctx, &legacyCapiKcList);
  if (rv != 0 && rv != VX_E_NOT_FOUND) return rv;
  if ((rv = createCapiFile(ctx, &legacyCapiKcList, copy, uint16_t(length))) != 0) return rv;
  rv = cardfs_delete(ctx, &cp);
  return rv == VX_E_NOT_FOUND ? 0 : rv;
}

void initList(KcList* list, CardContext* ctx) {
  list->context = ctx;
  listInit(&list->entries);
  list->defaultKeyId = KC_NO_KEY;
  list->auxKeyId = KC_NO_KEY;
  list->enrollKeyId = KC_NO_KEY;
  list->outOfMemory = 0;
}

void fillEntry(KcList* list, KcEntry* e, const char* name, uint32_t length, uint16_t keyFileId, uint32_t signature,
               uint8_t keyId) {
  if (length > KC_NAME_MAX) length = KC_NAME_MAX;
  std::memcpy(e->name, name, length);
  e->nameLength = length;
  e->signature = signature != 0 ? 1 : 0;
  e->keyFileId = keyFileId;
  e->keyId = keyId;
  e->certLinkFileId = 0;
  e->certLinkSize = 0;
  CardPath link;
  initKcPath(&link, uint16_t(keyFileId + kCertLinkOffset));
  FsFileInfo info{};
  if (cardfs_getFileInfo(list->context, &link, &info) == 0) {
    e->certLinkFileId = uint16_t(keyFileId + kCertLinkOffset);
    e->certLinkSize = uint16_t(info.size[0] | info.size[1] << 8);
  }
}

bool isScKcName(const KcEntry* e) { return capiNameEqual(e->name, e->nameLength, kcScKc, kScKcLength); }

// Reads a special file's container name into name (UTF-8); length 0 when the
// file names none.
void readSpecialName(CardContext* ctx, const CardPath* path, char name[KC_NAME_MAX], uint32_t* length) {
  if (getSpecialKcName(ctx, path, name, length) != 0) *length = 0;
}

}  // namespace

// ---- Helpers --------------------------------------------------------------------

bool capiNameEqual(const char* a, uint32_t aLength, const char* b, uint32_t bLength) noexcept {
  return aLength == bLength && caseEqual(a, b, aLength);
}

void initKcPath(CardPath* path, uint16_t fileId) noexcept { sc_initPath(path, 0x6666, 0x6000, fileId); }

uint8_t getKcKeyID(CardContext* ctx, uint16_t keyFileId) noexcept {
  if (keyFileId == 0) return KC_NO_KEY;
  CardPath p;
  initKcPath(&p, keyFileId);
  uint8_t b = KC_NO_KEY;
  if (cardfs_read(ctx, &p, 0, &b, 1) != 0) return KC_NO_KEY;
  // The byte comes from software on other systems: only ids of the 64-entry
  // RSA key index are keys.
  return b <= kMaxKeyId ? b : KC_NO_KEY;
}

KcEntry* capiFindEntry(KcList* list, uint8_t keyId) noexcept {
  if (keyId == KC_NO_KEY) return nullptr;
  for (ListNode* n = list->entries.next; n != &list->entries; n = n->next) {
    if (entryOf(n)->keyId == keyId) return entryOf(n);
  }
  return nullptr;
}

void capiFree(KcList* list) noexcept {
  listFreeAllByOffset(&list->entries, offsetof(KcEntry, links));
}

uint8_t capiKeyIdOfPkcs11Name(const char* name, uint32_t length) noexcept {
  if ((length != 34 && length != 35) || !caseEqual(name, kcPkcs11Prefix, kPkcs11PrefixLength)) return KC_NO_KEY;
  const char c1 = name[12];
  if (c1 < '0' || c1 > '9') return KC_NO_KEY;
  int k = c1 - '0';
  if (length == 35) {
    const char c2 = name[13];
    if (c2 < '0' || c2 > '9') return KC_NO_KEY;
    k = 10 * k + (c2 - '0');
  }
  return k <= kMaxKeyId ? uint8_t(k) : KC_NO_KEY;
}

CK_RV getSpecialKcName(CardContext* ctx, const CardPath* path, char name[KC_NAME_MAX], uint32_t* length) noexcept {
  vx::Trace t(kComponent, "getSpecialKcName");
  *length = 0;
  uint8_t* data = nullptr;
  CK_ULONG size = 0;
  CK_RV rv = cardfs_readWholeFile(ctx, path, &data, &size);
  if (rv != 0) return t.leave(rv);
  if (size <= kSpecialPrefixLength || !caseEqual(data, kSpecialPrefix, kSpecialPrefixLength)) {
    vxFreeMemory(data);
    return t.leave(CKR_DEVICE_ERROR);
  }
  const uint8_t* text = data + kSpecialPrefixLength;
  const CK_ULONG textLength = size - kSpecialPrefixLength;
  *length = localeToUtf8(text, textLength, KC_NAME_MAX - 1, name);
  if (*length == 0) {
    // A name the locale cannot convert is kept as the card's bytes, as the
    // list's names are.
    *length = uint32_t(textLength < KC_NAME_MAX - 1 ? textLength : KC_NAME_MAX - 1);
    std::memcpy(name, text, *length);
  }
  vxFreeMemory(data);
  return t.leave(0);
}

CK_RV getPkcs11KcName(CardContext* ctx, uint8_t keyId, char name[KC_NAME_MAX], uint32_t* length) noexcept {
  vx::Trace t(kComponent, "getPkcs11KcName");
  *length = 0;
  uint8_t data[256];
  CK_ULONG n = sizeof data;
  CK_RV rv = cardfs_getData(ctx, 0x81, data, &n);
  if (rv != 0) return t.leave(rv);
  if (n < 16) return t.leave(CKR_DEVICE_ERROR);
  char text[64];
  int len = std::snprintf(text, sizeof text, "%s%u/05000000", kcPkcs11Prefix, unsigned(keyId));
  for (int i = 10; i < 16; ++i) {
    text[len++] = hex[data[i] >> 4];
    text[len++] = hex[data[i] & 0xF];
  }
  std::memcpy(name, text, size_t(len));
  *length = uint32_t(len);
  return t.leave(0);
}

// ---- Parsing ------------------------------------------------------------------------

CK_ULONG nextKc(const uint8_t* buffer, CK_ULONG size, CK_ULONG offset) noexcept {
  if (offset == 0 || offset + 48 >= size) return 0;
  if (!caseEqual(buffer + offset, kcHeader, kEntryHeaderLength)) return 0;
  CK_ULONG end = size;
  for (CK_ULONG p = offset + kEntryHeaderLength; p + kEntryHeaderLength <= size; ++p) {
    if (buffer[p] == '#' && caseEqual(buffer + p, kcHeader, kEntryHeaderLength)) {
      end = p;
      break;
    }
  }
  // An entry shorter than its header and tail is malformed (its name would
  // have a negative length).
  if (end < offset + kEntryHeaderLength + kEntryTailLength) return 0;
  if (buffer[end - 10] != '&' || buffer[end - 5] != '&') return 0;
  return end;
}

void capiParseList(KcList* list, const uint8_t* buffer, CK_ULONG size, const char* enrollName,
                   uint32_t enrollLength, const char* auxName, uint32_t auxLength) noexcept {
  CK_ULONG offset = kFileHeaderLength;
  for (CK_ULONG end; (end = nextKc(buffer, size, offset)) != 0; offset = end) {
    const uint8_t* nameBytes = buffer + offset + kEntryHeaderLength;
    const CK_ULONG rawLength = end - offset - kEntryHeaderLength - kEntryTailLength;
    char name[KC_NAME_MAX];
    uint32_t length = localeToUtf8(nameBytes, rawLength, KC_NAME_MAX, name);
    const bool raw = length == 0 && rawLength > 0;
    if (raw) {
      length = uint32_t(rawLength > KC_NAME_MAX ? KC_NAME_MAX : rawLength);
      std::memcpy(name, nameBytes, length);
    }
    const uint16_t exchangeId = parseHex4(buffer + end - 9);
    const uint16_t signatureId = parseHex4(buffer + end - 4);
    KcEntry* sig = addKcToList(list, name, length, signatureId, 1);
    KcEntry* exc = addKcToList(list, name, length, exchangeId, 0);
    if (list->outOfMemory) return;
    for (KcEntry* r : {sig, exc}) {
      if (r != nullptr && capiNameEqual(r->name, r->nameLength, name, length)) r->rawName = raw ? 1 : 0;
    }
    KcEntry* e = sig != nullptr ? sig : exc;
    if (e == nullptr) continue;
    if (enrollLength != 0 && capiNameEqual(name, length, enrollName, enrollLength)) list->enrollKeyId = e->keyId;
    if (auxLength != 0 && capiNameEqual(name, length, auxName, auxLength)) list->auxKeyId = e->keyId;
  }
}

KcEntry* addKcToList(KcList* list, const char* name, uint32_t length, uint16_t keyFileId,
                     uint32_t signature) noexcept {
  if (keyFileId == 0) return nullptr;
  const uint8_t keyId = getKcKeyID(list->context, keyFileId);
  if (keyId == KC_NO_KEY) return nullptr;
  KcEntry* e = capiFindEntry(list, keyId);
  if (e != nullptr) {
    e->smartCardAlias = 1;
    if (capiNameEqual(name, length, kcScKc, kScKcLength)) return e;
  } else {
    e = static_cast<KcEntry*>(vxAllocateMemory(sizeof(KcEntry)));
    if (e == nullptr) {
      list->outOfMemory = 1;
      return nullptr;
    }
    std::memset(e, 0, sizeof *e);
    listInsertBefore(&e->links, &list->entries);
  }
  fillEntry(list, e, name, length, keyFileId, signature, keyId);
  return e;
}

CK_RV capiRead(CardContext* ctx, KcList* list) noexcept {
  vx::Trace t(kComponent, "capiRead");
  initList(list, ctx);
  char defName[KC_NAME_MAX], auxName[KC_NAME_MAX], enrollName[KC_NAME_MAX];
  uint32_t defLength = 0, auxLength = 0, enrollLength = 0;
  readSpecialName(ctx, &legacyCapiDefault, defName, &defLength);
  readSpecialName(ctx, &legacyCapiAux, auxName, &auxLength);
  readSpecialName(ctx, &legacyCapiEnroll, enrollName, &enrollLength);
  list->defaultKeyId = capiKeyIdOfPkcs11Name(defName, defLength);
  list->auxKeyId = capiKeyIdOfPkcs11Name(auxName, auxLength);
  // The enrollment file names a key outside containers the same way when it
  // was set to one; without this it would read back as no container.
  list->enrollKeyId = capiKeyIdOfPkcs11Name(enrollName, enrollLength);

  uint8_t* data = nullptr;
  CK_ULONG size = 0;
  // A copy of the list left by an unfinished replacement is the store: the
  // list file is made again from it when the card lets us, and read from the
  // copy when not.
  const CardPath cp = listCopyPath();
  CK_RV rv = cardfs_readWholeFile(ctx, &cp, &data, &size);
  if (rv == 0 && (size < kFileHeaderLength || size > 0xFFFF || !caseEqual(data, kcFileHeader, kFileHeaderLength))) {
    // A copy cut short while it was made: the list was not touched yet.
    vxFreeMemory(data);
    data = nullptr;
    (void)cardfs_delete(ctx, &cp);
    rv = VX_E_NOT_FOUND;
  }
  if (rv == 0 && restoreList(ctx, data, size) == 0) {
    t.out("list restored from its copy");
    vxFreeMemory(data);
    data = nullptr;
  }
  if (rv != 0 && rv != VX_E_NOT_FOUND) return t.leave(rv);
  // No list file is an empty store; a list that cannot be read is the
  // caller's failure (a flush against an empty list would drop every
  // container).
  if (data == nullptr) {
    rv = cardfs_readWholeFile(ctx, &legacyCapiKcList, &data, &size);
    if (rv == VX_E_NOT_FOUND) return t.leave(0);
    if (rv != 0) return t.leave(rv);
  }
  if (size > kFileHeaderLength - 1 && caseEqual(data, kcFileHeader, kFileHeaderLength)) {
    capiParseList(list, data, size, enrollName, enrollLength, auxName, auxLength);
  }
  vxFreeMemory(data);
  if (list->outOfMemory) {
    // A partial list would make the next flush delete the files of every
    // container it lacks.
    capiFree(list);
    return t.leave(CKR_HOST_MEMORY);
  }
  return t.leave(0);
}

CK_RV capiCopy(KcList* dst, const KcList* src) noexcept {
  initList(dst, src->context);
  dst->defaultKeyId = src->defaultKeyId;
  dst->auxKeyId = src->auxKeyId;
  dst->enrollKeyId = src->enrollKeyId;
  for (const ListNode* n = src->entries.next; n != &src->entries; n = n->next) {
    KcEntry* e = static_cast<KcEntry*>(vxAllocateMemory(sizeof(KcEntry)));
    if (e == nullptr) {
      capiFree(dst);
      return CKR_HOST_MEMORY;
    }
    std::memcpy(e, n, sizeof *e);
    listInsertBefore(&e->links, &dst->entries);
  }
  return 0;
}

// ---- Writing -----------------------------------------------------------------------------

CK_RV capiBuildList(const KcList* list, uint8_t** image, CK_ULONG* length) noexcept {
  *image = nullptr;
  *length = 0;
  const ListNode* head = &list->entries;
  if (head->next == head) return 0;
  size_t count = listSize(head);
  const size_t capacity = kFileHeaderLength + (count + 1) * (kEntryHeaderLength + KC_NAME_MAX + kEntryTailLength);
  uint8_t* out = static_cast<uint8_t*>(vxAllocateMemory(capacity));
  if (out == nullptr) return CKR_HOST_MEMORY;
  size_t pos = 0;
  std::memcpy(out, kcFileHeader, kFileHeaderLength);
  pos = kFileHeaderLength;
  auto putEntry = [&](const char* localeName, uint32_t nameLength, uint16_t exchange, uint16_t signature) {
    std::memcpy(out + pos, kcHeader, kEntryHeaderLength);
    pos += kEntryHeaderLength;
    std::memcpy(out + pos, localeName, nameLength);
    pos += nameLength;
    char tail[kEntryTailLength];
    tail[0] = '&';
    putHex4(tail + 1, exchange);
    tail[5] = '&';
    putHex4(tail + 6, signature);
    std::memcpy(out + pos, tail, kEntryTailLength);
    pos += kEntryTailLength;
  };
  uint16_t scExchange = 0, scSignature = 0;
  for (const ListNode* n = head->next; n != head; n = n->next) {
    const KcEntry* e = reinterpret_cast<const KcEntry*>(n);
    // The entry is written where the last entry of its name stands.
    bool later = false;
    for (const ListNode* m = n->next; m != head && !later; m = m->next) {
      const KcEntry* o = reinterpret_cast<const KcEntry*>(m);
      later = capiNameEqual(o->name, o->nameLength, e->name, e->nameLength);
    }
    if (later) continue;
    uint16_t ids[2] = {0, 0};  // exchange, signature
    ids[e->signature] = e->keyFileId;
    for (const ListNode* m = n->prev; m != head; m = m->prev) {
      const KcEntry* o = reinterpret_cast<const KcEntry*>(m);
      if (!capiNameEqual(o->name, o->nameLength, e->name, e->nameLength)) continue;
      if (ids[o->signature] == 0) ids[o->signature] = o->keyFileId;
      break;
    }
    for (const ListNode* m = head->next; m != head; m = m->next) {
      const KcEntry* o = reinterpret_cast<const KcEntry*>(m);
      if (o->smartCardAlias == 0 || !capiNameEqual(o->name, o->nameLength, e->name, e->nameLength)) continue;
      if (o->signature != 0) scSignature = o->keyFileId;
      else scExchange = o->keyFileId;
    }
    char localeName[KC_NAME_MAX];
    const uint32_t nameLength = entryLocaleName(e, KC_NAME_MAX, localeName);
    putEntry(localeName, nameLength, ids[0], ids[1]);
  }
  if (scExchange != 0 || scSignature != 0) putEntry(kcScKc, kScKcLength, scExchange, scSignature);
  if (pos > 0xFFFF) {
    vxFreeMemory(out);
    return CKR_DEVICE_MEMORY;
  }
  *image = out;
  *length = pos;
  return 0;
}

// Replaces the list file (previous: its bytes, none when there is none) by
// image (none: no containers). A list of the same size is written in place;
// otherwise a copy of the old list is made first, then the old list goes and
// the new one is made, and the copy goes last: that deletion is where the new
// list is in force. Interrupted before, the copy is the store (capiRead).
static CK_RV replaceList(CardContext* ctx, const uint8_t* previous, CK_ULONG previousLength, const uint8_t* image,
                  CK_ULONG length) noexcept {
  vx::Trace t(kComponent, "replaceList");
  t.num("from", previousLength).num("to", length).enter();
  if (image == nullptr)
    return t.leave(previous == nullptr ? 0 : lgCommitDelete([&] { return cardfs_delete(ctx, &legacyCapiKcList); }));
  if (previous == nullptr) return t.leave(createCapiFile(ctx, &legacyCapiKcList, image, uint16_t(length)));
  if (previousLength == length)
    return t.leave(lgCommit([&] { return cardfs_write(ctx, &legacyCapiKcList, 0, image, uint16_t(length)); }));
  if (previousLength > 0xFFFF) return t.leave(CK_RV(CKR_DEVICE_ERROR));
  const CardPath cp = listCopyPath();
  CK_RV rv = createCapiFile(ctx, &cp, previous, uint16_t(previousLength));
  if (rv == VX_E_ALREADY_EXISTS && (rv = cardfs_delete(ctx, &cp)) == 0)
    rv = createCapiFile(ctx, &cp, previous, uint16_t(previousLength));
  if (rv != 0) {
    (void)cardfs_delete(ctx, &cp);
    return t.leave(rv);
  }
  rv = lgCommitDelete([&] { return cardfs_delete(ctx, &legacyCapiKcList); });
  if (rv == 0) rv = createCapiFile(ctx, &legacyCapiKcList, image, uint16_t(length));
  if (rv != 0) {
    t.out("restoring the previous list");
    (void)restoreList(ctx, previous, previousLength);
    return t.leave(rv);
  }
  return t.leave(lgCommitDelete([&] { return cardfs_delete(ctx, &cp); }));
}

CK_RV capiFlushSpecial(KcList* newList, uint8_t oldKeyId, uint8_t newKeyId, const CardPath* path) noexcept {
  vx::Trace t(kComponent, "capiFlushSpecial");
  if (oldKeyId == newKeyId) return t.leave(0);
  CardContext* ctx = newList->context;
  // A special file that stays would keep naming the old key.
  const CK_RV gone = lgCommitDelete([&] { return cardfs_delete(ctx, path); });
  if (gone != 0) return t.leave(gone);
  if (newKeyId == KC_NO_KEY) return t.leave(0);
  uint8_t content[kSpecialPrefixLength + KC_NAME_MAX];
  std::memcpy(content, kSpecialPrefix, kSpecialPrefixLength);
  uint32_t nameLength = 0;
  KcEntry* e = sc_equPath(path, &legacyCapiDefault) ? nullptr
                                                                               : capiFindEntry(newList, newKeyId);
  if (e != nullptr) {
    nameLength = entryLocaleName(e, KC_NAME_MAX - 1, reinterpret_cast<char*>(content + kSpecialPrefixLength));
  } else {
    char name[KC_NAME_MAX];
    CK_RV rv = getPkcs11KcName(ctx, newKeyId, name, &nameLength);
    if (rv != 0) return t.leave(rv);
    std::memcpy(content + kSpecialPrefixLength, name, nameLength);
  }
  return t.leave(createCapiFile(ctx, path, content, uint16_t(kSpecialPrefixLength + nameLength)));
}

CK_RV capiFlush(KcList* oldList, KcList* newList) noexcept {
  vx::Trace t(kComponent, "capiFlush");
  if (oldList->outOfMemory || newList->outOfMemory) return t.leave(CKR_HOST_MEMORY);
  CardContext* ctx = newList->context;
  CK_RV rv = capiFlushSpecial(newList, oldList->auxKeyId, newList->auxKeyId, &legacyCapiAux);
  if (rv == 0) rv = capiFlushSpecial(newList, oldList->enrollKeyId, newList->enrollKeyId, &legacyCapiEnroll);
  if (rv == 0) rv = capiFlushSpecial(newList, oldList->defaultKeyId, newList->defaultKeyId, &legacyCapiDefault);
  if (rv != 0) return t.leave(rv);

  bool changed = false;
  for (ListNode* n = oldList->entries.next; n != &oldList->entries; n = n->next) {
    KcEntry* o = entryOf(n);
    KcEntry* e = capiFindEntry(newList, o->keyId);
    // A key file that stays would keep its key in the container: the
    // failure ends the flush before the list is written.
    if (o->keyFileId != 0 && (e == nullptr || e->keyFileId == 0)) {
      if ((rv = deleteCapiFile(ctx, o->keyFileId)) != 0) return t.leave(rv);
      changed = true;
    }
    // Link files are not named by the list: a link that goes or comes
    // leaves the list as it is, and its own file operation is where the
    // change takes effect.
    if (o->certLinkFileId != 0 && (e == nullptr || e->certLinkFileId == 0)) {
      if ((rv = lgCommitDelete([&] { return deleteCapiFile(ctx, o->certLinkFileId); })) != 0)
        return t.leave(rv);
    }
    if (e == nullptr) {
      changed = true;
    } else if (e->smartCardAlias != o->smartCardAlias || e->nameLength != o->nameLength ||
               std::memcmp(e->name, o->name, o->nameLength) != 0) {
      changed = true;
    }
  }
  for (ListNode* n = newList->entries.next; n != &newList->entries; n = n->next) {
    KcEntry* e = entryOf(n);
    KcEntry* o = capiFindEntry(oldList, e->keyId);
    if (o == nullptr) changed = true;
    if (e->keyFileId != 0 && (o == nullptr || o->keyFileId == 0)) {
      CardPath p;
      initKcPath(&p, e->keyFileId);
      rv = createCapiFile(ctx, &p, &e->keyId, 1);
      if (rv != 0) return t.leave(rv);
      changed = true;
    }
    const bool relink = e->relinkCert != 0 && o != nullptr && o->certLinkFileId == e->certLinkFileId;
    if (e->certLinkFileId != 0 && (o == nullptr || o->certLinkFileId == 0 || relink)) {
      uint8_t link[kCertLinkLength];
      std::memcpy(link, kCertHashText, kCertHashTextLength);
      std::memcpy(link + kCertHashTextLength, e->certHash, 16);
      CardPath p;
      initKcPath(&p, e->certLinkFileId);
      // The old link file goes first (CardOS files keep their size);
      // interrupted, the key has no link and its certificate file stays whole.
      if (relink) {
        if ((rv = lgCommitDelete([&] { return deleteCapiFile(ctx, e->certLinkFileId); })) != 0)
          return t.leave(rv);
        e->relinkCert = 2;  // the old link file is gone
      }
      rv = createCapiFile(ctx, &p, link, kCertLinkLength);
      if (rv != 0) return t.leave(rv);
      e->certLinkSize = kCertLinkLength;
    }
  }
  if (!changed) return t.leave(0);

  // The new image is built before the old file goes, and the old file comes
  // back when the new one cannot be created: the containers are shared with
  // other software and must not be lost to a failed write.
  uint8_t* image = nullptr;
  CK_ULONG length = 0;
  rv = capiBuildList(newList, &image, &length);
  if (rv != 0) return t.leave(rv);
  uint8_t* previous = nullptr;
  CK_ULONG previousLength = 0;
  rv = cardfs_readWholeFile(ctx, &legacyCapiKcList, &previous, &previousLength);
  if (rv == VX_E_NOT_FOUND) {
    previous = nullptr;
    previousLength = 0;
    rv = 0;
  }
  if (rv == 0) rv = replaceList(ctx, previous, previousLength, image, length);
  if (previous != nullptr) vxFreeMemory(previous);
  if (image != nullptr) vxFreeMemory(image);
  return t.leave(rv);
}

// ---- Queries ------------------------------------------------------------------------------

CK_RV readKc(CardContext* ctx, uint8_t keyId, char name[KC_NAME_MAX], uint32_t* length) noexcept {
  vx::Trace t(kComponent, "readKc");
  *length = 0;
  if (keyId == KC_NO_KEY) return t.leave(0);
  KcList list;
  CK_RV rv = capiRead(ctx, &list);
  if (rv != 0) return t.leave(rv);
  KcEntry* e = capiFindEntry(&list, keyId);
  if (e != nullptr) {
    std::memcpy(name, e->name, e->nameLength);
    *length = e->nameLength;
  }
  capiFree(&list);
  if (e != nullptr) return t.leave(0);
  return t.leave(getPkcs11KcName(ctx, keyId, name, length));
}

CK_RV findKeyByKc(CardContext* ctx, const char* name, uint32_t length, uint8_t* key) noexcept {
  vx::Trace t(kComponent, "findKeyByKc");
  *key = KC_NO_KEY;
  if (length == 0) return t.leave(0);
  ListNode keys;
  listInit(&keys);
  CK_RV rv = legacyListPrvKeys(ctx, &keys);
  for (ListNode* n = keys.next; rv == 0 && n != &keys && *key == KC_NO_KEY; n = n->next) {
    const uint8_t k = uint8_t(reinterpret_cast<PtrListNode*>(n)->value & 0xFF);
    char kc[KC_NAME_MAX];
    uint32_t kcLength = 0;
    const CK_RV read = readKc(ctx, k, kc, &kcLength);
    if (read == 0 && capiNameEqual(kc, kcLength, name, length))
      *key = k;
    else if (read != 0 && cardfs_isCardFailure(read) && read != CKR_DEVICE_ERROR)
      rv = read;
  }
  listFreeAllByOffset(&keys, 0);
  if (rv != 0) *key = KC_NO_KEY;
  return t.leave(rv);
}

int forSign(CardContext* ctx, uint8_t keyId) noexcept {
  KcList list;
  if (capiRead(ctx, &list) != 0) return 0;
  KcEntry* e = capiFindEntry(&list, keyId);
  const int sign = e != nullptr && e->signature != 0 ? 1 : 0;
  capiFree(&list);
  return sign;
}

int findScKc(KcList* list, KcEntry** signature, KcEntry** exchange) noexcept {
  *signature = nullptr;
  *exchange = nullptr;
  for (ListNode* n = list->entries.next; n != &list->entries; n = n->next) {
    KcEntry* e = entryOf(n);
    if (e->smartCardAlias == 0 && !isScKcName(e)) continue;
    if (e->signature != 0) {
      if (*signature == nullptr) *signature = e;
    } else if (*exchange == nullptr) {
      *exchange = e;
    }
  }
  return *signature != nullptr || *exchange != nullptr ? 1 : 0;
}

void removeAlias(KcEntry* entry) noexcept {
  if (entry->smartCardAlias == 0 && isScKcName(entry)) {
    uint8_t random[8] = {};
    (void)vxCryptoRandomGenerate(nullptr, random, sizeof random);
    for (int i = 0; i < 8; ++i) {
      entry->name[2 * i] = hex[random[i] >> 4];
      entry->name[2 * i + 1] = hex[random[i] & 0xF];
    }
    entry->nameLength = 16;
    entry->rawName = 0;
  }
  entry->smartCardAlias = 0;
}

CK_RV getCapiID(uint8_t keyId, TemplateAttr* attr) noexcept {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%s:%d", kCapiIdGuid, int(keyId));
  aStore(attr, text, n);
  return 0;
}

CK_RV getKc(CardContext* ctx, uint8_t keyId, TemplateAttr* attr) noexcept {
  char name[KC_NAME_MAX];
  uint32_t length = 0;
  CK_RV rv = readKc(ctx, keyId, name, &length);
  if (rv != 0) length = 0;
  aStore(attr, name, int32_t(length));
  return rv;
}

// ---- Container keys -------------------------------------------------------------------------

CK_RV legacyCapiCreatePrvKey(CardContext* ctx, uint8_t keyId, Template* tmpl) noexcept {
  vx::Trace t(kComponent, "legacyCapiCreatePrvKey");
  const char* name = "";
  uint32_t length = 0;
  if (TemplateAttr* a = tFind(tmpl, VXCKA_CAPI_KEY_CONTAINER); a != nullptr && a->data != nullptr && a->size > 0) {
    name = static_cast<const char*>(a->data);
    length = uint32_t(a->size);
  }
  const uint32_t signature = tGet(tmpl, VXCKA_CAPI_KEYSIGNATURE, CK_FALSE) != CK_FALSE ? 1 : 0;
  KcEntry* entry = static_cast<KcEntry*>(vxAllocateMemory(sizeof(KcEntry)));
  if (entry == nullptr) return t.leave(CKR_HOST_MEMORY);
  std::memset(entry, 0, sizeof *entry);
  if (length > kPkcs11PrefixLength && caseEqual(name, kcPkcs11Prefix, kPkcs11PrefixLength)) {
    vxFreeMemory(entry);
    return t.leave(CKR_DEVICE_ERROR);
  }
  if (keyId > kMaxKeyId) {
    vxFreeMemory(entry);
    return t.leave(CKR_DEVICE_ERROR);
  }
  const uint32_t kept = uint32_t(cut_utf8(name, length, KC_NAME_MAX - 1));
  std::memcpy(entry->name, name, kept);
  entry->nameLength = kept;
  entry->signature = signature;
  entry->keyId = keyId;

  KcList oldList, newList;
  CK_RV rv = capiRead(ctx, &oldList);
  if (rv != 0) {
    vxFreeMemory(entry);
    return t.leave(rv);
  }
  rv = capiCopy(&newList, &oldList);
  if (rv != 0) {
    vxFreeMemory(entry);
    capiFree(&oldList);
    return t.leave(rv);
  }
  uint16_t* ids = nullptr;
  CK_ULONG count = 0;
  rv = cardfs_directory(ctx, &legacyCapi, &ids, &count);
  if (rv == 0) {
    const uint16_t base = signature != 0 ? kSignatureBase : kExchangeBase;
    for (uint16_t id = base; id <= base + kKeyFileSpan && entry->keyFileId == 0; ++id) {
      bool used = false;
      for (CK_ULONG i = 0; i < count && !used; ++i) used = ids[i] == id;
      if (!used) entry->keyFileId = id;
    }
    if (ids != nullptr) vxFreeMemory(ids);
    if (entry->keyFileId == 0) rv = CKR_DEVICE_MEMORY;
  }
  if (rv == 0) {
    listInsertBefore(&entry->links, &newList.entries);
    entry = nullptr;
    rv = capiFlush(&oldList, &newList);
  }
  if (entry != nullptr) vxFreeMemory(entry);
  capiFree(&oldList);
  capiFree(&newList);
  return t.leave(rv);
}

CK_RV legacyCapiDelKey(CardContext* ctx, uint8_t keyId) noexcept {
  vx::Trace t(kComponent, "legacyCapiDelKey");
  KcList oldList, newList;
  CK_RV rv = capiRead(ctx, &oldList);
  if (rv != 0) return t.leave(rv);
  rv = capiCopy(&newList, &oldList);
  if (rv != 0) {
    capiFree(&oldList);
    return t.leave(rv);
  }
  if (newList.defaultKeyId == keyId) newList.defaultKeyId = KC_NO_KEY;
  if (newList.auxKeyId == keyId) newList.auxKeyId = KC_NO_KEY;
  if (newList.enrollKeyId == keyId) newList.enrollKeyId = KC_NO_KEY;
  if (KcEntry* e = capiFindEntry(&newList, keyId); e != nullptr) {
    listRemove(&e->links);
    vxFreeMemory(e);
  }
  rv = capiFlush(&oldList, &newList);
  capiFree(&oldList);
  capiFree(&newList);
  return t.leave(rv);
}

CK_RV legacyCapiReadPrvKeyAttr(CardContext* ctx, uint8_t keyId, TemplateAttr* attr) noexcept {
  vx::Trace t(kComponent, "legacyCapiReadPrvKeyAttr");
  static const uint8_t emptyDate[8] = {};
  static const char label[] = "vXCAPI private key";
  switch (attr->type) {
    case CKA_LABEL:
      aStore(attr, label, 18);
      return t.leave(0);
    case CKA_SUBJECT:
      aStore(attr, "", 0);
      return t.leave(0);
    case CKA_ID:
      return t.leave(getCapiID(keyId, attr));
    case CKA_DECRYPT:
    case CKA_UNWRAP:
      aStore_value(attr, forSign(ctx, keyId) != 0 ? CK_FALSE : CK_TRUE);
      return t.leave(0);
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_MODIFIABLE:
      aStore_value(attr, CK_TRUE);
      return t.leave(0);
    case CKA_DERIVE:
    case CKA_LOCAL:
      aStore_value(attr, CK_FALSE);
      return t.leave(0);
    case CKA_START_DATE:
    case CKA_END_DATE:
      aStore(attr, emptyDate, 8);
      return t.leave(0);
    case VXCKA_CAPI_KEY_CONTAINER:
      return t.leave(getKc(ctx, keyId, attr));
    case VXCKA_CAPI_KEYSIGNATURE:
      aStore_value(attr, forSign(ctx, keyId) != 0 ? CK_TRUE : CK_FALSE);
      return t.leave(0);
    default:
      aError(attr, CKR_ATTRIBUTE_TYPE_INVALID);
      return t.leave(0);
  }
}
