// A terminal as a person sees it, for tests of full-screen tools: a private
// tmux server (its socket in the test's folder) with one 160 x 60 window.
// Tests type keys, read the screen and wait for text with a deadline; no
// fixed sleeps.
#pragma once

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace tooltest {

class tmux_screen {
 public:
  // Starts the server in dir with program (a shell command line) in its one
  // window; the window stays when the program ends, so its status can be read.
  // Every screen has a socket of its own: a new server on the socket of one
  // just killed can meet the old one still exiting, and its start fails.
  tmux_screen(const std::string &dir, const std::string &program)
      : socket_(dir + "/tmux-" + std::to_string(next_id()) + ".sock") {
    ok_ = run({"new-session", "-d", "-x", "160", "-y", "60", program, ";", "set-option", "-g",
               "remain-on-exit", "on"});
  }
  ~tmux_screen() { run({"kill-server"}); }
  tmux_screen(const tmux_screen &) = delete;
  tmux_screen &operator=(const tmux_screen &) = delete;

  bool ok() const { return ok_; }

  // Types text and Enter into the window.
  bool type_line(const std::string &line) {
    return run({"send-keys", "-l", line}) && run({"send-keys", "Enter"});
  }
  // A key by its tmux name ("C-c").
  bool key(const std::string &name) { return run({"send-keys", name}); }

  std::string screen() { return output({"capture-pane", "-p"}); }
  // Whether the window's program has ended, and its exit status ("" while it
  // runs or when a signal ended it).
  bool ended() { return trim(output({"display-message", "-p", "#{pane_dead}"})) == "1"; }
  std::string dead_status() { return trim(output({"display-message", "-p", "#{pane_dead_status}"})); }

  // Polls the screen until pred(screen) holds; the last screen either way.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds deadline, std::string *last = nullptr) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const std::string s = screen();
      if (last)
        *last = s;
      if (pred(s))
        return true;
      if (std::chrono::steady_clock::now() > until)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool wait_for_text(const std::string &text, std::chrono::milliseconds deadline,
                     std::string *last = nullptr) {
    return wait_for([&](const std::string &s) { return s.find(text) != std::string::npos; },
                    deadline, last);
  }

 private:
  static int next_id() {
    static std::atomic<int> id{0};
    return id++;
  }
  static std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
      q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
      s.pop_back();
    return s;
  }
  std::string command(const std::vector<std::string> &args) const {
    std::string c = "tmux -S " + quote(socket_);
    for (const auto &a : args)
      c += " " + quote(a);
    return c + " 2>/dev/null";
  }
  bool run(const std::vector<std::string> &args) const {
    const int st = std::system(command(args).c_str());
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  std::string output(const std::vector<std::string> &args) const {
    std::string out;
    if (FILE *p = popen(command(args).c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  std::string socket_;
  bool ok_ = false;
};

}  // namespace tooltest
