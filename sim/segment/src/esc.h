// One simulated EtherCAT slave controller with its slave application: the
// 64 KiB address space, register masks and side effects, the AL state
// machine, the SII interface, FMMUs and sync managers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ravnsim/segment/segment.h"
#include "ravnsim/slave_model.h"

namespace ravnsim::segment::detail {

inline constexpr unsigned kPorts = 4;

// The instants, on the segment's timeline, at which the frame being processed
// passes a slave: into each port it comes in through, and at the processing unit.
struct frame_instants {
  std::array<std::optional<uint64_t>, kPorts> port{};
  uint64_t processing = 0;
};

// Hands one mailbox request to the server of its type; false when there is none.
using mailbox_dispatch =
    std::function<bool(const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies)>;

class esc {
 public:
  explicit esc(const slaves::slave &description);

  // As after power-up: memory cleared, registers at their defaults, the
  // EEPROM's configuration area loaded, INIT.
  void power_up(uint64_t time_ns);

  // The application's turn before a frame (or an advance): a due AL request,
  // the process-data watchdog, the inputs. seq counts frames and advances.
  void tick(uint64_t time_ns, uint64_t seq, const mailbox_dispatch &dispatch = {});

  // ---- EtherCAT side (datagrams) ---------------------------------------------------
  // Physical access at address; true when it counts in the working counter.
  bool ecat_read(uint32_t address, uint8_t *out, size_t length);
  bool ecat_write(uint32_t address, const uint8_t *in, size_t length);
  // Logical access through the active FMMUs of that direction.
  bool logical_read(uint32_t address, uint8_t *data, size_t length);
  bool logical_write(uint32_t address, const uint8_t *data, size_t length);
  // The bytes [first, end) of a datagram at address that the active FMMUs of
  // the direction map; first == end when none does.
  std::pair<size_t, size_t> logical_span(uint32_t address, size_t length, bool write) const;
  // ECAT event request bits under the event mask, for the datagram's IRQ field.
  uint16_t irq() const;

  uint16_t station_address() const { return get16(0x0010); }
  uint16_t alias() const { return get16(0x0012); }
  bool alias_enabled() const { return mem_[0x0103] & 0x01; }

  // ---- application side ----------------------------------------------------------
  void app_read(uint32_t address, uint8_t *out, size_t length) const;
  void app_write(uint32_t address, const uint8_t *in, size_t length);
  void set_application(application app) { app_ = std::move(app); }
  const std::vector<uint8_t> &outputs() const { return app_outputs_; }
  uint8_t state() const { return mem_[0x0130] & 0x0F; }
  const std::vector<al_event> &history() const { return history_; }
  const std::vector<uint8_t> &eeprom() const { return eeprom_; }

  void set_transition_delay(uint64_t ns) { app_config_.transition_delay_ns = ns; }
  // The process-data watchdog expires at the slave's next turn, as if its
  // outputs had stopped for longer than its time.
  void expire_watchdog() { watchdog_expiry_ = true; }
  void refuse(uint8_t from, uint8_t to, uint16_t code) {
    app_config_.refuse_from = from;
    app_config_.refuse_to = to;
    app_config_.refuse_code = code;
  }
  void set_sii_busy_polls(unsigned n) { sii_busy_polls_ = n; }
  void inject_sii_errors(uint16_t bits) { sii_injected_ = bits & 0x3000; }
  void set_sii_ownership(bool offered, bool held);
  bool sii_offered() const { return mem_[0x0500] & 1; }
  bool sii_held() const { return mem_[0x0501] & 1; }

  // ---- mailbox faults ------------------------------------------------------------
  void hold_mailbox_replies(bool hold) { mbx_hold_ = hold; }
  void keep_mailbox_full(bool keep) { mbx_keep_full_ = keep; }
  void drop_mailbox_reads(unsigned n) { mbx_drop_reads_ = n; }
  // Whether a read that emptied SM1 since the last call was to be lost.
  bool take_dropped_read() { return std::exchange(mbx_read_dropped_, false); }
  bool redeliver_mailbox_reply();
  bool push_mailbox_reply(std::vector<uint8_t> reply);
  size_t queued_mailbox_replies() const { return mbx_replies_.size(); }

