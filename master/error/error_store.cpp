// Per-master trace store: a ring of short lines "[thread][sev][seconds s]loc: "
// plus message, filtered by trace mode and severity/location masks. Lines are
// formatted before the lock is taken; only the copy into the ring is locked.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/osal_format.h"

namespace {

// Writers count the level and test the filter without the lock, build the whole line in a buffer
// on their own stack, and enter the critical section just to append it. EcatErrorGetErrorDesc
// removes lines from the other end, so writeIndex, oldestIndex and count describe one queue and
// must change together. EcatErrorCreate has to run first, because the other functions test the
// lock pointer it sets before they touch the ring. EcatErrorDestroy has to run last, with no other
// call in progress, since it frees the ring without taking the lock.
constexpr char kLockName[] = "ECAT_ERROR_LOCK";

// Mode, masks, capacity and the hit counters are touched by writers outside
// the lock (and by the API directly), so the store accesses them atomically.
uint16_t load16(uint16_t& word) { return std::atomic_ref<uint16_t>(word).load(std::memory_order_relaxed); }
void store16(uint16_t& word, uint16_t value) {
  std::atomic_ref<uint16_t>(word).store(value, std::memory_order_relaxed);
}

// A level at or above ECAT_ERROR_LEVEL_COUNT is skipped, which keeps the index inside hitCounters
// and lets callers trace without counting.
void count_level(tagEcatError* store, uint16_t level) {
  if (level < ECAT_ERROR_LEVEL_COUNT)
    std::atomic_ref<uint32_t>(store->hitCounters[level]).fetch_add(1, std::memory_order_relaxed);
}

// One shared bit is enough for each mask: severity 4 passes a mask of 6, since 4 & 6 is 4.
// EcatErrorCreate zeroes the mode and both masks, so a new store drops lines until all three are
// set.
bool passes_filter(tagEcatError* store, uint16_t severity, uint16_t location) {
  return (load16(store->traceMode) & ECAT_TRACE_MODE_ENABLED) != 0 && (severity & load16(store->severityMask)) != 0 &&
         (location & load16(store->locationMask)) != 0;
}

// A counted level gives 1 even when the filter dropped the line. The answer is 0 when the level is
// uncounted and no line was stored.
uint32_t result_rule(bool stored, uint16_t level) { return stored || level < ECAT_ERROR_LEVEL_COUNT ? 1u : 0u; }

// Ties the critical section to a scope so that early returns leave it too. Copying is deleted
// because a second destructor would leave the section twice.
class StoreLock {
 public:
  explicit StoreLock(tagEcatCriticalSection* cs) : cs_(cs) { EcatEnterCriticalSection(cs_); }
  ~StoreLock() { EcatLeaveCriticalSection(cs_); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  tagEcatCriticalSection* cs_;
};

// A line under construction: at most ECAT_ERROR_LINE_MAX characters and
// always terminated, whatever the formatter left behind.
struct Line {
  // The extra byte holds the terminator of a full line. Zero filling makes length() give 0 if the
  // formatter writes nothing.
  char text[ECAT_ERROR_LINE_MAX + 1] = {};
  uint32_t header = 0;  // characters of the header

