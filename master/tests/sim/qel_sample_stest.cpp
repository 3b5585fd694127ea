// The sample helpers on a segment: the qel_sample program against the r5sim
// program serving the coupler fixture, and the start-up with a state that a
// refusing slave keeps the master from reaching.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api_on_segment.h"
#include "child_process.h"
#include "ravn/master/creator.h"
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace ravn::test {
namespace {
namespace qel_sample_stest {

using namespace std::chrono_literals;

const std::string kR5sim = R5SIM_PROGRAM;
const std::string kQelSample = QEL_SAMPLE_PROGRAM;

// The numbers of one "<label>: " line of the program's report, in order.
std::vector<unsigned long long> numbers(const std::string& output, const std::string& label) {
  std::vector<unsigned long long> out;
  const size_t at = output.find("\n" + label + ": ");
  if (at == std::string::npos) return out;
  const size_t end = output.find('\n', at + 1);
  const std::string line = output.substr(at + 1, end - at - 1);
  for (size_t i = 0; i < line.size();) {
    if (line[i] < '0' || line[i] > '9') {
      ++i;
      continue;
    }
    size_t used = 0;
    out.push_back(std::stoull(line.substr(i), &used));
    i += used;
  }
  return out;
}

class QELSampleProgram : public R5DriverTest {
 protected:
  void SetUp() override {
    R5DriverTest::SetUp();
    r5_ = std::make_unique<Child>(std::vector<std::string>{kR5sim, "--mem", mem_, "--slaves", kCouplerEni});
    ASSERT_TRUE(r5_->wait_for_output("\n")) << r5_->output();
  }
  void TearDown() override {
    r5_.reset();
    R5DriverTest::TearDown();
  }
  TempDir dir_;
  std::string mem_ = dir_.file("mem");
  std::unique_ptr<Child> r5_;
  ScopedEnv korax_mem_{"KORAX_MEM", mem_.c_str()};
  std::string ini_text_ = std::string("embedded://x/[QELMaster]\n") + kWireThreadKeys;
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", ini_text_.c_str()};
};

// SIGINT in its run: it ends the run at once, stops everything and reports.
TEST_F(QELSampleProgram, ASigintEndsTheRunWithItsReport) {
  Child sample({kQelSample, kCouplerEni, "ravn0"});
  ASSERT_TRUE(sample.wait_for_output("state: OP\n")) << sample.output();
  sample.signal(SIGINT);
  // Its bound is 2 s; a loaded machine with sanitizers gets more.
  ASSERT_TRUE(sample.ends_within(10s)) << sample.output();
  const int status = sample.wait();
  ASSERT_TRUE(WIFEXITED(status)) << sample.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << sample.output();
  EXPECT_NE(sample.output().find("\nthreads left: 0\n"), std::string::npos) << sample.output();
}

// OP with a 1 ms cycle, three seconds of output halves on the cycle's pace,
// the trace store drained meanwhile, the state changes seen, and nothing of
// the sample, the master or the driver left running.
TEST_F(QELSampleProgram, RunsInOpWithOutputHalvesPerCycleAndLeavesNoThread) {
  Child sample({kQelSample, kCouplerEni, "ravn0"});
  const int status = sample.wait();
  const std::string out = "\n" + sample.output();
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("\nstate: OP\n"), std::string::npos) << out;

  const auto halves = numbers(out, "output halves");
  ASSERT_EQ(halves.size(), 3u) << out;
  // About one per cycle over three seconds; a loaded machine misses some.
  EXPECT_GE(halves[0] + halves[1], 1000u) << out;
  EXPECT_LE(halves[0] + halves[1], 20000u) << out;
  EXPECT_GT(halves[0], 0u) << out;
  EXPECT_EQ(halves[2], 0u) << "no failure but the refusals while a cycle ran\n" << out;
  if (halves[2] == 0) {
    EXPECT_EQ(out.find("QELUpdateProcessImageOutputs failed"), std::string::npos) << "a refusal is no failure\n" << out;
  }

  const auto changes = numbers(out, "state changes");
  ASSERT_EQ(changes.size(), 2u) << out;
  EXPECT_GE(changes[1], 1u) << "the change to OP was seen\n" << out;

  const auto trace = numbers(out, "trace lines");
  ASSERT_EQ(trace.size(), 3u) << out;
  EXPECT_GT(trace[0], 128u) << "more lines than the store keeps\n" << out;
  // Undrained, the store would hold the newest 128 of them.
  EXPECT_LE(trace[2], 10u) << "the logger drained the store\n" << out;

  EXPECT_NE(out.find("\nthreads left: 0\n"), std::string::npos) << out;
  for (const char* line : {"Stopping PI outputs thread ...", "...PI outputs stopped", "Stopping PI inputs thread ...",
                           "...PI inputs stopped", "PDOInputsUpdateThread: Not support!!"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST(QELSampleArguments, BadArgumentsExit64) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{kQelSample},
                                               std::vector<std::string>{kQelSample, kCouplerEni},
                                               std::vector<std::string>{kQelSample, kCouplerEni, std::string(300, 'a')}}) {
    Child sample(args);
    const int status = sample.wait();
    ASSERT_TRUE(WIFEXITED(status)) << sample.output();
    EXPECT_EQ(WEXITSTATUS(status), 64) << sample.output();
  }
}

// ---- the start-up with a state on a segment whose slave refuses SAFEOP ---------------------

class QELSampleRefusal : public ApiOnSegment {};

TEST_F(QELSampleRefusal, StartupWithAStateNeverReachedAnswers800BAfterTwentySecondsAndLeavesNoMaster) {
  // One slave in OP would make the master's OP: every slave refuses SAFEOP.
  for (size_t slave = 0; slave < segment_->slave_count(); ++slave) segment_->refuse_transition(slave, 2, 4, 0x001D);
  const std::u16string adapter = u"ravn0";
  void* h = reinterpret_cast<void*>(1);
  const auto start = std::chrono::steady_clock::now();
  const EcatResult r = QELMasterSampleStartupWithState(reinterpret_cast<const uint16_t*>(adapter.c_str()), nullptr,
                                                       eni_.c_str(), 1000, nullptr, &h, 8);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, 0x800Bu);
  EXPECT_EQ(h, nullptr);
  EXPECT_GE(took, 20s) << "twenty polls a second apart";
  void* left = nullptr;
  EXPECT_TRUE(ECAT_FAILED(EcatMasterCreatorGetMasterByIndex(nullptr, 0, &left)) || left == nullptr)
      << "no master stays";
}

}  // namespace qel_sample_stest
}  // namespace
}  // namespace ravn::test
