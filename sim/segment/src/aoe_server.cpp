// ADS over EtherCAT on the slave side.
//
// AMS header, behind the mailbox header: target net id (6), target port,
// source net id (6), source port, command id u16 at 16, state flags u16 at
// 18, data length u32 at 20, error code u32 at 24, invoke id u32 at 28,
// data from 32. A request or answer too long for one telegram is packed:
// the header from byte 16 on (16 bytes), then the data, carried in the data
// of 0x0902 fragments whose invoke id is a number of its own << 16 | the
// fragment number.
#include "aoe_server.h"

#include <algorithm>
#include <cstring>

#include "ravnsim/segment/mailbox.h"

namespace ravnsim::segment::aoe {
namespace {

// A packed request longer than this is not collected.
constexpr size_t kMaxPacked = 1u << 20;

// Reads the low byte first and checks no bounds, so callers make sure the bytes are there before
// they ask.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) { return get16(p) | uint32_t{get16(p + 2)} << 16; }
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
  put16(v, static_cast<uint16_t>(x));
  put16(v, static_cast<uint16_t>(x >> 16));
}

// Only shortens: a value with fewer bytes than asked for stays as it is and is not padded.
std::vector<uint8_t> cut(std::vector<uint8_t> v, uint32_t length) {
  if (v.size() > length) v.resize(length);
  return v;
}

}  // namespace

// The store decides which places exist besides the CoE groups. Where the configuration names a
// group and offset twice, the later value stays.
slave_server::slave_server(const slaves::aoe_config &config, coe::slave_server *coe, uint16_t sm1_length)
    : coe_(coe), ports_(config.ports), sm1_(sm1_length) {
  for (const slaves::aoe_store_entry &e : config.store) store[{e.group, e.offset}] = e.value;
}

// Turns one answer into the telegrams that carry it. With sm1_ at 128, a 6-byte mailbox header and
// the 32-byte AMS header leave room for 90 bytes; a 200-byte body becomes 216 with its packed
// header and leaves as fragments of 90, 90 and 36.
std::vector<std::vector<uint8_t>> slave_server::telegrams(const header &h, uint16_t flags, uint32_t error,
                                                          const std::vector<uint8_t> &body) {
  auto telegram = [&](uint16_t command, uint16_t f, uint32_t invoke, const uint8_t *data, size_t n) {
    std::vector<uint8_t> m;
    put16(m, static_cast<uint16_t>(HEADER + n));
    put16(m, 0);
    m.push_back(0);
    m.push_back(mailbox::TYPE_AOE);
    // The answer goes back: the request's source is its target.
    m.insert(m.end(), h.source, h.source + 8);
    m.insert(m.end(), h.target, h.target + 8);
    put16(m, command);
    put16(m, f);
    put32(m, static_cast<uint32_t>(n));
    // A fragment's own error field stays 0; the answer's error travels in the packed header.
    put32(m, command == CMD_FRAGMENT ? 0 : error);
    put32(m, invoke);
    m.insert(m.end(), data, data + n);
    return m;
  };
  // The comparison comes first because the subtraction is unsigned and would wrap. With no room at
  // all the body goes out in one telegram, as a step of 0 would never end the loop below.
  const size_t room = sm1_ > mailbox::HEADER + HEADER ? sm1_ - mailbox::HEADER - HEADER : 0;
  if (body.size() <= room || room == 0) return {telegram(h.command, flags, h.invoke_id, body.data(), body.size())};
  std::vector<uint8_t> packed;
  put16(packed, h.command);
  put16(packed, flags);
  put32(packed, static_cast<uint32_t>(body.size()));
  put32(packed, error);
  put32(packed, h.invoke_id);
  packed.insert(packed.end(), body.begin(), body.end());
  // Taken once per packed answer, so its fragments share the upper half of the invoke id: number 5
  // gives 0x00050000, 0x00050001 and so on.
  const uint32_t number = fragment_number_--;
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0, i = 0; at < packed.size(); at += room, ++i) {
    const size_t n = std::min(room, packed.size() - at);
    out.push_back(telegram(CMD_FRAGMENT, FLAG_RESPONSE | FLAG_FRAGMENT, number << 16 | static_cast<uint32_t>(i),
                           packed.data() + at, n));
  }
  return out;
}

