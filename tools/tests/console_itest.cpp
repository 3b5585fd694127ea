// The console run as a program against an in-process card whose bus runs the
// main-road ENI with the scripted slaves looping outputs back to inputs. Each
// group of rows is one golden file: per run the command line, then its output;
// what the card received or the area touched is checked beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "golden.h"
#include "program_runner.h"
#include "ravn/api_pi.h"
#include "ravn/layout/mailbox.h"
#include "ravn/layout/pdo.h"
#include "ravnsim/slave_model.h"
#include "sim_card.h"

namespace {
namespace console_itest {

using namespace std::chrono_literals;
using tooltest::board;

// Runs console commands one after another through the cardtool program and checks their text and,
// for many of them, what they did to the simulated card. The fixture starts the bus before a test,
// and console() adds its runs to a transcript that the test compares with a golden file at the
// end. State lives in the card, not in a run, so a read sees what an earlier run wrote and the
// order of calls matters. area(), received() and the bus object look at the same card from the
// test's own process.
const std::string ENI = std::string(FIXTURES_DIR) + "/eni/main_road.xml";

// Googletest builds a new fixture for each test, so a test starts with its own card and an empty
// transcript.
class Console : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(card_.script_main_road());
    card_.bus().set_loopback(true);
    const auto r = console({"EcatBusRun", ENI});
    ASSERT_EQ(r.out, "");
    ASSERT_TRUE(card_.bus().running());
    // The start-up run went through console() too; without this its command line would head each
    // golden file.
    transcript_.clear();
  }

