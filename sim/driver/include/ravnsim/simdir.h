// Simulated boards of the card's Linux kernel driver, kept as files in one directory
// (RAVN_SIM_DIR) so that the host library in any process and the card stand-in share
// them. Directory format:
//
//   driver            text "<driver version>\n<board count>\n"; written last
//   board<k>.name     device node name of board k, e.g. "ravnbus0" (/dev/<name>)
//   board<k>.bar<n>   contents of BAR n (n = 0, 1, 2), mapped shared; file size = BAR size
//   board<k>.irq      one page: irq_page, one sequence counter per interrupt line
//
// Raising line L increments seq[L] and wakes every futex waiter on it; a waiter that
// remembers the last value it saw loses no raise and every waiter sees every raise.
#pragma once

#include <ravn/layout/bar.h>
#include <ravn/layout/driver.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ravnsim {

inline constexpr unsigned SIM_BARS = 3;
inline constexpr uint32_t SIM_BAR0_SIZE = 4096;
inline constexpr uint32_t SIM_BAR1_SIZE = 4096;
inline constexpr uint32_t SIM_BAR2_SIZE = 4u << 20;
inline constexpr size_t SIM_IRQ_PAGE_SIZE = 4096;

struct irq_page {
  uint32_t seq[RAVN_IRQ_LINES];
  uint8_t unused[SIM_IRQ_PAGE_SIZE - sizeof(uint32_t) * RAVN_IRQ_LINES];
};
static_assert(sizeof(irq_page) == SIM_IRQ_PAGE_SIZE);

struct board_spec {
  std::string node_name;          // empty: "ravnbus<k>"
  std::string card_name = "RAVN-PCIE-2CH";
  std::string serial = "No123456";
  std::string fw_version = "1.4.0";
  uint32_t channel_count = 2;
  uint32_t alias = 0;             // rotary switch 0-15
  uint32_t fpga_version = 0x00010000;
  bool ready = true;              // configuration block marked ready
  uint32_t bar_size[SIM_BARS] = {SIM_BAR0_SIZE, SIM_BAR1_SIZE, SIM_BAR2_SIZE};
};

std::string driver_path(const std::string &dir);
std::string board_path(const std::string &dir, unsigned board, const std::string &suffix);

// Lays out a fresh directory (which must exist) with these boards; files of earlier
// boards beyond the new count are left alone but no longer listed.
bool create_boards(const std::string &dir, const std::vector<board_spec> &boards,
                   const std::string &driver_version = "1.2.0", std::string *error = nullptr);

// A 32-bit number with base detection, the whole text; false otherwise.
bool parse_u32(const std::string &text, uint32_t *out);

// Applies a board description "key=value[,key=value...]" (keys: node, name, serial,
// fw, channels, alias, fpga, ready) to spec; false for an unknown key or bad value.
bool parse_board_spec(const std::string &text, board_spec *spec);

// Reads the driver file; false when missing or malformed.
bool read_driver(const std::string &dir, std::string *version, unsigned *board_count);

// Card-side view of one simulated board: its BARs and interrupt page, mapped shared.
class board_files {
 public:
  static std::unique_ptr<board_files> open(const std::string &dir, unsigned board,
                                           std::string *error = nullptr);
  ~board_files();
  board_files(const board_files &) = delete;
  board_files &operator=(const board_files &) = delete;

  uint8_t *bar(unsigned n) const { return bar_[n]; }
  size_t bar_size(unsigned n) const { return size_[n]; }
  bar2_config *config() const { return reinterpret_cast<bar2_config *>(bar_[2]); }
  void write_bar1(uint32_t offset, uint32_t value);
  uint32_t read_bar1(uint32_t offset) const;
  void set_alias(uint32_t alias);
  void set_ready(bool ready);
  void raise_irq(unsigned line);
  uint32_t irq_count(unsigned line) const;

 private:
  board_files() = default;
  uint8_t *bar_[SIM_BARS] = {};
  size_t size_[SIM_BARS] = {};
  irq_page *irq_ = nullptr;
};

// Raise line `line` of board `board` from any process.
bool raise_irq(const std::string &dir, unsigned board, unsigned line);

// Shared-futex primitives on an interrupt page.
void irq_raise(irq_page *page, unsigned line);
// Waits until seq[line] differs from *last_seen or timeout_ms passes; updates
// *last_seen and returns true when it changed.
bool irq_wait(irq_page *page, unsigned line, uint32_t *last_seen, uint64_t timeout_ms);

}  // namespace ravnsim
