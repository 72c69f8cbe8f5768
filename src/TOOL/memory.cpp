// The module's heap discipline (size in front, wipe on free), intrusive lists,
// pointer lists and the text-keyed open-addressing hash table.
#include "TOOL/memory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string.h>  // explicit_bzero

#include "varnex/vxdefs.h"

namespace {

// An internal invariant failed: report the expression and the source, stop.
[[noreturn]] void assertionFailed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "Varnex: assertion failed: %s (%s:%d)\n", expr, file, line);
  std::fflush(stderr);
  std::abort();
}

#define VX_CHECK(e) ((e) ? (void)0 : assertionFailed(#e, __FILE__, __LINE__))

void* systemMalloc(size_t n) { return std::malloc(n); }
void systemFree(void* p) { std::free(p); }

std::atomic<vx::SystemAllocFn> gSystemAlloc{systemMalloc};
std::atomic<vx::SystemFreeFn> gSystemFree{systemFree};

// The header in front of every block: the payload stays aligned for any type
// and the size sits in the word right before the payload.
constexpr size_t kHeader = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;
static_assert(kHeader >= sizeof(long), "the size fits in the header");

// With a 16-byte header and an 8-byte long, the size lies in bytes 8 to 15 of the raw block. The
// pointer must come from vxAllocateMemory, or the word read is not a size.
long& blockSize(void* payload) {
  return *reinterpret_cast<long*>(static_cast<unsigned char*>(payload) - sizeof(long));
}

}  // namespace

namespace vx {
// A block is released by the function set at that moment, not the one set when it was allocated.
// Change the pair while no block is live, or to functions that can release the old ones.
void setSystemHeap(SystemAllocFn alloc, SystemFreeFn release) noexcept {
  gSystemAlloc.store(alloc != nullptr ? alloc : systemMalloc);
  gSystemFree.store(release != nullptr ? release : systemFree);
}
}  // namespace vx

// ---- Memory -------------------------------------------------------------------

extern "C" VX_EXPORT void* vxAllocateMemory(long size) noexcept {
  // The upper bound keeps header plus size within PTRDIFF_MAX. Zero and negative sizes give null.
  if (size < 1 || static_cast<unsigned long>(size) > PTRDIFF_MAX - kHeader) return nullptr;
  auto* raw = static_cast<unsigned char*>(gSystemAlloc.load(std::memory_order_relaxed)(kHeader + size_t(size)));
  if (raw == nullptr) return nullptr;
  void* payload = raw + kHeader;
  blockSize(payload) = size;
  return payload;
}

extern "C" VX_EXPORT void vxFreeMemory(void* p) noexcept {
  if (p == nullptr) return;
  // Has to be read before the wipe, which clears the header too. explicit_bzero is used because a
  // compiler may drop a plain memset right before a free.
  long n = blockSize(p);
  if (n > 0) ::explicit_bzero(p, size_t(n));
  ::explicit_bzero(static_cast<unsigned char*>(p) - kHeader, kHeader);
  gSystemFree.load(std::memory_order_relaxed)(static_cast<unsigned char*>(p) - kHeader);
}

extern "C" VX_EXPORT unsigned long vxZeroMemory(void* p, long n) noexcept {
  if (n < 0 || (p == nullptr && n != 0)) return VX_E_BAD_ARGUMENT;
  if (n > 0) ::explicit_bzero(p, size_t(n));
  return VX_OK;
}

// ---- Lists --------------------------------------------------------------------

void listInit(ListNode* pList) {
  // Lists are circular with the head as a node of its own: an empty list points to itself, so
  // inserting and removing need no special case for the ends.
  VX_CHECK(pList);
  pList->next = pList;
  pList->prev = pList;
}

void listInsertAfter(ListNode* pAfter, ListNode* pNode) {
  VX_CHECK(pAfter);
  VX_CHECK(pNode);
  VX_CHECK(pAfter->next);
  // pAfter->next is still needed for the successor's back link and is therefore overwritten last.
  pNode->next = pAfter->next;
  pNode->prev = pAfter;
  pAfter->next->prev = pNode;
  pAfter->next = pNode;
}

