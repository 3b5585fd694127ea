// Card API: the trace store, frame and data logging, folders and time, the
// user stubs, slave-to-slave copy and raw datagrams.
#include <atomic>

#include "api/frame.h"
#include "ravn/master/error.h"
#include "ravn/master/loader.h"
#include "ravn/master/master_cycle.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/send_scheduler.h"
#include "ravn/master/statistics.h"

namespace {

using ravn::api::Call;
using ravn::api::find;
using ravn::api::run;

// The store's mode, mask and capacity words, read and written as the store
// itself touches them.
std::atomic_ref<uint16_t> word(uint16_t& w) { return std::atomic_ref<uint16_t>(w); }

// Points into the master object itself, so the result stays valid only as long as the master
// behind the call does.
tagEcatSendScheduler* scheduler(const Call& c) { return &c.master->sendScheduler; }

}  // namespace

extern "C" {

// ---- the trace store ----------------------------------------------------------------

RAVN_EXPORT EcatResult EcatGetLastError(void* hMaster, uint16_t* severity, uint16_t* location, char* text,
                                        uint32_t textSize, uint32_t* length) {
  // Only text and length are listed as conditions. Severity and location are optional, so the
  // store fills two locals and the body copies each one out if the caller gave a pointer. The
  // locals start at 0, and the copy is made whatever r says, so a failed call still sets both
  // outputs.
  return run(find("EcatGetLastError"), hMaster, {text != nullptr, length != nullptr}, [&](const Call& c) {
    uint16_t s = 0;
    uint16_t l = 0;
    const EcatResult r = EcatErrorGetErrorDesc(&c.master->error, &s, &l, text, textSize, length);
    if (severity != nullptr) *severity = s;
    if (location != nullptr) *location = l;
    return r;
  });
}

// The new mode goes through the store's own function rather than straight into the mode word,
// because that function also fills check and decides the result.
RAVN_EXPORT EcatResult EcatSetTraceMode(void* hMaster, uint16_t mode, uint32_t* check) {
  return run(find("EcatSetTraceMode"), hMaster, {check != nullptr},
             [&](const Call& c) { return EcatErrorSetTraceMode(&c.master->error, mode, check); });
}

RAVN_EXPORT EcatResult EcatGetTraceMode(void* hMaster, uint16_t* mode) {
  // The body writes through mode without a test of its own and relies on the condition in the
  // braces. It captures the parameters by reference, so it has to run before this function
  // returns.
  return run(find("EcatGetTraceMode"), hMaster, {mode != nullptr}, [&](const Call& c) {
    *mode = word(c.master->error.traceMode).load(std::memory_order_relaxed);
    return ECAT_S_OK;
  });
}

// No condition is listed because count is a plain value. Whether a given count is acceptable is
// decided by the store's function, whose result is returned unchanged.
RAVN_EXPORT EcatResult EcatSetMaxTraceCount(void* hMaster, uint16_t count) {
  return run(find("EcatSetMaxTraceCount"), hMaster, {},
             [&](const Call& c) { return EcatErrorSetMaxTraceCount(&c.master->error, count); });
}

RAVN_EXPORT EcatResult EcatGetMaxTraceCount(void* hMaster, uint16_t* count) {
  // Reads the capacity word directly, without a store function. The relaxed load gives a whole
  // value but orders no other access, so it says nothing about the entries held at that moment.
  return run(find("EcatGetMaxTraceCount"), hMaster, {count != nullptr}, [&](const Call& c) {
    *count = word(c.master->error.capacity).load(std::memory_order_relaxed);
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatSetTraceCategories(void* hMaster, uint16_t severityMask, uint16_t locationMask) {
  // Each mask is stored atomically, but the two together are not one step. If the masks go from 1
  // and 1 to 2 and 2, a reader on another thread can briefly see 2 and 1. Any 16-bit pattern is
  // accepted, and the call has no failure of its own.
  return run(find("EcatSetTraceCategories"), hMaster, {}, [&](const Call& c) {
    word(c.master->error.severityMask).store(severityMask, std::memory_order_relaxed);
    word(c.master->error.locationMask).store(locationMask, std::memory_order_relaxed);
    return ECAT_S_OK;
  });
}

RAVN_EXPORT EcatResult EcatGetTraceCategories(void* hMaster, uint16_t* severityMask, uint16_t* locationMask) {
  // Both outputs are required, since the body writes them without a test. The two loads are
  // separate, so a change made between them can give one old and one new mask.
  return run(find("EcatGetTraceCategories"), hMaster, {severityMask != nullptr, locationMask != nullptr},
             [&](const Call& c) {
               *severityMask = word(c.master->error.severityMask).load(std::memory_order_relaxed);
               *locationMask = word(c.master->error.locationMask).load(std::memory_order_relaxed);
               return ECAT_S_OK;
             });
}

RAVN_EXPORT EcatResult EcatAddTraceMessage(void* hMaster, const char* text, uint32_t /*length*/) {
  // The length argument is unnamed and unused, so the master receives only the text pointer and
  // has to find the end of the text by itself. Once the body runs the answer is ECAT_S_OK, as
  // nothing is taken back from the master call.
  return run(find("EcatAddTraceMessage"), hMaster, {}, [&](const Call& c) {
    EcatMasterAddTraceMessage(c.master, text);
    return ECAT_S_OK;
  });
}

// ---- frame logger and data logging ------------------------------------------------------

RAVN_EXPORT EcatResult EcatEnableFrameLogger(void* hMaster, uint8_t enable, uint16_t flags, uint32_t count,
                                             uint32_t* handle) {
  // Only the handle is a condition here. Enable, flags and count go to the scheduler as given, and
  // its result is the caller's result.
  return run(find("EcatEnableFrameLogger"), hMaster, {handle != nullptr}, [&](const Call& c) {
    return EcatSendSchedulerEnableFrameLogger(scheduler(c), enable, flags, count, handle);
  });
}

RAVN_EXPORT EcatResult EcatFrameLoggerIsEnabled(void* hMaster, uint8_t* enabled) {
  // The answer comes from the scheduler, the same object that EcatEnableFrameLogger changes, so no
  // second copy of the state is kept here.
  return run(find("EcatFrameLoggerIsEnabled"), hMaster, {enabled != nullptr},
             [&](const Call& c) { return EcatSendSchedulerFrameLoggerIsEnabled(scheduler(c), enabled); });
}

RAVN_EXPORT EcatResult EcatGetLastFrames(void* hMaster, uint32_t maximum, uint32_t* count, _ECAT_FRAME_INFO* frames) {
  // The caller's maximum comes in by value while the count goes out through a pointer, so the
  // limit and the number reported stay apart. The frames array has to be large enough for maximum
  // entries.
  return run(find("EcatGetLastFrames"), hMaster, {frames != nullptr, count != nullptr}, [&](const Call& c) {
    return EcatSendSchedulerGetLastLoggedFrames(scheduler(c), maximum, count, frames);
  });
}

RAVN_EXPORT EcatResult EcatStartDataLogging(void* hMaster, const uint8_t* target, uint32_t size, uint8_t masterTime) {
  // The const in the signature is dropped for the master, so target must point to writable memory
  // of at least size bytes. Writing to an object that was defined const is undefined behaviour,
  // even through this cast.
  return run(find("EcatStartDataLogging"), hMaster, {target != nullptr}, [&](const Call& c) {
    // The master writes into the caller's buffer: it is the caller's to give.
    return EcatMasterStartDatalogging(c.master, const_cast<uint8_t*>(target), size, masterTime);
  });
}

RAVN_EXPORT EcatResult EcatStopDataLogging(void* hMaster) {
  // Needs nothing but the master: the buffer given to EcatStartDataLogging is not named again, so
  // the master has to know by itself which logging to stop.
  return run(find("EcatStopDataLogging"), hMaster, {},
             [&](const Call& c) { return EcatMasterStopDatalogging(c.master); });
}

RAVN_EXPORT EcatResult EcatIsDataLoggingStarted(void* hMaster, uint8_t* started) {
  // The flag is written by the master's function, not here, so its value on a failed call is up to
  // that function.
  return run(find("EcatIsDataLoggingStarted"), hMaster, {started != nullptr},
             [&](const Call& c) { return EcatMasterIsDataloggingStarted(c.master, started); });
}

RAVN_EXPORT EcatResult EcatDownloadLogFileAsByteArray(void* hMaster, uint8_t* buffer, uint32_t* length,
                                                      uint32_t offset, uint8_t* last) {
  // Buffer and length are conditions, but last is not: it is handed to the master as given. With
  // offset the caller can fetch the file in pieces over several calls.
  return run(find("EcatDownloadLogFileAsByteArray"), hMaster, {buffer != nullptr, length != nullptr},
             [&](const Call& c) { return EcatMasterDownloadLogFileAsByteArray(c.master, buffer, length, offset, last); });
}

// ---- folders and time ----------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatGetMasterFolderName(void* hMaster, char* name, uint16_t* length) {
  // No pointer condition is listed, so name and length reach the master unchecked, and the caller
  // sees the master's own answer for them.
  return run(find("EcatGetMasterFolderName"), hMaster, {},
             [&](const Call& c) { return EcatMasterGetFolderName(c.master, name, length); });
}

RAVN_EXPORT EcatResult EcatGetMasterFolderShareName(void* hMaster, char* name, uint16_t* length) {
  // Built like EcatGetMasterFolderName, with the pointers passed on as given; only the master
  // function asked is different.
  return run(find("EcatGetMasterFolderShareName"), hMaster, {},
             [&](const Call& c) { return EcatMasterGetFolderShareName(c.master, name, length); });
}

RAVN_EXPORT EcatResult EcatGetMasterLoggedFileName(void* hMaster, char* name, uint16_t* length) {
  return run(find("EcatGetMasterLoggedFileName"), hMaster, {}, [&](const Call& c) {
    // Length is tested in the body and not in the braces, so this answer is given only after run
    // has reached the body. Name is not tested and goes on to the master even when it is null.
    if (length == nullptr) return ECAT_E_INVALIDPOINTER;
    return EcatMasterGetLoggedFileName(c.master, name, length);
  });
}

RAVN_EXPORT EcatResult EcatGetMasterTime(void* hMaster, uint64_t* time, uint16_t* size) {
  // Both pointers go on as given, so the master's function answers for a missing time or size.
  return run(find("EcatGetMasterTime"), hMaster, {},
             [&](const Call& c) { return EcatMasterGetTime(c.master, time, size); });
}

// ---- users ----------------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatLockMaster(void* hMaster, const char* user, uint16_t /*length*/) {
  // The user's length is ignored, so the name has to mark its own end. The null third argument
  // stands where a second value could go; this call has none to give.
  return run(find("EcatLockMaster"), hMaster, {user != nullptr},
             [&](const Call& c) { return EcatMasterLock(c.master, user, nullptr); });
}

RAVN_EXPORT EcatResult EcatLockMasterEx(void* hMaster, const char* user, uint16_t /*length*/, uint64_t /*second*/,
                                        uint16_t /*secondLength*/) {
  // The second value and both lengths are unnamed and dropped, which makes this call do the same
  // as EcatLockMaster.
  return run(find("EcatLockMasterEx"), hMaster, {user != nullptr},
             [&](const Call& c) { return EcatMasterLock(c.master, user, nullptr); });
}

RAVN_EXPORT EcatResult EcatUnLockMaster(void* hMaster, const char* user, uint16_t /*length*/, uint64_t /*second*/,
                                        uint16_t /*secondLength*/) {
  // Takes the same ignored arguments as EcatLockMasterEx, so the user name is all that links an
  // unlock to its lock.
  return run(find("EcatUnLockMaster"), hMaster, {user != nullptr},
             [&](const Call& c) { return EcatMasterUnLock(c.master, user, nullptr); });
}

RAVN_EXPORT EcatResult EcatGetCurrentUser(void* hMaster, char* user, uint16_t* length) {
  return run(find("EcatGetCurrentUser"), hMaster, {}, [&](const Call& c) {
    // The cast only changes the character type from char to uint8_t; the master writes the same
    // bytes into the caller's buffer.
    return EcatMasterGetCurrentUser(c.master, reinterpret_cast<uint8_t*>(user), length);
  });
}

// ---- slave-to-slave copy ---------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatSetConnection(void* hMaster, uint32_t sourceBitOffset, uint32_t destinationBitOffset,
                                         uint32_t bitSize) {
  // All offsets and the size count bits, not bytes: byte 2 of an image starts at offset 16. Range
  // checks are left to the master.
  return run(find("EcatSetConnection"), hMaster, {}, [&](const Call& c) {
    return EcatMasterSetConnection(c.master, sourceBitOffset, destinationBitOffset, bitSize);
  });
}

RAVN_EXPORT EcatResult EcatDeleteConnection(void* hMaster, uint32_t sourceBitOffset, uint32_t destinationBitOffset,
                                            uint32_t bitSize) {
  // Takes the same three values as EcatSetConnection, as no handle is given out when a connection
  // is made.
  return run(find("EcatDeleteConnection"), hMaster, {}, [&](const Call& c) {
    return EcatMasterDeleteConnection(c.master, sourceBitOffset, destinationBitOffset, bitSize);
  });
}

RAVN_EXPORT EcatResult EcatGetS2SConnectedInputs(void* hMaster, uint16_t* sources, uint16_t* count) {
  // Sources and count are handed on without a condition, so the master's function decides what a
  // missing pointer means.
  return run(find("EcatGetS2SConnectedInputs"), hMaster, {},
             [&](const Call& c) { return EcatMasterGetS2SConnectedInputs(c.master, sources, count); });
}

RAVN_EXPORT EcatResult EcatGetS2SConnectedOutputs(void* hMaster, uint16_t sourceBitOffset, uint64_t destinations,
                                                  uint16_t* count) {
  // The source offset has 16 bits here but 32 in EcatSetConnection, so this query can name only
  // offsets up to 65535.
  return run(find("EcatGetS2SConnectedOutputs"), hMaster, {}, [&](const Call& c) {
    // The destinations address arrives as a 64-bit integer. Going through uintptr_t first makes
    // the narrowing explicit on a platform with 32-bit pointers, where only the low half is kept.
    return EcatMasterGetS2SConnectedOutputs(c.master, sourceBitOffset,
                                            reinterpret_cast<uint16_t*>(static_cast<uintptr_t>(destinations)), count);
  });
}

RAVN_EXPORT EcatResult EcatGetS2SConnections(void* hMaster, uint32_t firstPair, uint32_t* sources,
                                             uint32_t* destinations, uint32_t* sizes, uint32_t* count) {
  // The three arrays are parallel: one index gives the source, destination and size of one
  // connection. FirstPair is passed on unchanged as the starting point.
  return run(find("EcatGetS2SConnections"), hMaster, {}, [&](const Call& c) {
    return EcatMasterGetS2SConnections(c.master, firstPair, sources, destinations, sizes, count);
  });
}

// ---- raw datagrams -----------------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatMasterCommandCreate(void* hMaster, uint32_t address, uint8_t command, uint16_t length,
                                               uint32_t flags, tagEcatRawCommand** handle) {
  // The master only has to exist: the command is not tied to it.
  return run(find("EcatMasterCommandCreate"), hMaster, {},
             [&](const Call&) { return EcatMasterCommandCreateCommand(address, command, length, flags, handle); });
}

