// Intrusive circular lists and pointer lists.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "TOOL/heap_seam.h"
#include "TOOL/memory.h"
#include "varnex/vxdefs.h"

namespace {

// A record that embeds its node away from offset 0.
struct Record {
  int id;
  double pad;
  // Sits behind id and pad, so the address of a node is not the address of its record. The tests
  // get from one to the other with offsetof(Record, link).
  ListNode link;
};

// Follows next until it comes round to the head, which carries no record itself. The head must
// have been initialised; an empty list then gives an empty vector.
std::vector<int> ids(const ListNode& head) {
  std::vector<int> out;
  for (const ListNode* n = head.next; n != &head; n = n->next)
    out.push_back(reinterpret_cast<const Record*>(reinterpret_cast<const char*>(n) - offsetof(Record, link))->id);
  return out;
}

// The same walk over prev. An insert or removal that mends only one direction still passes ids, so
// the tests compare both.
std::vector<int> idsBackwards(const ListNode& head) {
  std::vector<int> out;
  for (const ListNode* n = head.prev; n != &head; n = n->prev)
    out.push_back(reinterpret_cast<const Record*>(reinterpret_cast<const char*>(n) - offsetof(Record, link))->id);
  return out;
}

// Gives each test a freshly initialised head. The head belongs to the fixture and never goes to
// the heap; the records do.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { listInit(&head); }
  Record* make(int id) {
    // Taken from the module's own heap because listFreeAllByOffset and vxFreeMemory give the
    // records back there.
    auto* r = static_cast<Record*>(vxAllocateMemory(sizeof(Record)));
    r->id = id;
    return r;
  }
  ListNode head;
};

TEST_F(ListTest, EmptyList) {
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
  EXPECT_EQ(listSize(&head), 0u);
  // Removing from an empty list gives null, not the address of the head.
  EXPECT_EQ(listRemoveFirst(&head), nullptr);
  EXPECT_EQ(listRemoveLast(&head), nullptr);
  listFreeAllByOffset(&head, offsetof(Record, link));
  EXPECT_EQ(listSize(&head), 0u);
}

TEST_F(ListTest, InsertAfterAndBeforeKeepBothDirections) {
  Record* a = make(1);
  Record* b = make(2);
  Record* c = make(3);
  Record* d = make(4);
  // Inserting after the head puts the node in front, so 2 goes in first and 1 then lands before
  // it.
  listInsertAfter(&head, &b->link);         // 2
  listInsertAfter(&head, &a->link);         // 1 2
  listInsertBefore(&d->link, &head);        // 1 2 4  (before the head = at the end)
  listInsertBefore(&c->link, &d->link);     // 1 2 3 4
  EXPECT_EQ(ids(head), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(idsBackwards(head), (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(listSize(&head), 4u);

  // Read while b still sits between a and c, to compare with its links after the removal.
  ListNode* oldNext = b->link.next;
  ListNode* oldPrev = b->link.prev;
  listRemove(&b->link);
  EXPECT_EQ(ids(head), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(idsBackwards(head), (std::vector<int>{4, 3, 1}));
  EXPECT_EQ(b->link.next, oldNext);  // the removed node keeps its links
  EXPECT_EQ(b->link.prev, oldPrev);
  vxFreeMemory(b);

  // Removal only unlinks and returns the node. The caller still owns the record and frees it
  // below.
  EXPECT_EQ(listRemoveFirst(&head), &a->link);
  EXPECT_EQ(listRemoveLast(&head), &d->link);
  EXPECT_EQ(ids(head), (std::vector<int>{3}));
  vxFreeMemory(a);
  vxFreeMemory(d);
  listFreeAllByOffset(&head, offsetof(Record, link));
}

TEST_F(ListTest, MoveAllAppendsInOrderAndEmptiesTheSource) {
  ListNode other;
  listInit(&other);
  listMoveAll(&head, &other);  // nothing to move
  EXPECT_EQ(listSize(&head), 0u);
  EXPECT_EQ(other.next, &other);
  listInsertBefore(&make(1)->link, &head);
  for (int i = 2; i <= 4; ++i) listInsertBefore(&make(i)->link, &other);
  listMoveAll(&head, &other);
  EXPECT_EQ(ids(head), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(idsBackwards(head), (std::vector<int>{4, 3, 2, 1}));
  // The source must be closed on itself again, or a later walk of it would run into the nodes that
  // now belong to head.
  EXPECT_EQ(other.next, &other);
  EXPECT_EQ(other.prev, &other);
  listFreeAllByOffset(&head, offsetof(Record, link));
}

TEST_F(ListTest, FreeAllByOffsetFreesTheHoldingRecords) {
  // Installed before the first record is made, so that all five are counted in live.
  vxtest::ScopedTestHeap heap;
  for (int i = 0; i < 5; ++i) listInsertBefore(&make(i)->link, &head);
  EXPECT_EQ(heap->live.size(), 5u);
  listFreeAllByOffset(&head, offsetof(Record, link));
  EXPECT_EQ(listSize(&head), 0u);
  EXPECT_EQ(head.next, &head);
  EXPECT_TRUE(heap->live.empty());  // every record, not the node address, was freed
  EXPECT_EQ(heap->dirtyFrees, 0u);
}

TEST_F(ListTest, PointerListKeepsValuesAndFindsFromTheFront) {
  // Two inserts after the head give 10, 20; two before it append 30 and 10.
  EXPECT_EQ(ptrListInsertAfter(&head, 20), VX_OK);
  EXPECT_EQ(ptrListInsertAfter(&head, 10), VX_OK);
  EXPECT_EQ(ptrListInsertBefore(30, &head), VX_OK);
  EXPECT_EQ(ptrListInsertBefore(10, &head), VX_OK);  // a second 10 at the end
  std::vector<uintptr_t> values;
  for (ListNode* n = head.next; n != &head; n = n->next) values.push_back(reinterpret_cast<PtrListNode*>(n)->value);
  EXPECT_EQ(values, (std::vector<uintptr_t>{10, 20, 30, 10}));
  // Of the two tens, the one nearest the front is returned.
  EXPECT_EQ(ptrListFind(&head, 10), reinterpret_cast<PtrListNode*>(head.next));
  EXPECT_EQ(ptrListFind(&head, 30)->value, 30u);
  EXPECT_EQ(ptrListFind(&head, 99), nullptr);
  // Offset 0 fits here because the node is the start of each PtrListNode, as the casts above also
  // assume.
  listFreeAllByOffset(&head, 0);
  EXPECT_EQ(listSize(&head), 0u);
}

TEST_F(ListTest, PointerListOutOfMemory) {
  vxtest::ScopedTestHeap heap;
  // One failure for each of the two inserts. A failed insert must leave the list as it was.
  heap->failNext = 2;
  EXPECT_EQ(ptrListInsertAfter(&head, 1), VX_E_NO_MEMORY);
  EXPECT_EQ(ptrListInsertBefore(1, &head), VX_E_NO_MEMORY);
  EXPECT_EQ(listSize(&head), 0u);
}

using ListDeathTest = ListTest;

TEST_F(ListDeathTest, BrokenLinksStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Null links stand for a head that was never initialised. The expected texts name the condition
  // that stops the process.
  ListNode broken{nullptr, nullptr};
  ListNode node{};
  EXPECT_DEATH(listInsertAfter(&broken, &node), "pAfter->next");
  EXPECT_DEATH(listInsertBefore(&node, &broken), "pBefore->prev");
  EXPECT_DEATH(listInsertAfter(&head, nullptr), "pNode");
  EXPECT_DEATH(listSize(nullptr), "pList");
}

}  // namespace
