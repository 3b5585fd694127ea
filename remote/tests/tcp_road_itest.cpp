// The remote road with separate processes, as a user runs it: cardsimd, mivo_serve on
// loopback, and clients through "tcp": the example program and this test itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ravn/mivo.h"
#include "support/daemon_process.h"
#include "support/run_command.h"

using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {
namespace tcp_road_itest {

using remote_test::read_all;
using remote_test::run;

// mivo_serve on 127.0.0.1 and a port the kernel chooses; stopped by SIGTERM.
class serve_process {
 public:
  // On each early return port_ stays 0, which the test checks before it connects. Once fork has
  // succeeded pid_ is set, so the destructor still ends the child after a timeout here.
  explicit serve_process(const std::string &workdir_base) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      // If the child kept in[1], it would hold the write end of its own stdin and could not read
      // end of file there, even after stop() closes in_.
      close(out[0]);
      close(in[1]);
      execl(MIVO_SERVE_PATH, MIVO_SERVE_PATH, "--bind", "127.0.0.1", "--port", "0",
            "--workdir-base", workdir_base.c_str(), static_cast<char *>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers that
      // fork copied from the test process.
      _exit(127);
    }
    // With the parent's copy of the write end closed, read returns 0 once the child has died, so
    // the loop below ends early instead of waiting out its limit.
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
    // "listening 127.0.0.1:<port>"
    std::string text;
    // One read may bring only part of the line. While "listening" is missing, the inner find gives
    // npos and the outer one finds nothing, so the loop goes on until a newline follows the word.
    while (text.find('\n', text.find("listening")) == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0)
        return;
      char buf[256];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0)
        return;
      text.append(buf, static_cast<size_t>(n));
    }
    const auto at = text.find("listening 127.0.0.1:");
    if (at != std::string::npos)
      port_ = std::stoi(text.substr(at + 20));
  }
  ~serve_process() { stop(); }
  // The test calls this and the destructor calls it again; the second call returns at once because
  // pid_ is -1 by then. The guard also keeps -1 away from kill, which would take it as every
  // process it may signal.
  void stop() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(out_);
    close(in_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1, port_ = 0;
};

struct report {
  uint32_t done, total;
  int8_t state;
  int32_t error;
};
void record(void *ctx, uint32_t done, uint32_t total, int8_t state, int32_t error) {
  static_cast<std::vector<report> *>(ctx)->push_back({done, total, state, error});
}

