/*
 * Listens on a TCP port and answers each request by running a registered function named in the
 * message. Opening a handle builds a driver, a bus on top of it, a registry and the worker threads
 * that run the bus's message loop. A received message passes through bus_rx_back to parse, which
 * decodes the call, finds the function by its wire name, runs it and sends one reply.
 * mivo_served_parse and mivo_served_lookup take the same path without an open server, on a
 * registry shared by the process. The bind address is also shared; each open copies it under
 * bind_lock.
 */
#include "tcp_server.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver_tcp_internal.h"
#include "served.h"
#include "tulp/driver_tcp.h"
#include "tulp/helper_file_transfer.h"

namespace {

// The 40 MiB image limit of a firmware or configuration push, plus one frame.
constexpr uint32_t kMessageLimit = 41943040 + 65536;
constexpr uint16_t kMaxPayload = 65535;
// Each of these codes is registered with the same callback and the same registry, so the code does
// not select the function: the name inside the payload does.
constexpr uint8_t kServedCodes[] = {0x28, 0x29, 0x2A, 0x2B, 0x2D, 0x2E,
                                    0x2F, 0x30, 0x32, 0x33, 0x34, 0x35};
// A subset of kServedCodes; start gives each of these its own encryption object before a worker
// runs.
constexpr uint8_t kScrambledCodes[] = {0x29, 0x2E, 0x33};

// Wire name to served function; std::string_view orders byte-wise, then by length.
using registry_t = std::map<std::string_view, tulp::reflect_function *>;

// Guards bind_address. start copies the text under the lock, so a later change affects the next
// open and not a server that already listens.
std::mutex bind_lock;
std::string bind_address = "0.0.0.0";

// The keys are views into the descriptors' own names, so the descriptors must outlive the map.
void fill_registry(registry_t &registry) {
  auto add = [&](tulp::reflect_factory make) {
    tulp::reflect_function &f = make();
    std::string_view key = f.desc->name.view();
    // Card functions are described as "__MIVO_x" and reached as "MIVO_x".
    if (key.substr(0, 2) == "__")
      key.remove_prefix(2);
    // emplace keeps an existing entry, so if two functions shared a key the first would stay; the
    // file functions are added before the card functions.
    registry.emplace(key, &f);
  };
  for (auto make : tulp::file_function_factories)
    add(make);
  for (auto make : mivo_function_factories)
    add(make);
}

// Callback for run_call, with the registry as its user pointer. The match is exact and
// case-sensitive; null tells the caller that no such function is served.
tulp::reflect_function *lookup_in(void *user, tulp::string_view_type name) {
  const auto &registry = *static_cast<const registry_t *>(user);
  const auto it = registry.find(name.view());
  return it == registry.end() ? nullptr : it->second;
}

// Built on the first call; the language guarantees that concurrent first callers wait for one
// initialisation. Nothing changes the map afterwards, so lookups need no lock.
const registry_t &default_registry() {
  static const registry_t registry = [] {
    registry_t r;
    fill_registry(r);
    return r;
  }();
  return registry;
}

// Makes the connection's call context and user data and records the connection in it.
tulp::reflect_context *prepare(tulp_connect *c) {
  // The cast gives null both for a connection without user data and for user data of another type;
  // parse turns that into an error reply.
  auto *items = dynamic_cast<tulp_connect_user_data_item_array *>(c->user);
  if (items == nullptr)
    return nullptr;
  tulp::reflect_context &ctx = items->context();
  ctx.user_data_get().get<mivo_connection_item>(mivo_connection_slot) = c;
  return &ctx;
}

// The reply stream: payload behind room for the frame header.
struct reply_buffer {
  tulp::buffer_append_dearray out;
  reply_buffer() {
    // Of the 512 bytes, 24 stay free in front of the payload, which leaves 488 before the array
    // has to grow.
    constexpr std::size_t kSize = 512, kHeadRoom = 24;
    if (auto *block = static_cast<uint8_t *>(std::malloc(kSize))) {
      out.base = block;
      out.data = block + kHeadRoom;
      out.end = block + kSize;
      out.release = tulp::dearray_free;
    }
    out.growable = 1;
  }
  // A copy would release the same block a second time.
  reply_buffer(const reply_buffer &) = delete;
  reply_buffer &operator=(const reply_buffer &) = delete;
  ~reply_buffer() {
    if (out.release != nullptr)
      out.release(out.base);
  }
  // Replaces whatever was encoded with a failure's text and a line end.
  void rewrite(const std::string &text) {
    out.length = 0;
    try {
      out.write(text.data(), text.size());
      out.write("\n", 1);
    } catch (...) {
      out.length = 0;  // no memory even for the text: the code alone says it
    }
  }
  // Reads the fields of out at the moment of sending, because growth may have moved the block
  // since construction. Without any block, an empty payload carries the error code alone.
  int32_t send(tulp_connect *c, int32_t error) {
    // The array borrows the storage: this buffer keeps owning it.
    dearray_t payload{out.base, out.end, out.data, out.length, 0, 0, nullptr};
    if (out.base == nullptr)
      payload = dearray_borrow(nullptr, 0);
    return tulp_connect_response_ex(c, error, &payload);
  }
};

void parse(const registry_t &registry, tulp_connect *c, const void *data, uint32_t length) {
  reply_buffer reply;
  tulp::reflect_context *ctx = prepare(c);
  int32_t error = 0;
  try {
    // Raised inside the try, so a missing context takes the same route to an error reply as a
    // function that fails.
    if (ctx == nullptr)
      TULP_RAISE("parser", "System error: connection without user data!");
    tulp::stream_to_any_traits<> os(&reply.out, tulp::buffer_append_dearray::write_sink);
    tulp::json_encode encoder(os, tulp::json_encode::binjson);
    tulp::json_decode decoder(data, length);
    // The cast only fits the callback's void pointer; lookup_in turns it back into a const map.
    tulp::run_call(decoder, *ctx, encoder, lookup_in, const_cast<registry_t *>(&registry));
  } catch (const std::exception &e) {
    error = 10;
    std::ostringstream text;
    text << tulp::format_exception{e};
    reply.rewrite(text.str());
  } catch (...) {
    // A stray throw must not end the worker, and with it the whole process.
    error = 10;
    reply.rewrite("other exception");
  }
  // The context belongs to the connection's user data and outlives this call, so the pointers to
  // this request's arguments and result must not stay in it.
  if (ctx != nullptr) {
    ctx->args = nullptr;
    ctx->result = nullptr;
  }
  reply.send(c, error);
}

// Everything one open handle owns. The bus keeps the address of registry as callback data, so the
// object must stay where it is for as long as the bus exists.
struct TcpServerData {
  tulp_bus *bus = nullptr;
  std::vector<std::thread> workers;
  registry_t registry;
  uint16_t port = 0;

