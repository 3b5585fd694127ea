// The master's statistics record, the slaves' DL status and DL information,
// the master time and the DC accessors.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "dc/dc_internal.h"
#include "master/master_internal.h"
#include "master/master_lifecycle.h"
#include "master/master_parts.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/osal_drv.h"
#include "ravn/master/scanner.h"
#include "ravn/master/slave.h"
#include "ravn/master/statistics.h"

namespace {

using ravn::master::kNotConnected;

// Key that the by-address queries skip: dl_query leaves its output slot untouched. By position the
// same value is an ordinary key.
constexpr uint16_t kNoAddress = 0xFFFF;
constexpr uint32_t kLinkWords = sizeof(_EcatLinkStatistics) / sizeof(uint32_t);
// EcatMasterGetStatistics and EcatMasterResetStatistics walk the block as a plain array of 32-bit
// words, so a change of its size has to stop the build here instead of shifting the record.
static_assert(kLinkWords == ECAT_MASTER_FRAME_STATS, "the link block is eleven words");

// Every statistics word is written by another thread (the worker, the thread
// loops, the error store): whole words, relaxed, no lock.
template <class T>
T word(T& field) {
  // Each load is whole by itself, but several loads in a row are no snapshot: a writer may run
  // between two of them.
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <class T>
void clear(T& field) {
  std::atomic_ref<T>(field).store(0, std::memory_order_relaxed);
}

uint32_t* link_words(tagEcatMaster* master) { return reinterpret_cast<uint32_t*>(&master->frameStatistics); }

// Cuts off, does not round: 1999 ns gives 1. The quotient keeps its low 32 bits only, which is
// enough for about 71 minutes.
uint32_t us(uint64_t ns) { return static_cast<uint32_t>(ns / 1000u); }

bool started(tagEcatMaster* master) { return ravn::master::load(master->processThread.started) != 0; }

// ---- DL status and information -------------------------------------------------

// One kind of query: the record size, how a slave answers from what it keeps,
// and the network read of a list of keys.
struct DlQuery {
  // Bytes per answer, and so the distance between two slots in the caller's array and in the
  // network buffer.
  uint16_t recordSize;
  // Chooses the slave field that the keys are compared with, and turns on the skipping of
  // kNoAddress.
  bool byFixedAddress;
  // Any result but ECAT_S_OK sends the key to the network read, so a slave without a kept answer
  // is no error.
  EcatResult (*kept)(tagEcatSlave* slave, uint8_t* out);
  EcatResult (*network)(tagEcatMaster* master, uint16_t count, const uint16_t* keys, uint8_t* out);
};

// Goes through a local because the slot is a byte pointer; the slot stays unwritten when the slave
// has no answer.
EcatResult kept_status(tagEcatSlave* slave, uint8_t* out) {
  uint16_t status = 0;
  const EcatResult r = EcatSlaveGetDLStatus(slave, &status);
  if (r == ECAT_S_OK) std::memcpy(out, &status, sizeof status);
  return r;
}

EcatResult kept_info(tagEcatSlave* slave, uint8_t* out) { return EcatSlaveGetDLInfo(slave, out); }

// Linear search through the active slaves, run by dl_query under the master lock. NULL entries are
// passed over, and a key that is not found gives nullptr, which dl_query turns into a network
// read.
tagEcatSlave* active_slave(tagEcatMaster* master, uint16_t key, bool byFixedAddress) {
  const uint32_t n = std::atomic_ref<uint32_t>(master->activeSlaveCount).load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; ++i) {
    tagEcatSlave* s = master->activeSlaves[i];
    if (s != nullptr && (byFixedAddress ? s->stationAddress : s->activePosition) == key) return s;
  }
  return nullptr;
}

// Answers what the running master keeps and reads the rest from the network
// in one call. The lock is held only while collecting: never on the wire.
EcatResult dl_query(tagEcatMaster* master, uint16_t count, const uint16_t* keys, uint8_t* out, const DlQuery& q,
                    bool useKept) {
  // Reserving for the worst case, every key missing, keeps push_back below from allocating under
  // the lock or throwing out of the extern "C" callers.
  std::vector<uint16_t> missing;
  try {
    missing.reserve(count);
  } catch (const std::bad_alloc&) {
    return ECAT_E_OUTOFMEMORY;
  }
  {
    ravn::master::LockGuard lock(master, ECAT_MASTER_LOCK_EX);
    for (uint16_t i = 0; i < count; ++i) {
      if (q.byFixedAddress && keys[i] == kNoAddress) continue;  // left as it is
      // Without useKept no slave is looked up, so each key that is not skipped goes to the
      // network.
      tagEcatSlave* s = useKept ? active_slave(master, keys[i], q.byFixedAddress) : nullptr;
      if (s != nullptr && q.kept(s, out + size_t{i} * q.recordSize) == ECAT_S_OK) continue;
      // A repeated key is read once. If no slave answers for the keys {5, 7, 5}, missing becomes
      // {5, 7}, and the copy loop at the end fills slots 0 and 2 from the same record.
      bool listed = false;
      for (uint16_t m : missing) listed = listed || m == keys[i];
      if (!listed) missing.push_back(keys[i]);
    }
  }
  if (missing.empty()) return ECAT_S_OK;
  const size_t bytes = missing.size() * q.recordSize;
  // The network read returns its records packed in the order of missing, while the caller's slots
  // may have gaps between them, so it needs a buffer of its own.
  std::unique_ptr<uint8_t[]> read(new (std::nothrow) uint8_t[bytes]());
  if (!read) return ECAT_E_OUTOFMEMORY;
  const EcatResult r = q.network(master, static_cast<uint16_t>(missing.size()), missing.data(), read.get());
  // On failure the slots already answered from kept data stay filled and the others keep what the
  // caller had in them. A success code other than ECAT_S_OK goes on to the copy and is returned as
  // it is.
  if (ECAT_FAILED(r)) {
    std::memset(read.get(), 0, bytes);
    return r;
  }
  for (uint16_t i = 0; i < count; ++i)
    for (size_t m = 0; m < missing.size(); ++m)
      if (missing[m] == keys[i] && !(q.byFixedAddress && keys[i] == kNoAddress)) {
        // With two-byte records and the keys {5, 7, 5}, slot 2 at byte 4 takes record 0 at byte 0.
        std::memcpy(out + size_t{i} * q.recordSize, read.get() + m * q.recordSize, q.recordSize);
        break;
      }
  return r;
}

// The cast relies on dl_query's buffer, which comes from new[] and is aligned for the record type.
EcatResult status_by_position(tagEcatMaster* master, uint16_t count, const uint16_t* keys, uint8_t* out) {
  return EcatSSGetDLStatus(master, count, keys, reinterpret_cast<uint16_t*>(out), nullptr);
}
EcatResult status_by_address(tagEcatMaster* master, uint16_t count, const uint16_t* keys, uint8_t* out) {
  return EcatSSGetDLStatusByFixAddress(master, count, keys, reinterpret_cast<uint16_t*>(out));
}
// The records are stepped through by ECAT_SLAVE_DL_INFO_SIZE, which must stay equal to the size of
// tagEcatESCInfo, or records after the first are taken from the wrong place.
EcatResult info_by_position(tagEcatMaster* master, uint16_t count, const uint16_t* keys, uint8_t* out) {
  return EcatSSGetDLInfo(master, count, keys, reinterpret_cast<tagEcatESCInfo*>(out), nullptr);
}
EcatResult info_by_address(tagEcatMaster* master, uint16_t count, const uint16_t* keys, uint8_t* out) {
  return EcatSSGetDLInfoByFixAddress(master, count, keys, reinterpret_cast<tagEcatESCInfo*>(out));
}

constexpr DlQuery kStatusByPosition{sizeof(uint16_t), false, kept_status, status_by_position};
constexpr DlQuery kStatusByAddress{sizeof(uint16_t), true, kept_status, status_by_address};
constexpr DlQuery kInfoByPosition{ECAT_SLAVE_DL_INFO_SIZE, false, kept_info, info_by_position};
constexpr DlQuery kInfoByAddress{ECAT_SLAVE_DL_INFO_SIZE, true, kept_info, info_by_address};

// The count is checked before the pointers, so a call with zero keys gives ECAT_E_INVALIDARG even
// with NULL arrays. Kept answers are used only while the process thread is started.
EcatResult dl_status(tagEcatMaster* master, uint16_t count, const uint16_t* keys, uint16_t* status,
                     const DlQuery& q) {
  if (count == 0) return ECAT_E_INVALIDARG;
  if (master == nullptr || keys == nullptr || status == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!ravn::master::is_connected(master)) return kNotConnected;
  return dl_query(master, count, keys, reinterpret_cast<uint8_t*>(status), q, started(master));
}

// The information does not check the connection: the network read answers it.
EcatResult dl_info(tagEcatMaster* master, uint16_t count, const uint16_t* keys, uint8_t* info, const DlQuery& q) {
  if (count == 0) return ECAT_E_INVALIDARG;
  if (master == nullptr || keys == nullptr || info == nullptr) return ECAT_E_INVALIDPOINTER;
  return dl_query(master, count, keys, info, q, ravn::master::is_connected(master) && started(master));
}

}  // namespace

