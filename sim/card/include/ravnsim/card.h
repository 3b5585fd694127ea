// Stand-in for the card firmware: creates the simulated boards, lays out each
// channel's mailbox block, serves the high and low request rings of every
// channel (board commands arrive on channel 0's low ring) through a
// dispatcher over the MAIL_CMD table, keeps a file store per channel, records
// what it received and injects faults on request.
//
// A card runs in-process (tests) or inside cardsimd; the control interface
// (control.h) reaches it from outside.
#pragma once

#include <ravn/layout/mailbox.h>
#include <ravnsim/folder_lock.h>
#include <ravnsim/simdir.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravnsim::card {

// ---- geometry of the rings ----------------------------------------------------------

struct ring_geometry {
  uint32_t unit = MAIL_FILE_UNIT;  // bytes per slot, header included
  uint32_t mask = 0;               // slot count - 1
  uint32_t start = 0;              // initial read = write index
};

struct channel_geometry {
  ring_geometry high_request, high_answer, low_request, low_answer;
  // Card-to-host socket payloads stay within 2048 bytes.
  ring_geometry sock_card_to_host{0x410, 31, 0};
  ring_geometry sock_host_to_card{0x410, 31, 0};
};

// The rings of a block end before the channel's process-data block.
inline constexpr uint32_t MAILBOX_BLOCK_LIMIT = MAILBOX_BLOCK_SIZE;

// Writes a channel's mailbox block: version word, six descriptors and their
// index pairs. Index pairs and entry areas follow each other from
// MAIL_INDEX_HIGH_REQUEST on, so the default geometry puts them where the
// real card does. False (and a reason) when the rings do not fit in span.
bool layout_block(uint8_t *block, size_t span, const channel_geometry &geometry,
                  std::string *error = nullptr);

// ---- requests, replies and the dispatcher -------------------------------------------

enum class ring_id : uint8_t { high = 0, low = 1 };
const char *ring_name(ring_id r);
std::optional<ring_id> parse_ring(std::string_view text);

struct request {
  unsigned board = 0;
  unsigned channel = 0;
  ring_id ring = ring_id::high;
  uint16_t cmd = 0;
  uint16_t seq = 0;
  std::vector<uint8_t> payload;
  uint32_t answer_room = 0;  // largest payload the answer ring carries
};

struct reply {
  uint32_t result = 0;
  std::vector<uint8_t> data = {};
};

// Helpers for handlers: a bare status, an answer holding one value, and a
// fixed-size field of the request (absent when the payload is too short).
inline reply status(uint32_t result) { return reply{result, {}}; }

template <typename T>
reply value(T v) {
  reply r;
  r.data.resize(sizeof v);
  std::memcpy(r.data.data(), &v, sizeof v);
  return r;
}

template <typename T>
std::optional<T> arg(const request &req, size_t at = 0) {
  if (req.payload.size() < at + sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, req.payload.data() + at, sizeof v);
  return v;
}

// Card result codes the stand-in answers with.
inline constexpr uint32_t CARD_OK = 0;
inline constexpr uint32_t CARD_INVALID_ARGUMENT = 0x8002;
inline constexpr uint32_t CARD_GENERAL_ERROR = 0x8003;
inline constexpr uint32_t CARD_NOT_IMPLEMENTED = 0x8004;
inline constexpr uint32_t CARD_BUFFER_LIMIT = 0x8027;
inline constexpr uint32_t CARD_CANNOT_OPEN_FILE = 0x8050;
inline constexpr uint32_t CARD_CANNOT_WRITE_FILE = 0x8051;

class channel;
using handler = std::function<reply(channel &, const request &)>;

// Handlers by command code. Later parts of the stand-in add theirs with on();
// a code without a handler answers CARD_NOT_IMPLEMENTED.
class dispatcher {
 public:
  void on(uint16_t cmd, handler h);
  void remove(uint16_t cmd);
  bool has(uint16_t cmd) const;
  reply dispatch(channel &ch, const request &req) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const handler>> table_ =
      std::vector<std::shared_ptr<const handler>>(MAIL_CMD_MAX + 1);
};

// File commands and the simple queries of this stand-in.
void install_default_handlers(dispatcher &d);

// The card console: the command line of a request (up to its NUL, trailing
// blanks dropped), the default commands ("unknown command" and
// CARD_NOT_IMPLEMENTED for others) and a NUL-terminated text answer.
std::string console_line(const request &req);
reply run_console_command(channel &ch, const request &req);
reply console_text(std::string_view s);

// ---- file store ---------------------------------------------------------------------

// A channel's card-side files live in one folder; names that would leave it
// (separators, "." and "..", control characters, empty or too long) resolve
// to nothing.
class file_store {
 public:
  explicit file_store(std::filesystem::path root);
  const std::filesystem::path &root() const { return root_; }
  std::optional<std::filesystem::path> resolve(std::string_view name) const;

 private:
  std::filesystem::path root_;
};

// ---- faults and captures ------------------------------------------------------------

struct fault {
  enum class kind {
    no_answer,    // take the request, never answer
    stale_first,  // answer once with the previous sequence, then normally
    oversized,    // answer with a length larger than the answer slot
    delay,        // answer after delay_ms
    result,       // answer result (and data) without running the handler
  };
  kind what = kind::no_answer;
  uint16_t cmd = 0;    // 0: any command
  uint32_t count = 1;  // requests it applies to
  uint32_t delay_ms = 0;
  uint32_t result = 0;
  std::vector<uint8_t> data = {};
};
std::optional<fault::kind> parse_fault_kind(std::string_view text);

