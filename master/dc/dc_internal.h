// The distributed clocks' operations that the master calls, the port
// helpers, and the arithmetic of ports, offsets, phase and hold as plain
// functions over numbers and arrays.
#pragma once

#include <stdint.h>

#include "ravn/master/dc.h"
#include "ravn/master/result.h"

struct tagEcatMaster;
struct tagEcatCommand;
struct tagEcatSlave;
struct tagEcatSendQueueItem;

extern "C" {

// ---- life cycle -------------------------------------------------------------
// 0x8003 when no memory.
EcatResult EcatDCSyncCreate(struct tagEcatMaster* master, tagEcatDCSync** dc);
void EcatDCSyncDestroy(tagEcatDCSync* dc);
EcatResult EcatDCSyncHookClean(tagEcatDCSync* dc);
EcatResult EcatDCSyncResetTimeouts(tagEcatDCSync* dc);
EcatResult EcatDCSyncHookPostInit(tagEcatDCSync* dc);
EcatResult EcatDCSyncHookMasterStart(tagEcatDCSync* dc);
EcatResult EcatDCSyncHookMasterStop(tagEcatDCSync* dc);

// ---- the cycle ---------------------------------------------------------------
uint8_t EcatDCSyncHookIsOwnedCmd(tagEcatDCSync* dc, struct tagEcatCommand* command);
EcatResult EcatDCSyncHookFillCmd(tagEcatDCSync* dc, struct tagEcatCommand* command);
EcatResult EcatDCSyncHookParseCmd(tagEcatDCSync* dc, struct tagEcatCommand* command, const uint8_t* data,
                                  uint16_t length, uint16_t wkc);
EcatResult EcatDCSyncHookBeforeResendSafetyFrame(tagEcatDCSync* dc, struct tagEcatSendQueueItem* item);
EcatResult EcatDCSyncHookBeforeAfterSafetyFrame(tagEcatDCSync* dc, struct tagEcatSendQueueItem* item);

// ---- worker, state machine and scan -----------------------------------------
EcatResult EcatDCSyncHookAutorecovery(tagEcatDCSync* dc);
// Finds the record through the slave's master.
void EcatDCSyncHookSlaveStateChange(struct tagEcatSlave* slave, uint8_t state);
EcatResult EcatDCSyncAllowTransition(tagEcatDCSync* dc, struct tagEcatSlave* slave, uint8_t target, uint8_t* allow);
EcatResult EcatDCSyncReset(tagEcatDCSync* dc, uint32_t mask);
EcatResult EcatDCSyncResetStaticOffline(tagEcatDCSync* dc, uint32_t mask);
EcatResult EcatDCSyncResetSlaveDC(tagEcatDCSync* dc, struct tagEcatSlave* slave, uint32_t mask);
EcatResult EcatDCCheckSlavesDCOffset(tagEcatDCSync* dc);
EcatResult EcatDCSyncInitDCReceiveTime(tagEcatDCSync* dc);
// Slaves the master only lost sight of, with their station addresses and
// states kept: when the bus shows their clocks (and the reference clock's)
// ran on, their DC entries count as set again and a lost synchronisation is
// taken up from the reference clock's time, without setting any clock.
// 0x800A when the reference clock is absent, 0x8043 when a clock is not
// where it ran on to (restarted, or never set), else a read's failure.
EcatResult EcatDCSyncResumeRunningClocks(tagEcatDCSync* dc, struct tagEcatSlave* const* slaves, uint16_t count);
uint8_t EcatDCIsReferenceClockSlave(tagEcatDCSync* dc, struct tagEcatSlave* slave);
EcatResult EcatDCSyncIsDcConfigured(tagEcatDCSync* dc, struct tagEcatSlave* slave, uint8_t* configured);
EcatResult CalcAndSetDCSysTime(tagEcatDCSync* dc);

// ---- status, reporting and queries -------------------------------------------
EcatResult EcatDCSyncReportStatus(tagEcatDCSync* dc, uint32_t mask, EcatResult result);
EcatResult EcatDCSyncReportSlave(tagEcatDCSync* dc, uint16_t stationAddress, EcatResult result);
EcatResult EcatDCSyncGetSyncState(tagEcatDCSync* dc, uint8_t* state);
EcatResult EcatDCSyncGetExtSyncState(tagEcatDCSync* dc, uint8_t* state);
EcatResult EcatDCSyncGetPropDelayInitState(tagEcatDCSync* dc, uint8_t* state);
// 0x8015 for a null out pointer.
EcatResult EcatDCGetDCStatus(tagEcatDCSync* dc, uint32_t* status);
// 0x8003 when the mode is off.
EcatResult EcatDCSyncGetDCTime(tagEcatDCSync* dc, uint64_t* time);
// 0x8043 when not synchronised, or in master mode filled twice without an
// evaluation.
EcatResult EcatDCSyncGetError(tagEcatDCSync* dc, int64_t* error);
EcatResult EcatDCSyncGetStartTimeCyclicOperation(tagEcatDCSync* dc, uint64_t* startTime);

// ---- port helpers (DL status word 0x0110, port receive times) ---------------
uint8_t EcatSlaveIsPortConnected(uint8_t port, uint16_t dlStatus);
uint8_t EcatSlaveGetLinkCnt(uint16_t dlStatus);
uint8_t EcatSlaveGetIncommingPort(uint16_t dlStatus, const uint32_t* receiveTimes);

}  // extern "C"

