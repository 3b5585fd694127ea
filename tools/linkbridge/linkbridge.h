// linkbridge: a TCP port per card channel (5000 + 10 x alias + channel) that
// carries every connection through the card's socket channel to the card
// master's RPC server. Runs standalone and inside cardtool's server mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ravn/api_board.h"
#include "ravn/pci_types.h"

enum work_mode : int { WORK_NORMAL = 0, WORK_SAVE = 1, WORK_REPEAT = 2 };

struct bridge_settings {
  uint32_t repeat_begin = 0;
  uint32_t repeat_end = 0xFFFFFFFF;
  uint32_t repeat_count = 1;
  uint32_t repeat_delay_ms = 0;
  uint32_t close_timeout_ms = 1000;
  uint32_t blob_print_max = 32;
  bool print = false;
  bool print_args = false;
  bool force = false;
  int mode = WORK_NORMAL;
  std::string log_file;
  int repeat_alias = 0;
  int repeat_channel = 0;
};

// Parses the options and words; argv[0] is not looked at. Returns -1 to go
// on, else the exit status after the help (printed by the caller); *bad_word
// names a word that is not understood.
int parse_command_line(int argc, char **argv, bridge_settings *settings, std::string *bad_word);

// Prints the help and ends the program: status 0 for a 0 argument, else 1.
[[noreturn]] void display_help(int code);
void print_help();

// Parses, takes the single-instance lock (unless -f), runs the replay and
// returns its result, or starts a thread per board and returns 0. Throws
// std::runtime_error when the driver cannot be reached.
int linkbridge_startup(int argc, char **argv);
// Quit key, joins the board threads, releases the lock file; again: nothing.
void linkbridge_stop();
// Reads up to a character that is not a newline, sets the quit key.
int ListenKey();
void deviceRun(unsigned short board_index);

// What the program's main and cardtool's server mode keep while the bridge runs.
class linkbridge {
 public:
  linkbridge() = default;
  linkbridge(int argc, char **argv) { linkbridge_startup(argc, argv); }
  ~linkbridge();
  linkbridge(const linkbridge &) = delete;
  linkbridge &operator=(const linkbridge &) = delete;
};

namespace linkbridge_detail {

inline constexpr char kLockFile[] = "/tmp/linkbridge.pid";

// The aliases boards have claimed; one board per alias.
class alias_set {
 public:
  bool claim(uint32_t alias);  // false when held
  void release(uint32_t alias);
  bool held(uint32_t alias) const;

 private:
  mutable std::mutex m_lock;
  std::set<uint32_t> m_aliases;
};

// The process-wide state of the bridge, filled by startup and reset by stop.
struct bridge_context {
  bridge_settings settings;
  std::atomic<int> quit_key{0};
  alias_set aliases;
  std::vector<std::thread> boards;
  int lock_fd = -1;
  int64_t tick_zero = 0;
};
bridge_context &bridge();

// Opens and locks the lock file: a regular file, never followed through a
// link, readable by all; the descriptor or -1.
int take_single_instance_lock(const char *path);

// Operations of a board the state machine uses; the bridge's table calls the
// host library and the socket client, tests give their own.
struct board_ops {
  int (*read_alias)(BOARD_HANDLE board, int *alias);
  int (*check_version)(BOARD_HANDLE board);
  uint32_t (*generation)(ECAT_HANDLE channel);
  int (*client_start)(void **client, unsigned short port, ECAT_HANDLE channel, unsigned stall_ms);
  int (*client_stop)(void *client);
  unsigned short (*client_port)(void *client);
  void (*close_stale)(void *client, unsigned timeout_ms);
  int (*set_clock)(BOARD_HANDLE board, uint64_t seconds);
  time_t (*now)();
};
const board_ops &host_board_ops();

// Thrown by a board thread's steps; printed as "err: " and the text.
struct board_failure {
  const char *text;
};

struct BoardDevice {
  struct channel_entry {
    uint32_t generation;
    ECAT_HANDLE channel;
  };

  BoardDevice(const board_ops &ops, alias_set &aliases, const bridge_settings &settings)
      : ops(ops), aliases(aliases), settings(settings) {}

  uint32_t alias = 0;
  uint32_t registered_alias = 0;
  uint8_t state = 0;
  uint8_t stable = 0;
  uint8_t channel_count = 0;
  uint8_t board_index = 0;
  BOARD_HANDLE board = nullptr;
  std::deque<void *> clients;
  std::deque<channel_entry> channels;
  bool holds_alias = false;
  time_t next_sync = 0;

  // One pass of the state machine; board_failure on a failing step.
  void Process();
  // The clock set of the end of a pass.
  void sync_clock();
  // Stops the clients oldest first and gives up the alias claim; channels and
  // board are the caller's.
  void release();

  const board_ops &ops;
  alias_set &aliases;
  const bridge_settings &settings;
};

}  // namespace linkbridge_detail
