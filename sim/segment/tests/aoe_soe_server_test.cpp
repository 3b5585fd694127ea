// The ADS and SoE servers a slave description gets, driven through frames
// as a master drives them: answers byte for byte, the CoE dictionary and the
// plain store behind ADS, fragments both ways, errors and injected faults.
#include <gtest/gtest.h>

#include "frame_builder.h"
#include "ravnsim/segment/mailbox.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;
using namespace ravnsim::slaves;

namespace {
namespace aoe_soe_server_test {

// Plays the master against one simulated drive and compares what its mailboxes return. bench
// brings the slave to PREOP; its write puts one telegram into SM0 and gives the slave a turn, and
// its read fetches one answer from SM1. ams and soe build the requests, and soe builds the
// expected answers too. The segment's own accessors show what the slave stored and logged, and set
// the faults.
constexpr uint16_t kStation = 0x1001;
// Starts and sizes have to equal the mailbox in the bench's JSON, or the step to PREOP is refused.
constexpr uint16_t kOut = 0x1000, kIn = 0x1200;
constexpr uint16_t kOutSize = 256, kInSize = 128;

using bytes = std::vector<uint8_t>;

// The index is not checked: bytes i and i + 1 must exist, and for at32 the two behind them.
uint16_t at16(const bytes &v, size_t i) { return static_cast<uint16_t>(v[i] | v[i + 1] << 8); }
uint32_t at32(const bytes &v, size_t i) { return at16(v, i) | uint32_t{at16(v, i + 2)} << 16; }
void add16(bytes &v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void add32(bytes &v, uint32_t x) {
  add16(v, uint16_t(x));
  add16(v, uint16_t(x >> 16));
}
// Steps of 7 repeat only after 256 bytes, so a lost or swapped fragment shows in the comparison.
// Seed 3 gives 3, 10, 17.
bytes pattern(size_t n, uint8_t seed) {
  bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

// One slave with a CoE, AoE and SoE mailbox, ready for use once constructed. Tests that need an
// untouched store, request log or fault state make a new one.
struct bench {
  std::unique_ptr<segment> seg;
  std::unique_ptr<driver> d;
  uint8_t counter = 0;

  bench() {
    std::string error;
    const std::string json = R"({"slaves":[{"name":"drive","vendor_id":"0x00000a5a",
        "mailbox":{"out_start":"0x1000","out_size":256,"in_start":"0x1200","in_size":128,
                   "protocols":["CoE","AoE","SoE"]},
        "aoe":{"net_id":"5.1.2.3.1.1","ports":[300],
               "store":[{"group":"0x4020","offset":0,"hex":"01020304"},{"group":"0x4020","offset":8,"hex":"aa"}]},
        "soe":{"drives":[{"drive":0,"idns":[
                 {"idn":32,"hex":"0a00","access":"rw","name":"Mode","unit":"mm","attribute":"0x00050002",
                  "data_state":3,"min_hex":"0000","max_hex":"ff00"},
                 {"idn":33,"hex":"0b00"}]},
               {"drive":2,"idns":[{"idn":"0x8001","hex":"01","access":"rw"}]}]}}]})";
    const auto bus = parse_json(json, &error);
    EXPECT_TRUE(bus) << error;
    seg = segment::create(*bus, &error);
    EXPECT_TRUE(seg) << error;
    d = std::make_unique<driver>(driver{*seg});
    // Addressed by position, since the station address that the following datagrams use is set
    // only here.
    d->one(phys(APWR, 0, reg::STATION_ADDRESS, le16(kStation)));
    d->one(phys(FPWR, kStation, reg::SM0, sm_record(kOut, kOutSize, 0x26)));
    d->one(phys(FPWR, kStation, reg::SM0 + 8, sm_record(kIn, kInSize, 0x22)));
    // Asked after both sync managers are written, because the slave checks them on the way to
    // PREOP. The new state shows in a later frame, hence the polling.
    d->one(phys(FPWR, kStation, reg::AL_CONTROL, le16(AL_PREOP)));
    EXPECT_TRUE(d->until16(phys_read(FPRD, kStation, reg::AL_STATUS, 2), AL_PREOP, 3));
  }

