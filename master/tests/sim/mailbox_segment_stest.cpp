// The mailbox transport on the wire: telegrams cut into datagrams as the
// areas ask, counters, the status bit and the poll time, a lost read and its
// repeat handshake, a reply delivered twice, the offline master and the stop.
// Judged by the segment's capture, the probe's records and tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/mailbox_on_wire.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {
namespace mailbox_segment_stest {

using namespace mbx_wire;
using namespace std::chrono_literals;

// Each answered datagram of `cmd` at station:ado with working counter 1.
std::vector<Datagram> answered(const std::vector<Exchange>& xs, uint8_t cmd, uint16_t station, uint16_t ado) {
  std::vector<Datagram> out;
  for (const Exchange& x : xs)
    if (x.back)
      for (const Datagram& d : *x.back)
        if (is(d, cmd, station, ado) && d.wkc == 1) out.push_back(d);
  return out;
}

// The writes of the first frame from exchange `from` on that writes slave A's area.
std::vector<Datagram> first_write_frame(const std::vector<Exchange>& xs, size_t from = 0) {
  for (const Exchange& x : xs) {
    if (x.position < from) continue;
    std::vector<Datagram> writes;
    for (const Datagram& d : x.sent)
      if (within(d, kFpwr, kStationA, kSendStart, kAreaA)) writes.push_back(d);
    if (!writes.empty()) return writes;
  }
  return {};
}

// The sequence with each run of one value as one: a repeated frame's copies.
template <typename T>
std::vector<T> once(std::vector<T> v) {
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::vector<std::pair<uint16_t, size_t>> places(const std::vector<Datagram>& ds) {
  std::vector<std::pair<uint16_t, size_t>> out;
  for (const Datagram& d : ds) out.emplace_back(d.ado(), d.data.size());
  return out;
}

TEST_F(MailboxOnWire, SlaveATelegramsGoAsTheTelegramAndTheAreasLastByteWithCountersOneToSevenAndOne) {
  const std::vector<uint8_t> first = sdo_download(10, 0x41);  // 20 bytes
  ASSERT_TRUE(round_trip(a_, first));
  // The own telegram once its write came back, then the echo: CoE gets the
  // telegram from its header and the area length.
  std::this_thread::sleep_for(100ms);
  std::vector<MailboxProbe::ParseCall> parses = a_->parses();
  ASSERT_EQ(parses.size(), 2u);
  for (const auto& [p, direction] : {std::pair{parses[0], 2}, std::pair{parses[1], 1}}) {
    SCOPED_TRACE(direction);
    EXPECT_EQ(p.rawDirection, direction);
    EXPECT_EQ(p.length, kAreaA);
    EXPECT_EQ(p.data.size(), kAreaA);
    EXPECT_EQ(head(p.data, 26), telegram(first, 1));
  }
  const size_t afterFirst = exchanges().size();
  ASSERT_TRUE(round_trip(a_, sdo_download(100)));  // 110 bytes
  for (uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(round_trip(a_, sdo_upload(i)));

  const std::vector<Exchange> xs = exchanges();
  // 20 bytes: the telegram and the area's last byte, in one frame.
  EXPECT_EQ(places(first_write_frame(xs)),
            (std::vector<std::pair<uint16_t, size_t>>{{kSendStart, 26}, {kSendStart + kAreaA - 1, 1}}));
  // 110 bytes end within the last 13: the whole area, no last byte.
  EXPECT_EQ(places(first_write_frame(xs, afterFirst)),
            (std::vector<std::pair<uint16_t, size_t>>{{kSendStart, kAreaA}}));
  // Echoes are read as the whole SM1 area.
  for (const Exchange& x : xs) {
    for (const Datagram& d : x.sent) {
      if (within(d, kFprd, kStationA, kRecvA, kAreaA)) {
        EXPECT_TRUE(d.ado() == kRecvA && d.data.size() == kAreaA);
      }
    }
  }

  std::vector<uint8_t> written, read;
  for (const Datagram& d : answered(xs, kFpwr, kStationA, kSendStart)) written.push_back(counter_of(d));
  for (const Datagram& d : answered(xs, kFprd, kStationA, kRecvA)) read.push_back(counter_of(d));
  const std::vector<uint8_t> counters = {1, 2, 3, 4, 5, 6, 7, 1};
  // A frame whose answer came back after the master gave up on it is repeated
  // as the protocol has it: a write with its own counter (the slave takes it as
  // the same telegram), a read through the repeat handshake. On a loaded
  // machine that happens; each telegram still reaches the application once.
  EXPECT_EQ(once(written), counters) << "written " << ::testing::PrintToString(written);
  EXPECT_EQ(once(read), counters) << "the slave's own counters, read " << ::testing::PrintToString(read);
  EXPECT_EQ(a_->parses().size(), 16u);

  // tshark decodes the answered mailbox datagrams as CoE with the same counters.
  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  EXPECT_EQ(tshark_unhealthy(capture()), "");
  std::vector<int> dissected, writes, reads;
  for (const Dissected& d : dissect_answers(capture())) {
    if (d.wkc != 1 || !d.mailbox || d.adp != kStationA) continue;
    EXPECT_EQ(d.type, ravnsim::segment::mailbox::TYPE_COE);
    dissected.push_back(d.counter);
    (d.cmd == kFpwr ? writes : reads).push_back(d.counter);
  }
  const std::vector<int> expected(counters.begin(), counters.end());
  EXPECT_EQ(once(writes), expected) << "dissected " << ::testing::PrintToString(dissected);
  EXPECT_EQ(once(reads), expected) << "dissected " << ::testing::PrintToString(dissected);
  if (written.size() == counters.size() && read.size() == counters.size()) {
    std::vector<int> pairs;
    for (uint8_t c : counters) pairs.insert(pairs.end(), {c, c});  // the write, then its echo
    EXPECT_EQ(dissected, pairs);
  }
}

TEST_F(MailboxOnWire, SlaveBsLongTelegramGoesInPiecesAndItsEchoIsDispatchedWhole) {
  const std::vector<uint8_t> service = sdo_download(1990);  // 2,000 bytes: T = 2,006
  ASSERT_TRUE(round_trip(b_, service));
  std::this_thread::sleep_for(100ms);
  const std::vector<MailboxProbe::ParseCall> parses = b_->parses();
  ASSERT_EQ(parses.size(), 2u) << "the own telegram and the echo, each once";
  for (const MailboxProbe::ParseCall& p : parses) {
    EXPECT_EQ(p.length, kAreaB);
    EXPECT_EQ(head(p.data, 2006), telegram(service, 1));
  }

  const std::vector<Exchange> xs = exchanges();
  std::vector<std::pair<uint16_t, size_t>> writes, reads;
  for (const Exchange& x : xs) {
    if (!x.back) continue;
    for (const Datagram& d : *x.back) {
      if (d.wkc != 1) continue;
      if (within(d, kFpwr, kStationB, kSendStart, kAreaB)) writes.emplace_back(d.ado(), d.data.size());
      if (within(d, kFprd, kStationB, kRecvB, kAreaB)) reads.emplace_back(d.ado(), d.data.size());
    }
  }
  EXPECT_EQ(writes, (std::vector<std::pair<uint16_t, size_t>>{{0x1000, 1486}, {0x15CE, 520}, {0x1BB7, 1}}));
  // A poll that goes out before the read's answer is in reads the full area
  // again, the same pieces; the repeated counter drops that copy.
  const std::vector<std::pair<uint16_t, size_t>> areaRead{{0x1C00, 1486}, {0x21CE, 1486}, {0x279C, 28}};
  ASSERT_FALSE(reads.empty());
  ASSERT_EQ(reads.size() % areaRead.size(), 0u);
  for (size_t i = 0; i < reads.size(); i += areaRead.size())
    EXPECT_EQ(std::vector(reads.begin() + i, reads.begin() + i + areaRead.size()), areaRead);

  // The pieces are plain datagram data to tshark: no mailbox header fits them.
  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  EXPECT_EQ(tshark_unhealthy(capture()), "");
  size_t pieces = 0;
  for (const Dissected& d : dissect_answers(capture())) {
    if (d.adp != kStationB || d.wkc != 1) continue;
    ++pieces;
    EXPECT_FALSE(d.mailbox) << std::hex << d.ado;
  }
  EXPECT_EQ(pieces, writes.size() + reads.size());
}

// Slave A has no poll time: it is read only on its status bit (the cyclic
// LRD) or when an engine asks. Slave B has no status bit: it is polled.
TEST_F(MailboxOnWire, ReadsFollowTheStatusBitOrThePollTime) {
  // Idle for a while, long enough for a few of B's polls.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(wait_until([&] {
    size_t polls = 0;
    for (const Exchange& x : exchanges())
      polls += std::count_if(x.sent.begin(), x.sent.end(), [](const Datagram& d) { return is(d, kFprd, kStationB, kRecvB); });
    return polls >= 3;
  }));
  const size_t idleEnd = exchanges().size();
  const std::vector<uint8_t> pushed = telegram(sdo_upload(7), 0);
  ASSERT_TRUE(segment_->push_mailbox_reply(kSlaveA, pushed));
  ASSERT_TRUE(probe_->wait_for([&] { return !a_->parses().empty(); }));
  std::this_thread::sleep_for(100ms);
  const std::vector<MailboxProbe::ParseCall> parses = a_->parses();
  ASSERT_EQ(parses.size(), 1u);
  EXPECT_EQ(parses[0].rawDirection, 1);
  EXPECT_EQ(head(parses[0].data, pushed.size()), telegram(sdo_upload(7), 1)) << "stamped with the slave's counter";

