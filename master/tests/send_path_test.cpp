// Send path with answers inside the driver's send: exchange, answer walk,
// raw datagrams, frame logger and data logging.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "osal/osal_clock.h"
#include "ravn/master/frame_logger.h"
#include "ravn/master/object.h"
#include "tests/send_path_support.h"
#include "tests/support/ecat_wire.h"

namespace ravn::test {
namespace {
namespace send_path_test {

// Exercises the send path with a fake driver that answers inside its own send call. The exchange
// tests connect a master to that driver, send commands the test owns, then check the result code,
// working counter, ports and that each command's reference count is back at 1. Others feed
// hand-built frames to the answer walk, drive raw command handles, or read back the frame logger's
// records and the data logger's slots. Faults such as refused, dropped or corrupt frames must be
// armed before the send they hit, and the driver is declared before the master so that it outlives
// it.
TEST(SendPath, BroadcastReadAnswersWithTheWorkingCounter) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(3));
  Connected m(driver);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0x0000, 2);
  tagEcatCommand* list[] = {brd.get()};
  uint16_t wkc = 0;
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), ECAT_S_OK);
  EXPECT_EQ(wkc, 3);
  EXPECT_EQ(brd->u.init.data.data[0], 0xA5);
  EXPECT_EQ(brd->refCount, 1u) << "the queue item gave its reference back";
  ASSERT_EQ(driver.sent().size(), 1u);
  // The second byte of a datagram header is its index. Acyclic frames use indexes from
  // ECAT_SEND_ACYCLIC_BASE up, cyclic ones stay at or below ECAT_FRAME_INDEX_CYCLIC_LAST, so this
  // byte shows which kind of send made the frame.
  EXPECT_GE(driver.sent()[0][ECAT_ETHERCAT_FRAME_OFFSET + 1], ECAT_SEND_ACYCLIC_BASE) << "acyclic frame index";
}

// Each condition is put back before the next one is tried, so every result comes from a single
// guard: a closed driver gives 0x8008, a requested stop ECAT_E_FAIL, a null master
// ECAT_E_INVALIDPOINTER.
TEST(SendPath, GuardsOfSendFrame) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  driver.set_opened(false);
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), 0x8008u);
  driver.set_opened(true);
  m.get()->stopRequest = 1;
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), ECAT_E_FAIL);
  m.get()->stopRequest = 0;
  EXPECT_EQ(EcatMasterSendFrame(nullptr, list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST(SendPath, RefusedFrameReportsSendFailure) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  // The driver turns the frame down, so the sender gets the send failure 0x8010 and not the
  // time-out 0x803D. The queue item must still release the command on this path.
  driver.refuse_next(1);
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), 0x8010u);
  EXPECT_TRUE(has_line(trace_lines(m.get()), ECAT_TRACE_SEVERITY_ERROR,
                       "Unable to send ethernet frame. Error code: 0x8010."));
  EXPECT_EQ(brd->refCount, 1u);
}

TEST(SendPath, WrongWorkingCounterIsTheResult) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(0));
  Connected m(driver);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  // An expected working counter takes two settings, the value and its presence bit. The responder
  // answers 0 against the expected 3, and that mismatch becomes the result of the exchange.
  brd->u.init.cnt = 3;
  brd->u.init.presence |= ECAT_INITCMD_CNT;
  tagEcatCommand* list[] = {brd.get()};
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), 0x801Au);
}

// The scheduler holds one cyclicWaiter, and a cyclic send that would have to wait on it while it
// is in use returns ECAT_E_BUSY. The flag is set and cleared by hand here, so no second thread is
// needed.
TEST(SendPath, SecondWaitingCyclicSenderIsBusy) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  m.get()->sendScheduler.cyclicWaiter.busy = 1;  // another thread waits on it
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_CYCLIC, 1, 0, nullptr), ECAT_E_BUSY);
  m.get()->sendScheduler.cyclicWaiter.busy = 0;
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_CYCLIC, 1, 0, nullptr), ECAT_S_OK);
  EXPECT_LE(driver.sent().back()[ECAT_ETHERCAT_FRAME_OFFSET + 1], ECAT_FRAME_INDEX_CYCLIC_LAST);
}

TEST(SendPath, CorruptAnswerIsAnInvalidFrameAndTheWaitTimesOut) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  driver.corrupt_next(1);
  // The wait runs in real time, so its bound is cut for this one exchange: 65 cycles of 3000 us
  // are 195 ms, where 30000 us would give about 2 s.
  m.get()->mailboxCycleTimeUs = kShortMailboxCycleUs;
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), 0x803Du);
  EXPECT_TRUE(has_line(trace_lines(m.get()), ECAT_TRACE_SEVERITY_ERROR, "Invalid ethernet frame."));
  EXPECT_EQ(brd->refCount, 1u) << "the timed-out item gave its reference back";
  // The roomy bound comes back before the second exchange, which shows that a time-out leaves the
  // send path usable and that the earlier corrupt answer does not disturb the next one.
  m.get()->mailboxCycleTimeUs = kRoomyMailboxCycleUs;
  uint16_t wkc = 0;
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, &wkc), ECAT_S_OK);
  EXPECT_EQ(wkc, 1);
}

