// Stand-ins for the topology line and the hot-connect preparation until the
// topology work replaces this whole file.
#include <cstdlib>

#include "master/master_parts.h"
#include "master/worker_internal.h"
#include "ravn/master/command.h"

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

// A hot-connect group that keeps its identify commands and frees them with
// itself.
struct tagEcatHotConnectGroup {
  uint16_t memberCount;
  tagEcatCommand** commands;
  uint32_t commandCount;
};

extern "C" {

tagEcatHotConnectGroup* EcatSlaveHotConnectGroupCreate(void) {
  return static_cast<tagEcatHotConnectGroup*>(calloc(1, sizeof(tagEcatHotConnectGroup)));
}

EcatResult EcatSlaveHotConnectGroupSetMembersCnt(tagEcatHotConnectGroup* group, uint16_t count) {
  if (group == nullptr) return ECAT_E_INVALIDPOINTER;
  group->memberCount = count;
  return ECAT_S_OK;
}

EcatResult EcatSlaveHotConnectGroupAddIdentifyCmd(tagEcatHotConnectGroup* group, tagEcatCommand* command) {
  if (group == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  auto** grown =
      static_cast<tagEcatCommand**>(realloc(group->commands, (group->commandCount + 1) * sizeof(tagEcatCommand*)));
  if (grown == nullptr) return ECAT_E_OUTOFMEMORY;
  group->commands = grown;
  group->commands[group->commandCount++] = command;
  return ECAT_S_OK;
}

void EcatSlaveHotConnectGroupDestroy(tagEcatHotConnectGroup* group) {
  if (group == nullptr) return;
  for (uint32_t i = 0; i < group->commandCount; ++i) EcatCommandDestroy(group->commands[i]);
  free(group->commands);
  free(group);
}

}  // extern "C"

// Stand-in for the start's clean-up of the topology line.
extern "C" EcatResult EcatTopologyLineCleanup(tagEcatTopologyLine* /*line*/) { return ECAT_S_OK; }

// Stand-in for the topology comparison after a scan: nothing to compare.
extern "C" EcatResult EcatTopologyLineUpdate(tagEcatMaster* master, tagEcatTopologyLine* /*line*/) {
  return master == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// Stand-ins for the hot-connect identification until the topology work
// replaces them: no group is ever placed, and the mailbox-state command is
// not kept, so its skip bit has nowhere to go.
extern "C" {

uint16_t EcatSlaveHotConnectGroupGetMembersCnt(tagEcatHotConnectGroup* group) {
  return group != nullptr ? group->memberCount : 0;
}

EcatResult EcatHotConnectRunIdentification(tagEcatMaster* /*master*/, uint16_t* count) {
  if (count != nullptr) *count = 0;
  return 1;
}

void EcatHotConnectSetMailboxStatesSkip(tagEcatMaster* /*master*/, uint8_t /*skip*/) {}

}  // extern "C"
