// STUB until the R5 network driver lands (that work deletes this file): the
// driver's init refuses, so binding an adapter "ravn<n>" fails with 0x8004.
#include "osal/drv_internal.h"

EcatResult ecat_drv_net_ravn_init(EcatOsalDriver* /*table*/, void* /*hMaster*/, EcatOsalConfig* /*config*/) {
  return ECAT_E_NOTIMPL;
}
