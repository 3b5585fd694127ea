// linkbridge: a TCP port per card channel (5000 + 10 x alias + channel) that
// carries every connection through the card's socket channel to the card
// master's RPC server. Runs standalone and inside cardtool's server mode.
#pragma once

#include <cstdio>
#include <string>

#include "board_device.h"
#include "bridge_context.h"

// Parses the options and words; argv[0] is not looked at. Returns -1 to go
// on, else the exit status after the help (printed by the caller): 0 asked
// for, 2 refused; *bad_word names a word that is not understood or says why a
// number was refused.
int parse_command_line(int argc, char **argv, bridge_settings *settings, std::string *bad_word);

// Prints the help and ends the program: status 0 for a 0 argument, else 2.
[[noreturn]] void display_help(int code);
void print_help(std::FILE *out = stdout);

// Parses, takes the single-instance lock (unless -f), runs the replay and
// returns its result, or starts a thread per board and returns 0. Throws
// std::runtime_error when the driver cannot be reached.
int linkbridge_startup(int argc, char **argv);
// Quit key, joins the board threads, releases the lock file; again: nothing.
void linkbridge_stop();
// Reads up to a character that is not a newline, sets the quit key.
int ListenKey();

// What the program's main and cardtool's server mode keep while the bridge runs.
class linkbridge {
 public:
  linkbridge() = default;
  linkbridge(int argc, char **argv) : status_(linkbridge_startup(argc, argv)) {}
  ~linkbridge();
  linkbridge(const linkbridge &) = delete;
  linkbridge &operator=(const linkbridge &) = delete;
  // The replay's result: 0, or 1 when the log or the channel could not be used.
  int status() const { return status_; }

 private:
  int status_ = 0;
};

namespace linkbridge_detail {

inline constexpr char kLockFile[] = "/tmp/linkbridge.pid";

// Opens and locks the lock file: a regular file, never followed through a
// link, readable by all; the descriptor or -1.
int take_single_instance_lock(const char *path);

}  // namespace linkbridge_detail
