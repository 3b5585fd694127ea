/*
 * Answers the mailbox telegrams of a CoE master from an object dictionary held in memory. Each
 * request enters through serve, which checks its length, notes it in seen and hands it on by
 * service and command specifier; the helpers build whole reply telegrams. A value that does not
 * fit one telegram lives in t_ between calls: an initiate request fills it, segment requests move
 * it on under an alternating toggle bit, and the last segment or an abort clears it. load and
 * store alone decide on access, size and range, and since they neither read nor change t_, they
 * can also be called without a transfer. SDO information goes its own way through sdo_info and
 * sends all its fragments at once.
 */
#include "coe_server.h"

#include <algorithm>

#include "ravnsim/segment/mailbox.h"

namespace ravnsim::segment::coe {

namespace {

// Offsets from the mailbox header: CoE header at 6, command at 8, index
// 9-10, subindex 11, expedited data / size / abort code 12-15, normal data
// from 16, segment data from 9.
constexpr size_t kCommand = 8;
// The least length an SDO request may state, counted behind the mailbox header. serve refuses
// shorter ones, so the handlers read up to byte 15 and subtract kFixed from the length without
// checks of their own.
constexpr uint16_t kFixed = 10;  // CoE header, command, index, subindex, 4 bytes

// Little-endian reads without a bounds check; the caller makes sure the bytes exist.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Puts the mailbox header before the CoE part: the length of that part, low byte first, then
// address, channel and counter bytes as 0, then the type. The length excludes the header itself,
// so a 10-byte part gives a 16-byte telegram.
std::vector<uint8_t> telegram(std::vector<uint8_t> coe) {
  const auto n = static_cast<uint16_t>(coe.size());
  std::vector<uint8_t> t = {uint8_t(n), uint8_t(n >> 8), 0, 0, 0, mailbox::TYPE_COE};
  t.insert(t.end(), coe.begin(), coe.end());
  return t;
}

// An SDO response (service 3) with index, subindex and a 4-byte word.
std::vector<uint8_t> response(uint8_t command, uint16_t index, uint8_t subindex, uint32_t word,
                              const uint8_t *tail = nullptr, size_t tail_length = 0) {
  // The second byte carries the service in its upper four bits, hence 0x30 for service 3. The tail
  // follows the 4-byte word, which is where the data of a normal upload starts.
  std::vector<uint8_t> c = {0x00, 0x30, command, uint8_t(index), uint8_t(index >> 8), subindex,
                            uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
  if (tail_length) c.insert(c.end(), tail, tail + tail_length);
  return telegram(std::move(c));
}

// Index of the AL state among the access bits: PREOP 0, SAFEOP 1, OP 2.
int state_bit(uint8_t state) {
  switch (state) {
    case 2: return 0;
    case 4: return 1;
    case 8: return 2;
    default: return -1;
  }
}

// Access bits 0-2 allow reading in PREOP, SAFEOP and OP. With none of them set the entry can't be
// read in any state, which gets its own code; otherwise a state without its bit, or one that
// state_bit does not know, gives ABORT_STATE.
uint32_t readable(const entry &e, uint8_t state) {
  if ((e.access & 0x07) == 0) return ABORT_WRITE_ONLY;
  const int b = state_bit(state);
  return b >= 0 && (e.access & (1u << b)) ? 0 : ABORT_STATE;
}

// The same test as readable on bits 3-5. An entry with access 0x0F can be read in all three states
// but written only in PREOP, so a write in OP (8u << 2 = 0x20) ends in ABORT_STATE.
uint32_t writable(const entry &e, uint8_t state) {
  if ((e.access & 0x38) == 0) return ABORT_READ_ONLY;
  const int b = state_bit(state);
  return b >= 0 && (e.access & (8u << b)) ? 0 : ABORT_STATE;
}

bool is_signed(uint16_t type) {
  return type == INTEGER8 || type == INTEGER16 || type == INTEGER32 || type == INTEGER64;
}

// A little-endian number of n bytes, sign-extended for signed types, as a
// 64-bit value ordered as the type orders its values.
int compare(uint16_t type, const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  auto value = [&](const std::vector<uint8_t> &v) -> std::pair<int64_t, uint64_t> {
    uint64_t u = 0;
    for (size_t i = 0; i < v.size() && i < 8; ++i) u |= uint64_t(v[i]) << (8 * i);
    // Fills the bytes above the value with ones when its top bit is set: an INTEGER8 of 0xFF
    // becomes -1 and so sorts below 0. Eight-byte values are left out because they need no
    // extension and a shift by 64 would be undefined.
    if (is_signed(type) && !v.empty() && v.size() < 8 && (v.back() & 0x80)) u |= ~uint64_t(0) << (8 * v.size());
    return {static_cast<int64_t>(u), u};
  };
  const auto [sa, ua] = value(a);
  const auto [sb, ub] = value(b);
  if (is_signed(type)) return sa < sb ? -1 : sa > sb ? 1 : 0;
  return ua < ub ? -1 : ua > ub ? 1 : 0;
}

// Size comes before range, so the limits are compared only with a value of full length. Strings
// may be shorter than the entry but not longer, and have no range test. An empty maximum or
// minimum means no limit on that side.
uint32_t check_value(const entry &e, const std::vector<uint8_t> &v) {
  const size_t want = e.byte_length();
  if (v.size() > want) return ABORT_TOO_LONG;
  if (v.size() < want && !e.is_string()) return ABORT_TOO_SHORT;
  if (!e.is_string() && want <= 8) {
    if (!e.maximum.empty() && compare(e.data_type, v, e.maximum) > 0) return ABORT_ABOVE_MAX;
    if (!e.minimum.empty() && compare(e.data_type, v, e.minimum) < 0) return ABORT_BELOW_MIN;
  }
  return 0;
}

// Complete access layout: subindex 0 as 16 bits when included; then the
// entries in subindex order, those under 8 bits packed bit by bit, longer
// ones from the next byte boundary.
struct ca_slot {
  uint8_t subindex;
  size_t bit;
  uint16_t bits;
};

// Places the entries for both load and store, so the two agree on every bit position. With from 0,
// entries of 1, 1 and 16 bits at subindexes 1 to 3 land at bits 16, 17 and 24: the third moves up
// from 18 to the next byte. The total is 40 bits, 5 bytes. With from 1 the first entry starts at
// bit 0.
std::vector<ca_slot> ca_layout(const object &o, uint8_t from, size_t *total_bits) {
  std::vector<ca_slot> slots;
  size_t bit = 0;
  const auto sub0 = o.entries.find(0);
  // The current value of subindex 0 sets how many entries take part. Without that entry, or while
  // its value is empty, none above subindex 0 do.
  const unsigned count = sub0 != o.entries.end() && !sub0->second.value.empty() ? sub0->second.value[0] : 0;
  if (from == 0) {
    slots.push_back({0, 0, 16});
    bit = 16;
  }
  for (const auto &[sub, e] : o.entries) {
    if (sub == 0 || sub > count) continue;
    if (e.bit_length >= 8) bit = (bit + 7) / 8 * 8;
    slots.push_back({sub, bit, e.bit_length});
    bit += e.bit_length;
  }
  *total_bits = bit;
  return slots;
}

// Only sets bits and never clears one, so the target range must be zero beforehand. Bits past the
// end of v stay 0. The caller sizes out to hold bit + bits.
void put_bits(std::vector<uint8_t> &out, size_t bit, uint16_t bits, const std::vector<uint8_t> &v) {
  for (uint16_t i = 0; i < bits; ++i) {
    const bool on = i / 8 < v.size() && (v[i / 8] >> (i % 8)) & 1;
    if (on) out[(bit + i) / 8] = static_cast<uint8_t>(out[(bit + i) / 8] | 1u << ((bit + i) % 8));
  }
}

// The reverse of put_bits: the bits are moved down to bit 0 of a new vector, and unused bits of
// its last byte are 0. Nothing checks the end of in; store compares the whole length with the
// layout before it calls this.
std::vector<uint8_t> get_bits(const std::vector<uint8_t> &in, size_t bit, uint16_t bits) {
  std::vector<uint8_t> v((bits + 7u) / 8u, 0);
  for (uint16_t i = 0; i < bits; ++i)
    if ((in[(bit + i) / 8] >> ((bit + i) % 8)) & 1) v[i / 8] = static_cast<uint8_t>(v[i / 8] | 1u << (i % 8));
  return v;
}

}  // namespace

std::vector<uint8_t> emergency(uint16_t code, uint8_t error_register, const std::array<uint8_t, 5> &data) {
  return telegram({0x00, 0x10, uint8_t(code), uint8_t(code >> 8), error_register, data[0], data[1], data[2], data[3],
                   data[4]});
}

// Every abort also drops the running transfer, so later segments are refused until a new initiate
// request. Index and subindex are taken by value, which lets callers pass those of t_ although t_
// is reset here first.
std::vector<uint8_t> slave_server::abort(uint16_t index, uint8_t subindex, uint32_t code) {
  t_ = transfer{};
  return telegram({0x00, 0x20, 0x80, uint8_t(index), uint8_t(index >> 8), subindex, uint8_t(code), uint8_t(code >> 8),
                   uint8_t(code >> 16), uint8_t(code >> 24)});
}

uint32_t slave_server::load(uint8_t state, uint16_t index, uint8_t subindex, bool ca, std::vector<uint8_t> *value) {
  object *o = dictionary.find(index);
  if (!o) return ABORT_NO_OBJECT;
  if (ca) {
    if (!dictionary.complete_access || subindex > 1) return ABORT_UNSUPPORTED_ACCESS;
    size_t bits = 0;
    const auto slots = ca_layout(*o, subindex, &bits);
    // The zero fill is needed by put_bits and also leaves the padding between entries at 0.
    value->assign((bits + 7) / 8, 0);
    for (const ca_slot &s : slots) {
      const entry &e = o->entries.at(s.subindex);
      if (s.subindex != 0)
        if (const uint32_t code = readable(e, state)) return code;
      put_bits(*value, s.bit, s.bits, e.value);
    }
    return 0;
  }
  const entry *e = dictionary.find(index, subindex);
  if (!e) return ABORT_NO_SUBINDEX;
  if (const uint32_t code = readable(*e, state)) return code;
  *value = e->value;
  return 0;
}

// Used for all downloads, at once for short values and after the last segment for long ones. The
// result is 0 or an abort code, and with a code the dictionary is unchanged.
uint32_t slave_server::store(uint8_t state, uint16_t index, uint8_t subindex, bool ca,
                             const std::vector<uint8_t> &value) {
  object *o = dictionary.find(index);
  if (!o) return ABORT_NO_OBJECT;
  if (ca) {
    if (!dictionary.complete_access || subindex > 1) return ABORT_UNSUPPORTED_ACCESS;
    size_t bits = 0;
    // The layout follows the count already stored, not the one in the incoming data, so a
    // different count in the data changes neither the expected size nor the entries written.
    const auto slots = ca_layout(*o, subindex, &bits);
    const size_t want = (bits + 7) / 8;
    if (value.size() != want) return value.size() > want ? ABORT_TOO_LONG : ABORT_TOO_SHORT;
    // Every entry first: nothing changes when one refuses.
    std::vector<std::pair<entry *, std::vector<uint8_t>>> writes;
    for (const ca_slot &s : slots) {
      if (s.subindex == 0) continue;  // the count stays
      entry &e = o->entries.at(s.subindex);
      std::vector<uint8_t> v = get_bits(value, s.bit, s.bits);
      if (const uint32_t code = writable(e, state)) return code;
      // get_bits returns as many bytes as the layout's bits need; check_value wants the entry's
      // own byte length.
      v.resize(e.byte_length(), 0);
      if (const uint32_t code = check_value(e, v)) return code;
      writes.emplace_back(&e, std::move(v));
    }
    for (auto &[e, v] : writes) e->value = std::move(v);
    return 0;
  }
  entry *e = dictionary.find(index, subindex);
  if (!e) return ABORT_NO_SUBINDEX;
  if (const uint32_t code = writable(*e, state)) return code;
  if (const uint32_t code = check_value(*e, value)) return code;
  e->value = value;
  return 0;
}

std::vector<uint8_t> slave_server::initiate_download(uint8_t state, const uint8_t *t, uint16_t length) {
  const uint8_t cmd = t[kCommand];
  const uint16_t index = get16(t + 9);
  const uint8_t sub = t[11];
  const bool ca = (cmd & 0x10) != 0;
  // What the object allows is known before any data: refuse at once.
  if (!dictionary.find(index)) return abort(index, sub, ABORT_NO_OBJECT);
  if (ca && (!dictionary.complete_access || sub > 1)) return abort(index, sub, ABORT_UNSUPPORTED_ACCESS);
  // Complete access has no single entry to test here; store tests each one when all the data is
  // there.
  if (!ca) {
    entry *e = dictionary.find(index, sub);
    if (!e) return abort(index, sub, ABORT_NO_SUBINDEX);
    if (const uint32_t code = writable(*e, state)) return abort(index, sub, code);
  }
  std::vector<uint8_t> value;
  if (cmd & 0x02) {
    // Expedited: without a size, the entry's length (at most 4).
    size_t n = 4;
    // Bits 2-3 count the unused bytes of the four: command 0x2B has 2 there, so 2 bytes are data.
    if (cmd & 0x01) n = 4 - ((cmd >> 2) & 3);
    else if (const entry *e = dictionary.find(index, sub); e && e->byte_length() < 4) n = e->byte_length();
    value.assign(t + 12, t + 12 + n);
  } else {
    const uint32_t size = get32(t + 12);
    // With a stated size of 100 and a length of 74, 64 bytes are here and the other 36 must come
    // in segments. Bytes beyond the stated size are ignored. The subtraction can't wrap because
    // serve demands a length of at least kFixed.
    const size_t here = std::min<size_t>(size, length - kFixed);
    value.assign(t + 16, t + 16 + here);
    if (here < size) {
      t_.active = true;
      t_.download = true;
      t_.complete_access = ca;
      t_.index = index;
      t_.subindex = sub;
      t_.size = size;
      // Nothing is stored yet. The confirmation only invites the segments, and a refusal by store
      // can still follow the last of them.
      t_.data = std::move(value);
      return response(0x60, index, sub, 0);
    }
  }
  if (const uint32_t code = store(state, index, sub, ca, value)) return abort(index, sub, code);
  return response(0x60, index, sub, 0);
}

// True when an injected abort takes the place of this segment's answer. With abort_after 2, two
// segments are served and the third is aborted; 0 hits the first. It fires once and then switches
// itself off, but stays armed through transfers that end with fewer segments. Both segment
// handlers call it after their own checks, before any data moves.
bool slave_server::segment_fault(std::vector<uint8_t> *reply) {
  if (abort_after < 0 || t_.segments < static_cast<unsigned>(abort_after)) return false;
  abort_after = -1;
  *reply = abort(t_.index, t_.subindex, abort_after_code);
  return true;
}

std::vector<uint8_t> slave_server::download_segment(uint8_t state, const uint8_t *t, uint16_t length) {
  const uint8_t cmd = t[kCommand];
  if (!t_.active || !t_.download) return abort(t_.index, t_.subindex, ABORT_COMMAND);
  // The toggle bit must match the one expected, 0 on the first segment and alternating from there.
  // A repeated segment thus ends the transfer instead of adding its data twice.
  if (((cmd >> 4) & 1) != t_.toggle) return abort(t_.index, t_.subindex, ABORT_TOGGLE);
  std::vector<uint8_t> reply;
  if (segment_fault(&reply)) return reply;
  // Segment data starts at byte 9, so a length above 10 holds length - 3 data bytes. At exactly 10
  // there are seven places, and bits 1-3 tell how many are unused: command 0x05 has 2 there and
  // brings 5 bytes.
  const size_t n = length > kFixed ? length - 3u : 7u - ((cmd >> 1) & 7u);
  t_.data.insert(t_.data.end(), t + 9, t + 9 + n);
  ++t_.segments;
  // The answer repeats the toggle just received, so it is kept before the flip. The injected fault
  // changes only this copy; what is expected of the next segment stays right.
  uint8_t toggle = t_.toggle;
  t_.toggle ^= 1;
  if (wrong_toggle_next) {
    wrong_toggle_next = false;
    toggle ^= 1;
  }
  if (cmd & 0x01) {
    // The copy lets t_ be cleared first, so the transfer is over whatever the checks below return.
    // Their aborts must take index and subindex from done.
    const transfer done = t_;
    t_ = transfer{};
    if (done.data.size() != done.size) return abort(done.index, done.subindex, ABORT_LENGTH);
    if (const uint32_t code = store(state, done.index, done.subindex, done.complete_access, done.data))
      return abort(done.index, done.subindex, code);
  } else if (t_.data.size() > t_.size) {
    // Too much data is refused as soon as it shows, without waiting for the last segment; there
    // any difference from the announced size gives ABORT_LENGTH instead.
    return abort(t_.index, t_.subindex, ABORT_TOO_LONG);
  }
  return telegram({0x00, 0x30, uint8_t(0x20 | toggle << 4), 0, 0, 0, 0, 0, 0, 0});
}

std::vector<uint8_t> slave_server::initiate_upload(uint8_t state, const uint8_t *t) {
  const uint8_t cmd = t[kCommand];
  const uint16_t index = get16(t + 9);
  const uint8_t sub = t[11];
  const bool ca = (cmd & 0x10) != 0;
  std::vector<uint8_t> value;
  if (const uint32_t code = load(state, index, sub, ca, &value)) return abort(index, sub, code);
  // One to four bytes travel inside the response itself. Two bytes give command 0x43 | 2 << 2 =
  // 0x4B, the 2 being the unused bytes. An empty value takes the normal form below with size 0.
  if (!value.empty() && value.size() <= 4) {
    uint32_t word = 0;
    for (size_t i = 0; i < value.size(); ++i) word |= uint32_t(value[i]) << (8 * i);
    return response(static_cast<uint8_t>(0x43 | (4 - value.size()) << 2), index, sub, word);
  }
  // The mailbox header and the fixed part take 16 bytes of SM1. With an SM1 length of 128, a value
  // of 300 bytes sends 112 here, then segments of 119 and 69.
  const size_t room = sm1_ > 16 ? sm1_ - 16u : 0u;
  const size_t n = std::min(value.size(), room);
  std::vector<uint8_t> reply = response(0x41, index, sub, static_cast<uint32_t>(value.size()), value.data(), n);
  if (n < value.size()) {
    // download keeps its false from the reset in serve; that is how upload_segment tells the two
    // directions apart.
    t_.active = true;
    t_.index = index;
    t_.subindex = sub;
    t_.size = static_cast<uint32_t>(value.size());
    t_.data = std::move(value);
    t_.offset = static_cast<uint32_t>(n);
  }
  return reply;
}

std::vector<uint8_t> slave_server::upload_segment(const uint8_t *t) {
  const uint8_t cmd = t[kCommand];
  if (!t_.active || t_.download) return abort(t_.index, t_.subindex, ABORT_COMMAND);
  if (((cmd >> 4) & 1) != t_.toggle) return abort(t_.index, t_.subindex, ABORT_TOGGLE);
  std::vector<uint8_t> reply;
  if (segment_fault(&reply)) return reply;
  const size_t rest = t_.data.size() - t_.offset;
  const size_t n = std::min(rest, static_cast<size_t>(sm1_ > 9 ? sm1_ - 9u : 0u));
  const bool last = n == rest;
  uint8_t toggle = t_.toggle;
  if (wrong_toggle_next) {
    wrong_toggle_next = false;
    toggle ^= 1;
  }
  // The command byte holds the toggle in bit 4, the unused bytes in bits 1-3 and the last mark in
  // bit 0. A last segment of 3 bytes has (7 - 3) << 1 | 1 = 9 there and is padded below to the
  // fixed 10 bytes.
  std::vector<uint8_t> c = {0x00, 0x30,
                            static_cast<uint8_t>(toggle << 4 | (n < 7 ? (7 - n) << 1 : 0) | (last ? 1 : 0))};
  c.insert(c.end(), t_.data.begin() + t_.offset, t_.data.begin() + t_.offset + n);
  if (c.size() < kFixed) c.resize(kFixed, 0);
  t_.offset += static_cast<uint32_t>(n);
  t_.toggle ^= 1;
  ++t_.segments;
  if (last) t_ = transfer{};
  return telegram(std::move(c));
}

void slave_server::serve(uint8_t state, const std::vector<uint8_t> &request,
                         std::vector<std::vector<uint8_t>> &replies) {
  const uint8_t *t = request.data();
  const uint16_t length = request.size() >= mailbox::HEADER ? get16(t) : 0;
  // SDO information requests are shorter than the SDO's fixed part.
  if (length >= 2 && request.size() >= mailbox::HEADER + length && (t[7] >> 4) == 8) {
    // Noted even when the service is switched off. SDO information leaves t_ alone, so it may come
    // between the segments of a transfer.
    seen.push_back({8, length >= 3 ? t[kCommand] : uint8_t(0), 0, 0, length});
    if (!dictionary.sdo_info) replies.push_back(mailbox::error_reply(mailbox::ERR_SERVICE_NOT_SUPPORTED));
    else sdo_info(t, length, replies);
    return;
  }
  if (length < kFixed || request.size() < mailbox::HEADER + length) {
    replies.push_back(mailbox::error_reply(mailbox::ERR_SIZE_TOO_SHORT));
    return;
  }
  const uint8_t service = t[7] >> 4;
  const uint8_t cs = t[kCommand] >> 5;
  // Only these commands carry an index and subindex. In a segment the same bytes are data, so seen
  // gets 0 for both.
  const bool initiate = service == 2 && (cs == 1 || cs == 2 || cs == 4);
  seen.push_back({service, t[kCommand], initiate ? get16(t + 9) : uint16_t(0), initiate ? t[11] : uint8_t(0),
                  length});
  if (service != 2) {
    replies.push_back(mailbox::error_reply(mailbox::ERR_SERVICE_NOT_SUPPORTED));
    return;
  }
  if (cs == 1 || cs == 2) {
    // A new transfer ends any other; an injected abort answers it at once.
    t_ = transfer{};
    const uint16_t index = get16(t + 9);
    // The key for index 0x1C12, subindex 1 is 0x1C1201. Unlike abort_after, an entry here stays
    // and hits every later initiate request for that place.
    if (const auto it = abort_at.find(uint32_t(index) << 8 | t[11]); it != abort_at.end()) {
      replies.push_back(abort(index, t[11], it->second));
      return;
    }
  }
  switch (cs) {
    case 0:
      replies.push_back(download_segment(state, t, length));
      break;
    case 1:
      replies.push_back(initiate_download(state, t, length));
      break;
    case 2:
      replies.push_back(initiate_upload(state, t));
      break;
    case 3:
      replies.push_back(upload_segment(t));
      break;
    case 4:  // the master's abort ends the transfer; no answer
      t_ = transfer{};
      break;
    default:
      replies.push_back(abort(get16(t + 9), t[11], ABORT_COMMAND));
      break;
  }
}

// ---- SDO information (ETG.1000.6) ---------------------------------------------------
// Behind the CoE header: opcode (bit 7: more fragments follow), reserved,
// fragments left (u16), then the service data.
namespace {

enum : uint8_t { kListReq = 1, kListRes = 2, kObjReq = 3, kObjRes = 4, kEntryReq = 5, kEntryRes = 6, kInfoError = 7 };
constexpr uint8_t kMore = 0x80;
constexpr uint16_t kInfoHeader = 6;  // CoE header and SDO-information header

void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

std::vector<uint8_t> info_telegram(uint8_t opcode, uint16_t left, const uint8_t *data, size_t n) {
  std::vector<uint8_t> c = {0x00, 0x80, opcode, 0x00, uint8_t(left), uint8_t(left >> 8)};
  c.insert(c.end(), data, data + n);
  return telegram(std::move(c));
}

std::vector<uint8_t> info_error(uint32_t code) {
  const uint8_t b[4] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16), uint8_t(code >> 24)};
  return info_telegram(kInfoError, 0, b, 4);
}

// Membership of the list types 2-5: an entry with the access bit 6-9.
bool listed(const object &o, uint16_t type) {
  if (type == 1) return true;
  // Type 2 tests 0x40 and type 5 tests 0x200. Types below 2 must not get here, as the shift would
  // be negative: 1 returns above, and od_list handles 0 itself.
  const uint16_t bit = uint16_t(0x40u << (type - 2));
  for (const auto &[sub, e] : o.entries)
    if (e.access & bit) return true;
  return false;
}

}  // namespace

