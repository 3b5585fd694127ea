// Process-image buffer schemes of a channel: the library's own machinery, exported for
// the host tools and tests (application programs use api_pi.h).
//
// Five areas reach the process image: LOCAL_OUTPUT and LOCAL_INPUT (host
// images that travel through the card's queues), FAST_OUTPUT and SHADOW_INPUT
// (triple buffers in the card's pdo_module) and SHADOW_OUTPUT (the card's
// output shadow, read under its sequence counter). Each area is a pi_buff: the
// area's lock, a context, a table of six operations and the copy information
// that relates the host image to the card's physical image.
//
// The operations do not lock: callers hold the area's lock around them (the
// helpers below that say so take it themselves). Host images live in the
// process-image segment; the card side of the handshakes is written down in
// sim/card/pi/PI_PROTOCOL.md.
#pragma once

#include <stddef.h>
#include <stdbool.h>
#include <stdint.h>

#include "ravn/layout/pdo.h"
#include "ravn/layout/piinfo.h"
#include "ravn/pci_compat.h"
#include "ravn/pci_os_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Area numbers, in the order of the lock space and the channel handle.
enum RAVN_ENUM_TYPE(uint32_t) {
  PI_AREA_LOCAL_OUTPUT = 0,
  PI_AREA_LOCAL_INPUT = 1,
  PI_AREA_FAST_OUTPUT = 2,
  PI_AREA_SHADOW_OUTPUT = 3,
  PI_AREA_SHADOW_INPUT = 4,
  PI_AREA_COUNT = 5
};

#define PI_HOST_IMAGE_SIZE UINT32_C(8192)  // every host image
#define PI_STAGING_SIZE UINT32_C(4100)     // physical staging buffers
// clear(): a length of all ones means the area's copy size.
#define PI_CLEAR_COPY_SIZE UINT32_C(0xFFFFFFFF)
#define PI_DEFAULT_TIMEOUT_MS UINT32_C(20000)

typedef struct pi_complete_info pi_complete_info;
typedef struct pi_buff pi_buff;

// Copy between the card's physical layout and a host image; (info, physical,
// logical) for the logical copies, (info, card, host) for the plain ones.
typedef int (*pi_complete_copy_fn)(const pi_complete_info *info, void *physical, void *host);

// How an area's host image relates to the card's physical image; loaded from
// the channel's PI info block. The pointers point into that block.
struct pi_complete_info {
  const PI_RANGE *ranges;           // per-slave physical ranges of the direction
  const PI_LOGIC_NODE *list_begin;  // sorted logical list of the direction
  const PI_LOGIC_NODE *list_end;
  pi_complete_copy_fn copy;
  uint8_t logic_mapping;            // 1: the host image is in logical layout
  uint32_t phy_size;                // physical bytes of the direction
  uint32_t copy_size;               // logical bytes with mapping, else phy_size
  int dma_fd;                       // board node descriptor
  uintptr_t dma_card_base;          // BAR2 address - 0xF000000
  uint8_t dma_enabled;              // always 0: the library does not use DMA
  volatile uint32_t *doorbell;      // carried, not used
};

typedef struct pi_buff_ops {
  void (*destroy)(void *context);
  int (*write)(void *context, uint32_t offset, uint32_t length, const uint8_t *data,
               const uint8_t *mask, pi_complete_info *info);
  int (*read)(void *context, uint32_t offset, uint32_t length, uint8_t *destination,
              pi_complete_info *info);
  uint8_t *(*nmap)(void *context);  // the host image, PI_HOST_IMAGE_SIZE bytes
  int (*clear)(void *context, uint32_t offset, uint32_t length, pi_complete_info *info);
  int (*transition)(void *context, pi_complete_info *info);
} pi_buff_ops;

struct pi_buff {
  ravn_lock_t *mutex;  // the area's lock
  void *context;
  const pi_buff_ops *ops;
  pi_complete_info info;
};

// LOCAL_OUTPUT, LOCAL_INPUT.
typedef struct pi_buff_normal_ctx {
  uint8_t *buff;   // piNormalBuff region: physical layout, 4096 bytes
  uint8_t *cache;  // piNormalCache region: the host image
} pi_buff_normal_ctx;

// SHADOW_OUTPUT.
typedef struct pi_buff_write_first_ctx {
  const uint8_t *shadow;           // card's output shadow
  uint32_t *workcnt;               // card's output_workcnt
  uint32_t last;                   // counter value of the last copy (0 at open)
  const uint32_t *timeout_ms;      // the handle's time-out; null: PI_DEFAULT_TIMEOUT_MS
  uint8_t physical[PDO_SLOT_SIZE];
  uint8_t image[PI_HOST_IMAGE_SIZE];
} pi_buff_write_first_ctx;

