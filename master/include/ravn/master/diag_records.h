/* The diagnostic records the master hands to the API as they cross the card
 * boundary: packed, no field aligned (the port counters are 3 + 3 + 3 + 3
 * bytes at 20-31), so copy fields bytewise. No functions here: the host side
 * and the card back-end include the same definitions. */
#ifndef RAVN_MASTER_DIAG_RECORDS_H
#define RAVN_MASTER_DIAG_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

/* Identity of a detected slave: vendor id, product code, revision, serial. */
typedef struct _ECAT_SII_CONST_CONTENT_SHORT {
  uint32_t VendorId;
  uint32_t ProductCode;
  uint32_t RevisionNo;
  uint32_t SerialNo;
} _ECAT_SII_CONST_CONTENT_SHORT;

typedef struct _ECAT_SLAVE_DIAGNOSTIC_PORT {
  uint8_t RxErrors;
  uint8_t InvalidFrames;
  uint8_t LostLinks;
} _ECAT_SLAVE_DIAGNOSTIC_PORT;

typedef struct _ECAT_SLAVE_DIAGNOSTIC_INFO {
  uint32_t Flags; /* the slave's diagnostic flags, 4 for an unknown number */
  _ECAT_SII_CONST_CONTENT_SHORT Identity;
  _ECAT_SLAVE_DIAGNOSTIC_PORT Port[4];
  uint8_t ForwardedRxErrors[4];
  uint8_t ProcessingUnitErrors;
  uint8_t PdiErrors;
  uint8_t Reserved38[2];
} _ECAT_SLAVE_DIAGNOSTIC_INFO;

/* Only the named fields are written; the bytes between keep what the caller
 * passed. The three reserved words are written 0. */
typedef struct _ECAT_MASTER_DIAGNOSTIC_INFO {
  uint32_t Diagnostic;
  uint16_t LineState;
  uint16_t FoundCountA;
  uint16_t FoundCountB;
  uint16_t Reserved10;
  uint8_t Unused12[32];
  uint32_t Reserved44;
  uint8_t Unused48[64];
  uint32_t Reserved112;
  uint8_t Unused116[2];
} _ECAT_MASTER_DIAGNOSTIC_INFO;

#pragma pack(pop)

#ifdef __cplusplus
#define RAVN_DIAG_ASSERT(c, m) static_assert(c, m)
#else
#define RAVN_DIAG_ASSERT(c, m) _Static_assert(c, m)
#endif

RAVN_DIAG_ASSERT(sizeof(_ECAT_SII_CONST_CONTENT_SHORT) == 16, "identity record is 16 bytes");
RAVN_DIAG_ASSERT(sizeof(_ECAT_SLAVE_DIAGNOSTIC_PORT) == 3, "port counters are 3 bytes");
RAVN_DIAG_ASSERT(sizeof(_ECAT_SLAVE_DIAGNOSTIC_INFO) == 40, "slave record is 40 bytes");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, Identity) == 4, "identity at 4");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, Port) == 20, "port counters at 20");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, ForwardedRxErrors) == 32, "forwarded RX errors at 32");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, ProcessingUnitErrors) == 36, "processing unit at 36");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, PdiErrors) == 37, "PDI at 37");
RAVN_DIAG_ASSERT(offsetof(_ECAT_SLAVE_DIAGNOSTIC_INFO, Reserved38) == 38, "zeros at 38");
RAVN_DIAG_ASSERT(sizeof(_ECAT_MASTER_DIAGNOSTIC_INFO) == 118, "master record is 118 bytes");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, LineState) == 4, "line state at 4");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, FoundCountA) == 6, "found count A at 6");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, FoundCountB) == 8, "found count B at 8");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, Reserved10) == 10, "reserved word at 10");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, Reserved44) == 44, "reserved word at 44");
RAVN_DIAG_ASSERT(offsetof(_ECAT_MASTER_DIAGNOSTIC_INFO, Reserved112) == 112, "reserved word at 112");

#undef RAVN_DIAG_ASSERT

#endif
