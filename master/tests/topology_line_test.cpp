// The topology line: the line status word and its event, and the position
// and PDI events of the comparison after each scan.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "ravn/master/identify.h"
#include "ravn/master/slave.h"
#include "ravn/master/topology.h"
#include "tests/identify_support.h"
#include "tests/raised_events.h"

namespace ravn::test {

// Stands in the namespace of RaisedEvent so that argument-dependent lookup finds it when vectors
// of events are compared; in the anonymous namespace below it would not be found from inside the
// standard library.
bool operator==(const RaisedEvent& a, const RaisedEvent& b) {
  return a.code == b.code && a.p1 == b.p1 && a.p2 == b.p2 && a.p3 == b.p3;
}

// GoogleTest finds this by the same lookup and uses it for failure messages. Hex keeps the packed
// 16-bit halves of the parameters readable.
void PrintTo(const RaisedEvent& e, std::ostream* os) {
  *os << std::hex << "{0x" << e.code << ", 0x" << e.p1 << ", 0x" << e.p2 << ", 0x" << e.p3 << "}";
}

}  // namespace ravn::test

namespace {
namespace topology_line_test {

using ravn::test::Detected;
using ravn::test::IdentifyBus;
using ravn::test::make_master;
using ravn::test::MasterPtr;
using ravn::test::RaisedEvent;
using ravn::test::RaisedEvents;

constexpr uint32_t kVendor = 2;
constexpr uint16_t kFirstStation = 1001;  // IdentifyBus numbers its slaves from here

// A master with configured slaves, a bus as the scan detected it (matched
// position by position) and the DL statuses read there.
class LineRig {
 public:
  LineRig() : master_(make_master()), bus_(master_.get()) {}
  // Runs before the members are destroyed, so the status table is freed and its pointer cleared
  // while the master still exists.
  ~LineRig() { set_dl({}); }

  tagEcatMaster* master() { return master_.get(); }
  tagEcatTopologyLine* line() { return master_->topology; }

  void configure(std::vector<uint32_t> products) {
    for (uint32_t product : products) bus_.configure(kVendor, product)->online = 1;
  }
  // matched[p]: configured index at position p, or -1 for an unknown slave.
  void scan(const std::vector<uint32_t>& products, const std::vector<int>& matched, const std::vector<uint16_t>& dl) {
    std::vector<Detected> detected;
    for (uint32_t product : products) detected.push_back({kVendor, product});
    bus_.detect(detected);
    // Marking comes after detect, as it ties a configured slave to a position of the detected bus.
    // With matched {1, 0, -1} configured slave 1 sits at position 0, slave 0 at position 1, and
    // position 2 stays unknown.
    for (size_t p = 0; p < matched.size(); ++p)
      if (matched[p] >= 0) EcatExplicitMarkTheSlave(master(), static_cast<uint16_t>(matched[p]), static_cast<uint16_t>(p));
    set_dl(dl);
  }
  EcatResult update() { return EcatTopologyLineUpdate(master(), line()); }

