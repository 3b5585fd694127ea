// Test frames written from the EtherCAT frame format, independent of any
// master code: a builder, a parser and a small driver that keeps time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "ravnsim/segment/segment.h"

namespace segtest {

enum cmd : uint8_t { NOP, APRD, APWR, APRW, FPRD, FPWR, FPRW, BRD, BWR, BRW, LRD, LWR, LRW, ARMW, FRMW };

struct datagram {
  uint8_t command = 0;
  uint8_t index = 0;
  uint32_t address = 0;  // ADP | ADO << 16, or the logical address
  std::vector<uint8_t> data;
  uint16_t irq = 0;
  uint16_t wkc = 0;
  uint16_t adp() const { return static_cast<uint16_t>(address); }
  uint16_t ado() const { return static_cast<uint16_t>(address >> 16); }
  uint16_t u16(size_t at = 0) const { return static_cast<uint16_t>(data.at(at) | data.at(at + 1) << 8); }
};

inline datagram phys(uint8_t command, uint16_t adp, uint16_t ado, std::vector<uint8_t> data) {
  return {command, 0, adp | uint32_t{ado} << 16, std::move(data)};
}
inline datagram phys_read(uint8_t command, uint16_t adp, uint16_t ado, size_t length) {
  return phys(command, adp, ado, std::vector<uint8_t>(length, 0));
}
inline datagram logical(uint8_t command, uint32_t address, std::vector<uint8_t> data) {
  return {command, 0, address, std::move(data)};
}
inline std::vector<uint8_t> le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline std::vector<uint8_t> le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A sync manager's 8 register bytes: start, length, control, status, activate, PDI control.
inline std::vector<uint8_t> sm_record(uint16_t start, uint16_t length, uint8_t control, bool enable = true) {
  return {uint8_t(start), uint8_t(start >> 8), uint8_t(length), uint8_t(length >> 8), control, 0,
          uint8_t(enable ? 1 : 0), 0};
}

// An active FMMU's 16 register bytes.
inline std::vector<uint8_t> fmmu_record(uint32_t logical, uint16_t length, uint8_t first_bit,
                                        uint8_t last_bit, uint16_t physical, uint8_t phys_bit,
                                        uint8_t type) {
  std::vector<uint8_t> f = le32(logical);
  f.insert(f.end(), {uint8_t(length), uint8_t(length >> 8), first_bit, last_bit, uint8_t(physical),
                     uint8_t(physical >> 8), phys_bit, type, 1, 0, 0, 0});
  return f;
}

inline const uint8_t kMasterMac[6] = {0x00, 0x1b, 0x21, 0x00, 0x00, 0x01};

inline std::vector<uint8_t> build(const std::vector<datagram> &dgs) {
  std::vector<uint8_t> f(6, 0xFF);
  f.insert(f.end(), kMasterMac, kMasterMac + 6);
  f.push_back(0x88);
  f.push_back(0xA4);
  size_t total = 0;
  for (const datagram &d : dgs) total += 12 + d.data.size();
  const uint16_t header = static_cast<uint16_t>((total & 0x7FF) | 0x1000);
  f.push_back(uint8_t(header));
  f.push_back(uint8_t(header >> 8));
  for (size_t i = 0; i < dgs.size(); ++i) {
    const datagram &d = dgs[i];
    f.push_back(d.command);
    f.push_back(d.index ? d.index : uint8_t(i));
    for (int b = 0; b < 4; ++b) f.push_back(uint8_t(d.address >> (8 * b)));
    uint16_t len = static_cast<uint16_t>(d.data.size() & 0x7FF);
    if (i + 1 < dgs.size()) len |= 0x8000;
    f.push_back(uint8_t(len));
    f.push_back(uint8_t(len >> 8));
    f.push_back(uint8_t(d.irq));
    f.push_back(uint8_t(d.irq >> 8));
    f.insert(f.end(), d.data.begin(), d.data.end());
    f.push_back(uint8_t(d.wkc));
    f.push_back(uint8_t(d.wkc >> 8));
  }
  return f;
}

// The datagrams of an answer; nullopt when it is not a well-formed EtherCAT frame.
inline std::optional<std::vector<datagram>> parse(const std::vector<uint8_t> &f) {
  if (f.size() < 16 || f[12] != 0x88 || f[13] != 0xA4) return std::nullopt;
  std::vector<datagram> out;
  size_t at = 16;
  for (;;) {
    if (at + 12 > f.size()) return std::nullopt;
    datagram d;
    d.command = f[at];
    d.index = f[at + 1];
    d.address = f[at + 2] | f[at + 3] << 8 | f[at + 4] << 16 | uint32_t(f[at + 5]) << 24;
    const uint16_t len = static_cast<uint16_t>(f[at + 6] | f[at + 7] << 8);
    d.irq = static_cast<uint16_t>(f[at + 8] | f[at + 9] << 8);
    const size_t n = len & 0x7FF;
    if (at + 12 + n > f.size()) return std::nullopt;
    d.data.assign(f.begin() + at + 10, f.begin() + at + 10 + n);
    d.wkc = static_cast<uint16_t>(f[at + 10 + n] | f[at + 11 + n] << 8);
    out.push_back(std::move(d));
    at += 12 + n;
    if (!(len & 0x8000)) return out;
  }
}

// Sends frames through a segment, one every step_ns of the segment's time.
struct driver {
  ravnsim::segment::segment &seg;
  uint64_t now = 1000000;
  uint64_t step_ns = 100000;
  // When set, every frame sent and every answer, in order (what a capture holds).
  std::vector<std::vector<datagram>> *records = nullptr;

  std::vector<datagram> run(const std::vector<datagram> &dgs) {
    now += step_ns;
    const auto frame = build(dgs);
    if (records) records->push_back(*parse(frame));
    const auto a = seg.process(frame.data(), frame.size(), now);
    if (!a) return {};
    auto parsed = parse(a->frame);
    EXPECT_TRUE(parsed);
    if (records && parsed) records->push_back(*parsed);
    return parsed ? *parsed : std::vector<datagram>{};
  }
  datagram one(const datagram &d) {
    auto r = run({d});
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? datagram{} : r[0];
  }
  // Sends the frame until the datagram's first two bytes read want (max tries).
  bool until16(const datagram &d, uint16_t want, int tries = 100) {
    for (int i = 0; i < tries; ++i)
      if (one(d).u16() == want) return true;
    return false;
  }
};

}  // namespace segtest