extern "C" {

// Builds the record in a local and copies it out at the end, so an error leaves the caller's
// record unchanged.
RAVN_EXPORT EcatResult EcatMasterGetStatistics(tagEcatMaster* master, tagEcatStatistics* statistics) {
  if (master == nullptr || statistics == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!ravn::master::is_connected(master)) return kNotConnected;
  tagEcatStatistics s{};
  uint32_t* link = link_words(master);
  uint32_t head[kLinkWords];  // words 0-10 are the link block's, in its order
  for (uint32_t i = 0; i < kLinkWords; ++i) head[i] = word(link[i]);
  // Needs tagEcatStatistics to begin with the same eleven words; the named fields are filled in
  // after it.
  std::memcpy(&s, head, sizeof head);

  // Without a requested cycle time there is nothing to compare with, and the four cycle fields
  // stay zero.
  if (master->requestedCycleTimeUs != 0) {
    tagEcatMasterThread& t = master->processThread;
    s.cycleAverageUs = us(word(t.intervalAvgNs));
    // The unsigned difference becomes signed: an average of 995 against a requested 1000 gives -5.
    s.cycleJitterUs = static_cast<int32_t>(s.cycleAverageUs - master->requestedCycleTimeUs);
    s.cycleMinimumUs = us(word(t.intervalMinNs));
    s.cycleMaximumUs = us(word(t.intervalMaxNs));
  }
  tagEcatMasterThread& m = master->mailboxThread;
  // Rounded to the nearest microsecond, unlike the values from us(): 1499600 ns gives 1500 here
  // and would give 1499 there.
  s.mailboxAverageUs = static_cast<uint32_t>((word(m.intervalAvgNs) + 500u) / 1000u);
  s.mailboxJitterUs = static_cast<int32_t>(s.mailboxAverageUs - master->mailboxCycleTimeUs);
  s.mailboxMinimumUs = us(word(m.intervalMinNs));
  s.mailboxMaximumUs = us(word(m.intervalMaxNs));

  uint32_t* hits = master->error.hitCounters;
  s.sendErrors = word(hits[0]);
  s.receiveErrors = word(hits[1]);
  s.wrongWorkingCounters = word(hits[2]);
  s.parseErrors = word(hits[3]);
  s.cpuLoadPermille = word(master->cpuLoadPerMille);
  s.busLoadBytesPerSecond = word(master->busLoadBytesPerSecond);
  s.slaveResponseUs = us(word(master->slaveResponseTimeNs));
  std::memcpy(statistics, &s, sizeof s);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterResetStatistics(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!ravn::master::is_connected(master)) return kNotConnected;
  tagEcatDriver* driver = ravn::master::load(master->driver);
  // The driver's own counters have to be reset too, since the worker copies them over the link
  // block about once a second and would bring the old totals back.
  if (driver != nullptr && driver->rst_stats != nullptr) driver->rst_stats(driver->context);
  uint32_t* link = link_words(master);
  for (uint32_t i = 0; i < kLinkWords; ++i) clear(link[i]);
  clear(master->cpuLoadPerMille);
  clear(master->busLoadBytesPerSecond);
  clear(master->slaveResponseTimeNs);
  // Starts a new interval for the worker's rates, so the next refresh comes at least a second
  // after the reset.
  std::atomic_ref<uint32_t>(master->statisticsTimeBaseMs)
      .store(static_cast<uint32_t>(EcatTimerNsGetCurTimeStampEx() / 1000000u), std::memory_order_relaxed);
  for (tagEcatMasterThread* t : {&master->processThread, &master->mailboxThread}) {
    clear(t->intervalAvgNs);
    clear(t->intervalMinNs);
    clear(t->intervalMaxNs);
  }
  for (uint32_t level = 0; level < 4; ++level) clear(master->error.hitCounters[level]);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterGetDLStatus(tagEcatMaster* master, uint16_t count, const uint16_t* positions,
                                             uint16_t* status) {
  return dl_status(master, count, positions, status, kStatusByPosition);
}

RAVN_EXPORT EcatResult EcatMasterGetDLStatusByFixAddress(tagEcatMaster* master, uint16_t count,
                                                         const uint16_t* addresses, uint16_t* status) {
  return dl_status(master, count, addresses, status, kStatusByAddress);
}

RAVN_EXPORT EcatResult EcatMasterGetDLInfo(tagEcatMaster* master, uint16_t count, const uint16_t* positions,
                                           uint8_t* info) {
  return dl_info(master, count, positions, info, kInfoByPosition);
}

RAVN_EXPORT EcatResult EcatMasterGetDLInfoByFixAddress(tagEcatMaster* master, uint16_t count,
                                                       const uint16_t* addresses, uint8_t* info) {
  return dl_info(master, count, addresses, info, kInfoByAddress);
}

// size is both input and output: the room in bytes on entry, 8 on success. With less room nothing
// is written. When the DC time cannot be had, the system time takes its place.
RAVN_EXPORT EcatResult EcatMasterGetTime(tagEcatMaster* master, uint64_t* time, uint16_t* size) {
  if (master == nullptr || time == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  uint64_t now = 0;
  if (EcatDCSyncGetDCTime(master->dc, &now) != ECAT_S_OK) now = EcatGetSystemTimeNs(master->driver);
  if (*size < sizeof(uint64_t)) return ECAT_E_OUTOFMEMORY;
  *size = sizeof(uint64_t);
  *time = now;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterSetDCUserShiftTime(tagEcatMaster* master, uint32_t shiftTime) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  master->dcUserShiftTimeNs = shiftTime;
  return ECAT_S_OK;
}

// The DC error is signed but handed out as unsigned: -5 arrives as 2 to the 64th minus 5, and the
// caller has to cast it back. On any result but ECAT_S_OK the output is not written.
RAVN_EXPORT EcatResult EcatMasterGetDCMasterShiftTime(tagEcatMaster* master, uint64_t* shiftTime) {
  if (master == nullptr || shiftTime == nullptr) return ECAT_E_INVALIDPOINTER;
  int64_t error = 0;
  const EcatResult r = EcatDCSyncGetError(master->dc, &error);
  if (r == ECAT_S_OK) *shiftTime = static_cast<uint64_t>(error);
  return r;
}

RAVN_EXPORT EcatResult EcatMasterInitDCReceiveTime(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatDCSyncInitDCReceiveTime(master->dc);
}

}  // extern "C"
