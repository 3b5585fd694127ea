// Channel open, bus run, stop and reset against the simulated card: the info
// block a run builds, what the host refuses of the card's answers, the ENI
// download and run under one lock hold, per-channel card folders, stop
// retries with the reset word, the re-init modes and the ENI checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ravn/layout/mailbox.h"
#include "ravn/layout/pdo.h"
#include "ravn/layout/piinfo.h"
#include "ravn/api_services.h"
#include "ravn/pci_mailbox.h"
#include "support/channel_env.h"

using namespace chantest;
using ravnsim::card::captured;
using ravnsim::card::fault;
using ravnsim::card::ring_id;

namespace {
namespace channel_bus_itest {

// Runs the host library against a simulated card in the same process and compares what its calls
// return with what the card holds or received. channel_env supplies the open handle, the card's
// channel and its scripted bus. A test prepares scripts, faults or changed card words first, then
// starts the bus from an ENI file and reads the results back. Faults go into the high ring and
// meet the next matching command, so they must be injected right before the call they are meant
// for. Effects the card produces in its own time are polled for with eventually.
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search goes on at the next character and not behind the hit, so overlapping hits count
  // too: aa is found twice in aaa.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ChannelOpen, ChannelAndVersionChecks) {
  channel_env env;
  ravnsim::card::card_options opt;
  // With one channel on the board, channel 1 is refused just like channel 2.
  opt.boards[0].channel_count = 1;
  env.start(opt);
  // A handle value other than null lets the check below show that a failed open sets it to null.
  ECAT_HANDLE h = reinterpret_cast<ECAT_HANDLE>(1);
  EXPECT_EQ(EcatOpen(&h, "ID0", 1), PCI_ERR_INVALID_CHANNEL);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(EcatOpen(&h, "ID0", 2), PCI_ERR_INVALID_CHANNEL);
  EXPECT_EQ(EcatOpen(&h, "AL9", 0), PCI_ERR_DEVICE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);

  // A card whose channel mailbox is version 2: the table without the PDO row.
  uint32_t *mailbox_word = card_word(env, 0, 0);
  // The host takes the version from the low part of this word: 0x102 appears in the printed table
  // as 2, next to the 3 the library wants. The card works on the same memory, hence the atomic
  // store.
  std::atomic_ref<uint32_t>(*mailbox_word).store(0x102);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(EcatOpen(&h, "ID0", 0), PCI_ERR_VERSION_NOT_MATCH);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(out.find("| Mailbox  |   0x00000002    | 0x00000003 |"), std::string::npos) << out;
  EXPECT_EQ(out.find("PDO"), std::string::npos);
  EXPECT_NE(out.find("Please update device's firmware"), std::string::npos);
  // With 1 as the last argument the open succeeds on the card that EcatOpen has just refused. The
  // mismatch is not forgotten; the PDO check still reports it.
  ASSERT_EQ(EcatOpenEx(&h, "ID0", 0, 1), 0);
  EXPECT_EQ(EcatCheckPdoVersionMatch(h), PCI_ERR_VERSION_NOT_MATCH);
  EXPECT_EQ(EcatClose(h), 0);

  // A newer process-data block than the library knows.
  std::atomic_ref<uint32_t>(*mailbox_word).store(0x103);
  // The table shows 0x07000000 for the stored 0x07070000, so the second byte does not appear in
  // the reported version. With the card ahead of the library the advice turns from the firmware to
  // the SDK.
  std::atomic_ref<uint32_t>(card_pdo(env)->version).store(0x07070000);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(EcatOpen(&h, "ID0", 0), PCI_ERR_VERSION_NOT_MATCH);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("|   PDO    |   0x07000000    | 0x06000000 |"), std::string::npos) << out;
  EXPECT_NE(out.find("Please update SDK."), std::string::npos);
}

