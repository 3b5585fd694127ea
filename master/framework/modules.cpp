// The library's module list. Handlers of one id run in attach order, so this
// order decides the order in which the modules see each master.
#include "ravn/master/error.h"
#include "ravn/master/object.h"

namespace {

EcatModuleAttachFn const kModules[] = {
    EcatIniProviderModuleAttach,   EcatMasterThreadsModuleAttach, EcatMasterSRBModuleAttach,
    EcatEHModuleAttach,            EcatObjectStorageModuleAttach, EcatSyncQueueModuleAttach,
    EcatExtDriverModuleAttach,     EcatMasterModuleAttach,        EcatApiModuleAttach,
};

}  // namespace

extern "C" RAVN_EXPORT EcatResult EcatInitModules(tagEcatObject* creator, void* argument) {
  for (EcatModuleAttachFn attach : kModules) {
    if (ECAT_FAILED(EcatObjectAttachModule(creator, attach, argument))) return ECAT_E_FAIL;
  }
  return 0;
}