// A slave's ports: the incoming one and, per port, the active index of the
// first slave attached there (0 none; it may lie beyond the list).
struct tagEcatDCPortRecord {
  uint8_t incoming;
  uint16_t attached[4];
};

extern "C" {

// Slaves behind slave i (its subtree without i); times are 4 per slave.
uint16_t EcatSlaveCalcConnectedSlaves(uint16_t i, uint16_t count, const uint16_t* dlStatus,
                                      const uint32_t (*receiveTimes)[4]);
void EcatSlaveCalcSlavesOnPorts(uint16_t i, uint16_t count, const uint16_t* dlStatus,
                                const uint32_t (*receiveTimes)[4], tagEcatDCPortRecord* record);

}  // extern "C"

namespace ravn::dc {

inline constexpr EcatResult kSlaveReset = 0x8043;
inline constexpr EcatResult kRefNotAvailable = 0x800A;
inline constexpr EcatResult kNoReference = 0x802B;
inline constexpr uint32_t kNoCode = 0xFFFFFFFFu;
inline constexpr uint16_t kNoIndex = 0xFFFF;
inline constexpr uint32_t kAll = 0xFFFFFFFFu;

// Serial arithmetic of 32-bit clock words: b to a, the shorter way round.
inline int32_t serial_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// The port after `port` in processing order (0 -> 3 -> 1 -> 2 -> 0).
inline uint8_t next_port(uint8_t port) {
  static constexpr uint8_t kNext[4] = {3, 2, 0, 1};
  return kNext[port & 3u];
}

// ---- propagation delays ----------------------------------------------------
// Inner delta of one slave; false when no port is connected.
bool inner_delta(uint16_t dlStatus, const uint32_t times[4], uint32_t* delta);
// Link delays of every slave from the port records (L zeroed first).
void link_delays(uint16_t count, const uint16_t* dlStatus, const uint32_t (*times)[4],
                 const tagEcatDCPortRecord* ports, const uint32_t* deltas, uint32_t* links);

struct WalkInput {
  uint16_t count;
  const tagEcatDCPortRecord* ports;
  uint32_t* links;           // L; the walk sets the first link of each further segment
  const uint8_t* usesDc;     // per active index
  uint16_t reference;        // active index of the reference clock, kNoIndex none
  bool masterIsReference;    // ENI master DC/ReferenceClock
  uint32_t slaveResponseTime;
};
struct WalkDelay {
  uint16_t index;
  uint32_t delay;
};
// Walks the port records depth first and emits each DC slave's delay in the
// order reached (at most count). Each slave is arrived at and left at most
// once: a step that would do either again ends the walk, keeping what was
// emitted. 0x8001 when no memory.
EcatResult walk(const WalkInput& in, WalkDelay* out, uint16_t* emitted);

// ---- offsets ------------------------------------------------------------------
inline int64_t offset64(uint64_t target, int64_t old, uint64_t local) {
  return static_cast<int64_t>(target + static_cast<uint64_t>(old) - local);
}
// (old + target) mod 2^32 less local, as a signed difference of two u32.
inline int64_t offset32(uint64_t target, int64_t old, uint32_t local) {
  const uint32_t sum = static_cast<uint32_t>(static_cast<uint64_t>(old) + target);
  return static_cast<int64_t>(sum) - static_cast<int64_t>(local);
}
// A 32-bit read of the reference clock carried onto the 64-bit reference.
inline uint64_t extend(uint64_t reference, uint32_t raw, uint32_t read) {
  return reference + static_cast<uint64_t>(static_cast<int64_t>(serial_diff(read, raw)));
}
// A 32-bit clock word under the high word of a 64-bit time.
inline uint64_t join_high(uint64_t high, uint32_t low) { return (high & ~uint64_t{0xFFFFFFFFu}) | low; }

// ---- evaluation ---------------------------------------------------------------
struct Phase {
  uint64_t boundary;
  int64_t error;
  bool valid; // false: a jump against the previous error
};
// E against the DC period T with quarters Q1, Q3 and the previous error.
Phase evaluate_phase(uint64_t e, uint64_t period, uint64_t q1, uint64_t q3, int64_t previous);

struct RangeCheck {
  uint8_t on;
  uint32_t counter;
};
// The plausibility check of one sample: true accepted.
bool range_accept(RangeCheck& check, bool timeKnown, uint64_t now, uint64_t e, uint64_t period);

// DC time from the last evaluation; `last` is the last answer.
uint64_t dc_time(uint64_t referenceAtEvaluation, uint64_t masterAtEvaluation, uint64_t receiveStamp,
                 uint64_t monotonicNow, uint64_t systemNow, uint64_t last);

// ---- hold -------------------------------------------------------------------
enum class Hold { held, elapsedNow, elapsed };
// Arms the time-out on the first held request; elapsedNow once when it ends.
Hold hold_step(tagEcatDCSyncTimeout& timeout, uint64_t now, uint64_t length);

// ---- the record's shared state ------------------------------------------------
// A consistent copy of the reference state.
struct RefState {
  uint64_t periodBoundary;
  uint64_t referenceTime;
  uint32_t rawReferenceTime;
  uint64_t referenceTimeAtEvaluation;
  uint64_t masterTimeAtEvaluation;
  uint64_t receiveStampAtEvaluation;
  int64_t phaseError;
  uint32_t lastEvaluatedCycle;
  uint8_t rangeCheck;
  uint32_t sampleCounter;
};
RefState read_ref(tagEcatDCSync* dc);
// The same for the writer that holds the lock.
RefState read_ref_locked(tagEcatDCSync* dc);
// Writer side: begin_write blocks (worker, API), try_begin_write does not
// (evaluation); end_write publishes.
void begin_write(tagEcatDCSync* dc);
bool try_begin_write(tagEcatDCSync* dc);
void write_ref(tagEcatDCSync* dc, const RefState& state);
void end_write(tagEcatDCSync* dc);


// ---- the record ---------------------------------------------------------------
// The entry of a configured slave, or null; *index its place in the table.
tagEcatDCSyncSlave* entry_of(tagEcatDCSync* dc, const struct tagEcatSlave* slave, uint16_t* index);
struct tagEcatSlave* slave_of(tagEcatDCSync* dc, const tagEcatDCSyncSlave* entry);
bool initialised(tagEcatDCSyncSlave* entry);
void set_initialised(tagEcatDCSyncSlave* entry, uint8_t value);
bool synchronised(tagEcatDCSync* dc);
void set_synchronised(tagEcatDCSync* dc, uint8_t value);

// ---- initialisation -------------------------------------------------------------
// The time every collected slave is set to: the master's time, the reference
// clock's read, or once synchronised the reference carried on by the low
// words' difference (slave and external-master mode alike).
uint64_t target_time(uint8_t mode, bool synced, bool masterTimeAsRef, bool reference64, uint64_t masterNow,
                     uint64_t referenceRead, uint64_t referenceTime, uint32_t rawReferenceTime);
// True when a slave's time is more than 1 s from the DC time (32-bit slaves
// by their low word, the shorter way round).
bool slave_time_off(uint64_t slaveTime, uint64_t dcTime, bool is64);
EcatResult calc_and_set(tagEcatDCSync* dc);
// The measurement with its reset of absent slaves; failures reported.
EcatResult measure_delays(tagEcatDCSync* dc);

}  // namespace ravn::dc
