// Library initialisation and the master creator: sources, errors, the list
// of masters and the INI text the creator answers about.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "creator/creator_internal.h"
#include "ravn/master/api_master.h"
#include "ravn/master/api_slaves.h"
#include "ravn/master/error.h"
#include "ravn/master/storage.h"
#include "support/library.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
namespace creator_library_test {

using ravn::test::embedded;
using ravn::test::LibraryTest;
using ravn::test::ScopedEnv;
using ravn::test::TempDir;

// Limit appears in two sections with different values, so a read from the wrong section shows up
// as 7 instead of 42.
constexpr char kIni[] = "[QELMaster]\nDefaultFolder=/tmp/ravn-global\nShareName=share\nLimit=42\n[Other]\nLimit=7\n";

// Takes the library through a failed start, a good start, a teardown and a second start. The
// failed start must leave nothing behind: no creator, no global parameters and nothing to destroy,
// so that the same call works once the file is there.
TEST(Library, MissingIniFileFailsAndTheNextCallInitialisesOnceItExists) {
  TempDir dir;
  const std::string path = dir.file("ravn.ini");
  // With a null argument the INI source comes from this variable, so the test controls the path
  // without passing it.
  ScopedEnv env(ECAT_INI_SOURCE_ENV, path.c_str());

  EXPECT_EQ(EcatMqelInit(nullptr), ECAT_E_FILE_OPEN);
  EXPECT_EQ(EcatMasterCreatorIsCreated(nullptr), 0);
  EXPECT_EQ(EcatMasterCreatorGetContext(nullptr), ECAT_E_FAIL);
  EXPECT_EQ(g_pEcatGlobalDefParams, nullptr);
  // A failed initialisation needs no matching destroy, and asking for one is an error.
  EXPECT_EQ(EcatMqelDestroy(), ECAT_E_LIBRARY_NOT_INITIALIZED);

  dir.write("ravn.ini", "[QELMaster]\nDefaultFolder=" + dir.path() + "\n");
  ASSERT_EQ(EcatMqelInit(nullptr), ECAT_S_OK);
  EXPECT_EQ(EcatMasterCreatorIsCreated(nullptr), 1);
  EXPECT_STREQ(EcatMasterCreatorGetIniString(nullptr), path.c_str());
  EXPECT_EQ(g_pEcatGlobalDefParams, EcatGetINIParams());
  // The folder is written without a trailing slash and read back with one.
  EXPECT_EQ(std::string(EcatGetINIParams()->DefaultFolder), dir.path() + "/");
  EXPECT_EQ(EcatMqelInit(nullptr), ECAT_E_LIBRARY_INITIALIZED);

  EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
  EXPECT_EQ(EcatMqelDestroy(), ECAT_E_LIBRARY_NOT_INITIALIZED);
  EXPECT_EQ(g_pEcatGlobalDefParams, nullptr);
  // The lookup hook is cleared with the library and set again by the next initialisation, as
  // checked below.
  EXPECT_EQ(pfnEcatInternalDrvLookup, nullptr);

  // Nothing of the first life is left: the library initialises again.
  ASSERT_EQ(EcatMasterLibInit(nullptr), ECAT_S_OK);
  EXPECT_NE(pfnEcatInternalDrvLookup, nullptr);
  EXPECT_EQ(EcatMasterLibExit(), ECAT_S_OK);
}

TEST(Library, WithoutSourceOrVariableTheDefaultFileIsRead) {
  // An existing default file could let the initialisation succeed, so the expected open error
  // would say nothing on such a machine.
  if (std::filesystem::exists(ECAT_INI_DEFAULT_FILE)) GTEST_SKIP() << ECAT_INI_DEFAULT_FILE << " exists here";
  ScopedEnv env(ECAT_INI_SOURCE_ENV, nullptr);
  EXPECT_EQ(EcatMqelInit(nullptr), ECAT_E_FILE_OPEN);
  EXPECT_EQ(EcatMasterCreatorIsCreated(nullptr), 0);
}

TEST(Library, TheArgumentWinsOverTheVariable) {
  // The variable names a file that cannot be opened, so success can only come from the argument.
  ScopedEnv env(ECAT_INI_SOURCE_ENV, "/nonexistent/ravn.ini");
  const std::string source = embedded(kIni);
  ASSERT_EQ(EcatMqelInit(source.c_str()), ECAT_S_OK);
  EXPECT_STREQ(EcatMasterCreatorGetIniString(nullptr), source.c_str());
  EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
}

TEST(Library, MalformedSourceLeavesTheLibraryUninitialised) {
  // A source with the embedded prefix but no content gives the general error, not the file open
  // error of a missing file.
  EXPECT_EQ(EcatMqelInit("embedded://"), ECAT_E_FAIL);
  EXPECT_EQ(EcatMasterCreatorIsCreated(nullptr), 0);
}

// A numeric key given something else, in the global section or in a
// master's own: refused with a line naming the key and the value.
TEST(Library, AValueANumericKeyCannotReadIsRefusedWithItsKeyAndValue) {
  const struct {
    const char* ini;
    const char* line;
  } cases[] = {
      {"[QELMaster]\nBaseTaskPriority=abc\n", "[QELMaster] BaseTaskPriority=abc is not a decimal number"},
      {"[QELMaster]\nVerbose=0x10\n", "[QELMaster] Verbose=0x10 is not a decimal number"},
      {"[QELMaster]\nss.openports=yes\n", "[QELMaster] ss.openports=yes is not a decimal number"},
  };
  // Capturing starts before each call because the refusal reports the key and value on stderr,
  // while the result code says only that the INI is bad. The value 0x10 is among the cases since
  // only decimal digits count as a number here.
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(EcatMqelInit(embedded(c.ini).c_str()), ECAT_E_BAD_INI) << c.ini;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find("not initialised"), std::string::npos) << err;
    EXPECT_EQ(EcatMasterCreatorIsCreated(nullptr), 0);
  }

  // A bad value in a master's own section does not stop the library from starting. It is met only
  // when that master is created, so M1 fails while M2 can still be made.
  ASSERT_EQ(EcatMqelInit(embedded("[QELMaster]\nMasters=M1,M2\n[M1]\nThreads.BasePriority=high\n").c_str()),
            ECAT_S_OK);
  void* h = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(EcatCreateMasterEx("M1", &h), ECAT_E_BAD_INI);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[M1] Threads.BasePriority=high is not a decimal number; the master is not created"),
            std::string::npos)
      << err;
  EXPECT_EQ(h, nullptr);
  // The other master's section is clean.
  ASSERT_EQ(EcatCreateMasterEx("M2", &h), ECAT_S_OK);
  EXPECT_EQ(EcatFreeMaster(h), ECAT_S_OK);
  EXPECT_EQ(EcatMqelDestroy(), ECAT_S_OK);
}

