// The sample helpers without a wire: their command line, the small helpers,
// the driver-table helpers, the download's length check, the ENI file's
// errors and the cycle synchronisation object's waits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_support.h"
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"
#include "support/temp_dir.h"

namespace ravn::test {
namespace {
namespace qel_sample_test {

// ---- the command line --------------------------------------------------------------------

struct ParseCase {
  // Includes the program name at index 0, as argv does, so two entries mean one real argument.
  std::vector<const char*> args;
  // Counts characters without the terminator and is inclusive: at 5, "a.xml" passes and "ravn01"
  // with its six is refused.
  uint16_t maxLength;
  EcatResult result;
  // The three expected strings are empty for a refused line, since the buffers start zeroed and
  // must still read as empty.
  const char* eni;
  const char* adapter;
  const char* second;
};

TEST(QELSampleParams, ArgumentsOrDefaultsEachBoundedByTheMaximum) {
  // A file name alone is not enough: with "a.xml" and no adapter, both defaults stand and the
  // given name is ignored. The second adapter has no default and stays empty. One argument that is
  // too long refuses the whole line, whichever position it has.
  const ParseCase cases[] = {
      {{"prog"}, 32, ECAT_S_OK, "master.xml", "eth1", ""},
      {{"prog", "a.xml"}, 32, ECAT_S_OK, "master.xml", "eth1", ""},
      {{"prog", "a.xml", "ravn0"}, 32, ECAT_S_OK, "a.xml", "ravn0", ""},
      {{"prog", "a.xml", "ravn0", "ravn1"}, 32, ECAT_S_OK, "a.xml", "ravn0", "ravn1"},
      {{"prog", "a.xml", "ravn0"}, 5, ECAT_S_OK, "a.xml", "ravn0", ""},
      {{"prog", "a.xml", "ravn01"}, 5, ECAT_E_INVALIDARG, "", "", ""},
      {{"prog", "long.xml", "ravn0"}, 5, ECAT_E_INVALIDARG, "", "", ""},
      {{"prog", "a.xml", "ravn0", "ravn01"}, 5, ECAT_E_INVALIDARG, "", "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.args.size()) + " arguments, maximum " + std::to_string(c.maxLength));
    char eni[64] = {}, adapter[64] = {}, second[64] = {};
    std::vector<char*> argv;
    // The parser takes char**, but these point at string literals, so it must not write through
    // its arguments.
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(QELMasterParseParams(static_cast<int>(argv.size()), argv.data(), adapter, second, eni, c.maxLength),
              c.result);
    // Also checked after a refusal: with "a.xml", "ravn0", "ravn01" at 5, the two arguments that
    // fit must not show up in their buffers either.
    EXPECT_STREQ(eni, c.eni);
    EXPECT_STREQ(adapter, c.adapter);
    EXPECT_STREQ(second, c.second);
  }
  char buffer[16] = {};
  char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("a.xml"), const_cast<char*>("ravn0")};
  // Each output pointer is null in turn while the arguments themselves are valid, so only the null
  // can cause the refusal. The maximum of 15 leaves room for the terminator in the 16 bytes.
  EXPECT_EQ(QELMasterParseParams(3, argv, nullptr, buffer, buffer, 15), ECAT_E_INVALIDARG);
  EXPECT_EQ(QELMasterParseParams(3, argv, buffer, nullptr, buffer, 15), ECAT_E_INVALIDARG);
  EXPECT_EQ(QELMasterParseParams(3, argv, buffer, buffer, nullptr, 15), ECAT_E_INVALIDARG);
}

// ---- small helpers ---------------------------------------------------------------------------

TEST(QELSampleSmall, FullPathIsADriveColonAndBackslash) {
  // The colon and backslash may stand anywhere, so "x/C:\y" counts as full. They must be adjacent
  // and in that order: "C:" lacks the backslash and "\:" has them reversed.
  const std::pair<const char*, int> cases[] = {
      {"C:\\eni\\master.xml", 1}, {"x/C:\\y", 1}, {"C:/eni/master.xml", 0}, {"/tmp/master.xml", 0},
      {"C:", 0},                  {"\\:", 0},     {"", 0},
  };
  for (const auto& [path, full] : cases) EXPECT_EQ(CheckFullPath(path), full) << path;
  EXPECT_EQ(CheckFullPath(nullptr), 0);
}

TEST(QELSampleSmall, WideningKeepsEachCharacterAndNarrowingItsLowByte) {
  uint16_t wide[16];
  // 0xE9 is negative where char is signed; widening must go through the unsigned value, or the
  // element would become 0xFFE9.
  EXPECT_EQ(QELchar2wchar(wide, "ravn\xE9"), wide);
  const std::vector<uint16_t> expected = {'r', 'a', 'v', 'n', 0xE9, 0};
  EXPECT_EQ(std::vector<uint16_t>(wide, wide + 6), expected);
  // 0x1174 has the low byte 0x74, which is 't', so the narrowed text reads "eth".
  const uint16_t source[] = {'e', 0x1174, 'h', 0};
  char narrow[8];
  EXPECT_EQ(QELwchar2char(narrow, source), narrow);
  EXPECT_STREQ(narrow, "eth");
  EXPECT_EQ(static_cast<unsigned char>(narrow[1]), 0x74u);
  // A null on either side yields a readable empty string, not a null pointer, so callers can print
  // the result unchecked.
  for (const char* empty : {QELwchar2char(nullptr, source), QELwchar2char(narrow, nullptr)}) EXPECT_STREQ(empty, "");
  EXPECT_EQ(QELchar2wchar(nullptr, "x")[0], 0u);
  EXPECT_EQ(QELchar2wchar(wide, nullptr)[0], 0u);
}

TEST(QELSampleSmall, DriverInitLeavesTheTableAndFreeNullsIt) {
  tagEcatDriver table = CountingDriver::table();
  int context = 0;
  // A non-null context gives the clearing something to remove beyond the function pointers.
  table.context = &context;
  EXPECT_EQ(QELDriverInit(&table), ECAT_S_OK);
  EXPECT_NE(table.open, nullptr);
  EXPECT_EQ(QELDriverFree(&table), ECAT_S_OK);
  const tagEcatDriver cleared{};
  EXPECT_EQ(std::memcmp(&table, &cleared, sizeof table), 0);
  EXPECT_EQ(QELDriverInit(nullptr), ECAT_S_OK);
  EXPECT_EQ(QELDriverFree(nullptr), ECAT_S_OK);
}

TEST(QELSampleSmall, ErrorDescriptionIsTheCodesText) {
  char text[256] = {};
  uint32_t length = 0;
  ASSERT_EQ(EcatGetErrorMessage(0x8002, text, sizeof text - 1, &length), ECAT_S_OK);
  // The expected text is cut at the reported length, so the comparison doesn't depend on a
  // terminator from the message call.
  EXPECT_STREQ(QELGetErrorDescription(0x8002), std::string(text, length).c_str());
  EXPECT_STRNE(QELGetErrorDescription(0x8002), "");
}

// ---- requests refused before they are made -------------------------------------------------

class QELSampleMaster : public ApiMasterTest {};

TEST_F(QELSampleMaster, DownloadAbove512BytesOrWithoutBufferIsRefusedBeforeAnyRequest) {
  // Larger than 513 bytes, so the refusal of 513 below comes from the length limit and not from
  // the buffer's size.
  std::vector<uint8_t> data(600, 0x5A);
  // 512 bytes go on to the slave's address: the unconfigured master answers.
  const EcatResult going = QELMbxCoE_SDODownload(h_, 0, 0x2000, 0, 0, 512, data.data(), 600, 1000);
  EXPECT_NE(going, ECAT_E_INVALIDARG);
  EXPECT_TRUE(ECAT_FAILED(going));
  EXPECT_EQ(QELMbxCoE_SDODownload(h_, 0, 0x2000, 0, 0, 513, data.data(), 600, 1000), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatCoeSDODownload(h_, 0, 0x2000, 0, 1, 513, data.data(), 600, 1000), ECAT_E_INVALIDARG);
  EXPECT_EQ(QELMbxCoE_SDODownload(h_, 0, 0x2000, 0, 0, 4, nullptr, 4, 1000), ECAT_E_INVALIDARG);
  EXPECT_EQ(QELMbxCoE_SDODownload(h_, 0, 0x2000, 0, 0, 8, data.data(), 4, 1000), ECAT_E_INVALIDARG)
      << "more than the buffer holds";
  uint32_t length = 0;
  // An equal error from the upload shows that the 512-byte download got past the length check and
  // failed on the master's state.
  EXPECT_EQ(EcatCoeSDOUpload(h_, 0, 0x1018, 1, 0, &length, data.data(), 4, 1000), going)
      << "the upload meets the same master";
}

TEST_F(QELSampleMaster, ConfigurationFileErrors) {
  TempDir dir;
  EXPECT_EQ(QELLoadConfiguration(h_, dir.file("absent.xml").c_str()), 0x8050u);
  // A null path answers the same code as a file that doesn't exist.
  EXPECT_EQ(QELLoadConfiguration(h_, nullptr), 0x8050u);
}

TEST_F(QELSampleMaster, FoEFileErrors) {
  TempDir dir;
  EXPECT_EQ(QELMbxFoE_Write(h_, 1, dir.file("absent.bin").c_str(), "x.bin"), 0x8050u);
  // The parent directory "absent" doesn't exist, so the local target can't be created.
  EXPECT_EQ(QELMbxFoE_Read(h_, 1, (dir.file("absent") + "/x.bin").c_str(), "x.bin"), ECAT_E_FAIL);
}

// ---- the cycle synchronisation object ------------------------------------------------------

TEST_F(QELSampleMaster, WaitTimesOutUntilSetAndASetIsTakenOnce) {
  tagQELSyncOptions options{};
  options.install = 0;
  tagQELSync* sync = nullptr;
  ASSERT_EQ(QELSyncCreate(h_, &options, &sync), ECAT_S_OK);
  EXPECT_EQ(QELSyncWait(sync, 0), ECAT_E_TIMEOUT);
  EXPECT_EQ(QELSyncWait(sync, 2'000'000), ECAT_E_TIMEOUT);
  // A set made while nobody waits is kept: the next wait succeeds at once, even with timeout 0,
  // and uses it up.
  EXPECT_EQ(QELSyncSet(sync), ECAT_S_OK);
  EXPECT_EQ(QELSyncWait(sync, 0), ECAT_S_OK);
  EXPECT_EQ(QELSyncWait(sync, 0), ECAT_E_TIMEOUT) << "the wait took the set";
  EXPECT_EQ(QELSyncSet(sync), ECAT_S_OK);
  // The reset drops the pending set, so the following wait times out as if none had been made.
  EXPECT_EQ(QELSyncReset(sync), ECAT_S_OK);
  EXPECT_EQ(QELSyncWait(sync, 0), ECAT_E_TIMEOUT);
  EXPECT_EQ(QELSyncExtCtrlTaskHandler(sync, nullptr, nullptr), ECAT_S_OK);
  // This wait has no limit: if the hook had not set the object, the test would hang here instead
  // of failing.
  EXPECT_EQ(QELSyncWait(sync, ~uint64_t{0}), ECAT_S_OK) << "the hook set it";
  EXPECT_EQ(QELSyncDestroy(h_, sync), ECAT_S_OK);
  for (EcatResult r : {QELSyncSet(nullptr), QELSyncReset(nullptr), QELSyncWait(nullptr, 0)})
    EXPECT_EQ(r, ECAT_E_INVALIDPOINTER);
}

TEST_F(QELSampleMaster, EventHandlerRecordsRefuseNullAndAnUnstartedStopIsHarmless) {
  EXPECT_EQ(QELEventHandlerCreate(h_, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(QELEventHandlerDestroy(nullptr), ECAT_E_INVALIDPOINTER);
  tagQELEventHandler* handler = nullptr;
  ASSERT_EQ(QELEventHandlerCreate(h_, &handler), ECAT_S_OK);
  EXPECT_EQ(handler->hMaster, h_);
  // A null callback is accepted and still takes an entry in the table.
  EXPECT_EQ(QELEventHandlerAddEvent(handler, 0x40030009, 0x0FFFFFFF, nullptr), ECAT_S_OK);
  EXPECT_EQ(handler->callbackCount, 1u);
  // Stopping a handler that was never started answers success, and the record can then be
  // destroyed as usual.
  EXPECT_EQ(QELEventHandlerStop(handler), ECAT_S_OK);
  EXPECT_EQ(QELEventHandlerDestroy(handler), ECAT_S_OK);
}

}  // namespace qel_sample_test
}  // namespace
}  // namespace ravn::test
