// The acyclic exchange for the master's own parts that need more of the
// answer than EcatMasterSendFrame gives.
#pragma once

#include <stdint.h>

#include "ravn/master/master.h"

namespace ravn {

// EcatMasterSendFrame with wait, answering the port the answer came back on
// (0 main, 1 redundant; 0xFFFF none) instead of a working counter.
EcatResult master_send_frame_port(tagEcatMaster* master, struct tagEcatCommand** commands, uint16_t count,
                                  uint16_t priority, uint32_t portSelection, uint16_t* receivePort);

}  // namespace ravn