  // Puts "console", the alias and channel 0 before the arguments, but writes just the arguments to
  // the transcript, so runs with different aliases look alike there. Standard error and the exit
  // status are added when there is something to show. The returned result keeps the raw text, with
  // fixture paths not replaced.
  tooltest::run_result console(const std::vector<std::string> &args, const std::string &alias = "3") {
    std::vector<std::string> all = {"console", alias, "0"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = tooltest::run_program(CARDTOOL_PATH, "cardtool", all);
    std::string line = "$";
    for (const auto &a : args)
      line += " " + a;
    // Errors and usage go to standard error, data to standard output.
    line += "\n" + r.out;
    if (!r.err.empty())
      line += "[stderr]\n" + r.err;
    if (r.status != 0)
      line += "[exit " + std::to_string(r.status) + "]\n";
    // Fixture paths differ between checkouts.
    for (size_t at; (at = line.find(FIXTURES_DIR)) != std::string::npos;)
      line.replace(at, std::strlen(FIXTURES_DIR), "<fixtures>");
    transcript_ += line;
    return r;
  }

  std::vector<uint8_t> area(uint32_t which, uint32_t offset, uint32_t length) {
    ECAT_HANDLE h = nullptr;
    // EXPECT, because googletest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(EcatOpenEx(&h, "AL3", 0, 1), 0);
    std::vector<uint8_t> out(length);
    __EcatPIRead_NotCheck(h, which, offset, length, out.data());
    EcatClose(h);
    return out;
  }

  // Requests of a command the card received since the last call.
  std::vector<ravnsim::card::captured> received(uint16_t cmd) {
    std::vector<ravnsim::card::captured> out;
    for (auto &c : card_.ch().captures())
      if (c.cmd == cmd)
        out.push_back(c);
    // Clears captures of other commands as well, so ask about one command before running the next
    // that matters.
    card_.ch().clear_captures();
    return out;
  }

  tooltest::sim_card card_{{board(3, 2)}};
  std::string transcript_;
};

TEST_F(Console, HelpAndArgumentCounts) {
  auto r = console({});  // "console 3 0": too few
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("pcie_console 1.0.1:\r\n Usage:\r\n program: ./program\r\n", 0), 0u);
  for (const char *h : {"-h", "-H"}) {
    r = tooltest::run_program(CARDTOOL_PATH, "cardtool", {"console", h});
    size_t lines = 0;
    for (char c : r.out)
      lines += c == '\n';
    // 112 is the number of detail help lines that console_text_test checks; the other 11 stand
    // outside that list.
    EXPECT_EQ(lines, 11u + 112u) << h;
    EXPECT_EQ(r.status, 0) << h;
  }
  // --help names the command list's word.
  r = tooltest::run_program(CARDTOOL_PATH, "cardtool", {"console", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("console -h lists the commands."), std::string::npos) << r.out;
  tooltest::expect_golden("console_help_block.txt", transcript_);
}

// Wrong counts print the usage line and call nothing.
TEST_F(Console, UsageLines) {
  // Drops the requests left by the bus start in SetUp, so the count at the end covers these runs
  // alone.
  card_.ch().clear_captures();
  console({"EcatBusRun"});
  console({"EcatPIWrite", "LOCAL_OUTPUT", "0"});
  console({"EcatPIMaskWrite", "LOCAL_OUTPUT", "0", "FF"});
  console({"EcatPIGetRange", "FAST_OUTPUT"});
  console({"EcatSlavePIMaskWrite", "FAST_OUTPUT", "3", "0", "FF"});
  console({"EcatSlaveIsActive"});
  console({"EcatGetDiagnostics", "-h"});
  console({"EcatGetLastError", "-H"});
  console({"EcatPIWatchDogEnable"});
  // One argument is the right count here, as "100" is in the diagnostics test; -h must still not
  // reach the card as a timeout.
  console({"EcatPIWatchDogEnable", "-h"});
  console({"EcatPIWatchDogStart", "100"});
  console({"EcatPIOutputQueuePush", "-h"});
  console({"EcatPIWatchDogConfig", "0", "0"});
  console({"Remote"});
  EXPECT_EQ(received(MAIL_CMD_PI_WATCHDOG_ENABLE).size(), 0u);
  tooltest::expect_golden("console_usage.txt", transcript_);
}

TEST_F(Console, BusAndEni) {
  console({"EcatGetEniInfo"});
  console({"EcatCheckRunningEni", ENI});
  console({"EcatCheckRunningEni", std::string(FIXTURES_DIR) + "/eni/main_road_map.xml"});
  console({"EcatCheckRunningEni", "/nonexistent/eni.xml"});
  console({"EcatRMEnableSet", "1"});
  console({"ecatrmenableget"});
  // Read just before the command, so the check sees a rise of exactly one whatever SetUp's bus
  // start has already counted.
  const auto enables = card_.bus().counters().pi_enables;
  console({"EcatPIEnableSet", "1"});
  EXPECT_EQ(card_.bus().counters().pi_enables, enables + 1);
  console({"EcatPIEnableGet"});
  console({"EcatPIReinitModeSetGlobal", "except_sync"});
  console({"EcatPIReinitModeGetGlobal"});
  // An unknown mode word; the get that follows records in the golden file which mode is in force
  // afterwards.
  console({"EcatPIReinitModeSetGlobal", "SOMETIMES"});
  console({"EcatPIReinitModeGetGlobal"});
  console({"EcatBusStop"});
  EXPECT_FALSE(card_.bus().running());
  console({"EcatReset"});
  tooltest::expect_golden("console_bus.txt", transcript_);
}

TEST_F(Console, ProcessImage) {
  console({"EcatPIGetRange", "FAST_OUTPUT", "1"});
  console({"EcatPIGetRange", "NO_AREA", "1"});
  console({"EcatPIWrite", "LOCAL_OUTPUT", "0", "01 02"});
  EXPECT_EQ(area(LOCAL_OUTPUT, 0, 2), (std::vector<uint8_t>{1, 2}));
  console({"EcatPIRead", "LOCAL_OUTPUT", "0", "2"});
  console({"EcatPIWrite", "LOCAL_OUTPUT", "0", "1g"});
  // The bad digit refuses the whole text: the bytes of the earlier write are still there.
  EXPECT_EQ(area(LOCAL_OUTPUT, 0, 2), (std::vector<uint8_t>{1, 2}));
  console({"EcatPIRead", "LOCAL_OUTPUT", "0", "4"});
  console({"EcatPIMaskWrite", "LOCAL_OUTPUT", "0", "FF00", "1234"});
  // Bits set in the mask come from the data, the others stay: FF takes 12 into the first byte, 00
  // keeps the 02 in the second.
  EXPECT_EQ(area(LOCAL_OUTPUT, 0, 2), (std::vector<uint8_t>{0x12, 2}));
  console({"EcatPIMaskWrite", "LOCAL_OUTPUT", "0", "FF", "1234"});
  console({"EcatPIMaskWrite", "LOCAL_OUTPUT", "0", "FF", "zz"});
  console({"EcatPIClear", "LOCAL_OUTPUT"});
  EXPECT_EQ(area(LOCAL_OUTPUT, 0, 2), (std::vector<uint8_t>{0, 0}));
  console({"EcatPIWrite", "LOCAL_OUTPUT", "8190", "01 02 03"});  // cut at the area's end
  EXPECT_EQ(area(LOCAL_OUTPUT, 8190, 2), (std::vector<uint8_t>{1, 2}));
  console({"EcatPIRead", "LOCAL_OUTPUT", "9000", "1"});
  // Past the ENI's image: refused, not a dump of what lies behind it.
  const auto big = console({"EcatPIRead", "LOCAL_INPUT", "0", "5000"});
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.out, "");
  console({"EcatPIASyncUpdateData", "LOCAL_OUTPUT"});
  tooltest::expect_golden("console_pi.txt", transcript_);
}

