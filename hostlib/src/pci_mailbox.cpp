// Host-to-card mailbox rings: one request-and-answer exchange on a ring pair,
// chunked file transfer on top of it, and the tool entries.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "pci_queue.h"
#include "ravn/api_status.h"
#include "ravn/layout/driver.h"
#include "ravn/pci_if.h"

using namespace ravn;

namespace {

// Answer slices: the card raises the line, but a missed raise costs one slice
// at most because the ring is scanned after every wait.
constexpr uint32_t kAnswerSliceMs = 40;
constexpr uint32_t kPktSendTimeoutMs = 10000;
// Card-master code for a local file that cannot be written.
constexpr int kCannotWriteFile = 0x8051;

void report(MAIL_PROGRESS progress, void *user, float fraction) {
  if (progress)
    progress(user, fraction);
}

uint32_t elapsed_since(int64_t start_ms) {
  // Clamped at both ends: a difference of zero or less counts as 0, and anything beyond 32 bits
  // stays at the maximum instead of wrapping to a small value.
  const int64_t e = get_tick_ms() - start_ms;
  return e <= 0 ? 0 : e >= INT64_C(0xFFFFFFFF) ? 0xFFFFFFFFu : static_cast<uint32_t>(e);
}

// True when the board is gone: no answer will come.
bool wait_answer_line(const mail_module &m, uint32_t ms) {
  // Only a vanished board gives true. A raised line and an expired wait look the same to the
  // caller, which checks the ring again in either case.
  if (m.board)
    return waitInterrupt(m.board, static_cast<uint8_t>(m.irq), ms) == RAVN_WAIT_BOARD_GONE;
  // a module without a board (plain memory rings) polls
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return false;
}

// Waits for room, writes the entry and rings the doorbell. Returns 0 and
// the sequence, or 80001.
int post_request(mail_module &m, uint16_t command, const void *request, uint32_t length,
                 uint32_t timeout_ms, uint16_t *seq) {
  mail_ring &rq = m.request;
  // A request larger than a slot can never be sent; say so now rather than
  // after the whole time-out.
  if (length > ring::payload_room(rq))
    return PCI_ERR_QUEUE_FULL;
  // Room is checked against the card's read index. The caller must hold the mailbox lock, because
  // two writers could otherwise pick the same slot.
  const int64_t start = get_tick_ms();
  uint32_t write;
  for (;;) {
    const uint32_t read = ring::load_acquire(ring::read_word(rq));
    write = ring::load_acquire(ring::write_word(rq));
    if (!ring::full(read, write, rq.mask))
      break;
    if (elapsed_since(start) >= timeout_ms)
      return PCI_ERR_QUEUE_FULL;
    // A gone card reads no request any more: its ring stays full.
    if (wait_answer_line(m, 1))
      return PCI_ERR_DEVICE_NOT_FOUND;
  }
  uint8_t *s = ring::slot(rq, write);
  // The sequence is the low 16 bits of the write index, so index 0x10005 gives 5. scan_answers
  // uses it to recognise the matching answer.
  const uint16_t sequence = static_cast<uint16_t>(write);
  // Header bytes 0, 6 and 12 belong to the card.
  std::memcpy(s + offsetof(MAIL_ENTRY_HEADER, cmd), &command, sizeof command);
  std::memcpy(s + offsetof(MAIL_ENTRY_HEADER, length), &length, sizeof length);
  std::memcpy(s + offsetof(MAIL_ENTRY_HEADER, seq), &sequence, sizeof sequence);
  if (length)
    memcpy_fast(s + MAIL_ENTRY_HEADER_SIZE, request, length);
  // The index is published only after header and payload are written, so the card cannot see an
  // entry that is still being filled. The doorbell follows, when there is one to ring.
  ring::store_release(ring::write_word(rq), write + 1);
  if (m.doorbell)
    ring::store_release(m.doorbell, 1);
  *seq = sequence;
  return 0;
}

// One pass over the answer ring. Entries of other sequences are late
// answers of earlier exchanges and are dropped. True when the answer was found.
bool scan_answers(mail_module &m, uint16_t seq, void *answer, uint32_t *answer_length,
                  uint32_t capacity, int *result) {
  mail_ring &an = m.answer;
  uint32_t read = ring::load_acquire(ring::read_word(an));
  const uint32_t write = ring::load_acquire(ring::write_word(an));
  // A sane ring never holds more than mask + 1 entries; do not spin on a
  // corrupt write index.
  for (uint64_t n = 0; read != write && n <= an.mask; ++n, ++read) {
    const uint8_t *s = ring::slot(an, read);
    const MAIL_ENTRY_HEADER h = ring::read_header(s);
    // If the exchange waits for 7 and the ring holds 5, 6 and 7, the first two are dropped one at
    // a time, each freeing its slot, and 7 is delivered.
    if (h.seq != seq) {
      ring::store_release(ring::read_word(an), read + 1);
      continue;
    }
    // The length comes from the card and is checked against the slot first and the caller's
    // capacity second, before any copy. When it is refused the answer is still consumed and
    // answer_length stays at the 0 set by the query.
    if (h.length > ring::payload_room(an)) {
      *result = PCI_ERR_RECV_BUFF_TOO_SMALL;  // a length the slot cannot hold
    } else if (answer && answer_length) {
      if (h.length > capacity) {
        *result = PCI_ERR_RECV_BUFF_TOO_SMALL;
      } else {
        if (h.length)
          memcpy_fast(answer, s + MAIL_ENTRY_HEADER_SIZE, h.length);
        *answer_length = h.length;
        *result = static_cast<int>(h.result);
      }
    } else {
      *result = h.length == 0 ? static_cast<int>(h.result) : PCI_ERR_RECV_BUFF_TOO_SMALL;
    }
    // The slot is given back only after the payload has been copied out; earlier, the card could
    // overwrite it during the copy.
    ring::store_release(ring::read_word(an), read + 1);
    return true;
  }
  return false;
}

bool name_too_long(const char *card_name) {
  // A name of exactly MAIL_FILE_NAME_MAX characters is refused too, which leaves room for the
  // terminator.
  return std::strlen(card_name) >= MAIL_FILE_NAME_MAX;
}

int send_file_open(mail_module &m, const char *card_name, uint16_t mode, uint32_t timeout_ms) {
  MAIL_FILE_OPEN_REQ req{};
  // The terminator is not copied; it comes from the zeroed request. Callers must have passed the
  // name through name_too_long.
  std::memcpy(req.name, card_name, std::strlen(card_name));
  req.mode = mode;
  return mailbox_query_nolock_ex(&m, MAIL_CMD_FILE_OPEN, &req, sizeof req, nullptr, nullptr,
                                 timeout_ms, nullptr, nullptr);
}

int send_file_close(mail_module &m, uint32_t timeout_ms) {
  return mailbox_query_nolock_ex(&m, MAIL_CMD_FILE_CLOSE, nullptr, 0, nullptr, nullptr,
                                 timeout_ms, nullptr, nullptr);
}

struct file_closer {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// One download attempt: open, chunks, close.
int download_attempt(mail_module &m, const char *local_path, const char *card_name,
                     uint32_t size, MAIL_PROGRESS progress, void *user, uint32_t timeout_ms) {
  // Opened anew for each attempt, so a retry starts from the first byte, matching the card file
  // that is opened again for writing.
  file_ptr f(std::fopen(local_path, "rb"));
  if (!f)
    return PCI_ECAT_CANNOT_OPEN_FILE;
  int st = send_file_open(m, card_name, MAIL_FILE_MODE_WRITE, timeout_ms);
  if (st != 0)
    return st;
  uint32_t count = 0;
  // An empty file skips the loop and is just opened and closed on the card. Other files go in
  // chunks of up to MAIL_STAGING_SIZE bytes through m.buffer.
  while (count < size) {
    const size_t n = std::fread(m.buffer, 1, MAIL_STAGING_SIZE, f.get());
    // Shrank (short read) or grew (more than announced): the card would get
    // a file that never existed.
    if (n == 0 || n > size - count) {
      st = PCI_ECAT_GENERAL_ERROR;
      break;
    }
    st = mailbox_query_nolock_ex(&m, MAIL_CMD_FILE_WRITE, m.buffer, static_cast<uint32_t>(n),
                                 nullptr, nullptr, timeout_ms, nullptr, nullptr);
    if (st != 0)
      break;
    count += static_cast<uint32_t>(n);
    report(progress, user, count == size ? 1.0f : static_cast<float>(count) / size);
  }
  send_file_close(m, timeout_ms);  // its result does not matter
  return st;
}

}  // namespace

extern "C" {

uint32_t mailbox_progress_step(uint32_t timeout_ms, uint32_t elapsed_ms) {
  if (timeout_ms == 0 || elapsed_ms >= timeout_ms)
    return timeout_ms;
  const double t = timeout_ms;
  // A logarithmic curve: fast at first, then slower, reaching timeout_ms only at the end. For a
  // time-out of 99 and 9 elapsed it is 99 * ln 10 / ln 100 = 49.5, cut to 49.
  return static_cast<uint32_t>(std::trunc(t * std::log(elapsed_ms + 1.0) / std::log(t + 1.0)));
}

int mailbox_init(mail_module *m, ravn_lock_t *mutex, const board_node *board,
                 const mail_ring *request, const mail_ring *answer, uint32_t *doorbell,
                 uint32_t irq) {
  m->mutex = mutex;
  m->mutex2 = nullptr;
  m->board = board;
  // The ring descriptions are copied, so the caller's may be temporary. Lock, board and doorbell
  // are only borrowed and must stay valid as long as the module is used.
  m->request = *request;
  m->answer = *answer;
  m->doorbell = doorbell;
  m->irq = irq;
  return 0;
}

void mailbox_close(mail_module *) {}

int mailbox_init_from_block(mail_module *m, ravn_lock_t *mutex, const board_node *board,
                            uint8_t *block, uint64_t span, uint32_t request_desc,
                            uint32_t answer_desc, uint32_t *doorbell, uint32_t irq) {
  mail_ring request, answer;
  // Both descriptors must yield a ring before the module is touched; on failure it keeps its
  // previous contents.
  if (mailbox_ring_from_desc(block, span, request_desc, &request) != 0 ||
      mailbox_ring_from_desc(block, span, answer_desc, &answer) != 0)
    return PCI_ECAT_GENERAL_ERROR;
  return mailbox_init(m, mutex, board, &request, &answer, doorbell, irq);
}

int mailbox_query_nolock_ex(mail_module *m, uint16_t command, const void *request,
                            uint32_t request_length, void *answer, uint32_t *answer_length,
                            uint32_t timeout_ms, MAIL_PROGRESS progress, void *user) {
  // The capacity is saved before the length is set to 0, so every early failure reports an empty
  // answer.
  const uint32_t capacity = answer_length ? *answer_length : 0;
  if (answer_length)
    *answer_length = 0;
  if (!m || (!request && request_length))
    return PCI_ECAT_INVALID_ARGUMENT;

  uint16_t seq = 0;
  if (const int st = post_request(*m, command, request, request_length, timeout_ms, &seq))
    return st;

  // The clock starts again after the request is posted. Waiting for room and waiting for the
  // answer each get the full timeout_ms.
  const int64_t start = get_tick_ms();
  for (;;) {
    int result = 0;
    // The ring is scanned before the time is checked, so even a time-out of 0 looks once. That
    // check also returns before the division by timeout_ms below.
    if (scan_answers(*m, seq, answer, answer_length, capacity, &result)) {
      report(progress, user, 1.0f);
      return result;
    }
    const uint32_t e = elapsed_since(start);
    if (e >= timeout_ms) {
      report(progress, user, 1.0f);
      return PCI_ERR_RECV_TIMEOUT;
    }
    report(progress, user,
           static_cast<float>(mailbox_progress_step(timeout_ms, e)) / static_cast<float>(timeout_ms));
    // The last slice is cut to the time left: with a time-out of 100 ms and 80 elapsed it waits 20
    // ms, not 40.
    if (wait_answer_line(*m, std::min(kAnswerSliceMs, timeout_ms - e))) {
      report(progress, user, 1.0f);
      return PCI_ERR_DEVICE_NOT_FOUND;
    }
  }
}

int mailbox_query_ex(mail_module *m, uint16_t command, const void *request,
                     uint32_t request_length, void *answer, uint32_t *answer_length,
                     uint32_t timeout_ms, MAIL_PROGRESS progress, void *user) {
  // Without the lock another process could interleave its entries with ours.
  const int locked = !m ? PCI_ECAT_INVALID_ARGUMENT
                     : !m->mutex || driverLock(m->mutex) != 0 ? PCI_ECAT_GENERAL_ERROR
                                                              : 0;
  if (locked != 0) {
    if (answer_length)
      *answer_length = 0;
    return locked;
  }
  const int st = mailbox_query_nolock_ex(m, command, request, request_length, answer,
                                         answer_length, timeout_ms, progress, user);
  driverUnlock(m->mutex);
  return st;
}

int mailbox_file_download_nolock(mail_module *m, const char *local_path, const char *card_name,
                                 MAIL_PROGRESS progress, void *user, uint32_t timeout_ms) {
  if (!m || !local_path || !card_name)
    return PCI_ECAT_INVALID_ARGUMENT;
  if (name_too_long(card_name))
    return PCI_ERR_NAME_TOO_LONG;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(local_path, ec);
  if (ec)
    return PCI_ECAT_CANNOT_OPEN_FILE;
  // The size travels nowhere, but the chunk loop counts in 32 bits.
  if (size > UINT32_MAX)
    return PCI_ERR_FILE_TOO_BIG;
  int st = 0;
  // Each failure is retried from the start, up to five attempts, and the last status is returned.
  // The reported progress can therefore jump back.
  for (int attempt = 0; attempt < 5; ++attempt) {
    st = download_attempt(*m, local_path, card_name, static_cast<uint32_t>(size), progress, user,
                          timeout_ms);
    if (st == 0)
      return 0;
  }
  return st;
}

int mailbox_file_upload_nolock(mail_module *m, const char *local_path, const char *card_name,
                               MAIL_PROGRESS progress, void *user, uint32_t timeout_ms) {
  if (!m || !local_path || !card_name)
    return PCI_ECAT_INVALID_ARGUMENT;
  if (name_too_long(card_name))
    return PCI_ERR_NAME_TOO_LONG;
  // Emptied on open, so a shorter card file leaves no old tail; 0666 before
  // the umask like any other data file.
  file_ptr f(std::fopen(local_path, "wb"));
  if (!f)
    return PCI_ECAT_CANNOT_OPEN_FILE;
  int st = send_file_open(*m, card_name, MAIL_FILE_MODE_READ, timeout_ms);
  if (st != 0)
    return st;

  uint32_t size = 0, got = sizeof size;
  st = mailbox_query_nolock_ex(m, MAIL_CMD_FILE_SIZE, nullptr, 0, &size, &got, timeout_ms,
                               nullptr, nullptr);
  // A size of the wrong length would be partly unset, so the transfer loop is not entered with it.
  if (st == 0 && got != sizeof size)
    st = PCI_ECAT_GENERAL_ERROR;
  uint32_t count = 0;
  while (st == 0 && count < size) {
    const uint32_t want = MAIL_STAGING_SIZE;
    uint32_t n = MAIL_STAGING_SIZE;
    st = mailbox_query_nolock_ex(m, MAIL_CMD_FILE_READ, &want, sizeof want, m->buffer, &n,
                                 timeout_ms, nullptr, nullptr);
    if (st != 0)
      break;
    // The card announced more than it has: stop rather than ask forever.
    if (n == 0) {
      st = PCI_ECAT_GENERAL_ERROR;
      break;
    }
    if (std::fwrite(m->buffer, 1, n, f.get()) != n) {
      st = kCannotWriteFile;
      break;
    }
    count = n > size - count ? size : count + n;
    report(progress, user, count == size ? 1.0f : static_cast<float>(count) / size);
  }
  // Sent after a failed transfer as well, so the card's file does not stay open. Unlike in a
  // download its result counts, but only if nothing failed before.
  const int close_st = send_file_close(*m, timeout_ms);
  if (st == 0)
    st = close_st;
  // Closed by hand because buffered data may reach the disk only now, and a full disk shows up
  // here. release() stops the owner from closing the file a second time.
  if (std::fclose(f.release()) != 0 && st == 0)
    st = kCannotWriteFile;
  return st;
}

int mail_channel_open(mail_channel *c, const board_node *board, uint32_t channel_no) {
  if (!c || !board)
    return PCI_ECAT_INVALID_ARGUMENT;
  const uint64_t block_offset = mailbox_block_offset(channel_no);
  // Both BARs must be mapped and reach far enough before a pointer is formed. The strict
  // comparison on BAR 2 keeps span below above zero.
  if (channel_no >= MAILBOX_CHANNEL_COUNT || !board->vBarPtr[1] || !board->vBarPtr[2] ||
      board->bar_size[2] <= block_offset || board->bar_size[1] < MAIL_DOORBELL_CH1 + 4)
    return PCI_ERR_INVALID_CHANNEL;
  ravn_lock_t *high_lock = getMutex_mailbox(board->board_no, channel_no, 0);
  ravn_lock_t *low_lock = getMutex_mailbox(board->board_no, channel_no, 1);
  if (!high_lock || !low_lock)
    return PCI_ECAT_GENERAL_ERROR;
  uint8_t *block = static_cast<uint8_t *>(board->vBarPtr[2]) + block_offset;
  const uint64_t span = board->bar_size[2] - block_offset;
  auto *doorbell = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(board->vBarPtr[1]) +
                                                mail_doorbell_offset(channel_no));
  const uint32_t lines = channel_no * RAVN_IRQ_CHANNEL_STRIDE;
  c->block = block;
  // Both modules share the channel's block and doorbell but have their own descriptors, lock and
  // interrupt line. If the low one fails there is nothing to undo, since a module owns no
  // resources.
  int st = mailbox_init_from_block(&c->high, high_lock, board, block, span,
                                   MAIL_DESC_HIGH_REQUEST, MAIL_DESC_HIGH_ANSWER, doorbell,
                                   lines + RAVN_IRQ_HIGH_MAILBOX);
  if (st == 0)
    st = mailbox_init_from_block(&c->low, low_lock, board, block, span, MAIL_DESC_LOW_REQUEST,
                                 MAIL_DESC_LOW_ANSWER, doorbell, lines + RAVN_IRQ_LOW_MAILBOX);
  return st;
}

int pcie_pkt_send(ECAT_HANDLE h, uint16_t command, const void *request, uint32_t length,
                  void *answer, uint32_t *answer_length) {
  mail_channel *c = h ? ecat_handle_mail(h) : nullptr;
  if (!c) {
    if (answer_length)
      *answer_length = 0;
    return PCI_ERR_INVALID_HANDLE;
  }
  // Waits with a fixed 10 seconds instead of the handle's time-out, and takes the high mailbox's
  // lock for the exchange.
  return mailbox_query_ex(&c->high, command, request, length, answer, answer_length,
                          kPktSendTimeoutMs, nullptr, nullptr);
}

void show_fifo_size(ECAT_HANDLE h) {
  mail_channel *c = h ? ecat_handle_mail(h) : nullptr;
  if (!c)
    return;
  // Prints raw indices, which keep counting past the ring size; equal values mean an empty ring.
  // No lock is taken, so the numbers can move while they are printed.
  auto line = [](const char *dir, const mail_ring &r) {
    std::printf("<%s>p tr_w:%d ptr_r:%d \r\n", dir,
                static_cast<int>(ring::load_acquire(ring::write_word(r))),
                static_cast<int>(ring::load_acquire(ring::read_word(r))));
  };
  std::printf("mail_module_h: \r");
  line("miso", c->high.answer);
  line("mosi", c->high.request);
  std::printf("mail_module_l: \r");
  line("miso", c->low.answer);
  line("mosi", c->low.request);
  std::fflush(stdout);
}

}  // extern "C"
