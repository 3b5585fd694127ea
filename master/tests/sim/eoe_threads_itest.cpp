// The device's thread and the mailbox task at once: while the slaves'
// endpoints send frames to the tunnel's device, the device sends frames to
// the slaves from its own thread. Every frame arrives byte for byte, in
// order and once. The switch has no way to recover a fragment the wire
// lost (the frame is dropped with an error line), so a frame may be missing
// only when the master traced a lost EtherCAT frame in the run; on a quiet
// machine none is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sim/eoe_on_wire.h"
#include "tests/master_record_support.h"

namespace ravn::test {
namespace {
namespace eoe_threads_itest {

constexpr size_t kSlaves[] = {kS1, kS2, kS3};
// Short, one fragment; a few fragments; many fragments (S3's reads carry
// it in two); the longest Ethernet frame.
constexpr size_t kSizes[] = {60, 300, 1400, 1514};
constexpr int kFramesEach = 16;
// Frames an endpoint has on the way before it waits: the segment's queue
// behind SM1 is bounded.
constexpr size_t kInFlight = 3;
// Lines of a frame the wire lost; the switch's drop lines follow them.
const char* const kWireLoss[] = {"EtherCAT frame receive timeout", "Unable to send ethernet frame", "0x803D",
                                 "0x803d"};

uint8_t seed_of(size_t slave, int i) { return static_cast<uint8_t>(slave * 64 + i); }

// Frames of one sender as they arrive: each must be the next one sent or a
// later one (those between were lost), never a changed or repeated one.
struct Arrivals {
  explicit Arrivals(const std::vector<Bytes>& sent) : sent(sent) {}
  // False for a frame that was not sent or not in this order.
  bool take(const Bytes& frame) {
    const auto it = std::find(sent.begin() + static_cast<long>(next), sent.end(), frame);
    if (it == sent.end()) return false;
    const auto at = static_cast<size_t>(it - sent.begin());
    lost += at - next;
    next = at + 1;
    ++got;
    return true;
  }
  const std::vector<Bytes>& sent;
  size_t next = 0;  // index of the next frame expected
  size_t got = 0;
  size_t lost = 0;  // frames skipped by a later arrival
};

class EoEThreads : public EoEOnWire {
 protected:
  // Every line the master traced so far, or those holding `only`.
  std::string lines(const std::string& only = {}) {
    for (std::string& line : trace_lines(master_)) lines_.push_back(std::move(line));
    std::string text;
    for (const std::string& line : lines_)
      if (line.find(only) != std::string::npos) text += "\n" + line;
    return text;
  }
  bool wire_lost_frames() {
    for (const char* text : kWireLoss)
      if (!lines(text).empty()) return true;
    return false;
  }
  bool from(const Bytes& frame, size_t slave) {
    const Mac m = mac(slave);
    return frame.size() >= 12 && std::equal(m.begin(), m.end(), frame.begin() + 6);
  }

