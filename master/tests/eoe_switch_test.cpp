// The EoE switch: the parse of a slave's fragments (one row per rule),
// destinations, MAC learning, and forwarding between slaves.
#include <gtest/gtest.h>

#include <functional>

#include "tests/eoe_support.h"

namespace ravn::test {
namespace {
namespace eoe_switch_test {

constexpr uint16_t kE = ECAT_TRACE_SEVERITY_ERROR;

// Three open EoE slaves: S1, S2, S3 (positions 0, 1, 2).
struct Three {
  // The slaves take positions 0, 1 and 2 in the order they are added, and trace lines name them by
  // that number. Reading the lines here discards whatever the set-up traced, so a test that
  // expects an empty trace sees what its own calls wrote.
  Three() {
    s1 = m.add();
    s2 = m.add();
    s3 = m.add();
    m.lines();
  }
  EoEMaster m;
  tagEcatSlave* s1;
  tagEcatSlave* s2;
  tagEcatSlave* s3;
};

// The frame cut as a slave cuts it: fragment 0 and continuations of `step`
// bytes (the last shorter).
std::vector<Bytes> cut(const Bytes& frame, size_t step, uint16_t frameNo, uint8_t port = 0) {
  // Fragment 0 carries the size of the whole frame in 32-byte blocks, rounded up; a continuation
  // carries its own start in the same blocks. A 200-byte frame cut at 64 gives pieces of 64, 64,
  // 64 and 8 bytes with the values (200 + 31) / 32 = 7, then 2, 4 and 6. The division for a start
  // drops any remainder, so a step that yields several fragments must be a multiple of 32.
  std::vector<Bytes> out;
  // The test for 0 lets an empty frame in once, which gives one empty fragment marked last.
  for (size_t at = 0; at < frame.size() || at == 0; at += step) {
    const size_t n = std::min(step, frame.size() - at);
    const bool last = at + n >= frame.size();
    const auto units = static_cast<uint16_t>(at == 0 ? (frame.size() + 31) / 32 : at / 32);
    // The pieces already in `out` number this one, so fragment numbers count up from 0.
    out.push_back(eoe_telegram({0, port, last, static_cast<uint16_t>(out.size()), units, frameNo},
                               Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n))));
    if (last) break;
  }
  return out;
}

EcatResult send_all(tagEcatSlave* from, const std::vector<Bytes>& fragments) {
  // The result of the last fragment is the one returned; results of earlier ones are dropped, and
  // an empty list gives ECAT_S_OK.
  EcatResult last = ECAT_S_OK;
  for (const Bytes& f : fragments) last = from_slave(eoe_of(from), f);
  return last;
}

// The rows share one frame, but each runs against a fresh Three, so a frame left half received by
// one row can't disturb the next. The result compared is that of the row's last call.
TEST(EoEParse, OneRowPerRule) {
  const Bytes frame = ethernet(mac_of(2), mac_of(1), 200);
  struct Row {
    const char* name;
    std::function<EcatResult(Three&)> run;
    EcatResult result;
    const char* line;  // nullptr: none
  };
  const std::vector<Row> rows = {
      {"zero destination",
       [&](Three& t) { return send_all(t.s1, cut(ethernet(Mac{}, mac_of(1), 60), 200, 1)); }, ECAT_E_FAIL,
       "Slave: 0: EoE: Wrong MAC address"},
      {"single fragment, flooded", [&](Three& t) { return send_all(t.s1, cut(frame, 256, 1)); }, ECAT_S_OK,
       nullptr},
      {"multi fragment, flooded", [&](Three& t) { return send_all(t.s1, cut(frame, 64, 1)); }, ECAT_S_OK, nullptr},
      {"continuation without a frame in progress",
       [&](Three& t) { return from_slave(eoe_of(t.s1), cut(frame, 64, 1)[1]); }, ECAT_E_FAIL,
       "Slave: 0: EoE: Wrong destination"},
      {"a frame cut short by the next",
       [&](Three& t) {
         // Frame 2 is still open when fragment 0 of frame 1 arrives, so the continuation of frame
         // 2 that follows no longer has a frame to join and is refused.
         from_slave(eoe_of(t.s1), cut(frame, 64, 2)[0]);
         from_slave(eoe_of(t.s1), cut(frame, 64, 1)[0]);
         return from_slave(eoe_of(t.s1), cut(frame, 64, 2)[1]);
       },
       ECAT_E_FAIL, "Slave: 0: EoE: Frame 2 incomplete"},
      {"wrong offset",
       [&](Three& t) {
         // Fragment 1 is left out. Fragment 2 starts at byte 128 and carries the offset 128 / 32 =
         // 4, while the 64 bytes received so far end at block 2.
         const std::vector<Bytes> f = cut(frame, 64, 1);
         from_slave(eoe_of(t.s1), f[0]);
         return from_slave(eoe_of(t.s1), f[2]);
       },
       ECAT_E_FAIL, "Slave: 0: EoE: Wrong fragmet offset 4 2"},
      {"telegram shorter than its header",
       [&](Three& t) { return from_slave(eoe_of(t.s1), Bytes{0, 1, 0}); }, ECAT_E_FAIL,
       "Slave: 0: EoE: Wrong fragment size"},
      {"fragment 0 without both MACs",
       [&](Three& t) { return from_slave(eoe_of(t.s1), eoe_telegram({}, Bytes(11, 0x02))); }, ECAT_E_FAIL,
       "Slave: 0: EoE: Wrong fragment size"},
      {"IP-parameter answer, result 0",
       [&](Three& t) { return from_slave(eoe_of(t.s1), eoe_telegram({3, 0, true, 0, 0, 0}, {})); }, ECAT_S_OK,
       nullptr},
      {"IP-parameter answer, result 5",
       [&](Three& t) { return from_slave(eoe_of(t.s1), eoe_telegram({3, 0, true, 5, 0, 0}, {})); }, ECAT_S_OK,
       "Slave: 0: EoE: IP settings error response 5."},
      {"unsupported type",
       [&](Three& t) { return from_slave(eoe_of(t.s1), eoe_telegram({7, 0, true, 0, 0, 0}, Bytes(20))); },
       ECAT_S_OK, "Slave: 0: EoE: Unsupported EoE frame type 7."},
      {"invalid working counter",
       [&](Three& t) {
         // The reply is built and parsed by hand here because from_slave takes no working counter;
         // the last two arguments, 1 and 0, make it invalid. The fragment itself is well formed.
         const Bytes r = reply(ECAT_MAILBOX_TYPE_EOE, 1, cut(frame, 256, 1)[0]);
         return EcatMailBoxEoEParseTelegram(eoe_of(t.s1), r.data(), static_cast<uint16_t>(r.size()), 1, 0);
       },
       ECAT_E_INVALID_WKC, nullptr},
  };
  for (const Row& row : rows) {
    Three t;
    EXPECT_EQ(row.run(t), row.result) << row.name;
    // Reading the lines once keeps them for both the check and its message. A streamed message is
    // evaluated when its check fails, so `lines[0]` in the other branch is reached with at least
    // one line present.
    const std::vector<std::string> lines = t.m.lines();
    if (row.line != nullptr)
      EXPECT_TRUE(has_line(lines, kE, row.line)) << row.name << ": " << (lines.empty() ? "" : lines[0]);
    else
      EXPECT_TRUE(lines.empty()) << row.name << ": " << lines[0];
  }
}

TEST(EoEParse, FramesAreReassembledAndTheirSourceLearned) {
  // The 200 bytes arrive as one fragment at 256, as four at 64, and as three at 96 (96, 96 and 8).
  for (size_t step : {256u, 64u, 96u}) {
    Three t;
    const Bytes frame = ethernet(mac_of(0x22), mac_of(0x11), 200, static_cast<uint8_t>(step));
    // The destination 0x22 is in no table, so both other slaves must get the frame. Port 2 travels
    // in the fragments and must end up beside the source MAC in the sender's table.
    ASSERT_EQ(send_all(t.s1, cut(frame, step, 4, 2)), ECAT_S_OK);
    EXPECT_EQ(EcatEoEFindMACAddress(eoe_of(t.s1), mac_of(0x11).data()), 2) << "learned with its port";
    EXPECT_EQ(waiting(t.s2), std::vector<Bytes>{frame}) << step;
    EXPECT_EQ(waiting(t.s3), std::vector<Bytes>{frame}) << step;
    EXPECT_TRUE(waiting(t.s1).empty()) << "never back to its sender";
  }
}

// Each fragment of a frame lost for good once and sent twice (the slave's
// copy, read again after a lost frame): a copy is dropped without a line and
// the frame passes once; a loss drops the frame, counted and traced once
// (a lost last fragment when the next frame begins), and the next frame
// passes whole.
TEST(EoEParse, AFragmentLostOrSentTwiceCostsAtMostItsFrameWithOneCount) {
  // The two frames differ in size and fill, so the comparisons below can tell which of them
  // passed.
  const Bytes frame = ethernet(mac_of(0x22), mac_of(0x11), 200, 5);
  const Bytes next = ethernet(mac_of(0x22), mac_of(0x11), 90, 6);
  const std::vector<Bytes> pieces = cut(frame, 64, 1);
  ASSERT_EQ(pieces.size(), 4u);
  for (const Drop& d : drops(4)) {
    SCOPED_TRACE(d.name());
    Three t;
    // Results are not checked in general, because after a loss the remaining fragments may be
    // refused. A repeated fragment, though, must return ECAT_S_OK, or a copy would look like an
    // error.
    for (int i = 0; i < 4; ++i) {
      if (i == d.lost) continue;
      from_slave(eoe_of(t.s1), pieces[i]);
      if (i == d.twice) {
        EXPECT_EQ(from_slave(eoe_of(t.s1), pieces[i]), ECAT_S_OK);
      }
    }
    // The next frame goes out before the trace and counter are read: with fragment 3 lost, nothing
    // shows that the frame is incomplete until another one begins.
    EXPECT_EQ(send_all(t.s1, cut(next, 256, 2)), ECAT_S_OK);
    const std::vector<std::string> lines = t.m.lines();
    if (d.lost >= 0) {
      EXPECT_EQ(waiting(t.s2), std::vector<Bytes>{next});
      // One lost frame counts once however many of its fragments are then refused; with fragment 0
      // lost, three continuations still arrive.
      EXPECT_EQ(eoe_of(t.s1)->droppedFrames, 1u);
      EXPECT_FALSE(lines.empty()) << "the dropped frame is traced";
    } else {
      EXPECT_EQ(waiting(t.s2), (std::vector<Bytes>{frame, next}));
      EXPECT_EQ(eoe_of(t.s1)->droppedFrames, 0u);
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

// A frame may be 1536 bytes whether it comes in one fragment or several.
TEST(EoEParse, BothSizeRulesAcceptAWholeFrameOf1536) {
  struct Case {
    size_t size;
    size_t step;
    EcatResult result;
    const char* line;
  };
  // A step of 1600 keeps each of these frames in one fragment, while 512 cuts 1536 bytes into
  // exactly three and 1537 into four, the last of 1 byte. In blocks, 1535 and 1536 both announce
  // 48, and 1537 announces (1537 + 31) / 32 = 49.
  const Case cases[] = {
      {1535, 1600, ECAT_S_OK, nullptr},
      {1536, 1600, ECAT_S_OK, nullptr},
      {1537, 1600, ECAT_E_FAIL, "Slave: 0: EoE: Wrong fragment size"},
      {1535, 512, ECAT_S_OK, nullptr},
      {1536, 512, ECAT_S_OK, nullptr},
      {1537, 512, ECAT_E_FAIL, "Slave: 0: EoE: Wrong fragment size 2"},
  };
  for (const Case& c : cases) {
    Three t;
    const Bytes frame = ethernet(kBroadcast, mac_of(1), c.size);
    EXPECT_EQ(send_all(t.s1, cut(frame, c.step, 1)), c.result) << c.size << "/" << c.step;
    const std::vector<std::string> lines = t.m.lines();
    if (c.line != nullptr) {
      EXPECT_TRUE(has_line(lines, kE, c.line)) << c.size << "/" << c.step;
      EXPECT_TRUE(waiting(t.s2).empty());
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
      EXPECT_EQ(waiting(t.s2), std::vector<Bytes>{frame}) << c.size << "/" << c.step;
    }
  }
}

TEST(EoEDestination, BroadcastKnownUnknownForwardedAndTooSmall) {
  EoEMaster m;
  // The first size is the mailbox the slave is written through, the second the one it is read
  // from. A relay needs the destination's first size to be at least the source's second: S1 to S2
  // is 128 against 128 and fits, S1 to `small` is 64 against 128 and does not.
  tagEcatSlave* s1 = m.add(128, 128);
  tagEcatSlave* s2 = m.add(128, 128);
  tagEcatSlave* small = m.add(64, 128);
  tagEcatSlave* wide = m.add(256, 1024);  // reads more than the others can take
  ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(s2), mac_of(2).data(), 0), ECAT_S_OK);
  ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(small), mac_of(3).data(), 0), ECAT_S_OK);
  ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(s1), mac_of(1).data(), 0), ECAT_S_OK);
  // Fragment 0 of incoming frame 6, not marked last, so the frame counts as still in progress.
  const Bytes tel = eoe_telegram({0, 0, false, 0, 2, 6}, Bytes(60));
  auto destination = [&](tagEcatSlave* from, const Mac& mac) {
    return EcatEoEGetFrameDestination(m.master(), eoe_of(from), tel.data(), mac.data());
  };
  EXPECT_EQ(destination(s1, kBroadcast), ECAT_EOE_DEST_SWITCH);
  EXPECT_EQ(destination(s1, mac_of(2)), 1) << "S2 knows it";
  EXPECT_EQ(destination(s1, mac_of(9)), ECAT_EOE_DEST_SWITCH) << "nobody knows it";
  EXPECT_EQ(destination(s1, mac_of(3)), ECAT_EOE_DEST_SWITCH) << "a write room below S1's fragments";
  EXPECT_EQ(destination(wide, mac_of(2)), ECAT_EOE_DEST_SWITCH) << "S2 cannot take the wide slave's fragments";
  EXPECT_EQ(destination(s2, mac_of(1)), 0);
  // From here on S1's frame 6 has an entry: destination position 1, outgoing frame number 5.
  EcatEoESetFrameDestination(eoe_of(s1), tel.data(), 1, 5);
  EXPECT_EQ(destination(s1, mac_of(9)), 1) << "the frame's entry";
  // A continuation has no MAC header to look at, so the entry alone must give the destination when
  // the MAC is null.
  EXPECT_EQ(EcatEoEGetFrameDestination(m.master(), eoe_of(s1), tel.data(), nullptr), 1);
  EXPECT_EQ(EcatEoEGetFrameNo(eoe_of(s1), tel.data()), 5);
  EXPECT_EQ(destination(s1, kBroadcast), ECAT_EOE_DEST_SWITCH) << "broadcast before the entry";
}

