/* The QEL convenience layer of the card API.
 *
 * Most QEL functions forward: QEL<name> calls Ecat<name> with the same
 * arguments and answers its result unchanged. A forwarder finds its target at
 * its first call through the process's global symbol scope, so a definition
 * of the Ecat name that another loaded module interposes is the one called;
 * a program linked with the static library finds none there and reaches the
 * library's own. The address is kept for every later call.
 *
 * The rest add convenience: process-image copies into a caller's buffer,
 * waits for asynchronous object-dictionary and AoE requests, and a waitable
 * object that the master's cycle sets. The waiting calls block until the
 * master signals the request's event (the mailbox engines finish every
 * request by its time-out, or with an error when the master stops); they
 * must not run on the master's mailbox-task thread. */
#ifndef RAVN_MASTER_QEL_H
#define RAVN_MASTER_QEL_H

#include <stdint.h>

#include "ravn/master/api.h"
#include "ravn/master/events.h"
#include "ravn/master/export.h"
#include "ravn/master/ini.h"
#include "ravn/master/master_server_api.h"
#include "ravn/master/result.h"
#include "ravn/master/syncq.h"

/* Gives C callers a flat interface in which masters, object dictionaries, mailbox requests, raw
   commands, queues and servers are pointers, made by one call and handed to the later ones. Apart
   from QELCreateEvent and QELGetMasterModuleNamePtr, which return a pointer, the calls answer an
   EcatResult and pass data through the caller's pointers. Process data follows a fixed order: a
   start call copies the image into the caller's buffer, the bit helpers work on that copy, and the
   matching done call ends the access. Many calls with 16-bit sizes or offsets have a 32-bit twin
   for larger images. */
RAVN_EXTERN_C_BEGIN

/* ---- forwarders: the card API ---------------------------------------------------------- */
RAVN_EXPORT EcatResult QELGetMasterVersion(uint32_t* version, uint32_t* build);
/* names takes the address of a uint16_t** variable, so the call can hand back a table of pointers
   to 16-bit text. Its elements have the type that QELConnectMaster accepts as an adapter. A
   forwarder finds its target by name alone and C names carry no parameter types, so a signature
   changed here must be changed in the Ecat function too; the linker would not notice a difference. */
RAVN_EXPORT EcatResult QELGetAdapterList(struct tagEcatDriver* driver, uint16_t*** names, uint16_t* count);
RAVN_EXPORT EcatResult QELGetErrorMessage(EcatResult code, char* buffer, uint32_t size, uint32_t* length);
RAVN_EXPORT EcatResult QELIsMasterStarted(void* hMaster, uint8_t* started);
RAVN_EXPORT EcatResult QELCreateMaster(void** hMaster);
RAVN_EXPORT EcatResult QELCreateMasterEx(const char* name, void** hMaster);
RAVN_EXPORT EcatResult QELFreeMaster(void* hMaster);
/* The text comes with its length and a last flag, so a configuration need not arrive in one call.
   QELLoadProjectAsString also takes a first flag, so the two argument lists are not
   interchangeable. */
RAVN_EXPORT EcatResult QELLoadConfigFromString(void* hMaster, const char* text, uint32_t length, uint8_t last,
                                               uint32_t* id);
RAVN_EXPORT EcatResult QELLoadConfigFromFileA(void* hMaster, const char* path);
/* The adapter names are 16-bit text, not char strings, and have the same element type as the table
   from QELGetAdapterList. */
RAVN_EXPORT EcatResult QELConnectMaster(void* hMaster, uint32_t mode, const uint16_t* adapter,
                                        const uint16_t* secondAdapter, struct tagEcatDriver* driver);
RAVN_EXPORT EcatResult QELDisconnectMaster(void* hMaster);
RAVN_EXPORT EcatResult QELGetStatistics(void* hMaster, tagEcatStatistics* statistics);
RAVN_EXPORT EcatResult QELResetStatistics(void* hMaster);
RAVN_EXPORT EcatResult QELGetMasterState(void* hMaster, uint8_t* state);
RAVN_EXPORT EcatResult QELRequestMasterState(void* hMaster, uint8_t state);
RAVN_EXPORT EcatResult QELRequestSlaveState(void* hMaster, uint16_t slave, uint8_t state);
RAVN_EXPORT EcatResult QELGetSlaveState(void* hMaster, uint16_t slave, uint8_t* state);
/* Takes a position, not the slave number that QELGetSlaveState takes, and has room for two state
   bytes instead of one. Both identifiers are uint16_t, so passing the wrong kind compiles without
   a warning. */
RAVN_EXPORT EcatResult QELGetSlaveStateByPosIndex(void* hMaster, uint16_t position, uint8_t* state,
                                                  uint8_t* second);
RAVN_EXPORT EcatResult QELSetAutoRecoveryTimeout(void* hMaster, uint32_t timeoutMs);
RAVN_EXPORT EcatResult QELStartCyclicOperation(void* hMaster, uint32_t cycleUs, uint32_t mailboxCycleUs,
                                               uint32_t priority);
RAVN_EXPORT EcatResult QELStopCyclicOperation(void* hMaster);
RAVN_EXPORT EcatResult QELSSGetSlaveCount(void* hMaster, uint16_t* count);
/* No buffer size is passed: n and length are the only numbers that bound what is written to data.
   The caller has to size the buffer from them before the call. */
RAVN_EXPORT EcatResult QELReadEEPROMByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                               uint16_t address, uint16_t length, uint8_t* data);
/* n counts the positions and is also the only bound on status, so both arrays have to be sized
   from it. */
RAVN_EXPORT EcatResult QELGetDLStatus(void* hMaster, uint16_t n, const uint16_t* positions,
                                      _ECAT_REG_DL_STATUS* status);
RAVN_EXPORT EcatResult QELReadMemoryByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                               uint16_t offset, uint16_t length, uint8_t* data);
RAVN_EXPORT EcatResult QELGetSlaveCount(void* hMaster, uint16_t* count);
RAVN_EXPORT EcatResult QELGetProcessImageSize(void* hMaster, uint16_t* inputSize, uint16_t* outputSize);
/* Ends a read begun with QELStartReadInputs. It takes no size, which is why it also serves
   QELStartReadInputsDw and has no 32-bit twin of its own. */
RAVN_EXPORT EcatResult QELDoneReadInputs(void* hMaster);
/* Hands the changed copy from QELStartWriteOutputs back. Until this call the caller has changed
   only its own buffer, not the master's outputs. A uint16_t size ends at 65535 bytes; a larger
   image needs QELDoneWriteOutputsDw. */
RAVN_EXPORT EcatResult QELDoneWriteOutputs(void* hMaster, const uint8_t* data, uint16_t size);
/* Works on the image pointer alone, with no master handle, so it can be used on the buffer that a
   start call filled. The 16-bit offset ends at bit 65535, which is bit 7 of byte 8191 (8191 * 8 +
   7). A variable that begins in byte 8192 or later needs QELGetVariableEx, even when the image
   size itself still fits in 16 bits. */