// A stop ends the cycles that count a frame's receive time-out: a frame no
// answer comes for ends within a short grace, not after its whole wait.
TEST(SendPath, AStopEndsTheWaitOfAFrameNoAnswerComesFor) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  driver.corrupt_next(1);
  tagEcatSendWaiter* waiter = nullptr;
  // One hour in nanoseconds. With a wait this long the test can only end in reasonable time if the
  // stop cuts the wait short.
  constexpr uint64_t kHour = 3'600'000'000'000ull;
  // Sending and waiting are separate calls here because the stop has to fall between them:
  // EcatMasterSendFrame does both in one call and refuses to start while stopRequest is set.
  ASSERT_EQ(EcatSendSchedulerSendFrame(m.scheduler(), list, 1, 1, kHour, ECAT_SEND_PRIORITY_USER, &waiter), ECAT_S_OK);
  ASSERT_NE(waiter, nullptr);
  std::atomic_ref<uint8_t>(m.get()->stopRequest).store(1);
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(m.scheduler(), waiter, nullptr), 0x803Du);
  std::atomic_ref<uint8_t>(m.get()->stopRequest).store(0);
  EXPECT_EQ(brd->refCount, 1u) << "the item gave its reference back";
}

TEST(SendPath, AnswerOnTheOtherPortIsTakenAndItsPortReported) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(2));
  Connected m(driver);
  driver.answer_on_other_port(true);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  tagEcatSendWaiter* waiter = nullptr;
  // The port selection is one more than the port: 1 sends on port 0, 2 on port 1. The wait bound
  // is in nanoseconds, so 195000000 is 195 ms.
  ASSERT_EQ(EcatSendSchedulerSendFrame(m.scheduler(), list, 1, 1, 195000000ull, ECAT_SEND_PRIORITY_USER, &waiter),
            ECAT_S_OK);
  ASSERT_NE(waiter, nullptr);
  // Starts at a value that is no port of this setup, so the 1 checked below must have been written
  // by the call.
  uint16_t port = 0xFFFF;
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(m.scheduler(), waiter, &port), ECAT_S_OK);
  ASSERT_EQ(driver.sent_ports().size(), 1u);
  EXPECT_EQ(driver.sent_ports()[0], 0) << "selection 1 sends on port 0";
  EXPECT_EQ(port, 1) << "the port the answer came in on";
  EXPECT_EQ(brd->refCount, 1u);
}

// Holds the arguments of the latest event and the number of calls so far, so a test can tell one
// event from several.
struct RaisedEvent {
  uint32_t code = 0, a = 0, b = 0, c = 0;
  int calls = 0;
};

EcatResult on_raised(void* context, uint32_t code, uint32_t a, uint32_t b, uint32_t c) {
  // The new record is built from the old call count before it is assigned, so the arguments are
  // overwritten while the count goes on: after a second call, calls is 2 and the codes are those
  // of the second.
  auto* e = static_cast<RaisedEvent*>(context);
  *e = RaisedEvent{code, a, b, c, e->calls + 1};
  return ECAT_S_OK;
}

// Answers a read with another command type: the datagram's parse error.
Responder wrong_type_responder() {
  Responder echo = wkc_responder(1);
  return [echo](std::vector<uint8_t>& f) {
    if (!echo(f)) return false;
    // The command type is the first byte of the datagram header. It is changed after the echo, so
    // the answer keeps the index it was sent with and is still matched to its frame; only the walk
    // over its datagrams finds the wrong type.
    f[ECAT_ETHERCAT_FRAME_OFFSET] = ECAT_CMD_APRD;
    return true;
  };
}

TEST(SendPath, ParseErrorOfAnAnswerRaisesTheFrameReceiveEvent) {
  FakeDriver driver(FakeDriver::Mode::Inline, wrong_type_responder());
  Connected m(driver);
  tagEcatObject* object = nullptr;
  ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &object), ECAT_S_OK);
  RaisedEvent event;
  // The callback id has to be registered on the object before a handler is attached to it. The
  // test uses an object of its own, so the master's usual one gets no extra handler.
  ASSERT_EQ(EcatObjectRegCallback(object, ECAT_CB_EH_RAISE_EVENT), ECAT_S_OK);
  ASSERT_EQ(ravn::object_attach<ECAT_CB_EH_RAISE_EVENT>(object, on_raised, &event), ECAT_S_OK);
  // The master holds a plain pointer to its object. The original is kept here and put back before
  // the test's object is destroyed, otherwise the master would be left with a dangling pointer
  // when it is torn down.
  tagEcatObject* const own = m.get()->object;
  m.get()->object = object;

  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  // The parse error reaches two places: the waiting sender gets it as its result, and the event
  // carries it as the first argument.
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), 0x8016u);
  EXPECT_EQ(event.calls, 1);
  EXPECT_EQ(event.code, 0x20030008u);
  EXPECT_EQ(event.a, 0x8016u) << "the parse result is the first argument";

  m.get()->object = own;
  EXPECT_EQ(ravn::object_detach<ECAT_CB_EH_RAISE_EVENT>(object, on_raised, &event), ECAT_S_OK);
  EXPECT_EQ(EcatObjectDestroy(object), ECAT_S_OK);
}

