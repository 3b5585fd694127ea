// The eni_run example with the DC branch fixture against the r5sim program
// serving the fixture's slave description: the master synchronises the
// clocks, the slaves pass their SYNC0 check into OP, and the run reports no
// error (or, on a loaded machine, a drop-out counted and taken back).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "eni_run_report.h"
#include "support/r5_exchange.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravn::test {
namespace {
namespace dc_eni_run_stest {

const std::string kR5sim = R5SIM_PROGRAM;
const std::string kEniRun = ENI_RUN_PROGRAM;
const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/dc_branch.xml";
const std::string kSlaves = std::string(RAVN_FIXTURES_DIR) + "/slaves/dc_branch.json";

class DcEniRun : public R5DriverTest {
 protected:
  void SetUp() override {
    R5DriverTest::SetUp();
    r5_ = std::make_unique<Child>(std::vector<std::string>{kR5sim, "--mem", mem_, "--slaves", kSlaves});
    ASSERT_TRUE(r5_->wait_for_output("\n")) << r5_->output();
    ASSERT_NE(r5_->output().find("with 5 slaves"), std::string::npos) << r5_->output();
  }
  void TearDown() override {
    r5_.reset();
    R5DriverTest::TearDown();
  }
  TempDir dir_;
  std::string mem_ = dir_.file("mem");
  std::unique_ptr<Child> r5_;
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n"};
};

TEST_F(DcEniRun, TheDcBranchReachesOpWithAllCountersZero) {
  ScopedEnv korax_mem("KORAX_MEM", mem_.c_str());
  Child run({kEniRun, "--eni", kEni, "--cycles", "200"});
  const int status = run.wait();
  expect_eni_run_report(status, run.output(), 200);
}

}  // namespace dc_eni_run_stest
}  // namespace
}  // namespace ravn::test
