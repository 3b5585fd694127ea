// Remote operations for diagnostics, trace, logging, locking, slave-to-slave
// connections and raw commands.
#include <algorithm>
#include <cstring>

#include "remote_call.h"

using namespace ravn::rpc;

namespace {

// MasterAbout, MasterID: a buffer is always sent, the caller's or one byte.
EcatResult text_u32(uint16_t id, uint32_t code, void* h, char* buffer, uint32_t* size) {
    // The pointer is needed even without a buffer, because the number in the answer is stored
    // through it.
    if (size == nullptr) return kNullPointer;
    char scratch[1] = {0};
    // A null buffer or a *size of 0 selects the one-byte scratch, so such a caller still gets the
    // number from the answer.
    const bool own = buffer == nullptr || *size == 0;
    Call c(code);
    // Arguments are numbered from 2 in the order they are added: here the master is 2, the buffer
    // 3 and the size 4, so num(4) reads the size back. Inserting an argument shifts the numbers of
    // those behind it, and the reads after the exchange must follow.
    c.master(h).blob_io(own ? scratch : buffer, own ? 1 : *size).out(*size);
    // A failed exchange leaves *size as it was. After a successful one it is overwritten whatever
    // c.result() reports.
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *size = c.num(4);
    return c.result();
}

EcatResult two_texts(uint16_t id, uint32_t code, void* h, const char* first, uint16_t firstLength,
                     const char* second, uint16_t secondLength) {
    // Each length travels as an argument of its own right behind its text. Both come from the
    // caller; the strings are not measured here.
    return Call(code).master(h).blob_in(first, firstLength).in(firstLength).blob_in(second, secondLength)
        .in(secondLength).run(id);
}

EcatResult connection(uint16_t id, uint32_t code, void* h, uint32_t a, uint32_t b, uint32_t c3) {
    return Call(code).master(h).in(a).in(b).in(c3).run(id);
}

// Size of a trigger value by its CoE basic data type.
uint32_t trigger_size(uint8_t type) {
    // The result is the number of bytes read from the caller's trigger value: type 6 gives 2, type
    // 17 gives 8. An unlisted type gives 0, so no value bytes are sent for it.
    switch (type) {
    case 1: case 2: case 5: return 1;
    case 3: case 6: return 2;
    case 4: case 7: case 8: return 4;
    case 17: case 21: case 27: return 8;
    default: return 0;
    }
}

}  // namespace

