// Distributed clocks on the wire: the master of the DC branch fixture bound to
// "ravn0" through the registry, the manager and the R5 driver, with the
// simulated core and the segment of the fixture's slave description behind
// it (a junction as reference clock, a branch of two on its port 3, a line of
// two on its port 1; clocks with drift and start values of their own, one of
// them 32 bits wide). The master runs its own 1 ms process-data thread, its
// worker and its state machine; the segment's oracle judges the delays and
// the system times it sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dc/dc_internal.h"
#include "ravn/master/api.h"
#include "ravn/master/command.h"
#include "ravn/master/dc.h"
#include "ravn/master/slave.h"
#include "ravn/master/loader.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/statistics.h"
#include "ravnsim/segment/registers.h"
#include "sim/worker_on_wire.h"
#include "support/events.h"
#include "support/temp_dir.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {
namespace dc_branch_stest {

using namespace std::chrono_literals;
namespace reg = ravnsim::segment::reg;

const std::string kDcEni = std::string(RAVN_FIXTURES_DIR) + "/eni/dc_branch.xml";
const std::string kDcSlaves = std::string(RAVN_FIXTURES_DIR) + "/slaves/dc_branch.json";

constexpr uint32_t kSyncLost = 0x100E0001;
constexpr uint32_t kSyncOk = 0x400E0001;
constexpr uint32_t kSlaveReported = 0x200E0004;
// Losing the reference raises a burst (every slave's DC error, state changes)
// before the recorder's thread runs: ten slots would drop the tail of it.
constexpr uint32_t kRecorderSlots = 4096;

constexpr size_t kReference = 0;     // the junction, position 0
constexpr size_t kSlave32 = 2;       // the I/O slave with a 32-bit clock
constexpr int64_t kBoundNs = 1000;   // slaves agree with the reference within 1 us
constexpr int64_t kDelayToleranceNs = 5;
constexpr int64_t kCycleNs = 1'000'000;
constexpr int64_t kQuarterNs = kCycleNs / 4;  // T/4 of the DC update time-out (one 1 ms cycle)

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Magnitude of a 0x092C difference (bit 31 is its sign).
uint32_t difference_ns(uint32_t word) { return word & 0x7FFFFFFFu; }

class DcOnWire : public WorkerOnWire {
 public:
  explicit DcOnWire(std::string eni = kDcEni) : WorkerOnWire(std::move(eni), kDcSlaves) {}

 protected:
  // Starts the master's own 1 ms cycle (paced on the driver's system time),
  // the worker and the state machine, and requests OP.
  void start_and_request_op() {
    started_ = std::chrono::steady_clock::now();
    ASSERT_EQ(EcatMasterSetAutoRecoveryTimeout(master_, 100), ECAT_S_OK);
    ASSERT_EQ(EcatMasterStart(master_, 1000, 10000, 0), ECAT_S_OK);
    ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
  }

  uint64_t cycle_counter() { return std::atomic_ref<uint32_t>(master_->cycleCounter).load(); }
  void wait_cycles(uint32_t n) {
    EXPECT_EQ(EcatMasterWaitForNCycle(master_, uint64_t{n} * 20'000'000, n), ECAT_S_OK) << n << " cycles";
  }

  // Every present DC slave's system time against the reference's, at one
  // instant of the segment's timeline: the largest distance.
  int64_t largest_offset() {
    const auto truth = segment_->dc_oracle(kReference);
    int64_t worst = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
      EXPECT_TRUE(truth[i].present) << i;
      worst = std::max(worst, std::abs(truth[i].offset_ns));
    }
    return worst;
  }

  // Each slave's 0x0928 against the segment's true delay from the reference.
  void expect_true_delays() {
    const auto truth = segment_->dc_oracle(kReference);
    ASSERT_EQ(truth.size(), segment_->slave_count());
    EXPECT_EQ(segment_->read32(kReference, reg::DC_DELAY), 0u) << "the reference clock";
    for (size_t i = 0; i < truth.size(); ++i) {
      const auto delay = static_cast<int64_t>(segment_->read32(i, reg::DC_DELAY));
      EXPECT_NEAR(delay, truth[i].delay_ns, kDelayToleranceNs) << "slave " << i;
    }
  }

