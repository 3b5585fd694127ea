// DC initialisation on a fake bus of DC slaves: features, offsets of 64- and
// 32-bit slaves in one batch with the drift compensation burst, the
// propagation delays written from latched receive times, and the
// maintenance when the reference clock is missing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dc/dc_internal.h"
#include "ravn/master/osal_drv.h"
#include "dc_support.h"
#include "raised_events.h"
#include "tests/scanner_support.h"

namespace ravn::test {
namespace {
namespace dc_init_test {

// One DC slave: its clock, registers and latched port times.
struct DcEsc {
  uint64_t clock = 0;
  bool is64 = true;
  uint64_t offset = 0;
  uint32_t delay = 0;
  uint32_t t[4] = {};
  uint16_t dl = 0x0010;  // port 0 linked
  uint32_t difference = 0;  // 0x092C
  bool answersDifference = true;
  uint64_t time() const { return is64 ? clock + offset : static_cast<uint32_t>(clock + offset); }
};

class DcBus {
 public:
  explicit DcBus(std::vector<DcEsc> escs) : escs(std::move(escs)) {}
  // A frame whose answer is lost is not answered at all.
  Responder responder() {
    Responder inner = datagram_responder(
        [this](uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint16_t n) { return handle(cmd, adp, ado, data, n); });
    return [this, inner](std::vector<uint8_t>& frame) {
      lost = false;
      return inner(frame) && !lost;
    };
  }
  std::vector<DcEsc> escs;
  std::vector<std::pair<size_t, uint16_t>> writes;  // (slave, register)
  std::vector<size_t> differenceReads;              // slaves whose 0x092C was read
  unsigned latches = 0;
  unsigned drift = 0;
  unsigned driftAnswered = ~0u;  // burst frames answered before one is lost

 private:
  static uint64_t get(const uint8_t* d, uint16_t n) {
    uint64_t v = 0;
    for (uint16_t i = 0; i < n && i < 8; ++i) v |= uint64_t{d[i]} << (8 * i);
    return v;
  }
  static void put(uint8_t* d, uint64_t v, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) d[i] = i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0;
  }
  uint16_t handle(uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint16_t n) {
    const auto all = static_cast<uint16_t>(escs.size());
    if (cmd == ECAT_CMD_BWR && ado == 0x0900) return ++latches, all;
    if (cmd == ECAT_CMD_ARMW && ado == kDcSystemTime) {
      if (++drift > driftAnswered) lost = true;
      put(data, escs[static_cast<uint16_t>(0u - adp)].time(), n);
      return all;
    }
    const size_t s = static_cast<uint16_t>(0u - adp);
    if ((cmd != ECAT_CMD_APRD && cmd != ECAT_CMD_APWR) || s >= escs.size()) return 0;
    DcEsc& e = escs[s];
    if (cmd == ECAT_CMD_APWR) {
      writes.emplace_back(s, ado);
      if (ado == 0x0920) e.offset = n == 4 ? get(data, 4) : get(data, n);
      if (ado == 0x0928) e.delay = static_cast<uint32_t>(get(data, 4));
      return 1;
    }
    switch (ado) {
      case 0x0008: put(data, e.is64 ? 0x08 : 0x00, n); break;
      case 0x0110: put(data, e.dl, n); break;
      case 0x0900:
        for (unsigned p = 0; p < 4 && 4 * p + 4 <= n; ++p) put(data + 4 * p, e.t[p], 4);
        break;
      case 0x0910: put(data, e.time(), n); break;
      case 0x0920: put(data, e.offset, n); break;
      case 0x0928: put(data, e.delay, n); break;
      case 0x092C:
        differenceReads.push_back(s);
        if (!e.answersDifference) return 0;
        put(data, e.difference, n);
        break;
      default: return 0;
    }
    return 1;
  }
  bool lost = false;  // the frame in hand loses its answer
};

// A connected master in slave mode over the bus, its slaves present in
// position order and in PREOP.
struct DcInit : ::testing::Test {
  void make(std::vector<DcEsc> escs, uint16_t dcType = 0) {
    bus = std::make_unique<DcBus>(std::move(escs));
    driver = std::make_unique<FakeDriver>(FakeDriver::Mode::Inline, bus->responder());
    connected = std::make_unique<Connected>(*driver);
    m = connected->get();
    params = default_params();
    params->SkipMasterSynchronization = 1;
    m->params = params.get();
    m->dcType = dcType;
    const auto n = static_cast<uint16_t>(bus->escs.size());
    for (uint16_t i = 0; i < n; ++i) dc_slave(m, static_cast<uint16_t>(1001 + i), i == 0);
    frame_of(m, {dc_command(ECAT_CMD_ARMW)});
    ASSERT_EQ(EcatDCSyncHookPostInit(m->dc), ECAT_S_OK);
    ASSERT_EQ(m->dc->mode, DC_MODE_SLAVE);
    m->requestedCycleTimeUs = 1000;
    ASSERT_EQ(EcatDCSyncHookMasterStart(m->dc), ECAT_S_OK);
    m->activeSlaves = static_cast<tagEcatSlave**>(EcatMalloc(n * sizeof(tagEcatSlave*)));
    for (uint16_t i = 0; i < n; ++i) {
      m->activeSlaves[i] = m->slaves[i];
      m->slaves[i]->activePosition = i;
      m->slaves[i]->alState = ECAT_STATE_PREOP;
    }
    m->activeSlaveCount = n;
    dc = m->dc;
  }
  void TearDown() override {
    if (m != nullptr) m->params = nullptr;
  }
  std::vector<uint16_t> written(uint16_t reg) const {
    std::vector<uint16_t> slaves;
    for (const auto& [s, r] : bus->writes)
      if (r == reg) slaves.push_back(static_cast<uint16_t>(s));
    return slaves;
  }

