// fwloader: the firmware update as a Windows program of its own.
//   fwloader <alias> <image> [-f]
#include "fwloader.h"

int main(int argc, char **argv) {
  fwloader update(argc, argv);
  if (BOARD_HANDLE board = update.handle())
    BoardClose(board);
  // An installer must be able to tell a failed or refused update from a good one.
  return update.succeeded() ? 0 : 1;
}
