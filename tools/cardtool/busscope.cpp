/*
 * Draws a once-a-second text screen of one channel's rings, process-data record and locks, read
 * straight from mapped memory. The constructor checks the words, has GetStructPtr open the channel
 * and set the pointers, then compares versions and enters PrintRunState, which calls render for
 * each pass. If the versions differ, pdo_ stays null and only the six mailbox rings and the locks
 * are shown. The position 0 to 7 links names_, rings_ and the keys of locks_. The functions in
 * cardtool::scope work on what is passed to them and keep no state.
 */
#include "busscope.h"
#include "driver_check.h"
#include "strict_args.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format_table.h"
#include "help.h"
#include "ravn/api_status.h"
#include "ravn/layout/mailbox.h"
#include "ravn/layout/pdo.h"

namespace cardtool::scope {

namespace {

constexpr uint32_t BLOCK_CARD_BASE = 0xF001000;
constexpr uint32_t PDO_RECORD = PDO_MODULE_OFFSET - MAILBOX_BLOCK_BASE;  // from the block
constexpr uint32_t PDO_OUTPUT_INDEX = PDO_RECORD + offsetof(pdo_module, output_queue_read);
constexpr uint32_t PDO_INPUT_INDEX = PDO_RECORD + offsetof(pdo_module, input_queue_read);
constexpr uint32_t PDO_OUTPUT_ENTRIES = PDO_RECORD + offsetof(pdo_module, output_queue);
constexpr uint32_t PDO_INPUT_ENTRIES = PDO_RECORD + offsetof(pdo_module, input_queue);
static_assert(PDO_OUTPUT_INDEX == 0xC4368 && PDO_INPUT_INDEX == 0xC4360);
static_assert(PDO_OUTPUT_ENTRIES == 0x14B370 && PDO_INPUT_ENTRIES == 0xCB370);

constexpr uint32_t CONFIG_BOARD_DEAD = 396;
constexpr uint32_t CONFIG_BOARD_HEARTBEAT = 400;
// Word indices from the start of the PDO record, not byte offsets: word() multiplies them by 4, so
// 74 is byte 296. The two CONFIG values above are byte offsets into the configuration block.
constexpr uint32_t WORD_INPUT_SHADOW = 74;
constexpr uint32_t WORD_OUTPUT_SHADOW = 3146;
constexpr uint32_t WORD_SLAVE_STATES = 269386;
static_assert(offsetof(pdo_module, input_slot) / 4 == WORD_INPUT_SHADOW);
static_assert(offsetof(pdo_module, output_shadow) / 4 == WORD_OUTPUT_SHADOW);
static_assert(offsetof(pdo_module, slave_ready) / 4 == WORD_SLAVE_STATES);

// Reads one live 32-bit word. std::atomic_ref needs a 4-byte aligned address, so byte_offset must
// be a multiple of 4 from an aligned base. The const_cast is there because it takes a non-const
// object; nothing is stored through it.
uint32_t load(const uint8_t *base, uint32_t byte_offset) {
  return std::atomic_ref<uint32_t>(
             *reinterpret_cast<uint32_t *>(const_cast<uint8_t *>(base) + byte_offset))
      .load(std::memory_order_acquire);
}
uint32_t word(const uint8_t *pdo, uint32_t k) { return load(pdo, 4 * k); }

__attribute__((format(printf, 1, 2))) std::string format(const char *f, ...) {
  char line[512];
  va_list args;
  va_start(args, f);
  std::vsnprintf(line, sizeof line, f, args);
  va_end(args);
  return line;
}

}  // namespace

// The version sits in bits 8 to 23. With 0x00060000 the middle is 0x0600 and the low byte 0,
// giving 0x06000000; with 0x00060001 the low byte is set and the result is 0x0600, unshifted. A
// zero middle gives 0x01000000.
uint32_t pdo_compatible_version(uint32_t w) {
  const uint32_t middle = (w >> 8) & 0xFFFF;
  if (middle == 0)
    return 0x01000000;
  if ((w & 0xFF) != 0)
    return middle;
  return middle << 16;
}

// The PDO word must have a zero low byte and 0x0600 in bits 8 to 23; its top byte is ignored. So
// 0x00060000 passes and 0x00060001 does not.
bool versions_match(uint32_t mailbox_word, uint32_t pdo_word) {
  const uint32_t middle = (pdo_word >> 8) & 0xFFFF;
  return (mailbox_word & MAILBOX_CHANNEL_VERSION_MASK) == SCOPE_MAILBOX_VERSION && middle != 0 &&
         (pdo_word & 0xFF) == 0 && middle == (SCOPE_PDO_VERSION >> 16);
}

// The descriptor is four words: index offset, entry offset, unit and mask. The sum is taken in 64
// bits because an index offset such as 0xFFFFFFFC would wrap in 32 bits and pass the range test.
// The result is stored even when refused, with index null, so that render can print the bad
// offset.
bool ring_from_descriptor(const uint8_t *block, uint32_t desc_offset, busscope::ring *out) {
  busscope::ring r;
  r.index_offset = load(block, desc_offset);
  r.entry_offset = load(block, desc_offset + 4);
  r.unit = load(block, desc_offset + 8);
  r.mask = load(block, desc_offset + 12);
  // The descriptor comes from card memory: its index pair must lie inside the block.
  const bool ok = r.index_offset % 4 == 0 &&
                  uint64_t{r.index_offset} + sizeof(MAIL_RING_INDEX) <= MAILBOX_BLOCK_SIZE;
  if (ok) {
    r.index = reinterpret_cast<const uint32_t *>(block + r.index_offset);
    r.entries = block + (r.entry_offset < MAILBOX_BLOCK_SIZE ? r.entry_offset : 0);
  }
  *out = r;
  return ok;
}

std::string ring_line(const char *name, uint32_t read, uint32_t write, uint32_t unit,
                      uint32_t mask, uint32_t entry_offset, uint32_t block_card_addr) {
  // Card address of the entry just before the read index. With read 0, mask 7 and unit 64, read -
  // 1 wraps to 0xFFFFFFFF, the mask makes it 7, and the entry lies 448 bytes after the first.
  const uint32_t last = ((read - 1) & mask) * unit + entry_offset + block_card_addr;
  // The fill is a difference modulo 2^32, so it survives index wraparound: write 2 and read
  // 0xFFFFFFFE give 4.
  return format("|%s|0x%8X|0x%8X|%06d|0x%08X|%6d|0x%08X|\r\n", name, read, write,
                static_cast<int>(unit), mask, static_cast<int32_t>(write - read), last);
}

std::string pdo_status_table(const uint8_t *pdo, const uint8_t *config, uint32_t channel,
                             const uint8_t *piinfo, uint32_t block_card_addr) {
  const uint32_t record_addr = block_card_addr + PDO_RECORD;
  FormatTable<4> t;
  t.appendData("PDO module(hw addr)");
  t.appendData("0x%08X", record_addr);
  t.appendData("PDO module(pi enable)");
  t.appendData("0x%08X", word(pdo, 5));
  t.appendData("PDO module(board dead)");
  t.appendData("%s", load(config, CONFIG_BOARD_DEAD) ? "yes" : "no");
  t.appendData("heartbeat_cnt");
  t.appendData("0x%08X", word(pdo, 7));
  t.appendData("board_heartbeat_cnt");
  t.appendData("0x%08X", load(config, CONFIG_BOARD_HEARTBEAT + 4 * channel));
  t.appendData("PDO module(hw addr)");
  t.appendData("0x%08X", record_addr);
  t.appendData("slave active");
  if ((word(pdo, 0) & MAILBOX_CHANNEL_VERSION_MASK) <= 0x03FFFFFF) {
    // The blank still takes up the value's cell, so the labels and values after it stay paired.
    t.appendData(" ");
  } else {
    // The slave count is the first two bytes of piinfo; a null piinfo counts as 0 and gives no
    // state rows. Each state word covers 32 slaves, so 33 slaves need two words.
    uint16_t slaves = 0;
    if (piinfo)
      std::memcpy(&slaves, piinfo, sizeof slaves);
    t.appendData("%d", static_cast<int>(slaves));
    // The record holds the states of PDO_MAX_SLAVES slaves; none is read past it.
    const uint32_t words = std::min<uint32_t>((slaves + 31u) / 32u, PDO_MAX_SLAVES / 32);
    for (uint32_t w = 0; w < words; ++w) {
      t.appendData("slave state[%d]", static_cast<int>(w));
      t.appendData("0x%08X", word(pdo, WORD_SLAVE_STATES + w));
    }
  }
  t.appendData("output_size");
  t.appendData("%d", static_cast<int>(word(pdo, 1)));
  t.appendData("output_workcnt");
  t.appendData("%d", static_cast<int>(word(pdo, 6)));
  t.appendData("output_fast_workcnt");
  t.appendData("%d", static_cast<int>(word(pdo, 67)));
  t.appendData("output_drop_cnt");
  t.appendData("%d", static_cast<int>(word(pdo, 4)));
  t.appendData("output_shadow_hw_addr");
  t.appendData("0x%08X", record_addr + 4 * WORD_OUTPUT_SHADOW);
  t.appendData("input_size");
  t.appendData("%d", static_cast<int>(word(pdo, 2)));
  t.appendData("input_workcnt");
  t.appendData("%d", static_cast<int>(word(pdo, 64)));
  t.appendData("input_drop_cnt");
  t.appendData("%d", static_cast<int>(word(pdo, 3)));
  t.appendData("input_shadow_hw_addr");
  t.appendData("0x%08X", record_addr + 4 * WORD_INPUT_SHADOW);
  return t.getString() + "\n";
}

}  // namespace cardtool::scope

