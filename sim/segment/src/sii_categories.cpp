// The SII categories of a simulated slave (ETG.1000.6): what a master that
// reads only the EEPROM learns of the slave's name, mailbox protocols and
// process-data layout.
#include <algorithm>
#include <string>
#include <vector>

#include "ravnsim/segment/sii.h"

namespace ravnsim::segment {

namespace {

// Group string of every simulated slave: the description has no group.
constexpr const char *kGroup = "ecatsim";

// Mailbox protocol bits of SII word 0x1C.
constexpr uint16_t kEoE = 0x02, kCoE = 0x04, kFoE = 0x08, kSoE = 0x10;

// General category: CoE details and flags.
constexpr uint8_t kCoESdo = 0x01, kCoESdoInfo = 0x02, kCoECompleteAccess = 0x20;
constexpr uint8_t kFlagIdentAlStatus = 0x08;

// FMMU usage bytes.
constexpr uint8_t kFmmuOutputs = 0x01, kFmmuInputs = 0x02, kFmmuMailboxStatus = 0x03;

// Sync manager types.
constexpr uint8_t kSmMailboxOut = 1, kSmMailboxIn = 2, kSmOutputs = 3, kSmInputs = 4;

constexpr uint16_t kPdoFixedContent = 0x0010;

// ETG.1000.6 data types of the entries made from a bit range.
constexpr uint8_t kBool = 0x01, kUsint = 0x05, kUint = 0x06, kUdint = 0x07, kBit1 = 0x30;

// Where a process-data sync manager goes when the description gives none:
// after the mailboxes, on a 128-byte boundary.
constexpr uint32_t kRamStart = 0x1000, kSmAlign = 0x80;

struct writer {
  std::vector<uint8_t> bytes;
  void u8(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
  void u16(uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  // One category: type, size in words, the data padded to a word.
  void category(uint16_t type, std::vector<uint8_t> data) {
    if (data.size() % 2) data.push_back(0);
    u16(type);
    u16(static_cast<uint32_t>(data.size() / 2));
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
};

// The string list; index 0 means "no string".
struct strings {
  std::vector<std::string> list;
  uint8_t index(const std::string &text) {
    if (text.empty()) return 0;
    const std::string cut = text.substr(0, 255);
    const auto at = std::find(list.begin(), list.end(), cut);
    if (at != list.end()) return static_cast<uint8_t>(at - list.begin() + 1);
    if (list.size() >= 255) return 0;
    list.push_back(cut);
    return static_cast<uint8_t>(list.size());
  }
  std::vector<uint8_t> data() const {
    std::vector<uint8_t> out{static_cast<uint8_t>(list.size())};
    for (const std::string &s : list) {
      out.push_back(static_cast<uint8_t>(s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  }
};

uint32_t pdo_bits(const std::vector<slaves::pdo> &pdos) {
  uint32_t bits = 0;
  for (const slaves::pdo &p : pdos)
    if (p.sm != 0xFF)
      for (const slaves::pdo_entry &e : p.entries) bits += e.bit_length;
  return bits;
}

// The PDOs of one direction: the ENI's when their entries cover the bit
// range, else one PDO made of the range (with the ENI's first assigned PDO's
// index and name when it lists one without entries).
std::vector<slaves::pdo> pdos_of(const slaves::slave &d, bool outputs) {
  const std::vector<slaves::pdo> &given = outputs ? d.rx_pdos : d.tx_pdos;
  const slaves::bit_range &r = outputs ? d.outputs : d.inputs;
  const uint32_t bits = r.present ? r.bit_size : 0;
  if (!given.empty() && pdo_bits(given) == bits) return given;
  if (bits == 0) return {};
  slaves::pdo p;
  p.index = outputs ? 0x1600 : 0x1A00;
  p.sm = outputs ? 2 : 3;
  p.fixed = true;
  p.name = outputs ? "Outputs" : "Inputs";
  for (const slaves::pdo &named : given)
    if (named.sm != 0xFF) {
      p.index = named.index;
      p.sm = named.sm;
      if (!named.name.empty()) p.name = named.name;
      break;
    }
  uint32_t left = bits;
  while (left > 0) {
    slaves::pdo_entry e;
    e.index = outputs ? 0x7000 : 0x6000;
    e.subindex = static_cast<uint8_t>(p.entries.size() + 1);
    e.name = outputs ? "Output" : "Input";
    if (left >= 32) {
      e.bit_length = 32, e.data_type = kUdint;
    } else if (left >= 16) {
      e.bit_length = 16, e.data_type = kUint;
    } else if (left >= 8) {
      e.bit_length = 8, e.data_type = kUsint;
    } else {
      e.bit_length = static_cast<uint8_t>(left);
      e.data_type = left == 1 ? kBool : static_cast<uint8_t>(kBit1 + left - 1);
    }
    left -= e.bit_length;
    p.entries.push_back(e);
  }
  return {p};
}

std::vector<uint8_t> pdo_category(const std::vector<slaves::pdo> &pdos, strings &names) {
  writer w;
  for (const slaves::pdo &p : pdos) {
    w.u16(p.index);
    w.u8(static_cast<uint8_t>(std::min<size_t>(p.entries.size(), 255)));
    w.u8(p.sm);
    w.u8(0);  // DC sync
    w.u8(names.index(p.name));
    w.u16(p.fixed ? kPdoFixedContent : 0);
    for (size_t i = 0; i < p.entries.size() && i < 255; ++i) {
      const slaves::pdo_entry &e = p.entries[i];
      w.u16(e.index);
      w.u8(e.subindex);
      w.u8(names.index(e.name));
      w.u8(static_cast<uint8_t>(e.data_type));
      w.u8(e.bit_length);
      w.u16(0);
    }
  }
  return w.bytes;
}

struct sync_manager {
  uint16_t start = 0, length = 0;
  uint8_t control = 0, enable = 0, type = 0;
};

// The process-data sync manager of one direction; length 0 when the slave
// has no data that way.
sync_manager process_sm(const slaves::sm_expectation &want, uint32_t bits, bool outputs, uint32_t &free_at) {
  sync_manager s;
  const uint32_t bytes = want.size ? want.size : (bits + 7) / 8;
  if (bytes == 0) return s;
  s.length = static_cast<uint16_t>(std::min<uint32_t>(bytes, 0xFFFF));
  if (want.size) {
    s.start = want.start;
  } else {
    s.start = static_cast<uint16_t>(free_at);
    free_at = (free_at + bytes + kSmAlign - 1) / kSmAlign * kSmAlign;
  }
  s.control = want.control ? want.control : outputs ? 0x64 : 0x20;
  s.enable = 1;
  s.type = outputs ? kSmOutputs : kSmInputs;
  return s;
}

// 4 bits per port from the ESC's port descriptor (2 bits each: 2 EBUS, 3 MII).
uint16_t physical_ports(uint8_t descriptor) {
  uint16_t ports = 0;
  for (unsigned p = 0; p < 4; ++p) {
    const unsigned kind = (descriptor >> (2 * p)) & 3;
    const unsigned sii = kind == 3 ? 1 : kind == 2 ? 3 : 0;  // 1 MII, 3 EBUS
    ports = static_cast<uint16_t>(ports | sii << (4 * p));
  }
  return ports;
}

}  // namespace

std::vector<uint8_t> sii_categories(const slaves::slave &d) {
  strings names;
  // The slave's own name first: most tools take string 1 for the device name.
  const uint8_t name = names.index(d.name);
  const uint8_t group = names.index(kGroup);
  const std::vector<slaves::pdo> rx = pdos_of(d, true), tx = pdos_of(d, false);
  const std::vector<uint8_t> rx_data = pdo_category(rx, names), tx_data = pdo_category(tx, names);

  const slaves::mailbox_config &m = d.mailbox;
  std::vector<uint8_t> general(32, 0);
  general[0] = general[14] = group;
  general[2] = general[3] = name;  // order and name: the description has one text
  if (m.protocols & kCoE)
    general[5] = static_cast<uint8_t>(kCoESdo | (d.coe.sdo_info ? kCoESdoInfo : 0) |
                                      (d.coe.complete_access ? kCoECompleteAccess : 0));
  general[6] = m.protocols & kFoE ? 1 : 0;
  general[7] = m.protocols & kEoE ? 1 : 0;
  general[8] = m.protocols & kSoE ? 1 : 0;
  general[11] = d.application.identification ? kFlagIdentAlStatus : 0;
  const uint16_t ports = physical_ports(d.controller.port_descriptor);
  general[16] = static_cast<uint8_t>(ports);
  general[17] = static_cast<uint8_t>(ports >> 8);

  const bool mailbox = m.out_size != 0 && m.in_size != 0;
  uint32_t free_at = kRamStart;
  if (mailbox)
    for (const auto &[start, size] : {std::pair{m.out_start, m.out_size}, std::pair{m.in_start, m.in_size},
                                      std::pair{m.boot_out_start, m.boot_out_size},
                                      std::pair{m.boot_in_start, m.boot_in_size}})
      if (size) free_at = std::max<uint32_t>(free_at, (start + size + kSmAlign - 1) / kSmAlign * kSmAlign);
  sync_manager sms[4];
  if (mailbox) {
    sms[0] = {m.out_start, m.out_size, 0x26, 1, kSmMailboxOut};
    sms[1] = {m.in_start, m.in_size, 0x22, 1, kSmMailboxIn};
  }
  sms[2] = process_sm(d.process_data.outputs, pdo_bits(rx), true, free_at);
  sms[3] = process_sm(d.process_data.inputs, pdo_bits(tx), false, free_at);
  const size_t sm_count = sms[2].length || sms[3].length ? 4 : mailbox ? 2 : 0;

  std::vector<uint8_t> fmmus;
  if (sms[2].length) fmmus.push_back(kFmmuOutputs);
  if (sms[3].length) fmmus.push_back(kFmmuInputs);
  if (mailbox) fmmus.push_back(kFmmuMailboxStatus);

  writer w;
  w.category(sii::CAT_STRINGS, names.data());
  w.category(sii::CAT_GENERAL, general);
  if (!fmmus.empty()) w.category(sii::CAT_FMMU, fmmus);
  if (sm_count) {
    writer s;
    for (size_t i = 0; i < sm_count; ++i) {
      s.u16(sms[i].start);
      s.u16(sms[i].length);
      s.u8(sms[i].control);
      s.u8(0);  // status
      s.u8(sms[i].enable);
      s.u8(sms[i].type);
    }
    w.category(sii::CAT_SYNC_MANAGERS, s.bytes);
  }
  if (!tx_data.empty()) w.category(sii::CAT_TXPDO, tx_data);
  if (!rx_data.empty()) w.category(sii::CAT_RXPDO, rx_data);
  w.u16(sii::CAT_END);
  return w.bytes;
}

}  // namespace ravnsim::segment
