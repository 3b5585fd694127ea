/* The master's API over RPC: one function per remote operation. Each takes
 * the id of a client started with EcatRPCStartClientEx, then the arguments
 * of the master API function of the same name, runs one command on the
 * server and returns the master's result. 0x8003 when the exchange fails;
 * 0x8015 when a pointer the call must write through is null. Buffers handed
 * to the caller are freed with EcatRPCFree. */
#ifndef RAVN_RPC_ECATRPC_H
#define RAVN_RPC_ECATRPC_H

#include <stdint.h>

#include "ravn/master/records.h"
#include "ravn/rpc/rpc_client.h"
#include "ravn/rpc/rpc_types.h"

#ifdef __cplusplus
/* One value of a request, laid out as _ECAT_VALUE. */
class CEcatValue : public _ECAT_VALUE {
public:
  /* The braces zero the base, so a value that was not filled carries no owned flag and Clear has
     nothing to free. */
  CEcatValue() : _ECAT_VALUE{} {}
  /* Frees an owned array buffer; the type word becomes 0 in every case. */
  void Clear() {
    /* The flags share the word with the type code, so the code is masked out for the range test
       while the owned flag is tested on the full word. */
    const uint32_t code = type & EVT_TYPE_MASK;
    /* Without the owned flag the buffer belongs to someone else: decoded arrays, for example,
       point into the message blob, and freeing one would corrupt the heap. The range test keeps
       array.data from being read for a value of another type, and it relies on the array codes
       lying between EVT_BLOB and EVT_BLOB64 without gaps for other types. */
    if ((type & EVT_FLAG_OWNED) != 0 && code >= EVT_BLOB && code <= EVT_BLOB64 && array.data != nullptr)
      EcatRPCFree(array.data);
    /* Dropping the flag with the type makes a second Clear harmless, although array.data keeps its
       old address. The class has no destructor, so an owned buffer is lost unless Clear is called.
       A plain copy shares both the pointer and the flag, so just one of the two may be cleared. */
    type = 0;
  }
};

