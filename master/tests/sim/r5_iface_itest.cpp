// The R5 driver's frames on a real network interface: r5sim --iface on one
// end of a veth pair, the simulated slaves served on the other end, both in
// a network namespace of this test's own (it vanishes with the process, so
// nothing is sent on any interface the test did not create).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "ravnsim/segment/raw_socket.h"
#include "ravnsim/segment/segment.h"
#include "support/r5_exchange.h"
#include "support/temp_dir.h"
#include "veth.h"

namespace ravn::test {
namespace {
namespace r5_iface_itest {

const std::string kProgram = R5SIM_PROGRAM;
const std::string kSlaves = std::string(RAVN_FIXTURES_DIR) + "/slaves/line3.json";

// The slaves on interface B: every EtherCAT frame arriving there is
// processed and its answer sent back on B.
class SlavesOnInterface {
 public:
  bool start(const std::string& interface, std::string* error) {
    segment_ = ravnsim::segment::segment::from_json_file(kSlaves, error);
    if (!segment_) return false;
    socket_ = ravnsim::segment::raw_socket::open(interface, error);
    if (!socket_) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~SlavesOnInterface() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    std::vector<uint8_t> frame;
    uint64_t time_ns = 0;
    while (!stop_.load()) {
      if (socket_->receive(frame, 50) != ravnsim::segment::raw_socket::status::frame) continue;
      time_ns += 10'000;
      if (auto answer = segment_->process(frame.data(), frame.size(), time_ns))
        socket_->send(answer->frame.data(), answer->frame.size());
    }
  }
  std::unique_ptr<ravnsim::segment::segment> segment_;
  std::unique_ptr<ravnsim::segment::raw_socket> socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class R5Iface : public R5DriverTest {
 protected:
  TempDir dir_;
  void SetUp() override {
    R5DriverTest::SetUp();
    std::string why;
    const VethOutcome veth = make_veth_pair("r5a", "r5b", &why);
    if (veth == VethOutcome::skip) GTEST_SKIP() << why;
    ASSERT_EQ(veth, VethOutcome::made) << why;
  }
};

TEST_F(R5Iface, TheDriversBrdCrossesAVethPairToTheSlaves) {
  SlavesOnInterface slaves;
  std::string error;
  ASSERT_TRUE(slaves.start("r5b", &error)) << error;
  const std::string mem = dir_.file("mem");
  Child r5sim({kProgram, "--mem", mem, "--iface", "r5a"});
  ASSERT_TRUE(r5sim.wait_for_output("\n")) << r5sim.output();
  EXPECT_EQ(r5sim.output(), "r5sim: serving " + mem + " on r5a\n");
  {
    ScopedEnv korax_mem("KORAX_MEM", mem.c_str());
    exchange_with_r5(3);
    clean();
  }
  r5sim.signal(SIGTERM);
  const int status = r5sim.wait();
  ASSERT_TRUE(WIFEXITED(status)) << r5sim.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << r5sim.output();
}

TEST_F(R5Iface, AMissingInterfaceIsRefusedWithItsReason) {
  Child r5sim({kProgram, "--mem", dir_.file("mem"), "--iface", "r5none"});
  const int status = r5sim.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(r5sim.output().rfind("r5sim: r5none: ", 0), 0u) << r5sim.output();
}

}  // namespace r5_iface_itest
}  // namespace
}  // namespace ravn::test