  // One telegram of the type written into SM0; the slave's turn takes it.
  void write(uint8_t type, const bytes &body) {
    // Runs 1 to 7 and back to 1, so 0 is never sent: 7 % 7 + 1 = 1.
    counter = static_cast<uint8_t>(counter % 7 + 1);
    const auto n = static_cast<uint16_t>(body.size());
    // The length counts the body alone; the last byte has the type in its low half and the counter
    // above it.
    bytes area = {uint8_t(n), uint8_t(n >> 8), 0, 0, 0, uint8_t(type | counter << 4)};
    area.insert(area.end(), body.begin(), body.end());
    // A mailbox sync manager counts as written once its last byte is, so the whole area goes out
    // whatever the body's length.
    area.resize(kOutSize, 0);
    // A working counter other than 1 means that the mailbox did not take the telegram.
    EXPECT_EQ(d->one(phys(FPWR, kStation, kOut, area)).wkc, 1);
    turn();
  }
  // What is read does not matter. A passing frame is what lets the slave work.
  void turn() { d->one(phys_read(FPRD, kStation, reg::AL_STATUS, 2)); }
  // The next message's body behind SM1 (without the mailbox header); empty when none.
  bytes read() {
    // Reads the whole area, because reading the last byte is what frees the mailbox for the next
    // message.
    const datagram a = d->one(phys_read(FPRD, kStation, kIn, kInSize));
    if (a.wkc != 1) return {};
    const size_t n = a.data[0] | a.data[1] << 8;
    // Cuts off the padding behind the message; the minimum keeps a length field that is too large
    // within what was read.
    return {a.data.begin() + mailbox::HEADER, a.data.begin() + std::min(mailbox::HEADER + n, a.data.size())};
  }
  // Each read makes way for the next fragment, and the first empty result ends the loop.
  std::vector<bytes> read_all() {
    std::vector<bytes> out;
    for (bytes m = read(); !m.empty(); m = read()) out.push_back(std::move(m));
    return out;
  }
};

// ---- ADS -------------------------------------------------------------------------------

const uint8_t kTarget[8] = {5, 1, 2, 3, 1, 1, 0x2C, 0x01};  // port 300
// The last two bytes are the port, low byte first: 0x2710 is 10000.
const uint8_t kSource[8] = {10, 0, 0, 1, 1, 1, 0x10, 0x27};

// Lays out 32 bytes: target at 0, source at 8, command at 16, flags at 18, data length at 20,
// error at 24 and invoke id at 28. The tests read answers at the same offsets.
bytes ams(uint16_t command, uint16_t flags, uint32_t invoke, const bytes &data, const uint8_t *target = kTarget) {
  bytes t(target, target + 8);
  t.insert(t.end(), kSource, kSource + 8);
  add16(t, command);
  add16(t, flags);
  add32(t, static_cast<uint32_t>(data.size()));
  add32(t, 0);
  add32(t, invoke);
  t.insert(t.end(), data.begin(), data.end());
  return t;
}
// Also the start of a ReadWrite, to which a test adds the write length and the bytes.
bytes read_req(uint32_t group, uint32_t offset, uint32_t length) {
  bytes d;
  add32(d, group);
  add32(d, offset);
  add32(d, length);
  return d;
}
bytes write_req(uint32_t group, uint32_t offset, const bytes &data) {
  bytes d;
  add32(d, group);
  add32(d, offset);
  add32(d, static_cast<uint32_t>(data.size()));
  d.insert(d.end(), data.begin(), data.end());
  return d;
}
// What the ADS answer carries behind the header.
bytes ads_body(const bytes &t) { return {t.begin() + 32, t.end()}; }

