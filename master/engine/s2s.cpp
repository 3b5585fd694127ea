// Slave-to-slave copy: connections from input bits to output bits, kept in
// the master record, validated after loading, copied every cycle and listed
// for the API.
#include "ravn/master/s2s.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/process_image_internal.h"
#include "engine/s2s_internal.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/error.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/osal.h"
#include "ravn/master/process_image.h"

namespace {

// Returned by validate when a connection is empty or reaches outside its image.
constexpr EcatResult kInvalidConfiguration = 0x802B;
constexpr uint32_t kNoCounter = 0xFFFFFFFFu;

// The copy state's own lock. The master lock the API takes is a
// pass-through, and add and delete reallocate the arrays the cycle walks, so
// every reader and writer of the lists holds this one. It is a lock word in
// the master record (nothing to create or free): 0 free, 1 held, 2 held with
// waiters, who sleep on the word; no system call without contention.
class CopyLock {
 public:
  // Not recursive: a thread that already holds the lock and takes it again would sleep forever.
  // Exported functions take it themselves, so they must not be called with it held.
  explicit CopyLock(tagEcatMaster* master) : raw_(&master->s2sLock), word_(master->s2sLock) {
    uint32_t seen = 0;
    // The free case: 0 becomes 1 in one step, and acquire ordering makes the previous holder's
    // changes visible.
    if (word_.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return;
    // Marks the lock as contended. If it was released in the meantime, the exchange returns 0 and
    // the lock is already taken, so the loop below is skipped.
    if (seen != 2) seen = word_.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
      // The kernel puts the thread to sleep only while the word is still 2. A release between the
      // exchange and this call makes it return at once, so no wake-up is lost.
      syscall(SYS_futex, raw_, FUTEX_WAIT_PRIVATE, 2u, nullptr, nullptr, 0);
      // Takes the lock with 2 and not 1, because other waiters may still be asleep. At worst this
      // costs one needless wake when the lock is released.
      seen = word_.exchange(2, std::memory_order_acquire);
    }
  }
  ~CopyLock() {
    // A previous value of 1 means that nobody waits, and the subtraction has already freed the
    // lock.
    if (word_.fetch_sub(1, std::memory_order_release) == 1) return;
    // The word went from 2 to 1, which still means held. It must become 0 before the wake, or the
    // woken thread would find it taken and sleep again.
    word_.store(0, std::memory_order_release);
    syscall(SYS_futex, raw_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  CopyLock(const CopyLock&) = delete;
  CopyLock& operator=(const CopyLock&) = delete;

 private:
  uint32_t* raw_;
  std::atomic_ref<uint32_t> word_;
};

// Release ordering pairs with the acquire load in EcatS2SMapInputsToOutputs, which reads the count
// without the lock.
void publish_count(tagEcatMaster* master, uint16_t count) {
  std::atomic_ref<uint16_t>(master->s2sConnectionCount).store(count, std::memory_order_release);
}

// Computed in 64 bits, so a large offset cannot wrap. In an image of 2 bytes, offset 12 with 4
// bits ends at 16 and fits, while 5 bits do not.
bool inside(uint32_t bitOffset, uint32_t bitSize, uint32_t imageBytes) {
  return uint64_t{bitOffset} + bitSize <= uint64_t{imageBytes} * 8u;
}

// Room for the whole bytes and a partial one, and never zero: 1 bit gives 1 byte, 8 bits give 2
// and 12 bits give 2.
uint32_t buffer_bytes(uint32_t bitSize) { return bitSize / 8u + 1u; }

// The cyclic frames are prepared again once connections exist or are gone.
void clear_cycle_state(tagEcatMaster* master) { std::atomic_ref<uint8_t>(master->cycleState).store(0); }

// Entry 0 of a connection is its source and the later entries are destinations. Offset and size
// must both match, so the same offset with another size is a separate connection. The returned
// pointer holds only under the copy lock and until the connection array is reallocated.
tagEcatS2SConnection* find_connection(tagEcatMaster* master, uint32_t source, uint32_t bitSize, uint16_t* index) {
  for (uint16_t i = 0; i < master->s2sConnectionCount; ++i) {
    tagEcatS2SConnection& c = master->s2sConnections[i];
    if (c.count > 0 && c.entries[0].bitOffset == source && c.entries[0].bitSize == bitSize) {
      if (index != nullptr) *index = i;
      return &master->s2sConnections[i];
    }
  }
  return nullptr;
}

// Appends one connection that takes over `entries`; false without memory
// (the list unchanged, `entries` still the caller's).
bool append_connection(tagEcatMaster* master, tagEcatS2SEntry* entries, uint16_t count) {
  const uint16_t n = master->s2sConnectionCount;
  // The count has 16 bits; one more connection would wrap it to 0.
  if (n == UINT16_MAX) return false;
  auto* grown = static_cast<tagEcatS2SConnection*>(
      EcatRealloc(master->s2sConnections, static_cast<uint32_t>((n + 1u) * sizeof(tagEcatS2SConnection))));
  if (grown == nullptr) return false;
  grown[n].entries = entries;
  grown[n].count = count;
  // The new element is filled and the array stored before the count is raised, so the count never
  // covers an element that is not there.
  master->s2sConnections = grown;
  publish_count(master, static_cast<uint16_t>(n + 1));
  return true;
}

// Grows the copy buffer to `bytes`; false without memory (buffer unchanged).
bool grow_buffer(tagEcatMaster* master, uint32_t bytes) {
  // The buffer only grows here. Its old content is dropped, which is fine because the cyclic copy
  // reads the source into it before each use.
  if (master->s2sCopyBufferSize >= bytes && master->s2sCopyBuffer != nullptr) return true;
  auto* buffer = static_cast<uint8_t*>(EcatMalloc(bytes));
  if (buffer == nullptr) return false;
  std::memset(buffer, 0, bytes);
  // The old buffer is freed only after the new one exists, which is what keeps it intact on
  // failure.
  EcatFree(master->s2sCopyBuffer);
  master->s2sCopyBuffer = buffer;
  master->s2sCopyBufferSize = bytes;
  return true;
}

// Ascending ENI frame Type: for each position, every later frame with a
// smaller type is swapped into it.
void sort_frames(tagEcatMaster* master) {
  // Types 3, 1, 2 become 1, 3, 2 in the first pass and 1, 2, 3 in the second. Empty slots stay
  // where they are.
  for (uint16_t i = 0; i < master->frameCount; ++i)
    for (uint16_t j = static_cast<uint16_t>(i + 1); j < master->frameCount; ++j) {
      tagEcatFrame*& a = master->frames[i];
      tagEcatFrame*& b = master->frames[j];
      if (a != nullptr && b != nullptr && b->type < a->type) std::swap(a, b);
    }
}

// Checks the source of each connection against the input image and its destinations against the
// output image, and stops at the first one that does not fit. The caller holds the copy lock.
EcatResult validate(tagEcatMaster* master) {
  const tagEcatProcessImage& image = master->processImage;
  for (uint16_t i = 0; i < master->s2sConnectionCount; ++i) {
    const tagEcatS2SConnection& c = master->s2sConnections[i];
    // The count is tested first, because a connection without entries has no source to read.
    if (c.count == 0 || !inside(c.entries[0].bitOffset, c.entries[0].bitSize, image.inputSize)) {
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCounter, "S2S invalid input vriable[%d].",
                         static_cast<int>(i));
      return kInvalidConfiguration;
    }
    for (uint16_t j = 1; j < c.count; ++j) {
      if (inside(c.entries[j].bitOffset, c.entries[j].bitSize, image.outputSize)) continue;
      EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCounter, "S2S invalid output vriable[%d][%d].",
                         static_cast<int>(i), static_cast<int>(j));
      return kInvalidConfiguration;
    }
  }
  return ECAT_S_OK;
}

// The part of EcatS2SPostInitSteps that needs the copy lock, in a function of its own so that the
// lock is free again when it returns.
EcatResult first_step(tagEcatMaster* master) {
  CopyLock lock(master);
  // Without connections neither the frames are sorted nor a buffer is made; EcatS2SSetConnection
  // creates the buffer when it adds the first one.
  if (master->s2sConnectionCount == 0) return ECAT_S_OK;
  sort_frames(master);
  if (const EcatResult r = validate(master); r != ECAT_S_OK) return r;
  uint32_t largest = 0;
  for (uint16_t i = 0; i < master->s2sConnectionCount; ++i)
    largest = std::max(largest, master->s2sConnections[i].entries[0].bitSize);
  // Dropping the old buffer and its size first forces grow_buffer to allocate for the present
  // list, even when the old one was larger. If that fails, the null buffer makes the cyclic copy
  // do nothing.
  EcatFree(master->s2sCopyBuffer);
  master->s2sCopyBuffer = nullptr;
  master->s2sCopyBufferSize = 0;
  return grow_buffer(master, buffer_bytes(largest)) ? ECAT_S_OK : ECAT_E_OUTOFMEMORY;
}

// Copies a new array of `count` - 1 entries without entry `skip`; false
// without memory.
template <class T>
bool remove_at(T*& array, uint16_t count, uint16_t skip) {
  T* smaller = nullptr;
  // Removing the only element needs no memory: the array becomes null, and this case cannot fail.
  if (count > 1) {
    smaller = static_cast<T*>(EcatMalloc(static_cast<uint32_t>((count - 1u) * sizeof(T))));
    if (smaller == nullptr) return false;
    // Copies the part before `skip` and then the part after it. With count 4 and skip 1, element 0
    // stays in place and elements 2 and 3 move to 1 and 2. Lowering the count is left to the
    // caller.
    std::memcpy(smaller, array, skip * sizeof(T));
    std::memcpy(smaller + skip, array + skip + 1, (count - skip - 1u) * sizeof(T));
  }
  EcatFree(array);
  array = smaller;
  return true;
}

}  // namespace

