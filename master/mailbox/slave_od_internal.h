// What the SDO-information answers and the cache's readers need of the
// object-dictionary cache. Internal to the library and its tests; unless
// said otherwise, everything here runs under ECAT_SLAVES_LOCK.
#pragma once

#include <cstdint>

#include "ravn/master/result.h"

typedef struct tagEcatCoE tagEcatCoE;
typedef struct tagEcatSlaveOD tagEcatSlaveOD;
typedef struct tagEcatSlaveODesc tagEcatSlaveODesc;
typedef struct tagEcatSlaveOEntryDesc tagEcatSlaveOEntryDesc;

namespace ravn::od {

// Held while a cache's indexes, descriptions or entries change and while a
// cache is destroyed (besides ECAT_SLAVES_LOCK where the engine runs). A
// reader that holds neither the slaves lock nor the master's, such as a
// blocking call after its wait, reads under it alone, and first checks that
// its cache still lives. No other lock is taken while it is held.
class CacheLock {
 public:
  CacheLock();
  ~CacheLock();
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
};

// With CacheLock held: whether od is a cache not yet destroyed.
bool live(const tagEcatSlaveOD* od);
// With CacheLock held, of a live cache: the description of an index (NULL
// when none), and whether an entry is one of a description's.
tagEcatSlaveODesc* description_of(const tagEcatSlaveOD* od, uint16_t index);
bool holds(const tagEcatSlaveODesc* description, const tagEcatSlaveOEntryDesc* entry);

// Ends every request waiting on the engine's ring that would write into the
// cache: taken off the ring, its caller told 0x8015. Then the cache may go.
// Under ECAT_SLAVES_LOCK, or once the mailbox task has ended.
void end_waiting(tagEcatCoE* engine, const tagEcatSlaveOD* od);

// Whether an object or entry description request waiting on the engine's
// ring will write into a description of the cache.
bool describing(tagEcatCoE* engine, const tagEcatSlaveOD* od);

// A list answer into the cache: the indexes (count of them, taken over)
// replace the old ones and the descriptions together. 0x803F, the cache
// unchanged and the indexes freed, while a description request on the cache
// is waiting.
EcatResult take_list(tagEcatCoE* engine, tagEcatSlaveOD* od, uint16_t* indexes, uint16_t count);

}  // namespace ravn::od