RAVN_EXPORT EcatResult QELGetVariable(const uint8_t* image, uint8_t* value, uint16_t bitSize, uint16_t bitOffset);
/* Changes only the image it is given. Used on the buffer from a start call, the new value reaches
   the master when the done call hands that buffer back. Size comes before offset here, while
   QELForceOutputVariable takes the offset first. */
RAVN_EXPORT EcatResult QELSetVariable(uint8_t* image, const uint8_t* value, uint16_t bitSize, uint16_t bitOffset);
/* The slave is fixed here once, which is why the later QELSlaveOD calls take only od. A
   tagEcatSlaveOD is a different type from the tagEcatODHandle that QELODOpen makes, and neither
   can stand in for the other. */
RAVN_EXPORT EcatResult QELSlaveODCreateObject(void* hMaster, uint16_t slave, uint16_t listType,
                                              tagEcatSlaveOD** od);
/* Entries obtained through QELSlaveODGetEntryDescriptionHandle belong to the dictionary's cache,
   not to the caller. Copy what is still needed with QELSlaveODGetEntryDescriptionVol before
   destroying the dictionary. */
RAVN_EXPORT EcatResult QELSlaveODDestroyObject(void* hMaster, tagEcatSlaveOD* od);
/* Returns the event itself instead of an EcatResult, so there is no code that tells why a creation
   failed. The pointer goes back through QELDestroyEvent. */
RAVN_EXPORT struct tagEcatSyncEvent* QELCreateEvent(void);
/* No thread may still be waiting on the event when it is destroyed, because QELWaitEvent is given
   the same pointer. */
RAVN_EXPORT EcatResult QELDestroyEvent(struct tagEcatSyncEvent* event);
RAVN_EXPORT EcatResult QELWaitEvent(struct tagEcatSyncEvent* event, uint32_t timeoutMs);
RAVN_EXPORT EcatResult QELUpdateProcessImage(void* hMaster);
RAVN_EXPORT EcatResult QELUpdateProcessImageInputs(void* hMaster);
RAVN_EXPORT EcatResult QELUpdateProcessImageOutputs(void* hMaster);
/* context is an untyped pointer that travels with the function. Whatever it points to has to stay
   valid for as long as the handler may use it, so reset the handler before releasing it. */
RAVN_EXPORT EcatResult QELSetExtCtrlTaskHandler(void* hMaster, EcatCtrlTaskHandler function, void* context);
RAVN_EXPORT EcatResult QELResetExtCtrlTaskHandler(void* hMaster);
RAVN_EXPORT EcatResult QELSetTraceCategories(void* hMaster, uint16_t severityMask, uint16_t locationMask);
RAVN_EXPORT EcatResult QELGetTraceCategories(void* hMaster, uint16_t* severityMask, uint16_t* locationMask);
RAVN_EXPORT EcatResult QELSetMaxTraceCount(void* hMaster, uint16_t count);
RAVN_EXPORT EcatResult QELGetMaxTraceCount(void* hMaster, uint16_t* count);
RAVN_EXPORT EcatResult QELSetTraceMode(void* hMaster, uint16_t mode, uint32_t* check);
RAVN_EXPORT EcatResult QELGetTraceMode(void* hMaster, uint16_t* mode);
/* The capacity goes in by value as textSize and the length comes back separately through length.
   Calls such as QELMasterGetSlaveName have only the length pointer, so the two styles need
   different preparation. */
RAVN_EXPORT EcatResult QELGetLastError(void* hMaster, uint16_t* severity, uint16_t* location, char* text,
                                       uint32_t textSize, uint32_t* length);
/* n bounds both slaves and records; there is no separate capacity for the records. info is a
   single record for the master as a whole. */
RAVN_EXPORT EcatResult QELGetDiagnostics(void* hMaster, _ECAT_MASTER_DIAGNOSTIC_INFO* info, uint16_t n,
                                         const uint16_t* slaves, _ECAT_SLAVE_DIAGNOSTIC_INFO* records);
RAVN_EXPORT EcatResult QELGetSlaveDiagnosticStates(void* hMaster, uint32_t* word, uint16_t n,
                                                   const uint16_t* slaves, uint32_t* flags,
                                                   _ECAT_SII_CONST_CONTENT_SHORT* identities);
RAVN_EXPORT EcatResult QELGetSlaveEmgMessagesCount(void* hMaster, uint16_t slave, uint16_t* count);
RAVN_EXPORT EcatResult QELGetSlaveNextEmgMessage(void* hMaster, uint16_t slave, uint8_t remove, uint16_t* code,
                                                 uint8_t* data, uint64_t* timeNs);
/* No handle comes back: the read, write and close calls name the transfer by hMaster and address
   alone. The same address must therefore be used from the open to the close, and two transfers on
   one address could not be told apart by these calls. */
RAVN_EXPORT EcatResult QELFoEOpen(void* hMaster, uint16_t address, const char* name, uint32_t password,
                                  uint16_t mode);
RAVN_EXPORT EcatResult QELFoEClose(void* hMaster, uint16_t address);
/* length is a pointer although data is only read. Set *length to the number of bytes before the
   call and read it again afterwards, since the call is able to change it. */
RAVN_EXPORT EcatResult QELFoEWrite(void* hMaster, uint16_t address, const uint8_t* data, uint32_t* length);
RAVN_EXPORT EcatResult QELFoERead(void* hMaster, uint16_t address, uint8_t* data, uint32_t* length);
/* The handler is passed as void*, so the compiler cannot check its signature. A function with the
   wrong parameters would be accepted here and fail only when it is called. */
RAVN_EXPORT EcatResult QELMasterVoESetCallBackHandler(void* hMaster, uint16_t slave, void* handler);
RAVN_EXPORT EcatResult QELMasterVoEAddWriteData(void* hMaster, uint16_t slave, uint32_t a, uint16_t b, uint64_t c,
                                                uint16_t length, const uint8_t* data, uint32_t timeoutMs);
RAVN_EXPORT EcatResult QELSetExternalCycleTime(void* hMaster, uint64_t cycleNs);
/* Turns a slave number into the fixed address that the mailbox request calls and the ByFixAddress
   calls expect. Slave numbers, positions and fixed addresses are all uint16_t, so a mix-up is not
   caught at compile time; QELGetSlaveActivePosIndex does the corresponding step from slave numbers
   to positions. */
RAVN_EXPORT EcatResult QELGetSlaveFixAddress(void* hMaster, uint16_t slave, uint16_t* address);
/* There is no separate size argument, so *length is the only place where the capacity of name can
   be given. Set it before each call, since the previous call may have left another value there. */
RAVN_EXPORT EcatResult QELMasterGetSlaveName(void* hMaster, uint16_t address, char* name, uint32_t* length);
/* Both results are 16 bits wide. Inputs that start at byte 10000 of the image start at bit 80000,
   which is above 65535 and cannot be expressed here; QELGetSlavePIInputsInfoEx returns them in 32
   bits. */
