// The DC datagram among the prepared cyclic frames: an owned update datagram
// goes to the read list in every master state and never to the write list;
// once synchronisation is lost it is an ordinary command again.
#include <gtest/gtest.h>

#include <string>

#include "dc/dc_internal.h"
#include "tests/cyclic_frames_support.h"

namespace ravn::test {
namespace {
namespace dc_cycle_test {

TEST(DcCycle, OwnedUpdateDatagramIsReadInEveryState) {
  struct Row {
    uint8_t state;
    bool synchronised;
    uint16_t prepared;  // frames
    uint32_t flags;     // of the one prepared frame
  };
  // Writes go apart (no own cycle): a BWR of its own goes to the write list.
  const Row rows[] = {
      {ECAT_STATE_INIT, true, 1, ECAT_PASS_READ},    {ECAT_STATE_PREOP, true, 1, ECAT_PASS_READ},
      {ECAT_STATE_OP, true, 1, ECAT_PASS_READ},      {ECAT_STATE_OP, false, 1, ECAT_PASS_WRITE},
      {ECAT_STATE_INIT, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("state " + std::to_string(row.state) + (row.synchronised ? " synchronised" : ""));
    FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
    CyclicMaster m(driver);
    m.master()->masterState = row.state;
    tagEcatFrame* f = m.frame(0, {{.code = ECAT_CMD_BWR, .length = 8, .states = ECAT_STATE_SAFEOP | ECAT_STATE_OP,
                                   .inputs = false, .outputs = false}});
    tagEcatDCSync* dc = m.master()->dc;
    dc->mode = DC_MODE_MASTER;
    dc->updateCommand = f->container->commands[0];
    dc->updateFrame = f;
    ravn::dc::set_synchronised(dc, row.synchronised ? 1 : 0);
    ASSERT_EQ(m.prepare(), ECAT_S_OK);
    ASSERT_EQ(m.count(), row.prepared);
    if (row.prepared != 0) {
      EXPECT_EQ(m.prepared(0).frameFlags, row.flags);
    }
    dc->updateCommand = nullptr;
    dc->updateFrame = nullptr;
    dc->mode = DC_MODE_OFF;
  }
}

}  // namespace dc_cycle_test
}  // namespace
}  // namespace ravn::test
