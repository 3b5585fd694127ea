// Internal record of the frame recorder and the operations of its virtual
// file "wireshark". Not exported.
#pragma once

#include <cstdint>

#include "osal/drv_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"

// A capture's buffer holds the pcap stream: the 24-byte file header, then
// 16-byte record headers each followed by its frame.
constexpr uint32_t kEcatPcapHeaderBytes = 24;
constexpr uint32_t kEcatPcapRecordHeaderBytes = 16;
constexpr uint32_t kEcatPcapMagicNs = 0xA1B23C4Du;
constexpr uint32_t kEcatPcapSnapLength = 0x40000u;
// Sizes of 64 or less only stop a capture.
constexpr uint32_t kEcatPcapMinSize = 64;
// A capture size comes from remote peers: larger sizes are refused.
constexpr uint32_t kEcatPcapMaxSize = 50u * 1024 * 1024;
constexpr uint32_t kEcatPcapFlushChunk = 2048;

struct EcatPcapFile {
  tagEcatCriticalSection* lock;
  char* file_name;  // of the flush thread
  uint8_t* buffer;
  uint32_t capacity;
  // Linear (a flush thread writes the capture to a file): positions from the
  // buffer start, the write position only grows. Ring (a reader streams
  // it): offsets into the buffer that wrap at the capacity.
  uint32_t write_pos;
  uint32_t read_pos;
  uint64_t first_ns;  // monotonic ns of the first recorded frame, 0 none
  uint8_t recording;
  EcatOsalThread flush;
  uint8_t ring;
};

void ecat_pcap_stop(EcatPcapFile* pcap);
// The file name check of everything that names a file from outside: a plain
// name in the working folder, no path.
bool ecat_pcap_plain_file_name(const char* name);

// The virtual file "wireshark"; the object is the driver manager.
void* ecat_pcap_file_open(tagEcatDriver* driver);
EcatResult ecat_pcap_file_close(void* object);
// Byte count or a negated EcatResult.
int64_t ecat_pcap_file_read(void* object, void* buffer, uint64_t size);
int64_t ecat_pcap_file_write(void* object, const void* buffer, uint64_t size);
