// The transport behind the OS layer's channel functions, behind one table.
// The library uses only the default table (fixed answers, no transport);
// tests install an in-memory one.
#pragma once

#include <cstring>

#include "ravn/master/channels.h"

namespace ravn::channels {

struct Transport {
  EcatResult (*create)(const char* name, uint32_t attribute1, uint32_t attribute2, void** channel);
  EcatResult (*open)(const char* name, void** channel);
  EcatResult (*close)(void* channel);
  uint64_t (*get_sys_id)(void* channel);
  EcatResult (*check_incoming)(void* channel, void** incoming);
  EcatResult (*wait_state_change)(void** channels, uint32_t count, uint32_t* masks, uint32_t timeout);
  EcatResult (*receive)(void* channel, void* buffer, uint32_t size, uint32_t* length, uint32_t timeout);
  EcatResult (*send)(void* channel, const void* buffer, uint32_t length, uint32_t timeout);
  EcatResult (*receive_full)(void* channel, void* buffer, uint32_t size, uint32_t* length, uint32_t timeout);
  EcatResult (*send_full)(void* channel, const void* buffer, uint32_t length, uint32_t timeout);
};

const Transport& fixed_transport();
// nullptr restores the fixed answers; the table must outlive its use.
void set_transport(const Transport* transport);

// Writes id, length and payload (at most 1024 bytes) into buffer; the
// message's size.
inline uint32_t frame(uint8_t* buffer, uint32_t id, const void* payload, uint32_t length) {
  std::memcpy(buffer, &id, sizeof id);
  const auto n = static_cast<uint16_t>(length);
  std::memcpy(buffer + 4, &n, sizeof n);
  if (length != 0) std::memcpy(buffer + ECAT_CHANNEL_HEADER_SIZE, payload, length);
  return ECAT_CHANNEL_HEADER_SIZE + length;
}

// Copies the payload of a received message of n bytes (n >= 6): no more
// than its header says, the message holds, or size allows.
inline void unframe(const uint8_t* message, uint32_t n, void* buffer, uint32_t size, uint32_t* length) {
  uint16_t declared = 0;
  std::memcpy(&declared, message + 4, sizeof declared);
  uint32_t payload = n - ECAT_CHANNEL_HEADER_SIZE;
  if (declared < payload) payload = declared;
  if (payload > size) payload = size;
  if (buffer != nullptr) std::memcpy(buffer, message + ECAT_CHANNEL_HEADER_SIZE, payload);
  if (length != nullptr) *length = payload;
}

}  // namespace ravn::channels
