// pcap writer: magic 0xA1B23C4D (nanosecond stamps), version 2.4, link type 1.
#include "ravnsim/segment/pcap.h"

#include <cerrno>
#include <cstring>

namespace ravnsim::segment {

namespace {

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint32_t kSnapLength = 65535;

}  // namespace

bool pcap_writer::open(const std::filesystem::path &path, std::string *error) {
  file_.reset(std::fopen(path.c_str(), "wb"));
  if (!file_) {
    if (error) *error = "cannot create " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  // Written little-endian byte by byte, so the file reads the same everywhere.
  uint8_t header[24] = {};
  put32(header, 0xA1B23C4D);
  header[4] = 2;  // version 2.4
  header[6] = 4;
  put32(header + 16, kSnapLength);
  put32(header + 20, 1);  // Ethernet
  if (std::fwrite(header, sizeof header, 1, file_.get()) != 1 || std::fflush(file_.get()) != 0) {
    if (error) *error = "cannot write " + path.string();
    file_.reset();
    return false;
  }
  return true;
}

bool pcap_writer::write(const uint8_t *frame, size_t length, uint64_t time_ns) {
  if (!file_) return false;
  const auto kept = static_cast<uint32_t>(length < kSnapLength ? length : kSnapLength);
  uint8_t record[16];
  put32(record, static_cast<uint32_t>(time_ns / 1000000000u));
  put32(record + 4, static_cast<uint32_t>(time_ns % 1000000000u));
  put32(record + 8, kept);
  put32(record + 12, static_cast<uint32_t>(length));
  const bool ok = std::fwrite(record, sizeof record, 1, file_.get()) == 1 &&
                  (kept == 0 || std::fwrite(frame, kept, 1, file_.get()) == 1);
  // Flushed per record: a test reads the file while the segment lives.
  return std::fflush(file_.get()) == 0 && ok;
}

void pcap_writer::close() { file_.reset(); }

}  // namespace ravnsim::segment
