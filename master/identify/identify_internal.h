// What the identification's files share and its tests reach.
#pragma once

#include <stdint.h>

#include "ravn/master/identify.h"
#include "ravn/master/master.h"

struct tagEcatCommandContainer;

namespace ravn::identify {

// Whether the master's mailbox-state command is left out of the cycle after
// storing the active list with `flag`: with no list, no configured slave or
// no active slave whose mailbox reports through a status bit.
bool mailbox_states_skipped(tagEcatMaster* master, uint8_t flag);

// Sizes of the EEPROM alias check's request data and of its validation data
// and mask.
inline constexpr uint16_t kAliasRequestBytes = 6;
inline constexpr uint16_t kAliasValidateBytes = 8;

// Appends the EEPROM alias check to `commands`: the read request of the
// alias word (APWR 0x0502) and the validating read (APRD 0x0502), with the
// INI's EEPROM retries and time-out. The three buffers receive the request
// data and the validation data and mask.
EcatResult add_alias_commands(tagEcatMaster* master, uint16_t alias, struct tagEcatCommandContainer* commands,
                              uint8_t* request, uint8_t* validate, uint8_t* mask);

}  // namespace ravn::identify
