// Host side of the host-to-card mailbox rings: the mailbox object of one ring
// pair, the request-and-answer exchange, chunked file transfer, the raw ring
// helpers and the two tool entries.
#pragma once

#include <stdint.h>

#include "ravn/pci_os_types.h"
#include "ravn/pci_types.h"

#include "ravn/layout/mailbox.h"

#ifdef __cplusplus
extern "C" {
#endif

// Progress of a long exchange or transfer: fraction from 0 to 1.
typedef void (*MAIL_PROGRESS)(void *user, float fraction);

// One ring as the host uses it: addresses inside the mapped mailbox block.
typedef struct mail_ring {
  uint32_t *index;   // index pair {read, write}, shared with the card
  uint8_t *entries;  // entry area: (mask + 1) slots of unit bytes
  uint32_t mask;
  uint32_t unit;
} mail_ring;

// Bytes of one file chunk; also the staging buffer of every mailbox.
#define MAIL_STAGING_SIZE 0x18FF0

// One ring pair: a channel's high or low mailbox, or the board mailbox.
typedef struct mail_module {
  ravn_lock_t *mutex;   // the ring pair's lock
  ravn_lock_t *mutex2;  // socket channel only
  const board_node *board;  // for interrupt waits
  mail_ring request;        // host to card
  mail_ring answer;         // card to host
  uint32_t *doorbell;
  uint32_t irq;
  uint8_t buffer[MAIL_STAGING_SIZE];
} mail_module;

int mailbox_init(mail_module *module, ravn_lock_t *mutex, const board_node *board,
                 const mail_ring *request, const mail_ring *answer, uint32_t *doorbell,
                 uint32_t irq);
void mailbox_close(mail_module *module);

// Reads the ring described at desc_offset of a mailbox block whose mapped span
// is span bytes. 0, or 32771 when the descriptor places the ring outside the
// span or is malformed (unit below 16, slot count not a power of two, index
// pair not 4-byte aligned).
int mailbox_ring_from_desc(uint8_t *block, uint64_t span, uint32_t desc_offset, mail_ring *out);

// mailbox_init on the rings that two descriptors of a block name; 0 or 32771.
int mailbox_init_from_block(mail_module *module, ravn_lock_t *mutex, const board_node *board,
                            uint8_t *block, uint64_t span, uint32_t request_desc,
                            uint32_t answer_desc, uint32_t *doorbell, uint32_t irq);

// One exchange; the caller holds the module's lock. answer_length: in, the
// capacity of answer; out, the answer's length (0 on failure). progress may
// be null.
int mailbox_query_nolock_ex(mail_module *module, uint16_t command, const void *request,
                            uint32_t request_length, void *answer, uint32_t *answer_length,
                            uint32_t timeout_ms, MAIL_PROGRESS progress, void *user);
// The same under the module's lock.
int mailbox_query_ex(mail_module *module, uint16_t command, const void *request,
                     uint32_t request_length, void *answer, uint32_t *answer_length,
                     uint32_t timeout_ms, MAIL_PROGRESS progress, void *user);

// Whole-file transfers; the caller holds the module's lock for the whole file.
int mailbox_file_download_nolock(mail_module *module, const char *local_path,
                                 const char *card_name, MAIL_PROGRESS progress, void *user,
                                 uint32_t timeout_ms);
int mailbox_file_upload_nolock(mail_module *module, const char *local_path,
                               const char *card_name, MAIL_PROGRESS progress, void *user,
                               uint32_t timeout_ms);

// Raw ring helpers (not used by the exchanges above). push copies length bytes,
// header included, into the next slot: 0, -1 (null ring or data, or longer than
// the unit), -2 (full). pop copies the next entry, header and payload, into
// buffer, which must hold a whole slot: 0, -1 (null argument, empty, or a
// header length that does not fit the slot), -2 (emptied meanwhile).
int mailbox_queue_push(mail_ring *ring, const void *data, uint32_t length);
int mailbox_queue_pop(mail_ring *ring, void *buffer);

// Step of the progress curve after elapsed_ms of a timeout_ms wait:
// trunc(T * ln(e + 1) / ln(T + 1)); the reported fraction is step / T.
uint32_t mailbox_progress_step(uint32_t timeout_ms, uint32_t elapsed_ms);

// ---- a channel's two mailboxes ----------------------------------------------------

// The high and low mailboxes of one channel, set up from the channel's block.
typedef struct mail_channel {
  uint8_t *block;  // the channel's mailbox block in BAR2
  mail_module high;
  mail_module low;
} mail_channel;

// Sets up both mailboxes of a channel of an open board: locks (board, channel,
// 0 / 1), rings from the block's descriptors, doorbell, lines. 0, 80005 for a
// channel the BARs do not hold, 32771 for descriptors outside BAR2 or a
// missing lock space.
int mail_channel_open(mail_channel *channel, const board_node *board, uint32_t channel_no);

// Channel handles are the channel code's records; that code defines this
// lookup of a handle's mailboxes (null for a null handle).
mail_channel *ecat_handle_mail(ECAT_HANDLE handle);

// Raw exchange on the channel's high mailbox with a 10000 ms time-out, for
// test tools.
int pcie_pkt_send(ECAT_HANDLE handle, uint16_t command, const void *request, uint32_t length,
                  void *answer, uint32_t *answer_length);
// Prints the indices of the channel's four mailbox rings.
void show_fifo_size(ECAT_HANDLE handle);

#ifdef __cplusplus
}  // extern "C"
#endif