RAVN_EXPORT EcatResult QELGetSlavePIInputsInfo(void* hMaster, uint16_t slave, uint16_t* bitLength,
                                               uint16_t* bitStart);
RAVN_EXPORT EcatResult QELGetSlavePIInputsInfoEx(void* hMaster, uint16_t slave, uint32_t* bitLength,
                                                 uint32_t* bitStart);
/* The same 16-bit limit as for the inputs applies: a start beyond bit 65535 needs
   QELGetSlavePIOutputsInfoEx. */
RAVN_EXPORT EcatResult QELGetSlavePIOutputsInfo(void* hMaster, uint16_t slave, uint16_t* bitLength,
                                                uint16_t* bitStart);
RAVN_EXPORT EcatResult QELGetSlavePIOutputsInfoEx(void* hMaster, uint16_t slave, uint32_t* bitLength,
                                                  uint32_t* bitStart);
/* Looks a variable up by name and fills the caller's record in one step, without a handle. The Ex
   form fills a tagEcatPiVarKey, a different record type, so changing from one form to the other
   means changing the variable as well. */
RAVN_EXPORT EcatResult QELMasterPiGetVariable(void* hMaster, const char* name, tagEcatPiVarInfo* info);
RAVN_EXPORT EcatResult QELMasterPiGetVariablesCount(void* hMaster, uint32_t* count);
/* Here the name is an output: it is written to the caller's buffer, whose capacity is size. In
   QELMasterPiGetVariable the name is the search key. */
RAVN_EXPORT EcatResult QELMasterPiGetVariableById(void* hMaster, uint32_t id, tagEcatPiVarInfo* info, char* name,
                                                  uint32_t size);
/* Opens the second way to a variable's data: find it once, then ask for its parts through the
   handle. The calls that take the handle have no hMaster parameter, so the handle alone has to
   identify the variable, and no call in this interface gives it back. */
RAVN_EXPORT EcatResult QELMasterPiVariableFind(void* hMaster, const char* name, void** handle);
RAVN_EXPORT EcatResult QELMasterPiVariableGet(void* hMaster, uint32_t id, void** handle);
RAVN_EXPORT EcatResult QELMasterPiVariableGetInfo(void* handle, tagEcatPiVarInfo* info);
RAVN_EXPORT EcatResult QELMasterPiVariableGetName(void* handle, char* name, uint32_t* length);
/* Answers a fixed address, not a slave number. It has the form that
   QELMasterPiVariableListFilterSlave takes to list variables of one slave. */
RAVN_EXPORT EcatResult QELMasterPiVariableGetOwner(void* handle, uint16_t* fixedAddress);
RAVN_EXPORT EcatResult QELMasterPiVariableGetEntryInfo(void* handle, uint16_t* index, uint8_t* subIndex);
/* size is passed by address and is the only number that describes buffer, so it has to hold the
   capacity before the call. The two filter forms below work with buffer and size in the same way. */
RAVN_EXPORT EcatResult QELMasterPiVariableList(void* hMaster, uint8_t* buffer, uint32_t* size, uint32_t flags);
RAVN_EXPORT EcatResult QELMasterPiVariableListFilterSlave(void* hMaster, uint8_t* buffer, uint32_t* size,
                                                          uint16_t fixedAddress, uint32_t flags);
RAVN_EXPORT EcatResult QELMasterPiVariableListFilterEntry(void* hMaster, uint8_t* buffer, uint32_t* size,
                                                          uint16_t index, uint8_t subIndex, uint32_t flags);
RAVN_EXPORT EcatResult QELMasterGetInitString(void* reserved, char* buffer, uint32_t* length);
/* value is untyped: type and size are all that describe the destination. Both have to match the
   variable it points to, because the compiler cannot compare them. */
RAVN_EXPORT EcatResult QELMasterGetInitParameter(void* reserved, const char* name, const char* key, uint32_t type,
                                                 void* value, uint32_t size);
RAVN_EXPORT EcatResult QELDriverIsAvailable(struct tagEcatDriver* driver, uint8_t* available);
/* The path consists of 16-bit units. On Linux a wide literal such as L"name" has 32-bit units, so
   it is not a valid argument here; a u"name" literal has the right width. */
RAVN_EXPORT EcatResult QELLoadConfigFromFileW(void* hMaster, const uint16_t* path);
/* offset and last allow the text to be fetched in pieces. With a buffer for 4096 characters, a
   text of 10000 is covered by the offsets 0, 4096 and 8192, the last piece holding 1808. Set
   *length again before each piece, as it is the only statement of the buffer's capacity. */
RAVN_EXPORT EcatResult QELDownloadConfigAsString(void* hMaster, char* buffer, uint32_t* length, uint32_t offset,
                                                 uint8_t* last);
RAVN_EXPORT EcatResult QELGetMasterReqState(void* hMaster, uint8_t* state);
RAVN_EXPORT EcatResult QELGetMasterNetworkState(void* hMaster, uint16_t* lineState, uint16_t* countA,
                                                uint16_t* countB);
RAVN_EXPORT EcatResult QELReadEEPROMByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                 uint16_t address, uint16_t length, uint8_t* data);
/* Takes a list of positions, so one call can address several slaves. Check n and the list with
   care: the call changes what is stored in each EEPROM it reaches. */
RAVN_EXPORT EcatResult QELWriteEEPROMByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                                uint16_t address, uint16_t length, const uint8_t* data);
RAVN_EXPORT EcatResult QELWriteEEPROMByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                  uint16_t address, uint16_t length, const uint8_t* data);
/* Takes a single position, not a count and a list like the EEPROM read and write calls. */
RAVN_EXPORT EcatResult QELUpdateEEPROMChecksumByPosIndex(void* hMaster, uint16_t position, uint16_t* checksum);
RAVN_EXPORT EcatResult QELGetDLStatusByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                  _ECAT_REG_DL_STATUS* status);
RAVN_EXPORT EcatResult QELGetDLInfo(void* hMaster, uint16_t n, const uint16_t* positions, uint8_t* info);
RAVN_EXPORT EcatResult QELGetDLInfoByFixAddress(void* hMaster, uint16_t n, const uint16_t* addresses,
                                                uint8_t* info);
RAVN_EXPORT EcatResult QELWriteMemoryByPosIndex(void* hMaster, uint16_t n, const uint16_t* positions,
                                                uint16_t offset, uint16_t length, const uint8_t* data);
RAVN_EXPORT EcatResult QELEnableFrameLogger(void* hMaster, uint8_t enable, uint16_t flags, uint32_t count,
                                            uint32_t* handle);
RAVN_EXPORT EcatResult QELFrameLoggerIsEnabled(void* hMaster, uint8_t* enabled);
/* maximum goes in by value and has to be no larger than the number of records frames can hold. The
   number delivered comes back separately in *count, so only that many records should be read. */
