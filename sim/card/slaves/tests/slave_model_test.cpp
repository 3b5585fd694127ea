// Scripted slave model: the JSON description and the ENI give the same bus,
// bad descriptions are refused, and the loop-back moves each slave's bits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <tuple>

#include "ravnsim/slave_model.h"

using namespace ravnsim::slaves;

namespace {
namespace slave_model_test {

// RAVN_FIXTURES_DIR is a macro that this file does not define, so the build has to supply it. The
// paths appended below all start with a slash, so the directory needs no trailing one.
const std::string kFixtures = RAVN_FIXTURES_DIR;

// What one slave of the fixture bus must look like. The ranges are written as bit offset, bit size
// and present flag, so {8, 16, true} is bits 8 to 23 and {0, 0, false} is a direction the slave
// does not have.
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

// Shared by the JSON and ENI checks, so a change to the main-road fixtures has to be made in every
// format and in kMainRoad together. It returns void because the ASSERT macros can only be used in
// functions that do.
void expect_main_road(const bus_description &bus) {
  // Checked before the loop, which indexes kMainRoad by the size of the parsed bus and would run
  // past the table if there were more slaves.
  ASSERT_EQ(bus.slaves.size(), std::size(kMainRoad));
  for (size_t i = 0; i < bus.slaves.size(); ++i) {
    // Adds the slave's index to any failure below, as the expectations themselves do not say which
    // slave they compare.
    SCOPED_TRACE(i);
    const slave &s = bus.slaves[i];
    EXPECT_EQ(s.fixed_addr, kMainRoad[i].fixed_addr);
    // The flag is compared as well as the numbers, because an absent range and an empty one at
    // offset 0 would otherwise look alike.
    EXPECT_EQ(s.outputs.present, kMainRoad[i].outputs.present);
    EXPECT_EQ(s.inputs.present, kMainRoad[i].inputs.present);
    EXPECT_EQ(s.outputs.bit_offset, kMainRoad[i].outputs.bit_offset);
    EXPECT_EQ(s.outputs.bit_size, kMainRoad[i].outputs.bit_size);
    EXPECT_EQ(s.inputs.bit_offset, kMainRoad[i].inputs.bit_offset);
    EXPECT_EQ(s.inputs.bit_size, kMainRoad[i].inputs.bit_size);
  }
  // The highest range in both directions is that of the last slave: offset 8 plus 16 bits ends at
  // bit 24, which makes 3 bytes.
  EXPECT_EQ(bus.output_bytes, 3u);
  EXPECT_EQ(bus.input_bytes, 3u);
  EXPECT_EQ(bus.main_cycle_us, 1000u);
}

// Loads the same bus from one JSON file and two ENI files and runs all three through
// expect_main_road. What only one of the formats is expected to give is checked separately after
// each load.
TEST(SlaveModel, JsonAndEniDescribeTheSameBus) {
  std::string error;
  const auto json = load_json_file(kFixtures + "/slaves/main_road.json", &error);
  ASSERT_TRUE(json) << error;
  expect_main_road(*json);
  // The JSON fixture turns the loop-back on, while the buses read from the ENI files below must
  // come out with it off.
  EXPECT_TRUE(json->loopback);
  // Object values are held as raw bytes under a key made from index and subindex, so the four
  // bytes are compared in stored order and not as one integer.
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
    // With a start position of 0, rfind can only match at the beginning, so this tests for a
    // prefix and leaves the rest of the string free.
    EXPECT_EQ(bus->crc.rfind("4F2C1B7A-MAIN-ROAD-", 0), 0u);
    EXPECT_FALSE(bus->loopback);
  }
}

// Each row breaks one rule of the description, and parse_json must return nothing and give a
// reason. The slave count limit is tested apart from the table because its JSON has to be
// generated.
TEST(SlaveModel, RefusesDescriptionsThatWouldLeaveTheImage) {
  struct row {
    const char *why;
    std::string json;
  };
  // The numeric rows sit on or just past a limit. The overlapping ranges are bits 0-7 and 4-11,
  // which share bits 4-7; bits 4-11 do not fit a one-byte image; 4097 is one byte over 4096; bit
  // 32768 is 4096 * 8, the first bit after such a slot; 65536 is one more than 16 bits hold. The
  // hex string "123" has an odd number of digits and so makes no whole bytes.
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
    // A fresh string for each row, so a message left by an earlier row cannot satisfy the check
    // that this one gave a reason.
    std::string error;
    EXPECT_FALSE(parse_json(r.json, &error)) << r.why;
    EXPECT_FALSE(error.empty()) << r.why;
  }

