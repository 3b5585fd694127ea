#include "entry.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "autorun.h"
#include "busscope.h"
#include "console.h"
#include "convert_csv.h"
#include "fwloader.h"
#include "help.h"
#include "log.h"
#include "server.h"
#include "strict_args.h"
#include "tests.h"
#include "ravn/api_ecat.h"

bool stringIsMatch(const char *word, const char *text) { return std::strcmp(word, text) == 0; }

namespace cardtool {
namespace {

// Runs a sub-command class; the entry releases the channel handle it leaves.
template <class Command>
int run_with_channel(int argc, char **argv) {
  Command command(argc, argv);
  if (ECAT_HANDLE h = command.handle())
    EcatClose(h);
  return command.status();
}

int run_enum(int, char **) { return __handle_Enum(); }

// A failed or refused update exits 1, so scripts can tell it from a good one.
int run_update(int argc, char **argv) {
  fwloader update(argc, argv);
  if (BOARD_HANDLE h = update.handle())
    BoardClose(h);
  return update.succeeded() ? 0 : 1;
}

int run_tests(int argc, char **argv) {
  pcie_tests report(argc, argv);
  return report.exit_status();
}

int run_convert_csvfile(int argc, char **argv) {
  pcie_convert_csvfile convert(argc, argv);
  return convert.status();
}

int run_autorun(int argc, char **argv) {
  pcie_autorun autorun(argc, argv);
  return autorun.exit_status();
}

int run_analyse(int argc, char **argv) {
  busscope scope(argc, argv, "1.0.1");
  return scope.status();
}

bool asks_for_help(const char *word) {
  return std::strncmp(word, "-h", 2) == 0 || std::strncmp(word, "--help", 6) == 0;
}

bool is_help_word(const char *word) {
  return std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0;
}

// A help word among a sub-command's arguments shows that sub-command's block,
// named "./program" as the sub-commands name themselves, instead of running
// it. The console and the analyser look for their own: the console's words
// after its command go to the card, the analyser's help has more to say.
bool shows_sub_command_help(int argc, char **argv) {
  const help_block *block = help_block_of(argv[0]);
  if (block == nullptr || std::strcmp(argv[0], "console") == 0 || std::strcmp(argv[0], "analyse") == 0)
    return false;
  for (int i = 1; i < argc; ++i) {
    if (is_help_word(argv[i])) {
      print_help_block(stdout, *block, "./program");
      return true;
    }
  }
  return false;
}

int dispatch(int argc, char **argv) {
  // No word: the server mode, the bridge seeing the program's name.
  if (argc < 2)
    return run_server(argc, argv);
  if (asks_for_help(argv[1]))
    throw std::runtime_error("displayHelp");
  for (const command &c : COMMANDS) {
    if (stringIsMatch(c.word, argv[1]) && c.run) {
      if (shows_sub_command_help(argc - 1, argv + 1))
        return 0;
      return c.run(argc - 1, argv + 1);
    }
  }
  throw tool_args::usage_error(std::string("unknown command \"") + argv[1] +
                               "\"; cardtool --help lists the commands");
}

}  // namespace

// Table order is the order the words are compared in.
const command COMMANDS[9] = {
    {"server", run_server},
    {"console", run_with_channel<pcie_console>},
    {"enum", run_enum},
    {"log", run_with_channel<pcie_log>},
    {"update", run_update},
    {"analyse", run_analyse},
    {"tests", run_tests},
    {"convert_csvfile", run_convert_csvfile},
    {"autorun", run_autorun},
};

int run(int argc, char **argv) {
  try {
    return dispatch(argc, argv);
  } catch (const tool_args::usage_error &e) {
    // An empty message: the sub-command has shown its usage already.
    std::fflush(stdout);
    if (*e.what() != '\0')
      std::fprintf(stderr, "cardtool: %s\n", e.what());
    return tool_args::EXIT_USAGE;
  } catch (const std::exception &e) {
    // Only the help request shows the help; a real failure must not read as one.
    if (std::strcmp(e.what(), "displayHelp") == 0 &&
        dynamic_cast<const std::runtime_error *>(&e) != nullptr) {
      displayHelp(argv);
      return 0;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "cardtool: %s\n", e.what());
    return 1;
  }
}

}  // namespace cardtool
