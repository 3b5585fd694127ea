// The convenience layer's SoE helpers and its synchronous AoE command against
// the segment's SoE drive and ADS server (the aoe_soe fixture at OP). The
// servers are the oracle: what the helpers wrote is what the slaves hold.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "mailbox/requests_internal.h"
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"
#include "sim/aoe_soe_on_wire.h"

namespace ravn::test {
namespace {
namespace qel_soe_aoe_stest {

using namespace aoe_soe_wire;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kValue = 0x40;  // element flags: the operation data

Bytes pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 5 + seed);
  return v;
}

using QELSoEOnWire = AoESoEOnWire;

TEST_F(QELSoEOnWire, WriteThenReadInFragmentsRefusedReadAndAbort) {
  // 300 bytes do not fit one 128-byte mailbox: they go in fragments both ways.
  const Bytes value = pattern(300, 9);
  ASSERT_EQ(QELMbxSoE_Write(hMaster_, kSlaveS, 0, kValue, 0x8011, value.data(), static_cast<uint32_t>(value.size())),
            ECAT_S_OK);
  EXPECT_EQ(segment_->soe_value(kSlaveS, 0, 0x8011), value);
  Bytes back(400, 0xEE);
  uint32_t size = static_cast<uint32_t>(back.size());
  ASSERT_EQ(QELMbxSoE_Read(hMaster_, kSlaveS, 0, kValue, 0x8011, back.data(), &size), ECAT_S_OK);
  ASSERT_EQ(size, value.size());
  EXPECT_EQ(Bytes(back.begin(), back.begin() + size), value);
  EXPECT_EQ(Bytes(back.begin() + size, back.end()), Bytes(100, 0xEE)) << "nothing past the answer";

  // The drive refuses the IDN: the SoE error comes back, nothing is read.
  segment_->soe_error(kSlaveS, 0, 0x8013, 0x1009);
  Bytes refused(64, 0xEE);
  size = static_cast<uint32_t>(refused.size());
  EXPECT_EQ(QELMbxSoE_Read(hMaster_, kSlaveS, 0, kValue, 0x8013, refused.data(), &size), ECAT_SOE_RESULT_ERROR);
  EXPECT_EQ(refused, Bytes(64, 0xEE));
  EXPECT_TRUE(wait_until([&] { return traced("DriveNo: 0, IDN: 32787 Error bit is set. ErrorCode: 0x1009"); },
                         std::chrono::seconds(10)))
      << "the drive's code";
  segment_->soe_error(kSlaveS, 0, 0x8013, 0);

  // A refused write answers the same error; the drive keeps its value.
  const Bytes mode{2, 0};
  EXPECT_EQ(QELMbxSoE_Write(hMaster_, kSlaveS, 0, kValue, 33, mode.data(), 2), ECAT_SOE_RESULT_ERROR);
  EXPECT_EQ(segment_->soe_value(kSlaveS, 0, 33), (Bytes{0x01, 0x00}));

  EXPECT_EQ(QELMbxSoE_AbortCmd(hMaster_, kSlaveS, 0, kValue, 0x8011), ECAT_S_OK);
  // The abort ends once sent: the drive sees it a moment later.
  EXPECT_TRUE(wait_until([&] {
    const auto seen = segment_->soe_services(kSlaveS);
    return !seen.empty() && seen.back().error && seen.back().idn == 0x8011;
  })) << "the abort reached the drive";
  EXPECT_EQ(segment_->soe_value(kSlaveS, 0, 0x8011), value);
}

// The checks never wait: with nothing there they fail at once. A
// notification the drive pushed is read by the waiting reader.
TEST_F(QELSoEOnWire, ChecksAnswerAtOnceAndANotificationReachesItsReader) {
  auto checks = std::async(std::launch::async, [&] {
    uint8_t data[8] = {}, drive = 0, flags = 0;
    uint16_t error = 0, idn = 0;
    uint32_t size[2] = {sizeof data, sizeof data};
    return std::array<EcatResult, 2>{
        QELMbxSoE_CheckEmergency(hMaster_, kSlaveS, data, &size[0], &drive, &flags, &idn),
        QELMbxSoE_CheckNotifyCmd(hMaster_, kSlaveS, data, &size[1], &drive, &flags, &error, &idn)};
  });
  ASSERT_EQ(checks.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a check waited";
  for (const EcatResult r : checks.get()) EXPECT_EQ(r, ECAT_E_TIMEOUT) << std::hex << r;

  // What the drive pushed, taken by a check or a reader once its telegram has
  // reached the master (until then a reader times out).
  struct Taken {
    uint8_t data[8] = {}, drive = 0xFF, flags = 0;
    uint16_t error = 0, idn = 0;
    uint32_t size = 0;
    EcatResult r = ECAT_E_FAIL;
  };
  const auto take = [&](auto call) {
    Taken t;
    EXPECT_TRUE(wait_until([&] {
      t.size = sizeof t.data;
      t.r = call(t);
      return t.r == ECAT_S_OK;
    })) << std::hex << t.r;
    return t;
  };
  // A check finds it, with the notification's two bytes as its data; a check
  // taken back leaves no reader behind.
  ASSERT_TRUE(segment_->push_soe_notification(kSlaveS, 1, kValue, 0x8013, 0xCAFE));
  const Taken checked = take([&](Taken& t) {
    return QELMbxSoE_CheckNotifyCmd(hMaster_, kSlaveS, t.data, &t.size, &t.drive, &t.flags, &t.error, &t.idn);
  });
  EXPECT_EQ(checked.idn, 0x8013);
  EXPECT_EQ(checked.error, 0xCAFE);
  EXPECT_EQ(checked.size, 2u) << "the notification's bytes, not the buffer";
  EXPECT_EQ(checked.data[0], 0xFE);
  EXPECT_EQ(checked.data[1], 0xCA);
  ASSERT_TRUE(segment_->push_soe_slave_info(kSlaveS, 1, kValue, 0x8014, 0x1234, {1, 2}));
  const Taken emergency = take([&](Taken& t) {
    return QELMbxSoE_CheckEmergency(hMaster_, kSlaveS, t.data, &t.size, &t.drive, &t.flags, &t.idn);
  });
  EXPECT_EQ(emergency.idn, 0x8014);

  ASSERT_TRUE(segment_->push_soe_notification(kSlaveS, 1, kValue, 0x8012, 0xBEEF));
  const Taken read = take([&](Taken& t) {
    return QELMbxSoE_GetNotifyCmd(hMaster_, kSlaveS, t.data, &t.size, &t.drive, &t.flags, &t.error, &t.idn);
  });
  EXPECT_EQ(read.drive, 1);
  EXPECT_EQ(read.flags, kValue);
  EXPECT_EQ(read.idn, 0x8012);
  EXPECT_EQ(read.error, 0xBEEF) << "the notification's two bytes";
  EXPECT_EQ(read.size, 2u);
}

// A reader served after its caller stopped waiting (a check whose wait ended
// just before the telegram came) gives what it got back at its destroy: the
// next reader finds it.
TEST_F(QELSoEOnWire, ANotificationServedToAReaderNobodyTookGoesToTheNext) {
  uint16_t address = 0;
  ASSERT_EQ(QELGetSlaveFixAddress(hMaster_, kSlaveS, &address), ECAT_S_OK);
  tagEcatMailboxRequest* request = nullptr;
  ASSERT_EQ(QELMailboxSoERequestCreate(hMaster_, address, 0, ECAT_SOE_REQUEST_NOTIFICATION, 0, 0, 0, 8, 0, &request),
            ECAT_S_OK);
  ASSERT_EQ(QELMailboxSetTimeout(hMaster_, request, 60000), ECAT_S_OK);
  uint32_t written = 0;
  ASSERT_EQ(QELMailboxWrite(hMaster_, request, nullptr, 0, &written), EcatResult{7}) << "queued";
  EcatResult status = ECAT_S_OK;
  tagEcatMailboxRequest* waited = request;
  ASSERT_EQ(QELMailboxWait(hMaster_, &waited, 0, &status), ECAT_E_TIMEOUT);
  ASSERT_TRUE(segment_->push_soe_notification(kSlaveS, 1, kValue, 0x8015, 0xD00D));
  // Served: its event rose. Seen here and set again, as nobody took it.
  ASSERT_EQ(EcatSyncWaitEvent(request->event, 30'000'000'000ull), ECAT_S_OK) << "the reader was served";
  ASSERT_EQ(EcatSyncSetEvent(request->event), ECAT_S_OK);
  ASSERT_EQ(QELMailboxDestroy(hMaster_, request), ECAT_S_OK);

  uint8_t data[8] = {}, drive = 0, flags = 0;
  uint16_t error = 0, idn = 0;
  uint32_t size = sizeof data;
  EXPECT_TRUE(wait_until([&] {
    size = sizeof data;
    return QELMbxSoE_CheckNotifyCmd(hMaster_, kSlaveS, data, &size, &drive, &flags, &error, &idn) == ECAT_S_OK;
  }));
  EXPECT_EQ(idn, 0x8015);
  EXPECT_EQ(error, 0xD00D);
  EXPECT_EQ(drive, 1);
}

// One synchronous ADS command: the words the slave answered and the result
// word of the command.
struct Ads {
  uint32_t readLength = 0, amsError = 0, adsResult = 0;
  Bytes data;
  EcatResult run(void* hMaster, uint32_t command, uint32_t group, uint32_t offset, Bytes write, uint32_t room,
                 uint32_t timeoutMs = 10000) {
    const auto written = static_cast<uint32_t>(write.size());
    data = std::move(write);
    if (data.size() < room) data.resize(room, 0xEE);
    readLength = room;
    return QELAddAoEObject(hMaster, kSlaveA, &kTarget, kTargetPort, &kSource, kSourcePort, command, group, offset,
                           &readLength, written, data.data(), &amsError, &adsResult, timeoutMs);
  }
  Bytes got() const { return {data.begin(), data.begin() + std::min<size_t>(readLength, data.size())}; }
};

TEST_F(QELSoEOnWire, AddAoEObjectWritesAndReadsAnAdsValue) {
  Ads write;
  ASSERT_EQ(write.run(hMaster_, ECAT_AOE_CMD_WRITE, 0x4020, 0, {0x11, 0x22, 0x33, 0x44}, 0), ECAT_S_OK);
  EXPECT_EQ(segment_->aoe_value(kSlaveA, 0x4020, 0), (Bytes{0x11, 0x22, 0x33, 0x44}));
  Ads read;
  ASSERT_EQ(read.run(hMaster_, ECAT_AOE_CMD_READ, 0x4020, 0, {}, 4), ECAT_S_OK);
  EXPECT_EQ(read.got(), (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(read.adsResult, 0u);

  // The result word carries the command's failure, the slave's words theirs.
  segment_->aoe_fault_next(kSlaveA, {ravnsim::segment::aoe_fault::kind::ads_result, 0x0710});
  Ads refused;
  EXPECT_EQ(refused.run(hMaster_, ECAT_AOE_CMD_READ, 0x4020, 0, {}, 4), ECAT_AOE_RESULT_ADS);
  EXPECT_EQ(refused.adsResult, 0x0710u);
  segment_->aoe_fault_next(kSlaveA, {ravnsim::segment::aoe_fault::kind::ams_error, 0x0745});
  Ads error;
  EXPECT_EQ(error.run(hMaster_, ECAT_AOE_CMD_READ, 0x4020, 0, {}, 4), ECAT_AOE_RESULT_ERROR_CODE);
  EXPECT_EQ(error.amsError, 0x0745u);

  // The wait has no limit of its own: an unanswered command ends by its time-out.
  segment_->aoe_fault_next(kSlaveA, {ravnsim::segment::aoe_fault::kind::no_answer, 0});
  Ads lost;
  EXPECT_EQ(lost.run(hMaster_, ECAT_AOE_CMD_READ, 0x4020, 0, {}, 4, 300), ECAT_E_TIMEOUT);
  Ads next;
  EXPECT_EQ(next.run(hMaster_, ECAT_AOE_CMD_READ, 0x4020, 0, {}, 4), ECAT_S_OK) << "the mailbox goes on serving";
  EXPECT_EQ(next.got(), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

}  // namespace qel_soe_aoe_stest
}  // namespace
}  // namespace ravn::test
