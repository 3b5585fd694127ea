// The local road against cardsimd as a process of its own: the example
// program end to end, and the card's control commands seen through "ecm".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>

#include "ecm.h"
#include "ravn/api_board.h"
#include "ravn/mivo.h"
#include "support/daemon_process.h"
#include "support/run_command.h"

using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {
namespace mivo_road_itest {

using remote_test::read_all;
using remote_test::run;

TEST(MivoRoad, LocalExampleRunsTheWholeRoad) {
  daemon_process card;
  ASSERT_TRUE(card.ready());
  ASSERT_EQ(card.ctl("loopback 0 0 on"), "ok\n");

  const fs::path work = fs::path(card.dir()) / "work";
  fs::create_directory(work);
  const std::string image =
      "RAVNFW\x01\x02<board_support_list>OTHER.1CH|RAVN-PCIE-2CH.2CH</board_support_list>payload";
  std::ofstream(work / "fw.bin", std::ios::binary) << image;

  int status = -1;
  const std::string out = run("cd '" + work.string() + "' && '" MIVO_LOCAL_PATH "' '" RAVN_FIXTURES
                              "/eni/main_road.xml' fw.bin",
                              &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("board RAVN-PCIE-2CH id 8171 29664 library "));
  EXPECT_THAT(out, HasSubstr("firmware 1.12.12[cardsim 1.12.12 stand-] alias 0 channels 2\n"));
  EXPECT_THAT(out, HasSubstr("progress 100/100 state 1 error 0\n"));
  EXPECT_THAT(out, HasSubstr("host status 0: ready 1"));
  EXPECT_THAT(out, HasSubstr("kind 1: counter 4660 came back"));
  EXPECT_THAT(out, HasSubstr("kind 2: counter 22136 came back"));
  EXPECT_THAT(out, HasSubstr("slave 3 vendor id: 0 0x0A5A\n"));
  EXPECT_THAT(out, HasSubstr("diagnose 0: 4 slaves\n"));
  for (int i = 0; i < 4; ++i)
    EXPECT_THAT(out, HasSubstr("  slave " + std::to_string(i) + ": address " +
                               std::to_string(1001 + i) + " state 0x3 error 0\n"));
  EXPECT_THAT(out, HasSubstr("link 1\n"));
  EXPECT_THAT(out, HasSubstr("\"support_multi_frames\":1,\n    \"support_s2s\":1,\n"));
  EXPECT_THAT(out, HasSubstr("fw.bin support:OTHER.1CH|RAVN-PCIE-2CH.2CH\r\n"
                             "board info:RAVN-PCIE-2CH.2CH\r\nfirmware support.\r\n"));
  EXPECT_THAT(out, HasSubstr("uninit 0, close 0\n"));

  // The progress rose to 100 before the final report.
  std::istringstream lines(out);
  std::string line;
  int previous = -1;
  while (std::getline(lines, line)) {
    unsigned done = 0, total = 0;
    int state = -1;
    if (std::sscanf(line.c_str(), "progress %u/%u state %d", &done, &total, &state) == 3 &&
        state == 0 && total == 100) {
      EXPECT_GE(static_cast<int>(done), previous);
      previous = static_cast<int>(done);
    }
  }
  EXPECT_EQ(previous, 100);

  // Only the image is left in the working directory; the card took it once.
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
  EXPECT_EQ(read_all(fs::path(card.dir()) / "card/board0/ch0/updateFile"), image);
}

uint64_t fake_now = 0;
uint64_t fake_clock() { return fake_now; }

// The heartbeat moves again within a few seconds of real time.
bool eventually_link(__MIVO_IMPL *h) {
  for (int i = 0; i < 500; ++i) {
    MIVO_LINK_STATUS link{};
    if (MIVO_LinkGetStatus(h, &link) == 0 && link.link == 1)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(MivoRoad, CardControlsReachTheBackEnd) {
  daemon_process card;
  ASSERT_TRUE(card.ready());
  __MIVO_IMPL *h = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(MIVO_Open("ecm=alias(0);", 0, &h), 0);
  ASSERT_EQ(MIVO_Init(h, RAVN_FIXTURES "/eni/main_road.xml", nullptr, nullptr), 0);
  testing::internal::GetCapturedStdout();

  // One slave out of OP after the run set all to OP.
  EXPECT_EQ(card.ctl("slave-state 0 0 2 4"), "ok\n");
  MIVO_SLAVE_STATUS st{};
  EXPECT_EQ(MIVO_SlaveGetStatus(h, 2, &st), 0);
  EXPECT_EQ(st.state, 2u);
  EXPECT_EQ(MIVO_SlaveGetStatus(h, 1, &st), 0);
  EXPECT_EQ(st.state, 3u);
  EXPECT_EQ(card.ctl("slave-state 0 0 9 4").substr(0, 3), "err");
  EXPECT_EQ(card.ctl("slave-state 0 0 2 16").substr(0, 3), "err");

  // A stopped heartbeat makes the card look dead once the window has passed.
  // The counter must have moved since the open read it, however loaded the
  // machine: read after the open, it is at least the open's value.
  BOARD_HANDLE board = nullptr;
  ASSERT_EQ(BoardOpen(&board, "AL0"), 0);
  uint32_t at_open = 0, beat = 0;
  ASSERT_EQ(BoardHeardCnt(board, 0, &at_open), 0);
  for (int i = 0; i < 3000 && BoardHeardCnt(board, 0, &beat) == 0 && beat == at_open; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(beat, at_open);
  BoardClose(board);
  fake_now = 1;
  mivo_ecm_set_clock(fake_clock);
  EXPECT_EQ(card.ctl("heartbeat 0 stop"), "ok\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  MIVO_LINK_STATUS link{};
  EXPECT_EQ(MIVO_LinkGetStatus(h, &link), 0);  // the change since open, seen now
  EXPECT_EQ(link.link, 1u);
  fake_now += 2000000001ull;
  EXPECT_EQ(MIVO_LinkGetStatus(h, &link), 0);
  EXPECT_EQ(link.link, 0u);
  EXPECT_EQ(card.ctl("heartbeat 0 run"), "ok\n");
  EXPECT_TRUE(eventually_link(h));
  mivo_ecm_set_clock(nullptr);
  EXPECT_EQ(card.ctl("heartbeat 1 stop").substr(0, 3), "err");
  EXPECT_EQ(card.ctl("heartbeat 0 pause").substr(0, 3), "err");

  // An announced version the library refuses: only while the bus is stopped.
  EXPECT_EQ(card.ctl("pdo-version 0 0 5").substr(0, 3), "err");
  EXPECT_EQ(MIVO_Uninit(h), 0);
  EXPECT_EQ(card.ctl("pdo-version 0 0 5"), "ok\n");
  EXPECT_EQ(MIVO_Close(h), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(MIVO_Open("ecm=alias(0);", 0, &h), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("SDK versions match!\r\n"));
  EXPECT_EQ(MIVO_Uninit(h), 20000059);
  EXPECT_EQ(MIVO_Close(h), 20000059);
  EXPECT_EQ(card.ctl("pdo-version 0 0 6"), "ok\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(MIVO_Open("ecm=alias(0);", 0, &h), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(MIVO_Close(h), 0);
}

}  // namespace mivo_road_itest
}  // namespace