extern "C" {
#endif

/* Joins the export attribute and the result type for the declarations below, and is undefined
   after them so that it does not leak into including code. They stand inside extern "C", where
   names cannot be overloaded; variants therefore need names of their own, such as the Ex and 2
   forms. */
#define RAVN_RPC_API RAVN_RPC_EXPORT EcatResult

/* The master, its configuration, state and process image. */
RAVN_RPC_API EcatRPCCreateMaster(uint16_t id, void** hMaster);
/* The handle is opaque: what travels to the server is a small index into its object storage, not
   an address, so hMaster must not be dereferenced here. Index 0 is not a valid entry there. */
RAVN_RPC_API EcatRPCFreeMaster(uint16_t id, void* hMaster);
/* The adapters are passed in 16-bit units, which keeps the element width fixed where wchar_t would
   be four bytes on Linux and two on Windows. */
RAVN_RPC_API EcatRPCConnectMaster(uint16_t id, void* hMaster, uint32_t connection, const uint16_t* mainAdapter,
                                  const uint16_t* secondAdapter, const char* driver);
RAVN_RPC_API EcatRPCDisconnectMaster(uint16_t id, void* hMaster);
/* The whole text goes out in one command. The receiving pipe closes the channel when a header
   announces more than its limit, by default 32 << 20 = 33554432 bytes, and the 20-byte header of
   each item in the message counts towards that too. */
RAVN_RPC_API EcatRPCLoadConfigFromString(uint16_t id, void* hMaster, const char* text, uint32_t length, uint8_t a,
                                         uint8_t b, uint8_t c, uint32_t* inOut);
/* No other argument can tell how large buffer is, so length has to be set before the call and not
   just read after it. */
RAVN_RPC_API EcatRPCDownloadConfigAsString(uint16_t id, void* hMaster, char* buffer, uint32_t* length,
                                           uint32_t selector, uint8_t* done);
RAVN_RPC_API EcatRPCLoadProjectAsString(uint16_t id, void* hMaster, const char* text, uint32_t length, uint8_t a,
                                        uint8_t b);
RAVN_RPC_API EcatRPCDownloadProjectAsString(uint16_t id, void* hMaster, char* buffer, uint32_t* length,
                                            uint32_t selector, uint8_t* done);
RAVN_RPC_API EcatRPCGetStatistics(uint16_t id, void* hMaster, tagEcatStatistics* statistics);
RAVN_RPC_API EcatRPCResetStatistics(uint16_t id, void* hMaster);
RAVN_RPC_API EcatRPCRequestMasterState(uint16_t id, void* hMaster, uint8_t state);
RAVN_RPC_API EcatRPCGetMasterState(uint16_t id, void* hMaster, uint8_t* state);
RAVN_RPC_API EcatRPCGetSlaveCount(uint16_t id, void* hMaster, uint16_t* count);
RAVN_RPC_API EcatRPCSetAutoRecoveryTimeout(uint16_t id, void* hMaster, uint32_t timeout);
RAVN_RPC_API EcatRPCStartCyclicOperation(uint16_t id, void* hMaster, uint32_t a, uint32_t b);
RAVN_RPC_API EcatRPCStopCyclicOperation(uint16_t id, void* hMaster);
RAVN_RPC_API EcatRPCIsMasterStarted(uint16_t id, void* hMaster, uint8_t* started);
/* Three separate results; by the rule at the top, a null pointer for one that must be written
   gives 0x8015, so pass all three even when one value is of interest. */
RAVN_RPC_API EcatRPCGetMasterNetworkState(uint16_t id, void* hMaster, uint16_t* state, uint16_t* countA,
                                          uint16_t* countB);
/* Takes no master handle, as do the adapter list and the driver query below: a started client is
   enough, and no master has to be created first. */
RAVN_RPC_API EcatRPCGetMasterVersion(uint16_t id, uint32_t* version, uint32_t* version2);
/* Three levels of pointer: the address of the caller's variable, which receives an array of count
   pointers, each to 16-bit units. The memory is handed to the caller, so it is released with
   EcatRPCFree, not with free or delete. */
RAVN_RPC_API EcatRPCGetAdapterList(uint16_t id, const char* driver, uint16_t*** list, uint16_t* count);
RAVN_RPC_API EcatRPCDriverIsAvailable(uint16_t id, const char* driver, uint8_t* available);
/* Sizes are 16 bits wide, so neither half of the image can be reported as larger than 65535. */
RAVN_RPC_API EcatRPCGetProcessImageSize(uint16_t id, void* hMaster, uint16_t* inputs, uint16_t* outputs);
/* pbyData must have room for wSize bytes. Offset 10 with size 4 covers bytes 10 to 13. */
RAVN_RPC_API EcatRPCGetInputs(uint16_t id, void* hMaster, uint16_t wOffset, uint8_t* pbyData, uint16_t wSize);
RAVN_RPC_API EcatRPCGetOutputs(uint16_t id, void* hMaster, uint16_t wOffset, uint8_t* pbyData, uint16_t wSize);
/* One wSize serves both arrays, so the mask has to be as long as the data. */
RAVN_RPC_API EcatRPCSetOutputs(uint16_t id, void* hMaster, uint16_t wOffset, const uint8_t* pbyData,
                               const uint8_t* pbyDataMask, uint16_t wSize);
/* The size comes before the offset here, the reverse of EcatRPCGetInputs, and both are uint16_t,
   so the compiler does not notice a swap. Offsets count bits: 83 is bit 3 of byte 10 (10 * 8 + 3).
   A 16-bit offset ends at bit 65535, the last bit of byte 8191; data beyond that needs the
   byte-wise calls. The result holds at most 32 bits. */
RAVN_RPC_API EcatRPCGetInputVariable(uint16_t id, void* hMaster, uint16_t wBitSize, uint16_t wBitOffs,
                                     uint32_t* pdwValue);
RAVN_RPC_API EcatRPCGetOutputVariable(uint16_t id, void* hMaster, uint16_t wBitSize, uint16_t wBitOffs,
                                      uint32_t* pdwValue);
/* Same argument order as the getters, size first. The value is passed in 32 bits, so wider
   variables have to go through EcatRPCSetOutputs. */
RAVN_RPC_API EcatRPCSetOutputVariable(uint16_t id, void* hMaster, uint16_t wBitSize, uint16_t wBitOffs,
                                      uint32_t value);
RAVN_RPC_API EcatRPCUpdateProcessImage(uint16_t id, void* hMaster);
/* The server's memory cannot be reached from here, so data receives a copy brought over the
   connection; later changes on the server do not show in it. Pair the call with
   EcatRPCDoneReadInputs and release the copy with EcatRPCFree. */
RAVN_RPC_API EcatRPCStartReadInputs(uint16_t id, void* hMaster, uint8_t** data, uint16_t* size);
RAVN_RPC_API EcatRPCDoneReadInputs(uint16_t id, void* hMaster);
RAVN_RPC_API EcatRPCStartWriteOutputs(uint16_t id, void* hMaster, uint8_t** data, uint16_t* size);
/* Unlike EcatRPCDoneReadInputs this takes the buffer and its size: the caller changed a local
   copy, and the changes reach the server only by being sent back with this call. */
RAVN_RPC_API EcatRPCDoneWriteOutputs(uint16_t id, void* hMaster, const uint8_t* data, uint16_t size);
RAVN_RPC_API EcatRPCGetOutputsShadow(uint16_t id, void* hMaster, uint8_t** data, uint16_t* size);
/* values needs room for count elements of four bytes each: 40 bytes for a count of 10. */
RAVN_RPC_API EcatRPCGetPIInputsSnapshot(uint16_t id, void* hMaster, uint8_t a, uint32_t b, uint32_t c, uint16_t d,
                                        uint32_t count, uint32_t* values);
/* The elements are eight bytes wide here, so the same count of 10 needs 80 bytes, twice what
   EcatRPCGetPIInputsSnapshot takes. */
RAVN_RPC_API EcatRPCGetProcessImageSnapshot(uint16_t id, void* hMaster, uint8_t a, uint32_t b, uint32_t c,
                                            uint16_t d, uint32_t count, uint64_t* values);
RAVN_RPC_API EcatRPCForceOutputVariable(uint16_t id, void* hMaster, uint16_t position, const uint8_t* data,
                                        uint16_t size);
RAVN_RPC_API EcatRPCUnforceOutputVariable(uint16_t id, void* hMaster, uint16_t a, uint16_t b);
RAVN_RPC_API EcatRPCForceInputVariable(uint16_t id, void* hMaster, uint16_t position, const uint8_t* data,
                                       uint16_t size);
RAVN_RPC_API EcatRPCUnforceInputVariable(uint16_t id, void* hMaster, uint16_t a, uint16_t b);
/* size points at 16 bits, while the text downloads above use a 32-bit length. Do not cast the
   address of one to the other: a 32-bit write through a uint16_t variable's address would run past
   it. */
RAVN_RPC_API EcatRPCGetOutputsMask(uint16_t id, void* hMaster, uint8_t* buffer, uint16_t* size);
RAVN_RPC_API EcatRPCGetInputsMask(uint16_t id, void* hMaster, uint8_t* buffer, uint16_t* size);
RAVN_RPC_API EcatRPCGetMasterTime(uint16_t id, void* hMaster, uint8_t* buffer, uint16_t* size);
RAVN_RPC_API EcatRPCStartTask(uint16_t id, void* hMaster, uint8_t task, const char* name);
/* size is passed by value, so the call has no way to report how much of buffer it filled. */
RAVN_RPC_API EcatRPCGetMasterProcessTasksList(uint16_t id, void* hMaster, char* buffer, uint32_t size);
RAVN_RPC_API EcatRPCInitDCReceiveTime(uint16_t id, void* hMaster);

/* Slaves, object dictionaries, mailbox protocols. */
RAVN_RPC_API EcatRPCSSGetSlaveCount(uint16_t id, void* hMaster, uint16_t* count);
/* positions and states run in parallel: states[i] belongs to positions[i]. A count of 3 reads
   three positions and needs room for three state bytes. */
RAVN_RPC_API EcatRPCGetSlaveStateByPosIndex(uint16_t id, void* hMaster, uint16_t count, const uint16_t* positions,
                                            uint8_t* states);
RAVN_RPC_API EcatRPCGetSlavesState(uint16_t id, void* hMaster, uint16_t count, const uint16_t* positions,
                                   uint8_t* states);
RAVN_RPC_API EcatRPCRequestSlaveState(uint16_t id, void* hMaster, uint16_t slave, uint8_t state);
RAVN_RPC_API EcatRPCClearSlaveStateError(uint16_t id, void* hMaster, uint16_t slave);
RAVN_RPC_API EcatRPCGetFailedSlaveInitCmd(uint16_t id, void* hMaster, uint16_t slave, uint8_t which, uint16_t* a,
                                          uint16_t* b, uint16_t* c, uint16_t* d);
/* status is an array of count records, one for each position, not a single record. */
RAVN_RPC_API EcatRPCGetDLStatus(uint16_t id, void* hMaster, uint16_t count, const uint16_t* positions,
                                _ECAT_REG_DL_STATUS* status);
/* Selects slaves by their station address instead of their place in the ring. Both are uint16_t,
   so a position passed here compiles but addresses another slave or none. */
RAVN_RPC_API EcatRPCGetDLStatusByFixAddress(uint16_t id, void* hMaster, uint16_t count, const uint16_t* addresses,
                                            _ECAT_REG_DL_STATUS* status);
/* One address and one size apply to the whole list; slaves that need different ranges take
   separate calls. */
RAVN_RPC_API EcatRPCReadEEPROMByPosIndex(uint16_t id, void* hMaster, uint16_t count, const uint16_t* positions,
                                         uint16_t address, uint16_t size, uint8_t* data);
RAVN_RPC_API EcatRPCWriteEEPROMByPosIndex(uint16_t id, void* hMaster, uint16_t count, const uint16_t* positions,
                                          uint16_t address, uint16_t size, const uint8_t* data);
RAVN_RPC_API EcatRPCReadEEPROMByFixAddress(uint16_t id, void* hMaster, uint16_t count, const uint16_t* addresses,
                                           uint16_t address, uint16_t size, uint8_t* data);
RAVN_RPC_API EcatRPCWriteEEPROMByFixAddress(uint16_t id, void* hMaster, uint16_t count, const uint16_t* addresses,
                                            uint16_t address, uint16_t size, const uint8_t* data);
/* The configuration area at the start of a slave's EEPROM carries a checksum that the slave checks
   when loading it. After writing into that area with the EEPROM calls above, the checksum has to
   be renewed or the slave rejects the area. */
RAVN_RPC_API EcatRPCUpdateChecksumByPosIndex(uint16_t id, void* hMaster, uint16_t count, const uint16_t* positions);
/* Addresses are 16 bits, which matches the 64 KiB address space of an EtherCAT slave controller;
   address + size should not pass 65536. */
RAVN_RPC_API EcatRPCReadMemoryByPosIndex(uint16_t id, void* hMaster, uint16_t count, const uint16_t* positions,
                                         uint16_t address, uint16_t size, uint8_t* data);
RAVN_RPC_API EcatRPCWriteMemoryByPosIndex(uint16_t id, void* hMaster, uint16_t count, const uint16_t* positions,
                                          uint16_t address, uint16_t size, const uint8_t* data);
RAVN_RPC_API EcatRPCSSGetSIIContentByPosIndex(uint16_t id, void* hMaster, uint16_t count, const uint16_t* positions,
                                              _ECAT_SII_CONTENT* content);
RAVN_RPC_API EcatRPCGetSlaveActivePosIndex(uint16_t id, void* hMaster, uint16_t count, const uint16_t* positions,
                                           uint16_t* active);
RAVN_RPC_API EcatRPCSlaveODCreateObject(uint16_t id, void* hMaster, uint16_t a, uint16_t b, void** object);
/* The object must come from EcatRPCSlaveODCreateObject. The server looks an index up together with
   its type, so a command or mailbox handle passed here resolves to nothing instead of to the wrong
   record. */
RAVN_RPC_API EcatRPCSlaveODDestroyObject(uint16_t id, void* hMaster, void* object);
/* textSize, the room in text, comes before the buffer; EcatRPCGetLastError has the two the other
   way round. */
RAVN_RPC_API EcatRPCSlaveODGetDescription(uint16_t id, void* hMaster, void* object, uint16_t index,
                                          uint8_t* maxSubindex, uint8_t* objectCode, uint32_t textSize, char* text);
RAVN_RPC_API EcatRPCSlaveODGetObjectIndexes(uint16_t id, void* hMaster, void* object, uint16_t** indexes,
                                            uint16_t* count);
/* The default, maximum and minimum come back as buffers handed to the caller, to be released with
   EcatRPCFree. The maximum stands before the minimum, and as the types are equal a swap goes
   unnoticed. */
RAVN_RPC_API EcatRPCSlaveODGetEntryDescription(uint16_t id, void* hMaster, void* object, uint16_t index,
                                               uint8_t subindex, uint8_t* valueInfo, uint16_t* dataType,
                                               uint16_t* bitLength, uint16_t* access, uint16_t* unitType,
                                               uint8_t** defaultValue, uint8_t** maximum, uint8_t** minimum,
                                               uint32_t textSize, char* text);
/* Differs from the call above in unitType alone, which is 32 bits wide here; a unit such as
   0x00010000 does not fit the 16-bit form. */
RAVN_RPC_API EcatRPCSlaveODGetEntryDescription2(uint16_t id, void* hMaster, void* object, uint16_t index,
                                                uint8_t subindex, uint8_t* valueInfo, uint16_t* dataType,
                                                uint16_t* bitLength, uint16_t* access, uint32_t* unitType,
                                                uint8_t** defaultValue, uint8_t** maximum, uint8_t** minimum,
                                                uint32_t textSize, char* text);
RAVN_RPC_API EcatRPCMasterODPrepareObjectForCA(uint16_t id, void* hMaster, void* object, uint16_t index,
                                               uint8_t* value);
/* Carries no data of its own: values are read and set one subindex at a time through
   EcatRPCMasterODObjectCAGetValue and EcatRPCMasterODObjectCASetValue on the same object and
   index. */
RAVN_RPC_API EcatRPCMasterODObjectCAUploadRequest(uint16_t id, void* hMaster, void* object, uint16_t index);
RAVN_RPC_API EcatRPCMasterODObjectCAGetValue(uint16_t id, void* hMaster, void* object, uint16_t index,
                                             uint8_t subindex, uint8_t* buffer, uint16_t* size);
RAVN_RPC_API EcatRPCMasterODObjectCADownloadRequest(uint16_t id, void* hMaster, void* object, uint16_t index);
RAVN_RPC_API EcatRPCMasterODObjectCASetValue(uint16_t id, void* hMaster, void* object, uint16_t index,
                                             uint8_t subindex, const uint8_t* data, uint16_t size);
/* The server executes commands one at a time, so a slow slave holds up the other connections too.
   Its executor therefore has a ceiling for waits inside one command, 60000 ms by default, and a
   longer timeout given here should not be counted on. */
RAVN_RPC_API EcatRPCAddCoEObject(uint16_t id, void* hMaster, uint16_t slave, uint16_t index, uint8_t subindex,
                                 uint8_t kind, uint32_t timeout, uint8_t* data, uint32_t dataSize, uint32_t* length);
RAVN_RPC_API EcatRPCAddSoEObject(uint16_t id, void* hMaster, uint16_t slave, uint8_t drive, uint8_t command,
                                 uint8_t* elements, uint16_t* idn, uint8_t* data, uint32_t* dataSize,
                                 uint16_t* error, uint32_t timeout);
/* Reading and writing share the one data buffer, so it must hold the larger of the two lengths:
   writing 4 bytes and reading 16 takes 16. Failure can show in three places, the return value, the
   AMS error and the ADS result, and a caller has to look at all of them. */
RAVN_RPC_API EcatRPCAddAoEObject(uint16_t id, void* hMaster, uint16_t slave, tagEcatMailboxAoENetId* target,
                                 uint16_t targetPort, tagEcatMailboxAoENetId* source, uint16_t sourcePort,
                                 uint32_t command, uint32_t group, uint32_t offset, uint32_t* readLength,
                                 uint32_t writeLength, uint8_t* data, uint32_t* amsError, uint32_t* adsResult,
                                 uint32_t timeout);
/* No handle comes back. The read, write and close calls name the transfer by master and address,
   so they must be given the same address as the open. */
RAVN_RPC_API EcatRPCFoEOpen(uint16_t id, void* hMaster, uint16_t address, const char* name, uint32_t password,
                            uint16_t mode);
RAVN_RPC_API EcatRPCFoEClose(uint16_t id, void* hMaster, uint16_t address);
RAVN_RPC_API EcatRPCFoEWrite(uint16_t id, void* hMaster, uint16_t address, uint8_t* data, uint32_t* length);
RAVN_RPC_API EcatRPCFoERead(uint16_t id, void* hMaster, uint16_t address, uint8_t* buffer, uint32_t* length);
RAVN_RPC_API EcatRPCGetSlaveEmgMessagesCount(uint16_t id, void* hMaster, uint16_t slave, uint16_t* count);
/* data has no size argument, so the call cannot be told that the buffer is short. A CoE emergency
   message is 8 bytes long: a 2-byte code, a 1-byte error register and 5 bytes of data. */
RAVN_RPC_API EcatRPCGetSlaveNextEmgMessage(uint16_t id, void* hMaster, uint16_t slave, uint8_t remove,
                                           uint16_t* code, uint8_t* data, uint64_t* stamp);
/* Mailbox requests made on the client and run on the server in batches. */
RAVN_RPC_API EcatRPCMailboxCoERequestCreate(uint16_t id, void* hMaster, uint16_t address, uint16_t index,
                                            uint8_t subindex, uint8_t flags, void** request);
/* Every array has count entries, and entry i of each belongs to requests[i]. The results are per
   request, so look at them as well as at the return value. */
RAVN_RPC_API EcatRPCMailboxSend(uint16_t id, void* hMaster, uint32_t count, void** requests, uint8_t** data,
                                uint32_t* lengths, uint32_t* written, uint32_t* results);
/* capacities[i] is the room in buffers[i] and lengths[i] the size received; keeping them apart
   lets the same capacities serve for the next call. */
RAVN_RPC_API EcatRPCMailboxReceive(uint16_t id, void* hMaster, uint32_t count, void** requests, void** buffers,
                                   uint32_t* capacities, uint32_t* lengths, uint32_t timeout, uint32_t* results);
RAVN_RPC_API EcatRPCMailboxDestroy(uint16_t id, void* hMaster, void* request);

/* Diagnostics, trace, logging, locking, connections, raw commands. */
RAVN_RPC_API EcatRPCGetDiagnosticStates(uint16_t id, void* hMaster, uint32_t* header, uint16_t count,
                                        const uint16_t* slaves, uint32_t* states,
                                        _ECAT_SII_CONST_CONTENT_SHORT* identities);
/* master is a single record, while slaves and info are parallel arrays of count entries. */
RAVN_RPC_API EcatRPCGetDiagnostics(uint16_t id, void* hMaster, _ECAT_MASTER_DIAGNOSTIC_INFO* master, uint16_t count,
                                   const uint16_t* slaves, _ECAT_SLAVE_DIAGNOSTIC_INFO* info);
RAVN_RPC_API EcatRPCSetTraceMode(uint16_t id, void* hMaster, uint16_t mode, uint32_t* inOut);
RAVN_RPC_API EcatRPCGetTraceMode(uint16_t id, void* hMaster, uint16_t* mode);
RAVN_RPC_API EcatRPCSetTraceCategories(uint16_t id, void* hMaster, uint16_t severity, uint16_t location);
RAVN_RPC_API EcatRPCGetTraceCategories(uint16_t id, void* hMaster, uint16_t* severity, uint16_t* location);
RAVN_RPC_API EcatRPCGetLastError(uint16_t id, void* hMaster, uint16_t* severity, uint16_t* location, char* text,
                                 uint32_t textSize, uint32_t* code);
RAVN_RPC_API EcatRPCEnableFrameLogger(uint16_t id, void* hMaster, uint8_t enable, uint16_t a, uint32_t b,
                                      uint32_t* inOut);
RAVN_RPC_API EcatRPCFrameLoggerIsEnabled(uint16_t id, void* hMaster, uint8_t* enabled);
/* frames must have room for count records; returned tells how many of them were filled, which may
   be fewer. */
RAVN_RPC_API EcatRPCGetLastFrames(uint16_t id, void* hMaster, uint32_t count, uint32_t* returned,
                                  _ECAT_FRAME_INFO* frames);
RAVN_RPC_API EcatRPCEnableWatchdog(uint16_t id, void* hMaster, uint8_t enable, uint32_t time);
RAVN_RPC_API EcatRPCWatchdogIsEnabled(uint16_t id, void* hMaster, uint8_t* enabled);
RAVN_RPC_API EcatRPCStartDataLogging(uint16_t id, void* hMaster, uint8_t timeStamps);
/* triggerValue comes without a length, so its width has to follow from the other arguments.
   bitOffset is 32 bits wide and so reaches past bit 65535, where the 16-bit offsets of the
   variable calls end. */
RAVN_RPC_API EcatRPCStartDataLoggingEx(uint16_t id, void* hMaster, uint8_t timeStamps, uint32_t everyNth,
                                       uint32_t timeLimit, uint32_t sizeLimit, uint32_t preTrigger,
                                       uint8_t variableType, uint8_t triggerMode, uint32_t bitOffset, uint8_t inputs,
                                       const uint8_t* triggerValue);
RAVN_RPC_API EcatRPCStopDataLogging(uint16_t id, void* hMaster);
RAVN_RPC_API EcatRPCIsDataLoggingStarted(uint16_t id, void* hMaster, uint8_t* started);
/* Same shape as the text downloads, but the content is raw bytes: rely on length, not on a
   terminating zero. */
RAVN_RPC_API EcatRPCDownloadLogFileAsByteArray(uint16_t id, void* hMaster, uint8_t* buffer, uint32_t* length,
                                               uint32_t selector, uint8_t* done);
RAVN_RPC_API EcatRPCGetMasterFolderShareName(uint16_t id, void* hMaster, char* buffer, uint16_t* size);
RAVN_RPC_API EcatRPCGetMasterLoggedFileName(uint16_t id, void* hMaster, char* buffer, uint16_t* size);
RAVN_RPC_API EcatRPCMasterAbout(uint16_t id, void* hMaster, char* buffer, uint32_t* size);
RAVN_RPC_API EcatRPCMasterID(uint16_t id, void* hMaster, char* buffer, uint32_t* size);
RAVN_RPC_API EcatRPCLockMaster(uint16_t id, void* hMaster, const char* text, uint16_t length);
/* The second text is a password; it travels in clear, as the protocol has it. */
RAVN_RPC_API EcatRPCLockMasterEx(uint16_t id, void* hMaster, const char* user, uint16_t userLength,
                                 const char* password, uint16_t passwordLength);
/* Two pairs of text and length; each length belongs to the text just before it, and 16 bits limit
   each text to 65535 bytes. */
RAVN_RPC_API EcatRPCUnLockMaster(uint16_t id, void* hMaster, const char* user, uint16_t userLength,
                                 const char* password, uint16_t passwordLength);
RAVN_RPC_API EcatRPCGetCurrentUser(uint16_t id, void* hMaster, char* buffer, uint16_t* size);
RAVN_RPC_API EcatRPCSetConnection(uint16_t id, void* hMaster, uint32_t a, uint32_t b, uint32_t c);
RAVN_RPC_API EcatRPCDeleteConnection(uint16_t id, void* hMaster, uint32_t a, uint32_t b, uint32_t c);
RAVN_RPC_API EcatRPCGetS2SConnectedInputs(uint16_t id, void* hMaster, uint16_t** list, uint16_t* count);
RAVN_RPC_API EcatRPCGetS2SConnectedOutputs(uint16_t id, void* hMaster, uint16_t slave, uint16_t** list,
                                           uint16_t* count);
/* The arrays are plain pointers, so the caller provides their storage, whereas the two calls above
   hand over a list to be freed. */
RAVN_RPC_API EcatRPCGetS2SConnections(uint16_t id, void* hMaster, uint32_t which, uint32_t* a, uint32_t* b,
                                      uint32_t* c, uint32_t* count);
RAVN_RPC_API EcatRPCCommandCreate(uint16_t id, void* hMaster, uint32_t a, uint8_t b, uint16_t c, uint32_t d,
                                  void** command);
/* Commands are registered on the server under a type of their own, so a dictionary object's handle
   is not accepted in their place. */
RAVN_RPC_API EcatRPCCommandDestroy(uint16_t id, void* hMaster, void* command);
/* offset stands after length, and both are uint32_t, so a swap compiles: length 4 with offset 8
   means bytes 8 to 11 of the command's data. */
RAVN_RPC_API EcatRPCCommandSetData(uint16_t id, void* hMaster, void* command, const uint8_t* data, uint32_t length,
                                   uint32_t offset);
RAVN_RPC_API EcatRPCCommandGetData(uint16_t id, void* hMaster, void* command, uint8_t* buffer, uint32_t* length,
                                   uint32_t offset);
/* The elements are 32 bits wide, like the server's indices, not void pointers as in the other
   command calls. Casting an array of handles would be wrong on a 64-bit system, where each pointer
   spans two elements; convert the handles one by one. */
RAVN_RPC_API EcatRPCCommandsSend(uint16_t id, void* hMaster, const uint32_t* commands, uint16_t count);

#undef RAVN_RPC_API

#ifdef __cplusplus
}

/* The same three operations under names that carry their argument types. */
RAVN_RPC_EXPORT EcatResult EcatRPCCreateMasterMC(unsigned short id, void** hMaster);
/* Declared outside extern "C", so the exported name is a C++ one that encodes the parameter types.
   Changing a type here changes the symbol, and callers built against the old one no longer link. */
RAVN_RPC_EXPORT EcatResult EcatRPCStartReadInputsMC(unsigned short id, void* hMaster, unsigned char** data,
                                                    unsigned short* size);
RAVN_RPC_EXPORT EcatResult EcatRPCDoneReadInputsMC(unsigned short id, void* hMaster);
#endif

#endif /* RAVN_RPC_ECATRPC_H */
