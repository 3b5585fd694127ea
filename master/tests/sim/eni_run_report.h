// What an eni_run that reached OP must report. A loaded machine may stall the
// cycles or the simulated core long enough for frames to go unanswered, and
// for the slaves' own watchdogs: such losses and drop-outs must be counted
// (exit 2), named by the master's lines the run shows, and taken back (no
// slave outside OP at the end). A silent drop-out, a count that no lost frame
// or watchdog explains, or one the master did not take back, fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

namespace ravn::test {

// Whether the output of an exit-2 run names a cause of its count: a frame
// not answered in time (cyclic or acyclic), one the full transmit ring did
// not take, or a slave that left OP by its watchdog. Parse errors have no
// such cause.
inline bool eni_run_count_explained(const std::string& output) {
  if (output.find(" parse-errors: 0\n") == std::string::npos) return false;
  if (output.find("eni_run: counters moved in OP, every slave back in OP\n") == std::string::npos) return false;
  for (const char* cause : {"not answered in time.", "EtherCAT frame receive timeout.", "Unable to send ethernet frame.",
                            "slave state is not OP for cyclic command", "AL status code 0x001B."})
    if (output.find(cause) != std::string::npos) return true;
  return false;
}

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
  } else if (code == 2) {
    EXPECT_TRUE(eni_run_count_explained(output)) << "a count no lost frame explains:\n" << output;
  }
}

}  // namespace ravn::test
