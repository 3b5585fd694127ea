// Handlers of the commands that move texts, arrays, slave lists and records.
// Every size a request gives is checked against the array it describes, in
// 64 bits and with the width the back-end takes, before anything is called:
// the payload's bytes are what the back-end reads and writes in place.
#include <cstddef>

#include "data_handlers.h"
#include "wire_order.h"

using ravn::rpc::load;
using ravn::rpc::store;
using ravn::rpc::swap_elements;

namespace {

constexpr EcatResult kInvalid = ECAT_E_INVALIDARG;
constexpr EcatResult kNoMemory = ECAT_E_OUTOFMEMORY;

// Multi-byte fields of a record, for the byte-order conversion.
struct Field {
    // Byte position of the field from the start of its record. The tables are constexpr and
    // brace-initialized, so an offset that does not fit 16 bits fails to compile instead of being
    // cut.
    uint16_t offset;
    // Size of the field in bytes. The field is reversed as one element of this size, so a table
    // may only list members that hold a single number.
    uint8_t width;
};
// The null pointer is never followed: sizeof only looks at the member's type. Offset and width
// thus come from the struct itself and stay right when its layout changes.
#define RECORD_FIELD(type, member) Field{offsetof(type, member), sizeof(static_cast<type*>(nullptr)->member)}
// Only the fields listed are converted. Others go out as the back-end wrote them, so a new
// multi-byte member of the struct needs an entry here, or peers of the other byte order read it
// reversed.
constexpr Field kMasterDiagnosticFields[] = {
    RECORD_FIELD(_ECAT_MASTER_DIAGNOSTIC_INFO, diagnosticWord), RECORD_FIELD(_ECAT_MASTER_DIAGNOSTIC_INFO, lineState),
    RECORD_FIELD(_ECAT_MASTER_DIAGNOSTIC_INFO, foundCountA),    RECORD_FIELD(_ECAT_MASTER_DIAGNOSTIC_INFO, foundCountB),
    RECORD_FIELD(_ECAT_MASTER_DIAGNOSTIC_INFO, reserved10),     RECORD_FIELD(_ECAT_MASTER_DIAGNOSTIC_INFO, reserved44),
    RECORD_FIELD(_ECAT_MASTER_DIAGNOSTIC_INFO, reserved112)};
constexpr Field kSlaveDiagnosticFields[] = {
    RECORD_FIELD(_ECAT_SLAVE_DIAGNOSTIC_INFO, flags),          RECORD_FIELD(_ECAT_SLAVE_DIAGNOSTIC_INFO, vendorId),
    RECORD_FIELD(_ECAT_SLAVE_DIAGNOSTIC_INFO, productCode),    RECORD_FIELD(_ECAT_SLAVE_DIAGNOSTIC_INFO, revisionNumber),
    RECORD_FIELD(_ECAT_SLAVE_DIAGNOSTIC_INFO, serialNumber),   RECORD_FIELD(_ECAT_SLAVE_DIAGNOSTIC_INFO, zero)};
// The order of the entries does not matter, since each one carries its own offset, but a field
// listed twice would be swapped back to where it started.
constexpr Field kFrameFields[] = {
    RECORD_FIELD(_ECAT_FRAME_INFO, sequence),      RECORD_FIELD(_ECAT_FRAME_INFO, acyclic),
    RECORD_FIELD(_ECAT_FRAME_INFO, assembled),     RECORD_FIELD(_ECAT_FRAME_INFO, queued),
    RECORD_FIELD(_ECAT_FRAME_INFO, sendStarted),   RECORD_FIELD(_ECAT_FRAME_INFO, sendPort),
    RECORD_FIELD(_ECAT_FRAME_INFO, length),        RECORD_FIELD(_ECAT_FRAME_INFO, sendResult),
    RECORD_FIELD(_ECAT_FRAME_INFO, received),      RECORD_FIELD(_ECAT_FRAME_INFO, receivePort),
    RECORD_FIELD(_ECAT_FRAME_INFO, receivedLength), RECORD_FIELD(_ECAT_FRAME_INFO, parseResult),
    RECORD_FIELD(_ECAT_FRAME_INFO, parseDuration), RECORD_FIELD(_ECAT_FRAME_INFO, redundancySequence),
    RECORD_FIELD(_ECAT_FRAME_INFO, sendFinished)};
#undef RECORD_FIELD

// Converts an array of records in place. Record r starts at r * size and each field is swapped as
// exactly one element: with 32-byte records, a 4-byte field at offset 8 of record 2 is the bytes
// 72 to 75. The size must be the full sizeof of the record, padding included, and a count of 0
// touches nothing.
template <size_t N>
void swap_records(uint8_t* records, uint64_t count, size_t size, const Field (&fields)[N]) {
    for (uint64_t r = 0; r < count; ++r)
        for (const Field& f : fields) swap_elements(records + r * size + f.offset, f.width, f.width);
}

// Puts the value together byte by byte, so it works at any alignment and gives the same number on
// a host of either byte order: 78 56 34 12 becomes 0x12345678. Each byte is widened before its
// shift because a byte of 0x80 or more, shifted by 24 as an int, would reach the sign bit.
uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
// The inverse of load_le32: byte i takes bits 8 * i to 8 * i + 7, so 0x12345678 is stored as 78 56
// 34 12 whatever the host's order.
void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 16-bit text of the request in a buffer of the handler's: the payload
// keeps it at any byte offset, the back-end reads it as char16_t.
bool copy_wide(const _ECAT_VALUE& value, CRPCPrivateBuffer& copy, const char16_t*& out) {
    // A missing text is no error: the result is true and out stays null, which the caller passes
    // on. False therefore has one meaning, that the copy could not be allocated.
    out = nullptr;
    if (value.wstr == nullptr) return true;
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.wstr);
    // Length in 16-bit units without the terminator. Nothing limits the loop but the terminator
    // itself, so a text must have one before it gets here.
    uint64_t units = 0;
    while (load<char16_t>(bytes + 2 * units) != 0) ++units;  // the decoder saw the terminator
    // Room for the text and one more unit. Only the text is copied, so the terminator is whatever
    // make left in the last unit, and that has to be 0. A text of 4 units takes 10 bytes, of which
    // 8 are copied.
    if (!copy.make(2 * (units + 1))) return false;
    std::memcpy(copy.bytes(), bytes, 2 * units);
    // The pointer leads into the copy, so the caller must keep the buffer alive for as long as it
    // uses the text.
    out = copy.as<const char16_t>();
    return true;
}

