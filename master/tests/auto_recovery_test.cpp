// The auto-recovery pass on a line of ESCs: one AL status byte per active
// slave into its own slot, the AL error edges with their status codes, the
// acknowledge of errors the application asked for, and a failed state read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "ravn/master/diagnostics.h"
#include "tests/raised_events.h"
#include "tests/scanner_support.h"

namespace ravn::test {
namespace {
namespace auto_recovery_test {

constexpr uint32_t kRise = 0x10070005;
constexpr uint32_t kFall = 0x40070005;

class AutoRecovery : public ::testing::Test {
 protected:
  // `count` configured slaves, all active; active slave i sits at position
  // `count - 1 - i`, so slots and positions differ.
  void make_line(uint16_t count) {
    line = std::make_unique<EscLine>(count);
    // A frame `lose` picks goes unanswered, as one lost on the wire.
    driver = std::make_unique<FakeDriver>(FakeDriver::Mode::Inline,
                                          [this, answer = line->responder()](std::vector<uint8_t>& frame) {
                                            if (lose && lose(parse_datagrams(frame))) return false;
                                            return answer(frame);
                                          });
    connected = std::make_unique<Connected>(*driver);
    tagEcatMaster* m = master();
    for (uint16_t i = 0; i < count; ++i) {
      tagEcatSlave* s = make_slave(static_cast<uint16_t>(0x1001 + i), m);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(EcatMasterAddSlave(m, s), 1);
    }
    m->activeSlaves = static_cast<tagEcatSlave**>(EcatMalloc(count * sizeof(tagEcatSlave*)));
    for (uint16_t i = 0; i < count; ++i) {
      m->activeSlaves[i] = m->slaves[i];
      m->slaves[i]->activePosition = static_cast<uint16_t>(count - 1 - i);
      set_status(i, ECAT_STATE_PREOP);
    }
    m->activeSlaveCount = count;
    m->masterState = ECAT_STATE_INIT;
    events = std::make_unique<RaisedEvents>(m);
  }
  tagEcatMaster* master() { return connected->get(); }
  // The ESC of configured slave i.
  EscLine::Esc& esc(uint16_t i) { return line->escs[master() != nullptr ? master()->slaves[i]->activePosition : 0]; }
  // The ESC's AL status and code; the slave is asked to stay there, so the
  // pass's state-machine step leaves it alone.
  void set_status(uint16_t i, uint8_t status, uint16_t code = 0) {
    master()->slaves[i]->requestedState = status & 0x0F;
    esc(i).reg[0x0130] = status;
    esc(i).reg[0x0134] = static_cast<uint8_t>(code);
    esc(i).reg[0x0135] = static_cast<uint8_t>(code >> 8);
  }
  std::vector<RaisedEvent> raised(uint32_t code) {
    std::vector<RaisedEvent> out;
    for (const RaisedEvent& e : events->seen())
      if (e.code == code) out.push_back(e);
    return out;
  }
  std::vector<Datagram> pass_datagrams() {
    const size_t before = driver->sent().size();
    EXPECT_EQ(EcatMasterDoAutoRecoveryState(master()), ECAT_S_OK);
    std::vector<Datagram> out;
    const std::vector<std::vector<uint8_t>> frames = driver->sent();
    for (size_t f = before; f < frames.size(); ++f) {
      const std::vector<Datagram> d = parse_datagrams(frames[f]);
      out.insert(out.end(), d.begin(), d.end());
    }
    return out;
  }

