/* Mailbox services of a channel handle: CoE SDO and FoE transfers with the
 * slaves, master and slave states, identity and process-data layout,
 * diagnostics, link status, slave EEPROM and ESC memory, the master's last
 * error text and a few settings. Each is one or a few exchanges with the card;
 * the card's result word is the call's status. Long jobs (FoE, EEPROM, ESC
 * memory, link status, last error) use the low mailbox so that process-data
 * and state calls on the high one are not held up.
 *
 * Slaves are given by their position in the configuration. Every function
 * returns 0 or a status of api_status.h; 80013 for a null handle unless it
 * says otherwise. Fixed-size outputs are written also after a failure (zero
 * when nothing usable arrived). */
#ifndef RAVN_API_SERVICES_H
#define RAVN_API_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "ravn/api_ecat.h"
#include "ravn/pci_compat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- records passed through from the card --------------------------------------- */
#pragma pack(push, 1)

typedef struct ECAT_SLAVE_INFO {
  uint32_t VendorID;
  uint32_t ProductCode;
  uint32_t SerialNo;
  uint32_t RevisionNo;
  uint32_t Reserved0;
  uint32_t Alias;
  uint32_t OutputsBitSize;
  uint32_t InputsBitSize;
  uint8_t Reserved[24];
} ECAT_SLAVE_INFO;

typedef struct ECAT_DIAG_BUS {
  uint32_t MasterDiag; /* the master's diagnostic bit word */
  uint8_t Data[114];
} ECAT_DIAG_BUS;

typedef struct ECAT_DIAG_PORT {
  uint8_t RxErrors;
  uint8_t InvalidFrames;
  uint8_t LostLinks;
} ECAT_DIAG_PORT;

typedef struct ECAT_DIAG_SLAVE {
  uint32_t State;
  uint8_t Reserved4[16];
  ECAT_DIAG_PORT Port[4];
  uint8_t Reserved32[4];
  uint8_t ProcessingErrors;
  uint8_t Reserved37[3];
} ECAT_DIAG_SLAVE;

typedef struct ECAT_SLAVE_IDENTITY {
  uint32_t VendorId;
  uint32_t ProductCode;
  uint32_t RevisionNo;
  uint32_t SerialNo;
} ECAT_SLAVE_IDENTITY;

typedef struct ECAT_DIAG_SLAVE_STATE {
  uint32_t State;
  ECAT_SLAVE_IDENTITY Identity;
} ECAT_DIAG_SLAVE_STATE;

typedef struct ECAT_LINK_TOPOLOGY_ENTRY {
  char Name[32];
  uint16_t Port;   /* 0xFFFF: none */
  uint16_t PhyPos;
  uint8_t Reserved36[4];
  uint16_t Alias;
  uint16_t RequestingID;
  uint8_t Reserved44[4];
} ECAT_LINK_TOPOLOGY_ENTRY;

typedef struct ECAT_SLAVE_LINK_STATUS {
  uint8_t Status; /* 0 "In out reverse", 1 "In port link down" */
  uint8_t Reserved1[3];
  uint32_t TopologyCount;
  ECAT_LINK_TOPOLOGY_ENTRY Topology[10];
} ECAT_SLAVE_LINK_STATUS;

#pragma pack(pop)

/* ---- CoE SDO (high mailbox) --------------------------------------------------- */
/* length above 256: 32770 without an exchange. */
int EcatCoeSDODownloadEx(ECAT_HANDLE h, uint16_t slave, uint16_t index, uint8_t subindex,
                         uint8_t complete_access, uint32_t length, const void *data,
                         uint32_t timeout_ms);
int EcatCoeSDODownload(ECAT_HANDLE h, uint16_t slave, uint16_t index, uint8_t subindex,
                       uint32_t length, const void *data, uint32_t timeout_ms);
/* *length: in the buffer's capacity (also sent to the card), out the bytes received. */
int EcatCoeSDOUploadEx(ECAT_HANDLE h, uint16_t slave, uint16_t index, uint8_t subindex,
                       uint8_t complete_access, uint32_t *length, void *buffer,
                       uint32_t timeout_ms);
int EcatCoeSDOUpload(ECAT_HANDLE h, uint16_t slave, uint16_t index, uint8_t subindex,
                     uint32_t *length, void *buffer, uint32_t timeout_ms);

