// The port checks and the port walk on scripted DL tables, the bus status,
// the worker pass's statistics and link check, the setters and the
// external-gateway calls.
#include <gtest/gtest.h>

#include "master/worker_internal.h"
#include "osal/osal_clock.h"
#include "ravn/master/object.h"
#include "tests/worker_support.h"

namespace ravn::test {
namespace {
namespace worker_pass_test {

// ---- port check ------------------------------------------------------------------

struct PortCase {
  const char* name;
  // False passes a null slave; the check then decides from the status byte alone, with no counter
  // to wait for.
  bool record;
  bool active;
  // The status byte kept from the check before. In the table, 0 here followed by a byte with links
  // counts as a link coming up.
  uint8_t lastByte;
  // Bit 0x8000 is a mark beside the count: 0x800F is a count of 15 with the mark, and reaching the
  // threshold leaves 0x8000.
  uint16_t counter;
  // High byte of the DL status, two bits per port from port 0 up: loop closed, then communication.
  // 0x5E therefore has port 1 closed although it communicates, which the check answers with 1.
  uint8_t s;
  uint16_t threshold;
  uint8_t answer;
  uint16_t counterAfter;
  // Whether the check adds the slave to the context's list for the AUTO_CLOSE write, which is
  // separate from its answer.
  bool collected;
  const char* message;  // nullptr: none
};

// Each case puts the slave's record into a chosen state and calls the check once. With threshold
// 3, a count of 1 moves to 2 and nothing is collected; a count of 3 has reached the threshold, so
// it returns to 0 and the slave is collected.
TEST(WorkerPorts, CheckTable) {
  const PortCase cases[] = {
      {"no record, loop 0 closed with communication", false, false, 0, 0, 0x03, 15, 1, 0, true, nullptr},
      {"no record, port 3 closed with communication", false, false, 0, 0, 0xC0, 15, 1, 0, true, nullptr},
      {"no record, healthy", false, false, 0, 0, kDlInLine, 15, 0, 0, false, nullptr},
      {"link up on an active slave, not busy", true, true, 0, 5, kDlInLine, 15, 0, 0, true,
       "Slave(4098@P1) Link up, set AUTO_CLOSE"},
      {"link up on an active slave, busy", true, true, 0, 5, 0x5E, 15, 1, 0, true,
       "Slave(4098@P1) Link up, set AUTO_CLOSE"},
      {"first link of an inactive slave counts", true, false, 0, 0, 0x5E, 15, 1, 1, false, nullptr},
      {"healthy clears the counter", true, true, kDlInLine, 7, kDlInLine, 15, 0, 0, false, nullptr},
      {"closed port with communication counts", true, true, 0x5E, 1, 0x5E, 3, 1, 2, false, nullptr},
      {"threshold 3 reached", true, true, 0x5E, 3, 0x5E, 3, 1, 0, true, "Slave(4098@P1) timeout:3, set to AUTO_CLOSE"},
      {"threshold 15 reached keeps the mark", true, true, 0x5E, 0x800F, 0x5E, 15, 1, 0x8000, true,
       "Slave(4098@P1) timeout:15, set to AUTO_CLOSE"},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerBench b(2);
    ASSERT_EQ(b.settle(), ECAT_S_OK);
    tagEcatSlave* s = b.slave(1);
    // 0xFFFF is the position of a slave that is not active; its first link is counted rather than
    // collected at once.
    s->activePosition = c.active ? 1 : 0xFFFF;
    s->lastDlHighByte = c.lastByte;
    s->portCounter = c.counter;
    uint8_t values[2] = {};
    uint16_t positions[2] = {};
    tagEcatPortCheckContext context{b.master(), 1, values, positions, 0};
    // With no previous slave, the fast-link step has nothing to work on and the answer rests on
    // this slave alone.
    EXPECT_EQ(EcatMasterCheckPortLink(&context, nullptr, 0, c.record ? s : nullptr, c.s, c.threshold), c.answer);
    EXPECT_EQ(context.fill, c.collected ? 1 : 0);
    if (c.collected) {
      // 0x55 is the byte that a later test finds in the write to the loop control register.
      EXPECT_EQ(values[0], 0x55);
      EXPECT_EQ(positions[0], 1);
    }
    if (c.record) {
      EXPECT_EQ(s->portCounter, c.counterAfter);
      // The current byte is stored in every case with a record, so the next check can tell a
      // change from a steady state.
      EXPECT_EQ(s->lastDlHighByte, c.s);
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(has_line(b.lines(), 4, c.message));
    }
  }
}

struct FastCase {
  const char* name;
  uint8_t previousByte;
  // The port by which the previous slave leads to this one; its communication bit in previousByte
  // decides the case.
  uint16_t previousOut;
  uint16_t previousCounter;
  uint16_t expected;
};

// When both ends of a link communicate, the previous slave's count jumps to 12 with the 0x8000
// mark, close to the threshold of 15. Byte 0x0A has communication on ports 0 and 1, so out-port 1
// qualifies and out-port 2 does not; 0x82 has it on ports 0 and 3.
TEST(WorkerPorts, FastLinkMovesThePreviousCounter) {
  const FastCase cases[] = {
      {"communication on the out-port", 0x0A, 1, 2, 0x800C},
      {"counter not below 12", 0x0A, 1, 12, 12},
      {"no communication on that out-port", 0x0A, 2, 2, 2},
      {"out-port 3", 0x82, 3, 0, 0x800C},
  };
  for (const FastCase& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerBench b(2);
    ASSERT_EQ(b.settle(), ECAT_S_OK);
    tagEcatSlave* previous = b.slave(0);
    tagEcatSlave* s = b.slave(1);
    previous->lastDlHighByte = c.previousByte;
    previous->portCounter = c.previousCounter;
    // Equal to the byte passed below, so the check sees a steady busy port and not a link coming
    // up.
    s->lastDlHighByte = 0x5E;
    uint8_t values[2] = {};
    uint16_t positions[2] = {};
    tagEcatPortCheckContext context{b.master(), 1, values, positions, 0};
    EXPECT_EQ(EcatMasterCheckPortLink(&context, previous, c.previousOut, s, 0x5E, 15), 1);
    EXPECT_EQ(previous->portCounter, c.expected);
    // The line is expected exactly when the counter moved: a count already at 12 is left alone and
    // logs nothing.
    EXPECT_EQ(count_with(b.lines(), "Slave(4097@P0) OUT to Slave(4098@P1) IN, link both good, fast link("),
              c.expected != c.previousCounter ? 1u : 0u);
  }
}

TEST(WorkerPorts, JunctionWalksPort3BeforePort1AndLeavesByPort2) {
  WorkerBench b(5);
  ASSERT_EQ(b.settle(), ECAT_S_OK);
  tagEcatMaster* m = b.master();
  tagEcatSlave* junction = b.slave(0);
  junction->portPhysics[2] = ECAT_SLAVE_PHYSICS_EBUS;
  // Entry 0: every loop open with communication, loop 0 closed (busy).
  // Entries 1 and 2 hang behind ports 3 and 1, closed everywhere but port 0
  // (busy) and known to nobody; entry 3 follows on port 2, entry 4 ends
  // the line.
  const uint8_t table[] = {0xAB, 0x57, 0x57, 0x5E, kDlLast};
  // The status word carries the port bits in its upper half, so 0xAB is stored as 0xAB00.
  for (uint16_t i = 0; i < 5; ++i) m->dlStatusTable[i] = static_cast<uint16_t>(table[i] << 8);
  // Without a matched record there is no counter, so entries 1 and 2 are closed on the first pass,
  // as in the table's cases without a record.
  m->detectedSlaves[1].matched = 0;
  m->detectedSlaves[2].matched = 0;
  // The former byte matches the table, which keeps the link-up branch out of the result.
  junction->lastDlHighByte = 0xAB;
  junction->portCounter = 0;
  b.slave(3)->lastDlHighByte = 0x5E;
  const size_t start = b.mark();
  EXPECT_EQ(ravn::worker::port_pass(m), 0x8003);
  std::vector<uint16_t> written;
  // APWR addresses count down from 0 by position, with the register in the upper half. Position 1
  // is sent as 0xFFFF, and 0 - 0xFFFF in 16 bits gives 1 back.
  for (const Datagram& d : b.sent_since(start))
    if (d.cmd == ECAT_CMD_APWR && (d.address >> 16) == ECAT_REG_DL_CONTROL_LOOP)
      written.push_back(static_cast<uint16_t>(0u - (d.address & 0xFFFF)));
  // The order matters: entry 1 hangs behind port 3, entry 2 behind port 1.
  EXPECT_EQ(written, (std::vector<uint16_t>{1, 2}));
  // Entry 3 is the line's next slave: the junction's port 2 carries the link.
  EXPECT_EQ(junction->portCounter, 0x800C);
  // Entry 3 has a record, so its busy port is only counted and no write goes to it yet.
  EXPECT_EQ(b.slave(3)->portCounter, 1);
}

TEST(WorkerPorts, LastSlaveWithAClosedCommunicatingPortGetsAutoCloseAtThree) {
  WorkerBench b(2);
  ASSERT_EQ(b.settle(), ECAT_S_OK);
  // Sets the high byte of the DL status at 0x0110 in the simulated slave, so every following scan
  // reads port 1 as closed with communication.
  b.line.escs[1].reg[0x0111] = 0x5E;
  // Three scans only count. The fourth finds the count at the threshold of 3 and sends the write.
  for (uint16_t expected = 1; expected <= 3; ++expected) {
    EXPECT_EQ(b.scan(), ECAT_S_OK);
    EXPECT_EQ(b.slave(1)->portCounter, expected);
  }
  const size_t start = b.mark();
  EXPECT_EQ(b.scan(), 0x8003);
  EXPECT_TRUE(has_line(b.lines(), 4, "Slave(4098@P1) timeout:3, set to AUTO_CLOSE"));
  size_t writes = 0;
  for (const Datagram& d : b.sent_since(start))
    if (d.cmd == ECAT_CMD_APWR && (d.address >> 16) == ECAT_REG_DL_CONTROL_LOOP) {
      ++writes;
      // 0xFFFF is position 1, so the write goes to the last slave and not to its neighbour.
      EXPECT_EQ(d.address & 0xFFFF, 0xFFFFu);
      EXPECT_EQ(d.data[0], 0x55);
    }
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(b.slave(0)->portCounter, 0);
}

// ---- bus status --------------------------------------------------------------------

struct BusSlave {
  // An offline slave sets only the offline flag; its state difference is not reported as well, so
  // requested 8 and current 1 give 0x2 and not 0x3.
  bool online;
  uint8_t requested, current;
  // Goes into hotPlug. The flags of such a slave move to the upper half of the word: 0x1 becomes
  // 0x10000 and 0x2 becomes 0x20000.
  bool member;
};

struct BusCase {
  const char* name;
  std::vector<BusSlave> slaves;
  uint32_t old;
  uint32_t word;
  uint32_t event;  // 0: none
};

// The word collects one flag per kind of fault, however many slaves have it, and an event is
// raised only if it differs from the old word. Flags in the lower half make it an error even
// beside hot-connect ones: 0x10000 and 0x2 give 0x10002 and the ERROR event. Upper bits alone give
// HOTCONNECT, and a change to 0 gives OK.
TEST(WorkerBusStatus, FlagsAndEvents) {
  const BusCase cases[] = {
      {"first check after start", {{true, 8, 8, false}, {true, 8, 8, false}}, 1, 0, ECAT_EVENT_BUS_STATUS_OK},
      {"a state not reached", {{true, 8, 4, false}, {true, 8, 8, false}}, 0, 0x1, ECAT_EVENT_BUS_STATUS_ERROR},
      {"two offline slaves are one flag", {{false, 8, 1, false}, {false, 8, 1, false}}, 0, 0x2,
       ECAT_EVENT_BUS_STATUS_ERROR},
      {"only hot-connect bits", {{false, 8, 1, true}, {true, 8, 4, true}}, 0, 0x30000,
       ECAT_EVENT_BUS_STATUS_HOTCONNECT},
      {"mixed", {{true, 8, 4, true}, {false, 8, 8, false}}, 0, 0x10002, ECAT_EVENT_BUS_STATUS_ERROR},
      {"unchanged", {{false, 8, 1, false}}, 0x2, 0x2, 0},
      {"no slaves after 0", {}, 0, 0, 0},
  };
  for (const BusCase& c : cases) {
    SCOPED_TRACE(c.name);
    MasterPtr master = make_master();
    RaisedEvents events(master.get());
    for (size_t i = 0; i < c.slaves.size(); ++i) {
      tagEcatSlave* s = make_slave(static_cast<uint16_t>(0x1001 + i), master.get());
      ASSERT_EQ(EcatMasterAddSlave(master.get(), s), 1);
      s->online = c.slaves[i].online ? 1 : 0;
      s->requestedState = c.slaves[i].requested;
      s->alState = c.slaves[i].current;
      s->hotPlug = c.slaves[i].member ? 1 : 0;
    }
    master->busStatus = c.old;
    EXPECT_EQ(EcatMasterCheckBusStatus(master.get()), ECAT_S_OK);
    EXPECT_EQ(master->busStatus, c.word);
    const std::vector<RaisedEvent> seen = events.seen();
    if (c.event == 0) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].code, c.event);
      // The event carries the new word first and the one it replaced second.
      EXPECT_EQ(seen[0].p1, c.word);
      EXPECT_EQ(seen[0].p2, c.old);
    }
  }
}