uint32_t slave_server::missing(uint32_t group) const {
  // The first entry at or after offset 0 of the group shows whether the group has any. With only
  // {0x4020, 8} stored, {0x4020, 4} is a bad offset and {0x4021, 0} a bad group.
  const auto g = store.lower_bound({group, 0});
  return g != store.end() && g->first.first == group ? ADS_INVALID_OFFSET : ADS_INVALID_GROUP;
}

// For the CoE groups the offset's upper half is the object index: 0x60410000 in GROUP_SDO reads
// 0x6041, subindex 0. Refusals also set with_data, so a failed read still answers with a length
// word of 0.
slave_server::answer slave_server::read(uint8_t state, uint32_t group, uint32_t offset, uint32_t length) {
  answer a;
  a.with_data = true;
  const auto index = static_cast<uint16_t>(offset >> 16);
  const auto low = static_cast<uint16_t>(offset);
  uint32_t code = 0;
  std::vector<uint8_t> value;
  switch (group) {
    case GROUP_SDO:
      if (coe_ == nullptr) return {ADS_INVALID_GROUP, true, {}};
      // The low half may hold only a subindex and the complete access bit; any other bit is
      // refused.
      if ((low & ~(COMPLETE_ACCESS | 0xFFu)) != 0) return {ADS_INVALID_OFFSET, true, {}};
      code = coe_->load(state, index, static_cast<uint8_t>(low), (low & COMPLETE_ACCESS) != 0, &value);
      break;
    case GROUP_LIST:
      if (coe_ == nullptr) return {ADS_INVALID_GROUP, true, {}};
      if (low != 0 || index > 5) return {ADS_INVALID_OFFSET, true, {}};
      // The list without its leading type word: type 0 the five lengths.
      value = coe_->od_list(index, &code);
      if (value.size() >= 2) value.erase(value.begin(), value.begin() + 2);
      break;
    case GROUP_OBJECT:
      if (coe_ == nullptr) return {ADS_INVALID_GROUP, true, {}};
      if (low != 0) return {ADS_INVALID_OFFSET, true, {}};
      value = coe_->object_description(index, &code);
      break;
    case GROUP_ENTRY:
      if (coe_ == nullptr) return {ADS_INVALID_GROUP, true, {}};
      value = coe_->entry_description(index, static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8), &code);
      break;
    default: {
      // Only an exact group and offset match, so an offset inside a stored value does not find it.
      const auto it = store.find({group, offset});
      if (it != store.end()) {
        value = it->second;
        break;
      }
      return {missing(group), true, {}};
    }
  }
  // A CoE abort travels as the ADS result.
  if (code != 0) return {code, true, {}};
  a.data = cut(std::move(value), length);
  return a;
}

// Returns the ADS result, 0 for success. A store write replaces the whole value, whatever its old
// size, and apart from group 1, offset 3 it never creates a place.
uint32_t slave_server::write(uint8_t state, uint32_t group, uint32_t offset, const std::vector<uint8_t> &data) {
  const auto index = static_cast<uint16_t>(offset >> 16);
  const auto low = static_cast<uint16_t>(offset);
  if (group == 1 && offset == 3) {
    // What the ENI's AoE init command writes: kept for the test to read.
    store[{group, offset}] = data;
    return 0;
  }
  switch (group) {
    case GROUP_SDO:
      if (coe_ == nullptr) return ADS_INVALID_GROUP;
      if ((low & ~(COMPLETE_ACCESS | 0xFFu)) != 0) return ADS_INVALID_OFFSET;
      return coe_->store(state, index, static_cast<uint8_t>(low), (low & COMPLETE_ACCESS) != 0, data);
    case GROUP_LIST:
    case GROUP_OBJECT:
    case GROUP_ENTRY:
      // These groups can be read but not written, so the refusal differs from that of an unknown
      // group.
      return coe_ == nullptr ? ADS_INVALID_GROUP : ADS_SERVICE_NOT_SUPPORTED;
    default: {
      const auto it = store.find({group, offset});
      if (it != store.end()) {
        it->second = data;
        return 0;
      }
      return missing(group);
    }
  }
}

