// Board list, selectors and board information against the simulated driver.
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ravn/layout/bar.h"
#include "ravn/layout/driver.h"
#include "support/sim_dir.h"

namespace {
namespace board_list_itest {

using BoardList = SimDirTest;

// Lays out simulated boards in a directory of the test's own and checks what the library's board
// functions report about them. Most tests follow one path: create writes the files, the first
// library call builds the board list, and later calls work on a board_node taken from it. Some
// tests also open the same files through board_files and play the card while the library has them
// mapped. The list outlives a change of the directory, so tests that run several layouts call
// closeDevice before each new one.
TEST_F(BoardList, SelectorsPickTheOneMatchingBoard) {
  // Boards 0 and 1 share alias 3; board 3 has no readiness marker.
  create({board("SN-A", 3), board("SN-B", 3), board("SN-C", 5), board("SN-D", 7, false),
          board("SN-C", 9)});
  // "ID" selects by position, "AL" by alias, and other texts are compared with the whole serial,
  // so "SN" does not find "SN-A". Alias and serial succeed only if exactly one ready board
  // matches; position ignores the marker. Every miss, ambiguous or absent, gives 32771.
  struct Case {
    const char *selector;
    int result;
    const char *path;
  } cases[] = {
      {"ID0", 0, "/dev/ravnbus0"},
      {"ID1", 0, "/dev/ravnbus1"},
      {"ID3", 0, "/dev/ravnbus3"},  // not ready, still reachable by position
      {"ID5", 32771, nullptr},
      {"ID-1", 32771, nullptr},
      {"AL3", 32771, nullptr},  // ambiguous
      {"AL9", 0, "/dev/ravnbus4"},
      {"AL7", 32771, nullptr},  // only the board without the marker has it
      {"AL12", 32771, nullptr},
      {"SN-A", 0, "/dev/ravnbus0"},
      {"SN-C", 32771, nullptr},  // two boards carry it
      {"SN-D", 32771, nullptr},
      {"SN", 32771, nullptr},
      {"", 32771, nullptr},
  };
  for (const Case &c : cases) {
    board_node node;
    // Filling the node with garbage shows that the fields checked below, such as the null next
    // pointer, are really set by the call.
    std::memset(&node, 0xEE, sizeof node);
    EXPECT_EQ(getBoardHandle(c.selector, &node), c.result) << c.selector;
    if (c.result == 0) {
      EXPECT_STREQ(node.path, c.path) << c.selector;
      EXPECT_EQ(node.next, nullptr);
      EXPECT_NE(node.vBarPtr[1], nullptr);
      EXPECT_NE(node.vBarPtr[2], nullptr);
    }
  }
}

TEST_F(BoardList, BoardInfoFromTheConfigurationBlock) {
  ravnsim::board_spec spec = board("SER-0042", 11);
  spec.card_name = "RAVN-TEST";
  spec.fw_version = "1.12.3";
  spec.fpga_version = 0x20240501;
  spec.channel_count = 1;
  create({board("SN-A", 0), spec, board("SN-X", 2, false)}, "2.1.7");

  DRIVER_INFO drv{};
  ASSERT_EQ(getDriverInfo(&drv), 0);
  EXPECT_STREQ(drv.driver_version, "2.1.7");
  EXPECT_EQ(drv.board_count, 3u);

  BOARD_INFO info{};
  ASSERT_EQ(getBoardInfoByIndex(1, &info), 0);
  EXPECT_STREQ(info.name, "RAVN-TEST");
  EXPECT_STREQ(info.version, "1.12.3");
  EXPECT_STREQ(info.serial, "SER-0042");
  EXPECT_EQ(info.alias, 11);
  EXPECT_EQ(info.channel_count, 1);
  EXPECT_EQ(info.fpga_version, 0x20240501u);

  // The codes tell two cases apart: board 2 exists but is not ready, while 3 and -1 lie outside
  // the three boards.
  EXPECT_EQ(getBoardInfoByIndex(2, &info), 32771);  // no readiness marker
  EXPECT_EQ(getBoardInfoByIndex(3, &info), 80019);
  EXPECT_EQ(getBoardInfoByIndex(-1, &info), 80019);

  board_node node{};
  ASSERT_EQ(getBoardHandle("ID1", &node), 0);
  EXPECT_EQ(getBoardAliasByBoardHandle(&node), 11);
  // The rotary switch is read live.
  auto files = ravnsim::board_files::open(dir_, 1);
  ASSERT_TRUE(files);
  // This mapping and the one behind node share one file, so the store shows through the handle
  // taken earlier. The selector AL4 finds the board too, although the switch said 11 when the list
  // was built.
  files->set_alias(4);
  EXPECT_EQ(getBoardAliasByBoardHandle(&node), 4);
  EXPECT_EQ(getBoardHandle("AL4", &node), 0);
}

TEST_F(BoardList, CardTextsFillingTheirFieldAreCutNotOverrun) {
  create({board("SN-A", 0)});
  auto files = ravnsim::board_files::open(dir_, 0);
  ASSERT_TRUE(files);
  // create_boards always leaves a terminating zero in these fields, so they are filled to the last
  // byte here through the mapping. The library has to add its own zero, which leaves 31 characters
  // of the text.
  std::memset(files->config()->serial, 'S', sizeof files->config()->serial);
  std::memset(files->config()->name, 'N', sizeof files->config()->name);
  BOARD_INFO info{};
  ASSERT_EQ(getBoardInfoByIndex(0, &info), 0);
  EXPECT_EQ(std::string(info.serial), std::string(31, 'S'));
  EXPECT_EQ(std::string(info.name), std::string(31, 'N'));
}

TEST_F(BoardList, WithoutManagementNodeEveryUserReportsOne) {
  // Empty directory: no driver file, so "/dev/ravnbus" cannot be opened.
  DRIVER_INFO drv{};
  board_node node{};
  BOARD_INFO info{};
  // Each of these calls may be the first to need the driver, so each must report the missing node
  // itself instead of relying on an earlier initDevice.
  EXPECT_EQ(getDriverInfo(&drv), 1);
  EXPECT_EQ(getBoardHandle("ID0", &node), 1);
  EXPECT_EQ(getBoardInfoByIndex(0, &info), 1);
  EXPECT_EQ(initDevice(), 1);
  // Once the driver appears the list is built.
  create({board("SN-A", 0)});
  // The failures above must not be remembered: the same call now succeeds without a closeDevice in
  // between.
  EXPECT_EQ(initDevice(), 0);
  EXPECT_EQ(getBoardHandle("ID0", &node), 0);
}

// A board number outside 0-15 would index outside the shared segments.
TEST_F(BoardList, BoardNumbersComeFromTheNameAndStayInRange) {
  // Building the list stops at the first refused name and keeps the boards before it. With
  // ravnbus3, ravnbus16 and ravnbus4 the result is 1 and only board 3 is listed; ravnbus4 is not
  // reached, although its number would be valid.
  struct Case {
    std::vector<std::string> names;
    int init_result;
    std::vector<int> board_numbers;  // of the boards that made it into the list
  } cases[] = {
      {{"ravnbus0", "ravnbus1"}, 0, {0, 1}},
      {{"ravnbus12", "ravnbus15"}, 0, {12, 15}},
      {{"ravnbus3", "ravnbus16", "ravnbus4"}, 1, {3}},
      {{"ravnbus", "ravnbus1"}, 1, {}},
      {{"ravnbus7", "card7"}, 1, {7}},     // second one would share board 7's locks
      {{"ravnbus1", "ravnbus11"}, 0, {1, 11}},
      {{"ravnbus100"}, 1, {}},
  };
  for (const Case &c : cases) {
    std::vector<ravnsim::board_spec> specs;
    for (const std::string &name : c.names) {
      specs.push_back(board("S" + name, static_cast<uint32_t>(specs.size())));
      specs.back().node_name = name;
    }
    // Drops the list of the previous case; otherwise initDevice would not have to look at the new
    // names.
    closeDevice();
    create(specs);
    EXPECT_EQ(initDevice(), c.init_result) << c.names[0];
    std::vector<int> numbers;
    board_node node{};
    // Walks the positions until a lookup fails, so numbers follows the order of the list: position
    // 0 can be board 12.
    for (int i = 0; getBoardHandle(("ID" + std::to_string(i)).c_str(), &node) == 0; ++i)
      numbers.push_back(node.board_no);
    EXPECT_EQ(numbers, c.board_numbers) << c.names[0];
  }
}

TEST_F(BoardList, FirstCallsFromManyThreadsBuildTheListOnce) {
  create({board("SN-A", 0), board("SN-B", 1), board("SN-C", 2)});
  // Holds the threads back until all eight exist, so that their first calls overlap as much as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      EXPECT_EQ(initDevice(), 0);
    });
  go = true;
  for (auto &t : threads) t.join();
  board_node node{};
  EXPECT_EQ(getBoardHandle("ID2", &node), 0);
  // A list built twice would have more than three entries, and ID3 would then find one.
  EXPECT_EQ(getBoardHandle("ID3", &node), 32771);
}

