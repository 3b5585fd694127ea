// The SoE engine: requests as they go out (fragmented writes), answers
// (collected reads), errors, the notification and emergency readers, the
// time-out passes, init commands and its sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "osal/osal_clock.h"
#include "ravn/master/params.h"
#include "tests/aoe_soe_support.h"
#include "tests/raised_events.h"

namespace ravn::test {
namespace {
namespace soe_engine_test {

// A caller's command with its own buffer and answer words.
struct Command {
  std::vector<uint8_t> buffer;
  // For a read this holds the room on the way in and the size of the answer on the way out.
  uint32_t length = 0;
  uint8_t flags = 0x40;
  // 0xAAAA here and 0xFFFF in result are marks: a test that still finds them knows that the engine
  // has not written the word.
  uint16_t errorCode = 0xAAAA;
  EcatResult result = 0xFFFF;
  tagEcatSoECommand c{};
  // The engine learns the room through length and isn't told about the guard bytes, so a write
  // past the room shows up as a changed 0xEE.
  static Command read(uint8_t drive, uint16_t idn, uint32_t room) {
    Command x;
    x.buffer.assign(room + 8, 0xEE);  // 8 guard bytes past the room
    x.length = room;
    x.c.type = ECAT_SOE_CMD_READ;
    x.c.u.read = {drive, &x.flags, idn, x.buffer.data(), &x.length, &x.errorCode};
    x.c.result = &x.result;
    return x;
  }
  static Command write(uint8_t drive, uint16_t idn, std::vector<uint8_t> data) {
    Command x;
    x.buffer = std::move(data);
    x.c.type = ECAT_SOE_CMD_WRITE;
    x.c.u.write = {drive, &x.flags, idn, x.buffer.data(), static_cast<uint32_t>(x.buffer.size()), &x.errorCode};
    x.c.result = &x.result;
    return x;
  }
  // The pointers lead into this record: no copies.
  Command() = default;
  // Declaring the moves removes the implicit copies. A moved record must not be queued already,
  // because the engine would still hold pointers into the old one.
  Command(Command&& o) noexcept { *this = std::move(o); }
  Command& operator=(Command&& o) noexcept {
    buffer = std::move(o.buffer);
    length = o.length;
    flags = o.flags;
    errorCode = o.errorCode;
    result = o.result;
    c = o.c;
    // The vector's storage keeps its address when moved, but flags, length, errorCode and result
    // are now at new addresses, so the command has to be pointed at them again. The type selects
    // which member of the union is rebuilt.
    if (c.type == ECAT_SOE_CMD_READ) c.u.read = {c.u.read.driveNo, &flags, c.u.read.idn, buffer.data(), &length,
                                                &errorCode};
    else c.u.write = {c.u.write.driveNo, &flags, c.u.write.idn, buffer.data(), c.u.write.length, &errorCode};
    c.result = &result;
    return *this;
  }
};

// A take (notification or emergency) with its outputs.
struct Take {
  uint8_t drive = 0xEE, flags = 0xEE;
  uint16_t idn = 0xEEEE, two = 0xEEEE;
  // An emergency is copied in here, and length tells the engine that there is room for 16 bytes.
  std::vector<uint8_t> data = std::vector<uint8_t>(16, 0xEE);
  uint32_t length = 16;
  EcatResult result = 0xFFFF;
  int callbacks = 0;
  tagEcatSoECommand c{};
  // With an event the take registers as a reader that may wait. With a null event it is
  // synchronous and is answered from the ring at once.
  Take(uint32_t type, tagEcatSyncEvent* event) {
    c.type = type;
    if (type == ECAT_SOE_CMD_NOTIFICATION) c.u.notification = {&drive, &flags, &idn, &two};
    else c.u.emergency = {&drive, &flags, &idn, data.data(), &length};
    c.result = &result;
    c.event = event;
    c.callback = [](tagEcatSoECommand*, void* user) { ++static_cast<Take*>(user)->callbacks; };
    // The callback finds its counter through this pointer, so a Take has to stay where it is as
    // long as the engine holds its command.
    c.user = this;
  }
};

// Builds one telegram. Byte 0 holds the opcode in bits 0 to 2, 0x08 for incomplete, 0x10 for error
// and the drive from bit 5 up: opcode 3, incomplete, drive 2 gives 3 | 0x08 | 0x40 = 0x4B. The
// 16-bit word is the number of fragments left in an incomplete telegram and the IDN otherwise.
std::vector<uint8_t> soe(uint8_t opcode, uint8_t drive, uint16_t idnOrLeft, const std::vector<uint8_t>& data = {},
                         bool incomplete = false, bool error = false, uint8_t flags = 0x40) {
  std::vector<uint8_t> t = {static_cast<uint8_t>(opcode | (incomplete ? 0x08 : 0) | (error ? 0x10 : 0) | drive << 5),
                            flags};
  le16(t, idnOrLeft);
  t.insert(t.end(), data.begin(), data.end());
  return t;
}

// The telegram is taken by value because the parser gets a writable pointer to it. It is gone when
// the call returns, so whatever the engine keeps has to be copied. A valid of 0 stands for a bad
// working counter.
EcatResult parse(EngineRig& rig, std::vector<uint8_t> t, uint16_t valid = 1) {
  return EcatMailBoxSoEParseTelegram(rig.soe(), t.data(), static_cast<uint16_t>(t.size()), valid);
}

EcatResult queue(EngineRig& rig, tagEcatSoECommand& c) { return EcatMailboxSoECommandAdd(rig.soe(), &c); }

TEST(SoEEngine, AWriteGoesOutInFragmentsAndCountsThemDown) {
  EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
  Command w = Command::write(2, 0x1234, bytes_from(10));
  // 7 means accepted and still running; the final outcome arrives later in the result word.
  ASSERT_EQ(queue(rig, w.c), 7u);
  // 254 shows that a command is waiting, and 255, further down, that there is nothing to do.
  EXPECT_EQ(EcatMailboxSoEGetPriority(rig.soe()), 254);
  // A room of 8: four data bytes a telegram.
  const std::vector<std::vector<uint8_t>> expected = {
      soe(3, 2, 2, {w.buffer.begin(), w.buffer.begin() + 4}, true),
      soe(3, 2, 1, {w.buffer.begin() + 4, w.buffer.begin() + 8}, true),
      soe(3, 2, 0x1234, {w.buffer.begin() + 8, w.buffer.end()}),
  };
  // Ten bytes at four a telegram go out as 4, 4 and 2. The first two carry the fragments left, 2
  // and then 1, and the last carries the IDN in the same word.
  for (const auto& telegram : expected) {
    Built b = next_of(rig.soe(), 8, next_soe);
    ASSERT_EQ(b.result, ECAT_S_OK);
    EXPECT_EQ(b.request, 3u);
    EXPECT_EQ(b.body, telegram);
    // Waiting for the confirmation: nothing is built, the mailbox is read.
    Built idle = next_of(rig.soe(), 8, next_soe);
    EXPECT_EQ(idle.result, ECAT_S_OK);
    EXPECT_EQ(idle.request, 0u);
    // Handing the sent telegram back confirms that it went out. Until then the engine builds no
    // further fragment, which the idle call before this has shown.
    EXPECT_EQ(parse(rig, b.body), ECAT_S_OK) << "our own telegram came back";
  }
  // All ten bytes are confirmed, but the command is not complete before the drive's own answer
  // with opcode 4 arrives.
  EXPECT_EQ(w.result, 0xFFFFu);
  EXPECT_EQ(parse(rig, soe(4, 2, 0x1234, {}, false, false, 0x40)), ECAT_S_OK);
  EXPECT_EQ(w.result, ECAT_S_OK);
  EXPECT_EQ(EcatMailboxSoEGetPriority(rig.soe()), 255);
  EXPECT_EQ(next_of(rig.soe(), 8, next_soe).result, ECAT_E_FAIL) << "idle";
}

TEST(SoEEngine, ReadAnswersAreCollected) {
  struct Row {
    const char* name;
    uint32_t room;
    std::vector<std::vector<uint8_t>> answers;
    EcatResult result;
    uint32_t length;
    // This can be less than length: the engine reports the full size of an answer even when part
    // of it did not fit.
    size_t stored;  // bytes of the data that reach the buffer
  };
  const auto data = bytes_from(400, 5);
  auto slice = [&data](size_t from, size_t n) {
    return std::vector<uint8_t>(data.begin() + from, data.begin() + from + n);
  };
  // An answer larger than the room ends with result 1 and its full size. Three parts of 40 bytes
  // into 60 store 40 and then 20, and report 120. When the fragment count breaks, the length word
  // is left alone: it still reads 400 although 200 or 110 bytes were stored.
  const std::vector<Row> rows = {
      {"one telegram", 100, {soe(2, 1, 0x20, slice(0, 100))}, 0, 100, 100},
      {"400 bytes in four", 400,
       {soe(2, 1, 3, slice(0, 100), true), soe(2, 1, 2, slice(100, 100), true), soe(2, 1, 1, slice(200, 100), true),
        soe(2, 1, 0x20, slice(300, 100))},
       0, 400, 400},
      {"100 bytes into 60", 60, {soe(2, 1, 0x20, slice(0, 100))}, 1, 100, 60},
      {"fragments past the room", 60,
       {soe(2, 1, 2, slice(0, 40), true), soe(2, 1, 1, slice(40, 40), true), soe(2, 1, 0x20, slice(80, 40))}, 1, 120,
       60},
      {"a fragment count that skips", 400,
       {soe(2, 1, 3, slice(0, 100), true), soe(2, 1, 1, slice(100, 100), true)}, ECAT_SOE_RESULT_FRAGMENT_LEFT, 400, 200},
      {"the last while fragments are left", 400, {soe(2, 1, 3, slice(0, 100), true), soe(2, 1, 0x20, slice(100, 10))},
       ECAT_SOE_RESULT_FRAGMENT_LEFT, 400, 110},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
    Command r = Command::read(1, 0x20, row.room);
    ASSERT_EQ(queue(rig, r.c), 7u);
    ASSERT_EQ(next_of(rig.soe(), rig.room(), next_soe).body, soe(1, 1, 0x20, {}));
    // The return values are not looked at because some rows end in an error; the command's own
    // result word is checked instead.
    for (const auto& a : row.answers) parse(rig, a);
    EXPECT_EQ(r.result, row.result);
    EXPECT_EQ(r.length, row.length);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(row.stored), r.buffer.begin()));
    EXPECT_EQ(std::vector<uint8_t>(r.buffer.begin() + row.room, r.buffer.end()), std::vector<uint8_t>(8, 0xEE))
        << "nothing past the room";
  }
}

// A read answered in four fragments through the mailbox, each dropped once
// for good (the slave's counter moves on): the read fails, never a short
// success. With none dropped it completes.
TEST(SoEEngine, AFragmentLostForGoodFailsTheRead) {
  const auto data = bytes_from(400, 5);
  auto slice = [&data](size_t from) { return std::vector<uint8_t>(data.begin() + from, data.begin() + from + 100); };
  const std::vector<std::vector<uint8_t>> fragments = {soe(2, 1, 3, slice(0), true), soe(2, 1, 2, slice(100), true),
                                                       soe(2, 1, 1, slice(200), true), soe(2, 1, 0x20, slice(300))};
  // -1 drops nothing and is the control run; 0 to 3 each leave out one fragment.
  for (int dropped = -1; dropped < 4; ++dropped) {
    SCOPED_TRACE(dropped);
    EngineRig rig(ECAT_MAILBOX_TYPE_SOE, 256);
    // A short read first: the mailbox has a counter to follow.
    Command warm = Command::read(1, 0x21, 4);
    {
      // The command is added under the slaves lock, and the block releases it before the next
      // mailbox pass runs.
      ravn::mailbox::SlavesLock lock(rig.master());
      ASSERT_EQ(queue(rig, warm.c), 7u);
    }
    answered_pass(rig.mb);
    answered_pass(rig.mb, reply(ECAT_MAILBOX_TYPE_SOE, 1, soe(2, 1, 0x21, {1, 2, 3, 4})));
    ASSERT_EQ(warm.result, ECAT_S_OK);
    Command r = Command::read(1, 0x20, 400);
    {
      ravn::mailbox::SlavesLock lock(rig.master());
      ASSERT_EQ(queue(rig, r.c), 7u);
    }
    answered_pass(rig.mb);  // the request goes out
    uint8_t counter = 1;
    for (int i = 0; i < 4; ++i) {
      // The warm-up reply used counter 1, so the fragments get 2, 3, 4 and 5. The formula runs
      // through 1 to 7 and goes from 7 back to 1 without passing 0.
      counter = static_cast<uint8_t>(counter % 7 + 1);
      // The counter has already moved on when the fragment is skipped, so the next reply arrives
      // with a gap, as it would after a real loss.
      if (i == dropped) continue;
      answered_pass(rig.mb, reply(ECAT_MAILBOX_TYPE_SOE, counter, fragments[i]));
    }
    // The last one lost: nothing follows, the read ends by its time-out.
    EcatMailboxProcessTimeouts(rig.mb, 1);
    if (dropped < 0) {
      EXPECT_EQ(r.result, ECAT_S_OK);
      EXPECT_EQ(r.length, 400u);
    } else {
      // Losing fragment 0 is the subtle case: what follows counts 2, 1, last without a skip, yet
      // the read must fail instead of returning 300 bytes as a success. With the last fragment
      // lost there is nothing to compare, so the time-out decides.
      EXPECT_EQ(r.result, dropped == 3 ? ECAT_E_TIMEOUT : ECAT_SOE_RESULT_FRAGMENT_LEFT);
    }
  }
}

TEST(SoEEngine, AnswerErrors) {
  struct Row {
    const char* name;
    std::vector<uint8_t> telegram;
    uint16_t valid;
    // parsed is what the parser returns and result is what the command is told. They differ for
    // telegrams that don't belong to the waiting command: it stays at 0xFFFF and goes on waiting.
    EcatResult parsed, result;
    uint16_t errorCode;
    const char* message;
  };
  // The error code comes low byte first, so 0x04, 0x70 reads as 0x7004. The messages print the IDN
  // in decimal, 0x20 as 32, and are matched as the engine spells them, so a changed text there
  // needs the same change here.
  const std::vector<Row> rows = {
      {"error bit", soe(2, 1, 0x20, {0x04, 0x70}, false, true), 1, ECAT_SOE_RESULT_ERROR, ECAT_SOE_RESULT_ERROR,
       0x7004, "DriveNo: 1, IDN: 32 Error bit is set. ErrorCode: 0x7004"},
      {"another drive", soe(2, 3, 0x20, {1, 2}), 1, ECAT_SOE_RESULT_HEADER, ECAT_SOE_RESULT_HEADER, 0xAAAA,
       "Drive numbers mismatch. Expected: 1, Received: 3"},
      {"another IDN", soe(2, 1, 0x21, {1, 2}), 1, ECAT_SOE_RESULT_HEADER, ECAT_SOE_RESULT_HEADER, 0xAAAA,
       "IDNs mismatch. Expected: 32, Received: 33"},
      {"working counter", soe(2, 1, 0x20, {1, 2}), 0, 0x801A, 0x801A, 0xAAAA,
       "Invalid working counter for SoE command. DriveNo: 1, IDN: 32"},
      {"a write answer to a read", soe(4, 1, 0x20), 1, ECAT_E_FAIL, 0xFFFF, 0xAAAA,
       "Unexpected SoE packet is received."},
      {"opcode 7", soe(7, 1, 0x20), 1, ECAT_SOE_RESULT_HEADER, 0xFFFF, 0xAAAA, "Recievd unknown opcode 0x7"},
      {"shorter than the header", {0x02, 0x40, 0x20}, 1, ECAT_E_FAIL, 0xFFFF, 0xAAAA,
       "Received too small for SoE header 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
    Command r = Command::read(1, 0x20, 8);
    ASSERT_EQ(queue(rig, r.c), 7u);
    // The request has to be out before an answer can be matched to the command.
    next_of(rig.soe(), rig.room(), next_soe);
    EXPECT_EQ(parse(rig, row.telegram, row.valid), row.parsed);
    EXPECT_EQ(r.result, row.result);
    EXPECT_EQ(r.errorCode, row.errorCode);
    EXPECT_TRUE(rig.traced(row.message)) << "the SoE error store is attached";
  }
  EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
  // No command was queued in this rig, so even a well-formed read answer is refused.
  EXPECT_EQ(parse(rig, soe(2, 1, 0x20, {1, 2})), ECAT_E_FAIL) << "nothing waits";
}

TEST(SoEEngine, AnAbortIsDoneOnceSent) {
  EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
  uint8_t flags = 0;
  EcatResult result = 0xFFFF;
  tagEcatSoECommand a{};
  a.type = ECAT_SOE_CMD_ABORT;
  a.u.abort = {4, &flags, 0x0102, 0x0800};
  a.result = &result;
  ASSERT_EQ(queue(rig, a), 7u);
  Built b = next_of(rig.soe(), rig.room(), next_soe);
  // The first byte is 0x03 | 0x10 | 0x80 = 0x93: the write opcode with the error bit for drive 4.
  // The IDN 0x0102 and the code 0x0800 follow, low byte first.
  EXPECT_EQ(b.body, (std::vector<uint8_t>{0x03 | 0x10 | 4 << 5, 0, 0x02, 0x01, 0x00, 0x08}));
  // The drive sends no answer to an abort, so the returning telegram alone completes the command.
  EXPECT_EQ(parse(rig, b.body), ECAT_S_OK);
  EXPECT_EQ(result, ECAT_S_OK);
  EXPECT_EQ(EcatMailboxSoEGetPriority(rig.soe()), 255);
}

TEST(SoEEngine, TheAddRefusesBadRecords) {
  EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
  struct Row {
    const char* name;
    // Each row damages one field of an otherwise valid read, so the refusal can be traced to that
    // field.
    void (*spoil)(tagEcatSoECommand&);
  };
  const Row rows[] = {
      {"no result word", [](tagEcatSoECommand& c) { c.result = nullptr; }},
      {"read without flags", [](tagEcatSoECommand& c) { c.u.read.elementFlags = nullptr; }},
      {"read without data", [](tagEcatSoECommand& c) { c.u.read.data = nullptr; }},
      {"read without length", [](tagEcatSoECommand& c) { c.u.read.length = nullptr; }},
      {"type 6", [](tagEcatSoECommand& c) { c.type = 6; }},
      {"time-out the deadline cannot hold", [](tagEcatSoECommand& c) { c.timeoutMs = 0x80000000u; }},
  };
  for (const Row& row : rows) {
    // The record lives for one round of the loop. A refused command must therefore not stay in the
    // ring, where its pointers would dangle.
    Command r = Command::read(0, 1, 4);
    row.spoil(r.c);
    EXPECT_EQ(queue(rig, r.c), ECAT_E_INVALIDARG) << row.name;
  }
  Take t(ECAT_SOE_CMD_NOTIFICATION, nullptr);
  t.c.u.notification.data = nullptr;
  EXPECT_EQ(queue(rig, t.c), ECAT_E_INVALIDARG);
  Command ok = Command::read(0, 1, 4);
  // The record itself is valid from here on, so these refusals come from the state: first a
  // mailbox in bootstrap, then a mailbox thread that isn't running.
  rig.mb->bootstrapActive = 1;
  EXPECT_EQ(queue(rig, ok.c), ECAT_E_INVALID_SLAVE_STATE);
  rig.mb->bootstrapActive = 0;
  rig.m.master->mailboxThread.started = 0;
  EXPECT_EQ(queue(rig, ok.c), ECAT_E_TRANSITION_FORBIDDEN);
  rig.m.master->mailboxThread.started = 1;
}

TEST(SoEEngine, NotificationReaders) {
  EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
  tagEcatSyncEvent* event = EcatSyncCreateEvent();
  tagEcatSyncEvent* other = EcatSyncCreateEvent();
  // Queued first, taken at registration, on the caller's thread.
  EXPECT_EQ(parse(rig, soe(5, 3, 0x0107, {0x34, 0x12}, false, false, 0x40)), ECAT_S_OK);
  Take first(ECAT_SOE_CMD_NOTIFICATION, event);
  // A reader with an event gets 7 even though a notification was already there. Its result,
  // callback and event are all done before the call returns, so the caller must be ready for the
  // callback during the add.
  EXPECT_EQ(queue(rig, first.c), 7u);
  EXPECT_EQ(first.result, ECAT_S_OK);
  EXPECT_EQ(first.callbacks, 1);
  EXPECT_EQ(EcatSyncWaitEvent(event, 0), ECAT_S_OK);
  EXPECT_EQ(first.drive, 3);
  EXPECT_EQ(first.flags, 0x40);
  EXPECT_EQ(first.idn, 0x0107);
  EXPECT_EQ(first.two, 0x1234);
  // A reader waits; a second one with an event is refused.
  Take waiting(ECAT_SOE_CMD_NOTIFICATION, event);
  EXPECT_EQ(queue(rig, waiting.c), 7u);
  Take second(ECAT_SOE_CMD_NOTIFICATION, other);
  // There is room for one waiting reader. The refused one must not disturb it, which the next step
  // relies on.
  EXPECT_EQ(queue(rig, second.c), ECAT_E_BUSY);
  // A synchronous take replaces it; the replaced one is told.
  Take sync(ECAT_SOE_CMD_NOTIFICATION, nullptr);
  EXPECT_EQ(queue(rig, sync.c), 9u) << "empty: try again";
  // The synchronous take found nothing itself but still pushed the waiting reader out. That reader
  // is finished with ECAT_E_BUSY through its result, callback and event, so it isn't left waiting
  // for a notification that would no longer reach it.
  EXPECT_EQ(waiting.result, ECAT_E_BUSY);
  EXPECT_EQ(waiting.callbacks, 1);
  EXPECT_EQ(EcatSyncWaitEvent(event, 0), ECAT_S_OK);
  // A notification too short is refused.
  EXPECT_EQ(parse(rig, soe(5, 0, 1, {0x01})), ECAT_SOE_RESULT_HEADER);
  EXPECT_TRUE(rig.traced("Received data too small. Size: 1, Necessary: 2"));
  EcatSyncDestroyEvent(event);
  EcatSyncDestroyEvent(other);
}

TEST(SoEEngine, AFullRingDropsItsOldestAndWrapsAtAnySize) {
  tagEcatIniParams p{};
  // Three is not a power of two, so positions that wrapped by masking would go wrong here.
  p.MailboxSoECmdRxNotyfyQueueSize = 3;
  tagEcatMailboxSoE* e = EcatMailboxSoECreate(&p);
  ASSERT_NE(e, nullptr);
  auto notify = [e](uint16_t idn) {
    auto t = soe(5, 0, idn, {static_cast<uint8_t>(idn), 0});
    return EcatMailBoxSoEParseTelegram(e, t.data(), static_cast<uint16_t>(t.size()), 1);
  };
  auto take = [e]() {
    Take t(ECAT_SOE_CMD_NOTIFICATION, nullptr);
    const EcatResult r = EcatMailboxSoECommandAdd(e, &t.c);
    // Folds both outcomes into one number: the IDN when something was taken, the negated result
    // otherwise. An empty ring, result 9, becomes -9.
    return r == ECAT_S_OK ? static_cast<int>(t.idn) : -static_cast<int>(r);
  };
  // Four notifications go into three places, so the newest is kept and the oldest, 1, is lost.
  for (uint16_t i = 1; i <= 4; ++i) ASSERT_EQ(notify(i), ECAT_S_OK);
  EXPECT_EQ(take(), 2) << "1 dropped";
  EXPECT_EQ(take(), 3);
  EXPECT_EQ(take(), 4);
  EXPECT_EQ(take(), -9);
  // Many rounds: nothing lost or repeated where the positions wrap.
  for (uint16_t i = 0; i < 500; ++i) {
    ASSERT_EQ(notify(static_cast<uint16_t>(100 + i)), ECAT_S_OK);
    if (i % 2 == 1) {
      ASSERT_EQ(take(), 100 + i - 1);
      ASSERT_EQ(take(), 100 + i);
    }
  }
  EcatMailboxSoEDestroy(e);
}

TEST(SoEEngine, SlaveInformationGoesToTheEmergencyRing) {
  EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
  RaisedEvents events(rig.master());
  // Code 0x0042, then three more bytes: all six bytes from byte 4 are kept.
  EXPECT_EQ(parse(rig, soe(6, 2, 0x0300, {0x42, 0x00, 7, 8, 9, 10}, false, false, 0x01)), ECAT_S_OK);
  ASSERT_EQ(events.count(ECAT_EVENT_SOE_SLAVE_INFO), 1u);
  const RaisedEvent raised = events.seen().back();
  // Each parameter packs two values into 32 bits: 0x1001 with code 0x42 in the high half gives
  // 0x00421001.
  EXPECT_EQ(raised.p1, 0x1001u | 0x42u << 16) << "fixed address | code << 16";
  EXPECT_EQ(raised.p2, 0x42u | 0x0300u << 16) << "code | IDN << 16";
  EXPECT_EQ(raised.p3, 0x01u | 2u << 8) << "flags | drive << 8";
  Take small(ECAT_SOE_CMD_EMERGENCY, nullptr);
  // The stored message has six bytes, so a room of five is one too few.
  small.length = 5;
  EXPECT_EQ(queue(rig, small.c), ECAT_E_OUTOFMEMORY) << "the reader's room is too small";
  // The message is sent a second time because the failed take used up the first one: after the
  // take below succeeds, the ring is empty. A reader with too little room loses the message.
  EXPECT_EQ(parse(rig, soe(6, 2, 0x0300, {0x42, 0x00, 7, 8, 9, 10}, false, false, 0x01)), ECAT_S_OK);
  Take t(ECAT_SOE_CMD_EMERGENCY, nullptr);
  EXPECT_EQ(queue(rig, t.c), ECAT_S_OK);
  EXPECT_EQ(t.drive, 2);
  EXPECT_EQ(t.flags, 0x01);
  EXPECT_EQ(t.idn, 0x0300);
  // The length word came in as the room, 16, and went out as the bytes stored. The code's two
  // bytes count as part of them.
  EXPECT_EQ(t.length, 6u);
  EXPECT_EQ(std::vector<uint8_t>(t.data.begin(), t.data.begin() + 6), (std::vector<uint8_t>{0x42, 0, 7, 8, 9, 10}));
  Take empty(ECAT_SOE_CMD_EMERGENCY, nullptr);
  EXPECT_EQ(queue(rig, empty.c), 9u);
}

TEST(SoEEngine, TimeOuts) {
  // The clock counts nanoseconds and starts 200 ms before its millisecond value reaches 2^32. The
  // deadlines at 300 and 500 ms therefore lie beyond the wrap, and comparing them as plain 32-bit
  // numbers would end both commands too early.
  osal::ManualClock clock((uint64_t{1} << 32) * 1'000'000u - 200'000'000u);
  osal::ScopedClock use(clock);
  EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
  tagEcatSyncEvent* event = EcatSyncCreateEvent();
  Take reader(ECAT_SOE_CMD_EMERGENCY, event);
  reader.c.timeoutMs = 300;
  ASSERT_EQ(queue(rig, reader.c), 7u);
  Command r = Command::read(1, 0x20, 8);
  r.c.timeoutMs = 500;
  Command later = Command::read(1, 0x21, 8);
  ASSERT_EQ(queue(rig, r.c), 7u);
  ASSERT_EQ(queue(rig, later.c), 7u);
  // One telegram is built, so r is on its way while later stays in the ring.
  next_of(rig.soe(), rig.room(), next_soe);
  // After 301 ms the reader's 300 ms are over, while r still has 199 ms left.
  clock.advance(301'000'000u);  // across the 2^32 ms wrap
  EXPECT_EQ(EcatMailboxSoERemoveTimeoutData(rig.soe()), ECAT_S_OK);
  EXPECT_EQ(reader.result, ECAT_E_TIMEOUT);
  EXPECT_EQ(r.result, 0xFFFFu);
  // 501 ms in all, just past the 500 ms of r.
  clock.advance(200'000'000u);
  EXPECT_EQ(EcatMailboxSoERemoveTimeoutData(rig.soe()), ECAT_S_OK);
  EXPECT_EQ(r.result, ECAT_E_TIMEOUT);
  EXPECT_TRUE(rig.traced("Remove timeout object. DriveNo: 1 IDN: 32"));
  EXPECT_EQ(later.result, 0xFFFFu) << "not sent yet";
  // The forced pass ends everything.
  Take again(ECAT_SOE_CMD_NOTIFICATION, event);
  ASSERT_EQ(queue(rig, again.c), 7u);
  // The second argument forces the pass: the unsent command and the waiting reader both end
  // without regard to their deadlines.
  EXPECT_EQ(EcatMailboxSoEProcessTimeoutData(rig.soe(), 1), ECAT_S_OK);
  EXPECT_EQ(later.result, ECAT_E_TIMEOUT);
  EXPECT_EQ(again.result, ECAT_E_TIMEOUT);
  EXPECT_EQ(EcatMailboxSoEGetPriority(rig.soe()), 255);
  EcatSyncDestroyEvent(event);
}

// A stop's forced pass ends a long command in whatever step it is, at once
// (the clock stands still), and the one queued behind it: each with the
// stop's word, never success; nothing more goes to the slave.
TEST(SoEEngine, AForcedPassEndsALongCommandInEveryStepAtOnce) {
  struct Row {
    const char* name;
    bool write;
    int built;      // telegrams of the command built (a write's fragments, a read's request)
    int confirmed;  // of those, confirmed
    int parts;      // fragments of a read's answer taken
  };
  // built and confirmed stop the command at a chosen point. With 2 and 2, two of the write's three
  // fragments are out and confirmed and the third has not been built. With parts at 2, the read
  // holds 200 of its 400 bytes.
  const Row rows[] = {
      {"write: queued", true, 0, 0, 0},
      {"write: its first fragment out, not confirmed", true, 1, 0, 0},
      {"write: between its fragments", true, 2, 2, 0},
      {"write: out whole, its answer awaited", true, 3, 3, 0},
      {"read: queued", false, 0, 0, 0},
      {"read: out, its answer awaited", false, 1, 1, 0},
      {"read: between the fragments of its answer", false, 1, 1, 2},
  };
  const auto data = bytes_from(400, 5);
  auto slice = [&data](size_t from) { return std::vector<uint8_t>(data.begin() + from, data.begin() + from + 100); };
  const std::vector<std::vector<uint8_t>> parts = {soe(2, 1, 3, slice(0), true), soe(2, 1, 2, slice(100), true)};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This clock is not advanced anywhere in the test, so the time-outs of 60 seconds can't run
    // out, and an ended command can only be the work of the forced pass.
    osal::ManualClock clock;
    osal::ScopedClock use(clock);
    EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
    Command cmd = row.write ? Command::write(2, 0x1234, bytes_from(10)) : Command::read(1, 0x20, 400);
    Command behind = Command::read(1, 0x21, 4);
    cmd.c.timeoutMs = behind.c.timeoutMs = 60'000;
    ASSERT_EQ(queue(rig, cmd.c), 7u);
    ASSERT_EQ(queue(rig, behind.c), 7u);
    // A room of 8: the write's ten bytes go in three fragments.
    for (int i = 0; i < row.built; ++i) {
      Built b = next_of(rig.soe(), 8, next_soe);
      ASSERT_EQ(b.request, 3u) << "telegram " << i;
      // Returning the telegram confirms it. When built is larger than confirmed, the last one
      // stays open and the command is caught between sending and confirmation.
      if (i < row.confirmed) {
        EXPECT_EQ(parse(rig, b.body), ECAT_S_OK);
      }
    }
    for (int i = 0; i < row.parts; ++i) EXPECT_EQ(parse(rig, parts[i]), ECAT_S_OK);
    // The same call without force is the control: it shows that the command was still alive in
    // this step just before the forced pass.
    EXPECT_EQ(EcatMailboxSoEProcessTimeoutData(rig.soe(), 0), ECAT_S_OK);
    EXPECT_EQ(cmd.result, 0xFFFFu) << "an unforced pass leaves it";
    EXPECT_EQ(EcatMailboxSoEProcessTimeoutData(rig.soe(), 1), ECAT_S_OK);
    EXPECT_EQ(cmd.result, ECAT_E_TIMEOUT);
    // This one was never sent, but it must not be left in the ring, or it would go out after the
    // stop.
    EXPECT_EQ(behind.result, ECAT_E_TIMEOUT);
    EXPECT_EQ(EcatMailboxSoEGetPriority(rig.soe()), 255) << "nothing left";
    EXPECT_EQ(next_of(rig.soe(), 8, next_soe).result, ECAT_E_FAIL) << "nothing more goes to the slave";
  }
}

TEST(SoEEngine, RingSizesAndTimeOutFromTheIni) {
  // Zero in the settings selects the defaults: 16 places in each ring and 1000 ms.
  tagEcatIniParams p{};
  tagEcatMailboxSoE* e = EcatMailboxSoECreate(&p);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->txSize, 16);
  EXPECT_EQ(e->notifications.size, 16);
  EXPECT_EQ(e->emergencies.size, 16);
  EXPECT_EQ(e->defaultTimeoutMs, 1000u);
  EcatMailboxSoEDestroy(e);
  p.MailboxSoECmdTxQueueSize = 1;
  p.MailboxSoETimeoutMs = 70;
  e = EcatMailboxSoECreate(&p);
  ASSERT_NE(e, nullptr);
  Command a = Command::read(0, 1, 4), b = Command::read(0, 2, 4);
  EXPECT_EQ(EcatMailboxSoECommandAdd(e, &a.c), 7u);
  // The command itself has a timeoutMs of 0, so its place in the ring takes the engine's default,
  // here 70 ms.
  EXPECT_EQ(e->tx[0].timeoutMs, 70u);
  // The first command still holds the only place, so the second is refused and not kept.
  EXPECT_EQ(EcatMailboxSoECommandAdd(e, &b.c), ECAT_E_OUTOFMEMORY);
  // Destroying the engine ends whatever is still queued with ECAT_E_FAIL, which writes through the
  // command's pointers. The caller's record therefore has to outlive the engine.
  EcatMailboxSoEDestroy(e);
  EXPECT_EQ(a.result, ECAT_E_FAIL);
}