TEST(ChannelBusRun, FillsTheInfoBlockFromTheCard) {
  channel_env env;
  env.open();
  std::vector<float> progress;
  // Taken before the run, so the test checks the step of one and does not depend on what opening
  // the channel has already counted.
  const uint32_t runs_before = __EcatBusCtrlWorkCntGet(env.h);
  ASSERT_EQ(EcatBusRunEx(env.h, eni("main_road.xml").c_str(),
                         [](void *u, float f) { static_cast<std::vector<float> *>(u)->push_back(f); },
                         &progress),
            0);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0f);
  EXPECT_EQ(__EcatBusCtrlWorkCntGet(env.h), runs_before + 1);

  const auto *info = static_cast<const PI_INFO *>(__EcatGetPiInfo(env.h));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->slave_count, 4);
  EXPECT_EQ(info->output.byte_size, 3u);
  EXPECT_EQ(info->input.byte_size, 3u);
  struct row {
    uint16_t out_offset, out_bits, in_offset, in_bits, fixed;
  };
  // Slaves without a region (32834) or with 0 bits sit at the running end.
  const row rows[] = {{0, 0, 0, 0, 1001}, {0, 4, 0, 0, 1002}, {4, 0, 0, 4, 1003}, {8, 16, 8, 16, 1004}};
  for (uint16_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(info->output.slave[i].bit_offset, rows[i].out_offset);
    EXPECT_EQ(info->output.slave[i].bit_size, rows[i].out_bits);
    EXPECT_EQ(info->input.slave[i].bit_offset, rows[i].in_offset);
    EXPECT_EQ(info->input.slave[i].bit_size, rows[i].in_bits);
    EXPECT_EQ(info->fixed_addr[i], rows[i].fixed);
    // has_data holds one bit per slave: slaves 1 and 3 give 0xA for the outputs, slaves 2 and 3
    // give 0xC for the inputs.
    EXPECT_EQ((info->output.has_data[0] >> i) & 1, rows[i].out_bits ? 1 : 0);
    EXPECT_EQ((info->input.has_data[0] >> i) & 1, rows[i].in_bits ? 1 : 0);
  }
  EXPECT_EQ(info->output.laddr.mapping, 0u);
  uint16_t index = 0;
  EXPECT_EQ(EcatSlaveFixAddr2Index(env.h, 1003, &index), 0);
  // 1003 is the fixed address in the third row, so its index is 2. An address no slave has is
  // refused.
  EXPECT_EQ(index, 2);
  EXPECT_EQ(EcatSlaveFixAddr2Index(env.h, 7, &index), PCI_ECAT_INVALID_ARGUMENT);

  ECAT_ENI_INFO eni_info{};
  ASSERT_EQ(EcatGetEniInfo(env.h, &eni_info), 0);
  EXPECT_EQ(eni_info.MainCycle, 1000u);
  EXPECT_EQ(eni_info.PIOutputByteSize, 3u);

  uint32_t status = 0;
  EXPECT_EQ(EcatBusStatus(env.h, &status), 0);
  EXPECT_EQ(status, 0u) << "every slave in the master's state, every link up";
  EXPECT_EQ(EcatGetFirstLinkDownPortStatus(env.h, &status), 0);
  EXPECT_EQ(status, 0u);
  // The tool entry reaches the channel's high mailbox through the handle.
  uint16_t slaves = 0;
  // The length goes in as the room in the answer buffer, here the two bytes of the slave count.
  uint32_t got = sizeof slaves;
  EXPECT_EQ(pcie_pkt_send(env.h, MAIL_CMD_SLAVE_COUNT, nullptr, 0, &slaves, &got), 0);
  EXPECT_EQ(slaves, 4);
}

// The status word's bits follow the slaves: each row changes the bus from a
// fresh run and names the word the card must answer.
TEST(ChannelBusRun, StatusWordFollowsTheSlaves) {
  channel_env env;
  env.open();
  using ravnsim::card::bus_control;
  struct row {
    const char *what;
    std::vector<std::vector<std::string_view>> commands;
    uint32_t word;
    uint16_t active;
  };
  // A slave in a lower state still counts as active, while an offline one does not: the second row
  // keeps 4 active slaves, the third drops to 3.
  const row rows[] = {
      {"all in OP", {}, 0u, 4},
      {"one slave in SAFEOP", {{"slave-state", "0", "0", "1", "4"}}, 0x1u, 4},
      {"one slave offline", {{"offline", "0", "0", "2", "1"}}, 0x2u, 3},
      {"offline and back", {{"offline", "0", "0", "2", "1"}, {"offline", "0", "0", "2", "0"}}, 0u, 4},
      {"forced hot-connect bits", {{"bus-status", "0", "0", "0x00010005"}}, 0x00010005u, 4},
      {"forced, then computed again",
       {{"bus-status", "0", "0", "8"}, {"bus-status", "0", "0", "auto"}}, 0u, 4},
  };
  for (const row &r : rows) {
    // Each row starts with a new run, which brings the slaves back to OP after the row that
    // lowered one of them.
    ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0) << r.what;
    for (const auto &c : r.commands)
      ASSERT_EQ(bus_control(env.card_channel(), c), "ok\n") << r.what;
    // The preset makes a call that returns 0 without writing the word fail on the rows that expect
    // 0.
    uint32_t status = 0xDEAD;
    EXPECT_EQ(EcatBusStatus(env.h, &status), 0);
    EXPECT_EQ(status, r.word) << r.what;
    uint16_t active = 0;
    EXPECT_EQ(EcatGetActiveSlaveCount(env.h, &active), 0);
    EXPECT_EQ(active, r.active) << r.what;
    // The offline mark outlives a bus run, so it has to be taken back here or it would spoil the
    // next row. On rows that did not set it the command changes nothing.
    ASSERT_EQ(bus_control(env.card_channel(), {"offline", "0", "0", "2", "0"}), "ok\n");
  }
  // The bus has four slaves, so index 9 names none.
  EXPECT_EQ(bus_control(env.card_channel(), {"offline", "0", "0", "9", "1"}), "err no such slave\n");
  EXPECT_EQ(bus_control(env.card_channel(), {"bus-status", "0", "0", "x"}),
            "err usage: bus-status <b> <c> <word>|auto\n");
}