using Creator = LibraryTest;

// A null first argument stands for the process-wide creator, which the fixture's initialisation
// has already made; passing the address of a handle asks for a separate one instead.
TEST_F(Creator, AProcessWideCreatorIsMadeOnce) {
  init(kIni);
  tagEcatObject* second = nullptr;
  EXPECT_EQ(EcatMasterCreatorCreate(nullptr, "x", EcatGetINIParams()), ECAT_E_FAIL);
  // A private creator beside it is possible and independent.
  ASSERT_EQ(EcatMasterCreatorCreate(&second, embedded(kIni).c_str(), EcatGetINIParams()), ECAT_S_OK);
  EXPECT_EQ(EcatMasterCreatorIsCreated(second), 1);
  void* h = nullptr;
  ASSERT_EQ(EcatMasterCreatorCreateMaster(second, "M", &h, nullptr), ECAT_S_OK);
  tagEcatMaster* m = nullptr;
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, h, &m), ECAT_E_INVALIDARG);  // lookups use the process-wide list
  // The private creator still lists its master here, and destroying it succeeds all the same.
  EXPECT_EQ(EcatMasterCreatorDestroy(second), ECAT_S_OK);
}

// Fills the list to ECAT_CREATOR_MAX_MASTERS, checks that one more is refused without disturbing
// the others, then frees one place and uses it again.
TEST_F(Creator, TheTwentyFirstMasterIsRefusedAndTheFirstTwentyStay) {
  init(kIni);
  std::vector<void*> masters;
  for (uint32_t i = 0; i < ECAT_CREATOR_MAX_MASTERS; ++i) masters.push_back(create(nullptr));
  // Both outputs start as non-null junk, so the null checks prove that a refused creation clears
  // them.
  void* h = reinterpret_cast<void*>(1);
  tagEcatMaster* m = reinterpret_cast<tagEcatMaster*>(1);
  EXPECT_EQ(EcatMasterCreatorCreateMaster(nullptr, "M21", &h, &m), ECAT_E_FAIL);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(m, nullptr);

  // Comparing sets checks that the indices yield exactly the masters created, with none missing or
  // listed twice, without fixing their order.
  std::set<void*> seen;
  for (uint32_t i = 0; i < ECAT_CREATOR_MAX_MASTERS; ++i) {
    void* at = nullptr;
    ASSERT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, i, &at), ECAT_S_OK);
    tagEcatMaster* record = nullptr;
    ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, at, &record), ECAT_S_OK);
    ASSERT_NE(record, nullptr);
    // The handle and the record must point at the same object, since callers hold the handle and
    // the library works on the record.
    EXPECT_EQ(static_cast<void*>(record->object), at);
    seen.insert(at);
  }
  EXPECT_EQ(seen, std::set<void*>(masters.begin(), masters.end()));
  void* none = nullptr;
  EXPECT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, ECAT_CREATOR_MAX_MASTERS, &none), ECAT_E_FAIL);

  // A freed place takes a new master.
  EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, masters[7]), ECAT_S_OK);
  EXPECT_NE(create("again"), nullptr);
}

