/*
 * Runs one console command against a board or a channel and turns its result into exit status 0 or
 * 1. The constructor does the dispatch: help words first, then BoardReset and BoardBAR1, which
 * open and close a board handle of their own, then the names in __console_cmd_table, and last
 * __handle_remote_cmd, which passes on whatever is left. The last two share ecat_dev_, opened just
 * before them. A table name therefore wins over a remote command of the same name.
 */
#include "console.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_err.h"
#include "help.h"
#include "driver_check.h"
#include "strict_args.h"
#include "ravn/api_board.h"
#include "ravn/api_ecat.h"

void pcie_console::helpString(char **argv) {
  cardtool::print_help_block(stdout, *cardtool::help_block_of("console"), argv[0]);
}

void pcie_console::_show_detail_help() {
  for (const char *line : cmd_help_detail)
    std::fputs(line, stdout);
}

namespace {

char program_name[] = "./program";

int board_reset(uint32_t alias) {
  char selector[16];
  std::snprintf(selector, sizeof selector, "AL%u", alias);
  BOARD_HANDLE board = nullptr;
  if (tool_args::report_missing_driver())
    return 1;
  const int rc = BoardOpen(&board, selector);
  if (rc != 0) {
    if (!tool_args::report_missing_driver())
      std::fprintf(stderr, "ERROR: BoardOpen open fail(%d)\r\n", rc);
    return 1;
  }
  // The board is closed whether or not the reset worked, and only the reset decides the result.
  const int reset = BoardReset(board);
  BoardClose(board);
  return reset == 0 ? 0 : 1;
}

}  // namespace

pcie_console::pcie_console(int argc, char **argv) {
  // The help functions take the program name from this array, so help shows ./program whatever
  // argv[0] holds.
  char *program[] = {program_name, nullptr};
  // A help word where the alias, channel or command stands asks for help;
  // it is never sent to the card.
  for (int i = 1; i < argc && i <= 3; ++i) {
    if (__stricmp(argv[i], "-h") == 0) {
      helpString(program);
      std::fputs("\r\n", stdout);
      _show_detail_help();
      status_ = 0;
      return;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      helpString(program);
      std::fputs("\r\nconsole -h lists the commands.\r\n", stdout);
      status_ = 0;
      return;
    }
  }
  if (argc < 4) {
    cardtool::print_help_block(stderr, *cardtool::help_block_of("console"), program[0]);
    std::fputs("\r\n", stderr);
    throw tool_args::usage_error("console needs <alias> <channel> <cmd>");
  }
  // Both words are parsed before the command is looked at, so the channel is parsed even for
  // BoardReset, which uses only the alias.
  const uint32_t alias = tool_args::alias(argv[1]);
  const uint32_t channel = tool_args::channel(argv[2]);
  if (__stricmp(argv[3], "BoardReset") == 0) {
    status_ = board_reset(alias);
    return;
  }
  if (__stricmp(argv[3], "BoardBAR1") == 0) {
    status_ = _BoardBarTest(alias, channel, argc, argv) == 0 ? 0 : 1;
    return;
  }
  char selector[16];
  std::snprintf(selector, sizeof selector, "AL%u", alias);
  if (tool_args::report_missing_driver()) {
    status_ = 1;
    return;
  }
  const int rc = EcatOpenEx(&ecat_dev_, selector, channel, 1);
  if (rc != 0) {
    ecat_dev_ = nullptr;
    if (!tool_args::report_missing_driver())
      std::fprintf(stderr, "ERROR: EcatOpen open fail(%d):%s\r\n", rc, DriverGetErrStr(rc));
    return;
  }
  // When a constructor throws, the object's destructor does not run, so the open channel is closed
  // here before the exception goes on.
  try {
    for (const console_row &row : __console_cmd_table)
      if (__stricmp(row.name, argv[3]) == 0) {
        status_ = console_run_row(row, ecat_dev_, argc, argv) == 0 ? 0 : 1;
        return;
      }
    status_ = __handle_remote_cmd(ecat_dev_, argc, argv, 3) == 0 ? 0 : 1;
  } catch (...) {
    EcatClose(ecat_dev_);
    ecat_dev_ = nullptr;
    throw;
  }
}

