// The board mailbox services against the simulated card: what the card
// receives and answers, the firmware update with its size limit and one-shot
// permission, and failures driven by fault injection with short time-outs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ravn/layout/board_io.h"
#include "ravnsim/card_control.h"
#include "support/board_env.h"

using namespace boardtest;
using namespace ravnsim::card;

namespace {
namespace board_mailbox_itest {

// Time-out for calls that are expected to expire, so that each of them costs the test 150 ms
// instead of the handle's normal wait.
constexpr uint32_t kShortMs = 150;

// Picks the captured requests with one command and keeps their order of arrival, so index 0 is the
// first such request since the captures were last cleared.
std::vector<captured> board_captures(board_env &env, uint16_t cmd) {
  std::vector<captured> out;
  for (captured &c : env.ch().captures())
    if (c.cmd == cmd)
      out.push_back(std::move(c));
  return out;
}

// The board mailbox is channel 0's low ring pair.
void expect_board_ring(board_env &env) {
  // Checks the captures held at the time of the call, so it belongs after the exchanges of a test.
  // An empty list passes, and the command number in the message tells which request failed.
  for (const captured &c : env.ch().captures()) {
    EXPECT_EQ(c.ring, ring_id::low) << c.cmd;
    EXPECT_TRUE(c.ring_ok) << c.cmd;
    EXPECT_TRUE(c.header_ok) << c.cmd;
  }
}

// Creates an empty file and then extends it, which makes it read as zeros without writing the
// data. This suits tests that look at the size alone; where the content must arrive,
// patterned_file is used instead. The file must exist before resize_file, hence the order.
std::string sparse_file(board_env &env, const std::string &name, uintmax_t size) {
  const std::string path = env.dir + "/" + name;
  env.local_file(name, {});
  std::filesystem::resize_file(path, size);
  return path;
}

// Builds a fault that makes the card answer cmd with the given result and data. The count says how
// many matching requests get that answer, so a call that retries needs a count covering all its
// attempts.
fault result_fault(uint16_t cmd, uint32_t result, uint32_t count = 1, std::vector<uint8_t> data = {}) {
  fault f;
  f.what = fault::kind::result;
  f.cmd = cmd;
  f.count = count;
  f.result = result;
  f.data = std::move(data);
  return f;
}

TEST(BoardMailbox, QueriesReachTheBoard) {
  board_env env;
  env.start(boards(1));
  board_ptr h = open_board("ID0");
  ASSERT_TRUE(h);

  uint8_t id[8] = {};
  ASSERT_EQ(BoardGetDnaId(h.get(), id), 0);
  uint64_t dna = 0;
  std::memcpy(&dna, id, sizeof dna);
  EXPECT_EQ(dna, env.side()->record(0).dna);

  uint8_t record[200];
  // The 0xAB fill marks bytes the call did not touch: it must survive just behind the record, and
  // with a capacity of 100 it must survive at index 100 while index 99 is overwritten.
  std::memset(record, 0xAB, sizeof record);
  ASSERT_EQ(BoardReadCrpInfo(h.get(), record, sizeof record), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(record + SIM_IDENTITY_MODEL), "RAVN-PCIE-2CH");
  EXPECT_STREQ(reinterpret_cast<char *>(record + SIM_IDENTITY_VARIANT), "2CH");
  EXPECT_EQ(record[SIM_IDENTITY_SIZE], 0xAB) << "nothing past the record";
  std::memset(record, 0xAB, sizeof record);
  ASSERT_EQ(BoardReadCrpInfo(h.get(), record, 100), 0);
  EXPECT_EQ(record[99], 0);
  EXPECT_EQ(record[100], 0xAB) << "the card keeps to the capacity";
  EXPECT_EQ(BoardReadCrpInfo(h.get(), record, 0x10001), PCI_ECAT_INVALID_ARGUMENT);
  // A set identity replaces both texts whole; each is cut to its field.
  ASSERT_TRUE(env.side()->set_identity(0, "OTHER", "1"));
  std::memset(record, 0xAB, sizeof record);
  ASSERT_EQ(BoardReadCrpInfo(h.get(), record, sizeof record), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(record + SIM_IDENTITY_MODEL), "OTHER");
  EXPECT_STREQ(reinterpret_cast<char *>(record + SIM_IDENTITY_VARIANT), "1");
  // The eleven characters of the variant are cut to seven and a closing NUL, while the longer
  // model name still fits its own field.
  EXPECT_EQ(control_execute(*env.card, "identity 0 RAVN-PCIE-4CH 12345678901"), "ok\n");
  ASSERT_EQ(BoardReadCrpInfo(h.get(), record, sizeof record), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(record + SIM_IDENTITY_MODEL), "RAVN-PCIE-4CH");
  EXPECT_STREQ(reinterpret_cast<char *>(record + SIM_IDENTITY_VARIANT), "1234567");
  // A missing variant and a board number beyond the single board both get the same usage line.
  EXPECT_EQ(control_execute(*env.card, "identity 0 A"), "err usage: identity <board> <model> <variant>\n");
  EXPECT_EQ(control_execute(*env.card, "identity 9 A B"), "err usage: identity <board> <model> <variant>\n");

  ASSERT_EQ(BoardLedCtrl(h.get(), 0x1234, 0xFFFF), 0);
  const board_record rec = env.side()->record(0);
  EXPECT_EQ(rec.led[0], 0x1234);
  EXPECT_EQ(rec.led[1], 0xFFFF);

  // A nonzero argument goes out as the ON command with the value as payload, zero as the OFF
  // command. The time-out is shortened only after ON has been answered, so that the dropped LED
  // request expires quickly.
  ASSERT_EQ(BOARD_TIMEOUT_TRIGGER(h.get(), 7), 0);
  EXPECT_TRUE(env.ch().timeout_trigger);
  ASSERT_EQ(BoardSetTimeout(h.get(), kShortMs), 0);
  EXPECT_EQ(BoardLedCtrl(h.get(), 1, 1), PCI_ERR_RECV_TIMEOUT) << "the card drops requests";
  // The OFF command must still be answered while the card drops other requests; otherwise the
  // board could not be brought back through the mailbox.
  ASSERT_EQ(BOARD_TIMEOUT_TRIGGER(h.get(), 0), 0);
  EXPECT_FALSE(env.ch().timeout_trigger);
  EXPECT_EQ(BoardLedCtrl(h.get(), 2, 3), 0);

  // Requests as the card received them.
  const auto on = board_captures(env, MAIL_CMD_TIMEOUT_TRIGGER_ON);
  const auto off = board_captures(env, MAIL_CMD_TIMEOUT_TRIGGER_OFF);
  ASSERT_EQ(on.size(), 1u);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(on[0].payload, (std::vector<uint8_t>{7, 0, 0, 0}));
  EXPECT_EQ(off[0].payload, (std::vector<uint8_t>{0, 0, 0, 0}));
  // Index 0 is the LED call made before the trigger. Its two 16-bit values travel low byte first,
  // so 0x1234 becomes 0x34, 0x12.
  EXPECT_EQ(board_captures(env, MAIL_CMD_LED)[0].payload,
            (std::vector<uint8_t>{0x34, 0x12, 0xFF, 0xFF}));
  // Index 1 is the second record read, the one with a capacity of 100; the request carries the
  // capacity as a 32-bit word.
  EXPECT_EQ(board_captures(env, MAIL_CMD_BOARD_INFO_RECORD)[1].payload,
            (std::vector<uint8_t>{100, 0, 0, 0}));
  expect_board_ring(env);
}

TEST(BoardMailbox, FlashAsAByteStore) {
  board_env env;
  env.start(boards(1));
  board_ptr h = open_board("ID0");
  ASSERT_TRUE(h);
  ASSERT_EQ(BoardFlashWrite(h.get(), 0x1FFE, "hello"), 0);  // across a page
  uint8_t back[8];
  // Reading starts one byte before the text, so the eight bytes are one erased 0xFF, the five
  // letters from 0x1FFE to 0x2002, and two more erased bytes.
  ASSERT_EQ(BoardFlashRead(h.get(), 0x1FFD, sizeof back, back), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back), sizeof back),
            std::string("\xFFhello\xFF\xFF", 8));
  // Erasing works on single bytes, even over the boundary at 0x2000: 0x1FFF and 0x2000 hold 'e'
  // and the first 'l', so "hello" becomes 'h', two 0xFF, "lo".
  ASSERT_EQ(BoardFlashErase(h.get(), 0x1FFF, 2), 0);
  ASSERT_EQ(BoardFlashRead(h.get(), 0x1FFD, sizeof back, back), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back), sizeof back),
            std::string("\xFFh\xFF\xFFlo\xFF\xFF", 8));
  EXPECT_EQ(board_captures(env, MAIL_CMD_FLASH_WRITE)[0].payload,
            (std::vector<uint8_t>{0xFE, 0x1F, 0, 0, 'h', 'e', 'l', 'l', 'o'}))
      << "address, then the text without its NUL";

  // The text ends at its first zero byte: binary data is cut there.
  const char binary[] = {'a', 'b', 0, 'c', 'd', 0};
  ASSERT_EQ(BoardFlashWrite(h.get(), 0x100, binary), 0);
  EXPECT_EQ(env.side()->flash(0, 0x100, 4), (std::vector<uint8_t>{'a', 'b', 0xFF, 0xFF}));

  // The card refuses addresses beyond its flash; the status comes through.
  EXPECT_EQ(BoardFlashRead(h.get(), SIM_FLASH_SIZE - 4, 8, back), PCI_ECAT_INVALID_ARGUMENT);
  expect_board_ring(env);
}

