/*
 * Exercises an array of fixed capacity whose items hold a nonzero 64-bit key and a data word. Each
 * test calls make first, because the fixture's array pointer starts out null, and TearDown
 * destroys the result. The tests follow the used count through inserts that take the lowest free
 * item and erases that leave holes behind.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "ravn/master/containers.h"
#include "ravn/master/error.h"

namespace {
namespace containers_data_array_test {

struct ArrayFixture : ::testing::Test {
  EcatDataArray* array = nullptr;
  void make(uint32_t capacity) { ASSERT_EQ(EcatDataArrayCreate(&array, capacity), ECAT_S_OK); }
  void TearDown() override { EXPECT_EQ(EcatDataArrayDestroy(array), ECAT_S_OK); }

  // Used count as seen from outside: the first index GetByIndex refuses.
  uint32_t used() {
    // A hole below the used count has to answer ECAT_S_OK as well, or the walk would stop there:
    // with item 0 of two erased, the result must still be 2.
    uint64_t key = 0;
    uint32_t i = 0;
    while (EcatDataArrayGetByIndex(array, i, &key) == ECAT_S_OK) ++i;
    return i;
  }
};

TEST_F(ArrayFixture, CapacityTwoReusesLowestAndShrinksUsedCount) {
  make(2);
  EcatDataArrayItem* a = nullptr;
  EcatDataArrayItem* b = nullptr;
  ASSERT_EQ(EcatDataArrayInsert(array, 0x10, &a), ECAT_S_OK);
  ASSERT_EQ(EcatDataArrayInsert(array, 0x20, &b), ECAT_S_OK);
  EXPECT_EQ(EcatDataArrayInsert(array, 0x30, nullptr), ECAT_E_FAIL);  // full
  EXPECT_EQ(used(), 2u);

  ASSERT_EQ(EcatDataArrayErase(array, a), ECAT_S_OK);
  EXPECT_EQ(used(), 2u);  // item 1 still used
  EcatDataArrayItem* again = nullptr;
  ASSERT_EQ(EcatDataArrayInsert(array, 0x30, &again), ECAT_S_OK);
  EXPECT_EQ(again, a);  // lowest free item

  // Item 1 is now the last used one, so the count falls to 1, and erasing item 0 brings it to 0.
  ASSERT_EQ(EcatDataArrayErase(array, b), ECAT_S_OK);
  EXPECT_EQ(used(), 1u);
  ASSERT_EQ(EcatDataArrayErase(array, again), ECAT_S_OK);
  EXPECT_EQ(used(), 0u);
}

TEST_F(ArrayFixture, UsedCountDropsPastEveryTrailingHole) {
  make(5);
  EcatDataArrayItem* items[5] = {};
  for (uint64_t k = 1; k <= 5; ++k) ASSERT_EQ(EcatDataArrayInsert(array, k, &items[k - 1]), ECAT_S_OK);
  // These three erases leave holes below item 4, so the count stays 5. Erasing item 4 must then
  // step back over all of them to item 0, giving 1 rather than 4.
  EcatDataArrayErase(array, items[1]);
  EcatDataArrayErase(array, items[2]);
  EcatDataArrayErase(array, items[3]);
  EXPECT_EQ(used(), 5u);
  EcatDataArrayErase(array, items[4]);
  EXPECT_EQ(used(), 1u);
  uint64_t key = 0;
  ASSERT_EQ(EcatDataArrayGetByIndex(array, 0, &key), ECAT_S_OK);
  EXPECT_EQ(key, 1u);
}

TEST_F(ArrayFixture, FindGetFirstAndDataWord) {
  make(4);
  EcatDataArrayItem* item = nullptr;
  EXPECT_EQ(EcatDataArrayGetFirst(array, &item), ECAT_E_FAIL);
  EcatDataArrayItem* a = nullptr;
  EcatDataArrayItem* b = nullptr;
  ASSERT_EQ(EcatDataArrayInsert(array, 0xAAAA, &a), ECAT_S_OK);
  ASSERT_EQ(EcatDataArrayInsert(array, 0xBBBB, &b), ECAT_S_OK);
  int payload = 42;
  *EcatDataArrayItemHandle(b) = &payload;

  ASSERT_EQ(EcatDataArrayFind(array, 0xBBBB, &item), ECAT_S_OK);
  EXPECT_EQ(item, b);
  EXPECT_EQ(*EcatDataArrayItemHandle(item), &payload);
  uint64_t key = 0;
  // The value handed back here is the key; the data word is reached through
  // EcatDataArrayItemHandle.
  ASSERT_EQ(EcatDataArrayItemGetData(item, &key), ECAT_S_OK);
  EXPECT_EQ(key, 0xBBBBu);
  EXPECT_EQ(EcatDataArrayFind(array, 0xCCCC, &item), ECAT_E_FAIL);

  // With item 0 free, GetFirst has to skip the hole and return b at index 1.
  EcatDataArrayErase(array, a);
  ASSERT_EQ(EcatDataArrayGetFirst(array, &item), ECAT_S_OK);
  EXPECT_EQ(item, b);
  // Insert hands out a cleared data word even where data was stored before.
  EcatDataArrayErase(array, b);
  // Both used items are free again, so this insert takes item 0 and the next one lands on b, whose
  // data word held &payload.
  ASSERT_EQ(EcatDataArrayInsert(array, 0xDDDD, &item), ECAT_S_OK);
  ASSERT_EQ(EcatDataArrayInsert(array, 0xEEEE, &item), ECAT_S_OK);
  EXPECT_EQ(item, b);
  EXPECT_EQ(*EcatDataArrayItemHandle(item), nullptr);
}

TEST_F(ArrayFixture, BadInputIsRefused) {
  make(2);
  EcatDataArrayItem* item = nullptr;
  EXPECT_EQ(EcatDataArrayInsert(array, 0, &item), ECAT_E_FAIL);  // key 0 means free
  EXPECT_EQ(EcatDataArrayInsert(nullptr, 1, &item), ECAT_E_FAIL);
  EXPECT_EQ(EcatDataArrayErase(array, nullptr), ECAT_E_FAIL);
  // The nonzero key makes stray look occupied, so the refusal must rest on its address, and the
  // key must stay 5.
  EcatDataArrayItem stray{5, nullptr};
  EXPECT_EQ(EcatDataArrayErase(array, &stray), ECAT_E_FAIL);  // not one of ours
  EXPECT_EQ(stray.key, 5u);
  uint64_t key = 0;
  EXPECT_EQ(EcatDataArrayGetByIndex(array, 0, &key), ECAT_E_FAIL);
  EXPECT_EQ(EcatDataArrayItemGetData(nullptr, &key), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatDataArrayCreate(nullptr, 3), ECAT_E_INVALIDPOINTER);

  EcatDataArray* empty = nullptr;
  ASSERT_EQ(EcatDataArrayCreate(&empty, 0), ECAT_S_OK);
  EXPECT_EQ(EcatDataArrayInsert(empty, 1, &item), ECAT_E_FAIL);  // zero capacity
  EcatDataArrayDestroy(empty);
}

}  // namespace containers_data_array_test
}  // namespace
