// The master's own object dictionary (address 0): a driver table of the
// unified access that forwards to the interface the user registered, the
// announcement of every slave the master adds, and the master's address-0
// feature and mailbox-bridge queries.
//
// The registration has no lock: it is meant to happen before the master runs.
#include <cstring>

#include "mailbox/mailbox_internal.h"
#include "od/od_internal.h"
#include "ravn/master/slave.h"

namespace {

// The type text every announcement carries, spelled as the peers expect it.
constexpr char kSlaveType[] = "ask the vendor where it take it";

using Registration = tagEcatMasterODRegistration;

// The context a request receives is the pointer open() stored, the address of the master's
// odInterface, so this cast is valid only for handles opened through this driver.
Registration* registration(void* context) { return static_cast<Registration*>(context); }

// Steps 1 and 3-4 of every request: the entry by member, called with the
// handle's context; its result written out and the completion event set.
template <auto Entry, class... Args>
EcatResult request(void* handle, uint64_t resultOut, uint8_t* event, Args... args) {
  // The early returns below leave the result slot unwritten and the event unset, so a caller must
  // check the return value before waiting on the event.
  Registration* reg = registration(handle);
  if (reg == nullptr) return ECAT_E_INVALIDARG;
  // The table is read again on each request, because an unregister after the open clears it while
  // the handle still points at the registration.
  if (reg->table == nullptr || reg->table->*Entry == nullptr) return ECAT_E_NOTIMPL;
  const EcatResult r = (reg->table->*Entry)(reg->context, args...);
  // The slot receives exactly 32 bits through a 64-bit address; zero means the caller wants no
  // result there.
  if (resultOut != 0) *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(resultOut)) = r;
  // The result is stored before the event is set, so a woken waiter finds it in place. With an
  // event the return value tells only whether setting it worked, and the entry's own result is
  // found through resultOut alone.
  if (event != nullptr) return EcatSyncSetEvent(reinterpret_cast<tagEcatSyncEvent*>(event));
  return r;
}

// Unlike request(), this works straight from the master and needs no open handle. A null master
// gives the same answer as a missing table or entry, so callers see one code for "no dictionary
// here".
template <auto Entry, class... Args>
EcatResult address_zero(tagEcatMaster* master, Args... args) {
  if (master == nullptr) return ECAT_E_NOTIMPL;
  const Registration& reg = master->odInterface;
  if (reg.table == nullptr || reg.table->*Entry == nullptr) return ECAT_E_NOTIMPL;
  return (reg.table->*Entry)(reg.context, args...);
}

// EcatUnifiedODOpen passes the address of its handle's context as the last argument; what is
// stored there comes back as the handle of the later calls.
EcatResult open(tagEcatMaster* master, uint64_t address, uint16_t a, uint32_t b, void** handle) {
  if (handle == nullptr) return ECAT_E_INVALIDARG;
  if (master == nullptr) return ECAT_E_NOTIMPL;
  Registration& reg = master->odInterface;
  if (reg.table == nullptr || reg.table->Open == nullptr) return ECAT_E_NOTIMPL;
  // The user's own handle goes into the registration, not to the caller. There is one such field
  // per master, so a second open overwrites the value of the first, and both callers share the
  // same registration.
  const EcatResult r = reg.table->Open(reg.context, address, a, b, &reg.openHandle);
  if (ECAT_FAILED(r)) return r;
  *handle = &reg;
  return ECAT_S_OK;
}

// Result and event arrive as plain integers here and are cast on the way. The unified call checks
// only a, so either may be zero, and request() then skips that step.
EcatResult get_list_size(tagEcatMaster*, void* handle, uint16_t listType, uint64_t a, uint64_t result, uint64_t event) {
  return request<&tagEcatMasterODInterface::GetListSize>(
      handle, result, reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(event)), listType, a);
}

EcatResult get_list(tagEcatMaster*, void* handle, uint16_t listType, uint64_t a, uint64_t b, uint64_t result,
                    uint64_t event) {
  return request<&tagEcatMasterODInterface::GetList>(
      handle, result, reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(event)), listType, a, b);
}

// The unified call rejects a null event for this request, so through that path the return value is
// that of setting the event.
EcatResult get_object_description(tagEcatMaster*, void* handle, uint16_t index, uint8_t* a, uint64_t b, uint8_t* c,
                                  uint64_t d, uint8_t* e, uint64_t result, uint8_t* event) {
  return request<&tagEcatMasterODInterface::GetObjectDescription>(handle, result, event, index, a, b, c, d, e);
}

EcatResult get_entry_description(tagEcatMaster*, void* handle, uint16_t index, uint8_t subIndex, uint8_t* a, uint64_t b,
                                 uint8_t* c, uint64_t d, uint64_t e, uint64_t f, uint64_t result, uint8_t* event) {
  return request<&tagEcatMasterODInterface::GetEntryDescription>(handle, result, event, index,
                                                                 static_cast<uint32_t>(subIndex), a, b, c, d, e, f);
}

// The unified call has already put its two bytes into this order, sub-index first and flag second.
EcatResult download(tagEcatMaster*, void* handle, uint16_t index, uint8_t subIndex, uint8_t flag, uint64_t data,
                    uint32_t length, uint64_t result, uint8_t* event) {
  return request<&tagEcatMasterODInterface::Download>(handle, result, event, index, static_cast<uint32_t>(subIndex),
                                                      static_cast<uint32_t>(flag), data, length);
}

EcatResult upload(tagEcatMaster*, void* handle, uint16_t index, uint8_t subIndex, uint8_t flag, uint8_t* data,
                  uint64_t length, uint64_t result, uint8_t* event) {
  return request<&tagEcatMasterODInterface::Upload>(handle, result, event, index, subIndex, flag, data, length);
}

