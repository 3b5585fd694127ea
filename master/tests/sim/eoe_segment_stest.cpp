// The EoE switch on the wire: the eoe fixture's three EoE slaves served by
// the segment's EoE servers, the master at OP with the in-memory device
// behind its tunnel. Frames the slaves' endpoints send are switched by the
// master to the endpoints and the device that should get them, byte for
// byte; eni_run reaches OP against the r5sim program serving the same
// slaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "eni_run_report.h"
#include "master/master_parts.h"
#include "ravn/master/slave.h"
#include "ravn/master/worker.h"
#include "ravnsim/segment/segment.h"
#include "sim/coupler_on_wire.h"
#include "support/memory_ethernet_device.h"
#include "support/scoped_env.h"

namespace ravn::test {
namespace {

const std::string kEoEEni = std::string(RAVN_FIXTURES_DIR) + "/eni/eoe.xml";
const std::string kEoESlaves = std::string(RAVN_FIXTURES_DIR) + "/slaves/eoe.json";

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

constexpr size_t kS1 = 1, kS2 = 2, kS3 = 3;  // segment and master positions
const Mac kDeviceMac{0x02, 0x00, 0x00, 0x00, 0x0D, 0x01};
const Mac kNobody{0x02, 0x00, 0x00, 0x00, 0x09, 0x09};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// An IPv4 UDP frame of `size` bytes (checksums left 0: nobody checks them here).
Bytes udp(const Mac& to, const Mac& from, size_t size, uint8_t seed) {
  Bytes f(size, 0);
  std::copy(to.begin(), to.end(), f.begin());
  std::copy(from.begin(), from.end(), f.begin() + 6);
  f[12] = 0x08;
  const size_t ipLength = size - 14;
  const uint8_t ip[20] = {0x45, 0, uint8_t(ipLength >> 8), uint8_t(ipLength), 0, seed, 0x40, 0, 64, 17, 0, 0,
                          10,   77, 0, 11, 10, 77, 0, 12};
  std::copy(ip, ip + 20, f.begin() + 14);
  const size_t udpLength = ipLength - 20;
  const uint8_t head[8] = {0x30, 0x39, 0x30, 0x39, uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0};
  std::copy(head, head + 8, f.begin() + 34);
  for (size_t i = 42; i < size; ++i) f[i] = static_cast<uint8_t>(i * 31 + seed);
  return f;
}

class EoEOnWire : public CouplerOnWire {
 public:
  EoEOnWire() : CouplerOnWire(kEoEEni, kEoESlaves) {}

 protected:
  void prepare_segment() override { device_ = std::make_unique<MemoryEthernetDevice>(kDeviceMac); }

  void start_to_op() {
    ASSERT_EQ(EcatMasterStart(master_, 1000, 2000, 0), ECAT_S_OK);
    ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
    bool ipFirst = true;
    ASSERT_TRUE(wait_until([&] {
      for (size_t s : {kS1, kS2, kS3})
        if (segment_->al_state(s) >= ECAT_STATE_SAFEOP && !segment_->eoe_ip(s).received) ipFirst = false;
      return (std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F) == ECAT_STATE_OP &&
             segment_->al_state(kS1) == ECAT_STATE_OP && segment_->al_state(kS2) == ECAT_STATE_OP &&
             segment_->al_state(kS3) == ECAT_STATE_OP;
    }));
    EXPECT_TRUE(ipFirst) << "IP parameters set before a slave left PREOP";
  }

  Mac mac(size_t slave) { return segment_->eoe_mac(slave).value_or(Mac{}); }

  // Frames each endpoint got until `slave` got `count` (a generous bound).
  std::vector<Bytes> frames_of(size_t slave, size_t count = 1) {
    std::vector<Bytes> got;
    wait_until([&] {
      for (auto& f : segment_->take_eoe_frames(slave)) got.push_back(std::move(f.data));
      return got.size() >= count;
    });
    return got;
  }
  // Whatever reached an endpoint since the last look.
  std::vector<Bytes> stray(size_t slave) {
    std::vector<Bytes> got;
    for (auto& f : segment_->take_eoe_frames(slave)) got.push_back(std::move(f.data));
    return got;
  }
  // Lets a frame that should not arrive have its chance to (a generous wait, no measure).
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