// With the list head as pBefore, the node becomes the last one.
void listInsertBefore(ListNode* pNode, ListNode* pBefore) {
  VX_CHECK(pNode);
  VX_CHECK(pBefore);
  VX_CHECK(pBefore->prev);
  pNode->prev = pBefore->prev;
  pNode->next = pBefore;
  pBefore->prev->next = pNode;
  pBefore->prev = pNode;
}

// The node keeps its old links, so removing it twice would write into its former neighbours again.
void listRemove(ListNode* pNode) {
  VX_CHECK(pNode);
  VX_CHECK(pNode->next);
  VX_CHECK(pNode->prev);
  pNode->prev->next = pNode->next;
  pNode->next->prev = pNode->prev;
}

// Splices the whole chain to the end of the target without visiting the nodes: [1,2] and [3,4]
// become [1,2,3,4]. The lists must be different ones, since the source is emptied at the end.
void listMoveAll(ListNode* to, ListNode* from) {
  VX_CHECK(to);
  VX_CHECK(from);
  if (from->next != from) {
    ListNode* first = from->next;
    ListNode* last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
  }
  listInit(from);
}

ListNode* listRemoveFirst(ListNode* pList) {
  VX_CHECK(pList);
  VX_CHECK(pList->next);
  ListNode* n = pList->next;
  if (n == pList) return nullptr;
  listRemove(n);
  return n;
}

ListNode* listRemoveLast(ListNode* pList) {
  VX_CHECK(pList);
  VX_CHECK(pList->prev);
  ListNode* n = pList->prev;
  if (n == pList) return nullptr;
  listRemove(n);
  return n;
}

// offset is the distance from the start of the block to its embedded node: with offset 24, a node
// at 0x1018 frees the block at 0x1000. Each node is unlinked before its block goes.
void listFreeAllByOffset(ListNode* pList, size_t offset) {
  VX_CHECK(pList);
  while (ListNode* n = listRemoveFirst(pList)) vxFreeMemory(reinterpret_cast<unsigned char*>(n) - offset);
}

size_t listSize(const ListNode* pList) {
  VX_CHECK(pList);
  size_t count = 0;
  for (const ListNode* n = pList->next; n != pList; n = n->next) {
    VX_CHECK(n);
    ++count;
  }
  return count;
}

// ---- Pointer lists -------------------------------------------------------------

static PtrListNode* newPtrNode(uintptr_t value) {
  auto* node = static_cast<PtrListNode*>(vxAllocateMemory(long(sizeof(PtrListNode))));
  if (node != nullptr) {
    node->link.next = node->link.prev = nullptr;
    node->value = value;
  }
  return node;
}

unsigned long ptrListInsertAfter(ListNode* pAfter, uintptr_t value) {
  VX_CHECK(pAfter);
  PtrListNode* node = newPtrNode(value);
  if (node == nullptr) return VX_E_NO_MEMORY;
  listInsertAfter(pAfter, &node->link);
  return VX_OK;
}

unsigned long ptrListInsertBefore(uintptr_t value, ListNode* pBefore) {
  VX_CHECK(pBefore);
  PtrListNode* node = newPtrNode(value);
  if (node == nullptr) return VX_E_NO_MEMORY;
  listInsertBefore(&node->link, pBefore);
  return VX_OK;
}

PtrListNode* ptrListFind(ListNode* pList, uintptr_t value) {
  VX_CHECK(pList);
  for (ListNode* n = pList->next; n != pList; n = n->next) {
    VX_CHECK(n);
    // The cast relies on link being the first member of PtrListNode.
    auto* p = reinterpret_cast<PtrListNode*>(n);
    if (p->value == value) return p;
  }
  return nullptr;
}

// ---- Hash table -----------------------------------------------------------------

