/* Card API: the process-data cycle in the caller's thread, the process image
 * (bytes, bit fields, direct access, shadows, force masks, forcing,
 * snapshots), the ENI variables and the cycle hooks. Byte offsets and sizes
 * count bytes; bit offsets count from bit 0 of byte 0 of an image. None of
 * the image calls allocates. */
#ifndef RAVN_MASTER_API_PI_H
#define RAVN_MASTER_API_PI_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/pi_table.h" /* tagEcatPiVarKey: the Ex variable information */
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

/* One cycle (inputs, then outputs), the input half or the output half, in the
 * caller's thread; for a master started with cycle time 0. 5 when answers
 * were lost; 0x803F while the master runs its own process-data thread or
 * another cycle. */
RAVN_EXPORT EcatResult EcatUpdateProcessImage(void* hMaster);
RAVN_EXPORT EcatResult EcatUpdateProcessImageInputs(void* hMaster);
RAVN_EXPORT EcatResult EcatUpdateProcessImageOutputs(void* hMaster);

/* ---- sizes and bytes -------------------------------------------------------------
 * 0x8007 before a configuration (the outputs stay untouched); sizes cut to
 * 16 bits in the plain form. */
RAVN_EXPORT EcatResult EcatGetProcessImageSize(void* hMaster, uint16_t* inputSize, uint16_t* outputSize);
RAVN_EXPORT EcatResult EcatGetProcessImageSizeEx(void* hMaster, uint32_t* inputSize, uint32_t* outputSize);
/* Inputs; while started the image is refreshed first. 0x8002 out of range. */
RAVN_EXPORT EcatResult EcatGetInputs(void* hMaster, uint16_t offset, uint8_t* data, uint16_t size);
/* The output shadow (what the cycle sends); 0x8002 for any range fault. */
RAVN_EXPORT EcatResult EcatGetOutputs(void* hMaster, uint16_t offset, uint8_t* data, uint16_t size);
/* Each byte becomes (mask & data) | (~mask & old). */
RAVN_EXPORT EcatResult EcatSetOutputs(void* hMaster, uint16_t offset, const uint8_t* data, const uint8_t* mask,
                                      uint16_t size);
/* Fields of 1-32 bits (else 0x8002). The input form answers 0x8003 when the
 * master is not started. A field ending beyond the output image answers
 * 0x8002 and touches nothing; bits outside the field keep their values. */
RAVN_EXPORT EcatResult EcatGetInputVariable(void* hMaster, uint16_t bitSize, uint16_t bitOffset, uint32_t* value);
RAVN_EXPORT EcatResult EcatGetOutputVariable(void* hMaster, uint16_t bitSize, uint16_t bitOffset, uint32_t* value);
RAVN_EXPORT EcatResult EcatSetOutputVariable(void* hMaster, uint16_t bitSize, uint16_t bitOffset, uint32_t value);

/* ---- bit fields of a caller's buffer (no master) --------------------------------------
 * Variable: 1-64 bits, least significant byte first, else 0x8002; Data: any
 * length above 0, realigned to bit 0. Bits beyond the field keep their
 * values. 0x8015 for a null pointer. */
RAVN_EXPORT EcatResult EcatGetVariable(const uint8_t* image, uint8_t* value, uint16_t bitSize, uint16_t bitOffset);
RAVN_EXPORT EcatResult EcatGetVariableEx(const uint8_t* image, uint8_t* value, uint32_t bitSize, uint32_t bitOffset);
RAVN_EXPORT EcatResult EcatSetVariable(uint8_t* image, const uint8_t* value, uint16_t bitSize, uint16_t bitOffset);
RAVN_EXPORT EcatResult EcatSetVariableEx(uint8_t* image, const uint8_t* value, uint32_t bitSize, uint32_t bitOffset);
RAVN_EXPORT EcatResult EcatGetData(const uint8_t* image, uint8_t* data, uint16_t bitSize, uint16_t bitOffset);
RAVN_EXPORT EcatResult EcatGetDataEx(const uint8_t* image, uint8_t* data, uint32_t bitSize, uint32_t bitOffset);
RAVN_EXPORT EcatResult EcatSetData(uint8_t* image, const uint8_t* data, uint16_t bitSize, uint16_t bitOffset);
RAVN_EXPORT EcatResult EcatSetDataEx(uint8_t* image, const uint8_t* data, uint32_t bitSize, uint32_t bitOffset);

