// Remote operations on the master, its configuration, state and process image.
#include <algorithm>
#include <cstring>

#include "remote_call.h"

using namespace ravn::rpc;

namespace ravn::rpc {

// The common form for calls that have nothing but the master as argument and nothing but a result
// code as answer.
EcatResult plain(uint16_t id, uint32_t code, void* h) { return Call(code).master(h).run(id); }

// as_flag reduces the whole returned number to 0 or 1; without it the byte is stored as received.
// The value is argument 3, because numbering starts at 2 with the master.
EcatResult u8_out(uint16_t id, uint32_t code, void* h, uint8_t* out, bool as_flag) {
    if (out == nullptr) return kNullPointer;
    Call c(code);
    c.master(h).out();
    // The output is left alone when the exchange fails. After a successful exchange it is written
    // even if c.result() then returns an error.
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *out = as_flag ? (c.num(3) != 0 ? 1 : 0) : c.u8(3);
    return c.result();
}

EcatResult u16_out(uint16_t id, uint32_t code, void* h, uint16_t* out) {
    if (out == nullptr) return kNullPointer;
    Call c(code);
    c.master(h).out();
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *out = c.u16(3);
    return c.result();
}

EcatResult u16_outs(uint16_t id, uint32_t code, void* h, uint16_t* a, uint16_t* b) {
    // Both pointers are checked before the exchange, so the call is not carried out when one of
    // its answers could not be stored.
    if (any_null(a, b)) return kNullPointer;
    Call c(code);
    c.master(h).out().out();
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *a = c.u16(3);
    *b = c.u16(4);
    return c.result();
}

// Download{Config,Project}AsString and DownloadLogFileAsByteArray.
EcatResult download(uint16_t id, uint32_t code, void* h, void* buffer, uint32_t* length, uint32_t selector,
                    uint8_t* done) {
    // Only length is checked here, because it is read for the buffer size before the exchange and
    // written after it.
    if (length == nullptr) return kNullPointer;
    Call c(code);
    // *length serves twice, as the extent of buffer and as the value of argument 4, which comes
    // back as the new length. done travels as a one-byte block in both directions.
    c.master(h).blob_io(buffer, *length).io(*length).in(selector).blob_io(done, 1);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *length = c.num(4);
    return c.result();
}

}  // namespace ravn::rpc

namespace {

EcatResult read_image(uint16_t id, uint32_t code, void* h, uint16_t offset, uint8_t* data, uint16_t size) {
    // data must have room for size bytes. The size is also sent as a number behind the block,
    // while offset is only transmitted and not applied to data.
    return Call(code).master(h).in(offset).blob_out(data, size).in(size).run(id);
}

EcatResult read_variable(uint16_t id, uint32_t code, void* h, uint16_t bits, uint16_t offset, uint32_t* value) {
    // Four bytes are received whatever bits says, so value must point to a full 32-bit variable.
    return Call(code).master(h).in(bits).in(offset).blob_out(value, 4).run(id);
}

// StartReadInputs, StartWriteOutputs, GetOutputsShadow: the image in a buffer
// of its own for the caller.
EcatResult image_copy(uint16_t id, uint32_t code, void* h, uint8_t** data, uint16_t* size) {
    if (any_null(data, size)) return kNullPointer;
    Call c(code);
    // The size of the image is not known beforehand, so argument 3 grows with the answer. The
    // pointer goes to the caller together with the size from argument 4.
    c.master(h).grow(0x113).out();
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *data = static_cast<uint8_t*>(c.hand_over(3));
    *size = c.u16(4);
    return c.result();
}

EcatResult force(uint16_t id, uint32_t code, void* h, uint16_t position, const uint8_t* data, uint16_t size) {
    // The argument order is position, bytes, size. Forcing inputs and forcing outputs differ only
    // in the code passed in.
    return Call(code).master(h).in(position).blob_in(data, size).in(size).run(id);
}

}  // namespace

