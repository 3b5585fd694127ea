// The mailbox state as the slave record and the protocol engines set it:
// open refused while init work is held or the mailbox is blocked, closed
// with its counters reset whenever the slave is in INIT.
#include <gtest/gtest.h>

#include "tests/mailbox_support.h"

namespace ravn::test {
namespace {
namespace mailbox_state_test {

TEST(MailboxState, SettingAnswersTryAgainOrStoresOrCloses) {
  struct Case {
    uint8_t alState;
    uint8_t before;
    bool initWork;
    uint8_t set;
    uint8_t answer;
    uint8_t after;
  };
  const Case cases[] = {
      {ECAT_STATE_PREOP, 1, true, 3, 9, 1},   // init work held: try again
      {ECAT_STATE_PREOP, 2, false, 3, 9, 2},  // blocked stays blocked
      {ECAT_STATE_PREOP, 1, false, 3, 0, 3},
      {ECAT_STATE_PREOP, 3, false, 1, 0, 1},
      {ECAT_STATE_PREOP, 1, true, 2, 0, 2},   // only 3 asks the engines
      {ECAT_STATE_SAFEOP, 1, false, 3, 0, 3},
      {ECAT_STATE_BOOT, 0, false, 3, 0, 3},
      {ECAT_STATE_INIT, 3, false, 3, 0, 0},   // in INIT: closed whatever was asked
      {ECAT_STATE_INIT, 3, false, 1, 0, 0},
      {ECAT_STATE_INIT, 3, true, 3, 9, 3},    // the refusal comes first
  };
  for (const Case& c : cases) {
    MailboxMaster m;
    tagEcatSlave* slave = m.add();
    tagEcatMailBox* mb = slave->mailbox;
    slave->alState = c.alState;
    mb->state = c.before;
    mb->sendCounter = 5;
    mb->receiveMarker = 4;
    mb->repeatValue = 7;
    m.engine(slave)->set_init_work(c.initWork);
    EXPECT_EQ(EcatMailboxSetState(mb, c.set), c.answer) << int{c.alState} << " " << int{c.before} << "->" << int{c.set};
    EXPECT_EQ(EcatMailboxGetState(mb), c.after) << int{c.alState} << " " << int{c.before} << "->" << int{c.set};
    const bool closed = c.answer == 0 && c.after == 0;
    EXPECT_EQ(mb->sendCounter, closed ? 1 : 5);
    EXPECT_EQ(mb->receiveMarker, closed ? 0xFF : 4);
    EXPECT_EQ(mb->repeatValue, closed ? 0 : 7);
  }
  EXPECT_EQ(EcatMailboxSetState(nullptr, 3), 0);
  EXPECT_EQ(EcatMailboxGetState(nullptr), 0);
}

TEST(MailboxState, TheSlaveRecordOpensTheMailboxInPreopOnceInitWorkEnds) {
  MailboxMaster m;
  tagEcatSlave* slave = m.add();
  tagEcatMailBox* mb = slave->mailbox;
  EXPECT_EQ(EcatMailboxGetState(mb), 0) << "made closed";
  EXPECT_EQ(mb->sendCounter, 0);
  EcatSlaveSetState(slave, ECAT_STATE_INIT);
  EXPECT_EQ(mb->sendCounter, 1) << "reset in INIT";
  EXPECT_EQ(mb->receiveMarker, 0xFF);
  m.engine(slave)->set_init_work(true);
  EcatSlaveSetState(slave, ECAT_STATE_PREOP);
  EXPECT_EQ(EcatMailboxGetState(mb), 1) << "1, then 3 refused while init work is held";
  EXPECT_EQ(mb->sendCounter, 1);
  EXPECT_EQ(mb->receiveMarker, 0xFF);
  m.engine(slave)->set_init_work(false);
  EXPECT_EQ(EcatMailboxSetState(mb, 3), 0) << "the engine that finishes opens it";
  EXPECT_EQ(EcatMailboxGetState(mb), 3);

  // Back in INIT the engines' work ends with force, and the mailbox closes.
  m.engine(slave)->send({1, 2, 3});
  EcatSlaveSetState(slave, ECAT_STATE_INIT);
  EXPECT_EQ(EcatMailboxGetState(mb), 0);
  EXPECT_EQ(m.engine(slave)->timeout_forces(), std::vector<uint8_t>{1});
  tagEcatCommand* array[4] = {};
  uint16_t count = 0;
  EXPECT_EQ(EcatSlaveGetNextMailboxCommand(slave, array, 4, &count), ECAT_S_NO_MORE_ITEMS) << "nothing in INIT";
}

}  // namespace mailbox_state_test
}  // namespace
}  // namespace ravn::test
