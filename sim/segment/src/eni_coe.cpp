/*
 * Gathers what an ENI says of each slave's PDOs and init commands, then merges one slave's record
 * into an object dictionary or a set of IDNs. While parsing, opening an element creates the record
 * it stands for and closing it stores the collected text, so a value lands in the slave, PDO or
 * entry opened last. Init commands are built in a scratch record and kept when their element
 * closes. Merging is a later, separate step: the PDO objects go in first, then the assignment
 * lists, and init commands add only objects or IDNs that are not there yet.
 */
#include "eni_coe.h"

#include <expat.h>

#include <initializer_list>
#include <limits>

#include "ravnsim/eni_xml.h"
#include "ravnsim/slave_model.h"

namespace ravnsim::segment::coe {

namespace {

// "#x1c12" or "4096"; anything else reads 0, as the slave reader does.
uint32_t eni_value(const std::string &text) {
  // Leading blanks are skipped here, and stoull stops at the first character that is no digit, so
  // trailing blanks do no harm. "#x1c12" is parsed from "1c12" in base 16 and gives 7186.
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return 0;
  const bool hex = text.compare(first, 2, "#x") == 0 || text.compare(first, 2, "#X") == 0;
  try {
    const unsigned long long v = std::stoull(text.substr(hex ? first + 2 : first), nullptr, hex ? 16 : 10);
    // A value above 32 bits counts as unreadable and gives 0 instead of being cut. Callers that
    // store 8 or 16 bits keep just the low bits of what is returned.
    return v > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(v);
  } catch (const std::exception &) {
    return 0;
  }
}

// Pairs hex digits into bytes and ignores white space, even between the two digits of a byte: "0A
// 1b" gives 0A 1B. Empty text is a valid empty list, while a foreign character or an odd number of
// digits gives nullopt.
std::optional<std::vector<uint8_t>> eni_bytes(const std::string &text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

// Expects expat's array of alternating names and values, ended by a null pointer. A missing
// attribute, or a value other than exactly "1" or "true", counts as not set.
bool attribute_set(const XML_Char **attrs, const char *name) {
  for (size_t i = 0; attrs && attrs[i] && attrs[i + 1]; i += 2)
    if (std::string_view(attrs[i]) == name)
      return std::string_view(attrs[i + 1]) == "1" || std::string_view(attrs[i + 1]) == "true";
  return false;
}

// State of one parse. The path holds the open elements from the root down and includes the current
// one in both start() and end(). The last slave in the list is the one being read.
struct reader {
  std::vector<std::string> path;
  std::string text;
  std::vector<eni_coe_slave> slaves;
  // Holds the first bad init command met. Parsing goes on after it, and read_eni_coe() turns a
  // non-empty text into a failure at the end.
  std::string error;
  // The init command being read.
  eni_coe_write write;
  uint32_t ccs = 0;
  // CoE and SoE commands share these two flags. That works because init commands do not nest and
  // start() clears the flags for each new one.
  bool disabled = false;
  bool bad_data = false;

  bool ends_with(std::initializer_list<const char *> tail) const {
    if (path.size() < tail.size() + 2) return false;
    size_t k = path.size() - tail.size();
    for (const char *t : tail)
      if (path[k++] != t) return false;
    return true;
  }
  // Below EtherCATConfig/Config/Slave, the tail names the rest exactly.
  bool at(std::initializer_list<const char *> tail) const {
    // The length must match exactly, so a tail of two names matches at depth five and an element
    // of the same name deeper down does not.
    return path.size() == tail.size() + 3 && path[0] == "EtherCATConfig" && path[1] == "Config" &&
           path[2] == "Slave" && ends_with(tail);
  }
  // Same idea one level lower, with RxPdo and TxPdo both accepted. The root name needs no test:
  // callers get here only once a slave exists, which takes an EtherCATConfig root, and a document
  // has one root.
  bool pdo_tail(std::initializer_list<const char *> tail) const {
    if (path.size() != tail.size() + 5 || path[1] != "Config" || path[2] != "Slave" || path[3] != "ProcessData")
      return false;
    return (path[4] == "RxPdo" || path[4] == "TxPdo") && ends_with(tail);
  }
  static constexpr std::initializer_list<const char *> kInitCmd = {"Mailbox", "CoE", "InitCmds", "InitCmd"};
  static constexpr std::initializer_list<const char *> kSoeInitCmd = {"Mailbox", "SoE", "InitCmds", "InitCmd"};
  eni_soe_write soe_write;
  uint32_t soe_opcode = 0;

  void start(const char *name, const XML_Char **attrs) {
    path.emplace_back(name);
    text.clear();
    if (path.size() == 3 && path[0] == "EtherCATConfig" && path[1] == "Config" && path[2] == "Slave")
      slaves.emplace_back();
    // Elements before the first slave have no record to go to. The new slave is appended above, so
    // its own start tag already passes this test.
    if (slaves.empty()) return;
    eni_coe_slave &s = slaves.back();
    if (at({"ProcessData", "RxPdo"}) || at({"ProcessData", "TxPdo"})) {
      s.pdos.emplace_back();
      s.pdos.back().rx = path.back() == "RxPdo";
      s.pdos.back().fixed = attribute_set(attrs, "Fixed");
    }
    if (pdo_tail({"Entry"})) s.pdos.back().entries.emplace_back();
    // An element without any Pdo child leaves an empty list, which differs from no element at all:
    // add_eni_objects() clears the assignment for the first and leaves it alone for the second.
    if (at({"ProcessData", "Sm2"})) s.sm2.emplace();
    if (at({"ProcessData", "Sm3"})) s.sm3.emplace();
    if (at(kSoeInitCmd)) {
      soe_write = eni_soe_write{};
      soe_opcode = 0;
      disabled = bad_data = false;
    }
    if (at(kInitCmd)) {
      // A fresh record keeps a field the command omits at its default instead of the previous
      // command's value.
      write = eni_coe_write{};
      write.complete_access = attribute_set(attrs, "CompleteAccess");
      ccs = 0;
      disabled = bad_data = false;
    }
  }

  void end() {
    if (!slaves.empty()) {
      eni_coe_slave &s = slaves.back();
      // Worked out for any closing element, whatever its text. For names and data it is
      // meaningless and goes unused.
      const uint32_t v = eni_value(text);
      if (at({"ProcessData", "Sm2", "Pdo"})) s.sm2->push_back(static_cast<uint16_t>(v));
      else if (at({"ProcessData", "Sm3", "Pdo"})) s.sm3->push_back(static_cast<uint16_t>(v));
      else if (pdo_tail({"Index"})) s.pdos.back().index = static_cast<uint16_t>(v);
      else if (pdo_tail({"Name"})) s.pdos.back().name = text;
      else if (pdo_tail({"Entry", "Index"})) s.pdos.back().entries.back().index = static_cast<uint16_t>(v);
      else if (pdo_tail({"Entry", "SubIndex"})) s.pdos.back().entries.back().subindex = static_cast<uint8_t>(v);
      else if (pdo_tail({"Entry", "BitLen"})) s.pdos.back().entries.back().bit_length = static_cast<uint8_t>(v);
      else if (pdo_tail({"Entry", "Name"})) s.pdos.back().entries.back().name = text;
      else if (pdo_tail({"Entry", "DataType"})) s.pdos.back().entries.back().data_type = text;
      else if (at({"Mailbox", "CoE", "InitCmds", "InitCmd", "Ccs"})) ccs = v;
      else if (at({"Mailbox", "CoE", "InitCmds", "InitCmd", "Index"})) write.index = static_cast<uint16_t>(v);
      else if (at({"Mailbox", "CoE", "InitCmds", "InitCmd", "SubIndex"})) write.subindex = static_cast<uint8_t>(v);
      else if (at({"Mailbox", "CoE", "InitCmds", "InitCmd", "Disabled"})) disabled = v != 0;
      else if (at({"Mailbox", "CoE", "InitCmds", "InitCmd", "Data"})) {
        const auto bytes = eni_bytes(text);
        bad_data = !bytes;
        if (bytes) write.data = *bytes;
      } else if (at({"Mailbox", "SoE", "InitCmds", "InitCmd", "OpCode"})) soe_opcode = v;
      else if (at({"Mailbox", "SoE", "InitCmds", "InitCmd", "DriveNo"})) soe_write.drive = static_cast<uint8_t>(v);
      else if (at({"Mailbox", "SoE", "InitCmds", "InitCmd", "IDN"})) soe_write.idn = static_cast<uint16_t>(v);
      else if (at({"Mailbox", "SoE", "InitCmds", "InitCmd", "Disabled"})) disabled = v != 0;
      else if (at({"Mailbox", "SoE", "InitCmds", "InitCmd", "Data"})) {
        const auto bytes = eni_bytes(text);
        bad_data = !bytes;
        if (bytes) soe_write.data = *bytes;
      } else if (at(kSoeInitCmd)) {
        // The command is judged when it closes, since its fields may come in any order. Bad data
        // is reported even for a disabled command; the slave number in the message counts from 0.
        if (bad_data && error.empty())
          error = "slave " + std::to_string(slaves.size() - 1) + ": SoE InitCmd Data is not hexadecimal bytes";
        if (soe_opcode == 3 && !disabled && !bad_data) s.soe_writes.push_back(soe_write);
      } else if (at(kInitCmd)) {
        if (bad_data && error.empty())
          error = "slave " + std::to_string(slaves.size() - 1) + ": CoE InitCmd Data is not hexadecimal bytes";
        if (ccs == 1 && !disabled && !bad_data) s.writes.push_back(write);
      }
    }
    // The path is popped last because all tests above need the closing element still on it.
    // Clearing the text keeps it from leaking into the parent's end().
    path.pop_back();
    text.clear();
  }
};

// Rounds up to whole bytes: 12 bits take 2 bytes, 0 bits give an empty value.
std::vector<uint8_t> zeros_for(uint32_t bits) { return std::vector<uint8_t>((bits + 7) / 8, 0); }

entry make_entry(std::string name, uint16_t type, uint16_t bits, uint16_t access, std::vector<uint8_t> value) {
  entry e;
  e.name = std::move(name);
  e.data_type = type;
  e.bit_length = bits;
  e.access = access;
  e.value = std::move(value);
  return e;
}

// Subindex 0 of an object with entries: the highest subindex, read-only.
void count_entries(object_dictionary &d, uint16_t index, uint16_t sub0_access) {
  // The object must exist already; the caller has put an entry into it before. The loop leaves the
  // last subindex visited in highest, so it relies on the entries being in ascending order.
  object *o = d.find(index);
  uint8_t highest = 0;
  for (const auto &[sub, e] : o->entries) highest = sub;
  // An object holding nothing but subindex 0 is a plain value and stays as it is. So does a
  // subindex 0 of another type than UNSIGNED8, which cannot be an entry count.
  if (highest != 0 && (o->entries.count(0) == 0 || o->entries.at(0).data_type == UNSIGNED8))
    d.put(index, 0, make_entry("SubIndex 000", UNSIGNED8, 8, sub0_access, {highest}));
}

uint16_t unsigned_of(size_t bytes) {
  switch (bytes) {
    case 1: return UNSIGNED8;
    case 2: return UNSIGNED16;
    case 4: return UNSIGNED32;
    case 8: return UNSIGNED64;
    default: return OCTET_STRING;
  }
}

}  // namespace

// Fails either on the parser's word or on an error the reader noted. In both cases no slaves are
// returned, not even those read well.
std::optional<std::vector<eni_coe_slave>> read_eni_coe(const std::filesystem::path &path, std::string *error) {
  reader r;
  // Init command data may be long; other texts are short.
  if (!slaves::parse_eni_xml(path, slaves::reader_handlers<reader, (size_t{1} << 20)>(), &r, error))
    return std::nullopt;
  if (!r.error.empty()) {
    if (error) *error = r.error;
    return std::nullopt;
  }
  return std::move(r.slaves);
}

void add_eni_objects(object_dictionary &d, const eni_coe_slave &s) {
  constexpr uint16_t kPreopWrite = ACCESS_RO | 0x0008;
  for (const eni_pdo &p : s.pdos) {
    const uint16_t mapping_access = p.fixed ? ACCESS_RO : kPreopWrite;
    uint8_t sub = 0;
    for (const eni_pdo_entry &e : p.entries) {
      // Packs a mapping entry: index 0x6040, subindex 0, 16 bits give 0x60400010, stored low byte
      // first as 10 00 40 60.
      const uint32_t word = uint32_t{e.index} << 16 | uint32_t{e.subindex} << 8 | e.bit_length;
      ++sub;
      d.put(p.index, sub, make_entry("SubIndex " + std::to_string(sub), UNSIGNED32, 32, mapping_access,
                                       {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)}),
            RECORD, p.name);
      // The gap has already taken its mapping subindex above, so the later entries keep their
      // places; there is just no object behind it.
      if (e.index == 0) continue;  // a gap
      const uint16_t type = slaves::data_type_by_name(e.data_type);
      d.put(e.index, e.subindex,
            make_entry(e.name, type != 0 ? type : OCTET_STRING, e.bit_length,
                       p.rx ? ACCESS_RW | ACCESS_RXPDO : ACCESS_RO | ACCESS_TXPDO, zeros_for(e.bit_length)));
    }
    d.put(p.index, 0, make_entry("SubIndex 000", UNSIGNED8, 8, mapping_access, {sub}), RECORD, p.name);
    // A second pass, because the highest subindex is known only after all entries of this PDO are
    // in. Entries at subindex 0 are values themselves and need no count.
    for (const eni_pdo_entry &e : p.entries)
      if (e.index != 0 && e.subindex != 0) count_entries(d, e.index, ACCESS_RO);
  }
  const std::pair<uint16_t, const std::optional<std::vector<uint16_t>> *> assigns[] = {{0x1C12, &s.sm2},
                                                                                       {0x1C13, &s.sm3}};
  for (const auto &[index, list] : assigns) {
    if (!*list) continue;
    d.objects.erase(index);  // the ENI's list, not the one the slave's SII gave
    const char *name = index == 0x1C12 ? "RxPDO assign" : "TxPDO assign";
    d.put(index, 0, make_entry("SubIndex 000", UNSIGNED8, 8, kPreopWrite, {uint8_t((*list)->size())}), ARRAY, name);
    uint8_t sub = 0;
    for (const uint16_t pdo : **list) {
      ++sub;
      d.put(index, sub, make_entry("SubIndex " + std::to_string(sub), UNSIGNED16, 16, kPreopWrite,
                                     {uint8_t(pdo), uint8_t(pdo >> 8)}),
            ARRAY);
    }
  }
  for (const eni_coe_write &w : s.writes) {
    // What the dictionary has wins over a guess from the data length. A complete access write
    // covers a whole object, so the object's presence is enough for it, whatever the subindex.
    if (d.find(w.index) && (w.complete_access || d.find(w.index, w.subindex))) continue;
    if (w.data.empty() || w.data.size() * 8 > 0xFFFF) continue;  // no length an entry can have
    // The data gives type and length, but the entry starts as zeros. Four bytes make an UNSIGNED32
    // of 32 bits, three bytes an OCTET_STRING of 24.
    d.put(w.index, w.subindex,
          make_entry({}, unsigned_of(w.data.size()), static_cast<uint16_t>(w.data.size() * 8), ACCESS_RW,
                     zeros_for(static_cast<uint32_t>(w.data.size() * 8))));
  }
}

void add_eni_idns(std::map<uint32_t, slaves::soe_idn> &idns, const eni_coe_slave &slave) {
  for (const eni_soe_write &w : slave.soe_writes) {
    // The drive sits above the 16 bits of the IDN, so drives do not collide: drive 1, IDN 32 has
    // the key 0x00010020.
    const uint32_t key = uint32_t{w.drive} << 16 | w.idn;
    // Keeps the drive's own IDN and, among several commands for the same one, the data of the
    // first.
    if (idns.count(key) != 0) continue;
    slaves::soe_idn d;
    d.drive = w.drive;
    d.idn = w.idn;
    d.name = "IDN " + std::to_string(w.idn);
    // Data length in the attribute: 2 or 4 bytes, else a list of bytes.
    d.attribute = w.data.size() == 2 ? 0x00010000u : w.data.size() == 4 ? 0x00020000u : 0x00040000u;
    d.value = w.data;
    d.writable = true;
    idns[key] = std::move(d);
  }
}

}  // namespace ravnsim::segment::coe
