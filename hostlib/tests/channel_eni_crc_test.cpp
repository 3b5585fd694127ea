// The "<CRC>" text of an ENI file: found wherever the reads happen to cut the
// file, refused when it does not fit the caller's buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ravn/api_ecat.h"

namespace {
namespace channel_eni_crc_test {

// Files of this process, removed when it ends: nothing is left in the shared folder.
struct made_files {
  std::vector<std::string> paths;
  ~made_files() {
    for (const std::string &path : paths) std::remove(path.c_str());
  }
};

std::string write_temp(const std::string &text) {
  static made_files made;
  static int n = 0;
  // The pid keeps parallel runs (other build folders, other cases) apart.
  const std::string path = ::testing::TempDir() + "/crc_" + std::to_string(getpid()) + "_" +
                           std::to_string(n++) + ".xml";
  std::ofstream(path, std::ios::binary) << text;
  made.paths.push_back(path);
  return path;
}

struct row {
  const char *why;
  std::string text;
  uint32_t capacity;
  int status;
  std::string crc;
};

TEST(EniFileCrc, FoundAcrossReadBlocksAndBounded) {
  // Reads are capacity + 21 bytes; with capacity 8 the tags below sit across
  // the first block's end (29 bytes).
  const std::string head27(27, 'x'), head20(20, 'x');
  const row rows[] = {
      {"plain", "<a><CRC>0123</CRC></a>", 8, 0, "0123"},
      {"start tag across two reads", head27 + "<CRC>ABCD</CRC>", 8, 0, "ABCD"},
      {"end tag across two reads", head20 + "<CRC>AB</CRC>" + std::string(40, 'y'), 8, 0, "AB"},
      {"text across many reads", "<CRC>" + std::string(200, 'Z') + "</CRC>", 201, 0,
       std::string(200, 'Z')},
      {"text one short of the capacity", "<CRC>1234567</CRC>", 8, 0, "1234567"},
      // No room left for the terminator: refused like a longer text.
      {"text exactly the capacity", "<CRC>12345678</CRC>", 8, -1, ""},
      {"four characters, capacity 4", "<CRC>1234</CRC>", 4, -1, ""},
      {"three characters, capacity 4", "<CRC>123</CRC>", 4, 0, "123"},
      {"text longer than the capacity", "<CRC>123456789</CRC>", 8, -1, ""},
      {"no start tag", std::string(100, 'x'), 8, -1, ""},
      {"no end tag", "<CRC>1234", 8, -1, ""},
      {"empty file", "", 8, -1, ""},
      {"empty text", "<CRC></CRC>", 8, 0, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.why);
    const std::string path = write_temp(r.text);
    std::string buffer(r.capacity + 1, '#');
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(__GetEniFileCRC(path.c_str(), buffer.data(), r.capacity), r.status);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (r.status == 0) {
      EXPECT_EQ(buffer.substr(0, r.crc.size()), r.crc);
      // The rest of the caller's capacity is cleared, nothing past it touched.
      // The text ends in a terminator within the capacity.
      ASSERT_LT(r.crc.size(), r.capacity);
      for (size_t i = r.crc.size(); i < r.capacity; ++i) EXPECT_EQ(buffer[i], '\0') << i;
      EXPECT_EQ(buffer[r.capacity], '#');
      EXPECT_TRUE(out.empty()) << out;
    } else {
      EXPECT_NE(out.find("can't found the head string(2)"), std::string::npos) << out;
    }
  }
}

TEST(EniFileCrc, MessagesOfTheFailures) {
  char buf[8];
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(__GetEniFileCRC("/nonexistent/dir/eni.xml", buf, sizeof buf), -1);
  EXPECT_EQ(__GetEniFileCRC(nullptr, buf, sizeof buf), -1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("file isn't exist."), std::string::npos);

  const struct {
    std::string text;
    const char *message;
  } rows[] = {
      {std::string(50, 'x'), "buffSize is smaller than head string."},
      {"<CRC>12", "can't found the end string in read buff."},
      {"<CRC>0123456789</CRC>", "buffSize is smaller than target string."},
  };
  for (const auto &r : rows) {
    const std::string path = write_temp(r.text);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(__GetEniFileCRC(path.c_str(), buf, sizeof buf), -1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(r.message), std::string::npos)
        << r.message;
  }
  const std::string ok = write_temp("<CRC>1</CRC>");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(__GetEniFileCRC(ok.c_str(), nullptr, 8), -1);
  EXPECT_EQ(__GetEniFileCRC(ok.c_str(), buf, 0), -1);
  ::testing::internal::GetCapturedStdout();
}

}  // namespace channel_eni_crc_test
}  // namespace
