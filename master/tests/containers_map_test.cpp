/*
 * Checks a map from 64-bit keys to pointers that iterates in insertion order, first with fixed
 * cases and then against a vector model under random inserts and erases. The fixture creates a
 * fresh map for each test, and contents reads the rows back for comparison. Two tests swap in
 * their own comparison routine, which changes how later lookups match keys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <random>
#include <utility>
#include <vector>

#include "ravn/master/containers.h"
#include "ravn/master/error.h"

namespace {
namespace containers_map_test {

struct MapFixture : ::testing::Test {
  EcatMap* map = nullptr;
  void SetUp() override { ASSERT_EQ(EcatMapCreate(&map), ECAT_S_OK); }
  void TearDown() override { EXPECT_EQ(EcatMapDestroy(map), ECAT_S_OK); }

  // Keys and data in iteration order, checked against the backward walk too.
  std::vector<std::pair<uint64_t, void*>> contents() {
    std::vector<std::pair<uint64_t, void*>> forward;
    EcatMapItem* item = nullptr;
    // An empty map must answer ECAT_S_OK with a null item here, not an error, so the loops below
    // are simply skipped.
    EXPECT_EQ(EcatMapGetFirst(map, &item), ECAT_S_OK);
    while (item != nullptr) {
      uint64_t key = 0;
      void* data = nullptr;
      EXPECT_EQ(EcatMapItemGetKey(item, &key), ECAT_S_OK);
      EXPECT_EQ(EcatMapItemGetData(item, &data), ECAT_S_OK);
      forward.emplace_back(key, data);
      // The item is both input and output; after the last row GetNext still succeeds but stores
      // null.
      EXPECT_EQ(EcatMapItemGetNext(item, &item), ECAT_S_OK);
    }
    std::vector<std::pair<uint64_t, void*>> backward;
    EXPECT_EQ(EcatMapGetLast(map, &item), ECAT_S_OK);
    while (item != nullptr) {
      uint64_t key = 0;
      void* data = nullptr;
      EcatMapItemGetKey(item, &key);
      EcatMapItemGetData(item, &data);
      backward.insert(backward.begin(), {key, data});
      EXPECT_EQ(EcatMapItemGetPrev(item, &item), ECAT_S_OK);
    }
    EXPECT_EQ(forward, backward);
    // Ties the reported size to the rows really reached, so a replaced key that was counted twice
    // would show up.
    EXPECT_EQ(forward.size(), EcatMapGetSize(map));
    return forward;
  }
};

void* tag(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST_F(MapFixture, ReinsertReplacesAndMovesKeyToTheEnd) {
  ASSERT_EQ(EcatMapInsert(map, 1, tag(10)), ECAT_S_OK);
  ASSERT_EQ(EcatMapInsert(map, 2, tag(20)), ECAT_S_OK);
  ASSERT_EQ(EcatMapInsert(map, 3, tag(30)), ECAT_S_OK);
  // Key 1 exists already, so its old row must go and the new one be appended: 1, 2, 3 becomes 2,
  // 3, 1 and the size stays 3.
  ASSERT_EQ(EcatMapInsert(map, 1, tag(11)), ECAT_S_OK);
  using Row = std::pair<uint64_t, void*>;
  EXPECT_EQ(contents(), (std::vector<Row>{{2, tag(20)}, {3, tag(30)}, {1, tag(11)}}));
  EXPECT_EQ(EcatMapGetSize(map), 3u);
}

TEST_F(MapFixture, FindAndEraseWithDefaultEquality) {
  EcatMapItem* item = nullptr;
  EXPECT_EQ(EcatMapFind(map, 5, &item), ECAT_E_FAIL);  // empty
  ASSERT_EQ(EcatMapInsert(map, 5, tag(50)), ECAT_S_OK);
  ASSERT_EQ(EcatMapInsert(map, 6, tag(60)), ECAT_S_OK);
  ASSERT_EQ(EcatMapFind(map, 6, &item), ECAT_S_OK);
  void* data = nullptr;
  EcatMapItemGetData(item, &data);
  EXPECT_EQ(data, tag(60));
  EXPECT_EQ(EcatMapFind(map, 7, &item), ECAT_E_FAIL);
  // Erase goes by key, not by item, and an absent key is an error that leaves the rows as they
  // were.
  EXPECT_EQ(EcatMapErase(map, 7), ECAT_E_FAIL);
  EXPECT_EQ(EcatMapErase(map, 5), ECAT_S_OK);
  using Row = std::pair<uint64_t, void*>;
  EXPECT_EQ(contents(), (std::vector<Row>{{6, tag(60)}}));
}

// Takes both keys as addresses of zero-terminated texts, so the texts must stay alive while the
// map compares them. Equal texts give 0, which means a match.
uint32_t compare_text(uint64_t itemKey, uint64_t wantedKey) {
  return static_cast<uint32_t>(std::strcmp(reinterpret_cast<const char*>(itemKey), reinterpret_cast<const char*>(wantedKey)));
}

TEST_F(MapFixture, StringComparisonComparesTexts) {
  // The map's key is just this address, and TearDown runs after the locals of this body are gone;
  // static storage outlasts both.
  static char name[] = "Cycle";
  std::string other = "Cycle";  // equal text, different address
  ASSERT_EQ(EcatMapInsert(map, reinterpret_cast<uintptr_t>(name), tag(1)), ECAT_S_OK);
  EcatMapItem* item = nullptr;
  EXPECT_EQ(EcatMapFind(map, reinterpret_cast<uintptr_t>(other.c_str()), &item), ECAT_E_FAIL);
  // The routine may be set while the map holds rows: the same lookup that failed on differing
  // addresses now succeeds on equal text.
  ASSERT_EQ(EcatMapSetComparisonRoutine(map, compare_text), ECAT_S_OK);
  EXPECT_EQ(EcatMapFind(map, reinterpret_cast<uintptr_t>(other.c_str()), &item), ECAT_S_OK);
  EXPECT_EQ(EcatMapSetComparisonRoutine(map, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST_F(MapFixture, MatchIsALowByteOfZero) {
  // Only the low byte of the routine's answer decides.
  ASSERT_EQ(EcatMapSetComparisonRoutine(map, [](uint64_t a, uint64_t b) -> uint32_t { return a == b ? 0x100u : 1u; }),
            ECAT_S_OK);
  ASSERT_EQ(EcatMapInsert(map, 9, tag(9)), ECAT_S_OK);
  EcatMapItem* item = nullptr;
  // Equal keys give 0x100, which is nonzero as a whole but has a low byte of 0, so 9 is found; 8
  // against 9 gives 1 and is not.
  EXPECT_EQ(EcatMapFind(map, 9, &item), ECAT_S_OK);
  EXPECT_EQ(EcatMapFind(map, 8, &item), ECAT_E_FAIL);
}

TEST_F(MapFixture, NullArguments) {
  EcatMapItem* item = nullptr;
  uint64_t key = 0;
  void* data = nullptr;
  EXPECT_EQ(EcatMapCreate(nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMapInsert(nullptr, 1, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMapGetFirst(map, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMapGetLast(nullptr, &item), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMapItemGetNext(nullptr, &item), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMapItemGetPrev(nullptr, &item), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMapItemGetKey(nullptr, &key), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMapItemGetData(nullptr, &data), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMapSetAllocationStep(map, 0), ECAT_E_INVALIDARG);
  // Unlike the calls above, these two accept null: the size is 0 and destroying nothing succeeds.
  EXPECT_EQ(EcatMapGetSize(nullptr), 0u);
  EXPECT_EQ(EcatMapDestroy(nullptr), ECAT_S_OK);
}

// Against a plain model: insertion order with move-to-end on re-insert.
TEST_F(MapFixture, RandomOperationsMatchAModel) {
  ASSERT_EQ(EcatMapSetAllocationStep(map, 4), ECAT_S_OK);
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  std::vector<std::pair<uint64_t, void*>> model;
  for (int step = 0; step < 3000; ++step) {
    // Only 40 keys over 3000 steps make re-inserts and erases of present keys frequent. Key 0 is
    // among them and must work like the others.
    const uint64_t key = rng() % 40;
    auto found = std::find_if(model.begin(), model.end(), [&](const auto& row) { return row.first == key; });
    if (rng() % 3 != 0) {
      void* data = tag(rng());
      ASSERT_EQ(EcatMapInsert(map, key, data), ECAT_S_OK);
      // The old row goes first because emplace_back may invalidate found; erasing and then
      // appending is also what moves the key to the end.
      if (found != model.end()) model.erase(found);
      model.emplace_back(key, data);
    } else {
      ASSERT_EQ(EcatMapErase(map, key), found == model.end() ? ECAT_E_FAIL : ECAT_S_OK);
      if (found != model.end()) model.erase(found);
    }
    if (step % 100 == 0) {
      ASSERT_EQ(contents(), model);
    }
  }
  // The last step is 2999, which the check on every hundredth step misses.
  EXPECT_EQ(contents(), model);
}

}  // namespace containers_map_test
}  // namespace
