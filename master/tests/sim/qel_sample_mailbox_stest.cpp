// The sample helpers' mailbox calls on a segment: SDO transfers and the
// object-dictionary walk on coe_dc.xml's CoE slave, and a file through the
// FoE server of foe_voe.json's slave and back.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "api_on_segment.h"
#include "ravn/master/error.h"
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace ravn::test {
namespace {
namespace qel_sample_mailbox_stest {

// Drives the sample helpers' mailbox calls against a simulated slave and checks each result twice
// where it can: by reading back through the master, and by looking at what the simulated slave
// itself holds. Both fixtures bring the master only to PREOP, where mailbox traffic starts to
// work. That state may not be reached when a test body begins, so the first mailbox call in most
// tests is retried, and later ones are made once and rely on it.
constexpr uint16_t kCoESlave = 1;
constexpr uint8_t kPreop = 2;
constexpr uint32_t kTimeoutMs = 5000;

class QELSampleCoE : public ApiOnSegment {
 protected:
  QELSampleCoE() : ApiOnSegment(std::string(RAVN_FIXTURES_DIR) + "/eni/coe_dc.xml") {}
  void SetUp() override {
    ApiOnSegment::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this check keeps
    // start_in from running on a half-built fixture.
    if (!HasFatalFailure()) start_in(kPreop, 2000);
  }
  // The slave's mailbox opens with its PREOP: until then a request is refused.
  EcatResult upload(uint16_t index, uint8_t sub, std::vector<uint8_t>& out, uint8_t completeAccess = 0) {
    uint32_t length = 0;
    EcatResult r = ECAT_E_FAIL;
    // Only the wrong-state answer is retried; any other result, success or error, ends the polling
    // and is returned. The length is cleared on each try so that nothing carries over from a
    // refused one.
    eventually([&] {
      length = 0;
      r = EcatCoeSDOUpload(hMaster_, kCoESlave, index, sub, completeAccess, &length, out.data(),
                           static_cast<uint32_t>(out.size()), kTimeoutMs);
      return r != ECAT_E_INVALID_SLAVE_STATE;
    });
    // On entry the size of out is the room offered; afterwards it is the length reported, so
    // callers can compare whole vectors.
    out.resize(length);
    return r;
  }
};

TEST_F(QELSampleCoE, UploadReadsTheVendorIdAndADownloadReadsBack) {
  std::vector<uint8_t> vendor(4);
  ASSERT_EQ(upload(0x1018, 1, vendor), ECAT_S_OK);
  // Low byte first: these bytes are the 32-bit value 0x00000A5A.
  EXPECT_EQ(vendor, (std::vector<uint8_t>{0x5a, 0x0a, 0, 0}));

  std::vector<uint8_t> record(16);
  ASSERT_EQ(upload(0x1018, 1, record, 1), ECAT_S_OK) << "complete access";
  // Fatal, because the next line takes four bytes from the front and needs them to exist.
  ASSERT_EQ(record.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4), vendor);

  uint8_t assigned[] = {0x01, 0x16};
  ASSERT_EQ(EcatCoeSDODownload(hMaster_, kCoESlave, 0x1C12, 1, 0, sizeof assigned, assigned, sizeof assigned,
                               kTimeoutMs),
            ECAT_S_OK);
  std::vector<uint8_t> back(2);
  ASSERT_EQ(upload(0x1C12, 1, back), ECAT_S_OK);
  EXPECT_EQ(back, (std::vector<uint8_t>{0x01, 0x16}));
  // Asks the simulated slave directly, so a master that merely echoed its own copy would not pass.
  // A missing value becomes an empty vector and fails the comparison.
  EXPECT_EQ(segment_->coe_value(kCoESlave, 0x1C12, 1).value_or(std::vector<uint8_t>{}), back);

  std::vector<uint8_t> none(4);
  uint32_t length = 0;
  EXPECT_NE(QELMbxCoE_SDOUpload(hMaster_, kCoESlave, 0x5555, 1, 0, &length, none.data(), 4, kTimeoutMs), ECAT_S_OK)
      << "an object the slave does not have";
}

// The master's trace lines, for a failure's message.
std::string trace(void* hMaster) {
  std::string out;
  char line[256];
  uint16_t severity = 0, location = 0;
  uint32_t length = 0;
  // Each call fetches one line until a call no longer succeeds. The reported length is capped at
  // the 255 bytes offered: a 300-byte line would give 255 characters.
  while (EcatGetLastError(hMaster, &severity, &location, line, sizeof line - 1, &length) == ECAT_S_OK)
    out += std::string(line, length < sizeof line - 1 ? length : sizeof line - 1) + "\n";
  return out;
}

TEST_F(QELSampleCoE, DictionaryWalkRunsToTheEnd) {
  uint32_t check = 0;
  // Tracing is set up before the walk so that a failed expectation has lines to show; trace() runs
  // only when its expectation fails.
  ASSERT_EQ(EcatSetTraceCategories(hMaster_, 0xFFFF, 0xFFFF), ECAT_S_OK);
  ASSERT_EQ(EcatSetMaxTraceCount(hMaster_, 1000), ECAT_S_OK);
  ASSERT_EQ(EcatSetTraceMode(hMaster_, 1, &check), ECAT_S_OK);
  std::vector<uint8_t> vendor(4);
  ASSERT_EQ(upload(0x1018, 1, vendor), ECAT_S_OK) << "the mailbox is open";
  // A dictionary with objects to walk, each with its entries.
  tagEcatSlaveOD* od = nullptr;
  ASSERT_EQ(QELSlaveODCreateObject(hMaster_, kCoESlave, 1, &od), ECAT_S_OK);
  uint16_t objects = 0;
  // Non-fatal checks from here on, so that the object is still destroyed when one fails.
  EXPECT_EQ(QELSlaveODGetObjectIndexesLen(hMaster_, od, &objects, kTimeoutMs), ECAT_S_OK);
  EXPECT_GT(objects, 3u);
  EXPECT_EQ(QELSlaveODDestroyObject(hMaster_, od), ECAT_S_OK);
  EXPECT_EQ(QELMbxCoE_GetSDOInfo(hMaster_, kCoESlave, 1, kTimeoutMs), ECAT_S_OK) << trace(hMaster_);
  EXPECT_EQ(QELMbxCoE_PrintODInfo(hMaster_, kCoESlave, 1, kTimeoutMs), ECAT_S_OK) << trace(hMaster_);
  // Starts nonzero so that calls which leave it untouched cannot satisfy the final check for zero.
  uint16_t count = 0xFFFF;
  EXPECT_EQ(QELMbxEmg_GetMessagesCount(hMaster_, kCoESlave, &count), ECAT_S_OK);
  EXPECT_EQ(QELMbxEmg_PrintMessages(hMaster_, kCoESlave), ECAT_S_OK);
  EXPECT_EQ(QELMbxEmg_GetMessagesCount(hMaster_, kCoESlave, &count), ECAT_S_OK);
  EXPECT_EQ(count, 0u) << "the messages were taken";
}

// The two SoE checks only test for what came: neither waits, also when
// nothing ever comes (this slave has no SoE at all).
TEST_F(QELSampleCoE, SoEChecksAnswerAtOnce) {
  auto checks = std::async(std::launch::async, [&] {
    uint8_t data[8] = {}, drive = 0, flags = 0;
    uint16_t error = 0, idn = 0;
    uint32_t size = sizeof data;
    const EcatResult emergency = QELMbxSoE_CheckEmergency(hMaster_, kCoESlave, data, &size, &drive, &flags, &idn);
    // The size is both input and output, so the full room is set again for the second check.
    size = sizeof data;
    const EcatResult notify =
        QELMbxSoE_CheckNotifyCmd(hMaster_, kCoESlave, data, &size, &drive, &flags, &error, &idn);
    return std::make_pair(emergency, notify);
  });
  ASSERT_EQ(checks.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto [emergency, notify] = checks.get();
  EXPECT_TRUE(ECAT_FAILED(emergency)) << std::hex << emergency;
  EXPECT_TRUE(ECAT_FAILED(notify)) << std::hex << notify;
}

// foe_voe.json's slaves (the ENI-derived segment has no FoE server).
class QELSampleFoE : public ApiOnSegment {
 protected:
  QELSampleFoE() : ApiOnSegment(std::string(RAVN_FIXTURES_DIR) + "/eni/foe_voe.xml") {}
  void SetUp() override {
    // Skips ApiOnSegment::SetUp on purpose and repeats its kind of work here with a segment loaded
    // from JSON. The segment must exist before the core that is started on it.
    R5DriverTest::SetUp();
    std::string error;
    segment_ = ravnsim::segment::segment::from_json_file(std::string(RAVN_FIXTURES_DIR) + "/slaves/foe_voe.json",
                                                         &error);
    ASSERT_TRUE(segment_) << error;
    start_core_in_process(*segment_, mem_, r5_, link_);
    if (!HasFatalFailure()) start_in(kPreop, 2000);
  }
};

std::vector<uint8_t> slurp(const std::string& path) {
  // A file that cannot be opened gives an empty vector, which then fails the caller's comparison.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(QELSampleFoE, AFileWrittenToTheSlaveReadsBackTheSame) {
  constexpr uint16_t kSlave = 1;
  std::vector<uint8_t> data(3000);
  // The pattern repeats only after 256 bytes (3, 10, 17, ...; index 37 wraps to 6), so lost or
  // shifted data shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string local = dir_.file("out.bin");
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // sent.
  std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());

  EcatResult r = ECAT_E_FAIL;
  // The slave's mailbox opens with its PREOP.
  ASSERT_TRUE(eventually([&] { return (r = QELMbxFoE_Write(hMaster_, kSlave, local.c_str(), "qel.bin")) == 0; }))
      << std::hex << r;
  // Checked before the read back, so that matching errors in both directions cannot cancel out.
  EXPECT_EQ(segment_->foe_file(kSlave, "qel.bin").value_or(std::vector<uint8_t>{}), data);
  const std::string back = dir_.file("back.bin");
  ASSERT_EQ(QELMbxFoE_Read(hMaster_, kSlave, back.c_str(), "qel.bin"), ECAT_S_OK);
  EXPECT_EQ(slurp(back), data);
  EXPECT_EQ(QELMbxFoE_Read(hMaster_, kSlave, dir_.file("none.bin").c_str(), "absent.bin"), ECAT_E_FAIL);
}

}  // namespace qel_sample_mailbox_stest
}  // namespace
}  // namespace ravn::test
