// The convenience layer's forwarders, one per QEL_FORWARDER row of the table.
#include <dlfcn.h>

#include <atomic>

#include "ravn/master/qel.h"

namespace {

// The target is looked up once, by name, in the process's global scope, so a
// definition another module interposes wins; a program linked with the static
// library exports none and reaches the library's own. Several threads may
// store the same address at once: the slot is atomic, relaxed is enough.
template <typename Fn>
Fn bind_target(std::atomic<Fn>& slot, const char* name, Fn own) {
  Fn fn = slot.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    void* found = dlsym(RTLD_DEFAULT, name);
    fn = found != nullptr ? reinterpret_cast<Fn>(found) : own;
    slot.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

}  // namespace

#define QEL_FORWARDER(result, name, params, args)                                  \
  namespace {                                                                      \
  constinit std::atomic<result(*) params> slot_##name{nullptr};                    \
  }                                                                                \
  extern "C" RAVN_EXPORT result QEL##name params {                                 \
    return bind_target(slot_##name, "Ecat" #name, &Ecat##name) args;               \
  }
#include "qel/qel_table.def"