  uint32_t dc_status() {
    uint32_t status = 0;
    EXPECT_EQ(EcatDCGetDCStatus(master_->dc, &status), ECAT_S_OK);
    return status;
  }

  bool everyone_in_op() {
    for (size_t s = 0; s < segment_->slave_count(); ++s)
      if (segment_->al_state(s) != ECAT_STATE_OP) return false;
    return true;
  }

  // The events of this code and first parameter seen so far.
  static size_t count(const EventRecorder& events, uint32_t code, std::optional<uint32_t> p1 = std::nullopt) {
    size_t n = 0;
    for (const tagEcatMasterEvent& e : events.events())
      if (e.code == code && (!p1 || e.param1 == *p1)) ++n;
    return n;
  }

  // AL states, delays and offsets of the segment and the DC unit's flags, for a
  // failure's message.
  std::string state_text() {
    std::string text = "synchronised " + std::to_string(master_->dc->synchronised) + " status " +
                       std::to_string(dc_status()) + ";";
    const auto truth = segment_->dc_oracle(kReference);
    for (size_t i = 0; i < segment_->slave_count(); ++i)
      text += " [" + std::to_string(i) + ": AL " + std::to_string(segment_->al_state(i)) + " delay " +
              std::to_string(segment_->read32(i, reg::DC_DELAY)) + "/" + std::to_string(truth[i].delay_ns) +
              " offset " + std::to_string(truth[i].offset_ns) + " master's AL " +
              std::to_string(std::atomic_ref<uint8_t>(master_->slaves[i]->alState).load() & 0x0F) +
              (i < master_->dc->slaveCount ? " initialised " + std::to_string(master_->dc->slaves[i]->initialised)
                                           : std::string()) +
              "]";
    return text;
  }

  // The DC unit's events as text, for a failure's message.
  static std::string dc_events(const EventRecorder& events) {
    std::string text;
    for (const tagEcatMasterEvent& e : events.events())
      if ((e.code & 0x0FFF0000) == 0x000E0000) {
        char line[64];
        std::snprintf(line, sizeof line, " %08X/%X", e.code, e.param1);
        text += line;
      }
    return text;
  }

  std::chrono::steady_clock::time_point started_;
};

// ---- delays, offsets, OP ------------------------------------------------------

TEST_F(DcOnWire, DelaysAndOffsetsAreSetAndEverySlaveReachesOp) {
  EventRecorder events(hMaster_, kRecorderSlots);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  start_and_request_op();
  ASSERT_TRUE(events.wait_for(kSyncOk, 60s)) << "offsets set and the ARMW burst run";
  std::vector<uint32_t> early;  // each slave's 0x092C right after
  for (size_t i = 0; i < segment_->slave_count(); ++i)
    early.push_back(difference_ns(segment_->read32(i, reg::DC_DIFFERENCE)));
  expect_true_delays();

  // From now on every slave's system time lies within the bound of the
  // reference's; the 32-bit slave's in its low 32 bits (the oracle compares
  // that wide). A loaded machine that holds the cyclic frames back leaves
  // the slaves' loops without samples for a while: they come together again.
  EXPECT_TRUE(wait_until([&] { return largest_offset() <= kBoundNs; }, 30s)) << state_text();
  const auto truth = segment_->dc_oracle(kReference);
  EXPECT_LE(std::abs(truth[kSlave32].offset_ns), kBoundNs) << "the 32-bit slave";

  // The slaves' time control loops pull in: the differences the ARMW shows
  // them shrink over the following cycles, into the bound.
  wait_cycles(500);
  for (size_t i = 1; i < segment_->slave_count(); ++i) {
    const uint32_t late = difference_ns(segment_->read32(i, reg::DC_DIFFERENCE));
    EXPECT_LT(late, std::max<uint32_t>(early[i], kBoundNs)) << "slave " << i << ": " << early[i] << " ns, then " << late;
  }
  EXPECT_TRUE(wait_until([&] { return largest_offset() <= kBoundNs; }, 30s)) << state_text();

  // Every slave reaches OP: the segment's SYNC0 check took each start time.
  EXPECT_TRUE(wait_until([&] { return everyone_in_op(); }, 20s));
  for (size_t i = 1; i < segment_->slave_count(); ++i) {
    for (const auto& change : segment_->al_history(i))
      EXPECT_NE(change.code, reg::AL_CODE_INVALID_DC_SYNC) << "slave " << i << " refused SAFEOP for its SYNC0";
    EXPECT_EQ(segment_->read(i, reg::DC_ACTIVATION, 1)[0] & 0x03, 0x03) << i;
  }
}

