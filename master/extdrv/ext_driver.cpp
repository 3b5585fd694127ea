// The external driver module: gives every master the ids 0x90000-0x90003
// (initialise, free, start, stop a slave's external driver) and the INI keys
// that name each known driver's module file.
#include <cstring>
#include <new>

#include "extdrv/extdrv_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/ini.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"
#include "master/master_lifecycle.h"

namespace {

// Registration walks this table forwards and EcatExtDriverDestroy walks it backwards from a
// literal index 3, so a change in the number of ids must be carried over to that loop.
constexpr EcatCallbackId kIds[] = {ECAT_CB_EXTDRV_INIT, ECAT_CB_EXTDRV_FREE, ECAT_CB_EXTDRV_START, ECAT_CB_EXTDRV_STOP};

tagEcatMaster* master_of(tagEcatExtDriver* record) {
  // Starting from null makes a lookup that stores nothing come back as null, which on_init and
  // release_gateways test for.
  tagEcatMaster* master = nullptr;
  ravn::object_module_data(record->master, ECAT_MODULE_MASTER, &master);
  return master;
}

EcatResult on_init(void* context, uint16_t slave) {
  auto* record = static_cast<tagEcatExtDriver*>(context);
  tagEcatMaster* master = master_of(record);
  const char* path = nullptr;
  // The range test has to come before the array access. When any of these tests fails, path stays
  // null and the request is still passed on, so the gateway call decides the result.
  if (master != nullptr && slave < master->slaveCount && master->slaves[slave]->driverName != nullptr) {
    const char* name = master->slaves[slave]->driverName;
    if (std::strcmp(name, ECAT_EXTDRV_CAN_INTERFACE) == 0) path = record->canInterfacePath;
    if (std::strcmp(name, ECAT_EXTDRV_CAN_GATEWAY) == 0) path = record->canGatewayPath;
    // An unset key leaves the module to be loaded by its driver name.
    if (path != nullptr && path[0] == '\0') path = nullptr;
  }
  return EcatExternalGatewayInit(master, slave, path);
}

EcatResult on_free(void* context) {
  return EcatExternalGatewayFree(master_of(static_cast<tagEcatExtDriver*>(context)));
}

EcatResult on_start(void* context, uint16_t slave) {
  return EcatExternalGatewayStart(master_of(static_cast<tagEcatExtDriver*>(context)), slave);
}

EcatResult on_stop(void* context, uint16_t slave) {
  return EcatExternalGatewayStop(master_of(static_cast<tagEcatExtDriver*>(context)), slave);
}

// ---- per master ----------------------------------------------------------------

EcatResult on_ini_bind(void* context) {
  auto* record = static_cast<tagEcatExtDriver*>(context);
  // The handler removes itself before doing anything else, so each attachment made by on_configure
  // binds the keys once, even when attaching a key fails below.
  ravn::object_detach<ECAT_CB_INI_BIND>(record->master, on_ini_bind, record);
  // The keys are given the record's own path buffers together with their size; on_init later reads
  // the same buffers, where an empty string counts as unset.
  EcatResult r = ravn::object_call_first<ECAT_CB_INI_ATTACH>(record->master, nullptr, ECAT_EXTDRV_CAN_INTERFACE,
                                                             static_cast<uint32_t>(ECAT_INI_VAR_STRING),
                                                             record->canInterfacePath, ECAT_EXTDRV_PATH_SIZE);
  if (ECAT_FAILED(r)) return r;
  return ravn::object_call_first<ECAT_CB_INI_ATTACH>(record->master, nullptr, ECAT_EXTDRV_CAN_GATEWAY,
                                                     static_cast<uint32_t>(ECAT_INI_VAR_STRING), record->canGatewayPath,
                                                     ECAT_EXTDRV_PATH_SIZE);
}

EcatResult on_configure(void* context) {
  auto* record = static_cast<tagEcatExtDriver*>(context);
  // Nothing is bound to the INI yet: configuring only arms on_ini_bind, which does the work when
  // the bind callback is raised.
  return ravn::object_attach<ECAT_CB_INI_BIND>(record->master, on_ini_bind, record);
}

// What the teardown needs: the master's record is taken out of its object
// before the teardown runs.
struct Wiring {
  tagEcatExtDriver* record;
  tagEcatMaster* master;
};

// A master going away lets its modules go: running gateways are stopped and
// every module is freed and unloaded, as the master's own stop would.
void release_gateways(tagEcatMaster* master) {
  if (master == nullptr) return;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* s = master->slaves[i];
    // Slaves without a loaded module or with a gateway that isn't running need no stop. With three
    // slaves of which only slave 1 runs, the loop makes one stop call, for index 1.
    if (s == nullptr || s->gatewayModule == nullptr || ravn::master::load(s->gatewayRunning) == 0) continue;
    EcatExternalGatewayStop(master, i);
    // The flag is cleared whatever the stop returned, so a later pass doesn't stop the same
    // gateway again.
    ravn::master::store(s->gatewayRunning, 0);
  }
  // This single call covers the whole master and sits outside the loop, so modules that were
  // initialised but never started are freed too.
  EcatExternalGatewayFree(master);
}

