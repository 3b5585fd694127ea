// fwloader: the firmware update as a Windows program of its own.
//   fwloader <alias> <image> [-f]
#include "fwloader.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

int main(int argc, char **argv) {
#ifdef _WIN32
  // The lines carry their own "\r\n"; text mode would double the carriage return.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  fwloader update(argc, argv);
  if (BOARD_HANDLE board = update.handle())
    BoardClose(board);
  // An installer must be able to tell a failed or refused update from a good one.
  return update.succeeded() ? 0 : 1;
}
