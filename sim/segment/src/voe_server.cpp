// VoE (ETG.1000.6) on the slave side: u32 vendor id and u16 vendor type
// behind the mailbox header (type 15), then the vendor's data.
#include "voe_server.h"

#include "ravnsim/segment/mailbox.h"

namespace ravnsim::segment::voe {

// Builds and takes apart vendor telegrams, numbers low byte first. serve splits a request into
// vendor id, type and data, and in echo mode has message wrap the same three in a new mailbox
// header, whose length is 6 plus the data and whose counter bits are zero.
std::vector<uint8_t> message(uint32_t vendor_id, uint16_t vendor_type, const std::vector<uint8_t> &data) {
  const size_t n = HEADER + data.size();
  std::vector<uint8_t> m{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0, 0, mailbox::TYPE_VOE};
  for (unsigned i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(vendor_id >> (8 * i)));
  m.push_back(static_cast<uint8_t>(vendor_type));
  m.push_back(static_cast<uint8_t>(vendor_type >> 8));
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

void slave_server::serve(const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies) {
  if (request.size() < mailbox::HEADER + HEADER) {
    replies.push_back(mailbox::error_reply(mailbox::ERR_SIZE_TOO_SHORT));
    return;
  }
  const uint8_t *t = request.data() + mailbox::HEADER;
  voe_telegram v;
  // The top byte is widened first, since shifting it as an int could reach the sign bit.
  v.vendor_id = t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32_t>(t[3]) << 24;
  v.vendor_type = static_cast<uint16_t>(t[4] | t[5] << 8);
  v.data.assign(t + HEADER, request.data() + request.size());
  // Has to come before the move below, which takes v.data away.
  if (echo) replies.push_back(message(v.vendor_id, v.vendor_type, v.data));
  received.push_back(std::move(v));
}

}  // namespace ravnsim::segment::voe
