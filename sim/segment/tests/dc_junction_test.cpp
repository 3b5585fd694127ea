// Distributed clocks on a junction, driven as a master's DC start does it:
// latch and read the receive times, compute the propagation delays, write
// delays and offsets, then a burst of ARMW compares at the reference clock.
// Every frame is written here; the delay arithmetic is the master's.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;
using namespace ravnsim::slaves;

namespace {
namespace dc_junction_test {

// Positions: J 0 (reference clock, 64-bit), A 1 on J's port 3 (32-bit),
// B 2 on J's port 1, C 3 behind B (needs SYNC0).
constexpr size_t kSlaves = 4;
constexpr uint16_t kJ = 0, kA = 1, kC = 3;

std::unique_ptr<segment> dc_set() {
  std::string error;
  auto seg = segment::from_json_file(RAVN_FIXTURES_DIR "/slaves/segment_dc.json", &error);
  EXPECT_TRUE(seg) << error;
  return seg;
}

uint64_t u64(const std::vector<uint8_t> &d, size_t at = 0) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && at + i < d.size(); ++i) v |= uint64_t{d[at + i]} << (8 * i);
  return v;
}
uint32_t u32(const std::vector<uint8_t> &d, size_t at = 0) { return static_cast<uint32_t>(u64(d, at)); }
std::vector<uint8_t> le(uint64_t v, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}
uint16_t adp(size_t position) { return static_cast<uint16_t>(-static_cast<int>(position)); }

// One APRD per position in one frame.
std::vector<datagram> read_all(driver &d, uint16_t ado, size_t length) {
  std::vector<datagram> dgs;
  for (size_t pos = 0; pos < kSlaves; ++pos) dgs.push_back(phys_read(APRD, adp(pos), ado, length));
  auto r = d.run(dgs);
  EXPECT_EQ(r.size(), kSlaves);
  for (const datagram &g : r) EXPECT_EQ(g.wkc, 1);
  return r;
}

// ---- the master's propagation delay arithmetic ------------------------------------------

bool connected(uint16_t dl, unsigned port) {
  return dl & (reg::dl_link(port) | reg::dl_communication(port));
}

struct topology {
  std::array<std::array<uint32_t, 4>, kSlaves> t{};  // receive times by port
  std::array<uint16_t, kSlaves> dl{};
  std::array<std::array<int, 4>, kSlaves> child{};    // position on each port, -1 none
  std::array<unsigned, kSlaves> incoming{};
};

constexpr unsigned kNext[4] = {3, 2, 0, 1};  // processing order 0, 3, 1, 2

// The tree from the DL status: positions are the processing order, so the
// next position hangs on the next connected port.
void build_tree(topology &topo) {
  size_t next_position = 1;
  std::function<void(size_t)> visit = [&](size_t k) {
    topo.child[k].fill(-1);
    unsigned in = 0;
    bool any = false;
    for (unsigned p = 0; p < 4; ++p)
      if (connected(topo.dl[k], p) && (!any || topo.t[k][p] < topo.t[k][in])) {
        in = p;
        any = true;
      }
    topo.incoming[k] = in;
    for (unsigned p = kNext[in]; p != in; p = kNext[p]) {
      if (!connected(topo.dl[k], p) || next_position >= kSlaves) continue;
      const size_t c = next_position++;
      topo.child[k][p] = static_cast<int>(c);
      visit(c);
    }
  };
  visit(0);
}

uint32_t inner_delta(const topology &topo, size_t k) {
  unsigned count = 0;
  uint32_t hi = 0, lo = 0;
  for (unsigned p : {3u, 2u, 1u, 0u}) {
    if (!connected(topo.dl[k], p)) continue;
    const uint32_t t = topo.t[k][p];
    if (count++ == 0) {
      hi = lo = t;
    } else {
      hi = std::max(hi, t);
      if (lo == 0 || t < lo) lo = t;
    }
  }
  return count == 1 ? 1 : hi - lo;
}

