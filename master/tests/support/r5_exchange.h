// The frame driver against an R5 core (the simulated one in this process, or
// one serving the file KORAX_MEM names from another process): the settings
// of such a test, a BRD frame, and the receive callback that keeps answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_test.h"
#include "osal/drv_internal.h"
#include "osal/r5_internal.h"
#include "scoped_env.h"

namespace ravn::test {

// A BRD of `length` bytes at register `ado`, padded to the Ethernet minimum;
// a non-cyclic index by default.
inline std::vector<uint8_t> brd_frame(uint8_t index = 0x80, uint16_t ado = 0x0000, uint16_t length = 2) {
  std::vector<uint8_t> f(std::max<size_t>(60, 16 + 12 + length), 0);
  std::memset(f.data(), 0xFF, 6);
  const uint8_t source[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::memcpy(f.data() + 6, source, 6);
  f[12] = 0x88;
  f[13] = 0xA4;
  const auto ecat = static_cast<uint16_t>((12 + length) | 0x1000);
  f[14] = static_cast<uint8_t>(ecat);
  f[15] = static_cast<uint8_t>(ecat >> 8);
  uint8_t* d = f.data() + 16;
  d[0] = 7;  // BRD
  d[1] = index;
  d[4] = static_cast<uint8_t>(ado);
  d[5] = static_cast<uint8_t>(ado >> 8);
  d[6] = static_cast<uint8_t>(length);
  d[7] = static_cast<uint8_t>(length >> 8);
  return f;
}

// Working counter of the first datagram.
inline uint16_t first_wkc(const std::vector<uint8_t>& frame) {
  if (frame.size() < 28) return 0xFFFF;
  const size_t length = (frame[22] | frame[23] << 8) & 0x7FF;
  const size_t at = 16 + 10 + length;
  if (frame.size() < at + 2) return 0xFFFF;
  return static_cast<uint16_t>(frame[at] | frame[at + 1] << 8);
}

// The frames the receive callback got.
class Answers {
 public:
  static void record(void* self, uint8_t* frame, uint16_t length, uint16_t) {
    auto* a = static_cast<Answers*>(self);
    std::lock_guard<std::mutex> g(a->lock_);
    a->frames_.emplace_back(frame, frame + length);
  }
  bool wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return size() >= count;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(lock_);
    return frames_.size();
  }
  std::vector<std::vector<uint8_t>> all() {
    std::lock_guard<std::mutex> g(lock_);
    return frames_;
  }

 private:
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> frames_;
};

// The registry without the fake, so "ravn" binds the R5 driver; threads at
// the default policy on a CPU that exists. KORAX_MEM is the test's to set.
// The master's own threads (middle and low class) too: one of them at FIFO 95
// waiting for a report of the receive thread, a thread at the default policy
// on the same CPU, kept it from running and the cycles overran on two cores.
class R5DriverTest : public ::testing::Test {
 protected:
  ScopedEnv korax_{"KORAX", nullptr};
  ScopedEnv debug_{"KORAX_DEBUG", nullptr};
  ScopedEnv prio_{"KORAX_PRIO", nullptr};
  ScopedEnv tx_m_{"KORAX_PRIO_TX_M", "0"};
  ScopedEnv tx_l_{"KORAX_PRIO_TX_L", "0"};
  ScopedEnv tx_h_{"KORAX_PRIO_TX_H", "0"};
  ScopedEnv rx_h_{"KORAX_PRIO_RX_H", "0"};
  ScopedEnv rx_l_{"KORAX_PRIO_RX_L", "0"};
  ScopedEnv base_{"KORAX_PRIO_BASE", "0"};
  ScopedEnv cpu_{"KORAX_CPU", usable_cpu().c_str()};
  ScopedEnv record_{"KORAX_RECORD_MAX_SIZE", nullptr};

  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  static void clean() {
    ravn::drv::set_net_init(nullptr);
    ravn::drv::reset_registry();
    ravn::drv::reset_default_config();
    ravn::r5::unmap_windows();
    std::atomic_ref<uint32_t>(ecatdbg).store(0);
  }

