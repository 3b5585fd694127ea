/*
 * Implements a handle to a counted block of bytes. Share adds a handle to the block, TakeOver
 * moves the block without touching its count, and Release frees bytes and block with the last
 * handle. A count of 0 marks a block that has no bytes yet and belongs to a single handle; Reserve
 * raises it to 1 when storage arrives.
 */
#include "ravn/rpc/EcatBlob.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic_ref<uint32_t> counter(tagEcatBlobData* p) { return std::atomic_ref<uint32_t>(p->count); }

tagEcatBlobData* empty_block() { return new tagEcatBlobData{0, 0, 0, nullptr}; }
}  // namespace

CEcatBlob::CEcatBlob(const _EVT_BLOB& source) {
    if (source.data == nullptr || source.size == 0) {
        m_p = empty_block();
        return;
    }
    auto* bytes = static_cast<uint8_t*>(std::malloc(source.size));
    if (bytes == nullptr) {
        m_p = empty_block();
        return;
    }
    std::memcpy(bytes, source.data, source.size);
    m_p = new tagEcatBlobData{1, source.size, source.size, bytes};
}

bool CEcatBlob::Allocate(uint32_t capacity) {
    // Starting from a new block leaves other handles that share the old one unaffected.
    Release();
    m_p = empty_block();
    return capacity == 0 || Reserve(capacity);
}

void CEcatBlob::Release() {
    if (m_p == nullptr) return;
    if (counter(m_p).load() == 0 || counter(m_p).fetch_sub(1) == 1) {
        std::free(m_p->data);
        delete m_p;
    }
    m_p = nullptr;
}

void CEcatBlob::Share(const CEcatBlob& other) {
    if (&other == this) return;
    Release();
    if (other.m_p == nullptr) return;
    // An empty block has no count to share: two handles could each free it.
    if (counter(other.m_p).load() == 0) {
        m_p = empty_block();
        return;
    }
    counter(other.m_p).fetch_add(1);
    m_p = other.m_p;
}

void CEcatBlob::TakeOver(CEcatBlob& other) {
    if (&other == this) return;
    Release();
    m_p = other.m_p;
    other.m_p = nullptr;
}

bool CEcatBlob::Reserve(uint32_t new_capacity) {
    if (m_p == nullptr) m_p = empty_block();
    // realloc with size 0 may free the memory and return null, so at least one byte is requested.
    if (new_capacity == 0) new_capacity = 1;
    // On failure the old bytes, capacity and size stay valid. The block is changed in place, so
    // handles sharing it see the new storage too.
    auto* bytes = static_cast<uint8_t*>(std::realloc(m_p->data, new_capacity));
    if (bytes == nullptr) return false;
    m_p->data = bytes;
    m_p->capacity = new_capacity;
    if (m_p->size > new_capacity) m_p->size = new_capacity;
    if (counter(m_p).load() == 0) counter(m_p).store(1);
    return true;
}

void CEcatBlob::SetSize(uint32_t size) {
    if (m_p != nullptr) m_p->size = size <= m_p->capacity ? size : m_p->capacity;
}

uint32_t CEcatBlob::count() const { return m_p != nullptr ? counter(m_p).load() : 0; }
