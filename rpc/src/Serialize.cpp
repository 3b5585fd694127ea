/*
 * Converts lists of typed values to a flat run of items, each a header plus data, and back, and
 * builds RPC requests and responses from such lists. The writer uses its own byte order and marks
 * each item with it; the reader swaps in place when the mark differs. Decoded strings and arrays
 * are not copied but point into the received blob, so that blob must outlive them. A response
 * borrows the same pointers from the received list until SerializeData copies the bytes into the
 * send blob.
 */
#include "ravn/rpc/Serialize.h"

#include "ravn/rpc/EcatPipe.h"
#include "wire_order.h"

using ravn::rpc::load;
using ravn::rpc::store;
using ravn::rpc::swap_elements;

namespace {

constexpr uint32_t kItemHeader = sizeof(_BLOBITEMHDR);

// A range test, so the array codes must stay contiguous from EVT_BLOB to EVT_BLOB64.
bool is_array(uint32_t code) { return code >= EVT_BLOB && code <= EVT_BLOB64; }

unsigned element_width(uint32_t code) {
    switch (code) {
    case EVT_WBLOB: return 2;
    case EVT_DWBLOB: return 4;
    case EVT_BLOB64: return 8;
    default: return 1;
    }
}

// Keeps the item's id and direction but gives it a type that no typed check accepts, so a
// malformed text is not read as a pointer.
void make_invalid(_ECAT_VALUE& value) {
    value.type = EVT_EMPTY;
    value.array = {0, 0, nullptr};
}

}  // namespace

CSerialize::CSerialize() { m_blob.Allocate(kInitialCapacity); }

CSerialize::~CSerialize() {
    ReleaseValues();
    m_blob.Release();
}

void CSerialize::AddValue(const _ECAT_VALUE_EX& value) { (void)m_values.Add(value); }

// With duplicate ids the first one added wins.
_ECAT_VALUE_EX* CSerialize::FindValue(uint32_t id) const {
    for (unsigned i = 0; i < GetSize(); ++i)
        if (m_values.At(i)->id == id) return m_values.At(i);
    return nullptr;
}

uint32_t CSerialize::GetValueData(const _ECAT_VALUE& value, const uint8_t*& data) {
    data = nullptr;
    const uint32_t code = value.type & EVT_TYPE_MASK;
    switch (code) {
    case EVT_INT:
    case EVT_UINT:
    case EVT_HANDLE:
        data = reinterpret_cast<const uint8_t*>(&value.value);
        return sizeof value.value;
    case EVT_STR:
        if (value.str == nullptr) return 0;
        data = reinterpret_cast<const uint8_t*>(value.str);
        // The terminator is counted, so "ab" takes 3 bytes. A null string has length 0 and an
        // empty one length 1, which lets the reader tell them apart.
        return static_cast<uint32_t>(std::strlen(value.str) + 1);
    case EVT_WSTR: {
        if (value.wstr == nullptr) return 0;
        data = reinterpret_cast<const uint8_t*>(value.wstr);
        uint32_t units = 0;
        while (load<char16_t>(data + 2 * units) != 0) ++units;
        // Counted in bytes: two characters and the terminator make 6. The units are read through
        // load because the text may sit unaligned in a received payload.
        return 2 * (units + 1);
    }
    default:
        if (!is_array(code) || value.array.data == nullptr) return 0;
        data = static_cast<const uint8_t*>(value.array.data);
        return value.array.length;
    }
}

bool CSerialize::SerializeData() {
    m_blob.SetSize(0);
    if (GetSize() == 0) return true;
    if (!m_blob.valid()) return false;
    // 64 bits wide so that adding a large length cannot wrap before the test against the 32-bit
    // limit.
    uint64_t end = 0;
    for (unsigned i = 0; i < GetSize(); ++i) {
        const _ECAT_VALUE_EX& value = *m_values.At(i);
        const uint8_t* data = nullptr;
        const uint32_t length = GetValueData(value.value, data);
        const uint64_t need = end + kItemHeader + length;
        if (need > UINT32_MAX) return false;
        if (need > m_blob.capacity() && !m_blob.Reserve(static_cast<uint32_t>(need))) return false;
        // Masking the type keeps local flags such as ownership off the wire. The size includes the
        // header, so even an item without data has a nonzero size.
        const _BLOBITEMHDR header{value.id, value.value.type & EVT_WIRE_MASK, value.value.iot, m_endian, kItemHeader + length};
        store(m_blob.data() + end, header);
        if (length != 0) std::memcpy(m_blob.data() + end + kItemHeader, data, length);
        end = need;
        m_blob.SetSize(static_cast<uint32_t>(end));
    }
    return true;
}

