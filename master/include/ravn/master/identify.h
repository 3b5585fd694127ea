/* Explicit device identification (a register value presented after a
 * request, or the station alias in the device's EEPROM), the matching of
 * configured against detected slaves and the master's ordered list of active
 * slaves. The scan and hot connect call these under the master's
 * ECAT_MASTER_LOCK_EX. */
#ifndef RAVN_MASTER_IDENTIFY_H
#define RAVN_MASTER_IDENTIFY_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatSlave;
struct tagEcatCommand;
struct tagEcatCommandContainer;

/* Register identification: AL control request bit and the register that
 * then holds the value. */
#define ECAT_IDENTIFY_REQUEST 0x0021u
#define ECAT_IDENTIFY_STATUS_CODE_ADO 0x0134u
#define ECAT_IDENTIFY_READY_TIMEOUT_MS 3000u
#define ECAT_IDENTIFY_DEFAULT_RETRIES 3u
/* EEPROM word that holds the configured station alias. */
#define ECAT_IDENTIFY_ALIAS_WORD 4u

/* One configured slave's identification sequence; the slave points to it.
 * The commands hold copies of the three buffers, so every buffer and command
 * has one owner: the record frees its buffers, its container (kind 1) its
 * commands. */
typedef struct tagEcatSlaveExplicit {
  uint8_t* requestData; /* bytes the request command writes; NULL for a single read */
  uint16_t requestLength;
  uint8_t* validateData; /* what the last read must answer */
  uint8_t* validateMask;
  uint16_t validateLength;
  struct tagEcatCommandContainer* commands; /* in sending order */
} tagEcatSlaveExplicit;

/* Builds the sequences of every configured slave: 0, 0x8001 without memory,
 * 0x802B for an identification value of 0 (with its message). Slaves before
 * a failure keep their sequences. */
RAVN_EXPORT EcatResult EcatExplicitInitialize(struct tagEcatMaster* master);
/* 0, 0x8015 for NULL, 0x8001 when the container refuses. */
RAVN_EXPORT EcatResult EcatSlaveExplicitAddIdentifyCmd(tagEcatSlaveExplicit* record, struct tagEcatCommand* command);
/* The slave's first init command of that Cmd and Ado listing the
 * transition, or NULL. */
RAVN_EXPORT struct tagEcatCommand* EcatSlaveExplicit_FindSlaveTransitionCommand(struct tagEcatSlave* slave,
                                                                               uint8_t cmd, uint16_t ado,
                                                                               uint32_t transition);
/* Frees the record with its commands; NULL does nothing. */
RAVN_EXPORT void EcatSlaveExplicitDestroy(tagEcatSlaveExplicit* record);

/* Number of consecutive configured slaves from `first` whose vendor and
 * product match the detected slaves from `position` on; an already matched
 * position ends the run. */
RAVN_EXPORT uint16_t EcatExplicitDoIndentification(struct tagEcatMaster* master, struct tagEcatSlave** slaves,
                                                   uint16_t first, uint16_t position, uint16_t count,
                                                   uint8_t report);
/* Runs a sequence against a detected position: 1 identified, 0 not. */
RAVN_EXPORT uint8_t EcatExplicitDoSlaveIndentification(struct tagEcatMaster* master, struct tagEcatSlave* slave,
                                                       struct tagEcatCommandContainer* commands, uint16_t position);
RAVN_EXPORT void EcatExplicitMarkTheSlave(struct tagEcatMaster* master, uint16_t configuredIndex, uint16_t position);
/* 0, 0x8002 for a NULL slave. */
RAVN_EXPORT EcatResult EcatSlaveSetActiveIndexPos(struct tagEcatSlave* slave, uint16_t position);

/* 1 when every configured slave outside hot-connect groups was matched, else
 * 0 (or the hot-connect identification's own answer); *count the slaves
 * matched. */
RAVN_EXPORT EcatResult EcatMasterValidateActiveSlaves(struct tagEcatMaster* master, uint16_t* count);
/* Rebuilds the active list (flag 0 empties it); 0. */
RAVN_EXPORT EcatResult EcatMasterStoreActiveSlaves(struct tagEcatMaster* master, uint8_t flag);
/* Station-address check of the active slaves: 0, 0x8003 without active
 * slaves or when a slave was set to INIT, or the read's error. */
RAVN_EXPORT EcatResult EcatMasterFastValidateActiveSlaves(struct tagEcatMaster* master);

RAVN_EXTERN_C_END

#endif
