// AoE and SoE on the wire: the aoe_soe fixture's slaves served by the
// segment's ADS server (slave A, CoE and AoE, polled) and SoE server (slave
// S, a drive read on the status bit), slave description aoe_soe.json. The
// master runs its threads (cycle 1 ms) and takes the line to OP through the
// ENI's AoE and SoE init commands; commands go through the master's AoE and
// SoE entries and are awaited on their events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ravn/master/mailbox.h"
#include "ravn/master/mailbox_aoe.h"
#include "ravn/master/mailbox_soe.h"
#include "ravn/master/slave.h"
#include "ravn/master/syncq.h"
#include "sim/protocol_on_wire.h"

namespace ravn::test {

inline const std::string kAoESoEEni = std::string(RAVN_FIXTURES_DIR) + "/eni/aoe_soe.xml";
inline const std::string kAoESoESlaves = std::string(RAVN_FIXTURES_DIR) + "/slaves/aoe_soe.json";

namespace aoe_soe_wire {
constexpr uint16_t kSlaveA = 1, kSlaveS = 2;
constexpr uint16_t kStationS = 1003;
inline tagEcatMailboxAoENetId kTarget{{5, 10, 20, 30, 1, 1}};
inline tagEcatMailboxAoENetId kSource{{1, 2, 3, 4, 1, 1}};
constexpr uint16_t kTargetPort = 300, kSourcePort = 0x8001;
constexpr uint64_t kWaitNs = 30'000'000'000u;
}  // namespace aoe_soe_wire

// One AoE command record with its own event, words and buffer.
struct AdsJob {
  tagEcatAoECommand c{};
  EcatResult result = 0xFFFF;
  uint32_t amsError = 0, adsResult = 0, readLength = 0;
  std::vector<uint8_t> data;
  tagEcatSyncEvent* event = EcatSyncCreateEvent();

  // write: the data sent; room: the read room (Read and ReadWrite).
  AdsJob(uint32_t command, uint32_t group, uint32_t offset, std::vector<uint8_t> write, uint32_t room = 0,
         uint32_t timeoutMs = 10000)
      : readLength(room), data(std::move(write)) {
    const auto written = static_cast<uint32_t>(data.size());
    if (data.size() < room) data.resize(room, 0xEE);
    c.targetNetId = &aoe_soe_wire::kTarget;
    c.targetPort = aoe_soe_wire::kTargetPort;
    c.sourceNetId = &aoe_soe_wire::kSource;
    c.sourcePort = aoe_soe_wire::kSourcePort;
    c.commandId = command;
    c.indexGroup = group;
    c.indexOffset = offset;
    c.readLength = &readLength;
    c.writeLength = written;
    c.data = data.data();
    c.amsError = &amsError;
    c.adsResult = &adsResult;
    c.timeoutMs = timeoutMs;
    c.result = &result;
    c.event = event;
  }
  ~AdsJob() { EcatSyncDestroyEvent(event); }
  AdsJob(const AdsJob&) = delete;
  AdsJob& operator=(const AdsJob&) = delete;

  std::vector<uint8_t> got() const { return {data.begin(), data.begin() + std::min<size_t>(readLength, data.size())}; }
};

// One SoE command record with its own event and words.
struct SoEJob {
  tagEcatSoECommand c{};
  EcatResult result = 0xFFFF;
  uint8_t flags = 0x40;
  uint16_t errorCode = 0;
  uint32_t length = 0;
  std::vector<uint8_t> data;
  tagEcatSyncEvent* event = EcatSyncCreateEvent();

  static SoEJob* read(uint16_t idn, uint32_t room, size_t buffer = 0) {
    auto* j = new SoEJob;
    j->c.type = ECAT_SOE_CMD_READ;
    j->length = room;
    j->data.assign(buffer > room ? buffer : room, 0xEE);
    j->c.u.read = {0, &j->flags, idn, j->data.data(), &j->length, &j->errorCode};
    return j->finish();
  }
  static SoEJob* write(uint16_t idn, std::vector<uint8_t> value) {
    auto* j = new SoEJob;
    j->c.type = ECAT_SOE_CMD_WRITE;
    j->data = std::move(value);
    j->c.u.write = {0, &j->flags, idn, j->data.data(), static_cast<uint32_t>(j->data.size()), &j->errorCode};
    return j->finish();
  }
  static SoEJob* abort(uint16_t idn, uint16_t code) {
    auto* j = new SoEJob;
    j->c.type = ECAT_SOE_CMD_ABORT;
    j->c.u.abort = {0, &j->flags, idn, code};
    return j->finish();
  }
  ~SoEJob() { EcatSyncDestroyEvent(event); }

 private:
  SoEJob() = default;
  SoEJob* finish() {
    c.timeoutMs = 10000;
    c.result = &result;
    c.event = event;
    return this;
  }
};

class AoESoEOnWire : public ProtocolOnWire {
 public:
  AoESoEOnWire() : ProtocolOnWire(kAoESoEEni, kAoESoESlaves) {}

 protected:
  void SetUp() override {
    ProtocolOnWire::SetUp();
    if (HasFatalFailure()) return;
    start_traced(ECAT_STATE_OP);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return line_in(ECAT_STATE_OP); })) << "OP";
  }

  // Queues and waits: the record's result, or the queueing's refusal.
  EcatResult run(AdsJob& job) {
    const EcatResult queued = EcatMasterAoECommandAdd(master_, aoe_soe_wire::kSlaveA, &job.c);
    if (queued != 7) return queued;
    EXPECT_EQ(EcatSyncWaitEvent(job.event, aoe_soe_wire::kWaitNs), ECAT_S_OK) << "completed";
    return job.result;
  }
  EcatResult run(SoEJob& job) {
    const EcatResult queued = EcatMasterSoECommandAdd(master_, aoe_soe_wire::kSlaveS, &job.c);
    if (queued != 7) return queued;
    EXPECT_EQ(EcatSyncWaitEvent(job.event, aoe_soe_wire::kWaitNs), ECAT_S_OK) << "completed";
    return job.result;
  }
};

}  // namespace ravn::test
