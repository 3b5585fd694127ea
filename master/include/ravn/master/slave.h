/* The slave record as far as the master record reads and writes it. The
 * slave work completes the record and its operations, which until then are
 * stand-ins (master/stubs/slaves_users.cpp). */
#ifndef RAVN_MASTER_SLAVE_H
#define RAVN_MASTER_SLAVE_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatCommand;

struct tagEcatMaster;
struct tagEcatMailBox;
struct tagEcatCriticalSection;

#define ECAT_SLAVE_ABSENT_POSITION 0xFFFFu

typedef struct tagEcatSlave {
  struct tagEcatMaster* master;
  char* name;
  /* Lookup key pair of rank i: the i-th smallest station address of the
   * master's slaves and the number of the slave that has it. */
  uint16_t sortKey;
  uint16_t listIndex;
  uint16_t stationAddress; /* ENI PhysAddr: the fixed address */
  uint16_t autoIncAddress;
  uint8_t alState; /* low 4 bits the AL state, bit 4 error indication */
  uint16_t configuredIndex; /* the slave's number in the master's list */
  struct tagEcatMailBox* mailbox; /* NULL for slaves without mailbox */
  uint32_t presence;
  /* external gateway */
  char* driverName;
  char* driverConfigurationFile;
  uint8_t* externalDriverData;
  uint32_t externalDriverDataLength;
  uint8_t gatewayRunning;
  struct tagEcatCriticalSection* lock; /* the master's ECAT_SLAVES_LOCK */
} tagEcatSlave;

RAVN_EXPORT tagEcatSlave* EcatSlaveCreate(void);
RAVN_EXPORT void EcatSlaveDestroy(tagEcatSlave* slave);
/* Owner id of the slave's datagrams; binds its mailbox on the first call. */
RAVN_EXPORT EcatResult EcatSlaveSetCmdIds(tagEcatSlave* slave, uint16_t id, struct tagEcatMaster* master);
/* The slave's preparation once its master's configuration is complete. */
RAVN_EXPORT EcatResult EcatSlavePostInit(tagEcatSlave* slave);
/* Start's clean-up of the slave's run-time data. */
RAVN_EXPORT EcatResult EcatSlaveClean(tagEcatSlave* slave);
/* Stores the new AL state; answers the previous one (low 4 bits). */
RAVN_EXPORT uint8_t EcatSlaveSetState(tagEcatSlave* slave, uint8_t state);
/* Parses one answered datagram of a command the slave owns. */
RAVN_EXPORT EcatResult EcatSlaveParseTelegram(tagEcatSlave* slave, struct tagEcatCommand* command,
                                              const uint8_t* header, const uint8_t* data, uint16_t length,
                                              uint16_t wkc);

RAVN_EXTERN_C_END

#endif
