// Attribute table, attribute nodes and templates of the object layer.
//
// Every attribute that crosses the object layer travels in a Template: a list
// of TemplateAttr nodes, one per attribute type, each carrying the value (or
// only its length), whether the node owns the value's buffer, and the
// per-attribute answer state.
//
// Value widths. Inside a Template an integer attribute (format 2) is a 32-bit
// value of 4 bytes, and CKA_ALLOWED_MECHANISMS is an array of 32-bit mechanism
// types, as token engines and token files hold them. At the PKCS#11 interface
// (CK_ATTRIBUTE arrays) the same values are CK_ULONG wide. tImport narrows
// them, tExport widens them again, and templCheckFormat (classdef.h) refuses
// interface values that do not fit 32 bits. So CK_ATTRIBUTE arrays are always
// in the interface form, Templates always in the internal form.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <ctime>

#include "TOOL/memory.h"
#include "varnex/vxck.h"
#include "varnex/vxlog.h"

// ---- Attribute table --------------------------------------------------------

enum : uint32_t {
  ATTR_FMT_UNKNOWN = 0,
  ATTR_FMT_BOOL = 1,        // CK_BBOOL, exactly 1 byte
  ATTR_FMT_INT = 2,         // 32-bit integer, 4 bytes inside (CK_ULONG at the interface)
  ATTR_FMT_TEXT = 4,        // text and CK_DATE
  ATTR_FMT_BYTES = 5,       // byte string
  ATTR_FMT_SECRET = 6,      // secret byte string
  ATTR_FMT_BIGINT = 7,      // big-endian integer, public
  ATTR_FMT_SECRET_BIGINT = 8,  // big-endian integer, secret
};

struct AttributeDef {
  uint32_t type;
  uint32_t format;
  const char* name;
};

// 134 rows followed by one all-zero row.
extern const AttributeDef attributes[];
constexpr int ATTRIBUTE_ROWS = 134;

// The first row of the type (the zero row for unknown types).
const AttributeDef* tFindAttrDef(CK_ATTRIBUTE_TYPE type) noexcept;
// Format code of the type (0 when unknown).
uint32_t tGetAttrFormat(CK_ATTRIBUTE_TYPE type) noexcept;
// The log name of the type: the table name, or "a%08lx" written into buf
// (at least 12 bytes).
const char* tAttrName(CK_ATTRIBUTE_TYPE type, char* buf) noexcept;
// True for the types whose values are CK_ULONG wide at the interface and
// 32 bits wide inside (format 2 and CKA_ALLOWED_MECHANISMS).
bool tIsWideType(CK_ATTRIBUTE_TYPE type) noexcept;

// ---- Nodes and templates ----------------------------------------------------

struct TemplateAttr {
  ListNode links;           // place in the template list
  CK_ATTRIBUTE_TYPE type;
  void* data;               // value buffer, or null (length only)
  int32_t size;             // value length; capacity for a reader; -1 unavailable
  uint32_t owned;           // data is a heap block this node frees
  uint32_t done;            // answered (value stored or error recorded)
  uint32_t adjusted;        // added by the system, not given by the caller
  uint32_t error;           // per-attribute CKR_* value, 0 for none
  unsigned char inl[4];     // storage of boolean and integer values
};

struct Template {
  ListNode head;
};

// Iteration over the nodes of a template, first to last.
inline TemplateAttr* tFirst(Template* t) noexcept {
  return t->head.next == &t->head ? nullptr : reinterpret_cast<TemplateAttr*>(t->head.next);
}
inline TemplateAttr* tNext(Template* t, TemplateAttr* a) noexcept {
  return a->links.next == &t->head ? nullptr : reinterpret_cast<TemplateAttr*>(a->links.next);
}
#define T_FOR_EACH(t, a) for (TemplateAttr* a = tFirst(t); a != nullptr; a = tNext((t), a))

