// Branches and hot-plug: the port order 0, 3, 1, 2, links pulled and
// replugged at any port, loop settings, and hot-connect groups powered off.
#include <gtest/gtest.h>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;
using namespace ravnsim::slaves;

namespace {
namespace branch_test {

// Description order J, B, C, A; A hangs on J's port 3, B on its port 1, C behind B.
constexpr size_t J = 0, B = 1, C = 2, A = 3;

std::unique_ptr<segment> junction() {
  std::string error;
  auto seg = segment::from_json_file(RAVN_FIXTURES_DIR "/slaves/segment_junction.json", &error);
  EXPECT_TRUE(seg) << error;
  return seg;
}

uint16_t brd_count(driver &d) { return d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc; }

void number_by_position(driver &d, size_t count) {
  for (size_t pos = 0; pos < count; ++pos)
    d.one(phys(APWR, uint16_t(-pos), reg::STATION_ADDRESS, le16(uint16_t(0x1000 + pos))));
}

TEST(Branch, PositionsFollowThePortOrder) {
  auto seg = junction();
  driver d{*seg};
  EXPECT_EQ(brd_count(d), 4);
  number_by_position(d, 4);
  EXPECT_EQ(seg->read16(J, reg::STATION_ADDRESS), 0x1000);
  EXPECT_EQ(seg->read16(A, reg::STATION_ADDRESS), 0x1001);
  EXPECT_EQ(seg->read16(B, reg::STATION_ADDRESS), 0x1002);
  EXPECT_EQ(seg->read16(C, reg::STATION_ADDRESS), 0x1003);
  // The wiring shows in the port descriptor and the DL status.
  EXPECT_EQ(seg->read(J, reg::PORT_DESCRIPTOR, 1)[0], 0xFF);
  const uint16_t dl = seg->read16(J, reg::DL_STATUS);
  for (unsigned p : {0u, 1u, 3u}) EXPECT_TRUE(dl & reg::dl_link(p)) << "port " << p;
  EXPECT_FALSE(dl & reg::dl_link(2));
  EXPECT_TRUE(dl & reg::dl_loop_closed(2));
  EXPECT_FALSE(seg->read16(C, reg::DL_STATUS) & reg::dl_link(1));
}

TEST(Branch, PullingAPortTakesExactlyItsSubtree) {
  struct row {
    size_t slave;
    unsigned port;
    uint16_t left;
  };
  const row rows[] = {{J, 3, 3}, {J, 1, 2}, {B, 1, 3}, {A, 0, 3}, {C, 0, 3}, {B, 0, 2}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "slave " << r.slave << " port " << r.port);
    auto seg = junction();
    driver d{*seg};
    number_by_position(d, 4);
    seg->pull_link(r.slave, r.port);
    EXPECT_EQ(brd_count(d), r.left);
    seg->replug_link(r.slave, r.port);
    EXPECT_EQ(brd_count(d), 4);
    // Cable only: the subtree kept its registers.
    EXPECT_EQ(seg->read16(A, reg::STATION_ADDRESS), 0x1001);
    EXPECT_EQ(seg->read16(C, reg::STATION_ADDRESS), 0x1003);
  }
}

TEST(Branch, LinkLossShowsInDlStatusAndCounters) {
  auto seg = junction();
  driver d{*seg};
  seg->pull_link(J, 3);
  const datagram dl = d.one(phys_read(APRD, 0, reg::DL_STATUS, 2));
  EXPECT_FALSE(dl.u16() & reg::dl_link(3));
  EXPECT_TRUE(dl.u16() & reg::dl_loop_closed(3));
  EXPECT_EQ(d.one(phys_read(APRD, 0, reg::LOST_LINK + 3, 1)).data[0], 1);
  // A's port 0 lost its link too, but A is unreachable until replugged.
  seg->replug_link(J, 3);
  EXPECT_EQ(seg->read(A, reg::LOST_LINK, 1)[0], 1);
}

TEST(Branch, AutoCloseStaysClosedUntilWrittenAgain) {
  auto seg = junction();
  driver d{*seg};
  d.one(phys(APWR, 0, reg::DL_LOOP, {0x55}));
  seg->pull_link(J, 3);
  EXPECT_EQ(brd_count(d), 3);
  seg->replug_link(J, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(brd_count(d), 3) << "closed after the link returned";
  const uint16_t dl = d.one(phys_read(APRD, 0, reg::DL_STATUS, 2)).u16();
  EXPECT_TRUE(dl & reg::dl_link(3));
  EXPECT_TRUE(dl & reg::dl_loop_closed(3));
  d.one(phys(APWR, 0, reg::DL_LOOP, {0x55}));
  EXPECT_EQ(brd_count(d), 4);
  // Forced settings: closed (11) cuts port 3's branch, open (10) with no link loses the frame.
  d.one(phys(APWR, 0, reg::DL_LOOP, {0xC0}));
  EXPECT_EQ(brd_count(d), 3);
  d.one(phys(APWR, 0, reg::DL_LOOP, {0x20}));
  EXPECT_TRUE(d.run({phys_read(BRD, 0, reg::TYPE, 1)}).empty());
  seg->write(J, reg::DL_LOOP, {0x00});
  EXPECT_EQ(brd_count(d), 4);
}

TEST(Branch, PowerCycledGroupComesBackAsAfterPowerUp) {
  auto seg = junction();
  driver d{*seg};
  number_by_position(d, 4);
  const auto group = seg->subtree(J, 1);
  EXPECT_EQ(group, (std::vector<size_t>{B, C}));
  for (const uint16_t s : {AL_PREOP}) {
    d.one(phys(BWR, 0, reg::AL_CONTROL, le16(s)));
    ASSERT_TRUE(d.until16(phys_read(APRD, uint16_t(-2), reg::AL_STATUS, 2), s, 3));
  }
  seg->pull_link(J, 1);
  for (size_t s : group) seg->power(s, false);
  EXPECT_EQ(brd_count(d), 2);
  for (size_t s : group) seg->power(s, true);
  seg->replug_link(J, 1);
  EXPECT_EQ(brd_count(d), 4);
  // B and C: INIT, no station address, alias loaded from the EEPROM.
  EXPECT_EQ(d.one(phys_read(APRD, uint16_t(-2), reg::AL_STATUS, 2)).u16(), AL_INIT);
  EXPECT_EQ(d.one(phys_read(APRD, uint16_t(-2), reg::STATION_ADDRESS, 2)).u16(), 0);
  EXPECT_EQ(d.one(phys_read(APRD, uint16_t(-2), reg::STATION_ALIAS, 2)).u16(), 11);
  EXPECT_EQ(d.one(phys_read(APRD, uint16_t(-3), reg::STATION_ALIAS, 2)).u16(), 12);
  // The rest kept theirs.
  EXPECT_EQ(d.one(phys_read(FPRD, 0x1001, reg::AL_STATUS, 2)).u16(), AL_PREOP);
}

TEST(Branch, WiringErrorsNameTheSlaveAndKey) {
  const struct {
    const char *json;
    const char *says;
  } rows[] = {
      {R"({"slaves":[{"previous":{"slave":0,"port":1}}]})", "slave 0: \"previous\""},
      {R"({"slaves":[{},{},{"previous":{"slave":2,"port":3}}]})", "slave 2: \"previous\" names no earlier"},
      {R"({"slaves":[{},{},{"previous":{"slave":0,"port":1}}]})", "already uses"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.json);
    std::string error;
    const auto bus = parse_json(r.json, &error);
    ASSERT_TRUE(bus) << error;
    EXPECT_FALSE(segment::create(*bus, &error));
    EXPECT_NE(error.find(r.says), std::string::npos) << error;
  }
  for (const char *bad : {R"({"slaves":[{},{"previous":{"slave":0,"port":0}}]})",
                          R"({"slaves":[{},{"previous":{"slave":0,"port":4}}]})",
                          R"({"slaves":[{},{"previous":{"port":3}}]})"}) {
    std::string error;
    EXPECT_FALSE(parse_json(bad, &error)) << bad;
    EXPECT_NE(error.find("previous."), std::string::npos) << error;
  }
}

}  // namespace branch_test
}  // namespace

namespace {
namespace branch_test {

TEST(Branch, EniPreviousPortsBuildTheBranches) {
  std::string error;
  auto seg = segment::from_eni(RAVN_FIXTURES_DIR "/slaves/segment_junction.xml", &error);
  ASSERT_TRUE(seg) << error;
  driver d{*seg};
  EXPECT_EQ(brd_count(d), 4);
  number_by_position(d, 4);
  // The ENI lists its slaves in bus order, J, A, B, C: the selected
  // neighbour of A is J's port 3 (D), so A comes second.
  constexpr size_t eni_a = 1, eni_b = 2, eni_c = 3;
  EXPECT_EQ(seg->read16(eni_a, reg::STATION_ADDRESS), 0x1001);
  EXPECT_EQ(seg->read16(eni_b, reg::STATION_ADDRESS), 0x1002);
  EXPECT_EQ(seg->read16(eni_c, reg::STATION_ADDRESS), 0x1003);
  seg->pull_link(J, 3);
  EXPECT_EQ(brd_count(d), 3);
}

}  // namespace branch_test
}  // namespace
