// The mailbox engine between the master's task and the protocol engines (the
// probe standing in for them): telegrams with header and counter, the
// counter rules on both sides, dispatch with each protocol's arguments, the
// choice between protocols, bootstrap mode and the lengths a slave claims.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/mailbox_support.h"
#include "tests/master_record_support.h"
#include "tests/raised_events.h"

namespace ravn::test {
namespace {
namespace mailbox_engine_test {

constexpr uint8_t kCoE = ECAT_MAILBOX_TYPE_COE;
constexpr uint8_t kFoE = ECAT_MAILBOX_TYPE_FOE;

std::vector<uint8_t> bytes(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

uint8_t counter_of(const tagEcatMailBox* mb) { return static_cast<uint8_t>((mb->sendBuffer[5] >> 4) & 7); }

struct Opened {
  MailboxMaster m;
  tagEcatSlave* slave;
  tagEcatMailBox* mb;
  MailboxProbe::Engine* coe;
  explicit Opened(MailboxLayout layout = {}, std::initializer_list<uint8_t> probed = {kCoE}) : m(probed) {
    slave = m.add(layout);
    mb = slave->mailbox;
    MailboxMaster::preop(slave);
    coe = m.engine(slave, kCoE);
  }
};

TEST(MailboxEngine, ATelegramGoesOutWithItsHeaderAndIsReadBack) {
  Opened o;
  ASSERT_NE(o.coe, nullptr);
  o.coe->send(bytes(20));
  const Pass p = next_pass(o.mb);
  ASSERT_EQ(p.result, ECAT_S_OK);
  EXPECT_EQ(describe(p.commands), "W@4096:26 W@4223:1 R@4224:128 ");
  const uint8_t header[6] = {20, 0, 0, 0, 0, 0x13};  // length 20, CoE, counter 1
  EXPECT_EQ(std::vector<uint8_t>(o.mb->sendBuffer, o.mb->sendBuffer + 6), std::vector<uint8_t>(header, header + 6));
  EXPECT_EQ(std::vector<uint8_t>(o.mb->sendBuffer + 6, o.mb->sendBuffer + 26), bytes(20));

  // Our telegram, confirmed, goes to the engine too; then the slave's reply.
  const std::vector<uint8_t> echo = reply(kCoE, 1, bytes(20, 0x40));
  EXPECT_EQ(answer_all(o.mb, p, echo), ECAT_S_OK);
  const std::vector<MailboxProbe::ParseCall> calls = o.coe->parses();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rawDirection, ECAT_COMMAND_DIRECTION_WRITE);
  EXPECT_EQ(calls[0].length, 128) << "CoE gets the area length";
  EXPECT_EQ(std::vector<uint8_t>(calls[0].data.begin() + 6, calls[0].data.begin() + 26), bytes(20));
  EXPECT_EQ(calls[1].rawDirection, ECAT_COMMAND_DIRECTION_READ);
  EXPECT_EQ(std::vector<uint8_t>(calls[1].data.begin(), calls[1].data.begin() + 26), echo);

  // 110 bytes of service data end within the last 13 bytes: the whole area.
  o.coe->send(bytes(110));
  EXPECT_EQ(describe(next_pass(o.mb).commands), "W@4096:128 R@4224:128 ");
}

TEST(MailboxEngine, PiecesOfALongTelegramGoOutAndAreDispatchedAfterTheLastCameBack) {
  Opened o({3000, 3000});
  o.coe->send(bytes(2000));
  const Pass p = next_pass(o.mb);
  EXPECT_EQ(describe(p.commands), "W@4096:1486 W@5582:520 W@7095:1 R@7096:1486 R@8582:1486 R@10068:28 ");
  const std::vector<uint8_t> echo = reply(kCoE, 1, bytes(2000, 9));
  uint16_t readOffset = 0;
  std::vector<EcatResult> results;
  for (tagEcatCommand* c : p.commands) {
    answer(c, 1, echo, readOffset);
    if (c->u.init.cmd == ECAT_CMD_FPRD) readOffset = static_cast<uint16_t>(readOffset + length(c));
    results.push_back(EcatMailBoxParseTelegram(o.mb, c, 0));
  }
  EXPECT_EQ(results, (std::vector<EcatResult>{9, 9, 0, 9, 9, 0}));
  const std::vector<MailboxProbe::ParseCall> calls = o.coe->parses();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(calls[1].data.begin(), calls[1].data.begin() + 2006), echo);
}

TEST(MailboxEngine, SendCounterRunsOneToSevenAndMovesOnlyWhenAWriteIsConfirmed) {
  Opened o;
  std::vector<int> counters;
  for (int i = 0; i < 8; ++i) {
    o.coe->send(bytes(4), 2);
    const Pass p = next_pass(o.mb);
    ASSERT_EQ(p.result, ECAT_S_OK);
    counters.push_back(counter_of(o.mb));
    answer_all(o.mb, p);
  }
  EXPECT_EQ(counters, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1}));