// Each slave's delay from the reference clock at position 0.
std::array<uint32_t, kSlaves> propagation_delays(const topology &topo) {
  std::array<uint32_t, kSlaves> d{}, link{};
  for (size_t k = 0; k < kSlaves; ++k) d[k] = inner_delta(topo, k);
  for (size_t i = 0; i < kSlaves; ++i) {
    const unsigned p0 = topo.incoming[i];
    uint32_t prev = 0;
    for (unsigned p = kNext[p0]; p != p0; p = kNext[p]) {
      if (!connected(topo.dl[i], p) || topo.child[i][p] < 0) continue;
      const size_t m = static_cast<size_t>(topo.child[i][p]);
      if (topo.t[i][p] == 0 || topo.t[i][p0] == 0 || d[m] == 0) {
        link[m] = 250;
      } else {
        const uint32_t x = topo.t[i][p] - topo.t[i][p0] - prev;
        link[m] = static_cast<uint32_t>(std::abs(static_cast<int64_t>(static_cast<int32_t>(x - d[m])))) / 2;
      }
      prev = topo.t[i][p] - topo.t[i][p0];
    }
  }
  // Depth first: a subtree walked before the next port costs its links twice.
  std::array<uint32_t, kSlaves> delay{};
  std::function<uint32_t(size_t, uint32_t)> walk = [&](size_t k, uint32_t at) {
    delay[k] = at;
    uint32_t sum = at;
    for (unsigned p = kNext[topo.incoming[k]]; p != topo.incoming[k]; p = kNext[p]) {
      const int m = topo.child[k][p];
      if (m < 0) continue;
      sum = walk(static_cast<size_t>(m), sum + link[m]) + link[m];
    }
    return sum;
  };
  walk(0, 0);
  return delay;
}

// ---- the scenario -----------------------------------------------------------------------

class DcJunction : public ::testing::Test {
 protected:
  void SetUp() override {
    seg = dc_set();
    ASSERT_TRUE(seg);
  }

  std::array<uint32_t, kSlaves> measure(driver &d) {
    EXPECT_EQ(d.one(phys(BWR, 0, reg::DC_RECEIVE_TIME, le(0, 4))).wkc, kSlaves);
    topology topo;
    const auto times = read_all(d, reg::DC_RECEIVE_TIME, 16);
    const auto dl = read_all(d, reg::DL_STATUS, 2);
    for (size_t k = 0; k < kSlaves; ++k) {
      for (unsigned p = 0; p < 4; ++p) topo.t[k][p] = u32(times[k].data, 4 * p);
      topo.dl[k] = dl[k].u16();
    }
    build_tree(topo);
    EXPECT_EQ(topo.child[kJ][3], kA);
    return propagation_delays(topo);
  }

  // Offsets as the master sets them: reference time + old offset - local copy.
  void set_offsets(driver &d) {
    const auto features = read_all(d, reg::FEATURES, 1);
    std::vector<datagram> reads;
    for (size_t pos = 0; pos < kSlaves; ++pos) {
      const size_t bytes = (features[pos].data[0] & 0x08) ? 8 : 4;
      reads.push_back(phys_read(APRD, adp(pos), reg::DC_SYSTEM_TIME, bytes));
      reads.push_back(phys_read(APRD, adp(pos), reg::DC_OFFSET, bytes));
    }
    const auto r = d.run(reads);
    ASSERT_EQ(r.size(), 2 * kSlaves);
    const uint64_t reference = u64(r[0].data);
    std::vector<datagram> writes;
    for (size_t pos = 0; pos < kSlaves; ++pos) {
      const size_t bytes = r[2 * pos].data.size();
      const uint64_t local = u64(r[2 * pos].data), old = u64(r[2 * pos + 1].data);
      writes.push_back(phys(APWR, adp(pos), reg::DC_OFFSET, le(reference + old - local, bytes)));
    }
    for (const datagram &w : d.run(writes)) EXPECT_EQ(w.wkc, 1);
  }

  std::unique_ptr<segment> seg;
};

