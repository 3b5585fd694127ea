// Stand-ins for the slave-to-slave copy until its work replaces this whole
// file: a master here has no connections.
#include "master/master_parts.h"

extern "C" EcatResult EcatS2SPostInitSteps(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// Without connections there is nothing to copy.
extern "C" EcatResult EcatS2SMapInputsToOutputs(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

namespace ravn {

void s2s_free(tagEcatMaster* master) {
  master->s2sConnections = nullptr;
  master->s2sConnectionCount = 0;
  master->s2sData = nullptr;
}

}  // namespace ravn
