// Helpers of the DC tests: DC datagrams, frames and slaves on a master.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "master_record_support.h"
#include "ravn/master/command_container.h"

namespace ravn::test {

inline constexpr uint16_t kDcSystemTime = 0x0910;

inline tagEcatCommand* dc_command(uint8_t cmd, uint16_t ado = kDcSystemTime, uint32_t length = 8) {
  tagEcatCommand* c = EcatCommandCyclicCreate();
  c->u.cyclic.cmd = cmd;
  c->u.cyclic.address.phys.adp = 0;
  c->u.cyclic.address.phys.ado = ado;
  c->u.cyclic.dataLength = length;
  c->u.cyclic.stateMask = ECAT_STATE_SAFEOP | ECAT_STATE_OP;
  c->u.cyclic.presence = ECAT_CYCCMD_CMD | ECAT_CYCCMD_ADP | ECAT_CYCCMD_ADO | ECAT_CYCCMD_DATALENGTH;
  return c;
}

inline tagEcatFrame* frame_of(tagEcatMaster* master, std::vector<tagEcatCommand*> commands, uint16_t task = 0) {
  tagEcatFrame* frame = EcatFrameCreate(ECAT_COMMAND_CONTAINER_OWNS);
  frame->task = task;
  for (tagEcatCommand* c : commands) EcatCommandContainerAddCmd(frame->container, c);
  EXPECT_EQ(EcatMasterAddFrame(master, frame), 1);
  return frame;
}

// A slave (with DC unless told otherwise; the reference clock when asked)
// appended to the master.
inline tagEcatSlave* dc_slave(tagEcatMaster* master, uint16_t address, bool reference = false, bool dc = true) {
  tagEcatSlave* slave = make_slave(address, master);
  slave->configuredIndex = master->slaveCount;
  if (dc) slave->presence |= ECAT_SLAVE_HAS_DC;
  if (reference) {
    slave->presence |= ECAT_SLAVE_HAS_DC_REFCLOCK;
    slave->referenceClock = 1;
  }
  EXPECT_EQ(EcatMasterAddSlave(master, slave), 1);
  return slave;
}

}  // namespace ravn::test