  // A write without working counter: the telegram is sent again with the same counter.
  o.coe->send(bytes(4), 2);
  Pass p = next_pass(o.mb);
  const uint8_t before = counter_of(o.mb);
  for (tagEcatCommand* c : p.commands) {
    answer(c, 0);
    EXPECT_EQ(EcatMailBoxParseTelegram(o.mb, c, 0), 9);
  }
  o.coe->send(bytes(4), 2);
  p = next_pass(o.mb);
  EXPECT_EQ(counter_of(o.mb), before);
  answer_all(o.mb, p);
  EXPECT_EQ(o.mb->sendCounter, before % 7 + 1);
}

// A write whose frame never came back may have reached the slave: it goes
// again unchanged, with its counter, before the engine's next telegram, which
// would otherwise go out with that counter and be dropped as a repeat.
TEST(MailboxEngine, AWriteWhoseFrameWasLostGoesAgainBeforeTheNextTelegram) {
  Opened o;
  o.coe->send(bytes(4, 0x10), 2);
  Pass p = next_pass(o.mb);
  const uint8_t counter = counter_of(o.mb);
  for (tagEcatCommand* c : p.commands) EXPECT_EQ(EcatMailBoxParseTelegram(o.mb, c, 0x803D), ECAT_S_OK);
  o.coe->send(bytes(4, 0x20), 2);
  p = next_pass(o.mb);
  EXPECT_EQ(describe(p.commands), "W@4096:10 W@4223:1 ") << "the same telegram, alone";
  EXPECT_EQ(counter_of(o.mb), counter);
  EXPECT_EQ(std::vector<uint8_t>(o.mb->sendBuffer + 6, o.mb->sendBuffer + 10), bytes(4, 0x10));
  answer_all(o.mb, p);
  EXPECT_EQ(o.mb->sendCounter, counter % 7 + 1) << "confirmed";

  p = next_pass(o.mb);
  EXPECT_EQ(counter_of(o.mb), counter % 7 + 1);
  EXPECT_EQ(std::vector<uint8_t>(o.mb->sendBuffer + 6, o.mb->sendBuffer + 10), bytes(4, 0x20));

  // A write that came back unconfirmed (working counter 0) is the engine's to
  // build again, as before: nothing is left over.
  for (tagEcatCommand* c : p.commands) {
    answer(c, 0);
    EXPECT_EQ(EcatMailBoxParseTelegram(o.mb, c, 0x801A), 9);
  }
  EXPECT_EQ(next_pass(o.mb).result, ECAT_S_NO_MORE_ITEMS);
}

