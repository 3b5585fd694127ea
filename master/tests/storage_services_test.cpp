// Object storage: add, remove, find and remove-all on the creator object and
// on master objects, which share the one store.
#include <gtest/gtest.h>

#include <vector>

#include "ravn/master/error.h"
#include "ravn/master/storage.h"
#include "support/library.h"

namespace {
namespace storage_services_test {

using ravn::test::embedded;

// Tests the object store that links a key and a kind to an owner, called through the handlers that
// creator and master objects offer. Keys and owners are mostly plain numbers cast to pointers,
// which works because the store compares them and these tests do not dereference them. Each test
// starts with a fresh creator and so with a store of its own, and most results are checked by
// looking the owner up through that creator. Later tests show that a master reaches its creator's
// store, while a second creator has a separate one.
void* key(uintptr_t n) { return reinterpret_cast<void*>(n); }

class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EcatMasterCreatorCreate(&creator, embedded("[QELMaster]\n").c_str(), EcatGetINIParams()), ECAT_S_OK);
  }
  void TearDown() override { EXPECT_EQ(EcatMasterCreatorDestroy(creator), ECAT_S_OK); }

  // The helpers take the object to call, so the same operation can be sent through a creator or
  // through a master.
  EcatResult add(tagEcatObject* on, void* k, uint32_t kind, void* owner) {
    return ravn::object_call_first<ECAT_CB_STORAGE_ADD>(on, k, kind, owner);
  }
  EcatResult remove(tagEcatObject* on, void* k, uint32_t kind) {
    return ravn::object_call_first<ECAT_CB_STORAGE_REMOVE>(on, k, kind);
  }
  EcatResult find(tagEcatObject* on, void* k, uint32_t kind, void** owner) {
    return ravn::object_call_first<ECAT_CB_STORAGE_FIND_OWNER>(on, k, kind, owner);
  }
  EcatResult remove_all(tagEcatObject* on, void* owner, uint32_t kind) {
    return ravn::object_call_first<ECAT_CB_STORAGE_REMOVE_ALL>(on, owner, kind);
  }
  // Looks up through the creator whichever object added the pair. Any failed find becomes nullptr,
  // so tests that need the exact error code call find directly.
  void* owner_of(void* k, uint32_t kind) {
    void* owner = nullptr;
    return find(creator, k, kind, &owner) == ECAT_S_OK ? owner : nullptr;
  }

  tagEcatObject* creator = nullptr;
};

TEST_F(Storage, AddFindRemoveKeepOrderAndKinds) {
  ASSERT_EQ(add(creator, key(1), ECAT_STORAGE_KIND_SYNC_QUEUE, key(100)), ECAT_S_OK);
  ASSERT_EQ(add(creator, key(2), ECAT_STORAGE_KIND_SYNC_QUEUE, key(200)), ECAT_S_OK);
  // A repeated key and kind is accepted and kept beside the first pair, not refused or
  // overwritten.
  ASSERT_EQ(add(creator, key(1), ECAT_STORAGE_KIND_SYNC_QUEUE, key(101)), ECAT_S_OK);  // a second pair
  EXPECT_EQ(owner_of(key(1), ECAT_STORAGE_KIND_SYNC_QUEUE), key(100));                  // the first one wins
  EXPECT_EQ(owner_of(key(1), ECAT_STORAGE_KIND_EVENT_HANDLER), nullptr);                // kinds are apart

  // One removal takes one pair, the oldest match. Owner 100 goes, and the later pair with owner
  // 101 becomes the answer.
  ASSERT_EQ(remove(creator, key(1), ECAT_STORAGE_KIND_SYNC_QUEUE), ECAT_S_OK);
  EXPECT_EQ(owner_of(key(1), ECAT_STORAGE_KIND_SYNC_QUEUE), key(101));
  EXPECT_EQ(owner_of(key(2), ECAT_STORAGE_KIND_SYNC_QUEUE), key(200));
  ASSERT_EQ(remove(creator, key(1), ECAT_STORAGE_KIND_SYNC_QUEUE), ECAT_S_OK);
  // Both pairs of key 1 are gone by now, so a further removal reports an invalid argument, and key
  // 2 must have survived all three calls.
  EXPECT_EQ(remove(creator, key(1), ECAT_STORAGE_KIND_SYNC_QUEUE), ECAT_E_INVALIDARG);
  EXPECT_EQ(owner_of(key(2), ECAT_STORAGE_KIND_SYNC_QUEUE), key(200));
}

TEST_F(Storage, GrowsPastItsFirstTenPairs) {
  for (uintptr_t k = 1; k <= 35; ++k) ASSERT_EQ(add(creator, key(k), ECAT_STORAGE_KIND_PI_VARIABLE, key(k + 1000)), ECAT_S_OK);
  // Looking up all keys after the last add checks that pairs stored early survive each
  // enlargement.
  for (uintptr_t k = 1; k <= 35; ++k) EXPECT_EQ(owner_of(key(k), ECAT_STORAGE_KIND_PI_VARIABLE), key(k + 1000));
}

