// SoE helpers: one SoE mailbox request per call, always destroyed at the end.
#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace {

constexpr uint32_t kSoETimeoutMs = 5000;
// A success answer of the mailbox write, which soe_call turns into ECAT_S_OK before it waits.
constexpr EcatResult kQueued = 7;

// How one helper drives its request.
struct SoeSteps {
  // One of the ECAT_SOE_REQUEST_ values, handed unchanged to the request's creation.
  uint8_t type;
  bool timeout;     // set the 5000 ms request time-out
  bool write;       // queue the request (with data when given)
  uint32_t waitMs;  // ECAT_MAILBOX_WAIT_FOREVER, or 0 to test
};

// What the caller gives and receives; null fields are not used.
struct SoeIo {
  uint8_t driveNo = 0;
  uint8_t elementFlags = 0;
  uint16_t idn = 0;
  const uint8_t* data = nullptr;  // written
  uint32_t length = 0;
  uint8_t* buffer = nullptr;  // read into
  uint32_t* size = nullptr;   // in the buffer's room, out the bytes read
  uint8_t* outDrive = nullptr;
  uint8_t* outFlags = nullptr;
  uint16_t* outError = nullptr;
  uint16_t* outIdn = nullptr;
};

// Fetches the answer fields the caller asked for, in a fixed order. The first failure stops the
// rest, so outputs further down keep their old contents.
EcatResult fields(void* hMaster, tagEcatMailboxRequest* request, const SoeIo& io) {
  EcatResult r = ECAT_S_OK;
  if (io.outDrive != nullptr && !ECAT_FAILED(r)) r = QELMailboxSoEGetDriveNumber(hMaster, request, io.outDrive);
  if (io.outFlags != nullptr && !ECAT_FAILED(r)) r = QELMailboxSoEGetElementFlags(hMaster, request, io.outFlags);
  if (io.outError != nullptr && !ECAT_FAILED(r)) r = QELMailboxSoEGetErrorCode(hMaster, request, io.outError);
  if (io.outIdn != nullptr && !ECAT_FAILED(r)) r = QELMailboxSoEGetIDN(hMaster, request, io.outIdn);
  return r;
}

// Runs one request from creation to destruction: time-out, queueing, wait, data, then answer
// fields. Each stage is entered only if those before it succeeded, and the first failure is what
// the caller gets.
EcatResult soe_call(void* hMaster, uint16_t slave, const SoeSteps& steps, const SoeIo& io) {
  uint16_t address = 0;
  // The mailbox request is addressed by the slave's fixed address, so the caller's slave number is
  // translated first. Nothing has been created yet, so a failure can return directly.
  EcatResult r = QELGetSlaveFixAddress(hMaster, slave, &address);
  if (ECAT_FAILED(r)) return r;
  // A request that receives data is sized by the caller's buffer, any other by the data it sends:
  // a read with *size 64 asks for 64 bytes, a write of 4 bytes for 4, an abort for 0.
  const uint32_t room = io.buffer != nullptr && io.size != nullptr ? *io.size : io.length;
  tagEcatMailboxRequest* request = nullptr;
  r = QELMailboxSoERequestCreate(hMaster, address, io.driveNo, steps.type, io.elementFlags, io.idn, 0, room, 0,
                                 &request);
  if (ECAT_FAILED(r)) return r;
  if (steps.timeout) r = QELMailboxSetTimeout(hMaster, request, kSoETimeoutMs);
  if (!ECAT_FAILED(r) && steps.write) {
    uint32_t written = 0;
    // This is what queues the request, so reads and checks pass here too, with null data and
    // length 0.
    r = QELMailboxWrite(hMaster, request, io.data, io.data != nullptr ? io.length : 0, &written);
    if (r == kQueued) r = ECAT_S_OK;
  }
  if (!ECAT_FAILED(r)) {
    EcatResult status = ECAT_S_OK;
    // Two results come back: whether the wait itself worked, and how the request ended. Both must
    // be good before data is read, so the second replaces the first only when the wait succeeded.
    r = QELMailboxWait(hMaster, &request, steps.waitMs, &status);
    if (!ECAT_FAILED(r)) r = status;
  }
  if (!ECAT_FAILED(r) && io.buffer != nullptr && io.size != nullptr) {
    // The count is stored in *size even if the read fails, and starts at 0 for that case. When an
    // earlier stage fails, *size keeps the room the caller put in.
    uint32_t read = 0;
    r = QELMailboxRead(hMaster, request, io.buffer, *io.size, &read);
    *io.size = read;
  }
  if (!ECAT_FAILED(r)) {
    const EcatResult f = fields(hMaster, request, io);
    // Only a failure replaces the result, so a success code other than ECAT_S_OK from the steps
    // above is kept.
    if (ECAT_FAILED(f)) r = f;
  }
  // Reached on every path once the request exists, which is why the stages above record a failure
  // in r and do not return.
  QELMailboxDestroy(hMaster, request);
  return r;
}

