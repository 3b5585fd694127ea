#include "log.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "help.h"
#include "driver_check.h"
#include "strict_args.h"
#include "ravn/api_board.h"
#include "ravn/api_status.h"
#include "ravn/layout/logfifo.h"
#include "ravn/layout/mailbox.h"

namespace cardtool {

namespace {

char program_name[] = "./program";

void sleep_1ms() {
  timespec left{0, 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Whether [header + offset, + length) lies inside the block; 64-bit
// arithmetic, the offset may be negative.
bool inside(int64_t header_at, int64_t offset, uint64_t length, size_t block_size,
            int64_t *start) {
  if (offset < -header_at || offset > static_cast<int64_t>(block_size))
    return false;
  *start = header_at + offset;
  return static_cast<uint64_t>(*start) + length <= block_size;
}

std::string refuse(const char *field, uint64_t value) {
  char line[128];
  std::snprintf(line, sizeof line, "ERROR: log fifo header: %s(0x%" PRIX64 ") is invalid.\r\n",
                field, value);
  return line;
}

struct area {
  int64_t start;
  uint64_t length;
};
bool overlap(const area &a, const area &b) {
  return a.length != 0 && b.length != 0 && a.start < b.start + static_cast<int64_t>(b.length) &&
         b.start < a.start + static_cast<int64_t>(a.length);
}

// The two counts whose distance bounds what a reader takes, loaded in the
// order the writers move them, so a writer's step between the loads cannot
// make a sound ring look broken: {write, read} from read to write, and for
// the override kinds the writers' claimed and committed from claimed on.
bool counters_sound(const card_log &log, std::string *refusal) {
  const bool override_kind = log.fifo->kind() == dexo::fifo_kind::override_simple ||
                             log.fifo->kind() == dexo::fifo_kind::override_multi;
  const int first = override_kind ? 0 : 1;
  const uint32_t earlier =
      std::atomic_ref<uint32_t>(log.counters[first]).load(std::memory_order_acquire);
  const uint32_t later =
      std::atomic_ref<uint32_t>(log.counters[1 - first]).load(std::memory_order_acquire);
  const uint32_t ahead = override_kind ? earlier : later, behind = override_kind ? later : earlier;
  // A committed count past the claimed one is a writer between the loads.
  if (override_kind ? static_cast<int32_t>(ahead - behind) <= static_cast<int32_t>(log.slots)
                    : ahead - behind <= log.slots)
    return true;
  char line[160];
  std::snprintf(line, sizeof line,
                "ERROR: log fifo counters: %s(0x%" PRIX32 ") - %s(0x%" PRIX32
                ") is above the slot count(%" PRIu32 "), the fifo is broken.\r\n",
                override_kind ? "claimed" : "write", ahead, override_kind ? "committed" : "read",
                behind, log.slots);
  *refusal = line;
  return false;
}

}  // namespace

bool log_always_word(const char *word) {
  return std::strncmp(word, "-a", 2) == 0 || std::strncmp(word, "--always", 8) == 0;
}

card_log bind_card_log(uint8_t *block, size_t block_size, std::string *refusal) {
  const int64_t at = LOG_FIFO_HEADER_OFFSET;
  if (block_size < at + sizeof(dexo_fifo_shared_hdr_t)) {
    *refusal = refuse("header offset", static_cast<uint64_t>(at));
    return {};
  }
  // One snapshot of the header: the card could change it while it is checked.
  dexo_fifo_shared_hdr_t h;
  for (size_t i = 0; i < sizeof h; ++i)
    reinterpret_cast<uint8_t *>(&h)[i] =
        std::atomic_ref<uint8_t>(block[at + i]).load(std::memory_order_acquire);

  if (h.element_size != LOG_RECORD_SIZE) {
    *refusal = refuse("element size", h.element_size);
    return {};
  }
  const auto kind = dexo::fifo_kind_of_magic(h.magic);
  if (!kind) {
    *refusal = refuse("magic", h.magic);
    return {};
  }
  if (h.counter_size != dexo::fifo_counter_size(*kind)) {
    *refusal = refuse("counter size", h.counter_size);
    return {};
  }
  const uint64_t slots = h.slot_count;
  if (slots == 0 || (slots & (slots - 1)) != 0) {
    *refusal = refuse("slot count", slots);
    return {};
  }
  // Every area lies inside the block, and none on the header or on another:
  // the reader writes its counter, and a record written over the header or
  // the counters would garble them.
  const area header{at, sizeof(dexo_fifo_shared_hdr_t)};
  area buffer{0, slots * LOG_RECORD_SIZE}, states{0, 0}, counters{0, h.counter_size};
  if (!inside(at, h.buffer_offset, buffer.length, block_size, &buffer.start) ||
      overlap(buffer, header)) {
    *refusal = refuse("buffer offset", static_cast<uint64_t>(h.buffer_offset));
    return {};
  }
  // The multi reader claims records through their slot states.
  if (h.state_stride != 0 || dexo::fifo_needs_states(*kind)) {
    states.length = slots * h.state_stride;
    if (h.state_stride == 0 ||
        !inside(at, h.buffer_offset + static_cast<int64_t>(buffer.length), states.length,
                block_size, &states.start) ||
        overlap(states, header)) {
      *refusal = refuse("state stride", h.state_stride);
      return {};
    }
  }
  // Counters are shared words: whole and aligned inside the block.
  if (!inside(at, h.counter_offset, h.counter_size, block_size, &counters.start) ||
      counters.start % 4 != 0 || overlap(counters, header) || overlap(counters, buffer) ||
      overlap(counters, states)) {
    *refusal = refuse("counter offset", static_cast<uint64_t>(h.counter_offset));
    return {};
  }
  card_log log;
  log.counters = reinterpret_cast<uint32_t *>(block + counters.start);
  log.slots = static_cast<uint32_t>(slots);
  log.fifo = dexo::bind_log_fifo(*kind, block + buffer.start,
                                 h.state_stride ? block + states.start : nullptr, log.counters,
                                 static_cast<uint32_t>(slots - 1), h.state_stride);
  return log;
}

bool print_card_log(card_log &log, bool always, FILE *out, std::string *refusal) {
  dexo::fifo_observer observer = log.fifo->on_get_observer();
  const dexo::fifo_slave reader = log.fifo->on_get_slave(observer, typeid(dexo::log_buffer<127>));
  char text[LOG_RECORD_TEXT_MAX];
  bool sound = true;
  // A pass reads at most one ring's worth: a writer that keeps up, or
  // counters that do not hold still, cannot keep a pass going. The counters
  // are checked before every record.
  while (sound) {
    uint32_t taken = 0;
    dexo::fifo_span span;
    while (taken < log.slots && (sound = counters_sound(log, refusal)) &&
           reader.ops->read_lock(reader.context, &span, 1)) {
      ++taken;
      const size_t n = dexo::log_record_load(*reader.ops->buffer(reader.context), span.index, text);
      // Non-zero: the writer reused the slot during the copy; the record is dropped.
      if (reader.ops->read_unlock(reader.context, &span) == 0) {
        std::fwrite(text, 1, n, out);
        std::fflush(out);
      }
    }
    if (!always || !sound)
      break;
    if (taken < log.slots)
      sleep_1ms();
  }
  if (observer.ops && observer.ops->destroy)
    observer.ops->destroy(observer.context);
  return sound;
}

}  // namespace cardtool

void pcie_log::helpString(char **argv) {
  cardtool::print_help_block(stdout, *cardtool::help_block_of("log"), argv[0]);
}

pcie_log::pcie_log(int argc, char **argv) {
  char *program[] = {cardtool::program_name, nullptr};
  if (argc < 3) {
    cardtool::print_help_block(stderr, *cardtool::help_block_of("log"), program[0]);
    std::fputs("\r\n", stderr);
    throw tool_args::usage_error("log needs <alias> <channel>");
  }
  const uint32_t alias = tool_args::alias(argv[1]);
  const uint32_t channel = tool_args::channel(argv[2]);
  const bool always = argc > 3 && cardtool::log_always_word(argv[3]);

  char selector[10];
  std::snprintf(selector, sizeof selector, "AL%u", alias);
  if (tool_args::report_missing_driver())
    return;
  const int rc = EcatOpenEx(&ecat_dev_, selector, channel, 1);
  if (rc != 0) {
    ecat_dev_ = nullptr;
    if (!tool_args::report_missing_driver())
      std::fprintf(stderr, "ERROR: EcatOpen open fail(%d):%s\r\n", rc,
                   EcatErrorGetErrorMessage(rc));
    return;
  }
  auto *block = static_cast<uint8_t *>(__EcatGetMailBoxPtr(ecat_dev_));
  const uint32_t version = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(block))
                               .load(std::memory_order_acquire) &
                           MAILBOX_CHANNEL_VERSION_MASK;
  if (version < 2) {
    std::fprintf(stderr, "ERROR: Mailbox version(%d) has not log. \r\n", static_cast<int>(version));
    BOARD_INFO info{};
    EcatGetInfo(ecat_dev_, &info);
    std::fprintf(stderr, "Please update software to or late: 1.4.0, Current: %s\r\n", info.version);
    return;
  }
  std::string refusal;
  auto log = cardtool::bind_card_log(block, MAILBOX_BLOCK_SIZE, &refusal);
  if (!log.fifo || !cardtool::print_card_log(log, always, stdout, &refusal)) {
    std::fputs(refusal.c_str(), stderr);
    return;
  }
  status_ = 0;
}
