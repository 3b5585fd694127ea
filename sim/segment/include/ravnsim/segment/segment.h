// A simulated EtherCAT segment: a line of slave controllers that processes
// each frame as real ESCs do (datagrams, addressing, working counters,
// register memory, AL state machine, SII EEPROM, FMMUs and sync managers),
// with fault injection, a pcap capture and oracle access for tests.
//
// The segment keeps its own timeline: the time passed with each frame (and
// with advance()). No wall clock is read. Every call takes one lock, so
// control calls may come from another thread than process(). Application
// callbacks run under that lock and must not call back into the segment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ravnsim/segment/mailbox.h"
#include "ravnsim/segment/tap_port.h"
#include "ravnsim/slave_model.h"

namespace ravnsim::segment {

namespace detail {
class esc;
}

// What a slave's application sees each time it runs (before every frame).
struct application_io {
  uint8_t state;                        // AL state
  uint64_t time_ns;                     // the segment's time
  const std::vector<uint8_t> &outputs;  // last outputs handed over in OP, else zeros
  std::vector<uint8_t> &inputs;         // sized to the inputs sync manager
};
// Produces the slave's inputs; called only in SAFEOP and OP.
using application = std::function<void(application_io &)>;

// The answer to a frame: the frame as it returns, and when it reaches the master.
struct answer {
  std::vector<uint8_t> frame;
  uint64_t time_ns = 0;
};

// One entry of a slave's AL history: a state change, or a refused request.
struct al_event {
  uint64_t time_ns;
  uint8_t from;
  uint8_t to;       // the state requested
  uint16_t code;    // 0: the change happened; else the AL status code of the refusal
};

struct frame_counts {
  uint64_t received = 0;   // frames passed to process()
  uint64_t answered = 0;
  uint64_t invalid = 0;    // not EtherCAT, malformed or oversized
  uint64_t lost = 0;       // lost on purpose, or on the wire (open port without link)
};

// The true timing of a slave, for tests of delay measurement.
struct slave_delay {
  uint64_t from_master_ns;  // first bit leaves the master until it reaches the slave's
                            // port 0, every cable followed
  uint32_t forwarding_ns;
  uint32_t cable_ns;
};

// A DC slave's clock against the reference clock's, for tests of the time
// control loop and of delay measurement.
struct dc_truth {
  bool present = false;  // a DC slave that frames reach now
  int64_t offset_ns = 0; // its system time minus the reference's, at one instant
                         // (32-bit wide when either clock is 32-bit)
  double rate = 1.0;     // its system time's rate over the reference's
  int64_t delay_ns = 0;  // from the frame passing the reference to passing it:
                         // what its system time delay (0x0928) should hold
};

// One CoE request a slave's server took (index and subindex of initiates and aborts).
struct coe_service {
  uint8_t service;  // CoE header bits 12-15
  uint8_t command;  // the SDO command byte
  uint16_t index;
  uint8_t subindex;
  uint16_t length;  // the mailbox header's length
};

// A frame the EoE server reassembled for a slave's virtual Ethernet endpoint.
struct eoe_frame {
  uint8_t port;
  std::vector<uint8_t> data;
};

// The last set-IP-parameter request a slave's EoE server took, field by
// field as its flags gave them (addresses as the u32 the wire carries).
struct eoe_ip_parameters {
  bool received = false;
  uint32_t flags = 0;  // bit 0 MAC, 1 IP, 2 mask, 3 gateway, 4 DNS server, 5 DNS name
  std::array<uint8_t, 6> mac{};
  uint32_t ip = 0, mask = 0, gateway = 0, dns_server = 0;
  std::string dns_name;
  uint16_t length = 0;  // of the request's data
};

struct eoe_statistics {
  uint64_t fragments_dropped = 0;  // out of sequence, or beyond a whole frame
  uint64_t frames_dropped = 0;     // the endpoint's, not queued for the master
  std::vector<uint8_t> other_types;  // EoE types taken without an answer
};

// One FoE request a slave's server took.
struct foe_packet {
  uint8_t opcode;   // 1 RRQ, 2 WRQ, 3 DATA, 4 ACK, 5 ERR, 6 BUSY
  uint32_t value;   // the packet number (DATA, ACK), password (RRQ, WRQ) or code (ERR)
  uint16_t length;  // the name, data or text behind the FoE header
};

// Packets the master sent again after a BUSY answer.
struct foe_repeats {
  uint64_t data = 0;  // DATA of a write
  uint64_t acks = 0;  // ACKs of a read
};

// One VoE telegram a slave's server took.
struct voe_telegram {
  uint32_t vendor_id = 0;
  uint16_t vendor_type = 0;
  std::vector<uint8_t> data;
};

// One ADS request a slave's AoE server took; one that came in 0x0902
// fragments once it was whole.
struct aoe_request {
  uint16_t command = 0;
  uint32_t invoke_id = 0;
  uint32_t group = 0;   // WriteControl: ADS state
  uint32_t offset = 0;  // WriteControl: device state
  uint32_t length = 0;  // Read: read length; else write length
  uint16_t target_port = 0;
  bool packed = false;  // came in fragments
};

// What the AoE server does to its next answer, once.
struct aoe_fault {
  enum class kind : uint8_t {
    none,
    ams_error,      // the AMS header's error code is value; no ADS body
    ads_result,     // the ADS result is value, no data
    flag_clear,     // state flag 0x0004 clear
    announce_more,  // Read / ReadWrite: the length word says value bytes more than carried
    hold,           // held back for value passes (the slave's turns)
    no_answer,
  };
  kind what = kind::none;
  uint32_t value = 0;
};

// The last WriteControl a slave's AoE server took.
struct aoe_control {
  bool received = false;
  uint16_t ads_state = 0;
  uint16_t device_state = 0;
  std::vector<uint8_t> data;
};

// One SoE telegram a slave's server took.
struct soe_service {
  uint8_t opcode = 0;
  bool incomplete = false;
  bool error = false;
  uint8_t drive = 0;
  uint8_t flags = 0;
  uint16_t idn = 0;     // or the fragments left while incomplete
  uint16_t length = 0;  // the mailbox header's length
};

// Who touches a register from outside a frame.
enum class side {
  master,       // as a datagram would: write masks and side effects (AL control runs the ESM)
  application,  // the slave's own application: raw memory, no side effects
};

class segment {
 public:
  // The slaves in description order, wired as each one's "previous" says (by
  // default a line); nullptr with the reason when the
  // description does not fit a simulated ESC.
  static std::unique_ptr<segment> create(const slaves::bus_description &bus,
                                         std::string *error = nullptr);
  static std::unique_ptr<segment> from_json_file(const std::filesystem::path &path,
                                                 std::string *error = nullptr);
  // Its CoE slaves also get the ENI's PDO mapping objects and mapped entries,
  // 0x1C12 / 0x1C13 from the Sm2 / Sm3 PDO lists, and the objects its CoE
  // init commands write.
  static std::unique_ptr<segment> from_eni(const std::filesystem::path &path,
                                           std::string *error = nullptr);
  ~segment();
  segment(const segment &) = delete;
  segment &operator=(const segment &) = delete;

