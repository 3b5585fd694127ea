// linkbridge's parts without a card: options and words, port stepping, the
// save log lines, the message analyser, the board state machine and the lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "EcatPcieClient.h"
#include "linkbridge.h"
#include "ravn/api_status.h"
#include "replay.h"
#include "traffic.h"

using namespace linkbridge_detail;

namespace {
namespace linkbridge_test {

// ---- options and words ------------------------------------------------------------------

struct parse_row {
  std::vector<std::string> args;
  int code;  // -1: runs
  // Left null on the refused and help rows: there the exit code and bad_word are the whole
  // expectation, and the loop skips the call because an empty std::function would throw.
  std::function<void(const bridge_settings &)> check;
  // Stays empty where nothing should be reported back, which covers help and the unknown options
  // -z and --nope as well as the rows that run.
  std::string bad_word = {};
};

TEST(LinkbridgeOptions, OptionsAndWords) {
  const std::vector<parse_row> rows = {
      {{}, -1,
       [](const bridge_settings &s) {
         EXPECT_EQ(s.mode, WORK_NORMAL);
         EXPECT_EQ(s.repeat_begin, 0u);
         // With begin at 0 and an end that read_save_log leaves out of the range, the largest
         // uint32_t as default takes in a whole log.
         EXPECT_EQ(s.repeat_end, 0xFFFFFFFFu);
         EXPECT_EQ(s.repeat_count, 1u);
         EXPECT_EQ(s.close_timeout_ms, 1000u);
         EXPECT_EQ(s.blob_print_max, 32u);
         EXPECT_FALSE(s.print || s.print_args || s.force);
       }},
      {{"-b", "0x10", "-e", "010", "-n", "3", "-d", "5", "-t", "500", "-m", "20", "-p", "-a", "-f"}, -1,
       [](const bridge_settings &s) {
         // The prefix picks the base: 0x10 is 16 here, and 010 on the next line is 8, not 10.
         EXPECT_EQ(s.repeat_begin, 16u);
         EXPECT_EQ(s.repeat_end, 8u);  // octal
         EXPECT_EQ(s.repeat_count, 3u);
         EXPECT_EQ(s.repeat_delay_ms, 5u);
         EXPECT_EQ(s.close_timeout_ms, 500u);
         EXPECT_EQ(s.blob_print_max, 20u);
         EXPECT_TRUE(s.print && s.print_args && s.force);
       }},
      {{"--begin=2", "--end", "3", "--num=4", "--delay=6", "--timeout=7", "--max=8", "--print",
        "--args", "--force"},
       -1,
       [](const bridge_settings &s) {
         EXPECT_EQ(s.repeat_begin, 2u);
         EXPECT_EQ(s.repeat_end, 3u);
         EXPECT_EQ(s.repeat_count, 4u);
         EXPECT_EQ(s.repeat_delay_ms, 6u);
         EXPECT_EQ(s.close_timeout_ms, 7u);
         EXPECT_EQ(s.blob_print_max, 8u);
         EXPECT_TRUE(s.print && s.print_args && s.force);
       }},
      // Numbers are whole and in range, or the command line is refused.
      {{"-b", "0x1FFFFFFFF"}, 2, nullptr, "-b must be a whole number from 0 to 4294967295, not \"0x1FFFFFFFF\""},
      {{"-n", "abc"}, 2, nullptr, "-n must be a whole number from 0 to 4294967295, not \"abc\""},
      {{"-d", "5ms"}, 2, nullptr, "-d must be a whole number from 0 to 4294967295, not \"5ms\""},
      {{"repeat", "3", "x", "a.log"}, 2, nullptr, "channel must be a whole number from 0 to 1, not \"x\""},
      {{"repeat", "65539", "0"}, 2, nullptr, "alias must be a whole number from 0 to 15, not \"65539\""},
      {{"save"}, -1,
       [](const bridge_settings &s) {
         EXPECT_EQ(s.mode, WORK_SAVE);
         // The word alone turns printing on; no -p was given in this row.
         EXPECT_TRUE(s.print);
         EXPECT_EQ(s.log_file, "scanLog.txt");
       }},
      {{"save", "a.log", "b.log"}, -1, [](const bridge_settings &s) { EXPECT_EQ(s.log_file, "a.log"); }},
      // GNU permutation: options may follow the words.
      {{"repeat", "3", "0", "x.log", "-b", "1", "-e", "3", "-n", "2"}, -1,
       [](const bridge_settings &s) {
         EXPECT_EQ(s.mode, WORK_REPEAT);
         EXPECT_TRUE(s.print);
         EXPECT_EQ(s.repeat_alias, 3);
         EXPECT_EQ(s.repeat_channel, 0);
         EXPECT_EQ(s.log_file, "x.log");
         EXPECT_EQ(s.repeat_begin, 1u);
         EXPECT_EQ(s.repeat_end, 3u);
         EXPECT_EQ(s.repeat_count, 2u);
       }},
      {{"repeat", "5", "1"}, -1, [](const bridge_settings &s) { EXPECT_EQ(s.log_file, "scanLog.txt"); }},
      {{"repeat", "3"}, 2, nullptr, "repeat"},
      {{"bogus"}, 2, nullptr, "bogus"},
      {{"-h", "x"}, 0, nullptr},
      {{"--help"}, 0, nullptr},
      {{"-h"}, 0, nullptr},
      {{"-z"}, 2, nullptr},
      {{"--nope"}, 2, nullptr},
  };
  // One process parses every row in turn, as startup may parse twice.
  for (const parse_row &r : rows) {
    // Option parsing starts at argv[1], so the program name has to fill slot 0 or the first
    // argument of the row would be lost.
    std::vector<std::string> all = {"linkbridge"};
    all.insert(all.end(), r.args.begin(), r.args.end());
    std::vector<char *> argv;
    // argv points into the strings of `all`, so `all` must not grow or be reassigned from here
    // until the parse is done.
    for (auto &a : all)
      argv.push_back(a.data());
    // main's argv ends with a null pointer, so this one does too. It is not counted: argc below is
    // all.size(), taken without it.
    argv.push_back(nullptr);
    // New for every row, so a value set by one row cannot pass for a default in the next. What has
    // to survive repeated calls is the parser's own state.
    bridge_settings s;
    std::string bad;
    // The label is the first argument, so rows that begin alike, such as the "repeat" ones, share
    // it in a failure message.
    const std::string what = all.size() > 1 ? all[1] : "(none)";
    EXPECT_EQ(parse_command_line(static_cast<int>(all.size()), argv.data(), &s, &bad), r.code) << what;
    EXPECT_EQ(bad, r.bad_word) << what;
    if (r.check)
      r.check(s);
  }
}

TEST(LinkbridgeOptions, HelpText) {
  testing::internal::CaptureStdout();
  print_help();
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test.
  EXPECT_EQ(out.rfind("linkbridge 1.1.7\r\nUsage:\r\n./linkbridge\r\n", 0), 0u);
  EXPECT_NE(out.find("\r\n-h                 --help\r\nexit status: 0 done, 1 failed, 2 command line refused\r\n\r\n"), std::string::npos);
  // The last double line end must start 4 characters before the end, so nothing may follow it.
  EXPECT_EQ(out.size() - out.rfind("\r\n\r\n"), 4u);  // the one extra line ends it
  int lines = 0;
  for (size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos; at += 2)
    ++lines;
  // The version line, 29 lines from "Usage:" to the -h line, the exit status line and the blank
  // line: 32 line ends. A new option line in the help changes the 29.
  EXPECT_EQ(lines, 1 + 29 + 1 + 1);
}

// ---- port stepping -----------------------------------------------------------------------

TEST(PcieClientPorts, SteppingAsATable) {
  // One start port and the ports that refuse. Each refusal moves on by 100, so 5030 with 5030,
  // 5130 and 5230 taken ends at 5330 on the 4th try. The last row pins the limit of 1000 tries
  // that keeps the loop from running on when nothing is free.
  struct row {
    uint16_t start;
    std::set<uint16_t> taken;  // empty: every port is taken
    uint16_t port;
    int result;
    size_t tries;
  };
  const std::vector<row> rows = {
      {5000, {5000}, 5100, 0, 2},
      {5030, {5030, 5130, 5230}, 5330, 0, 4},
      {65436, {65436}, 100, 0, 2},   // 65536 wraps to exactly 0, which becomes 100
      {65500, {65500}, 64, 0, 2},    // any other wrap keeps the remainder
      {5000, {}, 0, 7, 1000},        // all taken: port 0 and the last result
  };
  for (const row &r : rows) {
    // Goes in as the start port and comes back as the port that opened, or as 0 when none did.
    uint16_t port = r.start;
    std::vector<uint16_t> tried;
    const int rc = open_port_stepping(port, [&](uint16_t &p) {
      tried.push_back(p);
      // The 7 is just a result other than 0: it makes the stepping go on, and it must come back
      // unchanged when every try fails. The condition groups as (empty or taken) ? 7 : 0.
      return r.taken.empty() || r.taken.count(p) ? 7 : 0;
    });
    EXPECT_EQ(rc, r.result) << r.start;
    EXPECT_EQ(port, r.port) << r.start;
    EXPECT_EQ(tried.size(), r.tries) << r.start;
  }
}

// ---- save log ----------------------------------------------------------------------------

TEST(SaveLog, LinesAndTheirReading) {
  const uint8_t three[] = {1, 2, 3};
  // The form is id, command, length, then the bytes in decimal, with a comma and a space after the
  // last one too. Existing logs and parse_save_line share this form, so the odd ending has to
  // stay.
  EXPECT_EQ(save_line(2, 1, three, 3), "2,1,3[1, 2, 3, ]\n");
  EXPECT_EQ(save_line(1, 0, nullptr, 0), "1,0,0[]\n");
  // 255 must be written as an unsigned number; read as a signed char it would come out as -1.
  const uint8_t high[] = {255, 0};
  EXPECT_EQ(save_line(7, 3, high, 2), "7,3,2[255, 0, ]\n");

  struct row {
    std::string line;
    bool ok;
    uint32_t id, command;
    std::vector<uint8_t> data;
  };
  const std::vector<row> rows = {
      {"2,1,3[1, 2, 3, ]", true, 2, 1, {1, 2, 3}},
      {"1,0,0[]", true, 1, 0, {}},
      {"1,1,2[9, 8, 7, 6, ]", true, 1, 1, {9, 8}},  // more values than the length: cut
      {"1,1,4[9, ]", true, 1, 1, {9, 0, 0, 0}},      // fewer: the rest is 0
      {"1,1,3", true, 1, 1, {0, 0, 0}},
      {"1,1,4000000000[1, ]", true, 1, 1, std::vector<uint8_t>(19, 0)},  // bounded by the line
      {"x,1,2[1, 2, ]", false, 0, 0, {}},
      {"", false, 0, 0, {}},
  };
  for (const row &r : rows) {
    SendDataStu rec;
    // This must stop the test on a mismatch: the checks below would otherwise read a record that
    // was never filled. What a refused line leaves in rec is not checked.
    ASSERT_EQ(parse_save_line(r.line, &rec), r.ok) << r.line;
    if (!r.ok)
      continue;
    EXPECT_EQ(rec.channel_id, r.id) << r.line;
    EXPECT_EQ(rec.command, r.command) << r.line;
    // The length in this row would ask for 4 GB. The line is 19 characters long, and that bounds
    // the data to 19 bytes, the first of them the value 1. The zeros in the row's own data field
    // are not compared.
    if (r.line.find("4000000000") != std::string::npos) {
      EXPECT_EQ(rec.data.size(), r.line.size());
      EXPECT_EQ(rec.data[0], 1);
    } else {
      EXPECT_EQ(rec.data, r.data) << r.line;
    }
  }
}

// Lines count from 0, begin is included and end is not: 1 to 3 gives the lines holding 10 and 11
// and leaves out the accept and close lines around them.
TEST(SaveLog, LineRangeBeginToEnd) {
  const std::string text = "1,0,0[]\n1,1,1[10, ]\n1,1,1[11, ]\n1,3,0[]\n";
  // The stream reads straight from `text`, which must outlive it. Mode "r" writes nothing, which
  // is what makes the const_cast acceptable.
  std::FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  const auto records = read_save_log(f, 1, 3);
  std::fclose(f);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].data, std::vector<uint8_t>{10});
  EXPECT_EQ(records[1].data, std::vector<uint8_t>{11});
  // A null stream, as fopen returns on failure, yields no records instead of a crash.
  EXPECT_TRUE(read_save_log(nullptr, 0, 10).empty());
}