// Received counters: a new one is dispatched; one that repeats the last
// accepted (0 after 7 included) is the slave's copy of a reply taken already:
// dropped, and no repeat is asked for. Reads whose frame was lost ask for one.
TEST(MailboxEngine, ReceivedCountersDropRepetitionsWithoutARepeatRequest) {
  struct Case {
    std::vector<uint8_t> counters;
    size_t dispatched;
  };
  const Case cases[] = {
      {{1, 2, 3}, 3},
      {{1, 1}, 1},
      {{5, 5, 6}, 2},
      {{7, 0}, 1},  // 0 right after 7 counts as a repetition
      {{7, 1}, 2},
      {{0, 1}, 2},  // 0 as the first is accepted
  };
  for (const Case& c : cases) {
    Opened o;
    for (uint8_t counter : c.counters) {
      o.coe->ask_read();
      answer_all(o.mb, next_pass(o.mb), reply(kCoE, counter, bytes(8)));
    }
    size_t reads = 0;
    for (const auto& call : o.coe->parses()) reads += call.rawDirection == ECAT_COMMAND_DIRECTION_READ ? 1 : 0;
    EXPECT_EQ(reads, c.dispatched) << "counters " << ::testing::PrintToString(c.counters);
    EXPECT_EQ(o.mb->repeatPending, 0) << "counters " << ::testing::PrintToString(c.counters);
  }

  // Whether the read's own frame came back decides, not the pass's one result
  // (its frames share it: a lost frame's 0x803D, another's 0x801A or 0x8011).
  // A read that never came back may have emptied the mailbox on its way: it
  // asks for a repeat. One that came back keeps its own answer: an empty
  // mailbox (working counter 0) stays incomplete, a full one is dispatched.
  struct Lost {
    const char* what;
    EcatResult sendResult;
    int wkc;  // -1: no answer
    EcatResult parsed;
    uint8_t repeat;
    size_t dispatched;
  };
  const Lost lost[] = {
      {"its frame timed out", 0x803D, -1, ECAT_S_OK, 1, 0},
      {"lost, the pass names another frame's wrong working counter", 0x801A, -1, ECAT_S_OK, 1, 0},
      {"back empty, an error elsewhere", 0x8011, 0, 9, 0, 0},
      {"back full, an error elsewhere", 0x8011, 1, ECAT_S_OK, 0, 1},
      {"back empty, another frame lost", 0x803D, 0, 9, 0, 0},
      {"back full, another frame lost", 0x803D, 1, ECAT_S_OK, 0, 1},
  };
  for (const Lost& c : lost) {
    SCOPED_TRACE(c.what);
    Opened o;
    o.coe->ask_read();
    const Pass p = next_pass(o.mb);
    ASSERT_EQ(p.commands.size(), 1u);
    if (c.wkc >= 0) answer(p.commands[0], static_cast<uint16_t>(c.wkc), reply(kCoE, 1, bytes(8)));
    EXPECT_EQ(EcatMailBoxParseTelegram(o.mb, p.commands[0], c.sendResult), c.parsed);
    EXPECT_EQ(o.mb->repeatPending, c.repeat);
    EXPECT_EQ(o.coe->parses().size(), c.dispatched);
  }
}

// A mailbox reset (the slave through INIT) starts the slave's counting
// afresh: the first telegram after it is taken whatever counter it carries,
// even the one last accepted before, and no gap is traced for it; from then
// on a repetition is dropped and a gap is traced again.
TEST(MailboxEngine, TheFirstTelegramAfterAResetIsNotJudgedByTheCounterOfBefore) {
  struct Case {
    std::vector<uint8_t> before, after;
    size_t dispatchedAfter;
    bool gapTraced;
  };
  const Case cases[] = {
      {{1, 2, 3}, {3}, 1, false},        // the counter last taken before
      {{1, 2, 3}, {3, 3, 4}, 2, false},  // then its repetition is dropped
      {{1, 2, 3}, {1, 2}, 2, false},     // the slave starts again at 1
      {{1, 2, 3}, {6, 7, 1}, 3, false},
      {{1, 2, 3}, {0, 1}, 2, false},
      {{1, 2, 3}, {1, 3}, 2, true},      // a gap after the first still counts
      {{5, 6}, {5, 5}, 1, false},
  };
  const auto gap = [](tagEcatMaster* master) {
    for (const std::string& line : trace_lines(master))
      if (line.find("lost: counter") != std::string::npos) return true;
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("before " + ::testing::PrintToString(c.before) + ", after " + ::testing::PrintToString(c.after));
    Opened o;
    for (uint8_t counter : c.before) {
      o.coe->ask_read();
      answer_all(o.mb, next_pass(o.mb), reply(kCoE, counter, bytes(8)));
    }
    ASSERT_EQ(o.coe->parses().size(), c.before.size());
    ASSERT_FALSE(gap(o.m.master.get()));
    MailboxMaster::preop(o.slave);
    for (uint8_t counter : c.after) {
      o.coe->ask_read();
      answer_all(o.mb, next_pass(o.mb), reply(kCoE, counter, bytes(8)));
    }
    EXPECT_EQ(o.coe->parses().size(), c.before.size() + c.dispatchedAfter);
    EXPECT_EQ(gap(o.m.master.get()), c.gapTraced);
  }
}

