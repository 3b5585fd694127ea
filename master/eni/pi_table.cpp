// The process-image variable table: djb2-hashed names in 10000 buckets; the
// table order is bucket order, then insertion order within a bucket.
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "master/master_parts.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/pi_table.h"
#include "ravn/master/process_image.h"

namespace {
// Types of this unit alone: the map's instantiations then stay out of the
// library's exports, which std types alone would not.
struct PositionHash {
  // Multiplying by an odd constant maps distinct keys to distinct words and spreads their regular
  // low bits, which matters because std::hash may return an integer unchanged.
  size_t operator()(uint64_t v) const { return std::hash<uint64_t>{}(v * 0x9E3779B97F4A7C15ull); }
};
// Not sorted: a variable that changes its position is appended at the end of its new list, so a
// reader has to search for the least value.
struct Places {
  std::vector<uint64_t> at;
};
}  // namespace

// Where the entries with one (direction, bit offset, bit size) stand: packed
// (bucket << 32 | place in the bucket), the least of them first in table order.
struct tagEcatPiPositions {
  // Offset and direction in one word, the size folded in: a near miss only
  // costs a compare of the stored keys.
  std::unordered_map<uint64_t, Places, PositionHash> at;
};

namespace {

// Input for one map lookup, not a unique identity: only the low bit of direction goes in, and the
// top bit of bitSize lands on the lowest bit of the offset. Offset 16, size 8, direction 1 give
// 0x0000001000000011.
uint64_t position_key(uint8_t direction, uint32_t bitOffset, uint32_t bitSize) {
  return (uint64_t{bitOffset} << 32) ^ (uint64_t{bitSize} << 1) ^ (direction & 1u);
}

// With the bucket in the high word, comparing two packed values as numbers compares them in table
// order: bucket 3, place 2 is 0x300000002 and sorts before anything in bucket 4.
uint64_t packed(uint32_t bucket, uint32_t place) { return (uint64_t{bucket} << 32) | place; }

// Drops the index for good when it cannot follow a change: the walk answers instead.
void drop_positions(tagEcatPiTable* table) {
  // Deleting a null pointer does nothing, so this also serves a table whose index could not be
  // allocated or was dropped before.
  delete table->positions;
  table->positions = nullptr;
}

// An index that lacks an entry would make EcatPiCheckVariableExists miss it, so running out of
// memory here discards the whole index instead of skipping one place. The exception stops here and
// does not reach the extern "C" callers.
void add_position(tagEcatPiTable* table, const tagEcatPiVarKey* key, uint64_t where) {
  if (table->positions == nullptr) return;
  try {
    // emplace, not operator[]: that one would export std::piecewise_construct.
    auto placed = table->positions->at.emplace(position_key(key->direction, key->bitOffset, key->bitSize), Places{});
    // emplace leaves an existing list as it was, so entries that share a key collect in one
    // vector.
    placed.first->second.at.push_back(where);
  } catch (const std::bad_alloc&) {
    drop_positions(table);
  }
}

// Finds the list from the values the key holds now, so it has to run before set_key overwrites
// them.
void remove_position(tagEcatPiTable* table, const tagEcatPiVarKey* key, uint64_t where) {
  if (table->positions == nullptr) return;
  const auto it = table->positions->at.find(position_key(key->direction, key->bitOffset, key->bitSize));
  if (it == table->positions->at.end()) return;
  std::vector<uint64_t>& places = it->second.at;
  places.erase(std::remove(places.begin(), places.end(), where), places.end());
  // A list that ran empty goes too, otherwise repeated position changes would leave dead keys in
  // the map.
  if (places.empty()) table->positions->at.erase(it);
}

// Reads the bytes as unsigned so that characters above 0x7F hash alike whether or not char is
// signed. The sum wraps at 32 bits. For "a": 5381 * 33 + 97 = 177670, which is bucket 7670 of
// 10000.
uint32_t djb2(const char* name) {
  uint32_t h = 5381;
  for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) h = h * 33u + *p;
  return h;
}

// The result depends on bucketCount, so that number may change only while the table holds no
// entries.
tagEcatPiBucket& bucket_of(tagEcatPiTable* table, const char* name) {
  return table->buckets[djb2(name) % table->bucketCount];
}

