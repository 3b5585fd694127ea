// The DC record on a master that is not connected: the mode post-init
// chooses, start's period and shift, the evaluation of returned reference
// times with its events, the DC time, the transition hold, resets and the
// status reporting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dc/dc_internal.h"
#include "dc_support.h"
#include "osal/osal_clock.h"
#include "raised_events.h"
#include "ravn/master/params.h"
#include "support/driver_test.h"

namespace {
namespace dc_sync_test {

using namespace ravn::test;

constexpr uint16_t kSystemTime = kDcSystemTime;

TEST(DcSync, CreateAndCleanLeaveTheStatusAllOnesAndTheShiftNotGiven) {
  MasterPtr master = make_master();
  tagEcatDCSync* dc = master->dc;
  uint32_t status = 0;
  ASSERT_EQ(EcatDCGetDCStatus(dc, &status), ECAT_S_OK);
  EXPECT_EQ(status, 0xFFFFFFFFu);
  EXPECT_EQ(EcatDCGetDCStatus(dc, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(master->dcUserShiftTimeNs, ~uint64_t{0});
  EXPECT_EQ(dc->mode, DC_MODE_OFF);
  master->dcUserShiftTimeNs = 5;
  EXPECT_EQ(EcatDCSyncHookClean(dc), ECAT_S_OK);
  EXPECT_EQ(master->dcUserShiftTimeNs, ~uint64_t{0});
  EXPECT_EQ(dc->master, master.get());
  EXPECT_NE(dc->lock, nullptr);
}

enum class Frames { none, lrwOnly, armw, bwrThenArmw, armwAndApwr };

struct ModeRow {
  const char* name;
  Frames frames;
  bool referenceSlave;
  bool dcSlaves;
  uint8_t masterReference;
  uint8_t masterTimeAsRef;
  EcatResult result;
  uint8_t mode;
  const char* message;  // nullptr: no "mode enabled" line
};

TEST(DcSync, PostInitChoosesTheMode) {
  const ModeRow rows[] = {
      {"no DC slave", Frames::armw, false, false, 0, 0, ECAT_S_OK, DC_MODE_OFF,
       "DC post init. No DC slaves found. DC is disabled"},
      {"ARMW", Frames::armw, true, true, 0, 0, ECAT_S_OK, DC_MODE_SLAVE, "DC post init. SLAVE mode enabled."},
      {"BWR", Frames::bwrThenArmw, true, true, 0, 0, ECAT_S_OK, DC_MODE_MASTER, "DC post init. MASTER mode enabled."},
      {"APWR alone", Frames::armwAndApwr, true, true, 0, 0, ECAT_S_OK, DC_MODE_OFF, nullptr},
      {"APWR, master time", Frames::armwAndApwr, true, true, 0, 1, ECAT_S_OK, DC_MODE_EXTERNAL_MASTER,
       "DC post init. EXTERNAL MASTER mode enabled."},
      {"update made", Frames::lrwOnly, true, true, 0, 0, ECAT_S_OK, DC_MODE_SLAVE,
       "A new cyclic command for DC update has been created"},
      {"no frame", Frames::none, true, true, 0, 0, 0x802B, DC_MODE_OFF,
       "Can't initialize DC configuration. Can't find frame for update DC cmd"},
      {"master reference", Frames::armw, false, true, 1, 0, ECAT_S_OK, DC_MODE_MASTER,
       "DC post init. MASTER mode enabled."},
      {"no reference", Frames::armw, false, true, 0, 0, 0x802B, DC_MODE_OFF,
       "Invalid configuration. Reference clock device is not found"},
  };
  for (const ModeRow& row : rows) {
    SCOPED_TRACE(row.name);
    MasterPtr master = make_master();
    tagEcatMaster* m = master.get();
    dc_slave(m, 1001, row.referenceSlave, row.dcSlaves);
    dc_slave(m, 1002, false, row.dcSlaves);
    m->dcReferenceClock = row.masterReference;
    m->dcMasterTimeAsRef = row.masterTimeAsRef;
    tagEcatCommand* later = nullptr;
    switch (row.frames) {
      case Frames::none:
        break;
      case Frames::lrwOnly:
        frame_of(m, {dc_command(ECAT_CMD_LRW, 0, 4)});
        frame_of(m, {dc_command(ECAT_CMD_LRW, 0, 4)});
        break;
      case Frames::armw:
        frame_of(m, {dc_command(ECAT_CMD_LRW, 0, 4), dc_command(ECAT_CMD_ARMW)});
        break;
      case Frames::bwrThenArmw:
        later = dc_command(ECAT_CMD_ARMW);
        frame_of(m, {dc_command(ECAT_CMD_BWR), later});
        break;
      case Frames::armwAndApwr:
        frame_of(m, {dc_command(ECAT_CMD_ARMW), dc_command(ECAT_CMD_APWR)});
        break;
    }
    EXPECT_EQ(EcatDCSyncHookPostInit(m->dc), row.result);
    EXPECT_EQ(m->dc->mode, row.mode);
    const std::vector<std::string> lines = trace_lines(m);
    if (row.message != nullptr) {
      const uint16_t severity = ECAT_FAILED(row.result) ? ECAT_TRACE_SEVERITY_ERROR : ECAT_TRACE_SEVERITY_TRACE;
      EXPECT_TRUE(has_line(lines, severity, row.message));
    } else {
      for (const std::string& line : lines) EXPECT_EQ(line.find("mode enabled"), std::string::npos) << line;
    }
    if (row.frames == Frames::bwrThenArmw) {
      EXPECT_EQ(m->dc->updateCommand->u.cyclic.cmd, ECAT_CMD_BWR);  // the rest of that frame is not looked at
      EXPECT_NE(m->dc->updateCommand, later);
    }
    if (row.frames == Frames::lrwOnly) {
      // 4 bytes of ARMW on 0x0910 in PREOP, SAFEOP and OP, in the last frame.
      tagEcatFrame* last = m->frames[m->frameCount - 1];
      ASSERT_EQ(last->container->count, 2);
      tagEcatCommand* made = last->container->commands[1];
      EXPECT_EQ(made, m->dc->updateCommand);
      EXPECT_EQ(m->dc->updateFrame, last);
      EXPECT_EQ(made->u.cyclic.cmd, ECAT_CMD_ARMW);
      EXPECT_EQ(made->u.cyclic.address.phys.ado, kSystemTime);
      EXPECT_EQ(made->u.cyclic.dataLength, 4u);
      EXPECT_EQ(made->u.cyclic.stateMask, ECAT_STATE_PREOP | ECAT_STATE_SAFEOP | ECAT_STATE_OP);
    }
    if (row.referenceSlave && row.dcSlaves) {
      EXPECT_EQ(m->dc->referenceClock, m->slaves[0]);
      EXPECT_EQ(m->dc->slaveCount, 2);
    }
  }
}

struct StartRow {
  const char* name;
  uint32_t cycleUs;
  uint64_t externalNs;
  uint32_t eniCycleUs;
  uint16_t task;
  uint64_t userShift;  // ~0: not given
  uint64_t timeout;
  uint64_t shift;
};

TEST(DcSync, StartComputesPeriodShiftAndQuarters) {
  const StartRow rows[] = {
      {"master cycle", 1000, 0, 0, 1, ~uint64_t{0}, 2'000'000, 100'000},
      {"external cycle", 0, 250'000, 0, 0, ~uint64_t{0}, 250'000, 25'000},
      {"ENI cycle", 0, 0, 500, 3, ~uint64_t{0}, 2'000'000, 0},
      {"shift capped", 4000, 0, 0, 0, ~uint64_t{0}, 4'000'000, 100'000},
      {"user shift", 4000, 0, 0, 0, 300'000, 4'000'000, 300'000},
  };
  for (const StartRow& row : rows) {
    SCOPED_TRACE(row.name);
    MasterPtr master = make_master();
    tagEcatMaster* m = master.get();
    dc_slave(m, 1001);
    m->dcReferenceClock = 1;  // master mode: no timer resource to bind
    frame_of(m, {dc_command(ECAT_CMD_BWR)}, row.task);
    ASSERT_EQ(EcatDCSyncHookPostInit(m->dc), ECAT_S_OK);
    m->requestedCycleTimeUs = row.cycleUs;
    m->externalCycleTimeNs = row.externalNs;
    if (row.eniCycleUs != 0) {
      m->eniMasterCycleTime = row.eniCycleUs;
      m->paramFlags |= ECAT_MASTER_PARAM_CYCLETIME;
    }
    m->dcUserShiftTimeNs = row.userShift;
    ASSERT_EQ(EcatDCSyncHookMasterStart(m->dc), ECAT_S_OK);
    uint64_t period = 0;
    ASSERT_EQ(EcatDCSyncGetDCCycleTime(m->dc, &period), ECAT_S_OK);
    EXPECT_EQ(period, row.timeout);
    EXPECT_EQ(m->dc->userShift, row.shift);
    EXPECT_EQ(m->dc->lowerQuarter, row.timeout / 4);
    EXPECT_EQ(m->dc->upperQuarter, row.timeout - row.timeout / 4);
    EXPECT_EQ(m->dc->externalStep, 0x2000000u);
    EXPECT_FALSE(m->dc->timerAdjustmentHeld);
  }
}

TEST(DcSync, SlaveModeStartNeedsTheTimerResource) {
  MasterPtr master = make_master();
  tagEcatMaster* m = master.get();
  dc_slave(m, 1001, true);
  frame_of(m, {dc_command(ECAT_CMD_ARMW)});
  ASSERT_EQ(EcatDCSyncHookPostInit(m->dc), ECAT_S_OK);
  tagEcatIniParams params{};
  m->params = &params;
  // No SRB module on this master: nothing answers the bind.
  EXPECT_EQ(EcatDCSyncHookMasterStart(m->dc), ECAT_E_NOTIMPL);
  EXPECT_TRUE(has_line(trace_lines(m), ECAT_TRACE_SEVERITY_ERROR, "DC: can't capture timer adjustment resource"));
  params.SkipMasterSynchronization = 1;
  EXPECT_EQ(EcatDCSyncHookMasterStart(m->dc), ECAT_S_OK);
  EXPECT_EQ(EcatDCSyncHookMasterStop(m->dc), ECAT_S_OK);
  m->params = nullptr;
}

// A master in slave mode, synchronised with a reference time, ready to
// evaluate the update datagram.
struct Evaluating : ::testing::Test {
  static constexpr uint64_t T = 1'000'000;
  ravn::osal::ManualClock clock{5'000'000'000};
  ravn::osal::ScopedClock scoped{clock};
  MasterPtr master = make_master();
  tagEcatMaster* m = master.get();
  tagEcatDCSync* dc = nullptr;
  tagEcatCommand* update = nullptr;

  void SetUp() override {
    dc_slave(m, 1001, true);
    dc_slave(m, 1002);
    frame_of(m, {dc_command(ECAT_CMD_ARMW, kSystemTime, 4)});
    ASSERT_EQ(EcatDCSyncHookPostInit(m->dc), ECAT_S_OK);
    dc = m->dc;
    update = dc->updateCommand;
    dc->updateTimeout = T;
    dc->lowerQuarter = T / 4;
    dc->upperQuarter = T - T / 4;
    ravn::dc::RefState s{};
    s.referenceTime = 100 * T;
    s.rawReferenceTime = static_cast<uint32_t>(100 * T);
    ravn::dc::begin_write(dc);
    ravn::dc::write_ref(dc, s);
    ravn::dc::end_write(dc);
    dc->status = 0;
    ravn::dc::set_synchronised(dc, 1);
  }

  // The reference clock answers E in the next cycle.
  EcatResult answer(uint64_t e, uint16_t wkc = 1, uint16_t length = 4, bool nextCycle = true) {
    if (nextCycle) ++m->cycleCounter;
    const uint32_t low = static_cast<uint32_t>(e);
    const uint8_t data[4] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8),
                             static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(low >> 24)};
    return EcatDCSyncHookParseCmd(dc, update, data, length, wkc);
  }
  int64_t error() {
    int64_t e = 0;
    EXPECT_EQ(EcatDCSyncGetError(dc, &e), ECAT_S_OK);
    return e;
  }
};

// A jump of the reference's sample is when the host ran, not where the
// slaves' clocks are: it is kept from the clock (not valid) and reports no
// lost synchronisation; the slaves' time differences judge that.
TEST_F(Evaluating, PhaseZonesAndJumpsThatAreNoLossOfSynchronisation) {
  RaisedEvents events(m);
  ASSERT_EQ(answer(105 * T), ECAT_S_OK);  // on a boundary
  EXPECT_EQ(error(), 0);
  ASSERT_EQ(answer(106 * T + T / 2 + 10), ECAT_S_OK);  // middle zone, previous 0: nearest
  EXPECT_EQ(error(), -static_cast<int64_t>(T / 2) + 10);
  ASSERT_EQ(answer(107 * T - 300'000), ECAT_S_OK);  // below -T/4
  EXPECT_EQ(error(), -300'000);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_SET), 0u);
  // From below -T/4 to positive: a jump.
  EXPECT_EQ(answer(108 * T + 2000), ECAT_E_TIMEOUT);
  EXPECT_EQ(error(), 2000);
  ASSERT_EQ(answer(109 * T + 1000), ECAT_S_OK);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_SET), 0u);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_CLEARED), 0u);
  EXPECT_EQ(dc->status & ECAT_DC_STATUS_SYNC_LOST, 0u);
  // Middle zone after a positive error stays positive.
  ASSERT_EQ(answer(110 * T + T / 2), ECAT_S_OK);
  EXPECT_EQ(error(), static_cast<int64_t>(T / 2));
}

TEST_F(Evaluating, SamplesThatAreNotEvaluated) {
  EXPECT_EQ(answer(105 * T + 7, 0), ECAT_S_OK);  // working counter 0
  EXPECT_EQ(error(), 0);
  EXPECT_EQ(answer(105 * T + 7, 1, 3), ECAT_E_FAIL);
  EXPECT_TRUE(has_line(trace_lines(m), ECAT_TRACE_SEVERITY_ERROR, "DC command data size is invalid"));
  ASSERT_EQ(answer(105 * T + 7), ECAT_S_OK);
  EXPECT_EQ(error(), 7);
  ASSERT_EQ(answer(105 * T + 9, 1, 4, false), ECAT_S_OK);  // same cycle: one evaluation per cycle
  EXPECT_EQ(error(), 7);
  // Another command, or not synchronised.
  tagEcatCommand* other = dc_command(ECAT_CMD_LRW, 0, 4);
  const uint8_t data[4] = {};
  EXPECT_EQ(EcatDCSyncHookParseCmd(dc, other, data, 4, 1), ECAT_S_OK);
  EcatCommandDestroy(other);
  ravn::dc::set_synchronised(dc, 0);
  EXPECT_EQ(answer(105 * T + 8), ECAT_E_FAIL);
  int64_t e = 0;
  EXPECT_EQ(EcatDCSyncGetError(dc, &e), 0x8043);
}

// Inside the evaluation: after 3000 samples the master's DC time bounds the
// next ones; a sample beyond two periods of it changes nothing, and after
// 1000 of them the check gives way and the reference is taken again.
TEST_F(Evaluating, TheRangeCheckRejectsSamplesFarFromTheDcTime) {
  uint64_t e = 100 * T;
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(answer(e += T), ECAT_S_OK);
  EXPECT_EQ(error(), 0);
  const uint64_t far = e + 10 * T;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(answer(far + 5), ECAT_S_OK);
    ASSERT_EQ(error(), 0) << "rejected sample " << i << " was taken";
  }
  EXPECT_EQ(ravn::dc::read_ref(dc).referenceTime, e);
  ASSERT_EQ(answer(far + 5), ECAT_S_OK);
  EXPECT_EQ(error(), 5);
  EXPECT_EQ(ravn::dc::read_ref(dc).referenceTime, far + 5);
}

TEST_F(Evaluating, AWriterHoldingTheStateSkipsTheSample) {
  ravn::dc::begin_write(dc);
  EXPECT_EQ(answer(105 * T + 5), ECAT_S_OK);
  ravn::dc::end_write(dc);
  EXPECT_EQ(error(), 0);
  EXPECT_EQ(answer(105 * T + 5), ECAT_S_OK);
  EXPECT_EQ(error(), 5);
}

TEST_F(Evaluating, DcTimeNeverGoesBackwards) {
  m->cycleSystemTimeNs = clock.monotonic_ns();
  ASSERT_EQ(answer(105 * T), ECAT_S_OK);
  clock.advance(400'000);
  uint64_t first = 0;
  ASSERT_EQ(EcatDCSyncGetDCTime(dc, &first), ECAT_S_OK);
  EXPECT_EQ(first, 105 * T + 400'000);
  // The reference is corrected backwards by 300 us: the answer holds.
  m->cycleSystemTimeNs = clock.monotonic_ns();
  ASSERT_EQ(answer(105 * T - 300'000 + 400'000 - 300'000), ECAT_S_OK);
  uint64_t second = 0;
  ASSERT_EQ(EcatDCSyncGetDCTime(dc, &second), ECAT_S_OK);
  EXPECT_EQ(second, first);
  clock.advance(1'000'000);
  uint64_t third = 0;
  ASSERT_EQ(EcatDCSyncGetDCTime(dc, &third), ECAT_S_OK);
  EXPECT_GT(third, first);
  dc->mode = DC_MODE_OFF;
  EXPECT_EQ(EcatDCSyncGetDCTime(dc, &third), ECAT_E_FAIL);
}

TEST_F(Evaluating, OwnedOnlyWhileSynchronised) {
  EXPECT_EQ(EcatDCSyncHookIsOwnedCmd(dc, update), 1);
  tagEcatCommand* other = dc_command(ECAT_CMD_LRW, 0, 4);
  EXPECT_EQ(EcatDCSyncHookIsOwnedCmd(dc, other), 0);
  EcatCommandDestroy(other);
  EXPECT_EQ(EcatDCSyncReset(dc, 1), ECAT_S_OK);
  EXPECT_EQ(EcatDCSyncHookIsOwnedCmd(dc, update), 0);
}

TEST_F(Evaluating, FillWritesZeroOutsideMasterModeAndTheTimeInIt) {
  uint8_t frame[10 + 8];
  std::memset(frame, 0xAA, sizeof frame);
  frame[0] = ECAT_CMD_ARMW;
  update->dataPosition = frame + 10;
  ASSERT_EQ(EcatDCSyncHookFillCmd(dc, update), ECAT_S_OK);
  EXPECT_EQ(frame[10] | frame[11] | frame[12] | frame[13], 0);
  EXPECT_EQ(frame[14], 0xAA);  // 4 bytes only
  // Around a safety resend the command byte is a NOP, then the ARMW again.
  tagEcatSendQueueItem item{};
  tagEcatCommand* list[1] = {update};
  item.commands = list;
  item.commandCount = 1;
  EcatDCSyncHookBeforeResendSafetyFrame(dc, &item);
  EXPECT_EQ(frame[0], ECAT_CMD_NOP);
  EcatDCSyncHookBeforeAfterSafetyFrame(dc, &item);
  EXPECT_EQ(frame[0], ECAT_CMD_ARMW);
  // Master mode: the later of synchronisation and system time, filled twice
  // without an evaluation makes the error unknown.
  dc->mode = DC_MODE_MASTER;
  ASSERT_EQ(EcatDCSyncHookFillCmd(dc, update), ECAT_S_OK);
  const uint64_t now = clock.monotonic_ns();
  EXPECT_EQ(uint32_t{frame[10]} | uint32_t{frame[11]} << 8 | uint32_t{frame[12]} << 16 | uint32_t{frame[13]} << 24,
            static_cast<uint32_t>(now));
  int64_t e = 0;
  EXPECT_EQ(EcatDCSyncGetError(dc, &e), ECAT_S_OK);
  ASSERT_EQ(EcatDCSyncHookFillCmd(dc, update), ECAT_S_OK);
  EXPECT_EQ(EcatDCSyncGetError(dc, &e), 0x8043);
  update->dataPosition = nullptr;
}

TEST_F(Evaluating, HoldOfDcSlavesUntilSynchronisedOrTimedOut) {
  tagEcatSlave* slave = m->slaves[1];
  dc->mode = DC_MODE_EXTERNAL_MASTER;
  dc->propagationDelayWanted = 1;
  ravn::dc::set_synchronised(dc, 0);
  uint8_t allow = 1;
  auto request = [&](uint8_t target) {
    EXPECT_EQ(EcatDCSyncAllowTransition(dc, slave, target, &allow), ECAT_S_OK);
    return allow;
  };
  EXPECT_EQ(request(ECAT_STATE_PREOP), 1);  // not concerned
  EXPECT_EQ(request(ECAT_STATE_SAFEOP), 0);  // propagation delay: 1 s armed
  clock.advance(999'999'999);
  EXPECT_EQ(request(ECAT_STATE_SAFEOP), 0);
  clock.advance(1);
  EXPECT_EQ(request(ECAT_STATE_OP), 0);  // delay elapsed, internal sync armed
  clock.advance(1'000'000'000);
  EXPECT_EQ(request(ECAT_STATE_OP), 0);  // internal elapsed, external sync: 100 ns armed
  clock.advance(100);
  EXPECT_EQ(request(ECAT_STATE_OP), 1);  // the next request finds it elapsed
  uint8_t elapsed = 0;
  EXPECT_EQ(EcatDCSyncGetExtSyncStateTimeout(dc, &elapsed), ECAT_S_OK);
  EXPECT_EQ(elapsed, 1);
  const std::vector<std::string> lines = trace_lines(m);
  EXPECT_TRUE(has_line(lines, ECAT_TRACE_SEVERITY_WARNING, "DC Sync: propagation delay init timeout elapsed."));
  EXPECT_TRUE(has_line(lines, ECAT_TRACE_SEVERITY_WARNING, "DC Sync: internal sync init timeout elapsed."));
  EXPECT_TRUE(has_line(lines, ECAT_TRACE_SEVERITY_WARNING, "DC Sync: external sync init timeout elapsed."));
  // Elapsed until reset: a reset arms the checks again.
  EXPECT_EQ(request(ECAT_STATE_OP), 1);
  EcatDCSyncReset(dc, 0xFFFFFFFFu);
  EXPECT_EQ(request(ECAT_STATE_OP), 0);
  EcatDCSyncResetTimeouts(dc);
  EXPECT_EQ(dc->propagationDelayTimeout.deadline, 0u);
  // A slave in OP going to SAFE-OP is not held; a slave without DC never is.
  slave->alState = ECAT_STATE_OP;
  EXPECT_EQ(request(ECAT_STATE_SAFEOP), 1);
  tagEcatSlave* plain = dc_slave(m, 1003, false, false);
  EXPECT_EQ(EcatDCSyncAllowTransition(dc, plain, ECAT_STATE_OP, &allow), ECAT_S_OK);
  EXPECT_EQ(allow, 1);
}

TEST_F(Evaluating, ResetMasksAndReporting) {
  RaisedEvents events(m);
  // Offsets set: every slave's flag cleared, one event each.
  for (uint16_t i = 0; i < 2; ++i) EcatDCSyncReportSlave(dc, m->slaves[i]->stationAddress, ECAT_S_OK);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_SLAVE_CLEARED), 2u);
  EcatDCSyncReportSlave(dc, 1001, ECAT_S_OK);  // unchanged: nothing
  EcatDCSyncReportSlave(dc, 4242, ECAT_E_FAIL);  // no such slave: nothing
  EXPECT_EQ(events.seen().size(), 2u);
  // 0x8043 reports the slave and keeps its flag clear.
  EcatDCSyncReportSlave(dc, 1002, 0x8043);
  EcatDCSyncReportSlave(dc, 1002, 0x8043);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_SLAVE_RESET), 2u);
  EXPECT_EQ(dc->slaves[1]->errorFlags & 1u, 0u);
  // A mask with bit 2 leaves bit 1 alone.
  dc->status = ECAT_DC_STATUS_EXT_SYNC_LOST;
  EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_PROP_DELAY_FAILED | ECAT_DC_STATUS_EXT_SYNC_LOST, 0x8043);
  EXPECT_EQ(dc->status, ECAT_DC_STATUS_EXT_SYNC_LOST | ECAT_DC_STATUS_PROP_DELAY_FAILED);
  EXPECT_EQ(events.seen().back().code, ECAT_EVENT_DC_STATUS_SET);
  EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_PROP_DELAY_FAILED, 0x8003);  // already set
  EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_PROP_DELAY_FAILED, 0);
  EXPECT_EQ(events.seen().back().code, ECAT_EVENT_DC_STATUS_CLEARED);
  dc->status = 0;
  EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_PROP_DELAY_FAILED, 0x8003);
  EXPECT_EQ(events.seen().back().code, ECAT_EVENT_DC_STATUS_ERROR);
  // Reset of bit 0: entries not initialised, flags set (one event each), not synchronised.
  const size_t before = events.count(ECAT_EVENT_DC_SLAVE_SET);
  ravn::dc::set_initialised(dc->slaves[0], 1);
  EcatDCSyncReset(dc, 1);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_SLAVE_SET), before + 2);
  EXPECT_FALSE(ravn::dc::initialised(dc->slaves[0]));
  EXPECT_FALSE(ravn::dc::synchronised(dc));
  EXPECT_EQ(dc->status & ECAT_DC_STATUS_SYNC_LOST, ECAT_DC_STATUS_SYNC_LOST);
}

