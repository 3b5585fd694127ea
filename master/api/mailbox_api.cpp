// Card API: mailbox services. FoE addresses 0xFFF0-0xFFFF do not name a
// slave but one of the master's 16 driver-file slots.
#include <cstdint>

#include "api/api_record.h"
#include "api/frame.h"
#include "master/master_lifecycle.h"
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

}  // extern "C"
