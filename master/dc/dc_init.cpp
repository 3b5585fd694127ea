// DC initialisation on the bus, run by the worker: the features of each DC
// slave, the propagation delays, the system-time offsets with the static
// drift compensation, the slave time check, and the maintenance that drives
// them after each scan. Each register goes to all slaves in one batch.
#include <atomic>
#include <cstring>

#include "dc/dc_internal.h"
#include "engine/command_internal.h"
#include "master/master_lifecycle.h"
#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/osal.h"
#include "ravn/master/osal_drv.h"
#include "ravn/master/scanner.h"
#include "ravn/master/send_scheduler.h"
#include "ravn/master/slave.h"
#include "ravn/master/statistics.h"

namespace ravn::dc {

using ravn::master::load;
using ravn::master::store;


namespace {

constexpr uint16_t kRegFeatures = 0x0008;
constexpr uint16_t kRegReceiveTimes = 0x0900;
constexpr uint16_t kRegSystemTime = 0x0910;
constexpr uint16_t kRegTimeDifference = 0x092C;
// Result that check_time_differences passes on with the lost-synchronisation status once a
// difference reaches its window.
constexpr EcatResult kClocksApart = 0x8018;
constexpr uint16_t kRegOffset = 0x0920;
constexpr uint16_t kRegDelay = 0x0928;
constexpr uint16_t kPriority = 127;
// Number of frames drift_burst sends one after the other, unless a send fails earlier.
constexpr uint32_t kBurst = 3015;
// One second in nanoseconds. slave_time_off compares with greater-than, so a clock exactly one
// second away still passes.
constexpr uint64_t kSlaveTimeBound = 1'000'000'000;

template <class T>
std::atomic_ref<T> at(T& field) {
  return std::atomic_ref<T>(field);
}

// Auto-increment address of the slave at this position: each slave on the way adds one and the one
// that sees zero answers. Position 3 gives 0xFFFD, which has become 0 when the datagram reaches
// the fourth slave.
uint16_t position_ado(uint16_t position) { return static_cast<uint16_t>(0u - position); }

uint8_t al_state(tagEcatSlave* slave) { return at(slave->alState).load() & ECAT_SLAVE_AL_STATE_MASK; }

// A slave object outlives its place on the bus, so a non-null pointer is not enough before its
// position is used as an address.
bool present(const tagEcatSlave* slave) {
  return slave != nullptr && slave->activePosition != ECAT_SLAVE_ABSENT_POSITION;
}

// Reads a little-endian value of at most 8 bytes. Each byte is widened before the shift, as shifts
// of 32 and more would be undefined on an int.
uint64_t get_le(const uint8_t* data, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= uint64_t{data[i]} << (8 * i);
  return v;
}

// Writes the low bytes of the value, little-endian, and drops the rest. A negative offset cast to
// unsigned therefore comes out as the two's complement of the chosen width.
void put_le(uint8_t* data, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The format must hold exactly one conversion for an unsigned value, since the result code is the
// sole argument passed.
void error_msg(tagEcatDCSync* dc, const char* format, EcatResult r) {
  EcatMasterSetError(dc->master, ECAT_TRACE_SEVERITY_ERROR, kNoCode, format, static_cast<unsigned>(r));
}

// Owns an EcatMalloc'ed block for one scope.
template <class T>
class Buffer {
 public:
  // The extra byte keeps the request above zero for a count of 0, so a null pointer means a failed
  // allocation and not an empty list. The block is zeroed and no constructor runs, so T has to be
  // a plain type for which all-zero bytes are a usable start.
  explicit Buffer(size_t count) : p_(static_cast<T*>(EcatMalloc(static_cast<uint32_t>(count * sizeof(T) + 1)))) {
    if (p_ != nullptr) std::memset(static_cast<void*>(p_), 0, count * sizeof(T) + 1);
  }
  ~Buffer() { EcatFree(p_); }
  // A copy would free the same block twice.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  T* get() const { return p_; }
  T& operator[](size_t i) const { return p_[i]; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_;
};

// The present slaves with a DC entry, in active-list order.
struct Member {
  tagEcatSlave* slave;
  tagEcatDCSyncSlave* entry;
};

// The caller provides room for activeSlaveCount members; slaves that are absent or have no DC
// entry leave no gap in the output.
uint16_t present_members(tagEcatDCSync* dc, Member* out) {
  tagEcatMaster* master = dc->master;
  uint16_t n = 0;
  for (uint32_t i = 0; i < master->activeSlaveCount; ++i) {
    tagEcatSlave* slave = master->activeSlaves[i];
    if (!present(slave)) continue;
    tagEcatDCSyncSlave* entry = entry_of(dc, slave, nullptr);
    if (entry != nullptr) out[n++] = Member{slave, entry};
  }
  return n;
}

// The present slaves whose DC is initialised, but `except`.
uint16_t initialised_members(tagEcatDCSync* dc, Member* out, const tagEcatSlave* except = nullptr) {
  // Filters the list in place: n cannot run ahead of i, so an entry is read before its slot is
  // overwritten. Entries behind the returned count are leftovers and must not be used.
  const uint16_t all = present_members(dc, out);
  uint16_t n = 0;
  for (uint16_t i = 0; i < all; ++i)
    if (initialised(out[i].entry) && out[i].slave != except) out[n++] = out[i];
  return n;
}

// Builds a master-owned command for EcatMasterSendFrame, or returns null when creating it or
// setting its parameters fails. The caller gives a returned command back with
// ravn::command::release.
tagEcatCommand* acyclic(uint8_t cmd, uint16_t adp, uint16_t ado, const uint8_t* data, uint32_t length,
                        const char* comment) {
  tagEcatCommand* command = EcatCommandCreate();
  if (command == nullptr) return nullptr;
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  tagEcatDescInitCmd desc{};
  desc.Cmd = cmd;
  desc.Address.Phys.Adp = adp;
  desc.Address.Phys.Ado = ado;
  desc.Data = const_cast<uint8_t*>(data);
  desc.DataLength = length;
  desc.Comment = const_cast<char*>(comment);
  desc.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO | ECAT_DESC_INITCMD_DATA |
                  ECAT_DESC_INITCMD_DATALENGTH | (comment != nullptr ? ECAT_DESC_INITCMD_COMMENT : 0u);
  // The length is checked as well because drift_burst later writes eight bytes straight into the
  // command's data block; a shorter block must not get that far.
  if (EcatCommandInitSetParams(command, &desc) != ECAT_S_OK || command->u.init.data.length != length) {
    EcatCommandDestroy(command);
    return nullptr;
  }
  command->owner = ECAT_COMMAND_OWNER_MASTER;
  return command;
}

// Step 9 of the offsets: the static drift compensation burst.
EcatResult drift_burst(tagEcatDCSync* dc, uint16_t referencePosition) {
  // In master mode the frames broadcast the master's time to all slaves. Otherwise ARMW reads the
  // system time at the reference clock, and the other slaves take that value as the same datagram
  // passes them.
  tagEcatMaster* master = dc->master;
  const bool masterMode = dc->mode == DC_MODE_MASTER;
  uint8_t zero[8] = {};
  tagEcatCommand* command = masterMode ? acyclic(ECAT_CMD_BWR, 0, kRegSystemTime, zero, 8, nullptr)
                                       : acyclic(ECAT_CMD_ARMW, position_ado(referencePosition), kRegSystemTime,
                                                 zero, 8, nullptr);
  if (command == nullptr) return ECAT_E_OUTOFMEMORY;
  EcatResult r = ECAT_S_OK;
  for (uint32_t i = 0; i < kBurst; ++i) {
    // The time is taken anew for each frame, since a value from before the loop would fall further
    // behind with every send. The ARMW variant needs no refill, as the reference clock supplies
    // the data on the wire.
    if (masterMode) put_le(command->u.init.data.data, EcatGetSystemTimeNs(load(master->driver)), 8);
    r = EcatMasterSendFrame(master, &command, 1, kPriority, 1, ECAT_SEND_PORT_AUTO, nullptr);
    if (ECAT_FAILED(r)) break;
  }
  // Reached after a failed send too, so the command is released on both ways out of the loop.
  ravn::command::release(command);
  return r;
}

// The reference entry's state once the offsets are set (step 8).
void publish_reference(tagEcatDCSync* dc, uint64_t target, const tagEcatSlave* reference) {
  // Seeds the state from which the cycle's evaluation of the returned reference time carries on.
  // The reference may be null, as in master mode, where no command address depends on a slave's
  // position.
  tagEcatMaster* master = dc->master;
  begin_write(dc);
  RefState s = read_ref_locked(dc);
  // The raw value is the low word of the full time, so the pair stays consistent when the next
  // 32-bit sample is extended from it by difference.
  s.rawReferenceTime = static_cast<uint32_t>(target);
  s.referenceTime = target;
  // Start of the period that holds the target: with a target of 10,500 and a period of 1,000 the
  // boundary is 10,000. Without a period the target itself stands in, which also avoids a division
  // by zero.
  s.periodBoundary = dc->updateTimeout != 0 ? target - target % dc->updateTimeout : target;
  // evaluate_phase sees a jump only against a non-zero previous error, so the first sample after
  // this cannot be refused as one.
  s.phaseError = 0;
  // Samples are taken without a distance test until range_accept has counted enough of them; the
  // DC time has just been set anew and is no yardstick yet.
  s.rangeCheck = 0;
  write_ref(dc, s);
  // EcatDCSyncGetDCTime does not answer less than the last time it gave. Without this reset, a
  // target earlier than that answer would hold the DC time still until the clock had caught up.
  at(dc->lastDCTime).store(0);
  end_write(dc);
  // take_pending copies the external offset under this same lock, so the cycle cannot pick it up
  // halfway through the change.
  EcatEnterCriticalSection(dc->lock);
  dc->externalOffset = 0;
  EcatLeaveCriticalSection(dc->lock);
  if (dc->mode != DC_MODE_MASTER && reference != nullptr) {
    // The reference slave may sit at another position than when the commands were built, and both
    // cyclic commands address it by position.
    const uint16_t adp = position_ado(reference->activePosition);
    for (tagEcatCommand* command : {dc->updateCommand, dc->correctCommand}) {
      // Only a moved reference clock changes a header the cycle builds from.
      if (command == nullptr || command->u.cyclic.address.phys.adp == adp) continue;
      command->u.cyclic.address.phys.adp = adp;
      command->rebuild = 1;
    }
  }
  store(master->cycleState, 0);
  // Set last: EcatDCSyncHookParseCmd refuses samples until this flag is on, so the first one it
  // evaluates finds the state seeded above.
  set_synchronised(dc, 1);
}

}  // namespace

// The order of the tests is the rule. Master mode follows the master's clock whether synchronised
// or not, and a synchronised reference is continued before masterTimeAsRef is looked at, so a
// later run for a new slave does not move the time the others already follow.
uint64_t target_time(uint8_t mode, bool synced, bool masterTimeAsRef, bool reference64, uint64_t masterNow,
                     uint64_t referenceRead, uint64_t referenceTime, uint32_t rawReferenceTime) {
  if (mode == DC_MODE_MASTER) return masterNow;
  // Once synchronised, slave and external-master mode carry the reference on
  // by the signed difference of the low words.
  if (synced) return extend(referenceTime, rawReferenceTime, static_cast<uint32_t>(referenceRead));
  if (mode == DC_MODE_EXTERNAL_MASTER || masterTimeAsRef) return masterNow;
  // A 32-bit reference clock delivers just the low word, so the master's time has to complete it.
  return reference64 ? referenceRead : join_high(masterNow, static_cast<uint32_t>(referenceRead));
}

namespace {

// Step 1 of the offsets: 0x0008 of every present DC slave not read yet.
EcatResult read_features(tagEcatDCSync* dc, const Member* members, uint16_t n) {
  // Positions and answers are packed without gaps, while which maps each packed index back to its
  // member.
  Buffer<uint16_t> positions(n);
  Buffer<uint8_t> bytes(n);
  Buffer<uint16_t> which(n);
  if (!positions || !bytes || !which) return ECAT_E_OUTOFMEMORY;
  uint16_t count = 0;
  for (uint16_t i = 0; i < n; ++i) {
    // The width of a slave's clock is read once per entry; the flag stays off after a failed
    // batch, so the next run asks again.
    if (members[i].entry->featuresRead != 0) continue;
    positions[count] = members[i].slave->activePosition;
    which[count++] = i;
  }
  if (count == 0) return ECAT_S_OK;
  const EcatResult r =
      EcatReadRegisterMemoryFromSlaves(dc->master, count, positions.get(), kRegFeatures, 1, bytes.get(), nullptr);
  if (ECAT_FAILED(r)) {
    error_msg(dc, "Can't initialize distributed clocks. Can't read ECS features register (Error code: 0x%04X).", r);
    return r;
  }
  for (uint16_t k = 0; k < count; ++k) {
    tagEcatDCSyncSlave* e = members[which[k]].entry;
    e->featuresRead = 1;
    // Bit 3 of the register tells a 64-bit clock. width turns it into the access length for the
    // time and offset registers, so this has to be known before set_offsets builds its items.
    e->is64Bit = (bytes[k] & 0x08u) != 0 ? 1 : 0;
  }
  return ECAT_S_OK;
}

unsigned width(const tagEcatDCSyncSlave* e) { return e->is64Bit != 0 ? 8u : 4u; }

// Steps 5-8 over the collected slaves; `ref` is the reference clock's index
// among them, or kNoIndex.
EcatResult set_offsets(tagEcatDCSync* dc, const Member* collected, uint16_t n, uint16_t ref) {
  tagEcatMaster* master = dc->master;
  Buffer<uint8_t> times(size_t{n} * 8);
  if (!times) {
    error_msg(dc, "Can't initialize distributed clocks : pbyData (Error code: 0x%04X).", ECAT_E_OUTOFMEMORY);
    return ECAT_E_OUTOFMEMORY;
  }
  Buffer<uint8_t> offsets(size_t{n} * 8);
  if (!offsets) {
    error_msg(dc, "Can't initialize distributed clocks : pbyOffsetData (Error code: 0x%04X).", ECAT_E_OUTOFMEMORY);
    return ECAT_E_OUTOFMEMORY;
  }
  // The read pass needs two items for each slave, time and offset; the write passes reuse the
  // first n.
  Buffer<tagEcatMemoryAccessItem> items(size_t{n} * 2);
  if (!items) {
    error_msg(dc, "Can't initialize distributed clocks: pCmds (Error code: 0x%04X).", ECAT_E_OUTOFMEMORY);
    return ECAT_E_OUTOFMEMORY;
  }
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t adp = position_ado(collected[i].slave->activePosition);
    const uint16_t w = static_cast<uint16_t>(width(collected[i].entry));
    // Each slave has an 8-byte slot whatever its width, so index arithmetic stays the same when
    // 32-bit and 64-bit clocks are mixed.
    items[2 * i] = tagEcatMemoryAccessItem{0, ECAT_CMD_APRD, adp, kRegSystemTime, w, &times[size_t{i} * 8]};
    items[2 * i + 1] = tagEcatMemoryAccessItem{0, ECAT_CMD_APRD, adp, kRegOffset, w, &offsets[size_t{i} * 8]};
  }
  EcatResult r = EcatMasterSlaveMemoryReadWriteEx(master, static_cast<uint16_t>(2 * n), items.get(), 0, nullptr);
  if (ECAT_FAILED(r)) {
    error_msg(dc,
              "Can't initialize distributed clocks. CalcAndSetDCSysTime : can't read DC time from slaves (Error code: "
              "0x%04X).",
              r);
    return r;
  }

  const bool synced = synchronised(dc);
  const RefState state = read_ref(dc);
  const uint64_t masterNow = EcatGetSystemTimeNs(load(master->driver));
  // Stays zero when there is no reference index, which happens in master mode alone, where
  // target_time does not look at it.
  uint64_t referenceRead = 0;
  bool reference64 = false;
  if (ref != kNoIndex) {
    reference64 = collected[ref].entry->is64Bit != 0;
    referenceRead = get_le(&times[size_t{ref} * 8], width(collected[ref].entry));
  }
  // One target serves all collected slaves, so their clocks are set against the same moment,
  // though each keeps an offset of its own.
  const uint64_t target = target_time(dc->mode, synced, dc->masterTimeAsReference != 0, reference64, masterNow,
                                      referenceRead, state.referenceTime, state.rawReferenceTime);

  uint16_t writes = 0;
  for (uint16_t i = 0; i < n; ++i) {
    tagEcatDCSyncSlave* e = collected[i].entry;
    const unsigned w = width(e);
    uint8_t* slot = &offsets[size_t{i} * 8];
    const uint64_t local = get_le(&times[size_t{i} * 8], w);
    const uint64_t oldBits = get_le(slot, w);
    // The system time read from a slave already contains its old offset, so the old offset goes
    // into the calculation along with the target and the time.
    const int64_t offset = w == 8 ? offset64(target, static_cast<int64_t>(oldBits), local)
                                  : offset32(target, static_cast<int64_t>(oldBits), static_cast<uint32_t>(local));
    e->offset = offset;
    put_le(slot, static_cast<uint64_t>(offset), w);
    // The comparison uses the bytes as written, not the 64-bit offset. For a 32-bit clock an
    // offset of -1 is stored as 0xFFFFFFFF and equals the old bits, whereas the sign-extended
    // value would look like a change on each run.
    const bool unchanged = get_le(slot, w) == oldBits;
    items[i] = tagEcatMemoryAccessItem{static_cast<uint8_t>(unchanged ? 1 : 0), ECAT_CMD_APWR,
                                       position_ado(collected[i].slave->activePosition), kRegOffset,
                                       static_cast<uint16_t>(w), slot};
    writes += unchanged ? 0 : 1;
  }
  // When no offset changed, the whole batch is left out.
  if (writes != 0) {
    r = EcatMasterSlaveMemoryReadWriteEx(master, n, items.get(), 0, nullptr);
    if (ECAT_FAILED(r) && r != ECAT_E_INVALIDARG) {
      error_msg(dc,
                "Can't initialize distributed clocks. CalcAndSetDCSysTime : can't wtite DC time (Error code: 0x%04X).",
                r);
      return r;
    }
  }
  // Slaves collected here may have lost their delay register since the measurement, so the stored
  // delays are written again. Before a finished measurement there is nothing valid to write.
  if (dc->propagationDelayWanted != 0 && at(dc->propagationDelayDone).load() != 0) {
    for (uint16_t i = 0; i < n; ++i) {
      // The slots of the times are free for reuse: the target and the offsets have been worked out
      // from them by now.
      put_le(&times[size_t{i} * 8], collected[i].entry->propagationDelay, 4);
      items[i] = tagEcatMemoryAccessItem{0, ECAT_CMD_APWR, position_ado(collected[i].slave->activePosition),
                                         kRegDelay, 4, &times[size_t{i} * 8]};
    }
    r = EcatMasterSlaveMemoryReadWriteEx(master, n, items.get(), 0, nullptr);
    if (ECAT_FAILED(r) && r != ECAT_E_INVALIDARG) {
      error_msg(dc,
                "Can't initialize distributed clocks. CalcAndSetDCSysTime : can't update DC delay time (Error code: "
                "0x%04X).",
                r);
      return r;
    }
  }

  for (uint16_t i = 0; i < n; ++i) {
    set_initialised(collected[i].entry, 1);
    EcatDCSyncReportSlave(dc, collected[i].slave->stationAddress, ECAT_S_OK);
  }
  // With a slave as reference the state is published on each run, because the target continues
  // that clock and its position may have changed. In master mode it is published once, and later
  // runs leave the running state alone.
  const bool masterMode = dc->mode == DC_MODE_MASTER;
  if (!masterMode && ref != kNoIndex) publish_reference(dc, target, collected[ref].slave);
  else if (masterMode && !synced) publish_reference(dc, target, nullptr);
  // The burst comes after the offsets so the drift control starts from clocks that already agree.
  // The position 0 used without a reference has no effect, as master mode broadcasts.
  return drift_burst(dc, ref != kNoIndex ? collected[ref].slave->activePosition : 0);
}

}  // namespace

EcatResult calc_and_set(tagEcatDCSync* dc) {
  tagEcatMaster* master = dc->master;
  const uint32_t active = master->activeSlaveCount;
  Buffer<Member> members(active);
  // One place more than the active list, for the reference clock that may be appended below.
  Buffer<Member> collected(active + 1);
  if (!members || !collected) return ECAT_E_OUTOFMEMORY;
  const uint16_t n = present_members(dc, members.get());
  EcatResult r = read_features(dc, members.get(), n);
  if (ECAT_FAILED(r)) return r;
  const bool masterMode = dc->mode == DC_MODE_MASTER;
  tagEcatSlave* reference = dc->referenceClock;
  if (!masterMode && !present(reference)) {
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCode, "%s",
                       "Can't initialize distributed clocks. Can't find ref device.");
    return ECAT_E_FAIL;
  }
  // In master mode an empty bus is no error, as no slave is needed as the time source.
  if (masterMode && n == 0) return ECAT_S_OK;
  uint16_t count = 0;
  uint16_t ref = kNoIndex;
  for (uint16_t i = 0; i < n; ++i) {
    const uint8_t state = al_state(members[i].slave);
    // Slaves in SAFE-OP or OP are passed over even when not initialised, since a new offset would
    // make their clock jump while they run with it.
    if (initialised(members[i].entry) || state == ECAT_STATE_SAFEOP || state == ECAT_STATE_OP) continue;
    if (members[i].slave == reference) ref = count;
    collected[count++] = members[i];
  }
  // The reference clock was passed over, for example because it is already initialised. It is
  // appended all the same, as the target for the other slaves comes from its time read in the same
  // batch.
  if (!masterMode && ref == kNoIndex) {
    tagEcatDCSyncSlave* entry = entry_of(dc, reference, nullptr);
    if (!present(reference) || entry == nullptr) {
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCode, "%s",
                         "Can't initialize distributed clocks. Can't detect ref device.");
      return ECAT_E_FAIL;
    }
    ref = count;
    collected[count++] = Member{reference, entry};
  }
  // Reached with nothing collected in master mode only; the other modes have the reference in the
  // list by now.
  if (count == 0) return ECAT_S_OK;
  return set_offsets(dc, collected.get(), count, ref);
}

