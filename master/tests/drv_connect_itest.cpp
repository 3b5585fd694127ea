// The frame driver the way a master's connect and start use it: masters from
// the creator look up their drivers, port 0 of "ravn0" opens over the fake
// network driver, the time zero is taken, the receive threads start and
// deliver, the clock follows the hardware plus the published offsets, the
// debug lines and the statistics report appear, and closing frees the slot.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/creator.h"
#include "support/driver_test.h"

namespace {
namespace drv_connect_itest {

using ravn::test::DriverTest;
using ravn::test::FakeNetDriver;
using ravn::test::FrameLog;
using ravn::test::ScopedEnv;
using namespace std::chrono_literals;

class Connect : public DriverTest {
 protected:
  FrameLog log;
  void TearDown() override {
    DriverTest::TearDown();
    if (EcatMasterCreatorIsCreated(nullptr)) {
      EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
    }
  }
};

TEST_F(Connect, MasterConnectsStartsAndDisconnects) {
  // 1. Library, masters, slots.
  ASSERT_EQ(EcatMqelInit(ravn::test::embedded("[QELMaster]\n").c_str()), ECAT_S_OK);
  ASSERT_NE(pfnEcatInternalDrvLookup, nullptr);
  std::vector<void*> masters;
  std::vector<tagEcatMaster*> records;
  for (uint32_t i = 0; i < ECAT_CREATOR_MAX_MASTERS; ++i) {
    void* h = nullptr;
    tagEcatMaster* m = nullptr;
    ASSERT_EQ(EcatMasterCreatorCreateMaster(nullptr, nullptr, &h, &m), ECAT_S_OK);
    masters.push_back(h);
    records.push_back(m);
  }
  tagEcatDriver* slot0 = nullptr;
  ASSERT_EQ(pfnEcatInternalDrvLookup(nullptr, &slot0), ECAT_S_OK);
  std::vector<tagEcatDriver*> drivers;
  for (size_t i = 0; i < 19; ++i) {
    tagEcatDriver* d = nullptr;
    ASSERT_EQ(pfnEcatInternalDrvLookup(masters[i], &d), ECAT_S_OK);
    EXPECT_EQ(manager(d)->master, records[i]);
    drivers.push_back(d);
  }
  EXPECT_GT(drivers[0], slot0);  // slot 1
  tagEcatDriver* none = nullptr;
  EXPECT_EQ(pfnEcatInternalDrvLookup(masters[19], &none), ECAT_E_DRIVER_NOT_SUPPORTED);
  tagEcatDriver* drv = drivers[0];

  // "eth0" before any network driver, "ravn0" without the fake (on another
  // slot, which keeps the R5 driver bound): it finds no shared memory.
  ravn::drv::set_net_init(nullptr);
  EXPECT_EQ(drv->open(drv->context, reinterpret_cast<const uint16_t*>(u"eth0"), 0), ECAT_E_ADAPTER_NOT_FOUND);
  tagEcatDriver* r5 = drivers[18];
  EXPECT_EQ(r5->open(r5->context, reinterpret_cast<const uint16_t*>(u"ravn0"), 0), ECAT_E_FAIL);

  // 2. The fake behind "ravn", a callback, port 0 opened with the debug lines on.
  fake.install();
  fake.set_clock(7'123'456'789);
  ASSERT_EQ(drv->set_callback(drv->context, FrameLog::record, &log), ECAT_S_OK);
  ScopedEnv debug("KORAX_DEBUG", "0xC0000000");
  testing::internal::CaptureStdout();
  ASSERT_EQ(drv->open(drv->context, reinterpret_cast<const uint16_t*>(u"ravn0"), 0), ECAT_S_OK);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[libravn.so] <version>1.1.8</version><date>Sep 13 2024 18:56:21</date>\r\n"), std::string::npos);
  EXPECT_NE(out.find("ravn: "), std::string::npos);
  EXPECT_NE(out.find("ecat_osal_drv_open<"), std::string::npos);
  EXPECT_NE(out.find(">: init match driver: ravn\n"), std::string::npos) << out;
  EXPECT_EQ(ecatdbg, 0xC0000000u);
  EXPECT_EQ(fake.calls().master, masters[0]);

  // 3. The time zero of a 1 ms cycle.
  EXPECT_EQ(EcatGetSystemTimeNsZero(drv, 1'000'000), 7'124'000'000 - 500'000);
  EXPECT_EQ(manager(drv)->config.pdo_tx_offset_ns, 500'000);

  // 4. Two receive threads; cyclic frames on the high one, the others on the low one.
  ASSERT_EQ(EcatDriverStartThread(drv, 1'000'000), ECAT_S_OK);
  const std::vector<uint8_t> order = {1, 0x80, 2, 64, 0x81, 3, 0x82};
  for (uint8_t index : order) fake.queue(FakeNetDriver::frame(index));
  ASSERT_TRUE(log.wait_for(order.size()));
  std::vector<uint8_t> cyclic, other;
  for (const FrameLog::Delivery& d : log.all()) {
    const bool is_cyclic = d.index >= 1 && d.index <= 64;
    EXPECT_TRUE(pthread_equal(d.thread, is_cyclic ? manager(drv)->rx.high.handle : manager(drv)->rx.low.handle))
        << int{d.index};
    (is_cyclic ? cyclic : other).push_back(d.index);
  }
  EXPECT_EQ(cyclic, (std::vector<uint8_t>{1, 2, 64, 3}));
  EXPECT_EQ(other, (std::vector<uint8_t>{0x80, 0x81, 0x82}));

  // A frame sent before another master's start starts its threads with a 10 ms cycle.
  tagEcatDriver* second = drivers[1];
  ASSERT_EQ(second->open(second->context, reinterpret_cast<const uint16_t*>(u"ravn0"), 0), ECAT_S_OK);
  ASSERT_EQ(second->set_callback(second->context, FrameLog::record, &log), ECAT_S_OK);
  const std::vector<uint8_t> f = FakeNetDriver::frame(1);
  ASSERT_EQ(second->send_frame(second->context, f.data(), static_cast<uint16_t>(f.size()), 0), ECAT_S_OK);
  EXPECT_EQ(fake.calls().start_thread, (std::vector<uint64_t>{1'000'000, 10'000'000}));
  EXPECT_TRUE(ecat_osal_thread_running(&manager(second)->rx.high));
  ASSERT_EQ(second->close(second->context), ECAT_S_OK);

  // 5. System time = hardware clock + the published offsets.
  EXPECT_EQ(EcatGetSystemTimeNs(drv), 7'123'456'789u);
  EcatTimerUpdateClock(drv, 0, 1234, 0, 1);
  EXPECT_EQ(EcatGetSystemTimeNs(drv), 7'123'458'023u);
  fake.advance_clock(1000);
  EcatTimerUpdateClock(drv, 0, -34, 0, 1);
  EXPECT_EQ(EcatGetSystemTimeNs(drv), 7'123'458'989u);

  // 6. The statistics report, once two seconds of updates have gathered.
  testing::internal::CaptureStdout();
  const uint64_t now = EcatTimerNsGetCurTimeStampEx();
  for (int i = 0; i < 10; ++i) EcatDriverSetStatistics(drv, 0, now, 100'000);
  EcatDriverSetStatistics(drv, 0, now + 2'100'000'000, 100'000);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline && stat_load(manager(drv)->rx.timing.last_print_ns) < now + 2'000'000'000)
    std::this_thread::sleep_for(10ms);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[TOLV] thread state, sys_clock:"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nTX thread:  run         stat=["), std::string::npos);
  EXPECT_NE(out.find("            tx remain   min: 100us, curr=100us\r\n"), std::string::npos);

  // 7. Closing frees the slot; the next lookup makes a fresh manager.
  ASSERT_EQ(drv->close(drv->context), ECAT_S_OK);
  EXPECT_EQ(fake.calls().closes, 2);
  tagEcatDriver* again = nullptr;
  ASSERT_EQ(pfnEcatInternalDrvLookup(masters[19], &again), ECAT_S_OK);  // the freed slot 1
  EXPECT_EQ(again, drv);
  EXPECT_EQ(manager(again)->opened_ports, 0);
  EXPECT_EQ(manager(again)->time_zero_ns, 0u);
  EXPECT_EQ(manager(again)->master, records[19]);
}

}  // namespace drv_connect_itest
}  // namespace
