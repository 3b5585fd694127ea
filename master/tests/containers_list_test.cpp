/*
 * Checks two kinds of list: one reached through a list handle with separate items, and a circular
 * one whose head node is a sentinel without data of its own. The fixture gives each handle-based
 * test a fresh list, and contents reads it from both ends, so a check of the order covers the back
 * links too. The circular list tests create and free their own sentinel and read the order through
 * walk.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ravn/master/containers.h"
#include "ravn/master/error.h"

namespace {
namespace containers_list_test {

// Makes a data pointer out of a number. The tests only compare these pointers and do not
// dereference them, so 0, which gives a null pointer, is as good a value as the others.
void* tag(uintptr_t v) { return reinterpret_cast<void*>(v); }

struct ListFixture : ::testing::Test {
  EcatList* list = nullptr;
  void SetUp() override { ASSERT_EQ(EcatListCreate(&list), ECAT_S_OK); }
  void TearDown() override { EXPECT_EQ(EcatListDestroy(list), ECAT_S_OK); }

  // Collects the data front to back, then back to front, and expects both to agree, so a wrong
  // prev link shows up even when the forward order is right. On an empty list GetFirst and GetLast
  // must succeed and store null, which ends both loops at once.
  std::vector<uintptr_t> contents() {
    std::vector<uintptr_t> forward;
    EcatListItem* item = nullptr;
    EXPECT_EQ(EcatListGetFirst(list, &item), ECAT_S_OK);
    // The same variable is input and output of GetNext, which must store null after the last item
    // to end the loop.
    for (; item != nullptr; EcatListItemGetNext(item, &item)) {
      void* data = nullptr;
      EXPECT_EQ(EcatListItemGetData(item, &data), ECAT_S_OK);
      forward.push_back(reinterpret_cast<uintptr_t>(data));
    }
    std::vector<uintptr_t> backward;
    EXPECT_EQ(EcatListGetLast(list, &item), ECAT_S_OK);
    for (; item != nullptr; EcatListItemGetPrev(item, &item)) {
      void* data = nullptr;
      EcatListItemGetData(item, &data);
      // Inserting at the front turns the backward walk into forward order, ready for a direct
      // comparison.
      backward.insert(backward.begin(), reinterpret_cast<uintptr_t>(data));
    }
    EXPECT_EQ(forward, backward);
    return forward;
  }

  // Expects v to be in the list; if it is not, the check fails and the item stays null.
  EcatListItem* find(uintptr_t v) {
    EcatListItem* item = nullptr;
    EXPECT_EQ(EcatListFind(list, v, &item), ECAT_S_OK);
    return item;
  }
};

TEST_F(ListFixture, PushInsertPopKeepOrder) {
  ASSERT_EQ(EcatListPushBack(list, tag(2)), ECAT_S_OK);
  ASSERT_EQ(EcatListPushFront(list, tag(1)), ECAT_S_OK);
  ASSERT_EQ(EcatListInsert(list, nullptr, tag(4)), ECAT_S_OK);     // none: append
  // Insert puts the new item ahead of the given one: 1, 2, 4 becomes 1, 2, 3, 4, and 0 then goes
  // before 1.
  ASSERT_EQ(EcatListInsert(list, find(4), tag(3)), ECAT_S_OK);     // middle
  ASSERT_EQ(EcatListInsert(list, find(1), tag(0)), ECAT_S_OK);     // before the first
  EXPECT_EQ(contents(), (std::vector<uintptr_t>{0, 1, 2, 3, 4}));
  ASSERT_EQ(EcatListPopFront(list), ECAT_S_OK);
  ASSERT_EQ(EcatListPopBack(list), ECAT_S_OK);
  EXPECT_EQ(contents(), (std::vector<uintptr_t>{1, 2, 3}));
  ASSERT_EQ(EcatListErase(list, find(2)), ECAT_S_OK);
  EXPECT_EQ(contents(), (std::vector<uintptr_t>{1, 3}));
  // Only 1 and 3 remain, so two pops empty the list; further pops from either end must answer
  // ECAT_E_FAIL.
  ASSERT_EQ(EcatListPopBack(list), ECAT_S_OK);
  ASSERT_EQ(EcatListPopBack(list), ECAT_S_OK);
  EXPECT_TRUE(contents().empty());
  EXPECT_EQ(EcatListPopFront(list), ECAT_E_FAIL);
  EXPECT_EQ(EcatListPopBack(list), ECAT_E_FAIL);
}

TEST_F(ListFixture, ItemsOfAnotherListAreRefused) {
  EcatList* other = nullptr;
  ASSERT_EQ(EcatListCreate(&other), ECAT_S_OK);
  ASSERT_EQ(EcatListPushBack(other, tag(7)), ECAT_S_OK);
  EcatListItem* foreign = nullptr;
  ASSERT_EQ(EcatListGetFirst(other, &foreign), ECAT_S_OK);

  // The item is valid in its own list, so the refusal depends on which list it belongs to. It is
  // tried on an empty list and again on one with an item.
  EXPECT_EQ(EcatListInsert(list, foreign, tag(1)), ECAT_E_FAIL);  // empty list
  ASSERT_EQ(EcatListPushBack(list, tag(1)), ECAT_S_OK);
  EXPECT_EQ(EcatListInsert(list, foreign, tag(2)), ECAT_E_FAIL);
  EXPECT_EQ(EcatListErase(list, foreign), ECAT_E_FAIL);
  EXPECT_EQ(contents(), (std::vector<uintptr_t>{1}));
  EcatListDestroy(other);
}

TEST_F(ListFixture, FindComparesDataWithTheRoutine) {
  for (uintptr_t v : {10u, 20u, 30u, 20u}) ASSERT_EQ(EcatListPushBack(list, tag(v)), ECAT_S_OK);
  EcatListItem* item = nullptr;
  ASSERT_EQ(EcatListFind(list, 20, &item), ECAT_S_OK);
  // The item before the match tells the two 20s apart: 10 stands before the first, 30 before the
  // second.
  EcatListItem* prev = nullptr;
  EcatListItemGetPrev(item, &prev);
  void* data = nullptr;
  EcatListItemGetData(prev, &data);
  EXPECT_EQ(data, tag(10));  // the first 20 from the front
  EXPECT_EQ(EcatListFind(list, 40, &item), ECAT_E_FAIL);
  // Match anything greater or equal: the low byte of the answer decides.
  ASSERT_EQ(EcatListSetComparisonRoutine(list, [](uint64_t d, uint64_t k) -> uint32_t { return d >= k ? 0u : 1u; }),
            ECAT_S_OK);
  // The routine gets the stored data first and the wanted key second. 10 and 20 are below 25, so
  // 30 is the first match; with the arguments swapped, 25 >= 10 would already match the first
  // item.
  ASSERT_EQ(EcatListFind(list, 25, &item), ECAT_S_OK);
  EcatListItemGetData(item, &data);
  EXPECT_EQ(data, tag(30));
}

TEST_F(ListFixture, NullArguments) {
  EcatListItem* item = nullptr;
  void* data = nullptr;
  EXPECT_EQ(EcatListCreate(nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatListErase(list, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatListErase(nullptr, item), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatListFind(list, 1, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatListSetComparisonRoutine(list, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatListItemGetData(nullptr, &data), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatListGetFirst(nullptr, &item), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatListSetAllocationStep(list, 0), ECAT_E_INVALIDARG);
}

// ---- circular linked list -------------------------------------------------

std::vector<uintptr_t> walk(EcatLinkedList* sentinel) {
  // Passing the sentinel as the start yields the first node, and GetNext answers null on coming
  // round to the sentinel again, which ends the walk.
  std::vector<uintptr_t> out;
  for (EcatLinkedList* n = EcatLinkedListGetNext(sentinel, sentinel); n != nullptr; n = EcatLinkedListGetNext(sentinel, n))
    out.push_back(reinterpret_cast<uintptr_t>(EcatLinkedListGetData(n)));
  return out;
}

TEST(LinkedList, ModeOneInsertsBeforeOtherModesAfter) {
  EcatLinkedList* head = EcatLinkedListCreate();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(EcatLinkedListIsEmpty(head), 1);
  EXPECT_EQ(EcatLinkedListGetNext(head, head), nullptr);
  // An empty list is a sentinel linked to itself in both directions, and deleting the last node
  // must restore that state.
  EXPECT_EQ(head->next, head);
  EXPECT_EQ(head->prev, head);

  EcatLinkedList* b = EcatLinkedListAdd(head, tag(2), 1);  // at the sentinel, mode 1: tail
  EcatLinkedListAdd(head, tag(3), 1);
  EcatLinkedListAdd(head, tag(1), 0);  // at the sentinel, other mode: front
  EcatLinkedListAdd(b, tag(5), 1);     // before b
  // The first three adds give 1, 2, 3. Placing 5 before b and 6 after it gives 1, 5, 2, 6, 3; mode
  // 7 acts like 0.
  EcatLinkedListAdd(b, tag(6), 7);     // after b
  EXPECT_EQ(EcatLinkedListIsEmpty(head), 0);
  EXPECT_EQ(walk(head), (std::vector<uintptr_t>{1, 5, 2, 6, 3}));

  EcatLinkedListDel(b);
  EXPECT_EQ(walk(head), (std::vector<uintptr_t>{1, 5, 6, 3}));
  while (EcatLinkedListIsEmpty(head) == 0) EcatLinkedListDel(EcatLinkedListGetNext(head, head));
  EXPECT_EQ(head->next, head);
  EXPECT_EQ(head->prev, head);
  EcatLinkedListFree(head);
}

TEST(LinkedList, NullArgumentsDoNothing) {
  EXPECT_EQ(EcatLinkedListAdd(nullptr, tag(1), 1), nullptr);
  EXPECT_EQ(EcatLinkedListGetNext(nullptr, nullptr), nullptr);
  EXPECT_EQ(EcatLinkedListGetData(nullptr), nullptr);
  EXPECT_EQ(EcatLinkedListIsEmpty(nullptr), 1);
  // Neither call has a result to check; returning normally is what is tested.
  EcatLinkedListDel(nullptr);
  EcatLinkedListFree(nullptr);
}

}  // namespace containers_list_test
}  // namespace
