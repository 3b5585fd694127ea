// Helpers of the send-path tests: a connected master on a fake driver and
// acyclic commands owned by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "tests/master_record_support.h"
#include "tests/support/command_ptr.h"
#include "tests/support/fake_driver.h"

namespace ravn::test {

inline CommandPtr acyclic(uint8_t cmd, uint16_t adp, uint16_t ado, uint16_t length, const uint8_t* data = nullptr) {
  CommandPtr command(EcatCommandCreate());
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  tagEcatDescInitCmd desc{};
  desc.Cmd = cmd;
  desc.Address.Phys.Adp = adp;
  desc.Address.Phys.Ado = ado;
  desc.DataLength = length;
  desc.Data = const_cast<uint8_t*>(data);
  desc.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO |
                  ECAT_DESC_INITCMD_DATALENGTH | ECAT_DESC_INITCMD_DATA;
  EXPECT_EQ(EcatCommandInitSetParams(command.get(), &desc), ECAT_S_OK);
  return command;
}

// `count` reads of the AL status register, spread over the first `slaves`
// positions: more than one frame holds.
inline std::vector<CommandPtr> status_reads(int count, int slaves = 1) {
  std::vector<CommandPtr> out;
  for (int i = 0; i < count; ++i) out.push_back(acyclic(ECAT_CMD_APRD, static_cast<uint16_t>(-(i % slaves)), 0x0130, 2));
  return out;
}

// A mailbox cycle whose exchange bound (65 cycles, about 2 s) a loaded
// machine does not reach: an answer that comes is never taken for a time-out.
inline constexpr uint32_t kRoomyMailboxCycleUs = 30000;
// One whose bound (195 ms) keeps a test that waits for a time-out short.
inline constexpr uint32_t kShortMailboxCycleUs = 3000;

// A master with its scheduler initialised and connected to `driver`.
struct Connected {
  MasterPtr master;
  explicit Connected(FakeDriver& driver) : master(make_master()) {
    EXPECT_EQ(EcatSendSchedulerInitialize(&master->sendScheduler, 1514, 128), ECAT_S_OK);
    master->mailboxCycleTimeUs = kRoomyMailboxCycleUs;
    EXPECT_EQ(driver.connect(master.get()), ECAT_S_OK);
  }
  ~Connected() {
    if (master) EcatSendSchedulerDetach(&master->sendScheduler);
  }
  tagEcatMaster* get() const { return master.get(); }
  tagEcatSendScheduler* scheduler() const { return &master->sendScheduler; }
};

inline std::vector<tagEcatCommand*> raw(const std::vector<CommandPtr>& list) {
  std::vector<tagEcatCommand*> out;
  for (const CommandPtr& c : list) out.push_back(c.get());
  return out;
}

// Redundancy with slaves behind the second port: an answer on port 0 sends the
// frame once more on port 1.
inline void make_redundant(tagEcatMaster* master) {
  master->redundancyState = 1;
  master->lastSlaveCounts[0] = 1;
  master->lastSlaveCounts[1] = 2;
}

// The master's process-data thread counts as running for a scope (acyclic
// frames then go through the delayed list).
class ThreadRuns {
 public:
  explicit ThreadRuns(tagEcatMaster* master) : master_(master) { master_->processThread.started = 1; }
  ~ThreadRuns() { master_->processThread.started = 0; }
  ThreadRuns(const ThreadRuns&) = delete;
  ThreadRuns& operator=(const ThreadRuns&) = delete;

 private:
  tagEcatMaster* master_;
};

// An acyclic command whose answer must carry working counter `cnt`.
inline CommandPtr expecting(uint8_t cmd, uint16_t cnt) {
  CommandPtr command = acyclic(cmd, 0, 0, 2);
  command->u.init.cnt = cnt;
  command->u.init.presence |= ECAT_INITCMD_CNT;
  return command;
}

inline Responder wkc_responder(uint16_t wkc, uint8_t pattern = 0xA5) {
  return echo_responder([wkc](uint8_t) { return wkc; }, pattern);
}

}  // namespace ravn::test