/* ---- direct access ----------------------------------------------------------------------
 * The start calls hand out the image's own buffer and its size: 0, 0x210
 * (cycles passed unread) or 0x220 (no cycle since the last access); the size
 * is written back only when the result has bit 0x8000 clear. The output
 * calls re-arm the watchdog first. A done-write copies data (when given, at
 * most the output size), publishes and waits while another writer holds the
 * image. The Ex forms keep no nesting count; EcatStartWriteOutputsEx with a
 * null image reports only the size. */
RAVN_EXPORT EcatResult EcatStartReadInputs(void* hMaster, uint8_t** image, uint16_t* size);
RAVN_EXPORT EcatResult EcatStartReadInputsDw(void* hMaster, uint8_t** image, uint32_t* size);
RAVN_EXPORT EcatResult EcatDoneReadInputs(void* hMaster);
RAVN_EXPORT EcatResult EcatStartWriteOutputs(void* hMaster, uint8_t** image, uint16_t* size);
RAVN_EXPORT EcatResult EcatStartWriteOutputsDw(void* hMaster, uint8_t** image, uint32_t* size);
RAVN_EXPORT EcatResult EcatDoneWriteOutputs(void* hMaster, const uint8_t* data, uint16_t size);
RAVN_EXPORT EcatResult EcatDoneWriteOutputsDw(void* hMaster, const uint8_t* data, uint32_t size);
RAVN_EXPORT EcatResult EcatStartReadInputsEx(void* hMaster, uint8_t** image, uint16_t* size);
RAVN_EXPORT EcatResult EcatStartReadInputsExDw(void* hMaster, uint8_t** image, uint32_t* size);
/* 0 for any known master. */
RAVN_EXPORT EcatResult EcatDoneReadInputsEx(void* hMaster);
RAVN_EXPORT EcatResult EcatStartWriteOutputsEx(void* hMaster, uint8_t** image, uint16_t* size);
RAVN_EXPORT EcatResult EcatStartWriteOutputsExDw(void* hMaster, uint8_t** image, uint32_t* size);
RAVN_EXPORT EcatResult EcatDoneWriteOutputsEx(void* hMaster, const uint8_t* data, uint16_t size);
RAVN_EXPORT EcatResult EcatDoneWriteOutputsExDw(void* hMaster, const uint8_t* data, uint32_t size);

/* ---- shadows, force masks, forcing ------------------------------------------------------
 * The input shadow: 0x8015 for a null pointer (also the size). The output
 * shadow re-arms the watchdog and answers 0x8002 for a null pointer. The
 * masks (0x8007 before a configuration, then 0x8015 for a null pointer) copy
 * min(*size, image size) bytes and write that count back. Forcing: 1-64 bits
 * (0x8002 otherwise and for a null value, 0x8042 beyond the image), in force
 * from now on and written at once. */
RAVN_EXPORT EcatResult EcatGetInputsShadow(void* hMaster, uint8_t** shadowImage, uint16_t* size);
RAVN_EXPORT EcatResult EcatGetInputsShadowDw(void* hMaster, uint8_t** shadowImage, uint32_t* size);
RAVN_EXPORT EcatResult EcatGetOutputsShadow(void* hMaster, uint8_t** shadowImage, uint16_t* size);
RAVN_EXPORT EcatResult EcatGetOutputsShadowDw(void* hMaster, uint8_t** shadowImage, uint32_t* size);
RAVN_EXPORT EcatResult EcatGetOutputsMask(void* hMaster, uint8_t* mask, uint16_t* size);
RAVN_EXPORT EcatResult EcatGetOutputsMaskEx(void* hMaster, uint8_t* mask, uint32_t* size);
RAVN_EXPORT EcatResult EcatGetInputsMask(void* hMaster, uint8_t* mask, uint16_t* size);
RAVN_EXPORT EcatResult EcatGetInputsMaskEx(void* hMaster, uint8_t* mask, uint32_t* size);
RAVN_EXPORT EcatResult EcatForceOutputVariable(void* hMaster, uint16_t bitOffset, const uint8_t* value,
                                               uint16_t bitSize);
