// Stand-in for the gateways' cycle calls until the external-gateway work
// replaces this whole file: no gateway runs, so none is called.
#include "master/master_parts.h"

extern "C" EcatResult EcatMasterCallExtGatewayFunc(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_NO_MORE_ITEMS;
}
