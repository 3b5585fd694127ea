// The driver binding and the board list against the simulated Windows driver and card:
// enumeration, driver versions, BARs, interrupts, DMA, registers and a mailbox query.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pci_win_if.h"
#include "ravn/api_board.h"
#include "ravn/api_ecat.h"
#include "ravn/api_status.h"
#include "ravn/pci_mailbox.h"
#include "win_internal.h"
#include "win_test_env.h"

namespace {
namespace win_driver_itest {

using ravn_test::set_env;
using ravn_test::sim_card_env;
using ravnsim::win::card_options;
using ravnsim::win::default_board;

// Equal to Win32's WAIT_FAILED; the interrupt tests expect it for a bad line or a null object, as
// distinct from 0 (raised) and WAIT_TIMEOUT.
constexpr DWORD WAIT_FAILED_RESULT = 0xFFFFFFFF;

// Leaves dir empty, since sim_card_env puts its own temporary folder there.
card_options boards(std::vector<ravnsim::board_spec> specs) {
  card_options o;
  o.boards = std::move(specs);
  return o;
}

// Boards without channels and with small BARs, for lists of many boards.
ravnsim::board_spec small_board(unsigned alias) {
  ravnsim::board_spec b = default_board(alias);
  b.channel_count = 0;
  b.bar_size[2] = 4096;
  return b;
}

// Closes the object even when a failed ASSERT leaves the test early. Tests declare the device
// after the sim_card_env, so it is closed before the card stops.
struct device_closer {
  void operator()(EtherCAT *e) const { EtherCATClose(e); }
};
using device_ptr = std::unique_ptr<EtherCAT, device_closer>;

// ---- enumeration and driver versions -------------------------------------------------

TEST(Enumeration, ListsTheBoardsAndTheDriver) {
  sim_card_env env(boards({default_board(0), default_board(1)}));
  EXPECT_EQ(EtherCATGetCount(), 2u);
  uint32_t count = 0;
  EXPECT_EQ(GetBoardCount(&count), 0);
  EXPECT_EQ(count, 2u);
  DRIVER_INFO driver{};
  ASSERT_EQ(getDriverInfo(&driver), 0);
  EXPECT_STREQ(driver.driver_version, "1.0.0.4");
  EXPECT_EQ(driver.board_count, 2u);
  for (int i = 0; i < 2; ++i) {
    BOARD_INFO info{};
    ASSERT_EQ(getBoardInfoByIndex(i, &info), 0) << i;
    EXPECT_STREQ(info.name, "RAVN-PCIE-2CH");
    EXPECT_STREQ(info.version, "1.12.12");
    // Serials count up from 123450: board 0 is "No123450" and board 1 is "No123451".
    EXPECT_EQ(std::string(info.serial), "No" + std::to_string(123450 + i));
    EXPECT_EQ(info.alias, i);
    EXPECT_EQ(info.channel_count, 2);
  }
  BOARD_INFO info{};
  // With two boards the valid indexes are 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(getBoardInfoByIndex(2, &info), 80019);
}

// An empty list is a successful build: initDevice returns 0, and it is the lookup of a board that
// fails.
TEST(Enumeration, NoBoardsIsAnEmptyList) {
  sim_card_env env(boards({}));
  EXPECT_EQ(EtherCATGetCount(), 0u);
  EXPECT_EQ(initDevice(), 0);
  BOARD_INFO info{};
  EXPECT_EQ(getBoardInfoByIndex(0, &info), 80019);
  EXPECT_EQ(EtherCATOpen(0), nullptr);
}

TEST(Enumeration, SelectorsPickByPositionAliasAndSerial) {
  // Aliases 3, 5 and 3 at positions 0, 1 and 2 keep position and alias apart and make one alias
  // ambiguous.
  sim_card_env env(boards({default_board(3), default_board(5), default_board(3)}));
  board_node node{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(getBoardHandle(("ID" + std::to_string(i)).c_str(), &node), 0);
    EXPECT_EQ(node.board_no, i);
    // The caller's node describes one board on its own and is not linked to the rest of the list.
    EXPECT_EQ(node.next, nullptr);
  }
  // "ID" goes by position, so 5 finds nothing among three boards although one of them has alias 5.
  EXPECT_EQ(getBoardHandle("ID5", &node), 32771);
  ASSERT_EQ(getBoardHandle("AL5", &node), 0);
  EXPECT_EQ(node.board_no, 1);
  EXPECT_EQ(getBoardHandle("AL3", &node), 32771);  // two boards share the alias
  // The default serial follows the alias, not the position: 123450 + 5 belongs to the board with
  // alias 5, which stands second and so has board_no 1.
  ASSERT_EQ(getBoardHandle("No123455", &node), 0);
  EXPECT_EQ(node.board_no, 1);
}

TEST(DriverVersion, RefusedVersionsLeaveNoUsableBoard) {
  sim_card_env env;
  struct row {
    const char *version;
    // What initDevice returns for this version: 0 when the list is built, 32782 when the driver is
    // refused.
    int build;
  } rows[] = {
      {"1.0.0.0", 32782}, {"18.2.24.102", 32782}, {"none", 32782},  // "none": not reported
      {"1.0.0.1", 0},     {"2.0.0.0", 0},
  };
  for (const row &r : rows) {
    set_env("RAVN_SIM_DRIVER_VERSION", r.version);
    // Drops the list built under the previous row's version, so that initDevice below builds it
    // anew and judges this one.
    closeDevice();
    EXPECT_EQ(EtherCATVerifyDriverVersion(), r.build == 0) << r.version;
    EXPECT_EQ(initDevice(), r.build) << r.version;
    BOARD_INFO info{};
    // After a refusal there is no board to find, so index 0 gives the same 80019 as an index past
    // the end.
    EXPECT_EQ(getBoardInfoByIndex(0, &info), r.build == 0 ? 0 : 80019) << r.version;
  }
  set_env("RAVN_SIM_DRIVER_VERSION", nullptr);
}

// The refusal names the driver's version and the oldest one supported.
TEST(DriverVersion, RefusalIsReportedWithBothVersions) {
  sim_card_env env;
  set_env("RAVN_SIM_DRIVER_VERSION", "18.2.24.102");
  board_node node{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(InitBoardNodeDataByIndex(0, &node), 32782);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  set_env("RAVN_SIM_DRIVER_VERSION", nullptr);
  const std::string text =
      "EtherCAT verify driver version failed!\r\nCurrent: 18.2.24.102\r\nSupport: 1.0.0.1\r\n"
      "please check pci driver.";
  // The number in parentheses after the function name is replaced by N, so the expected text does
  // not depend on it. The escape sequences around the message switch a terminal to red and back.
  EXPECT_EQ(std::regex_replace(out, std::regex("\\(\\d+\\): "), "(N): "),
            "\033[31mInitBoardNodeDataByIndex(N): " + text + "\n\033[0m");
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own wording after it open.
  EXPECT_EQ(err.rfind(text + ": ", 0), 0u) << err;  // then the system's text
  // -1 marks a node with no device open; a refused driver must not leave a handle behind.
  EXPECT_EQ(node.fd, -1);
}

// The version is changed with no closeDevice in between, so the answer has to follow the variable
// and not a value kept from the first call.
TEST(DriverVersion, DmaFromOnePointZeroPointZeroPointFour) {
  sim_card_env env;
  set_env("RAVN_SIM_DRIVER_VERSION", "1.0.0.3");
  EXPECT_EQ(CDMA_IsEnable(), 0);
  set_env("RAVN_SIM_DRIVER_VERSION", "1.0.0.4");
  EXPECT_EQ(CDMA_IsEnable(), 1);
  EXPECT_EQ(EtherCATGetDriverVersion(), ravn_driver_version(1, 0, 0, 4));
  set_env("RAVN_SIM_DRIVER_VERSION", nullptr);
}

TEST(BoardNumber, BoardsBeyondSixteenAreRefused) {
  std::vector<ravnsim::board_spec> specs;
  // Aliases run from 0 to 15 and the seventeenth board gets 0 again. The lookups below go by
  // position, so the repeated alias does not matter.
  for (unsigned i = 0; i < 17; ++i) specs.push_back(small_board(i % 16));
  sim_card_env env(boards(specs));
  // The build reports failure, yet the sixteen boards before the refused one stay in the list and
  // can be opened, as ID15 shows.
  EXPECT_EQ(initDevice(), 1);
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID15", &node), 0);
  EXPECT_EQ(node.board_no, 15);
  EXPECT_STREQ(node.path, "ravnbus15");
  EXPECT_EQ(getBoardHandle("ID16", &node), 32771);
  // The list build stops at the seventeenth board and leaves its node alone.
  board_node extra{};
  EXPECT_EQ(InitBoardNodeDataByIndex(16, &extra), 1);
  EXPECT_EQ(extra.fd, -1);
}

// ---- BARs ------------------------------------------------------------------------------

TEST(Bars, MappedWhenTheListIsBuiltAndSizedByTheirMapping) {
  sim_card_env env;
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID0", &node), 0);
  for (int bar = 0; bar < 3; ++bar) ASSERT_NE(node.vBarPtr[bar], nullptr) << bar;
  EXPECT_EQ(node.bar_size[1], ravnsim::SIM_BAR1_SIZE);
  EXPECT_EQ(node.bar_size[2], ravnsim::SIM_BAR2_SIZE);
  // The mapping is the card's memory.
  auto *cfg = static_cast<bar2_config *>(node.vBarPtr[2]);
  EXPECT_EQ(cfg->magic, BAR_CONFIG_DONE_MAGIC);
  // Written on the card's side and read back through the library's mapping. The cast to uint8_t
  // makes 0x40 a byte offset, and volatile forces a real load from the shared memory.
  env.card().files(0).write_bar1(0x40, 0xCAFE0001);
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(static_cast<uint8_t *>(node.vBarPtr[1]) + 0x40),
            0xCAFE0001u);

  // The results tell three cases apart: 0 when a mapping was released, 1 when the BAR was not
  // mapped, and 2 below for a board the list does not hold.
  EXPECT_EQ(releaBarPtr(&node, 1), 0);
  EXPECT_EQ(releaBarPtr(&node, 1), 1);
  EXPECT_NE(getBarPtr(1, &node), nullptr);  // mapped again on demand
  board_node stranger{};
  std::strcpy(stranger.path, "ravnbus9");
  EXPECT_EQ(releaBarPtr(&stranger, 1), 2);
  // Even with a handle number filled in, a node that did not come from the list gets no mapping.
  stranger.fd = 9;
  EXPECT_EQ(getBarPtr(1, &stranger), nullptr);
}

TEST(Bars, ObjectCachesItsMappingsAndUnmapsThem) {
  sim_card_env env;
  device_ptr dev(EtherCATOpen(0));
  ASSERT_NE(dev, nullptr);
  void *bar2 = EtherCATMapBarAddress(dev.get(), 2);
  ASSERT_NE(bar2, nullptr);
  // A second request returns the pointer already held. The mapping is not counted: after two map
  // calls one unmap ends it, and the next unmap of the same address returns false.
  EXPECT_EQ(EtherCATMapBarAddress(dev.get(), 2), bar2);
  static_cast<uint8_t *>(bar2)[0x2000] = 0x5C;
  EXPECT_EQ(env.card().files(0).bar(2)[0x2000], 0x5C);
  EXPECT_TRUE(EtherCATUnmapBarAddress(dev.get(), bar2));
  EXPECT_FALSE(EtherCATUnmapBarAddress(dev.get(), bar2));
  EXPECT_EQ(EtherCATMapBarAddress(dev.get(), 3), nullptr);  // the card has three BARs
  // A PCI function has at most six BARs, numbered 0 to 5, so 6 is out of range for any card, while
  // 3 is merely absent on this one.
  EXPECT_EQ(EtherCATMapBarAddress(dev.get(), 6), nullptr);
  EXPECT_EQ(EtherCATOpen(1), nullptr);
}

// ---- interrupts --------------------------------------------------------------------------

TEST(Interrupts, RaiseFromAnotherThreadEndsTheWait) {
  sim_card_env env;
  device_ptr dev(EtherCATOpen(0));
  ASSERT_NE(dev, nullptr);
  std::thread raiser([&] {
    // Gives the main thread time to enter its wait, so the raise normally meets a waiter; the 10
    // second limit below only bounds a failing run.
    Sleep(50);
    env.card().raise_irq(0, 2);
  });
  EXPECT_EQ(EtherCATWaitForInterrupt(dev.get(), 2, 10000), 0u);
  raiser.join();
}

TEST(Interrupts, TimedOutRequestServesTheNextWait) {
  sim_card_env env;
  device_ptr dev(EtherCATOpen(0));
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(EtherCATWaitForInterrupt(dev.get(), 3, 30), static_cast<DWORD>(WAIT_TIMEOUT));
  // Raised while nobody waits: the request left with the driver still catches it.
  env.card().raise_irq(0, 3);
  EXPECT_EQ(EtherCATWaitForInterrupt(dev.get(), 3, 10000), 0u);
  // The raise was used up by the wait before, so the same line times out again.
  EXPECT_EQ(EtherCATWaitForInterrupt(dev.get(), 3, 30), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Interrupts, EveryWaiterSeesARaise) {
  sim_card_env env;
  // Two objects on the same board, each with a request of its own; one raise has to complete both.
  device_ptr a(EtherCATOpen(0)), b(EtherCATOpen(0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both requests are with the driver before the raise.
  ASSERT_EQ(EtherCATWaitForInterrupt(a.get(), 1, 10), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_EQ(EtherCATWaitForInterrupt(b.get(), 1, 10), static_cast<DWORD>(WAIT_TIMEOUT));
  // Starts as a failure, so a thread that stored nothing could not pass for the 0 that means
  // raised.
  std::atomic<DWORD> result_b{WAIT_FAILED_RESULT};
  // The thread may start waiting only after the raise. That does no harm, because b's timed-out
  // request is already with the driver and catches it.
  std::thread waiter([&] { result_b = EtherCATWaitForInterrupt(b.get(), 1, 10000); });
  env.card().raise_irq(0, 1);
  EXPECT_EQ(EtherCATWaitForInterrupt(a.get(), 1, 10000), 0u);
  waiter.join();
  EXPECT_EQ(result_b, 0u);
}

// A card in a process that is no Windows program only moves the line's sequence word.
TEST(Interrupts, RaiseThatOnlyMovesTheWordIsSeen) {
  sim_card_env env;
  device_ptr dev(EtherCATOpen(0));
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(EtherCATWaitForInterrupt(dev.get(), 7, 10), static_cast<DWORD>(WAIT_TIMEOUT));
  // Opens the board's interrupt file directly, as a foreign process would. Both share flags are
  // needed since the simulated card and driver use the file at the same time.
  HANDLE file = CreateFileA((env.dir() + "/board0.irq").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  auto *page = static_cast<ravnsim::irq_page *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(page, nullptr);
  std::atomic_ref<uint32_t>(page->seq[7]).fetch_add(1, std::memory_order_acq_rel);
  EXPECT_EQ(EtherCATWaitForInterrupt(dev.get(), 7, 10000), 0u);
  UnmapViewOfFile(page);
  CloseHandle(mapping);
  CloseHandle(file);
}

TEST(Interrupts, LinesAreSeparateAndCheckedForRange) {
  sim_card_env env;
  device_ptr dev(EtherCATOpen(0));
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(EtherCATWaitForInterrupt(dev.get(), 4, 10), static_cast<DWORD>(WAIT_TIMEOUT));
  env.card().raise_irq(0, 5);
  EXPECT_EQ(EtherCATWaitForInterrupt(dev.get(), 4, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  // Lines run from 0 to 7. A bad line or a null object is reported as a failed wait even with a
  // zero time-out, not as WAIT_TIMEOUT.
  EXPECT_EQ(EtherCATWaitForInterrupt(dev.get(), 8, 0), WAIT_FAILED_RESULT);
  EXPECT_EQ(EtherCATWaitForInterrupt(nullptr, 0, 0), WAIT_FAILED_RESULT);
}

TEST(Interrupts, CloseEndsAnOutstandingRequest) {
  sim_card_env env;
  // Held as a plain pointer because the close is the step under test and must come before the
  // raise. There is no result to compare afterwards: the test passes if the raise does no damage.
  EtherCAT *dev = EtherCATOpen(0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(EtherCATWaitForInterrupt(dev, 0, 10), static_cast<DWORD>(WAIT_TIMEOUT));
  EtherCATClose(dev);
  // The raise after the close finds no request of that object.
  env.card().raise_irq(0, 0);
}

TEST(Interrupts, WaitThroughTheBoardList) {
  sim_card_env env;
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID0", &node), 0);
  std::thread raiser([&] {
    Sleep(30);
    env.card().raise_irq(0, 6);
  });
  EXPECT_EQ(waitInterrupt(&node, 6, 10000), 0);
  raiser.join();
  EXPECT_EQ(waitInterrupt(&node, 6, 20), 1);
  EXPECT_EQ(waitInterrupt(&node, 9, 0), 1);
}

// ---- DMA and registers -------------------------------------------------------------------

TEST(Dma, CopiesBothWaysAndRefusesBadRequests) {
  sim_card_env env;
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID0", &node), 0);
  std::vector<uint8_t> out(5000), in(5000);
  // The bytes go 1, 8, 15 and so on, wrapping at 256 (index 37 gives 260, stored as 4). Neighbours
  // differ, so a shifted or missing piece shows up. At 5000 bytes the transfer is also longer than
  // one 4096-byte page.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(CDMA_WriteDataToDevice(node.fd, 0x300000, out.data(), 5000, 1000), 0);
  // Looks at the card's memory directly, so the write is proved without relying on the read that
  // follows.
  EXPECT_EQ(std::memcmp(env.card().files(0).bar(2) + 0x300000, out.data(), out.size()), 0);
  ASSERT_EQ(CDMA_ReadDataFromDevice(node.fd, 0x300000, in.data(), 5000, 1000), 0);
  EXPECT_EQ(in, out);

  EXPECT_EQ(CDMA_ReadDataFromDevice(node.fd, 0x300000, in.data(), 0, 1000), 32771);
  // Starts 10 bytes before the end of the BAR and asks for 100, so 90 bytes would lie outside; the
  // request is refused whole, not shortened.
  EXPECT_EQ(CDMA_ReadDataFromDevice(node.fd, ravnsim::SIM_BAR2_SIZE - 10, in.data(), 100, 1000),
            32771);
  EXPECT_EQ(CDMA_WriteDataToDevice(-1, 0, out.data(), 4, 1000), 32771);
}

TEST(Registers, ReadAndWriteTheRegisterWindow) {
  sim_card_env env(boards({default_board(6)}));
  device_ptr dev(EtherCATOpen(0));
  ASSERT_NE(dev, nullptr);
  uint32_t v = 0x12345678;
  EXPECT_EQ(EtherCATWrite(dev.get(), 0x100, 4, &v, 4), 4u);
  EXPECT_EQ(env.card().files(0).read_bar1(0x100), v);
  uint32_t r = 0;
  EXPECT_EQ(EtherCATRead(dev.get(), BAR1_ROTARY_SWITCH, 4, &r, 4), 4u);
  // The register shows the switch position with its bits inverted, so the value is complemented
  // before masking; the board made with alias 6 then reads as 6.
  EXPECT_EQ(~r & BAR1_ROTARY_MASK, 6u);
  // Four bytes from SIZE - 2 would end two bytes past the window. Refused accesses return 0, the
  // number of bytes moved.
  EXPECT_EQ(EtherCATRead(dev.get(), ravnsim::SIM_BAR1_SIZE - 2, 4, &r, 4), 0u);
  EXPECT_EQ(EtherCATRead(dev.get(), 0, 8, &r, 4), 0u);  // more than the buffer holds
}

// ---- a mailbox exchange over all of it ---------------------------------------------------

TEST(Mailbox, SimpleQueriesOnBothChannels) {
  sim_card_env env;
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID0", &node), 0);
  for (uint32_t channel = 0; channel < 2; ++channel) {
    auto ch = std::make_unique<mail_channel>();
    ASSERT_EQ(mail_channel_open(ch.get(), &node, channel), 0) << channel;
    // 1234 on channel 0 and 1235 on channel 1, so an answer taken from the other channel would be
    // noticed.
    const uint32_t value = 1234 + channel;
    uint32_t length = 0;
    EXPECT_EQ(mailbox_query_ex(&ch->high, MAIL_CMD_READY_LOST_TIMEOUT_SET, &value, sizeof value,
                               nullptr, &length, 5000, nullptr, nullptr),
              0);
    uint32_t answer = 0;
    // The length goes in as the room in the answer buffer and comes out as the bytes received, so
    // it is set again before each query that expects an answer.
    length = sizeof answer;
    EXPECT_EQ(mailbox_query_ex(&ch->high, MAIL_CMD_READY_LOST_TIMEOUT_GET, nullptr, 0, &answer,
                               &length, 5000, nullptr, nullptr),
              0);
    EXPECT_EQ(length, sizeof answer);
    EXPECT_EQ(answer, value);
    length = sizeof answer;
    EXPECT_EQ(mailbox_query_ex(&ch->low, MAIL_CMD_BUS_IS_RUNNING, nullptr, 0, &answer, &length,
                               5000, nullptr, nullptr),
              0);
    EXPECT_EQ(answer, 0u);
  }
  // Three queries on each of two channels make six; the card may have served more.
  EXPECT_GE(env.card().served(), 6u);
}

// ---- a card that ends ---------------------------------------------------------------------

// Far past the driver's look every 100 ms: a wait that runs this long has missed the end.
constexpr uint32_t kLongWaitMs = 20000;

// The card of the folder in args[0], served until the process is killed.
RAVN_WIN_CHILD(serve_card) {
  card_options o;
  // args[0] is the folder; at() throws when it is missing.
  o.dir = args.at(0);
  std::string error;
  auto served = ravnsim::win::card::start(o, &error);
  if (!served) return 2;
  const std::string marker = args.at(0) + "/served";
  // Created only after the card has started, so its presence tells the parent that the folder is
  // being served. CREATE_NEW fails on a marker that exists, so a used folder is not mistaken for a
  // fresh one.
  HANDLE f = CreateFileA(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  CloseHandle(f);
  // Bounds the child's life to two minutes in case the parent ends without killing it.
  Sleep(120000);
  return 4;
}

bool file_appears(const std::string &path, DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  // Looks every 10 ms and tests for the file before the clock, so even a zero time-out gets one
  // look.
  while (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount64() > end) return false;
    Sleep(10);
  }
  return true;
}

// A child process serving a card on `folder`, once it serves; null when it
// did not start serving within a minute (then it is ended).
HANDLE start_card_process(const std::string &folder) {
  HANDLE child = ravn_test::start_child("serve_card", {folder});
  if (child == nullptr) return nullptr;
  // Must name the same marker as serve_card. Only the file is watched, so a child that exits early
  // is given up after the full minute.
  if (file_appears(folder + "/served", 60000)) return child;
  TerminateProcess(child, 1);
  CloseHandle(child);
  return nullptr;
}

// The card's process dies with the board open: the request the driver holds fails, and
// so does every wait after it, as with a removed device; the process is told why.
TEST(CardGone, AWaitingBoardSeesTheCardProcessDie) {
  ravn_test::temp_dir dir;
  const HANDLE child = start_card_process(dir.path());
  ASSERT_NE(child, nullptr) << "the card's process did not start";
  set_env("RAVN_SIM_DIR", dir.path().c_str());
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID0", &node), 0);
  // The live card: a plain time-out, whose request stays with the driver.
  EXPECT_EQ(waitInterrupt(&node, 5, 20), 1);
  // Taken while the handle is still open, because the message checked below names the process that
  // served the folder.
  const DWORD pid = GetProcessId(child);
  TerminateProcess(child, 9);  // no clean-up of its own: the lock alone tells
  // TerminateProcess only starts the end of the process; waiting makes sure it is gone, and its
  // lock with it, before the board is tried again.
  WaitForSingleObject(child, INFINITE);
  CloseHandle(child);

  testing::internal::CaptureStderr();
  // The first wait meets the request left over from the time-out, the second a line already
  // failed, and the third a line not used before. Each must report the board gone rather than
  // return 1 after 20 seconds.
  EXPECT_EQ(waitInterrupt(&node, 5, kLongWaitMs), RAVN_WAIT_BOARD_GONE);
  EXPECT_EQ(waitInterrupt(&node, 5, kLongWaitMs), RAVN_WAIT_BOARD_GONE);
  EXPECT_EQ(waitInterrupt(&node, 1, kLongWaitMs), RAVN_WAIT_BOARD_GONE);
  std::fflush(stderr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no card stand-in: the cardsimd that served " + dir.path() + " (process " +
                     std::to_string(pid) + ") has ended"),
            std::string::npos)
      << err;
  // No sim_card_env cleans up here, so the list is closed by hand, before dir's destructor removes
  // the folder whose files the library holds open.
  closeDevice();
  set_env("RAVN_SIM_DIR", nullptr);
}

// A mailbox exchange with a card that has ended fails as a device that is not there,
// not after its time-out.
TEST(CardGone, MailboxQueryOfAnEndedCardFailsAsNoDevice) {
  ravn_test::temp_dir dir;
  card_options o;
  o.dir = dir.path();
  std::string error;
  auto card = ravnsim::win::card::start(o, &error);
  ASSERT_NE(card, nullptr) << error;
  set_env("RAVN_SIM_DIR", dir.path().c_str());
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID0", &node), 0);
  auto ch = std::make_unique<mail_channel>();
  ASSERT_EQ(mail_channel_open(ch.get(), &node, 0), 0);
  uint32_t answer = 0, length = sizeof answer;
  // A query that succeeds first shows that the channel worked, so the failures below come from the
  // card's end.
  EXPECT_EQ(mailbox_query_ex(&ch->high, MAIL_CMD_READY_LOST_TIMEOUT_GET, nullptr, 0, &answer,
                             &length, kLongWaitMs, nullptr, nullptr),
            0);
  card.reset();
  // The high mailbox is asked twice to show that the failure lasts beyond the first call, then the
  // low one, which has not been used yet.
  for (mail_module *m : {&ch->high, &ch->high, &ch->low}) {
    length = sizeof answer;
    EXPECT_EQ(mailbox_query_ex(m, MAIL_CMD_BUS_IS_RUNNING, nullptr, 0, &answer, &length,
                               kLongWaitMs, nullptr, nullptr),
              PCI_ERR_DEVICE_NOT_FOUND);
  }
  closeDevice();
  set_env("RAVN_SIM_DIR", nullptr);
}

// A card that ended before the program started: the board list is not built, no board
// opens and the process is told why, as on Linux. A card serving the folder again
// serves the same process.
TEST(CardGone, ACardEndedBeforehandListsAndOpensNothing) {
  ravn_test::temp_dir dir;
  const HANDLE child = start_card_process(dir.path());
  ASSERT_NE(child, nullptr) << "the card's process did not start";
  const DWORD pid = GetProcessId(child);
  TerminateProcess(child, 9);
  WaitForSingleObject(child, INFINITE);
  CloseHandle(child);
  set_env("RAVN_SIM_DIR", dir.path().c_str());

  testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {  // nothing half-built stays for the next call
    DRIVER_INFO driver{};
    EXPECT_EQ(DriverGetInfo(&driver), 1) << round;
    BOARD_INFO info{};
    EXPECT_EQ(DriverEnumBoard(0, &info), 1) << round;
    BOARD_HANDLE board = nullptr;
    // A failed open must leave the handle null, so a caller cannot go on to use or close a board
    // it never got.
    EXPECT_EQ(BoardOpen(&board, "ID0"), PCI_ERR_DEVICE_NOT_FOUND) << round;
    EXPECT_EQ(board, nullptr);
    ECAT_HANDLE ecat = nullptr;
    EXPECT_EQ(EcatOpen(&ecat, "ID0", 0), PCI_ERR_DEVICE_NOT_FOUND) << round;
    EXPECT_EQ(ecat, nullptr);
  }
  std::fflush(stderr);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "no card stand-in: the cardsimd that served " + dir.path() +
                           " (process " + std::to_string(pid) +
                           ") has ended; start cardsimd --dir " + dir.path() + " again\n";
  const size_t at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  // Searching again from just past the first hit must find nothing: the two rounds make eight
  // failing calls, but the explanation is printed once.
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said once: " << err;

  card_options o;
  o.dir = dir.path();
  std::string error;
  // This card runs in the test process on the same folder. No closeDevice comes before the calls
  // below, so they also show that the failed attempts left no state that blocks a later success.
  auto card = ravnsim::win::card::start(o, &error);
  ASSERT_NE(card, nullptr) << error;
  DRIVER_INFO driver{};
  ASSERT_EQ(DriverGetInfo(&driver), 0);
  EXPECT_EQ(driver.board_count, 1u);
  BOARD_INFO info{};
  EXPECT_EQ(DriverEnumBoard(0, &info), 0);
  board_node node{};
  EXPECT_EQ(getBoardHandle("ID0", &node), 0);
  closeDevice();
  set_env("RAVN_SIM_DIR", nullptr);
}

// Boards laid out with no card ever serving them wait as any board does; one card serves
// a folder, and the next may once it has ended.
TEST(CardGone, OnlyACardThatServedAndEndedIsGone) {
  ravn_test::temp_dir dir;
  std::string error;
  // Only lays out the board files. Opening the board works without a card, and the wait below ends
  // as an ordinary time-out.
  ASSERT_TRUE(ravnsim::create_boards(dir.path(), {default_board()}, "1.0.0.4", &error)) << error;
  set_env("RAVN_SIM_DIR", dir.path().c_str());
  board_node node{};
  ASSERT_EQ(getBoardHandle("ID0", &node), 0);
  EXPECT_EQ(waitInterrupt(&node, 0, 300), 1);  // a few of the driver's looks
  closeDevice();

  card_options o;
  o.dir = dir.path();
  auto first = ravnsim::win::card::start(o, &error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(ravnsim::win::card::start(o, &error), nullptr);
  // The card runs inside this process, so the holder named in the refusal is the test's own
  // process id.
  EXPECT_EQ(error, dir.path() + " is served by process " + std::to_string(GetCurrentProcessId()));
  ASSERT_EQ(getBoardHandle("ID0", &node), 0);
  EXPECT_EQ(waitInterrupt(&node, 0, 300), 1);
  first.reset();
  // The same node returned 1 while the card lived; once it has ended, the wait reports the board
  // gone instead of running the full 20 seconds.
  EXPECT_EQ(waitInterrupt(&node, 0, kLongWaitMs), RAVN_WAIT_BOARD_GONE);
  // The list still belongs to the ended card; closing it lets getBoardHandle build a new one under
  // the second card, whose wait is a plain time-out again.
  closeDevice();
  auto second = ravnsim::win::card::start(o, &error);
  ASSERT_NE(second, nullptr) << error;
  ASSERT_EQ(getBoardHandle("ID0", &node), 0);
  EXPECT_EQ(waitInterrupt(&node, 0, 300), 1);
  closeDevice();
  set_env("RAVN_SIM_DIR", nullptr);
}

}  // namespace win_driver_itest
}  // namespace