// Carries out one complete request, whether it came in one telegram or was put together by
// fragment(). The body must hold length bytes; the sizes named inside it are checked here.
void slave_server::request(uint8_t state, const header &h, const uint8_t *body, size_t length, bool packed,
                           std::vector<std::vector<uint8_t>> &replies) {
  aoe_request r;
  r.command = h.command;
  r.invoke_id = h.invoke_id;
  r.target_port = get16(h.target + 6);
  r.packed = packed;
  // A fault serves one request: it is taken out before anything else, even if the request is then
  // refused.
  const aoe_fault f = std::exchange(fault, aoe_fault{});
  uint32_t error = 0;
  answer a;
  // The fixed part is compared first, so the unsigned subtraction cannot wrap.
  const auto fits = [&](size_t fixed, uint32_t n) { return length >= fixed && length - fixed >= n; };
  // An empty port list accepts every port.
  if (!ports_.empty() && std::find(ports_.begin(), ports_.end(), r.target_port) == ports_.end()) {
    error = AMS_PORT_NOT_FOUND;
  } else {
    // Each request's fixed part and where its length word stands.
    size_t fixed = 0, length_at = 0;
    switch (h.command) {
      case CMD_READ: fixed = 12; length_at = 8; break;
      case CMD_WRITE: fixed = 12; length_at = 8; break;
      case CMD_WRITE_CONTROL: fixed = 8; length_at = 4; break;
      // Group, offset, read length at 8, write length at 12, then the data to write from 16.
      case CMD_READ_WRITE: fixed = 16; length_at = 12; break;
      default: break;
    }
    const bool reads = h.command == CMD_READ || h.command == CMD_READ_WRITE;
    const bool carries = h.command != CMD_READ;
    if (fixed == 0) {
      a.result = ADS_SERVICE_NOT_SUPPORTED;
    } else if (!fits(fixed, 0) || (carries && !fits(fixed, get32(body + length_at)))) {
      // Reached before any field is used; a read still gets its empty length word.
      a = {ADS_INVALID_SIZE, reads, {}};
    } else {
      const bool control_command = h.command == CMD_WRITE_CONTROL;
      // Write control has two 16-bit words where the others have a 32-bit group and offset.
      r.group = control_command ? get16(body) : get32(body);
      r.offset = control_command ? get16(body + 2) : get32(body + 4);
      // For a read/write this is the write length; the read length at 8 is fetched separately
      // below.
      r.length = get32(body + length_at);
      const std::vector<uint8_t> data =
          carries ? std::vector<uint8_t>(body + fixed, body + fixed + r.length) : std::vector<uint8_t>{};
      switch (h.command) {
        case CMD_READ:
          a = read(state, r.group, r.offset, r.length);
          break;
        case CMD_WRITE:
          a.result = write(state, r.group, r.offset, data);
          break;
        case CMD_WRITE_CONTROL:
          control = {true, static_cast<uint16_t>(r.group), static_cast<uint16_t>(r.offset), data};
          break;
        default: {
          // Writes, then reads back what the place holds.
          const uint32_t code = write(state, r.group, r.offset, data);
          a = code != 0 ? answer{code, true, {}} : read(state, r.group, r.offset, get32(body + 8));
          break;
        }
      }
    }
  }
  // Recorded after the fields are filled in and before a fault can end the call, so refused and
  // unanswered requests appear too.
  seen.push_back(r);
  uint16_t flags = FLAG_RESPONSE | FLAG_ADS;
  uint32_t announced = static_cast<uint32_t>(a.data.size());
  // The command has already run here: a fault changes the answer, not what a write stored.
  switch (f.what) {
    case aoe_fault::kind::ams_error: error = f.value; break;
    case aoe_fault::kind::ads_result: a.result = f.value; a.data.clear(); announced = 0; break;
    case aoe_fault::kind::flag_clear: flags = FLAG_RESPONSE; break;
    // Only the length word grows: 4 bytes of data with a value of 2 announce 6 and still carry 4.
    case aoe_fault::kind::announce_more: announced += f.value; break;
    case aoe_fault::kind::no_answer: return;
    default: break;
  }
  std::vector<uint8_t> out;
  // An AMS error goes out with an empty body, without even the ADS result.
  if (error == 0) {
    put32(out, a.result);
    if (a.with_data) {
      put32(out, announced);
      out.insert(out.end(), a.data.begin(), a.data.end());
    }
  }
  std::vector<std::vector<uint8_t>> answers = telegrams(h, flags, error, out);
  // A count of 0 is sent at once, because pass() decrements before it tests.
  if (f.what == aoe_fault::kind::hold && f.value != 0) {
    held_.emplace_back(f.value, std::move(answers));
    return;
  }
  for (auto &m : answers) replies.push_back(std::move(m));
}

