/* Card API: mailbox services. FoE addresses 0xFFF0-0xFFFF name the master's
 * 16 driver-file slots (slot = address & 15): "wireshark" is the frame
 * recording, another plain name an existing card file. Other addresses are
 * slave indexes: 0x8007 unconfigured, else 0x8004 (no FoE to slaves yet). */
#ifndef RAVN_MASTER_API_MAILBOX_H
#define RAVN_MASTER_API_MAILBOX_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

/* 0x8015 null name, 0x8008 not connected (every address). A slot: 0 with a
 * file, else 0x8050; the file the slot held is closed either way. */
RAVN_EXPORT EcatResult EcatFoEOpen(void* hMaster, uint16_t address, const char* name, uint32_t password,
                                   uint16_t mode);
/* A slot: 0x8050 when empty. */
RAVN_EXPORT EcatResult EcatFoEClose(void* hMaster, uint16_t address);
/* A slot: 0x8051 without length, data or an open file (length untouched);
 * else *length the bytes moved, or length 0 and the driver file's error. */
RAVN_EXPORT EcatResult EcatFoEWrite(void* hMaster, uint16_t address, const uint8_t* data, uint32_t* length);
RAVN_EXPORT EcatResult EcatFoERead(void* hMaster, uint16_t address, uint8_t* data, uint32_t* length);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_API_MAILBOX_H */
