// Ports, inner deltas, link delays and the walk that sums them into each DC
// slave's propagation delay. Plain functions over arrays indexed by active
// position: slave k is the k-th present slave in position order, and its
// ports are visited in processing order (0 -> 3 -> 1 -> 2).
#include <cstdlib>
#include <cstring>

#include "dc/dc_internal.h"
#include "ravn/master/osal.h"

extern "C" {

// Either the link bit or the communication bit of a port is enough: 0x0010 and 0x0200 both report
// port 0 as connected. The range test comes first, so a port above 3 gives 0 without indexing the
// mask table.
uint8_t EcatSlaveIsPortConnected(uint8_t port, uint16_t dlStatus) {
  // physical link bit, communication bit
  static constexpr uint16_t kMask[4] = {1u << 4 | 1u << 9, 1u << 5 | 1u << 11, 1u << 6 | 1u << 13,
                                        1u << 7 | 1u << 15};
  return port < 4 && (dlStatus & kMask[port]) != 0 ? 1 : 0;
}

uint8_t EcatSlaveGetLinkCnt(uint16_t dlStatus) {
  uint8_t n = 0;
  for (uint8_t p = 0; p < 4; ++p) n += EcatSlaveIsPortConnected(p, dlStatus);
  return n;
}

// Picks the connected port with the smallest receive time by plain unsigned comparison. On equal
// times the lower port number stays, and with no port connected the answer is port 0.
uint8_t EcatSlaveGetIncommingPort(uint16_t dlStatus, const uint32_t* receiveTimes) {
  uint8_t best = 0;
  bool found = false;
  for (uint8_t p = 0; p < 4; ++p) {
    if (!EcatSlaveIsPortConnected(p, dlStatus)) continue;
    if (!found || receiveTimes[p] < receiveTimes[best]) best = p;
    found = true;
  }
  return best;
}

uint16_t EcatSlaveCalcConnectedSlaves(uint16_t i, uint16_t count, const uint16_t* dlStatus,
                                      const uint32_t (*receiveTimes)[4]) {
  if (i >= count) return 0;
  // Sizes of the subtrees from the end: a child always lies after its parent,
  // so each size needs only sizes already known.
  auto* sizes = static_cast<uint16_t*>(EcatMalloc(static_cast<uint32_t>(count - i) * sizeof(uint16_t)));
  if (sizes == nullptr) return 0;
  for (uint32_t k = count; k-- > i;) {
    const uint8_t incoming = EcatSlaveGetIncommingPort(dlStatus[k], receiveTimes[k]);
    uint32_t total = 0;
    for (uint8_t p = ravn::dc::next_port(incoming); p != incoming; p = ravn::dc::next_port(p)) {
      if (!EcatSlaveIsPortConnected(p, dlStatus[k])) continue;
      // The first child directly follows its parent, and each further one follows the whole
      // subtree before it. With k = 2 and a first child 3 that has two slaves behind it, total
      // becomes 3 and the second child is 6.
      const uint32_t child = k + 1 + total;
      // A connected port may have no listed slave behind it. Stopping here keeps the read of sizes
      // in bounds and total below count - k, so it fits 16 bits.
      if (child >= count) break;
      total += 1u + sizes[child - i];
    }
    sizes[k - i] = static_cast<uint16_t>(total);
  }
  const uint16_t n = sizes[0];
  EcatFree(sizes);
  return n;
}

// Ports take consecutive subtrees in processing order. For slave 1 with incoming port 0 and ports
// 3 and 1 connected, two slaves behind slave 2 give attached[3] = 2 and attached[1] = 5.
void EcatSlaveCalcSlavesOnPorts(uint16_t i, uint16_t count, const uint16_t* dlStatus,
                                const uint32_t (*receiveTimes)[4], tagEcatDCPortRecord* record) {
  std::memset(record, 0, sizeof *record);
  if (i >= count) return;
  record->incoming = EcatSlaveGetIncommingPort(dlStatus[i], receiveTimes[i]);
  uint32_t next = uint32_t{i} + 1;
  for (uint8_t p = ravn::dc::next_port(record->incoming); p != record->incoming; p = ravn::dc::next_port(p)) {
    if (!EcatSlaveIsPortConnected(p, dlStatus[i])) continue;
    record->attached[p] = static_cast<uint16_t>(next < 0xFFFF ? next : 0xFFFF);
    // Past the end of the list each connected port still takes its own index. Readers must
    // therefore compare an attached index with count before using it.
    if (next >= count) {
      ++next;
      continue;
    }
    next += 1u + EcatSlaveCalcConnectedSlaves(static_cast<uint16_t>(next), count, dlStatus, receiveTimes);
  }
}

}  // extern "C"