// ---- the answer walk ----------------------------------------------------------------

struct WalkCase {
  const char* name;
  std::vector<uint8_t> frame;
  // How many of the two prepared commands are handed to the walk, which may be fewer than the
  // datagrams in the frame.
  unsigned commands;
  EcatResult expected;
  // The error line the walk must trace, or null where the case expects none to be checked.
  const char* line;
};

// Overwrites only the low byte of the first datagram's length word, at offset 6 of its header. The
// high byte, with the upper length bits and the more-follows flag, stays as built, so firstLength
// must fit in one byte. A length of 2 leaves the frame valid; 200 claims more data than the frame
// holds.
std::vector<uint8_t> two_datagrams(uint16_t firstLength) {
  std::vector<uint8_t> f = ethernet_frame({Datagram{ECAT_CMD_BRD, 0x80, 0, std::vector<uint8_t>(2), 0},
                                           Datagram{ECAT_CMD_BRD, 0x80, 0, std::vector<uint8_t>(2), 0}});
  f[ECAT_ETHERCAT_FRAME_OFFSET + 6] = static_cast<uint8_t>(firstLength);
  return f;
}

// Datagrams and commands are paired by position, counted from 0. With two datagrams and one
// command the first pair is processed and the walk stops at the second datagram, hence "unknown
// command #1"; with no commands it stops at #0. A length that runs past the frame is refused
// before its data could be read.
TEST(ProcessFrame, EveryDatagramIsBoundedByTheFrame) {
  const std::vector<WalkCase> cases = {
      {"two datagrams, two commands", two_datagrams(2), 2, ECAT_S_OK, nullptr},
      {"more datagrams than commands", two_datagrams(2), 1, ECAT_E_FAIL, "Process frame error: unknown command #1."},
      {"no commands", two_datagrams(2), 0, ECAT_E_FAIL, "Process frame error: unknown command #0."},
      {"first datagram runs past the frame", two_datagrams(200), 2, 0x8035,
       "Process frame error: invalid frame size."},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new master for each case keeps the trace lines of one case from satisfying the check of
    // the next.
    MasterPtr master = make_master();
    CommandPtr a = acyclic(ECAT_CMD_BRD, 0, 0, 2);
    CommandPtr b = acyclic(ECAT_CMD_BRD, 0, 0, 2);
    tagEcatCommand* list[] = {a.get(), b.get()};
    // The walk takes a writable buffer and changes length words in place, so it gets a copy and
    // the case table stays as it is.
    std::vector<uint8_t> frame = c.frame;
    EXPECT_EQ(EcatMasterProcessFrame(master.get(), frame.data(), static_cast<uint32_t>(frame.size()), list,
                                     static_cast<uint8_t>(c.commands)),
              c.expected);
    if (c.line != nullptr) {
      EXPECT_TRUE(has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_ERROR, c.line));
    }
  }
}

TEST(ProcessFrame, LengthWordHighByteIsMaskedInPlace) {
  MasterPtr master = make_master();
  CommandPtr a = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {a.get()};
  std::vector<uint8_t> frame = ethernet_frame({Datagram{ECAT_CMD_BRD, 0x80, 0, std::vector<uint8_t>(2), 1}});
  frame[ECAT_ETHERCAT_FRAME_OFFSET + 7] |= 0x70;  // reserved bits and the circulating bit
  EXPECT_EQ(EcatMasterProcessFrame(master.get(), frame.data(), static_cast<uint32_t>(frame.size()), list, 1),
            ECAT_S_OK);
  // The mask 0x78 covers bits 11 to 14 of the length word, the reserved bits and the circulating
  // bit. It leaves out the upper length bits (0x07) and the more-follows bit (0x80). The check
  // reads the caller's own buffer, since the walk clears the bits there.
  EXPECT_EQ(frame[ECAT_ETHERCAT_FRAME_OFFSET + 7] & 0x78, 0);
}

// ---- raw datagrams ------------------------------------------------------------------