extern "C" {

EcatResult EcatRPCGetDiagnosticStates(uint16_t id, void* h, uint32_t* header, uint16_t count, const uint16_t* slaves,
                                      uint32_t* states, _ECAT_SII_CONST_CONTENT_SHORT* identities) {
    if (header == nullptr) return kNullPointer;
    Call c(kGetDiagnosticStates);
    // count sizes three caller arrays at once: slaves, states and identities must each have room
    // for count entries. With count 10, states takes 40 bytes.
    c.master(h).out().in(count).wblob_in(slaves, count).array(EVT_DWBLOB, EVT_IOT_OUT, states, 4ull * count);
    c.blob_out(identities, uint64_t{sizeof(_ECAT_SII_CONST_CONTENT_SHORT)} * count);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *header = c.num(3);
    return c.result();
}

EcatResult EcatRPCGetDiagnostics(uint16_t id, void* h, _ECAT_MASTER_DIAGNOSTIC_INFO* master, uint16_t count,
                                 const uint16_t* slaves, _ECAT_SLAVE_DIAGNOSTIC_INFO* info) {
    if (master == nullptr) return kNullPointer;
    // The master record is a single structure, while info must hold one record for each of the
    // count slaves.
    return Call(kGetDiagnostics)
        .master(h).blob_out(master, sizeof(*master)).in(count).wblob_in(slaves, count)
        .blob_out(info, uint64_t{sizeof(_ECAT_SLAVE_DIAGNOSTIC_INFO)} * count)
        .run(id);
}

EcatResult EcatRPCSetTraceMode(uint16_t id, void* h, uint16_t mode, uint32_t* inOut) {
    if (inOut == nullptr) return kNullPointer;
    Call c(kSetTraceMode);
    // The caller's value goes out as argument 4 and is replaced by the one that comes back under
    // the same number.
    c.master(h).in(mode).io(*inOut);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *inOut = c.num(4);
    return c.result();
}

EcatResult EcatRPCGetTraceMode(uint16_t id, void* h, uint16_t* mode) {
    if (mode == nullptr) return kNullPointer;
    Call c(kGetTraceMode);
    c.master(h).out(*mode);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *mode = c.u16(3);
    return c.result();
}

EcatResult EcatRPCSetTraceCategories(uint16_t id, void* h, uint16_t severity, uint16_t location) {
    return two_in(id, kSetTraceCategories, h, severity, location);
}

EcatResult EcatRPCGetTraceCategories(uint16_t id, void* h, uint16_t* severity, uint16_t* location) {
    return u16_outs(id, kGetTraceCategories, h, severity, location);
}

EcatResult EcatRPCGetLastError(uint16_t id, void* h, uint16_t* severity, uint16_t* location, char* text,
                               uint32_t textSize, uint32_t* code) {
    // The three numeric results are checked before anything is sent. They come back as arguments
    // 3, 4 and 7, because the text and its size take 5 and 6.
    if (any_null(severity, location, code)) return kNullPointer;
    Call c(kGetLastError);
    c.master(h).out().out().blob_out(text, textSize).in(textSize).out();
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *severity = c.u16(3);
    *location = c.u16(4);
    *code = c.num(7);
    return c.result();
}

EcatResult EcatRPCEnableFrameLogger(uint16_t id, void* h, uint8_t enable, uint16_t a, uint32_t b, uint32_t* inOut) {
    if (inOut == nullptr) return kNullPointer;
    Call c(kEnableFrameLogger);
    // inOut is sent and received as argument 6, behind enable, a and b.
    c.master(h).in(enable).in(a).in(b).io(*inOut);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *inOut = c.num(6);
    return c.result();
}

EcatResult EcatRPCFrameLoggerIsEnabled(uint16_t id, void* h, uint8_t* enabled) {
    // The flag form stores 0 or 1: a returned 256 becomes 1.
    return u8_out(id, kFrameLoggerIsEnabled, h, enabled, true);
}

EcatResult EcatRPCGetLastFrames(uint16_t id, void* h, uint32_t count, uint32_t* returned, _ECAT_FRAME_INFO* frames) {
    if (returned == nullptr) return kNullPointer;
    Call c(kGetLastFrames);
    // count is both the request and the room in frames, so the caller must provide that many
    // records. The product is formed in 64 bits because a 32-bit one could wrap for a large count.
    c.master(h).in(count).out().blob_out(frames, uint64_t{sizeof(_ECAT_FRAME_INFO)} * count);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *returned = c.num(4);
    return c.result();
}

EcatResult EcatRPCEnableWatchdog(uint16_t id, void* h, uint8_t enable, uint32_t time) {
    // enable is widened to uint32_t by the shared helper before it is added to the call.
    return two_in(id, kEnableWatchdog, h, enable, time);
}

EcatResult EcatRPCWatchdogIsEnabled(uint16_t id, void* h, uint8_t* enabled) {
    return u8_out(id, kWatchdogIsEnabled, h, enabled, true);
}

EcatResult EcatRPCStartDataLogging(uint16_t id, void* h, uint8_t timeStamps) {
    return Call(kStartDataLogging).master(h).in(timeStamps).run(id);
}

EcatResult EcatRPCStartDataLoggingEx(uint16_t id, void* h, uint8_t timeStamps, uint32_t everyNth, uint32_t timeLimit,
                                     uint32_t sizeLimit, uint32_t preTrigger, uint8_t variableType,
                                     uint8_t triggerMode, uint32_t bitOffset, uint8_t inputs,
                                     const uint8_t* triggerValue) {
    // The length of the trigger value is not a parameter but follows from variableType, so
    // triggerValue must point to at least that many bytes. With type 4 four bytes are sent.
    return Call(kStartDataLoggingEx)
        .master(h).in(timeStamps).in(everyNth).in(timeLimit).in(sizeLimit).in(preTrigger)
        .in(variableType).in(triggerMode).in(bitOffset).in(inputs)
        .blob_in(triggerValue, trigger_size(variableType))
        .run(id);
}

EcatResult EcatRPCStopDataLogging(uint16_t id, void* h) { return plain(id, kStopDataLogging, h); }

EcatResult EcatRPCIsDataLoggingStarted(uint16_t id, void* h, uint8_t* started) {
    return u8_out(id, kIsDataLoggingStarted, h, started, true);
}

EcatResult EcatRPCDownloadLogFileAsByteArray(uint16_t id, void* h, uint8_t* buffer, uint32_t* length,
                                             uint32_t selector, uint8_t* done) {
    // length carries the room in the buffer on the way in and the number from the answer on the
    // way out; see download for the argument order.
    return download(id, kDownloadLogFileAsByteArray, h, buffer, length, selector, done);
}

EcatResult EcatRPCGetMasterFolderShareName(uint16_t id, void* h, char* buffer, uint16_t* size) {
    // size is mandatory: a null pointer ends the call with kNullPointer before anything is sent.
    return sized_u16(id, kGetMasterFolderShareName, h, buffer, size);
}

EcatResult EcatRPCGetMasterLoggedFileName(uint16_t id, void* h, char* buffer, uint16_t* size) {
    return sized_u16(id, kGetMasterLoggedFileName, h, buffer, size);
}

EcatResult EcatRPCMasterAbout(uint16_t id, void* h, char* buffer, uint32_t* size) {
    return text_u32(id, kMasterAbout, h, buffer, size);
}

EcatResult EcatRPCMasterID(uint16_t id, void* h, char* buffer, uint32_t* size) {
    return text_u32(id, kMasterID, h, buffer, size);
}

EcatResult EcatRPCLockMaster(uint16_t id, void* h, const char* text, uint16_t length) {
    // The length is passed twice, as the extent of the text and as an argument behind it.
    return Call(kLockMaster).master(h).blob_in(text, length).in(length).run(id);
}

EcatResult EcatRPCLockMasterEx(uint16_t id, void* h, const char* user, uint16_t userLength, const char* password,
                               uint16_t passwordLength) {
    return two_texts(id, kLockMasterEx, h, user, userLength, password, passwordLength);
}

EcatResult EcatRPCUnLockMaster(uint16_t id, void* h, const char* user, uint16_t userLength, const char* password,
                               uint16_t passwordLength) {
    return two_texts(id, kUnLockMaster, h, user, userLength, password, passwordLength);
}

EcatResult EcatRPCGetCurrentUser(uint16_t id, void* h, char* buffer, uint16_t* size) {
    if (size == nullptr) return kNullPointer;
    Call c(kGetCurrentUser);
    c.master(h).blob_io(buffer, *size).io(*size);
    // Uses the raw code instead of exchange() so that some failures reach the caller unchanged.
    const uint32_t exchanged = c.raw_exchange(id);
    // A code with bit 0x8000 set is returned as it is, any other nonzero code becomes ECAT_E_FAIL:
    // 0x8001 passes through, 0x0001 does not. In both cases *size keeps its old value.
    if ((exchanged & 0x8000u) != 0) return exchanged;
    if (exchanged != 0) return ECAT_E_FAIL;
    *size = c.u16(4);
    return c.result();
}

EcatResult EcatRPCSetConnection(uint16_t id, void* h, uint32_t a, uint32_t b, uint32_t c3) {
    return connection(id, kSetConnection, h, a, b, c3);
}

EcatResult EcatRPCDeleteConnection(uint16_t id, void* h, uint32_t a, uint32_t b, uint32_t c3) {
    return connection(id, kDeleteConnection, h, a, b, c3);
}

EcatResult EcatRPCGetS2SConnectedInputs(uint16_t id, void* h, uint16_t** list, uint16_t* count) {
    if (any_null(list, count)) return kNullPointer;
    Call c(kGetS2SConnectedIn);
    // The caller gives no room for the list, so argument 3 is one that grows with the answer. Its
    // pointer is then passed on without a copy being made here.
    c.master(h).grow(0x114).out();
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *list = static_cast<uint16_t*>(c.hand_over(3));
    *count = c.u16(4);
    return c.result();
}

EcatResult EcatRPCGetS2SConnectedOutputs(uint16_t id, void* h, uint16_t slave, uint16_t** list, uint16_t* count) {
    if (any_null(list, count)) return kNullPointer;
    Call c(kGetS2SConnectedOut);
    // The slave number takes argument 3, which moves the list to 4 and its count to 5, one further
    // than for the inputs.
    c.master(h).in(slave).grow(0x114).out();
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *list = static_cast<uint16_t*>(c.hand_over(4));
    *count = c.u16(5);
    return c.result();
}

EcatResult EcatRPCGetS2SConnections(uint16_t id, void* h, uint32_t which, uint32_t* a, uint32_t* b, uint32_t* c3,
                                    uint32_t* count) {
    if (count == nullptr) return kNullPointer;
    // Saved because *count is later overwritten with the number from the answer, while copying
    // must still respect the caller's room.
    const uint32_t room = *count;
    Call c(kGetS2SConnections);
    // The three arrays come back as arguments 4, 5 and 6 and the count as 7.
    c.master(h).in(which).grow(0x1115).grow(0x1115).grow(0x1115).io(room);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    const uint32_t n = c.num(7);
    // With a room of 0 no array is touched and the call only reports the count.
    if (room != 0) {
        uint32_t* const arrays[3] = {a, b, c3};
        for (size_t k = 0; k < 3; ++k) {
            // At most the caller's room and what the answer holds.
            const uint64_t bytes = std::min<uint64_t>({4ull * n, 4ull * room, c.length(4 + k)});
            // With n = 10, room = 4 and 40 bytes received, 16 bytes or four entries are copied,
            // yet *count becomes 10. The caller must therefore read no more entries than its own
            // room. A null array is skipped and the others are still filled.
            if (bytes != 0 && arrays[k] != nullptr) std::memcpy(arrays[k], c.bytes(4 + k), bytes);
        }
    }
    *count = n;
    return c.result();
}

EcatResult EcatRPCCommandCreate(uint16_t id, void* h, uint32_t a, uint8_t b, uint16_t c4, uint32_t d,
                                void** command) {
    if (command == nullptr) return kNullPointer;
    Call c(kEcatMasterCommandCreate);
    // The new command's handle is an output, so null is sent in its place and the real value is
    // read back as argument 7.
    c.master(h).in(a).in(b).in(c4).in(d).handle(nullptr, EVT_IOT_OUT);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *command = c.ptr(7);
    return c.result();
}

EcatResult EcatRPCCommandDestroy(uint16_t id, void* h, void* command) {
    // The command is passed as a handle argument next to the master, as in the other calls that
    // work on one command.
    return Call(kEcatMasterCommandDestroy).master(h).handle(command).run(id);
}

EcatResult EcatRPCCommandSetData(uint16_t id, void* h, void* command, const uint8_t* data, uint32_t length,
                                 uint32_t offset) {
    // length is the number of bytes taken from data; offset is only transmitted and does not move
    // the data pointer here.
    return Call(kEcatMasterCommandSetData).master(h).handle(command).blob_in(data, length).in(length).in(offset).run(id);
}

EcatResult EcatRPCCommandGetData(uint16_t id, void* h, void* command, uint8_t* buffer, uint32_t* length,
                                 uint32_t offset) {
    if (length == nullptr) return kNullPointer;
    // Kept for the check below, since *length is replaced even when nothing is copied.
    const uint32_t room = *length;
    Call c(kEcatMasterCommandGetData);
    c.master(h).handle(command).grow(0x1113).io(room).in(offset);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    const uint32_t n = c.num(5);
    // Copies all or nothing: with a room of 8 and n = 12 the buffer stays untouched while *length
    // becomes 12. The caller has to compare *length with its room before using the buffer. The
    // length of argument 4 is checked too, so the copy stays within what was received.
    if (n != 0 && n <= room && n <= c.length(4) && buffer != nullptr) std::memcpy(buffer, c.bytes(4), n);
    *length = n;
    return c.result();
}

EcatResult EcatRPCCommandsSend(uint16_t id, void* h, const uint32_t* commands, uint16_t count) {
    // The list holds 32-bit values, four bytes per command, so a count of 3 sends 12 bytes.
    return Call(kEcatMasterCommandsSend).master(h).array(EVT_DWBLOB, EVT_IOT_IN, commands, 4ull * count).in(count).run(id);
}

}  // extern "C"
