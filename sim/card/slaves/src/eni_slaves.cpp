// The slaves of an ENI file as the scripted model needs them; a streaming
// Expat pass that looks only at the elements named below.
#include <expat.h>

#include <cctype>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "ravnsim/eni_xml.h"
#include "ravnsim/slave_model.h"

namespace ravnsim::slaves {

namespace {

// ENI numbers: "#x" hexadecimal, else decimal; a text that does not convert reads 0.
uint64_t eni_number(const std::string &text) {
  // Reading stops at the first character that is no digit of the base, and the digits before it
  // count: "12 ms" gives 12. For an all-blank text i reaches the end, the prefix test fails there
  // without reading past it, and the result is 0.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  int base = 10;
  if (text.compare(i, 2, "#x") == 0 || text.compare(i, 2, "#X") == 0) {
    i += 2;
    base = 16;
  }
  uint64_t v = 0;
  bool any = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = v * base + d;
    any = true;
    // Tested after each digit, so v is below 2^32 before the next multiplication and cannot wrap.
    // "4294967296" therefore reads 0, not a truncated number.
    if (v > UINT32_MAX) return 0;
  }
  return any ? v : 0;
}

// Power-up times of ENI-derived DC clocks: position + 1 steps of a little
// over a second, so neither the times nor their low 32 bits repeat.
constexpr uint64_t kEniClockStartStep = 1'000'000'007;

// Collects one direction's bits over the Send or Recv blocks of a slave. start() zeroes the
// pending pair when a block opens, its children fill it, and end() merges it when the block
// closes. With start at the maximum and end at 0, the first merge sets both, and end > start tells
// finish_slave() that something was merged.
struct range_acc {
  bool seen = false;
  uint64_t start = UINT64_MAX, end = 0;
  uint64_t pending_start = 0, pending_length = 0;
};

// State of one pass over the file. path holds the names of the open elements, root first, and text
// the characters of the innermost one. out, in, pending_previous and the identification pair
// belong to the slave being read, which is bus.slaves.back() until too_many is set.
struct eni_reader {
  std::vector<std::string> path;
  std::string text;
  bus_description bus;
  range_acc out, in;
  bool cycle_seen = false;
  bool too_many = false;
  // Each slave's upstream neighbour: its PhysAddr and port (0-3); the
  // selected one of several, else the first.
  struct previous_port {
    bool seen = false, selected = false;
    uint16_t phys_addr = 0;
    // -1 means that no Port was read, -2 that its text was not a single letter A to D. from_eni()
    // refuses both, together with 0 for port A.
    int port = -1;
  };
  // Indexed like bus.slaves, but grown only when a PreviousPort closes, so it may be shorter until
  // from_eni() resizes it.
  std::vector<previous_port> previous;
  previous_port pending_previous;
  // The slave's "Identification": its value and the register it is read at.
  uint16_t identification_value = 0, identification_ado = 0;

  template <class Range>
  bool at_tail(const Range &tail) const {
    const auto n = static_cast<size_t>(std::distance(std::begin(tail), std::end(tail)));
    // Without this test the subtraction below would wrap. Only the innermost names are compared,
    // so callers that need one exact depth test path.size() as well.
    if (path.size() < n) return false;
    size_t k = path.size() - n;
    for (const char *t : tail)
      if (path[k++] != t) return false;
    return true;
  }
  bool at(std::initializer_list<const char *> tail) const { return at_tail(tail); }
  bool in_slave() const {
    return path.size() >= 3 && path[0] == "EtherCATConfig" && path[1] == "Config" &&
           path[2] == "Slave";
  }

  // Runs when the Slave element closes. No Send block at all means no outputs, and no Recv block
  // no inputs. If there were blocks but none had a length, the range keeps the values the slave
  // was created with.
  void finish_slave() {
    slave &s = bus.slaves.back();
    for (auto [acc, r] : {std::pair{&out, &s.outputs}, std::pair{&in, &s.inputs}}) {
      if (!acc->seen) {
        *r = bit_range{0, 0, false};
      } else if (acc->end > acc->start) {
        r->bit_offset = static_cast<uint32_t>(acc->start);
        r->bit_size = static_cast<uint32_t>(acc->end - acc->start);
      }
    }
  }