// A clock is taken as run on when it lies where the DC time says it would:
// a restarted one begins again from its start value with no offset, and its
// entry needs the offsets set through INIT.
EcatResult resume_running(tagEcatDCSync* dc, tagEcatSlave* const* slaves, uint16_t count) {
  tagEcatMaster* master = dc->master;
  const bool masterMode = dc->mode == DC_MODE_MASTER;
  tagEcatSlave* reference = masterMode ? nullptr : dc->referenceClock;
  if (!masterMode && !present(reference)) return kRefNotAvailable;
  const size_t most = size_t{count} + 1;
  Buffer<Member> members(most);
  Buffer<tagEcatMemoryAccessItem> items(most);
  Buffer<uint8_t> times(most * 8);
  Buffer<uint32_t> results(most);
  if (!members || !items || !times || !results) return ECAT_E_OUTOFMEMORY;
  uint16_t n = 0;
  uint16_t ref = kNoIndex;
  // Without its width read this master never set the clock.
  auto add = [&](tagEcatSlave* slave) {
    tagEcatDCSyncSlave* entry = entry_of(dc, slave, nullptr);
    if (!present(slave) || entry == nullptr || entry->featuresRead == 0) return false;
    // A slave named twice, or the reference clock being in the list already, takes one slot. This
    // keeps n within the count plus one that the buffers hold.
    for (uint16_t i = 0; i < n; ++i)
      if (members[i].slave == slave) return true;
    if (slave == reference) ref = n;
    members[n++] = Member{slave, entry};
    return true;
  };
  for (uint16_t i = 0; i < count; ++i)
    if (!add(slaves[i])) return kSlaveReset;
  if (reference != nullptr && !add(reference)) return kRefNotAvailable;
  // Possible in master mode with an empty list; otherwise the reference clock is a member at
  // least.
  if (n == 0) return ECAT_S_OK;

  for (uint16_t i = 0; i < n; ++i)
    items[i] = tagEcatMemoryAccessItem{0, ECAT_CMD_APRD, position_ado(members[i].slave->activePosition),
                                       kRegSystemTime, static_cast<uint16_t>(width(members[i].entry)),
                                       &times[size_t{i} * 8]};
  // A lost frame says nothing of the clocks: read again before giving up,
  // as giving up takes the slaves through INIT.
  constexpr unsigned kReads = 3;
  // Starts as a failure so that the first attempt runs.
  EcatResult r = ECAT_E_FAIL;
  for (unsigned attempt = 0; attempt < kReads && ECAT_FAILED(r); ++attempt) {
    std::memset(results.get(), 0, n * sizeof(uint32_t));
    r = EcatMasterSlaveMemoryReadWriteEx(master, n, items.get(), 0, results.get());
    // The first slave that failed turns the whole batch into a failure, which sends the loop round
    // again for all of them.
    for (uint16_t i = 0; i < n && !ECAT_FAILED(r); ++i)
      if (ECAT_FAILED(results[i])) r = static_cast<EcatResult>(results[i]);
  }
  if (ECAT_FAILED(r)) return r;
  uint64_t now = 0;
  uint16_t size = sizeof now;
  // Taken after the reads, so it is a little later than the times it is compared with; the
  // one-second bound swallows that gap.
  r = EcatMasterGetTime(master, &now, &size);
  if (ECAT_FAILED(r)) return r;
  for (uint16_t i = 0; i < n; ++i) {
    if (!slave_time_off(get_le(&times[size_t{i} * 8], width(members[i].entry)), now, members[i].entry->is64Bit != 0))
      continue;
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kNoCode, "DC: slave(%d) clock did not run on.",
                       members[i].slave->stationAddress);
    return kSlaveReset;
  }

  for (uint16_t i = 0; i < n; ++i) {
    set_initialised(members[i].entry, 1);
    EcatDCSyncReportSlave(dc, members[i].slave->stationAddress, ECAT_S_OK);
  }
  // A state that is still synchronised goes on as it is; restarting it would throw away its phase
  // and range history.
  if (!synchronised(dc)) {
    // The reference state restarts from the reference clock as it is now;
    // a 32-bit one takes its high word from the DC time, as when set.
    uint64_t target = EcatGetSystemTimeNs(load(master->driver));
    if (ref != kNoIndex) {
      const uint64_t read = get_le(&times[size_t{ref} * 8], width(members[ref].entry));
      // The difference of the low words also corrects the high word near a wrap. With a DC time of
      // 0x500000010 and a read of 0xFFFFFFF0 the difference is -0x20, so the target is 0x4FFFFFFF0
      // and not 0x5FFFFFFF0.
      target = members[ref].entry->is64Bit != 0 ? read
                                                : extend(now, static_cast<uint32_t>(now), static_cast<uint32_t>(read));
    }
    publish_reference(dc, target, reference);
  }
  EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_SYNC_LOST, ECAT_S_OK);
  EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kNoCode, "%s", "DC: the clocks ran on, synchronisation resumed.");
  return ECAT_S_OK;
}

}  // namespace ravn::dc