TEST(RawCommands, GroupsBecomeFramesAndAnswersGoByEachHandlesFlag) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(2, 0x3C));
  Connected m(driver);
  // ECAT_RAW_FLAG_LAST closes a group: h[0] and h[1] travel in the first frame and h[2] alone in
  // the second. Keeping the answer is set per handle, not per frame, so h[0] keeps its answer
  // while h[1] in the same frame does not.
  tagEcatRawCommand* h[3] = {};
  ASSERT_EQ(EcatMasterCommandCreateCommand(phys_address(0, 0x130), ECAT_CMD_BRD, 2, ECAT_RAW_FLAG_KEEP_ANSWER, &h[0]),
            ECAT_S_OK);
  ASSERT_EQ(EcatMasterCommandCreateCommand(phys_address(0, 0x130), ECAT_CMD_BRD, 2, ECAT_RAW_FLAG_LAST, &h[1]),
            ECAT_S_OK);
  ASSERT_EQ(EcatMasterCommandCreateCommand(phys_address(0, 0x130), ECAT_CMD_BRD, 4,
                                           ECAT_RAW_FLAG_KEEP_ANSWER | ECAT_RAW_FLAG_LAST, &h[2]),
            ECAT_S_OK);
  ASSERT_EQ(EcatMasterCommandSendCommands(m.get(), h, 3), ECAT_S_OK);

  const auto sent = driver.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(parse_datagrams(sent[0]).size(), 2u);
  EXPECT_EQ(parse_datagrams(sent[1]).size(), 1u);

  uint8_t data[4] = {};
  // The length goes in as the size of the buffer and comes back as the size of the item, so it has
  // to be set again before each call.
  uint32_t length = sizeof data;
  ASSERT_EQ(EcatMasterCommandGetCommandData(h[2], data, &length, ECAT_RAW_PART_ANSWER | ECAT_RAW_ITEM_DATA),
            ECAT_S_OK);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(data[3], 0x3C);
  uint16_t wkc = 0;
  length = 2;
  ASSERT_EQ(EcatMasterCommandGetCommandData(h[0], &wkc, &length, ECAT_RAW_PART_ANSWER | ECAT_RAW_ITEM_WKC),
            ECAT_S_OK);
  EXPECT_EQ(wkc, 2);
  uint8_t header[10] = {};
  length = sizeof header;
  ASSERT_EQ(EcatMasterCommandGetCommandData(h[0], header, &length, ECAT_RAW_PART_ANSWER | ECAT_RAW_ITEM_HEADER),
            ECAT_S_OK);
  EXPECT_EQ(header[0], ECAT_CMD_BRD);
  EXPECT_EQ(header[7] & 0x80, 0x80) << "not the last datagram: more follows";
  // The middle handle keeps no answer.
  length = 2;
  // Cleared because it still holds the 2 read from h[0]. Asking a handle that kept no answer is
  // not an error: the call succeeds and the counter reads 0.
  wkc = 0;
  ASSERT_EQ(EcatMasterCommandGetCommandData(h[1], &wkc, &length, ECAT_RAW_PART_ANSWER | ECAT_RAW_ITEM_WKC),
            ECAT_S_OK);
  EXPECT_EQ(wkc, 0);
  // The handles belong to the caller. Sending does not use them up, and their answers can be read
  // until this point.
  for (tagEcatRawCommand* handle : h) EcatMasterCommandDestroyCommand(handle);
}