RAVN_EXPORT EcatResult EcatMasterCommandDestroy(void* hMaster, tagEcatRawCommand* handle) {
  // The call data is unnamed because the master is not used, just as in creation. The handle must
  // not be used again after a successful destroy.
  return run(find("EcatMasterCommandDestroy"), hMaster, {},
             [&](const Call&) { return EcatMasterCommandDestroyCommand(handle); });
}

RAVN_EXPORT EcatResult EcatMasterCommandGetData(void* hMaster, tagEcatRawCommand* handle, void* data,
                                                uint32_t* length, uint32_t selector) {
  // Works on the command alone, so the master given here need not be the one named at creation.
  // Data, length and selector are judged by the command function.
  return run(find("EcatMasterCommandGetData"), hMaster, {},
             [&](const Call&) { return EcatMasterCommandGetCommandData(handle, data, length, selector); });
}

RAVN_EXPORT EcatResult EcatMasterCommandSetData(void* hMaster, tagEcatRawCommand* handle, const uint8_t* data,
                                                uint32_t length, uint32_t selector) {
  // Length is passed by value here, while EcatMasterCommandGetData takes a pointer to it, because
  // setting has no size to report back.
  return run(find("EcatMasterCommandSetData"), hMaster, {},
             [&](const Call&) { return EcatMasterCommandSetCommandData(handle, data, length, selector); });
}

RAVN_EXPORT EcatResult EcatMasterCommandsSend(void* hMaster, tagEcatRawCommand** list, uint16_t count) {
  // The one raw datagram call here that uses the master, since sending needs its connection to the
  // bus. A null list with count 0 is let through to the master, while a null list with count 3 is
  // refused.
  return run(find("EcatMasterCommandsSend"), hMaster, {}, [&](const Call& c) {
    // The master would read through a null list.
    if (list == nullptr && count != 0) return ECAT_E_INVALIDPOINTER;
    return EcatMasterCommandSendCommands(c.master, list, count);
  });
}

}  // extern "C"
