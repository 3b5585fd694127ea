/* Status codes of the host card-access library and their texts.
 *
 * 0 is success. Three families share the int status space:
 *  - card-master results (EcatResult, 0x8001 and up), passed through from the
 *    card firmware and reused by the host library for its own argument, memory
 *    and region errors;
 *  - the library's own codes, 80000-80019;
 *  - the card's process-image watchdog codes, 90000-90007.
 * EcatErrorGetErrorMessage turns any of them into a fixed text.
 */
#ifndef RAVN_API_STATUS_H
#define RAVN_API_STATUS_H

#include <stdint.h>

enum {
  PCI_ERR_NAME_TOO_LONG = 80000,
  PCI_ERR_QUEUE_FULL = 80001,
  PCI_ERR_RECV_BUFF_TOO_SMALL = 80002,
  PCI_ERR_RECV_TIMEOUT = 80003,
  PCI_ERR_DEVICE_NOT_FOUND = 80004,
  PCI_ERR_INVALID_CHANNEL = 80005,
  PCI_ERR_API_NOT_SUPPORT = 80006,
  PCI_ERR_FILE_TOO_BIG = 80007,
  PCI_ERR_ENI_TOO_BIG = 80008,
  PCI_ERR_FOE_TOO_BIG = 80009,
  PCI_ERR_UPDATE_TOO_BIG = 80010,
  PCI_ERR_SEND_TIMEOUT = 80011,
  PCI_ERR_VERSION_NOT_MATCH = 80012,
  PCI_ERR_INVALID_HANDLE = 80013,
  PCI_ERR_SLAVE_DISCONNECT = 80014,
  PCI_ERR_SLAVE_NOT_READY = 80015,
  PCI_ERR_LOGIC_MAP_JSON = 80016,
  PCI_ERR_INVALID_PARAMETER = 80017,
  PCI_ERR_ENI_MISMATCH = 80018,
  PCI_ERR_BOARD_NOT_EXIST = 80019
};

enum {
  PDO_WDG_ERR_SIZE = 90000,
  PDO_WDG_ERR_DATA = 90001,
  PDO_WDG_ERR_CMD = 90002,
  PDO_WDG_ERR_MALLOC = 90003,
  PDO_WDG_ERR_FUNCTION = 90004,
  PDO_WDG_ERR_OFFSET = 90005,
  PDO_WDG_ERR_SLAVE_ID = 90006,
  PDO_WDG_ERR_SLAVE_BUFFER_SIZE = 90007
};

/* Card-master results that the host library returns on its own account.
 * Their texts are the card master's; two of them read oddly for host use:
 * PCI_ECAT_NOT_SUPPORTED says "Driver not supported" for any unsupported
 * operation, PCI_ECAT_MBX_NO_RESOURCES reports a host allocation failure. */
enum {
  PCI_ECAT_NO_MEMORY = 0x8001,              /* 32769 */
  PCI_ECAT_INVALID_ARGUMENT = 0x8002,       /* 32770 */
  PCI_ECAT_GENERAL_ERROR = 0x8003,          /* 32771 */
  PCI_ECAT_NOT_IMPLEMENTED = 0x8004,        /* 32772 */
  PCI_ECAT_INVALID_SLAVE_INDEX = 0x800A,    /* 32778 */
  PCI_ECAT_NOT_SUPPORTED = 0x800E,          /* 32782 */
  PCI_ECAT_INVALID_POINTER = 0x8015,        /* 32789 */
  PCI_ECAT_THREAD_NOT_STARTED = 0x8030,     /* 32816 */
  PCI_ECAT_SLAVE_PI_REGION_MISSING = 0x8042, /* 32834 */
  PCI_ECAT_CANNOT_OPEN_FILE = 0x8050,       /* 32848 */
  PCI_ECAT_REGION_OUT_OF_PI = 0x850A,       /* 34058 */
  PCI_ECAT_MBX_NO_RESOURCES = 0x8637        /* 34359 */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed text of a status; "Unknown" for a code without one. Never null. */
const char *EcatErrorGetErrorMessage(int code);
/* Same function under the driver API's name. */
const char *DriverGetErrStr(int code);
/* Text of an EtherCAT AL status code (slave register 0x0134);
 * "unkown status" for a code without one. Never null. */
const char *EcatGetAlStatusCodeMessage(uint16_t code);

#ifdef __cplusplus
}
#endif

#endif /* RAVN_API_STATUS_H */