TEST_F(Creator, LookupsAnswerOnlyForListedMasters) {
  init(kIni);
  tagEcatMaster* record = nullptr;
  void* a = create(nullptr);
  void* b = create(nullptr);
  void* c = create(nullptr);

  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, nullptr, &record), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, a, nullptr), ECAT_E_INVALIDARG);
  // A valid address that is not a master must be refused by comparing it with the list, not by
  // reading through it.
  int unrelated = 0;
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, &unrelated, &record), ECAT_E_INVALIDARG);

  EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, nullptr), ECAT_E_INVALIDARG);
  // Deleting an unknown non-null handle succeeds, unlike deleting null, so a success code does not
  // prove that a master was freed.
  EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, &unrelated), ECAT_S_OK);
  EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, b), ECAT_S_OK);
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, b, &record), ECAT_E_INVALIDARG);

  // The freed position reads as no master; the one behind it stays in place.
  void* at = reinterpret_cast<void*>(1);
  // With a, b and c at positions 0, 1 and 2, deleting b leaves position 1 empty. An empty position
  // answers success with a null master, so a loop over the indices must check the pointer as well
  // as the result.
  EXPECT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, 1, &at), ECAT_S_OK);
  EXPECT_EQ(at, nullptr);
  EXPECT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, 2, &at), ECAT_S_OK);
  EXPECT_EQ(at, c);
  EXPECT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, 0, nullptr), ECAT_E_INVALIDARG);

  // After teardown the stale handle is refused as an invalid argument, while creating a master
  // gives the general error.
  ASSERT_EQ(EcatMqelDestroy(), ECAT_S_OK);
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, a, &record), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, 0, &at), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCreatorCreateMaster(nullptr, nullptr, &at, nullptr), ECAT_E_FAIL);
}

TEST_F(Creator, MastersAreRegisteredInTheObjectStorage) {
  init(kIni);
  tagEcatMaster* record = nullptr;
  void* h = create("M1", &record);
  void* owner = nullptr;
  tagEcatMaster* found = nullptr;
  // The storage finds the owning master from an object and its kind; for a master the owner is the
  // object itself.
  EXPECT_EQ(EcatMasterCreatorFindRelatedMaster(nullptr, h, ECAT_STORAGE_KIND_MASTER, &owner, &found), ECAT_S_OK);
  EXPECT_EQ(owner, h);
  EXPECT_EQ(found, record);
  // The count is not itself a kind, so it serves as the out-of-range value.
  EXPECT_EQ(EcatMasterCreatorFindRelatedMaster(nullptr, h, ECAT_STORAGE_KIND_COUNT, &owner, &found),
            ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCreatorFindRelatedMaster(nullptr, nullptr, 0, &owner, &found), ECAT_E_INVALIDARG);

  ASSERT_EQ(EcatMasterCreatorDeleteMaster(nullptr, h), ECAT_S_OK);
  EXPECT_EQ(EcatMasterCreatorFindRelatedMaster(nullptr, h, ECAT_STORAGE_KIND_MASTER, &owner, &found),
            ECAT_E_INVALIDARG);
}

