// The master's mailbox task on a fake driver whose slaves keep their mailbox
// and sync-manager registers: one send per pass, the repeat handshake after a
// lost read, the poll schedule and millisecond deadlines on a manual clock,
// the mailbox-state bits, the offline pass and the exit test.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "osal/osal_clock.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/process_image.h"
#include "tests/mailbox_support.h"
#include "tests/scanner_support.h"

namespace ravn::test {
namespace {
namespace mailbox_task_test {

constexpr uint8_t kCoE = ECAT_MAILBOX_TYPE_COE;

// Slaves 0x1001.. with 128-byte areas at 0x1000 (write) and 0x1080 (read).
// Writing the write area's last byte hands the telegram to the slave, which
// echoes it into its read area with a counter of its own; reading the last
// byte of a full read area empties it; an empty area answers working counter
// 0. 0x080E/0x080F: the repeat request and, `ackAfter` reads later, its
// acknowledge.
class EchoLine {
 public:
  struct Slave {
    std::array<uint8_t, 0x2000> mem{};
    bool full = false;
    uint8_t counter = 0;
    std::vector<uint8_t> last;  // last reply delivered
    std::vector<uint8_t> taken;  // the reply the last read took out of SM1
    std::deque<std::vector<uint8_t>> waiting;  // replies behind the one in SM1, counters given
    unsigned ackAfter = 0;
    unsigned readsToAck = 0;
  };

  explicit EchoLine(size_t n) : slaves(n) {}

  Responder responder() {
    return datagram_responder([this](uint8_t cmd, uint16_t adp, uint16_t a, uint8_t* data, uint16_t n) {
      ++datagrams;
      log.push_back({cmd, a, n, n > 0 ? data[0] : uint8_t{0}});
      const size_t i = static_cast<uint16_t>(adp - 0x1001u);
      if (i >= slaves.size() || a + n > 0x2000) return uint16_t{0};
      Slave& s = slaves[i];
      if (cmd == ECAT_CMD_FPWR) {
        std::memcpy(&s.mem[a], data, n);
        if (a == 0x080E && ((s.mem[0x080E] ^ s.mem[0x080F]) & 2) != 0) s.readsToAck = s.ackAfter;
        if (a <= 0x107F && a + n > 0x107F) deliver(s, std::vector<uint8_t>(&s.mem[0x1000], &s.mem[0x1000] + 128));
        return uint16_t{1};
      }
      if (cmd != ECAT_CMD_FPRD) return uint16_t{0};
      if (a == 0x080E) {
        if (s.readsToAck > 0 && --s.readsToAck == 0) {
          // Acknowledged: the last reply is in SM1 again, with its counter;
          // one the slave had put there meanwhile waits behind it.
          s.mem[0x080F] = static_cast<uint8_t>((s.mem[0x080F] & ~2) | (s.mem[0x080E] & 2));
          if (s.taken.empty()) {
            deliver_again(s);
          } else {
            if (s.full) s.waiting.push_front(std::vector<uint8_t>(&s.mem[0x1080], &s.mem[0x1080] + 128));
            put(s, s.taken);
          }
        }
        std::memcpy(data, &s.mem[a], n);
        return uint16_t{1};
      }
      if (a >= 0x1080 && a < 0x1100) {
        if (!s.full) return uint16_t{0};
        std::memcpy(data, &s.mem[a], n);
        if (a + n >= 0x1100) take(s);
        return uint16_t{1};
      }
      std::memcpy(data, &s.mem[a], n);
      return uint16_t{1};
    });
  }

  void deliver(Slave& s, std::vector<uint8_t> telegram) {
    s.counter = static_cast<uint8_t>(s.counter % 7 + 1);
    telegram[5] = static_cast<uint8_t>((telegram[5] & 0x0F) | (s.counter << 4));
    std::memcpy(&s.mem[0x1080], telegram.data(), 128);
    s.last = telegram;
    s.full = true;
  }

