// A slave announcement as a master dictionary interface receives it.
#pragma once

#include <cstdint>
#include <string>

#include "ravn/master/od.h"

namespace ravn::test {

struct Announcement {
  uint16_t slave, address;
  std::string type, name;
  uint32_t reserved, vendor, product, revision, serial;
  uint16_t send, receive;
  uint32_t one;
  bool operator==(const Announcement&) const = default;
};

// A SlaveAdded entry: the context is a Recorder with `announced` (a vector
// of Announcement) and `answer` (what the entry returns).
template <class Recorder>
EcatResult record_announcement(void* context, uint16_t slave, uint16_t address, const char* type, const char* name,
                               uint32_t reserved, uint32_t vendor, uint32_t product, uint32_t revision, uint32_t serial,
                               uint16_t send, uint16_t receive, uint32_t one) {
  auto* r = static_cast<Recorder*>(context);
  r->announced.push_back({slave, address, type, name, reserved, vendor, product, revision, serial, send, receive, one});
  return r->answer;
}

}  // namespace ravn::test