// AoE commands and the data each one needs in the caller's buffer.
uint64_t aoe_data_needed(uint32_t command, uint32_t read_length, uint32_t write_length) {
    // One buffer serves both directions, so a read-write needs the larger of the two lengths, not
    // their sum: 100 bytes to read and 20 to write need 100. Other commands ask for no bytes here,
    // so the length check in protocols lets them pass with an empty array.
    switch (command) {
        case 2: return read_length;                              // read
        case 3:                                                  // write
        case 5: return write_length;                             // write control
        case 9: return read_length > write_length ? read_length : write_length;  // read-write
        default: return 0;
    }
}

constexpr char kRecorderFile[] = "wireshark";
// Slave numbers from here on reach the card's driver files, not a slave.
constexpr uint16_t kFirstDriverSlave = 0xFFF0;

}  // namespace

// Sorts the commands by the shape of their parameters and hands each to the method for that shape.
// Most of those methods end in a default branch that stands for specific commands, so a code added
// to a group here without its own case there would run as another command. Add both together.
EcatResult CRPCDataHandlers::run(uint32_t code) {
    switch (code) {
        case EcatRPCCmd_LoadConfigFromString:
        case EcatRPCCmd_LoadProjectAsString:
        case EcatRPCCmd_ConnectMaster:
        case EcatRPCCmd_DriverIsAvailable:
        case EcatRPCCmd_StartTask:
        case EcatRPCCmd_FoEOpen:
        case EcatRPCCmd_LockMaster:
        case EcatRPCCmd_UnLockMaster:
        case EcatRPCCmd_LockMasterEx:
            return texts(code);
        case EcatRPCCmd_GetInputs:
        case EcatRPCCmd_GetOutputs:
        case EcatRPCCmd_SetOutputs:
        case EcatRPCCmd_GetInputVariable:
        case EcatRPCCmd_GetOutputVariable:
        case EcatRPCCmd_DoneWriteOutputs:
        case EcatRPCCmd_GetPISnapshot:
        case EcatRPCCmd_ForceOutputVariable:
        case EcatRPCCmd_ForceInputVariable:
        case EcatRPCCmd_GetOutputsMask:
        case EcatRPCCmd_GetInputsMask:
            return process_image(code);
        case EcatRPCCmd_GetSlavesState:
        case EcatRPCCmd_GetSlavesState2:
        case EcatRPCCmd_SSGetSIIContent:
        case EcatRPCCmd_ReadEEPROM:
        case EcatRPCCmd_ReadEEPROMByFixAddress:
        case EcatRPCCmd_ReadMemory:
        case EcatRPCCmd_WriteEEPROM:
        case EcatRPCCmd_WriteEEPROMByFixAddress:
        case EcatRPCCmd_WriteMemory:
        case EcatRPCCmd_UpdateChecksum:
        case EcatRPCCmd_GetDLStatus:
        case EcatRPCCmd_GetDLStatusByFixAddress:
        case EcatRPCCmd_GetSlaveActivePos:
        case EcatRPCCmd_GetDiagnosticStates:
            return slave_lists(code);
        case EcatRPCCmd_GetStatistics:
        case EcatRPCCmd_GetDiagnostics:
        case EcatRPCCmd_GetLastFrames:
        case EcatRPCCmd_GetProcessImageSnapshot:
        case EcatRPCCmd_GetMasterTime:
            return records(code);
        case EcatRPCCmd_GetLastError:
        case EcatRPCCmd_DownloadConfigAsString:
        case EcatRPCCmd_DownloadProjectAsString:
        case EcatRPCCmd_DownloadLogFileAsByteArray:
        case EcatRPCCmd_GetMasterFolderShareName:
        case EcatRPCCmd_GetMasterLoggedFileName:
        case EcatRPCCmd_GetCurrentUser:
        case EcatRPCCmd_GetProcessTasksList:
        case EcatRPCCmd_MasterAbout:
        case EcatRPCCmd_MasterID:
        case EcatRPCCmd_StartDataLoggingEx:
        case EcatRPCCmd_GetSlaveNextEmgMessage:
            return caller_buffers(code);
        case EcatRPCCmd_SlaveODGetDescription:
        case EcatRPCCmd_SlaveODGetObjectIndexes:
        case EcatRPCCmd_SlaveODGetEntryDescription:
        case EcatRPCCmd_MasterODPrepareObjectForCA:
        case EcatRPCCmd_MasterODObjectCAGetValue:
        case EcatRPCCmd_MasterODObjectCASetValue:
            return dictionary(code);
        case EcatRPCCmd_StartReadInputs:
        case EcatRPCCmd_StartWriteOutputs:
        case EcatRPCCmd_GetOutputsShadow:
        case EcatRPCCmd_GetS2SConnectedIn:
        case EcatRPCCmd_GetS2SConnectedOut:
        case EcatRPCCmd_GetS2SConnections:
            return server_filled(code);
        case EcatRPCCmd_AddCoEObject:
        case EcatRPCCmd_AddSoEObject:
        case EcatRPCCmd_AddAoEObject:
        case EcatRPCCmd_FoEWrite:
        case EcatRPCCmd_FoERead:
            return protocols(code);
        case EcatRPCCmd_EcatMasterCommandGetData:
        case EcatRPCCmd_EcatMasterCommandSetData:
        case EcatRPCCmd_EcatMasterCommandsSend:
            return raw_commands(code);
        case EcatRPCCmd_GetAdapterList:
            return adapter_list();
        case EcatRPCCmd_EcatMailboxSend:
            return mailbox_send();
        case EcatRPCCmd_EcatMailboxReceive:
            return mailbox_receive();
        default:
            // A code missing from the lists above ends here before any parameter is read.
            return ECAT_E_NOTIMPL;
    }
}

