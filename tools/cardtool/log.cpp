#include "log.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "help.h"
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

}  // namespace

bool log_always_word(const char *word) {
  return std::strncmp(word, "-a", 2) == 0 || std::strncmp(word, "--always", 8) == 0;
}

std::unique_ptr<dexo::fifo_basic> bind_card_log(uint8_t *block, size_t block_size,
                                                std::string *refusal) {
  const int64_t at = LOG_FIFO_HEADER_OFFSET;
  if (block_size < at + sizeof(dexo_fifo_shared_hdr_t)) {
    *refusal = refuse("header offset", static_cast<uint64_t>(at));
    return nullptr;
  }
  // One snapshot of the header: the card could change it while it is checked.
  dexo_fifo_shared_hdr_t h;
  for (size_t i = 0; i < sizeof h; ++i)
    reinterpret_cast<uint8_t *>(&h)[i] =
        std::atomic_ref<uint8_t>(block[at + i]).load(std::memory_order_acquire);

  if (h.element_size != LOG_RECORD_SIZE) {
    *refusal = refuse("element size", h.element_size);
    return nullptr;
  }
  const auto kind = dexo::fifo_kind_of_magic(h.magic);
  if (!kind) {
    *refusal = refuse("magic", h.magic);
    return nullptr;
  }
  if (h.counter_size != dexo::fifo_counter_size(*kind)) {
    *refusal = refuse("counter size", h.counter_size);
    return nullptr;
  }
  const uint64_t slots = h.slot_count;
  if (slots == 0 || (slots & (slots - 1)) != 0) {
    *refusal = refuse("slot count", slots);
    return nullptr;
  }
  int64_t buffer = 0, counters = 0, states = 0;
  const uint64_t records = slots * LOG_RECORD_SIZE;
  if (!inside(at, h.buffer_offset, records, block_size, &buffer)) {
    *refusal = refuse("buffer offset", static_cast<uint64_t>(h.buffer_offset));
    return nullptr;
  }
  // The multi reader claims records through their slot states.
  if (h.state_stride != 0 || dexo::fifo_needs_states(*kind)) {
    if (h.state_stride == 0 ||
        !inside(at, h.buffer_offset + static_cast<int64_t>(records), slots * h.state_stride,
                block_size, &states)) {
      *refusal = refuse("state stride", h.state_stride);
      return nullptr;
    }
  }
  // Counters are shared words: whole and aligned inside the block.
  if (!inside(at, h.counter_offset, h.counter_size, block_size, &counters) || counters % 4 != 0) {
    *refusal = refuse("counter offset", static_cast<uint64_t>(h.counter_offset));
    return nullptr;
  }
  return dexo::bind_log_fifo(*kind, block + buffer, h.state_stride ? block + states : nullptr,
                             reinterpret_cast<uint32_t *>(block + counters),
                             static_cast<uint32_t>(slots - 1), h.state_stride);
}

void print_card_log(dexo::fifo_basic &fifo, bool always, FILE *out) {
  dexo::fifo_observer observer = fifo.on_get_observer();
  const dexo::fifo_slave reader = fifo.on_get_slave(observer, typeid(dexo::log_buffer<127>));
  char text[LOG_RECORD_TEXT_MAX];
  for (;;) {
    dexo::fifo_span span;
    if (reader.ops->read_lock(reader.context, &span, 1)) {
      const size_t n = dexo::log_record_load(*reader.ops->buffer(reader.context), span.index, text);
      // Non-zero: the writer reused the slot during the copy; the record is dropped.
      if (reader.ops->read_unlock(reader.context, &span) == 0) {
        std::fwrite(text, 1, n, out);
        std::fflush(out);
        continue;
      }
    }
    if (!always)
      break;
    sleep_1ms();
  }
  if (observer.ops && observer.ops->destroy)
    observer.ops->destroy(observer.context);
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
  const int rc = EcatOpenEx(&ecat_dev_, selector, channel, 1);
  if (rc != 0) {
    ecat_dev_ = nullptr;
    std::fprintf(stderr, "ERROR: EcatOpen open fail(%d):%s\r\n", rc, EcatErrorGetErrorMessage(rc));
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
  auto fifo = cardtool::bind_card_log(block, MAILBOX_BLOCK_SIZE, &refusal);
  if (!fifo) {
    std::fputs(refusal.c_str(), stderr);
    return;
  }
  cardtool::print_card_log(*fifo, always, stdout);
  status_ = 0;
}
