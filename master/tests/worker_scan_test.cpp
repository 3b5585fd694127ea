// The scan on a modelled line: identification and the steady line, failed
// counts and the offline state, lost slaves coming back, the INIT reset and
// the first link-down record.
#include <gtest/gtest.h>

#include "tests/worker_support.h"

namespace ravn::test {
namespace {
namespace worker_scan_test {

bool is_read_of(const Datagram& d, uint16_t ado) { return d.cmd == ECAT_CMD_APRD && (d.address >> 16) == ado; }

size_t count_datagrams(const std::vector<Datagram>& all, uint8_t cmd, uint16_t ado) {
  size_t n = 0;
  for (const Datagram& d : all) n += d.cmd == cmd && (d.address >> 16) == ado ? 1 : 0;
  return n;
}

TEST(WorkerScan, IdentifiesOnceThenASteadyLineCostsOneDlStatusRead) {
  WorkerBench b(3);
  tagEcatMaster* m = b.master();
  const size_t start = b.mark();
  // Every active slave shows a link for the first time: AUTO_CLOSE written.
  EXPECT_EQ(b.scan(), 0x8003);
  const std::vector<Datagram> first = b.sent_since(start);
  EXPECT_EQ(count_datagrams(first, ECAT_CMD_BRD, 0x0000), 2u);  // the count and its check
  EXPECT_EQ(count_datagrams(first, ECAT_CMD_APRD, ECAT_REG_DL_STATUS), 3u);
  EXPECT_GE(count_datagrams(first, ECAT_CMD_APWR, ECAT_REG_EEPROM_CONTROL), 3u);
  EXPECT_EQ(count_datagrams(first, ECAT_CMD_APRD, ECAT_REG_AL_STATUS), 3u);
  EXPECT_EQ(count_datagrams(first, ECAT_CMD_APRD, 0x0010), 3u);
  EXPECT_EQ(count_datagrams(first, ECAT_CMD_APWR, ECAT_REG_DL_CONTROL_LOOP), 3u);
  EXPECT_EQ(m->activeSlaveCount, 3u);
  EXPECT_EQ(m->validConfiguration, 1);
  EXPECT_EQ(m->identificationValid, 1);
  EXPECT_EQ(m->detectedEntryCount, 3);
  EXPECT_EQ(m->networkFound, 1);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.slave(i)->activePosition, i);
    EXPECT_EQ(m->activeSlaves[i], b.slave(i));
    EXPECT_EQ(m->detectedSlaves[i].identity[1], product_of(i));
  }
  EXPECT_TRUE(has_line(b.lines(), 4, "Slave(4097@P0) Link up, set AUTO_CLOSE"));

  EXPECT_EQ(b.scan(), ECAT_S_OK);
  const uint32_t now = static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u);
  EXPECT_LE(static_cast<int32_t>(m->nextScanMs - now), 1000);
  EXPECT_GT(static_cast<int32_t>(m->nextScanMs - now), 900);
  EXPECT_EQ(b.scan(), ECAT_S_OK);
  const size_t steady = b.mark();
  EXPECT_EQ(b.scan(), ECAT_S_OK);
  const std::vector<Datagram> again = b.sent_since(steady);
  size_t other = 0;
  for (const Datagram& d : again) {
    const bool expected = d.cmd == ECAT_CMD_BRD || is_read_of(d, ECAT_REG_DL_STATUS);
    other += expected ? 0 : 1;
    EXPECT_TRUE(expected) << int(d.cmd) << " " << std::hex << d.address;
  }
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(count_datagrams(again, ECAT_CMD_APRD, ECAT_REG_DL_STATUS), 3u);
  // Not due: nothing sent.
  const size_t idle = b.mark();
  EXPECT_EQ(EcatMasterScanActiveSlaves(m), 0x8003);
  EXPECT_EQ(b.mark(), idle);
}

