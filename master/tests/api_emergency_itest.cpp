// The emergency rows read the store while the mailbox thread appends to it:
// a writer appends under the slaves' lock as the mailbox task does, the
// caller takes the oldest out through the API, and every emergency comes out
// once, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_support.h"
#include "ravn/master/error.h"
#include "ravn/master/slave.h"

namespace ravn::test {
namespace {
namespace api_emergency_itest {

constexpr uint16_t kEmergencies = 2000;

class Emergencies : public ApiMasterTest {
 protected:
  void SetUp() override {
    ApiMasterTest::SetUp();
    record_.lock = m_->locks[ECAT_SLAVES_LOCK];
    slaves_[0] = &record_;
    m_->slaves = slaves_;
    m_->slaveCount = 1;
  }
  void TearDown() override {
    if (m_ != nullptr) {
      m_->slaves = nullptr;
      m_->slaveCount = 0;
    }
    ApiMasterTest::TearDown();
  }
  // One emergency appended as the mailbox task stores it; false while full.
  bool append(uint16_t code) {
    EcatEnterCriticalSection(record_.lock);
    const bool room = record_.emgCount < ECAT_SLAVE_EMG_CAPACITY;
    if (room) {
      tagEcatEmgMessage& m = record_.emgMessages[record_.emgCount++];
      m.errorCode = code;
      m.data[0] = static_cast<uint8_t>(code);
      m.timeNs = code;
    }
    EcatLeaveCriticalSection(record_.lock);
    return room;
  }
  tagEcatSlave record_{};
  tagEcatSlave* slaves_[1] = {};
};

TEST_F(Emergencies, ReadWhileTheMailboxThreadAppends) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint16_t code = 0; code < kEmergencies && !stop.load();)
      if (append(code))
        ++code;
      else
        std::this_thread::yield();
  });
  uint16_t expected = 0;
  bool failed = false;
  while (expected < kEmergencies && !failed) {
    uint16_t code = 0, count = 0;
    uint8_t data[5] = {};
    uint64_t time = 0;
    if (EcatGetSlaveEmgMessagesCount(h_, 0, &count) != ECAT_S_OK || count > ECAT_SLAVE_EMG_CAPACITY) {
      failed = true;
      break;
    }
    const EcatResult r = EcatGetSlaveNextEmgMessage(h_, 0, 1, &code, data, &time);
    if (r == ECAT_S_NO_MORE_ITEMS) {
      std::this_thread::yield();
      continue;
    }
    failed = r != ECAT_S_OK || code != expected || data[0] != static_cast<uint8_t>(expected) || time != expected;
    if (!failed) ++expected;
  }
  stop.store(true);
  writer.join();
  EXPECT_FALSE(failed) << "an emergency lost, doubled or torn at " << expected;
  uint16_t count = 99;
  EXPECT_EQ(EcatGetSlaveEmgMessagesCount(h_, 0, &count), ECAT_S_OK);
  EXPECT_EQ(count, 0u);
}

}  // namespace api_emergency_itest
}  // namespace
}  // namespace ravn::test
