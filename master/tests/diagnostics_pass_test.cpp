// The diagnostic pass over configured slaves, the API readers and the
// requested-state setters, on a master record without a network.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "master_record_support.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/osal.h"

namespace {
namespace diagnostics_pass_test {

using ravn::test::has_line;
using ravn::test::make_master;
using ravn::test::make_slave;
using ravn::test::trace_lines;

// Drives the diagnostic pass, the readers and the state setters on a master with three configured
// slaves, all operational until a test changes something. A pass compares each slave with the
// master state and the detected-slave table and stores flags in the slave; readers return those
// flags and let the next pass replace them. Since a read changes what the following pass does, the
// order of passes and reads in a test is part of what it checks. Tests that need identity results
// call detect() first.
class DiagnosticsPass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(master);
    for (uint16_t address : {1001, 1002, 1003}) {
      tagEcatSlave* s = make_slave(address, master.get());
      ASSERT_NE(s, nullptr);
      s->identity[0] = 0x2;
      // The product code depends on the address, 0x1000 + 1001 = 5097 for the first slave, so a
      // mix-up between slaves cannot go unnoticed.
      s->identity[1] = 0x1000 + address;
      ASSERT_EQ(EcatMasterAddSlave(master.get(), s), 1);
    }
    // As the scan stores them: every slave active at its ENI position.
    master->activeSlaves = static_cast<tagEcatSlave**>(EcatMalloc(3 * sizeof(tagEcatSlave*)));
    for (uint16_t i = 0; i < 3; ++i) {
      master->activeSlaves[i] = master->slaves[i];
      master->slaves[i]->activePosition = i;
      master->slaves[i]->alState = 8;
    }
    master->activeSlaveCount = 3;
    master->masterState = 8;
    master->validConfiguration = 1;
    // A found count of 0 would make the pass report that there is no network.
    master->foundCounts[0] = 3;
  }
  void TearDown() override {
    // The master member outlives TearDown, so the pointer is cleared as well and does not keep
    // pointing at freed memory.
    EcatFree(master->detectedSlaves);
    master->detectedSlaves = nullptr;
  }
  // The detected-slave table with entries matched to the given slaves.
  void detect(std::vector<std::pair<uint16_t, uint32_t>> matches) {
    // Allocated with EcatMalloc to pair with EcatFree in TearDown. Call this once per test,
    // because a second call would drop the first table without freeing it.
    master->detectedSlaves =
        static_cast<tagEcatDetectedSlave*>(EcatMalloc(matches.size() * sizeof(tagEcatDetectedSlave)));
    for (size_t i = 0; i < matches.size(); ++i) {
      tagEcatDetectedSlave& e = master->detectedSlaves[i];
      std::memset(&e, 0, sizeof e);
      e.matched = 1;
      e.configuredSlave = matches[i].first;
      e.identity[0] = 0x2;
      e.identity[1] = matches[i].second;
      e.identity[2] = 7;
      // Serials count up from 100 by table entry, so the second entry carries 101, the value the
      // record test expects.
      e.identity[3] = 100 + i;
    }
    master->detectedEntryCount = static_cast<uint16_t>(matches.size());
    master->identificationValid = 1;
  }
  int count_lines(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    // Matches the end of a line, so whatever the trace puts before the text is ignored. The size
    // check must come first: for a shorter line the subtraction would wrap and compare would
    // throw.
    for (const std::string& l : lines) n += l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    return n;
  }
  // Not a neutral look at the flags: this read marks the slave, so the next pass replaces its
  // flags instead of adding to them. Read diagnosticFlags directly where that must not happen.
  uint32_t flags_of(uint16_t number) {
    uint32_t flags = 0;
    EXPECT_EQ(EcatMasterGetSlaveDiagnosticStates(master.get(), nullptr, 1, &number, &flags, nullptr), ECAT_S_OK);
    return flags;
  }

  ravn::test::MasterPtr master = make_master();
};