// The test that find, walk and the position lookup apply before they touch name or key.
bool usable(const tagEcatPiEntry& entry) { return entry.name != nullptr && entry.key != nullptr; }

// Hashes and compares the caller's text itself: lookups share no buffer, so
// two API threads may look up at once.
tagEcatPiEntry* find(tagEcatPiTable* table, const char* name) {
  // The result points into the bucket's entry array, which the next insertion into that bucket may
  // move; keep entry->key rather than the entry itself.
  tagEcatPiBucket& bucket = bucket_of(table, name);
  for (uint32_t i = 0; i < bucket.count; ++i)
    if (usable(bucket.entries[i]) && std::strcmp(bucket.entries[i].name, name) == 0) return &bucket.entries[i];
  return nullptr;
}

// The entry must stand in the bucket its own name hashes to, because the place is the distance
// from the start of that bucket's array.
uint64_t place_of(tagEcatPiTable* table, const tagEcatPiEntry* entry) {
  const uint32_t bucket = djb2(entry->name) % table->bucketCount;
  return packed(bucket, static_cast<uint32_t>(entry - table->buckets[bucket].entries));
}

// Calls visit(entry) in table order until it answers true; that entry or NULL.
template <class Visit>
tagEcatPiEntry* walk(tagEcatPiTable* table, Visit visit) {
  for (uint32_t b = 0; b < table->bucketCount; ++b) {
    tagEcatPiBucket& bucket = table->buckets[b];
    for (uint32_t i = 0; i < bucket.count; ++i)
      if (usable(bucket.entries[i]) && visit(bucket.entries[i])) return &bucket.entries[i];
  }
  return nullptr;
}

// Counts the usable entries from the start of the table, so the cost grows with the index, and an
// index stays valid only until a variable is added in front of it.
tagEcatPiEntry* entry_at(tagEcatPiTable* table, uint32_t index) {
  uint32_t position = 0;
  // Compares before incrementing: index 0 stops at the first usable entry, index 2 at the third.
  return walk(table, [&](const tagEcatPiEntry&) { return position++ == index; });
}

// Frees the names, keys and entry arrays but keeps the bucket array. The position index is left
// alone, so the caller has to drop or clear it as well. Key pointers and handles given out earlier
// dangle afterwards.
void empty_buckets(tagEcatPiTable* table) {
  for (uint32_t b = 0; b < table->bucketCount; ++b) {
    tagEcatPiBucket& bucket = table->buckets[b];
    for (uint32_t i = 0; i < bucket.count; ++i) {
      EcatFree(bucket.entries[i].name);
      EcatFree(bucket.entries[i].key);
    }
    EcatFree(bucket.entries);
    // Back to a null array with count 0, the state from which EcatPiAddVariable grows a bucket.
    bucket = tagEcatPiBucket{};
  }
}

// Zeroed memory is a valid set of empty buckets. The braces around sizeof make the compiler reject
// a bucket size that does not fit 32 bits.
tagEcatPiBucket* new_buckets() {
  const uint32_t bytes = ECAT_PI_BUCKET_COUNT * uint32_t{sizeof(tagEcatPiBucket)};
  auto* buckets = static_cast<tagEcatPiBucket*>(EcatMalloc(bytes));
  if (buckets != nullptr) std::memset(buckets, 0, bytes);
  return buckets;
}

void set_key(tagEcatPiVarKey* key, uint8_t direction, const tagEcatVariable* variable) {
  // Clears padding too: EcatPiGetVariableName compares whole keys with memcmp, and stray bytes
  // would make equal keys differ.
  std::memset(key, 0, sizeof(*key));
  key->direction = direction;
  key->dataType = variable->dataType;
  key->bitSize = variable->bitSize;
  key->bitOffset = variable->bitOffset;
}

// Copies at most size - 1 characters and a terminator; 0x8027 when cut.
EcatResult copy_name(const char* name, char* buffer, uint32_t size) {
  // A caller that wants only the key passes no buffer, which counts as success.
  if (buffer == nullptr || size == 0) return ECAT_S_OK;
  const size_t length = std::strlen(name);
  // With size 4, "Motor" (5 characters) is cut to "Mot" plus the terminator. A name of exactly 4
  // characters is cut as well, since the terminator needs a place.
  const size_t copied = length < size ? length : size - 1;
  std::memcpy(buffer, name, copied);
  buffer[copied] = '\0';
  return copied < length ? ECAT_E_BUFFER_SIZE : ECAT_S_OK;
}

