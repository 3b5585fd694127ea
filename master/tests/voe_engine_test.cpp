// The VoE engine: the telegram it builds, the ring's limits, confirmation
// and reception through the callback, and the deadlines across the 32-bit
// millisecond wrap.
#include <gtest/gtest.h>

#include <vector>

#include "osal/osal_clock.h"
#include "tests/foe_support.h"

namespace {
namespace voe_engine_test {

using namespace ravn::test;
using ravn::osal::ManualClock;
using ravn::osal::ScopedClock;

// Drives the VoE engine of a mailbox through a rig and checks both the bytes it writes and the
// notifications it gives back. The tests queue telegrams, then run rig.pass() or one of the
// timeout calls, which confirm, resend or drop the entry at the head. The callback takes nothing
// but the notification, so record() reaches its results through the static list behind seen().
// Confirmations of queued writes arrive there with direction 1, received telegrams with direction
// 0.
struct Seen {
  uint16_t fixedAddress;
  uint32_t vendorId;
  uint16_t vendorType;
  uint64_t user;
  uint32_t direction;
  std::vector<uint8_t> data;
  EcatResult result;
};
std::vector<Seen>& seen() {
  static std::vector<Seen> s;
  return s;
}
void record(tagEcatVoENotification* n) {
  // The bytes are copied into a vector, so a stored entry stays valid however long the
  // notification's own buffer lives.
  const uint8_t* d = n->data;
  seen().push_back(Seen{n->fixedAddress, n->vendorId, n->vendorType, n->user, n->direction,
                        std::vector<uint8_t>(d, d + n->length), n->result});
}

struct VoE : ::testing::Test {
  // The rig is built anew for each test, but the static list outlives them all and would carry
  // entries over.
  void SetUp() override { seen().clear(); }
  FoERig rig;
};

TEST_F(VoE, TheTelegramIsVendorIdTypeAndDataAndItsConfirmationReachesTheCallback) {
  ASSERT_EQ(EcatMailboxVoESetCallBackHandler(rig.voe, record), ECAT_S_OK);
  const uint8_t data[4] = {0xA, 0xB, 0xC, 0xD};
  // The answer is 7 while a callback is set and ECAT_S_OK without one. The user value needs all 64
  // bits, so a cut to 32 would show in the confirmation.
  ASSERT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 2, 1, 0x1122334455667788ull, 4, data, 0), 7u);
  // 254 while an entry waits, 255 once the queue is empty again.
  EXPECT_EQ(EcatMailboxVoEGetPriority(rig.voe), 254);
  const auto p = rig.pass();
  // The mailbox header's length counts 4 bytes of vendor id, 2 of vendor type and 4 of data, not
  // the header itself.
  EXPECT_EQ(p.written[0], 10);
  EXPECT_EQ(p.written[5] & 0x0F, ECAT_MAILBOX_TYPE_VOE);
  // Vendor id and type go out low byte first: 2 becomes 2, 0, 0, 0 and 1 becomes 1, 0.
  EXPECT_EQ(p.body(), (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0xA, 0xB, 0xC, 0xD}));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].direction, 1u);
  EXPECT_EQ(seen()[0].user, 0x1122334455667788ull);
  EXPECT_EQ(seen()[0].result, 0u);
  EXPECT_EQ(seen()[0].data, std::vector<uint8_t>(data, data + 4));
  EXPECT_EQ(EcatMailboxVoEGetPriority(rig.voe), 255);
}

TEST_F(VoE, AnUnconfirmedWriteIsSentAgain) {
  const uint8_t data[2] = {1, 2};
  ASSERT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 5, 6, 0, 2, data, 0), ECAT_S_OK) << "no callback: 0";
  // The second argument 0 leaves the write unconfirmed, so the entry keeps its place and the next
  // pass sends the same body.
  const auto first = rig.pass({}, 0);
  const auto again = rig.pass();
  EXPECT_EQ(again.body(), first.body());
  EXPECT_EQ(EcatMailboxVoEGetPriority(rig.voe), 255);
}