struct captured {
  ring_id ring = ring_id::high;
  uint16_t cmd = 0;
  uint16_t seq = 0;
  uint32_t length = 0;          // as the header said
  std::vector<uint8_t> payload; // up to the capture limit
  bool header_ok = true;        // sequence = read index, length fits the slot
  bool ring_ok = true;          // the command belongs on this ring
};

// ---- channels and the card ----------------------------------------------------------

struct card_ring {
  uint32_t *index = nullptr;  // {read, write}
  uint8_t *entries = nullptr;
  uint32_t unit = 0;
  uint32_t mask = 0;
};

class ring_server;
class card;

class channel {
 public:
  // span: the bytes from block on that the rings may occupy.
  channel(card &owner, unsigned board, unsigned index, uint8_t *block, size_t span,
          std::filesystem::path files);
  ~channel();
  channel(const channel &) = delete;
  channel &operator=(const channel &) = delete;

  unsigned board_no() const { return board_; }
  unsigned index() const { return index_; }
  uint8_t *block() const { return block_; }
  size_t span() const { return span_; }
  card &owner() const { return owner_; }
  file_store &files() { return files_; }

  // Rings as their descriptors in the block place them; none when a descriptor is
  // malformed or reaches past the span (the host can write the block).
  std::optional<card_ring> request_ring(ring_id r) const;
  std::optional<card_ring> answer_ring(ring_id r) const;
  // False while a ring is not served: its servers are stopped, or its descriptors
  // failed the check when they started.
  bool serving(ring_id r) const;

  // The card file a ring's file commands work on; -1 when none is open.
  int &open_file(ring_id r) { return open_file_[static_cast<int>(r)]; }

  // Stops taking requests from a ring (they wait in it) until resumed. Returns
  // once a request being taken is answered: what comes after waits.
  void pause(ring_id r);
  void resume(ring_id r);
  bool paused(ring_id r) const;
  // The ring's server around taking a request: false when the ring is paused.
  bool begin_taking(ring_id r);
  void end_taking(ring_id r);

  void inject(ring_id r, const fault &f);
  void clear_faults();
  std::optional<fault> take_fault(ring_id r, uint16_t cmd);

  void capture(captured c);
  std::vector<captured> captures() const;
  void clear_captures();

  // The card's time-out test switch: while on, requests are taken and dropped.
  std::atomic<bool> timeout_trigger{false};
  // Words the simple queries read and write.
  std::atomic<uint32_t> ready_lost_timeout{0};
  std::atomic<uint32_t> auto_clear{0};

  void start_servers();
  void stop_servers();

 private:
  card &owner_;
  unsigned board_, index_;
  uint8_t *block_;
  size_t span_;
  file_store files_;
  int open_file_[2] = {-1, -1};
  std::atomic<bool> paused_[2] = {false, false};
  std::atomic<bool> taking_[2] = {false, false};
  mutable std::mutex mutex_;
  std::deque<fault> faults_[2];
  std::deque<captured> captures_;
  std::unique_ptr<ring_server> servers_[2];
};

// A board that passes every host version check.
board_spec default_board(unsigned alias = 0);

class backend;
struct backend_context;
// Makes a channel's back-end (backend.h); the scripted one when empty.
using backend_factory = std::function<std::unique_ptr<backend>(const backend_context &)>;

struct card_options {
  std::string dir;                  // simulated driver directory (RAVN_SIM_DIR)
  std::vector<board_spec> boards = {default_board()};
  channel_geometry geometry;        // every channel of every board
  std::string driver_version = "1.2.0";
  bool busy_poll = false;           // spin on the request rings instead of sleeping
  uint32_t poll_us = 100;           // sleep between polls otherwise
  size_t capture_limit = 1024;      // payload bytes kept per captured request
  size_t capture_entries = 16384;   // requests kept; the oldest go first
  backend_factory backends;          // one back-end per channel
};

inline constexpr uint32_t CARD_CONFIG_VERSION = 0x07060000;
inline constexpr uint32_t CARD_CONFIG_VERSION_OFFSET = 4;
inline constexpr uint32_t CARD_PDO_VERSION = 0x00060000;
inline constexpr uint32_t CARD_PDO_OFFSET = 0xC5248;  // from the channel's BAR2 base

class card {
 public:
  static constexpr unsigned MAX_BOARDS = 16;
  // Creates the boards in options.dir, lays out every channel and starts the
  // ring servers. Null (and a reason) on failure.
  static std::unique_ptr<card> start(card_options options, std::string *error = nullptr);
  ~card();
  card(const card &) = delete;
  card &operator=(const card &) = delete;

  const card_options &options() const { return options_; }
  unsigned board_count() const { return static_cast<unsigned>(boards_.size()); }
  unsigned channel_count(unsigned board) const;
  channel &at(unsigned board, unsigned ch);
  board_files &files(unsigned board) { return *boards_[board]; }
  dispatcher &commands() { return commands_; }

  void raise_irq(unsigned board, unsigned line);
  // The board leaves the bus: its ring servers, socket relays, heartbeat and
  // process-image engines stop, then every BAR reads 0xFF as on a board that
  // is gone. There is no way back.
  void unplug(unsigned board);
  bool unplugged(unsigned board) const;
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  void stop();

 private:
  explicit card(card_options options) : options_(std::move(options)) {}
  card_options options_;
  // Held for the card's life: one card per folder.
  std::unique_ptr<folder_lock> folder_;
  dispatcher commands_;
  std::vector<std::unique_ptr<board_files>> boards_;
  std::vector<std::vector<std::unique_ptr<channel>>> channels_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> unplugged_[MAX_BOARDS] = {};
};

}  // namespace ravnsim::card