  const std::vector<Exchange> xs = exchanges();
  size_t readsA = 0, readsB = 0, idleReadsA = 0, idleReadsB = 0;
  size_t readsSinceBit = 2;  // none seen yet
  for (const Exchange& x : xs) {
    for (const Datagram& d : x.sent) {
      if (is(d, kFprd, kStationA, kRecvA)) {
        ++readsA;
        if (x.position < idleEnd) ++idleReadsA;
        // A set that races with the clear costs at most one extra read.
        EXPECT_LT(readsSinceBit++, 2u) << "read of A without its status bit, exchange " << x.position;
      }
      if (is(d, kFprd, kStationB, kRecvB)) {
        ++readsB;
        if (x.position < idleEnd) ++idleReadsB;
      }
    }
    if (!x.back) continue;
    for (const Datagram& d : *x.back)
      if (d.cmd == kLrd && d.address == kMailboxStates && d.wkc == 1 && !d.data.empty() && (d.data[0] & 1) != 0)
        readsSinceBit = 0;
  }
  EXPECT_EQ(idleReadsA, 0u) << "no work, no status bit: A is not read";
  EXPECT_GE(readsA, 1u);
  EXPECT_GE(idleReadsB, 3u) << "B is polled without work";
  EXPECT_TRUE(b_->parses().empty()) << "B's polls find SM1 empty";
  EXPECT_GE(readsB, idleReadsB);
}

