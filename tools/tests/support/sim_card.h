// An in-process simulated card with the boards a test names, in a folder of its
// own that RAVN_SIM_DIR points at, so that programs the test starts see it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bus_side.h"
#include "ravnsim/card.h"

namespace tooltest {

// Board k: alias as given, serial "No12345<k>" as the stand-in sets it.
inline ravnsim::board_spec board(unsigned alias, unsigned channels = 2, bool ready = true) {
  ravnsim::board_spec b = ravnsim::card::default_board(alias);
  b.channel_count = channels;
  b.ready = ready;
  return b;
}

struct sim_card {
  std::string dir;
  std::unique_ptr<ravnsim::card::card> card;

  explicit sim_card(std::vector<ravnsim::board_spec> boards) {
    char pattern[] = "/tmp/ravn-tools-XXXXXX";
    const char *d = mkdtemp(pattern);
    EXPECT_NE(d, nullptr);
    dir = d ? d : "";
    ravnsim::card::card_options opt;
    opt.dir = dir;
    opt.boards = std::move(boards);
    std::string error;
    card = ravnsim::card::card::start(opt, &error);
    EXPECT_TRUE(card) << error;
    setenv("RAVN_SIM_DIR", dir.c_str(), 1);
  }
  ~sim_card() {
    card.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  ravnsim::card::channel &ch(unsigned board = 0, unsigned channel = 0) {
    return card->at(board, channel);
  }
  ravnsim::card::bus_channel &bus(unsigned board = 0, unsigned channel = 0) {
    return ravnsim::card::bus_of(ch(board, channel));
  }
  // The channel's later bus runs bring up the main road's scripted slaves.
  void script_main_road(unsigned board = 0, unsigned channel = 0) {
    std::string error;
    auto slaves = ravnsim::slaves::load_json_file(std::string(FIXTURES_DIR) + "/slaves/main_road.json",
                                                  &error);
    ASSERT_TRUE(slaves) << error;
    bus(board, channel).script(*slaves);
  }
  void set_bar2(unsigned board, uint32_t offset, uint32_t value) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(card->files(board).bar(2) + offset))
        .store(value, std::memory_order_release);
  }
};

}  // namespace tooltest
