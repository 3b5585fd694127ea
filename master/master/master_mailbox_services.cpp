// The master's mailbox services: the entries through which the API queues
// work on a slave's mailbox protocol engines.
#include "mailbox/mailbox_internal.h"
#include "master/master_parts.h"
#include "od/od_internal.h"
#include "ravn/master/coe.h"
#include "ravn/master/error.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"

extern "C" {

RAVN_EXPORT EcatResult EcatMasterAddCoEObject(tagEcatMaster* master, tagEcatCoEObject* request) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  const uint16_t number = request->slave;
  if (number >= master->slaveCount || master->slaves == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  tagEcatSlave* slave = master->slaves[number];
  if (slave == nullptr || slave->mailbox == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
  tagEcatCoE* engine = ravn::mailbox_coe(slave->mailbox);
  if (engine == nullptr) return ECAT_E_COE_NOT_SUPPORTED;
  ravn::mailbox::SlavesLock lock(master);
  // In the same hold as the queueing: a stop that comes later still finds
  // the object and confirms it.
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  if (EcatMailboxGetState(slave->mailbox) != ECAT_MAILBOX_STATE_OPEN) return ECAT_E_INVALID_SLAVE_STATE;
  return EcatSyncMailBoxCoEAddObject(engine, request);
}

}  // extern "C"

// ---- FoE, EoE, VoE, AoE, SoE, the bridge, callbacks and failed init commands ----

namespace {

using ravn::mailbox::EngineSlot;

constexpr uint16_t kMacLength = 6;

// A slave by its number: nullptr when the number is not below the count.
tagEcatSlave* numbered(tagEcatMaster* master, uint16_t number) {
  if (number >= master->slaveCount || master->slaves == nullptr) return nullptr;
  return master->slaves[number];
}

void* engine_of(const tagEcatSlave* slave, EngineSlot slot) {
  return slave->mailbox != nullptr ? slave->mailbox->engines[slot] : nullptr;
}

bool open_mailbox(const tagEcatSlave* slave) {
  return EcatMailboxGetState(slave->mailbox) == ECAT_MAILBOX_STATE_OPEN;
}

// The slave whose fixed address matches, in list order.
tagEcatSlave* by_fixed_address(tagEcatMaster* master, uint16_t address) {
  if (master->slaves == nullptr) return nullptr;
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i] != nullptr && master->slaves[i]->stationAddress == address) return master->slaves[i];
  return nullptr;
}

