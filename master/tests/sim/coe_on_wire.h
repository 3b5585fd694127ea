// CoE on the wire: the mailbox ENI's slaves served by the segment's CoE
// server with the dictionary of coe_objects.json (A: 128-byte mailbox, B:
// 3000-byte mailbox). The master runs its threads (cycle 1 ms, mailbox cycle
// 2 ms) and takes the line to PREOP itself; requests go through the
// master's CoE entry and are awaited as the card API awaits them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/coe.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"
#include "sim/protocol_on_wire.h"

namespace ravn::test {

inline const std::string kCoEEni = std::string(RAVN_FIXTURES_DIR) + "/eni/mailbox_sizes.xml";
inline const std::string kCoESlaves = std::string(RAVN_FIXTURES_DIR) + "/slaves/coe_objects.json";

namespace coe_wire {
constexpr uint16_t kSlaveA = 1, kSlaveB = 2;
constexpr uint16_t kStationA = 1002;
}  // namespace coe_wire

// One request record with its own event, length word and buffer.
struct CoEJob {
  uint32_t length = 0;
  std::vector<uint8_t> buffer;
  tagEcatCoEObject r{};
  tagEcatSyncEvent* event = EcatSyncCreateEvent();

  CoEJob(uint16_t slave, uint8_t kind, uint16_t index, uint8_t sub, std::vector<uint8_t> data, uint32_t capacity = 0,
         uint32_t timeoutMs = 5000) {
    buffer = std::move(data);
    const bool download = (kind & 1) != 0;
    length = download ? static_cast<uint32_t>(buffer.size()) : capacity;
    r.slave = slave;
    r.kind = kind;
    r.index = index;
    r.subIndex = sub;
    r.length = &length;
    r.data = buffer.empty() ? nullptr : buffer.data();
    r.capacity = download ? 0 : capacity;
    r.timeoutMs = timeoutMs;
    r.event = event;
  }
  ~CoEJob() {
    if (r.kind == ECAT_COE_SDO_UPLOAD && r.data != nullptr && (buffer.empty() || r.data != buffer.data()))
      EcatFree(r.data);
    EcatSyncDestroyEvent(event);
  }
  CoEJob(const CoEJob&) = delete;
  CoEJob& operator=(const CoEJob&) = delete;

  bool done() const { return r.status == ECAT_MBX_REQUEST_DONE; }
  EcatResult result() const { return r.result; }
  uint8_t* data() const { return r.data; }
  std::vector<uint8_t> got() const {
    const uint8_t* d = r.data;
    return d == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(d, d + length);
  }
  // Waits for the confirm's event (a generous bound, never a measure); the
  // record's fields are read only after it.
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!signalled && std::chrono::steady_clock::now() < end)
      signalled = EcatSyncWaitEvent(event, 50'000'000) == ECAT_S_OK;
    return signalled && done();
  }
  bool signalled = false;
};

class CoEOnWire : public ProtocolOnWire {
 public:
  CoEOnWire() : ProtocolOnWire(kCoEEni, kCoESlaves) {}

 protected:
  void SetUp() override {
    ProtocolOnWire::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(EcatMasterSetAutoRecoveryTimeout(master_, 100), ECAT_S_OK);
    start_traced(ECAT_STATE_PREOP);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return in_preop(); }))
        << "mailboxes " << EcatMailboxGetState(mailbox(coe_wire::kSlaveA)) << " "
        << EcatMailboxGetState(mailbox(coe_wire::kSlaveB)) << "; " << where();
  }

  tagEcatMailBox* mailbox(size_t slave) { return master_->slaves[slave]->mailbox; }

  bool in_preop() {
    return line_in(ECAT_STATE_PREOP) && EcatMailboxGetState(mailbox(coe_wire::kSlaveA)) == ECAT_MAILBOX_STATE_OPEN &&
           EcatMailboxGetState(mailbox(coe_wire::kSlaveB)) == ECAT_MAILBOX_STATE_OPEN;
  }

  // Queues and waits: the record's result, or the queueing's refusal.
  EcatResult run(CoEJob& job) {
    const EcatResult queued = EcatMasterAddCoEObject(master_, &job.r);
    if (queued != 7) return queued;
    EXPECT_TRUE(job.wait()) << "confirmed";
    return job.result();
  }

  std::vector<uint8_t> value(size_t slave, uint16_t index, uint8_t sub) {
    return segment_->coe_value(slave, index, sub).value_or(std::vector<uint8_t>{});
  }
};

}  // namespace ravn::test