RAVN_EXPORT EcatResult QELGetLastFrames(void* hMaster, uint32_t maximum, uint32_t* count, _ECAT_FRAME_INFO* frames);
RAVN_EXPORT EcatResult QELMasterODPrepareObjectForCA(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                     uint8_t* entries);
RAVN_EXPORT EcatResult QELMasterODObjectCAUploadRequest(void* hMaster, tagEcatSlaveOD* od, uint16_t index);
/* Returns one entry of an object held in od. size is the only description of the data buffer, so
   it has to be set to the buffer's capacity beforehand. */
RAVN_EXPORT EcatResult QELMasterODObjectCAGetValue(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                   uint8_t subIndex, uint8_t* data, uint16_t* size);
RAVN_EXPORT EcatResult QELMasterODObjectCADownloadRequest(void* hMaster, tagEcatSlaveOD* od, uint16_t index);
/* There is no length argument, so data has to hold as many bytes as the addressed entry takes. A
   shorter buffer would be read past its end. */
RAVN_EXPORT EcatResult QELMasterODObjectCASetValue(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                   uint8_t subIndex, const uint8_t* data);
RAVN_EXPORT EcatResult QELGetPIInputsSnapshot(void* hMaster, uint8_t mode, uint32_t bitOffset, uint32_t bitSize,
                                              uint16_t interval, uint32_t count, uint8_t* data);
/* Takes the same selection arguments as QELGetPIInputsSnapshot, but the buffer consists of 64-bit
   elements instead of bytes. A buffer sized in bytes for the one is not the right size for the
   other. */
RAVN_EXPORT EcatResult QELGetProcessImageSnapshot(void* hMaster, uint8_t mode, uint32_t bitOffset, uint32_t bitSize,
                                                  uint16_t interval, uint32_t count, uint64_t* values);
RAVN_EXPORT EcatResult QELGetData(const uint8_t* image, uint8_t* data, uint16_t bitSize, uint16_t bitOffset);
RAVN_EXPORT EcatResult QELSetData(uint8_t* image, const uint8_t* data, uint16_t bitSize, uint16_t bitOffset);
RAVN_EXPORT EcatResult QELSetHotPlugTimeout(void* hMaster, uint32_t timeoutMs);
RAVN_EXPORT EcatResult QELGetActiveSlaveCount(void* hMaster, uint16_t* count);
RAVN_EXPORT EcatResult QELGetSlaveActivePosIndex(void* hMaster, uint16_t n, const uint16_t* slaves,
                                                 uint16_t* positions);
/* One call serves both directions, with enable choosing between them. Once the watchdog is on, the
   output shadow calls count as activity, because they re-arm it. */
RAVN_EXPORT EcatResult QELEnableWatchdog(void* hMaster, uint8_t enable, uint32_t timeout);
RAVN_EXPORT EcatResult QELWatchdogIsEnabled(void* hMaster, uint8_t* enabled);
/* Belongs to QELStartReadInputsEx and QELStartReadInputsExDw. A read begun with the plain start
   call is ended with QELDoneReadInputs instead. */
RAVN_EXPORT EcatResult QELDoneReadInputsEx(void* hMaster);
/* Belongs to QELStartWriteOutputsEx. Despite its name it still takes a 16-bit size; the 32-bit
   form is QELDoneWriteOutputsExDw. */
RAVN_EXPORT EcatResult QELDoneWriteOutputsEx(void* hMaster, const uint8_t* data, uint16_t size);
RAVN_EXPORT EcatResult QELClearSlaveStateError(void* hMaster, uint16_t slave);
RAVN_EXPORT EcatResult QELGetSlaveReqState(void* hMaster, uint16_t slave, uint8_t* state);
/* offsets and sizes are parallel arrays: element i of both describes the same variable. maximum
   bounds both, so each needs room for that many elements, and *count tells how many were found. */
RAVN_EXPORT EcatResult QELGetInputVariables(void* hMaster, uint8_t skipBits, uint16_t maximum, uint16_t* offsets,
                                            uint16_t* sizes, uint16_t* count);
RAVN_EXPORT EcatResult QELGetOutputVariables(void* hMaster, uint8_t skipBits, uint16_t maximum, uint16_t* offsets,
                                             uint16_t* sizes, uint16_t* count);
RAVN_EXPORT EcatResult QELLoadProjectAsString(void* hMaster, const char* text, uint32_t length, uint8_t first,
                                              uint8_t last);
RAVN_EXPORT EcatResult QELDownloadProjectAsString(void* hMaster, char* buffer, uint32_t* length, uint32_t offset,
                                                  uint8_t* last);
/* The order is offset, value, size, while QELSetVariable takes value, size, offset. Offset and
   size have the same integer type, so swapping them compiles and would force the wrong bits: 8
   bits at offset 16 would become 16 bits at offset 8. */
RAVN_EXPORT EcatResult QELForceOutputVariable(void* hMaster, uint16_t bitOffset, const uint8_t* value,
                                              uint16_t bitSize);
/* Takes no value, only the range. Pass the offset and size that were used to force the variable,
   so that no part of it stays forced. */
RAVN_EXPORT EcatResult QELUnforceOutputVariable(void* hMaster, uint16_t bitOffset, uint16_t bitSize);
RAVN_EXPORT EcatResult QELGetOutputsMask(void* hMaster, uint8_t* mask, uint16_t* size);
RAVN_EXPORT EcatResult QELForceInputVariable(void* hMaster, uint16_t bitOffset, const uint8_t* value,
                                             uint16_t bitSize);
RAVN_EXPORT EcatResult QELUnforceInputVariable(void* hMaster, uint16_t bitOffset, uint16_t bitSize);
RAVN_EXPORT EcatResult QELGetInputsMask(void* hMaster, uint8_t* mask, uint16_t* size);
RAVN_EXPORT EcatResult QELAddTraceMessage(void* hMaster, const char* text, uint32_t length);
RAVN_EXPORT EcatResult QELGetMasterFolderShareName(void* hMaster, char* name, uint16_t* length);
RAVN_EXPORT EcatResult QELGetMasterLoggedFileName(void* hMaster, char* name, uint16_t* length);
RAVN_EXPORT EcatResult QELGetMasterFolderName(void* hMaster, char* name, uint16_t* length);
RAVN_EXPORT EcatResult QELGetMasterTime(void* hMaster, uint64_t* time, uint16_t* size);
RAVN_EXPORT EcatResult QELStartDataLogging(void* hMaster, const uint8_t* target, uint32_t size, uint8_t masterTime);
RAVN_EXPORT EcatResult QELStopDataLogging(void* hMaster);
RAVN_EXPORT EcatResult QELIsDataLoggingStarted(void* hMaster, uint8_t* started);
RAVN_EXPORT EcatResult QELDownloadLogFileAsByteArray(void* hMaster, uint8_t* buffer, uint32_t* length,
                                                     uint32_t offset, uint8_t* last);
