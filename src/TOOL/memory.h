// Intrusive circular lists, pointer lists and the text-keyed hash table.
//
// Nothing here takes a lock: callers guard shared containers with the global
// lock. Heap blocks come from vxAllocateMemory and go back through
// vxFreeMemory (varnex/vxtool.h). Broken list links and hash table invariants
// are programming errors and stop the process with an assertion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "varnex/vxtool.h"

// ---- Lists ------------------------------------------------------------------

// A list head points to itself in both links when the list is empty; a record
// joins a list by embedding a ListNode (at offset 0 or elsewhere).
struct ListNode {
  ListNode* next;
  ListNode* prev;
};

void listInit(ListNode* head);
// node goes right after pos.
void listInsertAfter(ListNode* pos, ListNode* node);
// node goes right before pos (note the argument order).
void listInsertBefore(ListNode* node, ListNode* pos);
// Links the neighbours to each other; the node's own links keep their values.
void listRemove(ListNode* node);
// Moves every node of from to the end of to, in order; from is left empty.
void listMoveAll(ListNode* to, ListNode* from);
// Unlinks and returns the first / last node; null when the list is empty.
ListNode* listRemoveFirst(ListNode* head);
ListNode* listRemoveLast(ListNode* head);
// Unlinks every node from the front and frees (vxFreeMemory) the record that
// holds it, at the node's address minus offset.
void listFreeAllByOffset(ListNode* head, size_t offset);
// The number of nodes.
size_t listSize(const ListNode* head);

// ---- Pointer lists ----------------------------------------------------------

// A heap node holding one word; the list head is a plain ListNode. A pointer
// list is emptied with listFreeAllByOffset(head, 0), which leaves the values.
struct PtrListNode {
  ListNode link;
  uintptr_t value;
};

// 0, or VX_E_NO_MEMORY.
unsigned long ptrListInsertAfter(ListNode* pos, uintptr_t value);
unsigned long ptrListInsertBefore(uintptr_t value, ListNode* pos);
// The first node (from the front) holding value, or null.
PtrListNode* ptrListFind(ListNode* head, uintptr_t value);

// ---- Hash table -------------------------------------------------------------

enum : uint32_t { HT_SLOT_EMPTY = 0, HT_SLOT_USED = 1, HT_SLOT_DELETED = 2 };

struct HtSlot {
  uint32_t state;   // HT_SLOT_*
  uint32_t hash;    // the key's hash
  char* key;        // the table's own copy of the key (heap block); null unless used
  uintptr_t value;  // the caller's word; never freed or interpreted
};

struct HashTable {
  HtSlot* slotArray;  // heap block; null while the table has never grown
  uint32_t power;     // index into htPrimes: the slot count
  uint32_t count;     // used slots
};

constexpr int HT_PRIME_COUNT = 23;
extern const uint32_t htPrimes[HT_PRIME_COUNT];

void htInit(HashTable* table);
// Stores a copy of key with value: 0, VX_E_ALREADY_EXISTS (the key is present;
// nothing changes) or VX_E_NO_MEMORY.
unsigned long htInsert(HashTable* table, const char* key, uintptr_t value);
// The value stored under key, or 0 when absent.
uintptr_t htFind(const HashTable* table, const char* key);
void htRemove(HashTable* table, const char* key);
// The next used slot after prev in slot-array order (the first when prev is
// null), or null at the end.
HtSlot* htEnum(const HashTable* table, const HtSlot* prev);
// Frees every key copy and the slot array and zeroes the header.
void htFree(HashTable* table);
uint32_t htHashString(const char* key);

// ---- Test seam --------------------------------------------------------------

namespace vx {
// The system heap behind vxAllocateMemory and vxFreeMemory (malloc and free by
// default). Tests replace it to inject allocation failures and to look at
// blocks as they are given back; null restores the default of that half.
using SystemAllocFn = void* (*)(size_t);
using SystemFreeFn = void (*)(void*);
void setSystemHeap(SystemAllocFn alloc, SystemFreeFn release) noexcept;
}  // namespace vx
