// The slave object-dictionary cache: per slave and OD list type, the object
// indexes, the object and entry descriptions learned through the SDO
// information service, and the complete-access images laid out from them
// with the bit copies of single entries.
//
// The lookups, the reshaping and the queueing run in one hold of
// ECAT_SLAVES_LOCK; the answers are written by the mailbox task under the
// same lock.
//
// A waiting request holds a pointer into the cache (the cache itself, a
// description or an entry) until its answer is written. The records are
// packed layouts shared with the callers, with no room for a use count or a
// pending mark, and an answer only names the index it describes, so the
// cache keeps them alive instead: nothing a waiting request points at is
// freed or reshaped. Whether one waits is read from the engine's ring (at
// most 31 objects) under the lock the answers are written under, so it is
// exact; a call that would reshape then answers 0x803F and may be repeated
// once the request is done. A cache destroyed first ends the requests that
// still wait on it, and a reader after a wait finds it gone.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "mailbox/coe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "mailbox/slave_od_internal.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"
#include "ravn/master/slave_od.h"

namespace ravn::od {
namespace {

inline uint32_t bytes_for(uint32_t bits) { return (bits + 7u) / 8u; }

// The caches not yet destroyed, under their own lock.
struct Caches {
  std::mutex lock;
  std::vector<const tagEcatSlaveOD*> live;
};
Caches& caches() {
  static Caches* c = new Caches;  // outlives every cache, also at exit
  return *c;
}

// 0x8032 without mailbox, 0x8033 without CoE engine, else 0.
EcatResult coe_of(tagEcatSlave* slave, tagEcatCoE** engine) {
  if (slave == nullptr || slave->mailbox == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
  *engine = ravn::mailbox_coe(slave->mailbox);
  return *engine == nullptr ? ECAT_E_COE_NOT_SUPPORTED : ECAT_S_OK;
}

// Queues with ECAT_SLAVES_LOCK held, in the same hold as the check that the
// mailbox thread will still confirm it.
template <typename Queue>
EcatResult queue_held(tagEcatSlave* slave, Queue queue) {
  tagEcatMaster* master = slave->master;
  if (master != nullptr && ravn::mailbox::queue_allowed(master) != ECAT_S_OK) return ECAT_E_TRANSITION_FORBIDDEN;
  return queue();
}

int32_t position_of(const tagEcatSlaveOD* od, uint16_t index) {
  if (od->indexes == nullptr) return -1;
  for (uint32_t i = 0; i < od->count; ++i)
    if (od->indexes[i] == index) return static_cast<int32_t>(i);
  return -1;
}

// Whether a waiting SDO-information request of `kind` on the engine's ring
// satisfies `match` (given the requester's record).
template <typename Request, typename Match>
bool waiting(tagEcatCoE* engine, uint8_t kind, Match match) {
  for (uint32_t i = engine->appRead; i != engine->appWrite; i = (i + 1u) % ravn::coe::kAppRingSize) {
    const tagEcatCoEQueued& o = engine->app[i];
    if (o.kind == kind && o.requester != nullptr && match(*static_cast<const Request*>(o.requester))) return true;
  }
  return false;
}

bool entry_waiting(tagEcatCoE* engine, const tagEcatSlaveODesc* d) {
  return waiting<tagEcatSlaveOEntryRequest>(engine, ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION,
                                            [&](const tagEcatSlaveOEntryRequest& r) { return holds(d, r.entry); });
}

void drop_descriptions(tagEcatSlaveOD* od) {
  if (od->descriptions != nullptr)
    for (uint32_t i = 0; i < od->count; ++i) EcatSlaveODescDestroy(od->descriptions[i]);
  EcatFree(od->descriptions);
  od->descriptions = nullptr;
}

// The entry of a subindex, NULL when the storage holds none.
tagEcatSlaveOEntryDesc* entry_at(const tagEcatSlaveODesc* d, uint8_t subIndex) {
  if (d->entryCount == 1) return subIndex == 0 ? d->entries.single : nullptr;
  if (d->entries.array == nullptr || subIndex >= d->entryCount) return nullptr;
  return d->entries.array[subIndex];
}

bool readable(const tagEcatSlaveOEntryDesc* e) { return (e->access & ECAT_OD_ACCESS_READ) != 0; }
bool writable(const tagEcatSlaveOEntryDesc* e) { return (e->access & ECAT_OD_ACCESS_WRITE) != 0; }

// An offset whose bits lie inside an image of `size` bytes.
bool inside(uint32_t offset, uint16_t bits, uint16_t size) {
  return offset != ECAT_OD_UNPLACED && uint64_t{offset} + bits <= uint64_t{size} * 8u;
}

uint32_t place(uint32_t& position, const tagEcatSlaveOEntryDesc* e) {
  if ((position & 7u) != 0 && e->bitLength > 7 && e->dataType != 0) position = (position + 7u) & ~7u;
  const uint32_t at = position;
  position += e->bitLength;
  return at;
}

// A zeroed image of size + spare bytes; NULL for size 0 (or no memory).
uint8_t* image(uint32_t size, uint32_t spare) {
  if (size == 0) return nullptr;
  auto* buffer = static_cast<uint8_t*>(EcatMalloc(size + spare));
  if (buffer != nullptr) std::memset(buffer, 0, size + spare);
  return buffer;
}

// Whether a waiting SDO-information request writes into the cache.
bool writes_into(const tagEcatSlaveOD* od, const tagEcatCoEQueued& o) {
  const auto owns = [&](auto match) {
    if (od->descriptions == nullptr) return false;
    for (uint32_t i = 0; i < od->count; ++i)
      if (od->descriptions[i] != nullptr && match(od->descriptions[i])) return true;
    return false;
  };
  switch (o.kind) {
    case ECAT_COE_SDO_INFO_OD_LIST:
      return static_cast<const tagEcatSlaveODListRequest*>(o.requester)->od == od;
    case ECAT_COE_SDO_INFO_OD_DESCRIPTION: {
      const tagEcatSlaveODesc* d = static_cast<const tagEcatSlaveODescRequest*>(o.requester)->description;
      return owns([&](const tagEcatSlaveODesc* mine) { return mine == d; });
    }
    case ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION: {
      const tagEcatSlaveOEntryDesc* e = static_cast<const tagEcatSlaveOEntryRequest*>(o.requester)->entry;
      return owns([&](const tagEcatSlaveODesc* mine) { return holds(mine, e); });
    }
    default:
      return false;
  }
}

}  // namespace

CacheLock::CacheLock() { caches().lock.lock(); }
CacheLock::~CacheLock() { caches().lock.unlock(); }

bool live(const tagEcatSlaveOD* od) {
  const auto& all = caches().live;
  return od != nullptr && std::find(all.begin(), all.end(), od) != all.end();
}

tagEcatSlaveODesc* description_of(const tagEcatSlaveOD* od, uint16_t index) {
  const int32_t at = position_of(od, index);
  return at < 0 || od->descriptions == nullptr ? nullptr : od->descriptions[at];
}

bool holds(const tagEcatSlaveODesc* d, const tagEcatSlaveOEntryDesc* e) {
  if (d == nullptr || e == nullptr) return false;
  if (d->entryCount == 1) return d->entries.single == e;
  if (d->entries.array == nullptr) return false;
  for (uint32_t i = 0; i < d->entryCount; ++i)
    if (d->entries.array[i] == e) return true;
  return false;
}

void end_waiting(tagEcatCoE* engine, const tagEcatSlaveOD* od) {
  if (engine == nullptr || od == nullptr) return;
  for (;;) {
    void* requester = nullptr;
    uint8_t kind = 0;
    for (uint32_t i = engine->appRead; i != engine->appWrite; i = (i + 1u) % ravn::coe::kAppRingSize) {
      const tagEcatCoEQueued& o = engine->app[i];
      if (o.requester != nullptr && writes_into(od, o)) {
        requester = o.requester;
        kind = o.kind;
        break;
      }
    }
    if (requester == nullptr) return;
    // Off the ring first: its answer, should it still come, finds nobody.
    ravn::coe::withdraw(engine, requester);
    ravn::coe::info::confirm_requester(kind, requester, ECAT_E_INVALIDPOINTER);
  }
}

bool describing(tagEcatCoE* engine, const tagEcatSlaveOD* od) {
  if (engine == nullptr || od == nullptr || od->descriptions == nullptr) return false;
  // Looked up by the request's index: the cache keeps one description per index.
  return waiting<tagEcatSlaveODescRequest>(engine, ECAT_COE_SDO_INFO_OD_DESCRIPTION,
                                           [&](const tagEcatSlaveODescRequest& r) {
                                             const tagEcatSlaveODesc* d = r.description;
                                             return d != nullptr && description_of(od, r.index) == d;
                                           }) ||
         waiting<tagEcatSlaveOEntryRequest>(engine, ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION,
                                            [&](const tagEcatSlaveOEntryRequest& r) {
                                              return holds(description_of(od, r.index), r.entry);
                                            });
}

EcatResult take_list(tagEcatCoE* engine, tagEcatSlaveOD* od, uint16_t* indexes, uint16_t count) {
  if (describing(engine, od)) {
    EcatFree(indexes);
    return ECAT_E_BUSY;
  }
  // The descriptions run parallel to the indexes: they go together.
  CacheLock lock;
  drop_descriptions(od);
  EcatFree(od->indexes);
  od->indexes = indexes;
  od->count = count;
  return ECAT_S_OK;
}

}  // namespace ravn::od

using namespace ravn::od;

extern "C" {

RAVN_EXPORT EcatResult EcatSlaveODCreate(uint16_t slave, uint16_t listType, tagEcatSlaveOD** od) {
  if (od == nullptr) return ECAT_E_INVALIDPOINTER;
  *od = static_cast<tagEcatSlaveOD*>(EcatMalloc(sizeof(tagEcatSlaveOD)));
  if (*od == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(*od, 0, sizeof(tagEcatSlaveOD));
  (*od)->slave = slave;
  (*od)->listType = listType;
  (*od)->useCount = 1;
  CacheLock lock;
  caches().live.push_back(*od);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveODDestroy(tagEcatSlaveOD* od, uint8_t release) {
  if (od == nullptr || release == 0) return ECAT_S_OK;
  {
    // A reader past its wait finds it gone from here on.
    CacheLock lock;
    auto& all = caches().live;
    all.erase(std::remove(all.begin(), all.end(), od), all.end());
  }
  drop_descriptions(od);
  EcatFree(od->indexes);
  EcatFree(od);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveODGetIndexArr(tagEcatSlave* slave, tagEcatSlaveODListRequest* request) {
  tagEcatCoE* engine = nullptr;
  if (const EcatResult r = coe_of(slave, &engine); r != ECAT_S_OK) return r;
  if (request == nullptr || request->od == nullptr) return ECAT_E_INVALIDARG;
  const tagEcatSlaveOD* od = request->od;
  ravn::mailbox::SlavesLock lock(slave->master);
  if (od->indexes != nullptr) return ECAT_S_OK;
  // One list request per cache: a second one's answer would replace the
  // list under the descriptions sized by the first.
  if (waiting<tagEcatSlaveODListRequest>(engine, ECAT_COE_SDO_INFO_OD_LIST,
                                         [&](const tagEcatSlaveODListRequest& r) { return r.od == od; }))
    return ECAT_E_BUSY;
  return queue_held(slave, [&] { return EcatSyncMailBoxCoEAddSdoODLoadObject(engine, request); });
}

RAVN_EXPORT EcatResult EcatSlaveODGetObjectDescription(tagEcatSlave* slave, tagEcatSlaveOD* od,
                                                       tagEcatSlaveODescRequest* request) {
  tagEcatCoE* engine = nullptr;
  if (const EcatResult r = coe_of(slave, &engine); r != ECAT_S_OK) return r;
  if (od == nullptr || request == nullptr) return ECAT_E_INVALIDARG;
  ravn::mailbox::SlavesLock lock(slave->master);
  CacheLock cache;
  if (od->indexes == nullptr) return ECAT_E_INVALIDARG;
  const uint16_t index = request->index;
  int32_t at = position_of(od, index);
  if (at < 0) {
    // An index the list does not name is kept for good.
    if (od->count == 0xFFFFu) return ECAT_E_OUTOFMEMORY;
    const uint32_t count = od->count + 1u;
    auto* indexes = static_cast<uint16_t*>(EcatRealloc(od->indexes, count * sizeof(uint16_t)));
    if (indexes == nullptr) return ECAT_E_OUTOFMEMORY;
    od->indexes = indexes;
    if (od->descriptions != nullptr) {
      auto* grown =
          static_cast<tagEcatSlaveODesc**>(EcatRealloc(od->descriptions, count * sizeof(tagEcatSlaveODesc*)));
      if (grown == nullptr) return ECAT_E_OUTOFMEMORY;
      grown[count - 1] = nullptr;
      od->descriptions = grown;
    }
    indexes[count - 1] = index;
    od->count = static_cast<uint16_t>(count);
    at = static_cast<int32_t>(count - 1);
  }
  if (od->descriptions == nullptr) {
    const uint32_t n = od->count != 0 ? od->count : 1u;
    od->descriptions = static_cast<tagEcatSlaveODesc**>(EcatMalloc(n * sizeof(tagEcatSlaveODesc*)));
    if (od->descriptions == nullptr) return ECAT_E_OUTOFMEMORY;
    std::memset(od->descriptions, 0, n * sizeof(tagEcatSlaveODesc*));
  }
  tagEcatSlaveODesc*& d = od->descriptions[at];
  if (d == nullptr) {
    d = static_cast<tagEcatSlaveODesc*>(EcatMalloc(sizeof(tagEcatSlaveODesc)));
    if (d == nullptr) return ECAT_E_OUTOFMEMORY;
    std::memset(d, 0, sizeof(tagEcatSlaveODesc));
  }
  request->description = d;
  // An object whose description carried no name is asked each time.
  if (d->name != nullptr) return ECAT_S_OK;
  return queue_held(slave, [&] { return EcatSyncMailBoxCoEAddSdoODescriptionObject(engine, request); });
}

RAVN_EXPORT EcatResult EcatSlaveODGetObjectEntryDescription(tagEcatSlave* slave, tagEcatSlaveOD* od,
                                                            tagEcatSlaveOEntryRequest* request) {
  tagEcatCoE* engine = nullptr;
  if (const EcatResult r = coe_of(slave, &engine); r != ECAT_S_OK) return r;
  if (od == nullptr || request == nullptr) return ECAT_E_INVALIDARG;
  ravn::mailbox::SlavesLock lock(slave->master);
  CacheLock cache;
  if (od->indexes == nullptr || od->count == 0) return ECAT_E_INVALIDARG;
  const int32_t at = position_of(od, request->index);
  if (at < 0 || od->descriptions == nullptr || od->descriptions[at] == nullptr) return ECAT_E_INVALIDARG;
  tagEcatSlaveODesc* d = od->descriptions[at];
  const uint8_t subIndex = request->subIndex;
  if (subIndex > d->maxSubIndex) return ECAT_E_INVALIDARG;
  const uint32_t wanted = d->maxSubIndex + 1u;
  if (d->entryCount != wanted || d->entries.array == nullptr) {
    // A waiting entry request would have its answer written into a freed
    // entry: the storage changes once it is done.
    if (entry_waiting(engine, d)) return ECAT_E_BUSY;
    EcatSlaveODEntryDescriptionsDestroy(d);
    if (d->maxSubIndex == 0) {
      tagEcatSlaveOEntryDesc* single = nullptr;
      if (EcatSlaveOEntryDescCreate(&single) != ECAT_S_OK) return ECAT_E_OUTOFMEMORY;
      d->entries.single = single;
    } else {
      auto* array = static_cast<tagEcatSlaveOEntryDesc**>(EcatMalloc(wanted * sizeof(tagEcatSlaveOEntryDesc*)));
      if (array == nullptr) return ECAT_E_OUTOFMEMORY;
      std::memset(array, 0, wanted * sizeof(tagEcatSlaveOEntryDesc*));
      d->entries.array = array;
    }
    d->entryCount = static_cast<uint16_t>(wanted);
  }
  tagEcatSlaveOEntryDesc* e = nullptr;
  if (d->entryCount == 1) {
    e = d->entries.single;
  } else {
    tagEcatSlaveOEntryDesc*& slot = d->entries.array[subIndex];
    if (slot == nullptr) {
      if (EcatSlaveOEntryDescCreate(&slot) != ECAT_S_OK) return ECAT_E_OUTOFMEMORY;
      slot->readOffset = ECAT_OD_UNPLACED;
      slot->writeOffset = ECAT_OD_UNPLACED;
    }
    e = slot;
  }
  request->entry = e;
  if (e->name != nullptr) return ECAT_S_OK;
  return queue_held(slave, [&] { return EcatSyncMailBoxCoEAddSdoOEntryDescriptionObject(engine, request); });
}

RAVN_EXPORT EcatResult EcatSlaveOEntryDescCreate(tagEcatSlaveOEntryDesc** entry) {
  if (entry == nullptr) return ECAT_E_INVALIDPOINTER;
  *entry = static_cast<tagEcatSlaveOEntryDesc*>(EcatMalloc(sizeof(tagEcatSlaveOEntryDesc)));
  if (*entry == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memset(*entry, 0, sizeof(tagEcatSlaveOEntryDesc));
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveOEntryDescDestroy(tagEcatSlaveOEntryDesc* entry) {
  if (entry == nullptr) return ECAT_S_OK;
  EcatFree(entry->defaultValue);
  EcatFree(entry->maximumValue);
  EcatFree(entry->minimumValue);
  EcatFree(entry->name);
  entry->defaultValue = entry->maximumValue = entry->minimumValue = nullptr;
  entry->name = nullptr;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveODEntryDescriptionsDestroy(tagEcatSlaveODesc* description) {
  if (description == nullptr) return ECAT_S_OK;
  // The storage's shape is the one it was built with: one entry for a
  // maximum subindex of 0, an array otherwise.
  if (description->entryCount == 1) {
    EcatSlaveOEntryDescDestroy(description->entries.single);
    EcatFree(description->entries.single);
  } else if (description->entries.array != nullptr) {
    for (uint32_t i = 0; i < description->entryCount; ++i) {
      EcatSlaveOEntryDescDestroy(description->entries.array[i]);
      EcatFree(description->entries.array[i]);
    }
    EcatFree(description->entries.array);
  }
  description->entries.array = nullptr;
  description->entryCount = 0;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveODescDestroy(tagEcatSlaveODesc* description) {
  if (description == nullptr) return ECAT_S_OK;
  EcatSlaveODEntryDescriptionsDestroy(description);
  EcatFree(description->name);
  EcatFree(description->writeImage);
  EcatFree(description->readImage);
  EcatFree(description);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveODPrepareCABuffers(tagEcatSlaveODesc* d, uint8_t n) {
  if (d == nullptr) return ECAT_E_INVALIDPOINTER;
  if (n < 1 || d->maxSubIndex == 0 || n > d->maxSubIndex) return ECAT_E_INVALIDARG;
  uint32_t r = 0;
  uint32_t w = 0;
  for (uint8_t sub = 1; sub <= n; ++sub) {
    tagEcatSlaveOEntryDesc* e = entry_at(d, sub);
    if (e == nullptr || e->name == nullptr) return ECAT_E_COE_INCOMPLETE_ENTRY;
    if (e->bitLength == 0) continue;
    if (writable(e)) e->writeOffset = place(w, e);
    if (readable(e)) e->readOffset = place(r, e);
  }
  const uint32_t writeSize = bytes_for(w);
  const uint32_t readSize = bytes_for(r);
  // Sizes are 16 bits.
  if (writeSize > 0xFFFFu || readSize > 0xFFFFu) return ECAT_E_INVALIDARG;
  EcatFree(d->writeImage);
  EcatFree(d->readImage);
  d->writeImage = image(writeSize, 0);
  // The read image keeps 2 spare bytes beyond its size.
  d->readImage = image(readSize, 2);
  const bool missing = (writeSize != 0 && d->writeImage == nullptr) || (readSize != 0 && d->readImage == nullptr);
  d->writeSize = d->writeImage != nullptr ? static_cast<uint16_t>(writeSize) : 0;
  d->readSize = d->readImage != nullptr ? static_cast<uint16_t>(readSize) : 0;
  return missing ? ECAT_E_OUTOFMEMORY : ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatSlaveODGetCAValue(tagEcatSlaveODesc* d, uint8_t subIndex, uint8_t* data,
                                             uint16_t* length) {
  if (d == nullptr || data == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (subIndex > d->slaveEntries || *length == 0 || subIndex == 0) return ECAT_E_INVALIDARG;
  const tagEcatSlaveOEntryDesc* e = entry_at(d, subIndex);
  if (e == nullptr) return ECAT_E_COE_INCOMPLETE_ENTRY;
  if (e->bitLength == 0) {
    *length = 0;
    return ECAT_S_OK;
  }
  if (e->name == nullptr || e->readOffset == ECAT_OD_UNPLACED) return ECAT_E_COE_INCOMPLETE_ENTRY;
  if (d->readImage == nullptr) return ECAT_E_OUTOFMEMORY;
  if (!readable(e)) return ECAT_E_COE_WRITE_ONLY;
  if (e->bitLength > 8u * *length) return ECAT_E_OUTOFMEMORY;
  // A place from an earlier, larger layout is no place in this image.
  if (!inside(e->readOffset, e->bitLength, d->readSize)) return ECAT_E_COE_INCOMPLETE_ENTRY;
  *length = static_cast<uint16_t>(bytes_for(e->bitLength));
  return CAGetValue(d->readImage, data, e->bitLength, e->readOffset);
}

RAVN_EXPORT EcatResult EcatSlaveODSetCDValue(tagEcatSlaveODesc* d, uint8_t subIndex, const uint8_t* data) {
  if (d == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  if (subIndex == 0 || subIndex > d->maxSubIndex) return ECAT_E_INVALIDARG;
  const tagEcatSlaveOEntryDesc* e = entry_at(d, subIndex);
  if (e == nullptr || e->name == nullptr || d->writeImage == nullptr || e->writeOffset == ECAT_OD_UNPLACED)
    return ECAT_E_COE_INCOMPLETE_ENTRY;
  if (!writable(e)) return ECAT_E_COE_READ_ONLY;
  if (e->bitLength == 0) return ECAT_S_OK;
  if (!inside(e->writeOffset, e->bitLength, d->writeSize)) return ECAT_E_COE_INCOMPLETE_ENTRY;
  return CASetValue(d->writeImage, data, e->bitLength, e->writeOffset);
}

RAVN_EXPORT EcatResult CAGetValue(const uint8_t* image, uint8_t* out, uint16_t bits, uint32_t offset) {
  if (image == nullptr || out == nullptr || bits == 0) return ECAT_E_INVALIDARG;
  if ((offset & 7u) == 0 && (bits & 7u) == 0) {
    std::memcpy(out, image + offset / 8u, bits / 8u);
    return ECAT_S_OK;
  }
  const uint32_t n = bytes_for(bits);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t take = bits - 8u * i < 8u ? bits - 8u * i : 8u;
    uint8_t v = 0;
    for (uint32_t b = 0; b < take; ++b) {
      const uint32_t at = offset + 8u * i + b;
      v = static_cast<uint8_t>(v | ((image[at >> 3] >> (at & 7u)) & 1u) << b);
    }
    out[i] = v;
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult CASetValue(uint8_t* image, const uint8_t* in, uint16_t bits, uint32_t offset) {
  if (image == nullptr || in == nullptr || bits == 0) return ECAT_E_INVALIDARG;
  if ((offset & 7u) == 0 && (bits & 7u) == 0) {
    std::memcpy(image + offset / 8u, in, bits / 8u);
    return ECAT_S_OK;
  }
  for (uint32_t b = 0; b < bits; ++b) {
    const uint32_t at = offset + b;
    const auto mask = static_cast<uint8_t>(1u << (at & 7u));
    if (((in[b >> 3] >> (b & 7u)) & 1u) != 0)
      image[at >> 3] = static_cast<uint8_t>(image[at >> 3] | mask);
    else
      image[at >> 3] = static_cast<uint8_t>(image[at >> 3] & ~mask);
  }
  return ECAT_S_OK;
}

}  // extern "C"
