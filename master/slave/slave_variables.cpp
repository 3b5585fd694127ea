// The slave's process-image variables: its status variable, one variable per
// PDO entry, and the answers about variable handles.
#include <cstdio>
#include <cstring>

#include "ravn/master/creator.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/pi_table.h"
#include "ravn/master/process_image.h"
#include "slave/slave_internal.h"

namespace {

constexpr EcatResult kConfigurationError = 0x802B;
constexpr EcatResult kInvalidData = 0x8006;
constexpr EcatResult kNoSubIndex = 0x840D;
constexpr EcatResult kNotFound = 0x8400;
// EcatSlavePostInit binds the status variable only if its type and width equal these two values;
// the width matches the two bytes that are mirrored.
constexpr uint32_t kStatusDataType = 8;
constexpr uint32_t kStatusBits = 16;
// Names the four fields map_pdo fills in; a field added there needs its bit here.
constexpr uint32_t kEntryVariable =
    ECAT_DESC_VAR_NAME | ECAT_DESC_VAR_DATATYPE | ECAT_DESC_VAR_BITSIZE | ECAT_DESC_VAR_BITOFFS;

// Passing null for %s is undefined, so a missing name prints as empty text.
const char* text(const char* s) { return s != nullptr ? s : ""; }

// Formats into the slave's name buffer, grown to fit; false without memory.
bool compose(tagEcatSlave* slave, const char* format, const char* a, const char* b, const char* c) {
  // A first pass only measures: "Drive", "Out" and "Speed" joined by dots need 15 characters, so
  // 16 bytes with the terminator. The arguments must not point into the name buffer, which may
  // move below.
  const int needed = std::snprintf(nullptr, 0, format, a, b, c);
  if (needed < 0) return false;
  const uint32_t size = static_cast<uint32_t>(needed) + 1;
  if (slave->nameBuffer == nullptr || slave->nameBufferSize < size) {
    // Never smaller than the standard size, so that most later names fit without growing again.
    const uint32_t grown = size > ECAT_SLAVE_NAME_BUFFER ? size : ECAT_SLAVE_NAME_BUFFER;
    auto* buffer = static_cast<char*>(EcatRealloc(slave->nameBuffer, grown));
    if (buffer == nullptr) return false;
    slave->nameBuffer = buffer;
    slave->nameBufferSize = grown;
  }
  // The text is valid only until the next call for this slave, which overwrites it.
  std::snprintf(slave->nameBuffer, slave->nameBufferSize, format, a, b, c);
  return true;
}

// With duplicate indexes the first PDO wins.
tagEcatSlavePdo* find_pdo(tagEcatSlavePdo* pdos, uint32_t count, uint32_t index) {
  for (uint32_t i = 0; i < count; ++i)
    if (pdos[i].desc.Index == index) return &pdos[i];
  return nullptr;
}

// Needs every bit of the mask, matching how EcatSlaveSetProcessData records a range.
bool has_range(const tagEcatSlave* slave, uint32_t bits) { return (slave->presence & bits) == bits; }

// The next free bit in the process image and the first bit past the slave's range for one
// direction.
struct Cursor {
  uint32_t bit;
  uint32_t end;
};

// Gives each entry of the PDO a variable at the cursor and stores its handle, reusing a variable
// already there. The cursor is a reference, so the next PDO continues where this one stopped.
EcatResult map_pdo(tagEcatSlave* slave, tagEcatSlavePdo* pdo, bool output, Cursor& cursor) {
  tagEcatMaster* master = slave->master;
  // An array from an earlier run is reused. A new one is zeroed, so entries not reached after a
  // failure hold null, which no valid handle equals.
  if (pdo->handles == nullptr && pdo->desc.EntryCount > 0) {
    pdo->handles = static_cast<void**>(EcatMalloc(pdo->desc.EntryCount * sizeof(void*)));
    if (pdo->handles == nullptr) return ECAT_E_OUTOFMEMORY;
    std::memset(pdo->handles, 0, pdo->desc.EntryCount * sizeof(void*));
  }
  for (uint32_t e = 0; e < pdo->desc.EntryCount; ++e) {
    const tagEcatDescPdoEntry& entry = pdo->desc.Entries[e];
    // Without a length the position of all following entries would be unknown, so the whole
    // mapping fails.
    if ((entry.Presence & ECAT_DESC_ENTRY_BITLEN) == 0 || entry.BitLen == 0) return kInvalidData;
    // Added in 64 bits so that it cannot wrap. At bit 16 with end 32, an entry of 16 bits just
    // fits and one of 17 is refused.
    if (uint64_t{cursor.bit} + entry.BitLen > cursor.end) return kInvalidData;
    const uint8_t direction = output ? ECAT_PI_DIR_OUTPUT : ECAT_PI_DIR_INPUT;
    tagEcatPiVarKey* key = nullptr;
    void* handle = nullptr;
    // A variable counts as the same only if direction, offset and size all agree; its own name is
    // then kept.
    if (EcatPiCheckVariableExists(master->variables, direction, cursor.bit, entry.BitLen, &key) == ECAT_S_OK) {
      handle = key;
    } else {
      if (!compose(slave, "%s.%s.%s", slave->name, text(pdo->desc.Name), text(entry.Name)))
        return ECAT_E_OUTOFMEMORY;
      tagEcatDescVariable desc{};
      desc.Name = slave->nameBuffer;
      desc.DataType = entry.DataTypeCode;
      desc.BitSize = entry.BitLen;
      desc.BitOffs = cursor.bit;
      desc.Presence = kEntryVariable;
      tagEcatVariable* variable = EcatVariableCreate(&desc);
      if (variable == nullptr) return ECAT_E_OUTOFMEMORY;
      const EcatResult r = EcatMasterAddVariable(master, variable, output ? 2 : 1);
      if (ECAT_FAILED(r)) {
        // A variable the master refused is still ours to destroy; an accepted one is not.
        EcatVariableDestroy(variable);
        return r;
      }
      // Looks the variable up by the name composed above, so nothing may write to the name buffer
      // in between.
      const EcatResult h = EcatPiGetVariableHandle(master->variables, slave->nameBuffer, &handle);
      if (ECAT_FAILED(h)) return h;
    }
    pdo->handles[e] = handle;
    // Moves on for reused and new variables alike: entries of 16 and 8 bits from bit 100 land at
    // 100 and 116 and leave the cursor at 124.
    cursor.bit += entry.BitLen;
  }
  return ECAT_S_OK;
}

// A variable with the right name but another direction, type or width is passed over, and the
// status is then not mirrored.
void bind_status_variable(tagEcatSlave* slave, tagEcatPiVarKey* key) {
  if (key->direction != ECAT_PI_DIR_INPUT || key->dataType != kStatusDataType || key->bitSize != kStatusBits) return;
  slave->statusVariablePresent = 1;
  slave->statusVariableBitOffset = static_cast<uint16_t>(key->bitOffset);
}

bool entry_of(tagEcatSlavePdo* pdos, uint32_t count, void* handle, const tagEcatDescPdoEntry** entry) {
  for (uint32_t p = 0; p < count; ++p)
    for (uint32_t e = 0; pdos[p].handles != nullptr && e < pdos[p].desc.EntryCount; ++e)
      if (pdos[p].handles[e] == handle) {
        *entry = &pdos[p].desc.Entries[e];
        return true;
      }
  return false;
}

}  // namespace