// Commands whose input is mainly text. Narrow texts are passed straight from the payload, while
// 16-bit ones are copied first by copy_wide. Where a length comes as its own parameter, it is
// compared with the array before the call.
EcatResult CRPCDataHandlers::texts(uint32_t code) {
    switch (code) {
        case EcatRPCCmd_LoadConfigFromString: {
            // Goes in with the caller's value and comes back with the back-end's. It is written to
            // the parameter whatever the result, so a failed call can change it too.
            uint32_t value = u32(4);
            const EcatResult r = ex.LoadConfigFromString(m, text(0), p(0).array.length, u8(1), u8(2), u8(3), &value);
            p(4).value = value;
            return r;
        }
        case EcatRPCCmd_LoadProjectAsString:
            return ex.LoadProjectAsString(m, text(0), p(0).array.length, u8(1), u8(2));
        case EcatRPCCmd_ConnectMaster: {
            tagEcatDriver* driver = nullptr;
            if (!ex.GetDriver(p(2).str, &driver)) return kInvalid;
            // Both copies must outlive the ConnectMaster call below, which reads through the two
            // pointers, so they are declared in this scope and not inside a helper. Each text
            // needs a buffer of its own, and either pointer stays null when its text is absent.
            CRPCPrivateBuffer first, second;
            const char16_t* adapter = nullptr;
            const char16_t* other = nullptr;
            if (!copy_wide(p(1), first, adapter) || !copy_wide(p(3), second, other)) return kNoMemory;
            return ex.ConnectMaster(m, u32(0), adapter, other, driver);
        }
        case EcatRPCCmd_DriverIsAvailable: {
            tagEcatDriver* driver = nullptr;
            if (!ex.GetDriver(p(0).str, &driver)) return kInvalid;
            uint8_t available = 0;
            const EcatResult r = ex.DriverIsAvailable(driver, &available);
            p(1).value = available;
            return r;
        }
        case EcatRPCCmd_StartTask:
            return ex.StartTask(m, u8(0), p(1).str);
        case EcatRPCCmd_FoEOpen:
            // Past the slaves lie the card's own files; a peer may open only
            // the frame recorder there, never a file by its path.
            if (u16(0) >= kFirstDriverSlave && (p(1).str == nullptr || std::strcmp(p(1).str, kRecorderFile) != 0))
                return kInvalid;
            // Slave numbers up to 0xFFEF get here with any name, even a null one. From 0xFFF0 on
            // only the exact recorder name does, since strcmp also compares upper and lower case.
            return ex.FoEOpen(m, u16(0), p(1).str, u32(2), u16(3));
        case EcatRPCCmd_LockMaster:
            // The stated length may be shorter than the array but not longer: 8 with a 10-byte
            // array passes, 12 is refused. The back-end is given the stated length.
            if (u16(1) > length(0)) return kInvalid;
            return ex.LockMaster(m, text(0), u16(1));
        default:  // UnLockMaster, LockMasterEx: user and password
            // Both pairs are checked before either command is chosen, so a wrong password length
            // stops the call as surely as a wrong user length.
            if (u16(1) > length(0) || u16(3) > length(2)) return kInvalid;
            if (code == EcatRPCCmd_UnLockMaster) return ex.UnLockMaster(m, text(0), u16(1), text(2), u16(3));
            return ex.LockMasterEx(m, text(0), u16(1), text(2), u16(3));
    }
}