// The key is stored before the name is copied, so ECAT_E_BUFFER_SIZE still comes with a valid key;
// the other errors leave it null.
EcatResult by_index(tagEcatPiTable* table, uint32_t index, tagEcatPiVarKey** key, char* name, uint32_t size) {
  if (key == nullptr) return ECAT_E_INVALIDPOINTER;
  *key = nullptr;
  if (table == nullptr) return ECAT_E_DRIVER_INIT;
  tagEcatPiEntry* entry = entry_at(table, index);
  if (entry == nullptr) return ECAT_E_SLAVE_PI_REGION;
  *key = entry->key;
  return copy_name(entry->name, name, size);
}

}  // namespace

extern "C" {

RAVN_EXPORT tagEcatPiTable* EcatPiCreate(void) {
  auto* table = static_cast<tagEcatPiTable*>(EcatMalloc(sizeof(tagEcatPiTable)));
  if (table == nullptr) return nullptr;
  table->bucketCount = ECAT_PI_BUCKET_COUNT;
  table->buckets = new_buckets();
  // The index is optional: if this allocation fails, positions stays null and lookups by position
  // walk the table. Only missing buckets make creation fail.
  table->positions = new (std::nothrow) tagEcatPiPositions;
  if (table->buckets != nullptr) return table;
  drop_positions(table);
  EcatFree(table);
  return nullptr;
}

// Ends the life of every key pointer and handle taken from this table, since they point at the
// keys freed here.
RAVN_EXPORT EcatResult EcatPiDestroy(tagEcatPiTable* table) {
  if (table == nullptr) return ECAT_E_INVALIDPOINTER;
  drop_positions(table);
  empty_buckets(table);
  EcatFree(table->buckets);
  EcatFree(table);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatPiHookClean(tagEcatPiTable* table) {
  if (table == nullptr) return ECAT_E_INVALIDPOINTER;
  // Fresh buckets first: without memory the old ones are emptied in place,
  // so the table stays usable (and empty).
  tagEcatPiBucket* fresh = new_buckets();
  empty_buckets(table);
  // The stored places refer to the arrays just freed. An index dropped earlier is not rebuilt
  // here, so such a table goes on walking.
  if (table->positions != nullptr) table->positions->at.clear();
  if (fresh == nullptr) return ECAT_E_OUTOFMEMORY;
  EcatFree(table->buckets);
  table->buckets = fresh;
  table->bucketCount = ECAT_PI_BUCKET_COUNT;
  return ECAT_S_OK;
}

// A known name keeps its entry and its key memory, so handles already given out stay valid and
// show the new values. A new name goes to the end of its bucket, which leaves the places of the
// others unchanged.
RAVN_EXPORT EcatResult EcatPiAddVariable(tagEcatPiTable* table, uint8_t direction, const tagEcatVariable* variable) {
  if (table == nullptr || variable == nullptr) return ECAT_E_INVALIDPOINTER;
  if (variable->name == nullptr) return ECAT_E_CONFIG_VERIFY;
  if (tagEcatPiEntry* known = find(table, variable->name)) {
    const uint64_t where = place_of(table, known);
    // The order matters: take the place out under the old values, rewrite the key, then enter the
    // same place under the new ones.
    remove_position(table, known->key, where);
    set_key(known->key, direction, variable);
    add_position(table, known->key, where);
    return ECAT_S_OK;
  }
  const size_t length = std::strlen(variable->name) + 1;
  if (length > UINT32_MAX) return ECAT_E_OUTOFMEMORY;
  auto* name = static_cast<char*>(EcatMalloc(static_cast<uint32_t>(length)));
  if (name == nullptr) return ECAT_E_OUTOFMEMORY;
  std::memcpy(name, variable->name, length);
  // The key has its own allocation because handles point at it; they survive when the entry array
  // moves as the bucket grows.
  auto* key = static_cast<tagEcatPiVarKey*>(EcatMalloc(sizeof(tagEcatPiVarKey)));
  tagEcatPiBucket& bucket = bucket_of(table, name);
  const uint64_t bytes = (uint64_t{bucket.count} + 1) * sizeof(tagEcatPiEntry);
  // One entry more than now, for each insertion. The bucket is not modified until both allocations
  // have succeeded.
  auto* entries = key == nullptr || bytes > UINT32_MAX
                      ? nullptr
                      : static_cast<tagEcatPiEntry*>(EcatRealloc(bucket.entries, static_cast<uint32_t>(bytes)));
  if (entries == nullptr) {
    EcatFree(key);
    EcatFree(name);
    return ECAT_E_FAIL;
  }
  set_key(key, direction, variable);
  bucket.entries = entries;
  bucket.entries[bucket.count] = tagEcatPiEntry{name, key};
  // count is still the index of the new entry here, so this has to come before the increment.
  add_position(table, key, packed(static_cast<uint32_t>(&bucket - table->buckets), bucket.count));
  ++bucket.count;
  return ECAT_S_OK;
}

// The key returned belongs to the table and must not be freed by the caller. A null table or name
// gets the same answer as an unknown name.
RAVN_EXPORT EcatResult EcatPiGetVariable(tagEcatPiTable* table, const char* name, tagEcatPiVarKey** key) {
  if (key == nullptr) return ECAT_E_INVALIDPOINTER;
  *key = nullptr;
  if (table == nullptr || name == nullptr) return ECAT_E_OD_NO_OBJECT;
  tagEcatPiEntry* entry = find(table, name);
  if (entry == nullptr) return ECAT_E_OD_NO_OBJECT;
  *key = entry->key;
  return ECAT_S_OK;
}

// A handle is the key pointer itself; on failure key is still null and so is the handle.
RAVN_EXPORT EcatResult EcatPiGetVariableHandle(tagEcatPiTable* table, const char* name, void** handle) {
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatPiVarKey* key = nullptr;
  const EcatResult r = EcatPiGetVariable(table, name, &key);
  *handle = key;
  return r;
}

RAVN_EXPORT EcatResult EcatPiGetVariableById(tagEcatPiTable* table, uint32_t index, tagEcatPiVarKey** key,
                                             char* name, uint32_t size) {
  return by_index(table, index, key, name, size);
}

RAVN_EXPORT EcatResult EcatPiGetVariableHandleById(tagEcatPiTable* table, uint32_t index, void** handle,
                                                   char* name, uint32_t size) {
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatPiVarKey* key = nullptr;
  const EcatResult r = by_index(table, index, &key, name, size);
  *handle = key;
  return r;
}

RAVN_EXPORT EcatResult EcatPiCheckVariableExists(tagEcatPiTable* table, uint8_t direction, uint32_t bitOffset,
                                                 uint32_t bitSize, tagEcatPiVarKey** key) {
  if (key == nullptr) return ECAT_E_INVALIDPOINTER;
  *key = nullptr;
  if (table == nullptr) return ECAT_E_DRIVER_INIT;
  // Compares the full direction byte and both numbers, which settles the collisions position_key
  // allows.
  const auto matches = [&](const tagEcatPiEntry& e) {
    return e.key->direction == direction && e.key->bitOffset == bitOffset && e.key->bitSize == bitSize;
  };
  tagEcatPiEntry* entry = nullptr;
  if (table->positions != nullptr) {
    const auto it = table->positions->at.find(position_key(direction, bitOffset, bitSize));
    // UINT64_MAX stands for nothing found; a real place stays below it because the bucket number
    // is less than bucketCount.
    uint64_t first = UINT64_MAX;
    if (it != table->positions->at.end()) {
      for (const uint64_t where : it->second.at) {
        const tagEcatPiEntry& e = table->buckets[where >> 32].entries[static_cast<uint32_t>(where)];
        // Keeps the least matching place, so the index answers as the walk would: of bucket 5
        // place 0 and bucket 2 place 1, the latter wins.
        if (where < first && usable(e) && matches(e)) first = where;
      }
    }
    if (first != UINT64_MAX) entry = &table->buckets[first >> 32].entries[static_cast<uint32_t>(first)];
  } else {
    entry = walk(table, matches);
  }
  if (entry == nullptr) return ECAT_E_FAIL;
  *key = entry->key;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatPiGetVariablesCount(tagEcatPiTable* table, uint32_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  *count = 0;
  if (table == nullptr) return ECAT_S_OK;
  for (uint32_t b = 0; b < table->bucketCount; ++b) *count += table->buckets[b].count;
  return ECAT_S_OK;
}

// Finds the key by content, not by address, so a caller's copy works too. If several variables
// have identical keys, the first in table order gives its name.
RAVN_EXPORT EcatResult EcatPiGetVariableName(tagEcatPiTable* table, const tagEcatPiVarKey* key, char* name,
                                             uint32_t* length) {
  if (table == nullptr) return ECAT_E_DRIVER_INIT;
  if (key == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatPiEntry* entry =
      walk(table, [&](const tagEcatPiEntry& e) { return std::memcmp(e.key, key, sizeof(tagEcatPiVarKey)) == 0; });
  if (entry == nullptr) return ECAT_E_INVALIDARG;
  const size_t needed = std::strlen(entry->name) + 1;
  // length is capacity on entry and required size on return, terminator included. "Temp" needs 5:
  // with room 4 nothing is copied, length becomes 5 and the result is ECAT_E_BUFFER_SIZE.
  const uint32_t room = *length;
  *length = static_cast<uint32_t>(needed);
  if (name == nullptr) return ECAT_S_OK;
  if (room < needed) return ECAT_E_BUFFER_SIZE;
  std::memcpy(name, entry->name, needed);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatPiVariableGetInfo(void* handle, tagEcatPiVarKey** key) {
  if (key == nullptr) return ECAT_E_INVALIDPOINTER;
  *key = static_cast<tagEcatPiVarKey*>(handle);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatPiVariableList(tagEcatPiTable* table, void** handles, uint32_t* count,
                                          const uint16_t* slaveAddress, const uint16_t* objectIndex,
                                          const uint8_t* subIndex, uint32_t flags) {
  if (table == nullptr) return ECAT_E_DRIVER_INIT;
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  // Without an array the incoming count is ignored and the call only counts.
  const uint32_t room = handles != nullptr ? *count : 0;
  uint32_t directions = flags & (ECAT_PI_LIST_INPUTS | ECAT_PI_LIST_OUTPUTS);
  if (directions == 0) directions = ECAT_PI_LIST_INPUTS | ECAT_PI_LIST_OUTPUTS;
  uint32_t ownership = flags & (ECAT_PI_LIST_SLAVE_PDO | ECAT_PI_LIST_OTHERS);
  if (ownership == 0) ownership = ECAT_PI_LIST_SLAVE_PDO | ECAT_PI_LIST_OTHERS;
  uint32_t matches = 0;
  // Fixed address 0 is no slave: it owns no PDO entry.
  if (!(slaveAddress != nullptr && *slaveAddress == 0 && (flags & ECAT_PI_LIST_SLAVE_PDO))) {
    walk(table, [&](const tagEcatPiEntry& e) {
      // Each filter excludes the opposite direction instead of requiring its own, so a direction
      // value that is neither input nor output passes both.
      const bool kept = ((directions & ECAT_PI_LIST_INPUTS) && e.key->direction != ECAT_PI_DIR_OUTPUT) ||
                        ((directions & ECAT_PI_LIST_OUTPUTS) && e.key->direction != ECAT_PI_DIR_INPUT);
      if (!kept) return false;
      if (EcatSlaveFilterPiVarHandle(e.key, slaveAddress, objectIndex, subIndex, ownership) != ECAT_S_OK)
        return false;
      // Counting goes on when the array is full: with room for 2 and 5 matches, two handles are
      // stored, count becomes 5 and the result is ECAT_E_BUFFER_SIZE. Returning false keeps the
      // walk going to the end.
      if (matches < room) handles[matches] = e.key;
      ++matches;
      return false;
    });
  }
  *count = matches;
  return handles != nullptr && matches > room ? ECAT_E_BUFFER_SIZE : ECAT_S_OK;
}

}  // extern "C"
