// A simulated card in a directory of its own, with the host library pointed at
// it and one channel's mailboxes opened through the library.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ravn/api_ecat.h"
#include "ravn/pci_if.h"
#include "ravn/pci_mailbox.h"
#include "ravnsim/card.h"

namespace cardtest {

// A channel handle of the library on an opened channel, for the tool exports that
// take one; opened at first use.
struct channel_handle {
  ECAT_HANDLE h = nullptr;
  ECAT_HANDLE get(unsigned channel) {
    if (!h) EcatOpen(&h, "ID0", channel);
    return h;
  }
  void close() {
    if (h) EcatClose(h);
    h = nullptr;
  }
  ~channel_handle() { close(); }
};

inline std::string make_temp_dir() {
  char pattern[] = "/tmp/ravn-card-XXXXXX";
  const char *d = mkdtemp(pattern);
  return d ? d : "";
}

struct card_env {
  std::string dir = make_temp_dir();
  std::unique_ptr<ravnsim::card::card> card;
  board_node node{};
  std::unique_ptr<mail_channel> mail = std::make_unique<mail_channel>();
  channel_handle handle;
  unsigned channel_no = 0;

  // Starts the card and opens the mailboxes of (board 0, channel).
  void start(ravnsim::card::card_options opt = {}, unsigned channel = 0) {
    ASSERT_FALSE(dir.empty());
    opt.dir = dir;
    std::string error;
    card = ravnsim::card::card::start(opt, &error);
    ASSERT_TRUE(card) << error;
    setenv("RAVN_SIM_DIR", dir.c_str(), 1);
    ASSERT_EQ(getBoardHandle("ID0", &node), 0);
    ASSERT_EQ(mail_channel_open(mail.get(), &node, channel), 0);
    channel_no = channel;
  }

  ravnsim::card::channel &ch(unsigned channel = 0) { return card->at(0, channel); }
  ECAT_HANDLE h() { return handle.get(channel_no); }

  ~card_env() {
    handle.close();
    card.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A geometry for ring tests: every mailbox ring with these numbers.
inline ravnsim::card::card_options ring_options(uint32_t unit, uint32_t mask, uint32_t start) {
  ravnsim::card::card_options opt;
  const ravnsim::card::ring_geometry g{unit, mask, start};
  opt.geometry.high_request = opt.geometry.high_answer = g;
  opt.geometry.low_request = opt.geometry.low_answer = g;
  return opt;
}

}  // namespace cardtest