// Process data is read and written directly in the payload where the back-end takes bytes. Where
// it takes typed values, a local or a private buffer stands in between. The default branch serves
// the two mask commands.
EcatResult CRPCDataHandlers::process_image(uint32_t code) {
    switch (code) {
        case EcatRPCCmd_GetInputs:
        case EcatRPCCmd_GetOutputs:
            // The back-end fills the payload's own array with as many bytes as the size parameter
            // says, so a 16-byte array with a size of 20 is refused.
            if (length(1) < u16(2)) return kInvalid;
            return code == EcatRPCCmd_GetInputs ? ex.GetInputs(m, u16(0), data(1), u16(2))
                                                : ex.GetOutputs(m, u16(0), data(1), u16(2));
        case EcatRPCCmd_SetOutputs:
            // The one size parameter covers two arrays, and each must hold that many bytes, since
            // the back-end gets no separate length for the second.
            if (length(1) < u16(3) || length(2) < u16(3)) return kInvalid;
            return ex.SetOutputs(m, u16(0), data(1), data(2), u16(3));
        case EcatRPCCmd_GetInputVariable:
        case EcatRPCCmd_GetOutputVariable: {
            if (length(2) < 4) return kInvalid;
            // The four bytes are little-endian in the payload for every peer, so they pass through
            // load_le32 and store_le32 and not through the swap that depends on the peer's order.
            // The value is loaded first so that a call that leaves it alone sends the same bytes
            // back.
            uint32_t value = load_le32(data(2));
            const EcatResult r = code == EcatRPCCmd_GetInputVariable ? ex.GetInputVariable(m, u16(0), u16(1), &value)
                                                                     : ex.GetOutputVariable(m, u16(0), u16(1), &value);
            store_le32(data(2), value);
            return r;
        }
        case EcatRPCCmd_DoneWriteOutputs:
            if (u16(1) > length(0)) return kInvalid;
            return ex.DoneWriteOutputs(m, data(0), u16(1));
        case EcatRPCCmd_GetPISnapshot: {
            // Computed in 64 bits: a count of 0x40000000 gives 4 GiB and fails the length check,
            // where 32 bits would wrap to 0 and pass it.
            const uint64_t bytes = 4ull * u32(4);
            if (length(5) < bytes) return kInvalid;
            CRPCPrivateBuffer values;
            // The back-end writes whole 32-bit values, and the payload's array can start at any
            // byte, so the values land in an aligned buffer first and are copied over afterwards.
            if (!values.make(bytes)) return kNoMemory;
            const EcatResult r = ex.GetPISnapshot(m, u8(0), u32(1), u32(2), u16(3), u32(4), values.as<uint32_t>());
            if (bytes != 0) std::memcpy(data(5), values.bytes(), bytes);
            return r;
        }
        case EcatRPCCmd_ForceOutputVariable:
        case EcatRPCCmd_ForceInputVariable:
            // The value holds as many bytes as its bit size needs.
            if (length(1) < (static_cast<uint64_t>(u16(2)) + 7) / 8) return kInvalid;
            // The check above rounds up to whole bytes: 12 bits need (12 + 7) / 8 = 2 bytes, 1 bit
            // needs 1, and 0 bits need none.
            return code == EcatRPCCmd_ForceOutputVariable ? ex.ForceOutputVariable(m, u16(0), data(1), u16(2))
                                                          : ex.ForceInputVariable(m, u16(0), data(1), u16(2));
        default: {  // GetOutputsMask, GetInputsMask
            if (u16(1) > length(0)) return kInvalid;
            // Goes in as the room in the array and comes back as the size the back-end reports. A
            // local is needed because the parameter's value is wider than the 16 bits the back-end
            // writes.
            uint16_t size = u16(1);
            const EcatResult r = code == EcatRPCCmd_GetOutputsMask ? ex.GetOutputsMask(m, data(0), &size)
                                                                   : ex.GetInputsMask(m, data(0), &size);
            p(1).value = size;
            return r;
        }
    }
}

EcatResult CRPCDataHandlers::slave_lists(uint32_t code) {
    // Rows with a slave list give the count first and the list second;
    // GetDiagnosticStates has its master word before them.
    const unsigned at = code == EcatRPCCmd_GetDiagnosticStates ? 1 : 0;
    // For GetDiagnosticStates the count is parameter 1 and the list parameter 2; for the other
    // commands they are 0 and 1. The case labels below use fixed indexes that rely on this layout.
    const uint16_t n = u16(at);
    if (length(at + 1) < 2ull * n) return kInvalid;
    // Declared outside the lambda, which fills it by reference, so the slave numbers are still
    // there when the back-end reads them. Each case calls make_list after its own size checks, so
    // a refused request allocates nothing.
    CRPCPrivateBuffer list;
    const auto make_list = [&] { return copy_list(at + 1, n, list); };
    switch (code) {
        case EcatRPCCmd_GetSlavesState:
        case EcatRPCCmd_GetSlavesState2:
            // One state byte for each slave. Bytes have no alignment or byte order, so the
            // back-end writes them straight into the payload.
            if (length(2) < n) return kInvalid;
            if (!make_list()) return kNoMemory;
            return code == EcatRPCCmd_GetSlavesState ? ex.GetSlavesState(m, n, list.as<uint16_t>(), data(2))
                                                     : ex.GetSlavesState2(m, n, list.as<uint16_t>(), data(2));
        case EcatRPCCmd_UpdateChecksum:
            if (!make_list()) return kNoMemory;
            return ex.UpdateChecksum(m, n, list.as<uint16_t>());
        case EcatRPCCmd_ReadEEPROM:
        case EcatRPCCmd_ReadEEPROMByFixAddress:
        case EcatRPCCmd_ReadMemory:
        case EcatRPCCmd_WriteEEPROM:
        case EcatRPCCmd_WriteEEPROMByFixAddress:
        case EcatRPCCmd_WriteMemory: {
            // Every slave has its own block of u16(3) bytes, so 3 slaves with 128 bytes each need
            // 384. The cast matters: two 16-bit factors are multiplied as int, and 65535 * 65535
            // does not fit a signed 32-bit one.
            if (length(4) < static_cast<uint64_t>(n) * u16(3)) return kInvalid;
            if (!make_list()) return kNoMemory;
            uint16_t* slaves = list.as<uint16_t>();
            switch (code) {
                case EcatRPCCmd_ReadEEPROM: return ex.ReadEEPROM(m, n, slaves, u16(2), u16(3), data(4));
                case EcatRPCCmd_ReadEEPROMByFixAddress:
                    return ex.ReadEEPROMByFixAddress(m, n, slaves, u16(2), u16(3), data(4));
                case EcatRPCCmd_ReadMemory: return ex.ReadMemory(m, n, slaves, u16(2), u16(3), data(4));
                case EcatRPCCmd_WriteEEPROM: return ex.WriteEEPROM(m, n, slaves, u16(2), u16(3), data(4));
                case EcatRPCCmd_WriteEEPROMByFixAddress:
                    return ex.WriteEEPROMByFixAddress(m, n, slaves, u16(2), u16(3), data(4));
                default: {
                    const EcatResult r = ex.WriteMemory(m, n, slaves, u16(2), u16(3), data(4));
                    // This is the one command of the group that returns the slave list, so what
                    // the back-end changes in its copy reaches the caller. The other five drop the
                    // copy. With n of 0 the copy is skipped, because memcpy must not get a null
                    // pointer even for no bytes.
                    if (n != 0) std::memcpy(data(1), slaves, 2ull * n);
                    return r;
                }
            }
        }
        case EcatRPCCmd_GetDiagnosticStates: {
            // Each slave needs 4 bytes of state and 16 of identity: 5 slaves take 20 and 80 bytes.
            // The 16 must stay equal to the size of _ECAT_SII_CONST_CONTENT_SHORT, which the
            // back-end writes once per slave.
            if (length(3) < 4ull * n || length(4) < 16ull * n) return kInvalid;
            CRPCPrivateBuffer states, identities;
            if (!make_list() || !states.make(4ull * n) || !identities.make(16ull * n)) return kNoMemory;
            uint32_t word = 0;
            const EcatResult r = ex.GetDiagnosticStates(m, &word, n, list.as<uint16_t>(), states.as<uint32_t>(),
                                                        identities.as<_ECAT_SII_CONST_CONTENT_SHORT>());
            p(0).value = word;
            if (n != 0) {
                std::memcpy(data(3), states.bytes(), 4ull * n);
                std::memcpy(data(4), identities.bytes(), 16ull * n);
            }
            return r;
        }
        default: {  // per-slave records read into a buffer of the handler
            // The 2 stands for a 16-bit position or one _ECAT_REG_DL_STATUS, so that type must
            // stay 2 bytes long. As a 64-bit value it also keeps size * n from wrapping.
            const uint64_t size = code == EcatRPCCmd_SSGetSIIContent ? sizeof(_ECAT_SII_CONTENT) : 2;
            if (length(2) < size * n) return kInvalid;
            CRPCPrivateBuffer out;
            if (!make_list() || !out.make(size * n)) return kNoMemory;
            uint16_t* slaves = list.as<uint16_t>();
            EcatResult r;
            switch (code) {
                case EcatRPCCmd_SSGetSIIContent: r = ex.SSGetSIIContent(m, n, slaves, out.as<_ECAT_SII_CONTENT>()); break;
                case EcatRPCCmd_GetDLStatus: r = ex.GetDLStatus(m, n, slaves, out.as<_ECAT_REG_DL_STATUS>()); break;
                case EcatRPCCmd_GetDLStatusByFixAddress:
                    r = ex.GetDLStatusByFixAddress(m, n, slaves, out.as<_ECAT_REG_DL_STATUS>());
                    break;
                default: r = ex.GetSlaveActivePos(m, n, slaves, out.as<uint16_t>()); break;
            }
            // Copied whatever the result, so the caller's array is overwritten even when the call
            // failed.
            if (n != 0) std::memcpy(data(2), out.bytes(), size * n);
            return r;
        }
    }
}

