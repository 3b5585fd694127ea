// EtherCAT frames written and read from the frame format alone, without the
// master's code: a datagram and frame builder for the tests' own frames,
// and a walker that hands each answered datagram to a check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ravn::test {

struct Datagram {
  uint8_t cmd = 0;
  uint8_t index = 0;
  uint32_t address = 0;  // ADP | ADO << 16, or the logical address
  std::vector<uint8_t> data;
  uint16_t wkc = 0;
  bool more = false;  // more-follows bit as found (set by the builder on all but the last)

  uint16_t adp() const { return static_cast<uint16_t>(address); }
  uint16_t ado() const { return static_cast<uint16_t>(address >> 16); }
};

inline uint32_t phys_address(uint16_t adp, uint16_t ado) { return adp | uint32_t{ado} << 16; }

inline void append_le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

inline uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// One datagram, 12 + n bytes.
inline std::vector<uint8_t> datagram_bytes(const Datagram& d, bool more) {
  std::vector<uint8_t> out{d.cmd, d.index};
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(d.address >> (8 * b)));
  append_le16(out, static_cast<uint16_t>((d.data.size() & 0x7FF) | (more ? 0x8000 : 0)));
  append_le16(out, 0);
  out.insert(out.end(), d.data.begin(), d.data.end());
  append_le16(out, d.wkc);
  return out;
}

struct EthernetHeader {
  uint8_t destination[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t source[6] = {0x00, 0x14, 0x97, 0x48, 0x19, 0x0E};
  uint16_t etherType = 0x88A4;
};

// An Ethernet frame of the datagrams, more-follows on all but the last.
inline std::vector<uint8_t> ethernet_frame(const std::vector<Datagram>& datagrams, const EthernetHeader& eth = {},
                                           uint8_t type = 1) {
  std::vector<uint8_t> body;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const std::vector<uint8_t> d = datagram_bytes(datagrams[i], i + 1 < datagrams.size());
    body.insert(body.end(), d.begin(), d.end());
  }
  std::vector<uint8_t> frame(eth.destination, eth.destination + 6);
  frame.insert(frame.end(), eth.source, eth.source + 6);
  frame.push_back(static_cast<uint8_t>(eth.etherType >> 8));
  frame.push_back(static_cast<uint8_t>(eth.etherType));
  append_le16(frame, static_cast<uint16_t>((body.size() & 0x7FF) | (type << 12)));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// One datagram of an answer as a validator takes it.
struct AnsweredDatagram {
  size_t position;       // 0-based in the frame
  const uint8_t* header;  // 10 bytes
  const uint8_t* data;
  uint16_t length;
  uint16_t wkc;
};

// Walks the datagrams of an Ethernet frame, each bounded by the EtherCAT
// length; an empty string when the walk reached a datagram without the
// more-follows bit, else what was wrong.
inline std::string walk_answer(const uint8_t* frame, size_t length,
                               const std::function<void(const AnsweredDatagram&)>& visit) {
  if (length < 16) return "shorter than the headers";
  if ((frame[12] << 8 | frame[13]) != 0x88A4) return "not EtherCAT";
  const uint16_t header = read_le16(frame + 14);
  if ((header >> 12) != 1) return "EtherCAT type is not 1";
  const size_t l = header & 0x7FF;
  if (l > length - 16) return "EtherCAT length past the frame";
  const uint8_t* p = frame + 16;
  const uint8_t* end = p + l;
  for (size_t position = 0;; ++position) {
    if (end - p < 12) return "datagram header past the EtherCAT length";
    const uint16_t word = read_le16(p + 6);
    const uint16_t n = word & 0x7FF;
    if (static_cast<size_t>(end - p) < 12u + n) return "datagram past the EtherCAT length";
    visit(AnsweredDatagram{position, p, p + 10, n, read_le16(p + 10 + n)});
    p += 12 + n;
    if ((word & 0x8000) == 0) return "";
  }
}

inline std::vector<Datagram> parse_datagrams(const std::vector<uint8_t>& frame, std::string* error = nullptr) {
  std::vector<Datagram> out;
  const std::string e = walk_answer(frame.data(), frame.size(), [&](const AnsweredDatagram& a) {
    Datagram d;
    d.cmd = a.header[0];
    d.index = a.header[1];
    d.address = a.header[2] | uint32_t{a.header[3]} << 8 | uint32_t{a.header[4]} << 16 | uint32_t{a.header[5]} << 24;
    d.data.assign(a.data, a.data + a.length);
    d.wkc = a.wkc;
    d.more = (read_le16(a.header + 6) & 0x8000) != 0;
    out.push_back(std::move(d));
  });
  if (error != nullptr) *error = e;
  return out;
}

}  // namespace ravn::test