TEST(AoEServer, TheFourCommandsOnThePlainStoreAnswerAsAdsDoes) {
  bench b;
  // Asks for 100 bytes where the store holds 4. The answer is cut to those: 4 bytes of result, 4
  // of length and 4 of data make the 12 below.
  b.write(mailbox::TYPE_AOE, ams(2, 4, 0x00070000, read_req(0x4020, 0, 100)));
  bytes a = b.read();
  ASSERT_EQ(a.size(), 32u + 12u);
  EXPECT_EQ(bytes(a.begin(), a.begin() + 8), bytes(kSource, kSource + 8)) << "target and source exchanged";
  EXPECT_EQ(bytes(a.begin() + 8, a.begin() + 16), bytes(kTarget, kTarget + 8));
  EXPECT_EQ(at16(a, 16), 2);
  // The request's flags 4 with the response bit 1 added.
  EXPECT_EQ(at16(a, 18), 0x0005);
  EXPECT_EQ(at32(a, 20), 12u);
  EXPECT_EQ(at32(a, 24), 0u);
  EXPECT_EQ(at32(a, 28), 0x00070000u);
  EXPECT_EQ(ads_body(a), (bytes{0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}));

  // Three bytes go into an entry described with one, so a write also sets the entry's length.
  b.write(mailbox::TYPE_AOE, ams(3, 4, 0x00080000, write_req(0x4020, 8, {9, 8, 7})));
  a = b.read();
  EXPECT_EQ(at16(a, 16), 3);
  EXPECT_EQ(ads_body(a), (bytes{0, 0, 0, 0}));
  EXPECT_EQ(b.seg->aoe_value(0, 0x4020, 8), (bytes{9, 8, 7}));

  // State 5, device state 0x1234, a data length of 2, then the two bytes.
  bytes control = {5, 0, 0x34, 0x12, 2, 0, 0, 0, 0xEE, 0xFF};
  b.write(mailbox::TYPE_AOE, ams(5, 4, 0x00090000, control));
  a = b.read();
  EXPECT_EQ(at16(a, 16), 5);
  EXPECT_EQ(ads_body(a), (bytes{0, 0, 0, 0}));
  const aoe_control c = b.seg->aoe_write_control(0);
  EXPECT_TRUE(c.received);
  EXPECT_EQ(c.ads_state, 5);
  EXPECT_EQ(c.device_state, 0x1234);
  EXPECT_EQ(c.data, (bytes{0xEE, 0xFF}));

  // ReadWrite on the entry just changed: read length 2, write length 2, then 55 66. The answer
  // brings the new bytes, so the write comes before the read.
  bytes rw = read_req(0x4020, 8, 2);
  add32(rw, 2);
  rw.push_back(0x55);
  rw.push_back(0x66);
  b.write(mailbox::TYPE_AOE, ams(9, 4, 0x000A0000, rw));
  a = b.read();
  EXPECT_EQ(at16(a, 16), 9);
  EXPECT_EQ(ads_body(a), (bytes{0, 0, 0, 0, 2, 0, 0, 0, 0x55, 0x66}));
  ASSERT_EQ(b.seg->aoe_requests(0).size(), 4u);
  EXPECT_EQ(b.seg->aoe_requests(0)[3].command, 9);
  EXPECT_EQ(b.seg->aoe_requests(0)[3].length, 2u);
}

