/* Topology line and hot-connect groups. The line remembers the station
 * address and DL status found at each bus position and reports what changed
 * after every scan; the groups are the slaves that may be plugged in and
 * out as a unit, placed on the detected bus at each scan. Both run in the
 * worker (and the loading thread) under the master's locks; they have no
 * lock of their own. */
#ifndef RAVN_MASTER_TOPOLOGY_H
#define RAVN_MASTER_TOPOLOGY_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatSlave;
struct tagEcatCommand;
struct tagEcatCommandContainer;

/* A configured slave is now found at this position: position + station
 * address x 65536, vendor, product. */
#define ECAT_EVENT_TOPOLOGY_SLAVE_FOUND 0x4028001Eu
/* The slave at this position matches no configured slave: position, vendor, product. */
#define ECAT_EVENT_TOPOLOGY_SLAVE_UNKNOWN 0x2028001Eu
/* The DL status at the position changed; bit 0 (PDI operational) set / clear. */
#define ECAT_EVENT_TOPOLOGY_PDI_UP 0x40070007u
#define ECAT_EVENT_TOPOLOGY_PDI_DOWN 0x10070007u
/* Line status changed: previous x 65536 + current main count, the same for the
 * redundant port, the status word; to 0, to bits 0-15 only, to a bit of 16-31. */
#define ECAT_EVENT_LINE_STATUS_OK 0x40280020u
#define ECAT_EVENT_LINE_STATUS_WARNING 0x20280020u
#define ECAT_EVENT_LINE_STATUS_ERROR 0x10280020u

/* Line status word: bits 0-1 from the network state, then these. */
#define ECAT_LINE_STATUS_NETWORK_MASK 0x3u
#define ECAT_LINE_STATUS_HOTPLUG_OFFLINE 0x4u
#define ECAT_LINE_STATUS_SLAVE_OFFLINE 0x10000u
#define ECAT_LINE_STATUS_LINK_DOWN 0x20000u

/* Station address of a position matched to no configured slave. */
#define ECAT_TOPOLOGY_NO_ADDRESS 0xFFFFu

typedef struct tagEcatTopologyLine {
  uint16_t oldCount;
  uint16_t* oldAddresses;  /* owned; station address per position */
  uint16_t* oldDlStatuses; /* owned; register 0x0110 per position */
  uint16_t* newAddresses;  /* owned; the line of the current scan */
  uint16_t newCount;
  uint32_t lineStatus;
} tagEcatTopologyLine;

typedef struct tagEcatHotConnectGroup {
  uint8_t placed; /* handled in the current identification run */
  uint16_t memberCount;
  struct tagEcatSlave** members; /* owned array; head first, configured order */
  uint8_t aliasRequest[6];
  uint8_t aliasValidateData[8];
  uint8_t aliasValidateMask[8];
  struct tagEcatCommandContainer* identifyCommands; /* owned, with its commands */
} tagEcatHotConnectGroup;

/* 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatTopologyLineCreate(struct tagEcatMaster* master, tagEcatTopologyLine** line);
/* Frees the arrays, zeroes the counts; NULL accepted. */
RAVN_EXPORT EcatResult EcatTopologyLineCleanup(tagEcatTopologyLine* line);
RAVN_EXPORT void EcatTopologyLineDestroy(tagEcatTopologyLine* line);
/* One comparison after a scan: the first error of its steps, else 0. */
RAVN_EXPORT EcatResult EcatTopologyLineUpdate(struct tagEcatMaster* master, tagEcatTopologyLine* line);
RAVN_EXPORT EcatResult EcatTopologyPrepareNewLine(struct tagEcatMaster* master, tagEcatTopologyLine* line);
RAVN_EXPORT EcatResult EcatTopologyUpdateLineStatus(struct tagEcatMaster* master, tagEcatTopologyLine* line);
RAVN_EXPORT EcatResult EcatTopologyFillNewDetectedSlaves(struct tagEcatMaster* master, tagEcatTopologyLine* line);
RAVN_EXPORT EcatResult EcatTopologyLineCompareLines(struct tagEcatMaster* master, tagEcatTopologyLine* line,
                                                    uint8_t* changed);
RAVN_EXPORT EcatResult EcatTopologyStoreLineStatus(struct tagEcatMaster* master, tagEcatTopologyLine* line);

/* NULL without memory. */
RAVN_EXPORT tagEcatHotConnectGroup* EcatSlaveHotConnectGroupCreate(void);
/* Resizes the member array (new entries NULL); 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatSlaveHotConnectGroupSetMembersCnt(tagEcatHotConnectGroup* group, uint16_t count);
RAVN_EXPORT uint16_t EcatSlaveHotConnectGroupGetMembersCnt(tagEcatHotConnectGroup* group);
/* The group takes the command; 0x8001 when refused (the caller keeps it). */
RAVN_EXPORT EcatResult EcatSlaveHotConnectGroupAddIdentifyCmd(tagEcatHotConnectGroup* group,
                                                              struct tagEcatCommand* command);
/* Clears the head's group pointer and frees the group; NULL accepted. */
RAVN_EXPORT void EcatSlaveHotConnectGroupDestroy(tagEcatHotConnectGroup* group);
/* Post-init: the mailbox-state command and the groups. 0 done, 2 nothing to
 * do, 0x802B invalid configuration (with its message), 0x8001. */
RAVN_EXPORT EcatResult EcatHotConnectInitialize(struct tagEcatMaster* master);
/* Places the groups on the detected bus; always 1, *count the slaves placed. */
RAVN_EXPORT EcatResult EcatHotConnectRunIdentification(struct tagEcatMaster* master, uint16_t* count);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_TOPOLOGY_H */
