// What an eni_run that reached OP must report. A loaded machine may stall the
// cycles long enough for the slaves' own watchdogs: such a drop-out must be
// counted (exit 2) and taken back (no slave outside OP at the end). A silent
// drop-out, or one the master did not take back, fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

namespace ravn::test {

inline void expect_eni_run_report(int status, const std::string& output, int cycles) {
  ASSERT_TRUE(WIFEXITED(status)) << output;
  const int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 || code == 2) << output;
  EXPECT_NE(output.find("state: OP requested: OP\n"), std::string::npos) << output;
  EXPECT_NE(output.find("slaves outside OP: 0\n"), std::string::npos) << output;
  const std::string counted = "cycles: " + std::to_string(cycles) + " ";
  EXPECT_NE(output.find(counted), std::string::npos) << output;
  if (code == 0) {
    EXPECT_NE(output.find(counted + "send-errors: 0 receive-errors: 0 wkc-errors: 0 parse-errors: 0\n"),
              std::string::npos)
        << output;
  }
}

}  // namespace ravn::test
