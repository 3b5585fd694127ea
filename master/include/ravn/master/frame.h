/* EtherCAT frames: the wire layout, packing a command list into Ethernet
 * frames, recognising answers, and the record of one ENI cyclic frame (also
 * the master's per-cycle frame).
 *
 * Ethernet II frame, no check sequence, never padded by the master:
 *   0  destination MAC, 6  source MAC, 12 EtherType (big-endian)
 *   14 EtherCAT header, u16 LE: bits 0-10 length of what follows, bit 11
 *      reserved 0, bits 12-15 type 1
 *   16 datagrams back to back
 * Datagram (all words little-endian):
 *   0 command, 1 index, 2 address (ADP, ADO or a logical address),
 *   6 bits 0-10 data length n, bit 14 circulating, bit 15 more follows,
 *   8 interrupt, 10 data, 10 + n working counter */
#ifndef RAVN_MASTER_FRAME_H
#define RAVN_MASTER_FRAME_H

#include <stdint.h>

#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatError;
struct tagEcatMaster;
struct tagEcatCommand;

/* ---- wire layout ---------------------------------------------------------- */
#define ECAT_ETHERNET_HEADER_SIZE 14u
#define ECAT_ETHERNET_ETHERTYPE_OFFSET 12u
#define ECAT_ETHERCAT_HEADER_SIZE 2u
#define ECAT_ETHERCAT_FRAME_OFFSET (ECAT_ETHERNET_HEADER_SIZE + ECAT_ETHERCAT_HEADER_SIZE)
#define ECAT_ETHERCAT_TYPE_COMMANDS 1u
#define ECAT_ETHERCAT_LENGTH_MASK 0x07FFu
#define ECAT_DATAGRAM_HEADER_SIZE 10u
#define ECAT_DATAGRAM_WKC_SIZE 2u
#define ECAT_DATAGRAM_OVERHEAD (ECAT_DATAGRAM_HEADER_SIZE + ECAT_DATAGRAM_WKC_SIZE)
#define ECAT_DATAGRAM_CMD_OFFSET 0u
#define ECAT_DATAGRAM_INDEX_OFFSET 1u
#define ECAT_DATAGRAM_ADDRESS_OFFSET 2u
#define ECAT_DATAGRAM_LENGTH_OFFSET 6u
#define ECAT_DATAGRAM_IRQ_OFFSET 8u
#define ECAT_DATAGRAM_LENGTH_MASK 0x07FFu
#define ECAT_DATAGRAM_CIRCULATING 0x4000u
#define ECAT_DATAGRAM_MORE_FOLLOWS 0x8000u
#define ECAT_FRAME_MAX_SIZE 1514u /* without the check sequence */
#define ECAT_FRAME_MIN_SIZE 60u
/* Data of a lone datagram in the largest frame. */
#define ECAT_FRAME_MAX_DATA (ECAT_FRAME_MAX_SIZE - ECAT_ETHERCAT_FRAME_OFFSET - ECAT_DATAGRAM_OVERHEAD)

#ifdef __cplusplus
#define RAVN_FRAME_ASSERT(expr, text) static_assert(expr, text)
#else
#define RAVN_FRAME_ASSERT(expr, text) _Static_assert(expr, text)
#endif
RAVN_FRAME_ASSERT(ECAT_ETHERNET_HEADER_SIZE == 6u + 6u + 2u, "two MAC addresses and the EtherType");
RAVN_FRAME_ASSERT(ECAT_ETHERCAT_FRAME_OFFSET == 16u, "datagrams start at byte 16");
RAVN_FRAME_ASSERT(ECAT_DATAGRAM_HEADER_SIZE == 1u + 1u + 4u + 2u + 2u, "cmd, idx, address, length, irq");
RAVN_FRAME_ASSERT(ECAT_DATAGRAM_HEADER_SIZE == ECAT_COMMAND_HEADER_SIZE, "commands cache one datagram header");
RAVN_FRAME_ASSERT(ECAT_DATAGRAM_OVERHEAD == 12u, "a datagram takes 12 + n bytes");
RAVN_FRAME_ASSERT(ECAT_FRAME_MAX_DATA == 1486u, "one datagram of 1486 bytes fills the largest frame");
RAVN_FRAME_ASSERT(ECAT_FRAME_MAX_SIZE - ECAT_ETHERNET_HEADER_SIZE - ECAT_ETHERCAT_HEADER_SIZE <=
                      ECAT_ETHERCAT_LENGTH_MASK, "the EtherCAT length field holds every frame");

