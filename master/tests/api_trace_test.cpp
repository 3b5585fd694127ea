// The trace, logging, folder, user and raw-datagram family of the card API on
// a master made through the API.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api_support.h"
#include "ravn/master/error.h"
#include "ravn/master/master_cycle.h"

namespace ravn::test {
namespace {
namespace api_trace_test {

using ApiTrace = ApiMasterTest;

// Takes one entry out of the trace store: a second call after a single message answers
// ECAT_S_NO_MORE_ITEMS. The store's answer goes to `result`, and the string is empty unless that
// is ECAT_S_OK, so callers check `result` before the text.
std::string last_line(void* h, EcatResult* result) {
  char text[300];
  uint32_t length = 0;
  uint16_t severity = 0, location = 0;
  *result = EcatGetLastError(h, &severity, &location, text, sizeof text, &length);
  return *result == ECAT_S_OK ? std::string(text, length) : std::string();
}

TEST_F(ApiTrace, WordsOfTheStoreAndWhatTheyLetThrough) {
  // The odd starting values make a getter that answers OK without writing show up in the checks.
  uint16_t mode = 0x7777, severity = 0x7777, location = 0x7777, capacity = 0;
  ASSERT_EQ(EcatGetTraceMode(h_, &mode), ECAT_S_OK);
  EXPECT_EQ(mode, 0) << "nothing stored until the API enables tracing";
  ASSERT_EQ(EcatGetMaxTraceCount(h_, &capacity), ECAT_S_OK);
  EXPECT_EQ(capacity, 8192);

  uint32_t check = 0xDEADBEEF;
  ASSERT_EQ(EcatSetTraceMode(h_, 1, &check), ECAT_S_OK);
  EXPECT_EQ(check, 0xDEADBEEFu) << "nothing is written to it";
  ASSERT_EQ(EcatSetTraceCategories(h_, 0, 0), ECAT_S_OK);
  ASSERT_EQ(EcatGetTraceCategories(h_, &severity, &location), ECAT_S_OK);
  EXPECT_EQ(severity, 0);
  EXPECT_EQ(location, 0);
  // The length counts the characters without a terminator. Adding answers ECAT_S_OK even when the
  // masks drop the message, so only reading the store back shows that it was not kept.
  ASSERT_EQ(EcatAddTraceMessage(h_, "dropped", 7), ECAT_S_OK);
  EcatResult r = 0;
  last_line(h_, &r);
  EXPECT_EQ(r, ECAT_S_NO_MORE_ITEMS) << "masks 0/0 store nothing";

  ASSERT_EQ(EcatSetTraceCategories(h_, 7, 0x60), ECAT_S_OK);
  // If the text were used as a format, %s and %n would fetch arguments nobody passed, and %n would
  // write through one. The line must come back with both still in it.
  ASSERT_EQ(EcatAddTraceMessage(h_, "hello %s %n", 11), ECAT_S_OK);
  const std::string line = last_line(h_, &r);
  ASSERT_EQ(r, ECAT_S_OK);
  EXPECT_NE(line.find("External Gateway: hello %s %n"), std::string::npos) << line << " (the text is no format)";
  EXPECT_NE(line.find("[T]"), std::string::npos) << line;
  last_line(h_, &r);
  EXPECT_EQ(r, ECAT_S_NO_MORE_ITEMS);

  // A capacity of 0 is refused, while 3 is taken and read back in place of the initial 8192.
  EXPECT_EQ(EcatSetMaxTraceCount(h_, 0), ECAT_E_INVALIDARG);
  ASSERT_EQ(EcatSetMaxTraceCount(h_, 3), ECAT_S_OK);
  ASSERT_EQ(EcatGetMaxTraceCount(h_, &capacity), ECAT_S_OK);
  EXPECT_EQ(capacity, 3);
}

// `length` goes in as the room in the buffer and comes back as the bytes copied, or as the bytes
// needed when there is no buffer. The name has 13 characters plus its terminator, hence 14; with
// room for 5 the copy is cut to "logmq" without a terminator, and 5 is reported.
TEST_F(ApiTrace, LoggedFileName) {
  struct Case {
    bool buffer;
    uint16_t length;
    uint16_t reported;
    std::string copied;
  };
  const Case cases[] = {
      {false, 0, 14, ""},
      {true, 5, 5, "logmq"},
      {true, 14, 14, std::string("logmqel.emlog\0", 14)},
      {true, 40, 14, std::string("logmqel.emlog\0", 14)},
  };
  for (const Case& c : cases) {
    char name[40];
    // The filler shows where the copy ended: with room for 40, name[14] must still be '#', so the
    // rest is not padded.
    std::memset(name, '#', sizeof name);
    uint16_t length = c.length;
    ASSERT_EQ(EcatGetMasterLoggedFileName(h_, c.buffer ? name : nullptr, &length), ECAT_S_OK) << c.length;
    EXPECT_EQ(length, c.reported) << c.length;
    EXPECT_EQ(std::string(name, c.copied.size()), c.copied) << c.length;
    EXPECT_EQ(name[c.copied.size()], '#') << c.length << ": nothing beyond";
  }
  EXPECT_EQ(EcatGetMasterLoggedFileName(h_, nullptr, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST_F(ApiTrace, FolderNameAndTime) {
  // Without a buffer the incoming length does not matter, and the size needed comes back,
  // terminator included. With a buffer, a length of 0 is an error.
  uint16_t length = 1;
  ASSERT_EQ(EcatGetMasterFolderName(h_, nullptr, &length), ECAT_S_OK);
  EXPECT_EQ(length, std::strlen(m_->DefaultFolder) + 1);
  length = 0;
  char name[4];
  EXPECT_EQ(EcatGetMasterFolderName(h_, name, &length), ECAT_E_INVALIDPOINTER);

  uint64_t time = 0;
  // One byte less than the uint64_t needs, so the call must refuse.
  uint16_t size = 7;
  EXPECT_EQ(EcatGetMasterTime(h_, &time, &size), ECAT_E_OUTOFMEMORY);
  size = 8;
  ASSERT_EQ(EcatGetMasterTime(h_, &time, &size), ECAT_S_OK);
  EXPECT_EQ(size, 8);
  EXPECT_NE(time, 0u);
}

TEST_F(ApiTrace, UsersAreNotOffered) {
  // The missing name is noticed before the call answers that it is not implemented.
  EXPECT_EQ(EcatLockMaster(h_, nullptr, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatLockMaster(h_, "operator", 8), ECAT_E_NOTIMPL);
  EXPECT_EQ(EcatLockMasterEx(h_, "operator", 8, 0, 0), ECAT_E_NOTIMPL);
  EXPECT_EQ(EcatUnLockMaster(h_, "operator", 8, 0, 0), ECAT_E_NOTIMPL);
  char user[8] = "xxxxxxx";
  uint16_t length = 8;
  ASSERT_EQ(EcatGetCurrentUser(h_, user, &length), ECAT_S_OK);
  EXPECT_EQ(user[0], '\0');
  EXPECT_EQ(length, 0);
}

// The refusals come in a fixed order: not configured, then not started, then the missing list.
// Each step clears one obstacle to reach the next.
TEST_F(ApiTrace, RawCommandsNeedAStartedMasterAndAList) {
  tagEcatRawCommand* command = nullptr;
  ASSERT_EQ(EcatMasterCommandCreate(h_, 0, 7 /* BRD */, 1, ECAT_RAW_FLAG_KEEP_ANSWER | ECAT_RAW_FLAG_LAST, &command),
            ECAT_S_OK);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(EcatMasterCommandsSend(h_, &command, 1), ECAT_E_NOT_CONFIGURED);
  configure();
  connect_fake();
  EXPECT_EQ(EcatMasterCommandsSend(h_, &command, 1), ECAT_E_NOT_STARTED);
  // Only the flag is set; no thread runs behind it.
  m_->processThread.started = 1;
  // The counter is static and shared by the tests in this program, so only its change across the
  // call means something.
  const int before = CountingDriver::calls.load();
  EXPECT_EQ(EcatMasterCommandsSend(h_, nullptr, 2), ECAT_E_INVALIDPOINTER) << "nothing is sent";
  EXPECT_EQ(CountingDriver::calls.load(), before);
  m_->processThread.started = 0;
  EXPECT_EQ(EcatMasterCommandDestroy(h_, command), ECAT_S_OK);
  // The handle must name a master, but the command is not tied to it.
  command = nullptr;
  EXPECT_EQ(EcatMasterCommandCreate(nullptr, 0, 7, 1, 0, &command), ECAT_E_INVALIDARG);
  EXPECT_EQ(command, nullptr);
}

TEST_F(ApiTrace, DataLoggingStartsOnceAndStops) {
  std::vector<uint8_t> buffer(4 * 1528);
  uint8_t started = 7;
  ASSERT_EQ(EcatIsDataLoggingStarted(h_, &started), ECAT_S_OK);
  EXPECT_EQ(started, 0);
  // One byte short of a 1528-byte slot. The refusal leaves logging off, so the next start
  // succeeds.
  EXPECT_EQ(EcatStartDataLogging(h_, buffer.data(), 1527, 0), ECAT_E_INVALIDARG);
  ASSERT_EQ(EcatStartDataLogging(h_, buffer.data(), static_cast<uint32_t>(buffer.size()), 0), ECAT_S_OK);
  EXPECT_EQ(EcatStartDataLogging(h_, buffer.data(), static_cast<uint32_t>(buffer.size()), 0), ECAT_E_BUSY);
  ASSERT_EQ(EcatIsDataLoggingStarted(h_, &started), ECAT_S_OK);
  EXPECT_EQ(started, 1);
  // Logging writes into the caller's buffer, so it has to stop before the vector is destroyed.
  ASSERT_EQ(EcatStopDataLogging(h_), ECAT_S_OK);
  ASSERT_EQ(EcatIsDataLoggingStarted(h_, &started), ECAT_S_OK);
  EXPECT_EQ(started, 0);
}

}  // namespace api_trace_test
}  // namespace
}  // namespace ravn::test
