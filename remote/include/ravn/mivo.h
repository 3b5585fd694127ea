/* Remote card interface: one handle-based set of functions for one EtherCAT
 * channel of a card, on the local card ("ecm"), a remote machine ("tcp") or
 * as a server for remote callers ("tcp_server").
 *
 * Every function returns a signed 32-bit result: 0 on success, a MIVO_E_*
 * code of this layer, or a back-end's own code. "ecm" returns a host library
 * status x (1 <= x <= 19,999,999) as x + 10,000,000 and 20,000,059 when the
 * handle has no channel; 10,080,017 when a firmware file does not list the
 * board and 1 when it has no well-formed board support list.
 *
 * Open texts: "ecm=port..." (flags: alias = flags mod 100 div 10, channel =
 * flags mod 10) or "ecm=alias(<n>);" (channel = flags); "tcp_server=<port>"
 * (decimal, 0x hexadecimal or 0 octal; flags: the number of worker threads,
 * one per client served at a time; port 0 lets the kernel choose).
 *
 * The "tcp_server" service is unauthenticated: the protocol has no
 * credentials, every peer that reaches the port (on every interface) may call
 * every served function on this machine's cards and read and write files in
 * the channel's work directory "mivo_workdir/<board>_Alias<n>/<channel>/"
 * beside the program. Only the network limits who can reach it. Peers may
 * open only "ecm=" texts, and file names stay inside the work directory.
 *
 * Behaviour of "ecm" that callers may not expect:
 * - MIVO_HostSetStatus: when enabling or disabling the process image fails,
 *   it requests the master state (OP for ready, INIT for 0) and returns that
 *   request's result.
 * - MIVO_Close returns 20,000,059 for a handle opened without a channel (the
 *   card's firmware was too old for this library); the handle is freed all
 *   the same.
 * - MIVO_WatchDogClear stops the process-image watchdog; it does not feed it.
 * - MIVO_LinkGetStatus keeps its heartbeat state in the handle without a
 *   lock: call it from one thread at a time per handle.
 *
 * "tcp=<ip>:<port>;<remote open text>" (port: decimal, 0x hexadecimal or 0
 * octal, cut to 16 bits; flags go unchanged to the server's open) runs every
 * operation on a "tcp_server" peer:
 * - 20,000,000 + s is a link or decoding status s; 20,000,010 means either
 *   that the link is down or that the server refused the call: the text
 *   printed with it tells them apart.
 * - Progress callbacks of remote steps run on the handle's receive thread
 *   under the bus's list lock: a callback must not call an operation of the
 *   same handle (that thread must deliver its reply).
 * - The first connect is blocking: with a host that does not answer, the open
 *   lasts as long as the kernel's connect attempt.
 * - Calls of most functions carry at most 251 data bytes, the process-image
 *   and file functions 8,187: a full 8,192-byte image read ends with
 *   20,000,057.
 * - MIVO_Close must not run while another call on the handle is in progress.
 *
 * No function of this layer prints ("tcp" prints the text of a failed call); "ecm" prints its diagnostics to standard
 * output. The layer has no locks: call MIVO_LibInit (optional) once, first. */
#ifndef RAVN_MIVO_H
#define RAVN_MIVO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_E_INVALID_ARG (-1000001)
#define MIVO_E_NOT_SUPPORTED (-1000002)
#define MIVO_E_NO_MEMORY (-1000003)
#define MIVO_E_BUFFER_SMALL (-1000004)
#define MIVO_E_SHORT_IO (-1000005)
#define MIVO_E_FILE_OPEN (-1000006)
#define MIVO_E_UNKNOWN_PROTOCOL (-1000007)

/* Opaque handle: made by MIVO_Open, freed by MIVO_Close. */
typedef struct __MIVO_IMPL __MIVO_IMPL;

typedef struct MIVO_LIB_INFO {
  char version[32];      /* "0.9.1" */
  char build[32];        /* build date and time */
  const char *protocols; /* "ecm;tcp;tcp_server;" */
  uint8_t reserved[16];
} MIVO_LIB_INFO;

/* Process-image access kind: 1 the cyclic areas, 2 the local areas with the
 * card's queues; other values are refused. */
typedef int32_t MIVO_IO_TYPE;

typedef struct MIVO_HOST_STATUS {
  uint32_t ready; /* 1: master in OP and the process image enabled */
  uint32_t error; /* bus diagnostic word; bit 31: process image disabled */
} MIVO_HOST_STATUS;

typedef struct MIVO_SLAVE_STATUS {
  uint32_t state; /* bit 0 operational, bit 1 present; other bits untouched */
  uint32_t error; /* AL status code, 0 when none was read */
} MIVO_SLAVE_STATUS;

typedef struct MIVO_SLAVE_DIAGNOSE {
  uint32_t fixed_address;
  uint32_t state;
  uint32_t error;
  uint8_t reserved[16];
} MIVO_SLAVE_DIAGNOSE;

