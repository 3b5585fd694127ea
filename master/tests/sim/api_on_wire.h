// A master driven through the card API alone, against the simulated core
// running in this process in front of a segment made from an ENI fixture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ravn/master/api.h"
#include "ravn/master/creator.h"
#include "ravnsim/r5/r5.h"
#include "ravnsim/segment/segment.h"
#include "support/r5_exchange.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "wire_master.h"

namespace ravn::test {

class ApiOnWire : public R5DriverTest {
 protected:
  explicit ApiOnWire(std::string eni) : eni_(std::move(eni)) {}
  void SetUp() override {
    R5DriverTest::SetUp();
    std::string error;
    segment_ = ravnsim::segment::segment::from_eni(eni_, &error);
    ASSERT_TRUE(segment_) << error;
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
  std::string eni_;
  TempDir dir_;
  std::string mem_ = dir_.file("mem");
  ScopedEnv korax_mem_{"KORAX_MEM", mem_.c_str()};
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\nThreads.BasePriority=10\n"};
  std::unique_ptr<ravnsim::segment::segment> segment_;
  std::unique_ptr<ravnsim::r5::core> r5_;
  std::unique_ptr<ravnsim::r5::segment_link> link_;
  void* hMaster_ = nullptr;
};

}  // namespace ravn::test
