/* Socket channel of a card channel: numbered byte streams between host
 * programs (the TCP bridge) and the card firmware, which relays them to the
 * card master's RPC server. The library moves messages; it does not read
 * channel ids or commands.
 *
 * A channel handle's socket mailbox is a mail_module whose mutex is the post
 * lock (board, channel, 0) and mutex2 the get lock (board, channel, 1) of the
 * lock space's socket section; its request ring carries host-to-card entries
 * (descriptor 84), its answer ring card-to-host entries (descriptor 68).
 */
#ifndef RAVN_API_SOCK_H
#define RAVN_API_SOCK_H

#include <stdint.h>

#include "ravn/pci_mailbox.h"
#include "ravn/pci_os_types.h"

#include "ravn/layout/socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Posts length bytes (none: one empty entry) under the post lock, in pieces
 * of at most 1024 bytes (fewer when a slot is smaller), each with the same
 * channel id and command and one doorbell. 0; 32770 for a null handle or
 * data; 80011 when the card frees no slot within the handle's time-out
 * (pieces already posted stay posted). */
int _EcatSockClientPostData(ECAT_HANDLE h, uint32_t channel_id, uint32_t command,
                            const void *data, uint32_t length);

/* Takes the next card-to-host entry under the get lock, waiting up to 500 ms:
 * its channel id, length and payload. data must hold 2048 bytes; a card entry
 * longer than that (or than its slot) is dropped with 80002. 0; 32770 for a
 * null handle or argument; 80003 when nothing arrived. The entry's command is
 * not reported. */
int _EcatSockClientGetData(ECAT_HANDLE h, uint32_t *channel_id, void *data, uint32_t *length);

/* Internal export for the bridge: _EcatSockClientGetData that also reports the
 * entry's command word (a card-side close arrives as SOCK_CMD_CLOSE). command
 * may be null. */
int __EcatSockClientGetDataEx(ECAT_HANDLE h, uint32_t *channel_id, void *data, uint32_t *length,
                              uint32_t *command);

/* ---- the socket mailbox itself (channel code and tests) -------------------------- */

int mailbox_sock_init(mail_module *module, ravn_lock_t *post_mutex,
                      ravn_lock_t *get_mutex, const board_node *board,
                      const mail_ring *host_to_card, const mail_ring *card_to_host,
                      uint32_t *doorbell, uint32_t irq);

/* mailbox_sock_init on the socket rings of a channel of an open board: locks,
 * rings from the block's descriptors, the channel's doorbell and line 3 / 7.
 * 0; 80005 for a channel the BARs do not hold; 32771 for descriptors outside
 * BAR2 or a missing lock space. */
int mailbox_sock_open(mail_module *module, const board_node *board, uint32_t channel_no);

/* The post and get of the two exports on a socket mailbox. command may be
 * null; when given it receives the entry's command word. */
int mailbox_sock_post(mail_module *module, uint32_t timeout_ms, uint32_t channel_id,
                      uint32_t command, const void *data, uint32_t length);
int mailbox_sock_get(mail_module *module, uint32_t *channel_id, void *data, uint32_t *length,
                     uint32_t *command);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RAVN_API_SOCK_H */
