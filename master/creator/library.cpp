// Library entry: the first call that needs the library initialises it from
// its INI source; teardown takes everything down again, so a later call can
// initialise afresh.
#include <mutex>

#include "ravn/master/creator.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ini/ini_internal.h"
#include "ravn/master/params.h"

namespace {

// Serialises initialisation and teardown: two first calls racing would share
// the static INI parser and try to make two creators.
std::mutex g_lifecycle;

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatContextInit(tagEcatIniParams* /*params*/) {
  // The OS layer's memory pool is the plain heap; its size does not matter.
  EcatInitMemoryPool();
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatContextFree(void) {
  EcatFreeMemoryPool();
  EcatDestroyMemoryPool();
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMqelInit(const char* iniSource) {
  tagEcatIniParams* params = EcatGetINIParams();
  // Answered without the lock, so a call made while the library is being torn
  // down (from a thread that teardown waits for) never blocks on it.
  if (EcatMasterCreatorIsCreated(nullptr)) return ECAT_E_LIBRARY_INITIALIZED;
  std::lock_guard<std::mutex> guard(g_lifecycle);
  if (EcatMasterCreatorIsCreated(nullptr)) return ECAT_E_LIBRARY_INITIALIZED;
  const char* source = ravn::ini_source(iniSource);
  EcatResult r = ravn::ini_load_params(source);
  if (ECAT_FAILED(r)) return r;
  r = EcatMqelInitOsal(params, nullptr);
  if (ECAT_FAILED(r)) return r;
  EcatContextInit(params);
  r = EcatMasterCreatorCreate(nullptr, source, params);
  if (ECAT_FAILED(r)) {
    EcatContextFree();
    EcatMqelDestroyOsal();
    return r;
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterLibInit(const char* iniSource) { return EcatMqelInit(iniSource); }

RAVN_EXPORT EcatResult EcatMqelDestroy(void) {
  std::lock_guard<std::mutex> guard(g_lifecycle);
  if (!EcatMasterCreatorIsCreated(nullptr)) return ECAT_E_LIBRARY_NOT_INITIALIZED;
  const EcatResult r = EcatMasterCreatorDestroy(nullptr);
  if (ECAT_FAILED(r)) return r;
  EcatMqelDestroyOsal();
  EcatContextFree();
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterLibExit(void) { return EcatMqelDestroy(); }

}  // extern "C"
