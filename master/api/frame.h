// The one frame every exported card-API function runs through, and the tables
// that say for each function what the frame checks.
//
// Order of a call: the debug hook with the function's name; the mandatory
// arguments marked "before"; the handle, resolved and held for the whole call
// (or the lazy initialisation of the library for the functions that need the
// library but no master); the driver choice for the functions that take a
// driver table; the mandatory arguments marked "after"; the operation the
// chosen driver must offer; the guards; the lock; the operation. A failure in
// the frame changes nothing.
//
// Each family of exports has one constexpr table here. The frame reads it, the
// guard test walks it and the exports test takes its names from it; a function
// looks its row up by name at compile time, so a function without a row does
// not build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "creator/creator_internal.h"
#include "ravn/master/api.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"

namespace ravn::api {

// What a call needs before its operation.
enum class Kind : uint8_t {
  free,     // no master, no library
  library,  // the library, initialised on first use
  master,   // a master: hMaster resolved and held
  variable, // a variable handle: its master found through the related lookup and held
};

// Guards on the resolved master, any combination.
enum Guard : uint8_t {
  kConfigured = 1,
  kConnected = 2,
  kStarted = 4,
  // Configured, but a missing configuration answers 0x8015.
  kConfiguredOrPointer = 8,
};

enum class Lock : uint8_t { none, master, masterEx, mbRequests, cyclicQueue };

// The driver table a call works with, and the operation it needs of it.
enum class Driver : uint8_t { none, adapterList, isAvailable, open };

// One mandatory argument: the code a missing one answers and whether it is
// checked after the handle (or the library) was resolved.
struct Check {
  EcatResult code;
  bool after;
};

inline constexpr size_t kMaxChecks = 4;

struct Row {
  const char* name;
  Kind kind;
  uint8_t guards;
  Lock lock;
  Driver driver;
  uint8_t checkCount;
  Check checks[kMaxChecks];
};

inline constexpr Check ptr{ECAT_E_INVALIDPOINTER, false};        // 0x8015 before the handle
inline constexpr Check ptr_after{ECAT_E_INVALIDPOINTER, true};   // 0x8015 after it
inline constexpr Check arg{ECAT_E_INVALIDARG, false};            // 0x8002 before the handle
inline constexpr Check arg_after{ECAT_E_INVALIDARG, true};       // 0x8002 after it

constexpr Row row(const char* name, Kind kind, uint8_t guards = 0, Lock lock = Lock::none,
                  Driver driver = Driver::none, std::initializer_list<Check> checks = {}) {
  Row r{name, kind, guards, lock, driver, 0, {}};
  for (const Check& c : checks) r.checks[r.checkCount++] = c;
  return r;
}
constexpr Row row(const char* name, Kind kind, std::initializer_list<Check> checks) {
  return row(name, kind, 0, Lock::none, Driver::none, checks);
}

// ---- the tables ----------------------------------------------------------------

// Functions that need no master, the library and INI functions, the lifecycle.
inline constexpr Row kMasterRows[] = {
    row("EcatDebugLogger", Kind::free),
    row("EcatGetMasterVersion", Kind::free, {ptr}),
    // buffer, length, size
    row("EcatGetErrorMessage", Kind::free, {ptr, ptr, arg}),
    row("EcatCreateEvent", Kind::free),
    row("EcatDestroyEvent", Kind::free),
    row("EcatWaitEvent", Kind::free),
    row("EcatMasterGetObject", Kind::master),
    row("EcatMasterGetDriver", Kind::master),
    row("EcatMasterGetProductName", Kind::free, {ptr}),
    row("EcatGetCurrentYear", Kind::free),
    row("EcatGetCurrentMonth", Kind::free),
    row("EcatGetCurrentDay", Kind::free),

    // names, count
    row("EcatGetAdapterList", Kind::library, 0, Lock::none, Driver::adapterList, {ptr_after, ptr_after}),
    row("EcatDriverIsAvailable", Kind::library, 0, Lock::none, Driver::isAvailable, {arg_after}),
    row("EcatCreateMaster", Kind::library, {ptr}),
    // out, name of at most 255 characters
    row("EcatCreateMasterEx", Kind::library, {ptr, arg}),
    // value, size, key
    row("EcatMasterGetInitParameter", Kind::library, {arg, arg, arg}),
    row("EcatMasterGetConfigurationsCount", Kind::library, {ptr}),
    row("EcatMasterGetConfigurationName", Kind::library, {ptr}),
    // reserved null, length
    row("EcatMasterGetInitString", Kind::free, {ptr, ptr}),
    // size not 0 (else status 4), buffer
    row("ApiEcatGetMasterProcessTasksList", Kind::library, {Check{4, false}, ptr}),

    row("EcatFreeMaster", Kind::free),
    row("EcatLoadConfigFromFileA", Kind::master, {ptr}),
    // path, a path the narrowing keeps whole
    row("EcatLoadConfigFromFileW", Kind::master, {ptr, arg_after}),
    row("EcatLoadConfigFromString", Kind::master),
    row("EcatDownloadConfigAsString", Kind::master, {ptr_after}),
    row("EcatMasterGetCRC", Kind::master, kConfigured, Lock::none, Driver::none, {ptr}),
    row("EcatLoadProjectAsString", Kind::master, {ptr}),
    row("EcatDownloadProjectAsString", Kind::master, {ptr_after}),
    // at least one adapter name
    row("EcatConnectMaster", Kind::master, 0, Lock::none, Driver::open, {ptr}),
    row("EcatDisconnectMaster", Kind::master),
    row("EcatIsMasterStarted", Kind::master, {ptr_after}),
    row("EcatStartCyclicOperation", Kind::master, 0, Lock::masterEx),
    row("EcatStopCyclicOperation", Kind::master),
    row("EcatSetAutoRecoveryTimeout", Kind::master),
    row("EcatSetHotPlugTimeout", Kind::master),
    row("EcatSetExternalCycleTime", Kind::master),
    row("EcatMasterAbout", Kind::master),
    row("EcatMasterID", Kind::master),
};

// Process data and the cycle hooks.
inline constexpr Row kPiRows[] = {
    row("EcatUpdateProcessImage", Kind::master),
    row("EcatUpdateProcessImageInputs", Kind::master),
    row("EcatUpdateProcessImageOutputs", Kind::master),
    // function, context
    row("EcatSetExtCtrlTaskHandler", Kind::master, 0, Lock::cyclicQueue, Driver::none, {ptr, ptr}),
    row("EcatResetExtCtrlTaskHandler", Kind::master, 0, Lock::cyclicQueue),
    row("EcatSetExtPrevWriteCtrlTaskHandler", Kind::master, 0, Lock::cyclicQueue, Driver::none, {ptr, ptr}),
    row("EcatSetExtTimerCtrlHandler", Kind::master, 0, Lock::cyclicQueue, Driver::none, {ptr, ptr}),
    row("EcatSetExtMailboxTimerCtrlHandler", Kind::master, {ptr, ptr}),

    // input size, output size
    row("EcatGetProcessImageSize", Kind::master, kConfigured, Lock::none, Driver::none, {ptr, ptr}),
    row("EcatGetProcessImageSizeEx", Kind::master, kConfigured, Lock::none, Driver::none, {ptr, ptr}),
    row("EcatGetInputs", Kind::master, {ptr}),
    row("EcatGetOutputs", Kind::master, {ptr}),
    // data, mask
    row("EcatSetOutputs", Kind::master, {ptr, ptr}),
    row("EcatGetInputVariable", Kind::master, {ptr}),
    // value, bit size 1-32
    row("EcatGetOutputVariable", Kind::master, {ptr, arg}),
    row("EcatSetOutputVariable", Kind::master, {arg}),

    // image, value
    row("EcatGetVariable", Kind::free, {ptr, ptr}),
    row("EcatGetVariableEx", Kind::free, {ptr, ptr}),
    row("EcatSetVariable", Kind::free, {ptr, ptr}),
    row("EcatSetVariableEx", Kind::free, {ptr, ptr}),
    row("EcatGetData", Kind::free, {ptr, ptr}),
    row("EcatGetDataEx", Kind::free, {ptr, ptr}),
    row("EcatSetData", Kind::free, {ptr, ptr}),
    row("EcatSetDataEx", Kind::free, {ptr, ptr}),

    // size, image (the 16-bit forms); image, size (the Dw forms)
    row("EcatStartReadInputs", Kind::master, {ptr, ptr}),
    row("EcatStartReadInputsDw", Kind::master, {ptr, ptr}),
    row("EcatDoneReadInputs", Kind::master),
    row("EcatStartWriteOutputs", Kind::master, {ptr, ptr}),
    row("EcatStartWriteOutputsDw", Kind::master, {ptr, ptr}),
    row("EcatDoneWriteOutputs", Kind::master),
    row("EcatDoneWriteOutputsDw", Kind::master),
    row("EcatStartReadInputsEx", Kind::master, {ptr, ptr}),
    row("EcatStartReadInputsExDw", Kind::master, {ptr, ptr}),
    row("EcatDoneReadInputsEx", Kind::master),
    row("EcatStartWriteOutputsEx", Kind::master),
    row("EcatStartWriteOutputsExDw", Kind::master),
    row("EcatDoneWriteOutputsEx", Kind::master),
    row("EcatDoneWriteOutputsExDw", Kind::master),

    // the shadow pointer (a null size is the callee's 0x8015)
    row("EcatGetInputsShadow", Kind::master, {ptr_after}),
    row("EcatGetInputsShadowDw", Kind::master, {ptr_after}),
    row("EcatGetOutputsShadow", Kind::master),
    row("EcatGetOutputsShadowDw", Kind::master),
    // null pointers are checked after the configured guard, in the operation
    row("EcatGetOutputsMask", Kind::master, kConfigured),
    row("EcatGetOutputsMaskEx", Kind::master, kConfigured),
    row("EcatGetInputsMask", Kind::master, kConfigured),
    row("EcatGetInputsMaskEx", Kind::master, kConfigured),
    // a null value answers 0x8002 after the configured guard
    row("EcatForceOutputVariable", Kind::master, kConfigured),
    row("EcatForceOutputVariableEx", Kind::master, kConfigured),
    row("EcatUnforceOutputVariable", Kind::master, kConfigured),
    row("EcatUnforceOutputVariableEx", Kind::master, kConfigured),
    row("EcatForceInputVariable", Kind::master, kConfigured),
    row("EcatForceInputVariableEx", Kind::master, kConfigured),
    row("EcatUnforceInputVariable", Kind::master, kConfigured),
    row("EcatUnforceInputVariableEx", Kind::master, kConfigured),

    row("EcatGetPIInputsSnapshot", Kind::master, {ptr}),
    row("EcatGetProcessImageSnapshot", Kind::master),
    row("EcatGetInputVariables", Kind::master),
    row("EcatGetOutputVariables", Kind::master),
    row("EcatGetInputVariablesEx", Kind::master),
    row("EcatGetOutputVariablesEx", Kind::master),

    row("EcatMasterPiGetVariablesCount", Kind::master, kConfigured, Lock::none, Driver::none, {ptr}),
    row("EcatMasterPiGetVariable", Kind::master, kConfigured, Lock::none, Driver::none, {ptr}),
    row("EcatMasterPiGetVariableEx", Kind::master, kConfigured, Lock::none, Driver::none, {ptr}),
    // out, name
    row("EcatMasterPiGetVariableById", Kind::master, kConfigured, Lock::none, Driver::none, {ptr, ptr}),
    row("EcatMasterPiGetVariableByIdEx", Kind::master, kConfigured, Lock::none, Driver::none, {ptr, ptr}),
    // name, handle
    row("EcatMasterPiVariableFind", Kind::master, {ptr, ptr}),
    row("EcatMasterPiVariableGet", Kind::master),
    row("EcatMasterPiVariableGetInfo", Kind::variable, kConfigured, Lock::none, Driver::none, {ptr}),
    row("EcatMasterPiVariableGetInfoEx", Kind::variable, kConfigured, Lock::none, Driver::none, {ptr}),
    row("EcatMasterPiVariableGetName", Kind::variable, kConfigured),
    row("EcatMasterPiVariableGetOwner", Kind::variable, kConfigured, Lock::none, Driver::none, {ptr}),
    // index, subindex
    row("EcatMasterPiVariableGetEntryInfo", Kind::variable, kConfigured, Lock::none, Driver::none, {ptr, ptr}),
    // size, a buffer given with room (size 0 with a buffer is refused)
    row("EcatMasterPiVariableList", Kind::master, {ptr, arg}),
    row("EcatMasterPiVariableListFilterSlave", Kind::master, {ptr, arg}),
    row("EcatMasterPiVariableListFilterEntry", Kind::master, {ptr, arg}),
};

// The trace store, frame and data logging, folders, users, slave-to-slave
// copy and raw datagrams.
inline constexpr Row kTraceRows[] = {
    // text, length
    row("EcatGetLastError", Kind::master, {ptr, ptr}),
    row("EcatSetTraceMode", Kind::master, {ptr}),
    row("EcatGetTraceMode", Kind::master, {ptr}),
    row("EcatSetMaxTraceCount", Kind::master),
    row("EcatGetMaxTraceCount", Kind::master, {ptr}),
    row("EcatSetTraceCategories", Kind::master),
    row("EcatGetTraceCategories", Kind::master, {ptr, ptr}),
    row("EcatAddTraceMessage", Kind::master),

    row("EcatEnableFrameLogger", Kind::master, {ptr_after}),
    row("EcatFrameLoggerIsEnabled", Kind::master, {ptr_after}),
    // frames, count
    row("EcatGetLastFrames", Kind::master, {ptr_after, ptr_after}),
    row("EcatStartDataLogging", Kind::master, {ptr_after}),
    row("EcatStopDataLogging", Kind::master),
    row("EcatIsDataLoggingStarted", Kind::master, {ptr_after}),
    // buffer, length
    row("EcatDownloadLogFileAsByteArray", Kind::master, {ptr_after, ptr_after}),

    row("EcatGetMasterFolderName", Kind::master),
    row("EcatGetMasterFolderShareName", Kind::master),
    row("EcatGetMasterLoggedFileName", Kind::master),
    row("EcatGetMasterTime", Kind::master),

    row("EcatLockMaster", Kind::master, {ptr_after}),
    row("EcatLockMasterEx", Kind::master, {ptr_after}),
    row("EcatUnLockMaster", Kind::master, {ptr_after}),
    row("EcatGetCurrentUser", Kind::master),

    row("EcatSetConnection", Kind::master, 0, Lock::master),
    row("EcatDeleteConnection", Kind::master, 0, Lock::master),
    row("EcatGetS2SConnectedInputs", Kind::master, 0, Lock::master),
    row("EcatGetS2SConnectedOutputs", Kind::master, 0, Lock::master),
    row("EcatGetS2SConnections", Kind::master, 0, Lock::master),

    row("EcatMasterCommandCreate", Kind::master),
    row("EcatMasterCommandDestroy", Kind::master),
    row("EcatMasterCommandGetData", Kind::master),
    row("EcatMasterCommandSetData", Kind::master),
    row("EcatMasterCommandsSend", Kind::master, kConfigured | kStarted),
};

// States and statistics.
inline constexpr Row kSlavesRows[] = {
    row("EcatRequestMasterState", Kind::master),
    row("EcatGetMasterState", Kind::master, kConfigured, Lock::none, Driver::none, {ptr}),
    row("EcatGetMasterReqState", Kind::master, kConfigured, Lock::none, Driver::none, {ptr}),
    row("EcatGetStatistics", Kind::master, {ptr}),
    row("EcatResetStatistics", Kind::master),
    // line state, two counts
    row("EcatGetMasterNetworkState", Kind::master, {ptr, ptr, ptr}),
    // with n not 0: slave numbers, records
    row("EcatGetDiagnostics", Kind::master, {ptr, ptr}),
    // with n not 0: slave numbers, flags, identities
    row("EcatGetSlaveDiagnosticStates", Kind::master, {ptr, ptr, ptr}),
    row("EcatEnableWatchdog", Kind::master),
    row("EcatWatchdogIsEnabled", Kind::master, {ptr}),
    row("EcatGetBusStatus", Kind::master, kConfigured | kStarted, Lock::none, Driver::none, {ptr}),
    row("EcatGetLinkState", Kind::master),
    row("EcatGetFirstLinkDownPortStatus", Kind::master, {ptr}),
    row("EcatSSGetSlaveCount", Kind::master, kConnected, Lock::masterEx, Driver::none, {ptr}),
    row("EcatGetActiveSlaveCount", Kind::master, {ptr}),

    // Slave states and identities.
    row("EcatGetSlaveCount", Kind::master, kConfigured, Lock::none, Driver::none, {arg}),
    row("EcatRequestSlaveState", Kind::master),
    row("EcatGetSlaveState", Kind::master, {ptr}),
    row("EcatGetSlaveReqState", Kind::master, {arg_after}),
    row("EcatClearSlaveStateError", Kind::master),
    // state, second byte
    row("EcatGetSlaveStateByPosIndex", Kind::master, {arg, arg}),
    // n, slave indexes, positions
    row("EcatGetSlaveActivePosIndex", Kind::master, 0, Lock::masterEx, Driver::none, {arg, ptr, ptr}),
    row("EcatGetSlaveFixAddress", Kind::master, {ptr}),
    // bit length, bit start
    row("EcatGetSlavePIInputsInfo", Kind::master, kConfigured, Lock::none, Driver::none, {ptr, ptr}),
    row("EcatGetSlavePIInputsInfoEx", Kind::master, kConfigured, Lock::none, Driver::none, {ptr, ptr}),
    row("EcatGetSlavePIOutputsInfo", Kind::master, kConfigured, Lock::none, Driver::none, {ptr, ptr}),
    row("EcatGetSlavePIOutputsInfoEx", Kind::master, kConfigured, Lock::none, Driver::none, {ptr, ptr}),
    // length
    row("EcatMasterGetSlaveName", Kind::master, {ptr}),
    row("EcatMasterGetSlaveSIIContent", Kind::master, {ptr}),

    // The slave's stored emergencies; code, data, time (checked after the handle)
    row("EcatGetSlaveEmgMessagesCount", Kind::master, {ptr}),
    row("EcatGetSlaveNextEmgMessage", Kind::master, {ptr, ptr, arg_after}),

    // Data link, EEPROM and register memory.
    row("EcatGetDLStatus", Kind::master),
    // positions, records
    row("EcatGetDLStatusByFixAddress", Kind::master, {ptr, ptr}),
    row("EcatGetDLInfo", Kind::master),
    row("EcatGetDLInfoByFixAddress", Kind::master, {ptr, ptr}),
    // positions (or addresses), data, n
    row("EcatReadEEPROMByPosIndex", Kind::master, kConnected, Lock::none, Driver::none, {ptr, ptr, arg}),
    row("EcatReadEEPROMByFixAddress", Kind::master, kConnected, Lock::none, Driver::none, {ptr, ptr, arg}),
    row("EcatWriteEEPROMByPosIndex", Kind::master, kConnected, Lock::none, Driver::none, {ptr, ptr, arg}),
    // addresses, data, n and length both not 0
    row("EcatWriteEEPROMByFixAddress", Kind::master, kConnected, Lock::none, Driver::none, {ptr, ptr, arg}),
    row("EcatUpdateEEPROMChecksumByPosIndex", Kind::master, kConnected),
    // count, record
    row("EcatSSGetSIIContentEnumByPosIndex", Kind::master, kConnected, Lock::none, Driver::none, {ptr, ptr}),
    // positions, data
    row("EcatReadMemoryByPosIndex", Kind::master, kConnected, Lock::none, Driver::none, {ptr, ptr}),
    row("EcatWriteMemoryByPosIndex", Kind::master, kConnected, Lock::none, Driver::none, {ptr, ptr}),

    // Distributed clocks.
    row("EcatGetDCStatus", Kind::master),
    row("EcatSetDCUserShiftTime", Kind::master, 0, Lock::masterEx),
    row("EcatGetDCMasterShiftTime", Kind::master),
    row("EcatInitPortsDCReceiveTime", Kind::master),

    // The init command a slave refused, and the slaves' state-change callbacks.
    // kind, position, result, transition
    row("EcatGetFailedSlaveInitCmd", Kind::master, {ptr, ptr, ptr, ptr}),
    row("EcatSlaveStateChangeCallbackAdd", Kind::master),
    row("EcatSlaveStateChangeCallbackRemove", Kind::master),
};

// Mailbox services: CoE objects, the FoE driver-file slots and the slaves'
// FoE, the unified object dictionaries and the master's own dictionary.
inline constexpr Row kMailboxRows[] = {
    // CoE object
    row("EcatAddCoEObject", Kind::master, 0, Lock::masterEx, Driver::none, {ptr}),

    // Slave object dictionaries. out
    row("EcatSlaveODCreateObject", Kind::master, 0, Lock::masterEx, Driver::none, {ptr}),
    // dictionary
    row("EcatSlaveODDestroyObject", Kind::master, kConfiguredOrPointer, Lock::masterEx, Driver::none, {ptr}),
    // request
    row("EcatSlaveODGetObjectsIndexes", Kind::master, kConfiguredOrPointer, Lock::masterEx, Driver::none, {ptr}),
    // dictionary, request
    row("EcatSlaveODGetDescription", Kind::master, kConfiguredOrPointer, Lock::masterEx, Driver::none, {ptr, ptr}),
    row("EcatSlaveODGetEntryDescription", Kind::master, 0, Lock::masterEx, Driver::none, {ptr, ptr}),
    // Complete access: the preparation and the transfers wait on the slave
    // and take the master's lock step by step themselves.
    // dictionary, entry count
    row("EcatMasterODPrepareObjectForCA", Kind::master, {ptr, ptr}),
    // dictionary
    row("EcatMasterODObjectCAUploadRequest", Kind::master, {ptr}),
    row("EcatMasterODObjectCADownloadRequest", Kind::master, {ptr}),
    // dictionary, length, value
    row("EcatMasterODObjectCAGetValue", Kind::master, 0, Lock::masterEx, Driver::none, {ptr, ptr, ptr}),
    // value, dictionary
    row("EcatMasterODObjectCASetValue", Kind::master, 0, Lock::masterEx, Driver::none, {ptr, ptr}),

    // file name
    row("EcatFoEOpen", Kind::master, kConnected, Lock::none, Driver::none, {ptr}),
    row("EcatFoEClose", Kind::master),
    row("EcatFoEWrite", Kind::master),
    row("EcatFoERead", Kind::master),

    // The unified access answers for its handles and arguments itself.
    row("EcatODOpen", Kind::master),
    row("EcatODGetListSize", Kind::master),
    row("EcatODGetList", Kind::master),
    row("EcatODGetObjectDescription", Kind::master),
    row("EcatODGetEntryDescription", Kind::master),
    row("EcatODDownload", Kind::master),
    row("EcatODUpload", Kind::master),
    row("EcatODClose", Kind::master),
    row("EcatRegisterMasterODInterface", Kind::master),
    row("EcatUnRegisterMasterODInterface", Kind::master),

    // Asynchronous mailbox requests, all under the requests lock (a wait lets
    // it go while it blocks). The create calls answer for their out pointer.
    row("EcatMailboxCoERequestCreate", Kind::master, 0, Lock::mbRequests, Driver::none, {ptr}),
    row("EcatMailboxSoERequestCreate", Kind::master, 0, Lock::mbRequests),
    // request
    row("EcatMailboxSoEGetElementFlags", Kind::master, 0, Lock::mbRequests, Driver::none, {arg}),
    row("EcatMailboxSoEGetIDN", Kind::master, 0, Lock::mbRequests, Driver::none, {arg}),
    row("EcatMailboxSoEGetErrorCode", Kind::master, 0, Lock::mbRequests, Driver::none, {arg}),
    row("EcatMailboxSoEGetDriveNumber", Kind::master, 0, Lock::mbRequests, Driver::none, {arg}),
    row("EcatMailboxSetTimeout", Kind::master, 0, Lock::mbRequests, Driver::none, {arg}),
    // request, data (a write of length 0 needs none)
    row("EcatMailboxWrite", Kind::master, 0, Lock::mbRequests, Driver::none, {arg, ptr}),
    row("EcatMailboxRead", Kind::master, 0, Lock::mbRequests, Driver::none, {arg, ptr}),
    row("EcatMailboxWait", Kind::master, 0, Lock::mbRequests),
    row("EcatMailboxDestroy", Kind::master, 0, Lock::mbRequests, Driver::none, {arg}),

    row("EcatAoECommandAdd", Kind::master),
    row("EcatSoECommandAdd", Kind::master),
    // function
    row("EcatMasterVoESetCallBackHandler", Kind::master, {ptr}),
    // data, length not 0
    row("EcatMasterVoEAddWriteData", Kind::master, 0, Lock::masterEx, Driver::none,
        {ptr, Check{ECAT_E_BUFFER_SIZE, false}}),

    // The mailbox bridge by fixed address; 0 is the master's own dictionary.
    // present
    row("ApiEcatCheckSlaveFeatureByFixAddr", Kind::master, {ptr}),
    row("ApiEcatSetSlaveMailboxBridgeStateByFixAddr", Kind::master),
    // state
    row("ApiEcatGetSlaveMailboxBridgeStateByFixAddr", Kind::master, {ptr}),
    // mailbox data
    row("ApiEcatInitSlaveMailBoxBridgeByFixAddr", Kind::master, {ptr}),
    // data, flag
    row("ApiEcatGetSlaveMailBoxBridgeDataByFixAddr", Kind::master, {ptr, ptr}),
};

inline constexpr std::span<const Row> kFamilies[] = {kMasterRows, kPiRows, kSlavesRows, kTraceRows, kMailboxRows};

consteval const Row& find(std::string_view name) {
  for (std::span<const Row> family : kFamilies)
    for (const Row& r : family)
      if (name == r.name) return r;
  throw "a card-API function without a row";
}

// ---- the frame -------------------------------------------------------------------

// The object-storage kind of a variable handle.
inline constexpr uint32_t kVariableHandle = 1;

// What the frame hands to the operation.
struct Call {
  tagEcatMaster* master = nullptr;
  void* hMaster = nullptr;
  tagEcatDriver* driver = nullptr;
};

// 0 when the library is there: an earlier initialisation counts.
EcatResult ensure_library();
// The caller's table when complete, else the lookup's (hMaster for connect,
// null for the listing calls); 0x8002 when neither gives one.
EcatResult choose_driver(tagEcatDriver* given, void* hMaster, tagEcatDriver** chosen);
bool driver_has(const tagEcatDriver* driver, Driver needed);
EcatResult check_guards(uint8_t guards, tagEcatMaster* master);
tagEcatCriticalSection* lock_of(Lock lock, tagEcatMaster* master);

inline EcatResult first_missing(const Row& r, std::initializer_list<bool> given, bool after) {
  const bool* g = given.begin();
  for (uint8_t i = 0; i < r.checkCount && g + i != given.end(); ++i)
    if (r.checks[i].after == after && !g[i]) return r.checks[i].code;
  return ECAT_S_OK;
}

// `given`: for each of the row's checks, whether that argument is there.
// `driver`: the caller's driver table, for rows that choose one.
template <class Op>
EcatResult run(const Row& r, void* hMaster, std::initializer_list<bool> given, Op&& op,
               tagEcatDriver* driver = nullptr) {
  EcatDebugLogger(r.name);
  EcatResult result = first_missing(r, given, false);
  if (result != ECAT_S_OK) return result;
  Call call;
  MasterRef ref = r.kind == Kind::variable ? MasterRef(hMaster, kVariableHandle)
                                            : MasterRef(r.kind == Kind::master ? hMaster : nullptr);
  if (r.kind == Kind::master || r.kind == Kind::variable) {
    if (!ref) return ref.result();
    call.master = ref.get();
    call.hMaster = hMaster;
  } else if (r.kind == Kind::library) {
    if ((result = ensure_library()) != ECAT_S_OK) return result;
  }
  if (r.driver != Driver::none) {
    if ((result = choose_driver(driver, hMaster, &call.driver)) != ECAT_S_OK) return result;
  }
  if ((result = first_missing(r, given, true)) != ECAT_S_OK) return result;
  if (r.driver != Driver::none && !driver_has(call.driver, r.driver)) return ECAT_E_FAIL;
  if (r.guards != 0 && (result = check_guards(r.guards, call.master)) != ECAT_S_OK) return result;
  // The operations are C code and do not throw: a plain enter and leave.
  tagEcatCriticalSection* section = r.lock != Lock::none ? lock_of(r.lock, call.master) : nullptr;
  if (section != nullptr) EcatEnterCriticalSection(section);
  result = static_cast<EcatResult>(op(call));
  if (section != nullptr) EcatLeaveCriticalSection(section);
  return result;
}

}  // namespace ravn::api
