// The firmware update run as `cardtool update` against an in-process card with
// one board (alias 3, identity "RAVN-PCIE-2CH.2CH"): the size limits, -f, the
// support list and the identity check, and what reaches the card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_runner.h"
#include "ravnsim/board_side.h"
#include "ravnsim/card_control.h"
#include "sim_card.h"

namespace {
namespace update_itest {

using tooltest::board;

// Runs the cardtool program as a child process and checks its output, its exit status and what
// arrived at the simulated card. The fixture owns the card and its folder; each test writes an
// image there, may set the board's identity or a fault, runs the tool and reads the card's record
// back. The record's update count tells a refused image from a written one, since a refusal must
// leave it unchanged. The expected status is 0 for a written image, 1 for a refused or failed
// update and 2 for a wrong command line.
const std::string HELP =
    "fwloader 1.0.0:\r\n Usage:\r\n program: ./program\r\n params: update <alias> <BOOT.bin> [-f]\r\n\r\n"
    "           alias          pcie card alias\r\n           BOOT.bin       firmware name\r\n"
    "           -f             --force\r\n                   (optional)force update\r\n\r\n";

// The explicit lengths carry the zero bytes into the image; without them the first literal would
// end after six bytes and the last would be empty.
std::string with_list(const std::string &list) {
  return std::string("BOOT\x01\x02\x00image", 11) + "<board_support_list>" + list +
         "</board_support_list>" + std::string("\x00\xFF tail", 6);
}

// googletest builds a new fixture for each test, so every test starts with a fresh card and an
// update count of 0.
class Update : public testing::Test {
 protected:
  // The temporary stream is closed at the end of its statement, so the file is complete before the
  // tool opens it. Calls with the same name overwrite the earlier image.
  std::string image(const std::string &bytes, const std::string &name = "img.bin") {
    const std::string path = card_.dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  tooltest::run_result update(std::vector<std::string> args) {
    args.insert(args.begin(), "update");
    return tooltest::run_program(CARDTOOL_PATH, "cardtool", args);
  }
  // The card side addresses the board by its index 0, while the tool's command line names it by
  // alias 3.
  ravnsim::card::board_record card_record() {
    return ravnsim::card::board_side::of(*card_.card)->record(0);
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void identity(const std::string &model, const std::string &variant) {
    ASSERT_TRUE(ravnsim::card::board_side::of(*card_.card)->set_identity(0, model, variant));
  }
  void control(const std::string &line) {
    ASSERT_EQ(ravnsim::card::control_execute(*card_.card, line), "ok\n");
  }

  tooltest::sim_card card_{{board(3, 2)}};
};

TEST_F(Update, WritesAnImageThatNamesTheBoard) {
  const std::string bytes = with_list("OTHER.1|RAVN-PCIE-2CH.2CH");
  const std::string path = image(bytes);
  const auto r = update({"3", path});
  EXPECT_EQ(r.out, path + " support:OTHER.1|RAVN-PCIE-2CH.2CH\r\nboard info:RAVN-PCIE-2CH.2CH\r\n"
                          "firmware support.\r\nBoardUpdate success.\r\n");
  EXPECT_EQ(r.status, 0);
  const auto rec = card_record();
  EXPECT_EQ(rec.updates, 1u);
  // Comparing every byte shows that the whole file arrives, including the bytes around the list
  // and the zeros among them.
  EXPECT_EQ(std::string(rec.last_update.begin(), rec.last_update.end()), bytes);
}

// Identity against list: exact length and bytes, without and with -f.
TEST_F(Update, SupportListMatching) {
  struct row {
    const char *list;
    const char *model;
    const char *variant;
    bool supported;
  };
  // The identity is model, dot, variant, and must equal one whole entry between the bars. "B.20"
  // and "B." therefore miss "B.2", and the entry "B.2 " fails because its space is not trimmed. An
  // empty entry beside a bar does no harm.
  const row rows[] = {
      {"A.1|B.2", "B", "2", true},       {"A.1|B.2", "B", "20", false},
      {"A.1|B.2", "B", "", false},       {"B.2", "B", "2", true},
      {"", "B", "2", false},             {"B.2|", "B", "2", true},
      {"|B.2", "B", "2", true},          {"B.2 |A.1", "B", "2", false},
  };
  // One card serves all rows, so the count runs on. Each row adds exactly one update: a supported
  // image at the first run, a refused one only at the second run with -f.
  uint32_t updates = 0;
  for (const row &w : rows) {
    identity(w.model, w.variant);
    const std::string path = image(with_list(w.list));
    const std::string head = path + " support:" + w.list + "\r\nboard info:" + w.model + "." +
                             w.variant + "\r\n";
    auto r = update({"3", path});
    if (w.supported) {
      EXPECT_EQ(r.out, head + "firmware support.\r\nBoardUpdate success.\r\n") << w.list;
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(card_record().updates, ++updates) << w.list;
      continue;
    }
    EXPECT_EQ(r.out, head + "firmware not support.\r\n") << w.list << " / " << w.variant;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(card_record().updates, updates) << "refused, not written";
    // With -f the verdict is still printed as not supported, but the image is written and the
    // status is 0.
    r = update({"3", path, "-f"});
    EXPECT_EQ(r.out, head + "firmware not support.\r\nBoardUpdate success.\r\n") << w.list;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(card_record().updates, ++updates);
  }
}

// Images without a usable list: the format error and the help, -f goes on.
TEST_F(Update, ImagesWithoutAList) {
  // In order: no tags, tags in reverse, no end tag, only a start tag, and a list of 256 + 1 + 17 =
  // 274 characters, which is too long although it names the board.
  const std::string cases[] = {
      std::string("no list here at all"),
      "</board_support_list>RAVN-PCIE-2CH.2CH<board_support_list>",
      "<board_support_list>RAVN-PCIE-2CH.2CH",
      "prefix <board_support_list>",
      "<board_support_list>" + std::string(256, 'x') + "|RAVN-PCIE-2CH.2CH</board_support_list>",
  };
  uint32_t updates = 0;
  for (const std::string &bytes : cases) {
    const std::string path = image(bytes);
    auto r = update({"3", path});
    EXPECT_EQ(r.out, path + " format err.\r\nEcatGetSupportList failed.\r\n" + HELP) << bytes.substr(0, 40);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(card_record().updates, updates);
    r = update({"3", path, "-f"});
    EXPECT_EQ(r.out, path + " format err.\r\nEcatGetSupportList failed.\r\n"
                            "board info:RAVN-PCIE-2CH.2CH\r\nfirmware not support.\r\nBoardUpdate success.\r\n");
    EXPECT_EQ(card_record().updates, ++updates);
  }
  // 255 characters still fit the list.
  const std::string fits = std::string(237, 'x') + "|RAVN-PCIE-2CH.2CH";
  // 237 + 1 + 17 = 255. The board's name stands last, so a list cut short would no longer match.
  ASSERT_EQ(fits.size(), 255u);
  const auto r = update({"3", image(with_list(fits))});
  EXPECT_NE(r.out.find("firmware support.\r\n"), std::string::npos) << r.out;
}

// Binary images: the list is found behind zero bytes.
TEST_F(Update, ListBehindZeroBytes) {
  // A search that treats the image as a C string would stop at the very first byte.
  std::string bytes(4096, '\0');
  bytes += "<board_support_list>RAVN-PCIE-2CH.2CH</board_support_list>";
  bytes += std::string(100, '\0');
  const auto r = update({"3", image(bytes)});
  EXPECT_NE(r.out.find("support:RAVN-PCIE-2CH.2CH\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(card_record().last_update.size(), bytes.size());
}

// -f only as the exact fourth entry beginning "-f".
TEST_F(Update, ForceFlag) {
  // The list does not name the board, so a success can only come from the flag.
  const std::string path = image(with_list("OTHER.1"));
  struct row {
    std::vector<std::string> args;
    bool forced;
    int status;
  };
  // The help's -f and --force force; any other word after the image is refused
  // rather than dropped.
  const row rows[] = {
      {{"3", path, "-f"}, true, 0},       {{"3", path, "-force"}, true, 0}, {{"3", path, "--force"}, true, 0},
      {{"3", path, "x", "-f"}, false, 2}, {{"3", path, "-F"}, false, 2},    {{"3", path, "-x"}, false, 2},
  };
  for (const row &w : rows) {
    const auto r = update(w.args);
    EXPECT_EQ(r.out.find("BoardUpdate success.") != std::string::npos, w.forced) << w.args.back();
    EXPECT_EQ(r.status, w.status) << w.args.back();
  }
}

// The tool's limit: below 10 MiB, below 16 MiB with -f. The library's own 9 MiB
// limit then applies unless -f lifted it.
TEST_F(Update, SizeLimits) {
  std::string bytes = with_list("RAVN-PCIE-2CH.2CH");
  // Exactly 10 MiB (10 * 1024 * 1024), the first size refused without -f. The padding follows the
  // list, so the list stays intact.
  bytes.resize(10485760, '\0');
  const std::string path = image(bytes);
  auto r = update({"3", path});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "load firmware file failed.(-9999999)\r\n" + path +
                       ": not below the size limit of 10485760 bytes (10 MiB, 16 MiB with -f)\r\n");
  EXPECT_EQ(r.status, 1);
  bytes.resize(10485759);
  // One byte less passes the tool's own check and meets the library's limit instead, hence the
  // different message. The separate file name keeps the 10 MiB image for the forced run below.
  r = update({"3", image(bytes, "below.bin")});
  EXPECT_EQ(r.err, "BoardUpdate failed.(80010)\r\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(card_record().updates, 0u);
  r = update({"3", path, "-f"});
  EXPECT_NE(r.out.find("BoardUpdate success.\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(card_record().last_update.size(), 10485760u);
}

TEST_F(Update, BoardFileAndCardFailures) {
  const std::string path = image(with_list("RAVN-PCIE-2CH.2CH"));
  auto r = update({"3"});
  EXPECT_EQ(r.out, "");
  // For a wrong command line the help goes to standard error; after a failed check of the image or
  // board it goes to standard output.
  EXPECT_EQ(r.err, HELP + "cardtool: update needs <alias> <BOOT.bin>\n");
  EXPECT_EQ(r.status, 2);
  r = update({"16", path});
  EXPECT_EQ(r.err, "cardtool: alias must be a whole number from 0 to 15, not \"16\"\n");
  EXPECT_EQ(r.status, 2);
  // Alias 9 is within the range but has no board, so this is a failed open with status 1, unlike
  // 16, which is refused as an argument with status 2.
  r = update({"9", path});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "BoardOpen failed.(80004)\r\n");
  EXPECT_EQ(r.status, 1);
  r = update({"3", card_.dir + "/missing.bin"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "load firmware file failed.(-9999997)\r\n" + card_.dir +
                       "/missing.bin: No such file or directory\r\n");
  EXPECT_EQ(r.status, 1);

  // The identity record cannot be read: the help, or with -f empty texts.
  control("fault 0 0 low result cmd=38 result=32769");
  r = update({"3", path});
  EXPECT_EQ(r.out, path + " support:RAVN-PCIE-2CH.2CH\r\nBoardReadCrpInfo failed.\r\n" + HELP);
  EXPECT_EQ(r.status, 1);
  // The fault has to be set again because the previous run used it up; the last part below reads
  // the identity normally once more.
  control("fault 0 0 low result cmd=38 result=32769");
  r = update({"3", path, "-f"});
  // Model and variant are both empty, which leaves only the dot between them. That matches no
  // entry, yet -f still writes the image.
  EXPECT_EQ(r.out, path + " support:RAVN-PCIE-2CH.2CH\r\nBoardReadCrpInfo failed.\r\nboard info:.\r\n"
                          "firmware not support.\r\nBoardUpdate success.\r\n");
  EXPECT_EQ(r.status, 0);

  // The card refuses the update command.
  control("fault 0 0 low result cmd=33 result=32769");
  r = update({"3", path});
  EXPECT_EQ(r.out, path + " support:RAVN-PCIE-2CH.2CH\r\nboard info:RAVN-PCIE-2CH.2CH\r\n"
                          "firmware support.\r\n");
  // The result number given to the fault comes back as the tool's error number, after all checks
  // on the image have passed.
  EXPECT_EQ(r.err, "BoardUpdate failed.(32769)\r\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace update_itest
}  // namespace