  // ---- front end --------------------------------------------------------------------
  // One frame leaving the master at time_ns. The answer, or nothing when the
  // frame is lost or not answered.
  std::optional<answer> process(const uint8_t *frame, size_t length, uint64_t time_ns);
  // Moves the timeline without a frame: pending AL changes and watchdogs run.
  void advance(uint64_t time_ns);
  uint64_t time_ns() const;
  size_t slave_count() const;

  // ---- register access outside a frame ------------------------------------------------
  // Short results (slave index out of range, address past the memory) read zeros.
  std::vector<uint8_t> read(size_t slave, uint16_t address, size_t length,
                            side who = side::master);
  bool write(size_t slave, uint16_t address, const std::vector<uint8_t> &data,
             side who = side::master);
  uint16_t read16(size_t slave, uint16_t address);
  uint32_t read32(size_t slave, uint16_t address);
  bool write16(size_t slave, uint16_t address, uint16_t value, side who = side::master);

  // ---- application ----------------------------------------------------------------
  void set_application(size_t slave, application app);
  // Fixed inputs from now on (replaces the application).
  void set_inputs(size_t slave, std::vector<uint8_t> inputs);
  // Outputs as the slave's application holds them.
  std::vector<uint8_t> outputs(size_t slave) const;
  void set_transition_delay(size_t slave, uint64_t delay_ns);

  // ---- mailbox ----------------------------------------------------------------------
  // The server for one mailbox type (1-15) on every slave; nullptr removes it.
  // A request of a type without a server gets the error reply "unsupported
  // protocol". Servers run under the segment's lock, in the slave's turn
  // before a frame.
  void set_mailbox_server(uint8_t type, mailbox::server server);
  // Replies stay queued in the slave (not moved into SM1) while held.
  void hold_mailbox_replies(size_t slave, bool hold);
  // The next n frames that empty SM1 of the slave are lost after it emptied:
  // the reply is gone for the master, which may ask for a repeat.
  void drop_mailbox_reads(size_t slave, unsigned n);
  // The slave leaves a full SM0 untaken while kept.
  void keep_mailbox_full(size_t slave, bool keep);
  // The reply the master read last goes into SM1 once more, with its old
  // counter and without a repeat request, ahead of newer replies: a slave that
  // delivers a reply twice. False when the slave delivered none since its
  // mailbox opened.
  bool redeliver_mailbox_reply(size_t slave);
  // An unsolicited reply (header and data) queued behind SM1 like a server's
  // reply and stamped with the slave's counter. False when the slave's
  // mailbox is closed (INIT) or the reply is shorter than a header; a reply
  // longer than SM1 becomes the error reply "no more memory".
  bool push_mailbox_reply(size_t slave, std::vector<uint8_t> reply);

