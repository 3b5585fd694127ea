// The per-cycle path, for masters whose frames cannot be prepared: the read
// commands go first and their answer sends the write commands, both through
// the cyclic waiter.
#include <cstring>

#include "engine/cyclic_internal.h"
#include "engine/send_internal.h"

namespace {

void read_answered(void* context, uint32_t result) {
  EcatPostSendFrameCallback(static_cast<tagEcatSendCycleState*>(context), result);
}

// The waiter reports to `post` only; nobody waits on its event.
void arm(tagEcatSendWaiter* waiter, EcatSendPostCallback post, void* context) {
  ravn::send::Locked lock(waiter->lock);
  waiter->useEvent = 0;
  waiter->post = post;
  waiter->postContext = context;
  waiter->result = ECAT_S_OK;
  waiter->firstItem = nullptr;
  waiter->queue = nullptr;
}

// The write commands of the cycle, reported to the write hook.
EcatResult send_writes(tagEcatSendCycleState* cycle) {
  if (cycle->scratchCount == 0) return ECAT_S_OK;
  tagEcatSendScheduler* scheduler = cycle->scheduler;
  arm(&scheduler->cyclicWaiter, cycle->writePost, cycle->writeContext);
  return EcatSendSchedulerSendFrameInternal(scheduler, cycle->scratch, cycle->scratchCount,
                                            ECAT_SEND_PRIORITY_CYCLIC, ECAT_SEND_PORT_AUTO, EcatRecvCallback,
                                            &scheduler->cyclicWaiter);
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatSendSchedulerSendFrameEx(tagEcatSendScheduler* scheduler, tagEcatCommand** readCommands,
                                                    uint16_t readCount, EcatSendPostCallback readPost,
                                                    void* readContext, tagEcatCommand** writeCommands,
                                                    uint16_t writeCount, EcatSendPostCallback writePost,
                                                    void* writeContext, uint32_t portSelection, uint16_t priority) {
  if (scheduler == nullptr || scheduler->master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (priority != ECAT_SEND_PRIORITY_CYCLIC_HIGH) return ECAT_E_INVALIDARG;
  tagEcatSendWaiter* waiter = &scheduler->cyclicWaiter;
  tagEcatSendCycleState* cycle = &waiter->cycle;
  if (writeCount > cycle->scratchCapacity || (writeCount != 0 && writeCommands == nullptr))
    return ECAT_E_OUTOFMEMORY;
  {
    // A sender waiting on the cyclic waiter keeps it.
    ravn::send::Locked lock(waiter->lock);
    if (waiter->busy) return ECAT_E_BUSY;
  }
  // The state below belongs to this cycle from here on: an earlier cycle's
  // answer that is still outstanding must not report into it (nor send this
  // cycle's writes a second time). Its loss is counted as a missed read.
  ravn::send::quiesce_context(&scheduler->cyclicQueue, scheduler, waiter);
  arm(waiter, read_answered, cycle);
  cycle->scheduler = scheduler;
  cycle->readPost = readPost;
  cycle->readContext = readContext;
  cycle->writePost = writePost;
  cycle->writeContext = writeContext;
  cycle->priority = priority;
  cycle->portSelection = portSelection;
  if (writeCount != 0) std::memcpy(cycle->scratch, writeCommands, writeCount * sizeof(tagEcatCommand*));
  cycle->scratchCount = writeCount;
  if (readCount != 0)
    return EcatSendSchedulerSendFrameInternal(scheduler, readCommands, readCount, ECAT_SEND_PRIORITY_CYCLIC_HIGH,
                                              portSelection, EcatRecvCallback, waiter);
  // Nothing was read, so the read hook does not run: only the write part.
  send_writes(cycle);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatPostSendFrameCallback(tagEcatSendCycleState* cycle, uint32_t result) {
  if (cycle == nullptr || cycle->scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  if (cycle->readPost != nullptr) cycle->readPost(cycle->readContext, result);
  if (cycle->scratchCount == 0) return result;
  return send_writes(cycle);
}

}  // extern "C"
