// A simulated card in a directory of its own with the host library pointed at
// it, for the channel API: the card's bus side reachable for inspection, the
// shared ENI fixtures, and a bounded wait for a condition on the card.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_side.h"
#include "ravn/layout/mailbox.h"
#include "ravn/layout/pdo.h"
#include "ravn/api_ecat.h"
#include "ravn/api_pi.h"
#include "ravn/api_status.h"
#include "ravnsim/card.h"

namespace chantest {

inline std::string fixtures() {
  return (std::filesystem::path(__FILE__).parent_path() / "../../../../tests/fixtures")
      .lexically_normal()
      .string();
}
inline std::string eni(const char *name) { return fixtures() + "/eni/" + name; }

inline std::string make_dir() {
  char pattern[] = "/tmp/ravn-chan-XXXXXX";
  const char *d = mkdtemp(pattern);
  return d ? d : "";
}

struct channel_env {
  std::string dir = make_dir();
  std::unique_ptr<ravnsim::card::card> card;
  ECAT_HANDLE h = nullptr;

  void start(ravnsim::card::card_options opt = {}) {
    ASSERT_FALSE(dir.empty());
    opt.dir = dir;
    std::string error;
    card = ravnsim::card::card::start(opt, &error);
    ASSERT_TRUE(card) << error;
    setenv("RAVN_SIM_DIR", dir.c_str(), 1);
  }
  // Starts the card and opens channel `ch` of board 0.
  void open(unsigned ch = 0, ravnsim::card::card_options opt = {}) {
    start(std::move(opt));
    ASSERT_EQ(EcatOpen(&h, "ID0", ch), 0);
    ASSERT_NE(h, nullptr);
  }

  ravnsim::card::channel &card_channel(unsigned ch = 0) { return card->at(0, ch); }
  ravnsim::card::bus_channel &bus(unsigned ch = 0) { return ravnsim::card::bus_of(card_channel(ch)); }
  std::filesystem::path card_file(unsigned ch, const char *name) {
    return card_channel(ch).files().root() / name;
  }

  ~channel_env() {
    if (h) EcatClose(h);
    card.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Polls `done` every millisecond for at most `limit`.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The card's view of a channel's words.
inline uint32_t *card_word(channel_env &env, unsigned ch, uint32_t offset) {
  return reinterpret_cast<uint32_t *>(env.card->files(0).bar(2) + mailbox_block_offset(ch) + offset);
}
inline pdo_module *card_pdo(channel_env &env, unsigned ch = 0) {
  return reinterpret_cast<pdo_module *>(env.card->files(0).bar(2) + ch * MAILBOX_CHANNEL_STRIDE +
                                        PDO_MODULE_OFFSET);
}

// Little-endian bytes of the values, in order.
template <typename... T>
std::vector<uint8_t> bytes(T... v) {
  std::vector<uint8_t> out;
  (
      [&] {
        const auto *p = reinterpret_cast<const uint8_t *>(&v);
        out.insert(out.end(), p, p + sizeof v);
      }(),
      ...);
  return out;
}

// The card answers `cmd` once with this result and data, without its handler.
inline ravnsim::card::fault answer(uint16_t cmd, uint32_t result, std::vector<uint8_t> data = {}) {
  ravnsim::card::fault f;
  f.what = ravnsim::card::fault::kind::result;
  f.cmd = cmd;
  f.count = 1;
  f.result = result;
  f.data = std::move(data);
  return f;
}

inline std::string read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace chantest
