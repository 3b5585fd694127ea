// Stand-ins for the SDO information requests and the slaves' object
// dictionaries: EcatMailBoxCoEAddSdoODLoadObject,
// EcatMailBoxCoEAddSdoODescriptionObject,
// EcatMailBoxCoEAddSdoOEntryDescriptionObject, EcatSlaveODCreate and
// EcatSlaveODDestroy. The object-dictionary work deletes this file.
#include <cstdlib>

#include "master/master_parts.h"

extern "C" {

EcatResult EcatMailBoxCoEAddSdoODLoadObject(tagEcatCoE* /*engine*/, tagEcatMbxSyncRequest* /*request*/) {
  return ECAT_E_NOTIMPL;
}

EcatResult EcatMailBoxCoEAddSdoODescriptionObject(tagEcatCoE* /*engine*/, tagEcatMbxSyncRequest* /*request*/) {
  return ECAT_E_NOTIMPL;
}

EcatResult EcatMailBoxCoEAddSdoOEntryDescriptionObject(tagEcatCoE* /*engine*/, tagEcatMbxSyncRequest* /*request*/) {
  return ECAT_E_NOTIMPL;
}

EcatResult EcatSlaveODCreate(uint16_t configuredIndex, uint16_t key, tagEcatSlaveOD** od) {
  if (od == nullptr) return ECAT_E_INVALIDPOINTER;
  *od = static_cast<tagEcatSlaveOD*>(calloc(1, sizeof(tagEcatSlaveOD)));
  if (*od == nullptr) return ECAT_E_OUTOFMEMORY;
  (*od)->configuredIndex = configuredIndex;
  (*od)->key = key;
  (*od)->useCount = 1;
  return ECAT_S_OK;
}

EcatResult EcatSlaveODDestroy(tagEcatSlaveOD* od, uint8_t full) {
  if (od != nullptr && full != 0) free(od);
  return ECAT_S_OK;
}

}  // extern "C"
