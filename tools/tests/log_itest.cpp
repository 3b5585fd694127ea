// cardtool's log reader run as a program against an in-process card whose
// stand-in firmware writes the log FIFO; bad headers are written as raw bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "ravn/layout/logfifo.h"
#include "ravnsim/card_control.h"
#include "ravnsim/card_log.h"
#include "ravnsim/slave_model.h"
#include "sim_card.h"

namespace {
namespace log_itest {

using namespace std::chrono_literals;
using tooltest::board;

class CardLog : public testing::Test {
 protected:
  tooltest::run_result log(std::vector<std::string> args,
                           std::chrono::milliseconds deadline = std::chrono::seconds(60),
                           const std::string &stop_at = "") {
    args.insert(args.begin(), "log");
    auto r = tooltest::run_program(CARDTOOL_PATH, "cardtool", args, "", deadline, stop_at);
    // A run that reads the log writes only to standard output and exits 0;
    // one that cannot writes only to standard error and exits non-zero. The
    // rows compare what was written.
    if (r.status == 0 || r.timed_out) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      r.out = r.err;
    }
    last_status_ = r.status;
    return r;
  }
  ravnsim::card::channel &ch() { return card_.ch(); }
  dexo_fifo_shared_hdr_t *header() {
    return reinterpret_cast<dexo_fifo_shared_hdr_t *>(ch().block() + LOG_FIFO_HEADER_OFFSET);
  }
  void layout(dexo::fifo_kind kind, uint32_t slots = 256, uint32_t start = 0) {
    std::string error;
    ASSERT_TRUE(ravnsim::card::log_fifo_layout(ch(), {kind, slots, start}, &error)) << error;
  }
  uint32_t *counters() {
    return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(header()) +
                                        header()->counter_offset);
  }

  tooltest::sim_card card_{{board(0, 2)}};
  int last_status_ = -1;
};

TEST_F(CardLog, FewerThanThreeWordsShowTheHelpBlock) {
  const auto r = log({"0"});
  EXPECT_EQ(r.out,
            "pcie_log 1.0.0:\r\n Usage:\r\n program: ./program\r\n params: log <alias> <channel>\r\n\r\n"
            "           alias          pcie card alias\r\n"
            "           channel        channel select\r\n"
            "           -a             --always\r\n"
            "                   (optional)always running\r\n\r\n\r\n"
            "cardtool: log needs <alias> <channel>\n");
  EXPECT_EQ(last_status_, 2);
  // Numbers out of range are refused before any channel is opened.
  EXPECT_EQ(log({"16", "0"}).out, "cardtool: alias must be a whole number from 0 to 15, not \"16\"\n");
  EXPECT_EQ(last_status_, 2);
  EXPECT_EQ(log({"0", "x"}).out, "cardtool: channel must be a whole number from 0 to 1, not \"x\"\n");
  EXPECT_EQ(last_status_, 2);
}

TEST_F(CardLog, AChannelThatCannotBeOpenedIsReported) {
  EXPECT_EQ(log({"7", "0"}).out, "ERROR: EcatOpen open fail(80004):Device not find\r\n");
  EXPECT_EQ(last_status_, 1);
}

TEST_F(CardLog, MailboxVersion1HasNoLog) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(ch().block())).store(1);
  EXPECT_EQ(log({"0", "0"}).out,
            "ERROR: Mailbox version(1) has not log. \r\n"
            "Please update software to or late: 1.4.0, Current: 1.12.12\r\n");
}

TEST_F(CardLog, PrintsTheLinesTheCardHoldsAsTheyStand) {
  EXPECT_EQ(log({"0", "0"}).out, "");  // an empty log
  ravnsim::card::card_log(ch(), "first\n");
  ravnsim::card::card_log(ch(), "");  // a record of length 0 prints nothing
  ravnsim::card::card_log(ch(), "no end of line ");
  ravnsim::card::card_log(ch(), std::string(200, 'x'));  // the card keeps 126 bytes
  const std::string expected = "first\nno end of line " + std::string(126, 'x');
  EXPECT_EQ(log({"0", "0"}).out, expected);
  // Override readers consume nothing: a second run sees the same lines.
  EXPECT_EQ(log({"0", "0", "-x"}).out, expected);
}

