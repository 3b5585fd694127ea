// The identification sequences: how they are built from the configuration,
// how one runs on the wire (retries, validation time-outs, cycle waits), the
// alias walk over a line of ESCs, and the fast station-address check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/command_container.h"
#include "ravn/master/master_cycle.h"
#include "tests/identify_support.h"
#include "tests/scanner_support.h"

namespace ravn::test {
namespace {
namespace identify_sequence_test {

constexpr uint32_t kVendor = 2;
// Slaves in this file share vendor and product, so the identification value, alias or station
// address has to tell them apart.
constexpr uint32_t kProduct = 11;
// Result of EcatExplicitInitialize for a slave that has an identification but the value 0.
constexpr EcatResult kInvalidConfiguration = 0x802B;

// Copies a command buffer into a vector so that length and content are compared together; length 0
// gives an empty vector.
std::vector<uint8_t> bytes(const tagEcatCommandBuffer& b) { return {b.data, b.data + b.length}; }

// Advances the master's cycle counter every millisecond, as a running cycle does.
class CycleTicker {
 public:
  // The thread uses stop_ at once, so stop_ has to be declared, and thereby initialized, before
  // thread_.
  explicit CycleTicker(tagEcatMaster* master)
      : thread_([this, master] {
          while (!stop_.load()) {
            // The counter is a plain field that the thread under test reads at the same time,
            // hence the atomic access.
            std::atomic_ref<uint32_t>(master->cycleCounter).fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // Joining here means no tick can touch the master once the ticker is gone. The tests declare it
  // as a local, so it ends before the fixture's master does.
  ~CycleTicker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- building -------------------------------------------------------------------

struct Row {
  const char* comment;
  uint8_t cmd;
  uint16_t ado;
  std::vector<uint8_t> data;  // written bytes, or zeros of the read length
  // Expected bytes and mask of the answer check; both are empty for a command whose answer is not
  // checked.
  std::vector<uint8_t> validate;
  std::vector<uint8_t> mask;
  // 0 stands for a command without the validation time-out flag.
  uint32_t timeoutMs;
  uint16_t retries;
};

// Slave settings and the command list they must lead to. Empty rows mean that no sequence may be
// created at all.
struct BuildCase {
  const char* name;
  bool identification;
  uint16_t value;
  uint16_t ado;
  uint16_t alias;
  uint16_t hotPlug;
  std::vector<Row> rows;
};

class SequenceBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(SequenceBuild, CommandsAsConfigured) {
  const BuildCase& c = GetParam();
  auto master = make_master();
  auto params = default_params();
  // Three different numbers, so each one can be traced into the EepromAlias rows: 4 retries for
  // the request, 6 for the read and a time-out of 12 ms.
  params->ss_eeprom_write_retries = 4;
  params->ss_eeprom_read_retries = 6;
  params->ss_eeprom_validate_timeout = 12;
  master->params = params.get();
  IdentifyBus bus(master.get());
  tagEcatSlave* s = bus.configure(kVendor, kProduct);
  if (c.identification) s->presence |= ECAT_SLAVE_HAS_IDENTIFICATION;
  s->identificationValue = c.value;
  s->identificationAdo = c.ado;
  s->alias = c.alias;
  s->hotPlug = c.hotPlug;
  // The slave's own INIT->PREOP write of AL control gives the request its retries.
  tagEcatCommand* own = EcatCommandCreate();
  tagEcatDescInitCmd desc{};
  // The high byte is the state left and the low byte the state entered: INIT is 1 and PREOP is 2.
  desc.Transitions[0].Transition = 0x0102;
  desc.TransitionCount = 1;
  desc.Cmd = ECAT_CMD_FPWR;
  desc.Address.Phys.Ado = 0x0120;
  // This 7 returns in the register cases: on the request in RegisterAtStatusCode, and on the lone
  // read in RegisterElsewhere, which has no request. The EEPROM form ignores it.
  desc.Retries = 7;
  desc.Presence = ECAT_DESC_INITCMD_TRANSITION | ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADO | ECAT_DESC_INITCMD_RETRIES;
  ASSERT_EQ(EcatCommandInitSetParams(own, &desc), ECAT_S_OK);
  ASSERT_EQ(EcatCommandContainerAddCmd(s->initCommands, own), 1);

  ASSERT_EQ(EcatExplicitInitialize(master.get()), ECAT_S_OK);
  if (c.rows.empty()) {
    EXPECT_EQ(s->explicitId, nullptr);
  } else {
    ASSERT_NE(s->explicitId, nullptr);
    const tagEcatCommandContainer* list = s->explicitId->commands;
    ASSERT_EQ(list->count, c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const Row& r = c.rows[i];
      const tagEcatInitCommandPart& p = list->commands[i]->u.init;
      SCOPED_TRACE(r.comment);
      EXPECT_STREQ(p.comment, r.comment);
      EXPECT_EQ(p.cmd, r.cmd);
      EXPECT_EQ(p.address.phys.ado, r.ado);
      EXPECT_EQ(bytes(p.data), r.data);
      EXPECT_EQ(bytes(p.validateData), r.validate);
      EXPECT_EQ(bytes(p.validateMask), r.mask);
      // The stored time-out is compared only where its presence flag is set; otherwise the row has
      // to say 0.
      EXPECT_EQ((p.presence & ECAT_INITCMD_VALIDATE_TIMEOUT) != 0 ? p.validateTimeoutMs : 0u, r.timeoutMs);
      EXPECT_EQ(p.retries, r.retries);
      EXPECT_EQ(p.cnt, 1);
    }
  }
  // params is destroyed before master, so the borrowed pointer is cleared before the master is
  // torn down.
  master->params = nullptr;
}

// Data of the read commands: zeros as long as the register block each one reads.
const std::vector<uint8_t> kTwo(2, 0);
const std::vector<uint8_t> kSix(6, 0);
const std::vector<uint8_t> kEight(8, 0);

// At 0x0134 the value follows AL status, so the six bytes read from 0x0130 carry it at offset 4:
// 0x1234 appears as 0x34, 0x12. Another register is read directly with two bytes and no request.
// The EEPROM form asks for word 4 and reads eight bytes from 0x0502; alias 0x0105 is expected in
// the last two as 0x05, 0x01. The first case also has alias 9, which the identification overrides.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceBuild,
    ::testing::Values(
        BuildCase{"RegisterAtStatusCode",
                  true,
                  0x1234,
                  0x0134,
                  9,
                  0,
                  {{"request device identification", ECAT_CMD_APWR, 0x0120, {0x21, 0x00}, {}, {}, 0, 7},
                   {"read device identity ready bit", ECAT_CMD_APRD, 0x0130, kTwo, {0x21, 0x00}, {0x3F, 0x00}, 3000, 3},
                   {"read device identity",
                    ECAT_CMD_APRD,
                    0x0130,
                    kSix,
                    {0x21, 0, 0, 0, 0x34, 0x12},
                    {0x3F, 0, 0, 0, 0xFF, 0xFF},
                    0,
                    3}}},
        BuildCase{"RegisterElsewhere",
                  true,
                  0x0005,
                  0x1000,
                  0,
                  0,
                  {{"read device identity", ECAT_CMD_APRD, 0x1000, kTwo, {0x05, 0x00}, {0xFF, 0xFF}, 0, 7}}},
        BuildCase{"EepromAlias",
                  false,
                  0,
                  0,
                  0x0105,
                  0,
                  {{"request device identification using EEPROM", ECAT_CMD_APWR, 0x0502, {0, 1, 4, 0, 0, 0}, {}, {}, 0, 4},
                   {"read device identity using EEPROM",
                    ECAT_CMD_APRD,
                    0x0502,
                    kEight,
                    {0, 0, 4, 0, 0, 0, 0x05, 0x01},
                    {0, 0xA1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                    12,
                    6}}},
        BuildCase{"HotPlugIsLeftToItsGroup", false, 0, 0, 5, 1, {}},
        BuildCase{"AliasZeroIsVendorAndProductAlone", false, 0, 0, 0, 0, {}}),
    [](const ::testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });

TEST(SequenceBuild, RequestRetriesDefaultToThreeWithoutTheSlavesOwnWrite) {
  auto master = make_master();
  IdentifyBus bus(master.get());
  tagEcatSlave* s = bus.configure(kVendor, kProduct);
  s->presence |= ECAT_SLAVE_HAS_IDENTIFICATION;
  s->identificationValue = 5;
  s->identificationAdo = 0x0134;
  ASSERT_EQ(EcatExplicitInitialize(master.get()), ECAT_S_OK);
  // No command was added to the slave's list, so there is no AL control write to take the retries
  // from.
  EXPECT_EQ(s->explicitId->commands->commands[0]->u.init.retries, 3);
  // Without parameters the EEPROM form takes the INI defaults.
  s->presence &= ~ECAT_SLAVE_HAS_IDENTIFICATION;
  // With the identification flag cleared, the alias selects the EEPROM form, and the second call
  // replaces the register sequence built above.
  s->alias = 3;
  ASSERT_EQ(EcatExplicitInitialize(master.get()), ECAT_S_OK);
  EXPECT_EQ(s->explicitId->commands->commands[1]->u.init.retries, 30);
  EXPECT_EQ(s->explicitId->commands->commands[1]->u.init.validateTimeoutMs, 10u);
}

TEST(SequenceBuild, ValueZeroRefusesTheConfigurationAndStopsThere) {
  auto master = make_master();
  IdentifyBus bus(master.get());
  tagEcatSlave* first = bus.configure(kVendor, kProduct);
  first->alias = 4;
  tagEcatSlave* bad = bus.configure(kVendor, kProduct);
  bad->presence |= ECAT_SLAVE_HAS_IDENTIFICATION;
  // identificationValue is left unset, which makes this slave the invalid one.
  bad->identificationAdo = 0x0134;
  tagEcatSlave* last = bus.configure(kVendor, kProduct);
  last->alias = 6;
  EXPECT_EQ(EcatExplicitInitialize(master.get()), kInvalidConfiguration);
  // Slaves are handled in configured order: the sequence built before the bad slave remains, and
  // the slave after it is not reached, although its alias is valid.
  EXPECT_NE(first->explicitId, nullptr);
  EXPECT_EQ(bad->explicitId, nullptr);
  EXPECT_EQ(last->explicitId, nullptr);
  EXPECT_TRUE(has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_ERROR,
                       "Invalid configuration. Wrong identification value is used for the slave 'Slave 1002'"));
}

// ---- running a sequence -----------------------------------------------------------

// One ESC that answers the register identification: a write of 0x21 to AL
// control presents `value` at 0x0134 with the ID bit in AL status after
// `readyAfter` further reads of AL status.
struct IdentifyingEsc {
  uint16_t value = 0;
  // With 20, reads 1 to 20 after the request answer "not ready" and read 21 is the first with the
  // ID bit.
  unsigned readyAfter = 0;
  unsigned stallFirstReadMs = 0;  // holds the master's thread on the first AL status read
  bool requested = false;
  // Counts since the latest request; reads made before any request are not counted.
  unsigned statusReads = 0;
  unsigned requests = 0;

  // The returned function refers to this object and changes its counters, so the ESC has to
  // outlive the driver's use of it.
  Responder responder() {
    return datagram_responder([this](uint8_t cmd, uint16_t adp, uint16_t ado, uint8_t* data, uint16_t n) {
      // 0xFFFE is 0 - 2 in 16 bits. A returned working counter of 0 means that no slave answered
      // the datagram.
      if (adp != 0xFFFE) return uint16_t{0};  // the ESC sits at position 2
      if (cmd == ECAT_CMD_APWR && ado == 0x0120 && n == 2 && (data[0] & 0x20) != 0) {
        requested = true;
        // A new request starts the wait again, so a second run on the same ESC goes through the
        // same readiness delay.
        statusReads = 0;
        ++requests;
        return uint16_t{1};
      }
      if (cmd == ECAT_CMD_APRD && ado == 0x0130) {
        if (requested && statusReads == 0 && stallFirstReadMs != 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(stallFirstReadMs));
        // The count is compared before it is raised, and raised only after a request. It keeps
        // growing, so the six-byte read that follows the ready poll sees the ID bit as well.
        const bool ready = requested && statusReads++ >= readyAfter;
        const uint8_t regs[6] = {static_cast<uint8_t>(ready ? 0x21 : 0x01), 0, 0, 0, static_cast<uint8_t>(value),
                                 static_cast<uint8_t>(value >> 8)};
        // A two-byte read gets AL status alone; a six-byte read also reaches the value at offset
        // 4.
        for (uint16_t i = 0; i < n && i < 6; ++i) data[i] = regs[i];
        return uint16_t{1};
      }
      return uint16_t{0};
    });
  }
};

class RunSequence : public ::testing::Test {
 protected:
  // The lambda looks up esc for each frame, so a test may change its fields after the driver has
  // been built.
  RunSequence() : driver(FakeDriver::Mode::Inline, [this](std::vector<uint8_t>& f) { return esc.responder()(f); }), m(driver) {}

  void SetUp() override {
    master = m.get();
    bus = std::make_unique<IdentifyBus>(master);
    slave = bus->configure(kVendor, kProduct);
    slave->presence |= ECAT_SLAVE_HAS_IDENTIFICATION;
    slave->identificationValue = 0x0A0B;
    slave->identificationAdo = 0x0134;
    ASSERT_EQ(EcatExplicitInitialize(master), ECAT_S_OK);
    // Two other slaves come first, which puts the one under test at position 2, where the ESC
    // answers.
    bus->detect({{kVendor, 0}, {kVendor, 0}, {kVendor, kProduct}});
    esc.value = 0x0A0B;
  }
  // Runs the sequence directly at position 2, without the matching walk around it. 1 means
  // identified.
  uint8_t run() { return EcatExplicitDoSlaveIndentification(master, slave, slave->explicitId->commands, 2); }
  tagEcatCommand* command(uint16_t i) { return slave->explicitId->commands->commands[i]; }
  // The length tells the two reads of 0x0130 apart: two bytes for the ready poll, six for the
  // identity. The count covers the whole test, not just the latest run.
  size_t sent(uint8_t cmd, uint16_t ado, size_t length) {
    size_t n = 0;
    for (const Datagram& d : sent_datagrams(driver)) n += d.cmd == cmd && d.ado() == ado && d.data.size() == length;
    return n;
  }

  IdentifyingEsc esc;
  FakeDriver driver;
  Connected m;
  tagEcatMaster* master = nullptr;
  // Declared after m and so destroyed before it: the helper's destructor still frees tables inside
  // the master.
  std::unique_ptr<IdentifyBus> bus;
  tagEcatSlave* slave = nullptr;
};

TEST_F(RunSequence, IdentityReadyAfterSomeCyclesPassesWithinTheTimeOut) {
  esc.readyAfter = 20;
  // Each repeated poll waits for the next cycle, so without a running counter the first wait would
  // fail and end the run.
  CycleTicker ticker(master);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(sent(ECAT_CMD_APWR, 0x0120, 2), 1u);
  EXPECT_EQ(sent(ECAT_CMD_APRD, 0x0130, 2), 21u);  // re-sent once per cycle until ready
  EXPECT_EQ(sent(ECAT_CMD_APRD, 0x0130, 6), 1u);
  for (const Datagram& d : sent_datagrams(driver)) EXPECT_EQ(d.adp(), 0xFFFE);
}

TEST_F(RunSequence, NeverReadyEndsWhenTheTimeOutHasPassed) {
  esc.readyAfter = 1000000;
  // Command 1 is the ready poll, the one command of this form with a time-out; 30 ms replaces its
  // 3000 ms to keep the test short.
  command(1)->u.init.validateTimeoutMs = 30;
  CycleTicker ticker(master);
  EXPECT_EQ(run(), 0);
  // How many polls fit into the time-out depends on scheduling, so just a lower bound is checked.
  // The identity read must not follow a failed poll.
  EXPECT_GE(sent(ECAT_CMD_APRD, 0x0130, 2), 2u);
  EXPECT_EQ(sent(ECAT_CMD_APRD, 0x0130, 6), 0u);
}

// A master held past the time-out between a read and its check has not seen
// the slave after the time-out: it reads once more and finds it ready.
TEST_F(RunSequence, AReadCheckedAfterTheTimeOutIsRepeatedOnce) {
  esc.readyAfter = 1;
  // The first read is answered "not ready" after 200 ms, well past the 30 ms allowed. The second
  // read finds the count at 1, which satisfies readyAfter, and the run goes on.
  esc.stallFirstReadMs = 200;
  command(1)->u.init.validateTimeoutMs = 30;
  CycleTicker ticker(master);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(sent(ECAT_CMD_APRD, 0x0130, 2), 2u);
  EXPECT_EQ(sent(ECAT_CMD_APRD, 0x0130, 6), 1u);
}

TEST_F(RunSequence, AWrongValueWithoutTimeOutIsNotIdentifiedAtOnce) {
  // The ready bit appears at once, so the run gets as far as the identity read. That command has
  // no time-out, hence a single mismatch ends the run and no ticker is needed.
  esc.value = 0x0A0C;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(sent(ECAT_CMD_APRD, 0x0130, 6), 1u);
}

TEST_F(RunSequence, AFailedSendIsRepeatedUpToItsRetries) {
  // The retries count attempts in total: two refused sends leave the third to succeed, while three
  // refused sends use them all up and the run fails.
  driver.refuse_next(2);  // the request's retries are 3
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(esc.requests, 1u);
  driver.refuse_next(3);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(sent(ECAT_CMD_APRD, 0x0130, 2), 1u);  // only the first run got past the request
}

TEST_F(RunSequence, AFailedCycleWaitEndsTheRunWithItsMessage) {
  esc.readyAfter = 1000000;  // no cycle runs: the wait gives up after a second
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(has_line(trace_lines(master), ECAT_TRACE_SEVERITY_WARNING,
                       "Next master cycle wait error while identifiying slaves."));
}

// ---- the alias walk over a line of ESCs ---------------------------------------------

class AliasWalk : public ::testing::Test {
 protected:
  // line has to be declared before driver, whose construction already asks it for the responder.
  AliasWalk() : line(2), driver(FakeDriver::Mode::Inline, line.responder()), m(driver) {}
  void SetUp() override {
    master = m.get();
    bus = std::make_unique<IdentifyBus>(master);
    bus->configure(kVendor, kProduct)->alias = 5;
    bus->configure(kVendor, kProduct)->alias = 7;
    ASSERT_EQ(EcatExplicitInitialize(master), ECAT_S_OK);
    bus->detect({{kVendor, kProduct}, {kVendor, kProduct}});
  }
  // Writes the low byte of EEPROM word 4, which is byte 8. The high byte is not touched, so the
  // helper suits aliases below 256.
  void aliases(uint16_t first, uint16_t second) {
    line.escs[0].eeprom[8] = static_cast<uint8_t>(first);
    line.escs[1].eeprom[8] = static_cast<uint8_t>(second);
  }

  EscLine line;
  FakeDriver driver;
  Connected m;
  tagEcatMaster* master = nullptr;
  std::unique_ptr<IdentifyBus> bus;
};

TEST_F(AliasWalk, AliasesInOrderAreBothMatched) {
  aliases(5, 7);
  uint16_t count = 0;
  EXPECT_EQ(EcatMasterValidateActiveSlaves(master, &count), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(bus->matches(), (std::vector<int>{0, 1}));
  const std::vector<Datagram> sent = sent_datagrams(driver);
  ASSERT_GE(sent.size(), 2u);
  // The first datagram is the EEPROM read request for word 4, addressed to the slave's control
  // register.
  EXPECT_EQ(sent[0].cmd, ECAT_CMD_APWR);
  EXPECT_EQ(sent[0].ado(), 0x0502);
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{0x00, 0x01, 0x04, 0x00, 0x00, 0x00}));
}

TEST_F(AliasWalk, SwappedTheFirstStaysUnmatchedAndTheNextTriesItsPosition) {
  aliases(7, 5);
  CycleTicker ticker(master);  // the alias read retries per cycle for its time-out
  uint16_t count = 0;
  EXPECT_EQ(EcatMasterValidateActiveSlaves(master, &count), 0);
  // Slave 0 expects alias 5 but reads 7 at position 0. Slave 1 expects 7, is tried at the same
  // position and matches. Position 1 then has no configured slave left.
  EXPECT_EQ(bus->matches(), (std::vector<int>{1, -1}));
  EXPECT_EQ(master->slaves[0]->activePosition, ECAT_SLAVE_ABSENT_POSITION);
  EXPECT_EQ(master->slaves[1]->activePosition, 0);
}

// ---- the fast check ---------------------------------------------------------------

void put_station(EscLine::Esc& esc, uint16_t address) {
  // The station address is stored low byte first, so 1002 (0x03EA) becomes 0xEA, 0x03.
  esc.reg[0x10] = static_cast<uint8_t>(address);
  esc.reg[0x11] = static_cast<uint8_t>(address >> 8);
}

TEST(FastValidate, InitOnTheFourthMismatchNotTheThird) {
  EscLine line(2);
  FakeDriver driver(FakeDriver::Mode::Inline, line.responder());
  Connected m(driver);
  tagEcatMaster* master = m.get();
  IdentifyBus bus(master);
  EXPECT_EQ(EcatMasterFastValidateActiveSlaves(master), ECAT_E_FAIL);  // no active slaves
  for (uint16_t i = 0; i < 2; ++i) {
    tagEcatSlave* s = bus.configure(kVendor, kProduct);
    // The position is set by hand in place of a validation, and has to be there before the active
    // list is stored, since the list is built from it.
    s->activePosition = i;
    s->alState = ECAT_STATE_OP;
    put_station(line.escs[i], s->stationAddress);
  }
  ASSERT_EQ(EcatMasterStoreActiveSlaves(master, 1), ECAT_S_OK);
  // With the master in INIT the check answers success without sending anything, even though active
  // slaves exist.
  master->masterState = ECAT_STATE_INIT;
  EXPECT_EQ(EcatMasterFastValidateActiveSlaves(master), ECAT_S_OK);
  EXPECT_TRUE(sent_datagrams(driver).empty());
  master->masterState = ECAT_STATE_OP;
  put_station(line.escs[1], 0);  // reset: the station address is gone
  // Three mismatches in a row are tolerated: the call still succeeds and the slave keeps its
  // state.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(EcatMasterFastValidateActiveSlaves(master), ECAT_S_OK) << "mismatch " << i;
    EXPECT_EQ(master->slaves[1]->alState, ECAT_STATE_OP);
  }
  EXPECT_EQ(EcatMasterFastValidateActiveSlaves(master), ECAT_E_FAIL);
  // Only the slave that lost its address falls back to INIT; its neighbour, which still answers
  // correctly, stays in OP.
  EXPECT_EQ(master->slaves[1]->alState & ECAT_SLAVE_AL_STATE_MASK, ECAT_STATE_INIT);
  EXPECT_EQ(master->slaves[0]->alState, ECAT_STATE_OP);
  // A match starts the count again.
  put_station(line.escs[1], master->slaves[1]->stationAddress);
  EXPECT_EQ(EcatMasterFastValidateActiveSlaves(master), ECAT_S_OK);
  EXPECT_EQ(master->slaves[1]->addressMissCount, 0);
}

TEST(FastValidate, AReadErrorIsAnsweredAndTheLockLeft) {
  EscLine line(1);
  FakeDriver driver(FakeDriver::Mode::Inline, line.responder());
  Connected m(driver);
  tagEcatMaster* master = m.get();
  IdentifyBus bus(master);
  // The line has one ESC, so position 5 leaves the read unanswered.
  bus.configure(kVendor, kProduct)->activePosition = 5;  // nobody answers there
  ASSERT_EQ(EcatMasterStoreActiveSlaves(master, 1), ECAT_S_OK);
  // The master must be past INIT, or the call would return success before it reads anything.
  master->masterState = ECAT_STATE_OP;
  EXPECT_TRUE(ECAT_FAILED(EcatMasterFastValidateActiveSlaves(master)));
  // An unanswered read is an error of its own and does not count as an address mismatch.
  EXPECT_EQ(master->slaves[0]->addressMissCount, 0);
  // The lock was left: another holder gets it at once.
  EcatEnterCriticalSection(master->locks[ECAT_MASTER_LOCK_EX]);
  EcatLeaveCriticalSection(master->locks[ECAT_MASTER_LOCK_EX]);
}

}  // namespace identify_sequence_test
}  // namespace
}  // namespace ravn::test
