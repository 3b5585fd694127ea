// Command internals shared by the frame packer, the containers, the send
// queues and the mailbox protocols.
#pragma once

#include <cstdint>

#include "ravn/master/command.h"

namespace ravn::pi {
class FramePinScope;
}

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

// Datagrams of `commands` back to back from `buffer` until one does not fit
// in `room`; the last of the list is marked last. Answers how many were
// placed, their bytes and where the last placed one starts.
uint16_t build_list(tagEcatCommand* const* commands, uint16_t count, struct tagEcatMaster* master,
                    uint8_t frameIndex, uint8_t* buffer, uint32_t room, uint32_t* length, uint32_t* lastStart,
                    pi::FramePinScope& pins);
// The datagram of a list's command written again as the frame's last.
uint8_t rebuild_last(tagEcatCommand* command, struct tagEcatMaster* master, uint8_t frameIndex, bool ownIndex,
                     uint8_t* buffer, uint32_t room, uint32_t* outLength, pi::FramePinScope& pins);

// Data bytes of the command's datagram.
uint32_t data_length(const tagEcatCommand* command);

// Writes the n output bytes of a cyclic output command: the image the
// cycle sends, or the ENI defaults while the output watchdog has expired.
// Output reads go under the caller's frame pin.
void fill_outputs(const tagEcatCyclicCommandPart& cyclic, struct tagEcatMaster* master, uint8_t* data, uint32_t n,
                  pi::FramePinScope& pins);

}  // namespace ravn::command
