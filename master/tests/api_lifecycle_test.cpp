// A master's lifecycle through the card API without a wire: the ENI's CRC
// text by both routes, the wide path, the started query, the stop request,
// the hooks, the states and the statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/frame.h"
#include "api_support.h"
#include "master/master_lifecycle.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "support/temp_dir.h"

namespace ravn::test {
namespace {
namespace api_lifecycle_test {

class Lifecycle : public ApiMasterTest {
 protected:
  // Puts a CRC text straight into the master's record, so the tests need no ENI that carries one.
  // The buffer comes from EcatMalloc because it is released with EcatFree, as the line that drops
  // the previous text does. The stored length includes the terminator, which is copied too.
  void set_crc(const std::string& text) {
    EcatFree(m_->crcText);
    m_->crcTextLength = static_cast<uint32_t>(text.size() + 1);
    m_->crcText = static_cast<char*>(EcatMalloc(m_->crcTextLength));
    std::memcpy(m_->crcText, text.c_str(), m_->crcTextLength);
  }
};

// ---- the CRC text ----------------------------------------------------------------------

const std::string kCrc = "#x1234ABCD";
const uint32_t kCrcLength = static_cast<uint32_t>(kCrc.size() + 1);  // the stored length counts the terminator

// Follows the master through three stages: no configuration, a configuration without a CRC, then
// one with a CRC. With a CRC present the length is reported whatever the buffer: a null buffer
// just asks for it, and one that is too small learns it along with ECAT_E_BUFFER_SIZE.
TEST_F(Lifecycle, GetCrcRows) {
  uint32_t length = 64;
  char buffer[64];
  EXPECT_EQ(EcatMasterGetCRC(h_, buffer, &length), ECAT_E_NOT_CONFIGURED) << "before any ENI";
  configure();
  EXPECT_EQ(EcatMasterGetCRC(h_, buffer, &length), ECAT_S_NO_MORE_ITEMS) << "an ENI without CRC element";
  EXPECT_EQ(length, 0u);
  set_crc(kCrc);
  struct Case {
    bool buffer;
    uint32_t length;
    EcatResult result;
    bool copied;
  };
  // The text has 10 characters and is stored as 11 bytes. A length of 10 is therefore one short
  // and copies nothing, 11 fits exactly, and 64 comes back as 11.
  const Case cases[] = {
      {false, 0, ECAT_S_OK, false},
      {true, kCrcLength - 1, ECAT_E_BUFFER_SIZE, false},
      {true, kCrcLength, ECAT_S_OK, true},
      {true, 64, ECAT_S_OK, true},
  };
  for (const Case& c : cases) {
    std::memset(buffer, '#', sizeof buffer);
    // The length is both input and output, so each row has to set it again.
    length = c.length;
    EXPECT_EQ(EcatMasterGetCRC(h_, c.buffer ? buffer : nullptr, &length), c.result) << c.length;
    EXPECT_EQ(length, kCrcLength) << c.length;
    if (c.copied) {
      EXPECT_EQ(std::memcmp(buffer, kCrc.c_str(), kCrcLength), 0) << "text and terminator, length " << c.length;
      // The copy ends with the terminator even when the caller's buffer is larger.
      EXPECT_EQ(buffer[kCrcLength], '#');
    } else {
      EXPECT_EQ(buffer[0], '#');
    }
  }
  EXPECT_EQ(EcatMasterGetCRC(h_, buffer, nullptr), ECAT_E_INVALIDPOINTER);
}

// The second route to the same text. It differs from EcatMasterGetCRC in three ways: it answers
// without a configuration, a short buffer gets ECAT_E_FILE_READ, and the length then stays as the
// caller set it, so the needed size can't be learned from the failure.
TEST_F(Lifecycle, DownloadConfigCrcRequestRows) {
  constexpr uint32_t kCrcRequest = 0xFFFFFFFFu;
  set_crc(kCrc);
  char buffer[64];
  uint8_t last = 7;
  struct Case {
    uint32_t length;
    EcatResult result;
    bool copied;
  };
  const Case cases[] = {
      {kCrcLength - 1, ECAT_E_FILE_READ, false},
      {kCrcLength, ECAT_S_OK, true},
      {64, ECAT_S_OK, true},
  };
  for (const Case& c : cases) {
    std::memset(buffer, '#', sizeof buffer);
    uint32_t length = c.length;
    EXPECT_EQ(EcatDownloadConfigAsString(h_, buffer, &length, kCrcRequest, &last), c.result) << c.length;
    if (c.copied) {
      EXPECT_EQ(length, kCrcLength);
      EXPECT_EQ(std::memcmp(buffer, kCrc.c_str(), kCrcLength), 0);
      EXPECT_EQ(buffer[kCrcLength], '#');
    } else {
      EXPECT_EQ(length, c.length) << "nothing changes";
      EXPECT_EQ(buffer[0], '#');
    }
  }
  uint32_t length = 64;
  EXPECT_EQ(EcatDownloadConfigAsString(h_, buffer, nullptr, kCrcRequest, &last), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatDownloadConfigAsString(h_, nullptr, &length, kCrcRequest, &last), ECAT_E_INVALIDPOINTER)
      << "a null buffer also for the CRC request";
  // None of the CRC requests writes the last flag; it still holds its starting value.
  EXPECT_EQ(last, 7u);
}

// ---- the wide path ----------------------------------------------------------------------

TEST_F(Lifecycle, WidePathKeepsLowBytesAndRefusesWhatItWouldChange) {
  TempDir dir;
  // "A" is the low byte of U+0141: the wide path names this file.
  dir.write("A.xml", "not an ENI");
  connect_fake();
  const auto wide = [](const std::string& narrow, size_t replace_at = std::string::npos, uint16_t unit = 0) {
    // Each character becomes one 16-bit unit. On request a single unit is then replaced, to give
    // it a high byte that the narrow path could not carry.
    std::u16string w(narrow.begin(), narrow.end());
    if (replace_at != std::string::npos) w[replace_at] = unit;
    return w;
  };
  const std::string opened = dir.file("A.xml");
  const std::string missing = dir.file("B.xml");
  // The narrow call supplies the two reference answers: A.xml exists but can't be parsed, B.xml
  // can't be opened. The wide call's answer then tells which file it really tried.
  const EcatResult parse_error = EcatLoadConfigFromFileA(h_, opened.c_str());
  const EcatResult open_error = EcatLoadConfigFromFileA(h_, missing.c_str());
  ASSERT_NE(parse_error, open_error) << "the test tells an opened file from a missing one";
  // "A.xml" is 5 characters long, so this is the position of its "A".
  const size_t a = opened.size() - 5;
  struct Case {
    const char* what;
    std::u16string path;
    EcatResult result;
  };
  // 0x0141 keeps the low byte 0x41, which is "A", so that path opens A.xml. In the third row the
  // final unit 0x0100 would become a terminator and leave exactly the path of the existing file;
  // ECAT_E_INVALIDARG shows it was refused and not shortened. The last two rows are padded with
  // leading slashes to 255 and 256 units, which puts the length limit at 255.
  const Case cases[] = {
      {"plain", wide(opened), parse_error},
      {"above 0xFF: the low byte", wide(opened, a, 0x0141), parse_error},
      {"low byte 0 would end the path early", wide(opened + "x", opened.size(), 0x0100), ECAT_E_INVALIDARG},
      {"255 units", wide(std::string(255 - missing.size(), '/') + missing), open_error},
      {"256 units would be cut", wide(std::string(256 - missing.size(), '/') + missing), ECAT_E_INVALIDARG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EcatLoadConfigFromFileW(h_, reinterpret_cast<const uint16_t*>(c.path.c_str())), c.result) << c.what;
  }
  EXPECT_EQ(EcatLoadConfigFromFileW(h_, nullptr), ECAT_E_INVALIDPOINTER);
}

// ---- started, stop, states, statistics ------------------------------------------------------

TEST_F(Lifecycle, IsMasterStartedOnlyWhenConnectedAndRunning) {
  struct Case {
    bool connected, started;
    uint8_t expected;
  };
  // Either condition alone is not enough: a driver without a running process thread and a running
  // thread without a driver both answer 0.
  const Case cases[] = {{false, false, 0}, {true, false, 0}, {false, true, 0}, {true, true, 1}};
  for (const Case& c : cases) {
    m_->driver = c.connected ? &driver_ : nullptr;
    m_->processThread.started = c.started ? 1 : 0;
    // Neither 0 nor 1, so the answer must have been written by the call.
    uint8_t started = 9;
    EXPECT_EQ(EcatIsMasterStarted(h_, &started), ECAT_S_OK);
    EXPECT_EQ(started, c.expected) << c.connected << c.started;
  }
}

TEST_F(Lifecycle, StopAnswersWhatTheMasterStopAnswersAndClearsTheRequest) {
  EXPECT_EQ(EcatStopCyclicOperation(h_), ECAT_E_NOT_CONNECTED);
  // A refused stop leaves no request pending.
  EXPECT_EQ(m_->stopRequest, 0u);
}

// Without a configuration both state queries fail and leave the output alone. With one they read
// separate fields, the current and the requested state.
TEST_F(Lifecycle, StatesNeedAConfiguration) {
  uint8_t state = 0x77;
  EXPECT_EQ(EcatGetMasterState(h_, &state), ECAT_E_NOT_CONFIGURED);
  EXPECT_EQ(EcatGetMasterReqState(h_, &state), ECAT_E_NOT_CONFIGURED);
  EXPECT_EQ(state, 0x77);
  configure();
  // 0x18 has a bit set above the state: the low four bits are 8, which is ECAT_STATE_OP, and the
  // query drops the rest.
  m_->masterState = 0x18;
  m_->requestedState = ECAT_STATE_SAFEOP;
  EXPECT_EQ(EcatGetMasterState(h_, &state), ECAT_S_OK);
  EXPECT_EQ(state, ECAT_STATE_OP) << "the low four bits";
  EXPECT_EQ(EcatGetMasterReqState(h_, &state), ECAT_S_OK);
  EXPECT_EQ(state, ECAT_STATE_SAFEOP);
  EXPECT_EQ(EcatRequestMasterState(h_, 5), ECAT_E_INVALIDARG) << "not one of the five";
}

TEST_F(Lifecycle, StatisticsOfAMasterNotConnectedPassTheMastersAnswer) {
  tagEcatStatistics statistics;
  std::memset(&statistics, 0x5A, sizeof statistics);
  EXPECT_EQ(EcatGetStatistics(h_, &statistics), ECAT_E_NOT_CONNECTED);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&statistics)[0], 0x5A);
  // Pins the size of the structure that callers allocate, so a change of its layout shows here.
  EXPECT_EQ(sizeof statistics, 104u);
}

// 60 is the smallest recovery timeout accepted. 0x80000000 would be negative as a signed 32-bit
// number and is refused with the same code as 59. The hot-plug timeout is kept unchanged as the
// rescan period.
TEST_F(Lifecycle, TimeoutSettersPassTheMastersChecks) {
  EXPECT_EQ(EcatSetAutoRecoveryTimeout(h_, 59), 0x8040u);
  EXPECT_EQ(EcatSetAutoRecoveryTimeout(h_, 60), ECAT_S_OK);
  EXPECT_EQ(EcatSetAutoRecoveryTimeout(h_, 0x80000000u), 0x8040u) << "beyond the signed range";
  EXPECT_EQ(EcatSetHotPlugTimeout(h_, 500), ECAT_S_OK);
  EXPECT_EQ(m_->rescanPeriodMs, 500u);
}

TEST_F(Lifecycle, AboutAndId) {
  char text[1024];
  uint32_t length = sizeof text;
  ASSERT_EQ(EcatMasterAbout(h_, text, &length), ECAT_S_OK);
  EXPECT_NE(std::string(text, length).find("<ID>QELMaster</ID>"), std::string::npos);
  char id[8] = {'x'};
  length = sizeof id;
  EXPECT_EQ(EcatMasterID(h_, id, &length), ECAT_S_OK);
  // The ID is empty, and the length says 0 although a terminator is written: it replaces the "x"
  // the buffer started with.
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(id[0], '\0');
}

// ---- the hooks ------------------------------------------------------------------------------

uint32_t task(void*, uint8_t*, uint8_t*) { return 0; }
// Like task, it is never run here; the test compares addresses.
void mailbox_timer(void*) {}

// Setting through the API fills one pair, while the reset clears the others as well, so those are
// filled directly in the record first. The mailbox timer has another function type and fields of
// its own, and is therefore set and checked apart from the loop.
TEST_F(Lifecycle, SetStoresTheTaskPairAndResetClearsEveryPair) {
  EXPECT_EQ(EcatResetExtCtrlTaskHandler(h_), ECAT_S_OK) << "none set";
  int context = 0;
  ASSERT_EQ(EcatSetExtCtrlTaskHandler(h_, task, &context), ECAT_S_OK);
  const tagEcatMasterHook pair = ravn::master::hook_get(m_, ravn::master::Hook::task);
  EXPECT_EQ(pair.function, &task);
  EXPECT_EQ(pair.context, &context);
  ravn::master::hook_set(m_, ravn::master::Hook::preWrite, task, &context);
  ravn::master::hook_set(m_, ravn::master::Hook::timer, task, &context);
  m_->mailboxTimerHook = mailbox_timer;
  m_->mailboxTimerContext = &context;
  ASSERT_EQ(EcatResetExtCtrlTaskHandler(h_), ECAT_S_OK);
  for (auto which : {ravn::master::Hook::task, ravn::master::Hook::preWrite, ravn::master::Hook::timer}) {
    const tagEcatMasterHook cleared = ravn::master::hook_get(m_, which);
    EXPECT_EQ(cleared.function, nullptr);
    EXPECT_EQ(cleared.context, nullptr);
  }
  EXPECT_EQ(m_->mailboxTimerHook, nullptr);
  EXPECT_EQ(m_->mailboxTimerContext, nullptr);
}

// ---- freeing ---------------------------------------------------------------------------------

TEST_F(Lifecycle, FreeFromInsideACallOnTheSameMasterAnswersBusy) {
  // The row makes run hold the master while the lambda executes, so the free inside meets a hold
  // of its own caller. It must answer ECAT_E_BUSY and leave the master intact, which the
  // successful free after run returns confirms.
  static constexpr ravn::api::Row kHeld = ravn::api::row("test", ravn::api::Kind::master);
  const EcatResult inner = ravn::api::run(kHeld, h_, {}, [&](const ravn::api::Call&) { return EcatFreeMaster(h_); });
  EXPECT_EQ(inner, ECAT_E_BUSY) << "waiting for its own hold would never end";
  EXPECT_EQ(EcatFreeMaster(h_), ECAT_S_OK);
  // The record is gone with the master, so the fixture's pointer to it must not be used again.
  m_ = nullptr;
  EXPECT_EQ(EcatFreeMaster(h_), ECAT_E_INVALIDARG);
}

}  // namespace api_lifecycle_test
}  // namespace
}  // namespace ravn::test