/* ---- FoE: low mailbox for the job, high mailbox for the card file ------------- */
/* 80000 for a slave file name of 128 characters or more. The card stages the
 * file as "__foe_temp.bin" in the channel's folder and removes it afterwards,
 * also after a failure. */
int EcatFoERead(ECAT_HANDLE h, uint16_t slave, const char *local_path, const char *slave_file);
/* 32848 when the local file cannot be examined, 80009 above 25 MiB. */
int EcatFoEWrite(ECAT_HANDLE h, uint16_t slave, const char *local_path, const char *slave_file);

/* ---- states -------------------------------------------------------------------- */
int EcatGetMasterState(ECAT_HANDLE h, uint8_t *state);
int EcatGetMasterReqState(ECAT_HANDLE h, uint8_t *state);
int EcatGetSlaveCount(ECAT_HANDLE h, uint16_t *count);
int EcatGetActiveSlaveCount(ECAT_HANDLE h, uint16_t *count);
/* States hold bits 0-3 only. */
int EcatGetSlaveState(ECAT_HANDLE h, uint16_t slave, uint8_t *state);
/* 1 when the state could be read and is not 0, else 0. */
int EcatSlaveIsActive(ECAT_HANDLE h, uint16_t slave);
/* States of slaves 0 .. count - 1, one byte each. */
int EcatGetSlaveStateEx(ECAT_HANDLE h, uint16_t count, uint8_t *states);
/* Requested states; 80006 when the card firmware is older than 1.12.12. */
int EcatGetSlaveReqState(ECAT_HANDLE h, uint16_t slave, uint8_t *state);
int EcatGetSlaveReqStateEx(ECAT_HANDLE h, uint16_t count, uint8_t *states);
int EcatGetSlaveDLStatus(ECAT_HANDLE h, uint16_t slave, uint16_t *status);
int EcatGetSlaveALStatusCode(ECAT_HANDLE h, uint16_t slave, uint16_t *code);
int EcatClearSlaveStateError(ECAT_HANDLE h, uint16_t slave);
/* 32770 for a null handle. */
int EcatAutoClearSlaveStateErrorEnableSet(ECAT_HANDLE h, uint32_t enable);
int EcatAutoClearSlaveStateErrorEnableGet(ECAT_HANDLE h, uint32_t *enable);

/* ---- slave identity and process-data layout ------------------------------------ */
int EcatGetSlaveInfo(ECAT_HANDLE h, uint16_t slave, ECAT_SLAVE_INFO *info);
/* 32834 when the slave has no region in that direction. */
int EcatGetSlavePIOutputsInfo(ECAT_HANDLE h, uint16_t slave, uint16_t *bit_size,
                              uint16_t *bit_offset);
int EcatGetSlavePIInputsInfo(ECAT_HANDLE h, uint16_t slave, uint16_t *bit_size,
                             uint16_t *bit_offset);
int EcatGetSlaveVendorID(ECAT_HANDLE h, uint16_t slave, uint32_t *value);
int EcatGetSlaveProductCode(ECAT_HANDLE h, uint16_t slave, uint32_t *value);
int EcatGetSlaveRevisionNo(ECAT_HANDLE h, uint16_t slave, uint32_t *value);
int EcatGetSlaveSerialNo(ECAT_HANDLE h, uint16_t slave, uint32_t *value);
int EcatGetSlaveAlias(ECAT_HANDLE h, uint16_t slave, uint32_t *value);
int EcatGetSlaveFixAddr(ECAT_HANDLE h, uint16_t slave, uint16_t *address);

/* ---- settings and texts -------------------------------------------------------- */
int EcatReadyLostTimeoutSet(ECAT_HANDLE h, uint32_t timeout);
int EcatReadyLostTimeoutGet(ECAT_HANDLE h, uint32_t *timeout);
/* The card firmware's build text, at most capacity bytes. */
int EcatGetFirmwareCompileMsg(ECAT_HANDLE h, char *buffer, uint32_t capacity);
/* The master's next queued error text (low mailbox). buffer, length and a
 * non-zero capacity are required (32770); *length is the text's length out. */
int EcatGetLastError(ECAT_HANDLE h, char *buffer, uint32_t capacity, uint32_t *length);

/* ---- diagnostics --------------------------------------------------------------- */
/* bus may be null. count below 50686 and 40 * count (+ 118 with bus) below
 * 101375, else 32770; 32769 when memory runs out. */
