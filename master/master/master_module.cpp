// The master module: a master's own INI section may override the folders it
// inherits from the global parameters.
#include "ravn/master/error.h"
#include "ravn/master/ini.h"
#include "ravn/master/master.h"

namespace {

// Lets each master's INI section replace the folders held in its tagEcatMaster.
// EcatMasterModuleAttach hooks on_master_create to the creator, and that handler hooks the
// configure and destroy handlers to the new master. Configuring attaches on_bind and on_parsed,
// which take themselves off when they run, so a later configure attaches them afresh. Past
// creation, the handlers receive the tagEcatMaster as their context pointer.
EcatResult on_bind(void* context);
EcatResult on_parsed(void* context);

EcatResult bind_folder(tagEcatMaster* master, const char* key, char (&folder)[256]) {
  // The record's own buffer is handed over together with its size. The parameter has to stay an
  // array reference: with a plain pointer, sizeof would give the pointer's size instead of 256.
  return ravn::object_call_first<ECAT_CB_INI_ATTACH>(master->object, nullptr, key,
                                                     static_cast<uint32_t>(ECAT_INI_VAR_STRING), folder,
                                                     static_cast<uint32_t>(sizeof(folder)));
}

EcatResult on_bind(void* context) {
  auto* master = static_cast<tagEcatMaster*>(context);
  ravn::object_detach<ECAT_CB_INI_BIND>(master->object, on_bind, master);
  // Keys the section leaves out keep the inherited folders.
  bind_folder(master, "DefaultFolder", master->DefaultFolder);
  bind_folder(master, "ShareName", master->ShareName);
  return ECAT_S_OK;
}

EcatResult on_parsed(void* context) {
  auto* master = static_cast<tagEcatMaster*>(context);
  ravn::object_detach<ECAT_CB_INI_PARSED>(master->object, on_parsed, master);
  return ECAT_S_OK;
}

EcatResult on_configure(void* context) {
  auto* master = static_cast<tagEcatMaster*>(context);
  // If either attach fails, both handlers are taken off and the configure fails, so a master does
  // not go on with only one of them.
  if (ravn::object_attach<ECAT_CB_INI_BIND>(master->object, on_bind, master) != ECAT_S_OK ||
      ravn::object_attach<ECAT_CB_INI_PARSED>(master->object, on_parsed, master) != ECAT_S_OK) {
    ravn::object_detach<ECAT_CB_INI_BIND>(master->object, on_bind, master);
    ravn::object_detach<ECAT_CB_INI_PARSED>(master->object, on_parsed, master);
    return ECAT_E_FAIL;
  }
  return ECAT_S_OK;
}

EcatResult on_destroy(void* context);

EcatResult on_destroy(void* context) {
  auto* master = static_cast<tagEcatMaster*>(context);
  ravn::object_detach<ECAT_CB_MASTER_DESTROY>(master->object, on_destroy, master);
  ravn::object_detach<ECAT_CB_MASTER_CONFIGURE>(master->object, on_configure, master);
  return ECAT_S_OK;
}

EcatResult on_master_create(void* /*creator*/, tagEcatObject* object) {
  tagEcatMaster* master = nullptr;
  const EcatResult r = ravn::object_module_data(object, ECAT_MODULE_MASTER, &master);
  // The record must already be module data of the object, because it becomes the context of both
  // handlers below. An error here returns before anything is attached.
  if (r != ECAT_S_OK) return r;
  if (ravn::object_attach<ECAT_CB_MASTER_CONFIGURE>(object, on_configure, master) != ECAT_S_OK ||
      ravn::object_attach<ECAT_CB_MASTER_DESTROY>(object, on_destroy, master) != ECAT_S_OK) {
    ravn::object_detach<ECAT_CB_MASTER_CONFIGURE>(object, on_configure, master);
    ravn::object_detach<ECAT_CB_MASTER_DESTROY>(object, on_destroy, master);
    return ECAT_E_FAIL;
  }
  return ECAT_S_OK;
}

}  // namespace

extern "C" RAVN_EXPORT EcatResult EcatMasterModuleAttach(void* /*argument*/, tagEcatObject* creator) {
  ravn::object_attach<ECAT_CB_CREATOR_MASTER_CREATE>(creator, on_master_create, creator);
  return ECAT_S_OK;
}
