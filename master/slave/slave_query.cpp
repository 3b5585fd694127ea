// Queries of a slave, its mailbox forwards and its object dictionaries.
#include <atomic>
#include <cstring>

#include "mailbox/mailbox_internal.h"
#include "mailbox/slave_od_internal.h"
#include "master/master_parts.h"
#include "ravn/master/slave_od.h"
#include "slave/slave_internal.h"

namespace {
// Answers queries about a slave and forwards mailbox work to the mailbox object, after checking
// that the slave has one. A missing mailbox or protocol gives a different code from call to call,
// so callers can't test for a single value. Object dictionaries are shared per list type and
// counted: EcatSlaveCreateSlaveOD hands out an existing one or adds a new one, and
// EcatSlaveDestroySlaveOD frees it with the last use.
constexpr EcatResult kNoMailbox = 0x8032;
constexpr EcatResult kNoCoE = 0x8033;
constexpr EcatResult kNoVoE = 0x8150;
// EcatMailboxGetStatusBitAddr returns this when no status bit is assigned.
constexpr uint16_t kNoStatusBit = 0xFFFFu;
}  // namespace

extern "C" {

// size is the room on entry and the needed length on return, with the terminating zero: the name
// "Axis" needs 5. A null buffer just asks for the length.
RAVN_EXPORT EcatResult EcatSlaveGetName(tagEcatSlave* slave, char* buffer, uint32_t* size) {
  if (slave == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->name == nullptr) return ECAT_E_FAIL;
  const uint32_t needed = static_cast<uint32_t>(std::strlen(slave->name)) + 1;
  // Read before size is overwritten, otherwise the check below would compare the needed length
  // with itself.
  const uint32_t room = *size;
  *size = needed;
  if (buffer == nullptr) return ECAT_S_OK;
  if (room < needed) return ECAT_E_BUFFER_SIZE;
  std::memcpy(buffer, slave->name, needed);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveGetSIIContent(tagEcatSlave* slave, uint32_t* identity) {
  if (slave == nullptr || identity == nullptr) return ECAT_E_INVALIDPOINTER;
  std::memcpy(identity, slave->identity, sizeof slave->identity);
  return ECAT_S_OK;
}

// Copies the same identity field as EcatSlaveGetSIIContent, but reports 1 or 0 and not a result
// code.
RAVN_EXPORT uint8_t EcatSlaveGetConfiguredSIIContent(tagEcatSlave* slave, uint32_t* identity) {
  if (slave == nullptr || identity == nullptr) return 0;
  std::memcpy(identity, slave->identity, sizeof slave->identity);
  return 1;
}

RAVN_EXPORT EcatResult EcatSlaveGetNextMailboxCommand(tagEcatSlave* slave, tagEcatCommand** array, uint16_t capacity,
                                                      uint16_t* count) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  // The worker sets the state while the mailbox thread passes.
  const uint8_t state = std::atomic_ref<uint8_t>(slave->alState).load(std::memory_order_acquire);
  // A slave that can't use its mailbox now has no commands to offer, which is not an error. array
  // and count are left untouched here.
  if (slave->mailbox == nullptr || (state & ECAT_SLAVE_AL_MAILBOX_STATES) == 0) return ECAT_S_NO_MORE_ITEMS;
  return EcatMailBoxGetNextCommand(slave->mailbox, array, capacity, count);
}

RAVN_EXPORT EcatResult EcatSlaveGetMailboxStatusBitAddr(tagEcatSlave* slave, uint16_t* address) {
  if (slave == nullptr || address == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return ECAT_E_FAIL;
  const uint16_t bit = EcatMailboxGetStatusBitAddr(slave->mailbox);
  if (bit == kNoStatusBit) return ECAT_E_FAIL;
  *address = bit;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveSetMailboxReadEvent(tagEcatSlave* slave) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  // The read event depends on the status bit, so a mailbox without one is refused.
  if (slave->mailbox == nullptr || EcatMailboxGetStatusBitAddr(slave->mailbox) == kNoStatusBit) return ECAT_E_FAIL;
  ravn::mailbox_set_read_event(slave->mailbox);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveAddCoEObject(tagEcatSlave* slave, tagEcatCoEObject* object) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return kNoMailbox;
  return EcatMailboxAddCoEObject(slave->mailbox, object);
}

RAVN_EXPORT EcatResult EcatSlaveMailboxVoESetCallBackHandler(tagEcatSlave* slave, EcatVoECallback handler) {
  if (slave == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return kNoMailbox;
  tagEcatMailboxVoE* voe = ravn::mailbox_voe(slave->mailbox);
  if (voe == nullptr) return kNoVoE;
  return EcatMailboxVoESetCallBackHandler(voe, handler);
}

// The master checks for a mailbox with VoE before it calls.
RAVN_EXPORT EcatResult EcatSlaveMailboxVoEAddWriteData(tagEcatSlave* slave, uint32_t a, uint16_t b, uint64_t c,
                                                       uint16_t length, const uint8_t* data, int32_t timeoutMs) {
  if (slave == nullptr || slave->mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatMailBoxVoEAddWriteData(ravn::mailbox_voe(slave->mailbox), a, b, c, length, data, timeoutMs);
}

RAVN_EXPORT EcatResult EcatSlaveInitMailBoxBridge(tagEcatSlave*) { return ECAT_E_NOTIMPL; }
RAVN_EXPORT EcatResult EcatSlaveGetMailBoxBridgeData(tagEcatSlave*) { return ECAT_E_NOTIMPL; }
RAVN_EXPORT EcatResult EcatSlaveSetMailboxBridgeState(tagEcatSlave*) { return ECAT_E_NOTIMPL; }
RAVN_EXPORT EcatResult EcatSlaveGetMailboxBridgeState(tagEcatSlave*) { return ECAT_E_NOTIMPL; }

// For a list type already present, the existing dictionary is returned with one more use, and
// configuredIndex is ignored. Each successful call needs its own EcatSlaveDestroySlaveOD.
RAVN_EXPORT EcatResult EcatSlaveCreateSlaveOD(tagEcatSlave* slave, uint16_t configuredIndex, uint16_t listType,
                                              tagEcatSlaveOD** od) {
  if (slave == nullptr || od == nullptr) return ECAT_E_INVALIDPOINTER;
  if (slave->mailbox == nullptr) return kNoMailbox;
  if (ravn::mailbox_coe(slave->mailbox) == nullptr) return kNoCoE;
  for (uint32_t i = 0; i < slave->objectDictionaryCount; ++i)
    if (slave->objectDictionaries[i]->listType == listType) {
      ++slave->objectDictionaries[i]->useCount;
      *od = slave->objectDictionaries[i];
      return ECAT_S_OK;
    }
  tagEcatSlaveOD* created = nullptr;
  const EcatResult r = EcatSlaveODCreate(configuredIndex, listType, &created);
  if (ECAT_FAILED(r)) return r;
  auto* grown = static_cast<tagEcatSlaveOD**>(
      EcatRealloc(slave->objectDictionaries, (slave->objectDictionaryCount + 1) * sizeof(tagEcatSlaveOD*)));
  // After a failed realloc the old array is still valid and unchanged, so only the new dictionary
  // has to go.
  if (grown == nullptr) {
    EcatSlaveODDestroy(created, 1);
    return ECAT_E_OUTOFMEMORY;
  }
  slave->objectDictionaries = grown;
  slave->objectDictionaries[slave->objectDictionaryCount++] = created;
  *od = created;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveDestroySlaveOD(tagEcatSlave* slave, tagEcatSlaveOD* od) {
  if (slave == nullptr || od == nullptr) return ECAT_E_INVALIDPOINTER;
  // Checked before the search, so a dictionary without uses returns success even if this slave
  // does not list it.
  if (od->useCount == 0) return ECAT_S_OK;
  uint32_t at = 0;
  while (at < slave->objectDictionaryCount && slave->objectDictionaries[at] != od) ++at;
  if (at == slave->objectDictionaryCount) return ECAT_E_INVALIDARG;
  // Compares the count before lowering it: 2 becomes 1 and the dictionary stays, 1 becomes 0 and
  // the code goes on to free it.
  if (od->useCount-- > 1) return EcatSlaveODDestroy(od, 0);
  {
    // A request still waiting on it ends first: its answer would be written
    // into the freed cache.
    ravn::mailbox::SlavesLock lock(slave->master);
    ravn::od::end_waiting(ravn::mailbox_coe(slave->mailbox), od);
    EcatSlaveODDestroy(od, 1);
  }
  // Closes the gap so that the entries stay contiguous: with 4 entries and at = 1, two pointers
  // move down. For the last entry nothing moves. The array itself keeps its size.
  std::memmove(&slave->objectDictionaries[at], &slave->objectDictionaries[at + 1],
               (slave->objectDictionaryCount - at - 1) * sizeof(tagEcatSlaveOD*));
  --slave->objectDictionaryCount;
  return ECAT_S_OK;
}

}  // extern "C"
