// The simple start on a segment where it does not wait for a state: the
// times taken from the ENI's Master element, the state written as text, the
// server port, the adapter names; and the simple stop after each.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ravn/master/api.h"
#include "ravn/master/creator.h"
#include "ravn/master/master.h"
#include "ravn/master/simple_start.h"
#include "api_on_segment.h"
#include "../../../rpc/tests/support/wire_client.h"

namespace ravn::test {
namespace {
namespace simple_start_segment_itest {

tagEcatMaster* record_of(void* h) {
  tagEcatMaster* m = nullptr;
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, h, &m), ECAT_S_OK);
  return m;
}

class SimpleStartSegment : public ApiOnSegment {
 protected:
  explicit SimpleStartSegment(std::string eni = kCouplerEni) : ApiOnSegment(std::move(eni)) {}
  // The start's answer; its master is the fixture's to free should a check fail.
  EcatResult start(tagEcatSimpleStart& record) {
    const EcatResult r = EcatSimpleStart(&record);
    hMaster_ = record.hMaster;
    return r;
  }
  // The stop answers 0 and leaves neither field nor master.
  void stop_cleanly(tagEcatSimpleStart& record) {
    void* const freed = record.hMaster;
    EXPECT_EQ(EcatSimpleStop(&record), ECAT_S_OK);
    hMaster_ = record.hMaster;
    EXPECT_EQ(record.hMaster, nullptr);
    EXPECT_EQ(record.hServer, nullptr);
    uint8_t state = 0;
    EXPECT_EQ(EcatGetMasterState(freed, &state), ECAT_E_INVALIDARG) << "no master left";
  }
  tagEcatSimpleStart record_{};
};

TEST_F(SimpleStartSegment, NumericVendorElementsOfTheMasterElement) {
  ASSERT_FALSE(HasFatalFailure());
  std::ifstream in(kCouplerEni);
  std::stringstream text;
  text << in.rdbuf();
  std::string eni = text.str();
  const size_t at = eni.find("<Master>");
  ASSERT_NE(at, std::string::npos);
  eni.insert(at + strlen("<Master>"),
             "<CycleTime>1000</CycleTime><MailboxCycleTime>2000</MailboxCycleTime>"
             "<AutoRecoveryTimeout>100</AutoRecoveryTimeout><InitialMasterState>2</InitialMasterState>");
  dir_.write("numeric.xml", eni);
  const std::string path = dir_.file("numeric.xml");

  record_.adapterName = "ravn0";
  record_.eniPath = path.c_str();
  ASSERT_EQ(start(record_), ECAT_S_OK);
  ASSERT_NE(record_.hMaster, nullptr);
  uint8_t requested = 0;
  ASSERT_EQ(EcatGetMasterReqState(record_.hMaster, &requested), ECAT_S_OK);
  EXPECT_EQ(requested, 2u);
  const tagEcatMaster* m = record_of(record_.hMaster);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->requestedCycleTimeUs, 1000u);
  EXPECT_EQ(m->mailboxCycleTimeUs, 2000u);
  EXPECT_EQ(m->externalCycleTimeNs, 1000000u);
  EXPECT_EQ(m->autoRecoveryTimeoutMs, 100u);
  EXPECT_EQ(record_.cycleTimeUs, 0u) << "the record's times stay the caller's";
  stop_cleanly(record_);
}

// The start serves its master on the port: a client connects while it
// runs, and nothing listens once the stop has deleted the server.
TEST_F(SimpleStartSegment, ServerPortServed) {
  ASSERT_FALSE(HasFatalFailure());
  const uint16_t port = rpctest::fresh_port();
  ASSERT_NE(port, 0);
  record_.adapterName = "ravn0";
  record_.eniPath = kCouplerEni.c_str();
  record_.cycleTimeUs = 1000;
  record_.mailboxCycleTimeUs = 2000;
  record_.autoRecoveryTimeout = 100;
  record_.serverPort = port;
  ASSERT_EQ(start(record_), ECAT_S_OK);
  ASSERT_NE(record_.hMaster, nullptr);
  EXPECT_NE(record_.hServer, nullptr);
  EXPECT_TRUE(rpctest::connects(port)) << "the server listens";
  stop_cleanly(record_);
  EXPECT_FALSE(rpctest::connects(port)) << "the server is gone";
}

// Adapter names of 63 characters or more are passed as none; with both
// given the mode is still redundancy. "ravn0" alone connects (the other
// cases), so each refusal below comes from the names and the mode passed.
TEST_F(SimpleStartSegment, LongAdapterNamesPassedAsNone) {
  ASSERT_FALSE(HasFatalFailure());
  const std::string name63(63, 'r');
  const std::string name62(62, 'r');
  struct Case {
    const char* what;
    const char* adapter;
    const char* second;
    bool noName;  // the connect saw neither name (0x8015)
  };
  const Case cases[] = {
      {"both too long: no name at all", name63.c_str(), name63.c_str(), true},
      {"the second too long: redundancy without a second adapter", "ravn0", name63.c_str(), false},
      {"62 characters are passed on: no such adapter", name62.c_str(), nullptr, false},
  };
  for (const Case& c : cases) {
    tagEcatSimpleStart record{};
    record.adapterName = c.adapter;
    record.secondAdapterName = c.second;
    record.eniPath = kCouplerEni.c_str();
    record.cycleTimeUs = 1000;
    record.mailboxCycleTimeUs = 2000;
    record.autoRecoveryTimeout = 100;
    const EcatResult r = start(record);
    EXPECT_TRUE(ECAT_FAILED(r)) << c.what;
    EXPECT_EQ(r == ECAT_E_INVALIDPOINTER, c.noName) << c.what << ": " << std::hex << r;
    ASSERT_NE(record.hMaster, nullptr) << c.what;
    // The stop runs every step on a master never connected: it answers the
    // last failing step's error, and the master is gone all the same.
    void* const freed = record.hMaster;
    EXPECT_TRUE(ECAT_FAILED(EcatSimpleStop(&record))) << c.what;
    hMaster_ = record.hMaster;
    EXPECT_EQ(record.hMaster, nullptr) << c.what;
    uint8_t state = 0;
    EXPECT_EQ(EcatGetMasterState(freed, &state), ECAT_E_INVALIDARG) << c.what;
  }
}

class SimpleStartExtras : public SimpleStartSegment {
 protected:
  SimpleStartExtras() : SimpleStartSegment(std::string(RAVN_FIXTURES_DIR) + "/eni/extras.xml") {}
};

// extras.xml writes InitialMasterState as "OP": it reads as 0, which the
// state request refuses once the master is made and started.
TEST_F(SimpleStartExtras, StateWrittenAsTextRefusedWithTheMasterMade) {
  ASSERT_FALSE(HasFatalFailure());
  record_.adapterName = "ravn0";
  record_.eniPath = eni_.c_str();
  EXPECT_EQ(start(record_), ECAT_E_INVALIDARG);
  ASSERT_NE(record_.hMaster, nullptr);
  const tagEcatMaster* m = record_of(record_.hMaster);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->requestedCycleTimeUs, 1000u);
  EXPECT_EQ(m->mailboxCycleTimeUs, 2000u);
  EXPECT_EQ(m->autoRecoveryTimeoutMs, 100u);
  stop_cleanly(record_);
}

}  // namespace simple_start_segment_itest
}  // namespace
}  // namespace ravn::test
