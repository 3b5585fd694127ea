// What the identification's files share and its tests reach.
#pragma once

#include <stdint.h>

#include "ravn/master/identify.h"
#include "ravn/master/master.h"

namespace ravn::identify {

// Whether the master's mailbox-state command is left out of the cycle after
// storing the active list with `flag`: with no list, no configured slave or
// no active slave whose mailbox reports through a status bit.
bool mailbox_states_skipped(tagEcatMaster* master, uint8_t flag);

}  // namespace ravn::identify
