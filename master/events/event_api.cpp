// The exported event functions. Each checks the library, resolves its handle
// to the master that owns it and holds that master for the whole call, so no
// call runs on a master being freed; then it calls the master's event service.
#include "creator/creator_internal.h"
#include "ravn/master/creator.h"
#include "ravn/master/events.h"
#include "ravn/master/storage.h"

namespace {

// Calls service Id on the master that owns `handle` (registered as `kind`).
template <EcatCallbackId Id, class... Args>
EcatResult call_on_owner(void* handle, EcatObjectStorageKind kind, Args... args) {
  const EcatResult r = EcatMasterCreatorGetContext(nullptr);
  if (ECAT_FAILED(r)) return r;
  // The lookup takes handle and kind together, and master.result() tells why it failed. The
  // reference must stay a named local so that it lasts until the service has returned.
  ravn::MasterRef master(handle, static_cast<uint32_t>(kind));
  if (!master) return master.result();
  return ravn::object_call_first<Id>(master.object(), args...);
}

}  // namespace

extern "C" {

// The master handle serves only the lookup; the service finds its module through the context it
// was attached with.
RAVN_EXPORT EcatResult EcatMasterEventHandlerCreate(void* hMaster, void* syncQueue, void** handler) {
  return call_on_owner<ECAT_CB_EH_HANDLER_CREATE>(hMaster, ECAT_STORAGE_KIND_MASTER, syncQueue, handler);
}

// The handler handle is used twice: the storage lookup finds the master with it, then the module
// checks that it knows the handler.
RAVN_EXPORT EcatResult EcatMasterEventHandlerAddFilter(void* handler, uint32_t code, uint32_t mask) {
  return call_on_owner<ECAT_CB_EH_ADD_FILTER>(handler, ECAT_STORAGE_KIND_EVENT_HANDLER, handler, code, mask);
}

// Refused while attached, since the slots are sized at attach.
RAVN_EXPORT EcatResult EcatMasterEventHandlerSetCapacity(void* handler, uint32_t count) {
  return call_on_owner<ECAT_CB_EH_SET_CAPACITY>(handler, ECAT_STORAGE_KIND_EVENT_HANDLER, handler, count);
}

RAVN_EXPORT EcatResult EcatMasterEventHandlerAttach(void* handler) {
  return call_on_owner<ECAT_CB_EH_ATTACH>(handler, ECAT_STORAGE_KIND_EVENT_HANDLER, handler);
}

// Reading clears the event-arrived flag and the status, so a later call shows only what is new.
RAVN_EXPORT EcatResult EcatMasterEventHandlerGetStatus(void* handler, uint32_t* flags, uint32_t* status) {
  return call_on_owner<ECAT_CB_EH_GET_STATUS>(handler, ECAT_STORAGE_KIND_EVENT_HANDLER, handler, flags, status);
}

RAVN_EXPORT EcatResult EcatMasterEventHandlerGetLastEvent(void* handler, tagEcatMasterEvent* event) {
  return call_on_owner<ECAT_CB_EH_GET_LAST_EVENT>(handler, ECAT_STORAGE_KIND_EVENT_HANDLER, handler,
                                                  static_cast<void*>(event));
}

// Returns the detach-pending status instead of success while delivered items are not yet
// completed.
RAVN_EXPORT EcatResult EcatMasterEventHandlerDetach(void* handler) {
  return call_on_owner<ECAT_CB_EH_DETACH>(handler, ECAT_STORAGE_KIND_EVENT_HANDLER, handler);
}

// The call holds the master, not the handler, so the service can free the handler before it
// returns.
RAVN_EXPORT EcatResult EcatMasterEventHandlerDestroy(void* handler) {
  return call_on_owner<ECAT_CB_EH_HANDLER_DESTROY>(handler, ECAT_STORAGE_KIND_EVENT_HANDLER, handler);
}

// sourceId receives the id that the provider's event codes must carry.
RAVN_EXPORT EcatResult EcatMasterEventProviderCreate(void* hMaster, void** provider, uint32_t* sourceId) {
  return call_on_owner<ECAT_CB_EH_PROVIDER_CREATE>(hMaster, ECAT_STORAGE_KIND_MASTER, provider, sourceId);
}

RAVN_EXPORT EcatResult EcatMasterEventProviderDestroy(void* provider) {
  return call_on_owner<ECAT_CB_EH_PROVIDER_DESTROY>(provider, ECAT_STORAGE_KIND_EVENT_PROVIDER, provider);
}

// The source part of the code must equal the provider's id, or the call fails with
// ECAT_E_INVALIDARG.
RAVN_EXPORT EcatResult EcatMasterEventProviderGenerateEvent(void* provider, uint32_t code, uint32_t param1,
                                                            uint32_t param2, uint32_t param3) {
  return call_on_owner<ECAT_CB_EH_PROVIDER_GENERATE>(provider, ECAT_STORAGE_KIND_EVENT_PROVIDER, provider, code,
                                                     param1, param2, param3);
}

}  // extern "C"