TEST_F(MailboxOnWire, ALostReadIsRepeatedThroughTheHandshakeAndDispatchedOnce) {
  const std::vector<uint8_t> first = sdo_upload(1), second = sdo_upload(2);
  const uint64_t lostBefore = segment_->counts().lost;
  segment_->drop_mailbox_reads(kSlaveA, 1);
  a_->send(first);
  // Once the read is lost the next telegram waits for the handshake.
  ASSERT_TRUE(wait_until([&] { return segment_->counts().lost > lostBefore; }));
  a_->send(second);
  ASSERT_TRUE(probe_->wait_for([&] { return a_->parses().size() >= 4; }, 30s));
  std::this_thread::sleep_for(100ms);
  size_t ownFirst = 0, echoFirst = 0, ownSecond = 0, echoSecond = 0;
  for (const MailboxProbe::ParseCall& p : a_->parses()) {
    const bool isFirst = head(p.data, 16) == telegram(first, 1);
    const bool isSecond = head(p.data, 16) == telegram(second, 2);
    (p.rawDirection == 2 ? ownFirst : echoFirst) += isFirst;
    (p.rawDirection == 2 ? ownSecond : echoSecond) += isSecond;
  }
  EXPECT_EQ(a_->parses().size(), 4u);
  EXPECT_EQ(ownFirst, 1u);
  EXPECT_EQ(echoFirst, 1u) << "the repeated reply, exactly once";
  EXPECT_EQ(ownSecond, 1u);
  EXPECT_EQ(echoSecond, 1u);

  // On the wire: the lost frame with A's read, then 0x080E/0x080F read, the
  // activate byte written with bit 1 toggled, and no telegram for A until
  // the acknowledge (0x080F bit 1) follows.
  const std::vector<Exchange> xs = exchanges();
  auto lost = std::find_if(xs.begin(), xs.end(), [](const Exchange& x) {
    return !x.back && std::any_of(x.sent.begin(), x.sent.end(), [](const Datagram& d) { return is(d, kFprd, kStationA, kRecvA); });
  });
  ASSERT_NE(lost, xs.end());
  enum { status_read, toggle, acknowledged, done } step = status_read;
  uint8_t toggled = 0;
  for (auto x = lost + 1; x != xs.end() && step != done; ++x) {
    for (size_t i = 0; i < x->sent.size(); ++i) {
      const Datagram& d = x->sent[i];
      const Datagram* back = x->back && i < x->back->size() ? &(*x->back)[i] : nullptr;
      if (d.adp() != kStationA) continue;
      if (step != done) {
        EXPECT_FALSE(within(d, kFpwr, kStationA, kSendStart, kAreaA)) << "a telegram before the acknowledge, exchange "
                                                                     << x->position;
      }
      if (step == status_read && is(d, kFprd, kStationA, kSm1Activate) && back != nullptr && back->wkc == 1) {
        EXPECT_EQ(d.data.size(), 2u);
        toggled = back->data[0] ^ 0x02;
        step = toggle;
      } else if (step == toggle && is(d, kFpwr, kStationA, kSm1Activate)) {
        EXPECT_EQ(d.data, std::vector<uint8_t>{toggled});
        step = acknowledged;
      } else if (step == acknowledged && is(d, kFprd, kStationA, kSm1Activate) && back != nullptr &&
                 back->wkc == 1 && ((back->data[1] ^ toggled) & 0x02) == 0) {
        step = done;
      }
    }
  }
  EXPECT_EQ(step, done);
}