TEST(MailboxEngine, OnlyTelegramsAddressedToTheMasterReachTheEngine) {
  Opened o;
  o.coe->ask_read();
  answer_all(o.mb, next_pass(o.mb), reply(kCoE, 1, bytes(8), 0x1001));
  o.coe->ask_read();
  answer_all(o.mb, next_pass(o.mb), reply(kCoE, 2, bytes(8), 0));
  ASSERT_EQ(o.coe->parses().size(), 1u);
  EXPECT_EQ(o.coe->parses()[0].data[5] >> 4, 2);
}

// A slave's length field beyond the area is dropped before any engine sees
// it, whatever the protocol; the engines only get lengths inside the buffer.
TEST(MailboxEngine, ALengthFieldBeyondTheAreaIsDroppedForEveryProtocol) {
  const uint8_t types[] = {ECAT_MAILBOX_TYPE_AOE, ECAT_MAILBOX_TYPE_EOE, ECAT_MAILBOX_TYPE_COE,
                           ECAT_MAILBOX_TYPE_FOE, ECAT_MAILBOX_TYPE_SOE, ECAT_MAILBOX_TYPE_VOE};
  for (uint8_t type : types) {
    MailboxMaster m({type});
    tagEcatSlave* slave = m.add({128, 128, {type}});
    MailboxMaster::preop(slave);
    MailboxProbe::Engine* e = m.engine(slave);
    ASSERT_NE(e, nullptr);
    trace_lines(m.master.get());
    // 122 bytes fit behind the header of a 128-byte area; 123 do not.
    uint8_t counter = 0;  // the slave counts every telegram it sends, dropped or not
    for (int claimed : {123, 0xFFFF, 122}) {
      e->ask_read();
      answer_all(slave->mailbox, next_pass(slave->mailbox), reply(type, ++counter, bytes(8), 0, claimed));
    }
    ASSERT_EQ(e->parses().size(), 1u) << int{type};
    EXPECT_EQ(e->parses()[0].headerLength, 122);
    const std::vector<std::string> lines = trace_lines(m.master.get());
    ASSERT_EQ(lines.size(), 2u) << int{type};
    EXPECT_NE(lines[0].find("4/2048 "), std::string::npos);
    EXPECT_NE(lines[0].find("Mailbox telegram of slave 4097: length 123 exceeds the mailbox (122)."),
              std::string::npos)
        << lines[0];
  }
}