// ---- worker pass: statistics and link -------------------------------------------------

_EcatLinkStatistics g_stats{};
// The driver operations are lambdas without captures, so they take their answers from globals that
// a test changes between passes.
uint8_t g_linkUp = 1;

TEST(WorkerPass, StatisticsOncePerSecond) {
  // The elapsed times are exact: no millisecond may pass between setting the
  // time base and the pass, however slowly the machine runs.
  osal::ManualClock clock;
  osal::ScopedClock scoped{clock};
  WorkerBench b(1);
  tagEcatMaster* m = b.master();
  m->rescanPeriodMs = 0;
  b.driver.table()->get_stats = [](void*, _EcatLinkStatistics* out) -> EcatResult {
    *out = g_stats;
    return ECAT_S_OK;
  };
  const auto now = [] { return static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u); };
  struct Step {
    const char* name;
    uint32_t frames, bytes;
    uint32_t elapsedMs;
    uint16_t fps;
    // Byte difference times 1000 over the elapsed milliseconds: 2000000 bytes in 2000 ms give
    // 1000000.
    uint32_t busLoad;
  };
  // The steps build on each other, since each is compared with the counters the one before left.
  // From 1000 to 1500 frames in a second gives 500. A drop to 1400 gives 0 and keeps the old bus
  // load. The rise to 101400 is 100000 frames, more than 16 bits hold, so 0xFFFF is stored.
  const Step steps[] = {
      {"old frame count 0", 1000, 2000000, 2000, 0, 1000000},
      {"a second later", 1500, 14500000, 1000, 500, 12500000},  // 12.5 MB/s: beyond 32 bits x 1000
      {"counters went back", 1400, 100, 1000, 0, 12500000},
      {"saturated", 101400, 200, 1000, 0xFFFF, 100},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    g_stats.tx_packets = s.frames;
    g_stats.tx_bytes = s.bytes;
    g_stats.collisions = 7;
    // The difference is unsigned, so it stays exact even when the clock stands below elapsedMs and
    // the base wraps.
    m->statisticsTimeBaseMs = now() - s.elapsedMs;
    EXPECT_EQ(EcatMasterProcessWorkerTasks(m), 1);
    // The frame rate takes the lower 16 bits of the first statistics word.
    EXPECT_EQ(m->frameStatistics.first & 0xFFFFu, s.fps);
    EXPECT_EQ(m->busLoadBytesPerSecond, s.busLoad);
    EXPECT_EQ(m->frameStatistics.collisions, 7u);
    EXPECT_LE(now() - m->statisticsTimeBaseMs, 100u);
  }
  // Within the second nothing is read.
  g_stats.tx_packets = 999999;
  // The last step moved the time base up to now, so this pass keeps 101400 and does not take over
  // 999999.
  EXPECT_EQ(EcatMasterProcessWorkerTasks(m), 1);
  EXPECT_EQ(m->frameStatistics.tx_packets, 101400u);
}

