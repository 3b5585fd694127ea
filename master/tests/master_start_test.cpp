// Connect, disconnect and the cycle-time check without threads: the rules of
// binding the adapter names through the registry, the state after every
// failed connect, and the waits for cycles on a manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osal/osal_clock.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_start.h"
#include "support/library.h"
#include "tests/master_record_support.h"
#include "tests/support/fake_driver.h"

namespace {
namespace master_start_test {

using namespace ravn::test;

// Checks the rules around a start where no master thread has to run: which cycle times are
// accepted, how adapter names are bound and released, which guard answers first, and how long a
// wait lasts. The cycle-time check is called directly with plain numbers. The connect tests use
// two masters of one library, so that they compete for the same names, and a driver whose opens
// can be made to fail. The waits run on a replaced clock, so time passes only when the code
// sleeps.
TEST(CycleTimeCheck, CycleAndMailboxTimesAreCheckedInOrder) {
  struct Case {
    uint32_t cycleUs, mailboxUs;
    uint64_t externalNs, configuredNs;
    EcatResult expected;
    uint64_t cycleNs;
  };
  // With a configured 1,000,000 ns, 500 us fits twice and is accepted, while 300 us leaves a
  // remainder of 100,000 ns and is refused. The pairs 59 and 60 mark the lower cycle limit, and a
  // mailbox time equal to the cycle time is still allowed.
  const std::vector<Case> cases = {
      {0, 10000, 0, 1'000'000, 0x8040, 0},                  // cycle 0 needs the external time
      {0, 10000, 2'000'000, 0, 0x8040, 0},                  // ... and the configured one
      {0, 10000, 2'000'000, 1'000'000, ECAT_S_OK, 1'000'000},  // the configured one wins
      {500, 10000, 0, 1'000'000, ECAT_S_OK, 500'000},       // a whole divisor of the configured time
      {300, 10000, 0, 1'000'000, 0x8040, 0},
      {59, 10000, 0, 0, 0x8040, 0},
      {60, 10000, 0, 0, ECAT_S_OK, 60'000},
      {1'000'001, 2'000'000, 0, 0, 0x8040, 0},
      {1000, 999, 0, 0, 0x8040, 0},                         // mailbox below 1 ms
      {1000, 2'000'001, 0, 0, 0x8040, 0},
      {4000, 3000, 0, 0, 0x8040, 0},                        // mailbox below the cycle
      {4000, 4000, 0, 0, ECAT_S_OK, 4'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cycleUs) + "/" + std::to_string(c.mailboxUs) + "/" + std::to_string(c.externalNs) +
                 "/" + std::to_string(c.configuredNs));
    // A refused case expects 0 here, so a failing check must not leave a partly computed cycle
    // time behind.
    uint64_t cycleNs = 0;
    uint32_t mailboxUs = 0;
    EXPECT_EQ(EcatMasterCheckCycleTime(c.cycleUs, c.mailboxUs, c.externalNs, c.configuredNs, &cycleNs, &mailboxUs),
              c.expected);
    EXPECT_EQ(cycleNs, c.cycleNs);
    if (c.expected == ECAT_S_OK) {
      EXPECT_EQ(mailboxUs, c.mailboxUs);
    }
  }
  uint64_t ns = 0;
  EXPECT_EQ(EcatMasterCheckCycleTime(1000, 1000, 0, 0, &ns, nullptr), ECAT_E_INVALIDPOINTER);
}

// Widens byte by byte, which is right only for plain ASCII names.
std::u16string u16(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }
// The pointer is valid only as long as the string it was taken from.
const uint16_t* w(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

// A fake driver whose open can be made to fail per port.
struct OpenScript {
  FakeDriver fake{FakeDriver::Mode::Inline, echo_responder([](uint8_t) { return uint16_t{1}; })};
  // A copy, so that open and close can be replaced without changing the fake's own table. It is
  // declared after the fake because its initializer reads from it.
  tagEcatDriver table = *fake.table();
  EcatResult failPort[2] = {ECAT_S_OK, ECAT_S_OK};
  // Holds only ports whose open succeeded, in the order of the calls.
  std::vector<uint16_t> opened;
  int closes = 0;
  // The table takes plain function pointers, so its lambdas cannot capture the object and reach it
  // through this pointer. The newest OpenScript receives the calls of all tables.
  static OpenScript* self;
  OpenScript() {
    self = this;
    table.open = [](void*, const uint16_t*, uint16_t port) -> EcatResult {
      // A refused port returns before it is recorded and so does not appear in the list of opened
      // ports.
      if (self->failPort[port & 1] != ECAT_S_OK) return self->failPort[port & 1];
      self->opened.push_back(port);
      return ECAT_S_OK;
    };
    table.close = [](void*) -> EcatResult {
      ++self->closes;
      return ECAT_S_OK;
    };
  }
};
OpenScript* OpenScript::self = nullptr;

class Connect : public LibraryTest {
 protected:
  void SetUp() override {
    // Two sections give two masters that share one registry of adapter names.
    init("[QELMaster]\n[Line2]\n");
    a_ = create("QELMaster", &ma_);
    b_ = create("Line2", &mb_);
    ASSERT_NE(ma_, nullptr);
    ASSERT_NE(mb_, nullptr);
  }
  void* a_ = nullptr;
  void* b_ = nullptr;
  tagEcatMaster* ma_ = nullptr;
  tagEcatMaster* mb_ = nullptr;
};

TEST_F(Connect, ANameBoundByAnotherMasterLeavesTheMasterNotConnected) {
  OpenScript driver;
  const std::u16string name = u16("ravn0");
  ASSERT_EQ(EcatMasterConnect(ma_, 0, w(name), nullptr, &driver.table), ECAT_S_OK);
  EXPECT_STREQ(ma_->adapterName, "NIC:ravn0");
  EXPECT_EQ(EcatMasterIsConnected(ma_), 1u);
  // A master that is already connected gets 0x8009, whereas a name held by another master gives
  // ECAT_E_BUSY below.
  EXPECT_EQ(EcatMasterConnect(ma_, 0, w(name), nullptr, &driver.table), 0x8009u);

  EXPECT_EQ(EcatMasterConnect(mb_, 0, w(name), nullptr, &driver.table), ECAT_E_BUSY);
  EXPECT_EQ(EcatMasterIsConnected(mb_), 0u) << "its driver slot is empty again";
  EXPECT_EQ(mb_->driver, nullptr);
  // After the refused connect an update answers as on a master that was never connected.
  EXPECT_EQ(EcatMasterUpdate(mb_), 0x8008u);

  EXPECT_EQ(EcatMasterDisconnect(ma_), ECAT_S_OK);
  EXPECT_EQ(EcatMasterIsConnected(ma_), 0u);
  EXPECT_EQ(ma_->adapterName[0], '\0');
  EXPECT_EQ(EcatMasterConnect(mb_, 0, w(name), nullptr, &driver.table), ECAT_S_OK) << "the name was released";
  EXPECT_EQ(EcatMasterDisconnect(mb_), ECAT_S_OK);
}

TEST_F(Connect, EveryFailedOpenUnbindsWhatWasBoundAndClearsTheDriver) {
  struct Case {
    const char* name;
    uint32_t mode;
    EcatResult failFirst, failSecond;
    int closes;
  };
  // When the first port fails nothing is open yet, so no close is due. When the second fails the
  // first is already open and must be closed once.
  const std::vector<Case> cases = {
      {"first port", 0, 0x8010, ECAT_S_OK, 0},
      {"second port", 1, ECAT_S_OK, 0x8010, 1},
  };
  const std::u16string first = u16("ravn0");
  const std::u16string second = u16("ravn1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenScript driver;
    driver.failPort[0] = c.failFirst;
    driver.failPort[1] = c.failSecond;
    EXPECT_EQ(EcatMasterConnect(ma_, c.mode, w(first), w(second), &driver.table), 0x8010u);
    EXPECT_EQ(EcatMasterIsConnected(ma_), 0u);
    EXPECT_EQ(driver.closes, c.closes);
    // Also 0 in the case that asked for mode 1, since the connect did not succeed.
    EXPECT_EQ(ma_->redundancy, 0u);
    // Both names are free for the other master.
    OpenScript other;
    // Creating the second script redirected the callbacks to it, so the close count of the first
    // had to be checked before this point. Mode 1 needs both names, so a name still bound would
    // make this connect fail.
    ASSERT_EQ(EcatMasterConnect(mb_, 1, w(first), w(second), &other.table), ECAT_S_OK);
    EXPECT_EQ(mb_->redundancy, 1u);
    EXPECT_EQ(other.opened, (std::vector<uint16_t>{0, 1}));
    EXPECT_STREQ(mb_->secondAdapterName, "NIC:ravn1");
    // Releases both names for the next case, which binds them to the first master again.
    EXPECT_EQ(EcatMasterDisconnect(mb_), ECAT_S_OK);
  }
}

TEST_F(Connect, ConnectAndDisconnectGuards) {
  OpenScript driver;
  EXPECT_EQ(EcatMasterConnect(ma_, 0, nullptr, nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(EcatMasterConnect(ma_, 0, nullptr, nullptr, &driver.table), ECAT_S_OK);
  EXPECT_STREQ(ma_->adapterName, "NIC:") << "a null name binds the prefix alone";
  // A connection is enough for a stop to succeed; after the disconnect below the same call gives
  // 0x8008.
  EXPECT_EQ(EcatMasterStop(ma_), ECAT_S_OK) << "connected, never started";
  EXPECT_EQ(EcatMasterDisconnect(ma_), ECAT_S_OK);
  EXPECT_EQ(driver.closes, 1);
  EXPECT_EQ(EcatMasterStop(ma_), 0x8008u);
  EXPECT_EQ(EcatMasterIsConnected(nullptr), 0u);
}

// Each step removes just the obstacle that answered last, so the codes show the order of the
// guards: connection, configuration, image size, cycle time.
TEST_F(Connect, StartGuardsAnswerBeforeAnyThreadStarts) {
  OpenScript driver;
  EXPECT_EQ(EcatMasterStart(ma_, 1000, 10000, 0), 0x8008u);
  // The temporary string lives until the end of the full expression, so the pointer holds during
  // the call.
  ASSERT_EQ(EcatMasterConnect(ma_, 0, w(u16("ravn0")), nullptr, &driver.table), ECAT_S_OK);
  EXPECT_EQ(EcatMasterStart(ma_, 1000, 10000, 0), 0x8007u) << "nothing configured";
  ma_->paramFlags = ECAT_MASTER_PARAM_NAME;
  EXPECT_TRUE(EcatProcessImageCreateProcessImage(&ma_->processImage, 16, 16));
  // One byte above 8 * 1024 = 8192. Only the field is changed, not the memory behind it, so it is
  // set back before the image is used further.
  ma_->processImage.outputSize = 8193;  // as a configuration past the limit leaves it
  // This master does not come from make_master, so tracing has to be switched on before the
  // message can be stored.
  ma_->error.traceMode = ECAT_TRACE_MODE_ENABLED;
  ma_->error.severityMask = 0xFFFF;
  ma_->error.locationMask = 0xFFFF;
  EXPECT_EQ(EcatMasterStart(ma_, 1000, 10000, 0), 0x850Au);
  EXPECT_TRUE(has_line(trace_lines(ma_), ECAT_TRACE_SEVERITY_ERROR,
                       "Process frame max too big > 8 * 1024, input size:16, output size: 8193"));
  ma_->processImage.outputSize = 16;
  EXPECT_EQ(EcatMasterStart(ma_, 0, 10000, 0), 0x8040u) << "cycle 0 without an external cycle time";
  // A start refused at the cycle time therefore leaves an allocation behind, which the stop below
  // has to free although no thread ever ran.
  EXPECT_NE(ma_->mailboxRequests, nullptr) << "the request array is made before the check";
  EXPECT_EQ(EcatMasterStop(ma_), ECAT_S_OK);
  EXPECT_EQ(ma_->mailboxRequests, nullptr) << "stop of a never started master frees it";
  EXPECT_EQ(ma_->processThread.context, nullptr);
  EXPECT_EQ(EcatMasterDisconnect(ma_), ECAT_S_OK);
}

TEST(CycleWait, WaitsEndWithTheCounterOrAfterTheTimeOut) {
  ravn::osal::ManualClock clock;
  ravn::osal::ScopedClock scoped(clock);
  MasterPtr master = make_master();
  // Waiting for no cycles is fulfilled at once, even with a time-out of 0.
  EXPECT_EQ(EcatMasterWaitForNCycle(master.get(), 0, 0), ECAT_S_OK);
  const uint64_t before = clock.monotonic_ns();
  EXPECT_EQ(EcatMasterWaitForNCycle(master.get(), 1'000'000'000, 2), ECAT_E_TIMEOUT);
  const uint64_t slept = clock.monotonic_ns() - before;
  EXPECT_GE(slept, 1'000'000'000u);
  // 1 s holds 5000 sleeps of 200 us; one more makes 5001 * 200,000 = 1,000,200,000 ns.
  EXPECT_LE(slept, 1'000'200'000u) << "at most time-out / 200 us + 1 sleeps";
  master->cycleCounter = 7;
  // Seven finished cycles do not count: the wait asks for one beyond the current counter, and
  // nobody runs it.
  EXPECT_EQ(EcatMasterWaitForNextCycle(master.get(), 0), ECAT_E_TIMEOUT);
}

// A loaded machine: every 200 us sleep takes longer. The bound is time, so
// the wait ends within one oversleep of it, however few sleeps fit.
class OversleepingClock final : public ravn::osal::Clock {
 public:
  OversleepingClock(ravn::osal::ManualClock& base, uint64_t extra_ns) : base_(base), extra_(extra_ns) {}
  uint64_t monotonic_ns() override { return base_.monotonic_ns(); }
  // Moves the base clock by the requested time plus the overrun, and monotonic_ns reads the same
  // base, so the waiting code sees the delay.
  void sleep_ns(uint64_t ns) override { base_.advance(ns + extra_); }

 private:
  ravn::osal::ManualClock& base_;
  uint64_t extra_;
};

TEST(CycleWait, BoundIsTimeEvenWhenEverySleepOverruns) {
  // With 800 us extra each 200 us sleep lasts 1 ms. Counting 300 ms / 200 us = 1500 sleeps would
  // take 1.5 s, while a bound on time ends after 301 sleeps.
  struct Case {
    uint64_t extra_ns, timeout_ns;
  } const cases[] = {{800'000, 300'000'000}, {1'500'000, 1'000'000'000}, {50'000'000, 1'000'000'000}};
  MasterPtr master = make_master();
  for (const Case& c : cases) {
    ravn::osal::ManualClock base;
    OversleepingClock clock(base, c.extra_ns);
    // Declared last and so undone first, before the clock it installed is destroyed.
    ravn::osal::ScopedClock scoped(clock);
    const uint64_t before = base.monotonic_ns();
    EXPECT_EQ(EcatMasterWaitForNCycle(master.get(), c.timeout_ns, 3), ECAT_E_TIMEOUT);
    const uint64_t took = base.monotonic_ns() - before;
    // Strictly more: 300 sleeps of 1 ms reach exactly 300 ms, which does not end the wait yet. The
    // 301st gives 301 ms, just the upper bound of 300 + 0.2 + 0.8.
    EXPECT_GT(took, c.timeout_ns) << c.extra_ns;
    EXPECT_LE(took, c.timeout_ns + 200'000 + c.extra_ns) << c.extra_ns;
  }
}

}  // namespace master_start_test
}  // namespace
