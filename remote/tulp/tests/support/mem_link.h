// Two buses joined in memory, stepped by the test on its own thread: each driver keeps the
// frames its bus wrote, and the test hands them to the other side's connection in chunks of
// its choice. Both message loops run nested inside `run`, so no thread is involved.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tulp/bus.h"

namespace tulp_test {

struct mem_driver : tulp_driver_basic {
  std::vector<std::string> frames;  // written by the bus, oldest first
  std::function<void(tulp_connect*)> script;
  int32_t send_result = 0;  // what send and response answer
  int* destroyed = nullptr;

  static mem_driver* of(tulp_driver_basic* d) { return static_cast<mem_driver*>(d); }
  static int32_t write(tulp_driver_basic* d, dearray_t* frame) {
    auto* self = of(d);
    if (self->send_result == 0)
      self->frames.emplace_back(reinterpret_cast<const char*>(frame->data), frame->length);
    return self->send_result;
  }
  static const tulp_driver_ops* table() {
    static const tulp_driver_ops ops = {
        [](tulp_driver_basic* d) {
          if (of(d)->destroyed != nullptr) ++*of(d)->destroyed;
          delete of(d);
        },
        [](tulp_driver_basic*) { return true; },
        [](tulp_driver_basic*) {},
        [](tulp_driver_basic* d, uint32_t, dearray_t* f, uint32_t) { return write(d, f); },
        [](tulp_driver_basic* d, const tulp_protocol_request*, dearray_t* f, uint32_t) {
          return write(d, f);
        },
        [](tulp_driver_basic* d, tulp_connect* c) {
          if (of(d)->script) of(d)->script(c);
          return int32_t{0};
        },
    };
    return &ops;
  }
  mem_driver() { ops = table(); }

  // Takes every written frame, joined as one stream.
  std::string take() {
    std::string s;
    for (auto& f : frames) s += f;
    frames.clear();
    return s;
  }
};

// Hands `bytes` to a connection as a driver would, in pieces of at most `chunk` bytes.
inline void feed(tulp_connect* c, const std::string& bytes, size_t chunk = SIZE_MAX) {
  size_t at = 0;
  while (at < bytes.size()) {
    uint32_t room = 0;
    uint8_t* p = tulp_connect_rx_getbuff(c, &room);
    const size_t n = std::min({chunk, size_t{room}, bytes.size() - at});
    std::memcpy(p, bytes.data() + at, n);
    tulp_connect_request_prepare(c, 7);
    tulp_connect_rx_join(c, static_cast<uint32_t>(n));
    at += n;
  }
}

// A frame as raw bytes.
inline std::string frame_bytes(uint64_t id, uint8_t code, uint8_t flags, const std::string& payload,
                               int len = -1) {
  std::string f(12, '\0');
  for (int i = 0; i < 8; ++i) f[i] = static_cast<char>(id >> (8 * i));
  f[8] = static_cast<char>(code);
  f[9] = static_cast<char>(flags);
  const uint32_t n = len < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(len);
  f[10] = static_cast<char>(n & 0xFF);
  f[11] = static_cast<char>(n >> 8);
  return f + payload;
}

struct parsed_frame {
  uint64_t id;
  uint8_t code;
  uint8_t flags;
  std::string payload;
};

// Cuts a stream of frames apart (lengths trusted: the stream comes from our own encoder).
inline std::vector<parsed_frame> parse_frames(const std::string& s) {
  std::vector<parsed_frame> out;
  size_t at = 0;
  while (at + 12 <= s.size()) {
    parsed_frame f{};
    for (int i = 0; i < 8; ++i) f.id |= uint64_t{static_cast<uint8_t>(s[at + i])} << (8 * i);
    f.code = static_cast<uint8_t>(s[at + 8]);
    f.flags = static_cast<uint8_t>(s[at + 9]);
    const size_t n = static_cast<uint8_t>(s[at + 10]) | (static_cast<uint8_t>(s[at + 11]) << 8);
    f.payload = s.substr(at + 12, n);
    out.push_back(f);
    at += 12 + n;
  }
  return out;
}

// Client bus `a` and server bus `b`, each over a mem_driver.
struct mem_pair {
  tulp_bus* a;
  tulp_bus* b;
  mem_driver* da;
  mem_driver* db;
  explicit mem_pair(uint16_t max_payload = 65535, uint32_t limit = 0) {
    da = new mem_driver;
    db = new mem_driver;
    a = tulp_bus_create(tulp_protocol_create_modbus_user(), da, max_payload, limit);
    b = tulp_bus_create(tulp_protocol_create_modbus_user(), db, max_payload, limit);
  }
  ~mem_pair() {
    tulp_bus_stop(a);
    tulp_bus_stop(b);
    tulp_bus_destroy(a);
    tulp_bus_destroy(b);
  }
  // Runs `body` with both connections set up (a's loop, then b's loop inside it).
  void run(const std::function<void(tulp_connect* ca, tulp_connect* cb)>& body,
           tulp_connect_user_data_basic* ua = nullptr, tulp_connect_user_data_basic* ub = nullptr) {
    da->script = [&](tulp_connect* ca) {
      db->script = [&](tulp_connect* cb) { body(ca, cb); };
      tulp_bus_message_loop(b, ub);
    };
    tulp_bus_message_loop(a, ua);
  }
  // Moves what a wrote to b's connection, and the other way round.
  void a_to_b(tulp_connect* cb, size_t chunk = SIZE_MAX) { feed(cb, da->take(), chunk); }
  void b_to_a(tulp_connect* ca, size_t chunk = SIZE_MAX) { feed(ca, db->take(), chunk); }
};

}  // namespace tulp_test
