// SII EEPROM image: checksum and the image built from a description.
#include "ravnsim/segment/sii.h"

#include <algorithm>

namespace ravnsim::segment {

// Bitwise CRC, most significant bit first, with polynomial 0x07 and a start value of 0xFF, which
// is also the result for zero length.
uint8_t sii_crc8(const uint8_t *data, size_t length) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

namespace {

// Takes a word address and stores the low byte first: word 7 fills bytes 14 and 15. The image must
// already reach that far.
void put16(std::vector<uint8_t> &image, uint32_t word, uint16_t value) {
  image[word * 2] = static_cast<uint8_t>(value);
  image[word * 2 + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(std::vector<uint8_t> &image, uint32_t word, uint32_t value) {
  put16(image, word, static_cast<uint16_t>(value));
  put16(image, word + 1, static_cast<uint16_t>(value >> 16));
}

}  // namespace

std::vector<uint8_t> sii_image(const slaves::slave &d) {
  const std::vector<uint8_t> categories = sii_categories(d);
  // Doubles the size until the categories fit behind the fixed words, so the copy below stays in
  // bounds.
  size_t bytes = sii::IMAGE_BYTES;
  while (bytes < sii::CATEGORIES * 2 + categories.size()) bytes *= 2;
  std::vector<uint8_t> image(bytes, 0xFF);
  // Words 0-0x3F are all defined; categories follow from 0x40.
  std::fill(image.begin(), image.begin() + sii::CATEGORIES * 2, uint8_t{0});
  put16(image, sii::ALIAS, d.alias);
  put32(image, sii::VENDOR_ID, d.vendor_id);
  put32(image, sii::PRODUCT_CODE, d.product_code);
  put32(image, sii::REVISION, d.revision_no);
  put32(image, sii::SERIAL, d.serial_no);
  const slaves::mailbox_config &m = d.mailbox;
  const uint16_t boot[] = {m.boot_out_start, m.boot_out_size, m.boot_in_start, m.boot_in_size};
  const uint16_t standard[] = {m.out_start, m.out_size, m.in_start, m.in_size};
  for (uint32_t i = 0; i < 4; ++i) {
    put16(image, sii::BOOT_MAILBOX + i, boot[i]);
    put16(image, sii::STD_MAILBOX + i, standard[i]);
  }
  put16(image, sii::MAILBOX_PROTOCOLS, m.protocols);
  // For example, 2048 bytes are 16 kbit, stored as 15.
  put16(image, sii::SIZE, static_cast<uint16_t>(bytes * 8 / 1024 - 1));  // kbit - 1
  put16(image, sii::VERSION, 1);
  std::copy(categories.begin(), categories.end(), image.begin() + sii::CATEGORIES * 2);
  // The CRC covers the first 14 bytes, so it has to follow every write to them. The description's
  // bytes are copied later and may replace it, with no recalculation.
  put16(image, sii::CHECKSUM, sii_crc8(image.data(), 14));
  // A description's own bytes win where they reach.
  if (d.eeprom.size() > image.size()) image.resize(d.eeprom.size(), 0xFF);
  std::copy(d.eeprom.begin(), d.eeprom.end(), image.begin());
  return image;
}

uint16_t sii_word(const std::vector<uint8_t> &image, uint32_t word) {
  // 64 bits keep a large word address from wrapping round to a valid offset.
  const uint64_t at = uint64_t{word} * 2;
  if (at + 1 >= image.size()) return 0xFFFF;
  return static_cast<uint16_t>(image[at] | image[at + 1] << 8);
}

bool sii_checksum_ok(const std::vector<uint8_t> &image) {
  // Only the low byte of the checksum word is compared.
  return image.size() >= 16 && sii_crc8(image.data(), 14) == image[14];
}

}  // namespace ravnsim::segment
