// The master's mailbox services: the entries through which the API queues
// work on a slave's mailbox protocol engines.
#include "mailbox/coe_internal.h"
#include "mailbox/foe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "mailbox/slave_od_internal.h"
#include "master/master_parts.h"
#include "od/od_internal.h"
#include "ravn/master/coe.h"
#include "ravn/master/api_master.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/params.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"
#include "ravn/master/slave_od.h"

extern "C" {

// Queues the caller's record on the CoE engine of the slave named in it and returns without
// waiting for the answer. The record and the buffers it points to must therefore live until the
// object is confirmed or withdrawn; queue_and_wait below does both for the blocking calls.
RAVN_EXPORT EcatResult EcatMasterAddCoEObject(tagEcatMaster* master, tagEcatCoEObject* request) {
  if (master == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  // An early refusal without the lock. It does not replace the second check below, as a stop may
  // begin between the two.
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
  // While init commands run (the slave in PREOP or on its way up) the object
  // waits on its ring, within its time-out, until the mailbox opens: a
  // caller who saw PREOP is not refused for work it cannot see.
  const uint8_t state = EcatMailboxGetState(slave->mailbox);
  if (state == ECAT_MAILBOX_STATE_INIT_WORK) return EcatMailBoxCoEAddObject(engine, request);
  // Other states are refused at once instead of letting the object sit on the ring until its
  // time-out.
  if (state != ECAT_MAILBOX_STATE_OPEN) return ECAT_E_INVALID_SLAVE_STATE;
  return EcatSyncMailBoxCoEAddObject(engine, request);
}

}  // extern "C"

// ---- FoE, EoE, VoE, AoE, SoE, the bridge, callbacks and failed init commands ----

namespace {

using ravn::mailbox::EngineSlot;

// An Ethernet frame begins with its destination address, so the first six bytes are all
// EcatMasterEoESend needs to choose a slave.
constexpr uint16_t kMacLength = 6;

// A slave by its number: nullptr when the number is not below the count.
tagEcatSlave* numbered(tagEcatMaster* master, uint16_t number) {
  // An entry of the list may itself be null, so callers get nullptr for a bad number and for an
  // empty entry alike. Entries that must tell the two apart check the number themselves.
  if (number >= master->slaveCount || master->slaves == nullptr) return nullptr;
  return master->slaves[number];
}

// Null stands both for a slave without a mailbox and for an empty slot. The slot decides the type
// behind the pointer, so each caller's cast has to match the slot it asked for.
void* engine_of(const tagEcatSlave* slave, EngineSlot slot) {
  return slave->mailbox != nullptr ? slave->mailbox->engines[slot] : nullptr;
}

tagEcatMailboxFoE* foe_of(const tagEcatSlave* slave) {
  return static_cast<tagEcatMailboxFoE*>(engine_of(slave, ravn::mailbox::kSlotFoE));
}

// Passes on slave->mailbox without a check. Callers come here after engine_of found an engine, or
// after their own test, either of which shows that the mailbox exists.
bool open_mailbox(const tagEcatSlave* slave) {
  return EcatMailboxGetState(slave->mailbox) == ECAT_MAILBOX_STATE_OPEN;
}

// A read or write while the slave's mailbox is not open: a transfer the
// slave stopped answering in the middle of says so as the client would,
// whether or not the mailbox closed meanwhile.
EcatResult foe_not_open(const tagEcatSlave* slave, uint16_t direction) {
  // The direction picks the transfer that is asked about: a write does not report the time-out of
  // a read, nor the reverse.
  return ravn::foe::timed_out(foe_of(slave), direction) ? ECAT_E_TIMEOUT : ECAT_E_INVALID_SLAVE_STATE;
}

// The slave whose fixed address matches, in list order.
tagEcatSlave* by_fixed_address(tagEcatMaster* master, uint16_t address) {
  // A linear search that needs no sorted list, unlike slave_by_station. Null entries are skipped,
  // and if two slaves carry the same address the first one wins.
  if (master->slaves == nullptr) return nullptr;
  for (uint16_t i = 0; i < master->slaveCount; ++i)
    if (master->slaves[i] != nullptr && master->slaves[i]->stationAddress == address) return master->slaves[i];
  return nullptr;
}

// The FoE entries share their first guards: 0x800A, 0x8032.
EcatResult foe_slave(tagEcatMaster* master, uint16_t number, tagEcatSlave** slave) {
  // *slave is written before the engine is checked, so it can be set although the call fails;
  // callers use it after ECAT_S_OK alone.
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  *slave = numbered(master, number);
  if (*slave == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  if (engine_of(*slave, ravn::mailbox::kSlotFoE) == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
  return ECAT_S_OK;
}

// The bridge at a fixed address: 0 is the master's own dictionary.
template <class Master, class Slave>
EcatResult bridge(tagEcatMaster* master, uint16_t address, Master&& toMaster, Slave&& toSlave) {
  // Both branches are callables, so just the chosen one runs. Address 0 is decided before the
  // lookup and so can never name a slave.
  if (address == 0) return toMaster();
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlave* slave = nullptr;
  const EcatResult found = EcatMasterGetSlaveByFixAddr(master, address, &slave);
  // Whatever code the lookup failed with, callers of the bridge entries see this one.
  if (found != ECAT_S_OK || slave == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  return toSlave(slave);
}

// Callbacks and failed init commands: 0x8002 number, 0x800A record.
EcatResult listed_slave(tagEcatMaster* master, uint16_t number, tagEcatSlave** slave) {
  // Does not use numbered(), which would fold a bad number and an empty entry into one nullptr;
  // here they give two different codes.
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (number >= master->slaveCount || master->slaves == nullptr) return ECAT_E_INVALIDARG;
  *slave = master->slaves[number];
  return *slave != nullptr ? ECAT_S_OK : ECAT_E_INVALID_SLAVE_INDEX;
}

}  // namespace

extern "C" {

// Opens a transfer in two steps: the slave's engine, the stop and the mailbox state are checked in
// one hold of the slaves lock, then the client is called with the lock released.
RAVN_EXPORT EcatResult EcatMasterFoEOpen(tagEcatMaster* master, uint16_t number, const char* name, uint32_t password,
                                         uint16_t access) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlave* slave = numbered(master, number);
  if (slave == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  tagEcatMailboxFoE* engine = nullptr;
  {
    ravn::mailbox::SlavesLock lock(master);
    engine = foe_of(slave);
    if (engine == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
    if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
    if (!open_mailbox(slave)) return ECAT_E_INVALID_SLAVE_STATE;
  }
  // The client takes the locks it needs itself.
  return EcatFoEClientOpen(engine, name, password, access);
}

// Unlike read and write, close asks neither for an open mailbox nor for a master that still takes
// work, so a transfer can be ended while a stop runs or after the mailbox closed.
RAVN_EXPORT EcatResult EcatMasterFoEClose(tagEcatMaster* master, uint16_t number) {
  tagEcatSlave* slave = nullptr;
  const EcatResult r = foe_slave(master, number, &slave);
  if (r != ECAT_S_OK) return r;
  // A stop under way ends every transfer: a write closed meanwhile must not
  // have its last packet sent by the stop's last pass and leave a cut file.
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) ravn::foe::force_end(foe_of(slave));
  return EcatFoEClientClose(foe_of(slave));
}

RAVN_EXPORT EcatResult EcatMasterFoEWrite(tagEcatMaster* master, uint16_t number, uint8_t* data, uint32_t* size) {
  tagEcatSlave* slave = nullptr;
  const EcatResult r = foe_slave(master, number, &slave);
  if (r != ECAT_S_OK) return r;
  if (data == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  // The stop is tested before the mailbox state: during a stop the caller gets
  // ECAT_E_TRANSITION_FORBIDDEN even if the mailbox has closed already.
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  if (!open_mailbox(slave)) return foe_not_open(slave, ECAT_FOE_OPEN_WRITE);
  return EcatFoEClientWrite(foe_of(slave), data, size);
}

// Same order of checks as the write, but `data` and `size` go to the client as they are.
RAVN_EXPORT EcatResult EcatMasterFoERead(tagEcatMaster* master, uint16_t number, uint8_t* data, uint32_t* size) {
  tagEcatSlave* slave = nullptr;
  const EcatResult r = foe_slave(master, number, &slave);
  if (r != ECAT_S_OK) return r;
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  if (!open_mailbox(slave)) return foe_not_open(slave, ECAT_FOE_OPEN_READ);
  return EcatFoEClientRead(foe_of(slave), data, size);
}

// Works like a switch, in two passes over the slaves under one hold of the lock. The first looks
// for the slave that knows the destination address and sends to it alone; the second, reached when
// there is none, sends to every open EoE engine. With open engines on slaves 0 and 2 and an
// address found at entry 3 of slave 2, slave 0 gets nothing; with an unknown address both get the
// frame.
RAVN_EXPORT EcatResult EcatMasterEoESend(tagEcatMaster* master, uint16_t length, const uint8_t* frame) {
  if (master == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  // The slave list too is read under the lock: the device's thread may call
  // while a configuration is loaded.
  ravn::mailbox::SlavesLock lock(master);
  if (master->slaveCount == 0 || master->slaves == nullptr) return ECAT_E_FAIL;
  // The destination address is read from the frame.
  if (length < kMacLength) return ECAT_E_INVALIDARG;
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  // Broadcast means six bytes of 0xFF. A multicast address is looked up like a normal one and
  // reaches the second pass if no slave knows it.
  bool broadcast = true;
  for (uint16_t i = 0; i < kMacLength; ++i) broadcast = broadcast && frame[i] == 0xFF;
  bool any = false;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* slave = master->slaves[i];
    void* engine = slave != nullptr ? engine_of(slave, ravn::mailbox::kSlotEoE) : nullptr;
    // The order matters: open_mailbox may be called once an engine was found, which implies a
    // mailbox.
    if (engine == nullptr || !open_mailbox(slave)) continue;
    // Set before the broadcast shortcut, because for a broadcast the first pass serves just to
    // learn whether there is a receiver.
    any = true;
    if (broadcast) continue;
    const uint8_t entry = EcatEoEFindMACAddress(engine, frame);
    // 255 is the lookup's answer for an unknown address; any other value is the entry handed on
    // with the frame.
    if (entry != 255) return EcatEoeAddEthernetFrame(engine, 0, length, frame, entry);
  }
  if (!any) return ECAT_E_FAIL;
  // Broadcast, or an address no slave knows: every EoE slave gets it.
  EcatResult last = ECAT_S_OK;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* slave = master->slaves[i];
    void* engine = slave != nullptr ? engine_of(slave, ravn::mailbox::kSlotEoE) : nullptr;
    if (engine == nullptr || !open_mailbox(slave)) continue;
    // One slave's failure does not keep the frame from the others. Results of ok, failed, ok
    // return the failure; ECAT_S_OK means that each engine took the frame.
    const EcatResult r = EcatEoeAddEthernetFrame(engine, 0, length, frame, 0);
    if (r != ECAT_S_OK) last = r;
  }
  return last;
}

// The handler arrives as a plain pointer and the cast checks nothing, so the caller must pass a
// function with exactly the signature of EcatVoECallback.
RAVN_EXPORT EcatResult EcatMasterSlaveVoESetCallBackHandler(tagEcatMaster* master, uint16_t fixedAddress,
                                                            void* handler) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlave* slave = by_fixed_address(master, fixedAddress);
  if (slave == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  if ((master->paramFlags & ECAT_MASTER_PARAM_CONFIGURED) == 0) return ECAT_E_NOT_CONFIGURED;
  // The caller's function, of the engine's callback type.
  return EcatSlaveMailboxVoESetCallBackHandler(slave, reinterpret_cast<EcatVoECallback>(handler));
}

// Addresses the slave by its fixed address, not by its number as the CoE, AoE and SoE entries do.
// The values a, b and c go to the engine unchanged.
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
  // Repeated under the lock for the same reason as in EcatMasterAddCoEObject: a stop may have
  // begun since the first check.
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
  // The untyped pointer has to be a tagEcatAoECommand. Both net ids are pointers inside the
  // record, so they are checked along with it before anything is queued.
  auto* record = static_cast<tagEcatAoECommand*>(command);
  if (record == nullptr || record->targetNetId == nullptr || record->sourceNetId == nullptr)
    return ECAT_E_INVALIDPOINTER;
  ravn::mailbox::SlavesLock lock(master);
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  return EcatMailboxAoECommandAdd(static_cast<tagEcatMailboxAoE*>(engine), record);
}

// The three ways of not finding an engine's owner keep their own codes here: a number out of range
// is ECAT_E_INVALIDARG, an empty entry ECAT_E_FAIL and a slave without a mailbox
// ECAT_E_MBX_NOT_SUPPORTED.
RAVN_EXPORT EcatResult EcatMasterSoECommandAdd(tagEcatMaster* master, uint16_t number,
                                               tagEcatSoECommand* command) {
  if (master == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  if (number >= master->slaveCount || master->slaves == nullptr) return ECAT_E_INVALIDARG;
  tagEcatSlave* slave = master->slaves[number];
  if (slave == nullptr) return ECAT_E_FAIL;
  if (slave->mailbox == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
  auto* engine = static_cast<tagEcatMailboxSoE*>(engine_of(slave, ravn::mailbox::kSlotSoE));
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
        // For a slave, 1 is the one feature known here, and having a mailbox is the answer. Other
        // numbers are refused before `out` is looked at.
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

// The callback is named by function and context together; the priority given when it was added is
// not needed.
RAVN_EXPORT EcatResult EcatMasterStateChangeCallbackRemove(tagEcatMaster* master, uint16_t number,
                                                           EcatNotifierCallback callback, void* context) {
  tagEcatSlave* slave = nullptr;
  const EcatResult r = listed_slave(master, number, &slave);
  if (r != ECAT_S_OK) return r;
  return EcatSlaveStateChangeNotifierRemove(slave, callback, context);
}

// Writes through four pointers into `values`, so the caller's array needs room for four 16-bit
// words.
RAVN_EXPORT EcatResult EcatMasterGetFailedSlaveInitCmd(tagEcatMaster* master, uint16_t number, uint8_t mode,
                                                       uint16_t* values) {
  tagEcatSlave* slave = nullptr;
  const EcatResult r = listed_slave(master, number, &slave);
  if (r != ECAT_S_OK) return r;
  if (values == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSlaveGetFailInitCmdState(slave, mode, &values[0], &values[1], &values[2], &values[3]);
}

}  // extern "C"

// ---- slave object dictionaries ---------------------------------------------------------
namespace {

// Holds ECAT_MASTER_LOCK_EX for a scope. Where this file needs a second lock with it, this one is
// taken first and the slaves lock or the cache lock inside it; the reverse order could deadlock
// with these calls.
class MasterLockEx {
 public:
  explicit MasterLockEx(tagEcatMaster* master) : master_(master) {
    EcatEnterCriticalSection(master_->locks[ECAT_MASTER_LOCK_EX]);
  }
  ~MasterLockEx() { EcatLeaveCriticalSection(master_->locks[ECAT_MASTER_LOCK_EX]); }
  // A copy would leave the critical section a second time.
  MasterLockEx(const MasterLockEx&) = delete;
  MasterLockEx& operator=(const MasterLockEx&) = delete;

 private:
  tagEcatMaster* master_;
};

// Waits are cut into slices: between them a stop or the call's own bound
// ends the wait.
constexpr uint64_t kWaitSliceNs = 20'000'000;
// No wait outlasts a full ring of objects, each given its whole time-out,
// nor two minutes.
constexpr uint64_t kLeastBoundMs = 120'000;

// Computed in 64 bits, as a large 32-bit time-out times the ring size would overflow. If the ring
// held 15 objects, 10 000 ms each would give 16 * 10 000 = 160 000 ms, while 5 000 ms each would
// give 80 000 and the floor of 120 000 would apply.
uint64_t wait_bound_ms(uint32_t timeoutMs) {
  const uint64_t each = timeoutMs != 0 ? timeoutMs : ravn::coe::kDefaultTimeoutMs;
  const uint64_t ring = (uint64_t{ravn::coe::kAppRingSize} + 1u) * each;
  return ring > kLeastBoundMs ? ring : kLeastBoundMs;
}

// Takes the request out of every CoE engine of the master; true when it was
// still queued (never confirmed).
bool withdraw(tagEcatMaster* master, const void* requester) {
  // The requester's address is the whole key, with no slave number beside it, so each slave's
  // engine is asked. The lock keeps the mailbox side from confirming the request during the
  // search.
  ravn::mailbox::SlavesLock lock(master);
  bool found = false;
  for (uint16_t i = 0; i < master->slaveCount && master->slaves != nullptr; ++i) {
    tagEcatSlave* slave = master->slaves[i];
    if (slave != nullptr && ravn::coe::withdraw(ravn::mailbox_coe(slave->mailbox), requester)) found = true;
  }
  return found;
}

// Queues under ECAT_MASTER_LOCK_EX and waits for the request's event with
// the lock released, so the mailbox thread can complete it. The stop's
// forced pass confirms every queued request; should a confirmation still
// never come, a stop or the bound takes the request back out of its engine
// (under the slaves lock, so it is either confirmed or gone) and the call
// returns: nothing is left pointing at the caller's record.
template <typename Request, typename Queue>
EcatResult queue_and_wait(tagEcatMaster* master, Request& request, Queue queue, uint32_t timeoutMs = 0) {
  // Makes a blocking call out of a queueing one. `queue` runs once; its answer 7 means the request
  // is pending and starts the wait, while any other answer, success included, is returned at once.
  // The record may live on the caller's stack, since the event and the record are given up after a
  // confirmation or a withdrawal.
  tagEcatSyncEvent* event = EcatCreateEvent();
  if (event == nullptr) return ECAT_E_OUTOFMEMORY;
  request.event = event;
  request.status = 0;
  // Preset to the pending value, so a confirmation that leaves no result can be told from a real
  // one further down.
  request.result = 7;
  EcatResult r = ECAT_S_OK;
  // The bound runs from the call, not from whenever the wait begins.
  const uint32_t start = ravn::mailbox::now_ms();
  {
    // The braces end the hold before the wait. Waiting with this lock held would block the thread
    // that has to set the event.
    MasterLockEx lock(master);
    r = queue();
  }
  if (r == 7) {
    const uint64_t bound = wait_bound_ms(timeoutMs);
    bool confirmed = false;
    while (!confirmed) {
      confirmed = EcatSyncWaitEvent(event, kWaitSliceNs) == ECAT_S_OK;
      if (confirmed) break;
      // Read once per round, so the decision to give up and the code returned for it rest on the
      // same answer.
      const bool stop = ravn::mailbox::queue_allowed(master) != ECAT_S_OK;
      // The usual path of a slow request: a slice of 20 ms passed without the event, and there is
      // neither a stop nor an expired bound.
      if (!stop && ravn::mailbox::now_ms() - start < bound) continue;
      // True means the request was still queued and is now out of the engine, so nobody will set
      // the event later and the loop may end unconfirmed.
      if (withdraw(master, &request)) {
        r = stop ? ECAT_E_TRANSITION_FORBIDDEN : ECAT_E_TIMEOUT;
        break;
      }
      // Confirmed meanwhile: its event is set.
      confirmed = EcatSyncWaitEvent(event, kWaitSliceNs) == ECAT_S_OK;
      if (!confirmed) r = stop ? ECAT_E_TRANSITION_FORBIDDEN : ECAT_E_TIMEOUT;
      break;
    }
    if (confirmed) {
      r = request.result;
      // The event came but the result still reads pending: reported as a time-out, so a caller
      // never takes 7 for a final answer.
      if (r == 7) r = ECAT_E_TIMEOUT;
    }
  }
  EcatDestroyEvent(event);
  // The record outlives the event in the caller's hands, so it must not keep a pointer to it.
  request.event = nullptr;
  return r;
}

// `indexes` and `descriptions` run in parallel. Null covers a list not read yet, an index not in
// it and an object not described yet, so callers need no separate tests.
tagEcatSlaveODesc* description_of(const tagEcatSlaveOD* od, uint16_t index) {
  if (od->indexes == nullptr || od->descriptions == nullptr) return nullptr;
  for (uint32_t i = 0; i < od->count; ++i)
    if (od->indexes[i] == index) return od->descriptions[i];
  return nullptr;
}

// After a wait: whether the description a request found is still the
// cache's (the cache may have been destroyed, or a new list replaced it).
bool still_described(const tagEcatSlaveOD* od, const tagEcatSlaveODescRequest& object) {
  // live() has to come first: it tells whether `od` may still be looked into. The cache lock ends
  // with this function, so callers hold ECAT_MASTER_LOCK_EX from this check until they are done
  // with the description.
  ravn::od::CacheLock cache;
  return ravn::od::live(od) && ravn::od::description_of(od, object.index) == object.description;
}

// The master's own parameters win over the process-wide ones. With neither the result is 0, which
// wait_bound_ms replaces by the default time-out.
uint32_t complete_access_timeout(tagEcatMaster* master) {
  const tagEcatIniParams* p = master->params != nullptr ? master->params : EcatGetINIParams();
  return p != nullptr ? p->CoECompleteAccessTimeoutMs : 0u;
}

// Moves one object's whole image in a single transfer: upload fills the read image, download sends
// the write image. Both images come from EcatMasterSlaveODPrepareObjectForCA; without it the call
// ends in ECAT_E_INVALIDARG.
EcatResult complete_access(tagEcatMaster* master, tagEcatSlaveOD* od, uint16_t index, bool upload) {
  if (master == nullptr || od == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatCoEObject request{};
  uint32_t length = 0;
  {
    MasterLockEx lock(master);
    tagEcatSlaveODesc* d = description_of(od, index);
    if (d == nullptr) return ECAT_E_INVALIDARG;
    uint8_t* image = upload ? d->readImage : d->writeImage;
    const uint16_t size = upload ? d->readSize : d->writeSize;
    if (image == nullptr || size == 0) return ECAT_E_INVALIDARG;
    length = size;
    request.slave = od->slave;
    request.index = index;
    // The transfer starts at subindex 1. The entry count of subindex 0 is not part of the image
    // but is kept in slaveEntries.
    request.subIndex = 1;
    request.kind = upload ? ECAT_COE_SDO_CA_UPLOAD : ECAT_COE_SDO_CA_DOWNLOAD;
    request.length = &length;
    request.data = image;
    // The read image has its 2 spare bytes.
    request.capacity = upload ? size + 2u : size;
    request.timeoutMs = complete_access_timeout(master);
  }
  return queue_and_wait(
      master, request, [&] { return EcatMasterAddCoEObject(master, &request); }, request.timeoutMs);
}

// The common checks of the value calls: the object's description with the
// image the call uses.
EcatResult value_object(tagEcatMaster* master, tagEcatSlaveOD* od, uint16_t index, bool read,
                        tagEcatSlaveODesc** out) {
  // Called with ECAT_MASTER_LOCK_EX held, and the caller keeps it while it uses *out, as the
  // description belongs to the cache.
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  if (od == nullptr) return ECAT_E_INVALIDARG;
  tagEcatSlaveODesc* d = description_of(od, index);
  if (d == nullptr) return ECAT_E_INVALIDARG;
  if (read ? (d->readImage == nullptr || d->readSize == 0) : (d->writeImage == nullptr || d->writeSize == 0))
    return ECAT_E_INVALIDARG;
  *out = d;
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatMasterSlaveODCreate(tagEcatMaster* master, uint16_t slave, uint16_t listType,
                                               tagEcatSlaveOD** od) {
  if (master == nullptr || od == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlave* s = numbered(master, slave);
  if (s == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  return EcatSlaveCreateSlaveOD(s, slave, listType, od);
}

// The slave comes from the record itself, so `od` must still exist when this is called; a second
// destroy of the same record is not caught here.
RAVN_EXPORT EcatResult EcatMasterSlaveODDestroy(tagEcatMaster* master, tagEcatSlaveOD* od) {
  if (master == nullptr || od == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatSlave* s = numbered(master, od->slave);
  if (s == nullptr) return ECAT_E_INVALID_SLAVE_INDEX;
  return EcatSlaveDestroySlaveOD(s, od);
}

RAVN_EXPORT EcatResult EcatMasterSlaveODGetIndexes(tagEcatMaster* master, uint16_t slave,
                                                   tagEcatSlaveODListRequest* request) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  tagEcatSlave* s = numbered(master, slave);
  if (request == nullptr || s == nullptr) return ECAT_E_INVALIDARG;
  // A slave whose active position is not below the slave count is refused before a request is
  // queued.
  if (s->activePosition >= master->slaveCount) return ECAT_E_INVALID_SLAVE_STATE;
  return EcatSlaveODGetIndexArr(s, request);
}

// Starts the request and returns; the description arrives in the request record later.
// EcatMasterSlaveODPrepareObjectForCA shows the blocking use through queue_and_wait.
RAVN_EXPORT EcatResult EcatMasterSlaveODGetObjectDescription(tagEcatMaster* master, uint16_t slave,
                                                             tagEcatSlaveOD* od, tagEcatSlaveODescRequest* request) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  tagEcatSlave* s = numbered(master, slave);
  if (s == nullptr) return ECAT_E_INVALIDARG;
  if (od == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSlaveODGetObjectDescription(s, od, request);
}

RAVN_EXPORT EcatResult EcatMasterSlaveODGetObjectEntryDescription(tagEcatMaster* master, uint16_t slave,
                                                                  tagEcatSlaveOD* od,
                                                                  tagEcatSlaveOEntryRequest* request) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  tagEcatSlave* s = numbered(master, slave);
  if (s == nullptr) return ECAT_E_INVALIDARG;
  if (od == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatSlaveODGetObjectEntryDescription(s, od, request);
}

// Collects what complete access needs, in an order where each step builds on the one before: the
// index list, the object's description, the entry count from subindex 0, each entry's description,
// then the buffers. Every step may wait for the slave with the lock released, so the cached
// description is checked again before it is written. An early failure leaves *entries untouched.
RAVN_EXPORT EcatResult EcatMasterSlaveODPrepareObjectForCA(tagEcatMaster* master, tagEcatSlaveOD* od,
                                                           uint16_t index, uint8_t* entries) {
  if (master == nullptr || od == nullptr || entries == nullptr) return ECAT_E_INVALIDPOINTER;
  if (ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  const uint16_t number = od->slave;
  // The list is read once per record; later calls for other objects reuse it.
  if (od->indexes == nullptr) {
    tagEcatSlaveODListRequest list{};
    list.od = od;
    const EcatResult r =
        queue_and_wait(master, list, [&] { return EcatMasterSlaveODGetIndexes(master, number, &list); });
    if (r != ECAT_S_OK) return r;
  }
  tagEcatSlaveODescRequest object{};
  object.index = index;
  EcatResult r =
      queue_and_wait(master, object, [&] { return EcatMasterSlaveODGetObjectDescription(master, number, od, &object); });
  if (r != ECAT_S_OK) return r;
  // A confirmed request may still carry no description, and the steps below write through that
  // pointer.
  if (object.description == nullptr) return ECAT_E_FAIL;
  // Subindex 0: the number of entries the slave has.
  uint8_t count[2] = {0, 0};
  uint32_t length = sizeof(count);
  tagEcatCoEObject upload{};
  upload.slave = number;
  upload.index = index;
  upload.subIndex = 0;
  upload.kind = ECAT_COE_SDO_UPLOAD;
  upload.length = &length;
  upload.data = count;
  upload.capacity = sizeof(count);
  r = queue_and_wait(master, upload, [&] { return EcatMasterAddCoEObject(master, &upload); });
  if (r != ECAT_S_OK) return r;
  // Two bytes are accepted from the slave, but the count is the first one, so n is at most 255.
  const uint8_t n = count[0];
  {
    MasterLockEx lock(master);
    // The lock was free during the upload, so another thread may have destroyed or reloaded the
    // cache; the pointer in `object` may be stale until this says otherwise.
    if (!still_described(od, object)) return ECAT_E_INVALIDPOINTER;
    object.description->slaveEntries = n;
  }
  // The counter is wider than n on purpose: with n = 255 an 8-bit counter would wrap from 255 to 0
  // and the loop would not end. With n = 0 no entry is asked for.
  for (uint16_t sub = 1; sub <= n; ++sub) {
    // All optional values asked for: an entry once described is never asked again.
    tagEcatSlaveOEntryRequest entry{};
    entry.index = index;
    entry.subIndex = static_cast<uint8_t>(sub);
    entry.valueInfo = ECAT_OD_VALUEINFO_UNIT | ECAT_OD_VALUEINFO_DEFAULT | ECAT_OD_VALUEINFO_MINIMUM |
                      ECAT_OD_VALUEINFO_MAXIMUM;
    r = queue_and_wait(master, entry,
                       [&] { return EcatMasterSlaveODGetObjectEntryDescription(master, number, od, &entry); });
    // The first failing entry ends the call before the buffers are built; slaveEntries keeps the
    // count stored above.
    if (r != ECAT_S_OK) return r;
  }
  // Held until the return, so the description cannot change hands between the check and the
  // building of its buffers under this lock.
  MasterLockEx lock(master);
  if (!still_described(od, object)) return ECAT_E_INVALIDPOINTER;
  r = EcatSlaveODPrepareCABuffers(object.description, n);
  *entries = n;
  return r;
}

// Blocks until the slave answered, a stop came or the bound ran out.
// EcatMasterSlaveODObjectCAGetValue then reads single values from the image.
RAVN_EXPORT EcatResult EcatMasterSlaveODObjectCAUploadRequest(tagEcatMaster* master, tagEcatSlaveOD* od,
                                                              uint16_t index) {
  return complete_access(master, od, index, true);
}

RAVN_EXPORT EcatResult EcatMasterSlaveODObjectCADownloadRequest(tagEcatMaster* master, tagEcatSlaveOD* od,
                                                                uint16_t index) {
  return complete_access(master, od, index, false);
}

// Queues nothing: the value comes from what the last upload left in memory. *size holds the room
// in `data` on entry.
RAVN_EXPORT EcatResult EcatMasterSlaveODObjectCAGetValue(tagEcatMaster* master, tagEcatSlaveOD* od,
                                                         uint16_t index, uint8_t subIndex, uint8_t* data,
                                                         uint16_t* size) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  MasterLockEx lock(master);
  tagEcatSlaveODesc* d = nullptr;
  if (const EcatResult r = value_object(master, od, index, true, &d); r != ECAT_S_OK) return r;
  if (data == nullptr || size == nullptr) return ECAT_E_INVALIDARG;
  // Subindex 0 is outside the image, so it is answered from the stored count; a *size of 0 leaves
  // no room for its one byte.
  if (subIndex == 0) {
    if (*size == 0) return ECAT_E_INVALIDARG;
    data[0] = d->slaveEntries;
    *size = 1;
    return ECAT_S_OK;
  }
  return EcatSlaveODGetCAValue(d, subIndex, data, size);
}

// Changes the write image and queues nothing; the slave sees the value after
// EcatMasterSlaveODObjectCADownloadRequest. No length is passed, so `data` must hold the entry's
// whole value.
RAVN_EXPORT EcatResult EcatMasterSlaveODObjectCASetValue(tagEcatMaster* master, tagEcatSlaveOD* od,
                                                         uint16_t index, uint8_t subIndex, const uint8_t* data) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  MasterLockEx lock(master);
  tagEcatSlaveODesc* d = nullptr;
  if (const EcatResult r = value_object(master, od, index, false, &d); r != ECAT_S_OK) return r;
  if (data == nullptr) return ECAT_E_INVALIDARG;
  return EcatSlaveODSetCDValue(d, subIndex, data);
}

}  // extern "C"