// Records go into aligned memory of the handler, are converted for a peer of the other byte order,
// and then go to the payload. Conversion must come before the copy. GetMasterTime alone works in
// the payload itself.
EcatResult CRPCDataHandlers::records(uint32_t code) {
    switch (code) {
        case EcatRPCCmd_GetStatistics: {
            // A shorter array is allowed and gets the front of the record. A longer one is
            // refused, because the copy below takes the array's length and would read past the
            // local struct.
            if (length(0) > sizeof(tagEcatStatistics)) return kInvalid;
            tagEcatStatistics statistics{};
            const EcatResult r = ex.GetStatistics(m, &statistics);
            auto* bytes = reinterpret_cast<uint8_t*>(&statistics);
            // The whole struct is treated as 4-byte numbers. A member of another width would need
            // a field table like those of the diagnostic records.
            if (r == ECAT_S_OK && other_order()) swap_elements(bytes, sizeof statistics, 4);
            if (length(0) != 0) std::memcpy(data(0), bytes, length(0));
            return r;
        }
        case EcatRPCCmd_GetDiagnostics: {
            const uint16_t n = u16(1);
            const uint64_t size = sizeof(_ECAT_SLAVE_DIAGNOSTIC_INFO);
            // Both record arrays may be longer than needed, and the bytes after the records then
            // keep what the request held. The slave list takes 2 bytes for each slave.
            if (length(0) < sizeof(_ECAT_MASTER_DIAGNOSTIC_INFO) || length(2) < 2ull * n || length(3) < size * n)
                return kInvalid;
            CRPCPrivateBuffer list, slaves;
            if (!copy_list(2, n, list) || !slaves.make(size * n)) return kNoMemory;
            // Zeroed because it is copied to the caller even after a failed call, which must not
            // send leftover stack bytes.
            _ECAT_MASTER_DIAGNOSTIC_INFO master{};
            const EcatResult r =
                ex.GetDiagnostics(m, &master, n, list.as<uint16_t>(), slaves.as<_ECAT_SLAVE_DIAGNOSTIC_INFO>());
            auto* bytes = reinterpret_cast<uint8_t*>(&master);
            if (r == ECAT_S_OK && other_order()) {
                swap_records(bytes, 1, sizeof master, kMasterDiagnosticFields);
                swap_records(slaves.bytes(), n, size, kSlaveDiagnosticFields);
            }
            std::memcpy(data(0), bytes, sizeof master);
            if (n != 0) std::memcpy(data(3), slaves.bytes(), size * n);
            return r;
        }
        case EcatRPCCmd_GetLastFrames: {
            const uint32_t n = u32(0);
            const uint64_t bytes = sizeof(_ECAT_FRAME_INFO) * static_cast<uint64_t>(n);
            if (length(2) < bytes) return kInvalid;
            CRPCPrivateBuffer frames;
            if (!frames.make(bytes)) return kNoMemory;
            uint32_t count = 0;
            const EcatResult r = ex.GetLastFrames(m, n, &count, frames.as<_ECAT_FRAME_INFO>());
            // The count is passed on as reported, but the swap below stops at n, the number of
            // records the buffer has. With n of 10 and a count of 4, four records are swapped and
            // all ten are copied back.
            p(1).value = count;
            if (r == ECAT_S_OK && other_order())
                swap_records(frames.bytes(), count < n ? count : n, sizeof(_ECAT_FRAME_INFO), kFrameFields);
            if (bytes != 0) std::memcpy(data(2), frames.bytes(), bytes);
            return r;
        }
        case EcatRPCCmd_GetProcessImageSnapshot: {
            // Eight bytes per entry here, against four in GetPISnapshot, so 100 entries need an
            // array of 800 bytes.
            const uint64_t bytes = 8ull * u32(4);
            if (length(5) < bytes) return kInvalid;
            CRPCPrivateBuffer values;
            if (!values.make(bytes)) return kNoMemory;
            const EcatResult r =
                ex.GetProcessImageSnapshot(m, u8(0), u32(1), u32(2), u16(3), u32(4), values.as<uint64_t>());
            if (r == ECAT_S_OK && other_order()) swap_elements(values.bytes(), bytes, 8);
            if (bytes != 0) std::memcpy(data(5), values.bytes(), bytes);
            return r;
        }
        default: {  // GetMasterTime
            if (u16(1) > length(0)) return kInvalid;
            uint16_t size = u16(1);
            const EcatResult r = ex.GetMasterTime(m, data(0), &size);
            p(1).value = size;
            // The time is one number of the size just reported, so an 8-byte time is reversed over
            // all 8 bytes. Other sizes stay as they are. The size is compared with the array again
            // because the back-end may have raised it above the room it was given.
            if (other_order() && (size == 8 || size == 4 || size == 2) && size <= length(0))
                swap_elements(data(0), size, size);
            return r;
        }
    }
}

