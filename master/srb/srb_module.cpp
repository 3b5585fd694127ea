// The SRB module: registers every master in the SRB registry with its
// configuration and library names, serves the bind and release ids of each
// master object, and unregisters the master (releasing what it holds) when it
// is destroyed.
#include <cstring>
#include <new>

#include "ravn/master/error.h"
#include "ravn/master/ini.h"
#include "ravn/master/master.h"
#include "srb/srb.h"
#include "srb/srb_internal.h"

namespace ravn::srb {
namespace {

constexpr uint32_t kLibraryNameSize = 256;

// One per creator object. It owns the holder, and the PerMaster records point back to it, so it
// must outlive the handlers that use them.
struct Module {
  tagEcatObject* creator;
  EcatMasterSRB* holder;
};

// The context shared by all handlers of one master. It is allocated in on_master_create and
// deleted by unwire; the module is only borrowed.
struct PerMaster {
  tagEcatObject* master;
  char libraryName[kLibraryNameSize];
  Module* module;
};

EcatResult on_bind(void* context, const char* resource) {
  auto* p = static_cast<PerMaster*>(context);
  // Whatever the reason, the raiser learns only that it cannot have it.
  return ECAT_FAILED(EcatMasterSRBBind(p->module->holder, p->master, resource)) ? ECAT_E_BUSY : ECAT_S_OK;
}

// Unlike on_bind, this passes the registry's error through, for example ECAT_E_FAIL when this
// master does not hold the resource.
EcatResult on_release(void* context, const char* resource) {
  auto* p = static_cast<PerMaster*>(context);
  return EcatMasterSRBUnBind(p->module->holder, p->master, resource);
}

// Runs once: it detaches itself, then records the library name. An empty libraryName falls back to
// "libravn.so".
EcatResult on_ini_parsed(void* context) {
  auto* p = static_cast<PerMaster*>(context);
  ravn::object_detach<ECAT_CB_INI_PARSED>(p->master, on_ini_parsed, p);
  const char* name = p->libraryName[0] != '\0' ? p->libraryName : SRB_DEFAULT_MASTER_LIBRARY;
  EcatMasterSRBSetProperty(p->module->holder, p->master, SRB_PROPERTY_MASTER_LIBRARY, name);
  return ECAT_S_OK;
}

// Also runs once. It hands libraryName over as the destination of the "MasterLibraryName" variable
// and attaches on_ini_parsed only when that worked, so after a failure MASTER_LIBRARY is not set
// from here.
EcatResult on_ini_bind(void* context) {
  auto* p = static_cast<PerMaster*>(context);
  ravn::object_detach<ECAT_CB_INI_BIND>(p->master, on_ini_bind, p);
  const EcatResult r = ravn::object_call_first<ECAT_CB_INI_ATTACH>(
      p->master, nullptr, "MasterLibraryName", static_cast<uint32_t>(ECAT_INI_VAR_STRING), p->libraryName,
      kLibraryNameSize);
  if (ECAT_FAILED(r)) return r;
  return ravn::object_attach<ECAT_CB_INI_PARSED>(p->master, on_ini_parsed, p);
}

EcatResult on_master_destroy(void* context);

// Undoes every step of a master's registration; a step never taken is a no-op.
void unwire(PerMaster* p) {
  tagEcatObject* o = p->master;
  // Unregistering first drops the master's record, and with it every resource it still holds, so
  // other masters can bind them again.
  EcatMasterSRBUnregister(p->module->holder, o);
  ravn::object_detach<ECAT_CB_MASTER_DESTROY>(o, on_master_destroy, p);
  ravn::object_detach<ECAT_CB_INI_BIND>(o, on_ini_bind, p);
  ravn::object_detach<ECAT_CB_INI_PARSED>(o, on_ini_parsed, p);
  ravn::object_detach<ECAT_CB_SRB_BIND>(o, on_bind, p);
  ravn::object_detach<ECAT_CB_SRB_RELEASE>(o, on_release, p);
  EcatObjectUnregCallback(o, ECAT_CB_SRB_BIND);
  EcatObjectUnregCallback(o, ECAT_CB_SRB_RELEASE);
  // Must come last: the detach calls above name their handler by function and by this pointer as
  // context.
  delete p;
}

EcatResult on_master_destroy(void* context) {
  unwire(static_cast<PerMaster*>(context));
  return ECAT_S_OK;
}

// Each step runs only if all earlier ones returned exactly ECAT_S_OK, so an informational result
// stops the chain too. Nothing is undone here; the caller passes a partly wired master to unwire.
// Both SRB ids are registered on the object before their handlers are attached.
EcatResult wire(PerMaster* p, const tagEcatMaster* record) {
  tagEcatObject* o = p->master;
  EcatMasterSRB* holder = p->module->holder;
  EcatResult r = EcatMasterSRBRegister(holder, o);
  if (r == ECAT_S_OK) r = EcatMasterSRBSetProperty(holder, o, SRB_PROPERTY_MASTER_CONFIG, record->configName);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_MASTER_DESTROY>(o, on_master_destroy, p);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_INI_BIND>(o, on_ini_bind, p);
  if (r == ECAT_S_OK) r = EcatObjectRegCallback(o, ECAT_CB_SRB_BIND);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_SRB_BIND>(o, on_bind, p);
  if (r == ECAT_S_OK) r = EcatObjectRegCallback(o, ECAT_CB_SRB_RELEASE);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_SRB_RELEASE>(o, on_release, p);
  return r;
}

EcatResult on_master_create(void* context, tagEcatObject* master) {
  // The empty braces zero libraryName, which on_ini_parsed reads as "no name configured".
  auto* p = new (std::nothrow) PerMaster{master, {}, static_cast<Module*>(context)};
  if (p == nullptr) return ECAT_E_OUTOFMEMORY;
  tagEcatMaster* record = nullptr;
  const EcatResult r = ravn::object_module_data(master, ECAT_MODULE_MASTER, &record);
  if (r != ECAT_S_OK) {
    // Nothing is wired yet, so deleting the record is enough; from wire() on, unwire has to do it.
    delete p;
    return r;
  }
  if (wire(p, record) != ECAT_S_OK) {
    unwire(p);
    return ECAT_E_BUSY;
  }
  return ECAT_S_OK;
}

EcatResult on_module_stop(void* context);

// Serves both the normal stop and a start that failed halfway, where the holder may still be NULL.
// The handlers are detached before the module is freed, since they carry it as their context.
void free_module(Module* m) {
  ravn::object_detach<ECAT_CB_CREATOR_MASTER_CREATE>(m->creator, on_master_create, m);
  ravn::object_detach<ECAT_CB_CREATOR_STOP>(m->creator, on_module_stop, m);
  EcatMasterSRBDestroy(m->holder);
  delete m;
}

EcatResult on_module_stop(void* context) {
  free_module(static_cast<Module*>(context));
  return ECAT_S_OK;
}

EcatResult on_module_start(void* context) {
  auto* creator = static_cast<tagEcatObject*>(context);
  auto* m = new (std::nothrow) Module{creator, nullptr};
  if (m == nullptr) return ECAT_E_OUTOFMEMORY;
  // The holder is stored in the module before any handler is attached, so on_master_create finds a
  // registry from its first call.
  if (ECAT_FAILED(EcatMasterSRBCreate(&m->holder))) {
    free_module(m);
    return ECAT_E_OUTOFMEMORY;
  }
  if (ravn::object_attach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, on_master_create, m) != ECAT_S_OK ||
      ravn::object_attach<ECAT_CB_CREATOR_STOP>(creator, on_module_stop, m) != ECAT_S_OK) {
    free_module(m);
    return ECAT_E_MODULE_INIT;
  }
  return ECAT_S_OK;
}

}  // namespace

// Finds the module without a global: among the creator's master-create handlers, the one whose
// function is on_master_create was attached by on_module_start with its Module as context. After
// free_module has detached it, the search ends with NULL.
EcatMasterSRB* module_holder(tagEcatObject* creator) {
  const auto start = reinterpret_cast<EcatObjectHandlerFn>(&on_master_create);
  for (tagEcatObjectHandler* h = ravn::object_first_handler(creator, ECAT_CB_CREATOR_MASTER_CREATE); h != nullptr;
       h = h->next)
    if (h->fn == start) return static_cast<Module*>(h->context)->holder;
  return nullptr;
}

}  // namespace ravn::srb

extern "C" RAVN_EXPORT EcatResult EcatMasterSRBModuleAttach(void* /*argument*/, tagEcatObject* creator) {
  // The creator is passed as the context as well, because on_module_start gets the creator from
  // its context only.
  ravn::object_attach<ECAT_CB_CREATOR_START>(creator, ravn::srb::on_module_start, creator);
  return ECAT_S_OK;
}