// FAST_OUTPUT.
typedef struct pi_buff_3p_master_ctx {
  uint8_t *slot0;            // card's output slot 0
  uint8_t *image;            // pifast region
  uint32_t *pending;         // pending flag in the PI info block, shared by all processes
  uint32_t stride;           // PDO_SLOT_SIZE
  uint8_t staging[PI_STAGING_SIZE];
  uint32_t *words;           // output_fast_workcnt, host word H, card word K
  pi_buff *buff;
} pi_buff_3p_master_ctx;

// SHADOW_INPUT.
typedef struct pi_buff_3p_slave_ctx {
  const uint8_t *slot0;      // card's input slot 0
  uint8_t *image;            // pishadowinput region
  uint32_t stride;
  uint8_t staging[PI_STAGING_SIZE];
  uint32_t *words;           // input_workcnt, card word W, host word R
  pi_buff *buff;
} pi_buff_3p_slave_ctx;

// ---- operation tables -------------------------------------------------------------

// ops: [0] normal, [1] write-first. ops_pdo_compatible_6 / _3: the triple-buffer
// tables, indexed by the PI_OPS_3P_* constants.
enum RAVN_ENUM_TYPE(uint32_t) { PI_OPS_NORMAL = 0, PI_OPS_WRITE_FIRST = 1 };
enum RAVN_ENUM_TYPE(uint32_t) {
  PI_OPS_3P_MASTER = 0,
  PI_OPS_3P_MASTER_CYCLE = 1,
  PI_OPS_3P_SLAVE = 2,
  PI_OPS_3P_SLAVE_CYCLE = 3
};
extern const pi_buff_ops ops[2];
extern const pi_buff_ops ops_pdo_compatible_6[4];
extern const pi_buff_ops ops_pdo_compatible_3[4];

// Table of an area: the "3" tables for PDO version 0x03000000, the "6" ones
// for any other; cycle tables for the cycle and manual access modes.
const pi_buff_ops *pi_buff_ops_select(uint32_t area, uint32_t pdo_version, bool cycle_access);

// ---- triple-buffer slot choice ---------------------------------------------------

extern const uint8_t select6[24];         // [(H & 3) * 8 + (K & 7)]
extern const uint8_t __buff3p_select[9];  // [H * 3 + K]
// Output slot for host word h and card word k. Words outside the tables (a
// card or host word from nowhere) still give a slot the card is not reading.
uint32_t pi_tb_output_slot6(uint32_t h, uint32_t k);
uint32_t pi_tb_output_slot3(uint32_t h, uint32_t k);

// The handshakes themselves, with the slot copy supplied by the caller (the
// schemes copy card memory; tests interleave the card there).
// words: the three words of the direction as in the contexts above.
typedef void (*pi_tb_slot_fn)(void *user, uint32_t slot);
// Publishes one output image: put(user, slot) copies it into the slot.
void pi_tb_output_publish6(uint32_t *words, pi_tb_slot_fn put, void *user);
void pi_tb_output_publish3(uint32_t *words, pi_tb_slot_fn put, void *user);
// Takes the newest input: take(user, slot) copies the slot into staging; true
// when the last slot taken holds an image to deliver.
bool pi_tb_input_take6(uint32_t *words, pi_tb_slot_fn take, void *user);
bool pi_tb_input_take3(uint32_t *words, pi_tb_slot_fn take, void *user);

// ---- copy functions ---------------------------------------------------------------

int __pi_complete_copy_logic_2_phy(const pi_complete_info *info, void *physical, void *logical);
int __pi_complete_copy_phy_2_logic(const pi_complete_info *info, void *physical, void *logical);
int __pi_complete_copy_cache_2_phy(const pi_complete_info *info, void *card, void *host);
int __pi_complete_copy_phy_2_cache(const pi_complete_info *info, void *card, void *host);
int __pi_complete_copy_not_init(const pi_complete_info *info, void *physical, void *host);

// ---- operations ---------------------------------------------------------------------

int _pi_buff_normal_write(void *c, uint32_t offset, uint32_t length, const uint8_t *data,
                          const uint8_t *mask, pi_complete_info *info);
int _pi_buff_normal_read(void *c, uint32_t offset, uint32_t length, uint8_t *destination,
                         pi_complete_info *info);
uint8_t *_pi_buff_normal_nmap(void *c);
int _pi_buff_normal_clear(void *c, uint32_t offset, uint32_t length, pi_complete_info *info);
int _pi_buff_normal_transition(void *c, pi_complete_info *info);

void _pi_buff_write_first_destroy(void *c);
int _pi_buff_write_first_write(void *c, uint32_t offset, uint32_t length, const uint8_t *data,
                               const uint8_t *mask, pi_complete_info *info);
int _pi_buff_write_first_read(void *c, uint32_t offset, uint32_t length, uint8_t *destination,
                              pi_complete_info *info);
uint8_t *_pi_buff_write_first_nmap(void *c);
int _pi_buff_write_first_clear(void *c, uint32_t offset, uint32_t length, pi_complete_info *info);
int _pi_buff_write_first_transition(void *c, pi_complete_info *info);

