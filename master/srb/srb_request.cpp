// The SRB request processor: serves the registry's operations to the clients
// of a service channel. The request record is also the reply.
//
// A client may change only the masters it registered itself: masters of
// other clients and of the library (channel id 0) are refused, except for
// the read-only requests (list, get property).
#include "srb/srb_request.h"

#include <cstring>

#include "ravn/master/error.h"

namespace {

constexpr uint32_t kMaxMasters = 64;

// The texts come from the client and need not be terminated. The registry's strlen and strcmp
// would run past the field, so a NUL must lie within its SRB_REQUEST_TEXT_SIZE bytes.
bool fits(const char* text) { return std::memchr(text, '\0', SRB_REQUEST_TEXT_SIZE) != nullptr; }

// The reply overwrites the command in the same record, so the request must have been read
// completely before this is called.
void fail(SRBRequest* request, EcatResult code) {
  request->command = SRB_REPLY_FAILED;
  request->u.code = code;
}

void done(SRBRequest* request, EcatResult r) {
  if (ECAT_FAILED(r))
    fail(request, r);
  else
    request->command = SRB_REPLY_DONE;
}

// A check that fails counts as not alive, just like a clear flag.
bool alive(tagEcatServiceChannel* service, uint32_t clientId) {
  uint8_t a = 0;
  return EcatServiceChannelCheckClientIsAlive(service, clientId, &a) == ECAT_S_OK && a != 0;
}

// Registered masters and how many came from channel clients.
uint32_t masters(SRBManagerInfo* registry, void** list, uint32_t* fromClients) {
  uint32_t count = kMaxMasters;
  if (ECAT_FAILED(SRBManagerInfoGetMastersList(registry, list, &count))) count = 0;
  if (fromClients != nullptr) {
    *fromClients = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t id = 0;
      // Every registry call locks by itself, so a master can vanish between the list and this
      // lookup. The lookup then fails and the master is not counted.
      if (SRBManagerInfoGetChannelId(registry, list[i], &id) == ECAT_S_OK && id != 0) ++*fromClients;
    }
  }
  return count;
}

// Works on a copied list of handles, so unregistering does not disturb the loop. Masters with id 0
// belong to the library, have no client to ask about and are left alone.
void remove_dead(tagEcatServiceChannel* service, SRBManagerInfo* registry) {
  void* list[kMaxMasters];
  const uint32_t count = masters(registry, list, nullptr);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    if (SRBManagerInfoGetChannelId(registry, list[i], &id) == ECAT_S_OK && id != 0 && !alive(service, id))
      SRBManagerInfoUnregMaster(registry, list[i]);
  }
}

EcatResult register_master(tagEcatServiceChannel* service, SRBManagerInfo* registry, void* master, uint32_t clientId,
                           uint32_t limit) {
  void* list[kMaxMasters];
  uint32_t fromClients = 0;
  masters(registry, list, &fromClients);
  // Dead clients are cleared out only when the limit is reached. With a limit of 2 and two client
  // masters, one of them from a dead client, the sweep leaves 1 and the registration goes ahead. A
  // limit of 0 refuses every registration.
  if (fromClients >= limit) {
    remove_dead(service, registry);
    masters(registry, list, &fromClients);
    if (fromClients >= limit) return ECAT_E_BUSY;
  }
  return SRBManagerInfoRegMaster(registry, master, clientId);
}

EcatResult bind(tagEcatServiceChannel* service, SRBManagerInfo* registry, void* master, const char* name) {
  void* owner = nullptr;
  EcatResult r = SRBManagerInfoBindResource(registry, master, name, &owner);
  uint32_t id = 0;
  // A held name is taken over only from another master whose client is dead. Unregistering that
  // owner drops all its resources, not just this one, and the bind is then tried once more;
  // whatever the second try gives is the answer. A library master, id 0, is never displaced.
  if (r == ECAT_E_BUSY && owner != nullptr && owner != master &&
      SRBManagerInfoGetChannelId(registry, owner, &id) == ECAT_S_OK && id != 0 && !alive(service, id)) {
    SRBManagerInfoUnregMaster(registry, owner);
    r = SRBManagerInfoBindResource(registry, master, name, nullptr);
  }
  return r;
}

