// Scripted slaves of one simulated channel: what the card answers about the
// bus it runs (slave count, fixed addresses, each slave's input and output bit
// ranges in the physical image, states) and how the slaves' inputs follow the
// card's outputs each cycle. Set by a JSON description or derived from the
// slaves of the downloaded ENI.
//
// Every slave also carries stores that mailbox handlers build on: an object
// dictionary, an EEPROM image, ESC register memory, FoE files and free
// key/value properties. The model is shared by the ring-server threads of a
// channel and its cycle thread: reach it only through with() / with_slave().
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravnsim::card {
class channel;
}

namespace ravnsim::slaves {

// EtherCAT AL states.
enum : uint8_t {
  AL_INIT = 1,
  AL_PREOP = 2,
  AL_BOOT = 3,
  AL_SAFEOP = 4,
  AL_OP = 8,
};

// A slave's bits in one direction of the card's physical image.
struct bit_range {
  uint32_t bit_offset = 0;
  uint32_t bit_size = 0;
  // false: the card reports the region missing (32834) instead of size 0.
  bool present = true;
};

// ---- what the segment simulator needs of a slave; the card model ignores it ---------

// The ESC's information registers and build options ("esc").
struct esc_config {
  uint8_t type = 0x11;
  uint8_t revision = 0;
  uint16_t build = 0;
  uint8_t fmmu_count = 8;
  uint8_t sm_count = 8;
  uint8_t ram_kib = 8;            // process RAM from 0x1000
  uint8_t port_descriptor = 0x0F; // 2 bits per port: ports 0 and 1 MII
  uint16_t features = 0;          // DC bits follow dc_width
  uint8_t dc_width = 0;           // 0 (none), 32 or 64
  uint8_t sii_read_bytes = 4;     // 4 or 8 data bytes per SII read
};

// Mailbox sync managers as the SII and the ENI give them ("mailbox").
// out = master to slave (SM0), in = slave to master (SM1).
struct mailbox_config {
  uint16_t out_start = 0, out_size = 0, in_start = 0, in_size = 0;
  uint16_t boot_out_start = 0, boot_out_size = 0, boot_in_start = 0, boot_in_size = 0;
  uint16_t protocols = 0;  // SII word 0x1C bits: 1 AoE, 2 EoE, 4 CoE, 8 FoE, 16 SoE, 32 VoE
};

// A process-data sync manager the slave expects ("process_data").
struct sm_expectation {
  uint16_t start = 0;
  uint16_t size = 0;       // 0: the slave has no data in this direction
  uint8_t control = 0;
};

struct process_data_config {
  sm_expectation outputs;  // SM2
  sm_expectation inputs;   // SM3
};

enum class input_mode : uint8_t { counter, loopback };

// How the slave's own application behaves ("application").
struct application_config {
  input_mode inputs = input_mode::counter;
  uint64_t transition_delay_ns = 0;  // 0: visible from the next frame
  uint16_t identification = 0;
  bool op_needs_outputs = true;
  // A transition the slave refuses (0 = none): from, to as AL states.
  uint8_t refuse_from = 0, refuse_to = 0;
  uint16_t refuse_code = 0;
};

struct delay_config {
  uint32_t forwarding_ns = 300;  // per pass from one open port to the next
  uint32_t cable_ns = 10;        // the cable into port 0 (2 m)
  uint32_t processing_ns = 0;    // from port 0 to the processing unit
};

// The local clock of a slave with distributed clocks ("dc"); only for
// slaves whose "esc.dc" is "32" or "64".
struct dc_config {
  int32_t drift_ppb = 0;       // "drift_ppm", signed, at most 1000 ppm either way
  uint64_t start_ns = 0;       // local time at power-up
  bool needs_sync = false;     // PREOP to SAFEOP needs SYNC0 activated
};

// Where a slave's port 0 hangs: a port (1-3) of an earlier slave in the
// description. Unset, the slave follows the one before it on its port 1.
struct wiring_config {
  int32_t previous_slave = -1;
  uint8_t previous_port = 1;
};

// What the CoE server knows of an "od" row beyond its value (segment
// simulator only; the card model reads index, subindex and hex).
struct od_entry_info {
  std::string name;
  uint16_t data_type = 0;   // ETG.1000.6 data type; 0: OCTET_STRING
  uint16_t bit_length = 0;  // 0: 8 x the value's bytes
  uint16_t access = 0x3F;   // bits 0-2 read, 3-5 write in PREOP/SAFEOP/OP; 6 RxPDO, 7 TxPDO; 8 backup, 9 settings
  std::vector<uint8_t> default_value, minimum, maximum;  // empty: none
  uint32_t unit = 0;
  std::string object_name;  // the object's (any row of it may carry it)
  uint8_t object_code = 0;  // 7 VAR, 8 ARRAY, 9 RECORD; 0: VAR when only subindex 0, else RECORD
};

// An ETG.1000.6 data type by the name the "od" rows and ENIs use (BOOL, UINT,
// ...); 0 for a name not known.
uint16_t data_type_by_name(std::string_view name);

// A PDO the ENI lists for a slave (segment simulator only: its SII PDO
// categories); an entry of Index 0 is padding.
struct pdo_entry {
  uint16_t index = 0;
  uint8_t subindex = 0;
  uint8_t bit_length = 0;
  uint16_t data_type = 0;  // 0: not given
  std::string name;
};

struct pdo {
  uint16_t index = 0;
  uint8_t sm = 0xFF;  // the Sm attribute; 0xFF: not assigned
  bool fixed = false;
  std::string name;
  std::vector<pdo_entry> entries;
};

// The CoE server's options ("coe").
struct coe_config {
  bool sdo_info = true;
  bool complete_access = true;
};

// The EoE server's virtual Ethernet endpoint ("eoe").
struct eoe_config {
  bool present = false;
  std::array<uint8_t, 6> mac{};
};

// What the FoE server knows of a file beyond its content ("foe.files").
struct foe_file_rules {
  uint32_t password = 0;  // 0: any password opens it
  bool read_only = false;
  bool bootstrap_only = false;  // served only in BOOT
};

// The FoE server's options ("foe"); the contents are the slave's foe store.
struct foe_config {
  bool present = false;
  std::map<std::string, foe_file_rules> rules;  // by file name
  uint32_t size_limit = 0x100000;               // largest file a write may leave
};

// The VoE server's options ("voe").
struct voe_config {
  bool present = false;
  bool echo = false;  // answer each telegram with itself
};

// Largest FoE file a description may give, and the largest size limit.
inline constexpr uint32_t MODEL_MAX_FOE_FILE = 16u << 20;

// The content of a "foe" file given by size and seed: each byte the low byte
// of a xorshift32 sequence started at the seed (0 taken as 1).
std::vector<uint8_t> foe_seeded_content(size_t size, uint32_t seed);
// The ADS server ("aoe"): its AMS net id, the ports it serves (empty: any)
// and a plain store of values by index group and offset.
struct aoe_store_entry {
  uint32_t group = 0;
  uint32_t offset = 0;
  std::vector<uint8_t> value;
};

struct aoe_config {
  bool present = false;
  std::array<uint8_t, 6> net_id{};
  std::vector<uint16_t> ports;
  std::vector<aoe_store_entry> store;
};

// One IDN of an SoE drive ("soe") with its elements; empty texts and
// limits are elements the IDN does not have.
struct soe_idn {
  uint8_t drive = 0;  // 0-7
  uint16_t idn = 0;
  uint16_t data_state = 0;
  std::string name, unit;
  uint32_t attribute = 0;
  std::vector<uint8_t> minimum, maximum, value;
  bool writable = false;
};

struct soe_config {
  std::vector<soe_idn> idns;
};

struct slave {
  std::string name;
  uint16_t fixed_addr = 0;     // configured station address
  uint16_t alias = 0;
  uint32_t vendor_id = 0;
  uint32_t product_code = 0;
  uint32_t revision_no = 0;
  uint32_t serial_no = 0;
  bit_range outputs;           // master to slave
  bit_range inputs;            // slave to master
  uint8_t state = AL_INIT;     // current AL state
  uint8_t requested_state = AL_INIT;
  uint16_t al_status_code = 0;
  uint16_t dl_status = 0;
  bool ready = true;           // ready bit while the bus runs in OP
  bool offline = false;        // not on the wire: state 0 through runs and requests