using namespace ravn::dc;

extern "C" {

EcatResult CalcAndSetDCSysTime(tagEcatDCSync* dc) {
  if (dc == nullptr || dc->master == nullptr) return ECAT_E_INVALIDPOINTER;
  return calc_and_set(dc);
}

EcatResult EcatDCSyncResumeRunningClocks(tagEcatDCSync* dc, tagEcatSlave* const* slaves, uint16_t count) {
  // A null list is accepted with a count of 0, and then the reference clock alone is examined, if
  // the mode has one.
  if (dc == nullptr || dc->master == nullptr || (slaves == nullptr && count != 0)) return ECAT_E_INVALIDPOINTER;
  if (dc->mode == DC_MODE_OFF) return ECAT_E_FAIL;
  return resume_running(dc, slaves, count);
}

}  // extern "C"

namespace ravn::dc {
namespace {

// Steps 3-8 of the propagation delay measurement over the n present slaves.
EcatResult measure_present(tagEcatDCSync* dc, tagEcatSlave** slaves, uint16_t n) {
  tagEcatMaster* master = dc->master;
  Buffer<uint16_t> positions(n);
  Buffer<uint32_t[4]> times(n);
  Buffer<uint16_t> dl(n);
  Buffer<uint32_t> current(n);
  Buffer<uint32_t> deltas(n);
  Buffer<uint32_t> links(n);
  Buffer<uint8_t> usesDc(n);
  Buffer<tagEcatDCPortRecord> ports(n);
  Buffer<WalkDelay> delays(n);
  Buffer<tagEcatMemoryAccessItem> items(n);
  Buffer<uint8_t> values(size_t{n} * 4);
  if (!positions || !times || !dl || !current || !deltas || !links || !usesDc || !ports || !delays || !items ||
      !values)
    return ECAT_E_OUTOFMEMORY;
  uint16_t reference = kNoIndex;
  for (uint16_t k = 0; k < n; ++k) {
    positions[k] = slaves[k]->activePosition;
    usesDc[k] = entry_of(dc, slaves[k], nullptr) != nullptr ? 1 : 0;
    if (slaves[k] == dc->referenceClock) reference = k;
  }
  Buffer<uint8_t> raw(size_t{n} * 16);
  if (!raw) return ECAT_E_OUTOFMEMORY;
  // Sixteen bytes for each slave: four receive times of four bytes, one per port.
  EcatResult r = EcatReadRegisterMemoryFromSlaves(master, n, positions.get(), kRegReceiveTimes, 16, raw.get(), nullptr);
  if (ECAT_FAILED(r)) {
    error_msg(dc, "Can't initialize distributed clocks. Can't read port data (Error code: 0x%04X).", r);
    return r;
  }
  for (uint16_t k = 0; k < n; ++k)
    for (unsigned p = 0; p < 4; ++p) times[k][p] = static_cast<uint32_t>(get_le(&raw[size_t{k} * 16 + 4 * p], 4));
  r = EcatMasterGetDLStatus(master, n, positions.get(), dl.get());
  if (ECAT_FAILED(r)) {
    error_msg(dc, "Can't initialize distributed clocks. Can't get DL Status (Error code: 0x%04X).", r);
    return r;
  }
  // The delays already in the slaves are read so that matching ones can be flagged as unchanged
  // further down.
  r = EcatReadRegisterMemoryFromSlaves(master, n, positions.get(), kRegDelay, 4, values.get(), nullptr);
  if (ECAT_FAILED(r)) return r;
  for (uint16_t k = 0; k < n; ++k) current[k] = static_cast<uint32_t>(get_le(&values[size_t{k} * 4], 4));

  const uint64_t cycle = load(master->cycleTimeNs);
  for (uint16_t k = 0; k < n; ++k) {
    uint32_t d = 0;
    const bool connected = inner_delta(dl[k], times[k], &d);
    // A delta above two bus cycles is taken as a bad time stamp: with a cycle of 1,000,000 ns,
    // anything over 2,000,000 ends the measurement. A cycle time of 0 switches the test off. One
    // bad slave fails the run for all, since delays behind it build on its value.
    if (!connected || (cycle != 0 && d > 2 * cycle)) {
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCode,
                         "Can't initialize DC. Prop delay calc error. SlaveId = %d, Connected = %d, Delta = %u",
                         static_cast<int>(k), connected ? 1 : 0, connected ? static_cast<unsigned>(d) : 0u);
      return ECAT_E_FAIL;
    }
    deltas[k] = d;
  }
  EcatMasterSetError(master, ECAT_TRACE_SEVERITY_TRACE, kNoCode, "%s", "DC receive time stamps have been received");
  // The port records of all slaves are needed before link_delays, which works on the whole
  // topology at once.
  for (uint16_t k = 0; k < n; ++k) EcatSlaveCalcSlavesOnPorts(k, n, dl.get(), times.get(), &ports[k]);
  link_delays(n, dl.get(), times.get(), ports.get(), deltas.get(), links.get());