  std::unique_ptr<DcBus> bus;
  std::unique_ptr<FakeDriver> driver;
  std::unique_ptr<Connected> connected;
  std::unique_ptr<tagEcatIniParams> params;
  tagEcatMaster* m = nullptr;
  tagEcatDCSync* dc = nullptr;
};

TEST_F(DcInit, OffsetsOf64And32BitSlavesInOneBatchThenTheBurst) {
  constexpr uint64_t kReference = 0x5'0000'1000ull;
  std::vector<DcEsc> escs(3);
  escs[0].clock = kReference;
  escs[1].is64 = false;
  escs[1].clock = 0x2000;
  escs[1].offset = 0x100;
  escs[2].clock = 0x3'0000'0000ull;
  make(escs);
  RaisedEvents events(m);
  ASSERT_EQ(CalcAndSetDCSysTime(dc), ECAT_S_OK);
  // Every slave now reads the reference's time; the 32-bit one in its low word.
  EXPECT_EQ(bus->escs[1].time(), static_cast<uint32_t>(kReference));
  EXPECT_EQ(bus->escs[2].time(), kReference);
  EXPECT_EQ(bus->escs[1].offset, 0xFFFFF000u);
  EXPECT_EQ(dc->slaves[1]->offset, -0x1000);
  // The reference clock's offset is unchanged: not written.
  EXPECT_EQ(written(0x0920), (std::vector<uint16_t>{1, 2}));
  EXPECT_TRUE(dc->slaves[0]->is64Bit);
  EXPECT_FALSE(dc->slaves[1]->is64Bit);
  EXPECT_EQ(bus->drift, 3015u);
  EXPECT_TRUE(ravn::dc::synchronised(dc));
  EXPECT_EQ(ravn::dc::read_ref(dc).referenceTime, kReference);
  EXPECT_EQ(ravn::dc::read_ref(dc).periodBoundary, kReference - kReference % 1'000'000);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_SLAVE_CLEARED), 3u);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_TRUE(ravn::dc::initialised(dc->slaves[i]));

