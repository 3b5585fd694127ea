/* The master-facing driver table and the driver services the OS layer uses:
 * the driver lookup and the master's system-time clock. */
#ifndef RAVN_MASTER_OSAL_DRV_H
#define RAVN_MASTER_OSAL_DRV_H

#include <stdint.h>

#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

/* Eleven u32 counters that get_stats fills. */
typedef struct _EcatLinkStatistics {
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
    uint32_t reserved;
} _EcatLinkStatistics;

typedef void (*EcatDrvReceiveCallback)(void* context, uint8_t* frame, uint16_t length, uint16_t port);

/* Every operation takes `context` first. get_stats, rst_stats and
 * get_link_state may be absent. */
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

/* The master's system time: the driver's free-running clock plus the
 * published offset. */
RAVN_EXPORT uint64_t EcatGetSystemTimeNs(tagEcatDriver* driver);
RAVN_EXPORT int64_t EcatGetTimeForSynchronization(tagEcatDriver* driver);
/* Feeds one clock error into the driver's filter; with apply set the filtered
 * error moves the published offset. */
RAVN_EXPORT void EcatTimerUpdateClock(tagEcatDriver* driver, uint64_t reference, int64_t error_ns,
                                   uint8_t filter, int8_t apply);

/* Process-wide debug mask of the driver and the master threads: bit 30 prints
 * their debug lines. */
RAVN_EXPORT extern uint32_t ecatdbg;

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_OSAL_DRV_H */