TEST(AoEServer, ErrorsAnswerWithTheirAdsResultOrAmsError) {
  struct row {
    const char *name;
    bytes request;
    uint32_t result;  // ADS result; 0: look at the AMS error
    uint32_t ams_error;
  };
  // 0x012D is port 301, one beside the described 300.
  const uint8_t otherPort[8] = {5, 1, 2, 3, 1, 1, 0x2D, 0x01};
  // In group 0xF302 the offset's upper word is the object index and its low byte the subindex:
  // 0x10180009 asks for 0x1018 subindex 9.
  const row rows[] = {
      {"unknown group", ams(2, 4, 0x10000, read_req(0x4021, 0, 4)), 0x0702, 0},
      {"unknown offset", ams(2, 4, 0x10000, read_req(0x4020, 4, 4)), 0x0703, 0},
      {"write to an unknown offset", ams(3, 4, 0x10000, write_req(0x4020, 4, {1})), 0x0703, 0},
      {"object missing", ams(2, 4, 0x10000, read_req(0xF302, 0x30000000, 4)), 0x06020000, 0},
      {"subindex missing", ams(2, 4, 0x10000, read_req(0xF302, 0x10180009, 4)), 0x06090011, 0},
      {"read-only entry", ams(3, 4, 0x10000, write_req(0xF302, 0x10180001, {1, 2, 3, 4})), 0x06010002, 0},
      {"unknown command", ams(7, 4, 0x10000, {}), 0x0701, 0},
      {"port not served", ams(2, 4, 0x10000, read_req(0x4020, 0, 4), otherPort), 0, 0x0006},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bench b;
    b.write(mailbox::TYPE_AOE, r.request);
    const bytes a = b.read();
    ASSERT_GE(a.size(), 32u);
    EXPECT_EQ(at32(a, 24), r.ams_error);
    // An ADS failure leaves the header's error 0 and puts its result in the first four data bytes.
    // An AMS error stands in the header itself, and no data follows.
    if (r.ams_error == 0) {
      ASSERT_GE(a.size(), 36u);
      EXPECT_EQ(at32(a, 32), r.result);
    } else {
      EXPECT_EQ(a.size(), 32u);
    }
  }
}

TEST(AoEServer, TheCoEGroupsReachTheSlavesDictionary) {
  bench b;
  // Upload, complete access, download.
  b.write(mailbox::TYPE_AOE, ams(2, 4, 0x10000, read_req(0xF302, 0x10180001, 4)));
  EXPECT_EQ(ads_body(b.read()), (bytes{0, 0, 0, 0, 4, 0, 0, 0, 0x5A, 0x0A, 0, 0}));
  // Bit 8 of the offset asks for complete access: 2 bytes for subindex 0 and four times 4 make 18.
  b.write(mailbox::TYPE_AOE, ams(2, 4, 0x20000, read_req(0xF302, 0x10180100, 100)));
  bytes a = ads_body(b.read());
  ASSERT_EQ(a.size(), 8u + 18u);
  EXPECT_EQ(at32(a, 4), 18u) << "subindex 0 as 16 bits, then four u32";
  EXPECT_EQ(at16(a, 8), 4);
  EXPECT_EQ(at32(a, 10), 0x0A5Au);
  b.write(mailbox::TYPE_AOE, ams(3, 4, 0x30000, write_req(0xF302, 0x10080000, {'x', 'y'})));
  EXPECT_EQ(at32(b.read(), 32), 0x06010002u) << "the device name is read-only";
  // The list lengths, then the list of all objects.
  b.write(mailbox::TYPE_AOE, ams(2, 4, 0x40000, read_req(0xF3FC, 0, 12)));
  a = ads_body(b.read());
  ASSERT_EQ(a.size(), 8u + 10u);
  EXPECT_EQ(at16(a, 8), 6) << "0x1000, 0x1008, 0x1018 and the two mailbox sync managers' 0x1C00, 0x1C10, 0x1C11";
  // List 1 holds all six objects, so 12 bytes of indices follow.
  b.write(mailbox::TYPE_AOE, ams(2, 4, 0x50000, read_req(0xF3FC, 0x10000, 100)));
  EXPECT_EQ(ads_body(b.read()), (bytes{0, 0, 0, 0, 12, 0, 0, 0, 0x00, 0x10, 0x08, 0x10, 0x18, 0x10, 0x00, 0x1C, 0x10,
                                       0x1C, 0x11, 0x1C}));
  // List 6 does not exist and is refused like an unknown offset.
  b.write(mailbox::TYPE_AOE, ams(2, 4, 0x60000, read_req(0xF3FC, 0x60000, 100)));
  EXPECT_EQ(at32(b.read(), 32), 0x0703u);
  // Object and entry descriptions.
  b.write(mailbox::TYPE_AOE, ams(2, 4, 0x70000, read_req(0xF3FD, 0x10180000, 100)));
  a = ads_body(b.read());
  ASSERT_GE(a.size(), 8u + 6u);
  // Behind the 8 bytes of result and length come index at 8, data type at 10, highest subindex at
  // 12, object code at 13 and the name from 14.
  EXPECT_EQ(at16(a, 8), 0x1018);
  EXPECT_EQ(a[12], 4) << "max subindex";
  EXPECT_EQ(a[13], 9) << "RECORD";
  EXPECT_EQ(std::string(a.begin() + 14, a.end()), "Identity");
  b.write(mailbox::TYPE_AOE, ams(2, 4, 0x80000, read_req(0xF3FE, 0x10180001, 100)));
  a = ads_body(b.read());
  ASSERT_GE(a.size(), 8u + 10u);
  EXPECT_EQ(at16(a, 8), 0x1018);
  // The entry description has the subindex at 10, the data type at 12 and the length in bits at
  // 14.
  EXPECT_EQ(a[10], 1);
  EXPECT_EQ(at16(a, 12), 0x0007) << "UNSIGNED32";
  EXPECT_EQ(at16(a, 14), 32);
}