TEST_F(VoE, QueueingLimits) {
  const std::vector<uint8_t> data(200, 1);
  // A 128-byte area less 6 bytes of mailbox header and 6 of vendor id and type leaves 116 for
  // data; 117 is refused.
  const uint16_t limit = 128 - 12;
  EXPECT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, 0, limit + 1, data.data(), 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, 0, 1, nullptr, 0), ECAT_E_INVALIDARG);
  // A negative timeout is refused, while 0 and INT32_MAX are accepted below.
  EXPECT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, 0, 1, data.data(), -1), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, 0, 1, data.data(), INT32_MIN), ECAT_E_INVALIDARG);
  // Fifteen entries fit and the sixteenth is refused. The longest goes in first, so it is the one
  // the pass below writes.
  for (int i = 0; i < 15; ++i)
    ASSERT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, 0, i == 0 ? limit : 1, data.data(), INT32_MAX), ECAT_S_OK);
  EXPECT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, 0, 1, data.data(), 0), ECAT_E_OUTOFMEMORY);
  EXPECT_EQ(rig.pass().written.size(), 128u) << "the longest telegram fills the area";
  EXPECT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, 0, 1, data.data(), 0), ECAT_S_OK) << "a place came free";
}

TEST_F(VoE, QueueingNeedsAnOpenMailboxOutsideBootstrap) {
  const uint8_t b = 0;
  EcatSlaveSetState(rig.slave, ECAT_STATE_INIT);
  EXPECT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, 0, 1, &b, 0), ECAT_E_INVALID_SLAVE_STATE);
  // Back in a state that allows queueing, so the next refusal can only come from the bootstrap
  // flag.
  MailboxMaster::preop(rig.slave);
  rig.mb->bootstrapActive = 1;
  EXPECT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, 0, 1, &b, 0), ECAT_E_INVALID_SLAVE_STATE);
  rig.mb->bootstrapActive = 0;
}

TEST_F(VoE, ReceivedTelegramsGoToTheCallbackFromSevenBytesOn) {
  // Without a callback: ignored, no line.
  ravn::mailbox::set_read_event(rig.mb);
  rig.pass({1, 0, 0, 0, 2, 0}, 1, ECAT_MAILBOX_TYPE_VOE);
  EXPECT_EQ(lines_with(rig.master(), "VoE:"), 0u);
  ASSERT_EQ(EcatMailboxVoESetCallBackHandler(rig.voe, record), ECAT_S_OK);
  ravn::mailbox::set_read_event(rig.mb);
  // Six bytes hold just the vendor id and type. With a callback set, the missing data byte brings
  // an error line instead of a notification.
  rig.pass({1, 0, 0, 0, 2, 0}, 1, ECAT_MAILBOX_TYPE_VOE);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(lines_with(rig.master(), "VoE: Wrong data size. Slave 4097(fix address)"), 1u);
  ravn::mailbox::set_read_event(rig.mb);
  // Seven bytes are the shortest telegram delivered: 78 56 34 12 reads as 0x12345678, CD AB as
  // 0xABCD, and 0x42 is left as data.
  rig.pass({0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 0x42}, 1, ECAT_MAILBOX_TYPE_VOE);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].fixedAddress, 0x1001);
  EXPECT_EQ(seen()[0].vendorId, 0x12345678u);
  EXPECT_EQ(seen()[0].vendorType, 0xABCD);
  EXPECT_EQ(seen()[0].direction, 0u);
  EXPECT_EQ(seen()[0].user, 0u);
  EXPECT_EQ(seen()[0].data, std::vector<uint8_t>{0x42});
}

