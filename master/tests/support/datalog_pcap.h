// Turns the raw data-log slots the master wrote into a pcap file (the
// segment's writer), so tshark can judge the logged frames.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "ravn/master/frame_logger.h"
#include "ravnsim/segment/pcap.h"

namespace ravn::test {

// Writes every written slot (time not 0) in buffer order; answers the
// number of frames written, or -1 when a slot's length is out of range.
inline int datalog_to_pcap(const uint8_t* buffer, size_t size, const std::filesystem::path& path,
                           std::string* error = nullptr) {
  ravnsim::segment::pcap_writer writer;
  if (!writer.open(path, error)) return -1;
  int frames = 0;
  for (size_t offset = 0; offset + ECAT_DATALOG_SLOT_SIZE <= size; offset += ECAT_DATALOG_SLOT_SIZE) {
    const uint8_t* slot = buffer + offset;
    uint64_t time = 0;
    uint16_t length = 0;
    std::memcpy(&time, slot, sizeof time);
    std::memcpy(&length, slot + 8, sizeof length);
    if (time == 0) continue;
    if (length < 4 || length - 4u > 1514u) return -1;
    writer.write(slot + 10, length - 4u, time);
    ++frames;
  }
  writer.close();
  return frames;
}

}  // namespace ravn::test
