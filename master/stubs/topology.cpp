// Stand-ins for the topology line and the hot-connect preparation until the
// topology work replaces this whole file.
#include <cstdlib>

#include "master/master_parts.h"

// Placeholder body: the topology work defines the real record.
struct tagEcatTopologyLine {
  tagEcatMaster* master;
};

extern "C" {

EcatResult EcatTopologyLineCreate(tagEcatMaster* master, tagEcatTopologyLine** line) {
  if (line == nullptr) return ECAT_E_INVALIDPOINTER;
  *line = static_cast<tagEcatTopologyLine*>(calloc(1, sizeof(tagEcatTopologyLine)));
  if (*line == nullptr) return ECAT_E_OUTOFMEMORY;
  (*line)->master = master;
  return ECAT_S_OK;
}

void EcatTopologyLineDestroy(tagEcatTopologyLine* line) { free(line); }

// 2: no hot-connect group to build.
EcatResult EcatHotConnectInitialize(tagEcatMaster* master) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_NO_MORE_ITEMS;
}

}  // extern "C"

// Stand-in for the start's clean-up of the topology line.
extern "C" EcatResult EcatTopologyLineCleanup(tagEcatTopologyLine* /*line*/) { return ECAT_S_OK; }
