// The "ecm" back-end against the real host library on the simulated card,
// which runs in the test process; failures come from the card's fault
// injection, its controls and its BAR words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ecm.h"
#include "ravn/mivo.h"
#include "ravn/layout/board_io.h"
#include "ravnsim/board_side.h"
#include "support/board_env.h"
#include "support/channel_env.h"

using testing::HasSubstr;
using testing::MatchesRegex;
using namespace ravnsim::card;
namespace fs = std::filesystem;

namespace {
namespace mivo_ecm_itest {

// This code lies above 20000000, the range in which codes pass to the caller unchanged, so the
// tests compare against it directly without adding 10000000.
constexpr int32_t kNoChannel = 20000059;
// The board's identity as firmware support lists spell it: two texts from the card joined by a
// dot. It is 17 characters long, which the list length cases further down count on.
constexpr char kKey[] = "RAVN-PCIE-2CH.2CH";

// Compared byte for byte with the uploaded file, so the uneven spacing before the colons and the
// final newline matter as much as the values.
constexpr char kConfigJson[] =
    "{\n    \"cycle_time\": {\n        \"min\" : 125,\n        \"max\" : 100000\n    },\n"
    "    \"slave_count\": {\n        \"max\" : 512\n    },\n    \"support_multi_frames\":1,\n"
    "    \"support_s2s\":1,\n    \"eni_pdo_length\": {\n        \"max\" : 4095\n    },\n"
    "    \"eni_file_size\": {\n        \"max\" : 20971520\n    }\n}\n";

// Records each progress call in order, so that a test can check the whole sequence after the
// operation has returned.
struct progress_log {
  struct call {
    uint32_t done, total;
    int8_t state;
    int32_t error;
  };
  std::vector<call> calls;
  // Static, so that it fits a plain C callback. The context passed along with it must be the
  // address of a progress_log that outlives the call.
  static void cb(void *ctx, uint32_t done, uint32_t total, int8_t state, int32_t error) {
    static_cast<progress_log *>(ctx)->calls.push_back({done, total, state, error});
  }
};

// The card, the host library pointed at it and one MIVO handle.
struct ecm_env {
  // The destructor body runs before the members are destroyed, so the handle is closed while the
  // card still exists.
  chantest::channel_env card;
  __MIVO_IMPL *h = nullptr;

