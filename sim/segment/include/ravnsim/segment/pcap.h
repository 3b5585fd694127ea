// Classic pcap files with nanosecond time stamps and Ethernet link type, the
// capture format the stand-ins and their tests share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace ravnsim::segment {

class pcap_writer {
 public:
  // Creates (truncates) the file and writes the file header; false with the
  // reason when it cannot.
  bool open(const std::filesystem::path &path, std::string *error = nullptr);
  bool is_open() const { return file_ != nullptr; }
  // One record at time_ns (nanoseconds since the epoch of the caller's timeline).
  bool write(const uint8_t *frame, size_t length, uint64_t time_ns);
  void close();

 private:
  struct closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, closer> file_;
};

}  // namespace ravnsim::segment