TEST_F(DcJunction, MeasuredDelaysMatchTheTrueOnesAndTheClocksConverge) {
  driver d{*seg};
  const auto measured = measure(d);
  const auto truth = seg->dc_oracle(kJ);
  for (size_t k = 0; k < kSlaves; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(truth[k].present);
    EXPECT_NEAR(double(measured[k]), double(truth[k].delay_ns), 4.0);
  }
  EXPECT_GT(truth[kC].delay_ns, 1000) << "the fixture's delays are not trivial";

  std::vector<datagram> delays;
  for (size_t pos = 0; pos < kSlaves; ++pos)
    delays.push_back(phys(APWR, adp(pos), reg::DC_DELAY, le(measured[pos], 4)));
  for (const datagram &w : d.run(delays)) EXPECT_EQ(w.wkc, 1);
  set_offsets(d);

  // Static drift compensation: ARMW at the reference clock, read there,
  // compared everywhere else.
  const datagram armw = phys_read(ARMW, adp(kJ), reg::DC_SYSTEM_TIME, 8);
  std::array<uint32_t, kSlaves> early{};
  for (int i = 0; i < 3000; ++i) {
    EXPECT_EQ(d.one(armw).wkc, kSlaves);
    if (i == 20)
      for (size_t k = 1; k < kSlaves; ++k) early[k] = seg->read32(k, reg::DC_DIFFERENCE) & 0x7FFFFFFF;
  }
  for (size_t k = 1; k < kSlaves; ++k) {
    SCOPED_TRACE(k);
    const uint32_t late = seg->read32(k, reg::DC_DIFFERENCE) & 0x7FFFFFFF;
    EXPECT_LE(late, 3u);
    EXPECT_GT(early[k], late) << "the difference did not shrink";
  }

  // Every system time, read as the frame passes, is the reference's plus the
  // slave's delay: one time base on the whole segment.
  const auto features = read_all(d, reg::FEATURES, 1);
  std::vector<datagram> reads;
  for (size_t pos = 0; pos < kSlaves; ++pos)
    reads.push_back(phys_read(APRD, adp(pos), reg::DC_SYSTEM_TIME, (features[pos].data[0] & 0x08) ? 8 : 4));
  const auto times = d.run(reads);
  const uint64_t reference = u64(times[0].data);
  for (size_t k = 1; k < kSlaves; ++k) {
    SCOPED_TRACE(k);
    const uint64_t expected = reference + measured[k];
    const int64_t off = times[k].data.size() == 8
                            ? static_cast<int64_t>(u64(times[k].data) - expected)
                            : static_cast<int32_t>(u32(times[k].data) - static_cast<uint32_t>(expected));
    EXPECT_LE(std::abs(off), 8) << "system time off by " << off << " ns";
  }
  const auto after = seg->dc_oracle(kJ);
  for (size_t k = 1; k < kSlaves; ++k) {
    SCOPED_TRACE(k);
    EXPECT_LE(std::abs(after[k].offset_ns), 8);
    EXPECT_NEAR(after[k].rate, 1.0, 3e-6);
  }
}

// PREOP to SAFEOP of C, which needs SYNC0: the code 0x0030 until cyclic
// operation and SYNC0 run with a cycle and a start time that was ahead.
TEST_F(DcJunction, ASlaveNeedingSyncRefusesSafeOpUntilSync0IsSet) {
  driver d{*seg};
  const uint16_t c = adp(kC);
  const auto request = [&](uint16_t control, uint16_t status) {
    d.one(phys(APWR, c, reg::AL_CONTROL, le(control, 2)));
    return d.until16(phys_read(APRD, c, reg::AL_STATUS, 2), status, 10);
  };
  ASSERT_TRUE(request(AL_PREOP, AL_PREOP));
  const auto system_time = [&] { return u64(d.one(phys_read(APRD, c, reg::DC_SYSTEM_TIME, 8)).data); };
  struct row {
    const char *what;
    uint32_t cycle;
    int64_t start_ahead_ns;
    uint8_t activation;
    bool accepted;
  };
  const row rows[] = {
      {"nothing set", 0, 0, 0, false},
      {"SYNC0 cycle 0", 0, 50000000, 0x03, false},
      {"start time passed", 1000000, -1000, 0x03, false},
      {"SYNC0 not activated", 1000000, 50000000, 0x01, false},
      {"all set", 1000000, 50000000, 0x03, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    d.one(phys(APWR, c, reg::DC_ACTIVATION, {0}));
    d.one(phys(APWR, c, reg::DC_SYNC0_CYCLE, le(r.cycle, 4)));
    d.one(phys(APWR, c, reg::DC_START_TIME, le(system_time() + r.start_ahead_ns, 8)));
    d.one(phys(APWR, c, reg::DC_ACTIVATION, {r.activation}));
    if (r.accepted) {
      EXPECT_TRUE(request(AL_SAFEOP, AL_SAFEOP));
    } else {
      EXPECT_TRUE(request(AL_SAFEOP, AL_PREOP | reg::AL_ERROR));
      EXPECT_EQ(d.one(phys_read(APRD, c, reg::AL_STATUS_CODE, 2)).u16(), reg::AL_CODE_INVALID_DC_SYNC);
      EXPECT_TRUE(request(AL_PREOP | reg::AL_ERROR, AL_PREOP));
    }
  }
  // A slave whose application does not need it goes on without.
  d.one(phys(APWR, adp(kA), reg::AL_CONTROL, le(AL_PREOP, 2)));
  EXPECT_TRUE(d.until16(phys_read(APRD, adp(kA), reg::AL_STATUS, 2), AL_PREOP, 10));
  d.one(phys(APWR, adp(kA), reg::AL_CONTROL, le(AL_SAFEOP, 2)));
  EXPECT_TRUE(d.until16(phys_read(APRD, adp(kA), reg::AL_STATUS, 2), AL_SAFEOP, 10));
}

}  // namespace dc_junction_test
}  // namespace