// An offline slave keeps state 0 through bus runs and state requests, and is
// not active; the mark outlives the run that set it.
TEST(ChannelBusRun, OfflineSlaveStaysAtStateZero) {
  channel_env env;
  env.open();
  ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  ASSERT_EQ(ravnsim::card::bus_control(env.card_channel(), {"offline", "0", "0", "1", "1"}), "ok\n");
  // The second pass repeats the checks after the bus run that ends the first, which shows that a
  // new run does not clear the mark.
  for (int pass = 0; pass < 2; ++pass) {
    uint8_t states[4] = {};
    ASSERT_EQ(EcatGetSlaveStateEx(env.h, 4, states), 0);
    // The request at the end of a pass lowers the others to 4; the following run raises them to 8
    // again, so this holds in both passes.
    EXPECT_EQ(states[0], 8);
    EXPECT_EQ(states[1], 0);
    EXPECT_EQ(EcatSlaveIsActive(env.h, 1), 0);
    EXPECT_NE(EcatSlaveIsActive(env.h, 0), 0);
    ASSERT_EQ(EcatRequestMasterState(env.h, 4), 0);
    // 9 is none of the states used here, so the expected 0 must come from the call.
    uint8_t state = 9;
    ASSERT_EQ(EcatGetSlaveState(env.h, 1, &state), 0);
    EXPECT_EQ(state, 0);
    uint32_t status = 0;
    ASSERT_EQ(EcatBusStatus(env.h, &status), 0);
    EXPECT_EQ(status, 0x2u) << "the others follow the request";
    ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  }
}

TEST(ChannelBusRun, LogicalMapSizesReplaceThePhysicalOnes) {
  channel_env env;
  env.open();
  // Map whose logical image is larger than the physical one.
  const std::string path = env.dir + "/wide_map.xml";
  std::string text = read_file(eni("main_road_map.xml"));
  const std::string from = R"("output_logic_addr": "0x10")", to = R"("output_logic_addr": "0x40")";
  // If the text were not in the file, replace would get npos as its position and throw. Stopping
  // here gives a clear failure instead.
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), to);
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // the run reads it.
  std::ofstream(path) << text;
  ASSERT_EQ(EcatBusRun(env.h, path.c_str()), 0);
  ECAT_ENI_INFO info{};
  ASSERT_EQ(EcatGetEniInfo(env.h, &info), 0);
  // 0x40 is bit 64 and the 4 bits end at 68, which rounds up to 9 bytes. Outputs taken from the
  // physical layout would be 3 bytes.
  EXPECT_EQ(info.PIOutputByteSize, 9u);  // slave 1's 4 bits at logical bit 64
  EXPECT_EQ(info.PIInputByteSize, 3u);
  uint32_t offset = 0, length = 0;
  EXPECT_EQ(EcatSlavePIGetRange(env.h, FAST_OUTPUT, 1, &offset, &length), 0);
  // The range is given in bytes: bit 64 is byte 8, and 4 bits take up one whole byte.
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(length, 1u);
}

