// The library's module list. Handlers of one id run in attach order, so this
// order decides the order in which the modules see each master.
#include "framework/modules_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/object.h"

// A module not (yet) compiled into the library resolves to NULL and is
// skipped; drop a module's line once it exists, so losing it fails the link.
#pragma weak EcatExtDriverModuleAttach

namespace {

EcatModuleAttachFn const kModules[] = {
    EcatIniProviderModuleAttach,   EcatMasterThreadsModuleAttach, EcatMasterSRBModuleAttach,
    EcatEHModuleAttach,            EcatObjectStorageModuleAttach, EcatSyncQueueModuleAttach,
    EcatExtDriverModuleAttach,     EcatMasterModuleAttach,        EcatApiModuleAttach,
};

}  // namespace

extern "C" RAVN_EXPORT EcatResult EcatInitModules(tagEcatObject* creator, void* argument) {
  for (EcatModuleAttachFn attach : kModules) {
    if (attach == nullptr) continue;
    if (ECAT_FAILED(EcatObjectAttachModule(creator, attach, argument))) return ECAT_E_FAIL;
  }
  return 0;
}