void _pi_buff_3p_master_destroy(void *c);
int _pi_buff_3p_master_write(void *c, uint32_t offset, uint32_t length, const uint8_t *data,
                             const uint8_t *mask, pi_complete_info *info);
int _pi_buff_3p_master_write_cycle(void *c, uint32_t offset, uint32_t length, const uint8_t *data,
                                   const uint8_t *mask, pi_complete_info *info);
int _pi_buff_3p_master_read(void *c, uint32_t offset, uint32_t length, uint8_t *destination,
                            pi_complete_info *info);
uint8_t *_pi_buff_3p_master_nmap(void *c);
int _pi_buff_3p_master_clear(void *c, uint32_t offset, uint32_t length, pi_complete_info *info);
int _pi_buff_3p_master_transition_pdo_compatible_6(void *c, pi_complete_info *info);
int _pi_buff_3p_master_transition_pdo_compatible_3(void *c, pi_complete_info *info);

void _pi_buff_3p_slave_destroy(void *c);
int _pi_buff_3p_slave_write(void *c, uint32_t offset, uint32_t length, const uint8_t *data,
                            const uint8_t *mask, pi_complete_info *info);
int _pi_buff_3p_slave_read(void *c, uint32_t offset, uint32_t length, uint8_t *destination,
                           pi_complete_info *info);
int _pi_buff_3p_slave_read_cycle(void *c, uint32_t offset, uint32_t length, uint8_t *destination,
                                 pi_complete_info *info);
uint8_t *_pi_buff_3p_slave_nmap(void *c);
int _pi_buff_3p_slave_clear(void *c, uint32_t offset, uint32_t length, pi_complete_info *info);
int _pi_buff_3p_slave_transition_pdo_compatible_6(void *c, pi_complete_info *info);
int _pi_buff_3p_slave_transition_pdo_compatible_3(void *c, pi_complete_info *info);

// Masked write: mask null copies; else per byte (m & data) | (~m & image).
void pi_masked_write(uint8_t *image, const uint8_t *data, const uint8_t *mask, uint32_t length);

// ---- the five areas of a channel --------------------------------------------------

// What a channel handle holds of this: the five areas and their contexts.
typedef struct pi_channel_buffs {
  pi_buff area[PI_AREA_COUNT];
  pi_buff_normal_ctx local_output;
  pi_buff_normal_ctx local_input;
  pi_buff_write_first_ctx shadow_output;
  pi_buff_3p_master_ctx fast_output;
  pi_buff_3p_slave_ctx shadow_input;
  int dma_fd;
  uintptr_t dma_card_base;
  uint8_t dma_enabled;
} pi_channel_buffs;

typedef struct pi_channel_setup {
  pdo_module *card;           // the channel's pdo_module
  PI_INFO *piinfo;            // the channel's PI info block
  uint8_t *pishadowinput;
  uint8_t *pifast;
  uint8_t *piNormalBuffOutput;
  uint8_t *piNormalBuffInput;
  uint8_t *piNormalCacheOutput;
  uint8_t *piNormalCacheInput;
  ravn_lock_t *mutex[PI_AREA_COUNT];
  uint32_t pdo_version;       // 0x03000000 selects the version 3 rules
  const uint32_t *timeout_ms; // the handle's time-out, read at each shadow read
  int dma_fd;
  uintptr_t dma_card_base;
} pi_channel_setup;

// Builds the areas with the plain tables, copy information not yet loaded
// (every copy answers 32772 until __EcatPIBuffResetCompleteInfo). 32770 for a
// missing pointer.
int pi_channel_buffs_init(pi_channel_buffs *buffs, const pi_channel_setup *setup);
// Runs each area's destroy operation.
void pi_channel_buffs_destroy(pi_channel_buffs *buffs);

// ---- helpers (each takes the area's lock; 32771 when it cannot) -------------------

int _pi_buff_call_transition(pi_buff *buff);
int _pi_buff_update_ops(pi_buff *buff, const pi_buff_ops *table);
int _pi_buff_update_complete(pi_buff *buff, const pi_complete_info *info);
// Clears the host image that nmap names (nothing when it names none).
int __pi_buff_call_reset(pi_buff *buff);
// Builds both directions' copy information from the PI info block and loads
// it into the five areas. 34058 when a direction's physical size exceeds a
// card slot or its copy size the host image (the information is loaded all
// the same; every copy then refuses).
int __EcatPIBuffResetCompleteInfo(pi_channel_buffs *buffs, const PI_INFO *info);
// Sets both sizes of one area's information (no lock; the tools reach it
// through __set_pi_area_complete_info_pdo_len on a handle). 80013 for null
// buffs, 34058 for an area above 4 or a length above a card slot.
int pi_buffs_set_area_pdo_len(pi_channel_buffs *buffs, uint32_t area, uint32_t length);
// Marks FAST_OUTPUT's image as pending for the next transition.
void _pi_buff_3p_master_force_update(void *context);

#ifdef __cplusplus
}  // extern "C"
#endif
