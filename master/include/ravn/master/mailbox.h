/* The per-slave mailbox engine (tagEcatMailBox) with its datagram pieces and
 * its state, and the master's mailbox task.
 *
 * Every slave that the ENI gives a mailbox owns one engine. Once per mailbox
 * cycle the master's mailbox task asks every active slave's engine for the
 * datagrams of its next telegram, sends them in one frame call and hands
 * every datagram back; the engine dispatches complete telegrams to the
 * protocol engine of their type.
 *
 * Locks: the task holds ECAT_MASTER_LOCK_EX for a pass and
 * ECAT_MAILBOX_PROCESSING while it collects, sends and parses;
 * ECAT_SLAVES_LOCK guards every mailbox and its engines. Order: LOCK_EX,
 * MAILBOX_PROCESSING, SLAVES_LOCK, then ECAT_EOE_LOCK / ECAT_FOE_LOCK. The
 * repeat handshake lets SLAVES_LOCK go while its register access
 * (ECAT_SEGMENT_SCANNER) waits for its frame: the frame receive path takes
 * SLAVES_LOCK for the slaves' state machines. */
#ifndef RAVN_MASTER_MAILBOX_H
#define RAVN_MASTER_MAILBOX_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatSlave;
struct tagEcatCommand;
struct tagEcatCoEObject;
struct tagEcatDescMailbox;

/* Mailbox protocol numbers; 0 is no protocol. */
typedef enum EcatMailboxType {
  ECAT_MAILBOX_TYPE_NONE = 0,
  ECAT_MAILBOX_TYPE_AOE = 1,
  ECAT_MAILBOX_TYPE_EOE = 2,
  ECAT_MAILBOX_TYPE_COE = 3,
  ECAT_MAILBOX_TYPE_FOE = 4,
  ECAT_MAILBOX_TYPE_SOE = 5,
  ECAT_MAILBOX_TYPE_VOE = 15
} EcatMailboxType;

/* The mailbox header in front of every telegram, both directions (ETG.1000):
 *   0 u16 length of the service data behind the header
 *   2 u16 address (0 on send; only 0 is handed on)
 *   4 bits 0-5 channel, bits 6-7 priority (0 on send)
 *   5 bits 0-3 type, bits 4-6 counter, bit 7 reserved 0
 * Little-endian on the wire, as the card is. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the mailbox header is read in place: little-endian hosts only"
#endif
#pragma pack(push, 1)
typedef struct tagEcatMailboxHeader {
  uint16_t length;
  uint16_t address;
  uint8_t channelPriority;
  uint8_t typeCounter;
} tagEcatMailboxHeader;
#pragma pack(pop)

#ifdef __cplusplus
#define RAVN_MAILBOX_ASSERT(expr, text) static_assert(expr, text)
#else
#define RAVN_MAILBOX_ASSERT(expr, text) _Static_assert(expr, text)
#endif
RAVN_MAILBOX_ASSERT(sizeof(tagEcatMailboxHeader) == 6, "the mailbox header is 6 bytes");
RAVN_MAILBOX_ASSERT(__builtin_offsetof(tagEcatMailboxHeader, address) == 2, "address at byte 2");
RAVN_MAILBOX_ASSERT(__builtin_offsetof(tagEcatMailboxHeader, channelPriority) == 4, "channel at byte 4");
RAVN_MAILBOX_ASSERT(__builtin_offsetof(tagEcatMailboxHeader, typeCounter) == 5, "type and counter at byte 5");

#define ECAT_MAILBOX_HEADER_SIZE 6u
#define ECAT_MAILBOX_HDR_CHANNEL(h) ((uint8_t)((h)->channelPriority & 0x3Fu))
#define ECAT_MAILBOX_HDR_PRIORITY(h) ((uint8_t)(((h)->channelPriority >> 6) & 0x3u))
#define ECAT_MAILBOX_HDR_TYPE(h) ((uint8_t)((h)->typeCounter & 0x0Fu))
#define ECAT_MAILBOX_HDR_COUNTER(h) ((uint8_t)(((h)->typeCounter >> 4) & 0x7u))
#define ECAT_MAILBOX_HDR_SET_TYPE(h, t) \
  ((h)->typeCounter = (uint8_t)(((h)->typeCounter & 0xF0u) | ((uint8_t)(t) & 0x0Fu)))
/* Bit 7 stays 0. */
#define ECAT_MAILBOX_HDR_SET_COUNTER(h, c) \
  ((h)->typeCounter = (uint8_t)(((h)->typeCounter & 0x0Fu) | (((uint8_t)(c) & 0x7u) << 4)))