TEST_F(CardLog, TheCardLogsTheEventsItHandles) {
  EXPECT_EQ(ravnsim::card::control_execute(*card_.card, "log 0 0 hello from ctl"), "ok\n");
  card_.set_bar2(0, MAILBOX_BLOCK_BASE + MAILBOX_CHANNEL_RESET_OFFSET, 1);
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::string out;
  while (out.find("channel reset") == std::string::npos && std::chrono::steady_clock::now() < until)
    out = log({"0", "0"}).out;
  EXPECT_EQ(out, "hello from ctl\nchannel reset\n");
}

TEST_F(CardLog, OverrideKindsShowTheLastSlotsOldestFirst) {
  for (auto kind : {dexo::fifo_kind::override_simple, dexo::fifo_kind::override_multi}) {
    layout(kind, 8);
    std::string expected;
    for (int i = 0; i < 24; ++i) {
      const std::string line = std::to_string(i) + "\n";
      ravnsim::card::card_log(ch(), line);
      if (i >= 16)
        expected += line;
    }
    EXPECT_EQ(log({"0", "0"}).out, expected) << dexo::fifo_kind_name(kind);
  }
}

TEST_F(CardLog, ConsumingKindsAcrossThe2To32Wrap) {
  for (auto kind : {dexo::fifo_kind::simple, dexo::fifo_kind::multi}) {
    layout(kind, 16, 0xFFFFFFFCu);
    for (int i = 0; i < 8; ++i)
      ravnsim::card::card_log(ch(), std::to_string(i));
    EXPECT_EQ(log({"0", "0"}).out, "01234567") << dexo::fifo_kind_name(kind);
    // Reading consumed them: the read count equals the write count.
    EXPECT_EQ(counters()[1], counters()[0]);
    EXPECT_EQ(counters()[0], 4u);
    EXPECT_EQ(log({"0", "0"}).out, "");
  }
}

TEST_F(CardLog, LogFifoControlLaysTheFifoOutAfresh) {
  struct row {
    const char *line, *answer;
  };
  const row rows[] = {
      {"log-fifo 0 0 override_multi slots=16 start=0x0FFFFFF8", "ok\n"},
      {"log-fifo 0 0 simple slots=8", "ok\n"},
      {"log-fifo 0 0 fancy", "err usage: log-fifo <b> <c> simple|multi|override_simple|"
                             "override_multi [slots=N] [start=N]\n"},
      {"log-fifo 0 0 multi slots=12", "err slots is a power of two\n"},
      {"log-fifo 0 0 multi depth=4", "err expected slots=N or start=N\n"},
      {"log-fifo 0 0 multi slots=0x100000", "err log fifo does not fit beside the rings\n"},
  };
  for (const row &r : rows)
    EXPECT_EQ(ravnsim::card::control_execute(*card_.card, r.line), r.answer) << r.line;
  // The last refusal left no log: the header is zero and the reader says so.
  EXPECT_EQ(log({"0", "0"}).out, "ERROR: log fifo header: element size(0x0) is invalid.\r\n");
  ASSERT_EQ(ravnsim::card::control_execute(*card_.card, "log-fifo 0 0 override_multi slots=16 "
                                                         "start=0x0FFFFFF8"),
            "ok\n");
  EXPECT_EQ(header()->magic, DEXO_FIFO_MAGIC_OVERRIDE_MULTI);
  EXPECT_EQ(header()->slot_count, 16u);
  std::string expected;
  for (int i = 0; i < 12; ++i) {  // across the epoch boundary 0x10000000
    const std::string line = "line " + std::to_string(i) + "\n";
    EXPECT_EQ(ravnsim::card::control_execute(*card_.card, "log 0 0 " + line.substr(0, line.size() - 1)),
              "ok\n");
    expected += line;
  }
  EXPECT_EQ(counters()[2], 1u);
  EXPECT_EQ(log({"0", "0"}).out, expected);
}

TEST_F(CardLog, ABusRunIsLogged) {
  std::string error;
  auto bus = ravnsim::slaves::load_json_file(std::string(FIXTURES_DIR) + "/slaves/main_road.json",
                                             &error);
  ASSERT_TRUE(bus) << error;
  card_.bus().script(*bus);
  const auto run = tooltest::run_program(CARDTOOL_PATH, "cardtool",
                                         {"console", "0", "0", "EcatBusRun",
                                          std::string(FIXTURES_DIR) + "/eni/main_road.xml"});
  ASSERT_EQ(run.out, "");
  tooltest::run_program(CARDTOOL_PATH, "cardtool", {"console", "0", "0", "EcatBusStop"});
  EXPECT_EQ(log({"0", "0"}).out, "bus run: result 0x0\nbus stop: result 0x0\n");
}

