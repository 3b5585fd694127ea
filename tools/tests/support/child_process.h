// A program running beside the test: its standard input fed on demand, its
// output collected by a reader thread and waited for by pattern.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipe_write.h"

// Runs a program beside the test, with its standard output and error merged into one text. The
// constructor starts the child and then a reader thread, which appends what it reads to text_
// under mutex_ and wakes wait_for through cv_. Once wait has reaped the child it also joins the
// reader, so output is complete from then on. Input, status_ and the join are not locked, so those
// calls belong to one thread.
extern char **environ;

namespace tooltest {

class child_process {
 public:
  // stdin_null: standard input is /dev/null instead of a pipe.
  child_process(const std::string &path, std::vector<std::string> args, bool stdin_null = false) {
    int in[2] = {-1, -1}, out[2];
    if ((!stdin_null && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_null)
      posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    args.insert(args.begin(), path);
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its copies of the child's ends: with out[1] still open here, the reader
    // would never meet the end of the output.
    if (!stdin_null)
      ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      std::lock_guard lock(mutex_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~child_process() {
    if (pid_ > 0 && status_ < -1) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
    close_input();
    // The reader still uses out_, so it has to finish before the descriptor is closed.
    if (reader_.joinable())
      reader_.join();
    ::close(out_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const std::string &s) {
    if (in_ >= 0 && !write_to_child(in_, s.data(), s.size()))
      close_input();
  }
  void close_input() {
    if (in_ >= 0)
      ::close(in_);
    in_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // True once the output holds `what` `count` times (from `from` on).
  bool wait_for(const std::string &what, std::chrono::milliseconds limit = std::chrono::seconds(20),
                int count = 1) {
    std::unique_lock lock(mutex_);
    // The end of the output also wakes this, so a program that ended early fails at once instead
    // of at the deadline. The count is then checked again to tell the two cases apart.
    return cv_.wait_for(lock, limit, [&] { return occurrences(what) >= count || eof_; }) &&
           occurrences(what) >= count;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The exit status, or -1 when killed or still running at the deadline.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (status_ < -1) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > end)
        return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reader_.joinable())
      reader_.join();
    return status_;
  }

 private:
  int occurrences(const std::string &what) const {
    int n = 0;
    // The search resumes one character on, so overlapping matches count: "aa" is found twice in
    // "aaa". Callers hold mutex_.
    for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1))
      ++n;
    return n;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  // -2 until the child is reaped, then its exit status, or -1 when a signal ended it.
  int status_ = -2;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  bool eof_ = false;
};

}  // namespace tooltest