TEST(BoardMailbox, FilesBothWaysAndTheDownloadLimit) {
  board_env env;
  env.start(boards(1));
  board_ptr h = open_board("ID0");
  ASSERT_TRUE(h);
  const std::string src = env.patterned_file("config.bin", 300000);
  float last = 0;
  // The lambda captures nothing and reaches its variable through the user pointer. Only the final
  // value is kept, so the check below is that progress ends at exactly 1.
  auto progress = [](void *user, float f) { *static_cast<float *>(user) = f; };
  ASSERT_EQ(BoardFileDownload(h.get(), src.c_str(), "config.bin", progress, &last), 0);
  EXPECT_EQ(last, 1.0f);
  std::ifstream in(src, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(env.card_file(0, "config.bin"), bytes);

  const std::string back = env.dir + "/back.bin";
  ASSERT_EQ(BoardFileUpload(h.get(), back.c_str(), "config.bin", nullptr, nullptr), 0);
  std::ifstream in2(back, std::ios::binary);
  EXPECT_EQ((std::vector<uint8_t>{std::istreambuf_iterator<char>(in2), std::istreambuf_iterator<char>()}),
            bytes);

  // Clearing the earlier transfers first lets the empty capture list prove that the oversized file
  // caused no request at all.
  env.ch().clear_captures();
  const std::string big = sparse_file(env, "big.bin", BOARD_FILE_MAX_SIZE + 1);
  EXPECT_EQ(BoardFileDownload(h.get(), big.c_str(), "big.bin", nullptr, nullptr),
            PCI_ERR_FILE_TOO_BIG);
  EXPECT_TRUE(env.ch().captures().empty()) << "refused before anything is sent";
  // A directory exists as a path but cannot serve as a source file, and it gets the open error,
  // not a size error.
  EXPECT_EQ(BoardFileDownload(h.get(), env.dir.c_str(), "dir", nullptr, nullptr),
            PCI_ECAT_CANNOT_OPEN_FILE);
}

TEST(BoardMailbox, UpdateSendsTheImageThenTheCommand) {
  board_env env;
  env.start(boards(1));
  board_ptr h = open_board("ID0");
  ASSERT_TRUE(h);
  const std::string image = env.patterned_file("fw.img", 250001);
  ASSERT_EQ(BoardUpdate(h.get(), image.c_str()), 0);
  const std::vector<uint8_t> sent = env.card_file(0, BOARD_UPDATE_FILE);
  std::ifstream in(image, std::ios::binary);
  EXPECT_EQ(sent, (std::vector<uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}));
  const board_record rec = env.side()->record(0);
  EXPECT_EQ(rec.updates, 1u);
  EXPECT_EQ(rec.last_update, sent) << "the command came after the whole image";

  const auto caps = env.ch().captures();
  // The shortest full sequence is open, one write, close and update. The assertion also keeps the
  // index size() - 2 below within the list.
  ASSERT_GE(caps.size(), 4u);
  EXPECT_EQ(caps.front().cmd, MAIL_CMD_FILE_OPEN);
  EXPECT_STREQ(reinterpret_cast<const char *>(caps.front().payload.data()), "updateFile");
  EXPECT_EQ(caps[caps.size() - 2].cmd, MAIL_CMD_FILE_CLOSE);
  EXPECT_EQ(caps.back().cmd, MAIL_CMD_BOARD_UPDATE);
  EXPECT_EQ(caps.back().length, 0u);
  expect_board_ring(env);

  // The card's verdict on the image is the call's result.
  env.ch().inject(ring_id::low, result_fault(MAIL_CMD_BOARD_UPDATE, 0x8003));
  EXPECT_EQ(BoardUpdate(h.get(), image.c_str()), 0x8003);
  // A failed download sends no update command.
  env.ch().clear_captures();
  // The fault covers five writes, one for each attempt of a download; with fewer, a retry could
  // succeed and the update command would follow.
  env.ch().inject(ring_id::low, result_fault(MAIL_CMD_FILE_WRITE, 0x8051, 5));
  EXPECT_EQ(BoardUpdate(h.get(), image.c_str()), 0x8051);
  EXPECT_TRUE(board_captures(env, MAIL_CMD_BOARD_UPDATE).empty());
}