TEST(AoEServer, PackedRequestsAreCollectedAndLongAnswersGoOutInFragments) {
  bench b;
  // The master packs a Write of 300 bytes: the header tail (the Write's
  // command id, flags, length, error, its invoke id), then the request.
  const bytes data = pattern(300, 3);
  const bytes request = write_req(0x4020, 0, data);
  bytes packed;
  add16(packed, 3);
  add16(packed, 4);
  add32(packed, static_cast<uint32_t>(request.size()));
  add32(packed, 0);
  add32(packed, 0x00110000);
  packed.insert(packed.end(), request.begin(), request.end());
  // 256 - 6 - 32 = 218 bytes fit one fragment. The packed request has 16 + 12 + 300 = 328, so it
  // goes out as 218 and 110.
  const size_t room = kOutSize - 6 - 32;
  uint32_t invoke = 0x00120000;
  // The invoke id rises by one with each fragment; that is how the slave checks the sequence.
  for (size_t at = 0; at < packed.size(); at += room, ++invoke) {
    b.write(mailbox::TYPE_AOE,
            ams(0x0902, 2, invoke, bytes(packed.begin() + at, packed.begin() + std::min(packed.size(), at + room))));
    if (at + room < packed.size()) {
      EXPECT_TRUE(b.read().empty()) << "fragments get no answer";
    }
  }
  bytes a = b.read();
  // The answer to the whole write is an ordinary one: header and result.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(at16(a, 16), 3) << "the command the packed header named";
  EXPECT_EQ(at32(a, 28), 0x00110000u) << "under the packed request's invoke id";
  EXPECT_EQ(at32(a, 32), 0u);
  EXPECT_EQ(b.seg->aoe_value(0, 0x4020, 0), data);
  EXPECT_TRUE(b.seg->aoe_requests(0).back().packed);

  // Read back: 8 + 300 bytes of answer in fragments of SM1 - 6 - 32 bytes.
  b.write(mailbox::TYPE_AOE, ams(2, 4, 0x00130000, read_req(0x4020, 0, 300)));
  const std::vector<bytes> parts = b.read_all();
  const size_t slice = kInSize - 6 - 32;
  // The repeated header tail of 16, result and length of 8, and the data make 324 bytes. At 128 -
  // 6 - 32 = 90 a slice that is four fragments, the last with 54.
  const size_t whole = 16 + 8 + 300;
  ASSERT_EQ(parts.size(), (whole + slice - 1) / slice);
  bytes collected;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(at16(parts[i], 16), 0x0902);
    EXPECT_EQ(at16(parts[i], 18), 0x0003);
    EXPECT_EQ(at32(parts[i], 20), parts[i].size() - 32);
    // The low word of the invoke id counts the fragments from 0; the high word is the same for the
    // whole answer.
    EXPECT_EQ(at32(parts[i], 28) & 0xFFFF, i);
    EXPECT_EQ(at32(parts[i], 28) >> 16, at32(parts[0], 28) >> 16);
    collected.insert(collected.end(), parts[i].begin() + 32, parts[i].end());
  }
  EXPECT_NE(at32(parts[0], 28) >> 16, 0x13u) << "a number the master has no request under";
  ASSERT_EQ(collected.size(), whole);
  EXPECT_EQ(at16(collected, 0), 2);
  EXPECT_EQ(at16(collected, 2), 0x0005);
  EXPECT_EQ(at32(collected, 4), 308u);
  EXPECT_EQ(at32(collected, 12), 0x00130000u);
  // The data starts behind the 16 bytes of header tail and the 8 of result and length.
  EXPECT_EQ(bytes(collected.begin() + 24, collected.end()), data);

  // A fragment out of sequence drops the collection.
  b.write(mailbox::TYPE_AOE, ams(0x0902, 2, 0x00200000, bytes(packed.begin(), packed.begin() + 100)));
  b.write(mailbox::TYPE_AOE, ams(0x0902, 2, 0x00200002, bytes(packed.begin() + 100, packed.begin() + 300)));
  b.write(mailbox::TYPE_AOE, ams(0x0902, 2, 0x00200003, bytes(packed.begin() + 300, packed.end())));
  EXPECT_TRUE(b.read().empty());
  EXPECT_EQ(b.seg->aoe_requests(0).size(), 2u);
}

