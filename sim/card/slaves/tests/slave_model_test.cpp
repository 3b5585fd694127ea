// Scripted slave model: the JSON description and the ENI give the same bus,
// bad descriptions are refused, and the loop-back moves each slave's bits.
#include <gtest/gtest.h>

#include <fstream>

#include "ravnsim/slave_model.h"

using namespace ravnsim::slaves;

namespace {

const std::string kFixtures = RAVN_FIXTURES_DIR;

struct expected_slave {
  uint16_t fixed_addr;
  bit_range outputs, inputs;
};

// The four slaves of the main-road fixtures.
const expected_slave kMainRoad[] = {
    {1001, {0, 0, false}, {0, 0, false}},
    {1002, {0, 4, true}, {0, 0, false}},
    {1003, {0, 0, false}, {0, 4, true}},
    {1004, {8, 16, true}, {8, 16, true}},
};

void expect_main_road(const bus_description &bus) {
  ASSERT_EQ(bus.slaves.size(), std::size(kMainRoad));
  for (size_t i = 0; i < bus.slaves.size(); ++i) {
    SCOPED_TRACE(i);
    const slave &s = bus.slaves[i];
    EXPECT_EQ(s.fixed_addr, kMainRoad[i].fixed_addr);
    EXPECT_EQ(s.outputs.present, kMainRoad[i].outputs.present);
    EXPECT_EQ(s.inputs.present, kMainRoad[i].inputs.present);
    EXPECT_EQ(s.outputs.bit_offset, kMainRoad[i].outputs.bit_offset);
    EXPECT_EQ(s.outputs.bit_size, kMainRoad[i].outputs.bit_size);
    EXPECT_EQ(s.inputs.bit_offset, kMainRoad[i].inputs.bit_offset);
    EXPECT_EQ(s.inputs.bit_size, kMainRoad[i].inputs.bit_size);
  }
  EXPECT_EQ(bus.output_bytes, 3u);
  EXPECT_EQ(bus.input_bytes, 3u);
  EXPECT_EQ(bus.main_cycle_us, 1000u);
}

TEST(SlaveModel, JsonAndEniDescribeTheSameBus) {
  std::string error;
  const auto json = load_json_file(kFixtures + "/slaves/main_road.json", &error);
  ASSERT_TRUE(json) << error;
  expect_main_road(*json);
  EXPECT_TRUE(json->loopback);
  EXPECT_EQ(json->slaves[3].od.at(slave::od_key(0x1000, 0)),
            (std::vector<uint8_t>{0x92, 0x01, 0x00, 0x00}));
  EXPECT_EQ(json->slaves[3].props.at("kind"), "loop");
  EXPECT_EQ(json->slaves[3].vendor_id, 0x0a5au);

  for (const char *eni : {"/eni/main_road.xml", "/eni/main_road_map.xml"}) {
    SCOPED_TRACE(eni);
    const auto bus = from_eni(kFixtures + eni, &error);
    ASSERT_TRUE(bus) << error;
    expect_main_road(*bus);
    EXPECT_EQ(bus->slaves[1].name, "Term 2 (EL2004)");
    EXPECT_EQ(bus->slaves[1].product_code, 0x07d43052u);
    EXPECT_EQ(bus->crc.rfind("4F2C1B7A-MAIN-ROAD-", 0), 0u);
    EXPECT_FALSE(bus->loopback);
  }
}

TEST(SlaveModel, RefusesDescriptionsThatWouldLeaveTheImage) {
  struct row {
    const char *why;
    std::string json;
  };
  const row rows[] = {
      {"overlap", R"({"slaves":[{"outputs":{"bit_offset":0,"bit_size":8}},
                                 {"outputs":{"bit_offset":4,"bit_size":8}}]})"},
      {"past image", R"({"output_bytes":1,"slaves":[{"outputs":{"bit_offset":4,"bit_size":8}}]})"},
      {"image above a slot", R"({"input_bytes":4097})"},
      {"range above a slot", R"({"slaves":[{"inputs":{"bit_offset":32768,"bit_size":1}}]})"},
      {"address not 16 bits", R"({"slaves":[{"fixed_addr":65536}]})"},
      {"not a number", R"({"slaves":[{"fixed_addr":"x12"}]})"},
      {"negative", R"({"cycle_us":-1})"},
      {"zero cycle", R"({"cycle_us":0})"},
      {"bad od", R"({"slaves":[{"od":[{"index":1,"hex":"123"}]}]})"},
      {"not json", "{"},
  };
  for (const row &r : rows) {
    std::string error;
    EXPECT_FALSE(parse_json(r.json, &error)) << r.why;
    EXPECT_FALSE(error.empty()) << r.why;
  }

  std::string many = R"({"slaves":[)";
  for (uint32_t i = 0; i <= MODEL_MAX_SLAVES; ++i) many += i ? ",{}" : "{}";
  many += "]}";
  EXPECT_FALSE(parse_json(many));
}

