// Bus side of the card stand-in, per channel: bus run (the ENI downloaded as
// "eni_temp.xml" into the channel's own folder, or a scripted description) and
// bus stop, the queries a bus run needs, master state requests, the PI enable
// command, the PI watchdog commands (recorded, never executed) and the channel
// reset word. While the bus runs, the channel's process-image engine cycles
// with the scripted slaves behind it.
//
// Words the stand-in defines (their meaning on a real card is the firmware's):
//   BUS_STATUS            u32: 0x1 a slave not in the master's state while the
//                         bus runs, 0x2 a slave offline (state 0) while it runs,
//                         0x4 a link down (first_link_down != 0); the hot-connect
//                         bits 0x10000 and 0x20000 only when a test forces a word
//   FIRST_LINK_DOWN_PORT  u32: the description's first_link_down (0: none)
//   channel reset word    1 = stop the bus; the card clears it when done
#pragma once

#include <ravnsim/card.h>
#include <ravnsim/pi_engine.h>
#include <ravnsim/slave_model.h>

#include "backend.h"
#include "card_console.h"
#include "scripted_backend.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ravnsim::card {

inline constexpr char ENI_CARD_NAME[] = "eni_temp.xml";


// What the card was told about its PI watchdog; nothing of it runs.
struct watchdog_slave_config {
  uint32_t type = 0;
  uint32_t timeout = 0;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> data;
};

struct watchdog_record {
  bool started = false;
  uint32_t timeout_us = 0;
  std::string command_line;      // kept, never run
  uint32_t enable_timeout_ms = 0;
  uint32_t enables = 0;
  std::map<uint32_t, watchdog_slave_config> slaves;
};

struct bus_counters {
  uint32_t runs = 0;             // successful bus runs
  uint32_t stops = 0;            // BUS_STOP commands
  uint32_t resets = 0;           // channel reset words seen
  uint32_t pi_enables = 0;       // PI_ENABLE commands
  uint32_t state_requests = 0;   // REQUEST_MASTER_STATE commands
};

// The firmware's part of a channel's bus: the PI engine over the channel's
// pdo_module, the PDO version it announces, the forced BUS_STATUS word, the
// PI watchdog records and the counters; the rest is the channel's back-end.
class bus_channel {
 public:
  bus_channel(card &owner, channel &ch, const backend_factory &make);
  ~bus_channel();
  bus_channel(const bus_channel &) = delete;
  bus_channel &operator=(const bus_channel &) = delete;

  backend &driver() { return *backend_; }
  const backend &driver() const { return *backend_; }
  // The scripted back-end, or null when the channel runs another.
  scripted_backend *scripted();
  pi::engine &engine() { return *engine_; }

  // The scripted back-end's controls (std::logic_error on another back-end).
  slaves::model &slaves();
  void script(std::optional<slaves::bus_description> bus);
  void set_loopback(bool on);
  void refresh_ready();
  bool set_offline(uint32_t slave, bool offline);

  // PDO compatible version the card announces (major << 24, any major; the
  // engine runs 3 and 6 only); false while running.
  bool set_pdo_version(uint32_t compatible_version);

  // 0 or a card result.
  uint32_t run();
  // With a card file as the channel's ENI.
  uint32_t run_with(const std::filesystem::path &eni);
  // The card's console of this channel.
  card_console &console() { return *console_; }
  void stop();
  bool running() const;
  uint8_t master_state() const;
  uint32_t request_state(uint8_t state);  // 0 or a card result
  // The BUS_STATUS word: the forced one, else the back-end's.
  uint32_t bus_status() const;
  // A word BUS_STATUS answers instead of the computed one; none goes back.
  void force_bus_status(std::optional<uint32_t> word);

  bus_counters counters() const;
  watchdog_record watchdog() const;
  template <class F>
  auto with_watchdog(F &&f) {
    std::lock_guard lock(mutex_);
    return f(watchdog_);
  }
  void count_reset();
  void count_pi_enable();

 private:
  static void on_outputs(void *user, const uint8_t *image, uint32_t size, uint64_t cycle);
  static void on_inputs(void *user, uint8_t *image, uint32_t size, uint64_t cycle);
  static void on_irq(void *user);
  scripted_backend &scripted_only();
  void clear_ready_bitmap();

  card &owner_;
  channel &ch_;
  pdo_module *pdo_;
  std::unique_ptr<pi::engine> engine_;
  std::unique_ptr<backend> backend_;  // made after the engine, gone before it
  std::unique_ptr<card_console> console_;  // over the back-end, gone before it

  std::mutex run_mutex_;      // one bus run or stop at a time
  mutable std::mutex mutex_;  // counters, watchdog, forced word, PDO version
  uint32_t pdo_version_ = PDO_COMPATIBLE_VERSION_6;
  std::optional<uint32_t> forced_status_;
  bus_counters counters_;
  watchdog_record watchdog_;
};

// Registers the bus handlers on the card's dispatcher, makes each channel's
// bus state and starts the reset-word watcher.
// `make` gives each channel its back-end (the scripted one when empty).
void install_bus_side(card &c, const backend_factory &make = {});
// Stops every channel's bus and the watcher and forgets the card's channels.
void stop_bus_side(card &c);
// The bus state of a channel of a card with the bus side installed.
bus_channel &bus_of(channel &ch);
bool has_bus_side(const channel &ch);

// Control commands (see card_control.h for the framing):
// slaves, loopback, inputs, ready, slave-state and offline are the scripted
// back-end's: on another they answer "err scripted back-end only".
//   slaves <b> <c> <json file>|none       scripted description for later runs
//   loopback <b> <c> on|off
//   inputs <b> <c> <hex>                  seed the input image
//   ready <b> <c> <slave> 0|1
//   pdo-version <b> <c> <n>               announced PDO version (1-255; runs with 3 or 6)
//   slave-state <b> <c> <slave> <AL state> one slave's current state (0-15)
//   offline <b> <c> <slave> 0|1           a slave off the wire (state 0) or back
//   bus-status <b> <c> <word>|auto        force the BUS_STATUS word, or compute it
//   bus <b> <c>                           state, counters, back-end and its
//                                         cycles and missed cycles, one line
//   outputs <b> <c>                       last output image sent, hex
// nullopt when the words name none of them.
std::optional<std::string> bus_control(channel &ch, const std::vector<std::string_view> &words);

}  // namespace ravnsim::card