RAVN_EXPORT EcatResult QELLockMaster(void* hMaster, const char* user, uint16_t length);
RAVN_EXPORT EcatResult QELLockMasterEx(void* hMaster, const char* user, uint16_t length, uint64_t second,
                                       uint16_t secondLength);
/* Takes the same five arguments as QELLockMasterEx. There is no shorter form to match
   QELLockMaster, so its callers have to supply the last two arguments here as well. */
RAVN_EXPORT EcatResult QELUnLockMaster(void* hMaster, const char* user, uint16_t length, uint64_t second,
                                       uint16_t secondLength);
RAVN_EXPORT EcatResult QELGetCurrentUser(void* hMaster, char* user, uint16_t* length);
/* Both offsets and the size are counted in bits, not bytes. To connect 2 bytes from byte 10 to
   byte 4, pass 80, 32 and 16. */
RAVN_EXPORT EcatResult QELSetConnection(void* hMaster, uint32_t sourceBitOffset, uint32_t destinationBitOffset,
                                        uint32_t bitSize);
/* A connection has no handle, so it is named by the same three numbers that made it. Keep them if
   it is to be removed later. */
RAVN_EXPORT EcatResult QELDeleteConnection(void* hMaster, uint32_t sourceBitOffset, uint32_t destinationBitOffset,
                                           uint32_t bitSize);
RAVN_EXPORT EcatResult QELGetS2SConnectedInputs(void* hMaster, uint16_t* sources, uint16_t* count);
RAVN_EXPORT EcatResult QELGetS2SConnectedOutputs(void* hMaster, uint16_t sourceBitOffset, uint64_t destinations,
                                                 uint16_t* count);
/* sources, destinations and sizes are parallel arrays, one element of each for a connection. No
   separate capacity is passed, so *count has to state it before the call; firstPair allows a long
   list to be read in several calls. */
RAVN_EXPORT EcatResult QELGetS2SConnections(void* hMaster, uint32_t firstPair, uint32_t* sources,
                                            uint32_t* destinations, uint32_t* sizes, uint32_t* count);
RAVN_EXPORT EcatResult QELSetDCUserShiftTime(void* hMaster, uint32_t shift);
RAVN_EXPORT EcatResult QELGetDCMasterShiftTime(void* hMaster, uint64_t* shift);
/* Makes the handle that the other QELOD calls take, from the size query to the transfers. It has
   to be given to QELODClose, not to QELSlaveODDestroyObject, which expects the other dictionary
   type. */
RAVN_EXPORT EcatResult QELODOpen(void* hMaster, uint32_t kind, uint64_t address, uint16_t a, uint32_t b,
                                 tagEcatODHandle** od);
RAVN_EXPORT EcatResult QELODGetListSize(void* hMaster, tagEcatODHandle* od, uint16_t listType, uint64_t a,
                                        uint64_t b, uint64_t c);
RAVN_EXPORT EcatResult QELODGetList(void* hMaster, tagEcatODHandle* od, uint16_t listType, uint64_t a, uint64_t b,
                                    uint64_t c, uint64_t d);
RAVN_EXPORT EcatResult QELODGetObjectDescription(void* hMaster, tagEcatODHandle* od, uint16_t index, uint8_t* a,
                                                 uint64_t b, uint8_t* c, uint64_t d, uint8_t* e, uint64_t f,
                                                 uint8_t* g);
RAVN_EXPORT EcatResult QELODDownload(void* hMaster, tagEcatODHandle* od, uint16_t index, uint8_t a, uint8_t b,
                                     uint64_t data, uint32_t length, uint64_t c, uint8_t* d);
RAVN_EXPORT EcatResult QELODUpload(void* hMaster, tagEcatODHandle* od, uint16_t index, uint8_t a, uint8_t b,
                                   uint8_t* data, uint64_t length, uint64_t c, uint8_t* d);
RAVN_EXPORT EcatResult QELODClose(void* hMaster, tagEcatODHandle* od);
RAVN_EXPORT EcatResult QELInitPortsDCReceiveTime(void* hMaster);
RAVN_EXPORT EcatResult QELGetFailedSlaveInitCmd(void* hMaster, uint16_t slave, uint8_t selector, uint16_t* kind,
                                                uint16_t* position, uint16_t* result, uint16_t* transition);
RAVN_EXPORT EcatResult QELMasterAbout(void* hMaster, char* text, uint32_t* length);
RAVN_EXPORT EcatResult QELGetBusStatus(void* hMaster, uint32_t* status);
/* Makes one raw command whose address, command byte and data length are set here. The handle is
   then used to put data in, to send, to fetch data and finally to destroy the command. */
RAVN_EXPORT EcatResult QELMasterCommandCreate(void* hMaster, uint32_t address, uint8_t command, uint16_t length,
                                              uint32_t flags, tagEcatRawCommand** handle);
/* Destroy a command only when no send call is using it, since QELMasterCommandsSend works on the
   handles themselves. */
RAVN_EXPORT EcatResult QELMasterCommandDestroy(void* hMaster, tagEcatRawCommand* handle);
/* data is untyped and length is a pointer: set *length to the capacity of the buffer first.
   QELMasterCommandSetData takes its length by value because it only reads the buffer. */
RAVN_EXPORT EcatResult QELMasterCommandGetData(void* hMaster, tagEcatRawCommand* handle, void* data,
                                               uint32_t* length, uint32_t selector);
RAVN_EXPORT EcatResult QELMasterCommandSetData(void* hMaster, tagEcatRawCommand* handle, const uint8_t* data,
                                               uint32_t length, uint32_t selector);
/* list is an array of handles, so several commands go out with one call. count is the number of
   handles, not a size in bytes. */
RAVN_EXPORT EcatResult QELMasterCommandsSend(void* hMaster, tagEcatRawCommand** list, uint16_t count);
/* Makes a request for one CoE object entry, addressed by the slave's fixed address. CoE and SoE
   requests share one type, so the same timeout, read, write, wait and destroy calls serve both. */
RAVN_EXPORT EcatResult QELMailboxCoERequestCreate(void* hMaster, uint16_t fixedAddress, uint16_t index,
                                                  uint8_t subIndex, uint8_t flags, uint64_t value,
                                                  tagEcatMailboxRequest** request);
RAVN_EXPORT EcatResult QELMailboxSoERequestCreate(void* hMaster, uint16_t fixedAddress, uint8_t driveNo,
                                                  uint8_t type, uint8_t elementFlags, uint16_t idn,
                                                  uint16_t errorCode, uint32_t size, uint64_t unused,
                                                  tagEcatMailboxRequest** request);
/* Only an SoE request carries element flags, an IDN and a drive number. The shared request type
   means the compiler will not stop a CoE request from being passed to these getters. */