TEST(BoardMailbox, UpdateSizeLimitAndOneShotPermission) {
  board_env env;
  env.start(boards(1));
  board_ptr h = open_board("ID0");
  ASSERT_TRUE(h);
  const std::string limit = sparse_file(env, "limit.img", BOARD_UPDATE_MAX_SIZE);
  const std::string over = sparse_file(env, "over.img", BOARD_UPDATE_MAX_SIZE + 1);
  // A card that refuses every FILE_OPEN shows that a call got past the size
  // test without moving 9 MiB each time (five attempts per download).
  auto refuse_open = [&] {
    // Faults left from the previous step are removed first, because a call refused for its size
    // sends nothing and consumes none. After this, 0x8050 means the size test was passed and
    // PCI_ERR_UPDATE_TOO_BIG means it was not.
    env.ch().clear_faults();
    env.ch().inject(ring_id::low, result_fault(MAIL_CMD_FILE_OPEN, 0x8050, 5));
  };

  refuse_open();
  EXPECT_EQ(BoardUpdate(h.get(), limit.c_str()), 0x8050) << "9 MiB exactly is allowed";
  EXPECT_EQ(BoardUpdate(h.get(), over.c_str()), PCI_ERR_UPDATE_TOO_BIG);

  // The permission is used up by the next update that passes the size test,
  // whatever that update's own outcome.
  BoardUpdateUnlimitSize();
  refuse_open();
  // The same file is tried twice after one permission: the first call gets as far as the refused
  // FILE_OPEN, the second is stopped by its size again.
  EXPECT_EQ(BoardUpdate(h.get(), over.c_str()), 0x8050);
  EXPECT_EQ(BoardUpdate(h.get(), over.c_str()), PCI_ERR_UPDATE_TOO_BIG);

  BoardUpdateUnlimitSize();
  refuse_open();
  EXPECT_EQ(BoardUpdate(h.get(), limit.c_str()), 0x8050) << "a small image takes it too";
  EXPECT_EQ(BoardUpdate(h.get(), over.c_str()), PCI_ERR_UPDATE_TOO_BIG);

  // A refused update leaves a permission alone, and the permitted one goes
  // all the way to the card.
  BoardUpdateUnlimitSize();
  // This call fails before the size test, so the permission granted above is still there for the
  // real transfer below.
  EXPECT_EQ(BoardUpdate(h.get(), "/nonexistent.img"), PCI_ECAT_CANNOT_OPEN_FILE);
  env.ch().clear_faults();
  const std::string image = env.patterned_file("big.img", BOARD_UPDATE_MAX_SIZE + 1);
  ASSERT_EQ(BoardUpdate(h.get(), image.c_str()), 0);
  // A count of one shows that none of the earlier calls, which ended at FILE_OPEN or at the size
  // test, led to an update command.
  EXPECT_EQ(env.side()->record(0).updates, 1u);
  EXPECT_EQ(env.card_file(0, BOARD_UPDATE_FILE).size(), BOARD_UPDATE_MAX_SIZE + 1);
  EXPECT_EQ(BoardUpdate(h.get(), image.c_str()), PCI_ERR_UPDATE_TOO_BIG);
}