struct bad_header {
  const char *field;
  void (*poke)(dexo_fifo_shared_hdr_t *h);
};

TEST_F(CardLog, AHeaderThatPlacesMemoryOutsideTheBlockOrOnItselfIsRefused) {
  const bad_header cases[] = {
      {"element size", [](dexo_fifo_shared_hdr_t *h) { h->element_size = 126; }},
      {"magic", [](dexo_fifo_shared_hdr_t *h) { h->magic = 0xF1F0F003; }},
      {"counter size", [](dexo_fifo_shared_hdr_t *h) { h->counter_size = 8; }},
      {"slot count", [](dexo_fifo_shared_hdr_t *h) { h->slot_count = 0; }},
      {"slot count", [](dexo_fifo_shared_hdr_t *h) { h->slot_count = 384; }},
      // A power of two whose records leave the block.
      {"buffer offset", [](dexo_fifo_shared_hdr_t *h) { h->slot_count = 0x80000000u; }},
      {"buffer offset", [](dexo_fifo_shared_hdr_t *h) { h->buffer_offset = -265; }},
      {"buffer offset", [](dexo_fifo_shared_hdr_t *h) { h->buffer_offset = INT64_MAX; }},
      {"buffer offset", [](dexo_fifo_shared_hdr_t *h) { h->buffer_offset = INT64_MIN; }},
      {"buffer offset",
       [](dexo_fifo_shared_hdr_t *h) { h->buffer_offset = MAILBOX_BLOCK_SIZE - 264 - 127 * 255; }},
      {"state stride", [](dexo_fifo_shared_hdr_t *h) { h->state_stride = 0xFFFFFFFFu; }},
      {"counter offset", [](dexo_fifo_shared_hdr_t *h) { h->counter_offset = MAILBOX_BLOCK_SIZE; }},
      {"counter offset", [](dexo_fifo_shared_hdr_t *h) { h->counter_offset = -300; }},
      {"counter offset", [](dexo_fifo_shared_hdr_t *h) { h->counter_offset += 2; }},
      // Areas inside the block but on the header or on each other.
      // The smallest input found to keep a reader going: a "log" header
      // whose one slot and counters both lie on the header itself.
      {"buffer offset",
       [](dexo_fifo_shared_hdr_t *h) {
         *h = {};
         std::strcpy(h->name, "log");
         h->magic = DEXO_FIFO_MAGIC_SIMPLE;
         h->slot_count = 1;
         h->element_size = LOG_RECORD_SIZE;
         h->counter_size = DEXO_FIFO_COUNTERS_SIZE;
       }},
      {"buffer offset", [](dexo_fifo_shared_hdr_t *h) { h->buffer_offset = -127; }},
      {"counter offset", [](dexo_fifo_shared_hdr_t *h) { h->counter_offset = 64; }},
      {"counter offset", [](dexo_fifo_shared_hdr_t *h) { h->counter_offset = h->buffer_offset; }},
      {"counter offset",
       [](dexo_fifo_shared_hdr_t *h) { h->counter_offset = h->buffer_offset + 127 * 3 + 3; }},
      // Slot states that run onto the header.
      {"state stride",
       [](dexo_fifo_shared_hdr_t *h) {
         h->slot_count = 1;
         h->buffer_offset = -127 - 4;
         h->state_stride = 8;
       }},
  };
  ravnsim::card::card_log(ch(), "never shown");
  const dexo_fifo_shared_hdr_t good = *header();
  for (const bad_header &c : cases) {
    *header() = good;
    c.poke(header());
    const std::string out = log({"0", "0"}).out;
    EXPECT_EQ(out.rfind(std::string("ERROR: log fifo header: ") + c.field + "(0x", 0), 0u)
        << c.field << ": " << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << c.field;
    EXPECT_EQ(last_status_, 1) << c.field;
  }
  // The multi reader needs slot states.
  layout(dexo::fifo_kind::multi, 8);
  header()->state_stride = 0;
  EXPECT_EQ(log({"0", "0"}).out.rfind("ERROR: log fifo header: state stride(0x0)", 0), 0u);
}

