/* Diagnostics of a master: the diagnostic word with its latched bits, the
 * per-slave diagnostic flags, the API's diagnostic records, the auto-recovery
 * pass, the requested-state setters and the state tables the state machine and
 * the scan share.
 *
 * States are 1 INIT, 2 PREOP, 3 BOOT, 4 SAFEOP, 8 OP. In the answers of
 * EcatMasterGetNextTransitionState bit 0x80 marks INIT, PREOP or SAFEOP as
 * "reached, and that state's own init commands (II, PP, SS) done": the state
 * machine keeps the marked byte in the slave's AL state between passes. Every
 * comparison of states and every state reported outward uses the low nibble;
 * the transition table alone takes the whole byte. */
#ifndef RAVN_MASTER_DIAGNOSTICS_H
#define RAVN_MASTER_DIAGNOSTICS_H

#include <stdint.h>

#include "ravn/master/diag_records.h"
#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;

/* Bits of the master's diagnostic word. */
#define ECAT_DIAG_NEW_DATA 0x1u
#define ECAT_DIAG_CYCLE_ERROR 0x2u
#define ECAT_DIAG_ANSWER_ERROR 0x4u
#define ECAT_DIAG_NO_NETWORK 0x8u
#define ECAT_DIAG_CONFIG_INVALID 0x10u
#define ECAT_DIAG_CONSISTENCY 0x20u
#define ECAT_DIAG_DEFAULT_INPUTS 0x40u
#define ECAT_DIAG_WATCHDOG 0x80u
#define ECAT_DIAG_LOCKED 0x100u
#define ECAT_DIAG_DC_IN_SYNC 0x200u
#define ECAT_DIAG_DC_EXT_SYNC 0x400u
#define ECAT_DIAG_DC_DELAYS 0x800u
#define ECAT_DIAG_NO_DEFAULTS 0x1000u

/* Per-slave diagnostic flags; 4 answers a slave number the master does not have. */
#define ECAT_DIAG_SLAVE_OFFLINE 0x1u
#define ECAT_DIAG_SLAVE_WRONG_STATE 0x2u
#define ECAT_DIAG_SLAVE_UNKNOWN 0x4u
#define ECAT_DIAG_SLAVE_WRONG_IDENTITY 0x8u

/* Marker of a state whose own init commands are done (INIT, PREOP, SAFEOP). */
#define ECAT_STATE_DONE_MARK 0x80u

/* One entry of the scan's detected-slave table, in scan order. */
typedef struct tagEcatDetectedSlave {
  uint8_t matched;
  uint8_t reserved;
  uint16_t configuredSlave; /* 0xFFFF: none */
  uint32_t identity[4];     /* vendor id, product code, revision, serial */
} tagEcatDetectedSlave;

/* Next state to request on the way from current to target; 0 = none. */
RAVN_EXPORT uint8_t EcatMasterGetNextTransitionState(uint8_t current, uint8_t target);
/* The common state of two states. The second argument is taken by its low
 * nibble; 1 for anything outside the five states on either side. */
RAVN_EXPORT uint8_t EcatMasterGetStateMachine(uint8_t a, uint8_t b);
/* On the low nibbles: 0 equal; -1 when a ranks first (BOOT < INIT < PREOP <
 * SAFEOP < OP < any other value), 1 when b does; two different unknown values 0. */
RAVN_EXPORT int32_t EcatMasterCompareStates(int32_t a, int32_t b);

/* The diagnostic word with the bits of its sources added; 0. */
RAVN_EXPORT EcatResult EcatMasterGetDiagnosticState(struct tagEcatMaster* master, uint32_t* word);

/* 1, 2, 3, 4 and 8, else 0x8002 with a message. The slave form then answers
 * 0x8002 for an unknown number and 0x8015 for a number without a record. */
RAVN_EXPORT EcatResult EcatMasterSetRequestState(struct tagEcatMaster* master, uint8_t state);
RAVN_EXPORT EcatResult EcatMasterSetRequestSlaveState(struct tagEcatMaster* master, uint8_t state, uint16_t slave);

/* The worker's diagnostic pass after each scan, and its error-counter read. */
RAVN_EXPORT EcatResult EcatMasterDoDiagnostic(struct tagEcatMaster* master);
RAVN_EXPORT EcatResult EcatMasterReadSlavesDiagnosticRegisters(struct tagEcatMaster* master);
/* The worker's auto-recovery pass: every active slave's AL status (one byte
 * each), its AL error edges as events 0x10070005 / 0x40070005, the
 * acknowledge the application asked for, one state-machine step and the
 * external gateways. 0 without active slaves, 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatMasterDoAutoRecoveryState(struct tagEcatMaster* master);

/* API readers: per number the flags (4 for a number the master does not
 * have) and the matched slave's identity; the word by the read rule. Reading
 * a slave's flags makes the next diagnostic pass replace them. */
RAVN_EXPORT EcatResult EcatMasterGetSlaveDiagnosticStates(struct tagEcatMaster* master, uint32_t* word,
                                                          uint16_t count, const uint16_t* numbers, uint32_t* flags,
                                                          _ECAT_SII_CONST_CONTENT_SHORT* identities);
RAVN_EXPORT EcatResult EcatMasterGetDiagnostics(struct tagEcatMaster* master, _ECAT_MASTER_DIAGNOSTIC_INFO* record,
                                                uint16_t count, const uint16_t* numbers,
                                                _ECAT_SLAVE_DIAGNOSTIC_INFO* records);

RAVN_EXTERN_C_END

#endif
