// Card API: mailbox services. FoE addresses 0xFFF0-0xFFFF do not name a
// slave but one of the master's 16 driver-file slots. The object-dictionary
// rows forward to the unified access, which checks its own arguments.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "api/api_record.h"
#include "api/frame.h"
#include "mailbox/requests_internal.h"
#include "master/master_lifecycle.h"
#include "od/od_internal.h"
#include "ravn/master/api_mailbox.h"
#include "ravn/master/error.h"
#include "ravn/master/mailbox.h"
#include "ravn/master/mailbox_requests.h"
#include "ravn/master/osal_drv.h"

namespace {

using ravn::api::Call;
using ravn::api::find;
using ravn::api::run;

// Lowest slot address. The slots run up to 0xFFFF, the largest uint16_t, so a single lower bound
// is enough to recognise them.
constexpr uint16_t kFirstSlot = 0xFFF0;
// The longest single wait EcatMailboxWait asks for, and so roughly the longest time a blocked
// caller takes to notice that its master is closing.
constexpr uint32_t kWaitSliceMs = 50;

bool is_slot(uint16_t address) { return address >= kFirstSlot; }

// Gives the place of the file pointer and not the file, so that open and close can replace it;
// null when the master has no record. The mask takes the low four bits: 0xFFF3 gives slot 3,
// 0xFFFF slot 15. It would also map 0x0013 to slot 3, so callers must have passed is_slot first.
tagEcatDriverFile** slot_of(tagEcatMaster* master, uint16_t address) {
  ravn::api::MasterRecord* record = ravn::api::record_of(master);
  return record != nullptr ? &record->files[address & 15u] : nullptr;
}


// Read or write through a slot: a byte count, or the driver file's negated
// error with length 0.
template <class Transfer>
EcatResult transfer(tagEcatMaster* master, uint16_t address, const void* data, uint32_t* length, Transfer&& move) {
  // `data` comes in only for the null test; the transfer itself uses the pointer that `move`
  // captured.
  tagEcatDriverFile** slot = slot_of(master, address);
  // A null argument, a master without a record and a slot with no open file all answer this one
  // code, for reads as well as writes, and leave *length as it was.
  if (length == nullptr || data == nullptr || slot == nullptr || *slot == nullptr) return ECAT_E_FILE_WRITE;
  // *length goes in as the wanted count and comes back as the moved one: 100 asked and 40 moved
  // gives *length 40 and ECAT_S_OK, so a short transfer is no error here. The signed 64 bits hold
  // any uint32_t count as well as a negative error.
  const int64_t moved = move(*slot, *length);
  if (moved < 0) {
    *length = 0;
    // The error arrives negated, so a result of -5 is returned as code 5.
    return static_cast<EcatResult>(-moved);
  }
  *length = static_cast<uint32_t>(moved);
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

// ---- CoE ----------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatAddCoEObject(void* hMaster, tagEcatCoEObject* object) {
  // A null object answers 0x8015 before the handle is looked at, so it wins over a bad handle. The
  // row has the master's Ex lock held around the insertion.
  return run(find("EcatAddCoEObject"), hMaster, {object != nullptr},
             [&](const Call& c) { return EcatMasterAddCoEObject(c.master, object); });
}

// ---- slave object dictionaries ------------------------------------------------------

RAVN_EXPORT EcatResult EcatSlaveODCreateObject(void* hMaster, uint16_t slave, uint16_t listType,
                                               tagEcatSlaveOD** od) {
  // The row carries no configuration guard, unlike destroying a dictionary or listing its indexes.
  return run(find("EcatSlaveODCreateObject"), hMaster, {od != nullptr},
             [&](const Call& c) { return EcatMasterSlaveODCreate(c.master, slave, listType, od); });
}

RAVN_EXPORT EcatResult EcatSlaveODDestroyObject(void* hMaster, tagEcatSlaveOD* od) {
  // A missing configuration answers 0x8015 too, the same code as a null dictionary, so the result
  // alone does not tell the caller which of the two it was.
  return run(find("EcatSlaveODDestroyObject"), hMaster, {od != nullptr},
             [&](const Call& c) { return EcatMasterSlaveODDestroy(c.master, od); });
}

RAVN_EXPORT EcatResult EcatSlaveODGetObjectsIndexes(void* hMaster, uint16_t slave,
                                                    tagEcatSlaveODListRequest* request) {
  // The null request is refused before the handle, the missing configuration only after it; both
  // give 0x8015.
  return run(find("EcatSlaveODGetObjectsIndexes"), hMaster, {request != nullptr},
             [&](const Call& c) { return EcatMasterSlaveODGetIndexes(c.master, slave, request); });
}

RAVN_EXPORT EcatResult EcatSlaveODGetDescription(void* hMaster, uint16_t slave, tagEcatSlaveOD* od,
                                                 tagEcatSlaveODescRequest* request) {
  // The flags stand in the order of the row's checks, since the frame pairs them by position. A
  // flag left out is simply not checked, because first_missing stops at the shorter of the two
  // lists.
  return run(find("EcatSlaveODGetDescription"), hMaster, {od != nullptr, request != nullptr},
             [&](const Call& c) { return EcatMasterSlaveODGetObjectDescription(c.master, slave, od, request); });
}

RAVN_EXPORT EcatResult EcatSlaveODGetEntryDescription(void* hMaster, uint16_t slave, tagEcatSlaveOD* od,
                                                      tagEcatSlaveOEntryRequest* request) {
  // Same checks and lock as the object description, but the row sets no guard, so the frame does
  // not ask for a configuration here.
  return run(find("EcatSlaveODGetEntryDescription"), hMaster, {od != nullptr, request != nullptr},
             [&](const Call& c) { return EcatMasterSlaveODGetObjectEntryDescription(c.master, slave, od, request); });
}

RAVN_EXPORT EcatResult EcatMasterODPrepareObjectForCA(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                      uint8_t* entries) {
  // Runs without a lock from the frame, because the callee waits on the slave; a lock in the row
  // would be held for that whole wait.
  return run(find("EcatMasterODPrepareObjectForCA"), hMaster, {od != nullptr, entries != nullptr},
             [&](const Call& c) { return EcatMasterSlaveODPrepareObjectForCA(c.master, od, index, entries); });
}

RAVN_EXPORT EcatResult EcatMasterODObjectCAUploadRequest(void* hMaster, tagEcatSlaveOD* od, uint16_t index) {
  // Like the preparation, this transfer gets no lock from the frame; reading the value out with
  // EcatMasterODObjectCAGetValue does.
  return run(find("EcatMasterODObjectCAUploadRequest"), hMaster, {od != nullptr},
             [&](const Call& c) { return EcatMasterSlaveODObjectCAUploadRequest(c.master, od, index); });
}

RAVN_EXPORT EcatResult EcatMasterODObjectCADownloadRequest(void* hMaster, tagEcatSlaveOD* od, uint16_t index) {
  // The counterpart of the upload, under the same rule: only the dictionary is checked and the row
  // must stay without a lock.
  return run(find("EcatMasterODObjectCADownloadRequest"), hMaster, {od != nullptr},
             [&](const Call& c) { return EcatMasterSlaveODObjectCADownloadRequest(c.master, od, index); });
}

RAVN_EXPORT EcatResult EcatMasterODObjectCAGetValue(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                    uint8_t subIndex, uint8_t* data, uint16_t* size) {
  // The flags follow the row (dictionary, length, value) and not the parameter list, where data
  // comes before size. All three checks share one code today, but a different code in the row
  // would be matched by this order.
  return run(find("EcatMasterODObjectCAGetValue"), hMaster, {od != nullptr, size != nullptr, data != nullptr},
             [&](const Call& c) {
               // The callee takes data before size, the reverse of the flags above.
               return EcatMasterSlaveODObjectCAGetValue(c.master, od, index, subIndex, data, size);
             });
}

RAVN_EXPORT EcatResult EcatMasterODObjectCASetValue(void* hMaster, tagEcatSlaveOD* od, uint16_t index,
                                                    uint8_t subIndex, const uint8_t* data) {
  // Here the row names the value first and the dictionary second. No length is passed: the callee
  // gets the entry only by index and subindex.
  return run(find("EcatMasterODObjectCASetValue"), hMaster, {data != nullptr, od != nullptr},
             [&](const Call& c) { return EcatMasterSlaveODObjectCASetValue(c.master, od, index, subIndex, data); });
}

// ---- FoE ----------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatFoEOpen(void* hMaster, uint16_t address, const char* name, uint32_t password,
                                   uint16_t mode) {
  // The row's connected guard applies to slaves and slots alike. The configured guard cannot go
  // into the row, because a driver file may be opened on a master without a configuration; the
  // slave branch therefore asks for it itself.
  return run(find("EcatFoEOpen"), hMaster, {name != nullptr}, [&](const Call& c) {
    if (!is_slot(address)) {
      const EcatResult r = ravn::api::check_guards(ravn::api::kConfigured, c.master);
      return r != ECAT_S_OK ? r : EcatMasterFoEOpen(c.master, address, name, password, mode);
    }
    tagEcatDriverFile** slot = slot_of(c.master, address);
    if (slot == nullptr) return ECAT_E_FILE_OPEN;
    // The new file is opened while the slot's earlier one is still open, and the earlier one is
    // closed afterwards.
    tagEcatDriverFile* opened = EcatDriverFileOpen(ravn::master::load(c.master->driver), name, password, mode);
    // Whatever the open gave, the slot's earlier file goes.
    if (*slot != nullptr) EcatDriverFileClose(*slot);
    *slot = opened;
    // A failed open leaves the slot empty: later reads and writes on it answer ECAT_E_FILE_WRITE
    // and a close answers ECAT_E_FILE_OPEN, until an open succeeds.
    return opened != nullptr ? ECAT_S_OK : ECAT_E_FILE_OPEN;
  });
}

