// Attribute nodes and templates: answer rules, ownership, interface widths.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

#include "PKCS11/PkcsTemplate.h"

namespace {

// Ties tInit and tFree to scope, so the nodes are released even when a failing ASSERT_* returns
// from the middle of a test.
struct Tpl {
  Template t;
  Tpl() { tInit(&t); }
  ~Tpl() { tFree(&t); }
};

// Flattens the list into a vector of types, in the order T_FOR_EACH walks it, so one comparison
// checks both content and order.
std::vector<CK_ATTRIBUTE_TYPE> order(Template* t) {
  std::vector<CK_ATTRIBUTE_TYPE> v;
  T_FOR_EACH(t, a) v.push_back(a->type);
  return v;
}

}  // namespace

TEST(AttributeTable, RowsAndLookups) {
  // 134 rows then the zero row; every listed type has a known format.
  EXPECT_EQ(attributes[ATTRIBUTE_ROWS].type, 0u);
  EXPECT_EQ(attributes[ATTRIBUTE_ROWS].name, nullptr);
  EXPECT_EQ(tGetAttrFormat(CKA_CLASS), ATTR_FMT_INT);
  EXPECT_EQ(tGetAttrFormat(CKA_TOKEN), ATTR_FMT_BOOL);
  EXPECT_EQ(tGetAttrFormat(CKA_VALUE), ATTR_FMT_SECRET);
  EXPECT_EQ(tGetAttrFormat(CKA_MODULUS), ATTR_FMT_BIGINT);
  EXPECT_EQ(tGetAttrFormat(CKA_PRIME_1), ATTR_FMT_SECRET_BIGINT);
  EXPECT_EQ(tGetAttrFormat(VXCKA_2NDAUTH_PIN), ATTR_FMT_SECRET);
  // CKA_TRUSTED has no row, so its format is unknown, and tAttrName below has to build a name
  // instead: "a" plus eight hex digits, 0x86 giving "a00000086".
  EXPECT_EQ(tGetAttrFormat(CKA_TRUSTED), ATTR_FMT_UNKNOWN);
  // The low 32 bits are zero, the value of CKA_CLASS. A lookup that cut the type to 32 bits would
  // answer ATTR_FMT_INT here.
  EXPECT_EQ(tGetAttrFormat(0x100000000UL), ATTR_FMT_UNKNOWN);
  char buf[24];
  // Shared battery values are named after the PIN-policy row found first.
  EXPECT_STREQ(tAttrName(0x8000120B, buf), "VXCKA_PIN_UPPER_CASE");
  EXPECT_STREQ(tAttrName(CKA_TRUSTED, buf), "a00000086");
  EXPECT_TRUE(tIsWideType(CKA_KEY_TYPE));
  EXPECT_TRUE(tIsWideType(CKA_ALLOWED_MECHANISMS));
  EXPECT_FALSE(tIsWideType(CKA_LABEL));
  // Every listed type finds the first row that lists it; others the zero row.
  for (int i = 0; i < ATTRIBUTE_ROWS; ++i) {
    // A plain linear scan serves as the reference for tFindAttrDef. It stops at row i at the
    // latest, and earlier when the same type value is listed twice.
    int first = 0;
    while (attributes[first].type != attributes[i].type) ++first;
    EXPECT_EQ(tFindAttrDef(attributes[i].type), &attributes[first]) << "row " << i;
  }
  for (CK_ATTRIBUTE_TYPE t : {CK_ATTRIBUTE_TYPE(0x4), CK_ATTRIBUTE_TYPE(0x7FFFFFFF),
                              CK_ATTRIBUTE_TYPE(0xFFFFFFFF), CK_ATTRIBUTE_TYPE(0x100000000UL)})
    EXPECT_EQ(tFindAttrDef(t), &attributes[ATTRIBUTE_ROWS]);
}

