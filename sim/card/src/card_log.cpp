// The stand-in's log writer.
#include "ravnsim/card_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <ravn/layout/logfifo.h>

namespace ravnsim::card {

namespace {

// The log of one channel. It is held by shared_ptr, so a writer that has looked it up keeps it
// alive even if stop_card_log removes it meanwhile. A writer takes layout shared and then, for the
// single-writer kinds, writer.
struct channel_log {
  const card *owner = nullptr;
  unsigned board = 0;
  // Writers share it; a new layout takes it alone.
  std::shared_mutex layout;
  // The ring servers log from several threads: the single-writer kinds
  // take turns, the multi kinds claim by compare-and-swap.
  std::mutex writer;
  // Null until a layout succeeds, and again after one fails; card_log then returns false.
  std::unique_ptr<dexo::fifo_basic> fifo;
  // Obtained from fifo, so it is usable only as long as that fifo exists. Both are replaced
  // together under the exclusive layout lock.
  dexo::fifo_master master;
};

// The mutex guards just the map. It is not held while a record is written, and it is not
// recursive, so code holding it must not call log_of.
struct registry {
  std::mutex mutex;
  std::map<const channel *, std::shared_ptr<channel_log>> logs;
};

registry &reg() {
  static registry r;
  return r;
}

std::shared_ptr<channel_log> log_of(const channel *ch) {
  registry &r = reg();
  std::lock_guard lock(r.mutex);
  const auto it = r.logs.find(ch);
  return it == r.logs.end() ? nullptr : it->second;
}

// Rounds up to a multiple of eight: 13 becomes 16, and 16 stays 16.
constexpr uint64_t align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

uint32_t load_word(const uint8_t *block, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, block + at, sizeof v);
  return v;
}

// Where the rings the descriptors place end.
uint64_t rings_end(const uint8_t *block) {
  static const uint32_t descriptors[] = {MAIL_DESC_HIGH_ANSWER,      MAIL_DESC_HIGH_REQUEST,
                                         MAIL_DESC_LOW_ANSWER,       MAIL_DESC_LOW_REQUEST,
                                         MAIL_DESC_SOCK_CARD_TO_HOST, MAIL_DESC_SOCK_HOST_TO_CARD};
  // Starts behind the log header, so the log buffer cannot land on the header even if the rings
  // lie below it.
  uint64_t end = LOG_FIFO_HEADER_OFFSET + sizeof(dexo_fifo_shared_hdr_t);
  for (const uint32_t d : descriptors) {
    // A descriptor is read as four words: offset of the indexes, offset of the entries, entry size
    // and mask. Entries at 4096 with size 64 and mask 15 end at 4096 + 16 * 64 = 5120. The 64-bit
    // variables keep mask + 1 from wrapping.
    const uint64_t index = load_word(block, d), entries = load_word(block, d + 4);
    const uint64_t unit = load_word(block, d + 8), mask = load_word(block, d + 12);
    end = std::max({end, index + sizeof(MAIL_RING_INDEX), entries + (mask + 1) * unit});
  }
  return end;
}

}  // namespace

bool log_fifo_layout(channel &ch, const log_fifo_options &o, std::string *error) {
  auto log = log_of(&ch);
  if (!log) {
    if (error)
      *error = "channel has no log";
    return false;
  }
  // Waits for the writers now inside card_log and keeps new ones out while the memory below them
  // is laid out again.
  std::unique_lock hold(log->layout);
  // The old fifo goes before the options are checked. Any failure from here on therefore leaves
  // the channel without a log and its shared header zeroed, not with the former layout.
  log->fifo.reset();
  uint8_t *block = ch.block();
  auto *hdr = reinterpret_cast<dexo_fifo_shared_hdr_t *>(block + LOG_FIFO_HEADER_OFFSET);
  std::memset(hdr, 0, sizeof *hdr);
  const uint64_t slots = o.slots;
  // The fifo gets slots - 1 as a mask, which works only for a power of two. 64 & 63 is 0 and
  // passes; 48 & 47 is 32 and is refused.
  if (slots == 0 || (slots & (slots - 1)) != 0) {
    if (error)
      *error = "slots is a power of two";
    return false;
  }
  // One state byte per slot for the kinds that need states, otherwise none; the state area is then
  // empty and the counters follow the records directly.
  const uint32_t stride = dexo::fifo_needs_states(o.kind) ? 1 : 0;
  const uint64_t buffer = align8(rings_end(block));
  const uint64_t states = buffer + slots * LOG_RECORD_SIZE;
  const uint64_t counters = align8(states + slots * stride);
  const uint64_t end = counters + dexo::fifo_counter_size(o.kind);
  // The end must lie within both the channel's span and the mailbox block.
  if (end > std::min<uint64_t>(ch.span(), MAILBOX_BLOCK_SIZE)) {
    if (error)
      *error = "log fifo does not fit beside the rings";
    return false;
  }
  std::memset(block + buffer, 0, end - buffer);
  auto *words = reinterpret_cast<uint32_t *>(block + counters);
  // Has to follow the memset, which covers the counters too. Both begin at the same value,
  // whatever start is.
  words[0] = words[1] = o.start;
  log->fifo = dexo::bind_log_fifo(o.kind, block + buffer, stride ? block + states : nullptr, words,
                                  static_cast<uint32_t>(slots - 1), stride);
  log->master = log->fifo->on_get_master(typeid(dexo::log_buffer<127>));
  const std::string name = "card log b" + std::to_string(ch.board_no()) + " c" +
                           std::to_string(ch.index());
  // The shared header is filled last. Until then it is zero, so it does not describe buffers that
  // are still being prepared.
  log->fifo->to_shared_hdr(hdr, name.c_str());
  return true;
}