RAVN_EXPORT EcatResult EcatFoEClose(void* hMaster, uint16_t address) {
  // The row has no connected guard, unlike the open, so a file can still be closed after the
  // master was disconnected.
  return run(find("EcatFoEClose"), hMaster, {}, [&](const Call& c) {
    if (!is_slot(address)) return EcatMasterFoEClose(c.master, address);
    tagEcatDriverFile** slot = slot_of(c.master, address);
    // Closing an empty slot is an error and not a no-op, so the second of two closes in a row gets
    // ECAT_E_FILE_OPEN.
    if (slot == nullptr || *slot == nullptr) return ECAT_E_FILE_OPEN;
    // The pointer is cleared right after the close; left in place, the next open or close on this
    // slot would close the same file again.
    EcatDriverFileClose(*slot);
    *slot = nullptr;
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatFoEWrite(void* hMaster, uint16_t address, const uint8_t* data, uint32_t* length) {
  // The row names no arguments, hence the empty list. For a slot, transfer checks the pointers;
  // for a slave they go on to the callee as given.
  return run(find("EcatFoEWrite"), hMaster, {}, [&](const Call& c) {
    // The slave's FoE only reads the data it sends.
    if (!is_slot(address)) return EcatMasterFoEWrite(c.master, address, const_cast<uint8_t*>(data), length);
    // The lambda gets the count by value, so only transfer writes *length, on success and on error
    // alike.
    return transfer(c.master, address, data, length,
                    [&](tagEcatDriverFile* file, uint32_t n) { return EcatDriverFileWrite(file, data, n); });
  });
}

RAVN_EXPORT EcatResult EcatFoERead(void* hMaster, uint16_t address, uint8_t* data, uint32_t* length) {
  // Takes the same two ways as the write. The lambda fills the caller's buffer through its own
  // capture, as transfer sees the buffer only as const.
  return run(find("EcatFoERead"), hMaster, {}, [&](const Call& c) {
    if (!is_slot(address)) return EcatMasterFoERead(c.master, address, data, length);
    return transfer(c.master, address, data, length,
                    [&](tagEcatDriverFile* file, uint32_t n) { return EcatDriverFileRead(file, data, n); });
  });
}

// ---- unified object dictionaries ----------------------------------------------------

RAVN_EXPORT EcatResult EcatODOpen(void* hMaster, uint32_t kind, uint64_t address, uint16_t a, uint32_t b,
                                  tagEcatODHandle** od) {
  // The frame resolves and holds the master and nothing more: no argument check, guard or lock. A
  // null `od` reaches the callee, which answers for it. The other unified calls below work the
  // same way.
  return run(find("EcatODOpen"), hMaster, {},
             [&](const Call& c) { return EcatUnifiedODOpen(c.master, kind, address, a, b, od); });
}

RAVN_EXPORT EcatResult EcatODGetListSize(void* hMaster, tagEcatODHandle* od, uint16_t listType, uint64_t a,
                                         uint64_t b, uint64_t c) {
  // The frame's argument is named `call` here, since `c` is one of the values passed on; capturing
  // both under one name would hide the caller's value.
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
    // Pointers and 64-bit values alternate, so exchanging neighbours does not compile, but
    // exchanging two of the same type does. Keep the declared order.
    return EcatUnifiedODGetObjectDescription(call.master, od, index, a, b, c, d, e, f, g);
  });
}

RAVN_EXPORT EcatResult EcatODGetEntryDescription(void* hMaster, tagEcatODHandle* od, uint16_t index,
                                                 uint8_t subIndex, uint8_t* a, uint64_t b, uint8_t* c, uint64_t d,
                                                 uint64_t e, uint64_t f, uint64_t g, uint8_t* h) {
  return run(find("EcatODGetEntryDescription"), hMaster, {}, [&](const Call& call) {
    // `d` to `g` are four 64-bit values in a row; a mix-up among them compiles without a warning.
    return EcatUnifiedODGetEntryDescription(call.master, od, index, subIndex, a, b, c, d, e, f, g, h);
  });
}

// The unified download swaps its two bytes towards the driver; handing them
// over swapped keeps the caller's order at the driver.
RAVN_EXPORT EcatResult EcatODDownload(void* hMaster, tagEcatODHandle* od, uint16_t index, uint8_t a, uint8_t b,
                                      uint64_t data, uint32_t length, uint64_t c, uint8_t* d) {
  return run(find("EcatODDownload"), hMaster, {}, [&](const Call& call) {
    // With a = 1 and b = 0 the callee gets 0 and then 1.
    return EcatUnifiedODDownload(call.master, od, index, b, a, data, length, c, d);
  });
}

RAVN_EXPORT EcatResult EcatODUpload(void* hMaster, tagEcatODHandle* od, uint16_t index, uint8_t a, uint8_t b,
                                    uint8_t* data, uint64_t length, uint64_t c, uint8_t* d) {
  return run(find("EcatODUpload"), hMaster, {}, [&](const Call& call) {
    // No exchange here: the upload passes the two bytes in the caller's order. The difference from
    // the download is intended, so the two calls must not be made alike.
    return EcatUnifiedODUpload(call.master, od, index, a, b, data, length, c, d);
  });
}

RAVN_EXPORT EcatResult EcatODClose(void* hMaster, tagEcatODHandle* od) {
  return run(find("EcatODClose"), hMaster, {}, [&](const Call& c) { return EcatUnifiedODClose(c.master, od); });
}

RAVN_EXPORT EcatResult EcatRegisterMasterODInterface(void* hMaster, const tagEcatMasterODInterface* table,
                                                     void* context) {
  // Table and context are passed on unchecked by the frame; the row only asks for a valid master.
  return run(find("EcatRegisterMasterODInterface"), hMaster, {},
             [&](const Call& c) { return EcatMasterODInterfaceRegister(c.master, table, context); });
}

RAVN_EXPORT EcatResult EcatUnRegisterMasterODInterface(void* hMaster) {
  return run(find("EcatUnRegisterMasterODInterface"), hMaster, {},
             [&](const Call& c) { return EcatMasterODInterfaceUnRegister(c.master); });
}

// ---- asynchronous mailbox requests ---------------------------------------------------

RAVN_EXPORT EcatResult EcatMailboxCoERequestCreate(void* hMaster, uint16_t fixedAddress, uint16_t index,
                                                   uint8_t subIndex, uint8_t flags, uint64_t value,
                                                   tagEcatMailboxRequest** request) {
  // The out pointer is checked before the handle. The requests lock is held while the request is
  // created, so no other call holding that lock runs in between.
  return run(find("EcatMailboxCoERequestCreate"), hMaster, {request != nullptr}, [&](const Call& c) {
    return EcatMailboxRequestCoERequestCreate(c.master, fixedAddress, index, subIndex, flags, value, request);
  });
}

// The last argument is not passed on.
RAVN_EXPORT EcatResult EcatMailboxSoERequestCreate(void* hMaster, uint16_t fixedAddress, uint8_t driveNo,
                                                   uint8_t type, uint8_t elementFlags, uint16_t idn,
                                                   uint16_t errorCode, uint32_t size, uint64_t,
                                                   tagEcatMailboxRequest** request) {
  // The row has no check for the out pointer, so a null one is the callee's to answer. The unnamed
  // 64-bit parameter has to stay in the signature: callers of the C export pass it, and without it
  // `request` would be taken from the wrong place.
  return run(find("EcatMailboxSoERequestCreate"), hMaster, {}, [&](const Call& c) {
    return EcatMailboxRequestSoERequestCreate(c.master, fixedAddress, driveNo, type, elementFlags, idn, errorCode,
                                              size, request);
  });
}

RAVN_EXPORT EcatResult EcatMailboxSoEGetElementFlags(void* hMaster, tagEcatMailboxRequest* request, uint8_t* flags) {
  // A null request answers 0x8002 here, not the 0x8015 of the create call. The frame answers only
  // for the request; `flags` is passed on as given.
  return run(find("EcatMailboxSoEGetElementFlags"), hMaster, {request != nullptr},
             [&](const Call& c) { return EcatMailboxRequestSoEGetElementFlags(c.master, request, flags); });
}

RAVN_EXPORT EcatResult EcatMailboxSoEGetIDN(void* hMaster, tagEcatMailboxRequest* request, uint16_t* idn) {
  return run(find("EcatMailboxSoEGetIDN"), hMaster, {request != nullptr},
             [&](const Call& c) { return EcatMailboxRequestSoEGetIDN(c.master, request, idn); });
}

RAVN_EXPORT EcatResult EcatMailboxSoEGetErrorCode(void* hMaster, tagEcatMailboxRequest* request, uint16_t* code) {
  return run(find("EcatMailboxSoEGetErrorCode"), hMaster, {request != nullptr},
             [&](const Call& c) { return EcatMailboxRequestSoEGetErrorCode(c.master, request, code); });
}

RAVN_EXPORT EcatResult EcatMailboxSoEGetDriveNumber(void* hMaster, tagEcatMailboxRequest* request, uint8_t* drive) {
  return run(find("EcatMailboxSoEGetDriveNumber"), hMaster, {request != nullptr},
             [&](const Call& c) { return EcatMailboxRequestSoEGetDriveNumber(c.master, request, drive); });
}

RAVN_EXPORT EcatResult EcatMailboxSetTimeout(void* hMaster, tagEcatMailboxRequest* request, uint32_t timeoutMs) {
  // A wait lets the requests lock go while it blocks, so this call can get through while another
  // thread is waiting.
  return run(find("EcatMailboxSetTimeout"), hMaster, {request != nullptr},
             [&](const Call& c) { return EcatMailboxRequestSetTimeout(c.master, request, timeoutMs); });
}

RAVN_EXPORT EcatResult EcatMailboxWrite(void* hMaster, tagEcatMailboxRequest* request, const uint8_t* data,
                                        uint32_t length, uint32_t* written) {
  // Data may be null only for a length of 0: null with length 0 passes, null with length 4 answers
  // 0x8015. The request is checked first, so with both missing the answer is 0x8002.
  return run(find("EcatMailboxWrite"), hMaster, {request != nullptr, length == 0 || data != nullptr},
             [&](const Call& c) { return EcatMailboxRequestWrite(c.master, request, data, length, written); });
}

RAVN_EXPORT EcatResult EcatMailboxRead(void* hMaster, tagEcatMailboxRequest* request, uint8_t* data, uint32_t size,
                                       uint32_t* read) {
  // Unlike the write, a null buffer is refused even when size is 0.
  return run(find("EcatMailboxRead"), hMaster, {request != nullptr, data != nullptr},
             [&](const Call& c) { return EcatMailboxRequestRead(c.master, request, data, size, read); });
}

RAVN_EXPORT EcatResult EcatMailboxWait(void* hMaster, tagEcatMailboxRequest** request, uint32_t timeoutMs,
                                       EcatResult* status) {
  // The frame enters the requests lock once for the whole loop, and the callee gives it up while
  // it blocks. The row has no checks, so a null `request` or `status` goes to the callee.
  return run(find("EcatMailboxWait"), hMaster, {}, [&](const Call& c) {
    // A timeout of 0 is a single poll. In the loop below the deadline would already have passed,
    // and the call would time out without having asked once.
    if (timeoutMs == 0) return EcatMailboxRequestWait(c.master, request, 0, status);
    // In slices, so that a wait notices its master being freed and lets go.
    const bool forever = timeoutMs == ECAT_MAILBOX_WAIT_FOREVER;
    // The steady clock keeps a change of the system time from stretching or cutting the wait. For
    // an endless wait the value is computed but not used.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Looked at before every slice, the first included. The frame holds the master for the whole
      // call and freeing it waits for such calls, so without this an endless wait would hold up
      // the free.
      if (ravn::creator_master_closing(static_cast<tagEcatObject*>(c.hMaster))) return ECAT_E_ABORTED;
      uint32_t slice = kWaitSliceMs;
      if (!forever) {
        // Rounded up, so that a remainder of 0.4 ms still waits 1 ms; rounding down would make it
        // 0 and report the timeout early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ECAT_E_TIMEOUT;
        // A timeout of 120 ms gives slices of 50, 50 and about 20 ms. The remainder is measured
        // anew each time, so delays between slices do not add up.
        slice = static_cast<uint32_t>(std::min<int64_t>(slice, left.count()));
      }
      const EcatResult r = EcatMailboxRequestWait(c.master, request, slice, status);
      // A timeout of one slice is not yet the caller's timeout; the loop goes on to test the
      // deadline. Any other result, success or error, ends the wait.
      if (r != ECAT_E_TIMEOUT) return r;
    }
  });
}

