// Remote files: the five served file functions, their per-connection items, the confined
// opening of peer-given names, the call template of remote callers and the two transfers.
//
// The served side trusts its peers no further than the connection's work directory: a name
// is opened beneath it or not at all.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "tulp/bus.h"
#include "tulp/json.h"
#include "tulp/reflection.h"

namespace tulp {

// ---- per-connection items (user-data slots of the call context) -------------------------

inline constexpr unsigned transfer_files_slot = 1;
inline constexpr unsigned transfer_workdir_slot = 2;

// The connection's work directory ("" until the card interface's open sets it; ends in "/").
struct transfer_workdir {
  std::string path;
  std::string unused;
};

struct TransferCtrlBlock {
  static constexpr uint32_t buffer_size = 65536;
  uint8_t buffer[buffer_size];
  std::FILE* file = nullptr;
  ~TransferCtrlBlock() {
    if (file != nullptr) std::fclose(file);
  }
};

// The connection's open files by handle; handles count from 1 per connection.
struct transfer_files {
  static constexpr std::size_t max_open = 16;
  std::map<uint64_t, std::unique_ptr<TransferCtrlBlock>> open;
  uint64_t next_handle = 1;
};

using transfer_workdir_item = reflect_context::item_of_user_data::any_wrap_stack<transfer_workdir>;
using transfer_files_item = reflect_context::item_of_user_data::any_wrap_stack<transfer_files>;

// ---- confinement --------------------------------------------------------------------------

// Whether a peer's name may be looked up beneath a work directory: non-empty, relative (no
// leading '/', '\\' or '~'), without NUL bytes or backslashes, and with no empty, "." or ".."
// component.
bool confined_name_ok(std::string_view name);
// Opens `name` beneath the directory `dir` (open(2) flags and mode) so that neither ".." nor
// a link leads out of it; -1 with errno set on refusal (EACCES for an empty `dir` or a
// refused name).
int open_beneath(const std::string& dir, std::string_view name, int flags, mode_t mode);

// The served file functions' factories, in registry order: open, read, write, close, get_info.
extern const std::array<reflect_factory, 5> file_function_factories;

}  // namespace tulp

// ---- call template ------------------------------------------------------------------------

// Progress of a transfer: (user, done, total, finished, status).
using tulp_file_progress_cb = void (*)(void* user, uint32_t done, uint32_t total, int8_t finished,
                                       int32_t status);

// One remote call with fixed room for request and reply (N + 2 reply bytes, then a NUL).
// M is the bus's frame payload the call is meant for.
template <uint32_t N, uint32_t M>
struct tulp_client_basic {
  int32_t status = 0;
  uint32_t time_limit = 5000;
  uint8_t buffer[N + 3];
  uint8_t* reply = buffer;
  uint32_t reply_length = 0;
  dearray_t request{};

  tulp_client_basic() { reset_request(); }
  tulp_client_basic(const tulp_client_basic&) = delete;
  tulp_client_basic& operator=(const tulp_client_basic&) = delete;
  ~tulp_client_basic() { release_request(); }

  // Encodes `name` and the argument list in binjson as the request: 0, or 54 when encoding
  // failed (the failure printed as one line).
  template <class... A>
  int32_t pack_request(const char* name, const A&... args) {
    release_request();
    reset_request();
    tulp::buffer_append_dearray out;
    out.base = out.data = buffer;
    out.end = buffer + sizeof buffer;
    out.growable = 1;
    try {
      tulp::stream_to_any_traits<> os(&out, tulp::buffer_append_dearray::write_sink);
      tulp::json_encode enc(os, tulp::json_encode::binjson);
      tulp::stream_convert_floor fl{nullptr, &enc};
      fl << name;
      tulp::_any_reference refs[sizeof...(A) > 0 ? sizeof...(A) : 1] = {
          tulp::_any_reference::of(args)...};
      fl << tulp::array_view_type<tulp::_any_reference>{refs, sizeof...(A)};
    } catch (const std::exception& e) {
      if (out.release != nullptr) out.release(out.base);
      print_line(e);
      return 54;
    }
    request.alloc_start = out.base;
    request.alloc_end = out.end;
    request.data = out.data;
    request.length = out.length;
    request.free_fn = out.release;
    return 0;
  }

  template <class... A>
  tulp_client_basic& query(tulp_bus* bus, uint8_t connection_id, uint8_t code, const char* name,
                           const A&... args) {
    status = 0;
    reply_length = 0;
    status = pack_request(name, args...);
    if (status == 0) {
      reply = buffer;
      reply_length = N + 2;
      status = tulp_bus_query_ex(bus, connection_id, code, &request, reply, &reply_length,
                                 time_limit);
      if (status != 0) {
        std::fwrite(reply, 1, reply_length, stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
      }
    }
    reply[reply_length] = 0;
    return *this;
  }

  // Decodes the reply list into the outputs: the status, or 3 when the reply does not decode.
  template <class... O>
  int32_t get_result(O&... outputs) {
    if (status != 0) return status;
    try {
      tulp::json_decode d(reinterpret_cast<const char*>(reply),
                          reinterpret_cast<const char*>(reply) + reply_length);
      if constexpr (sizeof...(O) == 0) {
        tulp::convert_stream_to_tuple_empty t;
        tulp::stream_convert_floor fl{&d, &t};
        d.on_to(fl);
      } else {
        tulp::convert_stream_to_tuple_nokey<O&...> t(outputs...);
        tulp::stream_convert_floor fl{&d, &t};
        d.on_to(fl);
      }
    } catch (const std::exception& e) {
      print_line(e);
      status = 3;
    }
    return status;
  }

 private:
  void reset_request() {
    request = dearray_t{buffer, buffer + sizeof buffer, buffer, 0, 0, 1, nullptr};
  }
  void release_request() {
    if (request.free_fn != nullptr) request.free_fn(request.alloc_start);
    request = dearray_t{};
  }
  static void print_line(const std::exception& e) {
    std::ostringstream os;
    os << tulp::format_exception{e};
    std::string line = os.str();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
};

// Pushes `size` bytes into the remote file `name` (mode "wb" or "ab"): 0 or the first failed
// call's status (3 also for a chunk the server did not write whole).
int32_t tulp_remote_file_download(tulp_bus* bus, uint8_t connection_id, uint8_t code,
                                  const char* name, const char* mode, const void* data,
                                  uint32_t size, tulp_file_progress_cb cb, void* user);
// Fetches the remote file `name` from `offset` into `buffer`; *size is the buffer's room on
// entry and the bytes received on return. A buffer smaller than the file stops when full,
// without a sign of it: ask for the file's size first.
int32_t tulp_remote_file_upload(tulp_bus* bus, uint8_t connection_id, uint8_t code,
                                const char* name, uint32_t offset, void* buffer, uint32_t* size,
                                tulp_file_progress_cb cb, void* user);
