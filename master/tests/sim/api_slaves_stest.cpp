// The slaves through the card API alone: the coupler fixture's master in OP
// against the simulated core in this process, its states, identities,
// process-image regions, diagnostics, EEPROM, registers and link; the
// frame recording through an FoE driver-file slot, decoded by tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_on_segment.h"
#include "api_support.h"
#include "ravn/master/api.h"
#include "ravn/master/creator.h"
#include "ravn/master/master.h"
#include "ravn/master/error.h"
#include "support/pcap_check.h"

namespace ravn::test {
namespace {
namespace api_slaves_stest {

using namespace std::chrono_literals;

// Both the fixture class and the text rewrite for the stall test read this file. The addresses,
// names, identities and bit counts below hold for its four slaves only, so they change together
// with it.
const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coupler_dio.xml";
constexpr uint8_t kOp = 8;
// Positions, addresses and kSlaves run in parallel: index i is the same slave in all three, so
// &kAddresses[1] with count 1 picks the slave at position 1, address 1002.
constexpr uint16_t kPositions[] = {0, 1, 2, 3};
constexpr uint16_t kAddresses[] = {1001, 1002, 1003, 1004};

// As the ENI gives them.
struct Identity {
  const char* name;
  uint32_t vendor, product, revision;
};
constexpr Identity kSlaves[] = {
    {"Term 1 (EK1100)", 2, 0x044c2c52, 0x00110000},
    {"Term 2 (EL2004)", 2, 0x07d43052, 0x00100000},
    {"Term 3 (EL1004)", 2, 0x03ec3052, 0x00100000},
    {"Term 4 (IO16)", 0x0a5a, 0x00001616, 0x00000001},
};

// The top byte is widened to unsigned before its shift, since 0x80 or more shifted by 24 would not
// fit a signed int. Bytes 52 2c 4c 04 give 0x044c2c52.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// CRC-8 of the SII's first 14 bytes (polynomial 0x07, initial 0xFF).
uint8_t sii_crc(const uint8_t* bytes) {
  uint8_t crc = 0xFF;
  // Bytes 0 to 13 are words 0 to 6; the checksum itself sits in word 7 and stays outside the sum.
  for (int i = 0; i < 14; ++i) {
    crc ^= bytes[i];
    // Most significant bit first. The shift is done in int and the cast drops bit 8: 0x80 becomes
    // 0x100, then 0x107, then 0x07.
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// A loaded machine may hold the simulated segment past a frame's receive
// time-out and its resend's: a one-frame call then reports the time-out and
// is asked again. Any other answer is the call's own.
template <class Call>
EcatResult answered(Call&& call) {
  // The deadline bounds the repeats, not a single call: the call is made at least once, and a
  // time-out that outlasts the 10 s is returned as it is. The call may run many times, so wrap
  // only requests that can be repeated without effect, as the reads here are.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  EcatResult r = call();
  while (r == ECAT_E_FRAME_RECEIVE_TIMEOUT && std::chrono::steady_clock::now() < deadline) r = call();
  return r;
}

class ApiSlaves : public ApiOnSegment {
 protected:
  ApiSlaves() : ApiOnSegment(kEni) {}
  // The mailbox cycle is 10000 us against the 1000 us process-data cycle. A failed ASSERT inside
  // start_in leaves only that function, so each test has to ask HasFatalFailure() after this call
  // before it goes on.
  void to_op() { start_in(kOp, 10000); }
};

TEST_F(ApiSlaves, StatesIdentitiesAndRegionsInOp) {
  ASSERT_FALSE(HasFatalFailure());
  to_op();
  ASSERT_FALSE(HasFatalFailure());
  void* hm = hMaster_;

  // start_in waited for the master's own state only, so the active count and each slave's state
  // are polled here instead of being read once.
  EXPECT_TRUE(eventually(
      [&] {
        uint16_t n = 0;
        return EcatGetActiveSlaveCount(hm, &n) == ECAT_S_OK && n == 4;
      },
      10s));
  for (uint16_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(eventually(
        [&] {
          uint8_t state = 0;
          return EcatGetSlaveState(hm, i, &state) == ECAT_S_OK && state == kOp;
        },
        10s))
        << i;
  }
  uint16_t count = 0;
  ASSERT_EQ(EcatGetSlaveCount(hm, &count), ECAT_S_OK);
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(EcatSSGetSlaveCount(hm, &count), ECAT_S_OK);
  EXPECT_EQ(count, 4u);

  for (uint16_t i = 0; i < 4; ++i) {
    uint16_t address = 0;
    ASSERT_EQ(EcatGetSlaveFixAddress(hm, i, &address), ECAT_S_OK);
    EXPECT_EQ(address, kAddresses[i]);
    char name[64] = {};
    // The length goes in by pointer and may come back changed, so it is set to the buffer size
    // anew for each slave.
    uint32_t length = sizeof name;
    ASSERT_EQ(EcatMasterGetSlaveName(hm, address, name, &length), ECAT_S_OK);
    EXPECT_STREQ(name, kSlaves[i].name);
    _ECAT_SII_CONST_CONTENT_SHORT identity{};
    ASSERT_EQ(EcatMasterGetSlaveSIIContent(hm, address, &identity), ECAT_S_OK);
    EXPECT_EQ(identity.vendorId, kSlaves[i].vendor) << i;
    EXPECT_EQ(identity.productCode, kSlaves[i].product) << i;
    EXPECT_EQ(identity.revisionNumber, kSlaves[i].revision) << i;
  }
  char name[8];
  uint32_t length = sizeof name;
  // 999 is none of the configured addresses 1001 to 1004.
  EXPECT_EQ(EcatMasterGetSlaveName(hm, 999, name, &length), ECAT_E_INVALID_SLAVE_INDEX);

  // The coupler has no process data; EL2004 four output bits, EL1004 four inputs.
  uint16_t bits = 0, start = 0;
  uint32_t bits32 = 0, start32 = 0;
  EXPECT_EQ(EcatGetSlavePIOutputsInfo(hm, 0, &bits, &start), ECAT_E_SLAVE_PI_REGION);
  EXPECT_EQ(EcatGetSlavePIInputsInfoEx(hm, 0, &bits32, &start32), ECAT_E_SLAVE_PI_REGION);
  ASSERT_EQ(EcatGetSlavePIOutputsInfo(hm, 1, &bits, &start), ECAT_S_OK);
  EXPECT_EQ(bits, 4u);
  ASSERT_EQ(EcatGetSlavePIOutputsInfoEx(hm, 1, &bits32, &start32), ECAT_S_OK);
  EXPECT_EQ(bits32, 4u);
  // The start offset is not pinned to a number; the 16-bit and the 32-bit call only have to agree
  // on it.
  EXPECT_EQ(start32, start);
  ASSERT_EQ(EcatGetSlavePIInputsInfo(hm, 2, &bits, &start), ECAT_S_OK);
  EXPECT_EQ(bits, 4u);
  EXPECT_EQ(EcatGetSlavePIOutputsInfo(hm, 2, &bits, &start), ECAT_E_SLAVE_PI_REGION);

  // Diagnostics for all four and the master; flags and identities.
  const uint16_t numbers[] = {0, 1, 2, 3};
  _ECAT_MASTER_DIAGNOSTIC_INFO master{};
  _ECAT_SLAVE_DIAGNOSTIC_INFO records[4]{};
  // Only the result is checked for the diagnostic records; of the second call the product codes
  // are compared as well, which shows that entry i belongs to position i.
  EXPECT_EQ(EcatGetDiagnostics(hm, &master, 4, numbers, records), ECAT_S_OK);
  uint32_t word = 0;
  uint32_t flags[4] = {};
  _ECAT_SII_CONST_CONTENT_SHORT identities[4]{};
  EXPECT_EQ(EcatGetSlaveDiagnosticStates(hm, &word, 4, numbers, flags, identities), ECAT_S_OK);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(identities[i].productCode, kSlaves[i].product) << i;
}

TEST_F(ApiSlaves, EepromRegistersAndDataLink) {
  ASSERT_FALSE(HasFatalFailure());
  to_op();
  ASSERT_FALSE(HasFatalFailure());
  void* hm = hMaster_;

  // SII words 8-13: vendor, product, revision of each slave.
  uint8_t ids[4 * 16] = {};
  // Offset and length are in bytes: word 8 is byte 16. The answers lie back to back, 16 bytes a
  // slave, so slave 2 starts at ids + 32, with vendor at +0, product at +4 and revision at +8. The
  // last four bytes are not compared with the table.
  ASSERT_EQ(EcatReadEEPROMByPosIndex(hm, 4, kPositions, 16, 16, ids), ECAT_S_OK);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(le32(ids + i * 16), kSlaves[i].vendor) << i;
    EXPECT_EQ(le32(ids + i * 16 + 4), kSlaves[i].product) << i;
    EXPECT_EQ(le32(ids + i * 16 + 8), kSlaves[i].revision) << i;
  }
  uint8_t byAddress[4 * 16] = {};
  ASSERT_EQ(EcatReadEEPROMByFixAddress(hm, 4, kAddresses, 16, 16, byAddress), ECAT_S_OK);
  EXPECT_EQ(std::memcmp(ids, byAddress, sizeof ids), 0);

  const uint8_t written[2] = {0x5A, 0xC3};
  // Byte 0x20 is the first one after the identity bytes 16 to 31, so this write leaves alone what
  // the other checks compare.
  ASSERT_EQ(EcatWriteEEPROMByFixAddress(hm, 1, &kAddresses[1], 0x20, 2, written), ECAT_S_OK);
  uint8_t back[2] = {};
  ASSERT_EQ(EcatReadEEPROMByFixAddress(hm, 1, &kAddresses[1], 0x20, 2, back), ECAT_S_OK);
  EXPECT_EQ(std::memcmp(back, written, 2), 0);

  _ECAT_SII_CONTENT sii{};
  uint16_t count = 0;
  ASSERT_EQ(EcatSSGetSIIContentEnumByPosIndex(hm, 0, &count, &sii), ECAT_S_OK);
  EXPECT_EQ(count, 1u);
  // The whole content starts at byte 0, while ids was read from byte 16, hence the offset.
  EXPECT_EQ(std::memcmp(sii.bytes + 16, ids, 16), 0);
  // Preset with a high byte of 0xFF: the CRC fits in eight bits, so the comparison fails if the
  // call leaves the variable, or just its upper half, untouched.
  uint16_t checksum = 0xFFFF;
  ASSERT_EQ(EcatUpdateEEPROMChecksumByPosIndex(hm, 0, &checksum), ECAT_S_OK);
  // sii was read before the update, but still serves: the CRC covers bytes 0 to 13 and the update
  // concerns byte 14.
  EXPECT_EQ(checksum, sii_crc(sii.bytes));
  uint8_t word7[2] = {};
  // Byte 14 is the low byte of word 7. Reading it back shows that the checksum reached the EEPROM
  // and was not merely returned.
  ASSERT_EQ(EcatReadEEPROMByPosIndex(hm, 1, kPositions, 14, 2, word7), ECAT_S_OK);
  EXPECT_EQ(word7[0], sii_crc(sii.bytes));

  uint8_t al[4 * 2] = {};
  // Register 0x0130 is the AL status, two bytes a slave with the low byte first, so the state of
  // slave i is at al[i * 2].
  ASSERT_EQ(answered([&] { return EcatReadMemoryByPosIndex(hm, 4, kPositions, 0x0130, 2, al); }), ECAT_S_OK);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(al[i * 2], kOp) << i;

  _ECAT_REG_DL_STATUS dl[4]{};
  EXPECT_EQ(answered([&] { return EcatGetDLStatus(hm, 4, kPositions, dl); }), ECAT_S_OK);
  uint8_t info[4 * 10] = {};
  EXPECT_EQ(answered([&] { return EcatGetDLInfo(hm, 4, kPositions, info); }), ECAT_S_OK);
  // The 9 is there to be overwritten: a 0 afterwards must come from the call.
  uint8_t state = 0, second = 9;
  EXPECT_EQ(answered([&] { return EcatGetSlaveStateByPosIndex(hm, 2, &state, &second); }), ECAT_S_OK);
  EXPECT_EQ(state, kOp);
  EXPECT_EQ(second, 0u);
}

TEST_F(ApiSlaves, LinkPulled) {
  ASSERT_FALSE(HasFatalFailure());
  void* never = nullptr;
  ASSERT_EQ(EcatCreateMaster(&never), ECAT_S_OK);
  EXPECT_EQ(EcatGetLinkState(never), 1u) << "a master never connected";
  // TearDown frees hMaster_ alone, so this extra master has to be freed here.
  EXPECT_EQ(EcatFreeMaster(never), ECAT_S_OK);
  to_op();
  ASSERT_FALSE(HasFatalFailure());
  uint32_t status = 0;
  ASSERT_EQ(EcatGetBusStatus(hMaster_, &status), ECAT_S_OK);
  // Bit 4 of the bus status is the link's: clear while the link is up, set once it is pulled.
  EXPECT_EQ(status & 4u, 0u);
  EXPECT_EQ(EcatGetLinkState(hMaster_), 1u);
  r5_->set_link_state(0);
  EXPECT_TRUE(eventually([&] { return EcatGetLinkState(hMaster_) == 0; }, 10s));
  // Read once, without polling: as soon as the link state shows 0, the bus status must show it
  // too.
  ASSERT_EQ(EcatGetBusStatus(hMaster_, &status), ECAT_S_OK);
  EXPECT_NE(status & 4u, 0u);
}

// The recording through slot 3 while frames flow: one capture tshark decodes.
TEST_F(ApiSlaves, TheFrameRecordingThroughADriverFileSlot) {
  ASSERT_FALSE(HasFatalFailure());
  to_op();
  ASSERT_FALSE(HasFatalFailure());
  void* hm = hMaster_;
  ASSERT_EQ(EcatFoEOpen(hm, 0xFFF3, "wireshark", 0, 3), ECAT_S_OK);
  const uint32_t parameters[2] = {65536, 0};
  uint32_t length = sizeof parameters;
  ASSERT_EQ(EcatFoEWrite(hm, 0xFFF3, reinterpret_cast<const uint8_t*>(parameters), &length), ECAT_S_OK);
  EXPECT_EQ(length, sizeof parameters);
  std::vector<uint8_t> stream;
  std::vector<uint8_t> piece(16384);
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    // The length is the room in the buffer on the way in and the bytes delivered on the way out,
    // so it is set again before each read. While recording, a read that delivers nothing is still
    // a success and the loop goes on.
    length = static_cast<uint32_t>(piece.size());
    ASSERT_EQ(EcatFoERead(hm, 0xFFF3, piece.data(), &length), ECAT_S_OK);
    stream.insert(stream.end(), piece.begin(), piece.begin() + length);
    std::this_thread::sleep_for(5ms);
  }
  const uint32_t stop = 0;
  length = sizeof stop;
  ASSERT_EQ(EcatFoEWrite(hm, 0xFFF3, reinterpret_cast<const uint8_t*>(&stop), &length), ECAT_S_OK);
  // What was recorded before the stop is still to be fetched. The end shows either as an error
  // with length 0 or as a success with length 0; both leave the loop.
  for (;;) {
    length = static_cast<uint32_t>(piece.size());
    const EcatResult r = EcatFoERead(hm, 0xFFF3, piece.data(), &length);
    if (r != ECAT_S_OK) {
      EXPECT_EQ(length, 0u);
      // The recorder's negated code, handed out as the code.
      EXPECT_TRUE(r == ECAT_E_FILE_READ || r == ECAT_E_QUEUE_EMPTY) << std::hex << r;
      break;
    }
    stream.insert(stream.end(), piece.begin(), piece.begin() + length);
    if (length == 0) break;
  }
  const size_t records = check_pcap_records(stream, 0);
  // With a 1 ms cycle the 300 ms span some 300 cycles, so more than 10 records leaves ample room
  // for a slow machine.
  EXPECT_GT(records, 10u);
  const std::string path = dir_.file("foe.pcap");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  check_with_tshark(path, records, 0);
  EXPECT_EQ(EcatFoEClose(hm, 0xFFF3), ECAT_S_OK);
  // The first close emptied the slot, so the second finds nothing open.
  EXPECT_EQ(EcatFoEClose(hm, 0xFFF3), ECAT_E_FILE_OPEN);

  // A name the recorder refuses empties the slot, also after a good open.
  ASSERT_EQ(EcatFoEOpen(hm, 0xFFF3, "wireshark", 0, 3), ECAT_S_OK);
  EXPECT_EQ(EcatFoEOpen(hm, 0xFFF3, "dir/file", 0, 3), ECAT_E_FILE_OPEN);
  EXPECT_EQ(EcatFoEClose(hm, 0xFFF3), ECAT_E_FILE_OPEN);
  // A failed write must leave the caller's length as it was; 5 is just a value to recognise.
  length = 5;
  EXPECT_EQ(EcatFoEWrite(hm, 0xFFF3, piece.data(), &length), ECAT_E_FILE_WRITE);
  EXPECT_EQ(length, 5u);
}

// The fixture's cyclic AL-status BRD as one FPRD per slave: only those arm
// the cycle-receive watch.
std::string eni_with_per_slave_state_reads() {
  std::ifstream in(kEni);
  std::stringstream text;
  text << in.rdbuf();
  std::string eni = text.str();
  // The search needs this text to the letter, indentation included. If the fixture is laid out
  // otherwise, the function returns an empty string and the test fails with a message.
  const std::string brd =
      "          <Cmd>7</Cmd>\n          <Adp>0</Adp>\n          <Ado>#x0130</Ado>\n"
      "          <DataLength>2</DataLength>\n          <Cnt>4</Cnt>\n          <InputOffs>5</InputOffs>\n"
      "        </Cmd>\n";
  const size_t at = eni.find(brd);
  if (at == std::string::npos) return {};
  // The BRD's command element opens before its states and comment.
  const size_t open = eni.rfind("        <Cmd>\n", at);
  std::string reads;
  // Each read answers with two bytes of its own, at input offsets 5, 7, 9 and 11, and expects a
  // count of 1 where the broadcast expected 4.
  for (int i = 0; i < 4; ++i)
    reads += "        <Cmd>\n          <State>PREOP</State>\n          <State>SAFEOP</State>\n"
             "          <State>OP</State>\n          <Cmd>4</Cmd>\n          <Adp>" +
             std::to_string(kAddresses[i]) +
             "</Adp>\n          <Ado>#x0130</Ado>\n          <DataLength>2</DataLength>\n"
             "          <Cnt>1</Cnt>\n          <InputOffs>" +
             std::to_string(5 + 2 * i) + "</InputOffs>\n        </Cmd>\n";
  eni.replace(open, at + brd.size() - open, reads);
  // The input image grows with the reads: 5 bytes before them plus one 2-byte answer made 7, plus
  // four answers makes 13.
  const std::string size = "<Inputs>\n        <ByteSize>7</ByteSize>";
  const size_t inputs = eni.find(size);
  if (inputs == std::string::npos) return {};
  eni.replace(inputs, size.size(), "<Inputs>\n        <ByteSize>13</ByteSize>");
  return eni;
}

// Draining takes the lines out of the trace, so each call counts only those since the call before.
// The checks below depend on that.
int stall_lines(tagEcatMaster* m) { return count_lines(drain_trace(m), "Process Cycle Receive Timeout"); }

// The caller's cycle stops: the count turns into a time-out with 0 and one
// trace line however often it is asked; cycling again brings the slaves back.
TEST_F(ApiSlaves, AStalledCycleIsAnsweredAsATimeOutOnce) {
  ASSERT_FALSE(HasFatalFailure());
  const std::string eni = eni_with_per_slave_state_reads();
  ASSERT_FALSE(eni.empty()) << "the fixture's AL-status read is not where expected";
  ASSERT_EQ(EcatCreateMaster(&hMaster_), ECAT_S_OK);
  void* hm = hMaster_;
  tagEcatMaster* m = nullptr;
  // The test needs the structure behind the handle to switch the trace on, before connecting, and
  // later to read the watch flag.
  ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, hm, &m), ECAT_S_OK);
  m->error.traceMode = ECAT_TRACE_MODE_ENABLED;
  m->error.severityMask = 0xFFFF;
  m->error.locationMask = 0xFFFF;
  ASSERT_EQ(EcatConnectMaster(hm, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, nullptr), ECAT_S_OK);
  ASSERT_EQ(EcatLoadConfigFromString(hm, eni.c_str(), static_cast<uint32_t>(eni.size()), 1, nullptr), ECAT_S_OK);
  ASSERT_EQ(EcatSetExternalCycleTime(hm, 0), ECAT_S_OK);  // the configured cycle, run by this test
  ASSERT_EQ(EcatStartCyclicOperation(hm, 0, 10000, 0), ECAT_S_OK);