void list(tagEcatServiceChannel* service, SRBManagerInfo* registry, SRBRequest* request) {
  // Sweeping first keeps masters of clients that have gone out of the reply.
  remove_dead(service, registry);
  void* handles[kMaxMasters];
  const uint32_t count = masters(registry, handles, nullptr);
  if (count > SRB_REQUEST_MAX_HANDLES) return fail(request, ECAT_E_INVALIDARG);
  request->command = SRB_REPLY_LIST;
  request->u.list.count = count;
  for (uint32_t i = 0; i < count; ++i) request->u.list.handles[i] = reinterpret_cast<uintptr_t>(handles[i]);
}

}  // namespace

// The result tells only whether the record was an SRB request: ECAT_S_NO_MORE_ITEMS leaves it
// unchanged, while ECAT_S_OK means it now holds a reply, which may itself be a failure.
EcatResult SRBManagerMainProc(tagEcatServiceChannel* service, SRBManagerInfo* registry, uint8_t tag,
                              SRBRequest* request) {
  if (request == nullptr) return ECAT_S_NO_MORE_ITEMS;
  const uint32_t command = request->command;
  switch (command) {
    case SRB_REQUEST_REGISTER:
    case SRB_REQUEST_SET_PROPERTY:
    case SRB_REQUEST_BIND:
    case SRB_REQUEST_RELEASE:
    case SRB_REQUEST_DELETE_PROPERTY:
    case SRB_REQUEST_UNREGISTER:
    case SRB_REQUEST_LIST:
    case SRB_REQUEST_GET_PROPERTY:
      break;
    default:
      return ECAT_S_NO_MORE_ITEMS;
  }
  void* master = reinterpret_cast<void*>(static_cast<uintptr_t>(request->master));
  // These commands carry a name, and set and get carry a value field too. They are checked here,
  // before any text reaches the registry.
  const bool named =
      command != SRB_REQUEST_REGISTER && command != SRB_REQUEST_UNREGISTER && command != SRB_REQUEST_LIST;
  if (named &&
      (!fits(request->u.text.name) || ((command == SRB_REQUEST_SET_PROPERTY || command == SRB_REQUEST_GET_PROPERTY) &&
                                       !fits(request->u.text.value)))) {
    fail(request, ECAT_E_FAIL);
    return ECAT_S_OK;
  }
  // List and get property are answered before the ownership check, which makes them open to every
  // client.
  if (command == SRB_REQUEST_LIST) {
    list(service, registry, request);
    return ECAT_S_OK;
  }
  if (command == SRB_REQUEST_GET_PROPERTY) {
    char value[SRB_REQUEST_TEXT_SIZE];
    const EcatResult r = SRBManagerInfoGetProperty(registry, master, request->u.text.name, value, sizeof value);
    if (ECAT_FAILED(r)) {
      fail(request, r);
    } else {
      request->command = SRB_REPLY_VALUE;
      std::memcpy(request->u.text.value, value, sizeof value);
    }
    return ECAT_S_OK;
  }
  uint32_t clientId = 0;
  // The client is identified by the channel from the tag, not by anything written in the request.
  EcatResult r = EcatServiceChannelGetClientId(service, tag, &clientId);
  if (ECAT_FAILED(r)) {
    fail(request, r);
    return ECAT_S_OK;
  }
  if (command == SRB_REQUEST_REGISTER) {
    done(request, register_master(service, registry, master, clientId, request->u.limit));
    return ECAT_S_OK;
  }
  // Changes only to the requester's own masters.
  uint32_t owner = 0;
  r = SRBManagerInfoGetChannelId(registry, master, &owner);
  // An unknown master and one of another client get the same answer.
  if (ECAT_FAILED(r) || owner != clientId) {
    fail(request, ECAT_E_FAIL);
    return ECAT_S_OK;
  }
  const char* name = request->u.text.name;
  switch (command) {
    case SRB_REQUEST_SET_PROPERTY:
      r = SRBManagerInfoSetProperty(registry, master, name, request->u.text.value);
      break;
    case SRB_REQUEST_BIND:
      r = bind(service, registry, master, name);
      break;
    case SRB_REQUEST_RELEASE:
      r = SRBManagerInfoUnbindResource(registry, master, name);
      break;
    case SRB_REQUEST_DELETE_PROPERTY:
      r = SRBManagerInfoDeleteProperty(registry, master, name);
      break;
    // Only SRB_REQUEST_UNREGISTER gets here: register, list and get property have returned above,
    // and unknown commands were turned away at the start.
    default:
      r = SRBManagerInfoUnregMaster(registry, master);
      break;
  }
  // Written last, because name and value still point into the record that this turns into the
  // reply.
  done(request, r);
  return ECAT_S_OK;
}