  // One slave reset: set again in a batch of two; nothing changed, nothing written.
  bus->writes.clear();
  EXPECT_EQ(EcatDCSyncResetSlaveDC(dc, m->slaves[1], 1), ECAT_S_OK);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_SLAVE_RESET), 1u);
  ASSERT_EQ(CalcAndSetDCSysTime(dc), ECAT_S_OK);
  EXPECT_TRUE(written(0x0920).empty());
  EXPECT_TRUE(ravn::dc::initialised(dc->slaves[1]));
}

TEST_F(DcInit, MissingReferenceClock) {
  make(std::vector<DcEsc>(2));
  m->slaves[0]->activePosition = ECAT_SLAVE_ABSENT_POSITION;
  m->activeSlaves[0] = m->slaves[1];
  m->activeSlaveCount = 1;
  EXPECT_EQ(CalcAndSetDCSysTime(dc), ECAT_E_FAIL);
  EXPECT_TRUE(has_line(trace_lines(m), ECAT_TRACE_SEVERITY_ERROR,
                       "Can't initialize distributed clocks. Can't find ref device."));
  // The maintenance reports it while a slave waits to be set.
  dc->status = 0;
  RaisedEvents events(m);
  EXPECT_EQ(EcatDCSyncHookAutorecovery(dc), ECAT_S_OK);
  EXPECT_EQ(dc->status, ECAT_DC_STATUS_SYNC_LOST);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_SET), 1u);
  EXPECT_TRUE(has_line(trace_lines(m), ECAT_TRACE_SEVERITY_ERROR,
                       "Can't initialize distributed clocks. Ref slave is not available."));
}

// The junction of the port-walk example: J (ports 0, 1, 3) with A on port 3,
// B on port 1 and C behind B's port 1.
std::vector<DcEsc> junction() {
  std::vector<DcEsc> escs(4);
  const uint32_t t[4][4] = {{1000, 1620, 0, 1220}, {1110, 0, 0, 0}, {1290, 1550, 0, 0}, {1420, 0, 0, 0}};
  const uint16_t dl[4] = {0x00B0, 0x0010, 0x0030, 0x0010};
  for (size_t i = 0; i < 4; ++i) {
    std::memcpy(escs[i].t, t[i], sizeof t[i]);
    escs[i].dl = dl[i];
    escs[i].clock = 1'000'000'000ull * (i + 1);
  }
  return escs;
}

TEST_F(DcInit, PropagationDelaysFromLatchedReceiveTimes) {
  make(junction(), 1);
  RaisedEvents events(m);
  ASSERT_EQ(ravn::dc::measure_delays(dc), ECAT_S_OK);
  EXPECT_EQ(bus->latches, 1u);
  std::vector<uint32_t> delays;
  for (const DcEsc& e : bus->escs) delays.push_back(e.delay);
  EXPECT_EQ(delays, (std::vector<uint32_t>{0, 109, 288, 417}));
  EXPECT_EQ(written(0x0928), (std::vector<uint16_t>{1, 2, 3}));  // the reference's 0 was there
  EXPECT_EQ(dc->slaves[3]->propagationDelay, 417u);
  uint8_t done = 0;
  EXPECT_EQ(EcatDCSyncGetPropDelayInitState(dc, &done), ECAT_S_OK);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_CLEARED), 1u);
  EXPECT_TRUE(has_line(trace_lines(m), ECAT_TRACE_SEVERITY_TRACE, "DC receive time stamps have been received"));
  // Measured again: every delay is already there, the batch skips them all.
  bus->writes.clear();
  EcatDCSyncReset(dc, ECAT_DC_STATUS_PROP_DELAY_FAILED);
  ASSERT_EQ(ravn::dc::measure_delays(dc), ECAT_S_OK);
  EXPECT_TRUE(written(0x0928).empty());
  EXPECT_EQ(dc->propagationDelayDone, 1);
}

