// The fixture of the frame driver's tests.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "scoped_env.h"
#include "fake_net_driver.h"

namespace ravn::test {

// What a receive callback got, and on which thread.
class FrameLog {
 public:
  struct Delivery {
    pthread_t thread;
    uint8_t index;     // of the first datagram
    uint8_t sequence;  // its first data byte
  };
  // The receive callback; its context is the log.
  static void record(void* log, uint8_t* frame, uint16_t length, uint16_t) {
    auto* self = static_cast<FrameLog*>(log);
    std::lock_guard<std::mutex> g(self->lock_);
    self->got_.push_back(Delivery{pthread_self(), frame[17], length > 26 ? frame[26] : uint8_t{0}});
  }
  size_t size() {
    std::lock_guard<std::mutex> g(lock_);
    return got_.size();
  }
  std::vector<Delivery> all() {
    std::lock_guard<std::mutex> g(lock_);
    return got_;
  }
  bool wait_for(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return size() >= count;
  }

 private:
  std::mutex lock_;
  std::vector<Delivery> got_;
};

// A CPU this process may run on, as text for KORAX_CPU. Test programs run
// side by side: each takes its own by its process id, so their pinned
// receive threads do not all queue on one CPU.
inline std::string usable_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "0";
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  if (cpus.empty()) return "0";
  return std::to_string(cpus[static_cast<size_t>(getpid()) % cpus.size()]);
}

// A clean registry and default record per test, the fake behind "ravn", and
// receive threads at the default policy on a CPU that exists: a FIFO thread
// at 99 must never compete with the other tests of a shared machine.
class DriverTest : public ::testing::Test {
 protected:
  ScopedEnv korax_{"KORAX", nullptr};
  ScopedEnv debug_{"KORAX_DEBUG", nullptr};
  ScopedEnv prio_{"KORAX_PRIO", nullptr};
  ScopedEnv tx_h_{"KORAX_PRIO_TX_H", "0"};
  ScopedEnv rx_h_{"KORAX_PRIO_RX_H", "0"};
  ScopedEnv rx_l_{"KORAX_PRIO_RX_L", "0"};
  ScopedEnv base_{"KORAX_PRIO_BASE", "0"};
  ScopedEnv cpu_{"KORAX_CPU", usable_cpu().c_str()};
  // The R5 driver never maps this machine's physical memory in a test.
  ScopedEnv mem_{"KORAX_MEM", "/nonexistent/ravn-test-mem"};
  FakeNetDriver fake;

  void SetUp() override {
    clean();
    fake.install();
  }
  void TearDown() override { clean(); }

  static void clean() {
    ravn::drv::reset_registry();
    ravn::drv::reset_default_config();
    std::atomic_ref<uint32_t>(ecatdbg).store(0);
  }

  // A driver of the registry with port 0 of "ravn0" open.
  tagEcatDriver* open_driver(void* master = nullptr) {
    tagEcatDriver* drv = nullptr;
    EXPECT_EQ(EcatDrvLookup(master, &drv), ECAT_S_OK);
    if (drv == nullptr) return nullptr;
    EXPECT_EQ(drv->open(drv->context, reinterpret_cast<const uint16_t*>(u"ravn0"), 0), ECAT_S_OK);
    return drv;
  }

  static EcatDrvManage* manager(tagEcatDriver* drv) { return ravn::drv::manager_of(drv); }
};

}  // namespace ravn::test
