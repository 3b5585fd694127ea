// The AoE engine: the telegrams it builds, the answers it takes, command
// numbers, fragmentation both ways, time-outs, init commands and its sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "osal/osal_clock.h"
#include "ravn/master/params.h"
#include "tests/aoe_soe_support.h"

namespace ravn::test {
namespace {
namespace aoe_engine_test {

// The two addresses differ in their bytes, so a telegram with target and source exchanged fails
// the comparisons. Commands point at these objects, whose static storage outlives every engine in
// the tests.
tagEcatMailboxAoENetId kTarget{{1, 2, 3, 4, 5, 6}};
tagEcatMailboxAoENetId kSource{{10, 20, 30, 40, 1, 1}};

// A caller's command with its own buffer, result and error words.
struct Command {
  // The record c points at the members of this very object, so a copied or moved Command would
  // still hand the engine the addresses of the old one. Keep it in place while its command is
  // queued, and reserve a vector of them before the first is added.
  std::vector<uint8_t> buffer;
  uint32_t readLength = 0;
  // The error and result words start with values that none of the expected answers use, so a test
  // can tell a word the engine left alone from one it wrote.
  uint32_t amsError = 0xAAAA;
  uint32_t adsResult = 0xBBBB;
  EcatResult result = 0xFFFF;
  tagEcatAoECommand c{};
  // The parameter room is what a read may return. It pads a shorter buffer with 0xEE, which later
  // shows the bytes the engine did not touch. A Read with room 8 gets eight 0xEE bytes, readLength
  // 8 and writeLength 0; a Write of two bytes with no room gets writeLength 2.
  Command(uint32_t id, std::vector<uint8_t> data, uint32_t room = 0, uint32_t group = 0x4020, uint32_t offset = 8) {
    buffer = std::move(data);
    if (buffer.size() < room) buffer.resize(room, 0xEE);
    readLength = room;
    c.targetNetId = &kTarget;
    c.targetPort = 851;
    c.sourceNetId = &kSource;
    c.sourcePort = 0x8001;
    c.commandId = id;
    c.indexGroup = group;
    c.indexOffset = offset;
    // This word works both ways: on queueing it holds the room for the answer, and after a
    // successful read the number of bytes received.
    c.readLength = &readLength;
    c.writeLength = id == ECAT_AOE_CMD_READ ? 0 : static_cast<uint32_t>(buffer.size() - (id == 9 ? room : 0));
    if (id == ECAT_AOE_CMD_READ_WRITE) c.writeLength = static_cast<uint32_t>(buffer.size()) - room;
    // Taken only after the resize above, which may move the vector's storage.
    c.data = buffer.data();
    c.amsError = &amsError;
    c.adsResult = &adsResult;
    c.result = &result;
  }
};

// An answer as the slave sends it: header (ids exchanged) and body.
std::vector<uint8_t> answer(uint16_t command, uint32_t invokeId, const std::vector<uint8_t>& body,
                            uint16_t flags = 0x0005, uint32_t error = 0, int dataLength = -1) {
  // The answer is addressed to the one who asked, so the command's source stands first and its
  // target second. The header is 32 bytes: two addresses of 6 + 2 bytes, command at 16, flags at
  // 18, data length at 20, error at 24 and invoke id at 28.
  std::vector<uint8_t> t(kSource.b, kSource.b + 6);
  le16(t, 0x8001);
  t.insert(t.end(), kTarget.b, kTarget.b + 6);
  le16(t, 851);
  le16(t, command);
  le16(t, flags);
  // A negative dataLength means the true size of the body; any other value is written as it is, so
  // a test can announce a length that the telegram does not have.
  le32(t, dataLength >= 0 ? static_cast<uint32_t>(dataLength) : static_cast<uint32_t>(body.size()));
  le32(t, error);
  le32(t, invokeId);
  t.insert(t.end(), body.begin(), body.end());
  return t;
}

// The announced length is independent of the data that follows, which lets a row carry more or
// fewer bytes than it claims. The head is 8 bytes, so 300 bytes of data make a body of 308.
std::vector<uint8_t> read_body(uint32_t result, uint32_t length, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b;
  le32(b, result);
  le32(b, length);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Takes the telegram by value, because the engine is given a pointer to writable bytes and the
// caller's vector must stay as it was. A valid of 0 plays a read whose working counter failed.
EcatResult parse(EngineRig& rig, std::vector<uint8_t> t, uint16_t valid = 1, int length = -1) {
  return EcatMailBoxAoEParseTelegram(rig.aoe(), t.data(),
                                     static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(t.size())), valid);
}

// The engine keeps working with the record after this returns and completes it through its
// pointers later, so cmd has to stay alive until its result is set. A command that was taken is
// answered with 7, which the tests check for rather than ECAT_S_OK.
EcatResult queue(EngineRig& rig, Command& cmd) { return EcatMailboxAoECommandAdd(rig.aoe(), &cmd.c); }

// Compares each telegram byte by byte with a hand-written body. Group 0x4020 and offset 8 go out
// little-endian as 32-bit words, except in WriteControl, which packs them into two 16-bit words
// before its length. ReadWrite carries the read length 4 ahead of the write length 3.
TEST(AoEEngine, TheFourCommandsAsTheyGoOut) {
  struct Row {
    const char* name;
    uint32_t id;
    std::vector<uint8_t> write;
    uint32_t room;
    std::vector<uint8_t> body;  // behind the header
    uint32_t request;
  };
  const std::vector<Row> rows = {
      {"Read", 2, {}, 16, {0x20, 0x40, 0, 0, 8, 0, 0, 0, 16, 0, 0, 0}, 2},
      {"Write", 3, {0xA1, 0xA2}, 0, {0x20, 0x40, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0xA1, 0xA2}, 2},
      {"WriteControl", 5, {0xB1}, 0, {0x20, 0x40, 8, 0, 1, 0, 0, 0, 0xB1}, 2},
      {"ReadWrite", 9, {0xC1, 0xC2, 0xC3}, 4, {0x20, 0x40, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0xC1, 0xC2, 0xC3},
       3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
    std::vector<uint8_t> data = row.write;
    Command cmd(row.id, {}, 0);
    // The buffer is replaced after construction, so the data pointer and both lengths have to be
    // set again below. ReadWrite gets 3 + 4 = 7 bytes here, of which only the first 3 count as
    // writeLength.
    cmd.buffer = data;
    cmd.buffer.resize(data.size() + row.room);
    cmd.readLength = row.room;
    cmd.c.data = cmd.buffer.data();
    cmd.c.writeLength = static_cast<uint32_t>(data.size());
    ASSERT_EQ(queue(rig, cmd), 7u);
    // A queued command gives priority 254, while 255 is what an engine with nothing to do reports.
    // Other tests use the 255 to see that every entry was freed.
    EXPECT_EQ(EcatMailboxAoEGetPriority(rig.aoe()), 254);
    const Built b = next_of(rig.aoe(), rig.room(), next_aoe);
    ASSERT_EQ(b.result, ECAT_S_OK);
    EXPECT_EQ(b.request, row.request);
    ASSERT_EQ(b.body.size(), 32 + row.body.size());
    EXPECT_EQ(std::vector<uint8_t>(b.body.begin(), b.body.begin() + 6), std::vector<uint8_t>(kTarget.b, kTarget.b + 6));
    EXPECT_EQ(at16(b.body, 6), 851);
    EXPECT_EQ(std::vector<uint8_t>(b.body.begin() + 8, b.body.begin() + 14),
              std::vector<uint8_t>(kSource.b, kSource.b + 6));
    EXPECT_EQ(at16(b.body, 14), 0x8001);
    EXPECT_EQ(at16(b.body, 16), row.id);
    EXPECT_EQ(at16(b.body, 18), 0x0004);
    EXPECT_EQ(at32(b.body, 20), row.body.size());
    EXPECT_EQ(at32(b.body, 24), 0u);
    // The upper 16 bits of the invoke id hold the command number and the lower 16 a fragment
    // number, which is 0 for a telegram sent whole. A new engine starts with number 1.
    EXPECT_EQ(at32(b.body, 28), 1u << 16) << "the first number";
    EXPECT_EQ(std::vector<uint8_t>(b.body.begin() + 32, b.body.end()), row.body);
    // Sent and waiting: nothing more to build, but the mailbox is read.
    const Built idle = next_of(rig.aoe(), rig.room(), next_aoe);
    EXPECT_EQ(idle.result, ECAT_S_OK);
    EXPECT_EQ(idle.request, 0u);
    EXPECT_TRUE(idle.body.empty());
  }
}

// Works on the whole mailbox instead of the engine alone: the first pass sends the request, and
// the second has nothing left to send but must still contain commands.
TEST(AoEEngine, AWaitingCommandMakesTheMailboxPoll) {
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  Command cmd(ECAT_AOE_CMD_READ, {}, 4);
  ASSERT_EQ(queue(rig, cmd), 7u);
  Pass first = next_pass(rig.mb);
  ASSERT_EQ(first.result, ECAT_S_OK);
  answer_all(rig.mb, first);
  // The answer did not come with the read back of the same frame.
  Pass second = next_pass(rig.mb);
  ASSERT_EQ(second.result, ECAT_S_OK) << "a waiting command keeps the mailbox read";
  ASSERT_FALSE(second.commands.empty());
  // Only reads may be in this pass; a write would mean that the request went out a second time.
  for (tagEcatCommand* c : second.commands) EXPECT_EQ(c->u.init.cmd, ECAT_CMD_FPRD);
  answer_all(rig.mb, second);
}

TEST(AoEEngine, TheAddRefusesBadRecords) {
  struct Row {
    // Each row spoils one thing in an otherwise valid Write of two bytes, so the expected code can
    // only come from that change. The lambdas capture nothing and therefore convert to a plain
    // function pointer.
    const char* name;
    void (*spoil)(tagEcatAoECommand&);
    EcatResult expected;
  };
  // The last row's 0x80000000 ms is half the range of a 32-bit millisecond count, the distance at
  // which a moment ahead can no longer be told from one behind.
  const Row rows[] = {
      {"no result word", [](tagEcatAoECommand& c) { c.result = nullptr; }, ECAT_E_INVALIDPOINTER},
      {"no data", [](tagEcatAoECommand& c) { c.data = nullptr; }, ECAT_E_INVALIDPOINTER},
      {"no target", [](tagEcatAoECommand& c) { c.targetNetId = nullptr; }, ECAT_E_INVALIDPOINTER},
      {"no source", [](tagEcatAoECommand& c) { c.sourceNetId = nullptr; }, ECAT_E_INVALIDPOINTER},
      {"unknown command", [](tagEcatAoECommand& c) { c.commandId = 0x0902; }, ECAT_E_INVALIDARG},
      {"read without length", [](tagEcatAoECommand& c) { c.commandId = 2; c.readLength = nullptr; },
       ECAT_E_INVALIDPOINTER},
      {"write of nothing", [](tagEcatAoECommand& c) { c.commandId = 3; c.writeLength = 0; }, ECAT_E_INVALIDARG},
      {"time-out the deadline cannot hold", [](tagEcatAoECommand& c) { c.timeoutMs = 0x80000000u; },
       ECAT_E_INVALIDARG},
  };
  // All rows share one engine, so the priority check after the loop proves that no refused record
  // was left in the queue.
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  for (const Row& row : rows) {
    Command cmd(ECAT_AOE_CMD_WRITE, {1, 2});
    row.spoil(cmd.c);
    EXPECT_EQ(queue(rig, cmd), row.expected) << row.name;
  }
  EXPECT_EQ(EcatMailboxAoEGetPriority(rig.aoe()), 255) << "nothing queued";
  Command ok(ECAT_AOE_CMD_WRITE, {1, 2});
  rig.m.master->mailboxThread.started = 0;
  EXPECT_EQ(queue(rig, ok), ECAT_E_TRANSITION_FORBIDDEN) << "the mailbox thread does not run";
  // Restored before the bootstrap check, because otherwise the stopped thread could be the cause
  // of the next refusal too.
  rig.m.master->mailboxThread.started = 1;
  rig.mb->bootstrapActive = 1;
  EXPECT_EQ(queue(rig, ok), ECAT_E_INVALID_SLAVE_STATE);
  rig.mb->bootstrapActive = 0;
}

TEST(AoEEngine, CommandNumbers) {
  // Records outlive the engines, whose end completes them.
  std::vector<Command> held;
  // The engine holds the addresses of these records, and a reallocation would move them. The 17
  // are the sixteen that are accepted and the one that is refused.
  held.reserve(17);
  Command again(ECAT_AOE_CMD_READ, {}, 4), a(ECAT_AOE_CMD_READ, {}, 4), b(ECAT_AOE_CMD_READ, {}, 4);
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  for (int i = 0; i < 16; ++i) {
    held.emplace_back(ECAT_AOE_CMD_READ, std::vector<uint8_t>{}, 4);
    ASSERT_EQ(queue(rig, held.back()), 7u);
  }
  // Numbers 1..16 held: from last = 0 every candidate is taken.
  rig.aoe()->lastNumber = 0;
  held.emplace_back(ECAT_AOE_CMD_READ, std::vector<uint8_t>{}, 4);
  EXPECT_EQ(queue(rig, held.back()), ECAT_E_BUSY);
  // Number 5 answered and freed: taken again.
  ravn::aoe::Entry* five = ravn::aoe::find(rig.aoe(), 5u << 16);
  ASSERT_NE(five, nullptr);
  // This command was queued but never built, so its entry is put by hand into the state in which
  // an answer is accepted.
  five->state = ravn::aoe::kWaiting;
  EXPECT_EQ(parse(rig, answer(2, 5u << 16, read_body(0, 0, {}))), ECAT_S_OK);
  // Numbers start at 1 and the vector at 0, so number 5 belongs to held[4].
  EXPECT_EQ(held[4].result, ECAT_S_OK);
  // The refused add must not have moved the counter: the search starts from 0 again, passes over 1
  // to 4, which are held, and stops at the freed 5.
  ASSERT_EQ(queue(rig, again), 7u);
  EXPECT_NE(ravn::aoe::find(rig.aoe(), 5u << 16), nullptr);
  EXPECT_EQ(rig.aoe()->lastNumber, 5);
  // The 16-bit counter wraps.
  EngineRig wrap(ECAT_MAILBOX_TYPE_AOE);
  // The next two numbers are 0xFFFF and 0, so 0 is a valid number once the counter has wrapped and
  // must not be taken for an empty entry.
  wrap.aoe()->lastNumber = 0xFFFE;
  ASSERT_EQ(queue(wrap, a), 7u);
  ASSERT_EQ(queue(wrap, b), 7u);
  EXPECT_NE(ravn::aoe::find(wrap.aoe(), 0xFFFFu << 16), nullptr);
  EXPECT_NE(ravn::aoe::find(wrap.aoe(), 0u), nullptr);
}

// One Read (room 8) sent, then the answer of each row.
TEST(AoEEngine, AnswerRules) {
  // The three words and the buffer are given as they should stand after the answer, so every row
  // also checks what a refused answer must leave alone.
  struct Row {
    const char* name;
    std::vector<uint8_t> telegram;
    EcatResult result;
    uint32_t amsError, adsResult, readLength;
    std::vector<uint8_t> data;  // the caller's buffer afterwards
    bool nullOutputs;
  };
  const uint32_t id = 1u << 16;
  const std::vector<uint8_t> untouched(8, 0xEE);
  const std::vector<uint8_t> four = {9, 8, 7, 6};
  std::vector<uint8_t> stored = four;
  // A shorter answer overwrites only the front of the buffer: 4 bytes received, then 4 of the 0xEE
  // filling.
  stored.resize(8, 0xEE);
  // Some rows are built to miss a weaker check. The length 0x10000 + 12 has 12, the true body
  // size, in its low 16 bits, so a comparison cut to 16 bits would accept it. The row announcing 6
  // bytes but carrying 4 fits the room of 8, so only the comparison with the telegram can refuse
  // it. The AMS error row carries good data that must still not be copied.
  const std::vector<Row> rows = {
      {"whole answer", answer(2, id, read_body(0, 4, four)), 0, 0xAAAA, 0xBBBB, 4, stored, false},
      {"length 4 carrying 100 bytes copies 4", answer(2, id, read_body(0, 4, bytes_from(100, 9))), 0, 0xAAAA, 0xBBBB,
       4, [] { auto v = bytes_from(4, 9); v.resize(8, 0xEE); return v; }(), false},
      {"AMS error", answer(2, id, read_body(0, 4, four), 5, 0x0706), ECAT_AOE_RESULT_ERROR_CODE, 0x0706, 0xBBBB, 8,
       untouched, false},
      {"AMS error, no pointer", answer(2, id, read_body(0, 4, four), 5, 0x0706), ECAT_AOE_RESULT_ERROR_CODE, 0xAAAA,
       0xBBBB, 8, untouched, true},
      {"ADS result", answer(2, id, read_body(0x0702, 0, {})), ECAT_AOE_RESULT_ADS, 0xAAAA, 0x0702, 8, untouched, false},
      {"ADS result, no pointer", answer(2, id, read_body(0x0702, 0, {})), ECAT_AOE_RESULT_ADS, 0xAAAA, 0xBBBB, 8,
       untouched, true},
      {"flag 4 clear", answer(2, id, read_body(0, 4, four), 1), ECAT_AOE_RESULT_HEADER, 0xAAAA, 0xBBBB, 8, untouched,
       false},
      {"data length past the telegram", answer(2, id, read_body(0, 4, four), 5, 0, 0x10000 + 12),
       ECAT_AOE_RESULT_HEADER, 0xAAAA, 0xBBBB, 8, untouched, false},
      {"another command", answer(3, id, {0, 0, 0, 0}), ECAT_AOE_RESULT_HEADER, 0xAAAA, 0xBBBB, 8, untouched, false},
      {"shorter than the read answer head", answer(2, id, {0, 0, 0, 0}), ECAT_AOE_RESULT_HEADER, 0xAAAA, 0xBBBB, 8,
       untouched, false},
      {"longer than the room", answer(2, id, read_body(0, 9, bytes_from(9))), ECAT_E_OUTOFMEMORY, 0xAAAA, 0xBBBB, 8,
       untouched, false},
      {"announcing more than it carries", answer(2, id, read_body(0, 6, four)), ECAT_AOE_RESULT_HEADER, 0xAAAA,
       0xBBBB, 8, untouched, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
    Command cmd(ECAT_AOE_CMD_READ, {}, 8);
    if (row.nullOutputs) {
      // Both error words are optional. Without the pointers the outcome must be the same, and the
      // sentinel values in cmd stay as they were.
      cmd.c.amsError = nullptr;
      cmd.c.adsResult = nullptr;
    }
    ASSERT_EQ(queue(rig, cmd), 7u);
    // The request has to be built first, since that is what moves the command from queued to
    // waiting for its answer.
    ASSERT_EQ(next_of(rig.aoe(), rig.room(), next_aoe).request, 2u);
    EXPECT_EQ(parse(rig, row.telegram), row.result);
    // The caller learns the outcome from its result word and the mailbox from the return value,
    // and both must agree.
    EXPECT_EQ(cmd.result, row.result);
    EXPECT_EQ(cmd.amsError, row.amsError);
    EXPECT_EQ(cmd.adsResult, row.adsResult);
    EXPECT_EQ(cmd.readLength, row.readLength);
    EXPECT_EQ(cmd.buffer, row.data);
    EXPECT_EQ(EcatMailboxAoEGetPriority(rig.aoe()), 255) << "completed and freed";
  }
  // The messages as the Part writes them.
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  Command cmd(ECAT_AOE_CMD_READ, {}, 8);
  ASSERT_EQ(queue(rig, cmd), 7u);
  next_of(rig.aoe(), rig.room(), next_aoe);
  EXPECT_EQ(parse(rig, answer(3, id, {0, 0, 0, 0})), ECAT_AOE_RESULT_HEADER);
  EXPECT_TRUE(rig.traced("CommandIds mismatch. Expexted: 2. Received: 3"));
  // The previous answer completed the only command, so nothing is waiting. The message prints the
  // whole invoke id and not just its upper half: 0x00420000 is 4325376, while the number alone
  // would be 66.
  EXPECT_EQ(parse(rig, answer(2, 0x00420000u, {})), ECAT_E_FAIL);
  EXPECT_TRUE(rig.traced("Unknown packet number 4325376."));
  EXPECT_EQ(parse(rig, std::vector<uint8_t>(20, 0)), ECAT_AOE_RESULT_HEADER) << "shorter than the AMS header";
}

TEST(AoEEngine, WriteAnswersAndTheWorkingCounter) {
  const uint32_t id = 1u << 16;
  struct Row {
    uint32_t command;
    std::vector<uint8_t> body;
    uint16_t valid;
    EcatResult result;
  };
  // A write's answer is just a 32-bit result, so two bytes are too few, and 05 07 00 00 is the ADS
  // result 0x0705. In the last row the body reports success, but the failed working counter
  // decides.
  const Row rows[] = {
      {3, {0, 0, 0, 0}, 1, 0},
      {3, {0x05, 0x07, 0, 0}, 1, ECAT_AOE_RESULT_ADS},
      {3, {0, 0}, 1, ECAT_AOE_RESULT_HEADER},
      {5, {0, 0, 0, 0}, 1, 0},
      {5, {1, 0, 0, 0}, 1, ECAT_AOE_RESULT_ADS},
      {3, {0, 0, 0, 0}, 0, 0x801A},
  };
  for (const Row& row : rows) {
    EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
    Command cmd(row.command, {1, 2, 3});
    ASSERT_EQ(queue(rig, cmd), 7u);
    next_of(rig.aoe(), rig.room(), next_aoe);
    EXPECT_EQ(parse(rig, answer(static_cast<uint16_t>(row.command), id, row.body), row.valid), row.result)
        << row.command << " " << row.body.size();
    EXPECT_EQ(cmd.result, row.result);
  }
}

// 128-byte areas: 122 bytes of room, 90 of fragment data.
TEST(AoEEngine, AWriteTooLargeGoesOutInFragments) {
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  // The packed command is a 16-byte head without the addresses, the 12-byte Write head and 200
  // bytes of data, 228 in all. At 90 bytes each that gives fragments of 90, 90 and 48.
  const std::vector<uint8_t> data = bytes_from(200);
  Command cmd(ECAT_AOE_CMD_WRITE, data);
  ASSERT_EQ(queue(rig, cmd), 7u);
  std::vector<uint8_t> packed;
  uint32_t fragmentNumber = 0;
  for (;;) {
    Built b = next_of(rig.aoe(), rig.room(), next_aoe);
    ASSERT_EQ(b.result, ECAT_S_OK);
    // No request while nothing is unconfirmed means that the last fragment is through. Every
    // earlier turn confirms its fragment at the end, so the next build continues the command.
    if (b.request == 0) break;
    EXPECT_EQ(b.request, fragmentNumber == 0 ? 3u : 2u);
    EXPECT_EQ(at16(b.body, 16), ECAT_AOE_CMD_FRAGMENT);
    EXPECT_EQ(at16(b.body, 18), 0x0002);
    // The parent already holds number 1, so the fragments run under 2. The lower half counts them:
    // 0x20000, 0x20001, 0x20002.
    EXPECT_EQ(at32(b.body, 28), (2u << 16) | fragmentNumber) << "a number of its own";
    EXPECT_EQ(at32(b.body, 20), b.body.size() - 32);
    packed.insert(packed.end(), b.body.begin() + 32, b.body.end());
    // Not confirmed yet: nothing more is built, the mailbox is read.
    EXPECT_EQ(next_of(rig.aoe(), rig.room(), next_aoe).request, 0u);
    // The fragment just built is handed back unchanged, and the engine takes it as the slave's
    // confirmation. Without it the next fragment would not be built.
    EXPECT_EQ(EcatMailBoxAoEParseTelegram(rig.aoe(), b.body.data(), static_cast<uint16_t>(b.body.size()), 1), 0u);
    ++fragmentNumber;
  }
  EXPECT_EQ(fragmentNumber, 3u);
  ASSERT_EQ(packed.size(), 16u + 12u + 200u);
  EXPECT_EQ(at16(packed, 0), ECAT_AOE_CMD_WRITE) << "the parent's command";
  EXPECT_EQ(at16(packed, 2), 0x0004);
  // Counts what follows the packed head: 12 bytes of Write head and 200 of data.
  EXPECT_EQ(at32(packed, 4), 212u);
  EXPECT_EQ(at32(packed, 8), 0u);
  EXPECT_EQ(at32(packed, 12), 1u << 16) << "the parent's invoke id";
  EXPECT_EQ(at32(packed, 16), 0x4020u);
  EXPECT_EQ(at32(packed, 24), 200u);
  EXPECT_EQ(std::vector<uint8_t>(packed.begin() + 28, packed.end()), data);
  // Confirmed fragments only show that the request arrived; the result is set by the Write answer
  // under the parent's own id below.
  EXPECT_EQ(cmd.result, 0xFFFFu) << "the parent waits for its answer";
  EXPECT_EQ(parse(rig, answer(3, 1u << 16, {0, 0, 0, 0})), ECAT_S_OK);
  EXPECT_EQ(cmd.result, ECAT_S_OK);
  EXPECT_EQ(EcatMailboxAoEGetPriority(rig.aoe()), 255);
}

// The slave's packed answer in fragments of `slice` bytes.
std::vector<std::vector<uint8_t>> answer_fragments(uint16_t command, uint32_t parent, const std::vector<uint8_t>& body,
                                                   size_t slice, uint32_t dataLength) {
  // Only this packed head names the waiting command, through parent. Since dataLength is written
  // as given, a test can announce a wrong total in the first fragment.
  std::vector<uint8_t> packed;
  le16(packed, command);
  le16(packed, 0x0005);
  le32(packed, dataLength);
  le32(packed, 0);
  le32(packed, parent);
  packed.insert(packed.end(), body.begin(), body.end());
  std::vector<std::vector<uint8_t>> out;
  // The last slice is cut to what is left. A read of 300 bytes packs into 16 + 8 + 300 = 324
  // bytes, which slices of 90 turn into 90, 90, 90 and 54.
  for (size_t at = 0, n = 0; at < packed.size(); at += slice, ++n) {
    std::vector<uint8_t> part(packed.begin() + at, packed.begin() + std::min(packed.size(), at + slice));
    // The fragments carry a number chosen by the slave, unrelated to the parent's, with the
    // running index in the lower half.
    out.push_back(answer(ECAT_AOE_CMD_FRAGMENT, 0x7777u << 16 | n, part, 0x0003));
  }
  return out;
}

TEST(AoEEngine, AnAnswerInFragmentsIsCollected) {
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  Command cmd(ECAT_AOE_CMD_READ, {}, 300);
  ASSERT_EQ(queue(rig, cmd), 7u);
  next_of(rig.aoe(), rig.room(), next_aoe);
  const std::vector<uint8_t> data = bytes_from(300, 3);
  const auto body = read_body(0, 300, data);
  const auto parts = answer_fragments(2, 1u << 16, body, 90, static_cast<uint32_t>(body.size()));
  ASSERT_EQ(parts.size(), 4u);
  for (const auto& p : parts) EXPECT_EQ(parse(rig, p), ECAT_S_OK);
  EXPECT_EQ(cmd.result, ECAT_S_OK);
  EXPECT_EQ(cmd.readLength, 300u);
  EXPECT_EQ(cmd.buffer, data);
  // The collection uses an entry besides the read's own, so 255 shows that both are gone.
  EXPECT_EQ(EcatMailboxAoEGetPriority(rig.aoe()), 255) << "parent and reassembly freed";
}

// Each fragment of an answer lost for good once and sent twice (the slave's
// copy, read again after a lost frame): a copy is not taken again, and a
// loss leaves the read waiting until its end (a stop's forced pass here)
// with an error, never a short or long answer.
TEST(AoEEngine, AFragmentLostOrSentTwiceNeverMakesAWrongAnswer) {
  const std::vector<uint8_t> data = bytes_from(300, 3);
  const auto parts = answer_fragments(2, 1u << 16, read_body(0, 300, data), 90, 308);
  ASSERT_EQ(parts.size(), 4u);
  for (const Drop& d : drops(4)) {
    SCOPED_TRACE(d.name());
    EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
    Command cmd(ECAT_AOE_CMD_READ, {}, 300);
    // Long enough that nothing ends by itself; only the forced pass below can end an incomplete
    // read.
    cmd.c.timeoutMs = 60'000;
    ASSERT_EQ(queue(rig, cmd), 7u);
    next_of(rig.aoe(), rig.room(), next_aoe);
    for (int i = 0; i < 4; ++i) {
      // The indexes in a Drop name the fragment that is lost or sent twice, and a negative one
      // means none.
      if (i == d.lost) continue;
      parse(rig, parts[i]);
      if (i == d.twice) parse(rig, parts[i]);
    }
    // Runs in every case. A read that was already completed must keep its success, while one with
    // a gap ends here with a time-out.
    EcatMailboxAoEProcessTimeoutData(rig.aoe(), 1);
    if (d.lost >= 0) {
      EXPECT_EQ(cmd.result, ECAT_E_TIMEOUT);
    } else {
      EXPECT_EQ(cmd.result, ECAT_S_OK);
      EXPECT_EQ(cmd.readLength, 300u);
      EXPECT_EQ(cmd.buffer, data);
      // A copy before the last is known for one: no error line.
      if (d.twice >= 0 && d.twice < 3) {
        EXPECT_FALSE(rig.traced("Unknown packet number"));
      }
    }
    EXPECT_EQ(EcatMailboxAoEGetPriority(rig.aoe()), 255) << "parent and collection freed";
  }
}

// An answer whose fragments keep coming takes as long as it takes: the
// collection's time-out counts from the last fragment (a 64 KiB read on a
// small mailbox outlasts the engine's default), the command keeps its own.
TEST(AoEEngine, ACollectionLastsAsLongAsItsFragmentsKeepComing) {
  osal::ManualClock clock;
  // The clock is replaced before the rig is built, so that every time the engine takes comes from
  // the manual clock.
  osal::ScopedClock use(clock);
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  // Half the engine's default time-out, in nanoseconds: a default of 1000 ms gives 500 ms.
  const uint64_t step = uint64_t{rig.aoe()->defaultTimeoutMs} * 1'000'000u / 2;
  Command cmd(ECAT_AOE_CMD_READ, {}, 300);
  cmd.c.timeoutMs = 60'000;
  ASSERT_EQ(queue(rig, cmd), 7u);
  next_of(rig.aoe(), rig.room(), next_aoe);
  const std::vector<uint8_t> data = bytes_from(300, 5);
  const auto parts = answer_fragments(2, 1u << 16, read_body(0, 300, data), 90, 308);
  for (const auto& p : parts) {
    EXPECT_EQ(parse(rig, p), ECAT_S_OK);
    // With a default of 1000 ms each gap is 501 ms. After two of them 1002 ms have passed since
    // the first fragment, so a time-out counted from there would end the collection before the
    // last fragment came.
    clock.advance(step + 1'000'000u);  // over half the default between two fragments
    EXPECT_EQ(EcatMailboxAoEProcessTimeoutData(rig.aoe(), 0), ECAT_S_OK);
  }
  EXPECT_EQ(cmd.result, ECAT_S_OK);
  EXPECT_EQ(cmd.readLength, 300u);
  EXPECT_EQ(cmd.buffer, data);
}

TEST(AoEEngine, ReassemblyLimits) {
  struct Row {
    const char* name;
    uint32_t parent;
    uint32_t dataLength;  // announced in the packed header
    EcatResult lastResult;
    const char* message;
  };
  // The read has room for 300 bytes and its answer an 8-byte head, so 308 is the largest length
  // that fits. The first row keeps to that and fails on the parent alone, the second is one byte
  // over.
  const Row rows[] = {
      {"no command waits under that number", 9u << 16, 8 + 300, ECAT_AOE_RESULT_HEADER,
       "Fragmentation cmd failed. Invalid command header"},
      {"longer than the read takes", 1u << 16, 8 + 301, ECAT_AOE_RESULT_HEADER,
       "Fragmentation cmd failed. Invalid command header"},
      {"a slave-chosen 4 GiB", 1u << 16, 0xFFFFFFF0u, ECAT_AOE_RESULT_HEADER,
       "Fragmentation cmd failed. Invalid command header"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
    Command cmd(ECAT_AOE_CMD_READ, {}, 300);
    ASSERT_EQ(queue(rig, cmd), 7u);
    next_of(rig.aoe(), rig.room(), next_aoe);
    const auto parts = answer_fragments(2, row.parent, read_body(0, 300, bytes_from(300)), 90, row.dataLength);
    // The refusal comes with the first fragment, whose packed head already tells the parent and
    // the total.
    EXPECT_EQ(parse(rig, parts[0]), row.lastResult);
    EXPECT_TRUE(rig.traced(row.message));
    // A bad fragment must not end the read, for which a good answer may still come.
    EXPECT_EQ(cmd.result, 0xFFFFu) << "the parent still waits";
    // The rest of the fragments belong to nothing now.
    EXPECT_EQ(parse(rig, parts[1]), ECAT_E_FAIL);
  }
  // A fragment out of order names nothing the engine waits for.
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  Command cmd(ECAT_AOE_CMD_READ, {}, 300);
  ASSERT_EQ(queue(rig, cmd), 7u);
  next_of(rig.aoe(), rig.room(), next_aoe);
  const auto parts = answer_fragments(2, 1u << 16, read_body(0, 300, bytes_from(300)), 90, 308);
  EXPECT_EQ(parse(rig, parts[0]), ECAT_S_OK);
  // Fragment 1 was expected, so index 2 matches no entry, although its number belongs to a running
  // collection.
  EXPECT_EQ(parse(rig, parts[2]), ECAT_E_FAIL);
  EXPECT_TRUE(rig.traced("Unknown packet number"));
}

TEST(AoEEngine, DeadlinesAcrossTheMillisecondWrap) {
  osal::ManualClock clock((uint64_t{1} << 32) * 1'000'000u - 500'000'000u);  // 500 ms before the wrap
  osal::ScopedClock use(clock);
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  Command cmd(ECAT_AOE_CMD_READ, {}, 4);
  cmd.c.timeoutMs = 1000;
  ASSERT_EQ(queue(rig, cmd), 7u);
  // The start is 2^32 - 500 ms, so the deadline of 1000 ms later lies at 500 on the wrapped
  // counter. Compared as plain numbers it would seem long past at once.
  clock.advance(1000'000'000u);
  EXPECT_EQ(EcatMailboxAoERemoveTimeoutData(rig.aoe()), ECAT_S_OK);
  EXPECT_EQ(cmd.result, 0xFFFFu) << "due, not past";
  // At exactly 1000 ms the command is still alive; the time-out needs one millisecond more.
  clock.advance(1'000'000u);
  EXPECT_EQ(EcatMailboxAoEProcessTimeoutData(rig.aoe(), 0), ECAT_S_OK);
  EXPECT_EQ(cmd.result, ECAT_E_TIMEOUT);
  // The ports are printed in decimal, so the source port 0x8001 appears as 32769.
  EXPECT_TRUE(rig.traced("Remove timeout object. Tagret: 1.2.3.4.5.6:851. Sender: 10.20.30.40.1.1:32769"));
  EXPECT_EQ(EcatMailboxAoEGetPriority(rig.aoe()), 255);
}

// A stop or a close: every command still out ends now, each once, whatever
// its time-out.
TEST(AoEEngine, AForcedPassEndsEveryCommandOnce) {
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  std::vector<Command> cmds;
  // Reserved so that adding a record does not move those the engine already points at.
  cmds.reserve(3);
  for (int i = 0; i < 3; ++i) {
    cmds.emplace_back(ECAT_AOE_CMD_READ, std::vector<uint8_t>{}, 4);
    cmds.back().c.timeoutMs = 60'000;
    ASSERT_EQ(queue(rig, cmds.back()), 7u);
  }
  // The second argument chooses the pass: 0 ends only what is overdue, 1 ends everything still
  // out.
  EXPECT_EQ(EcatMailboxAoEProcessTimeoutData(rig.aoe(), 0), ECAT_S_OK);
  for (const Command& c : cmds) EXPECT_EQ(c.result, 0xFFFFu) << "not due";
  EXPECT_EQ(EcatMailboxAoEProcessTimeoutData(rig.aoe(), 1), ECAT_S_OK);
  for (const Command& c : cmds) EXPECT_EQ(c.result, ECAT_E_TIMEOUT);
  EXPECT_EQ(EcatMailboxAoEGetPriority(rig.aoe()), 255) << "nothing left";
}

// A stop's forced pass ends a long command in whatever step it is, at once
// (the clock stands still), and the one queued behind it: each with the
// stop's word, never success; nothing more goes to the slave.
TEST(AoEEngine, AForcedPassEndsALongCommandInEveryStepAtOnce) {
  struct Row {
    const char* name;
    bool write;
    // The write takes three telegrams and the next is built only after the previous one is
    // confirmed, so confirmed is either equal to built or one less. A read's request is a single
    // telegram.
    int built;      // telegrams of the command built (a write's fragments, a read's request)
    int confirmed;  // of those, confirmed
    int parts;      // fragments of a read's answer taken
  };
  const Row rows[] = {
      {"write: queued", true, 0, 0, 0},
      {"write: its first fragment out, not confirmed", true, 1, 0, 0},
      {"write: between its fragments", true, 2, 2, 0},
      {"write: out whole, its answer awaited", true, 3, 3, 0},
      {"read: queued", false, 0, 0, 0},
      {"read: out, its answer awaited", false, 1, 0, 0},
      {"read: between the fragments of its answer", false, 1, 0, 2},
  };
  // Serves every row, because each row has a new engine in which the long command is queued first
  // and gets number 1.
  const auto parts = answer_fragments(2, 1u << 16, read_body(0, 300, bytes_from(300, 3)), 90, 308);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    osal::ManualClock clock;
    osal::ScopedClock use(clock);
    EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
    // Both branches are temporaries of the same type, so since C++17 cmd is constructed in place.
    // A move here would leave the record pointing into an object that is gone.
    Command cmd = row.write ? Command(ECAT_AOE_CMD_WRITE, bytes_from(200)) : Command(ECAT_AOE_CMD_READ, {}, 300);
    Command behind(ECAT_AOE_CMD_READ, {}, 4);
    cmd.c.timeoutMs = behind.c.timeoutMs = 60'000;
    ASSERT_EQ(queue(rig, cmd), 7u);
    ASSERT_EQ(queue(rig, behind), 7u);
    for (int i = 0; i < row.built; ++i) {
      Built b = next_of(rig.aoe(), rig.room(), next_aoe);
      // Makes sure that the row really reaches its step; with nothing built, the forced pass would
      // be tested in a different state than the one named.
      ASSERT_NE(b.request, 0u) << "telegram " << i;
      if (i < row.confirmed)
        EcatMailBoxAoEParseTelegram(rig.aoe(), b.body.data(), static_cast<uint16_t>(b.body.size()), 1);
    }
    for (int i = 0; i < row.parts; ++i) EXPECT_EQ(parse(rig, parts[i]), ECAT_S_OK);
    // The clock has not moved and both commands have 60 s, so this pass must change nothing. It
    // shows that the endings below come from the forcing alone.
    EXPECT_EQ(EcatMailboxAoEProcessTimeoutData(rig.aoe(), 0), ECAT_S_OK);
    EXPECT_EQ(cmd.result, 0xFFFFu) << "an unforced pass leaves it";
    EXPECT_EQ(EcatMailboxAoEProcessTimeoutData(rig.aoe(), 1), ECAT_S_OK);
    EXPECT_EQ(cmd.result, ECAT_E_TIMEOUT);
    EXPECT_EQ(behind.result, ECAT_E_TIMEOUT);
    EXPECT_EQ(EcatMailboxAoEGetPriority(rig.aoe()), 255) << "nothing left";
    // The command behind was still queued, and building it now would send the slave a request
    // whose caller was already told that it failed.
    EXPECT_EQ(next_of(rig.aoe(), rig.room(), next_aoe).request, 0u) << "nothing more goes to the slave";
  }
}

TEST(AoEEngine, QueueSizeAndTimeOutFromTheIni) {
  // Zeroed parameters stand for an INI without these keys and must yield the defaults, 256 entries
  // and 1000 ms.
  tagEcatIniParams p{};
  tagEcatMailboxAoE* e = EcatMailboxAoECreate(&p);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->count, 256);
  EXPECT_EQ(e->defaultTimeoutMs, 1000u);
  EcatMailboxAoEDestroy(e);
  p.MailboxAoECmdQueueSize = 2;
  p.MailboxAoETimeoutMs = 50;
  e = EcatMailboxAoECreate(&p);
  ASSERT_NE(e, nullptr);
  // Their timeoutMs stays 0, so the entry takes the engine's 50 ms. All three are declared before
  // the engine is destroyed, which still writes into a and b.
  Command a(ECAT_AOE_CMD_READ, {}, 4), b(ECAT_AOE_CMD_READ, {}, 4), c(ECAT_AOE_CMD_READ, {}, 4);
  EXPECT_EQ(EcatMailboxAoECommandAdd(e, &a.c), 7u);
  EXPECT_EQ(e->activeHead->timeoutMs, 50u);
  EXPECT_EQ(EcatMailboxAoECommandAdd(e, &b.c), 7u);
  // A full queue is ECAT_E_OUTOFMEMORY, unlike the ECAT_E_BUSY for a lack of free command numbers.
  EXPECT_EQ(EcatMailboxAoECommandAdd(e, &c.c), ECAT_E_OUTOFMEMORY);
  EcatMailboxAoEDestroy(e);
  EXPECT_EQ(a.result, ECAT_E_FAIL) << "the engine's end completes what runs";
  EXPECT_EQ(b.result, ECAT_E_FAIL);
}

// A whole 50-byte AoE Write request as a configuration tool writes it.
std::vector<uint8_t> init_data(size_t size = 50) {
  // The addresses fill the first 16 bytes, zeros follow up to 44, which is the 32-byte header and
  // the 12-byte Write head, and the six data bytes end at 50. A size of 49 cuts off the last of
  // them.
  std::vector<uint8_t> d(kTarget.b, kTarget.b + 6);
  le16(d, 851);
  d.insert(d.end(), kSource.b, kSource.b + 6);
  le16(d, 0x8001);
  d.resize(44, 0);
  for (uint8_t i = 0; i < 6; ++i) d.push_back(static_cast<uint8_t>(0xD0 + i));
  d.resize(size, 0);
  return d;
}

TEST(AoEEngine, InitCommands) {
  EngineRig rig(ECAT_MAILBOX_TYPE_AOE);
  const auto shortData = init_data(49);
  EXPECT_EQ(EcatMailBoxAoEAddInitObject(rig.aoe(), 0, 49, shortData.data(), 0), ECAT_E_FAIL);
  EXPECT_EQ(EcatMailBoxAoEIsInitObject(rig.aoe()), 0);
  const auto data = init_data();
  struct Row {
    uint32_t eniTimeout, pollTime, cycleUs, expected;
  };
  // The ENI's, else four poll times, else the mailbox cycle >> 7.
  for (const Row& row : {Row{70, 10, 4000, 70}, Row{0, 10, 4000, 40}, Row{0, 0, 4000, 31}}) {
    rig.mb->pollTimeMs = row.pollTime;
    rig.master()->mailboxCycleTimeUs = row.cycleUs;
    ASSERT_EQ(EcatMailBoxAoEAddInitObject(rig.aoe(), row.eniTimeout, 50, data.data(), 2), 7u);
    EXPECT_EQ(rig.aoe()->activeTail->timeoutMs, row.expected);
  }
  EXPECT_EQ(rig.aoe()->pendingInit, 3u);
  EXPECT_EQ(EcatMailBoxAoEIsInitObject(rig.aoe()), 1);
  const Built b = next_of(rig.aoe(), rig.room(), next_aoe);
  ASSERT_EQ(b.body.size(), 32u + 12u + 6u);
  EXPECT_EQ(at16(b.body, 6), 851);
  EXPECT_EQ(at16(b.body, 16), ECAT_AOE_CMD_WRITE);
  // These fields were zero in the given data, as was the command id, so the engine writes them
  // itself. The length 6 is what remains of the 50 bytes behind the first 44.
  EXPECT_EQ(at32(b.body, 32), 1u);
  EXPECT_EQ(at32(b.body, 36), 3u);
  EXPECT_EQ(at32(b.body, 40), 6u);
  EXPECT_EQ(std::vector<uint8_t>(b.body.begin() + 44, b.body.end()),
            std::vector<uint8_t>(data.begin() + 44, data.end()));
  // The id is read from the telegram rather than assumed. The three were added in a row, so the
  // others follow in steps of 1 << 16.
  const uint32_t first = at32(b.body, 28);
  EXPECT_EQ(parse(rig, answer(3, first, {0, 0, 0, 0})), ECAT_S_OK);
  EXPECT_EQ(rig.aoe()->pendingInit, 2u);
  // A failed one (an ADS result) is counted off too; it does not block.
  next_of(rig.aoe(), rig.room(), next_aoe);
  EXPECT_EQ(parse(rig, answer(3, first + (1u << 16), {6, 7, 0, 0})), ECAT_AOE_RESULT_ADS);
  // The count falls for a failure as for a success; otherwise the engine would go on reporting
  // open init commands although none was left to finish.
  EXPECT_EQ(rig.aoe()->pendingInit, 1u);
  EXPECT_EQ(EcatMailboxGetState(rig.mb), ECAT_MAILBOX_STATE_OPEN);
  next_of(rig.aoe(), rig.room(), next_aoe);
  EXPECT_EQ(parse(rig, answer(3, first + (2u << 16), {0, 0, 0, 0})), ECAT_S_OK);
  EXPECT_EQ(EcatMailBoxAoEIsInitObject(rig.aoe()), 0);
  EXPECT_EQ(EcatMailboxGetState(rig.mb), ECAT_MAILBOX_STATE_OPEN);
}

}  // namespace aoe_engine_test
}  // namespace
}  // namespace ravn::test