TEST_F(DcInit, ADeltaAboveTwiceTheCycleFailsTheMeasurement) {
  make(junction(), 1);
  dc->status = 0;
  m->cycleTimeNs = 300;  // J's delta of 620 ns is more than two cycles
  RaisedEvents events(m);
  EXPECT_EQ(ravn::dc::measure_delays(dc), ECAT_E_FAIL);
  const std::vector<std::string> lines = trace_lines(m);
  EXPECT_TRUE(has_line(lines, ECAT_TRACE_SEVERITY_ERROR,
                       "Can't initialize DC. Prop delay calc error. SlaveId = 0, Connected = 1, Delta = 620"));
  EXPECT_TRUE(has_line(lines, ECAT_TRACE_SEVERITY_ERROR,
                       "Can't initialize distributed clocks. Can't calculate DC prop delay (Error code: 0x8003)."));
  EXPECT_EQ(dc->status, ECAT_DC_STATUS_PROP_DELAY_FAILED);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_SET), 1u);  // 0x8043
  EXPECT_TRUE(written(0x0928).empty());
  EXPECT_EQ(dc->propagationDelayDone, 0);
}

// ---- the status word while synchronised -------------------------------------------

// The reference clock as the only DC slave: the set that published it lost a
// frame of its drift burst, so its own report never came. The next pass of
// the worker says synchronised all the same (once, with its event), with no
// difference to read.
TEST_F(DcInit, TheReferenceClockAloneIsReportedSynchronisedOnceSet) {
  make(std::vector<DcEsc>(1));
  bus->driftAnswered = 100;
  RaisedEvents events(m);
  EXPECT_EQ(EcatDCSyncHookAutorecovery(dc), ECAT_S_OK);
  ASSERT_EQ(bus->drift, 101u) << "the burst ended at the lost frame";
  ASSERT_TRUE(ravn::dc::synchronised(dc));
  ASSERT_TRUE(ravn::dc::initialised(dc->slaves[0]));
  EXPECT_EQ(dc->status & ECAT_DC_STATUS_SYNC_LOST, ECAT_DC_STATUS_SYNC_LOST);
  EXPECT_EQ(EcatDCSyncHookAutorecovery(dc), ECAT_S_OK);
  uint32_t status = 0;
  ASSERT_EQ(EcatDCGetDCStatus(dc, &status), ECAT_S_OK);
  EXPECT_EQ(status & ECAT_DC_STATUS_SYNC_LOST, 0u);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_CLEARED), 1u);
  EXPECT_EQ(EcatDCSyncHookAutorecovery(dc), ECAT_S_OK);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_CLEARED), 1u) << "said once";
  EXPECT_EQ(bus->drift, 101u) << "not set again";
  EXPECT_TRUE(bus->differenceReads.empty());
}

struct LostCase {
  const char* name;
  size_t slaves;
  void (*change)(DcInit&);  // after the clocks were set
};

void PrintTo(const LostCase& c, std::ostream* out) { *out << c.name; }

class DcStaysLost : public DcInit, public testing::WithParamInterface<LostCase> {};

// Without the reference clock set alone on the line, a pass without
// differences to read leaves the word as it is.
TEST_P(DcStaysLost, APassWithoutDifferencesLeavesTheWord) {
  make(std::vector<DcEsc>(GetParam().slaves));
  ASSERT_EQ(CalcAndSetDCSysTime(dc), ECAT_S_OK);
  for (uint16_t i = 0; i < m->activeSlaveCount; ++i) m->slaves[i]->alState = ECAT_STATE_SAFEOP;  // none to set
  GetParam().change(*this);
  dc->status = ECAT_DC_STATUS_SYNC_LOST;
  RaisedEvents events(m);
  EXPECT_EQ(EcatDCSyncHookAutorecovery(dc), ECAT_S_OK);
  EXPECT_EQ(dc->status, ECAT_DC_STATUS_SYNC_LOST);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_CLEARED), 0u);
  EXPECT_TRUE(bus->differenceReads.empty());
}