RAVN_EXPORT EcatResult QELMailboxSoEGetElementFlags(void* hMaster, tagEcatMailboxRequest* request, uint8_t* flags);
RAVN_EXPORT EcatResult QELMailboxSoEGetIDN(void* hMaster, tagEcatMailboxRequest* request, uint16_t* idn);
RAVN_EXPORT EcatResult QELMailboxSoEGetErrorCode(void* hMaster, tagEcatMailboxRequest* request, uint16_t* code);
RAVN_EXPORT EcatResult QELMailboxSoEGetDriveNumber(void* hMaster, tagEcatMailboxRequest* request, uint8_t* drive);
RAVN_EXPORT EcatResult QELMailboxSetTimeout(void* hMaster, tagEcatMailboxRequest* request, uint32_t timeoutMs);
/* The number of bytes to write goes in by value and the number written comes back in *written, so
   the caller's length is left unchanged. */
RAVN_EXPORT EcatResult QELMailboxWrite(void* hMaster, tagEcatMailboxRequest* request, const uint8_t* data,
                                       uint32_t length, uint32_t* written);
RAVN_EXPORT EcatResult QELMailboxRead(void* hMaster, tagEcatMailboxRequest* request, uint8_t* data, uint32_t size,
                                      uint32_t* read);
/* There are two results to check: the return value belongs to the wait, while *status is kept
   apart from it for the request. request is passed by address, so the pointer variable may hold
   another request after the call; keep a copy of any handle that still has to be destroyed. */
RAVN_EXPORT EcatResult QELMailboxWait(void* hMaster, tagEcatMailboxRequest** request, uint32_t timeoutMs,
                                      EcatResult* status);
RAVN_EXPORT EcatResult QELMailboxDestroy(void* hMaster, tagEcatMailboxRequest* request);
RAVN_EXPORT EcatResult QELMasterGetCRC(void* hMaster, char* buffer, uint32_t* length);
RAVN_EXPORT EcatResult QELMasterGetSlaveSIIContent(void* hMaster, uint16_t address,
                                                   _ECAT_SII_CONST_CONTENT_SHORT* content);
/* The value lands in a single uint32_t, so there is room for at most 32 bits. Longer variables
   have to be copied out of the image with QELGetData or QELGetVariable. */
RAVN_EXPORT EcatResult QELGetInputVariable(void* hMaster, uint16_t bitSize, uint16_t bitOffset, uint32_t* value);
RAVN_EXPORT EcatResult QELGetOutputVariable(void* hMaster, uint16_t bitSize, uint16_t bitOffset, uint32_t* value);
RAVN_EXPORT EcatResult QELSSGetSIIContentEnumByPosIndex(void* hMaster, uint16_t position, uint16_t* count,
                                                        _ECAT_SII_CONTENT* content);
/* Ex means another record type here, not wider numbers in the argument list: info is a
   tagEcatPiVarKey instead of a tagEcatPiVarInfo. */
RAVN_EXPORT EcatResult QELMasterPiGetVariableEx(void* hMaster, const char* name, tagEcatPiVarKey* info);
RAVN_EXPORT EcatResult QELMasterPiGetVariableByIdEx(void* hMaster, uint32_t id, tagEcatPiVarKey* info, char* name,
                                                    uint32_t size);
RAVN_EXPORT EcatResult QELMasterPiVariableGetInfoEx(void* handle, tagEcatPiVarKey* info);
/* Gives the sizes to use for the process-image copies, which accept only the exact size of the
   image. Use it in place of QELGetProcessImageSize when an image may exceed 65535 bytes. */
RAVN_EXPORT EcatResult QELGetProcessImageSizeEx(void* hMaster, uint32_t* inputSize, uint32_t* outputSize);
/* With 32 bits the offset reaches far beyond byte 8191, where the plain form ends: a variable at
   byte 10000 is simply offset 80000. */
RAVN_EXPORT EcatResult QELGetVariableEx(const uint8_t* image, uint8_t* value, uint32_t bitSize, uint32_t bitOffset);
RAVN_EXPORT EcatResult QELSetVariableEx(uint8_t* image, const uint8_t* value, uint32_t bitSize, uint32_t bitOffset);
RAVN_EXPORT EcatResult QELGetDataEx(const uint8_t* image, uint8_t* data, uint32_t bitSize, uint32_t bitOffset);
RAVN_EXPORT EcatResult QELSetDataEx(uint8_t* image, const uint8_t* data, uint32_t bitSize, uint32_t bitOffset);
/* The suffixes are easy to confuse. For the bit helpers Ex marks the 32-bit form, but for the
   start and done calls Ex names a separate pair that is still 16 bits wide, and Dw marks the
   32-bit size. This one ends a write begun with QELStartWriteOutputsDw. */
RAVN_EXPORT EcatResult QELDoneWriteOutputsDw(void* hMaster, const uint8_t* data, uint32_t size);
/* Ends a write begun with QELStartWriteOutputsExDw; data is the changed buffer and size again the
   size of the output image. */
RAVN_EXPORT EcatResult QELDoneWriteOutputsExDw(void* hMaster, const uint8_t* data, uint32_t size);
RAVN_EXPORT EcatResult QELGetInputVariablesEx(void* hMaster, uint8_t skipBits, uint32_t maximum, uint32_t* offsets,
                                              uint32_t* sizes, uint32_t* count);
RAVN_EXPORT EcatResult QELGetOutputVariablesEx(void* hMaster, uint8_t skipBits, uint32_t maximum, uint32_t* offsets,
                                               uint32_t* sizes, uint32_t* count);
RAVN_EXPORT EcatResult QELForceOutputVariableEx(void* hMaster, uint32_t bitOffset, const uint8_t* value,
                                                uint32_t bitSize);
RAVN_EXPORT EcatResult QELUnforceOutputVariableEx(void* hMaster, uint32_t bitOffset, uint32_t bitSize);
RAVN_EXPORT EcatResult QELGetOutputsMaskEx(void* hMaster, uint8_t* mask, uint32_t* size);
RAVN_EXPORT EcatResult QELForceInputVariableEx(void* hMaster, uint32_t bitOffset, const uint8_t* value,
                                               uint32_t bitSize);
RAVN_EXPORT EcatResult QELUnforceInputVariableEx(void* hMaster, uint32_t bitOffset, uint32_t bitSize);
RAVN_EXPORT EcatResult QELGetInputsMaskEx(void* hMaster, uint8_t* mask, uint32_t* size);

/* ---- forwarders: sync queues ----------------------------------------------------------- */
RAVN_EXPORT EcatResult QELSyncQueueCreate(void* hMaster, uint32_t capacity, void** queue);
/* An event handler is given its queue when it is created. Destroy such handlers first, so that
   none is left with a queue that no longer exists. */
RAVN_EXPORT EcatResult QELSyncQueueDestroy(void* queue);
/* Waits for at most timeoutMs and delivers a 64-bit value through result. Check the answer before
   using the value, since a wait can end without one. */
RAVN_EXPORT EcatResult QELSyncQueueWait(void* queue, uint32_t timeoutMs, uint64_t* result);

