// Cyclic scheduling internals shared by the preparation, the passes, the
// frame-engine offer and the scheduler's clean-up.
#pragma once

#include <atomic>
#include <cstdint>

#include "ravn/master/cyclic_frames.h"
#include "ravn/master/master.h"
#include "ravn/master/send_scheduler.h"

namespace ravn::cyclic {

constexpr EcatResult kSendFailed = ECAT_PASS_SEND_FAILED;
// What a post hook hears of a frame whose answer never came.
constexpr EcatResult kLostAnswer = 0x8011;

// Fields the cycle thread and the receive thread both touch.
inline std::atomic_ref<uint16_t> counter(tagEcatPreparedFrame* frame) {
  return std::atomic_ref<uint16_t>(frame->counter);
}
inline std::atomic_ref<uint32_t> current_pass(tagEcatPreparedFrame* frame) {
  return std::atomic_ref<uint32_t>(frame->currentPass);
}

// The master runs its own cycle (not driven by the application).
inline bool own_cycle_time(const tagEcatMaster* master) { return master->requestedCycleTimeUs != 0; }
inline bool separate_io(const tagEcatMaster* master) { return master->separateIOUpdate == 1; }
// The write pass that follows the read frames of a combined pass.
inline uint32_t write_pass(const tagEcatMaster* master) {
  return own_cycle_time(master) ? ECAT_PASS_WRITE_OWN_CYCLE : ECAT_PASS_WRITE;
}

// Stops every prepared frame from reporting, waits for answers being
// delivered, closes their logger records and clears them (count 0, present
// flag clear). The caller must not hold the cyclic queue's lock.
void clear_prepared(tagEcatSendScheduler* scheduler);
// Scheduler clean-up: the prepared frames and the task-slot containers go.
void discard(tagEcatSendScheduler* scheduler);

// Offers a sub-cycle frame to the card's frame engine (messages on refusal).
void offer(tagEcatSendScheduler* scheduler, tagEcatPreparedFrame* frame);

}  // namespace ravn::cyclic
