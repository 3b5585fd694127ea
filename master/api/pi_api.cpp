// Card API: the process-data cycle in the caller's thread and the cycle hooks.
#include <atomic>
#include <type_traits>

#include "api/frame.h"
#include "master/master_lifecycle.h"
#include "ravn/master/master_cycle.h"

namespace {

using ravn::api::Call;
using ravn::api::find;
using ravn::api::run;
using ravn::master::Hook;

// The same function type under the caller's name and the master's.
static_assert(std::is_same_v<EcatCtrlTaskHandler, EcatMasterCycleHookFn>);

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatUpdateProcessImage(void* hMaster) {
  return run(find("EcatUpdateProcessImage"), hMaster, {}, [](const Call& c) { return EcatMasterUpdate(c.master); });
}

RAVN_EXPORT EcatResult EcatUpdateProcessImageInputs(void* hMaster) {
  return run(find("EcatUpdateProcessImageInputs"), hMaster, {},
             [](const Call& c) { return EcatMasterUpdateSeparate(c.master, 1); });
}

RAVN_EXPORT EcatResult EcatUpdateProcessImageOutputs(void* hMaster) {
  return run(find("EcatUpdateProcessImageOutputs"), hMaster, {},
             [](const Call& c) { return EcatMasterUpdateSeparate(c.master, 0); });
}

RAVN_EXPORT EcatResult EcatSetExtCtrlTaskHandler(void* hMaster, EcatCtrlTaskHandler function, void* context) {
  return run(find("EcatSetExtCtrlTaskHandler"), hMaster, {function != nullptr, context != nullptr},
             [&](const Call& c) {
               ravn::master::hook_set(c.master, Hook::task, function, context);
               return ECAT_S_OK;
             });
}

RAVN_EXPORT EcatResult EcatResetExtCtrlTaskHandler(void* hMaster) {
  return run(find("EcatResetExtCtrlTaskHandler"), hMaster, {}, [](const Call& c) {
    for (Hook which : {Hook::task, Hook::preWrite, Hook::timer}) ravn::master::hook_set(c.master, which, nullptr, nullptr);
    // The mailbox thread reads this pair: the function goes first, so it
    // never meets a cleared context with a set function.
    std::atomic_ref<EcatMasterMailboxTimerHook> function(c.master->mailboxTimerHook);
    if (function.load(std::memory_order_acquire) != nullptr) {
      function.store(nullptr, std::memory_order_release);
      std::atomic_ref<void*>(c.master->mailboxTimerContext).store(nullptr, std::memory_order_release);
    }
    return ECAT_S_OK;
  });
}

}  // extern "C"