  std::vector<std::string> lines_;
};

TEST_F(EoEThreads, FramesFromTheDeviceThreadAndFromTheSlavesArriveWholeInOrderOnce) {
  master_->error.traceMode = ECAT_TRACE_MODE_ENABLED;
  master_->error.severityMask = 0xFFFF;
  master_->error.locationMask = 0xFFFF;
  start_to_op();
  if (HasFatalFailure()) return;
  // Each slave's MAC is learned first, so the device's frames go to one slave each.
  for (size_t s : kSlaves) ASSERT_TRUE(segment_->send_eoe_frame(s, udp(kDeviceMac, mac(s), 60, 0)));
  ASSERT_TRUE(wait_until([&] { return device_->received().size() >= std::size(kSlaves); }));
  const size_t learned = device_->received().size();

  std::map<size_t, std::vector<Bytes>> toSlave, toDevice;
  for (int i = 0; i < kFramesEach; ++i)
    for (size_t s : kSlaves) {
      toSlave[s].push_back(udp(mac(s), kDeviceMac, kSizes[(i + s) % std::size(kSizes)], seed_of(s, i)));
      toDevice[s].push_back(udp(kDeviceMac, mac(s), kSizes[(i + s + 1) % std::size(kSizes)], seed_of(s, i)));
    }

  // The device's thread sends while the endpoints do (16 frames wait on a
  // slave at most: its ring takes 63).
  std::thread device([&] {
    for (int i = 0; i < kFramesEach; ++i)
      for (size_t s : kSlaves) device_->send(toSlave[s][i]);
  });
  std::map<size_t, Arrivals> atDevice, atSlave;
  std::map<size_t, size_t> sent;
  for (size_t s : kSlaves) {
    atDevice.emplace(s, Arrivals(toDevice[s]));
    atSlave.emplace(s, Arrivals(toSlave[s]));
  }
  size_t seen = learned;
  bool inOrder = true, queued = true;
  auto finished = [&](const std::map<size_t, Arrivals>& side) {
    for (const auto& [s, a] : side)
      if (a.next != a.sent.size()) return false;
    return true;
  };
  // Until every frame came or was overtaken, or nothing moved for a while
  // (a lost last frame leaves nothing behind it).
  auto progress = std::chrono::steady_clock::now();
  while (!(finished(atDevice) && finished(atSlave)) &&
         std::chrono::steady_clock::now() - progress < std::chrono::seconds(20)) {
    bool moved = false;
    const std::vector<Bytes> got = device_->received();
    for (; seen < got.size(); ++seen, moved = true)
      for (size_t s : kSlaves)
        if (from(got[seen], s)) inOrder = atDevice.at(s).take(got[seen]) && inOrder;
    for (size_t s : kSlaves) {
      for (auto& f : segment_->take_eoe_frames(s)) {
        inOrder = atSlave.at(s).take(f.data) && inOrder;
        moved = true;
      }
      Arrivals& a = atDevice.at(s);
      while (sent[s] < toDevice[s].size() && sent[s] < a.next + kInFlight) {
        queued = segment_->send_eoe_frame(s, toDevice[s][sent[s]]) && queued;
        ++sent[s];
      }
    }
    if (moved) progress = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  device.join();
  EXPECT_TRUE(device_->flush());

  if (!wire_lost_frames()) {
    EXPECT_TRUE(queued) << "an endpoint's frame found the queue behind SM1 full";
  }
  EXPECT_TRUE(inOrder) << "a frame changed, repeated or overtook another";
  const bool wireLoss = wire_lost_frames();
  size_t lost = 0;
  for (size_t s : kSlaves) {
    const Arrivals &up = atDevice.at(s), &down = atSlave.at(s);
    lost += up.sent.size() - up.got + down.sent.size() - down.got;
    EXPECT_EQ(up.got + up.lost + (up.sent.size() - up.next), up.sent.size());
  }
  if (!wireLoss) {
    EXPECT_EQ(lost, 0u) << "frames lost while the wire lost none" << lines("EoE");
    EXPECT_EQ(lines("EoE"), "");
  } else {
    // Nothing else may explain a drop: only the lines of a bad fragment.
    // The master's view of the slaves' states comes with any other, since a
    // closed mailbox follows a state change.
    std::string others;
    for (const std::string& line : lines_)
      if (line.find("EoE") != std::string::npos && line.find("EoE: Wrong") == std::string::npos)
        others += "\n" + line;
    EXPECT_EQ(others, "") << "\nstates:" << lines("Unable to scan") << lines("state") << lines("Wrong slave");
    // Losses stay the exception, not the rule.
    EXPECT_LT(lost, std::size(kSlaves) * kFramesEach) << lines("EoE");
  }
  settle();
  for (size_t s : kSlaves) {
    EXPECT_TRUE(stray(s).empty()) << s;
    const ravnsim::segment::eoe_statistics counts = segment_->eoe_counts(s);
    if (!wireLoss) {
      EXPECT_EQ(counts.fragments_dropped, 0u) << s;
    }
    EXPECT_EQ(counts.frames_dropped, 0u) << s;
  }
}

}  // namespace eoe_threads_itest
}  // namespace
}  // namespace ravn::test
