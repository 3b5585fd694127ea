// The card's log FIFO in a channel's mailbox block: the shared header that
// describes a dexo FIFO, its kind magics and the log record size. Shared by
// the tools that read the log and the stand-in card firmware that writes it;
// records and constants only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"

// The header lies at this byte of the channel's mailbox block.
#define LOG_FIFO_HEADER_OFFSET UINT32_C(264)

// Kind magics.
#define DEXO_FIFO_MAGIC_SIMPLE UINT32_C(0xF1F0F001)
#define DEXO_FIFO_MAGIC_MULTI UINT32_C(0xF1F0F002)
#define DEXO_FIFO_MAGIC_OVERRIDE_SIMPLE UINT32_C(0xF1F0F101)
#define DEXO_FIFO_MAGIC_OVERRIDE_MULTI UINT32_C(0xF1F0F102)

// Written into the format word; readers do not check it.
#define DEXO_FIFO_FORMAT UINT32_C(256)

// Counter block sizes: {write, read} for simple and multi, {claimed,
// committed, lap} for the override kinds.
#define DEXO_FIFO_COUNTERS_SIZE UINT32_C(8)
#define DEXO_FIFO_OVERRIDE_COUNTERS_SIZE UINT32_C(12)

// One log record: byte 0 the text length (0-126), then the text, unterminated.
#define LOG_RECORD_SIZE UINT32_C(127)
#define LOG_RECORD_TEXT_MAX UINT32_C(126)

// Slot states of the multi kinds.
#define DEXO_FIFO_SLOT_FREE UINT8_C(0)
#define DEXO_FIFO_SLOT_STORED UINT8_C(0x73)  // 's'

// The top 4 bits of a count are its epoch.
#define DEXO_FIFO_EPOCH_SHIFT 28
#define DEXO_FIFO_EPOCH_LOW_MASK UINT32_C(0x0FFFFFFF)

// Offsets are from the header's first byte and may be negative.
typedef struct dexo_fifo_shared_hdr_t {
  char name[64];           // at most 63 characters and a zero byte
  uint32_t magic;          // DEXO_FIFO_MAGIC_*
  uint32_t format;         // DEXO_FIFO_FORMAT
  int64_t buffer_offset;   // record buffer
  uint32_t slot_count;     // a power of two
  uint32_t element_size;   // LOG_RECORD_SIZE for the log
  uint32_t state_stride;   // bytes per slot in the slot-state area; 0: none
  uint32_t zero;
  int64_t counter_offset;  // counter block
  uint32_t counter_size;   // DEXO_FIFO_COUNTERS_SIZE or DEXO_FIFO_OVERRIDE_COUNTERS_SIZE
  uint8_t reserved[20];    // zero
} dexo_fifo_shared_hdr_t;
RAVN_STATIC_ASSERT(offsetof(dexo_fifo_shared_hdr_t, name) == 0);
RAVN_STATIC_ASSERT(offsetof(dexo_fifo_shared_hdr_t, magic) == 64);
RAVN_STATIC_ASSERT(offsetof(dexo_fifo_shared_hdr_t, format) == 68);
RAVN_STATIC_ASSERT(offsetof(dexo_fifo_shared_hdr_t, buffer_offset) == 72);
RAVN_STATIC_ASSERT(offsetof(dexo_fifo_shared_hdr_t, slot_count) == 80);
RAVN_STATIC_ASSERT(offsetof(dexo_fifo_shared_hdr_t, element_size) == 84);
RAVN_STATIC_ASSERT(offsetof(dexo_fifo_shared_hdr_t, state_stride) == 88);
RAVN_STATIC_ASSERT(offsetof(dexo_fifo_shared_hdr_t, zero) == 92);
RAVN_STATIC_ASSERT(offsetof(dexo_fifo_shared_hdr_t, counter_offset) == 96);
RAVN_STATIC_ASSERT(offsetof(dexo_fifo_shared_hdr_t, counter_size) == 104);
RAVN_STATIC_ASSERT(offsetof(dexo_fifo_shared_hdr_t, reserved) == 108);
RAVN_STATIC_ASSERT(sizeof(dexo_fifo_shared_hdr_t) == 128);
