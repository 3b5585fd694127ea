// The card API's own logic on states: the active-slave count and the slave
// state from the cycle's watch (fresh, stalled once per stall, per master),
// the unarmed paths, the emergency store, bus status and link state from the
// driver, and the FoE driver-file slots.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api_record.h"
#include "api_support.h"
#include "osal/osal_clock.h"
#include "ravn/master/error.h"
#include "ravn/master/slave.h"

namespace ravn::test {
namespace {
namespace api_slaves_test {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint32_t kTimeoutUs = 3000;  // 1 ms cycle x tolerance 3

// Lines in the master's trace store that carry `text`, each an error of the
// master; the store is drained.
int lines_with(tagEcatMaster* m, const char* text) {
  const std::vector<TraceLine> lines = drain_trace(m);
  for (const TraceLine& l : lines) {
    if (l.text.find(text) == std::string::npos) continue;
    EXPECT_EQ(l.severity, ECAT_TRACE_SEVERITY_ERROR);
    EXPECT_EQ(l.location, ECAT_TRACE_LOCATION_MASTER);
  }
  return count_lines(lines, text);
}

void trace_everything(tagEcatMaster* m) {
  m->error.traceMode = ECAT_TRACE_MODE_ENABLED;
  m->error.severityMask = 0xFFFF;
  m->error.locationMask = 0xFFFF;
}

// A master with two slaves of its own (records on the stack) whose watch the
// test arms as the cycle would.
class States : public ApiMasterTest {
 protected:
  void SetUp() override {
    ApiMasterTest::SetUp();
    for (tagEcatSlave& s : records_) s.lostCount = 0;
    slaves_[0] = &records_[0];
    slaves_[1] = &records_[1];
    m_->slaves = slaves_;
    m_->slaveCount = 2;
    m_->masterState = ECAT_STATE_OP;
    m_->requestedState = ECAT_STATE_OP;
    configure();
    trace_everything(m_);
  }
  void TearDown() override {
    if (m_ != nullptr) {
      m_->slaves = nullptr;
      m_->slaveCount = 0;
    }
    ApiMasterTest::TearDown();
  }
  // What the cycle stores when it evaluates the slaves' AL status reads now.
  static void evaluate(tagEcatMaster* m, uint8_t first, uint8_t second) {
    const uint64_t now = EcatTimerNsGetCurTimeStampEx();
    m->lastAlStatus[0] = first;
    m->lastAlStatus[1] = second;
    m->alStatusSeen = 1;
    m->alStatusStampUs = static_cast<uint32_t>(now / 1000);
    m->alStatusStampS = static_cast<uint32_t>(now / kSecond);
    m->alStatusStamp = kTimeoutUs;
  }
  void evaluate(uint8_t first, uint8_t second) { evaluate(m_, first, second); }

