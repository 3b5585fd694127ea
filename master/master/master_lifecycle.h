// What connect, start, stop and the cycle share: result codes, the words
// that the cycle, the receive thread and API threads all touch (read and
// written only through these helpers), the hook pairs and the event raise.
#pragma once

#include <stdint.h>

#include <atomic>

#include "ravn/master/ids.h"
#include "ravn/master/master.h"
#include "ravn/master/object.h"

namespace ravn::master {

inline constexpr EcatResult kAlreadyConnected = 0x8009;
inline constexpr EcatResult kNotConfigured = 0x8007;
inline constexpr EcatResult kNotConnected = 0x8008;
inline constexpr EcatResult kStarted = 0x802F;
inline constexpr EcatResult kThreadFailure = 0x8030;
inline constexpr EcatResult kInvalidCycleTime = 0x8040;
inline constexpr EcatResult kImageTooBig = 0x850A;
inline constexpr EcatResult kInvalidWkc = 0x801A;
inline constexpr EcatResult kInvalidLength = 0x8037;
inline constexpr EcatResult kInvalidData = 0x8038;
inline constexpr EcatResult kReceiveTimeout = 0x803D;
inline constexpr EcatResult kTimeoutInfo = 5;

// Diagnostic bits the cycle sets.
inline constexpr uint32_t kDiagSendReceive = 0x2;
inline constexpr uint32_t kDiagAnswerData = 0x4;
inline constexpr uint32_t kDiagDefaultInputs = 0x40;
inline constexpr uint32_t kDiagWatchdog = 0x80;
inline constexpr uint32_t kDiagNoDefaults = 0x1000;

template <class T>
T load(T& field, std::memory_order order = std::memory_order_acquire) {
  return std::atomic_ref<T>(field).load(order);
}
template <class T, class V>
void store(T& field, V value, std::memory_order order = std::memory_order_release) {
  std::atomic_ref<T>(field).store(static_cast<T>(value), order);
}

inline void set_diagnostic(tagEcatMaster* master, uint32_t bits) {
  std::atomic_ref<uint32_t>(master->diagnosticState).fetch_or(bits, std::memory_order_relaxed);
}

inline bool stop_requested(tagEcatMaster* master) { return load(master->stopRequest) != 0; }

inline bool is_connected(tagEcatMaster* master) {
  tagEcatDriver* driver = load(master->driver);
  uint8_t opened = 0;
  return driver != nullptr && driver->is_opened != nullptr &&
         driver->is_opened(driver->context, &opened) == ECAT_S_OK && opened != 0;
}

inline void raise_event(tagEcatMaster* master, uint32_t code, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
  if (master->object != nullptr) ravn::object_call_first<ECAT_CB_EH_RAISE_EVENT>(master->object, code, p1, p2, p3);
}

// ---- hook pairs --------------------------------------------------------------
// A pair is replaced under a sequence word (odd while writing); a reader
// retries until it saw one whole pair, so it never calls one hook with
// another's context.

enum class Hook { task, preWrite, timer };

inline tagEcatMasterHook& hook_slot(tagEcatMaster* master, Hook which) {
  switch (which) {
    case Hook::task:
      return master->taskHook;
    case Hook::preWrite:
      return master->preWriteHook;
    default:
      return master->timerHook;
  }
}

inline void hook_set(tagEcatMaster* master, Hook which, EcatMasterCycleHookFn function, void* context) {
  std::atomic_ref<uint32_t> sequence(master->hookSequence);
  uint32_t seen = sequence.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & 1u) == 0 && sequence.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) break;
    seen = sequence.load(std::memory_order_relaxed);
  }
  tagEcatMasterHook& slot = hook_slot(master, which);
  std::atomic_ref<EcatMasterCycleHookFn>(slot.function).store(function, std::memory_order_relaxed);
  std::atomic_ref<void*>(slot.context).store(context, std::memory_order_relaxed);
  sequence.store(seen + 2, std::memory_order_release);
}

inline tagEcatMasterHook hook_get(tagEcatMaster* master, Hook which) {
  std::atomic_ref<uint32_t> sequence(master->hookSequence);
  tagEcatMasterHook& slot = hook_slot(master, which);
  for (;;) {
    const uint32_t before = sequence.load(std::memory_order_acquire);
    if ((before & 1u) != 0) continue;
    tagEcatMasterHook pair{std::atomic_ref<EcatMasterCycleHookFn>(slot.function).load(std::memory_order_relaxed),
                           std::atomic_ref<void*>(slot.context).load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence.load(std::memory_order_relaxed) == before) return pair;
  }
}

}  // namespace ravn::master
