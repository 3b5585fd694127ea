// A cyclic command's wrong working counters, counted by the receive thread
// while the cycle reads the count to decide on default inputs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "master_record_support.h"
#include "ravn/master/master_cycle.h"
#include "support/command_ptr.h"

namespace ravn::test {
namespace {
namespace command_wkc_itest {

TEST(CommandWkc, TheReceiveThreadCountsWhileTheCycleReads) {
  MasterPtr master = make_master();
  CommandPtr command(EcatCommandCyclicCreate());
  tagEcatCyclicCommandPart& c = command->u.cyclic;
  c.cmd = ECAT_CMD_LRW;
  c.cnt = 3;
  c.dataLength = 4;
  c.maxErrors = 3;
  c.presence = ECAT_CYCCMD_CMD | ECAT_CYCCMD_CNT;
  command->error = &master->error;
  const uint8_t header[10] = {ECAT_CMD_LRW};
  const uint8_t data[4] = {};
  constexpr uint16_t kAnswers = 2000;
  std::atomic<bool> stop{false};
  std::thread cycle([&] {
    while (!stop) {
      EcatMasterUpdateCyclicCmdInputsByDefaultValues(master.get(), command.get(), 1);
      std::this_thread::yield();
    }
  });
  for (uint16_t i = 0; i < kAnswers; ++i)
    EXPECT_EQ(EcatCommandCyclicValidateEthercatTelegram(command.get(), header, data, 4, 2), ECAT_E_INVALID_WKC);
  stop = true;
  cycle.join();
  EXPECT_EQ(command->wkcErrorCount, kAnswers);
}

}  // namespace command_wkc_itest
}  // namespace
}  // namespace ravn::test
