/* Driver and board API: driver information and board enumeration, the board
 * handle, the board's information, liveness, clock and reset words, the board
 * mailbox services (file transfer, firmware update, chip id, identity record,
 * LEDs, flash, the card's time-out test switch) and the board's digital I/O
 * unit on BAR1.
 *
 * Every function returns 0 or a status of api_status.h unless it says
 * otherwise. Null handles give 80013 (information, version, time, I/O unit)
 * or 32770 (board mailbox services, BoardReset); bad indices and null outputs
 * give 32770. All calls run on the caller's thread; the I/O unit calls are
 * plain register accesses without locks. */
#ifndef RAVN_API_BOARD_H
#define RAVN_API_BOARD_H

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"
#include "ravn/pci_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque; made by BoardOpen, freed by BoardClose. */
typedef struct board_handle *BOARD_HANDLE;

/* Progress of a long transfer: fraction from 0 to 1 (same type as MAIL_PROGRESS). */
typedef void (*BOARD_PROGRESS)(void *user, float fraction);

typedef struct ECAT_INFO {
  int32_t pi_queue_num; /* depth of the card's process-image queues */
} ECAT_INFO;

/* Library version reported by DriverGetInfo as "<version>[<date>]". */
#define RAVN_API_VERSION "1.9.1"
#define RAVN_API_DATE "Jun 30 2025"

/* Largest files of the board mailbox transfers. */
#define BOARD_FILE_MAX_SIZE 0x500000u   /* BoardFileDownload: 5 MiB */
#define BOARD_UPDATE_MAX_SIZE 0x900000u /* BoardUpdate without BoardUpdateUnlimitSize: 9 MiB */
#define BOARD_CRP_INFO_MAX_SIZE 0x10000u

/* ---- driver --------------------------------------------------------------------- */
/* 0, or 1 when the kernel driver cannot be reached. */
int DriverGetInfo(DRIVER_INFO *info);
/* Board at 0-based list position index; 80019 past the end. */
int DriverEnumBoard(int index, BOARD_INFO *info);
/* DriverEnumBoard's status; then 80005 for a channel the board does not have. */
int DriverEnumEcat(int index, int channel, ECAT_INFO *info);
/* DriverGetErrStr: api_status.h. DriverFastMemcpy: pci_if.h. */

/* Not used by the library; kept for programs that link against it. */
extern int16_t __proc_id;

/* ---- board handle --------------------------------------------------------------- */
/* selector: "ID<n>" (0-based list position), "AL<n>" (alias switch, unique) or
 * a serial number text (unique). 80004 no such board or its BARs are not
 * mapped, 80012 version mismatch, 32771 the card has not laid out its
 * mailbox (its firmware is not running), 34359 out of memory. *handle is null
 * on failure. */
int BoardOpen(BOARD_HANDLE *handle, const char *selector);
/* 0 when the card's Config and board Mailbox versions match, else 80012;
 * print != 0 prints the mismatch. */
int BoardCheckVersion(BOARD_HANDLE handle, int print);
int BoardClose(BOARD_HANDLE handle); /* null accepted */
/* Time-out of the board mailbox exchanges in ms (20000 after BoardOpen). */
int BoardSetTimeout(BOARD_HANDLE handle, uint32_t timeout_ms);
/* The raw Mailbox compatible version word of the board block; 0 for null. */
uint32_t BoardGetStructVersion(BOARD_HANDLE handle);
int BoardGetInfo(BOARD_HANDLE handle, BOARD_INFO *info);
/* Present position of the alias switch. */
int BoardGetInfo_Alias(BOARD_HANDLE handle, int *alias);
/* 1 while the card runs (board-dead word 0), else 0; 0 for null. */
int BoardIsAlive(BOARD_HANDLE handle);
/* Heartbeat counter index (0-3); an index above 3 writes 0 and gives 32770. */
int BoardHeardCnt(BOARD_HANDLE handle, uint32_t index, uint32_t *count);
/* 0: the library never uses DMA. */
int BoardCDMAIsEnable(void);
/* Gives the card the host's time (seconds since 1970 UTC, 0 = now) and the
 * host's UTC offset at that instant. */
int BoardSetDeviceSystemTime(BOARD_HANDLE handle, uint64_t seconds);
/* Asks the card to reset the board (Config version 7 or later, else 80006). */
int BoardReset(BOARD_HANDLE handle);

/* ---- board mailbox ---------------------------------------------------------------- */
/* Files of at most 5 MiB (80007 above; 32848 when the file cannot be examined). */
int BoardFileDownload(BOARD_HANDLE handle, const char *local_path, const char *card_name,
                      BOARD_PROGRESS progress, void *user);
int BoardFileUpload(BOARD_HANDLE handle, const char *local_path, const char *card_name,
                    BOARD_PROGRESS progress, void *user);
