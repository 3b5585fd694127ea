// The segment scanner with the fake driver: batch and fixed-address reads,
// the port reset, the slave count per port with its read statuses, DC
// resets, redundancy and network states, and the auto-recovery hook.
// EcatDCSyncReset and the slave's DL information setters are wrapped at link
// time, so the test sees every call the scanner makes.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "ravn/master/scanner.h"
#include "ravn/master/slave.h"
#include "tests/scanner_support.h"

// Runs the scanner against a modelled line of slaves and checks what it returns, which datagrams
// it sends and what it leaves in the master. A Bench joins line, driver and master; broadcast
// answers come from a script as long as it lasts, then from the line. The wrapped functions log
// into globals of this file. Making a Bench empties these logs, so they have to be checked before
// the next one is made.
struct tagEcatDCSync;

namespace {
// One entry per call, holding its reasons value, so the size tells how often a reset was asked
// for.
std::vector<uint32_t> g_dcResets;
std::vector<std::vector<uint8_t>> g_dlInfoSet;
unsigned g_dlInfoReset = 0;
}  // namespace

extern "C" {
// The linker's wrap option sends calls of EcatDCSyncReset to the __wrap_ name; C linkage keeps
// that name unmangled so the linker finds it.
EcatResult __wrap_EcatDCSyncReset(tagEcatDCSync*, uint32_t reasons) {
  g_dcResets.push_back(reasons);
  return ECAT_S_OK;
}
// The ten bytes are copied out, so the log does not depend on the caller's buffer.
void __wrap_EcatSlaveSetDLInfo(tagEcatSlave*, const uint8_t* info) { g_dlInfoSet.emplace_back(info, info + 10); }
void __wrap_EcatSlaveResetDLInfo(tagEcatSlave*) { ++g_dlInfoReset; }
}

namespace ravn::test {
namespace {

// A master on a modelled line whose broadcast answers can be scripted.
struct Bench {
  // The logs are cleared last, after the members have connected the master, so they start empty
  // for the test.
  explicit Bench(size_t slaves, bool openPorts = false) : line(slaves) {
    params->ss_openports = openPorts ? 1 : 0;
    params->master_startup_openports = openPorts ? 1 : 0;
    m.get()->params = params.get();
    g_dcResets.clear();
    g_dlInfoSet.clear();
    g_dlInfoReset = 0;
  }
  // Some tests set this flag with no thread behind it. It is cleared before the members go, so the
  // teardown of m finds no running thread.
  ~Bench() { m.get()->processThread.started = 0; }

  // Working counters of the next broadcasts, in order; then the line's count.
  std::deque<uint16_t> broadcasts;
  // Members are destroyed in reverse order: m goes first, then the driver, then the parameters and
  // the line they use. Moving a declaration would change that.
  EscLine line;
  std::unique_ptr<tagEcatIniParams> params = default_params();
  FakeDriver driver{FakeDriver::Mode::Inline,
                    datagram_responder([this](uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint16_t n) {
                      // Only broadcast reads and writes use up the script; other commands go to
                      // the line and leave it untouched.
                      if ((cmd == ECAT_CMD_BRD || cmd == ECAT_CMD_BWR) && !broadcasts.empty()) {
                        const uint16_t w = broadcasts.front();
                        broadcasts.pop_front();
                        return w;
                      }
                      return line_handler(cmd, adp, ado, data, n);
                    })};
  Connected m{driver};

  // The line works on whole frames, so the single datagram is packed into one, answered in place
  // and parsed back. The answer's bytes go into the caller's buffer and its working counter is
  // returned.
  uint16_t line_handler(uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint16_t n) {
    std::vector<uint8_t> frame = ethernet_frame({Datagram{cmd, 0, phys_address(adp, ado),
                                                          std::vector<uint8_t>(data, data + n), 0, false}});
    line.responder()(frame);
    const std::vector<Datagram> answer = parse_datagrams(frame);
    std::copy(answer[0].data.begin(), answer[0].data.end(), data);
    return answer[0].wkc;
  }