TEST_F(Evaluating, ResetOfTheReferenceClockResetsEverySlave) {
  RaisedEvents events(m);
  for (uint16_t i = 0; i < 2; ++i) {
    ravn::dc::set_initialised(dc->slaves[i], 1);
    EcatDCSyncReportSlave(dc, m->slaves[i]->stationAddress, ECAT_S_OK);
  }
  EXPECT_EQ(EcatDCSyncResetSlaveDC(dc, m->slaves[1], 1), ECAT_S_OK);
  EXPECT_FALSE(ravn::dc::initialised(dc->slaves[1]));
  EXPECT_TRUE(ravn::dc::initialised(dc->slaves[0]));
  EXPECT_TRUE(ravn::dc::synchronised(dc));
  EXPECT_EQ(events.count(ECAT_EVENT_DC_SLAVE_RESET), 1u);
  EXPECT_EQ(EcatDCSyncResetSlaveDC(dc, m->slaves[0], 1), ECAT_S_OK);
  EXPECT_FALSE(ravn::dc::initialised(dc->slaves[0]));
  EXPECT_FALSE(ravn::dc::synchronised(dc));
  EXPECT_EQ(events.count(ECAT_EVENT_DC_SLAVE_SET), 2u);
  EXPECT_EQ(events.count(ECAT_EVENT_DC_STATUS_SET), 1u);
  uint8_t configured = 1;
  EXPECT_EQ(EcatDCSyncIsDcConfigured(dc, m->slaves[0], &configured), ECAT_S_OK);
  EXPECT_EQ(configured, 0);
  EXPECT_EQ(EcatDCIsReferenceClockSlave(dc, m->slaves[0]), 1);
  EXPECT_EQ(EcatDCIsReferenceClockSlave(dc, m->slaves[1]), 0);
  // A reference clock entering INIT leaves no entry initialised.
  ravn::dc::set_initialised(dc->slaves[1], 1);
  EcatDCSyncHookSlaveStateChange(m->slaves[0], ECAT_STATE_INIT);
  EXPECT_FALSE(ravn::dc::initialised(dc->slaves[1]));
}

