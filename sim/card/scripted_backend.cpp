// The scripted back-end: bus runs over the scripted slave model, the services
// answered from each slave's stores.
#include "scripted_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <ravn/api_services.h>
#include <ravn/layout/pdo.h>
#include <ravnsim/card.h>
#include <ravnsim/pi_engine.h>

#include "service_side.h"

namespace ravnsim::card {

namespace {

using slaves::slave;

// Appends the object's bytes as they lie in memory, in the machine's byte order and with any
// padding. T must be trivially copyable. The diagnostic structs passed here start as `{}`, so
// fields nobody sets go out as zero.
template <typename T>
void put(std::vector<uint8_t> &out, const T &v) {
  const auto *b = reinterpret_cast<const uint8_t *>(&v);
  out.insert(out.end(), b, b + sizeof v);
}

// The arguments go straight to snprintf, so a std::string must be passed as c_str(). The result is
// cut at 255 characters, which can shorten a message that holds a long file name.
template <typename... A>
std::string format(const char *f, A... a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

// Once a push makes the queue longer than this, push_error drops from the front, so the newest 64
// messages survive.
constexpr size_t kErrorQueueMax = 64;
// 25 MiB (0x19 times 0x100000 bytes), the most read_card_file will load.
constexpr size_t kFoeMax = 0x1900000;
constexpr uint16_t kIdentityObject = 0x1018;

struct abort_text {
  uint32_t code;
  const char *text;
};
// A code that is not in this table is reported as "General error." by sdo_aborted, so a new abort
// code used below needs its own row here.
constexpr abort_text kAborts[] = {
    {0x06010002, "Attempt to write to read only object."},
    {0x06020000, "The object does not exist in the object directory."},
    {0x06070010, "Data type does not math, length of service parameter does not math."},
    {0x06090011, "SubIndex does not exist."},
};

// The object's entries from `subindex` on (a single one without complete
// access), as references into the dictionary; identity entries the
// description lacks are made from the slave's identity.
struct od_view {
  // These point into the slave's dictionary or into `made`. Use them only inside the with_slave
  // callback that built the view, and do not copy the view: the copy's pointers would still refer
  // to the first view's `made`.
  std::vector<std::pair<uint8_t, std::vector<uint8_t> *>> entries;
  std::vector<std::vector<uint8_t>> made;  // values with no place in the dictionary
  bool index_known = false;
  bool read_only = false;
};

// Keys carry the subindex in their low byte, so one object is the range from subindex 0 to 0xFF.
// The result tells two failures apart: index_known false means no such object, while index_known
// true with no entries means the object lacks that subindex. Complete access from subindex 1
// leaves out entry 0.
od_view view_object(slave &s, uint16_t index, uint8_t subindex, bool complete) {
  od_view v;
  // At most five values are made (subindexes 0 to 4). The reserve keeps the vector from
  // reallocating, which would leave the pointers already put in `entries` dangling.
  v.made.reserve(5);
  const uint32_t first = slave::od_key(index, 0), last = slave::od_key(index, 0xFF);
  for (auto it = s.od.lower_bound(first); it != s.od.end() && it->first <= last; ++it) {
    v.index_known = true;
    const auto sub = static_cast<uint8_t>(it->first & 0xFF);
    if (sub == subindex || (complete && sub > subindex))
      v.entries.emplace_back(sub, &it->second);
  }
  // Runs only when the dictionary holds no entry at all under this index. A description with even
  // one identity entry is used as it stands, and stays writable.
  if (!v.index_known && index == kIdentityObject) {
    v.index_known = v.read_only = true;
    const uint32_t words[4] = {s.vendor_id, s.product_code, s.revision_no, s.serial_no};
    for (uint8_t sub = 0; sub <= 4; ++sub) {
      if (sub != subindex && !(complete && sub > subindex))
        continue;
      // Subindex 0 is the single byte 4, the highest subindex. Subindexes 1 to 4 are four bytes
      // each, cut from `words`: subindex 2 spans words[1] up to words[2], the product code.
      if (sub == 0)
        v.made.push_back({4});
      else
        v.made.emplace_back(reinterpret_cast<const uint8_t *>(&words[sub - 1]),
                            reinterpret_cast<const uint8_t *>(&words[sub]));
      v.entries.emplace_back(sub, &v.made.back());
    }
  }
  return v;
}

// The channel's staging file, opened without following links.
std::optional<std::vector<uint8_t>> read_card_file(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  ssize_t n;
  // Three ways out, told apart by n afterwards: 0 at the end of the file, negative on a read
  // error, positive when the next block would pass kFoeMax. That last block is not appended.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() + size_t(n) <= kFoeMax)
    data.insert(data.end(), buf, buf + n);
  ::close(fd);
  if (n != 0)
    return std::nullopt;  // read error, or larger than an FoE file may be
  return data;
}

// Any earlier content is gone once the open succeeds. Success needs each byte written and a clean
// close, because some file systems report a failed write only at close.
bool write_card_file(const std::filesystem::path &path, const std::vector<uint8_t> &data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so the loop goes on from where the last call ended.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && done == data.size();
}

// An image is made on first use, filled with zeros at the default size. A slave that already has
// one keeps its own size, and eeprom_access checks its bounds against that.
std::vector<uint8_t> &eeprom_of(slave &s) {
  if (s.eeprom.empty())
    s.eeprom.resize(SERVICE_DEFAULT_EEPROM);
  return s.eeprom;
}

// Registers of the ESC that show the model's state rather than memory.
struct live_register {
  // Each is a 16-bit register with its low byte at `address`. memory_read lays these values over
  // the stored bytes, so what memory_write puts at these addresses is stored but not read back.
  uint16_t address;
  uint16_t (*value)(const slave &);
};
constexpr live_register kLiveRegisters[] = {
    {0x0110, [](const slave &s) { return s.dl_status; }},
    {0x0130, [](const slave &s) { return uint16_t{s.state}; }},
    {0x0134, [](const slave &s) { return s.al_status_code; }},
};

}  // namespace

std::unique_ptr<backend> make_scripted_backend(const backend_context &context) {
  return std::make_unique<scripted_backend>(context);
}

// The output buffer has the full slot size from the start and holds zeros, so read_inputs has
// valid outputs to pass on even before the first write_outputs.
scripted_backend::scripted_backend(const backend_context &context)
    : context_(context), last_outputs_(PDO_SLOT_SIZE) {}

// Cycles must end before the members go: the per-cycle exchange uses last_outputs_ and model_.
scripted_backend::~scripted_backend() { context_.engine.stop(); }

// ---- controls ---------------------------------------------------------------------------

void scripted_backend::script(std::optional<slaves::bus_description> bus) {
  // Takes effect at the next run, which works on a copy, so one script serves many runs. An empty
  // optional sends run back to the ENI file.
  std::lock_guard lock(mutex_);
  script_ = std::move(bus);
}

// The flag is kept for later runs and reaches the model at once only while the bus runs, since run
// replaces the model.
void scripted_backend::set_loopback(bool on) {
  std::lock_guard lock(mutex_);
  loopback_ = on;
  if (running_) model_.set_loopback(on);
}

// Works out each slave's bit afresh from the model, so it has to follow a change of states. The
// state is compared whole: a slave in OP with its error flag set does not count as ready.
void scripted_backend::refresh_ready() {
  model_.with([this](slaves::bus_description &bus) {
    for (size_t i = 0; i < bus.slaves.size(); ++i)
      context_.engine.set_slave_ready(static_cast<uint32_t>(i),
                                      bus.slaves[i].ready && bus.slaves[i].state == slaves::AL_OP);
  });
}

// An offline slave gets state 0 but keeps the master's state as its requested one. Coming back, it
// takes the master's state, or INIT on a stopped bus. An unknown slave returns false and leaves
// offline_ as it was.
bool scripted_backend::set_offline(uint32_t slave, bool offline) {
  std::lock_guard lock(mutex_);
  const uint8_t state = running_ ? master_state_ : uint8_t{slaves::AL_INIT};
  if (!model_.with_slave(slave, [&](slaves::slave &s) {
        s.offline = offline;
        s.state = offline ? 0 : state;
        s.requested_state = state;
      }))
    return false;
  if (offline)
    offline_.insert(slave);
  else
    offline_.erase(slave);
  refresh_ready();
  return true;
}

// ---- bus ----------------------------------------------------------------------------------

uint32_t scripted_backend::run(const run_request &request) {
  // The mutex is held to the end, including the wait for the first cycle. The per-cycle methods
  // must therefore never take mutex_, or that cycle could not finish and the run would time out.
  std::lock_guard lock(mutex_);
  stop_locked();
  const bool have_eni = !request.eni.empty() && std::filesystem::is_regular_file(request.eni);
  // A scripted bus wins over the ENI file. The file then supplies only the CRC, and only if the
  // script has none; a file that fails to parse is ignored in that case but fails the run when
  // there is no script.
  std::optional<slaves::bus_description> bus = script_;
  std::string error;
  if (!bus) {
    if (!have_eni) return CARD_CANNOT_OPEN_FILE;
    bus = slaves::from_eni(request.eni, &error);
    if (!bus) return CARD_GENERAL_ERROR;
  } else if (bus->crc.empty() && have_eni) {
    if (const auto from_file = slaves::from_eni(request.eni)) bus->crc = from_file->crc;
  }
  // Only ever turns loopback on: a script that asks for loopback keeps it even when the control is
  // off.
  if (loopback_) bus->loopback = true;
  pi::engine_config cfg;
  cfg.compatible_version = request.compatible_version;
  cfg.output_size = bus->output_bytes;
  cfg.input_size = bus->input_bytes;
  cfg.heartbeat = nullptr;  // the board side advances the heartbeat words
  // The engine refuses periods under 1000 microseconds, so a 500 microsecond bus runs at 1000.
  // This and the sizes above must be read before the next line moves the description away.
  const auto period = std::chrono::microseconds(std::max<uint32_t>(bus->main_cycle_us, 1000));
  model_.set(std::move(*bus));
  // The model is new and knows nothing of slaves taken offline earlier, so the flags are set again
  // before the states change. An index beyond this bus matches no slave and has no effect.
  for (const uint32_t slave : offline_)
    model_.with_slave(slave, [](slaves::slave &s) { s.offline = true; });
  model_.set_all_states(slaves::AL_OP);
  pi::engine &engine = context_.engine;
  if (!engine.configure(cfg)) return CARD_GENERAL_ERROR;
  refresh_ready();
  if (!engine.start(period)) return CARD_GENERAL_ERROR;
  // A card answers the bus run once the slaves are in OP and exchanging: wait
  // for the first cycle, so the ready bitmap and the first images are out.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (engine.stats().cycles == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      engine.stop();
      return CARD_GENERAL_ERROR;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Set only after the first cycle, so each failed return above leaves the bus marked as stopped.
  running_ = true;
  master_state_ = slaves::AL_OP;
  return CARD_OK;
}

void scripted_backend::stop() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

// The caller holds mutex_. The engine is stopped even when running_ is false, and before the
// states drop to INIT, so no cycle runs on a half-changed model.
void scripted_backend::stop_locked() {
  context_.engine.stop();
  if (!running_) return;
  running_ = false;
  master_state_ = slaves::AL_INIT;
  model_.set_all_states(slaves::AL_INIT);
  context_.engine.set_ready_count(0);
}

bool scripted_backend::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

uint8_t scripted_backend::master_state() const {
  std::lock_guard lock(mutex_);
  return master_state_;
}

uint32_t scripted_backend::request_master_state(uint8_t state) {
  // Only the five plain states pass. A value with the error flag added, such as 0x14, is refused
  // before anything changes.
  if (state != slaves::AL_INIT && state != slaves::AL_PREOP && state != slaves::AL_BOOT &&
      state != slaves::AL_SAFEOP && state != slaves::AL_OP)
    return CARD_INVALID_ARGUMENT;
  std::lock_guard lock(mutex_);
  master_state_ = state;
  model_.set_all_states(state);
  refresh_ready();
  return CARD_OK;
}

// Link loss is reported on a stopped bus too; the slave bits need a running one. States are
// compared whole, so a slave at 0x18 under a master at 0x08 sets the wrong-state bit, while
// diagnostic_word masks the flag and sees a match.
uint32_t scripted_backend::bus_status() const {
  std::lock_guard lock(mutex_);
  return model_.with([this](const slaves::bus_description &bus) {
    uint32_t word = bus.first_link_down != 0 ? BUS_STATUS_LINK_DOWN : 0;
    if (!running_)
      return word;
    for (const slaves::slave &s : bus.slaves) {
      if (s.state == 0)
        word |= BUS_STATUS_SLAVE_OFFLINE;
      else if (s.state != master_state_)
        word |= BUS_STATUS_WRONG_STATE;
    }
    return word;
  });
}

uint32_t scripted_backend::first_link_down() const {
  return model_.with([](const slaves::bus_description &b) { return b.first_link_down; });
}

eni_values scripted_backend::eni_info() const {
  return model_.with([](const slaves::bus_description &b) {
    return eni_values{b.main_cycle_us, b.mailbox_cycle_us, b.output_bytes, b.input_bytes, b.crc};
  });
}

uint64_t scripted_backend::cycles() const { return context_.engine.stats().cycles; }

uint64_t scripted_backend::missed_cycles() const { return context_.engine.stats().missed_cycles; }

// ---- slaves --------------------------------------------------------------------------------

bool scripted_backend::read_slave(uint32_t index,
                                  const std::function<void(const slave &)> &f) const {
  return model_.with_slave(index, [&](slave &s) { f(s); });
}

uint32_t scripted_backend::slave_count() const { return model_.slave_count(); }

// Slaves on the wire (any state but 0) of a running bus.
uint32_t scripted_backend::active_slave_count() const {
  // running() releases the mutex before the model is entered, so the bus may stop in between and
  // the count is a snapshot.
  if (!running())
    return 0;
  return model_.with([](const slaves::bus_description &b) {
    uint32_t n = 0;
    for (const slave &s : b.slaves)
      n += s.state != 0 ? 1 : 0;
    return n;
  });
}

// `pick` returns a copy, so the result stays valid after the model is left. For an unknown slave
// `out` is untouched.
template <typename T, typename F>
uint32_t scripted_backend::read_field(uint32_t index, T &out, F pick) const {
  return read_slave(index, [&](const slave &s) { out = pick(s); }) ? CARD_OK : CARD_INVALID_SLAVE;
}

uint32_t scripted_backend::fixed_address(uint32_t i, uint16_t &out) const {
  return read_field(i, out, [](const slave &s) { return s.fixed_addr; });
}
uint32_t scripted_backend::name(uint32_t i, std::string &out) const {
  return read_field(i, out, [](const slave &s) { return s.name; });
}
uint32_t scripted_backend::identity(uint32_t i, slave_identity &out) const {
  return read_field(i, out, [](const slave &s) {
    return slave_identity{s.vendor_id, s.product_code, s.revision_no, s.serial_no};
  });
}
uint32_t scripted_backend::alias(uint32_t i, uint16_t &out) const {
  return read_field(i, out, [](const slave &s) { return s.alias; });
}
uint32_t scripted_backend::state(uint32_t i, uint8_t &out) const {
  return read_field(i, out, [](const slave &s) { return s.state; });
}
uint32_t scripted_backend::requested_state(uint32_t i, uint8_t &out) const {
  return read_field(i, out, [](const slave &s) { return s.requested_state; });
}
uint32_t scripted_backend::dl_status(uint32_t i, uint16_t &out) const {
  return read_field(i, out, [](const slave &s) { return s.dl_status; });
}
uint32_t scripted_backend::al_status_code(uint32_t i, uint16_t &out) const {
  return read_field(i, out, [](const slave &s) { return s.al_status_code; });
}

// Size and offset are in bits. The engine accepts images of up to 4096 bytes, 32768 bits, which
// fits the 16-bit fields.
uint32_t scripted_backend::pi_range(uint32_t index, bool outputs, slave_range &out) const {
  if (!read_slave(index, [&](const slave &s) {
        const slaves::bit_range &r = outputs ? s.outputs : s.inputs;
        out = slave_range{r.present, static_cast<uint16_t>(r.bit_size),
                          static_cast<uint16_t>(r.bit_offset)};
      }))
    return CARD_INVALID_SLAVE;
  return CARD_OK;
}

// Clearing an error: the error flag of the state and the AL status code go.
uint32_t scripted_backend::clear_state_error(uint32_t index) {
  return model_.with_slave(index,
                           [](slave &s) {
                             // Keeps the low four bits: 0x14 becomes 0x04, so the slave stays in
                             // the state it was in.
                             s.state &= 0x0F;
                             s.al_status_code = 0;
                           })
             ? CARD_OK
             : CARD_INVALID_SLAVE;
}

// ---- per-cycle exchange --------------------------------------------------------------------

void scripted_backend::write_outputs(const uint8_t *image, uint32_t size, uint64_t) {
  // Copies no more than the buffer holds. A shorter image leaves the bytes after it as they were.
  // There is no lock on last_outputs_, so only the per-cycle methods may touch it.
  std::copy_n(image, std::min<size_t>(size, last_outputs_.size()), last_outputs_.begin());
}

void scripted_backend::read_inputs(uint8_t *image, uint32_t size, uint64_t) {
  // Passes the whole slot-sized buffer, not just the bus's output size.
  model_.cycle(last_outputs_.data(), static_cast<uint32_t>(last_outputs_.size()), image, size);
}

// ---- services ------------------------------------------------------------------------------

void scripted_backend::push_error(std::string text) {
  // The log callback runs before the lock is taken, so a slow one does not hold up other calls.
  // Never call push_error with mutex_ held, since it locks it here.
  if (context_.log) context_.log("last error: " + text + "\n");
  std::lock_guard lock(mutex_);
  errors_.push_back(std::move(text));
  while (errors_.size() > kErrorQueueMax)
    errors_.pop_front();
}

std::optional<std::string> scripted_backend::next_error() {
  std::lock_guard lock(mutex_);
  if (errors_.empty())
    return std::nullopt;
  std::string text = std::move(errors_.front());
  errors_.pop_front();
  return text;
}

// A write to subindex 1 of the made identity object gives "Transition aborted: 0x1018:1: Attempt
// to write to read only object."
uint32_t scripted_backend::sdo_aborted(const sdo_address &at, uint32_t code) {
  const char *text = "General error.";
  for (const abort_text &a : kAborts)
    if (a.code == code)
      text = a.text;
  push_error(format("Transition aborted: 0x%x:%d: %s", at.index, at.subindex, text));
  return CARD_SDO_ABORTED;
}

uint32_t scripted_backend::sdo_download(const sdo_address &at, const uint8_t *data,
                                        uint32_t length) {
  // The callback only notes the code; the error is pushed after the model is left, so mutex_ is
  // not taken from inside it.
  uint32_t abort = 0;
  const bool found = model_.with_slave(at.slave, [&](slave &s) {
    od_view v = view_object(s, at.index, at.subindex, at.complete);
    if (!v.index_known) {
      // The order of the tests picks the code: writing subindex 9 of a made identity object
      // reports a missing subindex, not a read-only object.
      abort = 0x06020000;
    } else if (v.entries.empty()) {
      abort = 0x06090011;
    } else if (v.read_only) {
      abort = 0x06010002;
    } else if (!at.complete) {
      // A single entry takes the length of the download, so its size can change; complete access
      // below keeps the sizes.
      v.entries[0].second->assign(data, data + length);
    } else {
      // Complete access fills the entries in order, each at its own size.
      size_t total = 0;
      // Summed before anything is written, so a wrong length changes no entry. Entries of 1, 4 and
      // 4 bytes need exactly 9.
      for (const auto &e : v.entries)
        total += e.second->size();
      if (total != length) {
        abort = 0x06070010;
        return;
      }
      const uint8_t *p = data;
      for (auto &e : v.entries) {
        std::copy_n(p, e.second->size(), e.second->begin());
        p += e.second->size();
      }
    }
  });
  if (!found)
    return CARD_INVALID_SLAVE;
  if (!abort)
    return CARD_OK;
  return sdo_aborted(at, abort);
}

uint32_t scripted_backend::sdo_upload(const sdo_address &at, std::vector<uint8_t> &out) {
  uint32_t abort = 0;
  const bool found = model_.with_slave(at.slave, [&](slave &s) {
    const od_view v = view_object(s, at.index, at.subindex, at.complete);
    if (!v.index_known)
      abort = 0x06020000;
    else if (v.entries.empty())
      abort = 0x06090011;
    // Values are joined in subindex order with no lengths between them, and appended to what `out`
    // already holds.
    for (const auto &e : v.entries)
      out.insert(out.end(), e.second->begin(), e.second->end());
  });
  if (!found)
    return CARD_INVALID_SLAVE;
  if (!abort)
    return CARD_OK;
  out.clear();
  return sdo_aborted(at, abort);
}

// The slave's file into the staging file.
uint32_t scripted_backend::foe_read(uint16_t index, const std::filesystem::path &staging,
                                    const std::string &name) {
  // The file is copied out and written to disk after the callback, which keeps disk access out of
  // the model. An empty file still counts as found; only a missing name leaves this unset.
  std::optional<std::vector<uint8_t>> data;
  if (!model_.with_slave(index, [&](slave &s) {
        if (const auto it = s.foe.find(name); it != s.foe.end())
          data = it->second;
      }))
    return CARD_INVALID_SLAVE;
  if (!data) {
    push_error(format("FoE read of \"%s\" from slave %u: no such file", name.c_str(),
                      unsigned{index}));
    return CARD_CANNOT_OPEN_FILE;
  }
  return write_card_file(staging, *data) ? CARD_OK : CARD_CANNOT_WRITE_FILE;
}

// The staging file to the slave.
uint32_t scripted_backend::foe_write(uint16_t index, const std::filesystem::path &staging,
                                     const std::string &name) {
  // Read before the slave is looked up, so a missing staging file is the error reported even when
  // the index is wrong too.
  auto data = read_card_file(staging);
  if (!data) {
    push_error(format("FoE write of \"%s\" to slave %u: no staged file", name.c_str(),
                      unsigned{index}));
    return CARD_CANNOT_OPEN_FILE;
  }
  if (!model_.with_slave(index, [&](slave &s) { s.foe[name] = std::move(*data); }))
    return CARD_INVALID_SLAVE;
  return CARD_OK;
}

// Reads into `out`, or writes `data`, inside the slave's EEPROM image.
uint32_t scripted_backend::eeprom_access(uint16_t index, uint16_t address, uint16_t length,
                                         const uint8_t *data, std::vector<uint8_t> *out) {
  // A non-null `data` selects the write; otherwise `out` must be valid. The range has to fit
  // whole, ending at the image's size at the latest, and nothing is transferred when it does not.
  bool inside = false;
  if (!model_.with_slave(index, [&](slave &s) {
        auto &image = eeprom_of(s);
        inside = size_t{address} + length <= image.size();
        if (inside && data)
          std::copy_n(data, length, image.begin() + address);
        else if (inside)
          out->assign(image.begin() + address, image.begin() + address + length);
      }))
    return CARD_INVALID_SLAVE;
  if (inside)
    return CARD_OK;
  push_error(format("EEPROM %s of slave %u: bytes 0x%x+%u outside the EEPROM",
                    data ? "write" : "read", unsigned{index}, unsigned{address},
                    unsigned{length}));
  return data ? CARD_EEPROM_WRITE_ERROR : CARD_EEPROM_READ_ERROR;
}

uint32_t scripted_backend::eeprom_read(uint16_t index, uint16_t address, uint16_t length,
                                       std::vector<uint8_t> &out) {
  return eeprom_access(index, address, length, nullptr, &out);
}

uint32_t scripted_backend::eeprom_write(uint16_t index, uint16_t address, const uint8_t *data,
                                        uint16_t length) {
  // With a null pointer eeprom_access would take the read branch, where `out` is null here. The
  // byte itself is not copied at length zero.
  static const uint8_t none = 0;  // a zero-length write still names the write
  return eeprom_access(index, address, length, data ? data : &none, nullptr);
}

uint32_t scripted_backend::memory_read(uint16_t index, uint16_t address, uint16_t length,
                                       std::vector<uint8_t> &out) {
  const size_t end = size_t{address} + length;
  if (end > SERVICE_ESC_SIZE)
    return CARD_INVALID_ARGUMENT;
  if (!model_.with_slave(index, [&](slave &s) {
        // The stored memory grows only as it is written, so addresses beyond it read as zero.
        out.assign(length, 0);
        for (size_t a = address; a < std::min(end, s.esc.size()); ++a)
          out[a - address] = s.esc[a];
        // Laid over the stored bytes one at a time, low byte first, so a read may cover half a
        // register: one byte from 0x0131 gets the high byte of the value at 0x0130.
        for (const live_register &reg : kLiveRegisters) {
          const uint16_t v = reg.value(s);
          for (size_t b = 0; b < 2; ++b)
            if (reg.address + b >= address && reg.address + b < end)
              out[reg.address + b - address] = static_cast<uint8_t>(v >> (8 * b));
        }
      }))
    return CARD_INVALID_SLAVE;
  return CARD_OK;
}

uint32_t scripted_backend::memory_write(uint16_t index, uint16_t address, const uint8_t *data,
                                        uint16_t length) {
  const size_t end = size_t{address} + length;
  if (end > SERVICE_ESC_SIZE)
    return CARD_INVALID_ARGUMENT;
  if (!model_.with_slave(index, [&](slave &s) {
        // Grows just far enough for this write; bytes between the old end and `address` become
        // zero.
        if (s.esc.size() < end)
          s.esc.resize(end);
        std::copy_n(data, length, s.esc.begin() + address);
      }))
    return CARD_INVALID_SLAVE;
  return CARD_OK;
}

// Bit 0: a slave is not in the master's state; bit 1: the bus is stopped.
uint32_t scripted_backend::diagnostic_word() const {
  // Both values are fetched before the model is entered. Other methods take mutex_ first and the
  // model second, and locking it inside the callback would reverse that order.
  const uint8_t want = master_state();
  uint32_t word = running() ? 0 : 2;
  model_.with([&](const slaves::bus_description &b) {
    for (const slave &s : b.slaves)
      if ((s.state & 0x0F) != want)
        word |= 1;
  });
  return word;
}

// Appends the bus block, if asked for, then one block per listed slave in list order. An unknown
// slave ends the call, with the blocks before it already in `out`.
uint32_t scripted_backend::diagnostics(bool with_bus, const std::vector<uint16_t> &list,
                                       std::vector<uint8_t> &out) {
  if (with_bus) {
    ECAT_DIAG_BUS bus{};
    // The first word goes to MasterDiag and the other three, 12 bytes, to the start of Data, so
    // their order here is the layout the reader gets.
    const uint32_t head[4] = {diagnostic_word(), master_state(), slave_count(),
                              active_slave_count()};
    bus.MasterDiag = head[0];
    std::memcpy(bus.Data, head + 1, sizeof head - sizeof head[0]);
    put(out, bus);
  }
  for (const uint16_t i : list) {
    ECAT_DIAG_SLAVE d{};
    if (!read_slave(i, [&](const slave &s) {
          d.State = s.state;
          // The reserved bytes carry three 16-bit values: AL status code at 0, DL status at 2,
          // fixed address at 4.
          std::memcpy(d.Reserved4, &s.al_status_code, 2);
          std::memcpy(d.Reserved4 + 2, &s.dl_status, 2);
          std::memcpy(d.Reserved4 + 4, &s.fixed_addr, 2);
        }))
      return CARD_INVALID_SLAVE;
    put(out, d);
  }
  return CARD_OK;
}

uint32_t scripted_backend::diagnostic_states(bool with_word, const std::vector<uint16_t> &list,
                                             std::vector<uint8_t> &out) {
  if (with_word)
    put(out, diagnostic_word());
  // Collected apart so that all states come before all identities: for two slaves the reply is the
  // word, state, state, identity, identity.
  std::vector<uint8_t> identities;
  for (const uint16_t i : list)
    if (!read_slave(i, [&](const slave &s) {
          put(out, uint32_t{s.state});
          put(identities,
              ECAT_SLAVE_IDENTITY{s.vendor_id, s.product_code, s.revision_no, s.serial_no});
        }))
      return CARD_INVALID_SLAVE;
  out.insert(out.end(), identities.begin(), identities.end());
  return CARD_OK;
}

uint32_t scripted_backend::link_status(size_t count, std::vector<uint8_t> &out) {
  // Works on a copy of the bus, so the list is built without staying in the model.
  const slaves::bus_description bus = model_.snapshot();
  std::vector<line_slave> line;
  for (const slave &s : bus.slaves)
    line.push_back(line_slave{s.name, s.alias});
  out = line_link_status(line, count);
  return CARD_OK;
}

// Treats the slaves as one line, each linked to its neighbours. Of three slaves, the first lists
// slave 1 on port 1, the middle one slave 0 on port 0 and slave 2 on port 1, the last slave 1 on
// port 0.
std::vector<uint8_t> line_link_status(const std::vector<line_slave> &line, size_t count) {
  std::vector<uint8_t> out;
  // `count` limits only the records returned. Neighbours are looked up in the whole line, so with
  // a count of 2 out of 3 the second record still names the third slave.
  const size_t n = std::min(count, line.size());
  for (size_t i = 0; i < n; ++i) {
    ECAT_SLAVE_LINK_STATUS st{};
    auto add = [&](size_t other, uint16_t port) {
      ECAT_LINK_TOPOLOGY_ENTRY &e = st.Topology[st.TopologyCount++];
      const line_slave &o = line[other];
      // A long name is cut to leave one byte, which is already zero from `st{}` and ends the
      // string.
      std::memcpy(e.Name, o.name.data(), std::min(o.name.size(), sizeof e.Name - 1));
      e.Port = port;
      e.PhyPos = static_cast<uint16_t>(other);
      e.Alias = o.alias;
    };
    if (i > 0)
      add(i - 1, 0);
    if (i + 1 < line.size())
      add(i + 1, 1);
    put(out, st);
  }
  return out;
}

}  // namespace ravnsim::card
