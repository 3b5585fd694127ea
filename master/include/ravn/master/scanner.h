/* Direct access to the slaves' ESC memory and SII EEPROM, and the segment
 * scanner that reads what is physically on the line (slave counts, DL status,
 * ESC information, AL state, SII content, port reset).
 *
 * Every operation works on many slaves at once, in one frame per step, and
 * holds the master's "ECAT_SEGMENT_SCANNER" lock for its whole duration (so
 * EEPROM sequences of different callers never interleave). That lock comes
 * last in the master's lock order. Buffers hold the slaves one after the
 * other: slave i at buffer + i x length. A per-item results array is
 * optional; an entry with bit 15 set on entry skips its slave, and on return
 * each entry holds its slave's outcome. */
#ifndef RAVN_MASTER_SCANNER_H
#define RAVN_MASTER_SCANNER_H

#include <stddef.h>
#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;

#ifdef __cplusplus
#define RAVN_SCANNER_ASSERT(expr, text) static_assert(expr, text)
#else
#define RAVN_SCANNER_ASSERT(expr, text) _Static_assert(expr, text)
#endif

/* ---- wire-facing records --------------------------------------------------- */

/* One memory access: the batch format of every caller. */
typedef struct tagEcatMemoryAccessItem {
  uint8_t skip;            /* non-zero: not executed */
  uint8_t command;         /* 1 APRD, 2 APWR, 4 FPRD, 5 FPWR */
  uint16_t slaveAddress;   /* -position (0, 0xFFFF, 0xFFFE, ...) or the station address */
  uint16_t registerOffset; /* in the ESC */
  uint16_t length;         /* bytes */
  uint8_t* data;           /* source of a write, destination of a read */
} tagEcatMemoryAccessItem;
RAVN_SCANNER_ASSERT(sizeof(tagEcatMemoryAccessItem) == 16, "the item is 16 bytes");
RAVN_SCANNER_ASSERT(offsetof(tagEcatMemoryAccessItem, command) == 1, "command at 1");
RAVN_SCANNER_ASSERT(offsetof(tagEcatMemoryAccessItem, slaveAddress) == 2, "slave address at 2");
RAVN_SCANNER_ASSERT(offsetof(tagEcatMemoryAccessItem, registerOffset) == 4, "register offset at 4");
RAVN_SCANNER_ASSERT(offsetof(tagEcatMemoryAccessItem, length) == 6, "length at 6");
RAVN_SCANNER_ASSERT(offsetof(tagEcatMemoryAccessItem, data) == 8, "data pointer at 8");

/* ESC registers of the EEPROM interface and of the scanner. */
#define ECAT_REG_ESC_INFO 0x0000u       /* 10 bytes; 1 byte by broadcast counts the slaves */
#define ECAT_REG_DL_CONTROL_LOOP 0x0101u /* loop settings of the four ports */
#define ECAT_REG_DL_STATUS 0x0110u
#define ECAT_REG_AL_STATUS 0x0130u
#define ECAT_REG_EEPROM_CONFIG 0x0500u /* u8, bit 0: offered to the PDI; u8 at 0x0501: PDI holds it */
#define ECAT_REG_EEPROM_CONTROL 0x0502u
#define ECAT_REG_EEPROM_ADDRESS 0x0504u /* u32 word address */
#define ECAT_REG_EEPROM_DATA 0x0508u    /* 4 bytes per read command */

/* 0x0502 control and status bits. */
#define ECAT_EEPROM_WRITE_ENABLE 0x0001u
#define ECAT_EEPROM_CMD_READ 0x0100u
#define ECAT_EEPROM_CMD_WRITE 0x0200u
#define ECAT_EEPROM_CMD_RELOAD 0x0400u
#define ECAT_EEPROM_DEVICE_INFO_ERROR 0x1000u
#define ECAT_EEPROM_ACK_ERROR 0x2000u
#define ECAT_EEPROM_WRITE_ENABLE_ERROR 0x4000u
#define ECAT_EEPROM_BUSY 0x8000u

/* DL control loop value that sets every port to auto close. */
#define ECAT_DL_LOOP_ALL_AUTO 0x55u

/* The 10-byte ESC information (registers 0x0000-0x0009). */
typedef struct tagEcatESCInfo {
  uint8_t type;
  uint8_t revision;
  uint16_t build;
  uint8_t fmmuCount;
  uint8_t syncManagerCount;
  uint8_t ramSizeKiB;
  uint8_t portDescriptor;
  uint16_t features;
} tagEcatESCInfo;
RAVN_SCANNER_ASSERT(sizeof(tagEcatESCInfo) == 10, "the ESC information is 10 bytes");
RAVN_SCANNER_ASSERT(offsetof(tagEcatESCInfo, build) == 2, "build at 2");
RAVN_SCANNER_ASSERT(offsetof(tagEcatESCInfo, ramSizeKiB) == 6, "RAM size at 6");
RAVN_SCANNER_ASSERT(offsetof(tagEcatESCInfo, features) == 8, "features at 8");