// What the card says is checked before it lands in the info block; a refused
// run leaves the block cleared.
TEST(ChannelBusRun, RefusesCardAnswersThatDoNotFit) {
  struct row {
    const char *why;
    fault f;
    int expected;
  };
  // Two rows sit one above a limit, with 4097 slaves and a 4097-byte image. The slave range has 16
  // bits at bit 16 and ends at 32, past the 24 bits of the image. The short answer has two bytes
  // where the slave range takes four.
  const row rows[] = {
      {"more slaves than the tables hold", answer(MAIL_CMD_SLAVE_COUNT, 0, bytes(uint16_t{4097})),
       PCI_ERR_RECV_BUFF_TOO_SMALL},
      {"image above a card slot",
       answer(MAIL_CMD_ENI_INFO, 0, bytes(1000u, 10000u, 4097u, 3u)), PCI_ECAT_REGION_OUT_OF_PI},
      {"slave range past the image",
       answer(MAIL_CMD_SLAVE_PI_OUTPUTS_INFO, 0, bytes(uint16_t{16}, uint16_t{16})),
       PCI_ECAT_REGION_OUT_OF_PI},
      {"short answer", answer(MAIL_CMD_SLAVE_PI_INPUTS_INFO, 0, bytes(uint16_t{4})),
       PCI_ECAT_GENERAL_ERROR},
      {"card error", answer(MAIL_CMD_SLAVE_FIX_ADDR, 0x8003), 0x8003},
      {"run refused", answer(MAIL_CMD_BUS_RUN, PCI_ECAT_CANNOT_OPEN_FILE), PCI_ECAT_CANNOT_OPEN_FILE},
  };
  channel_env env;
  env.open();
  for (const row &r : rows) {
    SCOPED_TRACE(r.why);
    // A good run comes first so that the info block is filled. Without it, the zeros checked below
    // could be left over from the start.
    ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
    env.card_channel().inject(ring_id::high, r.f);
    EXPECT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), r.expected);
    const auto *info = static_cast<const PI_INFO *>(__EcatGetPiInfo(env.h));
    EXPECT_EQ(info->slave_count, 0);
    EXPECT_EQ(info->output.byte_size, 0u);
    uint32_t offset = 0;
    // Slave 3 has outputs after a good run. With the block cleared, its index is out of range.
    EXPECT_EQ(EcatSlavePIGetRange(env.h, FAST_OUTPUT, 3, &offset, nullptr),
              PCI_ECAT_INVALID_SLAVE_INDEX);
    // A fault left in the queue would hit the good run at the start of the next row.
    env.card_channel().clear_faults();
  }
}

TEST(ChannelBusRun, EniFileLimits) {
  channel_env env;
  env.open();
  EXPECT_EQ(EcatBusRun(env.h, (env.dir + "/missing.xml").c_str()), PCI_ECAT_CANNOT_OPEN_FILE);
  EXPECT_EQ(EcatBusRun(env.h, nullptr), PCI_ECAT_CANNOT_OPEN_FILE);
  EXPECT_EQ(EcatBusRun(nullptr, eni("main_road.xml").c_str()), PCI_ERR_INVALID_HANDLE);

  // A valid ENI padded to exactly 20 MiB runs; one byte more is refused
  // before anything reaches the card.
  std::string text = read_file(eni("main_road.xml"));
  const std::string tail = "</EtherCATConfig>\n";
  text.resize(text.size() - tail.size());
  // The 7 is the length of the comment marks, four characters to open and three to close.
  // Everything else up to the limit is filled with spaces.
  const size_t pad = ECAT_ENI_MAX_SIZE - text.size() - tail.size() - 7;
  text += "<!--" + std::string(pad, ' ') + "-->";
  text += tail;
  ASSERT_EQ(text.size(), ECAT_ENI_MAX_SIZE);
  const std::string path = env.dir + "/big.xml";
  // Binary mode keeps the bytes on disk equal to those in text, which an exact size check depends
  // on.
  std::ofstream(path, std::ios::binary) << text;
  env.card_channel().clear_captures();
  std::ofstream(path, std::ios::binary | std::ios::app) << ' ';
  EXPECT_EQ(EcatBusRun(env.h, path.c_str()), PCI_ERR_ENI_TOO_BIG);
  // An empty capture list shows that the size was checked before the first command was sent, so
  // the card still has its earlier state.
  EXPECT_TRUE(env.card_channel().captures().empty());
  // Cuts off the one appended space, which brings the file back to exactly the limit.
  std::filesystem::resize_file(path, ECAT_ENI_MAX_SIZE);
  EXPECT_EQ(EcatBusRun(env.h, path.c_str()), 0);
  EXPECT_EQ(std::filesystem::file_size(env.card_file(0, "eni_temp.xml")), ECAT_ENI_MAX_SIZE);
}

