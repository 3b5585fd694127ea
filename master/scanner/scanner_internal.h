// What the memory batch, the EEPROM protocol and the segment scanner share.
#pragma once

#include <stdint.h>

#include <cstring>

#include "ravn/master/command.h"
#include "ravn/master/master.h"
#include "ravn/master/params.h"
#include "ravn/master/scanner.h"

namespace ravn::scanner {

inline constexpr uint16_t kDefaultDatagramData = 1486;
inline constexpr uint16_t kEmptyPosition = 0xFFFF;
inline constexpr uint16_t kPriorityUser = 127;
inline constexpr uint16_t kPriorityScan = 128;

inline bool negative(uint32_t result) { return (result & ECAT_ERROR_BIT) != 0; }

// The master's own parameter record, else the global one.
inline const tagEcatIniParams* params(const tagEcatMaster* master) {
  return master->params != nullptr ? master->params : EcatGetINIParams();
}

// A zeroed array from the OS layer's allocator, freed with its scope; empty
// (false) when memory is short.
template <class T>
class Array {
 public:
  explicit Array(size_t count) : size_(count) {
    const size_t bytes = (count == 0 ? 1 : count) * sizeof(T);
    if (bytes <= UINT32_MAX) data_ = static_cast<T*>(EcatMalloc(static_cast<uint32_t>(bytes)));
    if (data_ != nullptr) std::memset(static_cast<void*>(data_), 0, bytes);
  }
  ~Array() { EcatFree(data_); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  explicit operator bool() const { return data_ != nullptr; }
  T* get() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }
  size_t size() const { return size_; }

 private:
  T* data_ = nullptr;
  size_t size_;
};

// Auto-increment address of a bus position.
inline uint16_t position_address(uint16_t position) { return static_cast<uint16_t>(0u - position); }

// An acyclic command that owns its data (a copy of `data`, or zeros).
struct CommandSpec {
  uint8_t command;
  uint16_t adp;
  uint16_t ado;
  uint16_t length;
  const uint8_t* data;
  const char* name;
  bool expectOne; // a working counter other than 1 is an error of the exchange
};
tagEcatCommand* make_command(const CommandSpec& spec);

// The SII configuration-area checksum: CRC-8, polynomial 0x07, initial 0xFF.
uint8_t sii_crc8(const uint8_t* data, uint32_t length);

// One register read or write per listed slave (reads of an empty position
// are skipped), run as one batch under the slave-access lock.
struct RegisterAccess {
  tagEcatMaster* master;
  uint16_t count;
  const uint16_t* list; // positions or station addresses; NULL: positions 0 .. count-1
  bool fixed;
  bool write;
  uint16_t offset;
  uint16_t length;
  uint8_t* buffer; // slave i at buffer + i x length
  uint8_t mode;
  uint32_t* results;
};
EcatResult register_access(const RegisterAccess& access);

}  // namespace ravn::scanner
