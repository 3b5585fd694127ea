// The master record: creation with its nine locks and embedded parts,
// clearing a configuration, and destruction.
#include <cstring>

#include "dc/dc_internal.h"
#include "engine/command_internal.h"
#include "engine/s2s_internal.h"
#include "mailbox/requests_internal.h"
#include "master/master_internal.h"
#include "master/master_parts.h"
#include "ravn/master/master_start.h"
#include "ravn/master/command.h"
#include "ravn/master/esm.h"
#include "ravn/master/frame.h"
#include "ravn/master/pi_table.h"
#include "ravn/master/slave.h"
#include "ravn/master/storage.h"
#include "ravn/master/users.h"
#include "topology/topology_internal.h"

namespace {

using ravn::master::destroy_all;
using ravn::command::release;

// Builds, empties and tears down the tagEcatMaster record that the rest of the master works on.
// EcatMasterCreate makes the locks and the error store first, then the parts in a fixed order, and
// a failure undoes what was reached. master_clear stops the threads and frees the loaded
// configuration under several locks but keeps the parts, so the record can be configured again.
// EcatMasterDestroy runs stop, disconnect and clear before it destroys the parts and, after them,
// the locks.
constexpr uint8_t kDefaultDestination[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void delete_locks(tagEcatMaster* master) {
  // Null entries are skipped because create_locks may have stopped partway. The pointers are reset
  // so that a repeated call finds nothing left to delete.
  for (tagEcatCriticalSection*& lock : master->locks) {
    if (lock != nullptr) EcatDeleteCriticalSection(lock);
    lock = nullptr;
  }
  if (master->lifecycleLock != nullptr) EcatDeleteCriticalSection(master->lifecycleLock);
  master->lifecycleLock = nullptr;
}

bool create_locks(tagEcatMaster* master) {
  for (uint32_t i = 0; i < ECAT_MASTER_LOCK_COUNT; ++i) {
    EcatInitializeCriticalSection(&master->locks[i], ravn::master::kLockNames[i]);
    // Returning at the first failure leaves the later entries null from the zeroed record, which
    // is what delete_locks relies on.
    if (master->locks[i] == nullptr) return false;
  }
  // Entering and leaving the master lock do nothing; the real serialisation
  // with the worker is ECAT_MASTER_LOCK_EX.
  EcatIgnoreCriticalSection(master->locks[ECAT_MASTER_LOCK], 1);
  EcatInitializeCriticalSection(&master->lifecycleLock, "ECAT_MASTER_LIFECYCLE");
  return master->lifecycleLock != nullptr;
}

void release_objects(tagEcatMaster* master) {
  // The object is assigned only after EcatMasterCreate has returned, so a record can reach this
  // point without one.
  if (master->object != nullptr)
    ravn::object_call_first<ECAT_CB_STORAGE_REMOVE_ALL>(master->object, static_cast<void*>(master->object),
                                                        static_cast<uint32_t>(ECAT_STORAGE_KIND_PI_VARIABLE));
}

// The parts made after the locks and the error store, in creation order; a
// failed creation undoes the ones made so far, last first.
enum Made : uint32_t {
  kMadeNone,
  kMadeProcessImage,
  kMadeScheduler,
  kMadeDc,
  kMadeTopology,
  kMadeVariables,
  kMadeStateMachine,
  kMadeNotifier
};

// Each test covers its own step and every later one. With made at kMadeDc, the DC part, the
// scheduler and the process image go in that order, followed by the tunnel, the error store and
// the locks. A new part needs its place in the enum, here and in make_parts alike.
void unmake(tagEcatMaster* master, uint32_t made) {
  if (made >= kMadeNotifier) EcatNotifierFree(master->notifier);
  if (made >= kMadeStateMachine) EcatStateMachineDestroy(master->stateMachine);
  if (made >= kMadeVariables) EcatPiDestroy(master->variables);
  if (made >= kMadeTopology) EcatTopologyLineDestroy(master->topology);
  if (made >= kMadeDc) EcatDCSyncDestroy(master->dc);
  if (made >= kMadeScheduler) EcatSendSchedulerDestroy(&master->sendScheduler);
  if (made >= kMadeProcessImage) EcatProcessImageDestroy(&master->processImage);
  EcatEoETunnelUnInit(&master->eoeTunnel);
  EcatErrorDestroy(&master->error);
  delete_locks(master);
}

uint32_t make_parts(tagEcatMaster* master) {
  uint32_t made = kMadeNone;
  if (EcatProcessImageCreate(&master->processImage) != ECAT_S_OK) return made;
  made = kMadeProcessImage;
  if (EcatSendSchedulerCreate(&master->sendScheduler) != ECAT_S_OK) return made;
  made = kMadeScheduler;
  // This step has no value of its own in the enum, so a failure reports kMadeScheduler, the last
  // part that unmake has to destroy.
  if (ECAT_FAILED(EcatAoEODDriverInit(master))) return made;
  if (EcatDCSyncCreate(master, &master->dc) != ECAT_S_OK) return made;
  made = kMadeDc;
  if (EcatTopologyLineCreate(master, &master->topology) != ECAT_S_OK) return made;
  made = kMadeTopology;
  if ((master->variables = EcatPiCreate()) == nullptr) return made;
  made = kMadeVariables;
  if (EcatStateMachineCreate(master, &master->stateMachine) != ECAT_S_OK) return made;
  made = kMadeStateMachine;
  if ((master->notifier = EcatNotifierCreate()) == nullptr) return made;
  return kMadeNotifier;
}

template <class T>
void free_buffer(T*& buffer) {
  EcatFree(buffer);
  buffer = nullptr;
}

void free_variables(tagEcatMasterVarList& list) {
  EcatFree(list.ranges);
  list = tagEcatMasterVarList{};
}

void release_commands(tagEcatCommand**& commands, uint32_t count) {
  // Runs from the last command to the first, then frees the array and nulls the caller's pointer.
  // The count comes by value, so the caller has to reset its own.
  for (uint32_t i = count; i > 0; --i) release(commands[i - 1]);
  free_buffer(commands);
}

// Everything step 3 of clearing frees: the configuration and the buffers
// built from it.
void free_configuration(tagEcatMaster* master, bool keepTrace) {
  EcatMasterFreeExternalGateway(master);
  EcatMasterDelCmds(master);
  EcatMasterDelSlaves(master);
  release_commands(master->diagnosticCommands, master->diagnosticCommandCount);
  master->diagnosticCommandCount = 0;
  release_commands(master->recoveryReadCommands, master->recoveryCommandCount);
  release_commands(master->recoveryWriteCommands, master->recoveryCommandCount);
  release_commands(master->recoverySendList, master->recoveryCommandCount);
  // The three recovery arrays share this count, so it may drop to 0 only after the last of them is
  // released. Resetting it earlier would free the later arrays without releasing their commands.
  master->recoveryCommandCount = 0;
  free_buffer(master->recoverySlaveStates);
  free_buffer(master->recoverySlaveResults);
  ravn::free_recovery_buffers(master);
  free_buffer(master->activeSlaves);
  free_buffer(master->activeSlaveIndexes);
  master->activeSlaveCount = 0;
  EcatMasterDelFrames(master);
  EcatMasterDelUsers(master);
  EcatProcessImageDeleteProcessImage(&master->processImage);
  free_buffer(master->eniName);
  if (!keepTrace) EcatErrorClear(&master->error);
  free_buffer(master->eepromControlSaved);
  free_buffer(master->eepromValuesWritten);
  master->eepromControlCount = 0;
  constexpr uint32_t kMbxStates = ECAT_MASTER_PARAM_MBXSTATES_START | ECAT_MASTER_PARAM_MBXSTATES_COUNT;
  // Both bits have to be set for the comparison to hold; one of them alone leaves the flags as
  // they are here.
  if ((master->paramFlags & kMbxStates) == kMbxStates) master->paramFlags = 0;
  // The map goes whatever the flags say, so nothing built for them is lost.
  free_buffer(master->mbxStatesBitToSlave);
  free_buffer(master->mbxStatesCommands);
  master->mbxStatesCommandCount = 0;
  free_buffer(master->mbxStatesBits);
  // Sized to the loaded mailboxes: a later configuration sizes it anew.
  free_buffer(master->mailboxCommands);
  master->mailboxCommandCapacity = 0;
  free_variables(master->inputVariables);
  free_variables(master->outputVariables);
  ravn::s2s_free(master);
  ravn::hot_connect::release_command(master);
  EcatMasterCleanScanData(master);
  if (master->configCache != nullptr) ravn::loader_drop_cache(master);
}

}  // namespace

extern "C" {

RAVN_EXPORT tagEcatMaster* EcatMasterCreate(tagEcatMaster* record) {
  tagEcatMaster* master = record;
  if (master == nullptr) {
    master = static_cast<tagEcatMaster*>(EcatMalloc(sizeof(tagEcatMaster)));
    if (master == nullptr) return nullptr;
  }
  // The undo path depends on this zeroing: delete_locks tells made locks from unmade ones by null.
  // It also wipes memory supplied by the caller, so the ownership flag is set after it.
  std::memset(master, 0, sizeof(*master));
  master->allocatedByCreate = record == nullptr ? 1 : 0;
  uint32_t made = kMadeNone;
  // The error store is created only when all locks exist. If either fails, made stays kMadeNone
  // and unmake skips the numbered parts.
  bool ok = create_locks(master) && EcatErrorCreate(&master->error) == ECAT_S_OK;
  if (ok) {
    // Result ignored: this system has no Ethernet device for the tunnel.
    EcatEoETunnelInit(&master->eoeTunnel, master);
    std::memcpy(master->destinationMac, kDefaultDestination, sizeof(kDefaultDestination));
    master->etherType = ECAT_MASTER_ETHERTYPE;
    master->masterState = ECAT_STATE_INIT;
    master->requestedState = ECAT_STATE_INIT;
    std::strncpy(master->configName, ECAT_MASTER_DEFAULT_CONFIG_NAME, sizeof(master->configName) - 1);
    made = make_parts(master);
    ok = made == kMadeNotifier;
  }
  if (ok) return master;
  unmake(master, made);
  // Memory passed in by the caller is left to the caller, on failure here as well as in
  // EcatMasterDestroy.
  if (record == nullptr) EcatFree(master);
  return nullptr;
}

RAVN_EXPORT void EcatMasterDestroy(tagEcatMaster* master) {
  if (master == nullptr) return;
  // The threads must be gone before anything they use is freed. EcatMasterDisconnect also refuses
  // a master that still counts as started, so the stop has to come before it.
  EcatMasterStop(master);
  ravn::mailbox::orphan_requests(master);
  EcatEoETunnelUnInit(&master->eoeTunnel);
  EcatMasterDisconnect(master);
  // Clearing needs the scheduler, the DC part, the error store and the variables, so it runs while
  // they all still exist.
  EcatMasterClear(master);
  EcatSendSchedulerDestroy(&master->sendScheduler);
  EcatErrorDestroy(&master->error);
  EcatProcessImageDestroy(&master->processImage);
  EcatDCSyncDestroy(master->dc);
  EcatTopologyLineDestroy(master->topology);
  EcatCommandDestroy(master->readSlaveCountCommand);  // kept from the first slave-count scan
  master->readSlaveCountCommand = nullptr;
  release_objects(master);
  EcatPiDestroy(master->variables);
  EcatStateMachineDestroy(master->stateMachine);
  EcatNotifierRemoveAll(master->notifier);
  EcatNotifierFree(master->notifier);
  // Stop, disconnect and clear above take these locks, so they are deleted after every other part.
  delete_locks(master);
  if (master->allocatedByCreate) EcatFree(master);
}

RAVN_EXPORT EcatResult EcatMasterClear(tagEcatMaster* master) { return ravn::master_clear(master, false); }

}  // extern "C"

namespace ravn {

EcatResult master_clear(tagEcatMaster* master, bool keepTrace) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  master->masterState = ECAT_STATE_INIT;
  // Stopped before the guards below are taken: a thread waiting for one of those locks could never
  // be joined. The result is not used, because a master that is not connected may be cleared too.
  EcatMasterStop(master);
  {
    // The guards are released in reverse order at the end of this block, after the send queues
    // have been left. Code that needs several of these locks must take them in the same order, or
    // two threads can block each other.
    ravn::master::LockGuard mailbox(master, ECAT_MAILBOX_PROCESSING);
    ravn::master::LockGuard scanner(master, ECAT_SEGMENT_SCANNER);
    // The scan sends its identification frames holding ECAT_DIAGNOSTICS, and
    // the scan data freed here is taken under it: it comes before the queues.
    ravn::master::LockGuard diagnostics(master, ECAT_DIAGNOSTICS);
    ravn::send_queues_enter(&master->sendScheduler);
    free_configuration(master, keepTrace);
    ravn::send_queues_leave(&master->sendScheduler);
  }
  EcatSendSchedulerCleanData(&master->sendScheduler);
  master->dcReferenceClock = 0;
  master->watchdogEnabled = 0;
  master->watchdogFired = 0;
  EcatDCSyncHookClean(master->dc);
  // This drops ECAT_MASTER_PARAM_CONFIGURED with the other flags, so a start answers
  // kNotConfigured until the flag is set again.
  master->paramFlags = 0;
  release_objects(master);
  EcatPiHookClean(master->variables);
  free_buffer(master->crcText);
  master->crcTextLength = 0;
  master->cyclicTaskCount = 0;
  return ECAT_S_OK;
}

}  // namespace ravn

