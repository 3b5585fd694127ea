// fwloader.exe started as a program, its output read through a pipe, against
// the Linux card stand-in that scripts/test-windows starts (one board, alias 0,
// identity "RAVN-PCIE-2CH.2CH"); RAVN_WIN_CARD_DIR names its folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "win_test_env.h"

#ifndef FWLOADER_EXE
#error "FWLOADER_EXE names the program under test"
#endif

namespace {
namespace fwloader_itest {

struct run_result {
  std::string out;
  // Keeps this value when the pipe or the process could not be made, so such a run matches none of
  // the expected statuses.
  DWORD status = 0xFFFFFFFF;
};

// Empty for a variable that is unset, empty or too long. When the value does not fit,
// GetEnvironmentVariableA returns the size it needs, which is more than the buffer has, and the
// second test rejects it.
std::string env(const char *name) {
  char buffer[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

// Runs fwloader.exe with the arguments; its standard output and error together.
run_result fwloader(const std::string &args) {
  run_result r;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0))
    return r;
  // The child needs only the write end, so the read end loses its inherit flag.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  PROCESS_INFORMATION pi{};
  std::string command = std::string("\"") + FWLOADER_EXE + "\" " + args;
  const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &si, &pi);
  // The child has its own copy of the write end by now. With this one left open, ReadFile would
  // never see the end of the pipe and the loop below would hang.
  CloseHandle(write_end);
  if (started) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0)
      r.out.append(buffer, n);
    // The wait comes after the pipe is drained: a child with more output than the pipe holds would
    // block in its write and not exit.
    WaitForSingleObject(pi.hProcess, 60000);
    GetExitCodeProcess(pi.hProcess, &r.status);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(read_end);
  return r;
}

// A file that cannot be opened reads as empty, which fails the comparison in the test.
std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string HELP =
    "fwloader 1.0.0:\r\n Usage:\r\n program: ./program\r\n params: update <alias> <BOOT.bin> [-f]\r\n\r\n"
    "           alias          pcie card alias\r\n           BOOT.bin       firmware name\r\n"
    "           -f             --force\r\n                   (optional)force update\r\n\r\n";

class Fwloader : public testing::Test {
 protected:
  void SetUp() override {
    card_ = env("RAVN_WIN_CARD_DIR");
    ASSERT_FALSE(card_.empty()) << "RAVN_WIN_CARD_DIR is not set: scripts/test-windows starts the "
                                   "card stand-in and sets it";
    // The child inherits these.
    ravn_test::set_env("RAVN_SIM_DIR", card_.c_str());
    ravn_test::set_env("RAVN_SIM_DRIVER_VERSION", "1.0.0.4");
  }
  std::string card_;
  ravn_test::temp_dir tmp_;
};

TEST_F(Fwloader, WithoutArgumentsShowsTheHelp) {
  const auto r = fwloader("");
  // The help ends its lines with a carriage return and newline, the error line with a bare
  // newline. main() sets both streams to binary mode, so each arrives as written.
  EXPECT_EQ(r.out, HELP + "fwloader: update needs <alias> <BOOT.bin>\n");
  EXPECT_EQ(r.status, 2u);
}

TEST_F(Fwloader, NoBoardForTheAlias) {
  // The test does not create the image either, so the single expected line also pins the order:
  // the board is opened before the image is missed.
  const auto r = fwloader("9 whatever.bin");
  EXPECT_EQ(r.out, "BoardOpen failed.(80004)\r\n");
  EXPECT_EQ(r.status, 1u);
}

TEST_F(Fwloader, MissingImage) {
  // rfind from position 0 can match only at the start of the output, which leaves the wording of
  // the system's reason open.
  const auto r = fwloader("0 \"" + tmp_.path() + "\\missing.bin\"");
  // The code, then the file and the reason.
  EXPECT_EQ(r.out.rfind("load firmware file failed.(-9999997)\r\n" + tmp_.path() + "\\missing.bin: ", 0), 0u)
      << r.out;
  EXPECT_EQ(r.status, 1u);
}

TEST_F(Fwloader, WritesTheImage) {
  const std::string image = tmp_.path() + "\\img.bin";
  // The length 6 is given because the literal holds a NUL, where a plain conversion would stop.
  // The board's identity stands second in the list, so a check of the first entry alone would not
  // pass.
  const std::string bytes = std::string("BOOT\x00\x01", 6) +
                            "<board_support_list>OTHER.1|RAVN-PCIE-2CH.2CH</board_support_list>" +
                            std::string(1000, '\x5A');
  // The temporary stream is destroyed at the end of this statement, so the image is flushed and
  // closed before the program opens it.
  std::ofstream(image, std::ios::binary) << bytes;
  const auto r = fwloader("0 \"" + image + "\"");
  EXPECT_EQ(r.out, image + " support:OTHER.1|RAVN-PCIE-2CH.2CH\r\nboard info:RAVN-PCIE-2CH.2CH\r\n"
                           "firmware support.\r\nBoardUpdate success.\r\n");
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(read_all(card_ + "\\card\\board0\\ch0\\updateFile"), bytes);
}

}  // namespace fwloader_itest
}  // namespace
