// Card API: the master's and the slaves' EtherCAT states, diagnostics, slave
// information, the data-link registers, EEPROM and register memory, and the
// distributed-clock status.
#include <atomic>
#include <cstring>

#include "api/api_record.h"
#include "api/frame.h"
#include "dc/dc_internal.h"
#include "mailbox/coe_internal.h"
#include "master/master_lifecycle.h"
#include "ravn/master/api_slaves.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/error.h"
#include "ravn/master/loader.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/scanner.h"
#include "ravn/master/slave.h"
#include "ravn/master/statistics.h"
#include "ravn/master/worker.h"

namespace {

using ravn::api::Call;
using ravn::api::find;
using ravn::api::run;
using ravn::api::Stall;
using ravn::master::load;
using ravn::master::store;

// The acquire load in watch_armed comes before the relaxed reads of the stamps and lastAlStatus,
// and keeps them from moving ahead of it. Code that reads these fields should call watch_armed
// first, as both state readers below do.
constexpr auto relaxed = std::memory_order_relaxed;
// Whole seconds are compared first because the finer check holds its difference in a signed 32-bit
// count of microseconds, which turns negative after about 2147 s. Stopping at 1800 s stays below
// that point, so a long stall can't pass for a fresh evaluation.
constexpr uint32_t kStaleSeconds = 1800;
// The product is 1,800,000,000, which still fits 32 bits. Raising kStaleSeconds above 4294 would
// wrap it.
constexpr uint32_t kStaleLimitUs = kStaleSeconds * 1'000'000u;
constexpr uint32_t kLinkDown = 0x4;  // bus-status bit of a link the driver reports down
constexpr uint16_t kChecksumWordOffset = 14;  // byte offset of EEPROM word 7

// True while the master is in Init or on its way there, since either state is enough. The mask
// drops the bits above the low four, so 0x11 counts as Init just as 0x01 does.
bool heading_to_init(tagEcatMaster* m) {
  return (load(m->masterState) & 0x0F) == ECAT_STATE_INIT || (load(m->requestedState) & 0x0F) == ECAT_STATE_INIT;
}

// While this is set, and the master is not heading to Init, the state readers answer from the
// statuses of the cyclic evaluation and check their age. Otherwise they fall back to the master's
// and slaves' own fields.
bool watch_armed(tagEcatMaster* m) { return load(m->alStatusSeen, std::memory_order_acquire) != 0; }
// Both state readers call this on their fallback path, so a read made while heading to Init also
// switches the watch off for later reads, until alStatusSeen is set again.
void clear_watch(tagEcatMaster* m) { store(m->alStatusSeen, 0, relaxed); }

// Whether the last evaluation of the cyclic states is older than allowed;
// `limit` the reported limit in µs.
bool stale(tagEcatMaster* m, uint64_t nowNs, uint32_t* limit) {
  // The subtraction is unsigned and then taken as signed. A cycle that stamps just after the
  // caller took its time gives a small negative age, such as 100 - 101 = -1, which counts as
  // fresh.
  const auto seconds = static_cast<int32_t>(static_cast<uint32_t>(nowNs / 1'000'000'000u) -
                                            load(m->alStatusStampS, relaxed));
  if (seconds > static_cast<int32_t>(kStaleSeconds)) {
    *limit = kStaleLimitUs;
    // The seconds alone decide here, so the limit handed out for the message is the fixed one and
    // not the master's own.
    return true;
  }
  // Both times are cut to 32 bits, and the difference stays right across a wrap: a time of
  // 4,294,967,300 µs is cut to 4, and less a stamp of 4,294,967,290 it gives 10.
  const auto micros =
      static_cast<int32_t>(static_cast<uint32_t>(nowNs / 1000u) - load(m->alStatusStampUs, relaxed));
  *limit = load(m->alStatusStamp, relaxed);
  // Both sides are widened to 64 bits because comparing a signed with an unsigned 32-bit value
  // would turn an age of -5 into 4,294,967,291 and report a stall. An age equal to the limit is
  // still accepted.
  return int64_t{micros} > int64_t{*limit};
}

// A stale answer: one line per stall and function, remembered by the second
// of the last evaluation; the answer tells the caller the cycle is not
// answering, without the error bit.
EcatResult report_stall(tagEcatMaster* m, Stall which, const char* function, uint32_t limit) {
  // The stamp's second identifies the stall, because it stands still for as long as no evaluation
  // runs. If it stays at 500, the first call swaps 500 in and logs, and later calls find 500 and
  // stay quiet; a later stall at 620 logs again.
  const uint32_t second = load(m->alStatusStampS, relaxed);
  ravn::api::MasterRecord* record = ravn::api::record_of(m);
  // The exchange tests and remembers in one step, so of two threads reporting the same stall only
  // one writes the line. Without a record there is nowhere to remember it, and each call logs.
  const bool known = record != nullptr && record->stallSecond[static_cast<int>(which)].exchange(second) == second;
  if (!known)
    EcatMasterSetError(m, ECAT_TRACE_SEVERITY_ERROR, which == Stall::activeSlaveCount ? 3u : 2u,
                       "[%s]Process Cycle Receive Timeout(>%u us).", function, limit);
  // Both callers have set their output to 0 before they come here, so a caller that looks only for
  // the error bit reads 0 and not an old value.
  return ECAT_S_TIMEOUT;
}

// Applies the kConfigured guards to a bare master pointer, for an entry point that can be called
// without going through run.
bool configured(tagEcatMaster* m) { return ravn::api::check_guards(ravn::api::kConfigured, m) == ECAT_S_OK; }

// An index past the end and an empty slot both come back as null, so callers of this helper give
// one error code for the two cases.
tagEcatSlave* slave_at(tagEcatMaster* m, uint16_t index) {
  return index < m->slaveCount ? m->slaves[index] : nullptr;
}

// Rows that hand out one field of the master.
template <class T, class Read>
EcatResult read_field(const ravn::api::Row& row, void* hMaster, T* out, Read&& read) {
  // The braces hold one flag for each argument that must be valid. The body writes through `out`
  // without a test of its own, so it depends on run not calling it when a flag is false.
  return run(row, hMaster, {out != nullptr}, [&](const Call& c) {
    *out = static_cast<T>(read(c.master));
    return ECAT_S_OK;
  });
}

// The four process-image region rows: which range, and the width handed out.
template <class T>
EcatResult pi_info(const ravn::api::Row& row, void* hMaster, uint16_t index, T* length, T* start,
                   tagEcatSlaveRange tagEcatSlave::*range) {
  // The member pointer picks the input or the output range, and T follows from the caller's
  // pointers, so the 16-bit and 32-bit rows share this body.
  return run(row, hMaster, {length != nullptr, start != nullptr}, [&](const Call& c) {
    if (index >= c.master->slaveCount || c.master->slaves[index] == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
    // The casts below cut to the width of T: a bit start of 70000 would come out as 4464 from a
    // 16-bit row and unchanged from an Ex row.
    const tagEcatSlaveRange& r = c.master->slaves[index]->*range;
    // A slave without data in this direction is answered with an error and not with a length of 0,
    // and both outputs keep their old values.
    if (r.bitLength == 0) return ECAT_E_SLAVE_PI_REGION;
    *length = static_cast<T>(r.bitLength);
    *start = static_cast<T>(r.bitStart);
    return ECAT_S_OK;
  });
}

}  // namespace

extern "C" {

// ---- master state, diagnostics, bus ----------------------------------------------

RAVN_EXPORT EcatResult EcatRequestMasterState(void* hMaster, uint8_t state) {
  // The row is looked up by the function's name as a string, here and in the functions below. The
  // compiler can't check that text, so a renamed function needs its string and its row changed
  // with it.
  return run(find("EcatRequestMasterState"), hMaster, {},
             [&](const Call& c) { return EcatMasterSetRequestState(c.master, state); });
}

RAVN_EXPORT EcatResult EcatGetMasterState(void* hMaster, uint8_t* state) {
  // Only the low four bits are handed out, so flags above the state are not visible here. The
  // requested state in the next function is passed on unmasked.
  return read_field(find("EcatGetMasterState"), hMaster, state,
                    [](tagEcatMaster* m) { return load(m->masterState) & 0x0F; });
}

RAVN_EXPORT EcatResult EcatGetMasterReqState(void* hMaster, uint8_t* state) {
  return read_field(find("EcatGetMasterReqState"), hMaster, state,
                    [](tagEcatMaster* m) { return load(m->requestedState); });
}

RAVN_EXPORT EcatResult EcatGetStatistics(void* hMaster, tagEcatStatistics* statistics) {
  return run(find("EcatGetStatistics"), hMaster, {statistics != nullptr},
             [&](const Call& c) { return EcatMasterGetStatistics(c.master, statistics); });
}

RAVN_EXPORT EcatResult EcatResetStatistics(void* hMaster) {
  return run(find("EcatResetStatistics"), hMaster, {},
             [&](const Call& c) { return EcatMasterResetStatistics(c.master); });
}

RAVN_EXPORT EcatResult EcatGetMasterNetworkState(void* hMaster, uint16_t* lineState, uint16_t* countA,
                                                 uint16_t* countB) {
  return run(find("EcatGetMasterNetworkState"), hMaster, {lineState != nullptr, countA != nullptr, countB != nullptr},
             [&](const Call& c) { return EcatMasterGetNetworkState(c.master, lineState, countA, countB); });
}

RAVN_EXPORT EcatResult EcatGetDiagnostics(void* hMaster, _ECAT_MASTER_DIAGNOSTIC_INFO* info, uint16_t n,
                                          const uint16_t* slaves, _ECAT_SLAVE_DIAGNOSTIC_INFO* records) {
  // With n at 0 both arrays may be null, which allows a call without slave records. `info` has no
  // flag, so a null one reaches EcatMasterGetDiagnostics.
  return run(find("EcatGetDiagnostics"), hMaster, {n == 0 || slaves != nullptr, n == 0 || records != nullptr},
             [&](const Call& c) { return EcatMasterGetDiagnostics(c.master, info, n, slaves, records); });
}

RAVN_EXPORT EcatResult EcatGetSlaveDiagnosticStates(void* hMaster, uint32_t* word, uint16_t n, const uint16_t* slaves,
                                                    uint32_t* flags, _ECAT_SII_CONST_CONTENT_SHORT* identities) {
  // As with the diagnostics above, the three arrays are required only when n is not 0, and `word`
  // is passed on without a check.
  return run(find("EcatGetSlaveDiagnosticStates"), hMaster,
             {n == 0 || slaves != nullptr, n == 0 || flags != nullptr, n == 0 || identities != nullptr},
             [&](const Call& c) {
               return EcatMasterGetSlaveDiagnosticStates(c.master, word, n, slaves, flags, identities);
             });
}

RAVN_EXPORT EcatResult EcatEnableWatchdog(void* hMaster, uint8_t enable, uint32_t timeout) {
  return run(find("EcatEnableWatchdog"), hMaster, {},
             [&](const Call& c) { return EcatMasterEnableWatchdog(c.master, enable, timeout); });
}

RAVN_EXPORT EcatResult EcatWatchdogIsEnabled(void* hMaster, uint8_t* enabled) {
  return read_field(find("EcatWatchdogIsEnabled"), hMaster, enabled,
                    [](tagEcatMaster* m) { return load(m->watchdogEnabled); });
}

RAVN_EXPORT EcatResult EcatGetBusStatus(void* hMaster, uint32_t* status) {
  return run(find("EcatGetBusStatus"), hMaster, {status != nullptr}, [&](const Call& c) {
    uint32_t word = load(c.master->busStatus);
    // The driver pointer is loaded once, so the null tests and the call work on the same driver
    // even if the field changes meanwhile.
    tagEcatDriver* driver = load(c.master->driver);
    // Starting at 1 means a link counts as down only on the driver's word.
    uint8_t up = 1;
    // The bit is added only if there is a driver with a link query, the query succeeds and it
    // reports 0; a bus status of 0x1 then becomes 0x5. In the other cases the stored word goes out
    // as it is.
    if (driver != nullptr && driver->get_link_state != nullptr &&
        driver->get_link_state(driver->context, &up) == ECAT_S_OK && up == 0)
      word |= kLinkDown;
    *status = word;
    return ECAT_S_OK;
  });
}

RAVN_EXPORT uint8_t EcatGetLinkState(void* hMaster) {
  // The result of run is dropped because the function returns the link itself. If the body does
  // not run, the 0 set here is returned, so a caller can't tell a refused handle from a link that
  // is down.
  uint8_t link = 0;
  run(find("EcatGetLinkState"), hMaster, {}, [&](const Call& c) {
    tagEcatDriver* driver = load(c.master->driver);
    uint8_t up = 1;
    // A failed query may have written to `up` already, so it is set back to 1. A driver that can't
    // tell counts as up, in line with EcatGetBusStatus.
    if (driver == nullptr || driver->get_link_state == nullptr ||
        driver->get_link_state(driver->context, &up) != ECAT_S_OK)
      up = 1;
    link = up != 0 ? 1 : 0;
    return ECAT_S_OK;
  });
  return link;
}

RAVN_EXPORT EcatResult EcatGetFirstLinkDownPortStatus(void* hMaster, uint32_t* status) {
  return read_field(find("EcatGetFirstLinkDownPortStatus"), hMaster, status,
                    [](tagEcatMaster* m) { return load(m->firstLinkDownStatus, relaxed); });
}

RAVN_EXPORT EcatResult EcatSSGetSlaveCount(void* hMaster, uint16_t* count) {
  return run(find("EcatSSGetSlaveCount"), hMaster, {count != nullptr},
             [&](const Call& c) { return EcatMasterScanSlaveCount(c.master, count); });
}

RAVN_EXPORT EcatResult EcatGetActiveSlaveCount(void* hMaster, uint16_t* count) {
  return run(find("EcatGetActiveSlaveCount"), hMaster, {count != nullptr},
             [&](const Call& c) { return EcatMasterGetActiveSlaveCount(c.master, count); });
}

// Has two sources for the count: the master's activeSlaveCount while the watch is off or the
// master heads to Init, and otherwise the number of slaves with a nonzero status from the cyclic
// evaluation. It is exported too, so it checks its own pointers.
RAVN_EXPORT EcatResult EcatMasterGetActiveSlaveCount(tagEcatMaster* master, uint16_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  if (master == nullptr) return ECAT_E_INVALIDARG;
  if (!watch_armed(master) || heading_to_init(master)) {
    // Dropping the watch here keeps the statuses of an earlier run from being judged by their age
    // once the master has gone back to Init.
    clear_watch(master);
    // On this path the count is handed out only while the process thread is started. Otherwise the
    // call fails and leaves *count as it was.
    if (load(master->processThread.started) == 0) return ECAT_E_NOT_STARTED;
    *count = static_cast<uint16_t>(load(master->activeSlaveCount));
    return ECAT_S_OK;
  }
  *count = 0;
  uint32_t limit = 0;
  // The age is checked before the configuration, so a stalled cycle is reported as a timeout even
  // if the guards would fail.
  if (stale(master, EcatTimerNsGetCurTimeStampEx(), &limit))
    return report_stall(master, Stall::activeSlaveCount, "EcatMasterGetActiveSlaveCount", limit);
  // A master that does not pass the guards is no error here: the answer is success with the count
  // of 0 set above, and the slave list is not looked at.
  if (!configured(master)) return ECAT_S_OK;
  // The cap keeps the index into lastAlStatus below ECAT_MASTER_MAX_SLAVES. Slaves beyond it are
  // left out of the count.
  const uint16_t n = master->slaveCount < ECAT_MASTER_MAX_SLAVES ? master->slaveCount : ECAT_MASTER_MAX_SLAVES;
  uint16_t active = 0;
  // Each status is loaded on its own, so the count is no snapshot: a cycle running at the same
  // time can change some entries between two loads.
  for (uint16_t i = 0; i < n; ++i)
    if (load(master->lastAlStatus[i], relaxed) != 0) ++active;
  *count = active;
  return ECAT_S_OK;
}

// ---- slave states and identities -----------------------------------------------------

RAVN_EXPORT EcatResult EcatGetSlaveCount(void* hMaster, uint16_t* count) {
  return read_field(find("EcatGetSlaveCount"), hMaster, count, [](tagEcatMaster* m) { return m->slaveCount; });
}

RAVN_EXPORT EcatResult EcatRequestSlaveState(void* hMaster, uint16_t slave, uint8_t state) {
  // The callee takes the state before the slave, the reverse of this function. Both are integers,
  // so swapping them would compile without an error.
  return run(find("EcatRequestSlaveState"), hMaster, {},
             [&](const Call& c) { return EcatMasterSetRequestSlaveState(c.master, state, slave); });
}

RAVN_EXPORT EcatResult EcatGetSlaveState(void* hMaster, uint16_t slave, uint8_t* state) {
  return run(find("EcatGetSlaveState"), hMaster, {state != nullptr},
             [&](const Call& c) { return EcatMasterGetSlaveState(c.master, slave, state); });
}

// Chooses its source as EcatMasterGetActiveSlaveCount does, but the fallback reads the slave's own
// record and needs no running process thread. It is exported, so it repeats the pointer checks,
// and it tests the index before either source is used.
RAVN_EXPORT EcatResult EcatMasterGetSlaveState(tagEcatMaster* master, uint16_t slave, uint8_t* state) {
  if (master == nullptr || state == nullptr || slave >= master->slaveCount) return ECAT_E_INVALIDARG;
  if (watch_armed(master) && !heading_to_init(master)) {
    *state = 0;
    uint32_t limit = 0;
    if (stale(master, EcatTimerNsGetCurTimeStampEx(), &limit))
      return report_stall(master, Stall::slaveState, "EcatMasterGetSlaveState", limit);
    // The status goes out as stored. A slave at or beyond ECAT_MASTER_MAX_SLAVES has no entry to
    // read and gets state 0 with success.
    if (slave < ECAT_MASTER_MAX_SLAVES) *state = load(master->lastAlStatus[slave], relaxed);
    return ECAT_S_OK;
  }
  clear_watch(master);
  *state = 0;
  const tagEcatSlave* s = master->slaves[slave];
  // An empty slot or a lostCount above 3 gives state 0 with success; at exactly 3 the last known
  // state is still reported. Otherwise the low four bits carry the state and 0x10 the error
  // indication, so state 0x02 with an error gives 0x12.
  if (s == nullptr || load(s->lostCount) > 3) return ECAT_S_OK;
  *state = static_cast<uint8_t>((load(s->alState) & 0x0F) | (load(s->errorIndication) != 0 ? 0x10 : 0));
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatGetSlaveReqState(void* hMaster, uint16_t slave, uint8_t* state) {
  return run(find("EcatGetSlaveReqState"), hMaster, {state != nullptr}, [&](const Call& c) {
    const tagEcatSlave* s = slave_at(c.master, slave);
    // An empty slot is an invalid argument here, while EcatGetSlaveFixAddress answers the same
    // case with ECAT_E_INVALID_SLAVE_INDEX. Callers that compare codes depend on the difference.
    if (s == nullptr) return ECAT_E_INVALIDARG;
    *state = load(s->requestedState);
    return ECAT_S_OK;
  });
}

// Only sets a request flag, so success means the request was noted. A state read right after the
// call can still show the error.
RAVN_EXPORT EcatResult EcatClearSlaveStateError(void* hMaster, uint16_t slave) {
  return run(find("EcatClearSlaveStateError"), hMaster, {}, [&](const Call& c) {
    // Unlike the callers of slave_at, this tells an index past the end from an empty slot by two
    // different codes.
    if (slave >= c.master->slaveCount) return ECAT_E_INVALIDARG;
    tagEcatSlave* s = c.master->slaves[slave];
    if (s == nullptr) return ECAT_E_INVALIDPOINTER;
    // The next auto-recovery pass acknowledges the error.
    store(s->errorClearRequest, 1);
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatGetSlaveStateByPosIndex(void* hMaster, uint16_t position, uint8_t* state,
                                                   uint8_t* second) {
  return run(find("EcatGetSlaveStateByPosIndex"), hMaster, {state != nullptr, second != nullptr},
             [&](const Call& c) {
               // The scanner writes into a local, so neither output changes if the read fails. The
               // position is passed by address as a list of one.
               uint8_t read = 0;
               const EcatResult r = EcatSSGetSlaveStateByPosAddr(c.master, 1, &position, &read, nullptr);
               if (ECAT_FAILED(r)) return r;
               // The scanner reads one byte of 0x0130; the register's second byte is reserved.
               *state = read;
               *second = 0;
               // Returns the scanner's own code, so a success code other than ECAT_S_OK still
               // reaches the caller, with the outputs filled.
               return r;
             });
}

RAVN_EXPORT EcatResult EcatGetSlaveActivePosIndex(void* hMaster, uint16_t n, const uint16_t* slaves,
                                                  uint16_t* positions) {
  // A count of 0 is listed with the null pointers as a bad argument, whereas the diagnostics
  // functions accept it.
  return run(find("EcatGetSlaveActivePosIndex"), hMaster, {n != 0, slaves != nullptr, positions != nullptr},
             [&](const Call& c) { return EcatMasterGetSlaveActiveIndexPos(c.master, n, slaves, positions); });
}

RAVN_EXPORT EcatResult EcatGetSlaveFixAddress(void* hMaster, uint16_t slave, uint16_t* address) {
  return run(find("EcatGetSlaveFixAddress"), hMaster, {address != nullptr}, [&](const Call& c) {
    const tagEcatSlave* s = slave_at(c.master, slave);
    if (s == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
    *address = s->stationAddress;
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatGetSlavePIInputsInfo(void* hMaster, uint16_t slave, uint16_t* bitLength,
                                                uint16_t* bitStart) {
  // The 16-bit outputs make T uint16_t, so large images need the Ex form, which runs the same code
  // with 32-bit outputs.
  return pi_info(find("EcatGetSlavePIInputsInfo"), hMaster, slave, bitLength, bitStart, &tagEcatSlave::inputRange);
}

RAVN_EXPORT EcatResult EcatGetSlavePIInputsInfoEx(void* hMaster, uint16_t slave, uint32_t* bitLength,
                                                  uint32_t* bitStart) {
  return pi_info(find("EcatGetSlavePIInputsInfoEx"), hMaster, slave, bitLength, bitStart, &tagEcatSlave::inputRange);
}

RAVN_EXPORT EcatResult EcatGetSlavePIOutputsInfo(void* hMaster, uint16_t slave, uint16_t* bitLength,
                                                 uint16_t* bitStart) {
  return pi_info(find("EcatGetSlavePIOutputsInfo"), hMaster, slave, bitLength, bitStart, &tagEcatSlave::outputRange);
}

RAVN_EXPORT EcatResult EcatGetSlavePIOutputsInfoEx(void* hMaster, uint16_t slave, uint32_t* bitLength,
                                                   uint32_t* bitStart) {
  return pi_info(find("EcatGetSlavePIOutputsInfoEx"), hMaster, slave, bitLength, bitStart, &tagEcatSlave::outputRange);
}

RAVN_EXPORT EcatResult EcatMasterGetSlaveName(void* hMaster, uint16_t address, char* name, uint32_t* length) {
  return run(find("EcatMasterGetSlaveName"), hMaster, {length != nullptr}, [&](const Call& c) {
    tagEcatSlave* s = nullptr;
    // The slave is found by its station address and not by its index. The null test covers a
    // lookup that reports success without giving a slave.
    if (EcatMasterGetSlaveByFixAddr(c.master, address, &s) != ECAT_S_OK || s == nullptr)
      return ECAT_E_INVALID_SLAVE_INDEX;
    // Only `length` is required above; a null `name` is passed on, and EcatSlaveGetName decides
    // what it means.
    return EcatSlaveGetName(s, name, length);
  });
}

RAVN_EXPORT EcatResult EcatMasterGetSlaveSIIContent(void* hMaster, uint16_t address,
                                                    _ECAT_SII_CONST_CONTENT_SHORT* content) {
  return run(find("EcatMasterGetSlaveSIIContent"), hMaster, {content != nullptr}, [&](const Call& c) {
    tagEcatSlave* s = nullptr;
    if (EcatMasterGetSlaveByFixAddr(c.master, address, &s) != ECAT_S_OK || s == nullptr)
      return ECAT_E_INVALID_SLAVE_INDEX;
    // The identity is read into a local first, so a failed read leaves *content untouched.
    uint32_t identity[4] = {};
    const EcatResult r = EcatSlaveGetSIIContent(s, identity);
    if (ECAT_FAILED(r)) return r;
    *content = {identity[0], identity[1], identity[2], identity[3]};
    return r;
  });
}

// ---- data link, EEPROM, register memory ------------------------------------------------

RAVN_EXPORT EcatResult EcatGetDLStatus(void* hMaster, uint16_t n, const uint16_t* positions,
                                       _ECAT_REG_DL_STATUS* status) {
  // The status records are filled as an array of 16-bit words, so _ECAT_REG_DL_STATUS must stay
  // exactly one such word in size or the entries would shift. No pointer is checked here, unlike
  // in the fixed-address form below.
  return run(find("EcatGetDLStatus"), hMaster, {}, [&](const Call& c) {
    return EcatMasterGetDLStatus(c.master, n, positions, reinterpret_cast<uint16_t*>(status));
  });
}

RAVN_EXPORT EcatResult EcatGetDLStatusByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                   _ECAT_REG_DL_STATUS* status) {
  return run(find("EcatGetDLStatusByFixAddress"), hMaster, {addresses != nullptr, status != nullptr},
             [&](const Call& c) {
               return EcatMasterGetDLStatusByFixAddress(c.master, n, addresses, reinterpret_cast<uint16_t*>(status));
             });
}

RAVN_EXPORT EcatResult EcatGetDLInfo(void* hMaster, uint16_t n, const uint16_t* positions, uint8_t* info) {
  return run(find("EcatGetDLInfo"), hMaster, {},
             [&](const Call& c) { return EcatMasterGetDLInfo(c.master, n, positions, info); });
}

RAVN_EXPORT EcatResult EcatGetDLInfoByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                 uint8_t* info) {
  return run(find("EcatGetDLInfoByFixAddress"), hMaster, {addresses != nullptr, info != nullptr},
             [&](const Call& c) { return EcatMasterGetDLInfoByFixAddress(c.master, n, addresses, info); });
}

RAVN_EXPORT EcatResult EcatReadEEPROMByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                                uint16_t address, uint16_t length, uint8_t* data) {
  // Needs at least one slave but does not test `length`, so a length of 0 goes on to the EEPROM
  // reader.
  return run(find("EcatReadEEPROMByPosIndex"), hMaster, {positions != nullptr, data != nullptr, n != 0},
             [&](const Call& c) {
               return EcatReadEEPROMMemoryBlockFromSlaves(c.master, n, positions, address, 1, length, data, nullptr);
             });
}

RAVN_EXPORT EcatResult EcatReadEEPROMByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                  uint16_t address, uint16_t length, uint8_t* data) {
  return run(find("EcatReadEEPROMByFixAddress"), hMaster, {addresses != nullptr, data != nullptr, n != 0},
             [&](const Call& c) {
               return EcatReadEEPROMMemoryBlockFromSlavesByFixAddress(c.master, n, addresses, address, length, data,
                                                                      nullptr);
             });
}

RAVN_EXPORT EcatResult EcatWriteEEPROMByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                                 uint16_t address, uint16_t length, const uint8_t* data) {
  return run(find("EcatWriteEEPROMByPosIndex"), hMaster, {positions != nullptr, data != nullptr, n != 0},
             [&](const Call& c) {
               return EcatWriteEEPROMMemoryBlockToSlaves(c.master, n, positions, address, length, data, nullptr);
             });
}

RAVN_EXPORT EcatResult EcatWriteEEPROMByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                   uint16_t address, uint16_t length, const uint8_t* data) {
  // Slave count and length share one flag, so a zero in either is refused alike. The write by
  // position tests only the count.
  return run(find("EcatWriteEEPROMByFixAddress"), hMaster,
             {addresses != nullptr, data != nullptr, n != 0 && length != 0}, [&](const Call& c) {
               return EcatWriteEEPROMMemoryBlockToSlavesByFixAddress(c.master, n, addresses, address, length, data,
                                                                     nullptr);
             });
}

RAVN_EXPORT EcatResult EcatUpdateEEPROMChecksumByPosIndex(void* hMaster, uint16_t position, uint16_t* checksum) {
  return run(find("EcatUpdateEEPROMChecksumByPosIndex"), hMaster, {}, [&](const Call& c) {
    // The update comes first, because the value handed out is read back from the EEPROM
    // afterwards.
    EcatResult r = EcatUpdateEEPROMChecksum(c.master, 1, &position, nullptr);
    // A null `checksum` is allowed and means update only: the call ends here without the read.
    if (ECAT_FAILED(r) || checksum == nullptr) return r;
    uint8_t word[2] = {};
    r = EcatReadEEPROMMemoryBlockFromSlaves(c.master, 1, &position, kChecksumWordOffset, 1, sizeof word, word,
                                            nullptr);
    // A failure here concerns only the read back; the update has already succeeded. On success
    // just the first of the two bytes is handed out, so bytes 0x5A 0x01 give 0x005A.
    if (ECAT_FAILED(r)) return r;
    *checksum = word[0];
    return r;
  });
}

RAVN_EXPORT EcatResult EcatSSGetSIIContentEnumByPosIndex(void* hMaster, uint16_t position, uint16_t* count,
                                                         _ECAT_SII_CONTENT* content) {
  return run(find("EcatSSGetSIIContentEnumByPosIndex"), hMaster, {count != nullptr, content != nullptr},
             [&](const Call& c) {
               const EcatResult r =
                   EcatSegmentScannerSSGetSIIContentEnumByPosAddr(c.master, 1, &position, content->bytes, nullptr);
               // One position is asked for, so the count can only become 1. On failure it keeps
               // the caller's old value and is not set to 0.
               if (!ECAT_FAILED(r)) *count = 1;
               return r;
             });
}

RAVN_EXPORT EcatResult EcatReadMemoryByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                                uint16_t offset, uint16_t length, uint8_t* data) {
  // Neither the slave count nor the length is checked here, so zeros are left to the register
  // reader.
  return run(find("EcatReadMemoryByPosIndex"), hMaster, {positions != nullptr, data != nullptr}, [&](const Call& c) {
    return EcatReadRegisterMemoryFromSlaves(c.master, n, positions, offset, length, data, nullptr);
  });
}

RAVN_EXPORT EcatResult EcatWriteMemoryByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                                 uint16_t offset, uint16_t length, const uint8_t* data) {
  return run(find("EcatWriteMemoryByPosIndex"), hMaster, {positions != nullptr, data != nullptr},
             [&](const Call& c) {
               return EcatWriteRegisterMemoryToSlaves(c.master, n, positions, offset, length, data, nullptr);
             });
}

// ---- emergencies ------------------------------------------------------------------
// Read through the CoE engine's reader, which holds the slave's lock against
// the mailbox thread appending.

RAVN_EXPORT EcatResult EcatGetSlaveEmgMessagesCount(void* hMaster, uint16_t slave, uint16_t* count) {
  return run(find("EcatGetSlaveEmgMessagesCount"), hMaster, {count != nullptr}, [&](const Call& c) {
    // Only the index is checked. The slot may be empty and is passed on as it is, so
    // emergency_count has to accept a null slave.
    if (slave >= c.master->slaveCount) return ECAT_E_INVALIDARG;
    *count = ravn::coe::emergency_count(c.master->slaves[slave]);
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatGetSlaveNextEmgMessage(void* hMaster, uint16_t slave, uint8_t remove, uint16_t* code,
                                                  uint8_t* data, uint64_t* timeNs) {
  return run(find("EcatGetSlaveNextEmgMessage"), hMaster, {code != nullptr, data != nullptr, timeNs != nullptr},
             [&](const Call& c) {
               if (slave >= c.master->slaveCount) return ECAT_E_INVALIDARG;
               // A slave without a record has stored nothing, as its count says.
               if (c.master->slaves[slave] == nullptr) return ECAT_S_NO_MORE_ITEMS;
               tagEcatEmgMessage oldest{};
               // A nonzero `remove` asks for the message to be taken out. A caller that drains the
               // queue must pass it, or it would keep asking for the same oldest entry.
               const EcatResult r = ravn::coe::emergency_oldest(c.master->slaves[slave], &oldest, remove != 0);
               // Tests for exactly ECAT_S_OK, so a success code such as ECAT_S_NO_MORE_ITEMS also
               // returns before the outputs are written.
               if (r != ECAT_S_OK) return r;
               *code = oldest.errorCode;
               // The whole stored data field is copied and there is no length argument, so the
               // caller's buffer must hold at least that many bytes.
               std::memcpy(data, oldest.data, sizeof oldest.data);
               *timeNs = oldest.timeNs;
               return ECAT_S_OK;
             });
}

// ---- distributed clocks -------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatGetDCStatus(void* hMaster, uint32_t* status) {
  return run(find("EcatGetDCStatus"), hMaster, {},
             [&](const Call& c) { return EcatMasterGetDCStatus(c.master, status); });
}

RAVN_EXPORT EcatResult EcatMasterGetDCStatus(tagEcatMaster* master, uint32_t* status) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  // Neither the clock pointer nor `status` is tested here or in EcatGetDCStatus, so
  // EcatDCGetDCStatus has to deal with a null in either.
  return EcatDCGetDCStatus(master->dc, status);
}

RAVN_EXPORT EcatResult EcatSetDCUserShiftTime(void* hMaster, uint32_t shift) {
  return run(find("EcatSetDCUserShiftTime"), hMaster, {},
             [&](const Call& c) { return EcatMasterSetDCUserShiftTime(c.master, shift); });
}

RAVN_EXPORT EcatResult EcatGetDCMasterShiftTime(void* hMaster, uint64_t* shift) {
  return run(find("EcatGetDCMasterShiftTime"), hMaster, {},
             [&](const Call& c) { return EcatMasterGetDCMasterShiftTime(c.master, shift); });
}

RAVN_EXPORT EcatResult EcatInitPortsDCReceiveTime(void* hMaster) {
  // The one row without the debug hook: resolved here, held for the call.
  ravn::MasterRef ref(hMaster);
  if (!ref) return ref.result();
  // `ref` is destroyed only after this call has returned, so the master stays held for the whole
  // initialisation.
  return EcatMasterInitDCReceiveTime(ref.get());
}

// ---- init commands and state changes -----------------------------------------------------

RAVN_EXPORT EcatResult EcatGetFailedSlaveInitCmd(void* hMaster, uint16_t slave, uint8_t selector, uint16_t* kind,
                                                 uint16_t* position, uint16_t* result, uint16_t* transition) {
  return run(find("EcatGetFailedSlaveInitCmd"), hMaster,
             {kind != nullptr, position != nullptr, result != nullptr, transition != nullptr}, [&](const Call& c) {
               uint16_t values[4] = {};
               const EcatResult r = EcatMasterGetFailedSlaveInitCmd(c.master, slave, selector, values);
               // The outputs are written only on exactly ECAT_S_OK. For any other code, even one
               // without the error bit, the caller's values stay as they were.
               if (r == ECAT_S_OK) {
                 *kind = values[0];
                 *position = values[1];
                 *result = values[2];
                 *transition = values[3];
               }
               return r;
             });
}

RAVN_EXPORT EcatResult EcatSlaveStateChangeCallbackAdd(void* hMaster, uint16_t slave,
                                                       EcatResult (*callback)(void* context), void* context,
                                                       uint16_t priority) {
  return run(find("EcatSlaveStateChangeCallbackAdd"), hMaster, {}, [&](const Call& c) {
    // The callback is not checked for null before it is passed on. `context` is kept out of the
    // checks too, so a callback that needs none can be given null.
    return EcatMasterStateChangeCallbackAdd(c.master, slave, callback, context, priority);
  });
}

RAVN_EXPORT EcatResult EcatSlaveStateChangeCallbackRemove(void* hMaster, uint16_t slave,
                                                          EcatResult (*callback)(void* context), void* context) {
  return run(find("EcatSlaveStateChangeCallbackRemove"), hMaster, {}, [&](const Call& c) {
    // Removal names the entry by slave, callback and context, without the priority. The caller
    // therefore has to keep the context pointer it registered with.
    return EcatMasterStateChangeCallbackRemove(c.master, slave, callback, context);
  });
}

}  // extern "C"