/* ---- frame index ranges ----------------------------------------------------
 * The index of a frame's first datagram tells whose frame an answer is. */
#define ECAT_FRAME_INDEX_CYCLIC_FIRST 1u /* cyclic send queue: slot + 1 */
#define ECAT_FRAME_INDEX_CYCLIC_LAST 32u
#define ECAT_FRAME_INDEX_PREPARED_FIRST 33u /* prepared cyclic frames: number + 33 */
#define ECAT_FRAME_INDEX_PREPARED_LAST 64u
#define ECAT_FRAME_INDEX_ACYCLIC_FIRST 128u /* acyclic send queue: slot + 128 */
#define ECAT_FRAME_INDEX_ACYCLIC_LAST 255u
/* 0 and 65-127 are never sent; an answer carrying one is rejected. */

#define ECAT_FRAME_TYPE 0x1u
#define ECAT_FRAME_TASK 0x2u
#define ECAT_FRAME_SHIFT 0x4u

typedef struct tagEcatFrame {
  tagEcatCommandContainer* container; /* owned, created with the record */
  uint16_t reserved;
  uint16_t type;
  uint16_t task;  /* CycleTimeFactor: n, or divider << 8 | task slot */
  uint16_t shift; /* CycleTimeShiftFactor */
  uint16_t counters[2];
  uint16_t cyclicOrdinal;
  uint16_t frameOrdinal;
  uint32_t presence;
  struct tagEcatError* error;
} tagEcatFrame;

/* A zeroed record with a new container of that kind; NULL without memory. */
RAVN_EXPORT tagEcatFrame* EcatFrameCreate(uint8_t containerKind);
/* Frees the container and the record; NULL does nothing. */
RAVN_EXPORT void EcatFrameDestroy(tagEcatFrame* frame);

/* Packs commands in list order into one EtherCAT frame (header + datagrams)
 * at `buffer`. 0 every command placed; 1 the frame is full, `*placed`
 * commands are in it and the caller sends it and goes on with the rest;
 * 0x8027 buffer below 2 bytes; 0x8028 the first command does not fit. The
 * first datagram always carries `frameIndex`. */
RAVN_EXPORT EcatResult EcatFrameBuildEthercatFrame(struct tagEcatMaster* master, struct tagEcatCommand** commands,
                                                   uint16_t count, uint8_t frameIndex, uint8_t* buffer,
                                                   uint32_t bufferSize, uint32_t* outLength, uint16_t* placed);
/* The same behind the master's Ethernet header; 0x8027 below 15 bytes. The
 * out length includes the Ethernet header, 0 on an error. */
RAVN_EXPORT EcatResult EcatFrameBuildEthernetFrame(struct tagEcatMaster* master, struct tagEcatCommand** commands,
                                                   uint16_t count, uint8_t frameIndex, uint8_t* buffer,
                                                   uint32_t bufferSize, uint32_t* outLength, uint16_t* placed);
/* 1 and the first datagram's index when `frame` is an EtherCAT frame whose
 * lengths are consistent, else 0. */
RAVN_EXPORT uint8_t EcatFrameGetCommandIndex(const uint8_t* frame, uint16_t length, uint16_t* index);
/* The bytes the list needs when split into frames of at most `maxFrameSize`;
 * 0, or 0x8015 for a NULL out pointer. */
RAVN_EXPORT EcatResult EcatFrameCalcFullEthernetFrameSize(struct tagEcatCommand* const* commands, uint16_t count,
                                                          uint32_t maxFrameSize, uint32_t* total);
/* A message into the frame's error store (location frame): 1 stored, 0
 * without a store. */
RAVN_EXPORT uint32_t EcatFrameSetError(tagEcatFrame* frame, uint16_t severity, uint16_t code, const char* format,
                                       ...);
/* Writes a 10-byte datagram header; always 1. */
RAVN_EXPORT uint8_t EcatCommandBuildEthercatHeader(uint8_t* header, uint8_t cmd, uint8_t index,
                                                   const uint8_t* address, uint16_t dataLength, uint8_t last);

RAVN_EXTERN_C_END

#endif
