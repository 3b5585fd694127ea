// Card API: mailbox services. FoE addresses 0xFFF0-0xFFFF do not name a
// slave but one of the master's 16 driver-file slots. The object-dictionary
// rows forward to the unified access, which checks its own arguments.
#include <cstdint>

#include "api/api_record.h"
#include "api/frame.h"
#include "master/master_lifecycle.h"
#include "od/od_internal.h"
#include "ravn/master/api_mailbox.h"
#include "ravn/master/error.h"
#include "ravn/master/osal_drv.h"

namespace {

using ravn::api::Call;
using ravn::api::find;
using ravn::api::run;

constexpr uint16_t kFirstSlot = 0xFFF0;

bool is_slot(uint16_t address) { return address >= kFirstSlot; }

tagEcatDriverFile** slot_of(tagEcatMaster* master, uint16_t address) {
  ravn::api::MasterRecord* record = ravn::api::record_of(master);
  return record != nullptr ? &record->files[address & 15u] : nullptr;
}

// The slaves' own FoE is not part of the library yet.
EcatResult slave_foe(tagEcatMaster* master) {
  const EcatResult r = ravn::api::check_guards(ravn::api::kConfigured, master);
  return r != ECAT_S_OK ? r : ECAT_E_NOTIMPL;
}

// Read or write through a slot: a byte count, or the driver file's negated
// error with length 0.
template <class Transfer>
EcatResult transfer(tagEcatMaster* master, uint16_t address, const void* data, uint32_t* length, Transfer&& move) {
  tagEcatDriverFile** slot = slot_of(master, address);
  if (length == nullptr || data == nullptr || slot == nullptr || *slot == nullptr) return ECAT_E_FILE_WRITE;
  const int64_t moved = move(*slot, *length);
  if (moved < 0) {
    *length = 0;
    return static_cast<EcatResult>(-moved);
  }
  *length = static_cast<uint32_t>(moved);
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

// ---- CoE ----------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatAddCoEObject(void* hMaster, tagEcatCoEObject* object) {
  return run(find("EcatAddCoEObject"), hMaster, {object != nullptr},
             [&](const Call& c) { return EcatMasterAddCoEObject(c.master, object); });
}

// ---- FoE ----------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatFoEOpen(void* hMaster, uint16_t address, const char* name, uint32_t password,
                                   uint16_t mode) {
  return run(find("EcatFoEOpen"), hMaster, {name != nullptr}, [&](const Call& c) {
    if (!is_slot(address)) return slave_foe(c.master);
    tagEcatDriverFile** slot = slot_of(c.master, address);
    if (slot == nullptr) return ECAT_E_FILE_OPEN;
    tagEcatDriverFile* opened = EcatDriverFileOpen(ravn::master::load(c.master->driver), name, password, mode);
    // Whatever the open gave, the slot's earlier file goes.
    if (*slot != nullptr) EcatDriverFileClose(*slot);
    *slot = opened;
    return opened != nullptr ? ECAT_S_OK : ECAT_E_FILE_OPEN;
  });
}