int EcatGetDiagnostics(ECAT_HANDLE h, ECAT_DIAG_BUS *bus, uint32_t count,
                       const uint16_t *slaves, ECAT_DIAG_SLAVE *out);
/* header, states and identities may be null; the same limits with 20 * count
 * (+ 4 with header). */
int EcatGetSlaveDiagnosticStates(ECAT_HANDLE h, uint32_t *header, uint32_t count,
                                 const uint16_t *slaves, uint32_t *states,
                                 uint8_t (*identities)[16]);
/* *count: in the buffer's room in records (0: 32770), out the records received
 * (low mailbox). */
int EcatNetDiagnosticsGetSlaveLinkStatus(ECAT_HANDLE h, ECAT_SLAVE_LINK_STATUS *buffer,
                                         uint16_t *count);

/* ---- slave EEPROM (byte addresses) and ESC memory, low mailbox ------------------ */
/* 34359 when the request cannot be allocated; 80001 at once when the request
 * or the answer does not fit the mailbox. */
int EcatSlaveEepromWrite(ECAT_HANDLE h, uint16_t slave, uint16_t address, uint16_t length,
                         const void *data);
int EcatSlaveEepromRead(ECAT_HANDLE h, uint16_t slave, uint16_t address, uint16_t length,
                        void *buffer);
int EcatSlaveMemoryWrite(ECAT_HANDLE h, uint16_t slave, uint16_t address, uint16_t length,
                         const void *data);
int EcatSlaveMemoryRead(ECAT_HANDLE h, uint16_t slave, uint16_t address, uint16_t length,
                        void *buffer);

/* Lock tests of an earlier library: they do nothing and return 32771. */
int TEST_MUTEX(void);
int TEST_MUTEX_NORMAL(void);

#ifdef __cplusplus
} /* extern "C" */

#include "ravn/layout/mailbox.h"

/* The thin services, one row each; the library defines them from this table
 * and the tests walk it.
 *   X(function, shape, MAIL_CMD_ name, mailbox, value type, rule)
 * shape     get        (h, T *out)                no request; answer one T
 *           slave_get  (h, u16 slave, T *out)     request the slave; answer one T
 *           slave_do   (h, u16 slave)             request the slave; no answer
 *           set        (h, T value)               request the value; no answer
 *           list       (h, u16 n, T *out)         request n; answer n values, slaves 0..n-1
 * rule      plain
 *           state      every byte keeps bits 0-3
 *           req_state  as state, and 80006 on card firmware older than 1.12.12
 *           null_arg   a null handle gives 32770 instead of 80013
 * A null output gives 32770 without an exchange; an answer of another size
 * than the shape's gives 32771. */
#define RAVN_SERVICE_TABLE(X)                                                                   \
  X(EcatGetMasterState, get, MASTER_STATE, MAIL_RING_HIGH, uint8_t, plain)                       \
  X(EcatGetMasterReqState, get, MASTER_REQ_STATE, MAIL_RING_HIGH, uint8_t, plain)                \
  X(EcatGetSlaveCount, get, SLAVE_COUNT, MAIL_RING_HIGH, uint16_t, plain)                        \
  X(EcatGetActiveSlaveCount, get, ACTIVE_SLAVE_COUNT, MAIL_RING_HIGH, uint16_t, plain)           \
  X(EcatAutoClearSlaveStateErrorEnableGet, get, AUTO_CLEAR_GET, MAIL_RING_HIGH, uint32_t,        \
    null_arg)                                                                                   \
  X(EcatAutoClearSlaveStateErrorEnableSet, set, AUTO_CLEAR_SET, MAIL_RING_HIGH, uint32_t,        \
    null_arg)                                                                                   \
  X(EcatReadyLostTimeoutGet, get, READY_LOST_TIMEOUT_GET, MAIL_RING_HIGH, uint32_t, plain)       \
  X(EcatReadyLostTimeoutSet, set, READY_LOST_TIMEOUT_SET, MAIL_RING_HIGH, uint32_t, plain)       \
  X(EcatGetSlaveState, slave_get, SLAVE_STATE, MAIL_RING_HIGH, uint8_t, state)                   \
  X(EcatGetSlaveStateEx, list, SLAVE_STATE_EX, MAIL_RING_HIGH, uint8_t, state)                   \
  X(EcatGetSlaveReqState, slave_get, SLAVE_REQ_STATE, MAIL_RING_HIGH, uint8_t, req_state)        \
  X(EcatGetSlaveReqStateEx, list, SLAVE_REQ_STATE_EX, MAIL_RING_HIGH, uint8_t, req_state)        \
  X(EcatGetSlaveDLStatus, slave_get, SLAVE_DL_STATUS, MAIL_RING_HIGH, uint16_t, plain)           \
  X(EcatGetSlaveALStatusCode, slave_get, SLAVE_AL_STATUS_CODE, MAIL_RING_HIGH, uint16_t, plain)  \
  X(EcatClearSlaveStateError, slave_do, CLEAR_SLAVE_STATE_ERROR, MAIL_RING_HIGH, uint8_t, plain) \
  X(EcatGetSlaveInfo, slave_get, SLAVE_INFO, MAIL_RING_HIGH, ECAT_SLAVE_INFO, plain)             \
  X(EcatGetSlaveVendorID, slave_get, SLAVE_VENDOR_ID, MAIL_RING_HIGH, uint32_t, plain)           \
  X(EcatGetSlaveProductCode, slave_get, SLAVE_PRODUCT_CODE, MAIL_RING_HIGH, uint32_t, plain)     \
  X(EcatGetSlaveRevisionNo, slave_get, SLAVE_REVISION_NO, MAIL_RING_HIGH, uint32_t, plain)       \
  X(EcatGetSlaveSerialNo, slave_get, SLAVE_SERIAL_NO, MAIL_RING_HIGH, uint32_t, plain)           \
  X(EcatGetSlaveAlias, slave_get, SLAVE_ALIAS, MAIL_RING_HIGH, uint32_t, plain)                  \
  X(EcatGetSlaveFixAddr, slave_get, SLAVE_FIX_ADDR, MAIL_RING_HIGH, uint16_t, plain)

