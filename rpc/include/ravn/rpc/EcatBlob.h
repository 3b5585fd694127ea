// A handle on a shared byte buffer that carries payloads between the pipe,
// the value sets and their consumers.
#pragma once

#include <cstdint>

#include "ravn/rpc/rpc_types.h"

// The shared block: count 1 or more for a block holding data, 0 for an empty
// block; bytes allocated with malloc.
struct tagEcatBlobData {
    uint32_t count;
    uint32_t size;
    uint32_t capacity;
    uint8_t* data;
};

class CEcatBlob {
public:
    CEcatBlob() = default;
    // A new block with a private copy of the bytes; no bytes or size 0 (or
    // no memory) give an empty block.
    explicit CEcatBlob(const _EVT_BLOB& source);
    ~CEcatBlob() { Release(); }
    CEcatBlob(const CEcatBlob&) = delete;
    CEcatBlob& operator=(const CEcatBlob&) = delete;

    // A new block of count 1, size 0 and the given capacity; false without memory.
    bool Allocate(uint32_t capacity);
    // Drops this handle's share: frees at the last one, or at once for an empty block.
    void Release();
    // Shares other's block (count + 1); an empty block is not shared, this
    // handle gets its own empty one.
    void Share(const CEcatBlob& other);
    // Takes other's block; other is left without one.
    void TakeOver(CEcatBlob& other);
    // Capacity to exactly new_capacity bytes, keeping the bytes in use. A block
    // without bytes gets a buffer and count 1.
    bool Reserve(uint32_t new_capacity);
    void SetSize(uint32_t size);

    bool valid() const { return m_p != nullptr; }
    uint8_t* data() const { return m_p != nullptr ? m_p->data : nullptr; }
    uint32_t size() const { return m_p != nullptr ? m_p->size : 0; }
    uint32_t capacity() const { return m_p != nullptr ? m_p->capacity : 0; }
    uint32_t count() const;

private:
    tagEcatBlobData* m_p = nullptr;
};