TEST_F(BoardList, BarPointersAreCachedAndReleased) {
  create({board("SN-A", 0)});
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID0", &node), 0);
  // Asking for a BAR that is already mapped gives back the pointer stored in the node.
  EXPECT_EQ(getBarPtr(2, &node), node.vBarPtr[2]);
  EXPECT_EQ(node.bar_size[2], ravnsim::SIM_BAR2_SIZE);
  EXPECT_EQ(getBarPtr(3, &node), nullptr);  // the board has no BAR3
  EXPECT_EQ(getBarPtr(6, &node), nullptr);

  // The result is 0 when a mapping was released, 1 when there was none left to release, and 2
  // further down for a node that is not in the list.
  EXPECT_EQ(releaBarPtr(&node, 0), 0);
  EXPECT_EQ(releaBarPtr(&node, 0), 1);
  EXPECT_NE(getBarPtr(0, &node), nullptr);  // mapped again on demand

  // Path and descriptor are both changed, so that the copy matches no listed board by either of
  // them.
  board_node stranger = node;
  std::strcpy(stranger.path, "/dev/elsewhere9");
  stranger.fd = -5;
  EXPECT_EQ(releaBarPtr(&stranger, 0), 2);
  EXPECT_EQ(getBarPtr(1, &stranger), nullptr);

  // The mapping is the board's card memory: what the card writes, the host reads.
  auto files = ravnsim::board_files::open(dir_, 0);
  ASSERT_TRUE(files);
  // Written through the card's own mapping and read through the pointer the library handed out; no
  // call lies between the two.
  files->bar(2)[0x1234] = 0x5A;
  EXPECT_EQ(static_cast<uint8_t *>(node.vBarPtr[2])[0x1234], 0x5A);
}

