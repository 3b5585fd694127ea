// Stand-ins for the slave-to-slave copy until its work replaces this whole
// file: a master here has no connections.
#include "master/master_parts.h"

extern "C" {

EcatResult EcatS2SPostInitSteps(tagEcatMaster* master) { return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK; }

// Mapped outputs are not copied yet: the variable is kept, nothing else.
EcatResult EcatS2SAddMappingOutputsVariables(tagEcatMaster* master, const tagEcatVariable* variable) {
  return master == nullptr || variable == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

EcatResult EcatS2SSetConnection(tagEcatMaster* /*master*/, uint32_t /*source*/, uint32_t /*destination*/,
                                uint32_t /*bitSize*/) {
  return ECAT_E_NOTIMPL;
}

EcatResult EcatS2SDeleteConnection(tagEcatMaster* /*master*/, uint32_t /*source*/, uint32_t /*destination*/,
                                   uint32_t /*bitSize*/) {
  return ECAT_E_NOTIMPL;
}

// Without connections every listing counts none.
EcatResult EcatS2SGetS2SConnectedInputs(tagEcatMaster* /*master*/, uint16_t* /*sources*/, uint16_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  *count = 0;
  return ECAT_S_OK;
}

EcatResult EcatS2SGetS2SConnectedOutputs(tagEcatMaster* /*master*/, uint16_t /*source*/, uint16_t* /*destinations*/,
                                         uint16_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  *count = 0;
  return ECAT_S_OK;
}

EcatResult EcatS2SGetS2SConnections(tagEcatMaster* /*master*/, uint32_t /*firstPair*/, uint32_t* sources,
                                    uint32_t* destinations, uint32_t* sizes, uint32_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  if (*count != 0 && (sources == nullptr || destinations == nullptr || sizes == nullptr))
    return ECAT_E_INVALIDPOINTER;
  *count = 0;
  return ECAT_S_OK;
}

}  // extern "C"


// Without connections there is nothing to copy.
extern "C" EcatResult EcatS2SMapInputsToOutputs(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// No connection, no destination to hand over.
extern "C" EcatResult EcatS2SMapInputsToOutputsCheck(tagEcatMaster* master, void* /*context*/,
                                                     EcatS2SCheckCallback /*function*/) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

namespace ravn {

void s2s_free(tagEcatMaster* master) {
  master->s2sConnections = nullptr;
  master->s2sConnectionCount = 0;
  master->s2sData = nullptr;
}

}  // namespace ravn

// Copy items are not kept yet.
extern "C" EcatResult EcatS2SAddCopyInfoItem(tagEcatMaster* master, const tagEcatDescCopyInfo* desc) {
  return master == nullptr || desc == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}
