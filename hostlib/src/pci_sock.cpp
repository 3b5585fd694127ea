// Socket channel: SOCK_ENTRY messages through the two socket rings of a
// channel, posted under one lock and taken under another so that a bridge can
// send and receive at the same time.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "ecat_handle.h"
#include "pci_queue.h"
#include "ravn/api_sock.h"
#include "ravn/api_status.h"
#include "ravn/layout/driver.h"
#include "ravn/pci_if.h"

using namespace ravn;

namespace {

// Sends a message as slot-sized entries on the request ring and takes one entry per call off the
// answer ring. The module must be initialised or opened first, because that is where its rings,
// doorbell and two locks are set. Post advances only the request ring's write index and get only
// the answer ring's read index, each after the slot has been filled or copied out. The handle
// functions at the end forward to the module embedded in the handle.
constexpr auto kRoomPoll = std::chrono::microseconds(50);
// Get always uses this fixed limit; the handle's timeout_ms applies to posts only.
constexpr uint32_t kGetDeadlineMs = 500;
constexpr uint32_t kGetSliceMs = 100;

// A clock that steps back counts as 0 ms, and a very long wait saturates instead of wrapping to a
// small value.
uint32_t elapsed_ms(int64_t start) {
  const int64_t e = get_tick_ms() - start;
  return e <= 0 ? 0 : e >= INT64_C(0xFFFFFFFF) ? 0xFFFFFFFFu : static_cast<uint32_t>(e);
}

// Unlocks on every way out of a post or get.

// Waits for a free slot; 0 with the write index, or 80011 at the deadline.
int wait_room(const mail_ring &r, uint32_t timeout_ms, uint32_t *write) {
  const int64_t start = get_tick_ms();
  for (;;) {
    const uint32_t read = ring::load_acquire(ring::read_word(r));
    *write = ring::load_acquire(ring::write_word(r));
    if (!ring::full(read, *write, r.mask))
      return 0;
    // Tested after the room check, so a timeout of 0 still gets one try.
    if (elapsed_ms(start) >= timeout_ms)
      return PCI_ERR_SEND_TIMEOUT;
    std::this_thread::sleep_for(kRoomPoll);
  }
}

// The caller holds the post lock and passes the write index from wait_room, so the slot is free
// and no other poster fills it.
void put_entry(mail_module &m, uint32_t write, uint32_t channel_id, uint32_t command,
               const uint8_t *piece, uint32_t length) {
  uint8_t *s = ring::slot(m.request, write);
  const SOCK_ENTRY e{channel_id, command, length, 0};
  std::memcpy(s, &e, sizeof e);
  if (length)
    memcpy_fast(s + SOCK_ENTRY_HEADER_SIZE, piece, length);
  // The release store comes after header and payload, so a reader that acquires the new index sees
  // a complete entry.
  ring::store_release(ring::write_word(m.request), write + 1);
  // Rung after the index is stored, so a card woken by it finds the entry.
  if (m.doorbell)
    ring::store_release(m.doorbell, 1);
}

// True when the board is gone: nothing will arrive.
bool wait_arrival(const mail_module &m, uint32_t ms) {
  // An interrupt and a timeout both give false; the caller tells them apart by reading the ring
  // again.
  if (m.board)
    return waitInterrupt(m.board, static_cast<uint8_t>(m.irq), ms) == RAVN_WAIT_BOARD_GONE;
  // rings in plain memory (tests) poll
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return false;
}

}  // namespace

extern "C" {

int mailbox_sock_init(mail_module *m, ravn_lock_t *post_mutex, ravn_lock_t *get_mutex,
                      const board_node *board, const mail_ring *host_to_card,
                      const mail_ring *card_to_host, uint32_t *doorbell, uint32_t irq) {
  mailbox_init(m, post_mutex, board, host_to_card, card_to_host, doorbell, irq);
  m->mutex2 = get_mutex;
  return 0;
}

int mailbox_sock_open(mail_module *m, const board_node *board, uint32_t channel_no) {
  if (!m || !board)
    return PCI_ECAT_INVALID_ARGUMENT;
  // Compared below only once the channel number has passed its range check.
  const uint64_t block_offset = mailbox_block_offset(channel_no);
  if (channel_no >= MAILBOX_CHANNEL_COUNT || !board->vBarPtr[1] || !board->vBarPtr[2] ||
      board->bar_size[2] <= block_offset || board->bar_size[1] < MAIL_DOORBELL_CH1 + 4)
    return PCI_ERR_INVALID_CHANNEL;
  ravn_lock_t *post_lock = getMutex_sock(board->board_no, channel_no, 0);
  ravn_lock_t *get_lock = getMutex_sock(board->board_no, channel_no, 1);
  if (!post_lock || !get_lock)
    return PCI_ECAT_GENERAL_ERROR;
  uint8_t *block = static_cast<uint8_t *>(board->vBarPtr[2]) + block_offset;
  const uint64_t span = board->bar_size[2] - block_offset;
  mail_ring to_card, to_host;
  if (mailbox_ring_from_desc(block, span, MAIL_DESC_SOCK_HOST_TO_CARD, &to_card) != 0 ||
      mailbox_ring_from_desc(block, span, MAIL_DESC_SOCK_CARD_TO_HOST, &to_host) != 0)
    return PCI_ECAT_GENERAL_ERROR;
  auto *doorbell = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(board->vBarPtr[1]) +
                                                mail_doorbell_offset(channel_no));
  // The module is written only here, so a failed open leaves it as it was.
  return mailbox_sock_init(m, post_lock, get_lock, board, &to_card, &to_host, doorbell,
                           channel_no * RAVN_IRQ_CHANNEL_STRIDE + RAVN_IRQ_SOCKET);
}

