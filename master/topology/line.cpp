// The topology line: station address and DL status per bus position as the
// last scan found them, compared with every new scan.
#include <atomic>
#include <algorithm>
#include <cstring>

#include "master/master_lifecycle.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"
#include "ravn/master/topology.h"
#include "topology/topology_internal.h"

namespace {

// Builds the station address found at each bus position, compares the result with the line kept
// from the last stored scan, and raises events for the differences. An update sizes and clears the
// new line, reports the summary status word if it changed, fills in addresses from the
// detected-slave table, and compares position by position. Only a changed line replaces the old
// one, by handing over the address array. The master supplies the tables, while the line object
// owns its three arrays and the last reported word.
constexpr uint16_t kPdiOperational = 0x0001;
constexpr uint32_t kDiagLinkDown = 0x8;

template <class T>
T load(const T& value) {
  // atomic_ref needs a non-const object, hence the cast, though the value is only read. Relaxed
  // order makes the single read atomic but orders nothing between two fields.
  return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_relaxed);
}

void free_array(uint16_t*& array) {
  EcatFree(array);
  array = nullptr;
}

// Bit 1 is tested first, so it wins when both are set: state 3 gives 3, state 1 gives 2, state 4
// gives 0.
uint16_t network_bits(uint16_t state) {
  if ((state & 0x2u) != 0) return 3;
  if ((state & 0x1u) != 0) return 2;
  return 0;
}

uint32_t line_status(tagEcatMaster* master) {
  uint32_t word = network_bits(load(master->lineState));
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    const tagEcatSlave* s = master->slaves[i];
    // Empty slots are skipped and do not count as offline.
    if (s == nullptr || load(s->online) != 0) continue;
    word |= ravn::hot_connect::is_group_member(master, i) ? ECAT_LINE_STATUS_HOTPLUG_OFFLINE
                                                          : ECAT_LINE_STATUS_SLAVE_OFFLINE;
  }
  if ((load(master->diagnosticState) & kDiagLinkDown) != 0) word |= ECAT_LINE_STATUS_LINK_DOWN;
  return word;
}

// Any bit in the upper half makes the word an error: 0x00000002 is a warning, 0x00010002 an error.
uint32_t status_event(uint32_t word) {
  if (word == 0) return ECAT_EVENT_LINE_STATUS_OK;
  return (word & 0xFFFF0000u) == 0 ? ECAT_EVENT_LINE_STATUS_WARNING : ECAT_EVENT_LINE_STATUS_ERROR;
}

// A missing table counts as zero entries, so a bounds check against this result also covers the
// null pointer.
uint16_t detected_entries(const tagEcatMaster* master) {
  return master->detectedSlaves != nullptr ? master->detectedEntryCount : 0;
}

// The position event: found with its station address, or unknown.
void position_event(tagEcatMaster* master, uint16_t position, uint16_t address) {
  uint32_t vendor = 0;
  uint32_t product = 0;
  if (position < detected_entries(master)) {
    vendor = master->detectedSlaves[position].identity[0];
    product = master->detectedSlaves[position].identity[1];
  }
  // A found slave packs its address above the position: address 1001 at position 2 gives
  // 0x03E90002.
  if (address == ECAT_TOPOLOGY_NO_ADDRESS)
    ravn::master::raise_event(master, ECAT_EVENT_TOPOLOGY_SLAVE_UNKNOWN, position, vendor, product);
  else
    ravn::master::raise_event(master, ECAT_EVENT_TOPOLOGY_SLAVE_FOUND, position + (uint32_t{address} << 16), vendor,
                              product);
}

void pdi_event(tagEcatMaster* master, uint16_t position, uint16_t dlStatus) {
  ravn::master::raise_event(
      master, (dlStatus & kPdiOperational) != 0 ? ECAT_EVENT_TOPOLOGY_PDI_UP : ECAT_EVENT_TOPOLOGY_PDI_DOWN, position);
}