  std::string many = R"({"slaves":[)";
  // The <= makes one entry more than MODEL_MAX_SLAVES, the smallest count that must be refused.
  // The comma goes before every entry but the first, which keeps the JSON well formed so that only
  // the count is wrong.
  for (uint32_t i = 0; i <= MODEL_MAX_SLAVES; ++i) many += i ? ",{}" : "{}";
  many += "]}";
  // The error argument is left out here: callers that do not want the reason may omit it.
  EXPECT_FALSE(parse_json(many));
}

// The same limit as for JSON, reached through the ENI reader. The file is generated because its
// length depends on MODEL_MAX_SLAVES.
TEST(SlaveModel, EniWithMoreSlavesThanTheCardHoldsIsRefused) {
  // The process id keeps test processes running at the same time from writing to the same file.
  const std::string path = ::testing::TempDir() + "/many_slaves_" + std::to_string(getpid()) + ".xml";
  {
    // The stream lives in its own block so that it is flushed and closed before from_eni opens the
    // file.
    std::ofstream f(path);
    f << "<EtherCATConfig><Config>";
    // Again one slave over the limit, each with its own address.
    for (uint32_t i = 0; i <= MODEL_MAX_SLAVES; ++i)
      f << "<Slave><Info><PhysAddr>" << i << "</PhysAddr></Info></Slave>";
    f << "</Config></EtherCATConfig>";
  }
  std::string error;
  EXPECT_FALSE(from_eni(path, &error));
  // The exact text is compared to show that the count was the reason, and not some other complaint
  // about this very small ENI.
  EXPECT_EQ(error, "too many slaves");
  EXPECT_FALSE(from_eni(kFixtures + "/eni/does_not_exist.xml"));
  std::remove(path.c_str());
}

// Bit ranges are chosen so that a copy by whole bytes would fail: a moves 5 bits from offset 3 to
// offset 17, b has more input than output bits, and c has inputs only.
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
  // This bus is put together by hand and has not been through a loader, so its ranges are checked
  // here before the model gets it.
  ASSERT_TRUE(validate(bus));

  model m;
  m.set(bus);
  const uint8_t seed[4] = {0, 0xF0, 0, 0x5A};
  // These are the input values the model holds before any cycle. Bits that no loop-back writes
  // must still show them afterwards.
  m.set_inputs(seed, sizeof seed);
  const uint8_t out[2] = {0b10101000, 0xC3};
  // Starts as zeros, so the 0xF0 and 0x5A expected below can only have come from the cycle.
  uint8_t in[4] = {};
  m.cycle(out, sizeof out, in, sizeof in);
  // b: 8 bits 0xC3 at bit 0, seeded bits 8-11 (0) kept, 12-15 seed 0xF
  EXPECT_EQ(in[0], 0xC3);
  // a: bits 3-7 of out (10101) at input bits 17-21
  EXPECT_EQ((in[2] >> 1) & 0x1F, 0b10101);
  // Bits 8-11 belong to b but have no output bit to copy, and bits 12-15 belong to no slave. Both
  // keep the seed.
  EXPECT_EQ(in[1], 0xF0);
  EXPECT_EQ(in[3], 0x5A);  // c has no outputs: its seeded inputs stay

  // The buffer still holds 0xC3 in its first byte from the previous cycle. Getting 0 back shows
  // that the cycle rewrites the inputs and that the loop-back had not overwritten the seed itself.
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
  // The lookup goes from fixed address to position on the bus: 1003 is the third slave, so index
  // 2. An address no slave has gives an empty result, not an index.
  EXPECT_EQ(m.index_of_fixed(1003), 2u);
  EXPECT_FALSE(m.index_of_fixed(7));
  m.set_all_states(AL_OP);
  uint8_t state = 0;
  // with_slave passes the slave to the callback instead of returning it, so the state is copied
  // out through the capture. The return value tells whether the index exists; 4 is one past the
  // last of the four slaves.
  EXPECT_TRUE(m.with_slave(3, [&](slave &s) { state = s.state; }));
  EXPECT_EQ(state, AL_OP);
  EXPECT_FALSE(m.with_slave(4, [](slave &) {}));
}

}  // namespace slave_model_test
}  // namespace