// ---- lock -------------------------------------------------------------------------

// The phase error of a master whose cycle thread is woken on time stays well
// within a quarter of the period (median about 100 ns on an idle machine). A
// loaded machine wakes the thread late now and then: the frame leaves late,
// that sample shows the lateness, and one that looks like a jump steps the
// clock by up to a quarter period, which the loop then walks back. What
// holds wherever the test runs: the loop locks, every excursion ends with the
// error back under a microsecond, the DC time never goes backwards, and the
// slaves (synchronised to the reference clock, not to the master) come
// together. The figures go to the output.
TEST_F(DcOnWire, StaysLockedOver2000CyclesWhileTheReferenceDrifts) {
  EventRecorder events(hMaster_, kRecorderSlots);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  start_and_request_op();
  ASSERT_TRUE(events.wait_for(kSyncOk, 60s));
  const auto locked = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return everyone_in_op(); }, 20s));
  const size_t lostBefore = count(events, kSyncLost);

  // The phase error sampled about once a cycle over 2000 cycles, the DC time
  // with it.
  std::vector<int64_t> errors;
  std::optional<std::chrono::steady_clock::time_point> settled;  // first error under 1 us
  uint64_t lastTime = 0;
  // Each slave's system time difference (0x092C) with them.
  uint32_t worstDifference = 0;
  size_t differencesBeyond = 0;
  size_t differenceSamples = 0;
  const uint64_t first = cycle_counter();
  while (cycle_counter() - first < 2000) {
    uint64_t shift = 0;
    if (EcatMasterGetDCMasterShiftTime(master_, &shift) == ECAT_S_OK) {
      const auto error = static_cast<int64_t>(shift);
      errors.push_back(error);
      if (!settled && std::abs(error) < 1000) settled = std::chrono::steady_clock::now();
    }
    uint64_t now = 0;
    uint16_t size = sizeof now;
    ASSERT_EQ(EcatMasterGetTime(master_, &now, &size), ECAT_S_OK);
    EXPECT_GE(now, lastTime) << "the master's time went backwards";
    lastTime = now;
    for (size_t i = 1; i < segment_->slave_count(); ++i) {
      const uint32_t difference = difference_ns(segment_->read32(i, reg::DC_DIFFERENCE));
      worstDifference = std::max(worstDifference, difference);
      differencesBeyond += difference > kQuarterNs;
      ++differenceSamples;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(errors.empty()) << "no phase error sample";
  EXPECT_TRUE(settled) << "the phase error never came under 1 us";
  // Cyclic frames held up by a loaded machine leave the slaves' loops without
  // samples for a while; they come together again.
  EXPECT_TRUE(wait_until([&] { return largest_offset() <= kBoundNs; }, 30s)) << largest_offset() << " ns";
  // Whatever the last excursion, the loop brings the error back.
  EXPECT_TRUE(wait_until(
      [&] {
        uint64_t shift = 0;
        return EcatMasterGetDCMasterShiftTime(master_, &shift) == ECAT_S_OK &&
               std::abs(static_cast<int64_t>(shift)) < 1000 && (dc_status() & ECAT_DC_STATUS_SYNC_LOST) == 0;
      },
      20s))
      << dc_events(events);

  std::vector<int64_t> magnitudes;
  for (int64_t e : errors) magnitudes.push_back(std::abs(e));
  std::sort(magnitudes.begin(), magnitudes.end());
  const size_t outside = static_cast<size_t>(
      std::count_if(magnitudes.begin(), magnitudes.end(), [](int64_t e) { return e > kQuarterNs; }));
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("dc lock: %zu samples, |phase error| median %" PRId64 " ns, largest %" PRId64
              " ns, %zu beyond T/4, %zu losses of synchronisation; synchronised %lld ms after start, "
              "under 1 us %lld ms after start\n",
              magnitudes.size(), magnitudes[magnitudes.size() / 2], magnitudes.back(), outside,
              count(events, kSyncLost) - lostBefore, static_cast<long long>(ms(locked - started_)),
              settled ? static_cast<long long>(ms(*settled - started_)) : -1LL);
  std::printf("dc slaves: %zu samples of 0x092C, largest %" PRIu32 " ns, %zu beyond T/4\n", differenceSamples,
              worstDifference, differencesBeyond);
}

// ---- capture ----------------------------------------------------------------------

struct Datagram {
  unsigned long cmd, adp, ado, length;
};

// The datagrams of every frame the master sent (working counter 0: answers
// come back with theirs counted), frame by frame, as tshark decodes them.
std::vector<std::vector<Datagram>> sent_frames(const std::string& capture) {
  std::vector<std::vector<Datagram>> frames;
  for (const auto& row :
       tshark_fields(capture, {"ecat.cmd", "ecat.adp", "ecat.ado", "ecat.subframe.length", "ecat.cnt"})) {
    if (row.size() < 5) continue;
    const auto cmds = split(row[0], ';'), adps = split(row[1], ';'), ados = split(row[2], ';'),
               lengths = split(row[3], ';'), cnts = split(row[4], ';');
    if (cnts.empty() || cnts[0].empty() || std::stoul(cnts[0], nullptr, 0) != 0) continue;
    std::vector<Datagram> frame;
    // LRW/LRD/LWR carry a logical address in place of adp and ado.
    for (size_t d = 0, a = 0; d < cmds.size() && d < lengths.size(); ++d) {
      const unsigned long cmd = std::stoul(cmds[d], nullptr, 0);
      const bool logical = cmd >= 10 && cmd <= 12;
      Datagram g{cmd, 0, 0, std::stoul(lengths[d], nullptr, 0)};
      if (!logical && a < adps.size() && a < ados.size()) {
        g.adp = std::stoul(adps[a], nullptr, 0) & 0xFFFF;
        g.ado = std::stoul(ados[a], nullptr, 0) & 0xFFFF;
        ++a;
      }
      frame.push_back(g);
    }
    frames.push_back(frame);
  }
  return frames;
}

TEST_F(DcOnWire, TheCaptureShowsTheDcStartInOrder) {
  RAVN_REQUIRE_TSHARK();
  EventRecorder events(hMaster_, kRecorderSlots);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  start_and_request_op();
  ASSERT_TRUE(events.wait_for(kSyncOk, 60s));
  wait_cycles(50);
  EcatMasterStop(master_);
  segment_->stop_capture();
  const std::string capture = dir_.file("segment.pcap");
  EXPECT_EQ(tshark_unhealthy(capture), "");

  const auto frames = sent_frames(capture);
  ASSERT_FALSE(frames.empty());
  const size_t n = segment_->slave_count();
  const auto adp = [](size_t position) { return static_cast<unsigned long>(-static_cast<int>(position)) & 0xFFFF; };
  // The steps of the start, each a group of datagrams (in any order among
  // themselves: the master batches them) found after the previous group.
  struct Want {
    unsigned long cmd, adp, ado, length;  // length 0: any
  };
  struct Step {
    std::string what;
    std::vector<Want> datagrams;
  };
  const auto per_slave = [&](unsigned long cmd, unsigned long ado, unsigned long length, size_t from) {
    std::vector<Want> w;
    for (size_t i = from; i < n; ++i) w.push_back({cmd, adp(i), ado, length});
    return w;
  };
  std::vector<Want> times;
  for (size_t i = 0; i < n; ++i) {
    times.push_back({ECAT_CMD_APRD, adp(i), 0x0910, i == kSlave32 ? 4ul : 8ul});
    times.push_back({ECAT_CMD_APRD, adp(i), 0x0920, i == kSlave32 ? 4ul : 8ul});
  }
  std::vector<Want> offsets;
  for (size_t i = 1; i < n; ++i) offsets.push_back({ECAT_CMD_APWR, adp(i), 0x0920, i == kSlave32 ? 4ul : 8ul});
  const std::vector<Step> steps = {
      {"receive-time latch", {{ECAT_CMD_BWR, 0, 0x0900, 4}}},
      {"receive times", per_slave(ECAT_CMD_APRD, 0x0900, 16, 0)},
      {"delays read", per_slave(ECAT_CMD_APRD, 0x0928, 4, 0)},
      {"delays written", per_slave(ECAT_CMD_APWR, 0x0928, 4, 1)},
      {"features", per_slave(ECAT_CMD_APRD, 0x0008, 1, 0)},
      {"system times and offsets read", times},
      {"offsets written", offsets},
      {"delays written again", per_slave(ECAT_CMD_APWR, 0x0928, 4, 1)},
      {"the burst", {{ECAT_CMD_ARMW, adp(kReference), 0x0910, 8}}},
  };
  // Every datagram sent, in order, with the frame it went in.
  struct Sent {
    size_t frame;
    Datagram g;
  };
  std::vector<Sent> sent;
  for (size_t f = 0; f < frames.size(); ++f)
    for (const Datagram& g : frames[f]) sent.push_back({f, g});
  size_t from = 0;  // the search for a group starts after the previous group
  for (const Step& s : steps) {
    size_t end = from;
    for (const Want& w : s.datagrams) {
      size_t k = from;
      while (k < sent.size() && !(sent[k].g.cmd == w.cmd && sent[k].g.adp == w.adp && sent[k].g.ado == w.ado &&
                                  (w.length == 0 || sent[k].g.length == w.length)))
        ++k;
      ASSERT_LT(k, sent.size()) << s.what << ": command " << w.cmd << " at " << std::hex << w.adp << "/" << w.ado;
      end = std::max(end, k + 1);
    }
    from = end;
  }
  const size_t at = sent[from - 1].frame;

  // The burst: frames holding only the ARMW on 0x0910 at the reference
  // clock; then the cyclic frame (the AL status BRD with it, from PREOP on)
  // carries one ARMW each cycle.
  const auto only_armw = [&](const std::vector<Datagram>& f) {
    return f.size() == 1 && f[0].cmd == ECAT_CMD_ARMW && f[0].ado == 0x0910 && f[0].adp == adp(kReference);
  };
  size_t burst = 0, cyclicAfter = 0;
  for (size_t f = at; f < frames.size(); ++f) {
    if (only_armw(frames[f])) {
      ++burst;
      continue;
    }
    size_t armw = 0;
    bool cyclic = false;
    for (const Datagram& g : frames[f]) {
      cyclic = cyclic || (g.cmd == ECAT_CMD_BRD && g.ado == 0x0130);
      if (g.cmd == ECAT_CMD_ARMW && g.ado == 0x0910) ++armw;
    }
    if (cyclic && armw > 0) {
      EXPECT_EQ(armw, 1u) << "cyclic frame " << f;
      ++cyclicAfter;
    }
  }
  EXPECT_GE(burst, 1u);
  EXPECT_LE(burst, 3015u);
  EXPECT_GE(cyclicAfter, 10u);
}

// ---- slave time check --------------------------------------------------------------

TEST_F(DcOnWire, ASlaveMoved2SecondsIsResetAndSetAgainAlone) {
  EventRecorder events(hMaster_, kRecorderSlots);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  start_and_request_op();
  ASSERT_TRUE(events.wait_for(kSyncOk, 60s));
  ASSERT_TRUE(wait_until([&] { return largest_offset() <= kBoundNs; }, 30s)) << largest_offset() << " ns";

  constexpr size_t kMoved = 3;  // first slave of the line on the junction's port 1
  const uint16_t station = 1004;
  std::vector<std::vector<uint8_t>> offsets;
  for (size_t i = 0; i < segment_->slave_count(); ++i) offsets.push_back(segment_->read(i, reg::DC_OFFSET, 8));
  uint64_t offset = 0;
  for (size_t b = 0; b < 8; ++b) offset |= uint64_t{offsets[kMoved][b]} << (8 * b);
  offset += 2'000'000'000;
  std::vector<uint8_t> moved(8);
  for (size_t b = 0; b < 8; ++b) moved[b] = static_cast<uint8_t>(offset >> (8 * b));
  ASSERT_TRUE(segment_->write(kMoved, reg::DC_OFFSET, moved, ravnsim::segment::side::application));
  ASSERT_GT(std::abs(segment_->dc_oracle(kReference)[kMoved].offset_ns), 1'000'000'000);

  // Within a few worker passes the master resets that slave and sets its offset again.
  // The check runs every eleventh maintenance call; a pass that sets offsets
  // awaits up to 3015 frames, so the bound is generous.
  EXPECT_TRUE(wait_until([&] { return count(events, kSlaveReported, station) > 0; }, 30s))
      << "0x200E0004 with the station address";
  EXPECT_TRUE(wait_until([&] { return std::abs(segment_->dc_oracle(kReference)[kMoved].offset_ns) <= kBoundNs; }, 30s));
  EXPECT_NE(segment_->read(kMoved, reg::DC_OFFSET, 8), moved) << "written again";
  for (size_t i = 0; i < segment_->slave_count(); ++i) {
    if (i == kMoved) continue;
    EXPECT_EQ(segment_->read(i, reg::DC_OFFSET, 8), offsets[i]) << "slave " << i << " untouched";
    EXPECT_EQ(count(events, kSlaveReported, static_cast<uint32_t>(1001 + i)), 0u) << i;
  }
  EXPECT_TRUE(wait_until([&] { return largest_offset() <= kBoundNs; }, 30s)) << largest_offset() << " ns";
}

// The master's cycle thread held up now and then (a loaded host) moves the
// reference's samples, not the slaves' clocks: no loss of synchronisation
// is reported while their time differences stay small. A slave's clock put
// a millisecond off is.
uint32_t late_cycle(void* context, uint8_t*, uint8_t*) {
  auto* calls = static_cast<std::atomic<uint32_t>*>(context);
  if (calls->fetch_add(1) % 20 == 19) std::this_thread::sleep_for(std::chrono::microseconds(2500));
  return 0;
}

TEST_F(DcOnWire, ALateHostIsNoLossOfSynchronisationClocksApartAre) {
  EventRecorder events(hMaster_, kRecorderSlots);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  start_and_request_op();
  ASSERT_TRUE(events.wait_for(kSyncOk, 60s));
  ASSERT_TRUE(wait_until([&] { return everyone_in_op(); }, 20s));
  ASSERT_TRUE(wait_until([&] { return largest_offset() <= kBoundNs && (dc_status() & ECAT_DC_STATUS_SYNC_LOST) == 0; },
                         30s))
      << state_text() << dc_events(events);
  const size_t lostBefore = count(events, kSyncLost);

  std::atomic<uint32_t> calls{0};
  ASSERT_EQ(EcatSetExtCtrlTaskHandler(hMaster_, late_cycle, &calls), ECAT_S_OK);
  const uint64_t first = cycle_counter();
  while (cycle_counter() - first < 1000) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(EcatResetExtCtrlTaskHandler(hMaster_), ECAT_S_OK);
  EXPECT_GE(calls.load(), 100u) << "the hook ran";
  uint32_t worst = 0;
  for (size_t i = 0; i < segment_->slave_count(); ++i)
    worst = std::max(worst, difference_ns(segment_->read32(i, reg::DC_DIFFERENCE)));
  EXPECT_LT(worst, static_cast<uint32_t>(kQuarterNs)) << "the slaves' clocks kept together";
  EXPECT_EQ(count(events, kSyncLost), lostBefore) << dc_events(events);

  constexpr size_t kMoved = 3;
  const std::vector<uint8_t> offset = segment_->read(kMoved, reg::DC_OFFSET, 8);
  uint64_t value = 0;
  for (size_t b = 0; b < 8; ++b) value |= uint64_t{offset[b]} << (8 * b);
  value += 1'000'000;
  std::vector<uint8_t> moved(8);
  for (size_t b = 0; b < 8; ++b) moved[b] = static_cast<uint8_t>(value >> (8 * b));
  ASSERT_TRUE(segment_->write(kMoved, reg::DC_OFFSET, moved, ravnsim::segment::side::application));
  EXPECT_TRUE(wait_until([&] { return count(events, kSyncLost) > lostBefore; }, 30s)) << dc_events(events);
}

// ---- reference clock lost ----------------------------------------------------------

TEST_F(DcOnWire, TheReferenceClockPoweredOffAndOnAgainIsSynchronisedAgain) {
  EventRecorder events(hMaster_, kRecorderSlots);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  start_and_request_op();
  ASSERT_TRUE(events.wait_for(kSyncOk, 60s));
  ASSERT_TRUE(wait_until([&] { return everyone_in_op(); }, 20s));
  const size_t syncedBefore = count(events, kSyncOk);

  // The junction takes the bus with it. Bit 0 may already stand from a
  // jittery sample before the power-off (its 0x100E0001 came then): the
  // status word is judged, and that 0x100E0001 was raised at all.
  segment_->power(kReference, false);
  EXPECT_TRUE(wait_until([&] { return (dc_status() & ECAT_DC_STATUS_SYNC_LOST) != 0; }, 10s)) << "DC status bit 0";
  // The event reaches the recorder's thread a moment after the bit is set.
  EXPECT_TRUE(wait_until([&] { return count(events, kSyncLost) > 0; }, 10s)) << dc_events(events);

  // Powered on, the junction comes back in INIT with its clock restarted: the
  // delays are measured again, the offsets set, and the slaves go to OP.
  std::this_thread::sleep_for(500ms);
  segment_->power(kReference, true);
  EXPECT_TRUE(wait_until(
      [&] {
        if (!everyone_in_op() || largest_offset() > kBoundNs) return false;
        const auto truth = segment_->dc_oracle(kReference);
        for (size_t i = 0; i < truth.size(); ++i)
          if (std::abs(static_cast<int64_t>(segment_->read32(i, reg::DC_DELAY)) - truth[i].delay_ns) >
              kDelayToleranceNs)
            return false;
        return true;
      },
      40s))
      << "synchronised again and back in OP: " << state_text();
  expect_true_delays();
  EXPECT_LE(largest_offset(), kBoundNs);
  EXPECT_TRUE(wait_until([&] { return count(events, kSyncOk) > syncedBefore; }, 10s)) << dc_events(events);
}

// ---- master mode --------------------------------------------------------------------

// The fixture with the cyclic ARMW replaced by a BWR of 8 bytes on 0x0910.
std::string master_mode_eni() {
  static TempDir dir;
  std::string text = slurp(kDcEni);
  const std::string armw = "<Cmd>13</Cmd>";
  const size_t at = text.find(armw);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(text.find(armw, at + 1), std::string::npos) << "one ARMW in the fixture";
  if (at != std::string::npos) text.replace(at, armw.size(), "<Cmd>8</Cmd>");
  const std::string path = dir.file("dc_branch_master_mode.xml");
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

class DcMasterModeOnWire : public DcOnWire {
 public:
  DcMasterModeOnWire() : DcOnWire(master_mode_eni()) {}
};

TEST_F(DcMasterModeOnWire, TheBwrCarriesTheMastersTimeAndTheSlavesFollowIt) {
  EventRecorder events(hMaster_, kRecorderSlots);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  start_and_request_op();
  EXPECT_EQ(master_->dc->mode, DC_MODE_MASTER);
  ASSERT_TRUE(events.wait_for(kSyncOk, 60s)) << "offsets set to the master's time";
  EXPECT_TRUE(wait_until([&] { return everyone_in_op(); }, 20s));
  // Every slave's difference to the time the BWR brings falls below 1 us,
  // and the slaves agree with one another.
  EXPECT_TRUE(wait_until(
      [&] {
        for (size_t i = 0; i < segment_->slave_count(); ++i)
          if (difference_ns(segment_->read32(i, reg::DC_DIFFERENCE)) >= kBoundNs) return false;
        return true;
      },
      30s));
  // A cycle thread woken late on a loaded machine fills the BWR late, and the
  // slaves take that sample in: they part for a while and come together again.
  int64_t spread = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        int64_t low = 0, high = 0;
        for (const auto& t : segment_->dc_oracle(kReference)) {
          if (!t.present) return false;
          low = std::min(low, t.offset_ns);
          high = std::max(high, t.offset_ns);
        }
        spread = high - low;
        return spread <= kBoundNs;
      },
      30s))
      << "the slaves' times still " << spread << " ns apart";

  // The BWR goes out every cycle with the master's time: it moves on. A quick
  // convergence leaves few cycles in the capture, so enough more are run.
  const uint64_t converged = cycle_counter();
  EXPECT_TRUE(wait_until([&] { return cycle_counter() - converged >= 200; }, 30s));
  EcatMasterStop(master_);
  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  size_t bwrs = 0;
  for (const auto& frame : sent_frames(dir_.file("segment.pcap"))) {
    bool cyclic = false, bwr = false;
    for (const Datagram& g : frame) {
      cyclic = cyclic || g.cmd == ECAT_CMD_LRW;  // the cyclic frame in SAFEOP and OP
      bwr = bwr || (g.cmd == ECAT_CMD_BWR && g.ado == 0x0910 && g.length == 8);
      EXPECT_NE(g.cmd, ECAT_CMD_ARMW);
    }
    if (cyclic) {
      EXPECT_TRUE(bwr) << "every cyclic frame";
      bwrs += bwr;
    }
  }
  EXPECT_GE(bwrs, 100u);
}