/* ---- forwarders: master events and event providers ------------------------------------- */
RAVN_EXPORT EcatResult QELMasterEventHandlerAddFilter(void* handler, uint32_t code, uint32_t mask);
/* Set the filters up before attaching, so that the handler does not start out with an incomplete
   selection. QELMasterEventHandlerDetach is the opposite step. */
RAVN_EXPORT EcatResult QELMasterEventHandlerAttach(void* handler);
/* Ties the new handler to one master and one sync queue, which is how a thread can wait on the
   queue and then read the event from the handler. Both have to outlive the handler. */
RAVN_EXPORT EcatResult QELMasterEventHandlerCreate(void* hMaster, void* syncQueue, void** handler);
RAVN_EXPORT EcatResult QELMasterEventHandlerDestroy(void* handler);
RAVN_EXPORT EcatResult QELMasterEventHandlerDetach(void* handler);
/* Copies into a record of the caller's, so the caller has to provide the memory. */
RAVN_EXPORT EcatResult QELMasterEventHandlerGetLastEvent(void* handler, tagEcatMasterEvent* event);
RAVN_EXPORT EcatResult QELMasterEventHandlerGetStatus(void* handler, uint32_t* flags, uint32_t* status);
RAVN_EXPORT EcatResult QELMasterEventHandlerSetCapacity(void* handler, uint32_t count);
/* Delivers two things: the provider used to generate events and a source id. The id comes back
   only here, so keep it if events from this provider have to be recognised. */
RAVN_EXPORT EcatResult QELMasterEventProviderCreate(void* hMaster, void** provider, uint32_t* sourceId);
RAVN_EXPORT EcatResult QELMasterEventProviderDestroy(void* provider);
RAVN_EXPORT EcatResult QELMasterEventProviderGenerateEvent(void* provider, uint32_t code, uint32_t param1,
                                                           uint32_t param2, uint32_t param3);

/* ---- forwarders: INI parser ------------------------------------------------------------ */
RAVN_EXPORT EcatResult QELIniParserExAttachLookUpVariable(tagEcatIniParserEx* parser, const char* section,
                                                          const char* key, EcatIniVarType type, void* destination,
                                                          uint32_t size);
/* Takes the INI text itself with its length, not a path. The answer is only a result code, so
   values reach the caller through the destinations attached beforehand. Attach them before parsing
   and keep them alive until the call has returned. */
RAVN_EXPORT EcatResult QELIniParserExParse(tagEcatIniParserEx* parser, const void* bytes, uint32_t length);

/* ---- forwarders: master server --------------------------------------------------------- */
RAVN_EXPORT EcatResult QELMasterServerStart(void* server);
/* Stopping leaves the server object in the caller's hands; QELMasterServerDelete is the separate
   step that gives it up. */
RAVN_EXPORT EcatResult QELMasterServerStop(void* server);
/* Do not use the server pointer for any other call afterwards. The caller's variable is passed by
   value, so it still holds the old address. */
RAVN_EXPORT EcatResult QELMasterServerDelete(void* server);
RAVN_EXPORT EcatResult QELMasterServerSetCmdCallback(void* server, EcatMasterServerCmdFilter filter);
/* ---- the library ------------------------------------------------------------------------ */
/* EcatMqelInit: iniSource null takes $ECAT_MASTER_INI_FILE, else "/etc/ravn.ini". */
RAVN_EXPORT EcatResult QELMqelInit(const char* iniSource);
/* Takes no handle, so it concerns the library as a whole and not one master. Call it only when no
   part of the program still needs what QELMqelInit set up. */
RAVN_EXPORT EcatResult QELMqelDestroy(void);

/* The library's module name, "libravn.so" at first: a process-wide buffer of
 * QEL_MODULE_NAME_CAPACITY bytes, terminated. Callers may read it or write a
 * terminated text of at most QEL_MODULE_NAME_CAPACITY - 1 characters. */
#define QEL_MODULE_NAME_CAPACITY 256
/* The pointer refers to the shared buffer itself, not to a copy, so a text written through it is
   seen by the whole process. Threads that write while others read need a lock of their own. The
   first name takes 11 of the 256 bytes, 10 characters and the terminator; a text of 256 characters
   would already put its terminator past the end. */
RAVN_EXPORT char* QELGetMasterModuleNamePtr(void);

/* Not supported: 0x8004, whatever the arguments. */
RAVN_EXPORT EcatResult QELStartDataLoggingEx(void* hMaster, ...);

/* 0x8002 null out; 0x8015 when no parser could be made (*parser null). */
RAVN_EXPORT EcatResult QELIniParserExCreate(tagEcatIniParserEx** parser);
/* Always 0. */
RAVN_EXPORT EcatResult QELIniParserExDestroy(tagEcatIniParserEx* parser);

/* ---- master server -------------------------------------------------------------------- */
/* EcatMasterServerCreate(server, type, 1, port, flag, hMaster, no driver). */
RAVN_EXPORT EcatResult QELStartMasterServer(void** server, uint16_t type, uint32_t port, uint8_t flag,
                                            void* hMaster);
/* EcatMasterServerCreate with the same arguments. */
RAVN_EXPORT EcatResult QELMasterServerCreate(void** server, uint16_t type, uint8_t startNow, uint32_t port,
                                             uint8_t flag, void* hMaster, struct tagEcatDriver* driver);
/* EcatStopMasterServer. */
RAVN_EXPORT EcatResult QELStopMasterServer(void* server);

/* ---- process-image copies ---------------------------------------------------------------
 * size must be the input (read) or output (write) image's size, else 0x8002
 * and nothing is started; a null buffer with a size other than 0 answers
 * 0x8015. The image is copied into buffer and the answer is 0 (the start
 * calls' 0x210 and 0x220 are not passed on); their errors pass unchanged. A
 * read is ended with QELDoneReadInputs (Ex: QELDoneReadInputsEx); the write
 * calls hand out the current outputs, which go back with QELDoneWriteOutputs
 * (the matching done call) and the changed buffer. */
RAVN_EXPORT EcatResult QELStartReadInputs(void* hMaster, uint8_t* buffer, uint16_t size);
/* Checks size like the plain form and differs in the call that ends it. After 0x8002 nothing was
   started, so no done call may follow. */
RAVN_EXPORT EcatResult QELStartReadInputsEx(void* hMaster, uint8_t* buffer, uint16_t size);
/* The current outputs are copied first so that a caller can change a few variables and hand the
   whole image back without disturbing the rest. A buffer filled from scratch would overwrite every
   other output as well. */
RAVN_EXPORT EcatResult QELStartWriteOutputs(void* hMaster, uint8_t* buffer, uint16_t size);
RAVN_EXPORT EcatResult QELStartWriteOutputsEx(void* hMaster, uint8_t* buffer, uint16_t size);
/* Needed once the input image exceeds 65535 bytes. Passed to the 16-bit form, a size of 70000
   would be converted to 4464 (70000 - 65536), which is not the image's size, and the answer would
   be 0x8002. The read still ends with QELDoneReadInputs. */