  osal::ManualClock clock_{5000 * kSecond};
  osal::ScopedClock scoped_{clock_};
  tagEcatSlave records_[2] = {};
  tagEcatSlave* slaves_[2] = {};
};

TEST_F(States, FreshCountsAndStatesComeFromTheLastEvaluation) {
  evaluate(ECAT_STATE_OP, 0);
  uint16_t count = 99;
  uint8_t state = 99;
  EXPECT_EQ(EcatGetActiveSlaveCount(h_, &count), ECAT_S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(EcatGetSlaveState(h_, 0, &state), ECAT_S_OK);
  EXPECT_EQ(state, ECAT_STATE_OP);
  EXPECT_EQ(EcatGetSlaveState(h_, 1, &state), ECAT_S_OK);
  EXPECT_EQ(state, 0u);
  clock_.advance(kTimeoutUs * 1000ull);  // exactly the time-out: still fresh
  EXPECT_EQ(EcatGetActiveSlaveCount(h_, &count), ECAT_S_OK);
  EXPECT_EQ(count, 1u);
  // Unconfigured: a fresh evaluation counts nobody.
  m_->paramFlags = 0;
  EXPECT_EQ(EcatMasterGetActiveSlaveCount(m_, &count), ECAT_S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(lines_with(m_, "Process Cycle Receive Timeout"), 0);
}

// A stall answers 5 with count and state 0, one line per function and stall
// however often asked; a later stall is reported again.
TEST_F(States, AStallIsReportedOncePerStallAndFunction) {
  struct Case {
    uint64_t age_ns;
    uint32_t limit;
  };
  const Case cases[] = {{kTimeoutUs * 1000ull + 1000, kTimeoutUs}, {1801 * kSecond, 1'800'000'000u}};
  for (const Case& c : cases) {
    evaluate(ECAT_STATE_OP, ECAT_STATE_OP);
    clock_.advance(c.age_ns);
    for (int i = 0; i < 3; ++i) {
      uint16_t count = 99;
      uint8_t state = 99;
      EXPECT_EQ(EcatGetActiveSlaveCount(h_, &count), ECAT_S_TIMEOUT);
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(EcatGetSlaveState(h_, 1, &state), ECAT_S_TIMEOUT);
      EXPECT_EQ(state, 0u);
    }
    const std::string active = "[EcatMasterGetActiveSlaveCount]Process Cycle Receive Timeout(>" +
                               std::to_string(c.limit) + " us).";
    const std::string slave = "[EcatMasterGetSlaveState]Process Cycle Receive Timeout(>" + std::to_string(c.limit) +
                              " us).";
    // Drained together: two lines, one per function.
    const std::vector<TraceLine> lines = drain_trace(m_);
    ASSERT_EQ(lines.size(), 2u) << c.limit;
    EXPECT_EQ(m_->error.hitCounters[3], &c == cases ? 1u : 2u) << "the count's counter";
    EXPECT_EQ(m_->error.hitCounters[2], &c == cases ? 1u : 2u) << "the slave state's counter";
    EXPECT_NE(lines[0].text.find(active), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[1].text.find(slave), std::string::npos) << lines[1].text;
    clock_.advance(2 * kSecond);  // the next evaluation falls in another second
  }
  // Cycling again: fresh.
  evaluate(ECAT_STATE_OP, ECAT_STATE_OP);
  uint16_t count = 0;
  EXPECT_EQ(EcatGetActiveSlaveCount(h_, &count), ECAT_S_OK);
  EXPECT_EQ(count, 2u);
}

// Each master remembers its own stall: two masters stalling in the same
// second each report.
TEST_F(States, TwoMastersStallingInTheSameSecondEachReport) {
  void* other = create();
  tagEcatMaster* o = nullptr;
  ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, other, &o), ECAT_S_OK);
  o->masterState = o->requestedState = ECAT_STATE_OP;
  trace_everything(o);
  evaluate(m_, ECAT_STATE_OP, ECAT_STATE_OP);
  evaluate(o, ECAT_STATE_OP, ECAT_STATE_OP);
  clock_.advance(kSecond);
  uint16_t count = 0;
  EXPECT_EQ(EcatMasterGetActiveSlaveCount(m_, &count), ECAT_S_TIMEOUT);
  EXPECT_EQ(EcatMasterGetActiveSlaveCount(o, &count), ECAT_S_TIMEOUT);
  EXPECT_EQ(lines_with(m_, "Process Cycle Receive Timeout"), 1);
  EXPECT_EQ(lines_with(o, "Process Cycle Receive Timeout"), 1);
  EXPECT_EQ(EcatFreeMaster(other), ECAT_S_OK);
}

// Unarmed, or the master at or heading to INIT: the watch is cleared; the
// count is the scan's (0x803A without the master thread), the state the
// slave's own.
TEST_F(States, UnarmedPaths) {
  uint16_t count = 0;
  EXPECT_EQ(EcatGetActiveSlaveCount(h_, &count), ECAT_E_NOT_STARTED);
  m_->processThread.started = 1;
  m_->activeSlaveCount = 7;
  EXPECT_EQ(EcatGetActiveSlaveCount(h_, &count), ECAT_S_OK);
  EXPECT_EQ(count, 7u);

  evaluate(ECAT_STATE_OP, ECAT_STATE_OP);
  m_->requestedState = ECAT_STATE_INIT;
  clock_.advance(10 * kSecond);  // stale, but heading to INIT
  EXPECT_EQ(EcatGetActiveSlaveCount(h_, &count), ECAT_S_OK);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(m_->alStatusSeen, 0u) << "INIT clears the watch";
  m_->requestedState = ECAT_STATE_OP;

  struct Case {
    uint8_t alState, errorIndication;
    uint16_t lostCount;
    uint8_t expected;
  };
  const Case cases[] = {
      {ECAT_STATE_PREOP | 0x10, 1, 0, 0x12},
      {ECAT_STATE_OP, 0, 3, ECAT_STATE_OP},
      {ECAT_STATE_OP, 0, 4, 0},
      {ECAT_STATE_INIT, 0, ECAT_SLAVE_INITIAL_LOST_COUNT, 0},
  };
  for (const Case& c : cases) {
    records_[0].alState = c.alState;
    records_[0].errorIndication = c.errorIndication;
    records_[0].lostCount = c.lostCount;
    uint8_t state = 99;
    EXPECT_EQ(EcatGetSlaveState(h_, 0, &state), ECAT_S_OK);
    EXPECT_EQ(state, c.expected) << int(c.alState) << " lost " << c.lostCount;
  }
  EXPECT_EQ(lines_with(m_, "Process Cycle Receive Timeout"), 0);
}

TEST_F(States, RecordFunctionsCheckTheirArguments) {
  uint16_t count = 0;
  uint8_t state = 0;
  uint32_t status = 0;
  EXPECT_EQ(EcatMasterGetActiveSlaveCount(nullptr, &count), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetActiveSlaveCount(m_, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterGetSlaveState(nullptr, 0, &state), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetSlaveState(m_, 0, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetSlaveState(m_, 2, &state), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetDCStatus(nullptr, &status), ECAT_E_INVALIDARG);
}

TEST_F(States, SlaveRowsAnswerTheirIndexCodes) {
  records_[0].stationAddress = 1001;
  records_[0].inputRange = {16, 0x1'0008};
  records_[0].requestedState = ECAT_STATE_SAFEOP;
  uint16_t a = 0, b = 0;
  uint32_t a32 = 0, b32 = 0;
  uint8_t state = 0;
  EXPECT_EQ(EcatGetSlaveFixAddress(h_, 0, &a), ECAT_S_OK);
  EXPECT_EQ(a, 1001u);
  EXPECT_EQ(EcatGetSlaveFixAddress(h_, 2, &a), ECAT_E_INVALID_SLAVE_INDEX);
  EXPECT_EQ(EcatGetSlavePIInputsInfo(h_, 0, &a, &b), ECAT_S_OK);
  EXPECT_EQ(a, 8u) << "cut to 16 bits";
  EXPECT_EQ(b, 16u);
  EXPECT_EQ(EcatGetSlavePIInputsInfoEx(h_, 0, &a32, &b32), ECAT_S_OK);
  EXPECT_EQ(a32, 0x1'0008u);
  EXPECT_EQ(EcatGetSlavePIOutputsInfo(h_, 0, &a, &b), ECAT_E_SLAVE_PI_REGION);
  EXPECT_EQ(EcatGetSlavePIOutputsInfoEx(h_, 2, &a32, &b32), ECAT_E_INVALID_SLAVE_INDEX);
  EXPECT_EQ(EcatGetSlaveReqState(h_, 0, &state), ECAT_S_OK);
  EXPECT_EQ(state, ECAT_STATE_SAFEOP);
  EXPECT_EQ(EcatGetSlaveReqState(h_, 2, &state), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatClearSlaveStateError(h_, 1), ECAT_S_OK);
  EXPECT_EQ(records_[1].errorClearRequest, 1u);
  EXPECT_EQ(EcatClearSlaveStateError(h_, 2), ECAT_E_INVALIDARG);
  slaves_[1] = nullptr;
  EXPECT_EQ(EcatClearSlaveStateError(h_, 1), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatGetSlaveCount(h_, &a), ECAT_S_OK);
  EXPECT_EQ(a, 2u);
}

// The stored emergencies, oldest first: read without removing, then removed
// as often as the count, then 2 with nothing written.
TEST_F(States, EmergenciesComeOutOldestFirst) {
  const tagEcatEmgMessage stored[] = {
      {0x8110, {1, 2, 3, 4, 5}, 100}, {0x0000, {6, 7, 8, 9, 10}, 200}, {0xFF00, {11, 12, 13, 14, 15}, 300}};
  for (const tagEcatEmgMessage& e : stored) records_[0].emgMessages[records_[0].emgCount++] = e;
  uint16_t count = 0, code = 0;
  uint8_t data[5] = {};
  uint64_t time = 0;
  EXPECT_EQ(EcatGetSlaveEmgMessagesCount(h_, 0, &count), ECAT_S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(EcatGetSlaveEmgMessagesCount(h_, 1, &count), ECAT_S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(EcatGetSlaveNextEmgMessage(h_, 0, 0, &code, data, &time), ECAT_S_OK);
  EXPECT_EQ(code, 0x8110u);
  EXPECT_EQ(EcatGetSlaveEmgMessagesCount(h_, 0, &count), ECAT_S_OK);
  EXPECT_EQ(count, 3u) << "a read without removal keeps it";
  for (const tagEcatEmgMessage& e : stored) {
    ASSERT_EQ(EcatGetSlaveNextEmgMessage(h_, 0, 1, &code, data, &time), ECAT_S_OK);
    EXPECT_EQ(code, e.errorCode);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 5), std::vector<uint8_t>(e.data, e.data + 5));
    EXPECT_EQ(time, e.timeNs);
  }
  code = 0x1234;
  EXPECT_EQ(EcatGetSlaveNextEmgMessage(h_, 0, 1, &code, data, &time), ECAT_S_NO_MORE_ITEMS);
  EXPECT_EQ(code, 0x1234u) << "nothing written";
  EXPECT_EQ(EcatGetSlaveEmgMessagesCount(h_, 0, &count), ECAT_S_OK);
  EXPECT_EQ(count, 0u);
  // The slave index is checked after the handle.
  EXPECT_EQ(EcatGetSlaveEmgMessagesCount(h_, 2, &count), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatGetSlaveNextEmgMessage(h_, 2, 0, &code, data, &time), ECAT_E_INVALIDARG);
  slaves_[1] = nullptr;
  EXPECT_EQ(EcatGetSlaveNextEmgMessage(h_, 1, 0, &code, data, &time), ECAT_S_NO_MORE_ITEMS);
}

// The driver's link report: bit 2 of the bus status and the link state.
struct LinkDriver {
  static inline EcatResult result = ECAT_S_OK;
  static inline uint8_t up = 1;
  static EcatResult get_link_state(void*, uint8_t* out) {
    *out = up;
    return result;
  }
};

TEST_F(States, BusStatusAndLinkStateFollowTheDriver) {
  m_->processThread.started = 1;
  m_->busStatus = 0x10001;
  struct Case {
    bool driver, operation;
    EcatResult result;
    uint8_t up;
    uint32_t status;
    uint8_t link;
  };
  const Case cases[] = {
      {false, false, ECAT_S_OK, 0, 0x10001, 1},          {true, false, ECAT_S_OK, 0, 0x10001, 1},
      {true, true, ECAT_E_FAIL, 0, 0x10001, 1},           {true, true, ECAT_S_OK, 1, 0x10001, 1},
      {true, true, ECAT_S_OK, 0, 0x10005, 0},
  };
  for (const Case& c : cases) {
    driver_.get_link_state = c.operation ? LinkDriver::get_link_state : nullptr;
    LinkDriver::result = c.result;
    LinkDriver::up = c.up;
    m_->driver = c.driver ? &driver_ : nullptr;
    uint32_t status = 0;
    EXPECT_EQ(EcatGetBusStatus(h_, &status), ECAT_S_OK);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(EcatGetLinkState(h_), c.link);
  }
  EXPECT_EQ(EcatGetLinkState(nullptr), 0u);
}

// ---- FoE driver-file slots ------------------------------------------------------

// Runs in a folder of its own: card files are plain names of the working folder.
class DriverFiles : public ApiMasterTest {
 protected:
  void SetUp() override {
    ApiMasterTest::SetUp();
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("ravn_foe_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    FILE* f = std::fopen("card.bin", "wb");
    std::fputs("0123456789", f);
    std::fclose(f);
    connect_fake();
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    ApiMasterTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  ravn::api::MasterRecord* record() { return ravn::api::record_of(m_); }
  std::filesystem::path old_, dir_;
};

TEST_F(DriverFiles, OpenReadWriteCloseThroughTheSlots) {
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(EcatFoEOpen(h_, 0xFFF3, "card.bin", 0, 0), ECAT_S_OK);
  EXPECT_NE(record()->files[3], nullptr);
  uint8_t data[16] = {};
  uint32_t length = 4;
  EXPECT_EQ(EcatFoERead(h_, 0xFFF3, data, &length), ECAT_S_OK);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "0123");
  length = 2;
  EXPECT_EQ(EcatFoEWrite(h_, 0xFFF3, reinterpret_cast<const uint8_t*>("AB"), &length), ECAT_S_OK);
  EXPECT_EQ(length, 2u);

  // Missing length, data or file: 0x8051, the length untouched.
  length = 7;
  EXPECT_EQ(EcatFoEWrite(h_, 0xFFF4, data, &length), ECAT_E_FILE_WRITE);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(EcatFoERead(h_, 0xFFF3, nullptr, &length), ECAT_E_FILE_WRITE);
  EXPECT_EQ(EcatFoERead(h_, 0xFFF3, data, nullptr), ECAT_E_FILE_WRITE);
  EXPECT_EQ(length, 7u);

  // Disconnected: open refused for every address, the rest still works.
  m_->driver = nullptr;
  for (uint16_t address : {uint16_t{0}, uint16_t{5}, uint16_t{0xFFF0}, uint16_t{0xFFF3}})
    EXPECT_EQ(EcatFoEOpen(h_, address, "card.bin", 0, 0), ECAT_E_NOT_CONNECTED) << address;
  length = 4;
  EXPECT_EQ(EcatFoERead(h_, 0xFFF3, data, &length), ECAT_S_OK);
  EXPECT_EQ(EcatFoEClose(h_, 0xFFF3), ECAT_S_OK);
  EXPECT_EQ(EcatFoEClose(h_, 0xFFF3), ECAT_E_FILE_OPEN);
  EXPECT_EQ(record()->files[3], nullptr);
  connect_fake();

  // A refused open empties the slot even after a good one.
  EXPECT_EQ(EcatFoEOpen(h_, 0xFFF0, "card.bin", 0, 0), ECAT_S_OK);
  for (const char* refused : {"../card.bin", "missing.bin", ""}) {
    EXPECT_EQ(EcatFoEOpen(h_, 0xFFF0, refused, 0, 0), ECAT_E_FILE_OPEN) << refused;
    EXPECT_EQ(record()->files[0], nullptr) << refused;
  }
  // Slave addresses go to the slaves' FoE: the open checks the
  // configuration first, the others find no such slave.
  EXPECT_EQ(EcatFoEOpen(h_, 1, "card.bin", 0, 0), ECAT_E_NOT_CONFIGURED);
  EXPECT_EQ(EcatFoEClose(h_, 1), ECAT_E_INVALID_SLAVE_INDEX);
}

// A byte count of 0 is a success with length 0 (a negative one is the frame
// recording's end, on the wire run).
TEST_F(DriverFiles, ReadingPastTheEndAnswersLengthZero) {
  ASSERT_EQ(EcatFoEOpen(h_, 0xFFFF, "card.bin", 0, 0), ECAT_S_OK);
  uint8_t data[32];
  uint32_t length = sizeof data;
  EXPECT_EQ(EcatFoERead(h_, 0xFFFF, data, &length), ECAT_S_OK);
  EXPECT_EQ(length, 10u);
  length = sizeof data;
  EXPECT_EQ(EcatFoERead(h_, 0xFFFF, data, &length), ECAT_S_OK);
  EXPECT_EQ(length, 0u);
}

// The master's destruction closes every open slot (no leak under ASan).
TEST_F(DriverFiles, FreeingTheMasterClosesItsFiles) {
  for (uint16_t address : {uint16_t{0xFFF1}, uint16_t{0xFFF9}})
    ASSERT_EQ(EcatFoEOpen(h_, address, "card.bin", 0, 0), ECAT_S_OK);
  m_->driver = nullptr;
  EXPECT_EQ(EcatFreeMaster(h_), ECAT_S_OK);
  m_ = nullptr;
}

}  // namespace api_slaves_test
}  // namespace
}  // namespace ravn::test