  // The master-less driver with a callback into `answers`, "ravn0" port 0
  // opened; what the open printed.
  std::string open_ravn0(tagEcatDriver** out, Answers& answers, EcatResult expected = ECAT_S_OK) {
    tagEcatDriver* drv = nullptr;
    EXPECT_EQ(EcatDrvLookup(nullptr, &drv), ECAT_S_OK);
    *out = drv;
    if (drv == nullptr) return {};
    EXPECT_EQ(drv->set_callback(drv->context, Answers::record, &answers), ECAT_S_OK);
    testing::internal::CaptureStdout();
    const EcatResult r = drv->open(drv->context, reinterpret_cast<const uint16_t*>(u"ravn0"), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, expected) << printed;
    return printed;
  }

  static tagEcatR5Context* r5_context(tagEcatDriver* drv) {
    return static_cast<tagEcatR5Context*>(ravn::drv::manager_of(drv)->driver.context);
  }

  static EcatResult send(tagEcatDriver* drv, const std::vector<uint8_t>& frame) {
    return drv->send_frame(drv->context, frame.data(), static_cast<uint16_t>(frame.size()), 0);
  }

  // One BRD of register 0x0000 comes back with the slave count as working counter.
  static void brd_answers(tagEcatDriver* drv, Answers& answers, uint16_t slaves) {
    const size_t before = answers.size();
    ASSERT_EQ(send(drv, brd_frame(0x80)), ECAT_S_OK);
    ASSERT_TRUE(answers.wait_for(before + 1));
    EXPECT_EQ(first_wkc(answers.all()[before]), slaves);
  }

  // The exchange every R5 must pass, in this process or another: the open's
  // lines, a BRD answered by `slaves`, the link up, statistics that reset to
  // zero, and the clock on the R5's counter.
  void exchange_with_r5(uint16_t slaves) {
    Answers answers;
    tagEcatDriver* drv = nullptr;
    const std::string printed = open_ravn0(&drv, answers);
    ASSERT_NE(drv, nullptr);
    EXPECT_NE(printed.find("r5_version: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("r5 used new martch: 1\n"), std::string::npos) << printed;
    brd_answers(drv, answers, slaves);
    uint8_t link = 0;
    EXPECT_EQ(drv->get_link_state(drv->context, &link), ECAT_S_OK);
    EXPECT_EQ(link, 1);
    _EcatLinkStatistics s{};
    ASSERT_EQ(drv->get_stats(drv->context, &s), ECAT_S_OK);
    EXPECT_EQ(s.tx_packets, 1u);
    EXPECT_EQ(s.rx_packets, 1u);
    ASSERT_EQ(drv->rst_stats(drv->context), ECAT_S_OK);
    ASSERT_EQ(drv->get_stats(drv->context, &s), ECAT_S_OK);
    const auto* words = reinterpret_cast<const uint32_t*>(&s);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(words[i], 0u) << i;
    clock_follows_counter(drv);
  }

  // The system time moves at 40 ns per tick of the R5 counter.
  static void clock_follows_counter(tagEcatDriver* drv) {
    tagEcatR5Context* c = r5_context(drv);
    auto counter = [&] {
      return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(c->timer + ECAT_R5_TIMER_COUNTER)).load();
    };
    const uint64_t t0 = EcatGetSystemTimeNs(drv);
    const uint32_t before = counter();
    const uint64_t t1 = EcatGetSystemTimeNs(drv);
    const uint32_t after = counter();
    EXPECT_EQ(t1 % 40, 0u);
    const auto ticks = static_cast<uint32_t>(t1 / 40);  // the low 32 bits of the extended counter
    EXPECT_LE(static_cast<uint32_t>(ticks - before), static_cast<uint32_t>(after - before));
    // The counter moves when the R5's thread runs: on a loaded machine it may
    // lag the sleep by far, never run ahead of it by much.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint64_t t2 = t0;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      t2 = EcatGetSystemTimeNs(drv);
    } while (t2 == t0 && std::chrono::steady_clock::now() < give_up);
    EXPECT_GT(t2, t0);
    EXPECT_LT(t2 - t0, 2'000'000'000u);
  }
};

}  // namespace ravn::test
