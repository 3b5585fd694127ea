// The card API without a master and around the library: lazy initialisation
// from ECAT_MASTER_INI_FILE, creation, the INI questions, the driver choice
// and the functions that need no master.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_support.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "support/temp_dir.h"

namespace ravn::test {
namespace {
namespace api_library_test {

// The eight functions that initialise the library on first use, each with
// its arguments complete.
struct Creation {
  // Printed with each failed expectation, since the lambdas can't be told apart in a test report.
  const char* name;
  std::function<EcatResult()> call;
};

// The outputs are function statics, so the lambdas need no captures and stay valid after the list
// is returned. The calls share these variables: a value left by one is overwritten by another, and
// callers judge the result code and the library's state, not the outputs.
std::vector<Creation> creation_calls() {
  static void* handle;
  static uint16_t** names;
  static uint16_t count;
  static uint8_t available;
  static char text[64];
  static uint32_t number;
  // A complete table, so that the two driver calls aren't refused for a missing operation.
  static tagEcatDriver driver = CountingDriver::table();
  return {
      {"EcatCreateMaster", [] { return EcatCreateMaster(&handle); }},
      {"EcatCreateMasterEx", [] { return EcatCreateMasterEx("QELMaster", &handle); }},
      {"EcatGetAdapterList", [] { return EcatGetAdapterList(&driver, &names, &count); }},
      {"EcatDriverIsAvailable", [] { return EcatDriverIsAvailable(&driver, &available); }},
      {"EcatMasterGetInitParameter",
       [] { return EcatMasterGetInitParameter(nullptr, nullptr, "Key", 1, text, sizeof text); }},
      {"EcatMasterGetConfigurationsCount", [] { return EcatMasterGetConfigurationsCount(&number); }},
      {"EcatMasterGetConfigurationName", [] {
         // The length goes in as the buffer's capacity, here 64. It is set again on each call
         // because EcatMasterGetConfigurationsCount writes its count into the same variable.
         number = sizeof text;
         return EcatMasterGetConfigurationName(0, text, &number);
       }},
      {"ApiEcatGetMasterProcessTasksList", [] { return ApiEcatGetMasterProcessTasksList(nullptr, text, sizeof text); }},
  };
}

class LazyInit : public ApiTest {
 protected:
  TempDir dir_;
  // Built from dir_, so dir_ must stay declared before it. The path is only a name at first: the
  // file exists once a test writes it.
  std::string path_ = dir_.file("ravn.ini");
};

// A failed initialisation must leave the library uninitialised. The loop depends on that: if one
// call left it initialised, the calls after it would no longer try the missing file and would not
// answer ECAT_E_FILE_OPEN.
TEST_F(LazyInit, AMissingFileAnswersTheInitialisationsErrorThenTheTextInitialises) {
  ScopedEnv missing("ECAT_MASTER_INI_FILE", path_.c_str());
  for (const Creation& c : creation_calls()) {
    EXPECT_EQ(c.call(), ECAT_E_FILE_OPEN) << c.name;
    EXPECT_FALSE(EcatMasterCreatorIsCreated(nullptr)) << c.name << " left the library initialised";
  }
  // A non-null marker shows that a failed creation leaves the handle variable alone; starting from
  // null could not tell "untouched" from "set to null".
  void* h = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(EcatCreateMaster(&h), ECAT_E_FILE_OPEN);
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1)) << "nothing else happens";
  // The file appears: the next creation initialises.
  dir_.write("ravn.ini", "[QELMaster]\n");
  // The variable still names the same path and just the file is new, so success here proves that
  // the earlier failures were not remembered.
  EXPECT_EQ(EcatCreateMaster(&h), ECAT_S_OK);
  EXPECT_NE(h, nullptr);
  EXPECT_TRUE(EcatMasterCreatorIsCreated(nullptr));
}

TEST_F(LazyInit, EachCreationTypeCallInitialisesFromAnEmbeddedText) {
  for (const Creation& c : creation_calls()) {
    ScopedEnv text("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\nMasters=QELMaster\n");
    ASSERT_FALSE(EcatMasterCreatorIsCreated(nullptr));
    // The result merely has to differ from the file error. The text has neither a Key entry nor a
    // ProcessTaskList, so a call may still answer with an error of its own after the library was
    // initialised.
    const EcatResult r = c.call();
    EXPECT_NE(r, ECAT_E_FILE_OPEN) << c.name;
    EXPECT_TRUE(EcatMasterCreatorIsCreated(nullptr)) << c.name;
    // Takes the library back to uninitialised. Without it the next pass would fail its
    // ASSERT_FALSE and would not exercise the first use.
    ASSERT_EQ(EcatMqelDestroy(), ECAT_S_OK);
  }
}

TEST_F(LazyInit, ASecondCreationDoesNotInitialiseAgainAndGivesAnotherHandle) {
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(EcatCreateMaster(&first), ECAT_S_OK);
  // The source is gone now: a second initialisation would fail.
  ScopedEnv missing("ECAT_MASTER_INI_FILE", path_.c_str());
  ASSERT_EQ(EcatCreateMaster(&second), ECAT_S_OK);
  // Two creations give two masters, not two references to one.
  EXPECT_NE(first, second);
  EXPECT_NE(second, nullptr);
}

// The counterpart of the eight creation-type calls: on an uninitialised library this one fails
// with ECAT_E_FAIL and starts nothing. Once a master was created, the same call with a null buffer
// succeeds and reports the length of the text.
TEST_F(LazyInit, TheInitStringDoesNotInitialise) {
  uint32_t length = 0;
  EXPECT_EQ(EcatMasterGetInitString(nullptr, nullptr, &length), ECAT_E_FAIL);
  EXPECT_FALSE(EcatMasterCreatorIsCreated(nullptr));
  create();
  EXPECT_EQ(EcatMasterGetInitString(nullptr, nullptr, &length), ECAT_S_OK);
  EXPECT_GT(length, 0u);
}

// ---- creation and the INI questions ------------------------------------------------

tagEcatMaster* record_of(void* h) {
  // Stays null when the lookup fails. The failure is recorded without ending the test, and the
  // callers dereference the result at once, so pass only handles of masters that exist.
  tagEcatMaster* m = nullptr;
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, h, &m), ECAT_S_OK);
  return m;
}