  // A reply queued behind the one in SM1 (or put there when SM1 is empty).
  void enqueue(Slave& s, std::vector<uint8_t> telegram) {
    if (!s.full) return deliver(s, std::move(telegram));
    s.counter = static_cast<uint8_t>(s.counter % 7 + 1);
    telegram[5] = static_cast<uint8_t>((telegram[5] & 0x0F) | (s.counter << 4));
    s.waiting.push_back(std::move(telegram));
  }

  // A read emptied SM1 (whether or not its answer arrives): the next reply
  // takes its place.
  void take(Slave& s) {
    s.taken.assign(&s.mem[0x1080], &s.mem[0x1080] + 128);
    s.full = false;
    if (s.waiting.empty()) return;
    put(s, s.waiting.front());
    s.waiting.pop_front();
  }

  void put(Slave& s, const std::vector<uint8_t>& telegram) {
    std::memcpy(&s.mem[0x1080], telegram.data(), 128);
    s.last = telegram;
    s.full = true;
  }

  void deliver_again(Slave& s) {
    std::memcpy(&s.mem[0x1080], s.last.data(), s.last.size());
    s.full = true;
  }

  struct Seen {
    uint8_t cmd;
    uint16_t ado;
    uint16_t length;
    uint8_t first;
  };
  std::vector<Slave> slaves;
  std::vector<Seen> log;
  size_t datagrams = 0;
};

// A mailbox master on a fake driver with its slaves active and in PREOP.
struct TaskBench {
  MailboxMaster m;
  EchoLine line;
  FakeDriver driver;
  std::vector<tagEcatSlave*> slaves;

  explicit TaskBench(size_t n, MailboxLayout layout = {})
      : line(n), driver(FakeDriver::Mode::Inline, line.responder()) {
    tagEcatMaster* master = m.master.get();
    EXPECT_EQ(EcatSendSchedulerInitialize(&master->sendScheduler, 1514, 128), ECAT_S_OK);
    EXPECT_EQ(driver.connect(master), ECAT_S_OK);
    for (size_t i = 0; i < n; ++i) slaves.push_back(m.add(layout));
    master->activeSlaves = static_cast<tagEcatSlave**>(EcatMalloc(n * sizeof(tagEcatSlave*)));
    for (size_t i = 0; i < n; ++i) {
      master->activeSlaves[i] = slaves[i];
      MailboxMaster::preop(slaves[i]);
    }
    master->activeSlaveCount = static_cast<uint32_t>(n);
    master->validConfiguration = 1;
    master->networkFound = 1;
  }
  ~TaskBench() { EcatSendSchedulerDetach(&m.master->sendScheduler); }

