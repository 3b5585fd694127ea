// eni_run and r5sim as processes, as a user stops them: eni_run ends on its
// first SIGINT whether its frame core answers or is gone, and a second
// master or a second core on one memory file is refused while the first
// runs on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "support/memory_lock.h"
#include "support/r5_exchange.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravn::test {
namespace {
namespace eni_run_stop_stest {

using namespace std::chrono_literals;

const std::string kR5sim = R5SIM_PROGRAM;
const std::string kEniRun = ENI_RUN_PROGRAM;
const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coupler_dio.xml";
// The programs' bound is 2 s; a loaded machine with sanitizers gets more.
constexpr auto kStopBound = 10s;
// The test's own limit is 120 s. A refused start is one check, but a
// sanitized program's start alone took 15 s on a loaded machine.
constexpr auto kStartBound = 100s;
constexpr auto kRefusalBound = 60s;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class EniRunStop : public R5DriverTest {
 protected:
  void SetUp() override {
    R5DriverTest::SetUp();
    r5_ = std::make_unique<Child>(std::vector<std::string>{kR5sim, "--mem", mem_, "--slaves", kEni});
    ASSERT_TRUE(r5_->wait_for_output("serving")) << r5_->output();
  }
  // eni_run started, its master holding the memory (connected). A loaded
  // machine may take its start well past any fixed time: the wait is for the
  // lock, as a second run sees it, for as long as the run lives, within the
  // test's own limit; a run that ended first shows its output.
  std::unique_ptr<Child> start_eni_run(const std::string& cycles) {
    auto run = std::make_unique<Child>(std::vector<std::string>{kEniRun, "--eni", kEni, "--cycles", cycles});
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (memory_lock_holder(mem_, 0) != run->pid() && std::chrono::steady_clock::now() < deadline) {
      if (run->ends_within(0ms)) {
        ADD_FAILURE() << "eni_run ended before its master held the memory:\n" << run->output();
        return run;
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(memory_lock_holder(mem_, 0), run->pid());
    return run;
  }

  TempDir dir_;
  std::string mem_ = dir_.file("r5.mem");
  ScopedEnv mem_env_{"KORAX_MEM", mem_.c_str()};
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n"};
  std::unique_ptr<Child> r5_;
};

// The core ended under a running eni_run: one SIGINT still ends it, with the
// silence said once; r5sim took its memory file with it.
TEST_F(EniRunStop, EndsOnSigintAfterItsFrameCoreWentAway) {
  std::unique_ptr<Child> run = start_eni_run("1000000");
  std::this_thread::sleep_for(1s);
  r5_->signal(SIGINT);
  ASSERT_TRUE(r5_->ends_within(kStopBound)) << r5_->output();
  EXPECT_TRUE(WIFEXITED(r5_->wait()));
  EXPECT_FALSE(exists(mem_)) << "r5sim made the file and removes it";
  std::this_thread::sleep_for(1s);
  run->signal(SIGINT);
  ASSERT_TRUE(run->ends_within(kStopBound)) << run->output();
  const int status = run->wait();
  ASSERT_TRUE(WIFEXITED(status)) << run->output();
  EXPECT_NE(WEXITSTATUS(status), 3) << run->output();
  const std::string& out = run->output();
  const std::string line = "the frame core stopped answering";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "said once: " << out;
  EXPECT_NE(out.find("state: "), std::string::npos) << out;
}

// With the core answering, the first SIGINT ends the run with its report.
TEST_F(EniRunStop, EndsOnSigintWithItsFrameCoreAnswering) {
  std::unique_ptr<Child> run = start_eni_run("1000000");
  std::this_thread::sleep_for(1s);
  run->signal(SIGINT);
  ASSERT_TRUE(run->ends_within(kStopBound)) << run->output();
  ASSERT_TRUE(WIFEXITED(run->wait())) << run->output();
  EXPECT_NE(run->output().find("state: "), std::string::npos) << run->output();
  EXPECT_EQ(run->output().find("stopped answering"), std::string::npos) << run->output();
  EXPECT_EQ(memory_lock_holder(mem_, 0), 0) << "the lock went with the process";
}

// A second master and a second core on the memory are refused at once with
// one line naming the file and the holder; the first runs on until it is
// stopped, and the core still serves: a run after it reaches OP with every
// slave and runs its cycles to the end. The first runs until the test stops
// it: a run of a few thousand cycles may end before a loaded machine has even
// started the refused programs, and the second would then be let in.
TEST_F(EniRunStop, ASecondMasterOrCoreOnOneMemoryIsRefusedAndTheFirstRunsOn) {
  std::unique_ptr<Child> first = start_eni_run("1000000");
  Child core({kR5sim, "--mem", mem_, "--slaves", kEni});
  ASSERT_TRUE(core.ends_within(kRefusalBound)) << core.output();
  int status = core.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(core.output(), "r5sim: " + mem_ + " is served by the core of process " + std::to_string(r5_->pid()) + "\n");

  Child second({kEniRun, "--eni", kEni, "--cycles", "10"});
  ASSERT_TRUE(second.ends_within(kRefusalBound)) << second.output();
  status = second.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(second.output(), "eni_run: the card memory " + mem_ + " is in use by the master of process " +
                                 std::to_string(first->pid()) + "\n");

  // Still running: the refusals did not end it.
  EXPECT_EQ(memory_lock_holder(mem_, 0), first->pid()) << first->output();
  first->signal(SIGINT);
  ASSERT_TRUE(first->ends_within(kStopBound)) << first->output();
  status = first->wait();
  ASSERT_TRUE(WIFEXITED(status)) << first->output();
  EXPECT_NE(WEXITSTATUS(status), 3) << first->output();
  // Stopped on the way to OP it reports the state it reached; in OP every
  // slave is there.
  EXPECT_NE(first->output().find("state: "), std::string::npos) << first->output();
  if (first->output().find("state: OP ") != std::string::npos) {
    EXPECT_NE(first->output().find("slaves outside OP: 0\n"), std::string::npos) << first->output();
  }

  // 3,000 cycles of 1 ms after OP: only an end is judged. eni_run's own
  // bounds allow 10 s to OP, ten times the cycles' time plus 10 s for the
  // cycles and 10 s for a recovery, 60 s in all; on a loaded machine with the
  // sanitizers the start and the end take tens of seconds more.
  EXPECT_EQ(memory_lock_holder(mem_, 1), r5_->pid()) << "the first core still serves";
  std::unique_ptr<Child> after = start_eni_run("3000");
  ASSERT_TRUE(after->ends_within(std::chrono::seconds(180))) << after->output();
  status = after->wait();
  ASSERT_TRUE(WIFEXITED(status)) << after->output();
  // Errors a loaded machine causes show as exit 2; a core disturbed by the
  // refused one would have lost slaves or the run.
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2) << after->output();
  EXPECT_NE(after->output().find("state: OP requested: OP\ncycles: 3000 "), std::string::npos) << after->output();
  EXPECT_NE(after->output().find("slaves outside OP: 0\n"), std::string::npos) << after->output();
}

}  // namespace eni_run_stop_stest
}  // namespace
}  // namespace ravn::test