TEST_F(DiagnosticsPass, WrongStateFlaggedOnceAndAgainAfterAReader) {
  master->slaves[0]->alState = 0x82;  // PREOP with the done mark under an OP master
  ASSERT_EQ(EcatMasterDoDiagnostic(master.get()), ECAT_S_OK);
  EXPECT_EQ(master->slaves[0]->diagnosticFlags, ECAT_DIAG_SLAVE_WRONG_STATE);
  EXPECT_EQ(master->slaves[1]->diagnosticFlags, 0u);
  // No reader has run since the first pass, so this one adds to the held flags and finds nothing
  // new to report.
  ASSERT_EQ(EcatMasterDoDiagnostic(master.get()), ECAT_S_OK);
  EXPECT_EQ(flags_of(0), ECAT_DIAG_SLAVE_WRONG_STATE);  // the reader sets the reset mark
  ASSERT_EQ(EcatMasterDoDiagnostic(master.get()), ECAT_S_OK);
  EXPECT_EQ(master->slaves[0]->diagnosticFlags, ECAT_DIAG_SLAVE_WRONG_STATE);
  // Three passes saw the wrong state, yet only the first wrote a line; the replacement after the
  // reader does not count as a new finding.
  EXPECT_EQ(count_lines(trace_lines(master.get()), "Wrong slave 1001(fix. address.) state."), 1);
  master->slaves[0]->alState = 8;
  // The slave is back in state 8, but no pass has run since, so the old flag is still returned.
  // This read also allows the next pass to drop it.
  EXPECT_EQ(flags_of(0), ECAT_DIAG_SLAVE_WRONG_STATE);
  ASSERT_EQ(EcatMasterDoDiagnostic(master.get()), ECAT_S_OK);
  EXPECT_EQ(flags_of(0), 0u);  // replaced after the reader
}

TEST_F(DiagnosticsPass, IdentityOfflineAndConfigurationChecks) {
  detect({{0, 0x9999}, {1, 1002 + 0x1000}});  // slave 0 another product, slave 2 not found
  ASSERT_EQ(EcatMasterDoDiagnostic(master.get()), ECAT_S_OK);
  // The second pass finds the same faults again, which is what gives the two line counts of 1
  // below their meaning.
  ASSERT_EQ(EcatMasterDoDiagnostic(master.get()), ECAT_S_OK);
  EXPECT_EQ(master->slaves[0]->diagnosticFlags, ECAT_DIAG_SLAVE_WRONG_IDENTITY);
  EXPECT_EQ(master->slaves[1]->diagnosticFlags, 0u);
  EXPECT_EQ(master->slaves[2]->diagnosticFlags, ECAT_DIAG_SLAVE_OFFLINE);
  // Bit 0x100 of the status word goes with the offline result. Slave 0 has the wrong identity but
  // does answer, so its bit stays clear.
  EXPECT_NE(master->slaves[2]->statusWord & 0x100, 0);
  EXPECT_EQ(master->slaves[0]->statusWord & 0x100, 0);
  const auto lines = trace_lines(master.get());
  EXPECT_EQ(count_lines(lines, "Slave 1003(fix. address.) offline."), 1);
  EXPECT_EQ(count_lines(lines, "Wrong slave 1001(fix. address.) configuration."), 1);
}

TEST_F(DiagnosticsPass, NoSlavesAndNoNetwork) {
  auto empty = make_master();
  // With no configured slaves the pass fails outright; an empty network with slaves configured, as
  // next, is a successful pass that reports through the word.
  EXPECT_EQ(EcatMasterDoDiagnostic(empty.get()), ECAT_E_FAIL);
  master->foundCounts[0] = 0;
  ASSERT_EQ(EcatMasterDoDiagnostic(master.get()), ECAT_S_OK);
  uint32_t word = 0;
  uint16_t number = 0;
  uint32_t flags = 0;
  ASSERT_EQ(EcatMasterGetSlaveDiagnosticStates(master.get(), &word, 1, &number, &flags, nullptr), ECAT_S_OK);
  // The configuration is marked valid in SetUp, so no CONFIG_INVALID bit joins these two.
  EXPECT_EQ(word, ECAT_DIAG_NEW_DATA | ECAT_DIAG_NO_NETWORK);
}

