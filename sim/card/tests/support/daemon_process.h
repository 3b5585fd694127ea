// cardsimd started as a process of its own in a fresh simulation directory,
// with the host library pointed at it; tests that include this define
// CARDSIMD_PATH (the build does for every *_itest next to the daemon).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ravnsim/card_control.h"

inline std::string make_daemon_dir() {
  char pattern[] = "/tmp/ravn-daemon-XXXXXX";
  const char *d = mkdtemp(pattern);
  return d ? d : "";
}

// cardsimd in a directory of its own, stopped when the test ends.
class daemon_process {
 public:
  explicit daemon_process(std::vector<std::string> args = {}) {
    EXPECT_FALSE(dir_.empty());
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<std::string> all = {CARDSIMD_PATH, "--dir", dir_};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char *> argv;
      for (auto &a : all)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(CARDSIMD_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    // Ready once it says so; a daemon that dies says nothing.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
      line += c;
    close(out[0]);
    ready_ = line.rfind("ready", 0) == 0;
    setenv("RAVN_SIM_DIR", dir_.c_str(), 1);
  }
  ~daemon_process() {
    if (pid_ > 0) {
      std::string answer;
      if (!control("shutdown", &answer))
        kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  const std::string &dir() const { return dir_; }
  bool control(const std::string &line, std::string *answer) {
    return ravnsim::card::control_request(ravnsim::card::control_socket_path(dir_), line, answer);
  }
  std::string ctl(const std::string &line) {
    std::string answer;
    EXPECT_TRUE(control(line, &answer)) << line;
    return answer;
  }

 private:
  std::string dir_ = make_daemon_dir();
  pid_t pid_ = -1;
  bool ready_ = false;
};