  // ---- stores for mailbox handlers -------------------------------------------------
  // Object dictionary: key od_key(index, subindex) -> value bytes.
  std::map<uint32_t, std::vector<uint8_t>> od;
  std::map<uint32_t, od_entry_info> od_info;  // same keys as od, for the CoE server
  coe_config coe;
  std::vector<uint8_t> eeprom;            // SII image, bytes
  std::vector<uint8_t> esc;               // ESC register memory, grown on use
  std::map<std::string, std::vector<uint8_t>> foe;  // FoE files by name
  std::map<std::string, std::string> props;         // anything else

  // ---- segment simulator ----------------------------------------------------------
  esc_config controller;  // "esc"
  mailbox_config mailbox;
  process_data_config process_data;
  application_config application;
  delay_config delays;
  dc_config dc;
  wiring_config wiring;  // "previous"
  eoe_config eoe;
  foe_config foe_options;  // "foe"; the contents go into foe
  voe_config voe;
  aoe_config aoe;
  soe_config soe;
  // From the ENI's RxPdo / TxPdo; empty: the SII describes the bit ranges.
  std::vector<pdo> rx_pdos, tx_pdos;

  static constexpr uint32_t od_key(uint16_t index, uint8_t subindex) {
    return static_cast<uint32_t>(index) << 8 | subindex;
  }
};

// What a channel's bus looks like once running.
struct bus_description {
  std::vector<slave> slaves;
  uint32_t main_cycle_us = 1000;     // ENI cycle time
  uint32_t mailbox_cycle_us = 10000;
  // Physical image sizes; 0 means "the furthest end of the slaves' ranges".
  uint32_t output_bytes = 0;
  uint32_t input_bytes = 0;
  std::string crc;                   // the ENI's "<CRC>" text
  uint32_t first_link_down = 0;      // FIRST_LINK_DOWN_PORT answer (0: every link up)
  bool loopback = false;             // each slave's inputs follow its outputs
};

// Largest physical image of a direction (one card slot).
inline constexpr uint32_t MODEL_MAX_IMAGE = 4096;
inline constexpr uint32_t MODEL_MAX_SLAVES = 4096;

// JSON description:
//   {"cycle_us": 1000, "mailbox_cycle_us": 10000, "loopback": true,
//    "output_bytes": 4, "input_bytes": 4, "crc": "...", "first_link_down": 0,
//    "slaves": [{"name": "EL2004", "fixed_addr": 1001, "alias": 0,
//                "vendor_id": 2, "product_code": 131346514, "revision_no": 0,
//                "serial_no": 0,
//                "outputs": {"bit_offset": 0, "bit_size": 4},   // or "missing": true
//                "inputs": {"bit_offset": 0, "bit_size": 16},
//                "state": 8, "ready": true, "offline": false,
//                "od": [{"index": 4096, "subindex": 0, "hex": "92010000"}],
//                "eeprom_hex": "...", "props": {"key": "value"}}]}
// The segment simulator's keys per slave (all optional):
//    "esc": {"type": 17, "revision": 0, "build": 0, "fmmu_count": 8, "sm_count": 8,
//            "ram_kib": 8, "port_descriptor": "0x0F", "features": 0, "dc": "none"|"32"|"64",
//            "sii_read_bytes": 4|8},
//    "mailbox": {"out_start": "0x1000", "out_size": 128, "in_start": "0x1080", "in_size": 128,
//                "boot_out_start": ..., "boot_out_size": ..., "boot_in_start": ...,
//                "boot_in_size": ..., "protocols": ["CoE", "FoE"] (or the SII bit word)},
//    "process_data": {"outputs": {"start": "0x1100", "size": 2, "control": "0x64"},
//                     "inputs": {"start": "0x1180", "size": 2, "control": "0x20"}},
//    "application": {"inputs": "counter"|"loopback", "transition_delay_ns": 0,
//                    "identification": 0, "op_needs_outputs": true,
//                    "refuse": {"transition": "PS", "code": "0x001D"}},
//    "delays": {"forwarding_ns": 300, "cable_ns": 10, "processing_ns": 0},
//    "dc": {"drift_ppm": 40, "start_ns": "0x100000000", "needs_sync": false},
//    "previous": {"slave": 0, "port": 3},
//    "coe": {"sdo_info": true, "complete_access": true},
//    "eoe": {"mac": "02:00:00:00:00:01"},
//    "foe": {"files": [{"name": "a.bin", "hex": "0102"},
//                      {"name": "fw.efw", "size": 20000, "seed": 7, "password": "0x1234",
//                       "read_only": false, "bootstrap_only": true}],
//            "size_limit": 1048576},
//    "voe": {"echo": true},
//    "aoe": {"net_id": "5.10.20.30.1.1", "ports": [300],
//            "store": [{"group": "0x4020", "offset": 0, "hex": "0102"}]},
//    "soe": {"drives": [{"drive": 0, "idns": [{"idn": 32, "hex": "0100", "access": "ro"|"rw",
//            "name": "...", "unit": "...", "attribute": "0x...", "data_state": 0,
//            "min_hex": "...", "max_hex": "..."}]}]},
//    and per "od" row: "name", "type" (a data-type number or BOOL, SINT, INT, DINT,
//    USINT, UINT, UDINT, REAL, VISIBLE_STRING, OCTET_STRING, LINT, ULINT,
//    BIT1...BIT8), "bits" (default 8 x the hex length), "access" ("ro", "wo",
//    "rw" or the 16-bit word; default "rw"), "default_hex", "min_hex",
//    "max_hex", "unit", "object_name", "object_code" (7, 8 or 9)
// The card model ignores them; the simulator ignores the card-only keys.
// Numbers may also be texts with a base prefix ("0x3E9"). A bad value is
// refused with an error naming the slave and the key. Ranges that leave
// the image or overlap in one direction, more than MODEL_MAX_SLAVES slaves, or
// images above MODEL_MAX_IMAGE are refused.
std::optional<bus_description> parse_json(std::string_view text, std::string *error = nullptr);
std::optional<bus_description> load_json_file(const std::filesystem::path &path,
                                              std::string *error = nullptr);

// Derives the bus from an ENI file: one slave per Config/Slave in order,
// fixed address from Info/PhysAddr, identity from Info, the Slave's "Alias"
// attribute, the application's identification value from Info/Identification
// when its Ado is 0x0134 (the AL status code), the mailbox from Mailbox Send / Recv (Start, Length), Bootstrap
// and Protocol, the expected SM2 / SM3 from ProcessData Sm2 / Sm3
// (StartAddress, DefaultSize, ControlByte), bit ranges from
// ProcessData Send (outputs) and Recv (inputs) BitStart / BitLength as offsets
// into the process image, cycle time from Cyclic/CycleTime, image sizes from
// ProcessImage Outputs / Inputs ByteSize, the "<CRC>" text, the RxPdo / TxPdo
// with their Sm attribute, Index, Name and Entry rows. A slave with a DC
// element gets a 64-bit clock without drift, a start time of its position + 1
// times 1,000,000,007 ns and no SYNC0 requirement. Refused like parse_json.
std::optional<bus_description> from_eni(const std::filesystem::path &path,
                                        std::string *error = nullptr);

// Checks sizes, ranges and counts; fills output_bytes / input_bytes when 0.
bool validate(bus_description &bus, std::string *error = nullptr);

class model {
 public:
  // Replaces the description (and every slave's stores).
  void set(bus_description bus);
  // Keeps the slaves but switches the loop-back.
  void set_loopback(bool on);
  bool loopback() const;
  bool empty() const;

