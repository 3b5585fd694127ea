// Reading the SII categories back, as a master that knows only the EEPROM
// does: the tests judge the images (and what a master read of them) by it.
#include <cstdio>

#include "ravnsim/segment/sii.h"

namespace ravnsim::segment {

namespace {

// Cursor over borrowed bytes. Reading past the end returns 0 and clears ok, which stays false, so
// callers can read a run of fields and test once afterwards.
struct reader {
  const uint8_t *p;
  size_t n, at = 0;
  bool ok = true;
  uint8_t u8() {
    if (at >= n) {
      ok = false;
      return 0;
    }
    return p[at++];
  }
  uint16_t u16() {
    // The low byte needs its own statement, because C++ does not fix which operand of | is
    // evaluated first.
    const uint8_t lo = u8();
    return static_cast<uint16_t>(lo | u8() << 8);
  }
};

// Returns false so that callers can report and leave in one statement; error may be null.
bool fail(std::string *error, const std::string &why) {
  if (error) *error = why;
  return false;
}

// Each PDO takes an 8-byte header plus 8 bytes per entry, so one with two entries uses 24 bytes. A
// PDO that is cut off is not appended, while those before it stay in the list. Empty data counts
// as success.
bool pdos(reader &r, std::vector<sii_contents::pdo> &out) {
  while (r.ok && r.at < r.n) {
    sii_contents::pdo p;
    p.index = r.u16();
    const uint8_t count = r.u8();
    p.sm = r.u8();
    r.u8();  // DC sync
    p.name = r.u8();
    p.flags = r.u16();
    for (uint8_t i = 0; i < count && r.ok; ++i) {
      sii_contents::entry e;
      e.index = r.u16();
      e.subindex = r.u8();
      e.name = r.u8();
      e.data_type = r.u8();
      e.bit_length = r.u8();
      r.u16();  // flags
      p.entries.push_back(e);
    }
    if (r.ok) out.push_back(p);
  }
  return r.ok;
}

}  // namespace

// Indexes start at 1. Both 0 and an index past the list give an empty string.
std::string sii_contents::text(uint8_t index) const {
  return index == 0 || index > strings.size() ? std::string() : strings[index - 1];
}

// Adds up both directions, since a PDO is matched by its sync manager alone.
uint32_t sii_contents::pdo_bits(uint8_t sm) const {
  uint32_t bits = 0;
  for (const auto *list : {&tx_pdos, &rx_pdos})
    for (const pdo &p : *list)
      if (p.sm == sm)
        for (const entry &e : p.entries) bits += e.bit_length;
  return bits;
}

std::string sii_contents::summary() const {
  std::string s;
  char buffer[160];
  // Each formatted piece is limited to 159 characters by the buffer; the string list is appended
  // directly and is not limited.
  auto add = [&](const char *format, auto... values) {
    std::snprintf(buffer, sizeof buffer, format, values...);
    s += buffer;
  };
  auto pdo_list = [&](const std::vector<pdo> &list) {
    for (const pdo &p : list) {
      uint32_t bits = 0;
      for (const entry &e : p.entries) bits += e.bit_length;
      add(" 0x%04X \"%s\" SM%u, %zu entries, %u bits;", p.index, text(p.name).c_str(), p.sm, p.entries.size(), bits);
    }
  };
  for (const category &c : categories) {
    if (!s.empty()) s += " | ";
    switch (c.type) {
      case sii::CAT_STRINGS:
        s += "strings(10):";
        for (const std::string &t : strings) s += " \"" + t + "\"";
        break;
      case sii::CAT_GENERAL:
        add("general(30): group \"%s\" name \"%s\" CoE 0x%02X FoE %u EoE %u SoE %u flags 0x%02X ports 0x%04X",
            text(info.group).c_str(), text(info.name).c_str(), info.coe, info.foe, info.eoe, info.soe, info.flags,
            info.ports);
        break;
      case sii::CAT_FMMU:
        s += "FMMU(40):";
        for (uint8_t f : fmmus) add(" %u", f);
        break;
      case sii::CAT_SYNC_MANAGERS:
        s += "SyncM(41):";
        for (const sync_manager &m : sync_managers)
          add(" 0x%04X+%u ctrl 0x%02X type %u;", m.start, m.length, m.control, m.type);
        break;
      case sii::CAT_TXPDO:
        s += "TxPDO(50):";
        pdo_list(tx_pdos);
        break;
      case sii::CAT_RXPDO:
        s += "RxPDO(51):";
        pdo_list(rx_pdos);
        break;
      default:
        add("category %u (%u words)", c.type, c.words);
    }
  }
  return s;
}

// Clears the previous contents first, so out must not be null. After a failure it still holds what
// was decoded up to that point, including the header of the category that failed. On success error
// is left untouched.
bool sii_decode(const std::vector<uint8_t> &image, sii_contents *out, std::string *error) {
  *out = sii_contents{};
  size_t at = sii::CATEGORIES * 2;
  for (;;) {
    // Only two bytes are required here, because the end marker has no size word after it. The
    // four-byte check therefore comes after the test for the end.
    if (at + 2 > image.size()) return fail(error, "no end marker before the image ends");
    const uint16_t type = static_cast<uint16_t>(image[at] | image[at + 1] << 8);
    if (type == sii::CAT_END) return true;
    if (at + 4 > image.size()) return fail(error, "category header cut at byte " + std::to_string(at));
    const uint16_t words = static_cast<uint16_t>(image[at + 2] | image[at + 3] << 8);
    at += 4;
    if (at + words * 2u > image.size())
      return fail(error, "category " + std::to_string(type) + " runs past the image");
    out->categories.push_back({type, words});
    // The reader is confined to this category, so a wrong count or length inside it cannot consume
    // bytes of the next one.
    reader r{image.data() + at, words * 2u};
    switch (type) {
      case sii::CAT_STRINGS: {
        const uint8_t count = r.u8();
        for (uint8_t i = 0; i < count && r.ok; ++i) {
          const uint8_t length = r.u8();
          // The length is checked before the string is built, since the constructor reads the
          // bytes directly and bypasses the reader's own check.
          if (r.at + length > r.n) r.ok = false;
          if (r.ok) out->strings.emplace_back(reinterpret_cast<const char *>(r.p + r.at), length);
          r.at += length;
        }
        break;
      }
      case sii::CAT_GENERAL: {
        sii_contents::general &g = out->info;
        g.group = r.u8();
        g.image = r.u8();
        g.order = r.u8();
        g.name = r.u8();
        r.u8();
        g.coe = r.u8();
        g.foe = r.u8();
        g.eoe = r.u8();
        g.soe = r.u8();
        r.u8();  // DS402 channels
        r.u8();  // SysmanClass
        g.flags = r.u8();
        // Skips to the port word at bytes 16 and 17, so a general category shorter than 18 bytes
        // is reported as cut short.
        r.at = 16;
        g.ports = r.u16();
        break;
      }
      case sii::CAT_FMMU:
        // Takes the whole data, padding included: three usage bytes padded to two words come back
        // as four entries, the last one 0.
        out->fmmus.assign(r.p, r.p + r.n);
        break;
      case sii::CAT_SYNC_MANAGERS:
        // Eight bytes per sync manager; a shorter remainder is ignored and is not an error.
        while (r.ok && r.at + 8 <= r.n) {
          sii_contents::sync_manager m;
          m.start = r.u16();
          m.length = r.u16();
          m.control = r.u8();
          r.u8();  // status
          m.enable = r.u8();
          m.type = r.u8();
          out->sync_managers.push_back(m);
        }
        break;
      case sii::CAT_TXPDO:
        // The result can be dropped because r.ok carries the same answer to the check after the
        // switch.
        pdos(r, out->tx_pdos);
        break;
      case sii::CAT_RXPDO:
        pdos(r, out->rx_pdos);
        break;
      default:
        break;
    }
    if (!r.ok) return fail(error, "category " + std::to_string(type) + " is cut short");
    // Advances by the declared size and not by what was read, which steps over padding, unread
    // fields and unknown types.
    at += words * 2u;
  }
}

}  // namespace ravnsim::segment