  static void on_open(void *, tulp_connect *c) { prepare(c); }
  static void on_close(void *, tulp_connect *) {}
  static constexpr tulp_driver_event_vtrable events = {on_open, on_close};

  static void bus_rx_back(void *user, tulp_connect *c, const void *payload, uint32_t length) {
    // The merge receives the addresses of payload and length and can replace both. A result of 0
    // ends the handling here, without a reply.
    if (tulp_connect_fc_merge(c, &payload, &length) == 0)
      return;
    parse(*static_cast<const registry_t *>(user), c, payload, length);
  }

  // 0, or MIVO_E_INVALID_ARG when the port cannot be listened on.
  int32_t start(uint16_t want_port, uint16_t worker_count) {
    // The callbacks and encryption objects are set before the first worker starts, so no message
    // loop runs on a half-configured bus.
    std::string address;
    {
      std::lock_guard g(bind_lock);
      address = bind_address;
    }
    tulp_driver_basic *driver =
        tulp_driver_create_tcp_server_at(address.c_str(), want_port, &events, nullptr);
    if (driver == nullptr)
      return MIVO_E_INVALID_ARG;
    // Read back from the driver because a wanted port of 0 leaves the choice to the kernel.
    sockaddr_in bound{};
    if (tulp_driver_tcp_server_address(driver, &bound))
      port = ntohs(bound.sin_port);
    bus = tulp_bus_create(tulp_protocol_create_modbus_user(), driver, kMaxPayload, kMessageLimit);
    if (bus == nullptr)
      return MIVO_E_NO_MEMORY;
    fill_registry(registry);
    for (const uint8_t code : kServedCodes)
      tulp_bus_recv(bus, code, bus_rx_back, &registry);
    for (const uint8_t code : kScrambledCodes)
      tulp_bus_protocol_encrypt_set(bus, code,
                                    tulp_protocol_create_encrypt_simple(TULP_SCRAMBLE_KEY_WORD));
    workers.reserve(worker_count);
    for (uint16_t i = 0; i < worker_count; ++i) {
      // A thread that cannot be created ends the loop but does not fail the open: the server
      // continues with the workers made so far.
      try {
        // The bus pointer is copied into the thread, and each worker has its own user-data array,
        // which lives as long as its loop.
        workers.emplace_back([bus = bus] {
          tulp_connect_user_data_item_array items;
          tulp_bus_message_loop(bus, &items);
        });
      } catch (const std::exception &e) {
        std::printf("[%u]: std::exception:%s\r\n", static_cast<unsigned>(i), e.what());
        std::fflush(stdout);
        break;
      } catch (...) {
        std::printf("other exception\r\n");
        std::fflush(stdout);
        break;
      }
    }
    return 0;
  }

