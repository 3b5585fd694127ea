// Value sets and their serialised form, and the command that pairs the set it
// sends with the set it received.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ravn/rpc/EcatBlob.h"
#include "ravn/rpc/rpc_types.h"

struct _BLOBITEMHDR;

class CEcatSimpleAllocator {
public:
    static void* Allocate(size_t bytes) { return std::malloc(bytes); }
    static void Free(void* p) { std::free(p); }
};

// A growable array of trivially copyable elements, growing by Step.
template <class T, class Allocator, int Step>
class CEcatArray {
public:
    CEcatArray() = default;
    CEcatArray(const CEcatArray&) = delete;
    CEcatArray& operator=(const CEcatArray&) = delete;
    virtual ~CEcatArray() { Clear(); }

    // False (the element dropped) when the storage cannot grow.
    bool Add(const T& element) {
        if (m_count == m_capacity) {
            const int capacity = m_count + Step;
            auto* bigger = static_cast<T*>(Allocator::Allocate(sizeof(T) * static_cast<size_t>(capacity)));
            if (bigger == nullptr) return false;
            if (m_count != 0) std::memcpy(static_cast<void*>(bigger), m_data, sizeof(T) * static_cast<size_t>(m_count));
            Allocator::Free(m_data);
            m_data = bigger;
            m_capacity = capacity;
        }
        m_data[m_count++] = element;
        return true;
    }
    void Clear() {
        Allocator::Free(m_data);
        m_data = nullptr;
        m_count = 0;
        m_capacity = 0;
    }
    T* At(unsigned i) const { return i < static_cast<unsigned>(m_count) ? &m_data[i] : nullptr; }
    int Count() const { return m_count; }
    int Capacity() const { return m_capacity; }

private:
    T* m_data = nullptr;
    int m_count = 0;
    int m_capacity = 0;
};

class CSerialize {
public:
    static constexpr uint32_t kDecodeFailed = 0xFFFFFFFFu;
    static constexpr uint32_t kInitialCapacity = 1024;

    CSerialize();
    ~CSerialize();
    CSerialize(const CSerialize&) = delete;
    CSerialize& operator=(const CSerialize&) = delete;

    // Appends a copy; pointers are copied, not what they point at.
    void AddValue(const _ECAT_VALUE_EX& value);
    _ECAT_VALUE_EX* GetValue(unsigned i) const { return m_values.At(i); }
    unsigned GetSize() const { return static_cast<unsigned>(m_values.Count()); }
    // The first value with that id, or null.
    _ECAT_VALUE_EX* FindValue(uint32_t id) const;

    bool SerializeData();
    // Rebuilds the values from the blob: their number, 0 without bytes, or
    // kDecodeFailed when an item is malformed (the values before it stay).
    // Decoded texts and arrays point into the blob and own nothing.
    uint32_t DeSerializeData();
    uint8_t* GetSerializedData(unsigned& size) const;
    void SetSerializedData(const CEcatBlob& blob);
    CEcatBlob& GetBlob() { return m_blob; }

    // Data bytes of one value and where they are.
    static uint32_t GetValueData(const _ECAT_VALUE& value, const uint8_t*& data);
    // Decodes one item (header already in host order, data_length bytes of
    // data behind it); swaps the data in place when swap is set.
    static void SetValueData(uint8_t* data, uint32_t data_length, bool swap, _ECAT_VALUE& value);
    // Frees every owned array buffer, then the storage.
    void ReleaseValues();
    void Release() { ReleaseValues(); }
    uint32_t GetLastEndian() const { return m_lastEndian; }
    // The marker this set writes.
    uint32_t GetEndian() const { return m_endian; }

private:
    CEcatArray<_ECAT_VALUE_EX, CEcatSimpleAllocator, 8> m_values;
    CEcatBlob m_blob;
    uint32_t m_endian = 0;
    uint32_t m_lastEndian = 0;
};

// Process-wide command ids: the first is 1; wraps from 0xFFFFFFFF to 0.
uint32_t RPCGenerateId();

class CRPCCommand {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 20000;
    static constexpr uint32_t kRequest = 1;

    CRPCCommand();
    virtual ~CRPCCommand() = default;
    CRPCCommand(const CRPCCommand&) = delete;
    CRPCCommand& operator=(const CRPCCommand&) = delete;

    virtual void SetRcvData(CEcatBlob& blob) { m_rcv.SetSerializedData(blob); }

    // Name, type, id and time-out; the name is referenced until serialised.
    bool CreateRequest(const char* name);
    // The send set as the response to the received request.
    bool CreateResponseFromRcvData(int ret);
    // Marks the command answered with the return value -2.
    void SetFailed();

    uint32_t GetId() const { return m_id; }
    // A received request takes the id its message header carried.
    void SetId(uint32_t id) { m_id = id; }
    _ECAT_VALUE* GetRcvCmdParam(uint32_t id) const;
    _ECAT_VALUE* GetRcvCmdName() const { return GetRcvCmdParam(EcatRPCValueName); }
    _ECAT_VALUE* GetRcvCmdId() const { return GetRcvCmdParam(EcatRPCValueCmdId); }
    _ECAT_VALUE* GetRcvCmdType() const { return GetRcvCmdParam(EcatRPCValueCmdType); }
    _ECAT_VALUE* GetRcvCmdRetValue() const { return GetRcvCmdParam(EcatRPCValueRetValue); }
    _ECAT_VALUE* GetRcvCmdErrorValue() const { return GetRcvCmdParam(EcatRPCValueErrorValue); }
    _ECAT_VALUE* GetRcvCmdExecutionTimeout() const { return GetRcvCmdParam(EcatRPCValueExecTimeout); }
    _ECAT_VALUE* GetRcvCustomParam(uint32_t n) const { return GetRcvCmdParam(EcatRPCValueCustom + n); }

    CSerialize& SendSet() { return m_send; }
    CSerialize& RcvSet() { return m_rcv; }
    uint32_t GetParamCount() const { return m_paramCount; }
    void SetParamCount(uint32_t count) { m_paramCount = count; }
    uint32_t GetExecutionTimeout() const { return m_timeoutMs; }
    void SetExecutionTimeout(uint32_t ms) { m_timeoutMs = ms; }
    uint64_t GetSendTime() const { return m_sendTime; }
    void SetSendTime(uint64_t ms) { m_sendTime = ms; }

private:
    CSerialize m_send;
    CSerialize m_rcv;
    uint32_t m_id;
    uint32_t m_paramCount = 0;
    uint32_t m_timeoutMs = kDefaultTimeoutMs;
    uint64_t m_sendTime = 0;
};
