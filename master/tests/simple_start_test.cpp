// The simple start's text scan of an ENI's Master element, and the start and
// stop where they end before a master would need a segment.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "api/simple_start_scan.h"
#include "ravn/master/creator.h"
#include "ravn/master/osal.h"
#include "ravn/master/simple_start.h"
#include "support/temp_dir.h"

namespace {

// Checks the text scan that fills a Times record from an ENI file, then the simple start and stop
// on records that are turned away before a master exists. The scan tests build an XML text or
// change a fixture, write it to a temporary folder, and compare both the result code and the four
// values left in the record. A failed scan must leave that record as it was given, so failures are
// compared just as closely as successes. The flag below is shared with the allocator wrapper, and
// a test that sets it has to clear it again.
std::atomic<bool> refuseScanBuffer{false};

}  // namespace

// The test is linked with --wrap=EcatMalloc: the scan's buffer can be refused.
extern "C" void* __real_EcatMalloc(uint32_t size);
extern "C" void* __wrap_EcatMalloc(uint32_t size) {
  // The scan's buffer is recognised by its size alone, kScanLimit plus one byte, so requests of
  // other sizes still succeed while the flag is set. If the scan ever asks for a different size,
  // this condition has to follow, or the refusal is never triggered.
  if (refuseScanBuffer.load() && size == ravn::simple_start::kScanLimit + 1) return nullptr;
  return __real_EcatMalloc(size);
}