  std::function<bool(const std::vector<Datagram>&)> lose;
  std::unique_ptr<EscLine> line;
  std::unique_ptr<FakeDriver> driver;
  std::unique_ptr<Connected> connected;
  std::unique_ptr<RaisedEvents> events;
};

TEST_F(AutoRecovery, NoActiveSlavesSendsNothing) {
  make_line(2);
  master()->activeSlaveCount = 0;
  EXPECT_TRUE(pass_datagrams().empty());
  EXPECT_EQ(master()->recoveryReadCommands, nullptr);
}

TEST_F(AutoRecovery, EverySlaveReadsOneByteIntoItsOwnSlot) {
  // More slaves than one frame holds, and a state per slave.
  const uint16_t n = 130;
  make_line(n);
  const uint8_t states[] = {ECAT_STATE_PREOP, ECAT_STATE_SAFEOP, ECAT_STATE_OP, ECAT_STATE_BOOT};
  for (uint16_t i = 0; i < n; ++i) set_status(i, states[i % 4]);
  const std::vector<Datagram> sent = pass_datagrams();
  // The reads come first; the state machine's step may follow with reads of
  // its own for the slaves it moves.
  ASSERT_GE(sent.size(), n);
  for (uint16_t i = 0; i < n; ++i) {
    EXPECT_EQ(sent[i].cmd, ECAT_CMD_APRD);
    EXPECT_EQ(sent[i].ado(), 0x0130);
    EXPECT_EQ(sent[i].data.size(), 1u) << "slave " << i;
    EXPECT_EQ(sent[i].adp(), static_cast<uint16_t>(0u - master()->slaves[i]->activePosition));
    EXPECT_EQ(master()->slaves[i]->alState & 0x0F, states[i % 4]) << "slave " << i;
  }
  EXPECT_TRUE(raised(kRise).empty());
}

TEST_F(AutoRecovery, UnansweredSlaveKeepsItsState) {
  make_line(3);
  master()->slaves[1]->alState = ECAT_STATE_SAFEOP;
  master()->slaves[1]->requestedState = ECAT_STATE_SAFEOP;
  master()->slaves[1]->activePosition = 7;  // nobody there: working counter 0
  set_status(0, 0x14, 0x001D);
  set_status(2, ECAT_STATE_OP);
  pass_datagrams();
  EXPECT_EQ(master()->slaves[0]->alState & 0x0F, ECAT_STATE_SAFEOP);
  EXPECT_EQ(master()->slaves[1]->alState & 0x0F, ECAT_STATE_SAFEOP);
  EXPECT_EQ(master()->slaves[2]->alState & 0x0F, ECAT_STATE_OP);
  ASSERT_EQ(raised(kRise).size(), 1u) << "the answered slaves are still evaluated";
}

TEST_F(AutoRecovery, ErrorRisesOnceIsAcknowledgedOnRequestAndFalls) {
  make_line(3);
  tagEcatSlave* s = master()->slaves[1];
  set_status(1, 0x14, 0x001D);
  std::atomic<bool> stop{false};
  std::thread cycle([&] {
    while (!stop) {
      std::atomic_ref<uint32_t>(master()->cycleCounter).fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::vector<Datagram> sent = pass_datagrams();
  ASSERT_EQ(raised(kRise).size(), 1u);
  const RaisedEvent rise = raised(kRise)[0];
  EXPECT_EQ(rise.p1, 0x1002u);
  EXPECT_EQ(rise.p2, 0x0014001Du) << "(AL status << 16) | AL status code";
  EXPECT_EQ(rise.p3, 0u);
  EXPECT_EQ(s->errorIndication, 1);
  EXPECT_EQ(s->alState & 0x0F, ECAT_STATE_SAFEOP);
  size_t codeReads = 0;
  for (const Datagram& d : sent) {
    EXPECT_NE(d.ado(), 0x0120) << "no acknowledge without a request";
    if (d.ado() == 0x0134) {
      ++codeReads;
      EXPECT_EQ(d.adp(), static_cast<uint16_t>(0u - s->activePosition));
      EXPECT_EQ(d.data.size(), 2u);
    }
  }
  EXPECT_EQ(codeReads, 1u) << "only the slave with the error bit";

  pass_datagrams();
  EXPECT_EQ(raised(kRise).size(), 1u) << "raised on the rise only";

  s->errorClearRequest = 1;
  sent = pass_datagrams();
  std::vector<Datagram> writes;
  for (const Datagram& d : sent)
    if (d.cmd == ECAT_CMD_APWR) writes.push_back(d);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].ado(), 0x0120);
  EXPECT_EQ(writes[0].adp(), static_cast<uint16_t>(0u - s->activePosition));
  EXPECT_EQ(writes[0].data, std::vector<uint8_t>{0x14});
  EXPECT_EQ(s->errorClearRequest, 0);

  set_status(1, ECAT_STATE_SAFEOP);
  pass_datagrams();
  stop = true;
  cycle.join();
  ASSERT_EQ(raised(kFall).size(), 1u);
  EXPECT_EQ(raised(kFall)[0].p1, 0x1002u);
  EXPECT_EQ(raised(kFall)[0].p2, 0x00040000u);
  EXPECT_EQ(s->errorIndication, 0);
}

struct FallCase {
  const char* name;
  uint8_t before;
  uint8_t status;
  uint16_t code;
  bool acknowledged;
};

class AutoRecoveryFall : public AutoRecovery, public ::testing::WithParamInterface<FallCase> {};

TEST_P(AutoRecoveryFall, ASlaveThatFellByItselfIsAcknowledgedAtOnce) {
  const FallCase& c = GetParam();
  make_line(2);
  tagEcatSlave* s = master()->slaves[1];
  s->alState = c.before;
  set_status(1, c.status, c.code);
  // The acknowledge waits for two cycles.
  std::atomic<bool> stop{false};
  std::thread cycle([&] {
    while (!stop) {
      std::atomic_ref<uint32_t>(master()->cycleCounter).fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<Datagram> writes;
  for (const Datagram& d : pass_datagrams())
    if (d.cmd == ECAT_CMD_APWR) writes.push_back(d);
  stop = true;
  cycle.join();
  ASSERT_EQ(raised(kRise).size(), 1u);
  ASSERT_EQ(writes.size(), c.acknowledged ? 1u : 0u);
  if (c.acknowledged) {
    EXPECT_EQ(writes[0].ado(), 0x0120);
    EXPECT_EQ(writes[0].adp(), static_cast<uint16_t>(0u - s->activePosition));
    EXPECT_EQ(writes[0].data, std::vector<uint8_t>{static_cast<uint8_t>((c.status & 0x0F) | 0x10)});
  }
  bool reported = false;
  char line[96];
  std::snprintf(line, sizeof line, "Slave 4098(fix. address.) AL status 0x%02X, AL status code 0x%04X.", c.status,
                c.code);
  for (const std::string& l : trace_lines(master())) reported = reported || l.find(line) != std::string::npos;
  EXPECT_TRUE(reported) << line;
}

// A slave that left its state by itself (fell below what the master last
// saw, or shows its process-data watchdog) has its error acknowledged at once,
// as a returning slave has; one whose own transition was refused keeps it for
// the application.
INSTANTIATE_TEST_SUITE_P(Cases, AutoRecoveryFall,
                         ::testing::Values(FallCase{"FellFromOp", ECAT_STATE_OP, 0x14, 0x001B, true},
                                           FallCase{"FellCodeUnread", ECAT_STATE_OP, 0x14, 0x0000, true},
                                           FallCase{"WatchdogSeenLowBefore", ECAT_STATE_INIT, 0x14, 0x001B, true},
                                           FallCase{"RefusedPreopToSafeop", ECAT_STATE_PREOP, 0x12, 0x001D, false},
                                           FallCase{"RefusedSameState", ECAT_STATE_SAFEOP, 0x14, 0x0011, false}),
                         [](const ::testing::TestParamInfo<FallCase>& i) { return std::string(i.param.name); });

// An acknowledge whose frame was lost is written again in the next pass
// (the slave still shows its error, and it rises no more), and no more once
// the error is gone.
TEST_F(AutoRecovery, AnAcknowledgeLostOnTheWayIsWrittenAgain) {
  make_line(2);
  tagEcatSlave* s = master()->slaves[1];
  s->alState = ECAT_STATE_OP;
  set_status(1, 0x14, 0x001B);
  std::atomic<bool> stop{false};
  std::thread cycle([&] {
    while (!stop) {
      std::atomic_ref<uint32_t>(master()->cycleCounter).fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto acknowledges = [](const std::vector<Datagram>& sent) {
    std::vector<Datagram> out;
    for (const Datagram& d : sent)
      if (d.cmd == ECAT_CMD_APWR && d.ado() == 0x0120) out.push_back(d);
    return out;
  };
  unsigned lost = 0;
  lose = [&](const std::vector<Datagram>& frame) {
    const bool ack = !acknowledges(frame).empty();
    lost += ack ? 1 : 0;
    return ack && lost == 1;
  };

  EXPECT_EQ(acknowledges(pass_datagrams()).size(), 1u);
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(s->errorClearRequest, 1) << "asked for again";
  EXPECT_EQ(esc(1).reg[0x0120], 0) << "the slave never got it";

  const std::vector<Datagram> again = acknowledges(pass_datagrams());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].adp(), static_cast<uint16_t>(0u - s->activePosition));
  EXPECT_EQ(again[0].data, std::vector<uint8_t>{0x14});
  EXPECT_EQ(esc(1).reg[0x0120], 0x14);
  EXPECT_EQ(s->errorClearRequest, 0);

  set_status(1, ECAT_STATE_SAFEOP);
  EXPECT_TRUE(acknowledges(pass_datagrams()).empty());
  stop = true;
  cycle.join();
  EXPECT_EQ(raised(kRise).size(), 1u);
  EXPECT_EQ(raised(kFall).size(), 1u);
  EXPECT_EQ(s->errorClearRequest, 0);
}

TEST_F(AutoRecovery, RequestWithoutErrorIsDroppedAndNothingWritten) {
  make_line(2);
  master()->slaves[0]->errorClearRequest = 1;
  for (const Datagram& d : pass_datagrams()) EXPECT_NE(d.cmd, ECAT_CMD_APWR);
  EXPECT_EQ(master()->slaves[0]->errorClearRequest, 0);
}

TEST_F(AutoRecovery, FailedStateReadIsReportedWithoutEvents) {
  make_line(2);
  set_status(0, 0x12, 0x0011);
  const uint8_t before = master()->slaves[0]->alState;
  driver->drop_next(100);
  EXPECT_EQ(EcatMasterDoAutoRecoveryState(master()), ECAT_S_OK);
  EXPECT_TRUE(raised(kRise).empty());
  EXPECT_EQ(master()->slaves[0]->alState, before);
  bool reported = false;
  for (const std::string& l : trace_lines(master()))
    reported = reported || l.find("Can't get slaves' states! Error = 0x") != std::string::npos;
  EXPECT_TRUE(reported);
}

}  // namespace auto_recovery_test
}  // namespace
}  // namespace ravn::test
