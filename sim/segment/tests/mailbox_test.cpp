// The mailbox sync managers as a master drives them: SM0 takes one request at
// a time, SM1 gives each reply once, the counters, the repeat handshake, the
// error reply, pushed replies, and the faults tests use.
#include <gtest/gtest.h>

#include "frame_builder.h"
#include "ravnsim/segment/mailbox.h"
#include "ravnsim/segment/registers.h"

using namespace segtest;
using namespace ravnsim::segment;
using namespace ravnsim::slaves;

namespace {
namespace mailbox_test {

constexpr uint16_t kStation = 0x1001;
// SM1's area starts where SM0's ends: 0x1000 plus 128 bytes is 0x1080. The numbers repeat the
// addresses and sizes in the JSON that bench parses, so a change here has to be made there as
// well.
constexpr uint16_t kOut = 0x1000, kIn = 0x1080, kSize = 128;

// Gives each test one slave that is already in PREOP. The order matters: the station address comes
// first because everything after it is addressed by kStation, and both sync managers are set up
// before the state change is asked for.
struct bench {
  // The driver is built on *seg, so seg is declared first: members are destroyed in reverse order
  // and the driver goes before the segment.
  std::unique_ptr<segment> seg;
  std::unique_ptr<driver> d;

  bench() {
    std::string error;
    const auto bus = parse_json(R"({"slaves":[{"name":"mbx","mailbox":{"out_start":"0x1000",
        "out_size":128,"in_start":"0x1080","in_size":128,"protocols":["CoE"]}}]})", &error);
    EXPECT_TRUE(bus) << error;
    seg = segment::create(*bus, &error);
    EXPECT_TRUE(seg) << error;
    d = std::make_unique<driver>(driver{*seg});
    // Addressed by position 0, since the station address used by the later datagrams is only set
    // here.
    d->one(phys(APWR, 0, reg::STATION_ADDRESS, le16(kStation)));
    d->one(phys(FPWR, kStation, reg::SM0, sm_record(kOut, kSize, 0x26)));
    d->one(phys(FPWR, kStation, reg::SM0 + 8, sm_record(kIn, kSize, 0x22)));
    d->one(phys(FPWR, kStation, reg::AL_CONTROL, le16(AL_PREOP)));
    // The state request and the state reached are separate registers, so the bench waits for
    // AL_STATUS to show PREOP instead of relying on the write.
    EXPECT_TRUE(d->until16(phys_read(FPRD, kStation, reg::AL_STATUS, 2), AL_PREOP, 3));
  }

  // A request as the master writes it: the whole SM0 area.
  static datagram request(uint8_t type, uint8_t counter, std::vector<uint8_t> data,
                          uint16_t length_field = 0xFFFF) {
    // 0xFFFF means that the length field tells the truth. Another value goes into the header as
    // given, which lets a test announce a length that does not match its data.
    const uint16_t length = length_field == 0xFFFF ? uint16_t(data.size()) : length_field;
    // The six header bytes: the length with its low byte first, three zeros, then the type in the
    // low four bits and the counter in the high four. Counter 2 adds 0x20 to the type.
    std::vector<uint8_t> area = {uint8_t(length), uint8_t(length >> 8), 0, 0, 0,
                                 uint8_t(type | counter << 4)};
    area.insert(area.end(), data.begin(), data.end());
    // Pads with zeros to the full area. It would also cut: data of more than 122 bytes plus the 6
    // header bytes would lose its end.
    area.resize(kSize, 0);
    return phys(FPWR, kStation, kOut, area);
  }
  // Reads the whole area in one datagram. A working counter of 0 is how the tests see that SM1
  // held nothing.
  datagram read_sm1() { return d->one(phys_read(FPRD, kStation, kIn, kSize)); }
  // Sync manager records are 8 bytes apart and the status is byte 5 of each, so n = 1 reads
  // 0x080D. Bit 0x08 there says that the mailbox is full.
  uint8_t sm_status(unsigned n) { return d->one(phys_read(FPRD, kStation, reg::SM0 + 8 * n + 5, 1)).data[0]; }
};

