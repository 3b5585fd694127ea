// simdrv: creates simulated boards and raises their interrupt lines.
//
//   simdrv create <dir> [--driver-version V] [--board key=value[,key=value...]]...
//       keys: node, name, serial, fw, channels, alias, fpga, ready (0/1)
//   simdrv raise <dir> <board> <line>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ravnsim/folder_lock.h"
#include "ravnsim/simdir.h"

namespace {

// Reads a command line and either lays out simulated boards or raises one interrupt line, leaving
// the work on the files to the ravnsim library. main picks the command, and its handler checks all
// arguments before it touches the directory. A request for help prints to standard output and ends
// with 0, while a wrong command line prints the same text to standard error and ends with 2.
int usage(FILE *out = stderr) {
  std::fprintf(out,
               "usage: simdrv create <dir> [--driver-version V] [--board k=v,...]...\n"
               "       simdrv raise <dir> <board> <line>\n"
               "board keys: node name serial fw channels alias fpga ready\n"
               "exit status: 0 done, 1 failed (the folder is served or cannot be made), 2 usage\n");
  return out == stdout ? 0 : 2;
}

int create(int argc, char **argv) {
  if (argc < 3) return usage();
  std::string dir = argv[2], version = "1.2.0";
  std::vector<ravnsim::board_spec> boards;
  for (int i = 3; i < argc; ++i) {
    // An option that comes last without its value matches neither branch and ends in the usage
    // text.
    if (std::strcmp(argv[i], "--driver-version") == 0 && i + 1 < argc) {
      version = argv[++i];
    } else if (std::strcmp(argv[i], "--board") == 0 && i + 1 < argc) {
      ravnsim::board_spec spec;
      // The default serial follows the position: the first board gets No123456, the second
      // No123457. A serial key in the description replaces it.
      spec.serial = "No" + std::to_string(123456 + boards.size());
      if (!ravnsim::parse_board_spec(argv[++i], &spec)) {
        std::fprintf(stderr, "simdrv: bad board description '%s'\n", argv[i]);
        return 2;
      }
      boards.push_back(spec);
    } else {
      return usage();
    }
  }
  std::string error;
  // Laying out a served folder again would truncate the files its card has mapped.
  if (!ravnsim::ensure_folder(dir, &error)) {
    std::fprintf(stderr, "simdrv: %s\n", error.c_str());
    return 1;
  }
  // The lock has to stay in scope until create_boards is done, as it guards the whole layout and
  // not just the check.
  auto lock = ravnsim::folder_lock::take(dir, &error, ravnsim::folder_use::lay_out);
  if (!lock) {
    std::fprintf(stderr, "simdrv: %s\n", error.c_str());
    return 1;
  }
  if (!ravnsim::create_boards(dir, boards, version, &error)) {
    std::fprintf(stderr, "simdrv: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

int raise(int argc, char **argv) {
  uint32_t board = 0, line = 0;
  // parse_u32 also takes hexadecimal, so a line may be given as 0x5. Whether board and line exist
  // is left to raise_irq, whose refusal gives 1.
  if (argc != 5 || !ravnsim::parse_u32(argv[3], &board) || !ravnsim::parse_u32(argv[4], &line)) return usage();
  if (!ravnsim::raise_irq(argv[2], board, line)) {
    std::fprintf(stderr, "simdrv: cannot raise line %u of board %u in %s\n", line, board, argv[2]);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Help is looked for in all arguments before any command runs, so "create dir --help" prints the
  // text and creates nothing.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return usage(stdout);
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "create") == 0) return create(argc, argv);
  if (std::strcmp(argv[1], "raise") == 0) return raise(argc, argv);
  return usage();
}