EcatResult CRPCDataHandlers::caller_buffers(uint32_t code) {
    switch (code) {
        case EcatRPCCmd_GetLastError: {
            // The text length is a separate parameter from the array, so it is checked before the
            // back-end may write that many characters.
            if (length(2) < u32(3)) return kInvalid;
            uint16_t a = 0, b = 0;
            uint32_t c = 0;
            const EcatResult r = ex.GetLastError(m, &a, &b, text(2), u32(3), &c);
            p(0).value = a;
            p(1).value = b;
            p(4).value = c;
            return r;
        }
        case EcatRPCCmd_DownloadConfigAsString:
        case EcatRPCCmd_DownloadProjectAsString:
        case EcatRPCCmd_DownloadLogFileAsByteArray: {
            // p6 receives a one-byte flag.
            if (u32(1) > length(0) || length(3) < 1) return kInvalid;
            // Holds the room on entry and the reported size on return. The flag that the check
            // above asks for is parameter index 3, since the p numbers in these comments run three
            // higher than the indexes in the code.
            uint32_t size = u32(1);
            EcatResult r;
            if (code == EcatRPCCmd_DownloadConfigAsString)
                r = ex.DownloadConfigAsString(m, text(0), &size, u32(2), data(3));
            else if (code == EcatRPCCmd_DownloadProjectAsString)
                r = ex.DownloadProjectAsString(m, text(0), &size, u32(2), data(3));
            else
                r = ex.DownloadLogFileAsByteArray(m, data(0), &size, u32(2), data(3));
            p(1).value = size;
            return r;
        }
        case EcatRPCCmd_GetMasterFolderShareName:
        case EcatRPCCmd_GetMasterLoggedFileName:
        case EcatRPCCmd_GetCurrentUser: {
            if (u16(1) > length(0)) return kInvalid;
            uint16_t size = u16(1);
            EcatResult r;
            if (code == EcatRPCCmd_GetMasterFolderShareName)
                r = ex.GetMasterFolderShareName(m, text(0), &size);
            else if (code == EcatRPCCmd_GetMasterLoggedFileName)
                r = ex.GetMasterLoggedFileName(m, text(0), &size);
            else
                r = ex.GetCurrentUser(m, text(0), &size);
            p(1).value = size;
            return r;
        }
        case EcatRPCCmd_GetProcessTasksList:
            // No check is needed: the room passed is the array's own capacity and not a number the
            // request states separately.
            return ex.GetProcessTasksList(m, text(0), p(0).array.capacity);
        case EcatRPCCmd_MasterAbout:
        case EcatRPCCmd_MasterID: {
            // Too large a size is cut to the capacity here, not refused as in the cases above: a
            // capacity of 256 with a size of 1000 gives 256, and a size of 100 stays 100.
            uint32_t size = p(0).array.capacity < u32(1) ? p(0).array.capacity : u32(1);
            const EcatResult r =
                code == EcatRPCCmd_MasterAbout ? ex.MasterAbout(m, text(0), &size) : ex.MasterID(m, text(0), &size);
            p(1).value = size;
            return r;
        }
        case EcatRPCCmd_StartDataLoggingEx: {
            // The logger reads an 8-byte trigger value; a shorter one is zero-extended.
            uint8_t trigger[8] = {};
            // A longer trigger is refused and not cut, since the copy would run past the 8 bytes.
            // Two bytes 2A 01 become 2A 01 followed by six zeros.
            if (length(9) > sizeof trigger) return kInvalid;
            if (length(9) != 0) std::memcpy(trigger, data(9), length(9));
            return ex.StartDataLoggingEx(m, u8(0), u32(1), u32(2), u32(3), u32(4), u8(5), u8(6), u32(7), u8(8), trigger);
        }
        default: {  // GetSlaveNextEmgMessage: two 8-byte times in the card's order
            if (length(3) < 8 || length(4) < 8) return kInvalid;
            uint16_t a = 0;
            uint64_t t1 = 0, t2 = 0;
            const EcatResult r = ex.GetSlaveNextEmgMessage(m, u16(0), u8(1), &a, &t1, &t2);
            p(2).value = a;
            store(data(3), t1);
            store(data(4), t2);
            // The request's arrays may be longer than 8 bytes. Setting length and capacity makes
            // each describe just the time stored in it.
            p(3).array.length = p(3).array.capacity = 8;
            p(4).array.length = p(4).array.capacity = 8;
            return r;
        }
    }
}