TEST_F(MailboxOnWire, AReplyDeliveredTwiceIsDroppedWithoutHandshake) {
  ASSERT_TRUE(round_trip(a_, sdo_upload(1)));
  const size_t mark = exchanges().size();
  const uint32_t lostBefore = counter(1);
  ASSERT_TRUE(segment_->redeliver_mailbox_reply(kSlaveA));
  // The old reply is read again (its counter 1 was accepted already).
  ASSERT_TRUE(wait_until([&] {
    for (const Exchange& x : exchanges())
      if (x.position >= mark && x.back)
        for (const Datagram& d : *x.back)
          if (is(d, kFprd, kStationA, kRecvA) && d.wkc == 1) return counter_of(d) == 1;
    return false;
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a_->parses().size(), 2u) << "not dispatched";
  // A read whose answer came late on a loaded machine is repeated through the
  // handshake, as it must be: the duplicate itself asks for none.
  const uint32_t lost = counter(1) - lostBefore;
  for (const Exchange& x : exchanges()) {
    if (x.position < mark || lost != 0) continue;
    for (const Datagram& d : x.sent) {
      EXPECT_FALSE(is(d, kFprd, kStationA, kSm1Activate) || is(d, kFpwr, kStationA, kSm1Activate)) << "a handshake";
    }
  }
  // The next reply, counter 2, goes through.
  const std::vector<uint8_t> next = sdo_upload(2);
  ASSERT_TRUE(round_trip(a_, next));
  EXPECT_EQ(head(a_->parses().back().data, 16), telegram(next, 2));
}

TEST_F(MailboxOnWire, OfflineTheTaskSendsNothingAndRunsTheTimeOuts) {
  segment_->pull_link(0, 0);
  ASSERT_TRUE(wait_until([&] { return std::atomic_ref<uint8_t>(master_->networkFound).load() == 0; }));
  // A pass that began before is over once the time-outs ran.
  const size_t forces = a_->timeout_forces().size();
  ASSERT_TRUE(probe_->wait_for([&] { return a_->timeout_forces().size() > forces + 1; }));
  const size_t mark = exchanges().size();
  const size_t nextCalls = a_->next_calls(), drops = a_->drops();
  a_->send(sdo_upload(1));
  const size_t runs = a_->timeout_forces().size();
  ASSERT_TRUE(probe_->wait_for([&] { return a_->timeout_forces().size() >= runs + 20; }));
  for (uint8_t f : a_->timeout_forces()) EXPECT_EQ(f, 0);
  EXPECT_EQ(a_->next_calls(), nextCalls);
  EXPECT_EQ(a_->drops(), drops);
  EXPECT_EQ(a_->steps_left(), 1u);
  for (const Exchange& x : exchanges()) {
    if (x.position < mark) continue;
    for (const Datagram& d : x.sent) {
      EXPECT_LT(d.ado(), kSendStart) << "mailbox datagram while offline";
    }
  }
  segment_->replug_link(0, 0);
}

TEST_F(MailboxOnWire, StopConfirmsQueuedWorkThroughTheForcedTimeOutPass) {
  ASSERT_EQ(a_->queue_job(master_), 7u);
  ASSERT_EQ(b_->queue_job(master_), 7u);
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  for (MailboxProbe::Engine* e : {a_, b_}) {
    const std::vector<uint8_t> forces = e->timeout_forces();
    EXPECT_NE(std::find(forces.begin(), forces.end(), 1), forces.end());
    EXPECT_EQ(e->jobs_pending(), 0u);
    EXPECT_EQ(e->jobs_confirmed(), e->jobs_queued());
    EXPECT_EQ(e->queue_job(master_), ECAT_E_TRANSITION_FORBIDDEN) << "refused once stopped";
  }
}

}  // namespace mailbox_segment_stest
}  // namespace
}  // namespace ravn::test