// Fragments relayed as they come when the destination's write area takes the
// source's largest read; switched whole through the receive slot otherwise.
TEST(EoEDestination, FragmentsAreRelayedOnlyWhereTheyFit) {
  EoEMaster m;
  tagEcatSlave* s1 = m.add(128, 128);
  tagEcatSlave* s2 = m.add(128, 128);
  tagEcatSlave* s3 = m.add(256, 1024);
  // S3's step of 992 is the largest multiple of 32 that fits 1018 bytes less the 4-byte EoE
  // header; for S2 it is 96, from 122 less 4. The 1400 bytes arrive as 992 and 408, the 300 bytes
  // as 96, 96, 96 and 12.
  const Bytes toS1 = ethernet(mac_of(1), mac_of(3), 1400, 1);
  const Bytes toS3 = ethernet(mac_of(3), mac_of(2), 300, 2);
  ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(s1), mac_of(1).data(), 0), ECAT_S_OK);
  ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(s3), mac_of(3).data(), 0), ECAT_S_OK);
  // S3's fragments of 1018 bytes would not fit S1's 122: reassembled, then cut anew.
  ASSERT_EQ(send_all(s3, cut(toS1, 992, 1)), ECAT_S_OK);
  EXPECT_EQ(drain(eoe_of(s1), 122), std::vector<Bytes>{toS1});
  // S2's fragments fit S3's write area: relayed one by one.
  const std::vector<Bytes> fragments = cut(toS3, 96, 7);
  ASSERT_EQ(send_all(s2, fragments), ECAT_S_OK);
  std::vector<Bytes> relayed;
  // Each telegram is confirmed before the next is built; an empty one means that nothing is left
  // to send.
  for (Bytes t = build(eoe_of(s3), 250); !t.empty(); t = build(eoe_of(s3), 250)) {
    relayed.push_back(t);
    confirm(eoe_of(s3), t);
  }
  ASSERT_EQ(relayed.size(), fragments.size());
  for (size_t i = 0; i < relayed.size(); ++i) {
    // Apart from the frame number, a relayed fragment must be byte for byte the one received. The
    // number sits in the upper half of byte 3, and the lower half holds the high bits of the
    // offset, hence the mask. The last fragment has offset 288 / 32 = 9, so its byte 3 goes from
    // 0x72 to 0x12.
    Bytes expected = fragments[i];
    expected[3] = static_cast<uint8_t>((expected[3] & 0x0F) | (1 << 4));  // S3's first frame number
    EXPECT_EQ(relayed[i], expected) << i;
  }
  const std::vector<std::string> lines = m.lines();
  EXPECT_TRUE(lines.empty()) << lines[0];
}