extern "C" {

// Needs the name, the ranges, the sync managers and the PDOs in place, since it turns them into
// variables. A failure returns at once and keeps what was mapped so far.
RAVN_EXPORT EcatResult EcatSlavePostInit(tagEcatSlave* slave) {
  if (slave == nullptr || slave->master == nullptr) return ECAT_E_INVALIDPOINTER;
  slave->online = 1;
  // Dropped first, so that a binding from an earlier run cannot outlive its variable.
  slave->statusVariablePresent = 0;
  if (slave->name == nullptr) return kConfigurationError;
  if (!compose(slave, "%s%s%s", slave->name, ".InfoData.State", "")) return ECAT_E_OUTOFMEMORY;
  tagEcatPiVarKey* status = nullptr;
  if (EcatPiGetVariable(slave->master->variables, slave->nameBuffer, &status) == ECAT_S_OK)
    bind_status_variable(slave, status);
  // The old word is discarded whole; the call then sets the state bits to 0 and writes the result
  // to the image if a variable was bound above.
  slave->statusWord = 15;
  EcatSlaveSetStatusState(slave, 0);
  if (slave->syncManagers == nullptr) return ECAT_S_OK;
  // One cursor per direction runs across all sync managers, so the order of managers and of their
  // PDO lists decides each entry's offset.
  Cursor outputs{slave->outputRange.bitStart, slave->outputRange.bitStart + slave->outputRange.bitLength};
  Cursor inputs{slave->inputRange.bitStart, slave->inputRange.bitStart + slave->inputRange.bitLength};
  for (uint32_t s = 0; s < ECAT_SLAVE_SYNC_MANAGERS; ++s) {
    const tagEcatDescSyncMgrSettings& sm = slave->syncManagers[s];
    if (sm.Enable == 0) continue;
    for (uint32_t i = 0; i < sm.PdoCount; ++i) {
      // A slave with outputs and inputs assigns both kinds: a PDO that is not
      // an RxPDO is looked up among the TxPDOs.
      tagEcatSlavePdo* pdo = nullptr;
      bool output = false;
      if (has_range(slave, ECAT_SLAVE_HAS_OUTPUTS)) {
        pdo = find_pdo(slave->rxPdos, slave->rxPdoCount, sm.Pdos[i]);
        output = pdo != nullptr;
      }
      if (pdo == nullptr && has_range(slave, ECAT_SLAVE_HAS_INPUTS))
        pdo = find_pdo(slave->txPdos, slave->txPdoCount, sm.Pdos[i]);
      if (pdo == nullptr) {
        // The load fails here: the line names what it found wrong.
        EcatMasterSetError(slave->master, ECAT_TRACE_SEVERITY_ERROR, 0xFFFFFFFFu,
                           "Invalid configuration. Sync manager %u of the slave '%s' assigns the PDO 0x%04X, "
                           "which the slave does not describe",
                           static_cast<unsigned>(s), slave->name, static_cast<unsigned>(sm.Pdos[i]));
        return kConfigurationError;
      }
      const EcatResult r = map_pdo(slave, pdo, output, output ? outputs : inputs);
      if (ECAT_FAILED(r)) return r;
    }
  }
  return ECAT_S_OK;
}

// Tells whether the handle belongs to this slave: first as a mapped PDO entry, then by the
// variable's name. Index and subindex are filled only for an entry.
RAVN_EXPORT EcatResult EcatSlaveCheckPiVarHandle(tagEcatSlave* slave, void* handle, uint16_t* index,
                                                 uint8_t* subIndex, uint32_t* kind) {
  if (slave == nullptr || handle == nullptr || index == nullptr || subIndex == nullptr || kind == nullptr)
    return ECAT_E_INVALIDPOINTER;
  const tagEcatDescPdoEntry* entry = nullptr;
  if (entry_of(slave->rxPdos, slave->rxPdoCount, handle, &entry) ||
      entry_of(slave->txPdos, slave->txPdoCount, handle, &entry)) {
    *index = entry->Index;
    // The index is already written here, so the caller has it even with this result.
    if ((entry->Presence & ECAT_DESC_ENTRY_SUBINDEX) == 0) return kNoSubIndex;
    *subIndex = static_cast<uint8_t>(entry->SubIndex);
    *kind = ECAT_SLAVE_VAR_PDO_ENTRY;
    return ECAT_S_OK;
  }
  if (slave->name == nullptr || slave->master == nullptr) return kNotFound;
  tagEcatPiTable* table = slave->master->variables;
  const auto* key = static_cast<const tagEcatPiVarKey*>(handle);
  uint32_t length = 0;
  // Asks only for the length; the second call fills the buffer of that size.
  EcatPiGetVariableName(table, key, nullptr, &length);
  if (length == 0) return kNotFound;
  auto* name = static_cast<char*>(EcatMalloc(length));
  if (name == nullptr) return ECAT_E_OUTOFMEMORY;
  EcatResult r = EcatPiGetVariableName(table, key, name, &length);
  const size_t prefix = std::strlen(slave->name);
  // The dot keeps "Drive1" from claiming "Drive10.Speed": the first six characters match, but the
  // seventh is '0'.
  if (r == ECAT_S_OK && std::strncmp(name, slave->name, prefix) == 0 && name[prefix] == '.') {
    *kind = ECAT_SLAVE_VAR_OTHER;
  } else {
    r = kNotFound;
  }
  EcatFree(name);
  return r;
}

// A null pointer means that the criterion is not applied. The first slave that recognises the
// handle decides alone, and the remaining slaves are not asked.
RAVN_EXPORT EcatResult EcatSlaveFilterPiVarHandle(void* handle, const uint16_t* stationAddress,
                                                  const uint16_t* objectIndex, const uint8_t* subIndex,
                                                  uint32_t kindMask) {
  void* hMaster = nullptr;
  tagEcatMaster* master = nullptr;
  if (handle == nullptr) return ECAT_E_INVALIDARG;
  // A table outside any master (a test's, a tool's) has no slaves.
  if (EcatMasterCreatorFindRelatedMaster(nullptr, handle, 1, &hMaster, &master) != ECAT_S_OK) master = nullptr;
  const uint16_t slaveCount = master != nullptr ? master->slaveCount : 0;
  for (uint16_t i = 0; i < slaveCount; ++i) {
    tagEcatSlave* slave = master->slaves[i];
    uint16_t index = 0;
    uint8_t sub = 0;
    uint32_t kind = 0;
    if (EcatSlaveCheckPiVarHandle(slave, handle, &index, &sub, &kind) != ECAT_S_OK) continue;
    if (stationAddress != nullptr && *stationAddress != slave->stationAddress) return ECAT_E_FAIL;
    // Object and subindex work only as a pair; one without the other is ignored. For a variable
    // that is not a PDO entry both are still 0 here.
    if (objectIndex != nullptr && subIndex != nullptr && (*objectIndex != index || *subIndex != sub))
      return ECAT_E_FAIL;
    return (kind & kindMask) != 0 ? ECAT_S_OK : ECAT_E_FAIL;
  }
  // No slave claimed the handle, so it has no object to match, passes only for station 0 or none,
  // and counts as the other kind.
  if (objectIndex != nullptr && subIndex != nullptr) return ECAT_E_FAIL;
  if (stationAddress != nullptr && *stationAddress != 0) return ECAT_E_FAIL;
  return (kindMask & ECAT_SLAVE_VAR_OTHER) != 0 ? ECAT_S_OK : ECAT_E_FAIL;
}

}  // extern "C"
