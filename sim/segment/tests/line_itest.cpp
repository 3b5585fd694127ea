// A line of four slaves driven the way a master's start does, every frame
// written here from the EtherCAT frame format; tshark referees the capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "frame_builder.h"
#include "ravnsim/segment/registers.h"
#include "ravnsim/segment/sii.h"

using namespace segtest;
using namespace ravnsim::segment;
using ravnsim::slaves::AL_INIT;
using ravnsim::slaves::AL_OP;
using ravnsim::slaves::AL_PREOP;
using ravnsim::slaves::AL_SAFEOP;

namespace {
namespace line_itest {

// Takes one simulated segment from counting slaves through addressing, SII identity and sync
// manager and FMMU setup up to OP, then through a refused state change, a pulled cable and a power
// cycle. The fixture opens the segment and its capture before a test body runs. In the first test
// the driver also keeps a copy of what it sends and receives, and once the capture is stopped,
// tshark's reading of it is compared with those copies line by line. For that to match, the frames
// of that test must all pass through the driver. The second test compares identities read over SII
// with those in an ENI file.
const std::string kFixtures = RAVN_FIXTURES_DIR;
constexpr uint32_t kImage = 0x00010000;  // logical address of the process image

// One SII word pair read the way a master's scan does it: idle check, read
// command with the word address, poll until neither busy, read nor error.
uint32_t sii_read32(driver &d, uint16_t position, uint32_t word) {
  // Auto-increment addresses count up at each slave and the one that sees 0 answers, so position 1
  // is sent as 0xFFFF and position 3 as 0xFFFD.
  const uint16_t adp = uint16_t(-position);
  EXPECT_EQ(d.one(phys_read(APRD, adp, reg::SII_CONTROL, 6)).u16() & reg::SII_BUSY, 0);
  // Command and word address go out in one 6-byte write: two bytes of control, then the address in
  // little-endian order.
  std::vector<uint8_t> cmd = le16(reg::SII_CMD_READ);
  const auto a = le32(word);
  cmd.insert(cmd.end(), a.begin(), a.end());
  EXPECT_EQ(d.one(phys(APWR, adp, reg::SII_CONTROL, cmd)).wkc, 1);
  for (int i = 0; i < 20; ++i) {
    const datagram r = d.one(phys_read(APRD, adp, reg::SII_CONTROL, 10));
    // While any of these bits is set the data is not taken. Each retry is a new frame and so moves
    // the segment's time on by one driver step.
    if (r.u16() & (reg::SII_BUSY | reg::SII_CMD_READ | reg::SII_ACK_ERROR)) continue;
    // The 10 bytes read are control (0-1), address (2-5) and data (6-9), hence the low half at 6
    // and the high half at 8.
    return r.u16(6) | uint32_t{r.u16(8)} << 16;
  }
  ADD_FAILURE() << "SII read of word " << word << " never finished";
  return 0;
}

// Returns the whole standard output. Error output is dropped so that tshark's notices cannot upset
// the comparisons with an empty string. The arguments pass through a shell, which is why callers
// quote their filters.
std::string run_tshark(const std::string &args) {
  std::string out;
  FILE *p = popen(("tshark " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Joins one field over all datagrams with commas, the way tshark prints repeated fields. An empty
// value is skipped without leaving a comma, so a datagram that lacks the field adds nothing.
std::string join(const std::vector<datagram> &dgs, std::string (*field)(const datagram &)) {
  std::string s;
  for (const datagram &d : dgs) {
    const std::string v = field(d);
    if (v.empty()) continue;
    s += (s.empty() ? "" : ",") + v;
  }
  return s;
}

// Relies on LRD, LWR and LRW being neighbours in the cmd enum (10 to 12).
bool is_logical(const datagram &d) { return d.command >= LRD && d.command <= LRW; }
// tshark prints hexadecimal fields zero-padded to their width.
std::string hex(uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*x", digits, v);
  return b;
}

// The line the test expects tshark to print for one record.
std::string expected_fields(const std::vector<datagram> &r) {
  // The columns must stay in the order of the -e options in check_capture. A logical datagram
  // fills the lad column and leaves adp and ado empty, a physical one the reverse, but the tabs
  // remain either way.
  std::string s;
  s += join(r, [](const datagram &d) { return hex(d.command, 2); }) + "\t";
  s += join(r, [](const datagram &d) { return hex(d.index, 2); }) + "\t";
  s += join(r, [](const datagram &d) { return is_logical(d) ? std::string() : hex(d.adp(), 4); }) + "\t";
  s += join(r, [](const datagram &d) { return is_logical(d) ? std::string() : hex(d.ado(), 4); }) + "\t";
  s += join(r, [](const datagram &d) { return is_logical(d) ? hex(d.address, 8) : std::string(); }) + "\t";
  s += join(r, [](const datagram &d) { return std::to_string(d.data.size()); }) + "\t";
  s += join(r, [](const datagram &d) { return std::to_string(d.wkc); });
  return s;
}

// Expects one output line for each record, in the order sent and answered. The assertions here end
// only this function, not the calling test.
void check_capture(const std::string &path, const std::vector<std::vector<datagram>> &records) {
  ASSERT_EQ(std::system("command -v tshark >/dev/null 2>&1"), 0)
      << "tshark is missing: scripts/setup installs it";
  EXPECT_EQ(run_tshark("-r " + path + " -Y '!ecat'"), "") << "frames that are not EtherCAT";
  EXPECT_EQ(run_tshark("-r " + path + " -Y '_ws.malformed || _ws.expert.severity >= \"error\"'"), "");
  const std::string fields = run_tshark(
      "-r " + path +
      " -T fields -E separator=/t -e ecat.cmd -e ecat.idx -e ecat.adp -e ecat.ado -e ecat.lad"
      " -e ecat.subframe.length -e ecat.cnt");
  std::istringstream lines(fields);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, records.size());
    EXPECT_EQ(line, expected_fields(records[i])) << "record " << i;
    ++i;
  }
  // The assertion in the loop stops at surplus lines; this one notices when there are too few.
  EXPECT_EQ(i, records.size());
}

class Line : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    seg = segment::from_json_file(kFixtures + "/slaves/segment_line.json", &error);
    ASSERT_TRUE(seg) << error;
    // Test name and process id keep runs in parallel from writing to the same file.
    capture = ::testing::TempDir() + "/line_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
              std::to_string(getpid()) + ".pcap";
    ASSERT_TRUE(seg->start_capture(capture, &error)) << error;
  }
  // The capture is the test's own: nothing is left in the shared temporary folder.
  void TearDown() override {
    // TearDown also runs after a failed SetUp, so the segment may be null and the path empty. The
    // first test has already stopped its capture by then, so stopping twice has to be harmless.
    if (seg) seg->stop_capture();
    if (!capture.empty()) std::remove(capture.c_str());
  }

