// What the master's other parts use of topology and hot connect beyond the
// exports.
#pragma once

#include <stdint.h>

#include "ravn/master/master.h"
#include "ravn/master/topology.h"

extern "C" {

// Keeps the mailbox-state command's skip bit beside the command.
void EcatHotConnectSetMailboxStatesSkip(tagEcatMaster* master, uint8_t skip);

}  // extern "C"

namespace ravn::hot_connect {

// The skip bit last set; 0 without a mailbox-state command.
uint8_t mailbox_states_skip(const tagEcatMaster* master);

// Whether configured slave `index` is hot-connect: its HotPlug attribute is
// set, or it belongs to a group (a head, or one of the head's next member
// count - 1 slaves), so the members of an explicit group without HotPlug
// attributes count too.
bool is_group_member(const tagEcatMaster* master, uint16_t index);

// Releases the mailbox-state command (clearing the configuration).
void release_command(tagEcatMaster* master);

}  // namespace ravn::hot_connect
