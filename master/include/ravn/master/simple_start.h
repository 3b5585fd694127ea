/* Simple start and stop: one call brings a master from nothing to cyclic
 * operation (create, connect, load the ENI, start, optionally the master
 * server, request the initial state), one call takes it back. Both run on
 * the caller's thread and use only the card API and the master server. */
#ifndef RAVN_MASTER_SIMPLE_START_H
#define RAVN_MASTER_SIMPLE_START_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

/* The caller's record. The functions write only hMaster and hServer. */
typedef struct tagEcatSimpleStart {
  void* hMaster;                   /* out: set by the start, cleared by the stop */
  void* hServer;                   /* out: the master server, when one was started */
  const char* adapterName;         /* first adapter (8-bit text) or null */
  const char* secondAdapterName;   /* second adapter, for redundancy, or null */
  const char* eniPath;             /* the ENI file */
  uint32_t cycleTimeUs;            /* 0: the ENI's Master element */
  uint32_t mailboxCycleTimeUs;     /* 0: the ENI's Master element */
  uint32_t autoRecoveryTimeout;    /* ms (60 .. 2,000,000); 0: the ENI's Master element */
  uint32_t serverPort;             /* TCP port of the master server; 0: none */
} tagEcatSimpleStart;

/* With all three times set the initial state is INIT and the ENI is read
 * only by the load. Otherwise the ENI is first scanned as text (no XML
 * parsing) within its first 2 MiB: inside the Master element of
 * EtherCATConfig/Config, each missing time and always InitialMasterState
 * are taken from the first element whose name holds the one searched
 * (MailboxCycleTime also matches CycleTime), read as a number with automatic
 * base ("0x" hex, leading 0 octal, else decimal) cut to 32 bits; a state
 * written as text ("OP") reads as 0, which the state request refuses
 * (0x8002). The scan answers 0x8637 when its buffer cannot be allocated,
 * 0x8005 when the file cannot be opened (or no path is given), 0x8006 when
 * the read fails or an element is missing in the Master element; it runs
 * before the master exists.
 * Adapter names of 63 or more characters are passed as none; the adapter
 * mode is 1 (redundancy) when both names are given. The start stops at the
 * first failing step and answers its code; nothing done is undone: a master
 * made before the failure stays in the record for EcatSimpleStop.
 * 0x8015 for a null record, 0x803F for a record that still holds a master
 * or a server (stop it first). */
RAVN_EXPORT EcatResult EcatSimpleStart(tagEcatSimpleStart* start);
/* Stops and deletes the server, then requests INIT (not waited for), clears
 * the cycle hooks, stops, disconnects and frees the master; every step runs
 * whatever the earlier ones answered and both fields are cleared. 0, or the
 * error of the last failing step in that order. A record with both fields
 * cleared answers 0; a null record 0x8015. */
RAVN_EXPORT EcatResult EcatSimpleStop(tagEcatSimpleStart* start);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_SIMPLE_START_H */
