// FMMUs and sync managers: bit-granular logical mapping, the access rules of
// buffered areas, the hand-over of a full buffer, and the application's inputs.
#include <gtest/gtest.h>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;
using namespace ravnsim::slaves;

namespace {
namespace process_data_test {

// The text in extra is pasted in straight after the slave's name, so it has to begin with a comma,
// and it must not close the slave's object, which is done here.
std::unique_ptr<segment> one_slave(const char *extra = "") {
  std::string error;
  const std::string json = std::string(R"({"slaves":[{"name":"io")") + extra + "}]}";
  const auto bus = parse_json(json, &error);
  EXPECT_TRUE(bus) << error;
  auto seg = segment::create(*bus, &error);
  EXPECT_TRUE(seg) << error;
  return seg;
}

// Bits count from the lowest bit of byte 0, the order in which the mappings are described: bit 10
// is bit 2 of byte 1.
bool bit(const std::vector<uint8_t> &v, size_t b) { return (v[b / 8] >> (b % 8)) & 1; }

// Compares every mapping with a bit-by-bit calculation in three passes: a read, a write of zeros
// and a write of mixed bits. Zeros show which bits are touched, but not whether they arrive in the
// right order; the mixed pattern does.
TEST(ProcessData, FmmuMapsBitsAsConfigured) {
  struct row {
    uint32_t logical;
    uint16_t length;
    uint8_t first_bit, last_bit, phys_bit;
  };
  // Byte-aligned (whole bytes, or cut at both ends with bit positions kept)
  // and shifted mappings.
  const row rows[] = {{0x100, 1, 0, 7, 0}, {0x100, 2, 3, 2, 5}, {0x101, 1, 4, 7, 0}, {0xFF, 3, 6, 1, 7},
                      {0x100, 1, 2, 2, 3}, {0x100, 3, 0, 7, 0}, {0x100, 3, 4, 2, 4}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.logical << "/" << r.length << " bits " << int(r.first_bit)
                                    << "-" << int(r.last_bit) << " phys bit " << int(r.phys_bit));
    auto seg = one_slave();
    driver d{*seg};
    d.one(phys(APWR, 0, reg::FMMU0, fmmu_record(r.logical, r.length, r.first_bit, r.last_bit, 0x1000, r.phys_bit, 3)));
    const std::vector<uint8_t> pattern = {0xA5, 0x3C, 0x96, 0x0F, 0xF0};
    // Written from the application side, so the memory is filled without using the mapping under
    // test.
    seg->write(0, 0x1000, pattern, side::application);
    // LRD over a window around the mapping: mapped bits come from memory, others stay.
    const uint32_t window = 0xFE;
    const std::vector<uint8_t> filler(6, 0x55);
    const datagram a = d.one(logical(LRD, window, filler));
    // First and last mapped bit as absolute bit numbers, in 64 bits because a 32-bit address times
    // 8 may not fit in 32. The row {0x100, 2, 3, 2, 5} gives 2048 + 3 = 2051 and 2056 + 2 = 2058:
    // eight bits, which land on physical bits 5 to 12.
    const uint64_t lfirst = uint64_t{r.logical} * 8 + r.first_bit;
    const uint64_t llast = (uint64_t{r.logical} + r.length - 1) * 8 + r.last_bit;
    for (uint64_t b = uint64_t{window} * 8; b < (window + 6) * 8ull; ++b) {
      const size_t at = b - window * 8ull;
      const bool mapped = b >= lfirst && b <= llast;
      // A mapped bit is looked up by its distance from the first one; an unmapped bit must still
      // be what the master sent.
      const bool want = mapped ? bit(pattern, r.phys_bit + (b - lfirst)) : bit(filler, at);
      ASSERT_EQ(bit(a.data, at), want) << "logical bit " << b;
    }
    EXPECT_EQ(a.wkc, 1);
    // LWR of zeros clears exactly the mapped physical bits.
    d.one(logical(LWR, window, std::vector<uint8_t>(6, 0)));
    const auto mem = seg->read(0, 0x1000, 5, side::application);
    // All 40 bits of the five pattern bytes are checked, so damage next to the mapping is found
    // too.
    for (size_t pb = 0; pb < 40; ++pb) {
      const bool mapped = pb >= r.phys_bit && pb < r.phys_bit + (llast - lfirst + 1);
      ASSERT_EQ(bit(mem, pb), mapped ? false : bit(pattern, pb)) << "physical bit " << pb;
    }
    // LWR of mixed bits: each mapped physical bit takes its own logical bit.
    seg->write(0, 0x1000, pattern, side::application);
    const std::vector<uint8_t> mixed = {0x6B, 0xD2, 0x39, 0xE4, 0x8F, 0x17};
    d.one(logical(LWR, window, mixed));
    const auto written = seg->read(0, 0x1000, 5, side::application);
    for (size_t pb = 0; pb < 40; ++pb) {
      const bool mapped = pb >= r.phys_bit && pb < r.phys_bit + (llast - lfirst + 1);
      // The calculation of the read, turned round. In the row {0x100, 2, 3, 2, 5}, physical bit 5
      // belongs to logical bit 2051, which is 19 bits into the window: bit 3 of 0x39, a 1.
      const bool want = mapped ? bit(mixed, lfirst + (pb - r.phys_bit) - window * 8ull) : bit(pattern, pb);
      ASSERT_EQ(bit(written, pb), want) << "physical bit " << pb << " after the mixed write";
    }
  }
}

TEST(ProcessData, LogicalCountsPerSlaveNotPerFmmu) {
  auto seg = one_slave();
  driver d{*seg};
  d.one(phys(APWR, 0, reg::FMMU0, fmmu_record(0x100, 1, 0, 7, 0x1000, 0, 2)));
  d.one(phys(APWR, 0, reg::FMMU0 + 16, fmmu_record(0x101, 1, 0, 7, 0x1001, 0, 2)));
  d.one(phys(APWR, 0, reg::FMMU0 + 32, fmmu_record(0x102, 1, 0, 7, 0x1002, 0, 1)));
  d.one(phys(APWR, 0, reg::FMMU0 + 48, fmmu_record(0x103, 1, 0, 7, 0x1003, 0, 1)));
  // Two FMMUs take writes and two give reads, yet the slave adds 2 for writing and 1 for reading,
  // once each. Counting per FMMU would give 6.
  EXPECT_EQ(d.one(logical(LRW, 0x100, {1, 2, 3, 4})).wkc, 3);
  EXPECT_EQ(d.one(logical(LWR, 0x100, {1, 2, 3, 4})).wkc, 1);
  EXPECT_EQ(d.one(logical(LRD, 0x100, {1, 2, 3, 4})).wkc, 1);
  // Address 0x104 lies just past the last mapping, so the slave does not count at all.
  EXPECT_EQ(d.one(logical(LRD, 0x104, {0})).wkc, 0);
  // An inactive FMMU maps nothing.
  d.one(phys(APWR, 0, reg::FMMU0 + 12, {0}));
  d.one(phys(APWR, 0, reg::FMMU0 + 16 + 12, {0}));
  // Byte 12 of an FMMU record switches it on or off. With both write mappings off, only the 1 for
  // reading is left.
  EXPECT_EQ(d.one(logical(LRW, 0x100, {1, 2, 3, 4})).wkc, 1);
}

TEST(ProcessData, BufferedAreasGoOneWayOnly) {
  auto seg = one_slave();
  driver d{*seg};
  d.one(phys(APWR, 0, reg::SM0 + 16, sm_record(0x1100, 2, 0x64)));  // master writes
  d.one(phys(APWR, 0, reg::SM0 + 24, sm_record(0x1180, 2, 0x20)));  // master reads
  seg->write(0, 0x1180, {7, 8}, side::application);
  // An access against the direction of the area does not count, and the memory check below shows
  // that the refused write changed nothing either.
  EXPECT_EQ(d.one(phys_read(APRD, 0, 0x1100, 2)).wkc, 0);
  EXPECT_EQ(d.one(phys(APWR, 0, 0x1180, {1, 1})).wkc, 0);
  EXPECT_EQ(seg->read(0, 0x1180, 2, side::application), (std::vector<uint8_t>{7, 8}));
  EXPECT_EQ(d.one(phys(APWR, 0, 0x1100, {1, 1})).wkc, 1);
  EXPECT_EQ(d.one(phys_read(APRD, 0, 0x1180, 2)).data, (std::vector<uint8_t>{7, 8}));
  // A datagram across both areas counts for the part it may touch.
  EXPECT_EQ(d.one(phys_read(APRD, 0, 0x1100, 0x82)).wkc, 1);
  // Disabled, the area is plain memory.
  d.one(phys(APWR, 0, reg::SM0 + 16, sm_record(0x1100, 2, 0x64, false)));
  // The same read was refused while the sync manager was on. Now it returns the 1, 1 that the
  // accepted write left behind.
  const datagram a = d.one(phys_read(APRD, 0, 0x1100, 2));
  EXPECT_EQ(a.wkc, 1);
  EXPECT_EQ(a.data, (std::vector<uint8_t>{1, 1}));
  // A write mailbox is not read back.
  d.one(phys(APWR, 0, reg::SM0, sm_record(0x1000, 16, 0x26)));
  EXPECT_EQ(d.one(phys_read(APRD, 0, 0x1000, 16)).wkc, 0);
}

TEST(ProcessData, FullBufferReachesTheApplicationInOpOnly) {
  // The loop below asks for OP before any output has been written, hence op_needs_outputs is
  // false.
  auto seg = one_slave(R"(,"process_data":{"outputs":{"start":"0x1100","size":3,"control":"0x64"}},
                          "application":{"op_needs_outputs":false})");
  driver d{*seg};
  d.one(phys(APWR, 0, reg::SM0 + 16, sm_record(0x1100, 3, 0x64)));
  d.one(phys(APWR, 0, reg::FMMU0, fmmu_record(0x100, 3, 0, 7, 0x1100, 0, 2)));
  // One state at a time, each confirmed in AL_STATUS before the next is asked for.
  for (uint16_t s : {AL_PREOP, AL_SAFEOP, AL_OP}) {
    d.one(phys(APWR, 0, reg::AL_CONTROL, le16(s)));
    ASSERT_TRUE(d.until16(phys_read(APRD, 0, reg::AL_STATUS, 2), s, 3));
  }
  d.one(phys(APWR, 0, 0x1100, {1, 2}));
  EXPECT_EQ(seg->outputs(0), (std::vector<uint8_t>{0, 0, 0}));  // not the last byte yet
  // Writing the last byte of the area hands over the buffer, so bytes 1 and 2 from the earlier
  // datagram arrive together with this one.
  d.one(phys(APWR, 0, 0x1102, {3}));
  EXPECT_EQ(seg->outputs(0), (std::vector<uint8_t>{1, 2, 3}));
  d.one(logical(LWR, 0x100, {4, 5, 6}));
  EXPECT_EQ(seg->outputs(0), (std::vector<uint8_t>{4, 5, 6}));
  d.one(phys(APWR, 0, reg::AL_CONTROL, le16(AL_SAFEOP)));
  d.one(logical(LWR, 0x100, {7, 8, 9}));
  // Outside OP the application sees zeros: neither the new 7, 8, 9 nor the 4, 5, 6 it had before.
  EXPECT_EQ(seg->outputs(0), (std::vector<uint8_t>{0, 0, 0}));
}

TEST(ProcessData, SyncManagerOnTheDigitalOutputRegisters) {
  auto seg = one_slave(R"(,"process_data":{"outputs":{"start":"0x0F00","size":1,"control":"0x44"}})");
  driver d{*seg};
  // Without a sync manager the register takes no writes.
  d.one(phys(APWR, 0, 0x0F00, {0x0F}));
  EXPECT_EQ(seg->read(0, 0x0F00, 1, side::application)[0], 0);
  d.one(phys(APWR, 0, reg::SM0 + 16, sm_record(0x0F00, 1, 0x44)));
  // Only logical bits 0 to 3 are mapped, so the upper half of each byte written below does not
  // reach the register.
  d.one(phys(APWR, 0, reg::FMMU0, fmmu_record(0x100, 1, 0, 3, 0x0F00, 0, 2)));
  for (uint16_t s : {AL_PREOP, AL_SAFEOP}) {
    d.one(phys(APWR, 0, reg::AL_CONTROL, le16(s)));
    ASSERT_TRUE(d.until16(phys_read(APRD, 0, reg::AL_STATUS, 2), s, 3));
  }
  // In SAFEOP the write already counts. It also means that outputs have been written once before
  // OP is asked for.
  EXPECT_EQ(d.one(logical(LWR, 0x100, {0xF5})).wkc, 1);
  d.one(phys(APWR, 0, reg::AL_CONTROL, le16(AL_OP)));
  ASSERT_TRUE(d.until16(phys_read(APRD, 0, reg::AL_STATUS, 2), AL_OP, 3));
  d.one(logical(LWR, 0x100, {0xF6}));
  // Of 0xF6 only the low four bits pass the FMMU, which leaves 0x06.
  EXPECT_EQ(seg->outputs(0), (std::vector<uint8_t>{0x06}));
  EXPECT_EQ(d.one(phys_read(APRD, 0, 0x0F00, 1)).wkc, 0);  // the master's own buffer
}

TEST(ProcessData, CounterInputsRunInSafeopAndOp) {
  auto seg = one_slave(R"(,"process_data":{"inputs":{"start":"0x1180","size":2,"control":"0x20"}})");
  driver d{*seg};
  d.one(phys(APWR, 0, reg::SM0 + 24, sm_record(0x1180, 2, 0x20)));
  d.one(phys(APWR, 0, reg::FMMU0, fmmu_record(0x200, 2, 0, 7, 0x1180, 0, 1)));
  d.one(phys(APWR, 0, reg::AL_CONTROL, le16(AL_PREOP)));
  d.one(phys(APWR, 0, reg::AL_CONTROL, le16(AL_PREOP)));
  // In PREOP the counter stands still and the inputs keep their zeros.
  EXPECT_EQ(d.one(logical(LRD, 0x200, {0, 0})).data, (std::vector<uint8_t>{0, 0}));
  d.one(phys(APWR, 0, reg::AL_CONTROL, le16(AL_SAFEOP)));
  const auto first = d.one(logical(LRD, 0x200, {0, 0})).data;
  const auto second = d.one(logical(LRD, 0x200, {0, 0})).data;
  // The start value is left open; only the steps are checked: neighbouring bytes differ by 1 and
  // each frame adds 1. The cast keeps this true across the wrap, where 0x00 - 0xFF is 1.
  EXPECT_EQ(uint8_t(first[1] - first[0]), 1);
  EXPECT_EQ(uint8_t(second[0] - first[0]), 1);
  // The function takes the place of the counter. It fills the inputs with the current state and
  // keeps their size, so the next read shows that it ran, and in which state.
  seg->set_application(0, [](application_io &io) {
    io.inputs.assign(io.inputs.size(), io.state);
  });
  EXPECT_EQ(d.one(logical(LRD, 0x200, {0, 0})).data, (std::vector<uint8_t>{AL_SAFEOP, AL_SAFEOP}));
}

TEST(ProcessData, MailboxStateBitsMapLikeProcessData) {
  auto seg = one_slave();
  driver d{*seg};
  // Bit 3 of SM1's status (0x080D) to logical bit 5 of 0x9000000.
  d.one(phys(APWR, 0, reg::FMMU0, fmmu_record(0x09000000, 1, 5, 5, 0x080D, 3, 1)));
  // The status byte is set directly from the application side, so no mailbox has to be configured
  // to try the mapping.
  seg->write(0, 0x080D, {0x08}, side::application);
  datagram a = d.one(logical(LRD, 0x09000000, {0}));
  EXPECT_EQ(a.wkc, 1);
  // Physical bit 3 (0x08) appears as logical bit 5 (0x20).
  EXPECT_EQ(a.data[0], 0x20);
  seg->write(0, 0x080D, {0x00}, side::application);
  // A 0 is carried over as well: bit 5 of the master's 0xFF is cleared and the seven unmapped bits
  // stay, giving 0xDF.
  EXPECT_EQ(d.one(logical(LRD, 0x09000000, {0xFF})).data[0], 0xDF);
}

}  // namespace process_data_test
}  // namespace
