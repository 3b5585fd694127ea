// Master objects: a framework object per master with its tagEcatMaster as
// module data 3. The object's address is the master's handle.
#include <cstring>
#include <iterator>

#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/master_start.h"
#include "ravn/master/params.h"

namespace {

// Creates and destroys the framework object that stands for a master and ties a tagEcatMaster
// record to it. Creation registers the callback ids below, makes the record, stores it as module
// data and only then fills in names, folders and parameters. Destruction takes the record out,
// stops the threads, raises the two destroy events and then frees in turn. The ids must stay
// registered until both events have been raised.
constexpr EcatCallbackId kMasterIds[] = {ECAT_CB_MASTER_CREATED_1, ECAT_CB_MASTER_CREATED_2,
                                         ECAT_CB_MASTER_CONFIGURE, ECAT_CB_MASTER_DESTROYING,
                                         ECAT_CB_MASTER_DESTROY};

void unregister_ids(tagEcatObject* object, size_t count) {
  for (size_t i = 0; i < count; ++i) EcatObjectUnregCallback(object, kMasterIds[i]);
}

void copy_text(char (&to)[256], const char* from) {
  std::memset(to, 0, sizeof(to));
  // At most 255 characters are copied and the zeroed last byte ends the text, so a 300-character
  // name is cut to its first 255. A null source gives an empty text.
  if (from != nullptr) std::strncpy(to, from, sizeof(to) - 1);
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatMasterObjectCreate(tagEcatObject* creator, const char* configName,
                                              tagEcatIniParams* params, const char* defaultFolder,
                                              const char* shareName, tagEcatObject** master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  *master = nullptr;
  tagEcatObject* object = nullptr;
  EcatResult r = EcatObjectCreate(creator, nullptr, &object);
  if (r != ECAT_S_OK) return r;
  size_t registered = 0;
  // After the loop the counter holds the number of ids that succeeded. If the third registration
  // fails it is 2, and unregister_ids undoes exactly the first two.
  for (; registered < std::size(kMasterIds); ++registered) {
    r = EcatObjectRegCallback(object, kMasterIds[registered]);
    if (r != ECAT_S_OK) break;
  }
  if (r != ECAT_S_OK) {
    // No record yet, so the object goes by hand rather than through destroy.
    unregister_ids(object, registered);
    EcatObjectDestroy(object);
    return r;
  }
  tagEcatMaster* record = EcatMasterCreate(nullptr);
  if (record == nullptr) {
    unregister_ids(object, registered);
    EcatObjectDestroy(object);
    return ECAT_E_FAIL;
  }
  r = EcatObjectSetModuleData(object, ECAT_MODULE_MASTER, record);
  if (r != ECAT_S_OK) {
    EcatMasterDestroy(record);
    unregister_ids(object, registered);
    EcatObjectDestroy(object);
    return r;
  }
  record->object = object;
  copy_text(record->configName,
            configName != nullptr && *configName != '\0' ? configName : ECAT_MASTER_DEFAULT_CONFIG_NAME);
  // The record keeps this pointer itself, while the texts around it are copied into its own
  // buffers.
  record->params = params;
  copy_text(record->DefaultFolder, defaultFolder);
  copy_text(record->ShareName, shareName);
  *master = object;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterObjectDestroy(tagEcatObject* master) {
  void* data = nullptr;
  const EcatResult r = EcatObjectTakeModuleData(master, ECAT_MODULE_MASTER, &data);
  if (r != ECAT_S_OK) return r;
  // The master's threads raise events and call the modules: they stop
  // before the modules tear down their per-master records.
  EcatMasterStop(static_cast<tagEcatMaster*>(data));
  ravn::object_raise<ECAT_CB_MASTER_DESTROYING>(master);
  ravn::object_raise<ECAT_CB_MASTER_DESTROY>(master);
  unregister_ids(master, std::size(kMasterIds));
  EcatMasterDestroy(static_cast<tagEcatMaster*>(data));
  // The object goes last: destroying the record still calls the storage callback through
  // record->object.
  EcatObjectDestroy(master);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterObjectGetConfigName(tagEcatObject* master, char* buffer, uint32_t size) {
  tagEcatMaster* record = nullptr;
  const EcatResult r = ravn::object_module_data(master, ECAT_MODULE_MASTER, &record);
  if (r != ECAT_S_OK) return r;
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  // The ending zero counts towards the size: a three-letter name needs 4 bytes, and a size of 3
  // fails with the buffer untouched.
  const size_t needed = strnlen(record->configName, sizeof(record->configName)) + 1;
  if (needed > size) return ECAT_E_FAIL;
  std::memcpy(buffer, record->configName, needed);
  return ECAT_S_OK;
}

}  // extern "C"
