// The eni_run example with the coe_dc fixture against the r5sim program
// serving the same file: the CoE slave's PS init commands run on the way,
// and the line reaches OP.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "support/r5_exchange.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravn::test {
namespace {
namespace mailbox_init_eni_run_stest {

const std::string kCoEDc = std::string(RAVN_FIXTURES_DIR) + "/eni/coe_dc.xml";

class CoEDcEniRun : public R5DriverTest {
 protected:
  TempDir dir_;
  std::string mem_ = dir_.file("mem");
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n"};
};

TEST_F(CoEDcEniRun, ReachesOpThroughItsMailboxInitCommands) {
  Child r5({R5SIM_PROGRAM, "--mem", mem_, "--slaves", kCoEDc});
  ASSERT_TRUE(r5.wait_for_output("\n")) << r5.output();
  ScopedEnv korax_mem("KORAX_MEM", mem_.c_str());
  Child run({ENI_RUN_PROGRAM, "--eni", kCoEDc, "--cycles", "200"});
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status)) << run.output();
  // Only answers that came back late may count (a loaded machine starves the
  // simulated core now and then), and the exit code says so: 0 without any,
  // 2 with some. Nothing else moves.
  unsigned cycles = 0, send = 0, receive = 0, wkc = 0, parse = 0;
  const size_t summary = run.output().find("cycles: ");
  ASSERT_NE(summary, std::string::npos) << run.output();
  ASSERT_EQ(std::sscanf(run.output().c_str() + summary,
                        "cycles: %u send-errors: %u receive-errors: %u wkc-errors: %u parse-errors: %u", &cycles,
                        &send, &receive, &wkc, &parse),
            5)
      << run.output();
  EXPECT_EQ(cycles, 200u) << run.output();
  EXPECT_EQ(send + wkc + parse, 0u) << run.output();
  EXPECT_EQ(WEXITSTATUS(status), receive == 0 ? 0 : 2) << run.output();
  EXPECT_NE(run.output().find("state: OP requested: OP\n"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("slaves outside OP: 0\n"), std::string::npos) << run.output();
}

}  // namespace mailbox_init_eni_run_stest
}  // namespace
}  // namespace ravn::test