RAVN_EXPORT EcatResult EcatMailboxDestroy(void* hMaster, tagEcatMailboxRequest* request) {
  const EcatResult r = run(find("EcatMailboxDestroy"), hMaster, {request != nullptr},
                           [&](const Call& c) { return EcatMailboxRequestDestroy(c.master, request); });
  // The orphan path needs all three conditions. 0x8002 also stands for a null request, which is
  // ruled out separately, and may come from the callee while the master still exists; resolving
  // the handle again tells that case apart and returns the callee's answer.
  if (r != ECAT_E_INVALIDARG || request == nullptr || ravn::MasterRef(hMaster)) return r;
  // Its master was freed: the stop ended the request and took it off the
  // list, and the free waited for every call on it, so nothing refers to it.
  // A pointer that is no such request is left alone.
  return ravn::mailbox::release_orphan(request);
}

// ---- AoE, SoE and VoE ---------------------------------------------------------------

RAVN_EXPORT EcatResult EcatAoECommandAdd(void* hMaster, uint16_t slave, void* command) {
  // No argument check, guard or lock in the row: the frame only resolves the master, and a null
  // command is left to the callee.
  return run(find("EcatAoECommandAdd"), hMaster, {},
             [&](const Call& c) { return EcatMasterAoECommandAdd(c.master, slave, command); });
}

