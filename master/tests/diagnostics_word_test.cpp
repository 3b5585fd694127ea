// The diagnostic word's read rule, the master record and the error-counter map.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "master/diagnostics_internal.h"
#include "master_record_support.h"
#include "ravn/master/diagnostics.h"

namespace {
namespace diagnostics_word_test {

using ravn::test::make_master;

// Checks the bit rules under the diagnostic pass, mostly on plain values. The word tests set
// master fields and read them back through read_word, the state getter and the master record,
// where a read that finds new data takes the word and keeps the remaining bits as latched. The
// counter test follows register bytes into decoded counters and on into the slave record. The last
// tests cover how slave flags and messages are derived and how AL errors are detected, packed and
// acknowledged.
TEST(DiagnosticsWord, ReadRuleAsPassesAndReaders) {
  auto master = make_master();
  ASSERT_TRUE(master);
  master->validConfiguration = 1;
  // Follow the word through the steps: 0x3 is taken and leaves 0x2 latched, so the next read gives
  // 0x2. WATCHDOG (0x80) comes without new data, so the read returns 0x80 | 0x2 and leaves the
  // word standing. With NEW_DATA added the word is 0x81, returned without the old 0x2, and 0x80
  // becomes the latched part.
  struct Step {
    uint32_t passSets;  // ORed into the word before the read, as passes and the cycle do
    uint32_t expected;
    uint32_t latchedAfter;
  } steps[] = {
      {ECAT_DIAG_NEW_DATA | ECAT_DIAG_CYCLE_ERROR, 0x3, 0x2},  // taken: the rest latched
      {0, 0x2, 0x2},                                           // later readers see the latched bits
      {ECAT_DIAG_WATCHDOG, 0x82, 0x2},                         // without new data: word | latched
      {ECAT_DIAG_NEW_DATA, 0x81, 0x80},                        // the next pass: the word as it is
      {ECAT_DIAG_NEW_DATA, 0x1, 0x0},
      {0, 0x0, 0x0},
  };
  // The steps share one master and each starts from what the last one left, so they cannot be
  // reordered or run alone.
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    master->diagnosticState |= steps[i].passSets;
    EXPECT_EQ(ravn::diag::read_word(master.get()), steps[i].expected) << "step " << i;
    EXPECT_EQ(master->diagnosticLatched, steps[i].latchedAfter) << "step " << i;
  }
}

TEST(DiagnosticsWord, StateAddsItsSources) {
  auto master = make_master();
  ASSERT_TRUE(master);
  uint32_t word = 0;
  master->validConfiguration = 0;
  master->diagnosticState = ECAT_DIAG_CYCLE_ERROR;
  ASSERT_EQ(EcatMasterGetDiagnosticState(master.get(), &word), ECAT_S_OK);
  EXPECT_EQ(word, ECAT_DIAG_CYCLE_ERROR);  // "not valid" comes only with new data
  // The read above had no new data and so did not take the word: CYCLE_ERROR is still in it and
  // appears again in the next result.
  master->diagnosticState |= ECAT_DIAG_NEW_DATA;
  master->consistencyReported = 1;
  ASSERT_EQ(EcatMasterGetDiagnosticState(master.get(), &word), ECAT_S_OK);
  EXPECT_EQ(word, ECAT_DIAG_CYCLE_ERROR | ECAT_DIAG_NEW_DATA | ECAT_DIAG_CONFIG_INVALID | ECAT_DIAG_CONSISTENCY);
  EXPECT_EQ(EcatMasterGetDiagnosticState(nullptr, &word), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetDiagnosticState(master.get(), nullptr), ECAT_E_INVALIDPOINTER);
}

TEST(DiagnosticsWord, MasterRecordWritesItsFieldsOnly) {
  auto master = make_master();
  ASSERT_TRUE(master);
  master->validConfiguration = 1;
  master->diagnosticState = ECAT_DIAG_NEW_DATA | ECAT_DIAG_NO_NETWORK;
  master->lineState = 0x0102;
  master->foundCounts[0] = 7;
  master->foundCounts[1] = 0x0304;
  // One extra byte in front makes the record start at an odd offset and also serves as a guard;
  // the 0xAA fill shows which bytes were written.
  std::vector<uint8_t> buffer(sizeof(_ECAT_MASTER_DIAGNOSTIC_INFO) + 1, 0xAA);
  ravn::diag::fill_master_record(master.get(), reinterpret_cast<_ECAT_MASTER_DIAGNOSTIC_INFO*>(buffer.data() + 1));
  const uint8_t* r = buffer.data() + 1;  // unaligned on purpose
  // 0x09 is NEW_DATA (0x1) with NO_NETWORK (0x8). The line state 0x0102 follows as 02 01, low byte
  // first, then the counts 7 and 0x0304 in the same byte order.
  const uint8_t head[12] = {0x09, 0, 0, 0, 0x02, 0x01, 7, 0, 0x04, 0x03, 0, 0};
  EXPECT_EQ(std::memcmp(r, head, sizeof head), 0);
  for (size_t i = 12; i < 118; ++i) {
    // Bytes 44 to 47 and 112 to 115 are set to zero; the rest of this range stays as the caller
    // had it, so a caller who wants zeros there has to clear the record first.
    const bool reserved = (i >= 44 && i < 48) || (i >= 112 && i < 116);
    EXPECT_EQ(r[i], reserved ? 0 : 0xAA) << "byte " << i;
  }
  EXPECT_EQ(buffer[0], 0xAA);
  // Filling the record counts as a read of the word: the new data is taken and NO_NETWORK is left
  // latched for later readers.
  EXPECT_EQ(master->diagnosticLatched, ECAT_DIAG_NO_NETWORK);
}

TEST(DiagnosticsWord, ErrorCounterByteMap) {
  uint8_t regs[20];
  // Each byte holds 0x40 plus its index, so a wrong value in the result tells at once which
  // register it came from.
  for (int i = 0; i < 20; ++i) regs[i] = static_cast<uint8_t>(0x40 + i);
  const auto c = ravn::diag::decode_error_counters(regs);
  // Invalid frames and receive errors alternate per port, while forwarded errors and lost links
  // lie in blocks of four. Port 2 thus takes 0x44, 0x45, 0x4A and 0x52.
  for (unsigned p = 0; p < 4; ++p) {
    EXPECT_EQ(c.ports[p].invalidFrames, 0x40 + 2 * p) << p;
    EXPECT_EQ(c.ports[p].rxErrors, 0x40 + 2 * p + 1) << p;
    EXPECT_EQ(c.ports[p].forwardedRxErrors, 0x40 + 8 + p) << p;
    EXPECT_EQ(c.ports[p].lostLinks, 0x40 + 16 + p) << p;
  }
  EXPECT_EQ(c.processingUnit, 0x40 + 12);
  EXPECT_EQ(c.pdi, 0x40 + 13);

  _ECAT_SLAVE_DIAGNOSTIC_INFO record;
  std::memset(&record, 0xEE, sizeof record);
  ravn::diag::fill_counters(c, &record);
  const auto* b = reinterpret_cast<const uint8_t*>(&record);
  // The record orders the counters differently from the registers: each port has receive errors,
  // invalid frames and lost links together, so port 0 is 41 40 50. The four forwarded counters,
  // the processing unit and PDI counters and two zero bytes follow.
  const uint8_t expected[20] = {0x41, 0x40, 0x50, 0x43, 0x42, 0x51, 0x45, 0x44, 0x52, 0x47,
                                0x46, 0x53, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0, 0};
  EXPECT_EQ(std::memcmp(b + 20, expected, 20), 0);
  EXPECT_EQ(b[0], 0xEE);  // flags and identity are the reader's
}

}  // namespace diagnostics_word_test
}  // namespace

