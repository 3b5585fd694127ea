/* The master's walk over an answered frame and its datagram accessors. */
#ifndef RAVN_MASTER_MASTER_CYCLE_H
#define RAVN_MASTER_MASTER_CYCLE_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatCommand;

/* Hands datagram i of the answered Ethernet frame to command i's parser.
 * `length` bounds the walk together with the EtherCAT length. The length
 * word of every datagram is masked to 0x87 in its high byte in place. 0, the
 * first parse error, 0x8035 (size) or 0x8003 (unknown command). */
RAVN_EXPORT EcatResult EcatMasterProcessFrame(struct tagEcatMaster* master, uint8_t* frame, uint32_t length,
                                              struct tagEcatCommand** commands, uint8_t count);
/* Parses one datagram of a master-owned command. */
RAVN_EXPORT EcatResult EcatMasterParseTelegram(struct tagEcatMaster* master, struct tagEcatCommand* command,
                                               const uint8_t* header, const uint8_t* data, uint16_t length,
                                               uint16_t wkc);
/* Data of a datagram (header + 10), and the working counter after it. */
RAVN_EXPORT uint8_t* ecat_datagram_data(uint8_t* header);
RAVN_EXPORT uint16_t ecat_datagram_workcnt(const uint8_t* header);

/* Sends a command list as one exchange. Wait 1 waits 9 cycle times for
 * priorities 254/255, else the mailbox period x 65 (20 ms without one).
 * 0x8008 not connected, 0x8003 while stopping, 0x803D no answer; *wkc is
 * the first command's received working counter. */
RAVN_EXPORT EcatResult EcatMasterSendFrame(struct tagEcatMaster* master, struct tagEcatCommand** commands,
                                           uint16_t count, uint16_t priority, uint8_t wait, uint32_t portSelection,
                                           uint16_t* wkc);

/* ---- the process-data cycle -------------------------------------------------
 * Flags of a cycle: 1 read (inputs), 2 write (outputs), 3 both. */
#define ECAT_CYCLE_READ 1u
#define ECAT_CYCLE_WRITE 2u
#define ECAT_CYCLE_FULL 3u

/* One full cycle in the caller's thread: 0; 5 when frames were not sent or
 * answers were lost (diagnostic bit 0x2); 0x8008 not connected; 0x803F while
 * the master runs its own process-data thread or another cycle of it. */
RAVN_EXPORT EcatResult EcatMasterUpdate(struct tagEcatMaster* master);
/* The process-data thread's job: the timer hook, then a full cycle. */
RAVN_EXPORT EcatResult EcatMasterUpdateProcessData(struct tagEcatMaster* master);
/* The input half (inputs != 0) or the output half; results as Update, except
 * that an output half may run while the master runs its own process-data
 * thread: it is refused with 0x803F only while a cycle body of the master is
 * in progress, and otherwise answers 0 without frames of its own (the
 * thread's next cycle carries the outputs; the answers of its own frames
 * would call the control-task hook once more per half). */
RAVN_EXPORT EcatResult EcatMasterUpdateSeparate(struct tagEcatMaster* master, uint8_t inputs);
RAVN_EXPORT EcatResult EcatMasterUpdateProcessDataSeparate(struct tagEcatMaster* master, uint8_t inputs);
/* The cycle body: 1 connected, 0 not. */
RAVN_EXPORT EcatResult EcatMasterUpdateProcessDataEx(struct tagEcatMaster* master, uint32_t flags);
/* Called by the send scheduler once a cycle's inputs are answered, and once
 * its outputs are sent. */
RAVN_EXPORT EcatResult EcatMasterUpdateProcessDataPostReadCallback(struct tagEcatMaster* master, uint32_t result);
RAVN_EXPORT EcatResult EcatMasterUpdateProcessDataPostWriteCallback(struct tagEcatMaster* master, int16_t result);
/* The user's hooks: their result, 0x8015 when not set. */
RAVN_EXPORT uint32_t EcatMasterCallExtCtrlTaskFunc(struct tagEcatMaster* master);
RAVN_EXPORT uint32_t EcatMasterCallExtPrevWriteCtrlTaskFunc(struct tagEcatMaster* master);
RAVN_EXPORT uint32_t EcatMasterCallTimerExtCtrlFunc(struct tagEcatMaster* master);
/* The AL-status watch of one datagram (FPRD of 0x0130); 0. */
RAVN_EXPORT EcatResult EcatMasterParseDatagram(struct tagEcatMaster* master, struct tagEcatCommand* command,
                                               const uint8_t* header);