// Another bus run on the channel waits until this one's ENI is running: the
// card never starts an ENI other than the one this process maps.
TEST(ChannelBusRun, DownloadAndRunCommandAreOneLockHold) {
  channel_env env;
  env.open();
  ECAT_HANDLE other = nullptr;
  // Both handles are on channel 0 of the same board, so the two runs compete for one channel.
  ASSERT_EQ(EcatOpen(&other, "ID0", 0), 0);
  // Keep the first download's last step busy while the second run starts.
  fault slow;
  slow.what = fault::kind::delay;
  slow.cmd = MAIL_CMD_FILE_CLOSE;
  // The delay stretches the gap between download and run command. If the lock were released there,
  // the second run would have ample time to slip in.
  slow.delay_ms = 300;
  env.card_channel().inject(ring_id::high, slow);
  env.card_channel().clear_captures();
  // -1 differs from the 0 of a successful run, so a result that was not set cannot pass.
  std::atomic<int> first{-1};
  std::thread a([&] { first = EcatBusRun(env.h, eni("main_road.xml").c_str()); });
  // Once the card has the first download's open, the first run holds the lock.
  EXPECT_TRUE(eventually([&] {
    for (const captured &c : env.card_channel().captures())
      if (c.cmd == MAIL_CMD_FILE_OPEN) return true;
    return false;
  }));
  // Started from this thread while the first run is still in its download, so the call has to wait
  // for the lock.
  const int second = EcatBusRun(other, eni("main_road_map.xml").c_str());
  // Join first: the result and the full list of commands are complete once the first run has
  // returned.
  a.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);

  std::vector<uint16_t> order;
  // The write commands and other queries are left out, so the comparison does not depend on how
  // many blocks a download takes.
  for (const captured &c : env.card_channel().captures())
    if (c.cmd == MAIL_CMD_FILE_OPEN || c.cmd == MAIL_CMD_FILE_CLOSE || c.cmd == MAIL_CMD_BUS_RUN)
      order.push_back(c.cmd);
  // Two downloads that overlapped would show two opens in a row, or a run command after the wrong
  // close.
  const std::vector<uint16_t> expected = {MAIL_CMD_FILE_OPEN, MAIL_CMD_FILE_CLOSE, MAIL_CMD_BUS_RUN,
                                          MAIL_CMD_FILE_OPEN, MAIL_CMD_FILE_CLOSE, MAIL_CMD_BUS_RUN};
  EXPECT_EQ(order, expected);
  // The second run started its ENI last, so this is the one the card must report as running, also
  // through the first handle.
  EXPECT_EQ(EcatCheckRunningEni(env.h, eni("main_road_map.xml").c_str()), 0);
  EcatClose(other);
}

TEST(ChannelBusRun, EachChannelKeepsItsOwnEni) {
  channel_env env;
  env.open(0);
  ECAT_HANDLE h1 = nullptr;
  ASSERT_EQ(EcatOpen(&h1, "ID0", 1), 0);
  ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  ASSERT_EQ(EcatBusRun(h1, eni("main_road_map.xml").c_str()), 0);
  // Both downloads use the same file name. Comparing contents shows that the second did not
  // overwrite the first, since each channel has its own folder.
  EXPECT_EQ(read_file(env.card_file(0, "eni_temp.xml")), read_file(eni("main_road.xml")));
  EXPECT_EQ(read_file(env.card_file(1, "eni_temp.xml")), read_file(eni("main_road_map.xml")));
  EXPECT_EQ(EcatCheckRunningEni(env.h, eni("main_road.xml").c_str()), 0);
  EXPECT_EQ(EcatCheckRunningEni(h1, eni("main_road_map.xml").c_str()), 0);
  EXPECT_EQ(EcatCheckRunningEni(env.h, eni("main_road_map.xml").c_str()), PCI_ERR_ENI_MISMATCH);
  uint32_t channel = 9;
  EXPECT_EQ(EcatGetCurrentChannel(h1, &channel), 0);
  EXPECT_EQ(channel, 1u);
  EXPECT_EQ(EcatBusStop(h1), 0);
  // Stopping channel 1 must leave channel 0 running, which the next line checks.
  EXPECT_EQ(EcatBusIsRunning(h1), 0);
  EXPECT_EQ(EcatBusIsRunning(env.h), 1);
  EcatClose(h1);
}

