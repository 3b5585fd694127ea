// The transport behind the OS layer's channel functions, behind one table.
// The library uses only the default table (fixed answers, no transport);
// tests install an in-memory one.
#pragma once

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

}  // namespace ravn::channels
