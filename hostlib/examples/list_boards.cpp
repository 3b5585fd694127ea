// Lists the kernel driver's information and every board's information.
#include <cstdio>
#include <cstring>

#include "ravn/pci_if.h"

// Asks the driver for its board count, then queries the boards by index from 0 up, so a count of 0
// prints the driver line alone and exits with 0. Any argument ends the run before the driver is
// queried.
int main(int argc, char **argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fputs("usage: ravn_list_boards\n"
               "lists the card driver and every board it knows\n"
               "exit status: 0 done, 1 no driver or a board not readable, 2 command line refused\n",
               help ? stdout : stderr);
    return help ? 0 : 2;
  }
  DRIVER_INFO driver{};
  if (getDriverInfo(&driver) != 0) {
    std::printf("no kernel driver\n");
    return 1;
  }
  std::printf("driver %s, %u board(s)\n", driver.driver_version, driver.board_count);
  int failures = 0;
  for (uint32_t i = 0; i < driver.board_count; ++i) {
    BOARD_INFO info{};
    int r = getBoardInfoByIndex(static_cast<int>(i), &info);
    if (r != 0) {
      std::printf("board ID%u: not readable (%d)\n", i, r);
      // An unreadable board does not end the listing: if index 1 of 3 fails, 0 and 2 are still
      // queried and the exit status is 1.
      ++failures;
      continue;
    }
    std::printf("board ID%u: name %s, serial %s, alias %d, firmware %s, fpga 0x%08x, channels %d\n",
                i, info.name, info.serial, info.alias, info.version, info.fpga_version,
                info.channel_count);
  }
  return failures ? 1 : 0;
}