 private:
  void set_dl(const std::vector<uint16_t>& dl) {
    EcatFree(master_->dlStatusTable);
    // Cleared before the early return, so an empty list leaves null and not the freed table.
    master_->dlStatusTable = nullptr;
    if (dl.empty()) return;
    // Taken from EcatMalloc to pair with the EcatFree above; the size is in bytes, so three
    // statuses need 6.
    master_->dlStatusTable = static_cast<uint16_t*>(EcatMalloc(static_cast<uint32_t>(dl.size() * sizeof(uint16_t))));
    std::copy(dl.begin(), dl.end(), master_->dlStatusTable);
  }
  // Declared before bus_, which is built on it: the master is constructed first and destroyed
  // last.
  MasterPtr master_;
  IdentifyBus bus_;
};

struct StatusCase {
  const char* name;
  uint16_t networkState;
  uint32_t diagnostic;
  bool memberOffline, otherOffline;
  uint32_t word;
  uint32_t event;  // from a stored word of 0x5
};

class LineStatus : public ::testing::TestWithParam<StatusCase> {};

// Sets every input of the status word directly on the master, then updates twice: the first call
// must store the word and raise one event, the second must raise none.
TEST_P(LineStatus, WordAndEventByValue) {
  const StatusCase& c = GetParam();
  LineRig rig;
  rig.configure({11, 12, 13});
  tagEcatMaster* m = rig.master();
  // Slave 1 heads an explicit group of two: 1 and 2 are members.
  m->slaves[1]->hotConnectGroup = EcatSlaveHotConnectGroupCreate();
  ASSERT_EQ(EcatSlaveHotConnectGroupSetMembersCnt(m->slaves[1]->hotConnectGroup, 2), ECAT_S_OK);
  // Slave 2 is a group member that is not the head, slave 0 belongs to no group; being offline
  // counts differently for the two.
  m->slaves[2]->online = c.memberOffline ? 0 : 1;
  m->slaves[0]->online = c.otherOffline ? 0 : 1;
  m->lineState = c.networkState;
  m->diagnosticState = c.diagnostic;
  // The four counts differ so that their places in the event show: previous in the high half,
  // current in the low half, giving 0x00030002 and 0x00010004.
  m->previousFoundCounts[0] = 3;
  m->foundCounts[0] = 2;
  m->previousFoundCounts[1] = 1;
  m->foundCounts[1] = 4;
  // No case expects 0x5, so the first update always sees a change, even where the new word is 0.
  rig.line()->lineStatus = 0x5;
  RaisedEvents events(m);
  EXPECT_EQ(EcatTopologyUpdateLineStatus(m, rig.line()), ECAT_S_OK);
  EXPECT_EQ(rig.line()->lineStatus, c.word);
  const std::vector<RaisedEvent> expected = {{c.event, 0x00030002u, 0x00010004u, c.word}};
  EXPECT_EQ(events.seen(), expected);
  // The same word again: no event.
  EXPECT_EQ(EcatTopologyUpdateLineStatus(m, rig.line()), ECAT_S_OK);
  EXPECT_EQ(events.seen().size(), expected.size());
}

// Network state 1 gives 2, while 2 and 3 both give 3, so bit 1 outranks bit 0. An offline member
// adds 0x4, another offline slave 0x10000 and diagnostic bit 0x8 adds 0x20000. MemberAndOther
// combines 0x10000 + 0x4 + 3 = 0x10007. A bit in the upper half makes the event an error, bits in
// the lower half alone a warning, and 0 is OK.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineStatus,
    ::testing::Values(StatusCase{"AllWell", 0, 0, false, false, 0, ECAT_EVENT_LINE_STATUS_OK},
                      StatusCase{"NetworkBit0", 1, 0, false, false, 2, ECAT_EVENT_LINE_STATUS_WARNING},
                      StatusCase{"NetworkBit1", 2, 0, false, false, 3, ECAT_EVENT_LINE_STATUS_WARNING},
                      StatusCase{"NetworkBoth", 3, 0, false, false, 3, ECAT_EVENT_LINE_STATUS_WARNING},
                      StatusCase{"GroupMemberOffline", 0, 0, true, false, 0x4, ECAT_EVENT_LINE_STATUS_WARNING},
                      StatusCase{"OtherSlaveOffline", 0, 0, false, true, 0x10000, ECAT_EVENT_LINE_STATUS_ERROR},
                      StatusCase{"LinkDown", 0, 0x8, false, false, 0x20000, ECAT_EVENT_LINE_STATUS_ERROR},
                      StatusCase{"OtherDiagnosticBits", 0, 0x7, false, false, 0, ECAT_EVENT_LINE_STATUS_OK},
                      StatusCase{"MemberAndOther", 2, 0, true, true, 0x10007, ECAT_EVENT_LINE_STATUS_ERROR}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(LineUpdate, FirstUpdateReportsEveryPositionAndItsPdiState) {
  LineRig rig;
  rig.configure({11, 12});
  rig.scan({12, 11, 77}, {1, 0, -1}, {0x0001, 0x0110, 0x0003});
  RaisedEvents events(rig.master());
  ASSERT_EQ(rig.update(), ECAT_S_OK);
  // Position by position, the slave event comes before the PDI event. The slave event packs the
  // station address above the position: position 0 holds configured slave 1, so 1002 << 16. An
  // unknown slave has no address there but still reports vendor and product. Bit 0 of the DL
  // status decides the PDI event: 0x0110 is down, 0x0003 is up.
  const std::vector<RaisedEvent> expected = {
      {ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, 0u + ((kFirstStation + 1u) << 16), kVendor, 12},
      {ECAT_EVENT_TOPOLOGY_PDI_UP, 0, 0, 0},
      {ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, 1u + (uint32_t{kFirstStation} << 16), kVendor, 11},
      {ECAT_EVENT_TOPOLOGY_PDI_DOWN, 1, 0, 0},
      {ECAT_EVENT_TOPOLOGY_SLAVE_UNKNOWN, 2, kVendor, 77},
      {ECAT_EVENT_TOPOLOGY_PDI_UP, 2, 0, 0},
  };
  EXPECT_EQ(events.seen(), expected);
  EXPECT_EQ(rig.line()->oldCount, 3);
  EXPECT_EQ(rig.line()->newCount, 0) << "the new line was handed over";
  // Addresses are stored in bus order, with 0xFFFF for the unknown slave.
  EXPECT_EQ(std::vector<uint16_t>(rig.line()->oldAddresses, rig.line()->oldAddresses + 3),
            (std::vector<uint16_t>{kFirstStation + 1, kFirstStation, 0xFFFF}));
  uint16_t dl = 0;
  EXPECT_EQ(EcatSlaveGetDLStatus(rig.master()->slaves[0], &dl), ECAT_S_OK);
  // Slave 0 was matched at position 1, so it gets the second status and not the one at its
  // configured index.
  EXPECT_EQ(dl, 0x0110);
}

TEST(LineUpdate, LaterScansReportWhatChanged) {
  LineRig rig;
  rig.configure({11, 12, 13});
  rig.scan({11, 12, 13}, {0, 1, 2}, {0x0001, 0x0001, 0x0001});
  // This first update stores the baseline; the recorder is created afterwards, so its events are
  // not counted below.
  ASSERT_EQ(rig.update(), ECAT_S_OK);

  // Nothing changed: no event and nothing stored.
  RaisedEvents events(rig.master());
  const uint16_t* stored = rig.line()->oldAddresses;
  rig.scan({11, 12, 13}, {0, 1, 2}, {0x0001, 0x0001, 0x0001});
  ASSERT_EQ(rig.update(), ECAT_S_OK);
  EXPECT_TRUE(events.seen().empty());
  // The same pointer as before shows that the stored line was not replaced.
  EXPECT_EQ(rig.line()->oldAddresses, stored);

  // DL status: other bits change the line without an event, bit 0 raises one.
  rig.scan({11, 12, 13}, {0, 1, 2}, {0x0011, 0x0001, 0x0000});
  ASSERT_EQ(rig.update(), ECAT_S_OK);
  EXPECT_EQ(events.seen(), (std::vector<RaisedEvent>{{ECAT_EVENT_TOPOLOGY_PDI_DOWN, 2, 0, 0}}));
  // Position 0 went from 0x0001 to 0x0011 with bit 0 unchanged: no event, but the new status is
  // stored.
  EXPECT_EQ(rig.line()->oldDlStatuses[0], 0x0011);

  // Another slave at position 1: the position event with its address.
  rig.scan({11, 13, 12}, {0, 2, 1}, {0x0011, 0x0001, 0x0000});
  ASSERT_EQ(rig.update(), ECAT_S_OK);
  // The statuses are the same as in the scan before, so only the two swapped positions add to the
  // one event already seen.
  EXPECT_EQ(events.seen().size(), 3u);
  EXPECT_EQ(events.seen()[1], (RaisedEvent{ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, 1u + ((kFirstStation + 2u) << 16), kVendor, 13}));
  EXPECT_EQ(events.seen()[2], (RaisedEvent{ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, 2u + ((kFirstStation + 1u) << 16), kVendor, 12}));

  // The last slave gone: the stored line shrinks without a position event.
  rig.scan({11, 13}, {0, 2}, {0x0011, 0x0001});
  ASSERT_EQ(rig.update(), ECAT_S_OK);
  EXPECT_EQ(events.seen().size(), 3u);
  // The shorter line is stored although nothing was raised, so later scans compare against two
  // positions.
  EXPECT_EQ(rig.line()->oldCount, 2);
}

TEST(LineLifecycle, CleanupEmptiesTheLineSoTheNextUpdateReportsAgain) {
  LineRig rig;
  rig.configure({11});
  rig.scan({11}, {0}, {0x0001});
  ASSERT_EQ(rig.update(), ECAT_S_OK);
  EXPECT_EQ(EcatTopologyLineCleanup(rig.line()), ECAT_S_OK);
  EXPECT_EQ(rig.line()->oldCount, 0);
  EXPECT_EQ(rig.line()->oldAddresses, nullptr);
  EXPECT_EQ(EcatTopologyLineCleanup(nullptr), ECAT_S_OK);
  RaisedEvents events(rig.master());
  // The bus has not changed since the first update; the slave is reported again only because the
  // cleanup left nothing to compare with.
  ASSERT_EQ(rig.update(), ECAT_S_OK);
  EXPECT_EQ(events.count(ECAT_EVENT_TOPOLOGY_SLAVE_FOUND), 1u);
  EcatTopologyLineDestroy(nullptr);
}

}  // namespace topology_line_test
}  // namespace
