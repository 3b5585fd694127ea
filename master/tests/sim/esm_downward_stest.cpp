// Requests downwards through the card API on the CoE main road: from OP to
// SAFEOP, PREOP, INIT and back to OP, the slaves' AL status registers (read
// by the segment and by the master through a register read), the states the
// API hands out and the master's state agree after each request. A request
// the ENI gives the slaves no way to follow is reported as not reached and
// leaves every state where the slaves are.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api_on_segment.h"
#include "ravn/master/api.h"
#include "support/events.h"

namespace ravn::test {
namespace {
namespace esm_downward_stest {

using namespace std::chrono_literals;

const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/main_road_coe.xml";
constexpr uint32_t kMissedTarget = 0x10070001;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class EsmDownward : public ApiOnSegment {
 protected:
  explicit EsmDownward(std::string eni = kEni) : ApiOnSegment(std::move(eni)) {}

  uint16_t count() const { return static_cast<uint16_t>(segment_->slave_count()); }
  // What the slaves' registers, the API's slave states and the master's state
  // say, as one line, and whether all of them say `state`.
  bool agree(uint8_t state, std::string* seen) {
    std::ostringstream text;
    bool all = true;
    uint8_t master = 0;
    all = EcatGetMasterState(hMaster_, &master) == ECAT_S_OK && master == state;
    text << "master " << int(master);
    std::vector<uint16_t> positions(count());
    for (uint16_t i = 0; i < count(); ++i) positions[i] = i;
    std::vector<uint8_t> al(2u * count(), 0xFF);
    const EcatResult read = EcatReadMemoryByPosIndex(hMaster_, count(), positions.data(), 0x0130, 2, al.data());
    all = all && read == ECAT_S_OK;
    for (uint16_t i = 0; i < count(); ++i) {
      uint8_t api = 0;
      EcatGetSlaveState(hMaster_, i, &api);
      const uint8_t wire = segment_->al_state(i) & 0x0F;
      text << " | slave " << i << ": api " << int(api) << " wire " << int(wire) << " read " << int(al[2 * i]);
      all = all && (api & 0x0F) == state && wire == state && (al[2 * i] & 0x0F) == state;
    }
    *seen = text.str();
    return all;
  }
  bool settles_in(uint8_t state, std::string* seen) {
    return eventually([&] { return agree(state, seen); }, 30s);
  }
};

TEST_F(EsmDownward, FromOpDownToInitAndBackAllAgree) {
  ASSERT_NO_FATAL_FAILURE(start_in(ECAT_STATE_OP, 1000));
  std::string seen;
  for (uint8_t state : {ECAT_STATE_SAFEOP, ECAT_STATE_PREOP, ECAT_STATE_INIT, ECAT_STATE_OP}) {
    SCOPED_TRACE(int(state));
    ASSERT_EQ(EcatRequestMasterState(hMaster_, state), ECAT_S_OK);
    EXPECT_TRUE(settles_in(state, &seen)) << seen;
  }
}

// The slaves' state changes on the way up are no parse errors.
TEST_F(EsmDownward, AStartToOpCountsNoParseError) {
  ASSERT_NO_FATAL_FAILURE(start_in(ECAT_STATE_OP, 1000));
  tagEcatStatistics statistics{};
  ASSERT_EQ(EcatGetStatistics(hMaster_, &statistics), ECAT_S_OK);
  EXPECT_EQ(statistics.parseErrors, 0u);
}

// The ENI without the commands of OS: nothing tells the slaves to go to
// SAFEOP, so none does, and the master says so instead of SAFEOP.
class EsmDownwardWithoutOs : public EsmDownward {
 protected:
  EsmDownwardWithoutOs() : EsmDownward(without_os()) {}
  static std::string without_os() {
    std::string text = slurp(kEni);
    const std::string open = "<InitCmd>", close = "</InitCmd>";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
      const size_t end = text.find(close, at) + close.size();
      if (text.substr(at, end - at).find("<Transition>OS</Transition>") != std::string::npos)
        text.erase(at, end - at);
      else
        at = end;
    }
    const std::string path = ::testing::TempDir() + "main_road_coe_without_os.xml";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(EsmDownwardWithoutOs, ARequestNoSlaveCanFollowIsReportedAndChangesNoState) {
  ASSERT_EQ(slurp(eni_).find("<Transition>OS</Transition>"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(start_in(ECAT_STATE_OP, 1000));
  // The slaves' own watchdog would take them to SAFEOP when a loaded machine
  // stalls the cycles, which is no request of the master: it is off here.
  for (uint16_t i = 0; i < count(); ++i) ASSERT_TRUE(segment_->write16(i, 0x0420, 0));
  // A slave whose watchdog ran out before that write is taken back to OP by
  // the master first: the request below must find every slave in OP.
  std::string before;
  ASSERT_TRUE(settles_in(ECAT_STATE_OP, &before)) << before;
  EventRecorder events(hMaster_, 256, {{kMissedTarget, 0x0FFFFFFF}});
  ASSERT_EQ(events.result(), ECAT_S_OK);
  ASSERT_EQ(EcatRequestMasterState(hMaster_, ECAT_STATE_SAFEOP), ECAT_S_OK);
  EXPECT_TRUE(eventually(
      [&] {
        size_t missed = 0;
        for (const tagEcatMasterEvent& e : events.events()) missed += e.code == kMissedTarget;
        return missed >= count();
      },
      30s))
      << "every slave missed SAFEOP";
  std::string seen;
  EXPECT_TRUE(settles_in(ECAT_STATE_OP, &seen)) << seen;
  for (const tagEcatMasterEvent& e : events.events()) {
    if (e.code != kMissedTarget) continue;
    EXPECT_EQ(e.param3 & 0x0F, ECAT_STATE_SAFEOP);
  }
}

}  // namespace esm_downward_stest
}  // namespace
}  // namespace ravn::test
