// Remote operations on slaves, object dictionaries and mailbox protocols.
#include <algorithm>
#include <cstring>

#include "remote_call.h"

using namespace ravn::rpc;

namespace {

// A list of slaves and one fixed-size entry per slave back.
EcatResult per_slave(uint16_t id, uint32_t code, void* h, uint16_t count, const uint16_t* slaves, void* out,
                     uint32_t entry) {
    // The slave count is given in elements to wblob_in but in bytes to blob_out. Widening entry to
    // 64 bits before the multiplication keeps the product from wrapping at 32 bits.
    return Call(code).master(h).in(count).wblob_in(slaves, count).blob_out(out, uint64_t{entry} * count).run(id);
}

// EEPROM and memory of several slaves: size bytes each.
EcatResult slave_bytes(uint16_t id, uint32_t code, void* h, uint16_t count, const uint16_t* slaves, uint16_t address,
                       uint16_t size, const uint8_t* data, uint32_t iot) {
    // Two uint16_t operands would be multiplied as int, and 65535 * 65535 overflows it, so size is
    // widened first. Three slaves with size 16 give 48 bytes in one array. The iot value alone
    // decides whether that array is sent or filled, so reads and writes share this path.
    return Call(code)
        .master(h).in(count).wblob_in(slaves, count).in(address).in(size)
        .array(EVT_BLOB, iot, data, uint64_t{size} * count)
        .run(id);
}

// Shared by the upload and download requests of a master object, which differ only in the remote
// call code.
EcatResult object_index(uint16_t id, uint32_t code, void* h, void* object, uint16_t index) {
    return Call(code).master(h).handle(object).in(index).run(id);
}

// The two exported variants differ only in the width of the unit type and send the same call code.
// The unit is read as a number and cast to Unit, so the 16-bit variant keeps just the low half:
// 0x00010002 becomes 2.
template <typename Unit>
EcatResult entry_description(uint16_t id, void* h, void* object, uint16_t index, uint8_t subindex,
                             uint8_t* valueInfo, uint16_t* dataType, uint16_t* bitLength, uint16_t* access,
                             Unit* unitType, uint8_t** defaultValue, uint8_t** maximum, uint8_t** minimum,
                             uint32_t textSize, char* text) {
    // Checked before anything is sent, because valueInfo is dereferenced while the arguments are
    // built and the others are written after the exchange.
    if (any_null(valueInfo, dataType, bitLength, access) || any_null(unitType, defaultValue, minimum, maximum))
        return kNullPointer;
    Call c(kSlaveODGetEntryDescription);
    // Answers are read back by position, and the first argument after the master has position 3.
    // That puts object at 3, index at 4, subindex at 5, valueInfo at 6 and the four outputs at 7
    // to 10. Adding or moving an argument shifts every later number below.
    c.master(h).handle(object).in(index).in(subindex).io(*valueInfo).out().out().out().out();
    // These three take positions 11 to 13 in the order default, maximum, minimum. No size is
    // passed for them, unlike the text, whose room the caller gives in textSize. The pointers must
    // outlive the local call object, so they are taken with hand_over.
    c.grow(0x113).grow(0x113).grow(0x113).blob_out(text, textSize);
    // When the exchange fails, the numeric outputs and the three pointers keep their old values.
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *valueInfo = c.u8(6);
    *dataType = c.u16(7);
    *bitLength = c.u16(8);
    *access = c.u16(9);
    *unitType = static_cast<Unit>(c.num(10));
    *defaultValue = static_cast<uint8_t*>(c.hand_over(11));
    *maximum = static_cast<uint8_t*>(c.hand_over(12));
    *minimum = static_cast<uint8_t*>(c.hand_over(13));
    // The remote result is returned without being tested first, so an error code can arrive
    // together with overwritten outputs.
    return c.result();
}

// Room of the data array of an AoE request, by its ADS command.
uint32_t aoe_data_size(uint32_t command, uint32_t readLength, uint32_t writeLength) {
    // The size must be known before the exchange, since one array serves both directions.
    switch (command) {
    case 2: return readLength;
    case 3:
    case 5: return writeLength;
    // A read-write command sends and receives through the same array, so it needs the larger
    // length: reading 100 bytes and writing 40 gives 100.
    case 9: return std::max(readLength, writeLength);
    // Other commands get a zero-length array, whatever lengths the caller passed.
    default: return 0;
    }
}

// A CoE request built on the client; the server knows it by remote index.
struct MailboxHeader {
    // Number of payload bytes that follow the header, not counting the header itself. Sending and
    // the layout of the batch both rely on it matching the size of data.
    uint16_t length;
    uint16_t address;
    uint8_t channel;
    uint8_t type;
};
// The header is copied into the batch as raw bytes and the payload follows directly, so padding
// would shift everything after it.
static_assert(sizeof(MailboxHeader) == 6);

// The request's state is held here: zero means the server does not know it yet. Sending requires
// zero and stores the server's index, receiving requires a non-zero value and replaces it, and
// destroying calls the server only when it is non-zero.
struct MailboxRequest {
    uint32_t remote;
    MailboxHeader header;
    // Owned by the request, with header.length bytes; released together with it in
    // EcatRPCMailboxDestroy.
    uint8_t* data;
};

// Two bytes of CoE header plus the eight bytes of an SDO request.
constexpr uint32_t kCoEDataSize = 10;

// Reads element i of a u32 array of the answer that was checked to hold it.
uint32_t element(const Call& c, size_t p, uint32_t i) {
    // Copied rather than read through a cast pointer, as the answer's bytes need not be aligned
    // for a uint32_t. The 64-bit offset matters too: 4 * 0x40000000 would wrap to 0 in 32 bits.
    uint32_t v;
    std::memcpy(&v, c.bytes(p) + 4ull * i, 4);
    return v;
}

// Must succeed before element() is used on the same position. A longer array is accepted, and a
// count of 0 still requires the array to be present.
bool holds(const Call& c, size_t p, uint32_t count) { return c.bytes(p) != nullptr && c.length(p) >= 4ull * count; }

}  // namespace