TEST(ChannelBusRun, CheckRunningEniComparesSixtyFourCharacters) {
  channel_env env;
  env.open();
  ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  const std::string crc = "4F2C1B7A-MAIN-ROAD-0001-9E3D5C7B1A2F4E6D8C0B";
  auto file_with = [&](const std::string &c) {
    const std::string p = env.dir + "/crc.xml";
    std::ofstream(p) << "<EtherCATConfig><CRC>" << c << "</CRC></EtherCATConfig>";
    return p;
  };
  EXPECT_EQ(EcatCheckRunningEni(env.h, file_with(crc).c_str()), 0);
  // One character in front shifts the whole text, so the comparison fails from the start.
  EXPECT_EQ(EcatCheckRunningEni(env.h, file_with("X" + crc).c_str()), PCI_ERR_ENI_MISMATCH);
  // Card and file agree in the first 64 characters only.
  std::string long_crc(70, 'A');
  auto bus = ravnsim::slaves::from_eni(eni("main_road.xml"));
  ASSERT_TRUE(bus);
  bus->crc = long_crc;
  // The new crc is scripted before the run, so the card reports it for the ENI that this run
  // starts.
  env.bus().script(*bus);
  ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  // The file's text differs from character 65 on and still matches. In the next check the
  // difference is at character 64, the last one compared, and is noticed.
  EXPECT_EQ(EcatCheckRunningEni(env.h, file_with(std::string(64, 'A') + "BBBBBB").c_str()), 0);
  EXPECT_EQ(EcatCheckRunningEni(env.h, file_with(std::string(63, 'A') + "B").c_str()),
            PCI_ERR_ENI_MISMATCH);
  ::testing::internal::CaptureStdout();
  // A file that cannot be opened gives -1, which sets it apart from the mismatch code.
  EXPECT_EQ(EcatCheckRunningEni(env.h, (env.dir + "/none.xml").c_str()), -1);
  ::testing::internal::GetCapturedStdout();
}

// The crc text of the extended ENI information always ends within the record,
// also when the card fills its whole field, and within the room the caller gave.
TEST(ChannelBusRun, EniInfoExCrcIsTerminated) {
  struct row {
    const char *why;
    std::string card_crc;
    uint32_t capacity;
    std::string text;
  };
  // A full card field loses its last character to the terminator, so 128 become 127. With a
  // capacity of 24 the record ends inside the text field and leaves room for seven characters and
  // the terminator.
  const row rows[] = {
      {"short text", "ABC", sizeof(ECAT_ENI_INFO_EX), "ABC"},
      {"127 characters", std::string(127, 'C'), sizeof(ECAT_ENI_INFO_EX), std::string(127, 'C')},
      {"card fills all 128 bytes", std::string(128, 'C'), sizeof(ECAT_ENI_INFO_EX),
       std::string(127, 'C')},
      {"caller's record ends inside the field", std::string(128, 'C'), 24, std::string(7, 'C')},
  };
  channel_env env;
  env.open();
  auto bus = ravnsim::slaves::from_eni(eni("main_road.xml"));
  ASSERT_TRUE(bus);
  for (const row &r : rows) {
    SCOPED_TRACE(r.why);
    bus->crc = r.card_crc;
    env.bus().script(*bus);
    ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
    // Eight bytes more than the record needs, filled with a mark, make any write past the end
    // visible.
    std::vector<char> record(sizeof(ECAT_ENI_INFO_EX) + 8, '#');
    auto *info = reinterpret_cast<ECAT_ENI_INFO_EX *>(record.data());
    ASSERT_EQ(EcatGetEniInfoEx(env.h, info, r.capacity), 0);
    EXPECT_EQ(info->MainCycle, 1000u);
    EXPECT_EQ(std::string(info->crc), r.text);
    // Starts at the stated capacity and not at the size of the type, so in the 24-byte row the
    // rest of the record must be untouched as well.
    for (size_t i = r.capacity; i < record.size(); ++i) EXPECT_EQ(record[i], '#') << i;
  }
}

TEST(ChannelBusStop, RetriesWithTheResetWord) {
  channel_env env;
  env.open();
  ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  const uint32_t work = __EcatBusCtrlWorkCntGet(env.h);
  fault refuse = answer(MAIL_CMD_BUS_STOP, 0x8003);
  // Three refusals use up every attempt, so the card's error is what the caller gets in the end.
  refuse.count = 3;
  env.card_channel().inject(ring_id::high, refuse);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(EcatBusStop(env.h), 0x8003);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "EcatBusStop retry"), 3u);
  // Three attempts with two counted steps each add 6.
  EXPECT_EQ(__EcatBusCtrlWorkCntGet(env.h), work + 6);  // per attempt: the stop and the reset word
  // The card took the reset word and stopped the bus although every stop failed.
  EXPECT_TRUE(eventually([&] { return env.bus().counters().resets >= 1; }));
  EXPECT_EQ(EcatBusIsRunning(env.h), 0);

  ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  // One refusal is enough for one retry; the second stop goes through and the call returns 0.
  env.card_channel().inject(ring_id::high, answer(MAIL_CMD_BUS_STOP, 0x8003));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(EcatBusStop(env.h), 0);
  EXPECT_EQ(count_of(::testing::internal::GetCapturedStdout(), "EcatBusStop retry"), 1u);

  // A card without the reset word gets no retry.
  std::atomic_ref<uint32_t>(*card_word(env, 0, 0)).store(0x101);
  env.card_channel().inject(ring_id::high, answer(MAIL_CMD_BUS_STOP, 0x8003));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(EcatBusStop(env.h), 0x8003);
  EXPECT_EQ(count_of(::testing::internal::GetCapturedStdout(), "retry"), 0u);
  EXPECT_EQ(EcatReset(env.h), PCI_ERR_API_NOT_SUPPORT);
}