/* Exchange buffers of one slave in the EEPROM steps: reads mirror
 * 0x0502-0x050B, writes 0x0502-0x0509. */
#define ECAT_EEPROM_READ_EXCHANGE 10u
#define ECAT_EEPROM_WRITE_EXCHANGE 8u
#define ECAT_EEPROM_CHUNK 4u /* bytes per read command */

/* Per-slave verdicts of the EEPROM helpers. */
#define ECAT_EEPROM_VERDICT_DONE 0u  /* idle, data stored, or word written */
#define ECAT_EEPROM_VERDICT_RETRY 1u /* write refused: written again in the next pass */
#define ECAT_EEPROM_VERDICT_WAIT 9u  /* not yet: poll again */

/* What the per-slave helpers need of the operation. */
typedef struct tagEcatEEPROMContext {
  uint8_t* buffer;            /* the caller's: slave i at buffer + i x bytes */
  uint16_t bytes;             /* per slave */
  uint16_t chunkOffset;       /* byte of the current chunk within the block */
  uint16_t chunkLength;       /* bytes of the current chunk */
  uint8_t tolerateDeviceInfo; /* the device-information error does not keep a slave busy */
} tagEcatEEPROMContext;

/* ---- memory batch and registers ---------------------------------------------- */

/* mode 1: without results, a working-counter error (0x801A) counts as
 * success once one command came back with working counter 1. Items longer
 * than the master's frame data size are split. 0x8008 not connected, 0x8002
 * count 0 or nothing to send, 0x8001 no memory. */
RAVN_EXPORT EcatResult EcatMasterSlaveMemoryReadWriteEx(struct tagEcatMaster* master, uint16_t count,
                                                        tagEcatMemoryAccessItem* items, uint8_t mode,
                                                        uint32_t* results);
RAVN_EXPORT EcatResult EcatMasterSlaveMemoryReadWrite(struct tagEcatMaster* master, uint16_t count,
                                                      tagEcatMemoryAccessItem* items, uint32_t* results);
/* Positions NULL: positions 0 .. count-1. A position of 0xFFFF is an empty
 * entry on reads (its slot stays zero) and is sent on writes. */
RAVN_EXPORT EcatResult EcatReadRegisterMemoryFromSlavesEx(struct tagEcatMaster* master, uint16_t count,
                                                          const uint16_t* positions, uint16_t offset,
                                                          uint16_t length, uint8_t* buffer, uint8_t mode,
                                                          uint32_t* results);
RAVN_EXPORT EcatResult EcatReadRegisterMemoryFromSlaves(struct tagEcatMaster* master, uint16_t count,
                                                        const uint16_t* positions, uint16_t offset, uint16_t length,
                                                        uint8_t* buffer, uint32_t* results);
RAVN_EXPORT EcatResult EcatWriteRegisterMemoryToSlaves(struct tagEcatMaster* master, uint16_t count,
                                                       const uint16_t* positions, uint16_t offset, uint16_t length,
                                                       const uint8_t* data, uint32_t* results);
/* Addresses, buffer and a non-zero length required (0x8002). */
RAVN_EXPORT EcatResult EcatReadRegisterMemoryFromSlavesByFixAddr(struct tagEcatMaster* master, uint16_t count,
                                                                 const uint16_t* addresses, uint16_t offset,
                                                                 uint16_t length, uint8_t* buffer,
                                                                 uint32_t* results);
RAVN_EXPORT EcatResult EcatWriteRegisterMemoryToSlavesByFixAddr(struct tagEcatMaster* master, uint16_t count,
                                                                const uint16_t* addresses, uint16_t offset,
                                                                uint16_t length, const uint8_t* data,
                                                                uint32_t* results);

/* ---- SII EEPROM ------------------------------------------------------------- */

/* Takes the EEPROM to the EtherCAT side: reads 0x0500-0x0501 of every slave
 * into the master's saved array, then writes them back with bit 0 cleared.
 * A slave whose application holds it: 0x803E (without results at once). */
RAVN_EXPORT EcatResult EcatReadEEPROMControlAndState(struct tagEcatMaster* master, uint16_t count,
                                                     const uint16_t* addresses, int8_t byFixedAddress,
                                                     uint32_t* results);
/* Writes the saved 0x0500-0x0501 values back; 0x8002 for a count above them. */
RAVN_EXPORT EcatResult EcatWriteEEPROMControl(struct tagEcatMaster* master, uint16_t count,
                                              const uint16_t* addresses, int8_t byFixedAddress, uint32_t* results);
/* Byte offsets must be even (0x8002): the ESC addresses words. Once taken,
 * the EEPROM is given back on every exit. 0x8031 a step not finished within
 * `ss.eeprom.read_retries`; without results any failed slave gives 0x8031. */
RAVN_EXPORT EcatResult EcatReadEEPROMMemoryBlockFromSlaves(struct tagEcatMaster* master, uint16_t count,
                                                           const uint16_t* positions, uint16_t byteOffset,
                                                           uint8_t tolerateDeviceInfoError, uint16_t bytes,
                                                           uint8_t* buffer, uint32_t* results);
