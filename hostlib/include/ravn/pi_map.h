// Logical address map of the process image, range searches over the PI info
// block, the slave-ready test and the bit copy between logical and physical
// images. Every function works on a block in plain memory; the block of a
// channel comes from the process-image segment.
//
// Bit k of a buffer is bit k % 8 of byte k / 8 (least significant first).
// Ranges are half-open: [start_bit, start_bit + length_bits).
#pragma once

#include <stddef.h>
#include <stdbool.h>
#include <stdint.h>

#include "ravn/layout/piinfo.h"

struct cJSON;

#ifdef __cplusplus
extern "C" {
#endif

// Ready test of slaves through the logical list: remembers up to four recently
// read words of (~has_data | ready). Process-local.
typedef struct ecat_slave_active_cache {
    const uint32_t *ready;     // card's slave-ready bitmap (128 words)
    const uint8_t *has_data;   // has-data bitmap of the direction (512 bytes)
    uint32_t slave_count;
    uint32_t tag[4];           // word index held in slot k, UINT32_MAX when empty
    uint32_t word[4];
} ecat_slave_active_cache;

// Reads the logical-address JSON block of an ENI file into both directions'
// laddr records (cleared first). The physical ranges of both directions must
// already hold the slaves' bit sizes. 0 (also when the file has no map),
// 80016 for a malformed or unusable map, 34359 when out of memory.
int ecat_pi_logic_addr_map_init(const char *eni_path, uint32_t slave_count,
                                PI_DIRECTION *input, PI_DIRECTION *output);

// Reads "input_logic_addr" or "output_logic_addr" of one slave_infos element
// (a number, or a text with automatic base) and inserts it into the sorted
// list. 1 on success; 0 when the value is missing, not a number or text, out
// of 0..65535, or the record is full.
int __init_laddr(PI_LADDR *laddr, const struct cJSON *item, int index, int is_output);

// Run [*first, *last) of logical list elements whose logical range
// [addr, addr + slave bit size) meets the access. False when none.
bool ecat_pi_logic_addr_get_range(const PI_DIRECTION *dir, uint32_t start_bit,
                                  uint32_t length_bits, const PI_LOGIC_NODE **first,
                                  const PI_LOGIC_NODE **last);

// Slaves whose physical range meets the access: *first_index and *count give
// the smallest run of slave indices that holds all of them (exactly them when
// the card's offsets rise with the slave index). *has_data, when asked for,
// names the direction's has-data bitmap. False for length 0, a bad direction
// or when no slave meets the bits.
bool getPiInfo_offset2slave(const PI_INFO *info, int direction, uint32_t start_bit,
                            uint32_t length_bits, uint32_t *first_index, uint32_t *count,
                            const uint8_t **has_data);

// True when every slave with data that the access touches is set in the
// card's slave-ready bitmap (true also when it touches none). Uses the
// logical list when the direction's map is active.
bool ecat_check_all_slave_is_active(const PI_INFO *info, const uint32_t *ready_bitmap,
                                    int direction, uint32_t start_bit, uint32_t length_bits);

void ecat_slave_active_cache_init(ecat_slave_active_cache *cache, const uint32_t *ready_bitmap,
                                  const uint8_t *has_data, uint32_t slave_count);
// True when the slave is ready or has no data, or lies at/above the slave count.
bool ecat_slave_active_cache_get(ecat_slave_active_cache *cache, uint32_t slave);

// Overlap of a logical access with one slave (physical range, list element).
// Returns true when the overlap is non-empty; the outputs are always written
// (all 0 without overlap).
bool ecat_calc_phy_logic_mixed(const PI_RANGE *phys, const PI_LOGIC_NODE *node,
                               uint32_t start_bit, uint32_t length_bits,
                               uint32_t *offset_in_access, uint32_t *physical_bit,
                               uint32_t *overlap_bits);

// Copies bits from src at src_bit to dst at dst_bit; destination bits outside
// the run keep their values. Reads and writes no byte outside the two runs.
// The runs must not overlap. Returns dst.
void *ecat_bitmemcpy(void *dst, size_t dst_bit, const void *src, size_t src_bit, size_t bits);

#ifdef __cplusplus
}  // extern "C"
#endif
