// Stand-in for the cyclic scheduling until its work replaces this whole
// file: nothing is prepared and nothing is sent.
#include "ravn/master/send_scheduler.h"

extern "C" {

// Answers the send scheduler's calls without building a frame or touching a command. The post-send
// callbacks passed in are never invoked, so a caller must not wait for one to release its context.
// Preparing the cyclic frames succeeds for a non-null scheduler, while the calls for single frames
// report ECAT_E_NOTIMPL.
RAVN_EXPORT EcatResult EcatSendSchedulerPrepareCyclicFramesForSending(tagEcatSendScheduler* scheduler,
                                                                      EcatSendPostCallback, void*,
                                                                      EcatSendPostCallback, void*) {
  return scheduler == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSendSchedulerPrepareFrame(tagEcatSendScheduler*, uint16_t, tagEcatCommand**, uint16_t,
                                                     uint32_t, EcatSendPostCallback, void*) {
  return ECAT_E_NOTIMPL;
}

// Reports that nothing was due rather than an error, which fits a preparation that succeeds but
// queues nothing. The scheduler is not checked for null.
RAVN_EXPORT EcatResult EcatSendSchedulerSendPreparedFrames(tagEcatSendScheduler*, uint32_t) {
  return ECAT_PASS_NOTHING_DUE;
}

RAVN_EXPORT EcatResult EcatPostSendPreparedFrameCallback(tagEcatPreparedFrame*, uint32_t) { return ECAT_E_NOTIMPL; }

RAVN_EXPORT EcatResult EcatSendSchedulerSendFrameEx(tagEcatSendScheduler*, tagEcatCommand**, uint16_t,
                                                    EcatSendPostCallback, void*, tagEcatCommand**, uint16_t,
                                                    EcatSendPostCallback, void*, uint32_t, uint16_t) {
  return ECAT_E_NOTIMPL;
}

RAVN_EXPORT EcatResult EcatPostSendFrameCallback(tagEcatSendCycleState*, uint32_t) { return ECAT_E_NOTIMPL; }

RAVN_EXPORT void EcatSendSchedulerS2SCopyCallback(void*, uint32_t, uint32_t, uint32_t, const void*) {}

}  // extern "C"
