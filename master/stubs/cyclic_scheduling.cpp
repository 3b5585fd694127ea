// Stand-in for the first preparation of the cyclic frames until the cyclic
// scheduling work replaces this whole file: nothing is prepared.
#include "ravn/master/send_scheduler.h"

extern "C" RAVN_EXPORT EcatResult EcatSendSchedulerPrepareCyclicFramesForSending(tagEcatSendScheduler* scheduler,
                                                                                 void* /*readHook*/,
                                                                                 void* /*writeHook*/) {
  return scheduler == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}
