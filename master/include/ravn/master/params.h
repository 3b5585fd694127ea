/* Master parameters: the one global parameter record of the library, its INI
 * keys and defaults, and the per-master INI provider.
 *
 * Field names are the INI key names with '.' written as '_'. The record is
 * filled once at library initialisation and read without a lock afterwards;
 * every master shares it. */
#ifndef RAVN_MASTER_PARAMS_H
#define RAVN_MASTER_PARAMS_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/ini.h"
#include "ravn/master/object.h"
#include "ravn/master/result.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECAT_INI_SECTION_MASTER "QELMaster"
#define ECAT_INI_SECTION_RPC "QELMasterRPC"
#define ECAT_INI_DEFAULT_FILE "/etc/ravn.ini"
#define ECAT_INI_SOURCE_ENV "ECAT_MASTER_INI_FILE"

typedef struct tagEcatIniParams {
  uint32_t MemoryPoolSize; /* first field: the memory-pool set-up reads it */
  uint32_t BaseTaskPriority;
  char DefaultFolder[256]; /* ends with '/' once read, so file names can be appended */
  char ShareName[256];
  uint32_t NumberOfNICs;
  uint8_t ForcePreparedFrames;
  uint32_t CoECompleteAccessTimeoutMs; /* also key "CoECopmleteAccessTimeoutMs" */
  uint32_t MailboxAoETimeoutMs;
  uint16_t MailboxAoECmdQueueSize;
  uint16_t MailboxSoECmdTxQueueSize;
  uint16_t MailboxSoECmdRxNotyfyQueueSize;
  uint16_t MailboxSoECmdRxEmergencyQueueSize;
  uint32_t MailboxSoETimeoutMs;
  uint32_t Verbose;
  uint32_t NetworkType;
  uint8_t WrongConfigState; /* a master state 1, 2, 4 or 8; 0 none */
  uint8_t SkipMasterSynchronization;
  char ProcessTaskList[512]; /* section "QELMasterRPC" */
  uint8_t ss_autoscan_count;
  uint8_t ss_autoscan_gate; /* no key sets it: stays 0 (auto-recovery hook of the segment scanner) */
  uint8_t ss_autoscan_DLInfo;
  uint8_t ss_openports;
  uint32_t ss_eeprom_read_retries;
  uint32_t ss_eeprom_write_retries;
  uint32_t ss_eeprom_validate_timeout;
  uint8_t master_startup_openports;
  uint8_t master_runtime_forcepiconsistency;
  uint32_t master_statemachine_initcmdvalidationtimeout;
  uint8_t mailbox_coe_sdo_skipabort;
  uint8_t mailbox_coe_sdo_expedited_enable;
  uint32_t mailbox_maxactiverequests;
  uint32_t scheduller_busload_bglimit;
  uint32_t scheduller_busload_reservation;
  uint8_t watchdog_resetrequired;
  char master_pi_layout[10]; /* "compact", "auto" or "complete" */
  char eoe_gateway_name[64];
  char eoe_gateway_mac[18];
  char eoe_gateway_ip[16];
  char eoe_gateway_mask[16];
  uint8_t statistics_maxresptime;
  uint8_t statistics_cpuload;
  /* extended fields: stored for EcatGetINIParamsEx callers only */
  uint32_t DCAdjustment;
  uint32_t RtPriority;
  uint32_t NormalPriority;
  uint32_t LowPriority;
  uint32_t TimerPriority;
  uint32_t VNAPriority;
  uint32_t RPCAutoload;
  uint32_t DisablePerformanceMeasure;
  char ResourceManager_Location[256];
} tagEcatIniParams;

/* INI provider of one master (module data ECAT_MODULE_INI_PROVIDER). */
typedef struct tagEcatIniProvider {
  tagEcatObject* master;
  tagEcatIniParserEx* parser; /* growable, owned */
  char section[256];          /* the master's configuration name */
} tagEcatIniProvider;

/* Both answer the one static record. */
RAVN_EXPORT tagEcatIniParams* EcatGetINIParams(void);
RAVN_EXPORT tagEcatIniParams* EcatGetINIParamsEx(void);

/* Writes each default just before binding its key; first binding error. */
RAVN_EXPORT EcatResult EcatIniParserInitDefaultParameters(tagEcatIniParserEx* parser, tagEcatIniParams* params);
/* The extended fields of the global record; first binding error. */
RAVN_EXPORT EcatResult EcatIniParserInitDefaultExParameters(tagEcatIniParserEx* parser);
/* Makes a non-empty DefaultFolder end with '/' (or '\') when it fits; 0. */
RAVN_EXPORT EcatResult EcatIniParserPostCheckParams(tagEcatIniParams* params);

RAVN_EXPORT EcatResult EcatIniProviderCreate(tagEcatObject* master, const char* section,
                                             tagEcatIniProvider** provider);
RAVN_EXPORT EcatResult EcatIniProviderDestroy(tagEcatIniProvider* provider);

#ifdef __cplusplus
}
#endif

#endif