TEST_F(DiagnosticsPass, ReadersRecordsAndUnknownNumbers) {
  detect({{0, 1001 + 0x1000}, {1, 1002 + 0x1000}, {2, 1003 + 0x1000}});
  // Port 2 gets four different values, so two swapped counters would show up in the record.
  EcatSlaveSetPortDiagnostics(master->slaves[1], 2, 5, 6, 7, 8);
  EcatSlaveSetProcessingUnitErrorCounter(master->slaves[1], 9);
  EcatSlaveSetPDIErrorCounter(master->slaves[1], 10);
  // Set by hand, as no pass runs in this test; the readers must return the stored flags as they
  // are.
  master->slaves[1]->diagnosticFlags = 0x2;
  // Slaves are numbered 0 to 2, so 3 is the unknown one.
  const uint16_t numbers[] = {1, 3};
  _ECAT_SLAVE_DIAGNOSTIC_INFO records[2];
  // The 0xEE fill exposes any byte of the unknown slave's record that the reader fails to write.
  std::memset(records, 0xEE, sizeof records);
  master->diagnosticState = ECAT_DIAG_NEW_DATA;
  _ECAT_MASTER_DIAGNOSTIC_INFO bus;
  std::memset(&bus, 0xEE, sizeof bus);
  ASSERT_EQ(EcatMasterGetDiagnostics(master.get(), &bus, 2, numbers, records), ECAT_S_OK);
  EXPECT_EQ(records[0].flags, 0x2u);
  EXPECT_EQ(records[0].productCode, 1002u + 0x1000);
  EXPECT_EQ(records[0].serialNumber, 101u);
  EXPECT_EQ(records[0].port[2].rxError, 5);
  EXPECT_EQ(records[0].port[2].invalidFrame, 6);
  EXPECT_EQ(records[0].port[2].lostLink, 7);
  EXPECT_EQ(records[0].forwardedRxError[2], 8);
  EXPECT_EQ(records[0].processingUnitErrors, 9);
  EXPECT_EQ(records[0].pdiErrors, 10);
  _ECAT_SLAVE_DIAGNOSTIC_INFO unknown;
  std::memset(&unknown, 0, sizeof unknown);
  unknown.flags = 4;
  // An unknown number does not fail the call: its record comes back with flags 4 and zero in all
  // other bytes, while the known slave beside it is filled as usual.
  EXPECT_EQ(std::memcmp(&records[1], &unknown, sizeof unknown), 0);
  EXPECT_EQ(bus.diagnosticWord, ECAT_DIAG_NEW_DATA);
  EXPECT_EQ(master->slaves[1]->diagnosticFresh, 1);

  uint32_t flags[2] = {};
  _ECAT_SII_CONST_CONTENT_SHORT ids[2];
  std::memset(ids, 0xEE, sizeof ids);
  // Same numbers through the other reader. The flags are still 0x2 because a read alone does not
  // clear them; only a later pass does.
  ASSERT_EQ(EcatMasterGetSlaveDiagnosticStates(master.get(), nullptr, 2, numbers, flags, ids), ECAT_S_OK);
  EXPECT_EQ(flags[0], 0x2u);
  EXPECT_EQ(flags[1], 4u);
  EXPECT_EQ(ids[0].vendorId, 2u);
  EXPECT_EQ(ids[1].vendorId, 0u);
}

TEST_F(DiagnosticsPass, RequestedStateSetters) {
  EXPECT_EQ(EcatMasterSetRequestState(master.get(), 5), ECAT_E_INVALIDARG);
  EXPECT_TRUE(has_line(trace_lines(master.get()), 4, "Transition failed! Invalid request state 5."));
  // These are the accepted states. A request on the master is handed on to all three slaves, which
  // the inner loop checks.
  for (uint8_t state : {1, 2, 3, 4, 8}) {
    ASSERT_EQ(EcatMasterSetRequestState(master.get(), state), ECAT_S_OK);
    EXPECT_EQ(master->requestedState, state);
    for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(master->slaves[i]->requestedState, state);
  }
  EXPECT_EQ(EcatMasterSetRequestSlaveState(master.get(), 0x81, 0), ECAT_E_INVALIDARG);
  // 3 is one past the last slave, the first number the setter has to refuse.
  EXPECT_EQ(EcatMasterSetRequestSlaveState(master.get(), 2, 3), ECAT_E_INVALIDARG);
  EXPECT_TRUE(has_line(trace_lines(master.get()), 4, "Transition failed! Invalid Slave ID 3."));
  ASSERT_EQ(EcatMasterSetRequestSlaveState(master.get(), 2, 1), ECAT_S_OK);
  EXPECT_EQ(master->slaves[1]->requestedState, 2);
  // Slave 0 still holds 8 from the last round of the loop, so the single-slave setter touched only
  // its target.
  EXPECT_EQ(master->slaves[0]->requestedState, 8);
}

}  // namespace diagnostics_pass_test
}  // namespace