TEST_F(Console, SlavesAndQueues) {
  console({"EcatSlavePIWrite", "FAST_OUTPUT", "3", "0", "12 34"});
  // Offset 0 of slave 3 is byte 1 of the whole area, so area() has to be asked at 1.
  EXPECT_EQ(area(FAST_OUTPUT, 1, 2), (std::vector<uint8_t>{0x12, 0x34}));
  console({"EcatPIASyncUpdateData", "FAST_OUTPUT"});
  // The loop-back slave echoes the outputs within a few cycles.
  std::vector<uint8_t> echoed;
  // Tries up to 100 times, about a second of sleeping. The loop does not assert the echo itself;
  // the slave read below puts it into the golden file.
  for (int i = 0; i < 100 && echoed != std::vector<uint8_t>{0x12, 0x34}; ++i) {
    std::this_thread::sleep_for(10ms);
    ECAT_HANDLE h = nullptr;
    ASSERT_EQ(EcatOpenEx(&h, "AL3", 0, 1), 0);
    // The shadow area has to be refreshed through the same handle before it is read, or the loop
    // would look at old bytes.
    EcatPIASyncUpdateData(h, SHADOW_INPUT);
    uint32_t offset = 0, length = 0;
    EcatPIGetRange(h, SHADOW_INPUT, 3, &offset, &length);
    echoed.assign(2, 0);
    __EcatPIRead_NotCheck(h, SHADOW_INPUT, offset, 2, echoed.data());
    EcatClose(h);
  }
  console({"EcatPIASyncUpdateData", "SHADOW_INPUT"});
  console({"EcatSlavePIRead", "SHADOW_INPUT", "3", "0", "2"});
  console({"EcatSlavePIMaskWrite", "FAST_OUTPUT", "3", "0", "F0 FF", "AB CD"});
  // Worked by byte: 12 under mask F0 with data AB keeps the low 2 and takes the high A, giving A2;
  // mask FF replaces 34 by CD.
  EXPECT_EQ(area(FAST_OUTPUT, 1, 2), (std::vector<uint8_t>{0xA2, 0xCD}));
  console({"EcatSlavePIClear", "FAST_OUTPUT", "3"});
  EXPECT_EQ(area(FAST_OUTPUT, 1, 2), (std::vector<uint8_t>{0, 0}));
  console({"EcatSlavePIRead", "FAST_OUTPUT", "9", "0", "2"});
  console({"EcatSlaveIsActive", "3"});
  console({"EcatSlaveIsActive", "70"});
  console({"EcatPIOutputQueuePush"});
  console({"EcatPIOutputQueuePush", "1", "50"});
  console({"EcatPIOutputQueueSize"});
  console({"EcatPIInputQueuePop", "1", "200"});
  // The pop emptied the queue; the card refills it one entry a cycle. The size
  // is read once it is full, however slowly this machine runs the card.
  uint32_t size = 0;
  for (int i = 0; i < 1000 && size < PDO_QUEUE_DEPTH; ++i) {
    std::this_thread::sleep_for(10ms);
    ECAT_HANDLE h = nullptr;
    ASSERT_EQ(EcatOpenEx(&h, "AL3", 0, 1), 0);
    EXPECT_EQ(EcatPIInputQueueSize(h, &size), 0);
    EcatClose(h);
  }
  // ASSERT, so that a queue still filling ends the test here instead of giving a golden difference
  // that depends on timing.
  ASSERT_EQ(size, PDO_QUEUE_DEPTH);
  console({"EcatPIInputQueueSize"});
  tooltest::expect_golden("console_slaves.txt", tooltest::mask_source_lines(transcript_));
}

