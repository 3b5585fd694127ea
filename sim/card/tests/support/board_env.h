// A simulated card in a directory of its own with the host library pointed at
// it, for the board API: boards as given, opened through BoardOpen.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ravn/api_board.h"
#include "ravn/api_status.h"
#include "ravnsim/board_side.h"
#include "ravnsim/card.h"

namespace boardtest {

inline std::string make_board_dir() {
  char pattern[] = "/tmp/ravn-board-XXXXXX";
  const char *d = mkdtemp(pattern);
  return d ? d : "";
}

// Board k of the card: alias k unless the test says otherwise.
inline std::vector<ravnsim::board_spec> boards(unsigned count) {
  std::vector<ravnsim::board_spec> b;
  for (unsigned k = 0; k < count; ++k)
    b.push_back(ravnsim::card::default_board(k));
  return b;
}

struct board_env {
  std::string dir = make_board_dir();
  std::unique_ptr<ravnsim::card::card> card;

  void start(std::vector<ravnsim::board_spec> specs = boards(1)) {
    ASSERT_FALSE(dir.empty());
    ravnsim::card::card_options opt;
    opt.dir = dir;
    opt.boards = std::move(specs);
    std::string error;
    card = ravnsim::card::card::start(opt, &error);
    ASSERT_TRUE(card) << error;
    setenv("RAVN_SIM_DIR", dir.c_str(), 1);
  }

  ravnsim::board_files &files(unsigned board = 0) { return card->files(board); }
  std::shared_ptr<ravnsim::card::board_side> side() { return ravnsim::card::board_side::of(*card); }
  ravnsim::card::channel &ch(unsigned board = 0, unsigned channel = 0) {
    return card->at(board, channel);
  }
  void set_bar2(unsigned board, uint32_t offset, uint32_t value) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(files(board).bar(2) + offset))
        .store(value, std::memory_order_release);
  }
  uint32_t bar2(unsigned board, uint32_t offset) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(files(board).bar(2) + offset))
        .load(std::memory_order_acquire);
  }

  // A local file of the given bytes in the test's folder.
  std::string local_file(const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A local file of the given size whose bytes are not all alike.
  std::string patterned_file(const std::string &name, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    return local_file(name, bytes);
  }
  std::vector<uint8_t> card_file(unsigned board, const std::string &name) {
    std::ifstream in(dir + "/card/board" + std::to_string(board) + "/ch0/" + name,
                     std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  ~board_env() {
    card.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Closes the handle when the test ends, also after a failed assertion.
struct board_closer {
  void operator()(board_handle *h) const { BoardClose(h); }
};
using board_ptr = std::unique_ptr<board_handle, board_closer>;

inline board_ptr open_board(const char *selector, int *status = nullptr) {
  BOARD_HANDLE h = reinterpret_cast<BOARD_HANDLE>(0x1);  // must be overwritten
  const int st = BoardOpen(&h, selector);
  if (status)
    *status = st;
  if (st != 0) {
    EXPECT_EQ(h, nullptr) << "a failed open leaves no handle";
  }
  return board_ptr(st == 0 ? h : nullptr);
}

}  // namespace boardtest