namespace {
namespace slave_model_test {

// Covers the optional blocks of a slave description, first from a fixture file and then from short
// inline JSON, including the defaults when a block or key is missing.
TEST(SlaveModel, SegmentKeysAreRead) {
  std::string error;
  const auto bus = load_json_file(kFixtures + "/slaves/segment_line.json", &error);
  ASSERT_TRUE(bus) << error;
  ASSERT_EQ(bus->slaves.size(), 4u);
  const slave &io = bus->slaves[3];
  EXPECT_EQ(io.controller.fmmu_count, 8);
  EXPECT_EQ(io.controller.sii_read_bytes, 8);
  EXPECT_EQ(io.mailbox.out_start, 0x1000);
  EXPECT_EQ(io.mailbox.in_size, 128);
  EXPECT_EQ(io.mailbox.protocols, 0x04);
  EXPECT_EQ(io.process_data.outputs.start, 0x1100);
  EXPECT_EQ(io.process_data.outputs.control, 0x64);
  EXPECT_EQ(io.process_data.inputs.size, 2);
  EXPECT_EQ(io.application.inputs, input_mode::loopback);
  // The delay is kept in nanoseconds, so this is 2 ms.
  EXPECT_EQ(io.application.transition_delay_ns, 2000000u);
  EXPECT_EQ(io.application.identification, 0x42);
  EXPECT_EQ(io.delays.cable_ns, 25u);
  EXPECT_EQ(bus->slaves[0].controller.ram_kib, 1);
  EXPECT_EQ(bus->slaves[1].application.inputs, input_mode::counter);

  // Numbers may be given as strings, in hex with 0x or in decimal. The two letters of the
  // transition split into a from and a to state, so "SO" means SAFEOP to OP.
  const auto refusing = parse_json(
      R"({"slaves":[{"application":{"refuse":{"transition":"SO","code":"0x001D"}},
                     "esc":{"dc":"64"},"mailbox":{"protocols":"0x0C"}}]})", &error);
  ASSERT_TRUE(refusing) << error;
  EXPECT_EQ(refusing->slaves[0].application.refuse_from, AL_SAFEOP);
  EXPECT_EQ(refusing->slaves[0].application.refuse_to, AL_OP);
  EXPECT_EQ(refusing->slaves[0].application.refuse_code, 0x1D);
  EXPECT_EQ(refusing->slaves[0].controller.dc_width, 64);
  EXPECT_EQ(refusing->slaves[0].mailbox.protocols, 0x0C);
  // A block that is not in the JSON leaves its present flag false.
  EXPECT_FALSE(refusing->slaves[0].eoe.present);

  // Upper and lower case hex digits are mixed on purpose; both must be accepted.
  const auto eoe = parse_json(R"({"slaves":[{"eoe":{"mac":"02:1a:00:00:FF:03"}}]})", &error);
  ASSERT_TRUE(eoe) << error;
  EXPECT_TRUE(eoe->slaves[0].eoe.present);
  EXPECT_EQ(eoe->slaves[0].eoe.mac, (std::array<uint8_t, 6>{0x02, 0x1A, 0x00, 0x00, 0xFF, 0x03}));

  // The port list mixes a plain number with a hex string, and the net id uses 255, the largest
  // value a byte can hold. The second drive gives only an index and an empty value, to show what
  // is optional.
  const auto servers = parse_json(
      R"({"slaves":[{"aoe":{"net_id":"5.10.20.30.1.255","ports":[300,"0x8000"],
                            "store":[{"group":"0x4020","offset":8,"hex":"0102"}]},
                     "soe":{"drives":[{"drive":0,"idns":[{"idn":32,"hex":"0a00","access":"rw","name":"Mode",
                                        "unit":"mm","attribute":"0x00050002","data_state":1,
                                        "min_hex":"0000","max_hex":"ff00"}]},
                                      {"drive":7,"idns":[{"idn":"0x8001","hex":""}]}]}}]})", &error);
  ASSERT_TRUE(servers) << error;
  const aoe_config &aoe = servers->slaves[0].aoe;
  EXPECT_TRUE(aoe.present);
  EXPECT_EQ(aoe.net_id, (std::array<uint8_t, 6>{5, 10, 20, 30, 1, 255}));
  EXPECT_EQ(aoe.ports, (std::vector<uint16_t>{300, 0x8000}));
  ASSERT_EQ(aoe.store.size(), 1u);
  EXPECT_EQ(aoe.store[0].group, 0x4020u);
  EXPECT_EQ(aoe.store[0].offset, 8u);
  EXPECT_EQ(aoe.store[0].value, (std::vector<uint8_t>{1, 2}));
  // The entries of all drives end up in one flat list, each carrying its drive number, so two
  // drives with one entry each give two elements.
  const std::vector<soe_idn> &idns = servers->slaves[0].soe.idns;
  ASSERT_EQ(idns.size(), 2u);
  EXPECT_EQ(idns[0].drive, 0);
  EXPECT_EQ(idns[0].idn, 32);
  EXPECT_TRUE(idns[0].writable);
  EXPECT_EQ(idns[0].name, "Mode");
  EXPECT_EQ(idns[0].unit, "mm");
  EXPECT_EQ(idns[0].attribute, 0x00050002u);
  EXPECT_EQ(idns[0].data_state, 1);
  // The hex text is taken byte by byte from the left with no swapping: "0a00" becomes 0x0A, 0x00.
  EXPECT_EQ(idns[0].value, (std::vector<uint8_t>{0x0A, 0x00}));
  EXPECT_EQ(idns[0].maximum, (std::vector<uint8_t>{0xFF, 0x00}));
  EXPECT_EQ(idns[1].drive, 7);
  EXPECT_EQ(idns[1].idn, 0x8001);
  EXPECT_FALSE(idns[1].writable) << "read-only unless told";
  // Uses the earlier description, which has an eoe block but no aoe block.
  EXPECT_FALSE(eoe->slaves[0].aoe.present);

  // The first start time needs more than 32 bits even though that slave's clock width is 32. The
  // second fits 32 bits unsigned but not signed, as 4000000000 is above 2147483647.
  const auto clocked = parse_json(
      R"({"slaves":[{"esc":{"dc":"32"},"delays":{"processing_ns":40},
                     "dc":{"drift_ppm":-12.5,"start_ns":"0x123456789abc","needs_sync":true}},
                    {"esc":{"dc":"64"},"dc":{"start_ns":4000000000}}]})", &error);
  ASSERT_TRUE(clocked) << error;
  EXPECT_EQ(clocked->slaves[0].delays.processing_ns, 40u);
  // Drift is written in ppm but stored as whole ppb, a factor of 1000, so -12.5 becomes -12500
  // without losing the fraction.
  EXPECT_EQ(clocked->slaves[0].dc.drift_ppb, -12500);
  EXPECT_EQ(clocked->slaves[0].dc.start_ns, 0x123456789abcu);
  EXPECT_TRUE(clocked->slaves[0].dc.needs_sync);
  EXPECT_EQ(clocked->slaves[1].dc.start_ns, 4000000000u);
  EXPECT_FALSE(clocked->slaves[1].dc.needs_sync);
}