TEST(WorkerScan, ThreeFailedCountsStayOnlineTheFourthGoesOffline) {
  WorkerBench b(2);
  RaisedEvents events(b.master());
  ASSERT_EQ(b.settle(), ECAT_S_OK);
  ASSERT_EQ(events.count(ECAT_EVENT_COUNT_A_CHANGED), 1u);
  b.countAnswer = 0;
  for (int i = 0; i < 3; ++i) {
    b.scan();
    EXPECT_EQ(b.master()->validConfiguration, 1) << i;
    EXPECT_EQ(b.slave(1)->activePosition, 1) << i;
  }
  EXPECT_EQ(count_with(b.lines(), "Unable to scan slaves count. 0x"), 3u);
  EXPECT_EQ(b.scan(), ECAT_S_OK);
  tagEcatMaster* m = b.master();
  EXPECT_EQ(m->validConfiguration, 0);
  EXPECT_EQ(m->identificationValid, 0);
  EXPECT_EQ(m->networkFound, 0);
  EXPECT_EQ(m->detectedEntryCount, 0);
  EXPECT_EQ(m->foundCounts[0], 0);
  EXPECT_NE(m->diagnosticState & 0x9u, 0u);
  for (uint16_t i = 0; i < 2; ++i) {
    EXPECT_EQ(b.slave(i)->activePosition, 0xFFFF);
    EXPECT_EQ(b.slave(i)->lostCount, 0x8000);
    EXPECT_NE(b.slave(i)->diagnosticFlags & ECAT_DIAG_SLAVE_OFFLINE, 0u);
    EXPECT_NE(b.slave(i)->statusWord & ECAT_SLAVE_STATUS_NOT_PRESENT, 0u);
    EXPECT_EQ(b.slave(i)->online, 0);
  }
  const std::vector<RaisedEvent> seen = events.seen();
  ASSERT_FALSE(seen.empty());
  const RaisedEvent& last = seen.back();
  EXPECT_EQ(last.code, ECAT_EVENT_COUNT_A_CHANGED);
  EXPECT_EQ(last.p1, 2u);
  EXPECT_EQ(last.p2, 0u);
}

TEST(WorkerScan, AnIdentificationCutShortIsDoneAgainByTheNextScan) {
  WorkerBench b(2);
  tagEcatMaster* m = b.master();
  ASSERT_EQ(b.settle(), ECAT_S_OK);
  ASSERT_EQ(m->identificationValid, 1);
  // A DL status changes, and the count taken after the identification reads
  // disagrees with the first: the identification ends unfinished.
  b.line.escs[1].reg[ECAT_REG_DL_STATUS] ^= 0x01;
  b.countAnswers = {2, 1};
  EXPECT_EQ(b.scan(), 0x8003);
  EXPECT_EQ(m->identificationValid, 0);
  EXPECT_TRUE(b.countAnswers.empty());
  // The DL statuses now equal the previous ones and the configuration is still
  // valid; the next scan must identify all the same, or the flag stays 0 and
  // the worker never runs the state machine again.
  const size_t from = b.mark();
  EXPECT_EQ(b.scan(), ECAT_S_OK);
  EXPECT_EQ(count_datagrams(b.sent_since(from), ECAT_CMD_APRD, 0x0010), 2u);
  EXPECT_EQ(m->identificationValid, 1);
  EXPECT_EQ(m->validConfiguration, 1);
  EXPECT_EQ(m->activeSlaveCount, 2u);
  // And the line is steady again.
  const size_t steady = b.mark();
  EXPECT_EQ(b.scan(), ECAT_S_OK);
  EXPECT_EQ(count_datagrams(b.sent_since(steady), ECAT_CMD_APRD, 0x0010), 0u);
}

