// Default inputs of one command written by the worker (its slave is gone)
// while the cycle writes them too for answers that stay away: both read,
// mask and write the command's inputs through its one working buffer.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ravn/master/master_cycle.h"
#include "tests/cycle_master_support.h"

namespace ravn::test {
namespace {
namespace master_cycle_defaults_itest {

constexpr int kRounds = 5000;

TEST(CycleDefaultsShared, WorkerAndCycleApplyMaskedDefaultsAtOnce) {
  CycleMaster c;
  tagEcatCommand* command = c.command;
  tagEcatCyclicCommandPart& part = command->u.cyclic;
  part.presence |= ECAT_CYCCMD_INPUT_MASK;
  part.inputMask = c.mask;
  part.inputMasked = c.scratch;
  part.maxErrors = 0;  // defaults at the first loss
  c.driver.drop_next(1u << 30);  // no answer ever comes

  std::thread cycle([&c] {
    for (int i = 0; i < kRounds; ++i) EcatMasterUpdate(c.get());
  });
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(EcatMasterSetDefaultInputProcessData(c.get(), &command, 1, 1), ECAT_S_OK);
  cycle.join();
  // (input & 0xF0) | 0x11 from an image of zeros, again and again.
  EXPECT_EQ(c.inputs(), std::vector<uint8_t>(kInputBytes, 0x11));
}

}  // namespace master_cycle_defaults_itest
}  // namespace
}  // namespace ravn::test