// Leaves the output untouched when it returns false, so callers must supply their own default.
bool dl_status_at(const tagEcatMaster* master, uint16_t position, uint16_t* status) {
  if (master->dlStatusTable == nullptr || position >= detected_entries(master)) return false;
  *status = master->dlStatusTable[position];
  return true;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatTopologyLineCreate(tagEcatMaster* /*master*/, tagEcatTopologyLine** line) {
  if (line == nullptr) return ECAT_E_INVALIDPOINTER;
  *line = static_cast<tagEcatTopologyLine*>(EcatMalloc(sizeof(tagEcatTopologyLine)));
  if (*line == nullptr) return ECAT_E_OUTOFMEMORY;
  // Zeroing also sets the last reported status word to 0, so a first status of 0 raises no event.
  std::memset(*line, 0, sizeof(tagEcatTopologyLine));
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatTopologyLineCleanup(tagEcatTopologyLine* line) {
  if (line == nullptr) return ECAT_S_OK;
  free_array(line->oldAddresses);
  free_array(line->oldDlStatuses);
  free_array(line->newAddresses);
  line->oldCount = 0;
  line->newCount = 0;
  return ECAT_S_OK;
}

RAVN_EXPORT void EcatTopologyLineDestroy(tagEcatTopologyLine* line) {
  EcatTopologyLineCleanup(line);
  EcatFree(line);
}

RAVN_EXPORT EcatResult EcatTopologyPrepareNewLine(tagEcatMaster* master, tagEcatTopologyLine* line) {
  if (master == nullptr || line == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t detected = detected_entries(master);
  // An unchanged scan leaves its array in place, and the next scan of equal length reuses it.
  // After a store the array is null and a new one is allocated.
  if (line->newCount != detected || (line->newAddresses == nullptr && detected > 0)) {
    uint16_t* resized = nullptr;
    if (detected > 0) {
      resized = static_cast<uint16_t*>(EcatMalloc(detected * static_cast<uint32_t>(sizeof(uint16_t))));
      // The old array is released only after this check, so a failed allocation leaves the line as
      // it was.
      if (resized == nullptr) return ECAT_E_OUTOFMEMORY;
    }
    EcatFree(line->newAddresses);
    line->newAddresses = resized;
    line->newCount = detected;
  }
  // Every entry becomes 0xFFFF, which stays wherever no configured slave is matched.
  if (detected > 0) std::memset(line->newAddresses, 0xFF, detected * sizeof(uint16_t));
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatTopologyUpdateLineStatus(tagEcatMaster* master, tagEcatTopologyLine* line) {
  if (master == nullptr || line == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t word = line_status(master);
  if (word == line->lineStatus) return ECAT_S_OK;
  // Previous count in the upper half, current in the lower: 5 slaves before and 4 now give
  // 0x00050004.
  const uint32_t main = uint32_t{load(master->previousFoundCounts[0])} << 16 | load(master->foundCounts[0]);
  const uint32_t redundant = uint32_t{load(master->previousFoundCounts[1])} << 16 | load(master->foundCounts[1]);
  ravn::master::raise_event(master, status_event(word), main, redundant, word);
  line->lineStatus = word;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatTopologyFillNewDetectedSlaves(tagEcatMaster* master, tagEcatTopologyLine* line) {
  if (master == nullptr || line == nullptr) return ECAT_E_INVALIDPOINTER;
  // The smaller count keeps the index inside both the line's array and the master's table.
  const uint16_t n = std::min(line->newCount, detected_entries(master));
  for (uint16_t p = 0; p < n; ++p) {
    const tagEcatDetectedSlave& entry = master->detectedSlaves[p];
    if (entry.matched == 0 || entry.configuredSlave >= master->slaveCount) continue;
    tagEcatSlave* slave = master->slaves[entry.configuredSlave];
    if (slave == nullptr) continue;
    line->newAddresses[p] = slave->stationAddress;
    uint16_t status = 0;
    if (dl_status_at(master, p, &status)) EcatSlaveSetDLStatus(slave, status);
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatTopologyLineCompareLines(tagEcatMaster* master, tagEcatTopologyLine* line,
                                                    uint8_t* changed) {
  if (master == nullptr || line == nullptr || changed == nullptr) return ECAT_E_INVALIDPOINTER;
  *changed = 0;
  // Running to the longer line catches shrinking too: with 5 old and 3 new positions, positions 3
  // and 4 set the flag but raise no event.
  const uint16_t longer = std::max(line->newCount, line->oldCount);
  for (uint16_t p = 0; p < longer; ++p) {
    const bool inNew = p < line->newCount;
    const bool inOld = p < line->oldCount;
    uint16_t status = 0;
    const bool known = dl_status_at(master, p, &status);
    if (!inOld) {
      *changed = 1;
      position_event(master, p, line->newAddresses[p]);
      if (known) pdi_event(master, p, status);
      continue;
    }
    if (!inNew) {
      *changed = 1;
      continue;
    }
    if (line->newAddresses[p] != line->oldAddresses[p]) {
      *changed = 1;
      position_event(master, p, line->newAddresses[p]);
    }
    // Without both statuses there is nothing to compare; an address change found above still
    // counts.
    if (!known || line->oldDlStatuses == nullptr) continue;
    const uint16_t before = line->oldDlStatuses[p];
    if (before == status) continue;
    *changed = 1;
    // Any status difference marks the line changed, but only a flip of bit 0 raises an event:
    // 0x0010 to 0x0011 does, 0x0011 to 0x0031 does not.
    if (((before ^ status) & kPdiOperational) != 0) pdi_event(master, p, status);
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatTopologyStoreLineStatus(tagEcatMaster* master, tagEcatTopologyLine* line) {
  if (master == nullptr || line == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t n = line->newCount;
  uint16_t* statuses = nullptr;
  if (n > 0) {
    statuses = static_cast<uint16_t*>(EcatMalloc(n * static_cast<uint32_t>(sizeof(uint16_t))));
    // Nothing in the line has been touched yet, so a failure here keeps both lines intact.
    if (statuses == nullptr) return ECAT_E_OUTOFMEMORY;
    for (uint16_t p = 0; p < n; ++p)
      if (!dl_status_at(master, p, &statuses[p])) statuses[p] = 0;
  }
  free_array(line->oldAddresses);
  free_array(line->oldDlStatuses);
  // Ownership moves instead of copying; the new pointer is cleared below so that cleanup cannot
  // free the same array twice.
  line->oldAddresses = line->newAddresses;
  line->oldDlStatuses = statuses;
  line->oldCount = n;
  line->newAddresses = nullptr;
  line->newCount = 0;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatTopologyLineUpdate(tagEcatMaster* master, tagEcatTopologyLine* line) {
  if (master == nullptr || line == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatResult r = EcatTopologyPrepareNewLine(master, line);
  if (r == ECAT_S_OK) r = EcatTopologyUpdateLineStatus(master, line);
  if (r == ECAT_S_OK) r = EcatTopologyFillNewDetectedSlaves(master, line);
  uint8_t changed = 0;
  if (r == ECAT_S_OK) r = EcatTopologyLineCompareLines(master, line, &changed);
  // If storing fails, the old line remains and the next update reports the same differences again.
  if (r == ECAT_S_OK && changed != 0) r = EcatTopologyStoreLineStatus(master, line);
  return r;
}

}  // extern "C"
