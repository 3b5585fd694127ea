/* The diagnostic records the master hands to the API as they cross the card
 * boundary: packed, no field aligned (the port counters are 3 + 3 + 3 + 3
 * bytes at 20-31), so copy fields bytewise. The records themselves are the
 * ones the RPC layer moves whole; the offsets the card API relies on are
 * pinned here. */
#ifndef RAVN_MASTER_DIAG_RECORDS_H
#define RAVN_MASTER_DIAG_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "ravn/master/records.h"

#ifdef __cplusplus
#define RAVN_DIAG_ASSERT(c, m) static_assert(c, m)
#else
#define RAVN_DIAG_ASSERT(c, m) _Static_assert(c, m)
#endif

RAVN_DIAG_ASSERT(sizeof(_ECAT_SII_CONST_CONTENT_SHORT) == 16, "identity record is 16 bytes");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, vendorId) == 0, "vendor id at 0");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, productCode) == 4, "product code at 4");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, revisionNumber) == 8, "revision at 8");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SII_CONST_CONTENT_SHORT, serialNumber) == 12, "serial number at 12");
RAVN_DIAG_ASSERT(sizeof(tagEcatPortErrorCounters) == 3, "port counters are 3 bytes");
RAVN_DIAG_ASSERT(sizeof(_ECAT_SLAVE_DIAGNOSTIC_INFO) == 40, "slave record is 40 bytes");
/* The identity at 4 lies in the same order as _ECAT_SII_CONST_CONTENT_SHORT. */
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, vendorId) == 4, "identity at 4");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, serialNumber) == 16, "serial number at 16");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, port) == 20, "port counters at 20");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, forwardedRxError) == 32, "forwarded RX errors at 32");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, processingUnitErrors) == 36, "processing unit at 36");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, pdiErrors) == 37, "PDI at 37");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, zero) == 38, "zeros at 38");
RAVN_DIAG_ASSERT(sizeof(_ECAT_MASTER_DIAGNOSTIC_INFO) == 118, "master record is 118 bytes");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, lineState) == 4, "line state at 4");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, foundCountA) == 6, "found count A at 6");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, foundCountB) == 8, "found count B at 8");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, reserved10) == 10, "reserved word at 10");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, reserved44) == 44, "reserved word at 44");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, reserved112) == 112, "reserved word at 112");

#undef RAVN_DIAG_ASSERT

#endif