TEST_F(Creator, InitStringIsReadWithItsLengthAndNeverUnterminated) {
  init(kIni);
  const std::string text = embedded(kIni);
  // This length leaves out the terminator, so a buffer for the whole text needs n + 1 bytes.
  const auto n = static_cast<uint32_t>(text.size());

  uint32_t length = 0;
  // A null buffer with a length of 0 asks only for the size.
  EXPECT_EQ(EcatMasterCreatorGetInitString(nullptr, nullptr, &length), ECAT_S_OK);
  EXPECT_EQ(length, n);

  std::vector<char> exact(n + 1, 'x');
  // The length goes in as the buffer size, n + 1, and comes out as the text length, n.
  length = n + 1;
  EXPECT_EQ(EcatMasterCreatorGetInitString(nullptr, exact.data(), &length), ECAT_S_OK);
  EXPECT_EQ(std::string(exact.data()), text);
  EXPECT_EQ(length, n);

  // One byte too few: the call fails but still stores n - 1 characters and a terminator, and
  // reports n so that the caller can allocate n + 1 and retry.
  std::vector<char> short_buffer(n, 'x');
  length = n;
  EXPECT_EQ(EcatMasterCreatorGetInitString(nullptr, short_buffer.data(), &length), ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(short_buffer[n - 1], '\0');
  EXPECT_EQ(std::string(short_buffer.data()), text.substr(0, n - 1));
  EXPECT_EQ(length, n);

  // A null buffer that claims room for 4 bytes is an error, not a size query.
  length = 4;
  EXPECT_EQ(EcatMasterCreatorGetInitString(nullptr, nullptr, &length), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCreatorGetInitString(nullptr, exact.data(), nullptr), ECAT_E_INVALIDPOINTER);
}

TEST_F(Creator, SetInitStringReplacesOrClearsTheText) {
  init(kIni);
  ASSERT_EQ(EcatMasterCreatorSetInitString(nullptr, "embedded://x/[QELMaster]\n"), ECAT_S_OK);
  EXPECT_STREQ(EcatMasterCreatorGetIniString(nullptr), "embedded://x/[QELMaster]\n");
  // An empty string clears the text just as null does: the getter then returns null, not an empty
  // string.
  ASSERT_EQ(EcatMasterCreatorSetInitString(nullptr, ""), ECAT_S_OK);
  EXPECT_EQ(EcatMasterCreatorGetIniString(nullptr), nullptr);
  uint32_t length = 0;
  EXPECT_EQ(EcatMasterCreatorGetInitString(nullptr, nullptr, &length), ECAT_S_OK);
  EXPECT_EQ(length, 0u);
  // Put some text back first, so that the null call below has something to clear.
  ASSERT_EQ(EcatMasterCreatorSetInitString(nullptr, "a"), ECAT_S_OK);
  ASSERT_EQ(EcatMasterCreatorSetInitString(nullptr, nullptr), ECAT_S_OK);
  EXPECT_EQ(EcatMasterCreatorGetIniString(nullptr), nullptr);
}

// Holds nest: one thread holding more masters than its list keeps inline, and
// giving them back in another order than it took them.
TEST_F(Creator, AThreadHoldsManyMastersAndLetsThemGoInAnyOrder) {
  init(kIni);
  std::vector<void*> masters;
  for (int i = 0; i < 12; ++i) masters.push_back(create(nullptr));
  tagEcatMaster* record = nullptr;
  for (void* h : masters) ASSERT_EQ(EcatMasterCreatorAcquireMaster(h, &record), ECAT_S_OK);
  // Holds are counted for each master, so masters[0] now needs two releases before it can be
  // deleted.
  ASSERT_EQ(EcatMasterCreatorAcquireMaster(masters[0], &record), ECAT_S_OK);  // held twice

  // Release the odd indices 1 to 11 first, which takes entries out of the middle of the thread's
  // holds instead of off the end.
  for (size_t i = 1; i < masters.size(); i += 2) EcatMasterCreatorReleaseMaster(masters[i]);
  for (size_t i = 1; i < masters.size(); i += 2) {
    EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, masters[i]), ECAT_S_OK) << i;
    // Forget the deleted handles; the loops below visit only even indices.
    masters[i] = nullptr;
  }
  // What this thread still holds it cannot delete.
  EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, masters[2]), ECAT_E_BUSY);
  EcatMasterCreatorReleaseMaster(masters[0]);
  EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, masters[0]), ECAT_E_BUSY) << "its second hold remains";
  // This gives back the second hold on masters[0] and the single hold on each other even index,
  // after which all of them can be deleted.
  for (size_t i = 0; i < masters.size(); i += 2) EcatMasterCreatorReleaseMaster(masters[i]);
  for (size_t i = 0; i < masters.size(); i += 2)
    EXPECT_EQ(EcatMasterCreatorDeleteMaster(nullptr, masters[i]), ECAT_S_OK) << i;
  void* left = nullptr;
  // Index 0 now fails, unlike a freed position with a live master behind it, which reads as null
  // with success.
  EXPECT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, 0, &left), ECAT_E_FAIL) << "no master left";
}

// An application may free its masters from an exit handler or a static
// object's destructor: by then the main thread's C++ thread-locals are gone.
void free_at_exit();
// Globals, because an exit handler takes no arguments and has to find the master and the earlier
// answer by itself.
void* g_exitMaster = nullptr;
EcatResult g_stateRead = ECAT_S_OK;  // the answer while the program ran