const LostCase kStaysLost[] = {
    {"NotSynchronised", 1, [](DcInit& t) { ravn::dc::set_synchronised(t.dc, 0); }},
    {"TheReferenceClockInInit", 1,
     [](DcInit& t) {
       t.m->slaves[0]->alState = ECAT_STATE_INIT;
       EcatDCSyncHookSlaveStateChange(t.m->slaves[0], ECAT_STATE_INIT);
     }},
    {"TheReferenceClockAbsent", 1,
     [](DcInit& t) { t.m->slaves[0]->activePosition = ECAT_SLAVE_ABSENT_POSITION; }},
    // Another DC slave present whose clock is not set: not the reference alone.
    {"AnotherDcSlaveNotSet", 2, [](DcInit& t) { ravn::dc::set_initialised(t.dc->slaves[1], 0); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, DcStaysLost, testing::ValuesIn(kStaysLost),
                         [](const testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

struct DifferenceCase {
  const char* name;
  uint32_t difference;  // bit 31 the sign
  bool answered;
  bool lost;  // when answered
};

void PrintTo(const DifferenceCase& c, std::ostream* out) { *out << c.name; }

class DcDifferences : public DcInit, public testing::WithParamInterface<DifferenceCase> {};

// Beside the reference clock, the other slave's own difference judges the
// word, from either state: a quarter of the 1 ms period is lost; an
// unanswered read leaves the word. The reference's difference is not read.
TEST_P(DcDifferences, TheOtherSlavesDifferenceJudgesTheWord) {
  const DifferenceCase& c = GetParam();
  make(std::vector<DcEsc>(2));
  ASSERT_EQ(CalcAndSetDCSysTime(dc), ECAT_S_OK);
  bus->escs[1].difference = c.difference;
  bus->escs[1].answersDifference = c.answered;
  for (const bool lostBefore : {false, true}) {
    SCOPED_TRACE(lostBefore ? "lost before" : "synchronised before");
    bus->differenceReads.clear();
    dc->status = lostBefore ? ECAT_DC_STATUS_SYNC_LOST : 0u;
    RaisedEvents events(m);
    EXPECT_EQ(EcatDCSyncHookAutorecovery(dc), ECAT_S_OK);
    const bool lost = c.answered ? c.lost : lostBefore;
    EXPECT_EQ(dc->status, lost ? ECAT_DC_STATUS_SYNC_LOST : 0u);
    EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_SET), !lostBefore && lost ? 1u : 0u);
    EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_CLEARED), lostBefore && !lost ? 1u : 0u);
    EXPECT_FALSE(bus->differenceReads.empty());
    for (const size_t s : bus->differenceReads) EXPECT_EQ(s, 1u);
  }
}

