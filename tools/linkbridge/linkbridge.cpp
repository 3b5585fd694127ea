// linkbridge: settings, single-instance lock, start and stop of the board threads.
#include "linkbridge.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "driver_check.h"
#include "ravn/api_board.h"
#include "replay.h"
#include "strict_args.h"
#include "traffic.h"

using namespace linkbridge_detail;

namespace {

// Turns a command line into the bridge's shared settings and drives the run from there. Startup
// parses, takes the single-instance lock unless forced, then either returns the replay's result or
// opens the save log if asked and starts a thread per board. Those threads end on the quit key in
// the shared context, which stop sets before it joins them and gives up the lock and the save log.
// A startup that began threads needs a stop after it, because destroying a joinable std::thread
// ends the process; the linkbridge destructor provides that.
constexpr char kVersion[] = "1.1.7";

// The defaults quoted in this text repeat the initial values of bridge_settings and the
// scanLog.txt of parse_command_line, so change them together.
const char *const kHelpLines[] = {
    "Usage:",
    "./linkbridge",
    "./linkbridge save [log file]",
    "./linkbridge repeat <alias> <channel> [log file]",
    "",
    "save               normal mode with save log",
    "repeat             read cmd from log file and repeate",
    "log file           log file, default is scanLog.txt",
    "alias              card alias",
    "channel            card channel",
    "-b 0               --begin=0",
    "                   (optional)read from log line number begin, default is 0",
    "-e 100             --end=100",
    "                   (optional)read from log line number end, [begin, end), default is 0xFFFFFFFF",
    "-n 10              --num=10",
    "                   (optional)repeate num, default is 1",
    "-d 500             --delay=500",
    "                   (optional)cmd delay, unit is ms, default is 0ms",
    "-t 500             --timeout=500",
    "                   (optional)close channel timeout, unit is ms, default is 1000ms",
    "-m 500             --max=500",
    "                   (optional)print cmd max print blob data size, default is 32",
    "-f                 --force",
    "                   (optional)force run multiple processes of server (default single process mode)",
    "-p                 --print",
    "                   (optional)print cmd, when work in save or repeat",
    "-a                 --args",
    "                   (optional)print cmd args",
    "-h                 --help",
    "exit status: 0 done, 1 failed, 2 command line refused",
};

// Reads getopt's global optarg, so it belongs in the switch case of the option just parsed. A
// refused value leaves as tool_args::usage_error, which parse_command_line catches.
uint32_t number(const char *option) {
  return tool_args::number(option, optarg, 0, UINT32_MAX, tool_args::base::automatic);
}

}  // namespace

namespace linkbridge_detail {

int take_single_instance_lock(const char *path) {
  // /tmp is writable by all: never follow a planted link, never chmod, and
  // take only a regular file. flock needs no write access, so a file another
  // user created still excludes.
  // Non-blocking: a planted FIFO must not hang the open.
  const int fd = ::open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0)
    return -1;
  struct stat st {};
  // fstat looks at the opened descriptor, not the path, so the file checked is the file locked.
  // LOCK_NB makes a second instance fail at once instead of waiting for the first to end.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  // The lock lasts as long as this descriptor stays open, so the caller must keep it. The kernel
  // drops it when the process ends, and a file left behind blocks nobody.
  return fd;
}

}  // namespace linkbridge_detail

void print_help(std::FILE *out) {
  std::fprintf(out, "linkbridge %s\r\n", kVersion);
  for (const char *line : kHelpLines)
    std::fprintf(out, "%s\r\n", line);
  std::fprintf(out, "\r\n");
  std::fflush(out);
}

void display_help(int code) {
  // Asked for, the help is the output; after a refused command line, an error.
  print_help(code == 0 ? stdout : stderr);
  std::exit(code == 0 ? 0 : tool_args::EXIT_USAGE);
}