  WalkInput in{n, ports.get(), links.get(), usesDc.get(), reference, master->dcReferenceClock != 0,
               static_cast<uint32_t>(ravn::master::load(master->slaveResponseTimeNs))};
  uint16_t emitted = 0;
  if (ECAT_FAILED(r = walk(in, delays.get(), &emitted))) return r;
  for (uint16_t i = 0; i < emitted; ++i) {
    // The walk emits its results in its own order, so the index leads back to the slave while i
    // counts the packed items. The values buffer can be overwritten because its old content was
    // decoded into current.
    const uint16_t k = delays[i].index;
    put_le(&values[size_t{i} * 4], delays[i].delay, 4);
    items[i] = tagEcatMemoryAccessItem{static_cast<uint8_t>(current[k] == delays[i].delay ? 1 : 0), ECAT_CMD_APWR,
                                       position_ado(positions[k]), kRegDelay, 4, &values[size_t{i} * 4]};
  }
  if (emitted != 0) {
    r = EcatMasterSlaveMemoryReadWriteEx(master, emitted, items.get(), 0, nullptr);
    if (ECAT_FAILED(r) && r != ECAT_E_INVALIDARG) {
      error_msg(dc, "Can't initialize distributed clocks. Can't write prop delay (Error code: 0x%04X).", r);
      return r;
    }
  }
  for (uint16_t i = 0; i < emitted; ++i) {
    tagEcatDCSyncSlave* e = entry_of(dc, slaves[delays[i].index], nullptr);
    // Kept on the entry so that set_offsets can write it again without a new measurement.
    if (e != nullptr) e->propagationDelay = delays[i].delay;
  }
  // Set after the entries are filled, because set_offsets relies on them once it sees the flag. It
  // also ends the wait for the delays in EcatDCSyncAllowTransition.
  at(dc->propagationDelayDone).store(1);
  EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_PROP_DELAY_FAILED, ECAT_S_OK);
  return ECAT_S_OK;
}

