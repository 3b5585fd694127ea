// A board handle over plain memory: BAR1 and BAR2 are host buffers, so the
// register and word functions of the board API run without a card. Each BAR
// is allocated on its own so that the address sanitizer catches a stray access.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../src/board_handle.h"
#include "ravn/layout/board_io.h"

namespace boardtest {

struct mem_board {
  explicit mem_board(uint32_t bar1_size = 4096, uint32_t bar2_size = 8192, int board_no = 3)
      : bar1(bar1_size / 4), bar2(bar2_size / 8), h(std::make_unique<board_handle>()) {
    std::memset(h.get(), 0, sizeof(board_handle));
    h->node.vBarPtr[1] = bar1.data();
    h->node.vBarPtr[2] = bar2.data();
    h->node.bar_size[1] = bar1_size;
    h->node.bar_size[2] = bar2_size;
    h->node.board_no = board_no;
    h->timeout_ms = 20000;
  }

  BOARD_HANDLE handle() { return h.get(); }

  uint32_t r1(uint32_t offset) const { return word(bar1.data(), offset); }
  void w1(uint32_t offset, uint32_t v) { set_word(bar1.data(), offset, v); }
  uint32_t r2(uint32_t offset) const { return word(bar2.data(), offset); }
  void w2(uint32_t offset, uint32_t v) { set_word(bar2.data(), offset, v); }
  uint64_t r2_64(uint32_t offset) const {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t *>(bar2.data()) + offset, sizeof v);
    return v;
  }
  void fill1(uint8_t byte) { std::memset(bar1.data(), byte, bar1.size() * 4); }

  std::vector<uint32_t> bar1;
  std::vector<uint64_t> bar2;  // 8-byte aligned for the 64-bit time word
  std::unique_ptr<board_handle> h;

 private:
  static uint32_t word(const void *base, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(base) + offset, sizeof v);
    return v;
  }
  static void set_word(void *base, uint32_t offset, uint32_t v) {
    std::memcpy(static_cast<uint8_t *>(base) + offset, &v, sizeof v);
  }
};

}  // namespace boardtest