namespace ravn::dc {

// A single connected port yields 1, not 0, because link_delays takes a delta of 0 as unknown. When
// the result is false, delta is left unwritten.
bool inner_delta(uint16_t dlStatus, const uint32_t times[4], uint32_t* delta) {
  static constexpr uint8_t kOrder[4] = {3, 2, 1, 0};
  unsigned connected = 0;
  uint32_t largest = 0, smallest = 0;
  for (uint8_t p : kOrder) {
    if (!EcatSlaveIsPortConnected(p, dlStatus)) continue;
    const uint32_t t = times[p];
    if (connected++ == 0) {
      largest = smallest = t;
      continue;
    }
    if (t > largest) largest = t;
    // A port that never latched reads 0: the next port's time stands in.
    if (smallest == 0 || t < smallest) smallest = t;
  }
  if (connected == 0) return false;
  *delta = connected == 1 ? 1u : largest - smallest;
  return true;
}

void link_delays(uint16_t count, const uint16_t* dlStatus, const uint32_t (*times)[4],
                 const tagEcatDCPortRecord* ports, const uint32_t* deltas, uint32_t* links) {
  constexpr uint32_t kUnknownLink = 250;
  std::memset(links, 0, count * sizeof(uint32_t));
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t p0 = ports[i].incoming;
    uint32_t previous = 0;
    for (uint8_t p = next_port(p0); p != p0; p = next_port(p)) {
      if (!EcatSlaveIsPortConnected(p, dlStatus[i])) continue;
      const uint16_t m = ports[i].attached[p];
      // Unsigned subtraction keeps the span right when the 32-bit clock wraps between the two
      // ports.
      const uint32_t span = times[i][p] - times[i][p0];
      if (m < count) {
        if (times[i][p] == 0 || times[i][p0] == 0 || deltas[m] == 0) {
          links[m] = kUnknownLink;
        } else {
          // The time spent beyond this port, less the child's own inner delta, is the cable passed
          // twice, hence the halving. With incoming time 1000, port 3 at 1600 and a child delta of
          // 400, the link is (600 - 0 - 400) / 2 = 100.
          const int32_t x = serial_diff(span - previous, deltas[m]);
          // Negation is done in 64 bits because the smallest int32_t has no positive counterpart.
          links[m] = static_cast<uint32_t>(x < 0 ? -static_cast<int64_t>(x) : x) / 2u;
        }
      }
      // Advances even when the port's slave lies beyond the list, so the next port is not charged
      // with this branch's time.
      previous = span;
    }
  }
}

namespace {

constexpr uint8_t kArrived = 1;
constexpr uint8_t kLeft = 2;
constexpr uint8_t kFinished = 4;
constexpr uint8_t kNoPort = 0xFF;

// Depth-first walk without recursion: k_ is the current slave, while marks_ and lastPort_ remember
// how far each slave has got, so coming back to one resumes at its next port. Both arrays belong
// to the caller and need count entries each. run() resets them but not the sums and counters, so
// an object serves one walk.
class Walker {
 public:
  Walker(const WalkInput& in, WalkDelay* out, uint8_t* marks, uint8_t* lastPort)
      : in_(in), out_(out), marks_(marks), lastPort_(lastPort) {}

  uint16_t run() {
    std::memset(marks_, 0, in_.count);
    std::memset(lastPort_, kNoPort, in_.count);
    if (in_.count == 0) return 0;
    k_ = 0;
    if (!arrive(0)) return emitted_;
    while (step()) {
    }
    return emitted_;
  }

 private:
  enum class Next { arrive, leave, segmentEnd, finished };

  bool arrive(uint16_t k) {
    if ((marks_[k] & kArrived) != 0) return false;
    marks_[k] |= kArrived;
    // Links are added on arrival and again on leaving, so sum_ follows the frame's path down a
    // branch and back rather than the distance from the first slave.
    sum_ += in_.links[k];
    if (in_.usesDc[k] != 0) emit(k);
    k_ = k;
    return true;
  }

