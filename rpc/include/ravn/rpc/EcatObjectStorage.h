// Small numbers for the server's native handles: HANDLE values on the wire
// carry the index, never a pointer of the card's process.
#pragma once

#include <cstdint>

// Masters, dictionary objects, master commands and mailbox requests each get
// a type of their own, so that an index sent where another kind is expected
// resolves to nothing instead of to the wrong record. The wire is unchanged.
enum EcatObjectStorageObjectTypes : uint32_t {
    EcatObjectTypeMaster = 0,
    EcatObjectTypeMailboxRequest = 1,
    EcatObjectTypeDictionaryObject = 2,
    EcatObjectTypeMasterCommand = 3,
};

// No lock of its own: the executor calls it under its lock.
class CEcatObjectStorage {
public:
    CEcatObjectStorage() = default;
    // A copy starts empty: indices belong to one storage.
    CEcatObjectStorage(const CEcatObjectStorage&) {}
    CEcatObjectStorage& operator=(const CEcatObjectStorage&) = delete;
    ~CEcatObjectStorage();

    // The index of the handle's entry of that type, made when there is none;
    // 0 (never a valid index) when the tables cannot grow. owner is the
    // master the object was made through (null for a master itself).
    uint32_t Handle2Index(void* handle, uint32_t type, void* owner = nullptr);
    // The handle of the entry with that index and type, or null.
    void* Index2Handle(uint32_t index, uint32_t type) const;
    // Removes the handle's entry of that type; later entries move down.
    void ReleaseHandle(void* handle, uint32_t type);
    // The master an entry was made through, or null.
    void* Index2Owner(uint32_t index, uint32_t type) const;

    int Count() const { return m_count; }
    uint32_t Capacity() const { return m_capacity; }

private:
    int find_handle(void* handle, uint32_t type) const;
    int find_index(uint32_t index, uint32_t type) const;
    bool grow();

    uint32_t m_lastIndex = 0;
    uint32_t m_capacity = 0;
    int m_count = 0;
    uint32_t* m_indices = nullptr;
    void** m_handles = nullptr;
    uint32_t* m_types = nullptr;
    void** m_owners = nullptr;
};
