// Stand-in for freeing the external gateways until the external-gateway
// work replaces this whole file: no gateway runs.
#include "master/master_parts.h"

extern "C" EcatResult EcatMasterFreeExternalGateway(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// Stand-in for the gateways' cycle calls: no gateway runs, so none is called.
extern "C" EcatResult EcatMasterCallExtGatewayFunc(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_NO_MORE_ITEMS;
}
