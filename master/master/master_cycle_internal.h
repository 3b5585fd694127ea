// The cycle's pieces that tests reach directly, and the cyclic scheduling's
// entry points the cycle calls.
#pragma once

#include <stdint.h>

#include "ravn/master/master.h"
#include "ravn/master/send_scheduler.h"

struct tagEcatFrame;

extern "C" {

// Per-cycle path: the read list with its post callback, then the write list.
EcatResult EcatSendSchedulerSendFrameEx(tagEcatSendScheduler* scheduler, struct tagEcatCommand** readCommands,
                                        uint16_t readCount, EcatSendPostCallback readPost, void* readContext,
                                        struct tagEcatCommand** writeCommands, uint16_t writeCount,
                                        EcatSendPostCallback writePost, void* writeContext, uint32_t portSelection,
                                        uint16_t priority);
// One pass over the prepared frames: 0 sent, 2 none due, 0x8010 a send failed.
EcatResult EcatSendSchedulerSendPreparedFrames(tagEcatSendScheduler* scheduler, uint32_t passFlags);

}  // extern "C"

namespace ravn {

// True when the scheduler holds prepared cyclic frames.
bool send_prepared_present(tagEcatSendScheduler* scheduler);

}  // namespace ravn

namespace ravn::master {

// Advances a cyclic frame's two due counters; true when it is sent this cycle.
bool frame_due(struct tagEcatFrame* frame);

}  // namespace ravn::master