// ---- analyser ----------------------------------------------------------------------------

using bytes = std::vector<uint8_t>;

// Lowest byte first, on any host: 0x8003 becomes 03 80 00 00.
void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One argument as it travels: five 32-bit words (id, type, direction, endian, size), then the
// data. The size counts its own 20 header bytes, so a 4-byte number gives 24. A size of -1 means
// the right one is worked out; the parameter is 64 bits wide so that any 32-bit value, 0 included,
// can be forced in to build a broken item.
bytes item(uint32_t id, uint32_t evt, const bytes &data, uint32_t iot = 3, uint32_t endian = 0,
           int64_t size = -1) {
  bytes b;
  put32(b, id);
  put32(b, evt);
  put32(b, iot);
  put32(b, endian);
  put32(b, size < 0 ? static_cast<uint32_t>(20 + data.size()) : static_cast<uint32_t>(size));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// The + 1 takes the terminating zero along, so "Cmd" is 4 bytes of data. Tests that count offsets
// rely on it.
bytes text(const std::string &s) { return bytes(s.c_str(), s.c_str() + s.size() + 1); }
bytes u32(uint32_t v) {
  bytes b;
  put32(b, v);
  return b;
}
// A 16-byte header of endian, ttlg, user and length, then the items. Unlike the size in an item,
// this length leaves out its own header. It is computed from the bytes really present, so a
// message with a broken item inside still ends where it says and the next one can be found.
bytes message(uint32_t user, const std::vector<bytes> &items, uint32_t endian = 0, uint32_t ttlg = 1) {
  bytes payload;
  for (const bytes &i : items)
    payload.insert(payload.end(), i.begin(), i.end());
  bytes b;
  put32(b, endian);
  put32(b, ttlg);
  put32(b, user);
  put32(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// The order matters: the name comes first, then the command code, then the arguments. The analyser
// prints the code as param(0), so args[0] shows up as param(1).
bytes call(uint32_t user, const std::string &name, uint32_t code, const std::vector<bytes> &args = {}) {
  std::vector<bytes> items = {item(0, 17, text(name)), item(5, 1, u32(code))};
  items.insert(items.end(), args.begin(), args.end());
  return message(user, items);
}

struct analyser_run {
  std::string out;
  uint32_t messages;
};

// Feeds the pieces to a fresh analyser and returns what it printed.
analyser_run analyse(const std::vector<bytes> &pieces, data_analyse::show_mode mode,
                     bool args = true, uint32_t blob_max = 32) {
  // run() takes no limit for the blob dump; it comes from the settings shared by the whole
  // process. It is set on every call, so a limit left by an earlier test has no effect.
  bridge().settings.blob_print_max = blob_max;
  auto a = std::make_unique<data_analyse>();
  // gtest allows one capture of standard output at a time, so the code between here and the return
  // must not start another.
  testing::internal::CaptureStdout();
  for (const bytes &p : pieces)
    a->run(p.data(), static_cast<int>(p.size()), mode, args);
  return {testing::internal::GetCapturedStdout(), a->messages()};
}

// Moves on by one character after a hit, so overlapping matches count too.
int count(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

TEST(Analyser, ReassemblesMessagesAcrossPieces) {
  const bytes m = call(7, "GetState", 3);
  // Header in 10 + 6, then the payload: one line, after the last byte.
  {
    // With the name and its zero (20 + 9) and the code (20 + 4), the payload is 53 bytes and m is
    // 69. The cuts fall inside the header, right after it, and before the last byte.
    const bytes a(m.begin(), m.begin() + 10), b(m.begin() + 10, m.begin() + 16),
        c(m.begin() + 16, m.end() - 1), d(m.end() - 1, m.end());
    auto r = analyse({a, b, c}, data_analyse::call, false);
    // 68 of the 69 bytes are in, yet nothing may be printed or counted: a message is decoded when
    // it is complete, not as its items arrive.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.messages, 0u);
    bridge().settings.blob_print_max = 32;
    r = analyse({a, b, c, d}, data_analyse::call, false);
    EXPECT_EQ(count(r.out, "CALL: userid=7, len=" + std::to_string(m.size() - 16) + ", func=GetState\r\n"), 1);
    EXPECT_EQ(r.messages, 1u);
  }
  // Two messages in one piece, and a third begun in it and ended in the next.
  {
    const bytes m2 = call(8, "Second", 3), m3 = call(9, "Third", 3);
    bytes piece = m;
    piece.insert(piece.end(), m2.begin(), m2.end());
    // 20 bytes are the third message's header and the first 4 bytes of its payload, so the
    // analyser has to keep both a finished header and a started payload between two calls.
    piece.insert(piece.end(), m3.begin(), m3.begin() + 20);
    const auto r = analyse({piece, bytes(m3.begin() + 20, m3.end())}, data_analyse::call, false);
    const size_t first = r.out.find("func=GetState"), second = r.out.find("func=Second"),
                 third = r.out.find("func=Third");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_EQ(r.messages, 3u);
  }
}

TEST(Analyser, ColourOnlyOnATerminal) {
  // The colour starts before the text and is reset after the line ends, so removing it has to work
  // at both ends and leave \r\n\n as it was.
  const std::string line = "\x1b[33mrun(514): CMD X return(1): y\r\n\n\x1b[0m";
  EXPECT_EQ(linkbridge_detail::console_text(line, true), line);
  EXPECT_EQ(linkbridge_detail::console_text(line, false), "run(514): CMD X return(1): y\r\n\n");
  EXPECT_EQ(linkbridge_detail::console_text("plain\r\n", false), "plain\r\n");
}

TEST(Analyser, BadHeadersAreReportedAndDecodingGoesOn) {
  // ttlg is 2 where the other tests send 1. The header is reported, but its length is still used,
  // so the name X is decoded and the stream stays in step.
  const auto r = analyse({message(1, {item(0, 17, text("X"))}, 0, 2)}, data_analyse::call, false);
  // Captured, not a terminal: the lines come without their colour.
  EXPECT_NE(r.out.find("run(446): +++"), std::string::npos);
  EXPECT_NE(r.out.find("run(451): head.endian:0x00000000, head.ttlg:0x00000002"), std::string::npos);
  EXPECT_NE(r.out.find("run(452): ---"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("error header.\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("func=X"), std::string::npos);
  // A header of size 0 completes at once and does not stall the stream.
  bytes zero = message(2, {});
  // Follows directly on a header that announces 0 bytes. No payload byte will come to complete
  // that message, so it has to be finished together with its header or this one would be read as
  // its payload.
  const bytes next = call(3, "After", 3);
  zero.insert(zero.end(), next.begin(), next.end());
  const auto z = analyse({zero}, data_analyse::call, false);
  EXPECT_NE(z.out.find("func=After"), std::string::npos);
  EXPECT_EQ(z.messages, 2u);
}

// Every row puts one broken item third, after a good name and code. The decoder must drop the rest
// of that message, still print what it had, and pick up the next message. A size of 0 would leave
// it on the same item for good, 12 is less than the item's own header, and 4000 would carry it
// past the data.
TEST(Analyser, BadItemsEndTheMessageWithoutHangOrOverread) {
  struct row {
    const char *what;
    bytes bad;
  };
  const std::vector<row> rows = {
      {"size 0", item(9, 1, u32(1), 3, 0, 0)},
      {"size below 20", item(9, 1, u32(1), 3, 0, 12)},
      {"beyond the message", item(9, 1, u32(1), 3, 0, 4000)},
      {"endian", item(9, 1, u32(1), 3, 1)},
      {"direction", item(9, 1, u32(1), 4)},
  };
  for (const row &r : rows) {
    const bytes m = message(4, {item(0, 17, text("Cmd")), item(5, 1, u32(3)), r.bad});
    const auto out = analyse({m, call(5, "Next", 3)}, data_analyse::call, true);
    EXPECT_NE(out.out.find("run(483): [id:0x00000009"), std::string::npos) << r.what;
    EXPECT_NE(out.out.find("run(488): [ERROR] head.endian:0x00000000"), std::string::npos) << r.what;
    // The offset where the broken item starts: the name item is 20 + 4 bytes and the code item 20
    // + 4, so 48.
    EXPECT_NE(out.out.find("run(489): [ERROR] PBLOBITEMHDR offset is:" +
                           std::to_string(20 + 4 + 20 + 4) + "()"),
              std::string::npos)
        << r.what;
    EXPECT_NE(out.out.find("func=Cmd"), std::string::npos) << r.what;
    EXPECT_NE(out.out.find("func=Next"), std::string::npos) << r.what;
    EXPECT_EQ(out.messages, 2u) << r.what;
  }
}

TEST(Analyser, ArgumentsByType) {
  bytes wide;
  // Written low byte first. U+0141 becomes 41 01, and since the narrow form keeps the low byte it
  // is printed as 'A', giving "Abc" below.
  for (const char16_t u : std::u16string(u"\u0141bc"))
    wide.push_back(static_cast<uint8_t>(u)), wide.push_back(static_cast<uint8_t>(u >> 8));
  wide.push_back(0), wide.push_back(0);
  const auto r = analyse({call(1, "Many", 62,
                               {item(6, 1, u32(static_cast<uint32_t>(-5))), item(7, 2, u32(9)),
                                item(8, 3, u32(0xAB)), item(9, 17, text("name")),
                                item(10, 18, wide), item(11, 20, bytes(6)), item(12, 21, bytes(8)),
                                item(13, 22, bytes(16)), item(14, 40, u32(1)),
                                item(15, 17, bytes{'n', 'o', 'z'})})},
                         data_analyse::call, true);
  // Compared as one run of text, so order, numbering and the lack of a dump after the three other
  // blob types are all fixed. Param(0) is the code 62. The unknown type 40 still takes a number,
  // as EMPTY, and the last text, sent without a zero, must end at the item's size.
  EXPECT_NE(r.out.find("Cmd custom param(0) INT : 62\n"
                       "Cmd custom param(1) INT : -5\n"
                       "Cmd custom param(2) UINT : 9\n"
                       "Cmd custom param(3) HANDLE : ab\n"
                       "Cmd custom param(4) STR : name\n"
                       "Cmd custom param(5) WSTR : Abc\n"
                       "Cmd custom param(6) WBLOB : size 6\n"
                       "Cmd custom param(7) DWBLOB : size 8\n"
                       "Cmd custom param(8) BLOB64 : size 16\n"
                       "Cmd custom param(9) EMPTY\n"
                       "Cmd custom param(10) STR : noz\n"),
            std::string::npos)
      << r.out;
}

// 600 characters and no terminator. The text must stop at 255, and the line end in the expected
// string proves that no 256th follows.
TEST(Analyser, LongWideTextIsCutAtTheBuffer) {
  bytes wide;
  for (int i = 0; i < 600; ++i)
    wide.push_back('w'), wide.push_back(0);
  const auto r = analyse({call(1, "Wide", 62, {item(6, 18, wide)})}, data_analyse::call, true);
  EXPECT_NE(r.out.find("WSTR : " + std::string(255, 'w') + "\n"), std::string::npos);
}

// For these four codes the CALL line stays but the arguments are left out, even though they were
// asked for. Code 12, between 11 and 14, shows that this is a list and not a range.
TEST(Analyser, PollingCommandsPrintNoArguments) {
  for (const uint32_t code : {5u, 11u, 14u, 37u}) {
    const auto r = analyse({call(1, "Poll", code, {item(6, 1, u32(1))})}, data_analyse::call, true);
    EXPECT_NE(r.out.find("CALL: userid=1"), std::string::npos) << code;
    EXPECT_EQ(r.out.find("Cmd custom param"), std::string::npos) << code;
  }
  const auto r = analyse({call(1, "Other", 12)}, data_analyse::call, true);
  EXPECT_NE(r.out.find("Cmd custom param(0) INT : 12"), std::string::npos);
}

// The size line gives the full 40 bytes whatever the limit; the limit cuts the dump alone. With 32
// there are two full rows and none at 0x20; with 20 the second row holds 4 bytes.
TEST(Analyser, BlobDumpFollowsTheLargestBlob) {
  bytes blob;
  for (int i = 0; i < 40; ++i)
    blob.push_back(static_cast<uint8_t>(0x41 + i));
  const bytes m = call(1, "Write", 64, {item(6, 19, blob)});
  const auto r32 = analyse({m}, data_analyse::call, true, 32);
  EXPECT_NE(r32.out.find("BLOB : size 40\n"
                         "0x00000000: 41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50   |ABCDEFGHIJKLMNOP\r\n"
                         "0x00000010: 51 52 53 54 55 56 57 58  59 5A 5B 5C 5D 5E 5F 60   |QRSTUVWXYZ[\\]^_`\r\n"),
            std::string::npos)
      << r32.out;
  EXPECT_EQ(r32.out.find("0x00000020"), std::string::npos);
  const auto r20 = analyse({m}, data_analyse::call, true, 20);
  // The short row is padded so that the text column lines up. A full row takes 16 * 3 characters
  // and one for the middle gap, 49; the 4 bytes take 12, which leaves 37 = 11 * 3 + 4.
  EXPECT_NE(r20.out.find("0x00000010: 51 52 53 54 " + std::string(11 * 3 + 4, ' ') + "  |QRST\r\n"),
            std::string::npos)
      << r20.out;
}

TEST(Analyser, ReplyResultAndItsText) {
  // In a reply the third item carries the result: 0x8003 is 32771. In a call the same item would
  // be the first argument.
  const bytes m = message(12, {item(0, 17, text("FoEOpen")), item(5, 1, u32(62)), item(6, 1, u32(0x8003))});
  const auto r = analyse({m}, data_analyse::reply, false);
  EXPECT_NE(r.out.find("RESPONE: userid=12, len=" + std::to_string(m.size() - 16) +
                       ", func=FoEOpen, return=32771\r\n"),
            std::string::npos);
  EXPECT_NE(r.out.find(std::string("run(514): CMD FoEOpen return(32771): ") +
                       DriverGetErrStr(0x8003) + "\r\n\n"),
            std::string::npos);
  // Without a third item the result is taken as 0, and the error line is left out. The code 1 must
  // not be mistaken for the result.
  const auto ok = analyse({call(13, "Fine", 1)}, data_analyse::reply, false);
  EXPECT_NE(ok.out.find("func=Fine, return=0\r\n"), std::string::npos);
  EXPECT_EQ(ok.out.find("run(514)"), std::string::npos);
}

TEST(Analyser, WideToNarrow) {
  // Filled with x, so a missing terminator would show up as extra characters after "Ab".
  char out[8] = "xxxxxxx";
  const char16_t src[] = {0x141, 'b', 0};
  EXPECT_STREQ(_wchar2char(out, src), "Ab");
  EXPECT_STREQ(_wchar2char(out, nullptr), "");
  EXPECT_EQ(_wchar2char(nullptr, src), nullptr);
}

// ---- the board state machine -------------------------------------------------------------

struct fake_board {
  int alias = 3;
  bool alias_fails = false;
  bool version_ok = true;
  // One counter for each channel; a change in it stands for a bus restart on that channel.
  uint32_t generation[2] = {0, 0};
  std::vector<std::pair<uint16_t, uintptr_t>> started;  // requested port, client
  std::vector<uintptr_t> stopped;
  std::vector<std::pair<uintptr_t, unsigned>> stale;
  std::vector<uint64_t> clock_sets;
  time_t now = 1000;
  // Starts at 1 because the number is handed out as a pointer, and 0 would look like no client at
  // all.
  uintptr_t next_client = 1;
};
// Global because the lambdas in kFakeOps capture nothing. A test has to assign a new fake_board
// first, or it inherits the clients and counters of the one before.
fake_board fb;

const board_ops kFakeOps = {
    [](BOARD_HANDLE, int *a) { *a = fb.alias; return fb.alias_fails ? -1 : 0; },
    [](BOARD_HANDLE) { return fb.version_ok ? 0 : 80010; },
    [](ECAT_HANDLE h) { return fb.generation[reinterpret_cast<uintptr_t>(h) - 1]; },
    [](void **c, unsigned short port, ECAT_HANDLE, unsigned) {
      *c = reinterpret_cast<void *>(fb.next_client);
      // Records the number just stored in *c and only then raises it, so the list and the pointer
      // agree.
      fb.started.push_back({port, fb.next_client++});
      return 0;
    },
    [](void *c) { fb.stopped.push_back(reinterpret_cast<uintptr_t>(c)); return 0; },
    [](void *c) {
      // Reports the port that was asked for, so in these tests a port is never moved up by
      // stepping.
      for (auto &[port, id] : fb.started)
        if (id == reinterpret_cast<uintptr_t>(c))
          return port;
      return uint16_t{0};
    },
    [](void *c, unsigned ms) { fb.stale.push_back({reinterpret_cast<uintptr_t>(c), ms}); },
    [](BOARD_HANDLE, uint64_t s) { fb.clock_sets.push_back(s); return 0; },
    [] { return fb.now; },
};

// A BoardDevice on the fake operations. The device works on the aliases and settings held here,
// which is why tests may change settings after it is built. `dev` is declared last so that it is
// destroyed before them.
struct machine {
  alias_set aliases;
  bridge_settings settings;
  std::unique_ptr<BoardDevice> dev;
  explicit machine(uint32_t alias, uint8_t index = 0) { add(alias, index); }
  void add(uint32_t alias, uint8_t index) {
    dev = std::make_unique<BoardDevice>(kFakeOps, aliases, settings);
    dev->alias = dev->registered_alias = alias;
    dev->board_index = index;
    // The handles are just the numbers 1 and 2; kFakeOps subtracts 1 to find the channel's
    // counter.
    dev->channels = {{0, reinterpret_cast<ECAT_HANDLE>(1)}, {0, reinterpret_cast<ECAT_HANDLE>(2)}};
  }
  // One pass with the switch reading `alias`; what it printed.
  std::string pass(int alias) {
    fb.alias = alias;
    testing::internal::CaptureStdout();
    // If this throws, the capture is still running, and the caller has to end it before anything
    // else can capture.
    dev->Process();
    return testing::internal::GetCapturedStdout();
  }
};

TEST(BoardMachine, AliasChangeDebouncesFivePasses) {
  fb = fake_board{};
  machine m(3);
  struct step {
    int reading;
    // 2 while the ports are open, 4 while they are closed and the board waits for a steady alias.
    uint8_t state;
    std::string printed;  // a piece of the pass's output ("" for none)
  };
  const std::vector<step> steps = {
      {3, 2, "Board alise(3) channel 0 opened Port: 5030\r\nBoard alise(3) channel 1 opened Port: 5031\r\n"},
      {3, 2, ""},
      {7, 4, "Board alise(3) channel 0 closed Port: 5030 -\r\nBoard alise(3) channel 1 closed Port: 5031 -\r\n"},
      {7, 4, ""},
      {9, 4, ""},  // another turn starts the count again
      {9, 4, ""},
      {9, 4, ""},
      {9, 4, ""},
      {9, 4, ""},
      {9, 2, "Board alise(9) channel 0 opened Port: 5090\r\n"},
  };
  // The ports are 5000 + 10 * alias + channel. Reading 7 closes them at once. The first 9, at pass
  // 4, restarts the count, and five more equal readings, passes 5 to 9, open 5090.
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string out = m.pass(steps[i].reading);
    EXPECT_EQ(m.dev->state, steps[i].state) << "pass " << i;
    if (steps[i].printed.empty())
      EXPECT_EQ(out, "") << "pass " << i;
    else
      EXPECT_NE(out.find(steps[i].printed), std::string::npos) << "pass " << i << ": " << out;
  }
  EXPECT_EQ(fb.stopped, (std::vector<uintptr_t>{1, 2}));
  // The new alias is claimed and the old one given back, so another board could now take 3.
  EXPECT_TRUE(m.aliases.held(9));
  EXPECT_FALSE(m.aliases.held(3));
  EXPECT_EQ(m.dev->registered_alias, 9u);
}

TEST(BoardMachine, DuplicateAliasWaitsAndRechecksEvery256Passes) {
  fb = fake_board{};
  machine first(3, 0);
  first.pass(3);
  // Must use the first machine's alias set, since the clash is found there; with a set of its own
  // this board would open its ports.
  BoardDevice second(kFakeOps, first.aliases, first.settings);
  second.alias = second.registered_alias = 3;
  second.board_index = 1;
  second.channels = {{0, reinterpret_cast<ECAT_HANDLE>(1)}, {0, reinterpret_cast<ECAT_HANDLE>(2)}};
  std::vector<int> error_passes;
  std::string out;
  for (int pass = 1; pass <= 600; ++pass) {
    testing::internal::CaptureStdout();
    second.Process();
    const std::string o = testing::internal::GetCapturedStdout();
    if (pass == 1)
      out = o;
    if (o.find("ERROR: alise(3) was exist!!!\r\n") != std::string::npos)
      error_passes.push_back(pass);
  }
  EXPECT_EQ(out, "WRN: void BoardDevice::Process()<563>: Board 1 alias:3 was exist.\n");
  // The first pass meets the taken alias and starts the wait. The fifth after it, pass 6, finds it
  // still taken, and from then on the check comes every 256 passes: 6 + 256 = 262, then 518.
  EXPECT_EQ(error_passes, (std::vector<int>{6, 262, 518}));
  EXPECT_EQ(second.state, 4);
  EXPECT_TRUE(second.clients.empty());
  // The holder lets go: the next check claims it.
  first.dev->release();
  // The next check is due at 518 + 256 = 774, so a limit of 860 leaves room for it.
  for (int pass = 601; pass <= 860 && second.state != 2; ++pass) {
    testing::internal::CaptureStdout();
    second.Process();
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(second.state, 2);
  EXPECT_EQ(second.clients.size(), 2u);
}

TEST(BoardMachine, BusRestartClosesThatChannelsStaleConnections) {
  fb = fake_board{};
  machine m(3);
  m.settings.close_timeout_ms = 750;
  m.pass(3);
  m.pass(3);
  EXPECT_TRUE(fb.stale.empty());
  // Index 1 is handle 2, the second channel, whose client is number 2. The first channel's client
  // must be left alone.
  fb.generation[1] = 5;
  m.pass(3);
  EXPECT_EQ(fb.stale, (std::vector<std::pair<uintptr_t, unsigned>>{{2, 750}}));
  m.pass(3);
  // The new counter value has been remembered, so one restart closes old connections once and not
  // on every pass.
  EXPECT_EQ(fb.stale.size(), 1u);
}

TEST(BoardMachine, UnpluggedBoardEndsThroughConfirmAlias) {
  fb = fake_board{};
  machine m(5);
  m.pass(5);
  fb.version_ok = false;  // every BAR reads 0xFF: alias 0, no version words
  std::string out;
  try {
    // Ten passes are more than the closing pass and the five equal readings need before the alias
    // is confirmed and the failure thrown.
    for (int i = 0; i < 10; ++i)
      out += m.pass(0);
    FAIL() << "no failure";
  } catch (const board_failure &f) {
    // pass() was left by the exception, so its output is still in the capture. It is fetched here,
    // which also ends the capture.
    out += testing::internal::GetCapturedStdout();
    EXPECT_STREQ(f.text, "ConfirmAlias failed!");
  }
  EXPECT_NE(out.find("Board alise(5) channel 0 closed Port: 5050 -"), std::string::npos);
  EXPECT_NE(out.find("Board alise(5) exit with pcie communicate error!!!\r\n"), std::string::npos);
  // Nobody called release() here: on this path the device gives its alias back by itself before it
  // ends.
  EXPECT_FALSE(m.aliases.held(5));
}

TEST(BoardMachine, FailingAliasReadThrows) {
  fb = fake_board{};
  machine m(3);
  m.pass(3);
  fb.alias_fails = true;
  testing::internal::CaptureStdout();
  try {
    m.dev->Process();
    ADD_FAILURE() << "no failure";
  } catch (const board_failure &f) {
    EXPECT_STREQ(f.text, "BoardGetInfo_Alias err");
  }
  testing::internal::GetCapturedStdout();
  // After a failed alias read the clean-up is left to the caller: release() stops both clients and
  // frees the alias.
  m.dev->release();
  EXPECT_EQ(fb.stopped.size(), 2u);
  EXPECT_FALSE(m.aliases.held(3));
}

TEST(BoardMachine, ClockIsSetOnceADay) {
  fb = fake_board{};
  machine m(3);
  m.dev->next_sync = 2000;
  fb.now = 1999;
  m.dev->sync_clock();
  EXPECT_TRUE(fb.clock_sets.empty());
  fb.now = 2001;
  m.dev->sync_clock();
  m.dev->sync_clock();
  EXPECT_EQ(fb.clock_sets, std::vector<uint64_t>{2001});
  // The next time is counted from the planned 2000, not from 2001 when the clock was set, so late
  // passes do not add up to a drift.
  EXPECT_EQ(m.dev->next_sync, 2000 + 86400);
}

// ---- the single-instance lock ------------------------------------------------------------

TEST(LockFile, RegularFileOnlyNeverThroughALink) {
  char pattern[] = "/tmp/lb-lock-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern, path = dir + "/linkbridge.pid";
  // The mode checked below depends on the umask, so it is fixed here and put back right after the
  // file is made.
  const mode_t old = umask(022);
  const int fd = take_single_instance_lock(path.c_str());
  umask(old);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Refused even within the same process. The lock goes with the open descriptor and not with the
  // file's existence: closing it is enough to take the lock again, though the file is still there.
  EXPECT_EQ(take_single_instance_lock(path.c_str()), -1);  // held
  close(fd);
  const int again = take_single_instance_lock(path.c_str());
  EXPECT_GE(again, 0);
  close(again);

  const std::string target = dir + "/elsewhere", link = dir + "/link.pid";
  // The link points to a file that does not exist, so an open that followed it would create the
  // target.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(take_single_instance_lock(link.c_str()), -1);
  EXPECT_FALSE(std::filesystem::exists(target));  // not created through the link
  const std::string fifo = dir + "/fifo.pid";
  // A FIFO can block its opener until the other end is opened, so the call has to come back with
  // -1 and not hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(take_single_instance_lock(fifo.c_str()), -1);
  std::filesystem::remove_all(dir);
}

}  // namespace linkbridge_test
}  // namespace
