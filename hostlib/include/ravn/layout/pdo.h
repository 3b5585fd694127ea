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

#include <cstddef>
#include <cstdint>

// Channel c's block lies at BAR2 + c * MAILBOX_CHANNEL_STRIDE + PDO_MODULE_OFFSET,
// 0xC4248 bytes after the channel's mailbox block.
inline constexpr uint32_t PDO_MODULE_OFFSET = 0xC5248;

inline constexpr uint32_t PDO_SLOT_SIZE = 4096;        // triple-buffer slot, shadow
inline constexpr uint32_t PDO_SLOT_COUNT = 3;
inline constexpr uint32_t PDO_QUEUE_DEPTH = 128;
inline constexpr uint32_t PDO_QUEUE_ENTRY_SIZE = 4096;
// Byte of an output queue entry that asks the card to drop the entries before it.
inline constexpr uint32_t PDO_QUEUE_CLEAR_FLAG_OFFSET = 4095;
inline constexpr uint32_t PDO_MAX_SLAVES = 4096;       // bits of the ready bitmap

// PDO compatible versions as the host decodes them from the version word; the
// value selects the triple-buffer rules.
inline constexpr uint32_t PDO_COMPATIBLE_VERSION_3 = 0x03000000;
inline constexpr uint32_t PDO_COMPATIBLE_VERSION_6 = 0x06000000;
// Version words the stand-in writes: bits 8-23 the compatible version, bits
// 24-31 the record version (4 and up: the record carries the ready bitmap).
inline constexpr uint32_t PDO_VERSION_WORD_3 = 0x04030000;
inline constexpr uint32_t PDO_VERSION_WORD_6 = 0x04060000;

// Version 6 triple-buffer words. Output host word H and card word K; input
// card word W and host word R.
inline constexpr uint32_t PDO_TB_SLOT_MASK = 0x3;       // bits 0-1: a slot
inline constexpr uint32_t PDO_TB_ECHO_MASK = 0xFC;      // bits 2-7: the other side's bits 2-7
inline constexpr uint32_t PDO_TB_CARD_BUSY = 0x4;       // K bit 2: the card reads slot K & 3
inline constexpr uint32_t PDO_TB_HOST_RETRY = 0x4;      // R bit 2: hold slot R & 3 for me
inline constexpr uint32_t PDO_TB_RETRY_COUNT_MASK = 0xF8;
inline constexpr uint32_t PDO_TB_RETRY_COUNT_STEP = 0x8;
inline constexpr uint32_t PDO_TB_COUNTER_MASK = 0xFFFFFF00;
inline constexpr uint32_t PDO_TB_COUNTER_STEP = 0x100;  // once when a copy starts, once when it ends
// How far the input counter may move during a host copy and the copy still hold.
inline constexpr uint32_t PDO_TB_INPUT_LIMIT_ECHOED = 0x300;
inline constexpr uint32_t PDO_TB_INPUT_LIMIT = 0x100;

// PI watchdog record: the request of MAIL_CMD_PI_WATCHDOG_CONFIG and the answer
// of MAIL_CMD_PI_WATCHDOG_QUERY. This head, then `size` bytes of mask and
// `size` bytes of data (a configuration without mask sends the data only).
struct PI_WATCHDOG_RECORD {
  uint32_t slave;
  uint32_t type;     // 0 is the only type
  uint32_t timeout;
  uint32_t size;     // bytes of mask and of data
};
static_assert(sizeof(PI_WATCHDOG_RECORD) == 16);
static_assert(offsetof(PI_WATCHDOG_RECORD, slave) == 0);
static_assert(offsetof(PI_WATCHDOG_RECORD, type) == 4);
static_assert(offsetof(PI_WATCHDOG_RECORD, timeout) == 8);
static_assert(offsetof(PI_WATCHDOG_RECORD, size) == 12);

struct pdo_module {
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
};
static_assert(offsetof(pdo_module, version) == 0x000);
static_assert(offsetof(pdo_module, output_size) == 0x004);
static_assert(offsetof(pdo_module, input_size) == 0x008);
static_assert(offsetof(pdo_module, input_drop_cnt) == 0x00C);
static_assert(offsetof(pdo_module, output_drop_cnt) == 0x010);
static_assert(offsetof(pdo_module, pi_enable) == 0x014);
static_assert(offsetof(pdo_module, output_workcnt) == 0x018);
static_assert(offsetof(pdo_module, heartbeat_cnt) == 0x01C);
static_assert(offsetof(pdo_module, input_workcnt) == 0x100);
static_assert(offsetof(pdo_module, input_card_word) == 0x104);
static_assert(offsetof(pdo_module, input_host_word) == 0x108);
static_assert(offsetof(pdo_module, output_fast_workcnt) == 0x10C);
static_assert(offsetof(pdo_module, output_host_word) == 0x110);
static_assert(offsetof(pdo_module, output_card_word) == 0x114);
static_assert(offsetof(pdo_module, input_queue_read) == 0x118);
static_assert(offsetof(pdo_module, input_queue_write) == 0x11C);
static_assert(offsetof(pdo_module, output_queue_read) == 0x120);
static_assert(offsetof(pdo_module, output_queue_write) == 0x124);
static_assert(offsetof(pdo_module, input_slot) == 0x128);
static_assert(offsetof(pdo_module, output_shadow) == 0x3128);
static_assert(offsetof(pdo_module, output_slot) == 0x4128);
static_assert(offsetof(pdo_module, input_queue) == 0x7128);
static_assert(offsetof(pdo_module, output_queue) == 0x87128);
static_assert(offsetof(pdo_module, slave_ready) == 0x107128);
static_assert(sizeof(pdo_module) == 0x107328);
static_assert(alignof(pdo_module) == 4);
// The triple-buffer words sit in threes: (counter, first word, second word).
static_assert(offsetof(pdo_module, input_host_word) - offsetof(pdo_module, input_workcnt) == 8);
static_assert(offsetof(pdo_module, output_card_word) - offsetof(pdo_module, output_fast_workcnt) == 8);
// Word numbers the analyser prints.
static_assert(offsetof(pdo_module, input_workcnt) / 4 == 64);
static_assert(offsetof(pdo_module, output_fast_workcnt) / 4 == 67);
static_assert(offsetof(pdo_module, input_queue_read) / 4 == 70);
static_assert(offsetof(pdo_module, slave_ready) / 4 == 269386);
// Channel 1's block ends where the BAR2 the host maps ends (0x1FFC00: channel stride).
static_assert(0x1FFC00 + PDO_MODULE_OFFSET + sizeof(pdo_module) == 0x3CC170);
