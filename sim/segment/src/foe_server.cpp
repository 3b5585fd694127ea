// FoE (ETG.1000.6) on the slave side.
//
// FoE header, behind the mailbox header (type 4):
//   u8 opcode, u8 reserved, u32 at byte 2: the password (RRQ, WRQ), the
//   packet number (DATA, ACK), the error code (ERR), or done and entire
//   (BUSY, u16 each); then the file name (RRQ, WRQ, no terminator), the data
//   (DATA) or the error text (ERR).
// A read sends DATA 1, 2, ... of SM1 length - 12 bytes, each after the ACK of
// the one before; a packet shorter than that (0 bytes when the file is a
// multiple) ends the transfer. A write is answered ACK 0, then ACK n for DATA n.
#include "foe_server.h"

#include <algorithm>
#include <cstring>

#include "ravnsim/segment/mailbox.h"

namespace ravnsim::segment::foe {
namespace {

uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

std::vector<uint8_t> message(uint8_t opcode, uint32_t value, const uint8_t *data, size_t length) {
  std::vector<uint8_t> m(mailbox::HEADER + HEADER + length, 0);
  const size_t n = HEADER + length;
  m[0] = static_cast<uint8_t>(n);
  m[1] = static_cast<uint8_t>(n >> 8);
  m[5] = mailbox::TYPE_FOE;
  uint8_t *t = m.data() + mailbox::HEADER;
  t[0] = opcode;
  for (unsigned i = 0; i < 4; ++i) t[2 + i] = static_cast<uint8_t>(value >> (8 * i));
  if (length != 0) std::memcpy(t + HEADER, data, length);
  return m;
}

}  // namespace

void slave_server::fail(uint32_t code, const std::string &text, std::vector<std::vector<uint8_t>> &replies) {
  replies.push_back(message(OP_ERR, code, reinterpret_cast<const uint8_t *>(text.data()), text.size()));
  mode_ = mode::idle;
  buffer_.clear();
}

// A BUSY answer while the fault is set; the packet is not taken.
bool slave_server::busy(std::vector<std::vector<uint8_t>> &replies) {
  if (busy_next == 0) return false;
  --busy_next;
  const uint16_t entire = static_cast<uint16_t>(std::max(busy_total, 1u));
  const uint16_t done = static_cast<uint16_t>(entire - busy_next);
  replies.push_back(message(OP_BUSY, static_cast<uint32_t>(done) | static_cast<uint32_t>(entire) << 16, nullptr, 0));
  after_busy_ = true;
  return true;
}

void slave_server::send_data(std::vector<std::vector<uint8_t>> &replies) {
  const uint32_t number = packet_ + 1;
  if (error_packet != 0 && number == error_packet) {
    error_packet = 0;
    fail(error_code, error_text, replies);
    return;
  }
  const size_t n = std::min(chunk_, buffer_.size() - sent_);
  replies.push_back(message(OP_DATA, number, buffer_.data() + sent_, n));
  sent_ += n;
  packet_ = number;
  last_sent_ = n < chunk_;
}

void slave_server::request(bool write, uint8_t al_state, uint32_t password, std::string name, uint16_t sm1_length,
                           std::vector<std::vector<uint8_t>> &replies) {
  // A new request ends any transfer in progress.
  mode_ = mode::idle;
  buffer_.clear();
  after_busy_ = false;
  const auto file = files.find(name);
  const auto rules_it = options.rules.find(name);
  const slaves::foe_file_rules rules = rules_it != options.rules.end() ? rules_it->second : slaves::foe_file_rules{};
  if (rules.bootstrap_only && al_state != slaves::AL_BOOT) return fail(ERR_BOOTSTRAP_ONLY, "only in BOOT", replies);
  name_ = std::move(name);
  packet_ = 0;
  if (write) {
    if (rules.read_only) return fail(ERR_ACCESS_DENIED, "file is read-only", replies);
    mode_ = mode::writing;
    replies.push_back(message(OP_ACK, 0, nullptr, 0));
    return;
  }
  if (file == files.end()) return fail(ERR_NOT_FOUND, "no such file", replies);
  if (rules.password != 0 && rules.password != password) return fail(ERR_ACCESS_DENIED, "wrong password", replies);
  if (sm1_length <= mailbox::HEADER + HEADER) return fail(ERR_ILLEGAL, "mailbox too small", replies);
  mode_ = mode::reading;
  buffer_ = file->second;
  chunk_ = sm1_length - mailbox::HEADER - HEADER;
  sent_ = 0;
  last_sent_ = false;
  send_data(replies);
}

void slave_server::data(uint32_t number, const uint8_t *bytes, size_t length, uint16_t sm0_length,
                        std::vector<std::vector<uint8_t>> &replies) {
  if (mode_ != mode::writing) return fail(ERR_ILLEGAL, "no write in progress", replies);
  // Taken last: a BUSY left it untaken, so the next is the same number again.
  if (number != packet_ + 1) return fail(ERR_PACKET_NUMBER, "unexpected packet number", replies);
  if (after_busy_) ++repeats.data;
  after_busy_ = false;
  if (busy(replies)) return;
  if (error_packet != 0 && number == error_packet) {
    error_packet = 0;
    return fail(error_code, error_text, replies);
  }
  if (buffer_.size() + length > options.size_limit) return fail(ERR_DISK_FULL, "file too large", replies);
  buffer_.insert(buffer_.end(), bytes, bytes + length);
  packet_ = number;
  replies.push_back(message(OP_ACK, number, nullptr, 0));
  const size_t full = sm0_length > mailbox::HEADER + HEADER ? sm0_length - mailbox::HEADER - HEADER : 0;
  if (length < full) {
    // The short last packet: only now does the file change.
    files[name_] = std::move(buffer_);
    buffer_.clear();
    mode_ = mode::idle;
  }
}

void slave_server::ack(uint32_t number, std::vector<std::vector<uint8_t>> &replies) {
  if (mode_ != mode::reading) return fail(ERR_ILLEGAL, "no read in progress", replies);
  if (number != packet_) return fail(ERR_PACKET_NUMBER, "unexpected packet number", replies);
  if (after_busy_) ++repeats.acks;
  after_busy_ = false;
  if (last_sent_) {
    mode_ = mode::idle;
    buffer_.clear();
    return;
  }
  if (busy(replies)) return;
  send_data(replies);
}

void slave_server::serve(uint8_t al_state, uint16_t sm0_length, uint16_t sm1_length,
                         const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies) {
  const size_t length = request.size() - mailbox::HEADER;
  if (length < HEADER) {
    replies.push_back(mailbox::error_reply(mailbox::ERR_SIZE_TOO_SHORT));
    return;
  }
  const uint8_t *t = request.data() + mailbox::HEADER;
  const uint8_t opcode = t[0];
  const uint32_t value = get32(t + 2);
  const uint8_t *rest = t + HEADER;
  const size_t n = length - HEADER;
  seen.push_back(foe_packet{opcode, value, static_cast<uint16_t>(n)});
  switch (opcode) {
    case OP_RRQ:
    case OP_WRQ:
      if (n == 0 || n > 255) return fail(ERR_ILLEGAL, "bad file name", replies);
      return this->request(opcode == OP_WRQ, al_state, value, std::string(reinterpret_cast<const char *>(rest), n),
                           sm1_length, replies);
    case OP_DATA: return data(value, rest, n, sm0_length, replies);
    case OP_ACK: return ack(value, replies);
    case OP_ERR:  // the master gives up
      mode_ = mode::idle;
      buffer_.clear();
      return;
    default: return fail(ERR_ILLEGAL, "unknown opcode", replies);
  }
}

}  // namespace ravnsim::segment::foe
