// The slave information interface (SII) EEPROM image of a simulated slave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ravnsim/slave_model.h"

namespace ravnsim::segment {

// Word addresses of the SII content.
namespace sii {
inline constexpr uint16_t PDI_CONTROL = 0x0000;
inline constexpr uint16_t ALIAS = 0x0004;
inline constexpr uint16_t CHECKSUM = 0x0007;
inline constexpr uint16_t VENDOR_ID = 0x0008;
inline constexpr uint16_t PRODUCT_CODE = 0x000A;
inline constexpr uint16_t REVISION = 0x000C;
inline constexpr uint16_t SERIAL = 0x000E;
inline constexpr uint16_t BOOT_MAILBOX = 0x0014;  // recv offset, size, send offset, size
inline constexpr uint16_t STD_MAILBOX = 0x0018;
inline constexpr uint16_t MAILBOX_PROTOCOLS = 0x001C;
inline constexpr uint16_t SIZE = 0x003E;
inline constexpr uint16_t VERSION = 0x003F;
inline constexpr uint16_t CATEGORIES = 0x0040;
inline constexpr size_t IMAGE_BYTES = 2048;  // a 16 kbit EEPROM, the least the image takes

// Category types of ETG.1000.6 and the list's end.
inline constexpr uint16_t CAT_STRINGS = 10;
inline constexpr uint16_t CAT_GENERAL = 30;
inline constexpr uint16_t CAT_FMMU = 40;
inline constexpr uint16_t CAT_SYNC_MANAGERS = 41;
inline constexpr uint16_t CAT_TXPDO = 50;
inline constexpr uint16_t CAT_RXPDO = 51;
inline constexpr uint16_t CAT_END = 0xFFFF;
}  // namespace sii

// CRC-8 of the configuration area: polynomial 0x07, initial value 0xFF, most
// significant bit first.
uint8_t sii_crc8(const uint8_t *data, size_t length);

// The categories a description implies, from word 0x40 on, closed by the
// end marker: strings (the name and the group), general (the mailbox
// protocols' details), FMMU usage, sync managers and the TxPDO / RxPDO with
// their entries, whose bits add up to the description's bit ranges. The
// ENI's PDOs when the description came from one, else one PDO per direction.
std::vector<uint8_t> sii_categories(const slaves::slave &description);

// The image a description implies: identity, alias, mailboxes, protocols and
// the categories, with a valid checksum. The bytes of its eeprom_hex replace
// the image's first bytes (all of it when as long or longer).
std::vector<uint8_t> sii_image(const slaves::slave &description);

// The categories as a master reading the EEPROM finds them.
struct sii_contents {
  struct category {
    uint16_t type = 0, words = 0;
  };
  struct general {
    uint8_t group = 0, image = 0, order = 0, name = 0;  // string indexes
    uint8_t coe = 0, foe = 0, eoe = 0, soe = 0, flags = 0;
    uint16_t ports = 0;
  };
  struct sync_manager {
    uint16_t start = 0, length = 0;
    uint8_t control = 0, enable = 0, type = 0;
  };
  struct entry {
    uint16_t index = 0;
    uint8_t subindex = 0, name = 0, data_type = 0, bit_length = 0;
  };
  struct pdo {
    uint16_t index = 0, flags = 0;
    uint8_t sm = 0, name = 0;
    std::vector<entry> entries;
  };
  std::vector<category> categories;  // in EEPROM order
  std::vector<std::string> strings;  // string i + 1
  general info;
  std::vector<uint8_t> fmmus;
  std::vector<sync_manager> sync_managers;
  std::vector<pdo> tx_pdos, rx_pdos;

  // String i (1-based); "" for 0 or one not present.
  std::string text(uint8_t index) const;
  // Bits of the PDOs assigned to sync manager `sm`.
  uint32_t pdo_bits(uint8_t sm) const;
  // One line: the categories in order with what they hold.
  std::string summary() const;
};

// Reads the categories from word 0x40 to the end marker; false with the
// reason when one runs past the image or is cut short.
bool sii_decode(const std::vector<uint8_t> &image, sii_contents *out, std::string *error = nullptr);

// Word w of an image (0xFFFF past its end, as an erased EEPROM reads).
uint16_t sii_word(const std::vector<uint8_t> &image, uint32_t word);

// Whether word 7's low byte holds the CRC of bytes 0-13.
bool sii_checksum_ok(const std::vector<uint8_t> &image);

}  // namespace ravnsim::segment