  std::unique_ptr<segment> seg;
  std::string capture;
};

TEST_F(Line, StartsLikeAMasterAndExchangesProcessData) {
  std::vector<std::vector<datagram>> records;
  driver d{*seg};
  // Set before the first frame, because the capture is already running and both must hold the same
  // frames.
  d.records = &records;
  // 1. Count the slaves.
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 4);
  EXPECT_EQ(d.one(phys(BWR, 0, reg::DL_LOOP, {0x55})).wkc, 4);

  // 2. INIT with acknowledge, then station addresses.
  EXPECT_EQ(d.one(phys(BWR, 0, reg::AL_CONTROL, le16(0x0011))).wkc, 4);
  EXPECT_EQ(d.one(phys(BWR, 0, reg::AL_CONTROL, le16(0x0001))).wkc, 4);
  // From here on station address 1001 + position names a slave, while calls on seg itself take the
  // position: 1003 is slave 2 there.
  for (uint16_t pos = 0; pos < 4; ++pos)
    EXPECT_EQ(d.one(phys(APWR, uint16_t(-pos), reg::STATION_ADDRESS, le16(1001 + pos))).wkc, 1);
  for (uint16_t pos = 0; pos < 4; ++pos)
    EXPECT_EQ(d.one(phys_read(FPRD, 1001 + pos, reg::STATION_ADDRESS, 2)).u16(), 1001 + pos);