TEST_F(VoE, DeadlinesRunFromTheHeadAndHoldAcrossTheClockWrap) {
  // The clock counts nanoseconds and starts 30 ms before the 32-bit millisecond count wraps, so a
  // 50 ms deadline falls 20 ms after the wrap.
  ManualClock clock{((uint64_t{1} << 32) - 30) * 1'000'000};
  ScopedClock scoped(clock);
  ASSERT_EQ(EcatMailboxVoESetCallBackHandler(rig.voe, record), ECAT_S_OK);
  const uint8_t b = 7;
  ASSERT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, 11, 1, &b, 50), 7u);
  ASSERT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, 12, 1, &b, 50), 7u);
  // Exactly 50 ms have passed; an entry expires only when more than its timeout has gone by.
  clock.advance(uint64_t{50} * 1'000'000);
  EXPECT_EQ(EcatMailboxVoERemoveTimeoutData(rig.voe), ECAT_S_OK);
  EXPECT_TRUE(seen().empty()) << "not yet past";
  clock.advance(1'000'000);
  EXPECT_EQ(EcatMailboxVoERemoveTimeoutData(rig.voe), ECAT_S_OK);
  // Both entries were queued at the same moment with the same timeout, yet just the head is
  // removed.
  ASSERT_EQ(seen().size(), 1u) << "one entry per call";
  EXPECT_EQ(seen()[0].user, 11u);
  EXPECT_EQ(seen()[0].result, ECAT_E_TIMEOUT);
  EXPECT_EQ(lines_with(rig.master(), "Remove timeout VoE data. Slave 4097(fix address)"), 1u);
  // The second one's deadline started when it reached the head.
  clock.advance(uint64_t{49} * 1'000'000);
  // The second entry became head at 51 ms. Now, at 100 ms, it has waited 49; the next step brings
  // it to 51, past its 50.
  EcatMailboxVoERemoveTimeoutData(rig.voe);
  EXPECT_EQ(seen().size(), 1u);
  clock.advance(uint64_t{2} * 1'000'000);
  EcatMailboxVoERemoveTimeoutData(rig.voe);
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(VoE, AForcedPassConfirmsEveryEntryAndDestroyConfirmsNone) {
  ASSERT_EQ(EcatMailboxVoESetCallBackHandler(rig.voe, record), ECAT_S_OK);
  const uint8_t b = 7;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(EcatMailBoxVoEAddWriteData(rig.voe, 1, 1, i, 1, &b, 0), 7u);
  // The first one out, its write not confirmed; the others queued.
  const auto out = rig.pass({}, 0);
  ASSERT_FALSE(out.written.empty());
  EXPECT_TRUE(seen().empty());
  // The 1 forces removal: the entry already sent and the two still queued are confirmed as timed
  // out, although their timeout of 0 sets no deadline.
  EXPECT_EQ(EcatMailboxVoEProcessTimeoutData(rig.voe, 1), ECAT_S_OK);
  ASSERT_EQ(seen().size(), 3u);
  for (const Seen& s : seen()) EXPECT_EQ(s.result, ECAT_E_TIMEOUT);
  EXPECT_EQ(lines_with(rig.master(), "Forced remove VoE data: Slave 4097(fix address)"), 3u);
  EXPECT_EQ(EcatMailboxVoEGetPriority(rig.voe), 255);
  EXPECT_TRUE(rig.pass().written.empty()) << "nothing more goes to the slave";
  seen().clear();
  tagEcatMailboxVoE* other = EcatMailboxVoECreate();
  ASSERT_NE(other, nullptr);
  EcatMailboxVoESetOwner(other, rig.mb);
  EcatMailboxVoESetCallBackHandler(other, record);
  // The 7 shows that this engine has its callback, so the empty list after the destroy means the
  // entry was dropped silently.
  ASSERT_EQ(EcatMailBoxVoEAddWriteData(other, 1, 1, 0, 1, &b, 0), 7u);
  EcatMailboxVoEDestroy(other);
  EXPECT_TRUE(seen().empty());
}

TEST_F(VoE, MessagesGoUnderTheCoELocation) {
  ASSERT_EQ(EcatMailboxVoESetCallBackHandler(rig.voe, record), ECAT_S_OK);
  ravn::mailbox::set_read_event(rig.mb);
  rig.pass({1, 0, 0, 0, 2, 0}, 1, ECAT_MAILBOX_TYPE_VOE);
  bool found = false;
  // rfind with position 0 matches only at the start of a line, so the location must stand in the
  // prefix of the VoE message itself.
  for (const std::string& line : trace_lines(rig.master()))
    found = found || (line.find("VoE: Wrong") != std::string::npos &&
                      line.rfind("4/" + std::to_string(ECAT_TRACE_LOCATION_COE) + " ", 0) == 0);
  EXPECT_TRUE(found);
}

}  // namespace voe_engine_test
}  // namespace
