// Attribute table, attribute nodes and templates (see PkcsTemplate.h).
#include "PKCS11/PkcsTemplate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TOOL/trace.h"
#include "varnex/vxtool.h"

// Rows in lookup order; a type that occurs twice is described by its first
// row (the battery types share their values with PIN-policy types).
const AttributeDef attributes[ATTRIBUTE_ROWS + 1] = {
    {0x0, 2, "CKA_CLASS"},
    {0x1, 1, "CKA_TOKEN"},
    {0x2, 1, "CKA_PRIVATE"},
    {0x3, 4, "CKA_LABEL"},
    {0x10, 4, "CKA_APPLICATION"},
    {0x11, 6, "CKA_VALUE"},
    {0x80, 2, "CKA_CERTIFICATE_TYPE"},
    {0x81, 5, "CKA_ISSUER"},
    {0x82, 5, "CKA_SERIAL_NUMBER"},
    {0x87, 2, "CKA_CERTIFICATE_CATEGORY"},
    {0x100, 2, "CKA_KEY_TYPE"},
    {0x101, 5, "CKA_SUBJECT"},
    {0x102, 5, "CKA_ID"},
    {0x103, 1, "CKA_SENSITIVE"},
    {0x104, 1, "CKA_ENCRYPT"},
    {0x105, 1, "CKA_DECRYPT"},
    {0x106, 1, "CKA_WRAP"},
    {0x107, 1, "CKA_UNWRAP"},
    {0x108, 1, "CKA_SIGN"},
    {0x109, 1, "CKA_SIGN_RECOVER"},
    {0x10A, 1, "CKA_VERIFY"},
    {0x10B, 1, "CKA_VERIFY_RECOVER"},
    {0x10C, 1, "CKA_DERIVE"},
    {0x110, 4, "CKA_START_DATE"},
    {0x111, 4, "CKA_END_DATE"},
    {0x120, 7, "CKA_MODULUS"},
    {0x121, 2, "CKA_MODULUS_BITS"},
    {0x122, 7, "CKA_PUBLIC_EXPONENT"},
    {0x123, 8, "CKA_PRIVATE_EXPONENT"},
    {0x124, 8, "CKA_PRIME_1"},
    {0x125, 8, "CKA_PRIME_2"},
    {0x126, 8, "CKA_EXPONENT_1"},
    {0x127, 8, "CKA_EXPONENT_2"},
    {0x128, 8, "CKA_COEFFICIENT"},
    {0x161, 2, "CKA_VALUE_LEN"},
    {0x162, 1, "CKA_EXTRACTABLE"},
    {0x163, 1, "CKA_LOCAL"},
    {0x164, 1, "CKA_NEVER_EXTRACTABLE"},
    {0x165, 1, "CKA_ALWAYS_SENSITIVE"},
    {0x170, 1, "CKA_MODIFIABLE"},
    {0x202, 1, "CKA_ALWAYS_AUTHENTICATE"},
    {0x300, 2, "CKA_HW_FEATURE_TYPE"},
    {0x40000600, 5, "CKA_ALLOWED_MECHANISMS"},
    {0x80001301, 4, "VXCKA_CAPI_KEY_CONTAINER"},
    {0x80001302, 1, "VXCKA_CAPI_KEYSIGNATURE"},
    {0x80001901, 4, "VXCKA_CAPI_DEFAULT_KC"},
    {0x80001902, 4, "VXCKA_CAPI_ENROLL_KC"},
    {0x80001903, 4, "VXCKA_CAPI_AUX_KC"},
    {0x80001101, 4, "VXCKA_PRODUCT_NAME"},
    {0x80001102, 4, "VXCKA_MODEL"},
    {0x80001104, 2, "VXCKA_FW_REVISION"},
    {0x80001106, 5, "VXCKA_HW_INTERNAL"},
    {0x80001107, 4, "VXCKA_PRODUCTION_DATE"},
    {0x80001108, 2, "VXCKA_CASE_MODEL"},
    {0x80001109, 2, "VXCKA_TOKEN_ID"},
    {0x8000110A, 5, "VXCKA_CARD_ID"},
    {0x8000110B, 2, "VXCKA_CARD_TYPE"},
    {0x8000110C, 5, "VXCKA_CARD_VERSION"},
    {0x8000110E, 2, "VXCKA_COLOR"},
    {0x80001110, 2, "VXCKA_RETRY_USER"},
    {0x80001111, 2, "VXCKA_RETRY_SO"},
    {0x80001112, 2, "VXCKA_RETRY_USER_MAX"},
    {0x80001113, 2, "VXCKA_RETRY_SO_MAX"},
    {0x8000111B, 1, "VXCKA_HAS_LCD"},
    {0x8000111D, 1, "VXCKA_HAS_SO"},
    {0x8000111E, 1, "VXCKA_FIPS"},
    {0x80001120, 1, "VXCKA_INIT_PIN_REQ"},
    {0x80001121, 1, "VXCKA_RSA_2048"},
    {0x80001122, 1, "VXCKA_RSA_2048_SUPPORTED"},
    {0x80001123, 1, "VXCKA_HMAC_SHA1"},
    {0x80001124, 1, "VXCKA_HMAC_SHA1_SUPPORTED"},
    {0x80001125, 1, "VXCKA_REAL_COLOR"},
    {0x80001126, 1, "VXCKA_MAY_INIT"},
    {0x80001127, 1, "VXCKA_MASS_STORAGE_PRESENT"},
    {0x80001130, 1, "VXCKA_MASS_STORAGE_SECURED"},
    {0x80001131, 5, "VXCKA_INIT_PKI_VERSION"},
    {0x80001132, 2, "VXCKA_CRYPTO_LOCK_MODE"},
    {0x80001133, 2, "VXCKA_CRYPTO_LOCK_STATE"},
    {0x80001128, 1, "VXCKA_ONE_FACTOR"},
    {0x80001129, 2, "VXCKA_RSA_AREA_SIZE"},
    {0x8000112A, 2, "VXCKA_FORMAT_VERSION"},
    {0x8000111F, 1, "VXCKA_FIPS_SUPPORTED"},
    {0x8000112B, 2, "VXCKA_USER_PIN_AGE"},
    {0x8000112C, 2, "VXCKA_CARDMODULE_AREA_SIZE"},
    {0x8000112D, 5, "VXCKA_HASHVAL"},
    {0x8000112E, 5, "VXCKA_OS_NAME"},
    {0x8000112F, 1, "VXCKA_MINIDRIVER_COMPATIBLE"},
    {0x80001134, 2, "VXCKA_USER_PIN_ITER"},
    {0x80001135, 1, "VXCKA_OVERRIDE_RETRY_MAX"},
    {0x80001136, 1, "VXCKA_VXV_TEMPORARY"},
    {0x80001137, 5, "VXCKA_CLIENTLESS_VERSION"},
    {0x80001138, 5, "VXCKA_OS_RELEASE_VERSION"},
    {0x80001139, 2, "VXCKA_CARD_REVISION"},
    {0x80001402, 6, "VXCKA_2NDAUTH_PIN"},
    {0x80001401, 2, "VXCKA_OWNER"},
    {0x80001403, 1, "VXCKA_DESTROYABLE"},
    {0x80001201, 2, "VXCKA_PIN_POLICY_TYPE"},
    {0x80001202, 2, "VXCKA_PIN_MIN_LEN"},
    {0x80001203, 1, "VXCKA_PIN_MIX_CHARS"},
    {0x80001204, 2, "VXCKA_PIN_MAX_AGE"},
    {0x80001205, 2, "VXCKA_PIN_MIN_AGE"},
    {0x80001206, 2, "VXCKA_PIN_WARN_PERIOD"},
    {0x80001207, 2, "VXCKA_PIN_HISTORY_SIZE"},
    {0x80001208, 1, "VXCKA_PIN_PROXY"},
    {0x80001209, 2, "VXCKA_PIN_MAX_REPEATED"},
    {0x8000120A, 2, "VXCKA_PIN_NUMBERS"},
    {0x8000120D, 2, "VXCKA_PIN_SPECIAL"},
    {0x8000120B, 2, "VXCKA_PIN_UPPER_CASE"},
    {0x8000120C, 2, "VXCKA_PIN_LOWER_CASE"},
    {0x80001501, 2, "VXCKA_PBA_MECHANISM"},
    {0x80001502, 2, "VXCKA_PBA_ITERATION"},
    {0x80001503, 5, "VXCKA_PBA_SALT"},
    {0x80001601, 2, "VXCKA_CACHE_PRIVATE"},
    {0x80001701, 2, "VXCKA_2NDAUTH_CREATE"},
    {0x220, 2, "CKA_OTP_FORMAT"},
    {0x221, 2, "CKA_OTP_LENGTH"},
    {0x223, 1, "CKA_OTP_USER_FRIENDLY_MODE"},
    {0x224, 2, "CKA_OTP_CHALLENGE_REQUIREMENT"},
    {0x225, 2, "CKA_OTP_TIME_REQUIREMENT"},
    {0x226, 2, "CKA_OTP_COUNTER_REQUIREMENT"},
    {0x227, 2, "CKA_OTP_PIN_REQUIREMENT"},
    {0x22E, 5, "CKA_OTP_COUNTER"},
    {0x22F, 4, "CKA_OTP_TIME"},
    {0x22A, 4, "CKA_OTP_USER_IDENTIFIER"},
    {0x22B, 4, "CKA_OTP_SERVICE_IDENTIFIER"},
    {0x22C, 5, "CKA_OTP_SERVICE_LOGO"},
    {0x22D, 4, "CKA_OTP_SERVICE_LOGO_TYPE"},
    {0x80001801, 2, "VXCKA_OTP_DURATION"},
    {0x80001802, 1, "VXCKA_OTP_MAY_SET_DURATION"},
    {0x8000120E, 1, "VXCKA_BATTERY_REPLACEABLE"},
    {0x8000120A, 2, "VXCKA_BATTERY_VALUE"},
    {0x8000120B, 2, "VXCKA_BATTERY_HW_WARN1"},
    {0x8000120C, 2, "VXCKA_BATTERY_HW_WARN2"},
    {0x8000120D, 2, "VXCKA_BATTERY_HW_WARN3"},
    {0, 0, nullptr},
};