extern "C" {

EcatResult EcatRPCSSGetSlaveCount(uint16_t id, void* h, uint16_t* count) {
    return u16_out(id, kSSGetSlaveCount, h, count);
}

// The caller provides one byte of states per listed slave.
EcatResult EcatRPCGetSlaveStateByPosIndex(uint16_t id, void* h, uint16_t count, const uint16_t* positions,
                                          uint8_t* states) {
    return per_slave(id, kGetSlavesState, h, count, positions, states, 1);
}

// Takes the same arguments as EcatRPCGetSlaveStateByPosIndex and differs only in the remote call
// code.
EcatResult EcatRPCGetSlavesState(uint16_t id, void* h, uint16_t count, const uint16_t* positions, uint8_t* states) {
    return per_slave(id, kGetSlavesState2, h, count, positions, states, 1);
}

EcatResult EcatRPCRequestSlaveState(uint16_t id, void* h, uint16_t slave, uint8_t state) {
    return two_in(id, kRequestSlaveState, h, slave, state);
}

EcatResult EcatRPCClearSlaveStateError(uint16_t id, void* h, uint16_t slave) {
    return Call(kClearSlaveStateError).master(h).in(slave).run(id);
}

EcatResult EcatRPCGetFailedSlaveInitCmd(uint16_t id, void* h, uint16_t slave, uint8_t which, uint16_t* a,
                                        uint16_t* b, uint16_t* c4, uint16_t* d) {
    // All four outputs are required, even if the caller is interested in just one.
    if (any_null(a, b, c4, d)) return kNullPointer;
    Call c(kGetFailedSlaveInitCmd);
    c.master(h).in(slave).in(which).out().out().out().out();
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *a = c.u16(5);
    *b = c.u16(6);
    *c4 = c.u16(7);
    *d = c.u16(8);
    return c.result();
}

// Entries are transferred as raw structures, so status needs room for count of them and both sides
// must agree on the structure's layout.
EcatResult EcatRPCGetDLStatus(uint16_t id, void* h, uint16_t count, const uint16_t* positions,
                              _ECAT_REG_DL_STATUS* status) {
    return per_slave(id, kGetDLStatus, h, count, positions, status, sizeof(_ECAT_REG_DL_STATUS));
}

EcatResult EcatRPCGetDLStatusByFixAddress(uint16_t id, void* h, uint16_t count, const uint16_t* addresses,
                                          _ECAT_REG_DL_STATUS* status) {
    return per_slave(id, kGetDLStatusByFixAddress, h, count, addresses, status, sizeof(_ECAT_REG_DL_STATUS));
}

// The buffer must hold size * count bytes, not size: two slaves with size 64 need 128.
EcatResult EcatRPCReadEEPROMByPosIndex(uint16_t id, void* h, uint16_t count, const uint16_t* positions,
                                       uint16_t address, uint16_t size, uint8_t* data) {
    return slave_bytes(id, kReadEEPROM, h, count, positions, address, size, data, EVT_IOT_OUT);
}

EcatResult EcatRPCWriteEEPROMByPosIndex(uint16_t id, void* h, uint16_t count, const uint16_t* positions,
                                        uint16_t address, uint16_t size, const uint8_t* data) {
    return slave_bytes(id, kWriteEEPROM, h, count, positions, address, size, data, EVT_IOT_IN);
}

// Two kinds of address meet here and both are 16 bits wide: addresses selects the slaves, while
// address is the location inside each EEPROM. Swapping them compiles without complaint.
EcatResult EcatRPCReadEEPROMByFixAddress(uint16_t id, void* h, uint16_t count, const uint16_t* addresses,
                                         uint16_t address, uint16_t size, uint8_t* data) {
    return slave_bytes(id, kReadEEPROMByFixAddress, h, count, addresses, address, size, data, EVT_IOT_OUT);
}

EcatResult EcatRPCWriteEEPROMByFixAddress(uint16_t id, void* h, uint16_t count, const uint16_t* addresses,
                                          uint16_t address, uint16_t size, const uint8_t* data) {
    return slave_bytes(id, kWriteEEPROMByFixAddress, h, count, addresses, address, size, data, EVT_IOT_IN);
}

EcatResult EcatRPCUpdateChecksumByPosIndex(uint16_t id, void* h, uint16_t count, const uint16_t* positions) {
    return Call(kUpdateChecksum).master(h).in(count).wblob_in(positions, count).run(id);
}

EcatResult EcatRPCReadMemoryByPosIndex(uint16_t id, void* h, uint16_t count, const uint16_t* positions,
                                       uint16_t address, uint16_t size, uint8_t* data) {
    return slave_bytes(id, kReadMemory, h, count, positions, address, size, data, EVT_IOT_OUT);
}

// Every listed slave has its own size bytes in data, so a single block is not enough for several
// slaves.
EcatResult EcatRPCWriteMemoryByPosIndex(uint16_t id, void* h, uint16_t count, const uint16_t* positions,
                                        uint16_t address, uint16_t size, const uint8_t* data) {
    return slave_bytes(id, kWriteMemory, h, count, positions, address, size, data, EVT_IOT_IN);
}

EcatResult EcatRPCSSGetSIIContentByPosIndex(uint16_t id, void* h, uint16_t count, const uint16_t* positions,
                                            _ECAT_SII_CONTENT* content) {
    return per_slave(id, kSSGetSIIContent, h, count, positions, content, sizeof(_ECAT_SII_CONTENT));
}

EcatResult EcatRPCGetSlaveActivePosIndex(uint16_t id, void* h, uint16_t count, const uint16_t* positions,
                                         uint16_t* active) {
    // The answer is an array of 16-bit values, declared as EVT_WBLOB with its length in bytes, so
    // per_slave, which declares a plain byte array, does not fit.
    return Call(kGetSlaveActivePos)
        .master(h).in(count).wblob_in(positions, count)
        .array(EVT_WBLOB, EVT_IOT_OUT, active, 2ull * count)
        .run(id);
}

EcatResult EcatRPCSlaveODCreateObject(uint16_t id, void* h, uint16_t a, uint16_t b, void** object) {
    if (object == nullptr) return kNullPointer;
    Call c(kSlaveODCreateObject);
    // The null handle only reserves position 5, from which the new handle is read. Nothing here
    // dereferences that handle; later calls pass it back as it is.
    c.master(h).in(a).in(b).handle(nullptr, EVT_IOT_OUT);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *object = c.ptr(5);
    return c.result();
}

EcatResult EcatRPCSlaveODDestroyObject(uint16_t id, void* h, void* object) {
    return Call(kSlaveODDestroyObject).master(h).handle(object).run(id);
}

EcatResult EcatRPCSlaveODGetDescription(uint16_t id, void* h, void* object, uint16_t index, uint8_t* maxSubindex,
                                        uint8_t* objectCode, uint32_t textSize, char* text) {
    // Only the two numeric outputs are checked; text is passed on together with textSize.
    if (any_null(maxSubindex, objectCode)) return kNullPointer;
    Call c(kSlaveODGetDescription);
    c.master(h).handle(object).in(index).out().out().blob_out(text, textSize);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *maxSubindex = c.u8(5);
    *objectCode = c.u8(6);
    return c.result();
}

EcatResult EcatRPCSlaveODGetObjectIndexes(uint16_t id, void* h, void* object, uint16_t** indexes, uint16_t* count) {
    if (any_null(indexes, count)) return kNullPointer;
    Call c(kSlaveODGetObjectIndexes);
    // The current value of *count is sent along, so the caller must initialise it. The index array
    // takes position 4 and the count position 5.
    c.master(h).handle(object).grow(0x114).io(*count);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *count = c.u16(5);
    *indexes = static_cast<uint16_t*>(c.hand_over(4));
    return c.result();
}

EcatResult EcatRPCSlaveODGetEntryDescription(uint16_t id, void* h, void* object, uint16_t index, uint8_t subindex,
                                             uint8_t* valueInfo, uint16_t* dataType, uint16_t* bitLength,
                                             uint16_t* access, uint16_t* unitType, uint8_t** defaultValue,
                                             uint8_t** maximum, uint8_t** minimum, uint32_t textSize, char* text) {
    return entry_description(id, h, object, index, subindex, valueInfo, dataType, bitLength, access, unitType,
                             defaultValue, maximum, minimum, textSize, text);
}

EcatResult EcatRPCSlaveODGetEntryDescription2(uint16_t id, void* h, void* object, uint16_t index, uint8_t subindex,
                                              uint8_t* valueInfo, uint16_t* dataType, uint16_t* bitLength,
                                              uint16_t* access, uint32_t* unitType, uint8_t** defaultValue,
                                              uint8_t** maximum, uint8_t** minimum, uint32_t textSize, char* text) {
    return entry_description(id, h, object, index, subindex, valueInfo, dataType, bitLength, access, unitType,
                             defaultValue, maximum, minimum, textSize, text);
}

EcatResult EcatRPCMasterODPrepareObjectForCA(uint16_t id, void* h, void* object, uint16_t index, uint8_t* value) {
    // A single byte that travels both ways, so *value must be set before the call.
    return Call(kMasterODPrepareObjectForCA).master(h).handle(object).in(index).blob_io(value, 1).run(id);
}

EcatResult EcatRPCMasterODObjectCAUploadRequest(uint16_t id, void* h, void* object, uint16_t index) {
    return object_index(id, kMasterODObjectCAUploadRequest, h, object, index);
}

EcatResult EcatRPCMasterODObjectCAGetValue(uint16_t id, void* h, void* object, uint16_t index, uint8_t subindex,
                                           uint8_t* buffer, uint16_t* size) {
    // *size is read before the exchange, so a null pointer has to be caught here and not when the
    // answer is stored.
    if (size == nullptr) return kNullPointer;
    Call c(kMasterODObjectCAGetValue);
    // *size is used twice: as the byte length of the buffer and as an argument of its own. The
    // caller sets it to the room available and finds the server's value in it afterwards.
    c.master(h).handle(object).in(index).in(subindex).blob_io(buffer, *size).io(*size);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *size = c.u16(7);
    return c.result();
}

EcatResult EcatRPCMasterODObjectCADownloadRequest(uint16_t id, void* h, void* object, uint16_t index) {
    return object_index(id, kMasterODObjectCADownloadRequest, h, object, index);
}

EcatResult EcatRPCMasterODObjectCASetValue(uint16_t id, void* h, void* object, uint16_t index, uint8_t subindex,
                                           const uint8_t* data, uint16_t size) {
    return Call(kMasterODObjectCASetValue).master(h).handle(object).in(index).in(subindex).blob_in(data, size).run(id);
}

EcatResult EcatRPCAddCoEObject(uint16_t id, void* h, uint16_t slave, uint16_t index, uint8_t subindex, uint8_t kind,
                               uint32_t timeout, uint8_t* data, uint32_t dataSize, uint32_t* length) {
    if (length == nullptr) return kNullPointer;
    Call c(kAddCoEObject);
    // dataSize fixes how many bytes of data travel in both directions, while *length is a separate
    // value that the server replaces at position 8.
    c.master(h).in(slave).in(index).in(subindex).in(kind).in(timeout).io(*length).blob_io(data, dataSize);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *length = c.num(8);
    return c.result();
}

EcatResult EcatRPCAddSoEObject(uint16_t id, void* h, uint16_t slave, uint8_t drive, uint8_t command,
                               uint8_t* elements, uint16_t* idn, uint8_t* data, uint32_t* dataSize, uint16_t* error,
                               uint32_t timeout) {
    if (any_null(elements, idn, dataSize, error)) return kNullPointer;
    Call c(kAddSoEObject);
    // The order on the wire differs from the parameter list: error comes at position 8 and timeout
    // at 9, before dataSize at 10. The reads below follow the wire order.
    c.master(h).in(slave).in(drive).in(command).io(*elements).io(*idn).io(*error).in(timeout).io(*dataSize);
    // Uses the incoming *dataSize, so the buffer must be at least that large even if the server
    // reports another size.
    c.blob_io(data, *dataSize);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *dataSize = c.num(10);
    *elements = c.u8(6);
    *idn = c.u16(7);
    *error = c.u16(8);
    return c.result();
}

EcatResult EcatRPCAddAoEObject(uint16_t id, void* h, uint16_t slave, tagEcatMailboxAoENetId* target,
                               uint16_t targetPort, tagEcatMailboxAoENetId* source, uint16_t sourcePort,
                               uint32_t command, uint32_t group, uint32_t offset, uint32_t* readLength,
                               uint32_t writeLength, uint8_t* data, uint32_t* amsError, uint32_t* adsResult,
                               uint32_t timeout) {
    if (any_null(readLength, amsError, adsResult)) return kNullPointer;
    Call c(kAddAoEObject);
    // An AMS net id is six bytes long, and both are sent as raw bytes.
    c.master(h).in(slave).blob_in(target, 6).in(targetPort).blob_in(source, 6).in(sourcePort);
    c.in(command).in(group).in(offset).io(*readLength).in(writeLength);
    // The room is computed from *readLength as the caller set it; the server's value replaces it
    // only after the exchange. The array sits at position 13, so the two error codes follow at 14
    // and 15.
    c.blob_io(data, aoe_data_size(command, *readLength, writeLength)).out(*amsError).out(*adsResult).in(timeout);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *readLength = c.num(11);
    *amsError = c.num(14);
    *adsResult = c.num(15);
    return c.result();
}

EcatResult EcatRPCFoEOpen(uint16_t id, void* h, uint16_t address, const char* name, uint32_t password,
                          uint16_t mode) {
    return Call(kFoEOpen).master(h).in(address).str(name).in(password).in(mode).run(id);
}

EcatResult EcatRPCFoEClose(uint16_t id, void* h, uint16_t address) {
    return Call(kFoEClose).master(h).in(address).run(id);
}

EcatResult EcatRPCFoEWrite(uint16_t id, void* h, uint16_t address, uint8_t* data, uint32_t* length) {
    if (length == nullptr) return kNullPointer;
    Call c(kFoEWrite);
    // *length is both the number of bytes sent and an in-out argument, so after the call it holds
    // the server's value and must be set again before the next block.
    c.master(h).in(address).blob_in(data, *length).io(*length);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *length = c.num(5);
    return c.result();
}

EcatResult EcatRPCFoERead(uint16_t id, void* h, uint16_t address, uint8_t* buffer, uint32_t* length) {
    if (length == nullptr) return kNullPointer;
    Call c(kFoERead);
    // *length enters as the room in buffer and leaves as the value the server reports. A loop that
    // reads several blocks must restore it each time.
    c.master(h).in(address).blob_out(buffer, *length).io(*length);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *length = c.num(5);
    return c.result();
}

EcatResult EcatRPCGetSlaveEmgMessagesCount(uint16_t id, void* h, uint16_t slave, uint16_t* count) {
    if (count == nullptr) return kNullPointer;
    Call c(kGetSlaveEmgMessagesCount);
    c.master(h).in(slave).out();
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *count = c.u16(4);
    return c.result();
}

EcatResult EcatRPCGetSlaveNextEmgMessage(uint16_t id, void* h, uint16_t slave, uint8_t remove, uint16_t* code,
                                         uint8_t* data, uint64_t* stamp) {
    if (code == nullptr) return kNullPointer;
    Call c(kGetSlaveNextEmgMessage);
    // Both data and stamp are filled as raw blocks of eight bytes, so data needs room for eight
    // bytes. Only code is read from the answer by position, at 5.
    c.master(h).in(slave).in(remove).out().blob_out(data, 8).blob_out(stamp, 8);
    if (!c.exchange(id)) return ECAT_E_FAIL;
    *code = c.u16(5);
    return c.result();
}

// Purely local: the connection id and the master are ignored, and the server first hears of the
// request in EcatRPCMailboxSend.
EcatResult EcatRPCMailboxCoERequestCreate(uint16_t, void*, uint16_t address, uint16_t index, uint8_t subindex,
                                          uint8_t flags, void** request) {
    // Bit 4 is an option on top of the kind, so only the flags 1, 2, 5 and 6 are accepted. For
    // example, 5 is kind 1 with the option set.
    const uint8_t kind = flags & ~4u;
    if (kind != 1 && kind != 2) return ECAT_E_INVALIDARG;
    if (request == nullptr) return kNullPointer;
    auto* r = static_cast<MailboxRequest*>(EcatRPCMalloc(sizeof(MailboxRequest)));
    auto* data = static_cast<uint8_t*>(EcatRPCMalloc(kCoEDataSize));
    if (r == nullptr || data == nullptr) {
        // At least one of the two is null here, and the other must be given back.
        EcatRPCFree(r);
        EcatRPCFree(data);
        return ECAT_E_OUTOFMEMORY;
    }
    // Also sets remote to 0, which marks the request as not yet sent.
    std::memset(r, 0, sizeof(MailboxRequest));
    std::memset(data, 0, kCoEDataSize);
    r->header.length = kCoEDataSize;
    r->header.address = address;
    // Mailbox type 3 is CoE.
    r->header.type = 3;
    r->data = data;
    // The CoE header is a little-endian 16-bit word with the service in its top four bits. Service
    // 2, an SDO request, gives 0x2000, so byte 0 stays 0 and byte 1 is 0x20.
    data[1] = 0x20;
    // 0x20 starts a download, 0x40 an upload, and 0x10 asks for complete access: flags 5 gives
    // 0x30 and flags 6 gives 0x50. EcatRPCMailboxSend later recognises a download by the top three
    // bits of this byte.
    data[2] = static_cast<uint8_t>((kind == 1 ? 0x20 : 0x40) | ((flags & 4) != 0 ? 0x10 : 0));
    // The index goes low byte first, so 0x1C12 is stored as 0x12, 0x1C.
    data[3] = static_cast<uint8_t>(index);
    data[4] = static_cast<uint8_t>(index >> 8);
    data[5] = subindex;
    *request = r;
    return 0;
}

EcatResult EcatRPCMailboxSend(uint16_t id, void* h, uint32_t count, void** requests, uint8_t** data,
                              uint32_t* lengths, uint32_t* written, uint32_t* results) {
    // The arrays may be null only for an empty batch.
    if (count != 0 && any_null(requests, data, lengths, written, results)) return kNullPointer;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const auto* r = static_cast<const MailboxRequest*>(requests[i]);
        if (r == nullptr) return kNullPointer;
        // A request the server already knows must not be sent again. One such request refuses the
        // whole batch before anything is sent.
        if (r->remote != 0) return kBusy;
        // Each request takes its header, its payload and lengths[i] further bytes, uploads
        // included. A request with 10 payload bytes and 4 data bytes adds 6 + 10 + 4 = 20. The
        // 64-bit sum cannot wrap before the limit is tested.
        total += sizeof(MailboxHeader) + r->header.length + lengths[i];
    }
    // The allocator is given an int, so both sizes must fit one. This caps count at 536870911,
    // which also keeps 4 * count below from wrapping.
    if (total > INT32_MAX || 4ull * count > INT32_MAX) return ECAT_E_INVALIDARG;
    auto* batch = static_cast<uint8_t*>(EcatRPCMalloc(static_cast<int>(total)));
    // A null pointer is acceptable only when nothing was requested.
    if (batch == nullptr && total != 0) return ECAT_E_OUTOFMEMORY;
    auto* zeros = static_cast<uint32_t*>(EcatRPCMalloc(static_cast<int>(4 * count)));
    if (zeros == nullptr && count != 0) {
        EcatRPCFree(batch);
        return ECAT_E_OUTOFMEMORY;
    }
    // Parts that are not copied below, such as the data room of an upload, are sent as zeros and
    // not as leftover memory.
    if (total != 0) std::memset(batch, 0, total);
    if (count != 0) std::memset(zeros, 0, 4ull * count);
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const auto* r = static_cast<const MailboxRequest*>(requests[i]);
        std::memcpy(batch + at, &r->header, sizeof(MailboxHeader));
        at += sizeof(MailboxHeader);
        if (r->header.length != 0 && r->data != nullptr) std::memcpy(batch + at, r->data, r->header.length);
        // The top three bits of the SDO command are 1 for a download (0x20 or 0x30) and 2 for an
        // upload (0x40 or 0x50). The length test ensures that byte 2 exists.
        const bool download = r->header.length >= 3 && r->data != nullptr && (r->data[2] >> 5) == 1;
        at += r->header.length;
        if (download && data[i] != nullptr && lengths[i] != 0) std::memcpy(batch + at, data[i], lengths[i]);
        // Advances even when no data was copied, so the next header sits where the lengths array
        // sent below says it is.
        at += lengths[i];
    }
    EcatResult result;
    {
        // The block ends the life of the call object before the arrays it was given are freed.
        Call c(kEcatMailboxSend);
        c.master(h).in(count).array(EVT_DWBLOB, EVT_IOT_IN, zeros, 4ull * count).blob_in(batch, total);
        c.array(EVT_DWBLOB, EVT_IOT_IN, lengths, 4ull * count).grow(0x1115).grow(0x1115).grow(0x1115);
        // After a failed exchange, or a result with bit 0x8000 set, the output arrays and every
        // remote stay unchanged.
        if (!c.exchange(id)) {
            result = ECAT_E_FAIL;
        } else if ((c.result() & 0x8000u) != 0) {
            result = c.result();
        } else if (!holds(c, 7, count) || !holds(c, 8, count) || !holds(c, 9, count)) {
            // An answer that does not cover every request is no answer.
            result = ECAT_E_FAIL;
        } else {
            for (uint32_t i = 0; i < count; ++i) {
                written[i] = element(c, 8, i);
                results[i] = element(c, 9, i);
                // Stored whatever results[i] says. Once it is non-zero, the request can be
                // received or destroyed but not sent again.
                static_cast<MailboxRequest*>(requests[i])->remote = element(c, 7, i);
            }
            result = c.result();
        }
    }
    EcatRPCFree(batch);
    EcatRPCFree(zeros);
    return result;
}