TEST(EoELearning, AMacLivesWhereItWasLastSeen) {
  EoEMaster m;
  tagEcatSlave* s1 = m.add();
  tagEcatSlave* s2 = m.add();
  tagEcatSlave* closed = m.add(128, 128, false);
  const Mac moving = mac_of(0x42);
  ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(closed), moving.data(), 4), ECAT_S_OK);
  // The moving MAC lies between two others, so removing it must close a gap and not just shorten
  // the table.
  ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(s1), mac_of(1).data(), 1), ECAT_S_OK);
  ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(s1), moving.data(), 2), ECAT_S_OK);
  ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(s1), mac_of(3).data(), 3), ECAT_S_OK);
  ASSERT_EQ(EcatEoEFindMACAddress(eoe_of(closed), moving.data()), 4);
  // The source address of this frame makes S2 learn the MAC with port 5, and that in turn takes it
  // from S1.
  ASSERT_EQ(send_all(s2, cut(ethernet(kBroadcast, moving, 60), 100, 1, 5)), ECAT_S_OK);
  EXPECT_EQ(EcatEoEFindMACAddress(eoe_of(s2), moving.data()), 5);
  EXPECT_EQ(EcatEoEFindMACAddress(eoe_of(s1), moving.data()), ECAT_EOE_NO_PORT) << "given up";
  EXPECT_EQ(EcatEoEFindMACAddress(eoe_of(s1), mac_of(3).data()), 3) << "later entries moved down";
  EXPECT_EQ(eoe_of(s1)->macCount, 2u);
  EXPECT_EQ(EcatEoEFindMACAddress(eoe_of(closed), moving.data()), 4) << "only open mailboxes give it up";
  // S1 has already given the MAC up, so removing it again finds nothing and fails.
  EXPECT_EQ(EcatEoERemoveMACAddress(eoe_of(s1), moving.data()), ECAT_E_FAIL);
}

