/* Card API: the process-data cycle in the caller's thread and the hook the
 * master calls once a cycle's inputs are in. */
#ifndef RAVN_MASTER_API_PI_H
#define RAVN_MASTER_API_PI_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

/* One cycle (inputs, then outputs), the input half or the output half, in the
 * caller's thread; for a master started with cycle time 0. 5 when answers
 * were lost; 0x803F while the master runs its own process-data thread or
 * another cycle. */
RAVN_EXPORT EcatResult EcatUpdateProcessImage(void* hMaster);
RAVN_EXPORT EcatResult EcatUpdateProcessImageInputs(void* hMaster);
RAVN_EXPORT EcatResult EcatUpdateProcessImageOutputs(void* hMaster);

/* Called on the driver's receive thread with the context and the input and
 * output images; keep it short. */
typedef uint32_t (*EcatCtrlTaskHandler)(void* context, uint8_t* inputs, uint8_t* outputs);
/* 0x8015 when the function or the context is null. */
RAVN_EXPORT EcatResult EcatSetExtCtrlTaskHandler(void* hMaster, EcatCtrlTaskHandler function, void* context);
/* Removes every cycle hook of the master (the control task, previous-write,
 * timer and mailbox-timer hooks); 0 also when none was set. */
RAVN_EXPORT EcatResult EcatResetExtCtrlTaskHandler(void* hMaster);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_API_PI_H */