TEST(Template, ImportListsReverseOrderAndBorrows) {
  char label[] = "abc";
  unsigned char id[2] = {1, 2};
  CK_ATTRIBUTE arr[] = {{CKA_LABEL, label, 3}, {CKA_ID, id, 2}};
  Tpl t;
  ASSERT_EQ(tImport(&t.t, arr, 2), CKR_OK);
  EXPECT_EQ(order(&t.t), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_ID, CKA_LABEL}));
  TemplateAttr* a = tFind(&t.t, CKA_LABEL);
  ASSERT_NE(a, nullptr);
  // Import keeps the caller's pointer rather than a copy, so the array's buffers must outlive the
  // template's use of them.
  EXPECT_EQ(a->data, label);
  EXPECT_EQ(a->owned, 0u);
  EXPECT_EQ(a->adjusted, 0u);
}

// A too-small caller buffer: the needed length comes back, the buffer and the
// bytes after it stay untouched, also through tExport.
TEST(Template, StoreIntoSmallBufferKeepsCanary) {
  // Eight bytes are offered to the template; the last four are the canary that a write past the
  // stated length would change.
  unsigned char buf[8 + 4];
  std::memset(buf, 0xA5, sizeof(buf));
  CK_ATTRIBUTE arr[] = {{CKA_LABEL, buf, 8}, {CKA_ID, nullptr, 0}};
  Tpl t;
  ASSERT_EQ(tImport(&t.t, arr, 2), CKR_OK);
  const char ten[] = "0123456789";
  aStore(tFind(&t.t, CKA_LABEL), ten, 10);
  aStore(tFind(&t.t, CKA_ID), ten, 10);
  EXPECT_EQ(tFind(&t.t, CKA_LABEL)->error, CKR_BUFFER_TOO_SMALL);
  // A null buffer is a length query, so the ten-byte answer is no error here, while the same
  // answer for CKA_LABEL is.
  EXPECT_EQ(tFind(&t.t, CKA_ID)->error, 0u);
  tExport(&t.t, arr, 2);
  EXPECT_EQ(arr[0].ulValueLen, 10u);
  EXPECT_EQ(arr[1].ulValueLen, 10u);
  for (unsigned char c : buf) EXPECT_EQ(c, 0xA5);
}