/* Parameter flags: which ENI values were given (the ENI descriptor's bits). */
#define ECAT_MAILBOX_PARAM_SEND_START 0x1u
#define ECAT_MAILBOX_PARAM_SEND_LENGTH 0x2u
#define ECAT_MAILBOX_PARAM_RECV_START 0x4u
#define ECAT_MAILBOX_PARAM_RECV_LENGTH 0x8u
#define ECAT_MAILBOX_PARAM_POLL_TIME 0x10u
#define ECAT_MAILBOX_PARAM_STATUS_BIT 0x20u
#define ECAT_MAILBOX_PARAM_PROTOCOLS 0x40u
#define ECAT_MAILBOX_PARAM_BOOT_SEND_START 0x80u
#define ECAT_MAILBOX_PARAM_BOOT_SEND_LENGTH 0x100u
#define ECAT_MAILBOX_PARAM_BOOT_RECV_START 0x200u
#define ECAT_MAILBOX_PARAM_BOOT_RECV_LENGTH 0x400u

/* Mailbox states. */
#define ECAT_MAILBOX_STATE_CLOSED 0u
#define ECAT_MAILBOX_STATE_INIT_WORK 1u
#define ECAT_MAILBOX_STATE_BLOCKED 2u
#define ECAT_MAILBOX_STATE_OPEN 3u

/* Piece states. */
#define ECAT_MAILBOX_PIECE_IDLE 0u
#define ECAT_MAILBOX_PIECE_TO_SEND 1u
#define ECAT_MAILBOX_PIECE_HANDED_OVER 2u
#define ECAT_MAILBOX_PIECE_DONE 3u

/* Pieces: directions bit 1 write, bit 0 read. */
#define ECAT_MAILBOX_DIRECTION_READ 0x1u
#define ECAT_MAILBOX_DIRECTION_WRITE 0x2u

/* Owned by the slave; opaque to callers. */
typedef struct tagEcatMailBox tagEcatMailBox;

/* One piece of a mailbox area and the datagram that moves it. */
typedef struct tagEcatMailboxPiece {
  uint16_t state; /* ECAT_MAILBOX_PIECE_* */
  uint16_t offset;
  uint16_t length;
  struct tagEcatCommand* command; /* one reference held by the piece */
} tagEcatMailboxPiece;

/* ---- the engine ------------------------------------------------------------ */

/* Zeroed, status bit address 0xFFFF; NULL without memory. */
RAVN_EXPORT tagEcatMailBox* EcatMailBoxCreate(void);
/* Copies the given ENI values; with protocols creates their engines. 0x8015
 * for NULL. */
RAVN_EXPORT EcatResult EactMailBoxSetParams(tagEcatMailBox* mailbox, const struct tagEcatDescMailbox* desc);
/* Binds to master and slave, allocates the buffers and the pieces (1514-byte
 * frames); 0x8015 for a NULL mailbox or master, 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatMailBoxInit(tagEcatMailBox* mailbox, struct tagEcatMaster* master,
                                       struct tagEcatSlave* slave, uint16_t ownerId);
/* Destroys engines, pieces, buffers, init commands and the mailbox. */
RAVN_EXPORT void EcatMailBoxDestroy(tagEcatMailBox* mailbox);
/* Switches between bootstrap (on) and standard areas under
 * ECAT_MASTER_LOCK_EX; nothing without mailbox or when unchanged. */
RAVN_EXPORT void EcatMailBoxSetBootstrapParams(struct tagEcatSlave* slave, uint8_t on);
/* Appends the datagrams to send at array[*count], *count < capacity: 0 when
 * some were appended, 2 nothing to send, 0x8002 fewer than 2 free places,
 * 0x8015 NULL mailbox, or a protocol engine's result. Takes
 * ECAT_SLAVES_LOCK itself. */
RAVN_EXPORT EcatResult EcatMailBoxGetNextCommand(tagEcatMailBox* mailbox, struct tagEcatCommand** array,
                                                 uint16_t capacity, uint16_t* count);
/* One returned datagram with its frame's result, under ECAT_SLAVES_LOCK: 9
 * while pieces are outstanding, else 0 or the protocol parser's result. */
RAVN_EXPORT EcatResult EcatMailBoxParseTelegram(tagEcatMailBox* mailbox, struct tagEcatCommand* command,
                                                uint32_t sendResult);