RAVN_EXPORT EcatResult EcatSoECommandAdd(void* hMaster, uint16_t slave, tagEcatSoECommand* command) {
  return run(find("EcatSoECommandAdd"), hMaster, {},
             [&](const Call& c) { return EcatMasterSoECommandAdd(c.master, slave, command); });
}

RAVN_EXPORT EcatResult EcatMasterVoESetCallBackHandler(void* hMaster, uint16_t slave, void* handler) {
  // A null handler answers 0x8015, so passing null does not work as a way to remove one.
  return run(find("EcatMasterVoESetCallBackHandler"), hMaster, {handler != nullptr},
             [&](const Call& c) { return EcatMasterSlaveVoESetCallBackHandler(c.master, slave, handler); });
}

RAVN_EXPORT EcatResult EcatMasterVoEAddWriteData(void* hMaster, uint16_t slave, uint32_t a, uint16_t b, uint64_t d,
                                                 uint16_t length, const uint8_t* data, uint32_t timeoutMs) {
  // Null data is reported before an empty length: both missing gives 0x8015, and valid data with
  // length 0 gives ECAT_E_BUFFER_SIZE.
  return run(find("EcatMasterVoEAddWriteData"), hMaster, {data != nullptr, length != 0}, [&](const Call& c) {
    // The callee takes a signed timeout, so values above 0x7FFFFFFF arrive negative; 0xFFFFFFFF
    // becomes -1.
    return EcatMasterSlaveVoEAddWriteData(c.master, slave, a, b, d, length, data,
                                          static_cast<int32_t>(timeoutMs));
  });
}

