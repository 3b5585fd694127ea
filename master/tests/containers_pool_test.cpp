/*
 * Runs the memory pool through its C interface: the fixture gives each test a fresh pool, and the
 * test takes and frees units and compares addresses, contents and result codes. Together the
 * expectations fix how units lie in a block, which free slot is handed out first, when a unit is
 * zeroed and which pointers are refused. A pool with no settings changed is expected to use 8-byte
 * units and blocks of 10, and the address arithmetic relies on that.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "ravn/master/containers.h"
#include "ravn/master/error.h"

namespace {
namespace containers_pool_test {

// Tests may leave units taken, since TearDown expects destroying the pool to succeed with units
// still out.
struct PoolFixture : ::testing::Test {
  EcatMemoryPool* pool = nullptr;
  void SetUp() override { ASSERT_EQ(EcatMemoryPoolCreate(&pool), ECAT_S_OK); }
  void TearDown() override { EXPECT_EQ(EcatMemoryPoolDestroy(pool), ECAT_S_OK); }

  void* take() {
    void* unit = nullptr;
    // EXPECT rather than ASSERT because the function returns a value; on failure the caller gets
    // null.
    EXPECT_EQ(EcatMemoryPoolGetUnit(pool, &unit), ECAT_S_OK);
    return unit;
  }
};

TEST_F(PoolFixture, StepOfTenFillsOneBlockThenAllocatesASecond) {
  std::vector<char*> units;
  for (int i = 0; i < 10; ++i) units.push_back(static_cast<char*>(take()));
  // One block: consecutive 8-byte units.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(units[i] - units[0], i * 8);
  char* eleventh = static_cast<char*>(take());
  // Ten units of 8 bytes cover offsets 0 to 79 from units[0], so an address outside that range
  // cannot belong to the first block.
  EXPECT_TRUE(eleventh < units[0] || eleventh >= units[0] + 80) << "eleventh unit must come from a new block";
  for (char* u : units) std::memset(u, 0xAB, 8);  // all writable without overlap (ASan checks)
}

TEST_F(PoolFixture, FreedUnitIsReusedFirstAndZeroed) {
  std::vector<void*> units;
  for (int i = 0; i < 10; ++i) units.push_back(take());
  // Dirty both units first, or the zero check below could pass on memory that was never written.
  std::memset(units[3], 0x5A, 8);
  std::memset(units[7], 0x5A, 8);
  // Freeing 7 before 3 tells lowest-slot-first apart from oldest-freed-first, which would return
  // units[7].
  ASSERT_EQ(EcatMemoryPoolFreeUnit(pool, units[7]), ECAT_S_OK);
  ASSERT_EQ(EcatMemoryPoolFreeUnit(pool, units[3]), ECAT_S_OK);
  // Lowest free slot first.
  void* again = take();
  EXPECT_EQ(again, units[3]);
  const unsigned char zero[8] = {};
  EXPECT_EQ(std::memcmp(again, zero, 8), 0);
  EXPECT_EQ(take(), units[7]);
  EXPECT_NE(take(), nullptr);  // next block
}

TEST_F(PoolFixture, ForeignAndStalePointersAreRefused) {
  void* unit = take();
  int onStack = 0;
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, &onStack), ECAT_E_FAIL);
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, static_cast<char*>(unit) + 1), ECAT_E_FAIL);  // inside a unit
  ASSERT_EQ(EcatMemoryPoolFreeUnit(pool, unit), ECAT_S_OK);
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, unit), ECAT_E_FAIL);  // second free

  EcatMemoryPool* empty = nullptr;
  ASSERT_EQ(EcatMemoryPoolCreate(&empty), ECAT_S_OK);
  EXPECT_EQ(EcatMemoryPoolFreeUnit(empty, &onStack), ECAT_E_FAIL);
  EcatMemoryPoolDestroy(empty);
}

TEST_F(PoolFixture, UnitSizeIsFixedOnceABlockExists) {
  ASSERT_EQ(EcatMemoryPoolSetUnitSize(pool, 64), ECAT_S_OK);
  char* unit = static_cast<char*>(take());
  std::memset(unit, 1, 64);
  // A larger size now would hand out or zero old 64-byte units as bigger ones.
  EXPECT_EQ(EcatMemoryPoolSetUnitSize(pool, 128), ECAT_E_FAIL);
  // Repeating the size already in force is accepted even with a block in place; only a change is
  // refused.
  EXPECT_EQ(EcatMemoryPoolSetUnitSize(pool, 64), ECAT_S_OK);
  char* second = static_cast<char*>(take());
  EXPECT_EQ(second - unit, 64);
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, unit), ECAT_S_OK);  // zeroes exactly 64 bytes (ASan)
}

TEST_F(PoolFixture, ArgumentChecks) {
  void* unit = nullptr;
  EXPECT_EQ(EcatMemoryPoolCreate(nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMemoryPoolSetUnitSize(pool, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMemoryPoolSetAllocationStep(pool, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMemoryPoolGetUnit(pool, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMemoryPoolGetUnit(nullptr, &unit), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMemoryPoolDestroy(nullptr), ECAT_S_OK);
}

TEST_F(PoolFixture, ManyUnitsAcrossStepChangesStayDistinct) {
  ASSERT_EQ(EcatMemoryPoolSetAllocationStep(pool, 3), ECAT_S_OK);
  std::set<void*> seen;
  // Seven units at a step of 3 leave the third block partly used, so the step changes while free
  // slots remain.
  for (int i = 0; i < 7; ++i) seen.insert(take());
  ASSERT_EQ(EcatMemoryPoolSetAllocationStep(pool, 50), ECAT_S_OK);
  for (int i = 0; i < 60; ++i) seen.insert(take());
  EXPECT_EQ(seen.size(), 67u);
  for (void* u : seen) EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, u), ECAT_S_OK);
  std::set<void*> again;
  // The sets can match only if freed slots are refilled before slots that were never handed out.
  for (int i = 0; i < 67; ++i) again.insert(take());
  EXPECT_EQ(again, seen);  // every unit comes back, nothing new is allocated twice
}

}  // namespace containers_pool_test
}  // namespace
