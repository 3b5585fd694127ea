// The statistics record (assembly, rounding, reset, counted messages), the
// DL status and information queries, the master time and the DC accessors.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "ravn/master/statistics.h"
#include "tests/identify_support.h"
#include "tests/scanner_support.h"

namespace ravn::test {
namespace {
namespace statistics_test {

// Exercises the master's query functions against a fake driver: the statistics record, the data
// link status and information reads, the master time and the DC accessors. The statistics fixture
// plants known values in the master's own fields and then reads the assembled record back, by name
// or as 32-bit words. The data link fixture gives slaves kept values that differ from what the
// simulated line answers, so a result shows which source it came from. The line also logs its
// reads, which lets a test prove that a kept value caused no traffic.
constexpr EcatResult kNotConnected = 0x8008;

// Reads the record as a row of 32-bit words, so a test can loop over neighbouring fields. Copying
// bytes avoids an aliasing violation; i is not checked and must stay within 0 to 25, the words of
// the record.
uint32_t word(const tagEcatStatistics& s, int i) {
  uint32_t w = 0;
  std::memcpy(&w, reinterpret_cast<const uint8_t*>(&s) + i * 4, 4);
  return w;
}

// Register 0x0110 of position p answers 0x0100 + p; the information block
// answers p in every byte. Counts the datagrams by position.
struct DlLine {
  // Filled for status and information reads alike, in order of arrival, so a test can check both
  // which positions were asked and how often.
  std::vector<int> reads;  // position of each register read
  // The lambda captures this, so the DlLine must outlive the driver that holds the responder.
  Responder responder() {
    return datagram_responder([this](uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint16_t n) {
      uint16_t p = 0;
      // Auto-increment addresses count down from zero: position 2 is sent as 0xFFFE, and 0 -
      // 0xFFFE in 16 bits gives 2 again.
      if (cmd == ECAT_CMD_APRD) p = static_cast<uint16_t>(0u - adp);
      else if (cmd == ECAT_CMD_FPRD) p = static_cast<uint16_t>(adp - 1001u);
      else return uint16_t{0};
      // This also catches fixed addresses below 1001, because the 16-bit subtraction wraps: 1000
      // becomes 0xFFFF. Returning 0 leaves the working counter as if no slave had answered.
      if (p >= 8) return uint16_t{0};
      reads.push_back(p);
      if (ado == 0x0110 && n == 2) {
        // Low byte first, as EtherCAT registers are sent: position 2 yields the bytes 02 01, read
        // as 0x0102.
        data[0] = static_cast<uint8_t>(p);
        data[1] = 0x01;
      } else {
        std::memset(data, static_cast<int>(p), n);
      }
      return uint16_t{1};
    });
  }
};

TEST(Statistics, DisconnectedAnswers8008AndWritesNothing) {
  auto master = make_master();
  tagEcatStatistics s;
  // A recognisable fill makes any write visible, even a write of zeros.
  std::memset(&s, 0xAB, sizeof s);
  EXPECT_EQ(EcatMasterGetStatistics(master.get(), &s), kNotConnected);
  for (int i = 0; i < 26; ++i) EXPECT_EQ(word(s, i), 0xABABABABu) << i;
  EXPECT_EQ(EcatMasterResetStatistics(master.get()), kNotConnected);
  EXPECT_EQ(EcatMasterGetStatistics(nullptr, &s), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetStatistics(master.get(), nullptr), ECAT_E_INVALIDPOINTER);
}

class StatisticsOf : public ::testing::Test {
 protected:
  // The driver answers with working counter 0, which the wrong-working-counter test needs to make
  // its command fail.
  StatisticsOf() : driver(FakeDriver::Mode::Inline, wkc_responder(0)), m(driver) {}
  void SetUp() override {
    master = m.get();
    // Treats the frame statistics as eleven consecutive 32-bit counters holding 100 to 110, so a
    // swapped or skipped word shows up as a wrong number.
    auto* link = reinterpret_cast<uint32_t*>(&master->frameStatistics);
    for (uint32_t i = 0; i < 11; ++i) link[i] = 100 + i;
    master->requestedCycleTimeUs = 1000;
    // The nanosecond values sit just off whole microseconds so that truncating and rounding give
    // different results: 999'999 truncates to 999 but would round to 1000.
    master->processThread.intervalAvgNs = 999'999;
    master->processThread.intervalMinNs = 500'400;
    master->processThread.intervalMaxNs = 1'500'999;
    master->mailboxCycleTimeUs = 3000;
    master->mailboxThread.intervalAvgNs = 3'000'499;
    // 2'000'999 is expected as 2000, so the mailbox minimum is truncated although the mailbox
    // average is rounded.
    master->mailboxThread.intervalMinNs = 2'000'999;
    master->mailboxThread.intervalMaxNs = 4'000'001;
    for (uint32_t i = 0; i < 4; ++i) master->error.hitCounters[i] = 10 + i;
    master->busLoadBytesPerSecond = 250'000;
    master->slaveResponseTimeNs = 12'999;
  }
  tagEcatStatistics get() {
    tagEcatStatistics s{};
    EXPECT_EQ(EcatMasterGetStatistics(master, &s), ECAT_S_OK);
    return s;
  }