TEST(SoEEngine, InitCommands) {
  EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
  tagEcatMailboxSoEInitCmd* cmd = EcatMailboxSoEInitCmdCreate();
  ASSERT_NE(cmd, nullptr);
  std::vector<uint8_t> data = bytes_from(6);
  // Opcode 1 is refused, so the same record goes on as a write with opcode 3.
  cmd->opCode = 1;
  EXPECT_EQ(EcatMailBoxSoEAddInitObject(rig.soe(), cmd, 0), ECAT_E_FAIL);
  cmd->opCode = 3;
  cmd->driveNo = 1;
  cmd->idn = 0x8001;
  cmd->elements = 0x40;
  cmd->data = data.data();
  cmd->dataLength = 6;
  ASSERT_EQ(EcatMailBoxSoEAddInitObject(rig.soe(), cmd, 0), 7u);
  EXPECT_EQ(EcatMailBoxSoEIsInitObject(rig.soe()), 1);
  // An init command goes out as an ordinary write telegram, with its elements value 0x40 in the
  // flags byte.
  EXPECT_EQ(next_of(rig.soe(), rig.room(), next_soe).body, soe(3, 1, 0x8001, data));
  EXPECT_EQ(parse(rig, soe(4, 1, 0x8001)), ECAT_S_OK);
  EXPECT_EQ(EcatMailBoxSoEIsInitObject(rig.soe()), 0);
  // A successful init command leaves the mailbox open, so the transition may go on.
  EXPECT_EQ(EcatMailboxGetState(rig.mb), ECAT_MAILBOX_STATE_OPEN);
  // A failed one blocks its transition.
  ASSERT_EQ(EcatMailBoxSoEAddInitObject(rig.soe(), cmd, 0), 7u);
  next_of(rig.soe(), rig.room(), next_soe);
  EXPECT_EQ(parse(rig, soe(4, 1, 0x8001, {0x04, 0x70}, false, true)), ECAT_SOE_RESULT_ERROR);
  EXPECT_EQ(cmd->errorCode, 0x7004);
  EXPECT_EQ(EcatMailBoxSoEIsInitObject(rig.soe()), 0);
  // The failed command no longer counts as pending, and the blocked mailbox state is what keeps
  // the failure visible after that. The error code itself is kept in the init command's record.
  EXPECT_EQ(EcatMailboxGetState(rig.mb), ECAT_MAILBOX_STATE_BLOCKED);
  // The bytes belong to the vector, so the record is parted from them before it is destroyed.
  cmd->data = nullptr;
  EcatMailboxSoECmdDestroy(cmd);
}