std::vector<uint8_t> slave_server::od_list(uint16_t type, uint32_t *error) const {
  std::vector<uint8_t> v;
  put16(v, type);
  // Type 0 asks for the lengths of the lists, not for a list: the answer is the type and five
  // counts, 12 bytes in all.
  if (type == 0) {
    for (uint16_t t = 1; t <= 5; ++t) {
      uint16_t n = 0;
      for (const auto &[index, o] : dictionary.objects) n = uint16_t(n + (listed(o, t) ? 1 : 0));
      put16(v, n);
    }
    return v;
  }
  if (type > 5) {
    *error = 0x06090030;  // value range of parameter exceeded
    return {};
  }
  for (const auto &[index, o] : dictionary.objects)
    if (listed(o, type)) put16(v, index);
  return v;
}

std::vector<uint8_t> slave_server::object_description(uint16_t index, uint32_t *error) const {
  const auto it = dictionary.objects.find(index);
  if (it == dictionary.objects.end() || it->second.entries.empty()) {
    *error = ABORT_NO_OBJECT;
    return {};
  }
  const object &o = it->second;
  // The entries' type for VAR and ARRAY (an array's elements from subindex 1).
  uint16_t type = 0;
  if (o.code == VAR) type = o.entries.begin()->second.data_type;
  if (o.code == ARRAY) {
    const auto e = o.entries.find(1);
    type = e != o.entries.end() ? e->second.data_type : 0;
  }
  // The highest subindex that exists, not the value stored in subindex 0. Reading the first and
  // last entry relies on the empty check above.
  const uint8_t max = o.code == VAR ? 0 : o.entries.rbegin()->first;
  std::vector<uint8_t> v;
  put16(v, index);
  put16(v, type);
  v.push_back(max);
  v.push_back(o.code);
  v.insert(v.end(), o.name.begin(), o.name.end());
  return v;
}