int parse_command_line(int argc, char **argv, bridge_settings *s, std::string *bad_word) {
  // Each long option maps to its short letter and so shares that letter's case below. A new option
  // needs an entry here, in the short option string, in the switch and in the help; the zero entry
  // ends the table.
  static const option kLong[] = {
      {"begin", required_argument, nullptr, 'b'}, {"end", required_argument, nullptr, 'e'},
      {"num", required_argument, nullptr, 'n'},   {"delay", required_argument, nullptr, 'd'},
      {"timeout", required_argument, nullptr, 't'}, {"max", required_argument, nullptr, 'm'},
      {"print", no_argument, nullptr, 'p'},       {"args", no_argument, nullptr, 'a'},
      {"help", no_argument, nullptr, 'H'},        {"force", no_argument, nullptr, 'f'},
      {nullptr, 0, nullptr, 0},
  };
  *s = bridge_settings{};
  // Startup may parse twice in one process: reset getopt's state fully.
  optind = 0;
  // Silences getopt's own messages; an unknown option comes back as '?' and falls to the default
  // case, which leaves *bad_word alone.
  opterr = 0;
  try {
    for (int c; (c = getopt_long(argc, argv, "b:e:n:d:t:m:pahf", kLong, nullptr)) != -1;) {
      switch (c) {
        case 'b': s->repeat_begin = number("-b"); break;
        case 'e': s->repeat_end = number("-e"); break;
        case 'n': s->repeat_count = number("-n"); break;
        case 'd': s->repeat_delay_ms = number("-d"); break;
        case 't': s->close_timeout_ms = number("-t"); break;
        case 'm': s->blob_print_max = number("-m"); break;
        case 'p': s->print = true; break;
        case 'a': s->print_args = true; break;
        case 'f': s->force = true; break;
        case 'h':
        case 'H': return 0;
        default: return tool_args::EXIT_USAGE;
      }
    }
  } catch (const tool_args::usage_error &e) {
    *bad_word = e.what();
    return tool_args::EXIT_USAGE;
  }
  // Counts the words left after the options: "linkbridge -n 3 save run.txt" has argc 5 and optind
  // 3, so words is 2, w[0] is "save" and w[1] is the log file.
  const int words = argc - optind;
  char **w = argv + optind;
  if (words == 0)
    return -1;
  if (std::strcmp(w[0], "save") == 0) {
    s->mode = WORK_SAVE;
    s->print = true;
    s->log_file = words > 1 ? w[1] : "scanLog.txt";
    return -1;
  }
  // Alias and channel are both required, so a bare "repeat" falls through and is itself reported
  // as the bad word.
  if (std::strcmp(w[0], "repeat") == 0 && words >= 3) {
    s->mode = WORK_REPEAT;
    s->print = true;
    try {
      s->repeat_alias = static_cast<int>(tool_args::alias(w[1]));
      s->repeat_channel = static_cast<int>(tool_args::channel(w[2]));
    } catch (const tool_args::usage_error &e) {
      *bad_word = e.what();
      return tool_args::EXIT_USAGE;
    }
    s->log_file = words > 3 ? w[3] : "scanLog.txt";
    return -1;
  }
  *bad_word = w[0];
  return tool_args::EXIT_USAGE;
}

int linkbridge_startup(int argc, char **argv) {
  bridge_context &b = bridge();
  b.tick_zero = get_tick();
  std::string bad;
  // Any code from 0 up ends the program here, because display_help does not return; -1 goes on
  // with the settings filled.
  if (const int code = parse_command_line(argc, argv, &b.settings, &bad); code >= 0) {
    if (!bad.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "param err:%s\r\n", bad.c_str());
    }
    display_help(code);
  }
  if (!b.settings.force) {
    b.lock_fd = take_single_instance_lock(kLockFile);
    if (b.lock_fd < 0) {
      std::printf("Process linkbridge already running. Press [Enter] to exit.\n");
      std::fflush(stdout);
      // The key wait is for a person; a script gets its answer at once.
      if (::isatty(STDIN_FILENO))
        std::getchar();
      std::exit(1);
    }
  }
  // The replay runs to its end inside this call and starts no board thread. It comes before the
  // driver check below because RepeatProcess makes its own.
  if (b.settings.mode == WORK_REPEAT)
    return RepeatProcess();
  // A save run that cannot record would bridge without the record asked for.
  if (b.settings.mode == WORK_SAVE && !open_save_log(b.settings.log_file)) {
    // std::exit does not run the destructor of the linkbridge object being built, so the lock is
    // released by hand first.
    linkbridge_stop();
    std::exit(1);
  }

  DRIVER_INFO info{};
  if (tool_args::report_missing_driver() || DriverGetInfo(&info) != 0) {
    std::printf("Please Confirm if the driver installation is correct.\r\n");
    std::fflush(stdout);
    throw std::runtime_error("the card driver cannot be reached");
  }
  // An earlier stop in this process leaves the key at 'q', which would end the new threads at
  // once; it has to be cleared before they start.
  b.quit_key = 0;
  for (uint32_t i = 0; i < info.board_count; ++i)
    b.boards.emplace_back(deviceRun, static_cast<unsigned short>(i));
  return 0;
}

// The key is set before the joins, as the threads run until they see it. The save log closes last,
// so posts made while the boards wind down are still recorded. A second call finds no threads, a
// descriptor of -1 and no open log.
void linkbridge_stop() {
  bridge_context &b = bridge();
  b.quit_key = 'q';
  for (std::thread &t : b.boards)
    if (t.joinable())
      t.join();
  b.boards.clear();
  if (b.lock_fd >= 0) {
    ::flock(b.lock_fd, LOCK_UN);
    ::close(b.lock_fd);
    b.lock_fd = -1;
  }
  close_save_log();
}

// The end of the input counts as a key too: EOF is not a newline, so it ends the loop, sets the
// quit key and is returned. Joining the threads is left to linkbridge_stop.
int ListenKey() {
  int c;
  while ((c = std::getchar()) == '\n') {
  }
  bridge().quit_key = 'q';
  return c;
}

linkbridge::~linkbridge() {
  linkbridge_stop();
  std::printf("linkbridge exit.\n");
  std::fflush(stdout);
}
