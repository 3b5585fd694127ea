// The master's small services: folder names, the logged file name, state
// texts, trace messages and the fixed answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "master_record_support.h"

namespace {
namespace master_record_misc_test {

using ravn::test::has_line;
using ravn::test::make_master;
using ravn::test::MasterPtr;
using ravn::test::trace_lines;

using FolderFn = EcatResult (*)(tagEcatMaster*, char*, uint16_t*);

// Calls the master's small query and service functions and checks their return codes, the buffers
// they fill and the trace lines they leave. The text queries take a length that is capacity on
// entry and the number of bytes on return, terminator included where it fits. Buffers are filled
// with '#' beforehand, so a write beyond the reported length shows up. The last tests cover fixed
// answers and the error counters.
TEST(MasterRecordNames, FolderNamesAreCutAndTerminated) {
  MasterPtr master = make_master();
  // Both fields get the same text so that one table serves both functions.
  std::strcpy(master->DefaultFolder, "/data/");
  std::strcpy(master->ShareName, "/data/");
  struct Row {
    uint16_t length;
    bool buffer;
    EcatResult result;
    uint16_t length_out;
    const char* text;
  };
  // "/data/" needs 7 bytes with its terminator. A capacity of 4 yields "/da" plus the terminator
  // and ECAT_S_MORE_CALLS, and a capacity of 1 yields just the terminator. Without a buffer the
  // call reports the 7 bytes needed, whatever length came in, while a buffer of length 0 is an
  // error.
  const Row rows[] = {
      {4, true, ECAT_S_MORE_CALLS, 4, "/da"},   {6, true, ECAT_S_MORE_CALLS, 6, "/data"},
      {7, true, ECAT_S_OK, 7, "/data/"},        {200, true, ECAT_S_OK, 7, "/data/"},
      {1, true, ECAT_S_MORE_CALLS, 1, ""},      {5, false, ECAT_S_OK, 7, nullptr},
      {0, true, ECAT_E_INVALIDPOINTER, 0, nullptr},
  };
  for (FolderFn fn : {EcatMasterGetFolderName, EcatMasterGetFolderShareName}) {
    for (const Row& row : rows) {
      char buffer[16];
      std::memset(buffer, '#', sizeof buffer);
      uint16_t length = row.length;
      EXPECT_EQ(fn(master.get(), row.buffer ? buffer : nullptr, &length), row.result) << row.length;
      EXPECT_EQ(length, row.length_out) << row.length;
      if (row.text != nullptr) {
        EXPECT_STREQ(buffer, row.text) << row.length;
        // The row with length 200 names more than the 16 bytes present, so the functions must not
        // pad the rest of the stated capacity.
        EXPECT_EQ(buffer[row.length_out], '#') << "nothing written past the copied bytes";
      }
    }
    char buffer[4];
    uint16_t length = 4;
    EXPECT_EQ(fn(nullptr, buffer, &length), ECAT_E_INVALIDPOINTER);
    EXPECT_EQ(fn(master.get(), buffer, nullptr), ECAT_E_INVALIDPOINTER);
  }
}

TEST(MasterRecordNames, LoggedFileNameComesWithoutTerminatorBelow14) {
  MasterPtr master = make_master();
  struct Row {
    uint16_t length;
    uint16_t length_out;
  };
  // The name has 13 characters, 14 with the terminator. Unlike the folder names, a shorter buffer
  // is filled with characters to its end and the answer is still ECAT_S_OK.
  for (const Row& row : {Row{1, 1}, Row{5, 5}, Row{13, 13}, Row{14, 14}, Row{100, 14}}) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    uint16_t length = row.length;
    EXPECT_EQ(EcatMasterGetLoggedFileName(master.get(), buffer, &length), ECAT_S_OK);
    EXPECT_EQ(length, row.length_out);
    // Compared by length, since a cut name has no terminator. The explicit count of 14 keeps the
    // zero byte in the expected string.
    EXPECT_EQ(std::string(buffer, length), std::string("logmqel.emlog\0", 14).substr(0, length));
    EXPECT_EQ(buffer[length], '#');
  }
  // The 3 passed in has no influence: without a buffer the full size of 14 comes back.
  uint16_t length = 3;
  EXPECT_EQ(EcatMasterGetLoggedFileName(master.get(), nullptr, &length), ECAT_S_OK);
  EXPECT_EQ(length, 14);
  char buffer[14];
  EXPECT_EQ(EcatMasterGetLoggedFileName(nullptr, buffer, &length), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetLoggedFileName(master.get(), buffer, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST(MasterRecordNames, StateStrings) {
  // States match as whole values: 0x18 is 8 with a further bit set and still reads "Unknown". No
  // master is needed for the lookup.
  const struct {
    uint8_t state;
    const char* text;
  } rows[] = {{1, "Init"},  {2, "Pre-Operational"}, {3, "Bootstrap"}, {4, "Safe-Operational"},
              {8, "Operational"}, {0, "Unknown"}, {5, "Unknown"}, {0x18, "Unknown"}};
  for (const auto& row : rows) EXPECT_STREQ(EcatMasterGetStateString(nullptr, row.state), row.text);
}

TEST(MasterRecordServices, TraceMessageAndFixedAnswers) {
  MasterPtr master = make_master();
  EXPECT_EQ(EcatMasterAddTraceMessage(master.get(), "gateway up"), ECAT_S_OK);
  EXPECT_TRUE(has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_TRACE, "External Gateway: gateway up"));

  EXPECT_EQ(EcatMasterLock(master.get(), "admin", "secret", 1, 2), ECAT_E_NOTIMPL);
  // The answer does not depend on the arguments, so even a null master gets it.
  EXPECT_EQ(EcatMasterLock(nullptr, nullptr, nullptr), ECAT_E_NOTIMPL);
  EXPECT_EQ(EcatMasterUnLock(master.get(), "admin", "secret"), ECAT_E_NOTIMPL);
  EXPECT_EQ(EcatMasterInitResources(master.get()), ECAT_S_OK);
  EXPECT_EQ(EcatMasterFreeResources(master.get()), ECAT_S_OK);

  // Name and id come back empty, shown by a zero first byte and a length of 0, so the old contents
  // must be overwritten.
  uint8_t name[8] = {'x', 'x'};
  uint16_t name_length = 7;
  EXPECT_EQ(EcatMasterGetCurrentUser(master.get(), name, &name_length), ECAT_S_OK);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(name_length, 0);

  uint8_t id[8] = {'x'};
  uint32_t id_length = 7;
  EXPECT_EQ(EcatMasterGetMasterIDValue(master.get(), id, &id_length), ECAT_S_OK);
  EXPECT_EQ(id[0], 0);
  EXPECT_EQ(id_length, 0u);
  EXPECT_EQ(EcatMasterGetMasterIDValue(master.get(), nullptr, &id_length), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetMasterIDValue(master.get(), id, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST(MasterRecordServices, SetErrorCountsOnlyLevelsZeroToThree) {
  MasterPtr master = make_master();
  // Codes 0 to 3 select a counter, so the repeated 3 makes hitCounters[3] equal 2. 0xFFFFFFFF lies
  // outside that range and must not be used as an index.
  for (uint32_t code : {0u, 1u, 2u, 3u, 3u, 0xFFFFFFFFu}) EcatMasterSetError(master.get(), 4, code, "e %u", code);
  EXPECT_EQ(master->error.hitCounters[0], 1u);
  EXPECT_EQ(master->error.hitCounters[3], 2u);
  EXPECT_TRUE(has_line(trace_lines(master.get()), ECAT_TRACE_SEVERITY_ERROR, "e 2"));
  EXPECT_EQ(EcatMasterSetError(nullptr, 4, 0, "x"), 0u);
}

}  // namespace master_record_misc_test
}  // namespace
