/*
 * Gives the Windows test program its main function and the helpers that set up folders, a
 * simulated card and child processes. Child functions enter themselves in a table by name;
 * spawn_child starts this same executable with "--child" and a name, and main looks that name up
 * before GoogleTest sees the arguments. A test process and its children thus share one binary and
 * one table, each in its own memory.
 */
#include "win_test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "ravn/pci_if.h"

namespace ravn_test {

namespace {

// The table is created on first use because register_child runs from static initialisers in other
// source files, whose order relative to this one is not fixed.
std::map<std::string, child_fn> &children() {
  static std::map<std::string, child_fn> table;
  return table;
}

std::string program_path() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

}  // namespace

void set_env(const char *name, const char *value) { SetEnvironmentVariableA(name, value); }

temp_dir::temp_dir() {
  char base[MAX_PATH];
  GetTempPathA(sizeof base, base);
  // CreateDirectoryA fails on a name that exists, so leftovers of an earlier process with the same
  // id just move the loop on to the next number.
  for (unsigned i = 0; path_.empty(); ++i) {
    std::string p = std::string(base) + "ravn-win-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(i);
    if (CreateDirectoryA(p.c_str(), nullptr)) path_ = p;
    if (i > 1000) throw std::runtime_error("no temporary folder");
  }
}

temp_dir::~temp_dir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

sim_card_env::sim_card_env(ravnsim::win::card_options options) {
  options.dir = dir_.path();
  std::string error;
  card_ = ravnsim::win::card::start(std::move(options), &error);
  if (!card_) throw std::runtime_error("simulated card: " + error);
  set_env("RAVN_SIM_DIR", dir_.path().c_str());
}

sim_card_env::~sim_card_env() {
  // The library lets go of its boards before the card stops; dir_ is destroyed after this body, so
  // the folder goes last.
  closeDevice();
  card_->stop();
  card_.reset();
}

bool register_child(const char *name, child_fn fn) {
  children()[name] = fn;
  return true;
}

int run_registered_child(int argc, char **argv) {
  if (argc < 3 || std::string(argv[1]) != "--child") return -1;
  auto it = children().find(argv[2]);
  if (it == children().end()) return 127;
  return it->second(std::vector<std::string>(argv + 3, argv + argc));
}

namespace {

// The child's process, null when it could not start.
HANDLE spawn_child(const char *name, const std::vector<std::string> &args, const std::string &cwd) {
  std::string command = quoted(program_path()) + " --child " + name;
  for (const std::string &a : args) command += " " + quoted(a);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

HANDLE start_child(const char *name, const std::vector<std::string> &args) {
  return spawn_child(name, args, {});
}

int run_child(const char *name, const std::vector<std::string> &args, const std::string &cwd,
              DWORD timeout_ms) {
  HANDLE process = spawn_child(name, args, cwd);
  if (!process) return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process, &code)) {
    TerminateProcess(process, 1);
    code = static_cast<DWORD>(-1);
  }
  CloseHandle(process);
  return static_cast<int>(code);
}

}  // namespace ravn_test

int main(int argc, char **argv) {
  const int child = ravn_test::run_registered_child(argc, argv);
  // Negative means that no child was asked for, so a child function has to return zero or more.
  if (child >= 0) return child;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
