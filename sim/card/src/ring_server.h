// One request ring of a channel and the answer ring beside it, served by one
// thread: take an entry, dispatch it, answer with the same sequence, raise the
// ring's interrupt line. A ring pair whose descriptors fail the check is
// reported and left alone.
#pragma once

#include <stop_token>
#include <thread>

#include "ravnsim/card.h"

namespace ravnsim::card {

class ring_server {
 public:
  ring_server(channel &ch, ring_id id);
  ~ring_server();
  void start();
  void stop();
  bool serving() const { return thread_.joinable(); }

 private:
  void run(std::stop_token stop);
  bool serve_one(std::stop_token stop);
  void answer(std::stop_token stop, uint16_t cmd, uint16_t seq, const reply &r,
              bool oversized);
  void pause_for(std::stop_token stop, uint32_t us);

  channel &ch_;
  ring_id id_;
  card_ring req_, ans_;
  bool rings_ok_ = false;  // both descriptors passed the check
  unsigned line_;
  std::jthread thread_;
};

}  // namespace ravnsim::card
