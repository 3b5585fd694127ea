// Service side of the card stand-in: what the master answers about the
// scripted slaves of a channel.
#include "service_side.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <ravn/api_services.h>

#include "bus_side.h"
#include "ravnsim/card_log.h"

namespace ravnsim::card {

namespace {

using slaves::slave;

// ---- request fields and answer records --------------------------------------------------

// Little-endian fields of a request, read in order; reading past the end
// leaves the reader bad and yields zeros.
class fields {
 public:
  explicit fields(const request &req) : p_(req.payload.data()), n_(req.payload.size()) {}
  template <typename T>
  T take() {
    T v{};
    if (at_ + sizeof v > n_) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, p_ + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  // n bytes, or null (and bad) when fewer are left.
  const uint8_t *bytes(size_t n) {
    if (at_ + n > n_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t *b = p_ + at_;
    at_ += n;
    return b;
  }
  // A NUL-terminated text in a field of `width` bytes.
  std::optional<std::string_view> text(size_t width) {
    const uint8_t *b = bytes(width);
    const void *nul = b ? std::memchr(b, 0, width) : nullptr;
    if (!nul)
      return std::nullopt;
    return std::string_view(reinterpret_cast<const char *>(b),
                            static_cast<const uint8_t *>(nul) - b);
  }
  bool ok() const { return ok_; }

 private:
  const uint8_t *p_;
  size_t n_, at_ = 0;
  bool ok_ = true;
};

class record {
 public:
  template <typename T>
  record &put(T v) {
    const auto *b = reinterpret_cast<const uint8_t *>(&v);
    data_.insert(data_.end(), b, b + sizeof v);
    return *this;
  }
  record &bytes(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    data_.insert(data_.end(), b, b + n);
    return *this;
  }
  size_t size() const { return data_.size(); }
  reply done(uint32_t result = CARD_OK) { return reply{result, std::move(data_)}; }

 private:
  std::vector<uint8_t> data_;
};

reply fail(uint32_t result) { return reply{result, {}}; }

// ---- the channel's model ---------------------------------------------------------------

// A channel without a bus side (a board too small for one) has no slaves.
slaves::model *model(channel &ch) {
  try {
    return &slaves::model_of(ch);
  } catch (const std::out_of_range &) {
    return nullptr;
  }
}

bool on_slave(channel &ch, uint32_t index, const std::function<void(slave &)> &f) {
  slaves::model *m = model(ch);
  return m && m->with_slave(index, f);
}

bool bus_running(channel &ch) {
  try {
    return bus_of(ch).running();
  } catch (const std::out_of_range &) {
    return false;
  }
}

uint8_t master_state(channel &ch) {
  try {
    return bus_of(ch).master_state();
  } catch (const std::out_of_range &) {
    return slaves::AL_INIT;
  }
}

uint32_t slave_count(channel &ch) {
  slaves::model *m = model(ch);
  return m ? m->slave_count() : 0;
}

// Slaves on the wire (any state but 0) of a running bus.
uint32_t active_count(channel &ch) {
  slaves::model *m = model(ch);
  if (!m || !bus_running(ch))
    return 0;
  return m->with([](const slaves::bus_description &b) {
    uint32_t n = 0;
    for (const slave &s : b.slaves)
      n += s.state != 0 ? 1 : 0;
    return n;
  });
}

// ---- error texts for MAIL_CMD_LAST_ERROR -----------------------------------------------

constexpr size_t kErrorQueueMax = 64;

struct error_queues {
  std::mutex mutex;
  std::map<const channel *, std::deque<std::string>> queues;
};

error_queues &errors() {
  static error_queues e;
  return e;
}

void push_error(channel &ch, std::string text) {
  card_logf(ch, "last error: %s\n", text.c_str());
  error_queues &e = errors();
  std::lock_guard lock(e.mutex);
  auto &q = e.queues[&ch];
  q.push_back(std::move(text));
  while (q.size() > kErrorQueueMax)
    q.pop_front();
}

template <typename... A>
std::string format(const char *f, A... a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

// ---- CoE SDO -----------------------------------------------------------------------------

constexpr uint16_t kIdentityObject = 0x1018;

struct abort_text {
  uint32_t code;
  const char *text;
};
constexpr abort_text kAborts[] = {
    {0x06010002, "Attempt to write to read only object."},
    {0x06020000, "The object does not exist in the object directory."},
    {0x06070010, "Data type does not math, length of service parameter does not math."},
    {0x06090011, "SubIndex does not exist."},
};

reply sdo_abort(channel &ch, uint16_t index, uint8_t subindex, uint32_t code) {
  const char *text = "General error.";
  for (const abort_text &a : kAborts)
    if (a.code == code)
      text = a.text;
  push_error(ch, format("Transition aborted: 0x%x:%d: %s", index, subindex, text));
  return fail(CARD_SDO_ABORTED);
}

// The object's entries from `subindex` on (a single one without complete
// access), as references into the dictionary; identity entries the
// description lacks are made from the slave's identity.
struct od_view {
  std::vector<std::pair<uint8_t, std::vector<uint8_t> *>> entries;
  std::vector<std::vector<uint8_t>> made;  // values with no place in the dictionary
  bool index_known = false;
  bool read_only = false;
};

od_view view_object(slave &s, uint16_t index, uint8_t subindex, bool complete) {
  od_view v;
  v.made.reserve(5);
  const uint32_t first = slave::od_key(index, 0), last = slave::od_key(index, 0xFF);
  for (auto it = s.od.lower_bound(first); it != s.od.end() && it->first <= last; ++it) {
    v.index_known = true;
    const auto sub = static_cast<uint8_t>(it->first & 0xFF);
    if (sub == subindex || (complete && sub > subindex))
      v.entries.emplace_back(sub, &it->second);
  }
  if (!v.index_known && index == kIdentityObject) {
    v.index_known = v.read_only = true;
    const uint32_t words[4] = {s.vendor_id, s.product_code, s.revision_no, s.serial_no};
    for (uint8_t sub = 0; sub <= 4; ++sub) {
      if (sub != subindex && !(complete && sub > subindex))
        continue;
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

// {u16 slave; u16 index; u8 subindex; u8 complete access; u16 0; u32 length;
// u32 time-out} and, for downloads, the data.
struct sdo_request {
  uint16_t slave = 0, index = 0;
  uint8_t subindex = 0, complete = 0;
  uint32_t length = 0;
  const uint8_t *data = nullptr;
};

std::optional<sdo_request> parse_sdo(const request &req, bool with_data) {
  fields f(req);
  sdo_request r;
  r.slave = f.take<uint16_t>();
  r.index = f.take<uint16_t>();
  r.subindex = f.take<uint8_t>();
  r.complete = f.take<uint8_t>();
  f.take<uint16_t>();
  r.length = f.take<uint32_t>();
  f.take<uint32_t>();  // the slave's time-out: the model answers at once
  if (with_data && r.length <= SERVICE_SDO_MAX)
    r.data = f.bytes(r.length);
  if (!f.ok() || (with_data && r.length > SERVICE_SDO_MAX))
    return std::nullopt;
  return r;
}

reply sdo_download(channel &ch, const request &req) {
  const auto r = parse_sdo(req, true);
  if (!r)
    return fail(CARD_INVALID_ARGUMENT);
  uint32_t abort = 0;
  const bool found = on_slave(ch, r->slave, [&](slave &s) {
    od_view v = view_object(s, r->index, r->subindex, r->complete != 0);
    if (!v.index_known) {
      abort = 0x06020000;
    } else if (v.entries.empty()) {
      abort = 0x06090011;
    } else if (v.read_only) {
      abort = 0x06010002;
    } else if (!r->complete) {
      v.entries[0].second->assign(r->data, r->data + r->length);
    } else {
      // Complete access fills the entries in order, each at its own size.
      size_t total = 0;
      for (const auto &e : v.entries)
        total += e.second->size();
      if (total != r->length) {
        abort = 0x06070010;
        return;
      }
      const uint8_t *p = r->data;
      for (auto &e : v.entries) {
        std::copy_n(p, e.second->size(), e.second->begin());
        p += e.second->size();
      }
    }
  });
  if (!found)
    return fail(CARD_INVALID_SLAVE);
  return abort ? sdo_abort(ch, r->index, r->subindex, abort) : fail(CARD_OK);
}

reply sdo_upload(channel &ch, const request &req) {
  const auto r = parse_sdo(req, false);
  if (!r)
    return fail(CARD_INVALID_ARGUMENT);
  uint32_t abort = 0;
  record out;
  const bool found = on_slave(ch, r->slave, [&](slave &s) {
    const od_view v = view_object(s, r->index, r->subindex, r->complete != 0);
    if (!v.index_known)
      abort = 0x06020000;
    else if (v.entries.empty())
      abort = 0x06090011;
    for (const auto &e : v.entries)
      out.bytes(e.second->data(), e.second->size());
  });
  if (!found)
    return fail(CARD_INVALID_SLAVE);
  if (abort)
    return sdo_abort(ch, r->index, r->subindex, abort);
  if (out.size() > std::min(r->length, req.answer_room))
    return fail(CARD_BUFFER_LIMIT);
  return out.done();
}

// ---- FoE -----------------------------------------------------------------------------------

constexpr size_t kFoeMax = 0x1900000;

// {u16 slave; char temp[128]; char name[128]}
struct foe_request {
  uint16_t slave = 0;
  std::filesystem::path temp;
  std::string name;
};

std::optional<foe_request> parse_foe(channel &ch, const request &req) {
  fields f(req);
  foe_request r;
  r.slave = f.take<uint16_t>();
  const auto temp = f.text(MAIL_FILE_NAME_MAX);
  const auto name = f.text(MAIL_FILE_NAME_MAX);
  const auto path = temp ? ch.files().resolve(*temp) : std::nullopt;
  if (!path || !name || name->empty())
    return std::nullopt;
  r.temp = *path;
  r.name = *name;
  return r;
}

// The channel's staging file, opened without following links.
std::optional<std::vector<uint8_t>> read_card_file(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() + size_t(n) <= kFoeMax)
    data.insert(data.end(), buf, buf + n);
  ::close(fd);
  if (n != 0)
    return std::nullopt;  // read error, or larger than an FoE file may be
  return data;
}

bool write_card_file(const std::filesystem::path &path, const std::vector<uint8_t> &data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && done == data.size();
}

// The slave's file into the staging file.
reply foe_read(channel &ch, const request &req) {
  const auto r = parse_foe(ch, req);
  if (!r)
    return fail(CARD_INVALID_ARGUMENT);
  std::optional<std::vector<uint8_t>> data;
  if (!on_slave(ch, r->slave, [&](slave &s) {
        if (const auto it = s.foe.find(r->name); it != s.foe.end())
          data = it->second;
      }))
    return fail(CARD_INVALID_SLAVE);
  if (!data) {
    push_error(ch, format("FoE read of \"%s\" from slave %u: no such file", r->name.c_str(),
                          unsigned{r->slave}));
    return fail(CARD_CANNOT_OPEN_FILE);
  }
  return fail(write_card_file(r->temp, *data) ? CARD_OK : CARD_CANNOT_WRITE_FILE);
}

// The staging file to the slave.
reply foe_write(channel &ch, const request &req) {
  const auto r = parse_foe(ch, req);
  if (!r)
    return fail(CARD_INVALID_ARGUMENT);
  auto data = read_card_file(r->temp);
  if (!data) {
    push_error(ch, format("FoE write of \"%s\" to slave %u: no staged file", r->name.c_str(),
                          unsigned{r->slave}));
    return fail(CARD_CANNOT_OPEN_FILE);
  }
  if (!on_slave(ch, r->slave, [&](slave &s) { s.foe[r->name] = std::move(*data); }))
    return fail(CARD_INVALID_SLAVE);
  return fail(CARD_OK);
}

// ---- EEPROM and ESC memory ------------------------------------------------------------------

// {u16 slave; u16 byte address; u16 length} and, for writes, the data.
struct memory_request {
  uint16_t slave = 0, address = 0, length = 0;
  const uint8_t *data = nullptr;
};

std::optional<memory_request> parse_memory(const request &req, bool with_data) {
  fields f(req);
  memory_request r;
  r.slave = f.take<uint16_t>();
  r.address = f.take<uint16_t>();
  r.length = f.take<uint16_t>();
  if (with_data)
    r.data = f.bytes(r.length);
  if (!f.ok())
    return std::nullopt;
  return r;
}

std::vector<uint8_t> &eeprom_of(slave &s) {
  if (s.eeprom.empty())
    s.eeprom.resize(SERVICE_DEFAULT_EEPROM);
  return s.eeprom;
}

reply eeprom_access(channel &ch, const request &req, bool write) {
  const auto r = parse_memory(req, write);
  if (!r)
    return fail(CARD_INVALID_ARGUMENT);
  if (!write && r->length > req.answer_room)
    return fail(CARD_BUFFER_LIMIT);
  bool inside = false;
  record out;
  if (!on_slave(ch, r->slave, [&](slave &s) {
        auto &image = eeprom_of(s);
        inside = size_t{r->address} + r->length <= image.size();
        if (inside && write)
          std::copy_n(r->data, r->length, image.begin() + r->address);
        else if (inside)
          out.bytes(image.data() + r->address, r->length);
      }))
    return fail(CARD_INVALID_SLAVE);
  if (!inside) {
    push_error(ch, format("EEPROM %s of slave %u: bytes 0x%x+%u outside the EEPROM",
                          write ? "write" : "read", unsigned{r->slave}, unsigned{r->address},
                          unsigned{r->length}));
    return fail(write ? CARD_EEPROM_WRITE_ERROR : CARD_EEPROM_READ_ERROR);
  }
  return out.done();
}

// Registers of the ESC that show the model's state rather than memory.
struct live_register {
  uint16_t address;
  uint16_t (*value)(const slave &);
};
constexpr live_register kLiveRegisters[] = {
    {0x0110, [](const slave &s) { return s.dl_status; }},
    {0x0130, [](const slave &s) { return uint16_t{s.state}; }},
    {0x0134, [](const slave &s) { return s.al_status_code; }},
};

reply memory_access(channel &ch, const request &req, bool write) {
  const auto r = parse_memory(req, write);
  if (!r)
    return fail(CARD_INVALID_ARGUMENT);
  if (size_t{r->address} + r->length > SERVICE_ESC_SIZE)
    return fail(CARD_INVALID_ARGUMENT);
  if (!write && r->length > req.answer_room)
    return fail(CARD_BUFFER_LIMIT);
  std::vector<uint8_t> out;
  if (!on_slave(ch, r->slave, [&](slave &s) {
        const size_t end = size_t{r->address} + r->length;
        if (write) {
          if (s.esc.size() < end)
            s.esc.resize(end);
          std::copy_n(r->data, r->length, s.esc.begin() + r->address);
          return;
        }
        out.assign(r->length, 0);
        for (size_t a = r->address; a < std::min(end, s.esc.size()); ++a)
          out[a - r->address] = s.esc[a];
        for (const live_register &reg : kLiveRegisters) {
          const uint16_t v = reg.value(s);
          for (size_t b = 0; b < 2; ++b)
            if (reg.address + b >= r->address && reg.address + b < end)
              out[reg.address + b - r->address] = static_cast<uint8_t>(v >> (8 * b));
        }
      }))
    return fail(CARD_INVALID_SLAVE);
  return reply{CARD_OK, std::move(out)};
}

// ---- diagnostics ----------------------------------------------------------------------------

// Bit 0: a slave is not in the master's state; bit 1: the bus is stopped.
uint32_t diagnostic_word(channel &ch) {
  const uint8_t want = master_state(ch);
  uint32_t word = bus_running(ch) ? 0 : 2;
  if (slaves::model *m = model(ch))
    m->with([&](const slaves::bus_description &b) {
      for (const slave &s : b.slaves)
        if ((s.state & 0x0F) != want)
          word |= 1;
    });
  return word;
}

// {u16 count; u16 flag; u16 slave[count]}
struct slave_list {
  bool flag = false;
  std::vector<uint16_t> slaves;
};

std::optional<slave_list> parse_slave_list(const request &req) {
  fields f(req);
  slave_list l;
  const uint16_t count = f.take<uint16_t>();
  l.flag = f.take<uint16_t>() != 0;
  for (uint16_t i = 0; i < count && f.ok(); ++i)
    l.slaves.push_back(f.take<uint16_t>());
  if (!f.ok())
    return std::nullopt;
  return l;
}

reply diagnostics(channel &ch, const request &req) {
  const auto l = parse_slave_list(req);
  if (!l)
    return fail(CARD_INVALID_ARGUMENT);
  if ((l->flag ? sizeof(ECAT_DIAG_BUS) : 0) + l->slaves.size() * sizeof(ECAT_DIAG_SLAVE) >
      req.answer_room)
    return fail(CARD_BUFFER_LIMIT);
  record out;
  if (l->flag) {
    ECAT_DIAG_BUS bus{};
    const uint32_t head[4] = {diagnostic_word(ch), master_state(ch), slave_count(ch),
                              active_count(ch)};
    bus.MasterDiag = head[0];
    std::memcpy(bus.Data, head + 1, sizeof head - sizeof head[0]);
    out.put(bus);
  }
  for (const uint16_t i : l->slaves) {
    ECAT_DIAG_SLAVE d{};
    if (!on_slave(ch, i, [&](slave &s) {
          d.State = s.state;
          std::memcpy(d.Reserved4, &s.al_status_code, 2);
          std::memcpy(d.Reserved4 + 2, &s.dl_status, 2);
          std::memcpy(d.Reserved4 + 4, &s.fixed_addr, 2);
        }))
      return fail(CARD_INVALID_SLAVE);
    out.put(d);
  }
  return out.done();
}

reply diagnostic_states(channel &ch, const request &req) {
  const auto l = parse_slave_list(req);
  if (!l)
    return fail(CARD_INVALID_ARGUMENT);
  if ((l->flag ? 4 : 0) + l->slaves.size() * sizeof(ECAT_DIAG_SLAVE_STATE) > req.answer_room)
    return fail(CARD_BUFFER_LIMIT);
  record states, identities;
  for (const uint16_t i : l->slaves)
    if (!on_slave(ch, i, [&](slave &s) {
          states.put(uint32_t{s.state});
          identities.put(ECAT_SLAVE_IDENTITY{s.vendor_id, s.product_code, s.revision_no,
                                             s.serial_no});
        }))
      return fail(CARD_INVALID_SLAVE);
  reply r = states.done();
  if (l->flag) {
    const uint32_t word = diagnostic_word(ch);
    r.data.insert(r.data.begin(), reinterpret_cast<const uint8_t *>(&word),
                  reinterpret_cast<const uint8_t *>(&word) + sizeof word);
  }
  const reply ids = identities.done();
  r.data.insert(r.data.end(), ids.data.begin(), ids.data.end());
  return r;
}

// A line of slaves: each sees the one before on port 0 and the one after on port 1.
reply link_status(channel &ch, const request &req) {
  fields f(req);
  const uint16_t want = f.take<uint16_t>();
  slaves::model *m = model(ch);
  if (!f.ok() || !m)
    return fail(CARD_INVALID_ARGUMENT);
  const slaves::bus_description bus = m->snapshot();
  const size_t n = std::min<size_t>({want, bus.slaves.size(),
                                     req.answer_room / sizeof(ECAT_SLAVE_LINK_STATUS)});
  record out;
  for (size_t i = 0; i < n; ++i) {
    ECAT_SLAVE_LINK_STATUS st{};
    auto add = [&](size_t other, uint16_t port) {
      ECAT_LINK_TOPOLOGY_ENTRY &e = st.Topology[st.TopologyCount++];
      const slave &o = bus.slaves[other];
      std::memcpy(e.Name, o.name.data(), std::min(o.name.size(), sizeof e.Name - 1));
      e.Port = port;
      e.PhyPos = static_cast<uint16_t>(other);
      e.Alias = o.alias;
    };
    if (i > 0)
      add(i - 1, 0);
    if (i + 1 < bus.slaves.size())
      add(i + 1, 1);
    out.put(st);
  }
  return out.done();
}

reply last_error(channel &ch, const request &req) {
  fields f(req);
  const uint32_t capacity = f.take<uint32_t>();
  if (!f.ok() || capacity == 0)
    return fail(CARD_INVALID_ARGUMENT);
  if (req.answer_room == 0)
    return fail(CARD_BUFFER_LIMIT);
  const auto text = take_last_error(ch);
  if (!text)
    return fail(CARD_NO_MORE_ITEMS);
  const size_t n = std::min<size_t>({text->size(), capacity - 1, req.answer_room - 1});
  reply r;
  r.data.assign(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(n));
  r.data.push_back(0);
  return r;
}

// ---- per-slave queries -----------------------------------------------------------------------

// Request {u16 slave}; the answer as the row writes it.
struct slave_query {
  uint16_t cmd;
  void (*answer)(slave &, record &);
};
constexpr slave_query kSlaveQueries[] = {
    {MAIL_CMD_SLAVE_STATE, [](slave &s, record &r) { r.put(s.state); }},
    {MAIL_CMD_SLAVE_REQ_STATE, [](slave &s, record &r) { r.put(s.requested_state); }},
    {MAIL_CMD_SLAVE_VENDOR_ID, [](slave &s, record &r) { r.put(s.vendor_id); }},
    {MAIL_CMD_SLAVE_PRODUCT_CODE, [](slave &s, record &r) { r.put(s.product_code); }},
    {MAIL_CMD_SLAVE_REVISION_NO, [](slave &s, record &r) { r.put(s.revision_no); }},
    {MAIL_CMD_SLAVE_SERIAL_NO, [](slave &s, record &r) { r.put(s.serial_no); }},
    {MAIL_CMD_SLAVE_ALIAS, [](slave &s, record &r) { r.put(uint32_t{s.alias}); }},
    {MAIL_CMD_SLAVE_DL_STATUS, [](slave &s, record &r) { r.put(s.dl_status); }},
    {MAIL_CMD_SLAVE_AL_STATUS_CODE, [](slave &s, record &r) { r.put(s.al_status_code); }},
    {MAIL_CMD_SLAVE_INFO,
     [](slave &s, record &r) {
       ECAT_SLAVE_INFO i{};
       i.VendorID = s.vendor_id;
       i.ProductCode = s.product_code;
       i.SerialNo = s.serial_no;
       i.RevisionNo = s.revision_no;
       i.Alias = s.alias;
       i.OutputsBitSize = s.outputs.present ? s.outputs.bit_size : 0;
       i.InputsBitSize = s.inputs.present ? s.inputs.bit_size : 0;
       r.put(i);
     }},
    // Clearing an error: the error flag of the state and the AL status code go.
    {MAIL_CMD_CLEAR_SLAVE_STATE_ERROR,
     [](slave &s, record &) {
       s.state &= 0x0F;
       s.al_status_code = 0;
     }},
};

// Request {u16 n}; one byte per slave 0..n-1 (0 past the last slave).
struct slave_list_query {
  uint16_t cmd;
  uint8_t (*pick)(const slave &);
};
constexpr slave_list_query kSlaveListQueries[] = {
    {MAIL_CMD_SLAVE_STATE_EX, [](const slave &s) { return s.state; }},
    {MAIL_CMD_SLAVE_REQ_STATE_EX, [](const slave &s) { return s.requested_state; }},
};

void install_handlers(dispatcher &d) {
  for (const slave_query &q : kSlaveQueries)
    d.on(q.cmd, [answer = q.answer](channel &ch, const request &req) {
      fields f(req);
      const uint16_t index = f.take<uint16_t>();
      if (!f.ok())
        return fail(CARD_INVALID_ARGUMENT);
      record out;
      if (!on_slave(ch, index, [&](slave &s) { answer(s, out); }))
        return fail(CARD_INVALID_SLAVE);
      return out.done();
    });
  for (const slave_list_query &q : kSlaveListQueries)
    d.on(q.cmd, [pick = q.pick](channel &ch, const request &req) {
      fields f(req);
      const uint16_t n = f.take<uint16_t>();
      if (!f.ok())
        return fail(CARD_INVALID_ARGUMENT);
      if (n > req.answer_room)
        return fail(CARD_BUFFER_LIMIT);
      reply r{CARD_OK, std::vector<uint8_t>(n, 0)};
      if (slaves::model *m = model(ch))
        m->with([&](const slaves::bus_description &b) {
          for (size_t i = 0; i < std::min<size_t>(n, b.slaves.size()); ++i)
            r.data[i] = pick(b.slaves[i]);
        });
      return r;
    });

  d.on(MAIL_CMD_ACTIVE_SLAVE_COUNT, [](channel &ch, const request &) {
    return record().put(static_cast<uint16_t>(active_count(ch))).done();
  });
  // Requests complete at once in the model: the requested state is the state.
  d.on(MAIL_CMD_MASTER_REQ_STATE,
       [](channel &ch, const request &) { return record().put(master_state(ch)).done(); });

  d.on(MAIL_CMD_SDO_DOWNLOAD, sdo_download);
  d.on(MAIL_CMD_SDO_UPLOAD, sdo_upload);
  d.on(MAIL_CMD_FOE_READ, foe_read);
  d.on(MAIL_CMD_FOE_WRITE, foe_write);
  d.on(MAIL_CMD_EEPROM_READ, [](channel &ch, const request &r) { return eeprom_access(ch, r, false); });
  d.on(MAIL_CMD_EEPROM_WRITE, [](channel &ch, const request &r) { return eeprom_access(ch, r, true); });
  d.on(MAIL_CMD_SLAVE_MEMORY_READ,
       [](channel &ch, const request &r) { return memory_access(ch, r, false); });
  d.on(MAIL_CMD_SLAVE_MEMORY_WRITE,
       [](channel &ch, const request &r) { return memory_access(ch, r, true); });
  d.on(MAIL_CMD_DIAGNOSTICS, diagnostics);
  d.on(MAIL_CMD_SLAVE_DIAG_STATES, diagnostic_states);
  d.on(MAIL_CMD_SLAVE_LINK_STATUS, link_status);
  d.on(MAIL_CMD_LAST_ERROR, last_error);
}

}  // namespace

void install_service_side(card &c) {
  install_handlers(c.commands());
  // A card made where an earlier one stood must not inherit its texts.
  error_queues &e = errors();
  std::lock_guard lock(e.mutex);
  for (unsigned b = 0; b < c.board_count(); ++b)
    for (unsigned n = 0; n < c.channel_count(b); ++n)
      e.queues.erase(&c.at(b, n));
}

std::optional<std::string> take_last_error(channel &ch) {
  error_queues &e = errors();
  std::lock_guard lock(e.mutex);
  const auto it = e.queues.find(&ch);
  if (it == e.queues.end() || it->second.empty())
    return std::nullopt;
  std::string text = std::move(it->second.front());
  it->second.pop_front();
  return text;
}

}  // namespace ravnsim::card
