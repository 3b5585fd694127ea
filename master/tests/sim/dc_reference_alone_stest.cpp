// The DC status word on the wire with one DC slave, which is then the
// reference clock and the only clock (coe_dc.xml: a coupler without DC and
// one DC slave). The master runs its own 1 ms cycle, its worker and its state
// machine over the simulated core and segment: once its DC unit is
// synchronised, the slave's clock set and SYNC0 on, the word the API hands
// out no longer says that the synchronisation is lost, also when the set
// that synchronised it lost a frame of its drift burst.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "dc/dc_internal.h"
#include "ravn/master/api_slaves.h"
#include "ravn/master/dc.h"
#include "ravn/master/master.h"
#include "ravnsim/segment/registers.h"
#include "sim/coupler_on_wire.h"
#include "tests/support/poll_until.h"

namespace ravn::test {
namespace {
namespace dc_reference_alone_stest {

using namespace std::chrono_literals;

const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coe_dc.xml";

class DcReferenceAloneOnWire : public CouplerOnWire {
 public:
  DcReferenceAloneOnWire() : CouplerOnWire(kEni) {}

 protected:
  static constexpr uint16_t kDcSlave = 1;  // "Term 2 (CoE DC IO)", the reference clock

  void SetUp() override {
    CouplerOnWire::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(EcatMasterStart(master_, 1000, 2000, 0), ECAT_S_OK);
    ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
  }

  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return poll_until(done, bound, 5ms);
  }

  // The DC unit synchronised, the slave's clock set by it, its cyclic unit
  // and SYNC0 on.
  bool dc_running() {
    uint8_t synced = 0, configured = 0;
    return EcatDCSyncGetSyncState(master_->dc, &synced) == ECAT_S_OK && synced != 0 &&
           EcatDCSyncIsDcConfigured(master_->dc, master_->slaves[kDcSlave], &configured) == ECAT_S_OK &&
           configured != 0 && (segment_->read(kDcSlave, ravnsim::segment::reg::DC_ACTIVATION, 1)[0] & 0x03) == 0x03;
  }

  uint32_t status() {
    uint32_t word = 0;
    EXPECT_EQ(EcatMasterGetDCStatus(master_, &word), ECAT_S_OK);
    return word;
  }

  // The DC unit's words and the slave's state, for a failure's message.
  std::string dc_text() {
    uint8_t synced = 0, configured = 0;
    EcatDCSyncGetSyncState(master_->dc, &synced);
    EcatDCSyncIsDcConfigured(master_->dc, master_->slaves[kDcSlave], &configured);
    return "synchronised " + std::to_string(synced) + " status " + std::to_string(status()) + " configured " +
           std::to_string(configured) + " activation " +
           std::to_string(segment_->read(kDcSlave, ravnsim::segment::reg::DC_ACTIVATION, 1)[0]) + " AL " +
           std::to_string(segment_->al_state(kDcSlave));
  }
};

// Within a few passes of the worker after the clock runs (generous limits,
// not a measure), the word's bit 0 says synchronised.
TEST_F(DcReferenceAloneOnWire, TheStatusWordSaysSynchronisedOnceTheClockRuns) {
  ASSERT_TRUE(wait_until([&] { return dc_running(); }, 60s)) << dc_text();
  EXPECT_TRUE(wait_until([&] { return (status() & ECAT_DC_STATUS_SYNC_LOST) == 0; }, 30s)) << dc_text();
}

// Frames lost as soon as the DC unit is synchronised, while the set that
// published it runs its drift burst: a lost burst frame ends the set before
// its own report. The next pass of the worker says synchronised all the same.
TEST_F(DcReferenceAloneOnWire, TheStatusWordSaysSynchronisedWhenTheSetLostAFrame) {
  ASSERT_TRUE(poll_until(
      [&] {
        uint8_t synced = 0;
        return EcatDCSyncGetSyncState(master_->dc, &synced) == ECAT_S_OK && synced != 0;
      },
      60s, 1ms))
      << dc_text();
  segment_->lose_next_frames(5);
  ASSERT_TRUE(wait_until([&] { return dc_running(); }, 60s)) << dc_text();
  EXPECT_TRUE(wait_until([&] { return (status() & ECAT_DC_STATUS_SYNC_LOST) == 0; }, 30s)) << dc_text();
}

}  // namespace dc_reference_alone_stest
}  // namespace
}  // namespace ravn::test