// The whole message a reply area holds: header and data.
std::vector<uint8_t> message(const datagram &a) {
  // An area too short for a header gives an empty message, so the length bytes below are not read
  // past the end.
  if (a.data.size() < mailbox::HEADER) return {};
  const size_t n = mailbox::HEADER + (a.data[0] | a.data[1] << 8);
  // The padding after the message is cut off. A length that claims more than was read is limited
  // to what is there.
  return {a.data.begin(), a.data.begin() + std::min(n, a.data.size())};
}

TEST(Mailbox, EchoComesBackOnceWithTheSlavesCounter) {
  bench b;
  b.seg->set_mailbox_server(mailbox::TYPE_COE, mailbox::echo_server());
  EXPECT_EQ(b.read_sm1().wkc, 0) << "SM1 empty";
  // Two writes in one frame: the second finds SM0 full and is not performed.
  const auto both = b.d->run({bench::request(mailbox::TYPE_COE, 1, {1, 2, 3}),
                              bench::request(mailbox::TYPE_COE, 2, {9, 9, 9})});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].wkc, 1);
  // The refused write must also leave the first request intact, which the echo of 1, 2, 3 instead
  // of 9, 9, 9 shows below.
  EXPECT_EQ(both[1].wkc, 0);
  const datagram r = b.read_sm1();
  EXPECT_EQ(r.wkc, 1);
  // Length 3 in the first two bytes, and counter 1 in the high half of byte 5, because this is the
  // slave's first reply.
  EXPECT_EQ(message(r), (std::vector<uint8_t>{3, 0, 0, 0, 0, uint8_t(mailbox::TYPE_COE | 1 << 4), 1, 2, 3}));
  EXPECT_EQ(b.read_sm1().wkc, 0) << "read once";
  // The same counter again is a repetition: not delivered.
  EXPECT_EQ(b.d->one(bench::request(mailbox::TYPE_COE, 1, {1, 2, 3})).wkc, 1);
  // Several reads rather than one, so that a reply arriving a few frames late would be noticed
  // too.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.read_sm1().wkc, 0);
  EXPECT_EQ(b.sm_status(0) & 0x08, 0) << "taken all the same";
  // A new counter is; the slave's own counter moves on.
  b.d->one(bench::request(mailbox::TYPE_COE, 2, {4}));
  const datagram r2 = b.read_sm1();
  EXPECT_EQ(r2.wkc, 1);
  // The dropped repetition used up no number: this is the second reply, so it carries 2.
  EXPECT_EQ(message(r2), (std::vector<uint8_t>{1, 0, 0, 0, 0, uint8_t(mailbox::TYPE_COE | 2 << 4), 4}));
}

TEST(Mailbox, ErrorReplies) {
  struct row {
    const char *what;
    datagram request;
    uint16_t code;
  };
  // The length row claims 123 bytes: with the 6 header bytes that makes 129, one more than the
  // area holds. kSize - 6 would just fit.
  const row rows[] = {
      {"type without a server", bench::request(mailbox::TYPE_FOE, 1, {1, 2}), mailbox::ERR_UNSUPPORTED_PROTOCOL},
      {"reserved type", bench::request(9, 1, {1}), mailbox::ERR_UNSUPPORTED_PROTOCOL},
      {"length past the area", bench::request(mailbox::TYPE_COE, 1, {1}, kSize - 5), mailbox::ERR_INVALID_SIZE},
      {"error type from the master", bench::request(mailbox::TYPE_ERROR, 1, {1}), mailbox::ERR_INVALID_HEADER},
  };
  // Each row gets a bench of its own. All requests carry counter 1, so on a shared slave the
  // second would be dropped as a repetition, and the replies would not all have counter 1.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    bench b;
    b.seg->set_mailbox_server(mailbox::TYPE_COE, mailbox::echo_server());
    // The sync manager accepts the write whatever it contains; the refusal comes later, as a
    // message in SM1.
    EXPECT_EQ(b.d->one(r.request).wkc, 1);
    const datagram a = b.read_sm1();
    EXPECT_EQ(a.wkc, 1);
    // Four data bytes follow the header: 1 and 0, then the error code with its low byte first. The
    // type bits are 0, and the counter is the slave's own, as in an ordinary reply.
    EXPECT_EQ(message(a), (std::vector<uint8_t>{4, 0, 0, 0, 0, 1 << 4, 1, 0, uint8_t(r.code), 0}));
  }
}

