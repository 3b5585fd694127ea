// What the SDO-information answers need of the object-dictionary cache.
// Internal to the library and its tests; everything here runs under
// ECAT_SLAVES_LOCK.
#pragma once

#include <cstdint>

#include "ravn/master/result.h"

typedef struct tagEcatCoE tagEcatCoE;
typedef struct tagEcatSlaveOD tagEcatSlaveOD;

namespace ravn::od {

// Whether an object or entry description request waiting on the engine's
// ring will write into a description of the cache.
bool describing(tagEcatCoE* engine, const tagEcatSlaveOD* od);

// A list answer into the cache: the indexes (count of them, taken over)
// replace the old ones and the descriptions together. 0x803F, the cache
// unchanged and the indexes freed, while a description request on the cache
// is waiting.
EcatResult take_list(tagEcatCoE* engine, tagEcatSlaveOD* od, uint16_t* indexes, uint16_t count);

}  // namespace ravn::od