  // Locked access to the whole description.
  template <class F>
  auto with(F &&f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(bus_);
  }
  template <class F>
  auto with(F &&f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(static_cast<const bus_description &>(bus_));
  }
  // Locked access to slave i; false when there is none.
  bool with_slave(uint32_t index, const std::function<void(slave &)> &f);
  // Index of the slave with this fixed address.
  std::optional<uint32_t> index_of_fixed(uint16_t fixed_addr) const;

  uint32_t slave_count() const;
  // Copy of the description.
  bus_description snapshot() const;

  // Sets every slave's state (bus run: OP, bus stop: INIT); an offline slave keeps 0.
  void set_all_states(uint8_t state);

  // One cycle of the slaves: with loop-back each slave's output bits are
  // copied into its input bits (as many as both hold); other input bits stay
  // as the last set_inputs left them. out/in are the physical images.
  void cycle(const uint8_t *out, uint32_t out_size, uint8_t *in, uint32_t in_size);
  // Input image the slaves present when not looping back (tests seed it).
  void set_inputs(const uint8_t *data, size_t length);

 private:
  mutable std::mutex mutex_;
  bus_description bus_;
  std::vector<uint8_t> inputs_;
};

// The model of a channel of a running card (made on first use, lives as long
// as the channel).
model &model_of(card::channel &ch);

}  // namespace ravnsim::slaves
