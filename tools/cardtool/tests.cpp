/*
 * Prints a report on the card driver, its boards and their EtherCAT channels from queries to the
 * ravn library. The pcie_tests constructor drives it: it checks for a driver, lets EnvironmentMsg
 * print the boards and fill a map from alias to channel count, waits for Enter, then calls
 * EcatBusMsg for every channel in that map. EcatBusMsg opens the channel, prints the bus table,
 * walks the slaves with the count that table produced, and closes the handle. A failed call that
 * ends a step leaves an ERR line on standard error, while a failed slave query just shows a filler
 * value in its row.
 */
#include "tests.h"

#include <cstdio>
#include <string>
#include <vector>

#include "driver_check.h"
#include "format_table.h"
#include "ravn/api_board.h"
#include "ravn/api_ecat.h"
#include "ravn/api_pi.h"
#include "ravn/api_services.h"
#include "ravn/api_status.h"

// The report names the function, the source line and the call as written.
#define REPORT_ERR(function, call, status)                                                      \
  std::fprintf(stderr, "ERR: %s<%d>: %s error.[%s(%d)]\n", function, __LINE__, call,                     \
              EcatErrorGetErrorMessage(status), static_cast<int>(status))

namespace cardtool::report {
namespace {

// The ERR lines print these signatures verbatim, so a change to a signature below needs the same
// change here.
constexpr const char *ENV_FUNCTION = "int32_t EnvironmentMsg(std::map<unsigned char, unsigned char>*)";
constexpr const char *BUS_FUNCTION = "int32_t EcatBusMsg(uint8_t, int8_t)";
constexpr const char *TESTS_FUNCTION = "pcie_tests::pcie_tests(int, char**)";

struct status_bit {
  uint32_t bit;
  const char *text;
};
// bus_status_texts walks this table from the top, so the order here is the order in the report. A
// bit with no entry adds nothing: 0x00010001 gives "Wrong Slave State.Wrong Hot Connect Slave
// State.", while 0x8 alone gives an empty string.
constexpr status_bit STATUS_BITS[] = {
    {0x00000001, "Wrong Slave State."},
    {0x00000002, "Slave Is Offline."},
    {0x00000004, "Net Link Down."},
    {0x00010000, "Wrong Hot Connect Slave State."},
    {0x00020000, "Hot Connect Slave Is Offline."},
};

// Uses fputs, so a percent sign in a card's text is printed as it is and not read as a format.
void write_table(const std::string &table) {
  std::fputs(table.c_str(), stdout);
  std::fputs("\n", stdout);
}

// A card's texts need not be terminated within their field.
template <size_t N>
std::string text_of(const char (&field)[N]) {
  // The bound is tested before the character is read, so a field filled to its last byte stops at
  // N: four bytes holding "ABCD" give four characters, and "AB" followed by a zero gives two.
  size_t n = 0;
  while (n < N && field[n] != '\0')
    ++n;
  return std::string(field, n);
}

// slave is the zero-based position; the caller's heading shows it plus one. A failed query does
// not end the table: its value becomes 0xFFFFFFFF, and state arrives as -1 when the states could
// not be read.
void slave_table(ECAT_HANDLE h, uint16_t slave, int state) {
  FormatTable<4> table;
  auto hex = [&](const char *label, bool ok, uint32_t value) {
    table.appendData(label);
    table.appendData("0x%08X", ok ? value : 0xFFFFFFFFu);
  };
  table.appendData("State");
  table.appendData("%d", state);
  ECAT_SLAVE_INFO info{};
  const bool have_info = EcatGetSlaveInfo(h, slave, &info) == 0;
  hex("VendorID", have_info, info.VendorID);
  hex("ProductCode", have_info, info.ProductCode);
  hex("SerialNo", have_info, info.SerialNo);
  hex("RevisionNo", have_info, info.RevisionNo);
  hex("Alias", have_info, info.Alias);
  hex("Inputs Bit Size", have_info, info.InputsBitSize);
  hex("Outputs Bit Size", have_info, info.OutputsBitSize);
  uint16_t dl = 0, al = 0;
  hex("DL Status", EcatGetSlaveDLStatus(h, slave, &dl) == 0, dl);
  const bool have_al = EcatGetSlaveALStatusCode(h, slave, &al) == 0;
  hex("AL Status Code", have_al, al);
  uint16_t size = 0, offset = 0;
  // size and offset are 16 bits wide, so a successful read prints at most 0xFFFF and cannot be
  // mistaken for the 0xFFFFFFFF of a failed one. The output query reuses both variables, so the
  // input rows must be added before it.
  bool ok = EcatGetSlavePIInputsInfo(h, slave, &size, &offset) == 0;
  table.appendData("PIInput size");
  table.appendData("0x%X", ok ? size : 0xFFFFFFFFu);
  table.appendData("PIInput offset");
  table.appendData("0x%X", ok ? offset : 0xFFFFFFFFu);
  ok = EcatGetSlavePIOutputsInfo(h, slave, &size, &offset) == 0;
  table.appendData("PIOutput size");
  table.appendData("0x%X", ok ? size : 0xFFFFFFFFu);
  table.appendData("PIOutput offset");
  table.appendData("0x%X", ok ? offset : 0xFFFFFFFFu);
  table.appendData("err msg");
  // An unreadable code shows the text of a code no slave reports.
  table.appendData("%s", EcatGetAlStatusCodeMessage(have_al ? al : 0xFFFF));
  write_table(table.getString());
}

// Steps 4 to 7: the bus table. 0, or the failing status after its ERR line.
int32_t bus_table(ECAT_HANDLE eHandle, uint16_t *total) {
  // Rows collect here and are written after the last query, so a failure part way prints its ERR
  // line and none of the rows gathered so far.
  FormatTable<4> table;
  ECAT_ENI_INFO eni_info{};
  int32_t r = EcatGetEniInfo(eHandle, &eni_info);
  if (r != 0) {
    REPORT_ERR(BUS_FUNCTION, "EcatGetEniInfo(eHandle, &eni_info)", r);
    return r;
  }
  table.appendData("main cycle");
  table.appendData("%d(us)", static_cast<int>(eni_info.MainCycle));
  table.appendData("mailbox cycle");
  table.appendData("%d(us)", static_cast<int>(eni_info.MailboxCycle));
  table.appendData("pi output bytes");
  table.appendData("%d(Bytes)", static_cast<int>(eni_info.PIOutputByteSize));
  table.appendData("pi input bytes");
  table.appendData("%d(Bytes)", static_cast<int>(eni_info.PIInputByteSize));
  uint32_t u32BusStatus = 0;
  if ((r = EcatBusStatus(eHandle, &u32BusStatus)) != 0) {
    REPORT_ERR(BUS_FUNCTION, "EcatBusStatus(eHandle, &u32BusStatus)", r);
    return r;
  }
  table.appendData("EcatBusStatus");
  table.appendData("0x%X", u32BusStatus);
  if (u32BusStatus != 0) {
    table.appendData("EcatBusStatus Error");
    table.appendData("%s", bus_status_texts(u32BusStatus).c_str());
  }
  uint8_t master_req_state = 0, master_state = 0;
  if ((r = EcatGetMasterReqState(eHandle, &master_req_state)) != 0) {
    REPORT_ERR(BUS_FUNCTION, "EcatGetMasterReqState(eHandle, &master_req_state)", r);
    return r;
  }
  if ((r = EcatGetMasterState(eHandle, &master_state)) != 0) {
    REPORT_ERR(BUS_FUNCTION, "EcatGetMasterState(eHandle, &master_state)", r);
    return r;
  }
  table.appendData("master_req_state");
  table.appendData("%d", master_req_state);
  table.appendData("master_state");
  table.appendData("%d", master_state);
  // total_cnt goes back to the caller, where it sizes the state buffer and the slave loop;
  // active_cnt is just shown.
  uint16_t total_cnt = 0, active_cnt = 0;
  if ((r = EcatGetSlaveCount(eHandle, &total_cnt)) != 0) {
    REPORT_ERR(BUS_FUNCTION, "EcatGetSlaveCount(eHandle, &total_cnt)", r);
    return r;
  }
  if ((r = EcatGetActiveSlaveCount(eHandle, &active_cnt)) != 0) {
    REPORT_ERR(BUS_FUNCTION, "EcatGetActiveSlaveCount(eHandle, &active_cnt)", r);
    return r;
  }
  table.appendData("slave_cnt_total");
  table.appendData("%d", total_cnt);
  table.appendData("slave_cnt_active");
  table.appendData("%d", active_cnt);
  write_table(table.getString());
  *total = total_cnt;
  return 0;
}

}  // namespace

std::string bus_status_texts(uint32_t status) {
  std::string out;
  for (const status_bit &b : STATUS_BITS)
    if (status & b.bit)
      out += b.text;
  return out;
}

}  // namespace cardtool::report

