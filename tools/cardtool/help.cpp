/*
 * Holds the help texts as a table of printf formats and prints them, either one block chosen by
 * its word or all blocks in table order. A block is printed by filling the version into its header
 * and the program name into its usage, so the rows carry the wording and the functions only supply
 * these two values. Output goes to the stream the caller names, which lets a sub-command send its
 * block to stderr when it refuses a command line.
 */
#include "help.h"

#include <cstring>

namespace cardtool {

// The server usage mixes tabs and spaces; it is printed byte for byte.
const help_block HELP_BLOCKS[9] = {
    {"server", "cardtool %s\r\n", "1.0.6",
     " Usage:\r\n program: %s(startup linkbridges and mivo_tools)\r\n params: server \r\n\r\n"
     "         server [save] [log file]\r\n\r\n"
     "\t\t\tsave               normal mode with save log\r\n"
     "\t\t\tlog file           log file, default is scanLog.txt\r\n"
     "         server [repeat] <alias> <channel> [log file]\r\n\r\n"
     "\t\t\trepeat             read cmd from log file and repeate\r\n"
     "\t\t\talias              card alias\r\n"
     "\t\t\tchannel            card channel\r\n"
     "\t\t\t-b 0               --begin=0\r\n"
     "\t\t\t                   (optional)read from log line number begin, default is 0\r\n"
     "\t\t\t-e 100             --end=100\r\n"
     "\t\t\t                   (optional)read from log line number end, [begin, end), default is 0xFFFFFFFF\r\n"
     "\t\t\t-n 10              --num=10\r\n"
     "\t\t\t                   (optional)repeate num, default is 1\r\n"
     "\t\t\t-d 500             --delay=500\r\n"
     "\t\t\t                   (optional)cmd delay, unit is ms, default is 0ms\r\n"
     "           -t 500             --timeout=500\r\n"
     "                              (optional)close channel timeout, unit is ms, default is 1000ms\r\n"
     "\t\t\t-m 500             --max=500\r\n"
     "\t\t\t                   (optional)print cmd max print blob data size, default is 32\r\n"
     "           -f                 --force\r\n"
     "                              (optional)force run multiple processes of server (default single process mode)\r\n"
     "\t\t\t-p                 --print\r\n"
     "\t\t\t                   (optional)print cmd, when work in save or repeat\r\n"
     "\t\t\t-a                 --args\r\n"
     "\t\t\t                   (optional)print cmd args\r\n"
     "           -h                 --help\r\n\r\n"},
    {"log", "pcie_log %s:\r\n", "1.0.0",
     " Usage:\r\n program: %s\r\n params: log <alias> <channel>\r\n\r\n"
     "           alias          pcie card alias\r\n"
     "           channel        channel select\r\n"
     "           -a             --always\r\n"
     "                   (optional)always running\r\n"},
    {"console", "pcie_console %s:\r\n", "1.0.1",
     " Usage:\r\n program: %s\r\n params: console <alias> <channel> <cmd>[ <argv>...]\r\n\r\n"
     "           alias          pcie card alias\r\n"
     "           channel        channel select\r\n"
     "           cmd            cmd\r\n"
     "           argv           argv\r\n"},
    {"enum", "pcie_enum %s:\r\n", "1.0.0", " Usage:\r\n program: %s\r\n params: enum\r\n\r\n"},
    {"update", "fwloader %s:\r\n", "1.0.0",
     " Usage:\r\n program: %s\r\n params: update <alias> <BOOT.bin> [-f]\r\n\r\n"
     "           alias          pcie card alias\r\n"
     "           BOOT.bin       firmware name\r\n"
     "           -f             --force\r\n"
     "                   (optional)force update\r\n"},
    {"analyse", "busscope %s:\r\n", "1.0.1",
     " Usage:\r\n program: %s\r\n params: analyse <alias> <channel>\r\n\r\n"
     "           alias          pcie card alias\r\n"
     "           channel        channel select\r\n"},
    {"tests", "pcie_tests %s:\r\n", "1.0.0", " Usage:\r\n program: %s\r\n params: tests \r\n\r\n"},
    {"convert_csvfile", "convert_csvfile %s:\r\n", "1.0.0",
     " Usage:\r\n program: %s\r\n params: convert_csvfile file.csv \r\n\r\n"},
    {"autorun", "pcie_autorun %s:\r\n", "1.1.0",
     " Usage:\r\n program: %s\r\n params: autorun [alias] [channel] [eni]\r\n\r\n"},
};

// Words match exactly and case-sensitively. The update and log sub-commands dereference the result
// without a null test, so the rows "update" and "log" must keep these words.
const help_block *help_block_of(const char *word) {
  // The loop covers all nine declared entries. Removing a row without lowering the count in both
  // declarations would leave a zeroed entry, whose null word strcmp cannot take.
  for (const help_block &b : HELP_BLOCKS)
    if (std::strcmp(b.word, word) == 0)
      return &b;
  return nullptr;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Both formats come from the table, where the compiler's format check is switched off: each must
// hold exactly one %s, and a literal percent sign in a text must be written as %%. For "update"
// the header "fwloader %s:" with version "1.0.0" prints "fwloader 1.0.0:".
void print_help_block(FILE *out, const help_block &block, const char *program) {
  std::fprintf(out, block.header, block.version);
  std::fprintf(out, block.usage, program);
  // Ends the block with an empty line when the usage already closes its own last line, which keeps
  // consecutive blocks apart.
  std::fputs("\r\n", out);
}
#pragma GCC diagnostic pop

}  // namespace cardtool

// Needs a non-null argv[0], since it is passed to a %s in each block. The version on the first
// line is that of the whole tool and is separate from the versions in the rows.
void displayHelp(char **argv) {
  std::printf("Tools packet %s\r\n", cardtool::TOOLS_VERSION);
  for (const cardtool::help_block &b : cardtool::HELP_BLOCKS)
    cardtool::print_help_block(stdout, b, argv[0]);
  std::printf("exit status: 0 done, 1 failed, 2 command line refused\r\n");
}