namespace {

constexpr const char* kSource = "PKCS11/PkcsTemplate";

// The new node takes its neighbours from pos before pos->next is changed, otherwise the rest of
// the ring would be lost. Used with the head, it puts the newest node first.
inline void linkAfter(ListNode* pos, ListNode* n) noexcept {
  n->next = pos->next;
  n->prev = pos;
  pos->next->prev = n;
  pos->next = n;
}
inline void unlinkNode(ListNode* n) noexcept {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  // Pointing the node at itself makes a second unlink harmless.
  n->next = n->prev = n;
}

// Only memory marked as owned is released; inline storage and borrowed caller buffers stay. The
// data pointer is not reset, so a caller that keeps the node must give it a new value or null.
void freeOwned(TemplateAttr* a) noexcept {
  if (a->owned && a->data != nullptr) vxFreeMemory(a->data);
  a->owned = 0;
}

// A lower rank is a stronger error. Codes not listed, such as a device failure, rank -1 and so win
// over all the listed ones.
int errorRank(CK_RV rv) noexcept {
  switch (rv) {
    case CKR_ATTRIBUTE_SENSITIVE: return 0;
    case CKR_ATTRIBUTE_TYPE_INVALID: return 1;
    case CKR_BUFFER_TOO_SMALL: return 2;
    case CKR_OK: return 3;
    default: return -1;
  }
}

void mergeError(TemplateAttr* a, CK_RV rv) noexcept {
  // Only a stronger error replaces the stored one. A too small buffer (2) followed by a sensitive
  // attribute (0) ends as sensitive, and the reverse order gives the same. Between equal ranks the
  // first one stays.
  if (errorRank(a->error) > errorRank(rv)) a->error = static_cast<uint32_t>(rv);
}

// The copy through memcpy keeps the host's byte order and works at any alignment, which matters
// because values may lie in caller buffers.
void put32(unsigned char* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }
uint32_t get32(const void* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Interface value length of a node of a wide type holding len internal bytes.
CK_ULONG wideLen(int32_t len) noexcept { return CK_ULONG(len / 4) * sizeof(CK_ULONG); }

}  // namespace

void templAssertFail(const char* expr, const char* source) noexcept {
  std::fprintf(stderr, "Varnex: internal check failed: %s (%s)\n", expr, source);
  std::abort();
}
// Unlike assert, this check does not depend on NDEBUG. It guards against wrong use by the
// program's own code and ends the process, so it must not be used on conditions that an
// application can cause.
#define T_CHECK(e) ((e) ? (void)0 : templAssertFail(#e, kSource))

namespace {

// The rows by type for a binary search, made once: every attribute node
// asks for its type's format, so a walk over the table per question made
// each attribute operation pay for the whole table.
struct RowsByType {
  struct Entry {
    CK_ATTRIBUTE_TYPE type;
    int row;
  };
  Entry e[ATTRIBUTE_ROWS];
  RowsByType() noexcept {
    // The closing row with the null name is left out of the index; tFindAttrDef hands it out
    // separately.
    for (int i = 0; i < ATTRIBUTE_ROWS; ++i) e[i] = Entry{attributes[i].type, i};
    // The first row of a type that occurs twice comes first.
    std::sort(e, e + ATTRIBUTE_ROWS, [](const Entry& a, const Entry& b) {
      // Without the tie on the row number, std::sort could put either twin first. Type 0x8000120A
      // occurs as VXCKA_PIN_NUMBERS and later as VXCKA_BATTERY_VALUE; the lower row wins, so the
      // lookup gives the PIN name.
      return a.type != b.type ? a.type < b.type : a.row < b.row;
    });
  }
};

}  // namespace

// The index is built on the first call, and the language makes that initialization safe across
// threads. lower_bound lands on the first entry not below the type, hence on the first of two
// twins. An unlisted type gives the closing row, so the result is not null but its name is.
const AttributeDef* tFindAttrDef(CK_ATTRIBUTE_TYPE type) noexcept {
  static const RowsByType byType;
  const auto* end = byType.e + ATTRIBUTE_ROWS;
  const auto* it = std::lower_bound(
      byType.e, end, type, [](const RowsByType::Entry& a, CK_ATTRIBUTE_TYPE t) { return a.type < t; });
  if (it != end && it->type == type) return &attributes[it->row];
  return &attributes[ATTRIBUTE_ROWS];
}

uint32_t tGetAttrFormat(CK_ATTRIBUTE_TYPE type) noexcept {
  // Types that do not fit in 32 bits are answered before the lookup. An unlisted type within 32
  // bits gets format 0 from the closing row.
  if (type > 0xFFFFFFFFUL) return ATTR_FMT_UNKNOWN;
  return tFindAttrDef(type)->format;
}

// The buffer must hold at least 20 bytes and outlive the use of the result, because the name of an
// unlisted type is built there: 0x999 becomes a00000999. Listed types return the table's own
// string and leave the buffer untouched.
const char* tAttrName(CK_ATTRIBUTE_TYPE type, char* buf) noexcept {
  const AttributeDef* d = tFindAttrDef(type);
  if (d->name != nullptr && type <= 0xFFFFFFFFUL) return d->name;
  std::snprintf(buf, 20, "a%08lx", static_cast<unsigned long>(type));
  return buf;
}

bool tIsWideType(CK_ATTRIBUTE_TYPE type) noexcept {
  // The table lists CKA_ALLOWED_MECHANISMS as plain bytes, but its value is an array of CK_ULONG
  // mechanism types, so it needs the same width conversion as the integers.
  return type == CKA_ALLOWED_MECHANISMS || tGetAttrFormat(type) == ATTR_FMT_INT;
}

// ---- Nodes ------------------------------------------------------------------

void aInit(TemplateAttr* a, CK_ATTRIBUTE_TYPE type) noexcept {
  std::memset(a, 0, sizeof(*a));
  // A node linked to itself can be unlinked without being in a template.
  a->links.next = a->links.prev = &a->links;
  a->type = type;
  // Nodes start as adjusted; tImport clears the mark for those that come from a caller's array,
  // and tAdjusted reads it.
  a->adjusted = 1;
  // Booleans and integers point at their inline storage at once, so a value can be stored without
  // an allocation. The other formats start without data, which aStore treats as a question for the
  // length only.
  switch (tGetAttrFormat(type)) {
    case ATTR_FMT_BOOL: a->data = a->inl; a->size = 1; break;
    case ATTR_FMT_INT: a->data = a->inl; a->size = 4; break;
    default: break;
  }
}

// Drops the value but keeps the node, its type, its links and its adjusted mark. tFreeNode is the
// one that releases the node itself.
void aFree(TemplateAttr* a) noexcept {
  freeOwned(a);
  a->data = nullptr;
  a->size = 0;
  a->done = 0;
  a->error = 0;
}

CK_RV aAlloc(TemplateAttr* a, int32_t len) noexcept {
  freeOwned(a);
  a->done = 0;
  a->error = 0;
  if (len < 0) len = 0;
  a->size = len;
  // Values of up to 4 bytes live inside the node and longer ones on the heap: length 4 needs no
  // allocation, length 5 does. The owned mark is set only after the allocation succeeded, so a
  // failed node has null data and size 0 and can still be freed.
  if (len > 4) {
    a->data = vxAllocateMemory(len);
    if (a->data == nullptr) {
      a->size = 0;
      return CKR_HOST_MEMORY;
    }
    a->owned = 1;
  } else {
    a->data = a->inl;
  }
  return CKR_OK;
}

void aSet(TemplateAttr* a, CK_ULONG value) noexcept {
  uint32_t f = tGetAttrFormat(a->type);
  // Calling this for a type without a boolean or integer format ends the process.
  T_CHECK(f == ATTR_FMT_BOOL || f == ATTR_FMT_INT);
  freeOwned(a);
  a->done = 0;
  a->error = 0;
  // The node moves to its own storage, even if it pointed at a caller's buffer before. The
  // caller's memory is not written here; tExport copies the value out later because the two
  // addresses then differ.
  a->data = a->inl;
  if (f == ATTR_FMT_BOOL) {
    a->inl[0] = value ? 1 : 0;
    a->size = 1;
  } else {
    put32(a->inl, static_cast<uint32_t>(value));
    // Integers are kept as 32 bits inside, whatever the width of CK_ULONG; tImport and tExport do
    // the conversion.
    a->size = 4;
  }
}

// Returns 0 for a missing node, a failed one, one without data and a size other than 1 or 4, so a
// caller cannot tell these from a real 0. A single byte gives 1 for any nonzero value.
CK_ULONG aGet(const TemplateAttr* a) noexcept {
  if (a == nullptr || a->error != 0 || a->data == nullptr) return 0;
  if (a->size == 1) return *static_cast<const unsigned char*>(a->data) != 0 ? 1 : 0;
  if (a->size == 4) return get32(a->data);
  return 0;
}

void aStore(TemplateAttr* a, const void* data, int32_t len) noexcept {
  a->done = 1;
  // On entry size is the room available, on return the length of the value. With room for 10 and a
  // value of 128 bytes, size becomes 128, nothing is copied and the error is CKR_BUFFER_TOO_SMALL,
  // so tExport can report the length needed.
  int32_t capacity = a->size;
  a->size = len;
  if (a->data != nullptr) {
    if (capacity >= len) {
      // memmove allows the source to overlap the node's own data.
      if (len > 0 && data != nullptr) std::memmove(a->data, data, size_t(len));
    } else {
      vx::Trace t("PKCS11.template", "aStore");
      t.hex("a->type", a->type).out("Attribute buffer is small");
      mergeError(a, CKR_BUFFER_TOO_SMALL);
    }
  } else {
    a->error = 0;
  }
}

void aStore_value(TemplateAttr* a, CK_ULONG value) noexcept {
  // Writes one byte for a boolean and four for any other format, matching the sizes that aGet can
  // read.
  if (tGetAttrFormat(a->type) == ATTR_FMT_BOOL) {
    unsigned char b = value ? 1 : 0;
    aStore(a, &b, 1);
  } else {
    unsigned char v[4];
    put32(v, static_cast<uint32_t>(value));
    aStore(a, v, 4);
  }
}

void aStore_date(TemplateAttr* a, CK_DATE date) noexcept { aStore(a, &date, sizeof(date)); }
void aStore_ver(TemplateAttr* a, CK_VERSION version) noexcept { aStore(a, &version, sizeof(version)); }

// Stores the exponent in big-endian order without leading zeros, as a PKCS #11 big integer: 65537
// becomes the three bytes 01 00 01, and 0 becomes an empty value.
void aStore_pubExp(TemplateAttr* a, uint32_t value) noexcept {
  unsigned char b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  int skip = 0;
  while (skip < 4 && b[skip] == 0) ++skip;
  aStore(a, b + skip, 4 - skip);
}

void aError(TemplateAttr* a, CK_RV ckr) noexcept {
  mergeError(a, ckr);
  // Size -1 marks that there is no length to report, which tExport turns into
  // CK_UNAVAILABLE_INFORMATION. Other errors leave the size as it was.
  if (ckr == CKR_ATTRIBUTE_SENSITIVE || ckr == CKR_ATTRIBUTE_TYPE_INVALID) a->size = -1;
  a->done = 1;
}

void aBigInt(const TemplateAttr* a, const unsigned char** p, int32_t* len) noexcept {
  const unsigned char* d = static_cast<const unsigned char*>(a->data);
  int32_t n = a->size;
  // Null data and negative sizes are passed on unchanged, so callers must check both results
  // before reading.
  if (d == nullptr || n < 0) {
    *p = d;
    *len = n;
    return;
  }
  // Leading zeros are skipped by moving the pointer; it still points into the node's data and is
  // valid only as long as that is. A value of nothing but zeros ends with length 0.
  while (n > 0 && *d == 0) {
    ++d;
    --n;
  }
  *p = d;
  *len = n;
}

bool aEqu(const TemplateAttr* a, const TemplateAttr* b) noexcept {
  if (a->type != b->type) return false;
  const unsigned char* pa = static_cast<const unsigned char*>(a->data);
  const unsigned char* pb = static_cast<const unsigned char*>(b->data);
  int32_t la = a->size, lb = b->size;
  uint32_t f = tGetAttrFormat(a->type);
  // Big integers are compared by value, so 00 01 00 01 equals 01 00 01. Other formats must match
  // byte for byte, including their length.
  if (f == ATTR_FMT_BIGINT || f == ATTR_FMT_SECRET_BIGINT) {
    aBigInt(a, &pa, &la);
    aBigInt(b, &pb, &lb);
  }
  if (la != lb) return false;
  // Two empty values, or two with the same negative size, count as equal without looking at the
  // data. With a positive length, two length-only nodes are equal, while one with data and one
  // without are not.
  if (la <= 0) return true;
  if (pa == nullptr || pb == nullptr) return pa == pb;
  return std::memcmp(pa, pb, size_t(la)) == 0;
}

// ---- Templates --------------------------------------------------------------

void tInit(Template* t) noexcept { t->head.next = t->head.prev = &t->head; }

bool tIsEmpty(const Template* t) noexcept { return t->head.next == &t->head; }

size_t tCount(const Template* t) noexcept {
  size_t n = 0;
  for (const ListNode* p = t->head.next; p != &t->head; p = p->next) ++n;
  return n;
}

// Takes the node out of its ring without freeing it; the node then belongs to the caller, who can
// link it elsewhere or pass it to tFreeNode.
void tUnlink(TemplateAttr* a) noexcept { unlinkNode(&a->links); }
void tLinkFirst(Template* t, TemplateAttr* a) noexcept { linkAfter(&t->head, &a->links); }

// The node must be unlinked first, as its neighbours would otherwise keep pointing at it. Borrowed
// data is left to whoever owns it.
void tFreeNode(TemplateAttr* a) noexcept {
  freeOwned(a);
  vxFreeMemory(a);
}

// Puts the new node at the front and does not look for an existing one of the same type. With
// duplicates, tFind therefore meets the one added last.
CK_RV tAdd(Template* t, CK_ATTRIBUTE_TYPE type, TemplateAttr** node) noexcept {
  if (node != nullptr) *node = nullptr;
  auto* a = static_cast<TemplateAttr*>(vxAllocateMemory(sizeof(TemplateAttr)));
  if (a == nullptr) return CKR_HOST_MEMORY;
  aInit(a, type);
  linkAfter(&t->head, &a->links);
  if (node != nullptr) *node = a;
  return CKR_OK;
}

CK_RV tAddAttr(Template* t, CK_ATTRIBUTE_TYPE type, const void* data, int32_t len, TemplateAttr** node) noexcept {
  TemplateAttr* a = nullptr;
  CK_RV rv = tAdd(t, type, &a);
  if (rv != CKR_OK) {
    if (node != nullptr) *node = nullptr;
    return rv;
  }
  // The pointer is borrowed, not copied: the data must outlive the node, and a later aStore on the
  // node writes through it. For booleans and integers it replaces the inline storage set by aInit.
  a->data = const_cast<void*>(data);
  a->size = len;
  if (node != nullptr) *node = a;
  return CKR_OK;
}

CK_RV tAddAllocAttr(Template* t, CK_ATTRIBUTE_TYPE type, int32_t len, TemplateAttr** node) noexcept {
  TemplateAttr* a = nullptr;
  if (node != nullptr) *node = nullptr;
  CK_RV rv = tAdd(t, type, &a);
  if (rv != CKR_OK) return rv;
  rv = aAlloc(a, len);
  // The node is handed back even when the allocation failed. It stays linked in the template with
  // size 0, and tFree releases it with the rest.
  if (node != nullptr) *node = a;
  return rv;
}

CK_RV tAddValue(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG value, TemplateAttr** node) noexcept {
  TemplateAttr* a = nullptr;
  if (node != nullptr) *node = nullptr;
  CK_RV rv = tAdd(t, type, &a);
  if (rv != CKR_OK) return rv;
  // The type must have a boolean or integer format, since aSet ends the process for others.
  aSet(a, value);
  if (node != nullptr) *node = a;
  return CKR_OK;
}

TemplateAttr* tFind(Template* t, CK_ATTRIBUTE_TYPE type) noexcept {
  T_FOR_EACH(t, a) {
    if (a->type == type) return a;
  }
  return nullptr;
}

CK_ULONG tGet(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG defaultValue) noexcept {
  TemplateAttr* a = tFind(t, type);
  // The default applies only when the type is absent; a node that is present but failed or has no
  // data gives 0.
  return a == nullptr ? defaultValue : aGet(a);
}

void tSet(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG value) noexcept {
  TemplateAttr* a = tFind(t, type);
  // The type must already be in the template. Use tAddValue to create it, since a missing node
  // ends the process here.
  T_CHECK(a != nullptr);
  aSet(a, value);
}

bool tAdjusted(Template* t, CK_ATTRIBUTE_TYPE type) noexcept {
  TemplateAttr* a = tFind(t, type);
  T_CHECK(a != nullptr);
  return a->adjusted != 0;
}

uint32_t tGetPubExp(Template* t) noexcept {
  TemplateAttr* a = tFind(t, CKA_PUBLIC_EXPONENT);
  if (a == nullptr) return 0;
  const unsigned char* p;
  int32_t n;
  aBigInt(a, &p, &n);
  // Only exponents of one to four significant bytes fit the result; a missing, empty or longer one
  // gives 0.
  if (p == nullptr || n <= 0 || n > 4) return 0;
  uint32_t v = 0;
  // The bytes are read with the highest first: 01 00 01 runs through 1 and 256 to 65537.
  for (int32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Builds one node per entry, in reverse order because each goes to the front. On a failure the
// nodes made so far stay in the template, and the caller has to release them with tFree.
CK_RV tImport(Template* t, CK_ATTRIBUTE* array, CK_ULONG count) noexcept {
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& src = array[i];
    TemplateAttr* a = nullptr;
    CK_RV rv = tAdd(t, src.type, &a);
    if (rv != CKR_OK) return rv;
    a->adjusted = 0;
    // A capacity above what a node can describe is read as the largest one.
    int32_t len = src.ulValueLen > 0x7FFFFFFFUL ? 0x7FFFFFFF : int32_t(src.ulValueLen);
    if (!tIsWideType(src.type)) {
      // The node shares the caller's buffer, so aStore writes the answer straight into it and the
      // buffer must stay valid while the template is in use.
      a->data = src.pValue;
      a->size = len;
      continue;
    }
    // CK_ULONG-wide values become 32-bit values (see the header).
    CK_ULONG n = src.ulValueLen / sizeof(CK_ULONG);
    // A null pointer asks only for the length. The size is still turned into the internal form of
    // 4 bytes per element, capped at 0x1FFFFFFF elements, which is 0x7FFFFFFC bytes.
    if (src.pValue == nullptr) {
      a->data = nullptr;
      a->size = int32_t(n > 0x1FFFFFFFUL ? 0x7FFFFFFC : n * 4);
      continue;
    }
    if (n > 0x1FFFFFFFUL) n = 0x1FFFFFFF;
    // One element fits into the node, more need the heap. With an 8-byte CK_ULONG, a 24-byte
    // mechanism list has n = 3 and takes 12 bytes.
    if (n * 4 > 4) {
      rv = aAlloc(a, int32_t(n * 4));
      if (rv != CKR_OK) return rv;
      a->done = 0;
    } else {
      a->data = a->inl;
      a->size = int32_t(n * 4);
    }
    const unsigned char* in = static_cast<const unsigned char*>(src.pValue);
    unsigned char* out = static_cast<unsigned char*>(a->data);
    for (CK_ULONG k = 0; k < n; ++k) {
      CK_ULONG v;
      std::memcpy(&v, in + k * sizeof(CK_ULONG), sizeof(CK_ULONG));
      // Keeps the low 32 bits of each element. Wide nodes have their own copy, so the caller's
      // buffer is not touched until tExport.
      put32(out + k * 4, static_cast<uint32_t>(v));
    }
  }
  return CKR_OK;
}

void tExport(Template* t, CK_ATTRIBUTE* array, CK_ULONG count) noexcept {
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& dst = array[i];
    // Entries are matched by type, so the reversed order left by tImport does not matter.
    TemplateAttr* a = tFind(t, dst.type);
    if (a == nullptr) {
      dst.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      continue;
    }
    // The caller's capacity must be saved before the real length overwrites it.
    CK_ULONG capacity = dst.ulValueLen;
    // No length is known for a node without a value (sensitive, invalid
    // type) or one whose read failed otherwise: its size still holds the
    // caller's capacity. A too-small buffer reports the length it needs.
    if (a->size < 0 || (a->error != 0 && a->error != CKR_BUFFER_TOO_SMALL)) {
      dst.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      continue;
    }
    if (!tIsWideType(dst.type)) {
      dst.ulValueLen = CK_ULONG(a->size);
      // The value is copied only when it is a whole answer that lies elsewhere
      // and fits the caller's buffer; a node that shares the caller's buffer
      // already holds its value there.
      if (a->size > 0 && a->data != nullptr && dst.pValue != nullptr && a->data != dst.pValue &&
          a->error == 0 && CK_ULONG(a->size) <= capacity)
        std::memcpy(dst.pValue, a->data, size_t(a->size));
      continue;
    }
    CK_ULONG wlen = wideLen(a->size);
    // The length is set even when the value does not fit, so the caller learns what to allocate.
    // An internal size of 12 is reported as 24 where CK_ULONG has 8 bytes.
    dst.ulValueLen = wlen;
    if (wlen > 0 && a->data != nullptr && dst.pValue != nullptr && a->data != dst.pValue && a->error == 0 &&
        wlen <= capacity) {
      const unsigned char* in = static_cast<const unsigned char*>(a->data);
      unsigned char* out = static_cast<unsigned char*>(dst.pValue);
      for (int32_t k = 0; k < a->size / 4; ++k) {
        // Each 32-bit element is widened with zeros, so the upper half of a 64-bit CK_ULONG comes
        // out as 0.
        CK_ULONG v = get32(in + k * 4);
        std::memcpy(out + size_t(k) * sizeof(CK_ULONG), &v, sizeof(CK_ULONG));
      }
    }
  }
}

CK_RV tCopy(Template* dst, Template* src) noexcept {
  // The target is emptied first, so it must be initialized and must not be the source. The copy
  // has its own data, its nodes come out in reverse order, and errors and done marks are not
  // carried over. A failure leaves it partly filled.
  tFree(dst);
  T_FOR_EACH(src, s) {
    TemplateAttr* a = nullptr;
    CK_RV rv = tAddAllocAttr(dst, s->type, s->size < 0 ? 0 : s->size, &a);
    if (rv != CKR_OK) return rv;
    if (s->size > 0 && s->data != nullptr) std::memcpy(a->data, s->data, size_t(s->size));
    // Keeps the mark for a value without a known length, which was allocated as length 0 above.
    if (s->size < 0) a->size = -1;
    if (s->data == nullptr) {
      // A length-only node stays length-only.
      freeOwned(a);
      a->data = nullptr;
      a->size = s->size;
    }
    a->adjusted = s->adjusted;
  }
  return CKR_OK;
}

// Removes only the first node of the type and does nothing when there is none.
void tRemove(Template* t, CK_ATTRIBUTE_TYPE type) noexcept {
  TemplateAttr* a = tFind(t, type);
  if (a == nullptr) return;
  unlinkNode(&a->links);
  tFreeNode(a);
}

void tFree(Template* t) noexcept {
  while (t->head.next != &t->head) {
    // The cast relies on links being the first member of TemplateAttr. The head must have been set
    // up by tInit before; afterwards the template is empty and can be used again.
    auto* a = reinterpret_cast<TemplateAttr*>(t->head.next);
    unlinkNode(&a->links);
    tFreeNode(a);
  }
  tInit(t);
}

// The order of the nodes plays no part. The first loop compares the values; the second only looks
// for types that a lacks, since shared types were already compared.
bool tEqu(Template* a, Template* b) noexcept {
  T_FOR_EACH(a, x) {
    TemplateAttr* y = tFind(b, x->type);
    if (y == nullptr || !aEqu(x, y)) return false;
  }
  T_FOR_EACH(b, y) {
    if (tFind(a, y->type) == nullptr) return false;
  }
  return true;
}

// Returns 1 on success and 0 otherwise, and leaves the output untouched on failure. The date is
// taken in UTC and written as ASCII digits without a terminator: 86400 gives 1970, 01 and 02.
int timeToCkDate(CK_DATE* out, time_t time) noexcept {
  if (time < 0) return 0;
  struct tm tmv;
  if (gmtime_r(&time, &tmv) == nullptr) return 0;
  int year = tmv.tm_year + 1900;
  // CK_DATE has room for four year digits only.
  if (year > 9999) return 0;
  unsigned y = unsigned(year), m = unsigned(tmv.tm_mon + 1), d = unsigned(tmv.tm_mday);
  out->year[0] = CK_CHAR('0' + y / 1000);
  out->year[1] = CK_CHAR('0' + y / 100 % 10);
  out->year[2] = CK_CHAR('0' + y / 10 % 10);
  out->year[3] = CK_CHAR('0' + y % 10);
  out->month[0] = CK_CHAR('0' + m / 10);
  out->month[1] = CK_CHAR('0' + m % 10);
  out->day[0] = CK_CHAR('0' + d / 10);
  out->day[1] = CK_CHAR('0' + d % 10);
  return 1;
}

// ---- Loggers ----------------------------------------------------------------

namespace {

// The result is combined with the number flags in logValue; 0 means that the value has no name
// table.
uint32_t intTable(CK_ATTRIBUTE_TYPE type) noexcept {
  if (type == CKA_CLASS) return VXLOG_TABLE_CLASS;
  if (type == CKA_KEY_TYPE) return VXLOG_TABLE_KEYTYPE;
  return 0;
}

uint32_t clampLen(CK_ULONG n) noexcept { return n > 0xFFFFFFFFUL ? 0xFFFFFFFFu : uint32_t(n); }

// Logs one value by its format. wide: integers are CK_ULONG (interface form).
void logValue(VXLOG_HANDLE h, CK_ATTRIBUTE_TYPE type, const void* data, CK_ULONG len, bool wide) noexcept {
  char nb[24];
  const char* name = tAttrName(type, nb);
  uint32_t f = tGetAttrFormat(type);
  // A value is read as a boolean or number only if its length is exactly right for the format.
  // Otherwise it is logged as bytes, so a short buffer is not read past its end. The data pointer
  // must not be null here.
  if (f == ATTR_FMT_BOOL && len == 1) {
    vxLogNumber(h, name, VXLOG_BOOL, *static_cast<const unsigned char*>(data) != 0 ? 1 : 0);
  } else if (f == ATTR_FMT_INT && len == (wide ? sizeof(CK_ULONG) : 4)) {
    CK_ULONG v = 0;
    if (wide) std::memcpy(&v, data, sizeof(CK_ULONG));
    else v = get32(data);
    // The number is passed as a low and a high half. Widening to uint64_t first keeps the shift by
    // 32 defined where CK_ULONG has only 32 bits.
    vxLogNumber64(h, name, VXLOG_HEX | intTable(type), uint32_t(v), uint32_t(uint64_t(v) >> 32));
  } else if (f == ATTR_FMT_TEXT) {
    vxLogBuffer(h, name, VXLOG_TEXT, data, clampLen(len));
  } else {
    // Secret formats carry the VXLOG_SECRET flag; a new secret format has to be added to this
    // test, or its values would be logged as ordinary bytes.
    uint32_t ty = (f == ATTR_FMT_SECRET || f == ATTR_FMT_SECRET_BIGINT) ? (VXLOG_BYTES | VXLOG_SECRET) : VXLOG_BYTES;
    vxLogBuffer(h, name, ty, data, clampLen(len));
  }
}

}  // namespace

void logInAttr(VXLOG_HANDLE h, const void* node, void*) noexcept {
  if (h == 0 || node == nullptr) return;
  auto* a = static_cast<const TemplateAttr*>(node);
  char nb[24];
  // Logs the size alone, which before a read is the capacity offered; the data itself is not
  // looked at.
  vxLogNumber(h, tAttrName(a->type, nb), VXLOG_DEC, uint32_t(a->size));
}

void logOutAttr(VXLOG_HANDLE h, const void* node, void*) noexcept {
  if (h == 0 || node == nullptr) return;
  auto* a = static_cast<const TemplateAttr*>(node);
  char nb[24];
  char label[48];
  const char* name = tAttrName(a->type, nb);
  // The error is tested first because a failed node may still have a data pointer and a size that
  // do not describe a value. Names in square brackets mark a node that has only a length.
  if (a->error != 0) {
    std::snprintf(label, sizeof(label), "%s(err)", name);
    vxLogNumber(h, label, VXLOG_HEX | VXLOG_TABLE_CKR, a->error);
  } else if (a->data == nullptr || a->size < 0) {
    std::snprintf(label, sizeof(label), "[%s]", name);
    vxLogNumber(h, label, VXLOG_DEC, uint32_t(a->size));
  } else {
    logValue(h, a->type, a->data, CK_ULONG(a->size), false);
  }
}

void logInTemplate(VXLOG_HANDLE h, const void* array, void* count) noexcept {
  if (h == 0 || array == nullptr) return;
  auto* p = static_cast<const CK_ATTRIBUTE*>(array);
  // The count travels in the pointer argument as a number, not as an address, so it must not be
  // dereferenced.
  CK_ULONG n = CK_ULONG(reinterpret_cast<uintptr_t>(count));
  char nb[24];
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_ULONG l = p[i].ulValueLen;
    vxLogNumber64(h, tAttrName(p[i].type, nb), VXLOG_BOOL, uint32_t(l), uint32_t(uint64_t(l) >> 32));
  }
}