// A null name and an empty one both select the section QELMaster. Names up to 255 characters are
// kept whole; one more is refused with ECAT_E_INVALIDARG instead of being shortened, and the
// handle variable keeps its old value.
TEST_F(ApiTest, CreateMasterExNamesTheSectionAndRefusesANameItWouldCut) {
  void* h = nullptr;
  ASSERT_EQ(EcatCreateMasterEx(nullptr, &h), ECAT_S_OK);
  EXPECT_STREQ(record_of(h)->configName, "QELMaster");
  ASSERT_EQ(EcatCreateMasterEx("", &h), ECAT_S_OK);
  EXPECT_STREQ(record_of(h)->configName, "QELMaster");
  const std::string longest(255, 'a');
  ASSERT_EQ(EcatCreateMasterEx(longest.c_str(), &h), ECAT_S_OK);
  // Compared as a std::string, so the length must match as well as the characters.
  EXPECT_EQ(record_of(h)->configName, longest);
  // A name of 256 characters would be cut into another section's name.
  const std::string too_long = longest + "b";
  void* untouched = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(EcatCreateMasterEx(too_long.c_str(), &untouched), ECAT_E_INVALIDARG);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1));
}

// The list is the ProcessTaskList value of the section QELMasterRPC. Shortening it is not an
// error: the call answers ECAT_S_OK and ends the part that fits with a terminator.
TEST_F(ApiTest, ProcessTasksListIsCopiedBoundedAndTerminated) {
  ScopedEnv text("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n[QELMasterRPC]\nProcessTaskList=t1, t2\n");
  char buffer[16];
  struct Case {
    uint32_t size;
    EcatResult result;
    const char* text;
  };
  // "t1, t2" has 6 characters, so size 7 is the smallest that holds it with its terminator. Size 4
  // leaves room for 3 characters, "t1,", and size 1 for the terminator alone.
  const Case cases[] = {{16, ECAT_S_OK, "t1, t2"}, {7, ECAT_S_OK, "t1, t2"}, {4, ECAT_S_OK, "t1,"}, {1, ECAT_S_OK, ""}};
  for (const Case& c : cases) {
    // The fill contains no zero byte, so the terminator that EXPECT_STREQ relies on must come from
    // the call.
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(ApiEcatGetMasterProcessTasksList(nullptr, buffer, c.size), c.result) << c.size;
    EXPECT_STREQ(buffer, c.text) << c.size;
  }
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(ApiEcatGetMasterProcessTasksList(nullptr, buffer, 0), ECAT_S_NO_MORE_ITEMS_WAIT) << "size 0: status 4";
  // With size 0 there is no room even for a terminator, so nothing may be written.
  EXPECT_EQ(buffer[0], 'z');
  EXPECT_EQ(ApiEcatGetMasterProcessTasksList(nullptr, nullptr, 5), ECAT_E_INVALIDPOINTER);
}