// ---- the mailbox bridge ---------------------------------------------------------------

RAVN_EXPORT EcatResult ApiEcatCheckSlaveFeatureByFixAddr(void* hMaster, uint16_t address, uint16_t feature,
                                                         uint8_t* present) {
  // The answer goes out through `present`; the return value only says whether the question could
  // be asked, so callers need both.
  return run(find("ApiEcatCheckSlaveFeatureByFixAddr"), hMaster, {present != nullptr}, [&](const Call& c) {
    return EcatMasterCheckSlaveFeatureByFixAddr(c.master, address, feature, present);
  });
}

RAVN_EXPORT EcatResult ApiEcatSetSlaveMailboxBridgeStateByFixAddr(void* hMaster, uint16_t address, uint16_t state) {
  return run(find("ApiEcatSetSlaveMailboxBridgeStateByFixAddr"), hMaster, {}, [&](const Call& c) {
    return EcatMasterSetSlaveMailboxBridgeStateByFixAddr(c.master, address, state);
  });
}

RAVN_EXPORT EcatResult ApiEcatGetSlaveMailboxBridgeStateByFixAddr(void* hMaster, uint16_t address, uint8_t* state) {
  return run(find("ApiEcatGetSlaveMailboxBridgeStateByFixAddr"), hMaster, {state != nullptr}, [&](const Call& c) {
    return EcatMasterGetSlaveMailboxBridgeStateByFixAddr(c.master, address, state);
  });
}

