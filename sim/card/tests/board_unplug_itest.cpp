// The stand-in's alias and unplug controls, and the socket relay's record of
// host-to-card entries, through the text control interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/board_env.h"
#include "ravn/api_ecat.h"
#include "ravn/api_sock.h"
#include "ravnsim/card_control.h"
#include "socket_relay.h"

namespace {
namespace board_unplug_itest {

using boardtest::board_env;
using ravnsim::card::control_execute;

// Sends text commands to the simulated card through control_execute and checks what they did from
// the host side, through board and channel handles opened on the same card. The board tests need
// two boards, so that ID1 can be changed while ID0 stays as a reference. The relay test posts data
// on a channel and then asks the card which entries arrived. The relay has to exist before the
// post and must still be alive when the record is read.
TEST(BoardControl, AliasTurnsTheSwitch) {
  board_env env;
  env.start(boardtest::boards(2));
  BOARD_HANDLE b = nullptr;
  ASSERT_EQ(BoardOpen(&b, "ID1"), 0);
  EXPECT_EQ(control_execute(*env.card, "alias 1 7"), "ok\n");
  int alias = -1;
  ASSERT_EQ(BoardGetInfo_Alias(b, &alias), 0);
  EXPECT_EQ(alias, 7);
  // Board 1 has just taken the value 7. These rows fail on the value 16, a board beyond the two
  // started, a missing value and a board that is no number.
  for (const char *bad : {"alias 1 16", "alias 2 3", "alias 1", "alias x 1"})
    EXPECT_EQ(control_execute(*env.card, bad).rfind("err ", 0), 0u) << bad;
  BoardClose(b);
}

TEST(BoardControl, UnpluggedBoardReadsAllOnesAndNothingWritesIt) {
  board_env env;
  env.start(boardtest::boards(2));
  BOARD_HANDLE b = nullptr;
  ASSERT_EQ(BoardOpen(&b, "ID1"), 0);
  // The version check passes before the unplug, so the later failure of the same call comes from
  // the unplug itself.
  ASSERT_EQ(BoardCheckVersion(b, 0), 0);
  EXPECT_EQ(control_execute(*env.card, "unplug 1"), "ok\n");
  EXPECT_TRUE(env.card->unplugged(1));
  int alias = -1;
  ASSERT_EQ(BoardGetInfo_Alias(b, &alias), 0);
  // The call still returns 0 on the unplugged board. The preset -1 shows that the 0 was written by
  // it.
  EXPECT_EQ(alias, 0);
  EXPECT_NE(BoardCheckVersion(b, 0), 0);
  // Heartbeat and reset watcher leave it alone: it still reads all ones later.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (unsigned n = 0; n < ravnsim::SIM_BARS; ++n) {
    const uint8_t *p = env.files(1).bar(n);
    size_t ones = 0;
    for (size_t i = 0; i < env.files(1).bar_size(n); ++i)
      ones += p[i] == 0xFF;
    // Comparing the count with the full BAR size makes a single byte other than 0xFF fail the
    // test.
    EXPECT_EQ(ones, env.files(1).bar_size(n)) << "BAR" << n;
  }
  // The other board is unaffected.
  BOARD_HANDLE other = nullptr;
  ASSERT_EQ(BoardOpen(&other, "ID0"), 0);
  EXPECT_EQ(BoardCheckVersion(other, 0), 0);
  BoardClose(other);
  BoardClose(b);
}

TEST(BoardControl, SocketCapturesRecordHostEntries) {
  board_env env;
  env.start(boardtest::boards(1));
  std::string error;
  auto relay = ravnsim::card::socket_relay::start(env.ch(0, 0), 1, &error);
  ASSERT_TRUE(relay) << error;
  ECAT_HANDLE h = nullptr;
  ASSERT_EQ(EcatOpenEx(&h, "ID0", 0, 1), 0);
  std::vector<uint8_t> data(1100);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i);
  // The 1100 bytes travel as two entries, 1024 and 76. The pattern repeats every 256 bytes, so
  // byte 1024 is 0 again and both entries show the same first 32 bytes.
  ASSERT_EQ(_EcatSockClientPostData(h, 4, SOCK_CMD_READ, data.data(), 1100), 0);
  ASSERT_EQ(_EcatSockClientPostData(h, 4, SOCK_CMD_CLOSE, nullptr, 0), 0);
  std::string answer;
  // The relay records in its own time, so poll for up to 500 times 5 ms. Four line ends mean three
  // entries plus the closing ok.
  for (int i = 0; i < 500 && std::count(answer.begin(), answer.end(), '\n') < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    answer = control_execute(*env.card, "sock-captures 0 0");
  }
  EXPECT_EQ(answer,
            "4 1 1024 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
            "4 1 76 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
            "4 3 0 -\n"
            "ok\n");
  EXPECT_EQ(control_execute(*env.card, "clear-sock-captures 0 0"), "ok\n");
  EXPECT_EQ(control_execute(*env.card, "sock-captures 0 0"), "ok\n");
  // With the relay gone the query is an error, unlike the bare ok that an emptied record gives.
  relay.reset();
  EXPECT_EQ(control_execute(*env.card, "sock-captures 0 0"), "err no socket relay on this channel\n");
  EcatClose(h);
}

}  // namespace board_unplug_itest
}  // namespace
