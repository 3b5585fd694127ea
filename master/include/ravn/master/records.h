/* Records the master hands out whole: its API fills them, the RPC server
 * moves them as bytes and converts their byte order for a peer of the other
 * order, and the client API gives them to its caller. Types only, with no
 * other header of the library: the card API's headers, the RPC layer and the
 * host tools' RPC client share this one set. Multi-byte fields are in the
 * card's (little-endian) order. */
#ifndef RAVN_MASTER_RECORDS_H
#define RAVN_MASTER_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
#define RAVN_RECORD_SIZE(type, bytes) static_assert(sizeof(type) == (bytes), #type " size")
#else
#define RAVN_RECORD_SIZE(type, bytes) _Static_assert(sizeof(type) == (bytes), #type " size")
#endif

/* Master statistics: 26 words. Intervals and times in microseconds; the two
 * jitters are signed (average minus the requested period). Words 11-14 are 0
 * without a process-data thread. A reader shows the bus load in percent of
 * 100 Mbit/s as busLoadBytesPerSecond / 125000. */
typedef struct tagEcatStatistics {
  uint32_t framesPerSecond; /* 0 */
  uint32_t rxPackets;       /* 1-10: the driver's link statistics */
  uint32_t txPackets;
  uint32_t rxBytes;
  uint32_t txBytes;
  uint32_t rxErrors;
  uint32_t txErrors;
  uint32_t rxDropped;
  uint32_t txDropped;
  uint32_t multicast;
  uint32_t collisions;
  uint32_t cycleAverageUs; /* 11 */
  int32_t cycleJitterUs;
  uint32_t cycleMinimumUs;
  uint32_t cycleMaximumUs;
  uint32_t mailboxAverageUs; /* 15, rounded */
  int32_t mailboxJitterUs;
  uint32_t mailboxMinimumUs;
  uint32_t mailboxMaximumUs;
  uint32_t sendErrors; /* 19-22: messages of codes 0-3, traced or not */
  uint32_t receiveErrors;
  uint32_t wrongWorkingCounters;
  uint32_t parseErrors;
  uint32_t cpuLoadPermille; /* 23 */
  uint32_t busLoadBytesPerSecond;
  uint32_t slaveResponseUs;
} tagEcatStatistics;
RAVN_RECORD_SIZE(tagEcatStatistics, 104);

#pragma pack(push, 1)

/* Master diagnostics. Bytes outside the named fields are left as the caller
 * passed them. */
typedef struct _ECAT_MASTER_DIAGNOSTIC_INFO {
  uint32_t diagnosticWord;
  uint16_t lineState;
  uint16_t foundCountA;
  uint16_t foundCountB;
  uint16_t reserved10;
  uint8_t unused12[32];
  uint32_t reserved44;
  uint8_t unused48[64];
  uint32_t reserved112;
  uint8_t unused116[2];
} _ECAT_MASTER_DIAGNOSTIC_INFO;
RAVN_RECORD_SIZE(_ECAT_MASTER_DIAGNOSTIC_INFO, 118);

typedef struct tagEcatPortErrorCounters {
  uint8_t rxError;
  uint8_t invalidFrame;
  uint8_t lostLink;
} tagEcatPortErrorCounters;

/* Per-slave diagnostics; flags 4 marks an unknown slave number. */
typedef struct _ECAT_SLAVE_DIAGNOSTIC_INFO {
  uint32_t flags;
  uint32_t vendorId;
  uint32_t productCode;
  uint32_t revisionNumber;
  uint32_t serialNumber;
  tagEcatPortErrorCounters port[4];
  uint8_t forwardedRxError[4];
  uint8_t processingUnitErrors;
  uint8_t pdiErrors;
  uint16_t zero;
} _ECAT_SLAVE_DIAGNOSTIC_INFO;
RAVN_RECORD_SIZE(_ECAT_SLAVE_DIAGNOSTIC_INFO, 40);

/* One frame-logger record; times in ns since the logger was switched on. */
typedef struct _ECAT_FRAME_INFO {
  uint32_t sequence;
  uint16_t acyclic;
  uint64_t assembled;
  uint64_t queued;
  uint64_t sendStarted;
  uint16_t sendPort; /* 0xFFFF not yet */
  uint16_t length;
  uint32_t sendResult;
  uint64_t received;
  uint16_t receivePort; /* 0xFFFF none */
  uint16_t receivedLength;
  uint32_t parseResult;
  uint64_t parseDuration;
  uint32_t redundancySequence; /* 0xFFFFFFFF none */
  uint64_t sendFinished;
} _ECAT_FRAME_INFO;
RAVN_RECORD_SIZE(_ECAT_FRAME_INFO, 74);

/* The first 128 bytes of a slave's SII EEPROM. */
typedef struct _ECAT_SII_CONTENT {
  uint8_t bytes[128];
} _ECAT_SII_CONTENT;
RAVN_RECORD_SIZE(_ECAT_SII_CONTENT, 128);

typedef struct _ECAT_SII_CONST_CONTENT_SHORT {
  uint32_t vendorId;
  uint32_t productCode;
  uint32_t revisionNumber;
  uint32_t serialNumber;
} _ECAT_SII_CONST_CONTENT_SHORT;
RAVN_RECORD_SIZE(_ECAT_SII_CONST_CONTENT_SHORT, 16);

/* ESC register 0x0110. */
typedef struct _ECAT_REG_DL_STATUS {
  uint16_t value;
} _ECAT_REG_DL_STATUS;
RAVN_RECORD_SIZE(_ECAT_REG_DL_STATUS, 2);

/* An AMS net id. */
typedef struct tagEcatMailboxAoENetId {
  uint8_t b[6];
} tagEcatMailboxAoENetId;
RAVN_RECORD_SIZE(tagEcatMailboxAoENetId, 6);

#pragma pack(pop)

#undef RAVN_RECORD_SIZE

#endif /* RAVN_MASTER_RECORDS_H */
