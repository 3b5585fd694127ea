// Ports, inner deltas, link delays and the delay walk on synthetic receive
// times.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "dc/dc_internal.h"

namespace {
namespace dc_ports_test {

using ravn::dc::WalkDelay;
using ravn::dc::WalkInput;

// DL status with the link bit of each listed port.
uint16_t links(std::initializer_list<unsigned> ports) {
  uint16_t s = 0;
  for (unsigned p : ports) s |= static_cast<uint16_t>(1u << (4 + p));
  return s;
}

TEST(DcPorts, ConnectedByLinkOrCommunicationBit) {
  struct Row {
    uint8_t port;
    uint16_t dl;
    uint8_t connected;
  } rows[] = {
      {0, 1u << 4, 1}, {0, 1u << 9, 1},  {1, 1u << 5, 1}, {1, 1u << 11, 1}, {2, 1u << 6, 1},
      {2, 1u << 13, 1}, {3, 1u << 7, 1}, {3, 1u << 15, 1}, {0, 1u << 8, 0},  {1, 1u << 10, 0},
      {3, 1u << 4, 0},  {4, 0xFFFF, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(EcatSlaveIsPortConnected(r.port, r.dl), r.connected) << int(r.port) << " " << r.dl;
  EXPECT_EQ(EcatSlaveGetLinkCnt(0), 0);
  EXPECT_EQ(EcatSlaveGetLinkCnt(links({0, 3})), 2);
  EXPECT_EQ(EcatSlaveGetLinkCnt(0xFFFF), 4);
}

TEST(DcPorts, IncomingPortIsTheEarliestConnectedOne) {
  struct Row {
    uint16_t dl;
    uint32_t t[4];
    uint8_t incoming;
  } rows[] = {
      {links({0, 3}), {100, 0, 0, 300}, 0},
      {links({1, 3}), {5, 400, 0, 300}, 3},     // port 0 not connected: its time does not count
      {links({0, 1}), {200, 200, 0, 0}, 0},     // a tie goes to the lower port
      {0, {1, 2, 3, 4}, 0},                     // nothing connected
  };
  for (const Row& r : rows) EXPECT_EQ(EcatSlaveGetIncommingPort(r.dl, r.t), r.incoming);
}

TEST(DcPorts, InnerDelta) {
  struct Row {
    uint16_t dl;
    uint32_t t[4];
    bool connected;
    uint32_t delta;
  } rows[] = {
      {links({0, 1, 3}), {1000, 1620, 0, 1220}, true, 620},
      {links({0}), {1110, 0, 0, 0}, true, 1},             // one port
      {links({0, 1}), {300, 0, 0, 0}, true, 0},           // a minimum of 0 gives way to the next port's time
      {links({0, 1}), {0, 500, 0, 0}, true, 500},         // ... when there is one
      {links({0, 1}), {0xFFFFFF00u, 0x100, 0, 0}, true, 0xFFFFFE00u},
      {0, {1, 2, 3, 4}, false, 0},
  };
  for (const Row& r : rows) {
    uint32_t d = 0;
    EXPECT_EQ(ravn::dc::inner_delta(r.dl, r.t, &d), r.connected);
    if (r.connected) {
      EXPECT_EQ(d, r.delta);
    }
  }
}

// A segment as the walk sees it: DL status and receive times per slave.
struct Segment {
  std::vector<uint16_t> dl;
  std::vector<std::array<uint32_t, 4>> t;
  uint16_t count() const { return static_cast<uint16_t>(dl.size()); }
  const uint32_t (*times() const)[4] { return reinterpret_cast<const uint32_t(*)[4]>(t.data()); }
};

// The junction example: J (ports 0, 1, 3) with A on port 3, B on port 1 and
// C behind B's port 1; processing delay 100, forwarding 50, cables 10, 20, 30.
Segment junction() {
  return Segment{{links({0, 1, 3}), links({0}), links({0, 1}), links({0})},
                 {{1000, 1620, 0, 1220}, {1110, 0, 0, 0}, {1290, 1550, 0, 0}, {1420, 0, 0, 0}}};
}

TEST(DcPorts, SubtreesAndPortRecordsOfTheJunction) {
  const Segment s = junction();
  EXPECT_EQ(EcatSlaveCalcConnectedSlaves(0, s.count(), s.dl.data(), s.times()), 3);
  EXPECT_EQ(EcatSlaveCalcConnectedSlaves(1, s.count(), s.dl.data(), s.times()), 0);
  EXPECT_EQ(EcatSlaveCalcConnectedSlaves(2, s.count(), s.dl.data(), s.times()), 1);
  tagEcatDCPortRecord r{};
  EcatSlaveCalcSlavesOnPorts(0, s.count(), s.dl.data(), s.times(), &r);
  EXPECT_EQ(r.incoming, 0);
  EXPECT_EQ(r.attached[3], 1);
  EXPECT_EQ(r.attached[1], 2);
  EXPECT_EQ(r.attached[2], 0);
  EcatSlaveCalcSlavesOnPorts(2, s.count(), s.dl.data(), s.times(), &r);
  EXPECT_EQ(r.attached[1], 3);
  // The last slave's open port points past the list.
  const Segment line{{links({0, 1}), links({0, 1})}, {{100, 900, 0, 0}, {300, 700, 0, 0}}};
  EcatSlaveCalcSlavesOnPorts(1, line.count(), line.dl.data(), line.times(), &r);
  EXPECT_EQ(r.attached[1], 2);
}

struct Walked {
  std::vector<uint32_t> links;
  std::vector<WalkDelay> delays;
};

Walked run(const Segment& s, std::vector<uint8_t> usesDc, uint16_t reference, bool masterIsReference = false,
           uint32_t response = 0) {
  const uint16_t n = s.count();
  std::vector<uint32_t> deltas(n);
  for (uint16_t k = 0; k < n; ++k) EXPECT_TRUE(ravn::dc::inner_delta(s.dl[k], s.t[k].data(), &deltas[k]));
  std::vector<tagEcatDCPortRecord> ports(n);
  for (uint16_t k = 0; k < n; ++k) EcatSlaveCalcSlavesOnPorts(k, n, s.dl.data(), s.times(), &ports[k]);
  Walked w;
  w.links.resize(n);
  ravn::dc::link_delays(n, s.dl.data(), s.times(), ports.data(), deltas.data(), w.links.data());
  WalkInput in{n, ports.data(), w.links.data(), usesDc.data(), reference, masterIsReference, response};
  w.delays.resize(n);
  uint16_t emitted = 0;
  EXPECT_EQ(ravn::dc::walk(in, w.delays.data(), &emitted), ECAT_S_OK);
  w.delays.resize(emitted);
  return w;
}

std::vector<std::pair<uint16_t, uint32_t>> pairs(const std::vector<WalkDelay>& d) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  for (const WalkDelay& x : d) out.emplace_back(x.index, x.delay);
  return out;
}

TEST(DcPorts, LinkDelaysAndWalkOfTheJunction) {
  const Walked w = run(junction(), {1, 1, 1, 1}, 0);
  // A: (220 - 1) / 2; B: ((1620 - 1000 - 220) - 260) / 2; C: (260 - 1) / 2
  EXPECT_EQ(w.links, (std::vector<uint32_t>{0, 109, 70, 129}));
  using P = std::pair<uint16_t, uint32_t>;
  EXPECT_EQ(pairs(w.delays), (std::vector<P>{{0, 0}, {1, 109}, {2, 288}, {3, 417}}));
}

TEST(DcPorts, UnknownTimesGiveLinksOf250AndTheReferencePointMoves) {
  Segment s = junction();
  s.t[1][0] = 0;  // A latched 0 at its only port: its delta is still 1
  s.t[2][1] = 0;  // B's return port never latched
  const Walked w = run(s, {1, 1, 1, 1}, 1);
  EXPECT_EQ(w.links[3], 250u);
  // J is emitted before the reference A is reached: its value stands from 0.
  ASSERT_EQ(w.delays.size(), 4u);
  EXPECT_EQ(w.delays[0].delay, 0u);
  EXPECT_EQ(w.delays[1].index, 1);
  EXPECT_EQ(w.delays[1].delay, 0u);
  // A master reference keeps the sums from 0.
  const Walked m = run(junction(), {1, 1, 1, 1}, 1, true);
  EXPECT_EQ(m.delays[1].delay, 109u);
}

TEST(DcPorts, SecondSegmentStartsWithHalfTheResponseTime) {
  // Slave 0 without any further port, slave 1 unreachable from it: a second segment.
  const Segment s{{links({0}), links({0})}, {{100, 0, 0, 0}, {500, 0, 0, 0}}};
  const Walked w = run(s, {1, 1}, 0, false, 1000);
  using P = std::pair<uint16_t, uint32_t>;
  EXPECT_EQ(pairs(w.delays), (std::vector<P>{{0, 0}, {1, 500}}));
}

TEST(DcPorts, WalkBackToAFinishedSlaveZeroEnds) {
  // Slave 2 of the second segment points back at slave 1 on its port 3: the
  // walk leaves 1 and reaches the finished slave 0 again. Each slave is
  // arrived at and left at most once, so the walk ends with what it emitted.
  std::vector<tagEcatDCPortRecord> ports(3);
  ports[0] = {0, {0, 0, 0, 1}};
  ports[1] = {0, {0, 0, 0, 0}};
  ports[2] = {0, {0, 0, 0, 1}};
  std::vector<uint32_t> l = {0, 10, 20};
  std::vector<uint8_t> dc = {1, 1, 1};
  WalkInput in{3, ports.data(), l.data(), dc.data(), 0, false, 100};
  std::vector<WalkDelay> out(3);
  uint16_t emitted = 0;
  ASSERT_EQ(ravn::dc::walk(in, out.data(), &emitted), ECAT_S_OK);
  out.resize(emitted);
  using P = std::pair<uint16_t, uint32_t>;
  EXPECT_EQ(pairs(out), (std::vector<P>{{0, 0}, {1, 10}, {2, 70}}));
}

TEST(DcPorts, WalkThroughALoopEnds) {
  // Every slave names the other on each port: a loop the walk must not follow.
  std::vector<tagEcatDCPortRecord> ports(2);
  ports[0] = {0, {0, 1, 1, 1}};
  ports[1] = {0, {0, 1, 0, 0}};
  ports[1].attached[3] = 0;
  ports[1].attached[2] = 1;
  std::vector<uint32_t> l = {0, 10};
  std::vector<uint8_t> dc = {1, 1};
  WalkInput in{2, ports.data(), l.data(), dc.data(), 0, false, 0};
  std::vector<WalkDelay> out(2);
  uint16_t emitted = 0;
  ASSERT_EQ(ravn::dc::walk(in, out.data(), &emitted), ECAT_S_OK);
  EXPECT_EQ(emitted, 2);
}

}  // namespace dc_ports_test
}  // namespace
