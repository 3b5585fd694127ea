// Internals of the master threads and the threads module.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstdint>

#include "ravn/master/threads.h"

namespace ravn::threads {

// Test seam: runs a thread's loop on the calling thread, set up exactly as
// EcatMasterThreadCreate sets up a new thread but without scheduling
// attributes, so the pacing can be checked on an injected clock at normal
// priority.
// 1 after the loop has ended, 0 when the set-up failed (no context is left).
uint32_t run_inline(EcatMasterThreadJobFn job, EcatMasterThreadExitFn exit_test, tagEcatMaster* master,
                    tagEcatMasterThread* thread, uint32_t priority);

// Joinable, explicit scheduling; SCHED_FIFO at `priority` when `fifo`; the
// CPU set when given. 0 or the first failing call's error number.
int set_sched_attributes(pthread_attr_t* attr, bool fifo, int priority, const cpu_set_t* cpus);

// Called by a thread whose work is done, before it returns: it leaves a FIFO
// priority for the default policy. What runs after its function (the C
// library's and a sanitizer's thread teardown) may spin, yielding, on a lock
// that a thread of lower priority holds on the same CPU; at a FIFO priority
// that spin never lets the holder run, and the join waits for ever.
void leave_real_time();

// Test seam: the `nth` master thread created from now (1 the next) is
// refused as pthread_create refuses; 0 refuses none.
void refuse_creation(uint32_t nth);

// Fills every priority and stack size the INI left unset.
void derive_defaults(tagEcatMasterThreadsParams* params);

}  // namespace ravn::threads
