// A master of an ENI (the coupler fixture unless told otherwise) bound to
// "ravn0" through the registry, the manager and the R5 driver, with the
// simulated core and the segment's slaves behind it (derived from the ENI, or
// from a slave description given beside it); the segment's traffic is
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
#include "wire_master.h"

namespace ravn::test {

class CouplerOnWire : public R5DriverTest {
 public:
  explicit CouplerOnWire(std::string eni = kCouplerEni, std::string slaves = {})
      : eni_(std::move(eni)), slavesJson_(std::move(slaves)) {}

 protected:
  // The segment exists, its capture has not started.
  virtual void prepare_segment() {}

  void SetUp() override {
    R5DriverTest::SetUp();
    std::string error;
    segment_ = slavesJson_.empty() ? ravnsim::segment::segment::from_eni(eni_, &error)
                                   : ravnsim::segment::segment::from_json_file(slavesJson_, &error);
    ASSERT_TRUE(segment_) << error;
    prepare_segment();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(segment_->start_capture(dir_.file("segment.pcap"), &error)) << error;
    // ThreadSanitizer starts a thread of its own with the process's first
    // thread: it is there before the count.
    std::thread([] {}).join();
    threadsBefore_ = task_count();
    start_core_in_process(*segment_, dir_.file("mem"), r5_, link_);
    if (HasFatalFailure()) return;
    connect_master_to_ravn0(&hMaster_, &master_);
    if (HasFatalFailure()) return;
    const std::string& masterEni = masterEni_.empty() ? eni_ : masterEni_;
    ASSERT_EQ(EcatMasterInitFromFileA(master_, masterEni.c_str()), ECAT_S_OK);
  }
  void TearDown() override {
    release_master(master_);
    R5DriverTest::TearDown();
    if (r5_) r5_->stop();
  }

  uint32_t counter(uint32_t level) { return std::atomic_ref<uint32_t>(master_->error.hitCounters[level]).load(); }

  const std::string eni_;
  const std::string slavesJson_;  // the segment's slave description; empty: derived from the ENI
  std::string masterEni_;  // what the master loads, when not the segment's ENI (set in prepare_segment)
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
