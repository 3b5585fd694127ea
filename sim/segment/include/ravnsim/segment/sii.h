// The slave information interface (SII) EEPROM image of a simulated slave.
#pragma once

#include <cstddef>
#include <cstdint>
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
inline constexpr size_t IMAGE_BYTES = 2048;  // a 16 kbit EEPROM
}  // namespace sii

// CRC-8 of the configuration area: polynomial 0x07, initial value 0xFF, most
// significant bit first.
uint8_t sii_crc8(const uint8_t *data, size_t length);

// The image a description implies: its eeprom_hex when given, else one built
// from identity, alias, mailboxes and protocols, with a valid checksum.
std::vector<uint8_t> sii_image(const slaves::slave &description);

// Word w of an image (0xFFFF past its end, as an erased EEPROM reads).
uint16_t sii_word(const std::vector<uint8_t> &image, uint32_t word);

// Whether word 7's low byte holds the CRC of bytes 0-13.
bool sii_checksum_ok(const std::vector<uint8_t> &image);

}  // namespace ravnsim::segment
