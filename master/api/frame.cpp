// The frame's shared steps (library on first use, driver choice, guards,
// locks) and the card-API functions that need no master.
#include "api/frame.h"

#include <atomic>
#include <cstring>

#include "master/master_lifecycle.h"
#include "ravn/master/error.h"
#include "ravn/master/master_start.h"
#include "ravn/master/osal.h"

namespace ravn::api {

namespace {

// Major number in the high 16 bits, minor in the low 16.
constexpr uint32_t kVersion = 0x00010006;  // 1.6
// 0x848F is 33935, the same build number that about.cpp keeps in its own kVersion; the two are
// separate constants and have to be changed together.
constexpr uint32_t kBuild = 0x848F0000;    // build 33935 in the high half
constexpr uint64_t kNsPerMs = 1'000'000;

// One null entry is enough to reject the table. The pointer itself is not checked here;
// choose_driver does that first.
bool complete(const tagEcatDriver* d) {
  return d->open != nullptr && d->close != nullptr && d->is_opened != nullptr && d->send_frame != nullptr &&
         d->recv_frame != nullptr && d->get_stats != nullptr && d->rst_stats != nullptr &&
         d->get_link_state != nullptr && d->get_adapter_list != nullptr && d->is_available != nullptr &&
         d->set_callback != nullptr;
}

}  // namespace

EcatResult ensure_library() {
  if (EcatMasterCreatorIsCreated(nullptr)) return ECAT_S_OK;
  // Two first calls meet inside the initialisation, which lets one of them
  // build the library; the other then sees it there.
  const EcatResult r = EcatMqelInit(nullptr);
  // The caller that loses the race gets ECAT_E_LIBRARY_INITIALIZED, which is as good as success
  // here. Any other failure is passed on, and every success code becomes ECAT_S_OK.
  return ECAT_FAILED(r) && r != ECAT_E_LIBRARY_INITIALIZED ? r : ECAT_S_OK;
}

// A driver given by the caller takes precedence and must be complete; the lookup hook is asked
// only when there is none. A driver from the hook is not checked for completeness. The output is
// written only on success.
EcatResult choose_driver(tagEcatDriver* given, void* hMaster, tagEcatDriver** chosen) {
  if (given != nullptr) {
    if (!complete(given)) return ECAT_E_INVALIDARG;
    *chosen = given;
    return ECAT_S_OK;
  }
  // Loaded once into a local, so the null test and the call use the same hook even if another
  // thread replaces it in between.
  const EcatDrvLookupHook lookup =
      std::atomic_ref<EcatDrvLookupHook>(pfnEcatInternalDrvLookup).load(std::memory_order_acquire);
  tagEcatDriver* found = nullptr;
  // A missing hook, a failed lookup and a lookup that succeeds without setting a driver all give
  // the same error.
  if (lookup == nullptr || ECAT_FAILED(lookup(hMaster, &found)) || found == nullptr) return ECAT_E_INVALIDARG;
  *chosen = found;
  return ECAT_S_OK;
}

bool driver_has(const tagEcatDriver* driver, Driver needed) {
  switch (needed) {
    case Driver::adapterList:
      return driver->get_adapter_list != nullptr;
    case Driver::isAvailable:
      return driver->is_available != nullptr;
    case Driver::open:
      return driver->open != nullptr;
    // Any other value asks for no particular entry, so the driver passes.
    default:
      return true;
  }
}

// The first failing guard decides the code: with both bits set, a master neither configured nor
// connected reports ECAT_E_NOT_CONFIGURED. With no bits set the master is not touched; otherwise
// it must not be null.
EcatResult check_guards(uint8_t guards, tagEcatMaster* master) {
  using ravn::master::load;
  if ((guards & kConfigured) != 0 && (load(master->paramFlags) & ECAT_MASTER_PARAM_CONFIGURED) == 0)
    return ECAT_E_NOT_CONFIGURED;
  // Same condition as the guard above but a different error code, so the two bits cannot be
  // merged.
  if ((guards & kConfiguredOrPointer) != 0 && (load(master->paramFlags) & ECAT_MASTER_PARAM_CONFIGURED) == 0)
    return ECAT_E_INVALIDPOINTER;
  if ((guards & kConnected) != 0 && !EcatMasterIsConnected(master)) return ECAT_E_NOT_CONNECTED;
  if ((guards & kStarted) != 0 && load(master->processThread.started) == 0) return ECAT_E_NOT_STARTED;
  return ECAT_S_OK;
}

// Null means that there is no lock to take, and in that case the master is not dereferenced. A
// returned lock still belongs to the master.
tagEcatCriticalSection* lock_of(Lock lock, tagEcatMaster* master) {
  switch (lock) {
    case Lock::master:
      return master->locks[ECAT_MASTER_LOCK];
    case Lock::masterEx:
      return master->locks[ECAT_MASTER_LOCK_EX];
    case Lock::mbRequests:
      return master->locks[ECAT_MB_REQUESTS];
    case Lock::cyclicQueue:
      return master->sendScheduler.cyclicQueue.lock;
    default:
      return nullptr;
  }
}

}  // namespace ravn::api