  // The slave's mailbox and its expected process-data sync managers.
  void mailbox_and_sync_managers(slave &s, uint64_t v) {
    const auto w = static_cast<uint16_t>(v);
    mailbox_config &m = s.mailbox;
    // Row i names the element whose value goes to fields[i], so both tables must keep the same
    // order and length. The assertion below counts fields only.
    static const std::vector<std::vector<const char *>> tails = {
        {"Slave", "Mailbox", "Send", "Start"},          {"Slave", "Mailbox", "Send", "Length"},
        {"Slave", "Mailbox", "Recv", "Start"},          {"Slave", "Mailbox", "Recv", "Length"},
        {"Mailbox", "Bootstrap", "Send", "Start"},      {"Mailbox", "Bootstrap", "Send", "Length"},
        {"Mailbox", "Bootstrap", "Recv", "Start"},      {"Mailbox", "Bootstrap", "Recv", "Length"},
        {"ProcessData", "Sm2", "StartAddress"},         {"ProcessData", "Sm2", "DefaultSize"},
        {"ProcessData", "Sm3", "StartAddress"},         {"ProcessData", "Sm3", "DefaultSize"}};
    uint16_t *const fields[] = {&m.out_start,      &m.out_size,      &m.in_start,      &m.in_size,
                                &m.boot_out_start, &m.boot_out_size, &m.boot_in_start, &m.boot_in_size,
                                &s.process_data.outputs.start, &s.process_data.outputs.size,
                                &s.process_data.inputs.start,  &s.process_data.inputs.size};
    static_assert(std::size(fields) == 12);
    for (size_t i = 0; i < tails.size(); ++i)
      if (at_tail(tails[i])) *fields[i] = w;
    if (at({"ProcessData", "Sm2", "ControlByte"})) s.process_data.outputs.control = static_cast<uint8_t>(v);
    if (at({"ProcessData", "Sm3", "ControlByte"})) s.process_data.inputs.control = static_cast<uint8_t>(v);
    if (at({"Slave", "Mailbox", "Protocol"})) {
      // Each Protocol element adds its own bit: one with CoE and one with FoE add 0x04 and 0x08,
      // together 0x0C.
      for (const auto &[name, bit] : {std::pair{"AoE", 0x01}, std::pair{"EoE", 0x02},
                                      std::pair{"CoE", 0x04}, std::pair{"FoE", 0x08},
                                      std::pair{"SoE", 0x10}, std::pair{"VoE", 0x20}})
        if (trimmed() == name) m.protocols |= static_cast<uint16_t>(bit);
    }
  }

  // A slave the ENI configures with distributed clocks gets a 64-bit clock
  // without drift. Every one starts at a different non-zero time: a latched
  // receive time of 0 reads as "not latched" to a master measuring delays,
  // and equal clocks would hide a missing offset.
  void eni_dc_clock(size_t position) {
    slave &s = bus.slaves[position];
    s.controller.dc_width = 64;
    s.dc = dc_config{};
    // The step is odd, so its multiples also differ modulo 2^32. Position 0 starts at 1000000007
    // and position 4 at 5000000035, whose low 32 bits are 705032739.
    s.dc.start_ns = (position + 1) * kEniClockStartStep;
  }

  // The open slave's RxPdo or TxPdo list when the path is `depth` deep and
  // inside Slave/ProcessData/RxPdo or TxPdo.
  std::vector<pdo> *pdo_list(size_t depth) {
    // The depth tests come first so that path[3] and path[4] exist, and the empty test comes
    // before any back().
    if (path.size() != depth || depth < 5 || !in_slave() || bus.slaves.empty() || too_many ||
        path[3] != "ProcessData")
      return nullptr;
    if (path[4] == "RxPdo") return &bus.slaves.back().rx_pdos;
    if (path[4] == "TxPdo") return &bus.slaves.back().tx_pdos;
    return nullptr;
  }