  // Has to run before open() and before the helpers that look into the card. Without an argument
  // the card carries one board.
  void start(std::vector<ravnsim::board_spec> boards = boardtest::boards(1)) {
    card_options opt;
    opt.boards = std::move(boards);
    card.start(std::move(opt));
  }
  // Standard output is captured for the length of the open. GoogleTest allows one capture at a
  // time, so a caller must not hold its own capture here. The text stays in opened_output until
  // the next open replaces it.
  int32_t open(const char *text = "ecm=alias(0);", uint32_t flags = 0) {
    testing::internal::CaptureStdout();
    const int32_t r = MIVO_Open(text, flags, &h);
    opened_output = testing::internal::GetCapturedStdout();
    return r;
  }
  // A failed assertion here returns from this helper and not from the calling test, which goes on
  // with the failure recorded.
  void run_bus() {
    ASSERT_EQ(MIVO_Init(h, chantest::eni("main_road.xml").c_str(), nullptr, nullptr), 0);
  }
  std::shared_ptr<board_side> boards() { return board_side::of(*card.card); }
  uint32_t updates() { return boards()->record(0).updates; }
  // The stream is a temporary that is destroyed at the end of its statement, so the bytes are
  // written out and the file is closed before the path is handed back. An existing file of the
  // same name is replaced.
  std::string local_file(const std::string &name, const std::string &bytes) {
    const std::string path = card.dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Closes what the test left open. A test that closes the handle itself must set h to null
  // afterwards, or it would be closed twice.
  ~ecm_env() {
    if (h)
      MIVO_Close(h);
  }
  std::string opened_output;
};

// Gives the host library's own handle, for calls that go past the back-end. It is null for a
// handle opened without a channel, although the query itself still succeeds.
ECAT_HANDLE native(__MIVO_IMPL *h) {
  uint64_t n = 0;
  EXPECT_EQ(MIVO_NativeHandle(h, &n), 0);
  return reinterpret_cast<ECAT_HANDLE>(n);
}

// ---- open and close -----------------------------------------------------------------------

TEST(EcmOpen, TextAndFlagsNameBoardAndChannel) {
  // For "ecm=port" the flags carry both numbers: 11 is read as board 1, channel 1, and 1 as board
  // 0, channel 1. For "ecm=alias(n)" the board comes from the text and the flags give the channel.
  // Text after the closing bracket is accepted, while a missing bracket or number is refused as an
  // invalid argument. An alias that no board has gives a host library code instead.
  ecm_env env;
  env.start(boardtest::boards(3));
  struct {
    const char *text;
    uint32_t flags;
    int32_t result;
    uint32_t alias, channel;
  } const cases[] = {
      {"ecm=port", 1, 0, 0, 1},           {"ecm=port:anything", 11, 0, 1, 1},
      {"ecm=port", 12, 10080005, 0, 0},   {"ecm=port", 123, 10080005, 0, 0},
      {"ecm=alias(1);", 1, 0, 1, 1},      {"ecm=alias(2)x", 0, 0, 2, 0},
      {"ecm=alias(7);", 0, 10080004, 0, 0}, {"ecm=alias3", 0, MIVO_E_INVALID_ARG, 0, 0},
      {"ecm=alias();", 0, MIVO_E_INVALID_ARG, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.flags));
    // Starts each case from null, so that the check after a failed open shows the call left no
    // handle behind.
    env.h = nullptr;
    ASSERT_EQ(env.open(c.text, c.flags), c.result) << env.opened_output;
    if (c.result != 0) {
      EXPECT_EQ(env.h, nullptr);
      continue;
    }
    // Preset to a value that no case expects, so a query that succeeds without storing anything is
    // noticed.
    uint32_t channel = 9;
    EXPECT_EQ(EcatGetCurrentChannel(native(env.h), &channel), 0);
    EXPECT_EQ(channel, c.channel);
    uint8_t info[160] = {};
    ASSERT_EQ(MIVO_BoardGetInfo(env.h, info, sizeof info), 0);
    // The alias is a 32-bit field at offset 136 of the board record. It is copied out bytewise
    // because the buffer is a plain byte array.
    int32_t alias = -1;
    std::memcpy(&alias, info + 136, 4);
    EXPECT_EQ(static_cast<uint32_t>(alias), c.alias);
    uint32_t type = 0;
    EXPECT_EQ(MIVO_ProtocolType(env.h, &type), 0);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(MIVO_Close(env.h), 0);
  }
  // Successful handles were closed inside the loop, so the destructor must find nothing left to
  // close.
  env.h = nullptr;
}

TEST(EcmOpen, OpenTextIsPrintedAsTextNeverAsFormat) {
  ecm_env env;
  env.start();
  // If this text were used as a format, %s and %x would read arguments that do not exist and %n
  // would write through one. The expected output shows the three sequences unchanged.
  EXPECT_EQ(env.open("ecm=%s%n%x"), MIVO_E_INVALID_ARG);
  EXPECT_EQ(env.opened_output, "BoardMsg not support:%s%n%x\r\nEcatOpen failed.(-1000001)\r\n");
  // The printed line carries the host library's number, 80005, while the caller gets it with
  // 10000000 added, 10080005.
  EXPECT_EQ(env.open("ecm=port", 2), 10080005);
  EXPECT_EQ(env.opened_output, "EcatOpen failed.(80005)\r\n");
}

TEST(EcmOpen, TooOldFirmwareGivesABoardOnlyHandle) {
  ecm_env env;
  env.start();
  // The card announces a process-image version this library refuses.
  ASSERT_TRUE(env.card.bus(0).set_pdo_version(5u << 24));
  // The open counts as a success in spite of the message: the board is usable and the channel is
  // absent. The rest of the test sorts the operations by which of the two they need.
  ASSERT_EQ(env.open(), 0);
  EXPECT_THAT(env.opened_output,
              HasSubstr(" Current Device Firmware Version is too low and its functionality is "
                        "limited. Please Determine if the firmware and SDK versions match!\r\n"));
  EXPECT_EQ(native(env.h), nullptr);

  uint8_t info[160] = {};
  EXPECT_EQ(MIVO_BoardGetInfo(env.h, info, sizeof info), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(info + 104), "1.12.12") << "no build text without channel";
  MIVO_LINK_STATUS link{};
  EXPECT_EQ(MIVO_LinkGetStatus(env.h, &link), 0);
  EXPECT_EQ(link.link, 1u);
  MIVO_FILE_INFO fi{};
  EXPECT_EQ(MIVO_FileGetInfo(env.h, "config.json", &fi), 0);

  uint8_t buf[64] = {};
  uint32_t size = 4;
  uint16_t index = 0;
  MIVO_HOST_STATUS hs{};
  MIVO_SLAVE_STATUS ss{};
  MIVO_SLAVE_DIAGNOSE diag[1];
  uint32_t count = 1, type = 0, timeout = 0;
  const uint8_t sdo[6] = {};
  // The results are collected in a braced list, whose elements are evaluated from left to right,
  // so the number in a failure message is the zero-based position in this list. Several arguments
  // would be refused or could not work on a full handle, such as the missing "x.xml" or the null
  // address, which shows that the channel is tested before them.
  const int32_t channel_ops[] = {
      MIVO_Init(env.h, "x.xml", nullptr, nullptr),
      MIVO_Uninit(env.h),
      MIVO_Diagnose(env.h, &hs, diag, &count),
      MIVO_HostGetInfo(env.h, buf, 32),
      MIVO_HostGetStatus(env.h, &hs),
      MIVO_HostSetStatus(env.h, 1),
      MIVO_IOInputRead(env.h, 1, buf, &size, 0),
      MIVO_IOOutputWrite(env.h, 1, buf, 1, 0),
      MIVO_IOOutputRead(env.h, 1, buf, &size, 0),
      MIVO_SlaveGetInfo(env.h, 0, 0, buf, 56),
      MIVO_SlaveGetStatus(env.h, 0, &ss),
      MIVO_SlaveIOInputRead(env.h, 0, 1, buf, &size, 0),
      MIVO_SlaveIOOutputWrite(env.h, 0, 1, buf, 1, 0),
      MIVO_SlaveIOOutputMaskWrite(env.h, 0, 1, buf, buf, 1, 0),
      MIVO_SlaveIOOutputRead(env.h, 0, 1, buf, &size, 0),
      MIVO_WatchDogConfig(env.h, 0, 0, nullptr, buf, 1),
      MIVO_WatchDogQuery(env.h, 0, &type, &timeout, buf, buf, &size),
      MIVO_WatchDogEnable(env.h, 10),
      MIVO_WatchDogClear(env.h),
      MIVO_MailboxRead(env.h, 99, nullptr, 0, buf, &size, 0),  // the channel comes first
      MIVO_MailboxWrite(env.h, 1, sdo, 6, buf, 1, 0),
      MIVO_SlaveFixAddr2Index(env.h, 1001, &index),
      MIVO_IOPollSyncMode(env.h, 1),
  };
  for (size_t i = 0; i < std::size(channel_ops); ++i)
    EXPECT_EQ(channel_ops[i], kNoChannel) << "operation " << i;
  // The service is tested before the channel.
  EXPECT_EQ(MIVO_MailboxWrite(env.h, 99, sdo, 6, buf, 1, 0), MIVO_E_INVALID_ARG);

  // The firmware update needs only the board.
  const std::string fw = env.local_file(
      "fw.bin", std::string("<board_support_list>") + kKey + "</board_support_list>");
  // The update prints its own messages. They are captured to keep them out of the test log and are
  // not compared here.
  testing::internal::CaptureStdout();
  EXPECT_EQ(MIVO_LoadFirmware(env.h, fw.c_str(), nullptr, nullptr), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(env.updates(), 1u);

  // The close reports the missing channel too, yet the handle counts as given up, so it is cleared
  // to keep the destructor from closing it again.
  EXPECT_EQ(MIVO_Close(env.h), kNoChannel);
  env.h = nullptr;
}

TEST(EcmOpen, ABoardThatFailsToOpenLeavesNothingOpen) {
  ecm_env env;
  env.start();
  // A configuration version the library does not know fails both opens with 80012.
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(env.card.card->files(0).bar(2) +
                                                          CARD_CONFIG_VERSION_OFFSET))
      .store(0x07050000, std::memory_order_release);
  // The host library's 80012 comes back as 10080012. The handle stays null, so the destructor has
  // nothing to close.
  EXPECT_EQ(env.open(), 10080012);
  EXPECT_EQ(env.h, nullptr);
  EXPECT_THAT(env.opened_output, HasSubstr("BoardOpen failed.(80012)\r\n"));
}

// ---- results -------------------------------------------------------------------------------

TEST(EcmResults, HostCodesMoveOnceAndOthersPassUnchanged) {
  // Codes below 20000000 get 10000000 added: 0x8002 is 32770 and becomes 10032770, and 19999999
  // becomes 29999999. From 20000000 on they stay as they are, and 0xFFFFFFFF is -1 as a signed
  // number and stays too. A second translation on the way out would show, since 10032770 would
  // turn into 20032770.
  ecm_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  struct {
    uint32_t card;
    int32_t expected;
  } const cases[] = {
      {0x8002, 10032770},
      {19999999, 29999999},
      {20000000, 20000000},
      {0xFFFFFFFF, -1},
  };
  for (const auto &c : cases) {
    // Makes the card answer the next master state request with the code of this case, so the same
    // read gives a different result on each pass.
    env.card.card_channel(0).inject(ring_id::high, chantest::answer(MAIL_CMD_MASTER_REQ_STATE, c.card));
    uint8_t state = 0;
    uint32_t size = 1;
    EXPECT_EQ(MIVO_MailboxRead(env.h, 0x1000001, nullptr, 0, &state, &size, 0), c.expected)
        << c.card;
  }
  // A host library code of its own.
  testing::internal::CaptureStdout();
  EXPECT_EQ(MIVO_IOPollSyncMode(env.h, 7), 10080006);
  testing::internal::GetCapturedStdout();
}

// ---- mailbox services ------------------------------------------------------------------------

TEST(EcmMailbox, ServicesCheckAddressAndSize) {
  ecm_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  env.run_bus();
  // The address starts with the slave number, 3, followed by the object index with its low byte
  // first: 0x18, 0x10 means 0x1018. Subindex 1 of that CoE object is the vendor id. Service 1
  // wants six bytes here, and the same address given as five is refused for both reading and
  // writing.
  const uint8_t vendor_of_slave3[6] = {3, 0, 0x18, 0x10, 1, 0};
  uint32_t vendor = 0, size = sizeof vendor;
  ASSERT_EQ(MIVO_MailboxRead(env.h, 1, vendor_of_slave3, 6, &vendor, &size, 1000), 0);
  EXPECT_EQ(vendor, 0x0A5Au);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(MIVO_MailboxRead(env.h, 1, vendor_of_slave3, 5, &vendor, &size, 1000),
            MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_MailboxWrite(env.h, 1, vendor_of_slave3, 5, &vendor, 4, 1000), MIVO_E_INVALID_ARG);

  uint8_t state[2] = {};
  // This service wants a size of exactly one byte. Two are refused although the buffer could hold
  // them. Its address is ignored, so "any" does no harm.
  size = 2;
  EXPECT_EQ(MIVO_MailboxRead(env.h, 0x1000001, "any", 3, state, &size, 0), MIVO_E_INVALID_ARG);
  size = 1;
  EXPECT_EQ(MIVO_MailboxRead(env.h, 0x1000001, "any", 3, state, &size, 0), 0);
  // 8 is the EtherCAT value for the operational state, which the master and the slave queried
  // below have reached after the bus run.
  EXPECT_EQ(state[0], 8);
  const uint16_t slave = 2;
  // Here the address is the slave number as a 16-bit value, so its length must be 2, and 3 is
  // refused. The checks after it show that a service has to support the direction asked for: 6
  // cannot be read, 0x1000001 cannot be written and service 1 has no query.
  EXPECT_EQ(MIVO_MailboxRead(env.h, 0x3E80001, &slave, 2, state, &size, 0), 0);
  EXPECT_EQ(state[0], 8);
  EXPECT_EQ(MIVO_MailboxRead(env.h, 0x3E80001, &slave, 3, state, &size, 0), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_MailboxRead(env.h, 6, nullptr, 0, state, &size, 0), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_MailboxWrite(env.h, 0x1000001, nullptr, 0, state, 1, 0), MIVO_E_INVALID_ARG);
  EXPECT_EQ(MIVO_MailboxQuery(env.h, 1, nullptr, 0, nullptr, 0, state, &size, 0),
            MIVO_E_NOT_SUPPORTED);

  // Service 6 resets the channel whatever the address.
  const uint32_t stops = env.card.bus(0).counters().stops;
  EXPECT_EQ(MIVO_MailboxWrite(env.h, 6, "junk", 4, nullptr, 0, 0), 0);
  EXPECT_GT(env.card.bus(0).counters().stops, stops);
  EXPECT_FALSE(env.card.bus(0).running());
}

// ---- process image ------------------------------------------------------------------------

TEST(EcmIo, AccessKindsAndTheirRefusals) {
  ecm_env env;
  env.start();
  // With loopback on, the card returns the outputs as inputs, which gives the reads below known
  // values to wait for.
  env.card.bus(0).set_loopback(true);
  ASSERT_EQ(env.open(), 0);
  env.run_bus();
  ASSERT_EQ(MIVO_HostSetStatus(env.h, 1), 0);
  ASSERT_EQ(MIVO_IOPollSyncMode(env.h, 1), 0);

  uint8_t buf[16] = {};
  uint32_t size = 3;
  // A null size pointer gives the code that card code 0x8002 would give after translation: 32770
  // plus 10000000.
  EXPECT_EQ(MIVO_IOInputRead(env.h, 1, buf, nullptr, 0), 10032770);

  testing::internal::CaptureStdout();
  // Kinds 1 and 2 are exercised below; 0 and 3 are refused. Each of these four calls prints one
  // line, and the pattern expects them in call order: the first two with the function name and
  // line number, the last two as bare text.
  EXPECT_EQ(MIVO_IOInputRead(env.h, 3, buf, &size, 0), MIVO_E_NOT_SUPPORTED);
  EXPECT_EQ(MIVO_IOOutputWrite(env.h, 0, buf, 3, 0), MIVO_E_NOT_SUPPORTED);
  EXPECT_EQ(MIVO_IOOutputRead(env.h, 3, buf, &size, 0), MIVO_E_NOT_SUPPORTED);
  EXPECT_EQ(MIVO_SlaveIOInputRead(env.h, 0, 3, buf, &size, 0), MIVO_E_NOT_SUPPORTED);
  // The image's swap thread reports its start and end on the same output,
  // at any moment: its lines are not the calls'.
  const std::string printed = std::regex_replace(testing::internal::GetCapturedStdout(),
                                                 std::regex("\\[__EcatPIDataSwapThread:[0-9]+\\][^\n]*\n"), "");
  EXPECT_THAT(printed,
              MatchesRegex("(.|\r|\n)*\\[__ECAT_IOInputRead:[0-9]+\\]type err\\.\r\n"
                           "\\[__ECAT_IOOutputWrite:[0-9]+\\]type err\\.\r\n"
                           "type err\\.\r\ntype err\\.\r\n(.|\r|\n)*"));
  // The slave output calls answer an unknown kind with the same code as a missing channel, even
  // though a channel is open here. That code alone therefore does not tell the two cases apart.
  EXPECT_EQ(MIVO_SlaveIOOutputWrite(env.h, 3, 3, buf, 2, 0), kNoChannel);
  EXPECT_EQ(MIVO_SlaveIOOutputMaskWrite(env.h, 3, 3, buf, buf, 2, 0), kNoChannel);
  EXPECT_EQ(MIVO_SlaveIOOutputRead(env.h, 3, 3, buf, &size, 0), kNoChannel);

  // Kind 1: the fast output comes back in the shadow output and, looped, the inputs.
  const uint8_t out[3] = {0, 0x34, 0x12};
  ASSERT_EQ(MIVO_IOOutputWrite(env.h, 1, out, 3, 0), 0);
  // The looped data needs a moment to come round, so the read is repeated until it shows up. Byte
  // 0 is left out of the comparison.
  EXPECT_TRUE(chantest::eventually([&] {
    uint8_t in[3] = {};
    uint32_t n = 3;
    return MIVO_IOInputRead(env.h, 1, in, &n, 0) == 0 && in[1] == 0x34 && in[2] == 0x12;
  }));
  EXPECT_TRUE(chantest::eventually([&] {
    uint8_t back[3] = {};
    uint32_t n = 3;
    return MIVO_IOOutputRead(env.h, 1, back, &n, 0) == 0 && std::memcmp(back, out, 3) == 0;
  }));
  // Per slave: slave 3's two output bytes, read back from the fast area, size cut.
  uint8_t word[8] = {};
  // The size goes in as the room available, 8, and comes back as the slave's output length, 2.
  size = sizeof word;
  EXPECT_EQ(MIVO_SlaveIOOutputRead(env.h, 3, 1, word, &size, 0), 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(word[0], 0x34);
  EXPECT_EQ(word[1], 0x12);
  // A set mask bit takes the new value and a clear one keeps the old. From 0x34, 0x12 with mask
  // 0xFF, 0x00 and value 0xAB, 0xCD, the first byte becomes 0xAB and the second stays 0x12. The
  // mask comes before the value in the argument list.
  const uint8_t masked[2] = {0xFF, 0x00}, value[2] = {0xAB, 0xCD};
  EXPECT_EQ(MIVO_SlaveIOOutputMaskWrite(env.h, 3, 1, masked, value, 2, 0), 0);
  size = 2;
  EXPECT_EQ(MIVO_SlaveIOOutputRead(env.h, 3, 1, word, &size, 0), 0);
  EXPECT_EQ(word[0], 0xAB);
  EXPECT_EQ(word[1], 0x12);

  // Kind 2 through the queues; a null buffer only pops.
  const uint8_t out2[3] = {0, 0x78, 0x56};
  ASSERT_EQ(MIVO_IOOutputWrite(env.h, 2, out2, 3, 100), 0);
  EXPECT_EQ(MIVO_IOInputRead(env.h, 2, nullptr, nullptr, 100), 0);
  // Each read takes an image off the input queue, and the first ones may have been made before the
  // output arrived. The output is therefore pushed again on each try until an image carrying it
  // comes out.
  EXPECT_TRUE(chantest::eventually([&] {
    MIVO_IOOutputWrite(env.h, 2, out2, 3, 100);
    uint8_t in[3] = {};
    uint32_t n = 3;
    return MIVO_IOInputRead(env.h, 2, in, &n, 100) == 0 && in[1] == 0x78 && in[2] == 0x56;
  }));
  size = 3;
  uint8_t local[3] = {};
  // For kind 2 this returns the image last written, with no waiting, since the timeout is 0.
  EXPECT_EQ(MIVO_IOOutputRead(env.h, 2, local, &size, 0), 0);
  EXPECT_EQ(std::memcmp(local, out2, 3), 0);
}

TEST(EcmIo, FailuresOfTheQueuedKindArePrinted) {
  ecm_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  // No bus: nothing arrives in the input queue.
  uint8_t in[3] = {};
  uint32_t size = 3;
  testing::internal::CaptureStdout();
  // The read gives up after its timeout of 5. The host library's 80003 appears in the printed
  // line, and the caller gets 10080003.
  EXPECT_EQ(MIVO_IOInputRead(env.h, 2, in, &size, 5), 10080003);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              MatchesRegex("(.|\r|\n)*\\[__ECAT_IOInputRead:[0-9]+\\]EcatPIInputQueuePop "
                           "failed:80003\\[[^]]+\\]\\.\r\n"));
}

// ---- states --------------------------------------------------------------------------------

TEST(EcmStatus, HostStatusFollowsTheEnableAndTheMasterState) {
  ecm_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  env.run_bus();
  MIVO_HOST_STATUS hs{};
  EXPECT_EQ(MIVO_HostGetStatus(env.h, &hs), 0);
  // A running bus is not enough for ready. The process image must be enabled as well, and until
  // then the top bit of the error word is set.
  EXPECT_EQ(hs.ready, 0u);
  EXPECT_EQ(hs.error & 0x80000000u, 0x80000000u) << "process image disabled";

  // The enable normally does without a master state request. This count is the base for showing
  // that, and for showing the single extra request made once the enable fails.
  const uint32_t requests = env.card.bus(0).counters().state_requests;
  EXPECT_EQ(MIVO_HostSetStatus(env.h, 1), 0);
  EXPECT_EQ(env.card.bus(0).counters().state_requests, requests) << "no state request";
  EXPECT_EQ(MIVO_HostGetStatus(env.h, &hs), 0);
  EXPECT_EQ(hs.ready, 1u);
  EXPECT_EQ(hs.error & 0x80000000u, 0u);

  // A failed enable asks for the master state and returns that request's result.
  auto &ch = env.card.card_channel(0);
  // The enable fails but the request that follows succeeds, so the call as a whole returns 0. In
  // the second round both fail, and the result is the request's 0x8004, or 10032772, not the
  // enable's 0x8003.
  ch.inject(ring_id::high, chantest::answer(MAIL_CMD_PI_ENABLE, 0x8003));
  EXPECT_EQ(MIVO_HostSetStatus(env.h, 1), 0);
  EXPECT_EQ(env.card.bus(0).counters().state_requests, requests + 1);
  ch.inject(ring_id::high, chantest::answer(MAIL_CMD_PI_ENABLE, 0x8003));
  ch.inject(ring_id::high, chantest::answer(MAIL_CMD_REQUEST_MASTER_STATE, 0x8004));
  EXPECT_EQ(MIVO_HostSetStatus(env.h, 1), 10032772);

  // A failed master-state query still fills the record.
  ch.inject(ring_id::high, chantest::answer(MAIL_CMD_MASTER_STATE, 0x8003));
  // Preset to values the call would not produce, so the zero in ready must have been written by
  // the failing call.
  hs = {7, 7};
  EXPECT_EQ(MIVO_HostGetStatus(env.h, &hs), 10032771);
  EXPECT_EQ(hs.ready, 0u);
}

// The slave's state ends up in the low bits of the field: 8 becomes 3, 4 becomes 2 and 0 stays 0.
// Bits the caller had set higher up are kept, so 0xF0 turns into 0xF3 or 0xF2, and 0x100 into
// 0x102 in the single-slave call. The error field is cleared to 0.
TEST(EcmStatus, DiagnoseAndSlaveStatesFoldTheAlState) {
  ecm_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  env.run_bus();
  ASSERT_EQ(MIVO_HostSetStatus(env.h, 1), 0);
  // One slave out of OP, one without a state.
  env.card.bus(0).slaves().with_slave(1, [](ravnsim::slaves::slave &s) { s.state = 4; });
  env.card.bus(0).slaves().with_slave(2, [](ravnsim::slaves::slave &s) { s.state = 0; });

  MIVO_HOST_STATUS hs{};
  MIVO_SLAVE_DIAGNOSE d[8];
  // The upper bits and the error are set beforehand to show which parts of a record the call keeps
  // and which it overwrites.
  for (auto &r : d)
    r = {0, 0xF0, 5, {}};
  uint32_t count = 8;
  ASSERT_EQ(MIVO_Diagnose(env.h, &hs, d, &count), 0);
  EXPECT_EQ(hs.ready, 1u);
  // The count goes in as the number of records available, 8, and comes back as the number of
  // slaves on the bus, 4.
  ASSERT_EQ(count, 4u);
  const uint32_t expected_state[] = {0xF3, 0xF2, 0xF0, 0xF3};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d[i].fixed_address, 1001 + i);
    EXPECT_EQ(d[i].state, expected_state[i]) << i;
    EXPECT_EQ(d[i].error, 0u);
  }
  // Fewer records than slaves: the caller's count is reported and kept.
  for (auto &r : d)
    r = {0, 0, 0, {}};
  count = 2;
  ASSERT_EQ(MIVO_Diagnose(env.h, &hs, d, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(d[1].fixed_address, 1002u);
  EXPECT_EQ(d[2].fixed_address, 0u);
  count = 0;
  // Room for no records is not an error: the call succeeds and the count stays 0.
  EXPECT_EQ(MIVO_Diagnose(env.h, &hs, d, &count), 0);
  EXPECT_EQ(count, 0u);
  // A failed address query ends the walk with its code.
  count = 8;
  env.card.card_channel(0).inject(ring_id::high, chantest::answer(MAIL_CMD_SLAVE_FIX_ADDR, 0x8002));
  EXPECT_EQ(MIVO_Diagnose(env.h, &hs, d, &count), 10032770);

  MIVO_SLAVE_STATUS st{0x100, 9};
  EXPECT_EQ(MIVO_SlaveGetStatus(env.h, 1, &st), 0);
  EXPECT_EQ(st.state, 0x102u);
  EXPECT_EQ(st.error, 0u);
  uint16_t index = 0;
  // Indexes start at 0 and the fixed addresses at 1001 on this bus, so 1003 gives index 2.
  EXPECT_EQ(MIVO_SlaveFixAddr2Index(env.h, 1003, &index), 0);
  EXPECT_EQ(index, 2);
  uint8_t info[56] = {};
  // A wrong record size is reported as not supported here, whereas the host and board records
  // answer it with an invalid argument.
  EXPECT_EQ(MIVO_SlaveGetInfo(env.h, 3, 1, info, 55), MIVO_E_NOT_SUPPORTED);
  ASSERT_EQ(MIVO_SlaveGetInfo(env.h, 3, 1, info, 56), 0);
  uint32_t vendor = 0;
  std::memcpy(&vendor, info, 4);
  EXPECT_EQ(vendor, 0x0A5Au);
}

TEST(EcmStatus, HostInformationGivesInputsBeforeOutputs) {
  ecm_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  env.run_bus();
  uint8_t info[32];
  // The fill makes the zeros expected in the last four words meaningful, because the call must
  // have written them.
  std::memset(info, 0xEE, sizeof info);
  EXPECT_EQ(MIVO_HostGetInfo(env.h, info, 31), MIVO_E_INVALID_ARG);
  // Output and input sizes told apart: 5 output bytes, 7 input bytes.
  env.card.card_channel(0).inject(
      ring_id::high, chantest::answer(MAIL_CMD_ENI_INFO, 0, chantest::bytes(1000u, 4000u, 5u, 7u)));
  // The card's answer lists 5 before 7, outputs first. The record turns them round, so word 2
  // holds the 7 input bytes and word 3 the 5 output bytes.
  ASSERT_EQ(MIVO_HostGetInfo(env.h, info, 32), 0);
  uint32_t w[8];
  std::memcpy(w, info, sizeof w);
  EXPECT_EQ(w[0], 1000u);
  EXPECT_EQ(w[1], 4u);
  EXPECT_EQ(w[2], 7u);
  EXPECT_EQ(w[3], 5u);
  for (int i = 4; i < 8; ++i)
    EXPECT_EQ(w[i], 0u);
}

// ---- bus run ---------------------------------------------------------------------------------

TEST(EcmInit, ProgressRisesThenReportsTheResult) {
  ecm_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  // Holding back the card's answer to the bus run by 300 ms leaves time for progress calls while
  // the start is still under way.
  fault slow;
  slow.what = fault::kind::delay;
  slow.cmd = MAIL_CMD_BUS_RUN;
  slow.delay_ms = 300;
  env.card.card_channel(0).inject(ring_id::high, slow);
  progress_log log;
  ASSERT_EQ(MIVO_Init(env.h, chantest::eni("main_road.xml").c_str(), progress_log::cb, &log), 0);
  ASSERT_GE(log.calls.size(), 3u);
  // The last call is left out because it carries the result. Writing the limit as i + 1 also keeps
  // the comparison correct for an empty log, where size() - 1 would wrap round.
  for (size_t i = 0; i + 1 < log.calls.size(); ++i) {
    EXPECT_EQ(log.calls[i].total, 100u);
    EXPECT_EQ(log.calls[i].state, 0);
    EXPECT_LE(log.calls[i].done, 100u);
    if (i > 0) {
      EXPECT_GE(log.calls[i].done, log.calls[i - 1].done);
    }
  }
  // The run reaches 100 with state 0 first, and then a separate last call repeats 100 with state 1
  // and the result.
  EXPECT_EQ(log.calls[log.calls.size() - 2].done, 100u);
  const auto last = log.calls.back();
  EXPECT_EQ(last.done, 100u);
  EXPECT_EQ(last.state, 1);
  EXPECT_EQ(last.error, 0);

  // A failed run reports its mapped code in the last call too.
  log.calls.clear();
  // The missing file makes the run fail. A code above 10000000 shows that it was already
  // translated, and the callback has to receive the same number as the caller.
  const int32_t r = MIVO_Init(env.h, (env.card.dir + "/missing.xml").c_str(), progress_log::cb, &log);
  EXPECT_GT(r, 10000000);
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.back().error, r);
  EXPECT_EQ(MIVO_Uninit(env.h), 0);
}

TEST(EcmInit, MemoryConfigurationGoesThroughAPrivateFileRemovedAfter) {
  ecm_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  const fs::path work = fs::path(env.card.dir) / "cwd";
  // The temporary file is expected in the current directory, so the test moves into an empty one
  // where any entry must come from the call.
  fs::create_directory(work);
  const fs::path old = fs::current_path();
  // The current directory belongs to the whole process. The steps up to its restoration use no
  // fatal assertion, so a failed run still gets back to the old directory.
  fs::current_path(work);
  std::ifstream in(chantest::eni("main_road.xml"), std::ios::binary);
  const std::string eni{std::istreambuf_iterator<char>(in), {}};
  struct during {
    fs::path dir;
    std::vector<std::string> names;
    unsigned mode = 0;
  } seen{work, {}, 0};
  // Captures nothing, so that it converts to a plain function pointer, and reaches its data
  // through the context. It looks at the directory during a call with state 0, while the run is
  // still going on, and stops looking once it has found an entry.
  auto cb = [](void *ctx, uint32_t, uint32_t, int8_t state, int32_t) {
    auto *s = static_cast<during *>(ctx);
    if (state != 0 || !s->names.empty())
      return;
    for (const auto &e : fs::directory_iterator(s->dir)) {
      s->names.push_back(e.path().filename().string());
      struct stat st {};
      // lstat describes the entry itself, so a symbolic link would not be reported with the mode
      // of its target.
      lstat(e.path().c_str(), &st);
      s->mode = st.st_mode & 0777;
    }
  };
  EXPECT_EQ(MIVO_InitEx(env.h, eni.data(), static_cast<uint32_t>(eni.size()), cb, &seen), 0);
  fs::current_path(old);
  ASSERT_EQ(seen.names.size(), 1u);
  EXPECT_THAT(seen.names[0], MatchesRegex("config_file-?[0-9]+"));
  // The configuration is readable and writable for its owner alone while it lies on disk.
  EXPECT_EQ(seen.mode, 0600u);
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_TRUE(env.card.bus(0).running());
}

// ---- board information ------------------------------------------------------------------------

std::string text_at(const uint8_t *r, size_t at) { return reinterpret_cast<const char *>(r + at); }
// Copies the four bytes instead of casting the pointer, since a byte buffer promises no alignment.
// The caller must leave four bytes from the offset on.
uint32_t word_at(const uint8_t *r, size_t at) {
  uint32_t v;
  std::memcpy(&v, r + at, 4);
  return v;
}

// The record must be offered with its full 160 bytes, though only the first 144 are written. The
// build text has the 32 bytes from 104 to 136: the 31 characters expected here, closing bracket
// included, plus the terminator.
TEST(EcmBoardInfo, RecordFieldsAndUntouchedTail) {
  ecm_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  uint8_t info[160];
  // The fill value shows which bytes the call wrote. A refused size leaves the first byte alone,
  // and a good call leaves the last 16 alone.
  std::memset(info, 0xEE, sizeof info);
  EXPECT_EQ(MIVO_BoardGetInfo(env.h, info, 159), MIVO_E_INVALID_ARG);
  EXPECT_EQ(info[0], 0xEE);
  ASSERT_EQ(MIVO_BoardGetInfo(env.h, info, 160), 0);
  EXPECT_EQ(text_at(info, 0), "RAVN-PCIE-2CH");
  EXPECT_EQ(word_at(info, 32), 8171u);
  EXPECT_EQ(word_at(info, 36), 29664u);
  DRIVER_INFO driver{};
  ASSERT_EQ(DriverGetInfo(&driver), 0);
  EXPECT_EQ(text_at(info, 40), driver.api_version);
  EXPECT_EQ(text_at(info, 72), "No123450");
  // The build text is cut so that its closing bracket fits the field.
  EXPECT_EQ(text_at(info, 104), "1.12.12[cardsim 1.12.12 stand-]");
  EXPECT_EQ(word_at(info, 136), 0u);
  EXPECT_EQ(word_at(info, 140), 2u);
  for (int i = 144; i < 160; ++i)
    EXPECT_EQ(info[i], 0xEE) << i;
}

TEST(EcmBoardInfo, PlaceholderSerialIsReplacedByTheChipId) {
  ecm_env env;
  auto spec = boardtest::boards(1);
  // This exact serial counts as a placeholder. The board then reports "NoU" followed by the chip
  // id, while a near neighbour such as the "No123450" of the previous test is passed on as it is.
  spec[0].serial = "No123456";
  env.start(spec);
  ASSERT_EQ(env.open(), 0);
  uint8_t info[160] = {};
  ASSERT_EQ(MIVO_BoardGetInfo(env.h, info, 160), 0);
  EXPECT_EQ(text_at(info, 72), "NoU0123456789AB0000");

  // Without the chip id the placeholder stays and the read's code comes back.
  env.card.card_channel(0).inject(ring_id::low, chantest::answer(MAIL_CMD_DNA_ID, 0x8003));
  // Cleared so that the texts checked below come from this call and not from the successful one
  // before it.
  std::memset(info, 0, sizeof info);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MIVO_BoardGetInfo(env.h, info, 160), 10032771);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              MatchesRegex("\\[__ECAT_BoardGetInfo:[0-9]+\\]:BoardGetDnaId timeout\\.\r\n"));
  EXPECT_EQ(text_at(info, 72), "No123456");
  EXPECT_EQ(text_at(info, 0), "RAVN-PCIE-2CH") << "filled all the same";
}