RAVN_EXPORT EcatResult EcatForceOutputVariableEx(void* hMaster, uint32_t bitOffset, const uint8_t* value,
                                                 uint32_t bitSize);
RAVN_EXPORT EcatResult EcatUnforceOutputVariable(void* hMaster, uint16_t bitOffset, uint16_t bitSize);
RAVN_EXPORT EcatResult EcatUnforceOutputVariableEx(void* hMaster, uint32_t bitOffset, uint32_t bitSize);
RAVN_EXPORT EcatResult EcatForceInputVariable(void* hMaster, uint16_t bitOffset, const uint8_t* value,
                                              uint16_t bitSize);
RAVN_EXPORT EcatResult EcatForceInputVariableEx(void* hMaster, uint32_t bitOffset, const uint8_t* value,
                                                uint32_t bitSize);
RAVN_EXPORT EcatResult EcatUnforceInputVariable(void* hMaster, uint16_t bitOffset, uint16_t bitSize);
RAVN_EXPORT EcatResult EcatUnforceInputVariableEx(void* hMaster, uint32_t bitOffset, uint32_t bitSize);

/* ---- snapshots and the ENI variable lists ---------------------------------------------------
 * mode 1 samples the inputs, else the outputs; count samples of a field of
 * 1-32 bits, one every interval + 1 cycles; 0x8017 when not started, 0x8018
 * when the cycles did not come. data receives count * 4 bytes, each sample
 * little-endian; it needs no alignment. The image form: fields of 1-64 bits. */
RAVN_EXPORT EcatResult EcatGetPIInputsSnapshot(void* hMaster, uint8_t mode, uint32_t bitOffset, uint32_t bitSize,
                                               uint16_t interval, uint32_t count, uint8_t* data);
RAVN_EXPORT EcatResult EcatGetProcessImageSnapshot(void* hMaster, uint8_t mode, uint32_t bitOffset, uint32_t bitSize,
                                                   uint16_t interval, uint32_t count, uint64_t* values);
/* (bit offset, bit size) pairs in list order; skipBits leaves out one-bit
 * variables; maximum 0 answers the number in *count. */
RAVN_EXPORT EcatResult EcatGetInputVariables(void* hMaster, uint8_t skipBits, uint16_t maximum, uint16_t* offsets,
                                             uint16_t* sizes, uint16_t* count);
RAVN_EXPORT EcatResult EcatGetOutputVariables(void* hMaster, uint8_t skipBits, uint16_t maximum, uint16_t* offsets,
                                              uint16_t* sizes, uint16_t* count);
RAVN_EXPORT EcatResult EcatGetInputVariablesEx(void* hMaster, uint8_t skipBits, uint32_t maximum, uint32_t* offsets,
                                               uint32_t* sizes, uint32_t* count);
RAVN_EXPORT EcatResult EcatGetOutputVariablesEx(void* hMaster, uint8_t skipBits, uint32_t maximum, uint32_t* offsets,
                                                uint32_t* sizes, uint32_t* count);

/* ---- the variable table ----------------------------------------------------------------------
 * Names are "<slave>.<PDO>.<entry>" as the ENI gives them; a missing name
 * answers 0x8400. A variable handle (the address of the variable's key)
 * stays valid until the master's configuration is cleared; the handle
 * functions find its master themselves (0x8002 for a null handle, 0x8004
 * for a handle of no master). */
typedef struct tagEcatPiVarInfo {
  uint8_t direction; /* ECAT_PI_DIR_* */
  uint32_t dataType;
  uint16_t bitSize;
  uint16_t bitOffset;
} tagEcatPiVarInfo;

RAVN_EXPORT EcatResult EcatMasterPiGetVariablesCount(void* hMaster, uint32_t* count);
RAVN_EXPORT EcatResult EcatMasterPiGetVariable(void* hMaster, const char* name, tagEcatPiVarInfo* info);
RAVN_EXPORT EcatResult EcatMasterPiGetVariableEx(void* hMaster, const char* name, tagEcatPiVarKey* info);
/* The id-th variable in table order and its name (cut: 0x8027). */
RAVN_EXPORT EcatResult EcatMasterPiGetVariableById(void* hMaster, uint32_t id, tagEcatPiVarInfo* info, char* name,
                                                   uint32_t size);