typedef struct MIVO_LINK_STATUS {
  uint32_t link; /* 1 while the card's heartbeat moves */
  uint32_t reserved;
} MIVO_LINK_STATUS;

typedef struct MIVO_FILE_INFO {
  uint32_t dir;
  uint32_t size;
  uint64_t create_time;
  uint64_t modify_time;
  uint8_t reserved[32];
} MIVO_FILE_INFO;

/* Progress: state 0 and error 0 while the work runs; the last call has
 * state 1 and the operation's result in error. */
typedef void (*MIVO_PROGRESS_CB)(void *context, uint32_t done, uint32_t total, int8_t state,
                                 int32_t error);
typedef void (*MIVO_EVENT_CB)(void *context, uint32_t event, void *data, uint32_t length);

#ifdef __cplusplus
#define MIVO_STATIC_ASSERT static_assert
#else
#define MIVO_STATIC_ASSERT _Static_assert
#endif
MIVO_STATIC_ASSERT(sizeof(MIVO_LIB_INFO) == 88, "MIVO_LIB_INFO layout");
MIVO_STATIC_ASSERT(sizeof(MIVO_HOST_STATUS) == 8, "MIVO_HOST_STATUS layout");
MIVO_STATIC_ASSERT(sizeof(MIVO_SLAVE_STATUS) == 8, "MIVO_SLAVE_STATUS layout");
MIVO_STATIC_ASSERT(sizeof(MIVO_SLAVE_DIAGNOSE) == 28, "MIVO_SLAVE_DIAGNOSE layout");
MIVO_STATIC_ASSERT(sizeof(MIVO_LINK_STATUS) == 8, "MIVO_LINK_STATUS layout");
MIVO_STATIC_ASSERT(sizeof(MIVO_FILE_INFO) == 56, "MIVO_FILE_INFO layout");
#undef MIVO_STATIC_ASSERT

/* ---- library and handle ----------------------------------------------------------- */
int32_t MIVO_LibInit(void);
int32_t MIVO_LibGetInfo(MIVO_LIB_INFO *info, uint32_t size);
/* text: "<protocol>=<arguments>"; *handle is written on success only. */
int32_t MIVO_Open(const char *text, uint32_t flags, __MIVO_IMPL **handle);
int32_t MIVO_Close(__MIVO_IMPL *h);
/* "ecm": the host library's channel handle; the other protocols: 0. */
int32_t MIVO_NativeHandle(__MIVO_IMPL *h, uint64_t *native);
int32_t MIVO_ProtocolType(__MIVO_IMPL *h, uint32_t *type);
/* 160-byte board information record. */
int32_t MIVO_BoardGetInfo(__MIVO_IMPL *h, void *buffer, uint32_t size);

/* ---- bus and firmware ----------------------------------------------------------------
 * The path and memory forms stand in for each other: a back-end without one
 * gets the other, through a buffer of 40 MiB or a temporary file in the
 * current directory that is removed after the call. */
int32_t MIVO_Init(__MIVO_IMPL *h, const char *path, MIVO_PROGRESS_CB callback, void *context);
int32_t MIVO_InitEx(__MIVO_IMPL *h, const void *data, uint32_t length, MIVO_PROGRESS_CB callback,
                    void *context);
int32_t MIVO_Uninit(__MIVO_IMPL *h);
int32_t MIVO_LoadFirmware(__MIVO_IMPL *h, const char *path, MIVO_PROGRESS_CB callback,
                          void *context);
int32_t MIVO_LoadFirmwareEx(__MIVO_IMPL *h, const void *data, uint32_t length,
                            MIVO_PROGRESS_CB callback, void *context);

/* ---- states --------------------------------------------------------------------------- */
/* *count: in the room of records, out the slaves reported. */
int32_t MIVO_Diagnose(__MIVO_IMPL *h, MIVO_HOST_STATUS *status, MIVO_SLAVE_DIAGNOSE *slaves,
                      uint32_t *count);
int32_t MIVO_EventListen(__MIVO_IMPL *h, MIVO_EVENT_CB callback, void *context);
int32_t MIVO_LinkGetStatus(__MIVO_IMPL *h, MIVO_LINK_STATUS *status);
/* 32 bytes: main cycle us, slave count, input bytes, output bytes, 16 zero. */
int32_t MIVO_HostGetInfo(__MIVO_IMPL *h, void *buffer, uint32_t size);
int32_t MIVO_HostGetStatus(__MIVO_IMPL *h, MIVO_HOST_STATUS *status);
int32_t MIVO_HostSetStatus(__MIVO_IMPL *h, uint32_t ready);

/* ---- process image (timeouts in ms) --------------------------------------------------- */
int32_t MIVO_IOInputRead(__MIVO_IMPL *h, MIVO_IO_TYPE type, void *buffer, uint32_t *size,
                         uint32_t timeout);
