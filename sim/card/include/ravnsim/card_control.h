// Control of a running simulated card from a test in the same process or from
// outside the daemon, through a local socket in the simulation directory.
//
// One command per line; every answer ends with a line "ok" or "err <reason>":
//   ping
//   pause <board> <channel> high|low          stop taking requests from a ring
//   resume <board> <channel> high|low
//   fault <board> <channel> high|low <kind> [cmd=N] [count=N] [ms=N] [result=N] [data=HEX]
//         kind: no_answer stale_first oversized delay result
//   clear-faults <board> <channel>
//   captures <board> <channel>                one line per request:
//         <ring> <cmd> <seq> <length> <header_ok> <ring_ok> <payload hex>
//   clear-captures <board> <channel>
//   trigger <board> <channel>                 "on" or "off": the time-out switch
//   log <board> <channel> <text...>           append a line to the channel's card log
//   log-fifo <board> <channel> simple|multi|override_simple|override_multi [slots=N] [start=N]
//                                             lay the log FIFO out afresh (card_log.h)
//   heartbeat <board> stop|run                stop or restart the board's heartbeat
//                                             counters (the board-dead word stays)
//   alias <board> <0-15>                      turn the board's alias switch
//   unplug <board>                            the board leaves the bus (card::unplug)
//   identity <board> <model> <variant>        the identity record's two texts
//   sock-captures <board> <channel>           host-to-card socket entries the relay took
//   clear-sock-captures <board> <channel>     (socket_relay.h)
//   shutdown                                  stop the daemon
// Numbers are decimal or 0x-prefixed hexadecimal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ravnsim/card.h"

namespace ravnsim::card {

std::string control_socket_path(const std::string &dir);

// Runs one command line against a card; *shutdown is set by "shutdown".
std::string control_execute(card &c, std::string_view line, bool *shutdown = nullptr);

class control_server {
 public:
  // Listens on a socket only the owner may use; on_shutdown runs when a
  // client asks the card to stop.
  static std::unique_ptr<control_server> start(card &c, const std::string &path,
                                               std::function<void()> on_shutdown,
                                               std::string *error = nullptr);
  ~control_server();

 private:
  control_server(card &c, std::string path, int fd, std::function<void()> on_shutdown);
  void run(std::stop_token stop);
  card &card_;
  std::string path_;
  int fd_;
  std::function<void()> on_shutdown_;
  std::jthread thread_;
};

// Sends one command and returns the whole answer; false when the daemon
// cannot be reached.
bool control_request(const std::string &path, std::string_view line, std::string *answer);

}  // namespace ravnsim::card