int __handle_remote_cmd(ECAT_HANDLE h, int argc, char **argv, int index) {
  const std::string text = remote_command_text(argc, argv, index);
  uint32_t length = CONSOLE_SCRATCH;
  const int rc = EcatRunCommand(h, text.c_str(), static_cast<uint32_t>(text.size()),
                                g_ucCmdResule, &length);
  if (rc != 0)
    std::fprintf(stderr, "Remote CMD ERROR(%d): %s\r\n", rc, EcatErrorGetErrorMessage(rc));
  // Limits the output to the size passed in, should the call report more. fwrite goes by this
  // length, so zero bytes in the answer do not end the output.
  if (length > CONSOLE_SCRATCH)
    length = CONSOLE_SCRATCH;
  std::fwrite(g_ucCmdResule, 1, length, stdout);
  std::fflush(stdout);
  return rc;
}

// Reads one value, or writes one between two reads. The unnamed second parameter is the channel,
// which plays no part because the access goes through the board. The result is the first failing
// call's code or 0; a failed close is printed but does not change it.
int _BoardBarTest(uint32_t alias, uint32_t, int argc, char **argv) {
  static constexpr char FN[] = "int _BoardBarTest(uint32_t, uint32_t, int, char**)";
  static constexpr char USAGE[] =
      "usage: console <alias> <channel> BoardBAR1 offset(Dec) [r/w] [value(Dec)]\r\n";
  if (argc == 4) {
    std::fputs(USAGE, stderr);
    throw tool_args::usage_error("");
  }
  // Only a word starting with w or W selects a write; any other word, or none, reads. The cast
  // keeps the argument in the range toupper accepts when char is signed.
  const bool write = argc >= 6 && std::toupper(static_cast<unsigned char>(argv[5][0])) == 'W';
  if (write && argc == 6) {
    std::fputs("Error: args need at lease 7.\r\n", stderr);
    std::fputs(USAGE, stderr);
    throw tool_args::usage_error("");
  }
  const uint32_t offset = console_number(argv[4]);
  char selector[16];
  std::snprintf(selector, sizeof selector, "AL%u", alias);
  BOARD_HANDLE hHandle = nullptr;
  if (tool_args::report_missing_driver())
    return 1;
  int rc = BoardOpen(&hHandle, selector);
  if (rc != 0) {
    if (!tool_args::report_missing_driver())
      CONSOLE_ERR(FN, "BoardOpen(&hHandle, BOARD_ALIAS(buff, alias))", rc);
    return rc;
  }
  uint32_t r_value = 0;
  if (!write) {
    rc = BoardBAR1Read(hHandle, offset, &r_value);
    if (rc != 0)
      CONSOLE_ERR(FN, "BoardBAR1Read(hHandle, offset, &r_value)", rc);
    else
      std::printf("0x%08x: 0x%08X\r\n", offset, r_value);
  } else {
    const uint32_t w_value = console_number(argv[6]);
    // A failed first read prevents the write. If only the read after the write fails, the result
    // is an error although BoardBAR1Write returned 0.
    rc = BoardBAR1Read(hHandle, offset, &r_value);
    if (rc != 0) {
      CONSOLE_ERR(FN, "BoardBAR1Read(hHandle, offset, &r_value)", rc);
    } else {
      std::printf("0x%08X: 0x%08X      Read before write\r\n", offset, r_value);
      rc = BoardBAR1Write(hHandle, offset, w_value);
      if (rc != 0) {
        CONSOLE_ERR(FN, "BoardBAR1Write(hHandle, offset, w_value)", rc);
      } else {
        std::printf("0x%08X: 0x%08X      Write to device\r\n", offset, w_value);
        rc = BoardBAR1Read(hHandle, offset, &r_value);
        if (rc != 0)
          CONSOLE_ERR(FN, "BoardBAR1Read(hHandle, offset, &r_value)", rc);
        else
          std::printf("0x%08X: 0x%08X      Read after write\r\n", offset, r_value);
      }
    }
  }
  const int closed = BoardClose(hHandle);
  if (closed != 0)
    CONSOLE_ERR(FN, "BoardClose(hHandle)", closed);
  return rc;
}