RAVN_EXPORT EcatResult QELStartReadInputsDw(void* hMaster, uint8_t* buffer, uint32_t size);
RAVN_EXPORT EcatResult QELStartReadInputsExDw(void* hMaster, uint8_t* buffer, uint32_t size);
/* Ends with QELDoneWriteOutputsDw, because the 16-bit done call could not state the size of a
   large image. */
RAVN_EXPORT EcatResult QELStartWriteOutputsDw(void* hMaster, uint8_t* buffer, uint32_t size);
RAVN_EXPORT EcatResult QELStartWriteOutputsExDw(void* hMaster, uint8_t* buffer, uint32_t size);

/* Shadow copies: 0x8015 null buffer; the shadow call's error; 0x8002 when
 * size is not the shadow's size; size 0 copies nothing; else 0. The output
 * calls re-arm the watchdog. */
RAVN_EXPORT EcatResult QELGetInputsShadow(void* hMaster, uint8_t* buffer, uint16_t size);
/* Because this call re-arms the watchdog, a loop that merely watches the outputs also keeps the
   watchdog from expiring, even when the control program has stopped writing. The input calls are
   the ones to use where that effect is unwanted. */
RAVN_EXPORT EcatResult QELGetOutputsShadow(void* hMaster, uint8_t* buffer, uint16_t size);
/* Differs from the 16-bit form only in the width of size. A null buffer is an error here without
   the exception for size 0 that the start calls make. */
RAVN_EXPORT EcatResult QELGetInputsShadowDw(void* hMaster, uint8_t* buffer, uint32_t size);
RAVN_EXPORT EcatResult QELGetOutputsShadowDw(void* hMaster, uint8_t* buffer, uint32_t size);

/* ---- cycle synchronisation ----------------------------------------------------------------
 * A waitable object that the master's control-task hook sets once a cycle's
 * inputs are in. Options may be null: no name, hooked into the cycle. */
typedef struct tagQELSyncOptions {
  /* Holds at most 63 characters and the terminator. Set name[0] to 0 for no name; in a structure
     that was not initialised, leftover bytes would be taken as a name. */
  char name[64];   /* copied when not empty */
  /* A zeroed structure is not the same as null options: zero here leaves the object out of the
     cycle, while null hooks it in. Set this to 1 when only a name is wanted, or the master will
     never set the object. */
  uint8_t install; /* 0: made but not hooked into the cycle */
} tagQELSyncOptions;
/* Only the name of the type is declared, so callers can hold a pointer but cannot make, copy or
   look into the object. It comes from QELSyncCreate and goes back through QELSyncDestroy. */
typedef struct tagQELSync tagQELSync;

/* 0x8015 null hMaster or out; 0x8001 no memory; 0x8041 lock or condition
 * failed; the hook's installation error (nothing made). */
RAVN_EXPORT EcatResult QELSyncCreate(void* hMaster, const tagQELSyncOptions* options, tagQELSync** sync);
/* Clears every cycle hook of the master (not only this object's), waits for
 * a hook call still running, then frees the object: 0. 0x8015 null sync. */
RAVN_EXPORT EcatResult QELSyncDestroy(void* hMaster, tagQELSync* sync);

/* ---- synchronous slave object-dictionary reads --------------------------------------------
 * The slave is the object's. Missing pointers 0x8015, no event 0x8001; a
 * request's error (bit 0x8000) is answered as it is. */
/* *count = the object's entry count once the list is loaded. */
RAVN_EXPORT EcatResult QELSlaveODGetObjectIndexesLen(void* hMaster, tagEcatSlaveOD* od, uint16_t* count,
                                                     uint32_t timeoutMs);
/* At most capacity indexes. */
RAVN_EXPORT EcatResult QELSlaveODGetObjectsIndexes(void* hMaster, tagEcatSlaveOD* od, uint16_t capacity,
                                                   uint16_t* indexes, uint32_t timeoutMs);
/* maxSubIndex and objectCode: the description's first two bytes. The name
 * takes at most nameSize - 1 characters and a terminator; nameSize 0 writes
 * nothing. */
RAVN_EXPORT EcatResult QELSlaveODGetDescription(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                uint8_t* maxSubIndex, uint8_t* objectCode, uint32_t nameSize,
                                                char* name, uint32_t timeoutMs);
/* valueInfo: the optional parts asked for. The entry belongs to the
 * dictionary's cache; *bitLength its length. 0x8403 no entry. */
RAVN_EXPORT EcatResult QELSlaveODGetEntryDescriptionHandle(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                           uint8_t subIndex, uint8_t valueInfo,
                                                           uint32_t timeoutMs, uint16_t* bitLength,
                                                           tagEcatSlaveOEntryDesc** entry);
/* Copies what the entry holds: its value-info flags, data type, access; the
 * unit with flag 0x08; with bitLength not 0, the default (flag 0x10) into
 * defaultValue, the minimum (0x20) into minimumValue and the maximum (0x40)
 * into maximumValue, each only when buffer and value exist, each
 * (bitLength - 1) / 8 + 1 bytes at most (fewer when the entry's own bit
 * length is smaller): each buffer must hold (bitLength - 1) / 8 + 1 bytes.
 * The name as in QELSlaveODGetDescription. hMaster is not used; 0, or
 * 0x8015 for a null entry. */
RAVN_EXPORT EcatResult QELSlaveODGetEntryDescriptionVol(void* hMaster, tagEcatSlaveOEntryDesc* entry,
                                                        uint16_t bitLength, uint8_t* valueInfo,
                                                        uint16_t* dataType, uint16_t* access, uint32_t* unitType,
                                                        uint8_t* defaultValue, uint8_t* maximumValue,
                                                        uint8_t* minimumValue, uint32_t nameSize, char* name);
/* 0x8002 null entry, else 0; the entry stays the cache's. */
RAVN_EXPORT EcatResult QELSlaveODGetEntryDescriptionRelease(void* hMaster, tagEcatSlaveOEntryDesc* entry);

/* ---- synchronous AoE command ----------------------------------------------------------------
 * The arguments fill an AoE command record in order (tagEcatAoECommand); the
 * answer is the command's result once it finished, or the add's or wait's
 * error. */
RAVN_EXPORT EcatResult QELAddAoEObject(void* hMaster, uint16_t slave, tagEcatMailboxAoENetId* targetNetId,
                                       uint16_t targetPort, tagEcatMailboxAoENetId* sourceNetId,
                                       uint16_t sourcePort, uint32_t commandId, uint32_t indexGroup,
                                       uint32_t indexOffset, uint32_t* readLength, uint32_t writeLength,
                                       uint8_t* data, uint32_t* amsError, uint32_t* adsResult, uint32_t timeoutMs);

/* New declarations belong above this line. Outside the block a C++ compiler would give them C++
   linkage, and the names would no longer match those that C callers link against. */
RAVN_EXTERN_C_END

#endif /* RAVN_MASTER_QEL_H */