TEST(RawCommands, SelectorsAndLengths) {
  tagEcatRawCommand* h = nullptr;
  EXPECT_EQ(EcatMasterCommandCreateCommand(0, ECAT_CMD_APRD, 4, 0, nullptr), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(EcatMasterCommandCreateCommand(0, ECAT_CMD_APRD, 4, ECAT_RAW_FLAG_LAST, &h), ECAT_S_OK);
  uint8_t buffer[16] = {1, 2, 3, 4, 5};
  uint32_t length = 4;
  // Four bytes cannot take the 10-byte datagram header: the call fails with 0x8027 and stores the
  // size it needs in length.
  EXPECT_EQ(EcatMasterCommandGetCommandData(h, buffer, &length, ECAT_RAW_PART_REQUEST | ECAT_RAW_ITEM_HEADER),
            0x8027u);
  EXPECT_EQ(length, 10u);
  // The data size is fixed at 4 when the handle is created. Five bytes are too many, zero bytes
  // are an invalid argument, and a selector without the request part is refused even when the size
  // fits.
  EXPECT_EQ(EcatMasterCommandSetCommandData(h, buffer, 5, ECAT_RAW_PART_REQUEST | ECAT_RAW_ITEM_DATA), 0x8027u);
  EXPECT_EQ(EcatMasterCommandSetCommandData(h, buffer, 0, ECAT_RAW_PART_REQUEST | ECAT_RAW_ITEM_DATA),
            ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCommandSetCommandData(h, buffer, 4, ECAT_RAW_ITEM_DATA), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCommandSetCommandData(h, nullptr, 4, ECAT_RAW_PART_REQUEST | ECAT_RAW_ITEM_DATA),
            ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterCommandSetCommandData(h, buffer, 4, ECAT_RAW_PART_REQUEST | ECAT_RAW_ITEM_DATA), ECAT_S_OK);
  uint8_t header[10] = {};
  length = sizeof header;
  ASSERT_EQ(EcatMasterCommandGetCommandData(h, header, &length, ECAT_RAW_PART_REQUEST | ECAT_RAW_ITEM_HEADER),
            ECAT_S_OK);
  EXPECT_EQ(header[6], 4);
  EXPECT_EQ(header[7] & 0x80, 0) << "flag 4: the last datagram, no more-follows bit";
  EcatMasterCommandDestroyCommand(h);
}

// ---- frame logger and data logging ------------------------------------------------------

TEST(FrameLogger, RecordsComeInOrderClosedAndTimed) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  uint32_t handle = 0;
  ASSERT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 1, 0, 256, &handle), ECAT_S_OK);
  // Only one user at a time can have the logger: while it is on, a second request is refused, even
  // with the handle the first one returned.
  EXPECT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 1, 0, 256, &handle), ECAT_E_BUSY);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), ECAT_S_OK);
  _ECAT_FRAME_INFO records[8];
  uint32_t count = 0;
  ASSERT_EQ(EcatSendSchedulerGetLastLoggedFrames(m.scheduler(), 8, &count, records), ECAT_S_OK);
  ASSERT_EQ(count, 5u);
  for (uint32_t i = 0; i < count; ++i) {
    tagEcatFrameLogRecord r{};
    // The fetch hands out _ECAT_FRAME_INFO entries; their bytes are copied into the log record
    // type to read the single fields.
    std::memcpy(&r, &records[i], sizeof records[i]);
    const uint32_t sequence = r.sequence, parse = r.parseResult, link = r.resendSequence;
    // The answer arrives while the driver's send is still running, yet the record must keep the
    // order queued, started, finished, received. The receive time may therefore not lie before the
    // end of sending.
    const uint64_t queued = r.queuedTime, started = r.sendStartTime, finished = r.sendEndTime,
                   received = r.receiveTime;
    EXPECT_EQ(sequence, i);
    EXPECT_EQ(r.acyclic, 1);
    EXPECT_LE(queued, started);
    EXPECT_LE(started, finished);
    EXPECT_LE(finished, received) << "answered inside the send: received after sending finished";
    const uint32_t sendResult = r.sendResult;
    EXPECT_EQ(r.sendPort, 0) << "the port is kept though the answer came inside the send";
    EXPECT_EQ(sendResult, 0u);
    EXPECT_EQ(r.receivePort, 0);
    EXPECT_EQ(parse, 0u);
    // This value in resendSequence means the frame was not sent again.
    EXPECT_EQ(link, 0xFFFFFFFFu);
  }
  // The first fetch took all five records out of the log, so the next one finds nothing and
  // returns 2 instead of ECAT_S_OK.
  EXPECT_EQ(EcatSendSchedulerGetLastLoggedFrames(m.scheduler(), 8, &count, records), 2u);
  EXPECT_EQ(EcatSendSchedulerGetLastLoggedFrames(m.scheduler(), 0, &count, records), ECAT_E_INVALIDARG);
  // The handle decides who may switch the logger off: a different one is refused. The force
  // argument does it without a handle, but does not help to switch the logger on.
  uint32_t other = handle + 1;
  EXPECT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 0, 0, 0, &other), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 1, 1, 0, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 0, 1, 0, nullptr), ECAT_S_OK) << "forced off";
  uint8_t on = 1;
  EXPECT_EQ(EcatSendSchedulerFrameLoggerIsEnabled(m.scheduler(), &on), ECAT_S_OK);
  EXPECT_EQ(on, 0);
}

TEST(FrameLogger, ARingLongerThanOneGetLastFramesAnswerIsRefused) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  trace_lines(m.get());
  uint32_t handle = 0;
  // The first count is one past the limit, 453439 by the number in the trace line, and the last is
  // the largest 32-bit value. A refused request must leave the logger off, while the limit itself
  // is accepted further down.
  for (const uint32_t count : {ECAT_FRAME_LOGGER_MAX_COUNT + 1, 14688413u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 1, 0, count, &handle), ECAT_E_INVALIDARG);
    EXPECT_TRUE(has_line(trace_lines(m.get()), ECAT_TRACE_SEVERITY_ERROR,
                         "Frame logger: " + std::to_string(count) + " records asked, at most 453438."));
  }
  uint8_t on = 1;
  EXPECT_EQ(EcatSendSchedulerFrameLoggerIsEnabled(m.scheduler(), &on), ECAT_S_OK);
  EXPECT_EQ(on, 0);
  ASSERT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 1, 0, ECAT_FRAME_LOGGER_MAX_COUNT, &handle), ECAT_S_OK);
  EXPECT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 0, 0, 0, &handle), ECAT_S_OK);
}

