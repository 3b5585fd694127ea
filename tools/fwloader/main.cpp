// fwloader: the firmware update as a Windows program of its own.
//   fwloader <alias> <image> [-f]
//   exit status: 0 updated, 1 failed or refused, 2 command line refused
#include <cstdio>
#include <cstring>

#include "fwloader.h"
#include "strict_args.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

int main(int argc, char **argv) {
#ifdef _WIN32
  // The lines carry their own "\r\n"; text mode would double the carriage return.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      fwloader::helpString(argv[0]);
      return 0;
    }
  }
  try {
    fwloader update(argc, argv);
    if (BOARD_HANDLE board = update.handle())
      BoardClose(board);
    // An installer must be able to tell a failed or refused update from a good one.
    return update.succeeded() ? 0 : 1;
  } catch (const tool_args::usage_error &e) {
    if (*e.what() != '\0')
      std::fprintf(stderr, "fwloader: %s\n", e.what());
    return tool_args::EXIT_USAGE;
  }
}