// A file's content comes either from literal hex or from a size and a seed. The contents are kept
// in one map and the access rules in another, both under the file name.
TEST(SlaveModel, FoEFilesAndVoEOptionsFromTheDescription) {
  std::string error;
  const auto bus = parse_json(R"({"slaves":[{"foe":{"size_limit":4096,"files":[
      {"name":"a.bin","hex":"0102ff"},
      {"name":"fw.efw","size":1000,"seed":7,"password":"0x1234","read_only":true,"bootstrap_only":true}]},
      "voe":{"echo":true}}, {"name":"plain"}]})",
                              &error);
  ASSERT_TRUE(bus) << error;
  const slave &s = bus->slaves[0];
  EXPECT_TRUE(s.foe_options.present);
  EXPECT_EQ(s.foe_options.size_limit, 4096u);
  EXPECT_EQ(s.foe.at("a.bin"), (std::vector<uint8_t>{1, 2, 0xFF}));
  EXPECT_EQ(s.foe.at("fw.efw"), foe_seeded_content(1000, 7));
  // Rules exist for this file too although its JSON gives none; they hold the defaults of password
  // 0 and not read-only.
  EXPECT_EQ(s.foe_options.rules.at("a.bin").password, 0u);
  EXPECT_FALSE(s.foe_options.rules.at("a.bin").read_only);
  const foe_file_rules &fw = s.foe_options.rules.at("fw.efw");
  EXPECT_EQ(fw.password, 0x1234u);
  EXPECT_TRUE(fw.read_only);
  EXPECT_TRUE(fw.bootstrap_only);
  EXPECT_TRUE(s.voe.present);
  EXPECT_TRUE(s.voe.echo);
  EXPECT_FALSE(bus->slaves[1].foe_options.present);
  EXPECT_FALSE(bus->slaves[1].voe.present);
  // The seeded content is fixed by the seed alone, and seed 0 is not all zeros.
  EXPECT_EQ(foe_seeded_content(16, 0), foe_seeded_content(16, 1));
  // Seeds 0 and 1 give the same bytes, so the check that different seeds give different content
  // has to use another pair.
  EXPECT_NE(foe_seeded_content(16, 7), foe_seeded_content(16, 8));
  EXPECT_EQ(foe_seeded_content(1000, 7).size(), 1000u);
}