  FakeDriver driver;
  Connected m;
  tagEcatMaster* master = nullptr;
};

TEST_F(StatisticsOf, WordsFromTheirSources) {
  const tagEcatStatistics s = get();
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(word(s, i), 100u + i) << i;
  EXPECT_EQ(s.cycleAverageUs, 999u);  // truncated
  // Jitter is the converted average minus the requested cycle time: 999 - 1000 = -1.
  EXPECT_EQ(s.cycleJitterUs, -1);
  EXPECT_EQ(s.cycleMinimumUs, 500u);
  EXPECT_EQ(s.cycleMaximumUs, 1500u);
  EXPECT_EQ(s.mailboxAverageUs, 3000u);  // rounded
  EXPECT_EQ(s.mailboxJitterUs, 0);
  EXPECT_EQ(s.mailboxMinimumUs, 2000u);
  EXPECT_EQ(s.mailboxMaximumUs, 4000u);
  EXPECT_EQ(s.sendErrors, 10u);
  EXPECT_EQ(s.receiveErrors, 11u);
  EXPECT_EQ(s.wrongWorkingCounters, 12u);
  EXPECT_EQ(s.parseErrors, 13u);
  EXPECT_EQ(s.cpuLoadPermille, 0u);
  EXPECT_EQ(s.busLoadBytesPerSecond, 250'000u);
  EXPECT_EQ(s.slaveResponseUs, 12u);
}

TEST_F(StatisticsOf, MailboxAverageRoundsAtHalfAMicrosecond) {
  struct Case {
    uint64_t ns;
    uint32_t us;
    int32_t jitter;
  };
  // Rounding adds half a microsecond before dividing: 2'999'499 stays at 2999, while 2'999'500
  // reaches 3000. The jitter uses the rounded average, so 3'001'500 gives 3002 - 3000 = 2. The
  // last case shows that an average of 0 gives the full negative cycle time.
  for (const Case& c : {Case{2'999'499, 2999, -1}, Case{2'999'500, 3000, 0}, Case{3'001'500, 3002, 2}, Case{0, 0, -3000}}) {
    master->mailboxThread.intervalAvgNs = c.ns;
    const tagEcatStatistics s = get();
    EXPECT_EQ(s.mailboxAverageUs, c.us) << c.ns;
    EXPECT_EQ(s.mailboxJitterUs, c.jitter) << c.ns;
  }
}

TEST_F(StatisticsOf, NoProcessDataThreadReportsZeroCycleFigures) {
  // The thread's interval figures from SetUp are still in place, so the zeros in words 11 to 14
  // must come from the requested cycle time being 0. The mailbox figures do not depend on it.
  master->requestedCycleTimeUs = 0;
  const tagEcatStatistics s = get();
  for (int i = 11; i <= 14; ++i) EXPECT_EQ(word(s, i), 0u) << i;
  EXPECT_EQ(s.mailboxAverageUs, 3000u);
}

TEST_F(StatisticsOf, JitterIsSignedBothWays) {
  master->processThread.intervalAvgNs = 1'250'000;
  EXPECT_EQ(get().cycleJitterUs, 250);
  // An average below the requested time must come out negative, 10 - 1000 = -990, and not wrap to
  // a huge unsigned value.
  master->processThread.intervalAvgNs = 10'000;
  EXPECT_EQ(get().cycleJitterUs, -990);
}

TEST_F(StatisticsOf, AfterAResetTheCountedWordsReadZero) {
  // Starting from 0 proves that the reset itself writes the time base checked at the end.
  master->statisticsTimeBaseMs = 0;
  ASSERT_EQ(EcatMasterResetStatistics(master), ECAT_S_OK);
  const tagEcatStatistics s = get();
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(word(s, i), 0u) << i;
  // Words 12 and 16 are the two jitters. The reset clears the averages but keeps the requested
  // cycle times, so they read 0 - 1000 and 0 - 3000 until new intervals are measured.
  for (int i = 11; i <= 25; ++i) EXPECT_EQ(word(s, i), i == 12 ? static_cast<uint32_t>(-1000) : i == 16 ? static_cast<uint32_t>(-3000) : 0u) << i;
  // Both times are 32-bit milliseconds, so the unsigned difference below stays right even if the
  // counter wraps between them.
  const auto nowMs = static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u);
  EXPECT_LE(nowMs - master->statisticsTimeBaseMs, 1000u);
}

TEST_F(StatisticsOf, AWrongWorkingCounterIsCountedWithTracingOff) {
  // Clears the count of 12 planted by SetUp, so the expected 1 can come only from the frame sent
  // here.
  ASSERT_EQ(EcatMasterResetStatistics(master), ECAT_S_OK);
  master->error.traceMode = 0;
  CommandPtr command = expecting(ECAT_CMD_APRD, 1);
  command->error = &master->error;  // as the answer check of a slave's command has it
  tagEcatCommand* list[] = {command.get()};
  EXPECT_TRUE(ECAT_FAILED(EcatMasterSendFrame(master, list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr)));
  EXPECT_EQ(get().wrongWorkingCounters, 1u);
  EXPECT_TRUE(trace_lines(master).empty());
}

// ---- DL status and information --------------------------------------------------

class DlQueries : public ::testing::Test {
 protected:
  // The responder is taken from line during construction and keeps pointing at it, so line must be
  // declared before driver; it is then also destroyed after it.
  DlQueries() : driver(FakeDriver::Mode::Inline, line.responder()), m(driver) {}
  void SetUp() override {
    master = m.get();
    bus = std::make_unique<IdentifyBus>(master);
    for (uint16_t i = 0; i < 3; ++i) bus->configure(2, 11);
    // Slaves 0 and 2 active at positions 0 and 2 with kept values; slave 1 lost.
    master->slaves[0]->activePosition = 0;
    master->slaves[1]->activePosition = ECAT_SLAVE_ABSENT_POSITION;
    master->slaves[2]->activePosition = 2;
    // The kept values 0x5550 and 0x5552 cannot be confused with the line's 0x0100 and 0x0102.
    EcatSlaveSetDLStatus(master->slaves[0], 0x5550);
    EcatSlaveSetDLStatus(master->slaves[2], 0x5552);
    const std::array<uint8_t, 10> kept0{0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0};
    // Slave 0 alone gets a kept information block; slave 2 has a kept status but no information,
    // so the two queries take different paths for it.
    EcatSlaveSetDLInfo(master->slaves[0], kept0.data());
    ASSERT_EQ(EcatMasterStoreActiveSlaves(master, 1), ECAT_S_OK);
  }

