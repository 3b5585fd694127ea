// The slave object-dictionary cache: the complete-access layout, the bit
// copies, the value checks in their order, and the cache's lookups and
// growth with the SDO-information requests they queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave_od.h"
#include "tests/coe_support.h"

namespace {
namespace slave_od_test {

using namespace ravn::test;

// Hands its argument back by value, so an assertion compares a copy and binds no reference to the
// struct field it came from. That matters where a field is packed, since such a field can't be
// bound to a reference.
template <typename T>
T v(T x) {
  return x;
}

// bits, type and access go into the description as they stand. With named false the entry gets no
// name, which is how the tests make an entry the slave has not described yet.
struct EntrySpec {
  uint16_t bits;
  uint16_t type;
  uint16_t access;
  bool named = true;
};

// A description with entries 1..n as given (subindex 0 a named UINT8).
struct Object {
  tagEcatSlaveODesc* d = nullptr;
  // Every block comes from EcatMalloc because the whole description is later released by one
  // EcatSlaveODescDestroy.
  explicit Object(const std::vector<EntrySpec>& specs) {
    d = static_cast<tagEcatSlaveODesc*>(EcatMalloc(sizeof(tagEcatSlaveODesc)));
    std::memset(d, 0, sizeof(*d));
    d->maxSubIndex = static_cast<uint8_t>(specs.size());
    d->slaveEntries = d->maxSubIndex;
    // maxSubIndex leaves subindex 0 out, while entryCount includes it: two specs give 2 and 3.
    d->entryCount = static_cast<uint16_t>(specs.size() + 1);
    auto** array = static_cast<tagEcatSlaveOEntryDesc**>(EcatMalloc(d->entryCount * sizeof(void*)));
    for (size_t i = 0; i <= specs.size(); ++i) {
      EcatSlaveOEntryDescCreate(&array[i]);
      // Subindex 0 is made up here, so the spec at position 0 describes subindex 1. The same shift
      // by one applies wherever a test compares entries with its rows.
      const EntrySpec s = i == 0 ? EntrySpec{8, 5, 0x07} : specs[i - 1];
      array[i]->bitLength = s.bits;
      array[i]->dataType = s.type;
      array[i]->access = s.access;
      // Bit 0 is a valid place, so an entry without one needs a mark of its own. Entries that a
      // layout doesn't reach keep this mark.
      array[i]->readOffset = array[i]->writeOffset = ECAT_OD_UNPLACED;
      if (s.named) {
        array[i]->name = static_cast<char*>(EcatMalloc(2));
        std::strcpy(array[i]->name, "e");
      }
    }
    d->entries.array = array;
  }
  // The object owns d. A test that lends d to a cache has to take it out of the cache again, or
  // both would release it.
  ~Object() { EcatSlaveODescDestroy(d); }
  // There is no bounds check: sub may run from 0 to maxSubIndex.
  tagEcatSlaveOEntryDesc* entry(uint8_t sub) const { return d->entries.array[sub]; }
};

// The low three bits grant reading and the next three writing, so 0x07 | 0x38 = 0x3f grants both.
constexpr uint16_t kRW = 0x3f, kRO = 0x07, kWO = 0x38;

// The read image and the write image each have their own running bit position, moved on by the
// entries with the matching access. A typed 16-bit entry starts on a byte boundary, while small
// entries and those of type 0 are packed bit by bit.
TEST(SlaveOD, CompleteAccessLayout) {
  struct Row {
    const char* name;
    std::vector<EntrySpec> entries;
    // Offsets count bits from the start of the image and sizes count bytes. Position 0 in both
    // vectors stands for subindex 1.
    std::vector<uint32_t> readOffsets, writeOffsets;
    uint16_t readSize, writeSize;
  };
  const uint32_t U = ECAT_OD_UNPLACED;
  // In the first row the two single bits take 0 and 1, the typed 16 bits move from 2 up to 8, and
  // the last entry takes 24 to 31, so 32 bits make 4 bytes. In the fourth row nothing is aligned:
  // 1 + 16 = 17 bits, rounded up to 3 bytes.
  const Row rows[] = {
      {"bits 1, 1, 16 typed, 8", {{1, 1, kRW}, {1, 1, kRW}, {16, 6, kRW}, {8, 5, kRW}}, {0, 1, 8, 24}, {0, 1, 8, 24},
       4, 4},
      {"write-only 12 bits, read-only 16", {{12, 7, kWO}, {16, 7, kRO}}, {U, 0}, {0, U}, 2, 2},
      {"read-only 4 bits, write-only 16 typed", {{4, 0, kRO}, {16, 6, kWO}}, {0, U}, {U, 0}, 1, 2},
      {"16 bits of type 0 stay unaligned", {{1, 1, kRW}, {16, 0, kRW}}, {0, 1}, {0, 1}, 3, 3},
      {"bit length 0 gets no place", {{8, 5, kRW}, {0, 0, kRW}, {8, 5, kRW}}, {0, U, 8}, {0, U, 8}, 2, 2},
      {"read-only entries only", {{8, 5, kRO}}, {0}, {U}, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Object o(row.entries);
    ASSERT_EQ(EcatSlaveODPrepareCABuffers(o.d, o.d->maxSubIndex), ECAT_S_OK);
    for (size_t i = 0; i < row.entries.size(); ++i) {
      EXPECT_EQ(v(o.entry(static_cast<uint8_t>(i + 1))->readOffset), row.readOffsets[i]) << "entry " << i + 1;
      EXPECT_EQ(v(o.entry(static_cast<uint8_t>(i + 1))->writeOffset), row.writeOffsets[i]) << "entry " << i + 1;
    }
    EXPECT_EQ(v(o.d->readSize), row.readSize);
    EXPECT_EQ(v(o.d->writeSize), row.writeSize);
    // Both sides are booleans: the pointer has to be null exactly when the size is 0, so a missing
    // image and an image of no bytes are the same state.
    EXPECT_EQ(v(o.d->writeImage) == nullptr, row.writeSize == 0) << "an empty image is none";
    if (row.readSize != 0) {
      // Zeroed, with its two spare bytes.
      const uint8_t* image = o.d->readImage;
      // The comparison reads two bytes beyond readSize, so the allocation has to be at least that
      // much larger than the size the description reports.
      EXPECT_EQ(std::vector<uint8_t>(image, image + row.readSize + 2), std::vector<uint8_t>(row.readSize + 2u, 0));
    }
  }
}

// The count given to the layout has to lie in 1..maxSubIndex, here 1..2, and each entry up to it
// needs a name. With count 2 the unnamed second entry stops the layout. With count 1 it isn't
// reached, so the same description can be laid out in part.
TEST(SlaveOD, TheLayoutNeedsAValidCountAndDescribedEntries) {
  Object o({{8, 5, kRW}, {8, 5, kRW, false}});
  EXPECT_EQ(EcatSlaveODPrepareCABuffers(o.d, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSlaveODPrepareCABuffers(o.d, 3), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSlaveODPrepareCABuffers(o.d, 2), ECAT_E_COE_INCOMPLETE_ENTRY);
  EXPECT_EQ(EcatSlaveODPrepareCABuffers(o.d, 1), ECAT_S_OK);
  EXPECT_EQ(v(o.d->writeSize), 1);
  EXPECT_EQ(EcatSlaveODPrepareCABuffers(nullptr, 1), ECAT_E_INVALIDPOINTER);
  // A zeroed description has a maximum subindex of 0, which leaves no valid count, so even 1 is
  // refused.
  tagEcatSlaveODesc var{};
  EXPECT_EQ(EcatSlaveODPrepareCABuffers(&var, 1), ECAT_E_INVALIDARG) << "a VAR has no complete access";
}

// Bits are numbered from the lowest bit of byte 0 upwards, across byte borders. Both directions
// are checked with values that straddle two bytes, and with neighbouring bits that must not
// change.
TEST(SlaveOD, BitCopies) {
  struct GetRow {
    std::vector<uint8_t> image;
    uint16_t bits;
    uint32_t offset;
    std::vector<uint8_t> out;
  };
  // First row: the bytes AB CD read as the number 0xCDAB, shifted down by 4 bits, give 0xCDA,
  // which is stored low byte first as DA 0C. Bit 9 in the next two rows is bit 1 of byte 1.
  const GetRow gets[] = {
      {{0xAB, 0xCD}, 12, 4, {0xDA, 0x0C}},
      {{0x00, 0x02}, 1, 9, {0x01}},
      {{0xFF, 0xFD}, 1, 9, {0x00}},
      {{0x11, 0x22, 0x33}, 16, 8, {0x22, 0x33}},
      {{0xFF, 0xFF, 0xFF}, 7, 3, {0x7F}},
  };
  for (const GetRow& row : gets) {
    // The fill of 0xEE shows that the unused high bits of the last output byte are cleared: 12
    // bits must end in 0x0C, not 0xEC.
    std::vector<uint8_t> out(row.out.size(), 0xEE);
    ASSERT_EQ(CAGetValue(row.image.data(), out.data(), row.bits, row.offset), ECAT_S_OK);
    EXPECT_EQ(out, row.out) << row.bits << " bits at " << row.offset;
  }
  struct SetRow {
    std::vector<uint8_t> image;
    std::vector<uint8_t> in;
    uint16_t bits;
    uint32_t offset;
    std::vector<uint8_t> after;
  };
  // Third row: 0xCDA shifted up by 4 is 0xCDA0, and the low nibble F of the old first byte stays,
  // which gives AF CD. The trailing 0x5A lies outside the 12 bits and has to survive.
  const SetRow sets[] = {
      {{0x00, 0x00}, {0xFF}, 1, 9, {0x00, 0x02}},
      {{0xFF, 0xFF}, {0x00}, 1, 9, {0xFF, 0xFD}},
      {{0x0F, 0xF0, 0x5A}, {0xDA, 0x0C}, 12, 4, {0xAF, 0xCD, 0x5A}},
      {{0x00, 0x00, 0x77}, {0x34, 0x12}, 16, 0, {0x34, 0x12, 0x77}},
  };
  for (const SetRow& row : sets) {
    std::vector<uint8_t> image = row.image;
    ASSERT_EQ(CASetValue(image.data(), row.in.data(), row.bits, row.offset), ECAT_S_OK);
    EXPECT_EQ(image, row.after) << row.bits << " bits at " << row.offset;
  }
  uint8_t b = 0;
  EXPECT_EQ(CAGetValue(nullptr, &b, 1, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(CAGetValue(&b, &b, 0, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(CASetValue(&b, nullptr, 1, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(CASetValue(&b, &b, 0, 0), ECAT_E_INVALIDARG);
}

// Each row breaks one condition while the conditions checked earlier hold, so the answer shows
// which check came first. Changing the order of the checks changes the results callers see.
TEST(SlaveOD, ValueReadsCheckInTheirOrder) {
  // 1: UINT16 rw, 2: write-only placed by hand in the read image, 3: no name,
  // 4: bit length 0, 5: read-only, unplaced.
  Object o({{16, 6, kRW}, {8, 5, kWO}, {8, 5, kRW, false}, {0, 0, kRW}, {8, 5, kRO}});
  // The layout stops at entry 2 because entry 3 has no name and would make the whole call fail.
  // Entries 3 to 5 therefore stay unplaced.
  ASSERT_EQ(EcatSlaveODPrepareCABuffers(o.d, 2), ECAT_S_OK);
  // The layout gives a write-only entry no place in the read image, and the missing place would be
  // reported first. Placing it by hand lets the row reach the access check.
  o.entry(2)->readOffset = 0;
  o.d->readImage[0] = 0x34;
  o.d->readImage[1] = 0x12;
  // Reads are bounded by slaveEntries. With 5 here, subindex 6 is refused while 3, 4 and 5 get
  // through to the later checks.
  o.d->slaveEntries = 5;
  struct Row {
    const char* name;
    uint8_t sub;
    uint16_t length;
    EcatResult result;
    uint16_t lengthOut;
  };
  // The length is the room on the way in and the bytes used on the way out. A room of 5 for the
  // 16-bit value comes back as 2, a zero bit length succeeds with 0 although that entry has no
  // place, and the failing rows leave the length as it was.
  const Row rows[] = {
      {"subindex 0", 0, 2, ECAT_E_INVALIDARG, 2},
      {"above the slave's entries", 6, 2, ECAT_E_INVALIDARG, 2},
      {"length 0", 1, 0, ECAT_E_INVALIDARG, 0},
      {"no name", 3, 2, ECAT_E_COE_INCOMPLETE_ENTRY, 2},
      {"bit length 0", 4, 2, ECAT_S_OK, 0},
      {"unplaced", 5, 2, ECAT_E_COE_INCOMPLETE_ENTRY, 2},
      {"placed but write-only", 2, 2, ECAT_E_COE_WRITE_ONLY, 2},
      {"too short a buffer", 1, 1, ECAT_E_OUTOFMEMORY, 1},
      {"the value", 1, 5, ECAT_S_OK, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t out[8] = {};
    uint16_t length = row.length;
    EXPECT_EQ(EcatSlaveODGetCAValue(o.d, row.sub, out, &length), row.result);
    EXPECT_EQ(length, row.lengthOut);
  }
  uint8_t out[2] = {};
  uint16_t length = 2;
  ASSERT_EQ(EcatSlaveODGetCAValue(o.d, 1, out, &length), ECAT_S_OK);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(EcatSlaveODGetCAValue(nullptr, 1, out, &length), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatSlaveODGetCAValue(o.d, 1, nullptr, &length), ECAT_E_INVALIDPOINTER);
  // Not placed comes before the missing image.
  EcatFree(o.d->readImage);
  // The pointer is cleared after the free so that the destruction of o doesn't meet the released
  // block again.
  o.d->readImage = nullptr;
  EXPECT_EQ(EcatSlaveODGetCAValue(o.d, 5, out, &length), ECAT_E_COE_INCOMPLETE_ENTRY);
  EXPECT_EQ(EcatSlaveODGetCAValue(o.d, 1, out, &length), ECAT_E_OUTOFMEMORY);
}

// Writes are bounded by the maximum subindex and take no length: the caller's buffer must hold as
// many bytes as the entry's bits need, two for entry 1.
TEST(SlaveOD, ValueWritesCheckInTheirOrder) {
  // 1: UINT16 rw, 2: read-only placed by hand in the write image, 3: no
  // name, 4: bit length 0, 5: write-only unplaced.
  Object o({{16, 6, kRW}, {8, 5, kRO}, {8, 5, kRW, false}, {0, 0, kRW}, {8, 5, kWO}});
  ASSERT_EQ(EcatSlaveODPrepareCABuffers(o.d, 2), ECAT_S_OK);
  o.entry(2)->writeOffset = 0;
  // Unlike in the read test, entry 4 gets a place, so a missing place can't decide its row and the
  // zero bit length alone does.
  o.entry(4)->writeOffset = 0;
  struct Row {
    const char* name;
    uint8_t sub;
    EcatResult result;
  };
  const Row rows[] = {
      {"subindex 0", 0, ECAT_E_INVALIDARG},
      {"above the maximum", 6, ECAT_E_INVALIDARG},
      {"no name", 3, ECAT_E_COE_INCOMPLETE_ENTRY},
      {"unplaced", 5, ECAT_E_COE_INCOMPLETE_ENTRY},
      {"placed but read-only", 2, ECAT_E_COE_READ_ONLY},
      {"bit length 0", 4, ECAT_S_OK},
      {"the value", 1, ECAT_S_OK},
  };
  const uint8_t in[2] = {0xCD, 0xAB};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EcatSlaveODSetCDValue(o.d, row.sub, in), row.result);
  }
  // The row with the value runs last and covers both bytes: 0xABCD is stored low byte first.
  EXPECT_EQ(o.d->writeImage[0], 0xCD);
  EXPECT_EQ(o.d->writeImage[1], 0xAB);
  EXPECT_EQ(EcatSlaveODSetCDValue(nullptr, 1, in), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatSlaveODSetCDValue(o.d, 1, nullptr), ECAT_E_INVALIDPOINTER);
}

// The first layout puts entry 3 at bit 16, after 8 + 8 bits. The second one covers entry 1 alone
// and needs a single byte, so using the old place would reach past the new images.
TEST(SlaveOD, APlaceFromAnEarlierLargerLayoutIsNoPlace) {
  Object o({{8, 5, kRW}, {8, 5, kRW}, {32, 7, kRW}});
  ASSERT_EQ(EcatSlaveODPrepareCABuffers(o.d, 3), ECAT_S_OK);
  ASSERT_EQ(EcatSlaveODPrepareCABuffers(o.d, 1), ECAT_S_OK);
  uint8_t out[4] = {};
  uint16_t length = 4;
  EXPECT_EQ(EcatSlaveODGetCAValue(o.d, 3, out, &length), ECAT_E_COE_INCOMPLETE_ENTRY);
  EXPECT_EQ(EcatSlaveODSetCDValue(o.d, 3, out), ECAT_E_COE_INCOMPLETE_ENTRY);
}

// The cache's lookups over a slave with the real CoE engine.
class SlaveODCache : public ::testing::Test {
 protected:
  // The cache is made directly for slave 0 with list type 1 and holds one use. The started flag is
  // set by hand, because the lookups need a mailbox thread that counts as running.
  void SetUp() override {
    ASSERT_EQ(EcatSlaveODCreate(0, 1, &od), ECAT_S_OK);
    started(1);
  }
  void TearDown() override {
    started(0);
    EcatSlaveODDestroy(od, 1);
  }
  // The field is a plain uint8_t, so the store goes through atomic_ref to be atomic without
  // changing the field's type.
  void started(uint8_t on) { std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(on); }
  // Confirms what the test queued while its requests still live.
  void flush() {
    ravn::mailbox::SlavesLock lock(rig.master());
    for (int i = 0; i < 31; ++i) EcatMailboxCoEProcessTimeoutObjects(rig.coe, 1);
  }
  // Fills the index list as if the slave had answered. The array comes from EcatMalloc because the
  // cache takes it over and grows it later. Call it on a cache that has no list yet, since the old
  // pointer is overwritten without being freed.
  void load(std::initializer_list<uint16_t> indexes) {
    od->indexes = static_cast<uint16_t*>(EcatMalloc(indexes.size() * sizeof(uint16_t)));
    std::copy(indexes.begin(), indexes.end(), od->indexes);
    od->count = static_cast<uint16_t>(indexes.size());
  }
  CoERig rig;
  tagEcatSlaveOD* od = nullptr;
};

TEST_F(SlaveODCache, CreationAndTheIndexList) {
  EXPECT_EQ(v(od->slave), 0);
  EXPECT_EQ(v(od->listType), 1);
  EXPECT_EQ(v(od->useCount), 1);
  EXPECT_EQ(EcatSlaveODDestroy(od, 0), ECAT_S_OK) << "release 0 keeps it";
  tagEcatSlaveODListRequest list{};
  EXPECT_EQ(EcatSlaveODGetIndexArr(rig.slave, &list), ECAT_E_INVALIDARG) << "no cache";
  list.od = od;
  // 7 is the answer when a request was queued and the data isn't there yet. The caller has to keep
  // its request record alive until that request has ended, which flush sees to.
  EXPECT_EQ(EcatSlaveODGetIndexArr(rig.slave, &list), 7);
  load({0x1000});
  EXPECT_EQ(EcatSlaveODGetIndexArr(rig.slave, &list), ECAT_S_OK) << "loaded: answered from the cache";
  EXPECT_EQ(EcatSlaveODGetIndexArr(nullptr, &list), ECAT_E_MBX_NOT_SUPPORTED);
  flush();
}

TEST_F(SlaveODCache, AnUnknownIndexIsAppendedAndAskedFor) {
  tagEcatSlaveODescRequest object{};
  object.index = 0x1000;
  EXPECT_EQ(EcatSlaveODGetObjectDescription(rig.slave, od, &object), ECAT_E_INVALIDARG) << "no index list";
  load({0x1000, 0x2000});
  EXPECT_EQ(EcatSlaveODGetObjectDescription(rig.slave, od, &object), 7);
  ASSERT_NE(v(object.description), nullptr);
  // descriptions runs parallel to indexes: index 0x1000 is at position 0 of the list, so its
  // description is at position 0 too.
  EXPECT_EQ(v(od->descriptions)[0], v(object.description));
  object.index = 0x2FFF;
  EXPECT_EQ(EcatSlaveODGetObjectDescription(rig.slave, od, &object), 7);
  ASSERT_EQ(v(od->count), 3);
  EXPECT_EQ(od->indexes[2], 0x2FFF);
  EXPECT_EQ(v(od->descriptions)[1], nullptr) << "the array grew by a null entry";
  EXPECT_EQ(v(od->descriptions)[2], v(object.description));
  // A named description is answered from the cache.
  tagEcatSlaveODesc* d = object.description;
  // The name is what marks a description as complete. Setting it by hand stands in for the slave's
  // answer, and the next lookup returns ECAT_S_OK instead of queuing another request.
  d->name = static_cast<char*>(EcatMalloc(2));
  std::strcpy(d->name, "x");
  EXPECT_EQ(EcatSlaveODGetObjectDescription(rig.slave, od, &object), ECAT_S_OK);
  EXPECT_EQ(v(od->count), 3) << "kept for good, once";
  flush();
}

TEST_F(SlaveODCache, EntryStorageFollowsTheMaximumSubindex) {
  load({0x2010});
  tagEcatSlaveODescRequest object{};
  object.index = 0x2010;
  ASSERT_EQ(EcatSlaveODGetObjectDescription(rig.slave, od, &object), 7);
  tagEcatSlaveODesc* d = object.description;
  tagEcatSlaveOEntryRequest entry{};
  entry.index = 0x2010;
  entry.subIndex = 0;
  // A new description has a maximum subindex of 0, so its entry is kept in entries.single. The
  // same union holds an array of pointers once the maximum is larger.
  EXPECT_EQ(EcatSlaveODGetObjectEntryDescription(rig.slave, od, &entry), 7) << "a VAR's single entry";
  EXPECT_EQ(v(d->entryCount), 1);
  EXPECT_EQ(v(d->entries.single), v(entry.entry));
  entry.subIndex = 1;
  EXPECT_EQ(EcatSlaveODGetObjectEntryDescription(rig.slave, od, &entry), ECAT_E_INVALIDARG) << "above the maximum";
  // Raising the maximum by hand acts as a later answer from the slave. The queued request still
  // points to the single entry, so replacing the storage now would leave that request with a
  // dangling pointer.
  d->maxSubIndex = 4;
  entry.subIndex = 3;
  EXPECT_EQ(EcatSlaveODGetObjectEntryDescription(rig.slave, od, &entry), ECAT_E_BUSY)
      << "not rebuilt while the single entry's request waits";
  flush();
  EXPECT_EQ(EcatSlaveODGetObjectEntryDescription(rig.slave, od, &entry), 7);
  // Maximum 4 plus subindex 0 gives 5 slots. Only the slot asked for, 3, gets an entry; slot 1
  // stays null until somebody asks for it.
  EXPECT_EQ(v(d->entryCount), 5) << "rebuilt for the new maximum";
  ASSERT_NE(v(entry.entry), nullptr);
  EXPECT_EQ(v(d->entries.array)[3], v(entry.entry));
  EXPECT_EQ(v(d->entries.array)[1], nullptr);
  EXPECT_EQ(v(entry.entry->readOffset), ECAT_OD_UNPLACED);
  EXPECT_EQ(v(entry.entry->writeOffset), ECAT_OD_UNPLACED);
  entry.index = 0x3000;
  EXPECT_EQ(EcatSlaveODGetObjectEntryDescription(rig.slave, od, &entry), ECAT_E_INVALIDARG) << "unknown index";
  flush();
}

TEST_F(SlaveODCache, TheMastersCallsCheckTheirArguments) {
  tagEcatMaster* m = rig.master();
  tagEcatSlaveOD* shared = nullptr;
  EXPECT_EQ(EcatMasterSlaveODCreate(m, 1, 1, &shared), ECAT_E_INVALID_SLAVE_INDEX);
  ASSERT_EQ(EcatMasterSlaveODCreate(m, 0, 2, &shared), ECAT_S_OK);
  tagEcatSlaveOD* again = nullptr;
  // A second create for the same slave and list type returns the existing cache and raises its use
  // count, so each successful create needs its own destroy.
  ASSERT_EQ(EcatMasterSlaveODCreate(m, 0, 2, &again), ECAT_S_OK);
  EXPECT_EQ(again, shared);
  EXPECT_EQ(v(shared->useCount), 2);
  EXPECT_EQ(EcatMasterSlaveODDestroy(m, shared), ECAT_S_OK);
  // The fixture's own od isn't counted here, as it was made without the master. The 1 is the
  // shared cache, and it goes with the second release.
  EXPECT_EQ(rig.slave->objectDictionaryCount, 1u) << "kept while used";
  EXPECT_EQ(EcatMasterSlaveODDestroy(m, shared), ECAT_S_OK);
  EXPECT_EQ(rig.slave->objectDictionaryCount, 0u);

  tagEcatSlaveODListRequest list{};
  list.od = od;
  tagEcatSlaveODescRequest object{};
  EXPECT_EQ(EcatMasterSlaveODGetIndexes(m, 0, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterSlaveODGetIndexes(m, 1, &list), ECAT_E_INVALIDARG);
  rig.slave->activePosition = 0xFFFF;
  EXPECT_EQ(EcatMasterSlaveODGetIndexes(m, 0, &list), ECAT_E_INVALID_SLAVE_STATE) << "not active";
  // The slave is still inactive at this point, yet a bad slave index or a null pointer is reported
  // first: arguments are checked before the slave's state.
  EXPECT_EQ(EcatMasterSlaveODGetObjectDescription(m, 1, od, &object), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterSlaveODGetObjectDescription(m, 0, nullptr, &object), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterSlaveODGetObjectEntryDescription(m, 0, od, nullptr), ECAT_E_INVALIDPOINTER);
  uint8_t data[4] = {};
  uint16_t size = 4;
  EXPECT_EQ(EcatMasterSlaveODObjectCAGetValue(m, od, 0x2010, 1, data, &size), ECAT_E_INVALIDARG) << "no objects";
  EXPECT_EQ(EcatMasterSlaveODObjectCAUploadRequest(m, nullptr, 0x2010), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterSlaveODObjectCADownloadRequest(m, od, 0x2010), ECAT_E_INVALIDARG);
  // With the thread marked as stopped, the calls that just failed for other reasons now answer
  // ECAT_E_TRANSITION_FORBIDDEN, so this check comes before the slave's state and the lookup of
  // the object.
  started(0);
  EXPECT_EQ(EcatMasterSlaveODGetIndexes(m, 0, &list), ECAT_E_TRANSITION_FORBIDDEN) << "not started";
  EXPECT_EQ(EcatMasterSlaveODGetObjectDescription(m, 0, od, &object), ECAT_E_TRANSITION_FORBIDDEN);
  EXPECT_EQ(EcatMasterSlaveODObjectCAGetValue(m, od, 0x2010, 1, data, &size), ECAT_E_TRANSITION_FORBIDDEN);
  uint8_t entries = 0;
  EXPECT_EQ(EcatMasterSlaveODPrepareObjectForCA(m, od, 0x2010, &entries), ECAT_E_TRANSITION_FORBIDDEN);
}

TEST_F(SlaveODCache, CompleteAccessValuesOfSubindexZeroAndTheEntries) {
  tagEcatMaster* m = rig.master();
  load({0x2010});
  tagEcatSlaveODescRequest object{};
  object.index = 0x2010;
  ASSERT_EQ(EcatSlaveODGetObjectDescription(rig.slave, od, &object), 7);
  flush();
  Object layout({{1, 1, kRW}, {1, 1, kRW}, {16, 6, kRW}, {8, 5, kRW}});
  // The flush above ended the request that pointed to the old description, so the old one can be
  // destroyed once the hand-made one has taken its slot.
  od->descriptions[0] = layout.d;
  EcatSlaveODescDestroy(object.description);
  ASSERT_EQ(EcatSlaveODPrepareCABuffers(layout.d, 4), ECAT_S_OK);
  layout.d->readImage[0] = 0x01;
  layout.d->readImage[1] = 0x34;
  layout.d->readImage[2] = 0x12;
  uint8_t data[5] = {};
  uint16_t size = 0;
  EXPECT_EQ(EcatMasterSlaveODObjectCAGetValue(m, od, 0x2010, 0, data, &size), ECAT_E_INVALIDARG);
  size = 5;
  EXPECT_EQ(EcatMasterSlaveODObjectCAGetValue(m, od, 0x2010, 0, data, &size), ECAT_S_OK);
  // Subindex 0 has no place in the image, which begins with subindex 1. Its value is the number of
  // entries, 4, returned as a single byte.
  EXPECT_EQ(size, 1);
  EXPECT_EQ(data[0], 4);
  size = 5;
  EXPECT_EQ(EcatMasterSlaveODObjectCAGetValue(m, od, 0x2010, 3, data, &size), ECAT_S_OK);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(data[0], 0x34);
  EXPECT_EQ(data[1], 0x12);
  const uint8_t on = 1;
  EXPECT_EQ(EcatMasterSlaveODObjectCASetValue(m, od, 0x2010, 2, &on), ECAT_S_OK);
  // Entry 2 is the single bit at offset 1, so writing 1 to it gives 0x02 and leaves the rest of
  // the byte at 0.
  EXPECT_EQ(layout.d->writeImage[0], 0x02);
  EXPECT_EQ(EcatMasterSlaveODObjectCASetValue(m, od, 0x2010, 0, &on), ECAT_E_INVALIDARG);
  // layout still owns this description and releases it at the end of the test. The slot is emptied
  // first so that TearDown doesn't destroy it a second time.
  od->descriptions[0] = nullptr;
}

}  // namespace slave_od_test
}  // namespace
