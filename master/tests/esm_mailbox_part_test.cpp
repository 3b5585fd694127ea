// A slave with a mailbox and no init commands of its own: the mailbox is
// closed in INIT and opens when the slave reaches PREOP, so a transition's
// mailbox part is done at once on either side of the ESC commands, while the
// image's synchronous mailbox requests stay refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "master/master_parts.h"
#include "ravn/master/command.h"
#include "ravn/master/esm.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/process_image.h"
#include "tests/master_record_support.h"

namespace ravn::test {
namespace {
namespace esm_mailbox_part_test {

TEST(EsmMailboxPart, ReadyMailboxLetsTransitionsFinishBothWays) {
  MasterPtr master = make_master();
  tagEcatSlave* slave = make_slave(0x1001, master.get());
  ASSERT_NE(slave, nullptr);
  ASSERT_EQ(EcatMasterAddSlave(master.get(), slave), 1);
  slave->mailbox = EcatMailBoxCreate();
  ASSERT_NE(slave->mailbox, nullptr);
  ASSERT_EQ(EcatSlaveSetCmdIds(slave, 0, master.get()), ECAT_S_OK);  // binds the mailbox
  EXPECT_EQ(EcatMailboxGetState(slave->mailbox), 0);
  EXPECT_EQ(EcatMailboxGetState(nullptr), 0);

  struct Step {
    uint8_t from, to;
    EcatResult firstAnswer;  // the mailbox after the ESC commands waits one call
    uint8_t mailboxBefore, mailboxAfter;
  };
  const Step steps[] = {{ECAT_STATE_INIT, ECAT_STATE_PREOP, 4, 0, 3}, {ECAT_STATE_PREOP, ECAT_STATE_SAFEOP, 2, 3, 3}};
  tagEcatCommand** batch = nullptr;
  uint16_t capacity = 0;
  for (const Step& s : steps) {
    EcatSlaveSetState(slave, s.from);
    EXPECT_EQ(EcatMailboxGetState(slave->mailbox), s.mailboxBefore);
    tagEcatSlaveTransitionUnit* unit = slave->transitionUnit;
    ASSERT_EQ(EcatSlaveTransitionUnitInitTransitionEx(unit, static_cast<uint16_t>(s.from << 8 | s.to), s.to),
              ECAT_S_OK);
    uint16_t count = 0;
    // The slave's AL status answers the target before the transition ends.
    ASSERT_EQ(EcatSlaveTransitionUnitGetNextCmd(unit, &batch, &capacity, &count), ECAT_S_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(slave->alState & 0x0F, s.from);
    const uint8_t header[10] = {ECAT_CMD_APRD};
    const uint8_t al[2] = {s.to, 0};
    EXPECT_EQ(EcatSlaveTransitionUnitParseCmd(unit, batch[0], header, al, sizeof al, 1), ECAT_S_OK);
    count = 0;
    EXPECT_EQ(EcatSlaveTransitionUnitGetNextCmd(unit, &batch, &capacity, &count), s.firstAnswer);
    EXPECT_EQ(EcatSlaveTransitionUnitGetNextCmd(unit, &batch, &capacity, &count), 2);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(EcatSlaveTransitionUnitCompleteTransition(unit), ECAT_S_OK);
    EXPECT_EQ(slave->alState & 0x0F, s.to);
    EXPECT_EQ(EcatMailboxGetState(slave->mailbox), s.mailboxAfter);
  }
  free(batch);

  tagEcatCoEObject request{};
  EXPECT_EQ(EcatSyncMailBoxCoEAddObject(nullptr, &request), ECAT_E_TRANSITION_FORBIDDEN)
      << "no engine is reachable behind a ready mailbox";
}

}  // namespace esm_mailbox_part_test
}  // namespace
}  // namespace ravn::test