/* Default inputs of lost or wrong answers; apply 0 clears the miss counters. */
RAVN_EXPORT EcatResult EcatMasterSetDefaultInputProcessData(struct tagEcatMaster* master,
                                                            struct tagEcatCommand** commands, uint16_t count,
                                                            uint8_t apply);
RAVN_EXPORT EcatResult EcatMasterUpdateCyclicCmdInputsByDefaultValues(struct tagEcatMaster* master,
                                                                      struct tagEcatCommand* command,
                                                                      uint8_t fromAnswerCheck);
/* error 1: 0x100B0001 for each command not yet reported; 0: 0x400B0001 for
 * each reported one. */
RAVN_EXPORT EcatResult EcatMasterSendPiStatusEventOnSendRecvError(struct tagEcatMaster* master,
                                                                 struct tagEcatCommand** commands, uint16_t count,
                                                                 uint8_t error);
/* The cycle watchdog (time-out in ms). */
RAVN_EXPORT EcatResult EcatMasterEnableWatchdog(struct tagEcatMaster* master, uint8_t enable, uint32_t timeoutMs);
RAVN_EXPORT EcatResult EcatMasterResetWatchdogTimeout(struct tagEcatMaster* master);
RAVN_EXPORT EcatResult EcatMasterCheckWatchdogTimeout(struct tagEcatMaster* master);
/* 0 takes the configured cycle time; 0x8040 outside 60 us..1 s or unlike the
 * configured one. */
RAVN_EXPORT EcatResult EcatMasterSetExternalCycleTime(struct tagEcatMaster* master, uint64_t ns);

/* Raw frame data logging into the caller's buffer (1528-byte slots). */
RAVN_EXPORT EcatResult EcatMasterStartDatalogging(struct tagEcatMaster* master, uint8_t* buffer, uint32_t size,
                                                  uint8_t masterTime);
RAVN_EXPORT EcatResult EcatMasterStopDatalogging(struct tagEcatMaster* master);
RAVN_EXPORT EcatResult EcatMasterIsDataloggingStarted(struct tagEcatMaster* master, uint8_t* started);

/* ---- raw datagrams ---------------------------------------------------------
 * A handle holds one datagram's request and, with flag 2, its answer. */
#define ECAT_RAW_FLAG_KEEP_ANSWER 0x2u
#define ECAT_RAW_FLAG_LAST 0x4u /* last datagram of its frame */
#define ECAT_RAW_PART_ANSWER 0x1u
#define ECAT_RAW_PART_REQUEST 0x2u
#define ECAT_RAW_ITEM_HEADER 0x4u
#define ECAT_RAW_ITEM_DATA 0x8u
#define ECAT_RAW_ITEM_WKC 0x10u

typedef struct tagEcatRawCommand tagEcatRawCommand;

RAVN_EXPORT EcatResult EcatMasterCommandCreateCommand(uint32_t address, uint8_t cmd, uint16_t length, uint32_t flags,
                                                      tagEcatRawCommand** handle);
RAVN_EXPORT EcatResult EcatMasterCommandDestroyCommand(tagEcatRawCommand* handle);
RAVN_EXPORT EcatResult EcatMasterCommandSetCommandData(tagEcatRawCommand* handle, const void* source,
                                                       uint32_t length, uint32_t selector);
RAVN_EXPORT EcatResult EcatMasterCommandGetCommandData(tagEcatRawCommand* handle, void* destination,
                                                       uint32_t* length, uint32_t selector);
/* One frame per group; a group ends after a handle with flag 4. */
RAVN_EXPORT EcatResult EcatMasterCommandSendCommands(struct tagEcatMaster* master, tagEcatRawCommand** handles,
                                                     uint32_t count);

RAVN_EXTERN_C_END

#endif
