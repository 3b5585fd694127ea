// Host-to-card mailbox rings: the channel mailbox block in BAR2, its ring
// descriptors, index pairs and entry header, the command codes, doorbells and
// interrupt lines. Shared by the host library, the stand-in card firmware and
// the tools; records and constants only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"

// ---------------------------------------------------------------------------
// Where the blocks are
// ---------------------------------------------------------------------------

// Channel c's mailbox block lies at BAR2 + MAILBOX_BLOCK_BASE + c * stride;
// channel 0's block is also the board's.
#define MAILBOX_BLOCK_BASE UINT32_C(0x1000)
#define MAILBOX_CHANNEL_STRIDE UINT32_C(0x1FFC00)
#define MAILBOX_CHANNEL_COUNT UINT32_C(2)

RAVN_CONSTEXPR uint32_t mailbox_block_offset(uint32_t channel) {
  return MAILBOX_BLOCK_BASE + channel * MAILBOX_CHANNEL_STRIDE;
}
RAVN_CONSTEXPR_ASSERT(mailbox_block_offset(1) == 0x200C00);

// Bytes of a channel's mailbox block: it ends where the channel's PDO module
// begins. Rings and the log FIFO lie inside it.
#define MAILBOX_BLOCK_SIZE UINT32_C(0xC4248)
RAVN_STATIC_ASSERT(MAILBOX_BLOCK_BASE + MAILBOX_BLOCK_SIZE == 0xC5248);  // PDO_MODULE_OFFSET

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// One ring as the card describes it; offsets are from the block start.
typedef struct MAIL_RING_DESC {
  uint32_t index_offset;  // the ring's index pair
  uint32_t entry_offset;  // the ring's entry area
  uint32_t unit;          // bytes per slot, header included
  uint32_t mask;          // slot count - 1
} MAIL_RING_DESC;
RAVN_STATIC_ASSERT(sizeof(MAIL_RING_DESC) == 16);
RAVN_STATIC_ASSERT(offsetof(MAIL_RING_DESC, index_offset) == 0);
RAVN_STATIC_ASSERT(offsetof(MAIL_RING_DESC, entry_offset) == 4);
RAVN_STATIC_ASSERT(offsetof(MAIL_RING_DESC, unit) == 8);
RAVN_STATIC_ASSERT(offsetof(MAIL_RING_DESC, mask) == 12);

// Free-running indices; slot of i is i & mask; full when write - read > mask.
// Both words are shared with the card: access through std::atomic_ref.
typedef struct MAIL_RING_INDEX {
  uint32_t read;
  uint32_t write;
} MAIL_RING_INDEX;
RAVN_STATIC_ASSERT(sizeof(MAIL_RING_INDEX) == 8);
RAVN_STATIC_ASSERT(offsetof(MAIL_RING_INDEX, read) == 0);
RAVN_STATIC_ASSERT(offsetof(MAIL_RING_INDEX, write) == 4);

// Start of every slot; the payload follows directly.
typedef struct MAIL_ENTRY_HEADER {
  uint16_t reserved0;  // left alone by the host
  uint16_t cmd;        // MAIL_CMD
  uint16_t seq;        // low 16 bits of the request ring's write index
  uint16_t reserved6;  // left alone by the host
  uint32_t length;     // payload bytes
  uint32_t result;     // answers: 0 or a status code
} MAIL_ENTRY_HEADER;
RAVN_STATIC_ASSERT(sizeof(MAIL_ENTRY_HEADER) == 16);
RAVN_STATIC_ASSERT(offsetof(MAIL_ENTRY_HEADER, cmd) == 2);
RAVN_STATIC_ASSERT(offsetof(MAIL_ENTRY_HEADER, seq) == 4);
RAVN_STATIC_ASSERT(offsetof(MAIL_ENTRY_HEADER, length) == 8);
RAVN_STATIC_ASSERT(offsetof(MAIL_ENTRY_HEADER, result) == 12);

#define MAIL_ENTRY_HEADER_SIZE ((uint32_t)(sizeof(MAIL_ENTRY_HEADER)))

// Head of the channel mailbox block. The rest of the block (index pairs,
// entry areas, the card's log FIFO) is placed by the card and found through
// the descriptors.
typedef struct channel_mailbox_block {
  uint32_t compatible_version;  // bits 0-7 channel mailbox, bits 8-23 board mailbox
  MAIL_RING_DESC high_answer;   // card to host ("miso")
  MAIL_RING_DESC high_request;  // host to card ("mosi")
  MAIL_RING_DESC low_answer;
  MAIL_RING_DESC low_request;
  MAIL_RING_DESC sock_card_to_host;
  MAIL_RING_DESC sock_host_to_card;
} channel_mailbox_block;
RAVN_STATIC_ASSERT(offsetof(channel_mailbox_block, compatible_version) == 0);
RAVN_STATIC_ASSERT(offsetof(channel_mailbox_block, high_answer) == 4);
RAVN_STATIC_ASSERT(offsetof(channel_mailbox_block, high_request) == 20);
RAVN_STATIC_ASSERT(offsetof(channel_mailbox_block, low_answer) == 36);
RAVN_STATIC_ASSERT(offsetof(channel_mailbox_block, low_request) == 52);
RAVN_STATIC_ASSERT(offsetof(channel_mailbox_block, sock_card_to_host) == 68);
RAVN_STATIC_ASSERT(offsetof(channel_mailbox_block, sock_host_to_card) == 84);
RAVN_STATIC_ASSERT(sizeof(channel_mailbox_block) == 100);