// No master is created first: the count question itself initialises the library from this text.
// "Masters=A, B" gives two configurations, numbered from 0, so index 1 is "B", without the blank
// that follows the comma.
TEST_F(ApiTest, InitParameterAndConfigurationNamesComeFromTheText) {
  ScopedEnv text("ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\nMasters=A, B\n[A]\nKey=va\n");
  uint32_t count = 0;
  ASSERT_EQ(EcatMasterGetConfigurationsCount(&count), ECAT_S_OK);
  EXPECT_EQ(count, 2u);
  char name[8] = {};
  uint32_t length = sizeof name;
  ASSERT_EQ(EcatMasterGetConfigurationName(1, name, &length), ECAT_S_OK);
  EXPECT_STREQ(name, "B");
  char value[8] = {};
  ASSERT_EQ(EcatMasterGetInitParameter(nullptr, "A", "Key", 1, value, sizeof value), ECAT_S_OK);
  EXPECT_STREQ(value, "va");
  EXPECT_EQ(EcatMasterGetInitParameter(reinterpret_cast<void*>(1), "A", "Key", 1, value, sizeof value),
            ECAT_E_INVALIDARG)
      << "reserved must be null";
}

// ---- driver choice -----------------------------------------------------------------

struct Lookup {
  // The marker means "not asked". Null can't serve for that, because the listing calls do ask the
  // hook with a null master.
  static inline void* asked = reinterpret_cast<void*>(0xdead);
  static inline EcatResult answer = ECAT_S_OK;
  static inline tagEcatDriver table{};
  // Records which master the lookup was for and answers as the test set it. A failing answer hands
  // out no table. The state is static because the hook is a plain function without a context
  // argument.
  static EcatResult hook(void* hMaster, tagEcatDriver** driver) {
    asked = hMaster;
    *driver = ECAT_FAILED(answer) ? nullptr : &table;
    return answer;
  }
};

class DriverChoice : public ApiTest {
 protected:
  // The master is created before the lookup hook is replaced. The table is filled anew since tests
  // clear slots in it, and the call counter starts at 0 so that a later 0 proves no driver
  // operation ran.
  void SetUp() override {
    h_ = create();
    saved_ = pfnEcatInternalDrvLookup;
    pfnEcatInternalDrvLookup = &Lookup::hook;
    Lookup::table = CountingDriver::table();
    Lookup::answer = ECAT_S_OK;
    CountingDriver::calls = 0;
  }
  void TearDown() override {
    // The hook is a global that outlives the fixture, so the earlier one goes back before the base
    // class tears down.
    pfnEcatInternalDrvLookup = saved_;
    ApiTest::TearDown();
  }
  // The three calls that choose a driver, with the given table (or none).
  struct Results {
    EcatResult list, available, connect;
  };
  // Runs the three calls in a fixed order with the same table; null leaves the choice to the hook.
  // The connect gets its first adapter name, so the refusal of two null names can't be what
  // answers.
  Results all(tagEcatDriver* given) {
    uint16_t** names = nullptr;
    uint16_t count = 7;
    uint8_t yes = 0;
    Results r{};
    r.list = EcatGetAdapterList(given, &names, &count);
    r.available = EcatDriverIsAvailable(given, &yes);
    // A hook-given table without open answers before the connect runs.
    r.connect = EcatConnectMaster(h_, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, given);
    return r;
  }
  void* h_ = nullptr;
  EcatDrvLookupHook saved_ = nullptr;
};

TEST_F(DriverChoice, ACallersTableCountsOnlyWithAllElevenOperations) {
  // Each of the eleven slots missing alone.
  for (size_t i = 0; i < 11; ++i) {
    // A fresh copy on each pass, so that exactly one slot is missing.
    tagEcatDriver incomplete = CountingDriver::table();
    // Clears slot i by its position, which relies on the table beginning with eleven pointer-sized
    // entries: with 8-byte pointers, slot 3 covers bytes 24 to 31.
    std::memset(reinterpret_cast<char*>(&incomplete) + i * sizeof(void*), 0, sizeof(void*));
    const Results r = all(&incomplete);
    EXPECT_EQ(r.list, ECAT_E_INVALIDARG) << "slot " << i;
    EXPECT_EQ(r.available, ECAT_E_INVALIDARG) << "slot " << i;
    EXPECT_EQ(r.connect, ECAT_E_INVALIDARG) << "slot " << i;
  }
  // The table is refused as a whole before use, so not even the operations that are present get
  // called.
  EXPECT_EQ(CountingDriver::calls.load(), 0);
  EXPECT_EQ(Lookup::asked, reinterpret_cast<void*>(0xdead)) << "the hook is not asked when a table is given";
}