namespace {

char program_name[] = "./program";

const char *const RING_NAMES[8] = {"High    TX", "High    RX", "Low     TX", "Low     RX",
                                   "Sock    TX", "Sock    RX", "PDO Output", "PDO  input"};
// Descriptor of each mailbox row: High TX is the request ring the host writes.
const uint32_t RING_DESCRIPTORS[6] = {MAIL_DESC_HIGH_REQUEST,     MAIL_DESC_HIGH_ANSWER,
                                      MAIL_DESC_LOW_REQUEST,      MAIL_DESC_LOW_ANSWER,
                                      MAIL_DESC_SOCK_HOST_TO_CARD, MAIL_DESC_SOCK_CARD_TO_HOST};

void sleep_seconds(time_t s) {
  timespec left{s, 0};
  // nanosleep writes the unslept time back into left, so a signal does not shorten the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

busscope::busscope(int argc, char **argv, const char *version) {
  for (int i = 0; i < 8; ++i)
    names_[i] = RING_NAMES[i];
  locks_.clear();
  bool help = false;
  for (int i = 1; i < argc; ++i)
    help = help || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0;
  if (argc != 3 || help) {
    FILE *out = help ? stdout : stderr;
    std::fprintf(out, "busscope %s:\r\n", version);
    const cardtool::help_block *b = cardtool::help_block_of("analyse");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::fprintf(out, b->usage, program_name);
#pragma GCC diagnostic pop
    std::fprintf(out, "\nexit status: 0 done, 1 the channel cannot be opened or read, 2 usage\n");
    if (!help)
      throw tool_args::usage_error("");
    status_ = 0;
    return;
  }
  // Both with base detection: 0x10 and 010 name aliases as well.
  alias_ = static_cast<uint16_t>(tool_args::alias(argv[1], tool_args::base::automatic));
  channel_ = static_cast<uint16_t>(tool_args::channel(argv[2], tool_args::base::automatic));
  // The lookups run later, in render, since board_ is set only by GetStructPtr. Keys 1 and 3 have
  // no entry, so the High RX and Low RX rings get no lock line.
  locks_[0] = [](int b, int c) { return getMutex_mailbox(b, c, 0); };
  locks_[2] = [](int b, int c) { return getMutex_mailbox(b, c, 1); };
  locks_[4] = [](int b, int c) { return getMutex_sock(b, c, 0); };
  locks_[5] = [](int b, int c) { return getMutex_sock(b, c, 1); };
  locks_[6] = [](int b, int c) { return getMutex_pi(b, c, 3); };
  locks_[7] = [](int b, int c) { return getMutex_pi(b, c, 4); };
  if (tool_args::report_missing_driver())
    return;
  const int rc = GetStructPtr(alias_, channel_);
  if (rc != 0) {
    std::fprintf(stderr, "GetStructPtr failed.(%d)/r/n", rc);
    return;
  }
  using namespace cardtool::scope;
  const uint32_t mailbox_word = load(block_, 0);
  const uint32_t pdo_word = load(block_, PDO_RECORD);
  if (versions_match(mailbox_word, pdo_word)) {
    pdo_ = block_ + PDO_RECORD;
    // These two rings have fixed places in the record instead of descriptors. The initialiser
    // follows the field order of ring, mask before unit, the reverse of a descriptor; both are
    // uint32_t, so a swap would compile. The mask works only while PDO_QUEUE_DEPTH is a power of
    // two.
    const auto queue = [this](uint32_t index, uint32_t entries) {
      return ring{reinterpret_cast<const uint32_t *>(block_ + index), block_ + entries,
                  PDO_QUEUE_DEPTH - 1, PDO_QUEUE_ENTRY_SIZE, index, entries};
    };
    rings_[6] = queue(PDO_OUTPUT_INDEX, PDO_OUTPUT_ENTRIES);
    rings_[7] = queue(PDO_INPUT_INDEX, PDO_INPUT_ENTRIES);
  } else {
    std::printf(
        "Analyse test version error\r\n"
        "device Mailbox current    version: 0x%08X != analyse Mailbox current    version: 0x%08X\r\n"
        "device PDO     compatible version: 0x%08X != analyse PDO     compatible version: 0x%08X\r\n",
        mailbox_word & MAILBOX_CHANNEL_VERSION_MASK, SCOPE_MAILBOX_VERSION,
        pdo_compatible_version(pdo_word), SCOPE_PDO_VERSION);
  }
  PrintRunState();
  status_ = 0;
}

busscope::~busscope() {
  if (handle_)
    EcatClose(handle_);
}

int busscope::GetStructPtr(int boardIndex, int channelIndex) {
  char index_buff[16];
  std::snprintf(index_buff, sizeof index_buff, "AL%d", boardIndex);
  const int rc = EcatOpenEx(&handle_, index_buff, static_cast<uint32_t>(channelIndex), 1);
  if (rc != 0) {
    handle_ = nullptr;
    if (tool_args::report_missing_driver())
      return rc;
    std::fprintf(stderr, "ERR: %s<%d>: EcatOpenEx(&hHandle, BOARD_ALIAS(index_buff, boardIndex), "
                "channelIndex, true) failed: err(%d):%s\n",
                "int busscope::GetStructPtr(int, int)", __LINE__, rc,
                EcatErrorGetErrorMessage(rc));
    return rc;
  }
  piinfo_ = static_cast<const uint8_t *>(__EcatGetPiInfo(handle_));
  config_ = static_cast<const uint8_t *>(__EcatGetConfigPtr(handle_));
  block_ = static_cast<const uint8_t *>(__EcatGetMailBoxPtr(handle_));
  board_ = __EcatGetBoardNumber(handle_);
  block_card_addr_ = channel_ * MAILBOX_CHANNEL_STRIDE + cardtool::scope::BLOCK_CARD_BASE;
  // Needs block_ from above. The result can be ignored because a refused ring has a null index,
  // which render tests.
  for (int i = 0; i < 6; ++i)
    cardtool::scope::ring_from_descriptor(block_, RING_DESCRIPTORS[i], &rings_[i]);
  return 0;
}

std::string busscope::render(uint32_t pass) {
  using namespace cardtool::scope;
  std::string s = format("|*************************Run state(0x%08X)**********************|\r\n",
                         pass);
  s += "| mailbox  |     r    |     w    | unit |   mask   | size |   last   |\r\n";
  const int rows = pdo_ ? 8 : 6;
  for (int i = 0; i < rows; ++i) {
    const ring &r = rings_[i];
    if (!r.index) {
      s += format("|%s| bad descriptor: index pair at 0x%08X is outside the block |\r\n",
                  names_[i], r.index_offset);
      continue;
    }
    // Each index once and without a lock: the line may mix two moments.
    const uint32_t read = std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(&r.index[0]))
                              .load(std::memory_order_acquire);
    // Loaded after read, so if the ring moves on in between, write is the newer value. As long as
    // the indices only advance, the fill shown can then be too large but not negative.
    const uint32_t write = std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(&r.index[1]))
                               .load(std::memory_order_acquire);
    s += ring_line(names_[i], read, write, r.unit, r.mask, r.entry_offset, block_card_addr_);
  }
  if (pdo_)
    s += pdo_status();
  for (const auto &[key, lookup] : locks_)
    s += format("lock[%s]:%s\r\n", names_[key], getMutexDes(lookup(board_, channel_)));
  s += format("%s\r\n", getProcessLockSpaceMsg());
  return s;
}

std::string busscope::pdo_status() {
  return cardtool::scope::pdo_status_table(pdo_, config_, channel_, piinfo_, block_card_addr_);
}

void busscope::PrintfPDOStatus() { std::fputs(pdo_status().c_str(), stdout); }

void busscope::PrintRunState() {
  for (uint32_t pass = 0;; ++pass) {
    // Cursor home and clear to the end of the screen, so each pass starts on an empty one. The
    // flush after the text matters because stdout may otherwise hold it back during the sleep.
    std::fputs("\x1b[H\x1b[J", stdout);
    std::fputs(render(pass).c_str(), stdout);
    std::fflush(stdout);
    sleep_seconds(1);
    std::printf("\x1b[%dA", pdo_ ? 24 : 8);
    std::fflush(stdout);
  }
}
