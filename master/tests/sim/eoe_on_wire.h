// The eoe fixture on the wire: its three EoE slaves served by the segment's
// EoE servers (slave description eoe.json), the in-memory device behind the
// master's tunnel, installed before the master is made.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "master/master_parts.h"
#include "ravn/master/slave.h"
#include "ravn/master/worker.h"
#include "ravnsim/segment/segment.h"
#include "sim/coupler_on_wire.h"
#include "support/memory_ethernet_device.h"
#include "tests/support/poll_until.h"

namespace ravn::test {

inline const std::string kEoEEni = std::string(RAVN_FIXTURES_DIR) + "/eni/eoe.xml";
inline const std::string kEoESlaves = std::string(RAVN_FIXTURES_DIR) + "/slaves/eoe.json";

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr size_t kS1 = 1, kS2 = 2, kS3 = 3;  // segment and master positions
inline const Mac kDeviceMac{0x02, 0x00, 0x00, 0x00, 0x0D, 0x01};
inline const Mac kNobody{0x02, 0x00, 0x00, 0x00, 0x09, 0x09};

// An IPv4 UDP frame of `size` bytes (checksums left 0: nobody checks them here).
inline Bytes udp(const Mac& to, const Mac& from, size_t size, uint8_t seed) {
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
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return poll_until(done, bound, std::chrono::milliseconds(5));
  }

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

}  // namespace ravn::test