EcatResult EcatRPCMailboxReceive(uint16_t id, void* h, uint32_t count, void** requests, void** buffers,
                                 uint32_t* capacities, uint32_t* lengths, uint32_t timeout, uint32_t* results) {
    if (count != 0 && any_null(requests, buffers, capacities, lengths, results)) return kNullPointer;
    if (4ull * count > INT32_MAX) return ECAT_E_INVALIDARG;
    for (uint32_t i = 0; i < count; ++i) {
        const auto* r = static_cast<const MailboxRequest*>(requests[i]);
        if (r == nullptr) return kNullPointer;
        // A request without a server index has nothing to receive, and one of them refuses the
        // whole batch.
        if (r->remote == 0) return ECAT_E_INVALIDARG;
    }
    auto* indexes = static_cast<uint32_t*>(EcatRPCMalloc(static_cast<int>(4 * count)));
    if (indexes == nullptr && count != 0) return ECAT_E_OUTOFMEMORY;
    for (uint32_t i = 0; i < count; ++i) indexes[i] = static_cast<const MailboxRequest*>(requests[i])->remote;
    EcatResult result;
    {
        Call c(kEcatMailboxReceive);
        c.master(h).in(count).array(EVT_DWBLOB, EVT_IOT_IN, indexes, 4ull * count);
        // The answer holds the updated indexes at position 6, the data of all requests at 7 and
        // the lengths at 8. The timeout takes 9, which moves the results to 10.
        c.array(EVT_DWBLOB, EVT_IOT_IN, capacities, 4ull * count).grow(0x1115).grow(0x1113).grow(0x1115);
        c.in(timeout).grow(0x1115);
        if (!c.exchange(id)) {
            result = ECAT_E_FAIL;
        } else if ((c.result() & 0x8000u) != 0) {
            result = c.result();
        } else if (!holds(c, 6, count) || !holds(c, 8, count) || !holds(c, 10, count)) {
            result = ECAT_E_FAIL;
        } else {
            // The data array is not required to cover all capacities; a short one only reduces
            // what is copied.
            const uint64_t available = c.length(7);
            uint64_t offset = 0;
            for (uint32_t i = 0; i < count; ++i) {
                lengths[i] = element(c, 8, i);
                results[i] = element(c, 10, i);
                // If the server returns 0 here, the request counts as unsent again and may be
                // passed to EcatRPCMailboxSend.
                static_cast<MailboxRequest*>(requests[i])->remote = element(c, 6, i);
                // Never past the caller's buffer nor the answer's array.
                const uint64_t left = offset < available ? available - offset : 0;
                // With a capacity of 100 and a reported length of 120, 100 bytes are copied while
                // lengths[i] stays 120, so the caller can tell that the data was cut.
                const uint64_t n = std::min<uint64_t>({lengths[i], capacities[i], left});
                if (n != 0 && buffers[i] != nullptr) std::memcpy(buffers[i], c.bytes(7) + offset, n);
                // Data is spaced by capacity, not by the length received: with capacities 100 and
                // 50 the second block starts at 100 even if the first holds 20 bytes. A null
                // buffer is skipped but still takes up its room.
                offset += capacities[i];
            }
            result = c.result();
        }
    }
    EcatRPCFree(indexes);
    return result;
}

EcatResult EcatRPCMailboxDestroy(uint16_t id, void* h, void* request) {
    auto* r = static_cast<MailboxRequest*>(request);
    // Destroying nothing counts as success.
    if (r == nullptr) return 0;
    if (r->remote != 0) {
        Call c(kEcatMailboxDestroy);
        c.master(h).handle(widen(r->remote));
        // The local memory is kept when the exchange fails, so the call can be repeated. Once the
        // exchange succeeds, the request is freed without looking at the remote result.
        if (!c.exchange(id)) return ECAT_E_FAIL;
    }
    // Freed first, because the pointer to it lives in the request.
    EcatRPCFree(r->data);
    EcatRPCFree(r);
    return 0;
}

}  // extern "C"