TEST(WorkerPass, LinkDownMarksEverySlaveOffline) {
  WorkerBench b(2);
  tagEcatMaster* m = b.master();
  b.driver.table()->get_link_state = [](void*, uint8_t* up) -> EcatResult {
    *up = g_linkUp;
    return ECAT_S_OK;
  };
  // Set explicitly because the global keeps its value from test to test.
  g_linkUp = 1;
  EXPECT_EQ(EcatMasterUpdateLinkState(m), 1);
  EXPECT_EQ(b.slave(0)->diagnosticFlags & ECAT_DIAG_SLAVE_OFFLINE, 0u);
  g_linkUp = 0;
  b.slave(0)->diagnosticFlags = ECAT_DIAG_SLAVE_WRONG_STATE;
  b.slave(1)->diagnosticFlags = ECAT_DIAG_SLAVE_WRONG_STATE;
  // Decides between adding and replacing: slave 0 keeps WRONG_STATE beside OFFLINE, slave 1 is
  // left with OFFLINE alone.
  b.slave(1)->diagnosticFresh = 1;  // a reader took its flags: replaced
  EXPECT_EQ(EcatMasterUpdateLinkState(m), 1);
  EXPECT_EQ(b.slave(0)->diagnosticFlags, ECAT_DIAG_SLAVE_OFFLINE | ECAT_DIAG_SLAVE_WRONG_STATE);
  EXPECT_EQ(b.slave(1)->diagnosticFlags, ECAT_DIAG_SLAVE_OFFLINE);
  EXPECT_NE(b.slave(0)->statusWord & ECAT_SLAVE_STATUS_NOT_PRESENT, 0u);
  // Both bits of 0x9 must be set; the mask leaves the other bits of the state open.
  EXPECT_EQ(m->diagnosticState & 0x9u, 0x9u);
  // An absent operation counts as up.
  b.driver.table()->get_link_state = nullptr;
  // Cleared first, so that a flag set by this pass would show. g_linkUp is still 0, but no
  // operation is left to read it.
  b.slave(0)->diagnosticFlags = 0;
  EXPECT_EQ(EcatMasterUpdateLinkState(m), 1);
  EXPECT_EQ(b.slave(0)->diagnosticFlags, 0u);
}

