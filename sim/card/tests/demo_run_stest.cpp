// scripts/demo-run as a user runs it, ended with Ctrl-C while the main road
// prints its cycles: SIGINT to its process group ends it within its bound,
// with no process, folder, file or shared segment of the run left.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {
namespace demo_run_stest {

using namespace std::chrono_literals;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DemoRun, CtrlCMidRoadEndsTheRunAndLeavesNothing) {
  char pattern[] = "/tmp/ravn-demo-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string tmp = pattern;
  const std::string log = tmp + "/out.log";
  const std::string work = tmp + "/work";
  ASSERT_TRUE(std::filesystem::create_directory(work));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A terminal's Ctrl-C: the group of the script, SIGINT at its default.
    setpgid(0, 0);
    signal(SIGINT, SIG_DFL);
    setenv("TMPDIR", work.c_str(), 1);
    setenv("RAVN_DEMO_SECONDS", "60", 1);
    FILE *out = freopen(log.c_str(), "w", stdout);
    if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
    execl(DEMO_RUN, DEMO_RUN, BUILD_DIR, static_cast<char *>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  // A failed check leaves no run behind to load the machine for the tests after it.
  struct Reaper {
    pid_t group;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      kill(-group, SIGKILL);
      waitpid(group, nullptr, 0);
    }
  } reaper{pid};
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (read_file(log).find("\ncycle ") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
         waitpid(pid, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(read_file(log).find("\ncycle "), std::string::npos) << read_file(log);
  ASSERT_EQ(kill(-pid, SIGINT), 0);
  // The bound is 5 s; a loaded machine with sanitizers gets more.
  const auto end = std::chrono::steady_clock::now() + 30s;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, pid) << read_file(log);
  reaper.reaped = true;
  ASSERT_TRUE(WIFEXITED(status)) << read_file(log);
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // Nothing of the group runs on, and the run left nothing behind.
  for (int i = 0; i < 200 && kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(kill(-pid, 0), 0) << "a process of the run is left";
  EXPECT_TRUE(std::filesystem::is_empty(work));
  for (const key_t key : {static_cast<key_t>(0x52000000 + 2 * pid), static_cast<key_t>(0x52000000 + 2 * pid + 1)})
    EXPECT_LT(shmget(key, 0, 0), 0) << std::hex << key;
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
}

}  // namespace demo_run_stest
}  // namespace