// Each protocol's parser gets the arguments of its type; AoE and SoE errors
// other than a wrong working counter become an event and are swallowed.
TEST(MailboxEngine, DispatchHandsEachProtocolItsArgumentsAndResults) {
  struct Case {
    uint8_t type;
    uint16_t length;      // the parser's length argument
    size_t dataFrom;      // where its telegram argument starts
    uint8_t direction;    // passed to EoE and VoE only
    EcatResult parsed;    // what the parser answers
    EcatResult returned;  // what the mailbox answers
    size_t events;
  };
  const Case cases[] = {
      {ECAT_MAILBOX_TYPE_COE, 128, 0, 0, 0x8003, 0x8003, 0},
      {ECAT_MAILBOX_TYPE_EOE, 128, 0, 1, 0x8003, 0x8003, 0},
      {ECAT_MAILBOX_TYPE_FOE, 8, 0, 0, 5, 5, 0},
      {ECAT_MAILBOX_TYPE_VOE, 0, 0, 1, 0x8003, 0x8003, 0},
      {ECAT_MAILBOX_TYPE_AOE, 8, 6, 0, 0x8003, 0, 1},
      {ECAT_MAILBOX_TYPE_SOE, 8, 6, 0, 0x8003, 0, 1},
      {ECAT_MAILBOX_TYPE_SOE, 8, 6, 0, 0x801A, 0, 0},
  };
  for (const Case& c : cases) {
    MailboxMaster m({c.type});
    RaisedEvents events(m.master.get());
    tagEcatSlave* slave = m.add({128, 128, {c.type}});
    MailboxMaster::preop(slave);
    MailboxProbe::Engine* e = m.engine(slave);
    e->set_parse_result(c.parsed);
    e->ask_read();
    const std::vector<uint8_t> t = reply(c.type, 1, bytes(8));
    EXPECT_EQ(answer_all(slave->mailbox, next_pass(slave->mailbox), t), c.returned) << int{c.type};
    ASSERT_EQ(e->parses().size(), 1u);
    const MailboxProbe::ParseCall call = e->parses()[0];
    EXPECT_EQ(call.length, c.length) << int{c.type};
    EXPECT_EQ(call.direction, c.direction) << int{c.type};
    EXPECT_EQ(std::vector<uint8_t>(call.data.begin(), call.data.begin() + 8),
              std::vector<uint8_t>(t.begin() + c.dataFrom, t.begin() + c.dataFrom + 8));
    EXPECT_EQ(events.count(0x20030008u), c.events) << int{c.type};
  }
}

TEST(MailboxEngine, AnUnknownTypeIsRecordedAndATypeWithoutEngineIsDropped) {
  Opened o({128, 128, {kCoE, kFoE}});
  trace_lines(o.m.master.get());
  o.coe->ask_read();
  answer_all(o.mb, next_pass(o.mb), reply(9, 1, bytes(8)));
  o.coe->ask_read();
  answer_all(o.mb, next_pass(o.mb), reply(kFoE, 2, bytes(8)));  // listed, no engine (stand-in row)
  EXPECT_TRUE(o.coe->parses().empty());
  const std::vector<std::string> lines = trace_lines(o.m.master.get());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Unknown mailbox protocol. Fix address 4097, Received value 9. CmdLen = 128"),
            std::string::npos)
      << lines[0];
}

// The choice: the highest priority; a tie goes to the protocol later in the
// list, unless the other one was served last; 255 is no work.
TEST(MailboxEngine, TheChoiceFollowsPriorityListOrderAndTheLastServed) {
  struct Case {
    uint8_t coe, foe;   // priorities (CoE listed first)
    uint8_t lastServed;
    uint8_t chosen;
  };
  const Case cases[] = {
      {5, 3, 0, kCoE},   {3, 5, 0, kFoE},     {4, 4, 0, kFoE},      // tie: the later one
      {4, 4, kCoE, kCoE},                                             // tie: the one served last keeps it
      {4, 3, kFoE, kCoE},                                             // served last but lower
      {255, 255, kCoE, 0}, {255, 0, 0, kFoE}, {0, 255, kFoE, kCoE},  // 0 is work, 255 is none
  };
  for (const Case& c : cases) {
    Opened o({128, 128, {kCoE, kFoE}}, {kCoE, kFoE});
    o.coe->set_fixed_priority(c.coe);
    o.m.engine(o.slave, kFoE)->set_fixed_priority(c.foe);
    o.mb->lastServed = c.lastServed;
    EXPECT_EQ(MailBoxGetHighPriority(o.mb), c.chosen) << int{c.coe} << "/" << int{c.foe} << " last " << int{c.lastServed};
    EXPECT_EQ(o.mb->lastServed, c.chosen);
  }
  Opened o;
  EXPECT_EQ(EcatMailboxGetProtocolPriority(o.mb, kFoE), 255) << "not listed";
}

