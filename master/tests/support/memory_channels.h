// An in-memory channel transport for the service and client channels:
// named servers, connections with system ids, event masks and whole
// messages. Single-threaded: a client waiting for an answer lets the test's
// server step run (pump) once before it gives up.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channels/channels_internal.h"
#include "ravn/master/error.h"

namespace ravn::test {

class MemoryChannels {
 public:
  struct End {
    End* peer = nullptr;
    bool server = false;
    bool closed = false;
    uint64_t sysId = 0;
    std::string name;
    std::deque<std::vector<uint8_t>> inbox;
    std::deque<End*> pending;  // servers: accepted ends not yet taken
  };

  MemoryChannels() {
    self() = this;
    channels::set_transport(&kTable);
  }
  ~MemoryChannels() {
    channels::set_transport(nullptr);
    self() = nullptr;
  }
  MemoryChannels(const MemoryChannels&) = delete;
  MemoryChannels& operator=(const MemoryChannels&) = delete;

  // The system id of the next connection (a process); 0 picks a new one.
  uint64_t nextSysId = 0;
  // Runs one server step while a client waits for an answer.
  std::function<void()> pump;
  // Every call that reached the transport.
  int calls = 0;
  // The client end of the last connection opened.
  void* lastOpened = nullptr;
  // Messages sent to an end, oldest first.
  std::deque<std::vector<uint8_t>>& inbox(void* channel) { return static_cast<End*>(channel)->inbox; }

 private:
  static MemoryChannels*& self() {
    static MemoryChannels* s = nullptr;
    return s;
  }
  static End* end(void* c) { return static_cast<End*>(c); }
  End* make() {
    ends_.push_back(std::make_unique<End>());
    return ends_.back().get();
  }

  static EcatResult create(const char* name, uint32_t, uint32_t, void** channel) {
    MemoryChannels* m = self();
    ++m->calls;
    End* e = m->make();
    e->server = true;
    e->name = name != nullptr ? name : "";
    m->servers_[e->name] = e;
    *channel = e;
    return ECAT_S_OK;
  }
  static EcatResult open(const char* name, void** channel) {
    MemoryChannels* m = self();
    ++m->calls;
    auto it = m->servers_.find(name != nullptr ? name : "");
    if (it == m->servers_.end() || it->second->closed) return ECAT_E_INVALIDARG;
    End* client = m->make();
    End* accepted = m->make();
    client->peer = accepted;
    accepted->peer = client;
    client->sysId = accepted->sysId = m->nextSysId != 0 ? m->nextSysId : ++m->lastSysId_ + 1000;
    it->second->pending.push_back(accepted);
    *channel = client;
    m->lastOpened = client;
    return ECAT_S_OK;
  }
  static EcatResult close(void* c) {
    ++self()->calls;
    if (c == nullptr) return ECAT_S_OK;
    end(c)->closed = true;
    if (end(c)->server) self()->servers_.erase(end(c)->name);
    return ECAT_S_OK;
  }
  static uint64_t sys_id(void* c) { return c != nullptr ? end(c)->sysId : 0; }
  static EcatResult incoming(void* c, void** out) {
    ++self()->calls;
    End* s = end(c);
    if (s->pending.empty()) return ECAT_S_NO_MORE_ITEMS;
    *out = s->pending.front();
    s->pending.pop_front();
    return ECAT_S_OK;
  }
  static EcatResult wait(void** channels, uint32_t count, uint32_t* masks, uint32_t) {
    ++self()->calls;
    for (uint32_t i = 0; i < count; ++i) {
      End* e = end(channels[i]);
      uint32_t ev = 0;
      if (e->server ? !e->pending.empty() : !e->inbox.empty()) ev |= ECAT_CHANNEL_EVENT_READY;
      if (!e->server && e->inbox.empty() && e->peer != nullptr && e->peer->closed) ev |= ECAT_CHANNEL_EVENT_CLOSED;
      masks[i] = ev;
    }
    return ECAT_S_OK;
  }
  static EcatResult receive(void* c, void* buffer, uint32_t size, uint32_t* length, uint32_t) {
    MemoryChannels* m = self();
    ++m->calls;
    End* e = end(c);
    // A new connection takes the server two steps: accept, then read.
    for (int i = 0; i < 3 && e->inbox.empty() && m->pump; ++i) m->pump();
    if (e->inbox.empty()) return e->peer != nullptr && e->peer->closed ? 0x8041u : ECAT_E_TIMEOUT;
    std::vector<uint8_t> msg = std::move(e->inbox.front());
    e->inbox.pop_front();
    const uint32_t n = msg.size() < size ? static_cast<uint32_t>(msg.size()) : size;
    std::memcpy(buffer, msg.data(), n);
    *length = n;
    return ECAT_S_OK;
  }
  static EcatResult send(void* c, const void* buffer, uint32_t length, uint32_t) {
    ++self()->calls;
    End* e = end(c);
    if (e->closed || e->peer == nullptr || e->peer->closed) return 0x8041u;
    const auto* p = static_cast<const uint8_t*>(buffer);
    e->peer->inbox.emplace_back(p, p + length);
    return ECAT_S_OK;
  }

  static constexpr channels::Transport kTable = {create, open,    close, sys_id,  incoming,
                                                 wait,   receive, send,  receive, send};
  std::vector<std::unique_ptr<End>> ends_;
  std::map<std::string, End*> servers_;
  uint64_t lastSysId_ = 0;
};

}  // namespace ravn::test