// Descriptor offsets inside the block, for code that reads them one by one.
#define MAIL_DESC_HIGH_ANSWER UINT32_C(4)
#define MAIL_DESC_HIGH_REQUEST UINT32_C(20)
#define MAIL_DESC_LOW_ANSWER UINT32_C(36)
#define MAIL_DESC_LOW_REQUEST UINT32_C(52)
#define MAIL_DESC_SOCK_CARD_TO_HOST UINT32_C(68)
#define MAIL_DESC_SOCK_HOST_TO_CARD UINT32_C(84)
RAVN_STATIC_ASSERT(MAIL_DESC_HIGH_ANSWER == offsetof(channel_mailbox_block, high_answer));
RAVN_STATIC_ASSERT(MAIL_DESC_HIGH_REQUEST == offsetof(channel_mailbox_block, high_request));
RAVN_STATIC_ASSERT(MAIL_DESC_LOW_ANSWER == offsetof(channel_mailbox_block, low_answer));
RAVN_STATIC_ASSERT(MAIL_DESC_LOW_REQUEST == offsetof(channel_mailbox_block, low_request));
RAVN_STATIC_ASSERT(MAIL_DESC_SOCK_CARD_TO_HOST == offsetof(channel_mailbox_block, sock_card_to_host));
RAVN_STATIC_ASSERT(MAIL_DESC_SOCK_HOST_TO_CARD == offsetof(channel_mailbox_block, sock_host_to_card));

// Channel mailbox version 3 and board mailbox version 1.
#define MAILBOX_COMPATIBLE_VERSION UINT32_C(0x00000103)
#define MAILBOX_CHANNEL_VERSION_MASK UINT32_C(0xFF0000FF)

// The channel reset request word (host writes 1, the card clears it).
#define MAILBOX_CHANNEL_RESET_OFFSET UINT32_C(0x208)

// Where the card puts the index pairs of the four mailbox rings.
#define MAIL_INDEX_HIGH_REQUEST UINT32_C(0x20C)
#define MAIL_INDEX_HIGH_ANSWER UINT32_C(0x214)
#define MAIL_INDEX_LOW_REQUEST UINT32_C(0x3221C)
#define MAIL_INDEX_LOW_ANSWER UINT32_C(0x32224)

// Largest payload of one file chunk, and the slot unit that carries it.
#define MAIL_FILE_CHUNK UINT32_C(0x18FF0)
#define MAIL_FILE_UNIT ((uint32_t)(MAIL_FILE_CHUNK + MAIL_ENTRY_HEADER_SIZE))
RAVN_STATIC_ASSERT(MAIL_FILE_UNIT == 0x19000);

// Card-side file names are NUL-terminated within 128 bytes.
#define MAIL_FILE_NAME_MAX UINT32_C(128)

// MAIL_CMD_FILE_OPEN request: name[128], u16 mode at 128, padded to 144.
typedef struct MAIL_FILE_OPEN_REQ {
  char name[MAIL_FILE_NAME_MAX];
  uint16_t mode;  // MAIL_FILE_MODE_*
  uint8_t unused[14];
} MAIL_FILE_OPEN_REQ;
RAVN_STATIC_ASSERT(sizeof(MAIL_FILE_OPEN_REQ) == 144);
RAVN_STATIC_ASSERT(offsetof(MAIL_FILE_OPEN_REQ, mode) == 128);

#define MAIL_FILE_MODE_WRITE ((uint16_t)'w')  // download to the card
#define MAIL_FILE_MODE_READ ((uint16_t)'r')   // upload from the card

// ---------------------------------------------------------------------------
// Doorbells
// ---------------------------------------------------------------------------

// u32 1 written after each request: channel 0 and the board / channel 1.
#define MAIL_DOORBELL_CH0 UINT32_C(4)
#define MAIL_DOORBELL_CH1 UINT32_C(16)
RAVN_CONSTEXPR uint32_t mail_doorbell_offset(uint32_t channel) {
  return channel == 0 ? MAIL_DOORBELL_CH0 : MAIL_DOORBELL_CH1;
}