/* No idle check; count 0 gives 0x8003. */
RAVN_EXPORT EcatResult EcatReadEEPROMMemoryBlockFromSlavesByFixAddress(struct tagEcatMaster* master, uint16_t count,
                                                                       const uint16_t* addresses,
                                                                       uint16_t byteOffset, uint16_t bytes,
                                                                       uint8_t* buffer, uint32_t* results);
/* Word by word, up to `ss.eeprom.write_retries` passes. A slave not reached
 * or still refusing after the last pass: 0x8039; still busy: 0x8031. An odd
 * count keeps the other byte of the last word as it was. */
RAVN_EXPORT EcatResult EcatWriteEEPROMMemoryBlockToSlaves(struct tagEcatMaster* master, uint16_t count,
                                                          const uint16_t* positions, uint16_t byteOffset,
                                                          uint16_t bytes, const uint8_t* data, uint32_t* results);
RAVN_EXPORT EcatResult EcatWriteEEPROMMemoryBlockToSlavesByFixAddress(struct tagEcatMaster* master, uint16_t count,
                                                                      const uint16_t* addresses, uint16_t byteOffset,
                                                                      uint16_t bytes, const uint8_t* data,
                                                                      uint32_t* results);
/* Writes word 7 with the CRC-8 (polynomial 0x07, initial 0xFF) of bytes
 * 0-13; positions required (0x8002). */
RAVN_EXPORT EcatResult EcatUpdateEEPROMChecksum(struct tagEcatMaster* master, uint16_t count,
                                                const uint16_t* positions, uint32_t* results);

/* Per-slave verdicts on one exchange buffer. */
RAVN_EXPORT EcatResult EcatEEPROMMemoryBlockReadWriteCheckEEPROMStatus(const uint8_t* exchange,
                                                                       const tagEcatEEPROMContext* context);
/* Ready: copies the chunk from the data register to the slave's place. */
RAVN_EXPORT EcatResult EcatEEPROMMemoryBlockRead_StoreData(const uint8_t* exchange,
                                                           const tagEcatEEPROMContext* context, uint16_t slave);
RAVN_EXPORT EcatResult EcatEEPROMMemoryBlockWrite_CheckResult(const uint8_t* exchange,
                                                              const tagEcatEEPROMContext* context);

/* ---- segment scanner ---------------------------------------------------------- */

/* Batch reads by position (positions NULL: 0 .. count-1; 0xFFFF entries are
 * left out and their outputs stay zero). The AL-state read needs positions. */
RAVN_EXPORT EcatResult EcatSSGetDLStatus(struct tagEcatMaster* master, uint16_t count, const uint16_t* positions,
                                         uint16_t* status, uint32_t* results);
RAVN_EXPORT EcatResult EcatSSGetSlaveStateByPosAddr(struct tagEcatMaster* master, uint16_t count,
                                                    const uint16_t* positions, uint8_t* states, uint32_t* results);
RAVN_EXPORT EcatResult EcatSSGetDLInfo(struct tagEcatMaster* master, uint16_t count, const uint16_t* positions,
                                       tagEcatESCInfo* info, uint32_t* results);
/* By fixed address: an address nobody answers gives 0x801A and a zero record. */
RAVN_EXPORT EcatResult EcatSSGetDLStatusByFixAddress(struct tagEcatMaster* master, uint16_t count,
                                                     const uint16_t* addresses, uint16_t* status);
RAVN_EXPORT EcatResult EcatSSGetDLInfoByFixAddress(struct tagEcatMaster* master, uint16_t count,
                                                   const uint16_t* addresses, tagEcatESCInfo* info);
/* Bytes 0-127 of each slave's SII: 128 bytes per slave. */
RAVN_EXPORT EcatResult EcatSegmentScannerSSGetSIIContentEnumByPosAddr(struct tagEcatMaster* master, uint16_t count,
                                                                      const uint16_t* positions, uint8_t* buffer,
                                                                      uint32_t* results);
/* Broadcasts 0x55 to 0x0101 until the answering count stops changing (at
 * least two sends); 0x8003 when the master stops meanwhile. */
RAVN_EXPORT EcatResult EcatSSResetPortsToAuto(struct tagEcatMaster* master);
/* Counts the slaves behind the main and the redundant port (each output
 * optional) and sets the redundancy state and the network state word. The
 * result is the main exchange's send result without a redundant port, and 0
 * with one: a failure of either side then shows in its count. The caller
 * stores the counts as the last known ones. */
RAVN_EXPORT EcatResult EcatSSScanSlaveCount(struct tagEcatMaster* master, uint16_t* total, uint16_t* mainCount,
                                            uint16_t* redundantCount);
/* Refreshes the slaves' kept ESC information behind the parameter byte
 * `ss_autoscan_gate` and `ss.autoscan.DLInfo`. No INI key sets the gate, so
 * the hook answers 0 without reading. */
RAVN_EXPORT EcatResult EcatSSHookAutorecovery(struct tagEcatMaster* master);

RAVN_EXTERN_C_END

#endif