TEST(TcpRoad, TheLocalRoadRunsThroughAServer) {
  daemon_process card;
  ASSERT_TRUE(card.ready());
  ASSERT_EQ(card.ctl("loopback 0 0 on"), "ok\n");
  const fs::path work = fs::path(card.dir()) / "work";
  const fs::path base = fs::path(card.dir()) / "served";
  fs::create_directory(work);
  fs::create_directory(base);
  const std::string image =
      "RAVNFW\x01\x02<board_support_list>OTHER.1CH|RAVN-PCIE-2CH.2CH</board_support_list>payload";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the example program reads it.
  std::ofstream(work / "fw.bin", std::ios::binary) << image;

  int status = -1;
  const std::string eni = RAVN_FIXTURES "/eni/main_road.xml";
  const std::string local =
      run("cd '" + work.string() + "' && '" MIVO_LOCAL_PATH "' '" + eni + "' fw.bin", &status);
  ASSERT_EQ(status, 0) << local;
  // Cuts out the text from "board " up to the end of its line, or gives an empty string when there
  // is none. The local run's line is the reference for the remote run.
  const auto board_line = [](const std::string &out) {
    const auto at = out.find("board ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };

  // Declared after card and therefore destroyed before it, also when an ASSERT leaves the test
  // early.
  serve_process serve(base.string());
  ASSERT_NE(serve.port(), 0);
  const std::string text = "tcp=127.0.0.1:" + std::to_string(serve.port()) + ";ecm=alias(0);";
  const std::string remote = run("cd '" + work.string() + "' && '" MIVO_LOCAL_PATH "' --open '" +
                                     text + "' '" + eni + "' fw.bin",
                                 &status);
  EXPECT_EQ(status, 0) << remote;
  EXPECT_EQ(board_line(remote), board_line(local));
  // Two outputs that both lack the line would compare equal above, so its presence is checked
  // separately.
  EXPECT_FALSE(board_line(remote).empty());
  EXPECT_THAT(remote, HasSubstr("progress 100/100 state 1 error 0\n"));
  EXPECT_THAT(remote, HasSubstr("kind 1: counter 4660 came back"));
  EXPECT_THAT(remote, HasSubstr("slave 3 vendor id: 0 0x0A5A\n"));
  EXPECT_THAT(remote, HasSubstr("diagnose 0: 4 slaves\n"));
  for (int i = 0; i < 4; ++i)
    EXPECT_THAT(remote, HasSubstr("  slave " + std::to_string(i) + ": address " +
                                  std::to_string(1001 + i) + " state 0x3 error 0\n"));
  EXPECT_THAT(remote, HasSubstr("\"support_multi_frames\":1,"));
  EXPECT_THAT(remote, HasSubstr("firmware update: 0\n"));
  EXPECT_THAT(remote, HasSubstr("uninit 0, close 0\n"));
  const fs::path served = base / "mivo_workdir/RAVN-PCIE-2CH_Alias0/0";
  // These files show that the client's configuration and firmware reached the server's directory
  // unchanged; the check on updateFile shows the same image on the card's side.
  EXPECT_EQ(read_all(served / "config_file"), read_all(eni));
  EXPECT_EQ(read_all(served / "fireware.bin"), image);
  EXPECT_EQ(read_all(fs::path(card.dir()) / "card/board0/ch0/updateFile"), image);

  // The firmware push reports at most 80 %, then the final (total, total, 1, 0).
  __MIVO_IMPL *h = nullptr;
  ASSERT_EQ(MIVO_Open(text.c_str(), 0, &h), 0);
  std::vector<report> reports;
  EXPECT_EQ(MIVO_LoadFirmwareEx(h, image.data(), static_cast<uint32_t>(image.size()), record,
                                &reports),
            0);
  ASSERT_FALSE(reports.empty());
  // Leaves out the last report, which is checked on its own. The test is done/total <= 8/10
  // without division: 80 of 100 passes as 800 <= 800, 81 fails as 810. The 64-bit operands keep
  // the products from wrapping.
  for (size_t i = 0; i + 1 < reports.size(); ++i)
    EXPECT_LE(uint64_t{reports[i].done} * 10, uint64_t{reports[i].total} * 8);
  EXPECT_EQ(reports.back().done, image.size());
  EXPECT_EQ(reports.back().total, image.size());
  EXPECT_EQ(reports.back().state, 1);
  EXPECT_EQ(reports.back().error, 0);

  // Remote files: 150,000 bytes each way, three chunks.
  std::string notes(150000, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so misplaced blocks show up.
  // Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in its low eight bits.
  for (size_t i = 0; i < notes.size(); ++i)
    notes[i] = static_cast<char>(i * 7 + i / 251);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MIVO_FileDownload(h, "remote/notes.txt", "wb", notes.data(), 150000, nullptr,
                              nullptr),
            0);
  MIVO_FILE_INFO info{};
  EXPECT_EQ(MIVO_FileGetInfo(h, "remote/notes.txt", &info), 0);
  EXPECT_EQ(info.size, 150000u);
  EXPECT_EQ(info.dir, 0u);
  std::string back(150000, '\0');
  uint32_t size = 150000;
  EXPECT_EQ(MIVO_FileUpload(h, "remote/notes.txt", 0, back.data(), &size, nullptr, nullptr), 0);
  // Ends the capture and drops the text; googletest allows only one stdout capture at a time, so
  // this must come before the next one.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(size, 150000u);
  EXPECT_TRUE(back == notes);
  // The "remote/" prefix of the name is not a directory on the server: the file lies directly in
  // the served directory.
  EXPECT_EQ(read_all(served / "notes.txt"), notes);

  // The server goes away under an open handle.
  serve.stop();
  // Starts as nonzero so that the 0 has to come from the call. The loop allows 200 polls of 10 ms,
  // about 2 seconds, for the loss to be noticed, and the status call itself must keep returning 0
  // meanwhile.
  MIVO_LINK_STATUS link{1, 1};
  for (int i = 0; i < 200 && link.link != 0; ++i) {
    usleep(10000);
    EXPECT_EQ(MIVO_LinkGetStatus(h, &link), 0);
  }
  EXPECT_EQ(link.link, 0u);
  MIVO_HOST_STATUS hs{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(MIVO_HostGetStatus(h, &hs), 20000010);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  // Closing must succeed without a server too, and print nothing but a newline.
  EXPECT_EQ(MIVO_Close(h), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

}  // namespace tcp_road_itest
}  // namespace