  // ---- CoE server -------------------------------------------------------------------
  // A segment made from a description serves CoE on every slave whose mailbox
  // lists it, with the dictionary the description gives (set_mailbox_server
  // may replace it). Entry values as the dictionary holds them; nothing for
  // a slave without CoE or an entry that does not exist.
  std::optional<std::vector<uint8_t>> coe_value(size_t slave, uint16_t index, uint8_t subindex) const;
  bool set_coe_value(size_t slave, uint16_t index, uint8_t subindex, std::vector<uint8_t> value);
  std::vector<coe_service> coe_services(size_t slave) const;
  // An emergency (code, error register, five bytes) queued as an unsolicited
  // reply; false as push_mailbox_reply.
  bool push_emergency(size_t slave, uint16_t code, uint8_t error_register, const std::array<uint8_t, 5> &data);
  // Transfers of index:subindex are aborted with code (any value; 0 removes it).
  void abort_coe(size_t slave, uint16_t index, uint8_t subindex, uint32_t code);
  // A segmented transfer is aborted with code at its segment k + 1 (after k
  // segments); once.
  void abort_coe_after_segments(size_t slave, unsigned k, uint32_t code = 0x08000000);
  // The next segment answer carries the wrong toggle bit.
  void wrong_coe_toggle_next(size_t slave);
  // SDO information: an error answer (code, 0: none) to the descriptions of
  // an index; answers cut into fragments of at most `bytes` (0: SM1 length - 12).
  void sdo_info_error(size_t slave, uint16_t index, uint32_t code);
  void sdo_info_fragment(size_t slave, size_t bytes);

  // ---- EoE server -------------------------------------------------------------------
  // A segment made from a description serves EoE on every slave whose mailbox
  // lists it; each such slave has a virtual Ethernet endpoint with the
  // description's MAC ("eoe"). Nothing (or false) for a slave without one.
  std::optional<std::array<uint8_t, 6>> eoe_mac(size_t slave) const;
  // The frames the endpoint received, taken out of its queue.
  std::vector<eoe_frame> take_eoe_frames(size_t slave);
  // A frame the endpoint sends: cut into fragments that fit SM1 and queued
  // behind it as unsolicited messages. False (and counted) when the mailbox
  // is closed, the queue is full or the frame does not fit a fragment chain.
  bool send_eoe_frame(size_t slave, const std::vector<uint8_t> &frame);
  eoe_ip_parameters eoe_ip(size_t slave) const;
  // The result word answered to the next set-IP-parameter requests (default 0).
  void set_eoe_ip_result(size_t slave, uint16_t result);
  eoe_statistics eoe_counts(size_t slave) const;
  // Everything the endpoint receives also goes to `sink` (under the
  // segment's lock: it must not call back into the segment); nullptr stops it.
  void attach_eoe_endpoint(size_t slave, std::function<void(const std::vector<uint8_t> &)> sink);
  // The endpoint on a TAP interface (in place of a sink): every frame it
  // receives is written to the TAP, and a thread of the segment's sends every
  // frame the kernel puts on the TAP as send_eoe_frame does (a frame that
  // does not fit is counted there). Until another TAP or nullptr replaces it,
  // or the segment goes. False (and the TAP closed) for a slave without EoE.
  bool attach_eoe_tap(size_t slave, std::unique_ptr<tap_port> tap);

  // ---- FoE server -------------------------------------------------------------------
  // A segment made from a description serves FoE on every slave whose mailbox
  // lists it, with the files of its "foe" key; in BOOT it serves FoE alone.
  // Nothing (or false) for a slave without FoE.
  std::optional<std::vector<uint8_t>> foe_file(size_t slave, const std::string &name) const;
  bool set_foe_file(size_t slave, const std::string &name, std::vector<uint8_t> content,
                    slaves::foe_file_rules rules = {});
  std::vector<foe_packet> foe_packets(size_t slave) const;
  foe_repeats foe_repeat_counts(size_t slave) const;
  // The next k DATA of a write, or the next k ACKs of a read, are answered
  // BUSY (done 1..k of entire k) and not taken.
  void foe_busy(size_t slave, unsigned k);
  // Packet n (a DATA taken or sent) is answered with ERR code and text; once.
  void foe_error_at(size_t slave, uint32_t packet, uint32_t code, std::string text);

