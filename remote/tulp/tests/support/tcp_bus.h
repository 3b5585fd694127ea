// Buses over the TCP drivers on loopback, each loop on its own thread.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver_tcp_internal.h"
#include "tulp/bus.h"
#include "tulp/driver_tcp.h"

namespace tulp_test {

// The predicate runs before the deadline is looked at, so a condition that already holds succeeds
// even with a limit of 0. The steady clock keeps the limit unaffected by wall-clock changes.
inline bool wait_until(const std::function<bool()>& pred, int limit_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The count includes "." and ".." and the descriptor opendir itself holds, so three open
// descriptors give 6. Compare two readings instead of using one as an exact number; 0 means the
// directory could not be opened.
inline int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

inline void attach_scrambler(tulp_bus* bus, uint8_t code) {
  tulp_bus_protocol_encrypt_set(bus, code, tulp_protocol_create_encrypt_simple(TULP_SCRAMBLE_KEY_WORD));
}

// Counts the driver's events.
struct event_counter {
  // Atomic so a test thread can poll them while loop threads deliver events.
  std::atomic<int> opened{0}, closed{0};
  tulp_driver_event_vtrable table{
      [](void* u, tulp_connect*) { ++static_cast<event_counter*>(u)->opened; },
      [](void* u, tulp_connect*) { ++static_cast<event_counter*>(u)->closed; }};
};

struct tcp_server {
  tulp_bus* bus = nullptr;
  uint16_t port = 0;
  std::vector<std::thread> loops;
  std::vector<int32_t> results;

  // Port 0 lets the system choose; the bound port is read back into `port`. `events` is handed to
  // the driver as a raw pointer, so it must outlive the server.
  explicit tcp_server(uint16_t want_port = 0, event_counter* events = nullptr) {
    tulp_driver_basic* d = tulp_driver_create_tcp_server_at(
        "127.0.0.1", want_port, events != nullptr ? &events->table : nullptr, events);
    if (d == nullptr) return;
    sockaddr_in a{};
    tulp_driver_tcp_server_address(d, &a);
    port = ntohs(a.sin_port);
    bus = tulp_bus_create(tulp_protocol_create_modbus_user(), d, 65535, 0);
  }
  void start(int loop_count) {
    // Sized before any thread starts, since each loop writes its own element by index; -1 marks a
    // loop that has not stored its result.
    results.assign(loop_count, -1);
    for (int i = 0; i < loop_count; ++i)
      loops.emplace_back([this, i] { results[i] = tulp_bus_message_loop(bus, nullptr); });
  }
  void stop() {
    if (bus == nullptr) return;
    // The stop must precede the joins, because the threads sit in the message loop until it
    // returns. Clearing `loops` lets the destructor call this again.
    tulp_bus_stop(bus);
    for (auto& t : loops) t.join();
    loops.clear();
  }
  ~tcp_server() {
    stop();
    tulp_bus_destroy(bus);
  }
};

struct tcp_client {
  tulp_bus* bus = nullptr;
  std::thread loop;
  std::atomic<bool> loop_returned{false};

  explicit tcp_client(uint16_t port, bool scrambled_0x29 = true) {
    bus = tulp_bus_create(tulp_protocol_create_modbus_user(),
                          tulp_driver_create_tcp_client("127.0.0.1", port, nullptr, nullptr),
                          65535, 0);
    if (scrambled_0x29) attach_scrambler(bus, 0x29);
  }
  void start() {
    loop = std::thread([this] {
      tulp_bus_message_loop(bus, nullptr);
      // Lets a test see that the loop ended by itself, without joining the thread.
      loop_returned = true;
    });
  }
  void stop() {
    if (bus == nullptr) return;
    tulp_bus_stop(bus);
    // Not joinable when start was never called or an earlier stop already joined.
    if (loop.joinable()) loop.join();
  }
  ~tcp_client() {
    stop();
    tulp_bus_destroy(bus);
  }
  int32_t query(uint8_t code, const std::string& payload, std::string* reply,
                uint32_t limit_ms = 5000, tulp_event_callback feedback = nullptr,
                void* feedback_ctx = nullptr) {
    // `len` goes in as the buffer's capacity and comes back as the reply's length: a 10-byte
    // payload offers 74 bytes, then the string is cut to `len`.
    reply->resize(payload.size() + 64);
    uint32_t len = static_cast<uint32_t>(reply->size());
    const int32_t r = tulp_bus_query_feedback(bus, 0, code, payload.data(),
                                              static_cast<uint32_t>(payload.size()), reply->data(),
                                              &len, limit_ms, feedback, feedback_ctx);
    reply->resize(len);
    return r;
  }
};

}  // namespace tulp_test