// Slaves alter the source address on the way.
Responder source_altering_responder(uint16_t wkc) {
  Responder echo = wkc_responder(wkc);
  return [echo](std::vector<uint8_t>& f) {
    if (!echo(f)) return false;
    // Bytes 6 to 11 of an Ethernet frame are the source address. The echo has already built the
    // answer, so nothing else in it changes.
    std::memset(&f[6], 0xEE, 6);
    return true;
  };
}

TEST(FrameLogger, ResendAnsweredInsideTheSendGetsALinkedRecord) {
  FakeDriver driver(FakeDriver::Mode::Inline, source_altering_responder(1));
  Connected m(driver);
  // With redundancy on and automatic port selection, the answer on port 0 makes the scheduler send
  // the frame again on port 1. Here both sends and both answers take place inside the first send
  // call.
  make_redundant(m.get());
  uint32_t handle = 0;
  ASSERT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 1, 0, 256, &handle), ECAT_S_OK);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  ASSERT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, ECAT_SEND_PORT_AUTO, nullptr),
            ECAT_S_OK);
  ASSERT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0, 1}));
  _ECAT_FRAME_INFO records[8];
  uint32_t count = 0;
  ASSERT_EQ(EcatSendSchedulerGetLastLoggedFrames(m.scheduler(), 8, &count, records), ECAT_S_OK);
  ASSERT_EQ(count, 2u);
  tagEcatFrameLogRecord first{}, second{};
  std::memcpy(&first, &records[0], sizeof records[0]);
  std::memcpy(&second, &records[1], sizeof records[1]);
  const uint32_t firstSequence = first.sequence, secondSequence = second.sequence, link = first.resendSequence,
                 secondLink = second.resendSequence;
  EXPECT_EQ(firstSequence, 0u);
  EXPECT_EQ(secondSequence, 1u);
  EXPECT_EQ(link, secondSequence) << "the first record names its resend";
  EXPECT_EQ(secondLink, 0xFFFFFFFFu);
  EXPECT_EQ(first.sendPort, 0);
  EXPECT_EQ(second.sendPort, 1);
  EXPECT_EQ(second.receivePort, 1);
  const std::vector<std::vector<uint8_t>> sent = driver.sent();
  // The first answer came back with 0xEE in its source address. The resend must not carry those
  // bytes on, so the address in the second sent frame is compared with the master's own.
  EXPECT_TRUE(std::equal(sent[1].begin() + 6, sent[1].begin() + 12, m.get()->sourceMac))
      << "the resend carries the master's source address again";
  EXPECT_EQ(brd->refCount, 1u);
}

TEST(SendPath, OverdueAcyclicFrameIsResentOnTheAcyclicQueueInRedundancy) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  make_redundant(m.get());
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  // The first send gets no answer, so the resend can only come from the time-out sweep and not
  // from an answer on port 0.
  driver.drop_next(1);
  tagEcatSendWaiter* waiter = nullptr;
  ASSERT_EQ(EcatSendSchedulerSendFrame(m.scheduler(), list, 1, ECAT_SEND_PORT_AUTO, 195000000ull,
                                       ECAT_SEND_PRIORITY_USER, &waiter),
            ECAT_S_OK);
  ASSERT_NE(waiter, nullptr);
  // The queue's receive time-out is counted in master cycles, and no cycle runs in this test.
  // Moving the counter by hand makes the frame overdue without waiting.
  m.get()->cycleCounter += 10;  // past the acyclic queue's receive time-out
  // The sweep sends the overdue frame again on port 1 and the driver answers inside that send, so
  // the waiter is already complete when its result is fetched.
  EXPECT_EQ(EcatSendQueueProcessReceiveTimeouts(&m.scheduler()->acyclicQueue, m.scheduler()), ECAT_S_OK);
  uint16_t port = 0xFFFF;
  EXPECT_EQ(EcatSendSchedulerGetSendFrameResult(m.scheduler(), waiter, &port), ECAT_S_OK)
      << "the resend's answer completes the waiter";
  EXPECT_EQ(port, 1);
  EXPECT_TRUE(has_line(trace_lines(m.get()), ECAT_TRACE_SEVERITY_ERROR, "EtherCAT frame receive timeout."));
  const std::vector<std::vector<uint8_t>> sent = driver.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0, 1}));
  EXPECT_GE(sent[1][ECAT_ETHERCAT_FRAME_OFFSET + 1], ECAT_SEND_ACYCLIC_BASE) << "an acyclic frame index";
  EXPECT_EQ(brd->u.init.receivedWkc, 1);
  EXPECT_EQ(brd->refCount, 1u);
}