// ---- firmware ----------------------------------------------------------------------------------

TEST(EcmFirmware, SupportListDecidesBeforeAnythingReachesTheCard) {
  ecm_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  const std::string open = "<board_support_list>", close = "</board_support_list>";
  // The key has 17 characters, so the filler gets 135 - 17 - 1 = 117. Filler, separator and key
  // together make a list of exactly 135 characters, the longest one accepted, and one more "z"
  // makes 136.
  const std::string filler(135 - std::strlen(kKey) - 1, 'z');
  struct {
    const char *what;
    std::string image;
    int32_t result;
  } const cases[] = {
      {"empty", "", 1},
      {"no tags", "plain image", 1},
      {"opening tag ends the file", "img" + open, 1},
      {"no closing tag", "img" + open + kKey, 1},
      {"closing tag only before", close + open + "a.b", 1},
      {"listed second", "img" + open + "a.b|" + kKey + close + "tail", 0},
      {"closing tag first, then a list", close + open + kKey + close, 0},
      {"longer name", open + "a.b|" + kKey + "X" + close, 10080017},
      {"shorter name", open + std::string(kKey).substr(1) + close, 10080017},
      {"empty list", open + close, 10080017},
      {"135 characters", open + filler + "|" + kKey + close, 0},
      {"136 characters", open + filler + "z|" + kKey + close, 1},
  };
  // Counts the updates expected so far over the whole table. Comparing it after each case shows
  // that a refused image did not start an update on the card.
  uint32_t updates = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = env.local_file("fw.bin", c.image);
    progress_log log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(MIVO_LoadFirmware(env.h, path.c_str(), progress_log::cb, &log), c.result);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.result == 1) {
      // The comparison is for the whole output, so a bad list ends the call before the board's
      // identity is printed.
      EXPECT_EQ(out, path + " format err.\r\n");
      EXPECT_TRUE(log.calls.empty());
    } else {
      EXPECT_THAT(out, HasSubstr("board info:" + std::string(kKey) + "\r\n"));
    }
    if (c.result == 10080017) {
      EXPECT_THAT(out, HasSubstr("firmware not support.\r\n"));
    }
    if (c.result == 0) {
      ++updates;
      EXPECT_THAT(out, HasSubstr(" support:"));
      EXPECT_THAT(out, HasSubstr("firmware support.\r\n"));
      // A successful update makes a single progress call, with done and total both at the image
      // size.
      ASSERT_EQ(log.calls.size(), 1u);
      EXPECT_EQ(log.calls[0].done, c.image.size());
      EXPECT_EQ(log.calls[0].total, c.image.size());
      EXPECT_EQ(log.calls[0].state, 1);
      EXPECT_EQ(log.calls[0].error, 0);
      // The card receives the file unchanged, with the support list and its tags still in it.
      const auto rec = env.boards()->record(0);
      EXPECT_EQ(std::string(rec.last_update.begin(), rec.last_update.end()), c.image);
    }
    EXPECT_EQ(env.updates(), updates);
  }
  EXPECT_EQ(MIVO_LoadFirmware(env.h, (env.card.dir + "/missing.bin").c_str(), nullptr, nullptr),
            MIVO_E_FILE_OPEN);
}

