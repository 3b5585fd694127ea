// The cycle's pieces that tests reach directly.
#pragma once

#include <stdint.h>

#include "ravn/master/master.h"
#include "ravn/master/send_scheduler.h"

struct tagEcatFrame;

namespace ravn::master {

// Advances a cyclic frame's two due counters; true when it is sent this cycle.
bool frame_due(struct tagEcatFrame* frame);

}  // namespace ravn::master
