// The transition hold: DC slaves wait on their way to SAFE-OP and OP until
// the propagation delays and the synchronisation are done, or until each
// initialisation's time-out has elapsed.
#include <atomic>

#include "dc/dc_internal.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"

namespace ravn::dc {


Hold hold_step(tagEcatDCSyncTimeout& timeout, uint64_t now, uint64_t length) {
  std::atomic_ref<uint8_t> elapsed(timeout.elapsed);
  if (elapsed.load() != 0) return Hold::elapsed;
  std::atomic_ref<uint64_t> deadline(timeout.deadline);
  if (deadline.load() == 0) {
    deadline.store(now + length);
    return Hold::held;
  }
  if (now < deadline.load()) return Hold::held;
  elapsed.store(1);
  return Hold::elapsedNow;
}

}  // namespace ravn::dc

using namespace ravn::dc;

extern "C" {

EcatResult EcatDCSyncAllowTransition(tagEcatDCSync* dc, tagEcatSlave* slave, uint8_t target, uint8_t* allow) {
  constexpr uint64_t kInitTimeoutNs = 1'000'000'000;
  // 100 ns, not 100 ms: the request after the first one finds it elapsed.
  constexpr uint64_t kExternalTimeoutNs = 100;
  if (dc == nullptr || allow == nullptr) return ECAT_E_INVALIDPOINTER;
  *allow = 1;
  if (dc->mode == DC_MODE_OFF || slave == nullptr || entry_of(dc, slave, nullptr) == nullptr) return ECAT_S_OK;
  const uint8_t to = target & 0x0Fu;
  const uint8_t current = std::atomic_ref<uint8_t>(slave->alState).load() & ECAT_SLAVE_AL_STATE_MASK;
  if (to != ECAT_STATE_OP && !(to == ECAT_STATE_SAFEOP && current != ECAT_STATE_OP)) return ECAT_S_OK;

  const uint64_t now = EcatTimerNsGetCurTimeStampEx();
  tagEcatMaster* master = dc->master;
  // One initialisation check: true while it holds the transition.
  auto holds = [&](tagEcatDCSyncTimeout& timeout, uint64_t length, const char* text) {
    const Hold h = hold_step(timeout, now, length);
    if (h == Hold::elapsedNow) EcatMasterSetError(master, ECAT_TRACE_SEVERITY_WARNING, kNoCode, "%s", text);
    return h == Hold::held;
  };
  const bool held =
      (dc->propagationDelayWanted != 0 && std::atomic_ref<uint8_t>(dc->propagationDelayDone).load() == 0 &&
       holds(dc->propagationDelayTimeout, kInitTimeoutNs, "DC Sync: propagation delay init timeout elapsed.")) ||
      (!synchronised(dc) &&
       holds(dc->internalSyncTimeout, kInitTimeoutNs, "DC Sync: internal sync init timeout elapsed.")) ||
      (dc->mode == DC_MODE_EXTERNAL_MASTER && std::atomic_ref<uint8_t>(dc->externalSynchronised).load() == 0 &&
       holds(dc->externalSyncTimeout, kExternalTimeoutNs, "DC Sync: external sync init timeout elapsed."));
  if (held) *allow = 0;
  return ECAT_S_OK;
}

}  // extern "C"
