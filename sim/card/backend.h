// What drives a channel's bus behind the firmware's handlers: a back-end per
// channel. The handlers parse requests, apply the answer-room rules and build
// the records; the back-end runs the bus, answers for the slaves and serves
// the mailbox services. Every call answers 0 or a card result (bit 15 set for
// an error, as the card API answers), with its data in the out-parameters.
// Records the host passes through (diagnostics, identities, link status) cross
// as bytes in the host's record layouts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravnsim::pi {
class engine;
}

namespace ravnsim::card {

// What a back-end is made with: the channel it serves and its PI engine. The
// back-end drives the engine (cycles it or steps it); the firmware owns it and
// routes its hooks to write_outputs/read_inputs.
struct backend_context {
  unsigned board = 0;
  unsigned channel = 0;
  pi::engine &engine;
  std::filesystem::path folder;                  // the channel's card folder
  std::function<void(const std::string &)> log;  // one line into the channel's log
};

// A bus run: the channel's ENI and the PDO version the card announces.
struct run_request {
  std::filesystem::path eni;  // may name no file (the back-end answers for it)
  uint32_t compatible_version = 0;
};

struct eni_values {
  uint32_t main_cycle_us = 0;
  uint32_t mailbox_cycle_us = 0;
  uint32_t output_bytes = 0;
  uint32_t input_bytes = 0;
  std::string crc;
};

struct slave_range {
  bool present = false;
  uint16_t bit_size = 0;
  uint16_t bit_offset = 0;
};

struct slave_identity {
  uint32_t vendor_id = 0;
  uint32_t product_code = 0;
  uint32_t revision_no = 0;
  uint32_t serial_no = 0;
};

// Index, subindex and complete access of an SDO transfer.
struct sdo_address {
  uint16_t slave = 0;
  uint16_t index = 0;
  uint8_t subindex = 0;
  bool complete = false;
  uint32_t timeout_ms = 0;
};

class backend {
 public:
  virtual ~backend() = default;
  // "scripted" or "master", for the control's bus line.
  virtual std::string_view kind() const = 0;

  // ---- bus ----
  virtual uint32_t run(const run_request &request) = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
  virtual uint8_t master_state() const = 0;
  virtual uint8_t master_requested_state() const = 0;
  virtual uint32_t request_master_state(uint8_t state) = 0;
  // The bus's own BUS_STATUS word (a forced word is the firmware's).
  virtual uint32_t bus_status() const = 0;
  virtual uint32_t first_link_down() const = 0;
  virtual eni_values eni_info() const = 0;
  // Cycles run and cycles missed since the back-end was made.
  virtual uint64_t cycles() const = 0;
  virtual uint64_t missed_cycles() const = 0;

  // ---- slaves ----
  virtual uint32_t slave_count() const = 0;
  virtual uint32_t active_slave_count() const = 0;
  virtual uint32_t fixed_address(uint32_t slave, uint16_t &out) const = 0;
  virtual uint32_t name(uint32_t slave, std::string &out) const = 0;
  virtual uint32_t pi_range(uint32_t slave, bool outputs, slave_range &out) const = 0;
  virtual uint32_t identity(uint32_t slave, slave_identity &out) const = 0;
  virtual uint32_t alias(uint32_t slave, uint16_t &out) const = 0;
  virtual uint32_t state(uint32_t slave, uint8_t &out) const = 0;
  virtual uint32_t requested_state(uint32_t slave, uint8_t &out) const = 0;
  virtual uint32_t dl_status(uint32_t slave, uint16_t &out) const = 0;
  virtual uint32_t al_status_code(uint32_t slave, uint16_t &out) const = 0;
  virtual uint32_t clear_state_error(uint32_t slave) = 0;

  // ---- per-cycle exchange (the engine's hooks) ----
  virtual void write_outputs(const uint8_t *image, uint32_t size, uint64_t cycle) = 0;
  virtual void read_inputs(uint8_t *image, uint32_t size, uint64_t cycle) = 0;

  // ---- services ----
  virtual uint32_t sdo_upload(const sdo_address &at, std::vector<uint8_t> &out) = 0;
  virtual uint32_t sdo_download(const sdo_address &at, const uint8_t *data, uint32_t length) = 0;
  // Between the channel's staging file and the slave's file `name`.
  virtual uint32_t foe_read(uint16_t slave, const std::filesystem::path &staging,
                            const std::string &name) = 0;
  virtual uint32_t foe_write(uint16_t slave, const std::filesystem::path &staging,
                             const std::string &name) = 0;
  virtual uint32_t eeprom_read(uint16_t slave, uint16_t address, uint16_t length,
                               std::vector<uint8_t> &out) = 0;
  virtual uint32_t eeprom_write(uint16_t slave, uint16_t address, const uint8_t *data,
                                uint16_t length) = 0;
  virtual uint32_t memory_read(uint16_t slave, uint16_t address, uint16_t length,
                               std::vector<uint8_t> &out) = 0;
  virtual uint32_t memory_write(uint16_t slave, uint16_t address, const uint8_t *data,
                                uint16_t length) = 0;
  // ECAT_DIAG_BUS (when `with_bus`) then one ECAT_DIAG_SLAVE per listed slave.
  virtual uint32_t diagnostics(bool with_bus, const std::vector<uint16_t> &slaves,
                               std::vector<uint8_t> &out) = 0;
  // The u32 word (when `with_word`), a u32 state per listed slave, then their
  // ECAT_SLAVE_IDENTITY records.
  virtual uint32_t diagnostic_states(bool with_word, const std::vector<uint16_t> &slaves,
                                     std::vector<uint8_t> &out) = 0;
  // ECAT_SLAVE_LINK_STATUS records for slaves 0..count-1 (fewer when the bus
  // has fewer).
  virtual uint32_t link_status(size_t count, std::vector<uint8_t> &out) = 0;
  // The next error text, oldest first; none when there is none.
  virtual std::optional<std::string> next_error() = 0;

  // ---- what not every back-end models (0x8004 where it does not) ----
  // Inputs that read back the outputs of the same cycle.
  virtual uint32_t loop_back(bool on) {
    (void)on;
    return 0x8004;
  }
  virtual uint32_t reset_statistics() { return 0x8004; }
};

using backend_factory = std::function<std::unique_ptr<backend>(const backend_context &)>;

// A slave of a configured line, for the link-status records.
struct line_slave {
  std::string name;
  uint16_t alias = 0;
};
// ECAT_SLAVE_LINK_STATUS records of slaves 0..count-1 of a line (fewer when
// the line is shorter): each sees the one before on port 0 and the one after
// on port 1.
std::vector<uint8_t> line_link_status(const std::vector<line_slave> &line, size_t count);

}  // namespace ravnsim::card