// asked selects the optional parts and included reports those really sent, since a unit of 0 or an
// empty value is left out. For a 16-bit entry without a unit, asked 0x18 gives included 0x10, two
// bytes of default value and then the name.
std::vector<uint8_t> slave_server::entry_description(uint16_t index, uint8_t subindex, uint8_t asked,
                                                     uint32_t *error) const {
  const auto it = dictionary.objects.find(index);
  if (it == dictionary.objects.end()) {
    *error = ABORT_NO_OBJECT;
    return {};
  }
  const auto ei = it->second.entries.find(subindex);
  if (ei == it->second.entries.end()) {
    *error = ABORT_NO_SUBINDEX;
    return {};
  }
  const entry &e = ei->second;
  const size_t n = (size_t(e.bit_length) + 7) / 8;
  std::vector<uint8_t> parts;
  uint8_t included = 0;
  if ((asked & 0x08) && e.unit != 0) {
    included |= 0x08;
    for (int i = 0; i < 4; ++i) parts.push_back(uint8_t(e.unit >> (8 * i)));
  }
  auto value = [&](uint8_t bit, const std::vector<uint8_t> &x) {
    if (!(asked & bit) || x.empty()) return;
    included |= bit;
    std::vector<uint8_t> sized = x;
    // Each value is brought to the entry's byte length, because the telegram has no length field
    // for it and the next part starts right behind.
    sized.resize(n, 0);
    parts.insert(parts.end(), sized.begin(), sized.end());
  };
  // The calls must stay in this order, as the parts are told apart only by their bits and their
  // place.
  value(0x10, e.default_value);
  value(0x20, e.minimum);
  value(0x40, e.maximum);
  std::vector<uint8_t> v;
  put16(v, index);
  v.push_back(subindex);
  v.push_back(included);
  put16(v, e.data_type);
  put16(v, e.bit_length);
  put16(v, e.access);
  v.insert(v.end(), parts.begin(), parts.end());
  v.insert(v.end(), e.name.begin(), e.name.end());
  return v;
}