EcatResult on_master_destroy(void* context) {
  auto* wiring = static_cast<Wiring*>(context);
  // Copied out because wiring is deleted before the record is destroyed.
  tagEcatExtDriver* record = wiring->record;
  ravn::object_detach<ECAT_CB_MASTER_DESTROY>(record->master, on_master_destroy, wiring);
  ravn::object_detach<ECAT_CB_MASTER_CONFIGURE>(record->master, on_configure, record);
  // The bind handler is attached only between a configure and the bind that follows, so this
  // detach often finds nothing to remove.
  ravn::object_detach<ECAT_CB_INI_BIND>(record->master, on_ini_bind, record);
  // Gateways go while the record still exists; destroying it first would remove the external
  // driver callbacks and free the path buffers beforehand.
  release_gateways(wiring->master);
  delete wiring;
  return EcatExtDriverDestroy(record);
}

EcatResult on_master_create(void* /*context*/, tagEcatObject* master) {
  tagEcatExtDriver* record = nullptr;
  const EcatResult r = EcatExtDriverCreate(master, &record);
  if (ECAT_FAILED(r)) return r;
  // The master pointer is looked up now and kept, because it can't be fetched through the object
  // any more at teardown.
  auto* wiring = new (std::nothrow) Wiring{record, master_of(record)};
  if (wiring == nullptr) {
    EcatExtDriverDestroy(record);
    return ECAT_E_OUTOFMEMORY;
  }
  if (ravn::object_attach<ECAT_CB_MASTER_DESTROY>(master, on_master_destroy, wiring) != ECAT_S_OK ||
      ravn::object_attach<ECAT_CB_MASTER_CONFIGURE>(master, on_configure, record) != ECAT_S_OK) {
    // Serves as the rollback as well: it detaches whatever was attached, then frees both wiring
    // and record, so neither may be touched afterwards.
    on_master_destroy(wiring);
    return ECAT_E_OUTOFMEMORY;
  }
  return ECAT_S_OK;
}

EcatResult on_module_stop(void* context) {
  auto* creator = static_cast<tagEcatObject*>(context);
  // Only the creation of further records ends here. Masters that already have one keep it until
  // their own destroy callback runs.
  ravn::object_detach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, on_master_create, creator);
  ravn::object_detach<ECAT_CB_CREATOR_STOP>(creator, on_module_stop, creator);
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

EcatResult EcatExtDriverCreate(tagEcatObject* master, tagEcatExtDriver** out) {
  if (out == nullptr) return ECAT_E_INVALIDPOINTER;
  *out = nullptr;
  auto* record = static_cast<tagEcatExtDriver*>(EcatMallocEx(sizeof(tagEcatExtDriver)));
  if (record == nullptr) return ECAT_E_OUTOFMEMORY;
  *record = {};
  // Set before the first registration, since EcatExtDriverDestroy finds the object to undo things
  // on through this field. A null master is accepted and gives a record with no registrations.
  record->master = master;
  if (master != nullptr) {
    EcatResult r = EcatObjectSetModuleData(master, ECAT_MODULE_EXT_DRIVER, record);
    // Every step from here on runs only while r is still ECAT_S_OK, so the first failure skips the
    // rest and its code is the one returned.
    for (EcatCallbackId id : kIds)
      if (r == ECAT_S_OK) r = EcatObjectRegCallback(master, id);
    if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_EXTDRV_INIT>(master, on_init, record);
    if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_EXTDRV_FREE>(master, on_free, record);
    if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_EXTDRV_START>(master, on_start, record);
    if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_EXTDRV_STOP>(master, on_stop, record);
    if (r != ECAT_S_OK) {
      // Destroy undoes a partial set-up, and *out is still null at this point, so the caller never
      // receives the freed record.
      EcatExtDriverDestroy(record);
      return r;
    }
  }
  *out = record;
  return ECAT_S_OK;
}

EcatResult EcatExtDriverDestroy(tagEcatExtDriver* record) {
  if (record == nullptr) return ECAT_S_OK;
  if (tagEcatObject* master = record->master) {
    // Undoes the set-up in reverse: handlers first, then the callback ids they hang on, then the
    // module data.
    ravn::object_detach<ECAT_CB_EXTDRV_STOP>(master, on_stop, record);
    ravn::object_detach<ECAT_CB_EXTDRV_START>(master, on_start, record);
    ravn::object_detach<ECAT_CB_EXTDRV_FREE>(master, on_free, record);
    ravn::object_detach<ECAT_CB_EXTDRV_INIT>(master, on_init, record);
    for (int i = 3; i >= 0; --i) EcatObjectUnregCallback(master, kIds[i]);
    void* data = nullptr;
    // The module data is taken out only if it is this very record; an entry belonging to another
    // record stays where it is.
    if (EcatObjectGetModuleData(master, ECAT_MODULE_EXT_DRIVER, &data) == ECAT_S_OK && data == record)
      EcatObjectTakeModuleData(master, ECAT_MODULE_EXT_DRIVER, &data);
  }
  // Pairs with EcatMallocEx and runs no destructor, so the record type must not gain members that
  // need one.
  EcatFreeEx(record);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatExtDriverModuleAttach(void* /*argument*/, tagEcatObject* creator) {
  // The creator doubles as the context, which on_module_stop casts back and passes again to detach
  // both handlers.
  EcatResult r = ravn::object_attach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, on_master_create, creator);
  if (r == ECAT_S_OK) r = ravn::object_attach<ECAT_CB_CREATOR_STOP>(creator, on_module_stop, creator);
  return r;
}

}  // extern "C"
