/* Process image of a channel: byte access to the five areas, per-slave access,
 * the asynchronous access modes, the card's input and output queues, the
 * card's process-image watchdog and the PI enable switch.
 *
 * Areas, in this order: LOCAL_OUTPUT and LOCAL_INPUT (host images that travel
 * through the card's queues), FAST_OUTPUT (outputs the card takes each cycle),
 * SHADOW_OUTPUT (what the card sent last, read only), SHADOW_INPUT (the newest
 * inputs). Each area is 8192 bytes. */
#ifndef RAVN_API_PI_H
#define RAVN_API_PI_H

#include <stdint.h>

#include "ravn/api_ecat.h"

#ifdef __cplusplus
extern "C" {
#endif

enum ECAT_PI_AREA {
  LOCAL_OUTPUT = 0,
  LOCAL_INPUT = 1,
  FAST_OUTPUT = 2,
  SHADOW_OUTPUT = 3,
  SHADOW_INPUT = 4
};

#define ECAT_PI_AREA_SIZE 8192u

/* Asynchronous access modes. */
enum {
  PI_ASYNC_DIRECT_ACCESS = 0, /* writes reach the card at once, reads take the newest */
  PI_ASYNC_CYCLE_ACCESS = 1,  /* a swap thread exchanges once per card cycle */
  PI_ASYNC_MANUAL_ACCESS = 2  /* the caller exchanges with EcatPIASyncUpdateData */
};

/* Called by the swap thread after each exchange, at real-time priority. */
typedef void (*ECAT_PI_CYCLE_HOOK)(void *user, ECAT_HANDLE handle);

/* ---- whole areas ------------------------------------------------------------------
 * 34058 for an area above 4 or an offset above 8191; the length is cut to the
 * area. 80015 when a slave the access touches is not ready: the bytes have
 * been written or read all the same. */
int EcatPIMaskWrite(ECAT_HANDLE handle, uint32_t area, uint32_t offset, uint32_t length,
                    const void *mask, const void *data);
int EcatPIWrite(ECAT_HANDLE handle, uint32_t area, uint32_t offset, uint32_t length,
                const void *data);
int EcatPIRead(ECAT_HANDLE handle, uint32_t area, uint32_t offset, uint32_t length,
               void *destination);
/* EcatPIRead without the readiness test. */
int __EcatPIRead_NotCheck(ECAT_HANDLE handle, uint32_t area, uint32_t offset, uint32_t length,
                          void *destination);
int EcatPIClear(ECAT_HANDLE handle, uint32_t area);
/* The area's host image, shared by every process of the channel. */
int EcatPINMap(ECAT_HANDLE handle, uint32_t area, void **address);
/* For the host tools: sets the physical and the copy size of one area's copy
 * information to length, without the area's lock. 34058 for an area above 4
 * or a length above a card slot (4096). */
int __set_pi_area_complete_info_pdo_len(ECAT_HANDLE handle, uint32_t area, uint32_t length);

/* ---- per slave ------------------------------------------------------------------- */
int EcatSlavePIGetRange(ECAT_HANDLE handle, uint32_t area, uint32_t slave,
                        uint32_t *byte_offset, uint32_t *byte_length);
int EcatPIGetRange(ECAT_HANDLE handle, uint32_t area, uint32_t slave, uint32_t *byte_offset,
                   uint32_t *byte_length);
int EcatSlavePIMaskWriteEx(ECAT_HANDLE handle, uint32_t area, uint32_t slave, uint32_t offset,
                           uint32_t length, const void *mask, const void *data);
int EcatSlavePIMaskWrite(ECAT_HANDLE handle, uint32_t area, uint32_t slave, uint32_t length,
                         const void *mask, const void *data);
int EcatSlavePIWriteEx(ECAT_HANDLE handle, uint32_t area, uint32_t slave, uint32_t offset,
                       uint32_t length, const void *data);
int EcatSlavePIWrite(ECAT_HANDLE handle, uint32_t area, uint32_t slave, uint32_t length,
                     const void *data);
int EcatSlavePIReadEx(ECAT_HANDLE handle, uint32_t area, uint32_t slave, uint32_t offset,
                      uint32_t length, void *destination);
int EcatSlavePIRead(ECAT_HANDLE handle, uint32_t area, uint32_t slave, uint32_t length,
                    void *destination);
/* The clear's own status (32782 on the shadow areas). */
int EcatSlavePIClear(ECAT_HANDLE handle, uint32_t area, uint32_t slave);
/* 1 when the card reports the slave ready, else 0. */
int EcatSlaveIsReady(ECAT_HANDLE handle, uint32_t slave);
int EcatSlaveFixAddr2Index(ECAT_HANDLE handle, uint16_t fixed_address, uint16_t *index);

/* ---- asynchronous modes ------------------------------------------------------------ */
/* An unsupported mode is refused (80006) and the current mode stays. */
int EcatPIASyncModeSet(ECAT_HANDLE handle, uint32_t mode);
int EcatPIASyncModeGet(ECAT_HANDLE handle, uint32_t *mode);
int EcatPIAsyncModeCycleCallbackHook(ECAT_HANDLE handle, ECAT_PI_CYCLE_HOOK hook, void *user);
/* FAST_OUTPUT: push the image to the card; SHADOW_INPUT: take the newest input. */
int EcatPIASyncUpdateData(ECAT_HANDLE handle, uint32_t area);
/* 0 on the next card cycle (or exchange in cycle mode), 80003 after timeout_ms. */
int EcatPIInputWaitNotify(ECAT_HANDLE handle, uint32_t timeout_ms);

/* ---- queues (128 entries each way on the card) ---------------------------------- */
/* Pushes the LOCAL_OUTPUT image; clear_queue asks the card to drop the entries
 * before it. 80011 when no room came within timeout_ms. */
int EcatPIOutputQueuePush(ECAT_HANDLE handle, uint32_t clear_queue, uint32_t timeout_ms);
int EcatPIOutputQueueSize(ECAT_HANDLE handle, uint32_t *size);
/* Takes the oldest entry (or with newest set the newest, dropping the others)
 * into LOCAL_INPUT. 80003 when none came within the time-out. */
int EcatPIInputQueuePop(ECAT_HANDLE handle, uint32_t newest, uint32_t timeout_ms);
int EcatPIInputQueuePop_US(ECAT_HANDLE handle, uint32_t newest, uint32_t timeout_us);
int EcatPIInputQueueSize(ECAT_HANDLE handle, uint32_t *size);

/* ---- watchdog and enables ---------------------------------------------------------- */
/* command_line runs on the card when the watchdog expires: a privileged entry,
 * never to be served to remote callers without a rights check. */
int EcatPIWatchDogStart(ECAT_HANDLE handle, uint32_t timeout_us, const char *command_line);
int EcatPIWatchDogStop(ECAT_HANDLE handle);
int EcatPIWatchDogFeed(ECAT_HANDLE handle);
int EcatPIWatchDogConfig(ECAT_HANDLE handle, uint32_t slave, uint32_t type, const void *mask,
                         const void *data, uint32_t size);
/* size: in, the capacity of mask_out and data_out; out, the answer's size.
 * 80002 when the card's answer does not fit the capacity or is shorter than
 * its own size says. */
int EcatPIWatchDogQuery(ECAT_HANDLE handle, uint32_t slave, uint32_t *type, uint32_t *timeout,
                        void *mask_out, void *data_out, uint32_t *size);
int EcatPIWatchDogEnable(ECAT_HANDLE handle, uint32_t timeout_ms);

int EcatPIEnableSet(ECAT_HANDLE handle, uint32_t enable);
int EcatPIEnableGet(ECAT_HANDLE handle, uint32_t *enable);
int EcatPIEnable(ECAT_HANDLE handle);
int EcatPIDisable(ECAT_HANDLE handle);
int EcatRequestMasterState(ECAT_HANDLE handle, uint8_t state);

/* Kept for callers of older releases: they change nothing. */
int EcatRMEnableSet(ECAT_HANDLE handle, uint32_t enable);
int EcatRMEnable(ECAT_HANDLE handle);
int EcatRMEnableGet(ECAT_HANDLE handle, uint32_t *enable);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RAVN_API_PI_H */