// An acyclic frame with automatic selection goes out on the second port even after a good answer;
// a cyclic one does so only after an error. The result stays 0x801A because the second answer has
// the wrong counter too.
TEST(SendPath, CyclicFrameIsResentInRedundancyOnlyOnError) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(0));
  Connected m(driver);
  make_redundant(m.get());
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  brd->u.init.cnt = 1;
  brd->u.init.presence |= ECAT_INITCMD_CNT;
  tagEcatCommand* list[] = {brd.get()};
  // A working-counter error: once more on the other port, then finished.
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_CYCLIC, 1, ECAT_SEND_PORT_AUTO, nullptr),
            0x801Au);
  EXPECT_EQ(driver.sent_ports(), (std::vector<uint16_t>{0, 1}));
  for (const std::vector<uint8_t>& f : driver.sent())
    EXPECT_LE(f[ECAT_ETHERCAT_FRAME_OFFSET + 1], ECAT_FRAME_INDEX_CYCLIC_LAST);
  // A good answer is not resent.
  brd->u.init.presence &= static_cast<decltype(brd->u.init.presence)>(~ECAT_INITCMD_CNT);
  // A driver keeps the responder it was built with, so good answers need a second driver. The
  // scheduler is detached before it is connected to another one.
  FakeDriver good(FakeDriver::Mode::Inline, wkc_responder(1));
  EXPECT_EQ(EcatSendSchedulerDetach(m.scheduler()), ECAT_S_OK);
  EXPECT_EQ(good.connect(m.get()), ECAT_S_OK);
  EXPECT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_CYCLIC, 1, ECAT_SEND_PORT_AUTO, nullptr),
            ECAT_S_OK);
  EXPECT_EQ(good.sent_ports(), (std::vector<uint16_t>{0}));
  // `good` is declared after the master and is destroyed before it. The master has to be back on
  // `driver` by then, as its destructor still detaches the scheduler.
  EXPECT_EQ(EcatSendSchedulerDetach(m.scheduler()), ECAT_S_OK);
  EXPECT_EQ(driver.connect(m.get()), ECAT_S_OK);
  EXPECT_EQ(brd->refCount, 1u);
}

TEST(FrameLogger, FullRingLogsNoMoreAndInFlightBlocksTheFetch) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  uint32_t handle = 0;
  ASSERT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 1, 0, 2, &handle), ECAT_S_OK);
  driver.drop_next(3);  // three frames in flight
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  // No waiter is asked for, so each call returns although its frame stays unanswered. All three
  // frames hold the same command, each with a reference of its own.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(EcatSendSchedulerSendFrame(m.scheduler(), list, 1, 0, 0, ECAT_SEND_PRIORITY_USER, nullptr), ECAT_S_OK);
  _ECAT_FRAME_INFO records[4];
  uint32_t count = 0;
  // Records of frames still in flight are not closed yet, so the fetch returns 9 and hands out
  // nothing. The sweep below finishes the frames, and only then can their records be read.
  EXPECT_EQ(EcatSendSchedulerGetLastLoggedFrames(m.scheduler(), 4, &count, records), 9u);
  EXPECT_EQ(count, 0u);
  m.get()->cycleCounter += 10;  // all three overdue
  ASSERT_EQ(EcatSendQueueProcessReceiveTimeouts(&m.scheduler()->acyclicQueue, m.scheduler()), ECAT_S_OK);
  ASSERT_EQ(EcatSendSchedulerGetLastLoggedFrames(m.scheduler(), 4, &count, records), ECAT_S_OK);
  EXPECT_EQ(count, 2u) << "the third frame found the ring full";
  EXPECT_EQ(brd->refCount, 1u);
  EXPECT_EQ(EcatSendSchedulerEnableFrameLogger(m.scheduler(), 0, 0, 0, &handle), ECAT_S_OK);
}

TEST(DataLogging, EverySentAndReceivedFrameIsASlot) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  std::vector<uint8_t> buffer(64 * ECAT_DATALOG_SLOT_SIZE);
  // 1000 bytes are too few, while the 1600 bytes of the one-slot test below are accepted.
  EXPECT_EQ(EcatMasterStartDatalogging(m.get(), buffer.data(), 1000, 0), ECAT_E_INVALIDARG);
  ASSERT_EQ(EcatMasterStartDatalogging(m.get(), buffer.data(), static_cast<uint32_t>(buffer.size()), 0), ECAT_S_OK);
  EXPECT_EQ(EcatMasterStartDatalogging(m.get(), buffer.data(), static_cast<uint32_t>(buffer.size()), 0), ECAT_E_BUSY);
  uint8_t started = 0;
  EXPECT_EQ(EcatMasterIsDataloggingStarted(m.get(), &started), ECAT_S_OK);
  EXPECT_EQ(started, 1);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  ASSERT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), ECAT_S_OK);
  const size_t n = driver.sent()[0].size();
  // A slot holds an 8-byte time, a 16-bit length, the n frame bytes and four trailing bytes, which
  // the length includes. For a 60-byte frame the length is 64, the spare byte sits at 70, the
  // direction at 71 and the last word at 72.
  for (int slot = 0; slot < 2; ++slot) {
    const uint8_t* s = buffer.data() + slot * ECAT_DATALOG_SLOT_SIZE;
    uint64_t time = 0;
    std::memcpy(&time, s, 8);
    EXPECT_NE(time, 0u);
    EXPECT_EQ(read_le16(s + 8), n + 4);
    EXPECT_EQ(s[10 + n], 0) << "the spare byte is written, not left stale";
    EXPECT_EQ(s[11 + n], slot == 0 ? 0 : 1) << "sent, then received";
    EXPECT_EQ(read_le16(s + 12 + n), 0);
  }
  // One exchange fills two slots, so the third must still have time 0, the mark of a free slot.
  // The variable starts at 1 so that the 0 has to come from the buffer.
  uint64_t third = 1;
  std::memcpy(&third, buffer.data() + 2 * ECAT_DATALOG_SLOT_SIZE, 8);
  EXPECT_EQ(third, 0u);
  EXPECT_EQ(EcatMasterStopDatalogging(m.get()), ECAT_S_OK);
  EXPECT_EQ(EcatMasterStopDatalogging(m.get()), ECAT_E_INVALIDARG);
}