namespace {
namespace diagnostics_word_test {

using ravn::diag::identity_match;

// New findings are ORed into the held flags, or replace them after a reset, and messages are the
// findings not yet held, even when a reset is due. In the last row 0xA is found while 0x1 is held,
// giving flags 0xB and messages 0xA.
TEST(DiagnosticsSlaveFlags, ReplacedAfterAResetMarkOredOtherwiseEachMessageOnce) {
  struct Row {
    uint32_t held;
    bool reset;
    bool stateDiffers;
    identity_match match;
    uint32_t flags, messages;
    // -1 means the identity was not checked, so nothing is known about presence; 0 is no match,
    // and 1 is a match even if the identity differs.
    int online;
  } rows[] = {
      {0, false, true, identity_match::unchecked, 0x2, 0x2, -1},  // PREOP under an OP master
      {0x2, false, true, identity_match::unchecked, 0x2, 0, -1},  // again: no new message
      {0x2, true, true, identity_match::unchecked, 0x2, 0, -1},   // after a reader: set again, no message
      {0x2, true, false, identity_match::equal, 0x0, 0, 1},       // after a reader: replaced
      {0x2, false, false, identity_match::equal, 0x2, 0, 1},      // without: kept
      {0, false, false, identity_match::none, 0x1, 0x1, 0},       // offline
      {0x1, false, false, identity_match::none, 0x1, 0, 0},
      {0x1, false, true, identity_match::differs, 0xB, 0xA, 1},   // state and identity
  };
  // Unlike the steps of the read rule, each row carries its own held flags and stands alone.
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const Row& r = rows[i];
    const auto p = ravn::diag::evaluate_slave(r.held, r.reset, r.stateDiffers, r.match);
    EXPECT_EQ(p.flags, r.flags) << "row " << i;
    EXPECT_EQ(p.newMessages, r.messages) << "row " << i;
    EXPECT_EQ(p.online, r.online) << "row " << i;
  }
}

TEST(DiagnosticsAlError, EdgesParamsAndAcknowledge) {
  using ravn::diag::al_error_edge;
  // The error mark is bit 0x10 of the status, and the first argument says whether it was set
  // before. Only a change gives an edge, so an error that persists is reported once.
  EXPECT_EQ(ravn::diag::error_edge(false, 0x14), al_error_edge::rise);
  EXPECT_EQ(ravn::diag::error_edge(true, 0x14), al_error_edge::none);
  EXPECT_EQ(ravn::diag::error_edge(true, 0x04), al_error_edge::fall);
  EXPECT_EQ(ravn::diag::error_edge(false, 0x02), al_error_edge::none);
  // The status goes into the upper 16 bits and the status code into the lower: 0x14 and 0x1D give
  // 0x0014001D.
  EXPECT_EQ(ravn::diag::al_error_param(0x14, 0x001D), 0x0014001Du);
  EXPECT_EQ(ravn::diag::al_error_param(0x04, 0), 0x00040000u);
  // The acknowledge bit 0x10 is added to the current state; in the last case 0xE0 | 0x04 | 0x10
  // gives 0xF4.
  EXPECT_EQ(ravn::diag::acknowledge_value(0x00, 0x02), 0x12);
  EXPECT_EQ(ravn::diag::acknowledge_value(0x04, 0x04), 0x14);  // the state replaces the old one
  EXPECT_EQ(ravn::diag::acknowledge_value(0xE0, 0x84), 0xF4);  // upper bits kept, mark not written
}

}  // namespace diagnostics_word_test
}  // namespace