// The requests that wait differ only in their type: each sets the request time-out, is queued, and
// then waits for its end with no limit on the wait itself.
constexpr SoeSteps kRead{ECAT_SOE_REQUEST_READ, true, true, ECAT_MAILBOX_WAIT_FOREVER};
constexpr SoeSteps kWrite{ECAT_SOE_REQUEST_WRITE, true, true, ECAT_MAILBOX_WAIT_FOREVER};
constexpr SoeSteps kProcedure{ECAT_SOE_REQUEST_PROCEDURE, true, true, ECAT_MAILBOX_WAIT_FOREVER};
constexpr SoeSteps kAbort{ECAT_SOE_REQUEST_ABORT, true, true, ECAT_MAILBOX_WAIT_FOREVER};
constexpr SoeSteps kNotify{ECAT_SOE_REQUEST_NOTIFICATION, true, true, ECAT_MAILBOX_WAIT_FOREVER};
constexpr SoeSteps kEmergency{ECAT_SOE_REQUEST_EMERGENCY, true, true, ECAT_MAILBOX_WAIT_FOREVER};
// The checks queue a reader and only test it: one already stored serves it
// at once, else the wait answers 0x8018 and the destroy takes the reader back.
// A check that waited without limit would block for ever when none comes.
constexpr SoeSteps kCheckNotify{ECAT_SOE_REQUEST_NOTIFICATION, false, true, 0};
constexpr SoeSteps kCheckEmergency{ECAT_SOE_REQUEST_EMERGENCY, false, true, 0};

// A request addressed by the caller: drive, element flags, IDN and the data
// it writes.
SoeIo addressed(uint8_t driveNo, uint8_t elementFlags, uint16_t idn, const uint8_t* data = nullptr,
                uint32_t size = 0) {
  SoeIo io;
  io.driveNo = driveNo;
  io.elementFlags = elementFlags;
  io.idn = idn;
  io.data = data;
  // A size without data counts as 0, so null data with size 8 creates and writes a request of
  // length 0.
  io.length = data != nullptr ? size : 0;
  return io;
}

// A request that the slave's answer fills; errorCode null for emergencies.
SoeIo answered(uint8_t* data, uint32_t* size, uint8_t* driveNo, uint8_t* elementFlags, uint16_t* errorCode,
               uint16_t* idn) {
  SoeIo io;
  io.buffer = data;
  io.size = size;
  io.outDrive = driveNo;
  io.outFlags = elementFlags;
  io.outError = errorCode;
  io.outIdn = idn;
  return io;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult QELMbxSoE_Read(void* hMaster, uint16_t slave, uint8_t driveNo, uint8_t elementFlags,
                                      uint16_t idn, uint8_t* data, uint32_t* size) {
  // Required here because soe_call takes a missing buffer to mean that no data is wanted; the read
  // would then succeed and deliver nothing.
  if (data == nullptr || size == nullptr) return ECAT_E_INVALIDARG;
  SoeIo io = addressed(driveNo, elementFlags, idn);
  io.buffer = data;
  io.size = size;
  return soe_call(hMaster, slave, kRead, io);
}

RAVN_EXPORT EcatResult QELMbxSoE_Write(void* hMaster, uint16_t slave, uint8_t driveNo, uint8_t elementFlags,
                                       uint16_t idn, const uint8_t* data, uint32_t size) {
  // The temporary SoeIo only borrows the caller's data pointer. It lives until soe_call returns,
  // so the data must stay valid for the whole call.
  return soe_call(hMaster, slave, kWrite, addressed(driveNo, elementFlags, idn, data, size));
}

RAVN_EXPORT EcatResult QELMbxSoE_ProcedureCmd(void* hMaster, uint16_t slave, uint8_t driveNo, uint8_t elementFlags,
                                              uint16_t idn, const uint8_t* data, uint32_t size) {
  return soe_call(hMaster, slave, kProcedure, addressed(driveNo, elementFlags, idn, data, size));
}

RAVN_EXPORT EcatResult QELMbxSoE_AbortCmd(void* hMaster, uint16_t slave, uint8_t driveNo, uint8_t elementFlags,
                                          uint16_t idn) {
  // No data is given, so the request is created and written with length 0.
  return soe_call(hMaster, slave, kAbort, addressed(driveNo, elementFlags, idn));
}

RAVN_EXPORT EcatResult QELMbxSoE_GetNotifyCmd(void* hMaster, uint16_t slave, uint8_t* data, uint32_t* size,
                                              uint8_t* driveNo, uint8_t* elementFlags, uint16_t* errorCode,
                                              uint16_t* idn) {
  // The request goes out with drive, flags and IDN at 0, and the outputs are filled from the
  // answer. Any output may be null; unless both data and size are given, the payload is not
  // fetched.
  return soe_call(hMaster, slave, kNotify, answered(data, size, driveNo, elementFlags, errorCode, idn));
}

RAVN_EXPORT EcatResult QELMbxSoE_GetEmergency(void* hMaster, uint16_t slave, uint8_t* data, uint32_t* size,
                                              uint8_t* driveNo, uint8_t* elementFlags, uint16_t* idn) {
  // Null stands where the error code would go, so fields() skips that query for emergencies.
  return soe_call(hMaster, slave, kEmergency, answered(data, size, driveNo, elementFlags, nullptr, idn));
}

RAVN_EXPORT EcatResult QELMbxSoE_CheckNotifyCmd(void* hMaster, uint16_t slave, uint8_t* data, uint32_t* size,
                                                uint8_t* driveNo, uint8_t* elementFlags, uint16_t* errorCode,
                                                uint16_t* idn) {
  // Does not wait for a notification: with none stored it returns 0x8018 and leaves the outputs
  // and *size as they were.
  return soe_call(hMaster, slave, kCheckNotify, answered(data, size, driveNo, elementFlags, errorCode, idn));
}

RAVN_EXPORT EcatResult QELMbxSoE_CheckEmergency(void* hMaster, uint16_t slave, uint8_t* data, uint32_t* size,
                                                uint8_t* driveNo, uint8_t* elementFlags, uint16_t* idn) {
  // Shares the sequence of QELMbxSoE_GetEmergency apart from the request time-out and the wait,
  // which here is only a test.
  return soe_call(hMaster, slave, kCheckEmergency, answered(data, size, driveNo, elementFlags, nullptr, idn));
}

}  // extern "C"