TEST(Template, StoreFitsAndExportsAbsentAsUnavailable) {
  unsigned char buf[16];
  std::memset(buf, 0xA5, sizeof(buf));
  CK_ATTRIBUTE arr[] = {{CKA_LABEL, buf, 10}};
  Tpl t;
  ASSERT_EQ(tImport(&t.t, arr, 1), CKR_OK);
  aStore(tFind(&t.t, CKA_LABEL), "abcd", 4);
  tExport(&t.t, arr, 1);
  EXPECT_EQ(arr[0].ulValueLen, 4u);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
  // Only the four stored bytes may change, although the caller offered ten.
  EXPECT_EQ(buf[4], 0xA5);

  // CKA_ID was never imported into this template. Export has to mark its length unavailable and
  // leave the caller's bytes alone.
  CK_ATTRIBUTE other[] = {{CKA_ID, buf + 8, 4}};
  tExport(&t.t, other, 1);
  EXPECT_EQ(other[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(buf[8], 0xA5);
}

// A node answered into a buffer of its own is copied out only when it fits.
TEST(Template, ExportNeverCopiesPastCallerBuffer) {
  Tpl t;
  TemplateAttr* a = nullptr;
  // The value lives in the node's own buffer, so no store has compared it with the caller's
  // length. tExport has to make that check itself: ten bytes against four.
  ASSERT_EQ(tAddAllocAttr(&t.t, CKA_LABEL, 10, &a), CKR_OK);
  std::memcpy(a->data, "0123456789", 10);
  unsigned char buf[4 + 4];
  std::memset(buf, 0xA5, sizeof(buf));
  CK_ATTRIBUTE arr[] = {{CKA_LABEL, buf, 4}};
  tExport(&t.t, arr, 1);
  EXPECT_EQ(arr[0].ulValueLen, 10u);
  for (unsigned char c : buf) EXPECT_EQ(c, 0xA5);
  CK_ATTRIBUTE big[] = {{CKA_LABEL, buf, sizeof(buf)}};
  // With size cut to 8 the value fills the caller's buffer exactly, which must still count as
  // fitting.
  a->size = 8;
  tExport(&t.t, big, 1);
  EXPECT_EQ(std::memcmp(buf, "01234567", 8), 0);
}

// Errors are ranked, and the higher one wins whichever comes first: buffer too small, then type
// invalid, then sensitive, then user not logged in. Only buffer too small keeps the size, because
// the caller needs that length; the others set it to -1.
TEST(Template, ErrorPriority) {
  struct Case {
    CK_RV first, second, expect;
    int32_t size;
  } cases[] = {
      {CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL, CKR_ATTRIBUTE_TYPE_INVALID, -1},
      {CKR_BUFFER_TOO_SMALL, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID, -1},
      {CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_SENSITIVE, -1},
      {CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_SENSITIVE, -1},
      {CKR_ATTRIBUTE_SENSITIVE, CKR_USER_NOT_LOGGED_IN, CKR_USER_NOT_LOGGED_IN, -1},
      {CKR_USER_NOT_LOGGED_IN, CKR_ATTRIBUTE_SENSITIVE, CKR_USER_NOT_LOGGED_IN, -1},
      {CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL, 5},
  };
  for (const Case& c : cases) {
    TemplateAttr a;
    aInit(&a, CKA_LABEL);
    a.size = 5;
    aError(&a, c.first);
    // Gives the second call a known needed length to start from: the second case must replace it
    // with -1, the last must leave it at 5.
    if (c.first == CKR_BUFFER_TOO_SMALL) a.size = 5;
    aError(&a, c.second);
    EXPECT_EQ(a.error, c.expect) << std::hex << c.first << " then " << c.second;
    EXPECT_EQ(a.done, 1u);
    EXPECT_EQ(a.size, c.size) << std::hex << c.first << " then " << c.second;
  }
}

TEST(Template, CompareValues) {
  // As big integers, 00 00 C1 and C1 are the same number, so the modulus comparison has to skip
  // leading zeros.
  const unsigned char m1[] = {0, 0, 0xC1}, m2[] = {0xC1}, b1[] = {0, 0xC1};
  Tpl t;
  TemplateAttr *x, *y;
  ASSERT_EQ(tAddAttr(&t.t, CKA_MODULUS, m1, 3, &x), CKR_OK);
  ASSERT_EQ(tAddAttr(&t.t, CKA_MODULUS, m2, 1, &y), CKR_OK);
  EXPECT_TRUE(aEqu(x, y));
  // CKA_ID is not a big integer, so the leading zero now counts and 00 C1 differs from C1.
  x->type = y->type = CKA_ID;
  x->data = const_cast<unsigned char*>(b1);
  x->size = 2;
  EXPECT_FALSE(aEqu(x, y));
  // Two nodes of size -1 are equal even though their data still differs, so the bytes must not be
  // compared.
  x->size = y->size = -1;
  EXPECT_TRUE(aEqu(x, y));
}

TEST(Template, GetSetAndDefaults) {
  Tpl t;
  EXPECT_EQ(tGet(&t.t, CKA_TOKEN, 1), 1u);
  TemplateAttr* a;
  ASSERT_EQ(tAddValue(&t.t, CKA_TOKEN, 1, &a), CKR_OK);
  EXPECT_EQ(tGet(&t.t, CKA_TOKEN, 0), 1u);
  aError(a, CKR_ATTRIBUTE_TYPE_INVALID);
  // A node that holds an error reads as 0, not as the default 1. The default is only for a type
  // that is absent.
  EXPECT_EQ(tGet(&t.t, CKA_TOKEN, 1), 0u);
  ASSERT_EQ(tAddValue(&t.t, CKA_KEY_TYPE, CKK_AES), CKR_OK);
  EXPECT_EQ(tGet(&t.t, CKA_KEY_TYPE, 0), CKK_AES);
  EXPECT_EQ(tFind(&t.t, CKA_KEY_TYPE)->size, 4);
  tSet(&t.t, CKA_KEY_TYPE, CKK_DES3);
  EXPECT_EQ(tGet(&t.t, CKA_KEY_TYPE, 0), CKK_DES3);
  EXPECT_TRUE(tAdjusted(&t.t, CKA_KEY_TYPE));
  tRemove(&t.t, CKA_KEY_TYPE);
  EXPECT_EQ(tFind(&t.t, CKA_KEY_TYPE), nullptr);
  // Removing a type that is no longer in the list has to be harmless.
  tRemove(&t.t, CKA_KEY_TYPE);
}

TEST(Template, PublicExponent) {
  Tpl t;
  EXPECT_EQ(tGetPubExp(&t.t), 0u);
  // Six bytes, but only three are significant: 01 00 01 is 65537. The limit applies to the value,
  // not to the stored length.
  const unsigned char e[] = {0, 0, 0, 1, 0, 1};
  ASSERT_EQ(tAddAttr(&t.t, CKA_PUBLIC_EXPONENT, e, 6, nullptr), CKR_OK);
  EXPECT_EQ(tGetPubExp(&t.t), 65537u);
  // This is 2^32 + 1. It does not fit 32 bits, so the result is 0 and not the truncated value 1.
  const unsigned char big[] = {1, 0, 0, 0, 1};
  tFind(&t.t, CKA_PUBLIC_EXPONENT)->data = const_cast<unsigned char*>(big);
  tFind(&t.t, CKA_PUBLIC_EXPONENT)->size = 5;
  EXPECT_EQ(tGetPubExp(&t.t), 0u);

  unsigned char out[4];
  CK_ATTRIBUTE arr[] = {{CKA_PUBLIC_EXPONENT, out, 4}};
  Tpl r;
  ASSERT_EQ(tImport(&r.t, arr, 1), CKR_OK);
  // The exponent is stored big-endian in its shortest form, 01 00 01, so three of the four bytes
  // are used. Zero, further down, becomes an empty value.
  aStore_pubExp(tFind(&r.t, CKA_PUBLIC_EXPONENT), 65537);
  tExport(&r.t, arr, 1);
  ASSERT_EQ(arr[0].ulValueLen, 3u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 1);
  aStore_pubExp(tFind(&r.t, CKA_PUBLIC_EXPONENT), 0);
  EXPECT_EQ(tFind(&r.t, CKA_PUBLIC_EXPONENT)->size, 0);
}

// CK_ULONG attributes are CK_ULONG wide at the interface and 32-bit inside.
TEST(Template, UlongAttributesRoundTripAtInterfaceWidth) {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_ULONG bits = 0;
  CK_ATTRIBUTE in[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_VALUE_LEN, &bits, sizeof(bits)}};
  Tpl t;
  ASSERT_EQ(tImport(&t.t, in, 2), CKR_OK);
  EXPECT_EQ(tGet(&t.t, CKA_CLASS, 99), CKO_SECRET_KEY);
  EXPECT_EQ(tFind(&t.t, CKA_CLASS)->size, 4);
  aStore_value(tFind(&t.t, CKA_VALUE_LEN), 0x12345678);
  // The upper halves start out non-zero, so an export that wrote just the 32-bit inner value would
  // leave 0xDEADBEEF there and fail the comparison.
  CK_ULONG outCls = 0xDEADBEEFDEADBEEFUL, outLen = 0xDEADBEEFDEADBEEFUL;
  CK_ATTRIBUTE out[] = {{CKA_CLASS, &outCls, sizeof(outCls)}, {CKA_VALUE_LEN, &outLen, sizeof(outLen)}};
  tExport(&t.t, out, 2);
  EXPECT_EQ(out[0].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(outCls, CKO_SECRET_KEY);
  EXPECT_EQ(out[1].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(outLen, 0x12345678u);

  // A length query and a too-small buffer for a CK_ULONG value.
  uint32_t small[2] = {0xA5A5A5A5, 0xA5A5A5A5};
  // Four bytes would hold the inner 32-bit value, but the buffer is judged by the interface width,
  // so CKA_MODULUS_BITS is refused and sizeof(CK_ULONG) reported.
  CK_ATTRIBUTE q[] = {{CKA_KEY_TYPE, nullptr, 0}, {CKA_MODULUS_BITS, small, 4}};
  Tpl r;
  ASSERT_EQ(tImport(&r.t, q, 2), CKR_OK);
  aStore_value(tFind(&r.t, CKA_KEY_TYPE), CKK_RSA);
  aStore_value(tFind(&r.t, CKA_MODULUS_BITS), 2048);
  EXPECT_EQ(tFind(&r.t, CKA_MODULUS_BITS)->error, CKR_BUFFER_TOO_SMALL);
  tExport(&r.t, q, 2);
  EXPECT_EQ(q[0].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(q[1].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(small[0], 0xA5A5A5A5u);
  EXPECT_EQ(small[1], 0xA5A5A5A5u);
}

TEST(Template, AllowedMechanismsWidened) {
  // Two entries are offered to the template; the third is a canary.
  CK_MECHANISM_TYPE mechs[3] = {1, 1, 0xA5A5};
  CK_ATTRIBUTE q[] = {{CKA_ALLOWED_MECHANISMS, mechs, 2 * sizeof(CK_MECHANISM_TYPE)}};
  Tpl t;
  ASSERT_EQ(tImport(&t.t, q, 1), CKR_OK);
  uint32_t v[1] = {uint32_t(CKM_HOTP)};
  // One 32-bit entry goes in, and one full CK_MECHANISM_TYPE must come out, with the length
  // counted in the wide form.
  aStore(tFind(&t.t, CKA_ALLOWED_MECHANISMS), v, 4);
  tExport(&t.t, q, 1);
  EXPECT_EQ(q[0].ulValueLen, sizeof(CK_MECHANISM_TYPE));
  EXPECT_EQ(mechs[0], CKM_HOTP);
  EXPECT_EQ(mechs[2], 0xA5A5u);
}

TEST(Template, CopyOwnsValuesAndKeepsAdjusted) {
  char label[] = "hello";
  CK_ATTRIBUTE arr[] = {{CKA_LABEL, label, 5}};
  Tpl src, dst;
  ASSERT_EQ(tImport(&src.t, arr, 1), CKR_OK);
  ASSERT_EQ(tAddValue(&src.t, CKA_TOKEN, 1), CKR_OK);
  // This attribute must be gone after tCopy, which replaces the target's list instead of adding to
  // it.
  ASSERT_EQ(tAddAttr(&dst.t, CKA_ID, "x", 1, nullptr), CKR_OK);
  ASSERT_EQ(tCopy(&dst.t, &src.t), CKR_OK);
  EXPECT_EQ(order(&dst.t), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_LABEL, CKA_TOKEN}));
  TemplateAttr* a = tFind(&dst.t, CKA_LABEL);
  EXPECT_NE(a->data, label);
  EXPECT_EQ(a->owned, 1u);
  EXPECT_EQ(a->adjusted, 0u);
  EXPECT_TRUE(tEqu(&src.t, &dst.t));
  // The source still borrows label, so this edit changes the source but must not reach the copy.
  label[0] = 'J';
  EXPECT_EQ(std::memcmp(a->data, "hello", 5), 0);
  EXPECT_FALSE(tEqu(&src.t, &dst.t));
  label[0] = 'h';
  EXPECT_EQ(tGet(&dst.t, CKA_TOKEN, 0), 1u);
  EXPECT_TRUE(tAdjusted(&dst.t, CKA_TOKEN));
  tRemove(&dst.t, CKA_TOKEN);
  // Checked in both directions, since a walk over the shorter list alone would find a match for
  // each of its nodes.
  EXPECT_FALSE(tEqu(&src.t, &dst.t));
  EXPECT_FALSE(tEqu(&dst.t, &src.t));
}

TEST(Template, AllocAndStoreOnOwnedBuffer) {
  Tpl t;
  TemplateAttr* a;
  ASSERT_EQ(tAddAllocAttr(&t.t, CKA_VALUE, 32, &a), CKR_OK);
  EXPECT_EQ(a->owned, 1u);
  aStore(a, "0123456789", 10);
  EXPECT_EQ(a->size, 10);
  EXPECT_EQ(a->error, 0u);
  // Three bytes fit into the node's inline storage, so data points into the node itself and
  // nothing is owned. A bytewise copy of such a node would still point at the original.
  ASSERT_EQ(aAlloc(a, 3), CKR_OK);
  EXPECT_EQ(a->owned, 0u);
  EXPECT_EQ(a->data, a->inl);
  aFree(a);
  EXPECT_EQ(a->data, nullptr);
}

TEST(Template, HeapExhaustion) {
  // The heap hook is global. The checks up to the reset use EXPECT_*, which does not return early,
  // so later tests get the normal heap back.
  vx::setSystemHeap([](size_t) -> void* { return nullptr; }, nullptr);
  Tpl t;
  // A non-null start value shows that tAdd clears the output pointer when it fails.
  TemplateAttr* a = reinterpret_cast<TemplateAttr*>(1);
  EXPECT_EQ(tAdd(&t.t, CKA_LABEL, &a), CKR_HOST_MEMORY);
  EXPECT_EQ(a, nullptr);
  CK_ATTRIBUTE arr[] = {{CKA_LABEL, nullptr, 0}};
  EXPECT_EQ(tImport(&t.t, arr, 1), CKR_HOST_MEMORY);
  vx::setSystemHeap(nullptr, nullptr);
}

TEST(Template, TimeToCkDate) {
  // CK_DATE holds bare digits without terminators, hence memcmp with explicit lengths.
  CK_DATE d;
  // 2021-03-07 12:00:00 UTC
  ASSERT_EQ(timeToCkDate(&d, 1615118400), 1);
  EXPECT_EQ(std::memcmp(d.year, "2021", 4), 0);
  EXPECT_EQ(std::memcmp(d.month, "03", 2), 0);
  EXPECT_EQ(std::memcmp(d.day, "07", 2), 0);
  // The filler shows that a refused time, here a negative one, leaves the output as it was.
  std::memset(&d, 'x', sizeof(d));
  EXPECT_EQ(timeToCkDate(&d, -1), 0);
  EXPECT_EQ(d.year[0], 'x');
}

TEST(Template, LoggersTakeNullHandle) {
  // With no trace record (handle 0) the loggers return before they look at
  // the template: here it lies in a page that cannot be read.
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // PROT_NONE makes any access to the page fault, which turns a stray read into a visible crash.
  void* page = ::mmap(nullptr, size_t(pageSize), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  void* one = reinterpret_cast<void*>(uintptr_t(1));
  auto clean = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; };
  auto notClean = [&](int status) { return !clean(status); };
  // EXPECT_EXIT runs the calls in a child process, so a fault ends the child and not the test run.
  // Reaching _Exit(0) proves that neither logger touched the page.
  EXPECT_EXIT((logInTemplate(0, page, one), logOutTemplate(0, page, one), std::_Exit(0)), clean, "");
  // A record's handle makes them read it (so the page shows a read).
  EXPECT_EXIT((logInTemplate(1, page, one), std::_Exit(0)), notClean, "");
  EXPECT_EXIT((logOutTemplate(1, page, one), std::_Exit(0)), notClean, "");
  ::munmap(page, size_t(pageSize));
}