  // Index and Name of a PDO, and the fields of its entries.
  bool pdo_field(uint64_t v) {
    // Depth 6 is a child of the PDO itself, depth 7 a child of one of its Entry elements. A false
    // result tells end() that the element is not a PDO field and may belong to
    // mailbox_and_sync_managers().
    if (std::vector<pdo> *list = pdo_list(6); list && !list->empty()) {
      pdo &p = list->back();
      if (path[5] == "Index") p.index = static_cast<uint16_t>(v);
      else if (path[5] == "Name") p.name = trimmed();
      else return false;
      return true;
    }
    std::vector<pdo> *list = pdo_list(7);
    if (!list || list->empty() || path[5] != "Entry" || list->back().entries.empty()) return false;
    pdo_entry &e = list->back().entries.back();
    const std::string &field = path[6];
    if (field == "Index") e.index = static_cast<uint16_t>(v);
    else if (field == "SubIndex") e.subindex = static_cast<uint8_t>(v);
    else if (field == "BitLen") e.bit_length = static_cast<uint8_t>(v);
    else if (field == "Name") e.name = trimmed();
    else if (field == "DataType") e.data_type = data_type_by_name(trimmed());
    else return false;
    return true;
  }

  std::string_view trimmed() const {
    // The view points into text and is valid only until text changes, so use it at once.
    std::string_view t(text);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
  }

  void start(const char *name, const XML_Char **attrs) {
    // Pushed before any test, because the depths below count the new element too.
    path.emplace_back(name);
    text.clear();
    if (path.size() == 3 && in_slave()) {
      if (bus.slaves.size() >= MODEL_MAX_SLAVES) {
        // The parse runs on, but end() stores no more slave values, and from_eni() rejects the
        // file afterwards.
        too_many = true;
      } else {
        bus.slaves.emplace_back();
        bus.slaves.back().state = AL_INIT;
        // Expat passes attributes as alternating names and values, ended by a null pointer.
        for (size_t i = 0; attrs && attrs[i] && attrs[i + 1]; i += 2)
          if (std::string_view(attrs[i]) == "Alias")
            bus.slaves.back().alias = static_cast<uint16_t>(eni_number(attrs[i + 1]));
      }
      // Without this reset a slave would inherit the bit ranges of the one before it.
      out = {};
      in = {};
    }
    if (path.size() == 4 && in_slave() && !bus.slaves.empty() && path[3] == "PreviousPort") {
      // A slave may have several PreviousPort elements; starting afresh keeps a missing child from
      // taking the value of the element before.
      pending_previous = {};
      for (size_t i = 0; attrs && attrs[i] && attrs[i + 1]; i += 2)
        if (std::string_view(attrs[i]) == "Selected")
          pending_previous.selected = std::string_view(attrs[i + 1]) == "1" ||
                                      std::string_view(attrs[i + 1]) == "true";
    }
    if (path.size() == 4 && in_slave() && !bus.slaves.empty() && path[3] == "DC") eni_dc_clock(bus.slaves.size() - 1);
    if (path.size() == 5 && in_slave() && !bus.slaves.empty() && at({"Slave", "Info", "Identification"})) {
      identification_value = identification_ado = 0;
      for (size_t i = 0; attrs && attrs[i] && attrs[i + 1]; i += 2)
        if (std::string_view(attrs[i]) == "Value")
          identification_value = static_cast<uint16_t>(eni_number(attrs[i + 1]));
    }
    // The PDO is appended when its element opens, because its children are stored as they close
    // and look for it at list->back(). Entries work the same way below.
    if (std::vector<pdo> *list = pdo_list(5)) {
      pdo &p = list->emplace_back();
      for (size_t i = 0; attrs && attrs[i] && attrs[i + 1]; i += 2) {
        const std::string_view key(attrs[i]), value(attrs[i + 1]);
        if (key == "Sm") p.sm = static_cast<uint8_t>(eni_number(std::string(value)));
        if (key == "Fixed") p.fixed = value == "1" || value == "true";
      }
    }
    if (std::vector<pdo> *list = pdo_list(6); list && !list->empty() && path[5] == "Entry")
      list->back().entries.emplace_back();
    if (in_slave() && !bus.slaves.empty()) {
      if (at({"ProcessData", "Send"})) out.seen = true, out.pending_start = out.pending_length = 0;
      if (at({"ProcessData", "Recv"})) in.seen = true, in.pending_start = in.pending_length = 0;
    }
  }

