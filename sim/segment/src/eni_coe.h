// What an ENI tells of each slave's CoE objects: the PDOs with their mapped
// entries, the PDO lists of SM2 and SM3, and the objects the CoE init commands
// write; and the IDNs its SoE init commands write. A segment made from the
// ENI adds them to the slaves' dictionaries and drives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ravnsim/segment/object_dictionary.h"
#include "ravnsim/slave_model.h"

namespace ravnsim::segment::coe {

struct eni_pdo_entry {
  uint16_t index = 0;  // 0: a gap in the mapping
  uint8_t subindex = 0;
  uint8_t bit_length = 0;
  std::string name;
  std::string data_type;
};

struct eni_pdo {
  bool rx = true;      // RxPdo (outputs), else TxPdo
  bool fixed = false;  // the mapping cannot be changed
  uint16_t index = 0;
  std::string name;
  std::vector<eni_pdo_entry> entries;
};

struct eni_coe_write {
  uint16_t index = 0;
  uint8_t subindex = 0;
  bool complete_access = false;
  std::vector<uint8_t> data;
};

struct eni_soe_write {
  uint8_t drive = 0;
  uint16_t idn = 0;
  std::vector<uint8_t> data;
};

struct eni_coe_slave {
  std::vector<eni_pdo> pdos;
  // The Pdo lists of ProcessData Sm2 / Sm3; unset without the element.
  std::optional<std::vector<uint16_t>> sm2, sm3;
  std::vector<eni_coe_write> writes;  // enabled download init commands
  std::vector<eni_soe_write> soe_writes;  // write init commands (op code 3)
};

// One per Config/Slave, in order.
std::optional<std::vector<eni_coe_slave>> read_eni_coe(const std::filesystem::path &path,
                                                       std::string *error = nullptr);

// Mapping objects and mapped entries of the PDOs, 0x1C12 / 0x1C13 from the
// sync managers' lists (writable in PREOP only), and a writable VAR of the
// data's length for any other object an init command writes.
void add_eni_objects(object_dictionary &dictionary, const eni_coe_slave &slave);

// A writable IDN holding the written data for each IDN an SoE init command
// writes that the drive does not have yet.
void add_eni_idns(std::map<uint32_t, slaves::soe_idn> &idns, const eni_coe_slave &slave);

}  // namespace ravnsim::segment::coe
