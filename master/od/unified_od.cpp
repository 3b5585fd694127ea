// The switch behind the card API's object-dictionary calls: each master keeps
// one driver table per dictionary kind, an open binds a handle to one of them,
// and the other calls go to that driver with its own context.
#include "od/od_internal.h"

namespace {

// Answers nullptr for a null master, a kind out of range and an empty slot alike; the caller has
// to tell them apart if it matters.
const tagEcatODDriver* slot(tagEcatMaster* master, uint32_t kind) {
  return master != nullptr && kind < ECAT_OD_KIND_COUNT ? master->odDrivers[kind] : nullptr;
}

}  // namespace

extern "C" {

// Only the pointer is kept, so the table must outlive its use. Replacing or emptying a slot
// affects later opens; existing handles hold the driver they were opened with.
EcatResult EcatUnifiedODAddDriver(tagEcatMaster* master, uint32_t kind, const tagEcatODDriver* driver) {
  if (master == nullptr || kind >= ECAT_OD_KIND_COUNT) return ECAT_E_INVALIDARG;
  master->odDrivers[kind] = driver;
  return ECAT_S_OK;
}

EcatResult EcatUnifiedODOpen(tagEcatMaster* master, uint32_t kind, uint64_t address, uint16_t a, uint32_t b,
                             tagEcatODHandle** handle) {
  // The kind is checked here although slot() checks it too, so that a bad kind gives
  // ECAT_E_INVALIDARG, while a null master or an empty slot gives ECAT_E_NOTIMPL.
  if (handle == nullptr || kind >= ECAT_OD_KIND_COUNT) return ECAT_E_INVALIDARG;
  const tagEcatODDriver* driver = slot(master, kind);
  if (driver == nullptr || driver->Open == nullptr) return ECAT_E_NOTIMPL;
  auto* h = static_cast<tagEcatODHandle*>(EcatMallocEx(sizeof(tagEcatODHandle)));
  if (h == nullptr) return ECAT_E_OUTOFMEMORY;
  *h = tagEcatODHandle{kind, driver, nullptr};
  // The driver fills in the context, which the forwards below hand back to it. For the master
  // dictionary this is the address of its registration.
  const EcatResult r = driver->Open(master, address, a, b, &h->context);
  // The caller's pointer is written only after success, so a failed open leaves it as it was and
  // has nothing to close.
  if (ECAT_FAILED(r)) {
    EcatFreeEx(h);
    return r;
  }
  *handle = h;
  return ECAT_S_OK;
}

EcatResult EcatUnifiedODGetListSize(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t listType, uint64_t a,
                                    uint64_t b, uint64_t c) {
  // Only a is required; b and c go on unchecked, and the master's driver reads them as the
  // optional result slot and event.
  if (handle == nullptr || a == 0) return ECAT_E_INVALIDARG;
  if (handle->driver->GetListSize == nullptr) return ECAT_E_NOTIMPL;
  return handle->driver->GetListSize(master, handle->context, listType, a, b, c);
}

EcatResult EcatUnifiedODGetList(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t listType, uint64_t a,
                                uint64_t b, uint64_t c, uint64_t d) {
  if (handle == nullptr || a == 0 || b == 0) return ECAT_E_INVALIDARG;
  if (handle->driver->GetList == nullptr) return ECAT_E_NOTIMPL;
  return handle->driver->GetList(master, handle->context, listType, a, b, c, d);
}

EcatResult EcatUnifiedODGetObjectDescription(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t index, uint8_t* a,
                                             uint64_t b, uint8_t* c, uint64_t d, uint8_t* e, uint64_t f, uint8_t* g) {
  // The one argument not checked is f, which the master's driver takes as its result slot, where
  // zero means none.
  if (handle == nullptr || a == nullptr || b == 0 || c == nullptr || d == 0 || e == nullptr || g == nullptr)
    return ECAT_E_INVALIDPOINTER;
  if (handle->driver->GetObjectDescription == nullptr) return ECAT_E_NOTIMPL;
  return handle->driver->GetObjectDescription(master, handle->context, index, a, b, c, d, e, f, g);
}

EcatResult EcatUnifiedODGetEntryDescription(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t index,
                                            uint8_t subIndex, uint8_t* a, uint64_t b, uint8_t* c, uint64_t d,
                                            uint64_t e, uint64_t f, uint64_t g, uint8_t* h) {
  // e, f and g may be zero and reach the driver as they are.
  if (handle == nullptr || a == nullptr || b == 0 || c == nullptr || d == 0 || h == nullptr)
    return ECAT_E_INVALIDPOINTER;
  if (handle->driver->GetEntryDescription == nullptr) return ECAT_E_NOTIMPL;
  return handle->driver->GetEntryDescription(master, handle->context, index, subIndex, a, b, c, d, e, f, g, h);
}

EcatResult EcatUnifiedODDownload(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t index, uint8_t a, uint8_t b,
                                 uint64_t data, uint32_t length, uint64_t c, uint8_t* d) {
  if (handle == nullptr || data == 0 || d == nullptr) return ECAT_E_INVALIDPOINTER;
  if (handle->driver->Download == nullptr) return ECAT_E_NOTIMPL;
  // The two bytes change places here: a call with a = 1 and b = 5 reaches the master's driver as
  // sub-index 5 and flag 1. Upload passes them straight through, so the two calls must not be made
  // alike without changing their callers.
  return handle->driver->Download(master, handle->context, index, b, a, data, length, c, d);
}

EcatResult EcatUnifiedODUpload(tagEcatMaster* master, tagEcatODHandle* handle, uint16_t index, uint8_t a, uint8_t b,
                               uint8_t* data, uint64_t length, uint64_t c, uint8_t* d) {
  if (handle == nullptr || data == nullptr || length == 0 || d == nullptr) return ECAT_E_INVALIDPOINTER;
  if (handle->driver->Upload == nullptr) return ECAT_E_NOTIMPL;
  return handle->driver->Upload(master, handle->context, index, a, b, data, length, c, d);
}

EcatResult EcatUnifiedODClose(tagEcatMaster* master, tagEcatODHandle* handle) {
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  // A driver without a Close has nothing to release, which counts as success.
  const EcatResult r = handle->driver->Close != nullptr ? handle->driver->Close(master, handle->context) : ECAT_S_OK;
  // The handle is freed even when the driver's Close fails, so the caller must not use it or close
  // it again, whatever the result says.
  EcatFreeEx(handle);
  return r;
}

}  // extern "C"