  uint32_t length() const { return static_cast<uint32_t>(strnlen(text, ECAT_ERROR_LINE_MAX)); }
};

// The time is turned into text first and then inserted as a string: a stamp of 1,500,000,000 ns
// becomes "1.500000".
void format_header(Line& line, uint16_t severity, uint16_t location) {
  char seconds[40];
  std::snprintf(seconds, sizeof seconds, "%.6f", static_cast<double>(EcatTimerNsGetCurTimeStampEx()) * 1e-9);
  // Where pthread_t is wider than 32 bits only its low half is kept, so the number helps to tell
  // threads apart but is not a usable handle.
  const auto thread = static_cast<uint32_t>(pthread_self());
  EcatFormat(line.text, ECAT_ERROR_LINE_MAX, "[%08X][%s][%ss]%s: ", thread, EcatErrorGetSeverityStrById(severity),
             seconds, EcatErrorGetLocationStrById(location));
  line.text[ECAT_ERROR_LINE_MAX] = '\0';
  line.header = line.length();
}

// Zeroing matters: a null text pointer marks a slot without a buffer, and both append_locked and
// free_entries rely on that.
tagEcatErrorEntry* new_entries(uint32_t count) {
  const size_t bytes = size_t{count} * sizeof(tagEcatErrorEntry);
  auto* entries = static_cast<tagEcatErrorEntry*>(EcatMallocEx(static_cast<uint32_t>(bytes)));
  if (entries != nullptr) std::memset(entries, 0, bytes);
  return entries;
}

// The count is the length of the array, not the number of stored lines, because emptied slots keep
// their buffers.
void free_entries(tagEcatErrorEntry* entries, uint32_t count) {
  if (entries == nullptr) return;
  for (uint32_t i = 0; i < count; ++i)
    if (entries[i].text != nullptr) EcatFreeEx(entries[i].text);
  EcatFreeEx(entries);
}

// Appends one line to the ring, overwriting the oldest when full. Caller
// holds the lock. False when memory for the entry is missing: the line drops.
bool append_locked(tagEcatError* store, uint16_t severity, uint16_t location, const char* text, uint32_t length) {
  const uint16_t capacity = store->capacity;
  // Also protects the modulo operations below from dividing by zero.
  if (capacity == 0) return false;
  if (store->count == 0) {
    store->writeIndex = 0;
    store->oldestIndex = 0;
  }
  if (store->entries == nullptr) {
    store->entries = new_entries(capacity);
    if (store->entries == nullptr) return false;
  }
  tagEcatErrorEntry& entry = store->entries[store->writeIndex];
  // A buffer stays with its slot for later lines. If the allocation fails, the return comes before
  // any index moves, so the ring still holds what it held.
  if (entry.text == nullptr) {
    entry.text = static_cast<char*>(EcatMallocEx(ECAT_ERROR_TEXT_SIZE));
    if (entry.text == nullptr) return false;
  }
  if (length > ECAT_ERROR_LINE_MAX) length = ECAT_ERROR_LINE_MAX;
  entry.severity = severity;
  entry.location = location;
  // A reused slot may carry the offset of a line that was read in part; without the reset the
  // start of the new line would be skipped.
  entry.readOffset = 0;
  std::memcpy(entry.text, text, length);
  entry.text[length] = '\0';

  // Equal indices mean empty or full, and count tells which. With capacity 4, count 4 and both
  // indices at 2, the new line has replaced slot 2, so both move to 3 and count stays 4.
  if (store->count != 0 && store->writeIndex == store->oldestIndex)
    store->oldestIndex = static_cast<uint16_t>((store->oldestIndex + 1) % capacity);
  if (store->count < capacity) ++store->count;
  store->writeIndex = static_cast<uint16_t>((store->writeIndex + 1) % capacity);
  return true;
}

}  // namespace

extern "C" {

// Matches single values, so combined bits or an unknown severity give an empty string, never null,
// and the header shows "[]".
const char* EcatErrorGetSeverityStrById(uint16_t severity) {
  switch (severity) {
    case ECAT_TRACE_SEVERITY_TRACE: return "T";
    case ECAT_TRACE_SEVERITY_WARNING: return "W";
    case ECAT_TRACE_SEVERITY_ERROR: return "E";
    default: return "";
  }
}

const char* EcatErrorGetLocationStrById(uint16_t location) {
  switch (location) {
    case ECAT_TRACE_LOCATION_MASTER: return "Master";
    case ECAT_TRACE_LOCATION_SLAVE: return "Slave";
    case ECAT_TRACE_LOCATION_FRAME: return "Frame";
    case ECAT_TRACE_LOCATION_COMMAND: return "Command";
    case ECAT_TRACE_LOCATION_MASTER_THREAD: return "MasterThread";
    case ECAT_TRACE_LOCATION_LOADER: return "Loader";
    case ECAT_TRACE_LOCATION_MAILBOX: return "Mailbox";
    case ECAT_TRACE_LOCATION_COE: return "CoE";
    case ECAT_TRACE_LOCATION_AOE: return "AoE";
    case ECAT_TRACE_LOCATION_SOE: return "SoE";
    default: return "";
  }
}

// Wipes the record without looking at it, so calling this on a live store would lose its ring and
// lock. A missing lock is reported as an error, while missing line memory still gives ECAT_S_OK.
EcatResult EcatErrorCreate(tagEcatError* store) {
  if (store == nullptr) return ECAT_E_INVALIDPOINTER;
  std::memset(store, 0, sizeof(*store));
  store->capacity = ECAT_ERROR_DEFAULT_CAPACITY;
  EcatInitializeCriticalSection(&store->lock, kLockName);
  if (store->lock == nullptr) return ECAT_E_OUTOFMEMORY;
  // Allocated once here so that storing a line allocates nothing; what fails
  // now is allocated on first use.
  store->entries = new_entries(store->capacity);
  if (store->entries != nullptr) {
    for (uint32_t i = 0; i < store->capacity; ++i) {
      store->entries[i].text = static_cast<char*>(EcatMallocEx(ECAT_ERROR_TEXT_SIZE));
      if (store->entries[i].text == nullptr) break;
    }
  }
  return ECAT_S_OK;
}

// Keeps the buffers, the capacity, the filter and the hit counters. Old text stays in memory but
// is out of reach once count is 0.
void EcatErrorClear(tagEcatError* store) {
  if (store == nullptr || store->lock == nullptr) return;
  StoreLock guard(store->lock);
  if (store->entries != nullptr) {
    for (uint32_t i = 0; i < store->capacity; ++i) {
      store->entries[i].severity = 0;
      store->entries[i].location = 0;
      store->entries[i].readOffset = 0;
    }
  }
  store->writeIndex = 0;
  store->oldestIndex = 0;
  store->count = 0;
}

void EcatErrorDestroy(tagEcatError* store) {
  if (store == nullptr) return;
  // Needs the capacity that belongs to this array. Nulling entries and lock afterwards makes a
  // second call do nothing harmful.
  free_entries(store->entries, store->capacity);
  store->entries = nullptr;
  store->count = 0;
  store->writeIndex = 0;
  store->oldestIndex = 0;
  if (store->lock != nullptr) EcatDeleteCriticalSection(store->lock);
  store->lock = nullptr;
}

EcatResult EcatErrorSetTraceMode(tagEcatError* store, uint16_t mode, uint32_t* check) {
  if (store == nullptr || check == nullptr) return ECAT_E_INVALIDPOINTER;
  store16(store->traceMode, mode);
  return ECAT_S_OK;
}

EcatResult EcatErrorSetMaxTraceCount(tagEcatError* store, uint16_t capacity) {
  if (store == nullptr || capacity == 0) return ECAT_E_INVALIDARG;
  if (load16(store->capacity) == capacity) return ECAT_S_OK;
  if (store->lock == nullptr) return ECAT_E_FAIL;
  // Allocated before the lock is taken, so a failure leaves the old ring as it was and writers do
  // not wait for it.
  tagEcatErrorEntry* fresh = new_entries(capacity);
  if (fresh == nullptr) return ECAT_E_OUTOFMEMORY;

  StoreLock guard(store->lock);
  // Read again under the lock, since another resize may have finished after the check above.
  const uint32_t old = store->capacity;
  const uint32_t kept = store->count < capacity ? store->count : capacity;
  if (kept != 0 && store->entries != nullptr) {
    // The newest `kept` lines, oldest first; their buffers move, not copy.
    const uint32_t first = (store->oldestIndex + (store->count - kept)) % old;
    // Shrinking a full ring of 4 with oldestIndex 2 to 3 lines gives first = (2 + 1) % 4 = 3, so
    // slots 3, 0 and 1 become 0, 1 and 2.
    for (uint32_t i = 0; i < kept; ++i) {
      tagEcatErrorEntry& from = store->entries[(first + i) % old];
      fresh[i] = from;
      // The buffer now belongs to the new array; left here, free_entries below would free it.
      from.text = nullptr;
    }
  }
  free_entries(store->entries, old);
  store->entries = fresh;
  store->count = static_cast<uint16_t>(kept);
  store->oldestIndex = 0;
  // A full new ring wraps to 0 and so equals oldestIndex, the state append_locked takes for full.
  store->writeIndex = static_cast<uint16_t>(kept % capacity);
  store16(store->capacity, capacity);
  return ECAT_S_OK;
}

uint32_t EcatErrorSetError(tagEcatError* store, uint16_t severity, uint16_t location, uint16_t level,
                           const char* format, va_list args) {
  if (store == nullptr) return 0;
  count_level(store, level);
  if (!passes_filter(store, severity, location)) return result_rule(false, level);

  Line line;
  format_header(line, severity, location);
  // With a null format or a header outside this range, the line is stored with its header alone.
  if (line.header >= 1 && line.header <= 235 && format != nullptr) {
    va_list copy;
    // Formatting consumes the copy, so the caller's args can still be used afterwards.
    va_copy(copy, args);
    EcatFormatVA(line.text + line.header, ECAT_ERROR_LINE_MAX - line.header, format, copy);
    va_end(copy);
  }
  line.text[ECAT_ERROR_LINE_MAX] = '\0';

  bool stored = false;
  if (store->lock != nullptr) {
    StoreLock guard(store->lock);
    stored = append_locked(store, severity, location, line.text, line.length());
  }
  return result_rule(stored, level);
}

uint8_t EcatMasterSetErrorEx(tagEcatError* store, uint16_t severity, uint16_t location, uint16_t level,
                             const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint32_t rc = EcatErrorSetError(store, severity, location, level, format, args);
  va_end(args);
  return static_cast<uint8_t>(rc & 0xFFu);
}

// Only the first piece carries the header. If the piece limit were 200, a 30-character header and
// 500 characters of text would give pieces with 170, 200 and 130 characters of text.
uint32_t EcatErrorSetErrorSplit(tagEcatError* store, uint16_t severity, uint16_t location, uint16_t level,
                                const char* text, uint32_t length) {
  if (store == nullptr) return 0;
  count_level(store, level);
  if (!passes_filter(store, severity, location)) return result_rule(false, level);

  Line first;
  format_header(first, severity, location);
  // The text may be shorter than claimed; never read past its terminator.
  const uint32_t textLength = text == nullptr ? 0 : static_cast<uint32_t>(strnlen(text, length));
  // The comparison keeps the unsigned subtraction from wrapping when the header alone fills a
  // piece.
  const uint32_t room = first.header < ECAT_ERROR_SPLIT_PIECE_MAX ? ECAT_ERROR_SPLIT_PIECE_MAX - first.header : 0;
  uint32_t used = textLength < room ? textLength : room;
  std::memcpy(first.text + first.header, text == nullptr ? "" : text, used);
  first.text[first.header + used] = '\0';

  if (store->lock == nullptr) return result_rule(false, level);
  // One lock for all pieces keeps them together in the ring.
  StoreLock guard(store->lock);
  // The result depends on this first piece; a later failure just cuts the text short. A text with
  // more pieces than the ring has slots overwrites its own beginning.
  const bool stored = append_locked(store, severity, location, first.text, first.header + used);
  while (stored && used < textLength) {
    const uint32_t piece =
        textLength - used < ECAT_ERROR_SPLIT_PIECE_MAX ? textLength - used : ECAT_ERROR_SPLIT_PIECE_MAX;
    if (!append_locked(store, severity, location, text + used, piece)) break;
    used += piece;
  }
  return result_rule(stored, level);
}

EcatResult EcatErrorGetErrorDesc(tagEcatError* store, uint16_t* severity, uint16_t* location, char* buffer,
                                 uint32_t bufferLength, uint32_t* length) {
  if (store == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (store->lock == nullptr) return ECAT_S_NO_MORE_ITEMS;
  StoreLock guard(store->lock);
  if (store->count == 0 || store->entries == nullptr) return ECAT_S_NO_MORE_ITEMS;

  tagEcatErrorEntry& entry = store->entries[store->oldestIndex];
  if (severity != nullptr) *severity = entry.severity;
  if (location != nullptr) *location = entry.location;
  const char* rest = entry.text + entry.readOffset;
  const auto restLength = static_cast<uint32_t>(strnlen(rest, ECAT_ERROR_TEXT_SIZE - entry.readOffset));
  *length = restLength;
  // A line leaves the ring once its remainder fits. With 100 characters and a buffer of 60, the
  // first call reports 100 and copies 60, and the second reports 40, copies them and removes the
  // line. No terminator is written, so callers must go by the length.
  if (restLength <= bufferLength) {
    std::memcpy(buffer, rest, restLength);
    --store->count;
    store->oldestIndex = static_cast<uint16_t>((store->oldestIndex + 1) % store->capacity);
  } else {
    std::memcpy(buffer, rest, bufferLength);
    entry.readOffset = static_cast<uint16_t>(entry.readOffset + bufferLength);
  }
  return ECAT_S_OK;
}

}  // extern "C"