void CSerialize::SetValueData(uint8_t* data, uint32_t length, bool swap, _ECAT_VALUE& value) {
    const uint32_t code = value.type & EVT_TYPE_MASK;
    switch (code) {
    case EVT_INT:
    case EVT_UINT:
    case EVT_HANDLE:
        value.array = {0, 0, nullptr};
        // Clearing first makes a scalar shorter than 4 bytes read as 0.
        if (length >= 4) {
            if (swap) swap_elements(data, 4, 4);
            value.value = load<uint32_t>(data);
        }
        return;
    case EVT_STR:
        // A text must end inside its item, else readers would run past it.
        if (length == 0)
            value.str = nullptr;
        else if (std::memchr(data, 0, length) == nullptr)
            make_invalid(value);
        else
            value.str = reinterpret_cast<char*>(data);
        return;
    case EVT_WSTR: {
        if (length == 0) {
            value.wstr = nullptr;
            return;
        }
        if (length % 2 != 0) {
            make_invalid(value);
            return;
        }
        // length stands for "not found", as a real terminator lies below it. Swapping happens
        // before each test and ends at the terminator: for 6 bytes holding 'a', 0, 'b' it stops at
        // 2 and leaves the last unit alone.
        uint32_t terminator = length;
        for (uint32_t at = 0; at < length; at += 2) {
            if (swap) swap_elements(data + at, 2, 2);
            if (load<char16_t>(data + at) == 0) {
                terminator = at;
                break;
            }
        }
        if (terminator == length)
            make_invalid(value);
        else
            value.wstr = reinterpret_cast<char16_t*>(data);
        return;
    }
    default:
        if (!is_array(code)) {
            value.array = {0, 0, nullptr};
            return;
        }
        if (length == 0) {
            value.array = {0, 0, nullptr};
            return;
        }
        // Swaps element by element while the length stays in bytes: 8 bytes of EVT_DWBLOB are two
        // 4-byte swaps. Single-byte arrays need none.
        if (swap && element_width(code) > 1) swap_elements(data, length, element_width(code));
        value.array = {length, length, data};
        return;
    }
}

uint32_t CSerialize::DeSerializeData() {
    if (!m_blob.valid() || m_blob.size() == 0) return 0;
    ReleaseValues();
    uint8_t* const payload = m_blob.data();
    const uint32_t size = m_blob.size();
    uint32_t offset = 0;
    while (offset < size) {
        // offset is below size here, so the subtraction cannot wrap. A tail too short for a header
        // fails the decode, but values already added remain in the list.
        if (size - offset < kItemHeader) return kDecodeFailed;
        _BLOBITEMHDR item = load<_BLOBITEMHDR>(payload + offset);
        m_lastEndian = item.endian;
        // The mark is compared before any swapping, since it tells whether the other header fields
        // can be read as they are.
        const bool swap = item.endian != m_endian;
        if (swap) {
            item.id = __builtin_bswap32(item.id);
            item.evt = __builtin_bswap32(item.evt);
            item.iot = __builtin_bswap32(item.iot);
            item.size = __builtin_bswap32(item.size);
        }
        // A received value never owns a buffer, whatever bits it carries.
        _ECAT_VALUE_EX value{item.id, {item.evt & EVT_WIRE_MASK, item.iot, {}}};
        value.value.array = {0, 0, nullptr};
        if (item.size == 0) {
            make_invalid(value.value);
            AddValue(value);
            return kDecodeFailed;
        }
        // An item must hold its header and stay inside the payload.
        if (item.size < kItemHeader || item.size > size - offset) return kDecodeFailed;
        SetValueData(payload + offset + kItemHeader, item.size - kItemHeader, swap, value.value);
        if (swap) {
            // Now in our order: a second decode must not swap again.
            item.endian = m_endian;
            store(payload + offset, item);
        }
        AddValue(value);
        offset += item.size;
    }
    return GetSize();
}