  tagEcatMaster* master() { return m.master.get(); }
  MailboxProbe::Engine* engine(size_t i) { return m.engine(slaves[i]); }
};

// "W2062:1=3": command, ADO, length, and the value written to 0x080E.
std::string step(const EchoLine::Seen& s) {
  std::string t(s.cmd == ECAT_CMD_FPWR ? "W" : "R");
  t.append(std::to_string(s.ado)).append(":").append(std::to_string(s.length));
  if (s.ado == 0x080E && s.cmd == ECAT_CMD_FPWR) t.append("=").append(std::to_string(s.first));
  return t;
}

std::vector<std::string> register_steps(const EchoLine& line, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < line.log.size(); ++i) out.push_back(step(line.log[i]));
  return out;
}

TEST(MailboxTask, APassSendsEverySlavesDatagramsInOneSendAndHandsThemBack) {
  TaskBench b(2);
  b.engine(0)->send(std::vector<uint8_t>(20, 0x11));
  b.engine(1)->send(std::vector<uint8_t>(110, 0x22));
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
  EXPECT_EQ(b.driver.sent().size(), 1u) << "one frame";
  EXPECT_EQ(register_steps(b.line, 0), (std::vector<std::string>{"W4096:26", "W4223:1", "R4224:128", "W4096:128", "R4224:128"}));
  // Each engine saw its own telegram, then its echo.
  for (size_t i = 0; i < 2; ++i) {
    const auto calls = b.engine(i)->parses();
    ASSERT_EQ(calls.size(), 2u) << i;
    EXPECT_EQ(calls[0].rawDirection, ECAT_COMMAND_DIRECTION_WRITE);
    EXPECT_EQ(calls[1].rawDirection, ECAT_COMMAND_DIRECTION_READ);
    EXPECT_EQ(calls[1].data[6], i == 0 ? 0x11 : 0x22);
  }
  EXPECT_EQ(b.master()->mailboxCommandCapacity, 8) << "two pieces each way per slave";
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
  EXPECT_EQ(b.driver.sent().size(), 1u) << "nothing to do, nothing sent";
  // The array goes with the configuration: the next one sizes it anew.
  EXPECT_EQ(EcatMasterClear(b.master()), ECAT_S_OK);
  EXPECT_EQ(b.master()->mailboxCommands, nullptr);
  EXPECT_EQ(b.master()->mailboxCommandCapacity, 0);
}

TEST(MailboxTask, ASlaveInInitOrWithoutMailboxAddsNothing) {
  TaskBench b(1);
  EcatSlaveSetState(b.slaves[0], ECAT_STATE_INIT);
  b.engine(0)->send({1, 2, 3});
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
  EXPECT_TRUE(b.driver.sent().empty());
  EXPECT_EQ(b.engine(0)->next_calls(), 0u);
}

TEST(MailboxTask, WithoutAConfigurationOrNetworkOnlyTheTimeOutsRun) {
  for (int which = 0; which < 2; ++which) {
    TaskBench b(1);
    (which == 0 ? b.master()->validConfiguration : b.master()->networkFound) = 0;
    b.engine(0)->send({1, 2, 3});
    EXPECT_EQ(EcatMasterProcessMailboxTasks(b.master()), 1);
    EXPECT_TRUE(b.driver.sent().empty());
    EXPECT_EQ(b.engine(0)->timeout_forces(), std::vector<uint8_t>{0});
    EXPECT_EQ(b.engine(0)->next_calls(), 0u);
  }
}

TEST(MailboxTask, TheExitTestEndsEveryEnginesWorkOnAStopRequest) {
  TaskBench b(2);
  EXPECT_EQ(EcatMasterIsExitMailboxThread(b.master()), 0u);
  EXPECT_TRUE(b.engine(0)->timeout_forces().empty());
  b.master()->stopRequest = 1;
  EXPECT_EQ(EcatMasterIsExitMailboxThread(b.master()), 1u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(b.engine(i)->timeout_forces(), std::vector<uint8_t>{1});
  EXPECT_EQ(EcatMasterProcessMailboxTasks(b.master()), 1);
  EXPECT_TRUE(b.driver.sent().empty());
  b.master()->stopRequest = 0;
}


// A read lost on its way back: the next passes ask the slave to repeat
// (0x080E bit 1 toggled) and send nothing else until it acknowledges
// (0x080F bit 1 follows); then the repeated reply is read and dispatched
// once. The same reply delivered again later is neither dispatched nor asked
// for again.
TEST(MailboxTask, ALostReadLeadsToTheRepeatHandshake) {
  TaskBench b(1);
  EchoLine::Slave& s = b.line.slaves[0];
  s.mem[0x080E] = 0x01;  // SM1 enabled, no repeat requested
  s.ackAfter = 2;
  tagEcatMailBox* mb = b.slaves[0]->mailbox;
  b.engine(0)->send(std::vector<uint8_t>(8, 0x33), 2);
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);  // the slave holds its reply now
  b.engine(0)->ask_read();
  const Pass lost = next_pass(mb);
  ASSERT_EQ(lost.commands.size(), 1u);
  s.full = false;  // the read emptied SM1, its answer never came back
  EXPECT_EQ(EcatMailBoxParseTelegram(mb, lost.commands[0], 0x803D), ECAT_S_OK);

  b.engine(0)->ask_read();
  size_t mark = b.line.log.size();
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
  EXPECT_EQ(register_steps(b.line, mark), (std::vector<std::string>{"R2062:2", "W2062:1=3"}));
  mark = b.line.log.size();
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
  EXPECT_EQ(register_steps(b.line, mark), (std::vector<std::string>{"R2062:2"})) << "no telegram until the acknowledge";
  EXPECT_EQ(b.engine(0)->steps_left(), 1u);
  mark = b.line.log.size();
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
  EXPECT_EQ(register_steps(b.line, mark), (std::vector<std::string>{"R2062:2", "R4224:128"}));
  EXPECT_EQ(mb->repeatPending, 0);
  auto echoes = [&] {
    size_t n = 0;
    for (const auto& c : b.engine(0)->parses()) n += c.rawDirection == ECAT_COMMAND_DIRECTION_READ ? 1 : 0;
    return n;
  };
  EXPECT_EQ(echoes(), 1u);
  b.engine(0)->ask_read();
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);  // empty now
  EXPECT_EQ(echoes(), 1u) << "exactly once";