TEST(Mailbox, RepeatBringsTheLostReplyBack) {
  bench b;
  b.seg->set_mailbox_server(mailbox::TYPE_COE, mailbox::echo_server());
  b.d->one(bench::request(mailbox::TYPE_COE, 1, {7, 7}));
  b.seg->drop_mailbox_reads(0, 1);
  EXPECT_TRUE(b.d->run({phys_read(FPRD, kStation, kIn, kSize)}).empty()) << "the answer is lost";
  EXPECT_EQ(b.read_sm1().wkc, 0) << "but SM1 was emptied";
  // The master's handshake: read 0x080E/0x080F, write 0x080E with bit 1 toggled.
  const datagram st = b.d->one(phys_read(FPRD, kStation, reg::SM0 + 8 + 6, 2));
  // Request bit and acknowledge bit agree while no repeat is outstanding, so toggling the first
  // makes them differ until the slave has answered.
  EXPECT_EQ(st.data[1] & 0x02, st.data[0] & 0x02);
  // Exclusive or changes bit 1 alone, so the other bits of the byte are written back as read: 0x01
  // would become 0x03.
  const uint8_t toggled = st.data[0] ^ 0x02;
  EXPECT_EQ(b.d->one(phys(FPWR, kStation, reg::SM0 + 8 + 6, {toggled})).wkc, 1);
  const datagram ack = b.d->one(phys_read(FPRD, kStation, reg::SM0 + 8 + 6, 2));
  EXPECT_EQ(ack.data[1] & 0x02, toggled & 0x02) << "acknowledged";
  const datagram again = b.read_sm1();
  EXPECT_EQ(again.wkc, 1);
  EXPECT_EQ(message(again), (std::vector<uint8_t>{2, 0, 0, 0, 0, uint8_t(mailbox::TYPE_COE | 1 << 4), 7, 7}));
  // Toggling back repeats it once more.
  b.d->one(phys(FPWR, kStation, reg::SM0 + 8 + 6, {st.data[0]}));
  // The change of the bit is the request, not its value, so writing the original byte back counts
  // as a new one. The counter stays 1 in both repeats.
  EXPECT_EQ(message(b.read_sm1()), message(again));
}

TEST(Mailbox, RedeliveredReplyKeepsItsCounterWithoutARepeatRequest) {
  bench b;
  b.seg->set_mailbox_server(mailbox::TYPE_COE, mailbox::echo_server());
  EXPECT_FALSE(b.seg->redeliver_mailbox_reply(0)) << "nothing delivered yet";
  EXPECT_FALSE(b.seg->redeliver_mailbox_reply(1)) << "no such slave";
  b.d->one(bench::request(mailbox::TYPE_COE, 1, {7, 7}));
  const auto first = message(b.read_sm1());
  ASSERT_EQ(mailbox::counter_of(first), 1);
  // Both handshake bytes are kept, to be compared with their state after the redelivery.
  const datagram before = b.d->one(phys_read(FPRD, kStation, reg::SM0 + 8 + 6, 2));
  ASSERT_TRUE(b.seg->redeliver_mailbox_reply(0));
  const datagram again = b.read_sm1();
  EXPECT_EQ(again.wkc, 1);
  // The whole message is the same, counter included, so the master sees a number it has already
  // had.
  EXPECT_EQ(message(again), first);
  EXPECT_EQ(b.read_sm1().wkc, 0) << "once";
  const datagram after = b.d->one(phys_read(FPRD, kStation, reg::SM0 + 8 + 6, 2));
  EXPECT_EQ(after.data, before.data) << "no repeat handshake involved";
  // The slave's own counter is not touched.
  b.d->one(bench::request(mailbox::TYPE_COE, 2, {8}));
  // The redelivery took no number: the next new reply follows 1 with 2.
  EXPECT_EQ(mailbox::counter_of(message(b.read_sm1())), 2);
  // Forgotten when the mailbox closes.
  b.d->one(phys(FPWR, kStation, reg::AL_CONTROL, le16(AL_INIT)));
  ASSERT_TRUE(b.d->until16(phys_read(FPRD, kStation, reg::AL_STATUS, 2), AL_INIT, 3));
  EXPECT_FALSE(b.seg->redeliver_mailbox_reply(0));
}