namespace ravn {

// Frees the entries of each connection before the array that points to them. A cycle that saw a
// nonzero count just before waits for the lock, then finds a null buffer and returns.
void s2s_free(tagEcatMaster* master) {
  CopyLock lock(master);
  for (uint16_t i = 0; i < master->s2sConnectionCount; ++i) EcatFree(master->s2sConnections[i].entries);
  EcatFree(master->s2sConnections);
  master->s2sConnections = nullptr;
  publish_count(master, 0);
  EcatFree(master->s2sCopyInfoItems);
  master->s2sCopyInfoItems = nullptr;
  master->s2sCopyInfoCount = 0;
  EcatFree(master->s2sCopyBuffer);
  master->s2sCopyBuffer = nullptr;
  master->s2sCopyBufferSize = 0;
}

}  // namespace ravn

extern "C" {

// Only stores the item, without a range check. EcatS2SPostInitSteps later turns the stored items
// into connections, and the ranges are checked there.
RAVN_EXPORT EcatResult EcatS2SAddCopyInfoItem(tagEcatMaster* master, const tagEcatDescCopyInfo* desc) {
  if (master == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  CopyLock lock(master);
  const uint16_t n = master->s2sCopyInfoCount;
  if (n == UINT16_MAX) return ECAT_E_OUTOFMEMORY;
  auto* grown = static_cast<tagEcatS2SCopyInfo*>(
      EcatRealloc(master->s2sCopyInfoItems, static_cast<uint32_t>((n + 1u) * sizeof(tagEcatS2SCopyInfo))));
  if (grown == nullptr) return ECAT_E_OUTOFMEMORY;
  grown[n] = {desc->SrcBitOffs, desc->DstBitOffs, desc->BitSize};
  master->s2sCopyInfoItems = grown;
  master->s2sCopyInfoCount = static_cast<uint16_t>(n + 1);
  return ECAT_S_OK;
}

// Makes one connection from an input variable and the outputs mapped to it. The ranges are not
// checked here but by validate in EcatS2SPostInitSteps. A variable without mappings is accepted
// and adds nothing.
RAVN_EXPORT EcatResult EcatS2SAddMappingOutputsVariables(tagEcatMaster* master, const tagEcatVariable* variable) {
  if (master == nullptr || variable == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t mappings = variable->mappingCount;
  if (mappings == 0) return ECAT_S_OK;
  // The source takes one entry more, and the total must fit in 16 bits: 65,534 mappings give
  // 65,535 entries, the most allowed.
  if (mappings >= UINT16_MAX || (mappings > 1 && variable->mappings == nullptr)) return ECAT_E_INVALIDARG;
  const auto count = static_cast<uint16_t>(mappings + 1);
  auto* entries = static_cast<tagEcatS2SEntry*>(EcatMalloc(count * static_cast<uint32_t>(sizeof(tagEcatS2SEntry))));
  if (entries == nullptr) return ECAT_E_OUTOFMEMORY;
  entries[0] = {variable->bitSize, variable->bitOffset};
  for (uint32_t i = 0; i < mappings; ++i) {
    // A single mapping is kept in the variable itself; several are kept in the separate array.
    const tagEcatVarMapping& m = mappings == 1 ? variable->mapping : variable->mappings[i];
    entries[i + 1] = {m.bitSize, m.bitOffset};
  }
  // Locked only now, so that the cycle is not held up while the entries are allocated and filled.
  CopyLock lock(master);
  if (append_connection(master, entries, count)) return ECAT_S_OK;
  // The list did not take the entries over, so they are still owned here.
  EcatFree(entries);
  return ECAT_E_OUTOFMEMORY;
}

// Checks the connections already in the list and makes the buffer, then adds the stored copy items
// one by one. The items stay stored; a second run adds no duplicates, because an existing pair is
// simply accepted. A failing item ends the run, and the connections added before it remain.
RAVN_EXPORT EcatResult EcatS2SPostInitSteps(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (const EcatResult r = first_step(master); r != ECAT_S_OK) return r;
  for (uint16_t i = 0; i < master->s2sCopyInfoCount; ++i) {
    const tagEcatS2SCopyInfo item = master->s2sCopyInfoItems[i];
    // Takes the copy lock itself, which is why this loop runs without it.
    const EcatResult r = EcatS2SSetConnection(master, item.sourceBitOffset, item.destinationBitOffset, item.bitSize);
    if (r != ECAT_S_OK) return r;
  }
  return ECAT_S_OK;
}

// Three outcomes: an existing pair is left alone, a known source gets one more destination, and an
// unknown source gets a new connection.
RAVN_EXPORT EcatResult EcatS2SSetConnection(tagEcatMaster* master, uint32_t sourceBitOffset,
                                            uint32_t destinationBitOffset, uint32_t bitSize) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  CopyLock lock(master);
  const tagEcatProcessImage& image = master->processImage;
  if (!inside(sourceBitOffset, bitSize, image.inputSize) || !inside(destinationBitOffset, bitSize, image.outputSize))
    return ECAT_E_INVALIDARG;
  if (tagEcatS2SConnection* c = find_connection(master, sourceBitOffset, bitSize, nullptr); c != nullptr) {
    // Starts at 1 because entry 0 is the source.
    for (uint16_t j = 1; j < c->count; ++j)
      if (c->entries[j].bitOffset == destinationBitOffset) return ECAT_S_OK;
    if (c->count == UINT16_MAX) return ECAT_E_OUTOFMEMORY;
    auto* grown = static_cast<tagEcatS2SEntry*>(
        EcatRealloc(c->entries, static_cast<uint32_t>((c->count + 1u) * sizeof(tagEcatS2SEntry))));
    if (grown == nullptr) return ECAT_E_OUTOFMEMORY;
    grown[c->count] = {bitSize, destinationBitOffset};
    // The reallocation may have moved the entries, so the pointer is replaced before the count
    // grows. The connection record itself stays in place.
    c->entries = grown;
    ++c->count;
    return ECAT_S_OK;
  }
  // The buffer comes first: a failure leaves the list untouched, and if a later step fails, a
  // larger buffer does no harm.
  if (!grow_buffer(master, buffer_bytes(bitSize))) return ECAT_E_OUTOFMEMORY;
  auto* entries = static_cast<tagEcatS2SEntry*>(EcatMalloc(2 * static_cast<uint32_t>(sizeof(tagEcatS2SEntry))));
  if (entries == nullptr) return ECAT_E_OUTOFMEMORY;
  entries[0] = {bitSize, sourceBitOffset};
  entries[1] = {bitSize, destinationBitOffset};
  // Noted before the append, which raises the count. Only the step from no connections to one
  // resets the cycle state.
  const bool first = master->s2sConnectionCount == 0;
  if (!append_connection(master, entries, 2)) {
    EcatFree(entries);
    return ECAT_E_OUTOFMEMORY;
  }
  if (first) clear_cycle_state(master);
  return ECAT_S_OK;
}

// Removes one destination, and the whole connection when that was its last. An unknown source or
// destination is not an error, so a repeated delete succeeds.
RAVN_EXPORT EcatResult EcatS2SDeleteConnection(tagEcatMaster* master, uint32_t sourceBitOffset,
                                               uint32_t destinationBitOffset, uint32_t bitSize) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  CopyLock lock(master);
  uint16_t index = 0;
  tagEcatS2SConnection* c = find_connection(master, sourceBitOffset, bitSize, &index);
  if (c == nullptr) return ECAT_S_OK;
  uint16_t destination = 0;
  // Zero can stand for "not found" because index 0 is the source and never a destination.
  for (uint16_t j = 1; j < c->count && destination == 0; ++j)
    if (c->entries[j].bitOffset == destinationBitOffset) destination = j;
  if (destination == 0) return ECAT_S_OK;
  // The source and at least two destinations: with three entries, two remain and the connection
  // lives on.
  if (c->count > 2) {
    if (!remove_at(c->entries, c->count, destination)) return ECAT_E_OUTOFMEMORY;
    --c->count;
    return ECAT_S_OK;
  }
  // Kept aside because remove_at frees the array that holds `c`, after which the entries could no
  // longer be reached through it.
  tagEcatS2SEntry* entries = c->entries;
  const uint16_t n = master->s2sConnectionCount;
  // The count drops first: the cycle's unlocked look at it never sees more
  // connections than the array holds.
  if (n == 1) publish_count(master, 0);
  if (!remove_at(master->s2sConnections, n, index)) {
    publish_count(master, n);
    return ECAT_E_OUTOFMEMORY;
  }
  // Freed only after the removal succeeded; on failure the connection stays in the list and still
  // uses them.
  EcatFree(entries);
  publish_count(master, static_cast<uint16_t>(n - 1));
  if (n == 1) clear_cycle_state(master);
  return ECAT_S_OK;
}

// The cyclic step: reads each source from the input image into the shared buffer and writes it to
// all its destinations. Where destinations overlap, the later one wins. A connection that cannot
// be copied is skipped without stopping the others.
RAVN_EXPORT EcatResult EcatS2SMapInputsToOutputs(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_S_OK;
  // A cycle without connections ends here and takes no lock.
  if (std::atomic_ref<uint16_t>(master->s2sConnectionCount).load(std::memory_order_acquire) == 0) return ECAT_S_OK;
  CopyLock lock(master);
  tagEcatProcessImage& image = master->processImage;
  uint8_t* buffer = master->s2sCopyBuffer;
  if (image.lock == nullptr || buffer == nullptr) return ECAT_S_OK;
  // The copy lock is taken before the image lock. Code that needs both must keep this order, or
  // two threads can block each other.
  ravn::pi::ImageLock imageLock(&image);
  // Lives until the function returns and is destroyed before the image lock, so it spans all the
  // writes.
  ravn::pi::OutputImageWrite change(&image);
  const uint64_t bufferBits = uint64_t{master->s2sCopyBufferSize} * 8u;
  for (uint16_t i = 0; i < master->s2sConnectionCount; ++i) {
    const tagEcatS2SConnection& c = master->s2sConnections[i];
    if (c.count == 0) continue;
    const tagEcatS2SEntry& source = c.entries[0];
    // The bounds are checked again here: the images may have been made anew.
    if (source.bitSize > bufferBits || !inside(source.bitOffset, source.bitSize, image.inputSize)) continue;
    if (EcatMasterGetData(image.inputCycle, buffer, source.bitSize, source.bitOffset) != ECAT_S_OK) continue;
    for (uint16_t j = 1; j < c.count; ++j) {
      const tagEcatS2SEntry& d = c.entries[j];
      // A destination has a size of its own, which for mapped variables need not equal the
      // source's, so it gets its own check against the buffer.
      if (d.bitSize > bufferBits || !inside(d.bitOffset, d.bitSize, image.outputSize)) continue;
      // Both output images get the value; writing only one would leave them with different
      // contents for these bits.
      EcatMasterSetData(image.outputUser, buffer, d.bitSize, d.bitOffset);
      EcatMasterSetData(image.outputCycle, buffer, d.bitSize, d.bitOffset);
    }
  }
  return ECAT_S_OK;
}

// Copies nothing, but reports each source and destination pair to the callback. The copy lock is
// held meanwhile, so the callback must not call functions that take it. The entries pointer is the
// live array and is valid only during the call.
RAVN_EXPORT EcatResult EcatS2SMapInputsToOutputsCheck(tagEcatMaster* master, void* context,
                                                      EcatS2SCheckCallback function) {
  if (master == nullptr || function == nullptr) return ECAT_E_INVALIDPOINTER;
  CopyLock lock(master);
  for (uint16_t i = 0; i < master->s2sConnectionCount; ++i) {
    const tagEcatS2SConnection& c = master->s2sConnections[i];
    for (uint16_t j = 1; j < c.count; ++j)
      function(context, c.entries[0].bitOffset, c.entries[j].bitOffset, c.entries[j].bitSize, c.entries);
  }
  return ECAT_S_OK;
}

// With no array or a zero count it returns the number of connections, so a caller can size its
// array first. Otherwise it fills at most `count` values: room for 2 of 5 connections gives the
// first 2 and sets the count to 2.
RAVN_EXPORT EcatResult EcatS2SGetS2SConnectedInputs(tagEcatMaster* master, uint16_t* sources, uint16_t* count) {
  if (master == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  CopyLock lock(master);
  const uint16_t n = master->s2sConnectionCount;
  if (sources == nullptr || *count == 0 || n == 0) {
    *count = n;
    return ECAT_S_OK;
  }
  const uint16_t copied = std::min(*count, n);
  for (uint16_t i = 0; i < copied; ++i)
    sources[i] = static_cast<uint16_t>(master->s2sConnections[i].entries[0].bitOffset);
  *count = copied;
  return ECAT_S_OK;
}

// Searches by offset alone, unlike find_connection, so the first connection with this source
// offset is reported whatever its size. An unknown source gives a count of 0 and no error.
RAVN_EXPORT EcatResult EcatS2SGetS2SConnectedOutputs(tagEcatMaster* master, uint16_t sourceBitOffset,
                                                     uint16_t* destinations, uint16_t* count) {
  if (master == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  CopyLock lock(master);
  const tagEcatS2SConnection* found = nullptr;
  for (uint16_t i = 0; i < master->s2sConnectionCount && found == nullptr; ++i) {
    const tagEcatS2SConnection& c = master->s2sConnections[i];
    if (c.count > 0 && c.entries[0].bitOffset == sourceBitOffset) found = &c;
  }
  if (found == nullptr) {
    *count = 0;
    return ECAT_S_OK;
  }
  // The source entry is not a destination, hence one less.
  const auto n = static_cast<uint16_t>(found->count - 1);
  if (destinations == nullptr || *count == 0) {
    *count = n;
    return ECAT_S_OK;
  }
  const uint16_t copied = std::min(*count, n);
  for (uint16_t j = 0; j < copied; ++j) destinations[j] = static_cast<uint16_t>(found->entries[j + 1].bitOffset);
  *count = copied;
  return ECAT_S_OK;
}

// Lists pairs in pages, numbered across all connections. With 2 and 3 destinations the pairs are 0
// to 1 and 2 to 4; first pair 1 and count 3 return the pairs 1, 2 and 3. A count of 0 asks for the
// total, here 5, whatever the first pair is. The lock covers one call only, so the list may change
// between two pages.
RAVN_EXPORT EcatResult EcatS2SGetS2SConnections(tagEcatMaster* master, uint32_t firstPair, uint32_t* sources,
                                                uint32_t* destinations, uint32_t* sizes, uint32_t* count) {
  if (master == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  CopyLock lock(master);
  if (*count == 0) {
    uint32_t pairs = 0;
    for (uint16_t i = 0; i < master->s2sConnectionCount; ++i)
      if (master->s2sConnections[i].count > 0) pairs += master->s2sConnections[i].count - 1u;
    *count = pairs;
    return ECAT_S_OK;
  }
  if (sources == nullptr || destinations == nullptr || sizes == nullptr) return ECAT_E_INVALIDPOINTER;
  // `pair` counts every pair passed over, `copied` only those written; the second is also the
  // index into the caller's arrays.
  uint32_t pair = 0;
  uint32_t copied = 0;
  for (uint16_t i = 0; i < master->s2sConnectionCount && copied < *count; ++i) {
    const tagEcatS2SConnection& c = master->s2sConnections[i];
    for (uint16_t j = 1; j < c.count && copied < *count; ++j, ++pair) {
      if (pair < firstPair) continue;
      sources[copied] = c.entries[0].bitOffset;
      destinations[copied] = c.entries[j].bitOffset;
      sizes[copied] = c.entries[j].bitSize;
      ++copied;
    }
  }
  *count = copied;
  return ECAT_S_OK;
}

}  // extern "C"
