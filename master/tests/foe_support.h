// Helpers of the FoE and VoE engines' unit tests: a slave whose mailbox
// holds the product's FoE, VoE and CoE engines, passes of its mailbox with
// the written telegram kept and the slave's reply fed back, and FoE
// telegrams written from ETG.1000.6.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mailbox/foe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "ravn/master/mailbox_foe.h"
#include "ravn/master/mailbox_voe.h"
#include "tests/mailbox_support.h"

namespace ravn::test {

// FoE service data: opcode, reserved 0, the u32, then name, data or text.
inline std::vector<uint8_t> foe(uint8_t opcode, uint32_t word, const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> v = {opcode,
                            0,
                            static_cast<uint8_t>(word),
                            static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word >> 16),
                            static_cast<uint8_t>(word >> 24)};
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}
inline std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

class FoERig {
 public:
  explicit FoERig(MailboxLayout layout = defaults()) : m(std::initializer_list<uint8_t>{}) {
    slave = m.add(layout);
    mb = slave->mailbox;
    foe = static_cast<tagEcatMailboxFoE*>(mb->engines[ravn::mailbox::kSlotFoE]);
    voe = ravn::mailbox_voe(mb);
    MailboxMaster::preop(slave);
  }

  static MailboxLayout defaults() {
    MailboxLayout l;
    l.protocols = {ECAT_MAILBOX_TYPE_COE, ECAT_MAILBOX_TYPE_FOE, ECAT_MAILBOX_TYPE_VOE};
    return l;
  }

  tagEcatMaster* master() { return m.master.get(); }

  struct Seen {
    std::vector<uint8_t> written;  // header on; empty when nothing was written
    bool read = false;
    EcatResult result = 0;
    // The service data of the written telegram.
    std::vector<uint8_t> body() const {
      return written.size() > ECAT_MAILBOX_HEADER_SIZE
                 ? std::vector<uint8_t>(written.begin() + ECAT_MAILBOX_HEADER_SIZE, written.end())
                 : std::vector<uint8_t>{};
    }
    uint8_t counter() const { return written.size() > 5 ? static_cast<uint8_t>((written[5] >> 4) & 7) : 0; }
  };

  // One pass: a write answered with `writeWkc`, a read with `service` of
  // `type` (or an empty mailbox).
  Seen pass(const std::vector<uint8_t>& service = {}, uint16_t writeWkc = 1, uint8_t type = ECAT_MAILBOX_TYPE_FOE,
            int lengthField = -1) {
    std::vector<uint8_t> area;
    if (!service.empty()) {
      counter_ = static_cast<uint8_t>(counter_ % 7 + 1);
      area = reply(type, counter_, service, 0, lengthField);
    }
    const AnsweredPass a = answered_pass(mb, area, writeWkc);
    Seen seen;
    seen.written = a.written;
    seen.read = a.read;
    seen.result = a.result;
    return seen;
  }

  // A reply the slave sent that never arrives (its counter is used up).
  void lose_reply() { counter_ = static_cast<uint8_t>(counter_ % 7 + 1); }
  // The slave's reply delivered by the next pass that reads, whether or not
  // the engine polls (the slave's status bit tells the master); a pass that
  // writes an FoE telegram reads nothing, and the slave still holds it.
  void deliver(const std::vector<uint8_t>& service) {
    for (int i = 0; i < 4; ++i) {
      ravn::mailbox::set_read_event(mb);
      const uint8_t before = counter_;
      if (pass(service).read) return;
      counter_ = before;
    }
    ADD_FAILURE() << "no pass read the mailbox";
  }

  uint16_t state() {
    ravn::foe::Lock lock(foe);
    return foe->state;
  }
  uint8_t priority() { return EcatMailboxFoEGetPriority(foe); }

  // A write transfer opened without waiting and acknowledged by the slave.
  void open_write(const char* name = "data.bin", uint32_t password = 0) {
    ASSERT_EQ(EcatFoEClientOpen(foe, name, password, ECAT_FOE_OPEN_WRITE | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
    pass();                   // WRQ
    pass(foe_ack(0));         // read: ACK 0
  }
  // A read transfer opened without waiting, its RRQ confirmed.
  void open_read(const char* name = "data.bin") {
    ASSERT_EQ(EcatFoEClientOpen(foe, name, 0, ECAT_FOE_OPEN_READ | ECAT_FOE_OPEN_NOWAIT), ECAT_S_OK);
    pass();  // RRQ
  }
  static std::vector<uint8_t> foe_ack(uint32_t n) { return ravn::test::foe(4, n); }

  MailboxMaster m;
  tagEcatSlave* slave = nullptr;
  tagEcatMailBox* mb = nullptr;
  tagEcatMailboxFoE* foe = nullptr;
  tagEcatMailboxVoE* voe = nullptr;

 private:
  uint8_t counter_ = 0;
};

// The stored lines that contain `text`.
inline size_t lines_with(tagEcatMaster* master, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : trace_lines(master))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace ravn::test
