/*
 * Runs the bus analyser on the command line's words and turns its outcome into the exit status.
 */
#include <cstdio>

#include "busscope.h"
#include "strict_args.h"

int main(int argc, char **argv) {
  try {
    busscope scope(argc, argv, "1.0.0");
    return scope.status();
  } catch (const tool_args::usage_error &e) {
    std::fflush(stdout);
    if (*e.what() != '\0')
      std::fprintf(stderr, "busscope: %s\n", e.what());
    return tool_args::EXIT_USAGE;
  }
}