  std::atomic<bool> cycling{true}, stop{false};
  // With no cycle time given to the start, this thread is what runs the cycle, so it must be going
  // before OP is requested. Clearing cycling stalls the master while the thread lives on; stop
  // ends it.
  std::thread caller([&] {
    while (!stop.load()) {
      if (cycling.load()) EcatUpdateProcessImage(hm);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_EQ(EcatRequestMasterState(hm, kOp), ECAT_S_OK);
  const auto counts = [&](EcatResult result, uint16_t expected) {
    // 99 matches neither expected count, so a call that does not write the count cannot pass.
    uint16_t n = 99;
    return EcatGetActiveSlaveCount(hm, &n) == result && n == expected;
  };
  EXPECT_TRUE(eventually(
      [&] {
        uint8_t state = 0;
        return EcatGetMasterState(hm, &state) == ECAT_S_OK && state == kOp;
      },
      30s));
  EXPECT_TRUE(eventually([&] { return counts(ECAT_S_OK, 4); }, 10s));
  // The field is a plain byte in a structure the master's threads also use, hence the atomic
  // access.
  EXPECT_EQ(std::atomic_ref<uint8_t>(m->alStatusSeen).load(), 1u) << "the per-slave reads arm the watch";
  // A loaded machine may have paused the caller past the time-out already;
  // such a stall in the same second as the last cycle is the one reported.
  const int earlier = stall_lines(m);

  cycling.store(false);
  EXPECT_TRUE(eventually([&] { return counts(ECAT_S_TIMEOUT, 0); }, 10s));
  const int reported = stall_lines(m);
  if (earlier == 0)
    EXPECT_EQ(reported, 1);
  else
    EXPECT_LE(reported, 1);
  // Twenty questions over about 100 ms: each must give the same time-out and 0, and together they
  // must add no trace line.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(counts(ECAT_S_TIMEOUT, 0));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(stall_lines(m), 0) << "however often asked";

  cycling.store(true);
  EXPECT_TRUE(eventually([&] { return counts(ECAT_S_OK, 4); }, 10s));
  // The thread uses this function's locals by reference, so it has to be stopped and joined before
  // they go.
  stop.store(true);
  caller.join();
}

}  // namespace api_slaves_stest
}  // namespace
}  // namespace ravn::test