using namespace cardtool::report;

// Boards are printed as they are enumerated, so a failure at a later board leaves the earlier ones
// on the screen and in the map. With no boards the driver table is still printed and the map gets
// no entries.
int32_t EnvironmentMsg(std::map<unsigned char, unsigned char> *pcieCardMsg) {
  FormatPrint<1024> print;
  DRIVER_INFO dinfo{};
  int32_t r = DriverGetInfo(&dinfo);
  if (r != 0) {
    // When the driver turns out to be missing, its one line has just been printed, and the ERR
    // line is kept for other causes.
    if (!tool_args::report_missing_driver())
      REPORT_ERR(ENV_FUNCTION, "DriverGetInfo(&dinfo)", r);
    return r;
  }
  print.printLine("[%s]:", "EnvironmentMsg");
  print.appendPrefix("  ");
  FormatTable<2> driver;
  driver.appendData("Driver Version");
  // The temporary string lives until the end of the statement, so its c_str() stays valid during
  // the call.
  driver.appendData("%s", text_of(dinfo.driver_version).c_str());
  driver.appendData("pci_ravn API Version");
  driver.appendData("%s", text_of(dinfo.api_version).c_str());
  driver.appendData("Driver Board Count");
  driver.appendData("%d", static_cast<int>(dinfo.board_count));
  write_table(driver.getString());

  FormatTable<4> board;
  for (int i = 0; i < static_cast<int>(dinfo.board_count); ++i) {
    // One table object serves every board; without the clear, rows of earlier boards would appear
    // again.
    board.clear();
    print.printLine("[BOARD CARD]: %d", i);
    BOARD_INFO binfo{};
    if ((r = DriverEnumBoard(i, &binfo)) != 0) {
      REPORT_ERR(ENV_FUNCTION, "DriverEnumBoard(i, &binfo)", r);
      return r;
    }
    board.appendData("Board Name");
    board.appendData("%s", text_of(binfo.name).c_str());
    board.appendData("Board Version");
    board.appendData("%s", text_of(binfo.version).c_str());
    board.appendData("Board FPGA Version");
    board.appendData("0x%X", binfo.fpga_version);
    board.appendData("Board Serial No");
    board.appendData("%s", text_of(binfo.serial).c_str());
    board.appendData("Board Alias");
    board.appendData("%d", binfo.alias);
    board.appendData("Board Ecat Channel Count");
    board.appendData("%d", binfo.channel_count);
    // emplace leaves an existing key alone: two boards with alias 0, having 2 and then 4 channels,
    // leave 0 -> 2 in the map.
    pcieCardMsg->emplace(static_cast<unsigned char>(binfo.alias),
                         static_cast<unsigned char>(binfo.channel_count));
    for (int j = 0; j < binfo.channel_count; ++j) {
      ECAT_INFO einfo{};
      if ((r = DriverEnumEcat(i, j, &einfo)) != 0) {
        REPORT_ERR(ENV_FUNCTION, "DriverEnumEcat(i, j, &einfo)", r);
        return r;
      }
      board.appendData("EcatPiQueueNum(channel %d)", j);
      board.appendData("%d", einfo.pi_queue_num);
    }
    write_table(board.getString());
  }
  print.deletePrefix(2);
  return 0;
}