// The key is built from a 64-byte and an 8-byte field. With no terminator in the record, each read
// has to stop at the end of its field, which gives 64 and 8 letters around the dot. The injection
// comes before the open so that the first identity read gets this answer.
TEST(EcmFirmware, IdentityTextsAreReadWithinTheirFields) {
  ecm_env env;
  env.start();
  // The card's identity record holds no terminator anywhere.
  env.card.card_channel(0).inject(
      ring_id::low, chantest::answer(MAIL_CMD_BOARD_INFO_RECORD, 0, std::vector<uint8_t>(152, 'A')));
  ASSERT_EQ(env.open(), 0);
  const std::string key = std::string(64, 'A') + "." + std::string(8, 'A');
  const std::string path = env.local_file(
      "fw.bin", "<board_support_list>" + key + "</board_support_list>");
  testing::internal::CaptureStdout();
  EXPECT_EQ(MIVO_LoadFirmware(env.h, path.c_str(), nullptr, nullptr), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("board info:" + key + "\r\n"));
}

// The failed read does not stop the open. Both identity texts stay empty, so the key is a lone
// dot, and the real board name in the list plays no part in the match.
TEST(EcmFirmware, AFailedIdentityReadMatchesNoBoard) {
  ecm_env env;
  env.start();
  env.card.card_channel(0).inject(ring_id::low,
                                  chantest::answer(MAIL_CMD_BOARD_INFO_RECORD, 0x8003));
  ASSERT_EQ(env.open(), 0);
  const std::string path = env.local_file(
      "fw.bin", std::string("<board_support_list>.|") + kKey + "</board_support_list>");
  testing::internal::CaptureStdout();
  EXPECT_EQ(MIVO_LoadFirmware(env.h, path.c_str(), nullptr, nullptr), 0)
      << "an empty key matches only the element \".\"";
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("board info:.\r\n"));
}

