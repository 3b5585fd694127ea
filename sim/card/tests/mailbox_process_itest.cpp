// The host library against cardsimd running as its own process: tool
// exchanges, control from outside the daemon, and two host processes sharing
// one channel.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ravn/api_status.h"
#include "ravnsim/card_control.h"
#include "support/card_env.h"
#include "support/daemon_process.h"

using namespace ravnsim::card;
namespace fs = std::filesystem;

namespace {
namespace mailbox_process_itest {

// Runs cardsimd as a process of its own and works on it from two sides: the host library through
// an opened_channel, and text lines through the daemon's control. Each test starts its own daemon
// and waits for ready() before it opens a channel, because opened_channel connects while it is
// being constructed. What the card received comes back as text from the "captures" control line,
// and parse_captures turns each line into a capture_line. The parser reads the words in a fixed
// order, so a change to the reply format has to reach it.
struct capture_line {
  std::string ring;
  int cmd = 0, seq = 0, length = 0, header_ok = 0, ring_ok = 0;
  std::string payload;
};

// Stops at the closing "ok" line. Words are split at blanks, and a line that breaks off early
// leaves its remaining fields at zero or empty.
std::vector<capture_line> parse_captures(const std::string &text) {
  std::vector<capture_line> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line) && line != "ok") {
    std::istringstream w(line);
    capture_line c;
    w >> c.ring >> c.cmd >> c.seq >> c.length >> c.header_ok >> c.ring_ok >> c.payload;
    out.push_back(c);
  }
  return out;
}

// Members are initialised in declaration order, and status has to stay last: its initialiser calls
// open(), which uses node and mail.
struct opened_channel {
  board_node node{};
  std::unique_ptr<mail_channel> mail = std::make_unique<mail_channel>();
  cardtest::channel_handle handle;
  int status = open();
  int open() {
    const int st = getBoardHandle("ID0", &node);
    // The channel is opened only when the board was found; otherwise the board's status is the
    // result.
    return st != 0 ? st : mail_channel_open(mail.get(), &node, 0);
  }
  ECAT_HANDLE h() { return handle.get(0); }
};

std::string echo(mail_module &m, const std::string &text, int *status) {
  // For the text "0:7" the request is "echo 0:7", sent as 9 bytes with its terminating zero.
  const std::string req = "echo " + text;
  char buf[128] = {};
  uint32_t len = sizeof buf;
  *status = mailbox_query_ex(&m, MAIL_CMD_RUN_COMMAND, req.c_str(),
                             static_cast<uint32_t>(req.size() + 1), buf, &len, 5000, nullptr,
                             nullptr);
  // strnlen stops at len, so the reply need not end in a zero.
  return std::string(buf, strnlen(buf, len));
}