// Collects one packed request at a time across calls and runs it once complete. Relies on serve()
// having checked that the AMS header is there.
void slave_server::fragment(uint8_t state, const uint8_t *t, size_t length,
                            std::vector<std::vector<uint8_t>> &replies) {
  const uint16_t flags = get16(t + 18);
  const uint32_t invoke = get32(t + 28);
  if (flags & FLAG_RESPONSE) return;
  // Fragment number 0 starts afresh and drops an unfinished request.
  if ((invoke & 0xFFFF) == 0) {
    collecting_ = true;
    collected_.clear();
  } else if (!collecting_ || invoke != collect_invoke_) {
    // Out of sequence: what was collected is lost.
    collecting_ = false;
    collected_.clear();
    return;
  }
  // Takes no more than the telegram really holds, whatever its length field says.
  const size_t n = std::min<size_t>(get32(t + 20), length - HEADER);
  collected_.insert(collected_.end(), t + HEADER, t + HEADER + n);
  // The next number expected, kept within the low half: 0x0005FFFF is followed by 0x00050000, not
  // 0x00060000.
  collect_invoke_ = (invoke & 0xFFFF0000u) | ((invoke + 1) & 0xFFFFu);
  // The total length stands in the packed header, which may itself be spread over several
  // fragments.
  if (collected_.size() < HEADER_TAIL) return;
  const size_t whole = HEADER_TAIL + size_t{get32(collected_.data() + 4)};
  if (whole > kMaxPacked) {
    collecting_ = false;
    collected_.clear();
    return;
  }
  if (collected_.size() < whole) return;
  // The packed header names the command and the number it answers to.
  header h{};
  // The packed header has no addresses, so they come from the fragment that completes the request.
  std::memcpy(h.target, t, 8);
  std::memcpy(h.source, t + 8, 8);
  h.command = get16(collected_.data());
  h.invoke_id = get32(collected_.data() + 12);
  const std::vector<uint8_t> packed = std::exchange(collected_, {});
  collecting_ = false;
  // Bytes collected beyond the announced length are left out.
  request(state, h, packed.data() + HEADER_TAIL, whole - HEADER_TAIL, true, replies);
}

// Entry point for a mailbox message, which must be at least mailbox::HEADER long. Malformed AMS
// lengths get a mailbox error reply; later refusals travel as AMS or ADS codes.
void slave_server::serve(uint8_t al_state, const std::vector<uint8_t> &request_message,
                         std::vector<std::vector<uint8_t>> &replies) {
  const size_t length = request_message.size() - mailbox::HEADER;
  if (length < HEADER) {
    replies.push_back(mailbox::error_reply(mailbox::ERR_SIZE_TOO_SHORT));
    return;
  }
  const uint8_t *t = request_message.data() + mailbox::HEADER;
  header h{};
  std::memcpy(h.target, t, 8);
  std::memcpy(h.source, t + 8, 8);
  h.command = get16(t + 16);
  h.invoke_id = get32(t + 28);
  // Fragments branch off before the size check below, since fragment() limits the length itself.
  if (h.command == CMD_FRAGMENT) {
    fragment(al_state, t, length, replies);
    return;
  }
  if (get16(t + 18) & FLAG_RESPONSE) return;  // nothing asked
  const uint32_t data = get32(t + 20);
  if (data > length - HEADER) {
    replies.push_back(mailbox::error_reply(mailbox::ERR_INVALID_SIZE));
    return;
  }
  request(al_state, h, t + HEADER, data, false, replies);
}

// Counts every held answer down by one and releases those that reach 0, so a hold of 3 leaves on
// the third call, with all its telegrams together.
void slave_server::pass(std::vector<std::vector<uint8_t>> &out) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (--it->first != 0) {
      ++it;
      continue;
    }
    for (auto &m : it->second) out.push_back(std::move(m));
    it = held_.erase(it);
  }
}

}  // namespace ravnsim::segment::aoe
