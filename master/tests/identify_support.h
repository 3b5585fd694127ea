// Helpers of the identification tests: a master with configured slaves and
// the detection tables a scan would have filled.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ravn/master/diagnostics.h"
#include "ravn/master/identify.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"
#include "tests/master_record_support.h"

namespace ravn::test {

// One detected position as the scan reads it.
struct Detected {
  uint32_t vendor;
  uint32_t product;
  // Low bits are the state, 0x10 the error bit. Past INIT a slave is recognized by its station
  // address instead of by an identification sequence.
  uint16_t al = ECAT_STATE_INIT;
  uint16_t station = 0;
  // Differs from the revision of a configured slave unless a test sets one, which shows that the
  // revision does not matter for a match.
  uint32_t revision = 1;
};

// Configured slave i has station address 1001 + i. The active list is sized
// to the configured slaves, as the preparation sizes it.
class IdentifyBus {
 public:
  // The master is borrowed and has to outlive this object, whose destructor frees the detection
  // tables inside it.
  explicit IdentifyBus(tagEcatMaster* master) : master_(master) {}
  ~IdentifyBus() { drop(); }
  // The tables belong to the master, so the destructor of a copy would free them while the other
  // object is still in use.
  IdentifyBus(const IdentifyBus&) = delete;
  IdentifyBus& operator=(const IdentifyBus&) = delete;

  tagEcatSlave* configure(uint32_t vendor, uint32_t product) {
    // Station address and index are both taken from the count before the slave is added: the first
    // slave gets 1001 and index 0, the second 1002 and index 1.
    tagEcatSlave* s = make_slave(static_cast<uint16_t>(1001 + master_->slaveCount), master_);
    EXPECT_NE(s, nullptr);
    s->identity[0] = vendor;
    s->identity[1] = product;
    s->configuredIndex = master_->slaveCount;
    EXPECT_EQ(EcatMasterAddSlave(master_, s), 1);
    // The arrays are replaced at each call to fit the new count, and earlier contents are lost.
    // Configure all slaves before storing an active list.
    EcatFree(master_->activeSlaves);
    EcatFree(master_->activeSlaveIndexes);
    master_->activeSlaves = static_cast<tagEcatSlave**>(EcatMalloc(master_->slaveCount * sizeof(tagEcatSlave*)));
    master_->activeSlaveIndexes = static_cast<uint16_t*>(EcatMalloc(master_->slaveCount * sizeof(uint16_t)));
    return s;
  }

  void detect(const std::vector<Detected>& bus) {
    drop();
    // An empty bus still gets tables with room for one entry, while detectedEntryCount below stays
    // 0.
    const size_t n = bus.size() > 0 ? bus.size() : 1;
    master_->detectedSlaves = static_cast<tagEcatDetectedSlave*>(EcatMalloc(n * sizeof(tagEcatDetectedSlave)));
    master_->alStatuses = static_cast<uint16_t*>(EcatMalloc(n * sizeof(uint16_t)));
    master_->stationAddresses = static_cast<uint16_t*>(EcatMalloc(n * sizeof(uint16_t)));
    for (size_t i = 0; i < bus.size(); ++i) {
      tagEcatDetectedSlave& e = master_->detectedSlaves[i];
      std::memset(&e, 0, sizeof e);
      // No configured slave yet; the zeroed matched field is what marks the entry as free.
      e.configuredSlave = 0xFFFF;
      e.identity[0] = bus[i].vendor;
      e.identity[1] = bus[i].product;
      e.identity[2] = bus[i].revision;
      master_->alStatuses[i] = bus[i].al;
      master_->stationAddresses[i] = bus[i].station;
    }
    master_->detectedEntryCount = static_cast<uint16_t>(bus.size());
    // Forgets the positions of an earlier validation, so a test can call detect() again with
    // another bus. The active list itself is left as it was.
    for (uint16_t i = 0; i < master_->slaveCount; ++i) master_->slaves[i]->activePosition = ECAT_SLAVE_ABSENT_POSITION;
  }

  // Configured index matched to each detected position (-1 none).
  std::vector<int> matches() const {
    std::vector<int> out;
    for (uint16_t p = 0; p < master_->detectedEntryCount; ++p) {
      const tagEcatDetectedSlave& e = master_->detectedSlaves[p];
      out.push_back(e.matched != 0 ? e.configuredSlave : -1);
    }
    return out;
  }

 private:
  // Resetting the pointers keeps the next call from freeing the same tables twice; detect() and
  // the destructor both come through here.
  void drop() {
    EcatFree(master_->detectedSlaves);
    EcatFree(master_->alStatuses);
    EcatFree(master_->stationAddresses);
    master_->detectedSlaves = nullptr;
    master_->alStatuses = nullptr;
    master_->stationAddresses = nullptr;
    master_->detectedEntryCount = 0;
  }
  tagEcatMaster* master_;
};

}  // namespace ravn::test
