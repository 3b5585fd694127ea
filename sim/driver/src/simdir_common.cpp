// The simulated board directory on every platform: its paths, the driver file, laying
// out boards and the card-side words of a mapped board. Mapping the files and raising
// interrupts are the platform's (simdir.cpp, sim/windows/src/simdir_win.cpp).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ravnsim/simdir.h"
#include "simdir_files.h"

namespace ravnsim {
namespace {

// Turns board descriptions into the files of a simulated directory and gives access to the words
// inside them. create_boards writes the name, BAR and irq files of a board, maps them through
// board_files::open and then fills in registers and configuration block. The driver file with
// version and board count comes last, and read_driver reads it back. Register words, interrupt
// counters and the ready marker go through atomics, because other processes may have the same
// files mapped.
void copy_text(char *dst, size_t cap, const std::string &src) {
  std::memset(dst, 0, cap);
  std::memcpy(dst, src.data(), std::min(src.size(), cap - 1));
}

}  // namespace

// Base 0 lets the prefix choose the number system: "16", "0x10" and "020" all give 16. *out is
// written only on success.
bool parse_u32(const std::string &text, uint32_t *out) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  // Where unsigned long has 64 bits, the comparison refuses 0x1FFFFFFFF; where it has 32, strtoul
  // reports the overflow through errno.
  if (text.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Changes only the fields whose keys appear, so defaults set by the caller survive, and a repeated
// key takes its last value. After a failure the items before the bad one have already been stored.
// An empty text is accepted and changes nothing.
bool parse_board_spec(const std::string &text, board_spec *spec) {
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) return false;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    uint32_t n = 0;
    // A known key with a bad number matches no branch and ends in the final refusal like an
    // unknown key: "alias=16" fails the n < 16 test and falls through.
    if (key == "node") spec->node_name = value;
    else if (key == "name") spec->card_name = value;
    else if (key == "serial") spec->serial = value;
    else if (key == "fw") spec->fw_version = value;
    else if (key == "channels" && parse_u32(value, &n)) spec->channel_count = n;
    else if (key == "alias" && parse_u32(value, &n) && n < 16) spec->alias = n;
    else if (key == "fpga" && parse_u32(value, &n)) spec->fpga_version = n;
    else if (key == "ready" && parse_u32(value, &n) && n < 2) spec->ready = n != 0;
    else return false;
  }
  return true;
}

std::string driver_path(const std::string &dir) { return dir + "/driver"; }

std::string board_path(const std::string &dir, unsigned board, const std::string &suffix) {
  return dir + "/board" + std::to_string(board) + "." + suffix;
}

bool create_boards(const std::string &dir, const std::vector<board_spec> &boards,
                   const std::string &driver_version, std::string *error) {
  for (unsigned k = 0; k < boards.size(); ++k) {
    const board_spec &spec = boards[k];
    std::string node = spec.node_name.empty() ? "ravnbus" + std::to_string(k) : spec.node_name;
    if (!files::write_text(board_path(dir, k, "name"), node, error)) return false;
    for (unsigned n = 0; n < SIM_BARS; ++n) {
      if (!files::make_file(board_path(dir, k, "bar" + std::to_string(n)), spec.bar_size[n],
                            error))
        return false;
    }
    if (!files::make_file(board_path(dir, k, "irq"), SIM_IRQ_PAGE_SIZE, error)) return false;

    auto board = board_files::open(dir, k, error);
    if (!board) return false;
    // The switch word takes four bytes from its offset. A BAR1 too short for it is still a valid
    // board, but its registers stay zero.
    if (board->bar_size(1) >= BAR1_ROTARY_SWITCH + 4) {
      board->write_bar1(BAR1_FPGA_VERSION, spec.fpga_version);
      board->set_alias(spec.alias);
    }
    if (board->bar_size(2) >= sizeof(bar2_config)) {
      bar2_config *cfg = board->config();
      copy_text(cfg->version, sizeof cfg->version, spec.fw_version);
      copy_text(cfg->name, sizeof cfg->name, spec.card_name);
      copy_text(cfg->serial, sizeof cfg->serial, spec.serial);
      cfg->channel_count = spec.channel_count;
      // The marker goes last: its release store publishes the texts and the channel count to a
      // reader that loads it with acquire.
      board->set_ready(spec.ready);
    }
  }
  // In a fresh directory read_driver fails until this file exists, so a reader does not find
  // boards that are only half laid out.
  return files::write_text(driver_path(dir),
                           driver_version + "\n" + std::to_string(boards.size()) + "\n", error);
}

bool read_driver(const std::string &dir, std::string *version, unsigned *board_count) {
  std::ifstream in(driver_path(dir));
  std::string v;
  long count = -1;
  // Both outputs stay untouched unless the version line and a count from 0 to 4096 can be read.
  if (!std::getline(in, v) || !(in >> count) || count < 0 || count > 4096) return false;
  *version = v;
  *board_count = static_cast<unsigned>(count);
  return true;
}

void board_files::write_bar1(uint32_t offset, uint32_t value) {
  // The offset must be a multiple of four, as atomic_ref needs an aligned word, and must lie
  // inside BAR1. Callers ensure both.
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(bar_[1] + offset))
      .store(value, std::memory_order_release);
}

uint32_t board_files::read_bar1(uint32_t offset) const {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(bar_[1] + offset))
      .load(std::memory_order_acquire);
}

void board_files::set_alias(uint32_t alias) {
  // The register holds the switch inverted: a bit set in the alias is clear in the word, so a
  // reader has to invert it again. Bits outside the mask are dropped.
  write_bar1(BAR1_ROTARY_SWITCH, ~alias & BAR1_ROTARY_MASK);
}

void board_files::set_ready(bool ready) {
  std::atomic_ref<uint32_t>(config()->magic)
      .store(ready ? BAR_CONFIG_DONE_MAGIC : 0, std::memory_order_release);
}

void board_files::raise_irq(unsigned line) { irq_raise(irq_, line); }

// Counts the raises since make_file zeroed the page, modulo 2^32.
uint32_t board_files::irq_count(unsigned line) const {
  return std::atomic_ref<uint32_t>(irq_->seq[line]).load(std::memory_order_acquire);
}

}  // namespace ravnsim
