// The small card stand-in of the Windows tests: boards, mailbox blocks and a ring
// service for the simple queries.
#include "ravnsim/win_card.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "ring_io.h"

namespace ravnsim::win {

namespace {

namespace sc = ravnsim::card;
namespace ring_io = ravnsim::card::ring_io;

// Creates the simulated boards, lays out their mailbox blocks and answers requests from one
// service thread. Start takes the folder, prepares the boards and channels, and launches the
// thread last, so the thread finds both lists complete. The thread polls the high and low request
// rings of each channel in BAR2, puts one answer into the matching answer ring and raises that
// ring's interrupt line. Stop ends the loop and joins the thread, and the destructor does so
// before the boards are released.
template <typename T>
sc::reply value(T v) {
  sc::reply r;
  r.data.resize(sizeof v);
  std::memcpy(r.data.data(), &v, sizeof v);
  return r;
}

}  // namespace

board_spec default_board(unsigned alias) {
  board_spec b;
  b.alias = alias;
  b.serial = "No" + std::to_string(123450 + alias);
  b.fw_version = "1.12.12";
  return b;
}

std::unique_ptr<card> card::start(card_options options, std::string *error) {
  std::unique_ptr<card> c(new card);
  c->options_ = std::move(options);
  const card_options &opt = c->options_;
  // Taken before anything is written, so a second card fails here and leaves the boards of the
  // first alone.
  if (!(c->folder_ = folder_lock::take(opt.dir, error))) return nullptr;
  // The configuration block is marked ready only once the blocks are laid out.
  std::vector<board_spec> specs = opt.boards;
  for (auto &s : specs) s.ready = false;
  if (!create_boards(opt.dir, specs, opt.driver_version, error)) return nullptr;

  for (unsigned b = 0; b < specs.size(); ++b) {
    auto files = board_files::open(opt.dir, b, error);
    if (!files) return nullptr;
    uint8_t *bar2 = files->bar(2);
    const size_t bar2_size = files->bar_size(2);
    if (bar2_size >= sc::CARD_CONFIG_VERSION_OFFSET + 4)
      ring_io::store_release(reinterpret_cast<uint32_t *>(bar2 + sc::CARD_CONFIG_VERSION_OFFSET),
                    sc::CARD_CONFIG_VERSION);
    const unsigned channels = std::min<unsigned>(specs[b].channel_count, MAILBOX_CHANNEL_COUNT);
    for (unsigned ch = 0; ch < channels; ++ch) {
      const size_t offset = mailbox_block_offset(ch);
      const size_t pdo = ch * size_t{MAILBOX_CHANNEL_STRIDE} + sc::CARD_PDO_OFFSET;
      // The version word needs 4 bytes inside BAR2. On failure the half-built card is destroyed,
      // which lets the folder go again.
      if (pdo + 4 > bar2_size) {
        if (error) *error = "BAR2 too small for channel " + std::to_string(ch);
        return nullptr;
      }
      if (!sc::layout_block(bar2 + offset, bar2_size - offset, opt.geometry, error)) return nullptr;
      ring_io::store_release(reinterpret_cast<uint32_t *>(bar2 + pdo), sc::CARD_PDO_VERSION);
      auto state = std::make_unique<channel_state>();
      state->board = b;
      state->index = ch;
      // Points into the BAR of the board files, so a channel must not be used after its board is
      // released.
      state->block = bar2 + offset;
      state->span = std::min<size_t>(bar2_size - offset, sc::MAILBOX_BLOCK_LIMIT);
      c->channels_.push_back(std::move(state));
    }
    // Uses the caller's own flag, so a board asked for as not ready stays that way.
    files->set_ready(opt.boards[b].ready);
    c->boards_.push_back(std::move(files));
  }
  // The raw pointer stays valid when the unique_ptr is handed to the caller, since the card itself
  // does not move.
  c->thread_ = std::jthread([raw = c.get()](std::stop_token st) { raw->run(st); });
  return c;
}

card::~card() { stop(); }

void card::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void card::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The 1 ms sleep comes only after a pass in which no ring had work, so a queue of requests is
    // drained without pauses.
    bool busy = false;
    for (auto &ch : channels_) {
      if (serve(*ch, true)) busy = true;
      if (serve(*ch, false)) busy = true;
    }
    if (!busy) Sleep(1);
  }
}

sc::reply card::answer_for(channel_state &ch, uint16_t cmd, const std::vector<uint8_t> &payload) {
  switch (cmd) {
    case MAIL_CMD_READY_LOST_TIMEOUT_SET: {
      uint32_t v;
      // A payload under 4 bytes is refused and the old timeout stays; bytes beyond the first 4 are
      // ignored.
      if (payload.size() < sizeof v) return sc::reply{sc::CARD_INVALID_ARGUMENT};
      std::memcpy(&v, payload.data(), sizeof v);
      ch.ready_lost_timeout = v;
      return sc::reply{sc::CARD_OK};
    }
    case MAIL_CMD_READY_LOST_TIMEOUT_GET:
      return value(ch.ready_lost_timeout.load());
    case MAIL_CMD_BUS_IS_RUNNING:
      return value(uint32_t{0});
    case MAIL_CMD_FIRMWARE_COMPILE_MSG: {
      const std::string text = "cardsim-win " + options_.boards.at(ch.board).fw_version;
      sc::reply r;
      r.data.assign(text.begin(), text.end());
      r.data.push_back(0);
      return r;
    }
    default:
      return sc::reply{sc::CARD_NOT_IMPLEMENTED};
  }
}

bool card::serve(channel_state &ch, bool high) {
  sc::card_ring req, ans;
  if (!ring_io::ring_at(ch.block, ch.span, high ? MAIL_DESC_HIGH_REQUEST : MAIL_DESC_LOW_REQUEST,
                        &req) ||
      !ring_io::ring_at(ch.block, ch.span, high ? MAIL_DESC_HIGH_ANSWER : MAIL_DESC_LOW_ANSWER,
                        &ans))
    return false;
  // The answer ring must have room; the host drains it while it waits.
  if (ring_io::empty(req) || ring_io::full(ans)) return false;
  ring_io::taken t;
  ring_io::take(req, &t);
  const MAIL_ENTRY_HEADER &h = t.header;
  sc::reply r = h.length > ring_io::payload_room(req) ? sc::reply{sc::CARD_INVALID_ARGUMENT}
                                                      : answer_for(ch, h.cmd, t.payload);
  // An answer too big for the ring is replaced by a bare status, so the host still gets a reply
  // with its sequence number.
  if (r.data.size() > ring_io::payload_room(ans)) r = sc::reply{sc::CARD_BUFFER_LIMIT};
  ring_io::put(ans, h.cmd, h.seq, r);
  // Counted before the interrupt is raised, so a host woken by it already finds the request in
  // served().
  served_.fetch_add(1, std::memory_order_acq_rel);
  boards_[ch.board]->raise_irq(ch.index * RAVN_IRQ_CHANNEL_STRIDE +
                               (high ? RAVN_IRQ_HIGH_MAILBOX : RAVN_IRQ_LOW_MAILBOX));
  return true;
}

}  // namespace ravnsim::win
