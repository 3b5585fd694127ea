// placeholder, filled in next
#include "ravn/master/osal_drv.h"
extern "C" EcatResult EcatDrvLookup(void*, tagEcatDriver** d) { if (d) *d = nullptr; return ECAT_E_DRIVER_NOT_SUPPORTED; }