const uint32_t htPrimes[HT_PRIME_COUNT] = {
    0,       53,       97,       193,      389,      769,       1543,      3079,
    6151,    12289,    24593,    49157,    98317,    196613,    393241,    786433,
    1572869, 3145739,  6291469,  12582917, 25165843, 50331653,  100663319};

// The position is mixed in, so order counts: "ab" gives 59461 + 60075 = 119536 and "ba" 60074 +
// 59460 = 119534. Signed bytes make the result the same whether or not plain char is signed.
uint32_t htHashString(const char* key) {
  VX_CHECK(key);
  uint32_t h = 0;
  for (uint32_t i = 0; key[i] != '\0'; ++i) {
    int32_t c = static_cast<signed char>(key[i]);
    h += static_cast<uint32_t>(c * 613) ^ i;
  }
  return h;
}

namespace {

// Probes for key. Returns the answering slot or null (see htInsert).
HtSlot* probe(const HashTable* t, uint32_t hash, const char* key, bool forInsert) {
  uint32_t p = htPrimes[t->power];
  // A table without an array answers null, which makes htInsert grow it first.
  if (p == 0 || t->slotArray == nullptr) return nullptr;
  HtSlot* firstDeleted = nullptr;
  uint32_t index = hash % p;
  for (uint32_t k = 0; k < p; ++k) {
    HtSlot* s = &t->slotArray[index];
    if (s->state == HT_SLOT_USED) {
      if (s->hash == hash && std::strcmp(s->key, key) == 0) return s;
    } else if (s->state == HT_SLOT_DELETED) {
      // The search goes on past a deleted slot, because the key may still stand further along;
      // taking the slot at once could store a duplicate.
      if (firstDeleted == nullptr) firstDeleted = s;
    } else {
      return (forInsert && firstDeleted != nullptr) ? firstDeleted : s;
    }
    // The steps grow by one, giving offsets 0, 1, 3, 6, 10 from the start. For a prime p they
    // reach (p + 1) / 2 different slots, 27 of 53, so null can come back while empty slots remain;
    // htInsert then grows the table.
    index = uint32_t((uint64_t(index) + k + 1) % p);
  }
  return nullptr;
}

// Builds the next larger array aside and replaces the old one at the end, so a failure leaves the
// table untouched. Deleted slots are not carried over. Fails with VX_E_NO_MEMORY at the last prime
// as well.
unsigned long grow(HashTable* t) {
  if (t->power + 1 >= uint32_t(HT_PRIME_COUNT)) return VX_E_NO_MEMORY;
  uint32_t newPower = t->power + 1;
  uint32_t newCount = htPrimes[newPower];
  auto* slots = static_cast<HtSlot*>(vxAllocateMemory(long(sizeof(HtSlot) * newCount)));
  if (slots == nullptr) return VX_E_NO_MEMORY;
  std::memset(slots, 0, sizeof(HtSlot) * newCount);

  HashTable next{slots, newPower, 0};
  uint32_t oldCount = htPrimes[t->power];
  for (uint32_t i = 0; i < oldCount && t->slotArray != nullptr; ++i) {
    HtSlot& s = t->slotArray[i];
    if (s.state == HT_SLOT_USED) {
      uint32_t h = htHashString(s.key);
      HtSlot* d = probe(&next, h, s.key, false);
      VX_CHECK(d != nullptr && d->state == HT_SLOT_EMPTY);
      *d = HtSlot{HT_SLOT_USED, h, s.key, s.value};
      ++next.count;
    } else if (s.state == HT_SLOT_DELETED) {
      VX_CHECK(s.key == nullptr);
    }
  }
  VX_CHECK(next.count == t->count);
  // The key copies moved to the new array; only the old array itself goes.
  if (t->slotArray != nullptr) vxFreeMemory(t->slotArray);
  *t = next;
  return VX_OK;
}

}  // namespace