TEST_F(BoardList, SmallOrMissingBarsAreRefusedNotRead) {
  ravnsim::board_spec small = board("SN-S", 0);
  // create_boards skips the register writes for so short a BAR1 but still marks the configuration
  // block in BAR2 ready. The refusal therefore comes from the size of BAR1, not from a missing
  // marker.
  small.bar_size[1] = 16;    // too small for the rotary switch word
  create({small, board("SN-B", 1)});
  BOARD_INFO info{};
  EXPECT_EQ(getBoardInfoByIndex(0, &info), 32771);
  EXPECT_EQ(getBoardInfoByIndex(1, &info), 0);
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID1", &node), 0);
  // Clears the pointer in this copy only. The information call then reports 32771, while the alias
  // call, whose result is the alias itself, uses -1.
  node.vBarPtr[1] = nullptr;
  EXPECT_EQ(getBoardInfoByBoardHandle(&node, &info), 32771);
  EXPECT_EQ(getBoardAliasByBoardHandle(&node), -1);
  EXPECT_EQ(getBoardInfoByBoardHandle(nullptr, &info), 32771);
}

TEST_F(BoardList, DmaCopiesGoThroughBar2) {
  create({board("SN-A", 0)}, "1.2.0");
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID0", &node), 0);
  EXPECT_EQ(CDMA_IsEnable(), 1);  // 1.2 is above 1.1

  std::vector<uint8_t> out(3000), in(3000);
  // The values wrap at 256: byte 36 is 252 and byte 37 is 259 - 256 = 3. As 7 is odd, the pattern
  // repeats only after 256 bytes, so data shifted by a smaller distance would not compare equal.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(CDMA_WriteDataToDevice(node.fd, 0x2000, out.data(), 3000, 100), 0);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t *>(node.vBarPtr[2]) + 0x2000, out.data(), 3000), 0);
  EXPECT_EQ(CDMA_ReadDataFromDevice(node.fd, 0x2000, in.data(), 3000, 100), 0);
  EXPECT_EQ(in, out);
  // A length of zero succeeds even without a buffer.
  EXPECT_EQ(CDMA_ReadDataFromDevice(node.fd, 0, nullptr, 0, 100), 0);
  // Eleven bytes from ten before the end reach one byte past BAR2, the smallest overrun there is.
  EXPECT_NE(CDMA_ReadDataFromDevice(node.fd, ravnsim::SIM_BAR2_SIZE - 10, in.data(), 11, 100), 0);

  uint8_t record[sizeof(dma_info_req)];
  // The pattern makes the zero expected in record[0] proof that the call wrote to the record.
  std::memset(record, 0xCC, sizeof record);
  EXPECT_EQ(CDMA_ReadConfigure(node.fd, record), 0);
  EXPECT_EQ(record[0], 0);
}

