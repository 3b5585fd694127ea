/* The master-facing driver table and the driver services the OS layer uses:
 * the driver lookup and the master's system-time clock. */
#ifndef RAVN_MASTER_OSAL_DRV_H
#define RAVN_MASTER_OSAL_DRV_H

#include <stdint.h>

#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

/* Eleven u32 words that get_stats fills. The network driver leaves word 0
 * (the first word) at 0; the master reads the counters from word 1 on. */
typedef struct _EcatLinkStatistics {
    uint32_t first;
    uint32_t rx_packets;
    uint32_t tx_packets;
    uint32_t rx_bytes;
    uint32_t tx_bytes;
    uint32_t rx_errors;
    uint32_t tx_errors;
    uint32_t rx_dropped;
    uint32_t tx_dropped;
    uint32_t multicast;
    uint32_t collisions;
} _EcatLinkStatistics;

#ifdef __cplusplus
static_assert(sizeof(_EcatLinkStatistics) == 44, "eleven u32 words");
#endif

typedef void (*EcatDrvReceiveCallback)(void* context, uint8_t* frame, uint16_t length, uint16_t port);

/* Every operation takes `context` first. The registry's tables fill all
 * eleven; a caller's own table must too. */
typedef struct tagEcatDriver {
    EcatResult (*open)(void* context, const uint16_t* adapter, uint16_t port);
    EcatResult (*close)(void* context);
    EcatResult (*is_opened)(void* context, uint8_t* opened);
    EcatResult (*send_frame)(void* context, const uint8_t* frame, uint16_t length, uint16_t port);
    EcatResult (*recv_frame)(void* context, uint8_t* buffer, uint16_t size, uint16_t* length,
                             uint16_t* port);
    EcatResult (*get_stats)(void* context, _EcatLinkStatistics* stats);
    EcatResult (*rst_stats)(void* context);
    EcatResult (*get_link_state)(void* context, uint8_t* up);
    EcatResult (*get_adapter_list)(void* context, void* list, uint16_t* count, void* pass_through);
    EcatResult (*is_available)(void* context, uint8_t* available);
    EcatResult (*set_callback)(void* context, EcatDrvReceiveCallback callback, void* callback_context);
    void* context;
} tagEcatDriver;

/* The driver of a master (null master: the default slot); 0x800E when all
 * 20 slots are taken. */
RAVN_EXPORT EcatResult EcatDrvLookup(void* hMaster, tagEcatDriver** driver);

/* Process-wide debug mask: bit 30 prints the driver's debug lines, bit 31
 * switches on its timing statistics and their report. */
RAVN_EXPORT extern uint32_t ecatdbg;

/* (Re)starts the driver's receive threads for the cycle: 0x8040 below the
 * configured minimum cycle, two threads above the single-thread maximum. */
RAVN_EXPORT EcatResult EcatDriverStartThread(tagEcatDriver* driver, uint64_t cycleNs);

/* The master's system time: the driver's free-running clock plus the
 * published offset. A null driver runs on the OS layer's monotonic clock. */
RAVN_EXPORT uint64_t EcatGetSystemTimeNs(tagEcatDriver* driver);
/* Makes the system time equal to `ns` now. */
RAVN_EXPORT void EcatSetSystemTimeNs(tagEcatDriver* driver, uint64_t ns);
/* First cycle boundary after now less the transmit offset; computed once per
 * driver (a null driver: the next boundary, every call). */
RAVN_EXPORT int64_t EcatGetSystemTimeNsZero(tagEcatDriver* driver, uint64_t cycleNs);
RAVN_EXPORT int64_t EcatGetTimeForSynchronization(tagEcatDriver* driver);
/* Feeds one clock error into the driver's filter; with apply set the filtered
 * error moves the published offset. */
RAVN_EXPORT void EcatTimerUpdateClock(tagEcatDriver* driver, uint64_t reference, int64_t error_ns,
                                   uint8_t filter, int8_t apply);
/* Waits until the system time reaches the target and prepares the driver's
 * next wake-up; without a high receive thread it then drains the receiver.
 * The wait lasts what was asked at most (and an eighth), however the system
 * time steps; a stop of the driver's master ends it at once, with nothing
 * more done. */
RAVN_EXPORT void EcatTimeForSynchAdd(tagEcatDriver* driver, uint64_t targetNs, int64_t remainingNs);
/* Timing statistics of one cycle (thread 0 transmit, 1 receive); only with
 * bit 31 of ecatdbg. */
RAVN_EXPORT void EcatDriverSetStatistics(tagEcatDriver* driver, uint32_t thread, uint64_t cycleStartNs,
                                         int64_t syncDifferenceNs);

/* Offload hooks of a network driver with a frame engine; 0x8003 when the
 * driver has none (the master then takes its own path). */
RAVN_EXPORT EcatResult EcatDriverGetShadowInputs(tagEcatDriver* driver, uint8_t* inputs, uint32_t size);
RAVN_EXPORT EcatResult EcatDriverSetShadowOutputs(tagEcatDriver* driver, uint8_t* outputs, uint16_t size);
RAVN_EXPORT EcatResult EcatDriverSetForceOutputs(tagEcatDriver* driver, uint8_t enable, uint32_t offset,
                                                 uint8_t* mask, uint8_t* values, uint32_t length);
RAVN_EXPORT EcatResult EcatDriverCMDClear(tagEcatDriver* driver);
RAVN_EXPORT EcatResult EcatDriverCMDS2SCopy(tagEcatDriver* driver, uint32_t inputOffset, uint32_t outputOffset,
                                            uint32_t length);
RAVN_EXPORT EcatResult EcatDriverCMDInputSet(tagEcatDriver* driver, uint32_t imageOffset, uint32_t wkcOffset,
                                             uint32_t length);
RAVN_EXPORT EcatResult EcatDriverCMDOutputGet(tagEcatDriver* driver, uint32_t imageOffset, uint32_t frameOffset,
                                              uint32_t length);
RAVN_EXPORT EcatResult EcatDriverCMDAddSend(tagEcatDriver* driver, uint32_t divider, uint32_t periodNs,
                                            const uint8_t* frame, uint32_t length);

/* Driver files (FoE slave addresses 0xFFF0-0xFFFF): "wireshark" is the frame
 * recording of the driver; any other plain file name (no folder) opens that
 * existing card file for reading and writing. NULL when it cannot be opened. */
typedef struct tagEcatDriverFile tagEcatDriverFile;
RAVN_EXPORT tagEcatDriverFile* EcatDriverFileOpen(tagEcatDriver* driver, const char* name, uint32_t password,
                                                  uint16_t access);
/* 0x8002 for a null handle, else the close result; the handle is gone. */
RAVN_EXPORT EcatResult EcatDriverFileClose(tagEcatDriverFile* file);
/* Byte count, or a negated EcatResult (a null handle: -0x8002). */
RAVN_EXPORT int64_t EcatDriverFileRead(tagEcatDriverFile* file, void* buffer, uint64_t size);
RAVN_EXPORT int64_t EcatDriverFileWrite(tagEcatDriverFile* file, const void* buffer, uint64_t size);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_OSAL_DRV_H */
