// Helpers of the CoE engine's unit tests: a slave whose mailbox holds the
// real CoE engine, passes of its mailbox with the written telegram kept and
// the slave's reply fed back, and SDO telegrams written from ETG.1000.6.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mailbox/coe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "ravn/master/coe.h"
#include "ravn/master/params.h"
#include "ravn/master/process_image.h"
#include "tests/mailbox_support.h"

namespace ravn::test {

// SDO service data from the CoE header on (service, command byte, index,
// subindex, four bytes), as a slave sends it.
inline std::vector<uint8_t> sdo(uint8_t service, uint8_t command, uint16_t index, uint8_t subIndex,
                                uint32_t word = 0, std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> v = {0x00,
                            static_cast<uint8_t>(service << 4),
                            command,
                            static_cast<uint8_t>(index),
                            static_cast<uint8_t>(index >> 8),
                            subIndex,
                            static_cast<uint8_t>(word),
                            static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word >> 16),
                            static_cast<uint8_t>(word >> 24)};
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// An upload or download segment answer: CoE header, command byte, data,
// padded to the 10-byte fixed part.
inline std::vector<uint8_t> segment(uint8_t command, std::vector<uint8_t> data = {}) {
  std::vector<uint8_t> v = {0x00, 0x30, command};
  v.insert(v.end(), data.begin(), data.end());
  if (v.size() < 10) v.resize(10, 0);
  return v;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
  return v;
}

// A slave with the product's CoE engine, opened (PREOP), with its master's
// mailbox thread marked as running so that the master's entry queues.
class CoERig {
 public:
  explicit CoERig(MailboxLayout layout = {}) : m(std::initializer_list<uint8_t>{}) {
    slave = m.add(layout);
    mb = slave->mailbox;
    coe = ravn::mailbox_coe(mb);
    const tagEcatIniParams* global = EcatGetINIParams();
    if (global != nullptr) params = *global;
    params.mailbox_coe_sdo_expedited_enable = 1;
    params.mailbox_coe_sdo_skipabort = 0;
    m.master->params = &params;
    MailboxMaster::preop(slave);
  }
  ~CoERig() { m.master->params = nullptr; }

  tagEcatMaster* master() { return m.master.get(); }

  EcatResult queue(tagEcatCoEObject& r) {
    ravn::mailbox::SlavesLock lock(master());
    return EcatMailBoxCoEAddObject(coe, &r);
  }

  // One pass of the mailbox: the written telegram (header on) is kept; a
  // read is answered with `reply` (CoE part, header made here), or found
  // empty. lengthField overrides the header's length.
  struct Seen {
    std::vector<uint8_t> written;  // empty when nothing was written
    bool read = false;
  };
  Seen pass(const std::vector<uint8_t>& coeReply = {}, int lengthField = -1, uint8_t type = ECAT_MAILBOX_TYPE_COE) {
    std::vector<uint8_t> area;
    if (!coeReply.empty()) {
      counter_ = static_cast<uint8_t>(counter_ % 7 + 1);
      area = reply(type, counter_, coeReply, 0, lengthField);
    }
    const AnsweredPass a = answered_pass(mb, area);
    Seen seen;
    seen.written = a.written;
    seen.read = a.read;
    return seen;
  }

  // A reply the slave sent that never arrives (its counter is used up).
  void lose_reply() { counter_ = static_cast<uint8_t>(counter_ % 7 + 1); }

  MailboxMaster m;
  tagEcatSlave* slave = nullptr;
  tagEcatMailBox* mb = nullptr;
  tagEcatCoE* coe = nullptr;
  tagEcatIniParams params{};

 private:
  uint8_t counter_ = 0;
};

// A request record over caller-owned length and data.
struct Request {
  uint32_t length = 0;
  std::vector<uint8_t> buffer;
  tagEcatCoEObject r{};
  Request(uint8_t kind, uint16_t index, uint8_t subIndex, std::vector<uint8_t> data, uint32_t capacity = 0) {
    buffer = std::move(data);
    length = kind & 1 ? static_cast<uint32_t>(buffer.size()) : capacity;
    r.kind = kind;
    r.index = index;
    r.subIndex = subIndex;
    r.length = &length;
    r.data = buffer.empty() ? nullptr : buffer.data();
    r.capacity = kind & 1 ? 0 : capacity;
    r.timeoutMs = 1000;
  }
  bool done() const { return r.status == ECAT_MBX_REQUEST_DONE; }
  // The packed record's fields by value (gtest takes references).
  EcatResult result() const { return r.result; }
  uint8_t* data() const { return r.data; }
};

// SDO-information answers from the CoE header on, as a slave sends them.
inline std::vector<uint8_t> sdo_info(uint8_t opcode, std::vector<uint8_t> data) {
  std::vector<uint8_t> b = {0x00, 0x80, opcode, 0x00, 0x00, 0x00};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

inline std::vector<uint8_t> od_list_answer(const std::vector<uint16_t>& indexes) {
  std::vector<uint8_t> d = {0x01, 0x00};
  for (uint16_t i : indexes) {
    d.push_back(static_cast<uint8_t>(i));
    d.push_back(static_cast<uint8_t>(i >> 8));
  }
  return sdo_info(2, d);
}

// Maximum subindex and no name: the cache asks again on every call.
inline std::vector<uint8_t> od_object_answer(uint16_t index, uint8_t maxSubIndex) {
  return sdo_info(4, {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), 0x07, 0x00, maxSubIndex,
                      static_cast<uint8_t>(maxSubIndex == 0 ? 7 : 9)});
}

inline std::vector<uint8_t> od_entry_answer(uint16_t index, uint8_t subIndex) {
  return sdo_info(6, {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), subIndex, 0x00, 0x05, 0x00, 8,
                      0, 0x3f, 0x00, 'e'});
}

// n indexes counting up from first.
inline std::vector<uint16_t> od_indexes(uint16_t first, size_t n) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint16_t>(first + i));
  return out;
}

}  // namespace ravn::test