TEST(ChannelBusStop, ResetStopsTheBusAndTheBoardIo) {
  channel_env env;
  env.open();
  ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  BOARD_HANDLE board = nullptr;
  ASSERT_EQ(EcatGetBoardHandle(env.h, &board), 0);
  // Sets outputs first, so that the 0 read back after the reset is a real change.
  ASSERT_EQ(BoardDOWrite(board, 0x5), 0);
  EXPECT_EQ(EcatReset(env.h), 0);
  uint32_t outputs = 1;
  EXPECT_EQ(BoardDORead(board, &outputs), 0);
  EXPECT_EQ(outputs, 0u);
  EXPECT_EQ(EcatBusIsRunning(env.h), 0);
  EXPECT_GE(env.bus().counters().resets, 1u);
  // The reset word is back at 0 when EcatReset returns. The checks above therefore need no
  // polling, unlike those after a failed stop.
  EXPECT_EQ(std::atomic_ref<uint32_t>(*card_word(env, 0, MAILBOX_CHANNEL_RESET_OFFSET)).load(), 0u);
}

TEST(ChannelReinit, ModesKeepAndRestoreTheirAreas) {
  channel_env env;
  env.open();
  env.bus().set_loopback(true);
  ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  // Two different patterns tell the queued area and the fast area apart in the reads below.
  const uint16_t queued = 0xABCD, fast = 0x5A5A;
  uint16_t v = 0;

  // Channel-wide EXCEPT_SYNC with the handle on AUTO: LOCAL_OUTPUT survives
  // and goes out through the queue once the bus runs.
  ASSERT_EQ(EcatPIReinitModeSetGlobal(env.h, 0x10000 | PI_REINIT_MODE_EXCEPT_SYNC), 0);
  uint32_t mode = 0;
  EXPECT_EQ(EcatPIReinitModeGetGlobal(env.h, &mode), 0);
  EXPECT_EQ(mode, uint32_t{PI_REINIT_MODE_EXCEPT_SYNC});
  EXPECT_EQ(EcatSlavePIWrite(env.h, LOCAL_OUTPUT, 3, 2, &queued), 0);
  EXPECT_EQ(EcatSlavePIWrite(env.h, FAST_OUTPUT, 3, 2, &fast), 0);
  ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  EXPECT_EQ(EcatSlavePIRead(env.h, LOCAL_OUTPUT, 3, 2, &v), 0);
  EXPECT_EQ(v, queued);
  EXPECT_EQ(EcatSlavePIRead(env.h, FAST_OUTPUT, 3, 2, &v), 0);
  // v still holds the queued pattern from the read before, so 0 shows that the run cleared
  // FAST_OUTPUT.
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(eventually([&] { return env.bus().engine().stats().queued_outputs >= 1; }));

  // Handle EXCEPT_ASYNC wins over the channel's mode: FAST_OUTPUT survives and
  // is pushed again.
  ASSERT_EQ(EcatPIReinitModeSet(env.h, PI_REINIT_MODE_EXCEPT_ASYNC), 0);
  EXPECT_EQ(EcatSlavePIWrite(env.h, FAST_OUTPUT, 3, 2, &fast), 0);
  ASSERT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), 0);
  EXPECT_EQ(EcatSlavePIRead(env.h, FAST_OUTPUT, 3, 2, &v), 0);
  EXPECT_EQ(v, fast);
  EXPECT_EQ(EcatSlavePIRead(env.h, LOCAL_OUTPUT, 3, 2, &v), 0);
  // The mode is now the other way round: LOCAL_OUTPUT, which survived the previous run, is cleared
  // by this one.
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(eventually([&] {
    const auto out = env.bus().engine().outputs();
    // Slave 3 starts at bit 8, so its value is in bytes 1 and 2, low byte first: 0x5A | 0x5A << 8
    // = 0x5A5A. The size is tested first so that no byte is read from a shorter image.
    return out.size() == 3 && (out[1] | out[2] << 8) == fast;
  }));
  EXPECT_EQ(EcatPIReinitModeGet(env.h, &mode), 0);
  EXPECT_EQ(mode, uint32_t{PI_REINIT_MODE_EXCEPT_ASYNC});
  EXPECT_EQ(EcatPIReinitModeGet(env.h, nullptr), PCI_ECAT_INVALID_POINTER);
}

