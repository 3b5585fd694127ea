// PI info block: per channel, in the process-image segment, what the last bus
// run learned about the process image (slave count, each slave's physical bit
// range per direction, which slaves have data, fixed station addresses) and the
// optional logical address map read from the ENI. Every process that opens the
// channel reads it, and the tools read it by offset; records and constants only.
// Little-endian; bitmaps hold bit i in bit i % 8 of byte i / 8.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/pci_compat.h"

#define PI_INFO_MAX_SLAVES UINT32_C(4096)

// Direction selector of the lookups.
#define PI_DIR_OUTPUT 0
#define PI_DIR_INPUT 1

// A slave's bits in the card's physical image of one direction. A slave
// without data has size 0 and the running end of the image as offset.
typedef struct PI_RANGE {
    uint16_t bit_offset;
    uint16_t bit_size;
} PI_RANGE;
RAVN_STATIC_ASSERT(sizeof(PI_RANGE) == 4);
RAVN_STATIC_ASSERT(offsetof(PI_RANGE, bit_offset) == 0);
RAVN_STATIC_ASSERT(offsetof(PI_RANGE, bit_size) == 2);

// Element of the sorted logical list.
typedef struct PI_LOGIC_NODE {
    uint16_t addr;   // logical bit address
    uint16_t slave;  // slave index
} PI_LOGIC_NODE;
RAVN_STATIC_ASSERT(sizeof(PI_LOGIC_NODE) == 4);
RAVN_STATIC_ASSERT(offsetof(PI_LOGIC_NODE, addr) == 0);
RAVN_STATIC_ASSERT(offsetof(PI_LOGIC_NODE, slave) == 2);

// Logical address record of one direction; cleared before each map is read.
typedef struct PI_LADDR {
    uint32_t mapping;    // 1 when the logical map is active
    uint32_t byte_size;  // bytes of the logical image
    uint32_t count;      // elements in list
    PI_LOGIC_NODE list[PI_INFO_MAX_SLAVES];  // ascending by addr
    uint16_t slave_addr[PI_INFO_MAX_SLAVES]; // logical bit address of slave i
} PI_LADDR;
RAVN_STATIC_ASSERT(offsetof(PI_LADDR, mapping) == 0);
RAVN_STATIC_ASSERT(offsetof(PI_LADDR, byte_size) == 4);
RAVN_STATIC_ASSERT(offsetof(PI_LADDR, count) == 8);
RAVN_STATIC_ASSERT(offsetof(PI_LADDR, list) == 12);
RAVN_STATIC_ASSERT(offsetof(PI_LADDR, slave_addr) == 16396);
RAVN_STATIC_ASSERT(sizeof(PI_LADDR) == 24588);

typedef struct PI_DIRECTION {
    uint32_t byte_size;                   // physical bytes of the direction
    PI_RANGE slave[PI_INFO_MAX_SLAVES];   // physical range of slave i
    uint8_t has_data[PI_INFO_MAX_SLAVES / 8];
    PI_LADDR laddr;
} PI_DIRECTION;
RAVN_STATIC_ASSERT(offsetof(PI_DIRECTION, byte_size) == 0);
RAVN_STATIC_ASSERT(offsetof(PI_DIRECTION, slave) == 4);
RAVN_STATIC_ASSERT(offsetof(PI_DIRECTION, has_data) == 16388);
RAVN_STATIC_ASSERT(offsetof(PI_DIRECTION, laddr) == 16900);
RAVN_STATIC_ASSERT(offsetof(PI_DIRECTION, laddr) + offsetof(PI_LADDR, byte_size) == 16904);
RAVN_STATIC_ASSERT(offsetof(PI_DIRECTION, laddr) + offsetof(PI_LADDR, count) == 16908);
RAVN_STATIC_ASSERT(offsetof(PI_DIRECTION, laddr) + offsetof(PI_LADDR, list) == 16912);
RAVN_STATIC_ASSERT(offsetof(PI_DIRECTION, laddr) + offsetof(PI_LADDR, slave_addr) == 33296);
RAVN_STATIC_ASSERT(sizeof(PI_DIRECTION) == 41488);

typedef struct PI_INFO {
    uint16_t slave_count;  // as the card reported it at bus run
    uint16_t reserved2;
    PI_DIRECTION output;
    PI_DIRECTION input;
    uint16_t fixed_addr[PI_INFO_MAX_SLAVES];  // fixed station address of slave i
    uint8_t reserved91172[65544];
    // FAST_OUTPUT pending flag, shared by all processes: std::atomic_ref.
    uint32_t fast_output_pending;
    uint8_t reserved156720[8];
} PI_INFO;
RAVN_STATIC_ASSERT(offsetof(PI_INFO, slave_count) == 0);
RAVN_STATIC_ASSERT(offsetof(PI_INFO, output) == 4);
RAVN_STATIC_ASSERT(offsetof(PI_INFO, input) == 41492);
RAVN_STATIC_ASSERT(offsetof(PI_INFO, fixed_addr) == 82980);
RAVN_STATIC_ASSERT(offsetof(PI_INFO, reserved91172) == 91172);
RAVN_STATIC_ASSERT(offsetof(PI_INFO, fast_output_pending) == 156716);
RAVN_STATIC_ASSERT(offsetof(PI_INFO, reserved156720) == 156720);
RAVN_STATIC_ASSERT(sizeof(PI_INFO) == 156728);
RAVN_STATIC_ASSERT(RAVN_ALIGNOF(PI_INFO) == 4);

// Absolute offsets as the tools spell them.
#define PI_INFO_BLOCK_BYTES ((uint32_t)(sizeof(PI_INFO)))
#define PI_INFO_OUTPUT_OFFSET ((uint32_t)(offsetof(PI_INFO, output)))
#define PI_INFO_INPUT_OFFSET ((uint32_t)(offsetof(PI_INFO, input)))
#define PI_INFO_FIXED_ADDR_OFFSET ((uint32_t)(offsetof(PI_INFO, fixed_addr)))
#define PI_INFO_FAST_PENDING_OFFSET ((uint32_t)(offsetof(PI_INFO, fast_output_pending)))
#define PI_DIRECTION_SIZE ((uint32_t)(sizeof(PI_DIRECTION)))
#define PI_DIRECTION_HAS_DATA_OFFSET ((uint32_t)(offsetof(PI_DIRECTION, has_data)))
#define PI_DIRECTION_LADDR_OFFSET ((uint32_t)(offsetof(PI_DIRECTION, laddr)))
#define PI_LADDR_SIZE ((uint32_t)(sizeof(PI_LADDR)))
RAVN_STATIC_ASSERT(PI_INFO_INPUT_OFFSET + PI_DIRECTION_HAS_DATA_OFFSET == 57880);
RAVN_STATIC_ASSERT(PI_INFO_INPUT_OFFSET + PI_DIRECTION_LADDR_OFFSET == 58392);
RAVN_STATIC_ASSERT(PI_INFO_OUTPUT_OFFSET + PI_DIRECTION_LADDR_OFFSET + offsetof(PI_LADDR, list) == 16916);