RAVN_EXPORT EcatResult EcatFoEClose(void* hMaster, uint16_t address) {
  return run(find("EcatFoEClose"), hMaster, {}, [&](const Call& c) {
    if (!is_slot(address)) return slave_foe(c.master);
    tagEcatDriverFile** slot = slot_of(c.master, address);
    if (slot == nullptr || *slot == nullptr) return ECAT_E_FILE_OPEN;
    EcatDriverFileClose(*slot);
    *slot = nullptr;
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatFoEWrite(void* hMaster, uint16_t address, const uint8_t* data, uint32_t* length) {
  return run(find("EcatFoEWrite"), hMaster, {}, [&](const Call& c) {
    if (!is_slot(address)) return slave_foe(c.master);
    return transfer(c.master, address, data, length,
                    [&](tagEcatDriverFile* file, uint32_t n) { return EcatDriverFileWrite(file, data, n); });
  });
}

RAVN_EXPORT EcatResult EcatFoERead(void* hMaster, uint16_t address, uint8_t* data, uint32_t* length) {
  return run(find("EcatFoERead"), hMaster, {}, [&](const Call& c) {
    if (!is_slot(address)) return slave_foe(c.master);
    return transfer(c.master, address, data, length,
                    [&](tagEcatDriverFile* file, uint32_t n) { return EcatDriverFileRead(file, data, n); });
  });
}

// ---- unified object dictionaries ----------------------------------------------------

RAVN_EXPORT EcatResult EcatODOpen(void* hMaster, uint32_t kind, uint64_t address, uint16_t a, uint32_t b,
                                  tagEcatODHandle** od) {
  return run(find("EcatODOpen"), hMaster, {},
             [&](const Call& c) { return EcatUnifiedODOpen(c.master, kind, address, a, b, od); });
}

RAVN_EXPORT EcatResult EcatODGetListSize(void* hMaster, tagEcatODHandle* od, uint16_t listType, uint64_t a,
                                         uint64_t b, uint64_t c) {
  return run(find("EcatODGetListSize"), hMaster, {},
             [&](const Call& call) { return EcatUnifiedODGetListSize(call.master, od, listType, a, b, c); });
}

RAVN_EXPORT EcatResult EcatODGetList(void* hMaster, tagEcatODHandle* od, uint16_t listType, uint64_t a, uint64_t b,
                                     uint64_t c, uint64_t d) {
  return run(find("EcatODGetList"), hMaster, {},
             [&](const Call& call) { return EcatUnifiedODGetList(call.master, od, listType, a, b, c, d); });
}

RAVN_EXPORT EcatResult EcatODGetObjectDescription(void* hMaster, tagEcatODHandle* od, uint16_t index, uint8_t* a,
                                                  uint64_t b, uint8_t* c, uint64_t d, uint8_t* e, uint64_t f,
                                                  uint8_t* g) {
  return run(find("EcatODGetObjectDescription"), hMaster, {}, [&](const Call& call) {
    return EcatUnifiedODGetObjectDescription(call.master, od, index, a, b, c, d, e, f, g);
  });
}

RAVN_EXPORT EcatResult EcatODGetEntryDescription(void* hMaster, tagEcatODHandle* od, uint16_t index,
                                                 uint8_t subIndex, uint8_t* a, uint64_t b, uint8_t* c, uint64_t d,
                                                 uint64_t e, uint64_t f, uint64_t g, uint8_t* h) {
  return run(find("EcatODGetEntryDescription"), hMaster, {}, [&](const Call& call) {
    return EcatUnifiedODGetEntryDescription(call.master, od, index, subIndex, a, b, c, d, e, f, g, h);
  });
}

// The unified download swaps its two bytes towards the driver; handing them
// over swapped keeps the caller's order at the driver.
RAVN_EXPORT EcatResult EcatODDownload(void* hMaster, tagEcatODHandle* od, uint16_t index, uint8_t a, uint8_t b,
                                      uint64_t data, uint32_t length, uint64_t c, uint8_t* d) {
  return run(find("EcatODDownload"), hMaster, {}, [&](const Call& call) {
    return EcatUnifiedODDownload(call.master, od, index, b, a, data, length, c, d);
  });
}

RAVN_EXPORT EcatResult EcatODUpload(void* hMaster, tagEcatODHandle* od, uint16_t index, uint8_t a, uint8_t b,
                                    uint8_t* data, uint64_t length, uint64_t c, uint8_t* d) {
  return run(find("EcatODUpload"), hMaster, {}, [&](const Call& call) {
    return EcatUnifiedODUpload(call.master, od, index, a, b, data, length, c, d);
  });
}

RAVN_EXPORT EcatResult EcatODClose(void* hMaster, tagEcatODHandle* od) {
  return run(find("EcatODClose"), hMaster, {}, [&](const Call& c) { return EcatUnifiedODClose(c.master, od); });
}

RAVN_EXPORT EcatResult EcatRegisterMasterODInterface(void* hMaster, const tagEcatMasterODInterface* table,
                                                     void* context) {
  return run(find("EcatRegisterMasterODInterface"), hMaster, {},
             [&](const Call& c) { return EcatMasterODInterfaceRegister(c.master, table, context); });
}

RAVN_EXPORT EcatResult EcatUnRegisterMasterODInterface(void* hMaster) {
  return run(find("EcatUnRegisterMasterODInterface"), hMaster, {},
             [&](const Call& c) { return EcatMasterODInterfaceUnRegister(c.master); });
}

}  // extern "C"
