// The five steps every remote operation shares: values built from the
// arguments, one exchange, outputs read back, every value cleared. A member
// is its value list and its write-back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client_call.h"
#include "command_table.h"
#include "ravn/rpc/ecatrpc.h"

namespace ravn::rpc {

// Codes of the protocol table, by command.
enum Cmd : uint32_t {
#define RPC_P(type, dir, width, kind)
#define RPC_CMD(code, name, client, p2, ...) k##name = code,
#include "ravn/rpc/commands.def"
#undef RPC_CMD
#undef RPC_P
};

constexpr EcatResult kNullPointer = 0x8015u;
constexpr EcatResult kBusy = 0x803Fu;

inline bool any_null() { return false; }
template <typename P, typename... R>
bool any_null(const P* p, const R*... rest) {
    return p == nullptr || any_null(rest...);
}

inline void* widen(uint32_t index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index)); }
inline uint32_t low32(const void* h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

class Call {
public:
    static constexpr size_t kMax = 18;

    // p0 the code, p1 the result preset 0x8003.
    explicit Call(uint32_t code) : m_code(code) {
        number(EVT_IOT_IN, code);
        number(EVT_IOT_OUT, ECAT_E_FAIL);
    }
    // Step 5 on every path.
    ~Call() {
        for (size_t n = 0; n < m_count; ++n) m_values[n].Clear();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    Call& in(uint32_t v) { return number(EVT_IOT_IN, v); }
    Call& out(uint32_t preset = 0) { return number(EVT_IOT_OUT, preset); }
    Call& io(uint32_t v) { return number(EVT_IOT_INOUT, v); }
    Call& handle(const void* h, uint32_t iot = EVT_IOT_IN) {
        CEcatValue& v = add(EVT_HANDLE, iot);
        v.value = low32(h);
        return *this;
    }
    Call& master(const void* h) { return handle(h); }
    Call& str(const char* s) {
        add(EVT_STR, EVT_IOT_IN).str = const_cast<char*>(s);
        return *this;
    }
    Call& wstr(const uint16_t* s) {
        add(EVT_WSTR, EVT_IOT_IN).wstr = reinterpret_cast<char16_t*>(const_cast<uint16_t*>(s));
        return *this;
    }
    // An array over the caller's buffer; a null buffer travels empty.
    Call& array(uint32_t type, uint32_t iot, const void* data, uint64_t bytes) {
        CEcatValue& v = add(type, iot);
        const uint32_t size = data == nullptr || bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
        v.array.length = size;
        v.array.capacity = size;
        v.array.data = size == 0 ? nullptr : const_cast<void*>(data);
        return *this;
    }
    Call& blob_in(const void* d, uint64_t n) { return array(EVT_BLOB, EVT_IOT_IN, d, n); }
    Call& blob_out(void* d, uint64_t n) { return array(EVT_BLOB, EVT_IOT_OUT, d, n); }
    Call& blob_io(void* d, uint64_t n) { return array(EVT_BLOB, EVT_IOT_INOUT, d, n); }
    Call& wblob_in(const uint16_t* d, uint64_t count) { return array(EVT_WBLOB, EVT_IOT_IN, d, 2 * count); }
    // An output array the answer sizes; type holds the grow mark.
    Call& grow(uint32_t type) {
        add(type, EVT_IOT_OUT);
        return *this;
    }

    // Steps 2 and 3: false when the exchange failed.
    bool exchange(uint16_t id) { return raw_exchange(id) == 0; }
    uint32_t raw_exchange(uint16_t id) {
        const CommandSpec* row = find_command(m_code);
        const char* name = row->client[0] != '\0' ? row->client : row->name;
        _ECAT_VALUE* list[kMax];
        for (size_t n = 0; n < m_count; ++n) list[n] = &m_values[n];
        return ExecuteRPCValues(id, name, list, m_count);
    }
    // For members without outputs: the result, or 0x8003.
    EcatResult run(uint16_t id) { return exchange(id) ? result() : ECAT_E_FAIL; }

    EcatResult result() const { return m_values[1].value; }
    uint32_t num(size_t p) const { return m_values[p].value; }
    uint8_t u8(size_t p) const { return static_cast<uint8_t>(m_values[p].value); }
    uint16_t u16(size_t p) const { return static_cast<uint16_t>(m_values[p].value); }
    void* ptr(size_t p) const { return widen(m_values[p].value); }
    // The answer's bytes of an array value; length 0 when it carried none.
    const uint8_t* bytes(size_t p) const { return static_cast<const uint8_t*>(m_values[p].array.data); }
    uint32_t length(size_t p) const { return m_values[p].array.data == nullptr ? 0 : m_values[p].array.length; }
    // Gives an owned buffer to the caller: Clear leaves it alone then.
    void* hand_over(size_t p) {
        CEcatValue& v = m_values[p];
        if ((v.type & EVT_FLAG_OWNED) == 0) return nullptr;
        v.type = 0;
        return v.array.data;
    }

private:
    CEcatValue& add(uint32_t type, uint32_t iot) {
        CEcatValue& v = m_values[m_count++];
        v.type = type;
        v.iot = iot;
        return v;
    }
    Call& number(uint32_t iot, uint32_t value) {
        add(EVT_INT, iot).value = value;
        return *this;
    }

    uint32_t m_code;
    size_t m_count = 0;
    CEcatValue m_values[kMax];
};

// Shapes several members share.
EcatResult plain(uint16_t id, uint32_t code, void* h);
EcatResult u8_out(uint16_t id, uint32_t code, void* h, uint8_t* out, bool as_flag);
EcatResult u16_out(uint16_t id, uint32_t code, void* h, uint16_t* out);
EcatResult u16_outs(uint16_t id, uint32_t code, void* h, uint16_t* a, uint16_t* b);
EcatResult download(uint16_t id, uint32_t code, void* h, void* buffer, uint32_t* length, uint32_t selector,
                    uint8_t* done);
EcatResult two_in(uint16_t id, uint32_t code, void* h, uint32_t a, uint32_t b);
EcatResult sized_u16(uint16_t id, uint32_t code, void* h, void* buffer, uint16_t* size);

}  // namespace ravn::rpc
