// Validation of the detected bus against the configuration, the master's
// ordered list of active slaves, and the quick station-address check.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "identify/identify_internal.h"
#include "master/master_internal.h"
#include "master/master_lifecycle.h"
#include "master/master_parts.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/master.h"
#include "ravn/master/scanner.h"
#include "ravn/master/slave.h"
#include "topology/topology_internal.h"

namespace {

constexpr uint16_t kStationAddressRegister = 0x0010;
constexpr uint16_t kMaxAddressMisses = 3;

// Every matched slave takes the AL state read at its position, so the state
// machine starts from what the slave really is.
void adopt_detected_states(tagEcatMaster* master, uint16_t detected) {
  for (uint16_t p = 0; p < detected; ++p) {
    const tagEcatDetectedSlave& entry = master->detectedSlaves[p];
    if (entry.matched == 0 || entry.configuredSlave >= master->slaveCount) continue;
    tagEcatSlave* slave = master->slaves[entry.configuredSlave];
    const uint16_t al = master->alStatuses != nullptr ? master->alStatuses[p] : 0;
    EcatSlaveSetState(slave, static_cast<uint8_t>(al & ECAT_SLAVE_AL_STATE_MASK));
    // API threads read both words without a lock.
    const uint8_t error = (al & ECAT_SLAVE_AL_ERROR) != 0 ? 1 : 0;
    ravn::master::store(slave->errorIndication, error);
    if (error == 0) ravn::master::store(slave->errorClearRequest, uint8_t{0});
  }
}

bool has_status_bit(tagEcatSlave* slave) {
  uint16_t address = 0;
  return EcatSlaveGetMailboxStatusBitAddr(slave, &address) == ECAT_S_OK;
}

}  // namespace

namespace ravn::identify {

bool mailbox_states_skipped(tagEcatMaster* master, uint8_t flag) {
  if (flag == 0 || master->slaveCount == 0) return true;
  const uint32_t n = std::atomic_ref<uint32_t>(master->activeSlaveCount).load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; ++i)
    if (master->activeSlaves[i] != nullptr && has_status_bit(master->activeSlaves[i])) return false;
  return true;
}

}  // namespace ravn::identify

extern "C" {

RAVN_EXPORT EcatResult EcatMasterValidateActiveSlaves(tagEcatMaster* master, uint16_t* count) {
  if (master == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t detected = master->detectedSlaves != nullptr ? master->detectedEntryCount : 0;
  for (uint16_t p = 0; p < detected; ++p) master->detectedSlaves[p].matched = 0;
  uint16_t placed = 0;
  const EcatResult hot = EcatHotConnectRunIdentification(master, &placed);
  if (hot != 1) {
    *count = placed;
    return hot;
  }
  bool all = true;
  uint16_t matched = 0;
  uint16_t p = 0;
  for (uint16_t k = 0; k < master->slaveCount;) {
    tagEcatSlave* slave = master->slaves[k];
    if (slave->hotConnectGroup != nullptr) {
      // Hot connect placed the group, head and members.
      const uint16_t members = EcatSlaveHotConnectGroupGetMembersCnt(slave->hotConnectGroup);
      k = static_cast<uint16_t>(k + std::max<uint16_t>(members, 1));
      continue;
    }
    if (p >= detected) {
      all = false;
      break;
    }
    if (master->detectedSlaves[p].matched != 0) {
      ++p;
      continue;
    }
    const bool same = EcatExplicitDoIndentification(master, master->slaves, k, p, 1, 1) == 1;
    tagEcatSlaveExplicit* sequence = slave->explicitId;
    if (same && (sequence == nullptr || EcatExplicitDoSlaveIndentification(master, slave, sequence->commands, p) != 0)) {
      EcatExplicitMarkTheSlave(master, k, p);
      ++matched;
      ++p;
    } else {
      all = false;  // not found; the next configured slave tries this position
    }
    ++k;
  }
  if (all) {
    *count = static_cast<uint16_t>(matched + placed);
    return 1;
  }
  adopt_detected_states(master, detected);
  *count = placed;
  return 0;
}

RAVN_EXPORT EcatResult EcatMasterStoreActiveSlaves(tagEcatMaster* master, uint8_t flag) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  std::atomic_ref<uint32_t> published(master->activeSlaveCount);
  published.store(0, std::memory_order_release);
  // The list was sized to the configured slaves once. Readers that still
  // walk the previous count see whole entries; new ones see the entries
  // before the count that covers them.
  uint32_t n = 0;
  if (flag != 0 && master->activeSlaves != nullptr) {
    uint16_t order[ECAT_MASTER_MAX_SLAVES];
    for (uint16_t i = 0; i < master->slaveCount && i < ECAT_MASTER_MAX_SLAVES; ++i)
      if (master->slaves[i]->activePosition != ECAT_SLAVE_ABSENT_POSITION) order[n++] = i;
    std::sort(order, order + n, [master](uint16_t a, uint16_t b) {
      return master->slaves[a]->activePosition < master->slaves[b]->activePosition;
    });
    for (uint32_t j = 0; j < n; ++j) {
      std::atomic_ref<tagEcatSlave*>(master->activeSlaves[j]).store(master->slaves[order[j]], std::memory_order_relaxed);
      if (master->activeSlaveIndexes != nullptr)
        std::atomic_ref<uint16_t>(master->activeSlaveIndexes[j]).store(order[j], std::memory_order_relaxed);
    }
    published.store(n, std::memory_order_release);
  }
  EcatHotConnectSetMailboxStatesSkip(master, ravn::identify::mailbox_states_skipped(master, flag) ? 1 : 0);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterFastValidateActiveSlaves(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t n = std::atomic_ref<uint32_t>(master->activeSlaveCount).load(std::memory_order_acquire);
  if (n == 0 || master->activeSlaves == nullptr) return ECAT_E_FAIL;
  // The state machine moves the master state on the worker's thread.
  if (ravn::master::load(master->masterState) == ECAT_STATE_INIT) return ECAT_S_OK;
  ravn::master::LockGuard lock(master, ECAT_MASTER_LOCK_EX);
  std::unique_ptr<uint16_t[]> positions(new (std::nothrow) uint16_t[n]);
  std::unique_ptr<uint16_t[]> addresses(new (std::nothrow) uint16_t[n]);
  if (!positions || !addresses) return ECAT_E_OUTOFMEMORY;
  for (uint32_t i = 0; i < n; ++i) positions[i] = master->activeSlaves[i]->activePosition;
  const EcatResult r =
      EcatReadRegisterMemoryFromSlavesEx(master, static_cast<uint16_t>(n), positions.get(), kStationAddressRegister,
                                         sizeof(uint16_t), reinterpret_cast<uint8_t*>(addresses.get()), 1, nullptr);
  if (r != ECAT_S_OK) return r;
  EcatResult result = ECAT_S_OK;
  for (uint32_t i = 0; i < n; ++i) {
    tagEcatSlave* slave = master->activeSlaves[i];
    const auto* bytes = reinterpret_cast<const uint8_t*>(&addresses[i]);
    const uint16_t read = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    if (read == slave->stationAddress) {
      slave->addressMissCount = 0;
      continue;
    }
    // A slave that lost its address was reset or replaced; one bad read is not enough.
    if (slave->addressMissCount < UINT16_MAX) ++slave->addressMissCount;
    if (slave->addressMissCount > kMaxAddressMisses) {
      EcatSlaveSetState(slave, ECAT_STATE_INIT);
      result = ECAT_E_FAIL;
    }
  }
  return result;
}

}  // extern "C"