// The interface only reads the mailbox data.
RAVN_EXPORT EcatResult ApiEcatInitSlaveMailBoxBridgeByFixAddr(void* hMaster, uint16_t address, const uint8_t* data,
                                                              uint16_t length, uint8_t flag) {
  // Only the data pointer is checked. A length of 0 passes the frame and goes on to the callee.
  return run(find("ApiEcatInitSlaveMailBoxBridgeByFixAddr"), hMaster, {data != nullptr}, [&](const Call& c) {
    return EcatMasterInitSlaveMailBoxBridgeByFixAddr(c.master, address, const_cast<uint8_t*>(data), length, flag);
  });
}

RAVN_EXPORT EcatResult ApiEcatGetSlaveMailBoxBridgeDataByFixAddr(void* hMaster, uint16_t address, uint16_t size,
                                                                 uint8_t* data, uint8_t* flag) {
  // Both outputs are mandatory, even with a size of 0. The size is passed by value, so no actual
  // length comes back through it.
  return run(find("ApiEcatGetSlaveMailBoxBridgeDataByFixAddr"), hMaster, {data != nullptr, flag != nullptr},
             [&](const Call& c) {
               return EcatMasterGetSlaveMailBoxBridgeDataByFixAddr(c.master, address, size, data, flag);
             });
}

}  // extern "C"