  // The old reply once more, without any request.
  b.line.deliver_again(s);
  b.engine(0)->ask_read();
  mark = b.line.log.size();
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
  EXPECT_EQ(register_steps(b.line, mark), (std::vector<std::string>{"R4224:128"}));
  EXPECT_EQ(echoes(), 1u) << "taken already";
  EXPECT_EQ(mb->repeatPending, 0) << "no repeat for a copy";
  b.engine(0)->ask_read();
  mark = b.line.log.size();
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
  EXPECT_EQ(register_steps(b.line, mark), (std::vector<std::string>{"R4224:128"})) << "no handshake";
}

// A pass may take several frames, and its send answers one result for all
// of them. A read whose frame never came back asks for a repeat whatever that
// result names (here the other frame's 0x801A); a read whose frame came back
// is taken by its own working counter, even when another frame was lost.
TEST(MailboxTask, EachReadIsJudgedByWhetherItsOwnFrameCameBack) {
  for (const bool otherFull : {false, true}) {
    SCOPED_TRACE(otherFull ? "the second frame's read takes a reply" : "the second frame's read finds SM1 empty");
    TaskBench b(11);  // ten 128-byte reads fill the first frame, the eleventh goes in a second
    if (otherFull) {
      std::vector<uint8_t> area = reply(kCoE, 0, {1, 2, 3, 4});
      area.resize(128, 0);
      b.line.deliver(b.line.slaves[10], area);
    }
    for (size_t i = 0; i < 11; ++i) b.engine(i)->ask_read();
    b.driver.drop_next(1);  // the first frame's answer never comes
    EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
    ASSERT_EQ(b.driver.sent().size(), 2u);
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(b.slaves[i]->mailbox->repeatPending, 1) << i;
      EXPECT_TRUE(b.engine(i)->parses().empty()) << i;
    }
    EXPECT_EQ(b.slaves[10]->mailbox->repeatPending, 0);
    EXPECT_EQ(b.engine(10)->parses().size(), otherFull ? 1u : 0u);
  }
}

// The register read of the repeat handshake fails (a loaded bus): the pass
// sends nothing, neither a telegram nor a read of the slave's mailbox, which
// may hold the slave's next reply already. The next pass tries again.
TEST(MailboxTask, AFailedRegisterReadHoldsThePassAndTheRepeatWaits) {
  TaskBench b(1);
  tagEcatMailBox* mb = b.slaves[0]->mailbox;
  b.line.slaves[0].mem[0x080E] = 0x01;
  mb->repeatPending = 1;
  b.engine(0)->send({1, 2, 3});
  b.driver.refuse_next(1);  // the register read's frame
  size_t mark = b.line.log.size();
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
  EXPECT_EQ(register_steps(b.line, mark), (std::vector<std::string>{}));
  EXPECT_EQ(mb->repeatPending, 1);
  EXPECT_EQ(b.engine(0)->steps_left(), 1u) << "nothing built";
  mark = b.line.log.size();
  EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
  EXPECT_EQ(register_steps(b.line, mark), (std::vector<std::string>{"R2062:2", "W2062:1=3"}));
}