  void end() {
    // path still ends with the closing element here and is popped last, so at() names the element
    // whose text is complete.
    const uint64_t v = eni_number(text);
    if (in_slave() && !bus.slaves.empty() && !too_many) {
      slave &s = bus.slaves.back();
      if (at({"Slave", "Info", "Name"})) s.name = text;
      else if (at({"Slave", "Info", "PhysAddr"})) s.fixed_addr = static_cast<uint16_t>(v);
      else if (at({"Slave", "Info", "VendorId"})) s.vendor_id = static_cast<uint32_t>(v);
      else if (at({"Slave", "Info", "ProductCode"})) s.product_code = static_cast<uint32_t>(v);
      else if (at({"Slave", "Info", "RevisionNo"})) s.revision_no = static_cast<uint32_t>(v);
      else if (at({"Slave", "Info", "SerialNo"})) s.serial_no = static_cast<uint32_t>(v);
      else if (path.size() == 6 && at({"Slave", "Info", "Identification", "Ado"}))
        identification_ado = static_cast<uint16_t>(v);
      else if (path.size() == 5 && at({"Slave", "Info", "Identification"})) {
        // The ESC presents the value in the AL status code on request; a
        // value at any other register is not modelled.
        if (identification_ado == 0x0134) s.application.identification = identification_value;
      } else if (path.size() == 5 && at({"Slave", "PreviousPort", "PhysAddr"}))
        pending_previous.phys_addr = static_cast<uint16_t>(v);
      else if (path.size() == 5 && at({"Slave", "PreviousPort", "Port"}))
        pending_previous.port = trimmed().size() == 1 && trimmed()[0] >= 'A' && trimmed()[0] <= 'D'
                                    ? trimmed()[0] - 'A'
                                    : -2;
      else if (!pdo_field(v)) mailbox_and_sync_managers(s, v);
      if (path.size() == 4 && path[3] == "PreviousPort") {
        // Fills the gap for earlier slaves without a PreviousPort, so back() is the open slave's
        // entry.
        previous.resize(bus.slaves.size());
        previous_port &p = previous.back();
        // The first element is taken, a later selected one replaces an unselected one, and after
        // that nothing does.
        if (!p.seen || (pending_previous.selected && !p.selected)) {
          p = pending_previous;
          p.seen = true;
        }
      }
      for (auto [acc, tag] : {std::pair{&out, "Send"}, std::pair{&in, "Recv"}}) {
        if (at({"ProcessData", tag, "BitStart"})) acc->pending_start = v;
        if (at({"ProcessData", tag, "BitLength"})) acc->pending_length = v;
        // Merging spans all blocks and the gaps between them: BitStart 16 with BitLength 8 and
        // BitStart 32 with BitLength 16 give 16 to 48, so 32 bits. A block of length 0 adds
        // nothing.
        if (at({"ProcessData", tag}) && acc->pending_length) {
          acc->start = std::min(acc->start, acc->pending_start);
          acc->end = std::max(acc->end, acc->pending_start + acc->pending_length);
        }
      }
      if (path.size() == 3) finish_slave();
    } else if (at({"Config", "Cyclic", "CycleTime"}) && !cycle_seen) {
      // The flag, not the value, marks the first CycleTime, so a later one cannot replace a first
      // one of 0.
      bus.main_cycle_us = static_cast<uint32_t>(v);
      cycle_seen = true;
    } else if (at({"Config", "ProcessImage", "Inputs", "ByteSize"})) {
      bus.input_bytes = static_cast<uint32_t>(v);
    } else if (at({"Config", "ProcessImage", "Outputs", "ByteSize"})) {
      bus.output_bytes = static_cast<uint32_t>(v);
    } else if (path.back() == "CRC" && bus.crc.empty()) {
      bus.crc = text;
    }
    path.pop_back();
    text.clear();
  }
};

}  // namespace