TEST_F(Evaluating, StartTimeOfCyclicOperation) {
  dc->userShift = 5000;
  ravn::dc::RefState s = ravn::dc::read_ref(dc);
  s.periodBoundary = 200 * T;
  ravn::dc::begin_write(dc);
  ravn::dc::write_ref(dc, s);
  ravn::dc::end_write(dc);
  uint64_t start = 0;
  ASSERT_EQ(EcatDCSyncGetStartTimeCyclicOperation(dc, &start), ECAT_S_OK);
  EXPECT_EQ(start, 200 * T + 5000 + 100 * T);
  dc->mode = DC_MODE_MASTER;
  ASSERT_EQ(EcatDCSyncGetStartTimeCyclicOperation(dc, &start), ECAT_S_OK);
  EXPECT_EQ(start, clock.monotonic_ns() + 5000 + 100 * T);
  dc->updateTimeout = 0;
  ASSERT_EQ(EcatDCSyncGetStartTimeCyclicOperation(dc, &start), ECAT_S_OK);
  EXPECT_EQ(start, 0u);
}

TEST_F(Evaluating, ExternalUnitSettingsAreTakenByTheFill) {
  tagEcatCommand* correct = dc_command(ECAT_CMD_APWR);
  dc->correctCommand = correct;
  dc->mode = DC_MODE_EXTERNAL_MASTER;
  dc->externalStep = ECAT_DC_EXTERNAL_STEP;
  uint8_t frame[10 + 8] = {};
  frame[0] = ECAT_CMD_APWR;
  correct->dataPosition = frame + 10;
  auto value = [&] {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{frame[10 + i]} << (8 * i);
    return v;
  };
  ASSERT_EQ(EcatDCSyncHookFillCmd(dc, correct), ECAT_S_OK);  // not externally synchronised: NOP
  EXPECT_EQ(frame[0], ECAT_CMD_NOP);
  EcatDCSyncSetExtSyncState(dc, 1);
  ASSERT_EQ(EcatDCSyncSetExtUnitCfg(dc, -5, -1), ECAT_S_OK);
  // The lock is held: the settings wait for the next fill.
  EcatEnterCriticalSection(dc->lock);
  std::thread([&] { EcatDCSyncHookFillCmd(dc, correct); }).join();
  EcatLeaveCriticalSection(dc->lock);
  EXPECT_EQ(dc->externalPending, 1);
  ASSERT_EQ(EcatDCSyncHookFillCmd(dc, correct), ECAT_S_OK);
  EXPECT_EQ(dc->externalPending, 0);
  EXPECT_EQ(frame[0], ECAT_CMD_APWR);
  EXPECT_EQ(value(), 100 * T + T - ECAT_DC_EXTERNAL_STEP);
  ASSERT_EQ(EcatDCSyncHookFillCmd(dc, correct), ECAT_S_OK);  // steps used up: the offset's sign
  EXPECT_EQ(value(), 100 * T + T - ECAT_DC_EXTERNAL_STEP);
  correct->dataPosition = nullptr;
  dc->correctCommand = nullptr;
  EcatCommandDestroy(correct);
}

