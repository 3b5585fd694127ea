// The state machine on the wire: a master of the coupler fixture bound to
// "ravn0" through the registry, the manager and the R5 driver, with the
// simulated core and the segment behind it (in this process, or the r5sim
// program serving the fixture's segment). One test thread runs the cycles
// every millisecond, another stands in for the worker (the diagnostic and
// auto-recovery passes every 100 ms). The slaves go to OP by the ENI's init
// commands and back to INIT; a slave refusing SAFEOP is reported, its AL error
// acknowledged on request, and it follows once the refusal is lifted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "ravn/master/command.h"
#include "ravn/master/creator.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/loader.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "ravn/master/worker.h"
#include "ravn/master/scanner.h"
#include "ravnsim/r5/r5.h"
#include "support/events.h"
#include "support/r5_exchange.h"
#include "support/scanned_slaves.h"
#include "support/temp_dir.h"
#include "support/tshark.h"
#include "wire_master.h"

namespace ravn::test {
namespace {
namespace esm_segment_stest {

using namespace std::chrono_literals;

// The coupler fixture with the way back to INIT (PI, SI, OI commands).
const std::string kEni = std::string(RAVN_FIXTURES_DIR) + "/eni/coupler_dio_to_init.xml";
const std::string kProgram = R5SIM_PROGRAM;
constexpr uint32_t kStateChanged = 0x40030009;
constexpr uint32_t kStateNotReached = 0x10030009;
constexpr uint32_t kMissedTarget = 0x10070001;
constexpr uint32_t kInitCmdFailed = 0x10070003;
constexpr uint32_t kAlErrorRise = 0x10070005;
constexpr uint32_t kAlErrorFall = 0x40070005;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class EsmOnWire : public R5DriverTest {
 protected:
  // The simulated core in this process, the segment at hand.
  void in_process() {
    std::string error;
    segment_ = ravnsim::segment::segment::from_eni(kEni, &error);
    ASSERT_TRUE(segment_) << error;
    ASSERT_TRUE(segment_->start_capture(capture(), &error)) << error;
    start_core_in_process(*segment_, dir_.file("mem"), r5_, link_);
    if (HasFatalFailure()) return;
    connect();
  }
  // The r5sim program serving the fixture's segment.
  void as_program() {
    program_ = std::make_unique<Child>(
        std::vector<std::string>{kProgram, "--mem", dir_.file("mem"), "--slaves", kEni, "--pcap", capture()});
    ASSERT_TRUE(program_->wait_for_output("\n")) << program_->output();
    ASSERT_NE(program_->output().find("r5sim: serving"), std::string::npos) << program_->output();
    connect();
  }
  void connect() {
    connect_master_to_ravn0(&hMaster_, &master_);
    if (HasFatalFailure()) return;
    // Only the events looked at: the cycles raise two each, which fill the
    // queue and drop the others whenever the waiter falls behind.
    constexpr uint32_t kExact = 0x0FFFFFFF;
    events_ = std::make_unique<EventRecorder>(
        hMaster_, 256,
        std::vector<EventRecorder::Filter>{{kStateChanged, kExact}, {kStateNotReached, kExact},
                                           {kMissedTarget, kExact}, {kInitCmdFailed, kExact},
                                           {kAlErrorRise, kExact}, {kAlErrorFall, kExact}});
    ASSERT_EQ(events_->result(), ECAT_S_OK);
  }
  std::string capture() { return dir_.file("segment.pcap"); }
  void TearDown() override {
    stop_threads();
    events_.reset();
    scanned_.reset();
    release_master(master_);
    R5DriverTest::TearDown();
    if (r5_) r5_->stop();
    if (program_) {
      program_->signal(SIGTERM);
      program_->wait();
    }
  }

  // Loads `eni`, marks the slaves found, starts the master with the
  // application's cycle and starts the two test threads.
  void start(const std::string& eni) {
    ASSERT_EQ(EcatMasterInitFromFileA(master_, eni.c_str()), ECAT_S_OK);
    if (segment_) {
      ASSERT_EQ(master_->slaveCount, segment_->slave_count());
    }
    // The slaves are marked found here and the passes run in the test's
    // own thread: the master's scan and passes stay off.
    ASSERT_EQ(EcatMasterSetRescanTimeout(master_, 0), ECAT_S_OK);
    scanned_ = std::make_unique<ScannedSlaves>(master_);
    seen_ = std::make_unique<Seen[]>(master_->slaveCount);
    ASSERT_EQ(EcatMasterSetExternalCycleTime(master_, 0), ECAT_S_OK);
    ASSERT_EQ(EcatMasterStart(master_, 0, 10000, 0), ECAT_S_OK);
    // A loaded machine may pause the cycles longer than the process-data
    // watchdog allows: it must not drop the slaves out of OP here.
    // A one-frame write: on a starved line its frame can outlive the receive
    // time-out and its resend, an honest answer that is asked again.
    const std::vector<uint8_t> off(2u * master_->slaveCount, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    EcatResult written = ECAT_E_FRAME_RECEIVE_TIMEOUT;
    while (written == ECAT_E_FRAME_RECEIVE_TIMEOUT && std::chrono::steady_clock::now() < until)
      written = EcatWriteRegisterMemoryToSlaves(master_, master_->slaveCount, nullptr, 0x0420, 2, off.data(), nullptr);
    ASSERT_EQ(written, ECAT_S_OK);
    cycle_ = std::thread([this] {
      while (!stop_) {
        EcatMasterUpdate(master_);
        std::this_thread::sleep_for(kApplicationCyclePause);
      }
    });
    worker_ = std::thread([this] {
      while (!stop_) {
        EcatMasterDoDiagnostic(master_);
        EcatMasterDoAutoRecoveryState(master_);
        for (uint16_t i = 0; i < master_->slaveCount; ++i) {
          const tagEcatSlave* s = master_->slaves[i];
          seen_[i].state = s->alState;
          seen_[i].status = s->statusWord;
          seen_[i].flags = s->diagnosticFlags;
        }
        ++passes_;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  void stop_threads() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    if (cycle_.joinable()) cycle_.join();
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  uint8_t master_state() const { return std::atomic_ref<uint8_t>(master_->masterState).load() & 0x0F; }
  // As the worker thread, their only writer, saw them after its last passes.
  uint8_t slave_state(size_t i) const { return seen_[i].state; }
  // Every slave's AL status in `state`: the segment's own when at hand, else
  // as the master read it.
  bool segment_in(uint8_t state, size_t except = SIZE_MAX) const {
    for (size_t i = 0; i < master_->slaveCount; ++i) {
      const uint8_t al = segment_ ? segment_->al_state(i) : slave_state(i);
      if (i != except && (al & 0x0F) != state) return false;
    }
    return true;
  }
  std::vector<tagEcatMasterEvent> raised(uint32_t code) const {
    std::vector<tagEcatMasterEvent> out;
    for (const tagEcatMasterEvent& e : events_->events())
      if (e.code == code) out.push_back(e);
    return out;
  }
  // The new state of the last master-state event, 0 before any.
  uint32_t last_master_event() const {
    const std::vector<tagEcatMasterEvent> changes = raised(kStateChanged);
    return changes.empty() ? 0 : changes.back().param2 & 0x0F;
  }
  // The first event `code` about the slave at `station`.
  std::optional<tagEcatMasterEvent> first_of(uint32_t code, uint16_t station) const {
    for (const tagEcatMasterEvent& e : raised(code))
      if (e.param1 == station) return e;
    return std::nullopt;
  }
  std::string events() const {
    std::string text;
    char line[64];
    for (const tagEcatMasterEvent& e : events_->events()) {
      std::snprintf(line, sizeof line, "\n%08X %X %X %X", e.code, e.param1, e.param2, e.param3);
      text += line;
    }
    return text;
  }
  // Every master-state event continues the one before and ends at `last`.
  void expect_state_chain(uint8_t first, uint8_t last) const {
    uint32_t at = first;
    for (const tagEcatMasterEvent& e : raised(kStateChanged)) {
      EXPECT_EQ(e.param1 & 0x0F, at) << "0x40030009 from " << e.param1 << " to " << e.param2;
      EXPECT_NE(e.param2 & 0x0F, e.param1 & 0x0F);
      at = e.param2 & 0x0F;
    }
    EXPECT_EQ(at, last);
  }

  // Requested OP, then INIT: the slaves follow by the ENI's init commands.
  void to_op_and_back() {
    ASSERT_NO_FATAL_FAILURE(start(kEni));
    ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
    ASSERT_TRUE(wait_for([&] { return master_state() == ECAT_STATE_OP && segment_in(ECAT_STATE_OP); }))
        << "master " << int(master_state());
    EXPECT_TRUE(wait_for([&] { return last_master_event() == ECAT_STATE_OP; })) << "events arrive on their own thread";
    expect_state_chain(ECAT_STATE_INIT, ECAT_STATE_OP);
    // Frames lost on a loaded machine may cost a write its retries and the
    // step a repetition, but no slave ever refused a state it was asked for.
    for (const tagEcatMasterEvent& e : raised(kInitCmdFailed)) EXPECT_NE(e.param3, 2u) << events();

    ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_INIT), ECAT_S_OK);
    ASSERT_TRUE(wait_for([&] {
      for (size_t i = 0; i < master_->slaveCount; ++i)
        if (slave_state(i) != (ECAT_STATE_INIT | ECAT_STATE_DONE_MARK)) return false;
      return master_state() == ECAT_STATE_INIT && segment_in(ECAT_STATE_INIT);
    })) << "master "
        << int(master_state());
    stop_threads();
    for (size_t i = 0; segment_ && i < segment_->slave_count(); ++i) {
      bool direct = false;  // OP -> INIT in one transition
      for (const auto& h : segment_->al_history(i)) direct = direct || (h.from == 8 && h.to == 1 && h.code == 0);
      EXPECT_TRUE(direct) << "slave " << i;
    }
    EXPECT_TRUE(wait_for([&] { return last_master_event() == ECAT_STATE_INIT; }));
    EXPECT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  }

  // The capture: every slave's AL control written 2, 4, 8, then 1, each
  // write followed by a read of its AL status; station addresses first.
  void check_capture() {
    const std::string capture = this->capture();
    EXPECT_EQ(tshark_unhealthy(capture), "");
    // The AL control values come one per datagram that addresses 0x0120; the
    // capture holds requests and answers, and only requests (working counter
    // 0) are counted.
    const auto rows = tshark_fields(capture, {"ecat.cmd", "ecat.adp", "ecat.ado", "ecat.reg.alctrl", "ecat.cnt"});
    std::map<uint32_t, std::vector<std::string>> order;  // per station: "w<value>" and "r"
    size_t firstControl = SIZE_MAX, lastAddress = 0;
    for (size_t p = 0; p < rows.size(); ++p) {
      if (rows[p].size() < 5) continue;
      const auto cmds = split(rows[p][0], ';'), adps = split(rows[p][1], ';'), ados = split(rows[p][2], ';');
      const auto controls = split(rows[p][3], ';'), cnts = split(rows[p][4], ';');
      if (cnts.empty() || std::stoul(cnts[0], nullptr, 0) != 0) continue;
      size_t control = 0;
      for (size_t d = 0; d < cmds.size() && d < adps.size() && d < ados.size(); ++d) {
        const unsigned long cmd = std::stoul(cmds[d], nullptr, 0), ado = std::stoul(ados[d], nullptr, 0);
        const auto adp = static_cast<uint32_t>(std::stoul(adps[d], nullptr, 0));
        if (cmd == ECAT_CMD_APWR && ado == 0x0010) lastAddress = p;
        if (ado != 0x0120) {
          if (cmd == ECAT_CMD_FPRD && ado == 0x0130 && !order[adp].empty() && order[adp].back() != "r")
            order[adp].push_back("r");
          continue;
        }
        const unsigned long value = control < controls.size() ? std::stoul(controls[control], nullptr, 0) : 0xFF;
        ++control;
        if (cmd != ECAT_CMD_FPWR) continue;
        if (firstControl == SIZE_MAX) firstControl = p;
        const std::string w = "w" + std::to_string(value & 0xFF);
        if (order[adp].empty() || order[adp].back() != w) order[adp].push_back(w);
      }
    }
    EXPECT_LT(lastAddress, firstControl) << "station addresses before any AL control write";
    // On a loaded machine a capture now and then lacks a frame of the
    // validating reads, so the writes' order is checked strictly and the
    // reads only as following most of them.
    const std::vector<std::string> expected = {"w2", "w4", "w8", "w1"};
    ASSERT_EQ(order.size(), master_->slaveCount);
    for (const auto& [station, seen] : order) {
      std::vector<std::string> writes;
      size_t reads = 0;
      for (const std::string& step : seen) {
        if (step == "r")
          ++reads;
        else
          writes.push_back(step);
      }
      EXPECT_EQ(writes, expected) << "station " << station;
      EXPECT_GE(reads, expected.size() - 1) << "station " << station;
      EXPECT_EQ(seen.back(), "r") << "the last write validated, station " << station;
    }
  }

  TempDir dir_;
  ScopedEnv mem_{"KORAX_MEM", dir_.file("mem").c_str()};
  std::unique_ptr<ravnsim::segment::segment> segment_;
  std::unique_ptr<ravnsim::r5::core> r5_;
  std::unique_ptr<ravnsim::r5::segment_link> link_;
  std::unique_ptr<Child> program_;
  void* hMaster_ = nullptr;
  tagEcatMaster* master_ = nullptr;
  std::unique_ptr<EventRecorder> events_;
  std::unique_ptr<ScannedSlaves> scanned_;
  struct Seen {
    std::atomic<uint8_t> state{0};
    std::atomic<uint16_t> status{0};
    std::atomic<uint32_t> flags{0};
  };
  std::unique_ptr<Seen[]> seen_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> passes_{0};  // the stand-in worker's passes
  std::thread cycle_, worker_;
};

TEST_F(EsmOnWire, SlavesToOpByTheInitCommandsAndBackToInit) {
  ASSERT_NO_FATAL_FAILURE(in_process());
  ASSERT_NO_FATAL_FAILURE(to_op_and_back());
  segment_->stop_capture();
  RAVN_REQUIRE_TSHARK();
  check_capture();
}

TEST_F(EsmOnWire, TheSameThroughTheR5simProgram) {
  ASSERT_NO_FATAL_FAILURE(as_program());
  ASSERT_NO_FATAL_FAILURE(to_op_and_back());
  program_->signal(SIGTERM);  // the capture is complete once the program ended
  EXPECT_EQ(program_->wait(), 0);
  program_.reset();
  RAVN_REQUIRE_TSHARK();
  check_capture();
}

TEST_F(EsmOnWire, RefusedSafeopReportedAcknowledgedAndFollowedOnceLifted) {
  // Validation time-outs cut to 1 s, so a refused transition fails soon (and a
  // loaded machine still lets the other slaves validate in time).
  std::string text = slurp(kEni);
  for (const char* t : {"<Timeout>10000</Timeout>", "<Timeout>5000</Timeout>"})
    text = replace_all(text, t, "<Timeout>1000</Timeout>");
  const std::string eni = dir_.file("short_timeouts.xml");
  std::ofstream(eni, std::ios::binary) << text;

  ASSERT_NO_FATAL_FAILURE(in_process());
  const size_t refusing = segment_->slave_count() - 1;
  segment_->refuse_transition(refusing, ECAT_STATE_PREOP, ECAT_STATE_SAFEOP, 0x001D);
  ASSERT_NO_FATAL_FAILURE(start(eni));
  tagEcatSlave* s = master_->slaves[refusing];
  ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_OP), ECAT_S_OK);
  ASSERT_TRUE(events_->wait_for(kAlErrorRise, 20s));
  const uint16_t station = s->stationAddress;
  // The refusal fails the transition through the ENI's validating read (its
  // time-out) or through the step's own AL status read, whichever sees it
  // first; a loaded machine decides which.
  ASSERT_TRUE(wait_for([&] { return first_of(kMissedTarget, station).has_value(); })) << events();

  const tagEcatMasterEvent rise = raised(kAlErrorRise).front();
  EXPECT_EQ(rise.param1, s->stationAddress);
  EXPECT_EQ(rise.param2, 0x0012001Du) << "(PREOP with the error bit << 16) | code";
  if (const auto failed = first_of(kInitCmdFailed, station)) EXPECT_EQ(failed->param3, 2u) << "validation time-out";
  EXPECT_TRUE(wait_for([&] { return (seen_[refusing].status & 0x40) != 0 && (seen_[refusing].flags & 0x10) != 0; }))
      << "status flag 0x40 (transition failed) and error word 0x10";
  EXPECT_EQ(first_of(kMissedTarget, station)->param3 & 0x0F, ECAT_STATE_SAFEOP);

  // The others reach OP; by the master-state rule OP among the slaves'
  // states makes the master's OP though one slave stays in PREOP.
  ASSERT_TRUE(wait_for([&] { return master_state() == ECAT_STATE_OP && segment_in(ECAT_STATE_OP, refusing); }));
  EXPECT_EQ(segment_->al_state(refusing) & 0x0F, ECAT_STATE_PREOP);
  size_t missedByIt = 0;
  for (const tagEcatMasterEvent& e : raised(kMissedTarget)) missedByIt += e.param1 == s->stationAddress;
  EXPECT_EQ(missedByIt, 1u) << "once until the slave's state changes" << events();
  EXPECT_EQ(raised(kStateNotReached).size(), 0u) << "the requested state was reached";
  EXPECT_EQ(raised(kAlErrorFall).size(), 0u);
  // While its error stands the slave is not asked again: ten more passes
  // add no second validation time-out of its refused transition.
  auto refusals = [&] {
    size_t n = 0;
    for (const tagEcatMasterEvent& e : raised(kInitCmdFailed)) n += e.param1 == station && e.param3 == 2;
    return n;
  };
  const size_t refusedBefore = refusals();
  EXPECT_LE(refusedBefore, 1u) << events();
  const unsigned passes = passes_;
  ASSERT_TRUE(wait_for([&] { return passes_ >= passes + 10; }));
  EXPECT_EQ(refusals(), refusedBefore) << events();

  // Lifted, then acknowledged as the application asks: the error falls and
  // the slave follows the others.
  segment_->refuse_transition(refusing, 0, 0, 0);
  std::atomic_ref<uint8_t>(s->errorClearRequest).store(1);
  ASSERT_TRUE(events_->wait_for(kAlErrorFall, 20s));
  const tagEcatMasterEvent fall = raised(kAlErrorFall).front();
  EXPECT_EQ(fall.param1, s->stationAddress);
  EXPECT_EQ(fall.param2 >> 16 & 0x10, 0u);
  EXPECT_TRUE(wait_for([&] { return segment_in(ECAT_STATE_OP) && (slave_state(refusing) & 0x0F) == ECAT_STATE_OP; }));
  EXPECT_EQ(master_state(), ECAT_STATE_OP);
  EXPECT_EQ(raised(kAlErrorRise).size(), 1u);
}

}  // namespace esm_segment_stest
}  // namespace
}  // namespace ravn::test
