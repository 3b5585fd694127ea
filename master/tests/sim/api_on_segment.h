// A card-API test on an ENI fixture's segment (the coupler's unless told
// otherwise): the simulated core runs in this process in front of the
// segment, the library comes up from an
// embedded INI whose DefaultFolder is the test's own, and whatever master
// the test made is stopped, disconnected and freed at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ravn/master/api.h"
#include "ravn/master/creator.h"
#include "ravnsim/r5/r5.h"
#include "ravnsim/segment/segment.h"
#include "support/r5_exchange.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "wire_master.h"

namespace ravn::test {

// True once done() holds, polled every 2 ms within the bound.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// The master's state reaches `state` within the bound.
inline bool reaches(void* h, uint8_t state, std::chrono::milliseconds bound) {
  return eventually(
      [&] {
        uint8_t now = 0;
        return EcatGetMasterState(h, &now) == ECAT_S_OK && now == state;
      },
      bound);
}

class ApiOnSegment : public R5DriverTest {
 protected:
  explicit ApiOnSegment(std::string eni = kCouplerEni) : eni_(std::move(eni)) {}
  void SetUp() override {
    R5DriverTest::SetUp();
    std::string error;
    segment_ = ravnsim::segment::segment::from_eni(eni_, &error);
    ASSERT_TRUE(segment_) << error;
    // A loaded test machine may pause the cycles longer than the slaves'
    // process-data watchdog allows; no test here is about that watchdog.
    constexpr uint16_t kWatchdogTimePd = 0x0420;
    for (size_t s = 0; s < segment_->slave_count(); ++s) segment_->write16(s, kWatchdogTimePd, 0);
    start_core_in_process(*segment_, mem_, r5_, link_);
  }
  void TearDown() override {
    if (hMaster_ != nullptr) {
      EcatStopCyclicOperation(hMaster_);
      EcatDisconnectMaster(hMaster_);
      EcatFreeMaster(hMaster_);
    }
    if (EcatMasterCreatorIsCreated(nullptr)) EcatMqelDestroy();
    R5DriverTest::TearDown();
    if (r5_) r5_->stop();
  }
  // A master made through the API, connected to the core, configured from
  // the fixture, started (cycle 1 ms) and in `state` within 30 s.
  void start_in(uint8_t state, uint32_t mailboxCycleUs) {
    ASSERT_EQ(EcatCreateMaster(&hMaster_), ECAT_S_OK);
    ASSERT_EQ(EcatConnectMaster(hMaster_, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, nullptr),
              ECAT_S_OK);
    ASSERT_EQ(EcatLoadConfigFromFileA(hMaster_, eni_.c_str()), ECAT_S_OK);
    ASSERT_EQ(EcatStartCyclicOperation(hMaster_, 1000, mailboxCycleUs, 0), ECAT_S_OK);
    ASSERT_EQ(EcatRequestMasterState(hMaster_, state), ECAT_S_OK);
    ASSERT_TRUE(reaches(hMaster_, state, std::chrono::seconds(30)));
  }
  std::string eni_;
  TempDir dir_;
  std::string mem_ = dir_.file("mem");
  std::string folder_ = dir_.file("master") + "/";
  ScopedEnv korax_mem_{"KORAX_MEM", mem_.c_str()};
  std::string ini_text_ = std::string("embedded://x/[QELMaster]\n") + kWireThreadKeys + "DefaultFolder=" + folder_ + "\n";
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", ini_text_.c_str()};
  std::unique_ptr<ravnsim::segment::segment> segment_;
  std::unique_ptr<ravnsim::r5::core> r5_;
  std::unique_ptr<ravnsim::r5::segment_link> link_;
  void* hMaster_ = nullptr;
};

}  // namespace ravn::test
