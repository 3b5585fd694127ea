// EoE (ETG.1000.6) on the slave side.
//
// EoE header, behind the mailbox header:
//   byte 0: bits 0-3 type, bits 4-7 port;
//   byte 1: bit 0 last fragment, bit 1 time appended, bit 2 time request;
//   u16 at byte 2: bits 0-5 fragment number, bits 6-11 complete size
//   (fragment 0) or offset (later fragments) in 32-byte units, bits 12-15
//   frame number. A type 3 answer carries its result in bytes 2-3.
// Set-IP-parameter request (type 2): u32 flags (bit 0 MAC, 1 IP address,
// 2 subnet mask, 3 default gateway, 4 DNS server, 5 DNS name), MAC (6), the
// four IPv4 addresses (u32 each), DNS name (32).
#include "eoe_server.h"

#include <algorithm>
#include <cstring>

#include "ravnsim/segment/mailbox.h"

namespace ravnsim::segment::eoe {
namespace {

constexpr unsigned UNIT = 32;

uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

std::vector<uint8_t> message(const uint8_t header[HEADER], const uint8_t *data, size_t length) {
  std::vector<uint8_t> m(mailbox::HEADER + HEADER + length, 0);
  const size_t n = HEADER + length;
  m[0] = static_cast<uint8_t>(n);
  m[1] = static_cast<uint8_t>(n >> 8);
  m[5] = mailbox::TYPE_EOE;
  std::memcpy(m.data() + mailbox::HEADER, header, HEADER);
  if (length != 0) std::memcpy(m.data() + mailbox::HEADER + HEADER, data, length);
  return m;
}

}  // namespace

void slave_server::drop_in_progress() {
  if (in_progress_) ++stats.fragments_dropped;
  in_progress_ = false;
  frame_.clear();
}

void slave_server::fragment(const uint8_t *t, size_t length) {
  const uint16_t info = static_cast<uint16_t>(t[2] | t[3] << 8);
  const uint16_t number = info & 0x3F;
  const uint16_t units = (info >> 6) & 0x3F;
  const uint8_t frame_no = static_cast<uint8_t>(info >> 12);
  const bool last = (t[1] & 0x01) != 0;
  const uint8_t *data = t + HEADER;
  const size_t n = length - HEADER;
  if (number == 0) {
    drop_in_progress();
    in_progress_ = true;
    port_ = static_cast<uint8_t>(t[0] >> 4);
    frame_no_ = frame_no;
    next_fragment_ = 0;
  } else if (!in_progress_ || number != next_fragment_ || frame_no != frame_no_ ||
             units != frame_.size() / UNIT || frame_.size() % UNIT != 0) {
    // Out of sequence: the frame in progress is lost; this fragment counts too
    // when no frame was in progress.
    if (!in_progress_) ++stats.fragments_dropped;
    drop_in_progress();
    return;
  }
  if (frame_.size() + n > MAX_FRAME) {
    drop_in_progress();
    return;
  }
  frame_.insert(frame_.end(), data, data + n);
  next_fragment_ = static_cast<uint16_t>(number + 1);
  if (!last) return;
  received.push_back(eoe_frame{port_, frame_});
  if (sink) sink(frame_);
  in_progress_ = false;
  frame_.clear();
}

void slave_server::serve(const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies) {
  const size_t length = request.size() - mailbox::HEADER;
  if (length < HEADER) {
    ++stats.fragments_dropped;
    return;
  }
  const uint8_t *t = request.data() + mailbox::HEADER;
  const uint8_t type = t[0] & 0x0F;
  if (type == TYPE_FRAGMENT) {
    fragment(t, length);
    return;
  }
  if (type != TYPE_SET_IP) {
    stats.other_types.push_back(type);
    return;
  }
  // Fields as the flags say, each only when the request carries it.
  const uint8_t *d = t + HEADER;
  const size_t n = length - HEADER;
  eoe_ip_parameters p;
  p.received = true;
  if (n >= 4) p.flags = get32(d);
  if ((p.flags & 0x01) && n >= 10) std::copy(d + 4, d + 10, p.mac.begin());
  uint32_t *addresses[] = {&p.ip, &p.mask, &p.gateway, &p.dns_server};
  for (unsigned i = 0; i < 4; ++i)
    if ((p.flags & (2u << i)) && n >= 14 + 4 * i) *addresses[i] = get32(d + 10 + 4 * i);
  if ((p.flags & 0x20) && n >= IP_REQUEST) {
    const char *name = reinterpret_cast<const char *>(d + 26);
    p.dns_name.assign(name, strnlen(name, 32));
  }
  p.length = static_cast<uint16_t>(n);
  ip = p;
  const uint8_t header[HEADER] = {TYPE_SET_IP_RESPONSE, 0x01, static_cast<uint8_t>(ip_result),
                                  static_cast<uint8_t>(ip_result >> 8)};
  replies.push_back(message(header, nullptr, 0));
}

std::vector<std::vector<uint8_t>> slave_server::cut(const std::vector<uint8_t> &frame) {
  std::vector<std::vector<uint8_t>> out;
  const size_t room = sm1_ > mailbox::HEADER + HEADER ? sm1_ - mailbox::HEADER - HEADER : 0;
  const size_t step = room / UNIT * UNIT;
  if (frame.empty() || frame.size() > MAX_FRAME || (step == 0 && frame.size() > room)) return out;
  const uint8_t frame_no = send_counter_;
  send_counter_ = static_cast<uint8_t>((send_counter_ + 1) & 0x0F);
  size_t at = 0;
  for (uint16_t number = 0; at < frame.size() || number == 0; ++number) {
    const size_t rest = frame.size() - at;
    const bool last = rest <= room;
    const size_t n = last ? rest : step;
    const uint16_t units = static_cast<uint16_t>(number == 0 ? (frame.size() + UNIT - 1) / UNIT : at / UNIT);
    const uint16_t info = static_cast<uint16_t>((number & 0x3F) | (units & 0x3F) << 6 | frame_no << 12);
    const uint8_t header[HEADER] = {TYPE_FRAGMENT, static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(info),
                                    static_cast<uint8_t>(info >> 8)};
    out.push_back(message(header, frame.data() + at, n));
    at += n;
    if (last) break;
  }
  return out;
}

}  // namespace ravnsim::segment::eoe
