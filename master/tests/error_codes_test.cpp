/*
 * Checks the lookups that turn result codes, severities and locations into text. Expected strings
 * are written out here, so a changed wording fails even though table and lookup still agree. The
 * table is also walked as a whole, for unique codes and names, for the split between success and
 * failure codes, and for its size. Values without a text must give a fixed string, "Unknown" for
 * codes and an empty one for severities and locations.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ravn/master/error.h"

namespace {
namespace error_codes_test {

struct CodeText {
  EcatResult code;
  const char* text;
};

// Representative rows of every group, odd spellings included, written out
// here rather than taken from the table.
const CodeText kRepresentative[] = {
    {0x0000, "No error"},
    {0x0001, "Buffer size limit for current call. Require more calls"},
    {0x0004, "No more items, but wait for new events(mailbox)"},
    {0x000A, "Object has changed its state."},
    {0x0210, "PI access is to late, some bus data can be lost"},
    {0x0220, "PI access is to fast, no bus data change since last access"},
    {0x8001, "Memory limit(usually can not allocate new memory)"},
    {0x8003, "General error"},
    {0x8015, "Invalid pointer"},
    {0x8018, "Call timeout"},
    {0x801C, "Data lose at snapshot call"},
    {0x803B, "Array bounds error exceeded"},
    {0x8048, "Can't send/receive data between Master subsystems"},
    {0x8055, "Can't decode data"},
    {0x8060, "Ethernet adapter cannot be found."},
    {0x8100, "CoE: Unsupported CANOpen data type"},
    {0x8150, "Mailbox VoE not supported"},
    {0x8204, "ENI cyclic task cannot be found"},
    {0x8304, "AoE route not found"},
    {0x8311, "Error bit in SoE response is true. See error code for more information"},
    {0x840B, "Mailbox error: CoE SDO service with Len < 10"},
    {0x850B, "The specified region of process image is already mapped"},
    {0x8602, "Process frame error: queued is full"},
    {0x8620, "Mailbox request is waiting for outcoming data"},
    {0x8638, "The length of data is inconsistent"},
    {0x8700, "Master module initialization failed"},
    {0x8806, "System call failed"},
};

TEST(ResultText, RepresentativeCodesHaveTheirExactTexts) {
  for (const auto& row : kRepresentative) {
    SCOPED_TRACE(row.code);
    EXPECT_STREQ(EcatErrorGetErrorMessage(row.code), row.text);
  }
}

// Many of these lie right beside a known code, such as 0x000B after 0x000A or 0x8807 after 0x8806.
// 0x18001 has the low 16 bits of the known 0x8001, so a lookup that cut the code to 16 bits would
// wrongly find a text.
TEST(ResultText, CodesOutsideTheTableAreUnknown) {
  for (EcatResult code : {0x000Bu, 0x0200u, 0x8000u, 0x801Du, 0x803Cu, 0x8049u, 0x8053u, 0x8056u, 0x805Fu, 0x8632u,
                          0x8807u, 0x18001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(EcatErrorGetErrorMessage(code), "Unknown");
  }
  // Covers the whole gap between the known codes 0x8055 and 0x8060.
  for (EcatResult code = 0x8056; code < 0x8060; ++code) EXPECT_STREQ(EcatErrorGetErrorMessage(code), "Unknown");
}

TEST(ResultText, TableHasUniqueCodesAndNamesAndEveryRowIsFound) {
  std::set<EcatResult> codes;
  std::set<std::string> names;
  for (const auto& row : ravn::kEcatResultTable) {
    // insert() reports false in `second` when the value is already there, which exposes a
    // duplicate.
    EXPECT_TRUE(codes.insert(row.code).second) << "duplicate code " << row.code;
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate name " << row.name;
    EXPECT_STREQ(EcatErrorGetErrorMessage(row.code), row.text);
    // ECAT_FAILED must split the rows at 0x8000: codes below it are successes, the rest failures.
    EXPECT_EQ(row.code >= 0x8000u, ECAT_FAILED(row.code)) << row.name;
  }
  // Adding or removing a row means changing this number too.
  EXPECT_EQ(codes.size(), 151u);
}

// Goes through the named constants instead of numbers, so a constant with the wrong value shows up
// as another text.
TEST(ResultText, NamedConstantsAgreeWithTheTable) {
  EXPECT_STREQ(EcatErrorGetErrorMessage(ECAT_E_INVALIDPOINTER), "Invalid pointer");
  EXPECT_STREQ(EcatErrorGetErrorMessage(ECAT_E_TIMEOUT), "Call timeout");
  EXPECT_STREQ(EcatErrorGetErrorMessage(ECAT_E_BUSY), "Busy");
  EXPECT_STREQ(EcatErrorGetErrorMessage(ECAT_S_NO_MORE_ITEMS), "No more items (for get next functions)");
  EXPECT_STREQ(EcatErrorGetErrorMessage(ECAT_E_SYSCALL), "System call failed");
}

// Each id is a single bit and must match exactly: 3 is 1 and 2 together, 96 is 32 and 64, and both
// give an empty string. EXPECT_STREQ tells null from empty, so a null result would fail.
TEST(TraceNames, SeverityLettersAndLocationNames) {
  const std::pair<uint16_t, const char*> severities[] = {{1, "T"}, {2, "W"}, {4, "E"}, {0, ""}, {3, ""}, {8, ""}};
  for (const auto& [id, text] : severities) EXPECT_STREQ(EcatErrorGetSeverityStrById(id), text) << id;
  const std::pair<uint16_t, const char*> locations[] = {
      {32, "Master"},      {64, "Slave"},    {128, "Frame"},    {256, "Command"}, {512, "MasterThread"},
      {1024, "Loader"},    {2048, "Mailbox"}, {4096, "CoE"},    {16384, "AoE"},   {32768, "SoE"},
      {8192, ""},          {0, ""},          {96, ""},          {1, ""}};
  for (const auto& [id, text] : locations) EXPECT_STREQ(EcatErrorGetLocationStrById(id), text) << id;
}

}  // namespace error_codes_test
}  // namespace