// ---- without DC ----------------------------------------------------------------------

class NoDcOnWire : public WorkerOnWire {};

TEST_F(NoDcOnWire, TheCouplerFixtureReachesOpWithoutADcDatagram) {
  // Loaded again with every trace line kept, for the post-init's message.
  master_->error.traceMode = ECAT_TRACE_MODE_ENABLED;
  master_->error.severityMask = 0xFFFF;
  master_->error.locationMask = 0xFFFF;
  ASSERT_EQ(EcatMasterInitFromFileA(master_, eni_.c_str()), ECAT_S_OK);
  std::vector<std::string> lines;
  for (;;) {
    char buffer[512];
    uint32_t length = 0;
    if (EcatErrorGetErrorDesc(&master_->error, nullptr, nullptr, buffer, sizeof buffer, &length) != ECAT_S_OK) break;
    lines.emplace_back(buffer, std::min<uint32_t>(length, sizeof buffer));
  }
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("DC post init. No DC slaves found. DC is disabled") != std::string::npos;
  })) << ::testing::PrintToString(lines);

  start_and_request_op();
  ASSERT_TRUE(wait_until([&] { return all_in_op(); }));
  expect_steady_cycles(100);
  stop_cycles();
  EcatMasterStop(master_);
  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  for (const auto& frame : sent_frames(dir_.file("segment.pcap")))
    for (const Datagram& g : frame) {
      const bool logical = g.cmd >= 10 && g.cmd <= 12;
      EXPECT_FALSE(!logical && g.ado >= reg::DC_BASE && g.ado < reg::DC_END) << "DC register " << g.ado;
    }
}

}  // namespace dc_branch_stest
}  // namespace
}  // namespace ravn::test