// The evaluation closing the loop over a registry driver's clock: the master
// sends when its own system time reaches the wake-up before each boundary,
// the reference clock (offset start, drifting) is read as the frame passes,
// and the answer steers the master's clock. The phase error falls from a
// third of the period to within a microsecond and stays there.
struct ClosedLoop : DriverTest {
  static constexpr uint64_t T = 1'000'000;
  static constexpr uint64_t kWake = T / 2;       // the send leads the boundary
  static constexpr uint64_t kLatency = 30'000;   // host to the reference clock
  MasterPtr master = make_master();
  tagEcatMaster* m = master.get();
  tagEcatDCSync* dc = nullptr;
  tagEcatDriver* drv = nullptr;
  int64_t syncNow = 0;

  void SetUp() override {
    DriverTest::SetUp();
    fake.set_clock(7'000'000'000);
    fake.time_for_synchronization = [this] { return syncNow; };
    drv = open_driver();
    ASSERT_NE(drv, nullptr);
    EcatGetSystemTimeNsZero(drv, T);  // the largest step per update
    m->driver = drv;
    dc_slave(m, 1001, true);
    frame_of(m, {dc_command(ECAT_CMD_ARMW, kSystemTime, 8)});
    ASSERT_EQ(EcatDCSyncHookPostInit(m->dc), ECAT_S_OK);
    dc = m->dc;
    dc->updateTimeout = T;
    dc->lowerQuarter = T / 4;
    dc->upperQuarter = T - T / 4;
    dc->timerAdjustmentHeld = 1;
  }
  void TearDown() override {
    m->driver = nullptr;
    DriverTest::TearDown();
  }

  // Runs `cycles` cycles; the phase errors of the last `tail` of them.
  std::vector<int64_t> run(double drift, uint64_t start, int cycles, int tail, uint64_t jitter = 0) {
    const auto reference = [&](uint64_t hardware) {
      return start + hardware + static_cast<uint64_t>(drift * static_cast<double>(hardware));
    };
    // Synchronised on the reference read once, as the offset initialisation leaves it.
    ravn::dc::RefState s{};
    s.referenceTime = reference(fake.now());
    s.rawReferenceTime = static_cast<uint32_t>(s.referenceTime);
    ravn::dc::begin_write(dc);
    ravn::dc::write_ref(dc, s);
    ravn::dc::end_write(dc);
    ravn::dc::set_synchronised(dc, 1);
    std::vector<int64_t> errors;
    uint32_t lcg = 12345;  // the host's wake-up lateness, up to `jitter`, repeatable
    uint64_t boundary = (EcatGetSystemTimeNs(drv) / T + 1) * T;
    for (int k = 0; k < cycles; ++k, boundary += T) {
      // The hardware instant at which the master's time reaches the send.
      const int64_t offset = static_cast<int64_t>(EcatGetSystemTimeNs(drv) - fake.now());
      lcg = lcg * 1664525u + 1013904223u;
      const uint64_t late = jitter == 0 ? 0 : (lcg >> 8) % jitter;
      const uint64_t sent = boundary - kWake + kLatency + late - static_cast<uint64_t>(offset);
      fake.set_clock(sent);
      syncNow = static_cast<int64_t>(boundary);
      const uint64_t e = reference(sent);
      uint8_t data[8];
      for (int b = 0; b < 8; ++b) data[b] = static_cast<uint8_t>(e >> (8 * b));
      ++m->cycleCounter;
      EcatDCSyncHookParseCmd(dc, dc->updateCommand, data, 8, 1);
      int64_t error = 0;
      EXPECT_EQ(EcatDCSyncGetError(dc, &error), ECAT_S_OK);
      if (k >= cycles - tail) errors.push_back(error);
    }
    return errors;
  }
};

TEST_F(ClosedLoop, ThePhaseErrorIsPulledInAndHeldWhileTheReferenceDrifts) {
  struct Case {
    double drift;
    uint64_t start;
  };
  // Starts that put the first sample a third of the period early and late;
  // drifts of +-50 ppm against the card's clock.
  for (const Case c : {Case{50e-6, 9'000'000'000 + T / 3}, Case{-50e-6, 9'000'000'000 - T / 3}}) {
    SCOPED_TRACE(c.drift);
    EcatSetSystemTimeNs(drv, fake.now());
    const std::vector<int64_t> errors = run(c.drift, c.start, 3000, 500);
    for (int64_t e : errors) EXPECT_LE(std::abs(e), 1000) << e;
  }
}

// A jump is applied in full, once: the clock moves by the sample's own error,
// also when the cycle thread moves the synchronisation time on to the next
// wake-up while the sample is evaluated, and the samples after it do not
// move the clock again.
TEST_F(ClosedLoop, AJumpStepsTheClockOnceByItsOwnError) {
  constexpr int64_t kError = 5'000;
  const uint64_t boundary = 9'000'000'000;
  ravn::dc::RefState s{};
  s.referenceTime = boundary - T;
  s.rawReferenceTime = static_cast<uint32_t>(s.referenceTime);
  s.phaseError = -static_cast<int64_t>(T / 3);  // below -T/4: a positive error next is a jump
  ravn::dc::begin_write(dc);
  ravn::dc::write_ref(dc, s);
  ravn::dc::end_write(dc);
  ravn::dc::set_synchronised(dc, 1);
  syncNow = 7'000'000'000;
  fake.time_for_synchronization = [this] {
    const int64_t now = syncNow;
    syncNow += T;  // the next wake-up, whenever it is read again
    return now;
  };
  const auto sample = [&](uint64_t e) {
    uint8_t data[8];
    for (int b = 0; b < 8; ++b) data[b] = static_cast<uint8_t>(e >> (8 * b));
    ++m->cycleCounter;
    return EcatDCSyncHookParseCmd(dc, dc->updateCommand, data, 8, 1);
  };
  const int64_t before = static_cast<int64_t>(EcatGetSystemTimeNs(drv) - fake.now());
  EXPECT_EQ(sample(boundary + kError), ECAT_E_TIMEOUT);  // the jump
  const int64_t after = static_cast<int64_t>(EcatGetSystemTimeNs(drv) - fake.now());
  EXPECT_EQ(after - before, kError);
  // A nanosecond late from now on: the filter takes the small errors, and the
  // clock stays where the jump put it.
  for (uint64_t k = 1; k <= 20; ++k) EXPECT_EQ(sample(boundary + k * T + 1), ECAT_S_OK);
  EXPECT_NEAR(static_cast<double>(EcatGetSystemTimeNs(drv) - fake.now()), static_cast<double>(after), 20.0);
}

// A host that wakes late by up to 400 us at random: the loop cannot take the
// scatter away, but it centres it, the median error near 0 and every sample
// within the scatter.
TEST_F(ClosedLoop, AJitteryHostIsCentredInTheMedian) {
  constexpr uint64_t kJitter = 400'000;
  std::vector<int64_t> errors = run(30e-6, 9'000'000'000 + T / 3, 4000, 1000, kJitter);
  std::sort(errors.begin(), errors.end());
  EXPECT_LE(std::abs(errors[errors.size() / 2]), 50'000);
  EXPECT_LE(std::abs(errors.front()), static_cast<int64_t>(kJitter));
  EXPECT_LE(std::abs(errors.back()), static_cast<int64_t>(kJitter));
}

}  // namespace dc_sync_test
}  // namespace