  std::unique_ptr<MemoryEthernetDevice> device_;
};

TEST_F(EoEOnWire, FramesAreSwitchedBetweenEndpointsAndTheDevice) {
  start_to_op();
  if (HasFatalFailure()) return;
  for (size_t s : {kS1, kS2, kS3}) {
    const ravnsim::segment::eoe_ip_parameters p = segment_->eoe_ip(s);
    EXPECT_EQ(p.flags, 0x3Fu) << s;
    EXPECT_EQ(p.mac, mac(s)) << s;
    EXPECT_EQ(p.ip, 0x0A4D000Au + s) << s;
    EXPECT_EQ(p.mask, 0xFFFFFF00u) << s;
    EXPECT_EQ(p.gateway, 0x0A4D0001u) << s;
    EXPECT_EQ(p.dns_name, "s" + std::to_string(s)) << s;
  }
  EXPECT_EQ(EcatEoETunnelIsReady(&master_->eoeTunnel), 3) << "every EoE mailbox is a user";

  // S1 to S2, not learned yet: flooded to S2, S3 and the device, cut to each one's room.
  const Bytes first = udp(mac(kS2), mac(kS1), 1400, 1);
  ASSERT_TRUE(segment_->send_eoe_frame(kS1, first));
  EXPECT_EQ(frames_of(kS2), std::vector<Bytes>{first});
  EXPECT_EQ(frames_of(kS3), std::vector<Bytes>{first});
  ASSERT_TRUE(device_->wait_received(1));
  EXPECT_EQ(device_->received().back(), first);

  // S2's answer to S1's MAC reaches S1 only; so does S1's next frame to S2.
  const Bytes answer = udp(mac(kS1), mac(kS2), 1400, 2);
  ASSERT_TRUE(segment_->send_eoe_frame(kS2, answer));
  EXPECT_EQ(frames_of(kS1), std::vector<Bytes>{answer});
  const Bytes next = udp(mac(kS2), mac(kS1), 1400, 3);
  ASSERT_TRUE(segment_->send_eoe_frame(kS1, next));
  EXPECT_EQ(frames_of(kS2), std::vector<Bytes>{next});
  settle();
  EXPECT_TRUE(stray(kS3).empty());
  EXPECT_TRUE(stray(kS1).empty());
  EXPECT_EQ(device_->received().size(), 1u);

  // S3's fragments are larger than S1's write area: switched whole, then cut anew.
  const Bytes large = udp(mac(kS1), mac(kS3), 1400, 4);
  ASSERT_TRUE(segment_->send_eoe_frame(kS3, large));
  EXPECT_EQ(frames_of(kS1), std::vector<Bytes>{large});

  // S2 sends from S1's MAC: the MAC moves to S2.
  const Bytes moved = udp(kDeviceMac, mac(kS1), 200, 5);
  ASSERT_TRUE(segment_->send_eoe_frame(kS2, moved));
  ASSERT_TRUE(device_->wait_received(2));
  EXPECT_EQ(device_->received().back(), moved) << "the tunnel's MAC: the device only";
  const Bytes toMoved = udp(mac(kS1), kDeviceMac, 300, 6);
  device_->send(toMoved);
  EXPECT_EQ(frames_of(kS2), std::vector<Bytes>{toMoved});
  const Bytes toNobody = udp(kNobody, kDeviceMac, 300, 7);
  device_->send(toNobody);
  EXPECT_EQ(frames_of(kS1), std::vector<Bytes>{toNobody});
  EXPECT_EQ(frames_of(kS3), std::vector<Bytes>{toNobody});
  EXPECT_EQ(frames_of(kS2), std::vector<Bytes>{toNobody});
  settle();
  for (size_t s : {kS1, kS2, kS3}) {
    EXPECT_TRUE(stray(s).empty()) << s;
    EXPECT_EQ(segment_->eoe_counts(s).fragments_dropped, 0u) << s;
  }
  EXPECT_EQ(device_->received().size(), 2u);
}

class EoEEniRun : public R5DriverTest {
 protected:
  TempDir dir_;
  std::string mem_ = dir_.file("mem");
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n"};
};

TEST_F(EoEEniRun, ReachesOpWithEveryCounterZero) {
  Child r5({R5SIM_PROGRAM, "--mem", mem_, "--slaves", kEoESlaves});
  ASSERT_TRUE(r5.wait_for_output("\n")) << r5.output();
  ScopedEnv korax_mem("KORAX_MEM", mem_.c_str());
  Child run({ENI_RUN_PROGRAM, "--eni", kEoEEni, "--cycles", "300"});
  expect_eni_run_report(run.wait(), run.output(), 300);
}

}  // namespace
}  // namespace ravn::test