RAVN_EXPORT EcatResult EcatMasterPiGetVariableByIdEx(void* hMaster, uint32_t id, tagEcatPiVarKey* info, char* name,
                                                     uint32_t size);
RAVN_EXPORT EcatResult EcatMasterPiVariableFind(void* hMaster, const char* name, void** handle);
RAVN_EXPORT EcatResult EcatMasterPiVariableGet(void* hMaster, uint32_t id, void** handle);
RAVN_EXPORT EcatResult EcatMasterPiVariableGetInfo(void* handle, tagEcatPiVarInfo* info);
RAVN_EXPORT EcatResult EcatMasterPiVariableGetInfoEx(void* handle, tagEcatPiVarKey* info);
/* *length: in the buffer's size, out the name's length + 1 (0x8027 when
 * the buffer is shorter). */
RAVN_EXPORT EcatResult EcatMasterPiVariableGetName(void* handle, char* name, uint32_t* length);
/* The fixed address of the first configured slave whose process data holds
 * the variable; 0 when none does. */
RAVN_EXPORT EcatResult EcatMasterPiVariableGetOwner(void* handle, uint16_t* fixedAddress);
/* The PDO entry behind the variable; 0x8400 when it is bound to none. */
RAVN_EXPORT EcatResult EcatMasterPiVariableGetEntryInfo(void* handle, uint16_t* index, uint8_t* subIndex);
/* Variable handles in table order. buffer (null: count only) has room for
 * *size handles (void*, pointer-aligned); *size becomes the number of
 * matches (0x8027 when they did not fit). flags: ECAT_PI_LIST_*. The slave
 * filter answers 0x8042 when no configured slave has that fixed address. */
RAVN_EXPORT EcatResult EcatMasterPiVariableList(void* hMaster, uint8_t* buffer, uint32_t* size, uint32_t flags);
RAVN_EXPORT EcatResult EcatMasterPiVariableListFilterSlave(void* hMaster, uint8_t* buffer, uint32_t* size,
                                                           uint16_t fixedAddress, uint32_t flags);
RAVN_EXPORT EcatResult EcatMasterPiVariableListFilterEntry(void* hMaster, uint8_t* buffer, uint32_t* size,
                                                           uint16_t index, uint8_t subIndex, uint32_t flags);

/* ---- cycle hooks ---------------------------------------------------------------------------------
 * The control-task hook is called once a cycle's inputs are in (on the
 * thread that takes the answer: the driver's receive thread or the cycle's
 * own), the previous-write hook before the cycle's outputs go out and the
 * timer hook at the start of a cycle (on the thread that runs the cycle);
 * each with the context and the input and output images; keep them short.
 * The mailbox-timer hook is called on the mailbox thread. Function and context
 * are both required (0x8015).
 * Replacing or clearing a pair returns only once no call of the old pair is
 * still running, so the caller may free the old context right after; a call
 * that starts while the setter runs may still call either pair. A hook that
 * replaces or clears its own pair from inside its call returns at once (its
 * own call is still running). */
typedef uint32_t (*EcatCtrlTaskHandler)(void* context, uint8_t* inputs, uint8_t* outputs);
typedef void (*EcatMailboxTimerCtrlHandler)(void* context);
RAVN_EXPORT EcatResult EcatSetExtCtrlTaskHandler(void* hMaster, EcatCtrlTaskHandler function, void* context);
RAVN_EXPORT EcatResult EcatSetExtPrevWriteCtrlTaskHandler(void* hMaster, EcatCtrlTaskHandler function,
                                                          void* context);
RAVN_EXPORT EcatResult EcatSetExtTimerCtrlHandler(void* hMaster, EcatCtrlTaskHandler function, void* context);
RAVN_EXPORT EcatResult EcatSetExtMailboxTimerCtrlHandler(void* hMaster, EcatMailboxTimerCtrlHandler function,
                                                         void* context);
/* Clears the control-task, previous-write and timer pairs, then the
 * mailbox-timer pair; 0 also when none was set. */
RAVN_EXPORT EcatResult EcatResetExtCtrlTaskHandler(void* hMaster);

RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_API_PI_H */