// The FoE entries share their first guards: 0x800A, 0x8032.
EcatResult foe_slave(tagEcatMaster* master, uint16_t number, tagEcatSlave** slave) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  *slave = numbered(master, number);
  if (*slave == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  if (engine_of(*slave, ravn::mailbox::kSlotFoE) == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
  return ECAT_S_OK;
}

// The bridge at a fixed address: 0 is the master's own dictionary.
template <class Master, class Slave>
EcatResult bridge(tagEcatMaster* master, uint16_t address, Master&& toMaster, Slave&& toSlave) {
  if (address == 0) return toMaster();
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlave* slave = nullptr;
  const EcatResult found = EcatMasterGetSlaveByFixAddr(master, address, &slave);
  if (found != ECAT_S_OK || slave == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  return toSlave(slave);
}

// Callbacks and failed init commands: 0x8002 number, 0x800A record.
EcatResult listed_slave(tagEcatMaster* master, uint16_t number, tagEcatSlave** slave) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (number >= master->slaveCount || master->slaves == nullptr) return ECAT_E_INVALIDARG;
  *slave = master->slaves[number];
  return *slave != nullptr ? ECAT_S_OK : ECAT_E_INVALID_SLAVE_INDEX;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatMasterFoEOpen(tagEcatMaster* master, uint16_t number, const char* name, uint32_t password,
                                         uint16_t access) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlave* slave = numbered(master, number);
  if (slave == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  void* engine = nullptr;
  {
    ravn::mailbox::SlavesLock lock(master);
    engine = engine_of(slave, ravn::mailbox::kSlotFoE);
    if (engine == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
    if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
    if (!open_mailbox(slave)) return ECAT_E_INVALID_SLAVE_STATE;
  }
  // The client takes the locks it needs itself.
  return EcatFoEClientOpen(engine, name, password, access);
}

RAVN_EXPORT EcatResult EcatMasterFoEClose(tagEcatMaster* master, uint16_t number) {
  tagEcatSlave* slave = nullptr;
  const EcatResult r = foe_slave(master, number, &slave);
  if (r != ECAT_S_OK) return r;
  return EcatFoEClientClose(engine_of(slave, ravn::mailbox::kSlotFoE));
}

RAVN_EXPORT EcatResult EcatMasterFoEWrite(tagEcatMaster* master, uint16_t number, uint8_t* data, uint32_t* size) {
  tagEcatSlave* slave = nullptr;
  const EcatResult r = foe_slave(master, number, &slave);
  if (r != ECAT_S_OK) return r;
  if (data == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  if (!open_mailbox(slave)) return ECAT_E_INVALID_SLAVE_STATE;
  return EcatFoEClientWrite(engine_of(slave, ravn::mailbox::kSlotFoE), data, size);
}

RAVN_EXPORT EcatResult EcatMasterFoERead(tagEcatMaster* master, uint16_t number, uint8_t* data, uint32_t* size) {
  tagEcatSlave* slave = nullptr;
  const EcatResult r = foe_slave(master, number, &slave);
  if (r != ECAT_S_OK) return r;
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  if (!open_mailbox(slave)) return ECAT_E_INVALID_SLAVE_STATE;
  return EcatFoEClientRead(engine_of(slave, ravn::mailbox::kSlotFoE), data, size);
}

RAVN_EXPORT EcatResult EcatMasterEoESend(tagEcatMaster* master, uint16_t length, const uint8_t* frame) {
  if (master == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  if (master->slaveCount == 0 || master->slaves == nullptr) return ECAT_E_FAIL;
  // The destination address is read from the frame.
  if (length < kMacLength) return ECAT_E_INVALIDARG;
  ravn::mailbox::SlavesLock lock(master);
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  bool broadcast = true;
  for (uint16_t i = 0; i < kMacLength; ++i) broadcast = broadcast && frame[i] == 0xFF;
  bool any = false;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* slave = master->slaves[i];
    void* engine = slave != nullptr ? engine_of(slave, ravn::mailbox::kSlotEoE) : nullptr;
    if (engine == nullptr || !open_mailbox(slave)) continue;
    any = true;
    if (broadcast) continue;
    const uint8_t entry = EcatEoEFindMACAddress(engine, frame);
    if (entry != 255) return EcatEoeAddEthernetFrame(engine, 0, length, frame, entry);
  }
  if (!any) return ECAT_E_FAIL;
  // Broadcast, or an address no slave knows: every EoE slave gets it.
  EcatResult last = ECAT_S_OK;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* slave = master->slaves[i];
    void* engine = slave != nullptr ? engine_of(slave, ravn::mailbox::kSlotEoE) : nullptr;
    if (engine == nullptr || !open_mailbox(slave)) continue;
    const EcatResult r = EcatEoeAddEthernetFrame(engine, 0, length, frame, 0);
    if (r != ECAT_S_OK) last = r;
  }
  return last;
}

RAVN_EXPORT EcatResult EcatMasterSlaveVoESetCallBackHandler(tagEcatMaster* master, uint16_t fixedAddress,
                                                            void* handler) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlave* slave = by_fixed_address(master, fixedAddress);
  if (slave == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  if ((master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED) == 0) return ECAT_E_NOT_CONFIGURED;
  return EcatSlaveMailboxVoESetCallBackHandler(slave, handler);
}

RAVN_EXPORT EcatResult EcatMasterSlaveVoEAddWriteData(tagEcatMaster* master, uint16_t fixedAddress, uint32_t a,
                                                      uint16_t b, uint64_t c, uint16_t length, const uint8_t* data,
                                                      int32_t timeoutMs) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlave* slave = by_fixed_address(master, fixedAddress);
  if (slave == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  if (slave->mailbox == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
  if (ravn::mailbox_voe(slave->mailbox) == nullptr) return ECAT_E_VOE_NOT_SUPPORTED;
  ravn::mailbox::SlavesLock lock(master);
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  return EcatSlaveMailboxVoEAddWriteData(slave, a, b, c, length, data, timeoutMs);
}

RAVN_EXPORT EcatResult EcatMasterAoECommandAdd(tagEcatMaster* master, uint16_t number, void* command) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlave* slave = numbered(master, number);
  if (slave == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  if (slave->mailbox == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
  void* engine = engine_of(slave, ravn::mailbox::kSlotAoE);
  if (engine == nullptr) return ECAT_E_AOE_NOT_SUPPORTED;
  if (!open_mailbox(slave)) return ECAT_E_INVALID_SLAVE_STATE;
  // The record starts with the target and source net id pointers.
  struct NetIds {
    void* target;
    uint16_t targetPort;
    void* source;
  };
  const auto* ids = static_cast<const NetIds*>(command);
  if (ids == nullptr || ids->target == nullptr || ids->source == nullptr) return ECAT_E_INVALIDPOINTER;
  ravn::mailbox::SlavesLock lock(master);
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  return EcatMailboxAoECommandAdd(engine, command);
}

RAVN_EXPORT EcatResult EcatMasterSoECommandAdd(tagEcatMaster* master, uint16_t number,
                                               tagEcatMbxSyncRequest* command) {
  if (master == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  if (number >= master->slaveCount || master->slaves == nullptr) return ECAT_E_INVALIDARG;
  tagEcatSlave* slave = master->slaves[number];
  if (slave == nullptr) return ECAT_E_FAIL;
  if (slave->mailbox == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
  auto* engine = static_cast<tagEcatSoE*>(engine_of(slave, ravn::mailbox::kSlotSoE));
  if (engine == nullptr) return ECAT_E_SOE_NOT_SUPPORTED;
  ravn::mailbox::SlavesLock lock(master);
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  return EcatSyncMailBoxSoECommandAdd(engine, command);
}

RAVN_EXPORT EcatResult EcatMasterCheckSlaveFeatureByFixAddr(tagEcatMaster* master, uint16_t address,
                                                            uint16_t feature, uint8_t* out) {
  return bridge(
      master, address, [&] { return EcatMasterODInterfaceCheckFeature(master, 0, feature, out); },
      [&](tagEcatSlave* slave) -> EcatResult {
        if (feature != 1) return ECAT_E_INVALIDARG;
        if (out == nullptr) return ECAT_E_INVALIDPOINTER;
        *out = slave->mailbox != nullptr ? 1 : 0;
        return ECAT_S_OK;
      });
}

RAVN_EXPORT EcatResult EcatMasterSetSlaveMailboxBridgeStateByFixAddr(tagEcatMaster* master, uint16_t address,
                                                                     uint16_t state) {
  return bridge(
      master, address, [&] { return EcatMasterODInterfaceSetBridgeState(master, 0, state); },
      [](tagEcatSlave* slave) { return EcatSlaveSetMailboxBridgeState(slave); });
}

RAVN_EXPORT EcatResult EcatMasterGetSlaveMailboxBridgeStateByFixAddr(tagEcatMaster* master, uint16_t address,
                                                                     uint8_t* out) {
  return bridge(
      master, address, [&] { return EcatMasterODInterfaceGetBridgeState(master, 0, out); },
      [](tagEcatSlave* slave) { return EcatSlaveGetMailboxBridgeState(slave); });
}

RAVN_EXPORT EcatResult EcatMasterInitSlaveMailBoxBridgeByFixAddr(tagEcatMaster* master, uint16_t address,
                                                                 uint8_t* data, uint16_t length, uint8_t flag) {
  return bridge(
      master, address, [&] { return EcatMasterODInterfaceInitBridge(master, 0, data, length, flag); },
      [](tagEcatSlave* slave) { return EcatSlaveInitMailBoxBridge(slave); });
}

RAVN_EXPORT EcatResult EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(tagEcatMaster* master, uint16_t address,
                                                                    uint16_t item, uint8_t* data, uint8_t* length) {
  return bridge(
      master, address, [&] { return EcatMasterODInterfaceGetBridgeData(master, 0, item, data, length); },
      [](tagEcatSlave* slave) { return EcatSlaveGetMailBoxBridgeData(slave); });
}

RAVN_EXPORT EcatResult EcatMasterStateChangeCallbackAdd(tagEcatMaster* master, uint16_t number,
                                                        EcatNotifierCallback callback, void* context,
                                                        uint16_t priority) {
  tagEcatSlave* slave = nullptr;
  const EcatResult r = listed_slave(master, number, &slave);
  if (r != ECAT_S_OK) return r;
  return EcatSlaveStateChangeNotifierAdd(slave, callback, context, priority);
}

RAVN_EXPORT EcatResult EcatMasterStateChangeCallbackRemove(tagEcatMaster* master, uint16_t number,
                                                           EcatNotifierCallback callback, void* context) {
  tagEcatSlave* slave = nullptr;
  const EcatResult r = listed_slave(master, number, &slave);
  if (r != ECAT_S_OK) return r;
  return EcatSlaveStateChangeNotifierRemove(slave, callback, context);
}

RAVN_EXPORT EcatResult EcatMasterGetFailedSlaveInitCmd(tagEcatMaster* master, uint16_t number, uint8_t mode,
                                                       uint16_t* values) {
  tagEcatSlave* slave = nullptr;
  const EcatResult r = listed_slave(master, number, &slave);
  if (r != ECAT_S_OK) return r;
  if (values == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSlaveGetFailInitCmdState(slave, mode, &values[0], &values[1], &values[2], &values[3]);
}

}  // extern "C"
