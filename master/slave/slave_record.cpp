// The slave record: creation, the ENI data it keeps, and its destruction.
#include <cstring>

#include "eni/eni_reader.h"
#include "mailbox/mailbox_internal.h"
#include "mailbox/slave_od_internal.h"
#include "master/master_parts.h"
#include "ravn/master/slave_od.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/esm.h"
#include "ravn/master/identify.h"
#include "ravn/master/osal.h"
#include "ravn/master/topology.h"
#include "slave/slave_internal.h"

namespace {

// Returns a copy with its terminator that the caller frees with EcatFree, or null when memory runs
// out. The text must not be null, since its length is taken first.
char* copy_string(const char* text) {
  const size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(EcatMalloc(static_cast<uint32_t>(length + 1)));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// Frees each descriptor's contents and its handle array before the array that holds them. Both
// arguments are references, so the slave's own pointer and count are reset and a later call finds
// nothing left to free.
void free_pdos(tagEcatSlavePdo*& pdos, uint32_t& count) {
  for (uint32_t i = 0; i < count; ++i) {
    EcatXmlFreeRxTxPdo(&pdos[i].desc);
    EcatFree(pdos[i].handles);
  }
  EcatFree(pdos);
  pdos = nullptr;
  count = 0;
}

// Appends by moving: the descriptor's contents pass to the slave and the caller's copy is emptied,
// so only one side frees them. The result is the new count, 1 for the first PDO. On 0 nothing was
// taken and the caller still owns the descriptor.
uint32_t add_pdo(tagEcatSlavePdo*& pdos, uint32_t& count, tagEcatDescRxTxPdo* desc) {
  // Computed in 64 bits so that neither the increment nor the product wraps before the limit
  // check.
  const uint64_t bytes = (uint64_t{count} + 1) * sizeof(tagEcatSlavePdo);
  if (bytes > UINT32_MAX) return 0;
  // The result goes to a separate pointer, so a failure leaves the old array and its count valid.
  // A success may move the array, so no pointer to a PDO may be kept across an add.
  auto* grown = static_cast<tagEcatSlavePdo*>(EcatRealloc(pdos, static_cast<uint32_t>(bytes)));
  if (grown == nullptr) return 0;
  pdos = grown;
  pdos[count].desc = *desc;
  // Null marks a PDO not yet mapped; EcatSlavePostInit allocates the array, and entry_of skips the
  // PDO until then.
  pdos[count].handles = nullptr;
  *desc = tagEcatDescRxTxPdo{};
  return ++count;
}

uint8_t physics_of(char letter) {
  if (letter == 'Y') return ECAT_SLAVE_PHYSICS_MII;
  if (letter == 'K') return ECAT_SLAVE_PHYSICS_EBUS;
  return ECAT_SLAVE_PHYSICS_NONE;
}

}  // namespace

extern "C" {

// Builds a zeroed record first, so that EcatSlaveDestroy can take it apart at whatever point the
// creation fails. The caller owns the result.
RAVN_EXPORT tagEcatSlave* EcatSlaveCreate(tagEcatMaster* master) {
  auto* slave = static_cast<tagEcatSlave*>(EcatMalloc(sizeof(tagEcatSlave)));
  if (slave == nullptr) return nullptr;
  *slave = tagEcatSlave{};
  slave->master = master;
  // Points into the master, so the master must outlive the slave. Without a master it stays null
  // and EcatSlaveSetError reports nothing.
  slave->error = master != nullptr ? &master->error : nullptr;
  slave->alState = ECAT_STATE_INIT;
  slave->activePosition = ECAT_SLAVE_ABSENT_POSITION;
  slave->lostCount = ECAT_SLAVE_INITIAL_LOST_COUNT;
  slave->stateNotifier = EcatNotifierCreate();
  slave->initCommands = EcatCommandContainerCreate(ECAT_COMMAND_CONTAINER_OWNS);
  const EcatResult unit = EcatSlaveTransitionUnitCreate(slave, &slave->transitionUnit);
  // The three parts are checked together after all were attempted; the destroy call releases those
  // that did succeed.
  if (slave->stateNotifier == nullptr || slave->initCommands == nullptr || ECAT_FAILED(unit)) {
    EcatSlaveDestroy(slave);
    return nullptr;
  }
  return slave;
}

// The slave only borrows the lock: EcatSlaveDestroy does not free it.
RAVN_EXPORT void EcatSlaveCritSecInit(tagEcatSlave* slave, tagEcatCriticalSection* lock) {
  if (slave != nullptr) slave->lock = lock;
}

// Applies the fields whose presence bits are set and returns that mask. The name is copied, while
// the physics string and the driver data are taken from the descriptor, which is why it is not
// const.
RAVN_EXPORT uint32_t EcatSlaveSetParams(tagEcatSlave* slave, tagEcatDescSlave* desc) {
  if (slave == nullptr || desc == nullptr) return 0;
  const uint32_t given = desc->Presence;
  if ((given & ECAT_DESC_SLAVE_NAME) != 0 && desc->Name != nullptr) {
    char* name = copy_string(desc->Name);
    // Without memory the earlier name and its presence bit stay as they were.
    if (name != nullptr) {
      EcatFree(slave->name);
      slave->name = name;
      slave->presence |= ECAT_SLAVE_HAS_NAME;
    }
  }
  if ((given & ECAT_DESC_SLAVE_AUTOINCADDR) != 0) {
    slave->autoIncAddress = desc->AutoIncAddr;
    slave->presence |= ECAT_SLAVE_HAS_AUTOINC;
    // With no physical address given, the auto-increment address doubles as the station address: 5
    // alone gives station 5, but 5 with a physical address of 1001 gives 1001.
    if ((given & ECAT_DESC_SLAVE_PHYSADDR) == 0) {
      slave->stationAddress = desc->AutoIncAddr;
      slave->presence |= ECAT_SLAVE_HAS_STATION;
    }
  }
  if ((given & ECAT_DESC_SLAVE_PHYSADDR) != 0) {
    slave->stationAddress = desc->PhysAddr;
    slave->presence |= ECAT_SLAVE_HAS_STATION;
  }
  const struct {
    uint32_t bit;
    uint32_t value;
  } identity[4] = {{ECAT_DESC_SLAVE_VENDORID, desc->VendorId},
                   {ECAT_DESC_SLAVE_PRODUCTCODE, desc->ProductCode},
                   {ECAT_DESC_SLAVE_REVISIONNO, desc->RevisionNo},
                   {ECAT_DESC_SLAVE_SERIALNO, desc->SerialNo}};
  // The descriptor's bit is stored unchanged in the slave's presence mask, so these four bits must
  // mean the same in both masks.
  for (int i = 0; i < 4; ++i)
    if ((given & identity[i].bit) != 0) {
      slave->identity[i] = identity[i].value;
      slave->presence |= identity[i].bit;
    }
  if ((given & ECAT_DESC_SLAVE_DC) != 0) slave->presence |= ECAT_SLAVE_HAS_DC;
  if ((given & ECAT_DESC_SLAVE_DC_REFERENCECLOCK) != 0) {
    slave->presence |= ECAT_SLAVE_HAS_DC_REFCLOCK;
    // Any value other than 1 is stored as 0.
    slave->referenceClock = desc->DCReferenceClock == 1 ? 1 : 0;
  }
  if ((given & ECAT_DESC_SLAVE_DC_SHIFTTIME) != 0) {
    slave->dcShiftTimeNs = desc->DCShiftTime;
    slave->presence |= ECAT_SLAVE_HAS_DC_SHIFTTIME;
  }
  // Cleared on every call, so ports beyond the end of the string read zero. "YK" makes port 0 MII
  // and port 1 EBUS and leaves the rest at zero.
  std::memset(slave->portPhysics, 0, sizeof slave->portPhysics);
  if (desc->Physics != nullptr) {
    for (uint32_t i = 0; i < ECAT_SLAVE_PORTS && desc->Physics[i] != '\0'; ++i)
      slave->portPhysics[i] = physics_of(desc->Physics[i]);
    // The string is consumed here; clearing the pointer keeps the descriptor's owner from freeing
    // it again.
    EcatFree(desc->Physics);
    desc->Physics = nullptr;
  }
  // Either bit moves the whole driver group. The old strings are freed first, and the descriptor's
  // pointers are cleared below because the slave now owns them.
  if ((given & (ECAT_DESC_SLAVE_DRIVERCONFIGFILE | ECAT_DESC_SLAVE_EXTERNALDRIVERDATA)) != 0) {
    EcatFree(slave->driverName);
    EcatFree(slave->driverConfigurationFile);
    EcatFree(slave->externalDriverData);
    slave->driverName = desc->Driver;
    slave->driverConfigurationFile = desc->DriverConfiguratioFile;
    slave->externalDriverData = desc->ExternalDriverData;
    slave->externalDriverDataLength = desc->ExternalDriverDataLength;
    desc->Driver = nullptr;
    desc->DriverConfiguratioFile = nullptr;
    desc->ExternalDriverData = nullptr;
    desc->ExternalDriverDataLength = 0;
    // Needs the station address settled above, so this block must stay after the address steps.
    slave->gatewayAddress = slave->stationAddress;
  }
  if ((given & ECAT_DESC_SLAVE_HOTPLUG) != 0) {
    slave->hotPlug = desc->HotPlug;
    slave->segment = desc->Segment;
    slave->segmentSubIndex = desc->SegmentSubIndex;
    slave->presence |= ECAT_SLAVE_HAS_HOTPLUG;
  }
  if ((given & ECAT_DESC_SLAVE_ALIAS) != 0) {
    slave->alias = desc->Alias;
    slave->presence |= ECAT_SLAVE_HAS_ALIAS;
  }
  if ((given & ECAT_DESC_SLAVE_IDENTIFICATION) != 0) {
    slave->identificationValue = desc->IdentificationValue;
    slave->identificationAdo = desc->IdentificationAdo;
    slave->presence |= ECAT_SLAVE_HAS_IDENTIFICATION;
  }
  return given;
}

// A range is taken only when all bits of its mask are present, so half a description changes
// nothing. EcatSlavePostInit later lays the PDO entries out inside these ranges.
RAVN_EXPORT void EcatSlaveSetProcessData(tagEcatSlave* slave, const tagEcatDescProcessData* desc) {
  if (slave == nullptr || desc == nullptr) return;
  if ((desc->Presence & ECAT_SLAVE_HAS_OUTPUTS) == ECAT_SLAVE_HAS_OUTPUTS) {
    slave->outputRange = {desc->SendBitStart, desc->SendBitLength};
    slave->presence |= ECAT_SLAVE_HAS_OUTPUTS;
  }
  if ((desc->Presence & ECAT_SLAVE_HAS_INPUTS) == ECAT_SLAVE_HAS_INPUTS) {
    slave->inputRange = {desc->RecvBitStart, desc->RecvBitLength};
    slave->presence |= ECAT_SLAVE_HAS_INPUTS;
  }
}

// Repeated calls return the same array with its settings kept. The slave owns it.
RAVN_EXPORT tagEcatDescSyncMgrSettings* EcatSlaveAllocSyncManagers(tagEcatSlave* slave) {
  if (slave == nullptr) return nullptr;
  if (slave->syncManagers == nullptr) {
    constexpr uint32_t bytes = ECAT_SLAVE_SYNC_MANAGERS * sizeof(tagEcatDescSyncMgrSettings);
    slave->syncManagers = static_cast<tagEcatDescSyncMgrSettings*>(EcatMalloc(bytes));
    // Zeroed so that each slot starts disabled and with a null PDO list, which the setter and
    // EcatSlaveFreePdo pass to EcatFree.
    if (slave->syncManagers != nullptr) std::memset(slave->syncManagers, 0, bytes);
  }
  return slave->syncManagers;
}

// The slave takes over the PDO list, and the caller's copy is cleared. The array must have been
// allocated by EcatSlaveAllocSyncManagers; otherwise the call does nothing and the list stays with
// the caller.
RAVN_EXPORT void EcatSlaveSetSyncManagerSettings(tagEcatSlave* slave, uint32_t number,
                                                 tagEcatDescSyncMgrSettings* settings) {
  if (slave == nullptr || settings == nullptr || number >= ECAT_SLAVE_SYNC_MANAGERS) return;
  if (slave->syncManagers == nullptr) return;
  EcatFree(slave->syncManagers[number].Pdos);
  slave->syncManagers[number] = *settings;
  settings->Pdos = nullptr;
  settings->PdoCount = 0;
}

RAVN_EXPORT uint32_t EcatSlaveAddRxPdo(tagEcatSlave* slave, tagEcatDescRxTxPdo* pdo) {
  if (slave == nullptr || pdo == nullptr) return 0;
  return add_pdo(slave->rxPdos, slave->rxPdoCount, pdo);
}

RAVN_EXPORT uint32_t EcatSlaveAddTxPdo(tagEcatSlave* slave, tagEcatDescRxTxPdo* pdo) {
  if (slave == nullptr || pdo == nullptr) return 0;
  return add_pdo(slave->txPdos, slave->txPdoCount, pdo);
}

// Stamps the id on the init commands and the mailbox present at this moment; commands added later
// are not reached.
RAVN_EXPORT EcatResult EcatSlaveSetCmdIds(tagEcatSlave* slave, uint16_t id, tagEcatMaster* master) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->initCommands != nullptr)
    for (uint16_t i = 0; i < slave->initCommands->count; ++i) slave->initCommands->commands[i]->owner = id;
  if (slave->mailbox != nullptr) {
    // A mailbox that already has a master is not initialised again, so a repeated call only
    // changes its id.
    if (ravn::mailbox_master(slave->mailbox) == nullptr) EcatMailBoxInit(slave->mailbox, master, slave, id);
    EcatMailBoxSetParentId(slave->mailbox, id);
  }
  return ECAT_S_OK;
}