void slave_server::sdo_info(const uint8_t *t, uint16_t length, std::vector<std::vector<uint8_t>> &replies) {
  const uint8_t opcode = length >= 3 ? uint8_t(t[kCommand] & 0x7F) : 0;
  const uint8_t *data = t + mailbox::HEADER + kInfoHeader;
  const size_t have = length > kInfoHeader ? length - kInfoHeader : 0;
  uint32_t error = 0;
  std::vector<uint8_t> stream;
  uint8_t answer = 0;
  switch (opcode) {
    case kListReq:
      if (have < 2) error = ABORT_COMMAND;
      else stream = od_list(get16(data), &error);
      answer = kListRes;
      break;
    case kObjReq:
      if (have < 2) {
        error = ABORT_COMMAND;
        break;
      }
      // An injected error takes the place of the lookup, so it also works for an index the
      // dictionary lacks. List requests have no such fault.
      if (const auto f = info_error_at.find(get16(data)); f != info_error_at.end()) error = f->second;
      else stream = object_description(get16(data), &error);
      answer = kObjRes;
      break;
    case kEntryReq:
      if (have < 4) {
        error = ABORT_COMMAND;
        break;
      }
      if (const auto f = info_error_at.find(get16(data)); f != info_error_at.end()) error = f->second;
      else stream = entry_description(get16(data), data[2], data[3], &error);
      answer = kEntryRes;
      break;
    default:
      error = ABORT_COMMAND;
      break;
  }
  if (error != 0) {
    replies.push_back(info_error(error));
    return;
  }
  // Each telegram carries SM1 length - 12 bytes of the stream at most.
  size_t room = sm1_ > mailbox::HEADER + kInfoHeader ? sm1_ - mailbox::HEADER - kInfoHeader : 1;
  // The injected size can only make fragments smaller, never exceed what SM1 holds.
  if (info_fragment != 0 && info_fragment < room) room = info_fragment;
  // Rounds up: a stream of 100 bytes with room for 40 gives 3 telegrams of 40, 40 and 20 bytes,
  // with 2, 1 and 0 fragments left. All but the last carry kMore.
  const size_t count = stream.empty() ? 1 : (stream.size() + room - 1) / room;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * room;
    const size_t n = std::min(room, stream.size() - at);
    const bool last = i + 1 == count;
    replies.push_back(info_telegram(uint8_t(answer | (last ? 0 : kMore)), uint16_t(count - 1 - i), stream.data() + at, n));
  }
}

}  // namespace ravnsim::segment::coe