// Errors must let a user find the bad value in a long description, so besides the refusal this
// checks that the message gives the slave's position and the dotted path of the key.
TEST(SlaveModel, BadSegmentValuesNameTheSlaveAndTheKey) {
  struct row {
    const char *slave;  // the slave's JSON
    const char *key;    // the key the error must name
  };
  // Some rows blame a key other than the one written: a dc block without a clock width is reported
  // as esc.dc, and a file with no name gives the same key as one with an empty name. Limits are
  // also tested from outside: 0x10000 and 70000 exceed 16 bits, the long start_ns exceeds 64 bits,
  // and drive 8 is refused where SegmentKeysAreRead accepts 7. The repeated idn within one drive
  // is refused as a duplicate.
  const row rows[] = {
      {R"({"name":"x","esc":{"ram_kib":99}})", "esc.ram_kib"},
      {R"({"esc":{"dc":"16"}})", "esc.dc"},
      {R"({"esc":{"sii_read_bytes":6}})", "esc.sii_read_bytes"},
      {R"({"esc":7})", "esc"},
      {R"({"mailbox":{"protocols":["CoE","XoE"]}})", "mailbox.protocols"},
      {R"({"mailbox":{"out_start":"0x10000"}})", "mailbox.out_start"},
      {R"({"process_data":{"outputs":{"start":"x"}}})", "process_data.outputs.start"},
      {R"({"process_data":{"inputs":3}})", "process_data.inputs"},
      {R"({"application":{"inputs":"random"}})", "application.inputs"},
      {R"({"application":{"op_needs_outputs":"yes"}})", "application.op_needs_outputs"},
      {R"({"application":{"refuse":{"transition":"XY","code":1}}})", "application.refuse.transition"},
      {R"({"application":{"refuse":{"transition":"PS","code":-1}}})", "application.refuse.code"},
      {R"({"delays":{"cable_ns":-5}})", "delays.cable_ns"},
      {R"({"delays":{"processing_ns":"soon"}})", "delays.processing_ns"},
      {R"({"dc":{"drift_ppm":10}})", "esc.dc"},
      {R"({"esc":{"dc":"32"},"dc":{"drift_ppm":1001}})", "dc.drift_ppm"},
      {R"({"esc":{"dc":"32"},"dc":{"start_ns":-1}})", "dc.start_ns"},
      {R"({"esc":{"dc":"32"},"dc":{"start_ns":"0x1ffffffffffffffff"}})", "dc.start_ns"},
      {R"({"esc":{"dc":"64"},"dc":{"needs_sync":1}})", "dc.needs_sync"},
      {R"({"esc":{"dc":"64"},"dc":[]})", "dc"},
      {R"({"eoe":{"mac":"02:00:00:00:00"}})", "eoe.mac"},
      {R"({"eoe":{"mac":"02-00-00-00-00-01"}})", "eoe.mac"},
      {R"({"eoe":{"mac":"02:00:00:00:00:0g"}})", "eoe.mac"},
      {R"({"eoe":{}})", "eoe.mac"},
      {R"({"eoe":3})", "eoe"},
      {R"({"foe":[]})", "foe"},
      {R"({"foe":{"size_limit":-1}})", "foe.size_limit"},
      {R"({"foe":{"files":{}}})", "foe.files"},
      {R"({"foe":{"files":[{"hex":"00"}]}})", "foe.files.name"},
      {R"({"foe":{"files":[{"name":""}]}})", "foe.files.name"},
      {R"({"foe":{"files":[{"name":"a","hex":"0g"}]}})", "foe.files.hex"},
      {R"({"foe":{"files":[{"name":"a","size":"0x2000000"}]}})", "foe.files.size"},
      {R"({"foe":{"files":[{"name":"a","seed":"x"}]}})", "foe.files.seed"},
      {R"({"foe":{"files":[{"name":"a","password":-2}]}})", "foe.files.password"},
      {R"({"foe":{"files":[{"name":"a","read_only":1}]}})", "foe.files.read_only"},
      {R"({"foe":{"files":[{"name":"a","bootstrap_only":"yes"}]}})", "foe.files.bootstrap_only"},
      {R"({"voe":{"echo":"on"}})", "voe.echo"},
      {R"({"voe":true})", "voe"},
      {R"({"aoe":{"net_id":"5.10.20.30.1"}})", "aoe.net_id"},
      {R"({"aoe":{"net_id":"5.10.256.30.1.1"}})", "aoe.net_id"},
      {R"({"aoe":{"net_id":"5.10..30.1.1"}})", "aoe.net_id"},
      {R"({"aoe":{"ports":[70000]}})", "aoe.ports"},
      {R"({"aoe":{"ports":300}})", "aoe.ports"},
      {R"({"aoe":{"store":[{"group":1,"offset":-1,"hex":"00"}]}})", "aoe.store.offset"},
      {R"({"aoe":{"store":[{"group":1,"offset":0,"hex":"0"}]}})", "aoe.store.hex"},
      {R"({"aoe":{"store":[3]}})", "aoe.store"},
      {R"({"aoe":[]})", "aoe"},
      {R"({"soe":{"drives":[{"drive":8,"idns":[]}]}})", "soe.drives.drive"},
      {R"({"soe":{"drives":{}}})", "soe.drives"},
      {R"({"soe":{"drives":[{"drive":0,"idns":[{"hex":"00"}]}]}})", "soe.idns.idn"},
      {R"({"soe":{"drives":[{"drive":0,"idns":[{"idn":70000}]}]}})", "soe.idns.idn"},
      {R"({"soe":{"drives":[{"drive":0,"idns":[{"idn":1},{"idn":1}]}]}})", "soe.idns.idn"},
      {R"({"soe":{"drives":[{"drive":0,"idns":[{"idn":1,"hex":"zz"}]}]}})", "soe.idns.hex"},
      {R"({"soe":{"drives":[{"drive":0,"idns":[{"idn":1,"access":"wo"}]}]}})", "soe.idns.access"},
      {R"({"soe":{"drives":[{"drive":0,"idns":[{"idn":1,"name":5}]}]}})", "soe.idns.name"},
      {R"({"soe":{"drives":[{"drive":0,"idns":[{"idn":1,"attribute":"big"}]}]}})", "soe.idns.attribute"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.slave);
    std::string error;
    // A valid slave goes first, so the bad one is at index 1 and a message that always named the
    // first slave would fail.
    const std::string json = std::string(R"({"slaves":[{"name":"ok"},)") + r.slave + "]}";
    EXPECT_FALSE(parse_json(json, &error));
    // Slaves are counted from 0 in messages, so the second one is "slave 1", and the message has
    // to begin with it.
    EXPECT_EQ(error.rfind("slave 1", 0), 0u) << error;
    // The quotes are part of the search text. Without them the key "dc" would also be found inside
    // "esc.dc" or "dc.start_ns".
    EXPECT_NE(error.find(std::string("\"") + r.key + "\""), std::string::npos) << error;
  }
}