// Two failures are told apart. Without a table, because there is no hook or the hook fails, the
// calls answer ECAT_E_INVALIDARG. With a table from the hook that lacks the needed operation they
// answer ECAT_E_FAIL, where a caller's table with the same gap gets ECAT_E_INVALIDARG.
TEST_F(DriverChoice, WithoutATableTheHookDecides) {
  struct Case {
    const char* what;
    bool hook;
    EcatResult answer;
    void (*shape)(tagEcatDriver&);
    EcatResult list, available, connect;
  };
  const Case cases[] = {
      {"no hook", false, ECAT_S_OK, nullptr, ECAT_E_INVALIDARG, ECAT_E_INVALIDARG, ECAT_E_INVALIDARG},
      {"hook fails", true, ECAT_E_DRIVER_NOT_SUPPORTED, nullptr, ECAT_E_INVALIDARG, ECAT_E_INVALIDARG,
       ECAT_E_INVALIDARG},
      {"no operations", true, ECAT_S_OK,
       [](tagEcatDriver& d) {
         d.get_adapter_list = nullptr;
         d.is_available = nullptr;
         d.open = nullptr;
       },
       ECAT_E_FAIL, ECAT_E_FAIL, ECAT_E_FAIL},
  };
  for (const Case& c : cases) {
    // Restored before shaping, or the slots cleared for one case would be missing in the next.
    Lookup::table = CountingDriver::table();
    if (c.shape != nullptr) c.shape(Lookup::table);
    Lookup::answer = c.answer;
    pfnEcatInternalDrvLookup = c.hook ? &Lookup::hook : nullptr;
    const Results r = all(nullptr);
    EXPECT_EQ(r.list, c.list) << c.what;
    EXPECT_EQ(r.available, c.available) << c.what;
    EXPECT_EQ(r.connect, c.connect) << c.what;
  }
  EXPECT_EQ(CountingDriver::calls.load(), 0);
}

TEST_F(DriverChoice, TheListingCallsAskForNoMasterAndConnectForItsOwn) {
  uint16_t** names = nullptr;
  uint16_t count = 7;
  ASSERT_EQ(EcatGetAdapterList(nullptr, &names, &count), ECAT_S_OK);
  EXPECT_EQ(Lookup::asked, nullptr);
  EXPECT_EQ(count, 0u);
  uint8_t yes = 0;
  // Back to the marker, so that the null seen next comes from the second call and not from the
  // first.
  Lookup::asked = reinterpret_cast<void*>(0xdead);
  ASSERT_EQ(EcatDriverIsAvailable(nullptr, &yes), ECAT_S_OK);
  EXPECT_EQ(Lookup::asked, nullptr);
  EXPECT_EQ(yes, 1u);
  // Without open the connect stops with ECAT_E_FAIL, but after it asked the hook, so the master it
  // asked for can be checked without a connection.
  Lookup::table.open = nullptr;
  EXPECT_EQ(EcatConnectMaster(h_, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, nullptr), ECAT_E_FAIL);
  EXPECT_EQ(Lookup::asked, h_);
}

