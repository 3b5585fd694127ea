// The served card functions: what the "tcp_server" back-end runs for its peers, on the card
// handle that each connection opens for itself.
#pragma once

#include <array>
#include <cstdint>

#include "ravn/mivo.h"
#include "tulp/reflection.h"

// User-data slots of a connection's call context (1 and 2 are the remote files').
inline constexpr unsigned mivo_handle_slot = 3;
inline constexpr unsigned mivo_connection_slot = 4;

// Sizes a peer may ask the server to allocate for one call; larger ones fail as an
// allocation failure does.
inline constexpr uint32_t mivo_served_size_limit = 1u << 20;
// Diagnose records that fit the size limit (28 bytes each).
inline constexpr uint32_t mivo_served_diagnose_limit = mivo_served_size_limit / 28;

// The connection's card handle and its reusable buffer, which only grows.
struct mivo_handle_t {
  static constexpr uint32_t initial_capacity = 512;

  __MIVO_IMPL *handle = nullptr;
  uint32_t capacity = 0;
  uint8_t *buffer = nullptr;

  mivo_handle_t();
  mivo_handle_t(const mivo_handle_t &) = delete;
  mivo_handle_t &operator=(const mivo_handle_t &) = delete;
  // Closes a handle still held.
  ~mivo_handle_t();

  // The buffer, grown to at least n bytes (new storage zero-filled); raises the allocation
  // error beyond the size limit or when memory runs out.
  uint8_t *hold(uint64_t n);
};

using mivo_handle_item = tulp::reflect_context::item_of_user_data::any_wrap_stack<mivo_handle_t>;
using mivo_connection_item = tulp::reflect_context::item_of_user_data::any_wrap_stack<tulp_connect *>;

// The connection's handle record (made on first use).
mivo_handle_t &mivo_handle_of(tulp::reflect_context &ctx);

// The 32 served card functions' factories, in registry order.
extern const std::array<tulp::reflect_factory, 32> mivo_function_factories;

// Progress reports of served calls as feedback frames on the connection given as context (none
// without one). Payloads: done / total as float32, and the whole percentage as u32 (100 for a
// total of 0), both little-endian.
void __mivo_init_progress_callback(void *context, uint32_t done, uint32_t total, int8_t state,
                                   int32_t error);
void __mivo_file_trans_progress_callback(void *context, uint32_t done, uint32_t total,
                                         int8_t state, int32_t error);
uint32_t mivo_init_progress_payload(uint32_t done, uint32_t total);
uint32_t mivo_file_progress_payload(uint32_t done, uint32_t total);
