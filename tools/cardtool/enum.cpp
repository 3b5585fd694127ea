/*
 * Walks from the driver to its boards and then to each board's channels, printing every record as
 * soon as it is read. The driver record's board count bounds the outer loop and each board
 * record's channel count the inner one. A listing call that fails ends the run with 1, leaving the
 * lines already printed.
 */
#include <cstdio>
#include <cstring>

#include "driver_check.h"
#include "entry.h"
#include "ravn/api_board.h"
#include "ravn/api_status.h"

namespace {
constexpr char FN[] = "int __handle_Enum()";
}

// Both macros paste their first argument into the format, so it must be a string literal; ENUM_DBG
// also needs at least one value after it.
#define ENUM_DBG(fmt, ...) std::printf("DBG: %s<%d>: " fmt "\n", FN, __LINE__, __VA_ARGS__)
#define ENUM_ERR(call, code)                                                                   \
  std::fprintf(stderr, "ERR: %s<%d>: " call " failed: err(%d):%s\n", FN, __LINE__, code,               \
              EcatErrorGetErrorMessage(code))

int __handle_Enum() {
  DRIVER_INFO dinfo;
  BOARD_INFO binfo;
  ECAT_INFO einfo[5];  // callers hand the library a 20-byte record
  std::memset(&dinfo, 0, sizeof dinfo);
  std::memset(&binfo, 0, sizeof binfo);
  std::memset(einfo, 0, sizeof einfo);

  if (tool_args::report_missing_driver())
    return 1;
  int rc = DriverGetInfo(&dinfo);
  if (rc != 0) {
    // If this second check reports the driver missing, the library's own error line is left out.
    if (!tool_args::report_missing_driver())
      ENUM_ERR("DriverGetInfo(&dinfo)", rc);
    return 1;
  }
  ENUM_DBG("Driver Version: %.32s", dinfo.driver_version);
  ENUM_DBG("libpci_ravn.so API Version: %.32s", dinfo.api_version);
  ENUM_DBG("Driver Board Count: %d", static_cast<int>(dinfo.board_count));
  for (int i = 0; i < static_cast<int>(dinfo.board_count); ++i) {
    std::printf("\r\n[BOARD CARD] %d\r\n", i + 1);
    rc = DriverEnumBoard(i, &binfo);
    if (rc != 0) {
      ENUM_ERR("DriverEnumBoard(i, &binfo)", rc);
      return 1;
    }
    ENUM_DBG("Board Name: %.32s", binfo.name);
    ENUM_DBG("Board Version: %.32s", binfo.version);
    ENUM_DBG("Board FPGA Version: 0x%X", binfo.fpga_version);
    ENUM_DBG("Board Serial No: %.32s", binfo.serial);
    ENUM_DBG("Board Alias: %d", binfo.alias);
    ENUM_DBG("Board Ecat Channel Count: %d", binfo.channel_count);

    char id[32];
    std::snprintf(id, sizeof id, "ID%d", i);
    BOARD_HANDLE board = nullptr;
    int cdma = 0;
    // A board that does not open is no listing failure: cdma stays 0 and the loop goes on.
    if (BoardOpen(&board, id) == 0) {
      cdma = BoardCDMAIsEnable();
      BoardClose(board);
    }
    ENUM_DBG("Board CDMA Enable: %d", cdma);

    for (int j = 0; j < binfo.channel_count; ++j) {
      rc = DriverEnumEcat(i, j, einfo);
      if (rc != 0) {
        ENUM_ERR("DriverEnumEcat(i, j, &einfo)", rc);
        return 1;
      }
      ENUM_DBG("Ecat PiQueueNum: %d", einfo[0].pi_queue_num);
    }
  }
  return 0;
}