  // ---- VoE server -------------------------------------------------------------------
  // A segment made from a description serves VoE on every slave whose mailbox
  // lists it, echoing when its "voe" key says so.
  std::vector<voe_telegram> voe_telegrams(size_t slave) const;
  void set_voe_echo(size_t slave, bool echo);
  // An unsolicited VoE telegram queued as push_mailbox_reply does.
  bool push_voe(size_t slave, uint32_t vendor_id, uint16_t vendor_type, const std::vector<uint8_t> &data);

  // ---- AoE (ADS) server --------------------------------------------------------------
  // A segment made from a description serves ADS over EtherCAT on every slave
  // whose mailbox lists AoE: its CoE dictionary (0xF302, 0xF3FC-0xF3FE) and
  // the description's plain store ("aoe"). Nothing (or false) for a slave
  // without one.
  std::optional<std::vector<uint8_t>> aoe_value(size_t slave, uint32_t group, uint32_t offset) const;
  std::vector<aoe_request> aoe_requests(size_t slave) const;
  aoe_control aoe_write_control(size_t slave) const;
  void aoe_fault_next(size_t slave, aoe_fault fault);

  // ---- SoE server -------------------------------------------------------------------
  // A segment made from a description serves SoE on every slave whose mailbox
  // lists it, with the drives and IDNs of its "soe". Nothing (or false) for
  // a slave without one.
  std::optional<std::vector<uint8_t>> soe_value(size_t slave, uint8_t drive, uint16_t idn) const;
  std::vector<soe_service> soe_services(size_t slave) const;
  // Requests of drive:idn are answered with the error bit and code (0 removes it).
  void soe_error(size_t slave, uint8_t drive, uint16_t idn, uint16_t code);
  // Answers carry this drive number (-1: the one asked).
  void soe_answer_drive(size_t slave, int drive);
  // A notification (opcode 5: IDN, two data bytes) or a slave information
  // telegram (opcode 6: IDN, code, data) queued as an unsolicited reply;
  // false as push_mailbox_reply.
  bool push_soe_notification(size_t slave, uint8_t drive, uint8_t flags, uint16_t idn, uint16_t data);
  bool push_soe_slave_info(size_t slave, uint8_t drive, uint8_t flags, uint16_t idn, uint16_t code,
                           const std::vector<uint8_t> &data);

  // ---- fault injection -----------------------------------------------------------
  void lose_next_frames(unsigned n);
  void lose_every_nth_frame(unsigned n);   // 0 stops it
  // Working counter of datagram `index` (0-based) of the next frame.
  void set_next_wkc(size_t datagram, uint16_t value);
  void offset_next_wkc(size_t datagram, int delta);
  void cut_next_answer(size_t bytes);
  // The cable behind a slave's port 1 (the next slave of a line).
  void pull_cable(size_t behind_slave);
  void replug_cable(size_t behind_slave);
  // The cable at any port: behind port 1-3, or into port 0 (from the master
  // for the first slave). The subtree behind it goes and comes back with it.
  void pull_link(size_t slave, unsigned port);
  void replug_link(size_t slave, unsigned port);
  // The slaves behind a port, in breadth-first order (port 0: the slave and
  // everything behind it), so a test can power a hot-connect group.
  std::vector<size_t> subtree(size_t slave, unsigned port) const;
  void power(size_t slave, bool on);
  // The EEPROM offered to (0x0500 bit 0) and held by (0x0501 bit 0) the application.
  void set_eeprom_offered(size_t slave, bool offered);
  void set_eeprom_held(size_t slave, bool held);
  // Every SII command stays busy for n polls of 0x0502.
  void set_eeprom_busy_polls(size_t slave, unsigned n);
  // Error bits (0x0502 bits 12 and 13) the next commands end with; 0 clears.
  void inject_eeprom_errors(size_t slave, uint16_t bits);
  // A transition from -> to (AL states) is refused with code; code 0 removes it.
  void refuse_transition(size_t slave, uint8_t from, uint8_t to, uint16_t code);
  void set_error_counter(size_t slave, uint16_t address, uint8_t value);
  // The slave's process-data watchdog expires at its next turn (before the
  // next frame or advance()) when it is in OP with the watchdog enabled: it
  // falls to SAFEOP with the error indication and AL status code 0x001B.
  void expire_watchdog(size_t slave);

  // ---- capture --------------------------------------------------------------------
  // Records every frame as it arrives and its answer; false with the reason.
  bool start_capture(const std::filesystem::path &path, std::string *error = nullptr);
  void stop_capture();

  // ---- oracle ---------------------------------------------------------------------
  std::vector<al_event> al_history(size_t slave) const;
  uint8_t al_state(size_t slave) const;
  frame_counts counts() const;
  std::vector<slave_delay> delays() const;
  std::vector<dc_truth> dc_oracle(size_t reference) const;
  std::vector<uint8_t> eeprom(size_t slave) const;
  bool powered(size_t slave) const;

 private:
  struct state;
  explicit segment(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace ravnsim::segment
