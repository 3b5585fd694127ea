// The eni_run example with the coe_dc fixture against the r5sim program
// serving the same file: the CoE slave's PS init commands run on the way,
// and the line reaches OP.
#include <gtest/gtest.h>
#include <sys/wait.h>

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
  // 2: a loaded machine delivered some answers late, which count; every
  // slave is in OP all the same.
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2) << run.output();
  EXPECT_NE(run.output().find("state: OP requested: OP\n"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("slaves outside OP: 0\n"), std::string::npos) << run.output();
}

}  // namespace mailbox_init_eni_run_stest
}  // namespace
}  // namespace ravn::test