// Goes through the DC entries and not the active list, so a slave that has dropped out of that
// list is reached as well.
void reset_absent(tagEcatDCSync* dc) {
  for (uint16_t i = 0; i < dc->slaveCount; ++i) {
    tagEcatSlave* slave = slave_of(dc, dc->slaves[i]);
    if (slave != nullptr && !present(slave)) EcatDCSyncResetSlaveDC(dc, slave, 1);
  }
}

}  // namespace

EcatResult measure_delays(tagEcatDCSync* dc) {
  tagEcatMaster* master = dc->master;
  const uint32_t active = master->activeSlaveCount;
  Buffer<tagEcatSlave*> slaves(active);
  if (!slaves) return ECAT_E_OUTOFMEMORY;
  uint16_t n = 0;
  bool anyDc = false;
  // The bound on n keeps the 16-bit count from wrapping.
  for (uint32_t i = 0; i < active && n < 0xFFFF; ++i) {
    tagEcatSlave* slave = master->activeSlaves[i];
    if (!present(slave)) continue;
    slaves[n++] = slave;
    anyDc = anyDc || entry_of(dc, slave, nullptr) != nullptr;
  }
  EcatResult r = ECAT_S_OK;
  // Without a DC slave there is nothing to measure: the result is success, and
  // propagationDelayDone stays as it was.
  if (anyDc) {
    // The latch has to go out first, as measure_present reads the receive times this write leaves
    // in the slaves.
    EcatDCSyncInitDCReceiveTime(dc);
    r = measure_present(dc, slaves.get(), n);
  }
  if (ECAT_FAILED(r)) {
    EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_PROP_DELAY_FAILED, kSlaveReset);
    error_msg(dc, "Can't initialize distributed clocks. Can't calculate DC prop delay (Error code: 0x%04X).", r);
    return r;
  }
  reset_absent(dc);
  return ECAT_S_OK;
}

