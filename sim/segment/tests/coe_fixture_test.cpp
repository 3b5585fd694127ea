// The CoE slave description beside the mailbox ENI describes the same bus:
// identity, addresses and mailbox areas cannot drift apart.
#include <gtest/gtest.h>

#include "ravnsim/segment/segment.h"
#include "ravnsim/slave_model.h"

using namespace ravnsim::slaves;

namespace {
namespace coe_fixture_test {

const std::string kFixtures = RAVN_FIXTURES_DIR;

void expect_same_slaves(const bus_description &json, const bus_description &eni) {
  ASSERT_EQ(json.slaves.size(), eni.slaves.size());
  for (size_t i = 0; i < eni.slaves.size(); ++i) {
    SCOPED_TRACE(i);
    const slave &j = json.slaves[i];
    const slave &e = eni.slaves[i];
    EXPECT_EQ(j.name, e.name);
    EXPECT_EQ(j.fixed_addr, e.fixed_addr);
    EXPECT_EQ(j.alias, e.alias);
    EXPECT_EQ(j.vendor_id, e.vendor_id);
    EXPECT_EQ(j.product_code, e.product_code);
    EXPECT_EQ(j.revision_no, e.revision_no);
    EXPECT_EQ(j.serial_no, e.serial_no);
    const mailbox_config &a = j.mailbox, &b = e.mailbox;
    EXPECT_EQ(a.out_start, b.out_start);
    EXPECT_EQ(a.out_size, b.out_size);
    EXPECT_EQ(a.in_start, b.in_start);
    EXPECT_EQ(a.in_size, b.in_size);
    EXPECT_EQ(a.protocols, b.protocols);
    EXPECT_EQ(j.process_data.outputs.size, e.process_data.outputs.size);
    EXPECT_EQ(j.process_data.inputs.size, e.process_data.inputs.size);
    EXPECT_EQ(j.outputs.bit_size, e.outputs.bit_size);
    EXPECT_EQ(j.inputs.bit_size, e.inputs.bit_size);
  }
}

TEST(CoEFixture, TheDescriptionMatchesTheEni) {
  std::string error;
  const auto json = load_json_file(kFixtures + "/slaves/coe_objects.json", &error);
  ASSERT_TRUE(json) << error;
  const auto eni = from_eni(kFixtures + "/eni/mailbox_sizes.xml", &error);
  ASSERT_TRUE(eni) << error;
  expect_same_slaves(*json, *eni);
  // Both CoE slaves carry the dictionary the wire tests use.
  auto seg = ravnsim::segment::segment::create(*json, &error);
  ASSERT_TRUE(seg) << error;
  for (size_t s : {1u, 2u}) {
    EXPECT_EQ(seg->coe_value(s, 0x2005, 0).value_or(std::vector<uint8_t>{}).size(), 3000u);
    EXPECT_EQ(seg->coe_value(s, 0x2004, 0).value_or(std::vector<uint8_t>{}).size(), 100u);
    EXPECT_EQ(seg->coe_value(s, 0x2010, 0), std::vector<uint8_t>{4});
  }
  EXPECT_FALSE(seg->coe_value(0, 0x1018, 1)) << "the coupler has no mailbox";
}

// The demo's bus: the description r5sim serves and the ENI the master runs
// agree on every slave, both images and the CRC; the CoE slave's dictionary
// holds the identity the ENI names and the objects the demo and the init
// commands write.
TEST(CoEFixture, TheMainRoadDescriptionMatchesItsEni) {
  std::string error;
  const auto json = load_json_file(kFixtures + "/slaves/main_road_coe.json", &error);
  ASSERT_TRUE(json) << error;
  const auto eni = from_eni(kFixtures + "/eni/main_road_coe.xml", &error);
  ASSERT_TRUE(eni) << error;
  expect_same_slaves(*json, *eni);
  for (size_t i = 0; i < eni->slaves.size(); ++i) {
    SCOPED_TRACE(i);
    const slave &j = json->slaves[i], &e = eni->slaves[i];
    EXPECT_EQ(j.outputs.present, e.outputs.present);
    EXPECT_EQ(j.inputs.present, e.inputs.present);
    EXPECT_EQ(j.outputs.bit_offset, e.outputs.bit_offset);
    EXPECT_EQ(j.inputs.bit_offset, e.inputs.bit_offset);
    EXPECT_EQ(j.process_data.outputs.start, e.process_data.outputs.start);
    EXPECT_EQ(j.process_data.inputs.start, e.process_data.inputs.start);
    EXPECT_EQ(j.process_data.outputs.control, e.process_data.outputs.control);
    EXPECT_EQ(j.process_data.inputs.control, e.process_data.inputs.control);
  }
  EXPECT_EQ(json->output_bytes, eni->output_bytes);
  EXPECT_EQ(json->input_bytes, eni->input_bytes);
  EXPECT_EQ(json->main_cycle_us, eni->main_cycle_us);
  EXPECT_EQ(json->crc, eni->crc);

  auto seg = ravnsim::segment::segment::create(*json, &error);
  ASSERT_TRUE(seg) << error;
  constexpr size_t kCoE = 4;
  const slave &coe = eni->slaves[kCoE];
  const uint32_t identity[] = {coe.vendor_id, coe.product_code, coe.revision_no, coe.serial_no};
  for (uint8_t sub = 1; sub <= 4; ++sub) {
    const uint32_t v = identity[sub - 1];
    EXPECT_EQ(seg->coe_value(kCoE, 0x1018, sub),
              (std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}))
        << int(sub);
  }
  EXPECT_EQ(seg->coe_value(kCoE, 0x2000, 1).value_or(std::vector<uint8_t>{}).size(), 4u);
  for (uint16_t assign : {0x1C12, 0x1C13}) EXPECT_TRUE(seg->coe_value(kCoE, assign, 1)) << assign;
  EXPECT_TRUE(ravnsim::segment::segment::from_eni(kFixtures + "/eni/main_road_coe.xml", &error)) << error;
}

// A master reads 0x1C00 first to learn the PDO assignment by CoE: the types
// of the slave's sync managers, then per process-data sync manager its
// assigned PDOs, as the SII gives them; an ENI's own assignment wins.
TEST(CoEFixture, SyncManagerObjectsFollowTheSyncManagers) {
  using bytes = std::vector<uint8_t>;
  std::string error;
  const auto line = ravnsim::segment::segment::from_json_file(kFixtures + "/slaves/segment_line.json", &error);
  ASSERT_TRUE(line) << error;
  const size_t io = 3;  // mailbox and 16/16 process data
  EXPECT_EQ(line->coe_value(io, 0x1C00, 0), bytes{4});
  for (uint8_t sm = 0; sm < 4; ++sm) EXPECT_EQ(line->coe_value(io, 0x1C00, sm + 1), bytes{uint8_t(sm + 1)}) << +sm;
  EXPECT_EQ(line->coe_value(io, 0x1C10, 0), bytes{0}) << "a mailbox sync manager has no PDOs";
  EXPECT_EQ(line->coe_value(io, 0x1C11, 0), bytes{0});
  // Sizes without bit ranges: the SII names no PDO for them.
  EXPECT_EQ(line->coe_value(io, 0x1C12, 0), bytes{0});
  EXPECT_EQ(line->coe_value(io, 0x1C13, 0), bytes{0});
  EXPECT_FALSE(line->coe_value(io, 0x1C14, 0));

  const auto road = ravnsim::segment::segment::from_eni(kFixtures + "/eni/main_road_coe.xml", &error);
  ASSERT_TRUE(road) << error;
  EXPECT_EQ(road->coe_value(4, 0x1C00, 0), bytes{4});
  EXPECT_EQ(road->coe_value(4, 0x1C12, 0), bytes{1});
  EXPECT_EQ(road->coe_value(4, 0x1C12, 1), (bytes{0x00, 0x16}));
  EXPECT_FALSE(road->coe_value(4, 0x1C12, 2));
}

}  // namespace coe_fixture_test
}  // namespace