TEST(WorkerScan, TheFoundCountsAreTheCountsLastKnownToTheSlaveCount) {
  WorkerBench b(3);
  tagEcatMaster* m = b.master();
  ASSERT_EQ(b.settle(), ECAT_S_OK);
  EXPECT_EQ(m->lastSlaveCounts[0], 3);
  EXPECT_EQ(m->lastSlaveCounts[1], 0);
  // With slaves known, a count whose first sends are refused is tried again
  // rather than failing the scan.
  b.driver.refuse_next(3);
  EXPECT_EQ(b.scan(), ECAT_S_OK);
  EXPECT_EQ(count_with(b.lines(), "Unable to scan slaves count."), 0u);
  EXPECT_EQ(m->failedScanCount, 0);
  // The offline state forgets them: the next count is tried once.
  for (int i = 0; i < 4; ++i) {
    b.driver.refuse_next(4);
    b.scan();
  }
  EXPECT_EQ(m->networkFound, 0);
  EXPECT_EQ(m->lastSlaveCounts[0], 0);
}

// The count still finds every slave, but the reads of the last one go
// unanswered for a few scans (frames lost on a loaded machine): it is taken
// for neither absent nor INIT, and the next answered scan identifies the
// line as it was.
TEST(WorkerScan, UnansweredReadsAreNoAbsentSlave) {
  WorkerBench b(3);
  tagEcatMaster* m = b.master();
  ASSERT_EQ(b.settle(), ECAT_S_OK);
  tagEcatSlave* last = b.slave(2);
  EcatSlaveSetState(last, ECAT_STATE_PREOP);
  b.lines();  // the bring-up's lines read away
  b.line.escs[1].reg[ECAT_REG_DL_STATUS] ^= 0x01;  // the line looks changed: identify again
  b.countAnswer = 3;
  b.set_present(2);
  for (int i = 0; i < 3; ++i) b.scan();
  EXPECT_EQ(last->activePosition, 2);
  EXPECT_EQ(last->lostCount, 0);
  EXPECT_EQ(last->alState & 0x0F, ECAT_STATE_PREOP);
  EXPECT_EQ(m->activeSlaveCount, 3u);

  b.countAnswer = 0xFFFF;
  b.set_present(3);
  EXPECT_EQ(b.settle(), ECAT_S_OK);
  EXPECT_EQ(m->identificationValid, 1);
  EXPECT_EQ(last->activePosition, 2);
  EXPECT_EQ(last->alState & 0x0F, ECAT_STATE_PREOP);
  EXPECT_EQ(count_with(b.lines(), "state Cross from to"), 0u);
}

struct LostCase {
  const char* name;
  int scansLost;
  bool transition;
};

TEST(WorkerScan, ASlaveBackAfterBeingLost) {
  const LostCase cases[] = {
      {"5 scans without DC: no transition", 5, false},
      {"13 scans: towards INIT", 13, true},
  };
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerBench b(3);
    ASSERT_EQ(b.settle(), ECAT_S_OK);
    tagEcatSlave* last = b.slave(2);
    EcatSlaveSetState(last, ECAT_STATE_OP);
    last->errorIndication = 1;
    b.master()->lastAlStatus[last->configuredIndex] = ECAT_STATE_OP;  // the cyclic watch's last answer
    b.present = 2;
    for (int i = 0; i < c.scansLost; ++i) b.scan();
    EXPECT_EQ(last->activePosition, 0xFFFF);
    EXPECT_EQ(last->lostCount, c.scansLost);
    // Inactive above 3: INIT, error cleared, gone from the cyclic watch.
    EXPECT_EQ(last->alState & 0x0F, ECAT_STATE_INIT);
    EXPECT_EQ(last->errorIndication, 0);
    EXPECT_EQ(b.master()->lastAlStatus[last->configuredIndex], 0);
    EXPECT_EQ(b.master()->validConfiguration, 0);

    b.present = 3;
    EXPECT_EQ(b.settle(), ECAT_S_OK);
    EXPECT_EQ(last->activePosition, 2);
    EXPECT_EQ(last->lostCount, 0);
    EXPECT_EQ(b.master()->validConfiguration, 1);
    const std::string text = "slave(4099@P2) active lost count: " + std::to_string(c.scansLost) +
                             ", state Cross from to (1 -> ";
    EXPECT_EQ(count_with(b.lines(), text), c.transition ? 1u : 0u);
    EXPECT_EQ(last->errorClearRequest, c.transition ? 0 : 1);
  }
}

