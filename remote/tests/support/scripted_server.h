// A "tcp" peer for client tests: a bus over the TCP server driver on 127.0.0.1 whose handler
// (calls on 0x28, pushes on 0x32)
// answers each call from a script and records every request as received.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tcp_bus.h"
#include "tulp_wire_values.h"

namespace tulp_test {

// One scripted answer: feedback frames first, then the reply (or an error reply with `error`
// and `reply` as its text), or nothing at all.
struct scripted_reply {
  std::string reply = wire::list({wire::i(0)});
  int32_t error = 0;
  std::vector<std::string> feedback;
  bool silent = false;
};

inline scripted_reply ok(std::initializer_list<std::string> outputs = {}) {
  scripted_reply r;
  r.reply = "\x06" + wire::i(0);
  for (const auto& o : outputs) r.reply += o;
  r.reply += "\x07";
  return r;
}
inline scripted_reply raw(std::string bytes) {
  scripted_reply r;
  r.reply = std::move(bytes);
  return r;
}

class scripted_server {
 public:
  scripted_server() : server_(0) {
    for (uint8_t code : {0x28, 0x32}) tulp_bus_recv(server_.bus, code, on_request, this);
    for (uint8_t code : {0x29, 0x2E, 0x33}) attach_scrambler(server_.bus, code);
    server_.start(1);
  }
  ~scripted_server() { stop(); }
  void stop() { server_.stop(); }

  uint16_t port() const { return server_.port; }

  // Answers the next calls in order; calls past the script get [0].
  void script(std::initializer_list<scripted_reply> replies) {
    std::lock_guard g(lock_);
    for (const auto& r : replies) script_.push_back(r);
  }
  // Answers calls past the script (null: [0]).
  void respond_with(std::function<scripted_reply(const std::string&)> f) {
    std::lock_guard g(lock_);
    responder_ = std::move(f);
  }
  // Every request's payload, in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard g(lock_);
    return requests_;
  }
  std::string last_request() {
    std::lock_guard g(lock_);
    return requests_.empty() ? std::string() : requests_.back();
  }
  void clear_requests() {
    std::lock_guard g(lock_);
    requests_.clear();
  }

 private:
  static void on_request(void* user, tulp_connect* c, const void* payload, uint32_t length) {
    if (tulp_connect_fc_merge(c, &payload, &length) == 0) return;
    auto* self = static_cast<scripted_server*>(user);
    scripted_reply r;
    {
      std::lock_guard g(self->lock_);
      self->requests_.emplace_back(static_cast<const char*>(payload), length);
      if (!self->script_.empty()) {
        r = self->script_.front();
        self->script_.pop_front();
      } else if (self->responder_) {
        r = self->responder_(self->requests_.back());
      }
    }
    if (r.silent) return;
    for (const auto& f : r.feedback)
      tulp_connect_feedback(c, f.data(), static_cast<uint32_t>(f.size()));
    tulp_connect_response(c, r.error, r.reply.data(), static_cast<uint32_t>(r.reply.size()));
  }

  tcp_server server_;
  std::mutex lock_;
  std::deque<scripted_reply> script_;
  std::vector<std::string> requests_;
  std::function<scripted_reply(const std::string&)> responder_;
};

}  // namespace tulp_test