namespace ravn::test {
namespace {

using simple_start::kCannotOpen;
using simple_start::kNoScanBuffer;
using simple_start::kNotFound;
using simple_start::scan_eni;
using simple_start::Times;

// A time of zero counts as not given and is looked up in the file; a time that is not zero is
// kept.
constexpr Times kUnset{0, 0, 0, 0};

// The second text goes between the end of Master and the end of Config, where a slave's elements
// can be placed outside the part the scan may read.
std::string eni(const std::string& master, const std::string& after = "") {
  return "<?xml version=\"1.0\"?>\n<EtherCATConfig Version=\"1.3\">\n  <Config>\n    <Master>\n" + master +
         "    </Master>\n" + after + "  </Config>\n</EtherCATConfig>\n";
}

// A file that does not open gives an empty string and no error, so a missing fixture shows up only
// as a failed expectation in the calling test.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(RAVN_FIXTURES_DIR) + "/eni/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fixture with `element` as the first child of its Master element.
std::string fixture_with(const std::string& name, const std::string& element) {
  std::string text = fixture(name);
  const size_t at = text.find("<Master>");
  // The new element goes directly behind the opening tag, ahead of the fixture's own children. A
  // text without that tag comes back unchanged.
  if (at != std::string::npos) text.insert(at + strlen("<Master>"), element);
  return text;
}

// The four elements the scan reads, with their values as written.
std::string elements(const std::string& cycle, const std::string& mailbox, const std::string& recovery,
                     const std::string& state) {
  // CycleTime has to stand ahead of MailboxCycleTime. The scan also matches a name inside a longer
  // one, so in the reverse order the mailbox value would be read as the cycle time, as the row
  // with 4000 shows.
  return "<CycleTime>" + cycle + "</CycleTime><MailboxCycleTime>" + mailbox + "</MailboxCycleTime>" +
         "<AutoRecoveryTimeout>" + recovery + "</AutoRecoveryTimeout><InitialMasterState>" + state +
         "</InitialMasterState>";
}

const std::string kNumeric = elements("1000", "2000", "100", "2");

// One row: the file's text, the record as the caller hands it in, and the result code and record
// that must come out.
struct ScanCase {
  const char* what;
  std::string text;
  Times given;
  EcatResult result;
  Times expected;  // unchanged from given on failure
};

void expect_times(const Times& got, const Times& want, const char* what) {
  EXPECT_EQ(got.cycleTimeUs, want.cycleTimeUs) << what;
  EXPECT_EQ(got.mailboxCycleTimeUs, want.mailboxCycleTimeUs) << what;
  EXPECT_EQ(got.autoRecoveryTimeout, want.autoRecoveryTimeout) << what;
  EXPECT_EQ(got.initialState, want.initialState) << what;
}

TEST(SimpleStartScan, MasterElementTexts) {
  // The text "CycleTime" is also part of "CycleTime0", so it is the end of the Master element that
  // keeps the scan from taking this value.
  const std::string slaveCycle = "    <Slave><DC><CycleTime0>1000000</CycleTime0></DC></Slave>\n";
  // Worked values: 0x3E8 is 1000, and 0144 with its leading zero is octal for 100. 0x100000005
  // keeps its low 32 bits, which gives 5, and the state 0x102 keeps its low byte, 2. In the row
  // with one time missing, the state 8 is in the file but the record's state stays 0, because
  // nothing is stored unless the whole scan succeeds.
  const ScanCase cases[] = {
      {"numeric elements", eni(kNumeric), kUnset, ECAT_S_OK, {1000, 2000, 100, 2}},
      {"hex and decimal give the same time", eni(elements("0x3E8", "1000", "0144", "0x8")),
       kUnset, ECAT_S_OK, {1000, 1000, 100, 8}},
      {"reading stops at the first other character", eni(elements(" 500us", "2000", "100", "4")),
       kUnset, ECAT_S_OK, {500, 2000, 100, 4}},
      {"values cut to 32 bits, the state to its low byte", eni(elements("0x100000005", "2000", "100", "0x102")),
       kUnset, ECAT_S_OK, {5, 2000, 100, 2}},
      {"a name inside a longer name matches: MailboxCycleTime first gives the cycle time",
       eni("<MailboxCycleTime>4000</MailboxCycleTime><CycleTime>1000</CycleTime>"
           "<AutoRecoveryTimeout>100</AutoRecoveryTimeout><InitialMasterState>2</InitialMasterState>"),
       kUnset, ECAT_S_OK, {4000, 4000, 100, 2}},
      {"a state written as text reads 0", eni(elements("1000", "2000", "100", "OP")),
       kUnset, ECAT_S_OK, {1000, 2000, 100, 0}},
      {"given times are kept and not searched", eni("<InitialMasterState>8</InitialMasterState>"),
       {1000, 0x7FFFFFFF, 60, 0}, ECAT_S_OK, {1000, 0x7FFFFFFF, 60, 8}},
      {"one time missing in the record and in the file", eni("<InitialMasterState>8</InitialMasterState>"),
       {1000, 2000, 0, 0}, kNotFound, {1000, 2000, 0, 0}},
      {"InitialMasterState missing", eni("<CycleTime>1000</CycleTime>"), {0, 2000, 100, 0}, kNotFound,
       {0, 2000, 100, 0}},
      {"a slave's CycleTime0 after the Master element is not the cycle time",
       eni("<InitialMasterState>2</InitialMasterState>", slaveCycle), {0, 2000, 100, 0}, kNotFound,
       {0, 2000, 100, 0}},
      {"the value's closing tag must name it again",
       eni("<AutoRecoveryTimeout>100</AutoRecoveryTimeout><InitialMasterState>2"), {1000, 2000, 0, 0}, kNotFound,
       {1000, 2000, 0, 0}},
      {"no /Master", "<EtherCATConfig><Config><Master><InitialMasterState>2</InitialMasterState>", {1, 1, 100, 0},
       kNotFound, {1, 1, 100, 0}},
      {"no EtherCATConfig", "<Config><Master><InitialMasterState>2</InitialMasterState></Master></Config>",
       {1, 1, 100, 0}, kNotFound, {1, 1, 100, 0}},
      {"no Config between EtherCATConfig and Master",
       "<EtherCATConfig><Master><InitialMasterState>2</InitialMasterState></Master></EtherCATConfig>",
       {1, 1, 100, 0}, kNotFound, {1, 1, 100, 0}},
      {"no Master after Config", "<EtherCATConfig><Config><InitialMasterState>2</InitialMasterState></Config>",
       {1, 1, 100, 0}, kNotFound, {1, 1, 100, 0}},
      {"empty file", "", {1, 1, 100, 0}, kNotFound, {1, 1, 100, 0}},
  };
  TempDir dir;
  for (const ScanCase& c : cases) {
    dir.write("eni.xml", c.text);
    // The scan works on a copy, so the row's own values stay available for the comparison.
    Times times = c.given;
    EXPECT_EQ(scan_eni(dir.file("eni.xml").c_str(), times), c.result) << c.what;
    expect_times(times, c.expected, c.what);
  }
}

TEST(SimpleStartScan, FixturesMasterElementOnly) {
  TempDir dir;
  // The DC fixture's slave has CycleTime0 (ns) after the Master element,
  // which has no CycleTime of its own.
  dir.write("coe_dc.xml", fixture_with("coe_dc.xml", "<InitialMasterState>2</InitialMasterState>"));
  // Only the cycle time is zero here, so it is the one time the scan has to find in the file.
  Times times{0, 2000, 100, 0};
  EXPECT_EQ(scan_eni(dir.file("coe_dc.xml").c_str(), times), kNotFound);
  EXPECT_EQ(times.cycleTimeUs, 0u);
  // With the cycle time supplied, the same file now succeeds, since the inserted state is the only
  // value still needed.
  times = {1000, 2000, 100, 0};
  EXPECT_EQ(scan_eni(dir.file("coe_dc.xml").c_str(), times), ECAT_S_OK);
  EXPECT_EQ(times.initialState, 2u);

  // extras.xml's Master element writes its state as "OP".
  times = kUnset;
  EXPECT_EQ(scan_eni((std::string(RAVN_FIXTURES_DIR) + "/eni/extras.xml").c_str(), times), ECAT_S_OK);
  expect_times(times, {1000, 2000, 100, 0}, "extras.xml");
}

TEST(SimpleStartScan, OnlyTheFirstTwoMebibytes) {
  TempDir dir;
  const size_t limit = simple_start::kScanLimit;
  // A whole Master element inside the limit, padding past it.
  std::string text = eni(kNumeric);
  // The comment is longer than the limit by itself, so the file certainly exceeds it. Success
  // shows that a long file is cut at the limit and not rejected.
  text += "<!--" + std::string(limit, 'x') + "-->\n";
  dir.write("long.xml", text);
  Times times = kUnset;
  EXPECT_EQ(scan_eni(dir.file("long.xml").c_str(), times), ECAT_S_OK);
  expect_times(times, {1000, 2000, 100, 2}, "padding after the limit");

  // The Master element's end lies just past the limit.
  const std::string head = "<EtherCATConfig><Config><Master>" + kNumeric;
  // The padding puts "</Master>" at limit - 3, so "/Master" begins at limit - 2 and ends at limit
  // + 5. The part that is read stops after "</M", and the closing tag is never seen whole.
  text = head + std::string(limit - head.size() - 3, ' ') + "</Master></Config></EtherCATConfig>";
  ASSERT_LT(text.find("/Master"), limit + 1);
  ASSERT_GT(text.find("/Master") + strlen("/Master"), limit);
  dir.write("cut.xml", text);
  times = kUnset;
  EXPECT_EQ(scan_eni(dir.file("cut.xml").c_str(), times), kNotFound);
  // Shortened until "/Master" ends at the limit, and it fits.
  text.erase(head.size(), text.find("/Master") + strlen("/Master") - limit);
  // The erase removed five spaces, since the tag ended at limit + 5, and "/Master" now ends
  // exactly at the limit. The record needs no reset before the next scan because the failed one
  // left it unset.
  dir.write("cut.xml", text);
  EXPECT_EQ(scan_eni(dir.file("cut.xml").c_str(), times), ECAT_S_OK);
}

TEST(SimpleStartScan, OpenAndBufferFailures) {
  TempDir dir;
  Times times = kUnset;
  EXPECT_EQ(scan_eni(dir.file("absent.xml").c_str(), times), kCannotOpen);
  EXPECT_EQ(scan_eni(nullptr, times), kCannotOpen);
  EXPECT_EQ(scan_eni(dir.path().c_str(), times), kNotFound) << "a folder opens but cannot be read";

  dir.write("eni.xml", eni(kNumeric));
  // The flag acts on the whole process, so it is set for this one call only. The check in between
  // is an EXPECT, which lets the test run on to the reset even when it fails; a flag left set
  // would break later scans.
  refuseScanBuffer = true;
  EXPECT_EQ(scan_eni(dir.file("eni.xml").c_str(), times), kNoScanBuffer);
  refuseScanBuffer = false;
  expect_times(times, kUnset, "after the failures");
}

// ---- the start and stop before a master would need a segment ----------------------------

TEST(SimpleStart, NullAndClearedRecords) {
  EXPECT_EQ(EcatSimpleStart(nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatSimpleStop(nullptr), ECAT_E_INVALIDPOINTER);
  tagEcatSimpleStart cleared{};
  EXPECT_EQ(EcatSimpleStop(&cleared), ECAT_S_OK);
  EXPECT_FALSE(EcatMasterCreatorIsCreated(nullptr)) << "the stop of a cleared record does nothing";
  // A record that still holds a master is refused as it stands: the handle
  // is not overwritten (and the scan never runs).
  int held = 0;
  tagEcatSimpleStart busy{};
  // The handle points at a plain int, which is enough because the start has to refuse the record
  // without using what the handle points to.
  busy.hMaster = &held;
  EXPECT_EQ(EcatSimpleStart(&busy), ECAT_E_BUSY);
  EXPECT_EQ(busy.hMaster, &held);
  EXPECT_FALSE(EcatMasterCreatorIsCreated(nullptr));
}

// The scan's failures come before the master: none is made, and the library
// is not even initialised.
TEST(SimpleStart, ScanFailuresMakeNoMaster) {
  TempDir dir;
  const std::string coupler = std::string(RAVN_FIXTURES_DIR) + "/eni/coupler_dio.xml";
  dir.write("no_state.xml", eni("<CycleTime>1000</CycleTime>"));
  struct Case {
    const char* what;
    std::string path;
    uint32_t cycle, mailbox, recovery;
    EcatResult result;
  };
  const Case cases[] = {
      {"coupler_dio.xml has no InitialMasterState", coupler, 1000, 0, 100, kNotFound},
      {"InitialMasterState missing", dir.file("no_state.xml"), 0, 2000, 100, kNotFound},
      {"no file", dir.file("absent.xml"), 0, 0, 0, kCannotOpen},
      {"no path", "", 1000, 1000, 0, kCannotOpen},
  };
  for (const Case& c : cases) {
    tagEcatSimpleStart start{};
    start.adapterName = "ravn0";
    // An empty path in a row stands for a null pointer. The other pointers stay valid during the
    // call because the rows outlive the start record.
    start.eniPath = c.path.empty() ? nullptr : c.path.c_str();
    start.cycleTimeUs = c.cycle;
    start.mailboxCycleTimeUs = c.mailbox;
    start.autoRecoveryTimeout = c.recovery;
    EXPECT_EQ(EcatSimpleStart(&start), c.result) << c.what;
    EXPECT_EQ(start.hMaster, nullptr) << c.what;
    EXPECT_EQ(start.hServer, nullptr) << c.what;
    EXPECT_EQ(start.cycleTimeUs, c.cycle) << c.what << ": the record's times are the caller's";
  }
  // This looks at the state of the whole library, so it also relies on earlier tests in the same
  // process not leaving the library initialised.
  EXPECT_FALSE(EcatMasterCreatorIsCreated(nullptr));
}

}  // namespace
}  // namespace ravn::test