// Every command here works on the object behind the request's first handle. Scalars pass through
// locals of the width the back-end writes. Buffers that the back-end supplies are announced with
// expect_buffer before the call and handed over with took_buffer after it.
EcatResult CRPCDataHandlers::dictionary(uint32_t code) {
    void* object = handles[0];
    switch (code) {
        case EcatRPCCmd_SlaveODGetDescription: {
            uint8_t a = 0, b = 0;
            const EcatResult r = ex.SlaveODGetDescription(m, object, u16(1), &a, &b, p(4).array.length, text(4));
            p(2).value = a;
            p(3).value = b;
            return r;
        }
        case EcatRPCCmd_SlaveODGetObjectIndexes: {
            expect_buffer(p(1));
            uint16_t* indexes = nullptr;
            uint16_t count = u16(2);
            const EcatResult r = ex.SlaveODGetObjectIndexes(m, object, &indexes, &count);
            p(2).value = count;
            // The size is in bytes and comes from the count after the call, not from the one
            // requested: 300 indexes make 600 bytes.
            took_buffer(p(1), indexes, 2ull * count);
            return r;
        }
        case EcatRPCCmd_SlaveODGetEntryDescription: {
            for (unsigned i = 8; i <= 10; ++i) expect_buffer(p(i));
            uint8_t access = u8(3);
            uint16_t type = 0, bits = 0, rights = 0;
            uint32_t unit = 0;
            // Null from the start, so a value the back-end does not deliver reaches took_buffer as
            // a null pointer and not as an undefined one.
            uint8_t* values[3] = {};
            const EcatResult r = ex.SlaveODGetEntryDescription(m, object, u16(1), u8(2), &access, &type, &bits, &rights,
                                                               &unit, &values[0], &values[1], &values[2],
                                                               p(11).array.length, text(11));
            p(3).value = access;
            p(4).value = type;
            p(5).value = bits;
            p(6).value = rights;
            p(7).value = unit;
            // Whole bytes for the bit size: a BOOL or a 12-bit entry keeps its value.
            for (unsigned i = 0; i < 3; ++i) took_buffer(p(8 + i), values[i], (static_cast<uint64_t>(bits) + 7) / 8);
            return r;
        }
        case EcatRPCCmd_MasterODPrepareObjectForCA:
            if (length(2) < 1) return kInvalid;
            return ex.MasterODPrepareObjectForCA(m, object, u16(1), data(2));
        case EcatRPCCmd_MasterODObjectCAGetValue: {
            if (u16(4) > length(3)) return kInvalid;
            uint16_t size = u16(4);
            const EcatResult r = ex.MasterODObjectCAGetValue(m, object, u16(1), u8(2), data(3), &size);
            p(4).value = size;
            return r;
        }
        default:  // MasterODObjectCASetValue: the back-end takes a 16-bit length
            // Without this check the cast below would drop the upper bits: a length of 65536 would
            // turn into 0 and the value would be set from no data.
            if (length(3) > UINT16_MAX) return kInvalid;
            return ex.MasterODObjectCASetValue(m, object, u16(1), u8(2), data(3), static_cast<uint16_t>(length(3)));
    }
}

// For the first two groups the back-end chooses the buffer and reports its size, and took_buffer
// attaches it to the parameter. GetS2SConnections works the other way round: the handler provides
// the lists and the back-end fills them.
EcatResult CRPCDataHandlers::server_filled(uint32_t code) {
    switch (code) {
        case EcatRPCCmd_StartReadInputs:
        case EcatRPCCmd_StartWriteOutputs:
        case EcatRPCCmd_GetOutputsShadow: {
            expect_buffer(p(0));
            uint8_t* buffer = nullptr;
            uint16_t size = 0;
            EcatResult r;
            if (code == EcatRPCCmd_StartReadInputs)
                r = ex.StartReadInputs(m, &buffer, &size);
            else if (code == EcatRPCCmd_StartWriteOutputs)
                r = ex.StartWriteOutputs(m, &buffer, &size);
            else
                r = ex.GetOutputsShadow(m, &buffer, &size);
            p(1).value = size;
            took_buffer(p(0), buffer, size);
            return r;
        }
        case EcatRPCCmd_GetS2SConnectedIn:
        case EcatRPCCmd_GetS2SConnectedOut: {
            // Index of the list, with its count right after it. The Out command has an input value
            // at index 0, which moves its list to 1 and its count to 2.
            const unsigned at = code == EcatRPCCmd_GetS2SConnectedIn ? 0 : 1;
            expect_buffer(p(at));
            uint16_t* list = nullptr;
            uint16_t count = 0;
            const EcatResult r = code == EcatRPCCmd_GetS2SConnectedIn ? ex.GetS2SConnectedInputs(m, &list, &count)
                                                                      : ex.GetS2SConnectedOutputs(m, u16(0), &list, &count);
            p(at + 1).value = count;
            took_buffer(p(at), list, 2ull * count);
            return r;
        }
        default: {  // GetS2SConnections: three lists of the caller's count
            uint32_t count = u32(4);
            const uint64_t bytes = 4ull * count;
            // Tested before anything is allocated, because the count comes from the request: 1000
            // entries mean three lists of 4000 bytes, 12000 in all. The lists keep that size
            // afterwards, and the returned count tells how many entries count.
            if (!response_fits(3 * bytes)) return kInvalid;
            for (unsigned i = 1; i <= 3; ++i)
                if (!give_buffer(p(i), bytes)) return kNoMemory;
            const EcatResult r = ex.GetS2SConnects(m, u32(0), static_cast<uint32_t*>(p(1).array.data),
                                                   static_cast<uint32_t*>(p(2).array.data),
                                                   static_cast<uint32_t*>(p(3).array.data), &count);
            p(4).value = count;
            return r;
        }
    }
}

