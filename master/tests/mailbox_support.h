// Helpers of the mailbox engine's unit tests: a master with hand-built
// mailbox slaves (the probe standing in for their protocols), one pass of a
// mailbox collected into an array, and answers written the way the frame
// receive path writes them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "mailbox/mailbox_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/slave.h"
#include "tests/master_record_support.h"
#include "tests/support/mailbox_probe.h"

namespace ravn::test {

struct MailboxLayout {
  uint16_t sendLength = 128;
  uint16_t recvLength = 128;
  std::vector<uint32_t> protocols = {ECAT_MAILBOX_TYPE_COE};
  uint32_t pollTimeMs = 0;  // 0: none given
  uint16_t statusBit = 0xFFFF;  // 0xFFFF: none given
  uint16_t bootSendLength = 0;  // 0: no bootstrap mailbox
  uint16_t bootRecvLength = 0;
};

inline tagEcatDescMailbox mailbox_desc(const MailboxLayout& l) {
  tagEcatDescMailbox d{};
  d.SendStart = 0x1000;
  d.SendLength = l.sendLength;
  d.RecvStart = 0x1000u + l.sendLength;
  d.RecvLength = l.recvLength;
  d.Presence = ECAT_DESC_MBX_SEND_START | ECAT_DESC_MBX_SEND_LENGTH | ECAT_DESC_MBX_RECV_START |
               ECAT_DESC_MBX_RECV_LENGTH | ECAT_DESC_MBX_PROTOCOL;
  for (size_t i = 0; i < l.protocols.size(); ++i) d.Protocols[i] = l.protocols[i];
  d.ProtocolCount = static_cast<uint32_t>(l.protocols.size());
  if (l.pollTimeMs != 0) {
    d.RecvPollTime = l.pollTimeMs;
    d.Presence |= ECAT_DESC_MBX_RECV_POLLTIME;
  }
  if (l.statusBit != 0xFFFF) {
    d.RecvStatusBitAddr = l.statusBit;
    d.Presence |= ECAT_DESC_MBX_RECV_STATUSBITADDR;
  }
  if (l.bootSendLength != 0 || l.bootRecvLength != 0) {
    d.BootstrapSendStart = 0x1000;
    d.BootstrapSendLength = l.bootSendLength;
    d.BootstrapRecvStart = 0x1000u + l.bootSendLength;
    d.BootstrapRecvLength = l.bootRecvLength;
    d.Presence |= ECAT_DESC_MBX_BOOT_SEND_START | ECAT_DESC_MBX_BOOT_SEND_LENGTH | ECAT_DESC_MBX_BOOT_RECV_START |
                  ECAT_DESC_MBX_BOOT_RECV_LENGTH;
  }
  return d;
}

// A master whose slaves have mailboxes made and bound as loading and the
// master's preparation do; the probe (made first) stands in for CoE unless
// told otherwise. Slaves start in INIT.
class MailboxMaster {
 public:
  explicit MailboxMaster(std::initializer_list<uint8_t> probed = {ECAT_MAILBOX_TYPE_COE})
      : probe(probed), master(make_master()) {
    master->mailboxCycleTimeUs = 4000;
  }

  tagEcatSlave* add(const MailboxLayout& layout = {}) {
    const auto station = static_cast<uint16_t>(0x1001 + master->slaveCount);
    tagEcatSlave* slave = make_slave(station, master.get());
    EXPECT_NE(slave, nullptr);
    slave->mailbox = EcatMailBoxCreate();
    const tagEcatDescMailbox desc = mailbox_desc(layout);
    EXPECT_EQ(EactMailBoxSetParams(slave->mailbox, &desc), ECAT_S_OK);
    const uint16_t index = master->slaveCount;
    slave->configuredIndex = index;
    EXPECT_EQ(EcatMasterAddSlave(master.get(), slave), 1);
    EXPECT_EQ(EcatSlaveSetCmdIds(slave, index, master.get()), ECAT_S_OK);
    return slave;
  }

  // The slave from INIT (counters reset) to PREOP: the slave record opens
  // its mailbox (1, then 3).
  static void preop(tagEcatSlave* slave) {
    EcatSlaveSetState(slave, ECAT_STATE_INIT);
    EcatSlaveSetState(slave, ECAT_STATE_PREOP);
  }

  MailboxProbe::Engine* engine(tagEcatSlave* slave, uint8_t type = 0) {
    return probe.engine_for(slave->mailbox, type);
  }

