// Hot-connect groups on a live bus: segments plugged into a junction while
// the master runs are found by their heads' EEPROM alias, take their
// positions and go to OP; pulled, they go offline while the rest stays in
// OP. An explicit ENI group is placed again through its identify commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "ravn/master/slave.h"
#include "ravn/master/topology.h"
#include "ravn/master/worker.h"
#include "sim/worker_on_wire.h"
#include "support/events.h"
#include "support/tshark.h"
#include "tests/master_record_support.h"

namespace ravn::test {
namespace {
namespace hot_connect_segment_stest {

// Segment indexes in ENI order: the coupler and its I/O (segment 0), then
// segment 1 (behind the junction's port D) and segment 2 (behind port C).
constexpr size_t kSegment0[] = {0, 1, 2, 3};
constexpr unsigned kPortSegment1 = 3;
constexpr unsigned kPortSegment2 = 2;

class HotPlugOnWire : public WorkerOnWire {
 public:
  HotPlugOnWire() : WorkerOnWire(std::string(RAVN_FIXTURES_DIR) + "/eni/hotplug_segments.xml") {}

 protected:
  void prepare_segment() override {
    for (unsigned port : {kPortSegment1, kPortSegment2}) unplug(port);
  }
  void unplug(unsigned port) {
    const std::vector<size_t> group = segment_->subtree(0, port);
    ASSERT_EQ(group.size(), 2u) << "port " << port;
    segment_->pull_link(0, port);
    for (size_t s : group) segment_->power(s, false);
  }
  // Powered on, the members come up in INIT with station address 0.
  void plug(unsigned port) {
    segment_->pull_link(0, port);  // the subtree is found while its link is down too
    for (size_t s : segment_->subtree(0, port)) segment_->power(s, true);
    segment_->replug_link(0, port);
  }
  bool in_op(const std::vector<size_t>& slaves) {
    if ((std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F) != ECAT_STATE_OP) return false;
    return std::all_of(slaves.begin(), slaves.end(), [&](size_t s) { return segment_->al_state(s) == ECAT_STATE_OP; });
  }
  std::string state() {
    std::string text = "master " + std::to_string(std::atomic_ref<uint8_t>(master_->masterState).load()) +
                       ", valid " + std::to_string(std::atomic_ref<uint8_t>(master_->validConfiguration).load()) +
                       ", active " + std::to_string(std::atomic_ref<uint32_t>(master_->activeSlaveCount).load()) +
                       ", slaves";
    for (size_t s = 0; s < segment_->slave_count(); ++s)
      text += " " + std::to_string(segment_->al_state(s)) + "/" + std::to_string(segment_->read16(s, 0x0134)) + "/" +
              std::to_string(master_->slaves[s]->activePosition) + "/" + std::to_string(segment_->read16(s, 0x0010));
    for (const std::string& line : trace_lines(master_)) text += "\n" + line;
    return text;
  }
  uint32_t bus_status() { return std::atomic_ref<uint32_t>(master_->busStatus).load(); }

  // The last event of that code, waiting at most `bound` for one whose
  // parameters pass `match`.
  template <class Match>
  bool wait_event(EventRecorder& events, uint32_t code, Match match,
                  std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return wait_until(
        [&] {
          for (const tagEcatMasterEvent& e : events.events())
            if (e.code == code && match(e)) return true;
          return false;
        },
        bound);
  }
  static auto any() {
    return [](const tagEcatMasterEvent&) { return true; };
  }
  static auto found_at(uint16_t position, uint16_t station) {
    return [=](const tagEcatMasterEvent& e) { return e.param1 == position + (uint32_t{station} << 16); };
  }
  static auto line_word(uint32_t word) {
    return [=](const tagEcatMasterEvent& e) { return e.param3 == word; };
  }
};

TEST_F(HotPlugOnWire, SegmentsArePlacedByTheirAliasWhereverTheyArePlugged) {
  EventRecorder events(hMaster_, 4096);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  const std::vector<size_t> segment0(std::begin(kSegment0), std::end(kSegment0));
  master_->error.traceMode = ECAT_TRACE_MODE_ENABLED;
  master_->error.severityMask = 0xFFFF;
  master_->error.locationMask = 0xFFFF;
  start_and_request_op();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return in_op(segment0); })) << state();
  EXPECT_TRUE(wait_event(events, ECAT_EVENT_LINE_STATUS_WARNING, line_word(ECAT_LINE_STATUS_HOTPLUG_OFFLINE)));
  EXPECT_TRUE(wait_until([&] { return bus_status() == ECAT_BUS_HC_OFFLINE; }));
  EXPECT_TRUE(wait_event(events, ECAT_EVENT_BUS_STATUS_HOTCONNECT, any()));

  // Segment 2 behind port C: at positions 4 and 5 (after the I/O behind port B).
  plug(kPortSegment2);
  EXPECT_TRUE(wait_event(events, ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, found_at(4, 1007)));
  EXPECT_TRUE(wait_event(events, ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, found_at(5, 1008)));
  ASSERT_TRUE(wait_until([&] { return in_op({0, 1, 2, 3, 6, 7}); })) << state();
  EXPECT_EQ(master_->slaves[6]->activePosition, 4);