// What the board list prints when something is missing: texts and colours as other
// programs and their users know them. Source lines are shown as "(N)".
TEST_F(BoardList, FailureMessages) {
  const std::string red = "\033[31m", yellow = "\033[33m", reset = "\033[0m";
  auto two_boards = [this] {
    create({board("SN-A", 0), board("SN-B", 1, false)});
    ASSERT_EQ(initDevice(), 0);
  };
  auto node0 = [] {
    board_node node{};
    EXPECT_EQ(getBoardHandle("ID0", &node), 0);
    return node;
  };
  // setup brings the directory and the list into the wanted state and call provokes the message.
  // They are separate because only the output of call is captured and compared, standard output
  // and standard error each on its own.
  struct Case {
    const char *what;
    std::function<void()> setup, call;
    std::string out, err;
  } cases[] = {
      {"no management node", [] {}, [] { DRIVER_INFO d; EXPECT_EQ(getDriverInfo(&d), 1); },
       red + "GetBoardCount(N): open /dev/ravnbus failed! please check pci.\n" + reset,
       "open /dev/ravnbus failed! please check pci.: No such file or directory\n"},
      {"board node cannot be opened",
       [this] {
         create({board("SN-A", 0)});
         // The driver file still counts one board, but its node cannot be opened without the irq
         // file.
         std::filesystem::remove(dir_ + "/board0.irq");
       },
       [] { EXPECT_EQ(initDevice(), 1); },
       red + "InitBoardNodeDataByIndex(N): open /dev/ravnbus0 failed! please check pci.\n" + reset,
       "open /dev/ravnbus0 failed! please check pci.: Input/output error\n"},
      {"configuration block not ready", two_boards,
       [] { BOARD_INFO i; EXPECT_EQ(getBoardInfoByIndex(1, &i), 32771); },
       yellow + "getBoardInfoByBoardHandle(N): bar2->config.magic != BAR_CONFIG_DONE_MAGIC\n" +
           reset,
       ""},
      {"BARs not mapped", two_boards,
       [&] {
         board_node node = node0();
         node.vBarPtr[1] = nullptr;
         BOARD_INFO i;
         EXPECT_EQ(getBoardInfoByBoardHandle(&node, &i), 32771);
       },
       red + "getBoardInfoByBoardHandle(N): vBarPtr[1],vBarPtr[1] is nul.\n" + reset, ""},
      {"node not in the list", two_boards,
       [&] {
         board_node node = node0();
         std::strcpy(node.path, "/dev/elsewhere9");
         node.fd = -5;
         EXPECT_EQ(getBarPtr(1, &node), nullptr);
       },
       "INF: getBarPtr<114>: type err: 2 dev:/dev/elsewhere9\n", ""},
      {"BAR cannot be mapped", two_boards,
       [&] {
         board_node node = node0();
         EXPECT_EQ(getBarPtr(3, &node), nullptr);
       },
       yellow + "getBarPtr(N): mmap /dev/ravnbus0:bar3 failed! please check params.(0)\n" + reset,
       ""},
      {"DMA request refused", two_boards,
       [&] {
         uint8_t b[16];
         EXPECT_EQ(CDMA_ReadDataFromDevice(node0().fd, ravnsim::SIM_BAR2_SIZE - 8, b, 16, 10),
                   EINVAL);
       },
       "IOCTL_CTRL_COPY fail.[22]\r\n", ""},
      {"DMA information refused", two_boards,
       [] {
         uint8_t record[sizeof(dma_info_req)];
         EXPECT_EQ(CDMA_ReadConfigure(-1, record), -1);
       },
       "IOCTL_CDMA_INFO fail.[-1]\r\n", ""},
  };
  // Matches only digits in round brackets followed by a colon and a space: "getBarPtr(210): "
  // becomes "getBarPtr(N): ". The "(0)" that ends the mmap message and the "<114>" do not match
  // and are compared literally.
  const std::regex line("\\(\\d+\\): ");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    closeDevice();
    // Each case starts from an empty directory, so no file of an earlier case can hide the failure
    // it is meant to provoke.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    c.setup();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    c.call();
    // Text still in the stdio buffer has to reach the captured stream before that is read back.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::regex_replace(out, line, "(N): "), c.out);
    EXPECT_EQ(err, c.err);
  }
}

// Major and minor number decide: 1.1.9 is still off, 1.2.0 and 2.0.0 are on. A text without all
// three numbers counts as off, so "1.2" gives 0 where "1.2.0" gives 1.
TEST_F(BoardList, DmaIsEnabledOnlyAboveDriverOneDotOne) {
  struct Case {
    const char *version;
    int enabled;
  } cases[] = {{"1.1.9", 0}, {"1.2.0", 1}, {"0.9.0", 0}, {"2.0.0", 1}, {"1.2", 0}, {"abc", 0}};
  for (const Case &c : cases) {
    closeDevice();
    create({board("SN-A", 0)}, c.version);
    EXPECT_EQ(CDMA_IsEnable(), c.enabled) << c.version;
  }
}

}  // namespace board_list_itest
}  // namespace
