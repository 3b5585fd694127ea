// The board side of the simulated card: the board mailbox commands (firmware
// update from "updateFile", chip id, identity record, LEDs, flash as a byte
// store), the heartbeat counters advancing and the board reset request taken.
// The time-out test switch is one of the default handlers. The board's BAR1
// I/O registers are plain memory: tests inspect and seed them through
// card::files(board).read_bar1 / write_bar1.
//
// card::start installs it; its state lives as long as the card's dispatcher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ravnsim/card.h"

namespace ravnsim::card {

inline constexpr uint32_t SIM_FLASH_SIZE = 32u << 20;
inline constexpr uint8_t SIM_FLASH_ERASED = 0xFF;
inline constexpr uint32_t SIM_HEARTBEAT_MS = 10;

// Identity record (board mailbox command 38): card name at 0, serial at 32,
// firmware version at 64, model text at 80, variant text at 144.
inline constexpr size_t SIM_IDENTITY_SIZE = 152;
inline constexpr size_t SIM_IDENTITY_MODEL = 80;
inline constexpr size_t SIM_IDENTITY_VARIANT = 144;

// What one board holds and has been asked.
struct board_record {
  uint64_t dna = 0;
  std::vector<uint8_t> identity;
  uint16_t led[2] = {};
  uint32_t led_requests = 0;
  uint32_t updates = 0;              // update commands taken
  std::vector<uint8_t> last_update;  // "updateFile" as the last update command found it
  uint32_t resets = 0;               // board reset requests taken
};

class board_side {
 public:
  // Registers the board commands on the card's dispatcher and starts the
  // heartbeat; the dispatcher's handlers own the result.
  static std::shared_ptr<board_side> install(card &c);
  // The board side installed on c, or null.
  static std::shared_ptr<board_side> of(card &c);
  ~board_side();
  board_side(const board_side &) = delete;
  board_side &operator=(const board_side &) = delete;

  board_record record(unsigned board) const;
  std::vector<uint8_t> flash(unsigned board, uint32_t address, uint32_t length) const;
  // The board-dead word: the host's BoardIsAlive turns 0 while it is set.
  void set_dead(unsigned board, bool dead);
  // Stops or restarts the board's heartbeat counters; the board-dead word
  // stays as it is, so only a reader of the counters sees the card as dead.
  void set_heartbeat(unsigned board, bool run);
  // The board is gone: nothing of the board side writes to it any more.
  void unplug(unsigned board);
  // The identity texts of the record (model at 80, variant at 144), each cut
  // to its field; the defaults are the card name and "<channels>CH".
  bool set_identity(unsigned board, const std::string &model, const std::string &variant);

  struct impl;

 private:
  explicit board_side(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

// The registration call of card::start.
void install_board_side(card &c);

}  // namespace ravnsim::card
