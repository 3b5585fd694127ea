// The shared library's dynamic symbol table: every C name that callers link
// against is there, nothing mangled is, and the library's internal helpers
// stay hidden.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <set>
#include <string>

#include "api/frame.h"
#include "support/dynamic_symbols.h"

namespace {
namespace exports_test {

// Names callers link against, by concern.
const char* const kExported[] = {
    // RPC framework: error globals, address helpers, allocation hooks, server priority
    "socketerror", "szError", "FCSAddrToString", "FCSGetSockName", "FCSGetPeerName", "EcatRPCMalloc", "EcatRPCFree",
    "EcatRPCRealloc", "EcatRpcSetThreadPriority", "EcatRpcGetThreadPriority",
    // RPC client call API and the server's payload dump
    "EcatRPCStartup", "EcatRPCCleanup", "EcatRPCStartClient", "EcatRPCSetCommandTimeout", "EcatRPCGetClientState",
    "EcatRPCStopClient", "SetRPCClientCallBack", "ExecuteRPCCommand", "EcatRPCStartClientEx", "EcatRPCStopClientEx",
    "EcatRPCSetCommandTimeoutEx", "EcatRPCGetClientStateEx", "ExecuteRPCCommandEx", "analyseData",
    // RPC client API: one function per remote operation
    "EcatRPCCreateMaster", "EcatRPCFreeMaster", "EcatRPCConnectMaster", "EcatRPCDisconnectMaster",
    "EcatRPCLoadConfigFromString", "EcatRPCDownloadConfigAsString", "EcatRPCLoadProjectAsString",
    "EcatRPCDownloadProjectAsString", "EcatRPCGetStatistics", "EcatRPCResetStatistics",
    "EcatRPCRequestMasterState", "EcatRPCGetMasterState", "EcatRPCGetSlaveCount", "EcatRPCSetAutoRecoveryTimeout",
    "EcatRPCStartCyclicOperation", "EcatRPCStopCyclicOperation", "EcatRPCIsMasterStarted",
    "EcatRPCGetMasterNetworkState", "EcatRPCGetMasterVersion", "EcatRPCGetAdapterList", "EcatRPCDriverIsAvailable",
    "EcatRPCGetProcessImageSize", "EcatRPCGetInputs", "EcatRPCGetOutputs", "EcatRPCSetOutputs",
    "EcatRPCGetInputVariable", "EcatRPCGetOutputVariable", "EcatRPCSetOutputVariable", "EcatRPCUpdateProcessImage",
    "EcatRPCStartReadInputs", "EcatRPCDoneReadInputs", "EcatRPCStartWriteOutputs", "EcatRPCDoneWriteOutputs",
    "EcatRPCGetOutputsShadow", "EcatRPCGetPIInputsSnapshot", "EcatRPCGetProcessImageSnapshot",
    "EcatRPCForceOutputVariable", "EcatRPCUnforceOutputVariable", "EcatRPCForceInputVariable",
    "EcatRPCUnforceInputVariable", "EcatRPCGetOutputsMask", "EcatRPCGetInputsMask", "EcatRPCGetMasterTime",
    "EcatRPCStartTask", "EcatRPCGetMasterProcessTasksList", "EcatRPCInitDCReceiveTime", "EcatRPCSSGetSlaveCount",
    "EcatRPCGetSlaveStateByPosIndex", "EcatRPCGetSlavesState", "EcatRPCRequestSlaveState",
    "EcatRPCClearSlaveStateError", "EcatRPCGetFailedSlaveInitCmd", "EcatRPCGetDLStatus",
    "EcatRPCGetDLStatusByFixAddress", "EcatRPCReadEEPROMByPosIndex", "EcatRPCWriteEEPROMByPosIndex",
    "EcatRPCReadEEPROMByFixAddress", "EcatRPCWriteEEPROMByFixAddress", "EcatRPCUpdateChecksumByPosIndex",
    "EcatRPCReadMemoryByPosIndex", "EcatRPCWriteMemoryByPosIndex", "EcatRPCSSGetSIIContentByPosIndex",
    "EcatRPCGetSlaveActivePosIndex", "EcatRPCSlaveODCreateObject", "EcatRPCSlaveODDestroyObject",
    "EcatRPCSlaveODGetDescription", "EcatRPCSlaveODGetObjectIndexes", "EcatRPCSlaveODGetEntryDescription",
    "EcatRPCSlaveODGetEntryDescription2", "EcatRPCMasterODPrepareObjectForCA",
    "EcatRPCMasterODObjectCAUploadRequest", "EcatRPCMasterODObjectCAGetValue",
    "EcatRPCMasterODObjectCADownloadRequest", "EcatRPCMasterODObjectCASetValue", "EcatRPCAddCoEObject",
    "EcatRPCAddSoEObject", "EcatRPCAddAoEObject", "EcatRPCFoEOpen", "EcatRPCFoEClose", "EcatRPCFoEWrite",
    "EcatRPCFoERead", "EcatRPCGetSlaveEmgMessagesCount", "EcatRPCGetSlaveNextEmgMessage",
    "EcatRPCMailboxCoERequestCreate", "EcatRPCMailboxSend", "EcatRPCMailboxReceive", "EcatRPCMailboxDestroy",
    "EcatRPCGetDiagnosticStates", "EcatRPCGetDiagnostics", "EcatRPCSetTraceMode", "EcatRPCGetTraceMode",
    "EcatRPCSetTraceCategories", "EcatRPCGetTraceCategories", "EcatRPCGetLastError", "EcatRPCEnableFrameLogger",
    "EcatRPCFrameLoggerIsEnabled", "EcatRPCGetLastFrames", "EcatRPCEnableWatchdog", "EcatRPCWatchdogIsEnabled",
    "EcatRPCStartDataLogging", "EcatRPCStartDataLoggingEx", "EcatRPCStopDataLogging",
    "EcatRPCIsDataLoggingStarted", "EcatRPCDownloadLogFileAsByteArray", "EcatRPCGetMasterFolderShareName",
    "EcatRPCGetMasterLoggedFileName", "EcatRPCMasterAbout", "EcatRPCMasterID", "EcatRPCLockMaster",
    "EcatRPCLockMasterEx", "EcatRPCUnLockMaster", "EcatRPCGetCurrentUser", "EcatRPCSetConnection",
    "EcatRPCDeleteConnection", "EcatRPCGetS2SConnectedInputs", "EcatRPCGetS2SConnectedOutputs",
    "EcatRPCGetS2SConnections", "EcatRPCCommandCreate", "EcatRPCCommandDestroy", "EcatRPCCommandSetData",
    "EcatRPCCommandGetData", "EcatRPCCommandsSend",
    // OS layer
    "EcatMalloc", "EcatMallocEx", "EcatFree", "EcatFreeEx", "EcatRealloc", "EcatReallocEx", "EcatInitMemoryPool",
    "EcatDestroyMemoryPool", "EcatFreeMemoryPool", "EcatGenericFileOpen", "EcatGenericFileClose",
    "EcatGenericFileFlush", "EcatGenericFileRemove", "EcatGenericFileRead", "EcatGenericFileWrite",
    "EcatGenericFileGetSize", "EcatGenericFileSetPos", "EcatGenericFileGetPos", "EcatInitializeCriticalSection",
    "EcatDeleteCriticalSection", "EcatEnterCriticalSection", "EcatLeaveCriticalSection",
    "EcatTryEnterCriticalSection", "EcatIgnoreCriticalSection", "EcatSyncCreateEvent", "EcatSyncDestroyEvent",
    "EcatSyncSetEvent", "EcatSyncResetEvent", "EcatSyncWaitEvent", "EcatMessageQueueCreate",
    "EcatMessageQueueDestroy", "EcatMessageQueueSend", "EcatMessageQueueReceive", "EcatMessageQueueGetFlags",
    "EcatMessageQueueGetMessageSize", "EcatTimerNsGetCurTimeStamp", "EcatTimerNsGetCurTimeStampEx",
    "EcatTimerNsSleep", "EcatTimerGetMinClockResolution", "EcatAdjustSystemTimeClock",
    "EcatSetDefaultSystemTimeClockData", "EcatGetEnv", "EcatAtoi", "ECAT_DO_DIV", "EcatPrintf",
    "EcatEthernetDeviceCreate", "EcatEthernetDeviceDestroy", "EcatEthernetDeviceSetOwner",
    "EcatEthernetDeviceSetSendCallBack", "EcatEthernetDeviceReceive", "EcatEthernetDeviceGetHwAddr",
    "EcatEthernetDeviceUp", "EcatEthernetDeviceDown", "EcatExternalGatewayLoadModule",
    "EcatExternalGatewayLoadModuleEx", "EcatExternalGatewayLoadFunctions", "EcatExternalGatewayFreeModule",
    "EcatOSALMasterGetCpuLoad", "EcatMqelInitOsal", "EcatMqelDestroyOsal", "pfnEcatInternalDrvLookup",
    // driver services the OS layer and the threads call
    "EcatDrvLookup", "EcatGetTimeForSynchronization", "EcatTimerUpdateClock", "EcatGetSystemTimeNs",
    "EcatGetSystemTimeNsZero", "EcatTimeForSynchAdd", "EcatDriverSetStatistics", "ecatdbg",
    // frame driver: thread start, clock setting and the offload hooks
    "EcatDriverStartThread", "EcatSetSystemTimeNs", "EcatDriverGetShadowInputs", "EcatDriverSetShadowOutputs",
    "EcatDriverSetForceOutputs", "EcatDriverCMDClear", "EcatDriverCMDS2SCopy", "EcatDriverCMDInputSet",
    "EcatDriverCMDOutputGet", "EcatDriverCMDAddSend",
    "EcatDriverFileOpen", "EcatDriverFileClose", "EcatDriverFileRead", "EcatDriverFileWrite",
    // formatter
    "ecatsprintf", "EcatFormat", "EcatFormatV", "EcatFormatVA", "EcatFormatCopyStringA", "EcatFormatInt32ToStringA",
    "ecatwsprintf", "EcatFormatVW", "EcatFormatCopyStringW", "EcatFormatInt32ToStringW",
    // about record, product name and calendar date
    "EcatOSALMasterAbout", "EcatMasterGetProductName", "EcatGetCurrentYear", "EcatGetCurrentMonth", "EcatGetCurrentDay",
    // simple start and stop
    "EcatSimpleStart", "EcatSimpleStop",
    // containers
    "EcatMemoryPoolCreate", "EcatMemoryPoolDestroy", "EcatMemoryPoolSetUnitSize", "EcatMemoryPoolSetAllocationStep",
    "EcatMemoryPoolGetUnit", "EcatMemoryPoolFreeUnit", "EcatMapCreate", "EcatMapDestroy", "EcatMapSetAllocationStep",
    "EcatMapGetSize", "EcatMapSetComparisonRoutine", "EcatMapGetFirst", "EcatMapGetLast", "EcatMapItemGetNext",
    "EcatMapItemGetPrev", "EcatMapItemGetKey", "EcatMapItemGetData", "EcatMapFind", "EcatMapInsert", "EcatMapErase",
    "EcatListCreate", "EcatListDestroy", "EcatListSetAllocationStep", "EcatListSetComparisonRoutine",
    "EcatListGetFirst", "EcatListGetLast", "EcatListItemGetNext", "EcatListItemGetPrev", "EcatListItemGetData",
    "EcatListPushFront", "EcatListPushBack", "EcatListInsert", "EcatListPopFront", "EcatListPopBack",
    "EcatListErase", "EcatListFind", "EcatLinkedListCreate", "EcatLinkedListFree", "EcatLinkedListAdd",
    "EcatLinkedListDel", "EcatLinkedListIsEmpty", "EcatLinkedListGetNext", "EcatLinkedListGetData",
    "EcatDataArrayCreate", "EcatDataArrayDestroy", "EcatDataArrayInsert", "EcatDataArrayFind",
    "EcatDataArrayGetFirst", "EcatDataArrayErase", "EcatDataArrayGetByIndex", "EcatDataArrayItemHandle",
    "EcatDataArrayItemGetData", "EcatNotifierCreate", "EcatNotifierFree", "EcatNotifierAdd", "EcatNotifierRemove",
    "EcatNotifierRemoveAll", "EcatNotifierNotify",
    // error and trace store
    "EcatErrorGetErrorMessage", "EcatErrorCreate", "EcatErrorClear", "EcatErrorDestroy", "EcatErrorSetTraceMode",
    "EcatErrorSetMaxTraceCount", "EcatErrorGetSeverityStrById", "EcatErrorGetLocationStrById", "EcatErrorSetError",
    "EcatMasterSetErrorEx", "EcatErrorSetErrorSplit", "EcatErrorGetErrorDesc",
    // object framework and the module list
    "EcatObjectCreate", "EcatObjectDestroy", "EcatObjectGetContext", "EcatObjectGetParentObject",
    "EcatObjectGetData", "EcatObjectRegCallback", "EcatObjectUnregCallback", "EcatObjectAttach", "EcatObjectDetach",
    "EcatObjectSetModuleData", "EcatObjectGetModuleData", "EcatObjectTakeModuleData", "EcatObjectAttachModule",
    "EcatObjectDetachModule", "EcatObjectIsCallbackRegistered", "EcatObjectIsCallbackEmpty",
    "EcatIniProviderModuleAttach", "EcatMasterThreadsModuleAttach", "EcatObjectStorageModuleAttach",
    "EcatSyncQueueModuleAttach", "EcatMasterModuleAttach", "EcatInitModules",
    "EcatApiModuleAttach",
    // card API on the master record itself (no handle, no row)
    "EcatMasterGetActiveSlaveCount", "EcatMasterGetSlaveState", "EcatMasterGetDCStatus",
    // INI engine and name=value strings
    "EcatIniParserExCreateStatic", "EcatIniParserExCreate", "EcatIniParserExDestroy",
    "EcatIniParserExAttachLookUpVariable", "EcatIniParserExParse", "EcatMasterIniParserCreate",
    "EcatMasterIniParserDestroy", "EcatMasterIniParserAttachLookUpVariable", "EcatMasterIniParserParse",
    "EcatIniParserParse", "EcatIniParserParseFile", "EcatIniParserParseString", "EcatCmdLineCreate",
    "EcatCmdLineDestroy", "EcatCmdLineClearAll", "EcatCmdLineSetParamValue", "EcatCmdLineParse",
    "EcatCmdLineGetParamValue", "EcatCmdLineGetParamNameAt", "EcatCmdLineGetParamValueAt", "EcatCmdLineToString",
    // master parameters and the INI provider
    "EcatGetINIParams", "EcatGetINIParamsEx", "g_pEcatGlobalDefParams", "EcatIniParserInitDefaultParameters",
    "EcatIniParserInitDefaultExParameters", "EcatIniParserPostCheckParams", "EcatIniProviderCreate",
    "EcatIniProviderDestroy",
    // library entry and the master creator
    "EcatMqelInit", "EcatMasterLibInit", "EcatMqelDestroy", "EcatMasterLibExit", "EcatContextInit",
    "EcatContextFree", "EcatMasterCreatorCreate", "EcatMasterCreatorDestroy", "EcatMasterCreatorIsCreated",
    "EcatMasterCreatorGetContext", "EcatMasterCreatorCreateMaster", "EcatMasterCreatorDeleteMaster",
    "EcatMasterCreatorDeleteAll", "EcatMasterCreatorFindMaster", "EcatMasterCreatorFindRelatedMaster",
    "EcatMasterCreatorGetMasterByIndex", "EcatMasterCreatorGetIniString", "EcatMasterCreatorGetInitString",
    "EcatMasterCreatorSetInitString", "EcatMasterCreatorGetInitParameter",
    "EcatMasterCreatorGetConfigurationsCount", "EcatMasterCreatorGetConfigurationName",
    "EcatCreatorExtractMasterName",
    // master objects and the master record's services
    "EcatMasterObjectCreate", "EcatMasterObjectDestroy", "EcatMasterObjectGetConfigName", "EcatMasterCreate",
    "EcatMasterDestroy", "EcatMasterSetError", "EcatMasterGetAutoRecoveryTimeoutEx",
    "EcatMasterCallMailboxTimerExtCtrlFunc", "EcatMasterClear", "EcatMasterSetParams", "EcatMasterAddCmd", "EcatMasterAddSlave",
    "EcatMasterAddFrame", "EcatMasterAddUser", "EcatMasterDelCmds", "EcatMasterDelSlaves", "EcatMasterDelFrames",
    "EcatMasterDelUsers", "EcatMasterGetSlaveByFixAddr", "EcatMasterPostInitSteps", "EcatMasterGetFolderName",
    "EcatMasterGetFolderShareName", "EcatMasterGetLoggedFileName", "EcatMasterGetStateString",
    "EcatMasterAddTraceMessage", "EcatMasterInitResources", "EcatMasterFreeResources", "EcatMasterLock",
    "EcatMasterUnLock", "EcatMasterGetCurrentUser", "EcatMasterGetMasterIDValue",
    // master threads
    "EcatMasterThreadSetParams", "EcatMasterThreadCreate", "EcatMasterThreadDestroy", "EcatMasterThreadIsStarted",
    "EcatMasterThreadGetCurrentThreadId", "EcatMasterThreadCalcStatistics", "EcatMasterThreadsCreate",
    "EcatMasterThreadsDestroy",
    // sync queues
    "EcatSyncQueueCreate", "EcatSyncQueueDestroy", "EcatSyncQueueWait",
    // master events and the SRB module
    "EcatEHModuleAttach", "EcatMasterSRBModuleAttach", "EcatMasterEventHandlerCreate",
    "EcatMasterEventHandlerAddFilter", "EcatMasterEventHandlerSetCapacity", "EcatMasterEventHandlerAttach",
    "EcatMasterEventHandlerGetStatus", "EcatMasterEventHandlerGetLastEvent", "EcatMasterEventHandlerDetach",
    "EcatMasterEventHandlerDestroy", "EcatMasterEventProviderCreate", "EcatMasterEventProviderDestroy",
    "EcatMasterEventProviderGenerateEvent",
    // commands, frames and command containers
    "EcatCommandCreate", "EcatCommandCyclicCreate", "EcatCommandDestroy", "EcatCommandInitSetParams",
    "EcatCommandCyclicSetParams", "EcatCommandInitCopyParams", "EcatCommandInitVerifyParams",
    "EcatCommandCyclicVerifyParams", "EcatCommandInitIsAvaliableTransition", "EcatCommandCyclicIsOwnerOnline",
    "EcatCommandBuildEthercatTelegram", "EcatCommandInitBuildEthercatTelegram",
    "EcatCommandCyclicBuildEthercatTelegram", "EcatCommandValidateEthercatTelegram",
    "EcatCommandInitValidateEthercatTelegram", "EcatCommandAcyclicValidateEthercatTelegram",
    "EcatCommandCyclicValidateEthercatTelegram", "EcatCommandGetComment", "EcatCommandSetError",
    "EcatCommandInitSetError", "EcatCommandInitGetNextError", "EcatCommandInitResetError",
    "EcatCommandInitCleanupErrors", "EcatFrameCreate", "EcatFrameDestroy", "EcatFrameBuildEthercatFrame",
    "EcatFrameBuildEthernetFrame", "EcatFrameGetCommandIndex", "EcatFrameCalcFullEthernetFrameSize",
    "EcatFrameSetError", "EcatCommandBuildEthercatHeader", "EcatCommandContainerCreate",
    "EcatCommandContainerDestroy", "EcatCommandContainerAddCmd", "EcatCommandContainerAddCmdRead",
    "EcatCommandContainerAddCmdWrite", "EcatCommandContainerAddCmds", "EcatCommandContainerInitVector",
    "EcatCommandContainerAddReservedCmd", "EcatCommandContainerAddReservedCmdRead",
    "EcatCommandContainerAddReservedCmdWrite",

    // process image, forcing, snapshots, ENI variables and the synchronous mailbox wrappers
    "EcatProcessImageCreate", "EcatProcessImageDestroy", "EcatProcessImageCreateProcessImage",
    "EcatProcessImageCheckSize", "EcatProcessImageDeleteProcessImage", "EcatProcessImageGetInputs",
    "EcatProcessImageSetInputs", "EcatProcessImageGetOutputs", "EcatProcessImageSetOutputs",
    "EcatProcessImageStartReadInputs", "EcatProcessImageDoneReadInputs", "EcatProcessImageStartReadInputsEx",
    "EcatProcessImageDoneReadInputsEx", "EcatProcessImageStartWriteOutputs", "EcatProcessImageDoneWriteOutputs",
    "EcatProcessImageStartWriteOutputsEx", "EcatProcessImageDoneWriteOutputsEx", "EcatProcessImageReadInputsShadow",
    "EcatProcessImageReadOutputsShadow", "EcatProcessImageForceInput", "EcatProcessImageForceOutput",
    "EcatProcessImageForceInputs", "EcatProcessImageSaveForcedValues", "EcatProcessImageUnforceInput",
    "EcatProcessImageUnforceOutput", "EcatProcessImageUnforceValue", "EcatProcessImageGetInputsMask",
    "EcatProcessImageGetOutputsMask", "EcatProcessImageUpdateWithForcedOutputs", "EcatSnapshotProcessTask",
    "EcatSyncGetPIInputsSnapshot", "EcatSyncGetProcessImageSnapshot", "EcatVariableCreate", "EcatVariableDestroy",
    "EcatSyncMailBoxCoEAddObject", "EcatSyncMailBoxCoEAddSdoODLoadObject",
    "EcatSyncMailBoxCoEAddSdoODescriptionObject", "EcatSyncMailBoxCoEAddSdoOEntryDescriptionObject",
    "EcatSyncMailBoxSoECommandAdd", "EcatSyncConfirmMailBoxCoEAddObject",
    "EcatSyncConfirmMailBoxCoEAddSdoODLoadObject", "EcatSyncConfirmMailBoxCoEAddSdoODescriptionObject",
    "EcatSyncConfirmMailBoxCoEAddSdoOEntryDescriptionObject", "EcatProcessImageAddOutputClient",
    "EcatProcessImageRemoveOutputClient",
    // process-image variable table
    "EcatPiCreate", "EcatPiDestroy", "EcatPiHookClean", "EcatPiAddVariable", "EcatPiGetVariable",
    "EcatPiGetVariableHandle", "EcatPiGetVariableById", "EcatPiGetVariableHandleById", "EcatPiCheckVariableExists",
    "EcatPiGetVariablesCount", "EcatPiGetVariableName", "EcatPiVariableGetInfo", "EcatPiVariableList",
    // the master's process-image access
    "EcatMasterCreateProcessImage", "EcatMasterDeleteProcessImage", "EcatMasterGetProcessImageSize",
    "EcatMasterGetProcessImageInputs", "EcatMasterSetProcessImageOutputs", "EcatMasterGetMacAddress",
    "EcatMasterGetVariable", "EcatMasterSetVariable", "EcatMasterGetData", "EcatMasterSetData",
    "EcatMasterGetProcessImageInputVariable", "EcatMasterGetPIShadowInputData", "EcatMasterGetPIShadowOutputData",
    "EcatMasterSetProcessImageInputVariable", "EcatMasterSetProcessImageOutputVariable",
    "EcatMasterGetPIInputsSnapshot", "EcatMasterGetProcessImageSnapshot", "EcatAddVariables",
    "EcatMasterAddVariable", "EcatMasterGetInputVariables", "EcatMasterGetOutputVariables",
    "EcatMasterGetInputVariablesEx", "EcatMasterGetOutputVariablesEx", "EcatMasterSetConnection",
    "EcatMasterDeleteConnection", "EcatMasterGetS2SConnectedInputs", "EcatMasterGetS2SConnectedOutputs",
    "EcatMasterGetS2SConnections",

    // send path
    "EcatSendSchedulerCreate", "EcatSendSchedulerInitialize", "EcatSendSchedulerAttach", "EcatSendSchedulerDetach",
    "EcatSendSchedulerCleanData", "EcatSendSchedulerDestroy", "EcatSendSchedulerStartSendPeriod",
    "EcatSendSchedulerSendQueueSetRecvTimeout", "EcatSendSchedulerSendFrame", "EcatSendSchedulerGetSendFrameResult",
    "EcatSendSchedulerSendFrameInternal", "EcatSendQueueSendFrame", "EcatSendQueueSendFrameInternal",
    "EcatSendQueueSearchFrame", "EcatSendSchedulerSendDelayedFrames", "EcatSendSchedulerProcessDelayedFrames",
    "EcatSendSchedulerDrvRecvCallback", "EcatSendQueueProcessReceivedFrame", "EcatSendQueueProcessReceiveTimeouts",
    "EcatSendFrameCleanCommands", "EcatRecvCallback", "EcatSendQueueInitialize", "EcatSendQueueClean",
    "EcatSendQueueDestroy", "EcatSendSchedulerStartDataLogging", "EcatSendSchedulerStopDataLogging",
    "EcatSendSchedulerIsDataLoggingStarted", "EcatSendSchedulerDataLogging", "EcatSendSchedulerEnableFrameLogger",
    "EcatSendSchedulerFrameLoggerIsEnabled", "EcatSendSchedulerGetLastLoggedFrames", "EcatMasterProcessFrame",
    "EcatMasterParseTelegram", "ecat_datagram_data", "ecat_datagram_workcnt", "EcatMasterSendFrame",
    "EcatMasterStartDatalogging", "EcatMasterStopDatalogging", "EcatMasterIsDataloggingStarted",
    "EcatMasterCommandCreateCommand", "EcatMasterCommandDestroyCommand", "EcatMasterCommandSetCommandData",
    "EcatMasterCommandGetCommandData", "EcatMasterCommandSendCommands", "EcatSlaveParseTelegram",
    // state machine, state tables and diagnostics
    "EcatStateMachineCreate", "EcatStateMachineDestroy", "EcatStateMachineCalculateMasterState",
    "EcatMasterGetNextTransitionState", "EcatMasterGetStateMachine", "EcatMasterCompareStates",
    "EcatMasterGetDiagnosticState",
    "EcatSlaveTransitionUnitItemRequest", "EcatSlaveTransitionUnitItemRelease", "EcatSlaveTransitionUnitGetTransition",
    "EcatSlaveTransitionUnitInitTransition", "EcatSlaveTransitionUnitInitTransitionEx",
    "EcatSlaveTransitionUnitGetNextCmd", "EcatSlaveTransitionUnitParseCmd", "EcatSlaveTransitionUnitCheckStatus",
    "EcatSlaveTransitionUnitCompleteTransition", "EcatStateMachineHookAutorecovery",
    "EcatStateMachineDoTransitMasterCommands", "EcatStateMachineDoTransitMasterCommandsSeparately",
    "EcatStateMachineDoTransitSlavesCommands", "EcatMasterSetRequestState", "EcatMasterSetRequestSlaveState",
    "EcatMasterDoDiagnostic", "EcatMasterReadSlavesDiagnosticRegisters", "EcatMasterGetSlaveDiagnosticStates",
    "EcatMasterGetDiagnostics",
    "EcatMasterDoAutoRecoveryState",

    // cyclic frame scheduling
    "EcatSendSchedulerPrepareCyclicFramesForSending", "EcatSendSchedulerPrepareFrame",
    "EcatSendSchedulerSendPreparedFrames", "EcatPostSendPreparedFrameCallback", "EcatSendSchedulerSendFrameEx",
    "EcatPostSendFrameCallback", "EcatSendSchedulerS2SCopyCallback",
    // slave object
    "EcatSlaveCreate", "EcatSlaveCritSecInit", "EcatSlaveSetParams", "EcatSlaveSetProcessData",
    "EcatSlaveAllocSyncManagers", "EcatSlaveSetSyncManagerSettings", "EcatSlaveAddRxPdo", "EcatSlaveAddTxPdo",
    "EcatSlaveSetCmdIds", "EcatSlavePostInit", "EcatSlaveFreePdo", "EcatSlaveDestroy", "EcatSlaveClean",
    "EcatSlaveSetState", "EcatSlaveGetReqStateEx", "EcatSlaveGetTransition", "EcatSlaveSetStatusState",
    "EcatSlaveSetStatusFlags", "EcatSlaveUnsetStatusFlags", "EcatSlaveUpdateOnlineState", "EcatSlaveSetDLStatus",
    "EcatSlaveGetDLStatus", "EcatSlaveResetDLStatus", "EcatSlaveSetDLInfo", "EcatSlaveGetDLInfo",
    "EcatSlaveResetDLInfo", "EcatSlaveSetPortDiagnostics", "EcatSlaveSetProcessingUnitErrorCounter",
    "EcatSlaveSetPDIErrorCounter", "EcatSlaveSetError", "EcatSlaveGetFailInitCmdState",
    "EcatSlaveStateChangeNotifierAdd", "EcatSlaveStateChangeNotifierRemove", "EcatSlaveStateChangeNotifierNotify",
    "EcatSlaveGetName", "EcatSlaveGetSIIContent", "EcatSlaveGetConfiguredSIIContent", "EcatSlaveCheckPiVarHandle",
    "EcatSlaveFilterPiVarHandle", "EcatSlaveGetNextMailboxCommand", "EcatSlaveGetMailboxStatusBitAddr",
    "EcatSlaveSetMailboxReadEvent", "EcatSlaveAddCoEObject", "EcatSlaveMailboxVoESetCallBackHandler",
    "EcatSlaveMailboxVoEAddWriteData", "EcatSlaveInitMailBoxBridge", "EcatSlaveGetMailBoxBridgeData",
    "EcatSlaveSetMailboxBridgeState", "EcatSlaveGetMailboxBridgeState", "EcatSlaveCreateSlaveOD",
    "EcatSlaveDestroySlaveOD", "EcatSlaveTransitionUnitCreate", "EcatSlaveTransitionUnitDestroy",
    // user accounts
    "EcatUserCreate", "EcatUserDestroy", "EcatUserLock", "EcatUserUnLock", "EcatUserGetCurrentUser",
    "EcatUserIsMasterLocked",
    // ENI loader and the master's loading
    "EcatLoaderLoadFromString", "EcatLoaderLoadFromFile", "EcatLoaderGetConfigAsString",
    "EcatLoaderGetProjectAsString", "EcatLoaderGetLogFileAsByteArray", "EcatLoaderLoadProjectAsString",
    "EcatLoaderSetError", "EcatMasterInitFromFileA", "EcatMasterLoadFromString", "EcatMasterLoadProjectAsString",
    "EcatMasterDownloadConfigAsString", "EcatMasterDownloadProjectAsString", "EcatMasterDownloadLogFileAsByteArray",
    "EcatMasterGetSlaveActiveIndexPos",

    // connect, start, stop and the process-data cycle
    "EcatMasterConnect", "EcatMasterDisconnect", "EcatMasterIsConnected", "EcatMasterCheckCycleTime",
    "EcatMasterStart", "EcatMasterStop", "EcatMasterIsExitThread", "EcatMasterWaitForNCycle",
    "EcatMasterWaitForNextCycle", "EcatMasterUpdate", "EcatMasterUpdateProcessData", "EcatMasterUpdateSeparate",
    "EcatMasterUpdateProcessDataSeparate", "EcatMasterUpdateProcessDataEx",
    "EcatMasterUpdateProcessDataPostReadCallback", "EcatMasterUpdateProcessDataPostWriteCallback",
    "EcatMasterCallExtCtrlTaskFunc", "EcatMasterCallExtPrevWriteCtrlTaskFunc", "EcatMasterCallTimerExtCtrlFunc",
    "EcatMasterParseDatagram", "EcatMasterSetDefaultInputProcessData",
    "EcatMasterUpdateCyclicCmdInputsByDefaultValues", "EcatMasterSendPiStatusEventOnSendRecvError",
    "EcatMasterEnableWatchdog", "EcatMasterResetWatchdogTimeout", "EcatMasterCheckWatchdogTimeout",
    "EcatMasterSetExternalCycleTime",

    // slave memory, the SII EEPROM and the segment scanner
    "EcatMasterSlaveMemoryReadWriteEx", "EcatMasterSlaveMemoryReadWrite", "EcatReadRegisterMemoryFromSlavesEx",
    "EcatReadRegisterMemoryFromSlaves", "EcatWriteRegisterMemoryToSlaves", "EcatReadRegisterMemoryFromSlavesByFixAddr",
    "EcatWriteRegisterMemoryToSlavesByFixAddr", "EcatReadEEPROMControlAndState", "EcatWriteEEPROMControl",
    "EcatReadEEPROMMemoryBlockFromSlaves", "EcatReadEEPROMMemoryBlockFromSlavesByFixAddress",
    "EcatWriteEEPROMMemoryBlockToSlaves", "EcatWriteEEPROMMemoryBlockToSlavesByFixAddress", "EcatUpdateEEPROMChecksum",
    "EcatEEPROMMemoryBlockReadWriteCheckEEPROMStatus", "EcatEEPROMMemoryBlockRead_StoreData",
    "EcatEEPROMMemoryBlockWrite_CheckResult", "EcatSSGetDLStatus", "EcatSSGetSlaveStateByPosAddr", "EcatSSGetDLInfo",
    "EcatSSGetDLStatusByFixAddress", "EcatSSGetDLInfoByFixAddress", "EcatSegmentScannerSSGetSIIContentEnumByPosAddr",
    "EcatSSResetPortsToAuto", "EcatSSScanSlaveCount", "EcatSSHookAutorecovery",
    // worker pass and network scan
    "EcatMasterProcessWorkerTasks", "EcatMasterScanActiveSlaves", "EcatMasterBroadcastInitReset",
    "EcatMasterSetCurrentSlaveCount", "EcatMasterSetValidConfigurationStatus", "EcatMasterSetOfflineState",
    "EcatMasterUpdateLinkState", "EcatMasterCheckBusStatus", "EcatMasterSetRescanTimeout",
    "EcatMasterSetAutoRecoveryTimeout", "EcatMasterScanSlaveCount", "EcatMasterGetNetworkState",
    "EcatMasterCleanScanData", "EcatMasterInitExternalGateway", "EcatMasterStartExternalGateway",
    "EcatMasterStopExternalGateway", "EcatMasterFreeExternalGateway",

    // explicit identification and the active slaves
    "EcatExplicitInitialize", "EcatSlaveExplicitAddIdentifyCmd", "EcatSlaveExplicit_FindSlaveTransitionCommand",
    "EcatSlaveExplicitDestroy", "EcatExplicitDoIndentification", "EcatExplicitDoSlaveIndentification",
    "EcatExplicitMarkTheSlave", "EcatSlaveSetActiveIndexPos", "EcatMasterValidateActiveSlaves",
    "EcatMasterStoreActiveSlaves", "EcatMasterFastValidateActiveSlaves",

    // topology line and hot-connect groups
    "EcatTopologyLineCreate", "EcatTopologyLineCleanup", "EcatTopologyLineDestroy", "EcatTopologyLineUpdate",
    "EcatTopologyPrepareNewLine", "EcatTopologyUpdateLineStatus", "EcatTopologyFillNewDetectedSlaves",
    "EcatTopologyLineCompareLines", "EcatTopologyStoreLineStatus", "EcatSlaveHotConnectGroupCreate",
    "EcatSlaveHotConnectGroupSetMembersCnt", "EcatSlaveHotConnectGroupGetMembersCnt",
    "EcatSlaveHotConnectGroupAddIdentifyCmd", "EcatSlaveHotConnectGroupDestroy", "EcatHotConnectInitialize",
    "EcatHotConnectRunIdentification",

    // slave-to-slave copy
    "EcatS2SAddCopyInfoItem", "EcatS2SAddMappingOutputsVariables", "EcatS2SPostInitSteps", "EcatS2SSetConnection",
    "EcatS2SDeleteConnection", "EcatS2SMapInputsToOutputs", "EcatS2SMapInputsToOutputsCheck",
    "EcatS2SGetS2SConnectedInputs", "EcatS2SGetS2SConnectedOutputs", "EcatS2SGetS2SConnections",

    // statistics, DL status and time
    "EcatMasterGetStatistics", "EcatMasterResetStatistics", "EcatMasterGetDLStatus",
    "EcatMasterGetDLStatusByFixAddress", "EcatMasterGetDLInfo", "EcatMasterGetDLInfoByFixAddress", "EcatMasterGetTime",
    "EcatMasterSetDCUserShiftTime", "EcatMasterGetDCMasterShiftTime", "EcatMasterInitDCReceiveTime",

    // distributed clocks
    "EcatDCSyncDCCheckRequest", "EcatDCSyncSetExtUnitCfg", "EcatDCSyncSetExtSyncState",
    "EcatDCSyncGetExtSyncStateTimeout", "EcatDCSyncGetDCCycleTime",

    // the mailbox engine, its pieces and state, and the master's mailbox task
    "EcatMailBoxCreate", "EactMailBoxSetParams", "EcatMailBoxInit", "EcatMailBoxDestroy",
    "EcatMailBoxSetBootstrapParams", "EcatMailBoxGetNextCommand", "EcatMailBoxParseTelegram",
    "EcatMailboxProcessTimeouts", "EcatMailboxGetStatusBitAddr", "EcatMailboxGetMasterPtr", "EcatMailboxAddCoEObject",
    "EcatMailboxSetError", "EcatMailboxSetState", "EcatMailboxGetState", "EcatMailBoxSetMaxFrameSize",
    "EcatMailBoxSetParentId", "EcatMailBoxPrepareFragmentCommands", "EcatMailBoxPrepareRWFragmentCommands",
    "EcatMailBoxGetFragmentCommands", "EcatMailBoxCheckFragments", "EcatMailBoxDestroyFragmentCmds",
    "EcatMasterProcessMailboxTasks", "EcatMasterIsExitMailboxThread", "EcatMasterProcessMailboxTimeouts",
    "EcatMasterSendMailboxFrame", "EcatMasterCheckMailboxCyclicUpdate", "EcatMasterCheckMailboxEventsByCmd",
    // the external driver module
    "EcatExtDriverModuleAttach",
    // service and client channels
    "EcatChannelCreate", "EcatChannelOpen", "EcatChannelClose", "EcatChannelGetSysId",
    "EcatChannelCheckIncomingConnections", "EcatChannelWaitStateChange", "EcatChannelReceive", "EcatChannelSend",
    "EcatChannelReceiveFullMessage", "EcatChannelSendFullMessage", "EcatServiceChannelAttributesInitDefaults",
    "EcatServiceChannelCreate", "EcatServiceChannelDestroy", "EcatServiceChannelReceive", "EcatServiceChannelSend",
    "EcatServiceChannelCheckClientIsAlive", "EcatServiceChannelGetClientId", "EcatCreateClientChannelContext",
    "EcatClearClientChannelContext", "EcatClientChannelOpen", "EcatClientChannelClose", "EcatClientChannelSend",
    "EcatClientChannelReceive",

    // CoE: the engine, aborts and emergencies, the master's entry
    "EcatMailboxCoECreate", "EcatMailboxCoESetOwner", "EcatMailboxCoEDestroy", "EcatMailBoxCoEAddObject",
    "EcatMailBoxCoEAddInitObject", "EcatMailBoxCoEIsInitObject", "EcatMailboxCoEGetPriority",
    "EcatMailboxCoEGetNextCommand", "EcatMailBoxCoEParseTelegram", "EcatMailboxCoERemoveTimeoutObjects",
    "EcatMailboxCoEProcessTimeoutObjects", "EcatMailboxCoECompleteRemove", "EcatMailboxCoEGetActiveBuffer",
    "EcatMailboxCoEGetIndex", "EcatMailboxCoEGetSubIndex", "EcatMailboxCoEGetCommandTypeName", "EcatCoESetError",
    "EcatCoEMasterDownloadBuild", "EcatCoEMasterUploadBuild", "EcatCoEMasterDownloadParse",
    "EcatCoEMasterUploadParse", "EcatCoEMasterAbortParse", "EcatCoEMasterEmergencyMessageParse",
    "EcatCoEMasterAbortBuild", "EcatCoEMasterAbortAnswerBuild", "EcatMasterAddCoEObject",
    // AoE and SoE: the engines, their init commands, the AoE dictionary driver
    "EcatMailboxAoECreate", "EcatMailboxAoESetOwner", "EcatMailboxAoEDestroy", "EcatMailboxAoECommandAdd",
    "EcatMailboxAoEGetPriority", "EcatMailboxAoEGetNextCommand", "EcatMailBoxAoEParseTelegram",
    "EcatMailboxAoERemoveTimeoutData", "EcatMailboxAoEProcessTimeoutData", "EcatMailBoxAoEAddInitObject",
    "EcatMailBoxAoEIsInitObject", "EcatMailBoxAoEAddInitObjectCallback", "EcatAoESetError", "EcatAoEODDriverInit",
    "EcatMailboxSoECreate", "EcatMailboxSoESetOwner", "EcatMailboxSoEDestroy", "EcatMailboxSoECommandAdd",
    "EcatMailboxSoEGetPriority", "EcatMailboxSoEGetNextCommand", "EcatMailBoxSoEParseTelegram",
    "EcatMailboxSoERemoveTimeoutData", "EcatMailboxSoEProcessTimeoutData", "EcatMailBoxSoEAddInitObject",
    "EcatMailBoxSoEIsInitObject", "EcatMailBoxSoEAddInitObjectCallback", "EcatSoESetError",
    // SDO information, the slave object-dictionary cache, the master's OD calls
    "EcatMailBoxCoEAddSdoODLoadObject", "EcatMailBoxCoEAddSdoODescriptionObject",
    "EcatMailBoxCoEAddSdoOEntryDescriptionObject", "EcatCoEMasterODListBuild", "EcatCoEMasterODescriptionBuild",
    "EcatCoEMasterOEntryDescriptionBuild", "EcatCoEMasterODListParse", "EcatCoEMasterODescriptionParse",
    "EcatCoEMasterOEntryDescriptionParse", "EcatSlaveODCreate", "EcatSlaveODDestroy", "EcatSlaveODGetIndexArr",
    "EcatSlaveODGetObjectDescription", "EcatSlaveODGetObjectEntryDescription", "EcatSlaveOEntryDescCreate",
    "EcatSlaveOEntryDescDestroy", "EcatSlaveODEntryDescriptionsDestroy", "EcatSlaveODescDestroy",
    "EcatSlaveODPrepareCABuffers", "EcatSlaveODGetCAValue", "EcatSlaveODSetCDValue", "CAGetValue", "CASetValue",
    "EcatMasterSlaveODCreate", "EcatMasterSlaveODDestroy", "EcatMasterSlaveODGetIndexes",
    "EcatMasterSlaveODGetObjectDescription", "EcatMasterSlaveODGetObjectEntryDescription",
    "EcatMasterSlaveODPrepareObjectForCA", "EcatMasterSlaveODObjectCAUploadRequest",
    "EcatMasterSlaveODObjectCADownloadRequest", "EcatMasterSlaveODObjectCAGetValue",
    "EcatMasterSlaveODObjectCASetValue",
    // mailbox init commands, requests and the master's other mailbox services
    "EcatMailboxCoEInitCmdCreate", "EcatMailboxEoEInitCmdCreate", "EcatMailboxAoEInitCmdCreate",
    "EcatMailboxSoEInitCmdCreate", "EcatMailboxCoEInitCmdSetParams", "EcatMailboxEoEInitCmdSetParams",
    "EcatMailboxAoEInitCmdSetParams", "EcatMailboxSoEInitCmdSetParams", "EcatMailboxAddCoEInitCmd",
    "EcatMailboxAddEoEInitCmd", "EcatMailboxAddAoEInitCmd", "EcatMailboxAddSoEInitCmd", "EcatMailboxCoECmdDestroy",
    "EcatMailboxEoECmdDestroy", "EcatMailboxAoECmdDestroy", "EcatMailboxSoECmdDestroy",
    "EcatMailboxPrepareTransition", "EcatMailboxAddNextTransitionCmd", "EcatMailboxSetInitCmdState",
    "EcatMailboxGetFailInitCmdState", "EcatMailboxRequestCoERequestCreate", "EcatMailboxRequestSoERequestCreate",
    "EcatMailboxRequestSetTimeout", "EcatMailboxRequestWrite", "EcatMailboxRequestRead", "EcatMailboxRequestWait",
    "EcatMailboxRequestDestroy", "EcatMailboxRequestSoEGetElementFlags", "EcatMailboxRequestSoEGetIDN",
    "EcatMailboxRequestSoEGetErrorCode", "EcatMailboxRequestSoEGetDriveNumber", "EcatMailboxRequestCoEWrite",
    "EcatMailboxRequestSoEWrite", "EcatMailboxRequestCoEWaitRequestComplete",
    "EcatMailboxRequestSoEWaitRequestComplete", "EcatMasterFoEOpen", "EcatMasterFoEClose", "EcatMasterFoEWrite",
    "EcatMasterFoERead", "EcatMasterEoESend", "EcatMasterSlaveVoESetCallBackHandler",
    "EcatMasterSlaveVoEAddWriteData", "EcatMasterAoECommandAdd", "EcatMasterSoECommandAdd",
    "EcatMasterCheckSlaveFeatureByFixAddr", "EcatMasterSetSlaveMailboxBridgeStateByFixAddr",
    "EcatMasterGetSlaveMailboxBridgeStateByFixAddr", "EcatMasterInitSlaveMailBoxBridgeByFixAddr",
    "EcatMasterGetSlaveMailBoxBridgeDataByFixAddr", "EcatMasterStateChangeCallbackAdd",
    "EcatMasterStateChangeCallbackRemove", "EcatMasterGetFailedSlaveInitCmd",
    // FoE: the engine's mailbox face, protocol object and client; VoE
    "EcatMailboxFoECreate", "EcatMailboxFoESetOwner", "EcatMailboxFoECritSecInit", "EcatMailboxFoEGetPriority",
    "EcatMailboxFoEGetNextCommand", "EcatMailBoxFoEParseTelegram", "EcatMailboxFoERemoveTimeoutFrames",
    "EcatMailboxFoEProcessTimeoutFrames", "EcatMailboxFoEStop", "EcatMailboxFoEDestroy", "EcatFoEProtocolOpen",
    "EcatFoEProtocolClose", "EcatFoEProtocolRead", "EcatFoEProtocolWrite", "EcatFoESetError", "EcatFoEClientOpen",
    "EcatFoEClientClose", "EcatFoEClientWrite", "EcatFoEClientRead", "EcatMailboxVoECreate", "EcatMailboxVoESetOwner",
    "EcatMailboxVoEDestroy", "EcatMailboxVoESetCallBackHandler", "EcatMailBoxVoEAddWriteData",
    "EcatMailboxVoEGetPriority", "EcatMailboxVoEGetNextCommand", "EcatMailBoxVoEParseTelegram",
    "EcatMailboxVoECompleteRemove", "EcatMailboxVoERemoveTimeoutData", "EcatMailboxVoEProcessTimeoutData",
    "EcatVoESetError",
    // EoE: the engine, the switch and the tunnel
    "EcatMailboxEoECreate", "EcatMailboxEoESetOwner", "EcatMailboxEoECritSecInit", "EcatMailboxEoEDestroy",
    "EcatMailboxEoEGetPriority", "EcatMailboxEoEGetNextCommand", "EcatMailBoxEoEParseTelegram",
    "EcatMailboxEoERemoveTimeoutFrames", "EcatMailboxEoEProcessTimeoutFrames", "EcatEoeAddEthernetFrame",
    "EcatEoeAddEthernetFragment", "EcatEoERemoveEthernetFrame", "EcatMailBoxEoEAddInitData",
    "EcatMailBoxEoEIsInitData", "EcatEoEFindMACAddress", "EcatEoEAddMacAddress", "EcatEoERemoveMACAddress",
    "EcatEoEGetFrameDestination", "EcatEoESetFrameDestination", "EcatEoEGetFrameNo", "EcatEoESwitchFrame",
    "EcatEoETunnelInit", "EcatEoETunnelUnInit", "EcatEoETunnelDevUp", "EcatEoETunnelDevDown",
    "EcatEoETunnelIsReady", "EcatEoETunnelReceive", "EcatEoETunnelSend",
    // the master server
    "EcatMasterServerCreate", "EcatMasterServerCreateEx", "EcatMasterServerStart", "EcatMasterServerStop",
    "EcatMasterServerDelete", "EcatStopMasterServer", "EcatMasterServerStartTask", "EcatMasterServerSetCmdCallback",
};

// The only C++ names that leave: three client operations as overloads and
// the master server's start.
const char* const kMangled[] = {
    "_Z21EcatRPCCreateMasterMCtPPv",
    "_Z24EcatRPCStartReadInputsMCtPvPPhPt",
    "_Z23EcatRPCDoneReadInputsMCtPv",
    // the master server's start with the argument types in its name
    "_Z21EcatStartMasterServerPPvtjhS_",
    // the sample server's helpers (several overload convenience-layer names)
    "_Z10PrintUsageP8_IO_FILEPKc", "_Z13PrintCommandsP8_IO_FILE", "_Z16print_statisticsP8_IO_FILERK17tagEcatStatistics",
    "_Z18RPCCommandCallbackt", "_Z17GetCurrentTimeStrB5cxx11v", "_Z17QELGetStateStringh", "_Z16QELGetBoolStringb",
    "_Z22QELUpdateConfigurationPvP27CEcatMasterServerParameters", "_Z18QELIsMasterStartedPvtPb",
    "_Z14QELStartMasterPvS_P27CEcatMasterServerParameters", "_Z13QELStopMasterPvP27CEcatMasterServerParameters",
    "_Z16QELConnectMasterPvP27CEcatMasterServerParameters", "_Z19QELDisconnectMasterPvP27CEcatMasterServerParameters",
    "_Z19QELGetMasterVersionPvtPjS0_", "_Z16QELGetStatisticsPvtP17tagEcatStatistics", "_Z18QELResetStatisticsPvt",
    "_Z18QELSSGetSlaveCountPvtPt", "_Z19QELStartProcessTaskPvS_tPKc", "_Z18QELStopProcessTaskPvS_tPKc",
    "_Z23RequestServerDaemonExiti",
};

// Used only by the library's own layers.
const char* const kHidden[] = {
    "EcatMasterCreatorAcquireMaster",
    "EcatMasterCreatorAcquireRelatedMaster",
    "EcatMasterCreatorReleaseMaster",
    // the SRB registry and its wrappers
    "SRBManagerInfoCreate", "SRBManagerInfoDestroy", "SRBManagerInfoRegMaster", "SRBManagerInfoBindResource",
    "SRBMasterInfoCreate", "EcatMasterSRBCreate", "EcatMasterSRBDestroy", "EcatMasterSRBBind",
    // object dictionaries and external gateways
    "EcatUnifiedODOpen", "EcatMasterODInterfaceRegister", "EcatMasterODInterfaceSlaveAdd", "EcatExtDriverCreate",
    "EcatExternalGatewayInit", "EcatMasterCallExtGatewayFunc", "SRBManagerMainProc",
    // hot connect's keeper of the mailbox-state command's skip bit
    "EcatHotConnectSetMailboxStatesSkip",
};

// Gives each test its own fresh set of the names the library defines in its dynamic symbol table.
// All three tests start here and keep no state between them, so they can run alone or in any
// order. A set fits because the checks are lookups by exact name: count() can return only 0 or 1,
// and a name listed more than once still counts as 1. The set carries names alone, so the tests
// can't tell a function from a variable, nor notice a changed signature behind an unmangled C
// name.
std::set<std::string> defined_dynamic_symbols() {
  // The --defined-only option, as nm understands it, leaves out symbols the library merely
  // imports. That matters in both directions. An imported name would otherwise satisfy a check
  // that the library provides it, and imported C++ runtime functions, whose names also start with
  // _Z, would be reported as leaks by the prefix check in the first test. RAVN_MASTER_LIBRARY must
  // be defined when this file is compiled and name the library to inspect; the first test also
  // prints it when the set comes back empty.
  return ravn::test::dynamic_symbols(RAVN_MASTER_LIBRARY, "--defined-only");
}

// Compares the library with the three hand-kept arrays above. kExported and kMangled must be
// present, kHidden must be absent, and any name with the C++ prefix must be one that kMangled
// lists. An unmangled name that stands in none of the arrays raises no failure here, so a new C
// export comes under this test only once it is added to kExported, and a new internal C helper
// only once it is added to kHidden. Moving a function from internal to public means moving its
// entry between the arrays.
TEST(Exports, EveryCNameIsThereAndNothingElseLeaves) {
  // Read once and shared by the loops below, so every check in this test judges the same snapshot
  // of the symbol table.
  const std::set<std::string> names = defined_dynamic_symbols();
  // ASSERT rather than EXPECT, because it leaves the test at once. With an empty set the kHidden
  // loop and the prefix loop would find nothing to object to, while the other two loops would
  // report each of their names as missing. Stopping here turns that flood into one message that
  // points at the real cause, the symbol listing itself.
  ASSERT_FALSE(names.empty()) << "nm found no symbols in " << RAVN_MASTER_LIBRARY;
  // The match is on the whole name, so a longer relative doesn't stand in for a shorter one: if
  // EcatRPCStartClient vanished while EcatRPCStartClientEx stayed, count() would give 0 for the
  // first and the check would fail. EXPECT lets the loop go on, so one run lists all the absent
  // names instead of just the first. A function that loses its C linkage fails here as well, since
  // its mangled name is a different string. The unsigned 1u keeps the comparison with the size
  // type that count() returns free of a signedness mismatch.
  for (const char* name : kExported) EXPECT_EQ(names.count(name), 1u) << name << " is not exported";
  // These helpers have to be named one by one because they are looked up in unmangled form. The
  // prefix check further down recognises only names that begin with _Z, so SRBManagerMainProc, for
  // example, would pass it unnoticed if it became visible. An entry must not stand in kExported at
  // the same time: one check wants a count of 0 and the other a count of 1, so one of them would
  // fail whatever the library does. A misspelt entry passes quietly, as a name that doesn't exist
  // is also absent, so copy the spelling from the definition.
  for (const char* name : kHidden) EXPECT_EQ(names.count(name), 0u) << name << " leaves the library";
  // The first of two uses of kMangled: here its entries are required, and below they are the
  // permitted exceptions. An entry left behind after its function is removed therefore fails
  // instead of lingering as an unused permission. Parameter types are part of a mangled name, so a
  // changed signature shows up too. If the unsigned short of _Z18RPCCommandCallbackt became
  // unsigned int, the name would end in j instead of t. The old spelling would then fail on this
  // line and the new one in the loop below, until the entry is updated.
  for (const char* name : kMangled) EXPECT_EQ(names.count(name), 1u) << name << " is not exported";
  // Copies the array into strings so that the lookup below compares text. A set of the raw const
  // char pointers would order and compare them by address, and a name read from the library would
  // never match an entry of the array. The bounds come from std::begin and std::end, so entries
  // can be added to or taken from kMangled without adjusting a length here.
  const std::set<std::string> mangled(std::begin(kMangled), std::end(kMangled));
  // Runs in the opposite direction to the loops above. They start from the lists and ask the
  // library, which can't reveal a name nobody listed; this one starts from the library's names and
  // asks the list. That is how an unexpected C++ symbol is found without having to be known in
  // advance.
  for (const std::string& name : names) {
    // Names in kMangled are skipped because the next check would reject them: they are real C++
    // symbols and carry the prefix, but they are meant to leave. The exemption is for the exact
    // string, so it covers one overload and not its siblings. Another overload of
    // EcatRPCCreateMasterMC with different parameter types would have a different mangled name and
    // would still be reported.
    if (mangled.count(name) == 0) {
      // Calling rfind with position 0 allows a match only at the start of the string, which makes
      // it a prefix test that doesn't scan the rest of the name. It returns 0 when the name begins
      // with _Z, the mark of a mangled name in the Itanium C++ ABI, and npos otherwise. So
      // _Z18QELResetStatisticsPvt gives 0 and would fail if it weren't listed, EcatMalloc gives
      // npos and passes, and a name with _Z further along also gives npos. The check covers
      // functions, variables and type information alike, since their mangled names share the
      // prefix.
      EXPECT_NE(name.rfind("_Z", 0), 0u) << "C++ symbol " << name << " leaves the library";
    }
  }
}

// The card API's names come from its tables: a new row is checked here too.
TEST(Exports, EveryCardApiFunctionOfTheTablesIsExported) {
  // Fetched again instead of being handed over from the first test, so this test gives the same
  // answer when a filter runs it by itself.
  const std::set<std::string> names = defined_dynamic_symbols();
  // Nothing below could succeed without symbols: each row would be reported as not exported,
  // though the trouble lies in reading the library. The assertion ends the test first. It gives no
  // library path; the matching assertion in the first test does that.
  ASSERT_FALSE(names.empty());
  // Counts the rows visited over all families together, so that the check after the loops can tell
  // a completed comparison from one that had nothing to compare.
  size_t rows = 0;
  // kFamilies is a collection of tables, and each is viewed through a span, which holds a pointer
  // and a length. Taking it by value copies that small view and not the rows behind it. The tables
  // may differ in length, since each span carries its own. A table that is added to kFamilies is
  // picked up without a change here, whereas a table left out of kFamilies isn't examined by this
  // test.
  for (std::span<const ravn::api::Row> family : ravn::api::kFamilies) {
    // Bound by const reference, so no row is copied. An empty family is allowed: its loop body
    // doesn't run and the next family follows.
    for (const ravn::api::Row& row : family) {
      // Stands before the check and counts every visited row, whether its name is found or not.
      // The total therefore says how much was examined, and a failing row doesn't also trigger the
      // check on the count.
      ++rows;
      // Uses the name exactly as the table spells it, with no prefix added, unlike the convenience
      // layer's test below, which puts QEL in front. The lookup is for the unmangled name, so a
      // row whose function is compiled with C++ linkage fails here even though some symbol for it
      // exists. A failure means that the row and the library disagree: the function may not be
      // defined, may not be visible, or may be spelt differently in the table. The loop then goes
      // on, so one run shows all such rows.
      EXPECT_EQ(names.count(row.name), 1u) << row.name << " is not exported";
    }
  }
  // Without this the test would pass if kFamilies were empty or held only empty tables, because
  // the loops would run no checks at all. It asks for one row in total and not one in each family:
  // three families with 0, 0 and 5 rows give a count of 5 and pass, while 0, 0 and 0 fail.
  EXPECT_GT(rows, 0u);
}

// The convenience layer's names come from its table.
TEST(Exports, EveryConvenienceLayerFunctionOfTheTableIsExported) {
  // The same listing as in the other two tests, checked this time against names that the
  // preprocessor assembles from the layer's table.
  const std::set<std::string> names = defined_dynamic_symbols();
  // Ends the test before the loop when the listing yields nothing, so that an unreadable library
  // isn't mistaken for a layer whose functions have all lost their export.
  ASSERT_FALSE(names.empty());
  // The table is included inside the initializer, and the two macros decide what each entry turns
  // into: one string literal and a comma. The # operator makes text of the name argument, and the
  // compiler joins it to the literal before it, so an entry named Foo becomes "QEL" "Foo", which
  // is "QELFoo". The result, params and args of a forwarder are dropped, as only the name matters
  // here. Both macros must yield the comma, or neighbouring literals would merge into one long
  // name. The last comma is harmless, since an initializer list may end with one. The array's
  // length follows the number of entries.
  const char* const layer[] = {
#define QEL_FORWARDER(result, name, params, args) "QEL" #name,
#define QEL_OWN(name) "QEL" #name,
#include "qel/qel_table.def"
  };
  // Looks for the plain C spelling. A table function that lost its C linkage would be missing
  // here, and its mangled name would be reported by the first test unless kMangled listed it. The
  // layer's C++ helpers in kMangled, such as the one behind _Z16QELGetBoolStringb, are matched
  // there by their mangled names; such an entry doesn't satisfy a lookup of the unmangled name
  // here. No count of entries is needed as in the card API test, because standard C++ doesn't
  // allow an array without elements, so the loop has at least one name to check.
  for (const char* name : layer) EXPECT_EQ(names.count(name), 1u) << name << " is not exported";
}

}  // namespace exports_test
}  // namespace