// ---- setters ------------------------------------------------------------------------

TEST(WorkerSetters, AutoRecoveryTimeoutRange) {
  MasterPtr master = make_master();
  // Both ends of the range belong to it: 60 and 2000000 are taken, while 59, 2000001 and negative
  // values are refused.
  const struct {
    int32_t ms;
    EcatResult result;
  } cases[] = {{59, 0x8040}, {60, ECAT_S_OK}, {2000000, ECAT_S_OK}, {2000001, 0x8040}, {-1, 0x8040}};
  for (const auto& c : cases) {
    // A known value before each call shows that a refused one leaves the setting as it was.
    master->autoRecoveryTimeoutMs = 1234;
    EXPECT_EQ(EcatMasterSetAutoRecoveryTimeout(master.get(), c.ms), c.result) << c.ms;
    EXPECT_EQ(master->autoRecoveryTimeoutMs, c.result == ECAT_S_OK ? static_cast<uint32_t>(c.ms) : 1234u) << c.ms;
  }
  EXPECT_EQ(EcatMasterSetAutoRecoveryTimeout(nullptr, 100), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterSetRescanTimeout(nullptr, 100), ECAT_E_INVALIDPOINTER);
}

TEST(WorkerSetters, RescanMakesTheScanDueNow) {
  WorkerBench b(1);
  ASSERT_EQ(b.settle(), ECAT_S_OK);
  // settle() has just scanned, so this call finds no scan due and answers 0x8003.
  EXPECT_EQ(EcatMasterScanActiveSlaves(b.master()), 0x8003);  // next scan a second away
  EXPECT_EQ(EcatMasterSetRescanTimeout(b.master(), 500), ECAT_S_OK);
  EXPECT_EQ(b.master()->rescanPeriodMs, 500u);
  // The scan runs at once, without the new 500 ms period having passed first.
  EXPECT_EQ(EcatMasterScanActiveSlaves(b.master()), ECAT_S_OK);
}

