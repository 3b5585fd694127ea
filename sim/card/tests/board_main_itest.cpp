// The board API's main road against cardsimd running as its own process:
// enumerate, open by alias, position and serial, read the board information,
// set the card time, update the firmware, drive digital and PWM outputs, close.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "ravn/layout/board_io.h"
#include "ravnsim/card_control.h"
#include "support/board_env.h"

using namespace boardtest;
using namespace ravnsim::card;

namespace {

// cardsimd with four boards (aliases 0-3) in a directory of its own.
class daemon_card {
 public:
  daemon_card() {
    EXPECT_FALSE(dir_.empty());
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<std::string> all = {CARDSIMD_PATH, "--dir", dir_, "--boards", "4"};
      std::vector<char *> argv;
      for (auto &a : all)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(CARDSIMD_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
      line += c;
    close(out[0]);
    ready_ = line.rfind("ready", 0) == 0;
    setenv("RAVN_SIM_DIR", dir_.c_str(), 1);
  }
  ~daemon_card() {
    if (pid_ > 0) {
      std::string answer;
      if (!control_request(control_socket_path(dir_), "shutdown", &answer))
        kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  const std::string &dir() const { return dir_; }
  std::string ctl(const std::string &line) {
    std::string answer;
    EXPECT_TRUE(control_request(control_socket_path(dir_), line, &answer)) << line;
    return answer;
  }

 private:
  std::string dir_ = make_board_dir();
  pid_t pid_ = -1;
  bool ready_ = false;
};

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BoardMainRoad, AgainstTheDaemon) {
  daemon_card card;
  ASSERT_TRUE(card.ready());

  // Enumerate.
  DRIVER_INFO driver{};
  ASSERT_EQ(DriverGetInfo(&driver), 0);
  ASSERT_EQ(driver.board_count, 4u);
  int alias3 = -1;
  for (uint32_t i = 0; i < driver.board_count; ++i) {
    BOARD_INFO info{};
    ASSERT_EQ(DriverEnumBoard(static_cast<int>(i), &info), 0);
    ECAT_INFO e{};
    ASSERT_EQ(DriverEnumEcat(static_cast<int>(i), 1, &e), 0);
    EXPECT_EQ(e.pi_queue_num, 128);
    if (info.alias == 3)
      alias3 = static_cast<int>(i);
  }
  ASSERT_EQ(alias3, 3);

  // Open by alias, by position and by serial.
  board_ptr by_alias = open_board("AL3");
  board_ptr by_position = open_board("ID0");
  board_ptr by_serial = open_board("No123452");
  ASSERT_TRUE(by_alias && by_position && by_serial);
  BOARD_HANDLE h = by_alias.get();

  BOARD_INFO info{};
  ASSERT_EQ(BoardGetInfo(h, &info), 0);
  EXPECT_EQ(info.alias, 3);
  EXPECT_STREQ(info.serial, "No123453");
  EXPECT_STREQ(info.version, "1.12.12");
  EXPECT_EQ(info.channel_count, 2);
  ASSERT_EQ(BoardGetInfo(by_serial.get(), &info), 0);
  EXPECT_EQ(info.alias, 2);
  EXPECT_EQ(BoardIsAlive(h), 1);

  // The card's files, as the daemon keeps them.
  auto files = ravnsim::board_files::open(card.dir(), 3);
  ASSERT_TRUE(files);

  // Card time: now, in nanoseconds.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_EQ(BoardSetDeviceSystemTime(h, 0), 0);
  uint64_t ns = 0;
  std::memcpy(&ns, files->bar(2) + BAR2_HOST_TIME_NS, sizeof ns);
  EXPECT_GE(ns / 1000000000, before);
  EXPECT_LE(ns / 1000000000, static_cast<uint64_t>(std::time(nullptr)));

  // Firmware update: the card holds the image as "updateFile" and got the command.
  std::vector<uint8_t> image(300000);
  for (size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
  const std::string path = card.dir() + "/firmware.img";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
  ASSERT_EQ(BoardUpdate(h, path.c_str()), 0);
  EXPECT_EQ(read_file(card.dir() + "/card/board3/ch0/updateFile"), image);
  const std::string captures = card.ctl("captures 3 0");
  const size_t update = captures.find("low 33 ");
  ASSERT_NE(update, std::string::npos) << captures;
  EXPECT_EQ(captures.find("low 33 ", update + 1), std::string::npos) << "one update command";
  EXPECT_GT(update, captures.rfind("low 5 ")) << "after the image was closed";
  EXPECT_EQ(card.ctl("captures 0 0"), "ok\n") << "other boards untouched";

  // Digital outputs and a PWM output, read back through the API and the card.
  ASSERT_EQ(BoardDOWrite(h, 0x5A), 0);
  uint32_t v = 0;
  ASSERT_EQ(BoardDORead(h, &v), 0);
  EXPECT_EQ(v, 0x5Au);
  EXPECT_EQ(files->read_bar1(BAR1_IO_DO), 0x5Au);
  ASSERT_EQ(BoardPWMOutput(h, 1, 1000, 25), 0);
  EXPECT_EQ(files->read_bar1(bar1_pwm(1, BAR1_PWM_PERIOD_LO)), 59464u);
  EXPECT_EQ(files->read_bar1(bar1_pwm(1, BAR1_PWM_PERIOD_HI)), 1u);
  EXPECT_EQ(files->read_bar1(bar1_pwm(1, BAR1_PWM_HIGH_LO)), 31250u);
  EXPECT_EQ(files->read_bar1(bar1_pwm(1, BAR1_PWM_HIGH_HI)), 0u);
  EXPECT_EQ(files->read_bar1(BAR1_IO_OUTPUT_ENABLE), bar1_pwm_enable_bit(1));
  uint32_t f = 0, d = 0;
  ASSERT_EQ(BoardPWMGetConfig(h, 1, &f, &d), 0);
  EXPECT_EQ(f, 1000u);
  EXPECT_EQ(d, 25u);
  files->write_bar1(BAR1_IO_DI, 0x0F0F);
  ASSERT_EQ(BoardDIRead(h, &v), 0);
  EXPECT_EQ(v, 0x0F0Fu);
  uint32_t untouched = 1;
  ASSERT_EQ(BoardDORead(by_position.get(), &untouched), 0);
  EXPECT_EQ(untouched, 0u);

  EXPECT_EQ(BoardClose(by_alias.release()), 0);
  EXPECT_EQ(BoardClose(by_position.release()), 0);
  EXPECT_EQ(BoardClose(by_serial.release()), 0);
}

}  // namespace
