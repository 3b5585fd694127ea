// The card API as a module of the framework: its per-master record lives from
// the master's creation to its destruction.
#include "api/api_record.h"

#include <new>

#include "ravn/master/error.h"
#include "ravn/master/object.h"

namespace ravn::api {

namespace {

EcatResult on_destroy(void* context) {
  auto* object = static_cast<tagEcatObject*>(context);
  ravn::object_detach<ECAT_CB_MASTER_DESTROY>(object, on_destroy, object);
  void* taken = nullptr;
  if (EcatObjectTakeModuleData(object, ECAT_MODULE_API, &taken) != ECAT_S_OK || taken == nullptr) return ECAT_S_OK;
  auto* record = static_cast<MasterRecord*>(taken);
  // A recording or card file must not outlive its master.
  for (tagEcatDriverFile* file : record->files)
    if (file != nullptr) EcatDriverFileClose(file);
  delete record;
  return ECAT_S_OK;
}

EcatResult on_master_create(void* /*creator*/, tagEcatObject* object) {
  auto* record = new (std::nothrow) MasterRecord;
  if (record == nullptr) return ECAT_E_OUTOFMEMORY;
  if (EcatObjectSetModuleData(object, ECAT_MODULE_API, record) != ECAT_S_OK) {
    delete record;
    return ECAT_E_OUTOFMEMORY;
  }
  if (ravn::object_attach<ECAT_CB_MASTER_DESTROY>(object, on_destroy, object) != ECAT_S_OK) {
    void* taken = nullptr;
    EcatObjectTakeModuleData(object, ECAT_MODULE_API, &taken);
    delete record;
    return ECAT_E_FAIL;
  }
  return ECAT_S_OK;
}

}  // namespace

MasterRecord* record_of(tagEcatMaster* master) {
  MasterRecord* record = nullptr;
  if (master == nullptr || master->object == nullptr) return nullptr;
  return ravn::object_module_data(master->object, ECAT_MODULE_API, &record) == ECAT_S_OK ? record : nullptr;
}

}  // namespace ravn::api

extern "C" RAVN_EXPORT EcatResult EcatApiModuleAttach(void* /*argument*/, tagEcatObject* creator) {
  ravn::object_attach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, ravn::api::on_master_create, creator);
  return ECAT_S_OK;
}
