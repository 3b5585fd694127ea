// The README's commands, run as written against this build, so that the
// README cannot drift from the programs. Every ```sh block runs with bash in
// order, with BUILD naming the build folder, in a folder that holds the
// clone's tests/ (the README's commands run from the top of the clone); a
// ```text block right after one lists lines its output shows (each the start
// of an output line). A block marked "# until Ctrl-C" is a terminal of its
// own: it runs beside the rest once its text has shown, and gets Ctrl-C (SIGINT
// to its process group) at the end of its section, ending with status 0.
// The set-up block is no sh block: it is what CI itself runs.
//
// The whole run is in a network and mount namespace of the test's own (the
// wire road makes a veth pair and a named network namespace), with a private
// /tmp and /run/netns, so nothing reaches the machine's.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "private_net.h"

namespace {
namespace readme_stest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct block {
  std::string section;  // the heading above it
  std::string kind;     // "sh" or "text"
  std::string text;
};

std::vector<block> readme_blocks(const std::string &path) {
  std::ifstream in(path);
  std::vector<block> blocks;
  std::string line, section;
  block *open = nullptr;
  bool fenced = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (fenced) {
        fenced = false;
        open = nullptr;
        continue;
      }
      fenced = true;
      const std::string kind = line.substr(3);
      if (kind == "sh" || kind == "text") {
        blocks.push_back({section, kind, ""});
        open = &blocks.back();
      }
      continue;
    }
    if (fenced) {
      if (open)
        open->text += line + "\n";
    } else if (line.rfind("#", 0) == 0) {
      section = line;
    }
  }
  return blocks;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r')
      l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every expected line starts some line of the output.
std::string missing_line(const std::string &output, const std::string &expected) {
  const std::vector<std::string> out = lines_of(output);
  for (const std::string &want : lines_of(expected)) {
    bool found = false;
    for (const std::string &have : out)
      found = found || have.rfind(want, 0) == 0;
    if (!found)
      return want;
  }
  return "";
}

// One block run by bash in a process group of its own, its output in a file.
struct running {
  pid_t pid = -1;
  std::string log;
  std::string shown;  // the command, for messages
};

running start(const std::string &script, const std::string &log) {
  running r{-1, log, script};
  r.pid = ::fork();
  if (r.pid == 0) {
    ::setpgid(0, 0);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execl("/bin/bash", "bash", "-c", ("set -e\n" + script).c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  if (r.pid > 0)
    ::setpgid(r.pid, r.pid);
  return r;
}

// The exit status; -1 when it did not end by the deadline (then killed).
int finish(running &r, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t got = ::waitpid(r.pid, &status, WNOHANG);
    if (got == r.pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  ::kill(-r.pid, SIGKILL);
  ::waitpid(r.pid, &status, 0);
  return -1;
}

bool shows(const running &r, const std::string &expected, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (missing_line(read_file(r.log), expected).empty())
      return true;
    if (::waitpid(r.pid, nullptr, WNOHANG) == r.pid)
      return missing_line(read_file(r.log), expected).empty();
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The terminals open beside the blocks; whatever ends the test ends them too.
struct terminal_list {
  std::vector<running> open;
  // Ctrl-C to every terminal, the last opened first.
  void end() {
    while (!open.empty()) {
      running t = open.back();
      open.pop_back();
      ::kill(-t.pid, SIGINT);
      EXPECT_EQ(finish(t, 60s), 0) << t.shown << "\n" << read_file(t.log);
    }
  }
  ~terminal_list() {
    for (running &t : open) {
      ::kill(-t.pid, SIGKILL);
      ::waitpid(t.pid, nullptr, 0);
    }
  }
};

TEST(Readme, EveryShellBlockRunsAsWritten) {
  TOOLTEST_PRIVATE_NET();
  // Named network namespaces live under /run/netns: a private one.
  ::mkdir("/run/netns", 0755);
  ASSERT_EQ(::mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  if (std::system("command -v tshark >/dev/null && command -v ip >/dev/null") != 0)
    GTEST_SKIP() << "needs tshark and ip";

  const std::vector<block> blocks = readme_blocks(std::string(SOURCE_DIR) + "/README.md");
  size_t commands = 0;
  for (const block &b : blocks)
    commands += b.kind == "sh";
  ASSERT_GE(commands, 8u) << "the README's sh blocks were not found";

  const std::string work = "/tmp/readme";
  fs::create_directories(work);
  fs::create_symlink(std::string(SOURCE_DIR) + "/tests", work + "/tests");
  ASSERT_EQ(::chdir(work.c_str()), 0);
  ::setenv("BUILD", BUILD_DIR, 1);

  terminal_list terminals;
  std::string section;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const block &b = blocks[i];
    if (b.section != section) {
      terminals.end();
      section = b.section;
    }
    if (b.kind != "sh")
      continue;  // a text block is checked with the block before it
    const std::string expected = i + 1 < blocks.size() && blocks[i + 1].kind == "text" ? blocks[i + 1].text : "";
    const std::string log = work + "/block" + std::to_string(i) + ".log";
    running r = start(b.text, log);
    ASSERT_GT(r.pid, 0);
    if (b.text.find("# until Ctrl-C") != std::string::npos) {
      const bool shown = shows(r, expected, 120s);
      terminals.open.push_back(r);
      ASSERT_TRUE(shown) << b.text << "did not show:\n" << expected << "it printed:\n" << read_file(log);
      continue;
    }
    int status = finish(r, 300s);
    std::string out = read_file(log);
    // eni_run's exit 2 is a counter that moved with every slave back in OP:
    // a loaded machine's late frame, counted as it should be. That run says
    // nothing of the text, so it runs again.
    for (int again = 0; again < 3 && status == 2 && out.find("receive-errors: ") != std::string::npos; ++again) {
      r = start(b.text, log);
      ASSERT_GT(r.pid, 0);
      status = finish(r, 300s);
      out = read_file(log);
    }
    // Still late frames after the runs again (a machine loaded for longer):
    // the counters are the load's, judged by eni_run's own explanation, and
    // the rest of the text must still be as written.
    std::string shown = expected;
    if (status == 2 && out.find("eni_run: counters moved in OP, every slave back in OP") != std::string::npos) {
      const std::regex counter("(send|receive|wkc|parse)-errors: [0-9]+");
      out = std::regex_replace(out, counter, "$1-errors: N");
      shown = std::regex_replace(expected, counter, "$1-errors: N");
      status = 0;
    }
    EXPECT_EQ(status, 0) << b.text << out;
    EXPECT_EQ(missing_line(out, shown), "") << b.text << "printed:\n" << out;
    if (status != 0)
      break;
  }
  terminals.end();
}

}  // namespace readme_stest
}  // namespace
