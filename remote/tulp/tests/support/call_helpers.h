// Runs requests through the call runner over the registry list, as a server would.
#pragma once

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "tulp/reflection.h"
#include "tulp_test_util.h"

namespace tulp_test {

// Finds a served function by its descriptor name.
inline tulp::reflect_function* registry_lookup(void*, tulp::string_view_type name) {
  for (auto* f = tulp::gdata_of_reflect_function<0>::func_list; f != nullptr; f = f->next)
    if (f->desc->name == name) return f;
  return nullptr;
}

struct call_result {
  std::string reply;  // what the encoder wrote
  raised error;       // empty function when the call succeeded
};

inline call_result call(const std::string& request, tulp::reflect_context& ctx) {
  // The server's buffers are exactly sized and carry no terminator.
  std::unique_ptr<char[]> exact(new char[request.size() + 1]);
  std::memcpy(exact.get(), request.data(), request.size());
  tulp::json_decode d(exact.get(), exact.get() + request.size());
  std::ostringstream reply;
  tulp::json_encode enc(reply, tulp::json_encode::binjson);
  call_result r;
  r.error = raise_of([&] { tulp::run_call(d, ctx, enc, registry_lookup, nullptr); });
  r.reply = reply.str();
  return r;
}

}  // namespace tulp_test