  // Segment 1 behind port D comes before port B: the I/O moves to 3-5.
  plug(kPortSegment1);
  EXPECT_TRUE(wait_event(events, ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, found_at(1, 1005)));
  EXPECT_TRUE(wait_event(events, ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, found_at(2, 1006)));
  ASSERT_TRUE(wait_until([&] { return in_op({0, 1, 2, 3, 4, 5, 6, 7}); })) << state();
  EXPECT_TRUE(wait_until([&] { return bus_status() == 0; }));
  EXPECT_TRUE(wait_event(events, ECAT_EVENT_BUS_STATUS_OK, any()));
  EXPECT_TRUE(wait_event(events, ECAT_EVENT_LINE_STATUS_OK, line_word(0)));
  EXPECT_EQ(master_->slaves[4]->activePosition, 1);
  EXPECT_EQ(master_->slaves[1]->activePosition, 3);

  // Segment 1 pulled: its members go offline, the others stay in OP.
  const size_t lineEventsBefore = events.events().size();
  segment_->pull_link(0, kPortSegment1);
  EXPECT_TRUE(wait_event(events, ECAT_EVENT_SLAVE_HOTPLUG_OFFLINE, any()));
  EXPECT_TRUE(wait_until([&] { return bus_status() == ECAT_BUS_HC_OFFLINE; }));
  EXPECT_TRUE(wait_until([&] {
    const auto seen = events.events();
    for (size_t i = lineEventsBefore; i < seen.size(); ++i)
      if (seen[i].code == ECAT_EVENT_LINE_STATUS_WARNING && seen[i].param3 == ECAT_LINE_STATUS_HOTPLUG_OFFLINE)
        return true;
    return false;
  }));
  EXPECT_TRUE(wait_until([&] { return in_op({0, 1, 2, 3, 6, 7}); })) << state();

  segment_->replug_link(0, kPortSegment1);
  EXPECT_TRUE(wait_until([&] { return in_op({0, 1, 2, 3, 4, 5, 6, 7}) && bus_status() == 0; })) << state();

  // On a loaded machine the answers may come late enough for the count scans
  // to fail and the slaves' watchdogs to expire: every such drop-out must
  // have been reported (the AL error with its slave) and taken back (above).
  for (size_t s = 0; s < segment_->slave_count(); ++s) {
    bool dropped = false;
    for (const auto& e : segment_->al_history(s)) dropped = dropped || e.code == 0x001B;
    if (!dropped) continue;
    const uint16_t station = master_->slaves[s]->stationAddress;
    EXPECT_TRUE(wait_event(events, 0x10070005, [&](const tagEcatMasterEvent& e) { return e.param1 == station; }))
        << "slave " << station << " dropped out unseen";
  }

  stop_cycles();
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  const std::string capture = dir_.file("segment.pcap");
  EXPECT_EQ(tshark_unhealthy(capture), "");
  // The generated alias check at the candidate position, each command in a
  // frame of its own: an EEPROM read request of word 4 (APWR 0x0502) and the
  // read of its answer (APRD 0x0502). Position 4 is ADP 0xfffc, where segment
  // 1's check failed and segment 2's passed.
  auto trim = [](std::string t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    return t;
  };
  std::vector<std::string> alone;
  for (const auto& row : tshark_fields(capture, {"ecat.cmd", "ecat.adp", "ecat.ado"}))
    if (row.size() >= 3 && row[0].find(';') == std::string::npos && trim(row[2]) == "0x0502" &&
        trim(row[1]) == "0xfffc")  // the answers carry the incremented position
      alone.push_back(trim(row[0]) + "@" + trim(row[1]));
  size_t pairs = 0;
  for (size_t i = 0; i + 1 < alone.size(); ++i)
    if (alone[i] == "0x02@0xfffc" && alone[i + 1] == "0x01@0xfffc") ++pairs;
  EXPECT_GE(pairs, 2u) << "segment 1's check, then segment 2's: " << ::testing::PrintToString(alone);
  EXPECT_GT(alone.size(), 2 * pairs) << "segment 1's check reads again until its time-out";
}

class ExplicitGroupOnWire : public WorkerOnWire {
 public:
  ExplicitGroupOnWire() : WorkerOnWire(std::string(RAVN_FIXTURES_DIR) + "/eni/hotconnect.xml") {}
};

TEST_F(ExplicitGroupOnWire, TheGroupPulledAndReplugedIsPlacedAgainThroughItsIdentifyCommands) {
  EventRecorder events(hMaster_, 4096);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  start_and_request_op();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return all_in_op(); }));
  ASSERT_NE(master_->slaves[1]->hotConnectGroup, nullptr);

  segment_->pull_link(0, 1);
  EXPECT_TRUE(wait_until([&] { return std::atomic_ref<uint32_t>(master_->busStatus).load() == ECAT_BUS_HC_OFFLINE; }))
      << "the explicit group's members count as hot-connect";
  segment_->power(1, false);
  segment_->power(2, false);
  segment_->power(1, true);
  segment_->power(2, true);
  segment_->replug_link(0, 1);
  EXPECT_TRUE(wait_until([&] { return all_in_op() && std::atomic_ref<uint32_t>(master_->busStatus).load() == 0; }));
  EXPECT_EQ(master_->slaves[1]->activePosition, 1);
}

}  // namespace hot_connect_segment_stest
}  // namespace
}  // namespace ravn::test