// With a piece size of 100, 250 bytes go out as entries of 100, 100 and 50, all with the same
// channel and command. The timeout applies to each piece, and pieces already posted stay on the
// ring if a later one times out.
int mailbox_sock_post(mail_module *m, uint32_t timeout_ms, uint32_t channel_id,
                      uint32_t command, const void *data, uint32_t length) {
  if (!m || (!data && length))
    return PCI_ECAT_INVALID_ARGUMENT;
  // A piece never runs past its slot into the next one.
  const uint32_t piece = sock_host_piece(m->request.unit);
  // A zero piece size would never advance the loop below.
  if (piece == 0 && length)
    return PCI_ECAT_GENERAL_ERROR;
  // One lock hold for the whole message: another poster's pieces never land
  // between ours.
  driver_lock_guard lock(m->mutex);
  if (!lock.held())
    return PCI_ECAT_GENERAL_ERROR;
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t done = 0;
  // The body runs once even for length 0, which posts a header-only entry.
  do {
    const uint32_t n = std::min(piece, length - done);
    uint32_t write = 0;
    if (const int st = wait_room(m->request, timeout_ms, &write))
      return st;
    put_entry(*m, write, channel_id, command, n ? p + done : nullptr, n);
    done += n;
  } while (done < length);
  return 0;
}

int mailbox_sock_get(mail_module *m, uint32_t *channel_id, void *data, uint32_t *length,
                     uint32_t *command) {
  if (!m || !channel_id || !data || !length)
    return PCI_ECAT_INVALID_ARGUMENT;
  driver_lock_guard lock(m->mutex2);
  if (!lock.held())
    return PCI_ECAT_GENERAL_ERROR;
  const mail_ring &r = m->answer;
  const int64_t start = get_tick_ms();
  uint32_t read = 0;
  for (;;) {
    read = ring::load_acquire(ring::read_word(r));
    // Equal indices mean an empty ring. This is read before the deadline test, so an entry that
    // arrives during the last wait is still taken.
    if (read != ring::load_acquire(ring::write_word(r)))
      break;
    const uint32_t e = elapsed_ms(start);
    if (e >= kGetDeadlineMs)
      return PCI_ERR_RECV_TIMEOUT;
    // The last wait is cut to the time left: at 450 ms it is 50 ms, not 100.
    if (wait_arrival(*m, std::min(kGetSliceMs, kGetDeadlineMs - e))) return PCI_ERR_DEVICE_NOT_FOUND;
  }
  const uint8_t *s = ring::slot(r, read);
  SOCK_ENTRY e;
  // The header is copied once, so the length that is checked is also the length used for the copy.
  std::memcpy(&e, s, sizeof e);
  // The caller's buffer holds SOCK_CARD_PAYLOAD_MAX bytes; a longer entry (or
  // one longer than its slot) is taken off the ring so it cannot block it.
  const bool fits = e.length <= sock_card_payload(r.unit);
  if (fits) {
    if (e.length)
      memcpy_fast(data, s + SOCK_ENTRY_HEADER_SIZE, e.length);
    *channel_id = e.channel_id;
    *length = e.length;
    if (command)
      *command = e.command;
  } else {
    *length = 0;
  }
  // Stored last, since it hands the slot back to the card for reuse.
  ring::store_release(ring::read_word(r), read + 1);
  return fits ? 0 : PCI_ERR_RECV_BUFF_TOO_SMALL;
}

int _EcatSockClientPostData(ECAT_HANDLE h, uint32_t channel_id, uint32_t command,
                            const void *data, uint32_t length) {
  if (!h)
    return PCI_ECAT_INVALID_ARGUMENT;
  return mailbox_sock_post(&h->mail_module_sock, h->timeout_ms, channel_id, command, data,
                           length);
}

int _EcatSockClientGetData(ECAT_HANDLE h, uint32_t *channel_id, void *data, uint32_t *length) {
  if (!h)
    return PCI_ECAT_INVALID_ARGUMENT;
  return mailbox_sock_get(&h->mail_module_sock, channel_id, data, length, nullptr);
}

int __EcatSockClientGetDataEx(ECAT_HANDLE h, uint32_t *channel_id, void *data, uint32_t *length,
                              uint32_t *command) {
  if (!h)
    return PCI_ECAT_INVALID_ARGUMENT;
  return mailbox_sock_get(&h->mail_module_sock, channel_id, data, length, command);
}

}  // extern "C"