int32_t MIVO_IOOutputWrite(__MIVO_IMPL *h, MIVO_IO_TYPE type, const void *data, uint32_t size,
                           uint32_t timeout);
int32_t MIVO_IOOutputRead(__MIVO_IMPL *h, MIVO_IO_TYPE type, void *buffer, uint32_t *size,
                          uint32_t timeout);
int32_t MIVO_SlaveGetInfo(__MIVO_IMPL *h, uint32_t slave, uint32_t cached, void *buffer,
                          uint32_t size);
int32_t MIVO_SlaveGetStatus(__MIVO_IMPL *h, uint32_t slave, MIVO_SLAVE_STATUS *status);
int32_t MIVO_SlaveIOInputRead(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type, void *buffer,
                              uint32_t *size, uint32_t timeout);
int32_t MIVO_SlaveIOOutputWrite(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type,
                                const void *data, uint32_t size, uint32_t timeout);
/* A null mask writes like MIVO_SlaveIOOutputWrite. */
int32_t MIVO_SlaveIOOutputMaskWrite(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type,
                                    const void *mask, const void *data, uint32_t size,
                                    uint32_t timeout);
int32_t MIVO_SlaveIOOutputRead(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type, void *buffer,
                               uint32_t *size, uint32_t timeout);

/* ---- process-image watchdog ----------------------------------------------------------- */
int32_t MIVO_WatchDogConfig(__MIVO_IMPL *h, uint32_t slave, uint32_t type, const void *mask,
                            const void *data, uint32_t length);
int32_t MIVO_WatchDogQuery(__MIVO_IMPL *h, uint32_t slave, uint32_t *type, uint32_t *timeout,
                           void *mask, void *data, uint32_t *length);
int32_t MIVO_WatchDogEnable(__MIVO_IMPL *h, uint32_t timeout);
int32_t MIVO_WatchDogClear(__MIVO_IMPL *h);

/* ---- mailbox services ------------------------------------------------------------------
 * "ecm" services: 1 CoE SDO (address {u16 slave, u16 index, u8 subindex,
 * u8 complete access}), 6 channel reset (write), 0x1000001 the master's
 * requested state (read, 1 byte), 0x3E80001 a slave's requested state
 * (read, address {u16 slave}, 1 byte). */
int32_t MIVO_MailboxRead(__MIVO_IMPL *h, uint32_t service, const void *address,
                         uint32_t address_length, void *buffer, uint32_t *size, uint32_t timeout);
int32_t MIVO_MailboxWrite(__MIVO_IMPL *h, uint32_t service, const void *address,
                          uint32_t address_length, const void *data, uint32_t size,
                          uint32_t timeout);
int32_t MIVO_MailboxQuery(__MIVO_IMPL *h, uint32_t service, const void *address,
                          uint32_t address_length, const void *data, uint32_t size, void *buffer,
                          uint32_t *read_size, uint32_t timeout);

/* ---- named files ------------------------------------------------------------------------ */
int32_t MIVO_FileGetInfo(__MIVO_IMPL *h, const char *name, MIVO_FILE_INFO *info);
int32_t MIVO_FileInfo(__MIVO_IMPL *h, const char *name, MIVO_FILE_INFO *info);
/* mode: at most 61 characters. */
int32_t MIVO_FileDownload(__MIVO_IMPL *h, const char *name, const char *mode, const void *data,
                          uint32_t length, MIVO_PROGRESS_CB callback, void *context);
/* *size: in the buffer's room, out the bytes copied from offset on. */
int32_t MIVO_FileUpload(__MIVO_IMPL *h, const char *name, uint32_t offset, void *buffer,
                        uint32_t *size, MIVO_PROGRESS_CB callback, void *context);

int32_t MIVO_SlaveFixAddr2Index(__MIVO_IMPL *h, uint16_t fixed_address, uint16_t *index);
/* 0 direct, 1 cyclic, 2 manual access to the process image. */
int32_t MIVO_IOPollSyncMode(__MIVO_IMPL *h, uint32_t mode);

/* "tcp": how long an open waits for the link (ms, 3000 at start). Read once
 * per open and not locked: set it before opening. Returns 0. */
int32_t MIVO_TcpClientSetConnectTimeout(uint32_t ms);

/* ---- local file helpers (no handle) ---------------------------------------------------- */
/* MIVO_E_INVALID_ARG when the file cannot be created, MIVO_E_SHORT_IO when
 * not every byte reached it. */
int32_t MIVO_SaveFileFromMemory(const char *path, const void *data, uint64_t length);
/* *capacity: in the buffer's size, out the file's length; a NUL follows the
 * data, so the capacity must exceed the length (else MIVO_E_BUFFER_SMALL). */
int32_t MIVO_LoadFileToMemory(const char *path, void *buffer, uint64_t *capacity);

#ifdef __cplusplus
}
#endif

#endif /* RAVN_MIVO_H */
