// Helpers of the AoE and SoE engines' unit tests: a slave whose mailbox
// holds the product's engine, with its master's mailbox thread marked as
// running so that the adds queue; telegrams written as the peer writes them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mailbox/aoe_internal.h"
#include "mailbox/soe_internal.h"
#include "ravn/master/mailbox_aoe.h"
#include "ravn/master/mailbox_soe.h"
#include "tests/mailbox_support.h"

namespace ravn::test {

class EngineRig {
 public:
  explicit EngineRig(uint32_t protocol, uint16_t mailboxLength = 128) : m(std::initializer_list<uint8_t>{}) {
    MailboxLayout layout;
    layout.sendLength = mailboxLength;
    layout.recvLength = mailboxLength;
    layout.protocols = {protocol};
    slave = m.add(layout);
    mb = slave->mailbox;
    MailboxMaster::preop(slave);
    m.master->mailboxThread.started = 1;
  }
  ~EngineRig() { m.master->mailboxThread.started = 0; }

  tagEcatMaster* master() { return m.master.get(); }
  tagEcatMailboxAoE* aoe() { return static_cast<tagEcatMailboxAoE*>(mb->engines[ravn::mailbox::kSlotAoE]); }
  tagEcatMailboxSoE* soe() { return static_cast<tagEcatMailboxSoE*>(mb->engines[ravn::mailbox::kSlotSoE]); }
  // The room an engine gets: the send area behind the mailbox header.
  uint16_t room() const { return static_cast<uint16_t>(mb->active.sendLength - ECAT_MAILBOX_HEADER_SIZE); }
  bool traced(const std::string& text) {
    for (const std::string& l : trace_lines(master()))
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  MailboxMaster m;
  tagEcatSlave* slave = nullptr;
  tagEcatMailBox* mb = nullptr;
};

// What an engine built: its telegram (service data), result and request.
struct Built {
  EcatResult result = 0;
  uint32_t request = 0;
  std::vector<uint8_t> body;
};

template <class Engine, class Next>
Built next_of(Engine* e, uint16_t room, Next next) {
  std::vector<uint8_t> place(room, 0xCC);
  uint16_t length = room;
  Built b;
  b.result = next(e, place.data(), &length, &b.request);
  place.resize(b.result == ECAT_S_OK ? length : 0);
  b.body = place;
  return b;
}

inline EcatResult next_aoe(tagEcatMailboxAoE* e, uint8_t* p, uint16_t* l, uint32_t* r) {
  return EcatMailboxAoEGetNextCommand(e, p, l, r);
}
inline EcatResult next_soe(tagEcatMailboxSoE* e, uint8_t* p, uint16_t* l, uint32_t* r) {
  return EcatMailboxSoEGetNextCommand(e, p, l, r);
}

inline void le16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void le32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline uint16_t at16(const std::vector<uint8_t>& v, size_t i) { return static_cast<uint16_t>(v[i] | v[i + 1] << 8); }
inline uint32_t at32(const std::vector<uint8_t>& v, size_t i) {
  return uint32_t{v[i]} | uint32_t{v[i + 1]} << 8 | uint32_t{v[i + 2]} << 16 | uint32_t{v[i + 3]} << 24;
}

inline std::vector<uint8_t> bytes_from(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 13);
  return v;
}

}  // namespace ravn::test