// Allocates nothing; the first insertion brings the 53-slot array. A filled table needs htFree
// instead, or its array and keys are lost.
void htInit(HashTable* table) {
  VX_CHECK(table);
  table->slotArray = nullptr;
  table->power = 0;
  table->count = 0;
}

unsigned long htInsert(HashTable* table, const char* key, uintptr_t value) {
  VX_CHECK(table);
  VX_CHECK(key);
  uint32_t hash = htHashString(key);
  HtSlot* s = probe(table, hash, key, true);
  while (s == nullptr) {
    unsigned long rv = grow(table);
    if (rv != VX_OK) return rv;
    s = probe(table, hash, key, true);
  }
  if (s->state == HT_SLOT_USED) return VX_E_ALREADY_EXISTS;

  size_t len = std::strlen(key) + 1;
  auto* copy = static_cast<char*>(vxAllocateMemory(long(len)));
  if (copy == nullptr) return VX_E_NO_MEMORY;
  std::memcpy(copy, key, len);

  // The slot may have been empty or deleted, and undoing the insertion has to restore that exact
  // state.
  const HtSlot before = *s;
  *s = HtSlot{HT_SLOT_USED, hash, copy, value};
  ++table->count;

  // 53 * 3 / 4 is 39, so the 40th key moves the table to 97 slots. After a successful grow, s
  // points into the freed array.
  if (table->count > htPrimes[table->power] * 3 / 4) {
    HtSlot* placed = s;
    unsigned long rv = grow(table);
    if (rv != VX_OK) {
      // The table could not grow: take the insertion back so that a reported
      // failure leaves the table as it was and never holds the caller's value.
      *placed = before;
      --table->count;
      vxFreeMemory(copy);
      return rv;
    }
  }
  return VX_OK;
}

// A stored value of 0 looks the same as a missing key, so callers that need to tell them apart
// must store nonzero values.
uintptr_t htFind(const HashTable* table, const char* key) {
  VX_CHECK(table);
  VX_CHECK(key);
  HtSlot* s = probe(table, htHashString(key), key, false);
  return (s != nullptr && s->state == HT_SLOT_USED) ? s->value : 0;
}

void htRemove(HashTable* table, const char* key) {
  VX_CHECK(table);
  VX_CHECK(key);
  HtSlot* s = probe(table, htHashString(key), key, false);
  if (s == nullptr || s->state != HT_SLOT_USED) return;
  vxFreeMemory(s->key);
  s->key = nullptr;
  s->value = 0;
  // Marking the slot empty would end the probe here and hide keys placed further along the same
  // path. The null key is what grow checks and what keeps htFree from freeing it again.
  s->state = HT_SLOT_DELETED;
  VX_CHECK(table->count > 0);
  --table->count;
}

// Start with null, then pass the last result; the order is that of the slots. Removing the current
// key between calls is fine, but an insertion may grow the table and leave prev pointing into a
// freed array.
HtSlot* htEnum(const HashTable* table, const HtSlot* prev) {
  VX_CHECK(table);
  if (table->slotArray == nullptr) return nullptr;
  uint32_t n = htPrimes[table->power];
  uint32_t i = 0;
  if (prev != nullptr) {
    VX_CHECK(prev >= table->slotArray && prev < table->slotArray + n);
    i = uint32_t(prev - table->slotArray) + 1;
  }
  for (; i < n; ++i)
    if (table->slotArray[i].state == HT_SLOT_USED) return &table->slotArray[i];
  return nullptr;
}

void htFree(HashTable* table) {
  VX_CHECK(table);
  if (table->slotArray != nullptr) {
    uint32_t n = htPrimes[table->power];
    for (uint32_t i = 0; i < n; ++i)
      if (table->slotArray[i].key != nullptr) vxFreeMemory(table->slotArray[i].key);
    vxFreeMemory(table->slotArray);
  }
  // Leaves an empty, usable table, so cleaning up twice does no harm. Keys are owned by the table
  // and freed above; values are not touched.
  htInit(table);
}