TEST_F(Storage, RemoveAllTakesEveryPairOfOneOwnerAndKind) {
  // Odd keys go to owner 7 and even keys to owner 8, so the pairs to remove alternate with pairs
  // to keep. Code that skips or drops a neighbour while closing gaps would fail here.
  for (uintptr_t k = 1; k <= 12; ++k) ASSERT_EQ(add(creator, key(k), ECAT_STORAGE_KIND_PI_VARIABLE, key(k % 2 ? 7 : 8)), ECAT_S_OK);
  // Same owner but another kind: this pair must remain, since removal has to match both.
  ASSERT_EQ(add(creator, key(50), ECAT_STORAGE_KIND_EVENT_PROVIDER, key(7)), ECAT_S_OK);
  ASSERT_EQ(remove_all(creator, key(7), ECAT_STORAGE_KIND_PI_VARIABLE), ECAT_S_OK);
  for (uintptr_t k = 1; k <= 12; ++k)
    EXPECT_EQ(owner_of(key(k), ECAT_STORAGE_KIND_PI_VARIABLE), k % 2 ? nullptr : key(8)) << k;
  EXPECT_EQ(owner_of(key(50), ECAT_STORAGE_KIND_EVENT_PROVIDER), key(7));
  EXPECT_EQ(remove_all(creator, key(99), ECAT_STORAGE_KIND_PI_VARIABLE), ECAT_S_OK);  // an owner with none
}

TEST_F(Storage, BadArgumentsAreRefused) {
  void* owner = nullptr;
  struct Row {
    EcatResult got;
    EcatResult want;
  };
  // The calls run in order while the array is built, before any comparison. Both adds are refused,
  // so the store stays empty and the rows do not affect one another.
  const Row rows[] = {
      {add(creator, nullptr, 0, key(1)), ECAT_E_INVALIDPOINTER},
      {add(creator, key(1), ECAT_STORAGE_KIND_COUNT, key(1)), ECAT_E_INVALIDARG},
      {remove(creator, nullptr, 0), ECAT_E_INVALIDPOINTER},
      {remove(creator, key(1), ECAT_STORAGE_KIND_COUNT), ECAT_E_INVALIDARG},
      {remove(creator, key(12345), 0), ECAT_E_INVALIDARG},
      {find(creator, nullptr, 0, &owner), ECAT_E_INVALIDPOINTER},
      {find(creator, key(1), 0, nullptr), ECAT_E_INVALIDPOINTER},
      {find(creator, key(1), ECAT_STORAGE_KIND_COUNT, &owner), ECAT_E_INVALIDARG},
      {find(creator, key(12345), 0, &owner), ECAT_E_INVALIDARG},
      {remove_all(creator, nullptr, 0), ECAT_E_INVALIDPOINTER},
      {remove_all(creator, key(1), ECAT_STORAGE_KIND_COUNT), ECAT_E_INVALIDARG},
  };
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
}

TEST_F(Storage, MastersServeTheSameStoreUntilTheyGo) {
  void* h = nullptr;
  ASSERT_EQ(EcatMasterCreatorCreateMaster(creator, "M", &h, nullptr), ECAT_S_OK);
  auto* master = static_cast<tagEcatObject*>(h);
  EXPECT_EQ(owner_of(h, ECAT_STORAGE_KIND_MASTER), h);  // the creator registered the master
  // Added through the master and found through the creator; the find below goes the opposite way,
  // so sharing is checked in both directions.
  ASSERT_EQ(add(master, key(5), ECAT_STORAGE_KIND_EVENT_HANDLER, h), ECAT_S_OK);
  EXPECT_EQ(owner_of(key(5), ECAT_STORAGE_KIND_EVENT_HANDLER), h);
  void* owner = nullptr;
  EXPECT_EQ(find(master, h, ECAT_STORAGE_KIND_MASTER, &owner), ECAT_S_OK);
  EXPECT_EQ(owner, h);

  ASSERT_EQ(EcatMasterCreatorDeleteMaster(creator, h), ECAT_S_OK);
  // The handle is dangling after the deletion and serves here just as a number to look up; it must
  // not be dereferenced.
  EXPECT_EQ(owner_of(h, ECAT_STORAGE_KIND_MASTER), nullptr);  // released with the master
}

TEST_F(Storage, TheStoreGoesWithTheCreator) {
  EXPECT_TRUE(ravn::object_has_handler(creator, ECAT_CB_STORAGE_ADD));
  tagEcatObject* other = nullptr;
  ASSERT_EQ(EcatMasterCreatorCreate(&other, embedded("[QELMaster]\n").c_str(), EcatGetINIParams()), ECAT_S_OK);
  // The pair goes into the second creator's store, so looking up the same key and kind through the
  // fixture's creator must find nothing.
  ASSERT_EQ(add(other, key(1), 0, key(2)), ECAT_S_OK);
  EXPECT_EQ(owner_of(key(1), 0), nullptr);  // one store per creator
  // TearDown destroys the fixture's creator alone, so this one has to be destroyed here, with its
  // pair still stored.
  EXPECT_EQ(EcatMasterCreatorDestroy(other), ECAT_S_OK);  // frees its pairs (the leak checker watches)
}

}  // namespace storage_services_test
}  // namespace