// Three exchanges make six records, and with room for one slot each overwrites the one before at
// offset 0. The last is an answer, so its direction byte is 1. Although the buffer wraps again and
// again, the overflow line may appear once only.
TEST(DataLogging, OneSlotBufferWritesEveryRecordAtZeroAndReportsOverflowOnce) {
  FakeDriver driver(FakeDriver::Mode::Inline, wkc_responder(1));
  Connected m(driver);
  std::vector<uint8_t> buffer(1600);
  ASSERT_EQ(EcatMasterStartDatalogging(m.get(), buffer.data(), 1600, 0), ECAT_S_OK);
  CommandPtr brd = acyclic(ECAT_CMD_BRD, 0, 0, 2);
  tagEcatCommand* list[] = {brd.get()};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(EcatMasterSendFrame(m.get(), list, 1, ECAT_SEND_PRIORITY_USER, 1, 0, nullptr), ECAT_S_OK);
  EXPECT_EQ(buffer[11 + driver.sent()[0].size()], 1) << "the last record, an answer, sits at offset 0";
  int overflow = 0;
  for (const std::string& line : trace_lines(m.get()))
    overflow += line.find("Data logger: buffer overflow detected.") != std::string::npos;
  EXPECT_EQ(overflow, 1);
}

// A clock that stands at 0 and whose sleeps return at once. Time never moves on under it, so it
// suits direct logging calls but not an exchange that waits for a time-out.
class StoppedClock final : public ravn::osal::Clock {
 public:
  uint64_t monotonic_ns() override { return 0; }
  void sleep_ns(uint64_t) override {}
};

TEST(DataLogging, FrameLoggedAtTimeZeroIsNotTakenForAFreeSlot) {
  MasterPtr master = make_master();
  tagEcatSendScheduler* scheduler = &master->sendScheduler;
  // Filled with 0xEE so that a trailing byte the logger fails to write shows up. The first slot's
  // time is then cleared, which marks that slot as free.
  std::vector<uint8_t> buffer(4 * ECAT_DATALOG_SLOT_SIZE, 0xEE);
  std::memset(buffer.data(), 0, 8);
  const std::vector<uint8_t> frame = ethernet_frame({Datagram{ECAT_CMD_BRD, 0x80, 0, std::vector<uint8_t>(2), 0}});
  const size_t n = frame.size();
  StoppedClock clock;
  // Replaces the clock for the rest of the scope. It is declared after the clock it refers to and
  // so ends before it.
  ravn::osal::ScopedClock use(clock);
  for (const uint8_t source : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(int{source});
    ASSERT_EQ(EcatSendSchedulerStartDataLogging(scheduler, buffer.data(), static_cast<uint32_t>(buffer.size()), source),
              ECAT_S_OK);
    ASSERT_EQ(EcatSendSchedulerDataLogging(scheduler, frame.data(), static_cast<uint16_t>(n), 1, 1), ECAT_S_OK);
    uint64_t time = 0;
    std::memcpy(&time, buffer.data(), 8);
    // The clock reads 0, but a stored 0 would make the filled slot look free, so the logger writes
    // 1 instead.
    EXPECT_EQ(time, 1u) << "time 0 would mark the slot free";
    EXPECT_EQ(buffer[10 + n], 0);
    EXPECT_EQ(buffer[11 + n], 0) << "sent";
    EXPECT_EQ(read_le16(buffer.data() + 12 + n), 1);
    ASSERT_EQ(EcatSendSchedulerStopDataLogging(scheduler), ECAT_S_OK);
  }
  // Logging was stopped at the end of the loop, so a direct call now fails instead of writing to
  // the buffer.
  EXPECT_EQ(EcatSendSchedulerDataLogging(scheduler, frame.data(), static_cast<uint16_t>(n), 1, 1), ECAT_E_FAIL)
      << "not started";
}

}  // namespace send_path_test
}  // namespace
}  // namespace ravn::test