  // ---- ports ------------------------------------------------------------------------
  void set_link(unsigned port, bool up);
  // A frame came in through this port: auto-close reopens a closed port with a link.
  void frame_arrived(unsigned port);
  bool link(unsigned port) const { return link_[port]; }
  bool port_closed(unsigned port) const;
  bool port_implemented(unsigned port) const;

  const slaves::delay_config &delays() const { return delays_; }

  // ---- distributed clocks ------------------------------------------------------
  // Register accesses of the frame happen at these instants until end_frame().
  void begin_frame(const frame_instants &at) { frame_ = at; }
  void end_frame() { frame_.reset(); }
  uint8_t dc_width() const { return config_.dc_width; }
  // The local clock, and local time plus offset, at segment time t.
  uint64_t local_time(uint64_t t) const { return clock_.local_at(t); }
  uint64_t system_time(uint64_t t) const;
  // The clock's rate against the segment's timeline, in parts per billion.
  int64_t rate_ppb() const { return clock_.rate_ppb(); }

 private:
  // A local clock driven by the segment's timeline: its own start value and
  // drift, and the corrections of the time control loop.
  struct dc_clock {
    uint64_t base = 0;        // segment time of the last rate change
    uint64_t local_base = 0;  // local time then
    int64_t fraction = 0;     // sub-nanosecond remainder, in 1e-9 ns
    int64_t drift_ppb = 0;
    int64_t frequency_ppb = 0;  // the loop's learned rate correction
    int64_t slew_ppb = 0;       // the loop's phase correction
    bool compared = false;
    uint64_t last_compare = 0;  // local time of the last compare

    int64_t rate_ppb() const { return drift_ppb + frequency_ppb + slew_ppb; }
    uint64_t local_at(uint64_t t) const;
    void rebase(uint64_t t);
  };
  struct sync_manager {
    uint16_t start, length;
    uint8_t control;
    bool enabled;
    bool buffered() const { return (control & 0x03) == 0; }
    bool mailbox() const { return (control & 0x03) == 2; }
    bool master_writes() const { return (control & 0x0C) == 0x04; }
    bool covers(uint32_t a) const { return enabled && a >= start && a < uint32_t{start} + length; }
  };
  struct fmmu {
    uint64_t logical_first_bit, logical_last_bit;  // inclusive
    uint64_t physical_first_bit;
    uint8_t type;
  };
  struct pending_request {
    uint16_t value;
    uint64_t time_ns;
    uint64_t seq;
  };

  uint16_t get16(uint32_t a) const { return static_cast<uint16_t>(mem_[a] | mem_[a + 1] << 8); }
  uint32_t get32(uint32_t a) const { return get16(a) | uint32_t{get16(a + 2)} << 16; }
  void set16(uint32_t a, uint16_t v) {
    mem_[a] = static_cast<uint8_t>(v);
    mem_[a + 1] = static_cast<uint8_t>(v >> 8);
  }

  void build_write_masks();
  sync_manager sm(unsigned n) const;
  std::optional<fmmu> active_fmmu(unsigned n) const;
  // Whether the EtherCAT side may touch this byte (RAM size and sync managers).
  bool ecat_may(uint32_t address, bool write) const;
  // The sync managers decoded once for a run of byte checks; a write landing
  // on their registers needs them decoded again.
  struct sm_table {
    std::array<sync_manager, 16> s{};
    unsigned count = 0;
  };
  // Decoded anew only when the registers differ from those last decoded: the
  // table is read for every datagram that reaches the slave.
  const sm_table &sync_managers() const;
  bool ecat_may(const sm_table &table, uint32_t address, bool write) const;
  static bool on_sm_registers(uint32_t address);
  bool sm_covers(uint32_t address) const;
  void store(uint32_t address, uint8_t value);
  void store(const sm_table &table, uint32_t address, uint8_t value);
  bool logical(uint32_t address, size_t length, const uint8_t *in, uint8_t *out);
  void after_read(uint32_t first, uint32_t end);
  void after_write(uint32_t first, uint32_t end);
  void handover(unsigned sm_index);