TEST(ChannelReinit, AFailedRestoreAfterTheRunIsReported) {
  channel_env env;
  env.open();
  // A card image of 4096 bytes leaves no room for the queue entry's flag.
  auto bus = ravnsim::slaves::from_eni(eni("main_road.xml"));
  ASSERT_TRUE(bus);
  // The fourth byte count of a bus is normally 3 here; setting it by script is enough, the ENI
  // file itself stays as it is.
  bus->output_bytes = 4096;
  env.bus().script(*bus);
  ASSERT_EQ(EcatPIReinitModeSet(env.h, PI_REINIT_MODE_EXCEPT_SYNC), 0);
  // The error does not mean that the bus is down. A caller who gets it has a running bus and must
  // stop it if it is not wanted.
  EXPECT_EQ(EcatBusRun(env.h, eni("main_road.xml").c_str()), PCI_ECAT_REGION_OUT_OF_PI);
  // The bus runs and its info block stands; only the restore failed.
  EXPECT_EQ(EcatBusIsRunning(env.h), 1);
  // Unlike after a refused card answer, the block keeps its four slaves.
  EXPECT_EQ(static_cast<const PI_INFO *>(__EcatGetPiInfo(env.h))->slave_count, 4);
}

TEST(ChannelAccessors, HandleAndCardWords) {
  channel_env env;
  env.open();
  BOARD_INFO info{};
  EXPECT_EQ(EcatGetInfo(env.h, &info), 0);
  EXPECT_STREQ(info.serial, "No123450");
  EXPECT_EQ(EcatSetTimeout(env.h, 500), 0);
  EXPECT_GT(__EcatGetDevHandle(env.h), 0);
  const auto *block = static_cast<const uint32_t *>(__EcatGetMailBoxPtr(env.h));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(*block, MAILBOX_COMPATIBLE_VERSION);
  const auto *config = static_cast<const uint32_t *>(__EcatGetConfigPtr(env.h));
  EXPECT_EQ(*config, BAR_CONFIG_DONE_MAGIC);

  char answer[64] = {};
  uint32_t length = sizeof answer;
  // 11 counts the ten characters of the command and its terminator. The table below passes lengths
  // without the terminator, and both forms are taken.
  EXPECT_EQ(EcatRunCommand(env.h, "echo hello", 11, answer, &length), 0);
  EXPECT_STREQ(answer, "hello");
  // The card console on the scripted back-end: what it models, and 0x8004
  // ("not implemented") for what it does not.
  const struct {
    const char *line;
    int result;
    const char *text;
  } console[] = {
      {"EcatGetSlaveCount", 0, "0\r\n"},
      {"EcatBusIsRunning", 0, "0\r\n"},
      {"EcatGetPIQueueNum", 0, "128\r\n"},
      {"EcatSetLoopBack 1", 0, "0\r\n"},
      {"EcatGetSlaveVendorID 0", 0x800A, ""},
      {"EcatResetSTATistics", 0x8004, ""},
      {"EcatGetSlaveState", 0x8002, "usage: EcatGetSlaveState slave_id:int->state:int\r\n"},
  };
  for (const auto &row : console) {
    SCOPED_TRACE(row.line);
    std::memset(answer, 0, sizeof answer);
    // The length is passed by pointer and tells the room in the buffer, so it is set anew for each
    // row.
    length = sizeof answer;
    EXPECT_EQ(EcatRunCommand(env.h, row.line, static_cast<uint32_t>(std::strlen(row.line)), answer, &length),
              row.result);
    if (row.result == 0) {
      EXPECT_STREQ(answer, row.text);
    }
  }

  // From here on the card drops requests, and a query ends by time-out. That is why the time-out
  // was shortened at the start of the test.
  EXPECT_EQ(ECAT_TIMEOUT_TRIGGER(env.h, 1), 0);
  EXPECT_TRUE(env.card_channel().timeout_trigger);
  EXPECT_EQ(EcatBusIsRunning(env.h), 0);  // dropped by the card, not running: 0 either way
  // Only the dropped query needed the short time-out.
  EXPECT_EQ(EcatSetTimeout(env.h, 20000), 0);
  // Switching the trigger off must itself get an answer while it is on; 0 shows that the card
  // still serves this command.
  EXPECT_EQ(ECAT_TIMEOUT_TRIGGER(env.h, 0), 0);
  EXPECT_FALSE(env.card_channel().timeout_trigger);
}

}  // namespace channel_bus_itest
}  // namespace