TEST_F(Console, DiagnosticsWatchdogAndRemote) {
  console({"EcatShowPIInfo"});
  console({"EcatPIShowInfo"});
  console({"EcatGetDiagnostics", "3", "1"});
  console({"EcatGetSlaveDiagnosticStates", "3", "1"});
  console({"EcatGetLastError"});
  console({"EcatNetDiagnosticsGetSlaveLinkStatus"});
  console({"EcatPIWatchDogConfig", "0", "0", "FF00", "1234"});
  // The result is dropped on purpose: the call empties the captures, so the next one holds just
  // the request with the empty mask.
  received(MAIL_CMD_PI_WATCHDOG_CONFIG);
  console({"EcatPIWatchDogConfig", "1", "0", "", "56"});
  const auto config = received(MAIL_CMD_PI_WATCHDOG_CONFIG);
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].payload.size(), 20u + 1u) << "header and data: an empty mask is sent as none";
  // One mask byte against two data bytes. Slave 1 must keep the 56 from the run before, which the
  // watchdog check below confirms.
  console({"EcatPIWatchDogConfig", "1", "0", "FF", "5678"});
  console({"EcatPIWatchDogQuery", "0"});
  console({"EcatPIWatchDogEnable", "100"});
  console({"EcatPIWatchDogFeed"});
  console({"EcatPIWatchDogStart", "0x1F4", "reboot now"});
  // Taken before EcatPIWatchDogStop, while the configuration, timeout and command line are all
  // set.
  const auto wd = card_.bus().watchdog();
  EXPECT_EQ(wd.slaves.at(0).mask, (std::vector<uint8_t>{0xFF, 0x00}));
  EXPECT_EQ(wd.slaves.at(1).data, (std::vector<uint8_t>{0x56}));
  // 0x1F4 is 256 + 240 + 4 = 500, which replaces the 100 given to EcatPIWatchDogEnable.
  EXPECT_EQ(wd.timeout_us, 500u);
  EXPECT_EQ(wd.command_line, "reboot now");
  console({"EcatPIWatchDogStop"});
  card_.ch().clear_captures();
  console({"Remote", "echo", "1", "2"});
  const auto sent = received(MAIL_CMD_RUN_COMMAND);
  ASSERT_EQ(sent.size(), 1u);
  // The first word is followed by a space and the remaining ones are joined by commas.
  EXPECT_EQ(std::string(sent[0].payload.begin(), sent[0].payload.end()), "echo 1,2");
  console({"lsslave"});
  console({":help?"});
  console({"no_such_command", "x"});
  tooltest::expect_golden("console_diag.txt", transcript_);
}

TEST_F(Console, BoardCommands) {
  console({"BoardBAR1"});
  console({"boardbar1", "16", "w"});
  console({"BoardBAR1", "0x10", "w", "0x55"});
  EXPECT_EQ(card_.card->files(0).read_bar1(0x10), 0x55u);
  console({"BoardBAR1", "0x10"});
  console({"BoardBAR1", "0x11"});
  // Alias 9 matches no board of this card. The transcript shows the same command line as the run
  // with alias 3, so the two are told apart by their output and order.
  console({"BoardBAR1", "0x10"}, "9");
  console({"EcatGetEniInfo"}, "9");
  console({"BoardReset"}, "9");
  // Comes last, after the register written above has been read back.
  console({"BoardReset"});
  tooltest::expect_golden("console_board.txt", transcript_);
}

}  // namespace console_itest
}  // namespace