// Leaves null pointers and zero counts behind, so EcatSlaveDestroy may run it again after an
// earlier call.
RAVN_EXPORT void EcatSlaveFreePdo(tagEcatSlave* slave) {
  if (slave == nullptr) return;
  if (slave->syncManagers != nullptr)
    for (uint32_t i = 0; i < ECAT_SLAVE_SYNC_MANAGERS; ++i) EcatFree(slave->syncManagers[i].Pdos);
  EcatFree(slave->syncManagers);
  slave->syncManagers = nullptr;
  free_pdos(slave->rxPdos, slave->rxPdoCount);
  free_pdos(slave->txPdos, slave->txPdoCount);
}

// Also serves a record that EcatSlaveCreate could not finish, so parts may be null here.
RAVN_EXPORT void EcatSlaveDestroy(tagEcatSlave* slave) {
  if (slave == nullptr) return;
  EcatCommandContainerDestroy(slave->initCommands);
  EcatFree(slave->name);
  EcatFree(slave->nameBuffer);
  // The master's stop ended its mailbox task, which confirmed every request
  // then queued; one still there ends before its cache goes.
  tagEcatCoE* engine = ravn::mailbox_coe(slave->mailbox);
  for (uint32_t i = 0; i < slave->objectDictionaryCount; ++i) {
    // Works through the mailbox's engine, so the loop must run before the mailbox is destroyed
    // below.
    ravn::od::end_waiting(engine, slave->objectDictionaries[i]);
    EcatSlaveODDestroy(slave->objectDictionaries[i], 1);
  }
  EcatFree(slave->objectDictionaries);
  EcatMailBoxDestroy(slave->mailbox);
  EcatSlaveTransitionUnitDestroy(slave->transitionUnit);
  if (slave->stateNotifier != nullptr) {
    EcatNotifierRemoveAll(slave->stateNotifier);
    EcatNotifierFree(slave->stateNotifier);
  }
  EcatSlaveFreePdo(slave);
  EcatSlaveHotConnectGroupDestroy(slave->hotConnectGroup);
  EcatSlaveExplicitDestroy(slave->explicitId);
  EcatFree(slave->driverName);
  EcatFree(slave->driverConfigurationFile);
  EcatFree(slave->externalDriverData);
  EcatFree(slave);
}

// Resets link data and the requested state but keeps configuration and mailbox. The lock covers
// only the link fields.
RAVN_EXPORT void EcatSlaveClean(tagEcatSlave* slave) {
  if (slave == nullptr) return;
  {
    ravn::slave::Lock lock(slave);
    slave->dlStatus = 0x0003;
    slave->dlInfo[0] = 0;
    slave->dlInfo[1] = 0;
  }
  // INIT is not zero, so EcatSlaveGetReqStateEx now answers INIT for this slave instead of falling
  // back to the master's request.
  slave->requestedState = ECAT_STATE_INIT;
}

}  // extern "C"
