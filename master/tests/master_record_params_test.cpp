// ENI master parameters: descriptors as the ENI reader makes them, copied
// into the master with their flags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "master_record_support.h"
#include "eni/eni_reader.h"

namespace {
namespace master_record_params_test {

using ravn::test::has_line;
using ravn::test::make_master;
using ravn::test::MasterPtr;
using ravn::test::trace_lines;

// Feeds master parameters into EcatMasterSetParams and checks the stored values, the flags and the
// return value. Some tests go through the ENI reader: read_master parses a small document, the end
// handler passes the finished descriptor to the master, and this struct carries the results back
// through the parser's user pointer. Others fill a descriptor by hand to control each presence
// bit. Both routes end in the same call, so the conversions seen with one apply to the other.
struct Reading {
  tagEcatMaster* master;
  uint32_t answer = 0;
  uint32_t presence = 0;
  int calls = 0;
};

void on_master_start(void*) {}

// Runs inside the parse, while the descriptor is at hand, and copies out what the tests need
// later. The presence word is saved before the call so that the answer can be compared with it.
void on_master_end(void* user, tagEcatDescMaster* desc) {
  auto* r = static_cast<Reading*>(user);
  r->presence = desc->Presence;
  r->answer = EcatMasterSetParams(r->master, desc);
  ++r->calls;
}

// Reads an ENI whose Master element holds `inner`, as the loader would.
Reading read_master(tagEcatMaster* master, const std::string& inner) {
  const std::string eni = "<?xml version=\"1.0\"?><EtherCATConfig Version=\"1.3\"><Config><Master>" + inner +
                          "</Master></Config></EtherCATConfig>";
  // Sets the master alone; the other members keep their zero defaults.
  Reading reading{master};
  tagEcatXmlParser* parser = EcatXmlParserCreate(nullptr);
  EXPECT_NE(parser, nullptr);
  // The parser holds a pointer to this local variable, so the variable has to outlive the parse;
  // the parser is freed before the function returns.
  EcatXmlSetUserData(parser, &reading);
  EcatXmlSetMasterHandlers(parser, on_master_start, on_master_end);
  EXPECT_EQ(EcatXmlParse(parser, eni.data(), static_cast<uint32_t>(eni.size()), 1), 1);
  EcatXmlParserFree(parser);
  // Without this check, a handler that never ran would leave zeros that look like an empty
  // presence word.
  EXPECT_EQ(reading.calls, 1);
  return reading;
}

std::string mac(const uint8_t* bytes) {
  // Six pairs of digits, five colons and the terminator make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
  return text;
}

TEST(MasterRecordParams, EtherTypeIsStoredWithItsBytesExchanged) {
  MasterPtr master = make_master();
  // The text a488 reaches the descriptor as 0xA488, and EcatMasterSetParams exchanges the bytes to
  // 0x88A4. That is the expected EtherType, so no warning may be traced.
  const Reading r = read_master(master.get(), "<Info><Name>Line</Name><EtherType>a488</EtherType></Info>");
  EXPECT_EQ(master->etherType, 0x88A4);
  EXPECT_EQ(r.answer, r.presence);
  EXPECT_EQ(master->paramFlags, ECAT_MASTER_PARAM_NAME | ECAT_MASTER_PARAM_ETHERTYPE);
  EXPECT_STREQ(master->eniName, "Line");
  EXPECT_TRUE(trace_lines(master.get()).empty());
}

TEST(MasterRecordParams, AnEtherTypeOtherThanEtherCatIsKeptAndReported) {
  MasterPtr master = make_master();
  // Written the other way round, 88a4 is stored as 0xA488. The value is kept all the same, and the
  // warning is the sign that something is off.
  read_master(master.get(), "<Info><EtherType>88a4</EtherType></Info>");
  EXPECT_EQ(master->etherType, 0xA488);
  EXPECT_TRUE(has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_WARNING,
                       "EtherType 0xA488 is not the EtherCAT EtherType 0x88A4; slaves will not answer its frames."));
}

TEST(MasterRecordParams, AnAllZeroSourceBecomesTheDefaultSource) {
  // A source given as zeros and a source left out must lead to the same default address. The
  // destination is absent in both cases and stays broadcast.
  const char* const cases[] = {"<Info><Source>000000000000</Source></Info>", "<Info><Name>n</Name></Info>"};
  for (const char* inner : cases) {
    MasterPtr master = make_master();
    read_master(master.get(), inner);
    EXPECT_EQ(mac(master->sourceMac), "00:14:97:48:19:0E") << inner;
    EXPECT_EQ(mac(master->destinationMac), "FF:FF:FF:FF:FF:FF") << inner;
  }
  MasterPtr master = make_master();
  // Addresses keep the byte order in which they are written, unlike the EtherType.
  read_master(master.get(), "<Info><Destination>010203040506</Destination><Source>0a0b0c0d0e0f</Source></Info>");
  EXPECT_EQ(mac(master->destinationMac), "01:02:03:04:05:06");
  EXPECT_EQ(mac(master->sourceMac), "0A:0B:0C:0D:0E:0F");
}

// Every parameter by itself: its value lands and only its flag is set.
TEST(MasterRecordParams, EachGivenParameterSetsItsFlag) {
  struct Row {
    uint32_t given;
    void (*fill)(tagEcatDescMaster&);
    bool (*landed)(const tagEcatMaster&);
  };
  // Each value must differ from what a fresh master holds, or the absent case further down would
  // find it already there. The destination row also checks byte 1, where a fresh record has 0xFF,
  // to show that the whole address is copied. The DC timeout is multiplied by 1000: 4000000000
  // becomes 4000000000000, which does not fit in 32 bits, so the product has to be formed in 64.
  const Row rows[] = {
      {ECAT_DESC_MASTER_NAME, [](tagEcatDescMaster& d) { d.Name = const_cast<char*>("x"); },
       [](const tagEcatMaster& m) { return m.eniName != nullptr && std::strcmp(m.eniName, "x") == 0; }},
      {ECAT_DESC_MASTER_DESTINATION, [](tagEcatDescMaster& d) { d.Destination[0] = 0x02; },
       [](const tagEcatMaster& m) { return m.destinationMac[0] == 0x02 && m.destinationMac[1] == 0; }},
      {ECAT_DESC_MASTER_SOURCE, [](tagEcatDescMaster& d) { d.Source[5] = 0x07; },
       [](const tagEcatMaster& m) { return m.sourceMac[5] == 0x07 && m.sourceMac[0] == 0; }},
      {ECAT_DESC_MASTER_ETHERTYPE, [](tagEcatDescMaster& d) { d.EtherType = 0x3412; },
       [](const tagEcatMaster& m) { return m.etherType == 0x1234; }},
      {ECAT_DESC_MASTER_MBXSTATES_STARTADDR, [](tagEcatDescMaster& d) { d.MailboxStatesStartAddr = 0x9000000; },
       [](const tagEcatMaster& m) { return m.mbxStatesStartAddr == 0x9000000u; }},
      {ECAT_DESC_MASTER_MBXSTATES_COUNT, [](tagEcatDescMaster& d) { d.MailboxStatesCount = 12; },
       [](const tagEcatMaster& m) { return m.mbxStatesBitCount == 12u; }},
      {ECAT_DESC_MASTER_DC_TIMEOUT, [](tagEcatDescMaster& d) { d.DCTimeOut = 4000000000u; },
       [](const tagEcatMaster& m) { return m.dcTimeout == 4000000000000ull; }},
      {ECAT_DESC_MASTER_DC_TYPE, [](tagEcatDescMaster& d) { d.DCType = 3; },
       [](const tagEcatMaster& m) { return m.dcType == 3; }},
      {ECAT_DESC_MASTER_MAXFRAMESIZE, [](tagEcatDescMaster& d) { d.MaxFrameSize = 1000; },
       [](const tagEcatMaster& m) { return m.maxFrameSize == 1000; }},
      {ECAT_DESC_MASTER_SEPARATEIOUPDATE, [](tagEcatDescMaster& d) { d.SeparateIOUpdate = 1; },
       [](const tagEcatMaster& m) { return m.separateIOUpdate == 1; }},
      {ECAT_DESC_MASTER_DC_REFERENCECLOCK, [](tagEcatDescMaster& d) { d.DCReferenceClock = 1; },
       [](const tagEcatMaster& m) { return m.dcReferenceClock == 1; }},
      {ECAT_DESC_MASTER_DC_MASTERTIMEASREF, [](tagEcatDescMaster& d) { d.DCMasterTimeAsRef = 1; },
       [](const tagEcatMaster& m) { return m.dcMasterTimeAsRef == 1; }},
      {ECAT_DESC_MASTER_DCUSERSHIFTTIME, [](tagEcatDescMaster& d) { d.DCUserShiftTime = 25000; },
       [](const tagEcatMaster& m) { return m.dcUserShiftTimeNs == 25000u; }},
      {ECAT_DESC_MASTER_CYCLETIME, [](tagEcatDescMaster& d) { d.CycleTime = 1000; },
       [](const tagEcatMaster& m) { return m.eniMasterCycleTime == 1000u; }},
  };
  for (const Row& row : rows) {
    MasterPtr master = make_master();
    tagEcatDescMaster given{};
    row.fill(given);
    // Set after the fill function has run, so that exactly one presence bit is given.
    given.Presence = row.given;
    EXPECT_EQ(EcatMasterSetParams(master.get(), &given), row.given);
    // Comparing the flags with the descriptor's own bit relies on both sets of constants using the
    // same values for these parameters.
    EXPECT_EQ(master->paramFlags, row.given) << std::hex << row.given;
    EXPECT_TRUE(row.landed(*master)) << std::hex << row.given;

    // Without its presence bit the value is not taken.
    MasterPtr untouched = make_master();
    tagEcatDescMaster absent{};
    // The value is filled in but Presence stays 0, so the master has to go by the bit and not by
    // the content.
    row.fill(absent);
    EXPECT_EQ(EcatMasterSetParams(untouched.get(), &absent), 0u);
    EXPECT_EQ(untouched->paramFlags, 0u);
    EXPECT_FALSE(row.landed(*untouched)) << std::hex << row.given;
  }
}

TEST(MasterRecordParams, EoeLimitsAreNotKeptAndTheAnswerIsTheFlagWord) {
  MasterPtr master = make_master();
  tagEcatDescMaster given{};
  given.EoEMaxPorts = 4;
  // The EoE bit appears in the answer but not in paramFlags, so the return value repeats the
  // descriptor's presence word and is no record of what was stored.
  given.Presence = ECAT_DESC_MASTER_EOE | ECAT_DESC_MASTER_CYCLETIME;
  EXPECT_EQ(EcatMasterSetParams(master.get(), &given), ECAT_DESC_MASTER_EOE | ECAT_DESC_MASTER_CYCLETIME);
  EXPECT_EQ(master->paramFlags, ECAT_MASTER_PARAM_CYCLETIME);
  EXPECT_EQ(master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED, 0u);  // no Info: still not configured
  // A null master or descriptor gives 0, the same answer as a descriptor without presence bits.
  EXPECT_EQ(EcatMasterSetParams(nullptr, &given), 0u);
  EXPECT_EQ(EcatMasterSetParams(master.get(), nullptr), 0u);
}

}  // namespace master_record_params_test
}  // namespace