// The slave holds two replies; the read of the first is lost (it emptied
// SM1, and the slave put the second there), and the first register read of
// the handshake fails. Both replies arrive, in order, each once: the repeat
// comes before any further read.
TEST(MailboxTask, TwoQueuedRepliesArriveInOrderOnceWhenTheFirstAnswerIsLost) {
  TaskBench b(1);
  EchoLine::Slave& s = b.line.slaves[0];
  s.mem[0x080E] = 0x01;
  s.ackAfter = 2;
  tagEcatMailBox* mb = b.slaves[0]->mailbox;
  for (uint8_t first : {0xA1, 0xB2}) {
    std::vector<uint8_t> area = reply(kCoE, 0, {first, 0, 0, 0});
    area.resize(128, 0);
    b.line.enqueue(s, area);
  }
  b.engine(0)->ask_read();
  const Pass lost = next_pass(mb);
  ASSERT_EQ(lost.commands.size(), 1u);
  b.line.take(s);  // the read reached the slave; its answer never came back
  EXPECT_EQ(EcatMailBoxParseTelegram(mb, lost.commands[0], 0x803D), ECAT_S_OK);
  ASSERT_EQ(mb->repeatPending, 1);
  b.driver.refuse_next(1);  // the first register read
  for (int pass = 0; pass < 12; ++pass) {
    if (b.engine(0)->steps_left() == 0) b.engine(0)->ask_read();
    EXPECT_EQ(EcatMasterSendMailboxFrame(b.master()), ECAT_S_OK);
  }
  std::vector<uint8_t> seen;
  for (const auto& c : b.engine(0)->parses())
    if (c.rawDirection == ECAT_COMMAND_DIRECTION_READ) seen.push_back(c.data[6]);
  EXPECT_EQ(seen, (std::vector<uint8_t>{0xA1, 0xB2}));
  EXPECT_EQ(mb->repeatPending, 0);
}

// Poll time 10 ms, mailbox cycle 4 ms, no work: the mailbox is read in the
// first pass more than 10 ms after the previous poll. Without a poll time it
// is never read without a reason.
TEST(MailboxTask, ThePollScheduleFollowsThePollTime) {
  ravn::osal::ManualClock clock;
  ravn::osal::ScopedClock use(clock);
  for (uint32_t pollTime : {10u, 0u}) {
    MailboxMaster m;
    tagEcatSlave* slave = m.add({128, 128, {kCoE}, pollTime});
    MailboxMaster::preop(slave);
    std::vector<int> polled;
    for (int pass = 0; pass < 10; ++pass) {
      const Pass p = next_pass(slave->mailbox);
      if (p.result == ECAT_S_OK) {
        polled.push_back(pass);
        for (tagEcatCommand* c : p.commands) {
          answer(c, 0);  // empty
          EcatMailBoxParseTelegram(slave->mailbox, c, 0);
        }
      }
      clock.advance(4'000'000);
    }
    const std::vector<int> expected = pollTime != 0 ? std::vector<int>({0, 3, 6, 9}) : std::vector<int>();
    EXPECT_EQ(polled, expected) << pollTime;
  }
}

TEST(MailboxTask, MailboxStateBitsAtOrAboveTheSlaveCountAreSkipped) {
  MailboxMaster m;
  tagEcatSlave* a = m.add({128, 128, {kCoE}, 0, 0});
  tagEcatSlave* b = m.add({128, 128, {kCoE}, 0, 1});
  tagEcatMaster* master = m.master.get();
  master->mbxStatesBitCount = 64;  // far more bits than slaves
  master->mbxStatesBitToSlave = static_cast<uint16_t*>(EcatMalloc(2 * sizeof(uint16_t)));
  master->mbxStatesBitToSlave[0] = 1;  // bit 0 belongs to slave 1
  master->mbxStatesBitToSlave[1] = 0xFFFF;
  uint8_t bits[8];
  std::memset(bits, 0xFF, sizeof bits);
  EcatMasterCheckMailboxEventsByCmd(master, bits);
  EXPECT_TRUE(ravn::mailbox::read_event(b->mailbox));
  EXPECT_FALSE(ravn::mailbox::read_event(a->mailbox));
  EcatMasterCheckMailboxEventsByCmd(master, nullptr);
}

