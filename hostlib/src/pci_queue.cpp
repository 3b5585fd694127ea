// Raw mailbox ring helpers: descriptor reading, and push / pop of whole
// entries for tools that drive a ring themselves.
#include "pci_queue.h"

#include "ravn/api_status.h"
#include "ravn/pci_if.h"

using namespace ravn;

extern "C" int mailbox_ring_from_desc(uint8_t *block, uint64_t span, uint32_t desc_offset,
                                      mail_ring *out) {
  if (!block || !out || uint64_t{desc_offset} + sizeof(MAIL_RING_DESC) > span)
    return PCI_ECAT_GENERAL_ERROR;
  MAIL_RING_DESC d;
  std::memcpy(&d, block + desc_offset, sizeof d);
  // The card fills these words; a bad one must not send a copy outside BAR2.
  const uint64_t slots = uint64_t{d.mask} + 1;
  if (d.unit < MAIL_ENTRY_HEADER_SIZE || (slots & (slots - 1)) != 0 || d.index_offset % 4 != 0)
    return PCI_ECAT_GENERAL_ERROR;
  if (uint64_t{d.index_offset} + sizeof(MAIL_RING_INDEX) > span ||
      uint64_t{d.entry_offset} + slots * d.unit > span)
    return PCI_ECAT_GENERAL_ERROR;
  out->index = reinterpret_cast<uint32_t *>(block + d.index_offset);
  out->entries = block + d.entry_offset;
  out->mask = d.mask;
  out->unit = d.unit;
  return 0;
}

extern "C" int mailbox_queue_push(mail_ring *r, const void *data, uint32_t length) {
  if (!r || (!data && length) || length > r->unit)
    return -1;
  const uint32_t read = ring::load_acquire(ring::read_word(*r));
  const uint32_t write = ring::load_acquire(ring::write_word(*r));
  if (ring::full(read, write, r->mask))
    return -2;
  if (length)
    memcpy_fast(ring::slot(*r, write), data, length);
  ring::store_release(ring::write_word(*r), write + 1);
  return 0;
}

extern "C" int mailbox_queue_pop(mail_ring *r, void *buffer) {
  if (!r || !buffer)
    return -1;
  const uint32_t read = ring::load_acquire(ring::read_word(*r));
  if (read == ring::load_acquire(ring::write_word(*r)))
    return -1;
  const uint8_t *s = ring::slot(*r, read);
  const uint64_t whole = uint64_t{ring::read_header(s).length} + MAIL_ENTRY_HEADER_SIZE;
  if (whole > MAIL_FILE_UNIT || whole > r->unit)
    return -1;
  // Another reader may have taken the entry while we looked at it.
  if (ring::load_acquire(ring::read_word(*r)) != read ||
      read == ring::load_acquire(ring::write_word(*r)))
    return -2;
  memcpy_fast(buffer, s, static_cast<size_t>(whole));
  ring::store_release(ring::read_word(*r), read + 1);
  return 0;
}