// A full table learns no more; its slave's MACs beyond it are flooded.
TEST(EoELearning, AFullTableLearnsNoMore) {
  Three t;
  // The last two bytes spell the index, which makes all 256 addresses distinct; `late` is the
  // address that index 256 would give.
  for (unsigned i = 0; i < 256; ++i) {
    const Mac mac{0x02, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(t.s2), mac.data(), 0), ECAT_S_OK);
  }
  const Mac late{0x02, 0, 0, 0, 1, 0};
  // Failing to learn the source is no error for the frame: it still parses as ECAT_S_OK.
  ASSERT_EQ(send_all(t.s2, cut(ethernet(kBroadcast, late, 60), 100, 1)), ECAT_S_OK);
  EXPECT_EQ(EcatEoEFindMACAddress(eoe_of(t.s2), late.data()), ECAT_EOE_NO_PORT);
  EXPECT_EQ(eoe_of(t.s2)->macCount, 256u);
  // Empties the queues of the broadcast just flooded, so the checks below see `toLate` alone.
  waiting(t.s1);
  waiting(t.s3);
  const Bytes toLate = ethernet(late, mac_of(1), 60);
  ASSERT_EQ(send_all(t.s1, cut(toLate, 100, 2)), ECAT_S_OK);
  EXPECT_EQ(waiting(t.s2), std::vector<Bytes>{toLate});
  EXPECT_EQ(waiting(t.s3), std::vector<Bytes>{toLate});
}