using ravn::api::Call;
using ravn::api::find;
using ravn::api::run;

extern "C" {

RAVN_EXPORT void EcatDebugLogger(const char* /*text*/) {}

RAVN_EXPORT EcatResult EcatGetMasterVersion(uint32_t* version, uint32_t* build) {
  return run(find("EcatGetMasterVersion"), nullptr, {version != nullptr}, [&](const Call&) {
    *version = ravn::api::kVersion;
    // The build is optional: only the version pointer is in the list of required arguments.
    if (build != nullptr) *build = ravn::api::kBuild;
    return ECAT_S_OK;
  });
}

// The length reported is that of the whole text, even when it was cut, and cutting is not an
// error. Ten characters into a buffer of 4 copy 4 bytes without a terminator and report 10; a size
// of 11 also fits the terminator. The copy is terminated exactly when the length is below the
// size.
RAVN_EXPORT EcatResult EcatGetErrorMessage(EcatResult code, char* buffer, uint32_t size, uint32_t* length) {
  return run(find("EcatGetErrorMessage"), nullptr, {buffer != nullptr, length != nullptr, size != 0},
             [&](const Call&) {
               const char* text = EcatErrorGetErrorMessage(code);
               // Keeps strlen from getting a null pointer; such a code yields just a terminator
               // and length 0.
               if (text == nullptr) text = "";
               const size_t full = std::strlen(text);
               // As much as fits; the terminator only when there is room.
               const size_t copied = full < size ? full + 1 : size;
               std::memcpy(buffer, text, copied);
               *length = static_cast<uint32_t>(full);
               return ECAT_S_OK;
             });
}

// The result of run is dropped, so a null return is the only sign of failure.
RAVN_EXPORT tagEcatSyncEvent* EcatCreateEvent(void) {
  tagEcatSyncEvent* event = nullptr;
  run(find("EcatCreateEvent"), nullptr, {}, [&](const Call&) {
    event = EcatSyncCreateEvent();
    return ECAT_S_OK;
  });
  return event;
}

RAVN_EXPORT EcatResult EcatDestroyEvent(tagEcatSyncEvent* event) {
  return run(find("EcatDestroyEvent"), nullptr, {}, [&](const Call&) { return EcatSyncDestroyEvent(event); });
}

RAVN_EXPORT EcatResult EcatWaitEvent(tagEcatSyncEvent* event, uint32_t timeoutMs) {
  // The product is 64 bits wide: 5000 ms is already 5,000,000,000 ns, too much for 32 bits.
  return run(find("EcatWaitEvent"), nullptr, {},
             [&](const Call&) { return EcatSyncWaitEvent(event, uint64_t{timeoutMs} * ravn::api::kNsPerMs); });
}

// The object comes from the master that run passes to the body; if the body is not reached, the
// result stays null.
RAVN_EXPORT tagEcatObject* EcatMasterGetObject(void* hMaster) {
  tagEcatObject* object = nullptr;
  run(find("EcatMasterGetObject"), hMaster, {}, [&](const Call& c) {
    object = c.master->object;
    return ECAT_S_OK;
  });
  return object;
}

// Null can mean that the body was not reached or that the master holds no driver; the caller
// cannot tell which.
RAVN_EXPORT tagEcatDriver* EcatMasterGetDriver(void* hMaster) {
  tagEcatDriver* driver = nullptr;
  run(find("EcatMasterGetDriver"), hMaster, {}, [&](const Call& c) {
    driver = ravn::master::load(c.master->driver);
    return ECAT_S_OK;
  });
  return driver;
}

}  // extern "C"