// Closing has no result slot or event, so it repeats the checks of request() instead of using it.
// After an unregister it answers ECAT_E_NOTIMPL, and the unified close still frees its handle.
EcatResult close(tagEcatMaster*, void* handle) {
  Registration* reg = registration(handle);
  if (reg == nullptr) return ECAT_E_INVALIDARG;
  if (reg->table == nullptr || reg->table->Close == nullptr) return ECAT_E_NOTIMPL;
  return reg->table->Close(reg->context, handle);
}

// An identity value counts only when its presence bit is set; otherwise the announcement carries
// 0, whatever the array holds.
uint32_t identity_item(const tagEcatSlave* slave, uint32_t flag, int i) {
  return (slave->presence & flag) != 0 ? slave->identity[i] : 0;
}

// Gives 0 for a slave without a mailbox or whose parameter flags do not mark that length as given,
// so a stale length is not announced.
uint16_t mailbox_length(const tagEcatSlave* slave, bool send) {
  const tagEcatMailBox* m = slave->mailbox;
  if (m == nullptr) return 0;
  const uint32_t flag = send ? ECAT_MAILBOX_PARAM_SEND_LENGTH : ECAT_MAILBOX_PARAM_RECV_LENGTH;
  if ((m->paramFlags & flag) == 0) return 0;
  return send ? m->standard.sendLength : m->standard.recvLength;
}

}  // namespace

extern "C" {

// The entries are matched by position, so their order must follow the members of tagEcatODDriver.
// The extern declaration in the header gives this const table external linkage.
const tagEcatODDriver kEcatMasterODDriver = {
    open, get_list_size, get_list, get_object_description, get_entry_description, download, upload, close,
};

EcatResult EcatMasterODInterfaceRegister(tagEcatMaster* master, const tagEcatMasterODInterface* table, void* context) {
  if (master == nullptr) return ECAT_E_INVALIDARG;
  Registration& reg = master->odInterface;
  // Either half being set counts as registered, so a null table with a context also blocks the
  // next registration until an unregister.
  if (reg.table != nullptr || reg.context != nullptr) return ECAT_E_BUSY;
  reg.table = table;
  reg.context = context;
  return EcatUnifiedODAddDriver(master, ECAT_OD_KIND_MASTER, &kEcatMasterODDriver);
}

// Only the pair is cleared. Handles already opened keep pointing into the master, and their next
// request finds no table.
EcatResult EcatMasterODInterfaceUnRegister(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_S_OK;
  master->odInterface.table = nullptr;
  master->odInterface.context = nullptr;
  return ECAT_S_OK;
}

EcatResult EcatMasterODInterfaceSlaveAdd(tagEcatMaster* master, tagEcatSlave* slave) {
  if (master == nullptr) return ECAT_S_OK;
  const Registration& reg = master->odInterface;
  // Having no listener is a success and is tested before the slave, so a null slave is an error
  // only when someone would be told about it.
  if (reg.table == nullptr || reg.table->SlaveAdded == nullptr) return ECAT_S_OK;
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  char* name = nullptr;
  if (slave->name != nullptr) {
    // The count includes the terminator: "abc" gives 4 bytes.
    const size_t n = std::strlen(slave->name) + 1;
    name = static_cast<char*>(EcatMallocEx(static_cast<uint32_t>(n)));
    if (name == nullptr) return ECAT_E_OUTOFMEMORY;
    std::memcpy(name, slave->name, n);
  }
  const uint16_t address = (slave->presence & ECAT_SLAVE_HAS_STATION) != 0 ? slave->stationAddress : 0;
  // The interface gets a private copy of the name that is freed right after the call, so an entry
  // that needs the name later must copy it.
  const EcatResult r = reg.table->SlaveAdded(
      reg.context, slave->configuredIndex, address, kSlaveType, name != nullptr ? name : "", 0,
      identity_item(slave, ECAT_SLAVE_HAS_VENDOR, 0), identity_item(slave, ECAT_SLAVE_HAS_PRODUCT, 1),
      identity_item(slave, ECAT_SLAVE_HAS_REVISION, 2), identity_item(slave, ECAT_SLAVE_HAS_SERIAL, 3),
      mailbox_length(slave, true), mailbox_length(slave, false), 1);
  EcatFreeEx(name);
  return r;
}

EcatResult EcatMasterODInterfaceCheckFeature(tagEcatMaster* master, uint16_t address, uint16_t feature,
                                             uint8_t* result) {
  return address_zero<&tagEcatMasterODInterface::CheckFeature>(master, address, feature, result);
}

EcatResult EcatMasterODInterfaceSetBridgeState(tagEcatMaster* master, uint16_t address, uint16_t state) {
  return address_zero<&tagEcatMasterODInterface::SetBridgeState>(master, address, state);
}

EcatResult EcatMasterODInterfaceGetBridgeState(tagEcatMaster* master, uint16_t address, uint8_t* state) {
  return address_zero<&tagEcatMasterODInterface::GetBridgeState>(master, address, state);
}

EcatResult EcatMasterODInterfaceInitBridge(tagEcatMaster* master, uint16_t address, uint8_t* data, uint16_t length,
                                           uint8_t flag) {
  return address_zero<&tagEcatMasterODInterface::InitBridge>(master, address, data, length, flag);
}

EcatResult EcatMasterODInterfaceGetBridgeData(tagEcatMaster* master, uint16_t address, uint16_t size, uint8_t* data,
                                              uint8_t* result) {
  return address_zero<&tagEcatMasterODInterface::GetBridgeData>(master, address, size, data, result);
}

}  // extern "C"