bool slave_time_off(uint64_t slaveTime, uint64_t dcTime, bool is64) {
  if (is64) {
    // Subtracting the smaller from the larger keeps the unsigned difference from wrapping when the
    // slave is behind.
    const uint64_t d = slaveTime > dcTime ? slaveTime - dcTime : dcTime - slaveTime;
    return d > kSlaveTimeBound;
  }
  // The low words are compared as serial numbers, so a wrap between them does no harm: 0x00000010
  // against 0xFFFFFFF0 is 32 ns apart. Distances of whole 32-bit turns, about 4.29 s each, do not
  // show in this comparison.
  const int32_t d = serial_diff(static_cast<uint32_t>(slaveTime), static_cast<uint32_t>(dcTime));
  // Widened before the sign is turned, because the magnitude of the smallest 32-bit value,
  // 2,147,483,648, does not fit an int32_t.
  const uint64_t away = d < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(d)) : static_cast<uint64_t>(d);
  return away > kSlaveTimeBound;
}

}  // namespace ravn::dc

extern "C" {

// A write to the first receive time register makes each slave latch the arrival times at its
// ports; the data written does not matter.
EcatResult EcatDCSyncInitDCReceiveTime(tagEcatDCSync* dc) {
  if (dc == nullptr || dc->master == nullptr) return ECAT_E_INVALIDPOINTER;
  uint8_t zero[4] = {};
  tagEcatCommand* command =
      acyclic(ECAT_CMD_BWR, 0, kRegReceiveTimes, zero, sizeof zero, "Broadcast write to DcRecvTimeA");
  if (command == nullptr) return ECAT_E_OUTOFMEMORY;
  const EcatResult r = EcatMasterSendFrame(dc->master, &command, 1, kPriority, 1, ECAT_SEND_PORT_AUTO, nullptr);
  ravn::command::release(command);
  return r;
}

EcatResult EcatDCCheckSlavesDCOffset(tagEcatDCSync* dc) {
  if (dc == nullptr || dc->master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Without synchronisation there is no DC time to compare with, so the check passes.
  if (!synchronised(dc)) return ECAT_S_OK;
  tagEcatMaster* master = dc->master;
  const uint32_t active = master->activeSlaveCount;
  Buffer<Member> members(active);
  Buffer<tagEcatMemoryAccessItem> items(active);
  Buffer<uint8_t> times(size_t{active} * 8);
  if (!members || !items || !times) return ECAT_E_OUTOFMEMORY;
  const uint16_t n = initialised_members(dc, members.get());
  if (n == 0) return ECAT_S_OK;
  for (uint16_t i = 0; i < n; ++i)
    items[i] = tagEcatMemoryAccessItem{0, ECAT_CMD_APRD, position_ado(members[i].slave->activePosition),
                                       kRegSystemTime, static_cast<uint16_t>(width(members[i].entry)),
                                       &times[size_t{i} * 8]};
  EcatResult r = EcatMasterSlaveMemoryReadWriteEx(master, n, items.get(), 0, nullptr);
  if (ECAT_FAILED(r)) {
    error_msg(dc, "Can't check DC time. Can't read DC system time (Error code: 0x%04X).", r);
    return r;
  }
  uint64_t now = 0;
  uint16_t size = sizeof now;
  r = EcatMasterGetTime(master, &now, &size);
  if (ECAT_FAILED(r)) {
    error_msg(dc, "Can't check DC time. Can't calculate local time (Error code: 0x%04X).", r);
    return r;
  }
  for (uint16_t i = 0; i < n; ++i) {
    const tagEcatDCSyncSlave* e = members[i].entry;
    // Clocks are judged one by one, and those within the bound are left alone. The value returned
    // is that of the last reset, or success when none was needed.
    if (slave_time_off(get_le(&times[size_t{i} * 8], width(e)), now, e->is64Bit != 0))
      r = EcatDCSyncResetSlaveDC(dc, members[i].slave, 1);
  }
  return r;
}

// Whether the clocks keep together is the slaves' own judgement: the
// difference each keeps between its system time and the reference's
// (0x092C: bit 31 the sign, the rest the magnitude). A cycle the host ran
// late moves the reference's sample, not the slaves' clocks: the loss of
// synchronisation is reported only when a difference leaves a quarter of the
// period. Unanswered reads say nothing.
static EcatResult check_time_differences(tagEcatDCSync* dc) {
  if (!synchronised(dc)) return ECAT_S_OK;
  tagEcatMaster* master = dc->master;
  const uint32_t active = master->activeSlaveCount;
  Buffer<Member> members(active);
  Buffer<tagEcatMemoryAccessItem> items(active);
  Buffer<uint8_t> differences(size_t{active} * 4);
  Buffer<uint32_t> results(active);
  if (!members || !items || !differences || !results) return ECAT_E_OUTOFMEMORY;
  // The reference clock is left out because the others measure their difference against it. A null
  // reference excludes nobody.
  const uint16_t n = initialised_members(dc, members.get(), dc->referenceClock);
  if (n == 0) {
    // The reference clock alone has no difference to lose: once it is set
    // the word says so on every pass, whether or not the set that published
    // it got as far as its own report.
    if (present_members(dc, members.get()) == 1 && members[0].slave == dc->referenceClock &&
        initialised(members[0].entry))
      EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_SYNC_LOST, ECAT_S_OK);
    return ECAT_S_OK;
  }
  for (uint16_t i = 0; i < n; ++i)
    items[i] = tagEcatMemoryAccessItem{0, ECAT_CMD_APRD, position_ado(members[i].slave->activePosition),
                                       kRegTimeDifference, 4, &differences[size_t{i} * 4]};
  const EcatResult r = EcatMasterSlaveMemoryReadWriteEx(master, n, items.get(), 0, results.get());
  if (ECAT_FAILED(r)) return r;
  uint32_t worst = 0;
  for (uint16_t i = 0; i < n; ++i) {
    // One missing answer drops the whole pass without a report, so the last reported status
    // stands.
    if (ECAT_FAILED(results[i])) return ECAT_S_OK;
    // The sign is masked off, as running ahead and lagging count alike: 0x80000064 and 0x00000064
    // both give 100.
    const uint32_t magnitude = static_cast<uint32_t>(get_le(&differences[size_t{i} * 4], 4)) & 0x7FFFFFFFu;
    if (magnitude > worst) worst = magnitude;
  }
  const uint64_t window = dc->updateTimeout / 4;
  // With a period of 1,000,000 ns the window is 250,000: a worst difference of 249,999 reports
  // success and 250,000 reports the loss. A period below 4 makes the window 0, which would
  // otherwise match every difference, so it counts as in order.
  EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_SYNC_LOST, window != 0 && worst >= window ? kClocksApart : ECAT_S_OK);
  return ECAT_S_OK;
}