// ---- external gateways ----------------------------------------------------------------

struct Handler {
  EcatResult result;
  // Points to one list shared by the handlers of a case, so its length is the number of calls
  // made. The list belongs to the test and must outlive the attached handlers.
  std::vector<uint16_t>* calls;
};

EcatResult on_start(void* context, uint16_t slave) {
  auto* h = static_cast<Handler*>(context);
  h->calls->push_back(slave);
  return h->result;
}

EcatResult on_free(void* context) {
  auto* h = static_cast<Handler*>(context);
  // A free call gets no slave number, so 0xFFFF is recorded in its place to keep the count right.
  h->calls->push_back(0xFFFF);
  return h->result;
}

// Handlers run in order until one answers 0, which becomes the result and leaves the rest
// uncalled. If all fail, their codes are ORed: 0x8003 and 0x8010 give 0x8013. An empty list
// answers 0.
TEST(WorkerGateways, FirstSuccessEndsAllFailingAreOred) {
  const struct {
    const char* name;
    std::vector<EcatResult> results;
    EcatResult expected;
    size_t calls;
  } cases[] = {
      {"first fails, second answers 0", {0x8003, 0}, 0, 2},
      {"first answers 0", {0, 0x8003}, 0, 1},
      {"all fail", {0x8003, 0x8010}, 0x8013, 2},
      {"empty list", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MasterPtr master = make_master();
    tagEcatObject* object = nullptr;
    ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &object), ECAT_S_OK);
    ASSERT_EQ(EcatObjectRegCallback(object, ECAT_CB_EXTDRV_START), ECAT_S_OK);
    ASSERT_EQ(EcatObjectRegCallback(object, ECAT_CB_EXTDRV_FREE), ECAT_S_OK);
    std::vector<uint16_t> calls;
    std::vector<Handler> handlers;
    handlers.reserve(c.results.size());
    for (EcatResult r : c.results) handlers.push_back(Handler{r, &calls});
    // The object keeps these addresses as contexts, so the vector must have all its elements
    // before this loop; growing it later could move them.
    for (Handler& h : handlers) {
      ravn::object_attach<ECAT_CB_EXTDRV_START>(object, &on_start, &h);
      ravn::object_attach<ECAT_CB_EXTDRV_FREE>(object, &on_free, &h);
    }
    master->object = object;
    EXPECT_EQ(EcatMasterStartExternalGateway(master.get(), 7), c.expected);
    EXPECT_EQ(calls.size(), c.calls);
    for (uint16_t slave : calls) EXPECT_EQ(slave, 7);
    // Start and free share the list, so it is emptied to count the free calls alone.
    calls.clear();
    EXPECT_EQ(EcatMasterFreeExternalGateway(master.get()), c.expected);
    EXPECT_EQ(calls.size(), c.calls);
    // No handler list for init and stop.
    EXPECT_EQ(EcatMasterInitExternalGateway(master.get(), 7), ECAT_E_NOTIMPL);
    EXPECT_EQ(EcatMasterStopExternalGateway(master.get(), 7), ECAT_E_NOTIMPL);
    // The test destroys the object itself, so the master lets go of it first and holds no dangling
    // pointer when it is released at the end of the case.
    master->object = nullptr;
    EcatObjectDestroy(object);
  }
  EXPECT_EQ(EcatMasterStartExternalGateway(nullptr, 0), ECAT_E_INVALIDPOINTER);
}

}  // namespace worker_pass_test
}  // namespace
}  // namespace ravn::test
