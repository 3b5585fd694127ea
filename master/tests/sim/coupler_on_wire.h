// A master of an ENI (the coupler fixture unless told otherwise) bound to
// "ravn0" through the registry, the manager and the R5 driver, with the
// simulated core and the segment's slaves behind it; the segment's traffic is
// captured.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ravn/master/creator.h"
#include "ravn/master/loader.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravnsim/r5/r5.h"
#include "support/r5_exchange.h"
#include "support/task_count.h"
#include "support/temp_dir.h"

namespace ravn::test {

inline const std::string kCouplerEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coupler_dio.xml";

class CouplerOnWire : public R5DriverTest {
 public:
  explicit CouplerOnWire(std::string eni = kCouplerEni) : eni_(std::move(eni)) {}

 protected:
  // The segment exists, its capture has not started.
  virtual void prepare_segment() {}

  void SetUp() override {
    R5DriverTest::SetUp();
    std::string error;
    segment_ = ravnsim::segment::segment::from_eni(eni_, &error);
    ASSERT_TRUE(segment_) << error;
    prepare_segment();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(segment_->start_capture(dir_.file("segment.pcap"), &error)) << error;
    // ThreadSanitizer starts a thread of its own with the process's first
    // thread: it is there before the count.
    std::thread([] {}).join();
    threadsBefore_ = task_count();
    ravnsim::r5::options opt;
    opt.mem = dir_.file("mem");
    r5_ = ravnsim::r5::core::create(opt, &error);
    ASSERT_TRUE(r5_) << error;
    link_ = std::make_unique<ravnsim::r5::segment_link>(*r5_, *segment_);
    r5_->set_link(link_.get());
    r5_->start();

    ASSERT_EQ(EcatMqelInit("embedded://x/[QELMaster]\nThreads.BasePriority=10\n"), ECAT_S_OK);
    ASSERT_EQ(EcatMasterCreatorCreateMaster(nullptr, nullptr, &hMaster_, &master_), ECAT_S_OK);
    tagEcatDriver* driver = nullptr;
    ASSERT_EQ(EcatDrvLookup(hMaster_, &driver), ECAT_S_OK);
    const std::u16string name = u"ravn0";
    ASSERT_EQ(EcatMasterConnect(master_, 0, reinterpret_cast<const uint16_t*>(name.c_str()), nullptr, driver),
              ECAT_S_OK);
    ASSERT_EQ(EcatMasterInitFromFileA(master_, eni_.c_str()), ECAT_S_OK);
  }
  void TearDown() override {
    if (master_ != nullptr) {
      EcatMasterStop(master_);
      EcatMasterDisconnect(master_);
    }
    if (EcatMasterCreatorIsCreated(nullptr)) EcatMqelDestroy();
    R5DriverTest::TearDown();
    if (r5_) r5_->stop();
  }

  uint32_t counter(uint32_t level) { return std::atomic_ref<uint32_t>(master_->error.hitCounters[level]).load(); }

  const std::string eni_;
  TempDir dir_;
  ScopedEnv mem_{"KORAX_MEM", dir_.file("mem").c_str()};
  std::unique_ptr<ravnsim::segment::segment> segment_;
  std::unique_ptr<ravnsim::r5::core> r5_;
  std::unique_ptr<ravnsim::r5::segment_link> link_;
  void* hMaster_ = nullptr;
  tagEcatMaster* master_ = nullptr;
  size_t threadsBefore_ = 0;
};

}  // namespace ravn::test
