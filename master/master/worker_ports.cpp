// Port supervision of the scan: slaves whose port stays closed although a
// partner communicates on it get AUTO_CLOSE written to their loop control,
// and the first link-down along the line is recorded.
#include <atomic>
#include <cstring>

#include "master/master_internal.h"
#include "master/master_lifecycle.h"
#include "master/worker_internal.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/scanner.h"
#include "ravn/master/slave.h"

namespace ravn::worker {

namespace {

// Follows the detected entries in line order, takes side branches through recursive walks, and
// checks each entry's DL status high byte. What lasts from pass to pass sits in the slave record:
// lastDlHighByte, and portCounter, which counts passes with a closed, communicating port. The
// check collects positions into the context, and port_pass then writes them all in one call. The
// line loop and the walks share context.index, so an entry consumed by a walk is not visited again
// by the line.
constexpr uint16_t kLastThreshold = 3;
constexpr uint16_t kLineThreshold = 15;
// With threshold 15 the fast-link rule lifts a counter to 12. With threshold 3 its limit is 0,
// which no counter is below, so it cannot fire when the last entry is checked.
constexpr uint16_t kFastLinkMargin = 3;

struct Ports {
  bool busy;   // a loop of port 0-2 closed with communication on it
  bool port3;  // the same on port 3
};

// For example, 0x0C is port 1 closed with communication and gives busy, 0xC0 gives port3, and
// 0x04, closed without communication, gives neither.
Ports ports_of(uint8_t s) {
  bool busy = false;
  for (unsigned p = 0; p < 3; ++p) busy = busy || (loop_closed(s, p) && communicates(s, p));
  return Ports{busy, loop_closed(s, 3) && communicates(s, 3)};
}

void collect(tagEcatPortCheckContext* context) {
  const uint16_t n = static_cast<uint16_t>(context->master->detectedEntryCount);
  // Both lists hold one element per detected entry, so this bound keeps the append inside them.
  if (context->fill >= n) return;
  context->values[context->fill] = ECAT_DL_LOOP_ALL_AUTO;
  context->positions[context->fill] = context->index;
  ++context->fill;
}

// Steps of the check shared by the line and the subtree walk; `previous`
// null skips the fast-link rule.
uint8_t check(tagEcatPortCheckContext* context, tagEcatSlave* previous, uint16_t previousOutPort,
              tagEcatSlave* slave, uint8_t s, uint16_t threshold) {
  const Ports ports = ports_of(s);
  // Without a slave record there is no counter to keep, so a closed, communicating port is
  // collected on every pass, whatever the threshold.
  if (slave == nullptr) {
    if (!ports.busy && !ports.port3) return 0;
    collect(context);
    return 1;
  }
  tagEcatMaster* master = context->master;
  // lost_slave_pass zeroes lastDlHighByte while a slave is gone, so its first nonzero status after
  // the return is collected at once, without counting. The result still reports the ports, not the
  // collecting.
  if (slave->lastDlHighByte == 0 && s != 0 && slave->activePosition != kNoPosition) {
    slave->lastDlHighByte = s;
    slave->portCounter = 0;
    collect(context);
    EcatMasterSetError(master, 4, kUncounted, "Slave(%d@P%d) Link up, set AUTO_CLOSE", slave->stationAddress,
                       slave->configuredIndex);
    return ports.busy || ports.port3 ? 1 : 0;
  }
  slave->lastDlHighByte = s;
  if (!ports.busy && !ports.port3) {
    slave->portCounter = 0;
    return 0;
  }
  // The previous slave's own check ran earlier in this pass, so its lastDlHighByte is current. Its
  // counter is lifted, not this slave's: at threshold 15 a value below 12 becomes 0x800C. The mark
  // keeps the word above the limit, so the rule stays quiet until the counter is set back to 0.
  if (previous != nullptr && communicates(previous->lastDlHighByte, previousOutPort) && communicates(s, 0) &&
      threshold >= kFastLinkMargin && previous->portCounter < threshold - kFastLinkMargin) {
    EcatMasterSetError(master, 4, kUncounted, "Slave(%d@P%d) OUT to Slave(%d@P%d) IN, link both good, fast link(%d)",
                       previous->stationAddress, previous->configuredIndex, slave->stationAddress,
                       slave->configuredIndex, previous->portCounter);
    previous->portCounter = static_cast<uint16_t>((threshold - kFastLinkMargin) | kPortMark);
  }
  // The mark is masked out of the comparison and survives the restart. Counting from 0, threshold
  // 3 collects on the fourth pass in a row and threshold 15 on the sixteenth.
  if ((slave->portCounter & 0x7FFFu) >= threshold) {
    slave->portCounter &= kPortMark;
    collect(context);
    EcatMasterSetError(master, 4, kUncounted, "Slave(%d@P%d) timeout:%d, set to AUTO_CLOSE", slave->stationAddress,
                       slave->configuredIndex, threshold);
  } else {
    ++slave->portCounter;
  }
  return 1;
}

uint8_t dl_high(tagEcatMaster* master, uint16_t index) { return static_cast<uint8_t>(master->dlStatusTable[index] >> 8); }

// The port a line leaves a slave by: 2 when port 2 exists, else 1 when port
// 1 exists, else 3.
uint16_t out_port(const tagEcatSlave* slave) {
  if (slave == nullptr) return 1;
  if (slave->portPhysics[2] != ECAT_SLAVE_PHYSICS_NONE) return 2;
  if (slave->portPhysics[1] != ECAT_SLAVE_PHYSICS_NONE) return 1;
  return 3;
}

// Code bit 0: loop 0 closed; bit 1: the out-port's loop closed.
uint8_t port_code(uint8_t s, uint16_t out) {
  return static_cast<uint8_t>((loop_closed(s, 0) ? 1u : 0u) | (loop_closed(s, out) ? 2u : 0u));
}

struct FirstDown {
  uint32_t status = 0;
  void consider(tagEcatMaster* master, uint16_t index, const tagEcatSlave* slave) {
    if (status != 0) return;
    const uint8_t s = dl_high(master, index);
    const uint8_t code = port_code(s, out_port(slave));
    const uint16_t number = slave != nullptr ? slave->configuredIndex : index;
    // Slave P3 with status 0x04 and out-port 1 has code 2 and packs to 0x00030402. The code is
    // nonzero here, so a status of 0 can stand for no link down.
    if (code != 0) status = uint32_t{number} << 16 | uint32_t{s} << 8 | code;
  }
};

}  // namespace

tagEcatSlave* entry_slave(tagEcatMaster* master, uint16_t index) {
  const tagEcatDetectedSlave& e = master->detectedSlaves[index];
  if (e.matched == 0 || e.configuredSlave >= master->slaveCount) return nullptr;
  return master->slaves[e.configuredSlave];
}

const char* port_code_text(uint8_t code) {
  static const char* const kTexts[] = {"IN:open, OUT:open", "IN:close, OUT:open", "IN:open, OUT:close",
                                       "IN:close, OUT:close"};
  return kTexts[code & 3u];
}

EcatResult port_pass(tagEcatMaster* master) {
  const uint16_t n = static_cast<uint16_t>(master->detectedEntryCount);
  tagEcatPortCheckContext context{master, 0, nullptr, nullptr, 0};
  if (n != 0) {
    context.values = static_cast<uint8_t*>(EcatMalloc(n));
    context.positions = static_cast<uint16_t*>(EcatMalloc(n * 2u));
    if (context.values == nullptr || context.positions == nullptr) {
      EcatFree(context.values);
      EcatFree(context.positions);
      return ECAT_E_OUTOFMEMORY;
    }
  }
  FirstDown first;
  tagEcatSlave* previous = nullptr;
  uint16_t previousOut = 0;
  bool line = true;
  for (; line && context.index < n && master->detectedSlaves[context.index].matched != 0; ++context.index) {
    // The walks below move context.index, so the entry's own position is kept for first.consider.
    const uint16_t at = context.index;
    tagEcatSlave* slave = entry_slave(master, at);
    const uint8_t s = dl_high(master, at);
    const uint16_t threshold = at + 1u == n ? kLastThreshold : kLineThreshold;
    const uint8_t busy = EcatMasterCheckPortLink(&context, previous, previousOut, slave, s, threshold);
    const uint16_t out = out_port(slave);
    // Side branches come before the rest of the line: port 3, then port 1 if the line leaves by
    // port 2. If entry 4 has a single slave on port 3, the walk checks 5 and the loop's increment
    // continues the line at 6.
    if (slave != nullptr && out == 2) {
      if (!loop_closed(s, 3)) line = EcatMasterWalkPortLinks(master, &context) != 0;
      if (line && !loop_closed(s, 1)) line = EcatMasterWalkPortLinks(master, &context) != 0;
    } else if (slave != nullptr && out == 1) {
      if (!loop_closed(s, 3)) line = EcatMasterWalkPortLinks(master, &context) != 0;
    }
    first.consider(master, at, slave);
    previous = busy != 0 ? slave : nullptr;
    previousOut = out;
  }
  // From the first unmatched entry on, the line is no longer followed: no previous slave is
  // passed, and the short threshold applies.
  for (; context.index < n; ++context.index) {
    tagEcatSlave* slave = entry_slave(master, context.index);
    EcatMasterCheckPortLink(&context, nullptr, 0, slave, dl_high(master, context.index), kLastThreshold);
    first.consider(master, context.index, slave);
  }

  const bool written = context.fill != 0;
  // After a failed write every counter restarts at 0 and loses its mark, so slaves with a record
  // must count up to their threshold again.
  if (written && ECAT_FAILED(EcatWriteRegisterMemoryToSlaves(master, context.fill, context.positions,
                                                             ECAT_REG_DL_CONTROL_LOOP, 1, context.values, nullptr)))
    for (uint16_t k = 0; k < master->slaveCount; ++k)
      if (master->slaves[k] != nullptr) master->slaves[k]->portCounter = 0;
  EcatFree(context.values);
  EcatFree(context.positions);

  // Only a change is reported, including the return to 0, which is logged as P0 with both ports
  // open.
  if (first.status != ravn::master::load(master->firstLinkDownStatus, std::memory_order_relaxed)) {
    EcatMasterSetError(master, 4, kUncounted, "Check first link down, slave:P%d, %s, DL8:0x%02X",
                       first.status >> 16, port_code_text(static_cast<uint8_t>(first.status & 3u)),
                       (first.status >> 8) & 0xFFu);
    ravn::master::store(master->firstLinkDownStatus, first.status, std::memory_order_relaxed);
  }
  // On 0x8003 the scan returns before lost_slave_pass and before it sets nextScanMs, so both wait
  // for a scan whose port pass writes nothing.
  return written ? kNotDue : ECAT_S_OK;
}

}  // namespace ravn::worker

