// The convenience layer's waiting object-dictionary reads against the
// segment's SDO information server (the mailbox fixture's slave A): the
// index list, every description and entry as the slave's dictionary gives
// them, the cache answering a second read without a wait, a name size of 0
// that writes nothing, a caller's bit length above the entry's, and an
// unknown index whose error ends the wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ravn/master/qel.h"
#include "ravnsim/segment/object_dictionary.h"
#include "ravnsim/slave_model.h"
#include "sim/coe_on_wire.h"

namespace ravn::test {
namespace {
namespace convenience_od_segment_stest {

using coe_wire::kSlaveA;
namespace sim = ravnsim::segment::coe;

// Generous: it bounds only a request the slave never answers, and the
// sanitizers slow every mailbox round trip.
constexpr uint32_t kTimeoutMs = 10000;

sim::object_dictionary oracle() {
  std::string error;
  const auto bus = ravnsim::slaves::load_json_file(kCoESlaves, &error);
  EXPECT_TRUE(bus) << error;
  return sim::object_dictionary::from_slave(bus->slaves[kSlaveA]);
}

class QelODOnWire : public CoEOnWire {
 protected:
  void SetUp() override {
    CoEOnWire::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(QELSlaveODCreateObject(hMaster_, kSlaveA, 1, &od_), ECAT_S_OK);
  }
  void TearDown() override {
    if (od_ != nullptr) {
      EXPECT_EQ(QELSlaveODDestroyObject(hMaster_, od_), ECAT_S_OK);
    }
    CoEOnWire::TearDown();
  }
  tagEcatSlaveOD* od_ = nullptr;
};

TEST_F(QelODOnWire, TheIndexListWholeAndCut) {
  const sim::object_dictionary d = oracle();
  std::vector<uint16_t> all;
  for (const auto& [index, o] : d.objects) all.push_back(index);
  uint16_t count = 0;
  ASSERT_EQ(QELSlaveODGetObjectIndexesLen(hMaster_, od_, &count, kTimeoutMs), ECAT_S_OK);
  EXPECT_EQ(count, all.size());
  std::vector<uint16_t> indexes(all.size() + 1, 0xEEEE);
  ASSERT_EQ(QELSlaveODGetObjectsIndexes(hMaster_, od_, 3, indexes.data(), kTimeoutMs), ECAT_S_OK);
  EXPECT_EQ(std::vector<uint16_t>(indexes.begin(), indexes.begin() + 3),
            std::vector<uint16_t>(all.begin(), all.begin() + 3));
  EXPECT_EQ(indexes[3], 0xEEEE) << "no more than the capacity";
  ASSERT_EQ(QELSlaveODGetObjectsIndexes(hMaster_, od_, 0xFFFF, indexes.data(), kTimeoutMs), ECAT_S_OK);
  EXPECT_EQ(std::vector<uint16_t>(indexes.begin(), indexes.end() - 1), all);
  EXPECT_EQ(indexes.back(), 0xEEEE);
}

TEST_F(QelODOnWire, DescriptionsAndEntriesAsTheSlaveGivesThem) {
  const sim::object_dictionary d = oracle();
  uint16_t count = 0;
  ASSERT_EQ(QELSlaveODGetObjectIndexesLen(hMaster_, od_, &count, kTimeoutMs), ECAT_S_OK);
  bool valuesSeen = false;
  for (const auto& [index, o] : d.objects) {
    SCOPED_TRACE(index);
    // The second read comes from the cache, without a request to wait for.
    for (int round = 0; round < 2; ++round) {
      uint8_t maxSub = 0xEE, code = 0xEE;
      char name[64];
      ASSERT_EQ(QELSlaveODGetDescription(hMaster_, od_, index, &maxSub, &code, sizeof name, name, kTimeoutMs),
                ECAT_S_OK);
      EXPECT_EQ(maxSub, o.code == sim::VAR ? 0 : o.entries.rbegin()->first);
      EXPECT_EQ(code, o.code);
      EXPECT_EQ(std::string(name), o.name.substr(0, sizeof name - 1));
    }
    char guard[2] = {'g', 'g'};
    uint8_t maxSub = 0, code = 0;
    ASSERT_EQ(QELSlaveODGetDescription(hMaster_, od_, index, &maxSub, &code, 0, guard + 1, kTimeoutMs), ECAT_S_OK);
    EXPECT_EQ(std::string(guard, 2), "gg") << "name size 0 writes nothing";

    for (const auto& [sub, e] : o.entries) {
      SCOPED_TRACE(static_cast<int>(sub));
      uint16_t bits = 0;
      tagEcatSlaveOEntryDesc* entry = nullptr;
      ASSERT_EQ(QELSlaveODGetEntryDescriptionHandle(hMaster_, od_, index, sub, 0x78, kTimeoutMs, &bits, &entry),
                ECAT_S_OK);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(bits, e.bit_length);
      // A bit length 32 above the entry's copies no more than the entry holds.
      const size_t n = (e.bit_length + 7u) / 8u;
      uint8_t flags = 0;
      uint16_t type = 0, access = 0;
      uint32_t unit = 0xEEEEEEEE;
      std::vector<uint8_t> dflt(n + 4, 0xEE), max = dflt, min = dflt;
      char entryName[80] = {};
      ASSERT_EQ(QELSlaveODGetEntryDescriptionVol(hMaster_, entry, static_cast<uint16_t>(bits + 32), &flags, &type,
                                                 &access, &unit, dflt.data(), max.data(), min.data(),
                                                 sizeof entryName, entryName),
                ECAT_S_OK);
      EXPECT_EQ(type, e.data_type);
      EXPECT_EQ(access, e.access);
      EXPECT_EQ(std::string(entryName), e.name.substr(0, sizeof entryName - 1));
      if (e.unit != 0) {
        EXPECT_EQ(unit, e.unit);
      }
      const auto expect = [&](const std::vector<uint8_t>& got, const std::vector<uint8_t>& value) {
        std::vector<uint8_t> want(n + 4, 0xEE);
        std::copy_n(value.begin(), std::min(n, value.size()), want.begin());
        EXPECT_EQ(got, want);
      };
      expect(dflt, e.default_value);
      expect(max, e.maximum);
      expect(min, e.minimum);
      valuesSeen = valuesSeen || !e.default_value.empty();
      EXPECT_EQ(QELSlaveODGetEntryDescriptionRelease(hMaster_, entry), ECAT_S_OK);
    }
  }
  EXPECT_TRUE(valuesSeen) << "the dictionary has values to copy";
}

TEST_F(QelODOnWire, AnUnknownIndexEndsTheWaitWithTheSlavesError) {
  uint16_t count = 0;
  ASSERT_EQ(QELSlaveODGetObjectIndexesLen(hMaster_, od_, &count, kTimeoutMs), ECAT_S_OK);
  uint8_t maxSub = 0x77, code = 0x77;
  char name[8] = "keep";
  EXPECT_EQ(QELSlaveODGetDescription(hMaster_, od_, 0x2FFF, &maxSub, &code, sizeof name, name, kTimeoutMs),
            ECAT_E_COE_SDO_INFO_ERROR);
  EXPECT_EQ(maxSub, 0x77);
  EXPECT_STREQ(name, "keep");
}

}  // namespace convenience_od_segment_stest
}  // namespace
}  // namespace ravn::test
