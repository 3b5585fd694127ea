// Helpers of the EoE tests: a master with hand-built EoE slaves, Ethernet
// frames, EoE telegrams as a slave sends them, and the engine's builds.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ravn/master/mailbox_eoe.h"
#include "tests/mailbox_support.h"

namespace ravn::test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline Mac mac_of(uint8_t last) { return Mac{0x02, 0x00, 0x00, 0x00, 0x00, last}; }
inline const Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An Ethernet frame of `size` bytes: destination, source, type 0x0800, then
// a pattern that differs from frame to frame by `seed`.
inline Bytes ethernet(const Mac& to, const Mac& from, size_t size, uint8_t seed = 0) {
  Bytes f(size, 0);
  std::memcpy(f.data(), to.data(), 6);
  std::memcpy(f.data() + 6, from.data(), 6);
  if (size > 13) {
    f[12] = 0x08;
    f[13] = 0x00;
  }
  for (size_t i = 14; i < size; ++i) f[i] = static_cast<uint8_t>(i * 7 + seed);
  return f;
}

// EoE header fields as the wire carries them.
struct EoEHeader {
  uint8_t type = 0;
  uint8_t port = 0;
  bool last = true;
  uint16_t fragment = 0;
  uint16_t units = 0;  // frame size (fragment 0) or offset, 32-byte units
  uint16_t frameNo = 0;
};

inline Bytes eoe_telegram(const EoEHeader& h, const Bytes& data) {
  Bytes t(4 + data.size());
  t[0] = static_cast<uint8_t>((h.type & 0x0F) | (h.port << 4));
  t[1] = h.last ? 1 : 0;
  const auto info = static_cast<uint16_t>((h.fragment & 0x3F) | ((h.units & 0x3F) << 6) | ((h.frameNo & 0x0F) << 12));
  t[2] = static_cast<uint8_t>(info);
  t[3] = static_cast<uint8_t>(info >> 8);
  std::copy(data.begin(), data.end(), t.begin() + 4);
  return t;
}

inline EoEHeader decode(const Bytes& t) {
  const auto info = static_cast<uint16_t>(t[2] | (t[3] << 8));
  return EoEHeader{static_cast<uint8_t>(t[0] & 0x0F), static_cast<uint8_t>(t[0] >> 4), (t[1] & 1) != 0,
                   static_cast<uint16_t>(info & 0x3F), static_cast<uint16_t>((info >> 6) & 0x3F),
                   static_cast<uint16_t>(info >> 12)};
}

// A telegram from the slave (mailbox header on) parsed by the engine.
inline EcatResult from_slave(void* engine, const Bytes& eoe, uint8_t direction = 1) {
  const Bytes t = reply(ECAT_MAILBOX_TYPE_EOE, 1, eoe);
  return EcatMailBoxEoEParseTelegram(engine, t.data(), static_cast<uint16_t>(t.size()), direction, 1);
}

// The engine's next telegram through a room; empty when it built none.
inline Bytes build(void* engine, uint16_t room) {
  Bytes body(room + 64u, 0xEE);
  uint16_t length = room;
  uint32_t request = 0;
  EXPECT_EQ(EcatMailboxEoEGetNextCommand(engine, body.data(), &length, &request), ECAT_S_OK);
  EXPECT_LE(length, room);
  EXPECT_EQ(body[room], 0xEE) << "built past the room";
  if (request != 2) return {};
  body.resize(length);
  return body;
}

// The master's own telegram confirmed.
inline void confirm(void* engine, const Bytes& built) { EXPECT_EQ(from_slave(engine, built, 2), ECAT_S_OK); }

// Every fragment the engine builds through `room`, each confirmed, joined
// into the frames they carry (whole frames only).
inline std::vector<Bytes> drain(void* engine, uint16_t room) {
  std::vector<Bytes> frames;
  Bytes current;
  for (int guard = 0; guard < 4096; ++guard) {
    const Bytes t = build(engine, room);
    if (t.empty()) break;
    current.insert(current.end(), t.begin() + 4, t.end());
    if (decode(t).last) {
      frames.push_back(current);
      current.clear();
    }
    confirm(engine, t);
  }
  return frames;
}

inline tagEcatMailboxEoE* eoe_of(const tagEcatSlave* slave) {
  return static_cast<tagEcatMailboxEoE*>(slave->mailbox->engines[ravn::mailbox::kSlotEoE]);
}

// A master with EoE slaves (the product's engines), each bound as loading
// binds it; `open` brings a slave's mailbox to state 3.
class EoEMaster {
 public:
  EoEMaster() : m(std::initializer_list<uint8_t>{}) {}

  tagEcatSlave* add(uint16_t send = 128, uint16_t recv = 128, bool open = true) {
    MailboxLayout layout;
    layout.sendLength = send;
    layout.recvLength = recv;
    layout.protocols = {ECAT_MAILBOX_TYPE_COE, ECAT_MAILBOX_TYPE_EOE};
    tagEcatSlave* slave = m.add(layout);
    if (open) MailboxMaster::preop(slave);
    lines();  // the state change's lines: tests read only their own
    return slave;
  }

  tagEcatMaster* master() { return m.master.get(); }
  std::vector<std::string> lines() { return trace_lines(master()); }

  MailboxMaster m;
};

// The whole frames waiting on an engine, read through a room that takes them whole.
inline std::vector<Bytes> waiting(tagEcatSlave* slave) { return drain(eoe_of(slave), 1540 + 4); }

}  // namespace ravn::test
