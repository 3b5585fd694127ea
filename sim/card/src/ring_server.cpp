/*
 * Serves one request ring with a thread that polls it. Each pass takes an entry, records it in the
 * channel's capture, applies an injected fault if there is one, has the dispatcher build the
 * reply, and puts that on the answer ring before raising the interrupt. The constructor only looks
 * the two rings up; start() launches the thread if both were found, and stop() ends it and waits
 * for it. The stop token is handed down to the waiting loops, so a full answer ring or a long
 * delay does not hold up the shutdown.
 */
#include "ring_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ring_io.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ravnsim::card {

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// The result is only recorded in the capture; serve_one dispatches the command either way. The low
// ring of channel 0 doubles as the board's ring.
bool belongs_on(uint16_t cmd, ring_id ring, unsigned channel) {
  const MAIL_CMD_INFO *info = mail_cmd_info(cmd);
  if (!info)
    return true;  // unknown codes get their answer anyway
  const bool board = ring == ring_id::low && channel == 0;
  switch (info->ring) {
    case MAIL_RING_ANY: return true;
    case MAIL_RING_HIGH: return ring == ring_id::high;
    case MAIL_RING_LOW: return ring == ring_id::low;
    case MAIL_RING_BOARD: return board;
    case MAIL_RING_HIGH_BOARD: return ring == ring_id::high || board;
  }
  return true;
}

}  // namespace

ring_server::ring_server(channel &ch, ring_id id)
    : ch_(ch), id_(id),
      line_(ch.index() * RAVN_IRQ_CHANNEL_STRIDE +
            (id == ring_id::high ? RAVN_IRQ_HIGH_MAILBOX : RAVN_IRQ_LOW_MAILBOX)) {
  const std::optional<card_ring> req = ch.request_ring(id), ans = ch.answer_ring(id);
  rings_ok_ = req && ans;
  if (rings_ok_) {
    req_ = *req;
    ans_ = *ans;
  }
}

ring_server::~ring_server() { stop(); }

void ring_server::start() {
  if (!rings_ok_) {
    std::fprintf(stderr,
                 "cardsim: board %u channel %u: %s ring descriptors are malformed or reach "
                 "outside the mailbox block; the ring is not served\n",
                 ch_.board_no(), ch_.index(), ring_name(id_));
    return;
  }
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void ring_server::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void ring_server::pause_for(std::stop_token stop, uint32_t us) {
  const auto &opt = ch_.owner().options();
  if (opt.busy_poll) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
      cpu_relax();
    return;
  }
  // This sleep does not watch the stop token, so a stop waits until it ends.
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void ring_server::run(std::stop_token stop) {
  const uint32_t poll = std::max<uint32_t>(1, ch_.owner().options().poll_us);
  while (!stop.stop_requested()) {
    bool served = false;
    if (ch_.begin_taking(id_)) {
      served = serve_one(stop);
      ch_.end_taking(id_);
    }
    if (!served) {
      if (ch_.owner().options().busy_poll)
        cpu_relax();
      else
        pause_for(stop, poll);
    }
  }
}

// True means that a request was taken, even if no answer goes out; run() then looks for the next
// one without a pause.
bool ring_server::serve_one(std::stop_token stop) {
  ring_io::taken t;
  if (!ring_io::take(req_, &t))
    return false;
  const MAIL_ENTRY_HEADER &h = t.header;
  const uint32_t room = ring_io::payload_room(req_);
  request req;
  req.board = ch_.board_no();
  req.channel = ch_.index();
  req.ring = id_;
  req.cmd = h.cmd;
  req.seq = h.seq;
  req.answer_room = ring_io::payload_room(ans_);
  req.payload = std::move(t.payload);

  captured c;
  c.ring = id_;
  c.cmd = h.cmd;
  c.seq = h.seq;
  c.length = h.length;
  // The sequence must equal the low 16 bits of the read index: index 0x10002 asks for 2. An
  // overlong request shows only in the header's length, since take() has already cut the payload
  // to the slot.
  c.header_ok = h.seq == static_cast<uint16_t>(t.index) && h.length <= room;
  c.ring_ok = belongs_on(h.cmd, id_, ch_.index());
  const size_t keep = std::min(req.payload.size(), ch_.owner().options().capture_limit);
  c.payload.assign(req.payload.begin(), req.payload.begin() + static_cast<std::ptrdiff_t>(keep));
  const bool header_ok = c.header_ok;
  // Captured before the early returns below, so requests that get no answer are recorded too.
  ch_.capture(std::move(c));

  if (ch_.timeout_trigger && h.cmd != MAIL_CMD_TIMEOUT_TRIGGER_OFF)
    return true;
  const std::optional<fault> f = ch_.take_fault(id_, h.cmd);
  if (f && f->what == fault::kind::no_answer)
    return true;
  // Steps of 1 ms let a stop cut a long delay short.
  if (f && f->what == fault::kind::delay)
    for (uint32_t ms = 0; ms < f->delay_ms && !stop.stop_requested(); ++ms)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

  reply r;
  if (f && f->what == fault::kind::result)
    r = reply{f->result, f->data};
  else if (!header_ok)
    r = reply{CARD_INVALID_ARGUMENT, {}};
  else
    r = ch_.owner().commands().dispatch(ch_, req);
  if (r.data.size() > ring_io::payload_room(ans_))
    r = reply{CARD_BUFFER_LIMIT, {}};

  // The stale answer takes a slot of its own ahead of the real one; for sequence 0 it carries
  // 0xFFFF.
  if (f && f->what == fault::kind::stale_first)
    answer(stop, h.cmd, static_cast<uint16_t>(h.seq - 1), reply{CARD_GENERAL_ERROR, {}}, false);
  answer(stop, h.cmd, h.seq, r, f && f->what == fault::kind::oversized);
  return true;
}

void ring_server::answer(std::stop_token stop, uint16_t cmd, uint16_t seq, const reply &r,
                         bool oversized) {
  // The host drains the answer ring while it waits, so room comes.
  while (ring_io::full(ans_)) {
    if (stop.stop_requested())
      return;
    pause_for(stop, 50);
  }
  // The entry is published before the interrupt, so a host woken by it finds the answer. A stop
  // while the ring is full skips both.
  ring_io::put(ans_, cmd, seq, r, oversized);
  ch_.owner().raise_irq(ch_.board_no(), line_);
}

}  // namespace ravnsim::card