// The reader takes what the counters say is there: counters further apart
// than the ring has slots are refused before a record is read, and with -a
// on the pass where they become so.
TEST_F(CardLog, CountersFurtherApartThanTheRingAreRefused) {
  struct row {
    dexo::fifo_kind kind;
    uint32_t word0, word1;
    const char *line;
  };
  const row rows[] = {
      {dexo::fifo_kind::simple, 0, 44,
       "ERROR: log fifo counters: write(0x0) - read(0x2C) is above the slot count(4), the fifo "
       "is broken.\r\n"},
      {dexo::fifo_kind::multi, 9, 4,
       "ERROR: log fifo counters: write(0x9) - read(0x4) is above the slot count(4), the fifo "
       "is broken.\r\n"},
      {dexo::fifo_kind::override_simple, 0xFFFFFFFEu, 0xFFFFFFF9u,
       "ERROR: log fifo counters: claimed(0xFFFFFFFE) - committed(0xFFFFFFF9) is above the slot "
       "count(4), the fifo is broken.\r\n"},
  };
  for (const row &r : rows) {
    layout(r.kind, 4);
    counters()[0] = r.word0;
    counters()[1] = r.word1;
    EXPECT_EQ(log({"0", "0"}).out, r.line) << dexo::fifo_kind_name(r.kind);
    EXPECT_EQ(last_status_, 1);
    // Nothing was read: the counters stand as they were.
    EXPECT_EQ(counters()[0], r.word0);
    EXPECT_EQ(counters()[1], r.word1);
  }

  layout(dexo::fifo_kind::simple, 4);
  ravnsim::card::card_log(ch(), "before\n");
  std::thread breaker([&] {
    // Once the reader has taken the record, its ring breaks.
    std::atomic_ref<uint32_t> read(counters()[1]);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (read.load() != 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    read.store(45);
  });
  const auto r = tooltest::run_program(CARDTOOL_PATH, "cardtool", {"log", "0", "0", "-a"}, "", 90s);
  breaker.join();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "before\n");
  // The counters are checked before each record; one read may begin before
  // the break is seen.
  EXPECT_THAT(r.err, testing::MatchesRegex("ERROR: log fifo counters: write\\(0x1\\) - "
                                           "read\\(0x2[DE]\\) is above the slot count\\(4\\), "
                                           "the fifo is broken\\.\r\n"));
}

TEST_F(CardLog, ALengthByteAbove126EndsAtTheRecord) {
  layout(dexo::fifo_kind::simple, 4);
  ravnsim::card::card_log(ch(), std::string(126, 'a'));
  ravnsim::card::card_log(ch(), "next");
  uint8_t *records = reinterpret_cast<uint8_t *>(header()) + header()->buffer_offset;
  records[0] = 0xFF;
  EXPECT_EQ(log({"0", "0"}).out, std::string(126, 'a') + "next");
}

TEST_F(CardLog, AlwaysKeepsPrintingAsLinesArrive) {
  ravnsim::card::card_log(ch(), "before\n");
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      std::this_thread::sleep_for(100ms);
      ravnsim::card::card_log(ch(), "late " + std::to_string(i) + "\n");
      written = i + 1;
    }
  });
  for (const char *word : {"-a", "--always", "-ab"}) {
    // It runs until stopped: here once a line written after its start came,
    // however slow the start.
    const std::string later = "late " + std::to_string(written + 2) + "\n";
    const auto r = log({"0", "0", word}, 60s, later);
    EXPECT_TRUE(r.timed_out) << word;
    EXPECT_EQ(r.out.rfind("before\n", 0), 0u) << word;
    EXPECT_NE(r.out.find(later), std::string::npos) << word;
  }
  stop = true;
  writer.join();
  // Any other third word reads once.
  EXPECT_FALSE(log({"0", "0", "-x"}, 10s).timed_out);
}

TEST(CardLogLayout, RingsThatFillTheBlockLeaveNoLog) {
  ravnsim::board_spec b = tooltest::board(0, 1);
  char pattern[] = "/tmp/ravn-tools-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  ravnsim::card::card_options opt;
  opt.dir = dir;
  opt.boards = {b};
  // Two 100 KiB slots in three rings: the rings end 0x4600 bytes before the block does.
  opt.geometry.high_request.mask = 1;
  opt.geometry.high_answer.mask = 1;
  opt.geometry.low_request.mask = 1;
  std::string error;
  auto card = ravnsim::card::card::start(opt, &error);
  ASSERT_TRUE(card) << error;
  const auto *hdr = reinterpret_cast<const uint8_t *>(card->at(0, 0).block() + LOG_FIFO_HEADER_OFFSET);
  for (size_t i = 0; i < sizeof(dexo_fifo_shared_hdr_t); ++i)
    EXPECT_EQ(hdr[i], 0) << i;
  EXPECT_FALSE(ravnsim::card::card_log(card->at(0, 0), "nowhere"));
  card.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace log_itest
}  // namespace
