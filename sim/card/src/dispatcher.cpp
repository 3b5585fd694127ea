// Command dispatch by MAIL_CMD code, and the small parsers the control
// interface shares.
#include <cstring>

#include "ravnsim/card.h"

namespace ravnsim::card {

const char *ring_name(ring_id r) { return r == ring_id::high ? "high" : "low"; }

std::optional<ring_id> parse_ring(std::string_view text) {
  if (text == "high")
    return ring_id::high;
  if (text == "low")
    return ring_id::low;
  return std::nullopt;
}

std::optional<fault::kind> parse_fault_kind(std::string_view text) {
  static constexpr std::pair<std::string_view, fault::kind> names[] = {
      {"no_answer", fault::kind::no_answer}, {"stale_first", fault::kind::stale_first},
      {"oversized", fault::kind::oversized}, {"delay", fault::kind::delay},
      {"result", fault::kind::result},
  };
  for (const auto &[name, kind] : names)
    if (name == text)
      return kind;
  return std::nullopt;
}

void dispatcher::on(uint16_t cmd, handler h) {
  std::lock_guard lock(mutex_);
  if (cmd >= table_.size())
    table_.resize(cmd + 1);
  table_[cmd] = h ? std::make_shared<const handler>(std::move(h)) : nullptr;
}

void dispatcher::remove(uint16_t cmd) { on(cmd, nullptr); }

bool dispatcher::has(uint16_t cmd) const {
  std::lock_guard lock(mutex_);
  return cmd < table_.size() && table_[cmd];
}

reply dispatcher::dispatch(channel &ch, const request &req) const {
  std::shared_ptr<const handler> h;
  {
    std::lock_guard lock(mutex_);
    if (req.cmd < table_.size())
      h = table_[req.cmd];
  }
  // Handlers run outside the lock: one may take long (a bus start) while
  // another ring's server dispatches.
  if (!h)
    return reply{CARD_NOT_IMPLEMENTED, {}};
  return (*h)(ch, req);
}

}  // namespace ravnsim::card
