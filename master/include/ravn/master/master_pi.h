/* The master's process-image access: sizes, consistent input reads, masked
 * output writes, bit-exact variables, snapshots, the ENI variable lists and
 * the slave-to-slave pass-throughs. Bits are numbered LSB first: bit offset n
 * is bit n % 8 of byte n / 8. */
#ifndef RAVN_MASTER_MASTER_PI_H
#define RAVN_MASTER_MASTER_PI_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;
struct tagEcatMasterVarList;
struct tagEcatMasterVarRange;
struct tagEcatVariable;

#define ECAT_PI_GIVEN_INPUTS 0x1u
#define ECAT_PI_GIVEN_OUTPUTS 0x2u

/* ENI ProcessImage sizes. */
typedef struct tagEcatMasterPiSizes {
  uint32_t inputBytes;
  uint32_t outputBytes;
  uint32_t flags; /* ECAT_PI_GIVEN_* */
} tagEcatMasterPiSizes;

/* Sizes raised to cover every variable of the lists; 1 made, 0 refused. */
RAVN_EXPORT uint8_t EcatMasterCreateProcessImage(struct tagEcatMaster* master, const tagEcatMasterPiSizes* sizes);
RAVN_EXPORT void EcatMasterDeleteProcessImage(struct tagEcatMaster* master);
RAVN_EXPORT EcatResult EcatMasterGetProcessImageSize(struct tagEcatMaster* master, uint32_t* inputSize,
                                                     uint32_t* outputSize);
RAVN_EXPORT EcatResult EcatMasterGetProcessImageInputs(struct tagEcatMaster* master, uint32_t offset, void* buffer,
                                                       uint32_t length, uint8_t noSync);
/* mask NULL: every bit. */
RAVN_EXPORT EcatResult EcatMasterSetProcessImageOutputs(struct tagEcatMaster* master, uint16_t offset,
                                                        const uint8_t* data, const uint8_t* mask, uint16_t length);
RAVN_EXPORT EcatResult EcatMasterGetMacAddress(struct tagEcatMaster* master, uint8_t mac[6]);

/* Bit fields of raw image bytes (the callers check the image's range).
 * Variable: 1..64 bits; destination bits beyond the field keep theirs. */
RAVN_EXPORT EcatResult EcatMasterGetVariable(const uint8_t* image, int8_t* destination, uint32_t bitSize,
                                             uint32_t bitOffset);
RAVN_EXPORT EcatResult EcatMasterSetVariable(uint8_t* image, const uint8_t* source, uint32_t bitSize,
                                             uint32_t bitOffset);
/* Data: any length above 0. */
RAVN_EXPORT EcatResult EcatMasterGetData(const uint8_t* image, uint8_t* destination, uint32_t bitSize,
                                         uint32_t bitOffset);
RAVN_EXPORT EcatResult EcatMasterSetData(uint8_t* image, const uint8_t* source, uint32_t bitSize,
                                         uint32_t bitOffset);

/* 1..32 bits of a consistent input read; 0x8003 when not started. */
RAVN_EXPORT EcatResult EcatMasterGetProcessImageInputVariable(struct tagEcatMaster* master, uint16_t bitSize,
                                                              uint16_t bitOffset, int8_t* destination);
RAVN_EXPORT EcatResult EcatMasterGetPIShadowInputData(struct tagEcatMaster* master, uint64_t* image);
RAVN_EXPORT EcatResult EcatMasterGetPIShadowOutputData(struct tagEcatMaster* master, uint64_t* image);
/* The value's low bitSize bits (1..32) into the cycle image; 0x8002 beyond it. */
RAVN_EXPORT EcatResult EcatMasterSetProcessImageInputVariable(struct tagEcatMaster* master, uint16_t bitSize,
                                                              uint16_t bitOffset, uint32_t value);
RAVN_EXPORT EcatResult EcatMasterSetProcessImageOutputVariable(struct tagEcatMaster* master, uint16_t bitSize,
                                                               uint16_t bitOffset, uint32_t value);

RAVN_EXPORT EcatResult EcatMasterGetPIInputsSnapshot(struct tagEcatMaster* master, uint8_t direction,
                                                     uint32_t bitOffset, uint32_t bitSize, uint16_t interval,
                                                     uint32_t count, uint32_t* values);
RAVN_EXPORT EcatResult EcatMasterGetProcessImageSnapshot(struct tagEcatMaster* master, uint8_t direction,
                                                         uint32_t bitOffset, int32_t bitSize, uint16_t interval,
                                                         uint32_t count, uint64_t* values);

/* Appends (size, offset) and the extras; 0x8001 without memory. */
RAVN_EXPORT EcatResult EcatAddVariables(struct tagEcatMasterVarList* list, uint32_t bitSize, uint32_t bitOffset,
                                        uint16_t extraCount, const struct tagEcatMasterVarRange* extras);
/* direction 1 input, 2 output. On success the master owns and destroys the
 * variable; on failure the caller keeps it. */
RAVN_EXPORT EcatResult EcatMasterAddVariable(struct tagEcatMaster* master, struct tagEcatVariable* variable,
                                             int32_t direction);
/* maximum 0: *count = the number of variables. skipBits leaves out one-bit
 * variables. */
RAVN_EXPORT EcatResult EcatMasterGetInputVariables(struct tagEcatMaster* master, int8_t skipBits, uint16_t maximum,
                                                   uint16_t* offsets, uint16_t* sizes, uint16_t* count);
RAVN_EXPORT EcatResult EcatMasterGetOutputVariables(struct tagEcatMaster* master, int8_t skipBits, uint16_t maximum,
                                                    uint16_t* offsets, uint16_t* sizes, uint16_t* count);
RAVN_EXPORT EcatResult EcatMasterGetInputVariablesEx(struct tagEcatMaster* master, int8_t skipBits, uint32_t maximum,
                                                     uint32_t* offsets, uint32_t* sizes, uint32_t* count);
RAVN_EXPORT EcatResult EcatMasterGetOutputVariablesEx(struct tagEcatMaster* master, int8_t skipBits,
                                                      uint32_t maximum, uint32_t* offsets, uint32_t* sizes,
                                                      uint32_t* count);

/* Slave-to-slave copy: the answers of the master's connections unchanged. */
RAVN_EXPORT EcatResult EcatMasterSetConnection(struct tagEcatMaster* master, uint32_t sourceBitOffset,
                                               uint32_t destinationBitOffset, uint32_t bitSize);
RAVN_EXPORT EcatResult EcatMasterDeleteConnection(struct tagEcatMaster* master, uint32_t sourceBitOffset,
                                                  uint32_t destinationBitOffset, uint32_t bitSize);
RAVN_EXPORT EcatResult EcatMasterGetS2SConnectedInputs(struct tagEcatMaster* master, uint16_t* sources,
                                                       uint16_t* count);
RAVN_EXPORT EcatResult EcatMasterGetS2SConnectedOutputs(struct tagEcatMaster* master, uint16_t sourceBitOffset,
                                                        uint16_t* destinations, uint16_t* count);
RAVN_EXPORT EcatResult EcatMasterGetS2SConnections(struct tagEcatMaster* master, uint32_t firstPair,
                                                   uint32_t* sources, uint32_t* destinations, uint32_t* sizes,
                                                   uint32_t* count);

RAVN_EXTERN_C_END

#endif
