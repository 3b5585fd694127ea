// What connect, start, stop and the cycle share: result codes, the words
// that the cycle, the receive thread and API threads all touch (read and
// written only through these helpers), the hook pairs and the event raise.
#pragma once

#include <stdint.h>

#include <atomic>

#include "osal/back_off_internal.h"
#include "ravn/master/ids.h"
#include "ravn/master/master.h"
#include "ravn/master/object.h"
#include "ravn/master/slave.h"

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

// A start as EcatMasterStart does it, except that one failing after its
// first thread leaves the undo to the caller (`undo` set): those threads may
// wait on ECAT_MASTER_LOCK_EX, so undo_failed_start runs once the caller let
// go of it.
EcatResult start_deferring_undo(tagEcatMaster* master, uint32_t cycleUs, uint32_t mailboxCycleUs, bool* undo);
void undo_failed_start(tagEcatMaster* master);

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

// The slave configured at a station address, or null. Inline: the answer
// walk looks up the slave of every AL-status read.
inline tagEcatSlave* slave_by_station(const tagEcatMaster* master, uint16_t address) {
  uint32_t low = 0;
  uint32_t high = master->slaveCount;
  while (low < high) {
    const uint32_t mid = (low + high) / 2;
    if (master->slaves[mid]->sortKey < address)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == master->slaveCount || master->slaves[low]->sortKey != address) return nullptr;
  return master->slaves[master->slaves[low]->listIndex];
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
// another's context. A caller counts itself in the pair's call count before
// it reads the pair and out after the call; a setter, once the new pair is
// published, waits until it sees that count at 0, so no call of the old pair
// is left running when it returns (its caller may free the old context).

enum class Hook { task, preWrite, timer, mailboxTimer };

inline constexpr Hook kCycleHooks[] = {Hook::task, Hook::preWrite, Hook::timer};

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

// The two words of a pair, whichever its function type.
struct HookWords {
  void** function;
  void** context;
};

inline HookWords hook_words(tagEcatMaster* master, Hook which) {
  static_assert(sizeof(EcatMasterCycleHookFn) == sizeof(void*) && sizeof(EcatMasterMailboxTimerHook) == sizeof(void*));
  if (which == Hook::mailboxTimer)
    return {reinterpret_cast<void**>(&master->mailboxTimerHook), &master->mailboxTimerContext};
  tagEcatMasterHook& slot = hook_slot(master, which);
  return {reinterpret_cast<void**>(&slot.function), &slot.context};
}

struct HookPair {
  void* function;
  void* context;
};

inline std::atomic_ref<uint32_t> hook_calls(tagEcatMaster* master, Hook which) {
  return std::atomic_ref<uint32_t>(master->hookCalls[static_cast<int>(which)]);
}

// The pairs this thread is calling now: a hook that replaces its own pair
// cannot wait for itself.
struct HookThread {
  const tagEcatMaster* master;
  uint32_t pairs;  // bit per Hook
};
inline thread_local HookThread t_hook{nullptr, 0};

inline bool calling_on_this_thread(const tagEcatMaster* master, Hook which) {
  return t_hook.master == master && (t_hook.pairs & (1u << static_cast<int>(which))) != 0;
}

// A wait for a writer of the sequence word. The writer may be a thread of
// lower priority that the waiter preempted on its CPU, where a spin or a
// yield at a real-time priority never lets it finish: after a few yields the
// waiter sleeps.
inline void hook_back_off(uint32_t& spins) { ravn::osal::back_off(++spins, {.spins = 0, .yields = 16}); }

inline void hook_publish(tagEcatMaster* master, Hook which, void* function, void* context) {
  std::atomic_ref<uint32_t> sequence(master->hookSequence);
  uint32_t seen = sequence.load(std::memory_order_relaxed);
  for (uint32_t spins = 0;;) {
    if ((seen & 1u) == 0 && sequence.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) break;
    if ((seen & 1u) != 0) hook_back_off(spins);
    seen = sequence.load(std::memory_order_relaxed);
  }
  const HookWords words = hook_words(master, which);
  std::atomic_ref<void*>(*words.function).store(function, std::memory_order_relaxed);
  std::atomic_ref<void*>(*words.context).store(context, std::memory_order_relaxed);
  sequence.store(seen + 2, std::memory_order_release);
}

// Returns once the count was seen at 0 after the new pair was published:
// every call that read the old pair had counted itself in before its read.
// Calls of the new pair only make the wait longer; a cycle calls a pair once.
inline void hook_drain(tagEcatMaster* master, Hook which) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (calling_on_this_thread(master, which)) return;
  std::atomic_ref<uint32_t> calls = hook_calls(master, which);
  // The call may run on a thread of lower priority on this CPU: after a few
  // yields the wait sleeps, on the real clock whatever clock a test installed.
  for (uint32_t step = 0; calls.load(std::memory_order_acquire) != 0; ++step)
    ravn::osal::back_off(step, {.spins = 0, .yields = 64, .sleep_ns = 50'000});
}

// Publishes the pair without waiting: the disconnect and the setters that
// hold a lock a hook may take.
inline void hook_set(tagEcatMaster* master, Hook which, EcatMasterCycleHookFn function, void* context) {
  hook_publish(master, which, reinterpret_cast<void*>(function), context);
}

inline HookPair hook_read(tagEcatMaster* master, Hook which) {
  std::atomic_ref<uint32_t> sequence(master->hookSequence);
  const HookWords words = hook_words(master, which);
  for (uint32_t spins = 0;;) {
    const uint32_t before = sequence.load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
      hook_back_off(spins);
      continue;
    }
    HookPair pair{std::atomic_ref<void*>(*words.function).load(std::memory_order_relaxed),
                  std::atomic_ref<void*>(*words.context).load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence.load(std::memory_order_relaxed) == before) return pair;
  }
}

inline tagEcatMasterHook hook_get(tagEcatMaster* master, Hook which) {
  const HookPair pair = hook_read(master, which);
  return {reinterpret_cast<EcatMasterCycleHookFn>(pair.function), pair.context};
}

// One call of a pair: counted in before the pair is read, out once the call
// returned. Empty when no function is set.
class HookCall {
 public:
  HookCall(tagEcatMaster* master, Hook which)
      : master_(master), which_(which), saved_(t_hook) {
    hook_calls(master, which).fetch_add(1, std::memory_order_relaxed);
    // Pairs with the setter's fence: either it sees this count, or this
    // read sees its new pair.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    pair_ = hook_read(master, which);
    if (t_hook.master != master) t_hook = {master, 0};
    t_hook.pairs |= 1u << static_cast<int>(which);
  }
  ~HookCall() {
    t_hook = saved_;
    hook_calls(master_, which_).fetch_sub(1, std::memory_order_release);
  }
  HookCall(const HookCall&) = delete;
  HookCall& operator=(const HookCall&) = delete;

  explicit operator bool() const { return pair_.function != nullptr; }
  EcatMasterCycleHookFn cycle() const { return reinterpret_cast<EcatMasterCycleHookFn>(pair_.function); }
  EcatMasterMailboxTimerHook mailbox() const { return reinterpret_cast<EcatMasterMailboxTimerHook>(pair_.function); }
  void* context() const { return pair_.context; }

 private:
  tagEcatMaster* master_;
  Hook which_;
  HookThread saved_;
  HookPair pair_{};
};

}  // namespace ravn::master