// ---- RAM disk -----------------------------------------------------------------------------------

TEST(EcmFiles, ConfigJsonDescribesTheCardsLimits) {
  ecm_env env;
  env.start();
  ASSERT_EQ(env.open(), 0);
  MIVO_FILE_INFO fi;
  // Filled beforehand so that the zero directory flag and times must come from the call.
  std::memset(&fi, 0xEE, sizeof fi);
  ASSERT_EQ(MIVO_FileGetInfo(env.h, "config.json", &fi), 0);
  EXPECT_EQ(fi.dir, 0u);
  EXPECT_EQ(fi.size, std::strlen(kConfigJson));
  EXPECT_EQ(fi.create_time, 0u);
  EXPECT_EQ(fi.modify_time, 0u);
  EXPECT_EQ(MIVO_FileInfo(env.h, "other", &fi), MIVO_E_FILE_OPEN);

  char buf[4096] = {};
  // The size goes in as the room in the buffer and comes back as the number of bytes copied.
  uint32_t size = sizeof buf;
  progress_log log;
  ASSERT_EQ(MIVO_FileUpload(env.h, "config.json", 0, buf, &size, progress_log::cb, &log), 0);
  EXPECT_EQ(std::string(buf, size), kConfigJson);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].done, size);
  EXPECT_EQ(log.calls[0].state, 1);

  // The text is JSON for an outside reader too.
  const std::string path = env.local_file("config.json", std::string(buf, size));
  // Needs python3 on the machine that runs the tests; the check fails without it.
  EXPECT_EQ(std::system(("python3 -m json.tool " + path + " > /dev/null").c_str()), 0);

  // Offset 6 skips the brace, the newline and four spaces, so the five bytes copied start at the
  // first quotation mark.
  size = 5;
  EXPECT_EQ(MIVO_FileUpload(env.h, "config.json", 6, buf, &size, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(buf, size), "\"cycl");
  log.calls.clear();
  size = 100;
  // Reading from the very end succeeds with no bytes. Progress is then reported as 1 of 1, so a
  // callback that divides by the total does not divide by zero.
  EXPECT_EQ(MIVO_FileUpload(env.h, "config.json", fi.size, buf, &size, progress_log::cb, &log), 0);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].done, 1u);
  EXPECT_EQ(log.calls[0].total, 1u);
  // The name has to match in full; the beginning of it is not enough.
  EXPECT_EQ(MIVO_FileUpload(env.h, "config", 0, buf, &size, nullptr, nullptr), MIVO_E_FILE_OPEN);
  EXPECT_EQ(MIVO_FileDownload(env.h, "x", "wb", buf, 1, nullptr, nullptr), MIVO_E_NOT_SUPPORTED);
  EXPECT_EQ(MIVO_EventListen(env.h, nullptr, nullptr), MIVO_E_NOT_SUPPORTED);
}