  // 3. Identity through the SII interface, one slave slow to answer.
  seg->set_eeprom_busy_polls(1, 3);
  EXPECT_EQ(d.one(phys(BWR, 0, reg::SII_CONFIG, {0, 0})).wkc, 4);
  // The same file is loaded a second time to supply the expected identities.
  const auto bus = ravnsim::slaves::load_json_file(kFixtures + "/slaves/segment_line.json");
  ASSERT_TRUE(bus);
  for (uint16_t pos = 0; pos < 4; ++pos) {
    SCOPED_TRACE(pos);
    const auto &s = bus->slaves[pos];
    EXPECT_EQ(sii_read32(d, pos, sii::VENDOR_ID), s.vendor_id);
    EXPECT_EQ(sii_read32(d, pos, sii::PRODUCT_CODE), s.product_code);
    EXPECT_EQ(sii_read32(d, pos, sii::REVISION), s.revision_no);
    EXPECT_EQ(sii_read32(d, pos, sii::SERIAL), s.serial_no);
  }

  // 4. Mailbox sync managers of the last slave, then PREOP; it takes its 2 ms.
  EXPECT_EQ(d.one(phys(FPWR, 1004, reg::SM0, sm_record(0x1000, 128, 0x26))).wkc, 1);
  EXPECT_EQ(d.one(phys(FPWR, 1004, reg::SM0 + 8, sm_record(0x1080, 128, 0x22))).wkc, 1);
  EXPECT_EQ(d.one(phys(BWR, 0, reg::AL_CONTROL, le16(AL_PREOP))).wkc, 4);
  EXPECT_EQ(d.one(phys_read(FPRD, 1001, reg::AL_STATUS, 2)).u16(), AL_PREOP);
  EXPECT_EQ(d.one(phys_read(FPRD, 1004, reg::AL_STATUS, 2)).u16(), AL_INIT);
  // 30 tries at 100 µs a frame give 3 ms, enough for the 2 ms transition.
  EXPECT_TRUE(d.until16(phys_read(FPRD, 1004, reg::AL_STATUS, 2), AL_PREOP, 30));
  // A broadcast read ORs the answers, so a single slave still in INIT would turn 2 into 3.
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::AL_STATUS, 2)).u16(), AL_PREOP);

  // 5. Process-data sync managers and FMMUs: the two 4-bit slaves share
  // logical byte 0 (outputs low nibble, inputs high nibble); the loop-back
  // slave's outputs are bytes 1-2, its inputs bytes 3-4.
  EXPECT_EQ(d.one(phys(FPWR, 1002, reg::SM0 + 16, sm_record(0x0F00, 1, 0x44))).wkc, 1);
  EXPECT_EQ(d.one(phys(FPWR, 1002, reg::FMMU0, fmmu_record(kImage, 1, 0, 3, 0x0F00, 0, 2))).wkc, 1);
  EXPECT_EQ(d.one(phys(FPWR, 1003, reg::SM0 + 24, sm_record(0x1000, 1, 0x20))).wkc, 1);
  // Logical bits 4-7 map to physical bits 0-3, so the input 0x05 set below appears as 0x50 in byte
  // 0 of the image.
  EXPECT_EQ(d.one(phys(FPWR, 1003, reg::FMMU0, fmmu_record(kImage, 1, 4, 7, 0x1000, 0, 1))).wkc, 1);
  EXPECT_EQ(d.one(phys(FPWR, 1004, reg::SM0 + 16, sm_record(0x1100, 2, 0x64))).wkc, 1);
  EXPECT_EQ(d.one(phys(FPWR, 1004, reg::SM0 + 24, sm_record(0x1180, 2, 0x20))).wkc, 1);
  EXPECT_EQ(d.one(phys(FPWR, 1004, reg::FMMU0, fmmu_record(kImage + 1, 2, 0, 7, 0x1100, 0, 2))).wkc, 1);
  // Each FMMU takes 16 register bytes, so this is the slave's second one; the first carries its
  // outputs.
  EXPECT_EQ(d.one(phys(FPWR, 1004, reg::FMMU0 + 16, fmmu_record(kImage + 3, 2, 0, 7, 0x1180, 0, 1))).wkc, 1);
  seg->set_inputs(2, {0x05});
  EXPECT_EQ(d.one(phys(BWR, 0, reg::AL_CONTROL, le16(AL_SAFEOP))).wkc, 4);
  EXPECT_TRUE(d.until16(phys_read(BRD, 0, reg::AL_STATUS, 2), AL_SAFEOP, 30));

  // In SAFEOP inputs come, outputs do not reach the application.
  datagram lrw = logical(LRW, kImage, {0x0A, 0x34, 0x12, 0, 0});
  datagram a = d.one(lrw);
  // The counter is already 6 in SAFEOP, as in OP, so it does not show whether outputs take effect.
  // The outputs read from the segment do.
  EXPECT_EQ(a.wkc, 6);
  a = d.one(lrw);
  // Byte 0 combines the 0x0A sent with the inputs 0x50. Bytes 3-4 stay 0 because the loop-back
  // slave has been given no outputs to return.
  EXPECT_EQ(a.data, (std::vector<uint8_t>{0x5A, 0x34, 0x12, 0, 0}));
  EXPECT_EQ(seg->outputs(3), (std::vector<uint8_t>{0, 0}));

  EXPECT_EQ(d.one(phys(BWR, 0, reg::AL_CONTROL, le16(AL_OP))).wkc, 4);
  EXPECT_TRUE(d.until16(phys_read(BRD, 0, reg::AL_STATUS, 2), AL_OP, 30));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(seg->al_state(i), AL_OP);

  // 6. Process data in OP: 2 + 1 + 3.
  a = d.one(lrw);
  EXPECT_EQ(a.wkc, 6);
  a = d.one(lrw);
  EXPECT_EQ(a.wkc, 6);
  // Bytes 3-4 now repeat bytes 1-2: outputs delivered by an earlier OP frame come back as inputs.
  EXPECT_EQ(a.data, (std::vector<uint8_t>{0x5A, 0x34, 0x12, 0x34, 0x12}));
  EXPECT_EQ(seg->outputs(1), (std::vector<uint8_t>{0x0A}));
  EXPECT_EQ(seg->outputs(3), (std::vector<uint8_t>{0x34, 0x12}));
  // Leaves out byte 0, so only the loop-back slave takes part: 1 for reading and 2 for writing.
  EXPECT_EQ(d.one(logical(LRW, kImage + 1, {0, 0, 0, 0})).wkc, 3);
  EXPECT_EQ(d.one(logical(LRW, kImage, {0x03})).wkc, 3);
  EXPECT_EQ(seg->outputs(1), (std::vector<uint8_t>{0x03}));
  // With plain LRD or LWR each slave adds 1: two slaves have inputs mapped, and two have outputs.
  EXPECT_EQ(d.one(logical(LRD, kImage, {0, 0, 0, 0, 0})).wkc, 2);
  EXPECT_EQ(d.one(logical(LWR, kImage, {0, 0, 0, 0, 0})).wkc, 2);

  // A refused SAFEOP: the error stays until an acknowledge with a new request.
  seg->refuse_transition(1, AL_PREOP, AL_SAFEOP, reg::AL_CODE_INVALID_OUTPUTS);
  // The slave is in OP, so it first steps down to PREOP, where the refused transition starts.
  d.one(phys(FPWR, 1002, reg::AL_CONTROL, le16(AL_PREOP)));
  EXPECT_TRUE(d.until16(phys_read(FPRD, 1002, reg::AL_STATUS, 2), AL_PREOP, 5));
  d.one(phys(FPWR, 1002, reg::AL_CONTROL, le16(AL_SAFEOP)));
  // 0x12 is the error bit 0x10 with the state the slave stayed in, PREOP (2).
  EXPECT_TRUE(d.until16(phys_read(FPRD, 1002, reg::AL_STATUS, 2), 0x12, 5));
  EXPECT_EQ(d.one(phys_read(FPRD, 1002, reg::AL_STATUS_CODE, 2)).u16(), 0x001D);
  d.one(phys(FPWR, 1002, reg::AL_CONTROL, le16(AL_PREOP)));  // no acknowledge: nothing
  d.one(phys_read(FPRD, 1002, reg::AL_STATUS, 2));
  // Six bytes from AL_STATUS cover the status in bytes 0-1 and the status code in bytes 4-5.
  EXPECT_EQ(d.one(phys_read(FPRD, 1002, reg::AL_STATUS, 6)).data,
            (std::vector<uint8_t>{0x12, 0, 0, 0, 0x1D, 0}));
  // Lifts the refusal, so that the same transition succeeds in the next request.
  seg->refuse_transition(1, 0, 0, 0);
  d.one(phys(FPWR, 1002, reg::AL_CONTROL, le16(AL_SAFEOP | reg::AL_ERROR)));
  EXPECT_TRUE(d.until16(phys_read(FPRD, 1002, reg::AL_STATUS, 2), AL_SAFEOP, 5));
  EXPECT_EQ(d.one(phys_read(FPRD, 1002, reg::AL_STATUS_CODE, 2)).u16(), 0);

  // Pulling the cable behind slave 2 (position 1).
  seg->pull_cable(1);
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 2);
  const uint16_t dl = d.one(phys_read(FPRD, 1002, reg::DL_STATUS, 2)).u16();
  EXPECT_FALSE(dl & reg::dl_link(1));
  EXPECT_TRUE(dl & reg::dl_loop_closed(1));
  EXPECT_TRUE(dl & reg::dl_link(0));
  EXPECT_FALSE(dl & reg::dl_loop_closed(0));
  EXPECT_EQ(d.one(phys_read(FPRD, 1002, reg::LOST_LINK + 1, 1)).data[0], 1);
  // Read directly from the segment, since no frame reaches this slave while the cable is out.
  EXPECT_EQ(seg->read16(2, reg::STATION_ADDRESS), 1003);  // behind: registers kept
  seg->replug_cable(1);
  d.one(phys(BWR, 0, reg::DL_LOOP, {0x55}));  // auto-close reopens with the link back
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 4);

  // Powering slave 3 (position 2) off and on.
  seg->power(2, false);
  // Position 3 is cut off along with the slave that lost power, so 2 answer and not 3.
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 2);
  seg->power(2, true);
  d.one(phys(BWR, 0, reg::DL_LOOP, {0x55}));
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 4);
  // Addressed by position because the power cycle cleared the station address, as the next read
  // shows.
  EXPECT_EQ(d.one(phys_read(APRD, uint16_t(-2), reg::AL_STATUS, 2)).u16(), AL_INIT);
  EXPECT_EQ(d.one(phys_read(APRD, uint16_t(-2), reg::STATION_ADDRESS, 2)).u16(), 0);
  EXPECT_EQ(d.one(phys_read(FPRD, 1004, reg::AL_STATUS, 2)).u16(), AL_OP);

  // Must come before the check, so that tshark reads a finished file.
  seg->stop_capture();
  check_capture(capture, records);
}

TEST_F(Line, SlavesOfTheMainRoadEniKeepIdentityAndOrder) {
  std::string error;
  // This test drives a segment of its own; the fixture's segment stays idle.
  auto eni = segment::from_eni(kFixtures + "/eni/main_road.xml", &error);
  ASSERT_TRUE(eni) << error;
  const auto bus = ravnsim::slaves::from_eni(kFixtures + "/eni/main_road.xml");
  ASSERT_TRUE(bus);
  ASSERT_EQ(eni->slave_count(), 4u);
  driver d{*eni};
  EXPECT_EQ(d.one(phys_read(BRD, 0, reg::TYPE, 1)).wkc, 4);
  for (uint16_t pos = 0; pos < 4; ++pos) {
    SCOPED_TRACE(pos);
    EXPECT_EQ(sii_read32(d, pos, sii::VENDOR_ID), bus->slaves[pos].vendor_id);
    EXPECT_EQ(sii_read32(d, pos, sii::PRODUCT_CODE), bus->slaves[pos].product_code);
    EXPECT_EQ(sii_read32(d, pos, sii::REVISION), bus->slaves[pos].revision_no);
  }
}

}  // namespace line_itest
}  // namespace
