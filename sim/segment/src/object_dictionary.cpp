/*
 * Turns a slave description into the object dictionary that a CoE master browses, and looks
 * objects up without creating them. The build runs in a fixed order: described entries, their
 * explicit object codes, a small identity set when nothing was described, and last the sync
 * manager objects derived from the SII image. Each step goes through put, which derives an object
 * code from the entries present so far, so explicit codes can only be set once the described
 * entries are in.
 */
#include "ravnsim/segment/object_dictionary.h"

#include <algorithm>
#include <cstdio>

#include "ravnsim/segment/sii.h"

namespace ravnsim::segment::coe {

namespace {

// Little-endian bytes of the low n bytes of v: le(0x1A00, 2) gives 00 1A.
std::vector<uint8_t> le(uint64_t v, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// The bit length follows from the value, so a 4-byte value becomes 32 bits; entries are read-only
// unless the caller says otherwise.
entry make(std::string name, uint16_t type, std::vector<uint8_t> value, uint16_t access = ACCESS_RO) {
  entry e;
  e.name = std::move(name);
  e.data_type = type;
  e.bit_length = static_cast<uint16_t>(value.size() * 8);
  e.access = access;
  e.value = std::move(value);
  return e;
}

// Sync manager types (0x1C00) and the PDOs assigned to each sync manager
// (0x1C10 + n), as the SII gives them: a master reads these first to learn
// the PDO assignment by CoE. Objects the description has stay as they are.
void add_sync_manager_objects(object_dictionary &d, const slaves::slave &s) {
  constexpr uint16_t kPreopWrite = ACCESS_RO | 0x0008;
  constexpr uint8_t kSmOutputs = 3, kSmInputs = 4;
  // Keeps the assignment objects within 0x1C10 to 0x1C2F.
  constexpr size_t kMaxSyncManagers = 32;
  sii_contents c;
  // Without a decodable image or any sync manager in it, the dictionary stays as it was.
  if (!sii_decode(sii_image(s), &c) || c.sync_managers.empty()) return;
  const size_t n = std::min(c.sync_managers.size(), kMaxSyncManagers);
  auto sub_name = [](size_t sub) {
    char text[16];
    std::snprintf(text, sizeof text, "SubIndex %03zu", sub);
    return std::string(text);
  };
  if (!d.find(0x1C00)) {
    d.put(0x1C00, 0, make(sub_name(0), UNSIGNED8, {static_cast<uint8_t>(n)}), ARRAY, "Sync manager type");
    for (size_t i = 0; i < n; ++i)
      d.put(0x1C00, static_cast<uint8_t>(i + 1), make(sub_name(i + 1), UNSIGNED8, {c.sync_managers[i].type}), ARRAY);
  }
  for (size_t i = 0; i < n; ++i) {
    const auto index = static_cast<uint16_t>(0x1C10 + i);
    if (d.find(index)) continue;
    const uint8_t type = c.sync_managers[i].type;
    // Only process-data sync managers collect PDOs: outputs from the RxPDOs, inputs from the
    // TxPDOs, each filtered by the sync manager it names. For other types the list stays empty and
    // subindex 0 reads 0.
    std::vector<uint16_t> assigned;
    if (type == kSmOutputs || type == kSmInputs)
      for (const sii_contents::pdo &p : type == kSmOutputs ? c.rx_pdos : c.tx_pdos)
        if (p.sm == i) assigned.push_back(p.index);
    const std::string name = type == kSmOutputs  ? "RxPDO assign"
                             : type == kSmInputs ? "TxPDO assign"
                                                 : "SM" + std::to_string(i) + " PDO assign";
    d.put(index, 0, make(sub_name(0), UNSIGNED8, {static_cast<uint8_t>(assigned.size())}, kPreopWrite), ARRAY,
          name);
    for (size_t k = 0; k < assigned.size() && k < 254; ++k)
      d.put(index, static_cast<uint8_t>(k + 1), make(sub_name(k + 1), UNSIGNED16, le(assigned[k], 2), kPreopWrite),
            ARRAY);
  }
}

}  // namespace

object *object_dictionary::find(uint16_t index) {
  const auto it = objects.find(index);
  return it == objects.end() ? nullptr : &it->second;
}

entry *object_dictionary::find(uint16_t index, uint8_t subindex) {
  object *o = find(index);
  if (!o) return nullptr;
  const auto it = o->entries.find(subindex);
  return it == o->entries.end() ? nullptr : &it->second;
}

const entry *object_dictionary::find(uint16_t index, uint8_t subindex) const {
  // The cast shares one lookup between both overloads; that lookup inserts nothing.
  return const_cast<object_dictionary *>(this)->find(index, subindex);
}

// Creates the object on first use and replaces an entry already at that subindex. An empty
// object_name keeps the earlier name, so callers need to pass it only once.
void object_dictionary::put(uint16_t index, uint8_t subindex, entry e, uint8_t code, const std::string &object_name) {
  object &o = objects[index];
  if (!object_name.empty()) o.name = object_name;
  o.entries[subindex] = std::move(e);
  // Unset: a lone subindex 0 is a VAR, more entries a RECORD.
  o.code = code != 0 ? code : (o.entries.size() == 1 && o.entries.begin()->first == 0 ? VAR : RECORD);
}

object_dictionary object_dictionary::from_slave(const slaves::slave &s) {
  object_dictionary d;
  d.sdo_info = s.coe.sdo_info;
  d.complete_access = s.coe.complete_access;
  std::map<uint16_t, uint8_t> codes;
  for (const auto &[key, value] : s.od) {
    // The key holds the index above the low 8 bits and the subindex in them: 0x101802 is index
    // 0x1018, subindex 2.
    const auto index = static_cast<uint16_t>(key >> 8);
    const auto sub = static_cast<uint8_t>(key);
    entry e;
    e.value = value;
    e.bit_length = static_cast<uint16_t>(value.size() * 8);
    std::string objectName;
    uint8_t code = 0;
    if (const auto it = s.od_info.find(key); it != s.od_info.end()) {
      const slaves::od_entry_info &i = it->second;
      e.name = i.name;
      e.data_type = i.data_type != 0 ? i.data_type : OCTET_STRING;
      // Replaces the length derived from the value, since an entry may use fewer bits than its
      // bytes hold.
      e.bit_length = i.bit_length;
      e.access = i.access;
      e.default_value = i.default_value;
      e.minimum = i.minimum;
      e.maximum = i.maximum;
      e.unit = i.unit;
      objectName = i.object_name;
      code = i.object_code;
    }
    // Remembered rather than passed to put, because the next entry of the same object, put with
    // code 0, would derive the code again and overwrite it.
    if (code != 0) codes[index] = code;
    d.put(index, sub, std::move(e), 0, objectName);
  }
  for (const auto &[index, code] : codes) d.objects[index].code = code;
  const bool coe = (s.mailbox.protocols & 0x04) != 0;
  if (coe && s.od.empty()) {
    d.put(0x1000, 0, make("Device type", UNSIGNED32, le(0, 4)), VAR, "Device type");
    d.put(0x1008, 0, make("Device name", VISIBLE_STRING, std::vector<uint8_t>(s.name.begin(), s.name.end())), VAR,
          "Device name");
    d.put(0x1018, 0, make("SubIndex 000", UNSIGNED8, {4}), RECORD, "Identity");
    d.put(0x1018, 1, make("Vendor ID", UNSIGNED32, le(s.vendor_id, 4)), RECORD);
    d.put(0x1018, 2, make("Product code", UNSIGNED32, le(s.product_code, 4)), RECORD);
    d.put(0x1018, 3, make("Revision", UNSIGNED32, le(s.revision_no, 4)), RECORD);
    d.put(0x1018, 4, make("Serial number", UNSIGNED32, le(s.serial_no, 4)), RECORD);
  }
  // Runs last, so that its lookups see the described objects and leave them alone.
  if (coe) add_sync_manager_objects(d, s);
  return d;
}

}  // namespace ravnsim::segment::coe
