// Per-channel process-data block in card memory (`pdo_module`): the PDO
// version and sizes, the triple-buffer words and slots of both directions, the
// output shadow with its sequence counter, the input and output queues and the
// slave-ready bitmap. Shared by the host library, the stand-in card firmware
// and the tools; records and constants only.
//
// Every u32 here is shared with the card: access it through std::atomic_ref.
// Word ownership and the handshakes are written down in
// sim/card/pi/PI_PROTOCOL.md.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"

// Channel c's block lies at BAR2 + c * MAILBOX_CHANNEL_STRIDE + PDO_MODULE_OFFSET,
// 0xC4248 bytes after the channel's mailbox block.
#define PDO_MODULE_OFFSET UINT32_C(0xC5248)

#define PDO_SLOT_SIZE UINT32_C(4096)        // triple-buffer slot, shadow
#define PDO_SLOT_COUNT UINT32_C(3)
#define PDO_QUEUE_DEPTH UINT32_C(128)
#define PDO_QUEUE_ENTRY_SIZE UINT32_C(4096)
// Byte of an output queue entry that asks the card to drop the entries before it.
#define PDO_QUEUE_CLEAR_FLAG_OFFSET UINT32_C(4095)
#define PDO_MAX_SLAVES UINT32_C(4096)       // bits of the ready bitmap

// PDO compatible versions as the host decodes them from the version word; the
// value selects the triple-buffer rules.
#define PDO_COMPATIBLE_VERSION_3 UINT32_C(0x03000000)
#define PDO_COMPATIBLE_VERSION_6 UINT32_C(0x06000000)
// Version words the stand-in writes: bits 8-23 the compatible version, bits
// 24-31 the record version (4 and up: the record carries the ready bitmap).
#define PDO_VERSION_WORD_3 UINT32_C(0x04030000)
#define PDO_VERSION_WORD_6 UINT32_C(0x04060000)

// Version 6 triple-buffer words. Output host word H and card word K; input
// card word W and host word R.
#define PDO_TB_SLOT_MASK UINT32_C(0x3)       // bits 0-1: a slot
#define PDO_TB_ECHO_MASK UINT32_C(0xFC)      // bits 2-7: the other side's bits 2-7
#define PDO_TB_CARD_BUSY UINT32_C(0x4)       // K bit 2: the card reads slot K & 3
#define PDO_TB_HOST_RETRY UINT32_C(0x4)      // R bit 2: hold slot R & 3 for me
#define PDO_TB_RETRY_COUNT_MASK UINT32_C(0xF8)
#define PDO_TB_RETRY_COUNT_STEP UINT32_C(0x8)
#define PDO_TB_COUNTER_MASK UINT32_C(0xFFFFFF00)
#define PDO_TB_COUNTER_STEP UINT32_C(0x100)  // once when a copy starts, once when it ends
// How far the input counter may move during a host copy and the copy still hold.
#define PDO_TB_INPUT_LIMIT_ECHOED UINT32_C(0x300)
#define PDO_TB_INPUT_LIMIT UINT32_C(0x100)

// PI watchdog record: the request of MAIL_CMD_PI_WATCHDOG_CONFIG and the answer
// of MAIL_CMD_PI_WATCHDOG_QUERY. This head, then `size` bytes of mask and
// `size` bytes of data (a configuration without mask sends the data only).
typedef struct PI_WATCHDOG_RECORD {
  uint32_t slave;
  uint32_t type;     // 0 is the only type
  uint32_t timeout;
  uint32_t size;     // bytes of mask and of data
} PI_WATCHDOG_RECORD;
RAVN_STATIC_ASSERT(sizeof(PI_WATCHDOG_RECORD) == 16);
RAVN_STATIC_ASSERT(offsetof(PI_WATCHDOG_RECORD, slave) == 0);
RAVN_STATIC_ASSERT(offsetof(PI_WATCHDOG_RECORD, type) == 4);
RAVN_STATIC_ASSERT(offsetof(PI_WATCHDOG_RECORD, timeout) == 8);
RAVN_STATIC_ASSERT(offsetof(PI_WATCHDOG_RECORD, size) == 12);