TEST(AoEServer, InjectedFaultsChangeTheNextAnswerOnly) {
  using kind = aoe_fault::kind;
  struct row {
    kind what;
    // Its meaning depends on the kind: an error code, a number of extra bytes or a number of
    // passes. The other two kinds do not need it.
    uint32_t value;
  };
  const row rows[] = {{kind::ams_error, 0x0745}, {kind::ads_result, 0x0710}, {kind::flag_clear, 0},
                      {kind::announce_more, 10}, {kind::hold, 3},           {kind::no_answer, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.what));
    bench b;
    b.seg->aoe_fault_next(0, {r.what, r.value});
    b.write(mailbox::TYPE_AOE, ams(2, 4, 0x10000, read_req(0x4020, 0, 100)));
    bytes a = b.read();
    switch (r.what) {
      case kind::ams_error:
        ASSERT_EQ(a.size(), 32u);
        EXPECT_EQ(at32(a, 24), 0x0745u);
        break;
      case kind::ads_result:
        // The result is replaced, and the data goes with it, leaving length 0.
        EXPECT_EQ(ads_body(a), (bytes{0x10, 0x07, 0, 0, 0, 0, 0, 0}));
        break;
      case kind::flag_clear:
        // The response flags 5 lose bit 4.
        EXPECT_EQ(at16(a, 18), 0x0001);
        break;
      case kind::announce_more:
        // The length field says 4 + 10 = 14 while only the four stored bytes follow.
        EXPECT_EQ(ads_body(a), (bytes{0, 0, 0, 0, 14, 0, 0, 0, 1, 2, 3, 4}));
        break;
      case kind::hold:
        EXPECT_TRUE(a.empty()) << "the first pass";
        b.turn();
        a = b.read();
        EXPECT_EQ(ads_body(a), (bytes{0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4})) << "out at the third";
        break;
      default:
        // The further turns make sure that the answer is really gone and not just late.
        EXPECT_TRUE(a.empty());
        b.turn();
        b.turn();
        EXPECT_TRUE(b.read().empty());
        break;
    }
    // The same request again without setting a fault: the normal answer shows that the first one
    // used it up.
    b.write(mailbox::TYPE_AOE, ams(2, 4, 0x20000, read_req(0x4020, 0, 100)));
    EXPECT_EQ(ads_body(b.read()), (bytes{0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4})) << "once";
  }
}