/* Every engine's time-out pass under ECAT_SLAVES_LOCK (force 1: all work
 * ends with an error); 0. */
RAVN_EXPORT EcatResult EcatMailboxProcessTimeouts(tagEcatMailBox* mailbox, uint8_t force);
RAVN_EXPORT uint16_t EcatMailboxGetStatusBitAddr(tagEcatMailBox* mailbox);
RAVN_EXPORT struct tagEcatMaster* EcatMailboxGetMasterPtr(tagEcatMailBox* mailbox);
/* The mailbox's CoE engine through the master's synchronous CoE entry. */
RAVN_EXPORT EcatResult EcatMailboxAddCoEObject(tagEcatMailBox* mailbox, struct tagEcatCoEObject* object);
/* A message in the master's error store (location Mailbox); the store's
 * result, 0 without mailbox or store. */
RAVN_EXPORT uint8_t EcatMailboxSetError(tagEcatMailBox* mailbox, uint16_t severity, uint16_t level,
                                        const char* format, ...);

/* ---- state ------------------------------------------------------------------ */

/* 3 answers 9 (unchanged) while the state is 2 or an engine holds init work;
 * a slave in INIT closes the mailbox (counters reset, state 0); else stored. */
RAVN_EXPORT uint8_t EcatMailboxSetState(tagEcatMailBox* mailbox, uint8_t state);
RAVN_EXPORT uint8_t EcatMailboxGetState(tagEcatMailBox* mailbox);

/* ---- pieces ----------------------------------------------------------------- */

/* Cuts both active areas for the frame size; unforced nothing when it is
 * unchanged. 0x8015 NULL, 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatMailBoxSetMaxFrameSize(tagEcatMailBox* mailbox, uint16_t ownerId, uint16_t frameSize,
                                                  uint8_t force);
RAVN_EXPORT EcatResult EcatMailBoxSetParentId(tagEcatMailBox* mailbox, uint16_t ownerId);
/* Marks the pieces that move `length` bytes of an area of `areaLength`: 0,
 * 2 fewer than 2 pieces, 0x8002 length 0. */
RAVN_EXPORT EcatResult EcatMailBoxPrepareFragmentCommands(uint16_t length, uint16_t areaLength, uint16_t count,
                                                          tagEcatMailboxPiece* pieces);
RAVN_EXPORT EcatResult EcatMailBoxPrepareRWFragmentCommands(tagEcatMailBox* mailbox, uint32_t directions,
                                                            uint16_t writeLength, uint16_t readLength);
/* Appends the datagrams of pieces to send, writes first: 0 some, 2 none,
 * 0x8027 array already full. */
RAVN_EXPORT EcatResult EcatMailBoxGetFragmentCommands(tagEcatMailBox* mailbox, struct tagEcatCommand** array,
                                                      uint16_t capacity, uint16_t* count, uint8_t directions);
/* The buffer of the datagram's direction when its whole transfer came back,
 * else NULL; *areaLength the active area's length. */
RAVN_EXPORT uint8_t* EcatMailBoxCheckFragments(tagEcatMailBox* mailbox, struct tagEcatCommand* command,
                                               uint16_t* areaLength);
RAVN_EXPORT void EcatMailBoxDestroyFragmentCmds(tagEcatMailBox* mailbox);

/* ---- the master's mailbox task ------------------------------------------------ */

/* The mailbox thread's job: 1. */
RAVN_EXPORT EcatResult EcatMasterProcessMailboxTasks(struct tagEcatMaster* master);
/* On a stop request runs the time-outs with final 1 and answers 1. */
RAVN_EXPORT uint32_t EcatMasterIsExitMailboxThread(struct tagEcatMaster* master);
RAVN_EXPORT EcatResult EcatMasterProcessMailboxTimeouts(struct tagEcatMaster* master, uint8_t final);
/* One pass of every active slave's mailbox: 0 or 0x8001. */
RAVN_EXPORT EcatResult EcatMasterSendMailboxFrame(struct tagEcatMaster* master);
/* The mailbox-state bits of the input image to read events: 0 or 0x8001. */
RAVN_EXPORT EcatResult EcatMasterCheckMailboxCyclicUpdate(struct tagEcatMaster* master);
RAVN_EXPORT void EcatMasterCheckMailboxEventsByCmd(struct tagEcatMaster* master, const uint8_t* bits);

/* ---- the master's mailbox services ------------------------------------------------
 * Entries that queue work answer 0x8017 unless the mailbox thread runs. */
struct tagEcatSoECommand;