typedef struct pdo_module {
  uint32_t version;              // PDO version word
  uint32_t output_size;          // physical output image bytes
  uint32_t input_size;           // physical input image bytes
  uint32_t input_drop_cnt;       // inputs the card could not queue
  uint32_t output_drop_cnt;      // output queue entries the card skipped
  uint32_t pi_enable;
  uint32_t output_workcnt;       // output shadow sequence counter, odd while the card writes
  uint32_t heartbeat_cnt;        // incremented by the host
  uint8_t reserved_20[0xE0];
  uint32_t input_workcnt;        // input publishes of the card
  uint32_t input_card_word;      // W
  uint32_t input_host_word;      // R
  uint32_t output_fast_workcnt;  // output publishes of the host
  uint32_t output_host_word;     // H
  uint32_t output_card_word;     // K
  uint32_t input_queue_read;     // host advances
  uint32_t input_queue_write;    // card advances
  uint32_t output_queue_read;    // card advances
  uint32_t output_queue_write;   // host advances
  uint8_t input_slot[PDO_SLOT_COUNT][PDO_SLOT_SIZE];
  uint8_t output_shadow[PDO_SLOT_SIZE];
  uint8_t output_slot[PDO_SLOT_COUNT][PDO_SLOT_SIZE];
  uint8_t input_queue[PDO_QUEUE_DEPTH][PDO_QUEUE_ENTRY_SIZE];
  uint8_t output_queue[PDO_QUEUE_DEPTH][PDO_QUEUE_ENTRY_SIZE];
  uint32_t slave_ready[PDO_MAX_SLAVES / 32];  // bit i % 32 of word i / 32: slave i ready
} pdo_module;
RAVN_STATIC_ASSERT(offsetof(pdo_module, version) == 0x000);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_size) == 0x004);
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_size) == 0x008);
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_drop_cnt) == 0x00C);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_drop_cnt) == 0x010);
RAVN_STATIC_ASSERT(offsetof(pdo_module, pi_enable) == 0x014);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_workcnt) == 0x018);
RAVN_STATIC_ASSERT(offsetof(pdo_module, heartbeat_cnt) == 0x01C);
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_workcnt) == 0x100);
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_card_word) == 0x104);
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_host_word) == 0x108);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_fast_workcnt) == 0x10C);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_host_word) == 0x110);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_card_word) == 0x114);
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_queue_read) == 0x118);
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_queue_write) == 0x11C);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_queue_read) == 0x120);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_queue_write) == 0x124);
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_slot) == 0x128);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_shadow) == 0x3128);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_slot) == 0x4128);
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_queue) == 0x7128);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_queue) == 0x87128);
RAVN_STATIC_ASSERT(offsetof(pdo_module, slave_ready) == 0x107128);
RAVN_STATIC_ASSERT(sizeof(pdo_module) == 0x107328);
RAVN_STATIC_ASSERT(RAVN_ALIGNOF(pdo_module) == 4);
// The triple-buffer words sit in threes: (counter, first word, second word).
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_host_word) - offsetof(pdo_module, input_workcnt) == 8);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_card_word) - offsetof(pdo_module, output_fast_workcnt) == 8);
// Word numbers the analyser prints.
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_workcnt) / 4 == 64);
RAVN_STATIC_ASSERT(offsetof(pdo_module, output_fast_workcnt) / 4 == 67);
RAVN_STATIC_ASSERT(offsetof(pdo_module, input_queue_read) / 4 == 70);
RAVN_STATIC_ASSERT(offsetof(pdo_module, slave_ready) / 4 == 269386);
// Channel 1's block ends where the BAR2 the host maps ends (0x1FFC00: channel stride).
RAVN_STATIC_ASSERT(0x1FFC00 + PDO_MODULE_OFFSET + sizeof(pdo_module) == 0x3CC170);
