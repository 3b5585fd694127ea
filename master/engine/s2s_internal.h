// What the master record uses of the slave-to-slave copy beyond its exports.
#pragma once

#include "ravn/master/master.h"

namespace ravn {

// Frees the connections, the copy-info items and the copy buffer (clearing
// the configuration).
void s2s_free(tagEcatMaster* master);

}  // namespace ravn