// Reads one fully described slave and one with little more than a name and an address, so both the
// mapping of the ENI elements and the defaults for missing ones are checked.
TEST(SlaveModel, EniGivesMailboxSyncManagersAndAlias) {
  const std::string path = ::testing::TempDir() + "/segment_slaves_" + std::to_string(getpid()) + ".xml";
  {
    // As above, the block closes the file before it is read.
    std::ofstream f(path);
    f << R"(<?xml version="1.0" encoding="utf-8"?>
<EtherCATConfig Version="1.3"><Config>
  <Slave Alias="#x0102">
    <Info><Name>io</Name><PhysAddr>1001</PhysAddr><VendorId>2</VendorId>
      <ProductCode>#x1234</ProductCode><RevisionNo>1</RevisionNo><SerialNo>7</SerialNo></Info>
    <ProcessData>
      <Send><BitStart>0</BitStart><BitLength>16</BitLength></Send>
      <Recv><BitStart>0</BitStart><BitLength>16</BitLength></Recv>
      <Sm2><Type>Outputs</Type><DefaultSize>2</DefaultSize><StartAddress>#x1100</StartAddress>
        <ControlByte>#x64</ControlByte><Enable>1</Enable><Pdo>#x1600</Pdo></Sm2>
      <Sm3><Type>Inputs</Type><DefaultSize>2</DefaultSize><StartAddress>#x1180</StartAddress>
        <ControlByte>#x20</ControlByte><Enable>1</Enable><Pdo>#x1a00</Pdo></Sm3>
      <RxPdo Fixed="1" Sm="2"><Index>#x1600</Index><Name>Out</Name>
        <Entry><Index>#x7000</Index><SubIndex>1</SubIndex><BitLen>16</BitLen><Name>Word</Name>
          <DataType>UINT</DataType></Entry></RxPdo>
      <TxPdo><Index>#x1a01</Index><Name>Spare</Name><Entry><Index>0</Index><BitLen>8</BitLen></Entry></TxPdo>
    </ProcessData>
    <Mailbox DataLinkLayer="true">
      <Send><Start>#x1000</Start><Length>128</Length></Send>
      <Recv><Start>#x1080</Start><Length>128</Length><PollTime>20</PollTime></Recv>
      <Bootstrap><Send><Start>#x1000</Start><Length>244</Length></Send>
        <Recv><Start>#x1400</Start><Length>244</Length></Recv></Bootstrap>
      <Protocol>CoE</Protocol><Protocol>FoE</Protocol>
      <CoE><InitCmds/></CoE>
    </Mailbox>
  </Slave>
  <Slave><Info><Name>coupler</Name><PhysAddr>1002</PhysAddr></Info></Slave>
</Config></EtherCATConfig>)";
  }
  std::string error;
  const auto bus = from_eni(path, &error);
  // Removed before the first ASSERT, which would leave the test on failure and so leave the file
  // behind.
  std::remove(path.c_str());
  ASSERT_TRUE(bus) << error;
  ASSERT_EQ(bus->slaves.size(), 2u);
  const slave &s = bus->slaves[0];
  // ENI files write hex with a #x prefix, here on an attribute; the elements below use it as well.
  EXPECT_EQ(s.alias, 0x0102);
  EXPECT_EQ(s.serial_no, 7u);
  // Send and Recv are named from the master's side: what it sends goes to the slave's out mailbox,
  // and what it receives comes from the in mailbox. The Bootstrap pair is mapped the same way.
  EXPECT_EQ(s.mailbox.out_start, 0x1000);
  EXPECT_EQ(s.mailbox.out_size, 128);
  EXPECT_EQ(s.mailbox.in_start, 0x1080);
  EXPECT_EQ(s.mailbox.in_size, 128);
  EXPECT_EQ(s.mailbox.boot_out_size, 244);
  EXPECT_EQ(s.mailbox.boot_in_start, 0x1400);
  // Each Protocol element sets one bit: CoE is 0x04 and FoE is 0x08, together 0x0C.
  EXPECT_EQ(s.mailbox.protocols, 0x04 | 0x08);
  EXPECT_EQ(s.process_data.outputs.start, 0x1100);
  EXPECT_EQ(s.process_data.outputs.size, 2);
  EXPECT_EQ(s.process_data.outputs.control, 0x64);
  EXPECT_EQ(s.process_data.inputs.start, 0x1180);
  EXPECT_EQ(s.process_data.inputs.control, 0x20);
  ASSERT_EQ(s.rx_pdos.size(), 1u);
  EXPECT_EQ(s.rx_pdos[0].index, 0x1600);
  EXPECT_EQ(s.rx_pdos[0].sm, 2);
  EXPECT_TRUE(s.rx_pdos[0].fixed);
  EXPECT_EQ(s.rx_pdos[0].name, "Out");
  ASSERT_EQ(s.rx_pdos[0].entries.size(), 1u);
  const pdo_entry &word = s.rx_pdos[0].entries[0];
  // Comparing tuples checks the whole entry at once. The expected values are given explicit types
  // to match the fields.
  EXPECT_EQ(std::tuple(word.index, word.subindex, word.bit_length, word.data_type, word.name),
            std::tuple(uint16_t{0x7000}, uint8_t{1}, uint8_t{16}, data_type_by_name("UINT"), std::string("Word")));
  ASSERT_EQ(s.tx_pdos.size(), 1u);
  // The TxPdo has no Sm attribute. 0xFF marks that, since 0 would be a valid sync manager number.
  EXPECT_EQ(s.tx_pdos[0].sm, 0xFF);  // not assigned
  EXPECT_FALSE(s.tx_pdos[0].fixed);
  // An entry with index 0 and no SubIndex is still kept, because its 8 bits count towards the
  // layout of the PDO.
  ASSERT_EQ(s.tx_pdos[0].entries.size(), 1u);
  EXPECT_EQ(s.tx_pdos[0].entries[0].bit_length, 8);
  // With no ProcessData, Mailbox or Alias in the ENI, the second slave must have empty lists and
  // zeros.
  EXPECT_TRUE(bus->slaves[1].rx_pdos.empty());
  EXPECT_EQ(bus->slaves[1].alias, 0);
  EXPECT_EQ(bus->slaves[1].mailbox.out_size, 0);
  // The main-road ENI has a mailbox on its last slave.
  const auto road = from_eni(kFixtures + "/eni/main_road.xml", &error);
  ASSERT_TRUE(road) << error;
  EXPECT_EQ(road->slaves[3].mailbox.in_start, 0x1080);
  EXPECT_EQ(road->slaves[3].mailbox.protocols, 0x04);
}

}  // namespace slave_model_test
}  // namespace