  DlLine line;
  FakeDriver driver;
  Connected m;
  tagEcatMaster* master = nullptr;
  std::unique_ptr<IdentifyBus> bus;
};

TEST_F(DlQueries, StartedReadsOnlyWhatIsNotKept) {
  ThreadRuns runs(master);
  // Position 1 is listed twice and has no active slave. One read must serve both entries, so the
  // log holds a single 1 while status[1] and status[3] both get 0x0101.
  const uint16_t positions[] = {0, 1, 2, 1};
  uint16_t status[4] = {};
  EXPECT_EQ(EcatMasterGetDLStatus(master, 4, positions, status), ECAT_S_OK);
  EXPECT_EQ(line.reads, (std::vector<int>{1}));
  EXPECT_EQ(status[0], 0x5550);
  EXPECT_EQ(status[1], 0x0101);
  EXPECT_EQ(status[2], 0x5552);
  EXPECT_EQ(status[3], 0x0101);
}

TEST_F(DlQueries, NotStartedReadsEverythingFromTheNetwork) {
  // Both positions have kept values, yet without ThreadRuns the answers come from the line and
  // both reads are logged.
  const uint16_t positions[] = {0, 2};
  uint16_t status[2] = {};
  EXPECT_EQ(EcatMasterGetDLStatus(master, 2, positions, status), ECAT_S_OK);
  EXPECT_EQ(line.reads, (std::vector<int>{0, 2}));
  EXPECT_EQ(status[0], 0x0100);
  EXPECT_EQ(status[1], 0x0102);
}

TEST_F(DlQueries, ByFixedAddressLeavesA0xFFFFEntryAsItWas) {
  ThreadRuns runs(master);
  // 1001 belongs to slave 0 and is answered from its kept status, while 0xFFFF marks an entry to
  // skip, which costs no read.
  const uint16_t addresses[] = {1001, 0xFFFF, 1002};
  uint16_t status[3] = {0, 0xBEEF, 0};
  EXPECT_EQ(EcatMasterGetDLStatusByFixAddress(master, 3, addresses, status), ECAT_S_OK);
  EXPECT_EQ(status[0], 0x5550);
  EXPECT_EQ(status[1], 0xBEEF);
  EXPECT_EQ(status[2], 0x0101);  // slave 1002 is not active: read at its address
  EXPECT_EQ(line.reads, (std::vector<int>{1}));
}

TEST_F(DlQueries, ArgumentsAndConnection) {
  const uint16_t positions[] = {0};
  uint16_t status[1] = {};
  EXPECT_EQ(EcatMasterGetDLStatus(master, 0, positions, status), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetDLStatus(master, 1, nullptr, status), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetDLStatus(nullptr, 1, positions, status), ECAT_E_INVALIDPOINTER);
  auto offline = make_master();
  EXPECT_EQ(EcatMasterGetDLStatus(offline.get(), 1, positions, status), kNotConnected);
  EXPECT_EQ(EcatMasterGetDLStatusByFixAddress(offline.get(), 1, positions, status), kNotConnected);
  // The information does not check the connection itself: the network read answers.
  uint8_t info[10] = {};
  EXPECT_EQ(EcatMasterGetDLInfo(offline.get(), 1, positions, info), kNotConnected);
}

TEST_F(DlQueries, InformationFromTheKeptRecordAndTheNetwork) {
  ThreadRuns runs(master);
  const uint16_t positions[] = {0, 2};
  // Ten bytes per position, packed in the order asked: bytes 0 to 9 belong to position 0 and 10 to
  // 19 to position 2.
  uint8_t info[20] = {};
  EXPECT_EQ(EcatMasterGetDLInfo(master, 2, positions, info), ECAT_S_OK);
  EXPECT_EQ(line.reads, (std::vector<int>{2}));  // position 2 keeps no information
  for (int i = 0; i < 10; ++i) EXPECT_EQ(info[i], 0xA0) << i;
  for (int i = 10; i < 20; ++i) EXPECT_EQ(info[i], 2) << i;
  const uint16_t addresses[] = {1003};
  uint8_t one[10] = {};
  EXPECT_EQ(EcatMasterGetDLInfoByFixAddress(master, 1, addresses, one), ECAT_S_OK);
  EXPECT_EQ(one[9], 2);
}

TEST_F(DlQueries, AFailedReadIsAnsweredAndLeavesTheMissingOutputs) {
  ThreadRuns runs(master);
  const uint16_t positions[] = {0, 1};
  uint16_t status[2] = {0, 0x7777};
  // Only position 1 needs the network, so the refused send hits its read. The kept status of
  // position 0 is still delivered, and a caller must not take a failure to mean that no output was
  // written.
  driver.refuse_next(1);
  EXPECT_TRUE(ECAT_FAILED(EcatMasterGetDLStatus(master, 2, positions, status)));
  EXPECT_EQ(status[0], 0x5550);
  EXPECT_EQ(status[1], 0x7777);
}

// ---- time and DC accessors --------------------------------------------------------

TEST(MasterTime, SizeAndPointers) {
  auto master = make_master();
  uint64_t time = 0;
  // The size goes in as the buffer's capacity and comes out as the bytes written. Four is too
  // small for the 8-byte time and is left unchanged; 16 is accepted and becomes 8, which is then
  // exactly enough for the second call.
  uint16_t size = 4;
  EXPECT_EQ(EcatMasterGetTime(master.get(), &time, &size), ECAT_E_OUTOFMEMORY);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(EcatMasterGetTime(nullptr, &time, &size), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetTime(master.get(), nullptr, &size), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetTime(master.get(), &time, nullptr), ECAT_E_INVALIDPOINTER);
  size = 16;
  EXPECT_EQ(EcatMasterGetTime(master.get(), &time, &size), ECAT_S_OK);
  EXPECT_EQ(size, 8);
  uint64_t later = 0;
  EXPECT_EQ(EcatMasterGetTime(master.get(), &later, &size), ECAT_S_OK);
  EXPECT_GE(later, time);  // without DC: the master system time
}

TEST(DcAccessors, ShiftTimeAndNullMaster) {
  auto master = make_master();
  // The master here is not connected, so setting the shift time needs no connection.
  EXPECT_EQ(EcatMasterSetDCUserShiftTime(master.get(), 25'000), ECAT_S_OK);
  EXPECT_EQ(master->dcUserShiftTimeNs, 25'000u);
  EXPECT_EQ(EcatMasterSetDCUserShiftTime(nullptr, 1), ECAT_E_INVALIDPOINTER);
  uint64_t shift = 0;
  EXPECT_EQ(EcatMasterGetDCMasterShiftTime(nullptr, &shift), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetDCMasterShiftTime(master.get(), nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterInitDCReceiveTime(nullptr), ECAT_E_INVALIDPOINTER);
}

}  // namespace statistics_test
}  // namespace
}  // namespace ravn::test
