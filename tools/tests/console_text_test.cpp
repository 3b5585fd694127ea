// The console's text helpers, its command table and its detail help.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console.h"
#include "strict_args.h"

namespace {
namespace console_text_test {

// Calls the console's helpers directly, without starting the program: hex parsing and dumping,
// name and number lookup, the text of a remote command, the CRC scan of an ENI file, and the two
// tables behind dispatch and help. Small wrappers such as this one, dump() and scan() own the
// buffers and capture standard output, so the tests can compare plain values. The CRC tests write
// their input to a temporary directory that belongs to the fixture. The table tests tie the order
// of the help lines to the order of the command table, so a command added to one has to be added
// to the other.
std::vector<uint8_t> hex(const char *text, int *result = nullptr) {
  std::vector<uint8_t> out(64);
  const int n = __get_hex_data(text, out.data(), static_cast<uint32_t>(out.size()));
  if (result)
    *result = n;
  // A refused text (-1) and an empty one (0) both end as an empty vector, so callers that must
  // tell them apart pass the result pointer.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A byte is two digits, or one digit followed by a space or the end. That is why "1 2 3" gives
// three bytes while "1:2" is refused, and "0x12" fails at the x. Blanks alone are no error and
// give 0 bytes.
TEST(ConsoleHex, Texts) {
  using bytes = std::vector<uint8_t>;
  const struct {
    const char *text;
    // The number of bytes parsed, or -1 when the text is refused.
    int result;
    bytes data;
  } rows[] = {
      {"01 02 03", 3, {1, 2, 3}},
      {"01:02:03", 3, {1, 2, 3}},
      {"010203", 3, {1, 2, 3}},
      {"1 2 3", 3, {1, 2, 3}},
      {"   ab CD", 2, {0xAB, 0xCD}},
      {"F", 1, {0xF}},
      {"12 34  ", 2, {0x12, 0x34}},
      {"1:2", -1, {}},  // a single digit must be followed by a space or the end
      {"1g", -1, {}},
      {"zz", -1, {}},
      {"0x12", -1, {}},
      {"", 0, {}},
      {"   ", 0, {}},
  };
  for (const auto &r : rows) {
    int n = 0;
    const bytes got = hex(r.text, &n);
    EXPECT_EQ(n, r.result) << r.text;
    EXPECT_EQ(got, r.data) << r.text;
  }
}

TEST(ConsoleHex, OutputStopsAtCapacity) {
  uint8_t out[2];
  // Four bytes of text into room for two: the parser returns 2 and reports no error, so a full
  // buffer does not show that the text was used up.
  EXPECT_EQ(__get_hex_data("01 02 03 04", out, sizeof out), 2);
  EXPECT_EQ(out[1], 2);
}

TEST(ConsoleHex, Char2Hex) {
  EXPECT_EQ(__char2hex('0'), 0);
  EXPECT_EQ(__char2hex('a'), 10);
  EXPECT_EQ(__char2hex('F'), 15);
  EXPECT_EQ(__char2hex('g'), -1);
  // A space is no digit either, so a parser that allows spaces has to handle them before it asks
  // here.
  EXPECT_EQ(__char2hex(' '), -1);
}

std::string dump(const std::vector<uint8_t> &data) {
  testing::internal::CaptureStdout();
  __show_hex_data(data.data(), static_cast<uint32_t>(data.size()));
  // Pushes buffered text out to the capture before it is read back.
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The default start 0x41 is the letter A, which makes the text column easy to read: 20 bytes run
// from A to T. Values wrap past 0xFF.
std::vector<uint8_t> counting(size_t n, uint8_t first = 0x41) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// A line holds 16 bytes with an extra gap after the eighth, and its offset goes up by 0x10.
// Exactly 16 bytes give one line, with no empty second one. In the text column 00, 7F and FF
// become dots while 20 stays a space, and a short text is not padded. No data prints nothing.
TEST(ConsoleHexDump, Lines) {
  const struct {
    std::vector<uint8_t> data;
    std::string text;
  } rows[] = {
      {{}, ""},
      {{0x12, 0x34},
       "0x00000000: 12 34                                              |.4\r\n"},
      {counting(8),
       "0x00000000: 41 42 43 44 45 46 47 48                            |ABCDEFGH\r\n"},
      {counting(16),
       "0x00000000: 41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50   |ABCDEFGHIJKLMNOP\r\n"},
      {counting(20),
       "0x00000000: 41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50   |ABCDEFGHIJKLMNOP\r\n"
       "0x00000010: 51 52 53 54                                        |QRST\r\n"},
      {{0x00, 0x7F, 0x20, 0xFF},
       "0x00000000: 00 7F 20 FF                                        |.. .\r\n"},
  };
  for (const auto &r : rows)
    EXPECT_EQ(dump(r.data), r.text) << r.data.size() << " bytes";
}

TEST(ConsoleHexDump, EveryLineHasTheSameWidth) {
  // Stops at 16, since a longer input would give a second line and the search looks at the first
  // bar.
  for (size_t n = 1; n <= 16; ++n) {
    const std::string line = dump(counting(n));
    // 12 characters of offset, 16 times 3 for the bytes, 1 for the middle gap and 2 before the
    // bar: the bar is at column 63 however few bytes the line has.
    EXPECT_EQ(line.find('|'), 12u + 16 * 3 + 1 + 2) << n;
  }
}

TEST(ConsoleNames, AreasModesAndCase) {
  uint32_t v = 99;
  const struct {
    const char *word;
    int result;
    uint32_t area;
  } areas[] = {{"LOCAL_OUTPUT", 0, 0}, {"local_input", 0, 1}, {"Fast_Output", 0, 2},
               {"SHADOW_OUTPUT", 0, 3}, {"shadow_input", 0, 4}, {"LOCAL", 1, 0},
               {"", 1, 0},             {"LOCAL_OUTPUTX", 1, 0}};
  for (const auto &a : areas) {
    // Set back to a value that is no area, so a number left by the previous row cannot pass for a
    // result.
    v = 99;
    EXPECT_EQ(__str_to_area(a.word, &v), a.result) << a.word;
    // On a refused word the test makes no demand on the output, and the area in that row is a
    // filler.
    if (a.result == 0) {
      EXPECT_EQ(v, a.area) << a.word;
    }
  }
  EXPECT_EQ(__str_to_pi_init_mode("except_sync", &v), 0);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(__str_to_pi_init_mode("NONE", &v), 1);
  EXPECT_STREQ(pi_init_mode_name(2), "EXCEPT_ASYNC");
  // Mode 4 has no name and gives a null pointer, so callers must check before printing it.
  EXPECT_EQ(pi_init_mode_name(4), nullptr);
  EXPECT_EQ(__stricmp("EcatPIRead", "ecatpiread"), 0);
  // One string being the start of the other is not a match, in either length order.
  EXPECT_NE(__stricmp("EcatPIRead", "ecatpireadx"), 0);
  EXPECT_NE(__stricmp("a", ""), 0);
}

// The prefix picks the base, so "16", "0x10" and "020" (2 times 8) are all 16. It also explains
// two of the refusals: "09" is octal with a digit octal does not have, and "FF00" is hex without
// its 0x. 4294967296 is one more than 32 bits can hold.
TEST(ConsoleNumbers, BaseDetection) {
  EXPECT_EQ(console_number("16"), 16u);
  EXPECT_EQ(console_number("0x10"), 16u);
  EXPECT_EQ(console_number("020"), 16u);
  // Anything but a whole number is refused, never read as 0 or as its start.
  for (const char *bad : {"FF00", "", "-1", " 1", "1x", "0x", "4294967296", "09"})
    EXPECT_THROW(console_number(bad), tool_args::usage_error) << bad;
}

// The last argument is the index of the first word to send and the first is the argument count,
// which ends the list. With 6 and 4 the words are argv[4] and argv[5], giving "lsslave 1". A word
// alone gets no trailing space.
TEST(ConsoleRemote, Text) {
  const char *raw[] = {"console", "3", "0", "Remote", "lsslave", "1", "2", "3"};
  char **argv = const_cast<char **>(raw);
  EXPECT_EQ(remote_command_text(8, argv, 4), "lsslave 1,2,3");
  EXPECT_EQ(remote_command_text(7, argv, 4), "lsslave 1,2");
  EXPECT_EQ(remote_command_text(6, argv, 4), "lsslave 1");
  EXPECT_EQ(remote_command_text(5, argv, 4), "lsslave");
  EXPECT_EQ(remote_command_text(4, argv, 3), "Remote");
  EXPECT_EQ(remote_command_text(6, argv, 3), "Remote lsslave,1");
}

// ---- ENI CRC scan --------------------------------------------------------------

class EniCrc : public testing::Test {
 protected:
  // mkdtemp fills in the pattern in place, so it needs a writable array. A failure leaves the name
  // empty.
  std::string dir_ = [] {
    char pattern[] = "/tmp/ravn-crc-XXXXXX";
    const char *d = mkdtemp(pattern);
    return std::string(d ? d : "");
  }();
  ~EniCrc() override {
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, which matters inside
    // a destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  // Uses one path again and again, so a new content replaces the last. The stream is a temporary
  // and closes at the end of its statement, before the path is scanned.
  std::string file(const std::string &content) {
    const std::string path = dir_ + "/eni.xml";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Result, CRC text and what was printed.
  std::pair<int, std::string> scan(const std::string &path, std::string *printed = nullptr) {
    // Room for 128 characters and the terminator. It starts zeroed, so building a string from it
    // ends properly even when the scan stores nothing.
    char crc[129] = {};
    testing::internal::CaptureStdout();
    const int rc = __EcatGetEniFileCRC(path.c_str(), crc, sizeof crc);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed)
      *printed = out;
    return {rc, crc};
  }
};

constexpr char CRC[] = "4F2C1B7A-0001";

// The tag placed so that it starts at window end - k for k = 0..5 and at
// each offset around the next window's start.
TEST_F(EniCrc, TagAcrossWindowBoundaries) {
  // Moves the start of the tag from offset 143 to 151, one byte at a time, so that its five
  // characters are split at different places.
  for (int shift = -6; shift <= 2; ++shift) {
    const std::string head(static_cast<size_t>(149 + shift), ' ');
    const std::string path = file(head + "<CRC>" + CRC + "</CRC>" + std::string(300, ' '));
    std::string printed;
    const auto [rc, crc] = scan(path, &printed);
    EXPECT_EQ(rc, 0) << shift << printed;
    EXPECT_EQ(crc, CRC) << shift;
  }
}

TEST_F(EniCrc, EndTagInTheNextWindow) {
  // The start tag covers offsets 140 to 144 and the 13 characters of the CRC run to 157, so the
  // end tag starts at 158.
  const std::string path = file(std::string(140, ' ') + "<CRC>" + CRC + "</CRC>" + std::string(400, 'x'));
  EXPECT_EQ(scan(path).second, CRC);
}

TEST_F(EniCrc, MainRoadMapFixture) {
  const auto [rc, crc] = scan(std::string(FIXTURES_DIR) + "/eni/main_road_map.xml");
  EXPECT_EQ(rc, 0);
  // 44 characters, much longer than the CRC constant above, and taken from a real ENI layout
  // instead of padding.
  EXPECT_EQ(crc, "4F2C1B7A-MAIN-ROAD-MAP1-9E3D5C7B1A2F4E6D8C0B");
}

TEST_F(EniCrc, Failures) {
  // The first two rows are the two sides of the limit: 128 characters fit the 129-byte buffer with
  // their terminator, 129 do not. The others lack the end tag, lack the start tag, or stop in the
  // middle of it. A null text marks the row that must succeed.
  const struct {
    std::string content;
    const char *printed;
  } rows[] = {
      {std::string(128, 'A').insert(0, "<CRC>") + "</CRC>" + std::string(200, ' '), nullptr},
      {"<CRC>" + std::string(129, 'A') + "</CRC>" + std::string(200, ' '),
       "buffSize is smaller than target string.\r\ncan't found the head string(2)\r\n"},
      {std::string(100, ' ') + "<CRC>" + CRC,
       "can't found the end string in read buff.\r\ncan't found the head string(2)\r\n"},
      {std::string(400, ' '),
       "buffSize is smaller than head string.\r\ncan't found the head string(2)\r\n"},
      {"<CR", "buffSize is smaller than head string.\r\ncan't found the head string(2)\r\n"},
  };
  for (const auto &r : rows) {
    std::string printed;
    const auto [rc, crc] = scan(file(r.content), &printed);
    if (!r.printed) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(crc, std::string(128, 'A'));
      continue;
    }
    EXPECT_EQ(rc, -1) << r.printed;
    EXPECT_EQ(printed, r.printed);
  }
}

TEST_F(EniCrc, MissingFile) {
  std::string printed;
  EXPECT_EQ(scan(dir_ + "/none.xml", &printed).first, -1);
  // This message has no line end, unlike those of the other failures.
  EXPECT_EQ(printed, "file isn't exist.");
}

// ---- table and detail help --------------------------------------------------------

TEST(ConsoleTable, RowsInOrder) {
  // Sized by the table's own constant: a shorter table would not compile with these 39 names, and
  // a longer one would meet null entries and fail.
  const char *names[CONSOLE_ROWS] = {
      "EcatBusRun", "EcatBusStop", "EcatReset", "EcatGetEniInfo", "EcatCheckRunningEni",
      "EcatRMEnableSet", "EcatRMEnableGet", "EcatPIEnableSet", "EcatPIEnableGet",
      "EcatPIReinitModeSetGlobal", "EcatPIReinitModeGetGlobal", "EcatPIGetRange", "EcatPIClear",
      "EcatPIWrite", "EcatPIMaskWrite", "EcatPIRead", "EcatPIASyncUpdateData",
      "EcatPIOutputQueuePush", "EcatPIOutputQueueSize", "EcatPIInputQueuePop",
      "EcatPIInputQueueSize", "EcatSlavePIClear", "EcatSlavePIWrite", "EcatSlavePIMaskWrite",
      "EcatSlavePIRead", "EcatSlaveIsActive", "EcatShowPIInfo", "EcatPIShowInfo",
      "EcatGetDiagnostics", "EcatGetSlaveDiagnosticStates", "EcatGetLastError",
      "EcatNetDiagnosticsGetSlaveLinkStatus", "EcatPIWatchDogConfig", "EcatPIWatchDogQuery",
      "EcatPIWatchDogEnable", "EcatPIWatchDogFeed", "EcatPIWatchDogStart", "EcatPIWatchDogStop",
      "Remote"};
  for (int i = 0; i < CONSOLE_ROWS; ++i) {
    const console_row &row = __console_cmd_table[i];
    EXPECT_STREQ(row.name, names[i]) << i;
    // The stored text is the handler's full signature, for example "int
    // __handle_EcatBusRun(ECAT_HANDLE, int, char**)". Two rows differ from their command name: row
    // 27 shares the handler of row 26, and row 38 is RemoteCMD.
    const std::string expected_fn =
        std::string("int __handle_") +
        (i == 27 ? "EcatShowPIInfo" : i == 38 ? "RemoteCMD" : names[i]) +
        "(ECAT_HANDLE, int, char**)";
    EXPECT_EQ(row.function, expected_fn) << i;
  }
  EXPECT_EQ(__console_cmd_table[26].handler, __console_cmd_table[27].handler);
}

TEST(ConsoleDetailHelp, CountOrderPrefixesAndQuotedLines) {
  int local = 0, remote = 0;
  for (int i = 0; i < 112; ++i) {
    const std::string line = cmd_help_detail[i];
    // Guards the substr below, whose start would wrap round for a line shorter than two
    // characters.
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << i;
    if (i < 39) {
      EXPECT_EQ(line.rfind("LOCAL  CMD: ", 0), 0u) << i;
      ++local;
    } else {
      EXPECT_EQ(line.rfind("REMOTE CMD: ", 0), 0u) << i;
      ++remote;
    }
  }
  EXPECT_EQ(local, 39);
  EXPECT_EQ(remote, 73);
  // The LOCAL lines follow the table, with EcatGetLastError moved up one.
  for (int i = 0; i < 39; ++i) {
    const int row = i == 29 ? 30 : i == 30 ? 29 : i;
    const std::string expected = std::string("LOCAL  CMD: ") + __console_cmd_table[row].name;
    const std::string line = cmd_help_detail[i];
    EXPECT_EQ(line.substr(0, expected.size()), expected) << i;
    // The name must end here, so a line for a longer command that merely begins the same does not
    // pass.
    EXPECT_TRUE(line[expected.size()] == ' ' || line[expected.size()] == '\r') << i;
  }
  const char *remotes[73] = {
      ":help?", "korax_debug", "korax_adj", "korax_pdo_offset", "lsslave", "devmem", "dp",
      "switch", "phy_reg_r", "phy_reg_w", "lsphy", "phy_reset", "FlashRead", "FlashWrite",
      "FlashErase", "MEMORY_TEST", "MEMORY_SNAPSHOT", "TOP", "debug_control", "NEW_DELETE_TEST",
      "GLOBAL", "RESET", "LINK", "SEND_TEST", "JITTER_TEST", "PI_TEST_RUN", "PI_TEST_STOP",
      "PI_TEST_GET", ":FILE:DOWNLOAD", ":FILE:UPLOAD", ":FILE:UPDATE", "EcatGetPIQueueNum",
      "EcatSetLoopBack", "EcatSetPortNum", "EcatGetPortNum", "EcatReset", "EcatBusRun",
      "EcatBusStop", "ecatbusstatus", "EcatBusIsRunning", "EcatCoeSDODownload",
      "EcatCoeSDOUpload", "EcatFoERead", "EcatFoEWrite", "EcatRequestMasterState",
      "EcatResetSTATistics", "EcatGetMasterState", "EcatGetSlaveCount",
      "EcatGetActiveSlaveCount", "EcatGetSlavePortPhysics", "EcatEepromWrite", "EcatEepromRead",
      "EcatMemoryWrite", "EcatMemoryRead", "EcatSlaveIsActive", "EcatGetSlaveState",
      "EcatGetSlaveDLStatus", "EcatGetSlaveALStatusCode", "EcatClearSlaveStateError",
      "EcatAutoClearSlaveStateErrorEnableSet", "EcatAutoClearSlaveStateErrorEnableGet",
      "EcatGetSlavePIInputsInfo", "EcatGetSlavePIOutputsInfo", "EcatGetSlaveVendorID",
      "EcatGetSlaveProductCode", "EcatGetSlaveRevisionNo", "EcatGetSlaveSerialNo",
      "EcatGetSlaveAlias", "EcatGetSlaveFixAddress", "EcatGetFirstLinkDownPortStatus",
      "demo_run", "demo_stop", "demo_status"};
  for (int i = 0; i < 73; ++i) {
    const std::string expected = std::string("REMOTE CMD: ") + remotes[i] + " ";
    // Remote lines start at index 39, after the local ones, and the last is 111. The space added
    // to the name rules out longer names.
    EXPECT_EQ(std::string(cmd_help_detail[39 + i]).substr(0, expected.size()), expected) << i;
  }
  const char *quoted[] = {
      "REMOTE CMD: :help? name = '*'->info:bytes\r\n",
      "REMOTE CMD: devmem addr:int width:int=4 data:str=''->data:int\r\n",
      "REMOTE CMD: MEMORY_TEST unit_size:int=10485760 max_times:int=10->result:str\r\n",
      "REMOTE CMD: EcatCoeSDOUpload slave_id:int index:int subindex:int complete_access:int "
      "data_len:int->data:int\r\n",
      "REMOTE CMD: lsphy \r\n"};
  // Here the whole line counts, parameters included, but its place in the list does not.
  for (const char *q : quoted) {
    bool found = false;
    for (const char *line : cmd_help_detail)
      found = found || std::strcmp(line, q) == 0;
    EXPECT_TRUE(found) << q;
  }
}

}  // namespace console_text_test
}  // namespace
