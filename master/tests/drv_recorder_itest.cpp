// The frame recorder and the driver files, behind the scripted network
// driver: the pcap stream, its control records, the streamed ring, the
// linear capture a flush thread writes to a card file, and the file names
// a remote peer may open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "osal/osal_clock.h"
#include "osal/pcap_internal.h"
#include "support/driver_test.h"
#include "support/pcap_check.h"
#include "support/temp_dir.h"

namespace ravn::test {
namespace {
namespace drv_recorder_itest {

// Answers are negative below, because a read or write otherwise returns a byte count of zero or
// more. A refused control record, a read with no capture to stream and a read past the end of a
// finished capture each have their own value, so a test can tell them apart.
constexpr int64_t kWriteRefused = -0x8051;
constexpr int64_t kNoCapture = -0x8052;
constexpr int64_t kComplete = -0x8071;

// The working folder of the card program, for one test.
class ScopedCwd {
 public:
  // The working folder belongs to the whole process, so two of these must be destroyed in reverse
  // order. If getcwd fails, old_ stays empty and the destructor leaves the folder as it is.
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() {
    if (!old_.empty()) {
      EXPECT_EQ(chdir(old_.c_str()), 0);
    }
  }

 private:
  std::string old_;
};

// Fixture with an open driver and an open "wireshark" handle. Tests steer the recorder with
// control(), feed it with send() and take the pcap stream back with read_all().
class Recorder : public DriverTest {
 protected:
  TempDir dir_;
  // Declared after dir_ because it needs its path. Members are destroyed in reverse order, so the
  // process leaves the folder before dir_ goes away.
  ScopedCwd cwd_{dir_.path()};
  tagEcatDriver* drv_ = nullptr;
  tagEcatDriverFile* file_ = nullptr;

  void SetUp() override {
    DriverTest::SetUp();
    drv_ = open_driver();
    ASSERT_NE(drv_, nullptr);
    file_ = EcatDriverFileOpen(drv_, "wireshark", 0, 3);
    ASSERT_NE(file_, nullptr);
  }
  // The handle is closed before the base class tears the driver down. A test that closes it early
  // must set file_ to null, or it is closed twice.
  void TearDown() override {
    if (file_ != nullptr) {
      EXPECT_EQ(EcatDriverFileClose(file_), ECAT_S_OK);
    }
    DriverTest::TearDown();
  }

