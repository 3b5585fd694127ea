// Command internals shared by the frame packer, the containers, the send
// queues and the mailbox protocols.
#pragma once

#include <cstdint>

#include "ravn/master/command.h"

namespace ravn::command {

// Intrusive reference count: every holder (a container of kind 1, a queue
// item, a mailbox piece) takes one and drops it with release, which
// destroys the command with its last reference.
void retain(tagEcatCommand* command);
void release(tagEcatCommand* command);

// The datagram builder behind EcatCommandBuildEthercatTelegram. `ownIndex`
// false writes the frame index even when the command has an index of its
// own: a frame's first datagram must carry the frame's index, by which its
// answer is matched.
uint8_t build(tagEcatCommand* command, struct tagEcatMaster* master, uint8_t frameIndex, bool ownIndex,
              uint8_t* buffer, uint32_t room, uint32_t* outLength, uint8_t last);

// Data bytes of the command's datagram.
uint32_t data_length(const tagEcatCommand* command);

// Writes the n output bytes of a cyclic output command: the image the
// cycle sends, or the ENI defaults while the output watchdog has expired.
void fill_outputs(const tagEcatCyclicCommandPart& cyclic, struct tagEcatMaster* master, uint8_t* data, uint32_t n);

}  // namespace ravn::command
