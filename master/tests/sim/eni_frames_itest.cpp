// The init commands an ENI gives, as the loader builds them and the frame
// codec packs them, judged from outside: tshark decodes each frame with the
// command, address and length the ENI text names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/frame.h"
#include "ravn/master/loader.h"
#include "ravn/master/master.h"
#include "ravn/master/slave.h"
#include "ravnsim/segment/pcap.h"
#include "tests/support/fake_driver.h"
#include "tests/support/library.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tshark.h"

namespace {
namespace eni_frames_itest {

// Compares two independent readings of one ENI file. Plain text search turns its InitCmd blocks
// into a list of expected values, while the library loads the same file and packs each of its init
// commands into a frame of its own. The frames go into a capture that tshark decodes, and row i is
// held against expected entry i. Both sides must therefore select the same commands in the same
// order: the master's first, then slave by slave.
struct Expected {
  unsigned long cmd, adp, ado, length;
};

// "#x1600" is read as hexadecimal, 5632, and text without the prefix as decimal. Empty text makes
// stoul throw, so a block lacking Cmd, Adp or Ado ends the test.
unsigned long eni_number(const std::string& text) {
  return text.rfind("#x", 0) == 0 ? std::stoul(text.substr(2), nullptr, 16) : std::stoul(text);
}

// Finds the first opening tag written without attributes; an absent one gives "". The 2 skips the
// angle brackets: for Cmd at offset 0 the content starts at 5.
std::string element(const std::string& block, const std::string& name) {
  const size_t a = block.find("<" + name + ">");
  if (a == std::string::npos) return "";
  const size_t from = a + name.size() + 2;
  return block.substr(from, block.find("</" + name + ">", from) - from);
}

// The init commands of the ENI text in document order, read without the
// reader: the master's of transition IP, then every slave's.
std::vector<Expected> eni_init_commands(const std::string& text) {
  std::vector<Expected> out;
  for (size_t at = text.find("<InitCmd>"); at != std::string::npos; at = text.find("<InitCmd>", at + 1)) {
    const std::string block = text.substr(at, text.find("</InitCmd>", at) - at);
    // No slave element opened at or before this position means the command belongs to the master.
    const bool inMaster = text.rfind("<Slave", at) == std::string::npos;
    // Slave commands are kept whatever their transition, just as the test collects them from the
    // loaded slaves.
    if (inMaster && block.find("<Transition>IP</Transition>") == std::string::npos) continue;
    const std::string data = element(block, "Data");
    // Data is hex text with two digits per byte, so "0A00" gives length 2 and a missing element
    // gives 0.
    out.push_back({eni_number(element(block, "Cmd")), eni_number(element(block, "Adp")),
                   eni_number(element(block, "Ado")), data.size() / 2});
  }
  return out;
}

// Base 0 takes both notations, so "0x88a4" and "34980" give the same value.
unsigned long number(const std::string& text) { return std::stoul(text, nullptr, 0); }

class EniFrames : public ravn::test::LibraryTest {};

TEST_F(EniFrames, TsharkDecodesTheInitCommandsAsTheEniGivesThem) {
  RAVN_REQUIRE_TSHARK();
  init("[QELMaster]\n");
  tagEcatMaster* master = nullptr;
  create("QELMaster", &master);
  ASSERT_NE(master, nullptr);
  ravn::test::TempDir dir;
  std::snprintf(master->DefaultFolder, sizeof master->DefaultFolder, "%s/", dir.path().c_str());
  ravn::test::FakeDriver driver(ravn::test::FakeDriver::Mode::Inline,
                                ravn::test::echo_responder([](uint8_t) { return uint16_t{1}; }));
  ASSERT_EQ(driver.connect(master), ECAT_S_OK);
  const std::string path = std::string(RAVN_FIXTURES_DIR) + "/eni/main_road.xml";
  ASSERT_EQ(EcatMasterInitFromFileA(master, path.c_str()), ECAT_S_OK);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<Expected> expected = eni_init_commands(text.str());

  std::vector<tagEcatCommand*> commands;
  // This mask has to pick the commands that the text reader keeps by "IP", or the counts below
  // differ.
  for (uint32_t i = 0; i < master->initCommandCount; ++i)
    if (EcatCommandInitIsAvaliableTransition(master->initCommands[i], 0x0102)) commands.push_back(master->initCommands[i]);
  for (uint16_t s = 0; s < master->slaveCount; ++s)
    for (uint16_t c = 0; c < master->slaves[s]->initCommands->count; ++c)
      commands.push_back(master->slaves[s]->initCommands->commands[c]);
  ASSERT_EQ(commands.size(), expected.size());

  const std::string capture = dir.file("init.pcap");
  {
    // The inner scope destroys the writer before tshark opens the capture.
    ravnsim::segment::pcap_writer writer;
    std::string error;
    ASSERT_TRUE(writer.open(capture, &error)) << error;
    uint64_t t = 1'000'000'000;
    for (tagEcatCommand* command : commands) {
      uint8_t frame[ECAT_FRAME_MAX_SIZE];
      uint32_t length = 0;
      uint16_t placed = 0;
      // One command per frame keeps capture rows and expected entries in step.
      ASSERT_EQ(EcatFrameBuildEthernetFrame(master, &command, 1, 0x80, frame, sizeof frame, &length, &placed),
                ECAT_S_OK);
      ASSERT_TRUE(writer.write(frame, length, t += 1000));
    }
  }
  EXPECT_EQ(ravn::test::tshark_unhealthy(capture), "");
  const auto rows = ravn::test::tshark_fields(capture, {"eth.type", "ecat.cmd", "ecat.adp", "ecat.ado",
                                                        "ecat.subframe.length"});
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("command " + std::to_string(i));
    // The checks below index columns 0 to 4, in the order the fields were requested.
    ASSERT_EQ(rows[i].size(), 5u);
    EXPECT_EQ(number(rows[i][0]), 0x88A4u);
    EXPECT_EQ(number(rows[i][1]), expected[i].cmd);
    EXPECT_EQ(number(rows[i][2]), expected[i].adp);
    EXPECT_EQ(number(rows[i][3]), expected[i].ado);
    EXPECT_EQ(number(rows[i][4]), expected[i].length);
  }
  // The driver is a local and is destroyed before the fixture's teardown, so the master must not
  // keep a pointer to it.
  master->driver = nullptr;
}

}  // namespace eni_frames_itest
}  // namespace