// A transition retried while its init command's write still waits in the
// ring: the record is not refilled (the queued entry completes through it
// once); the command is taken again once that write ended.
TEST(SoEEngine, AnInitCommandStillQueuedIsNotAddedAgain) {
  EngineRig rig(ECAT_MAILBOX_TYPE_SOE);
  tagEcatMailboxSoEInitCmd* cmd = EcatMailboxSoEInitCmdCreate();
  ASSERT_NE(cmd, nullptr);
  std::vector<uint8_t> data = bytes_from(4);
  cmd->opCode = 3;
  cmd->idn = 32;
  cmd->elements = 0x40;
  cmd->data = data.data();
  cmd->dataLength = 4;
  ASSERT_EQ(EcatMailBoxSoEAddInitObject(rig.soe(), cmd, 0), 7u);
  // Filling the record again here would change data the queued entry still refers to, so the add
  // is refused both before the telegram is sent and while its answer is awaited.
  EXPECT_EQ(EcatMailBoxSoEAddInitObject(rig.soe(), cmd, 0), ECAT_E_BUSY) << "waiting to be sent";
  next_of(rig.soe(), rig.room(), next_soe);
  EXPECT_EQ(EcatMailBoxSoEAddInitObject(rig.soe(), cmd, 0), ECAT_E_BUSY) << "sent, answer awaited";
  EXPECT_EQ(parse(rig, soe(4, 0, 32)), ECAT_S_OK);
  EXPECT_EQ(EcatMailBoxSoEIsInitObject(rig.soe()), 0);
  ASSERT_EQ(EcatMailBoxSoEAddInitObject(rig.soe(), cmd, 0), 7u) << "taken again once answered";
  // The second round runs to its end to show that the record can be used again after its first
  // write was answered.
  next_of(rig.soe(), rig.room(), next_soe);
  EXPECT_EQ(parse(rig, soe(4, 0, 32)), ECAT_S_OK);
  EXPECT_EQ(EcatMailBoxSoEIsInitObject(rig.soe()), 0);
  cmd->data = nullptr;
  EcatMailboxSoECmdDestroy(cmd);
}

}  // namespace soe_engine_test
}  // namespace
}  // namespace ravn::test