EcatResult EcatDCSyncHookAutorecovery(tagEcatDCSync* dc) {
  if (dc == nullptr || dc->master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (dc->mode == DC_MODE_OFF) return ECAT_S_OK;
  // fetch_add returns the value before the addition, so starting from 0 the eleventh pass runs the
  // offset check and then starts the count again.
  if (at(dc->checkCounter).fetch_add(1) + 1 > 10) {
    EcatDCCheckSlavesDCOffset(dc);
    at(dc->checkCounter).store(0);
  }
  check_time_differences(dc);
  tagEcatMaster* master = dc->master;
  const bool masterMode = dc->mode == DC_MODE_MASTER;
  // States in which this pass does not start an initialisation: a slave in INIT is not ready for
  // it yet, and one in SAFE-OP or OP is not touched while running. PRE-OP is the usual state that
  // lets it begin.
  auto settled = [](uint8_t state) {
    return state == ECAT_STATE_INIT || state == ECAT_STATE_SAFEOP || state == ECAT_STATE_OP;
  };
  bool needed = false;
  bool referenceReady = masterMode;
  bool anyPresent = false;
  // The search stops once both answers are known; anyPresent is already true by then, as a present
  // slave was needed to set them.
  for (uint32_t i = 0; i < master->activeSlaveCount && !(needed && referenceReady); ++i) {
    tagEcatSlave* slave = master->activeSlaves[i];
    if (!present(slave)) continue;
    anyPresent = true;
    tagEcatDCSyncSlave* entry = entry_of(dc, slave, nullptr);
    if (entry == nullptr) continue;
    const uint8_t state = al_state(slave);
    if (!initialised(entry) && !settled(state)) needed = true;
    // An initialised reference clock counts in any state. One that is not yet initialised counts
    // when its state allows it to be set along with the others.
    if (slave == dc->referenceClock && (initialised(entry) || !settled(state))) referenceReady = true;
  }
  const bool measure = dc->propagationDelayWanted != 0 && at(dc->propagationDelayDone).load() == 0;
  if (!anyPresent) {
    // With no slave present this measures nothing; what it does is reset the DC state of the
    // absent slaves.
    if (masterMode && measure) measure_delays(dc);
    return ECAT_S_OK;
  }
  if (!referenceReady) {
    // Without a usable reference clock neither delays nor offsets are touched. The loss is
    // reported when some slave is actually waiting, so an idle bus does not fill the log on each
    // pass.
    if (needed) {
      EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_SYNC_LOST, kRefNotAvailable);
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCode, "%s",
                         "Can't initialize distributed clocks. Ref slave is not available.");
    }
    return ECAT_S_OK;
  }
  // The delays come before the offsets, so that set_offsets finds them finished and writes them in
  // the same run. A failed measurement does not hold back the offsets; it is tried again on the
  // next pass.
  if (measure) measure_delays(dc);
  if (needed && CalcAndSetDCSysTime(dc) == ECAT_S_OK) EcatDCSyncReportStatus(dc, ECAT_DC_STATUS_SYNC_LOST, ECAT_S_OK);
  return ECAT_S_OK;
}

}  // extern "C"