using namespace ravn::worker;

extern "C" {

uint8_t EcatMasterCheckPortLink(tagEcatPortCheckContext* context, tagEcatSlave* previous, uint16_t previousOutPort,
                                tagEcatSlave* slave, uint8_t dlHigh, uint16_t threshold) {
  if (context == nullptr || context->master == nullptr) return 0;
  return check(context, previous, previousOutPort, slave, dlHigh, threshold);
}

// Advances the index before checking, so the caller's entry is not checked twice, then descends
// through each open port from 1 to 3. Every call moves the index on, which ends the recursion at
// the entry count. Running out of entries returns 1; 0 comes only from a null argument.
uint8_t EcatMasterWalkPortLinks(tagEcatMaster* master, tagEcatPortCheckContext* context) {
  if (master == nullptr || context == nullptr) return 0;
  const uint16_t n = static_cast<uint16_t>(master->detectedEntryCount);
  ++context->index;
  if (context->index >= n) return 1;
  const uint16_t at = context->index;
  const uint8_t s = dl_high(master, at);
  check(context, nullptr, 0, entry_slave(master, at), s, kLastThreshold);
  for (unsigned port = 1; port <= 3; ++port)
    if (!loop_closed(s, port) && EcatMasterWalkPortLinks(master, context) == 0) return 0;
  return 1;
}
}  // extern "C"
