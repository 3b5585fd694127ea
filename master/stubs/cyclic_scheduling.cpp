// Stand-in for the first preparation of the cyclic frames until the cyclic
// scheduling work replaces this whole file: nothing is prepared.
#include "ravn/master/send_scheduler.h"

extern "C" RAVN_EXPORT EcatResult EcatSendSchedulerPrepareCyclicFramesForSending(tagEcatSendScheduler* scheduler,
                                                                                 void* /*readHook*/,
                                                                                 void* /*writeHook*/) {
  return scheduler == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// Stand-ins for the prepared frames and the per-cycle send path: no frame is
// ever prepared, and the per-cycle lists go out as plain cyclic frames whose
// last answer calls the master's post-read hook.
#include <atomic>

#include "master/master_cycle_internal.h"
#include "ravn/master/master_cycle.h"

namespace {

// The first list's post callback and context live in the cyclic waiter's
// cycle state; a late answer may read them while the next cycle stores them.
void read_done(void* context, uint32_t event, tagEcatSendQueueItem* item, void* argument, uint32_t) {
  if (event != ECAT_SEND_EVENT_FINISHED || item == nullptr || item->chainPending) return;
  tagEcatSendCycleState& state = static_cast<tagEcatSendScheduler*>(context)->cyclicWaiter.cycle;
  const EcatSendPostCallback post = std::atomic_ref<EcatSendPostCallback>(state.readPost).load();
  void* postContext = std::atomic_ref<void*>(state.readContext).load();
  EcatResult result = item->result;
  if (!ECAT_FAILED(result) && argument != nullptr) result = 0x803D;
  if (post != nullptr) post(postContext, result);
}

}  // namespace

extern "C" {

EcatResult EcatSendSchedulerSendFrameEx(tagEcatSendScheduler* scheduler, tagEcatCommand** readCommands,
                                        uint16_t readCount, EcatSendPostCallback readPost, void* readContext,
                                        tagEcatCommand** writeCommands, uint16_t writeCount,
                                        EcatSendPostCallback writePost, void* writeContext, uint32_t portSelection,
                                        uint16_t priority) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatResult r = ECAT_S_OK;
  if (readCount != 0) {
    tagEcatSendCycleState& state = scheduler->cyclicWaiter.cycle;
    std::atomic_ref<EcatSendPostCallback>(state.readPost).store(readPost);
    std::atomic_ref<void*>(state.readContext).store(readContext);
    r = EcatSendSchedulerSendFrameInternal(scheduler, readCommands, readCount, priority, portSelection, read_done,
                                           scheduler);
  }
  if (writeCount != 0) {
    const EcatResult w = EcatSendSchedulerSendFrameInternal(scheduler, writeCommands, writeCount, priority,
                                                            portSelection, nullptr, nullptr);
    if (writePost != nullptr) writePost(writeContext, w);
    if (ECAT_FAILED(w)) r = w;
  }
  return r;
}

EcatResult EcatSendSchedulerSendPreparedFrames(tagEcatSendScheduler* scheduler, uint32_t /*passFlags*/) {
  return scheduler == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_NO_MORE_ITEMS;
}

}  // extern "C"

namespace ravn {

bool send_prepared_present(tagEcatSendScheduler* /*scheduler*/) { return false; }

}  // namespace ravn
