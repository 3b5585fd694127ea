// The simulated board directory on every platform: its paths, the driver file, laying
// out boards and the card-side words of a mapped board. Mapping the files and raising
// interrupts are the platform's (simdir.cpp, sim/windows/src/simdir_win.cpp).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include "ravnsim/simdir.h"
#include "simdir_files.h"

namespace ravnsim {
namespace {

void copy_text(char *dst, size_t cap, const std::string &src) {
  std::memset(dst, 0, cap);
  std::memcpy(dst, src.data(), std::min(src.size(), cap - 1));
}

}  // namespace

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
      board->set_ready(spec.ready);
    }
  }
  return files::write_text(driver_path(dir),
                           driver_version + "\n" + std::to_string(boards.size()) + "\n", error);
}

bool read_driver(const std::string &dir, std::string *version, unsigned *board_count) {
  std::ifstream in(driver_path(dir));
  std::string v;
  long count = -1;
  if (!std::getline(in, v) || !(in >> count) || count < 0 || count > 4096) return false;
  *version = v;
  *board_count = static_cast<unsigned>(count);
  return true;
}

void board_files::write_bar1(uint32_t offset, uint32_t value) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(bar_[1] + offset))
      .store(value, std::memory_order_release);
}

uint32_t board_files::read_bar1(uint32_t offset) const {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(bar_[1] + offset))
      .load(std::memory_order_acquire);
}

void board_files::set_alias(uint32_t alias) {
  write_bar1(BAR1_ROTARY_SWITCH, ~alias & BAR1_ROTARY_MASK);
}

void board_files::set_ready(bool ready) {
  std::atomic_ref<uint32_t>(config()->magic)
      .store(ready ? BAR_CONFIG_DONE_MAGIC : 0, std::memory_order_release);
}

void board_files::raise_irq(unsigned line) { irq_raise(irq_, line); }

uint32_t board_files::irq_count(unsigned line) const {
  return std::atomic_ref<uint32_t>(irq_->seq[line]).load(std::memory_order_acquire);
}

}  // namespace ravnsim