// EXPECT_EXIT runs the block in a child process, so the library is set up and torn down there and
// not in the test runner. Exit codes 2 and 3 tell the two setup failures apart, and _Exit leaves
// without running handlers. The handler is registered after the library is up, so it runs before
// handlers registered earlier.
TEST(CreatorAtExit, MastersAreUsedAndFreedFromAnExitHandler) {
  EXPECT_EXIT(
      {
        if (EcatMqelInit(embedded("[QELMaster]\n").c_str()) != ECAT_S_OK) std::_Exit(2);
        if (EcatCreateMaster(&g_exitMaster) != ECAT_S_OK) std::_Exit(3);
        uint8_t state = 0;
        g_stateRead = EcatGetMasterState(g_exitMaster, &state);
        std::atexit(free_at_exit);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "state read as before, freed 0x0, library 0x0");
}

// Frees the master before the library, reporting on stderr because that is the stream the death
// test matches. The state read is compared with the answer from before exit instead of a fixed
// code: what matters is that the handle still resolves in the same way.
void free_at_exit() {
  uint8_t state = 0xFF;
  const EcatResult read = EcatGetMasterState(g_exitMaster, &state);
  const EcatResult freed = EcatFreeMaster(g_exitMaster);
  const EcatResult library = EcatMqelDestroy();
  std::fprintf(stderr, "state read %s, freed 0x%X, library 0x%X\n", read == g_stateRead ? "as before" : "otherwise",
               static_cast<unsigned>(freed), static_cast<unsigned>(library));
}

// Uses no fixture, so no library is initialised. Calls on the creator itself then give the general
// error, while calls that resolve a handle treat it as an invalid argument, the same answer as for
// an unknown handle.
TEST(CreatorWithoutLibrary, AnswersGeneralErrorOrInvalidArgument) {
  uint32_t length = 0;
  uint32_t count = 0;
  void* h = nullptr;
  tagEcatMaster* m = nullptr;
  EXPECT_EQ(EcatMasterCreatorGetInitString(nullptr, nullptr, &length), ECAT_E_FAIL);
  EXPECT_EQ(EcatMasterCreatorSetInitString(nullptr, "x"), ECAT_E_FAIL);
  EXPECT_EQ(EcatMasterCreatorGetConfigurationsCount(nullptr, &count), ECAT_E_FAIL);
  EXPECT_EQ(EcatMasterCreatorGetIniString(nullptr), nullptr);
  EXPECT_EQ(EcatMasterCreatorCreateMaster(nullptr, nullptr, &h, &m), ECAT_E_FAIL);
  EXPECT_EQ(EcatMasterCreatorDeleteAll(nullptr), ECAT_E_FAIL);
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, &count, &m), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCreatorAcquireMaster(&count, &m), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCreatorDestroy(nullptr), ECAT_E_FAIL);
}

TEST_F(Creator, InitParameterReadsOneKeyOfASection) {
  init(kIni);
  struct Row {
    const char* section;
    uint32_t expected;
  };
  // A null or empty section name means QELMaster. For a section that does not exist the call still
  // succeeds and leaves the value alone, so the preset 99 comes back and callers can pass their
  // default in.
  for (const Row& row : {Row{nullptr, 42}, Row{"", 42}, Row{"QELMaster", 42}, Row{"Other", 7}, Row{"None", 99}}) {
    uint32_t value = 99;
    EXPECT_EQ(EcatMasterCreatorGetInitParameter(nullptr, nullptr, row.section, "Limit", ECAT_INI_VAR_INTEGER, &value,
                                                sizeof(value)),
              ECAT_S_OK);
    EXPECT_EQ(value, row.expected) << (row.section ? row.section : "(null)");
  }
  char share[16] = {};
  EXPECT_EQ(EcatMasterCreatorGetInitParameter(nullptr, nullptr, nullptr, "ShareName", ECAT_INI_VAR_STRING, share,
                                              sizeof(share)),
            ECAT_S_OK);
  EXPECT_STREQ(share, "share");
  uint32_t value = 0;
  // The second argument has to be null; any other pointer is refused, even with the rest of the
  // call valid.
  int reserved = 0;
  EXPECT_EQ(EcatMasterCreatorGetInitParameter(nullptr, &reserved, nullptr, "Limit", ECAT_INI_VAR_INTEGER, &value, 4),
            ECAT_E_INVALIDARG);
}

}  // namespace creator_library_test
}  // namespace