  // Delays count from the reference clock once it has been reached: with sum_ at 300 there, a
  // slave reached at 420 gets 120 and the reference itself 0. Slaves emitted earlier, or all of
  // them when the master is the reference, keep the sum from the start of the walk. The arrival
  // mark limits emissions to one per slave, so out needs at most count entries.
  void emit(uint16_t k) {
    if (!in_.masterIsReference && k == in_.reference && !referenceSeen_) {
      referenceSeen_ = true;
      reference_ = sum_;
    }
    out_[emitted_++] = WalkDelay{k, sum_ - reference_};
  }

  // One port step of k_: true while the walk goes on.
  bool step() {
    const uint8_t incoming = in_.ports[k_].incoming;
    const uint8_t last = lastPort_[k_];
    // After the last port (the incoming one marks a slave already done) none is left.
    uint8_t p = last == kNoPort ? next_port(incoming) : last == incoming ? incoming : next_port(last);
    for (; p != incoming; p = next_port(p)) {
      uint16_t m = in_.ports[k_].attached[p];
      if (m == 0) continue;
      // Recorded before any of the exits below, so that the next visit goes on behind this port
      // instead of taking it again.
      lastPort_[k_] = p;
      // An index beyond the list is turned into the slave itself, which makes the port count as
      // empty and keeps it out of the array accesses.
      if (m >= in_.count) m = k_;
      if (m > highest_) highest_ = m;
      if (m == segmentStart_) return segment_end();
      if (m == k_) continue;
      if ((marks_[m] & kFinished) != 0) return leave(m);
      return arrive(m);
    }
    lastPort_[k_] = incoming;
    marks_[k_] |= kFinished;
    if (k_ > highest_) highest_ = k_;
    if (k_ == segmentStart_) return segment_end();
    return leave(k_);
  }

  bool leave(uint16_t j) {
    if ((marks_[j] & kLeft) != 0 || j == 0) return false;
    marks_[j] |= kLeft;
    sum_ += in_.links[j];
    const uint16_t back = static_cast<uint16_t>(j - 1);
    if (back == 0 && (marks_[0] & kFinished) != 0) return next_segment();
    if (back == segmentStart_) return segment_end();
    k_ = back;
    return true;
  }

  // A segment start with ports left becomes the current slave again. Once finished, only the
  // segment starting at slave 0 leads on to another; any later one ends the walk.
  bool segment_end() {
    const uint16_t s = segmentStart_;
    if ((marks_[s] & kFinished) == 0) {
      k_ = s;
      return true;
    }
    return s == 0 ? next_segment() : false;
  }

  bool next_segment() {
    // The new segment starts behind the highest index seen so far. Widening to 32 bits keeps 65535
    // + 1 from wrapping to 0 and passing the range test.
    const uint32_t n = uint32_t{highest_} + 1;
    if (n >= in_.count) return false;
    // Written into the caller's links array before arrive() adds it to the running sum, which
    // carries on from the previous segment.
    in_.links[n] = in_.slaveResponseTime / 2;
    segmentStart_ = static_cast<uint16_t>(n);
    return arrive(static_cast<uint16_t>(n));
  }

  const WalkInput& in_;
  WalkDelay* out_;
  uint8_t* marks_;
  uint8_t* lastPort_;
  uint16_t k_ = 0;
  uint16_t segmentStart_ = 0;
  uint16_t highest_ = 0;
  uint32_t sum_ = 0;
  uint32_t reference_ = 0;
  bool referenceSeen_ = false;
  uint16_t emitted_ = 0;
};

}  // namespace

EcatResult walk(const WalkInput& in, WalkDelay* out, uint16_t* emitted) {
  *emitted = 0;
  if (in.count == 0) return ECAT_S_OK;
  // One block serves both per-slave arrays: the first count bytes hold the marks, the rest the
  // last port taken.
  auto* scratch = static_cast<uint8_t*>(EcatMalloc(2u * in.count));
  if (scratch == nullptr) return ECAT_E_OUTOFMEMORY;
  Walker walker(in, out, scratch, scratch + in.count);
  *emitted = walker.run();
  EcatFree(scratch);
  return ECAT_S_OK;
}

}  // namespace ravn::dc
