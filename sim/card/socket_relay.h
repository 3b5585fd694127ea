// The card firmware's side of a channel's socket channel: every connection the
// host announces becomes a TCP connection to one endpoint on 127.0.0.1 (an
// echo server in tests, the card master's RPC server when the real master
// runs), and what comes back travels to the host.
//
//   host to card   SOCK_CMD_ACCEPT  connect (an id in use is reconnected)
//                  SOCK_CMD_READ,   payload for the id's connection; the bridge
//                  SOCK_CMD_WRITE   sends data as READ, so both are data
//                  SOCK_CMD_CLOSE   close once what was sent has gone out
//                  other            ignored
//   card to host   {id, SOCK_CMD_WRITE, n <= 2048 (and the slot), bytes}
//                  {id, SOCK_CMD_CLOSE, 0} when the endpoint closes or
//                  refuses the connection
// Each card-to-host entry raises the channel's socket line (3 / 7).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ravnsim/card.h"

namespace ravnsim::card {

struct relay_counters {
  std::atomic<uint64_t> from_host{0};     // entries taken from the host
  std::atomic<uint64_t> to_host{0};       // entries given to the host
  std::atomic<uint64_t> connects{0};      // connections made
  std::atomic<uint64_t> refused{0};       // connections the endpoint refused
  std::atomic<uint64_t> dropped{0};       // host entries without a connection or malformed
  std::atomic<uint64_t> bytes_out{0};     // bytes sent to the endpoint
  std::atomic<uint64_t> bytes_back{0};    // bytes given to the host
};

// One host-to-card entry as the relay took it.
struct sock_captured {
  uint32_t id = 0;
  uint32_t command = 0;
  uint32_t length = 0;
  std::vector<uint8_t> head;  // the first bytes of the payload
};

class socket_relay {
 public:
  static constexpr size_t CAPTURE_HEAD = 32;       // payload bytes kept per entry
  static constexpr size_t CAPTURE_ENTRIES = 4096;  // entries kept; the oldest go first

  // Serves the socket rings of one channel of a running card; the relay must
  // end before the card. Null (and a reason) when the rings are unusable.
  static std::unique_ptr<socket_relay> start(channel &ch, uint16_t port,
                                             std::string *error = nullptr);
  ~socket_relay();
  socket_relay(const socket_relay &) = delete;
  socket_relay &operator=(const socket_relay &) = delete;

  void stop();
  uint16_t port() const { return port_; }
  const relay_counters &counters() const { return counters_; }
  size_t open_connections() const { return open_.load(); }
  channel &served() const { return ch_; }
  std::vector<sock_captured> captures() const;
  void clear_captures();

  struct impl;

 private:
  socket_relay(channel &ch, uint16_t port);
  void run(std::stop_token stop);

  channel &ch_;
  uint16_t port_;
  relay_counters counters_;
  std::atomic<size_t> open_{0};
  mutable std::mutex captures_mutex_;
  std::deque<sock_captured> captures_;
  std::unique_ptr<impl> impl_;
  std::jthread thread_;
};

// Stops every running relay of a board of this card (the board is unplugged).
void stop_socket_relays(card &c, unsigned board);

// Control commands of the relays (see card_control.h for the framing):
//   sock-captures <b> <c>         one line per host-to-card entry:
//                                 <id> <command> <length> <first bytes hex>
//   clear-sock-captures <b> <c>
// nullopt when the words name neither.
std::optional<std::string> relay_control(channel &ch, const std::vector<std::string_view> &words);

// A TCP echo endpoint on 127.0.0.1 for tests and for cardsimd --sock-echo:
// every connection gets back what it sends.
class tcp_echo_server {
 public:
  // port 0 takes any free port.
  static std::unique_ptr<tcp_echo_server> start(uint16_t port = 0,
                                                std::string *error = nullptr);
  ~tcp_echo_server();
  tcp_echo_server(const tcp_echo_server &) = delete;
  tcp_echo_server &operator=(const tcp_echo_server &) = delete;

  uint16_t port() const { return port_; }
  uint64_t connections() const { return accepted_.load(); }

 private:
  tcp_echo_server(int fd, uint16_t port);
  void run(std::stop_token stop);
  int fd_;
  uint16_t port_;
  std::atomic<uint64_t> accepted_{0};
  std::jthread thread_;
};

}  // namespace ravnsim::card