/* Sends the image as "updateFile", then the update command. Images above
 * 9 MiB give 80010 unless BoardUpdateUnlimitSize was called before; that
 * permission is used up by the next update that passes the size test. The
 * card firmware checks the image; the host checks its size only. */
int BoardUpdateEx(BOARD_HANDLE handle, const char *path, BOARD_PROGRESS progress, void *user);
int BoardUpdate(BOARD_HANDLE handle, const char *path);
void BoardUpdateUnlimitSize(void);
/* The board chip's 64-bit id, little-endian. */
int BoardGetDnaId(BOARD_HANDLE handle, uint8_t id[8]);
/* The board identity record, at most length (<= 65536) bytes. */
int BoardReadCrpInfo(BOARD_HANDLE handle, void *buffer, uint32_t length);
int BoardLedCtrl(BOARD_HANDLE handle, uint16_t first, uint16_t second);
/* Exactly length bytes from the card's flash. */
int BoardFlashRead(BOARD_HANDLE handle, uint32_t address, uint32_t length, void *buffer);
int BoardFlashErase(BOARD_HANDLE handle, uint32_t address, uint32_t length);
/* Writes the bytes of a NUL-terminated text (without its NUL): data holding a
 * zero byte is cut there, so binary data cannot be written through it. */
int BoardFlashWrite(BOARD_HANDLE handle, uint32_t address, const char *text);
/* The card firmware's time-out test switch: on for value != 0. */
int BOARD_TIMEOUT_TRIGGER(BOARD_HANDLE handle, uint32_t value);

/* ---- BAR1 digital I/O unit ---------------------------------------------------------- */
/* Pulse and PWM timing: frequency in Hz, duty in percent (0-100), counted in
 * ticks of 125 MHz: period = 125000000 / frequency (0 for 0), high time =
 * duty * period / 100. Channels, latches and pulse channels are 0-3. */
int __BoardIOModuleReset(BOARD_HANDLE handle);
int BoardDORead(BOARD_HANDLE handle, uint32_t *value);
int BoardDOWrite(BOARD_HANDLE handle, uint32_t value);
int BoardDIRead(BOARD_HANDLE handle, uint32_t *value);
int BoardLatchEnable(BOARD_HANDLE handle);
int BoardLatchDisable(BOARD_HANDLE handle);
int BoardLatchClear(BOARD_HANDLE handle);
int BoardLatchCounterReset(BOARD_HANDLE handle);
int BoardLatchPortSel(BOARD_HANDLE handle, uint32_t value);
int BoardLatchCfg(BOARD_HANDLE handle, uint32_t mode);    /* 0-21 */
int BoardSeqLatchCfg(BOARD_HANDLE handle, uint32_t mode); /* 23-136 */
int BoardLatchRun(BOARD_HANDLE handle);
int BoardLatchStop(BOARD_HANDLE handle);
int BoardSeqLatchRun(BOARD_HANDLE handle, uint32_t count); /* below 1024 */
int BoardLatchOnRead(BOARD_HANDLE handle, uint32_t latch, uint32_t *low, uint32_t *high);
int BoardSeqLatchOnRead(BOARD_HANDLE handle, uint32_t latch, uint32_t selector, uint32_t *low,
                        uint32_t *high);
int BoardLatchState(BOARD_HANDLE handle, uint32_t latch, uint32_t *state);
int BoardPulseConfig(BOARD_HANDLE handle, uint32_t channel, uint32_t first, uint32_t polarity,
                     uint32_t second, uint32_t frequency, uint32_t duty);
int BoardPulseOutput(BOARD_HANDLE handle, uint32_t channel, uint32_t count);
int BoardPulseStop(BOARD_HANDLE handle, uint32_t channel);
/* Any output may be null. */
int BoardPulseGetConfig(BOARD_HANDLE handle, uint32_t channel, uint32_t *first,
                        uint32_t *polarity, uint32_t *second, uint32_t *frequency,
                        uint32_t *duty);
int BoardPWMOutput(BOARD_HANDLE handle, uint32_t channel, uint32_t frequency, uint32_t duty);
int BoardPWMStop(BOARD_HANDLE handle, uint32_t channel);
int BoardPWMGetConfig(BOARD_HANDLE handle, uint32_t channel, uint32_t *frequency,
                      uint32_t *duty);
/* One 32-bit register: offset 4-byte aligned and inside BAR1, else 32770. A
 * null value pointer makes the read a no-op. */
int BoardBAR1Read(BOARD_HANDLE handle, uint32_t offset, uint32_t *value);
int BoardBAR1Write(BOARD_HANDLE handle, uint32_t offset, uint32_t value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RAVN_API_BOARD_H */
