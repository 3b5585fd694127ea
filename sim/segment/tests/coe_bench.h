// A CoE client for one simulated slave, written from ETG.1000.6: it gives
// the slave its station address and mailbox, takes it to PREOP, and
// exchanges CoE telegrams through the mailbox areas.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "frame_builder.h"
#include "ravnsim/segment/mailbox.h"
#include "ravnsim/segment/registers.h"
#include "ravnsim/slave_model.h"

namespace segtest {

struct coe_bench {
  std::unique_ptr<ravnsim::segment::segment> seg;
  std::unique_ptr<driver> d;
  size_t slave;
  uint16_t station;
  uint16_t out, in, size;
  uint8_t counter = 0;

  // The slave at position in the line, its mailbox as m gives it (SM0 and SM1 of one size).
  coe_bench(std::unique_ptr<ravnsim::segment::segment> segment, size_t position, uint16_t station_address,
            const ravnsim::slaves::mailbox_config &m)
      : seg(std::move(segment)), slave(position), station(station_address), out(m.out_start), in(m.in_start),
        size(m.out_size) {
    namespace reg = ravnsim::segment::reg;
    EXPECT_EQ(m.out_size, m.in_size);
    d = std::make_unique<driver>(driver{*seg});
    d->one(phys(APWR, static_cast<uint16_t>(0 - position), reg::STATION_ADDRESS, le16(station)));
    d->one(phys(FPWR, station, reg::SM0, sm_record(out, size, 0x26)));
    d->one(phys(FPWR, station, reg::SM0 + 8, sm_record(in, size, 0x22)));
    to_state(ravnsim::slaves::AL_PREOP);
  }

  void to_state(uint16_t al_state) {
    namespace reg = ravnsim::segment::reg;
    d->one(phys(FPWR, station, reg::AL_CONTROL, le16(al_state)));
    EXPECT_TRUE(d->until16(phys_read(FPRD, station, reg::AL_STATUS, 2), al_state, 3));
  }

  // One CoE request (from the CoE header on) and the CoE part of the reply;
  // empty when the slave answered nothing.
  std::vector<uint8_t> exchange(const std::vector<uint8_t> &coe) {
    namespace mailbox = ravnsim::segment::mailbox;
    counter = static_cast<uint8_t>(counter % 7 + 1);
    const auto n = static_cast<uint16_t>(coe.size());
    std::vector<uint8_t> area = {uint8_t(n), uint8_t(n >> 8), 0, 0, 0, uint8_t(mailbox::TYPE_COE | counter << 4)};
    area.insert(area.end(), coe.begin(), coe.end());
    area.resize(size, 0);
    // A large area goes in frames of its own; its last byte completes it.
    for (size_t at = 0; at < area.size(); at += kChunk) {
      const size_t k = std::min(kChunk, area.size() - at);
      EXPECT_EQ(d->one(phys(FPWR, station, static_cast<uint16_t>(out + at), {area.begin() + at, area.begin() + at + k}))
                    .wkc,
                1);
    }
    return read_reply();
  }
  std::vector<uint8_t> read_reply() {
    std::vector<uint8_t> data;
    for (size_t at = 0; at < size; at += kChunk) {
      const size_t k = std::min<size_t>(kChunk, size - at);
      const datagram a = d->one(phys_read(FPRD, station, static_cast<uint16_t>(in + at), k));
      if (a.wkc != 1) return {};
      data.insert(data.end(), a.data.begin(), a.data.end());
    }
    const size_t n = data[0] | data[1] << 8;
    EXPECT_EQ(data[5] & 0x0F, ravnsim::segment::mailbox::TYPE_COE);
    return {data.begin() + 6, data.begin() + 6 + std::min(n, data.size() - 6)};
  }
  static constexpr size_t kChunk = 1024;
  std::vector<uint8_t> value(uint16_t index, uint8_t sub) {
    return seg->coe_value(slave, index, sub).value_or(std::vector<uint8_t>{});
  }
};

// An SDO request (service 2) from the CoE header on.
inline std::vector<uint8_t> sdo(uint8_t command, uint16_t index, uint8_t sub, uint32_t word = 0,
                                const std::vector<uint8_t> &tail = {}) {
  std::vector<uint8_t> v = {0x00, 0x20, command, uint8_t(index), uint8_t(index >> 8), sub,
                            uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}
// The initiate-download response: service 3, 0x60, index and subindex echoed.
inline std::vector<uint8_t> download_answer(uint16_t index, uint8_t sub) {
  auto v = sdo(0x60, index, sub);
  v[1] = 0x30;
  return v;
}
inline std::vector<uint8_t> seg_request(uint8_t command, const std::vector<uint8_t> &data = {}) {
  std::vector<uint8_t> v = {0x00, 0x20, command};
  v.insert(v.end(), data.begin(), data.end());
  if (v.size() < 10) v.resize(10, 0);
  return v;
}
inline uint32_t code_of(const std::vector<uint8_t> &r) {
  return r.size() >= 10 ? uint32_t(r[6]) | uint32_t(r[7]) << 8 | uint32_t(r[8]) << 16 | uint32_t(r[9]) << 24 : 0;
}
inline bool is_abort(const std::vector<uint8_t> &r) { return r.size() >= 10 && r[1] == 0x20 && r[2] == 0x80; }

}  // namespace segtest
