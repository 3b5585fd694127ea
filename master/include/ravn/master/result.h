/* Result type of every card-master function and the few codes the OS layer
 * answers. The full table of codes and their texts lives with the error store;
 * it includes this header and adds the rest, so every code below is guarded. */
#ifndef RAVN_MASTER_RESULT_H
#define RAVN_MASTER_RESULT_H

#include <stdint.h>

#include "ravn/master/export.h"

/* 0 success, below 0x8000 information, bit 0x8000 set an error. */
typedef uint32_t EcatResult;

#ifndef ECAT_FAILED
#define ECAT_FAILED(r) ((((EcatResult)(r)) & 0x8000u) != 0u)
#endif

#ifndef ECAT_ERROR_BIT
#define ECAT_ERROR_BIT (0x8000u)
#endif
#ifndef ECAT_S_OK
#define ECAT_S_OK ((EcatResult)0x0000u)
#endif
#ifndef ECAT_E_OUTOFMEMORY
#define ECAT_E_OUTOFMEMORY ((EcatResult)0x8001u)
#endif
#ifndef ECAT_E_INVALIDARG
#define ECAT_E_INVALIDARG ((EcatResult)0x8002u)
#endif
#ifndef ECAT_E_FAIL
#define ECAT_E_FAIL ((EcatResult)0x8003u)
#endif
#ifndef ECAT_E_NOTIMPL
#define ECAT_E_NOTIMPL ((EcatResult)0x8004u)
#endif
#ifndef ECAT_E_DRIVER_NOT_SUPPORTED
#define ECAT_E_DRIVER_NOT_SUPPORTED ((EcatResult)0x800Eu)
#endif
#ifndef ECAT_E_INVALIDPOINTER
#define ECAT_E_INVALIDPOINTER ((EcatResult)0x8015u)
#endif
#ifndef ECAT_E_TIMEOUT
#define ECAT_E_TIMEOUT ((EcatResult)0x8018u)
#endif
#ifndef ECAT_E_BUSY
#define ECAT_E_BUSY ((EcatResult)0x803Fu)
#endif

#endif /* RAVN_MASTER_RESULT_H */
