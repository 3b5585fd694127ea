// Pieces of a fragmented CoE answer lost for good (the slave's counter moves
// on past them) or sent twice: a segmented upload and an SDO-information
// list each lose every piece once, and end with an error the caller sees,
// never with a short success. (SoE reads: soe_engine_test; EoE fragments:
// eoe_switch_test; FoE packets: foe_engine_test; AoE fragments:
// aoe_engine_test.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravn/master/slave_od.h"
#include "tests/coe_support.h"

namespace ravn::test {
namespace {
namespace mailbox_lost_test {

constexpr uint16_t kIndex = 0x2001;
constexpr uint8_t kResponse = 3;

// An expedited upload first: the mailbox has a counter to follow.
void warm_up(CoERig& rig) {
  Request q(2, 0x1000, 0, std::vector<uint8_t>(4), 4);
  ASSERT_EQ(rig.queue(q.r), 7);
  rig.pass();
  rig.pass(sdo(kResponse, 0x43, 0x1000, 0, 0x00020192));
  ASSERT_TRUE(q.done());
}

// A segmented upload of 300 bytes on a 128-byte mailbox: the initiate
// answer with 112 bytes, then segments of 119 and 69; the master asks for
// each segment after the previous answer.
TEST(MailboxLost, ASegmentedUploadNeverFinishesShort) {
  const std::vector<uint8_t> value = pattern(300);
  const std::vector<std::vector<uint8_t>> pieces = {
      sdo(kResponse, 0x41, kIndex, 1, 300, std::vector<uint8_t>(value.begin(), value.begin() + 112)),
      segment(0x00, std::vector<uint8_t>(value.begin() + 112, value.begin() + 231)),
      segment(0x11, std::vector<uint8_t>(value.begin() + 231, value.end())),
  };
  for (const Drop& d : drops(3)) {
    SCOPED_TRACE(d.name());
    CoERig rig;
    Request q(2, kIndex, 1, std::vector<uint8_t>(300), 300);
    q.r.timeoutMs = 60'000;
    ASSERT_EQ(rig.queue(q.r), 7);
    rig.pass();
    for (int i = 0; i < 3 && !q.done(); ++i) {
      if (i == d.lost) {
        rig.lose_reply();
        break;  // the master asks for nothing more: the slave sends nothing more
      }
      rig.pass(pieces[i]);
      if (i == d.twice) rig.pass(pieces[i]);
      rig.pass();  // the next segment's request
    }
    EcatMailboxProcessTimeouts(rig.mb, 1);  // a stop: whatever still waits ends
    ASSERT_TRUE(q.done());
    if (d.lost < 0 && d.twice < 0) {
      EXPECT_EQ(q.result(), ECAT_S_OK);
      EXPECT_EQ(q.length, 300u);
      EXPECT_EQ(q.buffer, value);
    } else if (d.lost >= 0) {
      EXPECT_EQ(q.result(), ECAT_E_TIMEOUT);
    } else {
      // A segment sent twice has the toggle of the one before the next: it
      // is not taken, and the transfer goes on with the right one.
      EXPECT_TRUE(q.result() == ECAT_S_OK ? q.buffer == value && q.length == 300u : ECAT_FAILED(q.result()));
    }
  }
}

// An SDO-information answer in three fragments: no number tells a missing
// one, the mailbox counter does.
std::vector<uint8_t> info(uint8_t opcode, uint16_t left, std::vector<uint16_t> words) {
  std::vector<uint8_t> v = {0x00, 0x80, opcode, 0x00, static_cast<uint8_t>(left), static_cast<uint8_t>(left >> 8)};
  for (uint16_t w : words) {
    v.push_back(static_cast<uint8_t>(w));
    v.push_back(static_cast<uint8_t>(w >> 8));
  }
  return v;
}

TEST(MailboxLost, AnObjectListNeverFinishesShort) {
  const std::vector<std::vector<uint8_t>> pieces = {
      info(0x82, 2, {1, 0x1000, 0x1008}),
      info(0x82, 1, {0x1018, 0x1A00}),
      info(0x02, 0, {0x2000}),
  };
  for (const Drop& d : drops(3)) {
    SCOPED_TRACE(d.name());
    CoERig rig;
    warm_up(rig);
    tagEcatSlaveOD* od = nullptr;
    ASSERT_EQ(EcatSlaveODCreate(0, 1, &od), ECAT_S_OK);
    tagEcatSlaveODListRequest list{};
    list.od = od;
    list.timeoutMs = 60'000;
    {
      ravn::mailbox::SlavesLock lock(rig.master());
      ASSERT_EQ(EcatMailBoxCoEAddSdoODLoadObject(rig.coe, &list), 7);
    }
    rig.pass();
    for (int i = 0; i < 3; ++i) {
      if (i == d.lost) {
        rig.lose_reply();
        continue;
      }
      rig.pass(pieces[i]);
      if (i == d.twice) rig.pass(pieces[i]);
    }
    EcatMailboxProcessTimeouts(rig.mb, 1);
    ASSERT_EQ(uint8_t{list.status}, ECAT_MBX_REQUEST_DONE);
    const EcatResult result = list.result;
    if (d.lost < 0 && d.twice < 0) {
      EXPECT_EQ(result, ECAT_S_OK);
      ASSERT_NE(od->indexes, nullptr);
      EXPECT_EQ(od->count, 5u);
    } else if (d.lost >= 0) {
      EXPECT_TRUE(ECAT_FAILED(result)) << std::hex << result;
      EXPECT_EQ(od->indexes, nullptr) << "no short list";
    } else {
      // A fragment sent twice announces the count of one already taken: it
      // is dropped, and the list is the slave's, whole and once.
      EXPECT_EQ(result, ECAT_S_OK);
      ASSERT_NE(od->indexes, nullptr);
      EXPECT_EQ(std::vector<uint16_t>(od->indexes, od->indexes + od->count),
                (std::vector<uint16_t>{0x1000, 0x1008, 0x1018, 0x1A00, 0x2000}));
    }
    EcatSlaveODDestroy(od, 1);
  }
}

}  // namespace mailbox_lost_test
}  // namespace
}  // namespace ravn::test
