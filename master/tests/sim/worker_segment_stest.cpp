// The master reaches OP by itself on the wire: the coupler fixture's master
// bound to "ravn0" with the simulated core and the segment's slaves in INIT;
// the worker scans, identifies and validates them, the state machine takes
// them through the ENI's init commands while the test thread runs the cycles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/creator.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/frame.h"
#include "ravn/master/loader.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/worker.h"
#include "ravnsim/r5/r5.h"
#include "support/r5_exchange.h"
#include "support/temp_dir.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {

const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coupler_dio.xml";

class WorkerOnWire : public R5DriverTest {
 protected:
  void SetUp() override {
    R5DriverTest::SetUp();
    std::string error;
    segment_ = ravnsim::segment::segment::from_eni(kEni, &error);
    ASSERT_TRUE(segment_) << error;
    ASSERT_TRUE(segment_->start_capture(dir_.file("segment.pcap"), &error)) << error;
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
    ASSERT_EQ(EcatMasterInitFromFileA(master_, kEni.c_str()), ECAT_S_OK);
  }
  void TearDown() override {
    stopCycles_ = true;
    if (cycler_.joinable()) cycler_.join();
    if (master_ != nullptr) {
      EcatMasterStop(master_);
      EcatMasterDisconnect(master_);
    }
    if (EcatMasterCreatorIsCreated(nullptr)) EcatMqelDestroy();
    R5DriverTest::TearDown();
    if (r5_) r5_->stop();
  }

  // The application's cycles, one per millisecond, on a thread of the test.
  void run_cycles() {
    cycler_ = std::thread([this] {
      while (!stopCycles_) {
        EcatMasterUpdate(master_);
        ++cycles_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  bool all_in_op() {
    if ((std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F) != ECAT_STATE_OP) return false;
    for (size_t s = 0; s < segment_->slave_count(); ++s)
      if (segment_->al_state(s) != ECAT_STATE_OP) return false;
    return true;
  }

  uint32_t counter(uint32_t level) { return std::atomic_ref<uint32_t>(master_->error.hitCounters[level]).load(); }

  TempDir dir_;
  ScopedEnv mem_{"KORAX_MEM", dir_.file("mem").c_str()};
  std::unique_ptr<ravnsim::segment::segment> segment_;
  std::unique_ptr<ravnsim::r5::core> r5_;
  std::unique_ptr<ravnsim::r5::segment_link> link_;
  void* hMaster_ = nullptr;
  tagEcatMaster* master_ = nullptr;
  std::thread cycler_;
  std::atomic<bool> stopCycles_{false};
  std::atomic<uint32_t> cycles_{0};
};

TEST_F(WorkerOnWire, RequestingOpTakesTheLineToOpByItself) {
  for (size_t s = 0; s < segment_->slave_count(); ++s) ASSERT_EQ(segment_->al_state(s), ECAT_STATE_INIT);
  ASSERT_EQ(EcatMasterSetExternalCycleTime(master_, 0), ECAT_S_OK);
  ASSERT_EQ(EcatMasterSetAutoRecoveryTimeout(master_, 100), ECAT_S_OK);
  ASSERT_EQ(EcatMasterStart(master_, 0, 10000, 0), ECAT_S_OK);
  run_cycles();
  ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
  bool op = false;
  for (int i = 0; i < 600 && !op; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    op = all_in_op();
  }
  ASSERT_TRUE(op) << "master state " << int(master_->masterState) << ", active " << master_->activeSlaveCount;
  EXPECT_EQ(master_->activeSlaveCount, segment_->slave_count());
  EXPECT_EQ(master_->validConfiguration, 1);

  const uint32_t before[] = {counter(0), counter(1), counter(2), counter(3)};
  const uint32_t start = cycles_;
  while (cycles_ - start < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (uint32_t level = 0; level < 4; ++level) EXPECT_EQ(counter(level), before[level]) << level;
  for (uint16_t f = 0; f < master_->frameCount; ++f)
    for (uint16_t c = 0; c < master_->frames[f]->container->count; ++c)
      EXPECT_EQ(master_->frames[f]->container->commands[c]->wkcErrorCount, 0u) << f << "/" << c;
  EXPECT_TRUE(all_in_op());
  stopCycles_ = true;
  cycler_.join();
  EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);

  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  const std::string capture = dir_.file("segment.pcap");
  EXPECT_EQ(tshark_unhealthy(capture), "");
  // The scan comes first: the count, the DL status, the identity through the
  // EEPROM interface, AL status and station address.
  const auto rows = tshark_fields(capture, {"ecat.cmd", "ecat.ado"});
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    const auto cmds = split(row[0], ';');
    const auto ados = split(row[1], ';');
    for (size_t i = 0; i < cmds.size() && i < ados.size(); ++i) seen.push_back(cmds[i] + "@" + ados[i]);
  }
  const std::vector<std::string> order = {"0x07@0x0000", "0x01@0x0110", "0x02@0x0502", "0x01@0x0130",
                                          "0x01@0x0010"};
  size_t at = 0;
  for (const std::string& s : seen)
    if (at < order.size() && s == order[at]) ++at;
  EXPECT_EQ(at, order.size()) << "the scan's datagrams in order";
}

}  // namespace
}  // namespace ravn::test
