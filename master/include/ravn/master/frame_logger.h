/* Frame logger records and raw data-log slots: both are read outside the
 * master (tools, the RPC server, the ".emlog" writer), so their layouts are
 * fixed byte for byte, little-endian and packed. */
#ifndef RAVN_MASTER_FRAME_LOGGER_H
#define RAVN_MASTER_FRAME_LOGGER_H

#include <stddef.h>
#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/records.h" /* _ECAT_FRAME_INFO */

RAVN_EXTERN_C_BEGIN

#pragma pack(push, 1)
/* One frame's life; times in ns since the logger was switched on. */
typedef struct tagEcatFrameLogRecord {
  uint32_t sequence;
  uint16_t acyclic; /* 1 acyclic queue, 0 cyclic */
  uint64_t assemblingTime;
  uint64_t queuedTime;
  uint64_t sendStartTime;
  uint16_t sendPort; /* 0xFFFF not yet */
  uint16_t length;
  uint32_t sendResult;
  uint64_t receiveTime;
  uint16_t receivePort; /* 0xFFFF none */
  uint16_t receivedLength;
  uint32_t parseResult;
  uint64_t parseDuration;
  uint32_t resendSequence; /* 0xFFFFFFFF none */
  uint64_t sendEndTime;
  uint8_t open;
} tagEcatFrameLogRecord;

/* One raw data-log slot; the frame is followed at 10 + n by a zero byte,
 * the direction (1 received, 0 sent) and the u16 port. */
typedef struct tagEcatDataLogRecord {
  uint64_t time; /* written last; 0 marks a free slot */
  uint16_t length; /* frame length + 4 */
  uint8_t data[1518];
} tagEcatDataLogRecord;
#pragma pack(pop)

#ifdef __cplusplus
#define RAVN_LOGGER_ASSERT(expr, text) static_assert(expr, text)
#else
#define RAVN_LOGGER_ASSERT(expr, text) _Static_assert(expr, text)
#endif
RAVN_LOGGER_ASSERT(sizeof(tagEcatFrameLogRecord) == 75, "frame-logger record is 75 bytes");
RAVN_LOGGER_ASSERT(offsetof(tagEcatFrameLogRecord, sendPort) == 30, "send port at 30");
RAVN_LOGGER_ASSERT(offsetof(tagEcatFrameLogRecord, receiveTime) == 38, "received at 38");
RAVN_LOGGER_ASSERT(offsetof(tagEcatFrameLogRecord, parseDuration) == 54, "parse duration at 54");
RAVN_LOGGER_ASSERT(offsetof(tagEcatFrameLogRecord, resendSequence) == 62, "resend link at 62");
RAVN_LOGGER_ASSERT(offsetof(tagEcatFrameLogRecord, open) == 74, "open flag at 74");
/* What a fetch hands out (_ECAT_FRAME_INFO) is a record without its open
 * flag, copied whole: the two must agree field by field. */
RAVN_LOGGER_ASSERT(sizeof(_ECAT_FRAME_INFO) == 74, "_ECAT_FRAME_INFO is the first 74 bytes");
RAVN_LOGGER_ASSERT(offsetof(_ECAT_FRAME_INFO, assembled) == offsetof(tagEcatFrameLogRecord, assemblingTime),
                   "assembled at 6");
RAVN_LOGGER_ASSERT(offsetof(_ECAT_FRAME_INFO, sendPort) == offsetof(tagEcatFrameLogRecord, sendPort), "send port");
RAVN_LOGGER_ASSERT(offsetof(_ECAT_FRAME_INFO, sendResult) == offsetof(tagEcatFrameLogRecord, sendResult),
                   "send result");
RAVN_LOGGER_ASSERT(offsetof(_ECAT_FRAME_INFO, received) == offsetof(tagEcatFrameLogRecord, receiveTime), "received");
RAVN_LOGGER_ASSERT(offsetof(_ECAT_FRAME_INFO, parseResult) == offsetof(tagEcatFrameLogRecord, parseResult),
                   "parse result");
RAVN_LOGGER_ASSERT(offsetof(_ECAT_FRAME_INFO, parseDuration) == offsetof(tagEcatFrameLogRecord, parseDuration),
                   "parse duration");
RAVN_LOGGER_ASSERT(offsetof(_ECAT_FRAME_INFO, redundancySequence) == offsetof(tagEcatFrameLogRecord, resendSequence),
                   "resend link");
RAVN_LOGGER_ASSERT(offsetof(_ECAT_FRAME_INFO, sendFinished) == offsetof(tagEcatFrameLogRecord, sendEndTime),
                   "send end");
RAVN_LOGGER_ASSERT(sizeof(tagEcatDataLogRecord) == 1528, "a data-log slot is 1528 bytes");
RAVN_LOGGER_ASSERT(offsetof(tagEcatDataLogRecord, data) == 10, "frame bytes at 10");

#define ECAT_DATALOG_SLOT_SIZE 1528u
#define ECAT_FRAME_LOGGER_DEFAULT_COUNT 256u
/* The longest ring: the records of one GetLastFrames answer within the RPC
 * server's 32 MiB message limit (32 MiB / 74 bytes). */
#define ECAT_FRAME_LOGGER_MAX_COUNT 453438u
RAVN_LOGGER_ASSERT(ECAT_FRAME_LOGGER_MAX_COUNT == (32u << 20) / sizeof(_ECAT_FRAME_INFO), "one answer's records");


RAVN_EXTERN_C_END

#endif
