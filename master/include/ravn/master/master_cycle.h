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
