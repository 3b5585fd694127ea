// The card API's own record per master: the FoE driver-file slots and the
// second of the last reported cycle-receive stall per reporting function.
// Made when a master is created, released (open files closed) when it goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "ravn/master/master.h"
#include "ravn/master/osal_drv.h"

namespace ravn::api {

inline constexpr uint16_t kDriverFileSlots = 16;

// Which function reported a stall; each remembers its own second.
enum class Stall : uint8_t { activeSlaveCount, slaveState };

struct MasterRecord {
  // One slot, one caller at a time: no lock.
  tagEcatDriverFile* files[kDriverFileSlots] = {};
  std::atomic<uint32_t> stallSecond[2] = {};
};

// Null when the master was made without the API module.
MasterRecord* record_of(tagEcatMaster* master);

}  // namespace ravn::api
