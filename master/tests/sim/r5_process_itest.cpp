// The r5sim program as a process of its own: its arguments, its serving
// line, its clean end on a signal, and the driver's exchange with it
// through the shared file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "support/r5_exchange.h"
#include "support/temp_dir.h"

namespace ravn::test {
namespace {
namespace r5_process_itest {

using namespace std::chrono_literals;

const std::string kProgram = R5SIM_PROGRAM;
const std::string kSlaves = std::string(RAVN_FIXTURES_DIR) + "/slaves/line3.json";

class R5Process : public R5DriverTest {
 protected:
  TempDir dir_;
};

TEST_F(R5Process, BadArgumentsGetTheUsageAndStatusTwo) {
  const std::string mem = dir_.file("mem");
  const std::vector<std::vector<std::string>> cases = {
      {kProgram},
      {kProgram, "--mem", mem},
      {kProgram, "--slaves", kSlaves},
      {kProgram, "--mem", mem, "--slaves", kSlaves, "--iface", "veth0"},
      {kProgram, "--mem", mem, "--slaves"},
      {kProgram, "--mem", mem, "--slaves", kSlaves, "--speed", "1"},
      {kProgram, "--mem", mem, "--mem", mem, "--slaves", kSlaves},
  };
  for (const auto& args : cases) {
    Child child(args);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << args.size();
    EXPECT_EQ(WEXITSTATUS(status), 2) << child.output();
    EXPECT_NE(child.output().find("usage: r5sim --mem FILE (--slaves FILE | --iface IF) [--pcap FILE]"),
              std::string::npos)
        << child.output();
  }
  EXPECT_FALSE(std::filesystem::exists(mem));
}

TEST_F(R5Process, TheDriverExchangesWithTheProgramWhichEndsCleanlyOnASignal) {
  const std::string mem = dir_.file("mem");
  const std::string capture = dir_.file("r5.pcap");
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    clean();
    // The file it made goes with the program; one it found stays.
    const bool there_before = signal_number == SIGINT;
    if (there_before) std::ofstream(mem).put('\0');
    Child child({kProgram, "--mem", mem, "--slaves", kSlaves, "--pcap", capture});
    ASSERT_TRUE(child.wait_for_output("\n")) << child.output();
    EXPECT_EQ(child.output(), "r5sim: serving " + mem + " with 3 slaves\n");
    {
      ScopedEnv korax_mem("KORAX_MEM", mem.c_str());
      exchange_with_r5(3);
      clean();  // the driver closes while the program still runs
    }
    child.signal(signal_number);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::filesystem::exists(mem), there_before);
    // The capture holds the BRD and its answer.
    const auto size = std::filesystem::file_size(capture);
    EXPECT_EQ(size, 24u + 2 * (16 + 60));
  }
}

}  // namespace r5_process_itest
}  // namespace
}  // namespace ravn::test
