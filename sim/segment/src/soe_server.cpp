// SoE on the slave side.
//
// SoE header, behind the mailbox header: byte 0 bits 0-2 opcode, bit 3
// incomplete, bit 4 error, bits 5-7 drive number; byte 1 element flags;
// u16 at byte 2 the IDN, or while incomplete is set the fragments still to
// come; data from byte 4 (an error answer: its u16 code). Elements follow
// in flag order: data state u16, name (u16 actual and maximum length, then
// the text), attribute u32, unit (as the name), minimum, maximum, value.
#include "soe_server.h"

#include <algorithm>
#include <string>
#include <utility>

#include "ravnsim/segment/mailbox.h"

namespace ravnsim::segment::soe {
namespace {

// Answers a master's SoE services from a table of IDNs kept by drive. serve takes one mailbox
// message, notes its header in seen, and either gathers the read elements or collects a write in
// written_ until the last fragment; answer and error then turn the outcome into telegrams added to
// the caller's reply list. writing_ and written_ live on between calls, so the fragments of a
// write have to arrive in order. The helpers here read and write 16-bit fields low byte first.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// The mailbox length counts the SoE header and the data but not the six mailbox bytes: an error
// answer with its 2-byte code says 6. Address and counter stay zero; n + HEADER has to fit 16
// bits.
std::vector<uint8_t> telegram(uint8_t byte0, uint8_t flags, uint16_t idn, const uint8_t *data, size_t n) {
  std::vector<uint8_t> m;
  put16(m, static_cast<uint16_t>(HEADER + n));
  put16(m, 0);
  m.push_back(0);
  m.push_back(mailbox::TYPE_SOE);
  m.push_back(byte0);
  m.push_back(flags);
  put16(m, idn);
  m.insert(m.end(), data, data + n);
  return m;
}

// Actual and maximum length are both the text's own size, so "Mode" starts 04 00 04 00.
void text(std::vector<uint8_t> &out, const std::string &s) {
  put16(out, static_cast<uint16_t>(s.size()));
  put16(out, static_cast<uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

// The descriptions are copied, so writes change this server's table and not the configuration. If
// a drive lists an IDN twice, the later entry stays.
slave_server::slave_server(const slaves::soe_config &config, uint16_t sm1_length) : sm1_(sm1_length) {
  for (const slaves::soe_idn &d : config.idns) idns[key(d.drive, d.idn)] = d;
}

std::vector<uint8_t> slave_server::elements(const slaves::soe_idn &d, uint8_t flags, uint16_t *error) const {
  std::vector<uint8_t> out;
  // An element the IDN lacks: the element's "does not exist" code.
  const auto missing = [&](uint16_t code) {
    *error = code;
    // Whatever was gathered before the gap is dropped. The caller has to look at the code, since
    // an empty result can also be a good one: no flags asked, or a value without bytes.
    return std::vector<uint8_t>{};
  };
  // The order of these tests is the order on the wire; moving one would shift every element behind
  // it. Flags 0x44 give the attribute, then the value.
  if (flags & EL_DATA_STATE) put16(out, d.data_state);
  if (flags & EL_NAME) {
    if (d.name.empty()) return missing(0x2001);
    text(out, d.name);
  }
  if (flags & EL_ATTRIBUTE) {
    put16(out, static_cast<uint16_t>(d.attribute));
    put16(out, static_cast<uint16_t>(d.attribute >> 16));
  }
  if (flags & EL_UNIT) {
    if (d.unit.empty()) return missing(0x4001);
    text(out, d.unit);
  }
  if (flags & EL_MINIMUM) {
    if (d.minimum.empty()) return missing(0x5001);
    out.insert(out.end(), d.minimum.begin(), d.minimum.end());
  }
  if (flags & EL_MAXIMUM) {
    if (d.maximum.empty()) return missing(0x6001);
    out.insert(out.end(), d.maximum.begin(), d.maximum.end());
  }
  // An empty value is no error, unlike the other variable-length elements.
  if (flags & EL_VALUE) out.insert(out.end(), d.value.begin(), d.value.end());
  return out;
}

// Splits data over as many telegrams as SM1 needs. With an SM1 of 128 bytes, room is 128 - 6 - 4 =
// 118, and 300 bytes go out as 118, 118 and 64 with 2, 1 and then the IDN in the IDN field.
void slave_server::answer(uint8_t opcode, uint8_t drive, uint8_t flags, uint16_t idn,
                          const std::vector<uint8_t> &data, std::vector<std::vector<uint8_t>> &replies) const {
  const uint8_t d = static_cast<uint8_t>((answer_drive >= 0 ? answer_drive : drive) << 5);
  // Compared before subtracting, because the unsigned difference would wrap for a small SM1.
  const size_t room = sm1_ > mailbox::HEADER + HEADER ? sm1_ - mailbox::HEADER - HEADER : 0;
  // Data that fits, the empty data of a write response included, takes one telegram. Room 0 has to
  // leave here too, as the count below divides by it.
  if (data.size() <= room || room == 0) {
    replies.push_back(telegram(opcode | d, flags, idn, data.data(), data.size()));
    return;
  }
  // Fragments carry the count still to come where the IDN goes; the last
  // one the IDN.
  const size_t count = (data.size() + room - 1) / room;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * room;
    const bool last = i + 1 == count;
    replies.push_back(telegram(static_cast<uint8_t>(opcode | d | (last ? 0 : INCOMPLETE)), flags,
                               last ? idn : static_cast<uint16_t>(count - 1 - i), data.data() + at,
                               std::min(room, data.size() - at)));
  }
}

// The code is the only data, so an error is one telegram whatever was asked. The drive override
// applies as in answer.
void slave_server::error(uint8_t opcode, uint8_t drive, uint8_t flags, uint16_t idn, uint16_t code,
                         std::vector<std::vector<uint8_t>> &replies) const {
  std::vector<uint8_t> data;
  put16(data, code);
  const uint8_t d = static_cast<uint8_t>((answer_drive >= 0 ? answer_drive : drive) << 5);
  replies.push_back(telegram(static_cast<uint8_t>(opcode | ERROR | d), flags, idn, data.data(), data.size()));
}

// May leave replies as it was: a write fragment with more to come and an abort get no answer. The
// data's end comes from request.size(), not from the mailbox length field, so padding behind the
// message would be taken as value bytes.
void slave_server::serve(const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies) {
  const size_t length = request.size() - mailbox::HEADER;
  if (length < HEADER) {
    replies.push_back(mailbox::error_reply(mailbox::ERR_SIZE_TOO_SHORT));
    return;
  }
  const uint8_t *t = request.data() + mailbox::HEADER;
  const uint8_t opcode = t[0] & 0x07;
  const bool incomplete = (t[0] & INCOMPLETE) != 0;
  const bool aborted = (t[0] & ERROR) != 0;
  const auto drive = static_cast<uint8_t>(t[0] >> 5);
  const uint8_t flags = t[1];
  const uint16_t idn = get16(t + 2);
  // Noted before any lookup, so fragments, aborts and refused services are in the list as well.
  seen.push_back({opcode, incomplete, aborted, drive, flags, idn, static_cast<uint16_t>(length)});
  // In a write fragment with more to come, idn is a count and both lookups are meaningless; the
  // write branch returns before it uses them. An injected error is not erased here and meets each
  // later service on its key.
  const auto injected = error_at.find(key(drive, idn));
  const auto found = idns.find(key(drive, idn));
  switch (opcode) {
    case OP_READ: {
      if (injected != error_at.end()) return error(OP_READ_RESPONSE, drive, flags, idn, injected->second, replies);
      if (found == idns.end()) return error(OP_READ_RESPONSE, drive, flags, idn, ERR_NO_IDN, replies);
      uint16_t code = 0;
      const std::vector<uint8_t> data = elements(found->second, flags, &code);
      if (code != 0) return error(OP_READ_RESPONSE, drive, flags, idn, code, replies);
      return answer(OP_READ_RESPONSE, drive, flags, idn, data, replies);
    }
    case OP_WRITE: {
      if (aborted) {
        // The master's abort: what was collected goes, unanswered.
        writing_ = false;
        written_.clear();
        return;
      }
      if (!writing_) written_.clear();
      writing_ = true;
      written_.insert(written_.end(), t + HEADER, t + length);
      if (incomplete) return;
      writing_ = false;
      // Emptied before the checks, so a refused write leaves nothing for the next one. The checks
      // wait until now because only the last fragment carries the IDN.
      const std::vector<uint8_t> value = std::exchange(written_, {});
      if (injected != error_at.end()) return error(OP_WRITE_RESPONSE, drive, flags, idn, injected->second, replies);
      if (found == idns.end()) return error(OP_WRITE_RESPONSE, drive, flags, idn, ERR_NO_IDN, replies);
      // Only a writable IDN's value changes; its other elements are fixed.
      if (!found->second.writable || flags != EL_VALUE)
        return error(OP_WRITE_RESPONSE, drive, flags, idn, ERR_READ_ONLY, replies);
      // The new value replaces the old one whole, and its length may differ.
      found->second.value = value;
      return answer(OP_WRITE_RESPONSE, drive, flags, idn, {}, replies);
    }
    default:
      replies.push_back(mailbox::error_reply(mailbox::ERR_SERVICE_NOT_SUPPORTED));
      return;
  }
}

// The value goes low byte first: 0xBEEF becomes EF BE.
std::vector<uint8_t> slave_server::notification(uint8_t drive, uint8_t flags, uint16_t idn, uint16_t data) {
  const uint8_t d[2] = {static_cast<uint8_t>(data), static_cast<uint8_t>(data >> 8)};
  return telegram(static_cast<uint8_t>(OP_NOTIFICATION | drive << 5), flags, idn, d, 2);
}

// The code takes the first two data bytes, and the rest follows in the same telegram.
std::vector<uint8_t> slave_server::slave_information(uint8_t drive, uint8_t flags, uint16_t idn, uint16_t code,
                                                     const std::vector<uint8_t> &data) {
  std::vector<uint8_t> d;
  put16(d, code);
  d.insert(d.end(), data.begin(), data.end());
  return telegram(static_cast<uint8_t>(OP_SLAVE_INFO | drive << 5), flags, idn, d.data(), d.size());
}

}  // namespace ravnsim::segment::soe