void logOutTemplate(VXLOG_HANDLE h, const void* array, void* count) noexcept {
  if (h == 0 || array == nullptr) return;
  auto* p = static_cast<const CK_ATTRIBUTE*>(array);
  CK_ULONG n = CK_ULONG(reinterpret_cast<uintptr_t>(count));
  char nb[24];
  char label[48];
  for (CK_ULONG i = 0; i < n; ++i) {
    // Entries without a buffer or without a known length are logged by length only, which keeps
    // logValue from reading through a null pointer or past a buffer.
    if (p[i].pValue == nullptr || p[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      std::snprintf(label, sizeof(label), "[%s]", tAttrName(p[i].type, nb));
      vxLogNumber(h, label, VXLOG_DEC, uint32_t(p[i].ulValueLen));
    } else {
      // The array is in interface form, so integers are read at the full width of CK_ULONG;
      // logOutAttr passes false for the 32-bit values inside nodes.
      logValue(h, p[i].type, p[i].pValue, p[i].ulValueLen, true);
    }
  }
}

void logMech(VXLOG_HANDLE h, const void* mechanism, void*) noexcept {
  if (h == 0 || mechanism == nullptr) return;
  auto* m = static_cast<const CK_MECHANISM*>(mechanism);
  vxLogNumber64(h, "s->mechanism", VXLOG_HEX | VXLOG_TABLE_MECH, uint32_t(m->mechanism),
                uint32_t(uint64_t(m->mechanism) >> 32));
  // The parameter is always flagged as secret, since nothing here tells what it holds for a given
  // mechanism.
  vxLogBuffer(h, "s->pParameter", VXLOG_BYTES | VXLOG_SECRET, m->pParameter, clampLen(m->ulParameterLen));
}
