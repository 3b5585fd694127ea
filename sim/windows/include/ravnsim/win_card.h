// A small stand-in for the card firmware that runs as a thread of a Windows test
// program: it creates the simulated boards (configuration block with its readiness
// marker, version words, alias, serial), lays out each channel's mailbox block and
// answers the simple queries on the high and low request rings, raising the ring's
// interrupt line after each answer. Bus, process-image and file commands answer
// "not implemented" here. It serves its folder as cardsimd does, under the folder's lock,
// so that the driver sees it end when it is destroyed or its process dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ravnsim/card.h"
#include "ravnsim/folder_lock.h"
#include "ravnsim/simdir.h"

namespace ravnsim::win {

// A board that passes every host version check.
board_spec default_board(unsigned alias = 0);

struct card_options {
  std::string dir;  // the simulated driver directory (RAVN_SIM_DIR)
  std::vector<board_spec> boards = {default_board()};
  std::string driver_version = "1.0.0.4";  // a Windows driver version: four parts
  ravnsim::card::channel_geometry geometry;
};

class card {
 public:
  // Takes the folder, creates the boards and starts serving; null (and a reason) on
  // failure, "<dir> is served by process N" when another card serves the folder.
  static std::unique_ptr<card> start(card_options options, std::string *error = nullptr);
  ~card();
  card(const card &) = delete;
  card &operator=(const card &) = delete;

  unsigned board_count() const { return static_cast<unsigned>(boards_.size()); }
  board_files &files(unsigned board) { return *boards_.at(board); }
  void raise_irq(unsigned board, unsigned line) { boards_.at(board)->raise_irq(line); }
  // Requests answered so far.
  uint32_t served() const { return served_.load(std::memory_order_acquire); }
  void stop();

 private:
  struct channel_state {
    unsigned board, index;
    uint8_t *block;
    size_t span;
    std::atomic<uint32_t> ready_lost_timeout{0};
  };

  card() = default;
  void run(std::stop_token stop);
  bool serve(channel_state &ch, bool high);
  ravnsim::card::reply answer_for(channel_state &ch, uint16_t cmd, const std::vector<uint8_t> &payload);

  card_options options_;
  std::unique_ptr<folder_lock> folder_;  // let go after the boards
  std::vector<std::unique_ptr<board_files>> boards_;
  std::vector<std::unique_ptr<channel_state>> channels_;
  std::atomic<uint32_t> served_{0};
  std::jthread thread_;
};

}  // namespace ravnsim::win