TEST(CardDaemon, PktSendAndControlFromOutside) {
  // Starting at 0xFFFFFFFE lets the few requests of this test cross the 32-bit wrap: the fifth one
  // runs at start + 4, which is 2.
  daemon_process d({"--unit", "256", "--mask", "7", "--start", "0xFFFFFFFE"});
  ASSERT_TRUE(d.ready());
  opened_channel c;
  ASSERT_EQ(c.status, 0);

  char text[64] = {};
  uint32_t len = sizeof text;
  ASSERT_EQ(pcie_pkt_send(c.h(), MAIL_CMD_FIRMWARE_COMPILE_MSG, nullptr, 0, text, &len), 0);
  EXPECT_STREQ(text, "cardsim 1.12.12 stand-in firmware");

  EXPECT_EQ(d.ctl("fault 0 0 high stale_first"), "ok\n");
  EXPECT_EQ(d.ctl("fault 0 0 high result cmd=19 result=0x8042 data=0700"), "ok\n");
  // One fault per request, in the order given.
  uint16_t count = 9;
  // len goes in by pointer, so it is set back to the two bytes of count before each request.
  len = 2;
  EXPECT_EQ(pcie_pkt_send(c.h(), MAIL_CMD_SLAVE_COUNT, nullptr, 0, &count, &len), 0);
  // count started at 9, so the 0 was written by the answer. The stale_first fault must not keep
  // the right answer from arriving.
  EXPECT_EQ(count, 0);
  len = 2;
  EXPECT_EQ(pcie_pkt_send(c.h(), MAIL_CMD_SLAVE_COUNT, nullptr, 0, &count, &len), 0x8042);
  // The data 0700 is the number 7 with its low byte first, and it reaches the caller even though
  // the status is an error.
  EXPECT_EQ(count, 7);

  EXPECT_EQ(d.ctl("pause 0 0 high"), "ok\n");
  len = 2;
  EXPECT_EQ(mailbox_query_ex(&c.mail->high, MAIL_CMD_SLAVE_COUNT, nullptr, 0, &count, &len, 30,
                             nullptr, nullptr),
            PCI_ERR_RECV_TIMEOUT);
  EXPECT_EQ(d.ctl("resume 0 0 high"), "ok\n");
  const uint32_t v = 5;
  // The request that timed out may still be answered after the resume; this exchange must not take
  // that late answer for its own.
  EXPECT_EQ(pcie_pkt_send(c.h(), MAIL_CMD_AUTO_CLEAR_SET, &v, 4, nullptr, nullptr), 0);

  const auto caps = parse_captures(d.ctl("captures 0 0"));
  // One capture for each of the five requests, the timed-out one included.
  ASSERT_EQ(caps.size(), 5u);
  EXPECT_EQ(caps[0].cmd, MAIL_CMD_FIRMWARE_COMPILE_MSG);
  EXPECT_EQ(caps[0].payload, "-");
  EXPECT_EQ(caps[4].cmd, MAIL_CMD_AUTO_CLEAR_SET);
  EXPECT_EQ(caps[4].payload, "05000000");
  for (const auto &k : caps) {
    EXPECT_EQ(k.ring, "high");
    EXPECT_EQ(k.header_ok, 1);
  }
  // The indices started 2 below 2^32 and have wrapped.
  EXPECT_EQ(caps[4].seq, 2);
  EXPECT_EQ(d.ctl("clear-captures 0 0"), "ok\n");
  EXPECT_EQ(d.ctl("captures 0 0"), "ok\n");

  // In turn an unknown fault kind, a board that does not exist, an unknown ring, a value that is
  // no number and an unknown word. rfind from position 0 matches only at the start of the reply.
  for (const char *bad : {"fault 0 0 high melt", "fault 3 0 high no_answer", "pause 0 0 middle",
                          "fault 0 0 low result result=x", "explode"})
    EXPECT_EQ(d.ctl(bad).rfind("err ", 0), 0u) << bad;
  // help lists the words, every one a word the control answers.
  const std::string help = d.ctl("help");
  EXPECT_EQ(help.rfind("words (B the board's index in the folder, not its alias", 0), 0u) << help;
  EXPECT_EQ(help.substr(help.size() - 3), "ok\n");
  for (const char *word : {"unplug B (no way back: restart cardsimd)", "log B C TEXT", "log-fifo B C simple",
                           "bus-status B C WORD|auto", "sock-captures B C"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(CardDaemon, TwoProcessesOnOneChannel) {
  daemon_process d;
  ASSERT_TRUE(d.ready());
  constexpr int kRounds = 200;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    if (kids[k] == 0) {
      // Opened after the fork, so each child has a channel of its own and shares the rings only
      // through the daemon.
      opened_channel c;
      int bad = c.status != 0;
      for (int i = 0; i < kRounds && !bad; ++i) {
        // Both use the low rings (the board mailbox), one also the high ones.
        const std::string text = std::to_string(k) + ":" + std::to_string(i);
        int st = 0;
        bad |= echo(c.mail->low, text, &st) != text || st != 0;
        if (k == 1) {
          uint32_t v = 0, len = 4;
          bad |= pcie_pkt_send(c.h(), MAIL_CMD_BUS_IS_RUNNING, nullptr, 0, &v, &len) != 0;
        }
      }
      // _exit runs no destructors, so the child's copy of d does not touch the daemon that the
      // parent and the other child still use.
      _exit(bad);
    }
  }
  for (pid_t kid : kids) {
    int status = -1;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto caps = parse_captures(d.ctl("captures 0 0"));
  // 200 echoes from each child and 200 bus queries from the second make 600, so no request was
  // lost or captured twice.
  EXPECT_EQ(caps.size(), 3u * kRounds);
  for (const auto &k : caps)
    EXPECT_EQ(k.header_ok, 1);
}

TEST(CardDaemon, FileRoundTripOverSeveralChunks) {
  daemon_process d;
  ASSERT_TRUE(d.ready());
  opened_channel c;
  ASSERT_EQ(c.status, 0);
  // Three full chunks and a short fourth one.
  std::vector<char> data(3 * MAIL_STAGING_SIZE + 1234);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 + i / 251);
  const fs::path src = fs::path(d.dir()) / "src.bin", back = fs::path(d.dir()) / "back.bin";
  std::ofstream(src, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  // Through the low rings, under their lock, as the board's transfers run.
  ASSERT_EQ(driverLock(c.mail->low.mutex), 0);
  // EXPECT rather than ASSERT while the lock is held: a failing ASSERT would return before
  // driverUnlock.
  EXPECT_EQ(mailbox_file_download_nolock(&c.mail->low, src.c_str(), "eni_temp.xml", nullptr,
                                         nullptr, 5000),
            0);
  EXPECT_EQ(mailbox_file_upload_nolock(&c.mail->low, back.c_str(), "eni_temp.xml", nullptr,
                                       nullptr, 5000),
            0);
  driverUnlock(c.mail->low.mutex);
  std::ifstream in(back, std::ios::binary);
  const std::vector<char> got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Compared as a bool, so a mismatch does not print both vectors.
  EXPECT_TRUE(got == data);
}

TEST(CardDaemon, ControlCommandLine) {
  daemon_process d;
  ASSERT_TRUE(d.ready());
  const std::string cmd = std::string(CARDSIMD_PATH) + " ctl " + d.dir();
  // std::system returns 0 only when the command exits with 0, so the two lines show that the tool
  // passes on both success and refusal: channel 1 is accepted, channel 2 is not.
  EXPECT_EQ(std::system((cmd + " trigger 0 1 >/dev/null").c_str()), 0);
  EXPECT_NE(std::system((cmd + " trigger 0 2 >/dev/null").c_str()), 0);
}

}  // namespace mailbox_process_itest
}  // namespace