  MailboxProbe probe;
  MasterPtr master;
};

// One call of the engine into a fresh array.
struct Pass {
  EcatResult result = 0;
  std::vector<tagEcatCommand*> commands;
};

inline Pass next_pass(tagEcatMailBox* mailbox, uint16_t capacity = 16) {
  std::vector<tagEcatCommand*> array(capacity, nullptr);
  uint16_t count = 0;
  Pass p;
  p.result = EcatMailBoxGetNextCommand(mailbox, array.data(), capacity, &count);
  p.commands.assign(array.begin(), array.begin() + count);
  return p;
}

inline uint16_t ado(const tagEcatCommand* c) { return c->u.init.address.phys.ado; }
inline uint16_t length(const tagEcatCommand* c) { return static_cast<uint16_t>(c->u.init.data.length); }

// (command, ADO, length) of each datagram, as text for readable failures.
inline std::string describe(const std::vector<tagEcatCommand*>& commands) {
  std::string out;
  for (const tagEcatCommand* c : commands)
    out.append(c->u.init.cmd == ECAT_CMD_FPWR ? "W@" : "R@")
        .append(std::to_string(ado(c)))
        .append(":")
        .append(std::to_string(length(c)))
        .append(" ");
  return out;
}

// A slave's reply as a read brings it: the header and service data.
inline std::vector<uint8_t> reply(uint8_t type, uint8_t counter, std::vector<uint8_t> data, uint16_t address = 0,
                                  int lengthField = -1) {
  std::vector<uint8_t> t(ECAT_MAILBOX_HEADER_SIZE + data.size(), 0);
  const uint16_t n = lengthField >= 0 ? static_cast<uint16_t>(lengthField) : static_cast<uint16_t>(data.size());
  t[0] = static_cast<uint8_t>(n);
  t[1] = static_cast<uint8_t>(n >> 8);
  t[2] = static_cast<uint8_t>(address);
  t[3] = static_cast<uint8_t>(address >> 8);
  t[5] = static_cast<uint8_t>((type & 0x0F) | ((counter & 7) << 4));
  // An empty telegram has no data to copy (and data() may be null).
  if (!data.empty()) std::memcpy(t.data() + ECAT_MAILBOX_HEADER_SIZE, data.data(), data.size());
  return t;
}

// Answers one datagram as the receive path does: the working counter, and
// for a read the slave's bytes at the piece's place in the area.
inline void answer(tagEcatCommand* c, uint16_t wkc, const std::vector<uint8_t>& area = {}, uint16_t pieceOffset = 0) {
  c->u.init.receivedWkc = wkc;
  if (c->u.init.cmd != ECAT_CMD_FPRD || wkc != 1) return;
  std::memset(c->u.init.data.data, 0, c->u.init.data.length);
  for (uint32_t i = 0; i < c->u.init.data.length && pieceOffset + i < area.size(); ++i)
    c->u.init.data.data[i] = area[pieceOffset + i];
}

// The slave's pieces of one answer, each lost once and each sent twice:
// `lost` is never delivered, `twice` is delivered a second time (as a new
// telegram) right after itself. The first row loses nothing.
struct Drop {
  int lost = -1;
  int twice = -1;
  std::string name() const {
    if (lost >= 0) return "piece " + std::to_string(lost) + " lost";
    if (twice >= 0) return "piece " + std::to_string(twice) + " twice";
    return "all pieces";
  }
};

inline std::vector<Drop> drops(int pieces) {
  std::vector<Drop> out{Drop{}};
  for (int i = 0; i < pieces; ++i) out.push_back(Drop{i, -1});
  for (int i = 0; i < pieces; ++i) out.push_back(Drop{-1, i});
  return out;
}

// Every datagram of a pass answered with working counter 1 and parsed; the
// reads bring `area` (the read area's bytes from offset 0). The last parse
// result of each direction.
inline EcatResult answer_all(tagEcatMailBox* mailbox, const Pass& p, const std::vector<uint8_t>& area = {}) {
  EcatResult last = 0;
  uint16_t readOffset = 0;
  for (tagEcatCommand* c : p.commands) {
    answer(c, 1, area, readOffset);
    if (c->u.init.cmd == ECAT_CMD_FPRD) readOffset = static_cast<uint16_t>(readOffset + length(c));
    last = EcatMailBoxParseTelegram(mailbox, c, 0);
  }
  return last;
}

// What one answered pass shows: the written telegram (header on, cut to
// its length field; empty when nothing was written), whether a read went
// out, and the pass's result.
struct AnsweredPass {
  std::vector<uint8_t> written;
  bool read = false;
  EcatResult result = 0;
};

// One pass of the mailbox: a write answered with `writeWkc` (any other than
// 1 is parsed as lost, 0x801A), a read with `area` (empty: the slave's
// mailbox is empty).
inline AnsweredPass answered_pass(tagEcatMailBox* mailbox, const std::vector<uint8_t>& area = {},
                                  uint16_t writeWkc = 1) {
  AnsweredPass seen;
  Pass p = next_pass(mailbox);
  seen.result = p.result;
  uint16_t readOffset = 0;
  for (tagEcatCommand* c : p.commands) {
    if (c->u.init.cmd == ECAT_CMD_FPRD) {
      seen.read = true;
      answer(c, area.empty() ? 0 : 1, area, readOffset);
      readOffset = static_cast<uint16_t>(readOffset + length(c));
    } else {
      const uint8_t* d = c->u.init.data.data;
      seen.written.insert(seen.written.end(), d, d + c->u.init.data.length);
      answer(c, writeWkc);
    }
    EcatMailBoxParseTelegram(mailbox, c, writeWkc == 1 ? 0 : 0x801A);
  }
  if (!seen.written.empty()) {
    const size_t n = static_cast<size_t>(seen.written[0] | seen.written[1] << 8) + ECAT_MAILBOX_HEADER_SIZE;
    if (n < seen.written.size()) seen.written.resize(n);
  }
  return seen;
}

}  // namespace ravn::test
