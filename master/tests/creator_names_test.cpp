// Master configuration names: key "Masters" of section "QELMaster", and the
// name extraction that walks it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ravn/master/error.h"
#include "support/library.h"

namespace {
namespace creator_names_test {

using ravn::test::LibraryTest;

// One call of the extraction and its outcome. Null separators or whitespace select the built-in
// sets, while an empty string means none, which is why "a b" keeps its space in one row.
struct ExtractRow {
  const char* text;
  uint32_t size;
  const char* separators;
  const char* whitespace;
  EcatResult result;
  const char* name;  // on success
  const char* rest;  // where the walk continues, on success
};

TEST(ExtractMasterName, WalksOneNameAtATime) {
  // The walk feeds the returned rest into the next call: "Alpha,Beta" gives "Alpha" with rest
  // "Beta", which would then give "Beta" with an empty rest. An empty rest therefore still comes
  // with success; the failure follows on the call after it.
  const ExtractRow rows[] = {
      {"Alpha,Beta", 16, nullptr, nullptr, ECAT_S_OK, "Alpha", "Beta"},
      {"  Al pha\t, Beta", 16, nullptr, nullptr, ECAT_S_OK, "Alpha", " Beta"},  // whitespace dropped, also inside
      {",,, Beta", 16, nullptr, nullptr, ECAT_S_OK, "Beta", ""},                 // leading separators skipped
      {"Last", 16, nullptr, nullptr, ECAT_S_OK, "Last", ""},
      {"", 16, nullptr, nullptr, ECAT_E_FAIL, nullptr, nullptr},
      {" ,\t, \n", 16, nullptr, nullptr, ECAT_E_FAIL, nullptr, nullptr},
      {"AB,C", 3, nullptr, nullptr, ECAT_S_OK, "AB", "C"},  // size-1 characters fit
      {"ABC,D", 3, nullptr, nullptr, ECAT_E_BUFFER_SIZE, nullptr, nullptr},
      {"a;b,c", 16, ";", nullptr, ECAT_S_OK, "a", "b,c"},
      {"a b;c", 16, ";", "", ECAT_S_OK, "a b", "c"},
      {"x-y", 16, nullptr, "-", ECAT_S_OK, "xy", ""},
  };
  for (const ExtractRow& row : rows) {
    char name[32];
    // Filling with a visible character makes a missing terminator show up as a wrong name.
    std::memset(name, '#', sizeof(name));
    const char* next = nullptr;
    EXPECT_EQ(EcatCreatorExtractMasterName(row.text, name, row.size, &next, row.separators, row.whitespace),
              row.result)
        << row.text;
    // After a failure neither the name nor the rest is compared, as those rows hold null for both.
    if (row.result != ECAT_S_OK) continue;
    EXPECT_STREQ(name, row.name) << row.text;
    EXPECT_STREQ(next, row.rest) << row.text;
  }
  char name[4];
  EXPECT_EQ(EcatCreatorExtractMasterName(nullptr, name, 4, nullptr, nullptr, nullptr), ECAT_E_INVALIDPOINTER);
}

using ConfigNames = LibraryTest;

TEST_F(ConfigNames, CountsAndNamesOnlyTheNonEmptyEntries) {
  // The blank entry between the commas takes no index, so Third is number 2 and index 3 is already
  // out of range.
  init("[QELMaster]\nMasters= First , ,Sec ond,Third\n");
  uint32_t count = 0;
  ASSERT_EQ(EcatMasterCreatorGetConfigurationsCount(nullptr, &count), ECAT_S_OK);
  EXPECT_EQ(count, 3u);

  const char* expected[] = {"First", "Second", "Third"};
  for (uint32_t i = 0; i < 3; ++i) {
    char name[32] = {};
    uint32_t size = sizeof(name);
    ASSERT_EQ(EcatMasterCreatorGetConfigurationName(nullptr, i, name, &size), ECAT_S_OK);
    EXPECT_STREQ(name, expected[i]);
    // The size comes back with the terminator counted: "First" gives 6.
    EXPECT_EQ(size, std::strlen(expected[i]) + 1);
  }
  char name[32] = {};
  uint32_t size = sizeof(name);
  EXPECT_EQ(EcatMasterCreatorGetConfigurationName(nullptr, 3, name, &size), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCreatorGetConfigurationName(nullptr, 0xFFFFFFFFu, name, &size), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCreatorGetConfigurationName(nullptr, 0, name, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterCreatorGetConfigurationsCount(nullptr, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST_F(ConfigNames, ABufferTooSmallGetsTheNeededSize) {
  init("[QELMaster]\nMasters=AB\n");
  char two[2] = {'x', 'x'};
  uint32_t size = sizeof(two);
  // "AB" needs 3 bytes with its terminator. The call reports that and leaves the buffer as it was,
  // unlike the init string getter, which fills in what fits.
  EXPECT_EQ(EcatMasterCreatorGetConfigurationName(nullptr, 0, two, &size), ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(two[0], 'x');
  // A null buffer with size 0 is a plain size query and succeeds.
  size = 0;
  EXPECT_EQ(EcatMasterCreatorGetConfigurationName(nullptr, 0, nullptr, &size), ECAT_S_OK);
  EXPECT_EQ(size, 3u);
}

TEST_F(ConfigNames, NoMastersKeyCountsNone) {
  init("[QELMaster]\nDefaultFolder=/tmp\n[Other]\nMasters=A,B\n");
  // A preset other than 0 shows that the call really writes the count.
  uint32_t count = 77;
  ASSERT_EQ(EcatMasterCreatorGetConfigurationsCount(nullptr, &count), ECAT_S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(ConfigNames, AnUnreadableTextAnswersItsOwnCodeOnlyForTheLastIndex) {
  init("[QELMaster]\nMasters=A\n");
  // The text is swapped after a good start, because initialising with this source would itself
  // fail.
  ASSERT_EQ(EcatMasterCreatorSetInitString(nullptr, "embedded://"), ECAT_S_OK);
  uint32_t count = 77;
  EXPECT_EQ(EcatMasterCreatorGetConfigurationsCount(nullptr, &count), ECAT_E_FAIL);
  EXPECT_EQ(count, 77u);
  char name[8];
  uint32_t size = sizeof(name);
  // Index 0 hides the read error behind an invalid argument; only 0xFFFFFFFF passes on the code
  // that the count call gives. With a readable text that same index is simply out of range.
  EXPECT_EQ(EcatMasterCreatorGetConfigurationName(nullptr, 0, name, &size), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCreatorGetConfigurationName(nullptr, 0xFFFFFFFFu, name, &size), ECAT_E_FAIL);
}

}  // namespace creator_names_test
}  // namespace