TEST(WorkerScan, LostCountSaturates) {
  WorkerBench b(2);
  ASSERT_EQ(b.settle(), ECAT_S_OK);
  b.present = 1;
  b.scan();
  b.slave(1)->lostCount = 0xF000;
  b.scan();
  EXPECT_EQ(b.slave(1)->lostCount, 0xF000);
}

TEST(WorkerScan, InitResetBeforeTheDlStatusRead) {
  WorkerBench b(2);
  b.master()->initResetRequest = 1;
  const size_t start = b.mark();
  b.scan();
  EXPECT_EQ(b.master()->initResetRequest, 0);
  std::vector<uint8_t> values;
  for (const Datagram& d : b.sent_since(start))
    if (d.cmd == ECAT_CMD_BWR && (d.address >> 16) == 0x0120 && d.data.size() == 2) values.push_back(d.data[0]);
  EXPECT_EQ(values, (std::vector<uint8_t>{0x11, 0x01}));
}

TEST(WorkerScan, FirstLinkDownRecordedOnceAndOnChange) {
  WorkerBench b(3);
  ASSERT_EQ(b.settle(), ECAT_S_OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.scan(), ECAT_S_OK);
  EXPECT_EQ(count_with(b.lines(), "Check first link down, slave:P2, IN:open, OUT:close, DL8:0x56"), 1u);
  EXPECT_EQ(b.master()->firstLinkDownStatus, (2u << 16) | (0x56u << 8) | 2u);
  // Loop 0 of the last slave closes too.
  b.line.escs[2].reg[0x0111] = 0x57;
  for (int i = 0; i < 3; ++i) b.scan();
  EXPECT_EQ(count_with(b.lines(), "Check first link down, slave:P2, IN:close, OUT:close, DL8:0x57"), 1u);
}

TEST(WorkerScan, RescanPeriodZeroDisablesScanAndPasses) {
  WorkerBench b(2);
  RaisedEvents events(b.master());
  b.master()->rescanPeriodMs = 0;
  const size_t start = b.mark();
  EXPECT_EQ(EcatMasterScanActiveSlaves(b.master()), 0x8003);
  EXPECT_EQ(EcatMasterProcessWorkerTasks(b.master()), 1);
  EXPECT_EQ(b.mark(), start);
  const std::vector<RaisedEvent> seen = events.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, ECAT_EVENT_WORKER_BEGIN);
  EXPECT_EQ(seen[1].code, ECAT_EVENT_WORKER_END);
}

TEST(WorkerScan, NetworkStateStoppedCountsStartedAnswersStored) {
  WorkerBench b(3);
  uint16_t line = 0x7777, a = 0, bb = 0;
  EXPECT_EQ(EcatMasterGetNetworkState(b.master(), &line, &a, &bb), ECAT_S_OK);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(line, 0x7777);  // not written while stopped
  b.master()->processThread.started = 1;
  b.master()->foundCounts[0] = 5;
  b.master()->lineState = 0x101;
  EXPECT_EQ(EcatMasterGetNetworkState(b.master(), &line, nullptr, nullptr), ECAT_S_OK);
  EXPECT_EQ(line, 0x101);
  EXPECT_EQ(EcatMasterGetNetworkState(b.master(), nullptr, &a, nullptr), ECAT_S_OK);
  EXPECT_EQ(a, 5);
  uint16_t count = 0;
  EXPECT_EQ(EcatMasterScanSlaveCount(b.master(), nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterScanSlaveCount(b.master(), &count), ECAT_S_OK);
  EXPECT_EQ(count, 3);
}

}  // namespace worker_scan_test
}  // namespace
}  // namespace ravn::test
