// Stand-ins for stopping and disconnecting a master until the start and
// stop work replaces this whole file: a master here never starts.
#include "master/master_parts.h"

extern "C" {

EcatResult EcatMasterStop(tagEcatMaster* master) { return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK; }

EcatResult EcatMasterDisconnect(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

}  // extern "C"