void aInit(TemplateAttr* a, CK_ATTRIBUTE_TYPE type) noexcept;
void aFree(TemplateAttr* a) noexcept;
CK_RV aAlloc(TemplateAttr* a, int32_t len) noexcept;
void aSet(TemplateAttr* a, CK_ULONG value) noexcept;
CK_ULONG aGet(const TemplateAttr* a) noexcept;
void aStore(TemplateAttr* a, const void* data, int32_t len) noexcept;
void aStore_value(TemplateAttr* a, CK_ULONG value) noexcept;
void aStore_date(TemplateAttr* a, CK_DATE date) noexcept;
void aStore_ver(TemplateAttr* a, CK_VERSION version) noexcept;
void aStore_pubExp(TemplateAttr* a, uint32_t value) noexcept;
void aError(TemplateAttr* a, CK_RV ckr) noexcept;
bool aEqu(const TemplateAttr* a, const TemplateAttr* b) noexcept;

void tInit(Template* t) noexcept;
bool tIsEmpty(const Template* t) noexcept;
CK_RV tAdd(Template* t, CK_ATTRIBUTE_TYPE type, TemplateAttr** node) noexcept;
CK_RV tAddAttr(Template* t, CK_ATTRIBUTE_TYPE type, const void* data, int32_t len, TemplateAttr** node) noexcept;
CK_RV tAddAllocAttr(Template* t, CK_ATTRIBUTE_TYPE type, int32_t len, TemplateAttr** node) noexcept;
CK_RV tAddValue(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG value, TemplateAttr** node = nullptr) noexcept;
TemplateAttr* tFind(Template* t, CK_ATTRIBUTE_TYPE type) noexcept;
CK_ULONG tGet(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG defaultValue) noexcept;
void tSet(Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG value) noexcept;
bool tAdjusted(Template* t, CK_ATTRIBUTE_TYPE type) noexcept;
uint32_t tGetPubExp(Template* t) noexcept;
CK_RV tImport(Template* t, CK_ATTRIBUTE* array, CK_ULONG count) noexcept;
// A too-small caller buffer reports the length it needs; a node without a
// value or with another failure reports CK_UNAVAILABLE_INFORMATION.
void tExport(Template* t, CK_ATTRIBUTE* array, CK_ULONG count) noexcept;
CK_RV tCopy(Template* dst, Template* src) noexcept;
void tRemove(Template* t, CK_ATTRIBUTE_TYPE type) noexcept;
void tFree(Template* t) noexcept;
bool tEqu(Template* a, Template* b) noexcept;
// Unlinks a node from its template without freeing it / links it first.
void tUnlink(TemplateAttr* a) noexcept;
void tLinkFirst(Template* t, TemplateAttr* a) noexcept;
// Frees one unlinked node and its owned buffer.
void tFreeNode(TemplateAttr* a) noexcept;
// Number of nodes.
size_t tCount(const Template* t) noexcept;

// The value of a big-integer node without its leading zero bytes.
void aBigInt(const TemplateAttr* a, const unsigned char** p, int32_t* len) noexcept;

// Writes a time as the 8 ASCII digits of a CK_DATE (YYYYMMDD, UTC); 1, or 0
// with nothing written when the time cannot be converted.
int timeToCkDate(CK_DATE* out, time_t time) noexcept;

// Internal consistency failure of the template layer: stops the process.
[[noreturn]] void templAssertFail(const char* expr, const char* source) noexcept;

// ---- Exported template loggers (vxLogStruct callbacks) ----------------------

VX_API void logInAttr(VXLOG_HANDLE h, const void* node, void* ignored) VX_NOEXCEPT;
VX_API void logOutAttr(VXLOG_HANDLE h, const void* node, void* ignored) VX_NOEXCEPT;
// count is passed as the callback argument ((void*)(uintptr_t)count).
VX_API void logInTemplate(VXLOG_HANDLE h, const void* array, void* count) VX_NOEXCEPT;
VX_API void logOutTemplate(VXLOG_HANDLE h, const void* array, void* count) VX_NOEXCEPT;
VX_API void logMech(VXLOG_HANDLE h, const void* mechanism, void* ignored) VX_NOEXCEPT;

// RAII owner of a template: frees it on scope exit.
struct TemplateHolder {
  Template t;
  TemplateHolder() noexcept { tInit(&t); }
  ~TemplateHolder() { tFree(&t); }
  TemplateHolder(const TemplateHolder&) = delete;
  TemplateHolder& operator=(const TemplateHolder&) = delete;
  Template* get() noexcept { return &t; }
};