// Interrupt lines: RAVN_IRQ_* in driver.h (high 0/4, low 1/5, the board 1).

// ---------------------------------------------------------------------------
// Command codes
// ---------------------------------------------------------------------------

// Which ring pair a command travels on.
enum MAIL_RING_CLASS RAVN_ENUM_TYPE(uint8_t) {
  MAIL_RING_ANY = 0,       // file transfer: whichever pair holds the job
  MAIL_RING_HIGH = 1,      // the channel's high pair
  MAIL_RING_LOW = 2,       // the channel's low pair
  MAIL_RING_BOARD = 3,     // the board mailbox (channel 0's low pair)
  MAIL_RING_HIGH_BOARD = 4 // the channel's high pair or the board mailbox
};

// X(name, code, ring class). One row per command; the command enum, the card's
// dispatcher and the tests all walk this list.
#define RAVN_MAIL_CMD_LIST(X)                      \
  X(FILE_OPEN, 1, MAIL_RING_ANY)                   \
  X(FILE_WRITE, 2, MAIL_RING_ANY)                  \
  X(FILE_READ, 3, MAIL_RING_ANY)                   \
  X(FILE_SIZE, 4, MAIL_RING_ANY)                   \
  X(FILE_CLOSE, 5, MAIL_RING_ANY)                  \
  X(BUS_RUN, 9, MAIL_RING_HIGH)                    \
  X(BUS_STOP, 10, MAIL_RING_HIGH)                  \
  X(BUS_IS_RUNNING, 11, MAIL_RING_HIGH)            \
  X(SDO_DOWNLOAD, 12, MAIL_RING_HIGH)              \
  X(SDO_UPLOAD, 13, MAIL_RING_HIGH)                \
  X(PI_ENABLE, 14, MAIL_RING_HIGH)                 \
  X(FOE_READ, 15, MAIL_RING_LOW)                   \
  X(FOE_WRITE, 16, MAIL_RING_LOW)                  \
  X(REQUEST_MASTER_STATE, 17, MAIL_RING_HIGH)      \
  X(MASTER_STATE, 18, MAIL_RING_HIGH)              \
  X(SLAVE_COUNT, 19, MAIL_RING_HIGH)               \
  X(ACTIVE_SLAVE_COUNT, 20, MAIL_RING_HIGH)        \
  X(SLAVE_STATE, 21, MAIL_RING_HIGH)               \
  X(SLAVE_PI_INPUTS_INFO, 22, MAIL_RING_HIGH)      \
  X(SLAVE_PI_OUTPUTS_INFO, 23, MAIL_RING_HIGH)     \
  X(SLAVE_VENDOR_ID, 24, MAIL_RING_HIGH)           \
  X(SLAVE_PRODUCT_CODE, 25, MAIL_RING_HIGH)        \
  X(SLAVE_REVISION_NO, 26, MAIL_RING_HIGH)         \
  X(SLAVE_SERIAL_NO, 27, MAIL_RING_HIGH)           \
  X(SLAVE_ALIAS, 28, MAIL_RING_HIGH)               \
  X(SLAVE_FIX_ADDR, 29, MAIL_RING_HIGH)            \
  X(EEPROM_WRITE, 30, MAIL_RING_LOW)               \
  X(EEPROM_READ, 31, MAIL_RING_LOW)                \
  X(ENI_INFO, 32, MAIL_RING_HIGH)                  \
  X(BOARD_UPDATE, 33, MAIL_RING_BOARD)             \
  X(DNA_ID, 35, MAIL_RING_BOARD)                   \
  X(BOARD_INFO_RECORD, 38, MAIL_RING_BOARD)        \
  X(PI_WATCHDOG_START, 39, MAIL_RING_HIGH)         \
  X(PI_WATCHDOG_STOP, 40, MAIL_RING_HIGH)          \
  X(CLEAR_SLAVE_STATE_ERROR, 41, MAIL_RING_HIGH)   \
  X(LED, 43, MAIL_RING_BOARD)                      \
  X(FLASH_READ, 44, MAIL_RING_BOARD)               \
  X(FLASH_WRITE, 45, MAIL_RING_BOARD)              \
  X(FLASH_ERASE, 46, MAIL_RING_BOARD)              \
  X(RUN_COMMAND, 47, MAIL_RING_LOW)                \
  X(REMOVE_TEMP_FILE, 49, MAIL_RING_LOW)           \
  X(MASTER_REQ_STATE, 50, MAIL_RING_HIGH)          \
  X(AUTO_CLEAR_SET, 51, MAIL_RING_HIGH)            \
  X(AUTO_CLEAR_GET, 52, MAIL_RING_HIGH)            \
  X(SLAVE_DL_STATUS, 53, MAIL_RING_HIGH)           \
  X(SLAVE_MEMORY_WRITE, 54, MAIL_RING_LOW)         \
  X(SLAVE_MEMORY_READ, 55, MAIL_RING_LOW)          \
  X(BUS_STATUS, 56, MAIL_RING_HIGH)                \
  X(SLAVE_AL_STATUS_CODE, 57, MAIL_RING_HIGH)      \
  X(SLAVE_INFO, 58, MAIL_RING_HIGH)                \
  X(SLAVE_STATE_EX, 59, MAIL_RING_HIGH)            \
  X(TIMEOUT_TRIGGER_ON, 60, MAIL_RING_HIGH_BOARD)  \
  X(ENI_INFO_EX, 82, MAIL_RING_HIGH)               \
  X(FIRST_LINK_DOWN_PORT, 83, MAIL_RING_HIGH)      \
  X(SLAVE_REQ_STATE, 87, MAIL_RING_HIGH)           \
  X(SLAVE_REQ_STATE_EX, 88, MAIL_RING_HIGH)        \
  X(PI_WATCHDOG_CONFIG, 92, MAIL_RING_HIGH)        \
  X(PI_WATCHDOG_QUERY, 93, MAIL_RING_HIGH)         \
  X(PI_WATCHDOG_ENABLE, 94, MAIL_RING_HIGH)        \
  X(DIAGNOSTICS, 95, MAIL_RING_HIGH)               \
  X(SLAVE_DIAG_STATES, 96, MAIL_RING_HIGH)         \
  X(SLAVE_LINK_STATUS, 97, MAIL_RING_LOW)          \
  X(LAST_ERROR, 98, MAIL_RING_LOW)                 \
  X(READY_LOST_TIMEOUT_SET, 99, MAIL_RING_HIGH)    \
  X(READY_LOST_TIMEOUT_GET, 100, MAIL_RING_HIGH)   \
  X(FIRMWARE_COMPILE_MSG, 101, MAIL_RING_HIGH)     \
  X(TIMEOUT_TRIGGER_OFF, 102, MAIL_RING_HIGH_BOARD)