  // Looked up on each call, since a test may replace drv_ and with it the recorder.
  EcatPcapFile* pcap() { return manager(drv_)->rx.recorder; }
  // Sends the words as one record. An accepted record answers its length in bytes, so one word
  // gives 4 and two give 8.
  int64_t control(std::vector<uint32_t> words) {
    return EcatDriverFileWrite(file_, words.data(), words.size() * 4);
  }
  // Reads until a result of zero or less and hands that result out through last: 0 means still
  // recording with nothing new, a negative value says why there is no more.
  std::vector<uint8_t> read_all(int64_t* last = nullptr) {
    std::vector<uint8_t> out;
    uint8_t buf[1000];
    for (;;) {
      const int64_t n = EcatDriverFileRead(file_, buf, sizeof buf);
      if (n <= 0) {
        if (last != nullptr) *last = n;
        return out;
      }
      out.insert(out.end(), buf, buf + n);
    }
  }
  // The frame is 60 bytes long; with its 16-byte record header it takes 76 bytes of the capture.
  void send(uint8_t index, uint16_t port = 0) {
    const std::vector<uint8_t> f = FakeNetDriver::frame(index);
    EXPECT_EQ(drv_->send_frame(drv_->context, f.data(), static_cast<uint16_t>(f.size()), port), ECAT_S_OK);
  }
};

const uint8_t kFileHeader[24] = {0x4D, 0x3C, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0};

TEST_F(Recorder, ControlRecordsStartStopOrAreRefused) {
  EXPECT_EQ(EcatDriverFileRead(file_, nullptr, 0), kNoCapture);  // nothing started
  struct Row {
    const char* what;
    std::vector<uint32_t> words;
    int64_t result;
    bool capturing;
  };
  // The rows run in order on one recorder, so each starts from the state the row before left. A
  // refused record must leave the running capture alone.
  const Row rows[] = {
      {"size 65 starts", {65}, 4, true},
      {"a 3-byte record", {}, kWriteRefused, true},
      {"above 50 MiB changes nothing", {50u * 1024 * 1024 + 1, 0}, kWriteRefused, true},
      {"{0} stops and answers its length", {0}, 4, false},
      {"size 65536 with the flag clear", {65536, 0}, 8, true},
      {"size 64 stops", {64, 0}, 8, false},
      {"exactly 50 MiB", {50u * 1024 * 1024, 0}, 8, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // An empty word list stands for the 3-byte record, which control() cannot build from whole
    // words.
    const int64_t r = row.words.empty() ? EcatDriverFileWrite(file_, "abc", 3) : control(row.words);
    EXPECT_EQ(r, row.result);
    uint8_t buf[64];
    const int64_t n = EcatDriverFileRead(file_, buf, sizeof buf);
    if (row.capturing) {
      EXPECT_TRUE(n == 24 || n == 0) << n;  // the header once, then nothing new
    } else {
      EXPECT_EQ(n, kNoCapture);
    }
  }
  // Reading at once after a start gives exactly the 24-byte header.
  ASSERT_EQ(control({65, 0}), 8);
  uint8_t buf[100];
  ASSERT_EQ(EcatDriverFileRead(file_, buf, sizeof buf), 24);
  EXPECT_EQ(std::memcmp(buf, kFileHeader, 24), 0);
  EXPECT_EQ(EcatDriverFileRead(file_, buf, sizeof buf), 0);  // recording, nothing new
}

TEST_F(Recorder, AHundredByteBufferKeepsTheHeaderAndNoSixtyByteFrame) {
  // The 24-byte header and one 76-byte record make exactly 100, and the fill must stay below the
  // size, so the first frame ends the capture.
  ASSERT_EQ(control({100}), 4);
  send(0x80);  // 24 + 16 + 60 is not below 100
  EXPECT_FALSE(ecat_pcap_is_recording(pcap()));
  uint8_t buf[200];
  EXPECT_EQ(EcatDriverFileRead(file_, buf, sizeof buf), 24);
  EXPECT_EQ(EcatDriverFileRead(file_, buf, sizeof buf), kComplete);
  EXPECT_EQ(EcatDriverFileRead(file_, buf, sizeof buf), kComplete);  // until the next start
  ASSERT_EQ(control({101}), 4);
  EXPECT_EQ(EcatDriverFileRead(file_, buf, sizeof buf), 24);
}

TEST_F(Recorder, TimeStampsCountFromTheFirstFrameWithThePortInTheLastDigit) {
  ravn::osal::ManualClock clock(5'000'000'000);
  ravn::osal::ScopedClock use(clock);
  ASSERT_EQ(control({4096}), 4);
  send(0x80, 0);
  clock.advance(1'500'000'123);
  send(0x81, 1);
  clock.advance(2'000'000'000);
  // Recorded directly with port 13, whose low three bits are 5. The frame comes 3,500,000,123 ns
  // after the first, and the last digit 3 gives way to the 5: 3 s and 500,000,125 ns.
  ecat_pcap_record(pcap(), FakeNetDriver::frame(0x82).data(), 60, 13);  // port & 7
  const std::vector<uint8_t> b = read_all();
  ASSERT_EQ(b.size(), 24u + 3 * 76);
  struct Row {
    uint32_t seconds, ns;
  };
  const Row expected[] = {{0, 0}, {1, 500'000'121}, {3, 500'000'125}};
  for (size_t i = 0; i < 3; ++i) {
    // Skips the file header and i whole records of 16 + 60 bytes.
    const size_t at = 24 + i * 76;
    EXPECT_EQ(le32_at(b, at), expected[i].seconds) << i;
    EXPECT_EQ(le32_at(b, at + 4), expected[i].ns) << i;
    EXPECT_EQ(le32_at(b, at + 8), 60u);
    EXPECT_EQ(le32_at(b, at + 12), 60u);
    EXPECT_EQ(b[at + 16 + 17], 0x80 + i);  // the frame itself
  }
}

TEST_F(Recorder, AStreamedCaptureReusesReadBytesAndEndsOnlyWhenTheReaderFallsAWholeBufferBehind) {
  ASSERT_EQ(control({1000}), 4);
  std::vector<uint8_t> stream;
  for (int i = 0; i < 100; ++i) {  // 7600 bytes through a 1000-byte buffer
    send(0x80);
    // Five records are 380 bytes, so even with the file header the unread part stays far below
    // 1000.
    if (i % 5 == 4) {
      const std::vector<uint8_t> part = read_all();
      stream.insert(stream.end(), part.begin(), part.end());
    }
  }
  EXPECT_TRUE(ecat_pcap_is_recording(pcap()));
  EXPECT_EQ(check_pcap_records(stream, 0), 100u);
  // Nobody reads: 13 records stay below the 1000 bytes, the 14th ends it.
  for (int i = 0; i < 13; ++i) send(0x80);
  EXPECT_TRUE(ecat_pcap_is_recording(pcap()));
  send(0x80);
  EXPECT_FALSE(ecat_pcap_is_recording(pcap()));
  int64_t last = 0;
  // The 13 records before the overflow, 988 bytes, remain readable after the capture has ended;
  // the file header was read long before.
  const std::vector<uint8_t> rest = read_all(&last);
  EXPECT_EQ(rest.size(), 13u * 76);
  EXPECT_EQ(last, kComplete);
}

TEST_F(Recorder, AFlushThreadWritesEveryRecordedByteToTheCardFile) {
  ASSERT_EQ(control({1 << 20, 1}), 8);  // saved on the card as "test.pcap"
  // 500 records and the header take 38,024 bytes, which fit in the 1 MiB buffer however slowly the
  // flush thread runs.
  for (int i = 0; i < 500; ++i) send(0x80);
  uint8_t buf[64];
  EXPECT_EQ(EcatDriverFileRead(file_, buf, sizeof buf), kNoCapture);  // the card reads it
  ASSERT_EQ(control({0}), 4);  // stop: the flush thread drains before it ends
  EXPECT_EQ(check_pcap_records(read_file(dir_.file("test.pcap")), 0), 500u);
}

TEST_F(Recorder, PortOpenCapturesToTheAdapterFileWithinTheSizeCap) {
  EXPECT_EQ(EcatDriverFileClose(file_), ECAT_S_OK);
  file_ = nullptr;
  struct Row {
    const char* size;
    bool capturing;
  };
  for (const Row& row : {Row{"4096", true}, Row{"52428801", false}, Row{"-1", false}}) {
    SCOPED_TRACE(row.size);
    // Set before open_driver(), as the size decides whether opening the port starts a capture.
    // 52428801 is one byte above 50 MiB.
    ScopedEnv size("KORAX_RECORD_MAX_SIZE", row.size);
    clean();
    fake.install();
    drv_ = open_driver();
    ASSERT_NE(drv_, nullptr);
    EXPECT_EQ(ecat_pcap_is_recording(pcap()), row.capturing);
    if (!row.capturing) continue;
    send(0x80);
    ASSERT_EQ(drv_->close(drv_->context), ECAT_S_OK);  // releases the recorder, file complete
    EXPECT_EQ(check_pcap_records(read_file(dir_.file("ravn0_record.pcap")), 0), 1u);
  }
}

TEST_F(Recorder, OnlyTheCaptureOrAPlainExistingFileOfTheWorkingFolderOpens) {
  dir_.write("card.ini", "abc");
  EXPECT_EQ(EcatDriverFileOpen(nullptr, "wireshark", 0, 3), nullptr);  // no driver
  for (const char* name : {"../card.ini", "/etc/passwd", "sub/card.ini", "a\\b", "", ".", "..", "missing.ini"})
    EXPECT_EQ(EcatDriverFileOpen(drv_, name, 0, 3), nullptr) << name;
  EXPECT_EQ(EcatDriverFileOpen(drv_, std::string(256, 'a').c_str(), 0, 3), nullptr);
  EXPECT_EQ(EcatDriverFileOpen(drv_, nullptr, 0, 3), nullptr);
  tagEcatDriverFile* f = EcatDriverFileOpen(drv_, "card.ini", 0, 3);
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(EcatDriverFileRead(f, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  // The write follows the three bytes just read, so it appends and the file ends as "abcde".
  EXPECT_EQ(EcatDriverFileWrite(f, "de", 2), 2);
  EXPECT_EQ(EcatDriverFileClose(f), ECAT_S_OK);
  const std::vector<uint8_t> content = read_file(dir_.file("card.ini"));
  EXPECT_EQ(std::string(content.begin(), content.end()), "abcde");
  // A null handle.
  EXPECT_EQ(EcatDriverFileClose(nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatDriverFileRead(nullptr, buf, 1), -0x8002);
  EXPECT_EQ(EcatDriverFileWrite(nullptr, buf, 1), -0x8002);
  // A capture file only from a plain name.
  EXPECT_TRUE(ecat_pcap_start(pcap(), 4096, "../up.pcap", 0));
  // The start itself succeeds, but the refused name leaves no flush thread running.
  EXPECT_FALSE(ecat_osal_thread_running(&pcap()->flush));
}

}  // namespace drv_recorder_itest
}  // namespace
}  // namespace ravn::test
