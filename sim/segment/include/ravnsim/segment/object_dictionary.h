// A simulated slave's CoE object dictionary (ETG.1000.6): objects with their
// code and name, entries by subindex with data type, bit length, access,
// value and value info. Built once from the slave's description.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ravnsim/slave_model.h"

namespace ravnsim::segment::coe {

// Data types (ETG.1000.6).
inline constexpr uint16_t BOOLEAN = 0x0001;
inline constexpr uint16_t INTEGER8 = 0x0002;
inline constexpr uint16_t INTEGER16 = 0x0003;
inline constexpr uint16_t INTEGER32 = 0x0004;
inline constexpr uint16_t UNSIGNED8 = 0x0005;
inline constexpr uint16_t UNSIGNED16 = 0x0006;
inline constexpr uint16_t UNSIGNED32 = 0x0007;
inline constexpr uint16_t REAL32 = 0x0008;
inline constexpr uint16_t VISIBLE_STRING = 0x0009;
inline constexpr uint16_t OCTET_STRING = 0x000A;
inline constexpr uint16_t INTEGER64 = 0x0015;
inline constexpr uint16_t UNSIGNED64 = 0x001B;

// Object codes.
inline constexpr uint8_t VAR = 7;
inline constexpr uint8_t ARRAY = 8;
inline constexpr uint8_t RECORD = 9;

// Access word: read in PREOP, SAFEOP, OP (bits 0-2), write (bits 3-5).
inline constexpr uint16_t ACCESS_RO = 0x0007;
inline constexpr uint16_t ACCESS_WO = 0x0038;
inline constexpr uint16_t ACCESS_RW = 0x003F;
inline constexpr uint16_t ACCESS_RXPDO = 0x0040;
inline constexpr uint16_t ACCESS_TXPDO = 0x0080;

struct entry {
  std::string name;
  uint16_t data_type = OCTET_STRING;
  uint16_t bit_length = 0;
  uint16_t access = ACCESS_RW;
  std::vector<uint8_t> value;
  std::vector<uint8_t> default_value, minimum, maximum;  // empty: none
  uint32_t unit = 0;

  bool is_string() const { return data_type == VISIBLE_STRING || data_type == OCTET_STRING; }
  size_t byte_length() const { return (bit_length + 7u) / 8u; }
};

struct object {
  uint8_t code = VAR;
  std::string name;
  std::map<uint8_t, entry> entries;
};

class object_dictionary {
 public:
  // From the slave's "od" rows and their CoE keys; a CoE slave without rows
  // gets 0x1000 (device type), 0x1008 (its name) and 0x1018 (identity).
  static object_dictionary from_slave(const slaves::slave &slave);

  object *find(uint16_t index);
  entry *find(uint16_t index, uint8_t subindex);
  const entry *find(uint16_t index, uint8_t subindex) const;
  void put(uint16_t index, uint8_t subindex, entry e, uint8_t code = 0, const std::string &object_name = {});

  std::map<uint16_t, object> objects;
  bool sdo_info = true;
  bool complete_access = true;
};

}  // namespace ravnsim::segment::coe
