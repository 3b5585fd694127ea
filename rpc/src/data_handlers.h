// The handlers that move texts, arrays, slave lists and records: what the
// handler frame (RPCHandlers.cpp) hands over once it has checked every
// parameter's type and direction and turned the indices into handles.
#pragma once

#include <cstdint>
#include <cstring>

#include "ravn/rpc/RPCExecutor.h"

// A private, zeroed buffer of the handler, freed when the handler ends.
class CRPCPrivateBuffer {
public:
    CRPCPrivateBuffer() = default;
    ~CRPCPrivateBuffer() { EcatRPCFree(m_p); }
    CRPCPrivateBuffer(const CRPCPrivateBuffer&) = delete;
    CRPCPrivateBuffer& operator=(const CRPCPrivateBuffer&) = delete;

    // At least 8 bytes, so that a count of 0 still passes a usable pointer;
    // false without memory.
    bool make(uint64_t bytes) {
        const uint64_t size = bytes < 8 ? 8 : bytes;
        if (size > INT32_MAX) return false;
        m_p = EcatRPCMalloc(static_cast<int>(size));
        if (m_p == nullptr) return false;
        std::memset(m_p, 0, size);
        return true;
    }
    template <class T>
    T* as() const {
        return static_cast<T*>(m_p);
    }
    uint8_t* bytes() const { return static_cast<uint8_t*>(m_p); }

private:
    void* m_p = nullptr;
};

class CRPCDataHandlers {
public:
    // v: the row's own parameters (from p3, or p2 for the rows without a
    // master); handles: their native handles; m: the master.
    CRPCDataHandlers(CRPCExecutor& ex, CRPCCommand& command, _ECAT_VALUE** v, void** handles, void* m)
        : ex(ex), command(command), v(v), handles(handles), m(m) {}

    // The result of the row's handler; ECAT_E_NOTIMPL for a row it does not know.
    EcatResult run(uint32_t code);

private:
    EcatResult texts(uint32_t code);
    EcatResult process_image(uint32_t code);
    EcatResult slave_lists(uint32_t code);
    EcatResult records(uint32_t code);
    EcatResult caller_buffers(uint32_t code);
    EcatResult dictionary(uint32_t code);
    EcatResult server_filled(uint32_t code);
    EcatResult protocols(uint32_t code);
    EcatResult raw_commands(uint32_t code);
    EcatResult adapter_list();
    EcatResult mailbox_send();
    EcatResult mailbox_receive();

    _ECAT_VALUE& p(unsigned i) const { return *v[i]; }
    uint8_t u8(unsigned i) const { return static_cast<uint8_t>(v[i]->value); }
    uint16_t u16(unsigned i) const { return static_cast<uint16_t>(v[i]->value); }
    uint32_t u32(unsigned i) const { return v[i]->value; }
    uint8_t* data(unsigned i) const { return static_cast<uint8_t*>(v[i]->array.data); }
    uint64_t length(unsigned i) const { return v[i]->array.length; }
    char* text(unsigned i) const { return reinterpret_cast<char*>(data(i)); }

    // The request came from a peer of the other byte order.
    bool other_order() const { return command.RcvSet().GetLastEndian() != command.SendSet().GetEndian(); }
    // A response that carries extra more bytes stays within the message limit.
    bool response_fits(uint64_t extra) const;
    // Gives the value a fresh owned, zeroed buffer of that many bytes (none
    // for 0); false without memory.
    static bool give_buffer(_ECAT_VALUE& value, uint64_t bytes);
    // Marks an output array as owning what the back-end hands out.
    static void expect_buffer(_ECAT_VALUE& value);
    static void took_buffer(_ECAT_VALUE& value, void* buffer, uint64_t bytes);
    // Copies the n slave entries of p(i) into a buffer of the handler.
    bool copy_list(unsigned i, uint16_t n, CRPCPrivateBuffer& copy) const;

    CRPCExecutor& ex;
    CRPCCommand& command;
    _ECAT_VALUE** v;
    void** handles;
    void* m;
};