// The cyclic mailbox-state read lands in the input image; each set bit with a
// slave becomes that slave's read event.
TEST(MailboxTask, TheImagesMailboxStateBitsBecomeReadEvents) {
  MailboxMaster m;
  tagEcatSlave* a = m.add({128, 128, {kCoE}, 0, 0});
  tagEcatSlave* b = m.add({128, 128, {kCoE}, 0, 1});
  tagEcatMaster* master = m.master.get();
  master->paramFlags |= ECAT_MASTER_PARAM_NAME;  // configured
  tagEcatMasterPiSizes sizes{16, 16, ECAT_PI_GIVEN_INPUTS | ECAT_PI_GIVEN_OUTPUTS};
  ASSERT_EQ(EcatMasterCreateProcessImage(master, &sizes), 1);
  EXPECT_EQ(EcatMasterCheckMailboxCyclicUpdate(master), ECAT_S_OK) << "not found in the image: nothing";
  EXPECT_EQ(master->mbxStatesBits, nullptr);
  master->paramFlags |= ECAT_MASTER_PARAM_MBXSTATES_FOUND;
  master->mbxStatesBitCount = 2;
  master->mbxStatesImageOffset = 4;
  master->mbxStatesBitToSlave = static_cast<uint16_t*>(EcatMalloc(2 * sizeof(uint16_t)));
  master->mbxStatesBitToSlave[0] = 0;
  master->mbxStatesBitToSlave[1] = 1;
  const uint8_t bits = 0x02;
  ASSERT_EQ(EcatProcessImageSetInputs(&master->processImage, 4, &bits, 1), 1);
  EXPECT_EQ(EcatMasterCheckMailboxCyclicUpdate(master), ECAT_S_OK);
  EXPECT_FALSE(ravn::mailbox::read_event(a->mailbox));
  EXPECT_TRUE(ravn::mailbox::read_event(b->mailbox));
}

TEST(MailboxTask, MillisecondDeadlinesHoldAcrossTheWrap) {
  struct Case {
    uint32_t now, deadline;
    bool passed;
  };
  const Case cases[] = {{5, 5, false},          {6, 5, true},          {4, 5, false},
                        {4, 0xFFFFFFFEu, true}, {0xFFFFFFFEu, 4, false}, {0x80000004u, 5, true},
                        {0x80000005u, 5, false}};
  for (const Case& c : cases) EXPECT_EQ(ravn::mailbox::deadline_passed(c.now, c.deadline), c.passed) << c.now << "/" << c.deadline;

  // A job of 10 ms queued 5 ms before the millisecond count wraps.
  ravn::osal::ManualClock clock((uint64_t{1} << 32) * 1'000'000u - 5'000'000u);
  ravn::osal::ScopedClock use(clock);
  MailboxMaster m;
  tagEcatSlave* slave = m.add();
  MailboxMaster::preop(slave);
  m.master->mailboxThread.started = 1;
  MailboxProbe::Engine* e = m.engine(slave);
  ASSERT_EQ(e->queue_job(m.master.get(), 10), 7);
  for (int ms = 0; ms <= 12; ms += 3) {
    next_pass(slave->mailbox);  // drops expired work first
    EXPECT_EQ(e->jobs_expired(), ms > 10 ? 1u : 0u) << ms << " ms";
    clock.advance(3'000'000);
  }
  m.master->mailboxThread.started = 0;
}

}  // namespace mailbox_task_test
}  // namespace
}  // namespace ravn::test
