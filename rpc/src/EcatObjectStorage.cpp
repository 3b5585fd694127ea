/*
 * Keeps four parallel tables that map a pointer and its type to a number and back. The first
 * request for a pair stores it under a fresh number, later requests find the same row, and the
 * reverse lookups give the pointer or its owner by number and type. One row position addresses all
 * four tables, so adding, growing and removing must treat them together. Nothing here locks them.
 */
#include "ravn/rpc/EcatObjectStorage.h"

#include <cstring>

#include "ravn/rpc/rpc_types.h"

CEcatObjectStorage::~CEcatObjectStorage() {
    EcatRPCFree(m_indices);
    EcatRPCFree(m_handles);
    EcatRPCFree(m_types);
    EcatRPCFree(m_owners);
}

int CEcatObjectStorage::find_handle(void* handle, uint32_t type) const {
    for (int i = 0; i < m_count; ++i) {
        if (m_handles[i] == handle && m_types[i] == type) return i;
    }
    return -1;
}

int CEcatObjectStorage::find_index(uint32_t index, uint32_t type) const {
    for (int i = 0; i < m_count; ++i) {
        if (m_indices[i] == index && m_types[i] == type) return i;
    }
    return -1;
}

namespace {
template <class T>
bool grow_table(T*& table, uint32_t capacity) {
    const size_t bytes = sizeof(T) * capacity;
    // The reallocation takes its size as an int, so a table above 0x7FFFFFFF bytes is refused.
    if (bytes > 0x7FFFFFFFu) return false;
    auto* bigger = static_cast<T*>(EcatRPCRealloc(table, static_cast<int>(bytes)));
    if (bigger == nullptr) return false;
    table = bigger;
    return true;
}
}  // namespace

bool CEcatObjectStorage::grow() {
    if (m_capacity > 0x3FFFFFFFu) return false;
    const uint32_t capacity = m_capacity == 0 ? 4 : m_capacity * 2;
    // A table that grew before a later one failed keeps its old contents; the
    // capacity stays the old one, so nothing reads the new room.
    if (!grow_table(m_indices, capacity) || !grow_table(m_handles, capacity) || !grow_table(m_types, capacity) ||
        !grow_table(m_owners, capacity)) {
        return false;
    }
    m_capacity = capacity;
    return true;
}

// Returns 0 on failure. A pair that is already stored keeps its number and its first owner; the
// owner passed now is ignored.
uint32_t CEcatObjectStorage::Handle2Index(void* handle, uint32_t type, void* owner) {
    const int found = find_handle(handle, type);
    if (found >= 0) return m_indices[found];
    // One row stays spare: with capacity 4, a new pair that finds m_count at 3 already grows the
    // tables to 8.
    if (static_cast<uint32_t>(m_count) + 1 >= m_capacity && !grow()) return 0;
    // Numbers are not reused after a release. Once the counter is used up, new pairs are refused
    // instead of wrapping to 0.
    if (m_lastIndex == 0xFFFFFFFFu) return 0;
    m_indices[m_count] = ++m_lastIndex;
    m_handles[m_count] = handle;
    m_types[m_count] = type;
    m_owners[m_count] = owner;
    ++m_count;
    return m_lastIndex;
}

void* CEcatObjectStorage::Index2Handle(uint32_t index, uint32_t type) const {
    const int found = find_index(index, type);
    return found >= 0 ? m_handles[found] : nullptr;
}

void* CEcatObjectStorage::Index2Owner(uint32_t index, uint32_t type) const {
    const int found = find_index(index, type);
    return found >= 0 ? m_owners[found] : nullptr;
}

void CEcatObjectStorage::ReleaseHandle(void* handle, uint32_t type) {
    const int found = find_handle(handle, type);
    if (found < 0) return;
    // Closes the gap and keeps the row order: with 5 rows and found at 1, the 3 rows behind it
    // move down.
    const size_t after = static_cast<size_t>(m_count - found - 1);
    std::memmove(&m_indices[found], &m_indices[found + 1], after * sizeof(*m_indices));
    std::memmove(&m_handles[found], &m_handles[found + 1], after * sizeof(*m_handles));
    std::memmove(&m_types[found], &m_types[found + 1], after * sizeof(*m_types));
    std::memmove(&m_owners[found], &m_owners[found + 1], after * sizeof(*m_owners));
    --m_count;
}