/* FoE by slave number: 0x800A, 0x8032 no FoE, 0x801B mailbox not open
 * (open and the transfers; a read or write whose transfer the slave stopped
 * answering answers 0x8018 as the client does), 0x8015 write without data or
 * size. */
RAVN_EXPORT EcatResult EcatMasterFoEOpen(struct tagEcatMaster* master, uint16_t slave, const char* name,
                                         uint32_t password, uint16_t access);
RAVN_EXPORT EcatResult EcatMasterFoEClose(struct tagEcatMaster* master, uint16_t slave);
RAVN_EXPORT EcatResult EcatMasterFoEWrite(struct tagEcatMaster* master, uint16_t slave, uint8_t* data,
                                          uint32_t* size);
RAVN_EXPORT EcatResult EcatMasterFoERead(struct tagEcatMaster* master, uint16_t slave, uint8_t* data,
                                         uint32_t* size);
/* One Ethernet frame: to the slave that knows its destination, else to
 * every EoE slave with an open mailbox (the last error, 0 when all took it);
 * 0x8003 without slaves or without such a slave. */
RAVN_EXPORT EcatResult EcatMasterEoESend(struct tagEcatMaster* master, uint16_t length, const uint8_t* frame);
/* VoE by fixed address: 0x800A, 0x8007 (handler), 0x8032, 0x8150 (write). */
RAVN_EXPORT EcatResult EcatMasterSlaveVoESetCallBackHandler(struct tagEcatMaster* master, uint16_t fixedAddress,
                                                            void* handler);
RAVN_EXPORT EcatResult EcatMasterSlaveVoEAddWriteData(struct tagEcatMaster* master, uint16_t fixedAddress,
                                                      uint32_t a, uint16_t b, uint64_t c, uint16_t length,
                                                      const uint8_t* data, int32_t timeoutMs);
/* An AoE command record: 0x800A, 0x8032, 0x8303 no AoE, 0x801B, 0x8015
 * without its net ids; 7 when queued. */
RAVN_EXPORT EcatResult EcatMasterAoECommandAdd(struct tagEcatMaster* master, uint16_t slave, void* command);
/* An SoE command: 0x8002 number, 0x8003 record, 0x8032, 0x8310 no SoE; 7
 * when queued. */
RAVN_EXPORT EcatResult EcatMasterSoECommandAdd(struct tagEcatMaster* master, uint16_t slave,
                                               struct tagEcatSoECommand* command);
/* Mailbox bridge by fixed address; 0 is the master's own object dictionary
 * interface (0x8004 without one), else 0x800A or the slave's answer. A
 * slave knows feature 1 only (has a mailbox); 0x8002 for others. */
RAVN_EXPORT EcatResult EcatMasterCheckSlaveFeatureByFixAddr(struct tagEcatMaster* master, uint16_t address,
                                                            uint16_t feature, uint8_t* out);
RAVN_EXPORT EcatResult EcatMasterSetSlaveMailboxBridgeStateByFixAddr(struct tagEcatMaster* master,
                                                                     uint16_t address, uint16_t state);
RAVN_EXPORT EcatResult EcatMasterGetSlaveMailboxBridgeStateByFixAddr(struct tagEcatMaster* master,
                                                                     uint16_t address, uint8_t* out);
RAVN_EXPORT EcatResult EcatMasterInitSlaveMailBoxBridgeByFixAddr(struct tagEcatMaster* master, uint16_t address,
                                                                 uint8_t* data, uint16_t length, uint8_t flag);
RAVN_EXPORT EcatResult EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(struct tagEcatMaster* master, uint16_t address,
                                                                    uint16_t item, uint8_t* data, uint8_t* length);
/* By slave number: 0x8002 number, 0x800A record. values: kind, position,
 * result, transition of the failed init command (mode 0 first, 1 next,
 * 2 clear). */
RAVN_EXPORT EcatResult EcatMasterStateChangeCallbackAdd(struct tagEcatMaster* master, uint16_t slave,
                                                        EcatResult (*callback)(void* context), void* context,
                                                        uint16_t priority);
RAVN_EXPORT EcatResult EcatMasterStateChangeCallbackRemove(struct tagEcatMaster* master, uint16_t slave,
                                                           EcatResult (*callback)(void* context), void* context);
RAVN_EXPORT EcatResult EcatMasterGetFailedSlaveInitCmd(struct tagEcatMaster* master, uint16_t slave, uint8_t mode,
                                                       uint16_t* values);

RAVN_EXTERN_C_END

#endif