// ---- link status ----------------------------------------------------------------------------------

uint64_t fake_now = 0;
// Returns a value the test sets by hand, in nanoseconds, so the two-second limit can be tested to
// the exact tick without waiting.
uint64_t fake_clock() { return fake_now; }

TEST(EcmLink, AliveWhileTheHeartbeatMovesWithinTwoSeconds) {
  ecm_env env;
  env.start();
  fake_now = 1000;
  // Installed before the open, so that any time taken while opening comes from the same clock as
  // the later calls.
  mivo_ecm_set_clock(fake_clock);
  ASSERT_EQ(env.open(), 0);
  MIVO_LINK_STATUS link{9, 9};
  EXPECT_EQ(MIVO_LinkGetStatus(env.h, &link), 0);
  EXPECT_EQ(link.link, 1u);
  EXPECT_EQ(link.reserved, 0u);

  // The simulated card must stop beating on its own, since any further change would restart the
  // window while the test steps through it.
  env.boards()->set_heartbeat(0, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a beat in flight lands
  // One more change, so the window starts at the next call.
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(env.card.card->files(0).bar(2) +
                                                          BAR2_HEARTBEAT))
      .fetch_add(1000, std::memory_order_acq_rel);
  fake_now = 5000;
  ASSERT_EQ(MIVO_LinkGetStatus(env.h, &link), 0);  // the last change, seen at 5000
  EXPECT_EQ(link.link, 1u);
  // The last change was seen at 5000, so exactly 2000000000 ns have passed and the link still
  // counts as up. One nanosecond more brings it down.
  fake_now = 5000 + 2000000000ull;
  ASSERT_EQ(MIVO_LinkGetStatus(env.h, &link), 0);
  EXPECT_EQ(link.link, 1u) << "two seconds still count as alive";
  fake_now += 1;
  ASSERT_EQ(MIVO_LinkGetStatus(env.h, &link), 0);
  EXPECT_EQ(link.link, 0u);
  // The card's configuration mark is still in place, so the link was reported down because of the
  // heartbeat alone.
  EXPECT_EQ(env.card.card->files(0).config()->magic, BAR_CONFIG_DONE_MAGIC);

  env.boards()->set_heartbeat(0, true);
  // The fake clock stands still here. The link comes back because a moving heartbeat sets the time
  // of the last change to the present.
  EXPECT_TRUE(chantest::eventually([&] {
    return MIVO_LinkGetStatus(env.h, &link) == 0 && link.link == 1;
  }));
  // The clock is shared by the whole process, so it is handed back for the tests that run
  // afterwards.
  mivo_ecm_set_clock(nullptr);
}

}  // namespace mivo_ecm_itest
}  // namespace