// ---- SoE -------------------------------------------------------------------------------

bytes soe(uint8_t opcode, uint8_t drive, uint8_t flags, uint16_t idn, const bytes &data = {}) {
  // Callers may add the incomplete bit 0x08 or the error bit 0x10 to the opcode. soe(2 | 0x10, 1,
  // ...) starts with 0x12 | 0x20 = 0x32.
  bytes t = {uint8_t(opcode | drive << 5), flags};
  add16(t, idn);
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

TEST(SoEServer, ReadsAnswerTheAskedElementsInFlagOrder) {
  struct row {
    uint8_t flags;
    bytes data;
  };
  // Flags 0x44 are attribute and value, 0x38 unit, minimum and maximum. The attribute 0x00050002
  // goes out as 02 00 05 00.
  const row rows[] = {
      {0x40, {0x0A, 0x00}},
      {0x01, {3, 0}},
      {0x02, {4, 0, 4, 0, 'M', 'o', 'd', 'e'}},
      {0x44, {0x02, 0, 0x05, 0, 0x0A, 0x00}},
      {0x38, {2, 0, 2, 0, 'm', 'm', 0, 0, 0xFF, 0}},
  };
  // One bench serves all rows, because a read changes nothing in the IDN.
  bench b;
  for (const row &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.flags));
    b.write(mailbox::TYPE_SOE, soe(1, 0, r.flags, 32));
    EXPECT_EQ(b.read(), soe(2, 0, r.flags, 32, r.data));
  }
}

TEST(SoEServer, ErrorsCarryTheErrorBitAndTheirCode) {
  struct row {
    const char *name;
    bytes request;
    bytes answer;
  };
  // IDN 33 is described without a name and without write access, which gives 0x2001 and 0x7004.
  // Drive 1 has no IDNs, so IDN 32 is unknown there although drive 0 has it.
  const row rows[] = {
      {"no such IDN", soe(1, 0, 0x40, 99), soe(2 | 0x10, 0, 0x40, 99, {0x01, 0x10})},
      {"no such drive", soe(1, 1, 0x40, 32), soe(2 | 0x10, 1, 0x40, 32, {0x01, 0x10})},
      {"missing element", soe(1, 0, 0x02, 33), soe(2 | 0x10, 0, 0x02, 33, {0x01, 0x20})},
      {"read-only value", soe(3, 0, 0x40, 33, {1, 0}), soe(4 | 0x10, 0, 0x40, 33, {0x04, 0x70})},
      {"a name is not written", soe(3, 0, 0x02, 32, {1, 0}), soe(4 | 0x10, 0, 0x02, 32, {0x04, 0x70})},
      {"write to no IDN", soe(3, 0, 0x40, 99, {1, 0}), soe(4 | 0x10, 0, 0x40, 99, {0x01, 0x10})},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bench b;
    b.write(mailbox::TYPE_SOE, r.request);
    EXPECT_EQ(b.read(), r.answer);
  }
  bench b;
  // IDN 32 can be read, so the answer below proves that the injected code goes before the lookup.
  b.seg->soe_error(0, 0, 32, 0x7008);
  b.write(mailbox::TYPE_SOE, soe(1, 0, 0x40, 32));
  EXPECT_EQ(b.read(), soe(2 | 0x10, 0, 0x40, 32, {0x08, 0x70}));
  // Code 0 takes the injected error away again; otherwise it would also meet the next read.
  b.seg->soe_error(0, 0, 32, 0);
  // Only the drive number in the answer changes: the value is still that of drive 0.
  b.seg->soe_answer_drive(0, 5);
  b.write(mailbox::TYPE_SOE, soe(1, 0, 0x40, 32));
  EXPECT_EQ(b.read(), soe(2, 5, 0x40, 32, {0x0A, 0x00})) << "answered as another drive";
}