TEST(EoESwitch, UnicastToTheSlaveThatKnowsItMulticastFlooded) {
  Three t;
  // The table holds port 6 while the sender's fragment carries port 0, so the port decoded below
  // shows which of the two is used.
  ASSERT_EQ(EcatEoEAddMacAddress(eoe_of(t.s3), mac_of(3).data(), 6), ECAT_S_OK);
  const Bytes unicast = ethernet(mac_of(3), mac_of(1), 80);
  ASSERT_EQ(send_all(t.s1, cut(unicast, 100, 1)), ECAT_S_OK);
  EXPECT_TRUE(waiting(t.s2).empty());
  const Bytes t3 = build(eoe_of(t.s3), 200);
  EXPECT_EQ(decode(t3).port, 6) << "the table's port";
  // Past the 4-byte header, the telegram must hold the unicast frame unchanged.
  EXPECT_TRUE(std::equal(t3.begin() + 4, t3.end(), unicast.begin(), unicast.end()));

  // The lowest bit of the first byte, 0x01, marks a group address, which is flooded.
  const Bytes multicast = ethernet(Mac{0x01, 0x00, 0x5E, 0, 0, 1}, mac_of(1), 80);
  ASSERT_EQ(send_all(t.s1, cut(multicast, 100, 2)), ECAT_S_OK);
  EXPECT_EQ(waiting(t.s2), std::vector<Bytes>{multicast});
}

TEST(EoESwitch, AFailedAddIsRecordedAndFloodingGoesOn) {
  Three t;
  tagEcatSlave* closed = t.m.add(128, 128, false);
  const Bytes filler = ethernet(mac_of(9), mac_of(8), 60);
  // All 63 fillers are accepted and fill S2's queue, so the broadcast below is the one it refuses.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(EcatEoeAddEthernetFrame(eoe_of(t.s2), 0, 60, filler.data(), 0), ECAT_S_OK);
  const Bytes frame = ethernet(kBroadcast, mac_of(1), 60);
  // The sender still gets ECAT_S_OK: the failure is traced against slave 1, which could not take
  // the frame, and S3 after it is served as usual.
  ASSERT_EQ(send_all(t.s1, cut(frame, 100, 1)), ECAT_S_OK);
  EXPECT_TRUE(has_line(t.m.lines(), kE, "Slave: 1: EoE: Can't add frame"));
  EXPECT_EQ(waiting(t.s3), std::vector<Bytes>{frame});
  EXPECT_EQ(EcatMailboxEoEGetPriority(eoe_of(closed)), 255) << "closed mailboxes get nothing";
}

}  // namespace eoe_switch_test
}  // namespace
}  // namespace ravn::test