// MAIL_CMD_RUN_COMMAND and MAIL_CMD_PI_WATCHDOG_START carry command-line text
// for the card's console: privileged entries, never to be served to remote
// callers without a rights check.
enum MAIL_CMD RAVN_ENUM_TYPE(uint16_t) {
#define RAVN_MAIL_CMD_ENUM(name, code, ring) MAIL_CMD_##name = code,
  RAVN_MAIL_CMD_LIST(RAVN_MAIL_CMD_ENUM)
#undef RAVN_MAIL_CMD_ENUM
};

#define RAVN_MAIL_CMD_ONE(name, code, ring) +1
#define MAIL_CMD_COUNT ((size_t)(0 RAVN_MAIL_CMD_LIST(RAVN_MAIL_CMD_ONE)))
RAVN_STATIC_ASSERT(MAIL_CMD_COUNT == 67);

// Highest code in use; tables indexed by code size themselves from it.
#define MAIL_CMD_MAX ((uint16_t)MAIL_CMD_TIMEOUT_TRIGGER_OFF)

#ifdef __cplusplus
// The command table for C++ code: the card's dispatcher and the tests.
struct MAIL_CMD_INFO {
  uint16_t code;
  MAIL_RING_CLASS ring;
  const char *name;  // without the MAIL_CMD_ prefix
};

inline constexpr MAIL_CMD_INFO MAIL_CMD_TABLE[] = {
#define RAVN_MAIL_CMD_ROW(name, code, ring) {code, ring, #name},
  RAVN_MAIL_CMD_LIST(RAVN_MAIL_CMD_ROW)
#undef RAVN_MAIL_CMD_ROW
};
static_assert(sizeof(MAIL_CMD_TABLE) / sizeof(MAIL_CMD_TABLE[0]) == MAIL_CMD_COUNT);

// The table is sorted by code, so lookups can stop early and codes are unique.
constexpr bool mail_cmd_table_sorted() {
  for (size_t i = 1; i < MAIL_CMD_COUNT; ++i)
    if (MAIL_CMD_TABLE[i - 1].code >= MAIL_CMD_TABLE[i].code)
      return false;
  return MAIL_CMD_TABLE[MAIL_CMD_COUNT - 1].code == MAIL_CMD_MAX;
}
static_assert(mail_cmd_table_sorted());

constexpr const MAIL_CMD_INFO *mail_cmd_info(uint16_t code) {
  for (const auto &row : MAIL_CMD_TABLE)
    if (row.code == code)
      return &row;
  return nullptr;
}
static_assert(mail_cmd_info(MAIL_CMD_REQUEST_MASTER_STATE)->code == 17);
static_assert(mail_cmd_info(MAIL_CMD_MASTER_REQ_STATE)->code == 50);
static_assert(mail_cmd_info(6) == nullptr);
#endif