namespace ravn::rpc {

EcatResult two_in(uint16_t id, uint32_t code, void* h, uint32_t a, uint32_t b) {
    // Narrower values are widened to uint32_t on the way into this helper.
    return Call(code).master(h).in(a).in(b).run(id);
}

// A buffer and its u16 size in and out: masks, time, names.
EcatResult sized_u16(uint16_t id, uint32_t code, void* h, void* buffer, uint16_t* size) {
    if (size == nullptr) return kNullPointer;
    Call c(code);
    // On entry *size is the room in buffer and is also sent as argument 4. On return it holds the
    // number from the answer, so a caller that reuses the variable must set it to the room again.
    c.master(h).blob_io(buffer, *size).io(*size);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *size = c.u16(4);
    return c.result();
}

}  // namespace ravn::rpc


extern "C" {

EcatResult EcatRPCCreateMaster(uint16_t id, void** hMaster) {
    if (hMaster == nullptr) return kNullPointer;
    Call c(kCreateMaster);
    // There is no master yet, so the handle is the first argument and is read back as number 2.
    // Null is sent because it is an output only.
    c.handle(nullptr, EVT_IOT_OUT);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *hMaster = c.ptr(2);
    return c.result();
}

EcatResult EcatRPCFreeMaster(uint16_t id, void* h) { return plain(id, kFreeMaster, h); }

EcatResult EcatRPCConnectMaster(uint16_t id, void* h, uint32_t connection, const uint16_t* mainAdapter,
                                const uint16_t* secondAdapter, const char* driver) {
    // The order sent differs from the parameter order: driver goes between the two adapter names.
    // Keep it when changing the signature.
    return Call(kConnectMaster).master(h).in(connection).wstr(mainAdapter).str(driver).wstr(secondAdapter).run(id);
}

EcatResult EcatRPCDisconnectMaster(uint16_t id, void* h) { return plain(id, kDisconnectMaster, h); }

EcatResult EcatRPCLoadConfigFromString(uint16_t id, void* h, const char* text, uint32_t length, uint8_t a, uint8_t b,
                                       uint8_t c3, uint32_t* inOut) {
    if (inOut == nullptr) return kNullPointer;
    Call c(kLoadConfigFromString);
    // The text's length is used only as the extent of its block. inOut is argument 7, behind the
    // three small values.
    c.master(h).blob_in(text, length).in(a).in(b).in(c3).io(*inOut);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *inOut = c.num(7);
    return c.result();
}

EcatResult EcatRPCDownloadConfigAsString(uint16_t id, void* h, char* buffer, uint32_t* length, uint32_t selector,
                                         uint8_t* done) {
    return download(id, kDownloadConfigAsString, h, buffer, length, selector, done);
}

EcatResult EcatRPCLoadProjectAsString(uint16_t id, void* h, const char* text, uint32_t length, uint8_t a, uint8_t b) {
    return Call(kLoadProjectAsString).master(h).blob_in(text, length).in(a).in(b).run(id);
}

EcatResult EcatRPCDownloadProjectAsString(uint16_t id, void* h, char* buffer, uint32_t* length, uint32_t selector,
                                          uint8_t* done) {
    // Differs from the configuration download only in the code, so both keep the same rules for
    // length and done.
    return download(id, kDownloadProjectAsString, h, buffer, length, selector, done);
}

EcatResult EcatRPCGetStatistics(uint16_t id, void* h, tagEcatStatistics* statistics) {
    return Call(kGetStatistics).master(h).blob_out(statistics, sizeof(tagEcatStatistics)).run(id);
}

EcatResult EcatRPCResetStatistics(uint16_t id, void* h) { return plain(id, kResetStatistics, h); }

EcatResult EcatRPCRequestMasterState(uint16_t id, void* h, uint8_t state) {
    return Call(kRequestMasterState).master(h).in(state).run(id);
}

EcatResult EcatRPCGetMasterState(uint16_t id, void* h, uint8_t* state) {
    // The state is passed on as a byte, not reduced to 0 or 1, since its value matters.
    return u8_out(id, kGetMasterState, h, state, false);
}

EcatResult EcatRPCGetSlaveCount(uint16_t id, void* h, uint16_t* count) {
    return u16_out(id, kGetSlaveCount, h, count);
}

EcatResult EcatRPCSetAutoRecoveryTimeout(uint16_t id, void* h, uint32_t timeout) {
    return Call(kSetAutoRecoveryTimeout).master(h).in(timeout).run(id);
}

EcatResult EcatRPCStartCyclicOperation(uint16_t id, void* h, uint32_t a, uint32_t b) {
    return two_in(id, kStartCyclicOperation, h, a, b);
}

EcatResult EcatRPCStopCyclicOperation(uint16_t id, void* h) { return plain(id, kStopCyclicOperation, h); }

EcatResult EcatRPCIsMasterStarted(uint16_t id, void* h, uint8_t* started) {
    // Unlike the master state, this answer is a flag, so a nonzero number is stored as 1.
    return u8_out(id, kIsMasterStarted, h, started, true);
}

EcatResult EcatRPCGetMasterNetworkState(uint16_t id, void* h, uint16_t* state, uint16_t* countA, uint16_t* countB) {
    if (any_null(state, countA, countB)) return kNullPointer;
    Call c(kGetMasterNetworkState);
    // Three outputs in a row become arguments 3, 4 and 5.
    c.master(h).out().out().out();
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *state = c.u16(3);
    *countA = c.u16(4);
    *countB = c.u16(5);
    return c.result();
}

EcatResult EcatRPCGetMasterVersion(uint16_t id, uint32_t* version, uint32_t* version2) {
    if (any_null(version, version2)) return kNullPointer;
    Call c(kGetMasterVersion);
    // This call takes no master, so its two answers are numbered 2 and 3 instead of 3 and 4.
    c.out().out();
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *version = c.num(2);
    *version2 = c.num(3);
    return c.result();
}

EcatResult EcatRPCGetAdapterList(uint16_t id, const char* driver, uint16_t*** list, uint16_t* count) {
    // Null pointers give ECAT_E_INVALIDARG here, where the other calls in this group return
    // kNullPointer.
    if (any_null(list, count)) return ECAT_E_INVALIDARG;
    Call c(kGetAdapterList);
    // The driver name is argument 2 and the names come back in 3 as one block of 16-bit units,
    // each name ended by a zero and the list by one more. The code below splits it into separately
    // allocated names.
    c.str(driver).grow(0x114);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *count = 0;
    *list = nullptr;
    // Units are two bytes wide; an odd byte at the end is dropped.
    const uint32_t units = c.length(3) / 2;
    // An empty answer is no error: the caller gets a count of 0, a null list and the call's own
    // result.
    if (c.bytes(3) == nullptr || units == 0) return c.result();
    uint16_t text[1];
    // Reads a unit through memcpy, so the byte block needs no particular alignment.
    const auto unit = [&](uint32_t i) {
        std::memcpy(text, c.bytes(3) + 2 * i, 2);
        return text[0];
    };
    uint32_t zeros = 0;
    for (uint32_t i = 0; i < units; ++i) zeros += unit(i) == 0 ? 1 : 0;
    // One name needs at least two zeros, its own and the one closing the list.
    if (zeros < 2) return c.result();
    // The closing zero is not a name: "ab", 0, "cd", 0, 0 has three zeros and gives two names. The
    // limit of 0xFFFF keeps the number within the 16-bit count.
    const uint32_t names = std::min<uint32_t>(zeros - 1, 0xFFFF);
    auto** slots = static_cast<uint16_t**>(EcatRPCMalloc(static_cast<int>(names * sizeof(uint16_t*))));
    if (slots == nullptr) return ECAT_E_OUTOFMEMORY;
    // Cleared because an empty name takes no slot although its zero was counted. For "a", 0, 0,
    // "b", 0, 0 names is 3 and two slots are filled, so the last one stays null.
    std::memset(slots, 0, names * sizeof(uint16_t*));
    uint32_t filled = 0;
    uint32_t start = 0;
    for (uint32_t i = 0; i < units && filled < names; ++i) {
        if (unit(i) != 0) continue;
        // Length without the zero. For "ab", 0, "cd", 0, 0 the zero at i = 2 gives n = 2 and moves
        // start to 3; the one at i = 5 again gives 2.
        const uint32_t n = i - start;
        if (n >= 1) {
            auto* name = static_cast<uint16_t*>(EcatRPCMalloc(static_cast<int>((n + 1) * 2)));
            if (name == nullptr) {
                // Undoes the partial result. *list and *count still hold null and 0 from above, so
                // the caller is left with nothing to free.
                for (uint32_t k = 0; k < filled; ++k) EcatRPCFree(slots[k]);
                EcatRPCFree(slots);
                return ECAT_E_OUTOFMEMORY;
            }
            // The extra unit takes the zero along, so each copy is terminated. On success the
            // caller receives the names and the table as separate EcatRPCMalloc blocks.
            std::memcpy(name, c.bytes(3) + 2 * start, (n + 1) * 2);
            slots[filled++] = name;
        }
        start = i + 1;
    }
    *count = static_cast<uint16_t>(names);
    *list = slots;
    return c.result();
}

EcatResult EcatRPCDriverIsAvailable(uint16_t id, const char* driver, uint8_t* available) {
    if (available == nullptr) return kNullPointer;
    Call c(kDriverIsAvailable);
    // The driver name stands where the master is in other calls, so the answer is still argument
    // 3.
    c.str(driver).out();
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *available = c.u8(3);
    return c.result();
}

EcatResult EcatRPCGetProcessImageSize(uint16_t id, void* h, uint16_t* inputs, uint16_t* outputs) {
    return u16_outs(id, kGetProcessImageSize, h, inputs, outputs);
}

EcatResult EcatRPCGetInputs(uint16_t id, void* h, uint16_t wOffset, uint8_t* pbyData, uint16_t wSize) {
    return read_image(id, kGetInputs, h, wOffset, pbyData, wSize);
}

EcatResult EcatRPCGetOutputs(uint16_t id, void* h, uint16_t wOffset, uint8_t* pbyData, uint16_t wSize) {
    return read_image(id, kGetOutputs, h, wOffset, pbyData, wSize);
}

EcatResult EcatRPCSetOutputs(uint16_t id, void* h, uint16_t wOffset, const uint8_t* pbyData,
                             const uint8_t* pbyDataMask, uint16_t wSize) {
    // Data and mask are two blocks of the same extent, so both must hold wSize bytes.
    return Call(kSetOutputs).master(h).in(wOffset).blob_in(pbyData, wSize).blob_in(pbyDataMask, wSize).in(wSize).run(id);
}

EcatResult EcatRPCGetInputVariable(uint16_t id, void* h, uint16_t wBitSize, uint16_t wBitOffs, uint32_t* pdwValue) {
    return read_variable(id, kGetInputVariable, h, wBitSize, wBitOffs, pdwValue);
}

EcatResult EcatRPCGetOutputVariable(uint16_t id, void* h, uint16_t wBitSize, uint16_t wBitOffs, uint32_t* pdwValue) {
    return read_variable(id, kGetOutputVariable, h, wBitSize, wBitOffs, pdwValue);
}

EcatResult EcatRPCSetOutputVariable(uint16_t id, void* h, uint16_t wBitSize, uint16_t wBitOffs, uint32_t value) {
    // The value is sent as a plain number, while the reading counterparts receive it as a
    // four-byte block.
    return Call(kSetOutputVariable).master(h).in(wBitSize).in(wBitOffs).in(value).run(id);
}

EcatResult EcatRPCUpdateProcessImage(uint16_t id, void* h) { return plain(id, kUpdateProcessImage, h); }

EcatResult EcatRPCStartReadInputs(uint16_t id, void* h, uint8_t** data, uint16_t* size) {
    return image_copy(id, kStartReadInputs, h, data, size);
}

EcatResult EcatRPCDoneReadInputs(uint16_t id, void* h) { return plain(id, kDoneReadInputs, h); }

EcatResult EcatRPCStartWriteOutputs(uint16_t id, void* h, uint8_t** data, uint16_t* size) {
    // The caller gets a local copy of the image. Changes made in it are sent only when the bytes
    // are passed to EcatRPCDoneWriteOutputs.
    return image_copy(id, kStartWriteOutputs, h, data, size);
}

EcatResult EcatRPCDoneWriteOutputs(uint16_t id, void* h, const uint8_t* data, uint16_t size) {
    // Sends the bytes given here and does not remember the buffer from the start call, so data and
    // size must be passed again.
    return Call(kDoneWriteOutputs).master(h).blob_in(data, size).in(size).run(id);
}

EcatResult EcatRPCGetOutputsShadow(uint16_t id, void* h, uint8_t** data, uint16_t* size) {
    return image_copy(id, kGetOutputsShadow, h, data, size);
}

EcatResult EcatRPCGetPIInputsSnapshot(uint16_t id, void* h, uint8_t a, uint32_t b, uint32_t c3, uint16_t d,
                                      uint32_t count, uint32_t* values) {
    // values is sent as well as received, so its count entries should be set before the call. The
    // byte size is formed in 64 bits: 0x40000000 entries of 4 bytes would wrap to 0 in 32.
    return Call(kGetPISnapshot)
        .master(h).in(a).in(b).in(c3).in(d).in(count)
        .array(EVT_DWBLOB, EVT_IOT_INOUT, values, 4ull * count)
        .run(id);
}

EcatResult EcatRPCGetProcessImageSnapshot(uint16_t id, void* h, uint8_t a, uint32_t b, uint32_t c3, uint16_t d,
                                          uint32_t count, uint64_t* values) {
    // Here the entries are eight bytes wide and only received, so values needs twice the room of
    // the 32-bit snapshot and no preset contents.
    return Call(kGetProcessImageSnapshot)
        .master(h).in(a).in(b).in(c3).in(d).in(count)
        .array(EVT_BLOB64, EVT_IOT_OUT, values, 8ull * count)
        .run(id);
}

EcatResult EcatRPCForceOutputVariable(uint16_t id, void* h, uint16_t position, const uint8_t* data, uint16_t size) {
    return force(id, kForceOutputVariable, h, position, data, size);
}

EcatResult EcatRPCUnforceOutputVariable(uint16_t id, void* h, uint16_t a, uint16_t b) {
    // Takes two numbers and no data block, unlike the forcing call, and so goes through two_in.
    return two_in(id, kUnforceOutputVariable, h, a, b);
}

EcatResult EcatRPCForceInputVariable(uint16_t id, void* h, uint16_t position, const uint8_t* data, uint16_t size) {
    return force(id, kForceInputVariable, h, position, data, size);
}

EcatResult EcatRPCUnforceInputVariable(uint16_t id, void* h, uint16_t a, uint16_t b) {
    return two_in(id, kUnforceInputVariable, h, a, b);
}

EcatResult EcatRPCGetOutputsMask(uint16_t id, void* h, uint8_t* buffer, uint16_t* size) {
    return sized_u16(id, kGetOutputsMask, h, buffer, size);
}

EcatResult EcatRPCGetInputsMask(uint16_t id, void* h, uint8_t* buffer, uint16_t* size) {
    return sized_u16(id, kGetInputsMask, h, buffer, size);
}

EcatResult EcatRPCGetMasterTime(uint16_t id, void* h, uint8_t* buffer, uint16_t* size) {
    return sized_u16(id, kGetMasterTime, h, buffer, size);
}

EcatResult EcatRPCStartTask(uint16_t id, void* h, uint8_t task, const char* name) {
    return Call(kStartTask).master(h).in(task).str(name).run(id);
}

EcatResult EcatRPCGetMasterProcessTasksList(uint16_t id, void* h, char* buffer, uint32_t size) {
    // size is sent only as the extent of the block and no length is returned, so the caller learns
    // nothing here about how much was filled.
    return Call(kGetProcessTasksList).master(h).blob_io(buffer, size).run(id);
}

EcatResult EcatRPCInitDCReceiveTime(uint16_t id, void* h) { return plain(id, kInitDCReceiveTime, h); }

}  // extern "C"

// The MC variants only forward to the functions above, so the same argument checks and ownership
// rules apply.
EcatResult EcatRPCCreateMasterMC(unsigned short id, void** hMaster) { return EcatRPCCreateMaster(id, hMaster); }
EcatResult EcatRPCStartReadInputsMC(unsigned short id, void* hMaster, unsigned char** data, unsigned short* size) {
    return EcatRPCStartReadInputs(id, hMaster, data, size);
}
EcatResult EcatRPCDoneReadInputsMC(unsigned short id, void* hMaster) { return EcatRPCDoneReadInputs(id, hMaster); }
