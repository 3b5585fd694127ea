// The master's diagnostic word and its read rule, the master record and the
// ESC error-counter map.
#include <atomic>
#include <cstring>

#include "dc/dc_internal.h"
#include "master/diagnostics_internal.h"
#include "master/master_lifecycle.h"
#include "master/master_parts.h"
#include "ravn/master/diagnostics.h"
#include "ravn/master/osal.h"

namespace ravn::diag {

namespace {

// A bit is set only when its query succeeds and yields exactly 1; a failed query counts as not
// set. Without a DC unit all three stay clear.
uint32_t dc_bits(tagEcatMaster* master) {
  if (master->dc == nullptr) return 0;
  uint32_t bits = 0;
  uint8_t v = 0;
  if (EcatDCSyncGetSyncState(master->dc, &v) == ECAT_S_OK && v == 1) bits |= ECAT_DIAG_DC_IN_SYNC;
  v = 0;
  if (EcatDCSyncGetExtSyncState(master->dc, &v) == ECAT_S_OK && v == 1) bits |= ECAT_DIAG_DC_EXT_SYNC;
  v = 0;
  if (EcatDCSyncGetPropDelayInitState(master->dc, &v) == ECAT_S_OK && v == 1) bits |= ECAT_DIAG_DC_DELAYS;
  return bits;
}

}  // namespace

// Expects all 20 bytes. The first eight alternate invalid frames and receive errors per port, so
// port 2 takes bytes 4 and 5, its forwarded errors byte 10 and its lost links byte 18. Bytes 14
// and 15 are skipped.
error_counters decode_error_counters(const uint8_t* r) {
  error_counters c{};
  for (unsigned p = 0; p < 4; ++p) {
    c.ports[p].invalidFrames = r[2 * p];
    c.ports[p].rxErrors = r[2 * p + 1];
    c.ports[p].forwardedRxErrors = r[8 + p];
    c.ports[p].lostLinks = r[16 + p];
  }
  c.processingUnit = r[12];
  c.pdi = r[13];
  return c;
}

void fill_counters(const error_counters& c, _ECAT_SLAVE_DIAGNOSTIC_INFO* record) {
  for (unsigned p = 0; p < 4; ++p) {
    record->port[p].rxError = c.ports[p].rxErrors;
    record->port[p].invalidFrame = c.ports[p].invalidFrames;
    record->port[p].lostLink = c.ports[p].lostLinks;
    record->forwardedRxError[p] = c.ports[p].forwardedRxErrors;
  }
  record->processingUnitErrors = c.processingUnit;
  record->pdiErrors = c.pdi;
  record->zero = 0;
}

// An unchecked identity leaves online at -1, so the recorded state is not touched. A slave with
// the wrong identity still counts as online, because something answered in its place.
slave_pass evaluate_slave(uint32_t held, bool resetMark, bool stateDiffers, identity_match match) {
  slave_pass r{0, 0, 0, -1};
  if (stateDiffers) r.found |= ECAT_DIAG_SLAVE_WRONG_STATE;
  switch (match) {
    case identity_match::unchecked:
      break;
    case identity_match::none:
      r.found |= ECAT_DIAG_SLAVE_OFFLINE;
      r.online = 0;
      break;
    case identity_match::differs:
      r.found |= ECAT_DIAG_SLAVE_WRONG_IDENTITY;
      r.online = 1;
      break;
    case identity_match::equal:
      r.online = 1;
      break;
  }
  // Compared with the held flags even after a reset mark, so a lasting fault is not reported
  // again. If wrong state was held and this pass finds wrong state and offline, only offline is
  // new.
  r.newMessages = r.found & ~held;
  r.flags = resetMark ? r.found : (held | r.found);
  return r;
}

// The nested call takes the same lock again, which works because it is recursive. Holding it
// throughout keeps two readers from both taking the same new data.
uint32_t read_word(tagEcatMaster* master) {
  diagnostics_lock lock(master);
  uint32_t word = 0;
  EcatMasterGetDiagnosticState(master, &word);
  if (word & ECAT_DIAG_NEW_DATA) {
    // Replaces the earlier latch rather than adding to it, so later readers see the bits of the
    // latest take only. The new-data flag is left out, or every later read would look fresh.
    master->diagnosticLatched = word & ~ECAT_DIAG_NEW_DATA;
    // Only the bits taken: the cycle may have set others since.
    std::atomic_ref<uint32_t>(master->diagnosticState).fetch_and(~word);
    return word;
  }
  return word | master->diagnosticLatched;
}

void fill_master_record(tagEcatMaster* master, _ECAT_MASTER_DIAGNOSTIC_INFO* record) {
  // The record is packed: every field goes through a local copy.
  const uint32_t word = read_word(master);
  // The scan stores these without this lock.
  const uint16_t lineState = ravn::master::load(master->lineState);
  const uint16_t foundA = ravn::master::load(master->foundCounts[0]);
  const uint16_t foundB = ravn::master::load(master->foundCounts[1]);
  const uint16_t zero16 = 0;
  const uint32_t zero32 = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(record);
  // Copied by offset because a packed field may be misaligned for a direct reference.
  std::memcpy(bytes + offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, diagnosticWord), &word, 4);
  std::memcpy(bytes + offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, lineState), &lineState, 2);
  std::memcpy(bytes + offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, foundCountA), &foundA, 2);
  std::memcpy(bytes + offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, foundCountB), &foundB, 2);
  std::memcpy(bytes + offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, reserved10), &zero16, 2);
  std::memcpy(bytes + offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, reserved44), &zero32, 4);
  std::memcpy(bytes + offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, reserved112), &zero32, 4);
}

}  // namespace ravn::diag

extern "C" {

// Besides reporting the word, this stores the computed bits in it. They stay set after their
// condition ends, until read_word clears them.
RAVN_EXPORT EcatResult EcatMasterGetDiagnosticState(tagEcatMaster* master, uint32_t* word) {
  if (master == nullptr || word == nullptr) return ECAT_E_INVALIDPOINTER;
  ravn::diag::diagnostics_lock lock(master);
  // The cycle sets its bits without the lock.
  std::atomic_ref<uint32_t> state(master->diagnosticState);
  // Collected first and merged in one atomic step at the end, so bits the cycle sets meanwhile are
  // not lost. The merge returns the old word, hence the second OR for the caller's copy.
  uint32_t add = 0;
  // The offline state stores the flag without this lock.
  if (!ravn::master::load(master->validConfiguration) && (state.load() & ECAT_DIAG_NEW_DATA))
    add |= ECAT_DIAG_CONFIG_INVALID;
  if (std::atomic_ref<uint8_t>(master->consistencyReported).load() == 1) add |= ECAT_DIAG_CONSISTENCY;
  // Locking a master by a user is not offered (EcatMasterLock), so 0x100 never comes.
  add |= ravn::diag::dc_bits(master);
  *word = state.fetch_or(add) | add;
  return ECAT_S_OK;
}

}  // extern "C"