// Object transfers whose lengths go both ways: the request's value limits the data on entry and
// the back-end's value replaces it on return. Results are written back after failures too, so
// error fields reach the caller.
EcatResult CRPCDataHandlers::protocols(uint32_t code) {
    switch (code) {
        case EcatRPCCmd_AddCoEObject: {
            if (length(6) < u32(5)) return kInvalid;
            uint32_t size = u32(5);
            // The back-end takes the whole 32-bit time-out.
            EcatResult r =
                ex.AddCoEObject(m, u16(0), u16(1), u8(2), u8(3), u32(4), &size, data(6), p(6).array.capacity);
            p(5).value = size;
            // A result of 1 is turned into the out-of-memory code before it reaches the caller.
            // All other results pass unchanged.
            if (r == 1) r = ECAT_E_OUTOFMEMORY;
            return r;
        }
        case EcatRPCCmd_AddSoEObject: {
            if (length(8) < u32(7)) return kInvalid;
            // Four parameters are both input and output, so they are loaded into locals of the
            // exact width before the call and stored after it. Starting any of them at 0 would
            // lose what the caller asked for.
            uint8_t element = u8(3);
            uint16_t idn = u16(4), error = u16(5);
            uint32_t size = u32(7);
            const EcatResult r = ex.AddSoEObject(m, u16(0), u8(1), u8(2), &element, &idn, data(8), &size, &error, u32(6));
            p(3).value = element;
            p(4).value = idn;
            p(7).value = size;
            p(5).value = error;
            return r;
        }
        case EcatRPCCmd_AddAoEObject: {
            const uint64_t id = sizeof(tagEcatMailboxAoENetId);
            uint32_t read_length = u32(8);
            // Both ids must be complete, as they are copied out below and back again after the
            // call. The data array is measured against the command's need, so a write of 50 bytes
            // with a 40-byte array is refused.
            if (length(1) < id || length(3) < id || length(10) < aoe_data_needed(u32(5), read_length, u32(9)))
                return kInvalid;
            tagEcatMailboxAoENetId first, second;
            std::memcpy(&first, data(1), id);
            std::memcpy(&second, data(3), id);
            uint32_t ams_error = 0, ads_result = 0;
            const EcatResult r = ex.AddAoEObject(m, u16(0), &first, u16(2), &second, u16(4), u32(5), u32(6), u32(7),
                                                 &read_length, u32(9), data(10), &ams_error, &ads_result, u32(13));
            p(8).value = read_length;
            p(11).value = ams_error;
            p(12).value = ads_result;
            std::memcpy(data(1), &first, id);
            std::memcpy(data(3), &second, id);
            return r;
        }
        default: {  // FoEWrite, FoERead: p5 is the size of p4's bytes
            // In the terms of the note above, p4 is index 1 and p5 is index 2. The size is both
            // the limit for the transfer and, after the call, the size the back-end reports.
            if (u32(2) > length(1)) return kInvalid;
            uint32_t size = u32(2);
            const EcatResult r = code == EcatRPCCmd_FoEWrite ? ex.FoEWrite(m, u16(0), data(1), &size)
                                                             : ex.FoERead(m, u16(0), data(1), &size);
            p(2).value = size;
            return r;
        }
    }
}

EcatResult CRPCDataHandlers::raw_commands(uint32_t code) {
    void* raw = handles[0];
    switch (code) {
        case EcatRPCCmd_EcatMasterCommandGetData: {
            uint32_t size = u32(2);
            // The caller sends only a size and the handler supplies the memory, so the limit on
            // the response is also what bounds the allocation. give_buffer has to come before
            // data(1) is used, because that is the buffer the back-end fills.
            if (!response_fits(size)) return kInvalid;
            if (!give_buffer(p(1), size)) return kNoMemory;
            const EcatResult r = ex.EcatMasterCommandGetData(m, raw, data(1), &size, u32(3));
            p(2).value = size;
            return r;
        }
        case EcatRPCCmd_EcatMasterCommandSetData:
            if (u32(2) > length(1)) return kInvalid;
            return ex.EcatMasterCommandSetData(m, raw, data(1), u32(2), u32(3));
        default: {  // EcatMasterCommandsSend: indexes into the caller's commands
            const uint16_t count = u16(1);
            // Each command is a 4-byte index in the payload but a full pointer in the call, so the
            // list cannot be built in place. Three commands take 12 bytes in the request and, with
            // 8-byte pointers, 24 in the private buffer, which lives until the send returns.
            if (4ull * count > length(0)) return kInvalid;
            CRPCPrivateBuffer list;
            if (!list.make(sizeof(void*) * static_cast<uint64_t>(count))) return kNoMemory;
            void** commands = list.as<void*>();
            for (uint16_t i = 0; i < count; ++i)
                commands[i] = ex.Index2Handle(load<uint32_t>(data(0) + 4ull * i), EcatObjectTypeMasterCommand);
            return ex.EcatMasterCommandsSend(m, commands, count);
        }
    }
}