const DifferenceCase kDifferences[] = {
    {"AheadWithinAQuarter", 249'999, true, false},
    {"BehindWithinAQuarter", 0x80000000u | 249'999, true, false},
    {"AheadByAQuarter", 250'000, true, true},
    {"BehindByAQuarter", 0x80000000u | 250'000, true, true},
    {"Unanswered", 0, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, DcDifferences, testing::ValuesIn(kDifferences),
                         [](const testing::TestParamInfo<DifferenceCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- clocks that ran on while the master lost sight of them --------------------

// Three slaves (the reference, a 32-bit one, a 64-bit one) set and
// synchronised, with an evaluation the DC time runs from; then the offline
// state's reset, and 5 ms on every clock.
struct DcResume : DcInit {
  void synchronised_then_offline() {
    std::vector<DcEsc> escs(3);
    escs[0].clock = 0x5'0000'1000ull;
    escs[1].is64 = false;
    escs[1].clock = 0x2000;
    escs[2].clock = 0x3'0000'0000ull;
    make(escs);
    ASSERT_EQ(CalcAndSetDCSysTime(dc), ECAT_S_OK);
    ravn::dc::begin_write(dc);
    ravn::dc::RefState s = ravn::dc::read_ref_locked(dc);
    s.referenceTimeAtEvaluation = bus->escs[0].time();
    s.masterTimeAtEvaluation = EcatGetSystemTimeNs(m->driver);
    ravn::dc::write_ref(dc, s);
    ravn::dc::end_write(dc);
    EcatDCSyncReset(dc, 0xFFFFFFFFu);
    ASSERT_FALSE(ravn::dc::synchronised(dc));
    for (DcEsc& e : bus->escs) e.clock += 5'000'000;
    bus->writes.clear();
    for (uint16_t i = 0; i < 3; ++i) all[i] = m->slaves[i];
  }
  tagEcatSlave* all[3] = {};
};

TEST_F(DcResume, ClocksThatRanOnAreTakenUpWithoutSettingThem) {
  synchronised_then_offline();
  RaisedEvents events(m);
  ASSERT_EQ(EcatDCSyncResumeRunningClocks(dc, all, 3), ECAT_S_OK);
  EXPECT_TRUE(bus->writes.empty()) << "no clock is set";
  EXPECT_TRUE(ravn::dc::synchronised(dc));
  for (uint16_t i = 0; i < 3; ++i) EXPECT_TRUE(ravn::dc::initialised(dc->slaves[i])) << i;
  EXPECT_EQ(ravn::dc::read_ref(dc).referenceTime, bus->escs[0].time());
  EXPECT_EQ(ravn::dc::read_ref(dc).phaseError, 0);
  EXPECT_EQ(dc->status & ECAT_DC_STATUS_SYNC_LOST, 0u);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_SLAVE_CLEARED), 3u);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_CLEARED), 1u);
  EXPECT_TRUE(has_line(trace_lines(m), ECAT_TRACE_SEVERITY_TRACE, "DC: the clocks ran on, synchronisation resumed."));
}

struct ResumeCase {
  const char* name;
  EcatResult result;
  void (*change)(DcResume&);
};

void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.name; }

class DcResumeRefused : public DcResume, public testing::WithParamInterface<ResumeCase> {};

// Each leaves the clocks to be set again through INIT: nothing is written,
// no entry set, the synchronisation still lost.
TEST_P(DcResumeRefused, NothingIsTakenUp) {
  synchronised_then_offline();
  GetParam().change(*this);
  RaisedEvents events(m);
  const EcatResult r = EcatDCSyncResumeRunningClocks(dc, all, 3);
  if (GetParam().result != ECAT_E_FAIL)
    EXPECT_EQ(r, GetParam().result);
  else
    EXPECT_TRUE(ECAT_FAILED(r)) << r;
  EXPECT_TRUE(bus->writes.empty());
  EXPECT_FALSE(ravn::dc::synchronised(dc));
  for (uint16_t i = 0; i < 3; ++i) EXPECT_FALSE(ravn::dc::initialised(dc->slaves[i])) << i;
  EXPECT_EQ(events.count(ECAT_EVENT_DC_SLAVE_CLEARED), 0u);
}

const ResumeCase kRefused[] = {
    // Power-cycled: offset 0, the clock from its start value.
    {"ASlaveRestarted", 0x8043, [](DcResume& t) { t.bus->escs[2].offset = 0, t.bus->escs[2].clock = 777000; }},
    {"TheReferenceClockRestarted", 0x8043, [](DcResume& t) { t.bus->escs[0].clock = 1'000'000'123; }},
    {"TheReferenceClockAbsent", 0x800A,
     [](DcResume& t) { t.m->slaves[0]->activePosition = ECAT_SLAVE_ABSENT_POSITION; }},
    // Its width never read: this master never set the clock.
    {"AClockNeverSet", 0x8043, [](DcResume& t) { t.dc->slaves[1]->featuresRead = 0; }},
    // Unanswered however often it is asked (failed, not judged).
    {"AReadUnanswered", ECAT_E_FAIL, [](DcResume& t) { t.m->slaves[2]->activePosition = 7; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, DcResumeRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

}  // namespace dc_init_test
}  // namespace
}  // namespace ravn::test