TEST_F(DriverChoice, EdgeCasesOfTheirArguments) {
  tagEcatDriver complete = CountingDriver::table();
  uint16_t** names = nullptr;
  EXPECT_EQ(EcatGetAdapterList(&complete, &names, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatDriverIsAvailable(&complete, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatDriverIsAvailable(nullptr, nullptr), ECAT_E_INVALIDARG);
  // The address of a variable that is no master's handle. The two null names are refused first, so
  // the handle is not what decides the answer.
  static int never;
  EXPECT_EQ(EcatConnectMaster(&never, 0, nullptr, nullptr, &complete), ECAT_E_INVALIDPOINTER)
      << "both names null: 0x8015 even for an unknown handle";
  // The connect needs the full table too: one missing set_callback is enough for a refusal.
  complete.set_callback = nullptr;
  EXPECT_EQ(EcatConnectMaster(h_, 0, reinterpret_cast<const uint16_t*>(u"ravn0"), nullptr, &complete),
            ECAT_E_INVALIDARG);
  EXPECT_EQ(CountingDriver::calls.load(), 0);
}

// ---- functions without a master ------------------------------------------------------

TEST(ApiWithoutMaster, Version) {
  uint32_t version = 0;
  uint32_t build = 0;
  EXPECT_EQ(EcatGetMasterVersion(&version, &build), ECAT_S_OK);
  EXPECT_EQ(version, 0x00010006u);
  EXPECT_EQ(build, 0x848F0000u);
  // 0x848F is 33935: the build number is in the upper 16 bits and the lower 16 are zero.
  EXPECT_EQ(build >> 16, 33935u);
  version = 0;
  // The build pointer may be null, the version pointer may not.
  EXPECT_EQ(EcatGetMasterVersion(&version, nullptr), ECAT_S_OK);
  EXPECT_EQ(version, 0x00010006u);
  EXPECT_EQ(EcatGetMasterVersion(nullptr, &build), ECAT_E_INVALIDPOINTER);
  EXPECT_FALSE(EcatMasterCreatorIsCreated(nullptr));
}

// The text has 15 characters. Size 14 gets "Invalid pointe", size 15 the whole text without a
// terminator, size 16 the text with one. The reported length is 15 in each case, so a caller sees
// a cut by comparing it with the size, and must not count on a terminator.
TEST(ApiWithoutMaster, ErrorMessageIsABoundedCopyWithTheFullLength) {
  const std::string text = EcatErrorGetErrorMessage(0x8015);
  ASSERT_EQ(text, "Invalid pointer");
  const uint32_t n = static_cast<uint32_t>(text.size());
  struct Case {
    uint32_t size;
    std::string copied;  // what lands in the buffer, a terminator included when there is room
  };
  const Case cases[] = {
      {1, "I"},
      {n - 1, text.substr(0, n - 1)},
      {n, text},
      {n + 1, text + '\0'},
  };
  for (const Case& c : cases) {
    std::string buffer(64, '#');
    uint32_t length = 0;
    EXPECT_EQ(EcatGetErrorMessage(0x8015, buffer.data(), c.size, &length), ECAT_S_OK) << c.size;
    EXPECT_EQ(length, n) << c.size;
    EXPECT_EQ(buffer.substr(0, c.copied.size()), c.copied) << c.size;
    // The byte after the expected copy must still be the fill; for size 15 this also shows that no
    // terminator was added.
    EXPECT_EQ(buffer[c.copied.size()], '#') << "nothing beyond, size " << c.size;
  }
  uint32_t length = 0;
  char buffer[4];
  EXPECT_EQ(EcatGetErrorMessage(0x8015, buffer, 0, &length), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatGetErrorMessage(0x8015, nullptr, 4, &length), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatGetErrorMessage(0x8015, buffer, 4, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST(ApiWithoutMaster, EventsWaitInMillisecondsAndClearOnSuccess) {
  tagEcatSyncEvent* event = EcatCreateEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(EcatWaitEvent(event, 1), ECAT_E_TIMEOUT);
  // Must come before the wait with 0, which has no time limit and would not return on an event
  // that is not set.
  ASSERT_EQ(EcatSyncSetEvent(event), ECAT_S_OK);
  EXPECT_EQ(EcatWaitEvent(event, 0), ECAT_S_OK) << "0 waits without limit; the event was set";
  EXPECT_EQ(EcatWaitEvent(event, 1), ECAT_E_TIMEOUT) << "the successful wait cleared it";
  EXPECT_EQ(EcatDestroyEvent(event), ECAT_S_OK);
}

// The handle is the object's own address, and the master's record points to the same object. A
// null driver has two meanings, not connected or unknown handle, so it can't be used to test
// whether a handle is valid.
TEST_F(ApiTest, ObjectAndDriverOfAMaster) {
  void* h = create();
  EXPECT_EQ(EcatMasterGetObject(h), static_cast<tagEcatObject*>(h));
  EXPECT_EQ(record_of(h)->object, static_cast<tagEcatObject*>(h));
  EXPECT_EQ(EcatMasterGetDriver(h), nullptr) << "not connected";
  static int never;
  EXPECT_EQ(EcatMasterGetObject(&never), nullptr);
  EXPECT_EQ(EcatMasterGetDriver(&never), nullptr);
  EXPECT_EQ(EcatMasterGetObject(nullptr), nullptr);
}

}  // namespace api_library_test
}  // namespace
}  // namespace ravn::test