TEST(MailboxEngine, BootstrapModeServesAndAcceptsOnlyFoE) {
  Opened o({128, 128, {kCoE, kFoE}, 0, 0xFFFF, 256, 256}, {kCoE, kFoE});
  MailboxProbe::Engine* foe = o.m.engine(o.slave, kFoE);
  foe->set_priority(2);  // on a tie the waiting CoE request, chosen last, would keep the mailbox
  EcatMailBoxSetBootstrapParams(o.slave, 1);
  EXPECT_EQ(o.mb->active.sendLength, 256);
  EXPECT_EQ(o.mb->writePieceCount, 2);
  o.coe->send(bytes(8));
  EXPECT_EQ(next_pass(o.mb).result, ECAT_S_NO_MORE_ITEMS) << "a CoE request waits";
  EXPECT_EQ(o.coe->steps_left(), 1u);
  foe->ask_read();
  const Pass p = next_pass(o.mb);
  ASSERT_EQ(p.result, ECAT_S_OK);
  answer_all(o.mb, p, reply(kCoE, 1, bytes(8)));
  EXPECT_TRUE(o.coe->parses().empty()) << "a CoE answer is dropped";
  foe->ask_read();
  answer_all(o.mb, next_pass(o.mb), reply(kFoE, 2, bytes(8)));
  EXPECT_EQ(foe->parses().size(), 1u);
  // FoE writes the whole send area.
  foe->send(bytes(10), 2);
  EXPECT_EQ(describe(next_pass(o.mb).commands), "W@4096:256 ");
}

// The choice comes before expired work is dropped: a CoE engine chosen with
// work can have none left when asked. Nothing built: the mailbox is read;
// an error: returned, or the mailbox read when its read event is set.
TEST(MailboxEngine, AnEngineThatLostItsWorkAfterTheChoiceLeadsToAPollOrItsError) {
  Opened o;
  o.coe->set_fixed_priority(1);  // claims work, has none
  Pass p = next_pass(o.mb);
  EXPECT_EQ(p.result, ECAT_S_OK);
  EXPECT_EQ(describe(p.commands), "R@4224:128 ");
  answer_all(o.mb, p);

  o.coe->script({{}, 0, 0x8003});
  EXPECT_EQ(next_pass(o.mb).result, 0x8003u);
  o.coe->script({{}, 0, 0x8003});
  ravn::mailbox::set_read_event(o.mb);
  p = next_pass(o.mb);
  EXPECT_EQ(describe(p.commands), "R@4224:128 ");
  EXPECT_FALSE(ravn::mailbox::read_event(o.mb));
}

TEST(MailboxEngine, WithoutWorkTheMailboxIsReadOnItsStatusBitOnly) {
  Opened o({128, 128, {kCoE}, 0, 5});
  EXPECT_EQ(next_pass(o.mb).result, ECAT_S_NO_MORE_ITEMS);
  EXPECT_EQ(EcatSlaveSetMailboxReadEvent(o.slave), ECAT_S_OK);
  EXPECT_EQ(describe(next_pass(o.mb).commands), "R@4224:128 ");
  EXPECT_EQ(next_pass(o.mb).result, ECAT_S_NO_MORE_ITEMS) << "the event was taken";
}

TEST(MailboxEngine, ArgumentsAndRoomOfTheArray) {
  Opened o;
  tagEcatCommand* array[2] = {};
  uint16_t count = 1;
  EXPECT_EQ(EcatMailBoxGetNextCommand(nullptr, array, 2, &count), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMailBoxGetNextCommand(o.mb, array, 2, &count), ECAT_E_INVALIDARG) << "one free place";
  EXPECT_EQ(EcatMailBoxParseTelegram(nullptr, array[0], 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EactMailBoxSetParams(nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMailBoxInit(o.mb, nullptr, o.slave, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMailboxGetMasterPtr(o.mb), o.m.master.get());
  EXPECT_EQ(EcatMailboxGetStatusBitAddr(o.mb), 0xFFFF);
}

}  // namespace mailbox_engine_test
}  // namespace
}  // namespace ravn::test
