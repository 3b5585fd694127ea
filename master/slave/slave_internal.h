// Helpers the slave's own files share.
#pragma once

#include <stdint.h>

#include "ravn/master/master.h"
#include "ravn/master/object.h"
#include "ravn/master/slave.h"

namespace ravn::slave {

// Raises a slave event through the master's event service; p1 is the
// station address. A slave without master raises nothing.
inline void raise(tagEcatSlave* slave, uint32_t code, uint32_t p2, uint32_t p3) {
  if (slave->master == nullptr || slave->master->object == nullptr) return;
  ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(slave->master->object, code, uint32_t{slave->stationAddress}, p2,
                                                   p3);
}

// Holds the slave lock (the master's ECAT_SLAVES_LOCK) for a scope; a slave
// not yet added has none.
class Lock {
 public:
  explicit Lock(tagEcatSlave* slave) : section_(slave->lock) {
    if (section_ != nullptr) EcatEnterCriticalSection(section_);
  }
  ~Lock() {
    if (section_ != nullptr) EcatLeaveCriticalSection(section_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  tagEcatCriticalSection* section_;
};

}  // namespace ravn::slave
