// Stand-ins for the send scheduler until the send-path work replaces this
// whole file. The two queue locks are real, so that clearing a master takes
// them in their place in the lock order; nothing is ever sent.
#include <cstring>

#include "ravn/master/osal.h"
#include "ravn/master/send_scheduler.h"

extern "C" {

RAVN_EXPORT EcatResult EcatSendSchedulerCreate(tagEcatSendScheduler* scheduler) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  std::memset(scheduler, 0, sizeof(*scheduler));
  scheduler->maxFrameSize = 1514;
  EcatInitializeCriticalSection(&scheduler->cyclicQueueLock, "ECAT_CYCLIC_QUEUE");
  EcatInitializeCriticalSection(&scheduler->acyclicQueueLock, "ECAT_ACYCLIC_QUEUE");
  if (scheduler->cyclicQueueLock == nullptr || scheduler->acyclicQueueLock == nullptr) {
    EcatSendSchedulerDestroy(scheduler);
    return ECAT_E_OUTOFMEMORY;
  }
  // The cyclic queue lives in the cycle's own thread.
  EcatIgnoreCriticalSection(scheduler->cyclicQueueLock, 1);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendSchedulerInitialize(tagEcatSendScheduler* scheduler, uint16_t maxFrameSize,
                                                   uint16_t maxCommandsPerFrame) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  scheduler->maxFrameSize = maxFrameSize < 1514 ? maxFrameSize : 1514;
  scheduler->maxCommandsPerFrame = maxCommandsPerFrame;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendSchedulerCleanData(tagEcatSendScheduler* scheduler) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  scheduler->maxFrameSize = 1514;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendSchedulerDestroy(tagEcatSendScheduler* scheduler) {
  if (scheduler == nullptr) return ECAT_E_INVALIDPOINTER;
  if (scheduler->cyclicQueueLock != nullptr) EcatDeleteCriticalSection(scheduler->cyclicQueueLock);
  if (scheduler->acyclicQueueLock != nullptr) EcatDeleteCriticalSection(scheduler->acyclicQueueLock);
  scheduler->cyclicQueueLock = nullptr;
  scheduler->acyclicQueueLock = nullptr;
  return ECAT_S_OK;
}

}  // extern "C"

namespace ravn {

void send_queues_enter(tagEcatSendScheduler* scheduler) {
  EcatEnterCriticalSection(scheduler->cyclicQueueLock);
  EcatEnterCriticalSection(scheduler->acyclicQueueLock);
}

void send_queues_leave(tagEcatSendScheduler* scheduler) {
  EcatLeaveCriticalSection(scheduler->acyclicQueueLock);
  EcatLeaveCriticalSection(scheduler->cyclicQueueLock);
}

}  // namespace ravn
