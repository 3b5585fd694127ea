// Unit pool: fixed-size units carved from blocks of `step` units. Blocks stay
// until the pool is destroyed; freed units go back to the slot table and the
// lowest free slot is handed out first.
#include <cstring>

#include "containers_internal.h"

namespace {

constexpr uint32_t kDefaultUnitSize = 8;
constexpr uint32_t kDefaultStep = 10;

struct Slot {
  uint8_t free;
  void* unit;
};

}  // namespace

struct EcatMemoryPool {
  Slot* slots;
  uint32_t capacity;
  uint32_t hint;       // lowest free slot, capacity when none
  uint32_t highWater;  // highest slot index ever handed out
  uint32_t unitSize;
  uint32_t step;
  void** blocks;
  uint32_t blockCount;
};

namespace {

// One more block of `step` units; on any failure the pool is left untouched.
EcatResult pool_grow(EcatMemoryPool* pool) {
  const uint64_t blockBytes = uint64_t{pool->step} * pool->unitSize;
  const uint64_t newCapacity = uint64_t{pool->capacity} + pool->step;
  const uint64_t slotBytes = newCapacity * sizeof(Slot);
  const uint64_t listBytes = (uint64_t{pool->blockCount} + 1) * sizeof(void*);
  if (blockBytes > UINT32_MAX || newCapacity >= UINT32_MAX || slotBytes > UINT32_MAX || listBytes > UINT32_MAX)
    return ECAT_E_OUTOFMEMORY;

  auto* block = static_cast<uint8_t*>(ravn::containers::alloc(static_cast<uint32_t>(blockBytes)));
  if (block == nullptr) return ECAT_E_OUTOFMEMORY;
  auto* blocks = static_cast<void**>(ravn::containers::grow(pool->blocks, static_cast<uint32_t>(listBytes)));
  if (blocks == nullptr) {
    ravn::containers::release(block);
    return ECAT_E_OUTOFMEMORY;
  }
  pool->blocks = blocks;  // a longer list is harmless even if the slots fail
  auto* slots = static_cast<Slot*>(ravn::containers::grow(pool->slots, static_cast<uint32_t>(slotBytes)));
  if (slots == nullptr) {
    ravn::containers::release(block);
    return ECAT_E_OUTOFMEMORY;
  }
  pool->slots = slots;

  std::memset(block, 0, static_cast<size_t>(blockBytes));
  for (uint32_t i = 0; i < pool->step; ++i) {
    slots[pool->capacity + i].free = 1;
    slots[pool->capacity + i].unit = block + uint64_t{i} * pool->unitSize;
  }
  pool->blocks[pool->blockCount++] = block;
  pool->capacity = static_cast<uint32_t>(newCapacity);
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

EcatResult EcatMemoryPoolCreate(EcatMemoryPool** pool) {
  if (pool == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* p = static_cast<EcatMemoryPool*>(ravn::containers::alloc(sizeof(EcatMemoryPool)));
  if (p == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(p, 0, sizeof(*p));
  p->unitSize = kDefaultUnitSize;
  p->step = kDefaultStep;
  *pool = p;
  return ECAT_S_OK;
}

EcatResult EcatMemoryPoolDestroy(EcatMemoryPool* pool) {
  if (pool == nullptr) return ECAT_S_OK;
  for (uint32_t i = 0; i < pool->blockCount; ++i) ravn::containers::release(pool->blocks[i]);
  ravn::containers::release(pool->blocks);
  ravn::containers::release(pool->slots);
  ravn::containers::release(pool);
  return ECAT_S_OK;
}

EcatResult EcatMemoryPoolSetUnitSize(EcatMemoryPool* pool, uint32_t size) {
  if (pool == nullptr) return ECAT_E_INVALIDPOINTER;
  if (size == 0) return ECAT_E_INVALIDARG;
  // Units already carved have the old size: handing them out or zeroing them
  // with a larger one would run past their end.
  if (pool->blockCount != 0 && size != pool->unitSize) return ECAT_E_FAIL;
  pool->unitSize = size;
  return ECAT_S_OK;
}

EcatResult EcatMemoryPoolSetAllocationStep(EcatMemoryPool* pool, uint32_t step) {
  if (pool == nullptr) return ECAT_E_INVALIDPOINTER;
  if (step == 0) return ECAT_E_INVALIDARG;
  pool->step = step;
  return ECAT_S_OK;
}

EcatResult EcatMemoryPoolGetUnit(EcatMemoryPool* pool, void** unit) {
  if (pool == nullptr || unit == nullptr) return ECAT_E_INVALIDPOINTER;
  if (pool->hint >= pool->capacity) {
    const EcatResult rc = pool_grow(pool);
    if (rc != ECAT_S_OK) return rc;
  }
  const uint32_t taken = pool->hint;
  pool->slots[taken].free = 0;
  uint32_t next = taken + 1;
  while (next < pool->capacity && pool->slots[next].free == 0) ++next;
  pool->hint = next;
  if (taken > pool->highWater) pool->highWater = taken;
  *unit = pool->slots[taken].unit;
  return ECAT_S_OK;
}

EcatResult EcatMemoryPoolFreeUnit(EcatMemoryPool* pool, void* unit) {
  if (pool == nullptr || unit == nullptr) return ECAT_E_INVALIDPOINTER;
  if (pool->capacity == 0) return ECAT_E_FAIL;
  for (uint32_t i = 0; i <= pool->highWater; ++i) {
    Slot& slot = pool->slots[i];
    if (slot.unit != unit) continue;
    // A second free of the same unit is a caller bug; it must not look fine.
    if (slot.free != 0) return ECAT_E_FAIL;
    std::memset(unit, 0, pool->unitSize);
    slot.free = 1;
    if (i < pool->hint) pool->hint = i;
    return ECAT_S_OK;
  }
  return ECAT_E_FAIL;
}

}  // extern "C"