TEST(Mailbox, PushedRepliesQueueBehindSm1WithTheSlavesCounter) {
  bench b;
  b.seg->set_mailbox_server(mailbox::TYPE_COE, mailbox::echo_server());
  // 0x080D bit 3 mapped to logical bit 0x2000.0: the push alone sets it.
  b.d->one(phys(FPWR, kStation, reg::FMMU0, fmmu_record(0x2000, 1, 0, 0, 0x080D, 3, 1)));
  // The datagram carries a zero byte, so a set bit can only have come from the mapped status bit.
  auto state_bit = [&] { return b.d->one(logical(LRD, 0x2000, {0})).data[0] & 1; };
  EXPECT_EQ(state_bit(), 0);
  // The counter half of byte 5 is left at 0 for the slave to fill in; stamped relies on that, as
  // it only ORs the counter in.
  const std::vector<uint8_t> emergency = {2, 0, 0, 0, 0, mailbox::TYPE_COE, 0x11, 0x22};
  ASSERT_TRUE(b.seg->push_mailbox_reply(0, emergency));
  EXPECT_EQ(state_bit(), 1);
  auto stamped = [](std::vector<uint8_t> m, uint8_t counter) {
    m[5] = static_cast<uint8_t>(m[5] | counter << 4);
    return m;
  };
  EXPECT_EQ(message(b.read_sm1()), stamped(emergency, 1));
  // Behind the reply SM1 holds.
  b.d->one(bench::request(mailbox::TYPE_COE, 1, {5}));
  EXPECT_EQ(state_bit(), 1) << "the echo";
  ASSERT_TRUE(b.seg->push_mailbox_reply(0, emergency));
  // Pushed messages and echoes draw on one series of counters: the first push took 1, this echo
  // has 2, although its request carried 1, and the push waiting behind it gets 3.
  EXPECT_EQ(message(b.read_sm1()), (std::vector<uint8_t>{1, 0, 0, 0, 0, uint8_t(mailbox::TYPE_COE | 2 << 4), 5}));
  EXPECT_EQ(message(b.read_sm1()), stamped(emergency, 3));
  EXPECT_EQ(b.read_sm1().wkc, 0);

  struct row {
    const char *what;
    std::vector<uint8_t> reply;
    bool taken;
  };
  // The two rows fail differently. A message without a full header is turned down at once; one of
  // 129 bytes is taken, and an error reply appears in SM1 in its place.
  const row refused[] = {
      {"shorter than a header", {0, 0, 0, 0, 0}, false},
      {"longer than SM1", std::vector<uint8_t>(kSize + 1, 0), true},
  };
  for (const row &r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(b.seg->push_mailbox_reply(0, r.reply), r.taken);
  }
  const auto too_long = message(b.read_sm1());
  EXPECT_EQ(mailbox::type_of(too_long), mailbox::TYPE_ERROR);
  // Byte 8 is the low byte of the error code: 6 header bytes and two data bytes come before it.
  EXPECT_EQ(too_long[8], mailbox::ERR_NO_MORE_MEMORY);
  EXPECT_EQ(b.read_sm1().wkc, 0);
  EXPECT_FALSE(b.seg->push_mailbox_reply(1, emergency)) << "no such slave";
  b.d->one(phys(FPWR, kStation, reg::AL_CONTROL, le16(AL_INIT)));
  ASSERT_TRUE(b.d->until16(phys_read(FPRD, kStation, reg::AL_STATUS, 2), AL_INIT, 3));
  EXPECT_FALSE(b.seg->push_mailbox_reply(0, emergency)) << "mailbox closed";
}

TEST(Mailbox, HeldRepliesAndTheStateBitInTheImage) {
  bench b;
  b.seg->set_mailbox_server(mailbox::TYPE_COE, mailbox::echo_server());
  // 0x080D bit 3 mapped to logical bit 0x2000.0.
  b.d->one(phys(FPWR, kStation, reg::FMMU0, fmmu_record(0x2000, 1, 0, 0, 0x080D, 3, 1)));
  auto state_bit = [&] { return b.d->one(logical(LRD, 0x2000, {0})).data[0] & 1; };
  b.seg->hold_mailbox_replies(0, true);
  b.d->one(bench::request(mailbox::TYPE_COE, 1, {5}));
  // While replies are held, SM1 stays empty, so the mapped bit stays 0 however often the master
  // polls.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(state_bit(), 0);
  b.seg->hold_mailbox_replies(0, false);
  EXPECT_EQ(state_bit(), 1);
  EXPECT_EQ(b.read_sm1().wkc, 1);
  EXPECT_EQ(state_bit(), 0);
}

