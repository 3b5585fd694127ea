/* Periodic master threads (worker, mailbox, process data) and the threads
 * module that answers their priority, stack size and CPU per thread class. */
#ifndef RAVN_MASTER_THREADS_H
#define RAVN_MASTER_THREADS_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/ids.h"
#include "ravn/master/result.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tagEcatMaster;
struct tagEcatObject;

/* Thread kinds as the master start sets them. Note the opposite numbering of
 * the thread classes (EcatThreadClass, ids.h): class 2 (RT) serves kind 0. */
enum EcatMasterThreadKind {
  ECAT_MASTER_THREAD_KIND_HIGH = 0, /* process data, paced on the driver clock */
  ECAT_MASTER_THREAD_KIND_MID = 1,  /* mailbox */
  ECAT_MASTER_THREAD_KIND_LOW = 2   /* worker */
};

/* Result ignored. */
typedef EcatResult (*EcatMasterThreadJobFn)(struct tagEcatMaster* master);
/* Low byte true: leave the loop. */
typedef uint32_t (*EcatMasterThreadExitFn)(struct tagEcatMaster* master);

typedef struct tagEcatMasterThreadContext tagEcatMasterThreadContext;

/* The thread's argument. */
typedef struct tagEcatMasterThreadStart {
  struct tagEcatMaster* master;
  EcatMasterThreadJobFn job;
  EcatMasterThreadExitFn exitTest;
  struct tagEcatMasterThread* thread;
  uint32_t priority;
} tagEcatMasterThreadStart;

/* One per thread, embedded in the master record. `started` and the interval
 * statistics are written by the thread and read by others: access them only
 * through the functions below (or std::atomic_ref). */
typedef struct tagEcatMasterThread {
  tagEcatMasterThreadContext* context; /* NULL while no thread exists */
  uint8_t started;
  uint16_t tag;
  uint32_t cycleTimeUs;
  uint16_t kind; /* EcatMasterThreadKind */
  uint64_t intervalAvgNs;
  uint64_t intervalMinNs;
  uint64_t intervalMaxNs;
  tagEcatMasterThreadStart start;
} tagEcatMasterThread;

RAVN_EXPORT EcatResult EcatMasterThreadSetParams(tagEcatMasterThread* thread, uint16_t tag, uint16_t kind,
                                                 uint32_t cycleTimeUs);
/* 1 when the thread runs, 0 on any failure (no context is left then). */
RAVN_EXPORT uint32_t EcatMasterThreadCreate(EcatMasterThreadJobFn job, EcatMasterThreadExitFn exitTest,
                                            struct tagEcatMaster* master, tagEcatMasterThread* thread,
                                            uint32_t priority, uint32_t stackSize, uint32_t cpu);
/* Requests the stop, joins, frees and clears *context; nothing for a NULL context. */
RAVN_EXPORT void EcatMasterThreadDestroy(tagEcatMasterThreadContext** context);
RAVN_EXPORT uint8_t EcatMasterThreadIsStarted(tagEcatMasterThread* thread);
RAVN_EXPORT uint64_t EcatMasterThreadGetCurrentThreadId(void);
/* Interval between successive job starts; called by the thread itself. */
RAVN_EXPORT void EcatMasterThreadCalcStatistics(tagEcatMasterThread* thread, uint64_t nowNs);

/* ---- threads module ------------------------------------------------------ */

#define ECAT_THREADS_NOT_SET 0x80000000u
#define ECAT_THREADS_DEFAULT_STACK 0x103C00u

/* Module data ECAT_MODULE_THREADS of a master object. Every word starts as
 * ECAT_THREADS_NOT_SET; the order is the binding order of the INI keys. */
typedef struct tagEcatMasterThreadsParams {
  struct tagEcatObject* master;
  uint32_t rtPriority;       /* Threads.RT.Priority */
  uint32_t rtStack;          /* Threads.RT.Stack */
  uint32_t rtNormalizer;     /* Threads.RT.Normalizer */
  uint32_t rtCpu;            /* Threads.RT.Affinity */
  uint32_t normalPriority;   /* Threads.Normal.Priority */
  uint32_t normalStack;      /* Threads.Normal.Stack */
  uint32_t normalNormalizer; /* Threads.Normal.Normalizer */
  uint32_t normalCpu;        /* Threads.Normal.Affinity */
  uint32_t lowPriority;      /* Threads.Low.Priority */
  uint32_t lowStack;         /* Threads.Low.Stack */
  uint32_t lowNormalizer;    /* Threads.Low.Normalizer */
  uint32_t lowCpu;           /* Threads.Low.Affinity */
  uint32_t basePriority;     /* Threads.BasePriority */
  uint32_t baseTaskPriority; /* BaseTaskPriority */
} tagEcatMasterThreadsParams;

RAVN_EXPORT EcatResult EcatMasterThreadsCreate(struct tagEcatObject* master, tagEcatMasterThreadsParams** params);
RAVN_EXPORT EcatResult EcatMasterThreadsDestroy(struct tagEcatObject* master);

#ifdef __cplusplus
}
#endif

#endif
