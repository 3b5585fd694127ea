// The scripted back-end: the channel's bus is a slaves::model (a JSON
// description, or the slaves of the downloaded ENI), cycled by the PI
// engine's own thread. Tests set it up through the controls below.
//
// What it puts in records the host passes through unread:
//   ECAT_DIAG_BUS (118)    u32 diagnostic word (bit 0 a slave is not in the
//                          master's state, bit 1 the bus is stopped), u32
//                          master state, u32 slaves, u32 active slaves, zeros
//   ECAT_DIAG_SLAVE (40)   u32 state, u16 AL status code, u16 DL status, u16
//                          fixed address, zeros (no port errors)
//   link status (488)      status 0, u32 neighbour count, per neighbour
//                          {name[32], u16 own port, u16 its position, 4 zero
//                          bytes, u16 its alias, u16 0, 4 zero bytes}: the
//                          slave before (port 0) and after (port 1) in line
//   SLAVE_DIAG_STATES      header = the diagnostic word above
//
// Object dictionary: entries as the slave description gives them; object
// 0x1018 (identity) answers from the slave's identity when the description
// has none, read-only. A download replaces an existing entry; one the slave
// lacks is refused as a slave would (SDO abort). Complete access covers the
// object's entries from the given subindex on, in order.
//
// EEPROM: byte addresses into the slave's image (2048 zero bytes when the
// description gives none). ESC memory: 64 KiB, zero until written; AL status
// (0x130), AL status code (0x134) and DL status (0x110) read from the model.
//
// Failures the master would trace (SDO aborts, missing FoE files, EEPROM out
// of range) queue a text for next_error(), oldest first.
#pragma once

#include <ravnsim/slave_model.h>

#include <deque>
#include <mutex>
#include <set>

#include "backend.h"

namespace ravnsim::card {

inline constexpr uint32_t BUS_STATUS_WRONG_STATE = 0x1;
inline constexpr uint32_t BUS_STATUS_SLAVE_OFFLINE = 0x2;
inline constexpr uint32_t BUS_STATUS_LINK_DOWN = 0x4;

class scripted_backend final : public backend {
 public:
  explicit scripted_backend(const backend_context &context);
  ~scripted_backend() override;

  // ---- the scripted back-end's own controls ----
  slaves::model &slaves() { return model_; }
  // Description used by the next bus runs instead of the ENI's slaves; none
  // goes back to the ENI.
  void script(std::optional<slaves::bus_description> bus);
  // Inputs follow outputs on this channel (kept across runs).
  void set_loopback(bool on);
  // Re-reads each slave's ready flag and state into the ready bitmap.
  void refresh_ready();
  // Marks a slave offline (state 0, kept through runs and requests) or back
  // on the wire; the mark is kept for later runs. False for no such slave.
  bool set_offline(uint32_t slave, bool offline);

  // ---- backend ----
  std::string_view kind() const override { return "scripted"; }
  uint32_t run(const run_request &request) override;
  void stop() override;
  bool running() const override;
  uint8_t master_state() const override;
  uint8_t master_requested_state() const override { return master_state(); }
  uint32_t request_master_state(uint8_t state) override;
  uint32_t bus_status() const override;
  uint32_t first_link_down() const override;
  eni_values eni_info() const override;
  uint64_t cycles() const override;
  uint64_t missed_cycles() const override;

#include "backend_overrides.inc"
  uint32_t loop_back(bool on) override {
    set_loopback(on);
    return 0;
  }

 private:
  // A const read of slave i; false when there is none.
  bool read_slave(uint32_t index, const std::function<void(const slaves::slave &)> &f) const;
  template <typename T, typename F>
  uint32_t read_field(uint32_t index, T &out, F pick) const;
  void stop_locked();
  uint32_t sdo_aborted(const sdo_address &at, uint32_t code);
  uint32_t eeprom_access(uint16_t slave, uint16_t address, uint16_t length, const uint8_t *data,
                         std::vector<uint8_t> *out);
  uint32_t diagnostic_word() const;
  void push_error(std::string text);

  backend_context context_;
  // The model locks itself; reads through a const back-end still take its lock.
  mutable slaves::model model_;

  mutable std::mutex mutex_;  // run state, script, marks, error texts
  bool running_ = false;
  uint8_t master_state_ = slaves::AL_INIT;
  bool loopback_ = false;
  std::optional<slaves::bus_description> script_;
  std::set<uint32_t> offline_;  // marked by control, applied at every run
  std::deque<std::string> errors_;

  // Touched by the engine's cycle thread only.
  std::vector<uint8_t> last_outputs_;
};

// Makes the scripted back-end; the default of every channel.
std::unique_ptr<backend> make_scripted_backend(const backend_context &context);

}  // namespace ravnsim::card