  std::vector<Datagram> sent_with(uint8_t cmd) {
    std::vector<Datagram> out;
    for (const Datagram& d : sent_datagrams(driver))
      if (d.cmd == cmd) out.push_back(d);
    return out;
  }
};

// Position 0xFFFF marks an entry without a slave: its result is set to 0 and nothing is sent for
// it, so three entries cost two reads. The results start at 7 to show that the 0 is really
// written.
TEST(ScannerCount, DLStatusOfAnEmptyEntryStaysZero) {
  Bench b(3);
  for (size_t s = 0; s < 3; ++s) b.line.escs[s].reg[0x0110] = static_cast<uint8_t>(0x30 + s);
  const uint16_t positions[] = {0, 0xFFFF, 2};
  uint16_t status[3] = {7, 7, 7};
  EXPECT_EQ(EcatSSGetDLStatus(b.m.get(), 3, positions, status, nullptr), ECAT_S_OK);
  EXPECT_EQ(status[0], 0x30);
  EXPECT_EQ(status[1], 0);
  EXPECT_EQ(status[2], 0x32);
  EXPECT_EQ(b.sent_with(ECAT_CMD_APRD).size(), 2u);

  const uint16_t none[] = {0xFFFF};
  EXPECT_EQ(EcatSSGetDLStatus(b.m.get(), 1, none, status, nullptr), ECAT_S_OK);
  // Still the two reads of the first batch.
  EXPECT_EQ(b.sent_with(ECAT_CMD_APRD).size(), 2u);  // nothing sent
  EXPECT_EQ(EcatSSGetDLStatus(b.m.get(), 0, nullptr, status, nullptr), ECAT_E_INVALIDARG);
  uint8_t states[1];
  EXPECT_EQ(EcatSSGetSlaveStateByPosAddr(b.m.get(), 1, nullptr, states, nullptr), ECAT_E_INVALIDARG);
}

TEST(ScannerCount, BatchReadsByPosition) {
  Bench b(2);
  b.line.escs[1].reg[0x0130] = 0x08;
  b.line.escs[1].reg[0x0000] = 0x11;
  b.line.escs[1].reg[0x0006] = 0x0F;
  const uint16_t positions[] = {1};
  uint8_t state = 0;
  EXPECT_EQ(EcatSSGetSlaveStateByPosAddr(b.m.get(), 1, positions, &state, nullptr), ECAT_S_OK);
  EXPECT_EQ(state, 0x08);
  tagEcatESCInfo info[2] = {};
  // Without a position list, entry i is read from position i, so slave 1 fills info[1]. The state
  // read of the test above refuses a missing list instead.
  EXPECT_EQ(EcatSSGetDLInfo(b.m.get(), 2, nullptr, info, nullptr), ECAT_S_OK);
  EXPECT_EQ(info[1].type, 0x11);
  EXPECT_EQ(info[1].ramSizeKiB, 0x0F);
}

TEST(ScannerCount, FixedAddressReadOfASilentAddress) {
  Bench b(2);
  b.line.escs[0].reg[0x0000] = 0x11;
  b.line.escs[0].reg[0x0110] = 0x34;
  // The first slave answers to 0x1001 and none to 0x2222. The call reports the bad working
  // counter, yet the first entry remains usable.
  const uint16_t addresses[] = {0x1001, 0x2222};
  tagEcatESCInfo info[2];
  // A nonzero fill, so that the comparison proves the silent entry was zeroed and not just left
  // alone.
  std::memset(info, 0xEE, sizeof info);
  EXPECT_EQ(EcatSSGetDLInfoByFixAddress(b.m.get(), 2, addresses, info), ECAT_E_INVALID_WKC);
  EXPECT_EQ(info[0].type, 0x11);
  const tagEcatESCInfo zero{};
  EXPECT_EQ(std::memcmp(&info[1], &zero, sizeof zero), 0);
  uint16_t status[2] = {};
  EXPECT_EQ(EcatSSGetDLStatusByFixAddress(b.m.get(), 1, addresses, status), ECAT_S_OK);
  EXPECT_EQ(status[0], 0x34);
  for (const Datagram& d : b.sent_with(ECAT_CMD_FPRD)) EXPECT_NE(d.adp(), 0);

  // A refused send hands the driver's error through, writes a trace line and overwrites the 0x34
  // from the read before with 0.
  b.driver.refuse_next(1);
  EXPECT_EQ(EcatSSGetDLStatusByFixAddress(b.m.get(), 1, addresses, status), 0x8010u);
  EXPECT_EQ(status[0], 0);
  EXPECT_TRUE(has_line(trace_lines(b.m.get()), ECAT_TRACE_SEVERITY_ERROR,
                       "Unable to read DL status: Error code 0x8010."));
  EXPECT_EQ(EcatSSGetDLInfoByFixAddress(b.m.get(), 0, addresses, info), ECAT_E_INVALIDARG);
  b.driver.set_opened(false);
  EXPECT_EQ(EcatSSGetDLInfoByFixAddress(b.m.get(), 1, addresses, info), ECAT_E_NOT_CONNECTED);
}

// The reset is broadcast again until two rounds in a row give the same count, so even a stable
// line takes two. Counts 4, 5, 5 take three. With redundancy a round is one frame per port and its
// counts are added: 3 + 2 twice makes four frames.
TEST(ScannerCount, PortResetRepeatsUntilTheCountSettles) {
  struct Case {
    const char* name;
    uint16_t redundancy;
    std::deque<uint16_t> answers;  // working counters of the broadcasts in order
    size_t frames;
  };
  const Case cases[] = {
      {"stable line", 0, {5, 5}, 2},
      {"a port opens a slave more", 0, {4, 5, 5}, 3},
      {"both ports add up", 1, {3, 2, 3, 2}, 4},
  };
  for (const Case& c : cases) {
    Bench b(5);
    b.m.get()->redundancy = c.redundancy;
    b.broadcasts = c.answers;
    EXPECT_EQ(EcatSSResetPortsToAuto(b.m.get()), ECAT_S_OK) << c.name;
    const std::vector<Datagram> sent = b.sent_with(ECAT_CMD_BWR);
    EXPECT_EQ(sent.size(), c.frames) << c.name;
    for (const Datagram& d : sent) {
      EXPECT_EQ(d.ado(), ECAT_REG_DL_CONTROL_LOOP);
      EXPECT_EQ(d.data, std::vector<uint8_t>{0x55});
    }
    if (c.redundancy != 0) {
      EXPECT_EQ(b.driver.sent_ports(), (std::vector<uint16_t>{0, 1, 0, 1})) << c.name;
    }
  }
  Bench stopping(5);
  // A pending stop request ends the reset with an error.
  stopping.m.get()->stopRequest = 1;
  EXPECT_EQ(EcatSSResetPortsToAuto(stopping.m.get()), ECAT_E_FAIL);
  stopping.m.get()->stopRequest = 0;
}

// A count that differs from the last one brings one DC reset: 0 to 5, 3 to 5 and 5 to 0 do, 5 to 5
// and 0 to 0 do not.
TEST(ScannerCount, SlaveCountReadStatuses) {
  struct Case {
    const char* name;
    uint16_t lastCount;
    uint16_t status;
    unsigned refused;  // sends refused before the line answers
    EcatResult result;
    uint16_t count;
    uint16_t statusAfter;
    size_t dcResets;
  };
  // With a known last count a refused read is tried up to four times in all, with last count 0
  // only once. In the failing rows the status ends one higher: 0 becomes 1 and the count drops to
  // 0, while 0xFFFF wraps to 0 in 16 bits and the last count 5 is kept.
  const Case cases[] = {
      {"first count", 0, 0, 0, ECAT_S_OK, 5, 0, 1},
      {"unchanged", 5, 0, 0, ECAT_S_OK, 5, 0, 0},
      {"changed", 3, 1, 0, ECAT_S_OK, 5, 0, 1},
      {"three refusals then an answer", 5, 0, 3, ECAT_S_OK, 5, 0, 0},
      {"four refusals", 5, 0, 4, 0x8010, 0, 1, 1},
      {"one failure tolerated", 5, 0xFFFF, 4, 0x8010, 5, 0, 0},
      {"last count 0: one try only", 0, 0, 1, 0x8010, 0, 1, 0},
  };
  for (const Case& c : cases) {
    Bench b(5);
    b.m.get()->lastSlaveCounts[0] = c.lastCount;
    b.m.get()->lastSlaveCountStatus[0] = c.status;
    b.driver.refuse_next(c.refused);
    // Nonzero starting values, so that a 0 has to be written by the call, the unused redundant
    // side included.
    uint16_t total = 9, main = 9, redundant = 9;
    EXPECT_EQ(EcatSSScanSlaveCount(b.m.get(), &total, &main, &redundant), c.result) << c.name;
    EXPECT_EQ(main, c.count) << c.name;
    EXPECT_EQ(redundant, 0) << c.name;
    EXPECT_EQ(total, c.count) << c.name;
    EXPECT_EQ(b.m.get()->lastSlaveCountStatus[0], c.statusAfter) << c.name;
    EXPECT_EQ(g_dcResets.size(), c.dcResets) << c.name;
    for (uint32_t reasons : g_dcResets) EXPECT_EQ(reasons, 4u);
    EXPECT_EQ(b.m.get()->lineState, 0) << c.name;
    EXPECT_EQ(b.sent_with(ECAT_CMD_BWR).size(), 0u) << c.name;  // port reset switched off
  }
  Bench kept(5);
  ASSERT_EQ(EcatSSScanSlaveCount(kept.m.get(), nullptr, nullptr, nullptr), ECAT_S_OK);
  // The first count creates the command and the next one reuses it, so the pointer stays the same
  // while a read is sent for each scan. The outputs are optional and may all be null.
  tagEcatCommand* command = kept.m.get()->readSlaveCountCommand;
  ASSERT_NE(command, nullptr);
  ASSERT_EQ(EcatSSScanSlaveCount(kept.m.get(), nullptr, nullptr, nullptr), ECAT_S_OK);
  EXPECT_EQ(kept.m.get()->readSlaveCountCommand, command);
  const std::vector<Datagram> brd = kept.sent_with(ECAT_CMD_BRD);
  ASSERT_EQ(brd.size(), 2u);
  EXPECT_EQ(brd[0].ado(), 0u);
  EXPECT_EQ(brd[0].data.size(), 1u);
}

// The redundancy state is 1 when only the main port finds slaves, 2 when only the redundant one
// does and 3 when both do. The line state repeats it and adds 0x100 when frames come back on the
// other port, so a closed ring gives 0x101.
TEST(ScannerCount, RedundantPortAndNetworkState) {
  struct Case {
    const char* name;
    std::deque<uint16_t> counts;  // main, then redundant
    bool otherPort;               // answers come back on the other port: the ring is closed
    uint16_t state;
    uint16_t network;
  };
  const Case cases[] = {
      {"all behind main", {5, 0}, false, 1, 1},
      {"line broken", {3, 2}, false, 3, 3},
      {"all behind redundant", {0, 5}, false, 2, 2},
      {"ring closed", {5, 0}, true, 1, 0x101},
  };
  for (const Case& c : cases) {
    Bench b(5);
    b.m.get()->redundancy = 1;
    b.m.get()->lastSlaveCounts[0] = 5;
    // The main port is asked first and takes the first scripted count, the redundant port the
    // second.
    b.broadcasts = c.counts;
    b.driver.answer_on_other_port(c.otherPort);
    uint16_t total = 0, main = 0, redundant = 0;
    EXPECT_EQ(EcatSSScanSlaveCount(b.m.get(), &total, &main, &redundant), ECAT_S_OK) << c.name;
    EXPECT_EQ(main, c.counts[0]) << c.name;
    EXPECT_EQ(redundant, c.counts[1]) << c.name;
    EXPECT_EQ(total, c.counts[0] + c.counts[1]) << c.name;
    EXPECT_EQ(b.m.get()->redundancyState, c.state) << c.name;
    EXPECT_EQ(b.m.get()->lineState, c.network) << c.name;
    EXPECT_EQ(b.driver.sent_ports(), (std::vector<uint16_t>{0, 1})) << c.name;
  }
  // Without a redundant port a frame coming back on port 1 closes the line.
  Bench single(5);
  single.driver.answer_on_other_port(true);
  EXPECT_EQ(EcatSSScanSlaveCount(single.m.get(), nullptr, nullptr, nullptr), ECAT_S_OK);
  // With no redundancy the low part stays 0 and only the 0x100 remains.
  EXPECT_EQ(single.m.get()->lineState, 0x100);
  // A failed main side counts as none; the result stays 0 with a redundant port.
  Bench failed(5);
  failed.m.get()->redundancy = 1;
  failed.m.get()->lastSlaveCounts[1] = 2;
  // One refusal is enough: the main side has no earlier count, so it is not retried. The redundant
  // port is then answered by the whole line and finds all 5.
  failed.driver.refuse_next(1);
  uint16_t main = 9, redundant = 0;
  EXPECT_EQ(EcatSSScanSlaveCount(failed.m.get(), nullptr, &main, &redundant), ECAT_S_OK);
  EXPECT_EQ(main, 0);
  EXPECT_EQ(redundant, 5);
  EXPECT_EQ(failed.m.get()->redundancyState, 2);
  EXPECT_EQ(g_dcResets.size(), 1u);  // the redundant count changed from 2 to 5
}

TEST(ScannerCount, PortResetPolicy) {
  // ss.openports without the process-data thread: before every count.
  Bench idle(5, true);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(EcatSSScanSlaveCount(idle.m.get(), nullptr, nullptr, nullptr), ECAT_S_OK);
  // Three scans with a reset before each, at two frames per reset on a stable line.
  EXPECT_EQ(idle.sent_with(ECAT_CMD_BWR).size(), 6u);
  EXPECT_EQ(idle.m.get()->portsReset, 1);
  // With the thread running only master.startup.openports resets, once.
  Bench running(5, true);
  running.m.get()->processThread.started = 1;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(EcatSSScanSlaveCount(running.m.get(), nullptr, nullptr, nullptr), ECAT_S_OK);
  // Three scans again, but a single reset of two frames.
  EXPECT_EQ(running.sent_with(ECAT_CMD_BWR).size(), 2u);
  Bench off(5, true);
  // ss.openports is still on here; with the thread marked as running it has no effect.
  off.params->master_startup_openports = 0;
  off.m.get()->processThread.started = 1;
  ASSERT_EQ(EcatSSScanSlaveCount(off.m.get(), nullptr, nullptr, nullptr), ECAT_S_OK);
  EXPECT_EQ(off.sent_with(ECAT_CMD_BWR).size(), 0u);
}

// Reading the DL information takes both switches: with ss_autoscan_DLInfo alone the hook succeeds
// but sends nothing.
TEST(ScannerCount, AutoRecoveryHookBehindItsGate) {
  Bench b(2);
  b.line.escs[0].reg[0x0000] = 0x11;
  b.line.escs[1].reg[0x0000] = 0x22;
  tagEcatSlave slaves[2] = {};
  tagEcatSlave* list[] = {&slaves[0], &slaves[1]};
  b.m.get()->slaves = list;
  b.m.get()->slaveCount = 2;
  b.params->ss_autoscan_DLInfo = 1;
  EXPECT_EQ(EcatSSHookAutorecovery(b.m.get()), ECAT_S_OK);  // gate closed: nothing read
  EXPECT_TRUE(b.driver.sent().empty());
  EXPECT_TRUE(g_dlInfoSet.empty());
  b.params->ss_autoscan_gate = 1;
  EXPECT_EQ(EcatSSHookAutorecovery(b.m.get()), ECAT_S_OK);
  ASSERT_EQ(g_dlInfoSet.size(), 2u);
  EXPECT_EQ(g_dlInfoSet[0][0], 0x11);
  EXPECT_EQ(g_dlInfoSet[1][0], 0x22);
  // One refused send fails the pass, and the information of both slaves is reset, not just that of
  // one.
  b.driver.refuse_next(1);
  EXPECT_EQ(EcatSSHookAutorecovery(b.m.get()), 0x8010u);
  EXPECT_EQ(g_dlInfoReset, 2u);
  // The slave records are locals that end before the bench does, so the master has to drop them
  // before its teardown.
  b.m.get()->slaves = nullptr;
  b.m.get()->slaveCount = 0;
}

}  // namespace
}  // namespace ravn::test
