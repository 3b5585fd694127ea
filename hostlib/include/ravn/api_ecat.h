/* EtherCAT channel handle: open and close a channel of a board, download an
 * ENI and start the bus, stop and reset it, compare the running configuration
 * with an ENI file, and the accessors the host tools use.
 *
 * Every function returns 0 or a status of api_status.h unless it says
 * otherwise. A handle is used from one EcatOpenEx to its EcatClose; the bus
 * keeps running after EcatClose. */
#ifndef RAVN_API_ECAT_H
#define RAVN_API_ECAT_H

#include <stdint.h>

#include "ravn/api_board.h"
#include "ravn/pci_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Progress of a bus run: fraction from 0 to 1 (same type as MAIL_PROGRESS). */
typedef void (*ECAT_PROGRESS)(void *user, float fraction);

/* What the card reports of the running ENI. */
typedef struct ECAT_ENI_INFO {
  uint32_t MainCycle;       /* us */
  uint32_t MailboxCycle;    /* us */
  uint32_t PIOutputByteSize;
  uint32_t PIInputByteSize;
} ECAT_ENI_INFO;

typedef struct ECAT_ENI_INFO_EX {
  uint32_t MainCycle;
  uint32_t MailboxCycle;
  uint32_t PIOutputByteSize;
  uint32_t PIInputByteSize;
  char crc[128]; /* the ENI's "<CRC>" text, NUL-terminated within the record
                  (at most 127 characters) */
} ECAT_ENI_INFO_EX;

/* Handle-level and channel-wide re-init modes of the process image at bus run. */
enum {
  PI_REINIT_MODE_AUTO = 0,         /* take the channel-wide mode */
  PI_REINIT_MODE_ALL = 1,          /* reset all five areas */
  PI_REINIT_MODE_EXCEPT_ASYNC = 2, /* keep FAST_OUTPUT and SHADOW_INPUT, push FAST_OUTPUT */
  PI_REINIT_MODE_EXCEPT_SYNC = 3   /* keep the local areas, push one output queue entry */
};

/* Largest ENI file a bus run downloads. */
#define ECAT_ENI_MAX_SIZE 0x1400000u

/* ---- open, close, accessors ---------------------------------------------------- */
int EcatOpenEx(ECAT_HANDLE *handle, const char *selector, uint32_t channel,
               int skip_version_check);
int EcatOpen(ECAT_HANDLE *handle, const char *selector, uint32_t channel);
int EcatClose(ECAT_HANDLE handle);
int EcatSetTimeout(ECAT_HANDLE handle, uint32_t timeout_ms);
int EcatGetInfo(ECAT_HANDLE handle, BOARD_INFO *info);
/* The channel's own board handle: owned by the channel handle, not to be closed. */
int EcatGetBoardHandle(ECAT_HANDLE handle, BOARD_HANDLE *board);
int EcatGetCurrentChannel(ECAT_HANDLE handle, uint32_t *channel);
int EcatCheckPdoVersionMatch(ECAT_HANDLE handle);

/* ---- bus run, stop, reset ------------------------------------------------------ */
int EcatBusRunEx(ECAT_HANDLE handle, const char *eni_path, ECAT_PROGRESS progress, void *user);
int EcatBusRun(ECAT_HANDLE handle, const char *eni_path);
int EcatBusStop(ECAT_HANDLE handle);
int EcatReset(ECAT_HANDLE handle);

int EcatPIReinitModeSet(ECAT_HANDLE handle, uint32_t mode);
int EcatPIReinitModeGet(ECAT_HANDLE handle, uint32_t *mode);
int EcatPIReinitModeSetGlobal(ECAT_HANDLE handle, uint32_t mode);
int EcatPIReinitModeGetGlobal(ECAT_HANDLE handle, uint32_t *mode);

int EcatBusStatus(ECAT_HANDLE handle, uint32_t *status);
int EcatGetFirstLinkDownPortStatus(ECAT_HANDLE handle, uint32_t *status);
/* 1 when the card reports the bus running; 0 otherwise, also for a null handle
 * and when the card does not answer (callers that must tell a dead card from a
 * stopped bus use EcatBusStatus). */
int EcatBusIsRunning(ECAT_HANDLE handle);

/* ---- ENI information ----------------------------------------------------------- */
int EcatGetEniInfo(ECAT_HANDLE handle, ECAT_ENI_INFO *info);
int EcatGetEniInfoEx(ECAT_HANDLE handle, ECAT_ENI_INFO_EX *info, uint32_t capacity);
/* 0 when the card runs the ENI whose "<CRC>" text matches the file's in its
 * first 64 bytes, 80018 when not. */
int EcatCheckRunningEni(ECAT_HANDLE handle, const char *eni_path);
/* The text between "<CRC>" and "</CRC>" of an ENI file into buffer
 * (capacity bytes, NUL-terminated). 0, or -1 (also for a text that does not
 * fit with its terminator). */
int __GetEniFileCRC(const char *eni_path, char *buffer, uint32_t capacity);

/* ---- card console and test switch ---------------------------------------------- */
/* A command line for the card firmware's console (privileged: never serve it
 * to remote callers without a rights check). answer_length: in the capacity,
 * out the answer's length. */
int EcatRunCommand(ECAT_HANDLE handle, const void *request, uint32_t length, void *answer,
                   uint32_t *answer_length);
int ECAT_TIMEOUT_TRIGGER(ECAT_HANDLE handle, uint32_t value);

/* ---- internal exports for the host tools (0 or null for a null handle) ---------- */
int __EcatGetDevHandle(ECAT_HANDLE handle);
/* The board number (0-15) that keys the channel's locks; -1 for a null handle. */
int __EcatGetBoardNumber(ECAT_HANDLE handle);
void *__EcatGetPiInfo(ECAT_HANDLE handle);
void *__EcatGetConfigPtr(ECAT_HANDLE handle);
void *__EcatGetMailBoxPtr(ECAT_HANDLE handle);
uint32_t __EcatBusCtrlWorkCntGet(ECAT_HANDLE handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RAVN_API_ECAT_H */
