// The EoE engine: fragments built to the room, confirmation, the retry
// counter, relayed fragments, the ring's limits and the init data.
#include <gtest/gtest.h>

#include "tests/eoe_support.h"

namespace ravn::test {
namespace {
namespace eoe_engine_test {

constexpr uint16_t kE = ECAT_TRACE_SEVERITY_ERROR;
constexpr uint16_t kT = ECAT_TRACE_SEVERITY_TRACE;

TEST(EoEBuild, FramesAreCutToTheRoomAndCountTheirFragments) {
  struct Piece {
    uint16_t data;
    uint16_t fragment;
    uint16_t units;
    bool last;
  };
  struct Case {
    uint16_t frame;
    uint16_t room;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {1500, 1000, {{992, 0, 47, false}, {508, 1, 31, true}}},
      {200, 100, {{96, 0, 7, false}, {96, 1, 3, false}, {8, 2, 6, true}}},
      {96, 100, {{96, 0, 3, true}}},  // exactly the room
      {1536, 1540, {{1536, 0, 48, true}}},
  };
  for (const Case& c : cases) {
    EoEMaster m;
    tagEcatSlave* s = m.add();
    const Bytes frame = ethernet(mac_of(1), mac_of(2), c.frame);
    ASSERT_EQ(EcatEoeAddEthernetFrame(eoe_of(s), 0, c.frame, frame.data(), 3), ECAT_S_OK);
    EXPECT_EQ(EcatMailboxEoEGetPriority(eoe_of(s)), 254);
    size_t sent = 0;
    for (const Piece& p : c.pieces) {
      const Bytes t = build(eoe_of(s), c.room);
      ASSERT_EQ(t.size(), 4u + p.data) << c.frame << "/" << c.room;
      const EoEHeader h = decode(t);
      EXPECT_EQ(h.type, 0);
      EXPECT_EQ(h.port, 3);
      EXPECT_EQ(h.fragment, p.fragment);
      EXPECT_EQ(h.units, p.units);
      EXPECT_EQ(h.last, p.last);
      EXPECT_EQ(h.frameNo, 1) << "the engine's first frame";
      EXPECT_EQ(t[1] & 0x06, 0) << "no time stamps";
      EXPECT_TRUE(std::equal(t.begin() + 4, t.end(), frame.begin() + static_cast<long>(sent)));
      sent += p.data;
      confirm(eoe_of(s), t);
    }
    EXPECT_EQ(EcatMailboxEoEGetPriority(eoe_of(s)), 255) << "the last confirmation drops the frame";
    EXPECT_TRUE(build(eoe_of(s), c.room).empty());
  }
}

TEST(EoEBuild, OnlyTheFrameNumbersLowFourBitsTravel) {
  EoEMaster m;
  tagEcatSlave* s = m.add();
  eoe_of(s)->frameCounter = 0x1E;
  const Bytes frame = ethernet(mac_of(1), mac_of(2), 60);
  for (uint16_t expected : {0xF, 0x0, 0x1}) {
    ASSERT_EQ(EcatEoeAddEthernetFrame(eoe_of(s), 0, 60, frame.data(), 0), ECAT_S_OK);
    const Bytes t = build(eoe_of(s), 128);
    EXPECT_EQ(decode(t).frameNo, expected);
    confirm(eoe_of(s), t);
  }
}

TEST(EoEBuild, AnUnconfirmedFragmentIsBuilt29TimesThenDropped) {
  EoEMaster m;
  tagEcatSlave* s = m.add();
  const Bytes first = ethernet(mac_of(1), mac_of(2), 60, 1);
  const Bytes second = ethernet(mac_of(1), mac_of(2), 70, 2);
  ASSERT_EQ(EcatEoeAddEthernetFrame(eoe_of(s), 0, 60, first.data(), 0), ECAT_S_OK);
  ASSERT_EQ(EcatEoeAddEthernetFrame(eoe_of(s), 0, 70, second.data(), 0), ECAT_S_OK);
  m.lines();
  for (int i = 0; i < 29; ++i) ASSERT_EQ(build(eoe_of(s), 128).size(), 64u) << i;
  EXPECT_TRUE(m.lines().empty());
  EXPECT_EQ(build(eoe_of(s), 128).size(), 74u) << "the next frame";
  EXPECT_TRUE(has_line(m.lines(), kT, "Slave: 0: EoE: RetryCount exceeded"));
}

// A room below 36 bytes holds no 32-byte step: a frame that does not fit
// whole is dropped, not cut into empty fragments.
TEST(EoEBuild, ARoomWithoutOneStepDropsAFrameThatDoesNotFitWhole) {
  EoEMaster m;
  tagEcatSlave* s = m.add();
  const Bytes big = ethernet(mac_of(1), mac_of(2), 100);
  const Bytes small = ethernet(mac_of(1), mac_of(2), 31);
  ASSERT_EQ(EcatEoeAddEthernetFrame(eoe_of(s), 0, 100, big.data(), 0), ECAT_S_OK);
  ASSERT_EQ(EcatEoeAddEthernetFrame(eoe_of(s), 0, 31, small.data(), 0), ECAT_S_OK);
  m.lines();
  const Bytes t = build(eoe_of(s), 35);
  EXPECT_EQ(t.size(), 35u) << "the small frame, whole";
  EXPECT_TRUE(has_line(m.lines(), kT, "Slave: 0: EoE: RetryCount exceeded"));
}

TEST(EoEBuild, ARelayedFragmentGoesAsStoredWithItsFrameNumberRewritten) {
  EoEMaster m;
  tagEcatSlave* s = m.add();
  const Bytes data = ethernet(mac_of(1), mac_of(2), 96);
  const Bytes stored = eoe_telegram({0, 5, false, 0, 10, 3}, data);
  ASSERT_EQ(EcatEoeAddEthernetFragment(eoe_of(s), static_cast<uint16_t>(stored.size()), stored.data(), 0x19),
            ECAT_S_OK);
  Bytes expected = stored;
  expected[3] = static_cast<uint8_t>((expected[3] & 0x0F) | 0x90);
  EXPECT_EQ(build(eoe_of(s), 128), expected);
  confirm(eoe_of(s), expected);
  EXPECT_EQ(EcatMailboxEoEGetPriority(eoe_of(s)), 255) << "one confirmation sends it";

  // A stored telegram larger than the room is never cut.
  ASSERT_EQ(EcatEoeAddEthernetFragment(eoe_of(s), static_cast<uint16_t>(stored.size()), stored.data(), 1), ECAT_S_OK);
  EXPECT_TRUE(build(eoe_of(s), 64).empty());
}

TEST(EoEQueue, TheRingsLimitsAndGuards) {
  EoEMaster m;
  tagEcatSlave* s = m.add();
  const Bytes frame = ethernet(mac_of(1), mac_of(2), 1537);
  void* e = eoe_of(s);
  EXPECT_EQ(EcatEoeAddEthernetFrame(e, 0, 1537, frame.data(), 0), ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(EcatEoeAddEthernetFrame(e, 0, 10, nullptr, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatEoeAddEthernetFrame(nullptr, 0, 10, frame.data(), 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatEoeAddEthernetFragment(e, 1537, frame.data(), 0), ECAT_E_BUFFER_SIZE);
  for (int i = 0; i < 63; ++i) ASSERT_EQ(EcatEoeAddEthernetFrame(e, 0, 1536, frame.data(), 0), ECAT_S_OK) << i;
  EXPECT_EQ(EcatEoeAddEthernetFrame(e, 0, 60, frame.data(), 0), ECAT_E_OUTOFMEMORY) << "the 64th";
  m.lines();
  EXPECT_EQ(EcatEoeAddEthernetFragment(e, 64, frame.data(), 0), ECAT_E_OUTOFMEMORY);
  EXPECT_TRUE(has_line(m.lines(), kE, "Slave: 0: EoE: Can't add fragment"));
  // A forced time-out pass (a stop, a close) drops every frame; an unforced
  // one nothing.
  EXPECT_EQ(EcatMailboxEoEProcessTimeoutFrames(e, 0), ECAT_S_OK);
  EXPECT_EQ(EcatEoeAddEthernetFrame(e, 0, 60, frame.data(), 0), ECAT_E_OUTOFMEMORY);
  EXPECT_EQ(EcatMailboxEoEProcessTimeoutFrames(e, 1), ECAT_S_OK);
  EXPECT_EQ(EcatMailboxEoEGetPriority(e), 255) << "empty";
  for (int i = 0; i < 63; ++i) ASSERT_EQ(EcatEoeAddEthernetFrame(e, 0, 60, frame.data(), 0), ECAT_S_OK) << i;
}

// Every frame lost on its way is counted and leaves a line: a full send
// ring, exhausted retries, a close with frames queued, a fragment out of
// place from the slave.
TEST(EoEQueue, EveryDroppedFrameIsCountedAndTraced) {
  EoEMaster m;
  tagEcatSlave* s = m.add();
  tagEcatMailboxEoE* e = eoe_of(s);
  const Bytes frame = ethernet(mac_of(1), mac_of(2), 60);
  for (int i = 0; i < 63; ++i) ASSERT_EQ(EcatEoeAddEthernetFrame(e, 0, 60, frame.data(), 0), ECAT_S_OK) << i;
  m.lines();
  EXPECT_EQ(EcatEoeAddEthernetFrame(e, 0, 60, frame.data(), 0), ECAT_E_OUTOFMEMORY);
  EXPECT_EQ(e->droppedFrames, 1u);
  EXPECT_TRUE(has_line(m.lines(), kE, "Slave: 0: EoE: Frame dropped, the send ring is full (1 dropped)."));

  for (int i = 0; i < 29; ++i) ASSERT_FALSE(build(e, 128).empty()) << i;
  build(e, 128);  // the first frame's retries are spent: the second goes
  EXPECT_EQ(e->droppedFrames, 2u);
  EXPECT_TRUE(has_line(m.lines(), kE, "Slave: 0: EoE: Frame dropped, retries exhausted (2 dropped)."));

  EXPECT_EQ(EcatMailboxEoEProcessTimeoutFrames(e, 1), ECAT_S_OK);
  EXPECT_EQ(e->droppedFrames, 2u + 62u) << "the close drops the 62 left";
  EXPECT_TRUE(has_line(m.lines(), kE, "Slave: 0: EoE: Frame dropped, the mailbox closed (64 dropped)."));

  // From the slave: a first fragment, then one whose offset skips a piece.
  const Bytes big = ethernet(mac_of(3), mac_of(4), 200);
  const Bytes head(big.begin(), big.begin() + 64), tail(big.begin() + 128, big.end());
  ASSERT_EQ(from_slave(e, eoe_telegram({0, 0, false, 0, 7, 2}, head)), ECAT_S_OK);
  EXPECT_EQ(from_slave(e, eoe_telegram({0, 0, true, 2, 4, 2}, tail)), ECAT_E_FAIL);
  EXPECT_EQ(e->droppedFrames, 65u);
  EXPECT_TRUE(has_line(m.lines(), kE, "Slave: 0: EoE: Wrong fragmet offset 4 2"));
}

// A stop's forced pass in the middle of a frame's fragments, both ways: the
// frame going out is dropped and counted, none of it goes on and the next
// frame starts at its first fragment; the frame coming in is dropped and
// counted, and a later fragment of it completes nothing.
TEST(EoEQueue, AForcedPassDropsAFrameInTheMiddleOfItsFragmentsBothWays) {
  EoEMaster m;
  tagEcatSlave* s = m.add();
  tagEcatMailboxEoE* e = eoe_of(s);
  const Bytes frame = ethernet(mac_of(1), mac_of(2), 200);
  ASSERT_EQ(EcatEoeAddEthernetFrame(e, 0, 200, frame.data(), 0), ECAT_S_OK);
  const Bytes first = build(e, 100);
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(decode(first).last);
  confirm(e, first);
  const Bytes big = ethernet(mac_of(3), mac_of(4), 200);
  ASSERT_EQ(from_slave(e, eoe_telegram({0, 0, false, 0, 7, 2}, Bytes(big.begin(), big.begin() + 96))), ECAT_S_OK);
  m.lines();
  EXPECT_EQ(EcatMailboxEoEProcessTimeoutFrames(e, 1), ECAT_S_OK);
  EXPECT_EQ(e->droppedFrames, 2u) << "the frame out and the frame in";
  EXPECT_TRUE(has_line(m.lines(), kE, "Slave: 0: EoE: Frame dropped, the mailbox closed (2 dropped)."));
  EXPECT_EQ(EcatMailboxEoEGetPriority(e), 255);
  EXPECT_TRUE(build(e, 100).empty()) << "nothing more of it goes to the slave";
  EXPECT_EQ(from_slave(e, eoe_telegram({0, 0, true, 1, 3, 2}, Bytes(big.begin() + 96, big.end()))), ECAT_E_FAIL)
      << "its rest completes no frame";
  ASSERT_EQ(EcatEoeAddEthernetFrame(e, 0, 60, frame.data(), 0), ECAT_S_OK);
  const Bytes next = build(e, 100);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(decode(next).fragment, 0) << "the next frame from its start";
  EXPECT_TRUE(decode(next).last);
}

TEST(EoEQueue, FragmentsNeedAnOpenMailboxAndNothingIsQueuedInBootstrap) {
  EoEMaster m;
  tagEcatSlave* closed = m.add(128, 128, false);
  const Bytes t = eoe_telegram({}, ethernet(mac_of(1), mac_of(2), 60));
  EXPECT_EQ(EcatEoeAddEthernetFragment(eoe_of(closed), static_cast<uint16_t>(t.size()), t.data(), 0),
            ECAT_E_TRANSITION_FORBIDDEN);

  tagEcatSlave* s = m.add();
  s->mailbox->bootstrapActive = 1;  // as the switch to the bootstrap areas leaves it
  EXPECT_EQ(EcatEoeAddEthernetFrame(eoe_of(s), 0, 60, t.data(), 0), ECAT_E_INVALID_SLAVE_STATE);
  EXPECT_EQ(EcatEoeAddEthernetFragment(eoe_of(s), static_cast<uint16_t>(t.size()), t.data(), 0),
            ECAT_E_INVALID_SLAVE_STATE);
}

// Init commands count as done when their telegram is confirmed: the
// mailbox opens then, whatever the slave answers later.
TEST(EoEQueue, TheLastConfirmedInitFrameOpensTheMailbox) {
  EoEMaster m;
  tagEcatSlave* s = m.add();
  ASSERT_EQ(EcatMailboxSetState(s->mailbox, ECAT_MAILBOX_STATE_INIT_WORK), 0);
  Bytes request(58, 0);
  request[0] = 0x03;
  ASSERT_EQ(EcatMailBoxEoEAddInitData(eoe_of(s), 2, 58, request.data()), ECAT_S_OK);
  EXPECT_EQ(EcatMailBoxEoEIsInitData(eoe_of(s)), 1);
  const Bytes t = build(eoe_of(s), 122);
  ASSERT_EQ(t.size(), 62u);
  EXPECT_EQ(decode(t).type, 2);
  EXPECT_EQ(decode(t).port, 0);
  EXPECT_EQ(EcatMailboxGetState(s->mailbox), ECAT_MAILBOX_STATE_INIT_WORK);
  confirm(eoe_of(s), t);
  EXPECT_EQ(EcatMailboxGetState(s->mailbox), ECAT_MAILBOX_STATE_OPEN);
  EXPECT_EQ(EcatMailBoxEoEIsInitData(eoe_of(s)), 0);
  // A failed answer is only recorded.
  m.lines();
  EXPECT_EQ(from_slave(eoe_of(s), eoe_telegram({3, 0, true, 5, 0, 0}, {})), ECAT_S_OK);
  EXPECT_TRUE(has_line(m.lines(), kE, "Slave: 0: EoE: IP settings error response 5."));
  EXPECT_EQ(EcatMailboxGetState(s->mailbox), ECAT_MAILBOX_STATE_OPEN);
}

}  // namespace eoe_engine_test
}  // namespace
}  // namespace ravn::test
