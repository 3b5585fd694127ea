// Help blocks of cardtool's sub-commands: one table drives the full help text
// and each sub-command's own block.
#pragma once

#include <cstdio>

namespace cardtool {

inline constexpr char TOOLS_VERSION[] = "1.1.8";

struct help_block {
  const char *word;     // sub-command word
  const char *header;   // printf format, %s = version
  const char *version;
  const char *usage;    // printf format, %s = program name
};

// The nine blocks in the order the help prints them.
extern const help_block HELP_BLOCKS[9];

// The block of a sub-command word; null when none.
const help_block *help_block_of(const char *word);

// Header, usage with the program name, end of line.
void print_help_block(FILE *out, const help_block &block, const char *program);

}  // namespace cardtool

// "Tools packet" line and every block, argv[0] naming the program.
void displayHelp(char **argv);
