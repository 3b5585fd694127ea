// Support for the Windows tests: temporary folders, the simulated card as a thread of
// the test program, and child processes of the same program acting as other processes
// of the machine.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <ravnsim/win_card.h>

namespace ravn_test {

// Sets (or, with null, clears) a variable of the process environment, which the library
// reads through Win32.
void set_env(const char *name, const char *value);

// A fresh folder under the temporary folder; removed with its content at the end.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A simulated card serving the boards of options (dir is filled in) and RAVN_SIM_DIR
// naming them. The library chooses its driver table at its first driver call, so the
// environment must stand before then; every test case runs as a process of its own.
// The main road (bus run, process image, SDO) needs the full card stand-in and runs
// against cardsimd instead (mainroad_itest.cpp).
class sim_card_env {
 public:
  explicit sim_card_env(ravnsim::win::card_options options = {});
  ~sim_card_env();  // closes the library's board list, stops the card
  ravnsim::win::card &card() { return *card_; }
  const std::string &dir() const { return dir_.path(); }

 private:
  temp_dir dir_;
  std::unique_ptr<ravnsim::win::card> card_;
};

// Child processes: this program started as "<program> --child <name> <args...>" runs
// the function registered under name and exits with its result.
using child_fn = int (*)(const std::vector<std::string> &args);
bool register_child(const char *name, child_fn fn);
int run_registered_child(int argc, char **argv);  // -1 when argv asks for no child

// Starts this program as child `name` in folder cwd (empty: this one's), waits up to
// timeout_ms and returns its exit code; -1 when it could not start or did not end.
int run_child(const char *name, const std::vector<std::string> &args, const std::string &cwd = {},
              DWORD timeout_ms = 30000);

// Starts this program as child `name` and leaves it running: its process handle (the
// caller closes it), null when it could not start.
HANDLE start_child(const char *name, const std::vector<std::string> &args);

}  // namespace ravn_test

#define RAVN_WIN_CHILD(name)                                                             \
  static int name##_child(const std::vector<std::string> &args);                         \
  [[maybe_unused]] static const bool name##_registered =                                 \
      ravn_test::register_child(#name, name##_child);                                    \
  static int name##_child([[maybe_unused]] const std::vector<std::string> &args)