TEST(BoardMailbox, FailuresComeBackAsStatus) {
  board_env env;
  env.start(boards(1));
  board_ptr h = open_board("ID0");
  ASSERT_TRUE(h);
  ASSERT_EQ(BoardSetTimeout(h.get(), kShortMs), 0);
  channel &ch = env.ch();
  // Nonzero start values make a stray write visible: id[0] must still be 1 after the time-out and
  // after the short answer made of nines.
  uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t buf[64];

  ch.inject(ring_id::low, fault{fault::kind::no_answer, MAIL_CMD_DNA_ID});
  EXPECT_EQ(BoardGetDnaId(h.get(), id), PCI_ERR_RECV_TIMEOUT);
  EXPECT_EQ(id[0], 1) << "nothing written on failure";

  ch.inject(ring_id::low, result_fault(MAIL_CMD_LED, 0x8004));
  EXPECT_EQ(BoardLedCtrl(h.get(), 1, 2), 0x8004);

  ch.inject(ring_id::low, fault{fault::kind::oversized, MAIL_CMD_BOARD_INFO_RECORD});
  EXPECT_EQ(BoardReadCrpInfo(h.get(), buf, sizeof buf), PCI_ERR_RECV_BUFF_TOO_SMALL);

  // Answers shorter than the caller's buffer are not success.
  ch.inject(ring_id::low, result_fault(MAIL_CMD_DNA_ID, 0, 1, {9, 9, 9, 9}));
  EXPECT_EQ(BoardGetDnaId(h.get(), id), PCI_ECAT_GENERAL_ERROR);
  EXPECT_EQ(id[0], 1);
  // Ten bytes come back for a read of sixteen. The card's result is 0, so the error can only come
  // from the length check on the host.
  ch.inject(ring_id::low, result_fault(MAIL_CMD_FLASH_READ, 0, 1, std::vector<uint8_t>(10)));
  EXPECT_EQ(BoardFlashRead(h.get(), 0, 16, buf), PCI_ECAT_GENERAL_ERROR);

  // An answer too late for its exchange is dropped by the next one.
  fault late{fault::kind::delay, MAIL_CMD_FLASH_ERASE};
  // At 300 ms the answer arrives well after the 150 ms wait has ended, and so finds no call
  // waiting for it.
  late.delay_ms = kShortMs * 2;
  ch.inject(ring_id::low, late);
  EXPECT_EQ(BoardFlashErase(h.get(), 0, 4), PCI_ERR_RECV_TIMEOUT);
  // The longer wait lets the next exchange outlast the late answer, discard it and go on to its
  // own; 150 ms might run out first. The DNA value then proves that the right answer was taken.
  ASSERT_EQ(BoardSetTimeout(h.get(), 5000), 0);
  EXPECT_EQ(BoardGetDnaId(h.get(), id), 0);
  uint64_t dna = 0;
  std::memcpy(&dna, id, sizeof dna);
  EXPECT_EQ(dna, env.side()->record(0).dna);

  // An update whose command is never answered.
  ASSERT_EQ(BoardSetTimeout(h.get(), kShortMs), 0);
  ch.inject(ring_id::low, fault{fault::kind::no_answer, MAIL_CMD_BOARD_UPDATE});
  const std::string image = env.patterned_file("fw.img", 1000);
  // The image itself goes through, as only the final command is left unanswered. The time-out is
  // therefore the update's own result, and the card counts no update.
  EXPECT_EQ(BoardUpdate(h.get(), image.c_str()), PCI_ERR_RECV_TIMEOUT);
  EXPECT_EQ(env.side()->record(0).updates, 0u);
}

}  // namespace board_mailbox_itest
}  // namespace
