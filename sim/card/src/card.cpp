// The simulated card: boards, channels and their ring servers.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bus_side.h"
#include "ravnsim/board_side.h"
#include "ravnsim/card_log.h"
#include "ravnsim/card.h"
#include "ring_io.h"
#include "ring_server.h"
#include "service_side.h"
#include "socket_relay.h"

namespace ravnsim::card {

// ---- channel ------------------------------------------------------------------------

channel::channel(card &owner, unsigned board, unsigned index, uint8_t *block, size_t span,
                 std::filesystem::path files)
    : owner_(owner), board_(board), index_(index), block_(block), span_(span),
      files_(std::move(files)) {}

// The servers stop first, so no request is being handled while the descriptors are closed.
// Negative entries are slots without an open file.
channel::~channel() {
  stop_servers();
  for (int &fd : open_file_)
    if (fd >= 0)
      ::close(fd);
}

namespace {
std::optional<card_ring> ring_of(uint8_t *block, size_t span, uint32_t desc_offset) {
  card_ring r;
  if (!ring_io::ring_at(block, span, desc_offset, &r))
    return std::nullopt;
  return r;
}

// An unplugged board's memory reads all ones, as a bus without a device does.
void fill_ones(void *bar, size_t bytes) {
  auto *b = static_cast<uint8_t *>(bar);
  // Whole words are stored when the BAR is aligned, so a concurrent reader sees a word as old or
  // as all ones, not half of each. The byte loop does the rest: with 10 bytes, two words and then
  // bytes 8 and 9.
  size_t at = 0;
  if (reinterpret_cast<uintptr_t>(b) % alignof(uint32_t) == 0)
    for (; at + 4 <= bytes; at += 4)
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(b + at)).store(~0u, std::memory_order_relaxed);
  for (; at < bytes; ++at) std::atomic_ref<uint8_t>(b[at]).store(0xFF, std::memory_order_relaxed);
}
}  // namespace

std::optional<card_ring> channel::request_ring(ring_id r) const {
  return ring_of(block_, span_,
                 r == ring_id::high ? MAIL_DESC_HIGH_REQUEST : MAIL_DESC_LOW_REQUEST);
}

std::optional<card_ring> channel::answer_ring(ring_id r) const {
  return ring_of(block_, span_, r == ring_id::high ? MAIL_DESC_HIGH_ANSWER : MAIL_DESC_LOW_ANSWER);
}

// False before start_servers has created the server, as well as when the server itself says it is
// not serving.
bool channel::serving(ring_id r) const {
  const auto &s = servers_[static_cast<int>(r)];
  return s && s->serving();
}

// On return the server is not in the middle of taking an entry and takes no new one until resume.
// Must not be called between begin_taking and end_taking on the same thread: the loop would wait
// for itself.
void channel::pause(ring_id r) {
  const int i = static_cast<int>(r);
  paused_[i] = true;
  // Either the server sees the flag before it takes, or this sees it taking.
  while (taking_[i])
    std::this_thread::yield();
}
// Sets taking_ before it reads paused_, the mirror image of pause, which sets paused_ before it
// reads taking_. Swapping the two steps on either side would let both go ahead at once. After true
// the caller must call end_taking, or a later pause waits forever; after false it must not take.
bool channel::begin_taking(ring_id r) {
  const int i = static_cast<int>(r);
  taking_[i] = true;
  if (!paused_[i])
    return true;
  taking_[i] = false;
  return false;
}
void channel::end_taking(ring_id r) { taking_[static_cast<int>(r)] = false; }
void channel::resume(ring_id r) { paused_[static_cast<int>(r)] = false; }
bool channel::paused(ring_id r) const { return paused_[static_cast<int>(r)]; }

void channel::inject(ring_id r, const fault &f) {
  std::lock_guard lock(mutex_);
  faults_[static_cast<int>(r)].push_back(f);
}

void channel::clear_faults() {
  std::lock_guard lock(mutex_);
  for (auto &q : faults_)
    q.clear();
}

// The oldest matching fault wins, and a fault with cmd 0 matches every command. With an
// any-command fault queued before one for command 5, command 5 gets the any-command one first.
std::optional<fault> channel::take_fault(ring_id r, uint16_t cmd) {
  std::lock_guard lock(mutex_);
  auto &q = faults_[static_cast<int>(r)];
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (it->cmd != 0 && it->cmd != cmd)
      continue;
    fault f = *it;
    // A count of 3 is handed out three times: it goes to 2, then 1, and is erased on the third.
    // Counts of 0 and 1 both serve once.
    if (it->count <= 1)
      q.erase(it);
    else
      --it->count;
    return f;
  }
  return std::nullopt;
}

// The newest entry goes in before the trim, so capture_entries is the exact upper bound and 0
// keeps nothing.
void channel::capture(captured c) {
  std::lock_guard lock(mutex_);
  captures_.push_back(std::move(c));
  // A long-running daemon keeps only the recent past.
  while (captures_.size() > owner_.options().capture_entries)
    captures_.pop_front();
}

std::vector<captured> channel::captures() const {
  std::lock_guard lock(mutex_);
  return {captures_.begin(), captures_.end()};
}

void channel::clear_captures() {
  std::lock_guard lock(mutex_);
  captures_.clear();
}

void channel::start_servers() {
  for (int r = 0; r < 2; ++r) {
    servers_[r] = std::make_unique<ring_server>(*this, static_cast<ring_id>(r));
    servers_[r]->start();
  }
}

// The server objects are kept, so serving() can still be asked. This runs again from unplug,
// card::stop and the destructor, so stopping a stopped server has to be harmless.
void channel::stop_servers() {
  for (auto &s : servers_)
    if (s)
      s->stop();
}

// ---- card ---------------------------------------------------------------------------

