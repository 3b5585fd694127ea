// The helpers that run the tools as children: a child that ends without reading
// its standard input must not end the test program with SIGPIPE.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "child_process.h"
#include "program_runner.h"

namespace {
namespace program_runner_itest {

// More than a pipe holds, so the write is still going when the child has ended.
const std::string kLargeInput(1 << 20, 'x');

TEST(ProgramRunner, AChildThatReadsNoInputEndsTheRunNormally) {
  for (const std::string &input : {std::string("\n"), kLargeInput}) {
    const auto r = tooltest::run_program("/bin/sh", "sh", {"-c", "exit 3"}, input);
    EXPECT_EQ(r.status, 3) << input.size();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "") << input.size();
  }
}

TEST(ProgramRunner, InputStillReachesAChildThatReadsIt) {
  const auto r = tooltest::run_program("/bin/sh", "sh", {"-c", "wc -c"}, kLargeInput);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::stoul(r.out), kLargeInput.size());
}

TEST(ChildProcess, InputToAnEndedChildIsDroppedAndTheTestGoesOn) {
  tooltest::child_process child("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 0);
  child.send(kLargeInput);
  child.send("more\n");
}

TEST(ProgramRunner, ACallerThatIgnoresSigpipeKeepsItsSetting) {
  struct sigaction before {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  const auto r = tooltest::run_program("/bin/sh", "sh", {"-c", "exit 0"}, kLargeInput);
  struct sigaction now {};
  sigaction(SIGPIPE, &before, &now);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

}  // namespace program_runner_itest
}  // namespace