TEST(SlaveModel, EniWithMoreSlavesThanTheCardHoldsIsRefused) {
  const std::string path = ::testing::TempDir() + "/many_slaves.xml";
  {
    std::ofstream f(path);
    f << "<EtherCATConfig><Config>";
    for (uint32_t i = 0; i <= MODEL_MAX_SLAVES; ++i)
      f << "<Slave><Info><PhysAddr>" << i << "</PhysAddr></Info></Slave>";
    f << "</Config></EtherCATConfig>";
  }
  std::string error;
  EXPECT_FALSE(from_eni(path, &error));
  EXPECT_EQ(error, "too many slaves");
  EXPECT_FALSE(from_eni(kFixtures + "/eni/does_not_exist.xml"));
}

TEST(SlaveModel, LoopBackCopiesEachSlavesBits) {
  bus_description bus;
  slave a, b, c;
  a.outputs = {3, 5};   // misaligned
  a.inputs = {17, 5};
  b.outputs = {8, 8};
  b.inputs = {0, 12};   // more input than output bits: the rest stays seeded
  c.outputs = {0, 0, false};
  c.inputs = {24, 8};
  bus.slaves = {a, b, c};
  bus.loopback = true;
  ASSERT_TRUE(validate(bus));

  model m;
  m.set(bus);
  const uint8_t seed[4] = {0, 0xF0, 0, 0x5A};
  m.set_inputs(seed, sizeof seed);
  const uint8_t out[2] = {0b10101000, 0xC3};
  uint8_t in[4] = {};
  m.cycle(out, sizeof out, in, sizeof in);
  // b: 8 bits 0xC3 at bit 0, seeded bits 8-11 (0) kept, 12-15 seed 0xF
  EXPECT_EQ(in[0], 0xC3);
  // a: bits 3-7 of out (10101) at input bits 17-21
  EXPECT_EQ((in[2] >> 1) & 0x1F, 0b10101);
  EXPECT_EQ(in[1], 0xF0);
  EXPECT_EQ(in[3], 0x5A);  // c has no outputs: its seeded inputs stay

  m.set_loopback(false);
  m.cycle(out, sizeof out, in, sizeof in);
  EXPECT_EQ(in[0], 0);
  EXPECT_EQ(in[3], 0x5A);
}

TEST(SlaveModel, StatesAndLookups) {
  model m;
  EXPECT_TRUE(m.empty());
  const auto bus = load_json_file(kFixtures + "/slaves/main_road.json");
  ASSERT_TRUE(bus);
  m.set(*bus);
  EXPECT_EQ(m.slave_count(), 4u);
  EXPECT_EQ(m.index_of_fixed(1003), 2u);
  EXPECT_FALSE(m.index_of_fixed(7));
  m.set_all_states(AL_OP);
  uint8_t state = 0;
  EXPECT_TRUE(m.with_slave(3, [&](slave &s) { state = s.state; }));
  EXPECT_EQ(state, AL_OP);
  EXPECT_FALSE(m.with_slave(4, [](slave &) {}));
}

}  // namespace