uint8_t* CSerialize::GetSerializedData(unsigned& size) const {
    size = m_blob.size();
    return m_blob.data();
}

void CSerialize::SetSerializedData(const CEcatBlob& blob) { m_blob.Share(blob); }

// Frees just the arrays flagged as owned; strings and borrowed arrays belong to someone else. Two
// values must therefore not both carry the flag for one buffer.
void CSerialize::ReleaseValues() {
    for (unsigned i = 0; i < GetSize(); ++i) {
        _ECAT_VALUE& value = m_values.At(i)->value;
        if (is_array(value.type & EVT_TYPE_MASK) && (value.type & EVT_FLAG_OWNED) != 0) {
            EcatRPCFree(value.array.data);
            value.array.data = nullptr;
        }
    }
    m_values.Clear();
}

// ---- CRPCCommand ----

CRPCCommand::CRPCCommand() : m_id(RPCGenerateId()) {}

namespace {
_ECAT_VALUE_EX uint_value(uint32_t id, uint32_t type, uint32_t iot, uint32_t v) {
    _ECAT_VALUE_EX value{id, {type, iot, {}}};
    value.value.array = {0, 0, nullptr};
    value.value.value = v;
    return value;
}
}  // namespace

bool CRPCCommand::CreateRequest(const char* name) {
    _ECAT_VALUE_EX text{EcatRPCValueName, {EVT_STR, EVT_IOT_INOUT, {}}};
    text.value.array = {0, 0, nullptr};
    // The name is not copied here, so the caller's string has to live until the request is
    // serialized.
    text.value.str = const_cast<char*>(name);
    m_send.AddValue(text);
    m_send.AddValue(uint_value(EcatRPCValueCmdType, EVT_UINT, EVT_IOT_INOUT, kRequest));
    m_send.AddValue(uint_value(EcatRPCValueCmdId, EVT_UINT, EVT_IOT_INOUT, m_id));
    m_send.AddValue(uint_value(EcatRPCValueExecTimeout, EVT_UINT, EVT_IOT_INOUT, m_timeoutMs));
    return true;
}

// Echoes name, type and id so that the client can match the reply, then adds the return value and
// the custom parameters. Handlers must have written their outputs into the received values by now,
// because the scalars are copied.
bool CRPCCommand::CreateResponseFromRcvData(int ret) {
    m_send.ReleaseValues();
    const _ECAT_VALUE_EX* name = m_rcv.FindValue(EcatRPCValueName);
    const _ECAT_VALUE_EX* type = m_rcv.FindValue(EcatRPCValueCmdType);
    if (name == nullptr || type == nullptr) return false;
    m_send.AddValue(*name);
    m_send.AddValue(*type);
    const _ECAT_VALUE_EX* id = m_rcv.FindValue(EcatRPCValueCmdId);
    if (id == nullptr) return false;
    m_send.AddValue(*id);
    m_id = id->value.value;
    m_send.AddValue(uint_value(EcatRPCValueRetValue, EVT_INT, EVT_IOT_INOUT, static_cast<uint32_t>(ret)));
    // Custom ids must run without a gap: with parameters 0, 1 and 3, the loop ends at 2 and 3 is
    // left out.
    for (uint32_t n = 0;; ++n) {
        const _ECAT_VALUE_EX* param = m_rcv.FindValue(EcatRPCValueCustom + n);
        if (param == nullptr) break;
        _ECAT_VALUE_EX copy = *param;
        // The buffer stays owned by the received value alone.
        copy.value.type &= EVT_WIRE_MASK;
        m_send.AddValue(copy);
    }
    return true;
}

void CRPCCommand::SetFailed() {
    // Goes into the received list, so code reading the reply finds a return value even when none
    // arrived.
    m_rcv.AddValue(uint_value(EcatRPCValueRetValue, EVT_INT, EVT_IOT_OUT, ECAT_RPC_FAILED_MARK));
}

// The pointer leads into the received list itself. Writing through it is how results reach
// CreateResponseFromRcvData; null means that the id is absent.
_ECAT_VALUE* CRPCCommand::GetRcvCmdParam(uint32_t id) const {
    _ECAT_VALUE_EX* found = m_rcv.FindValue(id);
    return found != nullptr ? &found->value : nullptr;
}