TEST(Mailbox, KeptFullRefusesWrites) {
  bench b;
  b.seg->set_mailbox_server(mailbox::TYPE_COE, mailbox::echo_server());
  b.seg->keep_mailbox_full(0, true);
  EXPECT_EQ(b.d->one(bench::request(mailbox::TYPE_COE, 1, {1})).wkc, 1);
  EXPECT_EQ(b.d->one(bench::request(mailbox::TYPE_COE, 2, {2})).wkc, 0);
  EXPECT_EQ(b.sm_status(0) & 0x08, 0x08);
  b.seg->keep_mailbox_full(0, false);
  // The last byte is the data of the first request; the refused second one has left no trace.
  EXPECT_EQ(message(b.read_sm1()).back(), 1);
  // The refused request never reached the slave, so its counter 2 is still new and can be sent
  // again.
  EXPECT_EQ(b.d->one(bench::request(mailbox::TYPE_COE, 2, {2})).wkc, 1);
}

TEST(Mailbox, QueuedRepliesComeInTurnWithCountersOneToSeven) {
  bench b;
  b.seg->set_mailbox_server(mailbox::TYPE_VOE, [](size_t slave, const std::vector<uint8_t> &req,
                                                  std::vector<std::vector<uint8_t>> &out) {
    EXPECT_EQ(slave, 0u);
    // Each message reuses byte 5 of the request, type and master's counter together. The slave
    // puts its own counter over the latter, as the checks below show.
    for (uint8_t i = 0; i < 9; ++i) out.push_back({1, 0, 0, 0, 0, req[5], i});
    out.push_back(std::vector<uint8_t>(kSize + 1, 0));  // too long for SM1
  });
  b.d->one(bench::request(mailbox::TYPE_VOE, 1, {}));
  for (uint8_t i = 0; i < 9; ++i) {
    const auto m = message(b.read_sm1());
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[6], i);
    // The counter runs from 1 to 7 and skips 0: i = 6 gives 7, i = 7 gives 1 again and i = 8 gives
    // 2.
    EXPECT_EQ(mailbox::counter_of(m), i % 7 + 1);
    EXPECT_EQ(mailbox::type_of(m), mailbox::TYPE_VOE);
  }
  const auto last = message(b.read_sm1());
  EXPECT_EQ(mailbox::type_of(last), mailbox::TYPE_ERROR);
  EXPECT_EQ(last.back(), 0);
  // The overlong reply keeps its place in the queue: its error comes after the nine good ones.
  EXPECT_EQ(last[8], mailbox::ERR_NO_MORE_MEMORY);
}

TEST(Mailbox, NotServedInInitAndForgottenOnTheWayBack) {
  bench b;
  b.seg->set_mailbox_server(mailbox::TYPE_COE, mailbox::echo_server());
  // Holding the reply keeps it pending while the slave goes to INIT, so the empty reads after the
  // release show that it was discarded.
  b.seg->hold_mailbox_replies(0, true);
  b.d->one(bench::request(mailbox::TYPE_COE, 1, {1}));
  b.d->one(phys(FPWR, kStation, reg::AL_CONTROL, le16(AL_INIT)));
  ASSERT_TRUE(b.d->until16(phys_read(FPRD, kStation, reg::AL_STATUS, 2), AL_INIT, 3));
  b.seg->hold_mailbox_replies(0, false);
  b.d->one(bench::request(mailbox::TYPE_COE, 2, {2}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.read_sm1().wkc, 0);
  EXPECT_EQ(b.sm_status(0) & 0x08, 0x08) << "waits in SM0";
  // Disabling SM0 clears it.
  b.d->one(phys(FPWR, kStation, reg::SM0, sm_record(kOut, kSize, 0x26, false)));
  EXPECT_EQ(b.sm_status(0) & 0x08, 0);
}

}  // namespace mailbox_test
}  // namespace
