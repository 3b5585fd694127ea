// The coe_dc fixture on the wire with the master's own INI block (so a test
// may change mailbox keys before the start), the CoE slave found by its
// fixed address.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "master/master_parts.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/params.h"
#include "ravn/master/slave.h"
#include "ravn/master/worker.h"
#include "sim/coupler_on_wire.h"
#include "sim/refused_init_cmd.h"
#include "tests/support/poll_until.h"

namespace ravn::test {

inline const std::string kCoEDcEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coe_dc.xml";
inline constexpr uint16_t kCoEStation = 1002;

class InitCmdsOnWire : public CouplerOnWire {
 public:
  InitCmdsOnWire() : CouplerOnWire(kCoEDcEni) {}

 protected:
  // A copy of the fixture with the 0x1C12 command's index changed; the
  // segment keeps the original.
  void load_refused_copy() { refusedCopy_ = true; }
  void skip_aborts() { skipAbort_ = true; }
  void max_requests(uint32_t n) { maxRequests_ = n; }

  void prepare_segment() override {
    if (!refusedCopy_) return;
    masterEni_ = dir_.file("refused.xml");
    ASSERT_TRUE(write_refused_copy(kCoEDcEni, masterEni_));
  }

  void SetUp() override {
    CouplerOnWire::SetUp();
    if (HasFatalFailure()) return;
    for (uint16_t i = 0; i < master_->slaveCount; ++i)
      if (master_->slaves[i]->stationAddress == kCoEStation) coeSlave_ = i;
    ASSERT_NE(coeSlave_, 0xFFFF);
    tagEcatIniParams* global = master_->params != nullptr ? master_->params : EcatGetINIParams();
    ASSERT_NE(global, nullptr);
    params_ = *global;
    params_.mailbox_coe_sdo_skipabort = skipAbort_ ? 1 : 0;
    if (maxRequests_ != 0) params_.mailbox_maxactiverequests = maxRequests_;
    // Kept until the release destroys the master: its receive thread reads
    // the record's parameters until then.
    master_->params = &params_;
    ASSERT_EQ(EcatMasterSetAutoRecoveryTimeout(master_, 100), ECAT_S_OK);
  }

  void start_to(uint8_t state) {
    ASSERT_EQ(EcatMasterStart(master_, 1000, 2000, 0), ECAT_S_OK);
    ASSERT_EQ(EcatMasterSetRequestState(master_, state), ECAT_S_OK);
  }

  bool master_in(uint8_t state) {
    return (std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F) == state &&
           segment_->al_state(coeSlave_) == state;
  }

  tagEcatMailBox* mailbox() { return master_->slaves[coeSlave_]->mailbox; }

  // The first failure the master reports for the CoE slave (kind 0: none).
  std::vector<uint16_t> first_failure() {
    uint16_t v[4] = {};
    if (EcatMasterGetFailedSlaveInitCmd(master_, coeSlave_, 0, v) != ECAT_S_OK) return {0, 0, 0, 0};
    return {v[0], v[1], v[2], v[3]};
  }

  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return poll_until(done, bound, std::chrono::milliseconds(10));
  }

  uint16_t coeSlave_ = 0xFFFF;
  bool refusedCopy_ = false;
  bool skipAbort_ = false;
  uint32_t maxRequests_ = 0;
  tagEcatIniParams params_{};
};

}  // namespace ravn::test
