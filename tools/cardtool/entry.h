// cardtool's entry: the sub-command dispatch and the enumeration it runs itself.
#pragma once

// True when text equals word exactly (case-sensitive, same length).
bool stringIsMatch(const char *word, const char *text);

// Drivers, boards and channels as the host library lists them; 0, or 1 when a
// listing call failed.
int __handle_Enum();

namespace cardtool {

// Runs one command line; the program's exit status.
int run(int argc, char **argv);

// A sub-command: its word and how it runs on the shifted command line. A null
// run marks a word whose sub-command is not part of this build: it shows the
// help like any unknown word.
struct command {
  const char *word;
  int (*run)(int argc, char **argv);
};
extern const command COMMANDS[9];

}  // namespace cardtool