board_spec default_board(unsigned alias) {
  // The serial follows from the alias: alias 3 gives "No123453".
  board_spec b;
  b.alias = alias;
  b.serial = "No" + std::to_string(123450 + alias);
  b.fw_version = "1.12.12";  // enables the requested-state queries
  return b;
}

// Every early return destroys the half-built card, and its destructor calls stop(). So stop() and
// the functions it calls must cope with a card that has few or no channels and no handlers yet.
std::unique_ptr<card> card::start(card_options options, std::string *error) {
  std::unique_ptr<card> c(new card(std::move(options)));
  const card_options &opt = c->options_;
  if (!ensure_folder(opt.dir, error) || !(c->folder_ = folder_lock::take(opt.dir, error)))
    return nullptr;
  // The configuration block is marked ready only once the blocks are laid out.
  std::vector<board_spec> specs = opt.boards;
  for (auto &s : specs)
    s.ready = false;
  // Runs under the folder lock taken above, so the board files are not created before this card
  // holds the folder.
  if (!create_boards(opt.dir, specs, opt.driver_version, error))
    return nullptr;

  for (unsigned b = 0; b < specs.size(); ++b) {
    auto files = board_files::open(opt.dir, b, error);
    if (!files)
      return nullptr;
    uint8_t *bar2 = files->bar(2);
    const size_t bar2_size = files->bar_size(2);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(bar2 + CARD_CONFIG_VERSION_OFFSET))
        .store(CARD_CONFIG_VERSION, std::memory_order_relaxed);
    c->channels_.emplace_back();
    const unsigned channels = std::min<unsigned>(specs[b].channel_count, MAILBOX_CHANNEL_COUNT);
    for (unsigned ch = 0; ch < channels; ++ch) {
      const size_t offset = mailbox_block_offset(ch);
      // Offset of the channel's PDO version word, counted from the start of BAR2 and not from the
      // mailbox block. The four bytes it needs are checked against the BAR size before anything is
      // written for this channel.
      const size_t pdo = ch * size_t{MAILBOX_CHANNEL_STRIDE} + CARD_PDO_OFFSET;
      if (pdo + 4 > bar2_size) {
        if (error)
          *error = "BAR2 too small for channel " + std::to_string(ch);
        return nullptr;
      }
      if (!layout_block(bar2 + offset, bar2_size - offset, opt.geometry, error))
        return nullptr;
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(bar2 + pdo))
          .store(CARD_PDO_VERSION, std::memory_order_relaxed);
      const auto folder = std::filesystem::path(opt.dir) / "card" /
                          ("board" + std::to_string(b)) / ("ch" + std::to_string(ch));
      // The channel may use what is left of BAR2 after its block begins, but no more than
      // MAILBOX_BLOCK_LIMIT.
      const size_t span = std::min<size_t>(bar2_size - offset, MAILBOX_BLOCK_LIMIT);
      c->channels_[b].push_back(
          std::make_unique<channel>(*c, b, ch, bar2 + offset, span, folder));
    }
    // Taken from the caller's options, because the copy in specs was forced to not ready. It
    // follows the channel loop, so a host that waits for the flag finds every block laid out.
    files->set_ready(opt.boards[b].ready);
    c->boards_.push_back(std::move(files));
  }
  // All handlers and the logs are installed before the servers start below, so the first request
  // already finds them. These calls walk the boards and channels, so they need the loop above to
  // be complete.
  install_default_handlers(c->commands_);
  install_board_side(*c);
  install_bus_side(*c, opt.backends);
  install_service_side(*c);
  install_card_log(*c);
  for (auto &board : c->channels_)
    for (auto &ch : board)
      ch->start_servers();
  return c;
}

card::~card() { stop(); }

// Zero for an unknown board, so a caller can test a channel number against it without testing the
// board first.
unsigned card::channel_count(unsigned board) const {
  return board < channels_.size() ? static_cast<unsigned>(channels_[board].size()) : 0;
}

// Throws std::out_of_range for an unknown board or channel.
channel &card::at(unsigned board, unsigned ch) { return *channels_.at(board).at(ch); }

// The board index is not checked; the caller passes a valid one.
void card::raise_irq(unsigned board, unsigned line) { boards_[board]->raise_irq(line); }

void card::unplug(unsigned board) {
  // The exchange lets only the first call through; repeated or concurrent calls return at once,
  // possibly before the first has finished.
  if (board >= boards_.size() || board >= MAX_BOARDS || unplugged_[board].exchange(true))
    return;
  // What uses the board's memory is stopped first: ring servers, socket relays, heartbeat, bus
  // side. Filling the BARs earlier would let them take the ones for ring indexes or write over
  // them.
  for (auto &ch : channels_[board])
    ch->stop_servers();
  stop_socket_relays(*this, board);
  if (const auto side = board_side::of(*this))
    side->unplug(board);
  for (auto &ch : channels_[board])
    if (has_bus_side(*ch))
      bus_of(*ch).stop();
  // The mapping itself stays until the card is destroyed, so pointers into the BARs remain valid.
  board_files &f = *boards_[board];
  // The host's threads and the bus side still read these words atomically.
  for (unsigned n = 0; n < SIM_BARS; ++n)
    fill_ones(f.bar(n), f.bar_size(n));
}

bool card::unplugged(unsigned board) const {
  return board < MAX_BOARDS && unplugged_[board].load();
}

// Runs from the destructor too, so it may be called a second time. The servers go first because
// their handlers can still use the bus side and the log.
void card::stop() {
  stopping_ = true;
  for (auto &board : channels_)
    for (auto &ch : board)
      ch->stop_servers();
  stop_bus_side(*this);
  stop_card_log(*this);
}

}  // namespace ravnsim::card