bool parse_eni_xml(const std::filesystem::path &path, const xml_handlers &handlers, void *user,
                   std::string *error) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) {
    if (error) *error = "cannot read " + path.string();
    return false;
  }
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                 XML_ParserFree);
  if (!parser) {
    if (error) *error = "out of memory";
    return false;
  }
  XML_SetUserData(parser.get(), user);
  XML_SetElementHandler(parser.get(), handlers.start, handlers.end);
  XML_SetCharacterDataHandler(parser.get(), handlers.text);
  // One piece: fed in chunks, Expat scans a long token (a padded ENI's comment)
  // again with every chunk, which made a 20 MiB file take seconds.
  std::vector<char> text;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) {
    // XML_Parse takes the length as an int; the test comes before the append, so the cast below
    // stays in range.
    if (text.size() + n > static_cast<size_t>(std::numeric_limits<int>::max())) {
      if (error) *error = "ENI too large";
      return false;
    }
    text.insert(text.end(), buf, buf + n);
  }
  // The final 1 marks the end of the input, so a document that breaks off with open elements is an
  // error too. The message must be built before the return frees the parser.
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) {
    if (error)
      *error = "ENI line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
               XML_ErrorString(XML_GetErrorCode(parser.get()));
    return false;
  }
  return true;
}

std::optional<bus_description> from_eni(const std::filesystem::path &path, std::string *error) {
  // The parser gets this object's address as user data, so it has to outlive the parse.
  eni_reader reader;
  // Only leaf texts matter; a runaway text in an unrelated element is cut.
  if (!parse_eni_xml(path, reader_handlers<eni_reader, 4096>(), &reader, error)) return std::nullopt;
  if (reader.too_many) {
    if (error) *error = "too many slaves";
    return std::nullopt;
  }
  if (reader.bus.main_cycle_us == 0) reader.bus.main_cycle_us = 1000;
  // Branches from each slave's upstream neighbour; without any, a line.
  reader.previous.resize(reader.bus.slaves.size());
  for (size_t i = 0; i < reader.bus.slaves.size(); ++i) {
    const auto &p = reader.previous[i];
    if (!p.seen) continue;
    const std::string who = "slave " + std::to_string(i) + ": PreviousPort ";
    if (p.port < 1) {
      if (error) *error = who + "needs a port B, C or D";
      return std::nullopt;
    }
    // Only earlier slaves are searched, so the wiring cannot form a loop. If addresses repeat, the
    // first match wins. With slave 0 at PhysAddr 1001, a slave 2 that names 1001 and port B gets
    // previous_slave 0 and previous_port 1.
    size_t up = 0;
    while (up < i && reader.bus.slaves[up].fixed_addr != p.phys_addr) ++up;
    if (up == i) {
      if (error) *error = who + "names PhysAddr " + std::to_string(p.phys_addr) + ", no earlier slave's";
      return std::nullopt;
    }
    reader.bus.slaves[i].wiring.previous_slave = static_cast<int32_t>(up);
    reader.bus.slaves[i].wiring.previous_port = static_cast<uint8_t>(p.port);
  }
  if (!validate(reader.bus, error)) return std::nullopt;
  // A member of a local object is not moved by a plain return; the explicit move saves copying the
  // whole description.
  return std::move(reader.bus);
}

}  // namespace ravnsim::slaves
