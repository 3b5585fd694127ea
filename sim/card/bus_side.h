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

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ravnsim::card {

inline constexpr char ENI_CARD_NAME[] = "eni_temp.xml";

inline constexpr uint32_t BUS_STATUS_WRONG_STATE = 0x1;
inline constexpr uint32_t BUS_STATUS_SLAVE_OFFLINE = 0x2;
inline constexpr uint32_t BUS_STATUS_LINK_DOWN = 0x4;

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

class bus_channel {
 public:
  bus_channel(card &owner, channel &ch);
  ~bus_channel();
  bus_channel(const bus_channel &) = delete;
  bus_channel &operator=(const bus_channel &) = delete;

  slaves::model &slaves() { return model_; }
  pi::engine &engine() { return *engine_; }

  // Description used by the next bus runs instead of the ENI's slaves; none
  // goes back to the ENI.
  void script(std::optional<slaves::bus_description> bus);
  // Inputs follow outputs on this channel (kept across runs).
  void set_loopback(bool on);
  // PDO compatible version the card announces (major << 24, any major; the
  // engine runs 3 and 6 only); false while running.
  bool set_pdo_version(uint32_t compatible_version);

  // 0 or a card result.
  uint32_t run();
  void stop();
  bool running() const;
  uint8_t master_state() const;
  uint32_t request_state(uint8_t state);  // 0 or a card result
  // Re-reads each slave's ready flag and state into the ready bitmap.
  void refresh_ready();
  // The BUS_STATUS word: the forced one, else computed from the bus.
  uint32_t bus_status() const;
  // A word BUS_STATUS answers instead of the computed one; none goes back.
  void force_bus_status(std::optional<uint32_t> word);
  // Marks a slave offline (state 0, kept through runs and requests) or back
  // on the wire; the mark is kept for later runs. False for no such slave.
  bool set_offline(uint32_t slave, bool offline);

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
  void stop_locked();
  void clear_ready_bitmap();

  card &owner_;
  channel &ch_;
  pdo_module *pdo_;
  slaves::model model_;
  std::unique_ptr<pi::engine> engine_;

  mutable std::mutex mutex_;  // run state, counters, watchdog, script
  bool running_ = false;
  uint8_t master_state_ = slaves::AL_INIT;
  bool loopback_ = false;
  uint32_t pdo_version_ = PDO_COMPATIBLE_VERSION_6;
  std::optional<slaves::bus_description> script_;
  std::optional<uint32_t> forced_status_;
  std::set<uint32_t> offline_;  // marked by control, applied at every run
  bus_counters counters_;
  watchdog_record watchdog_;

  // Touched by the engine's cycle thread only.
  std::vector<uint8_t> last_outputs_ = std::vector<uint8_t>(PDO_SLOT_SIZE);
};

// Registers the bus handlers on the card's dispatcher, makes each channel's
// bus state and starts the reset-word watcher.
void install_bus_side(card &c);
// Stops every channel's bus and the watcher and forgets the card's channels.
void stop_bus_side(card &c);
// The bus state of a channel of a card with the bus side installed.
bus_channel &bus_of(channel &ch);
bool has_bus_side(const channel &ch);

// Control commands (see card_control.h for the framing):
//   slaves <b> <c> <json file>|none       scripted description for later runs
//   loopback <b> <c> on|off
//   inputs <b> <c> <hex>                  seed the input image
//   ready <b> <c> <slave> 0|1
//   pdo-version <b> <c> <n>               announced PDO version (1-255; runs with 3 or 6)
//   slave-state <b> <c> <slave> <AL state> one slave's current state (0-15)
//   offline <b> <c> <slave> 0|1           a slave off the wire (state 0) or back
//   bus-status <b> <c> <word>|auto        force the BUS_STATUS word, or compute it
//   bus <b> <c>                           state and counters, one line
//   outputs <b> <c>                       last output image sent, hex
// nullopt when the words name none of them.
std::optional<std::string> bus_control(channel &ch, const std::vector<std::string_view> &words);

}  // namespace ravnsim::card
