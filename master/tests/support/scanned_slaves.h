// What a finished network scan leaves in the master, for tests that run the
// worker's passes before the scan itself exists: every configured slave
// active at its ENI position and matched to a detected slave of its own
// identity, both found counts set, the identification valid.
#pragma once

#include <cstdint>
#include <cstring>

#include "ravn/master/diagnostics.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"

namespace ravn::test {

class ScannedSlaves {
 public:
  explicit ScannedSlaves(tagEcatMaster* master) : master_(master) {
    const uint16_t n = master->slaveCount;
    // A configured master holds the active list already, sized to its slaves.
    if (master->activeSlaves == nullptr)
      master->activeSlaves = static_cast<tagEcatSlave**>(EcatMalloc(n * sizeof(tagEcatSlave*)));
    master->detectedSlaves = static_cast<tagEcatDetectedSlave*>(EcatMalloc(n * sizeof(tagEcatDetectedSlave)));
    if (master->activeSlaves == nullptr || master->detectedSlaves == nullptr) return;
    for (uint16_t i = 0; i < n; ++i) {
      tagEcatSlave* s = master->slaves[i];
      master->activeSlaves[i] = s;
      if (master->activeSlaveIndexes != nullptr) master->activeSlaveIndexes[i] = i;
      s->activePosition = static_cast<uint16_t>(0u - s->autoIncAddress);
      tagEcatDetectedSlave& e = master->detectedSlaves[i];
      std::memset(&e, 0, sizeof e);
      e.matched = 1;
      e.configuredSlave = i;
      std::memcpy(e.identity, s->identity, sizeof e.identity);
    }
    master->detectedEntryCount = n;
    master->activeSlaveCount = n;
    master->foundCounts[0] = n;
    master->identificationValid = 1;
    master->validConfiguration = 1;
  }
  // The detected-slave table is the scan's to free; the active list goes with
  // the master's configuration.
  ~ScannedSlaves() {
    EcatFree(master_->detectedSlaves);
    master_->detectedSlaves = nullptr;
    master_->detectedEntryCount = 0;
  }
  ScannedSlaves(const ScannedSlaves&) = delete;
  ScannedSlaves& operator=(const ScannedSlaves&) = delete;

 private:
  tagEcatMaster* master_;
};

}  // namespace ravn::test
