// Outside checks of a recorded capture: capinfos and tshark referee the
// file, and a struct walk checks every record header.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace ravn::test {

// Output and exit status of a shell command; its stderr is dropped.
struct CommandResult {
  std::string out;
  int status = -1;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

inline std::vector<std::string> split_getline(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// The file as long as it is when opened, in one read: a capture the running
// line still writes would otherwise grow as fast as a slow (sanitized) reader
// takes it byte by byte, and the read would never end.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::vector<uint8_t> b(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(b.data()), size);
  b.resize(static_cast<size_t>(in.gcount()));
  return b;
}

inline uint32_t le32_at(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The struct walk: the 24-byte header, then records that tile the file with
// incl_len = orig_len, ns below 10^9, times never going backwards, and the
// port in the last decimal digit. The number of records.
inline size_t check_pcap_records(const std::vector<uint8_t>& b, uint32_t port) {
  EXPECT_GE(b.size(), 24u);
  if (b.size() < 24) return 0;
  const uint8_t header[24] = {0x4D, 0x3C, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0};
  EXPECT_TRUE(std::equal(header, header + 24, b.begin()));
  size_t at = 24;
  size_t records = 0;
  uint64_t previous = 0;
  while (at + 16 <= b.size()) {
    const uint32_t seconds = le32_at(b, at);
    const uint32_t ns = le32_at(b, at + 4);
    const uint32_t incl = le32_at(b, at + 8);
    EXPECT_EQ(incl, le32_at(b, at + 12));
    EXPECT_LT(ns, 1'000'000'000u);
    EXPECT_EQ(ns % 10, port);
    const uint64_t t = uint64_t{seconds} * 1'000'000'000 + ns;
    EXPECT_GE(t + 7, previous) << "record " << records;  // the port digit aside
    previous = t;
    at += 16 + incl;
    ++records;
  }
  EXPECT_EQ(at, b.size()) << "records do not tile the file";
  return records;
}

// capinfos and tshark: nanosecond pcap, Ethernet, snapshot length 262144,
// the packet count, every packet EtherCAT, nothing malformed, no expert
// error, and the port as the last digit of each time stamp.
inline void check_with_tshark(const std::string& path, size_t packets, uint32_t port) {
  // One table row: name, type, encapsulation, snapshot length, its inferred
  // minimum and maximum, packets.
  const CommandResult info = run_command("capinfos -t -E -T -l -c -M '" + path + "'");
  ASSERT_EQ(info.status, 0) << info.out;
  const std::vector<std::string> rows = split_getline(info.out, '\n');
  ASSERT_GE(rows.size(), 2u) << info.out;
  const std::vector<std::string> cells = split_getline(rows[1], '\t');
  ASSERT_EQ(cells.size(), 7u) << info.out;
  EXPECT_EQ(cells[1], "nsecpcap");
  EXPECT_EQ(cells[2], "ether");
  EXPECT_EQ(cells[3], "262144");
  EXPECT_EQ(cells[6], std::to_string(packets));
  const CommandResult fields =
      run_command("tshark -r '" + path + "' -T fields -e frame.time_epoch -e eth.type -e ecat.cmd");
  ASSERT_EQ(fields.status, 0) << fields.out;
  std::istringstream lines(fields.out);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string stamp = line.substr(0, tab);
    EXPECT_EQ(stamp.size() - stamp.find('.'), 10u) << stamp;  // nine decimals
    EXPECT_EQ(stamp.back(), static_cast<char>('0' + port)) << stamp;
    EXPECT_NE(line.find("0x88a4"), std::string::npos) << line;
    EXPECT_NE(line.find('\t', tab + 1), line.size() - 1) << "no EtherCAT datagram: " << line;
  }
  EXPECT_EQ(count, packets);
  const CommandResult bad =
      run_command("tshark -r '" + path + "' -Y '_ws.malformed || _ws.expert.severity >= error' -T fields -e frame.number");
  EXPECT_EQ(bad.status, 0) << bad.out;
  EXPECT_EQ(bad.out, "") << "malformed or expert errors in frames: " << bad.out;
}

}  // namespace ravn::test