// False when the channel has no log, when its layout failed, or when no slot could be claimed. A
// full log loses the text; nothing waits for room.
bool card_log(channel &ch, std::string_view text) {
  auto log = log_of(&ch);
  if (!log)
    return false;
  std::shared_lock hold(log->layout);
  if (!log->fifo)
    return false;
  // Stays empty for the kinds with states, whose writers may claim slots side by side. It is
  // declared after hold, so it is released before it.
  std::unique_lock<std::mutex> turn;
  if (!dexo::fifo_needs_states(log->fifo->kind()))
    turn = std::unique_lock(log->writer);
  const dexo::fifo_master &m = log->master;
  dexo::fifo_span span;
  // Claims one slot and puts its position in span. Every claim that succeeds must reach the
  // write_unlock below, which completes the record.
  if (!m.ops->write_lock(m.context, &span, 1))
    return false;
  dexo::log_record_store(*m.ops->buffer(m.context), span.index, text);
  m.ops->write_unlock(m.context, &span);
  return true;
}

void card_logf(channel &ch, const char *format, ...) {
  // vsnprintf cuts the text to LOG_RECORD_TEXT_MAX characters and always ends it with a zero, so a
  // long message loses its tail. Whether the record was stored is not reported.
  char line[LOG_RECORD_TEXT_MAX + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  card_log(ch, line);
}

void card_log_board(const card &c, unsigned board, std::string_view text) {
  // The channels are collected under the registry lock and written to after it is released,
  // because card_log takes the same mutex through log_of. A channel whose log is removed in
  // between is skipped, as log_of no longer finds it.
  std::vector<const channel *> targets;
  {
    registry &r = reg();
    std::lock_guard lock(r.mutex);
    for (const auto &[ch, log] : r.logs)
      if (log->owner == &c && log->board == board)
        targets.push_back(ch);
  }
  for (const channel *ch : targets)
    card_log(*const_cast<channel *>(ch), text);
}

void install_card_log(card &c) {
  {
    // Entries are made first, in a block of their own: log_fifo_layout looks the channel up in the
    // registry and would deadlock if the lock were still held.
    registry &r = reg();
    std::lock_guard lock(r.mutex);
    for (unsigned b = 0; b < c.board_count(); ++b)
      for (unsigned n = 0; n < c.channel_count(b); ++n) {
        auto log = std::make_shared<channel_log>();
        log->owner = &c;
        log->board = b;
        r.logs[&c.at(b, n)] = std::move(log);
      }
  }
  for (unsigned b = 0; b < c.board_count(); ++b)
    for (unsigned n = 0; n < c.channel_count(b); ++n)
      log_fifo_layout(c.at(b, n), {});  // a test's large rings leave no room: no log then
}

void stop_card_log(card &c) {
  registry &r = reg();
  std::lock_guard lock(r.mutex);
  // erase returns the next element, so the loop goes on without touching the removed one. Logs of
  // other cards stay, and a second call finds nothing to do.
  for (auto it = r.logs.begin(); it != r.logs.end();)
    it = it->second->owner == &c ? r.logs.erase(it) : std::next(it);
}

// The words must not be empty. nullopt means the command is not one of these two, and
// control_execute goes on to the next test.
std::optional<std::string> log_control(channel &ch, const std::vector<std::string_view> &w) {
  if (w[0] == "log") {
    // The words are joined with single spaces, so "log 0 1 a   b" writes "a b" and a newline.
    // Without any text, just the newline is written.
    std::string line;
    for (size_t i = 3; i < w.size(); ++i)
      line += (i > 3 ? " " : "") + std::string(w[i]);
    line += "\n";
    return card_log(ch, line) ? "ok\n" : "err no log or log full\n";
  }
  if (w[0] != "log-fifo")
    return std::nullopt;
  const auto kind = w.size() > 3 ? dexo::fifo_kind_of_name(w[3]) : std::nullopt;
  if (!kind)
    return "err usage: log-fifo <b> <c> simple|multi|override_simple|override_multi [slots=N] "
           "[start=N]\n";
  log_fifo_options o;
  o.kind = *kind;
  for (size_t i = 4; i < w.size(); ++i) {
    // Without an equals sign key is the whole word and eq is npos; the test below looks at eq
    // first, so the value is not taken from a wrong position.
    const size_t eq = w[i].find('=');
    const std::string_view key = w[i].substr(0, eq);
    uint32_t v = 0;
    if (eq == std::string_view::npos || (key != "slots" && key != "start") ||
        !parse_u32(std::string(w[i].substr(eq + 1)), &v))
      return "err expected slots=N or start=N\n";
    (key == "slots" ? o.slots : o.start) = v;
  }
  std::string error;
  return log_fifo_layout(ch, o, &error) ? "ok\n" : "err " + error + "\n";
}

}  // namespace ravnsim::card