  // The order matters: stop ends the loops so that join can return, the bus is destroyed once no
  // worker uses it, and the registry it points to goes last. A start that failed before the bus
  // existed has no threads to join.
  ~TcpServerData() {
    if (bus == nullptr)
      return;
    tulp_bus_stop(bus);
    for (auto &w : workers)
      w.join();
    tulp_bus_destroy(bus);
    registry.clear();  // the functions belong to the program
  }
};

int32_t server_lib_init() { return 0; }

int32_t server_open(const char *text, uint32_t flags, __MIVO_IMPL **handle) {
  *handle = nullptr;
  if (text == nullptr || *text == '\0')
    return MIVO_E_INVALID_ARG;
  uint16_t port = 0;
  if (!mivo_tcp_server_parse_port(text, &port))
    return MIVO_E_INVALID_ARG;
  auto data = std::make_unique<TcpServerData>();
  // The low 16 bits of flags are the number of workers: 0x10002 starts 2. On failure the
  // unique_ptr destroys the partly started server; on success the handle takes it over.
  if (const int32_t r = data->start(port, static_cast<uint16_t>(flags));
      r != 0)
    return r;
  *handle = new __MIVO_IMPL{&__MIVO_ProtocolTcpServerVt, 0, data.release()};
  return 0;
}

// Waits for the workers to finish, since deleting the data joins them. The cast is needed for that
// destructor to run, as the handle stores an untyped pointer.
int32_t server_close(__MIVO_IMPL *h) {
  delete static_cast<TcpServerData *>(h->data);
  delete h;
  return 0;
}

}  // namespace

// Slots 0-3 only: the handle opens and closes the server, nothing else.
const MIVO_PROTOCOL_VT __MIVO_ProtocolTcpServerVt = [] {
  MIVO_PROTOCOL_VT vt{};
  vt.name = "tcp_server";
  vt.LibInit = server_lib_init;
  vt.Open = server_open;
  vt.Close = server_close;
  return vt;
}();

bool mivo_tcp_server_parse_port(const char *text, uint16_t *port) {
  *port = 0;
  if (text == nullptr)
    return false;
  char *end = nullptr;
  // Base 0 reads "0x1F90" as 8080 and stops at the ';' of "8080;x"; the later cast turns 65537
  // into 1.
  const unsigned long value = std::strtoul(text, &end, 0);
  // A text without digits would listen on a port nobody knows.
  if (end == text)
    return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

void mivo_tcp_server_set_bind_address(const char *address) {
  std::lock_guard g(bind_lock);
  bind_address = address != nullptr ? address : "0.0.0.0";
}

// The address of the table identifies the kind of handle; data may be cast only after that
// comparison.
uint16_t mivo_tcp_server_port(__MIVO_IMPL *h) {
  if (h == nullptr || h->vt != &__MIVO_ProtocolTcpServerVt)
    return 0;
  return static_cast<TcpServerData *>(h->data)->port;
}

// Ignores its user pointer, so it can serve as a lookup callback with any user value.
tulp::reflect_function *mivo_served_lookup(void *, tulp::string_view_type name) {
  return lookup_in(const_cast<registry_t *>(&default_registry()), name);
}

void mivo_served_parse(tulp_connect *connection, const void *data, uint32_t length) {
  parse(default_registry(), connection, data, length);
}