  // Mailbox: the slave application's side of SM0 and SM1.
  bool sm_full(unsigned n) const { return mem_[SM_STATUS(n)] & 0x08; }
  void set_sm_full(unsigned n, bool full);
  static constexpr uint32_t SM_STATUS(unsigned n) { return 0x0805 + 8 * n; }
  void mailbox_step(const mailbox_dispatch &dispatch);
  void mailbox_request(std::vector<uint8_t> message, const mailbox_dispatch &dispatch);
  void queue_reply(std::vector<uint8_t> reply);
  // A server's or a pushed reply: the error reply "no more memory" when it
  // does not fit SM1.
  void queue_fitting_reply(std::vector<uint8_t> reply);
  void put_into_sm1(const std::vector<uint8_t> &message);
  void mailbox_reset();

  // AL state machine.
  void al_control_written();
  void apply_request(uint16_t control);
  uint16_t check_transition(uint8_t from, uint8_t to) const;
  uint16_t check_mailbox(unsigned first_sm, uint16_t sii_word) const;
  uint16_t check_process_sm(unsigned n, const slaves::sm_expectation &want, uint16_t code) const;
  void set_state(uint8_t state, uint16_t code, bool error, uint8_t requested);
  void watchdog();
  void run_application();

  // SII.
  void load_configuration_area();
  void sii_command_written(uint16_t previous);
  void sii_execute();

  // DL status.
  void update_dl_status();

  // Distributed clocks.
  uint64_t dc_instant() const { return frame_ ? frame_->processing : now_; }
  void dc_power_up(uint64_t time_ns);
  void dc_refresh_system_time();
  void dc_latch_receive_times();
  void dc_compare(uint64_t received, unsigned width);
  void dc_activation_written();
  uint16_t check_dc_sync() const;

  std::vector<uint8_t> mem_;
  mutable sm_table sm_cache_;
  mutable std::array<uint8_t, 8 * 16> sm_cache_registers_{};
  mutable bool sm_cache_valid_ = false;
  std::array<uint8_t, 0x1000> write_mask_{};
  uint32_t ram_end_;
  slaves::esc_config config_;
  slaves::mailbox_config mailbox_;
  slaves::process_data_config process_data_;
  slaves::application_config app_config_;
  slaves::delay_config delays_;
  std::vector<uint8_t> eeprom_;
  std::vector<uint8_t> eeprom_image_;  // as described; the power-up content

  uint64_t now_ = 0;
  uint64_t seq_ = 0;
  std::optional<pending_request> pending_;
  std::vector<al_event> history_;
  bool outputs_written_ = false;     // a full output buffer arrived in SAFEOP or OP
  uint64_t last_output_ns_ = 0;
  bool watchdog_expiry_ = false;
  std::vector<uint8_t> app_outputs_;
  std::vector<uint8_t> app_inputs_;
  application app_;
  uint8_t counter_ = 0;

  unsigned sii_busy_polls_ = 0;
  unsigned sii_polls_left_ = 0;
  uint16_t sii_injected_ = 0;

  std::deque<std::vector<uint8_t>> mbx_replies_;
  std::vector<uint8_t> mbx_last_read_;  // what the master read last, for a repeat
  uint8_t mbx_last_counter_ = 0;        // of the last request taken
  uint8_t mbx_counter_ = 0;             // of the last reply
  bool mbx_hold_ = false;
  bool mbx_keep_full_ = false;
  unsigned mbx_drop_reads_ = 0;
  bool mbx_read_dropped_ = false;

  slaves::dc_config dc_;
  dc_clock clock_;
  std::optional<frame_instants> frame_;
  bool sync_armed_ = false;  // SYNC0 activated with a start time still ahead

  std::array<bool, kPorts> link_{};
  std::array<bool, kPorts> latched_closed_{};  // auto-close: closed at link loss
};

}  // namespace ravnsim::segment::detail