TEST(SoEServer, LongValuesTravelInFragmentsBothWays) {
  bench b;
  // A write of 300 bytes in fragments of the master's room: one answer after the last.
  const bytes value = pattern(300, 9);
  // 256 - 6 - 4 = 246, so the 300 bytes travel as 246 and 54. The first fragment has 1 in the IDN
  // field, for the one still to come, and the last has the IDN.
  const size_t room = kOutSize - 6 - 4;
  b.write(mailbox::TYPE_SOE, soe(3 | 0x08, 2, 0x40, 1, bytes(value.begin(), value.begin() + room)));
  EXPECT_TRUE(b.read().empty());
  b.write(mailbox::TYPE_SOE, soe(3, 2, 0x40, 0x8001, bytes(value.begin() + room, value.end())));
  // A good write is answered with the header alone.
  EXPECT_EQ(b.read(), soe(4, 2, 0x40, 0x8001));
  EXPECT_EQ(b.seg->soe_value(0, 2, 0x8001), value);

  // Read back in fragments of SM1 - 6 - 4 bytes, the count still to come
  // where the IDN goes, then the IDN on the last.
  b.write(mailbox::TYPE_SOE, soe(1, 2, 0x40, 0x8001));
  const std::vector<bytes> parts = b.read_all();
  const size_t slice = kInSize - 6 - 4;
  ASSERT_EQ(parts.size(), 3u);
  bytes got;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Opcode 2 with drive 2 in the upper bits is 0x42; the incomplete bit makes it 0x4A.
    EXPECT_EQ(parts[i][0], last ? 0x42 : 0x4A) << i;
    EXPECT_EQ(at16(parts[i], 2), last ? 0x8001 : parts.size() - 1 - i) << i;
    // The slice is 118, so the last part has 300 - 236 = 64 bytes.
    EXPECT_EQ(parts[i].size() - 4, last ? 300 - 2 * slice : slice) << i;
    got.insert(got.end(), parts[i].begin() + 4, parts[i].end());
  }
  EXPECT_EQ(got, value);

  // The master's abort drops what was collected, unanswered.
  b.write(mailbox::TYPE_SOE, soe(3 | 0x08, 2, 0x40, 1, bytes(value.begin(), value.begin() + room)));
  b.write(mailbox::TYPE_SOE, soe(3 | 0x10, 2, 0x40, 0x8001, {0x01, 0x80}));
  EXPECT_TRUE(b.read().empty());
  // Had the aborted fragment stayed, the value would now be 247 bytes long instead of one.
  b.write(mailbox::TYPE_SOE, soe(3, 2, 0x40, 0x8001, {7}));
  EXPECT_EQ(b.read(), soe(4, 2, 0x40, 0x8001));
  EXPECT_EQ(b.seg->soe_value(0, 2, 0x8001), bytes{7}) << "nothing of the aborted write";
  // Each fragment and the abort count as well: two for the first write, the read, the lost
  // fragment, the abort and the last write.
  EXPECT_EQ(b.seg->soe_services(0).size(), 6u);
}

TEST(SoEServer, NotificationsAndSlaveInformationArePushed) {
  bench b;
  ASSERT_TRUE(b.seg->push_soe_notification(0, 1, 0x40, 32, 0xBEEF));
  // Pushing only queues the telegram; the slave's turn brings it into SM1.
  b.turn();
  EXPECT_EQ(b.read(), soe(5, 1, 0x40, 32, {0xEF, 0xBE}));
  ASSERT_TRUE(b.seg->push_soe_slave_info(0, 2, 0x40, 33, 0x1234, {9, 8}));
  b.turn();
  EXPECT_EQ(b.read(), soe(6, 2, 0x40, 33, {0x34, 0x12, 9, 8}));
  // The bus has one slave, so index 1 is refused and nothing is queued.
  EXPECT_FALSE(b.seg->push_soe_notification(1, 0, 0x40, 32, 0)) << "no such slave";
}

}  // namespace aoe_soe_server_test
}  // namespace