/* Card firmware versions, packed as the board handle keeps them. */
constexpr uint32_t ecat_fw_version(uint32_t major, uint32_t minor, uint32_t patch) {
  return major << 24 | (minor << 16 & 0xFF0000u) | (patch & 0xFFu) << 8;
}
/* The requested-state queries need this firmware or newer. */
inline constexpr uint32_t ECAT_FW_REQ_STATE = ecat_fw_version(1, 12, 12);
static_assert(ECAT_FW_REQ_STATE - 1 == 0x010C0BFF);

#endif /* __cplusplus */

/* Records as the card sends them. */
RAVN_STATIC_ASSERT(sizeof(ECAT_SLAVE_INFO) == 56);
RAVN_STATIC_ASSERT(offsetof(ECAT_SLAVE_INFO, Alias) == 20);
RAVN_STATIC_ASSERT(offsetof(ECAT_SLAVE_INFO, InputsBitSize) == 28);
RAVN_STATIC_ASSERT(sizeof(ECAT_DIAG_BUS) == 118);
RAVN_STATIC_ASSERT(sizeof(ECAT_DIAG_SLAVE) == 40);
RAVN_STATIC_ASSERT(offsetof(ECAT_DIAG_SLAVE, Port) == 20);
RAVN_STATIC_ASSERT(offsetof(ECAT_DIAG_SLAVE, ProcessingErrors) == 36);
RAVN_STATIC_ASSERT(sizeof(ECAT_SLAVE_IDENTITY) == 16);
RAVN_STATIC_ASSERT(sizeof(ECAT_DIAG_SLAVE_STATE) == 20);
RAVN_STATIC_ASSERT(sizeof(ECAT_LINK_TOPOLOGY_ENTRY) == 48);
RAVN_STATIC_ASSERT(offsetof(ECAT_LINK_TOPOLOGY_ENTRY, Port) == 32);
RAVN_STATIC_ASSERT(offsetof(ECAT_LINK_TOPOLOGY_ENTRY, PhyPos) == 34);
RAVN_STATIC_ASSERT(offsetof(ECAT_LINK_TOPOLOGY_ENTRY, Alias) == 40);
RAVN_STATIC_ASSERT(offsetof(ECAT_LINK_TOPOLOGY_ENTRY, RequestingID) == 42);
RAVN_STATIC_ASSERT(sizeof(ECAT_SLAVE_LINK_STATUS) == 488);
RAVN_STATIC_ASSERT(offsetof(ECAT_SLAVE_LINK_STATUS, TopologyCount) == 4);
RAVN_STATIC_ASSERT(offsetof(ECAT_SLAVE_LINK_STATUS, Topology) == 8);

#endif /* RAVN_API_SERVICES_H */
