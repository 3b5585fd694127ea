// Service side of the card stand-in: the firmware's part of the mailbox
// services (request fields, answer room, records); the channel's back-end
// answers for the slaves.
#include "service_side.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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
  // The reader keeps a bare pointer into the request's payload, so the request must outlive it and
  // every pointer or text view it hands out.
  explicit fields(const request &req) : p_(req.payload.data()), n_(req.payload.size()) {}
  template <typename T>
  T take() {
    // A read that does not fit leaves at_ where it was, so a later, narrower field may still take
    // real bytes. ok_ never turns true again, which is why callers read everything first and then
    // ask ok() once.
    T v{};
    if (at_ + sizeof v > n_) {
      ok_ = false;
      return v;
    }
    // Copied rather than cast, because at_ need not be aligned for T.
    std::memcpy(&v, p_ + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  // n bytes, or null (and bad) when fewer are left.
  const uint8_t *bytes(size_t n) {
    // Zero bytes at the very end of the payload still pass, so an empty data block is no error.
    // The result points into the payload and is not a copy.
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
    // The whole width is consumed and anything behind the first NUL is ignored. A field without a
    // NUL gives nullopt but leaves ok() true, so callers must test the returned value itself.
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

// Collects an answer in wire order. Each put() appends as many bytes as its argument's type has,
// so that type decides the layout the host sees.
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
  // Moves the collected bytes out, so it has to be the last call on a record.
  reply done(uint32_t result = CARD_OK) { return reply{result, std::move(data_)}; }

 private:
  std::vector<uint8_t> data_;
};

// A reply with a result and no data. Handlers without answer data also pass a back-end's CARD_OK
// through it, so it does not always mean failure.
reply fail(uint32_t result) { return reply{result, {}}; }

// ---- the channel's back-end ------------------------------------------------------------

// A channel without a bus side (a board too small for one) has no back-end
// and no slaves.
backend *backend_of(channel &ch) {
  // bus_of() is reached only once has_bus_side() has agreed. Callers must handle the null
  // themselves.
  return has_bus_side(ch) ? &bus_of(ch).driver() : nullptr;
}

// ---- CoE SDO -----------------------------------------------------------------------------

// {u16 slave; u16 index; u8 subindex; u8 complete access; u16 0; u32 length;
// u32 time-out} and, for downloads, the data.
struct sdo_request {
  sdo_address at;
  uint32_t length = 0;
  // Points into the request's payload; stays null for uploads.
  const uint8_t *data = nullptr;
};

// Fixed fields take 16 bytes: slave at 0, index at 2, subindex at 4, complete access at 5, length
// at 8, time-out at 12. Download data starts at 16.
std::optional<sdo_request> parse_sdo(const request &req, bool with_data) {
  fields f(req);
  sdo_request r;
  r.at.slave = f.take<uint16_t>();
  r.at.index = f.take<uint16_t>();
  r.at.subindex = f.take<uint8_t>();
  r.at.complete = f.take<uint8_t>() != 0;
  // Skips the zero word; without this read the length would be taken two bytes too early.
  f.take<uint16_t>();
  r.length = f.take<uint32_t>();
  r.at.timeout_ms = f.take<uint32_t>();
  // An oversized download is not read here but refused just below: with a length of 300, data
  // stays null and the result is nullopt. An upload's length is the room the host offers, so it
  // has no limit here.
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
  backend *b = backend_of(ch);
  return fail(b ? b->sdo_download(r->at, r->data, r->length) : CARD_INVALID_SLAVE);
}

reply sdo_upload(channel &ch, const request &req) {
  const auto r = parse_sdo(req, false);
  if (!r)
    return fail(CARD_INVALID_ARGUMENT);
  backend *b = backend_of(ch);
  if (!b)
    return fail(CARD_INVALID_SLAVE);
  reply out;
  if (const uint32_t rc = b->sdo_upload(r->at, out.data); rc != CARD_OK)
    return fail(rc);
  // The object's size is known only after the back-end has answered, so this check comes last.
  // With a length of 4 and an answer room of 256, an 8-byte object gives CARD_BUFFER_LIMIT instead
  // of a cut value.
  if (out.data.size() > std::min(r->length, req.answer_room))
    return fail(CARD_BUFFER_LIMIT);
  return out;
}

// ---- FoE -----------------------------------------------------------------------------------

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
  // ok() is not asked: a payload too short for the slave number cannot hold the two texts either,
  // so they come back empty-handed.
  if (!path || !name || name->empty())
    return std::nullopt;
  // Path and name become copies of their own here, as the text views still point into the payload.
  r.temp = *path;
  r.name = *name;
  return r;
}

// The slave's file into the staging file, or the staging file to the slave.
reply foe_access(channel &ch, const request &req, bool write) {
  const auto r = parse_foe(ch, req);
  if (!r)
    return fail(CARD_INVALID_ARGUMENT);
  backend *b = backend_of(ch);
  if (!b)
    return fail(CARD_INVALID_SLAVE);
  // The file's content travels through the staging file, so the reply holds only the result and no
  // answer room is checked.
  return fail(write ? b->foe_write(r->slave, r->temp, r->name)
                    : b->foe_read(r->slave, r->temp, r->name));
}

// ---- EEPROM and ESC memory ------------------------------------------------------------------

// {u16 slave; u16 byte address; u16 length} and, for writes, the data.
struct memory_request {
  uint16_t slave = 0, address = 0, length = 0;
  // Points into the request's payload; null for reads.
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

// The address range is left to the back-end, since the image size belongs to the slave. Only the
// answer room of a read is checked here, before the back-end is asked.
reply eeprom_access(channel &ch, const request &req, bool write) {
  const auto r = parse_memory(req, write);
  if (!r)
    return fail(CARD_INVALID_ARGUMENT);
  if (!write && r->length > req.answer_room)
    return fail(CARD_BUFFER_LIMIT);
  backend *b = backend_of(ch);
  if (!b)
    return fail(CARD_INVALID_SLAVE);
  if (write)
    return fail(b->eeprom_write(r->slave, r->address, r->data, r->length));
  reply out;
  out.result = b->eeprom_read(r->slave, r->address, r->length, out.data);
  // Whatever a failed read left in out.data is dropped.
  return out.result == CARD_OK ? out : fail(out.result);
}

reply memory_access(channel &ch, const request &req, bool write) {
  const auto r = parse_memory(req, write);
  if (!r)
    return fail(CARD_INVALID_ARGUMENT);
  // The sum is formed in size_t so that it cannot wrap at 16 bits: address 0xFFF0 with length 0x10
  // just reaches 0x10000 and passes, length 0x11 is refused. Writes are held to the same limit.
  if (size_t{r->address} + r->length > SERVICE_ESC_SIZE)
    return fail(CARD_INVALID_ARGUMENT);
  if (!write && r->length > req.answer_room)
    return fail(CARD_BUFFER_LIMIT);
  backend *b = backend_of(ch);
  if (!b)
    return fail(CARD_INVALID_SLAVE);
  if (write)
    return fail(b->memory_write(r->slave, r->address, r->data, r->length));
  reply out;
  out.result = b->memory_read(r->slave, r->address, r->length, out.data);
  return out.result == CARD_OK ? out : fail(out.result);
}

// ---- diagnostics ----------------------------------------------------------------------------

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
  // Stops at the first missing entry, so a large count in a short request does not grow the list
  // to that count. A count of 3 with two addresses fails on the third and refuses the whole list.
  for (uint16_t i = 0; i < count && f.ok(); ++i)
    l.slaves.push_back(f.take<uint16_t>());
  if (!f.ok())
    return std::nullopt;
  return l;
}

// DIAGNOSTICS and SLAVE_DIAG_STATES: the request's list, its room checked.
reply slave_list_records(channel &ch, const request &req, size_t head, size_t per_slave,
                         uint32_t (backend::*records)(bool, const std::vector<uint16_t> &,
                                                      std::vector<uint8_t> &)) {
  const auto l = parse_slave_list(req);
  if (!l)
    return fail(CARD_INVALID_ARGUMENT);
  // The header takes room only when the flag asks for it. For DIAGNOSTICS with the flag and two
  // slaves that is 118 + 2 x 40 = 198 bytes; with less room nothing is answered, not even a part.
  if ((l->flag ? head : 0) + l->slaves.size() * per_slave > req.answer_room)
    return fail(CARD_BUFFER_LIMIT);
  backend *b = backend_of(ch);
  if (!b)
    return fail(CARD_INVALID_SLAVE);
  reply out;
  out.result = (b->*records)(l->flag, l->slaves, out.data);
  return out.result == CARD_OK ? out : fail(out.result);
}

reply link_status(channel &ch, const request &req) {
  fields f(req);
  const uint16_t want = f.take<uint16_t>();
  backend *b = backend_of(ch);
  if (!f.ok() || !b)
    return fail(CARD_INVALID_ARGUMENT);
  reply out;
  // Here the count is cut to the whole records that fit instead of being refused: with 488-byte
  // records and room for 1000 bytes, at most two are asked for.
  out.result = b->link_status(
      std::min<size_t>(want, req.answer_room / sizeof(ECAT_SLAVE_LINK_STATUS)), out.data);
  return out.result == CARD_OK ? out : fail(out.result);
}

reply last_error(channel &ch, const request &req) {
  fields f(req);
  const uint32_t capacity = f.take<uint32_t>();
  if (!f.ok() || capacity == 0)
    return fail(CARD_INVALID_ARGUMENT);
  // Must come before take_last_error(): a text taken from the queue and then refused for lack of
  // room would be lost to the host.
  if (req.answer_room == 0)
    return fail(CARD_BUFFER_LIMIT);
  const auto text = take_last_error(ch);
  if (!text)
    return fail(CARD_NO_MORE_ITEMS);
  // One byte is kept for the NUL. Neither subtraction can wrap, as zero capacity and zero room
  // were refused above. A 10-character text with capacity 8 goes out as 7 characters and the NUL.
  const size_t n = std::min<size_t>({text->size(), capacity - 1, req.answer_room - 1});
  reply r;
  r.data.assign(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(n));
  r.data.push_back(0);
  return r;
}

// ---- per-slave queries -----------------------------------------------------------------------

// Request {u16 slave}; the row asks the back-end and writes the answer.
struct slave_query {
  uint16_t cmd;
  // The record counts only when this returns CARD_OK; the handler drops it otherwise.
  uint32_t (*answer)(backend &, uint16_t, record &);
};

// Wire is the type that goes into the answer when it differs from the back-end's: the 16-bit alias
// is sent as four bytes, so 0x0102 becomes 02 01 00 00.
template <typename T, uint32_t (backend::*Get)(uint32_t, T &) const, typename Wire = T>
uint32_t answer_field(backend &b, uint16_t slave, record &r) {
  T v{};
  const uint32_t rc = (b.*Get)(slave, v);
  if (rc == CARD_OK)
    r.put(static_cast<Wire>(v));
  return rc;
}

// Fetches the whole identity and sends the one word the template argument selects, so the four
// identity commands share this code.
template <uint32_t slave_identity::*Word>
uint32_t answer_identity(backend &b, uint16_t slave, record &r) {
  slave_identity id;
  const uint32_t rc = b.identity(slave, id);
  if (rc == CARD_OK)
    r.put(id.*Word);
  return rc;
}

// ECAT_SLAVE_INFO: identity, alias and the two bit sizes; the rest zero.
uint32_t answer_slave_info(backend &b, uint16_t slave, record &r) {
  slave_identity id;
  uint16_t alias = 0;
  slave_range out, in;
  // The braces build the full list first, so all four queries run even when an early one fails.
  // The first result other than CARD_OK, in this order, is the one returned.
  for (const uint32_t rc : {b.identity(slave, id), b.alias(slave, alias),
                            b.pi_range(slave, true, out), b.pi_range(slave, false, in)})
    if (rc != CARD_OK)
      return rc;
  ECAT_SLAVE_INFO i{};
  i.VendorID = id.vendor_id;
  i.ProductCode = id.product_code;
  i.SerialNo = id.serial_no;
  i.RevisionNo = id.revision_no;
  i.Alias = alias;
  // A region the slave lacks is reported as 0 bits, whatever bit_size holds.
  i.OutputsBitSize = out.present ? out.bit_size : 0;
  i.InputsBitSize = in.present ? in.bit_size : 0;
  r.put(i);
  return CARD_OK;
}

// A new per-slave command needs only a row here; install_handlers() supplies the request parsing
// and the back-end check. The clear-error row writes nothing, so its success carries no data.
constexpr slave_query kSlaveQueries[] = {
    {MAIL_CMD_SLAVE_STATE, answer_field<uint8_t, &backend::state>},
    {MAIL_CMD_SLAVE_REQ_STATE, answer_field<uint8_t, &backend::requested_state>},
    {MAIL_CMD_SLAVE_VENDOR_ID, answer_identity<&slave_identity::vendor_id>},
    {MAIL_CMD_SLAVE_PRODUCT_CODE, answer_identity<&slave_identity::product_code>},
    {MAIL_CMD_SLAVE_REVISION_NO, answer_identity<&slave_identity::revision_no>},
    {MAIL_CMD_SLAVE_SERIAL_NO, answer_identity<&slave_identity::serial_no>},
    {MAIL_CMD_SLAVE_ALIAS, answer_field<uint16_t, &backend::alias, uint32_t>},
    {MAIL_CMD_SLAVE_DL_STATUS, answer_field<uint16_t, &backend::dl_status>},
    {MAIL_CMD_SLAVE_AL_STATUS_CODE, answer_field<uint16_t, &backend::al_status_code>},
    {MAIL_CMD_SLAVE_INFO, answer_slave_info},
    {MAIL_CMD_CLEAR_SLAVE_STATE_ERROR,
     [](backend &b, uint16_t slave, record &) { return b.clear_state_error(slave); }},
};

// Request {u16 n}; one byte per slave 0..n-1 (0 past the last slave).
struct slave_list_query {
  uint16_t cmd;
  uint32_t (backend::*pick)(uint32_t, uint8_t &) const;
};
constexpr slave_list_query kSlaveListQueries[] = {
    {MAIL_CMD_SLAVE_STATE_EX, &backend::state},
    {MAIL_CMD_SLAVE_REQ_STATE_EX, &backend::requested_state},
};

void install_handlers(dispatcher &d) {
  for (const slave_query &q : kSlaveQueries)
    d.on(q.cmd, [answer = q.answer](channel &ch, const request &req) {
      fields f(req);
      const uint16_t index = f.take<uint16_t>();
      if (!f.ok())
        return fail(CARD_INVALID_ARGUMENT);
      backend *b = backend_of(ch);
      if (!b)
        return fail(CARD_INVALID_SLAVE);
      record out;
      const uint32_t rc = answer(*b, index, out);
      return rc == CARD_OK ? out.done() : fail(rc);
    });
  for (const slave_list_query &q : kSlaveListQueries)
    d.on(q.cmd, [pick = q.pick](channel &ch, const request &req) {
      fields f(req);
      const uint16_t n = f.take<uint16_t>();
      if (!f.ok())
        return fail(CARD_INVALID_ARGUMENT);
      if (n > req.answer_room)
        return fail(CARD_BUFFER_LIMIT);
      // Starts as n zeros, so the reply keeps the asked length however many slaves answer, and a
      // channel without a back-end still succeeds.
      reply r{CARD_OK, std::vector<uint8_t>(n, 0)};
      if (backend *b = backend_of(ch))
        for (uint32_t i = 0; i < n && (b->*pick)(i, r.data[i]) == CARD_OK; ++i) {
        }
      return r;
    });

  d.on(MAIL_CMD_ACTIVE_SLAVE_COUNT, [](channel &ch, const request &) {
    const backend *b = backend_of(ch);
    // The cast fixes the answer at two bytes, since put() goes by the type; without a back-end the
    // count is 0, not an error.
    return record().put(static_cast<uint16_t>(b ? b->active_slave_count() : 0)).done();
  });
  d.on(MAIL_CMD_MASTER_REQ_STATE, [](channel &ch, const request &) {
    const backend *b = backend_of(ch);
    // Both arms must be uint8_t: with the bare enumerator the expression would become int and
    // put() would append four bytes.
    return record().put(b ? b->master_requested_state() : uint8_t{slaves::AL_INIT}).done();
  });

  d.on(MAIL_CMD_SDO_DOWNLOAD, sdo_download);
  d.on(MAIL_CMD_SDO_UPLOAD, sdo_upload);
  d.on(MAIL_CMD_FOE_READ, [](channel &ch, const request &r) { return foe_access(ch, r, false); });
  d.on(MAIL_CMD_FOE_WRITE, [](channel &ch, const request &r) { return foe_access(ch, r, true); });
  d.on(MAIL_CMD_EEPROM_READ, [](channel &ch, const request &r) { return eeprom_access(ch, r, false); });
  d.on(MAIL_CMD_EEPROM_WRITE, [](channel &ch, const request &r) { return eeprom_access(ch, r, true); });
  d.on(MAIL_CMD_SLAVE_MEMORY_READ,
       [](channel &ch, const request &r) { return memory_access(ch, r, false); });
  d.on(MAIL_CMD_SLAVE_MEMORY_WRITE,
       [](channel &ch, const request &r) { return memory_access(ch, r, true); });
  d.on(MAIL_CMD_DIAGNOSTICS, [](channel &ch, const request &r) {
    return slave_list_records(ch, r, sizeof(ECAT_DIAG_BUS), sizeof(ECAT_DIAG_SLAVE),
                              &backend::diagnostics);
  });
  d.on(MAIL_CMD_SLAVE_DIAG_STATES, [](channel &ch, const request &r) {
    // The 4 is the size of the 32-bit diagnostic word that heads the records when the flag is set.
    return slave_list_records(ch, r, 4, sizeof(ECAT_DIAG_SLAVE_STATE), &backend::diagnostic_states);
  });
  d.on(MAIL_CMD_SLAVE_LINK_STATUS, link_status);
  d.on(MAIL_CMD_LAST_ERROR, last_error);
}

}  // namespace

// The handlers get the channel with each call and keep no reference to the card.
void install_service_side(card &c) { install_handlers(c.commands()); }

std::optional<std::string> take_last_error(channel &ch) {
  backend *b = backend_of(ch);
  // No back-end and no queued text look the same to the caller; the last-error handler answers
  // both with CARD_NO_MORE_ITEMS.
  return b ? b->next_error() : std::nullopt;
}

}  // namespace ravnsim::card
