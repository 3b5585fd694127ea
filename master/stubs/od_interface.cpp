// Stand-in for the master object-dictionary interface until its work
// replaces this whole file: no interface is registered, so announcing a
// slave answers 0.
#include "master/master_parts.h"

extern "C" EcatResult EcatMasterODInterfaceSlaveAdd(tagEcatMaster* /*master*/, tagEcatSlave* slave) {
  return slave == nullptr ? ECAT_E_INVALIDARG : ECAT_S_OK;
}