int32_t EcatBusMsg(uint8_t alias, int8_t channel) {
  FormatPrint<1024> print;
  ECAT_HANDLE eHandle = nullptr;
  char buff[64];
  // The comma expression first formats the name and then yields buff, so alias 3 opens "AL3".
  int32_t r = EcatOpen(&eHandle, (std::snprintf(buff, sizeof buff, "AL%d", static_cast<int>(alias)), buff),
                       static_cast<uint32_t>(channel));
  if (r != 0) {
    if (!tool_args::report_missing_driver())
      REPORT_ERR(BUS_FUNCTION, "EcatOpen(&eHandle, (sprintf(buff, \"AL%d\", (int)alias), buff), channel)", r);
    return r;
  }
  // A stopped bus is not an error: r is still 0 from EcatOpen, so this one line is printed and the
  // result depends on the close alone.
  if (!EcatBusIsRunning(eHandle)) {
    print.printLine("[%s]: alias(%d) channel(%d) is stop.", "EcatBusMsg", alias, channel);
  } else {
    print.printLine("[%s]: alias(%d) channel(%d) is running.", "EcatBusMsg", alias, channel);
    print.appendPrefix("  ");
    uint16_t total = 0;
    r = bus_table(eHandle, &total);
    if (r == 0) {
      // The buffer, the query and the loop share one count, which keeps states[s] in range.
      std::vector<uint8_t> states(total);
      const bool have_states = EcatGetSlaveStateEx(eHandle, total, states.data()) == 0;
      for (uint16_t s = 0; s < total; ++s) {
        print.printLine("[SLAVE%d]", s + 1);
        print.appendPrefix("  ");
        if (!EcatSlaveIsActive(eHandle, s))
          print.printLine("Disconnect");
        else
          slave_table(eHandle, s, have_states ? states[s] : -1);
        print.deletePrefix(2);
      }
    }
    print.deletePrefix(2);
  }
  // Reached whatever the queries above returned, so the handle is closed on their failures too. A
  // failing close replaces an earlier failure as the result; that one's ERR line has been printed
  // by then.
  const int32_t closed = EcatClose(eHandle);
  if (closed != 0) {
    REPORT_ERR(BUS_FUNCTION, "EcatClose(eHandle)", closed);
    return closed;
  }
  return r;
}

pcie_tests::pcie_tests(int, char **) {
  // Asked before the first library call; the report then ends without waiting for Enter.
  if (tool_args::report_missing_driver()) {
    status_ = 1;
    return;
  }
  std::map<unsigned char, unsigned char> pcieCardMsg;
  const int32_t r = EnvironmentMsg(&pcieCardMsg);
  if (r != 0) {
    REPORT_ERR(TESTS_FUNCTION, "EnvironmentMsg(&pcieCardMsg)", r);
    // A library code could end in a zero byte and read as success.
    status_ = 1;
    return;
  }
  std::printf("Please press [Enter] to print slave state.\n");
  std::fflush(stdout);
  // Swallows the line up to Enter. End of input ends the wait as well, so with standard input
  // exhausted the report goes on without a key.
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
  const std::string stars(78, '*');
  std::printf("%s\n", stars.c_str());
  // Channels come in ascending alias order. A failing one sets the status to 1 but does not stop
  // the loop, so the rest are still reported.
  for (const auto &[alias, count] : pcieCardMsg)
    for (int channel = 0; channel < count; ++channel) {
      if (EcatBusMsg(alias, static_cast<int8_t>(channel)) != 0)
        status_ = 1;
      std::printf("%s\n", stars.c_str());
    }
}
